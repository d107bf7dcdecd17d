#include "api/WebMethodsRegistration.h"

#include <mutex>

#include "api/API_AdditionalWebMethods.h"
#include "api/API_WebMethods.h"
#include "api/AccessControlMethods.h"
#include "api/IdentityMethods.h"

namespace quarn {

void RegisterWebMethods() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The ACL and identity methods come first, before the additional ones and the object
    // types': a later registration of a name replaces an earlier one.
    RegisterACLWebMethods();
    RegisterISClientMethods();
    RegisterAPIAdditionalWebMethods();
    RegisterAPIWebMethods();
    InstallDiscoveryHooks();
    InstallRebuildHook();
    InstallQuarnXAppFactory();
  });
}

}  // namespace quarn
