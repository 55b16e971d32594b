"""A Wine session for the end-to-end tests: one fresh prefix, one Xvfb
display and one persistent wineserver for the whole suite, and helpers that
run Windows programs under it with a timeout on every run."""

import os
import shutil
import subprocess
import tempfile
import time

RUN_TIMEOUT = 60


def to_hex(text):
    """Text as hexadecimal UTF-16 units, four digits a unit (the fixtures' form)."""
    units = text.encode("utf-16-le", "surrogatepass")
    return "".join("%04x" % int.from_bytes(units[i:i + 2], "little") for i in range(0, len(units), 2))


def from_hex(hex_text):
    raw = b"".join(int(hex_text[i:i + 4], 16).to_bytes(2, "little") for i in range(0, len(hex_text), 4))
    return raw.decode("utf-16-le", "surrogatepass")


def windows_path(path):
    """Wine maps the Unix root to drive Z:."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def utf16_lines(lines):
    """The bytes that a redirected standard output receives for these lines."""
    return "".join(line + "\r\n" for line in lines).encode("utf-16-le", "surrogatepass")


class WineSession:
    def __init__(self, fixtures):
        self.fixtures = fixtures
        self.root = tempfile.mkdtemp(prefix="renomix-e2e-")
        self.env = dict(os.environ)
        self.env.update(
            WINEPREFIX=os.path.join(self.root, "prefix"),
            WINEDEBUG="-all",
            WINEDLLOVERRIDES="mscoree,mshtml=",
            WINEARCH="win64",
        )
        self.env.pop("DISPLAY", None)
        self.xvfb = None
        self.wineserver = None

    def __enter__(self):
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-screen", "0", "1024x768x24"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as reader:
            display = reader.readline().strip()
        if not display:
            raise RuntimeError("Xvfb did not start")
        self.env["DISPLAY"] = ":" + display
        subprocess.run(["wineboot", "-i"], env=self.env, timeout=300,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        self.wineserver = subprocess.Popen(["wineserver", "-p", "-f"], env=self.env,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # A process that crashes must not wait on a crash dialog nobody sees.
        subprocess.run(["wine", "reg", "add", "HKCU\\Software\\Wine\\WineDbg", "/v", "ShowCrashDialog",
                        "/t", "REG_DWORD", "/d", "0", "/f"], env=self.env, timeout=RUN_TIMEOUT,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        return self

    def __exit__(self, *exc):
        subprocess.run(["wineserver", "-k"], env=self.env, timeout=60,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for process in (self.wineserver, self.xvfb):
            if process:
                process.kill()
                process.wait()
        shutil.rmtree(self.root, ignore_errors=True)

    def fixture(self, name):
        return os.path.join(self.fixtures, name + ".exe")

    def launch(self, exe, command_line, extra=(), env=None, **options):
        """The raw launcher's command for `exe` with exactly `command_line`
        (program name included), ready for subprocess."""
        options.setdefault("stdin", subprocess.DEVNULL)
        options.setdefault("stderr", subprocess.DEVNULL)
        line = to_hex(command_line)
        if len(line) > 8000:
            # Longer than the launcher's own command line may be: by file.
            handle, name = tempfile.mkstemp(dir=self.root, suffix=".cmdline")
            with os.fdopen(handle, "wb") as f:
                f.write(command_line.encode("utf-16-le", "surrogatepass"))
            line = "@" + windows_path(name)
        return dict(args=["wine", self.fixture("raw_launch"), to_hex(windows_path(exe)), line, *extra],
                    env=dict(self.env, **(env or {})), **options)

    def run_raw(self, exe, command_line, extra=(), stdout=subprocess.PIPE, timeout=RUN_TIMEOUT, **options):
        """Runs `exe` with exactly `command_line`; returns (exit code, standard-output bytes)."""
        result = subprocess.run(timeout=timeout, **self.launch(exe, command_line, extra, stdout=stdout, **options))
        return result.returncode, result.stdout

    def open_window(self, title, refuse=False):
        # Under load a Wine process now and then ends before its window is up;
        # that is the fixture's start, not the program under test, so it is
        # tried again, and said.
        for attempt in range(3):
            try:
                return OwnedWindow(self, title, refuse)
            except RuntimeError as failure:
                if attempt == 2:
                    raise
                print("window owner started again after: %s" % failure, flush=True)


class OwnedWindow:
    """A top-level window owned by the window_owner fixture."""

    def __init__(self, session, title, refuse):
        args = ["wine", session.fixture("window_owner"), to_hex(title)] + (["refuse"] if refuse else [])
        self.errors = tempfile.TemporaryFile()
        self.process = subprocess.Popen(args, env=session.env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=self.errors)
        line = self._read_line()
        if line != "ready":
            self.close()
            self.errors.seek(0)
            raise RuntimeError("window owner did not come up: %r, exit code %r, %r" % (
                line, self.process.returncode, self.errors.read()[-2000:]))

    def _read_line(self, timeout=RUN_TIMEOUT):
        import select
        deadline = time.monotonic() + timeout
        data = b""
        while not data.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.process.stdout], [], [], left)[0]:
                raise RuntimeError("window owner did not answer")
            chunk = os.read(self.process.stdout.fileno(), 1 << 16)
            if not chunk:
                break
            data += chunk
        return data.decode("ascii").strip()

    def title(self):
        self.process.stdin.write(b"title\n")
        self.process.stdin.flush()
        tag, _, hex_title = self._read_line().partition(" ")
        if tag != "title":
            raise RuntimeError("window owner gave no title")
        return from_hex(hex_title)

    def close(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.write(b"quit\n")
                self.process.stdin.flush()
                self.process.wait(timeout=RUN_TIMEOUT)
            except (OSError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
