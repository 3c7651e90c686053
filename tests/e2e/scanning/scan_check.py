#!/usr/bin/env python3
"""End-to-end check with a real browser: headless Chromium or Firefox ESR loads a page from
localhost that asks the program kalv, over ws, for its scanners and for two
feeder scans of SANE's test backend (a private SANE configuration), and gets
three JPEG pages, the last one last, and one PDF; then for one page in each
image format and pixel mode, whose size, depth and resolution it reads back.

Usage: scan_check.py --kalv PATH/kalv [--browser chromium|firefox]
"""
import argparse
import base64
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "browser"))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))
from e2e_support import Checks, serve_page  # noqa: E402
from examples_check import make_firefox_profile  # noqa: E402
from firefox import FirefoxBrowser  # noqa: E402
from image_headers import describe  # noqa: E402
from service import Service, private_sane_config  # noqa: E402
from webdriver import Browser, free_port  # noqa: E402


def messages_of(received, request_id):
    return [m for m in received if m.get("id") == request_id]


def run(kalv, browser_name):
    checks = Checks()
    page_port = free_port()
    page_server = serve_page(page_port, HERE)
    service = Service(kalv)
    sane = os.path.join(service.base, "sane")
    private_sane_config(sane)
    service.extra_env["SANE_CONFIG_DIR"] = sane
    browser = None
    try:
        profile = make_firefox_profile(service) if browser_name == "firefox" else None
        service.start()
        service.write_site_lists(allow=[f"localhost:{page_port}"])
        home = service.dirs["home"]
        browser = FirefoxBrowser(home, profile, user=service.user) if browser_name == "firefox" else Browser(home)
        browser.open(f"http://localhost:{page_port}/page.html?url=ws://localhost:{service.port}/")
        result = browser.wait_for("return window.kalvResult", timeout=90)
        shown = [{k: v for k, v in m.items() if k != "base64"} for m in result.get("received", [])]
        checks.expect(not result.get("timeout"), f"the page finished its requests: {shown}")
        received = result["received"][1:]

        listed = messages_of(received, "list0001")
        names = listed[0].get("data", {}).get("result", []) if listed else []
        checks.expect("test:0" in names and "test:1" in names, f"scanner_list names the test devices: {listed}")

        jpg = messages_of(received, "scanjpg1")
        kinds = ["binary" if m.get("binary") else m.get("type") for m in jpg]
        checks.expect(kinds == ["message", "binary", "binary", "binary", "message"],
                      f"a start message, three pages and the closing message, in order: {kinds}")
        checks.expect(all(m["head"].startswith("ffd8") for m in jpg if m.get("binary")),
                      f"every page is a JPEG: {jpg}")
        checks.expect(bool(jpg) and jpg[-1].get("last") is True, "the closing message comes after the last page")

        pdf = [m for m in messages_of(received, "scanpdf1") if m.get("binary")]
        checks.expect(len(pdf) == 1 and pdf[0]["head"] == "25504446", f"one PDF document: {pdf}")

        # One page in each format and mode, read back from its headers. The
        # test backend's page is 80 x 100 mm: 314 x 393 pixels at 100 dpi.
        # Black and white is made for PNG and TIFF; a JPEG stays in colour.
        for fmt, name in ((0, "JPEG"), (1, "PNG"), (2, "TIFF")):
            for mode, bits in ((0, 8), (1, 24), (2, 24 if fmt == 0 else 1)):
                pages = [m for m in messages_of(received, f"fmt{fmt}{mode}000") if m.get("binary")]
                info = describe(base64.b64decode(pages[0]["base64"])) if len(pages) == 1 else {}
                want = {"format": name, "pages": 1, "width": 314, "height": 393, "bits": bits}
                checks.expect({k: info.get(k) for k in want} == want and
                              abs(info.get("xdpi", 0) - 100) < 0.1 and abs(info.get("ydpi", 0) - 100) < 0.1,
                              f"{name} in mode {mode}: {want} at 100 dpi, got {info}")
    finally:
        if browser:
            browser.close()
        service.cleanup()
        page_server.shutdown()
    return checks.result()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--kalv", required=True)
    parser.add_argument("--browser", choices=["chromium", "firefox"], default="chromium")
    args = parser.parse_args()
    sys.exit(run(args.kalv, args.browser))
