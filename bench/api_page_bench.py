#!/usr/bin/env python3
"""One JSON page of 500 item revisions end to end (client, Apache, mod_quarn, the web method,
the request layer, embedded Firebird and back), beside the same 500 rows fetched raw from
the same database by Firebird's own isql in the same run; the first page of 500 items, asked
for many times on one kept-alive connection, beside the engine's own statement for it (the very
text the server runs, read from the statements the engine lists as the server's, run warm many
times by bench/engine_statement_time through the client interface with every column read as
text, prepared once as the server keeps it, timed in microseconds); and pages of 3,000 of 100,000 folders (each HRID under two parents, written by the
engine) in no order, by HRID both ways, and by HRID at offset 50,000, each beside the engine's
own statement for it (SELECT FIRST 3000 SKIP n * FROM ZEN_Folder ORDER BY ...). A page asked
for in no order is read in the order of the key (GUID), the one order in which the pages
of a listing follow each other without a row twice or left out, so the engine's statement
for it is in that order too; the engine's statement in no order at all (the rows as they
lie, which no second page could follow) is printed beside it, without a target. Prints the
median of each and
their ratios beside their targets (the revisions' page at most 5 times the raw fetch, the
items' page at most 2 times, each folders' page at most 3 times); a ratio more than three
times its target fails the run (bench/ratio_check.py). Beside the items' page it prints,
without a target, what the web server's processes spent on it (CPU per page, minor page
faults per page: the pages they touched afresh), their memory (resident at rest before the
pages and at its peak after them, and resident again once the server has been idle past its
memory keeper's trim), the same page asked for on a new connection each (its set-up and the
answer's parsing in), the engine's statement prepared each time, and isql's time (in whole
milliseconds) for SELECT FIRST 500 SKIP 0 * FROM ZEN_Item ORDER BY GUID.

    python3 bench/api_page_bench.py [build folder] [rounds] [--items-only]

--items-only leaves the revisions' and the folders' pages out.

With QUARN_BENCH_SHORT=1 (CI's short run) a page of 50, 6,000 folders (the deep page at
3,000), three rounds.

The stand-alone launcher of the build starts on a fresh folder under /tmp, which is removed
at the end; the server listens on loopback only.
"""
import http.client
import json
import os
import re
import statistics
import subprocess
import sys
import time

from bench_server import LaunchedServer, call, serving, sized, store_isql
from ratio_check import check_ratio, exit_code

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GENERIC_FOLDER_TYPE = "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B41"
PAGE = sized(500, 50)
# Runs of the engine's own statement for the items' page (bench/engine_statement_time), and
# items' pages asked for on one kept-alive connection.
ENGINE_ROUNDS = sized(300, 20)
KEPT_ALIVE_ROUNDS = sized(200, 5)


FOLDERS = sized(100000, 6000)
# The memory keeper trims an idle server every 5 s.
KEEPER_PERIOD = 5
FOLDER_PAGE = 3000  # the folders' web method reads 3,000 a page
DEEP = sized(50000, 3000)


