#!/usr/bin/env python3
"""A print job for the printer the user picks (printer header {"type":5}) in
the desktop program on an X display, printed on the private cupsd: a page's
binary raw job opens Qt's print dialog, which is driven with xdotool and
photographed.

Checked, with the dialog accepted on the queue rawsock: "Parsing OK..."
first, a status carrying the CUPS job id (a job of rawsock) before
"ClientPrintJob done", then the closing message; the bytes reach rawsock's
sink once. With the dialog cancelled: the job-cancelled error with "User has
cancelled the operation.", then the closing message, and nothing printed.

Run under xvfb-run: print_dialog_check.py --kalv PATH [--shots DIR]
(KALV_CUPS_RIG set by ctest)
"""
import argparse
import json
import os
import queue
import random
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "browser"))
from desktop_check import screenshot, xdotool  # noqa: E402
from e2e_support import Checks  # noqa: E402
from service import Service, cups_rig_environment  # noqa: E402
from wsclient import Connection  # noqa: E402

ORIGIN = "http://localhost:8123"
QUEUE = "rawsock"
PARSING_OK = {"result": "Parsing OK. Starting printing"}
DONE = {"result": "ClientPrintJob done"}
CANCELLED = "Job cancelled: User has cancelled the operation."


def job_frame(request_id, data, header):
    """A raw print job as a page sends it: the magic, N, the data, the JSON
    header, two bytes nobody reads and the 8-character id."""
    assert len(request_id) == 8
    return (b"cpj\x02" + struct.pack("<I", len(data)) + data + json.dumps(header).encode() + b"\0\0"
            + request_id.encode())


def label_bytes(marker):
    return f"^XA^FO50,50^FD{marker}^FS^XZ\r\n".encode() + bytes(range(256))


class Page:
    """The page's connection; every message the service sends is kept, in
    order, by a reader thread."""

    def __init__(self, port, origin):
        self.connection = Connection(port, origin)
        first = self.connection.first_event()
        if first[0] != "text" or '"CONNECTED"' not in first[1]:
            raise RuntimeError(f"the page was not admitted: {first}")
        self.events = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            try:
                event = self.connection.first_event()
            except OSError as error:
                self.events.put(("error", str(error)))
                return
            self.events.put(event)
            if event[0] == "close":
                return

    def request(self, request_id, timeout):
        """The messages of one request up to its closing message, or up to the timeout."""
        messages = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                kind, value = self.events.get(timeout=max(deadline - time.monotonic(), 0.01))
            except queue.Empty:
                break
            if kind != "text":
                messages.append({"connection": (kind, value)})
                break
            message = json.loads(value)
            if message.get("id") != request_id:
                continue
            messages.append(message)
            if message.get("last") is True:
                break
        return messages

    def close(self):
        self.connection.close()


def dialog_windows():
    """The program's visible print dialogs: titled Print, of the class kalv."""
    ours = set(xdotool("search", "--classname", "^kalv$").split())
    return [w for w in xdotool("search", "--onlyvisible", "--name", "^Print$").split() if w in ours]


