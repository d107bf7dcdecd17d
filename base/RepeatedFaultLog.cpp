/*
 * Thins out the log lines of a lasting fault with a table of kinds, each holding the time of its
 * last line and the count held back since. Occurred fills the table and cancels a recovery in
 * progress; Answered starts one, and every way to end the fault goes through End, which empties
 * the table. FFaulty is written only under FLock but first read without it, so the calls that end
 * a fault return unlocked when there is none.
 */
#include "base/RepeatedFaultLog.h"

#include <algorithm>
#include <cmath>

namespace quarn {

void TRepeatedFaultLog::SetInterval(TClock::duration AInterval) {
  std::lock_guard guard(FLock);
  FInterval = AInterval;
}

TRepeatedFaultLog::TClock::duration TRepeatedFaultLog::Interval() const {
  std::lock_guard guard(FLock);
  return FInterval;
}

TRepeatedFaultLog::TVerdict TRepeatedFaultLog::Occurred(const std::string& AKind, TClock::time_point ANow) {
  const TClock::time_point now = ANow;
  std::lock_guard guard(FLock);
  FFaulty.store(true, std::memory_order_release);
  // An answer in between did not end the fault: its lines stay held as they were.
  FAnsweringSince.reset();
  auto it = FKinds.find(AKind);
  if (it == FKinds.end()) {
    // Once 64 kinds are stored, a new one goes to the shared key, so the table never exceeds 65
    // entries.
    const std::string key = FKinds.size() < cMaxKinds ? AKind : std::string();
    it = FKinds.find(key);
    if (it == FKinds.end()) {
      FKinds.emplace(key, TKind{now, 0});
      return {true, 0, {}};
    }
  }
  TKind& kind = it->second;
  if (now - kind.Said < FInterval) {
    ++kind.Held;
    return {};
  }
  // Built before Said and Held are overwritten. With an interval of 10 s and a line at 0 s,
  // failures at 4 s and 9 s are held, and one at 10 s gives Held 2.
  const TVerdict verdict{true, kind.Held, now - kind.Said};
  kind.Said = now;
  kind.Held = 0;
  return verdict;
}

int64_t TRepeatedFaultLog::Answered(TClock::time_point ANow) {
  if (!Faulty()) return -1;
  std::lock_guard guard(FLock);
  // Asked again under the lock, because another thread may have ended the fault since the first
  // check.
  if (!FFaulty.load(std::memory_order_acquire)) return -1;
  if (!FAnsweringSince) FAnsweringSince = ANow;
  return EndIfSettled(ANow);
}

int64_t TRepeatedFaultLog::Settled(TClock::time_point ANow) {
  if (!Faulty()) return -1;
  std::lock_guard guard(FLock);
  return EndIfSettled(ANow);
}

int64_t TRepeatedFaultLog::EndIfSettled(TClock::time_point ANow) {
  if (!FFaulty.load(std::memory_order_acquire) || !FAnsweringSince || ANow - *FAnsweringSince < FInterval) return -1;
  return End();
}

int64_t TRepeatedFaultLog::Over() {
  if (!Faulty()) return -1;
  std::lock_guard guard(FLock);
  return End();
}

int64_t TRepeatedFaultLog::End() {
  if (!FFaulty.exchange(false, std::memory_order_acq_rel)) return -1;
  FAnsweringSince.reset();
  int64_t held = 0;
  for (const auto& [key, kind] : FKinds) held += kind.Held;
  FKinds.clear();
  return held;
}

std::string RepeatedFaultNote(const TRepeatedFaultLog::TVerdict& AVerdict) {
  if (AVerdict.Held <= 0) return {};
  const double seconds = std::chrono::duration<double>(AVerdict.Since).count();
  return " (" + std::to_string(AVerdict.Held) + " more " + (AVerdict.Held == 1 ? "failure" : "failures") +
         " for the same reason in the last " + std::to_string(std::max<long long>(1, std::llround(seconds))) +
         " s)";
}

}  // namespace quarn
