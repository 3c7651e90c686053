#!/usr/bin/env python3
"""Scan jobs from a camera on the real kalv, on an X display. A Motion-JPEG
file stands in for the camera (KALV_TEST_VIDEO_FILE names it; the program
lists it as a video input named after the file). Without it, this machine
has no video inputs: "video_input_list" answers an empty list.

Checked, from a Python page (and from a page in headless Chromium for a PNG):
the camera window is the frame's size and 64 pixels taller, always
on top, with its capture button centred under the picture (screenshots go to
/tmp/kalv-shots); a second video job while the window is up gets an error at
once; a click on the button gives "Parsing OK. Starting scanning", then one
binary message with the picture in the job's format, then the closing
message: JPG as the frame was encoded, a grey PDF turned a quarter clockwise
whose page is the frame at 96 dpi; Escape closes the window and the job ends
with "Video scan job was canceled by the user"; a camera named "Product:
Function" is refused until the allow list holds its name, then admitted.

Run under xvfb-run: video_check.py --kalv PATH --make-video PATH [--shots DIR]
"""
import argparse
import json
import os
import queue
import re
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "browser"))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))
from desktop_check import screenshot, xdotool  # noqa: E402
from e2e_support import Checks, serve_page  # noqa: E402
from print_dialog_check import Page  # noqa: E402
from service import Service  # noqa: E402
from webdriver import Browser, free_port  # noqa: E402

ORIGIN = "http://localhost:8123"
CAMERA = "kalv-test-camera"
WIDTH, HEIGHT = 320, 240
BUTTON = 64
PARSING_OK = {"result": "Parsing OK. Starting scanning"}
CANCELED = "Video scan job was canceled by the user"
BUSY = "Could not perform video scan job. Another video scan job is using the camera."


class CameraPage(Page):
    """A page that also keeps the binary messages, joined from their frames."""

    def _read_message(self):
        connection = self.connection
        opcode, parts = None, []
        while True:
            first, second = connection._read_exactly(2)
            length = second & 0x7F
            if length == 126:
                length = struct.unpack(">H", connection._read_exactly(2))[0]
            elif length == 127:
                length = struct.unpack(">Q", connection._read_exactly(8))[0]
            payload = connection._read_exactly(length)
            if first & 0x0F == 8:
                return "close", None
            if first & 0x0F in (9, 10):  # ping and pong carry no message
                continue
            opcode = opcode or first & 0x0F
            parts.append(payload)
            if first & 0x80:
                data = b"".join(parts)
                return ("binary", data) if opcode == 2 else ("text", data.decode())

    def _read(self):
        while True:
            try:
                event = self._read_message()
            except OSError as error:
                self.events.put(("error", str(error)))
                return
            self.events.put(event)
            if event[0] == "close":
                return


def scan_job(page, request_id, **data):
    page.connection.send_text(json.dumps({"id": request_id, "type": "scan_job", "data": json.dumps(data)}))


def replies(page, request_id, timeout):
    """Text messages of the request as dicts and binary messages as bytes, up to the closing message."""
    found = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            kind, value = page.events.get(timeout=max(deadline - time.monotonic(), 0.01))
        except queue.Empty:
            break
        if kind == "binary":
            found.append(value)
            continue
        if kind != "text":
            found.append((kind, value))
            break
        message = json.loads(value)
        if message.get("id") != request_id:
            continue
        found.append(message)
        if message.get("last") is True:
            break
    return found


