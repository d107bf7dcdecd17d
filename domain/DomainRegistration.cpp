#include "domain/DomainRegistration.h"

#include <mutex>

#include "data/API_ObjectAdapters.h"
#include "domain/API_RequestHandlers.h"
#include "domain/API_RequestHandlersExt.h"
#include "domain/BodySessionCheck.h"
#include "domain/DefaultRequestHandlers.h"
#include "domain/zen_AccessControl.h"
#include "domain/zen_Manager.h"
#include "domain/zen_Requests.h"

namespace quarn {

void RegisterDomainHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterDomainProviders();
    // The adapter registry is the global configuration's: the data library, which lists the
    // adapters, has none of its own to fill.
    RegisterDefaultAdapters(GetAdapterManager());
    // The extended handlers replace the defaults of their API classes; the commands are
    // those of the handlers registered last.
    RegisterDefaultRequestHandlers();
    RegisterExtRequestHandlers();
    RegisterAllRequestCommands();
    InstallBodySessionCheck();
  });
}

}  // namespace quarn
