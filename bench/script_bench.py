#!/usr/bin/env python3
"""A script of 1000 folder adds (10 atomic groups of 100) through Apache, mod_quarn and the
scripting endpoint, beside the same 1000 adds made by the JSON web method "AddZEN_Folders" in
10 calls of 100 records, in the same run and against the same embedded store. Prints the
median of each and the ratio script / web method, held to its target (at most 2) by
bench/ratio_check.py.

    python3 bench/script_bench.py [build folder] [rounds]

With QUARN_BENCH_SHORT=1 (CI's short run) 20 adds in 2 groups, once.

The stand-alone launcher of the build starts on a fresh folder under /tmp, which is removed
at the end; the server listens on loopback only. The archive is written by python's zipfile.
"""
import http.client
import io
import os
import shutil
import statistics
import sys
import time
import zipfile

from bench_server import LaunchedServer, call, sized
from ratio_check import check_ratio, exit_code

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GENERIC_FOLDER_TYPE = "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B41"
GROUPS = sized(10, 2)
PER_GROUP = sized(100, 10)


def script_zip(parent, prefix):
    groups = []
    for g in range(GROUPS):
        records = "".join("<ZEN_Folder><HRID>%s-%d-%d</HRID><FolderTypeGUID>%s</FolderTypeGUID>"
                          "<ParentFolderGUID>%s</ParentFolderGUID></ZEN_Folder>"
                          % (prefix, g, i, GENERIC_FOLDER_TYPE, parent) for i in range(PER_GROUP))
        groups.append("<Group><HRID>g%d</HRID><Commands><Command><Operation>AddZEN_Folders</Operation>"
                      "<Records>%s</Records></Command></Commands></Group>" % (g, records))
    script = ("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ExecuteScript><SessionHandle>bench</SessionHandle>"
              "<AtomicGroups>%s</AtomicGroups></ExecuteScript>\n" % "".join(groups))
    body = io.BytesIO()
    with zipfile.ZipFile(body, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("ExecuteScript.xml", script)
    return body.getvalue()


def post(port, target, body):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    connection.request("POST", target, body, {"Content-Type": "application/zip"})
    answer = connection.getresponse().read().decode("utf-8", "replace")
    connection.close()
    return answer


def main():
    build = os.path.realpath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(SOURCE, "build"))
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else sized(3, 1)
    server = LaunchedServer(build, "script_bench")
    port = server.port
    with server:
        server.wait_until_listening()

        def new_parent(name):
            added = call(port, "AddZEN_Folders", {"Records": [{"HRID": name, "FolderTypeGUID": GENERIC_FOLDER_TYPE}]})
            return added["MethodResult"]["Results"][0]["GUID"]

        def by_script(i):
            body = script_zip(new_parent("Script%d" % i), "S%d" % i)
            started = time.perf_counter()
            answer = post(port, "/quarn/ExecuteScript", body)
            seconds = time.perf_counter() - started
            if "<Success>true</Success>" not in answer[:400]:
                sys.exit("script_bench: the script answered %s" % answer[:800])
            return seconds

        def by_method(i):
            parent = new_parent("Method%d" % i)
            started = time.perf_counter()
            for g in range(GROUPS):
                records = [{"HRID": "M%d-%d-%d" % (i, g, n), "FolderTypeGUID": GENERIC_FOLDER_TYPE,
                            "ParentFolderGUID": parent} for n in range(PER_GROUP)]
                added = call(port, "AddZEN_Folders", {"Records": records}, timeout=600)
                if not added["MethodResult"]["Success"]:
                    sys.exit("script_bench: the web method failed: %s" % str(added)[:800])
            return time.perf_counter() - started

        # Rounds alternate, so that both meet the same store size and machine load.
        script_runs, method_runs = [], []
        for i in range(rounds):
            method_runs.append(by_method(i))
            script_runs.append(by_script(i))
        script = statistics.median(script_runs)
        method = statistics.median(method_runs)
        print("%d folder adds: script %.2f s, web method in %d calls %.2f s (median of %d)"
              % (GROUPS * PER_GROUP, script, GROUPS, method, rounds))
        check_ratio("script / web method", script / method, 2)
    server.remove()
    sys.exit(exit_code())


if __name__ == "__main__":
    main()
