"""End-to-end tests: the real renomix.exe under Wine, against real windows.

    python3 tests/e2e/run_e2e.py [--exe PROGRAM] [BUILD_DIR [TEST...]]

BUILD_DIR holds renomix.exe and tests/fixtures/*.exe (build/windows by
default); --exe tests another build of the program with those fixtures.
Ends with a line "e2e: N passed, N failed" and exit code 0 only when none failed.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wine_session import WineSession, utf16_lines  # noqa: E402

AUTHOR = "the Renomix authors"
URL = "https://renomix.example/"


def help_screen(name):
    return utf16_lines([
        "", "Renomix - Change the window title.", "",
        "Call:  " + name + " [-h|-v] <windowtitle> <new title>", "",
        "Options:", "          -h        Print this message", "          -v        Print version number", "",
        "by " + AUTHOR, URL,
    ])


VERSION_SCREEN = utf16_lines(["", "Renomix v1.1", "", "Last updated: 2014-10-02", "Available at: " + URL])


def not_found(title):
    return utf16_lines(["", 'Window "' + title + '" not found.'])


TESTS = []


def test(function):
    TESTS.append(function)
    return function


def units(text):
    """A text's UTF-16 units, as bytes: two texts are the same when these are."""
    return text.encode("utf-16-le", "surrogatepass")


def expect(what, got, wanted):
    if got != wanted:
        raise AssertionError("%s: got %r, wanted %r" % (what, got, wanted))


@test
def screens_and_exit_codes(s, exe):
    cases = [
        ("renomix.exe", help_screen("renomix.exe"), 0),
        ("renomix.exe -h", help_screen("renomix.exe"), 0),
        ("renomix.exe    ", help_screen("renomix.exe"), 0),
        ("renomix.exe -h more params", help_screen("renomix.exe"), 0),
        ("renomix.exe -v", VERSION_SCREEN, 0),
        ('"C:\\some where\\renomix.exe" -v x', VERSION_SCREEN, 0),
        ("renomix.exe -V", not_found("-V"), 1),
        ("renomix.exe --h", not_found("--h"), 1),
        ('renomix.exe "No such window anywhere" x', not_found("No such window anywhere"), 1),
        ('renomix.exe "a\\"b c"', not_found("a\\"), 1),
    ]
    for command_line, output, code in cases:
        got = s.run_raw(exe, command_line)
        expect(command_line, got, (code, output))


@test
def help_without_parameters_equals_dash_h(s, exe):
    expect("bytes", s.run_raw(exe, "renomix.exe")[1], s.run_raw(exe, "renomix.exe -h")[1])


@test
def a_copy_shows_its_own_file_name(s, exe):
    folder = tempfile.mkdtemp(dir=s.root)
    copy = os.path.join(folder, "other name.exe")
    shutil.copy(exe, copy)
    # The usage line names the file, not what the command line calls it.
    expect("help", s.run_raw(copy, "renomix.exe -h"), (0, help_screen("other name.exe")))


@test
def retitles_a_window(s, exe):
    cases = [
        ("Old title", '"Old title" "New title"', "New title"),
        ("Plain", "Plain Next", "Next"),
        ("Keeps only two", '"Keeps only two" second third', "second"),
        ("Emptied", "Emptied", ""),
        ("Second dash v", '"Second dash v" -v', "-v"),
        ("Caf\u00e9 \U0001F600 \u65e5\u672c", '"Caf\u00e9 \U0001F600 \u65e5\u672c" "\u00fcber \U0001F680"',
         "\u00fcber \U0001F680"),
    ]
    for title, parameters, new_title in cases:
        with s.open_window(title) as window:
            expect(parameters, s.run_raw(exe, "renomix.exe " + parameters), (0, b""))
            expect(parameters + " title", window.title(), new_title)


@test
def a_window_that_refuses_the_title_is_a_failure(s, exe):
    with s.open_window("Stubborn window", refuse=True) as window:
        expect("run", s.run_raw(exe, 'renomix.exe "Stubborn window" "New"'),
               (1, utf16_lines(["", 'Window "Stubborn window" could not be renamed.'])))
        expect("title", window.title(), "Stubborn window")


@test
def an_option_lookalike_is_a_title(s, exe):
    with s.open_window("-H") as window:
        expect("run", s.run_raw(exe, "renomix.exe -H renamed"), (0, b""))
        expect("title", window.title(), "renamed")


