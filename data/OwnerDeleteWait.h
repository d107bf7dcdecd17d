// How long the owners' deletes of one call wait, in all, for the adds into those owners.
//
// An owner's delete waits for the adds into the owner that are still open (and, where the
// engine locks the row ahead, for another writer of the row) at most cOwnerDeleteWaitSeconds,
// and is then refused with OwnerBusyMessage (LockDeletedRow). A call that deletes several
// owners (the records of one delete call, each committed by itself; the groups of one script)
// waits that bound once in all, not once for each owner: the call opens a
// TOwnerDeleteWaitScope on its thread, and each owner's delete of the call waits only what is
// left of the bound. Once it is spent, each later owner of the call is tried without waiting:
// taken when it is free, refused at once with the same text when adds into it are still open.
// An owner that is free is never refused.
//
// The wait is the call's own: a scope opened while another is open on the same thread joins
// it (a call run within a call), a new call starts with the whole bound again, and nothing is
// shared between threads. An owner's delete on a thread without a scope (work outside any
// call) waits the whole bound, each owner.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace quarn {

class TOwnerDeleteWaitScope {
 public:
  // Opens the call's wait on this thread, or joins the one open already.
  TOwnerDeleteWaitScope();
  // Closes the call's wait when this scope opened it.
  ~TOwnerDeleteWaitScope();
  TOwnerDeleteWaitScope(const TOwnerDeleteWaitScope&) = delete;
  TOwnerDeleteWaitScope& operator=(const TOwnerDeleteWaitScope&) = delete;

 private:
  bool FOpened;
};

// One owner's bounded wait (the engine's lock or read that waits for the adds into it): made
// just before it, ended just after.
class TOwnerDeleteWait {
 public:
  // What is left of the call's bound, in whole seconds (the engines' unit), rounded down
  // after cWaitRoundingSlack more, so that an owner tried after others that were free keeps
  // the whole bound while the call never waits more than the bound and that slack in all
  // (rounded up, a call whose first owner was taken after 1.1 s would give the next one 1 s
  // more: 2.1 s, and after 1.9 s: 2.9 s); the whole bound on a thread without a call's scope.
  static constexpr std::chrono::milliseconds cWaitRoundingSlack{100};
  TOwnerDeleteWait();
  // Ends the wait as taken.
  ~TOwnerDeleteWait();
  TOwnerDeleteWait(const TOwnerDeleteWait&) = delete;
  TOwnerDeleteWait& operator=(const TOwnerDeleteWait&) = delete;

  // The seconds the engine may wait; 0: the lock is tried without any wait.
  int32_t Seconds() const { return FSeconds; }
  // The wait ended: refused (the engine's bound was reached, so every second given is spent,
  // and the call has none left) or taken (the time it took is spent). Only the first call
  // counts.
  void End(bool ARefused);

 private:
  int32_t FSeconds;
  std::chrono::steady_clock::time_point FBegan;
  bool FEnded = false;
};

// The seconds an owner's wait is given once the call has spent ASpent of its bound (see
// TOwnerDeleteWait): the rest, rounded down after cWaitRoundingSlack more; 0 once it is spent.
int32_t OwnerDeleteWaitSecondsLeft(std::chrono::steady_clock::duration ASpent);

// What a connection keeps for the owners' deletes of the call on this thread, so that they
// share it (the engine's read of the holds, one transaction for every owner of the call rather
// than one each): ended, in its destructor, when the call's scope closes, when another is kept
// in its place or when its connection goes. Its destructor must not throw.
class TOwnerDeleteCallKeep {
 public:
  virtual ~TOwnerDeleteCallKeep() = default;
};
// The keep of the call on this thread that AConnection kept; null without a call's scope, or
// when nothing or another connection's keep is kept.
TOwnerDeleteCallKeep* OwnerDeleteCallKept(const void* AConnection);
// Keeps AKeep for AConnection until the call ends (what was kept before is ended); false, and
// AKeep left to the caller, on a thread without a call's scope.
bool KeepForOwnerDeleteCall(const void* AConnection, std::unique_ptr<TOwnerDeleteCallKeep>& AKeep);
// Ends the call's keep on this thread when AConnection kept it (a connection that goes, or
// whose keep failed).
void EndOwnerDeleteCallKeep(const void* AConnection) noexcept;

// The owners' waits of this process so far, by whether the engine was given time to wait
// (tests, and what a monitor may show).
struct TOwnerDeleteWaitCounts {
  int64_t Waited = 0;    // tried with a bound of a second or more
  int64_t Unwaited = 0;  // tried without any wait, the call's bound being spent
};
TOwnerDeleteWaitCounts OwnerDeleteWaitCounts();

}  // namespace quarn
