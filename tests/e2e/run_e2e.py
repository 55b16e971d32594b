"""End-to-end tests under Wine and Xvfb, in one fresh Wine session.

    python3 tests/e2e/run_e2e.py [--logs DIR] DRIVER PROGRAM... [-- GROUP...]

DRIVER is renomix-e2e.exe, from the build (build/windows/tests/) or from the
unzipped test bundle (scripts/helpers/package-tests), which scripts/test uses.

For each PROGRAM: the end-to-end driver (DRIVER, a Windows program that
holds every case Windows can express; on Windows it runs by itself as
`renomix-e2e.exe renomix.exe`), then the few cases only Unix can set up:
standard output on a full device, on a Unix terminal and in a Unix pipe.
The screens are compared with the settings the driver's build was made with
(`renomix-e2e.exe --settings`).  With GROUPs, only those groups of the
driver's cases run, and none of the Unix-only ones; a group the driver does
not hold (`renomix-e2e.exe --groups` lists them) is refused with one line
that names them all, and exit code 2, before any case.  What Wine itself
prints (the notes of the fault cases' expected crashes among it) goes to
wine-notes.log in DIR (default: beside the driver), shown only when a case
fails.  Ends with a summary for each program and a line "e2e: N passed, N
failed, N skipped"; exit code 0 only when none failed.  Ctrl+C (or TERM) at
any moment, Wine's start included, ends it with one line and exit code 130,
its Wine session removed; a missing tool is said in one line, exit code 127.
"""

import os
import re
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wine_session import WineSession, says_interrupt, take_interrupts, utf16_lines, windows_path  # noqa: E402

# The driver's whole suite takes a minute or two a build; ten means it hung.
DRIVER_TIMEOUT = 600

OUTCOMES = [(["-v"], 0), (["-h"], 0), (["No such window"], 1)]


def version_screen(settings):
    return ["", "Renomix v" + settings["version"], "", "Last updated: " + settings["date"],
            "Available at: " + settings["url"]]


def a_full_device_changes_no_exit_code(session, program, settings):
    failures = []
    for args, code in OUTCOMES:
        with open("/dev/full", "wb") as full:
            try:
                got = session.run(program, args, stdout=full, stderr=subprocess.DEVNULL).returncode
            except subprocess.TimeoutExpired:
                got = "a hang"
        if got != code:
            failures.append("%s: exit code %r, wanted %d" % (args, got, code))
    return failures