def wait_dialog(timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = dialog_windows()
        if found:
            time.sleep(0.5)  # laid out and drawn
            return found[0]
        time.sleep(0.1)
    return None


def wait_dialog_gone(timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not dialog_windows():
            return True
        time.sleep(0.1)
    return False


def keys(window, *names):
    """Typed as the user types, into the focused dialog."""
    xdotool("windowfocus", window)
    time.sleep(0.2)
    xdotool("key", "--delay", "80", *names)
    time.sleep(0.3)


def choose_queue(window, name):
    """Alt+N puts the focus on the printer combo; typing a queue's name selects it."""
    keys(window, "alt+n")
    xdotool("type", "--delay", "80", name)
    time.sleep(0.5)


def read_file(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


def wait_for_sink(path, wanted, timeout=15):
    deadline = time.monotonic() + timeout
    data = read_file(path)
    while wanted not in data and time.monotonic() < deadline:
        time.sleep(0.05)
        data = read_file(path)
    return data


def everything_printed(base):
    """What every queue of the rig has received so far."""
    parts = [read_file(os.path.join(base, "out", name)) for name in ("sock.prn", "capture.prn")]
    spool = os.path.join(base, "ipp-spool")
    for root, _, files in os.walk(spool):
        parts += [read_file(os.path.join(root, name)) for name in files]
    return b"".join(parts)


def queue_jobs(name, env):
    """The ids of every job the queue has had, from lpstat."""
    listing = subprocess.run(["lpstat", "-W", "all", "-o", name], capture_output=True, text=True,
                             env={**os.environ, **env}).stdout
    return {int(line.split()[0].rsplit("-", 1)[1]) for line in listing.splitlines() if line.startswith(name + "-")}


def print_accepted(checks, shots, page, rig, run_id):
    marker = f"{run_id}-accepted"
    request_id = f"a{run_id[:7]}"
    page.connection.send_binary(job_frame(request_id, label_bytes(marker), {"type": 5}))
    started = time.monotonic()
    dialog = wait_dialog()
    checks.expect(dialog is not None, "a type-5 job opens the print dialog")
    if dialog is None:
        return
    print(f"     the dialog was up after {time.monotonic() - started:.1f} s", flush=True)
    screenshot(shots, "print-dialog.png")
    choose_queue(dialog, QUEUE)
    screenshot(shots, "print-dialog-rawsock.png")
    keys(dialog, "Return")
    checks.expect(wait_dialog_gone(), "Enter (Print) closes the dialog")

    messages = page.request(request_id, timeout=90)
    print(f"     the job had its closing message {time.monotonic() - started:.1f} s after it was sent", flush=True)
    data = [m.get("data") for m in messages]
    checks.expect(data and data[0] == PARSING_OK, f"accepted: {PARSING_OK['result']!r} first: {data[:1]}")
    checks.expect(all(m.get("type") == "message" for m in messages), f"accepted: no error: {messages}")
    done_at = data.index(DONE) if DONE in data else None
    with_id = [i for i, d in enumerate(data) if isinstance(d, dict) and isinstance(d.get("id"), int) and d["id"] > 0]
    checks.expect(done_at is not None and with_id and with_id[0] < done_at,
                  f"accepted: a status with the CUPS job id comes before {DONE['result']!r}: {data}")
    checks.expect(done_at is not None and done_at == len(messages) - 2 and messages[-1] == {
        "id": request_id, "type": "message", "last": True}, f"accepted: the closing message last: {messages[-1:]}")
    outcomes = [d.get("outcome") for d in data if isinstance(d, dict) and "outcome" in d]
    checks.expect(outcomes == ["printed"], f"accepted: the outcome printed: {outcomes}")
    if with_id:
        job_id = data[with_id[0]]["id"]
        checks.expect(job_id in queue_jobs(QUEUE, {"CUPS_SERVER": rig["CUPS_SERVER"]}),
                      f"accepted: job {job_id} is a job of the chosen queue {QUEUE}")

    sink = os.path.join(rig["KALV_CUPS_BASE"], "out", "sock.prn")
    wanted = label_bytes(marker)
    wait_for_sink(sink, wanted)
    time.sleep(1)  # a second copy would follow at once
    received = read_file(sink)
    checks.expect(received.count(wanted) == 1, f"accepted: the bytes reached {QUEUE}'s sink once, unchanged: "
                                                f"{received.count(wanted)} time(s)")
    checks.expect(everything_printed(rig["KALV_CUPS_BASE"]).count(marker.encode()) == 1,
                  "accepted: and no other queue received them")


def print_cancelled(checks, shots, page, rig, run_id):
    marker = f"{run_id}-cancelled"
    request_id = f"c{run_id[:7]}"
    page.connection.send_binary(job_frame(request_id, label_bytes(marker), {"type": 5}))
    started = time.monotonic()
    dialog = wait_dialog()
    checks.expect(dialog is not None, "the second type-5 job opens the print dialog again")
    if dialog is None:
        return
    screenshot(shots, "print-dialog-cancel.png")
    keys(dialog, "Escape")
    checks.expect(wait_dialog_gone(), "Escape closes the dialog")

    messages = page.request(request_id, timeout=30)
    print(f"     the cancelled job had its closing message {time.monotonic() - started:.1f} s after it was sent",
          flush=True)
    data = [m.get("data") for m in messages]
    checks.expect(data and data[0] == PARSING_OK, f"cancelled: {PARSING_OK['result']!r} first: {data[:1]}")
    errors = [m for m in messages if m.get("type") == "error"]
    detail = json.loads(errors[0]["data"]) if len(errors) == 1 and isinstance(errors[0].get("data"), str) else {}
    checks.expect(detail.get("description") == CANCELLED and detail.get("id") == -1,
                  f"cancelled: one job-cancelled error with {CANCELLED!r} and no job id: {errors}")
    checks.expect(len(messages) == 3 and messages[1] in errors and messages[-1] == {
        "id": request_id, "type": "message", "last": True},
        f"cancelled: the error, then the closing message, nothing else: {messages}")
    time.sleep(2)  # a job would have reached its queue by now
    checks.expect(marker.encode() not in everything_printed(rig["KALV_CUPS_BASE"]),
                  "cancelled: nothing reached any queue")


def run(kalv, shots):
    checks = Checks()
    os.makedirs(shots, exist_ok=True)
    rig = cups_rig_environment()
    service = Service(kalv, display=os.environ["DISPLAY"], env={"CUPS_SERVER": rig["CUPS_SERVER"]})
    page = None
    try:
        service.start()
        service.write_site_lists(allow=[ORIGIN.split("//", 1)[1]])
        page = Page(service.port, ORIGIN)
        run_id = f"{random.getrandbits(48):012x}"
        print_accepted(checks, shots, page, rig, run_id)
        print_cancelled(checks, shots, page, rig, run_id)
    finally:
        if page:
            page.close()
        service.stop()
        log = service.log_text()
        service.cleanup()
    if checks.failed:
        print(log)
    return checks.result()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--kalv", required=True)
    parser.add_argument("--shots", default="/tmp/kalv-shots")
    args = parser.parse_args()
    sys.exit(run(args.kalv, args.shots))
