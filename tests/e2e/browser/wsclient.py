"""A minimal WebSocket client that sends the Origin a test chooses: the
handshake, then the frames the service sends, as (opcode, payload)."""
import base64
import json
import os
import socket
import ssl
import struct
import time

OP_TEXT = 1
OP_BINARY = 2
OP_CLOSE = 8


class Connection:
    def __init__(self, port, origin, path="/", ca_file=None, timeout=30):
        raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        if ca_file:
            context = ssl.create_default_context(cafile=ca_file)
            raw = context.wrap_socket(raw, server_hostname="localhost")
        self.sock = raw
        key = base64.b64encode(os.urandom(16)).decode()
        request = (f"GET {path} HTTP/1.1\r\nHost: localhost:{port}\r\nUpgrade: websocket\r\n"
                   f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                   f"Origin: {origin}\r\n\r\n")
        self.sock.sendall(request.encode())
        self.buffer = b""
        head = self._read_until(b"\r\n\r\n")
        self.status = int(head.split(b" ", 2)[1])

    def _read_until(self, marker):
        while marker not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("connection closed during the handshake")
            self.buffer += chunk
        head, self.buffer = self.buffer.split(marker, 1)
        return head

    def _read_exactly(self, count):
        while len(self.buffer) < count:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("connection closed")
            self.buffer += chunk
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data

    def read_frame(self):
        first, second = self._read_exactly(2)
        length = second & 0x7F
        if length == 126:
            length = struct.unpack(">H", self._read_exactly(2))[0]
        elif length == 127:
            length = struct.unpack(">Q", self._read_exactly(8))[0]
        return first & 0x0F, self._read_exactly(length)

    def first_event(self):
        """("text", message) for a first message, ("close", code) for a close."""
        opcode, payload = self.read_frame()
        if opcode == OP_CLOSE:
            return "close", struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else None
        return "text", payload.decode()

    def send_text(self, text):
        self.send_frame(OP_TEXT, text.encode())

    def send_binary(self, data):
        self.send_frame(OP_BINARY, bytes(data))

    def send_frame(self, opcode, data):
        """One final, masked frame as a browser sends it."""
        mask = os.urandom(4)
        header = bytes([0x80 | opcode])
        if len(data) < 126:
            header += bytes([0x80 | len(data)])
        elif len(data) < 0x10000:
            header += bytes([0x80 | 126]) + struct.pack(">H", len(data))
        else:
            header += bytes([0x80 | 127]) + struct.pack(">Q", len(data))
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
        self.sock.sendall(header + mask + masked)

    def close(self):
        self.sock.close()


def messages_until_closed(connection, ids, timeout=120):
    """{id: [messages]} until each of `ids` has its closing message or the time is up;
    each of `ids` has its list, and messages of other ids (NO_ID) are kept too."""
    messages = {str(i): [] for i in ids}
    open_ids = set(messages)
    connection.sock.settimeout(timeout)
    deadline = time.monotonic() + timeout
    while open_ids and time.monotonic() < deadline:
        opcode, payload = connection.read_frame()
        if opcode != OP_TEXT:
            continue
        message = json.loads(payload)
        messages.setdefault(str(message.get("id")), []).append(message)
        if message.get("last") is True:
            open_ids.discard(str(message.get("id")))
    return messages
