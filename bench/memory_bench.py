#!/usr/bin/env python3
"""The Apache child's memory under a long mixed load, through the launched server (the
launcher, real Apache, mod_quarn, embedded Firebird, access control "None", loopback only).

64 connections, each a client of its own on a kept-alive HTTP connection, run the product's
ordinary work for a while: folder and item adds (JSON), folder and item reads by HRID, now
and then a release of a revision (a small "ReleaseItemRevision" zip), and downloads of the
released payloads through the signed download URLs. The child's resident memory is printed
after a warm-up, at its peak during the load, and while it idles afterwards, and held to their
targets by bench/ratio_check.py: a peak at most 2x the figure after warm-up, and memory that
falls back while idle, to at most half the figure after warm-up (0.23-0.42 in the runs below).

    python3 bench/memory_bench.py [--build build] [--seconds 600] [--connections 64]
                                  [--warmup 60] [--idle 150] [--core-dumps FOLDER]
                                  [--db-connections N] [--db-cache-pages N]

--db-connections and --db-cache-pages are passed to the launcher (the bound of the child's
data connections and each one's page cache; the launcher's defaults without them).

With --core-dumps the child may leave a core file in FOLDER when it crashes: the benchmark
lifts its own core size limit (which Apache inherits), starts the server once to have the
launcher write its configuration, and starts it again from a copy of that configuration with
Apache's CoreDumpDirectory added (the launcher uses an httpd.conf in the catalog root as it is).
A child that ended is reported with the signal Apache's error log names, and with the core
file's backtrace when gdb and a core are there.

With QUARN_BENCH_SHORT=1 in the environment the whole run takes about 20 seconds (a check
that the benchmark works, not a measurement).

Measured on a loaded 8-core machine (load average 20-30, the benchmark and the server on five
cores), with --core-dumps: 64 connections for 10 minutes after a 60-second warm-up (580,000
requests): 210.1 MiB after warm-up, a peak of 211.1 MiB (1.00x), 208.3 MiB for the first
minute of idling, 58.0 MiB once the idle data connections were closed (70 s) and 47.8 MiB
after 130 s. 500 connections for 4 minutes: 233.3 MiB after warm-up and at the peak, 69.3 MiB
after 70 s idle. 500 connections for 3 minutes with --db-connections 1 (most requests
waited out the bound and went on with a connection of their own): 141.6 MiB after warm-up, a
peak of 190.7 MiB (1.35x), 59.0 MiB after 70 s idle. No child ended in any of these runs.
"""
import argparse
import http.client
import io
import json
import re
import os
import resource
import shutil
import signal
import subprocess
import sys
import threading
import time
import urllib.parse
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import attack_bench  # noqa: E402  (the start of the server and the child's memory)
from bench_server import ending_with_this_process  # noqa: E402
from ratio_check import check_ratio, exit_code, ratio_of  # noqa: E402

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GENERIC_FOLDER_TYPE = "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B41"
CONTENT_TYPE = "CB3C11C4-E317-11DF-B822-12313F0024A2"
LIFE_CYCLE = "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B01"
NAMING_SCHEME = "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B11"


class Client:
    """One kept-alive connection; it reconnects when the server closed it."""

    def __init__(self, port):
        self.port = port
        self.connection = None
        self.location = ""

    def send(self, method, target, body=None, headers=None):
        for attempt in range(2):
            if self.connection is None:
                self.connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
            try:
                self.connection.request(method, target, body, headers or {})
                answer = self.connection.getresponse()
                data = answer.read()
                if answer.getheader("Connection", "").lower() == "close":
                    self.close()
                self.location = answer.getheader("Location", "")
                return answer.status, data
            except (http.client.HTTPException, ConnectionError, OSError):
                self.close()
                if attempt:
                    raise
        raise RuntimeError("unreachable")

    def call(self, method, body):
        status, data = self.send("POST", "/quarn/?cls=json&jsonmethod=" + method, json.dumps(body),
                                 {"Content-Type": "application/json"})
        if status != 200:
            raise RuntimeError("%s answered HTTP %d: %r" % (method, status, data[:300]))
        return json.loads(data)

    def close(self):
        if self.connection is not None:
            self.connection.close()
            self.connection = None


def succeeded(answer, what):
    result = answer.get("MethodResult", {})
    if not result.get("Success"):
        raise RuntimeError("%s failed: %s" % (what, json.dumps(answer)[:400]))
    return result


