#!/usr/bin/env python3
"""How long the program kalv takes from its start until its main port accepts
connections, over restarts of one installation: one first start (which makes
the certificates), then RESTARTS stops with SIGTERM and starts again. Prints
for each restart the time until the main port accepts (the target: under
100 ms) and until a page's request on it is answered, then the median and worst.

Usage: restart_timing.py --kalv build/src/kalv [--restarts 10]
"""
import argparse
import os
import socket
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e", "browser"))
from service import Service  # noqa: E402
from wsclient import Connection  # noqa: E402

TARGET_MS = 100


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.05):
            return True
    except OSError:
        return False


def answered(port):
    try:
        page = Connection(port, "http://probe.invalid", path="/getClientAppInfo", timeout=30)
        kind, text = page.first_event()
        page.sock.close()
        return kind == "text" and "version" in text
    except OSError:
        return False


def start_and_time(service):
    """Starts the service; the milliseconds until its main port accepts, and
    until a request on it is answered."""
    started = time.monotonic()
    service.proc = subprocess.Popen(service.command(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not accepts(service.port):
        if service.proc.poll() is not None:
            raise RuntimeError(f"kalv ended with {service.proc.returncode}")
        if time.monotonic() - started > 30:
            raise RuntimeError("the main port did not accept within 30 s")
        time.sleep(0.001)
    accepting = (time.monotonic() - started) * 1000
    while not answered(service.port):
        if time.monotonic() - started > 30:
            raise RuntimeError("the main port did not answer within 30 s")
        time.sleep(0.001)
    return accepting, (time.monotonic() - started) * 1000


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kalv", required=True)
    parser.add_argument("--restarts", type=int, default=10)
    args = parser.parse_args()
    service = Service(os.path.abspath(args.kalv))
    try:
        stored = service.run_once(f"--Port={service.port}")
        if stored.returncode != 0:
            raise RuntimeError(f"--Port failed: {stored.stdout}{stored.stderr}")
        first = start_and_time(service)
        print(f"first start: accepting {first[0]:.1f} ms, answered {first[1]:.1f} ms")
        accepting, answering = [], []
        for restart in range(1, args.restarts + 1):
            service.stop()
            times = start_and_time(service)
            accepting.append(times[0])
            answering.append(times[1])
            print(f"restart {restart}: accepting {times[0]:.1f} ms, answered {times[1]:.1f} ms")
        print(f"accepting: median {statistics.median(accepting):.1f} ms, worst {max(accepting):.1f} ms "
              f"(target < {TARGET_MS} ms)")
        print(f"answered:  median {statistics.median(answering):.1f} ms, worst {max(answering):.1f} ms")
        return 0 if max(accepting) < TARGET_MS else 1
    finally:
        service.cleanup()


if __name__ == "__main__":
    sys.exit(main())
