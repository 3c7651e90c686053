#!/usr/bin/env python3
"""Drawn print files end to end from a real browser: headless Chromium loads a
page served from localhost and sends print-job frames (a zip of files with
their "metadata.json", built here) over ws to the program kalv, which draws
them and prints on file queues of the private cupsd; each queue keeps the PDF
it was sent, read back with poppler's tools.

Checked: a PNG placed by the marks in its name lands in that rectangle,
counted from the printable area's corner on a sheet with margins; a
3-page TIFF in reverse order; a text file with font, colour, right alignment
and word wrap; a zip group of text, image and TIFF members printed by a range
in reverse, page numbers running across the members; a group of a text and
a PDF member, whose PDF pages join the group's document; an image that cannot
load and a group member named "../x" each fail with a clear error for that
file and leave no job at the print system; a group whose member fails after
a page was drawn cancels its document, so nothing reaches the queue.

Usage: drawn_check.py --kalv PATH/kalv  (KALV_CUPS_RIG set by ctest)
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
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "browser"))
sys.path.insert(0, os.path.join(HERE, "..", "printjobs"))
from pdf_fixtures import make_pdf  # noqa: E402
from e2e_support import Checks  # noqa: E402
from page_session import chromium_page, replies_by_request  # noqa: E402
from service import cups_rig_environment  # noqa: E402

RED, LIME, BLUE, MAGENTA, WHITE = (255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 0, 255), (255, 255, 255)


def image_bytes(tmp, name, size, colours, append=False):
    """A solid image (or several side by side, or one TIFF page per colour) made by ImageMagick."""
    path = os.path.join(tmp, name)
    args = ["convert", "-units", "PixelsPerInch", "-density", "72", "-size", size]
    args += ["xc:" + c for c in colours] + (["+append"] if append else []) + [path]
    subprocess.run(args, check=True)
    return open(path, "rb").read()


def zip_bytes(members):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as archive:
        for name, data in members:
            archive.writestr(zipfile.ZipInfo(name), data)
    return out.getvalue()


def job_frame(request_id, queue, files):
    """A print job of files [(description, bytes)] on an installed queue: N, the zip, the header."""
    metadata = [dict(description, copies=1) for description, _ in files]
    data = zip_bytes([("metadata.json", json.dumps(metadata).encode())] +
                     [(d["file_name"], content) for d, content in files])
    header = json.dumps({"type": 1, "name": queue}).encode()
    payload = struct.pack("<I", len(data)) + data + header
    return {"id": request_id, "frame": base64.b64encode(b"cpj\x02" + payload + b"\0\0" + request_id.encode()).decode()}


class Queues:
    """File queues of the private cupsd, each keeping the last document it was sent."""

    def __init__(self, rig):
        self.rig = rig
        self.env = dict(os.environ, CUPS_SERVER=rig["CUPS_SERVER"])
        self.names = []

    def add(self, name, ppd=None):
        out = os.path.join(self.rig["KALV_CUPS_BASE"], "out", name + ".prn")
        subprocess.run(["lpadmin", "-p", name, "-E", "-v", "file:" + out, "-P", ppd or self.ppd()],
                       check=True, env=self.env, stderr=subprocess.DEVNULL)
        self.names.append(name)
        return out

    def ppd(self):
        return os.path.join(self.rig["KALV_CUPS_BASE"], "bin", "passthrough.ppd")

    def ppd_with_margins(self, folder):
        """The pass-through PPD whose A4 leaves a quarter inch at the sides and half an inch above and below."""
        text = open(self.ppd()).read().replace('*ImageableArea A4/A4: "0 0 595 842"',
                                               '*ImageableArea A4/A4: "18 36 577 806"')
        path = os.path.join(folder, "margins.ppd")
        open(path, "w").write(text)
        return path

    def jobs(self, name):
        return subprocess.run(["lpstat", "-W", "all", "-o", name], capture_output=True, text=True,
                              env=self.env).stdout.strip()

    def remove_all(self):
        for name in self.names:
            subprocess.run(["lpadmin", "-x", name], env=self.env)


def near(colour, expected):
    """Equal but for the rounding of a scaled image's edges."""
    return colour is not None and all(abs(a - b) <= 8 for a, b in zip(colour, expected))


