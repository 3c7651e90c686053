#!/usr/bin/env python3
"""Start-up and stop of the program kalv as users meet them, headless, each on
a fresh installation (its own test user folders and main port):

- the first start on a machine without certutil logs the failure, stores the
  options and serves; the next start, with certutil, installs the authority;
- --help prints the options and ends with 0, an unknown option ends with 1,
  and neither starts the service;
- a damaged configuration file is reported in kalv.log, and becoming master
  is logged as information;
- another program on the main port is named, with the port, in an error line;
- SIGTERM, SIGINT and SIGHUP close a connected page with 1001, remove the
  folder of its job that was still printing, log the stop and end the
  program by that signal;
- the service prints one line once it listens (main port, worker port, log),
  and --Port=N says what it stored and that the next start uses it;
- --reinstall-certificates beside the running service neither rotates nor
  writes that service's log;
- scripts/start.sh and scripts/test.sh, run by a user without sudo on a
  machine that lacks packages, stop with one line saying to run
  scripts/setup.sh as root; start.sh --Port=N stores the setting and then
  starts the service.

Usage: startup_check.py --kalv PATH
"""
import argparse
import json
import os
import pwd
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "browser"))
from e2e_support import Checks  # noqa: E402
from service import Service  # noqa: E402
from wsclient import Connection  # noqa: E402

AUTHORITY = "Calvane CA Root"


def nicknames(database):
    listing = subprocess.run(["certutil", "-L", "-d", f"sql:{database}"], capture_output=True, text=True)
    return listing.stdout


def log_lines(service, pattern):
    return [line for line in service.log_text().splitlines() if re.search(pattern, line)]


def first_start_without_certutil(checks, kalv):
    service = Service(kalv, env={"PATH": "/nonexistent"})
    try:
        service.start()  # --Port=..., then the service, which must answer on its main port
        checks.expect(service.proc.poll() is None, "without certutil the first start serves")
        # The failure lists each store's failure on a line of its own.
        log = service.log_text()
        checks.expect(re.search(r"Error\] Installing the certificates failed; the next start tries again: .*\ncertutil -N ",
                                log), "the failed installation of the first start is logged")
        # The service checks the stores on a thread of its own once it serves.
        checks.expect(service.wait_for_log(r"Error\] Installing the certificate authority failed: .*\ncertutil -N "),
                      "the service's own check of the stores logs the failure too")
        nssdb = os.path.join(service.dirs["home"], ".pki", "nssdb")
        checks.expect(AUTHORITY not in nicknames(nssdb), "the authority is not installed yet")

        service.stop()
        service.extra_env = {}  # certutil is installed now
        service.start()
        checks.expect(service.wait_for_log(r"Info\] Certificates: the trust stores hold the certificate authority"),
                      "the next start's check of the stores ends")
        checks.expect(AUTHORITY in nicknames(nssdb), "the next start installs the authority")
    finally:
        log = service.log_text()
        service.cleanup()
    return log


def options(checks, kalv):
    service = Service(kalv)
    try:
        help_run = service.run_once("--help")
        checks.expect(help_run.returncode == 0, f"--help ends with 0: {help_run.returncode}")
        checks.expect(help_run.stdout.startswith("Usage: kalv [option...]") and "--reinstall-certificates" in
                      help_run.stdout and "ProxyAutoDetect" in help_run.stdout, f"--help lists the options: {help_run.stdout}")
        wrong = service.run_once("--Prot=1")
        checks.expect(wrong.returncode == 1, f"an unknown option ends with 1: {wrong.returncode}")
        checks.expect("Unknown option: --Prot=1" in wrong.stderr, f"and names it: {wrong.stderr}")
        checks.expect(not os.path.exists(os.path.join(service.sites_dir, "kalv.config")) and not service.log_text(),
                      "neither touched the configuration or the log")
        # The toolkit's own options are still taken.
        version = service.run_once("-platform", "offscreen", "--version")
        checks.expect(version.returncode == 0 and version.stdout.strip().startswith("Calvane: "),
                      f"Qt's options are accepted: {version.returncode} {version.stdout} {version.stderr}")
    finally:
        service.cleanup()


def damaged_configuration(checks, kalv):
    service = Service(kalv)
    try:
        os.makedirs(service.sites_dir, exist_ok=True)
        for folder in (os.path.join(service.dirs["data"], ".ostervane"), service.sites_dir):
            service._own(folder)
        service.write_file(os.path.join(service.sites_dir, "kalv.config"), "<config><broken")
        service.start()
        checks.expect(log_lines(service, r"Error\] Configuration: .*kalv\.config is not a valid configuration file"),
                      "the damaged configuration is reported in kalv.log")
        checks.expect(service.wait_for_log(r"Info\] Main Server - Instance: this instance is now the master on port"),
                      "becoming master is logged as information")
        checks.expect(not log_lines(service, r"Error\] Main Server - Instance: this instance is now the master"),
                      "and not as an error")
    finally:
        log = service.log_text()
        service.cleanup()
    return log


HOLDER = """
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(16)
print("ready", flush=True)
time.sleep(600)
"""


