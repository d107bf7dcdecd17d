#!/usr/bin/env python3
"""Small JSON web-method calls (GetZEN_Folders) whose body comes chunked, beside the same body
sent with its length announced, through the launched server (Apache, mod_quarn, embedded
Firebird, access control "None"): 8 clients, each on a connection of its own kept alive. It
prints the calls per second of each way of sending, the CPU time the web server spends on a
call, and holds by bench/ratio_check.py:

  chunked calls per second, written whole / announced          >= 0.8
  chunked calls per second, written as made / announced        >= 0.8
  server CPU time per chunked call / per announced call        <= 1.25

"Written whole": the head, the chunk and the last chunk in one write. "Written as made": the
head, then the chunk (its size line, data and line end), then the last chunk, each in a write
of its own, as a client that streams its body writes them. An announced body written apart
from its head is measured beside them (printed, not held): the same request in two writes.

    python3 bench/chunked_body_bench.py [build folder] [seconds per run] [--nagle]

The clients are processes, not threads of one interpreter, whose turns at its lock would count
in the rates beside the server. Every connection, a renewed one too (the web
server ends a kept-alive connection after its hundredth request), has TCP_NODELAY: a client that
writes a request in pieces with Nagle's rule on sends each piece after the first only when the
server has acknowledged the one before, and the system delays that acknowledgement (up to
40 ms on Linux) while the server has nothing to answer yet. --nagle measures such clients too
(no TCP_NODELAY: the chunks written as made, and an announced body written apart from its
head, which waits as long): their figures are printed, not held, as the wait is the client's.

Every answer must be 200 with the method's success, or the bench fails. With QUARN_BENCH_SHORT=1
(CI's short run) each run takes half a second: the figures mean nothing then, but a server that
does not answer, or answers wrongly, still fails the run.
"""
import json
import multiprocessing
import os
import shutil
import socket
import statistics
import sys
import time

from bench_server import LaunchedServer, call, short_run
from ratio_check import check_ratio, exit_code, ratio_of

CLIENTS = 8
PATH = b"/quarn/?cls=json&jsonmethod=GetZEN_Folders"
BODY = json.dumps({"Filter": "HRID = 'ChunkedBench'"}).encode()
HEAD = (b"POST " + PATH + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n")
CHUNK = b"%x\r\n" % len(BODY) + BODY + b"\r\n"
LAST_CHUNK = b"0\r\n\r\n"
# name: (the request's writes, TCP_NODELAY)
WAYS = {
    "announced": ([HEAD + b"Content-Length: %d\r\n\r\n" % len(BODY) + BODY], True),
    "chunked, written whole": ([HEAD + b"Transfer-Encoding: chunked\r\n\r\n" + CHUNK + LAST_CHUNK], True),
    "chunked, written as made": ([HEAD + b"Transfer-Encoding: chunked\r\n\r\n", CHUNK, LAST_CHUNK], True),
    "announced, head and body written apart": ([HEAD + b"Content-Length: %d\r\n\r\n" % len(BODY), BODY], True),
}
# With --nagle: clients without TCP_NODELAY, the chunked body written as made and the announced
# one with its head and body written apart (printed, not held).
NAGLE = {
    "chunked, written as made, Nagle's rule on": (WAYS["chunked, written as made"][0], False),
    "announced, head and body apart, Nagle's rule on": (
        [HEAD + b"Content-Length: %d\r\n\r\n" % len(BODY), BODY], False),
}
# How long a client waits for one answer at most (a server that stopped answering fails the run).
ANSWER_SECONDS = 60


class Connection:
    """A kept-alive connection; renewed, with the same options, when the server ends it."""

    def __init__(self, port, nodelay):
        self.port = port
        self.nodelay = nodelay
        self.sock = None
        self.pending = b""
        self.open()

    def open(self):
        if self.sock is not None:
            self.sock.close()
        self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=ANSWER_SECONDS)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1 if self.nodelay else 0)
        self.pending = b""

    def more(self):
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("the server ended the connection before its answer")
        self.pending += data

    def take(self, count):
        while len(self.pending) < count:
            self.more()
        data, self.pending = self.pending[:count], self.pending[count:]
        return data

    def line(self):
        while b"\r\n" not in self.pending:
            self.more()
        line, _, self.pending = self.pending.partition(b"\r\n")
        return line

    def answer(self):
        """(status, body) of the next answer; the connection is renewed after it when the
        server ends it."""
        while b"\r\n\r\n" not in self.pending:
            self.more()
        head, _, self.pending = self.pending.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip().lower()
        if "chunked" in fields.get("transfer-encoding", ""):
            body = b""
            for _ in range(1 << 20):
                size = int(self.line().split(b";")[0], 16)
                if size == 0:
                    while self.line():
                        pass
                    break
                body += self.take(size)
                self.take(2)
        else:
            body = self.take(int(fields.get("content-length", "0")))
        if "close" in fields.get("connection", ""):
            self.open()
        return status, body

    def close(self):
        self.sock.close()


