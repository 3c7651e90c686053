#!/usr/bin/env python3
"""How long the program kalv takes from its start until its main port accepts
connections and until a page is first answered, over restarts of one
installation: one first start (which makes the certificates), then RESTARTS
stops with SIGTERM and starts again, the page speaking ws, then RESTARTS more
with the page speaking wss, trusting the service's authority as a browser
does. Prints for each restart the time until the main port accepts (the
target: under 100 ms) and until a page's request on it is answered, then the
median and worst of each.

Usage: restart_timing.py --kalv build/src/kalv [--restarts 10]
"""
import argparse
import os
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e", "browser"))
from service import Service  # noqa: E402
import wsclient  # noqa: E402
from wsclient import Connection  # noqa: E402

TARGET_MS = 100
CA_COPY = os.path.join("ca", "kalv_ca.cer")


class NoNagleSockets:
    """The socket module as the page client sees it here: connections send
    each write at once (TCP_NODELAY), as browsers' do. Without it the request
    after the TLS handshake waits for the server's delayed ACK, about 40 ms,
    and the figure would be the client's, not the service's."""

    def __getattr__(self, name):
        return getattr(socket, name)

    @staticmethod
    def create_connection(*args, **kwargs):
        sock = socket.create_connection(*args, **kwargs)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return sock


wsclient.socket = NoNagleSockets()


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.05):
            return True
    except OSError:
        return False


def answered(port, ca_file):
    """Whether a page's first request is answered, over wss when ca_file is given."""
    try:
        page = Connection(port, "http://probe.invalid", path="/getClientAppInfo", ca_file=ca_file, timeout=30)
        kind, text = page.first_event()
        page.sock.close()
        return kind == "text" and "version" in text
    except (OSError, ssl.SSLError):
        return False


def start_and_time(service, ca_file=None):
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
    while not answered(service.port, ca_file):
        if time.monotonic() - started > 30:
            raise RuntimeError("the main port did not answer within 30 s")
        time.sleep(0.001)
    return accepting, (time.monotonic() - started) * 1000


def authority_pem_file(service):
    """The service's authority as a PEM file a TLS client can trust."""
    with open(os.path.join(service.sites_dir, CA_COPY), "rb") as f:
        der = f.read()
    pem = tempfile.NamedTemporaryFile("w", suffix=".pem", delete=False)
    pem.write(ssl.DER_cert_to_PEM_cert(der))
    pem.close()
    return pem.name


def restarts(service, count, scheme, ca_file=None):
    accepting, answering = [], []
    for restart in range(1, count + 1):
        service.stop()
        times = start_and_time(service, ca_file)
        accepting.append(times[0])
        answering.append(times[1])
        print(f"{scheme} restart {restart}: accepting {times[0]:.1f} ms, answered {times[1]:.1f} ms")
    return accepting, answering


def summary(label, values, target=None):
    line = f"{label} median {statistics.median(values):.1f} ms, worst {max(values):.1f} ms"
    return line + (f" (target < {target} ms)" if target else "")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kalv", required=True)
    parser.add_argument("--restarts", type=int, default=10)
    args = parser.parse_args()
    service = Service(os.path.abspath(args.kalv))
    ca_file = None
    try:
        stored = service.run_once(f"--Port={service.port}")
        if stored.returncode != 0:
            raise RuntimeError(f"--Port failed: {stored.stdout}{stored.stderr}")
        first = start_and_time(service)
        print(f"first start: accepting {first[0]:.1f} ms, answered {first[1]:.1f} ms")
        ca_file = authority_pem_file(service)
        accepting, ws = restarts(service, args.restarts, "ws")
        more_accepting, wss = restarts(service, args.restarts, "wss", ca_file)
        accepting += more_accepting
        print(summary("accepting:       ", accepting, TARGET_MS))
        print(summary("answered on ws:  ", ws))
        print(summary("answered on wss: ", wss))
        return 0 if max(accepting) < TARGET_MS else 1
    finally:
        if ca_file:
            os.unlink(ca_file)
        service.cleanup()


if __name__ == "__main__":
    sys.exit(main())
