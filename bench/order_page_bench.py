#!/usr/bin/env python3
"""The first page of a listing in the order of an indexed column, both ways, on a large store,
and what the indexes of those orders cost the adds. On embedded Firebird under access control
"None", through the stand-alone launcher (client, Apache, mod_quarn, the web method, the
request layer, the engine and back):

- 100,000 folders, 100,000 items and 100,000 item revisions, written by the engine;
- the first page of folders, items and revisions by HRID and by HRID descending, each beside
  the engine's own walk of the HRID index for the same number of rows (SELECT FIRST n * FROM
  <table> ORDER BY HRID, timed by isql): a page in either direction costs what that walk
  costs, whatever the store holds (folders and items at most 3 times it, revisions, read
  through their view, at most 5 times);
- a JSON add of 500 items, each with its revision, into that store (median of a few),
  printed in milliseconds: every index of the items' and the revisions' tables is written by
  it, so this is the figure to compare between builds when an index is added.

A ratio more than three times its target fails the run (bench/ratio_check.py).

    python3 bench/order_page_bench.py [build folder] [rounds]

With QUARN_BENCH_SHORT=1 (CI's short run) 3,000 rows of each, an add of 50, two rounds.

The stand-alone launcher of the build starts on a fresh folder under /tmp, which is removed
at the end; the server listens on loopback only.
"""
import os
import re
import statistics
import sys
import time

from bench_server import LaunchedServer, call, serving, sized, store_isql
from ratio_check import check_ratio, exit_code

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GENERIC_FOLDER_TYPE = "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B41"
CONTENT_TYPE = "CB3C11C4-E317-11DF-B822-12313F0024A2"
LIFECYCLE = "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B01"
NAMING_SCHEME = "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B11"
ROWS = sized(100000, 3000)
ADDED = sized(500, 50)
ADD_ROUNDS = sized(5, 2)

# (web method, table, target) of each listing.
LISTINGS = (("GetZEN_Folders", "ZEN_Folder", 3), ("GetZEN_Items", "ZEN_Item", 3),
            ("GetZEN_ItemRevisions", "ZEN_ItemRevision", 5))


def fill(isql, folder_guid):
    """ROWS folders under the bench's folder, ROWS items in it, each with one revision, written by
    the engine in one transaction each, their HRIDs in no order of their GUIDs."""
    isql("SET TERM ^ ;\n"
         "EXECUTE BLOCK AS\n"
         "  DECLARE i INTEGER = 0;\n"
         "  DECLARE owner VARCHAR(36);\n"
         "  DECLARE item VARCHAR(36);\n"
         "BEGIN\n"
         "  SELECT CreatedByGUID FROM ZEN_Folder WHERE GUID = '%(folder)s' INTO :owner;\n"
         "  WHILE (i < %(rows)d) DO BEGIN\n"
         "    INSERT INTO ZEN_Folder (GUID, HRID, FolderTypeGUID, ParentFolderGUID, SharingControl, CreatedByGUID,\n"
         "      Attributes) VALUES (UUID_TO_CHAR(GEN_UUID()), 'F' || LPAD(:i, 7, '0'), '%(type)s', '%(folder)s',\n"
         "      0, :owner, 0);\n"
         "    item = UUID_TO_CHAR(GEN_UUID());\n"
         "    INSERT INTO ZEN_Item (GUID, HRID, CreatedAt, CreatedByGUID, SharingControl, LifeCycleDefinitionGUID,\n"
         "      RevisionNamingSchemeGUID, ContentTypeGUID, Description, FolderGUID) VALUES (:item,\n"
         "      'I' || LPAD(:i, 7, '0'), LOCALTIMESTAMP, :owner, 0, '%(lifecycle)s', '%(scheme)s', '%(content)s',\n"
         "      'item ' || :i, '%(folder)s');\n"
         "    INSERT INTO ZEN_ItemRevision (GUID, HRID, CreatedAt, CreatedByGUID, SharingControl, RevisionId,\n"
         "      ItemGUID, RevisionIdLevels, Description) VALUES (UUID_TO_CHAR(GEN_UUID()),\n"
         "      'I' || LPAD(:i, 7, '0') || '-1', LOCALTIMESTAMP, :owner, 0, '1', :item, '1', 'revision ' || :i);\n"
         "    i = i + 1;\n"
         "  END\n"
         "END^\n"
         "SET TERM ; ^\n"
         "COMMIT;\n" % {"folder": folder_guid, "rows": ROWS, "type": GENERIC_FOLDER_TYPE, "lifecycle": LIFECYCLE,
                        "scheme": NAMING_SCHEME, "content": CONTENT_TYPE})


