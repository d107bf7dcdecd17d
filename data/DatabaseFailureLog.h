// The log of the database's failures that every call meets while the database is gone (a
// server stopped, killed or not answering): without a bound, each call under load would add
// lines of its own, hundreds a second. Such a failure (one that says the database is
// unavailable, or a commit whose link was lost on its way: TStoreFailure::DatabaseGone) is logged the first time with its reason, then at most once an interval for
// each place and reason, each line saying how many failures of that reason went without a line meanwhile
// (TRepeatedFaultLog); once the database has answered again for an interval, that is said
// once (a database whose sessions are cut again and again is one failure meanwhile, its
// lines held as those of one). Every other failure is logged as an error each time, as before.
#pragma once

#include <chrono>
#include <exception>
#include <string_view>

#include "base/RepeatedFaultLog.h"

namespace quarn {

// How long after a line for a place and reason the next one may be written.
inline constexpr std::chrono::seconds cDatabaseFailureLogInterval{10};

// The process's log of such failures (its interval may be changed: tests make it certain).
TRepeatedFaultLog& DatabaseFailureLog();

// While one lives on a thread, each failure LogDatabaseFailure is given there is logged in
// full, however often it repeats: a test of the connection (at start) says why it failed
// each time it is asked, in the lines that end the log.
class TEveryDatabaseFailureLogged {
 public:
  TEveryDatabaseFailureLogged();
  ~TEveryDatabaseFailureLogged();
  TEveryDatabaseFailureLogged(const TEveryDatabaseFailureLogged&) = delete;
  TEveryDatabaseFailureLogged& operator=(const TEveryDatabaseFailureLogged&) = delete;

 private:
  bool FOuter;
};

// Logs E as an error under AContext (+ ADetail, a statement say, which is not part of the
// reason); a failure of the database gone (TStoreFailure::DatabaseGone) goes through
// DatabaseFailureLog.
void LogDatabaseFailure(const std::exception& E, std::string_view AContext, std::string_view ADetail = {});

// Whether a failure that says the database is unavailable, met at AContext for AReason (its
// message), gets a line now: the first of its place and reason does, then one an interval
// (every one while a TEveryDatabaseFailureLogged lives); ANote is then what that line ends
// with (how many went without a line meanwhile, or ""). For callers that write the line in a
// form of their own.
bool DatabaseFailureLineDue(std::string_view AContext, std::string_view AReason, std::string& ANote);

// A connection to the database was made (AContext says where): if unavailable failures were
// under way and it has answered for an interval since the last of them, says once that the
// database answers again, with how many failures (of every place a call met it) had no line
// of their own.
void NoteDatabaseReached(std::string_view AContext);
// The same said once the database, having answered, has gone an interval without a failure,
// when no connection is made then (the connection pool's sweeper asks every few seconds).
void NoteDatabaseSettled();

}  // namespace quarn
