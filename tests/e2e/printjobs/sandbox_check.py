#!/usr/bin/env python3
"""Hostile print files end to end through the program kalv and the private
cupsd: each file is drawn by the renderer, a process of its own with a low
memory and time bound here (settings RenderMemoryMB and RenderTimeLimit).

Checked, for a table of files made here whose drawing needs more than the
bound or crashes a decoder (the crafted PSD that used to end the whole
service, a 60 MiB text of one line): the file fails with the clear error naming it, the service answers a
ping while they are drawn, a small image sent beside them prints, no job of
theirs is left in CUPS and nothing of theirs is left in TMPDIR; and the
renderer ran in the sandbox (the log names no missing isolation).

Usage: sandbox_check.py --kalv PATH/kalv  (KALV_CUPS_RIG set by ctest)
"""
import argparse
import json
import os
import random
import struct
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "browser"))
from e2e_support import Checks  # noqa: E402
from pdf_check import print_job_frame, queue_jobs  # noqa: E402
from service import Service, add_passthrough_queue, cups_rig_environment  # noqa: E402
from wsclient import Connection, messages_until_closed  # noqa: E402

ORIGIN_HOST = "localhost:9"
BEYOND = "could not be read: damaged, or beyond the size this service prints"
NO_ISOLATION = "without network or file isolation"


def png(width, height, rows=None):
    """An 8-bit grey PNG; rows of zeros unless given, so a huge one stays small."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    compressor = zlib.compressobj(9)
    body = b"".join(compressor.compress(b"\0" + (rows or bytes(width))) for _ in range(height)) + compressor.flush()
    header = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", body) + chunk(b"IEND", b"")


def error_of(message):
    """An error message's JSON, whose "file" names the file and "description" says why."""
    data = message.get("data")
    try:
        parsed = json.loads(data) if isinstance(data, str) else data
    except ValueError:
        parsed = None
    return parsed if isinstance(parsed, dict) else {"description": str(data)}


# (request id, file name, file type, bytes, what the error says besides the
# name): a crafted image that crashed the image decoder inside the service,
# and a text whose layout needs more than the renderer may take.
HOSTILE = [
    ("crashpsd", "crash-decoder.psd", 0, lambda: open(os.path.join(HERE, "crash-decoder.psd"), "rb").read(), ""),
    ("longline", "endless.txt", 6, lambda: b"x" * (60 << 20), BEYOND),
]


def run(kalv):
    checks = Checks()
    rig = cups_rig_environment()
    cups_env = dict(os.environ, CUPS_SERVER=rig["CUPS_SERVER"])
    run_id = f"{random.getrandbits(40):x}"
    queue = f"sandbox-{run_id}"
    output = add_passthrough_queue(rig, queue)
    with tempfile.TemporaryDirectory(prefix="kalv-sandbox-") as tmp:
        service = Service(kalv, env={"CUPS_SERVER": rig["CUPS_SERVER"]})
        tmpdir = service.make_dir("tmp")
        service.extra_env["TMPDIR"] = tmpdir
        folder = service.dirs["data"]
        for part in os.path.relpath(service.sites_dir, folder).split(os.sep):
            folder = os.path.join(folder, part)
            os.makedirs(folder, exist_ok=True)
            service._own(folder)
        service.write_file(os.path.join(service.sites_dir, "kalv.config"),
                           '<?xml version="1.0" encoding="UTF-8"?>\n'
                           '<CONFIG RenderMemoryMB="256" RenderTimeLimit="30"/>\n')
        try:
            service.start()
            service.write_site_lists(allow=[ORIGIN_HOST])
            before = sorted(os.listdir(tmpdir))
            connection = Connection(service.port, f"http://{ORIGIN_HOST}")
            header = {"type": 1, "name": queue}
            for request_id, name, file_type, content, _ in HOSTILE:
                entry = {"file_name": name, "copies": 1, "file_type": file_type}
                connection.send_binary(print_job_frame(request_id, [(entry, content())], header))
            connection.send_text(json.dumps({"id": "ping0001", "type": "ping", "data": "{}"}))
            small = {"file_name": "small.png", "doc_name": f"small-{run_id}", "copies": 1, "file_type": 0}
            connection.send_binary(print_job_frame("smallpng", [(small, png(64, 64, bytes(range(64))))], header))
            messages = messages_until_closed(connection, [r[0] for r in HOSTILE] + ["smallpng"], timeout=240)
            connection.close()
            for request_id, name, _, _, expected in HOSTILE:
                errors = [error_of(m) for m in messages.get(request_id, []) if m.get("type") == "error"]
                checks.expect(any(e.get("file") == name and f"{name} {expected}".strip() in e.get("description", "")
                                  for e in errors),
                              f"{name}: the clear error naming the file: {errors or messages.get(request_id)}")
            pong = messages.get("ping0001", [])
            checks.expect(any(m.get("data") == {"pong": None} for m in pong),
                          f"the service answers a ping while the files are drawn: {pong}")
            small_data = [m.get("data") for m in messages.get("smallpng", [])]
            checks.expect({"result": "ClientPrintJob done"} in small_data and
                          all(m.get("type") == "message" for m in messages.get("smallpng", [])),
                          f"the small image sent beside them prints: {small_data[-3:]}")
            checks.expect(queue_jobs(queue, cups_env, "not-completed") == [], "no job waits in CUPS")
            completed = queue_jobs(queue, cups_env, "completed")
            checks.expect(len(completed) == 1, f"only the small image's job reached CUPS: {completed}")
            left = sorted(os.listdir(tmpdir))
            checks.expect(left == before, f"nothing of the jobs is left in TMPDIR: {left}")
            log = service.log_text()
            checks.expect(NO_ISOLATION not in log and "bubblewrap sandbox" in log,
                          "the renderer ran in the sandbox: " +
                          " | ".join(line for line in log.splitlines() if "Renderer" in line or "Sandbox" in line))
        finally:
            service.cleanup()
            subprocess.run(["lpadmin", "-x", queue], env=cups_env)
    return checks.result()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--kalv", required=True)
    sys.exit(run(parser.parse_args().kalv))
