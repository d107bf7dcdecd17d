#!/usr/bin/env python3
"""Quarn through faults of its parts, on loopback: the launcher starts real Apache with
mod_quarn (on embedded Firebird, and on a private MariaDB server that this script starts),
clients add folders and items in batches, release revisions, upload images and run scripts,
and each fault is caused on the real part while they do. One line a fault, then a summary:

  1. full volume: the data folder on a small tmpfs whose free space flips between 0 and
     4 MiB every few seconds; then space is freed. Child exits, requests never answered
     (the client's timeout), seconds until GetZEN_ItemRevisions, GetZEN_ItemCount,
     GetZEN_ItemRevisionCount, GetZEN_Folders and a new add answer normally, acknowledged
     adds not found by a read, acknowledged releases and images whose download is not byte
     for byte what was sent.
  2. read-only volume: the data volume remounted read-only and back (where the system
     refuses the remount because the server holds files open for writing, a read-only
     mount of the folder stacked over it, which new files meet but open ones do not): the
     answers while read-only, seconds to normal after.
  3. MariaDB killed (kill -9) and restarted under load: the failures' answers meanwhile and
     how many of them say something in a driver's words (its exception's class or its own
     text, rather than the server's sentence), seconds to normal once it is back, successes
     without a GUID, acknowledged adds not stored.
  4. MariaDB's max_prepared_stmt_count lowered under load: the same figures.
  5. the server started while the database refuses, then the database back: whether the
     launcher's first start stopped and said why (where it tried and the engine's reason,
     never the password), what the web server run by itself (a site's own Apache, with the
     launcher's command line) answered meanwhile, and the seconds to normal answers once the
     database is back, by the same child (no restart).
  6. two servers on one store: the first runs a long background script while the second
     starts. Whether the script was declared stopped (it must not be).
  7. the launcher killed with -9 and started again at once: failed starts, seconds down.
  8. kill -9 of Apache's child: seconds to normal answers.
  9. full volume during the row-count collection: a new store (whose sweeper sums and
     collects the kept row counts while rows are added) on a tmpfs whose free space steps
     through 0 - 4 MiB; then space is freed. Requests never answered, child exits, seconds
     until the counts, the reads and an add answer normally.

  B. bounds (with 1-8): B1 items read in pages without an order and ordered by a value they all
     share, on embedded Firebird and MariaDB: rows listed twice or missed; B2 mariadbd stopped
     (SIGSTOP) for a while with a call bound of 3 s: the longest a caller waited, the boot page
     meanwhile; B3 the engine's lock folder on a small full tmpfs, under load and at a start:
     children ended by SIGBUS; B4 signed download URLs fetched across restarts of the web
     server's child: URLs refused; B5 the product library's test program four at a time on two
     cores: runs that died at their end; B6 children that end at each start (killed as soon as
     they begin): whether the launcher kept going (never giving up), the pauses within their
     bound, whether it said why, and that the server serves again once they are left alone.

  O. what deletes leave: an item with everything that may hang on it, a link and a folder,
     deleted by each route (JSON, a script's group) by the local caller of "None", an ordinary
     user under "IDSClient" and her organisation's administrator: child rows left (must be 0);
     adds whose owner is gone answered success, rows the upkeep would remove (must be 0); and
     revisions added while their item is deleted, or items while their folder is, left
     without it (must be 0).

Acknowledged writes not stored or not byte-exact and successes without a GUID must be 0. A
fault's bad figure is printed, not a failure: the script ends with 1 only when it could not
run (the first server did not start, a real part is missing under
QUARN_REQUIRE_REAL_PARTS=1, an error of its own), or when a figure of behaviour of the bounds
block is wrong.

    python3 bench/reliability_bench.py --build build          # by hand: 8 clients, 90 s
    python3 bench/reliability_bench.py --build build --quick  # the test run: about 90 s

The volume faults mount a tmpfs and so need root. Every address is 127.0.0.1; every loop is
bounded in count and time; every process started is stopped by its id, and every mount is
undone, whatever happens.
"""
import argparse
import collections
import glob
import io
import json
import os
import random
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import zipfile

from attack_bench import raw_answer
from bench_server import LaunchedServer, ending_with_this_process, free_port, remove_work, zipped
from release_bench import apache_child, descendants

GENERIC_FOLDER_TYPE = "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B41"
COMPONENT_TYPE = "CB3C11C4-E317-11DF-B822-12313F0024A2"
LIFE_CYCLE = "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B01"
NUMERIC_SCHEME = "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B11"
STOPPED_TEXT = "The server stopped before the script finished."


class NotRun(Exception):
    """A fault that cannot be caused here (a real part missing); its line says why."""


class Unmeasured(Exception):
    """A fault whose figures cannot be had (the server does not answer normally before it
    begins, after an earlier fault); its line says why."""


def require_real_parts():
    return os.environ.get("QUARN_REQUIRE_REAL_PARTS", "") not in ("", "0")


# ---------------------------------------------------------------------------------------
# Requests.

def post(port, target, body, ctype="application/json", timeout=30.0, read_limit=64 << 20):
    """One POST; (outcome, status, head, body): outcome "answered", "hung" (no answer within
    the timeout), "dropped" (the connection closed without an answer) or "refused"."""
    head = (f"POST {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: {ctype}\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
    return _send(port, head + body, timeout, read_limit)


def get(port, target, timeout=30.0, read_limit=64 << 20):
    return _send(port, f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode(),
                 timeout, read_limit)


def _send(port, raw, timeout, read_limit):
    try:
        status, head, body, took = raw_answer(port, raw, timeout=timeout, read_limit=read_limit)
    except OSError:
        return "refused", 0, b"", b""
    if status == 0:
        return ("hung" if took >= timeout - 0.5 else "dropped"), 0, b"", b""
    return "answered", status, head, body


def json_call(port, method, members, timeout=30.0):
    """A JSON web method: (outcome, answer object or None, text of a failure)."""
    outcome, status, _, body = post(port, "/quarn/?cls=json&jsonmethod=" + method, json.dumps(members).encode(),
                                    timeout=timeout)
    if outcome != "answered":
        return outcome, None, outcome
    try:
        got = json.loads(body)
    except ValueError:
        return "answered", None, f"HTTP {status}: {body[:120].decode('utf-8', 'replace')}"
    return "answered", got, failure_text(got)


def succeeded(got):
    return isinstance(got, dict) and (got.get("MethodResult") or {}).get("Success") in (1, True)


def failure_text(got):
    """What a failed JSON answer says (its method result's message, else its first result's)."""
    if not isinstance(got, dict):
        return ""
    result = got.get("MethodResult") or {}
    text = result.get("Message") or ""
    if not text:
        for entry in result.get("Results") or []:
            if isinstance(entry, dict) and entry.get("Message"):
                text = entry["Message"]
                break
    if not text and "__errorcode__" in json.dumps(got):
        text = json.dumps(got)[:160]
    return text


# What a driver or an engine says, never the server itself: an answer holding one of these says
# what happened in the driver's words (its exception's class, its own message or number).
DRIVERS_WORDS = ("EZSQLException", "EFirebirdError", "EPVXException", "Exception - ", "Invalid connection to",
                 "Cannot connect to MySQL", "Lost connection", "gone away", "Can't connect", "ISC ERROR", "Failed ping")


def drivers_words(text):
    """Whether an answer's text (its whole body) says something in a driver's words."""
    return any(w in text for w in DRIVERS_WORDS)


def short(text, limit=110):
    text = " ".join(str(text).split())
    return text if len(text) <= limit else text[:limit - 3] + "..."


def folder_record(hrid, parent=None):
    record = {"HRID": hrid, "FolderTypeGUID": GENERIC_FOLDER_TYPE}
    if parent:
        record["ParentFolderGUID"] = parent
    return record


def item_record(hrid, folder):
    return {"HRID": hrid, "FolderGUID": folder, "ContentTypeGUID": COMPONENT_TYPE, "LifeCycleDefinitionGUID": LIFE_CYCLE,
            "RevisionNamingSchemeGUID": NUMERIC_SCHEME, "Revisions": [{"RevisionId": "1", "RevisionIdLevels": ["1"]}]}


def script_body(groups, folder_type=GENERIC_FOLDER_TYPE):
    """A script zip: each group (a list of folder HRIDs) adds its folders in one command."""
    parts = []
    for g, hrids in enumerate(groups):
        records = "".join(f"<ZEN_Folder><HRID>{h}</HRID><FolderTypeGUID>{folder_type}</FolderTypeGUID></ZEN_Folder>"
                          for h in hrids)
        parts.append(f"<Group><HRID>g{g}</HRID><Commands><Command><Operation>AddZEN_Folders</Operation>"
                     f"<Records>{records}</Records></Command></Commands></Group>")
    script = ("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ExecuteScript><SessionHandle>local</SessionHandle>"
              f"<AtomicGroups>{''.join(parts)}</AtomicGroups></ExecuteScript>\n")
    return zipped([("ExecuteScript.xml", script)])


# ---------------------------------------------------------------------------------------
# The parts: the launched server, the volume, the MariaDB server.

class FaultServer(LaunchedServer):
    """The launched server, started (and started again) by the steps of LaunchedServer; before
    its first start a volume may be mounted for its data folder, and `configure` may put
    another store in place of the embedded one."""

    def __init__(self, build, name, threads=16):
        super().__init__(build, name, threads)
        self.data = self.work + "/data"
        self.make_folder()
        # The web server's processes of launchers killed with -9: stopped at the end.
        self.orphans = []

    def configure(self, data_source):
        """The settings the launcher writes, with `data_source` (the keys of a [DataSource]
        section) in place of the embedded store."""
        self.launch(["--configure-only"])
        try:
            self.process.wait(120)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        settings_file = self.work + "/LocalQuarn.ini"
        if not os.path.exists(settings_file):
            raise RuntimeError("the launcher wrote no settings:\n" + self.output())
        with open(settings_file) as f:
            text = f.read()
        section = "[DataSource]\n" + "".join(f"{k}={v}\n" for k, v in data_source) + "\n"
        text, n = re.subn(r"(?ms)^\[DataSource\]\n.*?(?=^\[|\Z)", lambda _: section, text)
        if n != 1:
            raise RuntimeError("the settings have no [DataSource] section")
        # Rewritten in place: the file keeps its owner and mode (0600).
        with open(settings_file, "w") as f:
            f.write(text)

    def start(self, seconds):
        """Starts the launcher; whether it said it listens within `seconds`."""
        self.launch(["--start-timeout", str(max(int(seconds), 1))])
        return self.listening(seconds)

    def why_not_started(self):
        """What the latest start said of its failure: the launcher's own complaint and the web
        server's, else its last line."""
        lines = [line.strip() for line in self.output().splitlines() if line.strip()]
        told = [line for line in lines if re.match(r"quarn-server:|httpd .*already running|\(\d+\)|AH\d+:", line)]
        return short(" / ".join(told[:2]) if told else (lines or ["no output"])[-1], 200)

    def child(self):
        return apache_child(self.process.pid) if self.process and self.process.poll() is None else None

    def kill_launcher(self):
        """kill -9 of the launcher; the web server it started is left running (and
        remembered, to be stopped at the end)."""
        self.orphans += [p for p in descendants(self.process.pid) if p not in self.orphans]
        self.process.kill()
        self.process.wait()

    def stop(self):
        super().stop()
        stop_pids(self.orphans)

    def remove(self):
        remove_work(self.work)


def stop_pids(pids, seconds=30):
    """SIGTERM to each process still running (then SIGKILL after `seconds`)."""
    alive = []
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
            alive.append(pid)
        except OSError:
            pass
    deadline = time.monotonic() + seconds
    while alive and time.monotonic() < deadline:
        alive = [p for p in alive if os.path.exists(f"/proc/{p}") and not zombie(p)]
        time.sleep(0.2)
    for pid in alive:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def zombie(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


class Volume:
    """A tmpfs of its own for a data folder; `read_only` and `writable` turn it read-only and
    back; `undo` unmounts whatever is mounted."""

    def __init__(self, size):
        self.size = size
        self.path = None
        self.mounts = 0
        self.stacked = False
        self.error = ""

    def mount(self, server):
        os.makedirs(server.data, exist_ok=True)
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={self.size},mode=0755", "tmpfs", server.data],
                              capture_output=True, text=True)
        if done.returncode == 0:
            self.path, self.mounts = server.data, 1
        else:
            self.error = done.stderr.strip()

    def read_only(self):
        """Turns the volume read-only; the way it was done."""
        done = subprocess.run(["mount", "-o", "remount,ro", self.path], capture_output=True, text=True)
        if done.returncode == 0:
            return "remounted read-only"
        busy = ("the volume is busy: the server holds files open for writing" if "busy" in done.stderr else
                short(done.stderr.strip() or f"mount ended with {done.returncode}", 80))
        bound = subprocess.run(["mount", "--bind", self.path, self.path], capture_output=True, text=True)
        if bound.returncode != 0:
            raise NotRun("cannot remount read-only (" + busy + ") nor bind: " + bound.stderr.strip())
        self.mounts += 1
        self.stacked = True
        ro = subprocess.run(["mount", "-o", "remount,bind,ro", self.path], capture_output=True, text=True)
        if ro.returncode != 0:
            raise NotRun("cannot make the stacked mount read-only: " + ro.stderr.strip())
        return (f"the remount was refused ({busy}): a read-only mount stacked over the folder, which new files "
                f"meet and files open already do not")

    def writable(self):
        if self.stacked:
            if subprocess.run(["umount", self.path], capture_output=True).returncode == 0:
                self.mounts -= 1
                self.stacked = False
        else:
            subprocess.run(["mount", "-o", "remount,rw", self.path], capture_output=True)

    def undo(self):
        for _ in range(self.mounts):
            if subprocess.run(["umount", self.path], capture_output=True).returncode != 0:
                subprocess.run(["umount", "-l", self.path], capture_output=True)
        self.mounts = 0


class MariaDB:
    """A private MariaDB server for the bench: a data folder of its own (a copy of the one
    the tests installed in the build, else installed afresh), 127.0.0.1 and a Unix socket,
    and a user with a random password. It can be killed and started again on its data."""

    def __init__(self, build):
        self.build = build
        self.install_db = self.program("QUARN_MARIADB_INSTALL_DB", ["mariadb-install-db", "mysql_install_db"])
        self.server = self.program("QUARN_MARIADBD", ["mariadbd", "mysqld"])
        self.client = self.program("", ["mariadb", "mysql"])
        if not (self.install_db and self.server and self.client):
            raise NotRun("MariaDB is not installed (mariadb-install-db, mariadbd and mariadb are needed)")
        self.folder = tempfile.mkdtemp(prefix="quarn-reliability-mariadb-")
        self.socket = self.folder + "/sock"
        self.port = free_port()
        self.process = None
        self.log = open(os.devnull, "w")
        self.user = "quarn_bench"
        self.password = secrets.token_hex(12)
        self.database = "quarn_reliability"

    @staticmethod
    def program(variable, names):
        chosen = os.environ.get(variable) if variable else None
        for name in ([chosen] if chosen else []) + names:
            found = shutil.which(name) or shutil.which(name, path="/usr/sbin:/usr/libexec:/usr/bin")
            if found:
                return found
        return None

    def install(self):
        for copy in sorted(glob.glob(os.path.join(self.build, "mariadb-installed", "*", "data", "mysql"))):
            done = subprocess.run(["cp", "-a", "--sparse=always", os.path.dirname(copy), self.folder + "/data"],
                                  capture_output=True, timeout=120)
            if done.returncode == 0:
                return
            shutil.rmtree(self.folder + "/data", ignore_errors=True)
        args = [self.install_db, "--no-defaults", "--datadir=" + self.folder + "/data",
                "--auth-root-authentication-method=normal", "--skip-test-db", "--skip-name-resolve",
                "--tmpdir=" + self.folder]
        if os.geteuid() == 0:
            args.append("--user=root")
        with open(self.folder + "/install.log", "w") as log:
            done = subprocess.run(args, stdout=log, stderr=subprocess.STDOUT, timeout=180)
        if done.returncode != 0:
            raise NotRun("mariadb-install-db failed: " + open(self.folder + "/install.log").read()[-400:])

    def start(self, seconds=90):
        """Starts the server on its data folder and port; waits until root can log in."""
        args = [self.server, "--no-defaults", "--datadir=" + self.folder + "/data", "--socket=" + self.socket,
                f"--port={self.port}", "--bind-address=127.0.0.1", "--pid-file=" + self.folder + "/mariadbd.pid",
                "--log-error=" + self.folder + "/error.log", "--tmpdir=" + self.folder, "--lower-case-table-names=1",
                "--character-set-server=utf8mb4", "--collation-server=utf8mb4_general_ci", "--skip-name-resolve",
                "--max-connections=400", "--performance-schema=OFF", "--innodb-buffer-pool-size=128M",
                "--innodb-flush-log-at-trx-commit=2", "--innodb-doublewrite=0", "--innodb-flush-method=nosync",
                "--innodb-lock-wait-timeout=10"]
        if os.geteuid() == 0:
            args.append("--user=root")
        self.log.close()
        self.log = open(self.folder + "/server.log", "a")
        # SIGKILL: a server the bench stopped (SIGSTOP) acts on no other signal.
        self.process = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                        preexec_fn=ending_with_this_process(signal.SIGKILL))
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                break
            if os.path.exists(self.socket) and self.sql("SELECT 1", check=False) is not None:
                return
            time.sleep(0.1)
        raise RuntimeError("mariadbd did not start: " + open(self.folder + "/error.log").read()[-600:])

    def sql(self, statement, check=True):
        """The rows of a statement run as root over the socket (None on failure unless
        `check`)."""
        done = subprocess.run([self.client, "--no-defaults", "-uroot", "--socket=" + self.socket, "-N", "-B", "-e",
                               statement], capture_output=True, text=True, timeout=30)
        if done.returncode != 0:
            if check:
                raise RuntimeError(f"mariadb: {statement[:60]}: {done.stderr.strip()}")
            return None
        return [line.split("\t") for line in done.stdout.splitlines()]

    def create_user(self):
        for host in ("127.0.0.1", "localhost"):
            account = f"'{self.user}'@'{host}'"
            self.sql(f"CREATE USER {account} IDENTIFIED BY '{self.password}'")
            self.sql(f"GRANT ALL PRIVILEGES ON *.* TO {account}")

    def data_source(self):
        return [("DataSourceType", "MySQL"), ("DBLocation", f"127.0.0.1:{self.port}"), ("User", self.user),
                ("Password", self.password), ("DatabaseName", self.database)]

    def kill(self):
        """kill -9 of the server."""
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait(30)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(30)
        self.process = None
        self.log.close()

    def close(self):
        self.stop()
        shutil.rmtree(self.folder, ignore_errors=True)


