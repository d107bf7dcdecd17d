#!/usr/bin/env python3
"""A small SOAP service for the tests of the outgoing HTTP transport and the SOAP client.

Listens on 127.0.0.1 at a port chosen at run time and prints "PORT <n>" as its first line.
What it answers is chosen by the first segment of the request path, or by the header
"X-Scenario" when present:

  /ok            a SOAP result: EchoResponse/Result holds the text of the request's <Text>
  /fault         status 500 with a SOAP 1.1 fault (faultcode, faultstring, detail with
                 ErrorCode 611 and ErrorMessage Boom)
  /fault-own     status 200 with a fault in the element names this system's server writes
  /error500      status 500 with an HTML page (no fault)
  /text          status 200 with plain text that is not XML
  /empty         status 200 with an empty body
  /gzip          the SOAP result, gzip-encoded
  /deflate-raw   the SOAP result, Content-Encoding deflate, raw deflate data
  /deflate-zlib  the SOAP result, Content-Encoding deflate, zlib-wrapped data
  /bad-gzip      Content-Encoding gzip over bytes that are not gzip
  /bomb?size=N   N zero bytes (at most 64 MiB), gzip-encoded
  /big?size=N    N bytes of plain text (at most 64 MiB)
  /redirect      status 302 to /ok of this peer
  /slow?ms=N     the SOAP result after N milliseconds (at most 10 seconds)
  /echo          text/plain: method, path with query, content type and the body, one a line
  /json          application/json: an object with the request's "method", "path" (with query),
                 "contentType" and "body" (the body as text)
  /calls         JSON list of the recorded requests (this one and /reset excluded)
  /reset         forgets the recorded requests

Options: --tls CERT KEY serves HTTPS with that certificate and key; --tls-max 1.1 limits the
TLS versions offered (for testing clients that refuse old ones).

Standard library only.
"""

import argparse
import gzip
import json
import re
import ssl
import sys
import threading
import time
import warnings
import zlib
from urllib.parse import parse_qs, urlsplit

from peer_server import PeerHandler, loopback_server, serve

MAX_RECORDED = 1000
MAX_SIZE = 64 << 20
MAX_SLEEP_MS = 10000

ENVELOPE = (
    '<?xml version="1.0" encoding="utf-8"?>\r\n'
    '<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/">\r\n'
    "    <SOAP-ENV:Body>\r\n"
    "{content}"
    "    </SOAP-ENV:Body>\r\n"
    "</SOAP-ENV:Envelope>\r\n"
)

STANDARD_FAULT = (
    '<?xml version="1.0" encoding="utf-8"?>'
    '<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/"><soap:Body><soap:Fault>'
    "<faultcode>soap:Server</faultcode><faultstring>Boom happened</faultstring>"
    "<detail><ErrorCode>611</ErrorCode><ErrorMessage>Boom</ErrorMessage></detail>"
    "</soap:Fault></soap:Body></soap:Envelope>"
)

OWN_FAULT = ENVELOPE.format(
    content="        <SOAP-ENV:Fault><SOAP-ENV:FaultCode>soap:Server</SOAP-ENV:FaultCode>"
    "<SOAP-ENV:FaultString>No such user</SOAP-ENV:FaultString>"
    "<SOAP-ENV:FaultDetail><ErrorCode>404</ErrorCode><ErrorMessage>No such user</ErrorMessage>"
    "</SOAP-ENV:FaultDetail></SOAP-ENV:Fault>\r\n"
)

TEXT_RE = re.compile(rb"<Text>(.*?)</Text>", re.S)

recorded = []
recorded_lock = threading.Lock()


def echo_result(body: bytes) -> bytes:
    m = TEXT_RE.search(body)
    text = m.group(1).decode("utf-8", "replace") if m else ""
    content = "        <EchoResponse><Result>{}</Result></EchoResponse>\r\n".format(text)
    return ENVELOPE.format(content=content).encode("utf-8")


def raw_deflate(data: bytes) -> bytes:
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def bounded_int(query, name, default, upper):
    try:
        value = int(query.get(name, [str(default)])[0])
    except ValueError:
        value = default
    return max(0, min(value, upper))


