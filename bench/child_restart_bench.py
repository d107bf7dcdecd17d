#!/usr/bin/env python3
"""How soon the server serves again after its web server's child is killed under load, on
embedded Firebird and on MariaDB: the launcher starts real Apache with mod_quarn on a store of
some size, clients keep calling GetZEN_Folders (JSON, access control "None") on as many
connections as asked, the child is killed with SIGKILL, and Apache starts another. Per kill:

  back     seconds from the kill to the first good answer of a call sent after it
  all      seconds from the kill until every client has had a good answer again
  start    seconds of the new child from "XApp Starting" to "Startup Completed" (the
           application log's own clock, whole seconds)
  steps    the new child's start step by step, in milliseconds, as its log gives them
           ("Start steps (ms): ..."), and the work it left for after the start ("Work after
           the start (ms): ...")

After each kill it says who was last back and why: the writers' and the readers' call times
in the 15 seconds before the kill, the writers' adds over the minute before it (how long an
add takes under this load anyway, the calls the kill cut included) beside their first and
second adds after it, and the clients last to have a good answer, each with its calls
around the kill (what "all" waits on). A writer is back once an add it sent after the kill
is answered, so "all" is never shorter than the longest add under load: compare the two.
With --writer-folders own each writer adds into a folder of its own instead of the one the
readers read.

Before each kill the file cache may be filled with many files (--cache-files) and background
scripts left at work (--tasks): the new child's start empties the one and finishes the other.

and, before the first kill, the calls per second the clients get (the default path under
load). The target of "back" is cTargetSeconds; a full run fails when the median misses it by
more than threefold (bench/ratio_check.py), any run when a child never came back.

    python3 bench/child_restart_bench.py --build build                 # both engines, 3 kills
    python3 bench/child_restart_bench.py --build build --engines firebird --kills 5
    python3 bench/child_restart_bench.py --build build --quick         # the test run

Every address is 127.0.0.1; every loop is bounded in count and time; the launcher, its web
server and the MariaDB server are stopped by their ids, whatever happens.
"""
import argparse
import os
import signal
import statistics
import sys
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from ratio_check import check_ratio  # noqa: E402
from reliability_bench import (FaultServer, MariaDB, NotRun, folder_record, item_record, json_call, post,  # noqa: E402
                               script_body, succeeded)

# Seconds from a child's kill to good answers again: "within a few seconds".
cTargetSeconds = 3.0


class Load:
    """Clients calling GetZEN_Folders in a loop, each call's start, end and outcome noted."""

    def __init__(self, port, clients, folder, writers=0, writer_folders=None):
        self.port = port
        self.clients = clients
        self.folder = folder
        # The first `writers` clients add items (a revision each) instead of reading, into
        # `folder` or, where given, each into one of `writer_folders` in turn.
        self.writers = writers
        self.writer_folders = writer_folders or [folder]
        self.body = {"Filter": f"GUID = '{folder}'"}
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.calls = []  # (client, sent, answered, good)
        self.failures = {}  # (client, sent) -> what a bad answer said
        self.threads = [threading.Thread(target=self.client, args=(n,), daemon=True) for n in range(clients)]

    def client(self, number):
        for _ in range(10_000_000):
            if self.stop.is_set():
                return
            sent = time.monotonic()
            said = ""
            try:
                if number < self.writers:
                    into = self.writer_folders[number % len(self.writer_folders)]
                    records = [item_record(f"crb-w{number}-{sent:.6f}-{n}", into) for n in range(5)]
                    _, got, said = json_call(self.port, "AddZEN_Items", {"Records": records}, 60)
                    good = succeeded(got)
                else:
                    _, got, said = json_call(self.port, "GetZEN_Folders", self.body, 60)
                    good = succeeded(got) and len(got.get("Records") or []) == 1
            except Exception as e:  # noqa: BLE001 - a call that broke is a bad answer
                good, said = False, repr(e)
            with self.lock:
                self.calls.append((number, sent, time.monotonic(), good))
                if not good:
                    self.failures[(number, sent)] = said
            if not good:
                self.stop.wait(0.05)

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for t in self.threads:
            t.join(90)

    def good_since(self, since):
        with self.lock:
            return [c for c in self.calls if c[3] and c[1] >= since]

    def rate(self, seconds):
        """Good reads per second over the next `seconds`."""
        begin = time.monotonic()
        self.stop.wait(seconds)
        reads = [c for c in self.good_since(begin) if c[0] >= self.writers]
        return len(reads) / max(time.monotonic() - begin, 1e-9)


