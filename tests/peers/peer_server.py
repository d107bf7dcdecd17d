"""What the Python peers of the tests share: a threading HTTP server on a loopback port it
picks itself, announced on standard output as "PORT <n>" before it serves.

Standard library only.
"""

import os
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class PeerHandler(BaseHTTPRequestHandler):
    """A quiet handler on kept-alive connections."""

    protocol_version = "HTTP/1.1"  # keep-alive, so clients can reuse connections

    def setup(self):
        super().setup()
        # Headers and body go out in separate writes: without this, the second one waits
        # for the client's delayed acknowledgement on a kept-alive connection.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, fmt, *args):  # quiet
        pass


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # refused handshakes and dropped connections are part of the tests


def loopback_server(handler):
    """A server for `handler` on 127.0.0.1 at a free port."""
    return Server(("127.0.0.1", 0), handler)


def end_with_parent():
    """Ends the process once the test program that started it is gone (a crashed test never
    stops its peer, and the peer would keep the test's output open)."""
    parent = os.getppid()

    def watch():
        while os.getppid() == parent:
            time.sleep(0.5)
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()


def serve(server):
    """Announces the port, then serves until the process is stopped or its parent ends."""
    end_with_parent()
    print("PORT {}".format(server.server_address[1]), flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0
