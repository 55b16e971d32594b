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
        if [ $# -lt 2 ] || [ -z "$2" ]; then
            refuse "--into needs a folder"
        fi
        into=$2 consumed=2
    fi
}

# --help, whatever else a script takes.
answers_help() {
    case "${1:-}" in -h | --help) print_usage; exit 0 ;; esac
}