def start_seconds(server, child):
    """Seconds from "XApp Starting" to "Startup Completed" of the latest start in the
    application log (whole seconds of its clock), or None."""
    lines = log_lines(server)
    begun = None
    for line in lines:
        stamp = line[:8]
        if "XApp Starting" in line:
            begun = stamp
        elif "Startup Completed" in line and begun:
            ended = stamp
    try:
        def secs(s):
            h, m, x = s.split(":")
            return int(h) * 3600 + int(m) * 60 + int(x)
        return (secs(ended) - secs(begun)) % 86400
    except Exception:  # noqa: BLE001 - no such lines
        return None


def late(load, killed, writers, settled, shown=4):
    """Who was last back after the kill, and why: the writers' and the readers' call times in
    the 15 seconds before it, then the `shown` clients last to have a good answer to a call
    sent after it, each with its calls from a second before the kill (sent..answered, seconds
    from the kill, and what a bad one got)."""
    with load.lock:
        calls = list(load.calls)
        failures = dict(load.failures)
    for kind, who in (("writers", range(writers)), ("readers", range(writers, load.clients))):
        took = sorted(c[2] - c[1] for c in calls if c[0] in who and c[3] and killed - 15 <= c[1] and c[2] < killed)
        if took:
            print(f"  before the kill, {kind}' good calls: {len(took)}, median {statistics.median(took):.2f} s, "
                  f"longest {took[-1]:.2f} s", flush=True)
    if writers:
        # The writers' pace before the kill over a longer time, as a call after the kill is
        # measured against it: the adds answered in the last 60 s since `settled` (the load's
        # start, or the moment every client was back from the kill before), a call cut by the
        # kill counted as long as it had run, and what each writer waited for one on average.
        span = 60.0
        since = max(killed - span, settled)
        done = [c for c in calls if c[0] < writers and c[3] and since <= c[2] < killed]
        cut = [killed - c[1] for c in calls if c[0] < writers and not c[3] and c[2] >= killed and c[1] < killed]
        if since < killed:
            took = sorted([c[2] - c[1] for c in done] + cut)
            each = writers * (killed - since) / len(done) if done else float("inf")
            print(f"  before the kill, the writers' adds over {killed - since:.0f} s: {len(done)} answered "
                  f"(one every {each:.1f} s a writer), times median {statistics.median(took) if took else 0:.1f} s, "
                  f"longest {took[-1] if took else 0:.1f} s; {len(cut)} cut by the kill after "
                  f"{', '.join(f'{c:.1f}' for c in sorted(cut))} s", flush=True)
        # Each writer's first and second add sent after the kill: how long each took.
        rounds = ([], [])
        for n in range(writers):
            mine = sorted((c for c in calls if c[0] == n and c[3] and c[1] >= killed), key=lambda c: c[1])
            for k, c in enumerate(mine[:2]):
                rounds[k].append(c[2] - c[1])
        for k, took in enumerate(rounds):
            if took:
                print(f"  after the kill, the writers' {('first', 'second')[k]} adds: {len(took)}, median "
                      f"{statistics.median(took):.1f} s, longest {max(took):.1f} s", flush=True)
    firsts = {}
    for n in range(load.clients):
        good = [c[2] for c in calls if c[0] == n and c[3] and c[1] >= killed]
        firsts[n] = min(good) - killed if good else float("inf")
    for n in sorted(firsts, key=firsts.get, reverse=True)[:shown]:
        mine = [c for c in calls if c[0] == n and c[2] >= killed - 1][:5]
        said = [f"{c[1] - killed:+.1f}..{c[2] - killed:+.1f} "
                f"{'ok' if c[3] else 'bad: ' + str(failures.get((n, c[1]), ''))[:80]}" for c in mine]
        print(f"  last back: client {n} ({'writer' if n < writers else 'reader'}) at {firsts[n]:.1f} s: "
              f"{'; '.join(said)}", flush=True)


def log_lines(server):
    folder = server.data + "/logs/Quarn"
    lines = []
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        with open(os.path.join(folder, name), errors="replace") as f:
            lines += f.read().splitlines()
    return lines


