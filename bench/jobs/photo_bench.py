#!/usr/bin/env python3
"""Photos as a page prints them: one print job of N full-page JPEG photos
(12 megapixels each, made here) sent over ws to the program kalv, once as N
image files (one document each) and once as one zip file group of them (one
document); beside them, the floor: the same bytes sent as one raw file on the
same queue, which kalv passes through untouched. Each is timed from the first
byte sent to the job's closing message (every document completed at the print
system), with kalv's peak resident memory during the job and the bytes spooled.

Run by run-photo-bench.sh, which starts the private cupsd and kalv.
  photo_bench.py --port PORT --pid KALV_PID --queue QUEUE [--photos 30]
"""
import argparse
import io
import json
import os
import struct
import subprocess
import sys
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e", "browser"))
from wsclient import OP_BINARY, Connection  # noqa: E402

TARGET_SECONDS = 10
TARGET_PEAK_MB = 300


def make_photos(folder, count):
    """Photo-like JPEGs of 4000 x 3000: a fractal scaled up, so they compress as photos do."""
    paths = []
    for i in range(count):
        path = os.path.join(folder, f"photo{i:02d}.jpg")
        subprocess.run(["convert", "-seed", str(i + 1), "-size", "800x600", "plasma:fractal", "-resize", "4000x3000!",
                        "-quality", "90", path], check=True)
        paths.append(path)
    return paths


def zip_of(files, metadata):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as archive:
        archive.writestr("metadata.json", json.dumps(metadata))
        for p in files:
            archive.write(p, os.path.basename(p))
    return out.getvalue()


def job_payload(queue, files, kind):
    """N, the data area and the header. "raw": the photos' bytes as one raw file; "files": one image file
    each (one document each); "group": one zip file group holding them (one document)."""
    if kind == "raw":
        data = b"".join(open(p, "rb").read() for p in files)
    elif kind == "files":
        data = zip_of(files, [{"file_name": os.path.basename(p), "file_type": 0, "copies": 1} for p in files])
    else:
        group = zip_of(files, [{"file_name": os.path.basename(p), "file_type": 0} for p in files])
        out = io.BytesIO()
        with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as archive:
            archive.writestr("metadata.json", json.dumps([{"file_name": "photos.zip", "file_type": 7, "copies": 1}]))
            archive.writestr("photos.zip", group)
        data = out.getvalue()
    header = json.dumps({"type": 1, "name": queue}).encode()
    return struct.pack("<I", len(data)) + data + header


def masked_frame(data):
    """One final masked binary frame; the mask applied as one big-integer XOR (fast in Python)."""
    mask = os.urandom(4)
    length = len(data)
    header = bytes([0x80 | OP_BINARY, 0x80 | 127]) + struct.pack(">Q", length)
    key = (mask * (length // 4 + 1))[:length]
    masked = (int.from_bytes(data, "big") ^ int.from_bytes(key, "big")).to_bytes(length, "big")
    return header + mask + masked


def reset_peak(pid):
    # Writing 5 resets the peak resident size the kernel keeps (VmHWM).
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def memory_mb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return -1


def run_job(port, pid, payload, request_id):
    connection = Connection(port, "http://localhost", timeout=300)
    frame = masked_frame(b"cpj\x02" + payload + b"\0\0" + request_id.encode())
    reset_peak(pid)
    before = memory_mb(pid, "VmRSS")
    started = time.monotonic()
    connection.sock.sendall(frame)
    error = None
    spooled = {}
    while True:
        opcode, body = connection.read_frame()
        message = json.loads(body)
        data = message.get("data")
        if message.get("type") == "error":
            error = data
        if isinstance(data, dict) and "total-bytes" in data:
            spooled[data.get("id")] = data["total-bytes"]
        if message.get("last"):
            break
    elapsed = time.monotonic() - started
    connection.close()
    return elapsed, memory_mb(pid, "VmHWM"), before, spooled, error


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--queue", required=True)
    parser.add_argument("--photos", type=int, default=30)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="kalv-photos-") as folder:
        photos = make_photos(folder, args.photos)
        size_mb = sum(os.path.getsize(p) for p in photos) / 1e6
        print(f"{args.photos} photos of 4000 x 3000 pixels, {size_mb:.1f} MB of JPEG")
        results = {}
        runs = (("raw", "floor: the bytes as one raw file"), ("files", "kalv: one image file each"),
                ("group", "kalv: one zip group of them"))
        for kind, label in runs:
            elapsed, peak, before, spooled, error = run_job(args.port, args.pid, job_payload(args.queue, photos, kind),
                                                            f"{kind:8.8s}")
            results[kind] = (elapsed, peak)
            print(f"{label:36s} {elapsed:6.2f} s, kalv peak RSS {peak:6.1f} MB (idle {before:.1f} MB), "
                  f"{len(spooled)} CUPS job(s), spooled {sum(spooled.values()) / 1e6:.1f} MB"
                  + (f"  ERROR {error}" if error else ""))
    verdict = "met" if all(results[k][0] < TARGET_SECONDS and results[k][1] < TARGET_PEAK_MB
                           for k in ("files", "group")) else "MISSED"
    print(f"target under {TARGET_SECONDS} s and {TARGET_PEAK_MB} MB: {verdict}")
    return 0 if verdict == "met" else 1


if __name__ == "__main__":
    sys.exit(main())
