#!/usr/bin/env python3
"""Linked pictures in office documents, end to end through the program kalv:
LibreOffice converts in a sandbox with no network and no files but its own,
so a document cannot make it fetch a picture from a host, nor print a file of
the user's.

The document (an .odt made here) links two pictures: one at a loopback HTTP
listener this test runs (on no list), one a red photo in the user's home
(file://, readable by the user kalv runs as). Checked: the document prints
(its text reaches the queue), the listener sees no request at all, and the
printout holds no red, so the photo was not embedded.

Usage: office_links_check.py --kalv PATH/kalv  (KALV_CUPS_RIG set by ctest)
"""
import argparse
import http.server
import io
import os
import random
import subprocess
import sys
import tempfile
import threading
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "browser"))
sys.path.insert(0, os.path.join(HERE, "..", "printjobs"))
from e2e_support import Checks  # noqa: E402
from pdf_check import print_job_frame, queue_jobs, wait_until  # noqa: E402
from service import Service, add_passthrough_queue, cups_rig_environment  # noqa: E402
from webdriver import free_port  # noqa: E402
from wsclient import Connection, messages_until_closed  # noqa: E402

ORIGIN_HOST = "localhost:9"
FILE_TYPE_DOC = 3
TEXT = "LINKED PICTURES"


def linked_odt(urls):
    """A text document whose pictures are the links given, not embedded."""
    frames = "".join(
        f'<draw:frame draw:name="p{i}" text:anchor-type="as-char" svg:width="8cm" svg:height="8cm">'
        f'<draw:image xlink:href="{url}" xlink:type="simple" xlink:show="embed" xlink:actuate="onLoad"/>'
        f'</draw:frame>' for i, url in enumerate(urls))
    content = (
        '<?xml version="1.0" encoding="UTF-8"?>'
        '<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
        'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
        'xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" '
        'xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" '
        'xmlns:xlink="http://www.w3.org/1999/xlink" office:version="1.2">'
        f'<office:body><office:text><text:p>{TEXT}</text:p><text:p>{frames}</text:p></office:text></office:body>'
        '</office:document-content>')
    manifest = (
        '<?xml version="1.0" encoding="UTF-8"?>'
        '<manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0" manifest:version="1.2">'
        '<manifest:file-entry manifest:full-path="/" manifest:media-type="application/vnd.oasis.opendocument.text"/>'
        '<manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/>'
        '</manifest:manifest>')
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as archive:
        archive.writestr(zipfile.ZipInfo("mimetype"), "application/vnd.oasis.opendocument.text")
        archive.writestr("META-INF/manifest.xml", manifest, zipfile.ZIP_DEFLATED)
        archive.writestr("content.xml", content, zipfile.ZIP_DEFLATED)
    return out.getvalue()


class Listener:
    """A loopback HTTP server that counts every request and answers a red PNG."""

    def __init__(self, picture):
        self.requests = []
        listener = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def _answer(self):
                listener.requests.append(f"{self.command} {self.path}")
                self.send_response(200)
                self.send_header("Content-Type", "image/png")
                self.send_header("Content-Length", str(len(picture)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(picture)

            do_GET = do_HEAD = do_OPTIONS = do_PROPFIND = _answer

            def log_message(self, *args):
                pass

        self.port = free_port()
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()


def red_share(pdf):
    """The share of clearly red pixels over every page of the PDF, at 20 dpi."""
    ppm = subprocess.run(["pdftoppm", "-r", "20", pdf], capture_output=True).stdout
    red = total = 0
    while ppm.startswith(b"P6"):
        parts = ppm.split(b"\n", 3)
        width, height = map(int, parts[1].split())
        size = width * height * 3
        body, ppm = parts[3][:size], parts[3][size:]
        total += width * height
        red += sum(1 for i in range(0, size - 2, 3) if body[i] > 200 and body[i + 1] < 80 and body[i + 2] < 80)
    return red / total if total else 1.0


def run(kalv):
    checks = Checks()
    rig = cups_rig_environment()
    cups_env = dict(os.environ, CUPS_SERVER=rig["CUPS_SERVER"])
    run_id = f"{random.getrandbits(40):x}"
    queue = f"links-{run_id}"
    output = add_passthrough_queue(rig, queue)
    with tempfile.TemporaryDirectory(prefix="kalv-links-") as tmp:
        picture_path = os.path.join(tmp, "red.png")
        subprocess.run(["convert", "-size", "300x300", "xc:red", picture_path], check=True)
        picture = open(picture_path, "rb").read()
        listener = Listener(picture)
        service = Service(kalv, env={"CUPS_SERVER": rig["CUPS_SERVER"]})
        try:
            photo = os.path.join(service.make_dir("Pictures"), "holiday.png")
            with open(photo, "wb") as f:
                f.write(picture)
            service._own(photo)
            service.start()
            service.write_site_lists(allow=[ORIGIN_HOST])
            document = linked_odt([f"http://127.0.0.1:{listener.port}/web.png", "file://" + photo])
            entry = {"file_name": "links.odt", "doc_name": f"links-{run_id}", "copies": 1, "file_type": FILE_TYPE_DOC}
            connection = Connection(service.port, f"http://{ORIGIN_HOST}")
            connection.send_binary(print_job_frame("linkdoc1", [(entry, document)], {"type": 1, "name": queue}))
            messages = messages_until_closed(connection, ["linkdoc1"], timeout=240)
            connection.close()
            data = [m.get("data") for m in messages.get("linkdoc1", [])]
            checks.expect({"result": "ClientPrintJob done"} in data and
                          all(m.get("type") == "message" for m in messages.get("linkdoc1", [])),
                          f"the document with linked pictures prints: {data[-3:]}")
            printed = wait_until(lambda: os.path.exists(output) and os.path.getsize(output) > 0 and output)
            text = subprocess.run(["pdftotext", output, "-"], capture_output=True, text=True).stdout if printed else ""
            checks.expect(TEXT in text, f"its text reaches the queue: {text[:80]!r}")
            checks.expect(listener.requests == [], f"the loopback listener saw no request: {listener.requests}")
            share = red_share(output) if printed else 1.0
            checks.expect(share < 0.001, f"the user's photo is not in the printout (red share {share:.4f})")
            checks.expect(queue_jobs(queue, cups_env, "not-completed") == [], "no job waits in CUPS")
        finally:
            service.cleanup()
            listener.server.shutdown()
            subprocess.run(["lpadmin", "-x", queue], env=cups_env)
    return checks.result()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--kalv", required=True)
    sys.exit(run(parser.parse_args().kalv))
