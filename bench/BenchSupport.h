// What the benchmarks share: the switch of the short run (below); the times of the runs for the ratios printed after the table;
// and for the serialisation benchmarks, the peak memory of one case, measured in a child
// process, the heap settings of the timed runs, and the closing table that sets each of
// our cases beside its plain-library reference (time and peak memory).
//
// Peak memory: each case runs once in a child made by fork(). The child prepares what
// the case starts from, gives free pool blocks and free heap pages back to the system
// (TBlockPool::TrimAll, malloc_trim), resets its peak resident set ("5" into
// /proc/self/clear_refs), runs the case, and reports how far the peak (VmHWM) rose above
// the resident set it started from. That counts every page the case touched, whoever
// allocated it (our trees, the pools' chunks, pugixml's pages, RapidJSON's pool, the
// output text), and only those.
#pragma once

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "base/BlockPool.h"

namespace quarn::bench {

// The short run: with QUARN_BENCH_SHORT set (and not "0") every benchmark runs once on small
// data, for a few seconds, so that CI finds a benchmark that no longer runs; the figures of
// a short run mean nothing. Without it a benchmark runs in full, as it always did.
inline bool ShortRun() {
  static const bool cShort = [] {
    const char* v = std::getenv("QUARN_BENCH_SHORT");
    return v && *v && std::strcmp(v, "0") != 0;
  }();
  return cShort;
}

// A size of the data: AFull in a full run, AShort in a short one.
template <class T>
T Sized(T AFull, T AShort) {
  return ShortRun() ? AShort : AFull;
}

// The minimum time of a benchmark that asks for more than the default: ASeconds in a full
// run; in a short run the short time, which --benchmark_min_time=0.01 gives the others.
inline double MinSeconds(double ASeconds) { return ShortRun() ? 0.01 : ASeconds; }

// What a benchmark that cannot find a part it needs (a peer, a server) answers, after the
// line "<name> skipped: <why>": 0 when run by hand; 1 in a short run or when the real parts
// are required (QUARN_REQUIRE_REAL_PARTS=1), so that CI fails instead of passing it by.
inline int Skipped(const char* AName, const std::string& AWhy) {
  std::printf("%s skipped: %s\n", AName, AWhy.c_str());
  const char* required = std::getenv("QUARN_REQUIRE_REAL_PARTS");
  return ShortRun() || (required && *required && std::strcmp(required, "0") != 0) ? 1 : 0;
}

// Keeps the real time per iteration of every run under its whole name
// ("BM_Page/500/min_time:2.000/real_time"), the fastest of its repetitions, in the run's
// own time unit.
class TRunTimes : public benchmark::ConsoleReporter {
 public:
  TRunTimes() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      const double t = r.GetAdjustedRealTime();
      const auto [at, added] = Times.emplace(r.benchmark_name(), t);
      if (!added && t < at->second) at->second = t;
      Units[r.benchmark_name()] = benchmark::GetTimeUnitString(r.time_unit);
    }
  }
  // The time of the run named AName, else of the first whose name goes on with "/" after
  // it (its arguments and settings); 0 when none ran.
  double Find(const std::string& AName) const {
    auto it = Lookup(Times, AName);
    return it != Times.end() ? it->second : 0;
  }
  // The time unit of that run ("ms", "us" ...); empty when none ran.
  std::string Unit(const std::string& AName) const {
    auto it = Lookup(Units, AName);
    return it != Units.end() ? it->second : std::string();
  }
  std::map<std::string, double> Times;
  std::map<std::string, std::string> Units;

 private:
  template <class TMap>
  static typename TMap::const_iterator Lookup(const TMap& AMap, const std::string& AName) {
    if (auto it = AMap.find(AName); it != AMap.end()) return it;
    const std::string prefix = AName + "/";
    auto it = AMap.lower_bound(prefix);
    return it != AMap.end() && it->first.compare(0, prefix.size(), prefix) == 0 ? it : AMap.end();
  }
};