def step_times(server):
    """The latest start's "Start steps (ms): ..." and "Work after the start (ms): ..." texts
    (None for one not in the log)."""
    steps = after = None
    for line in log_lines(server):
        for mark, kind in (("Start steps (ms): ", "steps"), ("Work after the start (ms): ", "after")):
            at = line.find(mark)
            if at >= 0:
                if kind == "steps":
                    steps, after = line[at + len(mark):].strip(), None
                else:
                    after = line[at + len(mark):].strip()
    return steps, after


def cache_folders(server):
    """The web server's file cache folders ("FileCache" in each "_...Cache" of the data folder)."""
    found = []
    for root, dirs, _ in os.walk(server.work):
        for d in dirs:
            if d.startswith("_") and d.endswith("Cache"):
                found.append(os.path.join(root, d, "FileCache"))
        if root.count(os.sep) - server.work.count(os.sep) > 3:
            dirs[:] = []
    return found


def fill_cache(server, files):
    """`files` small files in folders of 100 in the file cache, as uploads cut short leave them
    (owned by the web server's user, as its own are)."""
    for cache in cache_folders(server):
        owner = os.stat(os.path.dirname(cache))
        os.makedirs(cache, mode=0o700, exist_ok=True)
        made = [cache]
        for n in range(files):
            folder = os.path.join(cache, f"crb{n // 100:06d}")
            if n % 100 == 0:
                os.makedirs(folder, mode=0o700, exist_ok=True)
                made.append(folder)
            path = os.path.join(folder, f"part{n % 100}")
            with open(path, "wb") as f:
                f.write(b"x" * 512)
            made.append(path)
        if os.geteuid() == 0:
            for path in made:
                os.chown(path, owner.st_uid, owner.st_gid)


def leave_tasks(port, tasks):
    """`tasks` background scripts sent, each long enough to be at work (or waiting) at the kill."""
    sent = 0
    refused = None
    for n in range(tasks):
        groups = [[f"crb-t{n}-{time.monotonic_ns()}-{g}-{i}" for i in range(20)] for g in range(50)]
        outcome, status, _, body = post(port, "/quarn/ExecuteScriptAsync?SessionID=local", script_body(groups),
                                        "application/zip", 60)
        if outcome == "answered" and b"<TaskGUID>" in (body or b""):
            sent += 1
        elif refused is None:
            refused = f"{outcome} {status} {(body or b'')[:200]!r}"
    if refused:
        print(f"  a background script was not taken: {refused}", flush=True)
    return sent


def fill(port, folders, items):
    """`folders` folders and `items` items (with a revision each), in batches."""
    root = json_call(port, "AddZEN_Folders", {"Records": [folder_record("crb-root")]}, 300)[1]
    if not succeeded(root):
        raise RuntimeError(f"cannot add a folder: {root}")
    base = root["MethodResult"]["Results"][0]["GUID"]
    batch = 500
    for start in range(0, folders, batch):
        records = [folder_record(f"crb-f{n}", base) for n in range(start, min(start + batch, folders))]
        got = json_call(port, "AddZEN_Folders", {"Records": records}, 300)[1]
        if not succeeded(got):
            raise RuntimeError(f"cannot add folders: {got}")
    for start in range(0, items, batch):
        records = [item_record(f"crb-i{n}", base) for n in range(start, min(start + batch, items))]
        got = json_call(port, "AddZEN_Items", {"Records": records}, 300)[1]
        if not succeeded(got):
            raise RuntimeError(f"cannot add items: {got}")
    return base


