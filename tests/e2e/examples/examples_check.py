#!/usr/bin/env python3
"""The example pages (examples/), loaded in a real browser from a local web
server, against the program kalv over wss on its main port, as a fresh user
has it: kalv runs as an unprivileged user whose Firefox profile lives in
~/.config/mozilla/firefox, and it installs its certificate authority at
start; the browser gets no certificate flag. One kalv and one browser serve
every page in turn; each page runs by itself (?auto=1) and tells its result
in window.kalvExample.

index.html (the protocol by hand) lists the printers with their papers and
prints a raw job with copies 2 to the rig's socket queue: "Parsing OK", the
job's statuses with the outcome "printed", the done message and the closing
message, and the bytes exactly twice in the queue's sink.

The pages that use kalv-client.js, each checked by what reached the printer
or came back:
  raw-label       the label twice in the socket queue's sink
  pdf             pages 1 and 3 of the three A2 pages, on Letter, fitted
  image-and-text  two queue jobs on the IPP printer: the picture, the text
  job-group       the picture on the IPP printer, the text on a file queue,
                  each followed to its outcome by its job index
  printer-events  a queue added and removed by the test, seen as events
  scan            one PDF page from SANE's test backend
  tcp-session     a line to a listener of the test and its answer back

Usage: examples_check.py --kalv PATH/kalv --browser chromium|firefox
       (KALV_CUPS_RIG set by ctest)
"""
import argparse
import base64
import json
import os
import random
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "browser"))
sys.path.insert(0, os.path.join(HERE, "..", "printjobs"))
from e2e_support import Checks, serve_page  # noqa: E402
from firefox import FirefoxBrowser  # noqa: E402
from service import Service, add_passthrough_queue, cups_rig_environment, private_sane_config  # noqa: E402
from webdriver import Browser, free_port  # noqa: E402

EXAMPLES = os.path.join(HERE, "..", "..", "..", "examples")
PROFILE = "kalvtest.default-esr"


def make_firefox_profile(service):
    """The profile folder and profiles.ini, where Firefox puts them for a new account."""
    service.make_dir(".config", "mozilla", "firefox", PROFILE)
    root = os.path.join(service.dirs["home"], ".config", "mozilla", "firefox")
    service.write_file(os.path.join(root, "profiles.ini"),
                       f"[Profile0]\nName=default-esr\nIsRelative=1\nPath={PROFILE}\nDefault=1\n\n"
                       "[General]\nStartWithLastProfile=1\nVersion=2\n")
    return os.path.join(root, PROFILE)


def sink_count(path, data, expected, timeout=30):
    """How often `data` stands in the sink, waiting until it reaches `expected`."""
    deadline = time.monotonic() + timeout
    count = 0
    while time.monotonic() < deadline:
        count = open(path, "rb").read().count(data) if os.path.exists(path) else 0
        if count >= expected:
            break
        time.sleep(0.05)
    return count


