"""The refusals that the project's Python scripts share with its shell
scripts (scripts/helpers/common.sh): a mistake is one line on standard
error and exit code 2, before any work."""

import os
import signal
import struct
import sys


def refuse(text):
    name = os.path.basename(sys.argv[0])
    print("%s: %s (see %s --help)" % (name, text, name), file=sys.stderr)
    sys.exit(2)


def answers_help(args, doc):
    if args[:1] in (["-h"], ["--help"]):
        print(doc.strip())
        sys.exit(0)


def no_stray_options(args, known=()):
    """Refuses an empty argument and any -... it does not take."""
    for arg in args:
        if not arg:
            refuse("an empty argument")
        if arg.startswith("-") and arg not in known:
            refuse("unknown option: %s" % arg)


def is_pe_program(path):
    """Whether `path` is a file that starts as a Windows program does."""
    try:
        with open(path, "rb") as f:
            head = f.read(0x1000)
    except OSError:
        return False
    if len(head) < 0x40 or head[:2] != b"MZ":
        return False
    at = struct.unpack_from("<I", head, 0x3C)[0]
    return head[at:at + 4] == b"PE\0\0"


def takes_program(path):
    if not os.path.isfile(path):
        refuse("no program at %s" % path)
    if not is_pe_program(path):
        refuse("%s is no Windows program (no PE headers)" % path)


def ends_quietly_when_stopped():
    """Ctrl+C or TERM ends the script with the shell's code for an
    interrupt, 130: no traceback, and no "Terminated" from the shell that
    waits for it (bash says so of a child a TERM ended).  The script above
    says what was interrupted.  A signal ignored at the start stays so."""
    def stop(*_):
        for number in (signal.SIGINT, signal.SIGTERM):
            signal.signal(number, signal.SIG_IGN)
        sys.exit(130)
    for number in (signal.SIGINT, signal.SIGTERM):
        if signal.getsignal(number) in (signal.SIG_DFL, signal.default_int_handler):
            signal.signal(number, stop)
