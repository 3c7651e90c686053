#!/usr/bin/env python3
"""SIGTERM stops the program kalv in order after each kind of job a page can
run, whatever the libraries that job loaded did to the signals: a scan (SANE's
test backend), a print job (a raw queue of the private cupsd), an office
conversion (LibreOffice) and a camera job (a video file standing in for the
camera, its window clicked on an X display). Each on a fresh service: the
job completes, then SIGTERM closes the still-connected page with 1001, logs
the stop and ends the program by that signal.

Run under xvfb-run: stop_after_jobs_check.py --kalv PATH --make-video PATH
(KALV_CUPS_RIG set by ctest)
"""
import argparse
import io
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "browser"))
sys.path.insert(0, os.path.join(HERE, "..", "office"))
sys.path.insert(0, os.path.join(HERE, "..", "video"))
from e2e_support import Checks  # noqa: E402
from office_check import FILE_TYPE_DOC, job_frame, printed  # noqa: E402
from service import Service, cups_rig_environment, private_sane_config  # noqa: E402
from video_check import CameraPage, click_capture, replies, scan_job, wait_camera  # noqa: E402

ORIGIN = "http://localhost:8124"
CAMERA = "Vendor Cam: Front"

# The smallest Word document LibreOffice opens: one paragraph.
DOCX_PARTS = {
    "[Content_Types].xml":
        '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/'
        'content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.'
        'relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName='
        '"/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.'
        'document.main+xml"/></Types>',
    "_rels/.rels":
        '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/'
        '2006/relationships"><Relationship Id="r1" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
        'relationships/officeDocument" Target="word/document.xml"/></Relationships>',
    "word/document.xml":
        '<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/'
        'wordprocessingml/2006/main"><w:body><w:p><w:r><w:t>kalv stop check</w:t></w:r></w:p></w:body>'
        '</w:document>',
}


def small_docx():
    data = io.BytesIO()
    with zipfile.ZipFile(data, "w") as archive:
        for name, text in DOCX_PARTS.items():
            archive.writestr(name, text)
    return data.getvalue()


def closed_normally(messages):
    """No error among the request's messages, and its closing message came."""
    texts = [m for m in messages if isinstance(m, dict)]
    return bool(texts) and texts[-1].get("last") is True and all(m.get("type") != "error" for m in texts)


def a_scan(page, service):
    scan_job(page, "scan0001", scanner_name="test:0", resolution=75, output_image_format=1)
    messages = replies(page, "scan0001", timeout=60)
    return closed_normally(messages) and any(isinstance(m, bytes) for m in messages)


def a_print_job(page, service):
    postscript = b"%!PS-Adobe-3.0\n72 720 moveto (kalv stop check) show\nshowpage\n%%EOF\n"
    page.connection.send_binary(job_frame("print001", "rawsock", [("label.ps", postscript, {})]))
    return printed([m for m in replies(page, "print001", timeout=120) if isinstance(m, dict)])


def an_office_conversion(page, service):
    page.connection.send_binary(job_frame("office01", "everywhere", [
        ("stop.docx", small_docx(), {"file_type": FILE_TYPE_DOC})]))
    return printed([m for m in replies(page, "office01", timeout=240) if isinstance(m, dict)])


def a_camera_job(page, service):
    scan_job(page, "camera01", use_video_device=True, video_device_name=CAMERA, output_image_format=0)
    window = wait_camera()
    if not window:
        return False
    click_capture(window)
    messages = replies(page, "camera01", timeout=60)
    return closed_normally(messages) and any(isinstance(m, bytes) for m in messages)


class ClosingPage(CameraPage):
    """A page that also reads the code of the close frame the service sends."""

    def _read_message(self):
        connection = self.connection
        head = connection._read_exactly(2)
        if head[0] & 0x0F != 8:
            connection.buffer = head + connection.buffer
            return super()._read_message()
        payload = connection._read_exactly(head[1] & 0x7F)
        return "close", int.from_bytes(payload[:2], "big") if len(payload) >= 2 else None


def last_event(page, timeout=30):
    """The page's last event once its connection has ended."""
    deadline = time.monotonic() + timeout
    event = None
    while time.monotonic() < deadline:
        try:
            event = page.events.get(timeout=max(deadline - time.monotonic(), 0.01))
        except Exception:  # noqa: BLE001 - queue.Empty: the connection did not end
            break
        if event[0] in ("close", "error"):
            break
    return event


def stop_after(checks, kalv, what, job, env):
    service = Service(kalv, display=os.environ["DISPLAY"], env=env)
    page = None
    try:
        service.start()
        service.write_site_lists(allow=[ORIGIN.split("//", 1)[1], CAMERA])
        page = ClosingPage(service.port, ORIGIN)
        checks.expect(job(page, service), f"{what}: the job completes")
        service.proc.send_signal(signal.SIGTERM)
        try:
            code = service.proc.wait(30)
        except subprocess.TimeoutExpired:
            code = None
        checks.expect(code == -signal.SIGTERM, f"{what}: SIGTERM ends the program by that signal: {code}")
        closing = last_event(page)
        checks.expect(closing == ("close", 1001), f"{what}: the page is closed with 1001: {closing}")
        log = service.log_text()
        checks.expect("Info] Stopping: SIGTERM received" in log, f"{what}: the stop is logged")
        return log
    finally:
        if page:
            page.close()
        service.cleanup()


def run(kalv, make_video):
    checks = Checks()
    rig = cups_rig_environment()
    folder = tempfile.mkdtemp(prefix="kalv-stop-")
    os.chmod(folder, 0o755)
    sane = os.path.join(folder, "sane")
    private_sane_config(sane)
    video = os.path.join(folder, CAMERA + ".avi")
    subprocess.run([make_video, video, "320", "240"], check=True)
    os.chmod(video, 0o644)
    env = {"CUPS_SERVER": rig["CUPS_SERVER"], "SANE_CONFIG_DIR": sane, "KALV_TEST_VIDEO_FILE": video}
    logs = []
    try:
        for what, job in (("a scan", a_scan), ("a print job", a_print_job),
                          ("an office conversion", an_office_conversion), ("a camera job", a_camera_job)):
            try:
                logs.append(stop_after(checks, kalv, what, job, env))
            except Exception as error:  # noqa: BLE001 - reported as a failed check
                checks.expect(False, f"{what}: {error}")
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    if checks.failed:
        print("\n".join(logs))
    return checks.result()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--kalv", required=True)
    parser.add_argument("--make-video", required=True)
    args = parser.parse_args()
    sys.exit(run(args.kalv, args.make_video))
