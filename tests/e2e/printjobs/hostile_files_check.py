#!/usr/bin/env python3
"""Hostile print files, end to end through the program kalv and the private
cupsd, each in a zip job as a page sends it: a crafted Photoshop file that
once crashed the image reader (fixtures/crash-decoder.psd), headers of image
formats that are not printed asking for enormous bitmaps, a PNG header asking
for 60000 x 60000 pixels, a PNG of 16 megapixels, text of one very long line, a range repeating
"1-2000" a hundred times on a 2000-page PDF, and a 20,000-page TIFF.

Checked for each: a clear error naming the file (and the format, for formats
not printed) or a correct print; the service answers on its main port right
after; at the end, no job of these waits in CUPS, the job folders are gone
from TMPDIR, and the idle memory is within 20 MB of what it was before.

Usage: hostile_files_check.py --kalv PATH/kalv  (KALV_CUPS_RIG set by ctest)
"""
import argparse
import os
import random
import struct
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "browser"))
from e2e_support import Checks  # noqa: E402
from pdf_check import print_job_frame, queue_jobs  # noqa: E402
from pdf_fixtures import make_pdf  # noqa: E402
from service import Service, add_passthrough_queue, cups_rig_environment  # noqa: E402
from wsclient import Connection, messages_until_closed  # noqa: E402

ORIGIN_HOST = "localhost:9"
IMAGE, PDF, TEXT, TIFF = 0, 5, 6, 8
REFUSED = " images cannot be printed; send JPEG, PNG, GIF, TIFF, WebP, BMP, PNM or TGA"


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def huge_png():
    header = struct.pack(">IIBBBBB", 60000, 60000, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) + png_chunk(b"IDAT", zlib.compress(b"\0" * 4096)) +
            png_chunk(b"IEND", b""))


def big_png():
    """4000 x 4000 pixels of one grey row repeated: 64 MB decoded from a few kilobytes."""
    row = b"\0" + bytes(range(256)) * (4000 // 256) + bytes(4000 % 256)
    header = struct.pack(">IIBBBBB", 4000, 4000, 8, 0, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) + png_chunk(b"IDAT", zlib.compress(row * 4000, 9)) +
            png_chunk(b"IEND", b""))


def dds_bomb():
    # Magic, then a 124-byte header: size, flags, height, width.
    return b"DDS " + struct.pack("<IIII", 124, 0x1007, 60000, 60000) + bytes(108)


def sgi_bomb():
    # Magic, storage, bytes per channel, dimensions, x size, y size, channels.
    return struct.pack(">HBBHHHH", 0x01DA, 0, 1, 3, 60000, 60000, 4) + bytes(500)


def wbmp_bomb():
    def multibyte(value):
        out = [value & 0x7F]
        value >>= 7
        while value:
            out.insert(0, 0x80 | (value & 0x7F))
            value >>= 7
        return bytes(out)
    return b"\0\0" + multibyte(60000) + multibyte(60000) + b"\xff" * 64


def xbm_bomb():
    return b"#define bomb_width 20000\n#define bomb_height 20000\nstatic char bomb_bits[] = {\n0x00,\n"


def many_page_tiff(pages):
    """A TIFF of `pages` 1 x 1 grey pages sharing one pixel: 114 bytes a page."""
    out = bytearray(b"II*\0" + struct.pack("<I", 9) + b"\x80")  # header, then the pixel at offset 8
    ifd_size = 2 + 9 * 12 + 4
    for i in range(pages):
        at = len(out)
        next_ifd = at + ifd_size if i + 1 < pages else 0
        tags = [(256, 3, 1, 1), (257, 3, 1, 1), (258, 3, 1, 8), (259, 3, 1, 1), (262, 3, 1, 1),
                (273, 4, 1, 8), (277, 3, 1, 1), (278, 3, 1, 1), (279, 4, 1, 1)]
        out += struct.pack("<H", len(tags))
        for tag, kind, count, value in tags:
            out += struct.pack("<HHII", tag, kind, count, value)
        out += struct.pack("<I", next_ifd)
    return bytes(out)


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def answers(service):
    try:
        probe = Connection(service.port, "http://probe.invalid", path="/getClientAppInfo", timeout=10)
        kind, text = probe.first_event()
        probe.close()
        return kind == "text" and "version" in text
    except OSError:
        return False


def run_job(connection, request_id, entry, data, queue, timeout=180):
    """Every message of the job until its closing one."""
    connection.send_binary(print_job_frame(request_id, [(entry, data)], {"type": 1, "name": queue}))
    return messages_until_closed(connection, [request_id], timeout)[request_id]


