// How often the server sends a store's work again after it failed: one rule for every loop
// that does. Each loop says what it tries again (a deadlock, a lock conflict, a dropped
// link); the policy says how often at most, and for how long. The next attempt follows at
// once: what a retried failure waited for (the other transaction's end, the server's new
// session) was the pause, and a caller's own wait is bounded elsewhere: the waits that a
// database server ended with a lock conflict stay spent of the call's bound for all of the
// attempts together (a TRetries is a TDatabaseConflictScope), so that they end within it.
//
// The bounds of all the loops stand here side by side:
//   cDeadlockRetries     a write (an object of a call, a release, a script's atomic group)
//                        that the store failed with a deadlock outside any transaction: the
//                        whole write again, 3 attempts in all
//   cRowLockRetries      an owner's row lock that an engine which undoes the statement on a
//                        lock conflict ended so (or that met no row while the transaction
//                        still reads it): the lock again, 64 attempts in all, and none begun
//                        5 s after the first (a holder that keeps the row until the engine's
//                        lock timeout ends the tries)
//   cDroppedLinkRetries  a plain read outside a transaction on a link the database server
//                        dropped since it was last used: once more on a new session
#pragma once

#include <chrono>
#include <functional>

#include "data/DatabaseCallBound.h"

namespace quarn {

struct TRetryPolicy {
  // Attempts in all, the first included (1: none again).
  int Attempts = 1;
  // No attempt begins this long after the first began (zero: no bound in time).
  std::chrono::steady_clock::duration Within{};
};

inline constexpr TRetryPolicy cDeadlockRetries{3, {}};
inline constexpr TRetryPolicy cRowLockRetries{64, std::chrono::seconds(5)};
inline constexpr TRetryPolicy cDroppedLinkRetries{2, {}};

// The attempts of one piece of work under a policy. Made before the first attempt; after each
// failed attempt the caller asks Again (or AgainIf) whether to make the next.
class TRetries {
 public:
  using TClock = std::function<std::chrono::steady_clock::time_point()>;
  // AClock (tests) stands for the steady clock; it is read only under a bound in time.
  explicit TRetries(const TRetryPolicy& APolicy, TClock AClock = {})
      : FPolicy(APolicy), FClock(std::move(AClock)) {
    if (Timed()) FBegan = Now();
  }

  // The attempt under way, from 1.
  int Attempt() const { return FAttempt; }
  // Whether the policy leaves room for another attempt after the one under way.
  bool Left() const {
    if (FAttempt >= FPolicy.Attempts) return false;
    return !Timed() || Now() - FBegan < FPolicy.Within;
  }
  // After a failed attempt: true, and the next attempt counted, when the failure is one the
  // caller tries again (ARetried) and the policy leaves room for it.
  bool Again(bool ARetried) { return AgainIf([ARetried] { return ARetried; }); }
  // The same, where telling whether the failure is tried again costs (a statement): asked
  // only when the policy leaves room.
  template <class TWhether>
  bool AgainIf(TWhether&& ARetried) {
    if (!Left() || !ARetried()) return false;
    ++FAttempt;
    return true;
  }

 private:
  bool Timed() const { return FPolicy.Within > std::chrono::steady_clock::duration::zero(); }
  std::chrono::steady_clock::time_point Now() const { return FClock ? FClock() : std::chrono::steady_clock::now(); }

  TRetryPolicy FPolicy;
  TClock FClock;
  TDatabaseConflictScope FConflicts;
  std::chrono::steady_clock::time_point FBegan{};
  int FAttempt = 1;
};

}  // namespace quarn
