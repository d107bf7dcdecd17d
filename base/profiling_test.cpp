/*
 * Checks the stopwatch's counting and its number form, mostly against a counter set by hand so
 * that the expected ticks are exact. Tests move Now between Start and Stop, then compare the
 * public fields or the text. The formatter is also called directly for values no tick count can
 * reach, and one test runs on the real clock and asserts only what holds at any speed.
 */
#include "base/profiling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace quarn {
namespace {

// A stopwatch whose counter the test sets.
class TTestTimer : public TTimer {
 public:
  using TTimer::TTimer;
  int64_t Now = 0;
  // Counts the readings, which shows that a nested Start takes none.
  int Reads = 0;

 protected:
  int64_t ReadCounter() override {
    ++Reads;
    return Now;
  }
};

// Rounds to the nearest tick, since the product may land just below a whole number and a plain
// cast would drop a tick.
int64_t Ticks(double seconds) { return std::llround(seconds * static_cast<double>(TTimer::Resolution())); }

TEST(TTimer, CreatedReset) {
  TTestTimer t("request");
  EXPECT_EQ(t.Name, "request");
  EXPECT_EQ(t.ContextID, "");
  EXPECT_EQ(t.RefCount, 0);
  EXPECT_EQ(t.CallCount, 0);
  EXPECT_EQ(t.CallOrder, 0);
  EXPECT_EQ(t.TotalCount, 0);
  EXPECT_EQ(t.StartCount, 0);
  EXPECT_FALSE(t.Active);
  EXPECT_EQ(t.GetElapsedTime(), "0");
  EXPECT_GT(TTimer::Resolution(), 0);
}

TEST(TTimer, NestedPairsMeasureOnlyTheOutermost) {
  TTestTimer t("nest");
  t.Now = 1000;
  t.Start();
  EXPECT_TRUE(t.Active);
  EXPECT_EQ(t.StartCount, 1000);
  t.Now = 1500;
  t.Start();  // inner: the counter is not read again
  EXPECT_EQ(t.StartCount, 1000);
  EXPECT_EQ(t.Reads, 1);
  EXPECT_EQ(t.RefCount, 2);
  t.Now = 1700;
  t.Stop();
  EXPECT_TRUE(t.Active);
  // The inner Stop only lowers the depth from 2 to 1, so 1700 is not measured.
  EXPECT_EQ(t.TotalCount, 0);
  t.Now = 4000;
  t.Stop();
  EXPECT_FALSE(t.Active);
  EXPECT_EQ(t.RefCount, 0);
  EXPECT_EQ(t.CallCount, 2);
  EXPECT_EQ(t.TotalCount, 3000);  // first Start to last Stop
  // A second pair adds to the total.
  t.Now = 10000;
  t.Start();
  t.Now = 10500;
  t.Stop();
  // 3000 + (10500 - 10000); the idle stretch from 4000 to 10000 is left out.
  EXPECT_EQ(t.TotalCount, 3500);
  EXPECT_EQ(t.CallCount, 3);
}

TEST(TTimer, StopNotAfterStartAddsNothing) {
  TTestTimer t("backwards");
  t.Now = 500;
  t.Start();
  t.Now = 500;  // same reading
  t.Stop();
  EXPECT_EQ(t.TotalCount, 0);
  t.Now = 900;
  t.Start();
  t.Now = 100;  // earlier reading
  t.Stop();
  // A plain subtraction would have added 100 - 900 = -800.
  EXPECT_EQ(t.TotalCount, 0);
}

// If the stray Stop took RefCount to -1, the next Start would only bring it to 0 and its Stop
// would return early, leaving the total at 0 instead of 200.
TEST(TTimer, UnbalancedStopDoesNotBreakLaterPairs) {
  TTestTimer t("unbalanced");
  t.Stop();
  EXPECT_EQ(t.RefCount, 0);
  t.Now = 100;
  t.Start();
  t.Now = 300;
  t.Stop();
  EXPECT_EQ(t.TotalCount, 200);
  EXPECT_FALSE(t.Active);
}

TEST(TTimer, ResetStartsOver) {
  TTestTimer t("reset");
  t.Now = 10;
  t.Start();
  t.Start();
  // Reset with two pairs open: a leftover depth would keep the later Stop from being the
  // outermost, and the 50 - 20 = 30 ticks would not be added.
  t.ResetTimer();
  EXPECT_EQ(t.RefCount, 0);
  EXPECT_EQ(t.CallCount, 0);
  EXPECT_EQ(t.TotalCount, 0);
  EXPECT_EQ(t.StartCount, 0);
  EXPECT_FALSE(t.Active);
  t.Now = 20;
  t.Start();
  t.Now = 50;
  t.Stop();
  EXPECT_EQ(t.TotalCount, 30);
}

TEST(TTimer, ElapsedTimeTexts) {
  struct Case {
    double seconds;
    const char* text;
  };
  const std::vector<Case> cases = {
      {1.23456, "1.23"},
      {0.5, "0.5"},
      {0.000123456, "0.000123"},
      {1234.5, "1.23E+003"},
      {2.0, "2"},
      {0.1, "0.1"},
      {0.105, "0.105"},
      {12.3456, "12.3"},
      {999.0, "999"},
      {999.6, "1E+003"},        // rounds to four integer digits
      {100.04, "100"},
      {0.0000123456, "0.0000123"},  // still fixed from 0.00001
      {0.00000123, "1.23E-006"},
      {0.0010, "0.001"},
      {123456789.0, "1.23E+008"},
      {1.5e6, "1.5E+006"},
  };
  for (const Case& c : cases) {
    TTestTimer t("fmt");
    // A start other than zero makes the result depend on the difference of the two readings. The
    // smallest case needs a fine counter: at nanosecond ticks 0.00000123 s is 1230 ticks.
    t.Now = 1'000'000;
    t.Start();
    t.Now += Ticks(c.seconds);
    t.Stop();
    EXPECT_EQ(t.GetElapsedTime(), c.text) << c.seconds;
  }
}

// 1e120 seconds would overflow the 64-bit tick count, and a stopwatch's total does not go
// negative, so these values skip the timer.
TEST(TTimer, FormatBeyondTheCounter) {
  EXPECT_EQ(FormatElapsedSeconds(1e120), "1E+120");
  EXPECT_EQ(FormatElapsedSeconds(1.23456e-120), "1.23E-120");
  EXPECT_EQ(FormatElapsedSeconds(-1.23456), "-1.23");
  EXPECT_EQ(FormatElapsedSeconds(0), "0");
}

TEST(TTimer, RealCounterMeasuresSomething) {
  TTimer t("real");
  t.Start();
  // Volatile keeps the loop from being optimised away; the total may still be 0 if both readings
  // fall on the same tick.
  volatile double sink = 0;
  for (int i = 0; i < 100000; ++i) sink = sink + i;
  t.Stop();
  EXPECT_GE(t.TotalCount, 0);
  EXPECT_FALSE(t.Active);
  EXPECT_FALSE(t.GetElapsedTime().empty());
}

}  // namespace
}  // namespace quarn
