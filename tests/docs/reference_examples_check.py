#!/usr/bin/env python3
"""The worked examples of the web developer's guide and its reference, sent
byte for byte as they are printed there to the program kalv (a test user's
own, headless, against the test cupsd), and the error texts a developer
reads for a few broken frames:

- the guide's raw job (two copies of "Hi" CR LF on the queue Zebra) reaches
  the queue, answered as the guide shows;
- the reference's job group (two raw jobs on Zebra) prints both jobs, each
  message with its client_job_index, and ends with "ClientPrintJobGroup done";
- a frame whose length runs past its end names that length; a header that is
  not JSON gives the parser's reason without the library's source files; a
  raw job that fails names the page's document name, not an internal file;
- a one-shot path answers without the site lists but not without an Origin.

Usage: reference_examples_check.py --kalv PATH
"""
import argparse
import json
import os
import re
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e", "browser"))
from e2e_support import Checks  # noqa: E402
from service import Service, add_passthrough_queue, cups_rig_environment  # noqa: E402
from wsclient import Connection  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
HEX_LINE = re.compile(r"^[0-9a-f]{4}  ((?:[0-9a-f]{2} )*[0-9a-f]{2})")


def hex_dumps(path):
    """The bytes of each hex dump (offset, bytes, text) in a markdown file."""
    dumps, current = [], None
    for line in open(path, encoding="utf-8"):
        match = HEX_LINE.match(line)
        if match:
            current = (current or b"") + bytes.fromhex(match.group(1))
        elif current is not None:
            dumps.append(current)
            current = None
    return dumps


def frame(payload, header, request_id, magic=b"cpj\x02"):
    return magic + struct.pack("<I", len(payload)) + payload + header + b"\x00\x00" + request_id.encode()


def replies(page, request_id, timeout=60):
    """Every message of the request up to its closing message (or the
    unserved error, which has none)."""
    got = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        kind, text = page.first_event()
        if kind != "text":
            break
        message = json.loads(text)
        if message.get("id") != request_id:
            continue
        got.append(message)
        if message.get("last"):
            break
    return got


def printed(path, expected, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(path, "rb") as f:
                if expected in f.read():
                    return True
        except FileNotFoundError:
            pass
        time.sleep(0.1)
    return False


def outcomes(messages):
    return [(m["data"].get("client_job_index"), m["data"]["outcome"])
            for m in messages if isinstance(m.get("data"), dict) and "outcome" in m["data"]]


def worked_examples(checks, page, output):
    guide = hex_dumps(os.path.join(ROOT, "docs", "web-developers.md"))
    reference = hex_dumps(os.path.join(ROOT, "docs", "reference", "printing.md"))
    checks.expect(len(guide) == 1 and len(guide[0]) == 53, "the guide has its 53-byte example")
    checks.expect(len(reference) == 1 and reference[0].startswith(b"cpjg\x02"), "the reference has its group example")

    page.send_binary(guide[0])
    job = replies(page, "job00001")
    results = [m["data"].get("result") for m in job if isinstance(m.get("data"), dict)]
    checks.expect(results[:1] == ["Parsing OK. Starting printing"] and "ClientPrintJob done" in results,
                  f"the guide's job is answered as the guide shows: {job}")
    checks.expect(outcomes(job) == [(None, "printed")], f"and printed: {outcomes(job)}")
    checks.expect(printed(output, b"Hi\r\nHi\r\n"), "two copies of Hi reach the queue")

    page.send_binary(reference[0])
    group = replies(page, "grp00001")
    results = [m["data"].get("result") for m in group if isinstance(m.get("data"), dict)]
    checks.expect(results[:1] == ["Parsing OK. Starting printing"] and results[-1:] == ["ClientPrintJobGroup done"],
                  f"the reference's group is answered as the reference shows: {group}")
    checks.expect(sorted(outcomes(group)) == [(0, "printed"), (1, "printed")],
                  f"both of its jobs printed, each with its index: {outcomes(group)}")
    checks.expect(printed(output, b"B\r\n"), "the group's last job reaches the queue")


def error_texts(checks, page):
    header = b'{"type":1,"name":"no-such-queue"}'
    cases = [
        ("length past the end", b"cpj\x02" + struct.pack("<I", 5000) + b"short" + header + b"\x00\x00" + b"err00001",
         "Invalid ClientPrintJob: The data indexes are not consistent: the data area's length 5000 runs past the "
         "frame's end (38 bytes follow the length field)"),
        ("header not JSON", frame(b"^XA^XZ", b"{type", "err00002"),
         "Invalid ClientPrintJob: JSON data is invalid: syntax error"),
        ("tags not JSON", frame(b"PCTAGS={copies|^XA^XZ", header, "err00004"),
         "Invalid ClientPrintJob: The PCTAGS text is not JSON: syntax error"),
    ]
    for name, data, text in cases:
        page.send_binary(data)
        got = replies(page, data[-8:].decode())
        errors = [m["data"] for m in got if m.get("type") == "error"]
        checks.expect(errors == [text], f"{name}: {errors}")
    page.send_binary(frame(b'PCTAGS={"doc_name":"Label 17"}|^XA^XZ', header, "err00003"))
    errors = [json.loads(m["data"]) for m in replies(page, "err00003") if m.get("type") == "error"]
    checks.expect(len(errors) == 1 and errors[0]["file"] == "Label 17" and
                  errors[0]["description"] == 'Job cancelled: Printer "no-such-queue" doesn\'t exist.',
                  f"a failed raw job is named by its document name: {errors}")


def origin_rule(checks, port):
    """The guide: the one-shot paths skip the site lists, not the Origin."""
    with_origin = Connection(port, "http://unlisted.invalid", path="/getClientAppInfo")
    kind, text = with_origin.first_event()
    checks.expect(with_origin.status == 101 and kind == "text" and "version" in text,
                  f"a one-shot path answers a site on neither list: {with_origin.status} {text}")
    with_origin.close()
    without = Connection(port, "", path="/getClientAppInfo")
    checks.expect(without.status == 403, f"and refuses a handshake without an Origin: {without.status}")
    without.close()


def run(kalv):
    checks = Checks()
    env = cups_rig_environment()
    service = Service(kalv, env=env)
    # Where the rig's backends (run as lp) may write.
    output = os.path.join(env["KALV_CUPS_BASE"], "out", f"zebra-{os.getpid()}.prn")
    lpadmin_env = dict(os.environ, **env)
    try:
        add_passthrough_queue(env, "Zebra", device=f"file:{output}")
        service.start()
        service.write_site_lists(allow=["localhost"])
        page = Connection(service.port, "http://localhost")
        checks.expect(page.first_event()[0] == "text", "the page is admitted")
        worked_examples(checks, page, output)
        error_texts(checks, page)
        page.close()
        origin_rule(checks, service.port)
    except Exception as error:  # noqa: BLE001 - reported as a failed check
        checks.expect(False, f"{error}")
    finally:
        subprocess.run(["lpadmin", "-x", "Zebra"], env=lpadmin_env, capture_output=True)
        if os.path.exists(output):
            os.remove(output)
        if checks.failed:
            print(service.log_text()[-20000:])
        service.cleanup()
    return checks.result()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--kalv", required=True)
    sys.exit(run(parser.parse_args().kalv))
