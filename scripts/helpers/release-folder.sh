# shellcheck shell=bash
# Sourced by scripts/release: the release folder (RENOMIX_DIST), which a
# release replaces whole, and so only when it is a release's own
# (scripts/helpers/own-folder); one release at a time; and the renames that
# put a new release in its place, so that at any interrupt the folder holds
# a whole release, the earlier one or the new.  Run from the checkout.

# A folder no release may take, found before any work: one line, exit code 2.
folder_refused() { echo "release: $*" >&2; exit 2; }

# A folder as the messages name it: inside the checkout, from there.
shown_of() { echo "${1#"$checkout"/}"; }

# release_folder GIVEN: the release folder, resolved (a symlink's target
# takes the release), in target, as the messages name it in dist, and the
# names beside it in old, out and lock; refused when no release may
# replace it, its contents aside.
release_folder() {
    local given=$1 held ancestor
    target=$(realpath -m "$given" 2>/dev/null) || folder_refused "RENOMIX_DIST=$given names no folder that can be reached"
    checkout=$(pwd -P)
    # A release replaces its folder whole: never the checkout, the home
    # folder or one that holds either.
    for held in "$checkout" "$(realpath -m "${HOME:-/}")"; do
        if [ "$target" = / ] || [ "$target" = "$held" ] || [[ "$held/" == "$target/"* ]]; then
            folder_refused "RENOMIX_DIST=$given is the checkout, the home folder or a folder that holds one: name a folder of the release's own"
        fi
    done
    # Nor a repository's own folder (.git) or one in it, empty as refs/tags
    # or objects/info often are: git would take the release's files for its.
    if [[ "$target/" == */.git/* ]]; then
        folder_refused "RENOMIX_DIST=$given is a repository's .git or a folder in it: name a folder of the release's own"
    fi
    dist=$(shown_of "$target")
    local parent name
    parent=$(dirname "$target") name=$(basename "$target")
    old=$parent/$name.old out=$parent/.$name.new lock=$parent/.$name.lock
    [ ! -e "$target" ] || [ -d "$target" ] || folder_refused "RENOMIX_DIST=$given is a file, not a folder"
    # No rename replaces a mount point (the kernel says it is busy).
    if mountpoint -q "$target" 2>/dev/null; then
        folder_refused "RENOMIX_DIST=$given is a mount point, which no rename can replace: name a folder inside it"
    fi
    # The earlier release's files are removed from the folder, and the new
    # one is made beside it: both must be writable.
    ancestor=$parent
    while [ ! -e "$ancestor" ]; do ancestor=$(dirname "$ancestor"); done
    if [ ! -d "$ancestor" ] || [ ! -w "$ancestor" ]; then
        folder_refused "$(shown_of "$ancestor")/ is no folder that can be written to (read-only?): the release is made beside $dist/"
    fi
    [ ! -e "$target" ] || [ -w "$target" ] || folder_refused "$dist/ cannot be written to (read-only?)"
}

# One release at a time, and no waiting: a lock beside the folder (two
# trees releasing into one folder) and one in build/ (two folders released
# from one tree share build/release).  The locks go with the process.
lock_release() {
    if ! mkdir -p "$(dirname "$lock")" build 2>/dev/null || ! { : >> "$lock" && : >> build/release.lock; } 2>/dev/null; then
        folder_refused "cannot make the lock $(shown_of "$lock") or build/release.lock"
    fi
    exec {folder_lock}>>"$lock" {tree_lock}>>build/release.lock
    flock -n "$folder_lock" ||
        folder_refused "another release into $dist/ is under way (it holds $(shown_of "$lock")): one at a time"
    flock -n "$tree_lock" ||
        folder_refused "another release from this tree is under way (it holds build/release.lock): one at a time"
}

# The folder, what an interrupted run left beside it, and the folder the new
# release is made in must each be a release's own.
check_own() {
    local found folder stray
    # Only the folder a release is made in holds the mark of one being made:
    # anywhere else, it would pass a user's files for a release's.
    for folder in "$target" "$old"; do
        [ ! -e "$folder/.unfinished" ] ||
            folder_refused "$(shown_of "$folder")/ is no release's to replace (it holds .unfinished, which only a release being made in $(shown_of "$out")/ holds)"
    done
    if ! found=$(scripts/helpers/own-folder "$target" "$old" "$out"); then
        { read -r folder; read -r stray; } <<< "$found"
        folder_refused "$(shown_of "$folder")/ is no release's to replace (it holds $stray): a release replaces only an empty folder or an earlier release"
    fi
}

whole() { [ -f "$1/SHA256SUMS" ] && (cd "$1" && sha256sum -c --strict --quiet SHA256SUMS >/dev/null 2>&1); }

# Removes a release's own folder file by file, SHA256SUMS and the mark
# last: stopped at any point, what is left is still a release's own.
remove_release() {
    local folder=$1 path
    [ -e "$folder" ] || return 0
    for path in "$folder"/* "$folder"/.[!.]* "$folder"/..?*; do
        [ -e "$path" ] || continue
        case "${path##*/}" in SHA256SUMS | .unfinished) ;; *) rm -f "$path" ;; esac
    done
    rm -f "$folder/SHA256SUMS" "$folder/.unfinished"
    rmdir "$folder"
}

# What an interrupted run left, put right, once the settings have passed:
# the earlier release comes back, unless the new one is whole in its place;
# then what is left of the other goes.
repair_leftovers() {
    if [ -e "$old" ]; then
        if [ -e "$target" ] && whole "$target"; then
            remove_release "$old"
            echo "release: removed what an interrupted run left of $(shown_of "$old")/; $dist/ is whole"
        elif whole "$old"; then
            remove_release "$target"
            mv "$old" "$target"
            echo "release: $dist/ put back from $(shown_of "$old")/, left by an interrupted run"
        else
            remove_release "$old"
            echo "release: removed what an interrupted run left of $(shown_of "$old")/, no whole release"
        fi
    fi
    remove_release "$out"
}

# The folder the new release is made in, marked as one being made.
start_release_folder() { mkdir "$out" && : > "$out/.unfinished"; }
finish_release_folder() { rm -f "$out/.unfinished"; }

# An interrupt before the new release is in place and checked puts the
# earlier one back; after that, the new one stays, and what is left of the
# earlier one goes at the next run.  A trap runs after the command in
# progress has ended, so it reads from the folders how far the renames got.
# swap_stopped CODE [interrupted]
swap_stopped() {
    trap '' INT TERM
    trap - EXIT
    if [ -z "${placed:-}" ]; then
        [ -e "$out" ] || [ ! -e "$target" ] || mv "$target" "$out"
        [ -e "$target" ] || [ ! -e "$old" ] || mv "$old" "$target"
        remove_release "$out"
        [ -z "${2:-}" ] || echo "release: interrupted; $dist/ is as it was" >&2
    elif [ -e "$old" ]; then
        echo "release: stopped while removing the earlier release; the new one in $dist/ is whole, and the next run removes what is left of $(shown_of "$old")/" >&2
    fi
    exit "$1"
}

# The new release, whole and checked in $out, takes the folder's place.
swap_in() {
    placed=
    trap 'swap_stopped 130 interrupted' INT
    trap 'swap_stopped 143 interrupted' TERM
    trap 'swap_stopped "$?"' EXIT
    [ ! -e "$target" ] || mv "$target" "$old"
    mv "$out" "$target" || { echo "release: could not move the release into $dist/; the earlier one is put back" >&2; exit 1; }
    whole "$target" || { echo "release: the release in $dist/ does not check out against its SHA256SUMS; the earlier one is put back" >&2; exit 1; }
    placed=1
    remove_release "$old"
    trap - EXIT
    trap '' INT TERM
}
