// The log of a fault that repeats: the first occurrence of each kind said, the others held
// for an interval and counted in the next line of their kind, and the end of the fault said
// once with what was held.
#include "base/RepeatedFaultLog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace quarn {
namespace {

using namespace std::chrono_literals;

TEST(RepeatedFaultLog, TheFirstOfAKindIsSaidAndTheOthersAreCountedInTheNextLine) {
  TRepeatedFaultLog log(1h);
  EXPECT_FALSE(log.Faulty());
  const TRepeatedFaultLog::TVerdict first = log.Occurred("connect: refused");
  EXPECT_TRUE(first.Say);
  EXPECT_EQ(first.Held, 0);
  EXPECT_EQ(RepeatedFaultNote(first), "");
  EXPECT_TRUE(log.Faulty());
  for (int i = 0; i < 500; ++i) EXPECT_FALSE(log.Occurred("connect: refused").Say) << i;
  // Another kind is said at once, and held by itself.
  EXPECT_TRUE(log.Occurred("read: gone away").Say);
  EXPECT_FALSE(log.Occurred("read: gone away").Say);
  // Once the interval is over (none here), the next line stands for the ones held.
  log.SetInterval(0s);
  const TRepeatedFaultLog::TVerdict next = log.Occurred("connect: refused");
  EXPECT_TRUE(next.Say);
  EXPECT_EQ(next.Held, 500);
  EXPECT_EQ(RepeatedFaultNote(next).rfind(" (500 more failures for the same reason in the last ", 0), 0u)
      << RepeatedFaultNote(next);
  EXPECT_EQ(RepeatedFaultNote(next).back(), ')');
  const TRepeatedFaultLog::TVerdict again = log.Occurred("connect: refused");
  EXPECT_TRUE(again.Say);
  EXPECT_EQ(again.Held, 0);
  EXPECT_EQ(RepeatedFaultNote({true, 1, 2s}), " (1 more failure for the same reason in the last 2 s)");
}

TEST(RepeatedFaultLog, TheEndOfAFaultIsSaidOnceAndTheNextFaultAtOnce) {
  TRepeatedFaultLog log(1h);
  EXPECT_EQ(log.Over(), -1) << "no fault was under way";
  EXPECT_TRUE(log.Occurred("a").Say);
  EXPECT_FALSE(log.Occurred("a").Say);
  EXPECT_FALSE(log.Occurred("a").Say);
  EXPECT_TRUE(log.Occurred("b").Say);
  EXPECT_FALSE(log.Occurred("b").Say);
  EXPECT_EQ(log.Over(), 3);
  EXPECT_FALSE(log.Faulty());
  EXPECT_EQ(log.Over(), -1) << "the end was said twice";
  // Within the interval of the last line, a new fault is still said at once.
  EXPECT_TRUE(log.Occurred("a").Say);
  EXPECT_EQ(log.Over(), 0);
}

// A server whose sessions are cut every 0.3 s for 18 s: each new connection answers, and the
// next call fails again. It is one fault: its lines stay one an interval (the first whole), and
// its end is said once, when it has answered for an interval with no failure since; an answer
// in between ends nothing. Times are given, not waited for.
TEST(RepeatedFaultLog, AServerThatAnswersAndFailsAgainIsOneFaultUntilItHasAnsweredForAnInterval) {
  using TClock = TRepeatedFaultLog::TClock;
  TRepeatedFaultLog log(10s);
  const TClock::time_point t0 = TClock::now();
  const TRepeatedFaultLog::TVerdict first = log.Occurred("read: gone away", t0);
  EXPECT_TRUE(first.Say);
  EXPECT_EQ(first.Held, 0);
  std::vector<int64_t> heldInLines;
  int ends = 0;
  TClock::time_point last = t0;
  for (int i = 1; i <= 60; ++i) {
    const TClock::time_point answered = t0 + i * 300ms;
    if (log.Answered(answered) >= 0) ++ends;
    EXPECT_EQ(log.Settled(answered + 50ms), -1) << i;
    last = answered + 100ms;
    const TRepeatedFaultLog::TVerdict v = log.Occurred("read: gone away", last);
    if (v.Say) heldInLines.push_back(v.Held);
  }
  EXPECT_EQ(ends, 0) << "an answer between failures ended the fault";
  // One more line at 10 s, standing for the 32 before it; none at once after an answer.
  EXPECT_EQ(heldInLines, (std::vector<int64_t>{32}));
  EXPECT_TRUE(log.Faulty());
  // It answers from now on: not over before an interval, over once after it.
  EXPECT_EQ(log.Answered(last + 1s), -1);
  EXPECT_EQ(log.Settled(last + 1s + 9999ms), -1);
  EXPECT_TRUE(log.Faulty());
  EXPECT_EQ(log.Settled(last + 11s), 27);
  EXPECT_FALSE(log.Faulty());
  EXPECT_EQ(log.Settled(last + 30s), -1);
  EXPECT_EQ(log.Answered(last + 30s), -1);
  // The next fault is said at once, whole.
  EXPECT_TRUE(log.Occurred("read: gone away", last + 31s).Say);
}

// Time alone ends nothing: a server that has not answered since its last failure is still
// gone, however long ago that was; an answer then ends it an interval later (at once under
// an interval of 0).
TEST(RepeatedFaultLog, AFaultEndsOnlyAfterAnAnswer) {
  using TClock = TRepeatedFaultLog::TClock;
  TRepeatedFaultLog log(10s);
  const TClock::time_point t0 = TClock::now();
  EXPECT_TRUE(log.Occurred("connect: refused", t0).Say);
  EXPECT_FALSE(log.Occurred("connect: refused", t0 + 1s).Say);
  EXPECT_EQ(log.Settled(t0 + 1h), -1);
  EXPECT_EQ(log.Answered(t0 + 1h), -1);
  EXPECT_EQ(log.Answered(t0 + 1h + 10s), 1);
  log.SetInterval(0s);
  EXPECT_TRUE(log.Occurred("connect: refused", t0 + 2h).Say);
  EXPECT_EQ(log.Settled(t0 + 3h), -1);
  EXPECT_EQ(log.Answered(t0 + 2h), 0);
  EXPECT_FALSE(log.Faulty());
}

// A reason that differs with every call does not grow the table beyond its bound: the kinds
// beyond it share one entry, said once an interval.
TEST(RepeatedFaultLog, KindsBeyondTheBoundShareOneLine) {
  TRepeatedFaultLog log(1h);
  int said = 0;
  for (int i = 0; i < 1000; ++i)
    if (log.Occurred("reason " + std::to_string(i)).Say) ++said;
  EXPECT_GE(said, 2);
  EXPECT_LE(said, 65);
  EXPECT_EQ(log.Over(), 1000 - said);
}

// Many threads meeting the fault at once: one line for each kind, every other occurrence
// counted.
TEST(RepeatedFaultLog, ThreadsMeetingTheFaultAtOnceSayItOnce) {
  TRepeatedFaultLog log(1h);
  constexpr int cThreads = 8, cEach = 1000;
  std::vector<int> said(cThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < cThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < cEach; ++i)
        if (log.Occurred(i % 2 ? "odd" : "even").Say) ++said[static_cast<size_t>(t)];
    });
  for (std::thread& t : threads) t.join();
  int total = 0;
  for (int n : said) total += n;
  EXPECT_EQ(total, 2);
  EXPECT_EQ(log.Over(), cThreads * cEach - 2);
}

}  // namespace
}  // namespace quarn