# ---------------------------------------------------------------------------------------
# The load: clients that write, and what was acknowledged.

class Work:
    """The writes of clients against one server, with what each answer said: acknowledged
    folders and items (HRID to GUID), releases and images (with the bytes sent), failures by
    their text, requests never answered, successes without a GUID."""

    def __init__(self, server, tag, timeout):
        self.server = server
        self.tag = tag
        self.timeout = timeout
        self.lock = threading.Lock()
        self.serial = 0
        self.outcomes = collections.Counter()
        self.failures = collections.Counter()
        # Answers (whole bodies) in a driver's words, by their first such text.
        self.drivers = collections.Counter()
        self.folders, self.items = {}, {}
        self.releases, self.images = [], []
        self.no_guid = 0
        self.released_state = None
        self.base_folder = self.base_item = None

    def next(self):
        with self.lock:
            self.serial += 1
            return f"{self.tag}-{self.serial}"

    def note(self, outcome, text="", body=""):
        """An answer's outcome; `body` is the whole answer, looked through for a driver's words."""
        with self.lock:
            self.outcomes[outcome] += 1
            if outcome == "failed":
                self.failures[short(text or "(no message)", 100)] += 1
        self.heard(body or text)

    def heard(self, whole):
        """Counts an answer (its whole text) that says something in a driver's words."""
        if not whole or not drivers_words(whole):
            return
        found = min(whole.find(w) for w in DRIVERS_WORDS if w in whole)
        with self.lock:
            self.drivers[short(whole[max(found - 20, 0):found + 90], 110)] += 1

    def drivers_figure(self):
        """The answers in a driver's words: how many, and the commonest."""
        n = sum(self.drivers.values())
        common = "; ".join(f"{k} x \"{t}\"" for t, k in self.drivers.most_common(2))
        return f"{n}" + (f" ({common})" if n else "")

    def setup(self):
        """A folder and an item of this work, for the items to go under and the reads to
        find; the Released state."""
        port = self.server.port
        outcome, got, text = json_call(port, "AddZEN_Folders", {"Records": [folder_record(self.tag + "-base")]}, 120)
        if not succeeded(got):
            raise Unmeasured(f"cannot add the base folder: {text}")
        self.base_folder = got["MethodResult"]["Results"][0]["GUID"]
        outcome, got, text = json_call(port, "AddZEN_Items", {"Records": [item_record(self.tag + "-base",
                                                                                        self.base_folder)]}, 120)
        if not succeeded(got):
            raise Unmeasured(f"cannot add the base item: {text}")
        self.base_item = got["MethodResult"]["Results"][0]["GUID"]
        outcome, got, text = json_call(port, "GetZEN_LifeCycleStates", {}, 120)
        self.released_state = next((r["GUID"] for r in (got or {}).get("Records") or [] if r.get("HRID") == "Released"),
                                   None)
        if not self.released_state:
            raise Unmeasured(f"no Released state: {text}")

    def add(self, method, records, into):
        """One add of records; the acknowledged ones go into `into` (HRID to GUID)."""
        outcome, got, text = json_call(self.server.port, method, {"Records": records}, self.timeout)
        if outcome != "answered":
            self.note(outcome)
            return None
        if not succeeded(got):
            self.note("failed", text, json.dumps(got, ensure_ascii=False) if got is not None else text)
            return None
        results = got["MethodResult"].get("Results") or []
        guids = [r.get("GUID") if isinstance(r, dict) else None for r in results]
        with self.lock:
            if len(guids) != len(records) or not all(guids):
                self.no_guid += 1
            for record, guid in zip(records, guids + [None] * len(records)):
                into[record["HRID"]] = guid or ""
        self.note("ok")
        return guids

    def add_folders(self, batch):
        self.add("AddZEN_Folders", [folder_record(self.next()) for _ in range(batch)], self.folders)

    def add_items(self, batch):
        self.add("AddZEN_Items", [item_record(self.next(), self.base_folder) for _ in range(batch)], self.items)

    def run_script(self, batch):
        hrids = [self.next() for _ in range(batch)]
        outcome, status, _, body = post(self.server.port, "/quarn/ExecuteScript", script_body([hrids]),
                                        "application/zip", self.timeout)
        if outcome != "answered":
            self.note(outcome)
            return
        text = body.decode("utf-8", "replace")
        if "<Success>true</Success>" in text[:600]:
            with self.lock:
                for h in hrids:
                    self.folders[h] = None  # stored by a script: the answer names no GUID here
            self.note("ok")
        else:
            found = re.search(r"<Message>([^<]*)</Message>", text)
            self.note("failed", found.group(1) if found else text[:100], text)

    def release(self, rng):
        guids = self.add("AddZEN_Items", [item_record(self.next(), self.base_folder)], self.items)
        if not guids or not guids[0]:
            return
        outcome, got, text = json_call(self.server.port, "GetZEN_ItemRevisions", {"Filter": f"ItemGUID = '{guids[0]}'"},
                                       self.timeout)
        records = (got or {}).get("Records") or []
        if outcome != "answered" or not records:
            self.note(outcome if outcome != "answered" else "failed", text or "the new item has no revision",
                      json.dumps(got, ensure_ascii=False) if got is not None else "")
            return
        revision = records[0]["GUID"]
        payload = rng.randbytes(rng.randrange(4096, 65536))
        xml = ("<?xml version=\"1.0\"?>\n<ReleaseItemRevision><ReleaseInfo><ItemRevisionGUID>" + revision +
               "</ItemRevisionGUID><SessionHandle>local</SessionHandle><UpdateItemRevision><ZEN_ItemRevision><GUID>" +
               revision + "</GUID><LifeCycleStateGUID>" + self.released_state + "</LifeCycleStateGUID>"
               "</ZEN_ItemRevision></UpdateItemRevision></ReleaseInfo></ReleaseItemRevision>\n")
        body = zipped([("Release.xml", xml), ("Files/Docs/payload.bin", payload)])
        self.upload("/quarn/ReleaseItemRevision", body, self.releases, (revision, payload))

    def upload_image(self, rng):
        key = self.next() + ".png"
        data = b"\x89PNG\r\n\x1a\n" + rng.randbytes(rng.randrange(1024, 32768))
        self.upload(f"/quarn/UploadImage?sessionhandle=local&key={key}", data, self.images, (key, data))

    def upload(self, target, body, acknowledged, entry):
        """A release or image upload; `entry` goes into `acknowledged` when it answers "OK"."""
        outcome, status, _, reply = post(self.server.port, target, body, "application/octet-stream", self.timeout)
        if outcome != "answered":
            self.note(outcome)
        elif reply == b"OK":
            with self.lock:
                acknowledged.append(entry)
            self.note("ok")
        else:
            self.note("failed", reply[:100].decode("utf-8", "replace"), reply[:4096].decode("utf-8", "replace"))

    def run(self, clients, seconds, batch, stop=None, ops=("folders", "items", "release", "image", "script")):
        """`clients` threads write for `seconds` (or until `stop` is set); returns them
        started (join with `join`)."""
        until = time.monotonic() + seconds

        def client(number):
            rng = random.Random(number * 7919 + len(self.tag))
            for i in range(100000):
                if time.monotonic() >= until or (stop is not None and stop.is_set()):
                    break
                op = ops[(number + i) % len(ops)]
                try:
                    if op == "folders":
                        self.add_folders(batch)
                    elif op == "items":
                        self.add_items(batch)
                    elif op == "release":
                        self.release(rng)
                    elif op == "image":
                        self.upload_image(rng)
                    else:
                        self.run_script(batch)
                except Exception as e:  # an answer this script did not expect: counted, not fatal
                    self.note("failed", f"unexpected answer: {e}")

        threads = [threading.Thread(target=client, args=(n,), daemon=True) for n in range(clients)]
        for t in threads:
            t.start()
        return threads

    @staticmethod
    def join(threads, seconds):
        deadline = time.monotonic() + seconds
        for t in threads:
            t.join(max(deadline - time.monotonic(), 0.1))
        return sum(t.is_alive() for t in threads)

    # --- what the store holds of it

    def stored(self, method):
        """HRID to GUID of every row of this work's kind (folders or items), read page by page."""
        found, cursor = {}, ""
        for _ in range(1000):
            outcome, got, text = json_call(self.server.port, method,
                                           {"Filter": f"HRID LIKE '{self.tag}-%'", "InputCursor": cursor}, 120)
            if not succeeded(got) or got.get("Records") is None:
                raise RuntimeError(f"{method} did not answer the rows: {outcome} {text}")
            for r in got["Records"]:
                found[r.get("HRID")] = r.get("GUID")
            result = got.get("MethodResult") or {}
            if not result.get("MoreDataAvailable"):
                break
            cursor = result.get("OutputCursor", "")
        return found

    def download(self, target):
        """The bytes at a target of this server, one redirect followed; None on failure."""
        for _ in range(2):
            outcome, status, head, body = get(self.server.port, target, 120)
            if outcome != "answered":
                return None
            if status in (301, 302, 303, 307):
                found = re.search(rb"\r\nLocation:\s*(\S+)", head, re.I)
                if not found:
                    return None
                target = re.sub(r"^https?://[^/]+", "", found.group(1).decode())
                continue
            return body if status == 200 else None
        return None

    def verdict(self, back):
        """The figures of what was acknowledged, once the server is back to normal (else
        nothing can be read back): (text, writes lost)."""
        if back is None:
            return (f"acknowledged {self.acknowledged()} writes, not checked (the server is not back to normal), "
                    f"successes without a GUID {self.no_guid}"), 0
        missing, inexact = self.check()
        return (f"acknowledged {self.acknowledged()} writes, not stored {missing}, not byte-exact {inexact}, "
                f"successes without a GUID {self.no_guid}"), missing + inexact

    def check(self, limit=300):
        """Acknowledged adds not stored (missing, or under another GUID), and acknowledged
        releases and images whose download is not the bytes sent (up to `limit` of each)."""
        missing = 0
        for method, acked in (("GetZEN_Folders", self.folders), ("GetZEN_Items", self.items)):
            try:
                rows = self.stored(method)
            except RuntimeError as e:
                # Rows no read finds count as not stored; the line below the fault's says why.
                print(f"  {self.tag}: {short(e, 200)}")
                rows = {}
            missing += sum(1 for h, g in acked.items() if h not in rows or (g and rows[h] != g))
        inexact = 0
        for revision, payload in self.releases[:limit]:
            zipped_body = self.download(f"/quarn/DownloadRevision?SessionID=local&RevisionGUID={revision}")
            try:
                with zipfile.ZipFile(io.BytesIO(zipped_body or b"")) as z:
                    names = [n for n in z.namelist() if n.endswith("payload.bin")]
                    same = len(names) == 1 and z.read(names[0]) == payload
            except (zipfile.BadZipFile, KeyError):
                same = False
            inexact += not same
        for key, data in self.images[:limit]:
            outcome, got, text = json_call(self.server.port, "GetZEN_ImageDownloadURLs",
                                           {"ImageKeyList": [key], "SessionHandle": "local"}, 120)
            results = ((got or {}).get("MethodResult") or {}).get("Results") or [{}]
            url = results[0].get("URL") if isinstance(results[0], dict) else ""
            body = self.download(re.sub(r"^https?://[^/]+", "", url)) if url else None
            inexact += body != data
        return missing, inexact

    def acknowledged(self):
        return len(self.folders) + len(self.items) + len(self.releases) + len(self.images)

    def common_failures(self, count=2):
        return "; ".join(f"{n} x \"{t}\"" for t, n in self.failures.most_common(count)) or "none"


def normal_probes(work):
    """The reads and the add that must answer normally after a fault: (name, call)."""
    port = work.server.port

    def heard(got, text):
        work.heard(json.dumps(got, ensure_ascii=False) if got is not None else text)
        return got

    def revisions():
        _, got, text = json_call(port, "GetZEN_ItemRevisions", {"Filter": f"ItemGUID = '{work.base_item}'"}, 10)
        return succeeded(heard(got, text)) and len(got.get("Records") or []) == 1

    def counted(method):
        def call():
            _, got, text = json_call(port, method, {"Filter": ""}, 10)
            return succeeded(heard(got, text))
        return call

    def folders():
        _, got, text = json_call(port, "GetZEN_Folders", {"Filter": f"GUID = '{work.base_folder}'"}, 10)
        return succeeded(heard(got, text)) and len(got.get("Records") or []) == 1

    def add():
        _, got, text = json_call(port, "AddZEN_Folders", {"Records": [folder_record(work.tag + "-probe-" +
                                                                                    secrets.token_hex(4))]}, 10)
        results = ((heard(got, text) or {}).get("MethodResult") or {}).get("Results") or [{}]
        return succeeded(got) and bool(isinstance(results[0], dict) and results[0].get("GUID"))

    return [("GetZEN_ItemRevisions", revisions), ("GetZEN_ItemCount", counted("GetZEN_ItemCount")),
            ("GetZEN_ItemRevisionCount", counted("GetZEN_ItemRevisionCount")), ("GetZEN_Folders", folders),
            ("AddZEN_Folders", add)]


def seconds_to_normal(work, since, limit):
    """Rounds of the probes until one round answers normally throughout, at most `limit`
    seconds after `since`: (seconds, the probes that still failed last)."""
    probes = normal_probes(work)
    failing = [name for name, _ in probes]
    while time.monotonic() - since < limit:
        failing = [name for name, call in probes if not call()]
        if not failing:
            return time.monotonic() - since, []
        time.sleep(0.25)
    return None, failing


def shown_seconds(seconds, failing, limit):
    if seconds is None:
        return f"not within {limit} s (still failing: {', '.join(failing)})"
    return f"{seconds:.1f} s"