def wait_until(probe, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = probe()
        if value:
            return value
        time.sleep(0.1)
    return probe()


def page_texts(pdf_path):
    info = subprocess.run(["pdfinfo", pdf_path], capture_output=True, text=True).stdout
    pages = int(next((line.split()[-1] for line in info.splitlines() if line.startswith("Pages:")), "0"))
    return [subprocess.run(["pdftotext", "-q", "-f", str(p), "-l", str(p), pdf_path, "-"],
                           capture_output=True, text=True).stdout.strip() for p in range(1, pages + 1)]


def page_sizes(pdf_path):
    """Each page's size in points, as pdfinfo tells it."""
    info = subprocess.run(["pdfinfo", "-f", "1", "-l", "99", pdf_path], capture_output=True, text=True).stdout
    return [(round(float(w)), round(float(h))) for w, h in re.findall(r"Page +\d+ size: +([\d.]+) x ([\d.]+)", info)]


def word_boxes(pdf_path, word):
    """(page, xMin, yMin, xMax, yMax) of every `word` pdftotext finds."""
    html = subprocess.run(["pdftotext", "-q", "-bbox", pdf_path, "-"], capture_output=True, text=True).stdout
    boxes = []
    for page, text in enumerate(html.split("<page ")[1:], start=1):
        for box in re.findall(r'<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">' +
                              re.escape(word) + "</word>", text):
            boxes.append((page, *map(float, box)))
    return boxes


def image_sizes(pdf_path):
    """(width, height) of every image the PDF holds, as pdfimages lists them."""
    rows = subprocess.run(["pdfimages", "-list", pdf_path], capture_output=True, text=True).stdout.splitlines()[2:]
    return [(int(row.split()[3]), int(row.split()[4])) for row in rows if len(row.split()) > 4]


def ipp_documents(spool, job_name):
    """The documents the IPP printer kept for the job name."""
    found = []
    for name in sorted(os.listdir(spool)):
        if name.endswith(".env") and f"IPP_JOB_NAME={job_name}\n" in open(os.path.join(spool, name)).read():
            found.append(os.path.join(spool, name[:-4] + ".doc"))
    return found


class LineEcho:
    """A TCP peer on loopback: takes one connection, reads one line and
    answers "echo: " and that line."""

    def __init__(self):
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        self.received = None
        self.peer_closed = threading.Event()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        self.server.settimeout(120)
        try:
            connection, _ = self.server.accept()
        except OSError:
            return
        with connection:
            connection.settimeout(60)
            data = b""
            while b"\n" not in data:
                chunk = connection.recv(4096)
                if not chunk:
                    return
                data += chunk
            self.received = data.decode()
            connection.sendall(b"echo: " + data)
            while connection.recv(4096):
                pass
            self.peer_closed.set()

    def close(self):
        self.server.close()


class PageRun:
    """Opens example pages in the browser, served from examples/, against the service."""

    def __init__(self, browser, page_port, service_port):
        self.browser = browser
        self.page_port = page_port
        self.service_port = service_port

    def open(self, page, **params):
        query = urllib.parse.urlencode(dict(url=f"wss://localhost:{self.service_port}/", auto="1", **params))
        self.browser.open(f"http://localhost:{self.page_port}/{page}?{query}")

    def wait_step(self, step, timeout=60):
        return self.browser.wait_for(f"const e = window.kalvExample; return e && e.steps.includes({json.dumps(step)})"
                                     " ? true : null", timeout=timeout)

    def finished(self, timeout=120):
        return self.browser.wait_for("const e = window.kalvExample;"
                                     "return e && ['done', 'error'].includes(e.state) ? e : null;", timeout=timeout)

    def run(self, page, **params):
        self.open(page, **params)
        return self.finished()


def check_index(checks, pages, sink):
    label = f"^XA^FO50,50^FDexample {random.getrandbits(48):x}^FS^XZ\r\n"
    query = urllib.parse.urlencode({"url": f"wss://localhost:{pages.service_port}/", "printer": "rawsock",
                                    "copies": "2", "data": label, "auto": "1"})
    pages.browser.open(f"http://localhost:{pages.page_port}/index.html?{query}")
    result = pages.browser.wait_for(
        "const e = window.kalvExample;"
        "return e && ['done', 'error', 'closed'].includes(e.state) ? e : null;", timeout=120)
    log = result["log"]
    checks.expect(result["state"] == "done", f"index: the page ran to the end: {result['state']} {result['close']}")
    checks.expect(log and log[0].get("connection") == "CONNECTED",
                  f"index: wss admitted with no certificate step: {log[:1]}")
    checks.expect({"capture", "rawsock", "everywhere"} <= set(result["printers"]),
                  f"index: the printers are listed: {result['printers']}")
    checks.expect(all(result["papers"].get(name) for name in ("capture", "everywhere")),
                  f"index: each printer's papers: { {k: len(v) for k, v in result['papers'].items()} }")

    job = [m for m in log if str(m.get("id", "")).startswith("job")]
    data = [m.get("data") for m in job]
    checks.expect(data and data[0] == {"result": "Parsing OK. Starting printing"}, f"index: parsing first: {data[:1]}")
    outcomes = [d.get("outcome") for d in data if isinstance(d, dict) and "outcome" in d]
    checks.expect(outcomes == ["printed"], f"index: the job's statuses end printed: {outcomes}")
    checks.expect(len(job) >= 2 and data[-2] == {"result": "ClientPrintJob done"}
                  and job[-1].get("last") is True and "data" not in job[-1],
                  f"index: done, then the closing message: {json.dumps(job[-2:])}")
    checks.expect(all(m.get("type") == "message" for m in job), "index: no error for the job")
    count = sink_count(sink, label.encode(), 2)
    checks.expect(count == 2, f"index: copies 2: the label reached the queue exactly twice ({count})")


def printed(result, count):
    """Whether a page's print job ended well with `count` queue jobs printed."""
    job = result.get("result") or {}
    return (result["state"] == "done" and job.get("ok") is True and job.get("finished") is True and
            [o["outcome"] for o in job.get("outcomes", [])] == ["printed"] * count)


def summary(result):
    job = result.get("result") or {}
    return json.dumps({"state": result["state"], "error": result.get("error"),
                       "outcomes": job.get("outcomes"), "errors": job.get("errors")})


def check_raw_label(checks, pages, sink, run_id):
    zpl = f"^XA^FO50,50^FDlabel {run_id}^FS^XZ"
    result = pages.run("raw-label.html", printer="rawsock", copies="2", zpl=zpl)
    checks.expect(printed(result, 1), f"raw-label: printed: {summary(result)}")
    count = sink_count(sink, (zpl + "\r\n").encode(), 2)
    checks.expect(count == 2, f"raw-label: the label with CR LF reached the queue exactly twice ({count})")


def check_pdf(checks, pages, file_queue, file_output):
    result = pages.run("pdf.html", printer=file_queue, paper="Letter", range="1,3")
    checks.expect(printed(result, 1), f"pdf: printed: {summary(result)}")
    texts = wait_until(lambda: os.path.exists(file_output) and page_texts(file_output))
    checks.expect(texts == ["Page one", "Page three"], f"pdf: range 1,3 gives pages 1 and 3: {texts}")
    sizes = page_sizes(file_output) if texts else []
    checks.expect(sizes == [(612, 792), (612, 792)], f"pdf: both on Letter: {sizes}")
    # The text is 28 points high on the A2 page, which is about 0.47 times
    # Letter's size: fitted, it shrinks to about 13 and stays on the paper.
    boxes = word_boxes(file_output, "Page") if texts else []
    heights = [round(y_max - y_min, 1) for _, _, y_min, _, y_max in boxes]
    checks.expect(len(boxes) == 2 and all(9 < h < 17 for h in heights) and
                  all(x_max <= 612 and y_max <= 792 for _, _, _, x_max, y_max in boxes),
                  f"pdf: fitted to the page: the text shrank with it and is on the paper: {boxes}")


def check_image_and_text(checks, pages, spool, run_id):
    name = f"image-text {run_id}"
    text = f"Notes {run_id}"
    result = pages.run("image-and-text.html", printer="everywhere", name=name, text=text)
    checks.expect(printed(result, 2), f"image-and-text: two queue jobs printed: {summary(result)}")
    images = wait_until(lambda: ipp_documents(spool, f"{name} image"))
    checks.expect(len(images) == 1 and len(page_texts(images[0])) == 1 and image_sizes(images[0]),
                  f"image-and-text: the picture reached the printer as one page with an image: "
                  f"{[(page_texts(d), image_sizes(d)) for d in images]}")
    texts = wait_until(lambda: ipp_documents(spool, f"{name} text"))
    checks.expect(len(texts) == 1 and text in page_texts(texts[0])[0],
                  f"image-and-text: the text reached the printer: {[page_texts(d) for d in texts]}")


def check_job_group(checks, pages, spool, file_queue, file_output, run_id):
    name = f"group {run_id}"
    text = f"Group text {run_id}"
    result = pages.run("job-group.html", printer0="everywhere", printer1=file_queue, name=name, text=text)
    checks.expect(printed(result, 2), f"job-group: printed: {summary(result)}")
    jobs = (result.get("result") or {}).get("jobs") or []
    checks.expect([(job["index"], job["ok"], [o["outcome"] for o in job["outcomes"]]) for job in jobs] ==
                  [(0, True, ["printed"]), (1, True, ["printed"])],
                  f"job-group: each job followed to its outcome by its index: {jobs}")
    images = wait_until(lambda: ipp_documents(spool, f"{name} image"))
    checks.expect(len(images) == 1 and image_sizes(images[0]),
                  f"job-group: job 0's picture reached the IPP printer: {images}")
    texts = wait_until(lambda: os.path.exists(file_output) and text in " ".join(page_texts(file_output)))
    checks.expect(texts, f"job-group: job 1's text reached the file queue: {page_texts(file_output)}")


def check_printer_events(checks, pages, cups_env, run_id):
    queue = f"examples-event-{run_id}"
    pages.open("printer-events.html", until=queue)
    pages.wait_step("watching")
    subprocess.run(["lpadmin", "-p", queue, "-E", "-v", "file:/dev/null", "-m", "raw"], check=True, env=cups_env)
    pages.wait_step(f"on_printer_creation: {queue}")
    subprocess.run(["lpadmin", "-x", queue], check=True, env=cups_env)
    result = pages.finished(timeout=60)
    events = (result.get("result") or {}).get("events") or []
    kinds = [event["kind"] for event in events if event.get("name") == queue]
    checks.expect(result["state"] == "done" and "stopped" in result["steps"],
                  f"printer-events: the watches closed: {result['state']} {result.get('error')}")
    checks.expect("on_printer_creation" in kinds and "on_printer_deletion" in kinds and
                  kinds.index("on_printer_creation") < kinds.index("on_printer_deletion"),
                  f"printer-events: the queue added, then removed: {kinds}")


def check_scan(checks, pages, tmp):
    result = pages.run("scan.html", scanner="test:0")
    scan = result.get("result") or {}
    checks.expect(result["state"] == "done" and "test:0" in scan.get("scanners", []),
                  f"scan: scanned from the test backend: {result['state']} {result.get('error')}")
    pdf = base64.b64decode(scan.get("pdf", ""))
    path = os.path.join(tmp, "scan.pdf")
    with open(path, "wb") as f:
        f.write(pdf)
    sizes = image_sizes(path) if pdf.startswith(b"%PDF") else []
    checks.expect(len(page_texts(path)) == 1 and len(sizes) == 1 and len(pdf) == scan.get("size"),
                  f"scan: one PDF page holding the scanned image: {len(pdf)} bytes, images {sizes}")


def check_tcp_session(checks, pages, peer, run_id):
    line = f"hello {run_id}"
    result = pages.run("tcp-session.html", address="127.0.0.1", port=str(peer.port), line=line)
    answer = (result.get("result") or {}).get("answer")
    checks.expect(result["state"] == "done" and "closed" in result["steps"],
                  f"tcp-session: opened and closed: {result['state']} {result.get('error')}")
    checks.expect(peer.received == line + "\n", f"tcp-session: the line reached the peer: {peer.received!r}")
    checks.expect(answer == f"echo: {line}\n", f"tcp-session: the answer came back: {answer!r}")
    checks.expect(peer.peer_closed.wait(10), "tcp-session: closing the session closed the connection")


def run(kalv, browser_name):
    checks = Checks()
    rig = cups_rig_environment()
    cups_env = dict(os.environ, CUPS_SERVER=rig["CUPS_SERVER"])
    base = rig["KALV_CUPS_BASE"]
    sink = os.path.join(base, "out", "sock.prn")
    spool = os.path.join(base, "ipp-spool")
    run_id = f"{random.getrandbits(40):x}"
    file_queue = f"examples-{run_id}"
    file_output = add_passthrough_queue(rig, file_queue)
    peer = LineEcho()
    page_port = free_port()
    page_server = serve_page(page_port, EXAMPLES)
    service = Service(kalv, env={"CUPS_SERVER": rig["CUPS_SERVER"]})
    private_sane_config(os.path.join(service.base, "sane"))
    service.extra_env["SANE_CONFIG_DIR"] = os.path.join(service.base, "sane")
    browser = None
    try:
        with tempfile.TemporaryDirectory(prefix="kalv-examples-") as tmp:
            profile = make_firefox_profile(service) if browser_name == "firefox" else None
            service.start()
            service.write_site_lists(allow=[f"localhost:{page_port}", f"127.0.0.1:{peer.port}"])
            home = service.dirs["home"]
            browser = FirefoxBrowser(home, profile, user=service.user) if browser_name == "firefox" else Browser(home)
            pages = PageRun(browser, page_port, service.port)
            check_index(checks, pages, sink)
            check_raw_label(checks, pages, sink, run_id)
            check_pdf(checks, pages, file_queue, file_output)
            check_image_and_text(checks, pages, spool, run_id)
            check_job_group(checks, pages, spool, file_queue, file_output, run_id)
            check_printer_events(checks, pages, cups_env, run_id)
            check_scan(checks, pages, tmp)
            check_tcp_session(checks, pages, peer, run_id)
    finally:
        if browser:
            browser.close()
        log_text = service.log_text()
        service.cleanup()
        page_server.shutdown()
        peer.close()
        subprocess.run(["lpadmin", "-x", file_queue], env=cups_env)
    if checks.failed:
        print(log_text)
    return checks.result()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--kalv", required=True)
    parser.add_argument("--browser", choices=["chromium", "firefox"], required=True)
    args = parser.parse_args()
    sys.exit(run(args.kalv, args.browser))
