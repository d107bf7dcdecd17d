#!/usr/bin/env python3
"""Adds into one folder side by side, through Apache and mod_quarn on the embedded store under
access control "None" (the default path).

1. Many writers adding into one folder, against the same writers each adding into a folder of
   its own: W writers (8) add folders in calls of B records (5, then 200) for S seconds each,
   into W folders, into one folder, into W folders again. An add holds its owner without
   waiting for another add into it, so the folders stored per second are alike: the ratio
   separate folders / one folder (the mean of the two separate runs) is held to at most 1.25
   (one folder stores at least 0.8 of what separate folders store). A failed call fails the
   bench.
2. A long script group into a folder beside single adds: one atomic group of G adds into
   folder F (one transaction) runs while single adds go alternately into F and into another
   folder; the median single add into F against the median into the other, at most 1.25 (the
   group holds no single add into F). A failed single add fails the bench.

    python3 bench/contention_bench.py [build folder]

With QUARN_BENCH_SHORT=1 (CI's short run) two writers, two seconds, small calls and a small
group: the figures mean nothing then, but a failed call still fails it. The launcher of the
build starts on a fresh folder under /tmp, removed at the end; loopback only.
"""
import http.client
import io
import os
import shutil
import statistics
import sys
import threading
import time
import uuid
import zipfile

from bench_server import LaunchedServer, call, sized
import ratio_check

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GENERIC_FOLDER_TYPE = "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B41"
WRITERS = sized(8, 2)
SECONDS = sized(20, 2)
BATCHES = sized([5, 200], [5, 20])
GROUP_ADDS = sized(20000, 200)
TARGET = 1.25


def new_folder(port, parent=""):
    record = {"HRID": "C" + uuid.uuid4().hex[:12], "FolderTypeGUID": GENERIC_FOLDER_TYPE}
    if parent:
        record["ParentFolderGUID"] = parent
    answer = call(port, "AddZEN_Folders", {"SessionHandle": "bench", "Records": [record]})
    if not answer["MethodResult"]["Success"]:
        sys.exit("contention_bench: a folder could not be made: %s" % answer)
    return answer["MethodResult"]["Results"][0]["GUID"]


def add_folders(port, parent, count):
    """One call adding `count` folders under `parent`: (stored, seconds, failure text)."""
    records = [{"HRID": "W" + uuid.uuid4().hex[:14], "FolderTypeGUID": GENERIC_FOLDER_TYPE, "ParentFolderGUID": parent}
               for _ in range(count)]
    began = time.monotonic()
    try:
        answer = call(port, "AddZEN_Folders", {"SessionHandle": "bench", "Records": records}, timeout=600)
    except Exception as e:  # the call's failure is the bench's
        return 0, time.monotonic() - began, repr(e)
    seconds = time.monotonic() - began
    result = answer.get("MethodResult", {})
    if not result.get("Success"):
        return 0, seconds, str(result.get("Message") or answer)[:300]
    return count, seconds, ""


