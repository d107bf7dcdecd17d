#include "base/RWLocks.h"

#include <algorithm>
#include <chrono>

namespace quarn {

namespace detail {

// One wait on several events. Each event it waits on keeps a pointer to it and wakes it on
// SetEvent; the waiter then looks at its events again.
struct TMultiWaiter {
  std::mutex Mutex;
  std::condition_variable Cond;
  bool Woken = false;

  void Wake() {
    std::lock_guard<std::mutex> lock(Mutex);
    Woken = true;
    Cond.notify_one();
  }
};

}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point DeadlineAfter(uint32_t milliseconds) {
  return Clock::now() + std::chrono::milliseconds(milliseconds);
}

}  // namespace

// Lock order: an event's mutex before a multi-waiter's mutex, never the other way.

void TEvent::SetEvent() {
  std::lock_guard<std::mutex> lock(FMutex);
  if (FSignaled) return;
  FSignaled = true;
  if (FManualReset)
    FCond.notify_all();
  else
    FCond.notify_one();
  for (detail::TMultiWaiter* waiter : FWaiters) waiter->Wake();
}

void TEvent::ResetEvent() {
  std::lock_guard<std::mutex> lock(FMutex);
  FSignaled = false;
}

bool TEvent::TakeSignalLocked() {
  if (!FSignaled) return false;
  if (!FManualReset) FSignaled = false;
  return true;
}

TWaitResult TEvent::WaitFor(uint32_t milliseconds) {
  std::unique_lock<std::mutex> lock(FMutex);
  if (milliseconds == INFINITE) {
    FCond.wait(lock, [this] { return FSignaled; });
  } else if (!FCond.wait_until(lock, DeadlineAfter(milliseconds), [this] { return FSignaled; })) {
    return wrTimeout;
  }
  TakeSignalLocked();
  return wrSignaled;
}

int WaitForAnyEvent(std::span<TEvent* const> events, uint32_t milliseconds) {
  if (events.empty()) return -1;
  const Clock::time_point deadline = DeadlineAfter(milliseconds == INFINITE ? 0 : milliseconds);

  detail::TMultiWaiter waiter;
  for (TEvent* event : events) {
    std::lock_guard<std::mutex> lock(event->FMutex);
    event->FWaiters.push_back(&waiter);
  }

  int result = -1;
  for (;;) {
    // Registered first, looked at second: a SetEvent between the two still wakes us.
    for (size_t i = 0; i < events.size() && result < 0; ++i) {
      std::lock_guard<std::mutex> lock(events[i]->FMutex);
      if (events[i]->TakeSignalLocked()) result = static_cast<int>(i);
    }
    if (result >= 0) break;

    std::unique_lock<std::mutex> lock(waiter.Mutex);
    if (milliseconds == INFINITE) {
      waiter.Cond.wait(lock, [&] { return waiter.Woken; });
    } else if (!waiter.Cond.wait_until(lock, deadline, [&] { return waiter.Woken; })) {
      break;  // time is up and nothing was set since the last look
    }
    waiter.Woken = false;
  }

  for (TEvent* event : events) {
    std::lock_guard<std::mutex> lock(event->FMutex);
    auto it = std::find(event->FWaiters.begin(), event->FWaiters.end(), &waiter);
    if (it != event->FWaiters.end()) event->FWaiters.erase(it);
  }
  return result;
}

}  // namespace quarn
