#include "domain/DomainRegistration.h"

#include "domain/zen_AccessControl.h"

namespace quarn {

void RegisterDomainHandlers() { RegisterDomainProviders(); }

}  // namespace quarn
