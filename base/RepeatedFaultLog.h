// A fault that repeats many times a second for as long as it lasts (an outside server gone,
// every call meeting it) is logged the first time with its reason, then at most once an
// interval for each kind, each such line saying how many it stands for; when the fault is
// over, that is said once, and the next fault is said at once again. A server that answers
// and fails again and again (its sessions cut every moment) is one fault until it has kept
// answering for an interval: its answers in between neither end the fault nor open its lines
// again. The one way to keep such a fault from flooding the log:
//
//   static TRepeatedFaultLog gone(std::chrono::seconds(10));
//   const TRepeatedFaultLog::TVerdict v = gone.Occurred(reason);
//   if (v.Say) Logger().Error(E, "Connect" + RepeatedFaultNote(v));
//   ...
//   if (const int64_t n = gone.Answered(); n >= 0) Logger().Warn("Connected again" + ...);
//   ... and from a timer: if (const int64_t n = gone.Settled(); n >= 0) ... the same line.
//
// A kind is the caller's text (its context and the fault's reason, say). Thread-safe; the
// check that no fault is under way (Faulty) reads one atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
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
  // One occurrence of a fault of the kind AKind (at ANow).
  TVerdict Occurred(const std::string& AKind, TClock::time_point ANow = TClock::now());

  // The outside server answered (at ANow). The fault is over once the server has answered
  // for an interval with no occurrence since its first answer: then (and only once) the
  // count that Over gives; -1 before, and when no fault is under way.
  int64_t Answered(TClock::time_point ANow = TClock::now());
  // Whether the server, having answered, has gone an interval without an occurrence (asked
  // by a timer, so that the end is said while no new answer comes): as Answered, but an
  // answer is not noted.
  int64_t Settled(TClock::time_point ANow = TClock::now());
  // The fault is over now: -1 when none was under way, else how many occurrences were not
  // written since the last lines; every kind is forgotten, so the next fault is said at once.
  int64_t Over();
  // Whether a fault is under way (one occurred since its end was last given).
  bool Faulty() const { return FFaulty.load(std::memory_order_acquire); }

 private:
  struct TKind {
    TClock::time_point Said;
    int64_t Held = 0;
  };
  // Beyond this many kinds under way at once, the others share one entry (a reason that
  // varies with every call must not grow the table).
  static constexpr size_t cMaxKinds = 64;

  // Ends the fault if the server has answered for an interval; under the lock.
  int64_t EndIfSettled(TClock::time_point ANow);
  // Ends the fault; under the lock.
  int64_t End();

  mutable std::mutex FLock;
  TClock::duration FInterval;
  std::map<std::string, TKind> FKinds;
  // When the server first answered since the last occurrence (none: not since then).
  std::optional<TClock::time_point> FAnsweringSince;
  std::atomic<bool> FFaulty{false};
};

// " (N more failures for the same reason in the last M s)" for a verdict that stands
// for held occurrences; empty for one that stands for none.
std::string RepeatedFaultNote(const TRepeatedFaultLog::TVerdict& AVerdict);

}  // namespace quarn
