// The bound of a request's waits for a database server (see data/DatabaseCallBound.h).
#include "data/DatabaseCallBound.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "server/SenderWorkers.h"

namespace quarn {

TDatabaseCallBounds& DatabaseCallBounds() {
  static TDatabaseCallBounds bounds;
  return bounds;
}

void SetDatabaseCallBounds(int32_t ACallSeconds, int32_t ALongCallSeconds, int32_t AProbeSeconds) {
  DatabaseCallBounds().CallSeconds.store(ACallSeconds > 0 ? ACallSeconds : cDatabaseCallSeconds);
  DatabaseCallBounds().LongCallSeconds.store(ALongCallSeconds > 0 ? ALongCallSeconds : cDatabaseLongCallSeconds);
  DatabaseCallBounds().ProbeSeconds.store(AProbeSeconds > 0 ? AProbeSeconds : cDatabaseProbeSeconds);
}

int32_t DatabaseProbeSeconds() { return DatabaseCallBounds().ProbeSeconds.load(); }

namespace {
thread_local int gLongCallScopes = 0;
thread_local int gConflictScopes = 0;
}  // namespace

TLongCallScope::TLongCallScope() { ++gLongCallScopes; }
TLongCallScope::~TLongCallScope() { --gLongCallScopes; }

int32_t DatabaseCallBoundNow(bool ALong) {
  const TDatabaseCallBounds& bounds = DatabaseCallBounds();
  return ALong || gLongCallScopes > 0 ? bounds.LongCallSeconds.load() : bounds.CallSeconds.load();
}

namespace {
// The call of this thread (TDatabaseCallScope): how deep its scopes are, how long its waits have gone
// unanswered since the server last answered it, and when the wait under way (if any) began.
struct TDatabaseCallState {
  int Depth = 0;
  std::chrono::steady_clock::duration Unanswered{};
  // How long its waits that the server ended with a lock conflict lasted (NoteDatabaseConflict)
  // since the server last answered it outside a TDatabaseConflictScope, or the outermost one
  // began: spent as Unanswered is, but kept when the server answers a probe.
  std::chrono::steady_clock::duration Conflicted{};
  std::optional<std::chrono::steady_clock::time_point> WaitingSince;
  // The call holds one of the process's wait slots (from a wait's start to an answer or the
  // call's end).
  bool HoldsSlot = false;
  // The call has asked a server for something (a wait begun or refused) since it last answered.
  bool Asked = false;
  // The call's bound was spent on a server that answered its probe then (NoteDatabaseBusy).
  bool Busy = false;
  // Conflicted holds a wait, and no wait went unanswered since the last of them.
  bool Conflict = false;
};
thread_local TDatabaseCallState tCall;

// The slots of the calls' waits (DatabaseWaitSlotsFor).
struct TDatabaseWaitSlots {
  std::mutex Lock;
  std::condition_variable Freed;
  int32_t Count = -1;  // -1: not read from the environment yet; 0: no bound
  // Waits under way; beyond Count when the server answered their calls' probes.
  int32_t Held = 0;
  int32_t PatienceMs = cDatabaseWaitSlotPatienceMs;  // below 0: the probe's bound
  // A call found every slot held and the server did not answer its probe (or, without one,
  // no slot was freed in its patience): those after it are told at once until a slot is freed.
  bool Stuck = false;
};
TDatabaseWaitSlots& WaitSlots() {
  static TDatabaseWaitSlots* slots = new TDatabaseWaitSlots;  // outlives every thread that may use it
  return *slots;
}

// The call's bound spent before the wait began.
[[noreturn]] void RefuseUnanswered(int32_t ABound) {
  if (tCall.Busy || tCall.Conflict)
    throw EDatabaseWaitRefused("The database server is busy: a statement of this call waited " +
                                   std::to_string(ABound) + " s behind another session",
                               true, ABound, true);
  throw EDatabaseWaitRefused("The database server has not answered within " + std::to_string(ABound) + " s", true,
                             ABound);
}

[[noreturn]] void RefuseWaitSlot(const std::string& AWhy) {
  throw EDatabaseWaitRefused("Every request thread that may wait for the database is waiting for it" + AWhy, false, 0);
}

// Takes a slot for the call's wait (see DatabaseWaitSlotsFor); true when the server answered
// the call's probe for it.
bool TakeWaitSlot(const TDatabaseServerProbe& AProbe) {
  if (tCall.HoldsSlot) return false;
  TDatabaseWaitSlots& s = WaitSlots();
  std::unique_lock lock(s.Lock);
  if (s.Count < 0) {
    s.Count = DatabaseWaitSlotsFor(HostWorkerThreads());
  }
  if (s.Count == 0) return false;
  bool answered = false;
  if (s.Held >= s.Count) {
    if (s.Stuck) RefuseWaitSlot({});
    const int32_t patienceMs = s.PatienceMs < 0 ? DatabaseProbeSeconds() * 1000 : s.PatienceMs;
    std::optional<bool> answers;
    if (AProbe) {
      // Outside the lock: the probe waits for the server, and slots are freed meanwhile.
      const int32_t seconds = std::max<int32_t>(1, (patienceMs + 999) / 1000);
      lock.unlock();
      answers = AProbe(seconds);
      lock.lock();
      if (answers == false) {
        s.Stuck = true;
        RefuseWaitSlot(", and the server has not answered within " + std::to_string(seconds) + " s");
      }
    }
    if (answers == true) {
      answered = true;
    } else if (!s.Freed.wait_for(lock, std::chrono::milliseconds(patienceMs), [&] { return s.Held < s.Count; })) {
      s.Stuck = true;
      RefuseWaitSlot({});
    }
  }
  ++s.Held;
  tCall.HoldsSlot = true;
  return answered;
}

void ReleaseWaitSlot() {
  if (!tCall.HoldsSlot) return;
  tCall.HoldsSlot = false;
  TDatabaseWaitSlots& s = WaitSlots();
  {
    std::lock_guard lock(s.Lock);
    if (s.Held > 0) --s.Held;
    s.Stuck = false;
  }
  s.Freed.notify_one();
}

// What is left of ABound for the call now (may be none or less).
std::chrono::steady_clock::duration CallTimeLeft(int32_t ABound, std::chrono::steady_clock::time_point ANow) {
  std::chrono::steady_clock::duration used = tCall.Unanswered + tCall.Conflicted;
  if (tCall.WaitingSince) used += ANow - *tCall.WaitingSince;
  return std::chrono::seconds(ABound) - used;
}

// Whole seconds of a time left, rounded up (the drivers' unit): a wait is never cut to none.
int32_t WholeSeconds(std::chrono::steady_clock::duration ALeft, int32_t ABound) {
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(ALeft).count();
  return static_cast<int32_t>(std::min<long long>(seconds, ABound));
}
}  // namespace

void BeginDatabaseCall() {
  if (tCall.Depth++ == 0) {
    tCall.Unanswered = {};
    tCall.Conflicted = {};
    tCall.WaitingSince.reset();
    tCall.Asked = false;
    tCall.Busy = false;
    tCall.Conflict = false;
  }
}

void EndDatabaseCall() {
  if (tCall.Depth > 0 && --tCall.Depth == 0) ReleaseWaitSlot();
}

int32_t DatabaseWaitSlotsFor(int32_t AWorkerThreads) {
  if (AWorkerThreads <= 1) return 0;
  return AWorkerThreads - std::max<int32_t>(1, AWorkerThreads / 8);
}

void SetDatabaseWaitSlots(int32_t ASlots, int32_t APatienceMs) {
  TDatabaseWaitSlots& s = WaitSlots();
  {
    std::lock_guard lock(s.Lock);
    s.Count = std::max<int32_t>(ASlots, 0);
    s.PatienceMs = APatienceMs < 0 ? cDatabaseWaitSlotPatienceMs : APatienceMs;
    s.Stuck = false;
  }
  s.Freed.notify_all();
}

TDatabaseCallScope::TDatabaseCallScope() { BeginDatabaseCall(); }
TDatabaseCallScope::~TDatabaseCallScope() { EndDatabaseCall(); }

TDatabaseConflictScope::TDatabaseConflictScope() {
  if (gConflictScopes++ == 0) {
    tCall.Conflicted = {};
    tCall.Conflict = false;
  }
}
TDatabaseConflictScope::~TDatabaseConflictScope() {
  if (--gConflictScopes == 0) {
    tCall.Conflicted = {};
    tCall.Conflict = false;
  }
}

bool DatabaseCallBoundSpent(int32_t ABound) {
  if (ABound <= 0 || tCall.Depth == 0 || !tCall.Asked) return false;
  return CallTimeLeft(ABound, std::chrono::steady_clock::now()) <= std::chrono::steady_clock::duration::zero();
}

int32_t DatabaseWaitSeconds(int32_t ABound) {
  if (ABound <= 0 || tCall.Depth == 0) return std::max<int32_t>(ABound, 0);
  tCall.Asked = true;
  const auto left = CallTimeLeft(ABound, std::chrono::steady_clock::now());
  if (left <= std::chrono::steady_clock::duration::zero()) RefuseUnanswered(ABound);
  return WholeSeconds(left, ABound);
}

int32_t BeginDatabaseWait(int32_t ABound, const TDatabaseServerProbe& AProbe) {
  if (ABound <= 0 || tCall.Depth == 0) return std::max<int32_t>(ABound, 0);
  // A wait that ended without an answer (the server lost or silent) counts until this one.
  const auto now = std::chrono::steady_clock::now();
  if (tCall.WaitingSince) {
    tCall.Unanswered += now - *tCall.WaitingSince;
    tCall.Conflict = false;
  }
  tCall.WaitingSince.reset();
  tCall.Asked = true;
  const auto left = CallTimeLeft(ABound, now);
  if (left <= std::chrono::steady_clock::duration::zero()) RefuseUnanswered(ABound);
  if (TakeWaitSlot(AProbe)) {
    // The probe's answer gives back what went unanswered, not what lock conflicts spent.
    tCall.Unanswered = {};
    tCall.WaitingSince = std::chrono::steady_clock::now();
    return WholeSeconds(CallTimeLeft(ABound, *tCall.WaitingSince), ABound);
  }
  tCall.WaitingSince = now;
  return WholeSeconds(left, ABound);
}

void NoteDatabaseAnswered() {
  tCall.Unanswered = {};
  if (gConflictScopes == 0) {
    tCall.Conflicted = {};
    tCall.Conflict = false;
  }
  tCall.WaitingSince.reset();
  tCall.Asked = false;
  tCall.Busy = false;
  ReleaseWaitSlot();
}

void NoteDatabaseConflict() {
  // What went unanswered before the wait stays spent with it.
  tCall.Conflicted += tCall.Unanswered;
  tCall.Unanswered = {};
  if (tCall.WaitingSince) tCall.Conflicted += std::chrono::steady_clock::now() - *tCall.WaitingSince;
  tCall.WaitingSince.reset();
  if (tCall.Depth > 0) tCall.Conflict = true;
  ReleaseWaitSlot();
}

void NoteDatabaseBusy() {
  if (tCall.Depth > 0) tCall.Busy = true;
}

bool DatabaseCallBusy() { return tCall.Depth > 0 && (tCall.Busy || tCall.Conflict); }

void NoteDatabaseWaited(std::chrono::steady_clock::duration AWaited) {
  if (tCall.Depth > 0) tCall.Unanswered += AWaited;
}

}  // namespace quarn
