#!/usr/bin/env python3
"""Every figure a benchmark script prints against its target is held here, by the rule the
programs' helper holds theirs (bench::HoldRatio in BenchSupport.h), in the same line:

  ratio  <label>  <ratio>  target <= <target>  <verdict>

with ">=" for a figure that should be at least its target. The verdict: "ok" when it meets
its target; "miss" when it misses it by at most GROSS_MISS_FACTOR times (the noise of a
loaded machine, printed, not failed); "FAIL" when it misses it by more in a full run (a
gross regression: counted, and exit_code() answers 1); "FAIL not run" when the figure was
not measured (in every run: no load explains it). A short run (QUARN_BENCH_SHORT=1, the
test suite's) prints its verdicts but holds no figure.

From a script:
    from ratio_check import check_ratio, exit_code
    check_ratio("script / web method", script / method, 2)
    check_ratio("Quarn / static requests per second", ratio, 0.8, at_least=True)
    sys.exit(exit_code())

From a shell script (the status is 1 when the figure fails):
    python3 bench/ratio_check.py LABEL VALUE AIM TARGET
VALUE is a number or A/B of two numbers (empty, or a side not above 0: not run); AIM is
"<=" (at most) or ">=" (at least).
"""
import math
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_server import short_run  # noqa: E402

GROSS_MISS_FACTOR = 3.0
# The line above, as the readers of a benchmark's output (ratio_runs.py, run_all.py) find it.
RATIO_LINE = re.compile(r"^\s*ratio\s+(?P<label>.+?)\s+(?P<value>[\d.]+|-)\s+target (?P<aim><=|>=) "
                        r"(?P<target>\S+)\s+(?P<verdict>.*?)\s*$")
_failures = []


def check_ratio(label, ratio, target, at_least=False):
    """Prints the figure beside its target and counts a failure (above); answers whether it held.
    A figure of None or not a finite number was not measured."""
    aim = ">=" if at_least else "<="
    if ratio is None or not math.isfinite(ratio):
        print("  ratio  %-58s %8s  target %s %-6g FAIL not run" % (label, "-", aim, target), flush=True)
        _failures.append(label)
        return False
    met = ratio >= target if at_least else ratio <= target
    gross = ratio * GROSS_MISS_FACTOR < target if at_least else ratio > target * GROSS_MISS_FACTOR
    verdict = "ok" if met else "miss" if not gross else "miss (short run: not held)" if short_run() else "FAIL"
    print("  ratio  %-58s %8.2f  target %s %-6g %s" % (label, ratio, aim, target, verdict), flush=True)
    if verdict == "FAIL":
        _failures.append(label)
        return False
    return True


def ratio_of(a, b):
    """a / b of two measured figures, None (not run) when either is missing or not above 0."""
    return a / b if a and b and a > 0 and b > 0 else None


def exit_code(code=0):
    """What the script ends with: 1 when a figure failed (above), else code."""
    if _failures:
        print("%d ratio(s) failed: missed their targets more than %g-fold or did not run: %s"
              % (len(_failures), GROSS_MISS_FACTOR, ", ".join(_failures)), flush=True)
        return 1
    return code


def _value(text):
    parts = text.split("/")
    try:
        if len(parts) == 2:
            return ratio_of(float(parts[0]), float(parts[1]))
        return float(text) if text.strip() else None
    except ValueError:
        return None


def main(argv):
    if len(argv) != 5 or argv[3] not in ("<=", ">="):
        sys.exit("usage: ratio_check.py LABEL VALUE (<=|>=) TARGET")
    check_ratio(argv[1], _value(argv[2]), float(argv[4]), at_least=argv[3] == ">=")
    return 1 if _failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
