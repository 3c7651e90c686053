#!/usr/bin/env python3
"""A serial session from a real browser: headless Chromium loads a page served
from localhost that opens a serial session over ws with the program kalv, on
the serial port of a mocked machine (umockdev: the real udev enumeration
lists /dev/ttyUSB0, whose node leads to one end of a socat pseudo-terminal
pair); the test plays the device on the other end.

Checked: "Open"; the page's text reaches the device as ISO-8859-1 bytes; a
frame the device sends in two pieces reaches the page as one message with its
characters above U+007F intact; the page's "close" gets the closing message,
and nothing of the session comes after it.

Usage: serial_check.py --kalv PATH/kalv
"""
import argparse
import os
import select
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "browser"))
from e2e_support import Checks  # noqa: E402
from page_session import chromium_page  # noqa: E402


MOCKED_PORT = "/dev/ttyUSB0"


def on_mocked_machine(pty):
    """The command kalv runs under: the mocked machine, its port's node leading to `pty`."""
    return ["umockdev-run", "-d", os.path.join(HERE, "serial-port.umockdev"), "--", "sh", "-c",
            'ln -sfn "$1" "$UMOCKDEV_DIR/dev/ttyUSB0" && shift && exec "$@"', "sh", os.path.realpath(pty)]


class PtyPair:
    """socat joins two pseudo-terminals: kalv opens `port`, the test holds `far`."""

    def __init__(self, folder):
        self.port = os.path.join(folder, "ttyPort")
        far = os.path.join(folder, "ttyFar")
        self.proc = subprocess.Popen(["socat", f"pty,raw,echo=0,mode=666,link={self.port}",
                                      f"pty,raw,echo=0,mode=666,link={far}"], stderr=subprocess.DEVNULL)
        for _ in range(500):
            if os.path.exists(self.port) and os.path.exists(far):
                break
            time.sleep(0.01)
        self.far = os.open(far, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)

    def read(self, count, timeout=5):
        data = b""
        deadline = time.monotonic() + timeout
        while len(data) < count and time.monotonic() < deadline:
            if select.select([self.far], [], [], 0.05)[0]:
                data += os.read(self.far, 4096)
        return data

    def write(self, data):
        os.write(self.far, data)

    def close(self):
        os.close(self.far)
        self.proc.terminate()
        self.proc.wait()


def run(kalv):
    checks = Checks()
    with tempfile.TemporaryDirectory(prefix="kalv-serial-") as tmp:
        os.chmod(tmp, 0o755)
        pty = PtyPair(tmp)
        try:
            with chromium_page(kalv, HERE, tmp, wrapper=on_mocked_machine(pty.port)) as (_, browser):
                browser.run(f"window.openSerial({MOCKED_PORT!r}); return null;")

                sent = pty.read(len("Grüße 25°C\r\n"))
                checks.expect(sent == "Grüße 25°C\r\n".encode("latin-1"), f"the device got ISO-8859-1 bytes: {sent!r}")
                pty.write("21.5 µ".encode("latin-1"))
                time.sleep(0.1)
                pty.write("g\r\n".encode("latin-1"))
                browser.wait_for("return window.serialClosed ? true : null")
                pty.write(b"late\r\n")
                time.sleep(0.5)
                messages = browser.run("return window.serialMessages")
                data = [m.get("data") for m in messages]
                checks.expect(data[:2] == [{"result": "Open"}, {"data": "21.5 µg\r\n"}],
                              f"Open, then the frame in one message: {data[:2]}")
                checks.expect(len(messages) == 3 and messages[2] == {"id": "serial01", "type": "message", "last": True},
                              f"the closing message last, nothing after it: {messages[2:]}")
        finally:
            pty.close()
    return checks.result()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--kalv", required=True)
    sys.exit(run(parser.parse_args().kalv))
