#!/usr/bin/env python3
"""Checks FirefoxBrowser by hand, without the service: headless Firefox ESR
loads a page from localhost that talks to a small WebSocket echo server over ws,
and over wss with a certificate from a test authority that is trusted only
through the profile's cert9.db. Also checks that a hung page or a second
Firefox on a locked profile raises instead of hanging, and that close() leaves
no process behind. Prints the Firefox start times.

Usage: firefox_selfcheck.py   (needs firefox-esr, libnss3-tools, openssl, and `npm ci` here)
"""
import base64
import hashlib
import os
import socket
import ssl
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import Checks, serve_page  # noqa: E402
from firefox import FirefoxBrowser, FirefoxError  # noqa: E402
from webdriver import free_port  # noqa: E402

PAGE = """<!doctype html>
<meta charset="utf-8"><title>echo</title>
<script>
window.echoResult = null;
const ws = new WebSocket(new URLSearchParams(location.search).get("url"));
ws.onopen = () => ws.send("hello from " + location.host);
ws.onmessage = (ev) => { window.echoResult = {data: ev.data}; ws.close(); };
ws.onclose = (ev) => { window.echoResult = window.echoResult || {close: ev.code}; };
</script>
"""

WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


class EchoServer:
    """A minimal WebSocket echo server (text frames, one at a time) on
    127.0.0.1, plain or with TLS. Records the TLS handshake failures it sees."""

    def __init__(self, tls_context=None):
        self.tls = tls_context
        self.failures = []
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            if self.tls:
                conn = self.tls.wrap_socket(conn, server_side=True)
            stream = conn.makefile("rwb")
            headers = {}
            stream.readline()
            for line in iter(stream.readline, b"\r\n"):
                name, _, value = line.decode().partition(":")
                headers[name.strip().lower()] = value.strip()
            accept = base64.b64encode(hashlib.sha1((headers["sec-websocket-key"] + WS_GUID).encode()).digest())
            stream.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
            stream.flush()
            while True:
                first, second = stream.read(2)
                length = second & 0x7F
                if length == 126:
                    length = struct.unpack("!H", stream.read(2))[0]
                elif length == 127:
                    length = struct.unpack("!Q", stream.read(8))[0]
                mask = stream.read(4)
                payload = bytes(b ^ mask[i % 4] for i, b in enumerate(stream.read(length)))
                opcode = first & 0x0F
                if opcode == 8:
                    stream.write(b"\x88\x02" + payload[:2])
                    stream.flush()
                    return
                if opcode == 1:
                    header = bytes([0x81, length]) if length < 126 else b"\x81\x7e" + struct.pack("!H", length)
                    stream.write(header + payload)
                    stream.flush()
        except ssl.SSLError as e:
            self.failures.append(e.reason or str(e))
        except (OSError, ValueError, KeyError):
            pass
        finally:
            conn.close()

    def close(self):
        self.sock.close()


