"""The product for the benchmarks that run it end to end: the built launcher (quarn-server) on a
copy of the build's catalog root, a data folder of its own and a free loopback port, with
Apache and mod_quarn underneath; and the JSON web-method call they make of it.

    with LaunchedServer(build, "release_bench") as server:
        folder = call(server.port, "AddZEN_Folders", {...})

Every address is 127.0.0.1; the start waits at most 200 s for the launcher's line
"Quarn is listening on".

With QUARN_BENCH_SHORT=1 (CI's short run: `short_run()`) a benchmark runs once on small data
(`sized(full, short)`): its figures mean nothing then, but anything that fails still fails it.
"""
import contextlib
import ctypes
import http.client
import io
import json
import os
import re
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import zipfile


def _end_on_sigterm(signum, _frame):
    sys.exit(128 + signum)


# A bench ended with SIGTERM (a cancelled run) still stops what it started: the signal ends it
# as an exception does, through its finally blocks and with-statements. A bench that installs
# a handler of its own keeps it.
if signal.getsignal(signal.SIGTERM) == signal.SIG_DFL:
    signal.signal(signal.SIGTERM, _end_on_sigterm)


_PR_SET_PDEATHSIG = 1
_prctl = None


def ending_with_this_process(signum=signal.SIGTERM):
    """A `preexec_fn` for subprocess.Popen: the child gets `signum` when this process ends,
    however it ends (a SIGKILL or a crash runs no finally block and no handler). The system
    ties the signal to the thread that made the child, so only the main thread asks for it (a
    child of another thread is left to the bench's cleanups). A child whose starter has gone
    before the signal was in place ends at once (exit code 126)."""
    global _prctl
    if threading.current_thread() is not threading.main_thread():
        return None
    if _prctl is None:
        _prctl = ctypes.CDLL(None, use_errno=True).prctl
        _prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
    parent = os.getpid()
    prctl = _prctl

    def arm():
        if prctl(_PR_SET_PDEATHSIG, int(signum), 0, 0, 0) != 0 or os.getppid() != parent:
            os._exit(126)

    return arm


def short_run():
    """Whether this is the short run (QUARN_BENCH_SHORT set, and not "0")."""
    return os.environ.get("QUARN_BENCH_SHORT", "") not in ("", "0")


def sized(full, short):
    """A size of the data: `full` in a full run, `short` in a short one."""
    return short if short_run() else full


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def call(port, method, body, timeout=120):
    """A JSON web method; its answer as an object."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    connection.request("POST", "/quarn/?cls=json&jsonmethod=" + method, json.dumps(body),
                       {"Content-Type": "application/json"})
    answer = connection.getresponse().read()
    connection.close()
    return json.loads(answer)


def zipped(files, method=zipfile.ZIP_DEFLATED):
    """A zip archive (deflated unless told otherwise) of (name, data) pairs, as a client sends it."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", method) as z:
        for name, data in files:
            z.writestr(name, data)
    return out.getvalue()


def _used_by_a_process(folder):
    """Whether a process has a file under `folder` open or mapped (among those this one may look at)."""
    prefix = folder.rstrip("/") + "/"
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            for fd in os.listdir("/proc/%s/fd" % pid):
                try:
                    if os.readlink("/proc/%s/fd/%s" % (pid, fd)).startswith(prefix):
                        return True
                except OSError:
                    pass
            with open("/proc/%s/maps" % pid) as maps:
                if any((" " + prefix) in line for line in maps):
                    return True
        except OSError:
            pass
    return False


def remove_work(work):
    """Removes a launched server's work folder once the server has stopped, with the engine's lock
    folder its data folder links to (it lies in memory, outside the work folder), unless a
    process still uses that."""
    link = os.path.join(work, "data", "firebird", "lock")
    if os.path.islink(link):
        lock = os.path.realpath(link)
        if os.path.basename(lock).startswith("firebird-lock-") and os.path.isdir(lock) \
                and not _used_by_a_process(lock):
            shutil.rmtree(lock, ignore_errors=True)
    shutil.rmtree(work, ignore_errors=True)


@contextlib.contextmanager
def serving(server):
    """The launched server started and listening for the block; stopped after it, and its work
    folder removed after that, also when the run fails."""
    with contextlib.ExitStack() as ending:
        ending.callback(remove_work, server.work)
        ending.enter_context(server)
        server.wait_until_listening()
        yield server


