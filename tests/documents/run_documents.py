#!/usr/bin/env python3
"""Runs the roads of the documents as a reader would, so that a document that drifts from the
product fails.

The documents are README.md and docs/*.md of the checkout, read in that order (the docs by
name). Every indented block of them carries a marker, an HTML comment on its own line before
it (a reader of the rendered page does not see it), with only blank lines between:

  <!-- road NAMES -->               commands: run in the shell of each named road
  <!-- road NAMES: prints -->       what the road's commands before it print: the road fails
                                    when their output does not hold it (see "Output" below)
  <!-- road NAMES: types A | B -->  commands that read from the terminal (a password, say):
                                    A, B, ... are the lines typed, in order
  <!-- road NAMES: settings FILE --> sections of a settings file: each section of the block
                                    replaces the section of that name in FILE (a path of the
                                    checkout, as the block's text names it), as a reader edits
                                    the file
  <!-- road NAMES: server starts -->     the block starts the server (bash scripts/run): the
                                    test starts the built launcher instead (below)
  <!-- road NAMES: server configured --> the block writes the server's configuration and
                                    settings without starting it (bash scripts/run
                                    --configure-only): the launcher with --configure-only
  <!-- not run: REASON -->          a block that is no part of a road: a layout, an answer
                                    shown for reading, a command that installs or builds

NAMES is one road or several, separated by commas. A marker followed by text instead of a
block is a step of the road told in words: "server starts", "server stops" (Ctrl-C: the
launcher is sent SIGTERM and waited for), and "mariadb" (the road's own MariaDB server,
started before the road begins: below). A block without a marker fails the test of the markers (--check-markers), so that
every new block is given to a road or said not to be one.

Each road runs in one bash (errexit and pipefail on) in a folder laid out as the checkout
after its build: tests/ (a link to the source's), build/root (a copy of the built catalog
root), build/hosts/standalone/quarn-server and build/hosts/apache/mod_quarn.so (links to the
built ones); the server's settings and data come where an ordinary user's run puts them,
build/LocalQuarn.ini and build/QuarnData. Blocks are fed to the shell one at a time: a block
fails when the shell ends in it (a command failed) or when it does not end within
--block-timeout seconds (a bound for a hung command, not a measure of speed).

The server is started as scripts/run starts it (scripts/run itself installs and builds, too
slow for a test): the built launcher on a free loopback port chosen once for the road. For
an ordinary user, on the copied root build/root, with the settings and data beside it in
build/. As root, as scripts/run does for root with QUARN_HOME set (the road's shell has it
too, as the reader's has): the root copied to $QUARN_HOME/root, the folder given to the
web server's account (nobody here, not a system account of its own), the settings and data
in $QUARN_HOME, and the launcher run with --root $QUARN_HOME/root --user nobody. The only
substitutions, in commands, settings and output alike: "127.0.0.1:8080" becomes the road's
port, and in a road with its own MariaDB server "127.0.0.1:3306" becomes that server's port;
as root, the settings file build/LocalQuarn.ini of a "settings" step is the one in
$QUARN_HOME, as the documents say. The MariaDB client finds that server's socket through the
option file ~/.my.cnf of the road's shell (HOME is a folder of the road's own).

Output: a "prints" block holds when its text, with every run of blanks and line ends read as
one blank and none between ">" and "<", is found in the output read the same way; "..."
stands for any text (with the blanks around it), and a GUID for any GUID.

    python3 run_documents.py --source DIR --launcher FILE --module FILE --root DIR [--road NAME]
    python3 run_documents.py --source DIR --check-markers
    python3 run_documents.py --source DIR --list

Standard library only.
"""

import argparse
import glob
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

GUID_RE = r"[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}"
MARKER_RE = re.compile(r"^<!--\s*(?:road\s+(?P<roads>[A-Za-z0-9_, -]+?)\s*(?::\s*(?P<action>.*?))?|"
                       r"not run:\s*(?P<reason>.*?))\s*-->\s*$")
STANDALONE_ACTIONS = ("server starts", "server stops", "mariadb")
BLOCK_ACTIONS = ("", "prints", "types", "settings", "server starts", "server configured")


