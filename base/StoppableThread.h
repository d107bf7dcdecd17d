// A thread that can be asked to stop, for the work a process runs on its own beside the
// requests (sweepers, queues, timers, watchers).
//
//   TStoppableThread FThread;
//   FThread.Start([this](std::stop_token AStop) {
//     while (!TStoppableThread::WaitForStop(AStop, std::chrono::seconds(5))) Sweep();
//   });
//   ...
//   FThread.Stop();  // the wait above ends at once; Stop returns once the body has
//
// The body is given a stop token. A stop asked ends its waits at once: WaitForStop's, and
// those on a std::condition_variable_any given the token (wait(lock, token, predicate)),
// so that a body waiting for work under its class's own lock wakes for a stop as well.
// What the body does once a stop is asked (finish its turn, save what is pending) is its own.
// Stop asks and waits for the body to end; the destructor stops.
//
// A process forked while the thread runs has no copy of it: in the child the thread counts
// as not started (Start starts one of the child's own) and is never waited for.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include <sys/types.h>

namespace quarn {

class TStoppableThread {
 public:
  using TBody = std::function<void(std::stop_token)>;

  TStoppableThread() = default;
  TStoppableThread(const TStoppableThread&) = delete;
  TStoppableThread& operator=(const TStoppableThread&) = delete;
  ~TStoppableThread() { Stop(); }

  // Runs ABody on a thread of its own, unless one was started and has not been stopped
  // (even if its body has ended): then nothing changes and the answer is false.
  bool Start(TBody ABody);
  // Asks the body to stop (its waits end) and does not wait for it.
  void RequestStop() noexcept;
  // Asks the body to stop and waits until it has ended; a body that ended by itself is
  // joined. Nothing when no thread was started (or it was stopped already). Called by the
  // body itself, it only asks: the thread ends on its own once the body returns.
  void Stop();
  // Whether a thread was started and not stopped (its body may have ended).
  bool Started() const;
  // Whether the caller runs on this thread.
  bool OnThread() const noexcept;

  // For a body: waits until a stop is asked on AStop (true) or ATimeout has passed (false).
  static bool WaitForStop(const std::stop_token& AStop, std::chrono::nanoseconds ATimeout);

 private:
  // Lets go of the thread (FControl held): it ends on its own.
  void ForgetLocked(bool AInherited);
  // Lets go of a thread of the parent process (FControl held); whether there is one to join.
  bool JoinableLocked();

  mutable std::mutex FControl;  // serialises Start, Stop and ForgetInherited
  std::thread FThread;
  pid_t FProcess = 0;  // the process that started FThread
  std::atomic<bool> FJoining{false};  // a Stop holding FControl waits for the body
  // The running body's stop, asked without FControl (a Stop may be waiting under it).
  std::mutex FSourceLock;
  std::stop_source FSource{std::nostopstate};
};

}  // namespace quarn