// Every ratio a benchmark prints is held to its target here, and only here (the scripts'
// helper, bench/ratio_check.py, holds theirs by the same rule and prints the same line):
//
//   ratio  <label>  <ratio>  target <= <target>  <verdict>
//
// with ">=" for a ratio that should be at least its target. The verdict:
//   ok           the ratio meets its target;
//   miss         it misses it, by at most cGrossMissFactor times: the noise of a loaded
//                machine or a slow drift, printed, not failed;
//   FAIL         it misses it by more than cGrossMissFactor times in a full run: a gross
//                regression, counted, and the program answers 1 at its end (RatioExitCode);
//   FAIL not run one side of the ratio did not run (a benchmark renamed, removed or failed):
//                counted in every run, the short one too, since no load explains it.
// A short run (QUARN_BENCH_SHORT=1, the test suite's) prints its verdicts but holds no
// figure: on a busy machine its times mean nothing. A program given --benchmark_filter
// prints the ratios its filter left out as "not run (filtered out)" and counts none of them.
inline constexpr double cGrossMissFactor = 3.0;

// Which way a target bounds its ratio.
enum class TAim { AtMost, AtLeast };

inline int& GrossRatioMisses() {
  static int misses = 0;
  return misses;
}

// Whether the benchmarks run were narrowed by --benchmark_filter.
inline bool FilteredRun() {
  const std::string filter = benchmark::GetBenchmarkFilter();
  return !(filter.empty() || filter == "." || filter == "all");
}

// The figure of a ratio that was not measured.
inline constexpr double cNotRun = std::numeric_limits<double>::quiet_NaN();

// Prints the line above for ARatio (cNotRun, or any figure not finite or below 0: not run)
// against ATarget and counts a failure. Answers whether the ratio held (a miss within the
// factor holds). The figure may be an amount beside its target (MiB, seconds) as well.
inline bool HoldRatio(const std::string& ALabel, double ARatio, double ATarget, TAim AAim = TAim::AtMost) {
  const char* aim = AAim == TAim::AtMost ? "<=" : ">=";
  const bool ran = ARatio >= 0 && std::isfinite(ARatio);
  if (!ran) {
    const bool filtered = FilteredRun();
    std::printf("  ratio  %-58s %8s  target %s %-6g %s\n", ALabel.c_str(), "-", aim, ATarget,
                filtered ? "not run (filtered out)" : "FAIL not run");
    if (!filtered) ++GrossRatioMisses();
    return filtered;
  }
  const bool met = AAim == TAim::AtMost ? ARatio <= ATarget : ARatio >= ATarget;
  const bool gross = AAim == TAim::AtMost ? ARatio > ATarget * cGrossMissFactor : ARatio * cGrossMissFactor < ATarget;
  const char* verdict = met ? "ok" : !gross ? "miss" : ShortRun() ? "miss (short run: not held)" : "FAIL";
  std::printf("  ratio  %-58s %8.2f  target %s %-6g %s\n", ALabel.c_str(), ARatio, aim, ATarget, verdict);
  if (met || !gross || ShortRun()) return true;
  ++GrossRatioMisses();
  return false;
}

// What main answers after its runs: 1 when a ratio failed (above), else ACode.
inline int RatioExitCode(int ACode = 0) {
  if (GrossRatioMisses() == 0) return ACode;
  std::printf("%d ratio(s) failed: missed their targets more than %.0f-fold or did not run\n", GrossRatioMisses(),
              cGrossMissFactor);
  return 1;
}

// A / B of two times, cNotRun when either is missing.
inline double RatioOf(double A, double B) { return A > 0 && B > 0 ? A / B : cNotRun; }

// Two runs of the table and the target of the ratio first / second.
struct TRatioPair {
  std::string First, Second;
  double Target;
  TAim Aim = TAim::AtMost;
};

// Under the title, holds the ratio first / second of each pair (HoldRatio): a pair of which
// one side did not run fails.
inline void PrintRatios(const char* title, const TRunTimes& times, std::initializer_list<TRatioPair> pairs) {
  std::printf("\n%s\n", title);
  for (const TRatioPair& p : pairs) {
    const double a = times.Find(p.First), b = times.Find(p.Second);
    HoldRatio(p.First + " / " + p.Second, RatioOf(a, b), p.Target, p.Aim);
  }
}

