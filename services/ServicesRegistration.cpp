/*
 * Gathers the start-up registrations of the services layer in one call, covering access control,
 * S3 file storage, service clients and record types, so that they are in place before use.
 */
#include "services/ServicesRegistration.h"

#include <mutex>
#include <string>

#include "domain/zen_FileStorage.h"
#include "services/AccessControlNewIDS.h"
#include "services/FileStorage_S3.h"
#include "services/LibraryService.h"
#include "services/SettingsService.h"
#include "services/pvx_ISLoginCookies.h"
#include "services/pvx_ISRemoteClient.h"
#include "services/pvx_IdentityManagerService.h"
#include "services/pvx_SearchClient.h"
#include "services/pvx_SearchService.h"

namespace quarn {

void RegisterServices() {
  static std::once_flag once;
  // Repeated or concurrent calls run the list once, and late callers wait until it is done. If a
  // step throws, the flag stays unset and the next call starts again from the first step.
  std::call_once(once, [] {
    RegisterIDSClientAccessControl();
    RegisterFileStorage(std::string(cFileStorageType_S3), &FileStorageClassOf<TFileStorage_S3>);
    InstallLibraryServiceClient();
    RegisterSettingsServiceTypes();
    RegisterLoginCookies();
    InstallISRemoteClient();
    RegisterIdentityServiceRecords();
    RegisterSearchConditionClasses();
    RegisterSearchServiceRecords();
  });
}

}  // namespace quarn