def release_body(revision, released_state, seed):
    files = io.BytesIO()
    with zipfile.ZipFile(files, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("Release.xml",
                   "<?xml version=\"1.0\"?>\n<ReleaseItemRevision><ReleaseInfo><ItemRevisionGUID>%s"
                   "</ItemRevisionGUID><SessionHandle>bench</SessionHandle><UpdateItemRevision>"
                   "<ZEN_ItemRevision><GUID>%s</GUID><LifeCycleStateGUID>%s</LifeCycleStateGUID>"
                   "</ZEN_ItemRevision></UpdateItemRevision></ReleaseInfo></ReleaseItemRevision>\n"
                   % (revision, revision, released_state))
        for i in range(4):
            # In a data folder: files directly under Files/ are no part of the payload.
            z.writestr("Files/Parts/part%d.txt" % i, ("design file %d of release %d\n" % (i, seed)) * 4000)
            z.writestr("Files/Parts/part%d.bin" % i, os.urandom(32 << 10))
    return files.getvalue()


class Load:
    def __init__(self, port, folder, released_state):
        self.port = port
        self.folder = folder
        self.released_state = released_state
        self.session = ""
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.released = []  # revision GUIDs whose payload can be downloaded
        self.counts = {}
        self.errors = []

    def count(self, what):
        with self.lock:
            self.counts[what] = self.counts.get(what, 0) + 1

    def add_item(self, client, hrid, folder):
        added = succeeded(client.call("AddZEN_Items", {"Records": [{
            "HRID": hrid, "FolderGUID": folder, "ContentTypeGUID": CONTENT_TYPE,
            "LifeCycleDefinitionGUID": LIFE_CYCLE, "RevisionNamingSchemeGUID": NAMING_SCHEME,
            "Revisions": [{"RevisionId": "1", "RevisionIdLevels": ["1"]}]}]}), "AddZEN_Items")
        return added["Results"][0]["GUID"]

    def release(self, client, item, seed):
        revisions = client.call("GetZEN_ItemRevisions", {"Filter": "ItemGUID = '%s'" % item})["Records"]
        revision = revisions[0]["GUID"]
        status, data = client.send("POST", "/quarn/ReleaseItemRevision",
                                   release_body(revision, self.released_state, seed),
                                   {"Content-Type": "application/octet-stream"})
        if status != 200 or data != b"OK":
            raise RuntimeError("the release answered HTTP %d: %r" % (status, data[:300]))
        with self.lock:
            self.released.append(revision)

    def download(self, client, revision):
        urls = succeeded(client.call("GetZEN_ItemRevisionDownloadURLs", {
            "ItemRevisionGUIDList": [revision], "SessionHandle": self.session, "APIVersion": "2.0"}),
            "GetZEN_ItemRevisionDownloadURLs")
        url = urls["Results"][0]["URL"]
        for _ in range(3):  # the download may hand over to the file's own address
            parts = urllib.parse.urlsplit(url)
            status, data = client.send("GET", parts.path + ("?" + parts.query if parts.query else ""))
            if status not in (301, 302, 303, 307) or not client.location:
                break
            url = urllib.parse.urljoin(url, client.location)
        if status != 200 or not data:
            raise RuntimeError("the download answered HTTP %d (%d bytes)" % (status, len(data)))

    def worker(self, index):
        client = Client(self.port)
        step = 0
        own_folder = None
        try:
            while not self.stop.is_set():
                step += 1
                tag = "W%02dS%06d" % (index, step)
                kind = step % 10
                if own_folder is None or kind == 0:
                    added = succeeded(client.call("AddZEN_Folders", {"Records": [{
                        "HRID": "F" + tag, "ParentGUID": self.folder, "FolderTypeGUID": GENERIC_FOLDER_TYPE}]}),
                        "AddZEN_Folders")
                    own_folder = added["Results"][0]["GUID"]
                    self.count("folder add")
                elif kind in (1, 4, 7):
                    item = self.add_item(client, "I" + tag, own_folder)
                    self.count("item add")
                    if kind == 7 and step % 40 == 7:
                        self.release(client, item, index * 1000000 + step)
                        self.count("release")
                elif kind in (2, 5, 8):
                    client.call("GetZEN_Items", {"Filter": "HRID = 'I%s'" % ("W%02dS%06d" % (index, step - 1))})
                    self.count("item get")
                elif kind == 3:
                    client.call("GetZEN_Folders", {"Filter": "ParentGUID = '%s'" % self.folder, "PageSize": 50})
                    self.count("folder get")
                else:
                    with self.lock:
                        revision = self.released[step % len(self.released)] if self.released else None
                    if revision:
                        self.download(client, revision)
                        self.count("download")
        except Exception as e:  # noqa: BLE001  (reported and counted: the run goes on)
            with self.lock:
                self.errors.append("connection %d: %s" % (index, e))
        finally:
            client.close()


def restart(server, folder, options):
    """Starts `server` again with the launcher's `options` added, and when `folder` is
    given, from the configuration its launcher wrote with Apache's CoreDumpDirectory set to
    `folder` (made writable by the child's account)."""
    with open(os.path.join(server.data, "run", "httpd.conf")) as f:
        conf = f.read()
    args = list(server.proc.args) + options
    os.killpg(server.proc.pid, signal.SIGTERM)
    server.proc.wait(60)
    if folder:
        os.makedirs(folder, exist_ok=True)
        os.chmod(folder, 0o1777)
        resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        with open(os.path.join(server.root, "httpd.conf"), "w") as f:
            f.write(conf + "\nCoreDumpDirectory \"%s\"\n" % folder)
        os.chmod(os.path.join(server.root, "httpd.conf"), 0o644)
    server.out.seek(0)
    server.out.truncate()
    server.proc = subprocess.Popen(args, stdout=server.out, stderr=subprocess.STDOUT, start_new_session=True,
                                   preexec_fn=ending_with_this_process())
    deadline = time.monotonic() + 180
    while time.monotonic() < deadline:
        server.out.seek(0)
        said = server.out.read()
        if "Quarn is listening on" in said:
            # The port it listens on (the one found free may have been taken since).
            found = re.search(r"Quarn is listening on http://127\.0\.0\.1:(\d+)/", said)
            if found:
                server.port = int(found.group(1))
            return
        if server.proc.poll() is not None:
            break
        time.sleep(0.2)
    server.out.seek(0)
    sys.exit("memory_bench: the server did not start again:\n" + server.out.read())


def crashes(server, build, folder):
    """What Apache's error log says about children that ended on a signal, and the
    backtrace of each core file left in `folder`."""
    lines = []
    for path, text in server.read_logs():
        for line in text.decode("utf-8", "replace").splitlines():
            if ("exit signal" in line or "possible coredump" in line) and line.strip()[:300] not in lines:
                lines.append(line.strip()[:300])
    if folder and os.path.isdir(folder):
        for name in sorted(os.listdir(folder)):
            core = os.path.join(folder, name)
            if not name.startswith("core") or not os.path.isfile(core):
                continue
            lines.append("core file %s (%d MiB)" % (core, os.path.getsize(core) >> 20))
            if shutil.which("gdb"):
                trace = subprocess.run(
                    ["gdb", "-batch", "-nx", "-ex", "set pagination off", "-ex", "bt 40",
                     "/usr/sbin/apache2", core],
                    capture_output=True, text=True, timeout=600)
                lines.append(trace.stdout[-20000:])
    return lines


def mib(kib):
    return kib / 1024.0


def main():
    # A SIGTERM to this script still stops the server it started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("memory_bench: stopped"))
    short = os.environ.get("QUARN_BENCH_SHORT") == "1"
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"))
    parser.add_argument("--seconds", type=float, default=12 if short else 600, help="time under load")
    parser.add_argument("--warmup", type=float, default=3 if short else 60, help="load before the first figure")
    parser.add_argument("--idle", type=float, default=4 if short else 150, help="idle time after the load")
    parser.add_argument("--connections", type=int, default=64)
    parser.add_argument("--threads", type=int, default=500, help="Apache's worker threads")
    parser.add_argument("--core-dumps", default="", help="a folder for the child's core files")
    parser.add_argument("--db-connections", type=int, default=0, help="the launcher's --db-connections")
    parser.add_argument("--db-cache-pages", type=int, default=0, help="the launcher's --db-cache-pages")
    args = parser.parse_args()
    build = os.path.realpath(args.build)
    cores = os.path.realpath(args.core_dumps) if args.core_dumps else ""

    server = attack_bench.Server(build, args.threads)
    try:
        options = []
        for name in ("db_connections", "db_cache_pages"):
            if getattr(args, name):
                options += ["--" + name.replace("_", "-"), str(getattr(args, name))]
        if cores or options:
            restart(server, cores, options)
        port = server.port
        setup = Client(port)
        top = succeeded(setup.call("AddZEN_Folders", {"Records": [{
            "HRID": "MemoryBench", "FolderTypeGUID": GENERIC_FOLDER_TYPE}]}), "AddZEN_Folders")["Results"][0]["GUID"]
        states = {s["HRID"]: s["GUID"] for s in setup.call("GetZEN_LifeCycleStates", {})["Records"]}
        load = Load(port, top, states["Released"])
        login = setup.call("ISQuarnLogin", {"APIVersion": "2.0"})
        load.session = (login.get("UserAccount") or {}).get("SessionID", "")
        if not load.session:
            sys.exit("memory_bench: no session: %s" % json.dumps(login)[:400])
        load.release(setup, load.add_item(setup, "FIRST", top), 0)
        setup.close()
        child = server.child_pid()
        started_kib = attack_bench.rss_kib(child)

        workers = [threading.Thread(target=load.worker, args=(i,), daemon=True) for i in range(args.connections)]
        for w in workers:
            w.start()
        begin = time.monotonic()
        time.sleep(args.warmup)
        child = server.child_pid()
        warm_kib = attack_bench.rss_kib(child)
        warm_detail = attack_bench.memory_detail(child)
        peak_kib, samples = warm_kib, []
        children = [child]

        def watched():
            """The child now, noting when it is another one than before (the old one ended)."""
            pid = server.child_pid()
            if pid != children[-1]:
                children.append(pid)
            return pid

        end = begin + args.warmup + args.seconds
        while time.monotonic() < end and not all(not w.is_alive() for w in workers):
            time.sleep(min(5.0, max(0.1, end - time.monotonic())))
            now_kib = attack_bench.rss_kib(watched())
            peak_kib = max(peak_kib, now_kib)
            samples.append((time.monotonic() - begin, now_kib))
        peak_detail = attack_bench.memory_detail(watched())
        load.stop.set()
        for w in workers:
            w.join(180)
        loaded = time.monotonic() - begin

        idle = []
        idle_begin = time.monotonic()
        while time.monotonic() - idle_begin < args.idle:
            time.sleep(min(10.0, max(0.1, args.idle - (time.monotonic() - idle_begin))))
            idle.append((time.monotonic() - idle_begin, attack_bench.rss_kib(watched())))
        idle_detail = attack_bench.memory_detail(watched())

        print("mixed load: %d connections for %.0f s (%s)" % (
            args.connections, loaded, ", ".join("%s %d" % kv for kv in sorted(load.counts.items()))))
        print("errors: %d%s" % (len(load.errors), "".join("\n  " + e for e in load.errors[:10])))
        if len(children) > 1:
            print("the child measured changed: processes %s (the first one ended: the figures after that are"
                  " not the loaded child's)" % " -> ".join(str(c) for c in children))
        print("child memory before the load: %.1f MiB" % mib(started_kib))
        print("after warm-up (%.0f s): %.1f MiB  [%s]" % (args.warmup, mib(warm_kib), warm_detail))
        print("during, peak: %.1f MiB  [%s]" % (mib(peak_kib), peak_detail))
        check_ratio("peak / after warm-up", ratio_of(peak_kib, warm_kib), 2)
        step = max(1, len(samples) // 12)
        print("during, samples: " + ", ".join("%.0fs %.0f" % (t, mib(k)) for t, k in samples[::step]) + " MiB")
        print("idle after the load: " + ", ".join("%.0fs %.1f" % (t, mib(k)) for t, k in idle) + " MiB")
        last = idle[-1][1] if idle else peak_kib
        print("after idling %.0f s: %.1f MiB, %.1f MiB below the peak  [%s]"
              % (args.idle, mib(last), mib(peak_kib - last), idle_detail))
        check_ratio("after idling / after warm-up", ratio_of(last, warm_kib), 0.5)
        ended = crashes(server, build, cores)
        if ended:
            print("children that ended:\n  " + "\n  ".join(ended))
        if load.errors or len(children) > 1 or ended:
            sys.exit(1)
        sys.exit(exit_code())
    finally:
        server.stop()


if __name__ == "__main__":
    main()