inline const char* const cPeakMethod =
    "peak memory = rise of the peak resident set (VmHWM) while the case runs once in a forked child, "
    "after its inputs are made and free heap and pool pages are given back";

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:"), -1 when missing.
inline long StatusKiB(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(f, line))
    if (line.compare(0, n, field) == 0) return std::strtol(line.c_str() + n, nullptr, 10);
  return -1;
}

struct TPeak {
  bool Ok = false;
  double MiB = 0;
};

// Runs prepare() and then work() in a forked child; the rise of the child's peak resident
// set during work().
inline TPeak MeasurePeak(const std::function<void()>& prepare, const std::function<void()>& work) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  std::fflush(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return {};
  }
  if (pid == 0) {
    // The case ends with the bench, however the bench ends.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(1);
    close(fds[0]);
    long result = -1;
    try {
      if (prepare) prepare();
      TBlockPool::TrimAll();
      malloc_trim(0);
      const long before = StatusKiB("VmRSS:");
      bool reset = false;
      if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        reset = std::fputs("5", f) >= 0;
        reset = std::fclose(f) == 0 && reset;
      }
      if (reset && before >= 0) {
        work();
        const long peak = StatusKiB("VmHWM:");
        if (peak >= 0) result = peak - before;
      }
    } catch (...) {
      result = -1;
    }
    [[maybe_unused]] ssize_t w = write(fds[1], &result, sizeof result);
    _exit(0);
  }
  close(fds[1]);
  long kib = -1;
  const ssize_t got = read(fds[0], &kib, sizeof kib);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (got != static_cast<ssize_t>(sizeof kib) || kib < 0) return {};
  return {true, static_cast<double>(kib) / 1024.0};
}

// The timed runs use a heap that keeps its freed memory, as a long-running server's heap
// settles to: without it, glibc gives the top of the heap back after each iteration and
// takes it again in the next, and the page faults (very dear on virtual machines) decide
// the timings, differently for each library depending on what ran before.
inline void SteadyHeapForTimings() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

// One of our cases beside its plain-library reference.
struct TCase {
  std::string Title;
  std::string Ours;       // benchmark names
  std::string Reference;
  std::function<void()> Prepare;  // what both start from, made in the child
  std::function<void()> OursWork;
  std::function<void()> ReferenceWork;
  std::function<void()> ReferencePrepare;  // when the reference starts from something else
  TPeak OursPeak;
  TPeak ReferencePeak;
  // The ratio ours / reference from runs taken in turn (see MeasurePairs), and their number.
  double PairedRatio = 0;
  int PairedTurns = 0;
};

// The time each side of a case takes in MeasurePairs, and the least and most runs of each.
inline constexpr double cPairedSeconds = 1.0;
inline constexpr int cPairedMinTurns = 20, cPairedMaxTurns = 2000;

inline void MeasurePeaks(std::vector<TCase>& cases) {
  for (TCase& c : cases) {
    c.OursPeak = MeasurePeak(c.Prepare, c.OursWork);
    c.ReferencePeak = MeasurePeak(c.ReferencePrepare ? c.ReferencePrepare : c.Prepare, c.ReferenceWork);
  }
}

// The ratio of each case whose two benchmarks ran (so --benchmark_filter holds here too),
// from single runs of ours and of the reference taken in turn (ours, reference, reference,
// ours, ...): the fastest of ours over the fastest of the reference. Each run is short and
// the two alternate, so that on a machine others load each side meets the same chances of
// an undisturbed run and its fastest run is that of a quiet machine; the benchmarks' own
// runs, one after the other for a second or more each, can each meet another load.
inline void MeasurePairs(std::vector<TCase>& cases, const TRunTimes& times) {
  using Clock = std::chrono::steady_clock;
  const auto timeOnce = [](const std::function<void()>& AWork) {
    const Clock::time_point started = Clock::now();
    AWork();
    return std::chrono::duration<double>(Clock::now() - started).count();
  };
  for (TCase& c : cases) {
    if (!c.OursWork || !c.ReferenceWork || times.Find(c.Ours) <= 0 || times.Find(c.Reference) <= 0) continue;
    if (c.Prepare) c.Prepare();
    if (c.ReferencePrepare) c.ReferencePrepare();
    // A warm-up of each, which also sizes the turns: about cPairedSeconds of each side.
    const double first = timeOnce(c.OursWork) + timeOnce(c.ReferenceWork);
    const int turns = ShortRun() ? 2
                                 : std::clamp(static_cast<int>(2 * cPairedSeconds / std::max(first, 1e-6)),
                                              cPairedMinTurns, cPairedMaxTurns);
    double ours = 1e300, reference = 1e300;
    for (int turn = 0; turn < turns; ++turn) {
      if (turn % 2 == 0) {
        ours = std::min(ours, timeOnce(c.OursWork));
        reference = std::min(reference, timeOnce(c.ReferenceWork));
      } else {
        reference = std::min(reference, timeOnce(c.ReferenceWork));
        ours = std::min(ours, timeOnce(c.OursWork));
      }
    }
    if (reference <= 0) continue;
    c.PairedRatio = ours / reference;
    c.PairedTurns = turns;
  }
}

