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
The same rounds time the run's end, the fault trap's wait for the faults
under way included, in the fault driver (the tool built from its own
sources, tests/fixtures/ in BUILD_DIR): a success while a hundred threads
fault all along, each fault taken by its own handler, beside a plain
success; the figure is the median of the end's own time, which the fault
driver measures, and the goal tens of milliseconds.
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
from wine_session import WineSession, windows_path  # noqa: E402
from arguments import answers_help, no_stray_options, refuse, takes_program  # noqa: E402

REFERENCES = ("ref_version.exe", "ref_not_found.exe", "ref_exit.exe")
# The fault driver's kinds whose end is timed.
ENDS = (("a plain success", "a-success"), ("100 threads faulting", "many-threads-fault-all-along-a-success"))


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
    fault_driver = os.path.join(build, "tests", "fixtures", "fault_driver.exe")
    for program in (renomix, fault_driver) + tuple(os.path.join(bench, name) for name in REFERENCES):
        takes_program(program)
    pairs = [
        ("version screen", [renomix, "-v"], [os.path.join(bench, "ref_version.exe")]),
        ("window not found", [renomix, "No such window"], [os.path.join(bench, "ref_not_found.exe")]),
    ]
    commands = [command for _, ours, reference in pairs for command in (ours, reference)]
    times = [[] for _ in commands]
    ends = [[] for _ in ENDS]
    say("making a Wine prefix and an X display of its own")
    with WineSession("startup") as session:
        end_file = os.path.join(session.root, "end")

        def time_the_end(kind):
            """The end's own time in ms, as the fault driver wrote it."""
            if os.path.exists(end_file):
                os.remove(end_file)
            env = dict(session.env, RENOMIX_END_FILE=windows_path(end_file))
            subprocess.run(["wine", fault_driver, kind], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=60)
            with open(end_file) as written:
                return int(written.read())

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
            for (_, kind), samples in zip(ENDS, ends):
                samples.append(time_the_end(kind))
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
    print("the run's end in the fault driver, %d rounds, median of the end's own time" % rounds)
    for name, _ in ENDS:
        samples = ends[[n for n, _ in ENDS].index(name)]
        print("%-22s %8.1fms  (longest %dms)" % (name, statistics.median(samples), max(samples)))
    for path in (renomix, os.path.join(bench, "ref_exit.exe")):
        print("%-30s %6d bytes" % (os.path.relpath(path, build), os.path.getsize(path)))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except KeyboardInterrupt:
        say("interrupted; the Wine prefix is removed")
        sys.exit(130)
