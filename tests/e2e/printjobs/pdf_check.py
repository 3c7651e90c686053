#!/usr/bin/env python3
"""PDF files printed end to end from a real browser: headless Chromium loads a
page on localhost that sends print-job frames (a zip of the file and its
metadata.json) over ws to the program kalv, which composes the pages and
prints on the private cupsd.

Checked: a 3-page PDF with range "3,1" in reverse order reaches a file queue
as pages 1 and 3 in that order (pdftotext per page); grey reaches the IPP
Everywhere printer as print-color-mode monochrome; a tray for page 2 gives two
jobs, the second on that tray with pages 2 and 3; manual duplex, whose prompt
nobody at this headless desktop can answer, prints the backs only and ends
with an error saying why; a PDF without its password
and a damaged PDF each give an error naming the file, and leave no job.

Usage: pdf_check.py --kalv PATH/kalv  (KALV_CUPS_RIG set by ctest)
"""
import argparse
import base64
import io
import json
import os
import random
import struct
import subprocess
import sys
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "browser"))
from e2e_support import Checks  # noqa: E402
from page_session import chromium_page, replies_by_request  # noqa: E402
from pdf_fixtures import make_pdf  # noqa: E402
from service import add_passthrough_queue, cups_rig_environment  # noqa: E402

THREE_PAGES = ["Page one", "Page two", "Page three"]


def print_job_frame(request_id, files, header):
    """files: [(metadata entry, bytes)]; the frame of one ClientPrintJob."""
    archive = io.BytesIO()
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("metadata.json", json.dumps([entry for entry, _ in files]))
        for entry, data in files:
            z.writestr(entry["file_name"], data)
    data = archive.getvalue()
    payload = struct.pack("<I", len(data)) + data + json.dumps(header).encode()
    return b"cpj\x02" + payload + b"\0\0" + request_id.encode()


def pdf_entry(name, doc_name, **options):
    return dict({"file_name": name, "doc_name": doc_name, "copies": 1, "file_type": 5}, **options)


def page_texts(pdf_path):
    info = subprocess.run(["pdfinfo", pdf_path], capture_output=True, text=True).stdout
    pages = int(next((line.split()[-1] for line in info.splitlines() if line.startswith("Pages:")), "0"))
    return [subprocess.run(["pdftotext", "-q", "-f", str(p), "-l", str(p), pdf_path, "-"],
                           capture_output=True, text=True).stdout.strip() for p in range(1, pages + 1)]


def ipp_documents(spool, job_name):
    """(env text, document path) of every document the IPP printer kept for the job name."""
    found = []
    for name in sorted(os.listdir(spool)):
        if not name.endswith(".env"):
            continue
        env = open(os.path.join(spool, name)).read()
        if f"IPP_JOB_NAME={job_name}\n" in env:
            found.append((env, os.path.join(spool, name[:-4] + ".doc")))
    return found


def wait_until(probe, timeout=60):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = probe()
        if value:
            return value
        time.sleep(0.1)
    return probe()


def queue_jobs(queue, env, which):
    out = subprocess.run(["lpstat", "-W", which, "-o", queue], capture_output=True, text=True, env=env).stdout
    return [line for line in out.splitlines() if line.strip()]


