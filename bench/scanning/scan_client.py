#!/usr/bin/env python3
"""One scan job as a page asks for it, over ws, timed: prints the seconds from
the request to the closing message, the number of binary messages and their
bytes. Reads with one growing buffer, so the client's own cost stays small
beside kalv's.

    scan_client.py PORT DEVICE RESOLUTION FORMAT(0 JPG, 3 PDF) PAGES [QUALITY]

SCAN_SAVE=PREFIX keeps the images as PREFIX1, PREFIX2, ...
"""
import base64
import json
import os
import socket
import struct
import sys
import time


class Client:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=120)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET / HTTP/1.1\r\nHost: localhost:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                           f"Origin: http://localhost\r\n\r\n").encode())
        self.buffer = bytearray()
        self.start = 0
        while b"\r\n\r\n" not in self.buffer:
            self._fill()
        self.start = self.buffer.index(b"\r\n\r\n") + 4

    def _fill(self):
        chunk = self.sock.recv(1 << 20)
        if not chunk:
            raise ConnectionError("connection closed")
        self.buffer += chunk

    def _take(self, count):
        while len(self.buffer) - self.start < count:
            if self.start > (1 << 22):
                del self.buffer[:self.start]
                self.start = 0
            self._fill()
        data = bytes(self.buffer[self.start:self.start + count])
        self.start += count
        return data

    def send_text(self, text):
        payload = text.encode()
        mask = os.urandom(4)
        header = bytes([0x81])
        if len(payload) < 126:
            header += bytes([0x80 | len(payload)])
        else:
            header += bytes([0x80 | 126]) + struct.pack(">H", len(payload))
        self.sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def frame(self):
        first, second = self._take(2)
        length = second & 0x7F
        if length == 126:
            length = struct.unpack(">H", self._take(2))[0]
        elif length == 127:
            length = struct.unpack(">Q", self._take(8))[0]
        return bool(first & 0x80), first & 0x0F, self._take(length)

    def message(self):
        """A whole message: large ones come in fragments."""
        fin, opcode, payload = self.frame()
        parts = [payload]
        while not fin:
            fin, _, more = self.frame()
            parts.append(more)
        return opcode, b"".join(parts)


def main():
    port, device, resolution, image_format, pages = sys.argv[1:6]
    quality = int(sys.argv[6]) if len(sys.argv) > 6 else 100
    job = {"scanner_name": device, "resolution": int(resolution), "pixel_mode": 1,
           "output_image_format": int(image_format), "enable_feeder": True,
           "feeder_count": int(pages), "jpg_compression_quality": quality}
    client = Client(int(port))
    started = time.monotonic()
    client.send_text(json.dumps({"id": "bench001", "type": "scan_job", "data": json.dumps(job)}))
    images, size, error = 0, 0, None
    while True:
        opcode, payload = client.message()
        if opcode == 2:
            images += 1
            size += len(payload) - len("bench001")
            if os.environ.get("SCAN_SAVE"):
                with open(f"{os.environ['SCAN_SAVE']}{images}", "wb") as out:
                    out.write(payload[:-len("bench001")])
        elif opcode == 1:
            message = json.loads(payload)
            if message.get("type") == "error":
                error = message.get("data")
            if message.get("last"):
                break
    elapsed = time.monotonic() - started
    if error:
        print(f"error: {error}", file=sys.stderr)
        sys.exit(1)
    print(f"{elapsed:.3f} {images} {size}")


if __name__ == "__main__":
    main()
