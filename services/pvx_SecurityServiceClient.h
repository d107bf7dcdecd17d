// The thin client through which the server calls the security service, and where the
// service is.
//
// Every client operation calls the proxy (services/pvx_SecurityService.h) and then asserts
// the SOAP outcome: a fault answered by the service raises "Remote error: <fault string>
// (<URL>)" (code 611, level error); a failed exchange raises in the SOAP client.
//
// The URL: a template (cSecurityServiceURL until start-up sets the configured one with
// SetSecurityServiceUrl) resolved by TXApp::ResolveURL when a client is made. The built-in
// template names its host under the catalog's website domain, so it names a service only
// when the catalog has one; otherwise, and when the template has been cleared, no security
// service is configured: SecurityServiceConfigured() is false, and making a client raises
// cSecurityServiceURLNotSet without sending anything anywhere.
//
//   TSecurityServiceClient client;          // raises when no service is configured
//   client.SetSessionID(request.SessionHandle);
//   client.GrantAccessToPublic(guid, std::string(cSSObjectType_Quarn), cSSRight_Full);
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/Classes.h"
#include "services/pvx_SecurityService.h"

namespace quarn {

// The built-in template: plain HTTP, a service host under "$domain", path "/?cls=soap".
extern const char* const cSecurityServiceURL;

// Replaces the template, unless `AURL` is empty (then the previous one stays).
void SetSecurityServiceUrl(const std::string& AURL);
// Puts the built-in template back; ClearSecurityServiceUrl leaves none (what the unit's end
// does).
void ResetSecurityServiceUrl();
void ClearSecurityServiceUrl();
// The template as it stands.
std::string SecurityServiceURLTemplate();
// The service's endpoint at this moment: the template resolved, or empty when no service is
// configured (see the top of this file).
std::string ResolvedSecurityServiceURL();
bool SecurityServiceConfigured();

// A new proxy whose URL is ResolvedSecurityServiceURL(); raises cSecurityServiceURLNotSet
// when that is empty.
std::unique_ptr<TSecurityServiceServiceSoapIntf> CreateSecurityServiceIntf();

// The most pages a paged access-list query reads before it gives up.
inline constexpr int cSecurityQueryMaxPages = 1000;

class TSecurityServiceClient : public TObject {
 public:
  // Makes the proxy; raises cSecurityServiceURLNotSet when no service is configured.
  TSecurityServiceClient();
  ~TSecurityServiceClient() override;
  TSecurityServiceClient(const TSecurityServiceClient&) = delete;
  TSecurityServiceClient& operator=(const TSecurityServiceClient&) = delete;

  // The session sent with every call.
  void SetSessionID(const std::string& ASessionID);
  const std::string& SessionID() const { return FIntf->SessionID; }

  void GrantAccessToPublic(const std::string& AObjectGUID, const std::string& AObjectType, int32_t AAccessRights);
  void GrantAccessToPublic(const StringList& AObjectGUIDs, const std::string& AObjectType, int32_t AAccessRights);
  void GrantAccessToOrganization(const std::string& AObjectGUID, const std::string& AObjectType,
                                 const std::string& AOrganisationGUID, int32_t AAccessRights);
  void RevokeAccess(const std::string& AObjectGUID);
  void RevokeAccess(const StringList& AObjectGUIDs);
  void SetAccessRights(const TSS_ACLRightList& ARights, const TSS_ACLObjectList& AObjects);
  void SetAccessRightsList(const TSS_ACLObjectRightList& AObjectRights);
  void AssignAccessRights(const std::string& AParentGUID, const std::string& AObjectGUID,
                          const std::string& AObjectType, TTACLAssignMode AAssignMode);
  void AssignAccessRights(const std::string& AParentGUID, const TSS_ACLObjectList& AObjects,
                          TTACLAssignMode AAssignMode);
  // The object's access list; the caller owns it.
  std::unique_ptr<TSS_ACLList> GetAccessList(const std::string& AObjectGUID);
  // The access lists of the objects, read page by page (see QueryAccessList with a type
  // list); the caller owns the result.
  std::unique_ptr<TSS_ACLList> QueryAccessList(const StringList& AObjectGUIDs, const std::string& AObjectType,
                                               int32_t ABatchSize);
  // Pages are asked for until the service says it is done or sends an empty page. A service
  // that answers a page with the locator it was asked for would send the same position
  // forever: the query keeps that page and stops there (with a warning in the log). One that
  // never ends raises after MaxQueryPages pages.
  std::unique_ptr<TSS_ACLList> QueryAccessList(const StringList& AObjectGUIDs, const StringList& AObjectTypes,
                                               int32_t ABatchSize);
  bool CheckSessionRights(const std::string& AObjectGUID, const std::string& ASessionGUID, int32_t AAccessRights);
  // The answer per object; `ATotalResult` the answer for all of them (false before the
  // call). The caller owns the list.
  std::unique_ptr<TSS_ACLCheckRightsResultList> CheckSessionRightsList(const StringList& AObjectGUIDs,
                                                                       const std::string& ASessionGUID,
                                                                       int32_t AAccessRights, bool& ATotalResult);

  // The proxy, for the operations that have no wrapper here.
  TSecurityServiceServiceSoapIntf& Intf() { return *FIntf; }

  int MaxQueryPages = cSecurityQueryMaxPages;

 private:
  std::unique_ptr<TSecurityServiceServiceSoapIntf> FIntf;
};

}  // namespace quarn
