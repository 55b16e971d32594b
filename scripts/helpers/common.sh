# shellcheck shell=bash
# Sourced by the project's shell scripts: --help and the refusal of what a
# script does not take, before it does any work.

# The script's usage: its leading comment, without the comment marks.
print_usage() {
    sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"
}

# One line on standard error, exit code 2.
refuse() {
    echo "$(basename "$0"): $* (see $(basename "$0") --help)" >&2
    exit 2
}

# For a script that takes no arguments.
takes_no_arguments() {
    case "${1:-}" in
        -h | --help) print_usage; exit 0 ;;
        "") [ $# -eq 0 ] || refuse "an empty argument" ;;
        *) refuse "unknown argument: $1" ;;
    esac
}

# The folder of an optional leading `--into DIR` (else dist/), in `into`;
# `consumed` says how many arguments it took, for the caller to shift.
# shellcheck disable=SC2034  # both are the caller's
takes_into() {
    into=dist consumed=0
    if [ "${1:-}" = --into ]; then
        if [ $# -lt 2 ] || [ -z "$2" ] || [[ "$2" == -* ]]; then
            refuse "--into needs a folder"
        fi
        into=$2 consumed=2
    fi
}

# A PROGRAM argument: a file that starts as a Windows program does ("MZ",
# and "PE\0\0" where its e_lfanew points).
takes_program() {
    [ -f "$1" ] || refuse "no program at $1"
    local at
    at=$(od -An -tu4 -j60 -N4 "$1" 2>/dev/null | tr -d ' ')
    if [ "$(head -c 2 "$1")" != MZ ] || [ -z "$at" ] ||
            [ "$(od -An -tx1 -j"$at" -N4 "$1" 2>/dev/null | tr -d ' ')" != 50450000 ]; then
        refuse "$1 is no Windows program (no PE headers)"
    fi
}

# Stops, in one line and exit code 127 (a shell's for a command it cannot
# find), when a tool that scripts/setup installs is not on PATH.
needs() {
    local tool missing=()
    for tool in "$@"; do
        command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
    done
    [ ${#missing[@]} -eq 0 ] || {
        echo "$(basename "$0"): needs ${missing[*]}, which scripts/setup installs" >&2
        exit 127
    }
}

# --help, whatever else a script takes.
answers_help() {
    case "${1:-}" in -h | --help) print_usage; exit 0 ;; esac
}

# The Wine prefix of WINEPREFIX (Wine's default, ~/.wine, when unset), made
# first when it is not there, quietly: the notes Wine prints while it makes
# one (a c0000135 among them, for the .NET and HTML engines it is told to
# leave out) go to build/wine-prefix.log.  Exports what Wine is run with.
wine_prefix() {
    export WINEPREFIX=${WINEPREFIX:-$HOME/.wine}
    export WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
    [ ! -d "$WINEPREFIX" ] || return 0
    local log
    log="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/build/wine-prefix.log"
    mkdir -p "$(dirname "$log")"
    echo "$(basename "$0"): making the Wine prefix $WINEPREFIX (once; Wine's notes in $log)" >&2
    if ! timeout --foreground 300 wineboot -i > "$log" 2>&1 </dev/null; then
        echo "$(basename "$0"): Wine could not make $WINEPREFIX (see $log)" >&2
        exit 1
    fi
    timeout --foreground 60 wineserver -w >/dev/null 2>&1 || true
}

# The Python that has the modules the manifests' checks need (jsonschema and
# yaml): the one on PATH, or else Debian's own, where scripts/setup puts
# them.
manifest_python() {
    if python3 -c "import jsonschema, yaml" 2>/dev/null; then echo python3; else echo /usr/bin/python3; fi
}

# The port that a server started in the background wrote to LOG as
# "port N", waited for at most ten seconds; nothing, and 1, when it did not.
port_of() {
    local port=
    for _ in $(seq 100); do
        port=$(sed -nE '/port [0-9]+/{s/port ([0-9]+).*/\n\1/;s/.*\n//p;q}' "$1" 2>/dev/null || true)
        [ -z "$port" ] || { echo "$port"; return 0; }
        sleep 0.1
    done
    return 1
}

# The build's settings go into the program as C and resource strings and
# through CMake, which reads ; as a list and # as a comment: a setting that
# holds one of those, a quotation mark, a backslash or a line break is
# refused, in one line.
check_build_settings() {
    local name
    for name in RENOMIX_DATE RENOMIX_AUTHOR RENOMIX_URL RENOMIX_PUBLISHER; do
        case "${!name:-}" in
            *'"'* | *\\* | *'#'* | *';'* | *[[:cntrl:]]*)
                refuse "$name may hold none of \" \\ # ; nor a line break" ;;
        esac
    done
}

