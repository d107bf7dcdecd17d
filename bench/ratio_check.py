"""Same-run ratios held to their targets, for the benchmark scripts (the programs' own helper
is bench::CheckRatioTarget in BenchSupport.h). A ratio that misses its target by more than
GROSS_MISS_FACTOR times is a gross regression, not the noise of a loaded machine: it is
counted, and exit_code() answers 1 so that the run fails where the regression happens. A
short run (QUARN_BENCH_SHORT=1) only prints: its figures mean nothing.
"""
import os

GROSS_MISS_FACTOR = 3.0
_misses = []


def short_run():
    value = os.environ.get("QUARN_BENCH_SHORT", "")
    return value not in ("", "0")


def check_ratio(label, ratio, target):
    """Prints the ratio beside its target (at most target) and counts a gross miss."""
    print("%s: %.2f (target: at most %g)" % (label, ratio, target), flush=True)
    if target > 0 and ratio > target * GROSS_MISS_FACTOR:
        print("  ** %s: %.2f misses its target %g more than %g-fold%s"
              % (label, ratio, target, GROSS_MISS_FACTOR, " (a short run: not counted)" if short_run() else ""),
              flush=True)
        if not short_run():
            _misses.append(label)
            return False
    return True


def exit_code(code=0):
    """What the script ends with: 1 when a ratio missed its target grossly, else code."""
    if _misses:
        print("%d ratio(s) missed their targets more than %g-fold: %s"
              % (len(_misses), GROSS_MISS_FACTOR, ", ".join(_misses)), flush=True)
        return 1
    return code