def run(kalv):
    checks = Checks()
    rig = cups_rig_environment()
    cups_env = dict(os.environ, CUPS_SERVER=rig["CUPS_SERVER"])
    queue = f"hostile-{random.getrandbits(32):x}"
    add_passthrough_queue(rig, queue, device="file:/dev/null")
    with open(os.path.join(HERE, "fixtures", "crash-decoder.psd"), "rb") as f:
        psd = f.read()
    long_words = b"a " * (4 << 20)
    long_word = bytes(ord("a") + i % 26 for i in range(2 << 20))
    repeated_range = ",".join(["1-2000"] * 100)
    cases = [
        # (what, file name, file type, extra options, data, the error expected, or None for a print)
        ("the crafted PSD", "crash-decoder.psd", IMAGE, {}, psd, "crash-decoder.psd: Photoshop (PSD)" + REFUSED),
        ("a DDS asking for 60000 x 60000", "bomb.dds", IMAGE, {}, dds_bomb(),
         "bomb.dds: DirectDraw Surface (DDS)" + REFUSED),
        ("an SGI asking for 60000 x 60000", "bomb.sgi", IMAGE, {}, sgi_bomb(), "bomb.sgi: SGI" + REFUSED),
        ("a WBMP asking for 60000 x 60000", "bomb.wbmp", IMAGE, {}, wbmp_bomb(), "bomb.wbmp: WBMP" + REFUSED),
        ("an XBM asking for 20000 x 20000", "bomb.xbm", IMAGE, {}, xbm_bomb(), "bomb.xbm: X bitmap (XBM)" + REFUSED),
        ("a PNG asking for 60000 x 60000", "huge.png", IMAGE, {}, huge_png(),
         "huge.png: The image is too large to print"),
        ("a 16-megapixel PNG, decoded and drawn", "big.png", IMAGE, {}, big_png(), None),
        ("8 MiB of words on one line", "words.txt", TEXT, {"range": "1"}, long_words, None),
        ("a 2 MiB word", "word.txt", TEXT, {"range": "1"}, long_word, None),
        ("a range of 200,000 pages of a 2000-page PDF", "long.pdf", PDF, {"range": repeated_range},
         make_pdf([f"page {i}" for i in range(1, 2001)]),
         "long.pdf: The page range asks for more pages than one job may print (10000)"),
        ("the last and first of 20,000 TIFF pages", "pages.tif", TIFF, {"range": "20000,1"}, many_page_tiff(20000),
         None),
    ]
    with tempfile.TemporaryDirectory(prefix="kalv-hostile-"):
        service = Service(kalv, env={"CUPS_SERVER": rig["CUPS_SERVER"]})
        job_tmp = service.make_dir("tmp")
        service.extra_env["TMPDIR"] = job_tmp
        try:
            service.start()
            service.write_site_lists(allow=[ORIGIN_HOST])
            connection = Connection(service.port, f"http://{ORIGIN_HOST}")
            connection.first_event()
            time.sleep(1)
            idle_before = rss_kb(service.proc.pid)
            for number, (what, name, file_type, options, data, error) in enumerate(cases):
                entry = dict({"file_name": name, "doc_name": f"{queue}-{number}", "copies": 1,
                              "file_type": file_type}, **options)
                started = time.monotonic()
                messages = run_job(connection, f"hostil{number:02d}", entry, data, queue)
                seconds = time.monotonic() - started
                errors = [str(m.get("data")) for m in messages if m.get("type") == "error"]
                outcomes = [m["data"].get("outcome") for m in messages
                            if isinstance(m.get("data"), dict) and "outcome" in m["data"]]
                if error is None:
                    checks.expect(outcomes == ["printed"] and not errors,
                                  f"{what}: printed in {seconds:.1f} s ({errors or outcomes})")
                else:
                    checks.expect(any(error in e for e in errors), f"{what}: {error!r} in {errors}")
                checks.expect(service.proc.poll() is None and answers(service), f"{what}: the service answers")
            connection.close()
            checks.expect(queue_jobs(queue, cups_env, "not-completed") == [], "no job waits in CUPS")
            time.sleep(2)
            checks.expect(os.listdir(job_tmp) == [], f"no job folder is left in TMPDIR: {os.listdir(job_tmp)}")
            idle_after = rss_kb(service.proc.pid)
            checks.expect(idle_after - idle_before < 20 * 1024,
                          f"idle memory after the jobs {idle_after // 1024} MB, before {idle_before // 1024} MB")
        finally:
            service.cleanup()
            subprocess.run(["lpadmin", "-x", queue], env=cups_env, capture_output=True)
    return checks.result()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--kalv", required=True)
    sys.exit(run(parser.parse_args().kalv))
