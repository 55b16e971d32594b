# shellcheck shell=bash
# Sourced by scripts/release: the release folder (RENOMIX_DIST), which a
# release replaces whole, and so only when it is a release's own
# (scripts/helpers/own-folder); one release at a time; and the renames that
# put a new release in its place, so that an interrupt leaves a whole
# release, the earlier one or the new.  Each step acts on what a folder
# holds when it acts, not on what it held at the start.  Run from the
# checkout.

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
    # A shell expands ~ only at a word's start, unquoted: here it would be
    # a folder named ~ in the checkout.
    [[ "$given" != "~"* ]] ||
        folder_refused "RENOMIX_DIST=$given starts with ~, which no shell expanded: write the folder's path (\$HOME/...)"
    target=$(realpath -m "$given" 2>/dev/null) || folder_refused "RENOMIX_DIST=$given names no folder that can be reached"
    checkout=$(pwd -P)
    # A release replaces its folder whole: never the checkout, the home
    # folder or one that holds either.
    for held in "$checkout" "$(realpath -m "${HOME:-/}")"; do
        if [ "$target" = / ] || [ "$target" = "$held" ] || [[ "$held/" == "$target/"* ]]; then
            folder_refused "RENOMIX_DIST=$given is the checkout, the home folder or a folder that holds one: name a folder of the release's own"
        fi
    done
    # A name of the kind a release keeps beside its folder would be taken for
    # another folder's leftover, and put back or removed.
    if [[ "$(basename "$target")" =~ ^\..+\.(old|new|lock)$ ]]; then
        folder_refused "RENOMIX_DIST=$given has the name a release gives what it keeps beside a folder: name the folder itself"
    fi
    # build/ holds the release's own work (its builds, logs and test key).
    if [[ "$target/" == "$checkout/build/"* ]]; then
        folder_refused "RENOMIX_DIST=$given is in build/, where the release does its work: name a folder of the release's own"
    fi
    ancestor=$target
    while [ ! -e "$ancestor" ]; do ancestor=$(dirname "$ancestor"); done
    # Nor a repository's own folder (.git, or a bare one) or one in it,
    # empty as refs/tags or objects/info often are: git would take the
    # release's files for its own.  Git says where its folders are.
    if [[ "$target/" == */.git/* ]] || { [ -d "$ancestor" ] &&
            [ "$(env -u GIT_DIR -u GIT_WORK_TREE git -c safe.directory='*' -C "$ancestor" rev-parse --is-inside-git-dir 2>/dev/null)" = true ]; }; then
        folder_refused "RENOMIX_DIST=$given is a repository's own folder (.git, or a bare repository) or a folder in it: name a folder of the release's own"
    fi
    dist=$(shown_of "$target")
    local parent name
    parent=$(dirname "$target") name=$(basename "$target")
    old=$parent/.$name.old out=$parent/.$name.new lock=$parent/.$name.lock
    [ ! -e "$target" ] || [ -d "$target" ] || folder_refused "RENOMIX_DIST=$given is a file, not a folder"
    # In the checkout, a release that git sees would be a change to the
    # tree, and the next signed release would stop on it.
    if [[ "$target/" == "$checkout/"* ]] && git -c safe.directory="$checkout" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        for held in "$target/" "$old/" "$out/" "$lock"; do
            git -c safe.directory="$checkout" check-ignore -q -- "$held" ||
                folder_refused "RENOMIX_DIST=$given is in the checkout, and git does not ignore $(shown_of "${held%/}"): name a folder outside it, or one .gitignore names (dist/)"
        done
    fi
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
    # In a sticky folder (/tmp's 1777) only the owner of a folder or of
    # the folder around it may rename it.
    if [ -e "$target" ] && [ -k "$parent" ] && [ "$(id -u)" != 0 ] &&
            [ "$(stat -c %u "$target")" != "$(id -u)" ] && [ "$(stat -c %u "$parent")" != "$(id -u)" ]; then
        folder_refused "$dist/ is another user's, in the sticky folder $(shown_of "$parent")/, where no one else may rename it: name a folder of your own"
    fi
}

# One release at a time, and no waiting: a lock beside the folder (two
# trees releasing into one folder) and one in build/ (two folders released
# from one tree share build/release).  The locks go with the process.
lock_release() {
    mkdir -p "$(dirname "$lock")" build 2>/dev/null || true
    local folder_lock tree_lock
    take_lock "$lock"
    folder_lock=$open_lock
    take_lock build/release.lock
    tree_lock=$open_lock
    flock -n "$folder_lock" ||
        folder_refused "another release into $dist/ is under way (it holds $(shown_of "$lock")): one at a time"
    flock -n "$tree_lock" ||
        folder_refused "another release from this tree is under way (it holds build/release.lock): one at a time"
}
# take_lock FILE: FILE open in the descriptor open_lock, made
# when it is not there; only ever a plain file, never through a symlink (a
# FIFO would hang the open, a symlink make its target).
take_lock() {
    local file=$1
    [ -e "$file" ] || [ -L "$file" ] || (set -C && : > "$file") 2>/dev/null || true
    { [ -f "$file" ] && [ ! -L "$file" ]; } ||
        folder_refused "$(shown_of "$file") is no plain file that can be locked (a symlink, a FIFO, a folder, or none could be made)"
    # Opened for reading and writing, which never waits, even on a FIFO
    # put there since; it must be the file just looked at.
    { exec {open_lock}<>"$file"; } 2>/dev/null || folder_refused "cannot open the lock $(shown_of "$file")"
    if [ "$(stat -L -c %d:%i "/dev/fd/$open_lock")" != "$(stat -c %d:%i "$file")" ] || [ ! -f "$file" ] || [ -L "$file" ]; then
        folder_refused "$(shown_of "$file") changed while it was opened: no lock taken"
    fi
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

# Removes a release's own folder: the names its SHA256SUMS lists (for one
# being made, marked .unfinished, its plain files), each only as a plain
# file in the folder itself, then SHA256SUMS and the mark, so that stopped
# at any point what is left is still a release's own; then the folder.
# Anything else stays, and is named: 1.
remove_release() {
    local folder=$1 name stray
    [ -e "$folder" ] || [ -L "$folder" ] || return 0
    if [ -L "$folder" ] || [ ! -d "$folder" ]; then
        echo "release: kept $(shown_of "$folder"), which is no release's folder (a symlink, or no folder)" >&2
        return 1
    fi
    # The mark first: a disk that filled while SHA256SUMS was written
    # leaves one that lists nothing, beside the release's files.
    if [ -f "$folder/.unfinished" ]; then
        for name in "$folder"/* "$folder"/.[!.]* "$folder"/..?*; do
            [ ! -f "$name" ] || [ -L "$name" ] || [ "${name##*/}" = .unfinished ] || rm -f "$name"
        done
    elif [ -f "$folder/SHA256SUMS" ]; then
        while IFS= read -r name; do
            [ ! -f "$folder/$name" ] || [ -L "$folder/$name" ] || rm -f "$folder/$name"
        done < <(scripts/helpers/own-folder --listed "$folder")
    fi
    rm -f "$folder/SHA256SUMS" "$folder/.unfinished"
    rmdir "$folder" 2>/dev/null && return 0
    stray=$(cd "$folder" && find . -mindepth 1 -maxdepth 1 -printf '%P\n' | LC_ALL=C sort | sed -n 1p)
    echo "release: kept $(shown_of "$folder")/, which holds $stray, put there by no release: move it away" >&2
    return 1
}