def client(port, writes, nodelay, start, seconds, results):
    """One client: calls until `seconds` after `start` is set; puts (calls, wrong answers)."""
    calls = wrong = 0
    connection = None
    try:
        connection = Connection(port, nodelay)
        start.wait(ANSWER_SECONDS)
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            for piece in writes:
                connection.sock.sendall(piece)
            status, body = connection.answer()
            calls += 1
            if status != 200 or b'"Success":1' not in body:
                wrong += 1
                if wrong == 1:
                    print("chunked_body_bench: a wrong answer (%d): %.300r" % (status, body), flush=True)
    except Exception as error:  # noqa: BLE001 - reported as a wrong answer
        print("chunked_body_bench: a client failed: %s" % error, flush=True)
        wrong += 1
    finally:
        if connection is not None:
            connection.close()
        results.put((calls, wrong))


def server_cpu_seconds(conf):
    """User and system time of the web server's processes (those run with `conf`)."""
    ticks = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                if conf.encode() not in f.read():
                    continue
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            ticks += int(fields[11]) + int(fields[12])
        except OSError:
            continue
    return ticks / os.sysconf("SC_CLK_TCK")


def measure(port, conf, writes, nodelay, seconds):
    """(calls per second, server CPU seconds per call, wrong answers) of CLIENTS clients."""
    start = multiprocessing.Event()
    results = multiprocessing.Queue()
    clients = [multiprocessing.Process(target=client, args=(port, writes, nodelay, start, seconds, results))
               for _ in range(CLIENTS)]
    for process in clients:
        process.start()
    try:
        cpu_before = server_cpu_seconds(conf)
        began = time.monotonic()
        start.set()
        counts = [results.get(timeout=seconds + 2 * ANSWER_SECONDS) for _ in clients]
        elapsed = time.monotonic() - began
        cpu = server_cpu_seconds(conf) - cpu_before
    finally:
        for process in clients:
            process.join(ANSWER_SECONDS)
            if process.is_alive():
                process.kill()
                process.join()
    calls = sum(c for c, _ in counts)
    wrong = sum(w for _, w in counts)
    return calls / elapsed, (cpu / calls if calls else None), wrong


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    build = os.path.abspath(args[0] if args else "build")
    seconds = float(args[1]) if len(args) > 1 else (0.5 if short_run() else 4.0)
    rounds = 1 if short_run() else 3
    ways = dict(WAYS)
    if "--nagle" in sys.argv[1:]:
        ways.update(NAGLE)

    wrong = 0
    rates = {name: [] for name in ways}
    cpu = {name: [] for name in ways}
    server = LaunchedServer(build, "chunked_body_bench", threads=16)
    # The work folder goes after the server has stopped, also when the run fails.
    try:
        with server:
            server.wait_until_listening()
            conf = os.path.join(server.work, "data", "run", "httpd.conf")
            first = call(server.port, "GetZEN_Folders", json.loads(BODY))
            if first.get("MethodResult", {}).get("Success") != 1:
                sys.exit("chunked_body_bench: the method failed: %r" % first)
            # A warm-up of each way, then the rounds, the ways taking turns in each.
            for writes, nodelay in ways.values():
                wrong += measure(server.port, conf, writes, nodelay, min(seconds, 1.0))[2]
            for _ in range(rounds):
                for name, (writes, nodelay) in ways.items():
                    rate, per_call, bad = measure(server.port, conf, writes, nodelay, seconds)
                    wrong += bad
                    rates[name].append(rate)
                    if per_call is not None:
                        cpu[name].append(per_call)
    finally:
        server.remove()

    def median(values):
        return statistics.median(values) if values else None

    print("%d clients, kept alive, %d-byte body, %d round(s) of %g s (medians):"
          % (CLIENTS, len(BODY), rounds, seconds))
    for name in ways:
        rate, per_call = median(rates[name]), median(cpu[name])
        print("  %-50s %8.0f calls/s   server CPU %s per call"
              % (name, rate or 0, "%.0f us" % (per_call * 1e6) if per_call else "-"))
    announced = median(rates["announced"])
    check_ratio("chunked, written whole / announced calls per second",
                ratio_of(median(rates["chunked, written whole"]), announced), 0.8, at_least=True)
    check_ratio("chunked, written as made / announced calls per second",
                ratio_of(median(rates["chunked, written as made"]), announced), 0.8, at_least=True)
    check_ratio("server CPU per chunked call / per announced call",
                ratio_of(median(cpu["chunked, written as made"]), median(cpu["announced"])), 1.25)
    if wrong:
        print("chunked_body_bench: %d wrong answer(s) or failed client(s)" % wrong)
    return exit_code(1 if wrong else 0)


if __name__ == "__main__":
    sys.exit(main())
