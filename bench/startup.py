"""Start-up benchmark: renomix.exe beside the least programs doing the same
work, side by side in one run under Wine (one prefix, one wineserver, one
Xvfb display).

    python3 bench/startup.py [BUILD_DIR] [ROUNDS]

BUILD_DIR is the Windows build (default the project's build/windows,
wherever it is started), which holds renomix.exe and bench/ref_*.exe;
ROUNDS (default 100) a whole number from 1 up.  Each round runs every program once, in turn, so that drift in the
machine touches all of them alike.  Wine's start-up time is far from normal
(most runs are quick, some wait on the wineserver), so the figure is the
median wall time; the goal is a ratio renomix / reference of at most 1.10.
It says on standard error what it is doing; the Wine prefix it makes is
removed however the run ends, Ctrl+C and TERM too.
"""

import os
import statistics
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(here, "..", "scripts", "helpers"))
from wine_session import WineSession  # noqa: E402
from arguments import answers_help, no_stray_options, refuse, takes_program  # noqa: E402

REFERENCES = ("ref_version.exe", "ref_not_found.exe", "ref_exit.exe")


def say(text):
    print("startup: " + text, file=sys.stderr, flush=True)


def main(args):
    answers_help(args, __doc__)
    no_stray_options(args)
    if len(args) > 2:
        refuse("BUILD_DIR and ROUNDS at most, not %d arguments" % len(args))
    build = os.path.abspath(args[0] if args else os.path.join(here, "..", "build", "windows"))
    if not os.path.isdir(build):
        refuse("no build folder at %s" % build)
    rounds = args[1] if len(args) > 1 else "100"
    if not rounds.isdigit() or int(rounds) < 1:
        refuse("ROUNDS must be a whole number from 1 up, not '%s'" % rounds)
    rounds = int(rounds)
    renomix = os.path.join(build, "renomix.exe")
    bench = os.path.join(build, "bench")
    for program in (renomix,) + tuple(os.path.join(bench, name) for name in REFERENCES):
        takes_program(program)
    pairs = [
        ("version screen", [renomix, "-v"], [os.path.join(bench, "ref_version.exe")]),
        ("window not found", [renomix, "No such window"], [os.path.join(bench, "ref_not_found.exe")]),
    ]
    commands = [command for _, ours, reference in pairs for command in (ours, reference)]
    times = [[] for _ in commands]
    say("making a Wine prefix and an X display of its own")
    with WineSession("startup") as session:
        say("warming the prefix's caches: 5 rounds")
        for _ in range(5):
            for command in commands:
                subprocess.run(["wine"] + command, env=session.env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=60)
        say("measuring: %d rounds of %d runs" % (rounds, len(commands)))
        for done in range(1, rounds + 1):
            for command, samples in zip(commands, times):
                start = time.perf_counter()
                subprocess.run(["wine"] + command, env=session.env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=60)
                samples.append(time.perf_counter() - start)
            if done % 10 == 0 and done < rounds:
                say("%d of %d rounds" % (done, rounds))
        say("removing the Wine prefix")

    print("start-up under Wine, %d rounds, median wall time" % rounds)
    print("%-18s %12s %12s %8s" % ("run", "renomix", "reference", "ratio"))
    for index, (name, _, _) in enumerate(pairs):
        ours = statistics.median(times[2 * index])
        reference = statistics.median(times[2 * index + 1])
        ratio = ours / reference
        print("%-18s %10.1fms %10.1fms %8.3f%s" % (name, ours * 1e3, reference * 1e3, ratio,
                                                   "" if ratio <= 1.10 else "  (over 1.10)"))
    for path in (renomix, os.path.join(bench, "ref_exit.exe")):
        print("%-30s %6d bytes" % (os.path.relpath(path, build), os.path.getsize(path)))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except KeyboardInterrupt:
        say("interrupted; the Wine prefix is removed")
        sys.exit(130)