class DocumentError(Exception):
    pass


# ---------------------------------------------------------------------------------------
# Reading the documents.

class Step:
    """One step of a road: a block with its action, or an action told in words."""

    def __init__(self, action, file, line, text="", argument=""):
        self.action, self.file, self.line, self.text, self.argument = action, file, line, text, argument

    def where(self):
        return "%s:%d" % (self.file, self.line)


def document_files(source):
    files = [os.path.join(source, "README.md")]
    files += sorted(glob.glob(os.path.join(source, "docs", "*.md")))
    return files


def read_document(path, relative):
    """(steps by road, unmarked blocks, not-run blocks) of one document."""
    lines = open(path, encoding="utf-8").read().split("\n")
    roads, unmarked, not_run = {}, [], []
    pending = None  # (roads, action, argument, line) of a marker waiting for its block
    i = 0
    previous_blank = True
    while i < len(lines):
        line = lines[i]
        m = MARKER_RE.match(line.strip()) if line.strip().startswith("<!--") else None
        if m:
            if pending:
                raise DocumentError("%s:%d: a marker with no block after it" % (relative, pending[3]))
            if m.group("reason") is not None:
                pending = (None, "not run", m.group("reason"), i + 1)
            else:
                names = [n.strip() for n in m.group("roads").split(",") if n.strip()]
                action = (m.group("action") or "").strip()
                word, _, argument = action.partition(" ")
                if action in STANDALONE_ACTIONS or action in ("server configured",):
                    word, argument = action, ""
                elif word in ("types", "settings"):
                    argument = argument.strip()
                else:
                    word, argument = action, ""
                pending = (names, word, argument, i + 1)
            # A marker followed by text (not by a block) is a step told in words.
            j = i + 1
            while j < len(lines) and not lines[j].strip():
                j += 1
            if j >= len(lines) or not lines[j].startswith("    "):
                names, word, argument, at = pending
                if names is None or word not in STANDALONE_ACTIONS:
                    raise DocumentError("%s:%d: \"%s\" needs a block after it" % (relative, at, line.strip()))
                for n in names:
                    roads.setdefault(n, []).append(Step(word, relative, at))
                pending = None
            i += 1
            previous_blank = True
            continue
        if line.startswith("    ") and previous_blank:
            start = i
            block = []
            while i < len(lines):
                if lines[i].startswith("    "):
                    block.append(lines[i][4:])
                    i += 1
                elif not lines[i].strip():
                    j = i
                    while j < len(lines) and not lines[j].strip():
                        j += 1
                    if j < len(lines) and lines[j].startswith("    "):
                        block.extend([""] * (j - i))
                        i = j
                    else:
                        break
                else:
                    break
            text = "\n".join(block) + "\n"
            if pending is None:
                unmarked.append("%s:%d" % (relative, start + 1))
            elif pending[0] is None:
                not_run.append(("%s:%d" % (relative, start + 1), pending[2]))
            else:
                names, word, argument, _ = pending
                if word not in BLOCK_ACTIONS:
                    raise DocumentError("%s:%d: unknown step \"%s\"" % (relative, pending[3], word))
                for n in names:
                    roads.setdefault(n, []).append(Step(word, relative, start + 1, text, argument))
            pending = None
            previous_blank = False
            continue
        previous_blank = not line.strip()
        i += 1
    if pending:
        raise DocumentError("%s:%d: a marker with no block after it" % (relative, pending[3]))
    return roads, unmarked, not_run


def read_documents(source):
    roads, unmarked, not_run = {}, [], []
    for path in document_files(source):
        r, u, n = read_document(path, os.path.relpath(path, source))
        for name, steps in r.items():
            roads.setdefault(name, []).extend(steps)
        unmarked += u
        not_run += n
    return roads, unmarked, not_run


# ---------------------------------------------------------------------------------------
# Output patterns.

def normalised(text):
    text = re.sub(r"\s+", " ", text).strip()
    return re.sub(r">\s+<", "><", text)


