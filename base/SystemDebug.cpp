/*
 * Signals named events between processes and runs a handler on a dedicated thread when one fires.
 * StartEventLoop copies the handles of the shared Events list for DebugEventLoop, and the index
 * that ends a wait goes to HandleEvent, which looks up the handler at that position. Position
 * alone ties a handle to its event, so the list may only grow at its end while the loop runs.
 * FEventsLock guards the list, FThreadLock the start and stop of the thread.
 */
#include "base/SystemDebug.h"

#include <cstdio>
#include <exception>

#include "base/BaseNames.h"

namespace quarn {

namespace {

std::string WithParentId(const char* prefix) { return prefix + std::to_string(GetParentProcessID()); }

// A 32-bit id takes at most 8 hex digits, so buf has room to spare; id 4660 with prefix
// "Terminate" gives "Terminate1234".
std::string WithProcessIdHex(const char* prefix) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%X", GetCurrentProcessId());
  return prefix + std::string(buf);
}

}  // namespace

std::string cDebugEvent_ServerForceDebugBreak() { return WithParentId("Kelo_ServerForceDebugBreak"); }
std::string cDebugEvent_UpdateSQLMonitorSettings() { return WithParentId("Kelo_UpdateSQLMonitorSettings"); }
std::string cDebugEvent_Kelo_WrokerProcessReady() { return WithParentId("Kelo_WrokerProcessReady"); }
std::string cDebugEvent_Kelo_DebugeeReady() { return WithParentId("Kelo_DebugeeProcessReady"); }

// ---------------------------------------------------------------------------------------

void TDebugEvent::CreateHandle() {
  if (!Handle) Handle = CreateNamedEvent(Name, false, false);
}

// Overwrites Handle even when one is held, unlike CreateHandle, so AddEventHandler tests for null
// first.
void TDebugEvent::SetHandle() { Handle = OpenNamedEvent(Name); }

void TDebugEvent::Signal() {
  if (Handle) Handle->SetEvent();
}

// ---------------------------------------------------------------------------------------

TDebugEvent* TDebugEventList::GetEventByName(std::string_view aName) const {
  // The lock covers only the search. The returned pointer stays valid afterwards because the list
  // owns its events through unique_ptr and removes none.
  std::lock_guard<std::mutex> lock(FEventsLock);
  for (const auto& event : Events)
    if (SameText(event->Name, aName)) return event.get();
  return nullptr;
}

int TDebugEventList::Count() const {
  std::lock_guard<std::mutex> lock(FEventsLock);
  return static_cast<int>(Events.size());
}

// ---------------------------------------------------------------------------------------

TDebugEventReceiver::TDebugEventReceiver() {
  FIsTerminatedEvent = std::make_unique<TDebugEvent>(WithProcessIdHex("IsTerminated"));
  FIsTerminatedEvent->CreateHandle();
  auto terminate = std::make_unique<TDebugEvent>(WithProcessIdHex("Terminate"));
  terminate->CreateHandle();
  // Taken before the move empties the local pointer; later growth of the vector moves only the
  // unique_ptrs, not the event.
  FTerminateEvent = terminate.get();
  Events.push_back(std::move(terminate));
}

// The thread uses the list and the locks, so it has to end before the members are destroyed.
TDebugEventReceiver::~TDebugEventReceiver() { Terminate(); }

void TDebugEventReceiver::AddEventHandler(std::string_view aName, std::function<void()> aEventHandler) {
  std::lock_guard<std::mutex> lock(FEventsLock);
  TDebugEvent* event = nullptr;
  for (const auto& e : Events)
    if (SameText(e->Name, aName)) {
      event = e.get();
      break;
    }
  if (!event) {
    auto created = std::make_unique<TDebugEvent>(std::string(aName));
    event = created.get();
    Events.push_back(std::move(created));
  }
  // The other side may have created the event since it was first looked for.
  if (!event->Handle) event->SetHandle();
  event->EventHandler = std::move(aEventHandler);
}

bool TDebugEventReceiver::StartEventLoop() {
  std::lock_guard<std::mutex> threadLock(FThreadLock);
  if (FThread.Started()) return true;  // already waiting
  std::vector<TEventHandle> handles;
  {
    std::lock_guard<std::mutex> lock(FEventsLock);
    for (const auto& event : Events) {
      // One missing handle refuses the whole start. If the other side creates its event later,
      // adding the handler again opens it, and the next start can succeed.
      if (!event->Handle) return false;
      handles.push_back(event->Handle);
    }
  }
  FTerminated = false;
  // The loop ends at its terminate event, which Terminate signals.
  FThread.Start([this, handles = std::move(handles)](std::stop_token) mutable { DebugEventLoop(std::move(handles)); });
  return true;
}

void TDebugEventReceiver::DebugEventLoop(std::vector<TEventHandle> handles) {
  FThreadID = GetCurrentThreadId();
  std::vector<TEvent*> events;
  events.reserve(handles.size());
  // These raw pointers borrow from handles, which must live until the loop ends.
  for (const TEventHandle& h : handles) events.push_back(h.get());
  do {
    int index = WaitForAnyEvent(events, INFINITE);
    if (index >= 0) HandleEvent(index);
  } while (!FTerminated);
  // Cleared before the signal, so whoever it wakes already reads 0.
  FThreadID = 0;
  FIsTerminatedEvent->Signal();
}

bool TDebugEventReceiver::HandleEvent(int EventID) {
  std::function<void()> handler;
  {
    std::lock_guard<std::mutex> lock(FEventsLock);
    if (EventID < 0 || EventID >= static_cast<int>(Events.size())) return false;
    TDebugEvent* event = Events[static_cast<size_t>(EventID)].get();
    if (event == FTerminateEvent) {
      FTerminated = true;
      return false;
    }
    // Copied so that the handler runs without FEventsLock; it may then call AddEventHandler itself
    // without deadlock. A handler replaced meanwhile still finishes its current run.
    handler = event->EventHandler;
  }
  if (handler) {
    // A failing handler must not end the process from this thread.
    try {
      handler();
    } catch (const std::exception& e) {
      DebugOut("Debug event handler failed: " + std::string(e.what()));
    } catch (...) {
      DebugOut("Debug event handler failed.");
    }
  }
  return false;
}

void TDebugEventReceiver::Terminate() {
  // Tested before taking FThreadLock, since another thread may hold that lock while joining this
  // one, and a thread cannot join itself.
  if (FThread.OnThread()) {
    // Called by a handler: the loop ends when the handler returns.
    FTerminated = true;
    return;
  }
  std::lock_guard<std::mutex> threadLock(FThreadLock);
  if (!FThread.Started()) return;
  // The loop waits without a timeout and ignores the stop token, so this must come before the
  // join.
  FTerminateEvent->Signal();
  // The thread signals IsTerminatedEvent as it ends; joining waits for exactly that end and
  // leaves the signal for anyone else who watches the event.
  FThread.Stop();
}

// ---------------------------------------------------------------------------------------

void Register(std::initializer_list<TRoutineAddress>) {}

namespace {

// When the library unloads, the expression evaluator's routines are named once.
struct TDiagnosticsUnit {
  // Each address converts implicitly to TRoutineAddress, which lets routines of different
  // signatures share one list.
  ~TDiagnosticsUnit() { Register({&Eval_CallProtected, &Eval_SetAnsiString, &Eval_SetWideString}); }
} gDiagnosticsUnit;

}  // namespace

}  // namespace quarn
