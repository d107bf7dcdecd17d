// The status that answers a failure, for the handlers that answer failures with an HTTP
// status of their own: the caller's own error 4xx, a part the server depends on that cannot
// serve now 503, any other failure of the server's 500.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "base/SystemExt.h"

#include "base/Hooks.h"

namespace quarn {

// The code of a client error (EPVXClientException) from 400 to 499 (a body too large, a
// malformed length, a refused session) or 501 (a body in transfer codings the server does not
// decode), 400 for a body that is no multipart form where one is read (EMultipartError); 0 for
// every other failure (the server's own, answered 5xx).
int32_t ClientErrorStatus(const std::exception& E);

// Logs a failure that ended a request at the level of its side: the caller's error (a body
// refused or broken off, a malformed form) at the level it was raised with, a warning unless
// it said otherwise; any other failure as an error. AWhere names the handler.
void LogRequestFailure(const std::exception& E, std::string_view AWhere);

// Whether E tells that the database cannot be reached now (its server down or restarting, the
// link to it lost, no connection to spare): the data library's registration fills it; empty:
// false.
inline constinit THook<bool(const std::exception& E)> DatabaseUnavailableHook;

// Whether the line of a failure E met at APlace is held back: E says the database is gone and
// a line of that place and reason was written within the data library's interval (its one log
// of such failures, data/DatabaseFailureLog.h). Otherwise ANote is what the line ends with
// (how many such failures went without a line, or ""). Filled by the data library's
// registration; empty: false (every failure has its line).
inline constinit THook<bool(const std::exception& E, std::string_view APlace, std::string& ANote)> HoldDatabaseFailureLineHook;

// A failure of the server's own that a result told of (not an exception of the part that
// failed), raised with the status it is answered with: 503 where the request may be sent again
// once the part the server depends on is back (a read that met the database unavailable).
class EServerFailure : public Exception {
 public:
  EServerFailure(std::string AMessage, int32_t AStatus) : Exception(std::move(AMessage)), Status(AStatus) {}
  const char* ClassName() const noexcept override { return "EServerFailure"; }
  int32_t Status;
};

// The status of any failure: ClientErrorStatus where it is the caller's; 503 where a part the
// server depends on cannot serve now and the request may be sent again (the database
// unavailable, an outside service unreachable, the bounds on request bodies reached); the
// status of an EServerFailure; else 500.
int32_t FailureStatus(const std::exception& E);

}  // namespace quarn
