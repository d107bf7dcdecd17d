// The bound of a request's waits for a database server, apart from any engine: a wait that is
// not begun says why (the call's bound spent, with the bound; or every wait slot held), so
// that each engine can tell its caller in its own error. The engines' own use of it (the
// time left, the slots, the probe) is tested with the MySQL connector.
#include "data/DatabaseCallBound.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace quarn {
namespace {

// Another thread's call that holds one wait slot from its construction until End (or its
// destruction, whatever fails).
class TSlotHolder {
 public:
  TSlotHolder()
      : FThread([this] {
          const TDatabaseCallScope call;
          BeginDatabaseWait(20);
          FHeld.set_value();
          FRelease.get_future().wait();
          NoteDatabaseAnswered();
        }) {
    FHeld.get_future().wait();
  }
  ~TSlotHolder() { End(); }
  TSlotHolder(const TSlotHolder&) = delete;
  TSlotHolder& operator=(const TSlotHolder&) = delete;
  // Lets the slot go and waits until the thread has ended.
  void End() {
    if (!FThread.joinable()) return;
    FRelease.set_value();
    FThread.join();
  }

 private:
  std::promise<void> FHeld, FRelease;
  std::thread FThread;  // last: it starts once the promises are made
};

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
  TSlotHolder holder;
  {
    const TDatabaseCallScope call;
    try {
      BeginDatabaseWait(20);
      ADD_FAILURE() << "a wait began beyond the slots";
    } catch (const EDatabaseWaitRefused& e) {
      EXPECT_FALSE(e.Unanswered) << e.Message();
    }
  }
  holder.End();
  {
    const TDatabaseCallScope call;
    EXPECT_EQ(BeginDatabaseWait(20), 20) << "the freed slot was not taken";
    NoteDatabaseAnswered();
  }
}

// A call beyond the wait slots asks the server whether it answers for as long as the process's
// probe bound ("ProbeSeconds"), unless the slots were given a patience of their own; with the
// bounds set back, a second again.
TEST(DatabaseCallBound, ACallBeyondTheSlotsAsksForTheProbesBound) {
  struct TRestore {
    ~TRestore() {
      SetDatabaseWaitSlots(0);
      SetDatabaseCallBounds(0, 0);
    }
  } restore;
  SetDatabaseWaitSlots(1);
  TSlotHolder holder;
  struct TCase {
    const char* What;
    int32_t ProbeSeconds;  // 0: the default
    int32_t PatienceMs;
    int32_t Asked;
  };
  for (const TCase& c : std::vector<TCase>{{"the default", 0, cDatabaseWaitSlotPatienceMs, cDatabaseProbeSeconds},
                                           {"a probe bound set", 45, cDatabaseWaitSlotPatienceMs, 45},
                                           {"a malformed probe bound", -3, cDatabaseWaitSlotPatienceMs, 1},
                                           {"the slots' own patience", 45, 2500, 3}}) {
    SCOPED_TRACE(c.What);
    SetDatabaseCallBounds(0, 0, c.ProbeSeconds);
    SetDatabaseWaitSlots(1, c.PatienceMs);
    int32_t asked = 0;
    const TDatabaseCallScope call;
    EXPECT_EQ(BeginDatabaseWait(20, [&](int32_t ASeconds) -> std::optional<bool> {
                asked = ASeconds;
                return true;
              }),
              20);
    NoteDatabaseAnswered();
    EXPECT_EQ(asked, c.Asked);
    EXPECT_EQ(DatabaseProbeSeconds(), c.ProbeSeconds > 0 ? c.ProbeSeconds : cDatabaseProbeSeconds);
  }
  holder.End();
}

// A call's bound is spent for its next part only when it asked a server that has not answered
// it since, for the whole bound; the inner calls of its parts (a connection taken and given
// back) keep what it waited, and only a new outermost call begins afresh.
TEST(DatabaseCallBound, ACallsBoundIsSpentAcrossItsPartsOnlyAfterItAskedAServerThatDidNotAnswer) {
  const auto refused = [](int32_t ABound) {
    try {
      DatabaseWaitSeconds(ABound);
      return false;
    } catch (const EDatabaseWaitRefused& e) {
      return e.Unanswered;
    }
  };
  EXPECT_FALSE(DatabaseCallBoundSpent(5)) << "outside a call";
  {
    const TDatabaseCallScope script;
    EXPECT_FALSE(DatabaseCallBoundSpent(5));
    // Waited for a free connection only: an engine without a server never asks.
    NoteDatabaseWaited(std::chrono::seconds(6));
    EXPECT_FALSE(DatabaseCallBoundSpent(5)) << "a call that never asked a server";
    {
      const TDatabaseCallScope part;  // a connection taken, and given back at the part's end
      EXPECT_TRUE(refused(5));
    }
    struct TCase {
      int32_t Bound;
      bool Spent;
    };
    for (const TCase& c : {TCase{5, true}, TCase{6, true}, TCase{7, false}, TCase{60, false}, TCase{0, false}})
      EXPECT_EQ(DatabaseCallBoundSpent(c.Bound), c.Spent) << "bound " << c.Bound;
    {
      const TDatabaseCallScope part;
      EXPECT_TRUE(DatabaseCallBoundSpent(5)) << "the next part's own call began afresh";
    }
    NoteDatabaseAnswered();
    EXPECT_FALSE(DatabaseCallBoundSpent(5)) << "the server answered";
    NoteDatabaseWaited(std::chrono::seconds(6));
    EXPECT_FALSE(DatabaseCallBoundSpent(5)) << "not asked since the answer";
    EXPECT_TRUE(refused(5));
    EXPECT_TRUE(DatabaseCallBoundSpent(5));
  }
  EXPECT_FALSE(DatabaseCallBoundSpent(5)) << "outside a call";
  const TDatabaseCallScope next;
  EXPECT_FALSE(DatabaseCallBoundSpent(5)) << "a new call began with what the last one waited";
  EXPECT_EQ(DatabaseWaitSeconds(5), 5);
}