def camera_windows():
    """(window, x, y, width, height) of the program's visible windows of the camera's size."""
    found = []
    for window in xdotool("search", "--onlyvisible", "--classname", "^kalv$").split():
        values = dict(line.split("=", 1) for line in xdotool("getwindowgeometry", "--shell", window).split())
        geometry = tuple(int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
        if geometry[2:] == (WIDTH, HEIGHT + BUTTON):
            found.append((window, *geometry))
    return found


def wait_camera(present=True, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = camera_windows()
        if bool(found) == present:
            if present:
                time.sleep(0.8)  # a few preview frames drawn
            return found[0] if found else True
        time.sleep(0.1)
    return None


def magick(*args):
    return subprocess.run(["convert", *args], capture_output=True, text=True).stdout.strip()


def colour_at(path, x, y):
    """(red, green, blue) of the pixel at x, y of an image file."""
    text = magick(path, "-format", f"%[fx:int(255*p{{{x},{y}}}.r)],%[fx:int(255*p{{{x},{y}}}.g)],"
                                    f"%[fx:int(255*p{{{x},{y}}}.b)]", "info:")
    return tuple(int(v) for v in text.split(",")) if re.fullmatch(r"\d+,\d+,\d+", text) else None


def reddish(c):
    return c is not None and c[0] > 180 and c[2] < 80


def bluish(c):
    return c is not None and c[2] > 180 and c[0] < 80


def check_window(checks, shots, window):
    _, x, y, width, height = window
    shot = screenshot(shots, "camera-window.png")
    checks.expect((width, height) == (WIDTH, HEIGHT + BUTTON),
                  f"the window is the frame's size and {BUTTON} px taller: {width} x {height}")
    # The live picture: red on the left, blue on the right, as the camera sends.
    checks.expect(reddish(colour_at(shot, x + 40, y + HEIGHT // 2)), "the picture's left half is red on screen")
    checks.expect(bluish(colour_at(shot, x + WIDTH - 40, y + HEIGHT // 2)), "the picture's right half is blue")
    # Below it the dark strip with the button's light camera drawn in its middle.
    checks.expect(colour_at(shot, x + 8, y + HEIGHT + 32) == (0x33, 0x33, 0x33), "a dark grey strip under it")
    middle = colour_at(shot, x + WIDTH // 2, y + HEIGHT + 32 - 12)
    checks.expect(middle is not None and min(middle) > 180, f"the camera button centred in the strip: {middle}")


def click_capture(window):
    _, x, y, _, _ = window
    xdotool("mousemove", str(x + WIDTH // 2), str(y + HEIGHT + BUTTON // 2))
    time.sleep(0.2)
    xdotool("click", "1")


def check_result(checks, what, request_id, messages, check_bytes):
    """A binary message is the picture followed by the request's id."""
    binaries = [m for m in messages if isinstance(m, bytes)]
    checks.expect(all(b.endswith(request_id.encode()) for b in binaries), f"{what}: the request id ends the picture")
    checks.expect(len(messages) == 3 and messages[0].get("data") == PARSING_OK and len(binaries) == 1
                  and messages[1] is binaries[0] and messages[2].get("last") is True,
                  f"{what}: Parsing OK, one binary message, the closing message: "
                  f"{[m if not isinstance(m, bytes) else len(m) for m in messages]}")
    if binaries:
        check_bytes(binaries[0][:-len(request_id)])


def list_inputs(page, request_id):
    page.connection.send_text(json.dumps({"id": request_id, "type": "video_input_list", "data": "{}"}))
    return page.request(request_id, timeout=20)


def check_no_inputs_here(checks, kalv):
    service = Service(kalv)
    page = None
    try:
        service.start()
        service.write_site_lists(allow=[ORIGIN.split("//", 1)[1]])
        page = Page(service.port, ORIGIN)
        messages = list_inputs(page, "empty1")
        checks.expect(messages and messages[0].get("data") == {"result": []},
                      f"this machine has no video inputs: {messages}")
    finally:
        if page:
            page.close()
        service.stop()
        service.cleanup()


def from_chromium(checks, service):
    """A page in headless Chromium lists the inputs and takes a PNG picture;
    the click on the camera window is the user's."""
    page_port = free_port()
    page_server = serve_page(page_port, HERE)
    browser = None
    try:
        service.write_site_lists(allow=[f"localhost:{page_port}", CAMERA])
        browser = Browser(service.dirs["home"])
        browser.open(f"http://localhost:{page_port}/page.html?url=ws://localhost:{service.port}/&camera={CAMERA}")
        window = wait_camera()
        checks.expect(window is not None, "Chromium: the page's video job opens the camera window")
        if window:
            click_capture(window)
        result = browser.wait_for("return window.kalvResult", timeout=60)
        received = result.get("received", [])[1:]
        listed = [m for m in received if m.get("id") == "vlist001"]
        checks.expect(listed and listed[0].get("data") == {"result": [CAMERA]},
                      f"Chromium: the page reads the video inputs: {listed}")
        png = [m for m in received if m.get("id") == "vpng0001"]
        kinds = ["binary" if m.get("binary") else m.get("type") for m in png]
        checks.expect(kinds == ["message", "binary", "message"] and png[1]["head"] == "89504e47",
                      f"Chromium: Parsing OK, one PNG picture, the closing message: {png}")
    finally:
        if browser:
            browser.close()
        page_server.shutdown()


def names_with_a_colon(checks, kalv, make_video, folder):
    """UVC cameras name themselves "Product: Function": such a name is
    admitted when the allow list holds it (in any letter case), and refused
    while it does not."""
    for name in ("Integrated Camera: Integrated C", "Vendor Cam: Front"):
        video = os.path.join(folder, name + ".avi")
        subprocess.run([make_video, video, str(WIDTH), str(HEIGHT)], check=True)
        os.chmod(video, 0o644)
        service = Service(kalv, display=os.environ["DISPLAY"], env={"KALV_TEST_VIDEO_FILE": video})
        page = None
        try:
            service.start()
            service.write_site_lists(allow=[ORIGIN.split("//", 1)[1]])
            page = CameraPage(service.port, ORIGIN)
            scan_job(page, "colon001", use_video_device=True, video_device_name=name)
            refused = replies(page, "colon001", timeout=15)
            checks.expect([m.get("type") for m in refused] == ["error", "message"] and refused[0].get("data") ==
                          f"Cannot perform video scan job because the device name `{name}` is not in the allow list.",
                          f"{name}: refused while the allow list lacks it: {refused}")
            service.write_site_lists(allow=[ORIGIN.split("//", 1)[1], name.lower()])
            scan_job(page, "colon002", use_video_device=True, video_device_name=name)
            window = wait_camera()
            checks.expect(window is not None, f"{name}: admitted once the allow list holds it")
            if window:
                click_capture(window)
                check_result(checks, name, "colon002", replies(page, "colon002", timeout=30),
                             lambda data: checks.expect(data[:3] == b"\xff\xd8\xff", f"{name}: a JPEG picture"))
        finally:
            if page:
                page.close()
            service.cleanup()


def run(kalv, make_video, shots):
    checks = Checks()
    os.makedirs(shots, exist_ok=True)
    check_no_inputs_here(checks, kalv)

    folder = tempfile.mkdtemp(prefix="kalv-video-")
    os.chmod(folder, 0o755)
    video = os.path.join(folder, CAMERA + ".avi")
    subprocess.run([make_video, video, str(WIDTH), str(HEIGHT)], check=True)
    os.chmod(video, 0o644)
    service = Service(kalv, display=os.environ["DISPLAY"], env={"KALV_TEST_VIDEO_FILE": video})
    page = other = None
    try:
        service.start()
        service.write_site_lists(allow=[ORIGIN.split("//", 1)[1], CAMERA, "Missing Camera"])
        page = CameraPage(service.port, ORIGIN)
        other = CameraPage(service.port, ORIGIN)
        listed = list_inputs(page, "list1")
        checks.expect(listed and listed[0].get("data") == {"result": [CAMERA]}, f"the stand-in is listed: {listed}")

        # A device name the user has not allowed is refused before any window.
        scan_job(page, "refused1", use_video_device=True, video_device_name="Elsewhere Camera")
        refused = replies(page, "refused1", timeout=15)
        checks.expect([m.get("type") for m in refused] == ["error", "message"] and refused[0].get("data") ==
                      "Cannot perform video scan job because the device name `Elsewhere Camera` is not in the "
                      "allow list.", f"a device name outside the allow list is refused: {refused}")

        # A name that no video input has: refused before "Parsing OK", as a scanner would be.
        scan_job(page, "missing1", use_video_device=True, video_device_name="Missing Camera")
        missing = replies(page, "missing1", timeout=15)
        checks.expect([m.get("type") for m in missing] == ["error", "message"] and missing[0].get("data") ==
                      "Could not perform video scan job. Video device name `Missing Camera` was not found.",
                      f"a device that is not there: {missing}")

        # JPG, captured with a click; meanwhile a second job is refused.
        scan_job(page, "jpgcap01", use_video_device=True, video_device_name=CAMERA.upper(), output_image_format=0,
                 jpg_compression_quality=90)
        window = wait_camera()
        checks.expect(window is not None, "a video job opens the camera window")
        if window:
            check_window(checks, shots, window)
            scan_job(other, "busy1", use_video_device=True, video_device_name=CAMERA)
            busy = replies(other, "busy1", timeout=15)
            checks.expect([m.get("type") for m in busy] == ["error", "message"] and busy[0].get("data") == BUSY,
                          f"a second video job gets an error at once: {busy}")
            click_capture(window)
            checks.expect(wait_camera(present=False) is True, "the capture button closes the window")

            def jpeg_frame(data):
                path = os.path.join(folder, "captured.jpg")
                with open(path, "wb") as f:
                    f.write(data)
                checks.expect(data[:3] == b"\xff\xd8\xff", "JPG: JPEG bytes")
                checks.expect(magick(path, "-format", "%w %h %x %y", "info:") == f"{WIDTH} {HEIGHT} 96 96",
                              "JPG: the frame's size, at the 96 dpi its PDF page is measured by")
                checks.expect(reddish(colour_at(path, 20, 20)) and bluish(colour_at(path, WIDTH - 20, 20)),
                              "JPG: the frame as the camera saw it, not turned")
            check_result(checks, "JPG", "jpgcap01", replies(page, "jpgcap01", timeout=30), jpeg_frame)

        # A grey PDF turned a quarter clockwise.
        scan_job(page, "pdfcap01", use_video_device=True, video_device_name=CAMERA, output_image_format=3,
                 pixel_mode=0, rot_angle=90)
        window = wait_camera()
        checks.expect(window is not None, "the second job opens the camera window again")
        if window:
            click_capture(window)

            def grey_pdf(data):
                path = os.path.join(folder, "captured.pdf")
                with open(path, "wb") as f:
                    f.write(data)
                checks.expect(data[:4] == b"%PDF", "PDF: a PDF document")
                info = subprocess.run(["pdfinfo", path], capture_output=True, text=True).stdout
                checks.expect(re.search(r"^Pages:\s+1$", info, re.M) is not None
                              and re.search(r"^Page size:\s+180 x 240 pts$", info, re.M) is not None,
                              f"PDF: one page, the turned frame at 96 dpi (180 x 240 points): {info}")
                images = subprocess.run(["pdfimages", "-list", path], capture_output=True, text=True).stdout
                checks.expect(re.search(rf"\b{HEIGHT}\s+{WIDTH}\s+gray\s+1\s+8\b", images) is not None,
                              f"PDF: one grey image, {HEIGHT} wide and {WIDTH} high: {images}")
            check_result(checks, "PDF", "pdfcap01", replies(page, "pdfcap01", timeout=30), grey_pdf)

        # Closed without capturing.
        scan_job(page, "cancel1", use_video_device=True, video_device_name=CAMERA)
        window = wait_camera()
        checks.expect(window is not None, "the third job opens the camera window")
        if window:
            xdotool("windowfocus", window[0])
            time.sleep(0.2)
            xdotool("key", "Escape")
            checks.expect(wait_camera(present=False) is True, "Escape closes the window")
            cancelled = replies(page, "cancel1", timeout=15)
            checks.expect([m.get("type") for m in cancelled] == ["message", "error", "message"]
                          and cancelled[1].get("data") == CANCELED and cancelled[2].get("last") is True,
                          f"closing the window cancels the job: {cancelled}")

        from_chromium(checks, service)
        names_with_a_colon(checks, kalv, make_video, folder)

        # The service stops while a camera window is up: the window closes and the program ends.
        scan_job(page, "stop1", use_video_device=True, video_device_name=CAMERA)
        checks.expect(wait_camera() is not None, "a fourth job opens the camera window")
        started = time.monotonic()
        service.stop()
        checks.expect(service.proc.returncode is not None and time.monotonic() - started < 15,
                      f"the service stops with the camera window up: {time.monotonic() - started:.1f} s")
        checks.expect(wait_camera(present=False, timeout=5) is True, "and the camera window is gone")
    finally:
        for p in (page, other):
            if p:
                p.close()
        service.stop()
        log = service.log_text()
        service.cleanup()
    if checks.failed:
        print(log)
    return checks.result()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--kalv", required=True)
    parser.add_argument("--make-video", required=True)
    parser.add_argument("--shots", default="/tmp/kalv-shots")
    args = parser.parse_args()
    sys.exit(run(args.kalv, args.make_video, args.shots))