def measure(a, server, engine):
    """The kills on one started server: a list of (back, all, start) and the calls per second."""
    base = fill(server.port, a.folders, a.items)
    own = None
    if a.writer_folders == "own":
        # A folder of its own for each writer, under the filled one.
        got = json_call(server.port, "AddZEN_Folders",
                        {"Records": [folder_record(f"crb-wf{n}", base) for n in range(a.writers)]}, 300)[1]
        if not succeeded(got):
            raise RuntimeError(f"cannot add the writers' folders: {got}")
        own = [r["GUID"] for r in got["MethodResult"]["Results"]]
    figures = []
    with Load(server.port, a.clients, base, a.writers, own) as load:
        settled = time.monotonic()
        per_second = load.rate(a.warm)
        for kill in range(a.kills):
            if a.cache_files:
                fill_cache(server, a.cache_files)
            left = leave_tasks(server.port, a.tasks) if a.tasks else 0
            child = server.child()
            if not child:
                raise RuntimeError("no web server child found")
            os.kill(child, signal.SIGKILL)
            killed = time.monotonic()
            back = every = None
            for _ in range(int(a.limit * 10)):
                good = load.good_since(killed)
                if good and back is None:
                    back = min(c[2] for c in good) - killed
                if len({c[0] for c in good}) == a.clients:
                    every = max(min(c[2] for c in good if c[0] == n) for n in range(a.clients)) - killed
                    break
                if time.monotonic() - killed > a.limit:
                    break
                time.sleep(0.1)
            late(load, killed, a.writers, settled)
            settled = killed + (every if every is not None else a.limit)
            started = start_seconds(server, child)
            figures.append((back, every, started))
            shown = lambda s: "never" if s is None else f"{s:.1f} s"  # noqa: E731
            print(f"{engine}: kill {kill + 1}: back {shown(back)}, all {a.clients} clients {shown(every)}, "
                  f"start {'?' if started is None else str(started) + ' s'}"
                  f"{f', {left} background scripts at work' if a.tasks else ''}", flush=True)
            # The work after the start is logged once it is done.
            for _ in range(300):
                steps, after = step_times(server)
                if after is not None:
                    break
                time.sleep(0.1)
            print(f"{engine}:   start steps (ms): {steps or '?'}", flush=True)
            print(f"{engine}:   work after the start (ms): {after or '?'}", flush=True)
            # The next kill once the child serves everybody.
            load.stop.wait(1.0)
    return figures, per_second


def run_engine(a, engine, cleanups):
    db = None
    if engine == "mariadb":
        db = MariaDB(a.build)
        cleanups.append(db.close)
        db.install()
        db.start()
        db.create_user()
    server = FaultServer(a.build, "child_restart_bench", a.threads)
    cleanups += [server.remove, server.stop]
    if db:
        server.configure(db.data_source())
    if not server.start(300):
        raise RuntimeError("the server did not start:\n" + server.output())
    try:
        return measure(a, server, engine)
    finally:
        server.stop()
        if db:
            db.close()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default="build")
    p.add_argument("--engines", default="firebird,mariadb")
    p.add_argument("--clients", type=int, default=64)
    p.add_argument("--threads", type=int, default=128, help="the web server's threads")
    p.add_argument("--folders", type=int, default=20000)
    p.add_argument("--items", type=int, default=5000)
    p.add_argument("--writers", type=int, default=8, help="clients that add items instead of reading")
    p.add_argument("--writer-folders", choices=("one", "own"), default="one",
                   help="the writers add into the one folder the readers read, or each into a folder of its own")
    p.add_argument("--cache-files", type=int, default=0, help="files put in the file cache before each kill")
    p.add_argument("--tasks", type=int, default=0, help="background scripts sent before each kill")
    p.add_argument("--kills", type=int, default=3)
    p.add_argument("--warm", type=float, default=5.0, help="seconds of load before the first kill")
    p.add_argument("--limit", type=float, default=120.0, help="seconds a kill is waited for")
    p.add_argument("--quick", action="store_true", help="small store, 16 clients, one kill per engine")
    a = p.parse_args()
    if a.quick:
        a.clients, a.writers, a.threads, a.folders, a.items, a.kills, a.warm = 16, 2, 32, 1000, 200, 1, 2.0
    cleanups = []
    failed = False
    try:
        for engine in [e.strip() for e in a.engines.split(",") if e.strip()]:
            try:
                figures, per_second = run_engine(a, engine, cleanups)
            except NotRun as e:
                print(f"{engine}: not run ({e})")
                if os.environ.get("QUARN_REQUIRE_REAL_PARTS", "") not in ("", "0"):
                    failed = True
                continue
            backs = [f[0] for f in figures]
            median = statistics.median([b if b is not None else float("inf") for b in backs])
            starts = [f[2] for f in figures if f[2] is not None]
            print(f"{engine}: GetZEN_Folders under load {per_second:.0f} calls/s on {a.clients} clients; "
                  f"start median {statistics.median(starts) if starts else '?'} s", flush=True)
            failed = not check_ratio(f"{engine}: seconds back after a kill, median", median, cTargetSeconds) or failed
    except Exception:  # noqa: BLE001 - the bench's own failure
        traceback.print_exc()
        failed = True
    finally:
        for cleanup in reversed(cleanups):
            try:
                cleanup()
            except Exception:  # noqa: BLE001
                traceback.print_exc()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
