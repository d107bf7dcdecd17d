#!/usr/bin/env python3
"""Runs every benchmark under bench/ in full, one after the other, and prints each ratio it
holds beside its target with its verdict (the lines of bench::HoldRatio and
bench/ratio_check.py), then one line a benchmark. Ends with status 1 when a benchmark failed:
a ratio that missed its target more than threefold or did not run, a part missing, or the
benchmark's own failure.

    python3 bench/run_all.py [--build DIR] [--cores LIST] [--only A,B] [--skip A,B]
                             [--logs DIR] [--short] [--list]

The benchmarks are every program bench/*_bench.cpp built under DIR/bench and every script
bench/*_bench.py and bench/*_bench.sh, in that order. --cores pins each run with taskset
(e.g. 2-7, away from the cores others load); --only and --skip take names with or without
their ending (acl_bench, memory_bench.py). Each benchmark's whole output goes to a file of
--logs (default DIR/bench-logs). The real parts are required (QUARN_REQUIRE_REAL_PARTS=1): a
benchmark that cannot find its peer or server fails. --short runs them as the test suite
does (QUARN_BENCH_SHORT=1: small data, nothing held); --list prints what would run and fails
when a program is not built.
"""
import argparse
import glob
import os
import subprocess
import sys
import time

from ratio_check import RATIO_LINE

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The scripts that take the build folder as --build; the others take it as their first argument.
BUILD_OPTION = ("attack_bench.py", "reliability_bench.py", "child_restart_bench.py", "memory_bench.py")


def benches(build):
    """(name, command) of every benchmark, programs first."""
    found = []
    for source in sorted(glob.glob(os.path.join(SOURCE, "bench", "*_bench.cpp"))):
        name = os.path.basename(source)[:-len(".cpp")]
        found.append((name, [os.path.join(build, "bench", name)]))
    for script in sorted(glob.glob(os.path.join(SOURCE, "bench", "*_bench.py")) +
                         glob.glob(os.path.join(SOURCE, "bench", "*_bench.sh"))):
        name = os.path.basename(script)
        runner = "python3" if name.endswith(".py") else "bash"
        found.append((name, [runner, script] + (["--build", build] if name in BUILD_OPTION else [build])))
    return found


def wanted(name, names):
    return name in names or name.rsplit(".", 1)[0] in names


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(SOURCE, "build"))
    ap.add_argument("--cores", default="", help="pin each run with taskset -c CORES")
    ap.add_argument("--only", default="", help="names to run, separated by commas")
    ap.add_argument("--skip", default="", help="names to leave out, separated by commas")
    ap.add_argument("--logs", default="", help="folder of each benchmark's output (default BUILD/bench-logs)")
    ap.add_argument("--short", action="store_true", help="the test suite's short run")
    ap.add_argument("--list", action="store_true", help="print what would run")
    a = ap.parse_args()
    build = os.path.realpath(a.build)
    only = [n for n in a.only.split(",") if n]
    skip = [n for n in a.skip.split(",") if n]
    chosen = [(n, c) for n, c in benches(build) if (not only or wanted(n, only)) and not wanted(n, skip)]
    unknown = [n for n in only + skip if not any(wanted(b, [n]) for b, _ in benches(build))]
    if unknown:
        sys.exit("run_all: no benchmark named %s" % ", ".join(unknown))
    missing = [c[0] for _, c in chosen if c[0].startswith(build) and not os.access(c[0], os.X_OK)]
    prefix = ["taskset", "-c", a.cores] if a.cores else []
    if a.list:
        for name, command in chosen:
            print("%-28s %s" % (name, " ".join(prefix + command)))
        if missing:
            sys.exit("run_all: not built: %s" % ", ".join(missing))
        return 0
    if missing:
        sys.exit("run_all: not built: %s (build the bench programs first)" % ", ".join(missing))

    logs = os.path.realpath(a.logs or os.path.join(build, "bench-logs"))
    os.makedirs(logs, exist_ok=True)
    environment = dict(os.environ, QUARN_REQUIRE_REAL_PARTS="1", QUARN_BENCH_SHORT="1" if a.short else "0")
    print("%d benchmarks, %s run%s; load average %s; outputs in %s"
          % (len(chosen), "short" if a.short else "full", " on cores " + a.cores if a.cores else "",
             " ".join(open("/proc/loadavg").read().split()[:3]), logs), flush=True)
    results = []
    started_all = time.time()
    for name, command in chosen:
        started = time.time()
        log = os.path.join(logs, name + ".txt")
        with open(log, "w") as out:
            status = subprocess.run(prefix + command, stdout=out, stderr=subprocess.STDOUT, cwd=SOURCE,
                                    env=environment).returncode
        seconds = time.time() - started
        with open(log, errors="replace") as f:
            lines = [m for m in (RATIO_LINE.match(line) for line in f) if m]
        verdicts = [m.group("verdict").split()[0] for m in lines]
        print("\n== %s: status %d, %.0f s, %d ratios (%d ok, %d miss, %d FAIL)"
              % (name, status, seconds, len(lines), verdicts.count("ok"), verdicts.count("miss"),
                 verdicts.count("FAIL")), flush=True)
        for m in lines:
            print("  %-62s %8s  %s %-6s %s" % (m.group("label"), m.group("value"), m.group("aim"), m.group("target"),
                                              m.group("verdict")), flush=True)
        if status != 0:
            with open(log, errors="replace") as f:
                tail = f.readlines()[-8:]
            print("  last lines of its output:\n" + "".join("    " + line for line in tail), end="", flush=True)
        results.append((name, status, seconds, verdicts))

    print("\n%-28s %7s %8s %5s %5s %5s" % ("benchmark", "status", "seconds", "ok", "miss", "FAIL"))
    for name, status, seconds, verdicts in results:
        print("%-28s %7d %8.0f %5d %5d %5d" % (name, status, seconds, verdicts.count("ok"), verdicts.count("miss"),
                                              verdicts.count("FAIL")))
    failed = [name for name, status, _, _ in results if status != 0]
    print("%.0f s in all; %s" % (time.time() - started_all,
                                 "failed: " + ", ".join(failed) if failed else "every benchmark passed"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
