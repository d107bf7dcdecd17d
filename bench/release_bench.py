#!/usr/bin/env python3
"""Releases end to end (curl, Apache, mod_quarn, the release handler, embedded Firebird, the
local file store), beside what the same data costs the plain tools in the same run: `unzip` of
the client's archive, `zip -9` of the unpacked files and a copy of them. Two payloads: 256 MiB
in 2000 files (the cost of the bytes) and 10,000 small files (the cost of each file). For each
it prints the median of each, the release's ratio to the three tools together beside its aim,
how many times the client's archive the Apache child read and wrote per release (the body
once, and once more for each unpacking, packing and copy of the payload) and how much the
Apache child grew while releasing (the target: at most 32 MiB, the largest of the rounds). The
ratio and the growth are held to their targets by bench/ratio_check.py.

    python3 bench/release_bench.py [build folder] [rounds] [--only large|small] [--count-maps]
    python3 bench/release_bench.py [build folder] [rounds] --default-path

--default-path measures instead what every caller meets: the median of `rounds` (default 30)
releases of 5 small files and of 10 times as many small JSON calls (GetZEN_LifeCycleStates).

--count-maps counts the Apache child's mmap and munmap calls during each release (strace).
With QUARN_BENCH_SHORT=1 (CI's short run) one release of 8 MiB in 100 files and one of 200
small files.

The stand-alone launcher of the build starts on a fresh folder under /tmp, which is removed
at the end; the server listens on loopback only.
"""
import json
import os
import random
import signal
import shutil
import statistics
import subprocess
import sys
import time

from bench_server import LaunchedServer, call, ending_with_this_process, remove_work, sized
from ratio_check import check_ratio, exit_code

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GENERIC_FOLDER_TYPE = "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B41"
FOLDERS = 40
# name: (bytes together, files, the ratio's aim)
PAYLOADS = {
    "large": (sized(256 << 20, 8 << 20), sized(2000, 100), 1.3),
    "small": (sized(10000 * 2048, 200 * 2048), sized(10000, 200), 1.5),
}


# What the Apache child may grow by while releasing, at most.
PEAK_TARGET_MIB = 32


