/*
 * Runs the data library's set-up once and installs two hooks that classify exceptions through
 * StoreFailureOf.
 */
#include "data/DataRegistration.h"

#include <mutex>

#include "base/SystemExceptions.h"
#include "data/DatabaseFailureLog.h"
#include "data/SystemConnectorsIBO.h"
#include "data/zen_DataSource.h"
#include "server/ClientErrorStatus.h"

namespace quarn {

void RegisterDataConnectors() {
  static std::once_flag once;
  // Concurrent callers wait for the first to finish; if a step throws, the next call repeats them
  // all.
  std::call_once(once, [] {
    SetDummyWebMethodObject();
    InstallDatabaseFailureTexts();
    DatabaseUnavailableHook = [](const std::exception& E) {
      return StoreFailureOf(E).TryAgainLater();
    };
    // Failures other than a gone database never reach DatabaseFailureLineDue and are not held.
    HoldDatabaseFailureLineHook = [](const std::exception& E, std::string_view APlace, std::string& ANote) {
      return StoreFailureOf(E).DatabaseGone() &&
             !DatabaseFailureLineDue(APlace, ExceptionMessage(E), ANote);
    };
    InstallDatabaseCatalogServices();
    RegisterLinqObjects();
    RegisterBlobHandler();
    RegisterUploadHandlers();
  });
}

}  // namespace quarn
