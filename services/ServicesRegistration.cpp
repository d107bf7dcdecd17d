#include "services/ServicesRegistration.h"

#include <mutex>
#include <string>

#include "domain/zen_FileStorage.h"
#include "services/FileStorage_S3.h"

namespace quarn {

void RegisterServices() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterFileStorage(std::string(cFileStorageType_S3), &FileStorageClassOf<TFileStorage_S3>);
  });
}

}  // namespace quarn
