#include "server/ServerRegistration.h"

#include <mutex>

#include "server/SystemInternet.h"

namespace quarn {

void RegisterServerHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    InstallCurlHttpPost();
    RegisterFileHandler();
    RegisterJSONHandlers();
    RegisterResourceHandlers();
    RegisterSoapHandlers();
  });
}

}  // namespace quarn