def output_pattern(expected):
    text = normalised(expected)
    parts = re.split(r"(\s?\.\.\.\s?|" + GUID_RE + ")", text)
    regex = ""
    for p in parts:
        if not p:
            continue
        if p.strip() == "...":
            regex += ".*?"
        elif re.fullmatch(GUID_RE, p):
            regex += GUID_RE
        else:
            regex += re.escape(p)
    return re.compile(regex, re.S)


def output_holds(expected, output):
    return output_pattern(expected).search(normalised(output)) is not None


# ---------------------------------------------------------------------------------------
# Settings files.

def replace_sections(path, block):
    """Each section of `block` replaces the section of that name (ignoring case) in the
    file at `path`; a section the file lacks is added at its end."""
    def sections(text):
        result, name, body = [], None, []
        for line in text.replace("\r\n", "\n").split("\n"):
            m = re.match(r"^\s*\[(.*)\]\s*$", line)
            if m:
                result.append((name, body))
                name, body = m.group(1).strip(), [line]
            else:
                body.append(line)
        result.append((name, body))
        return result

    current = sections(open(path, encoding="utf-8").read()) if os.path.exists(path) else [(None, [])]
    for name, body in sections(block):
        if name is None:
            continue
        while body and not body[-1].strip():
            body.pop()
        body = body + [""]
        for k, (n, _) in enumerate(current):
            if n is not None and n.lower() == name.lower():
                current[k] = (n, body)
                break
        else:
            if current[-1][1] and current[-1][1][-1].strip():
                current[-1][1].append("")
            current.append((name, body))
    text = "\n".join("\n".join(b) for _, b in current if b)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text.rstrip("\n") + "\n")