def make_payload(folder, total_bytes, file_count):
    """`file_count` files, `total_bytes` together, in 40 folders of two levels: half of each
    file random bytes, half text that compresses."""
    rng = random.Random(2026)
    text = b"".join(b"line %06d of a design file, net N%04d to pad P%03d\n" % (i, i % 7919, i % 613)
                    for i in range(20000))
    size = total_bytes // file_count
    for i in range(file_count):
        sub = os.path.join(folder, "Group%02d" % (i % FOLDERS // 8), "Part%02d" % (i % FOLDERS))
        os.makedirs(sub, exist_ok=True)
        n = size + (total_bytes - size * file_count if i == 0 else 0)
        half = n // 2
        start = rng.randrange(0, len(text) - half)
        with open(os.path.join(sub, "file%05d.dat" % i), "wb") as f:
            f.write(rng.randbytes(n - half))
            f.write(text[start:start + half])


def timed(args, cwd=None):
    started = time.perf_counter()
    subprocess.run(args, cwd=cwd, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - started


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def status_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def apache_child(launcher_pid):
    """The web server's worker process: the descendant with the most threads."""
    best, threads = None, 0
    for pid in descendants(launcher_pid):
        try:
            n = status_kib(pid, "Threads")
        except OSError:
            continue
        if n > threads:
            best, threads = pid, n
    return best


def io_bytes(pid):
    """Bytes the process read and wrote through system calls so far (its files, its sockets)."""
    counts = {}
    with open("/proc/%d/io" % pid) as f:
        for line in f:
            key, value = line.split(":")
            counts[key] = int(value)
    return counts.get("rchar", 0), counts.get("wchar", 0)


def median_of(rounds, run):
    return statistics.median(run(i) for i in range(rounds))


class MapCounter:
    """The mmap and munmap calls of a process while it runs (strace -c on it)."""

    def __init__(self, pid, work):
        self.out = os.path.join(work, "maps-%d.txt" % pid)
        self.tracer = subprocess.Popen(["strace", "-c", "-f", "-e", "trace=mmap,munmap", "-o", self.out,
                                        "-p", str(pid)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        preexec_fn=ending_with_this_process())
        # Attached once strace says so.
        line = self.tracer.stderr.readline().decode(errors="replace")
        if "attached" not in line:
            self.stop()
            sys.exit("release_bench: strace could not attach: %s" % line)

    def stop(self):
        if self.tracer.poll() is None:
            self.tracer.send_signal(signal.SIGINT)
            try:
                self.tracer.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.tracer.kill()
                self.tracer.wait()
        counts = {}
        if os.path.exists(self.out):
            with open(self.out) as f:
                for line in f:
                    fields = line.split()
                    if len(fields) >= 5 and fields[-1] in ("mmap", "munmap"):
                        counts[fields[-1]] = int(fields[3])
        return counts


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    only = None
    if "--only" in sys.argv:
        only = sys.argv[sys.argv.index("--only") + 1]
        args.remove(only)
    count_maps = "--count-maps" in sys.argv
    default_path = "--default-path" in sys.argv
    build = os.path.realpath(args[0] if args else os.path.join(SOURCE, "build"))
    rounds = int(args[1]) if len(args) > 1 else sized(3, 1)
    for tool in ("zip", "unzip", "curl") + (("strace",) if count_maps else ()):
        if not shutil.which(tool):
            sys.exit("release_bench: %s is missing" % tool)
    server = LaunchedServer(build, "release_bench")
    port, work = server.port, server.work
    with server:
        server.wait_until_listening()
        folder = call(port, "AddZEN_Folders", {"Records": [{"HRID": "Bench", "FolderTypeGUID": GENERIC_FOLDER_TYPE}]})
        folder_guid = folder["MethodResult"]["Results"][0]["GUID"]
        states = {s["HRID"]: s["GUID"] for s in call(port, "GetZEN_LifeCycleStates", {})["Records"]}
        released = [0]

        def release(files_zip):
            i = released[0]
            released[0] += 1
            added = call(port, "AddZEN_Items", {"Records": [{
                "HRID": "BENCH%d" % i, "FolderGUID": folder_guid,
                "ContentTypeGUID": "CB3C11C4-E317-11DF-B822-12313F0024A2",
                "LifeCycleDefinitionGUID": "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B01",
                "RevisionNamingSchemeGUID": "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B11",
                "Revisions": [{"RevisionId": "1", "RevisionIdLevels": ["1"]}]}]})
            if not added["MethodResult"]["Success"]:
                sys.exit("release_bench: cannot add the item: %s" % json.dumps(added)[:500])
            item = added["MethodResult"]["Results"][0]["GUID"]
            revision = call(port, "GetZEN_ItemRevisions", {"Filter": "ItemGUID = '%s'" % item})["Records"][0]["GUID"]
            body = os.path.join(work, "release%d.zip" % i)
            shutil.copy(files_zip, body)
            description = os.path.join(work, "Release.xml")
            with open(description, "w") as f:
                f.write("<?xml version=\"1.0\"?>\n<ReleaseItemRevision><ReleaseInfo><ItemRevisionGUID>%s"
                        "</ItemRevisionGUID><SessionHandle>bench</SessionHandle><UpdateItemRevision>"
                        "<ZEN_ItemRevision><GUID>%s</GUID><LifeCycleStateGUID>%s</LifeCycleStateGUID>"
                        "</ZEN_ItemRevision></UpdateItemRevision></ReleaseInfo></ReleaseItemRevision>\n"
                        % (revision, revision, states["Released"]))
            subprocess.run(["zip", "-q", "-j", body, description], check=True)
            child = apache_child(server.process.pid)
            try:  # the peak is measured from here (Linux resets VmHWM on "5")
                with open("/proc/%d/clear_refs" % child, "w") as f:
                    f.write("5")
            except OSError:
                pass
            rss_before = status_kib(child, "VmRSS")
            io_before = io_bytes(child)
            counter = MapCounter(child, work) if count_maps else None
            try:
                started = time.perf_counter()
                answer = subprocess.run(["curl", "-s", "--max-time", "900", "-H",
                                         "Content-Type: application/octet-stream", "--data-binary", "@" + body,
                                         "http://127.0.0.1:%d/quarn/ReleaseItemRevision" % port],
                                        capture_output=True, text=True)
                seconds = time.perf_counter() - started
            finally:
                maps = counter.stop() if counter else {}
            if answer.stdout != "OK":
                sys.exit("release_bench: the release answered %r %s" % (answer.stdout[:500], answer.stderr))
            growth = (status_kib(child, "VmHWM") - rss_before) / 1024.0
            after = (status_kib(child, "VmRSS") - rss_before) / 1024.0
            io_after = io_bytes(child)
            size = float(os.path.getsize(body))
            os.remove(body)
            return (seconds, max(growth, 0.0), after, (io_after[0] - io_before[0]) / size,
                    (io_after[1] - io_before[1]) / size, maps)

        def tools(files_zip, i):
            out = os.path.join(work, "tools%d" % i)
            unzip = timed(["unzip", "-q", files_zip, "-d", out])
            zip9 = timed(["zip", "-q", "-r", "-9", os.path.join(out, "payload.zip"), "."], cwd=os.path.join(out, "Files"))
            copy = timed(["cp", "-r", os.path.join(out, "Files"), os.path.join(out, "copy")])
            shutil.rmtree(out)
            return unzip, zip9, copy

        if default_path:
            rounds = int(args[1]) if len(args) > 1 else 30
            files_zip = os.path.join(work, "files-few.zip")
            source = os.path.join(work, "source-few")
            make_payload(os.path.join(source, "Files"), 5 * 4096, 5)
            subprocess.run(["zip", "-q", "-r", "-6", files_zip, "Files"], cwd=source, check=True)
            release(files_zip)  # the first of each kind warms the child
            calls = []
            for i in range(rounds * 10 + 1):
                started = time.perf_counter()
                call(port, "GetZEN_LifeCycleStates", {})
                calls.append(time.perf_counter() - started)
            releases = [release(files_zip)[0] for i in range(rounds)]
            print("default path: a release of 5 files %.1f ms, a small JSON call %.2f ms (medians of %d and %d)"
                  % (statistics.median(releases) * 1000, statistics.median(calls[1:]) * 1000, rounds, rounds * 10))
        for name, (total_bytes, file_count, aim) in PAYLOADS.items():
            if default_path or (only and name != only):
                continue
            # The client's archive: Release.xml is added per round, the files once.
            source = os.path.join(work, "source-" + name)
            make_payload(os.path.join(source, "Files"), total_bytes, file_count)
            files_zip = os.path.join(work, "files-%s.zip" % name)
            subprocess.run(["zip", "-q", "-r", "-6", files_zip, "Files"], cwd=source, check=True)
            shutil.rmtree(source)
            # Rounds alternate between the tools and the release, so that both meet the same
            # page cache and machine load.
            tool_runs, release_runs = [], []
            for i in range(rounds):
                tool_runs.append(tools(files_zip, i))
                release_runs.append(release(files_zip))
            unzip = statistics.median(t[0] for t in tool_runs)
            zip9 = statistics.median(t[1] for t in tool_runs)
            copy = statistics.median(t[2] for t in tool_runs)
            seconds = statistics.median(r[0] for r in release_runs)
            tools_total = unzip + zip9 + copy
            ratio = seconds / tools_total
            print("payload %s: %d MiB in %d files; client archive %.0f MiB"
                  % (name, total_bytes >> 20, file_count, os.path.getsize(files_zip) / 1048576.0))
            print("  unzip %.2f s, zip -9 %.2f s, copy %.2f s: together %.2f s (median of %d)"
                  % (unzip, zip9, copy, tools_total, rounds))
            print("  release through Apache: %.2f s (median of %d)" % (seconds, rounds))
            check_ratio("release / the tools, %s payload" % name, ratio, aim)
            # What the release moves through the Apache child, in archives' worth: the body read
            # from the client counts once, each unpacking, packing and copy of the payload more.
            print("  Apache child per release: read %.1f, wrote %.1f times the client's archive (median of %d)"
                  % (statistics.median(r[3] for r in release_runs), statistics.median(r[4] for r in release_runs),
                     rounds))
            print("  Apache child, peak above its size before each release: %s MiB; after: %s MiB"
                  % (", ".join("%.1f" % r[1] for r in release_runs), ", ".join("%.1f" % r[2] for r in release_runs)))
            if count_maps:
                print("  Apache child's mmap / munmap calls per release: %s"
                      % ", ".join("%d / %d" % (r[5].get("mmap", 0), r[5].get("munmap", 0)) for r in release_runs))
            check_ratio("Apache child's growth per release, MiB, %s payload" % name,
                        max(r[1] for r in release_runs), PEAK_TARGET_MIB)
            os.remove(files_zip)
    remove_work(work)
    sys.exit(exit_code())


if __name__ == "__main__":
    main()
