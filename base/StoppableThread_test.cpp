/*
 * Checks the start, stop and restart of a thread, its end from within its own body, and its state
 * across a fork. Most tests have the body fulfil a promise as it begins and wait for that before
 * they act, so a stop meets a body that is running. Results go into locals that the body holds by
 * reference and are read after Stop, or the destructor, has joined the thread. Those locals must
 * outlive the body.
 */
#include "base/StoppableThread.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

namespace quarn {
namespace {

using namespace std::chrono_literals;

// Far longer than any run: a body that waits this long is woken by the stop or not at all.
constexpr auto cForever = std::chrono::hours(24);

TEST(StoppableThread, StopWakesABodyWaitingForIt) {
  TStoppableThread thread;
  std::promise<void> waiting;
  // Stays -1 unless the wait returns, so a body that never got that far differs from one that
  // timed out (0).
  std::atomic<int> answer{-1};
  ASSERT_TRUE(thread.Start([&](std::stop_token AStop) {
    waiting.set_value();
    answer = TStoppableThread::WaitForStop(AStop, cForever) ? 1 : 0;
  }));
  // The body may not have reached its wait yet. A stop that comes first is kept in the token, and
  // the wait then returns at once.
  waiting.get_future().wait();
  thread.Stop();
  EXPECT_EQ(answer.load(), 1);
  EXPECT_FALSE(thread.Started());
}

TEST(StoppableThread, StopWakesABodyWaitingOnItsOwnCondition) {
  // A queue's body: it waits for work under its own lock, and a stop ends the wait.
  std::mutex lock;
  std::condition_variable_any work;
  bool queued = false;
  // Plain bools suffice: the join inside Stop orders the body's writes before the reads below.
  // sawWork starts true, so only the wait's own result can make it false.
  bool woken = false, sawWork = true;
  std::promise<void> waiting;
  TStoppableThread thread;
  thread.Start([&](std::stop_token AStop) {
    std::unique_lock guard(lock);
    waiting.set_value();
    // Returns the predicate's last value: false here, as the stop ends the wait while queued is
    // still false.
    sawWork = work.wait(guard, AStop, [&] { return queued; });
    woken = true;
  });
  waiting.get_future().wait();
  thread.Stop();
  EXPECT_TRUE(woken);
  EXPECT_FALSE(sawWork);
}

TEST(StoppableThread, AWaitWithoutAStopEndsWithItsTime) {
  std::stop_source never;
  EXPECT_FALSE(TStoppableThread::WaitForStop(never.get_token(), 1ms));
  std::stop_source asked;
  asked.request_stop();
  EXPECT_TRUE(TStoppableThread::WaitForStop(asked.get_token(), cForever));
}

TEST(StoppableThread, StopIsIdempotentAndAThreadStartsAgainAfterIt) {
  TStoppableThread thread;
  thread.Stop();  // none started
  thread.RequestStop();
  EXPECT_FALSE(thread.Started());
  std::atomic<int> runs{0};
  auto body = [&](std::stop_token AStop) {
    ++runs;
    TStoppableThread::WaitForStop(AStop, cForever);
  };
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(thread.Start(body));
    EXPECT_TRUE(thread.Started());
    EXPECT_FALSE(thread.Start(body)) << "a second start while the first runs";
    thread.Stop();
    thread.Stop();
    thread.RequestStop();
    EXPECT_FALSE(thread.Started());
  }
  // Three rounds make three runs: the refused second Start never calls its body, and Stop joins,
  // so each accepted body has counted itself.
  EXPECT_EQ(runs.load(), 3);
}

TEST(StoppableThread, TheDestructorStopsAndJoins) {
  std::atomic<bool> ended{false};
  std::promise<void> waiting;
  {
    TStoppableThread thread;
    thread.Start([&](std::stop_token AStop) {
      waiting.set_value();
      TStoppableThread::WaitForStop(AStop, cForever);
      ended = true;
    });
    waiting.get_future().wait();
  }
  EXPECT_TRUE(ended.load()) << "the body ran on after its thread was destroyed";
}

TEST(StoppableThread, ABodyThatEndsByItselfIsJoined) {
  TStoppableThread thread;
  std::promise<void> done;
  ASSERT_TRUE(thread.Start([&](std::stop_token) { done.set_value(); }));
  done.get_future().wait();
  // Ended, not yet stopped: still started, and not started twice.
  EXPECT_TRUE(thread.Started());
  EXPECT_FALSE(thread.Start([](std::stop_token) {}));
  thread.Stop();
  EXPECT_FALSE(thread.Started());
  EXPECT_TRUE(thread.Start([](std::stop_token) {}));
}

TEST(StoppableThread, ABodyThatStopsItsOwnThreadEndsOnItsOwn) {
  auto thread = std::make_unique<TStoppableThread>();
  std::promise<bool> stopped;
  std::future<bool> answer = stopped.get_future();
  std::promise<void> destroyed;
  ASSERT_TRUE(thread->Start([&](std::stop_token AStop) {
    EXPECT_TRUE(thread->OnThread());
    thread->Stop();
    // The token shares ownership of the stop state, so it still reports the request after Stop has
    // detached the thread and replaced FSource.
    const bool asked = AStop.stop_requested();
    // Destroyed from its own body: nothing waits for itself.
    thread.reset();
    stopped.set_value(asked);
  }));
  EXPECT_TRUE(answer.get());
}

TEST(StoppableThread, StopsFromManyThreadsAtOnceAllReturnOnceTheBodyHasEnded) {
  TStoppableThread thread;
  std::atomic<int> ended{0};
  std::promise<void> waiting;
  thread.Start([&](std::stop_token AStop) {
    waiting.set_value();
    TStoppableThread::WaitForStop(AStop, cForever);
    ++ended;
  });
  waiting.get_future().wait();
  std::vector<std::thread> stoppers;
  std::atomic<int> endedSeen{0};
  for (int k = 0; k < 8; ++k)
    stoppers.emplace_back([&] {
      thread.Stop();
      // Read straight after this thread's own Stop: eight stoppers that each see 1 add up to 8,
      // and one that returned early would add 0. One of them joins; the others wait on FControl
      // and then find nothing to join.
      endedSeen += ended.load();
    });
  for (std::thread& t : stoppers) t.join();
  EXPECT_EQ(ended.load(), 1);
  EXPECT_EQ(endedSeen.load(), 8) << "a Stop returned before the body had ended";
  EXPECT_FALSE(thread.OnThread());
}

TEST(StoppableThread, AForkedChildNeitherHasNorWaitsForItsParentsThread) {
  TStoppableThread thread;
  std::promise<void> waiting;
  thread.Start([&](std::stop_token AStop) {
    waiting.set_value();
    TStoppableThread::WaitForStop(AStop, cForever);
  });
  waiting.get_future().wait();
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  // The child leaves by _exit on each path, so it runs no destructors and none of the remaining
  // tests.
  if (child == 0) {
    // Exit codes: which check failed.
    if (thread.Started()) ::_exit(2);
    thread.Stop();  // would wait for ever for a thread that does not run here
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer starts no thread in a child forked from a process of threads.
    ::_exit(0);
#endif
    std::atomic<bool> ran{false};
    if (!thread.Start([&](std::stop_token) { ran = true; })) ::_exit(3);
    // Joins the child's own thread, so ran is final when the exit code is chosen.
    thread.Stop();
    ::_exit(ran ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The child worked on its own copy of the object, so the parent's thread is still running and
  // has to be stopped here.
  EXPECT_TRUE(thread.Started());
  thread.Stop();
  EXPECT_FALSE(thread.Started());
}

}  // namespace
}  // namespace quarn
