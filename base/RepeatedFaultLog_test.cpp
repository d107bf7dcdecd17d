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
