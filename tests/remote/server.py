#!/usr/bin/env python3
"""A small HTTP server for the remote-input tests, on 127.0.0.1 only.

Serves the files under a root directory with what htslib's readers need:
GET and HEAD, byte ranges (206, Content-Range), Content-Length and
Last-Modified.  Path-style S3 requests (/bucket/key) are plain paths here;
their signature is not checked.  A first path part may name a fault:

  /drop/...     the body stops halfway and the connection is closed
  /503/...      503 Service Unavailable
  /404/..., /403/...
  /slow/...     the body trickles out in small pieces
  /503-range/...  503 for a ranged request that does not start at byte 0
  /503-after/...  the same, but the first such request of each file is served

"<fault>-index" applies the fault to index files (.tbi .csi .fai .gzi)
alone, "<fault>-data" to every other file alone.  A query string
(a presigned URL's signature) is ignored.  Every request is logged, one
line each: method, path, range asked, status, body bytes sent.  A small
send buffer keeps what a client that hangs up early is counted for close
to what it took.

GET /settle answers (204, not logged) once no other request is being
served: a client that hung up leaves its request's line to come when the
server next writes to it, and a test reading the log asks this first.

Usage: server.py ROOT LOG  (prints the port it listens on, then serves)
"""
import email.utils
import os
import sys
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT = os.path.abspath(sys.argv[1])
LOG = open(sys.argv[2], "a", buffering=1)
FAULTS = {"drop", "503", "404", "403", "slow", "503-range", "503-after"}
RANGED = {}  # path -> ranged requests served, for 503-after
RANGED_LOCK = threading.Lock()
INDEX_SUFFIXES = (".tbi", ".csi", ".fai", ".gzi")
SERVING = 0  # requests being served, under SETTLED
SETTLED = threading.Condition()


class Server(ThreadingHTTPServer):
    request_queue_size = 64
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that hung up early (as an indexed reader does) is no
        # error of the server's.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        self.request.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 65536)
        super().setup()

    def log_message(self, *args):
        pass

    def note(self, status, sent):
        LOG.write("%s %s %s %d %d\n" % (self.command, self.path,
                                        self.headers.get("Range", "-"), status, sent))

    def fault_and_file(self):
        path = self.path.split("?", 1)[0]
        parts = path.lstrip("/").split("/", 1)
        fault = None
        if len(parts) == 2:
            head, scope = parts[0], "all"
            for s in ("-index", "-data"):
                if head.endswith(s) and head[: -len(s)] in FAULTS:
                    head, scope = head[: -len(s)], s[1:]
            if head in FAULTS:
                path = "/" + parts[1]
                is_index = path.endswith(INDEX_SUFFIXES)
                if scope == "all" or (scope == "index") == is_index:
                    fault = head
        return fault, os.path.join(ROOT, path.lstrip("/"))

    def answer(self, status, reason):
        body = ("%d %s\n" % (status, reason)).encode()
        self.send_response(status, reason)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        self.note(status, 0)

    def serve(self):
        fault, name = self.fault_and_file()
        want = self.headers.get("Range")
        if fault == "404" or fault == "403":
            return self.answer(int(fault), "Not Found" if fault == "404" else "Forbidden")
        ranged = want and not want.startswith("bytes=0-")
        if fault == "503-after" and ranged:
            with RANGED_LOCK:
                RANGED[self.path] = RANGED.get(self.path, 0) + 1
                if RANGED[self.path] > 1:
                    fault = "503-range"
        if fault == "503" or (fault == "503-range" and ranged):
            return self.answer(503, "Service Unavailable")
        if not os.path.isfile(name):
            return self.answer(404, "Not Found")
        size = os.path.getsize(name)
        first, last, status = 0, size - 1, 200
        if want and want.startswith("bytes="):
            a, _, b = want[6:].partition("-")
            first = int(a) if a else max(0, size - int(b))
            last = int(b) if a and b else size - 1
            last = min(last, size - 1)
            if first >= size:
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % size)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return self.note(416, 0)
            status = 206
        length = last - first + 1
        self.send_response(status)
        self.send_header("Content-Length", str(length))
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Last-Modified",
                         email.utils.formatdate(os.path.getmtime(name), usegmt=True))
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, size))
        if fault == "drop":
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command == "HEAD":
            return self.note(status, 0)
        sent = 0
        with open(name, "rb") as f:
            f.seek(first)
            data = f.read(length)
        if fault == "drop":
            data = data[: length // 2]
            self.wfile.write(data)
            self.wfile.flush()
            self.close_connection = True
            self.note(status, len(data))
            return
        # In pieces, so that the log shows what went out before a client
        # that had enough hung up.
        piece = 4096 if fault == "slow" else 65536
        try:
            for at in range(0, len(data), piece):
                self.wfile.write(data[at:at + piece])
                sent += len(data[at:at + piece])
                if fault == "slow":
                    self.wfile.flush()
                    time.sleep(0.002)
        except OSError:
            self.close_connection = True
        self.note(status, sent)

    def counted(self):
        global SERVING
        with SETTLED:
            SERVING += 1
        try:
            self.serve()
        finally:
            with SETTLED:
                SERVING -= 1
                SETTLED.notify_all()

    def do_GET(self):
        if self.path == "/settle":
            with SETTLED:
                SETTLED.wait_for(lambda: SERVING == 0, timeout=30)
            self.send_response(204)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.counted()

    def do_HEAD(self):
        self.counted()


def main():
    server = Server(("127.0.0.1", 0), Handler)
    # One write, then standard output is done with: the test reads the
    # port and closes its end.
    os.write(1, b"%d\n" % server.server_address[1])
    os.close(1)
    server.serve_forever()


if __name__ == "__main__":
    main()
