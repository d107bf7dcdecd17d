#include "hosts/ProductStart.h"

#include <mutex>

#include "api/WebMethodsRegistration.h"
#include "base/BackgroundThreads.h"
#include "base/BaseRegistration.h"
#include "data/ConnectionPool.h"
#include "data/DataRegistration.h"
#include "data/SystemConnectorsIBO.h"
#include "data/zen_DataSource.h"
#include "documents/DocumentsStart.h"
#include "domain/DomainRegistration.h"
#include "server/ServerRegistration.h"
#include "server/SystemCatalog.h"
#include "server/SystemServerEntry.h"
#include "services/ServicesRegistration.h"
#if QUARN_APACHE_ADAPTER
#include "hosts/apache/SystemServerImpApache2.h"
#endif

namespace quarn {

void RegisterProduct() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterBaseClasses();
    RegisterServerHandlers();
    RegisterDataConnectors();
    RegisterDomainHandlers();
    RegisterServices();
    RegisterWebMethods();
    RegisterDocumentControls();
#if QUARN_APACHE_ADAPTER
    RegisterApache2Adapter();
#endif
  });
}

void StartProduct() {
  // Every library's handlers, classes, web methods and controls, in the libraries' order.
  RegisterProduct();
  // The catalog reaches the database layer through hooks: they are in place before the
  // package is read.
  InstallDatabaseCatalogServices();
  // Error answers carry no engine's own text (files, statements): the log keeps it.
  InstallDatabaseFailureTexts();
  RunCatalogServicesInstallers();
  // A start after a stop in the same process sweeps the connection pool again.
  DataConnectionPool().StartSweeping();
  StartApplication();
}

void StopProduct() {
  StopApplication();
  // Every thread that runs on its own ends here, before the process's end destroys what it
  // uses (the pool's sweeper may be running the store's upkeep on a connection).
  StopBackgroundThreads();
  DataConnectionPool().Clear();
  DetachPooledAttachments();
}

}  // namespace quarn