class ChildWatch:
    """The web server's children seen while a fault lasts, sampled twice a second."""

    def __init__(self, server):
        self.server = server
        self.seen = set()
        self.stop = threading.Event()
        first = server.child()
        if first:
            self.seen.add(first)
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def watch(self):
        for _ in range(100000):
            if self.stop.wait(0.5):
                break
            child = self.server.child()
            if child:
                self.seen.add(child)

    def exits(self):
        self.stop.set()
        self.thread.join(5)
        child = self.server.child()
        if child:
            self.seen.add(child)
        return max(len(self.seen) - 1, 0)


# ---------------------------------------------------------------------------------------
# The faults. Each returns its figures (a dict) and prints its line.

class Figures:
    """The figures of every fault, for the summary."""

    def __init__(self):
        self.exits = 0
        self.hung = 0
        self.lost = 0
        self.no_guid = 0
        self.declared_stopped = 0
        self.slowest = 0.0
        self.never = []
        self.run, self.not_run = [], []

    def add(self, name, exits=0, hung=0, lost=0, no_guid=0, back=None, back_limit=None):
        self.run.append(name)
        self.exits += exits
        self.hung += hung
        self.lost += lost
        self.no_guid += no_guid
        if back is None and back_limit is not None:
            self.never.append(name)
        elif back is not None:
            self.slowest = max(self.slowest, back)


def settle(a, figures, name, work, watch, left, back):
    """A fault under load is over: the web server's child exits (None: not watched) and what
    was acknowledged, counted for the summary; (exits, text of the acknowledged writes)."""
    exits = watch.exits() if watch else 0
    verdict, lost = work.verdict(back)
    figures.add(name, exits, work.outcomes["hung"] + left, lost, work.no_guid, back, a.limit)
    return exits, verdict


def fill(fd, limit_mib=8192):
    """Writes 1 MiB blocks to the open file until the volume is full (bounded)."""
    block = b"x" * (1 << 20)
    for _ in range(limit_mib):
        try:
            os.write(fd, block)
        except OSError:
            break


def fault_full_volume(a, server, volume, figures):
    """The data folder's free space flipping between 0 and 4 MiB while the clients write."""
    work = Work(server, "RB1", a.timeout)
    work.setup()
    watch = ChildWatch(server)
    filler = os.path.join(server.data, "filler.bin")
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
    flips = 0
    try:
        threads = work.run(a.clients, a.seconds, a.batch)
        until = time.monotonic() + a.seconds
        for _ in range(10000):
            if time.monotonic() >= until:
                break
            fill(fd)  # no space left
            flips += 1
            time.sleep(min(a.flip, max(until - time.monotonic(), 0)))
            size = os.fstat(fd).st_size
            free = os.statvfs(server.data).f_bavail * os.statvfs(server.data).f_frsize
            os.ftruncate(fd, max(size - max((4 << 20) - free, 0), 0))  # 4 MiB free
            os.lseek(fd, 0, os.SEEK_END)
            time.sleep(min(a.flip, max(until - time.monotonic(), 0)))
        left = Work.join(threads, a.timeout + 30)
    finally:
        os.close(fd)
        os.remove(filler)
    freed = time.monotonic()
    back, failing = seconds_to_normal(work, freed, a.limit)
    exits, verdict = settle(a, figures, "full volume", work, watch, left, back)
    o = work.outcomes
    print(f"1 full volume: {a.clients} clients for {a.seconds} s, free space 0 / 4 MiB every {a.flip} s ({flips} "
          f"fills): child exits {exits}, never answered {o['hung']} (dropped {o['dropped']}, refused "
          f"{o['refused']}{', clients still waiting ' + str(left) if left else ''}), normal after space freed "
          f"{shown_seconds(back, failing, a.limit)}; {verdict}; calls {o['ok']} succeeded, {o['failed']} failed: "
          f"{work.common_failures()}")
    return back


def fault_read_only(a, server, volume, figures):
    """The data volume read-only for a while under the clients, and writable again."""
    work = Work(server, "RB2", a.timeout)
    work.setup()
    watch = ChildWatch(server)
    how = volume.read_only()
    try:
        threads = work.run(a.clients, a.ro_seconds, 1)
        left = Work.join(threads, a.ro_seconds + a.timeout + 30)
        during = work.common_failures(3)
    finally:
        volume.writable()
    back, failing = seconds_to_normal(work, time.monotonic(), a.limit)
    exits, verdict = settle(a, figures, "read-only volume", work, watch, left, back)
    o = work.outcomes
    print(f"2 read-only volume ({how}) for {a.ro_seconds} s: answers {o['ok']} succeeded, {o['failed']} failed: "
          f"{during}; never answered {o['hung']}, child exits {exits}; normal after writable "
          f"{shown_seconds(back, failing, a.limit)}; {verdict}")
    return back


def fault_child_killed(a, server, figures):
    """kill -9 of the web server's child."""
    work = Work(server, "RB8", a.timeout)
    work.setup()
    child = server.child()
    if not child:
        raise NotRun("no web server child found")
    os.kill(child, signal.SIGKILL)
    killed = time.monotonic()
    back, failing = seconds_to_normal(work, killed, a.limit)
    after = server.child()
    print(f"8 child killed (kill -9 of {child}): normal after {shown_seconds(back, failing, a.limit)}; "
          f"new child {after if after and after != child else 'none'}")
    figures.add("child killed", back=back, back_limit=a.limit)
    return back


def fault_launcher_killed(a, server, figures):
    """kill -9 of the launcher and a start again at once, on the same folders and port."""
    work = Work(server, "RB7", a.timeout)
    work.setup()
    port = server.port
    server.kill_launcher()
    killed = time.monotonic()
    # Answers on the old port while the new launcher starts: the longest stretch without a
    # normal one is the time down.
    down = {"since": None, "longest": 0.0, "stop": threading.Event()}

    def watch():
        for _ in range(100000):
            if down["stop"].is_set():
                break
            _, got, _ = json_call(port, "GetZEN_Folders", {"Filter": f"GUID = '{work.base_folder}'"}, 5)
            now = time.monotonic()
            if succeeded(got):
                if down["since"] is not None:
                    down["longest"] = max(down["longest"], now - down["since"])
                    down["since"] = None
            elif down["since"] is None:
                down["since"] = now
            time.sleep(0.2)

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    failed, reasons, started = 0, [], False
    for _ in range(a.start_tries):
        if server.start(a.start_seconds):
            started = True
            break
        failed += 1
        reasons.append(server.why_not_started())
        # This launcher only: the killed one's web server stays as it is.
        LaunchedServer.stop(server)
        time.sleep(1)
    started_after = time.monotonic() - killed
    back, failing = (seconds_to_normal(work, time.monotonic(), a.limit) if started else (None, ["no server"]))
    down["stop"].set()
    watcher.join(10)
    if down["since"] is not None:
        down["longest"] = max(down["longest"], time.monotonic() - down["since"])
    left = [p for p in server.orphans if os.path.exists(f"/proc/{p}") and not zombie(p)]
    if back is None:
        downtime = "until the end"
    elif server.port != port:
        # Clients of the port it had get no answer any more: down until they learn the new one.
        downtime = (f"{started_after + back:.1f} until normal answers on port {server.port}; its port {port} stays "
                    f"without answers (the new start took another port)")
    else:
        downtime = f"{down['longest']:.1f}"
    print(f"7 launcher killed (kill -9) and started again at once: failed starts {failed}"
          f"{' (' + '; '.join(reasons) + ')' if reasons else ''}, "
          f"{'started' if started else 'NOT started'} after {started_after:.1f} s; seconds down: {downtime}; normal "
          f"after the start {shown_seconds(back, failing, a.limit)}; the killed launcher's web server processes "
          f"still running: {len(left)}")
    figures.add("launcher killed", back=back, back_limit=a.limit)
    return back


def under_load(a, server, figures, tag, name, cause, watch_child=True):
    """The clients write for a while; `cause` causes the fault once they are under way and
    ends it; then the seconds to normal from its end, and the figures once the clients are
    done: (work, child exits, text of the acknowledged writes, seconds back, still failing)."""
    work = Work(server, tag, a.timeout)
    work.setup()
    watch = ChildWatch(server) if watch_child else None
    threads = work.run(a.clients, a.seconds, a.batch)
    cause()
    back, failing = seconds_to_normal(work, time.monotonic(), a.limit)
    left = Work.join(threads, a.seconds + a.timeout + 30)
    exits, verdict = settle(a, figures, name, work, watch, left, back)
    return work, exits, verdict, back, failing


def fault_database_killed(a, server, db, figures):
    """kill -9 of MariaDB under load, and a start again after a while."""
    def cause():
        time.sleep(a.seconds / 3)
        db.kill()
        time.sleep(a.db_down)
        db.start()

    work, exits, verdict, back, failing = under_load(a, server, figures, "RB3", "database killed", cause)
    o = work.outcomes
    print(f"3 database killed (kill -9) for {a.db_down} s under {a.clients} clients: answers meanwhile "
          f"{work.common_failures(3)}; answers in a driver's words {work.drivers_figure()}; never answered "
          f"{o['hung']}, child exits {exits}; normal after it is back "
          f"{shown_seconds(back, failing, a.limit)}; {verdict}")
    return back


def fault_prepared_statements(a, server, db, figures):
    """MariaDB's max_prepared_stmt_count lowered under load, then put back."""
    before = db.sql("SELECT @@GLOBAL.max_prepared_stmt_count")[0][0]

    def cause():
        time.sleep(a.seconds / 4)
        try:
            db.sql(f"SET GLOBAL max_prepared_stmt_count = {a.low_statements}")
            time.sleep(a.seconds / 2)
        finally:
            db.sql(f"SET GLOBAL max_prepared_stmt_count = {int(before)}")

    work, _, verdict, back, failing = under_load(a, server, figures, "RB4", "prepared statements", cause, False)
    o = work.outcomes
    print(f"4 max_prepared_stmt_count {before} -> {a.low_statements} for {a.seconds / 2:.0f} s under {a.clients} "
          f"clients: {o['ok']} succeeded, {o['failed']} failed: {work.common_failures(2)}; answers in a driver's words "
          f"{work.drivers_figure()}; never answered {o['hung']}; "
          f"normal after {shown_seconds(back, failing, a.limit)}; {verdict}")
    return back


def fault_two_servers(a, first, second, figures):
    """A long background script on the first server while the second starts on its store."""
    groups = [[f"RB6-{g}-{i}" for i in range(a.script_per_group)] for g in range(a.script_groups)]
    outcome, status, _, body = post(first.port, "/quarn/ExecuteScriptAsync?SessionID=local", script_body(groups),
                                    "application/zip", 120)
    found = re.search(rb"<TaskGUID>([^<]+)</TaskGUID>", body or b"")
    if outcome != "answered" or not found:
        print(f"6 two servers on one store: not run (the background script was refused: {outcome} "
              f"{short(body[:200].decode('utf-8', 'replace'))})")
        figures.not_run.append("two servers")
        return 0
    task = found.group(1).decode()

    def status_of():
        _, got, _ = json_call(first.port, "GetZEN_AsyncScriptTask", {"SessionHandle": "local", "TaskGUID": task}, 30)
        result = (got or {}).get("MethodResult") or {}
        return str(result.get("Status")), str(result.get("ScriptResult") or "")

    # The task's record read over and over while the second server starts and a little after:
    # a record that says the script stopped (or finished) while the first server still runs
    # it is written over by the script's next group, so it is looked for all along.
    seen = {"declared": False, "finished": False, "working_after": False, "done": threading.Event(),
            "started": None}

    def watch():
        for _ in range(1000000):
            status, result = status_of()
            working = status in ("0", "atsWorking")
            if first.process.poll() is None:
                if STOPPED_TEXT in result or (seen["finished"] and working):
                    seen["declared"] = True
                seen["finished"] |= status in ("1", "atsFinished")
            if seen["started"] is not None and working:
                seen["working_after"] = True
            if seen["done"].wait(0.05):
                break

    working_before = status_of()[0] in ("0", "atsWorking")
    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    started = second.start(a.start_seconds)
    seen["started"] = time.monotonic()
    time.sleep(3)
    seen["done"].set()
    watcher.join(40)
    status, result = status_of()
    if seen["declared"]:
        verdict = "yes (while it still ran)"
    elif working_before and seen["working_after"]:
        verdict = "no"
    else:
        verdict = "inconclusive (the script ended before the second server had started)"
    print(f"6 two servers on one store: second server {'started' if started else 'NOT started'}; the first one's "
          f"background script ({a.script_groups} groups of {a.script_per_group} adds) declared stopped: {verdict}; "
          f"task status now {status}")
    figures.add("two servers")
    figures.declared_stopped += verdict.startswith("yes")
    return 0


