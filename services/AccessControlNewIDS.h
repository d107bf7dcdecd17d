// The access-control kind "IDSClient": who the caller is comes from the identity service
// (the session's account with its groups), what the caller may do with shared objects from
// the security service's access lists (through the ACL client).
//
//   TAccessControl_IDSClient         the provider of one request context
//   TAccessControlManager_IDSClient  its manager, registered as "IDSClient"
//   TISClientKWZ                     the identity client of the running server: its
//                                    sign-in sends the password as typed (SecureLogin false)
//                                    in the server mode smJXR, its MD5 digest otherwise
//
// Rights on objects: the caller's own objects and those it administers pass at once; the
// others are asked of the security service in one list check for the request's session.
// The administrator check of server-record updates is CheckAccountAdminRights
// (domain/API_RequestHandlersExt.h).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "domain/ConnectionManager.h"  // cAccessControlType_IDSClient
#include "domain/zen_AccessControl.h"
#include "services/pvx_ISRemoteClient.h"

namespace quarn {

class TACLClient;
class TISClient;
class TISUserAccount;
// The kept users of one organisation (AccessControlNewIDS.cpp).
struct TOrganisationUsers;

class TAccessControl_IDSClient : public TAccessControl_Abstract {
 public:
  // ARequest (not owned) may be nullptr for work outside a request; the identity client is
  // made by CreateISClient (raises when none is configured).
  explicit TAccessControl_IDSClient(TActionRequest* ARequest);
  ~TAccessControl_IDSClient() override;
  const char* ClassName() const override { return "TAccessControl_IDSClient"; }

  void ValidateSession(const std::string& ASessionHandle, ZEN_Result& AResult) override;
  std::string GetCurrentUserGUID() override;
  std::string GetCurrentAccountGUID() override;
  void GetFullNamesForUsers(const TStringList& AUserGUIDs, TStringList& AFullNames) override;
  void ValidateOperation(const std::string& AOperationName, const std::string& AOperationParameters,
                         TAccessControl_ModeSet AModes, ZEN_Result& AResult) override;
  void ValidateAccessList(const ZEN_ObjectList& AList, TAccessControl_ModeSet AModes, ZEN_ResultList& Results) override;
  bool OperationIsAllowed(const std::string& AOperationGUID, ZEN_Object* AObject,
                          TTACLTrusteeType& AOperationTrusteeType) override;
  void UpdateAccessList(ZEN_Object* AObject, ZEN_Result& AResult, TAccessControl_Mode AMode) override;
  bool IsUserInRole(const std::string& Rolename) override;
  bool IsObjectOwner(ZEN_Object* AObject) override;
  // For an object of class ZEN_SpacedObject or a descendant: the caller is an administrator
  // of the organisation of the object's creator (TActionRequest::AdministersObject); false
  // for other objects.
  bool IsObjectAdmin(ZEN_Object* AObject) override;
  void GetCurrentUserGroups(TStringList& AGroups) override;
  // An administrator here administers his own organisation only.
  bool AdministersEveryOrganisation() override { return false; }
  // For an administrator: the active users of his organisation (at most
  // cMaxAdministeredUsers; only those whose account is the caller's); empty for any other
  // caller or when the service does not answer. The list of an organisation is asked of the
  // identity service once for all the server's requests and kept a while
  // (cOrganisationUsersMaxAge, for at most cMaxKeptOrganisations organisations), so that an
  // administrator's call costs a look in it, not a read of his organisation's users.
  std::vector<std::string> AdministeredCreators() override;
  // Whether the user is one of those: a look in the kept list by key; for a user it does
  // not name, the user's own account as the identity service tells it (kept as the user
  // cache keeps it).
  bool IsAdministeredCreator(const std::string& AUserGUID) override;

  TISClient& ISClient() { return *FClient; }
  const TISUserAccount& UserDetails() const { return *FUserDetails; }
  // The ACL client over the security service, made on first use (raises when no security
  // service is configured or the provider has no request). A test may put another in.
  TACLClient& ACLClient();
  void SetACLClient(std::unique_ptr<TACLClient> AClient);

 private:
  std::unique_ptr<TISClient> FClient;
  std::unique_ptr<TACLClient> FACLClient;
  std::unique_ptr<TISUserAccount> FUserDetails;
  TActionRequest* FRequest;
  bool FAdministeredRead = false;
  // The kept users of the caller's organisation (set by AdministeredCreators).
  std::shared_ptr<const TOrganisationUsers> FAdministered;
};

// How many users of his organisation an administrator's reads name as his own (the store's
// reads take them in lists of 1,000).
inline constexpr int32_t cMaxAdministeredUsers = 20000;
// How long the users of an organisation are kept once read, and for how many organisations.
inline constexpr std::chrono::seconds cOrganisationUsersMaxAge{60};
inline constexpr size_t cMaxKeptOrganisations = 64;
// Forgets the kept users of every organisation (the next administrator's call reads them).
void ForgetOrganisationUsers();

class TAccessControlManager_IDSClient : public TAccessControlManager_Abstract {
 public:
  const char* ClassName() const override { return "TAccessControlManager_IDSClient"; }
  // Writes nothing.
  void ExportToIni(TCustomIniFile& AIniFile, const std::string& ASection) override;
  // Reads nothing: ServiceURL becomes the identity service's URL template resolved now.
  void ImportFromIni(const TCustomIniFile& AIniFile, const std::string& ASection) override;
  // "Invalid identity service URL." for a URL that is empty or names no host.
  void TestConnection(ZEN_Result& AResult) override;
  std::unique_ptr<TAccessControl_Abstract> CreateInstance(TActionRequest* ARequest,
                                                          const std::string& AServiceUrl) const override {
    return ClassCreateInstance(ARequest, AServiceUrl);
  }
  // The identity client takes its endpoint from its own configuration, not from AServiceUrl.
  static std::unique_ptr<TAccessControl_Abstract> ClassCreateInstance(TActionRequest* ARequest,
                                                                      const std::string& AServiceUrl);
};

// Registers the kind "IDSClient" (once; also done when the unit loads).
void RegisterIDSClientAccessControl();

class TISSessionClientKWZ : public TISRemoteUserSessionsClient {
 public:
  using TISRemoteUserSessionsClient::TISRemoteUserSessionsClient;
  void DoLogin(const std::string& aUserName, const std::string& aPassword, bool PasswordEncoded,
               TISUserAccount& aUserAccount) override;
};

class TISClientKWZ : public TISRemoteClient {
 public:
  std::unique_ptr<TISUserSessionsClient> UserSessionsClass() override;
};

// Makes TISClientKWZ the class CreateISClient makes (start-up).
void InstallISClientKWZ();

}  // namespace quarn