def run(kalv):
    checks = Checks()
    rig = cups_rig_environment()
    cups_env = dict(os.environ, CUPS_SERVER=rig["CUPS_SERVER"])
    base = rig["KALV_CUPS_BASE"]
    spool = os.path.join(base, "ipp-spool")
    run_id = f"{random.getrandbits(40):x}"
    file_queue = f"pdf-e2e-{run_id}"
    file_output = add_passthrough_queue(rig, file_queue)
    three = make_pdf(THREE_PAGES)
    four = make_pdf(["Page 1", "Page 2", "Page 3", "Page 4"])
    locked = make_pdf(["Locked page"], user_password="secret")
    damaged = b"%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >>\nthe rest of the file is lost\n"
    with tempfile.TemporaryDirectory(prefix="kalv-pdf-") as tmp:
        try:
            with chromium_page(kalv, HERE, tmp, page="frames-page.html", env={"CUPS_SERVER": rig["CUPS_SERVER"]}) as (service, browser):

                names = {key: f"{key}-{run_id}" for key in ("range", "grey", "trays", "duplex", "locked", "damaged")}
                to_file = {"type": 1, "name": file_queue}
                everywhere = {"type": 1, "name": "everywhere"}
                frames = [
                    ("pdfrange", [(pdf_entry("three.pdf", names["range"], range="3,1", reverse=True), three)], to_file),
                    ("pdfgrey1", [(pdf_entry("three.pdf", names["grey"], grayscale=True, sizing=1), three)], everywhere),
                    ("pdftrays", [(pdf_entry("three.pdf", names["trays"]), three)],
                     dict(everywhere, page_trays=[{"page": 2, "tray_name": "Photo Tray"}])),
                    ("pdfduplx", [(pdf_entry("four.pdf", names["duplex"], manual_duplex=True,
                                             duplex_message=f"Turn the pile {run_id}"), four)], everywhere),
                    ("pdflockd", [(pdf_entry("locked.pdf", names["locked"]), locked)], to_file),
                    ("pdfdamgd", [(pdf_entry("damaged.pdf", names["damaged"]), damaged)], to_file),
                ]
                sent = [{"id": request_id, "frame": base64.b64encode(print_job_frame(request_id, files, header)).decode()}
                        for request_id, files, header in frames]
                browser.run(f"window.sendFrames({json.dumps(sent)}); return null;")
                by_id = replies_by_request(browser, checks, timeout=160)

                def outcomes(request_id):
                    return [d.get("outcome") for d in (m.get("data") for m in by_id.get(request_id, []))
                            if isinstance(d, dict) and "outcome" in d]

                def errors(request_id):
                    return [json.dumps(m) for m in by_id.get(request_id, []) if m.get("type") == "error"]

                # Range "3,1" in reverse order: pages 1 and 3, in that order.
                checks.expect(outcomes("pdfrange") == ["printed"] and not errors("pdfrange"),
                              f"range: printed without error: {outcomes('pdfrange')} {errors('pdfrange')}")
                texts = wait_until(lambda: os.path.exists(file_output) and page_texts(file_output))
                checks.expect(texts == ["Page one", "Page three"], f"range 3,1 reversed arrives as pages 1, 3: {texts}")

                # Grey: the printer is asked for monochrome.
                grey = wait_until(lambda: ipp_documents(spool, names["grey"]))
                checks.expect(len(grey) == 1 and "IPP_PRINT_COLOR_MODE=monochrome\n" in grey[0][0],
                              "grey: one document with print-color-mode monochrome")
                checks.expect(grey and page_texts(grey[0][1]) and len(page_texts(grey[0][1])) == 3,
                              "grey: all three pages reached the printer")

                # A tray for page 2: two jobs, the second on the photo tray with pages 2 and 3.
                trays = wait_until(lambda: len(ipp_documents(spool, names["trays"])) >= 2 and
                                   ipp_documents(spool, names["trays"]))
                checks.expect(len(trays) == 2, f"trays: two jobs reached the printer: {len(trays or [])}")
                on_photo = [doc for env, doc in trays or [] if "media-source=photo" in env]
                others = [doc for env, doc in trays or [] if "media-source=photo" not in env]
                # CUPS turns the page order round for this printer's face-up output tray.
                checks.expect(len(on_photo) == 1 and sorted(page_texts(on_photo[0])) == ["Page three", "Page two"],
                              f"trays: pages 2 and 3 on the photo tray: {[page_texts(d) for d in on_photo]}")
                checks.expect(len(others) == 1 and page_texts(others[0]) == ["Page one"],
                              f"trays: page 1 on the printer's own tray: {[page_texts(d) for d in others]}")
                checks.expect(outcomes("pdftrays") == ["printed", "printed"], f"trays: {outcomes('pdftrays')}")

                # Manual duplex: the backs, then the prompt, which nobody at this headless desktop can
                # answer: the fronts are never printed onto the paper tray, and the job says why.
                duplex = wait_until(lambda: ipp_documents(spool, names["duplex"]))
                time.sleep(1)
                passes = sorted(sorted(page_texts(doc)) for _, doc in ipp_documents(spool, names["duplex"]))
                checks.expect(passes == [["Page 2", "Page 4"]], f"manual duplex: the backs alone: {passes} {duplex}")
                checks.expect(any("second side of a manual duplex job needs someone at the desktop" in text
                                  for text in errors("pdfduplx")),
                              f"manual duplex: the job ends saying why: {errors('pdfduplx')}")
                checks.expect(f"Turn the pile {run_id}" in service.log_text(),
                              "manual duplex: the prompt was put to the desktop between the passes")

                # Errors: each names its file and the reason; no job is left behind.
                for request_id, expected in (("pdflockd", "locked.pdf: Password required or invalid password"),
                                             ("pdfdamgd", "damaged.pdf: File is not a PDF document or is corrupted")):
                    texts = errors(request_id)
                    checks.expect(any(expected in text for text in texts), f"{request_id}: error {expected!r}: {texts}")
                checks.expect(queue_jobs(file_queue, cups_env, "not-completed") == [],
                              "errors: no job of the failed files waits in CUPS")
                completed = queue_jobs(file_queue, cups_env, "completed")
                checks.expect(len(completed) == 1, f"errors: only the range job ever reached the file queue: {completed}")
        finally:
            subprocess.run(["lpadmin", "-x", file_queue], env=cups_env)
    return checks.result()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--kalv", required=True)
    sys.exit(run(parser.parse_args().kalv))