# Ctrl+C or TERM, at any moment of a run (on_interrupt NAME, once, near the
# start): the process groups the script started with in_group are ended,
# then `after_interrupt` (a command, when set) and the EXIT trap run
# (`interrupting` set, for it to see), and the script ends with exit code
# 130.  One line says so: the outermost of the project's scripts in the run
# says what was interrupted (`during`, when set, names the step, and
# `interrupt_note` adds what the reader needs); the scripts and Python
# programs it started end quietly.  INTERRUPT_SPEAKER names the one that
# speaks: an ancestor that is still there.  A run started with SIGINT
# ignored cannot trap it; TERM ends it the same way.
on_interrupt() {
    interrupt_name=$1
    speaks_above || export INTERRUPT_SPEAKER=$$
    # The line goes to the script's own standard error, not to the log of
    # the command under way, which the trap runs inside (nowhere, for a
    # script started with its standard error closed).
    if : >&2; then exec {interrupt_err}>&2; else exec {interrupt_err}>/dev/null; fi
    trap interrupted INT TERM
}
# Whether INTERRUPT_SPEAKER is one of this script's ancestors.
speaks_above() {
    local pid=$PPID line
    while [ -n "${INTERRUPT_SPEAKER:-}" ] && [ "$pid" -gt 1 ]; do
        [ "$pid" != "$INTERRUPT_SPEAKER" ] || return 0
        read -r line 2>/dev/null < "/proc/$pid/stat" || return 1
        read -r _ pid _ <<< "${line##*) }"
    done
    return 1
}
interrupted() {
    trap '' INT TERM
    # shellcheck disable=SC2034  # the EXIT trap's
    interrupting=1
    end_groups
    [ -z "${after_interrupt:-}" ] || eval "$after_interrupt" || true
    speaks_above ||
        echo "$interrupt_name: interrupted${during:+ during $during}${interrupt_note:+; $interrupt_note}" >&"$interrupt_err" || true
    exit 130
}
# in_group COMMAND...: COMMAND in a process group of its own (so that a
# timeout it runs under, or a signal it sends to its group, stays inside),
# waited for; its exit code.  An interrupt ends the group: TERM, and KILL
# for what is left after five seconds by the clock.  A killed process is
# not waited for (one in the middle of a write on a busy disk goes only
# once the write is done), and is no job of this shell's any more, which
# would say "Killed".  `end_signal` may ask for another signal than TERM
# first; `last_group` names the latest group, for `after_interrupt`.
started_groups=() last_group=
in_group() {
    local group code=0
    set -m
    "$@" &
    group=$!
    set +m
    # shellcheck disable=SC2034  # after_interrupt's
    started_groups+=("$group") last_group=$group
    wait "$group" || code=$?
    local at
    for at in "${!started_groups[@]}"; do
        [ "${started_groups[$at]}" != "$group" ] || unset "started_groups[$at]"
    done
    return "$code"
}
end_groups() {
    local group until=$((SECONDS + 5)) left
    for group in "${started_groups[@]}"; do
        [ -z "$group" ] || kill -"${end_signal:-TERM}" -- -"$group" 2>/dev/null || true
    done
    while :; do
        left=
        for group in "${started_groups[@]}"; do
            [ -z "$group" ] || ! kill -0 -- -"$group" 2>/dev/null || left=1
        done
        if [ -z "$left" ] || [ "$SECONDS" -ge "$until" ]; then break; fi
        sleep 0.1
    done
    for group in "${started_groups[@]}"; do
        [ -z "$group" ] || { disown "$group" 2>/dev/null; kill -KILL -- -"$group" 2>/dev/null; } || true
    done
    started_groups=()
}
