/*
 * Connects the hook pointers that the business rules call with the security service client.
 * InstallSecurityServiceHooks decides by the configured URL whether the pointers lead to the
 * functions here or are null. Each function makes its own client and sets the caller's session
 * before the one call it sends, so no client or session is kept between calls. Nothing is caught
 * here: an exception from the client reaches the rule that called the hook.
 */
#include "services/SecurityServiceHooks.h"

#include <memory>

#include "domain/AccessListChecks.h"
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

void GrantOrganisationAccessThroughService(const std::string& ASessionHandle, const std::string& AObjectGUID,
                                           const std::string& AOrganisationGUID, int32_t AAccessRights) {
  TSecurityServiceClient client;
  client.SetSessionID(ASessionHandle);
  client.GrantAccessToOrganization(AObjectGUID, std::string(cSSObjectType_Quarn), AOrganisationGUID, AAccessRights);
}

std::vector<TAccessListEntry> AccessListEntriesOnService(const std::string& ASessionHandle,
                                                         const std::string& AObjectGUID) {
  TSecurityServiceClient client;
  client.SetSessionID(ASessionHandle);
  std::vector<TAccessListEntry> entries;
  // The list owns its records and goes away on return, so the trustee and rights are copied into
  // plain entries. Null records are left out.
  const std::unique_ptr<TSS_ACLList> list = client.GetAccessList(AObjectGUID);
  for (const TSS_ACL* record : *list)
    if (record) entries.push_back({record->TrusteeType, record->TrusteeGUID, record->AccessRights});
  return entries;
}

bool AccessListHasEntriesOnService(const std::string& ASessionHandle, const std::string& AObjectGUID) {
  TSecurityServiceClient client;
  client.SetSessionID(ASessionHandle);
  return !client.GetAccessList(AObjectGUID)->empty();
}

void InstallSecurityServiceHooks() {
  // An empty URL actively clears the hooks instead of just returning, so calling this again after
  // a settings change also takes back an earlier installation.
  if (ZentakQuarnConfig().GetSecurityServiceURL().empty()) {
    RemoveSecurityServiceHooks();
    return;
  }
  PublicAccessGrantHook = &GrantPublicAccessThroughService;
  PublicAccessRevokeHook = &RevokeAccessThroughService;
  AccessListQueryHook = &AccessListHasEntriesOnService;
  OrganisationAccessGrantHook = &GrantOrganisationAccessThroughService;
  AccessListEntriesHook = &AccessListEntriesOnService;
}

// Null is the state in which the rules call no service. The pointers are shared by the whole
// process, so this affects every later request.
void RemoveSecurityServiceHooks() {
  PublicAccessGrantHook = nullptr;
  PublicAccessRevokeHook = nullptr;
  AccessListQueryHook = nullptr;
  OrganisationAccessGrantHook = nullptr;
  AccessListEntriesHook = nullptr;
}

}  // namespace quarn