class Handler(PeerHandler):
    server_version = "SoapPeer/1"

    def read_body(self) -> bytes:
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def reply(self, code, body=b"", content_type="text/xml; charset=utf-8", headers=None):
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_GET(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def do_PUT(self):
        self.handle_any()

    def handle_any(self):
        body = self.read_body()
        parts = urlsplit(self.path)
        query = parse_qs(parts.query)
        scenario = self.headers.get("X-Scenario") or parts.path.strip("/").split("/")[0] or "ok"

        if scenario == "calls":
            with recorded_lock:
                data = json.dumps(recorded).encode("utf-8")
            return self.reply(200, data, "application/json")
        if scenario == "reset":
            with recorded_lock:
                recorded.clear()
            return self.reply(200, b"", "text/plain")

        with recorded_lock:
            if len(recorded) >= MAX_RECORDED:
                del recorded[0]
            recorded.append(
                {
                    "method": self.command,
                    "path": self.path,
                    "headers": {k: v for k, v in self.headers.items()},
                    "body": body.decode("latin-1"),
                    "client_port": self.client_address[1],
                }
            )

        if scenario == "ok":
            return self.reply(200, echo_result(body))
        if scenario == "fault":
            return self.reply(500, STANDARD_FAULT.encode("utf-8"))
        if scenario == "fault-own":
            return self.reply(200, OWN_FAULT.encode("utf-8"))
        if scenario == "error500":
            return self.reply(500, b"<html><body>Internal error</body></html>", "text/html")
        if scenario == "text":
            return self.reply(200, b"Service is up", "text/plain")
        if scenario == "empty":
            return self.reply(200, b"")
        if scenario == "gzip":
            return self.reply(200, gzip.compress(echo_result(body)), headers={"Content-Encoding": "gzip"})
        if scenario == "deflate-raw":
            return self.reply(200, raw_deflate(echo_result(body)), headers={"Content-Encoding": "deflate"})
        if scenario == "deflate-zlib":
            return self.reply(200, zlib.compress(echo_result(body)), headers={"Content-Encoding": "deflate"})
        if scenario == "bad-gzip":
            return self.reply(200, b"these bytes are not gzip", headers={"Content-Encoding": "gzip"})
        if scenario == "bomb":
            size = bounded_int(query, "size", 1 << 20, MAX_SIZE)
            return self.reply(200, gzip.compress(bytes(size)), headers={"Content-Encoding": "gzip"})
        if scenario == "big":
            size = bounded_int(query, "size", 1 << 20, MAX_SIZE)
            return self.reply(200, b"x" * size, "text/plain")
        if scenario == "redirect":
            host = self.headers.get("Host") or "127.0.0.1"
            scheme = "https" if isinstance(self.connection, ssl.SSLSocket) else "http"
            return self.reply(302, b"moved", "text/plain", {"Location": "{}://{}/ok".format(scheme, host)})
        if scenario == "slow":
            time.sleep(bounded_int(query, "ms", 1000, MAX_SLEEP_MS) / 1000.0)
            return self.reply(200, echo_result(body))
        if scenario == "echo":
            text = "{}\n{}\n{}\n".format(self.command, self.path, self.headers.get("Content-Type") or "")
            return self.reply(200, text.encode("utf-8") + body, "text/plain")
        if scenario == "json":
            data = {
                "method": self.command,
                "path": self.path,
                "contentType": self.headers.get("Content-Type") or "",
                "body": body.decode("utf-8", "replace"),
            }
            return self.reply(200, json.dumps(data).encode("utf-8"), "application/json")
        return self.reply(404, b"unknown scenario", "text/plain")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--tls-max", choices=["1.1", "1.2", "1.3"])
    args = parser.parse_args()

    server = loopback_server(Handler)
    if args.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls[0], args.tls[1])
        if args.tls_max == "1.1":
            warnings.simplefilter("ignore", DeprecationWarning)  # old versions on purpose
            ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
            ctx.minimum_version = ssl.TLSVersion.TLSv1_1
            ctx.maximum_version = ssl.TLSVersion.TLSv1_1
        elif args.tls_max == "1.2":
            ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        # The handshake runs on the connection's own thread, not in the accept loop.
        server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)

    return serve(server)


if __name__ == "__main__":
    sys.exit(main())
