#!/usr/bin/env python3
"""End-to-end check with a real browser: headless Chromium loads a page served
from localhost, connects to the program kalv over ws or wss on its main port,
and talks to it.

With --mode wss the service's own certificate authority is trusted the way a
user's Chromium trusts it: kalv installed it into the NSS database of its
user's HOME at start. No certificate flag is given to the browser.

Usage: browser_check.py --kalv PATH/kalv --mode ws|wss
"""
import argparse
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import Checks, serve_page  # noqa: E402
from service import Service  # noqa: E402
from webdriver import Browser, free_port  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def run(kalv, mode):
    checks = Checks()
    with tempfile.TemporaryDirectory(prefix="kalv-browser-") as tmp:
        page_port = free_port()
        page_server = serve_page(page_port, HERE)
        service = Service(kalv)
        browser = None
        try:
            service.start()
            # The page's own origin is allowed; the same page under 127.0.0.1 is blocked.
            service.write_site_lists(allow=[f"localhost:{page_port}"], block=[f"127.0.0.1:{page_port}"])
            # The browser runs with the service user's HOME: the NSS database
            # kalv installed its authority into.
            browser = Browser(service.dirs["home"])
            service_url = f"{mode}://localhost:{service.port}/"

            browser.open(f"http://localhost:{page_port}/page.html?url={service_url}")
            result = browser.wait_for("return window.kalvResult")
            received = [json.loads(text) for text in result["received"]]
            checks.expect(not result.get("timeout"), "the page finished its requests")
            first = received[0] if received else {}
            checks.expect(list(first.keys()) == ["version", "connection"] and first["connection"] == "CONNECTED",
                          f"first message is version + CONNECTED: {first}")
            by_id = {}
            for m in received[1:]:
                by_id.setdefault(m.get("id"), []).append(m)
            about = by_id.get("a1", [])
            checks.expect(any(m.get("type") == "message" and m.get("data", {}).get("result") == first.get("version")
                              for m in about), f"about answers the version: {about}")
            checks.expect(any(m.get("last") is True for m in about), "about ends with its closing message")
            ping = by_id.get("42", [])
            checks.expect(any(m.get("type") == "message" and m.get("data") == {"pong": None} for m in ping),
                          f"ping given a numeric id answers under the id \"42\": {ping}")
            checks.expect(42 not in by_id, "no reply carries the id as a number")
            unknown = by_id.get("u1", [])
            checks.expect([m.get("type") for m in unknown] == ["error"] and "not supported" in unknown[0]["data"],
                          f"an unknown type gets the unsupported-operation error alone: {unknown}")

            browser.open(f"http://127.0.0.1:{page_port}/page.html?url={service_url}")
            refused = browser.wait_for("return window.kalvResult")
            checks.expect(refused["received"] == [] and refused["close"] and refused["close"]["code"] == 403,
                          f"a blocked origin gets no message and is closed with 403: {refused}")
            if mode == "wss":
                # Without our authority in its NSS database the same browser refuses the server.
                browser.close()
                untrusting_home = os.path.join(tmp, "home-untrusting")
                os.makedirs(untrusting_home)
                browser = Browser(untrusting_home)
                browser.open(f"http://localhost:{page_port}/page.html?url={service_url}")
                untrusted = browser.wait_for("return window.kalvResult")
                checks.expect(untrusted["received"] == [] and untrusted["close"]["code"] == 1006,
                              f"a browser that does not trust the authority cannot connect: {untrusted}")
        finally:
            if browser:
                browser.close()
            service.cleanup()
            page_server.shutdown()
    return checks.result()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--kalv", required=True)
    parser.add_argument("--mode", choices=["ws", "wss"], required=True)
    args = parser.parse_args()
    sys.exit(run(args.kalv, args.mode))
