#include "data/DataRegistration.h"

#include <mutex>

#include "data/SystemConnectorsIBO.h"
#include "data/zen_DataSource.h"

namespace quarn {

void RegisterDataConnectors() {
  static std::once_flag once;
  std::call_once(once, [] {
    SetDummyWebMethodObject();
    InstallDatabaseFailureTexts();
    InstallDatabaseCatalogServices();
    RegisterLinqObjects();
    RegisterBlobHandler();
    RegisterUploadHandlers();
  });
}

}  // namespace quarn
