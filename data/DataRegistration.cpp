#include "data/DataRegistration.h"

#include <mutex>

namespace quarn {

void RegisterDataConnectors() {
  static std::once_flag once;
  std::call_once(once, [] {
    SetDummyWebMethodObject();
    RegisterLinqObjects();
    RegisterBlobHandler();
    RegisterUploadHandlers();
  });
}

}  // namespace quarn
