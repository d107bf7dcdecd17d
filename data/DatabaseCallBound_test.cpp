// The bound of a request's waits for a database server, apart from any engine: a wait that is
// not begun says why (the call's bound spent, with the bound; or every wait slot held), so
// that each engine can tell its caller in its own error. The engines' own use of it (the
// time left, the slots, the probe) is tested with the MySQL connector.
#include "data/DatabaseCallBound.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace quarn {
namespace {

TEST(DatabaseCallBound, ARefusedWaitSaysWhetherTheCallsBoundWasSpent) {
  {
    const TDatabaseCallScope call;
    EXPECT_EQ(DatabaseWaitSeconds(5), 5);
    NoteDatabaseWaited(std::chrono::seconds(5));
    for (const bool begin : {false, true}) {
      try {
        begin ? BeginDatabaseWait(5) : DatabaseWaitSeconds(5);
        ADD_FAILURE() << "a wait began with the call's bound spent (begin " << begin << ")";
      } catch (const EDatabaseWaitRefused& e) {
        EXPECT_TRUE(e.Unanswered) << e.Message();
        EXPECT_EQ(e.Seconds, 5);
      }
    }
    EXPECT_EQ(DatabaseWaitSeconds(60), 55) << "a longer bound has time left";
  }
  EXPECT_EQ(DatabaseWaitSeconds(5), 5) << "outside a call a wait has its whole bound";

  // One slot, held by another thread's call; no patience: the wait is refused at once.
  SetDatabaseWaitSlots(1, 0);
  struct TRestore {
    ~TRestore() { SetDatabaseWaitSlots(0); }
  } restore;
  std::promise<void> held, release;
  std::thread holder([&] {
    const TDatabaseCallScope call;
    BeginDatabaseWait(20);
    held.set_value();
    release.get_future().wait();
    NoteDatabaseAnswered();
  });
  held.get_future().wait();
  {
    const TDatabaseCallScope call;
    try {
      BeginDatabaseWait(20);
      ADD_FAILURE() << "a wait began beyond the slots";
    } catch (const EDatabaseWaitRefused& e) {
      EXPECT_FALSE(e.Unanswered) << e.Message();
    }
  }
  release.set_value();
  holder.join();
  {
    const TDatabaseCallScope call;
    EXPECT_EQ(BeginDatabaseWait(20), 20) << "the freed slot was not taken";
    NoteDatabaseAnswered();
  }
}

}  // namespace
}  // namespace quarn
