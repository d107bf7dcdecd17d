#include "base/StoppableThread.h"

#include <condition_variable>

#include <unistd.h>

namespace quarn {

namespace {

// The stoppable thread whose body runs on this thread.
thread_local const TStoppableThread* tRunning = nullptr;

}  // namespace

bool TStoppableThread::Start(TBody ABody) {
  std::lock_guard control(FControl);
  if (JoinableLocked()) return false;
  std::stop_token stop;
  {
    std::lock_guard source(FSourceLock);
    FSource = std::stop_source();
    stop = FSource.get_token();
  }
  FThread = std::thread([this, body = std::move(ABody), stop = std::move(stop)]() mutable {
    tRunning = this;
    body(std::move(stop));
  });
  FProcess = ::getpid();
  return true;
}

void TStoppableThread::RequestStop() noexcept {
  std::lock_guard source(FSourceLock);
  FSource.request_stop();
}

bool TStoppableThread::OnThread() const noexcept { return tRunning == this; }

void TStoppableThread::Stop() {
  RequestStop();
  if (OnThread()) {
    // The body cannot wait for itself: the thread is let go and ends when the body returns.
    // Another thread's Stop holding FControl is waiting for this one: it joins it.
    std::unique_lock control(FControl, std::defer_lock);
    while (!control.try_lock())
      if (FJoining.load(std::memory_order_acquire)) return;
      else std::this_thread::yield();
    if (FThread.joinable()) ForgetLocked(false);
    return;
  }
  std::lock_guard control(FControl);
  if (!JoinableLocked()) return;
  FJoining.store(true, std::memory_order_release);
  FThread.join();
  FJoining.store(false, std::memory_order_release);
  std::lock_guard source(FSourceLock);
  FSource = std::stop_source(std::nostopstate);
}

bool TStoppableThread::Started() const {
  std::lock_guard control(FControl);
  return FThread.joinable() && FProcess == ::getpid();
}

bool TStoppableThread::JoinableLocked() {
  if (!FThread.joinable()) return false;
  if (FProcess == ::getpid()) return true;
  ForgetLocked(true);
  return false;
}

void TStoppableThread::ForgetLocked(bool AInherited) {
  if (AInherited)
    // The handle names a thread of the parent process: neither joined nor detached here, it
    // is left as it stands (a few bytes, once per child).
    new std::thread(std::move(FThread));
  else
    FThread.detach();
  std::lock_guard source(FSourceLock);
  FSource = std::stop_source(std::nostopstate);
}

bool TStoppableThread::WaitForStop(const std::stop_token& AStop, std::chrono::nanoseconds ATimeout) {
  std::mutex lock;
  std::condition_variable_any wake;
  std::unique_lock guard(lock);
  wake.wait_for(guard, AStop, ATimeout, [] { return false; });
  return AStop.stop_requested();
}

}  // namespace quarn
