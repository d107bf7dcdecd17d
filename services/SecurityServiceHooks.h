// The security service on behalf of the business rules of the request layer: the public
// grant on objects the handlers add (GrantToPublic, domain/WebMethodCommon.h) and the
// question whether a lifecycle transition has an access list (domain/
// LifeCycleRequestHandlers.h). The start installs them only when the settings file names a
// security service (Services/SecurityServiceURL); without one the rules call nothing and
// their changes succeed, as the first initialisation of the embedded store needs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "domain/AccessListChecks.h"

namespace quarn {

// Grants the rights to the public on the object ("Quarn" objects), under the session.
void GrantPublicAccessThroughService(const std::string& ASessionHandle, const std::string& AObjectGUID,
                                     int32_t AAccessRights);
// Revokes the object's access list, under the session: takes back a grant whose transaction
// did not commit.
void RevokeAccessThroughService(const std::string& ASessionHandle, const std::string& AObjectGUID);
// Whether the object's access list holds any entry, asked under the session.
bool AccessListHasEntriesOnService(const std::string& ASessionHandle, const std::string& AObjectGUID);
// Grants the organisation the rights on the object ("Quarn" objects), under the session.
void GrantOrganisationAccessThroughService(const std::string& ASessionHandle, const std::string& AObjectGUID,
                                           const std::string& AOrganisationGUID, int32_t AAccessRights);
// The object's access list, asked under the session.
std::vector<TAccessListEntry> AccessListEntriesOnService(const std::string& ASessionHandle,
                                                         const std::string& AObjectGUID);

// Installs them when Services/SecurityServiceURL is set, removes them otherwise.
void InstallSecurityServiceHooks();
void RemoveSecurityServiceHooks();

}  // namespace quarn
