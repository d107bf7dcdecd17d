#include "data/DatabaseFailureLog.h"

#include <mutex>
#include <string>

#include "base/SystemExceptions.h"
#include "base/SystemLog.h"
#include "data/zen_DataSource.h"

namespace quarn {

namespace {
thread_local bool gEveryFailureLogged = false;
}  // namespace

TEveryDatabaseFailureLogged::TEveryDatabaseFailureLogged() : FOuter(gEveryFailureLogged) { gEveryFailureLogged = true; }
TEveryDatabaseFailureLogged::~TEveryDatabaseFailureLogged() { gEveryFailureLogged = FOuter; }

TRepeatedFaultLog& DatabaseFailureLog() {
  static TRepeatedFaultLog log(cDatabaseFailureLogInterval);
  return log;
}

bool DatabaseFailureLineDue(std::string_view AContext, std::string_view AReason, std::string& ANote) {
  ANote.clear();
  if (gEveryFailureLogged) return true;
  // The reason is its first line: what follows is the trail of the call that met it (the
  // request's own objects among it), which differs from call to call.
  const TRepeatedFaultLog::TVerdict verdict =
      DatabaseFailureLog().Occurred(std::string(AContext).append("\n").append(AReason.substr(0, AReason.find('\n'))));
  if (!verdict.Say) return false;
  ANote = RepeatedFaultNote(verdict);
  return true;
}

void LogDatabaseFailure(const std::exception& E, std::string_view AContext, std::string_view ADetail) {
  std::string context(AContext);
  std::string note;
  if (StoreFailureOf(E).DatabaseGone() && !DatabaseFailureLineDue(AContext, ExceptionMessage(E), note))
    return;
  Logger().Error(E, context.append(ADetail).append(note));
}

namespace {

// Where the database was last reached while a failure was under way: the place the line
// names when a timer says it.
std::mutex gReachedLock;
std::string gReachedAt;

void SayDatabaseAnswers(int64_t AHeld, const std::string& AContext) {
  if (AHeld < 0) return;
  Logger().Warn("The database answers again (" + AContext + "): the failures for want of it are over (" +
                std::to_string(AHeld) + " of them counted without a line of their own).");
}

}  // namespace

void NoteDatabaseReached(std::string_view AContext) {
  if (!DatabaseFailureLog().Faulty()) return;
  {
    std::lock_guard guard(gReachedLock);
    gReachedAt = AContext;
  }
  SayDatabaseAnswers(DatabaseFailureLog().Answered(), std::string(AContext));
}

void NoteDatabaseSettled() {
  if (!DatabaseFailureLog().Faulty()) return;
  const int64_t held = DatabaseFailureLog().Settled();
  if (held < 0) return;
  std::string context;
  {
    std::lock_guard guard(gReachedLock);
    context = gReachedAt;
  }
  SayDatabaseAnswers(held, context);
}

}  // namespace quarn
