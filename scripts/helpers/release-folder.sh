# shellcheck shell=bash
# Sourced by scripts/release: the release folder (RENOMIX_DIST), which a
# release makes new and writes over nothing.  The release is made in a
# private folder of its own beside it, checked, and renamed into place by
# a rename that replaces nothing; an earlier release is moved aside only
# when --replace asks and it is the runner's own, unchanged.  Each step
# acts on what a folder holds when it acts.  Run from the checkout.

# A folder no release may take, found before any work: one line, exit code 2.
folder_refused() { echo "release: $*" >&2; exit 2; }

# A folder as the messages name it: inside the checkout, from there.
shown_of() { echo "${1#"$checkout"/}"; }

# Whether FOLDER holds a whole release and nothing else; what is there
# instead in the variable found.
whole() { found=$(scripts/helpers/own-folder "$1" 2>&1); }

# release_folder GIVEN [replace]: the release folder, resolved (a
# symlink's target takes the release), in target, as the messages name it
# in dist, and the names beside it in parent, name and lock; refused when
# no release may be made there.
release_folder() {
    local given=$1 replace=${2:-} held ancestor
    # A shell expands ~ only at a word's start, unquoted: here it would be
    # a folder named ~ in the checkout.
    [[ "$given" != "~"* ]] ||
        folder_refused "RENOMIX_DIST=$given starts with ~, which no shell expanded: write the folder's path (\$HOME/...)"
    # Another user's symlink would choose where the runner's release goes
    # (in a shared folder such as /tmp): only the runner's own, or root's,
    # is followed.
    local path=${given%/}
    while [ -n "$path" ] && [ "$path" != / ] && [ "$path" != . ]; do
        if [ -L "$path" ] && ! [[ "$(stat -c %u -- "$path")" =~ ^(0|$(id -u))$ ]]; then
            folder_refused "RENOMIX_DIST=$given goes through $path, another user's symlink: name a folder by a path of your own"
        fi
        path=$(dirname -- "$path")
    done
    target=$(realpath -m "$given" 2>/dev/null) || folder_refused "RENOMIX_DIST=$given names no folder that can be reached"
    checkout=$(pwd -P)
    for held in "$checkout" "$(realpath -m "${HOME:-/}")"; do
        if [ "$target" = / ] || [ "$target" = "$held" ] || [[ "$held/" == "$target/"* ]]; then
            folder_refused "RENOMIX_DIST=$given is the checkout, the home folder or a folder that holds one: name a folder of the release's own"
        fi
    done
    # build/ holds the release's own work (its builds, logs and test key).
    if [[ "$target/" == "$checkout/build/"* ]]; then
        folder_refused "RENOMIX_DIST=$given is in build/, where the release does its work: name a folder of the release's own"
    fi
    ancestor=$target
    while [ ! -e "$ancestor" ]; do ancestor=$(dirname "$ancestor"); done
    # Nor a repository's own folder (.git, or a bare one) or one in it:
    # git would take the release's files for its own.
    if [[ "$target/" == */.git/* ]] || { [ -d "$ancestor" ] &&
            [ "$(env -u GIT_DIR -u GIT_WORK_TREE git -c safe.directory='*' -C "$ancestor" rev-parse --is-inside-git-dir 2>/dev/null)" = true ]; }; then
        folder_refused "RENOMIX_DIST=$given is a repository's own folder (.git, or a bare repository) or a folder in it: name a folder of the release's own"
    fi
    # Nor a folder inside an earlier release, or inside what a release
    # keeps beside its folder: the outer one would hold a stranger's files.
    held=$(dirname "$target")
    while [ "$held" != / ]; do
        if [ -f "$held/SHA256SUMS" ] && [ -f "$held/BUILDINFO" ]; then
            folder_refused "RENOMIX_DIST=$given is inside $(shown_of "$held")/, an earlier release: name a folder outside it"
        fi
        held=$(dirname "$held")
    done
    if [[ "$target" =~ /\.[^/]+\.(new|old)-[A-Za-z0-9]+(/|$) ]] || [[ "$target" == *.lock ]]; then
        folder_refused "RENOMIX_DIST=$given has the name a release gives what it keeps beside a folder: name the folder itself"
    fi
    dist=$(shown_of "$target")
    parent=$(dirname "$target") name=$(basename "$target")
    lock=$parent/.$name.lock
    # In the checkout, a release that git sees would be a change to the
    # tree, and the next signed release would stop on it.
    if [[ "$target/" == "$checkout/"* ]] && git -c safe.directory="$checkout" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        for held in "$target/" "$parent/.$name.new-0/" "$lock"; do
            git -c safe.directory="$checkout" check-ignore -q -- "$held" ||
                folder_refused "RENOMIX_DIST=$given is in the checkout, and git does not ignore $(shown_of "${held%/}"): name a folder outside it, or one .gitignore names (dist/)"
        done
    fi
    # The release is made beside the folder and renamed into place.
    ancestor=$parent
    while [ ! -e "$ancestor" ]; do ancestor=$(dirname "$ancestor"); done
    if [ ! -d "$ancestor" ] || [ ! -w "$ancestor" ]; then
        folder_refused "$(shown_of "$ancestor")/ is no folder that can be written to (read-only?): the release is made beside $dist/"
    fi
    if [ -e "$target" ]; then
        [ -n "$replace" ] ||
            folder_refused "$dist/ is there already: a release makes a new folder and writes over nothing; move it away, or replace an earlier release of yours with --replace"
        replaceable
    fi
}

# With --replace: the folder must be the runner's own earlier release,
# unchanged (every file it lists checks against its SHA256SUMS) and
# holding nothing else.  Checked again just before it is moved.
replaceable() {
    [ -d "$target" ] || folder_refused "$dist/ is no folder: --replace replaces only an earlier release"
    [ "$(stat -c %u "$target")" = "$(id -u)" ] || folder_refused "$dist/ is another user's: --replace replaces only a release of yours"
    # No rename moves a mount point (the kernel says it is busy).
    ! mountpoint -q "$target" 2>/dev/null || folder_refused "$dist/ is a mount point, which no rename can move aside: name a folder inside it"
    whole "$target" || folder_refused "$dist/ is no unchanged release to replace ($found): --replace replaces only that; move it away"
}

# What earlier runs left beside the folder, once the lock is held: a
# private folder of the runner's own still marked unfinished goes; any
# other is named and stays, never put back or taken for the release's.
leftovers() {
    local left
    for left in "$parent/.$name.new-"* "$parent/.$name.old-"*; do
        [ -e "$left" ] || [ -L "$left" ] || continue
        if [[ "$left" == */.$name.new-* ]] && [ -d "$left" ] && [ ! -L "$left" ] &&
                [ "$(stat -c %u "$left")" = "$(id -u)" ] && [ -f "$left/.unfinished" ]; then
            rm -rf -- "$left"
            echo "release: removed $(shown_of "$left")/, which an unfinished run of yours left"
        else
            echo "release: NOTE left $(shown_of "$left") alone, which no unfinished run of yours left: look at it, and move it away"
        fi
    done
}

