/*
 * Runs the server library's registration steps in a fixed order; a concurrent caller waits until
 * the first has finished them.
 */
#include "server/ServerRegistration.h"

#include <mutex>

#include "server/SystemInternet.h"
#include "server/SystemXApp.h"

namespace quarn {

void RegisterServerHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    InstallXAppHooks();
    InstallCurlHttpPost();
    RegisterFileHandler();
    RegisterJSONHandlers();
    RegisterResourceHandlers();
    RegisterSoapHandlers();
  });
}

}  // namespace quarn
