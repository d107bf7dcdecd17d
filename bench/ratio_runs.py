#!/usr/bin/env python3
"""Runs a benchmark program several times and prints each of its ratios as a median with
its range, the figures the README gives.

    python3 bench/ratio_runs.py [--runs N] [--cores LIST] [--build DIR] PROGRAM [ARGS...]

    python3 bench/ratio_runs.py --runs 9 --cores 2,3 xml_bench
    python3 bench/ratio_runs.py --runs 9 --cores 2,3 db_mysql_bench
    python3 bench/ratio_runs.py --runs 6 --cores 2,3 objects_bench

PROGRAM is a benchmark under <build>/bench (default build folder: build). Each run is pinned
with taskset to the cores named (default 2,3: two cores, so that a benchmark's own second
thread, or the private MariaDB server beside db_mysql_bench, does not take the measuring
core); the ratios are read from the lines every benchmark prints for them
("ratio  <label>  <ratio>  target <= <target>  <verdict>", bench::HoldRatio): for the
serialisation benchmarks each case's time (the paired ratio: the fastest of single runs of
each taken in turn, the figure to quote from a machine that others load) and peak memory.

Every ratio compares two times taken in the same run, so a load that stays the same over a
run falls on both. The machine's load average is printed before and after, so that others
can tell a quiet run from a loaded one. Any further ARGS go to each run of the program
(e.g. --benchmark_filter=... or --benchmark_repetitions=3).
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

from ratio_check import RATIO_LINE


def ratios_of(output):
    """The named ratios one run printed, in their order (those not run left out)."""
    found = []
    for line in output.splitlines():
        m = RATIO_LINE.match(line)
        if m and m.group("value") != "-":
            found.append((m.group("label"), float(m.group("value"))))
    return found


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--cores", default="2,3")
    parser.add_argument("--build", default="build")
    parser.add_argument("program")
    parser.add_argument("args", nargs=argparse.REMAINDER)
    a = parser.parse_args()

    program = os.path.join(a.build, "bench", a.program)
    if not os.access(program, os.X_OK):
        sys.exit("ratio_runs: %s is not built" % program)
    print("%s, %d runs pinned to cores %s (%d cores online); load average before: %s"
          % (a.program, a.runs, a.cores, os.cpu_count(), load_average()), flush=True)
    series = {}
    order = []
    started = time.time()
    for run in range(a.runs):
        done = subprocess.run(["taskset", "-c", a.cores, program] + a.args, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
        got = ratios_of(done.stdout)
        # A run whose ratios failed their targets still gives its figures.
        if done.returncode != 0 and not got:
            sys.stdout.write(done.stdout[-4000:])
            sys.exit("ratio_runs: run %d of %s failed (status %d)" % (run + 1, a.program, done.returncode))
        if not got:
            sys.stdout.write(done.stdout[-4000:])
            sys.exit("ratio_runs: run %d of %s printed no ratio" % (run + 1, a.program))
        for name, value in got:
            if name not in series:
                series[name] = []
                order.append(name)
            series[name].append(value)
        print("  run %d: %s  (load %s)" % (run + 1, ", ".join("%.2f" % v for _, v in got), load_average()),
              flush=True)
    print("load average after: %s; %.0f s in all" % (load_average(), time.time() - started))
    width = max(len(n) for n in order)
    print("%-*s %7s %13s  %s" % (width, "ratio (ours / reference)", "median", "range", "runs"))
    for name in order:
        values = series[name]
        print("%-*s %7.2f %6.2f-%-6.2f  %d" % (width, name, statistics.median(values), min(values), max(values),
                                               len(values)))


if __name__ == "__main__":
    main()