def pdf_pages(path):
    info = subprocess.run(["pdfinfo", path], capture_output=True, text=True).stdout
    for line in info.splitlines():
        if line.startswith("Pages:"):
            return int(line.split()[1])
    return -1


def page_text(path, page):
    return subprocess.run(["pdftotext", "-f", str(page), "-l", str(page), path, "-"],
                          capture_output=True, text=True).stdout


def colour_at(path, page, x, y):
    """The colour at (x, y) points from the page's top-left corner."""
    ppm = subprocess.run(["pdftoppm", "-r", "72", "-f", str(page), "-l", str(page), "-x", str(x), "-y", str(y),
                          "-W", "1", "-H", "1", path], capture_output=True).stdout
    return tuple(ppm[-3:]) if len(ppm) >= 3 else None


def red_pixels(path, page):
    ppm = subprocess.run(["pdftoppm", "-r", "36", "-f", str(page), "-l", str(page), path],
                         capture_output=True).stdout
    body = ppm.split(b"\n", 3)[3]
    return sum(1 for i in range(0, len(body) - 2, 3) if body[i] > 200 and body[i + 1] < 80 and body[i + 2] < 80)


def word_boxes(path):
    """Each word's (xMin, yMin, xMax) from pdftotext -bbox."""
    html = subprocess.run(["pdftotext", "-bbox", path, "-"], capture_output=True, text=True).stdout
    boxes = {}
    for line in html.splitlines():
        if "<word " not in line:
            continue
        attrs = dict(part.split("=", 1) for part in line.split("<word ")[1].split(">")[0].split())
        word = line.split(">")[1].split("<")[0]
        boxes.setdefault(word, (float(attrs["xMin"].strip('"')), float(attrs["yMin"].strip('"')),
                                float(attrs["xMax"].strip('"'))))
    return boxes