def folder_pages(port, parent, isql, isql_times, rounds):
    """FOLDERS folders under two parents, each HRID twice (once under each), written by the engine;
    then pages of them ordered by HRID, first and deep, each beside the engine's own statement for
    it. Answers (label, page ms, raw ms) for each."""
    second = call(port, "AddZEN_Folders", {"Records": [{"HRID": "Bench 2", "FolderTypeGUID": GENERIC_FOLDER_TYPE}]})
    second_guid = second["MethodResult"]["Results"][0]["GUID"]
    isql("SET TERM ^ ;\n"
         "EXECUTE BLOCK AS\n"
         "  DECLARE i INTEGER = 0;\n"
         "  DECLARE owner VARCHAR(36);\n"
         "BEGIN\n"
         "  SELECT CreatedByGUID FROM ZEN_Folder WHERE GUID = '%s' INTO :owner;\n"
         "  WHILE (i < %d) DO BEGIN\n"
         "    INSERT INTO ZEN_Folder (GUID, HRID, FolderTypeGUID, ParentFolderGUID, SharingControl, CreatedByGUID,\n"
         "      Attributes) VALUES (UUID_TO_CHAR(GEN_UUID()), 'P' || LPAD(BIN_SHR(:i, 1), 7, '0'), '%s',\n"
         "      IIF(BIN_AND(:i, 1) = 0, '%s', '%s'), 0, :owner, 0);\n"
         "    i = i + 1;\n"
         "  END\n"
         "END^\n"
         "SET TERM ; ^\n"
         "COMMIT;\n" % (parent, FOLDERS, GENERIC_FOLDER_TYPE, parent, second_guid))
    figures = []
    for label, order, cursor in (("first", "", 0), ("first", "HRID", 0), ("first", "HRID desc", 0),
                                 ("at %d" % DEEP, "HRID", DEEP)):
        times = []
        for _ in range(rounds):
            started = time.perf_counter()
            page = call(port, "GetZEN_Folders", {"SessionHandle": "bench", "Filter": "order by " + order if order else "",
                                                 "InputCursor": str(cursor) if cursor else ""})
            times.append(time.perf_counter() - started)
            if len(page["Records"]) != FOLDER_PAGE:
                sys.exit("api_page_bench: the folders' page holds %d folders" % len(page["Records"]))
        # The engine's own statement: in the client's order, or in the key's (see above).
        raw = isql_times("SELECT FIRST %d SKIP %d * FROM ZEN_Folder ORDER BY %s" % (FOLDER_PAGE, cursor,
                                                                                 order or "GUID"))
        figures.append((label, order or "none", statistics.median(times) * 1000,
                        max(statistics.median(raw) * 1000, 1.0)))
    return figures


