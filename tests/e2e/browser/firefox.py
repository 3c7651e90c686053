"""Headless Firefox ESR for the browser tests, with the same interface as
webdriver.Browser: open, run, wait_for, close.

Debian has no geckodriver, so Firefox is driven over WebDriver BiDi by
firefox_driver.js (puppeteer-core, installed by `npm ci` in this folder). This
class runs that driver as a child process and talks to it in JSON lines.
Every read has a deadline: a Firefox that hangs makes the call raise, and the
driver and Firefox are then killed.
"""
import json
import os
import selectors
import shutil
import signal
import subprocess
import tempfile
import time

from e2e_support import PollingBrowser

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.path.join(HERE, "firefox_driver.js")
FIREFOX = "/usr/bin/firefox-esr"
FIREFOX_DIR = os.path.dirname(os.path.realpath(FIREFOX)) + "/"


def _running(pid):
    """Whether `pid` is a process that has not ended (a zombie has)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rpartition(")")[2].split()[0] not in ("Z", "X")
    except OSError:
        return False


class FirefoxError(RuntimeError):
    """The driver answered with an error, or ended."""


class FirefoxBrowser(PollingBrowser):
    """Headless Firefox ESR using `profile` as its profile folder as it is (its
    cert9.db decides what is trusted) and with HOME set to `home`.

    `user`, when given, is the account Firefox runs as (root may switch to it):
    Firefox refuses to run as root with another user's HOME.
    `timeout` bounds the start and every command, in seconds."""

    def __init__(self, home, profile, timeout=60, user=None):
        self.timeout = timeout
        self.firefox_pid = None
        self._buffer = b""
        self._closed = False
        self._killed = False
        node = shutil.which("node")
        if node is None:
            raise FirefoxError("node is not installed")
        if not os.path.isdir(os.path.join(HERE, "node_modules", "puppeteer-core")):
            raise FirefoxError(f"puppeteer-core is missing: run `npm ci` in {HERE}")
        os.makedirs(profile, exist_ok=True)
        self._log = tempfile.TemporaryFile()
        command = [node, DRIVER, "--profile", profile, "--firefox", FIREFOX, "--timeout", str(timeout)]
        env = dict(os.environ, HOME=home)
        if user:
            command = ["setpriv", f"--reuid={user}", f"--regid={user}", "--init-groups"] + command
            # The user's own folders follow from its HOME, not from ours.
            env = {k: v for k, v in env.items() if not k.startswith("XDG_")}
        self._proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._log,
                                      env=env, start_new_session=True)
        self._selector = selectors.DefaultSelector()
        self._selector.register(self._proc.stdout, selectors.EVENT_READ)
        try:
            # Allows for the profile being made on first use, on top of the driver's own limit.
            ready = self._answer(timeout + 15)
        except BaseException:
            self.close()
            raise
        self.version = ready["version"]
        self.firefox_pid = ready["pid"]
        self.start_ms = ready["startMs"]

    def open(self, url):
        self._command({"cmd": "open", "url": url})

    def run(self, script):
        """Runs `script` as a function body in the page; returns its JSON value."""
        return self._command({"cmd": "run", "script": script})

    def close(self):
        """Closes Firefox; whatever happens, Firefox and the driver are gone afterwards."""
        if self._closed:
            return
        self._closed = True
        try:
            if self._proc.poll() is None and self.firefox_pid is not None:
                self._send({"cmd": "close"})
                self._answer(15)
                # Lets Firefox finish writing its profile before anything left is killed.
                deadline = time.monotonic() + 5
                while self._processes() and time.monotonic() < deadline:
                    self._proc.poll()
                    time.sleep(0.05)
        except (OSError, ValueError, FirefoxError, TimeoutError):
            pass
        finally:
            self._kill()

    def log(self):
        """What the driver wrote on stderr."""
        self._log.seek(0)
        return self._log.read().decode(errors="replace")

    def _command(self, command):
        if self._closed:
            raise FirefoxError("the browser is closed")
        self._send(command)
        # The driver gives up at `timeout`; the extra seconds let its answer arrive.
        return self._answer(self.timeout + 10)

    def _send(self, command):
        self._proc.stdin.write((json.dumps(command) + "\n").encode())
        self._proc.stdin.flush()

    def _answer(self, timeout):
        line = self._read_line(timeout)
        message = json.loads(line)
        if not message.get("ok"):
            raise FirefoxError(message.get("error", "unknown error"))
        return message.get("value")

    def _read_line(self, timeout):
        deadline = time.monotonic() + timeout
        fd = self._proc.stdout.fileno()
        while b"\n" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not self._selector.select(left):
                # A late answer would be taken for the next one: nothing more can be trusted.
                log = self.log()
                self._closed = True
                self._kill()
                raise TimeoutError(f"Firefox did not answer within {timeout} s\n{log}")
            chunk = os.read(fd, 65536)
            if not chunk:
                log = self.log()
                self._closed = True
                self._kill()
                raise FirefoxError(f"the Firefox driver ended\n{log}")
            self._buffer += chunk
        line, _, self._buffer = self._buffer.partition(b"\n")
        return line.decode()

    def _processes(self):
        """The live processes that belong to this browser: those of the driver's
        session, and those of Firefox's own session (puppeteer starts Firefox in a
        new one), taken as Firefox's only when they run a Firefox program."""
        table = {}
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rpartition(")")[2].split()
                exe = os.readlink(f"/proc/{entry}/exe")
            except OSError:
                continue
            if fields[0] != "Z":
                table[int(entry)] = (int(fields[1]), int(fields[3]), exe)
        driver = self._proc.pid
        firefox_sessions = {self.firefox_pid} if self.firefox_pid else set()
        # Until the driver tells Firefox's pid, Firefox is known as the driver's child.
        firefox_sessions |= {pid for pid, (ppid, _, _) in table.items() if ppid == driver}
        return [pid for pid, (_, sid, exe) in table.items()
                if sid == driver or (sid in firefox_sessions and exe.startswith(FIREFOX_DIR))]

    def _kill(self):
        if self._killed:
            return
        self._killed = True
        killed = set()
        for _ in range(250):
            members = self._processes()
            # A process being killed may already hide its program; it is waited for all the same.
            if not members and not any(_running(pid) for pid in killed):
                break
            for pid in members:
                try:
                    os.kill(pid, signal.SIGKILL)
                    killed.add(pid)
                except ProcessLookupError:
                    pass
            if self._proc.poll() is None:
                try:
                    self._proc.wait(1)
                except subprocess.TimeoutExpired:
                    pass
            time.sleep(0.02)
        try:
            self._proc.wait(10)
        except subprocess.TimeoutExpired:
            pass
        self._selector.close()
        for stream in (self._proc.stdin, self._proc.stdout):
            try:
                stream.close()
            except OSError:
                pass
        self._log.close()
