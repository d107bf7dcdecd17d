/*
 * Exercises named debug events and the receiver that waits on them, with both sides living in one
 * process. A test usually creates an event in the role of the host, registers a handler under the
 * same name, starts the receiver's loop and signals the event. The handler then reports back
 * through a second event or a counter, so each test waits for an outcome instead of sleeping. The
 * order matters: a registered name must resolve to an existing event before the loop agrees to
 * start. The last test covers routine registration, which is separate from events.
 */
#include "base/SystemDebug.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/BaseNames.h"

namespace quarn {
namespace {

// Upper bound for waits that are expected to succeed; a passing wait ends when the signal arrives,
// so the size of the bound only matters when a test fails.
constexpr uint32_t kGenerous = 10000;

// Formats the process id the way the receiver's own event names carry it: upper-case hex without
// padding, so process 255 gives "FF". Sixteen characters hold the eight digits of a 32-bit id and
// the terminator.
std::string PidHex() {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%X", static_cast<unsigned>(getpid()));
  return buf;
}

// These names end in the parent's id in decimal, while the receiver's own events below end in this
// process's id in hex. The two forms must not be swapped, or the two sides would look for
// different events.
TEST(DebugEventNames, CarryTheParentProcessId) {
  const std::string ppid = std::to_string(getppid());
  EXPECT_EQ(cDebugEvent_ServerForceDebugBreak(), "Kelo_ServerForceDebugBreak" + ppid);
  EXPECT_EQ(cDebugEvent_UpdateSQLMonitorSettings(), "Kelo_UpdateSQLMonitorSettings" + ppid);
  EXPECT_EQ(cDebugEvent_Kelo_WrokerProcessReady(), "Kelo_WrokerProcessReady" + ppid);
  EXPECT_EQ(cDebugEvent_Kelo_DebugeeReady(), "Kelo_DebugeeProcessReady" + ppid);
}

TEST(TDebugEvent, CreateSetHandleAndSignal) {
  TDebugEvent none("Quarn_Dbg_Nobody_Made_This");
  EXPECT_FALSE(none.Handle);
  // SetHandle only opens an existing event. Since nobody created this name, the handle stays null,
  // where CreateHandle would have made one.
  none.SetHandle();
  EXPECT_FALSE(none.Handle);
  none.Signal();  // no handle: no effect, no failure

  TDebugEvent maker("Quarn_Dbg_Ready");
  maker.CreateHandle();
  ASSERT_TRUE(maker.Handle);
  EXPECT_FALSE(maker.Handle->ManualReset());
  EXPECT_EQ(maker.Handle->WaitFor(0), wrTimeout);  // created not signalled
  TEventHandle first = maker.Handle;
  maker.CreateHandle();  // a second call keeps the handle
  EXPECT_EQ(maker.Handle, first);

  // The same name in other letter case must reach the same event, so the signal sent through the
  // opener is seen by the maker.
  TDebugEvent opener("QUARN_DBG_READY");
  opener.SetHandle();
  EXPECT_EQ(opener.Handle, maker.Handle);
  opener.Signal();
  EXPECT_EQ(maker.Handle->WaitFor(0), wrSignaled);
  EXPECT_EQ(maker.Handle->WaitFor(0), wrTimeout);  // auto-reset
}

TEST(TDebugEventReceiver, OwnEventsNamedAfterTheProcess) {
  TDebugEventReceiver r;
  EXPECT_EQ(r.TerminateEvent().Name, "Terminate" + PidHex());
  EXPECT_EQ(r.IsTerminatedEvent().Name, "IsTerminated" + PidHex());
  EXPECT_TRUE(r.TerminateEvent().Handle);
  EXPECT_TRUE(r.IsTerminatedEvent().Handle);
  // The list that Count reports holds only the Terminate event at first; IsTerminated is an event
  // the receiver signals, not one it waits for.
  EXPECT_EQ(r.Count(), 1);
  EXPECT_EQ(r.GetEventByName("terminate" + PidHex()), &r.TerminateEvent());
  EXPECT_EQ(r.GetEventByName("IsTerminated" + PidHex()), nullptr);  // not in the list
}

TEST(TDebugEventReceiver, HandlerRunsOnTheWaitingThreadWhenSignalled) {
  TEventHandle host = CreateNamedEvent("Quarn_Dbg_Break", false, false);  // made by the other side
  TDebugEventReceiver r;
  TEvent ran;
  std::atomic<int> calls{0};
  std::thread::id handlerThread;
  r.AddEventHandler("quarn_dbg_break", [&] {
    // A plain variable is enough here: it is written before the event is set and read only after
    // the wait on that event has returned.
    handlerThread = std::this_thread::get_id();
    ++calls;
    ran.SetEvent();
  });
  ASSERT_TRUE(r.StartEventLoop());
  EXPECT_TRUE(r.Running());
  for (int i = 1; i <= 3; ++i) {
    host->SetEvent();
    // Each round waits for the handler before signalling again. An auto-reset event remembers one
    // signal, so two quick SetEvent calls could merge and leave the count below 3.
    ASSERT_EQ(ran.WaitFor(kGenerous), wrSignaled) << "signal " << i;
  }
  EXPECT_EQ(calls.load(), 3);
  EXPECT_NE(handlerThread, std::this_thread::get_id());
  EXPECT_NE(r.ThreadID(), 0u);
  // Stops the thread while the captured locals still exist. They are declared after the receiver
  // and so are destroyed before it.
  r.Terminate();
  EXPECT_FALSE(r.Running());
}

TEST(TDebugEventReceiver, SameNameTwiceKeepsOneEventAndTheSecondHandler) {
  TEventHandle host = CreateNamedEvent("Quarn_Dbg_Monitor", false, false);
  TDebugEventReceiver r;
  std::atomic<int> first{0}, second{0};
  TEvent ran;
  r.AddEventHandler("Quarn_Dbg_Monitor", [&] {
    ++first;
    ran.SetEvent();
  });
  r.AddEventHandler("QUARN_DBG_MONITOR", [&] {
    ++second;
    ran.SetEvent();
  });
  EXPECT_EQ(r.Count(), 2);  // Terminate + one
  ASSERT_TRUE(r.StartEventLoop());
  host->SetEvent();
  ASSERT_EQ(ran.WaitFor(kGenerous), wrSignaled);
  // Ending the loop before the counters are read means that no handler can still be changing them.
  r.Terminate();
  EXPECT_EQ(first.load(), 0);
  EXPECT_EQ(second.load(), 1);
}

TEST(TDebugEventReceiver, UnknownNameRefusesToStart) {
  TDebugEventReceiver r;
  r.AddEventHandler("Quarn_Dbg_No_Host_Made_This", [] {});
  // The unknown name still takes a place in the list next to Terminate; the missing event shows
  // only when the loop is asked to start.
  EXPECT_EQ(r.Count(), 2);
  EXPECT_FALSE(r.StartEventLoop());
  EXPECT_FALSE(r.Running());
  r.Terminate();  // nothing started: returns at once
  EXPECT_FALSE(r.Running());
}

TEST(TDebugEventReceiver, HandlerAddedLaterFindsAnEventCreatedLater) {
  TDebugEventReceiver r;
  r.AddEventHandler("Quarn_Dbg_Late", [] {});
  EXPECT_FALSE(r.StartEventLoop());
  TEventHandle host = CreateNamedEvent("Quarn_Dbg_Late", false, false);
  TEvent ran;
  // Registering the name again, in other letter case, replaces the empty handler and retries the
  // open, which is why the second start succeeds.
  r.AddEventHandler("quarn_dbg_late", [&] { ran.SetEvent(); });  // opens it now
  ASSERT_TRUE(r.StartEventLoop());
  host->SetEvent();
  EXPECT_EQ(ran.WaitFor(kGenerous), wrSignaled);
}

TEST(TDebugEventReceiver, TerminateEndsTheThreadAndSignalsIsTerminated) {
  TEventHandle isTerminated;
  {
    TDebugEventReceiver r;
    // This copy of the handle keeps the event alive after the receiver is destroyed, so the final
    // check can still wait on it.
    isTerminated = r.IsTerminatedEvent().Handle;
    ASSERT_TRUE(r.StartEventLoop());  // only its own Terminate event
    EXPECT_TRUE(r.StartEventLoop());  // already waiting: no second thread
    EXPECT_EQ(isTerminated->WaitFor(0), wrTimeout);
    r.Terminate();
    EXPECT_FALSE(r.Running());
    EXPECT_TRUE(r.Terminated());
    r.Terminate();  // a second call has nothing to do
  }
  // Whoever watches the event by name sees the end.
  EXPECT_EQ(isTerminated->WaitFor(0), wrSignaled);
}

TEST(TDebugEventReceiver, DestructorStopsARunningLoop) {
  TEventHandle host = CreateNamedEvent("Quarn_Dbg_Destroy", false, false);
  std::atomic<int> calls{0};
  {
    TDebugEventReceiver r;
    r.AddEventHandler("Quarn_Dbg_Destroy", [&] { ++calls; });
    ASSERT_TRUE(r.StartEventLoop());
  }  // joins here
  // The thread held handles of the receiver's events: they are all gone, so it has ended.
  EXPECT_EQ(OpenNamedEvent("Terminate" + PidHex()), nullptr);
  EXPECT_EQ(OpenNamedEvent("IsTerminated" + PidHex()), nullptr);
  // With the receiver gone nobody waits on this event, so the signal must not reach the handler,
  // whose count stays 0.
  host->SetEvent();
  EXPECT_EQ(calls.load(), 0);
}

TEST(TDebugEventReceiver, FailingHandlerDoesNotEndTheLoop) {
  TEventHandle bad = CreateNamedEvent("Quarn_Dbg_Bad", false, false);
  TEventHandle good = CreateNamedEvent("Quarn_Dbg_Good", false, false);
  TDebugEventReceiver r;
  TEvent ran;
  // The exception is thrown on the receiver's thread, where one that escaped the thread function
  // would end the whole process. The loop has to contain it and go on to the next event.
  r.AddEventHandler("Quarn_Dbg_Bad", [] { throw std::runtime_error("handler failed"); });
  r.AddEventHandler("Quarn_Dbg_Good", [&] { ran.SetEvent(); });
  ASSERT_TRUE(r.StartEventLoop());
  bad->SetEvent();
  good->SetEvent();
  EXPECT_EQ(ran.WaitFor(kGenerous), wrSignaled);
  EXPECT_TRUE(r.Running());
}

TEST(TDebugEventReceiver, HandlerMayTerminateItsOwnReceiver) {
  TEventHandle host = CreateNamedEvent("Quarn_Dbg_Stop", false, false);
  TDebugEventReceiver r;
  // Here Terminate runs on the loop's own thread, which cannot join itself. It can only ask the
  // loop to end; the join is left to the later call from the test's thread.
  r.AddEventHandler("Quarn_Dbg_Stop", [&] { r.Terminate(); });
  ASSERT_TRUE(r.StartEventLoop());
  host->SetEvent();
  EXPECT_EQ(r.IsTerminatedEvent().Handle->WaitFor(kGenerous), wrSignaled);
  r.Terminate();  // joins the ended thread
  EXPECT_FALSE(r.Running());
}

TEST(TDebugEventReceiver, HandleEventDirectly) {
  TEventHandle host = CreateNamedEvent("Quarn_Dbg_Direct", false, false);
  TDebugEventReceiver r;
  int calls = 0;
  r.AddEventHandler("Quarn_Dbg_Direct", [&] { ++calls; });
  // No loop is started, so the handler runs on the calling thread and a plain int can count. Index
  // 0 is the Terminate event and index 1 the first one added.
  EXPECT_FALSE(r.HandleEvent(1));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(r.HandleEvent(2));   // outside the list
  EXPECT_FALSE(r.HandleEvent(-1));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(r.Terminated());
  EXPECT_FALSE(r.HandleEvent(0));   // the Terminate event
  EXPECT_TRUE(r.Terminated());
  EXPECT_EQ(calls, 1);
}

// Register takes routines of any signature and calls none of them; each address it is
// given is the routine's own.
int gRegisteredCalls = 0;
void CountCall() { ++gRegisteredCalls; }
int CountAndDouble(int AValue) {
  ++gRegisteredCalls;
  return 2 * AValue;
}

TEST(Register, TakesRoutinesOfAnyKindAndCallsNone) {
  // The counter is global, so it is reset in case the test runs more than once in a process.
  gRegisteredCalls = 0;
  Register({&CountCall, &CountAndDouble, &Eval_CallProtected, &Eval_SetAnsiString, &Eval_SetWideString});
  Register({});
  EXPECT_EQ(gRegisteredCalls, 0);
  // The address is cast back to the routine's exact type before the call, as the language
  // requires. The direct call returns 2 * 21 = 42 and is the only one counted.
  const TRoutineAddress address(&CountAndDouble);
  auto* back = reinterpret_cast<int (*)(int)>(address.Address());
  EXPECT_EQ(back, &CountAndDouble);
  EXPECT_EQ(back(21), 42);
  EXPECT_EQ(gRegisteredCalls, 1);
}

}  // namespace
}  // namespace quarn