# The private folder the new release is made in, marked as one being made
# (mktemp makes it new, 0700, the runner's own).
start_release_folder() {
    out=$(mktemp -d "$parent/.$name.new-XXXXXX") && : > "$out/.unfinished"
}
# A failed or stopped run takes its own folder with it.
remove_release() { [ -z "${out:-}" ] || rm -rf -- "$out"; }

# Removes an earlier release moved aside: the files it lists, then
# SHA256SUMS, then the folder; anything put there since stays, named.
remove_aside() {
    local aside=$1 listed
    while IFS= read -r listed; do rm -f -- "$aside/$listed"; done < <(scripts/helpers/own-folder --listed "$aside")
    rm -f -- "$aside/SHA256SUMS"
    rmdir -- "$aside" 2>/dev/null && return 0
    echo "release: kept $(shown_of "$aside")/, which holds what no release put there: move it away" >&2
    return 1
}

# An interrupt before the new release is in place (its folder still
# there) puts the earlier one back, by the same rename that replaces
# nothing; after, the earlier one goes as it would have.  A trap runs once
# the command in progress has ended, so it reads from the folders how far
# the renames got.
swap_stopped() {
    trap '' INT TERM
    trap - EXIT
    if [ -e "$out" ]; then
        if [ -n "$aside" ] && [ -e "$aside" ] && [ ! -e "$target" ]; then
            scripts/helpers/rename-new "$aside" "$target" >/dev/null
        fi
        remove_release
        [ -z "${2:-}" ] || echo "release: interrupted; $dist/ is as it was" >&2
    elif [ -n "$aside" ] && [ -e "$aside" ]; then
        if whole "$target"; then
            remove_aside "$aside" || true
        else
            echo "release: $dist/ is not the release that was made: $found; the earlier release is in $(shown_of "$aside")/" >&2
        fi
    fi
    exit "$1"
}

# The new release, whole in $out, takes its place; with --replace, the
# earlier one moves aside first and goes once the new one is placed.
place_release() {
    local replace=$1
    aside=''
    trap 'swap_stopped 130 interrupted' INT
    trap 'swap_stopped 143 interrupted' TERM
    trap 'swap_stopped "$?"' EXIT
    if [ -n "$replace" ] && [ -e "$target" ]; then
        replaceable
        aside=$parent/.$name.old-${out##*.new-}
        scripts/helpers/rename-new "$target" "$aside" >/dev/null ||
            { echo "release: could not move $dist/ aside; it is as it was" >&2; exit 1; }
        # Moved: still the same unchanged release, or back it goes.
        whole "$aside" || { echo "release: $dist/ changed as it was moved aside ($found); it is put back" >&2; exit 1; }
    fi
    # Private while made; in place, as open as any folder the runner makes.
    chmod "$(printf '%o' $((0777 & ~$(umask))))" "$out"
    if ! scripts/helpers/rename-new "$out" "$target" >/dev/null; then
        echo "release: $dist/ was made while the release was made: it stays as it is, and the release is not placed" >&2
        exit 1
    fi
    trap '' INT TERM
    trap - EXIT
    # Placed: exactly what the release made, or it says what is there.
    if ! whole "$target"; then
        echo "release: $dist/ is not the release that was made: $found${aside:+; the earlier release is in $(shown_of "$aside")/}" >&2
        exit 1
    fi
    [ -z "$aside" ] || remove_aside "$aside" || exit 1
}
