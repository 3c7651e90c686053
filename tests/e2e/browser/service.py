"""Runs the program kalv as a real user would: an unprivileged test user (when
the tests run as root) with a HOME and XDG folders of its own and its own main
port, so that the machine's stores stay untouched. Every whole-service test
starts the shipped kalv through this class."""
import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile
import time

from wsclient import Connection

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver import free_port  # noqa: E402

TEST_USER = "kalvshelltest"
DATA_SUBFOLDER = os.path.join(".ostervane", "kalv")


def cups_rig_environment():
    """CUPS_SERVER and the rig's ports, from the private cupsd that ctest started."""
    env = {}
    with open(os.path.join(os.environ["KALV_CUPS_RIG"], "rig.env")) as f:
        for line in f:
            if line.startswith("export ") and "=" in line:
                name, _, value = line[len("export "):].strip().partition("=")
                env[name] = value
    return env


def private_sane_config(folder):
    """The test backend only: without this SANE searches the network for seconds."""
    os.makedirs(folder)
    with open(os.path.join(folder, "dll.conf"), "w") as out:
        out.write("test\n")
    shutil.copy("/etc/sane.d/test.conf", os.path.join(folder, "test.conf"))
    os.chmod(folder, 0o755)


def add_passthrough_queue(rig, queue, device=None):
    """Adds the CUPS queue `queue` with the rig's pass-through driver (a raw queue
    with a file device would write nothing). Its jobs go to `device`, by default
    the rig's file out/<queue>.pdf, whose path it returns."""
    base = rig["KALV_CUPS_BASE"]
    output = os.path.join(base, "out", queue + ".pdf")
    subprocess.run(["lpadmin", "-p", queue, "-E", "-v", device or "file:" + output,
                    "-P", os.path.join(base, "bin", "passthrough.ppd")],
                   check=True, env=dict(os.environ, CUPS_SERVER=rig["CUPS_SERVER"]), capture_output=True)
    return output


class Service:
    """`env` adds to the program's environment (CUPS_SERVER, for one);
    `wrapper` is a command the program runs under, which ends by executing it
    (umockdev-run with a mocked machine, for one)."""

    def __init__(self, kalv, display=None, env=None, wrapper=()):
        self.kalv = kalv
        self.wrapper = list(wrapper)
        self.display = display
        self.extra_env = dict(env or {})
        self.base = tempfile.mkdtemp(prefix="kalv-shell-")
        os.chmod(self.base, 0o755)
        self.user = None
        if os.geteuid() == 0:
            try:
                pwd.getpwnam(TEST_USER)
            except KeyError:
                subprocess.run(["useradd", "-M", "-r", "-s", "/usr/sbin/nologin", TEST_USER], check=True)
            self.user = TEST_USER
        self.dirs = {name: os.path.join(self.base, name) for name in ("home", "run", "data", "state", "cache")}
        for path in self.dirs.values():
            os.makedirs(path)
            self._own(path)
        os.chmod(self.dirs["run"], 0o700)
        self.port = free_port()
        self.proc = None

    def _own(self, path):
        if self.user:
            entry = pwd.getpwnam(self.user)
            os.chown(path, entry.pw_uid, entry.pw_gid)

    def make_dir(self, *parts):
        """A folder under the test HOME, owned by the test user."""
        path = self.dirs["home"]
        for part in parts:
            path = os.path.join(path, part)
            if not os.path.isdir(path):
                os.mkdir(path)
                self._own(path)
        return path

    def write_file(self, path, text):
        with open(path, "w") as f:
            f.write(text)
        self._own(path)

    def write_site_lists(self, allow=(), block=()):
        """The allow and block lists, one site a line, as the program reads them."""
        os.makedirs(self.sites_dir, exist_ok=True)
        for folder in (os.path.join(self.dirs["data"], ".ostervane"), self.sites_dir):
            self._own(folder)
        for name, sites in (("allow_list", allow), ("block_list", block)):
            self.write_file(os.path.join(self.sites_dir, name), "".join(f"{site}\r\n" for site in sites))

    @property
    def sites_dir(self):
        return os.path.join(self.dirs["data"], DATA_SUBFOLDER)

    def read_list(self, name):
        try:
            with open(os.path.join(self.sites_dir, name)) as f:
                return [line.strip() for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def log_text(self):
        try:
            with open(os.path.join(self.dirs["state"], "kalv", "kalv.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_for_log(self, pattern, timeout=20):
        """True once the log matches `pattern` (a regular expression, which
        may span lines), False after `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if re.search(pattern, self.log_text()):
                return True
            time.sleep(0.1)
        return False

    def command(self, *args):
        env = {
            "PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": self.dirs["home"], "XDG_RUNTIME_DIR": self.dirs["run"],
            "XDG_DATA_HOME": self.dirs["data"], "XDG_STATE_HOME": self.dirs["state"],
            "XDG_CACHE_HOME": self.dirs["cache"], "XDG_CONFIG_HOME": os.path.join(self.dirs["home"], ".config"),
            "LANG": "C.UTF-8",
        }
        env.update(self.extra_env)
        if self.display:
            env["DISPLAY"] = self.display
        else:
            env["QT_QPA_PLATFORM"] = "offscreen"
        prefix = ["setpriv", f"--reuid={self.user}", f"--regid={self.user}", "--init-groups"] if self.user else []
        return prefix + ["env", "-i"] + [f"{k}={v}" for k, v in env.items()] + self.wrapper + [self.kalv, *args]

    def run_once(self, *args, timeout=60):
        return subprocess.run(self.command(*args), capture_output=True, text=True, timeout=timeout)

    def start(self):
        """Stores the test's main port, starts the service and waits until the
        main port answers."""
        stored = self.run_once(f"--Port={self.port}")
        if stored.returncode != 0:
            raise RuntimeError(f"--Port failed: {stored.stdout}{stored.stderr}")
        self.output = open(os.path.join(self.base, "kalv.out"), "w")
        self.proc = subprocess.Popen(self.command(), stdout=self.output, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"the service ended with {self.proc.returncode}")
            try:
                probe = Connection(self.port, "http://probe.invalid", path="/getClientAppInfo", timeout=5)
                kind, text = probe.first_event()
                probe.close()
                if kind == "text" and "version" in text:
                    return
            except OSError:
                pass
            time.sleep(0.2)
        raise RuntimeError("the service did not answer on its main port")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.base, ignore_errors=True)