def web_server_of(server):
    """The web server that the launcher of `server` runs: (its command line, its environment),
    read from the system while it runs; None when there is none."""
    if server.process is None or server.process.poll() is not None:
        return None
    for pid in descendants(server.process.pid):
        try:
            with open(f"/proc/{pid}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
            if parent != server.process.pid:
                continue
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = [part.decode() for part in f.read().split(b"\0") if part]
            with open(f"/proc/{pid}/environ", "rb") as f:
                env = dict(part.decode("utf-8", "replace").split("=", 1) for part in f.read().split(b"\0")
                           if b"=" in part)
        except (OSError, ValueError, IndexError):
            continue
        if "-DFOREGROUND" in argv:
            return argv, env
    return None


def fault_database_refuses_at_start(a, server, db, figures):
    """The server started while the database refuses, as the documents promise it: the
    launcher's first start stops and says why (where it tried, the engine's reason and number,
    never the password); a web server that runs by itself (a site's own Apache, or Apache's
    child started again) answers that the start failed meanwhile, and normal answers once the
    database is back, without a restart."""
    # The web server's command line and environment, as a site's own Apache runs it: read from
    # a start while the database answers (the store is made by then).
    if server.process is None or server.process.poll() is not None:
        if not server.start(a.start_seconds):
            raise Unmeasured("the second server did not start while the database answered: " +
                             server.why_not_started())
    own = web_server_of(server)
    server.stop()
    if not own:
        raise Unmeasured("the web server's command line could not be read")
    db.stop()

    # The launcher's first start on a database that refuses.
    began = time.monotonic()
    started = server.start(a.start_seconds)
    took = time.monotonic() - began
    said = server.output()
    if started:
        server.stop()
    names_where = f"Cannot connect to MySQL at 127.0.0.1:{db.port}" in said
    names_password = db.password in said
    reason = re.search(r"Cannot connect to MySQL at [^\n]*", said)
    launcher = (f"the launcher {'LISTENED (it should stop)' if started else 'stopped'} after {took:.1f} s, saying "
                f"where it tried and the engine's reason {'yes' if names_where else 'NO'}, the password "
                f"{'SHOWN' if names_password else 'no'} (\"{short(reason.group(0) if reason else server.why_not_started(), 120)}\")")

    # The web server run by itself while the database still refuses, then the database back.
    argv, env = own
    log = open(os.path.join(server.work, "own-web-server.log"), "a")
    apache = subprocess.Popen(argv, env=env, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                              start_new_session=True, preexec_fn=ending_with_this_process())
    work = Work(server, "RB5", a.timeout)
    back, failing, meanwhile, same_child = None, ["GetZEN_Folders"], "no answer", False
    try:
        status = None
        for _ in range(600):
            outcome, status, _, body = get(server.port, "/quarn/x?cls=test", 5)
            if outcome == "answered" or apache.poll() is not None:
                break
            time.sleep(0.1)
        _, got, text = json_call(server.port, "GetZEN_Folders", {"Filter": "HRID = 'RB5-none'"}, 10)
        work.heard(json.dumps(got) if got is not None else text)
        meanwhile = f"test request {status}, a read \"{short(text, 90)}\""
        child = apache_child(apache.pid)
        db.start()
        back_at = time.monotonic()
        # The base rows are added once the database answers; the probes then need them.
        for _ in range(100000):
            if time.monotonic() - back_at >= a.limit or apache.poll() is not None:
                break
            try:
                work.setup()
                break
            except Unmeasured:
                time.sleep(0.25)
        if work.base_item:
            back, failing = seconds_to_normal(work, back_at, a.limit)
        same_child = child is not None and apache_child(apache.pid) == child and apache.poll() is None
    finally:
        stop_pids([apache.pid])
        try:
            apache.wait(30)
        except subprocess.TimeoutExpired:
            pass
        log.close()
    print(f"5 started while the database refuses: {launcher}; the web server run by itself answered meanwhile: "
          f"{meanwhile}; answers in a driver's words {work.drivers_figure()}; normal after the database is back "
          f"{shown_seconds(back, failing, a.limit)}, {'by the same child (no restart)' if same_child else 'NOT by the same child'}")
    figures.add("database refuses at start", back=back, back_limit=a.limit)
    return back


# ---------------------------------------------------------------------------------------


def run_cleanups(cleanups):
    """Runs what a block registered to end what it started, last first, whatever fails."""
    for cleanup in reversed(cleanups):
        try:
            cleanup()
        except Exception:
            traceback.print_exc()

def run_faults(a, build, figures):
    """Runs the faults chosen, each on its real part; returns False when the bench could not
    run. Whatever it started is stopped at the end (servers, then volumes, then folders)."""
    cleanups = []
    try:
        if {"1", "2", "7", "8"} & a.faults:
            if not run_process_faults(a, build, figures, cleanups):
                return False
        if {"3", "4", "5", "6"} & a.faults:
            if not run_database_faults(a, build, figures, cleanups):
                return False
    except NotRun as e:
        print(f"reliability_bench: not run: {e}")
        figures.not_run.append(str(e))
        return not require_real_parts()
    finally:
        run_cleanups(cleanups)
    return True


def attempt(a, number, name, fault, server, figures):
    """Runs one fault; a fault that leaves the server abnormal (or finds it so) is followed by a
    restart of the server, so that the next fault begins on a working one."""
    try:
        back = fault()
    except Unmeasured as e:
        print(f"{number} {name}: not measured ({short(e, 200)})")
        figures.not_run.append(name)
        back = None
    if back is None and server.process is not None:
        server.stop()
        print(f"  (the server was restarted for the next fault: {'it started' if server.start(a.start_seconds) else 'it did NOT start'})")


def run_process_faults(a, build, figures, cleanups):
    """The faults of the data volume and of the processes, on the embedded store."""
    volume = Volume(a.volume_size)
    wanted = {"1", "2"} & a.faults
    if wanted and os.geteuid() != 0:
        if require_real_parts():
            raise NotRun("mounting a volume needs root")
        for n in sorted(wanted):
            print(f"{n} {'full' if n == '1' else 'read-only'} volume: not run (mounting a volume needs root)")
            figures.not_run.append(n)
        wanted = set()
    server = FaultServer(build, "reliability_bench", a.threads)
    cleanups += [server.remove, volume.undo, server.stop]
    if wanted:
        volume.mount(server)
        if not volume.mounts:
            raise NotRun("cannot mount a tmpfs: " + volume.error)
    if not server.start(a.start_seconds):
        print("reliability_bench: the server did not start:\n" + server.output())
        return False
    print(f"server: 127.0.0.1:{server.port}, embedded store"
          f"{', data folder on a tmpfs of ' + a.volume_size if volume.mounts else ''}")
    for n, name, fault in (("1", "full volume", fault_full_volume), ("2", "read-only volume", fault_read_only)):
        if n in wanted:
            try:
                attempt(a, n, name, lambda: fault(a, server, volume, figures), server, figures)
            except NotRun as e:
                print(f"{n} {name}: not run ({e})")
                figures.not_run.append(name)
    if "8" in a.faults:
        attempt(a, "8", "child killed", lambda: fault_child_killed(a, server, figures), server, figures)
    if "7" in a.faults:
        attempt(a, "7", "launcher killed", lambda: fault_launcher_killed(a, server, figures), server, figures)
    server.stop()
    volume.undo()
    return True


def run_database_faults(a, build, figures, cleanups):
    """The faults of the database and of two servers on one store, on MariaDB."""
    db = MariaDB(build)
    cleanups.append(db.close)
    db.install()
    db.start()
    db.create_user()
    first = FaultServer(build, "reliability_bench_db", a.threads)
    cleanups += [first.remove, first.stop]
    first.configure(db.data_source())
    if not first.start(a.start_seconds):
        print("reliability_bench: the server on MariaDB did not start:\n" + first.output())
        return False
    print(f"server: 127.0.0.1:{first.port}, MariaDB store on 127.0.0.1:{db.port}")
    if "3" in a.faults:
        attempt(a, "3", "database killed", lambda: fault_database_killed(a, first, db, figures), first, figures)
    if "4" in a.faults:
        attempt(a, "4", "prepared statements", lambda: fault_prepared_statements(a, first, db, figures), first,
                figures)
    if {"5", "6"} & a.faults:
        second = FaultServer(build, "reliability_bench_db2", a.threads)
        cleanups += [second.remove, second.stop]
        second.configure(db.data_source())
        if "6" in a.faults:
            try:
                fault_two_servers(a, first, second, figures)
            except Unmeasured as e:
                print(f"6 two servers on one store: not measured ({short(e, 200)})")
                figures.not_run.append("two servers")
            second.stop()
        if "5" in a.faults:
            first.stop()
            try:
                fault_database_refuses_at_start(a, second, db, figures)
            except Unmeasured as e:
                print(f"5 started while the database refuses: not measured ({short(e, 200)})")
                figures.not_run.append("database refuses at start")
    return True


# ---------------------------------------------------------------------------------------
# storemake: the first start killed while it makes a new store (MariaDB and embedded
# Firebird), and crashes at the end of a process (Apache's child, a test program).

STOREMAKE_FAULTS = {"1", "2", "3", "4", "5", "6", "7", "8"}


def storemake_app_log(server):
    """What the application's logs under the server's data folder hold."""
    text = ""
    for path in sorted(glob.glob(server.data + "/logs/**/*.log", recursive=True)):
        try:
            with open(path, errors="replace") as f:
                text += f.read()
        except OSError:
            pass
    return text


def storemake_crashed_children(server):
    """The web server's children that ended by a signal, as its error logs say."""
    crashed = 0
    for path in glob.glob(server.work + "/**/error*.log", recursive=True):
        try:
            with open(path, errors="replace") as f:
                crashed += len(re.findall(r"exit signal (Segmentation fault|Aborted|Bus error)", f.read()))
        except OSError:
            pass
    return crashed


def storemake_first_start_killed(a, build, engine, data_source, kills):
    """`kills` new stores, each first start's child killed (-9) 0.3-2.5 s after it says it makes
    the store, then started again (at most a.start_tries times) until it adds a folder and an
    item; (starts that fail for ever, stores whole, process ends that crashed)."""
    for_ever = whole = crashed = 0
    for i in range(kills):
        server = FaultServer(build, f"storemake_{engine.lower()}_{i}", 8)
        try:
            if data_source:
                server.configure(data_source(i))
            server.launch(["--start-timeout", str(int(a.start_seconds))])
            deadline = time.monotonic() + a.start_seconds
            while time.monotonic() < deadline and server.process.poll() is None:
                if "making a new one" in storemake_app_log(server):
                    break
                time.sleep(0.05)
            time.sleep(random.uniform(0.3, 2.5))
            child = server.child()
            if child:
                os.kill(child, signal.SIGKILL)
            server.stop()
            made = False
            for _ in range(a.start_tries):
                if server.start(a.start_seconds):
                    work = Work(server, f"SM{i}", a.timeout)
                    try:
                        work.setup()
                        made = True
                    except Unmeasured:
                        pass
                server.stop()
                if made:
                    break
            whole += made
            for_ever += not made
            crashed += storemake_crashed_children(server)
        finally:
            server.stop()
            server.remove()
    return for_ever, whole, crashed


def two_own_cores():
    """Two of the cores this process may run on, as taskset names them: the runs pinned to two
    cores stay inside the set the bench itself was given (a run pinned to some cores of a shared
    machine never lands on the others)."""
    cores = sorted(os.sched_getaffinity(0))
    return ",".join(str(c) for c in cores[:2])


def storemake_test_program_ends(build, runs):
    """Runs of the test that crashed at its end (pinned to two cores): how many died by a signal."""
    program = os.path.join(build, "api/ComponentsBuilder_test")
    if not os.path.exists(program) or not shutil.which("taskset"):
        return None
    died = 0
    for _ in range(runs):
        done = subprocess.run(["taskset", "-c", two_own_cores(), program,
                               "--gtest_filter=*EveryComponentRevisionGetsItsRecordPageByPage/MySQL"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
        died += done.returncode < 0
    return died


def storemake_faults(a, build, figures):
    """The block's faults; False when they could not run."""
    if not (STOREMAKE_FAULTS <= a.faults or "storemake" in a.faults):
        return True
    # The test run's short run does one of each, so that a busy machine takes longer but does
    # no more.
    kills = 1 if a.quick else 6
    try:
        db = MariaDB(build)
    except NotRun as e:
        print(f"first start killed on MariaDB: not run ({e})")
        figures.not_run.append("first start killed on MariaDB")
        db = None
    crashed = 0
    try:
        if db:
            db.install()
            db.start()
            db.create_user()

            def source(i):
                return [(k, f"quarn_storemake_{i}" if k == "DatabaseName" else v) for k, v in db.data_source()]

            for_ever, whole, ended = storemake_first_start_killed(a, build, "MariaDB", source, kills)
            crashed += ended
            print(f"first start killed on MariaDB ({kills} kills): starts that fail for ever {for_ever} (must be 0), "
                  f"stores whole after {whole}")
            figures.add("first start killed on MariaDB", exits=ended, back=0.0 if not for_ever else None,
                        back_limit=a.limit)
        for_ever, whole, ended = storemake_first_start_killed(a, build, "Firebird", None, kills)
        crashed += ended
        print(f"first start killed on Firebird ({kills} kills): starts that fail for ever {for_ever} (must be 0), "
              f"stores whole after {whole}")
        figures.add("first start killed on Firebird", exits=ended, back=0.0 if not for_ever else None,
                    back_limit=a.limit)
    finally:
        if db:
            db.close()
    runs = 1 if a.quick else 12
    died = storemake_test_program_ends(build, runs)
    print(f"crashes at a process's end: web server children {crashed} (must be 0), "
          f"test program runs on two cores {'not run' if died is None else f'{died} of {runs}'} (must be 0)")
    figures.add("crash at a process's end", exits=crashed + (died or 0))
    return True


# Block: answers that say success only for what is stored (records of a call that failed,
# nested lists and early dates that a write would drop, filters outside ASCII, the longest
# revision HRIDs, a port given with -d that another server holds). Figures: "record
# successes without a stored row" and "acknowledged writes not stored or not whole", both 0.

UNAVAILABLE_TEXT = "The database is unavailable: nothing was changed; try again in a few seconds."
SOAP_NS = "http://schemas.xmlsoap.org/soap/envelope/"
RELEASED_STATE = "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B03"


def honest_soap(port, operation, parameters):
    body = (f'<?xml version="1.0" encoding="utf-8"?><soap:Envelope xmlns:soap="{SOAP_NS}" '
            'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><soap:Body>'
            f'<q:{operation} xmlns:q="urn:quarn:services">{parameters}<SessionHandle>local</SessionHandle>'
            f'</q:{operation}></soap:Body></soap:Envelope>')
    outcome, _, _, answer = post(port, "/quarn/?cls=soap", body.encode(), ctype="text/xml; charset=utf-8")
    return outcome, answer.decode("utf-8", "replace")


def honest_read(port, method, filter_text, options=()):
    _, got, _ = json_call(port, method, {"Filter": filter_text, "Options": list(options), "SessionHandle": "local"})
    return (got or {}).get("Records") or [] if isinstance(got, dict) else []


def honest_record_successes(port, answers):
    """The record successes of the answers (added folders) whose GUID no read finds."""
    unbacked = 0
    for got in answers:
        for entry in ((got or {}).get("MethodResult") or {}).get("Results") or []:
            if isinstance(entry, dict) and entry.get("Success") in (1, True):
                guid = entry.get("GUID") or ""
                if not guid or not honest_read(port, "GetZEN_Folders", f"GUID = '{guid}'"):
                    unbacked += 1
    return unbacked


def honest_database_gone(a, build, cleanups):
    """Adds of several records each while MariaDB is killed: every record answered as a
    success is stored, and the failures say the database is unavailable."""
    db = MariaDB(build)
    cleanups.append(db.close)
    db.install()
    db.start()
    db.create_user()
    server = FaultServer(build, "reliability_bench_honest_db", a.threads)
    cleanups += [server.remove, server.stop]
    server.configure(db.data_source())
    if not server.start(a.start_seconds):
        raise Unmeasured("the server on MariaDB did not start: " + server.why_not_started())
    answers, texts = [], collections.Counter()

    def add_some(tag, count):
        for n in range(count):
            records = [folder_record(f"HON-{tag}-{n}-{r}") for r in range(5)]
            outcome, got, text = json_call(server.port, "AddZEN_Folders",
                                           {"Records": records, "SessionHandle": "local"}, timeout=a.timeout)
            if got is not None:
                answers.append(got)
            if not succeeded(got):
                texts[short(text or outcome, 80)] += 1

    add_some("before", 2)
    db.kill()
    add_some("gone", 6)
    db.start()
    add_some("back", 2)
    unbacked = honest_record_successes(server.port, answers)
    server_errors = sum(n for t, n in texts.items() if t.startswith("Server error"))
    print(f"H1 adds of 5 records while MariaDB is killed: answers {len(answers)}, failures {dict(texts.most_common(3))}; "
          f"record successes without a stored row {unbacked} (must be 0), \"Server error.\" for a lost database "
          f"{server_errors} (must be 0)")
    server.stop()
    db.stop()
    return unbacked + server_errors


def honest_lists_and_dates(port):
    """Nested lists that a write does not store, a SOAP list marked nil, early dates: each is
    refused (nothing changes) or stored; counts the acknowledged writes not stored or not
    whole."""
    lost, notes = 0, []
    _, folder, _ = json_call(port, "AddZEN_Folders", {"Records": [folder_record("HON-lists")], "SessionHandle": "local"})
    folder_guid = (((folder or {}).get("MethodResult") or {}).get("Results") or [{}])[0].get("GUID", "")
    item = item_record("HON-ITEM", folder_guid)
    item["Revisions"][0]["RevisionParameters"] = [{"HRID": "Part No.", "ParameterValue": "PN-1"}]
    _, got, _ = json_call(port, "AddZEN_Items", {"Records": [item], "SessionHandle": "local"})
    item_guid = (((got or {}).get("MethodResult") or {}).get("Results") or [{}])[0].get("GUID", "")
    revisions = honest_read(port, "GetZEN_ItemRevisions", f"ItemGUID = '{item_guid}'",
                            ["IncludeAllChildObjects=true"])
    if not item_guid or len(revisions) != 1:
        raise Unmeasured("the item to change was not added: " + failure_text(got))
    revision = revisions[0]

    def check(name, acknowledged, stored_whole):
        nonlocal lost
        if acknowledged and not stored_whole:
            lost += 1
            notes.append(name)

    # An item update sending a changed revision; an item whose first revision carries state changes.
    changed = dict(revision, Description="changed by the item")
    item_read = (honest_read(port, "GetZEN_Items", f"GUID = '{item_guid}'") or [{"GUID": item_guid}])[0]
    _, got, _ = json_call(port, "UpdateZEN_Items", {"Records": [dict(item_read, Revisions=[changed])],
                                                   "SessionHandle": "local"})
    after = honest_read(port, "GetZEN_ItemRevisions", f"GUID = '{revision['GUID']}'")
    check("item update with Revisions", succeeded(got), after and after[0].get("Description") == "changed by the item")
    with_changes = item_record("HON-ITEM2", folder_guid)
    with_changes["Revisions"][0]["StateChanges"] = [{"HRID": "sent", "Note": "a state change sent"}]
    _, got, _ = json_call(port, "AddZEN_Items", {"Records": [with_changes], "SessionHandle": "local"})
    stored = honest_read(port, "GetZEN_ItemRevisions", "HRID = 'HON-ITEM2-1'", ["IncludeAllChildObjects=true"])
    check("item add with StateChanges", succeeded(got), stored and len(stored[0].get("StateChanges") or []) == 1)
    # A SOAP update whose list of parameters is marked nil.
    _, soap = honest_soap(port, "UpdateZEN_ItemRevisions",
                          f'<Records><item><GUID>{revision["GUID"]}</GUID>'
                          '<RevisionParameters xsi:nil="true"/></item></Records>')
    params = (honest_read(port, "GetZEN_ItemRevisions", f"GUID = '{revision['GUID']}'",
                          ["IncludeAllChildObjects=true"]) or [{}])[0].get("RevisionParameters") or []
    # Refused or not, the stored parameter must stay: a nil list is no list sent empty.
    if len(params) != 1:
        lost += 1
        notes.append("a SOAP list marked nil cleared the parameters" +
                     (" while answered a success" if "<Success>true</Success>" in soap else ""))
    # Early release dates sent by an update.
    for date in ("1899-12-30T00:00:00.001", "0001-01-01T00:00:00"):
        _, got, _ = json_call(port, "UpdateZEN_ItemRevisions",
                              {"Records": [{"GUID": revision["GUID"], "ReleaseDate": date}], "SessionHandle": "local"})
        after = honest_read(port, "GetZEN_ItemRevisions", f"GUID = '{revision['GUID']}'")
        check(f"ReleaseDate {date}", succeeded(got), after and (after[0].get("ReleaseDate") or "").startswith(date[:10]))
    return lost, notes


def honest_filters(port):
    """Filters outside ASCII and with LOWER: the ones that fail or miss their folder."""
    for name in ("Zéro", "Zulu"):
        json_call(port, "AddZEN_Folders", {"Records": [folder_record("HON-" + name)], "SessionHandle": "local"})
    failed = []
    for text, want in (("HRID LIKE 'HON-Zé%'", "HON-Zéro"), ("HRID LIKE 'HON-Ze\u0301%'", "HON-Zéro"),
                       ("UPPER(HRID) LIKE 'HON-ZÉ%'", "HON-Zéro"), ("HRID LIKE 'HON-Zé%' ESCAPE '!'", "HON-Zéro"),
                       ("LOWER(HRID) = 'hon-zulu'", "HON-Zulu")):
        _, got, why = json_call(port, "GetZEN_Folders", {"Filter": text, "SessionHandle": "local"})
        names = [r.get("HRID") for r in (got or {}).get("Records") or []] if isinstance(got, dict) else []
        if want not in names:
            failed.append(f"{text}: {short(why or names, 60)}")
    return failed


def honest_long_hrids(port):
    """Items whose revision HRIDs are 248 to 251 bytes, each released: the releases that fail."""
    _, folder, _ = json_call(port, "AddZEN_Folders", {"Records": [folder_record("HON-long")], "SessionHandle": "local"})
    folder_guid = (((folder or {}).get("MethodResult") or {}).get("Results") or [{}])[0].get("GUID", "")
    failed = []
    for size in range(248, 252):
        hrid = "L" * (size - 2)  # "-1" follows for the first revision
        _, got, why = json_call(port, "AddZEN_Items", {"Records": [item_record(hrid, folder_guid)],
                                                      "SessionHandle": "local"})
        if not succeeded(got):
            continue  # refused at the add: nothing to release
        revision = (honest_read(port, "GetZEN_ItemRevisions", f"HRID = '{hrid}-1'") or [{}])[0].get("GUID", "")
        release = ('<?xml version="1.0"?>\n<ReleaseItemRevision><ReleaseInfo><ItemRevisionGUID>' + revision +
                   '</ItemRevisionGUID><SessionHandle>local</SessionHandle><UpdateItemRevision><ZEN_ItemRevision>'
                   f'<GUID>{revision}</GUID><LifeCycleStateGUID>{RELEASED_STATE}</LifeCycleStateGUID>'
                   '</ZEN_ItemRevision></UpdateItemRevision></ReleaseInfo></ReleaseItemRevision>\n')
        outcome, _, _, body = post(port, "/quarn/ReleaseItemRevision",
                                   zipped([("Release.xml", release), ("Files/Docs/a.txt", "a\n")]),
                                   ctype="application/octet-stream")
        if body != b"OK":
            failed.append(f"{size} bytes: {short(body.decode('utf-8', 'replace'), 200)}")
    return failed


def honest_given_busy_port(build):
    """The launcher with -d<port> on a port another server holds: whether it said it listens."""
    import http.server
    import socketserver

    class Answer(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"OK")

        def log_message(self, *args):
            pass

    other = socketserver.TCPServer(("127.0.0.1", 0), Answer)
    port = other.server_address[1]
    thread = threading.Thread(target=other.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)
    thread.start()
    server = FaultServer(build, "reliability_bench_honest_port", 8)
    try:
        server.launch([f"-d{port}", "--start-timeout", "30"])
        said = server.listening(40)
        try:
            server.process.wait(60)
        except subprocess.TimeoutExpired:
            pass
        return said, server.why_not_started()
    finally:
        server.stop()
        server.remove()
        other.shutdown()
        other.server_close()


def honest_checks(a, build):
    """The block's checks; prints a line each and the block's figures; False when it could not run."""
    cleanups = []
    unbacked = lost = 0
    try:
        server = FaultServer(build, "reliability_bench_honest", a.threads)
        cleanups += [server.remove, server.stop]
        if not server.start(a.start_seconds):
            print("reliability_bench: the server of the honest block did not start:\n" + server.output())
            return False
        lost, notes = honest_lists_and_dates(server.port)
        print(f"H2 nested lists, a list marked nil, early dates: acknowledged but not stored whole {lost}"
              f"{' (' + '; '.join(notes) + ')' if notes else ''}")
        failed = honest_filters(server.port)
        print(f"H3 filters outside ASCII and with LOWER on Firebird: failed or missed {len(failed)}"
              f"{' (' + '; '.join(failed) + ')' if failed else ''}")
        long_failed = honest_long_hrids(server.port)
        lost += len(long_failed)
        print(f"H4 revisions of 248-251 byte HRIDs added and released: releases failed {len(long_failed)}"
              f"{' (' + '; '.join(long_failed) + ')' if long_failed else ''}")
        server.stop()
        said, why = honest_given_busy_port(build)
        print(f"H5 -d<port> on a port another server holds: {'said it listens (wrong)' if said else 'refused'}: {why}")
        try:
            unbacked = honest_database_gone(a, build, cleanups)
        except (NotRun, Unmeasured) as e:
            print(f"H1 adds while MariaDB is killed: not measured ({short(e, 200)})")
        print(f"honest block: record successes without a stored row {unbacked} (must be 0), acknowledged writes not "
              f"stored or not whole {lost} (must be 0)")
        return True
    except Exception:
        traceback.print_exc()
        return False
    finally:
        run_cleanups(cleanups)


# ---------------------------------------------------------------------------------------
# Block: a full volume during the row-count collection (fault 9).

def fault_full_volume_collecting(a, build, figures, cleanups):
    """A new store on a volume of its own: its sweeper sums the kept row counts and collects
    what the sums deleted every few seconds once enough rows were added. The clients add
    folders and items (and release) while the free space steps through 0, 256 KiB, 1 MiB, 0,
    2 MiB, 512 KiB and 4 MiB every few seconds; then the filler goes. Figures: requests never
    answered, child exits, seconds until the counts, the reads and an add answer normally."""
    if os.geteuid() != 0:
        if require_real_parts():
            raise NotRun("mounting a volume needs root")
        print("9 full volume during the row-count collection: not run (mounting a volume needs root)")
        figures.not_run.append("full volume during the row-count collection")
        return
    volume = Volume(a.volume_size)
    server = FaultServer(build, "reliability_bench_collect", a.threads)
    cleanups += [server.remove, volume.undo, server.stop]
    volume.mount(server)
    if not volume.mounts:
        raise NotRun("cannot mount a tmpfs: " + volume.error)
    if not server.start(a.start_seconds):
        print("9 full volume during the row-count collection: the server did not start:\n" + server.output())
        figures.not_run.append("full volume during the row-count collection")
        return
    work = Work(server, "RB9", a.timeout)
    work.setup()
    watch = ChildWatch(server)
    filler = os.path.join(server.data, "filler.bin")
    steps = [0, 256 << 10, 1 << 20, 0, 2 << 20, 512 << 10, 4 << 20]
    flips = 0
    try:
        threads = work.run(a.clients, a.seconds, a.batch, ops=("folders", "items", "items", "release"))
        # The first rows added start the sums and the collection; the volume fills after them.
        time.sleep(min(3.0, a.seconds / 4))
        until = time.monotonic() + a.seconds
        for k in range(10000):
            if time.monotonic() >= until:
                break
            try:
                os.remove(filler)
            except OSError:
                pass
            st = os.statvfs(server.data)
            want = max(st.f_bavail * st.f_frsize - steps[k % len(steps)], 0)
            try:
                with open(filler, "wb") as f:
                    if want:
                        os.posix_fallocate(f.fileno(), 0, want)
            except OSError:
                pass
            flips += 1
            time.sleep(min(a.flip, max(until - time.monotonic(), 0)))
        left = Work.join(threads, a.timeout + 30)
    finally:
        try:
            os.remove(filler)
        except OSError:
            pass
    back, failing = seconds_to_normal(work, time.monotonic(), a.limit)
    exits, verdict = settle(a, figures, "full volume during the row-count collection", work, watch, left, back)
    o = work.outcomes
    print(f"9 full volume during the row-count collection: a new store, {a.clients} clients for {a.seconds} s, free "
          f"space stepping 0 - 4 MiB every {a.flip} s ({flips} steps): never answered {o['hung']}"
          f"{', clients still waiting ' + str(left) if left else ''}, child exits {exits}, normal after space freed "
          f"{shown_seconds(back, failing, a.limit)}; {verdict}; calls {o['ok']} succeeded, {o['failed']} failed: "
          f"{work.common_failures()}")
    server.stop()
    volume.undo()


def run_collection_fault(a, build, figures):
    """Fault 9, when asked for (--faults with 9) or when no --faults was given; False when the
    bench could not run."""
    if "9" not in a.faults and any(arg.startswith("--faults") for arg in sys.argv[1:]):
        return True
    cleanups = []
    try:
        fault_full_volume_collecting(a, build, figures, cleanups)
    except Unmeasured as e:
        print(f"9 full volume during the row-count collection: not measured ({short(e, 200)})")
        figures.not_run.append("full volume during the row-count collection")
    except NotRun as e:
        print(f"9 full volume during the row-count collection: not run ({e})")
        figures.not_run.append(str(e))
        return not require_real_parts()
    finally:
        run_cleanups(cleanups)
    return True


# ---------------------------------------------------------------------------------------
# Block: a script's groups against the store's faults (G1-G3). G1: MariaDB read-only for a few
# milliseconds now and then while scripts of two-command groups run (commits refused); G2:
# mariadbd killed while a script's groups commit; G3: a group that deletes a released
# revision and then fails, on both engines. Figures: failed groups stored in part, groups told
# rolled back (or failed) that are stored, later groups failing "Server transaction management
# error", answers in a driver's words, released files lost by a failed group.

OUTCOME_UNKNOWN_START = "The connection to the database was lost while the change was being committed"
DRIVER_TEXTS = ("EZSQLException", "EFirebirdError", "Lost connection", "gone away", "Can't connect", "Index error")


def groups_script(prefix, count, parent):
    """A script zip of `count` groups, each two AddZEN_Folders of three folders under `parent`."""
    parts = []
    for g in range(count):
        name = f"{prefix}G{g}"
        commands = ""
        for part in "ab":
            records = "".join(f"<ZEN_Folder><HRID>{name}-{part}{i}</HRID><FolderTypeGUID>{GENERIC_FOLDER_TYPE}"
                              f"</FolderTypeGUID><ParentFolderGUID>{parent}</ParentFolderGUID></ZEN_Folder>"
                              for i in range(3))
            commands += f"<Command><Operation>AddZEN_Folders</Operation><Records>{records}</Records></Command>"
        parts.append(f"<Group><HRID>{name}</HRID><Commands>{commands}</Commands></Group>")
    return groups_zip("".join(parts))


def groups_zip(groups, files=()):
    script = ("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ExecuteScript><SessionHandle>local</SessionHandle>"
              f"<AtomicGroups>{groups}</AtomicGroups></ExecuteScript>\n")
    return zipped([("ExecuteScript.xml", script)] + list(files))


def groups_run(port, body, timeout=120.0):
    """The script's answer: (its message, [(group HRID, success, message, [command messages])])."""
    import xml.etree.ElementTree as ET
    outcome, _, _, raw = post(port, "/quarn/ExecuteScript", body, ctype="application/zip", timeout=timeout)
    if outcome != "answered":
        return outcome, []
    try:
        root = ET.fromstring(raw)
    except ET.ParseError:
        return raw[:120].decode("utf-8", "replace"), []
    groups = []
    for item in root.findall("./AtomicGroups/item"):
        commands = [c.findtext("./MethodResult/Message") or "" for c in item.findall("./Commands/item")]
        groups.append((item.findtext("HRID") or "", item.findtext("Success") == "true", item.findtext("Message") or "",
                       commands))
    return root.findtext("Message") or "", groups


def groups_stored(port, parent):
    """The HRIDs of the folders under `parent`, read page by page."""
    names, cursor = collections.Counter(), ""
    for _ in range(500):
        _, got, _ = json_call(port, "GetZEN_Folders", {"Filter": f"ParentFolderGUID = '{parent}'", "InputCursor": cursor})
        result = (got or {}).get("MethodResult") or {}
        for record in (got or {}).get("Records") or []:
            names[record.get("HRID")] += 1
        if not result.get("MoreDataAvailable"):
            break
        cursor = result.get("OutputCursor") or ""
    return names


def groups_judge(answers, stored):
    """Counter of: groups, failed, in part, told failed but stored, told stored but missing,
    outcome unknown, management errors, driver texts, empty command messages of failed groups."""
    f = collections.Counter()
    for message, groups in answers:
        f["driver texts"] += any(t in message for t in DRIVER_TEXTS)
        for hrid, success, text, commands in groups:
            n = sum(stored.get(f"{hrid}-{p}{i}", 0) for p in "ab" for i in range(3))
            f["groups"] += 1
            f["failed"] += not success
            f["in part"] += n not in (0, 6)
            unknown = text.startswith(OUTCOME_UNKNOWN_START)
            f["outcome unknown"] += unknown
            f["told failed but stored"] += (not success and not unknown and n > 0)
            f["told stored but missing"] += (success and n != 6)
            f["management errors"] += "Server transaction management error" in text
            f["driver texts"] += any(t in x for x in [text] + commands for t in DRIVER_TEXTS)
            f["empty command messages"] += (not success and not text.startswith("Command ")
                                             and any(not c for c in commands))
    return f


def groups_parent(port, name):
    _, got, text = json_call(port, "AddZEN_Folders", {"Records": [folder_record(name)]})
    if not succeeded(got):
        raise Unmeasured("the folder of the block could not be added: " + short(text))
    return got["MethodResult"]["Results"][0]["GUID"]


def groups_restricted_source(db, name):
    """A database and an account with every right on it and none on the server (the read-only
    switch holds for it, as for an application's account)."""
    user, password = "qg_" + name[-10:], secrets.token_hex(12)
    db.sql(f"CREATE DATABASE `{name}` CHARACTER SET utf8mb4")
    for host in ("127.0.0.1", "localhost"):
        db.sql(f"CREATE USER '{user}'@'{host}' IDENTIFIED BY '{password}'")
        db.sql(f"GRANT ALL PRIVILEGES ON `{name}`.* TO '{user}'@'{host}'")
    return [("DataSourceType", "MySQL"), ("DBLocation", f"127.0.0.1:{db.port}"), ("User", user),
            ("Password", password), ("DatabaseName", name)]


def groups_read_only(a, server, db):
    """G1: scripts while the server flips read-only; (figures, refused commits, scripts)."""
    parent = groups_parent(server.port, "RBG1")
    stop = threading.Event()

    def flip():
        for _ in range(100000):
            if stop.is_set():
                break
            db.sql("SET GLOBAL read_only = 1", check=False)
            time.sleep(random.uniform(0.0005, 0.0015))
            db.sql("SET GLOBAL read_only = 0", check=False)
            time.sleep(random.uniform(0.001, 0.004))

    flipper = threading.Thread(target=flip, daemon=True)
    flipper.start()
    answers, refused, scripts = [], 0, 0
    try:
        # Until the fault met enough commits (bounded in scripts).
        for scripts in range(1, (40 if a.quick else 120) + 1):
            message, groups = groups_run(server.port, groups_script(f"RO{scripts}", 25, parent), a.timeout + 60)
            answers.append((message, groups))
            refused += sum(1 for _, ok, text, _ in groups if not ok and not text.startswith("Command "))
            if refused >= (10 if a.quick else 40):
                break
    finally:
        stop.set()
        flipper.join(30)
        db.sql("SET GLOBAL read_only = 0", check=False)
    return groups_judge(answers, groups_stored(server.port, parent)), refused, scripts


def groups_killed(a, server, db, database):
    """G2: mariadbd killed while a script's groups commit; the figures over the kills."""
    parent = groups_parent(server.port, "RBG2")
    answers = []
    for k in range(2 if a.quick else 6):
        prefix, box = f"KL{k}", {}
        client = threading.Thread(target=lambda: box.setdefault(
            "answer", groups_run(server.port, groups_script(prefix, 400, parent), a.timeout + 120)))
        client.start()
        for _ in range(20000):
            rows = db.sql(f"SELECT COUNT(*) FROM `{database}`.ZEN_Folder WHERE HRID LIKE '{prefix}G%'", check=False)
            if rows and int(rows[0][0]) >= 60:
                break
            time.sleep(0.002)
        db.kill()
        client.join(a.timeout + 180)
        db.start()
        answers.append(box.get("answer", ("never answered", [])))
    return groups_judge(answers, groups_stored(server.port, parent))


def groups_released_files(a, server, engine):
    """G3: a group deletes a released revision's item (then the revision alone) and then
    fails; released revisions whose download is lost afterwards, of those tried."""
    parent = groups_parent(server.port, f"RBG3{engine}")
    groups_parent_taken = json_call(server.port, "AddZEN_Folders", {"Records": [folder_record("Taken", parent)]})
    if not succeeded(groups_parent_taken[1]):
        raise Unmeasured("the folder in the way could not be added")
    _, got, _ = json_call(server.port, "GetZEN_LifeCycleStates", {})
    released = next((r["GUID"] for r in (got or {}).get("Records") or [] if r.get("HRID") == "Released"), "")
    taken = ("<Command><Operation>AddZEN_Folders</Operation><Records><ZEN_Folder><HRID>Taken</HRID><FolderTypeGUID>"
             f"{GENERIC_FOLDER_TYPE}</FolderTypeGUID><ParentFolderGUID>{parent}</ParentFolderGUID></ZEN_Folder>"
             "</Records></Command>")
    lost = tried = 0
    for n, operation in enumerate(("DeleteZEN_Items", "DeleteZEN_ItemRevisions")):
        _, got, text = json_call(server.port, "AddZEN_Items", {"Records": [item_record(f"RF{engine}{n}", parent)]})
        if not succeeded(got):
            raise Unmeasured("an item could not be added: " + short(text))
        item = got["MethodResult"]["Results"][0]["GUID"]
        _, got, _ = json_call(server.port, "GetZEN_ItemRevisions", {"Filter": f"ItemGUID = '{item}'"})
        revision = ((got or {}).get("Records") or [{}])[0].get("GUID", "")
        release = (f"<Group><HRID>release</HRID><Commands><Command><Operation>ReleaseZEN_ItemRevisions</Operation>"
                   f"<Records><ReleaseInfo><ItemRevisionGUID>{revision}</ItemRevisionGUID><DataFolder>P</DataFolder>"
                   f"<UpdateItemRevision><ZEN_ItemRevision><GUID>{revision}</GUID><LifeCycleStateGUID>{released}"
                   f"</LifeCycleStateGUID></ZEN_ItemRevision></UpdateItemRevision></ReleaseInfo></Records></Command>"
                   f"</Commands></Group>")
        message, groups = groups_run(server.port, groups_zip(release, [("P/A/a.dat", b"released " * 200)]))
        if not groups or not groups[0][1]:
            raise Unmeasured("the release failed: " + short(message))
        before = groups_download(server.port, revision)
        if before is None:
            raise Unmeasured("the released revision does not download")
        target = item if operation == "DeleteZEN_Items" else revision
        failing = (f"<Group><HRID>delete then fail</HRID><Commands><Command><Operation>{operation}</Operation>"
                   f"<GUIDList><GUID>{target}</GUID></GUIDList></Command>{taken}</Commands></Group>")
        groups_run(server.port, groups_zip(failing))
        tried += 1
        lost += groups_download(server.port, revision) != before
    return lost, tried


def groups_download(port, revision):
    """The bytes DownloadRevision leads to (None when it leads to none)."""
    outcome, status, head, _ = get(port, f"/quarn/DownloadRevision?SessionID=local&RevisionGUID={revision}")
    if isinstance(head, bytes):
        head = head.decode("latin-1")
    found = re.search(r"(?im)^Location:\s*(?:https?://[^/\s]+)?(/\S*)", head or "")
    if outcome != "answered" or status != 302 or not found:
        return None
    outcome, status, _, body = get(port, found.group(1))
    return body if status == 200 else None


def groups_block(a, build):
    """G1-G3, when asked for (--faults with G) or when no --faults was given; False when the
    bench could not run."""
    if "G" not in a.faults and any(arg.startswith("--faults") for arg in sys.argv[1:]):
        return True
    cleanups = []
    lost = 0
    try:
        embedded = FaultServer(build, "reliability_bench_groups", a.threads)
        cleanups += [embedded.remove, embedded.stop]
        if not embedded.start(a.start_seconds):
            print("reliability_bench: the server of the groups block did not start:\n" + embedded.output())
            return False
        n, tried = groups_released_files(a, embedded, "FB")
        lost += n
        print(f"G3 a group deletes a released revision, then fails (embedded store): released files lost {n} of {tried}"
              " (must be 0)")
        embedded.stop()
        try:
            db = MariaDB(build)
            cleanups.append(db.close)
            db.install()
            db.start()
            server = FaultServer(build, "reliability_bench_groups_db", a.threads)
            cleanups += [server.remove, server.stop]
            server.configure(groups_restricted_source(db, "quarn_groups"))
            if not server.start(a.start_seconds):
                raise Unmeasured("the server on MariaDB did not start: " + server.why_not_started())
            n, tried = groups_released_files(a, server, "MY")
            lost += n
            print(f"G3 the same on MariaDB: released files lost {n} of {tried} (must be 0)")
            f, refused, scripts = groups_read_only(a, server, db)
            print(f"G1 MariaDB read-only for 0.5-1.5 ms every 1-4 ms under {scripts} scripts of 25 groups: "
                  f"{f['groups']} groups, {f['failed']} failed, groups failed outside their commands (commits refused) {refused}; failed groups stored in part "
                  f"{f['in part']} (must be 0), told failed but stored {f['told failed but stored']} (must be 0), told "
                  f"stored but missing {f['told stored but missing']} (must be 0), \"Server transaction management "
                  f"error\" {f['management errors']} (must be 0), answers in a driver's words {f['driver texts']}")
            f = groups_killed(a, server, db, "quarn_groups")
            print(f"G2 mariadbd killed while a script's groups commit ({2 if a.quick else 6} kills): {f['groups']} "
                  f"groups, {f['failed']} failed, outcome unknown {f['outcome unknown']}; told rolled back but stored "
                  f"{f['told failed but stored']} (must be 0), stored in part {f['in part']} (must be 0), told stored "
                  f"but missing {f['told stored but missing']} (must be 0), failed commands without a message "
                  f"{f['empty command messages']} (must be 0), answers in a driver's words {f['driver texts']}")
        except (NotRun, Unmeasured) as e:
            print(f"G1-G2 groups on MariaDB: not measured ({short(e, 200)})")
        print(f"groups block: released files lost by a failed group {lost} (must be 0)")
        return True
    except Unmeasured as e:
        print(f"groups block: not measured ({short(e, 200)})")
        return True
    except Exception:
        traceback.print_exc()
        return False
    finally:
        # The servers and the MariaDB server of the block end with it, whatever happened.
        run_cleanups(cleanups)


# Block: bounds. Paged reads that list every row once (B1), a frozen database answered within
# its bound (B2), a full shared-memory volume of the embedded engine (B3), signed download
# URLs across a restart of the web server's child (B4), a test program's end on two cores
# (B5). Each prints its figure; a wrong figure of behaviour (rows twice or missed, a caller
# kept past the bound, a child ended by SIGBUS, a URL refused within its validity, a program
# that crashed at its end) fails the bench.

def bounds_page_through(port, method, filter_text):
    """Every row a paged read lists (page after page, by the output cursor): HRIDs in order."""
    rows, cursor = [], ""
    for _ in range(1000):
        outcome, got, text = json_call(port, method, {"Filter": filter_text, "InputCursor": cursor}, 120)
        if not succeeded(got) or got.get("Records") is None:
            raise Unmeasured(f"{method} did not answer a page: {outcome} {short(text)}")
        rows += [r.get("HRID") for r in got["Records"]]
        result = got.get("MethodResult") or {}
        if not result.get("MoreDataAvailable"):
            break
        cursor = result.get("OutputCursor", "")
    return rows


def bounds_paging(a, server, engine):
    """Items added in batches, all with one description, then read in pages of 500 (the items'
    page) without an order, and ordered by the description they share; (twice, missed) over
    both reads."""
    tag = "PG" + engine[:2].upper()
    # MariaDB sorts a page of many equal values in an order of its own for each page's size
    # past a few thousand rows.
    count = (5000 if a.quick else 8000) if engine == "MariaDB" else (1300 if a.quick else 5000)
    port = server.port
    outcome, got, text = json_call(port, "AddZEN_Folders", {"Records": [folder_record(tag + "-folder")]}, 120)
    if not succeeded(got):
        raise Unmeasured(f"cannot add the folder: {text}")
    folder = got["MethodResult"]["Results"][0]["GUID"]
    added = set()
    for first in range(0, count, 250):
        records = []
        for n in range(first, min(first + 250, count)):
            record = item_record(f"{tag}-{n:05d}", folder)
            record["Description"] = "one description for every item"
            records.append(record)
        outcome, got, text = json_call(port, "AddZEN_Items", {"Records": records}, 120)
        if not succeeded(got):
            raise Unmeasured(f"cannot add items: {text}")
        added.update(r["HRID"] for r in records)
    twice = missed = 0
    notes = []
    for label, filter_text in (("no order", f"HRID LIKE '{tag}-%'"),
                               ("ordered by a shared description", f"HRID LIKE '{tag}-%' order by Description")):
        rows = bounds_page_through(port, "GetZEN_Items", filter_text)
        seen = collections.Counter(rows)
        t = sum(n - 1 for n in seen.values() if n > 1)
        m = len(added - set(seen))
        twice += t
        missed += m
        notes.append(f"{label}: {len(rows)} rows, twice {t}, missed {m}")
    print(f"B1 paged reads on {engine}, {count} items in pages of 500: " + "; ".join(notes))
    return twice, missed


def bounds_mariadb_server(a, build, db, name, extra=()):
    """A launched server on the MariaDB store `db` (its own database), with more [DataSource]
    keys; started, or Unmeasured."""
    server = FaultServer(build, name, a.threads)
    database = name.replace("-", "_")
    server.configure([(k, database if k == "DatabaseName" else v) for k, v in db.data_source()] + list(extra))
    if not server.start(a.start_seconds):
        raise Unmeasured("the server on MariaDB did not start: " + server.why_not_started())
    return server


def bounds_frozen_database(a, build, db, cleanups):
    """mariadbd stopped (SIGSTOP) while clients read and add, with a call bound of 3 s; then
    continued (SIGCONT). Figures: the longest a call waited, calls answered otherwise than
    normally or with the unavailable sentence, the boot page's longest answer meanwhile, and
    the seconds to normal answers after."""
    bound = 3
    # A caller is answered within a few bounds (a call, a new connection's attempt), and the
    # database stays frozen well past that.
    answered_within = 4 * bound
    server = bounds_mariadb_server(a, build, db, "bounds-frozen", [("CallSeconds", str(bound))])
    cleanups += [server.remove, server.stop]
    work = Work(server, "FZ", 60)
    work.setup()
    port = server.port
    frozen = 20 if a.quick else 75
    waits, wrong, boot = [], collections.Counter(), []
    stop = threading.Event()

    def caller(n):
        for i in range(10000):
            if stop.is_set():
                break
            started = time.monotonic()
            if (n + i) % 2:
                outcome, got, text = json_call(port, "GetZEN_Items", {"Filter": "HRID LIKE 'FZ-%'"}, 120)
            else:
                outcome, got, text = json_call(port, "AddZEN_Folders", {"Records": [folder_record(work.next())]}, 120)
            took = time.monotonic() - started
            with work.lock:
                waits.append(took)
                if outcome != "answered":
                    wrong[outcome] += 1
                elif not succeeded(got) and not any(t in text for t in ("The database is unavailable",
                                                                         "The connection to the database was lost")):
                    wrong[short(text, 80)] += 1

    def boot_page():
        while not stop.is_set():
            started = time.monotonic()
            outcome, status, _, _ = get(port, "/quarn/", 120)
            boot.append((time.monotonic() - started, outcome == "answered" and status == 200))
            stop.wait(0.5)

    os.kill(db.process.pid, signal.SIGSTOP)
    try:
        threads = [threading.Thread(target=caller, args=(n,), daemon=True) for n in range(a.clients + 2)]
        threads.append(threading.Thread(target=boot_page, daemon=True))
        for t in threads:
            t.start()
        stop.wait(frozen)
    finally:
        os.kill(db.process.pid, signal.SIGCONT)
        stop.set()
    left = Work.join(threads, 180)
    back, failing = seconds_to_normal(work, time.monotonic(), a.limit)
    longest = max(waits, default=0.0)
    boot_longest = max((t for t, _ in boot), default=0.0)
    boot_failed = sum(1 for _, ok in boot if not ok)
    print(f"B2 mariadbd stopped for {frozen} s, call bound {bound} s (answered within {answered_within} s), "
          f"{a.clients + 2} callers: {len(waits)} calls, "
          f"longest wait {longest:.1f} s, answered otherwise than normally or 'unavailable' {sum(wrong.values())}"
          f"{' (' + '; '.join(f'{n} x {t}' for t, n in wrong.most_common(2)) + ')' if wrong else ''}, callers "
          f"still waiting {left}; boot page: {len(boot)} loads, longest {boot_longest:.1f} s, failed {boot_failed}; "
          f"normal after {shown_seconds(back, failing, a.limit)}")
    server.stop()
    # Bounded: every caller answered within a few bounds, the boot page too.
    return (longest <= answered_within and not wrong and not left and boot_longest <= answered_within and
            not boot_failed and back is not None)


def bounds_program_ends(build, runs, at_once=4):
    """The test program whose end crashed, `runs` times `at_once` at a time pinned to two
    cores; how many died by a signal (None when it cannot run here)."""
    program = os.path.join(build, "tests/ProductLibrary_test")
    if not os.path.exists(program) or not shutil.which("taskset"):
        return None
    died = 0
    for first in range(0, runs, at_once):
        running = [subprocess.Popen(["taskset", "-c", two_own_cores(), program, "--gtest_filter=ProductLibraryTest.*"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                    preexec_fn=ending_with_this_process())
                   for _ in range(min(at_once, runs - first))]
        for p in running:
            try:
                died += p.wait(600) < 0
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
                died += 1
    return died


def bounds_signed_urls(a, build, cleanups):
    """Images uploaded and their signed download URLs taken; the web server's child killed
    (-9), as Apache then starts another; each URL fetched again within its validity. Figure:
    URLs refused (or not served byte for byte)."""
    server = FaultServer(build, "bounds-urls", a.threads)
    cleanups += [server.remove, server.stop]
    if not server.start(a.start_seconds):
        raise Unmeasured("the server did not start: " + server.why_not_started())
    work = Work(server, "SU", 60)
    rng = random.Random(7)
    for _ in range(3):
        work.upload_image(rng)
    urls = []
    for key, data in work.images:
        outcome, got, text = json_call(server.port, "GetZEN_ImageDownloadURLs",
                                       {"ImageKeyList": [key], "SessionHandle": "local"}, 120)
        results = ((got or {}).get("MethodResult") or {}).get("Results") or [{}]
        url = results[0].get("URL") if isinstance(results[0], dict) else ""
        if url:
            urls.append((re.sub(r"^https?://[^/]+", "", url), data))
    if not urls:
        raise Unmeasured("no signed download URL was given")
    refused = sum(work.download(u) != d for u, d in urls)
    restarts = 2
    for _ in range(restarts):
        child = server.child()
        if child:
            os.kill(child, signal.SIGKILL)
        deadline = time.monotonic() + a.limit
        while time.monotonic() < deadline and (server.child() in (None, child)):
            time.sleep(0.1)
        refused += sum(work.download(u) != d for u, d in urls)
    print(f"B4 signed download URLs across {restarts} restarts of the web server's child: {len(urls)} URLs, fetched "
          f"{len(urls) * (restarts + 1)} times, refused or not byte for byte {refused} (must be 0)")
    server.stop()
    return refused


def bounds_full_shared_memory(a, build, cleanups):
    """The embedded engine's lock folder (where the launcher put it) on a small tmpfs of its
    own, mounted on it between a first start and the next: filled to the last byte while
    clients work, then freed; then the server started with it full, then freed. Figures:
    children ended by SIGBUS, what callers were told, seconds to normal after."""
    if os.geteuid() != 0:
        print("B3 full shared memory of the engine: not run (mounting a volume needs root)")
        return 0, True
    server = FaultServer(build, "bounds-shm", a.threads)
    cleanups += [server.remove, server.stop]
    if not server.start(a.start_seconds):
        raise Unmeasured("the server did not start: " + server.why_not_started())
    server.stop()
    runtime = os.path.realpath(server.data + "/firebird/lock")
    if not os.path.isdir(runtime) or runtime.startswith(os.path.realpath(server.data)):
        raise NotRun("the launcher made no lock folder of its own: " + runtime)
    st = os.stat(runtime)
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size=48m,mode=0700,uid={st.st_uid},gid={st.st_gid}",
                           "tmpfs", runtime], capture_output=True, text=True)
    if done.returncode != 0:
        raise NotRun("cannot mount a tmpfs: " + done.stderr.strip())

    def unmount():
        if subprocess.run(["umount", runtime], capture_output=True).returncode != 0:
            subprocess.run(["umount", "-l", runtime], capture_output=True)

    cleanups.append(unmount)
    # Not named as the engine's files (fb...): nothing of the server looks at it.
    filler = os.path.join(runtime, "filler.bin")

    def fill():
        try:
            fd = os.open(filler, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
        except OSError:
            return  # not even a file can be made: full already
        try:
            try:
                vfs = os.statvfs(runtime)
                os.posix_fallocate(fd, os.fstat(fd).st_size, vfs.f_bavail * vfs.f_frsize)
            except OSError:
                pass
            block = b"x" * 4096
            for _ in range(1 << 16):
                try:
                    if os.write(fd, block) <= 0:
                        break
                except OSError:
                    break
        finally:
            os.close(fd)

    def free_filler():
        try:
            os.remove(filler)
        except OSError:
            pass

    if not server.start(a.start_seconds):
        raise Unmeasured("the server did not start on the small lock folder: " + server.why_not_started())
    work = Work(server, "SH", a.timeout)
    work.setup()
    told = collections.Counter()

    def probe_calls(n):
        for _ in range(n):
            outcome, got, text = json_call(server.port, "AddZEN_Folders", {"Records": [folder_record(work.next())]},
                                           a.timeout)
            told["answered" if outcome == "answered" else outcome] += 1
            if outcome == "answered" and not succeeded(got):
                told[short(text, 70)] += 1

    # Full while clients work.
    threads = work.run(a.clients, a.seconds, a.batch, ops=("folders", "items"))
    time.sleep(min(2.0, a.seconds / 3))
    fill()
    probe_calls(5)
    left = Work.join(threads, a.timeout + 30)
    free_filler()
    back, failing = seconds_to_normal(work, time.monotonic(), a.limit)
    server.stop()
    # A start with it full: refused with the reason (or, started, its callers answered), then a
    # start once it is freed.
    fill()
    started = server.start(min(a.start_seconds, 60))
    said = "shared memory has no room" in server.output()
    if started:
        probe_calls(3)
    server.stop()
    free_filler()
    back_start, failing_start = None, ["the server did not start once the volume was freed"]
    if server.start(a.start_seconds):
        back_start, failing_start = seconds_to_normal(work, time.monotonic(), a.limit)
    server.stop()
    bus = other = 0
    for path in glob.glob(server.work + "/**/error*.log", recursive=True):
        with open(path, errors="replace") as f:
            text = f.read()
        bus += len(re.findall(r"exit signal Bus error", text))
        other += len(re.findall(r"exit signal (Segmentation fault|Aborted)", text))
    print(f"B3 the engine's lock folder on a full tmpfs ({a.clients} clients, then a start with it full): children "
          f"ended by SIGBUS {bus} (must be 0), by other signals {other}; clients still waiting {left}; told "
          f"{'; '.join(f'{n} x {t}' for t, n in told.most_common(3))}; normal after freeing "
          f"{shown_seconds(back, failing, a.limit)}; the start with it full "
          f"{'started' if started else 'refused'}{', saying why' if said else ''}; normal after a start once freed "
          f"{shown_seconds(back_start, failing_start, a.limit)}")
    return bus, back is not None and back_start is not None and (started or said)


RESTART_PAUSE_BOUND = 2        # --restart-pause given to the launcher here (seconds)
CHILD_KILLS = 6                # children killed as they begin, one after another


def bounds_child_restarts(a, build, cleanups):
    """The web server's children made to end at each start: each one is killed (-9) as soon as
    its line "B <pid> ..." stands in the launcher's record of children, before the application
    can answer in it, as a child ends whose engine fails on a damaged store or a full volume at
    its first attachment; then they are left alone. The launcher must never give up: each new
    child pauses longer, up to the bound, callers are answered 503 meanwhile, it says why, and
    the server serves again by itself once the children are left alone. (True when so, the
    children started again.)"""
    server = FaultServer(build, "bounds-restarts", a.threads)
    cleanups += [server.remove, server.stop]
    server.launch(["--start-timeout", str(max(int(a.start_seconds), 1)),
                   "--restart-pause", str(RESTART_PAUSE_BOUND)])
    if not server.listening(a.start_seconds):
        raise Unmeasured("the server did not start: " + server.why_not_started())
    # In the engine's lock folder (linked as firebird/lock in the data folder).
    record = server.data + "/firebird/lock/quarn-children"

    def begun():
        try:
            with open(record) as f:
                lines = f.read().splitlines()
        except OSError:
            return []
        return [(int(f[1]), int(f[3])) for f in (line.split() for line in lines)
                if len(f) >= 5 and f[0] == "B" and f[1].isdigit() and f[3].isdigit()]

    ended, pauses = [], []
    deadline = time.monotonic() + 60 * (CHILD_KILLS + 3)
    while server.process.poll() is None and time.monotonic() < deadline and len(ended) < CHILD_KILLS:
        fresh = [(pid, pause) for pid, pause in begun() if pid not in ended]
        if not fresh:
            time.sleep(0.01)
            continue
        for pid, pause in fresh:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            ended.append(pid)
            pauses.append(pause)
    # Left alone: a new child pauses (callers told 503 with the reason), then serves.
    told_503 = 0
    back = None
    started = time.monotonic()
    while server.process.poll() is None and time.monotonic() - started < 60 + 2 * RESTART_PAUSE_BOUND:
        outcome, status, _, body = get(server.port, "/quarn/x?cls=test", 5)
        if outcome == "answered" and status == 200:
            back = time.monotonic() - started
            break
        if outcome == "answered" and status == 503 and b"stopped unexpectedly" in body:
            told_503 += 1
        time.sleep(0.1)
    running = server.process.poll() is None
    said = "the web server's child ended early" in server.output()
    restarts = max(len(ended) - 1, 0)
    bounded = all(p <= RESTART_PAUSE_BOUND * 1000 for p in pauses)
    print(f"B6 children that end at each start ({len(ended)} killed as they began, pause bound "
          f"{RESTART_PAUSE_BOUND} s): launcher still running {'yes' if running else 'NO'} (must be yes), "
          f"longest pause {max(pauses, default=0) / 1000:.1f} s (must be at most the bound), said why: "
          f"{'yes' if said else 'NO'}, callers told 503 meanwhile {told_503}, serving again after "
          f"{'%.1f s' % back if back is not None else 'NEVER'}")
    server.stop()
    return running and bounded and said and back is not None and len(ended) == CHILD_KILLS, restarts


def bounds_checks(a, build, figures):
    """The block's checks; False when a figure of behaviour is wrong or it could not run."""
    if not (STOREMAKE_FAULTS <= a.faults or "bounds" in a.faults):
        return True
    ok = True
    cleanups = []
    db = None
    try:
        # B1 on embedded Firebird and on MariaDB.
        server = FaultServer(build, "bounds-paging-fb", a.threads)
        cleanups += [server.remove, server.stop]
        if not server.start(a.start_seconds):
            raise Unmeasured("the server did not start: " + server.why_not_started())
        twice, missed = bounds_paging(a, server, "Firebird")
        server.stop()
        try:
            db = MariaDB(build)
            db.install()
            db.start()
            db.create_user()
        except NotRun as e:
            if require_real_parts():
                raise
            print(f"B1/B2 on MariaDB: not run ({e})")
            db = None
        if db:
            server = bounds_mariadb_server(a, build, db, "bounds-paging-my")
            cleanups += [server.remove, server.stop]
            t, m = bounds_paging(a, server, "MariaDB")
            twice, missed = twice + t, missed + m
            server.stop()
            ok = bounds_frozen_database(a, build, db, cleanups) and ok
        ok = twice == 0 and missed == 0 and ok
        bus, back = bounds_full_shared_memory(a, build, cleanups)
        ok = bus == 0 and back and ok
        ok = bounds_signed_urls(a, build, cleanups) == 0 and ok
        restarts_bounded, _ = bounds_child_restarts(a, build, cleanups)
        ok = restarts_bounded and ok
        runs = 8 if a.quick else 40
        died = bounds_program_ends(build, runs)
        print(f"B5 the product library's test program, {runs} runs four at a time on two cores: "
              f"{'not run' if died is None else f'{died} died at their end'} (must be 0)")
        ok = not died and ok
        figures.add("bounds", exits=bus + (died or 0))
    except (Unmeasured, NotRun) as e:
        print(f"bounds block: not measured ({short(e, 200)})")
        ok = not require_real_parts()
    except Exception:
        traceback.print_exc()
        ok = False
    finally:
        run_cleanups(cleanups)
        if db:
            db.close()
    print(f"bounds block: {'every figure as it must be' if ok else 'A FIGURE OF BEHAVIOUR IS WRONG'}")
    return ok


# ---------------------------------------------------------------------------------------
# Block: what deletes leave (O). On embedded Firebird, a tree of rows that hang on an item
# (revisions with parameters, a state change, a release's data folder and file, links to and
# from another item and a revision link, each with parameters, acquisition pointers), a link
# and a folder with theirs, deleted by each route (DeleteZEN_Items by JSON and in a script's
# group, DeleteZEN_ItemRevisions down to the last revision, DeleteZEN_ItemLinks,
# DeleteZEN_Folders) by each kind of caller: the local one of "None", and under "IDSClient"
# (the fake identity and security services) an ordinary user and her organisation's
# administrator. Figure: child rows left by deletes, counted in the store itself (must be 0).

ORPHANS_RELEASE_TRANSITION = "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B04"
ORPHANS_RELEASED_STATE = "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B03"
ORPHANS_PUBLIC = "044927FF-D489-11E1-A429-385E32E0CE67"
ORPHANS_ORG = "0E0E0000-0000-4000-8000-0000000000A1"
ORPHANS_USERS = {"ann": "0E0E0000-0000-4000-8000-0000000000B1", "ada": "0E0E0000-0000-4000-8000-0000000000B2"}


class OrphansCaller:
    """Who makes the rows and who deletes them, and the calls they make."""

    def __init__(self, server, kind, maker, deleter):
        self.server, self.kind, self.maker, self.deleter = server, kind, maker, deleter
        self.names = 0

    def call(self, method, session, **members):
        _, got, text = json_call(self.server.port, method, dict(SessionHandle=session, **members), timeout=60)
        return got, text

    def added(self, method, record):
        got, text = self.call(method, self.maker, Records=[record])
        if not succeeded(got):
            raise Unmeasured(f"{method} as {self.kind}: {short(text)}")
        return got["MethodResult"]["Results"][0]["GUID"]

    def name(self, prefix):
        self.names += 1
        return f"{prefix}-{self.kind}-{self.names}"

    def item(self, folder):
        record = item_record(self.name("ORPH"), folder)
        record["Revisions"][0]["RevisionParameters"] = [{"HRID": "Colour", "ParameterValue": "red"}]
        item = self.added("AddZEN_Items", record)
        got, _ = self.call("GetZEN_ItemRevisions", self.maker, Filter=f"ItemGUID = '{item}'")
        records = (got or {}).get("Records") or []
        if len(records) != 1:
            raise Unmeasured("the item's revision could not be read")
        return item, records[0]["GUID"]

    def pointer(self, guid):
        self.added("AddZEN_AcquisitionPointers", {"GUID": guid, "SourceQuarnGUID": ORPHANS_ORG, "SourceGUID": guid,
                                                  "ObjectType": 1})

    def tree(self, folder):
        """An item with everything that may hang on it; the SQL conditions naming its rows."""
        x, r1 = self.item(folder)
        y, y1 = self.item(folder)
        r2 = self.added("AddZEN_ItemRevisions", {"ItemGUID": x, "RevisionId": "2", "RevisionIdLevels": ["2"],
                                                 "RevisionParameters": [{"HRID": "Colour", "ParameterValue": "blue"}]})
        links = [self.added("AddZEN_ItemLinks", {"HRID": self.name("L"), "ParentItemGUID": p, "ChildItemGUID": c,
                                                 "LinkParameters": [{"HRID": "Qty", "ParameterValue": "2"}]})
                 for p, c in ((x, y), (y, x))]
        revision_links = [self.added("AddZEN_ItemRevisionLinks", {
            "HRID": self.name("RL"), "ParentItemRevisionGUID": r, "ChildItemRevisionGUID": y1,
            "LinkParameters": [{"HRID": "Ref", "ParameterValue": "U1"}]}) for r in (r1, r2)]
        for guid in (x, r1, r2):
            self.pointer(guid)
        self.added("AddZEN_LifeCycleStateChanges", {"ItemRevisionGUID": r2,
                                                    "LifeCycleStateTransitionGUID": ORPHANS_RELEASE_TRANSITION})
        release = ("<?xml version=\"1.0\"?>\n<ReleaseItemRevision><ReleaseInfo><ItemRevisionGUID>" + r1 +
                   "</ItemRevisionGUID><SessionHandle>" + self.maker + "</SessionHandle><UpdateItemRevision>"
                   "<ZEN_ItemRevision><GUID>" + r1 + "</GUID><LifeCycleStateGUID>" + ORPHANS_RELEASED_STATE +
                   "</LifeCycleStateGUID></ZEN_ItemRevision></UpdateItemRevision></ReleaseInfo>"
                   "</ReleaseItemRevision>\n")
        body = zipped([("Release.xml", release), ("Files/Docs/a.txt", "a\n")])
        outcome, _, _, raw = post(self.server.port, "/quarn/ReleaseItemRevision", body,
                                  ctype="application/octet-stream", timeout=120)
        if outcome != "answered" or raw.strip() != b"OK":
            raise Unmeasured(f"the release as {self.kind}: {short(raw[:200].decode('utf-8', 'replace'))}")
        revs = f"'{r1}', '{r2}'"
        rows = [f"ZEN_ItemRevision WHERE ItemGUID = '{x}'",
                f"ZEN_ItemRevisionParameter WHERE ItemRevisionGUID IN ({revs})",
                f"ZEN_LifeCycleStateChange WHERE ItemRevisionGUID IN ({revs})",
                f"ZEN_DataFolder WHERE OwnerGUID IN ({revs})",
                f"ZEN_DataFile WHERE OwnerGUID IN ({revs})",
                f"ZEN_ItemRevisionLink WHERE ParentItemRevisionGUID IN ({revs})",
                "ZEN_ItemRevisionLinkParameter WHERE ItemRevisionLinkGUID IN ("
                + ", ".join(f"'{g}'" for g in revision_links) + ")",
                f"ZEN_ItemLink WHERE ParentItemGUID = '{x}' OR ChildItemGUID = '{x}'",
                "ZEN_ItemLinkParameter WHERE ItemLinkGUID IN (" + ", ".join(f"'{g}'" for g in links) + ")",
                f"ZEN_AcquisitionPointer WHERE GUID IN ('{x}', {revs})"]
        return x, r1, r2, rows


def orphans_rows(server, conditions):
    """How many rows of the store the conditions name, read with the system's Firebird tool as
    the server's account (None when it could not be asked)."""
    counts = orphans_counts(server, conditions)
    return None if counts is None else sum(counts)


def orphans_counts(server, conditions):
    """How many rows of the store each condition names, in one run of the system's Firebird
    tool as the server's account (None when it could not be asked)."""
    isql = "/usr/bin/isql-fb"
    with open(server.work + "/LocalQuarn.ini") as f:
        found = re.search(r"(?m)^DatabaseFile=(.*)$", f.read())
    if not found or not os.path.exists(isql):
        return None
    script = os.path.join(server.work, "orphans.sql")
    with open(script, "w") as f:
        for i, condition in enumerate(conditions):
            f.write(f"SELECT 'ROWS{i}=' || COUNT(*) FROM {condition};\n")
    os.chmod(script, 0o644)
    firebird = os.path.join(server.data, "firebird")
    as_server = {"user": "nobody", "group": "nogroup", "extra_groups": []} if os.geteuid() == 0 else {}
    done = subprocess.run([isql, "-q", "-b", "-user", "SYSDBA", "-i", script, found.group(1).strip()],
                          capture_output=True, text=True, timeout=120,
                          env={"PATH": "/usr/bin:/bin", "FIREBIRD": firebird,
                               "FIREBIRD_LOCK": os.path.join(firebird, "lock")}, **as_server)
    counts = [int(n) for n in re.findall(r"ROWS\d+=(\d+)", done.stdout)]
    return counts if done.returncode == 0 and len(counts) == len(conditions) else None


def orphans_routes(caller):
    """{route: child rows left} for one kind of caller."""
    left = {}
    folder = caller.added("AddZEN_Folders", folder_record(caller.name("Orphans")))

    def deleted(method, guid):
        got, text = caller.call(method, caller.deleter, GUIDList=[guid])
        if not succeeded(got):
            raise Unmeasured(f"{method} as {caller.kind}: {short(text)}")

    x, _, _, rows = caller.tree(folder)
    deleted("DeleteZEN_Items", x)
    left["DeleteZEN_Items by JSON"] = orphans_rows(caller.server, rows)
    x, _, _, rows = caller.tree(folder)
    script = ("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ExecuteScript><SessionHandle>" + caller.deleter +
              "</SessionHandle><AtomicGroups><Group><HRID>g</HRID><Commands><Command><Operation>DeleteZEN_Items"
              "</Operation><GUIDList><GUID>" + x + "</GUID></GUIDList></Command></Commands></Group></AtomicGroups>"
              "</ExecuteScript>\n")
    message, groups = groups_run(caller.server.port, zipped([("ExecuteScript.xml", script)]))
    if not groups or not groups[0][1]:
        raise Unmeasured(f"the script's delete as {caller.kind}: {short(message)} {groups}")
    left["DeleteZEN_Items in a script"] = orphans_rows(caller.server, rows)
    x, r1, r2, rows = caller.tree(folder)
    deleted("DeleteZEN_ItemRevisions", r2)
    deleted("DeleteZEN_ItemRevisions", r1)
    left["DeleteZEN_ItemRevisions"] = orphans_rows(caller.server, rows)
    a, _ = caller.item(folder)
    b, _ = caller.item(folder)
    link = caller.added("AddZEN_ItemLinks", {"HRID": caller.name("L"), "ParentItemGUID": a, "ChildItemGUID": b,
                                             "LinkParameters": [{"HRID": "Qty", "ParameterValue": "1"}]})
    deleted("DeleteZEN_ItemLinks", link)
    left["DeleteZEN_ItemLinks"] = orphans_rows(caller.server, [f"ZEN_ItemLinkParameter WHERE ItemLinkGUID = '{link}'"])
    record = folder_record(caller.name("Doomed"))
    record["FolderParameters"] = [{"HRID": "Owner", "DefaultValue": "x"}]
    doomed = caller.added("AddZEN_Folders", record)
    caller.pointer(doomed)
    deleted("DeleteZEN_Folders", doomed)
    left["DeleteZEN_Folders"] = orphans_rows(caller.server, [f"ZEN_FolderParameter WHERE FolderGUID = '{doomed}'",
                                                             f"ZEN_AcquisitionPointer WHERE GUID = '{doomed}'"])
    (left["rows answered Success and later removed"],
     left["pointers on a revision link refused"]) = orphans_adds_of_gone_owners(caller, folder)
    left["revisions left without their item after racing deletes"] = orphans_racing_deletes(caller, folder)
    left["items left without their folder after racing deletes"] = orphans_racing_deletes(caller, folder,
                                                                                         holders="folders")
    return left


def orphans_adds_of_gone_owners(caller, folder):
    """How many adds naming an owner the store does not hold answered success: each such row
    is one the next start's upkeep removes (a link, a revision link, a state change or a
    revision of a deleted owner, a pointer of nothing or of a deleted item); and 1 when a
    pointer on a revision link that is there was refused (a revision link owns pointers)."""
    gone, gone_revision = caller.item(folder)
    other, other_revision = caller.item(folder)
    _, child_revision = caller.item(folder)
    kept_link = caller.added("AddZEN_ItemRevisionLinks", {"HRID": caller.name("RL"),
                                                          "ParentItemRevisionGUID": other_revision,
                                                          "ChildItemRevisionGUID": child_revision})
    got, text = caller.call("DeleteZEN_Items", caller.deleter, GUIDList=[gone])
    if not succeeded(got):
        raise Unmeasured(f"DeleteZEN_Items as {caller.kind}: {short(text)}")
    never = "0E0E0000-0000-4000-8000-00000000FF01"
    adds = [("AddZEN_ItemLinks", {"HRID": caller.name("L"), "ParentItemGUID": gone, "ChildItemGUID": other}),
            ("AddZEN_ItemLinks", {"HRID": caller.name("L"), "ParentItemGUID": never, "ChildItemGUID": other}),
            ("AddZEN_ItemRevisionLinks", {"HRID": caller.name("RL"), "ParentItemRevisionGUID": gone_revision,
                                          "ChildItemRevisionGUID": other_revision}),
            ("AddZEN_LifeCycleStateChanges", {"ItemRevisionGUID": gone_revision,
                                              "LifeCycleStateTransitionGUID": ORPHANS_RELEASE_TRANSITION}),
            ("AddZEN_ItemRevisions", {"ItemGUID": gone, "RevisionId": "2", "RevisionIdLevels": ["2"]})]
    adds += [("AddZEN_AcquisitionPointers", {"GUID": guid, "SourceQuarnGUID": ORPHANS_ORG, "SourceGUID": guid,
                                             "ObjectType": 1}) for guid in (never, gone)]
    answered = 0
    for method, record in adds:
        got, _ = caller.call(method, caller.maker, Records=[record])
        answered += 1 if succeeded(got) else 0
    got, _ = caller.call("AddZEN_AcquisitionPointers", caller.maker,
                         Records=[{"GUID": kept_link, "SourceQuarnGUID": ORPHANS_ORG, "SourceGUID": kept_link,
                                   "ObjectType": 1}])
    return answered, (0 if succeeded(got) else 1)


def orphans_racing_deletes(caller, folder, rounds=6, adds=4, holders="items"):
    """Rows added while what holds them is deleted: each round one client adds revisions to a
    new item (holders "items"), or items to a new folder ("folders"), while another deletes
    it; the rows left whose holder is gone (None when the store could not be asked)."""
    made = []
    for _ in range(rounds):
        if holders == "items":
            holder, _ = caller.item(folder)
            method, table, child, column, delete = ("AddZEN_ItemRevisions", "ZEN_Item", "ZEN_ItemRevision", "ItemGUID",
                                                    "DeleteZEN_Items")
        else:
            holder = caller.added("AddZEN_Folders", folder_record(caller.name("Race")))
            method, table, child, column, delete = ("AddZEN_Items", "ZEN_Folder", "ZEN_Item", "FolderGUID",
                                                    "DeleteZEN_Folders")
        made.append(holder)
        go = threading.Barrier(2, timeout=60)

        def add_rows(holder=holder, go=go, method=method):
            go.wait()
            for i in range(adds):
                record = ({"ItemGUID": holder, "RevisionId": str(i + 2), "RevisionIdLevels": [str(i + 2)]}
                          if holders == "items" else item_record(caller.name("RACE"), holder))
                caller.call(method, caller.maker, Records=[record])

        adder = threading.Thread(target=add_rows)
        adder.start()
        go.wait()
        caller.call(delete, caller.deleter, GUIDList=[holder])
        adder.join(120)
    # The holders the deletes removed, read in one run of the tool.
    counts = orphans_counts(caller.server, [f"{table} WHERE GUID = '{h}'" for h in made]) or []
    gone = [h for h, n in zip(made, counts) if n == 0]
    if not gone:
        return 0
    return orphans_rows(caller.server, [f"{child} WHERE {column} IN (" + ", ".join(f"'{g}'" for g in gone) + ")"])


def orphans_identity_services(server, peer_url):
    """The services peer's users (ann, and ada her organisation's administrator), their sessions,
    and the shipped definitions readable by everybody; the settings turned to "IDSClient"."""
    import urllib.request

    def control(path, data):
        req = urllib.request.Request(peer_url + path, json.dumps(data).encode(), {"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.loads(r.read() or b"{}")

    settings_file = server.work + "/LocalQuarn.ini"
    with open(settings_file) as f:
        settings = f.read()
    database = re.search(r"(?m)^DatabaseFile=(.*)$", settings)
    if "AccessControlType=None" not in settings or not database:
        raise Unmeasured("the settings name no access control or no store")
    control("/security/store", {"kind": "firebird", "database": database.group(1).strip(),
                                "root": server.data + "/firebird", "lock": server.data + "/firebird/lock"})
    control("/identity/account", {"AccountId": ORPHANS_ORG, "AccountName": "Orphans",
                                  "Parameters": {"IsActive": "True"}})
    sessions = {}
    for name, user in ORPHANS_USERS.items():
        control("/identity/user", {"UserId": user, "UserName": name, "Password": "pw", "AccountId": ORPHANS_ORG,
                                   "FullName": name, "Organisation": "Orphans", "Parameters": {"IsActive": "True"}})
        sessions[name] = control("/identity/session", {"user": user})["session"]
    control("/identity/group", {"GroupId": "0E0E0000-0000-4000-8000-0000000000E1", "Name": "Administrators",
                                "AccountID": ORPHANS_ORG, "Members": [ORPHANS_USERS["ada"]]})
    for shared in (COMPONENT_TYPE, LIFE_CYCLE, NUMERIC_SCHEME, ORPHANS_RELEASE_TRANSITION):
        control("/security/acl", {"object": shared, "type": "Quarn", "entries": [
            {"trustee_type": "ttPublic", "trustee": ORPHANS_PUBLIC, "rights": 1}]})
    settings = settings.replace("AccessControlType=None", "AccessControlType=IDSClient")
    settings += (f"\n[Services]\nIdentityServiceURL={peer_url}/identity/?cls=soap\n"
                 f"SecurityServiceURL={peer_url}/security/?cls=soap\n")
    with open(settings_file, "w") as f:
        f.write(settings)
    return sessions


def orphans_block(a, build):
    """Prints the child rows each route left for each kind of caller; whether every one is 0."""
    ok = True
    server = FaultServer(build, "orphans", a.threads)
    peer = None
    figures = {}
    try:
        if not server.start(a.start_seconds):
            raise Unmeasured("the server did not start: " + server.why_not_started())
        figures["None"] = orphans_routes(OrphansCaller(server, "None", "local", "local"))
        server.stop()
        peer_script = os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(__file__))), "tests", "peers",
                                   "security_peer.py")
        peer = subprocess.Popen(["python3", peer_script], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                start_new_session=True, text=True, preexec_fn=ending_with_this_process())
        line = peer.stdout.readline().split()
        if len(line) != 2 or line[0] != "PORT":
            raise Unmeasured("the fake identity and security services did not start")
        sessions = orphans_identity_services(server, f"http://127.0.0.1:{line[1]}")
        if not server.start(a.start_seconds):
            raise Unmeasured("the server did not start under IDSClient: " + server.why_not_started())
        figures["user"] = orphans_routes(OrphansCaller(server, "user", sessions["ann"], sessions["ann"]))
        figures["administrator"] = orphans_routes(OrphansCaller(server, "admin", sessions["ann"], sessions["ada"]))
    except (Unmeasured, NotRun) as e:
        print(f"O what deletes leave: not measured ({short(e, 200)})")
        ok = not require_real_parts()
    except Exception:
        traceback.print_exc()
        ok = False
    finally:
        server.stop()
        if peer is not None:
            os.killpg(peer.pid, signal.SIGTERM)
            peer.wait(30)
        server.remove()
    for caller, routes in figures.items():
        for route, left in routes.items():
            shown = "not counted" if left is None else str(left)
            what = route if not route.startswith("Delete") else f"child rows left by deletes, {route}"
            print(f"O {what} as {caller}: {shown} (must be 0)")
            ok = left == 0 and ok
    print(f"O what deletes leave: {'every figure as it must be' if ok else 'A FIGURE OF BEHAVIOUR IS WRONG'}")
    return ok


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--quick", action="store_true", help="the test run's size: few clients, short phases")
    ap.add_argument("--faults", default="1,2,3,4,5,6,7,8", help="the faults to cause, by number")
    ap.add_argument("--clients", type=int)
    ap.add_argument("--seconds", type=float, help="seconds of load under the full volume and the database faults")
    a = ap.parse_args()
    quick = a.quick
    a.faults = set(a.faults.split(","))
    a.clients = a.clients or (3 if quick else 8)
    a.seconds = a.seconds or (6 if quick else 90)
    a.batch = 3 if quick else 10
    a.flip = 1.5 if quick else 3
    a.timeout = 30 if quick else 60        # a request never answered within this is counted
    a.limit = 15 if quick else 120         # seconds allowed for the return to normal
    a.ro_seconds = 3 if quick else 15
    a.db_down = 3 if quick else 10
    a.low_statements = 8
    a.start_seconds = 60 if quick else 150
    a.start_tries = 3 if quick else 5
    # Long groups: the record that a second start writes stays until the first server's next
    # group ends and writes over it, long enough to be read.
    a.script_groups, a.script_per_group = (8, 1500) if quick else (60, 1500)
    a.threads = 16 if quick else 32
    # Large enough in a full run for what 8 clients store in 90 s; the filler takes the rest.
    a.volume_size = "64m" if quick else "512m"
    # A SIGTERM to this script still stops what it started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("reliability_bench: stopped"))
    build = os.path.realpath(a.build)
    figures = Figures()
    started = time.monotonic()
    try:
        ok = run_faults(a, build, figures)
        ok = storemake_faults(a, build, figures) and ok
        ok = honest_checks(a, build) and ok
        ok = run_collection_fault(a, build, figures) and ok
        ok = groups_block(a, build) and ok
        ok = bounds_checks(a, build, figures) and ok
        ok = orphans_block(a, build) and ok
    except Exception:
        traceback.print_exc()
        ok = False
    never = f", never back to normal: {', '.join(figures.never)}" if figures.never else ""
    print(f"reliability_bench: {len(figures.run)} faults run"
          f"{' (' + str(len(figures.not_run)) + ' not run)' if figures.not_run else ''} in "
          f"{time.monotonic() - started:.0f} s: child exits {figures.exits}, requests never answered {figures.hung}, "
          f"acknowledged writes not stored or not byte-exact {figures.lost} (must be 0), successes without a GUID "
          f"{figures.no_guid} (must be 0), background scripts declared stopped while running "
          f"{figures.declared_stopped} (must be 0), slowest return to normal {figures.slowest:.1f} s{never}"
          f"{'' if ok else '; THE BENCH COULD NOT RUN'}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
