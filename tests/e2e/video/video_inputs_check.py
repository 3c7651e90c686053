#!/usr/bin/env python3
"""The video inputs of the real kalv, listed from V4L2 devices that umockdev
makes up: "video_input_list" answers the capture devices by name, in
device-number order, without the metadata node and the output device.

Run under umockdev-run with tests/scanning/fixtures/video4linux.umockdev:
video_inputs_check.py --kalv PATH
"""
import argparse
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "browser"))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))
from e2e_support import Checks  # noqa: E402
from print_dialog_check import Page  # noqa: E402
from service import Service  # noqa: E402

ORIGIN = "http://localhost:8123"
MOCKED = ["Integrated Camera: Integrated C", "Document Camera", "Document Camera"]


def umockdev_environment():
    """What kalv needs to see umockdev's devices: its preload and its testbed,
    which the test user must be able to read."""
    testbed = os.environ["UMOCKDEV_DIR"]
    for root, dirs, files in os.walk(testbed):
        for name in dirs + files + [""]:
            path = os.path.join(root, name)
            if not os.path.islink(path):
                os.chmod(path, os.stat(path).st_mode | 0o755)
    return {"UMOCKDEV_DIR": testbed, "LD_PRELOAD": os.environ["LD_PRELOAD"]}


def list_inputs(page):
    page.connection.send_text(json.dumps({"id": "list1", "type": "video_input_list", "data": "{}"}))
    return page.request("list1", timeout=20)


def run(kalv):
    checks = Checks()
    service = Service(kalv, env=umockdev_environment())
    page = None
    try:
        service.start()
        service.write_site_lists(allow=[ORIGIN.split("//", 1)[1]])
        page = Page(service.port, ORIGIN)
        messages = list_inputs(page)
        checks.expect(len(messages) == 2 and messages[0].get("data") == {"result": MOCKED}
                      and messages[1] == {"id": "list1", "type": "message", "last": True},
                      f"the mocked capture devices by name, then the closing message: {messages}")
    finally:
        if page:
            page.close()
        service.stop()
        log = service.log_text()
        service.cleanup()
    if checks.failed:
        print(log)
    return checks.result()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--kalv", required=True)
    args = parser.parse_args()
    sys.exit(run(args.kalv))
