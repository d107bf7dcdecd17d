#include "hosts/ProductStart.h"

#include <mutex>

#include "api/WebMethodsRegistration.h"
#include "base/BackgroundThreads.h"
#include "base/BaseRegistration.h"
#include "data/ConnectionPool.h"
#include "data/DataRegistration.h"
#include "data/zen_DataSource.h"
#include "documents/DocumentsStart.h"
#include "domain/DomainRegistration.h"
#include "server/ServerRegistration.h"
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
  // Every library's handlers, classes, web methods and controls, and every hook that a lower
  // library calls and the code alone decides (the log's folder, the catalog's reach into the
  // database layer and the documents, ...), in the libraries' order: all in place before
  // anything below logs a line or reads the package.
  RegisterProduct();
  // A start after a stop in the same process sweeps the connection pool again.
  DataConnectionPool().StartSweeping();
  // The documents' settings that need the catalog's root, which the host has named by now.
  StartDocuments();
  // The catalog reads the package; the application's start then fills the hooks that the
  // settings decide (StartQuarnServices), which its stop empties.
  StartApplication();
}

void StopProduct() {
  StopApplication();
  // Every thread that runs on its own ends here, before the process's end destroys what it
  // uses (the pool's sweeper may be running the store's upkeep on a connection).
  StopBackgroundThreads();
  DataConnectionPool().Clear();
  // What the engines keep of the freed connections for their reuse (the embedded engine's
  // idle attachments) goes too.
  LetEveryEnginesIdleAttachmentsGo();
}

}  // namespace quarn
