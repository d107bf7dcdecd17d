/*
 * Exercises a reader/writer lock, a re-entrant critical section, events and a wait on several
 * events, mostly by letting a second thread try what the first one should block or allow. The
 * threads hand over through events: one sets an event around the step under test, the other waits
 * for it with kGenerous. Plain locals written on a helper thread are read only after its join,
 * which orders the write before the read. A wait of 0 probes an event's state, and on an
 * auto-reset event a successful probe also takes the signal.
 */
#include "base/RWLocks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace quarn {
namespace {

// Long enough never to run out on a loaded machine; a wait that should succeed returns long
// before it.
constexpr uint32_t kGenerous = 10000;

TEST(TRWLock, TwoReadersHoldTheLockAtOnce) {
  TRWLock lock;
  TEvent secondIn, release;
  lock.BeginRead();
  std::thread reader([&] {
    lock.BeginRead();  // blocks for good if readers excluded each other
    secondIn.SetEvent();
    release.WaitFor(kGenerous);
    lock.EndRead();
  });
  // The main thread still holds its own read here, so the signal proves that both reads overlap.
  const TWaitResult entered = secondIn.WaitFor(kGenerous);
  // While both read, no writer gets in.
  const bool writerGotIn = entered == wrSignaled && lock.TryBeginWrite();
  if (writerGotIn) lock.EndWrite();
  // Both releases come before the join: the reader waits for release before it ends its read, so
  // joining first would stall until that wait ran out.
  lock.EndRead();
  release.SetEvent();
  reader.join();
  EXPECT_EQ(entered, wrSignaled);
  EXPECT_FALSE(writerGotIn);
  // Both left: a writer gets in now.
  ASSERT_TRUE(lock.TryBeginWrite());
  lock.EndWrite();
}

TEST(TRWLock, WriterExcludesReadersAndWriters) {
  TRWLock lock;
  lock.BeginWrite();
  bool readOk = true, writeOk = true;
  std::thread other([&] {
    readOk = lock.TryBeginRead();
    // A lock granted against expectation is given back, so that the write try below is judged by
    // itself.
    if (readOk) lock.EndRead();
    writeOk = lock.TryBeginWrite();
    if (writeOk) lock.EndWrite();
  });
  // Joining before EndWrite keeps the write lock held through both tries.
  other.join();
  lock.EndWrite();
  EXPECT_FALSE(readOk);
  EXPECT_FALSE(writeOk);
}

TEST(TRWLock, BlockedReaderEntersWhenWriterLeaves) {
  TRWLock lock;
  TEvent started, readerIn;
  lock.BeginWrite();
  std::thread reader([&] {
    // Set before BeginRead, since a blocked thread cannot report. The writer may therefore leave
    // before the reader really waits; in either order the reader must get in.
    started.SetEvent();
    lock.BeginRead();
    readerIn.SetEvent();
    lock.EndRead();
  });
  ASSERT_EQ(started.WaitFor(kGenerous), wrSignaled);
  lock.EndWrite();
  EXPECT_EQ(readerIn.WaitFor(kGenerous), wrSignaled);
  reader.join();
}

TEST(TRWLock, GuardsReleaseAtScopeEnd) {
  TRWLock lock;
  {
    TRWLockReadGuard r1(lock);
    TRWLockReadGuard r2(lock);
    EXPECT_FALSE(lock.TryBeginWrite());
  }
  {
    TRWLockWriteGuard w(lock);
    bool readOk = true;
    std::thread t([&] {
      readOk = lock.TryBeginRead();
      if (readOk) lock.EndRead();
    });
    t.join();
    EXPECT_FALSE(readOk);
  }
  EXPECT_TRUE(lock.TryBeginWrite());
  lock.EndWrite();
}

TEST(TCriticalSection, ReentrantForItsOwnerOnly) {
  TCriticalSection cs;
  cs.Enter();
  cs.Enter();  // the owner enters again without blocking
  // Each call asks from a fresh thread, so the answer never comes from the owner, and a successful
  // entry is left again, so asking does not change the state.
  auto otherCanEnter = [&] {
    bool ok = false;
    std::thread t([&] {
      ok = cs.TryEnter();
      if (ok) cs.Leave();
    });
    t.join();
    return ok;
  };
  EXPECT_FALSE(otherCanEnter());
  cs.Leave();
  EXPECT_FALSE(otherCanEnter());  // still held once
  cs.Leave();
  EXPECT_TRUE(otherCanEnter());
  {
    // std::lock_guard calls lock and unlock, so the class has to offer those names beside Enter
    // and Leave.
    std::lock_guard<TCriticalSection> guard(cs);
    EXPECT_FALSE(otherCanEnter());
  }
  EXPECT_TRUE(otherCanEnter());
}

// Steps on one event: 'S' set, 'R' reset, '+' a zero wait that must be signalled, '-' a
// zero wait that must time out.
struct EventCase {
  const char* name;
  bool manualReset;
  bool initialState;
  std::string steps;
};

// Each row runs on its own event. In "SS+-" two sets store a single signal: the first wait takes
// it and the second times out. In "++R-" both waits leave the manual event set, and only the reset
// clears it.
TEST(TEvent, StateTable) {
  const std::vector<EventCase> cases = {
      {"auto, initially clear", false, false, "-S+-"},
      {"auto, initially set", false, true, "+-"},
      {"auto, set twice lets one through", false, false, "SS+-"},
      {"auto, reset clears", false, false, "SR-"},
      {"manual, stays set", true, false, "-S+++"},
      {"manual, initially set", true, true, "++R-"},
      {"manual, set after reset", true, false, "SR-S++"},
  };
  for (const EventCase& c : cases) {
    SCOPED_TRACE(c.name);
    TEvent ev(c.manualReset, c.initialState);
    EXPECT_EQ(ev.ManualReset(), c.manualReset);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      switch (c.steps[i]) {
        case 'S': ev.SetEvent(); break;
        case 'R': ev.ResetEvent(); break;
        case '+': EXPECT_EQ(ev.WaitFor(0), wrSignaled); break;
        case '-': EXPECT_EQ(ev.WaitFor(0), wrTimeout); break;
      }
    }
  }
}

