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
  program by that signal.

Usage: startup_check.py --kalv PATH
"""
import argparse
import json
import os
import pwd
import re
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


def run(kalv):
    checks = Checks()
    logs = []
    # Each part on its own: one that fails does not hide the others.
    for part in (first_start_without_certutil, options, damaged_configuration, main_port_held, stop_signals):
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
