#!/usr/bin/env python3
"""Word and Excel documents and shell-printed files, end to end: the program
kalv prints zip jobs of them on the private cupsd, and what reaches the
printers is read back.

Checked, with documents LibreOffice makes here:
- from a page in headless Chromium: a 3-page .docx with range "2-3" reaches the
  IPP Everywhere printer as a PDF of pages 2 and 3;
- a password-protected Word document with a password that cannot be used fails
  with a clear error, and nothing reaches the printer;
- a workbook with sheets Summary and Data, each two pages with a one-cell print
  area: sheet_names ["summary"] prints Summary's two pages (print areas
  ignored), sheet_indexes [2] prints Data's;
- two office jobs sent at once both complete; a range past the last page is
  refused before anything prints; a Word document sent as file type 2 prints
  whole through LibreOffice;
- a PostScript file reaches a raw queue byte for byte, with its job id, and
  with copies 2 twice;
- the user's default printer (lpstat -d) is the same afterwards.

Usage: office_check.py --kalv PATH/kalv  (KALV_CUPS_RIG set by ctest)
"""
import argparse
import base64
import io
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "browser"))
from e2e_support import Checks, serve_page  # noqa: E402
from service import Service, cups_rig_environment  # noqa: E402
from webdriver import Browser, free_port  # noqa: E402
from wsclient import Connection, messages_until_closed  # noqa: E402

FILE_TYPE_DOCUMENT, FILE_TYPE_DOC, FILE_TYPE_XLS = 2, 3, 4


def make_fixtures(folder):
    files = {name: os.path.join(folder, name) for name in ("three.docx", "secret.doc", "book.xlsx")}
    subprocess.run([sys.executable, os.path.join(HERE, "office_fixtures.py"),
                    "writer", files["three.docx"], "3",
                    "writer", files["secret.doc"], "2", "s3cret",
                    "calc", files["book.xlsx"], "Summary,Data"], check=True, timeout=180)
    return files


def job_frame(request_id, printer, files):
    """A zip job: `files` is a list of (name, bytes, file-info options)."""
    archive = io.BytesIO()
    with zipfile.ZipFile(archive, "w") as z:
        metadata = []
        for name, data, info in files:
            z.writestr(name, data)
            metadata.append({"file_name": name, "copies": info.pop("copies", 1), **info})
        z.writestr("metadata.json", json.dumps(metadata))
    data = archive.getvalue()
    header = json.dumps({"type": 1, "name": printer}).encode()
    payload = len(data).to_bytes(4, "little") + data + header
    return b"cpj\x02" + payload + b"\x00\x00" + request_id.encode()


