#!/usr/bin/env python3
"""A small web server for the HTTP client tests, on 127.0.0.1.

  GET  /files/NAME        the file ROOT/NAME
  GET  /redirect/N/PATH   302 to /redirect/N-1/PATH, and at 0 to /PATH
  GET  /status/CODE       answers CODE
  GET  /gzip              a gzip-encoded text (Content-Encoding: gzip)
  GET  /truncated         promises 1000 bytes, sends 10 and hangs up
  GET  /slow              promises 100000 bytes and sends one every 50 ms
  GET  /count/PATH        how many requests PATH has had so far
  POST /drop              reads the body and hangs up without an answer
  POST /redirect/...      307 to /echo
  POST anything else      echoes the request (see do_POST)

Usage: http-server.py ROOT PORT_FILE. The chosen port is written to PORT_FILE.
"""
import collections
import gzip
import http.server
import os
import sys
import threading
import time

ROOT = sys.argv[1]
counts = collections.Counter()
counts_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.command, fmt % args))

    def count(self):
        with counts_lock:
            counts[self.path] += 1

    def answer(self, code, body=b"", headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.count()
        parts = self.path.split("/", 3)
        if self.path.startswith("/files/"):
            name = os.path.basename(self.path[len("/files/"):])
            try:
                with open(os.path.join(ROOT, name), "rb") as f:
                    self.answer(200, f.read(), [("Content-Type", "application/octet-stream")])
            except OSError:
                self.answer(404, b"no such file")
        elif self.path.startswith("/redirect/") and len(parts) >= 3:
            hops = int(parts[2])
            rest = parts[3] if len(parts) > 3 else ""
            target = "/redirect/%d/%s" % (hops - 1, rest) if hops > 0 else "/" + rest
            self.answer(302, b"moved", [("Location", target)])
        elif self.path.startswith("/status/"):
            code = int(parts[2])
            self.answer(code, b"status %d" % code)
        elif self.path == "/gzip":
            body = gzip.compress(b"compressed text " * 64)
            self.answer(200, body, [("Content-Encoding", "gzip")])
        elif self.path == "/truncated":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            self.close_connection = True
        elif self.path == "/slow":
            self.send_response(200)
            self.send_header("Content-Length", "100000")
            self.end_headers()
            try:
                for _ in range(100000):
                    self.wfile.write(b"s")
                    self.wfile.flush()
                    time.sleep(0.05)
            except OSError:
                pass
            self.close_connection = True
        elif self.path.startswith("/count/"):
            with counts_lock:
                number = counts["/" + self.path[len("/count/"):]]
            self.answer(200, str(number).encode())
        else:
            self.answer(404, b"not found")

    def do_POST(self):
        self.count()
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path == "/drop":
            self.close_connection = True
            return
        if self.path.startswith("/redirect/"):
            self.answer(307, b"moved", [("Location", "/echo")])
            return
        # The echo: "POST path", the request's headers, a blank line, the body.
        echo = "POST %s\n" % self.path
        for name in ("Content-Type", "Accept", "Authorization", "User-Agent"):
            if name in self.headers:
                echo += "%s: %s\n" % (name, self.headers[name])
        self.answer(200, echo.encode() + b"\n" + body, [("Content-Type", "application/ipp")])


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
with open(sys.argv[2] + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(sys.argv[2] + ".tmp", sys.argv[2])
server.serve_forever()