def a_unix_terminal_shows_the_screen(session, program, settings):
    name = "renomix-e2e-%d" % os.getpid()
    env = " ".join("%s='%s'" % (k, session.env[k])
                   for k in ("WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES", "DISPLAY"))
    command = "env %s timeout 60 wine '%s' -v; echo \"exit=$?\"; sleep 30" % (env, program)
    subprocess.run(["tmux", "new-session", "-d", "-s", name, "-x", "120", "-y", "30", command],
                   check=True, timeout=30)
    try:
        screen = ""
        for _ in range(120):
            screen = subprocess.run(["tmux", "capture-pane", "-p", "-t", name], capture_output=True,
                                    text=True, timeout=30).stdout
            if "exit=" in screen:
                break
            time.sleep(0.5)
        return ["%r not on the terminal:\n%s" % (text, screen)
                for text in [line for line in version_screen(settings) if line] + ["exit=0"]
                if text not in screen]
    finally:
        subprocess.run(["tmux", "kill-session", "-t", name], timeout=30,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def a_unix_pipe_gets_the_same_bytes(session, program, settings):
    got = session.run(program, ["-v"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    wanted = utf16_lines(version_screen(settings))
    return [] if (got.returncode, got.stdout) == (0, wanted) else ["got %r" % ((got.returncode, got.stdout),)]


UNIX_CASES = [a_full_device_changes_no_exit_code, a_unix_terminal_shows_the_screen,
              a_unix_pipe_gets_the_same_bytes]


def driver_settings(session, driver):
    """The build's settings, as the driver reports them."""
    out = session.run(driver, ["--settings"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    settings = dict(line.split("=", 1) for line in out.decode("utf-8").splitlines() if "=" in line)
    missing = {"version", "date", "author", "url"} - set(settings)
    if missing:
        raise RuntimeError("the driver gave no settings %s" % sorted(missing))
    return settings


def unknown_group(session, driver, groups):
    """The driver's refusal of a group it does not hold, or None."""
    got = session.run(driver, ["--groups", *groups], capture_output=True)
    if got.returncode == 0:
        return None
    for line in got.stderr.decode("utf-8", "replace").splitlines():
        if line.startswith("renomix-e2e: "):
            return "run_e2e: " + line[len("renomix-e2e: "):].rstrip("\r")
    raise RuntimeError("the driver neither took the groups nor refused them (exit code %d)" % got.returncode)


def run_driver(session, driver, args, folder, log):
    """Runs the driver, passing its report through (Wine's own notes go to
    `log`); returns its counts (passed, failed, skipped), or None when it did
    not end with them."""
    process = subprocess.Popen(["wine", driver, *args], env=session.env, cwd=folder,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log)
    timer = threading.Timer(DRIVER_TIMEOUT, process.kill)
    timer.start()
    counts = None
    try:
        for raw in process.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            print(line, flush=True)
            found = re.fullmatch(r"e2e: (\d+) passed, (\d+) failed, (\d+) skipped", line)
            if found:
                counts = tuple(int(n) for n in found.groups())
        code = process.wait()
    finally:
        timer.cancel()
    if counts and code != (1 if counts[1] or not counts[0] else 0):
        return None  # its exit code and its count disagree
    return counts


def main():
    args = sys.argv[1:]
    groups = []
    if "--" in args:
        at = args.index("--")
        args, groups = args[:at], args[at + 1:]
    logs = None
    if args[:1] == ["--logs"]:
        if len(args) < 2 or not args[1]:
            print("run_e2e: --logs needs a folder", file=sys.stderr)
            return 2
        logs, args = os.path.abspath(args[1]), args[2:]
    if args[:1] in (["-h"], ["--help"]):
        print(__doc__)
        return 0
    if len(args) < 2 or any(not a or a.startswith("-") for a in args):
        print("run_e2e: DRIVER and at least one PROGRAM, no unknown options (see --help)", file=sys.stderr)
        return 2
    driver, programs = os.path.abspath(args[0]), [os.path.abspath(p) for p in args[1:]]
    folder = os.path.dirname(driver)
    if logs:
        os.makedirs(logs, exist_ok=True)
    log_path = os.path.join(logs or folder, "wine-notes.log")
    summary = []
    passed = failed = skipped = 0
    with WineSession("run_e2e") as session:
        refusal = groups and unknown_group(session, driver, groups)
        if refusal:
            print(refusal, file=sys.stderr)
            return 2
        with open(log_path, "wb") as log:
            settings = driver_settings(session, driver)
            for program in programs:
                # Run as README says for Windows: in the driver's folder, with the
                # program by its bare name when it lies there.
                name = (os.path.basename(program) if os.path.dirname(program) == folder
                        else windows_path(program))
                counts = run_driver(session, driver, [name] + groups, folder, log)
                if counts is None:
                    counts = (0, 1, 0)
                    print("FAIL the driver's suite on %s gave no count" % program, flush=True)
                line = "%s: driver %d passed, %d failed, %d skipped" % ((os.path.basename(program),) + counts)
                passed, failed, skipped = passed + counts[0], failed + counts[1], skipped + counts[2]
                if not groups:
                    good = []
                    for case in UNIX_CASES:
                        failures = case(session, program, settings)
                        if failures:
                            failed += 1
                            print("FAIL %s\n  %s" % (case.__name__, "\n  ".join(failures)), flush=True)
                        else:
                            passed += 1
                            good.append(case.__name__)
                    line += "; Unix-only %d of %d passed (%s)" % (len(good), len(UNIX_CASES), ", ".join(good))
                summary.append(line)
    if failed:
        with open(log_path, "rb") as log:
            notes = log.read().decode("utf-8", "replace").splitlines()
        print("Wine's notes, last lines of %s:\n  %s" % (log_path, "\n  ".join(notes[-40:])))
    print("e2e summary:\n  " + "\n  ".join(summary))
    print("e2e: %d passed, %d failed, %d skipped" % (passed, failed, skipped))
    return 1 if failed or not passed else 0


def interruptible():
    # The session has taken its prefix and X server with it by the time the
    # interrupt gets here: one line (unless the script that runs this one
    # says it), and the shell's code for Ctrl+C.  From the start, as the
    # session takes it, however the run was started.
    take_interrupts()
    try:
        return main()
    except KeyboardInterrupt:
        if says_interrupt():
            print("run_e2e: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(interruptible())
