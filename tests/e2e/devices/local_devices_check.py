#!/usr/bin/env python3
"""Bluetooth, USB and HID from a real browser: headless Chromium loads a page
served from localhost that asks the program kalv, over ws, for the machine's
Bluetooth, USB and HID devices and opens a Bluetooth session.

Checked, on a machine with neither a Bluetooth adapter nor USB printers nor
HID devices other than keyboards and mice (the test machine): each list is
empty with its closing message; a "usb" session on a file of the user is
refused; a "bt" session to an allowed device, the address written in lower
case, reaches the machine's Bluetooth stack and reports its error.

Usage: local_devices_check.py --kalv PATH/kalv
"""
import argparse
import json
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "browser"))
from e2e_support import Checks  # noqa: E402
from page_session import chromium_page  # noqa: E402


def ask(browser, request_id, kind, data, count=2):
    browser.run(f"window.ask({json.dumps(request_id)}, {json.dumps(kind)}, {json.dumps(data)}); return null;")
    return browser.wait_for(f"const r = window.replies[{request_id!r}]; return r.length >= {count} ? r : null")


def run(kalv):
    checks = Checks()
    with tempfile.TemporaryDirectory(prefix="kalv-devices-") as tmp:
        os.chmod(tmp, 0o755)
        with chromium_page(kalv, HERE, tmp, allow=["00:1A:7D:DA:71:13"]) as (_, browser):
            for index, kind in enumerate(["bt_devices_list", "usb_devices_list", "hid_devices_list"]):
                request_id = f"list000{index}"
                replies = ask(browser, request_id, kind, {})
                checks.expect(replies == [{"id": request_id, "type": "message", "data": {"result": []}},
                                          {"id": request_id, "type": "message", "last": True}],
                              f"{kind}: an empty list, then the closing message: {replies}")

            notes = os.path.join(tmp, "home", "notes.txt")  # the browser's home, a folder of the user
            with open(notes, "w") as f:
                f.write("private")
            replies = ask(browser, "usb00001", "usb", {"device_path": notes})
            checks.expect(replies[0].get("type") == "error" and "OS error 13" in replies[0].get("data", ""),
                          f"a file of the user is no USB device: {replies}")

            replies = ask(browser, "bt000001", "bt", {"address": "00:1a:7d:da:71:13"})
            text = replies[0].get("data", "")
            checks.expect(replies[0].get("type") == "error" and
                          text.startswith("Could not connect to `00:1a:7d:da:71:13` Channel `1` - Error at "),
                          f"the allowed device reached the Bluetooth stack: {replies}")
    return checks.result()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--kalv", required=True)
    sys.exit(run(parser.parse_args().kalv))
