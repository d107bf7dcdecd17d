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
#include <string_view>
#include <vector>

#include "domain/ConnectionManager.h"  // cAccessControlType_IDSClient
#include "domain/zen_AccessControl.h"
#include "services/pvx_ISRemoteClient.h"

namespace quarn {

class TACLClient;
class TISClient;
class TISUserAccount;

// What a caller is told while the identity service cannot be reached: its session could not
// be checked (the service's address stays in the log).
inline constexpr std::string_view cIdentityServiceUnreachableMessage =
    "The identity service could not be reached, so the session could not be checked; try again in a few seconds "
    "(the server's log has the details).";

class TAccessControl_IDSClient : public TAccessControl_Abstract {
 public:
  // ARequest (not owned) may be nullptr for work outside a request; the identity client is
  // made by CreateISClient (raises when none is configured).
  explicit TAccessControl_IDSClient(TActionRequest* ARequest);
  ~TAccessControl_IDSClient() override;
  const char* ClassName() const override { return "TAccessControl_IDSClient"; }

  // A session the service refuses: AResult says why. The service unreachable raises
  // EServiceUnreachable with cIdentityServiceUnreachableMessage; any other failure (the
  // service's fault, the store's) raises as it came.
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
  // For an administrator: his organisation's account, once the store's record of its users
  // (data/UserOrganisations.h) agrees with the identity service's list of them, made so by
  // this server within cOrganisationUsersMaxAge (RecordOrganisation, at the call's session
  // check); his reads then take the rows of every user the record names as his own, however
  // many there are, at a user's cost. Empty for any other caller, and while the list or the
  // record cannot be had (his reads are then a user's).
  std::string AdministeredOrganisation() override;
  // Whether the user is of that organisation: the store's record by its key; for a user it
  // does not name, the user's own account as the identity service tells it (kept as the user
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
  // Makes the store's record of AAccount's users agree with the identity service's list of
  // them (every page of it) unless this server did so within cOrganisationUsersMaxAge, one
  // request at a time for an organisation; false when the list or the record could not be
  // had (logged; not tried again for cOrganisationRecordRetry).
  bool RecordOrganisation(const std::string& AAccount);

  // The caller's administered organisation, decided once for a session (AdministeredOrganisation).
  bool FOrganisationDecided = false;
  std::string FOrganisation;
};

// How long the store's record of an organisation's users counts once this server made it
// agree with the identity service (the service is the authority: a user it moves to another
// organisation, or removes, is out of the record's organisation within this time), and for
// how many organisations the server keeps that time (an organisation it forgets is made to
// agree again at its next administrator's call).
inline constexpr std::chrono::seconds cOrganisationUsersMaxAge{60};
inline constexpr size_t cMaxKeptOrganisations = 1024;
// After the record could not be made to agree, how long its administrators read as users
// before it is tried again.
inline constexpr std::chrono::seconds cOrganisationRecordRetry{10};
// The bound and the pause in force: those above unless set (a test sets them so that what it
// sees does not depend on the time its steps take).
void SetOrganisationRecordTimes(std::chrono::milliseconds AMaxAge, std::chrono::milliseconds ARetry);
// Forgets when every organisation's record agreed (the next administrator's call of each
// makes it agree again).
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
