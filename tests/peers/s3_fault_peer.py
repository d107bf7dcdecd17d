"""A faulty S3 endpoint for the tests of the S3 client and its job engine.

Listens on 127.0.0.1 (a port it picks, printed as "PORT <n>") and answers each request as
the script says, one step per request in arrival order, then the default step:
  ok      200 with an empty body (after reading the request body)
  500     500 "Internal Server Error" with a small S3 error body
  reset   the connection is reset without an answer
  stall   nothing is answered until the peer ends (or 600 seconds pass)
  keep    a PUT: 200 with the ETag (the MD5) of what is kept, and the object is kept (its
          size and MD5) for "list"; a Content-MD5 sent is not checked
  short   the same, but the peer keeps one byte less than it was sent
  flip    the same, but what it keeps has another byte in place of the first
  keep-quiet, short-quiet, flip-quiet
          the same, answered without an ETag
  list    a bucket listing ("prefix" of the query) of the objects kept, with their
          sizes and ETags
A control socket (the same port, path "/__control") takes JSON:
  POST /__control/script  {"steps": [...], "default": "ok"}  replaces the script
  GET  /__control/count   the number of requests seen since the last script
Standard library only."""
import hashlib
import json
import socket
import struct
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlsplit
from xml.sax.saxutils import escape

from peer_server import end_with_parent

lock = threading.Lock()
state = {"steps": [], "default": "ok", "count": 0}
kept = {}  # key -> (size, md5 hex) of the objects kept by "keep", "short" and "flip"
stop_event = threading.Event()


def next_step():
    with lock:
        state["count"] += 1
        if state["steps"]:
            return state["steps"].pop(0)
        return state["default"]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        while n > 0:
            chunk = self.rfile.read(min(n, 65536))
            if not chunk:
                break
            n -= len(chunk)

    def keep(self, step):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n > 0 else b""
        kind, _, quiet = step.partition("-")
        if kind == "short":
            body = body[:-1]
        elif kind == "flip" and body:
            body = bytes([body[0] ^ 0xFF]) + body[1:]
        # Path style: /<bucket>/<key>
        key = unquote(urlsplit(self.path).path).split("/", 2)[2]
        md5 = hashlib.md5(body).hexdigest()
        with lock:
            kept[key] = (len(body), md5)
        return self.answer(200, etag=None if quiet else md5)

    def listing(self):
        prefix = parse_qs(urlsplit(self.path).query).get("prefix", [""])[0]
        with lock:
            found = sorted((k, v) for k, v in kept.items() if k.startswith(prefix))
        items = "".join("<Contents><Key>%s</Key><LastModified>2026-01-01T00:00:00.000Z</LastModified>"
                        "<ETag>&quot;%s&quot;</ETag><Size>%d</Size></Contents>" % (escape(k), md5, size)
                        for k, (size, md5) in found)
        body = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><IsTruncated>false</IsTruncated>"
                "%s</ListBucketResult>" % items).encode()
        return self.answer(200, body)

    def answer(self, status, body=b"", ctype="application/xml", etag=None):
        self.send_response(status)
        if etag:
            self.send_header("ETag", '"%s"' % etag)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def control(self):
        if self.path == "/__control/count":
            with lock:
                body = json.dumps({"count": state["count"]}).encode()
            return self.answer(200, body, "application/json")
        if self.path == "/__control/script":
            n = int(self.headers.get("Content-Length") or 0)
            data = json.loads(self.rfile.read(n) or b"{}")
            with lock:
                state["steps"] = list(data.get("steps", []))
                state["default"] = data.get("default", "ok")
                state["count"] = 0
            return self.answer(200, b"{}", "application/json")
        return self.answer(404)

    def handle_any(self):
        if self.path.startswith("/__control/"):
            return self.control()
        step = next_step()
        if step == "reset":
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.close_connection = True
            self.connection.close()
            return
        if step == "stall":
            stop_event.wait(600)
            self.close_connection = True
            return
        if step.partition("-")[0] in ("keep", "short", "flip"):
            return self.keep(step)
        if step == "list":
            self.read_body()
            return self.listing()
        self.read_body()
        if step == "500":
            return self.answer(500, b"<Error><Code>InternalError</Code></Error>")
        return self.answer(200)

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = handle_any


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    end_with_parent()
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    finally:
        stop_event.set()


if __name__ == "__main__":
    main()
