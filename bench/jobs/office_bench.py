#!/usr/bin/env python3
"""Word and Excel documents to a job in CUPS: a 3-page .docx and a 2-sheet
.xlsx sent as zip jobs to the program kalv, timed from the frame sent to the
job's first status (the job exists in CUPS once its document was converted and
submitted). Cold: a fresh kalv, so LibreOffice starts for the document. Warm:
the same kalv again, its converter kept running. Also counted: the converter
processes of the user. Target: warm under 1.5 s a document.

Usage: office_bench.py --kalv PATH/kalv [--warm N] [--queue NAME]  (KALV_CUPS_RIG set)
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e", "browser"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e", "office"))
from office_check import job_frame, FILE_TYPE_DOC, FILE_TYPE_XLS  # noqa: E402
from service import Service, cups_rig_environment  # noqa: E402
from wsclient import Connection, OP_TEXT  # noqa: E402
import json  # noqa: E402


def time_to_job(connection, frame, request_id):
    """Seconds from sending the frame to the job's first status; the request is then read to its end."""
    start = time.monotonic()
    connection.send_binary(frame)
    first_status = None
    while True:
        opcode, payload = connection.read_frame()
        if opcode != OP_TEXT:
            continue
        message = json.loads(payload)
        if str(message.get("id")) != request_id:
            continue
        data = message.get("data")
        if first_status is None and isinstance(data, dict) and "state" in data:
            first_status = time.monotonic() - start
        if message.get("type") != "message":
            raise RuntimeError(f"{request_id}: {data}")
        if message.get("last") is True:
            return first_status


def converter_processes(user):
    out = subprocess.run(["ps", "-u", user, "-o", "args="], capture_output=True, text=True).stdout
    return sum("office-converter.py" in line for line in out.splitlines()), \
        sum("soffice.bin" in line for line in out.splitlines())


def bench(kalv, label, name, data, info, warm, queue, rig):
    service = Service(kalv, env={"CUPS_SERVER": rig["CUPS_SERVER"]})
    try:
        service.start()
        service.write_site_lists(allow=["localhost:9"])
        connection = Connection(service.port, "http://localhost:9", timeout=300)
        frame = lambda i: job_frame(f"bench{i:03d}", queue, [(name, data, info)])  # noqa: E731
        cold = time_to_job(connection, frame(0), "bench000")
        times = [time_to_job(connection, frame(i), f"bench{i:03d}") for i in range(1, warm + 1)]
        helpers, offices = converter_processes(service.user or os.environ.get("USER", "root"))
        connection.close()
        print(f"{label}: cold {cold:.2f} s; warm median {statistics.median(times):.2f} s, "
              f"min {min(times):.2f} s, max {max(times):.2f} s over {warm}; "
              f"converter processes of the user: {helpers} helper, {offices} LibreOffice")
    finally:
        service.cleanup()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kalv", required=True)
    parser.add_argument("--warm", type=int, default=10)
    parser.add_argument("--queue", default="capture")
    args = parser.parse_args()
    rig = cups_rig_environment()
    with tempfile.TemporaryDirectory(prefix="kalv-office-bench-") as tmp:
        docx, xlsx = os.path.join(tmp, "three.docx"), os.path.join(tmp, "book.xlsx")
        subprocess.run([sys.executable, os.path.join(ROOT, "tests", "e2e", "office", "office_fixtures.py"),
                        "writer", docx, "3", "calc", xlsx, "Summary,Data"], check=True)
        print(f"machine: {os.cpu_count()} vCPUs, load average {open('/proc/loadavg').read().split()[:3]}")
        bench(args.kalv, "3-page .docx", "three.docx", open(docx, "rb").read(), {"file_type": FILE_TYPE_DOC},
              args.warm, args.queue, rig)
        bench(args.kalv, "2-sheet .xlsx", "book.xlsx", open(xlsx, "rb").read(), {"file_type": FILE_TYPE_XLS},
              args.warm, args.queue, rig)


if __name__ == "__main__":
    main()