def server_children(launcher_pid):
    """The web server's processes under the launcher (its main process and its children)."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue

    def descends(pid):
        for _ in range(16):
            pid = parents.get(pid, 0)
            if pid == launcher_pid:
                return True
            if pid <= 1:
                return False
        return False
    return [pid for pid in parents if descends(pid)]


def process_figures(pids):
    """Per process: CPU seconds (user and system), minor page faults, resident, peak resident
    and anonymous resident (the heap's and the stacks', not the mapped files') MiB. A process
    gone meanwhile is left out."""
    figures = {}
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            memory = {}
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith(("VmRSS:", "VmHWM:", "RssAnon:")):
                        memory[line.split(":")[0]] = int(line.split()[1]) / 1024.0
        except OSError:
            continue
        figures[pid] = {"cpu": (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK"),
                        "faults": int(fields[7]), "rss": memory.get("VmRSS", 0.0), "peak": memory.get("VmHWM", 0.0),
                        "anon": memory.get("RssAnon", 0.0)}
    return figures


def main():
    args = [a for a in sys.argv[1:] if a != "--items-only"]
    items_only = len(args) != len(sys.argv) - 1
    build = os.path.realpath(args[0] if args else os.path.join(SOURCE, "build"))
    rounds = int(args[1]) if len(args) > 1 else sized(30, 3)
    engine_statement_time = os.path.join(build, "bench/engine_statement_time")
    if not os.path.exists(engine_statement_time):
        sys.exit("api_page_bench: %s is missing; build it first" % engine_statement_time)
    server = LaunchedServer(build, "api_page_bench")
    with serving(server):
        port, work, env = server.port, server.work, server.env
        folder = call(port, "AddZEN_Folders",
                      {"Records": [{"HRID": "Bench", "FolderTypeGUID": GENERIC_FOLDER_TYPE}]})
        folder_guid = folder["MethodResult"]["Results"][0]["GUID"]
        items = [{"HRID": "B%03d" % i, "FolderGUID": folder_guid,
                  "ContentTypeGUID": "CB3C11C4-E317-11DF-B822-12313F0024A2",
                  "LifeCycleDefinitionGUID": "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B01",
                  "RevisionNamingSchemeGUID": "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B11",
                  "Revisions": [{"RevisionId": "1", "RevisionIdLevels": ["1"], "Description": "revision %d" % i}]}
                 for i in range(PAGE)]
        added = call(port, "AddZEN_Items", {"Records": items})
        if not added["MethodResult"]["Success"]:
            sys.exit("api_page_bench: cannot add the items: %s" % json.dumps(added)[:500])

        page_times = []
        for _ in range(0 if items_only else rounds):
            started = time.perf_counter()
            page = call(port, "GetZEN_ItemRevisions", {"SessionHandle": "bench"})
            page_times.append(time.perf_counter() - started)
            if len(page["Records"]) != PAGE:
                sys.exit("api_page_bench: the page holds %d revisions" % len(page["Records"]))
        # The web server's figures around the items' pages; the first page (the statement
        # prepared, the caches filled) before them.
        call(port, "GetZEN_Items", {"SessionHandle": "bench"})
        children = server_children(server.process.pid)
        before = process_figures(children)
        item_times = []
        for _ in range(rounds):
            started = time.perf_counter()
            page = call(port, "GetZEN_Items", {"SessionHandle": "bench"})
            item_times.append(time.perf_counter() - started)
            if len(page["Records"]) != PAGE:
                sys.exit("api_page_bench: the page holds %d items" % len(page["Records"]))
        after = process_figures(children)
        # The same pages on one connection kept alive: the connection's set-up left out.
        kept_alive_times = []
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        try:
            for _ in range(KEPT_ALIVE_ROUNDS):
                started = time.perf_counter()
                connection.request("POST", "/quarn/?cls=json&jsonmethod=GetZEN_Items",
                                   json.dumps({"SessionHandle": "bench"}), {"Content-Type": "application/json"})
                answer = connection.getresponse().read()
                kept_alive_times.append(time.perf_counter() - started)
                if len(json.loads(answer)["Records"]) != PAGE:
                    sys.exit("api_page_bench: the page on the kept-alive connection holds the wrong number of items")
        finally:
            connection.close()
        # The same rows, raw: isql's own elapsed time of each statement (its start-up left out).
        isql, isql_times, fb_env = store_isql(server, "api_page_bench", rounds)

        # The engine's own statement for the items' page: the very text the server runs for
        # it, as the engine lists it among the statements the server holds prepared (for the
        # server's own page size: the short run's items fill only part of it); listed at once,
        # as the pool lets a connection that stays idle go, and its statements with it. (The
        # store's upkeep reads ZEN_Item too, in statements of subqueries.)
        listed = isql("SET LIST ON;\nSELECT MON$SQL_TEXT FROM MON$STATEMENTS;\n")
        page_sql = sorted({line.strip() for line in listed.splitlines()
                           if re.match(r"\s*SELECT [^()]* FROM ZEN_Item\s+ORDER BY ZEN_Item\.GUID ROWS 1 TO \d+\s*$", line)})
        if len(page_sql) != 1:
            sys.exit("api_page_bench: the statement of the items' page is not listed once:\n%s" % listed)
        # Idle past the keeper's trim: what the processes keep at rest (not waited for in a
        # short run).
        time.sleep(sized(KEEPER_PERIOD * 2 + 1, 0))
        rested = process_figures(children)
        both = [pid for pid in before if pid in after]
        child_cpu_ms = sum(after[p]["cpu"] - before[p]["cpu"] for p in both) / rounds * 1000
        child_faults = sum(after[p]["faults"] - before[p]["faults"] for p in both) / rounds

        timed = subprocess.run([engine_statement_time,
                                work + "/data/Data/EmbFirebirdDb.fdb", str(ENGINE_ROUNDS), page_sql[0]],
                               capture_output=True, text=True, env=fb_env, timeout=900)
        engine = {label: (float(us), int(rows)) for label, us, rows in
                  re.findall(r"^(prepared once|prepared each time): ([0-9.]+) us .*, (\d+) rows$", timed.stdout, re.M)}
        if timed.returncode != 0 or len(engine) != 2 or any(rows != PAGE for _, rows in engine.values()):
            sys.exit("api_page_bench: the engine's own statement did not run:\n%s%s" % (timed.stdout, timed.stderr))

        folder_figures = [] if items_only else folder_pages(port, folder_guid, isql, isql_times, rounds)

        raw_times = [] if items_only else isql_times("SELECT FIRST %d * FROM ZEN_ItemRevision ORDER BY HRID" % PAGE)
        # The page in the key's order, as the server reads it (see above), and the rows as
        # they lie (no order), printed only.
        raw_item_times = isql_times("SELECT FIRST %d SKIP 0 * FROM ZEN_Item ORDER BY GUID" % PAGE)
        unordered_item_times = isql_times("SELECT FIRST %d SKIP 0 * FROM ZEN_Item" % PAGE)

        item_ms = statistics.median(item_times) * 1000
        kept_alive_ms = statistics.median(kept_alive_times) * 1000
        engine_ms = engine["prepared once"][0] / 1000
        if not items_only:
            page_ms = statistics.median(page_times) * 1000
            raw_ms = max(statistics.median(raw_times) * 1000, 1.0)
            print("JSON page of %d revisions through Apache: %.1f ms (median of %d)" % (PAGE, page_ms, rounds))
            print("the same %d rows raw from Firebird (isql): %.1f ms (median of %d)" % (PAGE, raw_ms, rounds))
            check_ratio("ratio, revisions", page_ms / raw_ms, 5)
        print("JSON first page of %d items through Apache on one kept-alive connection: %.2f ms (median of %d)"
              % (PAGE, kept_alive_ms, KEPT_ALIVE_ROUNDS))
        print("  on a new connection each, the answer parsed: %.1f ms (median of %d)" % (item_ms, rounds))
        print("the engine's own statement for it, prepared once (engine_statement_time): %.2f ms (median of %d)"
              % (engine_ms, ENGINE_ROUNDS))
        print("  its text: %s" % page_sql[0])
        print("  prepared each time: %.2f ms; in isql by GUID (SELECT FIRST %d SKIP 0 * ... ORDER BY GUID): %.1f ms "
              "(whole milliseconds, median of %d)" % (engine["prepared each time"][0] / 1000, PAGE,
                                                     statistics.median(raw_item_times) * 1000, rounds))
        print("  the page on a new connection each (its set-up and the answer's parsing in) against the "
              "engine's statement: %.2f" % (item_ms / engine_ms))
        print("  the first %d rows as they lie, in no order (isql): %.1f ms (median of %d)"
              % (PAGE, statistics.median(unordered_item_times) * 1000, rounds))
        print("  the web server's processes: %.2f ms CPU and %.1f minor page faults per items' page"
              % (child_cpu_ms, child_faults))
        def total(figures, key):
            return sum(f[key] for f in figures.values())
        print("  their resident memory: %.1f MiB before the pages, %.1f MiB after (peak %.1f MiB), %.1f MiB idle "
              "past the trim" % (total(before, "rss"), total(after, "rss"), total(after, "peak"), total(rested, "rss")))
        print("  of it anonymous (heap and stacks): %.1f MiB before, %.1f MiB after, %.1f MiB idle past the trim"
              % (total(before, "anon"), total(after, "anon"), total(rested, "anon")))
        check_ratio("ratio, items", kept_alive_ms / engine_ms, 2)
        for label, order, page_ms, raw_ms in folder_figures:
            print("JSON page of %d of %d folders, order %s, %s: %.1f ms; the engine's own statement: %.1f ms"
                  % (FOLDER_PAGE, FOLDERS + 2, order, label, page_ms, raw_ms))
            check_ratio("ratio, folders, order %s, %s" % (order, label), page_ms / raw_ms, 3)
    sys.exit(exit_code())


if __name__ == "__main__":
    main()
