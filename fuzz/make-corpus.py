#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/.

A handful of valid inputs each, made the way a page makes them, so the fuzzers
start from the formats' real shapes. The files are committed; run this again
after changing a seed here. Output is the same on every run.
"""
import io
import json
import pathlib
import shutil
import struct
import zipfile

CORPUS = pathlib.Path(__file__).resolve().parent / "corpus"
RS = b"\x1e"  # the targets' message separator

JOB_MAGIC = b"cpj\x02"
GROUP_MAGIC = b"cpjg\x02"


def text(value):
    return json.dumps(value, separators=(",", ":")).encode()


def zip_bytes(members, deflate=True):
    out = io.BytesIO()
    method = zipfile.ZIP_DEFLATED if deflate else zipfile.ZIP_STORED
    with zipfile.ZipFile(out, "w", method) as archive:
        for name, content in members:
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            info.compress_type = method
            archive.writestr(info, content)
    return out.getvalue()


def job_payload(file_data, header, prefix=b""):
    data = prefix + file_data
    return struct.pack("<I", len(data)) + data + text(header)


def group_payload(jobs):
    area = b"".join(jobs)
    ranges, start = [], 0
    for job in jobs:
        ranges.append({"startIndex": start, "endIndex": start + len(job) - 1})
        start += len(job)
    return struct.pack("<II", len(jobs), len(area)) + area + text(ranges)


def frame(magic, payload, request_id):
    raw_id = request_id.encode()
    assert len(raw_id) == 8
    return magic + payload + b"\x00\x00" + raw_id


METADATA = [
    {"file_name": "label.txt", "copies": 1, "file_type": 6, "range": "1-2", "alignment": 1},
    {"file_name": "report.pdf", "copies": 2, "file_type": 5, "range": "1,3-4", "manual_duplex": True,
     "reverse": True, "rotation": 1, "scale": 90, "password": "bm90IGVuY3J5cHRlZA=="},
]
ZIP_JOB = zip_bytes([("metadata.json", text(METADATA)), ("label.txt", b"Hello\n"), ("report.pdf", b"%PDF-1.4\n%%EOF\n")])

HEADERS = {
    "default": {"type": 0},
    "installed": {"type": 1, "name": "capture", "paper": "Custom.100x150mm", "tray": "Auto", "duplex": 1,
                  "page_trays": [{"page": 1, "tray_index": 0, "tray_name": "Tray 1"}]},
    "parallel": {"type": 2, "port": "/dev/lp0"},
    "serial": {"type": 3, "port": "/dev/ttyS0", "baud_rate": 9600, "data_bits": 3, "flow_control": 0,
               "parity": 0, "stop_bits": 0},
    "network": {"type": 4, "ip": "127.0.0.1", "port": 9100},
    "user_selected": {"type": 5},
    "bluetooth": {"type": 6, "address": "00:11:22:33:44:55", "channel": 1},
}

RAW = job_payload(b"^XA^FO50,50^FDHello^FS^XZ\n", HEADERS["network"])
RAW_COPIES = job_payload(b"Hello printer\n", HEADERS["installed"], prefix=b"PCC=3|")
RAW_TAGS = job_payload(b"\x1b@Hello\n", HEADERS["serial"], prefix=b'PCTAGS={"copies":2,"doc_name":"receipt"}|')
ZIPPED = job_payload(ZIP_JOB, HEADERS["default"])


def seeds():
    yield "print_job_frame", {
        "raw_network": frame(JOB_MAGIC, RAW, "job-0001"),
        "raw_copies_installed": frame(JOB_MAGIC, RAW_COPIES, "job-0002"),
        "raw_tags_serial": frame(JOB_MAGIC, RAW_TAGS, "j\u00f6b-003"),
        "zip_default": frame(JOB_MAGIC, ZIPPED, "job-0004"),
        "raw_bluetooth": frame(JOB_MAGIC, job_payload(b"data", HEADERS["bluetooth"]), "job-0005"),
        "group": frame(GROUP_MAGIC, group_payload([RAW, ZIPPED]), "grp-0001"),
    }
    yield "print_job_group", {
        "raw_and_zip": group_payload([RAW, ZIPPED]),
        "three_raw": group_payload([RAW_COPIES, RAW_TAGS, job_payload(b"x", HEADERS["parallel"])]),
        "user_selected": group_payload([job_payload(b"page", HEADERS["user_selected"])]),
    }
    yield "zip_job", {
        "members_txt_pdf": b"M" + RS.join([b"metadata.json\n" + text(METADATA), b"label.txt\nHello\n",
                                          b"report.pdf\n%PDF-1.4\n%%EOF\n"]),
        "members_url": b"M" + RS.join([
            b"metadata.json\n" + text([{"file_name": "remote.pdf", "copies": 1, "file_type": 5,
                                        "file_content_type": 4}]),
            b"remote.pdf\n" + text({"url": "http://127.0.0.1:9/remote.pdf"})]),
        "zip_deflated": ZIP_JOB,
        "zip_stored": zip_bytes([("metadata.json", text([{"file_name": "a.png", "copies": 1}])),
                                 ("a.png", b"\x89PNG\r\n\x1a\n")], deflate=False),
    }
    yield "job_metadata", {
        "txt_pdf": text(METADATA),
        "all_types": text([
            {"file_name": "photo.jpg", "copies": 1, "file_type": 0},
            {"file_name": "auto.docx", "copies": 1},
            {"file_name": "doc.doc", "copies": 1, "file_type": 3, "range": "2-3", "password": "x"},
            {"file_name": "sheet.xls", "copies": 1, "file_type": 4},
            {"file_name": "group.bin", "copies": 1, "file_type": 7, "range": " 1 - 2 , 4 "},
            {"file_name": "scan.tif", "copies": 3, "file_type": 8, "sizing": 1, "manual_duplex": True,
             "duplex_message": "Turn the pages over"},
        ]),
        "url_file": text([{"file_name": "remote.pdf", "copies": 1, "file_type": 5, "file_content_type": 4,
                           "range": "1-40"}]),
    }
    yield "custom_paper_size", {
        "millimetres": b"Custom.100x150mm",
        "inches_default": b"Custom.4x6",
        "centimetres": b"Custom.10.5x29.7cm",
        "inches": b"Custom.8.5x11in",
        "named": b"A4",
    }
    yield "site_check", {
        "origin_port": b"https://localhost:8099",
        "path": b"http://127.0.0.1:3000/index.html",
        "subdomain": b"https://shop.example.com",
        "ipv6": b"https://[::1]:29443",
        "userinfo": b"https://user@evil.example.com:443/",
        "mac": b"AA:BB:CC:DD:EE:0F",
        "page_name": b"printer-1",
        "opaque": b"null",
    }
    yield "request_envelope", {
        "ping": text({"id": "1", "type": "ping"}),
        "follow_up": RS.join([
            text({"id": 7, "type": "printers_list", "data": text({"open": True}).decode()}),
            text({"id": 7, "type": "printers_list", "data": text({"page": 2}).decode()}),
            text({"id": "7", "type": "printers_list", "data": text({"close": True}).decode()})]),
        "malformed": RS.join([text({"id": "a", "type": "nope"}), text({"type": "ping"}), b"not json",
                              text({"id": None, "type": "ping"}), text({"id": "b", "type": "about", "data": "{"})]),
        "id_kinds": RS.join([text({"id": True, "type": "about"}), text({"id": 1.5, "type": "get_user"}),
                             text({"id": 18446744073709551615, "type": "ping", "data": ""})]),
        "binary": RS.join([b"B:" + frame(JOB_MAGIC, RAW, "job-0001"),
                           b"B:" + frame(GROUP_MAGIC, group_payload([RAW]), "grp-0001"), b"B:short"]),
        "binary_follow_up": RS.join([
            text({"id": "upload-1", "type": "ipp_message", "data": text({"open": True}).decode()}),
            b"B:" + frame(JOB_MAGIC, RAW, "upload-1")]),
    }
    reg = text({"action": "reg_instance", "port": 29444, "user": "YWxpY2U=", "domain": "ZGVzaw==", "sid": "1000"})
    health = text({"action": "check_health_instance", "sid": "1000"})
    unreg = text({"action": "unreg_instance", "port": 29444})

    def instance_frame(body):
        return b"\x02" + struct.pack(">I", len(body)) + body

    yield "instance_frame", {
        "reg": b"\x00" + instance_frame(reg),
        "type_byte_taken": b"\x01" + instance_frame(health)[1:],
        "three_frames": b"\x00" + instance_frame(reg) + instance_frame(health) + instance_frame(unreg),
    }


def main():
    for target, files in seeds():
        folder = CORPUS / target
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        for name, content in files.items():
            (folder / name).write_bytes(content)


if __name__ == "__main__":
    main()
