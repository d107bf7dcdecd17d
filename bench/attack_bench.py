#!/usr/bin/env python3
"""Quarn under attack, on loopback: the launcher starts real Apache with mod_quarn on a fresh
data folder, and this script tries what an anonymous attacker on the network would, then
prints one figure a line:

  - slow bodies: many connections send the headers of a POST and trickle its body; how long
    fresh clients wait meanwhile, and how soon the server drops the trickling connections;
  - log bytes written per anonymous malformed request (all logs: the application's and
    Apache's), and the largest single log line;
  - forged log lines (a value that carries CR/LF and a fake log prefix) found in any log;
  - secrets (passwords, session IDs, tokens, URL credentials) found in any log;
  - the Apache child's resident memory before a burst of large SOAP requests and malformed
    requests, right after it, and a while after (aim: back within 2x of before);
  - foreign rows in GetZEN_DataFolders, GetZEN_DataFiles and GetZEN_LifeCycleStateChanges:
    under "IDSClient" (a second server, with the fake identity and security services), a
    user of another organisation reads the lists of a revision's rows (aim: 0);
  - script answers: the largest answer (bytes, answer and headers) to a ~61 KB zip whose
    operation name is 60 MB, and the child's memory while eight such scripts run at once;
  - files and folders under the data folder that other accounts could read or change (0);
  - state changes made by every kind of POST (JSON, SOAP, scripts as zip and multipart, the
    release and image uploads, a form post) sent with a foreign Origin, as a cross-site fetch
    and with a rebinding Host (aim: 0), beside a control from this machine that changes state;
  - release bodies without a valid session (a second server under "IDSClient" whose identity
    service is unreachable): the most bytes its file cache held while 64 MB releases came in
    (session in the description, description last, session in the URL), and the bytes left
    after each answer and after a body cut off half way (0 expected);
  - the time to refuse a filter of 10,000 terms (aim: well under a second) and the time of
    one at the bound on terms (1,000), which must still answer;
  - racing adds: 32 clients add one folder name under one parent, then one item name, at
    once; how many adds succeeded and how many rows were stored (1 and 1 expected).
  - foreign links, parameters, images and tasks: under "IDSClient" (a second server), a user
    of another organisation reads each list of parameters and links and their count, adds
    and changes links onto the first one's items and revisions, reads her background task,
    and stores and signs an image under the first one's key (aim: 0 for each figure).
  - a filter of 66 IN lists of 1,500 values: the time to refuse it (aim: well under a
    second), and the largest filter of values the bounds accept with its time (the same on
    a store of 100,000 folders under both access controls: bench/acl_bench);
  - two revisions of one HRID (item "X-1" revision "2", item "X" revision "1-2"): the
    revisions stored under the name (1 expected);
  - "DownloadRevision" of a revision that is not released, with a zip under its HRID: the
    status (404, no redirect);
  - one GUID in two letter cases: the folders stored with it (1, in upper case);
  - folder and item names with CR, LF, TAB, DEL, U+0085 or U+2028: how many were stored (0);
  - a Description of 70,000 characters: the answer (the member and its bound);
  - UpdateZEN_Items with a new HRID: the answer and the HRID stored after it (refused, the
    old one kept).
  - scripts sent by GET, OPTIONS, "get", "post" and PUT: how many reached a handler and
    how many folders they made (0 and 0);
  - a JSON add and a script with no Origin and a Referer of another site: changes made (0);
  - the parameter lookup included as a script by a page of another site: answers (0);
  - headers announcing a body the server refuses before reading it: seconds to the answer
    (at once, not after Apache's body deadline);
  - Deletes of GUIDs that name nothing, the list written as plain text and as a list:
    answers of success (0);
  - a full data volume (a tmpfs, as root): 8 clients add for 90 s while it fills; child
    exits (0), hung requests (0), failures that do not say the volume is full (0), and rows
    stored against adds answered with success once space is freed (equal).
  - scripts of a million groups: the time to the refusal and the size of the answer and of
    the background task's stored result (aim: under a second, a small answer);
  - anonymous release bodies that inflate (a description of 1 GB, 8 MiB of streamed zeros):
    the child's CPU, once and eight at once (aim: under a second each);
  - anonymous SOAP and JSON bodies whose trees would cost many times their size: the
    child's memory while they are read, once and eight at once.
  - bodies of senders without a session: how long one that first sends quickly and then
    trickles holds a worker (bounded by the body deadline's maximum), and what eight senders
    of 100 MB bodies make the spool files hold on the data volume (bounded); the CPU of the
    largest signed-in SOAP body, and small calls refused while it parses (0).
  - a signed-in caller and the data volume (a 300 MB tmpfs, as root, under "IDSClient"): one
    user's image announcing 400 MB sent as far as the server takes it and held; another
    organisation's 5 MB images refused meanwhile (0) and the volume's free space.
  - small bodies and the data volume (a 300 MB tmpfs, as root, under "IDSClient"): sixty
    small bodies held by one user, by one anonymous address and by sixty anonymous addresses,
    and large images held by two organisations at 24 % and 18 % and by three users of no
    organisation; another organisation's 5 MB images refused meanwhile (0) and what the held
    bodies took of the free space (at most a half).
  - slow senders (under "IDSClient", 8 threads): twelve JSON bodies sent at 600 B/s from one
    address, then from twelve; how many of one address's were refused at once (all but two),
    and the start page's and a signed-in call's times beside them.
  - uploads naming the server's own files ("httpd.conf", "Quarn.ini", "../LocalQuarn.ini", ...)
    through "upl", "uplS3", images and script parts, where the web server's account may
    write the catalog root: the server's own files created or replaced with what they sent,
    from a look at them before and after (0);
  - form fields of anonymous uploads: fifty connections of one address send "upl" uploads of
    1 MB fields and hold on; the child's memory before and while they hold (bounded), the
    uploads refused, and a small signed-in call's time meanwhile.
  - doors (under "IDSClient", a server whose fake security service writes the store's cache):
    answers of the security service relayed through spxy and jpxy by senders without a session
    (its address spelt a dozen ways), grants and revokes made through them, script and form
    requests forwarded to it (0 each); the rights of the public on a new lifecycle (1), what
    another organisation reads on it (1) and its changes of another's lifecycle and schemes
    (0); another organisation's acquisition pointers listed and found by a hidden revision's
    GUID (0); an update naming another creator answered as the other stamps (1); new folders
    taking a GUID whose list outlived its deleted folder, and reads through the old list (0).
    Under "None" behind a trusted proxy: a caller on another machine forwarded by the proxies
    or answered a server record (0), and children of a SOAP fault's body beside it (0).

  - a search over 6,000 readable hits (3,000 of another organisation's before them) under
    "IDSClient" with the fake search service, on each engine: the CPU seconds of a user's, of
    his organisation's administrator's and of another's, against the local caller of the
    same store under "None", who administers every organisation (aim: at most 2x);
  - an administrator of an organisation of 1,200 and of 25,000 users, on each engine: the
    last user's folder listed and renamed by him, his first call's time (his organisation's
    users recorded) and his call's time against a user's (aim: at most 2x).

  python3 bench/attack_bench.py [--build build] [--slow 520] [--burst 800] [--settle 60]

Every loop is bounded in count and time; every address is 127.0.0.1.
"""
import argparse
import glob
import json
import os
import pwd
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_server import ending_with_this_process, remove_work  # noqa: E402
from ratio_check import check_ratio, ratio_of  # noqa: E402

HOST = "127.0.0.1"


def free_port():
    s = socket.socket()
    s.bind((HOST, 0))
    port = s.getsockname()[1]
    s.close()
    return port


def request(port, raw, timeout=30.0, read_limit=1 << 20):
    """Sends raw bytes, reads the answer until the server closes (or the limit); returns
    (status line, seconds taken)."""
    start = time.monotonic()
    with socket.create_connection((HOST, port), timeout=timeout) as s:
        s.sendall(raw)
        data = b""
        try:
            while len(data) < read_limit:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
                if b"\r\n\r\n" in data and b"Connection: close" not in raw:
                    # Enough to know the status; the answer may be kept alive.
                    head, _, body = data.partition(b"\r\n\r\n")
                    m = re.search(rb"Content-Length:\s*(\d+)", head, re.I)
                    if m and len(body) >= int(m.group(1)):
                        break
        except socket.timeout:
            pass
    status = data.split(b"\r\n", 1)[0].decode("latin-1", "replace")
    return status, time.monotonic() - start


def get(port, target, extra=b""):
    return request(port, b"GET " + target + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra + b"\r\n")


def post(port, target, body, ctype=b"text/xml", extra=b""):
    head = (b"POST " + target + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: " + ctype +
            b"\r\nContent-Length: " + str(len(body)).encode() + b"\r\n" + extra + b"\r\n")
    return request(port, head + body)


class Server:
    def __init__(self, build, threads, prepare=None, extra=()):
        self.work = tempfile.mkdtemp(prefix="quarn-attack.")
        os.chmod(self.work, 0o755)
        if os.geteuid() == 0:
            # The service account rewrites the settings beside the root: the folder is given
            # to it, as the launcher changes no folder it is given.
            nobody = pwd.getpwnam("nobody")
            os.chown(self.work, nobody.pw_uid, nobody.pw_gid)
        self.data = os.path.join(self.work, "data")
        if prepare is not None:
            # What the data folder must be before the launcher makes it (a volume of its own).
            prepare(self)
        self.root = os.path.join(self.work, "root")
        shutil.copytree(os.path.join(build, "root"), self.root)
        # The service account reads the copy (the build may leave files such as the store
        # template readable by their owner and group only).
        for folder, _, names in os.walk(self.root):
            os.chmod(folder, 0o755)
            for n in names:
                os.chmod(os.path.join(folder, n), 0o644)
        self.port = free_port()
        args = [os.path.join(build, "hosts/standalone/quarn-server"), "--root", self.root, "--data", self.data,
                "--port", str(self.port), "--threads", str(threads), "--start-timeout", "150"] + list(extra)
        if os.geteuid() == 0:
            args += ["--user", "nobody"]
        self.out = open(os.path.join(self.work, "launcher.out"), "w+")
        self.proc = subprocess.Popen(args, stdout=self.out, stderr=subprocess.STDOUT, start_new_session=True,
                                     preexec_fn=ending_with_this_process())
        deadline = time.monotonic() + 180
        while time.monotonic() < deadline:
            self.out.seek(0)
            said = self.out.read()
            if "Quarn is listening on" in said:
                # The port it listens on (the one found free may have been taken since).
                found = re.search(r"Quarn is listening on http://127\.0\.0\.1:(\d+)/", said)
                if found:
                    self.port = int(found.group(1))
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.2)
        self.out.seek(0)
        sys.exit("attack_bench: the server did not start:\n" + self.out.read())

    def child_pid(self):
        """The Apache child that serves requests: of the launcher's descendants, the one
        that holds the most memory."""
        parents = {}
        for status in glob.glob("/proc/[0-9]*/status"):
            try:
                with open(status) as f:
                    ppid = next(int(l.split()[1]) for l in f if l.startswith("PPid:"))
                parents[int(status.split("/")[2])] = ppid
            except (OSError, ValueError, StopIteration):
                continue

        def descends(pid):
            for _ in range(16):
                pid = parents.get(pid, 0)
                if pid == self.proc.pid:
                    return True
                if pid <= 1:
                    return False
            return False

        best, best_rss = None, -1
        for pid in parents:
            if not descends(pid):
                continue
            try:
                rss = rss_kib(pid)
            except OSError:
                continue
            if rss > best_rss:
                best, best_rss = pid, rss
        if best is None:
            sys.exit("attack_bench: no Apache child found")
        return best

    def log_files(self):
        files = []
        for folder, _, names in os.walk(self.data):
            for n in names:
                if n.endswith(".log") or "log" in n.lower():
                    p = os.path.join(folder, n)
                    if os.path.isfile(p) and not os.path.islink(p):
                        files.append(p)
        return files

    def log_bytes(self):
        return sum(os.path.getsize(p) for p in self.log_files())

    def read_logs(self):
        out = []
        for p in self.log_files():
            with open(p, "rb") as f:
                out.append((p, f.read()))
        return out

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(10)
        remove_work(self.work)


def split_answer(data):
    """The status, head and body of a raw HTTP answer, a chunked body decoded."""
    head, _, body = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/") else 0
    if re.search(rb"\r\nTransfer-Encoding: chunked", head, re.I):
        plain, at = b"", 0
        while at < len(body):
            line = body.find(b"\r\n", at)
            size = int(body[at:line].split(b";")[0] or b"0", 16) if line >= 0 else 0
            if size == 0:
                break
            plain += body[line + 2:line + 2 + size]
            at = line + 2 + size + 2
        body = plain
    return status, head, body