# ---------------------------------------------------------------------------------------
# The parts a road needs.

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop_process(proc, signum=signal.SIGTERM, seconds=120, group=False):
    """Ends `proc` (one this program started) by its id, or its process group: `signum`,
    then SIGKILL when it has not ended within `seconds`."""
    if proc is None or proc.poll() is not None:
        return
    try:
        (os.killpg if group else os.kill)(proc.pid, signum)
    except ProcessLookupError:
        return
    try:
        proc.wait(seconds)
    except subprocess.TimeoutExpired:
        try:
            (os.killpg if group else os.kill)(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()


# The watcher of a road (see Watcher): run by a Python of its own, it leaves its parent at once
# so that it belongs to no process tree of the test run.
WATCHER_PROGRAM = r"""
import os, signal, sys, time
if os.fork():
    os._exit(0)
os.setsid()
groups, pids, files, done = set(), set(), set(), False
for line in sys.stdin:
    kind, _, value = line.strip().partition(" ")
    if kind == "done":
        done = True
        break
    if kind == "pidfile":
        files.add(value)
    elif kind in ("group", "pid"):
        (groups if kind == "group" else pids).add(int(value))
    elif kind in ("forget-group", "forget-pid"):
        (groups if kind == "forget-group" else pids).discard(int(value))
if done:
    sys.exit(0)

def send(sig):
    sent = False
    for group in groups:
        try:
            os.killpg(group, sig)
            sent = True
        except OSError:
            pass
    for pid in list(pids) + [p for p in (read_pid(f) for f in files) if p]:
        try:
            os.kill(pid, sig)
            sent = True
        except OSError:
            pass
    return sent

def read_pid(path):
    try:
        return int(open(path).read().strip())
    except (OSError, ValueError):
        return 0

if send(signal.SIGTERM):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and send(0):
        time.sleep(0.2)
    send(signal.SIGKILL)
"""


class Watcher:
    """Ends what a road started once this runner is gone without closing the road (killed
    outright, at the test's time bound or otherwise): the shell's process group with what it
    left running, the launcher, the private MariaDB server and an Apache the road started by
    itself (by the process id it wrote). It runs outside the runner's process tree, so a kill
    of that tree does not reach it; it reads what to end from a pipe, and the pipe's end
    without "done" is the runner's end."""

    def __init__(self):
        starter = subprocess.Popen([sys.executable, "-c", WATCHER_PROGRAM], stdin=subprocess.PIPE,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        # The starter only makes the watcher and ends; the pipe stays with the watcher.
        starter.wait()
        self.pipe = starter.stdin

    def tell(self, line):
        if self.pipe is None:
            return
        try:
            self.pipe.write((line + "\n").encode("utf-8"))
            self.pipe.flush()
        except OSError:
            pass

    def close(self):
        self.tell("done")
        if self.pipe is not None:
            try:
                self.pipe.close()
            except OSError:
                pass
            self.pipe = None


def tail(path, lines=40):
    try:
        return "\n".join(open(path, encoding="utf-8", errors="replace").read().splitlines()[-lines:])
    except OSError:
        return "(no %s)" % path


class Launcher:
    """The built launcher on the road's copy of the catalog root, as scripts/run starts it."""

    def __init__(self, road):
        self.road = road
        self.proc = None
        self.starts = 0

    def log_file(self):
        return os.path.join(self.road.folder, "launcher-%d.log" % self.starts)

    def run(self, configure_only=False):
        self.starts += 1
        args = [self.road.options.launcher, "--root", self.road.served_root(), "--port", str(self.road.port)]
        if self.road.home:
            args += ["--user", "nobody"]
        if configure_only:
            args.append("--configure-only")
        env = {k: v for k, v in os.environ.items() if not k.startswith(("QUARN_", "FIREBIRD"))}
        log = open(self.log_file(), "w")
        self.proc = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     cwd=self.road.folder, env=env)
        self.road.watcher.tell("pid %d" % self.proc.pid)
        log.close()
        if configure_only:
            try:
                code = self.proc.wait(self.road.options.block_timeout)
            except subprocess.TimeoutExpired:
                stop_process(self.proc)
                code = -1
            self.proc = None
            if code != 0:
                raise DocumentError("the launcher with --configure-only ended with %s:\n%s" %
                                    (code, tail(self.log_file())))
            return open(self.log_file(), encoding="utf-8", errors="replace").read()
        deadline = time.monotonic() + self.road.options.block_timeout
        while time.monotonic() < deadline:
            text = open(self.log_file(), encoding="utf-8", errors="replace").read()
            if "Quarn is listening on " in text:
                # The port it listens on: the one found free may have been taken since.
                found = re.search(r"Quarn is listening on http://127\.0\.0\.1:(\d+)/", text)
                if found:
                    self.road.port = int(found.group(1))
                return text
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        output = open(self.log_file(), encoding="utf-8", errors="replace").read()
        self.stop()
        raise DocumentError("the server did not start:\n" + output + "\n--- application log ---\n" +
                            self.road.app_log())

    def stop(self):
        if self.proc is not None:
            stop_process(self.proc)
            self.road.watcher.tell("forget-pid %d" % self.proc.pid)
        self.proc = None


class MariaDB:
    """A private MariaDB server in the road's folder, as the tests start one, standing for the
    site's own: its root signs in without a password through its socket; the server's own
    defaults otherwise (no setting a reader's server would not have)."""

    def __init__(self, road):
        self.road = road
        self.folder = os.path.join(road.folder, "mariadb")
        self.socket = os.path.join(self.folder, "sock")
        self.port = free_port()
        self.proc = None

    def start(self):
        os.makedirs(self.folder)
        install = shutil.which("mariadb-install-db") or shutil.which("mysql_install_db")
        server = shutil.which("mariadbd") or shutil.which("mysqld") or "/usr/sbin/mariadbd"
        if not install or not os.access(server, os.X_OK):
            raise DocumentError("MariaDB is not installed (mariadb-install-db and mariadbd; bash scripts/setup)")
        as_root = ["--user=root"] if os.geteuid() == 0 else []
        with open(os.path.join(self.folder, "install.log"), "w") as log:
            code = subprocess.call([install, "--no-defaults", "--datadir=" + self.folder + "/data",
                                    "--auth-root-authentication-method=normal", "--skip-test-db",
                                    "--skip-name-resolve", "--tmpdir=" + self.folder] + as_root,
                                   stdout=log, stderr=subprocess.STDOUT, timeout=600)
        if code != 0:
            raise DocumentError("mariadb-install-db failed:\n" + tail(os.path.join(self.folder, "install.log")))
        log = open(os.path.join(self.folder, "server.log"), "w")
        self.proc = subprocess.Popen(
            [server, "--no-defaults", "--datadir=" + self.folder + "/data", "--socket=" + self.socket,
             "--port=%d" % self.port, "--bind-address=127.0.0.1", "--pid-file=" + self.folder + "/mariadbd.pid",
             "--log-error=" + self.folder + "/error.log", "--tmpdir=" + self.folder, "--skip-name-resolve",
             "--innodb-buffer-pool-size=64M",
             "--innodb-flush-log-at-trx-commit=2"] + as_root,
            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.road.watcher.tell("pid %d" % self.proc.pid)
        log.close()
        # Until it takes connections on its port, or ends.
        deadline = time.monotonic() + self.road.options.block_timeout
        while time.monotonic() < deadline and self.proc.poll() is None:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
                    if s.recv(1):
                        return
            except OSError:
                time.sleep(0.1)
        raise DocumentError("the private MariaDB server did not start:\n" + tail(self.folder + "/error.log"))

    def stop(self):
        stop_process(self.proc)


class Road:
    def __init__(self, name, steps, options):
        self.name, self.steps, self.options = name, steps, options
        self.folder = tempfile.mkdtemp(prefix="quarn-road-%s-" % name)
        self.root = os.path.join(self.folder, "build", "root")
        # As root, scripts/run keeps the root, the settings and the data in QUARN_HOME.
        self.home = os.path.join(self.folder, "quarn-home") if os.geteuid() == 0 else None
        self.port = free_port()
        self.watcher = Watcher()
        self.watcher.tell("pidfile " + os.path.join(self.folder, "apache.pid"))
        self.launcher = Launcher(self)
        self.mariadb = None
        self.shell = None
        self.output = ""
        self.output_lock = threading.Condition()
        self.blocks = 0

    # The folder laid out as the checkout after its build.
    def lay_out(self):
        source = self.options.source
        os.symlink(os.path.join(source, "tests"), os.path.join(self.folder, "tests"))
        shutil.copytree(self.options.root, self.root, symlinks=True)
        if self.options.firebird_template and os.path.exists(self.options.firebird_template):
            shutil.copyfile(self.options.firebird_template,
                            os.path.join(self.root, "_QuarnResources", "Private", "FirebirdDbTemplate.fdb"))
        for target, link in ((self.options.launcher, "build/hosts/standalone/quarn-server"),
                             (self.options.module, "build/hosts/apache/mod_quarn.so")):
            os.makedirs(os.path.dirname(os.path.join(self.folder, link)), exist_ok=True)
            if target:
                os.symlink(target, os.path.join(self.folder, link))
        if self.home:
            # As scripts/run does for root: the root copied into QUARN_HOME, readable by all,
            # and the folder given to the web server's account, whose child writes the
            # settings and data there.
            import pwd
            nobody = pwd.getpwnam("nobody")
            os.chmod(self.folder, 0o755)
            shutil.copytree(self.root, self.served_root(), symlinks=True)
            os.chmod(self.home, 0o755)
            os.chown(self.home, nobody.pw_uid, nobody.pw_gid)
            for base, dirs, files in os.walk(self.served_root()):
                for d in dirs:
                    os.chmod(os.path.join(base, d), 0o755)
                for f in files:
                    os.chmod(os.path.join(base, f), 0o644)

    def served_root(self):
        return os.path.join(self.home, "root") if self.home else self.root

    def settings_path(self, argument):
        """The file a "settings" step names, as the reader finds it (as root, in QUARN_HOME)."""
        if self.home and argument.startswith("build/") and argument.count("/") == 1:
            return os.path.join(self.home, argument[len("build/"):])
        return os.path.join(self.folder, argument)

    def substituted(self, text):
        text = text.replace("127.0.0.1:8080", "127.0.0.1:%d" % self.port)
        if self.mariadb:
            text = text.replace("127.0.0.1:3306", "127.0.0.1:%d" % self.mariadb.port)
        return text

    def app_log(self):
        data = os.path.join(self.home or os.path.join(self.folder, "build"), "QuarnData")
        logs = sorted(glob.glob(os.path.join(data, "logs", "Quarn", "*")))
        return "\n".join(tail(p, 30) for p in logs)

    # The road's shell: commands on a pipe of their own, typed lines on its standard input.
    def start_shell(self):
        read_end, self.script = os.pipe()
        env = {k: v for k, v in os.environ.items() if not k.startswith(("QUARN_", "FIREBIRD", "MYSQL_"))}
        if self.mariadb:
            # The client's own option file names the socket, as a reader's machine names its
            # server's (Debian's client configuration names /run/mysqld's, whatever the
            # environment says).
            home = os.path.join(self.folder, "home")
            os.makedirs(home, exist_ok=True)
            with open(os.path.join(home, ".my.cnf"), "w") as f:
                f.write("[client]\nsocket=%s\n" % self.mariadb.socket)
            env["HOME"] = home
        if self.home:
            env["QUARN_HOME"] = self.home
        # The system's programs first, as on the reader's Debian machine (python3 with the
        # packages scripts/setup installs, not another interpreter found earlier on PATH).
        env["PATH"] = "/usr/bin:/bin:" + env.get("PATH", "")
        self.shell = subprocess.Popen(["bash", "--norc", "--noprofile", "/dev/fd/%d" % read_end],
                                      pass_fds=[read_end], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, cwd=self.folder, env=env, start_new_session=True)
        self.watcher.tell("group %d" % self.shell.pid)
        os.close(read_end)
        threading.Thread(target=self.read_shell, daemon=True).start()
        self.feed("set -e -o pipefail\n")

    def read_shell(self):
        while True:
            data = self.shell.stdout.read1(65536)
            with self.output_lock:
                if not data:
                    self.output += "\0"
                    self.output_lock.notify_all()
                    return
                self.output += data.decode("utf-8", "replace")
                self.output_lock.notify_all()

    def feed(self, text):
        os.write(self.script, text.encode("utf-8"))

    def run_block(self, step, typed):
        if self.shell is None:
            self.start_shell()
        self.blocks += 1
        end = "@@quarn-road-block %d done@@" % self.blocks
        with self.output_lock:
            start = len(self.output)
        if typed:
            self.shell.stdin.write(("\n".join(typed) + "\n").encode("utf-8"))
            self.shell.stdin.flush()
        self.feed(self.substituted(step.text) + "\nprintf '\\n%s\\n'\n" % end)
        deadline = time.monotonic() + self.options.block_timeout
        with self.output_lock:
            while True:
                if end in self.output[start:]:
                    return self.output[start:self.output.index(end, start)]
                if "\0" in self.output[start:]:
                    raise DocumentError("the shell ended in this block (a command failed):\n" +
                                        self.output[start:].rstrip("\0"))
                left = deadline - time.monotonic()
                if left <= 0:
                    raise DocumentError("the block did not end within %d s:\n%s" %
                                        (self.options.block_timeout, self.output[start:]))
                self.output_lock.wait(min(left, 1))

    def run(self):
        self.lay_out()
        # The reader's MariaDB server is there before the road begins (its client finds it
        # from the road's first shell on).
        if any(step.action == "mariadb" for step in self.steps):
            try:
                self.mariadb = MariaDB(self)
                self.mariadb.start()
            except DocumentError as e:
                print("FAIL the road \"%s\": %s" % (self.name, e))
                return False, 0
        last_output, last_where = "", ""
        ran = 0
        for step in self.steps:
            try:
                if step.action == "":
                    last_output, last_where = self.run_block(step, []), step.where()
                    ran += 1
                elif step.action == "types":
                    typed = [t.strip() for t in step.argument.split("|")]
                    last_output, last_where = self.run_block(step, typed), step.where()
                    ran += 1
                elif step.action == "prints":
                    if not output_holds(self.substituted(step.text), last_output):
                        raise DocumentError("the output of %s does not hold what the document says it prints:\n"
                                            "--- expected ---\n%s--- output ---\n%s" %
                                            (last_where, self.substituted(step.text), last_output))
                    ran += 1
                elif step.action == "settings":
                    replace_sections(self.settings_path(step.argument), self.substituted(step.text))
                    ran += 1
                elif step.action == "server starts":
                    last_output, last_where = self.launcher.run(), step.where()
                    ran += 1
                elif step.action == "server configured":
                    last_output, last_where = self.launcher.run(configure_only=True), step.where()
                    ran += 1
                elif step.action == "server stops":
                    self.launcher.stop()
                elif step.action == "mariadb":
                    pass  # started before the road began
                print("ok   %s %s%s" % (step.where(), step.action or "commands",
                                        (" " + step.argument) if step.action == "settings" else ""), flush=True)
            except DocumentError as e:
                print("FAIL %s (%s) of the road \"%s\": %s" % (step.where(), step.action or "commands", self.name, e))
                print("--- launcher ---\n" + tail(self.launcher.log_file()))
                print("--- application log ---\n" + self.app_log())
                return False, ran
        return True, ran

    def close(self):
        if self.shell:
            try:
                os.close(self.script)
            except OSError:
                pass
            # The shell and what it left running (a peer started with &): its process group.
            stop_process(self.shell, seconds=30, group=True)
            try:
                os.killpg(self.shell.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        self.launcher.stop()
        # An Apache a road started itself (apache2 -k start leaves its own session): by the
        # process id it wrote, when the road did not stop it.
        try:
            pid = int(open(os.path.join(self.folder, "apache.pid")).read().strip())
            os.kill(pid, signal.SIGTERM)
            for _ in range(600):
                os.kill(pid, 0)
                time.sleep(0.1)
            os.kill(pid, signal.SIGKILL)
        except (OSError, ValueError):
            pass
        if self.mariadb:
            self.mariadb.stop()
        self.watcher.close()
        if not os.environ.get("QUARN_KEEP_ROADS"):
            shutil.rmtree(self.folder, ignore_errors=True)
        else:
            print("kept " + self.folder)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--source", required=True, help="the checkout")
    parser.add_argument("--launcher", help="the built quarn-server")
    parser.add_argument("--module", help="the built mod_quarn.so")
    parser.add_argument("--root", help="the built catalog root")
    parser.add_argument("--firebird-template", help="a store template that writes without waiting for the disk")
    parser.add_argument("--road", action="append", help="run this road (every road when not given)")
    parser.add_argument("--block-timeout", type=int, default=600)
    parser.add_argument("--check-markers", action="store_true")
    parser.add_argument("--list", action="store_true")
    options = parser.parse_args(argv)
    options.source = os.path.abspath(options.source)
    for name in ("launcher", "module", "root", "firebird_template"):
        if getattr(options, name):
            setattr(options, name, os.path.abspath(getattr(options, name)))
    try:
        roads, unmarked, not_run = read_documents(options.source)
    except DocumentError as e:
        print("FAIL " + str(e))
        return 1
    if options.list:
        for name, steps in roads.items():
            blocks = sum(1 for s in steps if s.action not in ("server stops", "mariadb"))
            print("%-12s %3d blocks from %s" % (name, blocks, ", ".join(sorted({s.file for s in steps}))))
        for where, reason in not_run:
            print("not run      %s: %s" % (where, reason))
        return 0
    if options.check_markers:
        for where in unmarked:
            print("FAIL %s: an indented block without a marker (<!-- road NAME --> or <!-- not run: why -->)" % where)
        print("%d passed, %d failed" % (len(roads), len(unmarked)))
        return 1 if unmarked else 0
    names = options.road or list(roads)
    failed = 0
    for name in names:
        if name not in roads:
            print("FAIL no road \"%s\" in the documents" % name)
            failed += 1
            continue
        road = Road(name, roads[name], options)
        try:
            ok, ran = road.run()
        finally:
            road.close()
        print("%s the road \"%s\": %d blocks" % ("passed" if ok else "FAILED", name, ran))
        failed += 0 if ok else 1
    print("%d passed, %d failed" % (len(names) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
