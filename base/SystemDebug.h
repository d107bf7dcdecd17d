// Named debug events through which a development host and the running server signal each
// other, and the receiver that runs a handler for each such event on a thread of its own.
#pragma once

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/StoppableThread.h"
#include "base/Winux.h"

namespace quarn {

// Event names: the prefix followed by the decimal id of the parent process.
std::string cDebugEvent_ServerForceDebugBreak();    // "Kelo_ServerForceDebugBreak<ppid>"
std::string cDebugEvent_UpdateSQLMonitorSettings();  // "Kelo_UpdateSQLMonitorSettings<ppid>"
std::string cDebugEvent_Kelo_WrokerProcessReady();   // "Kelo_WrokerProcessReady<ppid>"
std::string cDebugEvent_Kelo_DebugeeReady();         // "Kelo_DebugeeProcessReady<ppid>"

// One named event.
class TDebugEvent {
 public:
  explicit TDebugEvent(std::string aName) : Name(std::move(aName)) {}

  // Creates the event (auto-reset, not signalled) under its name when there is no handle
  // yet; an event of that name that exists already is taken instead.
  void CreateHandle();
  // Opens the existing event of that name; the handle stays null when there is none.
  void SetHandle();
  // Sets the event; nothing happens without a handle.
  void Signal();

  TEventHandle Handle;
  std::string Name;
  std::function<void()> EventHandler;
};

// A list of named events that it owns.
class TDebugEventList {
 public:
  TDebugEventList() = default;
  TDebugEventList(const TDebugEventList&) = delete;
  TDebugEventList& operator=(const TDebugEventList&) = delete;
  virtual ~TDebugEventList() = default;

  // The first event whose name equals `aName` ignoring case, or null.
  TDebugEvent* GetEventByName(std::string_view aName) const;
  int Count() const;

 protected:
  mutable std::mutex FEventsLock;  // guards Events: handlers may be added while the thread runs
  std::vector<std::unique_ptr<TDebugEvent>> Events;
};

// Waits on its events on a thread of its own and runs each event's handler on that thread,
// one at a time. The first event of the list is TerminateEvent, which ends the thread.
class TDebugEventReceiver : public TDebugEventList {
 public:
  TDebugEventReceiver();
  ~TDebugEventReceiver() override;

  // Binds `aEventHandler` to the event of that name (found in the list, or opened by name
  // and added), replacing an earlier handler. Events added after StartEventLoop are not
  // waited on.
  void AddEventHandler(std::string_view aName, std::function<void()> aEventHandler);
  // False, starting nothing, when any event of the list has no handle; otherwise starts
  // the waiting thread (once) and returns true.
  bool StartEventLoop();
  // Reacts to the event at position `EventID`: TerminateEvent ends the loop, any other runs
  // its handler. A position outside the list does nothing. Always false.
  bool HandleEvent(int EventID);
  // Signals TerminateEvent and waits until the waiting thread has ended. Nothing to do when
  // the loop was never started.
  void Terminate();

  bool Running() const { return FThread.Started(); }
  bool Terminated() const { return FTerminated.load(); }
  uint32_t ThreadID() const { return FThreadID.load(); }
  TDebugEvent& IsTerminatedEvent() { return *FIsTerminatedEvent; }
  TDebugEvent& TerminateEvent() { return *FTerminateEvent; }

 private:
  void DebugEventLoop(std::vector<TEventHandle> handles);

  std::unique_ptr<TDebugEvent> FIsTerminatedEvent;  // not in the list
  TDebugEvent* FTerminateEvent = nullptr;           // first of the list
  std::atomic<bool> FTerminated{false};
  std::atomic<uint32_t> FThreadID{0};
  TStoppableThread FThread;
  std::mutex FThreadLock;  // start and stop of the thread
};

// ---------------------------------------------------------------------------------------
// Routines kept for a debugger.

// The address of a routine, whatever its signature.
class TRoutineAddress {
 public:
  // Implicit, so that a list of routines can be written as it is.
  template <class R, class... A>
  TRoutineAddress(R (*AProc)(A...)) : FAddress(reinterpret_cast<void (*)()>(AProc)) {}
  // The routine's address, to be cast back to its own type before a call.
  void (*Address() const)() { return FAddress; }

 private:
  void (*FAddress)();
};

// Takes routines that nothing in the library calls and does nothing with them (calls none):
// being named in a call keeps them in the library. Called once, when the library unloads,
// with the expression evaluator's three routines (Eval_CallProtected, Eval_SetAnsiString,
// Eval_SetWideString of base/BaseNames.h), which a debugger calls in a stopped program.
void Register(std::initializer_list<TRoutineAddress> AProcs);

}  // namespace quarn
