// A fault that repeats many times a second for as long as it lasts (an outside server gone,
// every call meeting it) is logged the first time with its reason, then at most once an
// interval for each kind, each such line saying how many it stands for; when the fault is
// over, that is said once, and the next fault is said at once again. The one way to keep
// such a fault from flooding the log:
//
//   static TRepeatedFaultLog gone(std::chrono::seconds(10));
//   const TRepeatedFaultLog::TVerdict v = gone.Occurred(reason);
//   if (v.Say) Logger().Error(E, "Connect" + RepeatedFaultNote(v));
//   ...
//   if (const int64_t n = gone.Over(); n >= 0) Logger().Warn("Connected again" + ...);
//
// A kind is the caller's text (its context and the fault's reason, say). Thread-safe; the
// check that no fault is under way (Faulty) reads one atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace quarn {

class TRepeatedFaultLog {
 public:
  using TClock = std::chrono::steady_clock;

  explicit TRepeatedFaultLog(TClock::duration AInterval) : FInterval(AInterval) {}
  TRepeatedFaultLog(const TRepeatedFaultLog&) = delete;
  TRepeatedFaultLog& operator=(const TRepeatedFaultLog&) = delete;

  // How long after a line of a kind the next line of that kind may be written. Zero: every
  // occurrence is written.
  void SetInterval(TClock::duration AInterval);
  TClock::duration Interval() const;

  struct TVerdict {
    bool Say = false;  // write a line for this occurrence
    // The occurrences of the kind that were not written since its last line, and how long
    // ago that line was (both 0 for the first of a fault).
    int64_t Held = 0;
    TClock::duration Since{};
  };
  // One occurrence of a fault of the kind AKind.
  TVerdict Occurred(const std::string& AKind);

  // The fault is over (the outside server answered again): -1 when none was under way,
  // else how many occurrences were not written since the last lines; every kind is forgotten,
  // so the next fault is said at once.
  int64_t Over();
  // Whether a fault is under way (one occurred since the last Over).
  bool Faulty() const { return FFaulty.load(std::memory_order_acquire); }

 private:
  struct TKind {
    TClock::time_point Said;
    int64_t Held = 0;
  };
  // Beyond this many kinds under way at once, the others share one entry (a reason that
  // varies with every call must not grow the table).
  static constexpr size_t cMaxKinds = 64;

  mutable std::mutex FLock;
  TClock::duration FInterval;
  std::map<std::string, TKind> FKinds;
  std::atomic<bool> FFaulty{false};
};

// " (N more failures for the same reason in the last M s)" for a verdict that stands
// for held occurrences; empty for one that stands for none.
std::string RepeatedFaultNote(const TRepeatedFaultLog::TVerdict& AVerdict);

}  // namespace quarn