def find_ipp_document(spool, job_name, timeout=60):
    """The document the IPP Everywhere printer received for the job of that name."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for entry in os.listdir(spool):
            if entry.endswith(".env"):
                with open(os.path.join(spool, entry), errors="replace") as f:
                    if f"IPP_JOB_NAME={job_name}\n" in f.read():
                        return os.path.join(spool, entry[:-len(".env")] + ".doc")
        time.sleep(0.1)
    return None


def pdf_pages_text(path):
    """The text of each page of a PDF."""
    text = subprocess.run(["pdftotext", "-layout", path, "-"], capture_output=True, text=True).stdout
    return [page.strip() for page in text.split("\f") if page.strip()]


def printed(messages):
    data = [m.get("data") for m in messages]
    outcomes = [d.get("outcome") for d in data if isinstance(d, dict) and "outcome" in d]
    return all(m.get("type") == "message" for m in messages) and outcomes == ["printed"]


def errors_of(messages):
    return [m.get("data") for m in messages if m.get("type") != "message"]


def job_ids(messages):
    return {d.get("id") for d in (m.get("data") for m in messages) if isinstance(d, dict) and "state" in d}


def default_printer(env):
    return subprocess.run(["lpstat", "-d"], capture_output=True, text=True, env=env).stdout.strip()


def chromium_walk(checks, service, frame, spool, job_name, tmp):
    """The page sends the 3-page document with range 2-3 from Chromium."""
    page_port = free_port()
    pages = os.path.join(tmp, "pages")
    os.makedirs(pages)
    shutil.copy(os.path.join(HERE, "page.html"), pages)
    with open(os.path.join(pages, "job.bin"), "wb") as f:
        f.write(frame)
    page_server = serve_page(page_port, pages)
    service.write_site_lists(allow=[f"localhost:{page_port}"])
    home = os.path.join(tmp, "browser-home")
    os.makedirs(home)
    browser = None
    try:
        browser = Browser(home)
        browser.open(f"http://localhost:{page_port}/page.html?url=ws://localhost:{service.port}/")
        browser.wait_for("return window.kalvReady ? true : null")
        browser.run("window.sendJob('job.bin', 'range023'); return null;")
        result = browser.wait_for("return window.kalvResult", timeout=180)
    finally:
        if browser:
            browser.close()
        page_server.shutdown()
    messages = [json.loads(text) for text in result.get("received", [])]
    checks.expect(not result.get("timeout") and printed(messages),
                  f"Chromium: the range job printed: {[m.get('data') for m in messages][-3:]}")
    document = find_ipp_document(spool, job_name)
    texts = pdf_pages_text(document) if document else []
    # The queue stacks face up (its PPD: DefaultOutputOrder Reverse), so CUPS
    # itself sends the pages last first.
    checks.expect(len(texts) == 2 and sorted(t.split(" of ")[0] for t in texts) == ["Page 2", "Page 3"],
                  f"range 2-3 of 3 pages reached the printer as pages 2 and 3: {texts}")


def run(kalv):
    checks = Checks()
    rig = cups_rig_environment()
    spool = os.path.join(rig["KALV_CUPS_BASE"], "ipp-spool")
    sink = os.path.join(rig["KALV_CUPS_BASE"], "out", "sock.prn")
    lp_env = dict(os.environ, CUPS_SERVER=rig["CUPS_SERVER"])
    run_id = f"{random.getrandbits(40):x}"
    with tempfile.TemporaryDirectory(prefix="kalv-office-") as tmp:
        files = make_fixtures(tmp)
        read = {name: open(path, "rb").read() for name, path in files.items()}
        default_before = default_printer(lp_env)
        service = Service(kalv, env={"CUPS_SERVER": rig["CUPS_SERVER"]})
        try:
            service.start()
            name = lambda what: f"office-{run_id}-{what}"  # noqa: E731
            chromium_walk(checks, service, job_frame("range023", "everywhere", [
                ("three.docx", read["three.docx"], {"file_type": FILE_TYPE_DOC, "range": "2-3",
                                                    "doc_name": name("range")})]), spool, name("range"), tmp)

            service.write_site_lists(allow=["localhost:9"])
            connection = Connection(service.port, "http://localhost:9")
            postscript = f"%!PS-Adobe-3.0\n%%Title: kalv {run_id}\n/Helvetica findfont 20 scalefont setfont\n" \
                         f"72 720 moveto (kalv {run_id}) show\nshowpage\n%%EOF\n".encode()
            copies_ps = postscript.replace(b"(kalv ", b"(kalv copies ")
            # Not an envelope sealed for the session certificate, so it cannot
            # be opened: the file is tried without a password. (Printing with
            # a sealed password is shown in tests/e2e/printjobs.)
            wrong = base64.b64encode(b"not an envelope for this connection").decode()
            requests = {
                "twicedoc": ("everywhere", [("three.docx", read["three.docx"], {
                    "file_type": FILE_TYPE_DOC, "doc_name": name("twice")})]),
                "secretno": ("everywhere", [("secret.doc", read["secret.doc"], {
                    "file_type": FILE_TYPE_DOC, "password": wrong, "doc_name": name("wrong")})]),
                "sheetnam": ("everywhere", [("book.xlsx", read["book.xlsx"], {
                    "file_type": FILE_TYPE_XLS, "sheet_names": ["summary"], "doc_name": name("byname")})]),
                "sheetidx": ("everywhere", [("book.xlsx", read["book.xlsx"], {
                    "file_type": FILE_TYPE_XLS, "sheet_indexes": [2], "doc_name": name("byindex")})]),
                "badrange": ("everywhere", [("three.docx", read["three.docx"], {
                    "file_type": FILE_TYPE_DOC, "range": "1-4", "doc_name": name("badrange")})]),
                "asshell2": ("everywhere", [("three.docx", read["three.docx"], {
                    "file_type": FILE_TYPE_DOCUMENT, "doc_name": name("shell")})]),
                "postscri": ("rawsock", [("label.ps", postscript, {"doc_name": name("ps")})]),
                "pscopies": ("rawsock", [("copies.ps", copies_ps, {"doc_name": name("ps2"), "copies": 2})]),
            }
            # All at once: the office jobs wait for each other's conversion, and all complete.
            for request_id, (printer, job_files) in requests.items():
                connection.send_binary(job_frame(request_id, printer, job_files))
            messages = messages_until_closed(connection, list(requests), timeout=240)
            connection.close()

            checks.expect(printed(messages["twicedoc"]), "a second Word document sent meanwhile printed")
            document = find_ipp_document(spool, name("twice"))
            checks.expect(document and len(pdf_pages_text(document)) == 3, "... whole, all three pages")
            failures = errors_of(messages["secretno"])
            checks.expect(failures and any("password" in json.dumps(f) for f in failures),
                          f"a wrong password fails with a clear error: {failures}")
            checks.expect(find_ipp_document(spool, name("wrong"), timeout=2) is None,
                          "a wrong password leaves nothing at the printer")

            for request_id, what, sheet, other in (("sheetnam", "byname", "Summary", "Data"),
                                                  ("sheetidx", "byindex", "Data", "Summary")):
                checks.expect(printed(messages[request_id]), f"{request_id}: the workbook printed")
                document = find_ipp_document(spool, name(what))
                texts = pdf_pages_text(document) if document else []
                both = "\n".join(texts)
                checks.expect(len(texts) == 2 and f"Sheet {sheet}" in both and f"End of {sheet}" in both
                              and other not in both,
                              f"{request_id}: sheet {sheet} alone, both pages (print area ignored): {texts}")

            failures = errors_of(messages["badrange"])
            checks.expect(any("three.docx: Invalid Page Range" in json.dumps(f) for f in failures),
                          f"a range past the document's last page is refused: {failures}")
            checks.expect(find_ipp_document(spool, name("badrange"), timeout=2) is None,
                          "... and nothing reaches the printer")
            checks.expect(printed(messages["asshell2"]), "a Word document given as file type 2 printed")
            document = find_ipp_document(spool, name("shell"))
            checks.expect(document and len(pdf_pages_text(document)) == 3,
                          "... whole, through LibreOffice (CUPS cannot read it)")

            checks.expect(printed(messages["postscri"]), "the PostScript file printed")
            ids = job_ids(messages["postscri"])
            checks.expect(len(ids) == 1 and all(isinstance(i, int) and i > 0 for i in ids),
                          f"its job id is reported: {ids}")
            received = b""
            for _ in range(300):
                received = open(sink, "rb").read() if os.path.exists(sink) else b""
                if postscript in received and received.count(copies_ps) >= 2:
                    break
                time.sleep(0.05)
            checks.expect(received.count(postscript) == 1, "the PostScript file reached the queue as it is")
            checks.expect(printed(messages["pscopies"]) and received.count(copies_ps) == 2,
                          f"copies 2: the file twice, in one job ({received.count(copies_ps)})")
            checks.expect(default_printer(lp_env) == default_before,
                          f"the default printer is unchanged: {default_before!r}")
        finally:
            service.cleanup()
    return checks.result()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--kalv", required=True)
    sys.exit(run(parser.parse_args().kalv))