def main():
    build = os.path.realpath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(SOURCE, "build"))
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else sized(20, 2)
    server = LaunchedServer(build, "order_page_bench")
    with serving(server):
        port, work, env = server.port, server.work, server.env
        isql, isql_times, fb_env = store_isql(server, "order_page_bench", rounds, timeout=1800)

        folder = call(port, "AddZEN_Folders", {"Records": [{"HRID": "Bench", "FolderTypeGUID": GENERIC_FOLDER_TYPE}]})
        folder_guid = folder["MethodResult"]["Results"][0]["GUID"]
        fill(isql, folder_guid)
        counted = isql("SET LIST ON;\nSELECT COUNT(*) AS N FROM ZEN_ItemRevision;\n")
        if not re.search(r"N\s+%d\b" % ROWS, counted):
            sys.exit("order_page_bench: the store was not filled:\n%s" % counted)

        # The adds: ADDED items a call, each with its first revision, new HRIDs each round.
        add_times = []
        for r in range(ADD_ROUNDS):
            items = [{"HRID": "A%d-%05d" % (r, i), "FolderGUID": folder_guid, "ContentTypeGUID": CONTENT_TYPE,
                      "LifeCycleDefinitionGUID": LIFECYCLE, "RevisionNamingSchemeGUID": NAMING_SCHEME,
                      "Revisions": [{"RevisionId": "1", "RevisionIdLevels": ["1"], "Description": "added %d" % i}]}
                     for i in range(ADDED)]
            started = time.perf_counter()
            added = call(port, "AddZEN_Items", {"Records": items}, timeout=600)
            add_times.append(time.perf_counter() - started)
            if not added["MethodResult"]["Success"]:
                sys.exit("order_page_bench: the add failed: %s" % str(added)[:500])

        figures = []
        for method, table, target in LISTINGS:
            for order in ("HRID", "HRID desc"):
                times = []
                count = 0
                for _ in range(rounds):
                    started = time.perf_counter()
                    page = call(port, method, {"SessionHandle": "bench", "Filter": "order by " + order})
                    times.append(time.perf_counter() - started)
                    count = len(page["Records"])
                    if count < min(ROWS, 50):
                        sys.exit("order_page_bench: %s by %s answered %d rows" % (method, order, count))
                # The engine's own walk of the HRID index for as many rows.
                walk = isql_times("SELECT FIRST %d * FROM %s ORDER BY HRID" % (count, table))
                figures.append((method, order, count, statistics.median(times) * 1000,
                                max(statistics.median(walk) * 1000, 1.0), target))

        print("store: %d folders, %d items, %d revisions (Firebird embedded, access control None)"
              % (ROWS, ROWS + ADDED * ADD_ROUNDS, ROWS + ADDED * ADD_ROUNDS))
        print("JSON add of %d items with their revisions: %.1f ms (median of %d: %s)"
              % (ADDED, statistics.median(add_times) * 1000, ADD_ROUNDS,
                 ", ".join("%.0f" % (t * 1000) for t in add_times)))
        for method, order, count, page_ms, walk_ms, target in figures:
            print("%s, first page of %d by %s: %.1f ms; the engine's walk of the HRID index for them: %.1f ms"
                  % (method, count, order, page_ms, walk_ms))
            check_ratio("%s by %s / index walk" % (method, order), page_ms / walk_ms, target)
    sys.exit(exit_code())


if __name__ == "__main__":
    main()
