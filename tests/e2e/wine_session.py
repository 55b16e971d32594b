"""A Wine session for the end-to-end tests: one fresh prefix, one Xvfb
display and one persistent wineserver for the whole suite, and a helper that
runs Windows programs under it with a timeout on every run."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

RUN_TIMEOUT = 60


def windows_path(path):
    """Wine maps the Unix root to drive Z:."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def utf16_lines(lines):
    """The bytes that a redirected standard output receives for these lines."""
    return "".join(line + "\r\n" for line in lines).encode("utf-16-le", "surrogatepass")


# What a session runs, all of it installed by scripts/setup.
TOOLS = ("Xvfb", "wine", "wineboot", "wineserver")


def _interrupted(*_):
    # Once: the same key may come twice (`timeout --foreground` passes on
    # the Ctrl+C that reached it too), and a second KeyboardInterrupt would
    # cut the clean-up short.
    for number in (signal.SIGINT, signal.SIGTERM):
        if signal.getsignal(number) is _interrupted:
            signal.signal(number, signal.SIG_IGN)
    raise KeyboardInterrupt


def take_interrupts():
    """Ctrl+C as an interrupt, however the run was started, and a TERM too
    unless a handler of its own is set."""
    signal.signal(signal.SIGINT, _interrupted)
    if signal.getsignal(signal.SIGTERM) in (signal.SIG_DFL, _interrupted):
        signal.signal(signal.SIGTERM, _interrupted)


def says_interrupt():
    """Whether this program says an interrupt's line: not when the project's
    script that runs it says it (INTERRUPT_SPEAKER, as scripts/helpers/common.sh
    sets it, names one of this program's ancestors)."""
    speaker, pid = os.environ.get("INTERRUPT_SPEAKER"), os.getppid()
    while speaker and pid > 1:
        if str(pid) == speaker:
            return False
        try:
            with open("/proc/%d/stat" % pid) as stat:
                pid = int(stat.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            break
    return True


class WineSession:
    def __init__(self, who=None):
        # A missing tool is said as the shell scripts say it (their needs),
        # before anything is made.
        missing = [tool for tool in TOOLS if not shutil.which(tool)]
        if missing:
            who = who or os.path.splitext(os.path.basename(sys.argv[0]))[0]
            print("%s: needs %s, which scripts/setup installs" % (who, " ".join(missing)), file=sys.stderr)
            sys.exit(127)
        self.root = None
        self.env = dict(os.environ)
        self.env.update(WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=", WINEARCH="win64")
        for name in ("DISPLAY", "WINEPREFIX"):
            self.env.pop(name, None)
        self.xvfb = None
        self.wineserver = None

    def __enter__(self):
        # Whatever ends the run, Ctrl+C or a TERM, the prefix (some 700 MB)
        # and the X server go with it: a TERM is taken as an interrupt.
        # Wine's programs end on SIGINT even when they were started
        # with it ignored (a shell's `cmd &` starts so), so a run that kept
        # ignoring it would go on without them, until a timeout: it takes
        # SIGINT as an interrupt however it was started.
        take_interrupts()
        try:
            # Made here, where an interrupt takes it away again.
            self.root = tempfile.mkdtemp(prefix="renomix-e2e-")
            self.env["WINEPREFIX"] = os.path.join(self.root, "prefix")
            return self._start()
        except BaseException:
            self.__exit__()
            raise

    def _start(self):
        # The X server and the wineserver are out of Ctrl+C's reach, in
        # sessions of their own: they go last, in __exit__, once Wine's
        # programs are ended, which would each say that they lost them.
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-screen", "0", "1024x768x24"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        os.close(write_end)
        with os.fdopen(read_end) as reader:
            display = reader.readline().strip()
        if not display:
            raise RuntimeError("Xvfb did not start")
        self.env["DISPLAY"] = ":" + display
        subprocess.run(["wineboot", "-i"], env=self.env, timeout=300,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        self.wineserver = subprocess.Popen(["wineserver", "-p", "-f"], env=self.env, start_new_session=True,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # A process that crashes must not wait on a crash dialog nobody sees.
        subprocess.run(["wine", "reg", "add", "HKCU\\Software\\Wine\\WineDbg", "/v", "ShowCrashDialog",
                        "/t", "REG_DWORD", "/d", "0", "/f"], env=self.env, timeout=RUN_TIMEOUT,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        return self

    def __exit__(self, *exc):
        # A second Ctrl+C or TERM must not cut the clean-up short.
        held = [(number, signal.signal(number, signal.SIG_IGN)) for number in (signal.SIGINT, signal.SIGTERM)]
        try:
            if self.root and os.path.isdir(self.env["WINEPREFIX"]):
                subprocess.run(["wineserver", "-k"], env=self.env, timeout=60,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self._remove_server_folder()
            for process in (self.wineserver, self.xvfb):
                if process:
                    process.kill()
                    process.wait()
            if self.root:
                shutil.rmtree(self.root, ignore_errors=True)
        finally:
            for number, handler in held:
                signal.signal(number, handler)

    def _remove_server_folder(self):
        # Debian's Wine keeps the wineserver's socket in a folder of its own
        # under TMPDIR, named in the prefix's "wineserver" file; it outlives
        # the prefix unless removed here.
        if not self.root:
            return
        try:
            with open(os.path.join(self.env["WINEPREFIX"], "wineserver")) as named:
                name = named.read().strip()
        except OSError:
            return
        if re.fullmatch(r"wine-[A-Za-z0-9]{6}", name):
            shutil.rmtree(os.path.join(self.env.get("TMPDIR") or "/tmp", name), ignore_errors=True)

    def run(self, program, args=(), timeout=RUN_TIMEOUT, **options):
        """Runs a Windows program under the session; returns the CompletedProcess."""
        options.setdefault("stdin", subprocess.DEVNULL)
        return subprocess.run(["wine", program, *args], env=self.env, timeout=timeout, **options)
