// The product's start file: each library's registrations, in the libraries' order. A later
// registration of a name replaces an earlier one, so the order is part of the wiring; each
// library's header lists its own units in their order.
#include "api/ProductRegistration.h"

#include <mutex>

#include "api/WebMethodsRegistration.h"
#include "base/BaseRegistration.h"
#include "data/DataRegistration.h"
#include "documents/DocumentsStart.h"
#include "domain/DomainRegistration.h"
#include "server/ServerRegistration.h"
#include "services/ServicesRegistration.h"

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
  });
}

}  // namespace quarn