def writers_run(port, parents, batch):
    """WRITERS writers for SECONDS seconds, writer i into parents[i % len(parents)]:
    (folders per second, failures, median call seconds)."""
    stored = [0] * WRITERS
    latencies, failures = [], []
    lock = threading.Lock()
    stop = time.monotonic() + SECONDS

    def writer(i):
        parent = parents[i % len(parents)]
        while time.monotonic() < stop:
            n, seconds, failure = add_folders(port, parent, batch)
            with lock:
                stored[i] += n
                latencies.append(seconds)
                if failure:
                    failures.append(failure)

    began = time.monotonic()
    threads = [threading.Thread(target=writer, args=(i,)) for i in range(WRITERS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sum(stored) / (time.monotonic() - began), failures, statistics.median(latencies)


def script_zip(parent, count):
    records = "".join("<ZEN_Folder><HRID>G%s</HRID><FolderTypeGUID>%s</FolderTypeGUID>"
                      "<ParentFolderGUID>%s</ParentFolderGUID></ZEN_Folder>"
                      % (uuid.uuid4().hex[:14], GENERIC_FOLDER_TYPE, parent) for _ in range(count))
    script = ("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ExecuteScript><SessionHandle>bench</SessionHandle>"
              "<AtomicGroups><Group><HRID>g</HRID><Commands><Command><Operation>AddZEN_Folders</Operation>"
              "<Records>%s</Records></Command></Commands></Group></AtomicGroups></ExecuteScript>\n" % records)
    body = io.BytesIO()
    with zipfile.ZipFile(body, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("ExecuteScript.xml", script)
    return body.getvalue()


def group_beside_single_adds(port):
    """The group into F in one thread, single adds into F and G alternately meanwhile:
    (median into F, median into G, failures, the group's answer)."""
    into_group, other = new_folder(port), new_folder(port)
    body = script_zip(into_group, GROUP_ADDS)
    answer = {}

    def group():
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=1800)
        connection.request("POST", "/quarn/ExecuteScript", body, {"Content-Type": "application/zip"})
        answer["text"] = connection.getresponse().read().decode("utf-8", "replace")
        connection.close()

    running = threading.Thread(target=group)
    running.start()
    beside, elsewhere, failures = [], [], []
    # While the group runs (at least a few of each, so that a group quicker than one call
    # still gives figures).
    while running.is_alive() or len(beside) < 3:
        for parent, seconds_list in ((into_group, beside), (other, elsewhere)):
            n, seconds, failure = add_folders(port, parent, 1)
            seconds_list.append(seconds)
            if failure:
                failures.append(failure)
    running.join()
    return statistics.median(beside), statistics.median(elsewhere), failures, answer.get("text", "")


def main():
    build = os.path.realpath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(SOURCE, "build"))
    failed = []
    server = LaunchedServer(build, "contention_bench", threads=max(16, 2 * WRITERS))
    try:
        measure(server, failed)
    finally:
        # The server is stopped on leaving `measure`; its work folder goes whatever failed.
        server.remove()
    for failure in failed[:10]:
        print("  failed: %s" % failure, flush=True)
    if failed:
        print("contention_bench: %d calls failed" % len(failed), flush=True)
        return 1
    return ratio_check.exit_code()


def measure(server, failed):
    """The runs on the server (started here, stopped on leaving); failed calls into `failed`."""
    with server:
        server.wait_until_listening()
        port = server.port
        print("%d writers, %d s a run, the embedded store under \"None\"" % (WRITERS, SECONDS), flush=True)
        for batch in BATCHES:
            separate = [new_folder(port) for _ in range(WRITERS)]
            one = [new_folder(port)]
            runs = []
            for label, parents in (("into %d folders" % WRITERS, separate), ("into one folder", one),
                                   ("into %d folders again" % WRITERS, separate)):
                rate, failures, p50 = writers_run(port, parents, batch)
                runs.append(rate)
                print("  %d records a call, %-22s %8.1f folders/s, %d failed calls, median call %.2f s"
                      % (batch, label, rate, len(failures), p50), flush=True)
                failed += failures
            ratio = (runs[0] + runs[2]) / 2 / max(runs[1], 1e-9)
            ratio_check.check_ratio("separate folders / one folder, %d records a call" % batch, ratio, TARGET)
        beside, elsewhere, failures, group_answer = group_beside_single_adds(port)
        print("  a group of %d adds into a folder: single adds into it take %.3f s (median), into another %.3f s"
              % (GROUP_ADDS, beside, elsewhere), flush=True)
        if "<Success>true</Success>" not in group_answer[:400]:
            failed.append("the group: " + group_answer[:300])
        failed += failures
        ratio_check.check_ratio("single add into a folder a group adds into / into another folder",
                                beside / max(elsewhere, 1e-9), TARGET)


if __name__ == "__main__":
    sys.exit(main())