def store_isql(server, name, rounds, timeout=900):
    """The engine's own tool on the embedded store of a launched server, with its settings and
    lock folder: isql(script) gives the tool's output, isql_times(statement) its own elapsed
    time of each of `rounds` runs of the statement (its start-up left out)."""
    fb_env = dict(server.env, FIREBIRD=server.work + "/data/firebird",
                  FIREBIRD_LOCK=server.work + "/data/firebird/lock")

    def isql(script):
        raw = subprocess.run(["isql-fb", "-q", "-user", "SYSDBA", server.work + "/data/Data/EmbFirebirdDb.fdb"],
                             input=script, capture_output=True, text=True, env=fb_env, timeout=timeout)
        return raw.stdout + raw.stderr

    def isql_times(statement):
        text = isql("SET STATS ON;\nOUTPUT /dev/null;\n" + (statement + ";\n") * rounds)
        found = [float(t) for t in re.findall(r"Elapsed time\s*=\s*([0-9.]+)", text)]
        if len(found) != rounds:
            sys.exit("%s: isql answered %d timings:\n%s" % (name, len(found), text))
        return found

    return isql, isql_times, fb_env


class LaunchedServer:
    """Starts the launcher on entering (after `prepare`, if given, has run with the work
    folder while the server starts) and stops it with SIGTERM on leaving.

    A bench that starts it more than once (after a fault) calls the steps itself:
    `make_folder` once, then `launch` and `listening` for each start, and `stop`."""

    def __init__(self, build, name, threads=8):
        self.build = build
        self.name = name
        self.threads = threads
        self.launcher = os.path.join(build, "hosts/standalone/quarn-server")
        if not os.path.exists(self.launcher):
            sys.exit("%s: %s is missing; build first" % (name, self.launcher))
        self.work = tempfile.mkdtemp(prefix="quarn-%s-" % name.replace("_", "-"))
        self.port = free_port()
        self.process = None
        self.log = None
        self.log_path = self.work + "/launcher.log"
        # Where the output of the latest start begins in the launcher's log.
        self.log_start = 0
        # The launcher is given a clean environment: no inherited Quarn or Firebird settings.
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("QUARN_", "FIREBIRD"))}

    def __enter__(self):
        self.make_folder()
        self.launch()
        return self

    def make_folder(self):
        """The work folder: a copy of the build's root, given to the service account."""
        os.chmod(self.work, 0o755)
        shutil.copytree(os.path.join(self.build, "root"), os.path.join(self.work, "root"))
        subprocess.run(["chmod", "-R", "a+rX", self.work], check=True)
        if os.geteuid() == 0:
            # The service account rewrites the settings beside the root: the folder is given
            # to it, as the launcher changes no folder it is given.
            nobody = pwd.getpwnam("nobody")
            os.chown(self.work, nobody.pw_uid, nobody.pw_gid)

    def launcher_args(self, extra=()):
        args = [self.launcher, "--root", self.work + "/root", "--data", self.work + "/data",
                "--port", str(self.port), "--threads", str(self.threads)] + list(extra)
        if os.geteuid() == 0:
            args += ["--user", "nobody"]
        return args

    def launch(self, extra=()):
        """Starts the launcher (`extra`: more of its options); its output goes on in the log."""
        if self.log is None:
            self.log = open(self.log_path, "a")
        self.log_start = os.path.getsize(self.log_path)
        # The launcher stops the web server when it gets SIGTERM, also the one sent when this
        # bench ends without its cleanups (killed outright).
        self.process = subprocess.Popen(self.launcher_args(extra), stdout=self.log, stderr=subprocess.STDOUT,
                                        env=self.env, preexec_fn=ending_with_this_process())

    def output(self):
        """What the latest start wrote to the launcher's log."""
        with open(self.log_path) as f:
            f.seek(self.log_start)
            return f.read()

    def listening(self, seconds=200):
        """Waits until the latest start says "Quarn is listening on", at most `seconds`;
        False when the launcher ended or the time ran out first."""
        deadline = time.time() + seconds
        while "Quarn is listening on" not in self.output():
            if self.process.poll() is not None or time.time() > deadline:
                return False
            time.sleep(0.2)
        # The port it listens on: the one given may have been taken since it was found free,
        # and then the launcher takes another.
        found = re.search(r"Quarn is listening on http://127\.0\.0\.1:(\d+)/", self.output())
        if found:
            self.port = int(found.group(1))
        return True

    def wait_until_listening(self, seconds=200):
        if not self.listening(seconds):
            sys.exit("%s: the server did not start:\n%s" % (self.name, open(self.log_path).read()))

    def stop(self):
        """SIGTERM to the launcher, which stops the web server; SIGKILL after 90 s."""
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=90)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.log is not None:
            self.log.close()
            self.log = None

    def remove(self):
        """Removes the work folder (once stopped), with the engine's lock folder (remove_work)."""
        remove_work(self.work)

    def __exit__(self, *exc):
        self.stop()
        return False
