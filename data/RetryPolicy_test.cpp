// The one rule of trying a store's work again: how many attempts a policy allows at most,
// that a failure the caller does not try again ends them at once, that a bound in time is
// read from the clock (a fake one here) and that a costly question is not asked when no
// attempt is left.
#include "data/RetryPolicy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace quarn {
namespace {

using namespace std::chrono_literals;
using TTime = std::chrono::steady_clock::time_point;

// Runs attempts that all fail, each failure tried again as AFailures says (true: retried);
// the number of attempts made.
int AttemptsMade(const TRetryPolicy& APolicy, const std::vector<bool>& AFailures) {
  TRetries retries(APolicy, [] { return TTime{}; });
  int made = 0;
  for (;;) {
    ++made;
    EXPECT_EQ(retries.Attempt(), made);
    const bool retried = made <= static_cast<int>(AFailures.size()) && AFailures[made - 1];
    if (!retries.Again(retried)) break;
  }
  return made;
}

TEST(RetryPolicy, AttemptsAreBoundedAndOnlyWhatTheCallerRetriesIsTriedAgain) {
  struct TCase {
    std::string Name;
    TRetryPolicy Policy;
    std::vector<bool> Failures;
    int Made;
  };
  const std::vector<bool> always(100, true);
  const TCase cases[] = {
      {"deadlocks: three attempts in all", cDeadlockRetries, always, 3},
      {"dropped link: once more", cDroppedLinkRetries, always, 2},
      {"row lock: 64 attempts where time does not run", cRowLockRetries, always, 64},
      {"a failure not retried ends the first attempt", cDeadlockRetries, {false, true}, 1},
      {"a retried one, then one that is not", cDeadlockRetries, {true, false, true}, 2},
      {"a policy of one attempt retries nothing", {1, {}}, always, 1},
  };
  for (const TCase& c : cases) EXPECT_EQ(AttemptsMade(c.Policy, c.Failures), c.Made) << c.Name;
}

TEST(RetryPolicy, NoAttemptBeginsPastTheBoundInTime) {
  TTime now{};
  int reads = 0;
  TRetries retries({64, 5s}, [&] {
    ++reads;
    return now;
  });
  EXPECT_EQ(reads, 1) << "the first attempt's start is read once";
  now += 4s;
  EXPECT_TRUE(retries.Again(true));
  now += 999ms;
  EXPECT_TRUE(retries.Again(true)) << "just under the bound";
  now += 1ms;
  EXPECT_FALSE(retries.Left());
  EXPECT_FALSE(retries.Again(true)) << "at the bound no attempt begins";
  EXPECT_EQ(retries.Attempt(), 3);

  int untimedReads = 0;
  TRetries untimed(cDeadlockRetries, [&] {
    ++untimedReads;
    return now;
  });
  while (untimed.Again(true)) {
  }
  EXPECT_EQ(untimedReads, 0) << "a policy without a bound in time never reads the clock";
}

TEST(RetryPolicy, ACostlyQuestionIsAskedOnlyWhileAnAttemptIsLeft) {
  TRetries retries(cDroppedLinkRetries);
  int asked = 0;
  const auto ask = [&] {
    ++asked;
    return true;
  };
  EXPECT_TRUE(retries.AgainIf(ask));
  EXPECT_FALSE(retries.AgainIf(ask));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(retries.Attempt(), 2);
}

}  // namespace
}  // namespace quarn
