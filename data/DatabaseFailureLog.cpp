#include "data/DatabaseFailureLog.h"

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

void LogDatabaseFailure(const std::exception& E, std::string_view AContext, std::string_view ADetail) {
  std::string context(AContext);
  if (gEveryFailureLogged || !StoreFailureOf(E).Is(TStoreFailureKind::Unavailable)) {
    Logger().Error(E, context.append(ADetail));
    return;
  }
  const TRepeatedFaultLog::TVerdict verdict = DatabaseFailureLog().Occurred(context + "\n" + ExceptionMessage(E));
  if (!verdict.Say) return;
  Logger().Error(E, context.append(ADetail).append(RepeatedFaultNote(verdict)));
}

void NoteDatabaseReached(std::string_view AContext) {
  if (!DatabaseFailureLog().Faulty()) return;
  const int64_t held = DatabaseFailureLog().Over();
  if (held < 0) return;
  Logger().Warn("The database answers again (" + std::string(AContext) + "): the failures for want of it are over (" +
                std::to_string(held) + " of them counted without a line of their own).");
}

}  // namespace quarn
