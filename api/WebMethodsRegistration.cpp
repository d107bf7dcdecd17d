#include "api/WebMethodsRegistration.h"

#include <memory>
#include <mutex>

#include "api/API_AdditionalWebMethods.h"
#include "api/API_QuarnInitialization.h"
#include "api/API_WebMethods.h"
#include "api/AccessControlMethods.h"
#include "api/IdentityMethods.h"
#include "server/SystemWebMethod.h"

namespace quarn {

// The query model's unit (data/SystemLinqObjects.h) has a stub of its own, with no
// operations; its classes are registered by the data library.
void RegisterLinqObjectsStub() {
  StubManager().RegisterUnitStub(std::make_unique<TUnitStub>("_SystemLinqObjects"));
}

void RegisterWebMethods() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The query model's stub first, as the data library's units come before this one's.
    // The ACL and identity methods come before the additional ones and the object types':
    // the first registration of a name answers it (later ones change nothing).
    RegisterLinqObjectsStub();
    RegisterACLWebMethods();
    RegisterISClientMethods();
    RegisterAPIAdditionalWebMethods();
    RegisterAPIWebMethods();
    InstallQuarnXAppFactory();
    // The commands of no handler, beside those the domain library registered for its
    // handlers.
    RegisterAdditionalCommands();
  });
}

}  // namespace quarn