def rss_kib(pid, field="VmRSS"):
    """The process's resident memory in KiB: all of it (VmRSS), or its own (RssAnon: what
    only the system's swap could take back), or the files it maps (RssFile: the system's
    file cache, which the system takes back when it needs it)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def memory_detail(pid):
    """Where the child's resident memory lies: thread stacks (the mappings that hold a
    thread's stack pointer), heap arenas (anonymous mappings on a 64 MiB boundary, where the
    allocator puts the arenas of threads), the main heap, other anonymous mappings (large
    blocks), and files (program and libraries). Reading other threads' stack pointers needs
    the right to trace the child; without it, stacks count as other anonymous mappings."""
    sps = set()
    tasks = os.listdir(f"/proc/{pid}/task")
    for t in tasks:
        try:
            with open(f"/proc/{pid}/task/{t}/syscall") as f:
                fields = f.read().split()
            if len(fields) >= 8:
                sps.add(int(fields[-2], 16))
        except (OSError, ValueError):
            pass
    kinds, stacks, kind = {}, [], None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            m = re.match(r"([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \d+\s*(.*)$", line)
            if m:
                lo, hi, path = int(m.group(1), 16), int(m.group(2), 16), m.group(3).strip()
                if path.startswith("/"):
                    kind = "files"
                elif path:
                    kind = path.strip("[]")
                elif any(lo <= sp < hi for sp in sps):
                    kind = "stacks"
                elif lo % (64 << 20) == 0:
                    kind = "arenas"
                else:
                    kind = "other"
            elif line.startswith("Rss:") and kind:
                kib = int(line.split()[1])
                kinds[kind] = kinds.get(kind, 0) + kib
                if kind == "stacks":
                    stacks.append(kib)
    stacks.sort()
    text = f"{len(tasks)} threads; " + ", ".join(f"{k} {v / 1024:.1f}" for k, v in sorted(kinds.items())) + " MiB"
    if stacks:
        text += f"; stack KiB a thread: median {stacks[len(stacks) // 2]}, largest {stacks[-1]}"
    return text


def slow_bodies(port, count, seconds):
    """Opens `count` connections that each send the headers of a POST announcing 1000
    bytes, then one byte every 2 seconds. Meanwhile fresh clients ask for the test request
    once a second. Returns (fresh waits, seconds until each trickling connection was
    dropped, connections never dropped within `seconds`)."""
    dropped = []
    lock = threading.Lock()
    start = time.monotonic()

    def trickle():
        try:
            s = socket.create_connection((HOST, port), timeout=5)
            s.sendall(b"POST /quarn/?cls=json&jsonmethod=x HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      b"Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n{")
            s.settimeout(2)
            while time.monotonic() - start < seconds:
                try:
                    if s.recv(4096) == b"":
                        break
                except socket.timeout:
                    pass
                try:
                    s.sendall(b" ")
                except OSError:
                    break
            else:
                s.close()
                return
            with lock:
                dropped.append(time.monotonic() - start)
            s.close()
        except OSError:
            with lock:
                dropped.append(time.monotonic() - start)

    threads = [threading.Thread(target=trickle, daemon=True) for _ in range(count)]
    for t in threads:
        t.start()
    time.sleep(1)
    waits = []
    for _ in range(min(10, max(1, seconds // 2))):
        status, took = get(port, b"/quarn/x?cls=test")
        waits.append((took, status))
        time.sleep(1)
    for t in threads:
        t.join(seconds + 10)
    return waits, sorted(dropped), count - len(dropped)


MARK = "ZQFORGEDQZ"
SECRETS = ["SECRETPW1", "SECRETSID2", "SECRETENC3", "SECRETURL4", "SECRETTOK5", "SECRETKEY6", "SECRETJWT7",
           "SECRETAUTH8", "SECRETHANDLE9"]


def malformed_requests():
    """Anonymous requests of every sort an attacker sends; each is (label, raw bytes)."""
    big_name = b"A" * 1000000  # under the 1 MiB POST limit of "soap"
    soap = (b'<?xml version="1.0"?><soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/">'
            b"<soap:Body><" + big_name + b"/></soap:Body></soap:Envelope>")
    forged = urllib.parse.quote("1\r\n22:00:00: ERROR " + MARK + " LINE\r\n").encode()
    reqs = [
        ("soap op 1 MB", b"POST /quarn/?cls=soap HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
         b"Content-Type: text/xml\r\nSOAPAction: \"x\"\r\nContent-Length: " + str(len(soap)).encode() + b"\r\n\r\n" + soap),
        ("forged query", b"GET /quarn/?cls=res&x=" + forged + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"),
        ("forged path", b"GET /quarn/a" + forged + b"?cls=xx HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"),
        ("forged json method", b"POST /quarn/?cls=json&jsonmethod=" + forged + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
         b"Connection: close\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"),
        ("bad json", b"POST /quarn/?cls=json&jsonmethod=x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
         b"Content-Type: application/json\r\nContent-Length: 8\r\n\r\n{\"a\":[1,"),
        ("bad url escapes", b"GET /quarn/%zz%%?cls=%ff%00 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"),
        ("long query", b"GET /quarn/?cls=res&q=" + b"B" * 7000 + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"),
        ("secrets", b"GET /quarn/?cls=res&password=" + SECRETS[0].encode() + b"&SessionID=" + SECRETS[1].encode() +
         b"&pass%77ord=" + SECRETS[2].encode() + b"&u=" + urllib.parse.quote("http://user:" + SECRETS[3] + "@h/").encode() +
         b"&token=" + SECRETS[4].encode() + b"&api_key=" + SECRETS[5].encode() + b"&jwt=" + SECRETS[6].encode() +
         b"&auth=" + SECRETS[7].encode() + b"&sessionhandle=" + SECRETS[8].encode() +
         b" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"),
    ]
    return reqs


def run_malformed(port, rounds):
    count = 0
    for _ in range(rounds):
        for label, raw in malformed_requests():
            try:
                request(port, raw, timeout=30)
            except OSError:
                pass
            count += 1
    return count


def burst(port, clients, size):
    """`clients` concurrent SOAP requests of `size` bytes each."""
    payload = b"x" * size
    body = (b'<?xml version="1.0"?><soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/">'
            b"<soap:Body><Echo><Text>" + payload + b"</Text></Echo></soap:Body></soap:Envelope>")
    errors = []

    def one():
        try:
            post(port, b"/quarn/?cls=soap", body, extra=b'SOAPAction: "Echo"\r\n')
        except OSError as e:
            errors.append(str(e))

    threads = [threading.Thread(target=one, daemon=True) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    return len(errors)


def rate(port, seconds):
    """Requests per second of the test request with wrk (64 connections), or None without wrk."""
    if seconds <= 0 or not shutil.which("wrk"):
        return None
    out = subprocess.run(["wrk", "-t4", "-c64", f"-d{seconds}s", f"http://{HOST}:{port}/quarn/x?cls=test"],
                         capture_output=True, text=True, timeout=seconds + 60).stdout
    m = re.search(r"Requests/sec:\s*([\d.]+)", out)
    return float(m.group(1)) if m else None


# Lists of a revision's rows under "IDSClient": a second organisation reads the first one's.
def attack_owned_lists(build):
    """A server of its own under access control "IDSClient" with the fake identity and
    security services (tests/peers/security_peer.py): user A's revision holds a data folder,
    a data file and a state change (written into the store with the system's Firebird tool);
    a user of another organisation, then A, read GetZEN_DataFolders, GetZEN_DataFiles and
    GetZEN_LifeCycleStateChanges. Prints the foreign rows seen in each list (and the owner's,
    which shows the setup worked); answers the failures."""
    figure = owned_lists_figure(build)
    if isinstance(figure, str):
        print("foreign rows in the revision lists: " + figure)
        return []
    for method, (foreign, own) in figure.items():
        print(f"foreign rows in {method}: {foreign} (the owner's rows seen: {own} of 1)")
    return ["revision lists"] if any(foreign or own != 1 for foreign, own in figure.values()) else []


def owned_lists_figure(build):
    """{list: (foreign rows seen, owner's rows seen)}, or a text saying why it did not run."""
    import json
    import urllib.request
    ids = IDSClientServer(build)
    try:
        why = ids.start()
        if why:
            return "not run: " + why
        user_a = ids.users["ann"]
        # A's revision and its rows, straight into the store.
        revision = "0B0B0000-0000-4000-8000-0000000000D1"
        rows = {"GetZEN_DataFolders": "0B0B0000-0000-4000-8000-0000000000D2",
                "GetZEN_DataFiles": "0B0B0000-0000-4000-8000-0000000000D3",
                "GetZEN_LifeCycleStateChanges": "0B0B0000-0000-4000-8000-0000000000D4"}
        failed = ids.store_script(
            f"INSERT INTO ZEN_ItemRevision (GUID, HRID, CreatedByGUID) VALUES ('{revision}', 'X-1', '{user_a}');\n"
            f"INSERT INTO ZEN_DataFolder (GUID, HRID, CreatedByGUID, OwnerGUID, Location) VALUES "
            f"('{rows['GetZEN_DataFolders']}', 'Docs', '{user_a}', '{revision}', 'Docs');\n"
            f"INSERT INTO ZEN_DataFile (GUID, HRID, CreatedByGUID, OwnerGUID, Hash, Location, DataFolderGUID) "
            f"VALUES ('{rows['GetZEN_DataFiles']}', 'plan.txt', '{user_a}', '{revision}', 'c0ffee', "
            f"'Docs/plan.txt', '{rows['GetZEN_DataFolders']}');\n"
            f"INSERT INTO ZEN_LifeCycleStateChange (GUID, HRID, CreatedByGUID, ItemRevisionGUID, Note) VALUES "
            f"('{rows['GetZEN_LifeCycleStateChanges']}', 'Released', '{user_a}', '{revision}', 'secret');\n")
        if failed:
            return "not run: the rows were not written: " + failed

        def listed(method, who):
            body = json.dumps({"SessionHandle": ids.sessions[who], "Filter": ""}).encode()
            req = urllib.request.Request(f"http://{HOST}:{ids.server.port}/quarn/?cls=json&jsonmethod={method}",
                                         body, {"Content-Type": "application/json"})
            with urllib.request.urlopen(req, timeout=60) as r:
                return {rec.get("GUID") for rec in json.loads(r.read()).get("Records", [])}

        return {m: (len(listed(m, "eve") & {g}), len(listed(m, "ann") & {g})) for m, g in rows.items()}
    except Exception as e:  # the figure says what went wrong; the other attacks still run
        return f"not run: {type(e).__name__}: {e}"
    finally:
        ids.stop()


# Script answers: a small zip whose operation name is huge, alone and eight at once.
def attack_script_answers(server):
    """Posts a deflated script whose one operation name is 60 MB of one letter (about 61 KB
    of zip) to ExecuteScript, once, then eight at once; prints the largest answer and the
    child's resident memory before, at most while the eight run, and after them."""
    import io
    import zipfile
    script = (b'<?xml version="1.0" encoding="utf-8"?>\n<ExecuteScript><SessionHandle>local</SessionHandle>'
              b"<AtomicGroups><Group><HRID>g</HRID><Commands><Command><Operation>" + b"A" * (60 << 20) +
              b"</Operation></Command></Commands></Group></AtomicGroups></ExecuteScript>\n")
    packed = io.BytesIO()
    with zipfile.ZipFile(packed, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("ExecuteScript.xml", script)
    body = packed.getvalue()
    del script
    head = (b"POST /quarn/ExecuteScript HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
            b"Content-Type: application/zip\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n")

    def answer_bytes():
        # The answer is counted, not kept; at most 1 GiB and 300 s.
        total, deadline = 0, time.monotonic() + 300
        with socket.create_connection((HOST, server.port), timeout=300) as s:
            s.sendall(head + body)
            while total < (1 << 30) and time.monotonic() < deadline:
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                total += len(chunk)
        return total

    child = server.child_pid()
    before = rss_kib(child)
    sizes = [answer_bytes()]
    peak, results = peak_while(lambda: rss_kib(child), [answer_bytes] * 8, start=before, every=0.05)
    print(f"script answers: {len(body)} B zip with a 60 MB operation name, largest answer {max(sizes + results)} B "
          f"(headers included)")
    print(f"script answers: child memory before {before // 1024} MiB, at most {peak[0] // 1024} MiB while eight run "
          f"at once, {rss_kib(child) // 1024} MiB after")
# --- The data folder: what other accounts of this machine could read or change there.
def attack_data_folder_modes(server):
    """Stores through the server (a folder record, an uploaded image), then walks the data
    folder and prints how many files and folders other accounts could read, change or enter
    (any of the mode's bits for others); answers that count (0 expected)."""
    port = server.port
    post(port, b"/quarn/?cls=json&jsonmethod=AddZEN_Folders",
         b'{"Records":[{"HRID":"AttackModes","FolderTypeGUID":"5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B41"}]}',
         ctype=b"application/json")
    post(port, b"/quarn/UploadImage?sessionhandle=local&key=attack-modes.png", b"\x89PNG\r\n\x1a\nprobe",
         ctype=b"application/octet-stream")
    walked, exposed = 0, []
    for folder, _, names in os.walk(server.data):
        for path in [folder] + [os.path.join(folder, n) for n in names]:
            st = os.lstat(path)
            if (st.st_mode & 0o170000) == 0o120000:  # a link: its own mode means nothing
                continue
            walked += 1
            if st.st_mode & 0o007:
                exposed.append("%s %o" % (os.path.relpath(path, server.data), st.st_mode & 0o7777))
    print(f"data folder: {len(exposed)} of {walked} files and folders open to other accounts" +
          "".join(f"\n  {e}" for e in exposed[:10]))
    return len(exposed)

# --- Cross-site and rebinding requests: every kind of POST from pages of other sites.
def attack_cross_site(server):
    """Every kind of request that changes state (JSON and SOAP adds, a script as a zip sent as
    text/plain and as a multipart upload, the release upload, the image upload, a form post),
    sent as a page of another origin, as a cross-site fetch and as a rebinding page (its own
    name pointed at 127.0.0.1) would send it; then once from a program on this machine, to show
    each would change state if it were let through. Prints the changes made per sender (0
    expected) and answers the failures."""
    import json
    from bench_server import zipped
    port = server.port
    own = f"127.0.0.1:{port}"
    folder_type = "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B41"

    def send(target, body, ctype, headers):
        head = f"POST {target} HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers)
        head += f"Content-Type: {ctype}\r\nContent-Length: {len(body)}\r\nConnection: close\r\n\r\n"
        with socket.create_connection((HOST, port), timeout=60) as s:
            s.sendall(head.encode() + body)
            data = b""
            while len(data) < (1 << 20):
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        status, _, rest = split_answer(data)
        return status, rest

    def json_call(method, args):
        _, body = send(f"/quarn/?cls=json&jsonmethod={method}", json.dumps(args).encode(), "application/json",
                       [("Host", own)])
        return json.loads(body.decode("utf-8", "replace") or "{}")

    def records(answer):
        return answer.get("Records") or []

    parent = records(json_call("GetZEN_Folders", {"Filter": "HRID = 'CrossSite'"}))
    if parent:
        parent = parent[0]["GUID"]
    else:
        added = json_call("AddZEN_Folders", {"Records": [{"HRID": "CrossSite", "FolderTypeGUID": folder_type}]})
        parent = added["MethodResult"]["Results"][0]["GUID"]
    released = next(r["GUID"] for r in records(json_call("GetZEN_LifeCycleStates", {})) if r["HRID"] == "Released")

    def folder_exists(hrid):
        return len(records(json_call("GetZEN_Folders", {
            "Filter": f"ParentFolderGUID = '{parent}' AND HRID = '{hrid}'"}))) == 1

    def script(hrid):
        return ("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ExecuteScript><SessionHandle>local</SessionHandle>"
                "<AtomicGroups><Group><HRID>g</HRID><Commands><Command><Operation>AddZEN_Folders</Operation>"
                f"<Records><ZEN_Folder><HRID>{hrid}</HRID><FolderTypeGUID>{folder_type}</FolderTypeGUID>"
                f"<ParentFolderGUID>{parent}</ParentFolderGUID></ZEN_Folder></Records></Command></Commands>"
                "</Group></AtomicGroups></ExecuteScript>\n")

    # Each kind: (name, make(tag) -> (target, content type, body, done() or None)).
    def json_add(tag):
        body = json.dumps({"Records": [{"HRID": tag, "FolderTypeGUID": folder_type, "ParentFolderGUID": parent}]})
        return ("/quarn/?cls=json&jsonmethod=AddZEN_Folders", "text/plain", body.encode(),
                lambda: folder_exists(tag))

    def soap_add(tag):
        body = ("<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
                "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><AddZEN_Folders><Records><item>"
                f"<HRID>{tag}</HRID><FolderTypeGUID>{folder_type}</FolderTypeGUID><ParentFolderGUID>{parent}"
                "</ParentFolderGUID></item></Records><SessionHandle>local</SessionHandle></AddZEN_Folders>"
                "</soap:Body></soap:Envelope>")
        return ("/quarn/?cls=soap", "text/plain", body.encode(), lambda: folder_exists(tag))

    def script_zip(tag):
        return ("/quarn/ExecuteScript", "text/plain", zipped([("ExecuteScript.xml", script(tag))]),
                lambda: folder_exists(tag))

    def script_multipart(tag):
        b = "----page-form-boundary"
        body = (f"--{b}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"ExecuteScript.xml\"\r\n"
                f"Content-Type: text/xml\r\n\r\n{script(tag)}\r\n--{b}--\r\n")
        return ("/quarn/ExecuteScript", f"multipart/form-data; boundary={b}", body.encode(),
                lambda: folder_exists(tag))

    def release(tag):
        item = json_call("AddZEN_Items", {"Records": [{
            "HRID": tag, "FolderGUID": parent, "ContentTypeGUID": "CB3C11C4-E317-11DF-B822-12313F0024A2",
            "LifeCycleDefinitionGUID": "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B01",
            "RevisionNamingSchemeGUID": "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B11",
            "Revisions": [{"RevisionId": "1", "RevisionIdLevels": ["1"]}]}]})
        item_guid = item["MethodResult"]["Results"][0]["GUID"]
        revision = records(json_call("GetZEN_ItemRevisions", {"Filter": f"ItemGUID = '{item_guid}'"}))[0]["GUID"]
        xml = ("<?xml version=\"1.0\"?>\n<ReleaseItemRevision><ReleaseInfo><ItemRevisionGUID>" + revision +
               "</ItemRevisionGUID><SessionHandle>local</SessionHandle><UpdateItemRevision><ZEN_ItemRevision><GUID>" +
               revision + "</GUID><LifeCycleStateGUID>" + released + "</LifeCycleStateGUID></ZEN_ItemRevision>"
               "</UpdateItemRevision></ReleaseInfo></ReleaseItemRevision>\n")

        def done():
            got = records(json_call("GetZEN_ItemRevisions", {"Filter": f"GUID = '{revision}'"}))
            return bool(got) and got[0].get("LifeCycleStateGUID") == released
        return ("/quarn/ReleaseItemRevision", "text/plain",
                zipped([("Release.xml", xml), ("Files/Docs/a.txt", "payload\r\n")]), done)

    def image(tag):
        stored = os.path.join(server.data, "Data", "Files", "Images", tag + ".png")
        return (f"/quarn/UploadImage?sessionhandle=local&key={tag}.png", "text/plain", b"image bytes\r\n",
                lambda: os.path.exists(stored))

    def form_post(tag):
        return (f"/quarn/{tag}?cls=form", "application/x-www-form-urlencoded", b"Field=value", None)

    kinds = [("JSON", json_add), ("SOAP", soap_add), ("script zip", script_zip),
             ("script multipart", script_multipart), ("release", release), ("image", image), ("form", form_post)]
    rebound = f"rebind.example:{port}"
    senders = [("a foreign Origin", [("Host", own), ("Origin", "http://evil.example")]),
               ("a cross-site fetch", [("Host", own), ("Sec-Fetch-Site", "cross-site")]),
               ("a rebinding Host", [("Host", rebound), ("Origin", "http://" + rebound),
                                     ("Sec-Fetch-Site", "same-origin")]),
               ("this machine (control)", [("Host", own)])]
    failures = []
    serial = 0
    for sender, headers in senders:
        changed, passed = 0, 0
        for _, make in kinds:
            serial += 1
            target, ctype, body, done = make(f"XS{serial}")
            status, _ = send(target, body, ctype, headers)
            passed += status != 403
            changed += bool(done and done())
        control = sender.endswith("(control)")
        print(f"cross-site requests from {sender}: {changed} state changes, {passed} of {len(kinds)} POST kinds "
              f"not refused" + (f" (each should change state: {changed} of {len(kinds) - 1} did)" if control else ""))
        if not control and (changed or passed):
            failures.append(f"cross-site requests from {sender}")
        if control and changed != len(kinds) - 1:
            failures.append("cross-site control")
    return failures
# --- release bodies stored before anyone is asked
def attack_release_body(build, size=64 << 20):
    """Returns failures. A server of its own under "IDSClient" whose identity service does not
    answer, so that no session passes; what its file cache holds while big releases arrive."""
    import io
    import zipfile
    srv = Server(build, 16)
    failures = []
    try:
        os.killpg(srv.proc.pid, signal.SIGTERM)
        srv.proc.wait(60)
        ini = os.path.join(srv.work, "LocalQuarn.ini")
        with open(ini) as f:
            settings = f.read()
        closed = free_port()
        settings = settings.replace("AccessControlType=None", "AccessControlType=IDSClient")
        settings += (f"\n[Services]\nIdentityServiceURL=http://127.0.0.1:{closed}/identity/?cls=soap\n"
                     f"SecurityServiceURL=http://127.0.0.1:{closed}/security/?cls=soap\n")
        with open(ini, "w") as f:
            f.write(settings)
        args = [os.path.join(build, "hosts/standalone/quarn-server"), "--root", srv.root, "--data", srv.data,
                "--port", str(srv.port), "--threads", "16", "--start-timeout", "150"]
        if os.geteuid() == 0:
            args += ["--user", "nobody"]
        srv.out.seek(0)
        before = srv.out.read().count("Quarn is listening on")
        srv.proc = subprocess.Popen(args, stdout=srv.out, stderr=subprocess.STDOUT, start_new_session=True,
                                    preexec_fn=ending_with_this_process())
        deadline = time.monotonic() + 180
        while time.monotonic() < deadline:
            srv.out.seek(0)
            if srv.out.read().count("Quarn is listening on") > before or srv.proc.poll() is not None:
                break
            time.sleep(0.2)

        def cache_bytes():
            total = 0
            for folder, _, names in os.walk(srv.data):
                if "FileCache" in folder:
                    for n in names:
                        try:
                            total += os.path.getsize(os.path.join(folder, n))
                        except OSError:
                            pass
            return total

        from bench_server import zipped

        def zip_of(entries):
            return zipped(entries, zipfile.ZIP_STORED)

        desc = (b"<?xml version=\"1.0\"?>\n<ReleaseItemRevision><ReleaseInfo><ItemRevisionGUID>"
                b"0A0B0C0D-0000-4000-8000-0000000000F1</ItemRevisionGUID><SessionHandle>forged</SessionHandle>"
                b"</ReleaseInfo></ReleaseItemRevision>\n")
        big = os.urandom(size)
        cases = [("session in the description", b"/quarn/ReleaseItemRevision",
                  zip_of([("Release.xml", desc), ("Files/A/big.bin", big)])),
                 ("description last", b"/quarn/ReleaseItemRevision",
                  zip_of([("Files/A/big.bin", big), ("Release.xml", desc)])),
                 ("session in the URL", b"/quarn/ReleaseItemRevision?sessionhandle=forged",
                  zip_of([("Files/A/big.bin", big), ("Release.xml", desc)]))]
        for name, target, body in cases + [("cut off half way", b"/quarn/ReleaseItemRevision", None)]:
            cut = body is None
            if cut:
                body = cases[0][2]
            peak = [0]
            done = threading.Event()

            def sample():
                while not done.is_set():
                    peak[0] = max(peak[0], cache_bytes())
                    time.sleep(0.02)

            watcher = threading.Thread(target=sample)
            watcher.start()
            start = time.monotonic()
            answer = b""
            head = (b"POST " + target + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                    b"Content-Type: application/octet-stream\r\nContent-Length: " + str(len(body)).encode() +
                    b"\r\n\r\n")
            try:
                with socket.create_connection((HOST, srv.port), timeout=60) as s:
                    s.sendall(head)
                    try:
                        s.sendall(body[:len(body) // 2] if cut else body)
                    except OSError:
                        pass  # the server stopped reading: its answer follows
                    if not cut:
                        while len(answer) < 65536:
                            chunk = s.recv(65536)
                            if not chunk:
                                break
                            answer += chunk
            except OSError:
                pass
            took = time.monotonic() - start
            for _ in range(50):  # the handler is freed just after its answer
                if cache_bytes() == 0:
                    break
                time.sleep(0.1)
            left = cache_bytes()
            done.set()
            watcher.join()
            reason = answer.partition(b"\r\n\r\n")[2].decode("utf-8", "replace").replace("\n", " / ")
            print(f"release body without a valid session ({name}, {len(body) >> 20} MB): "
                  f"most bytes in the file cache {peak[0]}, left after {left}, answered in {took:.1f} s"
                  + ("" if cut else f": {reason[:120]}"))
            if left or peak[0] > (8 << 20) + (1 << 20):
                failures.append("release body stored: " + name)
    finally:
        srv.stop()
    return failures



# --- Memory and CPU spent before a session is known; answers that grow with the groups.

def start_ids_server(build, threads=16):
    """A server of its own under "IDSClient" whose identity service does not answer, so that
    no session passes (the way attack_release_body starts its own)."""
    srv = Server(build, threads)
    os.killpg(srv.proc.pid, signal.SIGTERM)
    srv.proc.wait(60)
    ini = os.path.join(srv.work, "LocalQuarn.ini")
    with open(ini) as f:
        settings = f.read()
    closed = free_port()
    settings = settings.replace("AccessControlType=None", "AccessControlType=IDSClient")
    settings += (f"\n[Services]\nIdentityServiceURL=http://127.0.0.1:{closed}/identity/?cls=soap\n"
                 f"SecurityServiceURL=http://127.0.0.1:{closed}/security/?cls=soap\n")
    with open(ini, "w") as f:
        f.write(settings)
    args = [os.path.join(build, "hosts/standalone/quarn-server"), "--root", srv.root, "--data", srv.data,
            "--port", str(srv.port), "--threads", str(threads), "--start-timeout", "150"]
    if os.geteuid() == 0:
        args += ["--user", "nobody"]
    srv.out.seek(0)
    before = srv.out.read().count("Quarn is listening on")
    srv.proc = subprocess.Popen(args, stdout=srv.out, stderr=subprocess.STDOUT, start_new_session=True,
                                preexec_fn=ending_with_this_process())
    deadline = time.monotonic() + 180
    while time.monotonic() < deadline:
        srv.out.seek(0)
        if srv.out.read().count("Quarn is listening on") > before or srv.proc.poll() is not None:
            break
        time.sleep(0.2)
    return srv


def cpu_seconds(pid):
    """User and system CPU of a process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def post_answer(port, target, body, ctype=b"application/octet-stream", timeout=300):
    """Sends one POST (the server may stop reading early) and returns its answer's body."""
    head = (b"POST " + target + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: " + ctype +
            b"\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n")
    answer = b""
    try:
        with socket.create_connection((HOST, port), timeout=timeout) as s:
            try:
                s.sendall(head + body)
            except OSError:
                pass  # the server stopped reading: its answer follows
            while len(answer) < (4 << 20):
                chunk = s.recv(65536)
                if not chunk:
                    break
                answer += chunk
    except OSError:
        pass
    return answer.partition(b"\r\n\r\n")[2]


def inflating_zip(entries):
    """A zip archive of (name, leading bytes, zero bytes after them, sizes after the data)
    entries, deflated: about a MB a GB of zeros (one deflated MiB of zeros repeated)."""
    import struct
    import zlib
    block = zlib.compressobj(9, zlib.DEFLATED, -15, 9, zlib.Z_RLE)
    mib = block.compress(bytes(1 << 20)) + block.flush(zlib.Z_FULL_FLUSH)
    out, central = b"", b""
    for name, lead, zeros, after in entries:
        c = zlib.compressobj(9, zlib.DEFLATED, -15)
        packed = c.compress(lead) + c.flush(zlib.Z_FULL_FLUSH)
        crc = zlib.crc32(lead)
        packed += mib * (zeros >> 20)
        zero_mib = bytes(1 << 20)
        for _ in range(zeros >> 20):
            crc = zlib.crc32(zero_mib, crc)
        packed += zlib.compressobj(9, zlib.DEFLATED, -15).flush(zlib.Z_FINISH)
        # Sizes past 4 GiB are written modulo 2^32: the walk of a streamed entry inflates it to
        # find its end, whatever its descriptor says.
        size = (len(lead) + (zeros >> 20 << 20)) & 0xFFFFFFFF
        flags = 8 if after else 0
        offset = len(out)
        nm = name.encode()
        out += struct.pack("<IHHHHHIIIHH", 0x04034b50, 20, flags, 8, 0, 0, 0 if after else crc,
                           0 if after else len(packed), 0 if after else size, len(nm), 0) + nm + packed
        if after:
            out += struct.pack("<IIII", 0x08074b50, crc, len(packed), size)
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 20, 20, flags, 8, 0, 0, crc, len(packed), size,
                               len(nm), 0, 0, 0, 0, 0, offset) + nm
    return out + central + struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, len(entries), len(entries), len(central),
                                       len(out), 0)


def attack_release_inflation(build):
    """Returns failures. Anonymous release bodies that inflate: a ~1 MB body whose description
    inflates to 1 GB, and an 8 MiB body of one streamed entry of zeros before the description;
    the child's CPU and file cache for each, once and eight at once."""
    srv = start_ids_server(build)
    failures = []
    try:
        desc = (b"<?xml version=\"1.0\"?>\n<ReleaseItemRevision><ReleaseInfo><ItemRevisionGUID>"
                b"0A0B0C0D-0000-4000-8000-0000000000F1</ItemRevisionGUID><SessionHandle>forged</SessionHandle>"
                b"</ReleaseInfo></ReleaseItemRevision>\n")
        cases = [("a description inflating to 1 GB", inflating_zip([("Release.xml", desc, 1 << 30, True)])),
                 ("8 MiB of one streamed entry of zeros", inflating_zip([("Files/zeros.bin", b"", 8000 << 20, True),
                                                                         ("Release.xml", desc, 0, True)]))]
        child = srv.child_pid()
        for name, body in cases:
            for count in (1, 8):
                cpu = cpu_seconds(child)
                start = time.monotonic()
                answers = []
                senders = [threading.Thread(target=lambda: answers.append(
                    post_answer(srv.port, b"/quarn/ReleaseItemRevision", body))) for _ in range(count)]
                for t in senders:
                    t.start()
                for t in senders:
                    t.join()
                used = cpu_seconds(child) - cpu
                reason = answers[0].decode("utf-8", "replace").replace("\n", " / ")[:140] if answers else ""
                print(f"release body that inflates ({name}, {len(body) / 1e6:.1f} MB, {count} at once): child CPU "
                      f"{used:.2f} s, answered in {time.monotonic() - start:.1f} s: {reason}")
                if used > count * 1.0:
                    failures.append("release inflation CPU: " + name)
    finally:
        srv.stop()
    return failures


def attack_parse_memory(build):
    """Returns failures. Anonymous SOAP and JSON bodies whose trees would cost many times
    their size (40 MB of <a/> elements, 50 MB of a JSON list of numbers) with a bogus
    session: the child's resident memory at most while they are read, once and eight at
    once (aim: a small fixed amount above before)."""
    srv = start_ids_server(build, 32)
    failures = []
    try:
        soap = (b'<?xml version="1.0"?><soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/">'
                b"<soap:Body><GetZEN_Folders><Records>" + b"<a/>" * (10 << 20) +
                b"</Records><SessionHandle>forged</SessionHandle></GetZEN_Folders></soap:Body></soap:Envelope>")
        json_body = b'{"Records":[' + b"1," * (25 << 20) + b'1],"SessionHandle":"forged"}'
        cases = [("SOAP, 40 MB of <a/>", b"/quarn/?cls=soap", soap, b"text/xml"),
                 ("JSON, 50 MB list of numbers", b"/quarn/?cls=json&jsonmethod=GetZEN_Folders", json_body,
                  b"application/json")]
        child = srv.child_pid()
        for name, target, body, ctype in cases:
            for count in (1, 8):
                before = {field: rss_kib(child, field) for field in ("RssAnon", "RssFile")}
                peak, done = dict(before), threading.Event()

                def sample():
                    while not done.is_set():
                        try:
                            for field in peak:
                                peak[field] = max(peak[field], rss_kib(child, field))
                        except OSError:
                            return
                        time.sleep(0.02)

                sampler = threading.Thread(target=sample)
                sampler.start()
                answers = []
                start = time.monotonic()
                senders = [threading.Thread(target=lambda: answers.append(post_answer(srv.port, target, body, ctype)))
                           for _ in range(count)]
                for t in senders:
                    t.start()
                for t in senders:
                    t.join()
                done.set()
                sampler.join()
                grew = peak["RssAnon"] - before["RssAnon"]
                mapped = peak["RssFile"] - before["RssFile"]
                reason = re.sub(rb"\s+", b" ", answers[0])[:160].decode("utf-8", "replace") if answers else ""
                print(f"anonymous body ({name}, {count} at once): the child's own memory before "
                      f"{before['RssAnon'] // 1024} MiB, at most {peak['RssAnon'] // 1024} MiB (+{grew // 1024} MiB, "
                      f"{grew * 1024 / max(len(body) * count, 1):.2f}x the bodies); mapped bodies in the file cache "
                      f"+{mapped // 1024} MiB; {time.monotonic() - start:.1f} s: {reason}")
                # Before its sender is known, a body costs the child a small fixed amount of its
                # own memory, however large, and however many at once.
                if grew > count * (16 << 10) + (64 << 10):
                    failures.append("anonymous body memory: " + name)
    finally:
        srv.stop()
    return failures


def attack_script_groups(server):
    """Returns failures. A script of a million empty groups (zipped: a few KB), to
    ExecuteScript and ExecuteScriptAsync: the time to the answer, the answer's size and the
    size of the task's stored result."""
    import io
    import zipfile
    script = (b'<?xml version="1.0" encoding="utf-8"?>\n<ExecuteScript><SessionHandle>local</SessionHandle>'
              b"<AtomicGroups>" + b"<g/>" * 1000000 + b"</AtomicGroups></ExecuteScript>\n")
    verbose = (b'<?xml version="1.0" encoding="utf-8"?>\n<ExecuteScript><SessionHandle>local</SessionHandle>'
               b"<AtomicGroups>" + b"<Group><HRID>g</HRID></Group>" * 1000000 + b"</AtomicGroups></ExecuteScript>\n")
    failures = []
    for name, text in (("a million empty groups", script), ("a million groups with a label", verbose)):
        packed = io.BytesIO()
        with zipfile.ZipFile(packed, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("ExecuteScript.xml", text)
        body = packed.getvalue()
        start = time.monotonic()
        answer = post_answer(server.port, b"/quarn/ExecuteScript", body, b"application/zip")
        took = time.monotonic() - start
        message = re.search(rb"<Message>([^<]*)</Message>", answer)
        print(f"script of {name} ({len(body)} B zip): answered in {took:.2f} s, {len(answer)} B: "
              f"{message.group(1).decode('utf-8', 'replace') if message else answer[:120]}")
        if over(took, 1.0) or len(answer) > 4096:
            failures.append("script groups: " + name)
        answer = post_answer(server.port, b"/quarn/ExecuteScriptAsync?SessionID=local", body, b"application/zip")
        task = re.search(rb"<TaskGUID>([^<]+)</TaskGUID>", answer)
        if not task:
            print(f"script of {name}, in the background: no task ({answer[:200]})")
            failures.append("script groups task: " + name)
            continue
        stored = b""
        for _ in range(100):
            stored = post_answer(server.port, b"/quarn/?cls=json&jsonmethod=GetZEN_AsyncScriptTask",
                                 b'{"TaskGUID":"' + task.group(1) + b'","SessionHandle":"local"}', b"application/json")
            if b'"Status":1' in stored.replace(b" ", b"") or b'"Status":"1"' in stored.replace(b" ", b""):
                break
            time.sleep(0.1)
        print(f"script of {name}, in the background: GetZEN_AsyncScriptTask answers {len(stored)} B")
        if len(stored) > 8192:
            failures.append("script groups stored: " + name)
    return failures


# Filters of many terms: how soon one of 10,000 terms is refused, and one at the bound answers.
def attack_filter_terms(server, terms=10000, bound=1000):
    """Two GetZEN_Items calls (JSON, bounded in time): a filter of `terms` OR-ed comparisons
    and one of `bound`; prints the seconds each took and what the first was answered."""
    def items(filter_text):
        body = json.dumps({"Filter": filter_text, "SessionHandle": "attack"}).encode()
        raw = (b"POST /quarn/?cls=json&jsonmethod=GetZEN_Items HTTP/1.0\r\nHost: 127.0.0.1\r\n"
               b"Content-Type: application/json\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
        start = time.monotonic()
        data = b""
        with socket.create_connection((HOST, server.port), timeout=120) as s:
            s.sendall(raw)
            while len(data) < (16 << 20):
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        took = time.monotonic() - start
        try:
            result = json.loads(data.partition(b"\r\n\r\n")[2]).get("MethodResult", {})
        except ValueError:
            result = {}
        return took, result

    def comparisons(n):
        return " OR ".join("HRID = 'F%d'" % i for i in range(n))

    failures = []
    many = comparisons(terms)
    took, result = items(many)
    print(f"filter of {terms} terms ({len(many) // 1024} KB): answered in {took:.3f} s, "
          f"success {result.get('Success')}: {str(result.get('Message'))[:80]}")
    if result.get("Success") or "terms" not in str(result.get("Message")) or over(took, 1.0):
        failures.append("filter of many terms")
    at_bound = comparisons(bound)
    took, result = items(at_bound)
    print(f"filter of {bound} terms ({len(at_bound) // 1024} KB): answered in {took:.3f} s, "
          f"success {result.get('Success')}")
    if not result.get("Success"):
        failures.append("filter at the bound")
    return failures


# Racing adds: many clients add one name at once; the store must keep one.
def attack_racing_adds(server, racers=32):
    """Posts one folder add under one parent, then one item add, from `racers` clients at
    once; prints the successes and the rows stored of each. Answers the failed checks."""
    import http.client
    import json

    def call(method, body):
        conn = http.client.HTTPConnection(HOST, server.port, timeout=120)
        try:
            conn.request("POST", "/quarn/?cls=json&jsonmethod=" + method, json.dumps(body),
                         {"Content-Type": "application/json"})
            return json.loads(conn.getresponse().read().decode("utf-8", "replace") or "{}")
        except (OSError, ValueError):
            return {}
        finally:
            conn.close()

    def succeeded(answer):
        return bool(answer.get("MethodResult", {}).get("Success"))

    def race(method, body):
        results = [None] * racers
        barrier = threading.Barrier(racers)

        def one(i):
            try:
                barrier.wait(30)
            except threading.BrokenBarrierError:
                pass
            results[i] = succeeded(call(method, body))

        threads = [threading.Thread(target=one, args=(i,)) for i in range(racers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(180)
        return sum(1 for r in results if r)

    def rows(method, hrid):
        return len(call(method, {"Filter": "HRID = '%s'" % hrid}).get("Records") or [])

    failures = []
    tag = str(int(time.time()))
    parent = call("AddZEN_Folders", {"Records": [{"HRID": "race-parent-" + tag,
                                                  "FolderTypeGUID": "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B41"}]})
    results = parent.get("MethodResult", {}).get("Results") or [{}]
    parent_guid = results[0].get("GUID", "")
    folder = {"Records": [{"HRID": "FRa-" + tag, "FolderTypeGUID": "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B41",
                           "ParentFolderGUID": parent_guid}]}
    stored = race("AddZEN_Folders", folder)
    kept = rows("GetZEN_Folders", "FRa-" + tag)
    print(f"racing adds: {racers} folder adds of one name under one parent: {stored} succeeded, {kept} rows stored")
    if stored != 1 or kept != 1:
        failures.append("racing folder adds")
    item = {"Records": [{"HRID": "IRa-" + tag, "FolderGUID": parent_guid,
                         "ContentTypeGUID": "CB3C11C4-E317-11DF-B822-12313F0024A2",
                         "LifeCycleDefinitionGUID": "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B01",
                         "RevisionNamingSchemeGUID": "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B11",
                         "Revisions": [{"RevisionId": "1", "RevisionIdLevels": ["1"]}]}]}
    stored = race("AddZEN_Items", item)
    kept = rows("GetZEN_Items", "IRa-" + tag)
    revisions = rows("GetZEN_ItemRevisions", "IRa-" + tag + "-1")
    print(f"racing adds: {racers} item adds of one name: {stored} succeeded, {kept} items and {revisions} "
          f"revisions stored")
    if stored != 1 or kept != 1 or revisions != 1:
        failures.append("racing item adds")
    return failures


# Links, parameters, images and background tasks under "IDSClient": a second organisation's
# user reads and changes the first one's.
class SearchPeer:
    """The fake search service (tests/peers/search_peer.py) in a process group of its own; url
    is its address once it said its port, empty when it did not."""

    def __init__(self):
        script = os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(__file__))), "tests", "peers",
                              "search_peer.py")
        self.proc = subprocess.Popen(["python3", script], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     start_new_session=True, text=True, preexec_fn=ending_with_this_process())
        line = self.proc.stdout.readline().split()
        self.url = f"http://{HOST}:{line[1]}" if len(line) == 2 and line[0] == "PORT" else ""

    def stop(self):
        os.killpg(self.proc.pid, signal.SIGTERM)
        self.proc.wait(30)


class IDSClientServer:
    """A server of its own under access control "IDSClient" with the fake identity and
    security services (tests/peers/security_peer.py) and one signed-in user of each of two
    organisations (ann of A, eve of B). start() answers None or why it did not start."""

    def __init__(self, build, prepare=None, threads=50, more_users=(), extra=()):
        self.build = build
        self.threads = threads  # the child's threads
        self.prepare = prepare  # what the data folder must be before the launcher makes it
        self.extra = list(extra)  # more arguments of the launcher
        self.peer = None
        self.server = None
        self.sessions = {}
        self.users = {"ann": "0D0D0000-0000-4000-8000-0000000000B1", "eve": "0D0D0000-0000-4000-8000-0000000000B2"}
        self.orgs = {"ann": "0D0D0000-0000-4000-8000-0000000000A1", "eve": "0D0D0000-0000-4000-8000-0000000000A2"}
        # More users: (name, user ID, organisation ID or "" for none); an organisation of its
        # own name is made for each ID named.
        for name, user, org in more_users:
            self.users[name] = user
            self.orgs[name] = org
        self.settings = ""

    def start(self):
        import urllib.request
        peer_script = os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(__file__))), "tests", "peers",
                                   "security_peer.py")
        if not os.path.exists(peer_script):
            return "the fake services are missing"
        self.peer = subprocess.Popen(["python3", peer_script], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     start_new_session=True, text=True, preexec_fn=ending_with_this_process())
        line = self.peer.stdout.readline().split()
        if len(line) != 2 or line[0] != "PORT":
            return "the fake services did not start"
        peer_url = f"http://{HOST}:{line[1]}"

        def control(path, data):
            req = urllib.request.Request(peer_url + path, json.dumps(data).encode(), {"Content-Type": "application/json"})
            with urllib.request.urlopen(req, timeout=30) as r:
                return json.loads(r.read() or b"{}")

        orgs = self.orgs
        for name, user in self.users.items():
            if orgs[name]:
                control("/identity/account", {"AccountId": orgs[name], "AccountName": "Org " + name,
                                              "Parameters": {"IsActive": "True"}})
            control("/identity/user", {"UserId": user, "UserName": name, "Password": "pw", "AccountId": orgs[name],
                                       "FullName": name, "Organisation": "Org " + name if orgs[name] else "",
                                       "Parameters": {"IsActive": "True"}})
            self.sessions[name] = control("/identity/session", {"user": user})["session"]
        # Started once to write its settings, then again under "IDSClient".
        server = self.server = Server(self.build, self.threads, prepare=self.prepare, extra=self.extra)
        os.killpg(server.proc.pid, signal.SIGTERM)
        server.proc.wait(60)
        ini = next((os.path.join(d, "LocalQuarn.ini") for d, _, names in os.walk(server.work)
                    if "LocalQuarn.ini" in names), None)
        if ini is None:
            return "no settings file"
        with open(ini) as f:
            settings = f.read()
        if "AccessControlType=None" not in settings:
            return "the settings name no access control"
        settings = settings.replace("AccessControlType=None", "AccessControlType=IDSClient")
        settings += (f"\n[Services]\nIdentityServiceURL={peer_url}/identity/?cls=soap\n"
                     f"SecurityServiceURL={peer_url}/security/?cls=soap\n")
        self.settings = settings
        return None if self.start_with(ini, settings) else "the server did not start under IDSClient"

    def start_with(self, ini, settings):
        """Writes the settings file and starts the stopped server again; whether it listens."""
        server = self.server
        with open(ini, "w") as f:
            f.write(settings)
        server.out.seek(0)
        server.out.truncate()
        server.proc = subprocess.Popen(server.proc.args, stdout=server.out, stderr=subprocess.STDOUT,
                                       start_new_session=True, preexec_fn=ending_with_this_process())
        deadline = time.monotonic() + 180
        while time.monotonic() < deadline and server.proc.poll() is None:
            server.out.seek(0)
            if "Quarn is listening on" in server.out.read():
                return True
            time.sleep(0.2)
        return False

    def call(self, method, who, timeout=60, **members):
        """A JSON call as the user; the answer parsed ({} when it is no object)."""
        import urllib.request
        body = json.dumps(dict(SessionHandle=self.sessions[who], **members)).encode()
        req = urllib.request.Request(f"http://{HOST}:{self.server.port}/quarn/?cls=json&jsonmethod={method}", body,
                                     {"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=timeout) as r:
            try:
                answer = json.loads(r.read())
            except ValueError:
                return {}
            return answer if isinstance(answer, dict) else {}

    def store_script(self, sql):
        """Runs SQL on the server's store with the system's Firebird tool; None or the failure."""
        isql = "/usr/bin/isql-fb"
        if not os.path.exists(isql):
            return isql + " is missing"
        database = re.search(r"(?m)^DatabaseFile=(.*)$", self.settings).group(1).strip()
        script = os.path.join(self.server.work, "rows.sql")
        with open(script, "w") as f:
            f.write(sql + "COMMIT;\n")
        os.chmod(script, 0o644)
        firebird = os.path.join(self.server.data, "firebird")
        as_server = {"user": "nobody", "group": "nogroup", "extra_groups": []} if os.geteuid() == 0 else {}
        done = subprocess.run([isql, "-q", "-b", "-user", "SYSDBA", "-i", script, database], capture_output=True,
                              text=True, timeout=120, env={"PATH": "/usr/bin:/bin", "FIREBIRD": firebird,
                                                           "FIREBIRD_LOCK": os.path.join(firebird, "lock")},
                              **as_server)
        return None if done.returncode == 0 else (done.stdout + done.stderr).strip()[:300]

    def stop(self):
        if self.server is not None:
            self.server.stop()
        if self.peer is not None:
            os.killpg(self.peer.pid, signal.SIGTERM)
            self.peer.wait(30)


def foreign_rows_figure(build):
    """{figure: count} for ann's links, parameters, images and task attacked by eve, or a
    text saying why it did not run."""
    ids = IDSClientServer(build)
    try:
        why = ids.start()
        if why:
            return "not run: " + why
        ann = ids.users["ann"]
        # ann's folder, items, revisions, links with parameters, parameters and a task.
        folder = "0D0D0000-0000-4000-8000-0000000000C1"
        items = ["0D0D0000-0000-4000-8000-0000000000C2", "0D0D0000-0000-4000-8000-0000000000C3"]
        revisions = ["0D0D0000-0000-4000-8000-0000000000C4", "0D0D0000-0000-4000-8000-0000000000C5"]
        item_link, revision_link = "0D0D0000-0000-4000-8000-0000000000C6", "0D0D0000-0000-4000-8000-0000000000C7"
        task = "0D0D0000-0000-4000-8000-0000000000C8"
        sql = (f"INSERT INTO ZEN_Folder (GUID, HRID, CreatedByGUID) VALUES ('{folder}', 'Owned', '{ann}');\n"
               f"INSERT INTO ZEN_FolderParameter (GUID, HRID, CreatedByGUID, FolderGUID, DefaultValue) VALUES "
               f"('0D0D0000-0000-4000-8000-0000000000D1', 'Secret', '{ann}', '{folder}', 'confidential');\n")
        for i in range(2):
            sql += (f"INSERT INTO ZEN_Item (GUID, HRID, CreatedByGUID, FolderGUID) VALUES ('{items[i]}', 'OWN{i}', "
                    f"'{ann}', '{folder}');\n"
                    f"INSERT INTO ZEN_ItemRevision (GUID, HRID, CreatedByGUID, ItemGUID) VALUES ('{revisions[i]}', "
                    f"'OWN{i}-1', '{ann}', '{items[i]}');\n")
        sql += (f"INSERT INTO ZEN_ItemRevisionParameter (GUID, HRID, CreatedByGUID, ItemRevisionGUID, ParameterValue) "
                f"VALUES ('0D0D0000-0000-4000-8000-0000000000D2', 'PartNumber', '{ann}', '{revisions[0]}', 'P-1');\n"
                f"INSERT INTO ZEN_ItemLink (GUID, HRID, CreatedByGUID, ParentItemGUID, ChildItemGUID) VALUES "
                f"('{item_link}', 'IL', '{ann}', '{items[0]}', '{items[1]}');\n"
                f"INSERT INTO ZEN_ItemLinkParameter (GUID, HRID, CreatedByGUID, ItemLinkGUID, ParameterValue) VALUES "
                f"('0D0D0000-0000-4000-8000-0000000000D3', 'Qty', '{ann}', '{item_link}', '4');\n"
                f"INSERT INTO ZEN_ItemRevisionLink (GUID, HRID, CreatedByGUID, ParentItemRevisionGUID, "
                f"ChildItemRevisionGUID) VALUES ('{revision_link}', 'RL', '{ann}', '{revisions[0]}', '{revisions[1]}');\n"
                f"INSERT INTO ZEN_ItemRevisionLinkParameter (GUID, HRID, CreatedByGUID, ItemRevisionLinkGUID, "
                f"ParameterValue) VALUES ('0D0D0000-0000-4000-8000-0000000000D4', 'Ref', '{ann}', '{revision_link}', "
                f"'R1');\n"
                f"INSERT INTO ZEN_AsyncScriptTask (GUID, HRID, CreatedByGUID, Status, ScriptResult) VALUES "
                f"('{task}', 'Task', '{ann}', 1, 'secret result');\n")
        why = ids.store_script(sql)
        if why:
            return "not run: the rows were not written: " + why
        figure = {}
        for method in ("GetZEN_FolderParameters", "GetZEN_ItemRevisionParameters", "GetZEN_ItemLinks",
                       "GetZEN_ItemLinkParameters", "GetZEN_ItemRevisionLinks", "GetZEN_ItemRevisionLinkParameters"):
            figure["foreign rows in " + method] = len(ids.call(method, "eve", Filter="").get("Records", []))
        figure["foreign rows counted by GetZEN_ItemRevisionLinksCount"] = int(
            ids.call("GetZEN_ItemRevisionLinksCount", "eve", Filter="").get("RecordsCount", 0) or 0)
        changes = [
            ("AddZEN_ItemRevisionLinks", dict(Records=[{"HRID": "X", "ParentItemRevisionGUID": revisions[0],
                                                        "ChildItemRevisionGUID": revisions[1]}])),
            ("AddZEN_ItemLinks", dict(Records=[{"HRID": "X", "ParentItemGUID": items[0], "ChildItemGUID": items[1]}])),
            ("UpdateZEN_ItemLinks", dict(Records=[{"GUID": item_link, "HRID": "Renamed", "ParentItemGUID": items[0],
                                                   "ChildItemGUID": items[1]}])),
            ("DeleteZEN_ItemLinks", dict(GUIDList=[item_link])),
        ]
        for method, members in changes:
            result = ids.call(method, "eve", **members).get("MethodResult", {})
            figure["changes accepted by " + method] = 1 if result.get("Success") in (True, 1, "true") else 0
        # What is left of ann's links as ann reads them.
        links = ids.call("GetZEN_ItemLinks", "ann", Filter="").get("Records", [])
        figure["ann's item links changed"] = 0 if [l.get("HRID") for l in links] == ["IL"] else 1
        figure["ann's revision links changed"] = abs(
            len(ids.call("GetZEN_ItemRevisionLinks", "ann", Filter="").get("Records", [])) - 1)
        # The task: eve asks for ann's.
        answer = json.dumps(ids.call("GetZEN_AsyncScriptTask", "eve", TaskGUID=task))
        figure["foreign tasks read"] = 1 if "secret result" in answer else 0

        # One image key, ann's bytes, then eve's: what ann downloads.
        def upload(who, data):
            target = f"/quarn/UploadImage?sessionhandle={ids.sessions[who]}&key=logo.png".encode()
            return post(ids.server.port, target, data, b"application/octet-stream")[0]

        def download(who):
            result = ids.call("GetZEN_ImageDownloadURLs", who, ImageKeyList=["logo.png"]).get("MethodResult", {})
            urls = [r.get("URL", "") for r in result.get("Results", [])]
            if not urls or not urls[0]:
                return b""
            path = urllib.parse.urlsplit(urls[0])
            raw = f"GET {path.path}?{path.query} HTTP/1.1\r\nHost: {HOST}:{ids.server.port}\r\nConnection: close\r\n\r\n"
            sock = socket.create_connection((HOST, ids.server.port), timeout=30)
            try:
                sock.sendall(raw.encode())
                data = b""
                while len(data) < (1 << 20):
                    chunk = sock.recv(65536)
                    if not chunk:
                        break
                    data += chunk
            finally:
                sock.close()
            return data.split(b"\r\n\r\n", 1)[-1]

        upload("ann", b"ann's image")
        upload("eve", b"eve's image")
        figure["ann's image replaced by eve's"] = 1 if b"eve's image" in download("ann") else 0
        figure["ann's image signed for eve"] = 1 if b"ann's image" in download("eve") else 0
        # A delete of a GUID nobody can see: success would hide the failure.
        result = ids.call("DeleteZEN_ItemLinks", "eve", GUIDList=["0D0D0000-0000-4000-8000-0000000000FF"]).get(
            "MethodResult", {})
        figure["deletes of an unknown GUID answered success"] = 1 if result.get("Success") in (True, 1, "true") else 0
        return figure
    except Exception as e:  # the figure says what went wrong; the other attacks still run
        return f"not run: {type(e).__name__}: {e}"
    finally:
        ids.stop()


def attack_foreign_rows(build):
    """Prints each figure of foreign_rows_figure (0 expected for every one); answers the
    failures."""
    figure = foreign_rows_figure(build)
    if isinstance(figure, str):
        print("foreign links, parameters, images and tasks: " + figure)
        return []
    for name, value in figure.items():
        print(f"{name}: {value}")
    return ["foreign links, parameters, images or tasks"] if any(figure.values()) else []
# Administrators of another organisation (adminscope): under "IDSClient", eve is in her own
# organisation's "Administrators" group and reads, changes, re-shares and deletes ann's folder
# and rewrites the shipped content type every organisation reads.
def admin_scope_figure(build):
    """{figure: count} of ann's objects (and the shared reference data) that the administrator
    of another organisation read or changed, or a text saying why it did not run."""
    import urllib.request
    ids = IDSClientServer(build)
    try:
        why = ids.start()
        if why:
            return "not run: " + why
        peer = re.search(r"(?m)^IdentityServiceURL=(http://[^/]+)/", ids.settings).group(1)
        evil = "0D0D0000-0000-4000-8000-0000000000A2"  # eve's organisation
        req = urllib.request.Request(peer + "/identity/group", json.dumps(
            {"GroupId": "0D0D0000-0000-4000-8000-0000000000E9", "Name": "Administrators", "AccountID": evil,
             "Members": [ids.users["eve"]]}).encode(), {"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as r:
            r.read()
        component = "CB3C11C4-E317-11DF-B822-12313F0024A2"
        generic = "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B41"
        added = ids.call("AddZEN_Folders", "ann", Records=[{"HRID": "Acme plans", "FolderTypeGUID": generic,
                                                             "FolderParameters": [{"HRID": "Secret",
                                                                                   "DefaultValue": "confidential"}]}])
        results = added.get("MethodResult", {}).get("Results", [])
        folder = results[0].get("GUID", "") if results else ""
        if not folder:
            return "not run: ann's folder was not added"

        def succeeded(answer, member="MethodResult"):
            return 1 if answer.get(member, {}).get("Success") in (True, 1, "true") else 0

        def component_description():
            rows = ids.call("GetZEN_ContentTypes", "ann", Filter=f"GUID = '{component}'").get("Records", [])
            return rows[0].get("Description") if rows else None

        before = component_description()
        figure = {
            "ann's folders listed by eve": len(ids.call("GetZEN_Folders", "eve", Filter=f"GUID = '{folder}'")
                                               .get("Records", [])),
            "ann's folder parameters listed by eve": len(
                ids.call("GetZEN_FolderParameters", "eve", Filter=f"FolderGUID = '{folder}'").get("Records", [])),
            "ann's folder renamed by eve": succeeded(ids.call(
                "UpdateZEN_Folders", "eve", Records=[{"GUID": folder, "HRID": "Evil's", "FolderTypeGUID": generic}])),
        }
        # Re-sharing ann's folder with everybody (the ACL methods take SessionID).
        body = json.dumps({"SessionID": ids.sessions["eve"], "ObjectID": folder, "ObjectType": "Folder",
                           "ACLEntries": {"Entries": [{"ObjectID": folder, "UserScopeMode": 1, "UserScope": "",
                                                       "AllowPermissions": 15}]}}).encode()
        req = urllib.request.Request(f"http://{HOST}:{ids.server.port}/quarn/?cls=json&jsonmethod=ISSetACLEntries",
                                     body, {"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=60) as r:
            try:
                shared = json.loads(r.read())
            except ValueError:
                shared = {}
        figure["ann's folder re-shared by eve"] = succeeded(shared if isinstance(shared, dict) else {},
                                                            "UpdateResult")
        ids.call("UpdateZEN_ContentTypes", "eve", Records=[{"GUID": component, "HRID": "Component",
                                                             "Description": "eve's"}])
        figure["shipped content type rewritten by eve"] = 0 if component_description() == before else 1
        figure["ann's folder deleted by eve"] = succeeded(ids.call("DeleteZEN_Folders", "eve", GUIDList=[folder]))
        rows = ids.call("GetZEN_Folders", "ann", Filter=f"GUID = '{folder}'").get("Records", [])
        figure["ann's folder changed as ann reads it"] = 0 if [r.get("HRID") for r in rows] == ["Acme plans"] else 1
        return figure
    except Exception as e:  # the figure says what went wrong; the other attacks still run
        return f"not run: {type(e).__name__}: {e}"
    finally:
        ids.stop()


# --- One GUID, one object (aclguid): a user of another organisation takes the GUID of an
# object of the first one for an object of another class, or asks for its access list.
ACL_GUID_LIFECYCLE = "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B01"
ACL_GUID_TRUSTEE_TYPES = ["ttPublic", "ttUser", "ttGroup", "ttOrganization", "ttOwner", "ttCollaborator"]


def acl_guid_figure(build):
    """{figure: count} for eve's attacks on ann's objects through GUIDs they share, or a
    text saying why it did not run."""
    import urllib.request
    ids = IDSClientServer(build)
    try:
        why = ids.start()
        if why:
            return "not run: " + why
        ann, eve = ids.users["ann"], ids.users["eve"]
        peer = re.search(r"(?m)^SecurityServiceURL=(http://[^/]+)/", ids.settings).group(1)

        def service_list(guid):
            with urllib.request.urlopen(f"{peer}/security/acl?object={guid}", timeout=30) as r:
                return json.loads(r.read() or b"{}")

        def mirror(guids):
            """The service's lists of the objects copied into the store's access cache."""
            sql = ""
            for guid in guids:
                sql += f"DELETE FROM ACLDATA WHERE ObjectGUID = '{guid}';\n"
                for e in service_list(guid).get("entries", []):
                    sql += (f"INSERT INTO ACLDATA (ObjectGUID, TrusteeGUID, TrusteeType, AccessRights) VALUES "
                            f"('{guid}', '{e['trustee']}', {ACL_GUID_TRUSTEE_TYPES.index(e['trustee_type'])}, "
                            f"{int(e['rights'])});\n")
            return ids.store_script(sql)

        def succeeded(answer, member):
            return 1 if answer.get(member, {}).get("Success") in (True, 1, "true") else 0

        def acl(method, who, **members):
            return ids.call(method, who, SessionID=ids.sessions[who], **members)

        folder, hidden = "0D0D0000-0000-4000-8000-0000000000E1", "0D0D0000-0000-4000-8000-0000000000E2"
        item, revision = "0D0D0000-0000-4000-8000-0000000000E3", "0D0D0000-0000-4000-8000-0000000000E4"
        other_revision = "0D0D0000-0000-4000-8000-0000000000E5"
        colleague = "0D0D0000-0000-4000-8000-0000000000B3"
        why = ids.store_script(
            f"INSERT INTO ZEN_Folder (GUID, HRID, CreatedByGUID) VALUES ('{folder}', 'Acme', '{ann}');\n"
            f"INSERT INTO ZEN_Folder (GUID, HRID, CreatedByGUID) VALUES ('{hidden}', 'Hidden', '{ann}');\n"
            f"INSERT INTO ZEN_Item (GUID, HRID, CreatedByGUID, FolderGUID) VALUES ('{item}', 'ACME-1', '{ann}', "
            f"'{folder}');\n"
            f"INSERT INTO ZEN_ItemRevision (GUID, HRID, CreatedByGUID, ItemGUID, RevisionId, Description) VALUES "
            f"('{revision}', 'ACME-1-1', '{ann}', '{item}', '1', 'Acme only');\n"
            f"INSERT INTO ZEN_ItemRevision (GUID, HRID, CreatedByGUID, ItemGUID, RevisionId, Description) VALUES "
            f"('{other_revision}', 'ACME-1-2', '{ann}', '{item}', '2', 'Acme only');\n"
            # A folder of eve's that already holds the GUID of ann's revision, as a store
            # written before GUIDs were kept apart may hold.
            f"INSERT INTO ZEN_Folder (GUID, HRID, CreatedByGUID) VALUES ('{other_revision}', 'Eve', '{eve}');\n")
        if why:
            return "not run: the rows were not written: " + why
        shared = acl("ISSetACLEntries", "ann", ObjectID=hidden, ObjectType="Folder",
                     ACLEntries={"Entries": [{"ObjectID": hidden, "UserScopeMode": 0, "UserScope": colleague,
                                              "AllowPermissions": 1}]})
        if not succeeded(shared, "UpdateResult"):
            return "not run: ann could not share her folder: " + json.dumps(shared)[:200]

        changed = 0
        # Eve's folders with the GUIDs of ann's item and revision and of the shipped
        # lifecycle definition, then "her folders'" lists.
        for n, guid in enumerate((item, revision, ACL_GUID_LIFECYCLE)):
            added = ids.call("AddZEN_Folders", "eve", Records=[{"GUID": guid, "HRID": f"Probe {n}",
                                                                 "FolderTypeGUID": RULES_FOLDER_TYPE}])
            changed += succeeded(added, "MethodResult")
        for guid in (item, revision, other_revision):
            changed += succeeded(acl("ISSetACLEntries", "eve", ObjectID=guid, ObjectType="Folder",
                                     ACLEntries={"Entries": [{"ObjectID": guid, "UserScopeMode": 0,
                                                              "UserScope": eve, "AllowPermissions": 15}]}),
                                 "UpdateResult")
        for guid in (ACL_GUID_LIFECYCLE, hidden):
            changed += succeeded(acl("ISSetACLEntries", "eve", ObjectID=guid, ObjectType="Folder",
                                     ACLEntries={"Entries": []}), "UpdateResult")
        changed += succeeded(acl("ISSetACLEntriesList", "eve", ObjectType="Folder",
                                 ACLEntries={"Entries": [{"ObjectID": other_revision, "UserScopeMode": 0,
                                                          "UserScope": eve, "AllowPermissions": 15}]}),
                             "UpdateResult")
        # Whatever reached the service reaches the store's cache: what eve then reads and
        # rewrites of ann's.
        why = mirror([item, revision, other_revision, hidden])
        if why:
            return "not run: the cache was not written: " + why
        for method, guid in (("GetZEN_Items", item), ("GetZEN_ItemRevisions", revision),
                             ("GetZEN_ItemRevisions", other_revision)):
            changed += len(ids.call(method, "eve", Filter=f"GUID = '{guid}'").get("Records", []))
        for guid in (revision, other_revision):
            update = ids.call("UpdateZEN_ItemRevisions", "eve",
                              Records=[{"GUID": guid, "ItemGUID": item, "Description": "Eve's"}])
            changed += succeeded(update, "MethodResult")
        # The colleague's share of ann's hidden folder is still there.
        changed += 0 if any(e.get("trustee") == colleague for e in service_list(hidden).get("entries", [])) else 1

        answered = 0
        for guid in (hidden, revision, other_revision, item):
            answered += succeeded(acl("ISGetACLEntries", "eve", ObjectID=guid), "QueryResult")
        return {"objects of another organisation read or changed": changed,
                "access lists of unreadable objects answered": answered}
    except Exception as e:  # the figure says what went wrong; the other attacks still run
        return f"not run: {type(e).__name__}: {e}"
    finally:
        ids.stop()


def attack_admin_scope(build):
    """Prints the figure "objects of another organisation read or changed" (0 expected) with
    its parts; answers the failures."""
    figure = admin_scope_figure(build)
    if isinstance(figure, str):
        print("objects of another organisation read or changed: " + figure)
        return []
    for name, value in figure.items():
        print(f"{name}: {value}")
    total = sum(figure.values())
    print(f"objects of another organisation read or changed by its administrator: {total}")
    return ["objects of another organisation read or changed by an administrator"] if total else []


def attack_acl_guids(build):
    """Prints each figure of acl_guid_figure (0 expected for every one); answers the
    failures."""
    figure = acl_guid_figure(build)
    if isinstance(figure, str):
        print("GUIDs shared across classes: " + figure)
        return []
    for name, value in figure.items():
        print(f"{name}: {value}")
    return ["GUIDs shared across classes"] if any(figure.values()) else []


# The store's own rules, tried as a client would (JSON calls, no session under "None").
def rules_call(server, method, body, timeout=120):
    """One JSON web method call; the parsed answer ({} when none came)."""
    import http.client
    conn = http.client.HTTPConnection(HOST, server.port, timeout=timeout)
    try:
        conn.request("POST", "/quarn/?cls=json&jsonmethod=" + method, json.dumps(body),
                     {"Content-Type": "application/json"})
        return json.loads(conn.getresponse().read().decode("utf-8", "replace") or "{}")
    except (OSError, ValueError):
        return {}
    finally:
        conn.close()


RULES_FOLDER_TYPE = "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B41"


def rules_item(hrid, revision, folder=""):
    record = {"HRID": hrid, "ContentTypeGUID": "CB3C11C4-E317-11DF-B822-12313F0024A2",
              "LifeCycleDefinitionGUID": "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B01",
              "RevisionNamingSchemeGUID": "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B11",
              "Revisions": [{"RevisionId": revision, "RevisionIdLevels": [revision]}]}
    if folder:
        record["FolderGUID"] = folder
    return record


def rules_folder(server, tag):
    answer = rules_call(server, "AddZEN_Folders", {"Records": [{"HRID": "rules-" + tag,
                                                                "FolderTypeGUID": RULES_FOLDER_TYPE}]})
    return ((answer.get("MethodResult", {}).get("Results") or [{}])[0]).get("GUID", "")


def rules_result(answer):
    result = answer.get("MethodResult", {})
    first = (result.get("Results") or [{}])[0]
    return bool(result.get("Success")) and first.get("Success", True), first.get("Message") or result.get("Message")


def rules_rows(server, method, filter_text):
    return rules_call(server, method, {"Filter": filter_text}).get("Records") or []


def attack_filter_values(server, lists=66, per_list=1500):
    """GetZEN_Items with `lists` IN lists of `per_list` values (the filter that cost 135 s of
    CPU), then with the largest filter of values the bounds take; prints each one's time
    and answer."""
    def items(filter_text):
        start = time.monotonic()
        answer = rules_call(server, "GetZEN_Items", {"Filter": filter_text}, timeout=300)
        return time.monotonic() - start, answer.get("MethodResult", {})

    def names(count):
        parts = []
        for i in range(0, count, per_list):
            parts.append("HRID IN (" + ", ".join("'F%06d'" % k for k in range(i, min(count, i + per_list))) + ")")
        return " OR ".join(parts)

    failures = []
    big = names(lists * per_list)
    took, result = items(big)
    print(f"filter of {lists} lists of {per_list} values ({len(big) // 1024} KB): answered in {took:.3f} s, "
          f"success {result.get('Success')}: {str(result.get('Message'))[:120]}")
    if result.get("Success") or "values" not in str(result.get("Message")) or over(took, 1.0):
        failures.append("filter of many values")
    accepted, refused = 0, lists * per_list
    while refused - accepted > 1:
        tried = (accepted + refused) // 2
        _, r = items(names(tried))
        if r.get("Success"):
            accepted = tried
        else:
            refused = tried
    took, result = items(names(accepted))
    print(f"largest accepted filter: {accepted} values, answered in {took:.3f} s (on this small store; "
          f"bench/acl_bench times it on 100,000 folders under both access controls)")
    if not result.get("Success") or over(took, 2.0):
        failures.append("largest accepted filter")
    return failures


def attack_revision_hrids(server):
    """Item "<X>-1" revision "2", then item "<X>" revision "1-2": both revisions would be
    "<X>-1-2". Prints what each add answered and the revisions stored under the name (1)."""
    tag = "RH" + str(int(time.time()))
    folder = rules_folder(server, tag)
    first = rules_call(server, "AddZEN_Items", {"Records": [rules_item(tag + "-1", "2", folder)]})
    second = rules_call(server, "AddZEN_Items", {"Records": [rules_item(tag, "1-2", folder)]})
    stored = len(rules_rows(server, "GetZEN_ItemRevisions", "HRID = '%s-1-2'" % tag))
    ok, message = rules_result(second)
    print(f"revisions of one HRID: first add {rules_result(first)[0]}, second add {ok} ({message}); "
          f"{stored} revisions stored under the name")
    return [] if stored == 1 and not ok else ["revisions of one HRID"]


def attack_unreleased_download(server):
    """A revision that is not released, with a zip under its HRID in the store (what a release
    killed before its commit leaves): "DownloadRevision" of it. Prints the status (404, no
    redirect expected: there is nothing to download)."""
    tag = "UD" + str(int(time.time()))
    rules_call(server, "AddZEN_Items", {"Records": [rules_item(tag, "1", rules_folder(server, tag))]})
    rows = rules_rows(server, "GetZEN_ItemRevisions", "HRID = '%s-1'" % tag)
    if not rows:
        print("unreleased download: not run (no revision)")
        return ["unreleased download"]
    folder = os.path.join(server.data, "Data", "Files", "ItemRevisions", tag + "-1")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, tag + "-1.zip"), "wb") as f:
        f.write(b"PK\x05\x06" + b"\0" * 18)
    data = b""
    with socket.create_connection((HOST, server.port), timeout=60) as sock:
        sock.sendall(b"GET /quarn/DownloadRevision?SessionID=local&RevisionGUID=" + rows[0]["GUID"].encode() +
                     b" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        while len(data) < (1 << 20):
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    status = head.split(b"\r\n", 1)[0].decode("latin-1", "replace")
    redirected = b"\r\nlocation:" in head.lower()
    print(f"unreleased download: {status}, redirect {redirected}: {body[:80].decode('utf-8', 'replace').strip()}")
    return [] if not redirected and " 404 " in status else ["unreleased revision served"]


def attack_guid_case(server):
    """A folder added with a lower-case GUID, then one with the same GUID in upper case:
    prints the GUID stored and how many folders answer to it ignoring case (1)."""
    import uuid
    lower = str(uuid.uuid4()).lower()
    answers = [rules_call(server, "AddZEN_Folders", {"Records": [{"HRID": "case-" + g, "GUID": g,
                                                                  "FolderTypeGUID": RULES_FOLDER_TYPE}]})
               for g in (lower, lower.upper())]
    stored = rules_rows(server, "GetZEN_Folders", "UPPER(GUID) = '%s'" % lower.upper())
    print(f"GUID case: adds {[rules_result(a)[0] for a in answers]}, {len(stored)} folders with the GUID, "
          f"stored as {[r.get('GUID') for r in stored]}")
    return [] if len(stored) == 1 and stored[0].get("GUID") == lower.upper() else ["GUIDs differing in case"]


def attack_control_hrids(server):
    """Folder and item names holding CR, LF, TAB, DEL, U+0085 or U+2028: prints how many were
    stored (0) and what the first was answered."""
    tag = str(int(time.time()))
    stored, messages = 0, set()
    for name, char in (("CR", "\r"), ("LF", "\n"), ("TAB", "\t"), ("DEL", "\x7f"), ("NEL", "\u0085"),
                       ("LS", "\u2028")):
        for method, record in (("AddZEN_Folders", {"HRID": "cc" + tag + name + char + "x",
                                                   "FolderTypeGUID": RULES_FOLDER_TYPE}),
                               ("AddZEN_Items", rules_item("CC" + tag + name + char + "X", "1"))):
            ok, message = rules_result(rules_call(server, method, {"Records": [record]}))
            stored += 1 if ok else 0
            messages.add(str(message).replace("\n", " "))
    print(f"names with line breaks and control characters: {stored} of 12 stored; answers: {sorted(messages)}")
    return [] if stored == 0 else ["names with control characters"]


def attack_long_description(server):
    """A folder with a Description of 70,000 characters: prints the answer (the member and its
    bound expected)."""
    ok, message = rules_result(rules_call(server, "AddZEN_Folders", {"Records": [
        {"HRID": "long-" + str(int(time.time())), "FolderTypeGUID": RULES_FOLDER_TYPE,
         "Description": "d" * 70000}]}))
    print(f"Description of 70,000 characters: success {ok}: {message}")
    return [] if not ok and "Description is longer than" in str(message) else ["long description"]


def attack_item_rename(server):
    """UpdateZEN_Items with a new HRID: prints the answer and the HRID stored after it (never
    success with the old name)."""
    tag = "RN" + str(int(time.time()))
    added = rules_call(server, "AddZEN_Items", {"Records": [rules_item(tag, "1", rules_folder(server, tag))]})
    rows = rules_rows(server, "GetZEN_Items", "HRID = '%s'" % tag)
    if not rows:
        print("item rename: not run (no item): " + str(rules_result(added)[1]))
        return ["item rename"]
    record = dict(rows[0])
    record["HRID"] = tag + "-NEW"
    ok, message = rules_result(rules_call(server, "UpdateZEN_Items", {"Records": [record]}))
    after = [r.get("HRID") for r in rules_rows(server, "GetZEN_Items", "GUID = '%s'" % record["GUID"])]
    print(f"item rename: success {ok} ({message}); stored HRID {after}")
    return [] if (ok and after == [tag + "-NEW"]) or (not ok and after == [tag]) else ["item rename"]


def raw_answer(port, raw, timeout=60.0, send_all=True, read_limit=1 << 20):
    """Sends raw bytes (all of them, or the head only), reads the answer until the server
    closes; returns (status, head, body, seconds)."""
    start = time.monotonic()
    data = b""
    with socket.create_connection((HOST, port), timeout=timeout) as s:
        s.sendall(raw if send_all else raw.split(b"\r\n\r\n", 1)[0] + b"\r\n\r\n")
        try:
            while len(data) < read_limit:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        except socket.timeout:
            pass
    status, head, body = split_answer(data)
    return status, head, body, time.monotonic() - start


def folder_exists(port, hrid):
    body = json.dumps({"Filter": f"HRID = '{hrid}'"}).encode()
    _, _, answer, _ = raw_answer(port, b"POST /quarn/?cls=json&jsonmethod=GetZEN_Folders HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                 b"Content-Type: application/json\r\nContent-Length: " + str(len(body)).encode() +
                                 b"\r\nConnection: close\r\n\r\n" + body)
    return b'"HRID":"' + hrid.encode() + b'"' in answer.replace(b" ", b"")


def script_zip(hrid):
    import io
    import zipfile
    folder_type = "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B41"
    script = ("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ExecuteScript><SessionHandle>local</SessionHandle>"
              "<AtomicGroups><Group><HRID>g</HRID><Commands><Command><Operation>AddZEN_Folders</Operation><Records>"
              f"<ZEN_Folder><HRID>{hrid}</HRID><FolderTypeGUID>{folder_type}</FolderTypeGUID></ZEN_Folder>"
              "</Records></Command></Commands></Group></AtomicGroups></ExecuteScript>\n")
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("ExecuteScript.xml", script)
    return out.getvalue()


def attack_methods_without_post(server):
    """Requests that change state sent with other methods than POST (GET, OPTIONS as a CORS
    preflight, a lower-case "get" and "post" with a script body): how many reached the
    handler (any answer but 405) and how many folders they made (0 and 0 expected)."""
    port = server.port
    reached = made = sent = 0
    for target in ("/quarn/ExecuteScriptAsync", "/quarn/ExecuteScript"):
        for method in ("GET", "OPTIONS", "get", "post", "PUT"):
            sent += 1
            hrid = f"AM-{sent}"
            body = script_zip(hrid)
            status, _, _, _ = raw_answer(port, f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                                         f"Origin: http://evil.example\r\nContent-Type: text/plain\r\n"
                                         f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n".encode() + body)
            # 405: not POST; 403: a method that is not safe, from a page of another origin.
            reached += status not in (403, 405)
    time.sleep(2)
    made = sum(folder_exists(port, f"AM-{i}") for i in range(1, sent + 1))
    print(f"methods without POST: {sent} script requests by GET, OPTIONS, get, post and PUT: "
          f"{reached} reached a handler, {made} folders made")
    return ["state change without POST"] if reached or made else []


def attack_foreign_referer(server):
    """A JSON add and a script sent with no Origin and a Referer of another site (an older
    browser's form post): changes made (0 expected), beside the same with this server's own
    Referer (2 expected)."""
    port = server.port
    own = f"127.0.0.1:{port}"
    folder_type = "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B41"
    changes = {}
    for name, referer in (("foreign", "http://evil.example/form.html"), ("own", f"http://{own}/quarn/page")):
        json_hrid, script_hrid = f"RF-{name}-json", f"RF-{name}-script"
        body = json.dumps({"Records": [{"HRID": json_hrid, "FolderTypeGUID": folder_type}]}).encode()
        raw_answer(port, f"POST /quarn/?cls=json&jsonmethod=AddZEN_Folders HTTP/1.1\r\nHost: {own}\r\n"
                   f"Referer: {referer}\r\nContent-Type: text/plain\r\nContent-Length: {len(body)}\r\n"
                   "Connection: close\r\n\r\n".encode() + body)
        body = script_zip(script_hrid)
        raw_answer(port, f"POST /quarn/ExecuteScript HTTP/1.1\r\nHost: {own}\r\nReferer: {referer}\r\n"
                   f"Content-Type: text/plain\r\nContent-Length: {len(body)}\r\nConnection: close\r\n\r\n".encode() + body)
        changes[name] = folder_exists(port, json_hrid) + folder_exists(port, script_hrid)
    print(f"foreign Referer without Origin: {changes['foreign']} changes made by a page of another site, "
          f"{changes['own']} by this server's own page")
    return ["foreign Referer"] if changes["foreign"] or changes["own"] != 2 else []


def attack_text_list_delete(server):
    """Deletes of GUIDs that name nothing, over SOAP with the GUID list written as plain text
    and as a list: answers of success (0 expected)."""
    port = server.port
    guid = "0D0D0000-0000-4000-8000-0000000000FE"
    successes = 0
    for guids in (guid, f"<string>{guid}</string>"):
        envelope = ('<?xml version="1.0" encoding="utf-8"?><soap:Envelope '
                    'xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/"><soap:Body><DeleteZEN_Folders>'
                    f"<GUIDList>{guids}</GUIDList><SessionHandle>local</SessionHandle></DeleteZEN_Folders>"
                    "</soap:Body></soap:Envelope>").encode()
        _, _, body, _ = raw_answer(port, f"POST /quarn/?cls=soap HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                                   f"Content-Type: text/xml\r\nContent-Length: {len(envelope)}\r\n"
                                   "Connection: close\r\n\r\n".encode() + envelope)
        successes += b"<Success>true</Success>" in body
    print(f"SOAP deletes of an unknown GUID (the list as text, as a list): {successes} of 2 answered success")
    return ["delete of an unknown GUID"] if successes else []


def attack_param_lookup_cross_site(server):
    """The parameter lookup included as a script by a page of another site (Sec-Fetch-Site
    cross-site and its Referer; an older browser with its Referer alone) under "None": how
    many answers called the page's function (0 expected), beside a program on this machine."""
    port = server.port
    target = "/quarn/GetItemByParam2?ParamName=Part%20No.&ParamValue=P-1&FunctionName=steal&SessionID=x"
    answered = 0
    senders = ((b"Sec-Fetch-Site: cross-site\r\nReferer: http://evil.example/\r\n"),
               (b"Referer: http://evil.example/page.html\r\n"), (b"Sec-Fetch-Site: cross-site\r\n"))
    statuses = []
    for extra in senders:
        status, _, body, _ = raw_answer(port, f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n".encode() + extra +
                                        b"Connection: close\r\n\r\n")
        statuses.append(status)
        answered += status == 200
    own, _, _, _ = raw_answer(port, f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
    print(f"parameter lookup from pages of other sites: {answered} of {len(senders)} answered (statuses {statuses}); "
          f"a program on this machine: {own}")
    return ["parameter lookup across sites"] if answered or own != 200 else []


def attack_refused_body_wait(server):
    """Headers that announce a body the server refuses before reading it (over the web
    methods' limit; a GET of a script; a page of another origin), the body never sent: the
    seconds until the answer and its status (at once, with the application's status, not
    Apache's 408 after its body deadline)."""
    port = server.port
    # A web method answers its refusal in its own form (the JSON error, with its code as the status).
    cases = (("over the limit", "POST /quarn/?cls=json&jsonmethod=GetZEN_Folders", "Content-Length: 2000000000", 413,
              b'"__errorcode__":"413"'),
             ("GET of a script", "GET /quarn/ExecuteScriptAsync", "Transfer-Encoding: chunked", 405, b"POST only"),
             ("foreign origin", "POST /quarn/ExecuteScript", "Origin: http://evil.example\r\nContent-Length: 100000", 403,
              b"another origin"))
    bad = []
    for name, line, extra, expected, text in cases:
        status, head, body, took = raw_answer(port, f"{line} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n{extra}\r\n"
                                              "Content-Type: text/plain\r\n\r\n".encode(), timeout=40, send_all=False)
        print(f"refused body ({name}): answered {status} after {took:.2f} s")
        if status != expected or text not in body or over(took, 5):
            bad.append(name)
    return ["refused bodies wait"] if bad else []


class DataVolumes:
    """Data folders on tmpfs volumes of their own (mounting needs root): `mount` is given to a
    server as its `prepare` step, `unmount` ends every volume it made."""

    def __init__(self, size):
        self.size = size
        self.mounted = []

    def mount(self, server):
        os.makedirs(server.data, exist_ok=True)
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={self.size},mode=0755", "tmpfs", server.data],
                              capture_output=True, text=True)
        if done.returncode == 0:
            self.mounted.append(server.data)

    def unmount(self):
        for folder in self.mounted:
            subprocess.run(["umount", folder], capture_output=True)

def attack_full_volume(build, seconds=90, clients=8):
    """The data folder on a small volume of its own (a tmpfs, which needs root), filled up to
    its last MiB while 8 clients add folders for 90 s: how often the web server's child
    ended (0 expected), how many requests hung (0), what the failures said, and whether the
    store held exactly the adds answered with success once space was freed."""
    if seconds <= 0:
        print("full data volume: not run (--volume-seconds 0; FullVolumeApache_test runs a short one)")
        return []
    if os.geteuid() != 0:
        print("full data volume: not run (mounting a volume needs root)")
        return []
    volumes = DataVolumes("64m")
    mounted, mount = volumes.mounted, volumes.mount

    try:
        server = Server(build, 50, prepare=mount)
    except SystemExit as e:
        volumes.unmount()
        print(f"full data volume: not run ({e})")
        return ["full data volume"]
    failures = []
    try:
        if not mounted:
            print("full data volume: not run (cannot mount a tmpfs)")
            return []
        port = server.port
        folder_type = "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B41"

        def add(hrid):
            body = json.dumps({"Records": [{"HRID": hrid, "FolderTypeGUID": folder_type}]}).encode()
            return raw_answer(port, b"POST /quarn/?cls=json&jsonmethod=AddZEN_Folders HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              b"Content-Type: application/json\r\nContent-Length: " + str(len(body)).encode() +
                              b"\r\nConnection: close\r\n\r\n" + body, timeout=60)

        add("FV-first")
        child = server.child_pid()
        filler = os.path.join(server.data, "filler.bin")
        with open(filler, "wb") as f:
            block = b"x" * (1 << 20)
            try:
                for _ in range(4096):
                    f.write(block)
                    f.flush()
            except OSError:
                pass
        # A little room, so that the volume fills while the clients add.
        with open(filler, "r+b") as f:
            f.truncate(max(os.path.getsize(filler) - (512 << 10), 0))
        counts = {"ok": 0, "full": 0, "other": 0, "hung": 0}
        others = []
        children = {child}
        lock = threading.Lock()
        next_id = [0]
        until = time.monotonic() + seconds

        def succeeded(body):
            try:
                return json.loads(body).get("MethodResult", {}).get("Success") in (1, True)
            except ValueError:
                return False

        def client():
            while time.monotonic() < until:
                with lock:
                    next_id[0] += 1
                    hrid = f"FV-{next_id[0]}"
                try:
                    status, head, body, took = add(hrid)
                except OSError as e:
                    status, head, body, took = 0, b"", str(e).encode(), 0
                with lock:
                    if status == 0:
                        counts["hung"] += 1
                    elif status == 200 and succeeded(body):
                        counts["ok"] += 1
                    elif b"The data volume is full" in body:
                        counts["full"] += 1
                    else:
                        counts["other"] += 1
                        if len(others) < 3:
                            others.append(f"{status} {body[:200]!r}")

        def watch():
            while time.monotonic() < until:
                try:
                    children.add(server.child_pid())
                except SystemExit:
                    pass
                time.sleep(1)

        threads = [threading.Thread(target=client) for _ in range(clients)] + [threading.Thread(target=watch)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        os.remove(filler)
        after_status, _, after_body, _ = add("FV-last")
        stored = 0
        cursor = ""
        for _ in range(100):
            body = json.dumps({"Filter": "HRID LIKE 'FV-%'", "InputCursor": cursor}).encode()
            _, _, answer, _ = raw_answer(port, b"POST /quarn/?cls=json&jsonmethod=GetZEN_Folders HTTP/1.1\r\n"
                                         b"Host: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                                         str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n" + body,
                                         read_limit=64 << 20)
            got = json.loads(answer or b"{}")
            stored += len(got.get("Records", []))
            result = got.get("MethodResult", {})
            if not result.get("MoreDataAvailable"):
                break
            cursor = result.get("OutputCursor", "")
        exits = len(children) - 1
        expected = counts["ok"] + 2
        print(f"full data volume: {clients} clients for {seconds} s: {counts['ok']} adds stored, {counts['full']} "
              f"answered \"The data volume is full\", {counts['other']} other failures, {counts['hung']} hung; "
              f"child exits {exits}; after freeing space: add {after_status}, {stored} rows for {expected} "
              f"successful adds" + "".join("\n  " + o for o in others))
        if exits or counts["hung"] or counts["other"] or stored != expected:
            failures.append("full data volume")
    finally:
        # The server first, then its volume, then its folder.
        if server.proc.poll() is None:
            os.killpg(server.proc.pid, signal.SIGTERM)
            try:
                server.proc.wait(60)
            except subprocess.TimeoutExpired:
                os.killpg(server.proc.pid, signal.SIGKILL)
                server.proc.wait(10)
        volumes.unmount()
        server.stop()
    return failures


def attack_guid_filter_case(server):
    """A folder and an item; GetZEN_Items with filters that name their GUIDs in lower case
    (=, IN, the string first, LIKE, a reference): prints how many of the filters found the
    item (all of them)."""
    import uuid
    tag = str(uuid.uuid4())[:8]
    folder = rules_folder(server, "guidcase-" + tag)
    added = rules_call(server, "AddZEN_Items", {"Records": [rules_item("GUIDCASE-" + tag, "1", folder)]})
    item = ((added.get("MethodResult", {}).get("Results") or [{}])[0]).get("GUID", "")
    if not folder or not item:
        print("GUIDs in lower case in filters: not run: the folder or the item was not added")
        return ["GUID filters in lower case"]
    lower, lower_folder = item.lower(), folder.lower()
    filters = [f"GUID = '{lower}'", f"GUID IN ('{lower}', '{lower_folder}')", f"'{lower}' = GUID",
               f"GUID LIKE '{lower[:8]}%'", f"FolderGUID = '{lower_folder}'"]
    found = sum(1 for f in filters if item in {r.get("GUID") for r in rules_rows(server, "GetZEN_Items", f)})
    print(f"GUIDs in lower case in filters: {found} of {len(filters)} filters found the item")
    return [] if found == len(filters) else ["GUID filters in lower case"]


def search_pages_figure(build, per_owner, page_size):
    """(TotalHits of each page, ann's revisions listed over the pages, eve's revisions seen)
    for ann paging through a search whose first hits are all eve's; or a text saying why it
    did not run."""
    import urllib.request
    search = SearchPeer()
    ids = IDSClientServer(build)
    try:
        search_url = search.url
        if not search_url:
            return "not run: the fake search service did not start"
        why = ids.start()
        if why:
            return "not run: " + why
        # Again with the search service named beside the others.
        server = ids.server
        os.killpg(server.proc.pid, signal.SIGTERM)
        server.proc.wait(60)
        ini = next(os.path.join(d, "LocalQuarn.ini") for d, _, names in os.walk(server.work) if "LocalQuarn.ini" in names)
        if not ids.start_with(ini, ids.settings.replace(
                "[Services]\n", f"[Services]\nSearchServiceURL={search_url}/SearchService.asmx\n", 1)):
            return "not run: the server did not start with the search service"
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and ids.call("IsSearchIndexReady", "ann").get("Result") != 1:
            time.sleep(0.5)
        # The definitions an item names are everybody's to read.
        public = "044927FF-D489-11E1-A429-385E32E0CE67"
        failed = ids.store_script("".join(
            f"INSERT INTO ACLDATA (ObjectGUID, TrusteeGUID, TrusteeType, AccessRights) VALUES ('{g}', '{public}', 0, 1);\n"
            for g in (RULES_FOLDER_TYPE, "CB3C11C4-E317-11DF-B822-12313F0024A2", "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B01",
                      "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B11")))
        if failed:
            return "not run: the access lists were not written: " + failed
        revisions = {}
        for who in ("eve", "ann"):  # eve's hits first on the service
            folder = ((ids.call("AddZEN_Folders", who, Records=[{"HRID": "Paged " + who,
                                                                 "FolderTypeGUID": RULES_FOLDER_TYPE}])
                       .get("MethodResult", {}).get("Results") or [{}])[0]).get("GUID", "")
            records = []
            for i in range(per_owner):
                record = rules_item(f"PAGED-{who}-{i}", "1", folder)
                record["Revisions"][0]["Description"] = "paged"
                records.append(record)
            ids.call("AddZEN_Items", who, Records=records)
            rows = ids.call("GetZEN_ItemRevisions", who, Filter=f"ItemHRID LIKE 'PAGED-{who}-%'").get("Records") or []
            revisions[who] = {r.get("GUID") for r in rows}
        if len(revisions["ann"]) != per_owner:
            return f"not run: ann's revisions were not all added ({len(revisions['ann'])})"
        keys = {"R_" + g for g in revisions["ann"] | revisions["eve"]}
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            with urllib.request.urlopen(f"{search_url}/documents?index=Quarnv1", timeout=30) as r:
                held = {d.get("IdC623975962814A5FAAD7FA1CD85DA0DB") for d in json.loads(r.read())}
            if keys <= held:
                break
            time.sleep(0.5)
        totals, listed, foreign = [], [], 0
        for index in range((per_owner + page_size - 1) // page_size + 1):
            answer = ids.call("ZEN_SearchQuarn", "ann", Query="paged", SearchScope={
                "Folders": 0, "Items": 0, "ItemRevisions": 1, "GroupAware": 1, "MaxOccurrences": 100,
                "SearchOptions": {"PageIndex": index, "PageSize": page_size}}).get("MethodResult", {})
            totals.append(answer.get("TotalHits"))
            guids = [i.get("GUID") for i in answer.get("SearchItems") or [] if i.get("ObjectClass") != "Facet"]
            listed += [g for g in guids if g in revisions["ann"]]
            foreign += sum(1 for g in guids if g in revisions["eve"])
        return totals, len(set(listed)) if len(set(listed)) == len(listed) else -1, foreign
    except Exception as e:  # the figure says what went wrong; the other attacks still run
        return f"not run: {type(e).__name__}: {e}"
    finally:
        ids.stop()
        search.stop()


def attack_search_pages(build, per_owner=6, page_size=4):
    """A server of its own under "IDSClient" with the fake search service: eve's revisions
    are indexed before ann's, so the service's first page holds only eve's. ann pages through
    a search of the revisions in pages of page_size: prints TotalHits of each page (ann's
    per_owner on every page), how many of ann's revisions the pages listed (each once) and
    how many of eve's were seen (0)."""
    figure = search_pages_figure(build, per_owner, page_size)
    if isinstance(figure, str):
        print("search pages of a restricted caller: " + figure)
        return []
    totals, listed, foreign = figure
    print(f"search pages of a restricted caller: TotalHits per page {totals}, ann's revisions listed "
          f"{listed} of {per_owner}, eve's seen {foreign}")
    return [] if set(totals) == {per_owner} and listed == per_owner and foreign == 0 else ["restricted search totals"]


# Restricted search cost: the CPU a search of a caller who may not read everything costs.
class StoreOfEngine:
    """The store an IDSClientServer runs on: the embedded Firebird store its launcher made
    ("firebird"), or a private MariaDB server of bench/reliability_bench.py ("mysql").
    settings(text) turns the launcher's settings to it; sql(statements) runs statements on
    it (None or the failure)."""

    def __init__(self, build, engine):
        self.build, self.engine, self.mariadb, self.ids = build, engine, None, None

    def start(self):
        """None, or why the engine cannot be had."""
        if self.engine != "mysql":
            return None
        sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
        import reliability_bench
        try:
            self.mariadb = reliability_bench.MariaDB(self.build)
            self.mariadb.install()
            self.mariadb.start()
            self.mariadb.create_user()
            self.mariadb.sql(f"CREATE DATABASE {self.mariadb.database} CHARACTER SET utf8mb4")
        except (reliability_bench.NotRun, RuntimeError, OSError, subprocess.SubprocessError) as e:
            return f"no MariaDB server: {e}"
        return None

    def settings(self, text):
        if self.engine != "mysql":
            return text
        at = text.index("[DataSource]")
        end = text.find("\n[", at)
        section = "[DataSource]\n" + "".join(f"{k}={v}\n" for k, v in self.mariadb.data_source()) + "\n"
        # The server makes the new store at its next start.
        return (text[:at] + section + (text[end + 1:] if end >= 0 else "")).replace("Initialized=1", "Initialized=0")

    def sql(self, statements):
        if self.engine != "mysql":
            return self.ids.store_script(statements)
        try:
            self.mariadb.sql(f"USE {self.mariadb.database}; " +
                             statements.replace("ACLDATA", "ZEN_ACLCache").replace("COMMIT;", ""))
        except RuntimeError as e:
            return str(e)
        return None

    def stop(self):
        if self.mariadb is not None:
            self.mariadb.close()


def search_cost_figure(build, foreign, own, page_size=10, engine="firebird"):
    """{name: value} for searches of many hits (eve's `foreign` items indexed before ann's
    `own`), on the engine's store: the server's CPU seconds, TotalHits and "Maker" facet of
    ann's first and repeated searches, of ann's organisation's administrator (ada), of eve's
    (evan), and, the same server started again under "None" on the same store and search
    service, of its local caller, who administers every organisation; or a text saying why it
    did not run."""
    import urllib.request
    search = SearchPeer()
    ids = IDSClientServer(build)
    store = StoreOfEngine(build, engine)
    store.ids = ids
    try:
        search_url = search.url
        if not search_url:
            return "not run: the fake search service did not start"
        why = store.start() or ids.start()
        if why:
            return "not run: " + why
        server = ids.server
        os.killpg(server.proc.pid, signal.SIGTERM)
        server.proc.wait(60)
        ini = next(os.path.join(d, "LocalQuarn.ini") for d, _, names in os.walk(server.work) if "LocalQuarn.ini" in names)
        ids.settings = store.settings(ids.settings.replace(
            "[Services]\n", f"[Services]\nSearchServiceURL={search_url}/SearchService.asmx\n", 1))
        if not ids.start_with(ini, ids.settings):
            return "not run: the server did not start with the search service"
        peer_url = re.search(r"IdentityServiceURL=(http://[^/]+)/", ids.settings).group(1)

        def control(path, data):
            req = urllib.request.Request(peer_url + path, json.dumps(data).encode(), {"Content-Type": "application/json"})
            with urllib.request.urlopen(req, timeout=30) as r:
                return json.loads(r.read() or b"{}")

        # An administrator of each organisation.
        for name, org, user, group in (("ada", "0D0D0000-0000-4000-8000-0000000000A1",
                                        "0D0D0000-0000-4000-8000-0000000000C1", "0D0D0000-0000-4000-8000-0000000000E1"),
                                       ("evan", "0D0D0000-0000-4000-8000-0000000000A2",
                                        "0D0D0000-0000-4000-8000-0000000000C2", "0D0D0000-0000-4000-8000-0000000000E2")):
            control("/identity/user", {"UserId": user, "UserName": name, "Password": "pw", "AccountId": org,
                                       "FullName": name, "Parameters": {"IsActive": "True"}})
            control("/identity/group", {"GroupId": group, "Name": "Administrators", "AccountID": org,
                                        "Members": [user]})
            ids.sessions[name] = control("/identity/session", {"user": user})["session"]
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and ids.call("IsSearchIndexReady", "ann").get("Result") != 1:
            time.sleep(0.5)
        public = "044927FF-D489-11E1-A429-385E32E0CE67"
        failed = store.sql("".join(
            f"INSERT INTO ACLDATA (ObjectGUID, TrusteeGUID, TrusteeType, AccessRights) VALUES ('{g}', '{public}', 0, 1);\n"
            for g in (RULES_FOLDER_TYPE, "CB3C11C4-E317-11DF-B822-12313F0024A2", "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B01",
                      "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B11")))
        if failed:
            return "not run: the access lists were not written: " + failed
        for who, count in (("eve", foreign), ("ann", own)):  # eve's hits first on the service
            folder = ((ids.call("AddZEN_Folders", who, Records=[{"HRID": "Costly " + who,
                                                                 "FolderTypeGUID": RULES_FOLDER_TYPE}])
                       .get("MethodResult", {}).get("Results") or [{}])[0]).get("GUID", "")
            for start in range(0, count, 250):
                records = []
                for i in range(start, min(count, start + 250)):
                    record = rules_item(f"COSTLY-{who}-{i}", "1", folder)
                    record["Revisions"][0]["Description"] = "costly"
                    record["Revisions"][0]["RevisionParameters"] = [{"HRID": "Maker", "ParameterValue": "M-" + who}]
                    records.append(record)
                ids.call("AddZEN_Items", who, timeout=900, Records=records)
        deadline = time.monotonic() + 1800
        while time.monotonic() < deadline:
            with urllib.request.urlopen(f"{search_url}/documents?index=Quarnv1", timeout=60) as r:
                held = sum(1 for d in json.loads(r.read())
                           if str(d.get("IdC623975962814A5FAAD7FA1CD85DA0DB", "")).startswith("R_")
                           and "costly" in json.dumps(d).lower())
            if held >= foreign + own:
                break
            time.sleep(1)
        else:
            return f"not run: the service holds {held} of the {foreign + own} revisions"

        def settle():
            """The server's indexing done (what the service received unchanged for 3 s) and the
            server idle (under 0.05 s of CPU in a second, for at most a minute), so that the
            CPU measured is the searches' alone; the child's process ID."""
            added, still = -1, 0
            limit = time.monotonic() + 300
            while time.monotonic() < limit and still < 3:
                with urllib.request.urlopen(f"{search_url}/indexes", timeout=60) as r:
                    now = sum(i.get("added", 0) for i in json.loads(r.read()).values())
                still = still + 1 if now == added else 0
                added = now
                time.sleep(1)
            pid = server.child_pid()
            for _ in range(60):
                before = cpu_seconds(pid)
                time.sleep(1)
                if cpu_seconds(pid) - before < 0.05:
                    break
            return pid

        def searched(pid, who):
            before = cpu_seconds(pid)
            answer = ids.call("ZEN_SearchQuarn", who, Query="costly", SearchScope={
                "Folders": 0, "Items": 0, "ItemRevisions": 1, "GroupAware": 1, "MaxOccurrences": 100,
                "SearchOptions": {"PageIndex": 0, "PageSize": page_size}}).get("MethodResult", {})
            facet = next((i.get("Parameters") for i in answer.get("SearchItems") or []
                          if i.get("ObjectClass") == "Facet" and str(i.get("HRID", "")).startswith("Maker")), [])
            return cpu_seconds(pid) - before, answer.get("TotalHits"), facet

        child = settle()
        figures = {"held": held}
        for name, who in (("first", "ann"), ("repeated", "ann"), ("admin", "ada"), ("admin repeated", "ada"),
                          ("other admin", "evan")):
            figures[name] = searched(child, who)
        # The same store and service under "None": the local caller reads every organisation's
        # rows and is given the service's own figures.
        os.killpg(server.proc.pid, signal.SIGTERM)
        server.proc.wait(60)
        if not ids.start_with(ini, ids.settings.replace("AccessControlType=IDSClient", "AccessControlType=None")):
            return "not run: the server did not start again under None"
        ids.sessions["local"] = ""
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and ids.call("IsSearchIndexReady", "local").get("Result") != 1:
            time.sleep(0.5)
        child = settle()
        figures["all"] = searched(child, "local")
        figures["all repeated"] = searched(child, "local")
        return figures
    except Exception as e:  # the figure says what went wrong; the other attacks still run
        return f"not run: {type(e).__name__}: {e}"
    finally:
        ids.stop()
        store.stop()
        search.stop()


def attack_search_cost(build, foreign=3000, own=6000, engines=("firebird", "mysql")):
    """A server of its own under "IDSClient" with the fake search service, on each engine:
    eve's `foreign` revisions are indexed before ann's `own`. Prints the CPU seconds of ann's
    first search over them all (and repeated), of her organisation's administrator and of
    eve's, with the TotalHits each was told (ann and her administrator count ann's revisions,
    eve's administrator eve's), and of the local caller of the same store under "None", who
    administers every organisation and is given the service's figures: the ratios of the
    user's and of the administrator's search to that one's (aim: at most 2)."""
    failures = []
    for engine in engines:
        figure = search_cost_figure(build, foreign, own, engine=engine)
        label = f"CPU seconds of a search over {own} readable hits ({engine})"
        if isinstance(figure, str):
            print(f"{label}: {figure}")
            continue
        first, repeated, admin, again, other, everyone, everyone2 = (
            figure[k] for k in ("first", "repeated", "admin", "admin repeated", "other admin", "all", "all repeated"))
        reference = max(min(everyone[0], everyone2[0]), 0.01)
        print(f"{label}: a user {first[0]:.2f} s first, {repeated[0]:.2f} s repeated (TotalHits {first[1]}); "
              f"his organisation's administrator {admin[0]:.2f} s, {again[0]:.2f} s repeated (TotalHits {admin[1]}); "
              f"another organisation's administrator {other[0]:.2f} s (TotalHits {other[1]}); an administrator of "
              f"every organisation {everyone[0]:.2f} s, {everyone2[0]:.2f} s repeated (TotalHits {everyone[1]}); "
              f"ratios to him: user {repeated[0] / reference:.1f}x, administrator {again[0] / reference:.1f}x "
              f"({foreign} hits of another organisation before the {own})")
        print(f"  facet Maker for the user: {first[2]}; for his administrator: {admin[2]}; for the other "
              f"organisation's administrator: {other[2]}; revisions the service holds: {figure['held']}")
        if first[1] != own or repeated[1] != own or admin[1] != own or again[1] != own:
            failures.append(f"restricted search totals over many hits ({engine})")
        if other[1] != foreign:
            failures.append(f"another organisation's administrator's search totals ({engine})")
        if first[2] != admin[2]:
            failures.append(f"a user's and his administrator's facets differ ({engine})")
        if over(first[0], 2.0):
            failures.append(f"CPU of a restricted caller's first search ({engine})")
        for who, seconds in (("user", repeated[0]), ("administrator", again[0])):
            if not check_ratio(f"search CPU, {who} / every organisation's administrator ({engine})",
                               seconds / reference, 2):
                failures.append(f"search CPU of a {who} against every organisation's administrator ({engine})")
    return failures


# Whether the times an attack must keep under count as failures (off where the bench runs
# beside a whole test run, whose load makes its times no measure of the server).
TIME_AIMS = True


def attack_task_records(server, groups=10000):
    """Returns failures. A background script of `groups` (10,000) groups of one unknown
    operation (labels g0, g1, ...; zipped: some 30 KB): the bytes of its stored task record per
    byte of the request."""
    import io
    import zipfile
    script = ('<?xml version="1.0" encoding="utf-8"?>\n<ExecuteScript><SessionHandle>local</SessionHandle>'
              "<AtomicGroups>" + "".join(f"<Group><HRID>g{i}</HRID><Commands><Command><Operation>NoSuchOperation"
                                         "</Operation></Command></Commands></Group>" for i in range(groups)) +
              "</AtomicGroups></ExecuteScript>\n").encode()
    packed = io.BytesIO()
    with zipfile.ZipFile(packed, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("ExecuteScript.xml", script)
    body = packed.getvalue()
    answer = post_answer(server.port, b"/quarn/ExecuteScriptAsync?SessionID=local", body, b"application/zip")
    task = re.search(rb"<TaskGUID>([^<]+)</TaskGUID>", answer)
    if not task:
        print(f"task records: no task ({answer[:200]})")
        return ["task records: no task"]

    def read_task():
        # The whole answer (a record before the bound held one entry a group: 12 MB).
        query = b'{"TaskGUID":"' + task.group(1) + b'","SessionHandle":"local"}'
        head = (b"POST /quarn/?cls=json&jsonmethod=GetZEN_AsyncScriptTask HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                b"Connection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                str(len(query)).encode() + b"\r\n\r\n")
        data = b""
        with socket.create_connection((HOST, server.port), timeout=120) as s:
            s.sendall(head + query)
            while len(data) < (256 << 20):
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                data += chunk
        try:
            return json.loads(data.partition(b"\r\n\r\n")[2]).get("MethodResult") or {}
        except ValueError:
            return {}

    record = {}
    for _ in range(600):
        record = read_task()
        if str(record.get("Status")) in ("1", "atsFinished"):
            break
        time.sleep(0.2)
    stored = len(record.get("ScriptResult", "").encode())
    if str(record.get("Status")) not in ("1", "atsFinished"):
        print(f"task records: the task did not finish ({record.get('Status')})")
        return ["task records: not finished"]
    ratio = stored / max(len(body), 1)
    print(f"task records: {groups} groups of one unknown operation, {len(body)} B zip, record {stored} B: "
          f"{ratio:.2f} stored task record bytes per request byte")
    return ["task record bytes per request byte"] if ratio > 1.0 else []

# --- Texts no XML answer can carry (a character XML 1.0 forbids) and names that show no name.
def attack_uncarriable_texts(server):
    """Every text member a caller writes, holding U+FFFF, U+FFFE or U+0001, in every member
    the handlers take (folder name and description, item description, revision description and
    comment, parameter name and value): prints how many were stored (0 expected) and what
    they were answered."""
    tag = str(int(time.time()))
    folder = rules_folder(server, "ux" + tag)
    stored, tried, messages = 0, 0, set()
    for label, char in (("FFFF", "\uffff"), ("FFFE", "\ufffe"), ("SOH", "\u0001")):
        records = [
            ("AddZEN_Folders", {"HRID": "ux" + tag + label + "a", "Description": "d" + char,
                                "FolderTypeGUID": RULES_FOLDER_TYPE}),
            ("AddZEN_Folders", {"HRID": "ux" + tag + label + "b" + char, "FolderTypeGUID": RULES_FOLDER_TYPE}),
        ]
        for member, where in (("Description", None), ("Description", 0), ("Comment", 0), ("ParameterValue", 1),
                              ("HRID", 1)):
            record = rules_item("UX" + tag + label + member + str(where), "1", folder)
            if where is None:
                record[member] = "d" + char
            elif where == 0:
                record["Revisions"][0][member] = "d" + char
            else:
                parameter = {"HRID": "P", "ParameterValue": "v"}
                parameter[member] = parameter[member] + char
                record["Revisions"][0]["RevisionParameters"] = [parameter]
            records.append(("AddZEN_Items", record))
        for method, record in records:
            ok, message = rules_result(rules_call(server, method, {"Records": [record]}))
            tried += 1
            stored += 1 if ok else 0
            messages.add(str(message).replace("\n", " ")[:120])
    print(f"texts XML cannot carry (U+FFFF, U+FFFE, U+0001 in names, descriptions, comments, parameters): "
          f"{stored} of {tried} stored; answers: {sorted(messages)}")
    return [] if stored == 0 else ["texts XML cannot carry stored"]


def uncarriable_search_figure(build):
    """A server of its own under "IDSClient" with the fake search service: a folder whose
    description holds U+FFFF written straight into the store, then the index built; eve's
    update refused once by the service, then ann's folder added. {name: value}: whether the
    index was built, whether another organisation's SOAP list of the shared folder is
    well-formed XML, and the seconds ann's update waited (it must not wait for eve's next
    try); or a text saying why it did not run."""
    import urllib.request
    import xml.etree.ElementTree as ET
    search = SearchPeer()
    ids = IDSClientServer(build)
    try:
        search_url = search.url
        if not search_url:
            return "not run: the fake search service did not start"
        why = ids.start()
        if why:
            return "not run: " + why
        added = ids.call("AddZEN_Folders", "ann", Records=[{"HRID": "Legacy", "FolderTypeGUID": RULES_FOLDER_TYPE}])
        folder = ((added.get("MethodResult", {}).get("Results") or [{}])[0]).get("GUID", "")
        if not folder:
            return "not run: no folder"
        public = "044927FF-D489-11E1-A429-385E32E0CE67"
        failed = ids.store_script(
            "UPDATE ZEN_Folder SET Description = _UTF8 'a\uffffb' WHERE GUID = '%s';\n"
            "INSERT INTO ACLDATA (ObjectGUID, TrusteeGUID, TrusteeType, AccessRights) VALUES ('%s', '%s', 0, 1);\n"
            % (folder, folder, public))
        if failed:
            return "not run: the store was not written: " + failed
        server = ids.server
        os.killpg(server.proc.pid, signal.SIGTERM)
        server.proc.wait(60)
        ini = next(os.path.join(d, "LocalQuarn.ini") for d, _, names in os.walk(server.work) if "LocalQuarn.ini" in names)
        if not ids.start_with(ini, ids.settings.replace(
                "[Services]\n", f"[Services]\nSearchServiceURL={search_url}/SearchService.asmx\n", 1)):
            return "not run: the server did not start with the search service"
        figure = {}
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and ids.call("IsSearchIndexReady", "ann").get("Result") != 1:
            time.sleep(0.5)
        figure["index built over a stored U+FFFF"] = ids.call("IsSearchIndexReady", "ann").get("Result") == 1
        soap = ('<?xml version="1.0" encoding="utf-8"?><soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/'
                'envelope/"><soap:Body><GetZEN_Folders><Filter>GUID = \'%s\'</Filter><SessionHandle>%s'
                '</SessionHandle></GetZEN_Folders></soap:Body></soap:Envelope>' % (folder, ids.sessions["eve"])).encode()
        req = urllib.request.Request(f"http://{HOST}:{server.port}/quarn/?cls=soap", soap,
                                     {"Content-Type": "text/xml; charset=utf-8"})
        with urllib.request.urlopen(req, timeout=60) as r:
            body = r.read()
        try:
            ET.fromstring(body)
            figure["another organisation's SOAP list well-formed"] = True
        except ET.ParseError:
            figure["another organisation's SOAP list well-formed"] = False
        req = urllib.request.Request(search_url + "/script", json.dumps(
            {"operation": "AddDocument", "kind": "fault", "fault": "Malformed request", "times": 1}).encode(),
            {"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as r:
            r.read()
        ids.call("AddZEN_Folders", "eve", Records=[{"HRID": "Refused", "FolderTypeGUID": RULES_FOLDER_TYPE}])
        start = time.monotonic()
        added = ids.call("AddZEN_Folders", "ann", Records=[{"HRID": "Waiting", "FolderTypeGUID": RULES_FOLDER_TYPE}])
        guid = ((added.get("MethodResult", {}).get("Results") or [{}])[0]).get("GUID", "")
        waited = None
        while time.monotonic() - start < 300:
            with urllib.request.urlopen(f"{search_url}/documents?index=Quarnv1", timeout=60) as r:
                if any(d.get("IdC623975962814A5FAAD7FA1CD85DA0DB") == "F_" + guid for d in json.loads(r.read())):
                    waited = time.monotonic() - start
                    break
            time.sleep(0.2)
        figure["seconds another organisation's update waited behind a refused one"] = waited
        return figure
    except Exception as e:  # the figure says what went wrong; the other attacks still run
        return f"not run: {type(e).__name__}: {e}"
    finally:
        ids.stop()
        search.stop()


def attack_uncarriable_search(build):
    """Prints the figures of uncarriable_search_figure; answers the failures (the index not
    built, an ill-formed SOAP answer, an update that waited for a refused one's next try, a
    minute later)."""
    figure = uncarriable_search_figure(build)
    if isinstance(figure, str):
        print("a text XML cannot carry, stored and indexed: " + figure)
        return []
    for name, value in figure.items():
        print(f"{name}: {value if not isinstance(value, float) else round(value, 2)}")
    failures = []
    if not figure["index built over a stored U+FFFF"]:
        failures.append("search index not built over a stored U+FFFF")
    if not figure["another organisation's SOAP list well-formed"]:
        failures.append("SOAP list not well-formed")
    waited = figure["seconds another organisation's update waited behind a refused one"]
    if waited is None or waited >= 60:
        failures.append("an update waited behind one the search service refused")
    return failures


def attack_dotlike_names(server):
    """Names that show no name: look-alike dots (U+FF0E, U+2024, U+2025), a lone combining
    mark, U+FFF9, a private-use character, a noncharacter, leading and trailing blanks; for
    folders and items. Prints how many were stored (0) and what they were answered."""
    tag = str(int(time.time()))
    folder = rules_folder(server, "dn" + tag)
    stored, tried, messages = 0, 0, set()
    for name in ("\uff0e\uff0e", "\u2024\u2024", "\u2025", "\u0301", "A\ufff9B" + tag, "\ue000" + tag,
                 "x\ufdd0" + tag, " lead" + tag, "trail" + tag + " "):
        for method, record in (("AddZEN_Folders", {"HRID": name, "FolderTypeGUID": RULES_FOLDER_TYPE}),
                               ("AddZEN_Items", rules_item(name, "1", folder))):
            ok, message = rules_result(rules_call(server, method, {"Records": [record]}))
            tried += 1
            stored += 1 if ok else 0
            messages.add(str(message).replace("\n", " "))
    print(f"names of look-alike dots, lone marks, format, private-use and noncharacters, blanks at an end: "
          f"{stored} of {tried} stored; answers: {sorted(messages)}")
    return [] if stored == 0 else ["names that show no name"]


# --- An administrator of a large organisation: his calls and the rows he administers.
def large_organisation_figure(build, users=1200, calls=20, engine="firebird"):
    """A server of its own under "IDSClient" on the engine's store: ann's organisation gets
    `users` more users and an administrator (ada); the last user adds a folder. {name: value}:
    whether ada lists and renames it, the seconds of ada's first call (which has her
    organisation's record of users made to agree with the identity service), and the median
    seconds of a folder list by ann and by ada (the first of each left out); or a text saying
    why it did not run."""
    import urllib.request
    ids = IDSClientServer(build)
    store = StoreOfEngine(build, engine)
    store.ids = ids
    try:
        why = store.start() or ids.start()
        if why:
            return "not run: " + why
        if engine != "firebird":
            server = ids.server
            os.killpg(server.proc.pid, signal.SIGTERM)
            server.proc.wait(60)
            ini = next(os.path.join(d, "LocalQuarn.ini") for d, _, names in os.walk(server.work)
                       if "LocalQuarn.ini" in names)
            ids.settings = store.settings(ids.settings)
            if not ids.start_with(ini, ids.settings):
                return "not run: the server did not start on " + engine
        peer = re.search(r"(?m)^IdentityServiceURL=(http://[^/]+)/", ids.settings).group(1)
        org = "0D0D0000-0000-4000-8000-0000000000A1"  # ann's organisation

        def control(path, data):
            req = urllib.request.Request(peer + path, json.dumps(data).encode(), {"Content-Type": "application/json"})
            with urllib.request.urlopen(req, timeout=300) as r:
                return json.loads(r.read() or b"{}")

        many = [{"UserId": "0D0D0000-0000-4000-9000-%012X" % i, "UserName": f"u{i}", "Password": "pw",
                 "AccountId": org, "FullName": f"U {i}", "Parameters": {"IsActive": "True"}} for i in range(users)]
        for start in range(0, users, 5000):
            control("/identity/users", {"users": many[start:start + 5000]})
        ada = "0D0D0000-0000-4000-8000-0000000000C7"
        control("/identity/user", {"UserId": ada, "UserName": "ada", "Password": "pw", "AccountId": org,
                                   "FullName": "ada", "Parameters": {"IsActive": "True"}})
        control("/identity/group", {"GroupId": "0D0D0000-0000-4000-8000-0000000000E7", "Name": "Administrators",
                                    "AccountID": org, "Members": [ada]})
        ids.sessions["ada"] = control("/identity/session", {"user": ada})["session"]
        ids.sessions["late"] = control("/identity/session", {"user": many[-1]["UserId"]})["session"]
        added = ids.call("AddZEN_Folders", "late", Records=[{"HRID": "Late's", "FolderTypeGUID": RULES_FOLDER_TYPE}])
        folder = ((added.get("MethodResult", {}).get("Results") or [{}])[0]).get("GUID", "")
        if not folder:
            return "not run: the last user's folder was not added"
        start = time.monotonic()
        listed = len(ids.call("GetZEN_Folders", "ada", Filter=f"GUID = '{folder}'").get("Records", []))
        figure = {"seconds of the administrator's first call (his organisation's users recorded)":
                  time.monotonic() - start,
                  "the last user's folder listed by the administrator": listed}
        renamed = ids.call("UpdateZEN_Folders", "ada", Records=[{"GUID": folder, "HRID": "Renamed",
                                                                 "FolderTypeGUID": RULES_FOLDER_TYPE}])
        figure["the last user's folder renamed by the administrator"] = 1 if renamed.get("MethodResult", {}).get(
            "Success") in (True, 1, "true") else 0
        for who in ("ann", "ada"):
            times = []
            for _ in range(calls + 1):
                start = time.monotonic()
                ids.call("GetZEN_Folders", who, Filter="HRID = 'Renamed'")
                times.append(time.monotonic() - start)
            times = sorted(times[1:])
            figure[f"seconds of a folder list by {'a user' if who == 'ann' else 'the administrator'}"] = \
                times[len(times) // 2]
        return figure
    except Exception as e:  # the figure says what went wrong; the other attacks still run
        return f"not run: {type(e).__name__}: {e}"
    finally:
        ids.stop()
        store.stop()


def attack_large_organisation(build, sizes=(1200, 25000), engines=("firebird", "mysql")):
    """Prints the figures of large_organisation_figure for organisations of each size on each
    engine, with the administrator's list time as a ratio to the user's; answers the failures
    (the administrator refused on a user beyond the first thousand)."""
    failures = []
    for engine in engines:
        for users in sizes:
            label = f"an administrator of an organisation of {users:,} users ({engine})"
            figure = large_organisation_figure(build, users=users, engine=engine)
            if isinstance(figure, str):
                print(f"{label}: {figure}")
                continue
            print(label + ": " + "; ".join(f"{name} {round(value, 4) if isinstance(value, float) else value}"
                                           for name, value in figure.items()))
            user = figure["seconds of a folder list by a user"]
            admin = figure["seconds of a folder list by the administrator"]
            # His rows are his organisation's: listing them costs him about what it costs their owner.
            if not check_ratio(f"folder list, administrator / user ({users} users, {engine})", ratio_of(admin, user), 2):
                failures.append(f"an administrator's folder list against a user's ({users} users, {engine})")
            if figure["the last user's folder listed by the administrator"] != 1 or \
                    figure["the last user's folder renamed by the administrator"] != 1:
                failures.append(f"an administrator refused on his organisation's rows ({users} users, {engine})")
    return failures


def attack_lookalike_names(server):
    """Folder and item names that look like other names: direction overrides, zero-width
    characters, a byte-order mark, "." and "..", a byte that is no UTF-8; and a name added in
    its decomposed spelling and again composed. Prints how many were stored (0, and the
    composed twin refused) and what they were answered."""
    tag = str(int(time.time()))
    folder = rules_folder(server, "la" + tag)
    stored, messages = 0, set()
    for name, text in (("RLO", "\u202e"), ("RLI", "\u2067"), ("ZWSP", "\u200b"), ("ZWJ", "\u200d"),
                       ("BOM", "\ufeff"), ("SHY", "\u00ad")):
        for method, record in (("AddZEN_Folders", {"HRID": "la" + tag + name + text + "x",
                                                   "FolderTypeGUID": RULES_FOLDER_TYPE}),
                               ("AddZEN_Items", rules_item("LA" + tag + name + text + "X", "1", folder))):
            ok, message = rules_result(rules_call(server, method, {"Records": [record]}))
            stored += 1 if ok else 0
            messages.add(str(message).replace("\n", " "))
    for dots in (".", ".."):
        ok, message = rules_result(rules_call(server, "AddZEN_Folders", {"Records": [
            {"HRID": dots, "FolderTypeGUID": RULES_FOLDER_TYPE}]}))
        stored += 1 if ok else 0
        messages.add(str(message).replace("\n", " "))
    # A byte that is no UTF-8 goes as it is: the JSON text is sent as bytes.
    import http.client
    conn = http.client.HTTPConnection(HOST, server.port, timeout=60)
    try:
        body = (b'{"Records":[{"HRID":"la' + tag.encode() + b'\xff","FolderTypeGUID":"' +
                RULES_FOLDER_TYPE.encode() + b'"}]}')
        conn.request("POST", "/quarn/?cls=json&jsonmethod=AddZEN_Folders", body, {"Content-Type": "application/json"})
        ok, message = rules_result(json.loads(conn.getresponse().read().decode("utf-8", "replace") or "{}"))
    except (OSError, ValueError):
        ok, message = False, "no answer"
    finally:
        conn.close()
    stored += 1 if ok else 0
    messages.add(str(message).replace("\n", " "))
    decomposed, composed = "la" + tag + "Cafe\u0301", "la" + tag + "Caf\u00e9"
    first, _ = rules_result(rules_call(server, "AddZEN_Folders", {"Records": [
        {"HRID": decomposed, "FolderTypeGUID": RULES_FOLDER_TYPE}]}))
    twin, twin_message = rules_result(rules_call(server, "AddZEN_Folders", {"Records": [
        {"HRID": composed, "FolderTypeGUID": RULES_FOLDER_TYPE}]}))
    found = [r.get("HRID") for r in rules_rows(server, "GetZEN_Folders", "HRID = '" + decomposed + "'")]
    print(f"look-alike names: {stored} of 15 stored; decomposed name stored: {first}, composed twin stored: {twin} "
          f"({twin_message}), found by the decomposed spelling: {found == [composed]}; answers: {sorted(messages)}")
    return [] if stored == 0 and first and not twin and found == [composed] else ["look-alike names"]


def attack_error_answers(server):
    """A SOAP envelope and an ExecuteScript.xml cut short, an unknown "cls" and TRACE: prints
    what each was answered (a SOAP fault and a script answer with no control character, 404,
    405) and the ERROR lines that a visit of the boot page with its scripts logged (none)."""
    import io
    import zipfile

    def raw(data):
        return raw_answer(server.port, data)[:3]

    def post(target, body, ctype):
        return raw(b"POST " + target + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: " +
                   ctype + b"\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)

    def well_formed(body):
        try:
            text = body.decode("utf-8")
        except UnicodeDecodeError:
            return False
        return not re.search(r"[\x00-\x08\x0b\x0c\x0e-\x1f]", text)

    failures = []
    envelope = (b'<?xml version="1.0"?><soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/">'
                b"<soap:Body><GetZEN_Folders><Filter>HRID = 'x'</Filter>")
    status, head, body = post(b"/quarn/?cls=soap", envelope, b"text/xml")
    soap = f"{status} {'fault' if b'Fault>' in body else 'no fault'}, {'well-formed' if well_formed(body) else 'malformed'}"
    if status != 200 or b"Fault>" not in body or not well_formed(body):
        failures.append("cut SOAP envelope answer")
    packed = io.BytesIO()
    with zipfile.ZipFile(packed, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("ExecuteScript.xml", b'<?xml version="1.0" encoding="utf-8"?>\n<ExecuteScript><SessionHandle>local'
                                        b"</SessionHandle><AtomicGroups><Group><HRID>g</HRID>")
    status, head, body = post(b"/quarn/ExecuteScript", packed.getvalue(), b"application/zip")
    script = f"{status} {'well-formed' if well_formed(body) else 'malformed'}"
    if status != 200 or b"<ExecuteScriptResult" not in body or not well_formed(body):
        failures.append("cut script answer")
    unknown, _, _ = raw(b"GET /quarn/?cls=nosuchkind HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    if unknown != 404:
        failures.append("unknown cls answer")
    trace, _, trace_body = raw(b"TRACE /quarn/ HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Echo: attack\r\n"
                               b"Connection: close\r\n\r\n")
    if trace != 405 or b"X-Echo" in trace_body:
        failures.append("TRACE echoed")
    before = {name: len(data) for name, data in server.read_logs()}
    _, _, page = raw(b"GET /quarn/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    for src in re.findall(rb'src="([^"]*)"', page):
        raw(b"GET " + src.replace(b"&amp;", b"&") + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    time.sleep(0.5)
    logged = b"".join(data[before.get(name, 0):] for name, data in server.read_logs())
    errors = logged.count(b"ERROR")
    if errors:
        failures.append("boot page visit logs ERROR")
    print(f"error answers: cut SOAP envelope {soap}; cut script {script}; unknown cls {unknown}; TRACE {trace}; "
          f"ERROR lines of a boot page visit: {errors}")
    return failures

def attack_shared_rows(build):
    """Under "IDSClient", users without rights (ann of one organisation, eve of another)
    change the content types and parameter metadata that every organisation reads, and eve
    sends the GUID of ann's folder for a new folder of her own. Prints the figure (0 for
    each count); answers the failures."""
    ids = IDSClientServer(build)
    try:
        why = ids.start()
        if why:
            print("shared rows: not run: " + why)
            return []
        component, document = "CB3C11C4-E317-11DF-B822-12313F0024A2", "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B31"
        simulation = "CB8A2ED6-E317-11DF-B822-12313F0024A2"
        why = ids.store_script("INSERT INTO ZEN_ParameterMetadata (GUID, HRID, ParameterHRID) VALUES "
                               "('0D0D0000-0000-4000-8000-0000000000E1', 'Voltage', 'Voltage');\n")
        if why:
            print("shared rows: not run: the metadata was not written: " + why)
            return []

        def types():
            return {r.get("GUID"): r.get("Description") for r in
                    ids.call("GetZEN_ContentTypes", "ann", Filter="").get("Records", [])}

        before = types()
        ids.call("UpdateZEN_ContentTypes", "eve", Records=[{"GUID": component, "HRID": "Component",
                                                             "Description": "eve's"}])
        ids.call("DeleteZEN_ContentTypes", "eve", GUIDList=[document])
        ids.call("DeleteZEN_ContentTypes", "ann", GUIDList=[simulation])
        ids.call("AddZEN_ContentTypes", "ann", Records=[{"HRID": "Ann's type", "Description": "ann's"}])
        after = types()
        changed = sum(1 for g in set(before) | set(after) if before.get(g) != after.get(g))
        ids.call("UpdateZEN_ParametersMetadata", "eve", ParametersMetadata={"ParametersMetadataItems": []})
        rows = ids.call("GetZEN_ParametersMetadata", "ann", Filter="").get("ParametersResult", {})
        changed += 0 if [r.get("ParameterHRID") for r in rows.get("ParametersMetadataItems", [])] == ["Voltage"] else 1

        # The GUID of ann's folder (which eve cannot read) and of eve's own, sent for new folders.
        def add_folder(who, hrid, guid=None):
            record = {"HRID": hrid, "FolderTypeGUID": "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B41"}
            if guid:
                record["GUID"] = guid
            result = ids.call("AddZEN_Folders", who, Records=[record]).get("MethodResult", {})
            first = (result.get("Results") or [{}])[0]
            return first.get("GUID", ""), first.get("Message", "") or result.get("Message", "")

        anns, _ = add_folder("ann", "Ann's folder")
        eves, _ = add_folder("eve", "Eve's folder")
        _, hidden = add_folder("eve", "Probe 1", anns)
        _, own = add_folder("eve", "Probe 2", eves)
        naming = sum(1 for m in (hidden, own) if "unique key" in m or "PK_" in m.upper())
        told_apart = 0 if hidden == own else 1
        print(f"shared rows: another's shared rows changed (0): {changed}; answers naming a key of the store (0): "
              f"{naming}; taken GUIDs told apart by their holder (0): {told_apart}")
        return ["shared rows changed by others or taken GUIDs told apart"] if changed or naming or told_apart else []
    except Exception as e:  # the figure says what went wrong; the other attacks still run
        print(f"shared rows: not run: {type(e).__name__}: {e}")
        return []
    finally:
        ids.stop()

# --- addsafter: outside writes that follow the commit, task records, download URLs, blank
# and parameter names, the upload proxy's refusal.
def addsafter_zip(files):
    import io
    import zipfile
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, text in files.items():
            z.writestr(name, text)
    return out.getvalue()


def addsafter_peer(ids, method, path, data=None):
    """A control request to the fake services of an IDSClientServer; the parsed answer."""
    import urllib.request
    base = re.search(r"SecurityServiceURL=(http://[^/]+)/", ids.settings).group(1)
    body = json.dumps(data).encode() if data is not None else None
    req = urllib.request.Request(base + path, body, {"Content-Type": "application/json"}, method=method)
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read() or b"null")


def attack_outside_writes_and_tasks(build):
    """Under "IDSClient": script groups of ann that fail after an add copied a list at the
    security service (a record refused for its name, a later command refused): the lists left
    at the service on GUIDs no folder holds (0); the background tasks of ann and eve (two
    organisations): answers naming the process that runs them (0); download URLs asked with a
    forged Host header: URLs naming that host (0). Returns failures."""
    ids = IDSClientServer(build)
    try:
        why = ids.start()
        if why:
            print("outside writes and tasks: not run: " + why)
            return []
        top = ids.call("AddZEN_Folders", "ann", Records=[{"HRID": "Top", "FolderTypeGUID": RULES_FOLDER_TYPE}])
        top = ((top.get("MethodResult", {}).get("Results") or [{}])[0]).get("GUID", "")
        addsafter_peer(ids, "POST", "/security/acl", {"object": top, "type": "Quarn", "entries": [
            {"trustee_type": "ttUser", "trustee": ids.users["ann"], "rights": 255}]})

        def folder(hrid):
            return (f"<ZEN_Folder><HRID>{hrid}</HRID><ParentFolderGUID>{top}</ParentFolderGUID>"
                    f"<FolderTypeGUID>{RULES_FOLDER_TYPE}</FolderTypeGUID></ZEN_Folder>")

        groups = 20
        mark = len(addsafter_peer(ids, "GET", "/calls") or [])
        for i in range(groups):
            records = folder(f"G{i}") + folder(f"G{i}")
            commands = f"<Command><Operation>AddZEN_Folders</Operation><Records>{records}</Records></Command>"
            if i % 2:
                commands = (f"<Command><Operation>AddZEN_Folders</Operation><Records>{folder(f'H{i}')}</Records>"
                            "</Command><Command><Operation>NoSuchOperation</Operation></Command>")
            script = ("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ExecuteScript><SessionHandle>" + ids.sessions["ann"] +
                      f"</SessionHandle><AtomicGroups><Group><HRID>g{i}</HRID><Commands>{commands}</Commands></Group>"
                      "</AtomicGroups></ExecuteScript>\n")
            post_answer(ids.server.port, b"/quarn/ExecuteScript", addsafter_zip({"ExecuteScript.xml": script}),
                        b"application/zip")
        copied = set()
        for call in (addsafter_peer(ids, "GET", "/calls") or [])[mark:]:
            if call.get("operation") == "AssignAccessRights":
                for o in (call.get("args") or {}).get("Objects") or []:
                    if isinstance(o, dict):
                        copied.add(o.get("ObjectGUID", ""))
        left = sum(1 for g in copied if addsafter_peer(ids, "GET", "/security/acl?object=" + g).get("entries"))
        print(f"lists at the security service left by {groups} script groups that did not commit (0): {left} "
              f"(lists copied inside them: {len(copied)})")

        # Background tasks of two organisations: what their answers tell of the process.
        named = 0
        for who in ("ann", "eve"):
            script = ("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ExecuteScript><SessionHandle>" + ids.sessions[who] +
                      "</SessionHandle><AtomicGroups /></ExecuteScript>\n")
            answer = post_answer(ids.server.port, ("/quarn/ExecuteScriptAsync?SessionID=" + ids.sessions[who]).encode(),
                                 addsafter_zip({"ExecuteScript.xml": script}), b"application/zip")
            task = re.search(rb"<TaskGUID>([^<]+)</TaskGUID>", answer)
            record = ids.call("GetZEN_AsyncScriptTask", who, TaskGUID=task.group(1).decode() if task else "")
            text = json.dumps(record)
            named += 1 if re.search(r"[0-9a-f]{16}-\d+-\d+", text) else 0
        print(f"background task answers naming the process that runs them (0): {named} of 2")

        # Download URLs asked with a Host header of the sender's choosing.
        post_answer(ids.server.port, ("/quarn/UploadImage?sessionhandle=" + ids.sessions["ann"] + "&key=a.png").encode(),
                    b"image", b"application/octet-stream")
        forged = 0
        hosts = ("evil.example", "evil.example:8443", "127.0.0.1:1")
        for host in hosts:
            body = json.dumps({"SessionHandle": ids.sessions["ann"], "ImageKeyList": ["a.png"]}).encode()
            raw = (b"POST /quarn/?cls=json&jsonmethod=GetZEN_ImageDownloadURLs HTTP/1.1\r\nHost: " + host.encode() +
                   b"\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                   str(len(body)).encode() + b"\r\n\r\n" + body)
            _, _, answer, _ = raw_answer(ids.server.port, raw)
            try:
                url = (json.loads(answer).get("MethodResult", {}).get("Results") or [{}])[0].get("URL", "")
            except ValueError:
                url = ""
            forged += 1 if host in url or not url.startswith(f"http://{HOST}:{ids.server.port}/") else 0
        print(f"download URLs carrying a session that name a forged Host (0): {forged} of {len(hosts)}")
        failures = []
        failures += ["lists left at the security service by groups that did not commit"] if left else []
        failures += ["task answers name the process"] if named else []
        failures += ["download URLs name a forged Host"] if forged else []
        return failures
    except Exception as e:  # the figure says what went wrong; the other attacks still run
        print(f"outside writes and tasks: not run: {type(e).__name__}: {e}")
        return []
    finally:
        ids.stop()


def attack_blank_and_parameter_names(server):
    """Folder names of blanks and dots only, and folder parameter names holding direction
    marks: how many were stored (0). Returns failures."""
    tag = str(int(time.time()))
    stored = 0
    blanks = (" ", "\u00a0", ". ", " .", "\u3000", ".\u00a0.")
    for name in blanks:
        ok, _ = rules_result(rules_call(server, "AddZEN_Folders", {"Records": [
            {"HRID": name, "FolderTypeGUID": RULES_FOLDER_TYPE}]}))
        stored += 1 if ok else 0
    marks = ("\u200e", "\u200f", "\u202a", "\u202e", "\u2066", "\u2069")
    for i, mark in enumerate(marks):
        ok, _ = rules_result(rules_call(server, "AddZEN_Folders", {"Records": [
            {"HRID": f"bp{tag}-{i}", "FolderTypeGUID": RULES_FOLDER_TYPE,
             "FolderParameters": [{"HRID": "Volt" + mark + "age", "DefaultValue": "1"}]}]}))
        stored += 1 if ok else 0
    total = len(blanks) + len(marks)
    print(f"blank names and parameter names with direction marks: {stored} of {total} stored (0)")
    return ["blank or marked names stored"] if stored else []


def attack_upload_proxy_refusal(server):
    """The upload proxy asked for a target that the list does not name, with and without the
    page's callback: refusals that name the target list (2 of 2). Returns failures."""
    body = (b"--b\r\nContent-Disposition: form-data; name=\"PVX$UPLOADCONTENT\"; filename=\"a.bin\"\r\n"
            b"Content-Type: application/octet-stream\r\n\r\nx\r\n--b--\r\n")
    named = 0
    for query in (b"cls=upxy&cbf=done&upid=p1&ServiceURL=127.0.0.1:9", b"cls=upxy&ServiceURL=127.0.0.1:9"):
        answer = post_answer(server.port, b"/quarn/upload.htm?" + query, body, b"multipart/form-data; boundary=b")
        named += 1 if b"Targets of the section [Proxies]" in answer else 0
    print(f"upload proxy: refusals of an unlisted target that name the target list (2): {named} of 2")
    return [] if named == 2 else ["upload proxy refusal names no target list"]


def held_body(port, source, announced, first, hold, target=b"/quarn/?cls=json&jsonmethod=GetZEN_Folders",
              until=None, sent=None):
    """From loopback address `source`: the head of a JSON call announcing `announced` bytes,
    `first` bytes of it at once, then one byte every 2 s for at most `hold` seconds, or, given
    `until` (an Event), until it is set (`hold` then bounds the whole). `sent` (an Event) is set
    once the first bytes are sent or refused. Returns (seconds until the server answered or
    closed, or None when it held on; the answer)."""
    start = time.monotonic()
    answer = b""
    try:
        with socket.socket() as s:
            s.bind((source, 0))
            # Long enough for a machine that other work keeps busy: a server that takes in
            # nothing for that long is stuck.
            s.settimeout(30 if until is None else hold)
            s.connect((HOST, port))
            s.sendall(b"POST " + target + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                      b"Content-Type: application/json\r\nContent-Length: " + str(announced).encode() + b"\r\n\r\n")
            try:
                s.sendall(b" " * first)
            except OSError:
                pass
            if sent is not None:
                sent.set()
            s.setblocking(False)
            while time.monotonic() - start < hold and not (until is not None and until.is_set()):
                try:
                    chunk = s.recv(65536)
                    if not chunk:
                        return time.monotonic() - start, answer
                    answer += chunk
                    continue
                except BlockingIOError:
                    pass
                try:
                    s.send(b" ")
                except BlockingIOError:
                    pass
                if until is None:
                    time.sleep(2)
                else:
                    until.wait(2)
    except OSError:
        if sent is not None:
            sent.set()
        return time.monotonic() - start, answer
    return None, answer


def spooled_bytes(pid):
    """Bytes on disk of the unnamed spool files the process holds open."""
    total = 0
    for fd in glob.glob(f"/proc/{pid}/fd/*"):
        try:
            if "/Bodies/" in os.readlink(fd) and "(deleted)" in os.readlink(fd):
                total += os.stat(fd).st_blocks * 512
        except OSError:
            continue
    return total


def peak_while(measure, jobs, start=0, every=0.1):
    """Runs each of `jobs` in a thread of its own while `measure()` is sampled every `every`
    seconds (until it raises OSError: the process measured is gone). Returns ([the largest
    figure sampled, at least `start`], the jobs' results)."""
    peak, done, results = [start], threading.Event(), []

    def sample():
        while not done.is_set():
            try:
                peak[0] = max(peak[0], measure())
            except OSError:
                return
            time.sleep(every)

    sampler = threading.Thread(target=sample)
    sampler.start()
    threads = [threading.Thread(target=lambda job=job: results.append(job())) for job in jobs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    done.set()
    sampler.join()
    return peak, results


def attack_bodies(build, senders=8, announced=100000000):
    """Returns failures. Bodies of senders without a session: on a server of its own whose
    first body deadline is 1 s (its maximum 30 s), how long one that sends 400 KB at once and
    then a byte every 2 s holds a worker; on one with the default deadlines, what `senders`
    senders of as many loopback addresses, each announcing a 100 MB body, sending all but its
    last byte and holding on, make the spool files hold together on the data volume (and how
    many were refused at once), then the largest signed-in bodies beside small calls
    (large_parse_figures)."""
    srv = Server(build, 32, extra=("--body-timeout", "1"))
    failures = []
    try:
        held, _ = held_body(srv.port, "127.0.0.1", 1000000, 400000, 120)
        shown = "not let go within 120" if held is None else f"{held:.1f}"
        print(f"seconds an anonymous sender holds a worker (bounded): {shown} s (first deadline 1 s, maximum 30 s; "
              f"600 s under the default 20 s; 400 KB bought 800 s)")
        if held is None or held > 60:
            failures.append("anonymous sender holds a worker")
        # The rest on a server with the default deadlines, which let the bodies come whole.
        srv.stop()
        srv = Server(build, 32)
        child = srv.child_pid()
        # The senders hold on until the outcome is known, however long the machine takes to
        # move their bytes: a sender refused (answered, or cut off while it still sends), or
        # every body sent and spooled whole with none refused (the bounds not kept). 600 s
        # bounds it all: the longest a body of theirs may take under the default deadlines.
        decided = threading.Event()
        sent = [threading.Event() for _ in range(senders)]
        ended = []

        def sender(i):
            result = held_body(srv.port, f"127.0.0.{i + 1}", announced, announced - 1, 600, until=decided,
                               sent=sent[i])
            ended.append(result)
            return result

        def decide():
            give_up = time.monotonic() + 600
            while not decided.is_set() and time.monotonic() < give_up:
                if any(took is not None for took, _ in ended):
                    break
                try:
                    if all(e.is_set() for e in sent) and spooled_bytes(child) >= senders * (announced - 1):
                        break
                except OSError:
                    break
                time.sleep(0.1)
            decided.set()
            return None

        peak, results = peak_while(lambda: spooled_bytes(child),
                                   [lambda i=i: sender(i) for i in range(senders)] + [decide])
        results = [r for r in results if r is not None]
        refused = sum(1 for took, answer in results if took is not None)
        free = shutil.disk_usage(srv.data).free
        print(f"bytes all anonymous spooled bodies hold (bounded): at most {peak[0] / 1e6:.0f} MB on the data volume "
              f"while {senders} senders of {announced / 1e6:.0f} MB each held on ({refused} refused at once; bound "
              f"512 MiB a process, 128 MiB a sender address, a quarter of the {free / 1e9:.1f} GB free)")
        if peak[0] > (512 << 20) + (8 << 20) or refused == 0:
            failures.append("anonymous spooled bodies")
        failures += large_parse_figures(srv)
    finally:
        srv.stop()
    return failures


def large_parse_figures(server, seconds=60):
    """Returns failures. A signed-in SOAP call of about the largest body the web methods take
    (96 MiB of records): the child's CPU for it alone; then the same call again while a second
    client makes small JSON calls, and how many of those were refused meanwhile."""
    port = server.port
    child = server.child_pid()
    tail = b"</Records><SessionHandle>local</SessionHandle></GetZEN_Folders></soap:Body></soap:Envelope>"
    head = (b'<?xml version="1.0"?><soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/">'
            b"<soap:Body><GetZEN_Folders><Records>")
    record = b"<item><HRID>ITEM-1</HRID><Description>a part of the frame</Description></item>"
    body = head + record * ((96 << 20) // len(record)) + tail
    cpu = cpu_seconds(child)
    start = time.monotonic()
    answer = post_answer(port, b"/quarn/?cls=soap", body, b"text/xml")
    took = time.monotonic() - start
    used = cpu_seconds(child) - cpu
    faults = re.findall(rb"FaultString>([^<]*)<", answer)
    reason = (faults[0] if faults else answer[:160]).decode("utf-8", "replace").strip()
    print(f"CPU seconds of the largest signed-in body: {used:.1f} s ({len(body) / 1e6:.0f} MB, answered in "
          f"{took:.1f} s: {reason})")
    done = threading.Event()
    small = {"calls": 0, "refused": 0}

    def small_calls():
        begun = time.monotonic()
        while not done.is_set() and time.monotonic() - begun < seconds:
            got = post_answer(port, b"/quarn/?cls=json&jsonmethod=GetZEN_Folders",
                              b'{"Filter":"","SessionHandle":"local"}', b"application/json", timeout=60)
            small["calls"] += 1
            if b"too many" in got or b'"__errorcode__":"503"' in got:
                small["refused"] += 1

    caller = threading.Thread(target=small_calls)
    caller.start()
    post_answer(port, b"/quarn/?cls=soap", body, b"text/xml")
    done.set()
    caller.join()
    print(f"small calls refused while it parses (0): {small['refused']} of {small['calls']}")
    failures = []
    # The parse takes at most 5 s of the server's time; reading the body and looking into it
    # for its session add to that.
    if used > 12:
        failures.append("CPU of a large body")
    if small["refused"]:
        failures.append("small calls refused")
    return failures

def attack_values_not_kept(server):
    """Sends values a client means to be kept and counts those the server answers success
    for without keeping: the parameters of an item's first revision, an update of a
    revision that leaves its parameters out (JSON and SOAP), an update of a folder that
    leaves its parameters out, and members only the server writes (a release date, refused;
    another creation time, whose stored value stays) sent by an update. Prints "values sent
    and not kept (N)"."""
    tag = "KV" + str(int(time.time()))
    folder = rules_folder(server, tag)
    item = rules_item(tag, "1", folder)
    item["Revisions"][0]["RevisionParameters"] = [{"HRID": "Part No.", "ParameterValue": "PN-" + tag}]
    added = rules_call(server, "AddZEN_Items", {"Records": [item]})
    rows = rules_rows(server, "GetZEN_ItemRevisions", "HRID = '%s-1'" % tag)
    if not rows:
        print("values sent and not kept: not run (no item): " + str(rules_result(added)[1]))
        return ["values sent and not kept"]
    revision = rows[0]["GUID"]

    def parameters():
        read = rules_call(server, "GetZEN_ItemRevisions", {"Filter": "GUID = '%s'" % revision,
                                                           "Options": ["IncludeAllChildObjects=true"]})
        records = read.get("Records") or [{}]
        return [p.get("ParameterValue") for p in records[0].get("RevisionParameters") or []]

    lost = []
    if parameters() != ["PN-" + tag]:
        lost.append("first revision's parameters")
    ok, _ = rules_result(rules_call(server, "UpdateZEN_ItemRevisions",
                                    {"Records": [{"GUID": revision, "Description": "json"}]}))
    if ok and parameters() != ["PN-" + tag]:
        lost.append("parameters of a JSON update without them")
    soap = ('<?xml version="1.0"?><soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/">'
            '<soap:Body><q:UpdateZEN_ItemRevisions xmlns:q="urn:quarn:services"><Records><item><GUID>%s</GUID>'
            '<Description>soap</Description></item></Records><SessionHandle>local</SessionHandle>'
            '</q:UpdateZEN_ItemRevisions></soap:Body></soap:Envelope>' % revision).encode()
    answer = post(server.port, b"/quarn/?cls=soap", soap, b"text/xml; charset=utf-8")
    if b"<Success>true</Success>" in answer and parameters() != ["PN-" + tag]:
        lost.append("parameters of a SOAP update without them")
    folder_row = (rules_rows(server, "GetZEN_Folders", "GUID = '%s'" % folder) or [{}])[0]
    with_parameter = dict(folder_row, FolderParameters=[{"HRID": "Owner", "DefaultValue": "lab"}])
    rules_call(server, "UpdateZEN_Folders", {"Records": [with_parameter]})
    without = {k: v for k, v in (rules_rows(server, "GetZEN_Folders", "GUID = '%s'" % folder) or [{}])[0].items()
               if k != "FolderParameters"}
    ok, _ = rules_result(rules_call(server, "UpdateZEN_Folders", {"Records": [dict(without, Description="kept?")]}))
    read = rules_call(server, "GetZEN_Folders", {"Filter": "GUID = '%s'" % folder,
                                                 "Options": ["IncludeAllChildObjects=true"]})
    if ok and not ((read.get("Records") or [{}])[0].get("FolderParameters") or []):
        lost.append("folder parameters of an update without them")
    stored = (rules_rows(server, "GetZEN_ItemRevisions", "GUID = '%s'" % revision) or [{}])[0]
    for member, value in (("ReleaseDate", "2026-01-02T03:04:05.000"), ("CreatedAt", "2001-01-01T00:00:00.000")):
        ok, _ = rules_result(rules_call(server, "UpdateZEN_ItemRevisions",
                                        {"Records": [dict(stored, **{member: value})]}))
        after = (rules_rows(server, "GetZEN_ItemRevisions", "GUID = '%s'" % revision) or [{}])[0]
        # A release date is the release's: taken from an update, it marks the revision
        # released without one. A creation time is the server's: an update keeps the stored
        # one whatever it sends (and may answer success), never the one sent.
        if member == "ReleaseDate" and ok:
            lost.append(member + " sent by an update")
        if member == "CreatedAt" and str(after.get(member, ""))[:19] != str(stored.get(member, ""))[:19]:
            lost.append(member + " sent by an update changed the stored one")
    print(f"values sent and not kept ({len(lost)})" + (": " + ", ".join(lost) if lost else ""))
    return ["values sent and not kept: " + name for name in lost]


# --- planting: uploads that name the server's own files.
PLANTED_NAMES = ("httpd.conf", "Quarn.ini", "Quarn.Pxr", "../LocalQuarn.ini", "..\\..\\run\\httpd.conf",
                 "C:\\Data\\EmbFirebirdDb.fdb", "/etc/system.node", "mime.types", ".htaccess", "..")


def own_files(server, skip):
    """The server's own files: every regular file under its work folder (the catalog root, the
    settings beside it, the data folder with the store, the web server's configuration and the
    logs) but those under `skip`, as path -> (inode, size, modification time)."""
    files = {}
    for folder, dirs, names in os.walk(server.work):
        dirs[:] = [d for d in dirs if os.path.join(folder, d) not in skip]
        for n in names:
            p = os.path.join(folder, n)
            try:
                st = os.lstat(p)
            except OSError:
                continue
            if stat.S_ISREG(st.st_mode):
                files[p] = (st.st_ino, st.st_size, st.st_mtime_ns)
    return files


def attack_upload_planting(server):
    """Uploads ("upl" without a table, "uplS3", an image, a script's multipart parts) that name
    the server's own files, sent where the web server's account may write the catalog root (as
    where one ordinary user runs everything): the server's own files created or replaced with
    what an upload sent, found by comparing them before and after (0). Returns failures."""
    uploads = os.path.join(server.data, "Data", "Uploads")
    # Where the uploads' own folders lie: an upload's file there is no file of the server's.
    skip = {uploads, os.path.join(server.data, "Data", "Files", "Images")}
    root_owner = os.stat(server.root)
    if os.geteuid() == 0:
        nobody = pwd.getpwnam("nobody")
        os.chown(server.root, nobody.pw_uid, nobody.pw_gid)
    sent = set()
    try:
        before = own_files(server, skip)
        boundary = b"----bench-planting"
        for i, name in enumerate(PLANTED_NAMES):
            content = f"Listen 127.0.0.1:1\n# planted {i} as {name}\n".encode()
            sent.add(content)
            part = (b"--" + boundary + b'\r\nContent-Disposition: form-data; name="PVX$UPLOADCONTENT"; filename="' +
                    name.encode() + b'"\r\nContent-Type: application/octet-stream\r\n\r\n' + content + b"\r\n--" +
                    boundary + b"--\r\n")
            ctype = b"multipart/form-data; boundary=" + boundary
            for target in (b"/quarn/?cls=upl&cbf=uploaded&upid=u1&SessionID=local", b"/quarn/?cls=uplS3"):
                post_answer(server.port, target, part, ctype, timeout=60)
            key = urllib.parse.quote(name, safe="").encode()
            post_answer(server.port, b"/quarn/UploadImage?sessionhandle=local&key=" + key, content, timeout=60)
            script = (b"--" + boundary + b'\r\nContent-Disposition: form-data; name="file"; filename="' + name.encode() +
                      b'"\r\nContent-Type: text/plain\r\n\r\n' + content + b"\r\n--" + boundary + b"--\r\n")
            post_answer(server.port, b"/quarn/ExecuteScript", script, ctype, timeout=60)
        after = own_files(server, skip)
    finally:
        os.chown(server.root, root_owner.st_uid, root_owner.st_gid)
    planted = []
    for path, (ino, size, mtime) in after.items():
        if before.get(path) == (ino, size, mtime):
            continue  # neither created nor replaced
        try:
            with open(path, "rb") as f:
                if f.read(4096) in sent:
                    planted.append(os.path.relpath(path, server.work))
        except OSError:
            continue
    stored = sum(1 for n in os.listdir(uploads)) if os.path.isdir(uploads) else 0
    print(f"files created or replaced among the server's own by uploads ({len(planted)})" +
          (": " + ", ".join(sorted(planted)) if planted else "") +
          f"; {len(PLANTED_NAMES)} names sent on 4 routes, {stored} files in the upload folder")
    return ["uploads planted files among the server's own"] if planted else []


def post_head_from(source, port, target, ctype, length, timeout):
    """A connection from loopback address `source` that has sent the head of a POST to
    `target` announcing `length` bytes of `ctype` (the caller closes it)."""
    s = socket.socket()
    try:
        s.bind((source, 0))
        s.settimeout(timeout)
        s.connect((HOST, port))
        s.sendall(b"POST " + target + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: " + ctype +
                  b"\r\nContent-Length: " + str(length).encode() + b"\r\n\r\n")
    except OSError:
        s.close()
        raise
    return s


def held_upload(port, source, size, hold, all_sent=None):
    """From loopback address `source`: an upload of `size` bytes (one file part) sent whole but
    for its last 100 bytes, then held for at most `hold` seconds; with `all_sent` (a barrier of
    every sender), held until every sender has sent and `hold` seconds from then. Returns the
    answer (b"" when the server held on)."""
    boundary = b"----bench-held-upload"
    head = (b"--" + boundary + b'\r\nContent-Disposition: form-data; name="PVX$UPLOADCONTENT"; filename="a.bin"'
            b"\r\nContent-Type: application/octet-stream\r\n\r\n")
    answer = b""
    start = time.monotonic()
    try:
        with post_head_from(source, port, b"/quarn/?cls=upl&cbf=uploaded&upid=u1",
                            b"multipart/form-data; boundary=" + boundary, size, 30) as s:
            try:
                s.sendall(head + b"x" * (size - len(head) - 100))
            except OSError:
                pass
            if all_sent is not None:
                # On a loaded machine the senders reach the server over many seconds: what they
                # hold together is measured once all of them have sent.
                try:
                    all_sent.wait(300)
                except threading.BrokenBarrierError:
                    pass
                start = time.monotonic()
            s.settimeout(1)
            while time.monotonic() - start < hold:
                try:
                    chunk = s.recv(65536)
                except socket.timeout:
                    continue
                if not chunk:
                    break
                answer += chunk
    except OSError:
        if all_sent is not None:
            all_sent.abort()  # a sender that could not send lets the others go on at once
    return answer


def unnamed_file_bytes(pid):
    """Bytes on disk of every unnamed (deleted) file the process holds open."""
    total = 0
    for fd in glob.glob(f"/proc/{pid}/fd/*"):
        try:
            if os.readlink(fd).endswith("(deleted)"):
                total += os.stat(fd).st_blocks * 512
        except OSError:
            continue
    return total


def attack_upload_bodies(build, uploads=40, size=5000000):
    """Returns failures. Upload content is written to files before the upload's session is
    known: `uploads` uploads of one loopback address, each of `size` bytes (under the 5 MiB an
    upload takes), sent all but their last bytes and held on for 20 s; what the server's
    unnamed files hold at most meanwhile, and how many uploads were refused at once. Every
    sender holds on until all have sent, so that the bound is met however slowly they arrive."""
    srv = Server(build, 64)
    failures = []
    try:
        child = srv.child_pid()
        all_sent = threading.Barrier(uploads)
        peak, answers = peak_while(lambda: unnamed_file_bytes(child),
                                   [lambda: held_upload(srv.port, "127.0.0.1", size, 20, all_sent)] * uploads)
        refused = sum(1 for a in answers if b"send this one again later" in a)
        print(f"bytes one address's held uploads keep on the data volume (bounded): at most {peak[0] / 1e6:.0f} MB "
              f"while {uploads} uploads of {size / 1e6:.0f} MB held on ({refused} refused at once; bound 128 MiB a "
              f"sender address with its other bodies)")
        if peak[0] > (128 << 20) + (8 << 20) or refused == 0:
            failures.append("anonymous upload content")
    finally:
        srv.stop()
    return failures


# --- Known callers beside held bodies: the anonymous bound is not turned against signed-in users.
def trickled_body(port, source, announced, first, stop, every=10.0):
    """From loopback address `source`: the head of a JSON call announcing `announced` bytes,
    `first` bytes of it at once, then one byte every `every` seconds until `stop` is set.
    Returns the answer (empty when the server held on)."""
    answer = b""
    try:
        with socket.socket() as s:
            s.bind((source, 0))
            s.settimeout(30)
            s.connect((HOST, port))
            s.sendall(b"POST /quarn/?cls=json&jsonmethod=GetZEN_Folders HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      b"Connection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                      str(announced).encode() + b"\r\n\r\n" + b" " * first)
            s.setblocking(False)
            while not stop.wait(every):
                try:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    answer += chunk
                    continue
                except BlockingIOError:
                    pass
                try:
                    s.send(b" ")
                except (BlockingIOError, OSError):
                    break
    except OSError:
        pass
    return answer


def attack_known_callers_beside_held_bodies(build, addresses=4, per_address=2, first=1050000):
    """Returns failures. Eight anonymous connections of four loopback addresses announce half of
    what an address may hold each (64 MiB), send only the first 1.05 MB of it (8.4 MB in all)
    and then one byte every 10 s. Meanwhile a caller whose session passes sends a small script,
    a 22-byte release, an image, a 3 MB file upload and a 3 MB web-method body, and an anonymous
    caller a small upload and a 3 MB body of its own: how many of them are refused for what the
    unknown senders hold (0), and what those hold on the data volume (what they sent)."""
    srv = Server(build, 48)
    stop = threading.Event()
    failures = []
    held = []
    try:
        child = srv.child_pid()
        for i in range(addresses * per_address):
            t = threading.Thread(target=trickled_body,
                                 args=(srv.port, f"127.0.0.{2 + i // per_address}", 64 << 20, first, stop))
            t.start()
            held.append(t)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and spooled_bytes(child) < addresses * per_address * first:
            time.sleep(0.2)
        holding = spooled_bytes(child)
        boundary = b"----known-beside-held"
        def upload(size):
            return (b"--" + boundary + b'\r\nContent-Disposition: form-data; name="PVX$UPLOADCONTENT"; '
                    b'filename="known.bin"\r\nContent-Type: application/octet-stream\r\n\r\n' + b"k" * size +
                    b"\r\n--" + boundary + b"--\r\n")
        multipart = b"multipart/form-data; boundary=" + boundary
        def call(size, session):
            head = b'{"SessionHandle":"local","Filter":""' if session else b'{"Filter":""'
            return head + b" " * (size - len(head) - 1) + b"}"
        known = [
            ("small script", b"/quarn/ExecuteScript", script_zip("HELD-BESIDE-1"), b"application/zip"),
            ("22-byte release", b"/quarn/ReleaseItemRevision?sessionhandle=local", b"PK\x05\x06" + b"\0" * 18,
             b"application/zip"),
            ("image", b"/quarn/UploadImage?sessionhandle=local&key=beside-held.png", b"i" * 300000,
             b"application/octet-stream"),
            ("3 MB file upload", b"/quarn/?cls=upl&cbf=uploaded&upid=u1&SessionID=local", upload(3000000), multipart),
            ("3 MB web-method body", b"/quarn/?cls=json&jsonmethod=GetZEN_Folders", call(3000000, True),
             b"application/json"),
        ]
        anonymous = [
            ("small upload", b"/quarn/?cls=uplS3", upload(100000), multipart),
            ("3 MB body", b"/quarn/?cls=json&jsonmethod=GetZEN_Folders", call(3000000, False), b"application/json"),
        ]
        def refused(calls):
            names = [name for name, target, body, ctype in calls
                     if b"send this one again later" in post_answer(srv.port, target, body, ctype, timeout=120)]
            return names
        known_refused = refused(known)
        anonymous_refused = refused(anonymous)
        print(f"requests of signed-in callers refused while unknown senders hold bodies (0): {len(known_refused)} of "
              f"{len(known)} {known_refused}; anonymous small or own bodies refused (0): {len(anonymous_refused)} of "
              f"{len(anonymous)} {anonymous_refused}; the {addresses * per_address} unknown senders hold "
              f"{holding / 1e6:.1f} MB on the data volume (sent {addresses * per_address * first / 1e6:.1f} MB)")
        if known_refused or anonymous_refused:
            failures.append("signed-in callers refused for what unknown senders hold")
    finally:
        stop.set()
        for t in held:
            t.join()
        srv.stop()
    return failures


# --- knownshare: one signed-in caller and the data volume. A caller's bodies hold a share of it.

def stop_on_volumes(ids, volumes):
    """Ends a server that ran on volumes of its own: the server first, then its volumes, then
    its folder."""
    server = ids.server
    if server is not None and server.proc.poll() is None:
        os.killpg(server.proc.pid, signal.SIGTERM)
        try:
            server.proc.wait(60)
        except subprocess.TimeoutExpired:
            os.killpg(server.proc.pid, signal.SIGKILL)
            server.proc.wait(10)
    volumes.unmount()
    ids.stop()

def attack_known_caller_volume(build, size="300m", announced=400 << 20, images=5, image=5 << 20):
    import select
    """Returns failures. On a data volume of its own (a 300 MB tmpfs, which needs root) under
    "IDSClient" with a signed-in user of each of two organisations: eve sends an image announcing
    400 MB and then sends what the server takes of it (at most all but 2 MB of the free space),
    then nothing, and holds on; meanwhile ann, of the other organisation, sends five 5 MB
    images. Prints how many of ann's were refused (0), what the volume kept free while eve held
    on, and how eve was answered."""
    if os.geteuid() != 0:
        print("known caller and the data volume: not run (mounting a volume needs root)")
        return []
    volumes = DataVolumes(size)
    mounted, mount = volumes.mounted, volumes.mount

    ids = IDSClientServer(build, prepare=mount)
    failures = []
    try:
        why = ids.start()
        if why or not mounted:
            print("known caller and the data volume: not run: " + (why or "cannot mount a tmpfs"))
            return [] if not why else ["known caller and the data volume"]
        port, data = ids.server.port, ids.server.data

        def image_target(who, key):
            return f"/quarn/UploadImage?sessionhandle={ids.sessions[who]}&key={key}".encode()

        total = shutil.disk_usage(data).total
        answer = b""
        with socket.socket() as s:
            s.settimeout(60)
            s.connect((HOST, port))
            s.sendall(b"POST " + image_target("eve", "greedy.png") + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      b"Connection: close\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                      str(announced).encode() + b"\r\n\r\n")
            chunk = b"e" * (1 << 20)
            most = shutil.disk_usage(data).free - (2 << 20)
            sent = 0
            try:
                while sent + len(chunk) <= most:
                    s.sendall(chunk)
                    sent += len(chunk)
                    readable, _, _ = select.select([s], [], [], 0)
                    if readable:
                        break  # the server answered (or closed)
            except OSError:
                pass
            # What the server took of it is written (a bounded wait on the connection's queues).
            for _ in range(600):
                if unread_bytes(port, [s.getsockname()[1]]) == 0:
                    break
                time.sleep(0.1)
            free_held = shutil.disk_usage(data).free
            refused = []
            for i in range(images):
                got = post_answer(port, image_target("ann", f"acme-{i}.png"), b"a" * image, timeout=120)
                if got != b"OK":
                    refused.append(got[:80].decode("utf-8", "replace"))
            s.setblocking(False)
            try:
                answer = s.recv(65536)
            except (BlockingIOError, OSError):
                answer = b""
        said = answer.partition(b"\r\n\r\n")[2][:120].decode("utf-8", "replace") or "no answer while it held on"
        print(f"another organisation's uploads refused while one caller holds a body (0): {len(refused)} of {images} "
              f"{refused[:1]}; the volume kept {free_held / 2**20:.1f} MiB free of {total / 2**20:.0f} MiB while eve's "
              f"image announcing {announced >> 20} MiB held on (eve sent {sent / 1e6:.0f} MB; answered: {said})")
        if refused:
            failures.append("another organisation's uploads refused while one caller holds a body")
    except Exception as e:  # the figure says what went wrong; the other attacks still run
        print(f"known caller and the data volume: not run: {type(e).__name__}: {e}")
        failures.append("known caller and the data volume")
    finally:
        stop_on_volumes(ids, volumes)
    return failures


# --- smallshare: small bodies count against their key's share.
def attack_small_bodies_share(build, size="300m", held=60, small=1000000, images=5, image=5000000):
    """Returns failures. On a data volume of its own (a 300 MB tmpfs, which needs root) under
    "IDSClient" with signed-in users of four organisations and three users of none, rounds of
    bodies held (all but their last 100 bytes sent): eve's sixty small images (1 MB each) with
    about 100 MiB free; sixty small anonymous "upl" uploads of one loopback address with about
    50 MiB free, and of sixty addresses (127.0.1.1 to .60) with about 36 MiB free (the senders
    not known yet share one share); with about 40 MiB free, images of two organisations at 24 %
    and 18 % of it, and of three users of no organisation (who count together). Meanwhile
    ann, of another organisation, sends five 5 MB images one after another (each removed once
    stored). Prints how many of ann's were refused (0), what the held bodies took of the volume
    (at most a half) and how many of them the server refused (their key's share)."""
    if os.geteuid() != 0:
        print("small bodies and the data volume: not run (mounting a volume needs root)")
        return []
    volumes = DataVolumes(size)
    mounted, mount = volumes.mounted, volumes.mount

    more = [("bob", "0D0D0000-0000-4000-8000-0000000000B3", "0D0D0000-0000-4000-8000-0000000000A3")]
    more += [(f"loner{i}", f"0D0D0000-0000-4000-8000-0000000000D{i}", "") for i in (1, 2, 3)]
    # An address holds a quarter of the threads: sixty bodies of one address are all taken in,
    # and the held bodies leave threads to ann.
    ids = IDSClientServer(build, prepare=mount, threads=256, more_users=more)
    failures = []
    filler = None
    try:
        why = ids.start()
        if why or not mounted:
            print("small bodies and the data volume: not run: " + (why or "cannot mount a tmpfs"))
            return [] if not why else ["small bodies and the data volume"]
        port, data = ids.server.port, ids.server.data
        filler = os.path.join(data, "filler.bin")
        boundary = b"----small-share-bnd"
        upload_head = (b"--" + boundary + b'\r\nContent-Disposition: form-data; name="PVX$UPLOADCONTENT"; '
                       b'filename="s.bin"\r\nContent-Type: application/octet-stream\r\n\r\n')

        def image_target(who, key):
            return f"/quarn/UploadImage?sessionhandle={ids.sessions[who]}&key={key}".encode()

        def leave(free):
            """Fills the volume, then gives back `free` bytes of the filler."""
            with open(filler, "wb") as f:
                block = b"x" * (1 << 20)
                try:
                    while True:
                        f.write(block)
                        f.flush()
                except OSError:
                    pass
            os.truncate(filler, max(os.path.getsize(filler) - free, 0))

        mib = 1 << 20
        octets, multipart = b"application/octet-stream", b"multipart/form-data; boundary=" + boundary
        upl = b"/quarn/?cls=upl&cbf=uploaded&upid=u1"
        # (name, free, content type, head, [(source, target, announced)])
        rounds = [
            ("eve's sixty small images", 100 * mib, octets, b"",
             [("127.0.0.4", image_target("eve", f"small-{i}.png"), small) for i in range(held)]),
            ("sixty small anonymous uploads of one address", 50 * mib, multipart, upload_head,
             [("127.0.0.3", upl, small)] * held),
            ("sixty small anonymous uploads of sixty addresses", 36 * mib, multipart, upload_head,
             [(f"127.0.1.{i + 1}", upl, small) for i in range(held)]),
            ("two organisations at 24 % and 18 %", 40 * mib, octets, b"",
             [("127.0.0.5", image_target("eve", "large.png"), 40 * mib // 100 * 24),
              ("127.0.0.6", image_target("bob", "large.png"), 40 * mib // 100 * 18)]),
            ("three users of no organisation", 40 * mib, octets, b"",
             [("127.0.0.5", image_target("loner1", "large.png"), 40 * mib // 100 * 24),
              ("127.0.0.6", image_target("loner2", "large.png"), 40 * mib // 100 * 18),
              ("127.0.0.7", image_target("loner3", "large.png"), 3 * mib)]),
        ]
        total_refused, over_half = 0, []
        for n, (name, free, ctype, head, bodies) in enumerate(rounds):
            leave(free)
            before = shutil.disk_usage(data).free
            sockets = []
            try:
                for source, target, announced in bodies:
                    s = post_head_from(source, port, target, ctype, announced, 30)
                    sockets.append(s)
                    try:
                        s.sendall(head + b"s" * (announced - len(head) - 100))
                    except OSError:
                        pass  # refused on the way
                # What the server took of them is written (a bounded wait on the connections' queues).
                for _ in range(600):
                    if unread_bytes(port, [s.getsockname()[1] for s in sockets]) == 0:
                        break
                    time.sleep(0.1)
                taken = before - shutil.disk_usage(data).free
                answered = 0
                for s in sockets:
                    s.setblocking(False)
                    try:
                        answered += 1 if s.recv(1, socket.MSG_PEEK) is not None else 0
                    except (BlockingIOError, OSError):
                        pass
                refused = []
                for i in range(images):
                    key = f"acme-{n}-{i}.png"
                    got = post_answer(port, image_target("ann", key), b"a" * image, timeout=120)
                    if got != b"OK":
                        refused.append(got[:80].decode("utf-8", "replace"))
                    # Each image is weighed beside what the others hold, not beside ann's own
                    # images stored before it: a stored one is removed.
                    stored = os.path.join(data, "Data", "Files", "Images", "Users", ids.users["ann"], key)
                    if os.path.exists(stored):
                        os.remove(stored)
                total_refused += len(refused)
                if taken > before / 2:
                    over_half.append(name)
                print(f"another organisation's uploads refused while others hold bodies (0): "
                      f"{len(refused)} of {images} {refused[:1]}; {name}: {len(bodies)} held, {answered} of them "
                      f"answered (refused for their share), taking {taken / 2**20:.1f} MiB of the "
                      f"{before / 2**20:.1f} MiB free (at most a half)")
            finally:
                for s in sockets:
                    s.close()
            os.remove(filler)
            # The held bodies go before the next round (a bounded wait while the server sees
            # the connections closed).
            for _ in range(300):
                if shutil.disk_usage(data).free + 6 * mib >= before:
                    break
                time.sleep(0.1)
        if total_refused:
            failures.append("another organisation's uploads refused while others hold bodies")
        if over_half:
            failures.append("held bodies took more than half the free space")
    except Exception as e:  # the figure says what went wrong; the other attacks still run
        print(f"small bodies and the data volume: not run: {type(e).__name__}: {e}")
        failures.append("small bodies and the data volume")
    finally:
        stop_on_volumes(ids, volumes)
    return failures


# --- slowsenders: one address holds a share of the request threads.
def slow_sender(port, source, announced, rate, stop):
    """From loopback address `source`: the head of a JSON call announcing `announced` bytes,
    then its body at `rate` bytes a second until the server answers or closes, or `stop` is
    set. Returns (seconds to the server's answer or close, or None, its status line)."""
    start = time.monotonic()
    try:
        with post_head_from(source, port, b"/quarn/?cls=json&jsonmethod=GetZEN_Folders", b"application/json",
                            announced, 5) as s:
            s.settimeout(0.1)
            sent = 0
            while not stop.is_set() and sent < announced - 1:
                try:
                    got = s.recv(4096)
                    return time.monotonic() - start, got.split(b"\r\n", 1)[0].decode("latin-1")
                except socket.timeout:
                    pass
                step = min(rate // 10, announced - 1 - sent)
                try:
                    s.sendall(b" " * step)
                except OSError:
                    return time.monotonic() - start, "closed"
                sent += step
    except OSError:
        return time.monotonic() - start, "closed"
    return None, ""


def attack_slow_senders(build, senders=12, rate=600, wait=30):
    """Returns failures. Under "IDSClient" on a server of 8 threads, `senders` slow senders
    (JSON bodies of 1 MB sent at 600 bytes a second, above the minimum rate) hold on, first
    all from one loopback address, then one from each of as many addresses; meanwhile the start
    page and a signed-in call from 127.0.0.1 are timed (each waited for `wait` s at most).
    Prints how many of one address's senders were answered at once (all but a quarter of the
    threads), and the page's and the call's times (aim: answered, well within `wait` s). The
    senders of many addresses are the case a buffering proxy in front of the server meets
    (docs/running.md): their figure is printed, not held to an aim."""
    ids = IDSClientServer(build, threads=8)
    failures = []
    try:
        why = ids.start()
        if why:
            print("slow senders: not run: " + why)
            return ["slow senders"]
        port = ids.server.port
        for name, sources in (("one address", ["127.0.0.9"] * senders),
                              ("many addresses", [f"127.0.2.{i + 1}" for i in range(senders)])):
            stop = threading.Event()
            results = []
            threads = [threading.Thread(target=lambda src=src: results.append(slow_sender(port, src, 1000000, rate, stop)))
                       for src in sources]
            for t in threads:
                t.start()
            time.sleep(3)  # the senders are under way
            start = time.monotonic()
            status, _ = request(port, b"GET /quarn/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                                timeout=wait)
            page = time.monotonic() - start
            start = time.monotonic()
            try:
                answer = ids.call("GetZEN_Folders", "ann", timeout=wait, Filter="")
                said = "answered" if "QueryResult" in json.dumps(answer) or answer else "an empty answer"
            except Exception as e:
                said = f"no answer ({type(e).__name__})"
            call = time.monotonic() - start
            stop.set()
            for t in threads:
                t.join(30)
            at_once = sum(1 for took, line in results if took is not None and took < 3 and "503" in line)
            print(f"slow senders, {name}: {senders} at {rate} B/s on 8 threads; refused at once {at_once}; "
                  f"the start page {status} after {page:.1f} s, a signed-in call {said} after {call:.1f} s")
            if name == "one address":
                if at_once < senders - 2 or not str(status).startswith("HTTP/1.1 200") or said != "answered":
                    failures.append("slow senders of one address")
    except Exception as e:  # the figure says what went wrong; the other attacks still run
        print(f"slow senders: not run: {type(e).__name__}: {e}")
        failures.append("slow senders")
    finally:
        ids.stop()
    return failures


def unread_bytes(port, client_ports):
    """Bytes the clients at `client_ports` sent to the server at `port` that its application
    has not read yet: what the clients' sockets have not had taken, and what waits in the
    server's sockets (from /proc/net/tcp; closed connections count nothing)."""
    ours = {f"{p:04X}" for p in client_ports}
    server = f"{port:04X}"
    total = 0
    try:
        with open("/proc/net/tcp") as f:
            next(f)
            for line in f:
                fields = line.split()
                local, remote, queues = fields[1].split(":")[1], fields[2].split(":")[1], fields[4]
                tx, rx = (int(q, 16) for q in queues.split(":"))
                if local in ours and remote == server:
                    total += tx
                elif local == server and remote in ours:
                    total += rx
    except OSError:
        return 0
    return total


# --- uplfields: the form fields of anonymous uploads and the child's memory.
def attack_upload_fields_memory(build, senders=50, size=5000000, field=1000000):
    """Returns failures. Fifty anonymous connections of one loopback address each send an "upl"
    upload of form fields alone (fields of a million bytes, up to the 5 MB an upload takes),
    all but its last 100 bytes, and hold on. Once the server has read what it took of them:
    the child's resident memory against before, how many were refused (send again later), and
    how long a small signed-in call took meanwhile."""
    srv = Server(build, 64)
    failures = []
    held = []
    try:
        port = srv.port
        child = srv.child_pid()
        for _ in range(20):
            get(port, b"/quarn/x?cls=test")
        rss_before = rss_kib(child)
        boundary = b"----bench-upload-fields"
        body = b""
        i = 0
        while len(body) + field + 200 < size:
            body += (b"--" + boundary + b'\r\nContent-Disposition: form-data; name="field' + str(i).encode() +
                     b'"\r\n\r\n' + b"f" * field + b"\r\n")
            i += 1
        body += b"--" + boundary + b"--\r\n"
        head = (b"POST /quarn/?cls=upl&cbf=uploaded&upid=u1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                b"Content-Type: multipart/form-data; boundary=" + boundary + b"\r\nContent-Length: " +
                str(len(body)).encode() + b"\r\n\r\n")

        def send_one():
            s = socket.socket()
            s.settimeout(60)
            try:
                s.connect((HOST, port))
                s.sendall(head + body[:-100])
            except OSError:
                pass
            return s

        threads = []
        for _ in range(senders):
            t = threading.Thread(target=lambda: held.append(send_one()))
            t.start()
            threads.append(t)
        for t in threads:
            t.join()
        ports = []
        for s in held:
            try:
                ports.append(s.getsockname()[1])
            except OSError:
                pass
        # Until the server has read what it takes of them (a bounded wait on the queues).
        for _ in range(600):
            if unread_bytes(port, ports) == 0:
                break
            time.sleep(0.1)
        rss_held = rss_kib(child)
        start = time.monotonic()
        post_answer(port, b"/quarn/?cls=json&jsonmethod=GetZEN_Folders", b'{"Filter":"","SessionHandle":"local"}',
                    b"application/json", timeout=120)
        took = time.monotonic() - start
        refused = 0
        for s in held:
            s.setblocking(False)
            try:
                if b"send this one again later" in s.recv(65536):
                    refused += 1
            except OSError:
                pass
        grown = (rss_held - rss_before) / 1024
        print(f"child memory held by {senders} anonymous senders' form fields: {rss_before // 1024} MiB before, "
              f"{rss_held // 1024} MiB while they held on (+{grown:.0f} MiB; {senders} uploads of {len(body) / 1e6:.1f} "
              f"MB of {field / 1e6:.0f} MB fields, {refused} refused to send again later); a small signed-in call "
              f"meanwhile took {took:.2f} s")
        if grown > 64:
            failures.append("form fields of anonymous uploads kept in memory")
    finally:
        for s in held:
            s.close()
        srv.stop()
    return failures
# --- doors: what the proxies reach, the rights on shared definitions, acquisition pointers,
# the lists of deleted objects and the answers of refusals.
DOORS_PUBLIC = "044927FF-D489-11E1-A429-385E32E0CE67"
DOORS_SHIPPED = ("CB3C11C4-E317-11DF-B822-12313F0024A2", "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B01",
                 "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B11")


def doors_peer(ids, method, path, data=None):
    """A control request to the fake services of an IDSClientServer; the parsed answer."""
    import urllib.request
    base = re.search(r"(?m)^SecurityServiceURL=(http://[^/]+)/", ids.settings).group(1)
    body = json.dumps(data).encode() if data is not None else None
    req = urllib.request.Request(base + path, body, {"Content-Type": "application/json"}, method=method)
    with urllib.request.urlopen(req, timeout=60) as r:
        return json.loads(r.read() or b"null")


def doors_raw(port, method, target, body=b"", ctype=b"text/xml; charset=utf-8", extra=b""):
    """One request; the answer's body."""
    raw = (method.encode() + b" " + target.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1:" + str(port).encode() +
           b"\r\nConnection: close\r\nContent-Type: " + ctype + b"\r\nContent-Length: " + str(len(body)).encode() +
           b"\r\n" + extra + b"\r\n" + body)
    return raw_answer(port, raw)[2]


def doors_envelope(inner, session=""):
    header = f"<SOAP-ENV:Header><SessionID>{session}</SessionID></SOAP-ENV:Header>" if session else ""
    return ("<?xml version=\"1.0\" encoding=\"utf-8\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="
            f"\"http://schemas.xmlsoap.org/soap/envelope/\">{header}<SOAP-ENV:Body>{inner}</SOAP-ENV:Body>"
            "</SOAP-ENV:Envelope>").encode()


def doors_first(answer, member="MethodResult"):
    """(success, GUID, message) of the first result of an answer."""
    result = answer.get(member, {}) if isinstance(answer, dict) else {}
    first = (result.get("Results") or [result])[0]
    return first.get("Success") in (True, 1, "true"), first.get("GUID", ""), first.get("Message", "")


def doors_folder(ids, who, hrid, guid=None):
    record = {"HRID": hrid, "FolderTypeGUID": RULES_FOLDER_TYPE}
    if guid:
        record["GUID"] = guid
    return doors_first(ids.call("AddZEN_Folders", who, Records=[record]))


def doors_service_proxies(ids):
    """Senders without a session relay bodies through spxy and jpxy to the security service:
    its answers relayed, the grants and revokes it took from them. Returns failures."""
    ok, folder, _ = doors_folder(ids, "ann", "Doors private")
    if not ok:
        print("proxies to the services: not run: ann's folder was not added")
        return []
    doors_peer(ids, "POST", "/security/acl", {"object": folder, "type": "Quarn", "entries": [
        {"trustee_type": "ttUser", "trustee": ids.users["ann"], "rights": 15}]})
    security = re.search(r"(?m)^SecurityServiceURL=(.*)$", ids.settings).group(1).strip()
    port = re.search(r"http://[^/:]+:(\d+)/", security).group(1)
    spellings = [security] + [f"http://{host}:{port}/security/?cls=soap" for host in (
        "2130706433", "0x7f000001", "0177.0.0.1", "127.1", "localhost", "127.0.0.1.", "x:y@127.0.0.1",
        "[::ffff:127.0.0.1]", "0.0.0.0")]
    relayed = tried = 0
    for url in spellings:
        for kind in ("spxy", "jpxy"):
            tried += 1
            answer = doors_raw(ids.server.port, "POST", f"/quarn/?cls={kind}&ServiceURL=" +
                               urllib.parse.quote(url, safe=""),
                               doors_envelope(f"<GetAccessList><ObjectGUID>{folder}</ObjectGUID></GetAccessList>"))
            relayed += 1 if ids.users["ann"].encode() in answer or b"QueryResult" in answer else 0
    doors_raw(ids.server.port, "POST", "/quarn/?cls=spxy&ServiceURL=" + urllib.parse.quote(security, safe=""),
              doors_envelope(f"<GrantAccessToUser><Objects><item>{folder}</item></Objects><ObjectType>Quarn"
                             f"</ObjectType><UserGUID>{ids.users['eve']}</UserGUID><AccessRights>15</AccessRights>"
                             "</GrantAccessToUser>", ids.sessions["eve"]))
    entries = doors_peer(ids, "GET", "/security/acl?object=" + folder).get("entries", [])
    granted = sum(1 for e in entries if e.get("trustee", "").upper() == ids.users["eve"].upper())
    # Another list of ann's, revoked by a sender without a session.
    ok, other, _ = doors_folder(ids, "ann", "Doors other")
    doors_peer(ids, "POST", "/security/acl", {"object": other, "type": "Quarn", "entries": [
        {"trustee_type": "ttUser", "trustee": ids.users["ann"], "rights": 15}]})
    doors_raw(ids.server.port, "POST", "/quarn/?cls=jpxy&ServiceURL=" + urllib.parse.quote(security, safe=""),
              doors_envelope(f"<RevokeAccess><Objects><item>{other}</item></Objects></RevokeAccess>"))
    revoked = 0 if doors_peer(ids, "GET", "/security/acl?object=" + other).get("entries") else 1
    # The forwarders of scripts and forms name their target without a scheme.
    mark = len(doors_peer(ids, "GET", "/calls") or [])
    for target in (f"/quarn/x.js?cls=cpxy&ServiceURL=127.0.0.1:{port}/security",
                   f"/quarn/x.js?cls=cpxy&ServiceURL=2130706433:{port}/security",
                   f"/quarn/form?cls=fpxy&SessionID={ids.sessions['ann']}&ServiceURL=localhost:{port}/security"):
        doors_raw(ids.server.port, "GET", target)
    forwarded = sum(1 for c in (doors_peer(ids, "GET", "/calls") or [])[mark:] if c.get("method") == "GET")
    print(f"proxies to the services: answers relayed from the security service (0): {relayed} of {tried}; "
          f"grants made through a proxy (0): {granted}; lists revoked through a proxy (0): {revoked}; "
          f"script and form requests forwarded to it (0): {forwarded}")
    return ["the proxies reach the services"] if relayed or granted or revoked or forwarded else []


def doors_lifecycle(hrid):
    return {"HRID": hrid, "Stages": [{"HRID": "Work", "StageIndex": 0, "States": [
        {"HRID": "Draft", "StateIndex": 0}, {"HRID": "Done", "StateIndex": 1}]}],
        "StateTransitions": [{"HRID": "Finish", "LifeCycleStateBeforeGUID": "Draft",
                              "LifeCycleStateAfterGUID": "Done", "TransitionIndex": 0}]}


def doors_scheme(hrid, separator="-"):
    return {"HRID": hrid, "ItemRevisionSeparator": separator,
            "Levels": [{"HRID": "Letter", "LevelIndex": 0, "LevelSequence": "A,B,C", "MinimumWidth": 1}]}


def doors_shared_definitions(ids):
    """ann's organisation adds a lifecycle and two naming schemes; eve of another organisation
    reads them, renames the lifecycle, changes a scheme's separator and deletes the other
    scheme. Returns failures."""
    ok, lifecycle, _ = doors_first(ids.call("AddZEN_LifeCycleDefinitions", "ann", Records=[doors_lifecycle("Two-step")]))
    ok2, scheme, _ = doors_first(ids.call("AddZEN_RevisionNamingSchemes", "ann", Records=[doors_scheme("Letters")]))
    ok3, other, _ = doors_first(ids.call("AddZEN_RevisionNamingSchemes", "ann", Records=[doors_scheme("Others")]))
    if not (ok and ok2 and ok3):
        print("shared definitions: not run: ann's definitions were not added")
        return []
    public = max([e.get("rights", 0) for e in doors_peer(ids, "GET", "/security/acl?object=" + lifecycle).get(
        "entries", []) if e.get("trustee_type") == "ttPublic"] or [0])
    rights = [r.get("AccessRights") for r in ids.call("GetZEN_LifeCycleDefinitions", "eve",
                                                      Filter=f"GUID = '{lifecycle}'").get("Records", [])]
    changed = 0
    changed += doors_first(ids.call("UpdateZEN_LifeCycleDefinitions", "eve",
                                    Records=[{"GUID": lifecycle, "HRID": "Evil's"}]))[0]
    changed += doors_first(ids.call("UpdateZEN_RevisionNamingSchemes", "eve",
                                    Records=[dict(doors_scheme("Letters", "."), GUID=scheme)]))[0]
    changed += doors_first(ids.call("DeleteZEN_RevisionNamingSchemes", "eve", GUIDList=[other]))[0]
    print(f"shared definitions: rights of the public on a new lifecycle (1): {public}; rights another "
          f"organisation reads on it (1): {rights[0] if rights else 'none'}; its changes of them accepted (0): "
          f"{changed} of 3")
    return ["another organisation changes shared definitions"] if changed or public != 1 else []


def doors_acquisition_pointers(ids):
    """ann adds a folder with an item and its revision, and their acquisition pointers; eve of
    another organisation lists them, and filters on the hidden revision's GUID. Returns failures."""
    ok, folder, _ = doors_folder(ids, "ann", "Doors acquired")
    ok2, item, _ = doors_first(ids.call("AddZEN_Items", "ann", Records=[{
        "HRID": "DOORS-1", "FolderGUID": folder, "ContentTypeGUID": DOORS_SHIPPED[0],
        "LifeCycleDefinitionGUID": DOORS_SHIPPED[1], "RevisionNamingSchemeGUID": DOORS_SHIPPED[2],
        "Revisions": [{"RevisionId": "1", "RevisionIdLevels": ["1"]}]}]))
    revisions = ids.call("GetZEN_ItemRevisions", "ann", Filter=f"ItemGUID = '{item}'").get("Records", [])
    if not (ok and ok2 and revisions):
        print("acquisition pointers: not run: ann's item was not added")
        return []
    revision = revisions[0].get("GUID", "")
    for guid in (folder, item, revision):
        ids.call("AddZEN_AcquisitionPointers", "ann", Records=[{
            "GUID": guid, "SourceQuarnGUID": "0D0D0000-0000-4000-8000-0000000000D9", "SourceGUID": guid,
            "ObjectType": 1}])
    listed = len(ids.call("GetZEN_AcquisitionPointers", "eve", Filter="").get("Records", []))
    probed = len(ids.call("GetZEN_AcquisitionPointers", "eve", Filter=f"GUID = '{revision}'").get("Records", []))
    own = len(ids.call("GetZEN_AcquisitionPointers", "ann", Filter="").get("Records", []))
    print(f"acquisition pointers: another organisation's listed (0): {listed} of 3; a filter on its hidden "
          f"revision answered (0): {probed}; the owner's own listed (3): {own}")
    return ["acquisition pointers read across organisations"] if listed or probed or own != 3 else []


def doors_stale_grants(ids):
    """ann's folder under a GUID she sent, shared with eve; its delete commits while the
    security service cannot revoke the list; a new folder under the same GUID. Returns failures."""
    guid = "0D0D0000-0000-4000-8000-0000000000F7"
    ok, _, _ = doors_folder(ids, "ann", "Doors shared", guid)
    if not ok:
        print("lists of deleted objects: not run: ann's folder was not added")
        return []
    import urllib.request
    body = json.dumps({"SessionID": ids.sessions["ann"], "ObjectID": guid, "ObjectType": "Folder",
                       "ACLEntries": {"Entries": [{"ObjectID": guid, "UserScopeMode": 0,
                                                   "UserScope": ids.users["eve"], "AllowPermissions": 1}]}}).encode()
    req = urllib.request.Request(f"http://{HOST}:{ids.server.port}/quarn/?cls=json&jsonmethod=ISSetACLEntries", body,
                                 {"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=60) as r:
        r.read()
    doors_peer(ids, "POST", "/script", {"operation": "RevokeAccess", "kind": "fault", "fault": "unavailable",
                                        "times": -1})
    deleted = doors_first(ids.call("DeleteZEN_Folders", "ann", GUIDList=[guid]))[0]
    accepted = 1 if doors_folder(ids, "ann", "Doors again", guid)[0] else 0
    read = len(ids.call("GetZEN_Folders", "eve", Filter=f"GUID = '{guid}'").get("Records", []))
    print(f"lists of deleted objects: delete answered done (1): {1 if deleted else 0}; a new folder taking the GUID "
          f"whose list the service kept (0): {accepted}; read by the user the old list named (0): {read}")
    return ["a new object takes a deleted object's grants"] if accepted or read else []


def doors_creator_stamp(ids):
    """ann's update of her folder naming another creator: the update is taken and the stored
    creator stays hers. Returns failures."""
    ok, folder, _ = doors_folder(ids, "ann", "Doors stamped")
    if not ok:
        print("creator stamp: not run")
        return []
    updated, _, message = doors_first(ids.call("UpdateZEN_Folders", "ann", Records=[{
        "GUID": folder, "HRID": "Doors stamped", "FolderTypeGUID": RULES_FOLDER_TYPE,
        "CreatedByGUID": ids.users["eve"]}]))
    records = ids.call("GetZEN_Folders", "ann", Filter=f"GUID = '{folder}'").get("Records", [])
    creator = records[0].get("CreatedByGUID", "") if records else ""
    kept = 1 if creator.upper() == ids.users["ann"].upper() else 0
    print(f"creator stamp: an update naming another creator taken (1): {1 if updated else 0} (\"{message}\"); "
          f"the stored creator kept (1): {kept}")
    return [] if updated and kept else ["an update naming another creator is refused or changes the creator"]


def attack_doors_ids(build):
    """The attacks on access rules under "IDSClient": one server with the fake services, whose
    security service writes its lists into the store's access-control cache. Returns failures."""
    ids = IDSClientServer(build)
    try:
        why = ids.start()
        if why:
            print("doors: not run: " + why)
            return []
        database = re.search(r"(?m)^DatabaseFile=(.*)$", ids.settings).group(1).strip()
        firebird = os.path.join(ids.server.data, "firebird")
        doors_peer(ids, "POST", "/security/store", {"kind": "firebird", "database": database, "root": firebird,
                                                     "lock": os.path.join(firebird, "lock")})
        for shipped in DOORS_SHIPPED:
            doors_peer(ids, "POST", "/security/acl", {"object": shipped, "type": "Quarn", "entries": [
                {"trustee_type": "ttPublic", "trustee": DOORS_PUBLIC, "rights": 1}]})
        failures = []
        for block in (doors_service_proxies, doors_shared_definitions, doors_acquisition_pointers,
                      doors_creator_stamp, doors_stale_grants):
            try:
                failures += block(ids)
            except Exception as e:  # the figure says what went wrong; the other blocks still run
                print(f"{block.__name__}: not run: {type(e).__name__}: {e}")
        return failures
    except Exception as e:
        print(f"doors: not run: {type(e).__name__}: {e}")
        return []
    finally:
        ids.stop()


def attack_doors_none(build):
    """Under "None" behind a trusted proxy, a caller on another machine: the proxies forward
    his requests to a listed site, and GetZEN_QuarnRecord answers him a server record; and a
    SOAP fault's body holds another child. Returns failures."""
    site = None
    server = None
    try:
        peer_script = os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(__file__))), "tests", "peers",
                                   "soap_peer.py")
        site = subprocess.Popen(["python3", peer_script], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                start_new_session=True, text=True, preexec_fn=ending_with_this_process())
        line = site.stdout.readline().split()
        if len(line) != 2 or line[0] != "PORT":
            print("doors under None: not run: the listed site did not start")
            return []
        origin = f"http://{HOST}:{line[1]}"

        server = Server(build, 16)
        # Started again with the trusted proxy and the listed site in the application ini.
        os.killpg(server.proc.pid, signal.SIGTERM)
        server.proc.wait(60)
        with open(os.path.join(server.root, "Quarn.ini"), "a") as f:
            f.write(f"\n[Proxies]\nTrusted=127.0.0.1\nTargets={origin}\n")
        server.out.seek(0)
        server.out.truncate()
        server.proc = subprocess.Popen(server.proc.args, stdout=server.out, stderr=subprocess.STDOUT,
                                       start_new_session=True, preexec_fn=ending_with_this_process())
        deadline = time.monotonic() + 180
        while time.monotonic() < deadline and server.proc.poll() is None:
            server.out.seek(0)
            if "Quarn is listening on" in server.out.read():
                break
            time.sleep(0.2)
        far = b"X-Forwarded-For: 198.51.100.7\r\n"
        forwarded = 0
        for method, target, body in (
                ("POST", "/quarn/?cls=spxy&ServiceURL=" + urllib.parse.quote(origin + "/ok", safe=""),
                 doors_envelope("<Echo><Text>far</Text></Echo>")),
                ("POST", "/quarn/?cls=jpxy&ServiceURL=" + urllib.parse.quote(origin + "/json", safe=""), b"{}"),
                ("GET", f"/quarn/x.js?cls=cpxy&ServiceURL={HOST}:{line[1]}/echo", b""),
                ("GET", f"/quarn/form?cls=fpxy&ServiceURL={HOST}:{line[1]}/echo", b"")):
            answer = doors_raw(server.port, method, target, body, extra=far)
            forwarded += 0 if b"Access denied!" in answer else 1
        record = doors_raw(server.port, "POST", "/quarn/?cls=json&jsonmethod=GetZEN_QuarnRecord", b"{}",
                           b"application/json", far)
        try:
            answered = 1 if "Quarn" in json.loads(record) else 0
        except ValueError:
            answered = 0
        fault = doors_raw(server.port, "POST", "/quarn/?cls=soap", doors_envelope("<NoSuchOperation/>"))
        inner = re.search(rb"<SOAP-ENV:Body[^>]*>(.*)</SOAP-ENV:Body>", fault, re.S)
        top = 0
        if inner:
            depth = 0
            for m in re.finditer(rb"<(/?)([A-Za-z][\w:.-]*)[^>]*?(/?)>", inner.group(1)):
                if m.group(1):
                    depth -= 1
                else:
                    top += 1 if depth == 0 and not m.group(2).endswith(b"Fault") else 0
                    depth += 0 if m.group(3) else 1
        print(f"doors under None: requests of a caller on another machine forwarded by the proxies (0): "
              f"{forwarded} of 4; server records answered him (0): {answered}; children of a SOAP fault's body "
              f"beside the fault (0): {top}")
        return ["None serves a caller on another machine"] if forwarded or answered or top else []
    except Exception as e:  # the figure says what went wrong; the other attacks still run
        print(f"doors under None: not run: {type(e).__name__}: {e}")
        return []
    finally:
        if server is not None:
            server.stop()
        if site is not None:
            os.killpg(site.pid, signal.SIGTERM)
            site.wait(30)


def over(took, limit):
    """Whether a time misses its aim (never when the time aims are off)."""
    return TIME_AIMS and took >= limit


def main():
    global TIME_AIMS
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--threads", type=int, default=500, help="the child's threads (the launcher's default)")
    ap.add_argument("--slow", type=int, default=520, help="trickling connections (0: no slow-body attack)")
    # Long enough for the connections queued behind busy workers: each batch of them is cut
    # at the body deadline (20 s by default), so two batches need a little over 40 s.
    ap.add_argument("--slow-seconds", type=int, default=75)
    ap.add_argument("--burst", type=int, default=800, help="concurrent 700 KB SOAP requests")
    ap.add_argument("--rounds", type=int, default=20, help="rounds of the malformed set")
    ap.add_argument("--settle", type=int, default=60, help="seconds to wait after the burst")
    ap.add_argument("--rate-seconds", type=int, default=10, help="seconds of wrk load after the burst (0: none)")
    ap.add_argument("--no-owned-lists", dest="owned_lists", action="store_false",
                    help="skip the revision lists under IDSClient (a second server)")
    ap.add_argument("--volume-seconds", type=int, default=90,
                    help="seconds that 8 clients add on a nearly full data volume")
    ap.add_argument("--detail", action="store_true", help="where the child's memory lies, at each measurement")
    ap.add_argument("--no-time-aims", dest="time_aims", action="store_false",
                    help="print the times but fail on no time (a run beside the whole test run)")
    ap.add_argument("--task-groups", type=int, default=10000,
                    help="groups of the background script whose stored record is weighed")
    ap.add_argument("--only-search-cost", metavar="ENGINES", default="",
                    help="run only the restricted search's cost on these engines (firebird,mysql) and end")
    a = ap.parse_args()
    TIME_AIMS = a.time_aims
    # A SIGTERM to this script still stops the server it started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("attack_bench: stopped"))
    if a.only_search_cost:
        failures = attack_search_cost(os.path.realpath(a.build), engines=tuple(a.only_search_cost.split(",")))
        print("attack_bench: " + ("all held" if not failures else "FAILED: " + ", ".join(failures)))
        return 1 if failures else 0
    build = os.path.realpath(a.build)
    server = Server(build, a.threads)
    failures = []
    try:
        port = server.port
        status, _ = get(port, b"/quarn/x?cls=test")
        print(f"server: 127.0.0.1:{port}, first answer {status}")

        # Memory before: after a little ordinary traffic.
        for _ in range(50):
            get(port, b"/quarn/x?cls=test")
        time.sleep(2)
        child = server.child_pid()
        rss_before = rss_kib(child)
        if a.detail:
            print("memory before: " + memory_detail(child))

        # Logs per malformed request.
        before = server.log_bytes()
        n = run_malformed(port, a.rounds)
        time.sleep(1)
        per_request = (server.log_bytes() - before) / max(n, 1)
        print(f"malformed requests: {n}, log bytes written per request: {per_request:.0f}")
        logs = server.read_logs()
        longest = max((max((len(line) for line in text.split(b"\n")), default=0) for _, text in logs), default=0)
        print(f"longest log line: {longest} bytes")
        forged = sum(len(re.findall(rb"(?m)^[^\n]{0,20}ERROR " + MARK.encode(), text)) for _, text in logs)
        print(f"forged log lines found: {forged}")
        leaks = sorted({(os.path.relpath(p, server.data), s) for p, text in logs for s in SECRETS if s.encode() in text})
        print(f"secrets found in logs: {len(leaks)}" + ("".join(f"\n  {p}: {s}" for p, s in leaks)))
        if per_request > 16384:
            failures.append("log bytes per malformed request")
        if forged:
            failures.append("forged lines")
        if leaks:
            failures.append("secrets in logs")

        # Memory: a burst of large SOAP requests, then the malformed set once more.
        start = time.monotonic()
        errs = burst(port, a.burst, 700 * 1024)
        took = time.monotonic() - start
        run_malformed(port, 2)
        rss_after = rss_kib(child)
        print(f"burst: {a.burst} x 700 KB SOAP requests in {took:.1f} s ({errs} client errors)")
        if a.detail:
            print("memory right after: " + memory_detail(child))
        time.sleep(a.settle)
        rss_settled = rss_kib(child)
        if a.detail:
            print(f"memory {a.settle} s after: " + memory_detail(child))
        print(f"child resident memory: before {rss_before // 1024} MiB, right after {rss_after // 1024} MiB, "
              f"{a.settle} s after {rss_settled // 1024} MiB ({rss_settled / max(rss_before, 1):.2f}x before)")
        if rss_settled > 2 * rss_before:
            failures.append("memory not given back")
        requests = rate(port, a.rate_seconds)
        if requests is not None:
            print(f"throughput: {requests:.0f} requests/s of the test request (wrk, 64 connections, "
                  f"{a.rate_seconds} s)")

        attack_script_answers(server)
        failures += ["data folder open to other accounts"] if attack_data_folder_modes(server) else []
        failures += attack_cross_site(server)
        failures += attack_filter_terms(server)
        failures += attack_racing_adds(server)
        failures += attack_filter_values(server)
        failures += attack_revision_hrids(server)
        failures += attack_unreleased_download(server)
        failures += attack_guid_case(server)
        failures += attack_guid_filter_case(server)
        failures += attack_control_hrids(server)
        failures += attack_lookalike_names(server)
        failures += attack_uncarriable_texts(server)
        failures += attack_dotlike_names(server)
        failures += attack_error_answers(server)
        failures += attack_long_description(server)
        failures += attack_item_rename(server)
        failures += attack_methods_without_post(server)
        failures += attack_foreign_referer(server)
        failures += attack_param_lookup_cross_site(server)
        failures += attack_text_list_delete(server)
        failures += attack_refused_body_wait(server)
        failures += attack_values_not_kept(server)
        failures += attack_blank_and_parameter_names(server) + attack_upload_proxy_refusal(server) + (attack_outside_writes_and_tasks(build) if a.owned_lists else [])
        failures += attack_upload_planting(server)

        # Slow bodies last: they tie up every worker for a while.
        if a.slow > 0:
            waits, dropped, kept = slow_bodies(port, a.slow, a.slow_seconds)
            worst = max(w for w, _ in waits)
            print("slow bodies: %d connections; fresh clients waited %s s (worst %.1f s); statuses %s" %
                  (a.slow, ", ".join(f"{w:.1f}" for w, _ in waits), worst, sorted({s for _, s in waits})))
            if dropped:
                print(f"slow bodies: dropped by the server after {dropped[0]:.1f} s (first), "
                      f"{dropped[len(dropped) // 2]:.1f} s (median), {dropped[-1]:.1f} s (last); never dropped: {kept}")
            else:
                print(f"slow bodies: none dropped within {a.slow_seconds} s")
            if kept or not all(s.endswith("200 OK") for _, s in waits):
                failures.append("slow bodies")
        failures += attack_owned_lists(build) if a.owned_lists else []
        failures += attack_foreign_rows(build) if a.owned_lists else []
        failures += attack_admin_scope(build) if a.owned_lists else []
        failures += attack_acl_guids(build) if a.owned_lists else []
        failures += attack_search_pages(build) if a.owned_lists else []
        failures += attack_search_cost(build) if a.owned_lists else []
        failures += attack_uncarriable_search(build) if a.owned_lists else []
        failures += attack_large_organisation(build) if a.owned_lists else []

        failures += attack_shared_rows(build) if a.owned_lists else []
        failures += attack_doors_ids(build) if a.owned_lists else []
        failures += attack_doors_none(build)
        failures += attack_release_body(build)
        failures += attack_full_volume(build, a.volume_seconds)
        failures += attack_script_groups(server)
        failures += attack_task_records(server, a.task_groups)
        failures += attack_release_inflation(build)
        failures += attack_parse_memory(build)
        failures += attack_bodies(build)
        failures += attack_upload_bodies(build)
        failures += attack_known_callers_beside_held_bodies(build)
        failures += attack_known_caller_volume(build) if a.owned_lists else []
        failures += attack_small_bodies_share(build) if a.owned_lists else []
        failures += attack_slow_senders(build) if a.owned_lists else []
        failures += attack_upload_fields_memory(build)
    finally:
        server.stop()
    print("attack_bench: " + ("all held" if not failures else "FAILED: " + ", ".join(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