// The targets of a case: its time (ours / reference) and its peak memory (ours / reference).
struct TCaseTargets {
  double Time;
  double Peak;
};

inline void PrintSummary(const char* referenceName, const std::vector<TCase>& cases, const TRunTimes& times,
                         const std::map<std::string, TCaseTargets>& targets) {
  std::printf("\nOurs against %s in this run (ratio above 1: we take more; time: fastest repetition;\n"
              "paired: fastest of ours over fastest of the reference, of N single runs of each taken in turn,\n"
              "which a loaded machine disturbs least):\n",
              referenceName);
  std::printf("  %-26s %10s %10s %7s   %10s %10s %7s   %s\n", "case", "time", "ref time", "ratio", "peak MiB",
              "ref MiB", "ratio", "paired");
  for (const TCase& c : cases) {
    const double a = times.Find(c.Ours), b = times.Find(c.Reference);
    char ta[32] = "-", tb[32] = "-", tr[16] = "-", pa[32] = "-", pb[32] = "-", pr[16] = "-";
    if (a > 0) std::snprintf(ta, sizeof ta, "%.3f %s", a, times.Unit(c.Ours).c_str());
    if (b > 0) std::snprintf(tb, sizeof tb, "%.3f %s", b, times.Unit(c.Reference).c_str());
    if (a > 0 && b > 0) std::snprintf(tr, sizeof tr, "%.2f", a / b);
    if (c.OursPeak.Ok) std::snprintf(pa, sizeof pa, "%.2f", c.OursPeak.MiB);
    if (c.ReferencePeak.Ok) std::snprintf(pb, sizeof pb, "%.2f", c.ReferencePeak.MiB);
    if (c.OursPeak.Ok && c.ReferencePeak.Ok && c.ReferencePeak.MiB > 0)
      std::snprintf(pr, sizeof pr, "%.2f", c.OursPeak.MiB / c.ReferencePeak.MiB);
    char paired[48] = "-";
    if (c.PairedRatio > 0) std::snprintf(paired, sizeof paired, "%.2f of %d", c.PairedRatio, c.PairedTurns);
    std::printf("  %-26s %10s %10s %7s   %10s %10s %7s   %s\n", c.Title.c_str(), ta, tb, tr, pa, pb, pr, paired);
  }
  std::printf("  (%s)\n", cPeakMethod);
  // Each case's time, paired where the pairs were measured, and its peak, held to their
  // targets. A case without targets fails: every ratio printed has one.
  std::printf("\nThe cases held to their targets (time: the paired ratio, else the table's):\n");
  for (const TCase& c : cases) {
    const auto target = targets.find(c.Title);
    if (target == targets.end()) {
      std::printf("  ratio  %-58s %8s  target %s %-6s %s\n", c.Title.c_str(), "-", "<=", "-", "FAIL no target");
      ++GrossRatioMisses();
      continue;
    }
    const double time = c.PairedRatio > 0 ? c.PairedRatio : RatioOf(times.Find(c.Ours), times.Find(c.Reference));
    HoldRatio(c.Title + ", time", time, target->second.Time);
    HoldRatio(c.Title + ", peak",
              c.OursPeak.Ok && c.ReferencePeak.Ok ? RatioOf(c.OursPeak.MiB, c.ReferencePeak.MiB) : cNotRun,
              target->second.Peak);
  }
}

}  // namespace quarn::bench
