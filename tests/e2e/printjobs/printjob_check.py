#!/usr/bin/env python3
"""Print jobs end to end from a real browser: headless Chromium loads a page
served from localhost that builds binary print-job frames in JavaScript and
sends them over ws to the program kalv, which prints on the private cupsd.

Checked: a raw job to an installed queue reaches the queue's socket sink byte
for byte with "Parsing OK...", the job's statuses, the outcome "printed",
"ClientPrintJob done" and the closing message; copies 3 give the bytes three
times; a group of 3 jobs gives each status with its "client_job_index".

Usage: printjob_check.py --kalv PATH/kalv  (KALV_CUPS_RIG set by ctest)
"""
import argparse
import json
import os
import random
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "browser"))
from e2e_support import Checks  # noqa: E402
from page_session import chromium_page, replies_by_request  # noqa: E402
from service import cups_rig_environment  # noqa: E402


def label_bytes(marker):
    return f"^XA^FO50,50^FD{marker}^FS^XZ\r\n".encode() + bytes(range(256))


def wait_for_sink(path, pieces):
    data = b""
    for _ in range(500):
        data = open(path, "rb").read() if os.path.exists(path) else b""
        if all(piece in data for piece in pieces):
            break
        time.sleep(0.01)
    return data


def run(kalv):
    checks = Checks()
    rig = cups_rig_environment()
    sink = os.path.join(rig["KALV_CUPS_BASE"], "out", "sock.prn")
    with tempfile.TemporaryDirectory(prefix="kalv-printjobs-") as tmp:
        with chromium_page(kalv, HERE, tmp, env={"CUPS_SERVER": rig["CUPS_SERVER"]}) as (_, browser):

            run_id = f"{random.getrandbits(48):x}"
            rawsock = {"type": 1, "name": "rawsock"}
            requests = [
                {"id": "single01", "jobs": [{"marker": run_id + "-one", "header": rawsock}]},
                {"id": "copies03", "jobs": [{"marker": run_id + "-three", "header": rawsock, "copies": 3}]},
                {"id": "group003", "group": True,
                 "jobs": [{"marker": f"{run_id}-g{i}", "header": rawsock} for i in range(3)]},
            ]
            browser.run(f"window.startJobs({json.dumps(requests)}); return null;")
            by_id = replies_by_request(browser, checks, timeout=120)

            for request, done in (("single01", "ClientPrintJob done"), ("copies03", "ClientPrintJob done"),
                                  ("group003", "ClientPrintJobGroup done")):
                messages = by_id.get(request, [])
                data = [m.get("data") for m in messages]
                checks.expect(messages and data[0] == {"result": "Parsing OK. Starting printing"},
                              f"{request}: parsing message first: {data[:2]}")
                checks.expect(len(messages) >= 2 and data[-2] == {"result": done} and messages[-1].get("last") is True
                              and "data" not in messages[-1], f"{request}: {done!r}, then the closing message")
                checks.expect(all(m.get("type") == "message" for m in messages), f"{request}: no error")
                statuses = [d for d in data if isinstance(d, dict) and "state" in d]
                outcomes = [d["outcome"] for d in statuses if "outcome" in d]
                expected_jobs = 3 if request == "group003" else 1
                checks.expect(statuses and outcomes == ["printed"] * expected_jobs,
                              f"{request}: statuses with the outcome printed: {outcomes}")
                if request == "group003":
                    indexes = sorted({s.get("client_job_index") for s in statuses})
                    checks.expect(indexes == [0, 1, 2] and all(list(s)[-1] == "client_job_index" for s in statuses),
                                  f"group statuses carry their job's index last: {indexes}")

            single_sizes = {d.get("total-bytes") for d in (m.get("data") for m in by_id.get("single01", []))
                            if isinstance(d, dict) and "state" in d}
            checks.expect(single_sizes == {len(label_bytes(run_id + "-one"))},
                          f"the statuses carry the exact size sent: {single_sizes}")

            # Each job's bytes reached the queue unchanged, once; the group's in
            # group order. Other tests may print to the same sink meanwhile.
            one = label_bytes(run_id + "-one")
            three = label_bytes(run_id + "-three")
            group = [label_bytes(f"{run_id}-g{i}") for i in range(3)]
            received = wait_for_sink(sink, [one, three * 3] + group)
            checks.expect(received.count(one) == 1, "the single job's bytes reached the sink unchanged")
            checks.expect(received.count(three * 3) == 1 and received.count(three) == 3,
                          "copies 3: the bytes three times in one job, no more")
            positions = [received.find(g) for g in group]
            checks.expect(all(received.count(g) == 1 for g in group) and positions == sorted(positions),
                          f"the group's jobs reached the sink once each, in group order: {positions}")
    return checks.result()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--kalv", required=True)
    sys.exit(run(parser.parse_args().kalv))