# Whether FOLDER, just before a release moves it, is still a release's own
# (not there, or a folder that own-folder takes): what it holds now, not
# what it held when the run began.  Names what is not.
still_own() {
    local found
    [ -e "$1" ] || [ -L "$1" ] || return 0
    if [ -L "$1" ]; then
        echo "release: $(shown_of "$1") was made a symlink while the release was made; it stays as it is" >&2
        return 1
    fi
    found=$(scripts/helpers/own-folder "$1") && return 0
    echo "release: $(shown_of "$1")/ changed while the release was made: it holds $(sed -n 2p <<< "$found"); it stays as it is" >&2
    return 1
}

# What an interrupted run left, put right, once the settings have passed:
# the earlier release comes back, unless the new one is whole in its place;
# then what is left of the other goes.  Each says what it did.
repair_leftovers() {
    if [ -e "$old" ]; then
        if [ -e "$target" ] && whole "$target"; then
            remove_release "$old" || exit 1
            echo "release: removed what an interrupted run left of $(shown_of "$old")/; $dist/ is whole"
        elif whole "$old"; then
            remove_release "$target" || exit 1
            still_own "$old" || exit 1
            mv -T "$old" "$target"
            echo "release: $dist/ put back from $(shown_of "$old")/, left by an interrupted run"
        else
            remove_release "$old" || exit 1
            echo "release: removed what an interrupted run left of $(shown_of "$old")/, no whole release"
        fi
    fi
    if [ -e "$out" ]; then
        remove_release "$out" || exit 1
        echo "release: removed $(shown_of "$out")/, a release an interrupted run left unfinished"
    fi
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
        [ -e "$out" ] || [ ! -e "$target" ] || mv -T "$target" "$out"
        [ -e "$target" ] || [ ! -e "$old" ] || mv -T "$old" "$target"
        remove_release "$out" || true
        [ -z "${2:-}" ] || echo "release: interrupted; $dist/ is as it was" >&2
    elif [ -e "$old" ]; then
        echo "release: stopped while removing the earlier release; the new one in $dist/ is whole, and the next run removes what is left of $(shown_of "$old")/" >&2
    fi
    exit "$1"
}

# The new release, whole and checked in $out, takes the folder's place,
# each move made only on a folder that is still the release's own.
swap_in() {
    # The traps first: scripts/release has let go of $out, and an
    # interrupt during the checks below must still remove it.
    placed=
    trap 'swap_stopped 130 interrupted' INT
    trap 'swap_stopped 143 interrupted' TERM
    trap 'swap_stopped "$?"' EXIT
    # Stopped here, swap_stopped removes $out and leaves the folder.
    if ! still_own "$target" || ! still_own "$out"; then exit 1; fi
    [ ! -e "$target" ] || mv -T "$target" "$old"
    mv -T "$out" "$target" || { echo "release: could not move the release into $dist/; the earlier one is put back" >&2; exit 1; }
    whole "$target" || { echo "release: the release in $dist/ does not check out against its SHA256SUMS; the earlier one is put back" >&2; exit 1; }
    placed=1
    if ! remove_release "$old"; then
        trap - EXIT
        trap '' INT TERM
        echo "release: the new release in $dist/ is whole; the earlier one's files are gone, but not $(shown_of "$old")/ (above)" >&2
        exit 1
    fi
    trap - EXIT
    trap '' INT TERM
}