def main_port_held(checks, kalv):
    service = Service(kalv)
    # Another program of the same user holds the port: a page that connects reaches it.
    prefix = ["setpriv", f"--reuid={service.user}", f"--regid={service.user}", "--init-groups"] if service.user else []
    holder = subprocess.Popen(prefix + ["python3", "-c", HOLDER, str(service.port)], stdout=subprocess.PIPE, text=True)
    try:
        checks.expect(holder.stdout.readline().strip() == "ready", "another program listens on the main port")
        stored = service.run_once(f"--Port={service.port}")
        checks.expect(stored.returncode == 0, "the port is stored")
        checks.expect(stored.stdout == f"Stored Port={service.port}. Calvane uses it from its next start.\n",
                      f"and says so: {stored.stdout!r}")
        service.proc = subprocess.Popen(service.command(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        user = service.user or pwd.getpwuid(os.geteuid()).pw_name
        expected = (rf"Error\] Main Server - Instance: another program holds the main port {service.port}: "
                    rf"python3 \(pid {holder.pid}, user {user}\)")
        checks.expect(service.wait_for_log(expected), f"an error line names the port {service.port} and its holder")
        checks.expect(service.proc.poll() is None, "the service keeps running")
        checks.expect(len(log_lines(service, "another program holds the main port")) == 1, "named once")
    finally:
        holder.kill()
        holder.wait()
        log = service.log_text()
        service.cleanup()
    return log


def start_stuck_job(page, sink_port):
    """A raw job to a network printer that takes no data: it is still being
    sent, its folder in place, when the stop comes."""
    data = os.urandom(1 << 20) * 32
    header = json.dumps({"type": 4, "ip": "127.0.0.1", "port": sink_port}).encode()
    page.send_binary(b"cpj\x02" + struct.pack("<I", len(data)) + data + header + b"\x00\x00" + b"stuck001")


def last_event(page):
    """The page's last event: the job's messages come first."""
    event = None
    try:
        while event is None or event[0] == "text":
            event = page.first_event()
    except OSError as error:
        event = ("error", str(error))
    return event


def job_folders(folder):
    return [name for name in os.listdir(folder) if name.startswith("pfg")]


def stop_signals(checks, kalv):
    logs = []
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        name = signal.Signals(number).name
        service = Service(kalv)
        temp = service.make_dir("tmp")
        service.extra_env["TMPDIR"] = temp  # where the job folders go
        printer = socket.socket()
        printer.bind(("127.0.0.1", 0))
        printer.listen(1)
        try:
            service.start()
            # The printer is admitted as the user would admit a network printer.
            service.write_site_lists(allow=["localhost", f"127.0.0.1:{printer.getsockname()[1]}"])
            page = Connection(service.port, "http://localhost")
            checks.expect(page.first_event()[0] == "text", f"{name}: a page is connected")
            start_stuck_job(page, printer.getsockname()[1])
            printer.accept()
            deadline = time.monotonic() + 20
            while not job_folders(temp) and time.monotonic() < deadline:
                time.sleep(0.05)
            checks.expect(job_folders(temp), f"{name}: the page's job is being printed, its folder in place")
            service.proc.send_signal(number)
            try:
                code = service.proc.wait(30)
            except subprocess.TimeoutExpired:
                code = None
            checks.expect(code == -number, f"{name} ends the program by that signal: {code}")
            closing = last_event(page)
            checks.expect(closing == ("close", 1001), f"{name}: the page is closed with 1001: {closing}")
            page.sock.close()
            checks.expect(not job_folders(temp), f"{name}: the job's folder is removed")
            checks.expect(log_lines(service, rf"Info\] Stopping: {name} received"), f"{name}: the stop is logged")
            checks.expect(log_lines(service, r"Info\] Calvane [0-9.]+ stopped"), f"{name}: the end is logged")
        finally:
            printer.close()
            logs.append(service.log_text())
            service.cleanup()
    return "\n".join(logs)


def listening_line(checks, kalv):
    service = Service(kalv)
    try:
        service.start()
        log = os.path.join(service.dirs["state"], "kalv", "kalv.log")
        pattern = rf"^Calvane is listening: pages connect to port {service.port}, worker port (\d+); log: {re.escape(log)}$"
        deadline = time.monotonic() + 20
        lines = []
        while time.monotonic() < deadline:
            with open(os.path.join(service.base, "kalv.out")) as out:
                lines = [line for line in out.read().splitlines() if re.match(pattern, line)]
            if lines:
                break
            time.sleep(0.1)
        checks.expect(len(lines) == 1, f"one line tells where the service listens and logs: {lines}")
        worker = re.match(pattern, lines[0]).group(1) if lines else None
        checks.expect(worker and service.wait_for_log(rf"Worker port {worker} is listening"),
                      "the line's worker port is the one the service listens on")
    finally:
        log_text = service.log_text()
        service.cleanup()
    return log_text


def reinstall_beside_the_service(checks, kalv):
    """A 5 MiB log would be rotated by a start: a one-off run beside the
    service must leave it to the service."""
    service = Service(kalv)
    try:
        service.start()
        log = os.path.join(service.dirs["state"], "kalv", "kalv.log")
        with open(log, "a") as f:
            f.write(("padding line\r\n" * 420000))
        size = os.path.getsize(log)
        checks.expect(size >= 5 * 1024 * 1024, f"the service's log is due for rotation: {size}")
        reinstall = service.run_once("--reinstall-certificates")
        checks.expect(reinstall.returncode == 0, f"--reinstall-certificates ends with 0: {reinstall.returncode} "
                      f"{reinstall.stderr}")
        checks.expect(not os.path.exists(log + ".1"), "the service's log is not rotated")
        checks.expect(os.path.getsize(log) >= size, "nor cut")
        service.stop()
        checks.expect(log_lines(service, r"Info\] Calvane [0-9.]+ stopped"),
                      "the service still writes its own log file")
    finally:
        log_text = service.log_text()[-20000:]
        service.cleanup()
    return log_text


def project_copy(service, tools, installed):
    """The project's scripts in the test user's home, and a PATH of the tools
    they use with dpkg-query telling every package missing or installed."""
    root = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
    scripts = service.make_dir("project", "scripts")
    for name in ("setup.sh", "start.sh", "test.sh", "build.sh"):
        with open(os.path.join(root, "scripts", name)) as f:
            service.write_file(os.path.join(scripts, name), f.read())
    bin_dir = service.make_dir(*tools)
    for tool in ("bash", "dirname", "grep", "id", "cat", "nproc"):
        os.symlink(shutil.which(tool), os.path.join(bin_dir, tool))
    fakes = {"dpkg-query": "echo 'install ok installed'" if installed else "exit 1", "cmake": "exit 0"}
    for name, body in fakes.items():
        service.write_file(os.path.join(bin_dir, name), f"#!/bin/sh\n{body}\n")
        os.chmod(os.path.join(bin_dir, name), 0o755)
    return scripts, bin_dir


def as_test_user(service, path, script, *args, env=()):
    prefix = ["setpriv", f"--reuid={service.user}", f"--regid={service.user}", "--init-groups"] if service.user else []
    return subprocess.run(prefix + ["env", "-i", f"PATH={path}", f"HOME={service.dirs['home']}", *env,
                                    "/bin/bash", script, *args], capture_output=True, text=True, timeout=60)


def start_script_stores_settings_then_starts(checks, kalv):
    """start.sh --Port=N: the setting is stored by a run of its own, then the
    service starts with the other options (the build and kalv are stand-ins)."""
    service = Service(kalv)
    try:
        scripts, tools = project_copy(service, ("bin",), installed=True)
        build = service.make_dir("project", "build", "src")
        calls = os.path.join(service.dirs["home"], "calls")
        service.write_file(os.path.join(build, "kalv"), f'#!/bin/bash\necho "run: $*" >> {calls}\n')
        os.chmod(os.path.join(build, "kalv"), 0o755)
        run = as_test_user(service, tools, os.path.join(scripts, "start.sh"), "--Port=29500", "--debug",
                           "--proxyhost=proxy1")
        checks.expect(run.returncode == 0, f"start.sh ends as its service does: {run.returncode} {run.stderr}")
        with open(calls) as f:
            got = f.read().splitlines()
        checks.expect(got == ["run: --Port=29500 --proxyhost=proxy1", "run: --debug"],
                      f"start.sh stores the settings, then starts the service: {got}")
    finally:
        service.cleanup()


def scripts_without_sudo(checks, kalv):
    """start.sh and test.sh by a user without sudo, with packages missing:
    one line that says what to do, and nothing is built."""
    service = Service(kalv)  # for its unprivileged test user and folders
    try:
        scripts, tools = project_copy(service, ("bin",), installed=False)
        for script in ("start.sh", "test.sh"):
            run = as_test_user(service, tools, os.path.join(scripts, script))
            lines = run.stderr.splitlines()
            checks.expect(run.returncode != 0, f"{script} stops: {run.returncode}")
            checks.expect(len(lines) == 1 and re.fullmatch(
                r"Packages are missing \(.*cmake.*\): run .*/scripts/setup\.sh as root, then run this again\.",
                lines[0]) is not None, f"{script} says in one line to run setup.sh as root: {run.stderr!r}")
            checks.expect("sudo" not in run.stderr and not run.stdout, f"{script} mentions no sudo: {run.stdout!r}")
            checks.expect(not os.path.exists(os.path.join(service.dirs["home"], "project", "build")),
                          f"{script} built nothing")
    finally:
        service.cleanup()


def run(kalv):
    checks = Checks()
    logs = []
    # Each part on its own: one that fails does not hide the others.
    for part in (first_start_without_certutil, options, damaged_configuration, main_port_held, stop_signals,
                 listening_line, reinstall_beside_the_service, scripts_without_sudo,
                 start_script_stores_settings_then_starts):
        try:
            logs.append(part(checks, kalv) or "")
        except Exception as error:  # noqa: BLE001 - reported as a failed check
            checks.expect(False, f"{part.__name__}: {error}")
    if checks.failed:
        print("\n".join(logs))
    return checks.result()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--kalv", required=True)
    sys.exit(run(parser.parse_args().kalv))
