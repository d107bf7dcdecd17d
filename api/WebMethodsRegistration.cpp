#include "api/WebMethodsRegistration.h"

#include <mutex>

#include "api/API_AdditionalWebMethods.h"
#include "api/API_WebMethods.h"

namespace quarn {

void RegisterWebMethods() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterAPIAdditionalWebMethods();
    RegisterAPIWebMethods();
    InstallDiscoveryHooks();
    InstallRebuildHook();
    InstallQuarnXAppFactory();
  });
}

}  // namespace quarn
