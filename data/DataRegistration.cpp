#include "data/DataRegistration.h"

#include <mutex>

#include "data/SystemConnectorsIBO.h"
#include "data/zen_DataSource.h"
#include "server/ClientErrorStatus.h"

namespace quarn {

void RegisterDataConnectors() {
  static std::once_flag once;
  std::call_once(once, [] {
    SetDummyWebMethodObject();
    InstallDatabaseFailureTexts();
    DatabaseUnavailableHook = [](const std::exception& E) {
      return StoreFailureOf(E).Is(TStoreFailureKind::Unavailable);
    };
    InstallDatabaseCatalogServices();
    RegisterLinqObjects();
    RegisterBlobHandler();
    RegisterUploadHandlers();
  });
}

}  // namespace quarn