def run(kalv):
    checks = Checks()
    rig = cups_rig_environment()
    queues = Queues(rig)
    tag = f"{random.getrandbits(32):x}"
    with tempfile.TemporaryDirectory(prefix="kalv-drawn-") as tmp:
        outputs = {kind: queues.add(f"drawn_{kind}_{tag}") for kind in ("image", "tiff", "text", "group", "mixed", "bad")}
        outputs["margins"] = queues.add(f"drawn_margins_{tag}", queues.ppd_with_margins(tmp))
        outputs["midway"] = queues.add(f"drawn_midway_{tag}")
        queue = {kind: f"drawn_{kind}_{tag}" for kind in outputs}

        marked = image_bytes(tmp, "marked.png", "200x200", ["red", "blue"], append=True)
        tiff = image_bytes(tmp, "pages.tif", "100x100", ["red", "lime", "blue"])
        photo = image_bytes(tmp, "photo.png", "200x100", ["magenta"])
        long_line = " ".join(f"word{i}" for i in range(40))
        notes = "".join(f"NOTE {i}\r\n" for i in range(1, 91)).encode()
        group = zip_bytes([
            ("metadata.json", json.dumps([{"file_name": "notes.txt", "file_type": 6},
                                          {"file_name": "photo.png", "file_type": 0},
                                          {"file_name": "pages.tif", "file_type": 8}]).encode()),
            ("notes.txt", notes), ("photo.png", photo), ("pages.tif", tiff)])
        # A PDF member's pages are placed in the group's one document, numbered on from the text's.
        mixed = zip_bytes([
            ("metadata.json", json.dumps([{"file_name": "cover.txt", "file_type": 6},
                                          {"file_name": "report.pdf", "file_type": 5}]).encode()),
            ("cover.txt", b"COVER SHEET"), ("report.pdf", make_pdf(["REPORT ONE", "REPORT TWO", "REPORT THREE"]))])
        # The PNG's header reads, its pixels do not: the group fails after its text page is drawn.
        broken_body = photo[:photo.find(b"IDAT") + 8] + b"\x5a" * 200
        midway = zip_bytes([
            ("metadata.json", json.dumps([{"file_name": "first.txt", "file_type": 6},
                                          {"file_name": "broken.png", "file_type": 0}]).encode()),
            ("first.txt", b"first page"), ("broken.png", broken_body)])
        slip = zip_bytes([("metadata.json", json.dumps([{"file_name": "../x", "file_type": 6}]).encode()),
                          ("../x", b"escaped")])
        frames = [
            job_frame("image001", queue["image"],
                      [({"file_name": "label_PW=2_PH=1_PX=1_PY=0.5.png", "file_type": 0}, marked)]),
            job_frame("margins1", queue["margins"],
                      [({"file_name": "label_PW=2_PH=1_PX=1_PY=0.5.png", "file_type": 0}, marked)]),
            job_frame("tiff0001", queue["tiff"],
                      [({"file_name": "pages.tif", "file_type": 8, "reverse": True, "sizing": 1}, tiff)]),
            job_frame("text0001", queue["text"],
                      [({"file_name": "note.txt", "file_type": 6, "alignment": 2, "color": "#F00",
                         "font_name": "DejaVu Serif", "font_size": 14},
                        (long_line + "\r\nshort\r\n").encode())]),
            job_frame("group001", queue["group"],
                      [({"file_name": "bundle.zip", "file_type": 7, "range": "2-5", "reverse": True}, group)]),
            job_frame("mixed001", queue["mixed"],
                      [({"file_name": "mixed.zip", "file_type": 7, "range": "4,1,2"}, mixed)]),
            job_frame("badimage", queue["bad"], [({"file_name": "broken.png", "file_type": 0}, b"not an image")]),
            job_frame("badgroup", queue["bad"], [({"file_name": "slip.zip", "file_type": 7}, slip)]),
            job_frame("midway01", queue["midway"], [({"file_name": "midway.zip", "file_type": 7}, midway)]),
        ]

        try:
            with chromium_page(kalv, HERE, tmp, env={"CUPS_SERVER": rig["CUPS_SERVER"]}) as (_, browser):
                browser.run(f"window.sendFrames({json.dumps(frames)}); return null;")
                by_id = replies_by_request(browser, checks, timeout=200)

                for request in ("image001", "margins1", "tiff0001", "text0001", "group001", "mixed001"):
                    data = [m.get("data") for m in by_id.get(request, [])]
                    checks.expect({"result": "ClientPrintJob done"} in data and
                                  all(m.get("type") == "message" for m in by_id.get(request, [])),
                                  f"{request}: printed without error: {data[-3:]}")

                # The image by its marks: 2 x 1 inches at (1, 0.5) inches from the printable corner.
                image = outputs["image"]
                checks.expect(pdf_pages(image) == 1, "the image is one page")
                checks.expect(near(colour_at(image, 1, 100, 72), RED) and near(colour_at(image, 1, 190, 72), BLUE),
                              f"the image fills its marked rectangle, left half red, right half blue: "
                              f"{colour_at(image, 1, 100, 72)} {colour_at(image, 1, 190, 72)}")
                outside = [colour_at(image, 1, x, y) for x, y in ((66, 72), (222, 72), (144, 30), (144, 114))]
                checks.expect(outside == [WHITE] * 4, f"nothing outside the marked rectangle: {outside}")

                # With margins the marks count from the printable area's corner, 18 and 36 points in.
                shifted = outputs["margins"]
                checks.expect(near(colour_at(shifted, 1, 100 + 18, 72 + 36), RED) and
                              near(colour_at(shifted, 1, 190 + 18, 72 + 36), BLUE),
                              "on a sheet with margins the image moves by the printable area's offset")
                unshifted = [colour_at(shifted, 1, 80, 108), colour_at(shifted, 1, 150, 66)]
                checks.expect(unshifted == [WHITE] * 2, f"nothing where the sheet's own corner would put it: {unshifted}")

                tiff_pdf = outputs["tiff"]
                colours = [colour_at(tiff_pdf, page, 300, 400) for page in (1, 2, 3)]
                checks.expect(pdf_pages(tiff_pdf) == 3 and colours == [BLUE, LIME, RED],
                              f"the 3-page TIFF fitted, last page first: {colours}")

                text_pdf = outputs["text"]
                boxes = word_boxes(text_pdf)
                fonts = subprocess.run(["pdffonts", text_pdf], capture_output=True, text=True).stdout
                checks.expect(pdf_pages(text_pdf) == 1 and "word0" in boxes and "word39" in boxes,
                              "the text's words are all printed")
                checks.expect("word0" in boxes and "word39" in boxes and boxes["word39"][1] > boxes["word0"][1] + 10,
                              "the long line wraps")
                checks.expect("short" in boxes and abs(boxes["short"][2] - (595 - 36)) < 2,
                              f"lines end at the right margin: {boxes.get('short')}")
                checks.expect("DejaVuSerif" in fonts, f"the chosen font: {fonts}")
                checks.expect(red_pixels(text_pdf, 1) > 50, "the text is red")

                group_pdf = outputs["group"]
                group_colours = [colour_at(group_pdf, 1, 50, 50), colour_at(group_pdf, 2, 50, 50),
                                 colour_at(group_pdf, 3, 100, 50)]
                last_text = page_text(group_pdf, 4)
                checks.expect(pdf_pages(group_pdf) == 4 and group_colours == [LIME, RED, MAGENTA],
                              f"group pages 5, 4, 3: TIFF pages 2 and 1, then the photo: {group_colours}")
                checks.expect("NOTE 90" in last_text and "NOTE 1\n" not in last_text,
                              f"group page 2 is the text's second page: {last_text[:60]!r}")

                mixed_pdf = outputs["mixed"]
                mixed_texts = [page_text(mixed_pdf, page).strip() for page in range(1, pdf_pages(mixed_pdf) + 1)]
                checks.expect(mixed_texts == ["REPORT THREE", "COVER SHEET", "REPORT ONE"],
                              f"a PDF member in a group: pages 4, 1, 2 across the text and the PDF: {mixed_texts}")

                errors = {request: " ".join(json.dumps(m.get("data")) for m in by_id.get(request, []))
                          for request in ("badimage", "badgroup", "midway01")}
                checks.expect("broken.png: Could not load the image file" in errors["badimage"],
                              f"an image that cannot load says so: {errors['badimage']}")
                checks.expect("../x" in errors["badgroup"] and "is not a plain file name" in errors["badgroup"],
                              f"a member named ../x is refused by name: {errors['badgroup']}")
                checks.expect(queues.jobs(queue["bad"]) == "", f"no job for either at the print system: "
                              f"{queues.jobs(queue['bad'])}")
                checks.expect(not os.path.exists(outputs["bad"]), "nothing reached the queue's file")
                checks.expect("broken.png: Could not load the image file" in errors["midway01"],
                              f"a member failing after a page was drawn says so: {errors['midway01']}")
                pending = subprocess.run(["lpstat", "-W", "not-completed", "-o", queue["midway"]], capture_output=True,
                                         text=True, env=queues.env).stdout.strip()
                checks.expect(pending == "" and not os.path.exists(outputs["midway"]),
                              f"the document begun is cancelled: nothing waits or reached the queue: {pending!r}")
                if os.environ.get("KALV_DRAWN_KEEP"):
                    for kind, path in outputs.items():
                        if os.path.exists(path):
                            subprocess.run(["cp", path, os.path.join(os.environ["KALV_DRAWN_KEEP"], kind + ".pdf")])
        finally:
            queues.remove_all()
    return checks.result()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--kalv", required=True)
    sys.exit(run(parser.parse_args().kalv))
