#!/usr/bin/env python3
"""The example page of the web developer's guide (examples/index.html), loaded
in a real browser from a local web server, against the program kalv over wss
on its main port, as a fresh user has it: kalv runs as an unprivileged user
whose Firefox profile lives in ~/.config/mozilla/firefox, and it installs its
certificate authority at start; the browser gets no certificate flag.

The page lists the printers with their papers and prints a raw job with
copies 2 to the rig's socket queue. Checked: "Parsing OK", the job's
statuses with the outcome "printed", the done message and the closing
message, and the bytes exactly twice in the queue's sink.

Usage: examples_check.py --kalv PATH/kalv --browser chromium|firefox
       (KALV_CUPS_RIG set by ctest)
"""
import argparse
import json
import os
import random
import sys
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "browser"))
from e2e_support import Checks, serve_page  # noqa: E402
from firefox import FirefoxBrowser  # noqa: E402
from service import Service, cups_rig_environment  # noqa: E402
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


def run(kalv, browser_name):
    checks = Checks()
    rig = cups_rig_environment()
    sink = os.path.join(rig["KALV_CUPS_BASE"], "out", "sock.prn")
    page_port = free_port()
    page_server = serve_page(page_port, EXAMPLES)
    service = Service(kalv, env={"CUPS_SERVER": rig["CUPS_SERVER"]})
    browser = None
    try:
        profile = make_firefox_profile(service) if browser_name == "firefox" else None
        service.start()
        service.write_site_lists(allow=[f"localhost:{page_port}"])
        home = service.dirs["home"]
        browser = FirefoxBrowser(home, profile, user=service.user) if browser_name == "firefox" else Browser(home)

        label = f"^XA^FO50,50^FDexample {random.getrandbits(48):x}^FS^XZ\r\n"
        query = urllib.parse.urlencode({"url": f"wss://localhost:{service.port}/", "printer": "rawsock",
                                        "copies": "2", "data": label, "auto": "1"})
        browser.open(f"http://localhost:{page_port}/index.html?{query}")
        result = browser.wait_for(
            "const e = window.kalvExample;"
            "return e && ['done', 'error', 'closed'].includes(e.state) ? e : null;", timeout=120)
        log = result["log"]
        checks.expect(result["state"] == "done", f"the page ran to the end: {result['state']} {result['close']}")
        checks.expect(log and log[0].get("connection") == "CONNECTED",
                      f"wss admitted with no certificate step: {log[:1]}")
        checks.expect({"capture", "rawsock", "everywhere"} <= set(result["printers"]),
                      f"the printers are listed: {result['printers']}")
        checks.expect(all(result["papers"].get(name) for name in ("capture", "everywhere")),
                      f"each printer's papers: { {k: len(v) for k, v in result['papers'].items()} }")

        job = [m for m in log if str(m.get("id", "")).startswith("job")]
        data = [m.get("data") for m in job]
        checks.expect(data and data[0] == {"result": "Parsing OK. Starting printing"}, f"parsing first: {data[:1]}")
        outcomes = [d.get("outcome") for d in data if isinstance(d, dict) and "outcome" in d]
        checks.expect(outcomes == ["printed"], f"the job's statuses end printed: {outcomes}")
        checks.expect(len(job) >= 2 and data[-2] == {"result": "ClientPrintJob done"}
                      and job[-1].get("last") is True and "data" not in job[-1],
                      f"done, then the closing message: {json.dumps(job[-2:])}")
        checks.expect(all(m.get("type") == "message" for m in job), "no error for the job")
        count = sink_count(sink, label.encode(), 2)
        checks.expect(count == 2, f"copies 2: the label reached the queue exactly twice ({count})")
    finally:
        if browser:
            browser.close()
        log_text = service.log_text()
        service.cleanup()
        page_server.shutdown()
    if checks.failed:
        print(log_text)
    return checks.result()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--kalv", required=True)
    parser.add_argument("--browser", choices=["chromium", "firefox"], required=True)
    args = parser.parse_args()
    sys.exit(run(args.kalv, args.browser))
