// A hand-moved clock for the identity caches' expiry: while a TIdentityClock lives the
// caches read its time, which moves only when the test advances it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "base/SystemExt.h"
#include "services/pvx_ISCache.h"

namespace quarn::test_support {

class TIdentityClock {
 public:
  TIdentityClock() {
    Time().store(UTCNow());
    SetIdentityCacheClock(&Read);
  }
  ~TIdentityClock() { SetIdentityCacheClock(nullptr); }
  TIdentityClock(const TIdentityClock&) = delete;
  TIdentityClock& operator=(const TIdentityClock&) = delete;

  void AdvanceMs(double AMilliseconds) { Time().store(Time().load() + AMilliseconds / (24.0 * 3600000.0)); }
  TDateTime Now() const { return Time().load(); }

 private:
  static std::atomic<TDateTime>& Time() {
    static std::atomic<TDateTime> time{0};
    return time;
  }
  static TDateTime Read() { return Time().load(); }
};

// The cache settings as the server runs them, put back afterwards.
class TIdentityCacheSettings {
 public:
  TIdentityCacheSettings(int32_t AMaxSessionTime = 20000, int32_t AMaxIdleTime = 600000)
      : FMax(cMaxSessionTime.load()), FIdle(cMaxSessionIdleTime.load()) {
    cMaxSessionTime = AMaxSessionTime;
    cMaxSessionIdleTime = AMaxIdleTime;
    for (auto* s : Switches()) s->store(true);
  }
  ~TIdentityCacheSettings() {
    cMaxSessionTime = FMax;
    cMaxSessionIdleTime = FIdle;
    for (auto* s : Switches()) s->store(true);
  }
  TIdentityCacheSettings(const TIdentityCacheSettings&) = delete;
  TIdentityCacheSettings& operator=(const TIdentityCacheSettings&) = delete;

 private:
  static std::array<std::atomic<bool>*, 4> Switches() {
    return {&cSessionCacheEnabled, &cUserCacheEnabled, &cOrgCacheEnabled, &cSpaceCacheEnabled};
  }
  int32_t FMax;
  int32_t FIdle;
};

}  // namespace quarn::test_support
