"""Start-up benchmark: renomix.exe beside the least programs doing the same
work, side by side in one run under Wine (one prefix, one wineserver, one
Xvfb display).

    python3 bench/startup.py [BUILD_DIR] [ROUNDS]

Each round runs every program once, in turn, so that drift in the machine
touches all of them alike.  Wine's start-up time is far from normal (most
runs are quick, some wait on the wineserver), so the figure is the median
wall time; the goal is a ratio renomix / reference of at most 1.10.
"""

import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from wine_session import WineSession  # noqa: E402


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/windows")
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    renomix = os.path.join(build, "renomix.exe")
    bench = os.path.join(build, "bench")
    pairs = [
        ("version screen", [renomix, "-v"], [os.path.join(bench, "ref_version.exe")]),
        ("window not found", [renomix, "No such window"], [os.path.join(bench, "ref_not_found.exe")]),
    ]
    commands = [command for _, ours, reference in pairs for command in (ours, reference)]
    times = [[] for _ in commands]
    with WineSession() as session:
        for _ in range(5):  # warm the prefix's caches
            for command in commands:
                subprocess.run(["wine"] + command, env=session.env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=60)
        for _ in range(rounds):
            for command, samples in zip(commands, times):
                start = time.perf_counter()
                subprocess.run(["wine"] + command, env=session.env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=60)
                samples.append(time.perf_counter() - start)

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


if __name__ == "__main__":
    main()