TEST(TEvent, TimesOutWhenNotSignalled) {
  TEvent ev;
  // A timeout above zero makes the wait block and expire, which the zero waits of the state table
  // do not.
  EXPECT_EQ(ev.WaitFor(30), wrTimeout);
  TEvent manual(true, false);
  EXPECT_EQ(manual.WaitFor(30), wrTimeout);
}

TEST(TEvent, WakesAWaiterOnAnotherThread) {
  TEvent ev, waiting;
  // Starts at a value that fails the final check, so a pass must come from the thread's own wait.
  TWaitResult result = wrTimeout;
  std::thread t([&] {
    waiting.SetEvent();
    result = ev.WaitFor(INFINITE);
  });
  ASSERT_EQ(waiting.WaitFor(kGenerous), wrSignaled);
  ev.SetEvent();
  t.join();
  EXPECT_EQ(result, wrSignaled);
  EXPECT_EQ(ev.WaitFor(0), wrTimeout);  // the waiter took the signal
}

TEST(TEvent, ManualResetReleasesEveryWaiter) {
  TEvent ev(true, false);
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      if (ev.WaitFor(kGenerous) == wrSignaled) ++passed;
    });
  // One set serves all four threads without a handshake: the event stays set, so a thread that
  // reaches its wait later still passes.
  ev.SetEvent();
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed.load(), 4);
}

TEST(TEvent, AutoResetReleasesOneWaiterPerSet) {
  TEvent ev;                  // auto-reset
  TEvent onePassed;           // auto-reset: counts passes one by one
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&] {
      if (ev.WaitFor(kGenerous) == wrSignaled) {
        // Counted before onePassed is set, so the main thread finds the new count once its wait
        // returns.
        ++passed;
        onePassed.SetEvent();
      }
    });
  ev.SetEvent();
  ASSERT_EQ(onePassed.WaitFor(kGenerous), wrSignaled);
  EXPECT_EQ(onePassed.WaitFor(50), wrTimeout);
  EXPECT_EQ(passed.load(), 1);
  // Set again only after the first pass was seen. Two sets in a row could merge into one signal
  // and leave the second thread waiting.
  ev.SetEvent();
  ASSERT_EQ(onePassed.WaitFor(kGenerous), wrSignaled);
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed.load(), 2);
}

TEST(WaitForAnyEvent, TakesTheLowestSignalledEvent) {
  TEvent a, b, c;
  TEvent* list[] = {&a, &b, &c};
  // The later event in the list is set first, so an answer of 1 shows that the place in the list
  // decides, not the order of the sets.
  c.SetEvent();
  b.SetEvent();
  EXPECT_EQ(WaitForAnyEvent(list, 0), 1);
  EXPECT_EQ(WaitForAnyEvent(list, 0), 2);
  EXPECT_EQ(WaitForAnyEvent(list, 0), -1);
  EXPECT_EQ(c.WaitFor(0), wrTimeout);
}

TEST(WaitForAnyEvent, ManualResetEventStaysSignalled) {
  TEvent autoEv, manual(true, false);
  TEvent* list[] = {&autoEv, &manual};
  manual.SetEvent();
  EXPECT_EQ(WaitForAnyEvent(list, 0), 1);
  EXPECT_EQ(WaitForAnyEvent(list, 0), 1);
  EXPECT_EQ(manual.WaitFor(0), wrSignaled);
}

TEST(WaitForAnyEvent, TimesOutAndHandlesEmptyList) {
  TEvent a, b;
  TEvent* list[] = {&a, &b};
  EXPECT_EQ(WaitForAnyEvent(list, 30), -1);
  // An empty list must return at once even with INFINITE, as no event could ever end the wait.
  EXPECT_EQ(WaitForAnyEvent(std::span<TEvent* const>(), INFINITE), -1);
}

TEST(WaitForAnyEvent, WokenBySetOnAnotherThread) {
  TEvent a, b, waiting;
  TEvent* list[] = {&a, &b};
  // Neither an index nor the -1 of a timeout, so a result that was never stored shows up.
  int got = -2;
  std::thread t([&] {
    waiting.SetEvent();
    got = WaitForAnyEvent(list, INFINITE);
  });
  ASSERT_EQ(waiting.WaitFor(kGenerous), wrSignaled);
  b.SetEvent();
  t.join();
  EXPECT_EQ(got, 1);
  // The waiter has left both events: setting them now reaches no stale waiter.
  a.SetEvent();
  EXPECT_EQ(a.WaitFor(0), wrSignaled);
}

TEST(WaitForAnyEvent, ManySignalsAllArrive) {
  TEvent a, b;
  TEvent* list[] = {&a, &b};
  TEvent consumed;
  std::atomic<int> seen{0};
  constexpr int kRounds = 200;
  std::thread t([&] {
    while (seen < kRounds) {
      if (WaitForAnyEvent(list, kGenerous) < 0) return;
      ++seen;
      // Lets the main thread go on to the next round, so at most one signal is outstanding and no
      // two sets can merge.
      consumed.SetEvent();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    (i % 2 ? a : b).SetEvent();
    if (consumed.WaitFor(kGenerous) != wrSignaled) {
      ADD_FAILURE() << "signal lost in round " << i;
      break;
    }
  }
  t.join();
  EXPECT_EQ(seen.load(), kRounds);
}

}  // namespace
}  // namespace quarn
