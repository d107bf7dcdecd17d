// Locks and events of the framework: the reader/writer lock, the re-entrant critical
// section and the auto-/manual-reset event, with a wait on any one of several events.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <vector>

namespace quarn {

// A time-out that never ends.
constexpr uint32_t INFINITE = 0xFFFFFFFFu;

// ---------------------------------------------------------------------------------------
// Reader/writer lock.
//
// Readers share the lock and do not exclude each other; a writer excludes readers and
// other writers. A thread that holds the lock (in either form) must not acquire it again:
// the lock is not re-entrant. Every TRWLock of the process uses the same mechanism.

class TRWLock {
 public:
  TRWLock() = default;
  TRWLock(const TRWLock&) = delete;
  TRWLock& operator=(const TRWLock&) = delete;

  void BeginRead() { FLock.lock_shared(); }
  void EndRead() { FLock.unlock_shared(); }
  void BeginWrite() { FLock.lock(); }
  void EndWrite() { FLock.unlock(); }
  // Acquire without waiting; true when acquired.
  bool TryBeginRead() { return FLock.try_lock_shared(); }
  bool TryBeginWrite() { return FLock.try_lock(); }

 private:
  std::shared_mutex FLock;
};

// Holds a TRWLock for reading for the life of the guard.
class TRWLockReadGuard {
 public:
  explicit TRWLockReadGuard(TRWLock& lock) : FLock(lock) { FLock.BeginRead(); }
  ~TRWLockReadGuard() { FLock.EndRead(); }
  TRWLockReadGuard(const TRWLockReadGuard&) = delete;
  TRWLockReadGuard& operator=(const TRWLockReadGuard&) = delete;

 private:
  TRWLock& FLock;
};

// Holds a TRWLock for writing for the life of the guard.
class TRWLockWriteGuard {
 public:
  explicit TRWLockWriteGuard(TRWLock& lock) : FLock(lock) { FLock.BeginWrite(); }
  ~TRWLockWriteGuard() { FLock.EndWrite(); }
  TRWLockWriteGuard(const TRWLockWriteGuard&) = delete;
  TRWLockWriteGuard& operator=(const TRWLockWriteGuard&) = delete;

 private:
  TRWLock& FLock;
};

// ---------------------------------------------------------------------------------------
// Critical section: a mutex that the thread holding it may enter again; every Enter needs
// its Leave. Also usable with std::lock_guard / std::unique_lock.

class TCriticalSection {
 public:
  TCriticalSection() = default;
  TCriticalSection(const TCriticalSection&) = delete;
  TCriticalSection& operator=(const TCriticalSection&) = delete;

  void Enter() { FLock.lock(); }
  void Leave() { FLock.unlock(); }
  bool TryEnter() { return FLock.try_lock(); }
  void Acquire() { Enter(); }
  void Release() { Leave(); }

  void lock() { FLock.lock(); }
  void unlock() { FLock.unlock(); }
  bool try_lock() { return FLock.try_lock(); }

 private:
  std::recursive_mutex FLock;
};

// ---------------------------------------------------------------------------------------
// Event. An auto-reset event lets exactly one waiter through per SetEvent and resets itself
// as that waiter leaves; a manual-reset event stays signalled, letting every waiter
// through, until ResetEvent. Setting a signalled event changes nothing.

enum TWaitResult { wrSignaled, wrTimeout };

namespace detail {
struct TMultiWaiter;
}

class TEvent {
 public:
  explicit TEvent(bool manualReset = false, bool initialState = false)
      : FManualReset(manualReset), FSignaled(initialState) {}
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;

  void SetEvent();
  void ResetEvent();
  // Waits until the event is signalled or `milliseconds` have passed (INFINITE: no limit).
  TWaitResult WaitFor(uint32_t milliseconds = INFINITE);
  bool ManualReset() const { return FManualReset; }

 private:
  friend int WaitForAnyEvent(std::span<TEvent* const> events, uint32_t milliseconds);
  // Takes the signal when there is one (an auto-reset event resets). Caller holds FMutex.
  bool TakeSignalLocked();

  const bool FManualReset;
  bool FSignaled;
  std::mutex FMutex;
  std::condition_variable FCond;
  std::vector<detail::TMultiWaiter*> FWaiters;  // waits on several events that include this one
};

// Waits until any one of `events` is signalled and takes that signal; returns the position
// of that event (the lowest position when several are signalled), or -1 when the time ran
// out or the list is empty.
int WaitForAnyEvent(std::span<TEvent* const> events, uint32_t milliseconds = INFINITE);

}  // namespace quarn
