#include "domain/DomainRegistration.h"

#include "domain/BodySessionCheck.h"
#include "domain/zen_AccessControl.h"

namespace quarn {

void RegisterDomainHandlers() {
  RegisterDomainProviders();
  InstallBodySessionCheck();
}

}  // namespace quarn