@test
def console_output_shows_under_a_terminal(s, exe):
    session = "renomix-e2e-%d" % os.getpid()
    log = os.path.join(s.root, "console.txt")
    env = " ".join("%s='%s'" % (k, s.env[k]) for k in ("WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES", "DISPLAY"))
    command = "env %s timeout 60 wine '%s' -v; echo \"exit=$?\"; sleep 30" % (env, exe)
    subprocess.run(["tmux", "new-session", "-d", "-s", session, "-x", "120", "-y", "30", command],
                   check=True, timeout=30)
    try:
        import time
        screen = ""
        for _ in range(120):
            screen = subprocess.run(["tmux", "capture-pane", "-p", "-t", session], capture_output=True,
                                    text=True, timeout=30).stdout
            if "exit=" in screen:
                break
            time.sleep(0.5)
        with open(log, "w") as f:
            f.write(screen)
        for text in ("Renomix v1.1", "Last updated: 2014-10-02", "Available at: " + URL, "exit=0"):
            if text not in screen:
                raise AssertionError("%r not on the terminal:\n%s" % (text, screen))
    finally:
        subprocess.run(["tmux", "kill-session", "-t", session], timeout=30,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


OUTCOMES = [("renomix.exe -v", 0), ("renomix.exe -h", 0), ('renomix.exe "No such window"', 1)]


@test
def a_broken_standard_output_changes_no_exit_code(s, exe):
    failures = []
    for name in ("closed", "invalid handle", "full device", "pipe without reader"):
        for command_line, code in OUTCOMES:
            extra, stdout, reader = (), subprocess.DEVNULL, None
            if name == "closed":
                extra = ("nostdout",)
            elif name == "invalid handle":
                extra = ("badstdout",)
            elif name == "full device":
                stdout = open("/dev/full", "wb")
            else:
                reader, stdout = os.pipe()
                os.close(reader)
            try:
                got = s.run_raw(exe, command_line, extra, stdout=stdout, timeout=30)[0]
            except subprocess.TimeoutExpired:
                got = "a hang"
            finally:
                if stdout is not subprocess.DEVNULL:
                    os.close(stdout) if isinstance(stdout, int) else stdout.close()
            if got != code:
                failures.append("%s, %s: exit code %r, wanted %d" % (name, command_line, got, code))
    if failures:
        raise AssertionError("\n".join(failures))


ODD_TITLES = [
    "tab\there, bell\x07, escape\x1b, delete\x7f",
    "lone high \ud800 and lone low \udfff",
    "beyond the plane: \U0001F600\U00010348\U0010FFFD",
    "\udbff\udc00\udc00\ud800",
]


@test
def odd_titles_pass_unit_for_unit(s, exe):
    for old, new in zip(ODD_TITLES, ODD_TITLES[1:] + ODD_TITLES[:1]):
        with s.open_window(old) as window:
            expect(repr(old), s.run_raw(exe, 'renomix.exe "%s" "%s"' % (old, new)), (0, b""))
            expect(repr(old) + " title", units(window.title()), units(new))
        expect(repr(old) + " not found", s.run_raw(exe, 'renomix.exe "%s"' % old), (1, not_found(old)))


@test
def the_longest_command_line_and_thousands_of_parameters(s, exe):
    head = 'renomix.exe "'
    room = 32767 - len(head) - 1  # the longest a command line may be, closing quote included
    raw = units("Long \U0001F600 title \u00e9 " * 3000)[:2 * room]
    if 0xD800 <= int.from_bytes(raw[-2:], "little") < 0xDC00:
        raw = raw[:-2] + b"x\x00"  # do not end halfway into a pair
    title = raw.decode("utf-16-le", "surrogatepass")
    line = head + title + '"'
    expect("units", len(units(line)) // 2, 32767)
    expect("longest", s.run_raw(exe, line), (1, not_found(title)))
    with s.open_window("Many parameters") as window:
        line = 'renomix.exe "Many parameters" Renamed' + " p" * 5000
        expect("thousands", s.run_raw(exe, line), (0, b""))
        expect("thousands title", window.title(), "Renamed")


@test
def dozens_of_runs_at_once_each_rename_their_own_window(s, exe):
    count = 32
    windows = [s.open_window("Window number %d" % i) for i in range(count)]
    try:
        runs = [subprocess.Popen(**s.launch(exe, 'renomix.exe "Window number %d" "Renamed %d"' % (i, i),
                                            stdout=subprocess.PIPE)) for i in range(count)]
        results = [(run.wait(timeout=120), run.stdout.read()) for run in runs]
        for run in runs:
            run.stdout.close()
        expect("runs", results, [(0, b"")] * count)
        expect("titles", [window.title() for window in windows], ["Renamed %d" % i for i in range(count)])
    finally:
        for window in windows:
            window.close()


@test
def a_slow_reader_gets_every_byte(s, exe):
    import time
    run = subprocess.Popen(**s.launch(exe, "renomix.exe -h", stdout=subprocess.PIPE))
    received = b""
    try:
        while True:
            chunk = os.read(run.stdout.fileno(), 7)
            if not chunk:
                break
            received += chunk
            time.sleep(0.02)
        expect("exit code", run.wait(timeout=60), 0)
    finally:
        run.stdout.close()
        if run.poll() is None:
            run.kill()
    expect("bytes", received, help_screen("renomix.exe"))


def loaded_libraries(s, exe, command_line):
    """The libraries the program's own process loads, as Wine's loader logs them."""
    result = subprocess.run(timeout=60, **s.launch(exe, command_line, env={"WINEDEBUG": "+loaddll"},
                                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE))
    lines = result.stderr.decode("utf-8", "replace").splitlines()
    name = os.path.basename(exe).lower()
    threads = {line.split(":")[0] for line in lines if "Loaded" in line and name in line.lower()}
    # The log writes each backslash twice.
    return [line.split('Loaded L"')[1].split('"')[0].lower().replace("\\\\", "\\") for line in lines
            if "Loaded L" in line and line.split(":")[0] in threads]


@test
def only_a_retitle_loads_the_window_library(s, exe):
    for command_line in ("renomix.exe", "renomix.exe -h", "renomix.exe -v"):
        libraries = loaded_libraries(s, exe, command_line)
        if not libraries or any("user32" in library for library in libraries):
            raise AssertionError("%s loaded %s" % (command_line, libraries))
    libraries = loaded_libraries(s, exe, 'renomix.exe "No such window"')
    expect("user32 for a retitle", [l for l in libraries if l.endswith("\\user32.dll")],
           ["c:\\windows\\system32\\user32.dll"])


MEMORY_ERROR = utf16_lines(["", "Memory allocation/write error."])
UNKNOWN_ERROR = utf16_lines(["", "An unknown error occured."])

# What the fault driver does with each kind of fault: (exit code, output).
# None for the output: the fault went to the platform's own handling, which
# ends the process with the exception's code (its low byte, as Unix sees it)
# and shows no report of the tool's.
PLATFORM_CRASH = (0xC0000005 & 0xFF, None)
FAULT_CASES = [
    ("access-violation", (1, MEMORY_ERROR)),
    ("divide-by-zero", (1, UNKNOWN_ERROR)),
    ("illegal-instruction", (1, UNKNOWN_ERROR)),
    ("breakpoint", (1, UNKNOWN_ERROR)),
    ("software-exception", (1, UNKNOWN_ERROR)),
    # A DLL routine that catches the fault itself keeps it: the run goes on.
    ("caught-in-dll", (1, not_found("caught-in-dll"))),
    ("uncaught-in-dll", (1, MEMORY_ERROR)),
    ("leaf-from-tool", (1, MEMORY_ERROR)),
    ("leaf-from-caught", (1, not_found("leaf-from-caught"))),
    ("crt-wcslen", (1, MEMORY_ERROR)),
    ("after-removal", PLATFORM_CRASH),
    ("install-twice-remove-once", PLATFORM_CRASH),
    ("returning-callback", (1, utf16_lines(["second callback"]))),
    ("no-callback", (1, b"")),
    ("close-event", PLATFORM_CRASH),
    ("ctrl-c", (1, MEMORY_ERROR)),
    ("fault-in-report", (1, b"")),
    ("two-threads", (1, MEMORY_ERROR)),
]


@test
def faults_are_reported_or_left_to_their_handlers(s, exe):
    driver = s.fixture("fault_driver")
    failures = []
    for kind, (code, output) in FAULT_CASES:
        got_code, got_output = s.run_raw(driver, "fault_driver.exe " + kind)
        if output is None:
            reported = any(text.encode("utf-16-le") in got_output
                           for text in ("Memory allocation", "unknown error", "not found"))
            ok = got_code == code and not reported
        else:
            ok = (got_code, got_output) == (code, output)
        if not ok:
            failures.append("%s: got %r, wanted %r" % (kind, (got_code, got_output[:200]), (code, output)))
    if failures:
        raise AssertionError("\n".join(failures))


def main():
    args = sys.argv[1:]
    exe = None
    if args[:1] == ["--exe"]:
        exe, args = os.path.abspath(args[1]), args[2:]
    build = os.path.abspath(args[0] if args else "build/windows")
    exe = exe or os.path.join(build, "renomix.exe")
    only = args[1:]
    print("end-to-end tests of", exe, flush=True)
    passed = failed = 0
    with WineSession(os.path.join(build, "tests", "fixtures")) as session:
        for function in TESTS:
            if only and function.__name__ not in only:
                continue
            try:
                function(session, exe)
                passed += 1
                print("PASS", function.__name__, flush=True)
            except Exception:
                failed += 1
                print("FAIL", function.__name__, flush=True)
                traceback.print_exc()
    print("e2e: %d passed, %d failed" % (passed, failed))
    return 1 if failed or not passed else 0


if __name__ == "__main__":
    sys.exit(main())
