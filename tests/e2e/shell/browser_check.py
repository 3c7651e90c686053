#!/usr/bin/env python3
"""The desktop program as a fresh user starts it, headless: it creates its
certificate authority and installs it into the user's NSS database (and a
Firefox profile's) by itself; headless Chromium with that HOME then connects
from a page on localhost over wss, with no certificate flag. A second start
ends at once with 200.

Usage: browser_check.py --kalv PATH
"""
import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "browser"))
from e2e_support import Checks, serve_page  # noqa: E402
from service import Service  # noqa: E402
from webdriver import Browser, free_port  # noqa: E402

PAGES = os.path.join(HERE, "..", "browser")


def nicknames(database):
    listing = subprocess.run(["certutil", "-L", "-d", f"sql:{database}"], capture_output=True, text=True)
    return listing.stdout


def run(kalv):
    checks = Checks()
    service = Service(kalv)
    page_port = free_port()
    page_server = serve_page(page_port, PAGES)
    browser = None
    try:
        # A Firefox-style profile folder, as profiles.ini lists it.
        firefox = service.make_dir(".mozilla", "firefox")
        service.make_dir(".mozilla", "firefox", "test.default")
        service.write_file(os.path.join(firefox, "profiles.ini"),
                           "[Profile0]\nName=default\nIsRelative=1\nPath=test.default\nDefault=1\n")
        checks.expect(not os.path.exists(os.path.join(service.dirs["home"], ".pki")), "the test HOME starts empty")

        service.start()
        second = service.run_once()
        checks.expect(second.returncode == 200, f"a second start ends with 200: {second.returncode}")

        nssdb = os.path.join(service.dirs["home"], ".pki", "nssdb")
        checks.expect("Calvane CA Root" in nicknames(nssdb), "the authority is in the HOME's NSS database")
        profile = os.path.join(firefox, "test.default")
        checks.expect("Calvane CA Root" in nicknames(profile), "the authority is in the Firefox profile's database")

        # The page's site is allowed ahead: headless, nobody could answer the prompt.
        service.write_file(os.path.join(service.sites_dir, "allow_list"), f"localhost:{page_port}\r\n")
        browser = Browser(service.dirs["home"])
        browser.open(f"http://localhost:{page_port}/page.html?url=wss://localhost:{service.port}/")
        result = browser.wait_for("return window.kalvResult")
        received = [json.loads(text) for text in result["received"]]
        first = received[0] if received else {}
        checks.expect(first.get("connection") == "CONNECTED", f"wss from the page is admitted: {result}")
        checks.expect(any(m.get("id") == "a1" and m.get("last") is True for m in received[1:]),
                      "the page's request is answered over wss")

        # Headless, an unknown site is refused rather than left waiting.
        browser.open(f"http://127.0.0.1:{page_port}/page.html?url=wss://localhost:{service.port}/")
        refused = browser.wait_for("return window.kalvResult")
        checks.expect(refused["received"] == [] and (refused["close"] or {}).get("code") == 403,
                      f"an unknown site is refused with 403 when there is no display: {refused}")
    finally:
        if browser:
            browser.close()
        log = service.log_text()
        service.cleanup()
        page_server.shutdown()
    if checks.failed:
        print(log)
    return checks.result()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--kalv", required=True)
    sys.exit(run(parser.parse_args().kalv))
