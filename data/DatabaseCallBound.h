// The bound of a request's waits for a database server, whatever the engine: how long one
// call may wait (a request's bound, the upkeep's long one), how much of it a request has left
// after the waits that went unanswered, and how many request threads may wait for the server
// at once. The data connection pool begins and ends a request's call; an engine that talks
// to a server over a link asks here how long each wait may last, and says when the server
// answered. An engine without a link to wait on (the embedded one) never asks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/SystemExceptions.h"

namespace quarn {

// A wait for the server that is not begun: the call's bound is spent (Unanswered: the server
// has not answered within Seconds), or every request thread that may wait for the database
// is waiting for it and the server does not answer (the database unavailable). Nothing is
// broken by it; the engine tells its caller in its own error.
class EDatabaseWaitRefused : public Exception {
 public:
  EDatabaseWaitRefused(std::string AMessage, bool AUnanswered, int32_t ASeconds, bool ABusy = false)
      : Exception(std::move(AMessage)), Unanswered(AUnanswered), Seconds(ASeconds), Busy(ABusy) {}
  const char* ClassName() const noexcept override { return "EDatabaseWaitRefused"; }
  bool Unanswered = false;
  int32_t Seconds = 0;
  // Unanswered, but the server answered the call on a link of its own when its bound was
  // spent (NoteDatabaseBusy): it is busy, not gone.
  bool Busy = false;
};

// How long a call may wait for the server before the connection gives up (a server that
// stops answering without closing its connections would otherwise keep the caller until
// the system's keepalive ends the link): a request's calls at most CallSeconds, the store's
// upkeep (long counts and deletes of its own) at most LongCallSeconds. A call that waited
// that long breaks its connection (never pooled again), and the caller is told that the
// database is unavailable. A call that asks the server on a link of its own whether it
// answers at all (its statement cut at the bound, or every wait slot held) waits at most
// ProbeSeconds for that answer: a server that does not answer in that time is unavailable, one
// that does is busy. The data source's settings ("CallSeconds", "LongCallSeconds",
// "ProbeSeconds" of its section) set them for the process; 0 or less keeps the default.
constexpr int32_t cDatabaseCallSeconds = 20;
constexpr int32_t cDatabaseLongCallSeconds = 900;
constexpr int32_t cDatabaseProbeSeconds = 1;
struct TDatabaseCallBounds {
  std::atomic<int32_t> CallSeconds{cDatabaseCallSeconds};
  std::atomic<int32_t> LongCallSeconds{cDatabaseLongCallSeconds};
  std::atomic<int32_t> ProbeSeconds{cDatabaseProbeSeconds};
};
TDatabaseCallBounds& DatabaseCallBounds();
void SetDatabaseCallBounds(int32_t ACallSeconds, int32_t ALongCallSeconds, int32_t AProbeSeconds = 0);
// How long a question whether the server answers at all may wait (ProbeSeconds).
int32_t DatabaseProbeSeconds();

// While one lives, the calls its thread makes have the long bound: the store's creation and
// the set-up of its schema (tables, indexes, triggers, the seeds of the row counts), which a
// busy database server may take longer over than a request's bound allows. Scopes nest.
class TLongCallScope {
 public:
  TLongCallScope();
  ~TLongCallScope();
  TLongCallScope(const TLongCallScope&) = delete;
  TLongCallScope& operator=(const TLongCallScope&) = delete;
};
// The bound of a call made now on this thread: the long one inside a TLongCallScope or when
// ALong, else a request's.
int32_t DatabaseCallBoundNow(bool ALong = false);

// A caller's call (a request), from the first database connection it takes to the last it
// gives back: while one lives on its thread, all its waits for a database server together,
// its connects and pings included, end no later than a bound after the server last answered
// it. A wait gets what is left of its bound (at most a connection's own, and a connect at most
// the engine's connect timeout of it); with nothing left the wait is not begun, and the call is told at
// once that the server has not answered. A call whose server keeps answering is never cut,
// however long it takes. Outside a call every wait has its whole bound. Scopes nest; the
// outermost one makes the call: a caller that may take and give back connections several
// times (a script's groups, each of which may meet a connection that could not be made) holds
// one over all of its work, so that its waits end within one bound together, not one a part.
class TDatabaseCallScope {
 public:
  TDatabaseCallScope();
  ~TDatabaseCallScope();
  TDatabaseCallScope(const TDatabaseCallScope&) = delete;
  TDatabaseCallScope& operator=(const TDatabaseCallScope&) = delete;
};
// The same for holders that begin and end a call in separate functions (a pool's take and
// give): each begin is ended once, on the same thread.
void BeginDatabaseCall();
void EndDatabaseCall();
// The call on this thread has asked a database server for something that has not answered it
// since, and none of ABound is left: its next wait would not be begun (DatabaseWaitSeconds
// raises). A caller whose work runs in parts (a script's groups) begins no further part then.
// False outside a call, with no bound, and in a call that has asked no server since its last
// answer (its engine may have no server to ask).
bool DatabaseCallBoundSpent(int32_t ABound);
// Seconds a wait begun now may last when its bound is ABound (0: no bound): ABound outside a
// call; inside one, what is left of it after the call's waits that went unanswered since the
// server last answered it, rounded up to whole seconds (the time between waits, the call's own
// work, does not count). Raises EDatabaseWaitRefused (Unanswered; nothing is broken) when
// nothing is left.
int32_t DatabaseWaitSeconds(int32_t ABound);
// Asks the server of a call whether it answers at all, waiting at most ASeconds for it: true
// when it answered (or failed at once, as a server that is down does), false when it did not
// answer in that time; nullopt when it cannot be asked within a bound.
using TDatabaseServerProbe = std::function<std::optional<bool>(int32_t ASeconds)>;
// The same, as a wait begins now: it counts until the server answers (NoteDatabaseAnswered) or the
// next wait begins. AProbe asks the server whether it answers when every wait slot is held
// (HostWorkerThreads); a server that answers it has answered the call, whose wait then
// has its whole bound.
int32_t BeginDatabaseWait(int32_t ABound, const TDatabaseServerProbe& AProbe = {});
// The server answered the call on this thread (a result, or an error of its own): its next
// wait has its whole bound again.
void NoteDatabaseAnswered();
// The server ended the wait under way of the call on this thread with a lock conflict of its
// own (a row another session keeps past the server's own lock wait, or a deadlock): the
// failures a store's work is sent again for (data/RetryPolicy.h). The server answered, but the
// wait gives no bound back: it counts against the call's bound as one the server did not
// answer (with what went unanswered before it), and neither a probe's answer nor, inside a TDatabaseConflictScope, the answers to
// the call's next waits give it back, so that the work's attempts together end within the one
// bound. A wait refused when the bound was spent so says that the server is busy.
void NoteDatabaseConflict();
// While one lives on its thread (the attempts of one piece of work that is sent again on a lock
// conflict), what the call's lock conflicts spent stays spent, the answers to its other waits
// (the undoing of the failed attempt, the statements of the next) notwithstanding; the
// outermost gives it back at its end. Outside one, the server's next answer gives it back.
// Scopes nest.
class TDatabaseConflictScope {
 public:
  TDatabaseConflictScope();
  ~TDatabaseConflictScope();
  TDatabaseConflictScope(const TDatabaseConflictScope&) = delete;
  TDatabaseConflictScope& operator=(const TDatabaseConflictScope&) = delete;
};
// A wait of the call on this thread reached the call's bound, and the server then answered the
// call's probe on a link of its own (a log-in, which no lock holds up): the server answers, and
// the statement waited behind another session's lock or a slow statement of its own. The bound
// stays spent (the call ends, and a script begins no further group), but the call's waits that
// are refused from now on say that the server is busy (EDatabaseWaitRefused::Busy), not that
// it has not answered.
void NoteDatabaseBusy();
// The call on this thread spent its bound on a server that is busy (NoteDatabaseBusy), or
// lock conflicts spent it, and no wait went unanswered since (NoteDatabaseConflict).
bool DatabaseCallBusy();
// The call waited AWaited for the server, unanswered, outside a wait begun here: counted as
// unanswered. A wait for a free connection of the pool is none (the server answers those that
// hold them): it counts for nothing.
void NoteDatabaseWaited(std::chrono::steady_clock::duration AWaited);
// With the request threads the web server's child has (HostWorkerThreads, server/SenderWorkers.h),
// a server that stops answering must not hold all of them: a call's waits
// for a database server hold at most all of them but an eighth (at least one) before the
// server is asked whether it answers at all. A call that would wait beyond them asks it first
// (its probe: a ping, which no lock holds up, or a log-in of its own where its connection has
// none yet), waiting up to the slots' patience (in whole seconds) for the answer. A server
// that answers is waited for, as the calls before it are (their statements are slow, or wait
// behind a lock), within the call's bound. One that does not answer in that time has stopped
// answering them all: the call and the calls after it are told at once that the database is
// unavailable (EDatabaseWaitRefused, not Unanswered) until one of the waits ends, and the threads kept serve the
// requests that need no database. Where the driver cannot bound the question (its probe
// gives nullopt), the call waits up to the patience for one of the others to end instead, and
// is told so when none does. Unset, malformed or 1: no such bound. The patience is the probe's
// bound (DatabaseProbeSeconds) unless set (tests).
constexpr int32_t cDatabaseWaitSlotPatienceMs = -1;
// The number of a call's waits that may be under way at once for AWorkerThreads request
// threads (0: no bound).
int32_t DatabaseWaitSlotsFor(int32_t AWorkerThreads);
// Sets the bound of the process (tests; start reads HostWorkerThreads on first use):
// 0 none; and the patience of a call beyond it (cDatabaseWaitSlotPatienceMs: the probe's bound).
void SetDatabaseWaitSlots(int32_t ASlots, int32_t APatienceMs = cDatabaseWaitSlotPatienceMs);

}  // namespace quarn
