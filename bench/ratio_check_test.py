#!/usr/bin/env python3
"""The rule the benchmark scripts hold their ratios by (ratio_check.py): the verdict of each
kind of figure in a full and in a short run, what the shell scripts' command answers, and
that the readers of the output (run_all.py, ratio_runs.py) find each line it prints.

    python3 bench/ratio_check_test.py
"""
import contextlib
import io
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import ratio_check  # noqa: E402
import ratio_runs  # noqa: E402


def held(ratio, target, at_least, short):
    """(answer, verdict printed, failures counted) of one check_ratio."""
    os.environ["QUARN_BENCH_SHORT"] = "1" if short else "0"
    ratio_check._failures.clear()
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        answer = ratio_check.check_ratio("a / b", ratio, target, at_least=at_least)
    m = ratio_check.RATIO_LINE.match(out.getvalue().splitlines()[0])
    return answer, m.group("verdict"), len(ratio_check._failures)


class CheckRatio(unittest.TestCase):
    def tearDown(self):
        os.environ.pop("QUARN_BENCH_SHORT", None)
        ratio_check._failures.clear()

    def test_verdicts(self):
        # ratio, target, at least, short run -> answer, verdict, failures counted
        cases = [
            (1.0, 1.3, False, False, True, "ok", 0),
            (3.9, 1.3, False, False, True, "miss", 0),
            (4.0, 1.3, False, False, False, "FAIL", 1),
            (4.0, 1.3, False, True, True, "miss (short run: not held)", 0),
            (0.0, 1.3, False, False, True, "ok", 0),
            (0.9, 0.8, True, False, True, "ok", 0),
            (0.3, 0.8, True, False, True, "miss", 0),
            (0.2, 0.8, True, False, False, "FAIL", 1),
            (0.2, 0.8, True, True, True, "miss (short run: not held)", 0),
            (None, 1.3, False, False, False, "FAIL not run", 1),
            (None, 1.3, False, True, False, "FAIL not run", 1),
            (float("inf"), 3, False, True, False, "FAIL not run", 1),
            (float("nan"), 3, False, False, False, "FAIL not run", 1),
        ]
        for ratio, target, at_least, short, answer, verdict, failures in cases:
            with self.subTest(ratio=ratio, target=target, at_least=at_least, short=short):
                self.assertEqual(held(ratio, target, at_least, short), (answer, verdict, failures))

    def test_exit_code(self):
        os.environ["QUARN_BENCH_SHORT"] = "0"
        with contextlib.redirect_stdout(io.StringIO()):
            ratio_check.check_ratio("fine", 1, 2)
            self.assertEqual(ratio_check.exit_code(), 0)
            ratio_check.check_ratio("gross", 7, 2)
            self.assertEqual(ratio_check.exit_code(), 1)

    def test_command(self):
        # value, aim, target, short run -> status, verdict
        cases = [
            ("800.5/1000", ">=", "0.8", False, 0, "ok"),
            ("200/1000", ">=", "0.8", False, 1, "FAIL"),
            ("200/1000", ">=", "0.8", True, 0, "miss (short run: not held)"),
            ("1000/31", "<=", "10", False, 1, "FAIL"),
            ("/1000", "<=", "10", True, 1, "FAIL not run"),
            ("5/0", "<=", "10", True, 1, "FAIL not run"),
            ("", "<=", "10", False, 1, "FAIL not run"),
            ("2.5", "<=", "10", False, 0, "ok"),
        ]
        for value, aim, target, short, status, verdict in cases:
            with self.subTest(value=value, aim=aim, short=short):
                done = subprocess.run([sys.executable, os.path.join(HERE, "ratio_check.py"), "rate", value, aim,
                                       target], stdout=subprocess.PIPE, text=True,
                                      env=dict(os.environ, QUARN_BENCH_SHORT="1" if short else "0"))
                self.assertEqual(done.returncode, status, done.stdout)
                self.assertEqual(ratio_check.RATIO_LINE.match(done.stdout.splitlines()[0]).group("verdict"), verdict)

    def test_readers_find_the_lines(self):
        os.environ["QUARN_BENCH_SHORT"] = "0"
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            ratio_check.check_ratio("BM_PutJobs/60 / BM_PutJobs/1", 0.42, 0.5)
            ratio_check.check_ratio("release / the tools, large payload", 1.25, 1.3)
            ratio_check.check_ratio("not measured", None, 2)
        # The programs' line (bench::HoldRatio) is read the same way.
        text = out.getvalue() + "  ratio  Call_Json / Call_Json_Reference     32.01  target <= 35     ok\n"
        self.assertEqual(ratio_runs.ratios_of(text), [("BM_PutJobs/60 / BM_PutJobs/1", 0.42),
                                                      ("release / the tools, large payload", 1.25),
                                                      ("Call_Json / Call_Json_Reference", 32.01)])


class PinnedRuns(unittest.TestCase):
    def test_runs_pinned_to_two_cores_stay_inside_the_cores_the_bench_was_given(self):
        # The reliability bench pins some runs to two cores: two of its own, never cores it
        # was kept off.
        cores = sorted(os.sched_getaffinity(0))
        if len(cores) < 3:
            self.skipTest("needs three cores to leave one out")
        given = cores[1:]
        done = subprocess.run(
            [sys.executable, "-c", "import os, sys; os.sched_setaffinity(0, set(map(int, sys.argv[1].split(',')))); "
             "sys.path.insert(0, sys.argv[2]); import reliability_bench; print(reliability_bench.two_own_cores())",
             ",".join(map(str, given)), HERE], capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.strip(), f"{given[0]},{given[1]}")


if __name__ == "__main__":
    unittest.main()