def make_certificates(folder):
    """A test authority and a localhost certificate it signs; returns (ca.pem, server.pem, server.key)."""
    def path(name):
        return os.path.join(folder, name)

    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", path("ca.key"), "-out", path("ca.pem"), "-days", "30", "-subj", "/CN=kalv selfcheck authority",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", path("server.key"), "-out", path("server.csr"), "-subj", "/CN=localhost")
    with open(path("server.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n"
                "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n")
    openssl("x509", "-req", "-in", path("server.csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
            "-CAcreateserial", "-days", "30", "-extfile", path("server.ext"), "-out", path("server.pem"))
    return path("ca.pem"), path("server.pem"), path("server.key")


def new_profile(home, name, ca_file=None):
    """A profile folder where a user's Firefox keeps it, with an empty NSS
    database, and `ca_file` trusted for TLS servers if given."""
    profile = os.path.join(home, ".config", "mozilla", "firefox", name)
    os.makedirs(profile)
    subprocess.run(["certutil", "-d", f"sql:{profile}", "-N", "--empty-password"], check=True)
    if ca_file:
        subprocess.run(["certutil", "-d", f"sql:{profile}", "-A", "-t", "C,,", "-n", "test", "-i", ca_file],
                       check=True)
    return profile


def alive(browser):
    return browser._processes()


def main():
    checks = Checks()
    start_times = []
    with tempfile.TemporaryDirectory(prefix="kalv-firefox-") as tmp:
        with open(os.path.join(tmp, "echo.html"), "w") as f:
            f.write(PAGE)
        page_port = free_port()
        page_server = serve_page(page_port, tmp)
        ca, cert, key = make_certificates(tmp)
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(cert, key)
        plain, secure = EchoServer(), EchoServer(tls)
        home = os.path.join(tmp, "home")
        trusting = new_profile(home, "trusting.default", ca)
        untrusting = new_profile(home, "untrusting.default")
        page = f"http://localhost:{page_port}/echo.html?url="

        def started(browser):
            start_times.append(browser.start_ms)
            return browser

        browser = started(FirefoxBrowser(home, trusting))
        try:
            checks.expect(browser.version.startswith("firefox/"), f"Firefox ESR answers: {browser.version}")
            cases = [  # (function body, expected value)
                ("return 1 + 1", 2),
                ("return {a: [1, 'two', null], b: true}", {"a": [1, "two", None], "b": True}),
                ("const x = 3;\nreturn x * 2", 6),
                ("return undefined", None),
                ("return Promise.resolve('later')", "later"),
                ("return location.protocol", "about:"),
            ]
            for script, expected in cases:
                value = browser.run(script)
                checks.expect(value == expected, f"run({script!r}) gives {expected!r}: {value!r}")
            try:
                browser.run("throw new Error('boom')")
                checks.expect(False, "a throwing script raises")
            except FirefoxError as e:
                checks.expect("boom" in str(e), f"a throwing script raises: {e}")

            for scheme, server in [("ws", plain), ("wss", secure)]:
                browser.open(f"{page}{scheme}://localhost:{server.port}/")
                checks.expect(browser.run("return document.title") == "echo", f"{scheme}: the page is loaded")
                result = browser.wait_for("return window.echoResult")
                checks.expect(result == {"data": f"hello from localhost:{page_port}"},
                              f"{scheme}: the echo server answers through the browser: {result}")
        finally:
            members = alive(browser)
            browser.close()
        checks.expect(members and not alive(browser), f"close() ends Firefox and the driver ({len(members)} processes)")

        browser = started(FirefoxBrowser(home, untrusting))
        try:
            secure.failures.clear()
            browser.open(f"{page}wss://localhost:{secure.port}/")
            result = browser.wait_for("return window.echoResult")
            # Firefox tells a failed TLS handshake with close code 1015 (Chromium: 1006).
            checks.expect(result == {"close": 1015} and "TLSV1_ALERT_UNKNOWN_CA" in secure.failures,
                          f"wss: without the authority in cert9.db the connection is refused: {result} "
                          f"(server saw: {secure.failures})")

            # The profile is in use: a second Firefox on it must fail, not hang.
            t0 = time.monotonic()
            try:
                second = FirefoxBrowser(home, untrusting, timeout=20)
                second.close()
                checks.expect(False, "a second Firefox on a profile in use fails")
            except (FirefoxError, TimeoutError) as e:
                checks.expect(True, f"a second Firefox on a profile in use fails in {time.monotonic() - t0:.1f} s: "
                                    f"{str(e).splitlines()[0]}")
        finally:
            browser.close()

        # A script that never ends: the call raises at the deadline and nothing is left running.
        browser = started(FirefoxBrowser(home, trusting, timeout=5))
        t0 = time.monotonic()
        try:
            browser.run("return new Promise(() => {})")
            checks.expect(False, "a hung script raises")
        except (TimeoutError, FirefoxError) as e:
            checks.expect(time.monotonic() - t0 < 20, f"a hung script raises in {time.monotonic() - t0:.1f} s: "
                                                      f"{str(e).splitlines()[0]}")
        browser.close()

        # Firefox killed outright leaves its profile lock behind; the next start must still work.
        browser = started(FirefoxBrowser(home, trusting))
        members = alive(browser)
        browser._kill()
        browser._closed = True
        browser = started(FirefoxBrowser(home, trusting))
        try:
            browser.open(f"{page}wss://localhost:{secure.port}/")
            result = browser.wait_for("return window.echoResult")
            checks.expect(bool(members) and "data" in result, f"a profile left by a killed Firefox starts again: {result}")
        finally:
            browser.close()

        # Two at once, on two profiles, as parallel tests would run them.
        pair = []
        try:
            for name in ["parallel-1", "parallel-2"]:
                pair.append(started(FirefoxBrowser(home, new_profile(home, name, ca))))
            for b in pair:
                b.open(f"{page}wss://localhost:{secure.port}/")
            results = [b.wait_for("return window.echoResult") for b in pair]
            checks.expect(all("data" in r for r in results) and pair[0].firefox_pid != pair[1].firefox_pid,
                          f"two Firefoxes run side by side: {results}")
        finally:
            for b in pair:
                b.close()

        plain.close()
        secure.close()
        page_server.shutdown()
    print(f"Firefox start times (ms): {start_times}; median {statistics.median(start_times):.0f}")
    return checks.result()


if __name__ == "__main__":
    sys.exit(main())
