#include "services/SecurityServiceHooks.h"

#include <memory>

#include "domain/LifeCycleRequestHandlers.h"
#include "domain/QuarnConfig.h"
#include "domain/WebMethodCommon.h"
#include "services/pvx_SecurityServiceClient.h"

namespace quarn {

void GrantPublicAccessThroughService(const std::string& ASessionHandle, const std::string& AObjectGUID,
                                     int32_t AAccessRights) {
  TSecurityServiceClient client;
  client.SetSessionID(ASessionHandle);
  client.GrantAccessToPublic(AObjectGUID, std::string(cSSObjectType_Quarn), AAccessRights);
}

void RevokeAccessThroughService(const std::string& ASessionHandle, const std::string& AObjectGUID) {
  TSecurityServiceClient client;
  client.SetSessionID(ASessionHandle);
  client.RevokeAccess(AObjectGUID);
}

bool AccessListHasEntriesOnService(const std::string& ASessionHandle, const std::string& AObjectGUID) {
  TSecurityServiceClient client;
  client.SetSessionID(ASessionHandle);
  return !client.GetAccessList(AObjectGUID)->empty();
}

void InstallSecurityServiceHooks() {
  if (ZentakQuarnConfig().GetSecurityServiceURL().empty()) {
    RemoveSecurityServiceHooks();
    return;
  }
  PublicAccessGrantHook = &GrantPublicAccessThroughService;
  PublicAccessRevokeHook = &RevokeAccessThroughService;
  AccessListQueryHook = &AccessListHasEntriesOnService;
}

void RemoveSecurityServiceHooks() {
  PublicAccessGrantHook = nullptr;
  PublicAccessRevokeHook = nullptr;
  AccessListQueryHook = nullptr;
}

}  // namespace quarn
