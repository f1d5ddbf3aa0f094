#!/usr/bin/env python3
"""A loopback server that misbehaves on purpose, for tools/bench/network-bench.

    flaky_body_server.py <port file> [folder]

Every body is the same entity of n pattern bytes, with a strong ETag and
ranges served as a static server serves them ("Range: bytes=N-", If-Range):
  /body/<n>                  a clean link
  /drop/<n>/<every>          every response resets the connection after
                             <every> body bytes
  /stall/<n>/<at>            the first response for the path stops sending at
                             byte <at> of the entity and holds the connection
                             until the client leaves (at most 120 s); later
                             ones are clean
  /list/<package path>       a release list naming that package on this server
  /listsha/<sha256>/<version>/<package path>
                             the same, naming the package's "sha256" and
                             that version
  /file/<rate>/<name>        the file <name> of the folder, sent at <rate>
                             bytes a second (0: as fast as it goes), as
                             /body serves its entity
  /stats                     body bytes sent and requests since the last /reset
  /reset                     zeroes the counts and forgets past stalls
Writes its port to <port file> once it listens; runs until killed.
"""
import http.server
import socket
import struct
import sys
import threading
import time

BLOCK = bytes(i % 251 for i in range(1 << 20))
lock = threading.Lock()
stats = {"bytes": 0, "requests": 0}
stalled = set()


def count(sent=0, requests=0):
    with lock:
        stats["bytes"] += sent
        stats["requests"] += requests


def pattern(at, n):
    offset = at % len(BLOCK)
    return BLOCK[offset:offset + n]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        parts = self.path.strip("/").split("/")
        if parts[0] == "stats":
            with lock:
                self.send_text(f"{stats['bytes']} {stats['requests']}")
            return
        if parts[0] == "reset":
            with lock:
                stats["bytes"] = stats["requests"] = 0
                stalled.clear()
            self.send_text("ok")
            return
        if parts[0] in ("list", "listsha"):
            sha, version = (parts.pop(1), parts.pop(1)) if parts[0] == "listsha" else ("", "9.9.9")
            url = f"http://127.0.0.1:{self.server.server_address[1]}/" + "/".join(parts[1:])
            self.send_text('{"version": "%s", "package": "%s", "notes": "", "sha256": "%s"}'
                           % (version, url, sha))
            return
        if parts[0] not in ("body", "drop", "stall", "file"):
            self.send_error(404)
            return
        count(requests=1)
        source, rate = pattern, 0
        if parts[0] == "file":
            rate = int(parts[1])
            with open(f"{sys.argv[2]}/{parts[2].replace('/', '')}", "rb") as f:
                whole = f.read()
            source = lambda at, n: whole[at:at + n]
            parts[1] = str(len(whole))
        size = int(parts[1])
        drop_every = int(parts[2]) if parts[0] == "drop" else None
        stall_at = None
        if parts[0] == "stall":
            with lock:
                if self.path not in stalled:
                    stalled.add(self.path)
                    stall_at = int(parts[2])
        tag = f'"e{size}"'
        start = 0
        rng = self.headers.get("Range")
        if_range = self.headers.get("If-Range")
        if rng and rng.startswith("bytes=") and rng.endswith("-") and if_range in (None, tag):
            start = int(rng[6:-1])
        if start >= size > 0:
            self.send_response(416)
            self.send_header("Content-Range", f"bytes */{size}")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(206 if start else 200)
        if start:
            self.send_header("Content-Range", f"bytes {start}-{size - 1}/{size}")
        self.send_header("ETag", tag)
        self.send_header("Content-Length", str(size - start))
        self.end_headers()
        self.send_body(start, size, drop_every, stall_at, source, rate)

    def send_body(self, at, end, drop_every, stall_at, source, rate):
        if drop_every is not None:
            # Bytes still in a large send buffer when the connection resets
            # never reach the client; a link's window holds far less than
            # loopback's several MB, so the count stays close to the wire's.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 256 * 1024)
        sent = 0
        began = time.monotonic()
        while at < end:
            piece = min(end - at, len(BLOCK) - at % len(BLOCK), 1 << 20 if rate == 0 else 1 << 16)
            if drop_every is not None:
                piece = min(piece, drop_every - sent)
            if stall_at is not None and at < stall_at:
                piece = min(piece, stall_at - at)
            if stall_at is not None and at == stall_at:
                self.hold()
                return
            try:
                self.wfile.write(source(at, piece))
            except OSError:
                return  # the client went away
            count(sent=piece)
            at += piece
            sent += piece
            if drop_every is not None and sent >= drop_every and at < end:
                self.reset()
                return
            if rate:
                time.sleep(max(0.0, began + sent / rate - time.monotonic()))

    def hold(self):
        self.wfile.flush()
        self.connection.settimeout(0.2)
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            try:
                if not self.connection.recv(4096):
                    break
            except socket.timeout:
                continue
            except OSError:
                break
        self.close_connection = True

    def reset(self):
        self.wfile.flush()
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.close_connection = True

    def send_text(self, text):
        body = text.encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
with open(sys.argv[1], "w") as out:
    out.write(str(server.server_address[1]))
server.serve_forever()
