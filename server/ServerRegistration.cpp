#include "server/ServerRegistration.h"

#include <mutex>

namespace quarn {

void RegisterServerHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterFileHandler();
    RegisterJSONHandlers();
    RegisterResourceHandlers();
    RegisterSoapHandlers();
  });
}

}  // namespace quarn