// A wait that the server ended with a lock conflict (its own lock wait ended, a deadlock) gives
// the call no bound back, as a result or any other answer does: what went unanswered before it
// and the wait itself stay spent, so that the attempts of work sent again end within the one
// bound; a wait refused then says that the server is busy. An answer gives all of it back.
TEST(DatabaseCallBound, AWaitEndedByALockConflictGivesNoBoundBack) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  using std::chrono::steady_clock;
  // Until the clock has gone on AFor from ASince (the time a wait lasted; bounded).
  const auto until = [](steady_clock::time_point ASince, steady_clock::duration AFor) {
    for (long i = 0; i < 100000000 && steady_clock::now() - ASince < AFor; ++i) std::this_thread::yield();
    ASSERT_GE(steady_clock::now() - ASince, AFor);
  };
  const auto refusal = [](int32_t ABound) -> std::optional<EDatabaseWaitRefused> {
    try {
      DatabaseWaitSeconds(ABound);
      return std::nullopt;
    } catch (const EDatabaseWaitRefused& e) {
      return e;
    }
  };
  struct TCase {
    bool Conflict;  // the wait ended with a lock conflict, else with a result
    int32_t LeftAfterPart;
  };
  for (const TCase& c : {TCase{true, 2}, TCase{false, 5}}) {
    SCOPED_TRACE(c.Conflict ? "a lock conflict" : "a result");
    const auto end = [&] { c.Conflict ? NoteDatabaseConflict() : NoteDatabaseAnswered(); };
    const TDatabaseCallScope call;
    // A part of the bound spent unanswered, then a wait the server ends.
    NoteDatabaseWaited(seconds(3));
    EXPECT_EQ(BeginDatabaseWait(5), 2);
    end();
    EXPECT_EQ(DatabaseWaitSeconds(5), c.LeftAfterPart);
    EXPECT_FALSE(DatabaseCallBoundSpent(5));
    // The wait itself counts: one that ends with the last millisecond of the bound spends it.
    NoteDatabaseWaited(seconds(2) - milliseconds(1) + (c.Conflict ? seconds(0) : seconds(3)));
    const steady_clock::time_point began = steady_clock::now();
    EXPECT_EQ(BeginDatabaseWait(5), 1);
    until(began, milliseconds(2));
    end();
    EXPECT_EQ(DatabaseCallBoundSpent(5), c.Conflict);
    EXPECT_EQ(DatabaseCallBusy(), c.Conflict);
    const std::optional<EDatabaseWaitRefused> refused = refusal(5);
    ASSERT_EQ(refused.has_value(), c.Conflict);
    if (refused) {
      EXPECT_TRUE(refused->Unanswered && refused->Busy) << refused->Message();
      EXPECT_EQ(refused->Seconds, 5);
      try {
        BeginDatabaseWait(5);
        ADD_FAILURE() << "a wait began with the bound spent by lock conflicts";
      } catch (const EDatabaseWaitRefused& e) {
        EXPECT_TRUE(e.Busy) << e.Message();
      }
    }
    EXPECT_FALSE(refusal(60)) << "a longer bound has time left";
    NoteDatabaseAnswered();
    EXPECT_EQ(DatabaseWaitSeconds(5), 5) << "the answer gave the whole bound back";
    EXPECT_FALSE(DatabaseCallBusy());
  }
  // Within the attempts of one piece of work (a conflict scope), the answers to the call's next
  // waits (the failed attempt undone, the next attempt's statements) give back only what went
  // unanswered; the outermost scope's end gives back the rest.
  {
    const TDatabaseCallScope call;
    {
      const TDatabaseConflictScope attempts;
      NoteDatabaseWaited(seconds(3));
      EXPECT_EQ(BeginDatabaseWait(5), 2);
      NoteDatabaseConflict();
      {
        const TDatabaseConflictScope inner;
        EXPECT_EQ(BeginDatabaseWait(5), 2);
        NoteDatabaseAnswered();
      }
      EXPECT_EQ(DatabaseWaitSeconds(5), 2) << "the answer after the conflict gave its time back";
      NoteDatabaseWaited(seconds(2));
      EXPECT_TRUE(DatabaseCallBoundSpent(5));
      const std::optional<EDatabaseWaitRefused> refused = refusal(5);
      ASSERT_TRUE(refused);
      EXPECT_TRUE(refused->Busy) << refused->Message();
      NoteDatabaseAnswered();
      EXPECT_EQ(DatabaseWaitSeconds(5), 2);
    }
    EXPECT_EQ(DatabaseWaitSeconds(5), 5) << "the work's end gave the bound back";
    EXPECT_FALSE(DatabaseCallBusy());
  }
  // A wait that ends unanswered after a conflict is no conflict: refused then, the call is not
  // told that the server is busy.
  const TDatabaseCallScope call;
  EXPECT_EQ(BeginDatabaseWait(5), 5);
  NoteDatabaseConflict();
  EXPECT_TRUE(DatabaseCallBusy());
  EXPECT_EQ(BeginDatabaseWait(5), 5);
  NoteDatabaseWaited(seconds(5));
  try {
    BeginDatabaseWait(5);
    ADD_FAILURE() << "a wait began with the bound spent";
  } catch (const EDatabaseWaitRefused& e) {
    EXPECT_TRUE(e.Unanswered && !e.Busy) << e.Message();
  }
  EXPECT_FALSE(DatabaseCallBusy());
  NoteDatabaseAnswered();
}

}  // namespace
}  // namespace quarn
