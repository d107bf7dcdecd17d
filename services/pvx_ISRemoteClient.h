// The identity client of the server: TISClient (services/pvx_ISClient.h) over the outside
// identity service, through the proxy of services/pvx_IdentityManagerService.h, and the
// conversions between the service's records (TIDS_*) and the identity records (TIS*).
//
// Every operation makes a proxy of its own (CreateRemoteIntf), calls one service
// operation, raises its own text followed by the service's fault text when the service
// answered a fault, converts the reply and frees the proxy. The caching stays in the
// TISClient layer: the operations here are its Do operations and hooks.
//
// The service's URL is the template cISUrl() resolved at each call. A URL that names no host
// is never called: the call raises cISInvalidURL.
//
// When this unit is loaded, ISClientClass makes TISRemoteClient (InstallISRemoteClient).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "services/pvx_ISClient.h"
#include "services/pvx_IdentityManagerService.h"

namespace quarn {

class TISRemoteClient;

extern const char* const cISInvalidURL;  // "Invalid identity service URL."
// The most pages a paged query reads; a service that pages on and on is cut off there.
inline constexpr int cISQueryMaxPages = 1000;

// ---------------------------------------------------------------------------------------
// Conversions.

// Service records into identity records. Each operation reaches the others through the
// object it was called on, so a descendant that overrides one changes every conversion that
// uses it.
class TISRemoteAccountSetter : public TObject {
 public:
  // The user's fields into the account. LastLoginDate becomes the current UTC time; an empty
  // Username becomes the e-mail address, an empty FullName "FirstName LastName" trimmed;
  // Parameters are replaced, Groups appended. SessionID, Password, PasswordExpired and
  // AllowedFeatures stay as they were.
  virtual void SetUserAccount_FromUser(TISRemoteClient* aRemoteISClient, TISUserAccount& aUserAccount,
                                       const TIDS_User& aValue) const;
  // The login result's user, then its session, LastUseDate as LastLoginDate and its
  // AllowedFeatures; PasswordExpired becomes false.
  virtual void SetUserAccount_FromLoginResult(TISRemoteClient* aRemoteISClient, TISUserAccount& aUserAccount,
                                              const TIDS_LoginResult& aValue) const;
  // The account's fields, its parameters (replaced), groups (appended) and users (appended as
  // new accounts).
  virtual void SetOrgAccount_FromAccount(TISRemoteClient* aRemoteISClient, TISOrgAccount& aAccount,
                                         const TIDS_Account& aValue) const;

  static const TISRemoteAccountSetter& Instance();
};

class TISRemoteSpaceSetter : public TObject {
 public:
  // The space's fields and parameters text; its tools are appended as new tools.
  virtual void SetSpace_FromIDSSpace(TISRemoteClient* aRemoteISClient, TISSpace& aSpace,
                                     const TIDS_Space& aValue) const;

  static const TISRemoteSpaceSetter& Instance();
};

// Dest emptied, then one new pair per source pair, in order.
void CopyParametersFromIDS(const TIDS_Parameters& Source, TISParameters& Dest);
void CopyParametersToIDS(const TISParameters& Source, TIDS_Parameters& Dest);
// One new parameter set per source set, appended (Dest is not emptied).
void CopyAssets(const TIDS_Assets& Source, TISAssets& Dest);

// The records the account operations send; fields not named keep their construction values.
std::unique_ptr<TIDS_CreateUser> CreateUserRecordOf(const TISUserAccount& UserAccount);
std::unique_ptr<TIDS_User> AddUserRecordOf(const TISUserAccount& UserAccount);
std::unique_ptr<TIDS_User> UpdateUserRecordOf(const TISUserAccount& UserAccount);
std::unique_ptr<TIDS_Account> UpdateAccountRecordOf(const TISOrgAccount& OrgAccount);

// ---------------------------------------------------------------------------------------
// The client.

class TISRemoteUserAccountsClient : public TISUserAccountsClient {
 public:
  using TISUserAccountsClient::TISUserAccountsClient;

  void ResetPassword(const std::string& aUserName, std::string& aEmail) override;
  void ChangePassword(const std::string& aNewPassword) override;
  void DoQueryFullUserDetails(const std::string& UserID, TISUserAccount& UserAccount) override;
  void DoGetUserAccount(TISUserAccount& UserAccount, bool DontUseCache) override;
  void DoGetOrgAccount(TISOrgAccount& OrgAccount, bool DontUseCache) override;
  std::unique_ptr<TISUserAccounts> DoQueryUsers(const StringList& Guids) override;
  std::unique_ptr<TISOrgAccounts> DoQueryOrganisations(const StringList& Guids) override;
  using TISUserAccountsClient::QueryUsers;
  std::unique_ptr<TISUserAccounts> QueryUsers(const std::string& Query, const std::string& AccountID, TBoolean Exact,
                                              int32_t MaxCount) override;
  std::unique_ptr<TISAssets> QueryGroups(const StringList& aGroupGUIDs) override;
  std::unique_ptr<TISAssets> QueryGroups(const std::string& OrganisationGUID) override;
  void DeactivateUserAccount(const std::string& UserID) override;
  void DeleteUserAccount(const std::string& UserID) override;
  void LogoutUserAccount(const std::string& UserID) override;
  std::string CreateUserAccount(TISUserAccount& UserAccount) override;
  bool AddUserAccount(TISUserAccount& UserAccount, std::string& aUserId) override;
  void ActivateUserAccount(const std::string& aUserID, const std::string& aNewPassword,
                           const std::string& aProfilePicture, const std::string& aCustomMessage) override;
  void UpdateUserAccount(TISUserAccount& UserAccount) override;
  void UpdateOrgAccount(TISOrgAccount& OrgAccount) override;
  int32_t GainReputationPoints(const std::string& AccountID, int32_t Points) override;
  int32_t SpendReputationPoints(const std::string& AccountID, int32_t Points) override;
  int32_t GainReputationPointsForUser(const std::string& UserID, int32_t Points) override;
  int32_t SpendReputationPointsForUser(const std::string& UserID, int32_t Points) override;
  bool CreateGroup(const std::string& aGroupName, std::string& aGroupId) override;
  bool DeleteGroup(const std::string& aGroupId) override;
  bool UpdateGroup(const std::string& aGroupId, const std::string& aGroupName) override;
  bool AddUsersToGroup(const std::string& aGroupId, const std::string& aUserIds) override;
  bool RemoveUsersFromGroup(const std::string& aGroupId, const std::string& aUserIds) override;
  bool AddUserToGroups(const std::string& aUserID, const std::string& aGroupIds) override;
  bool RemoveUserFromGroups(const std::string& aUserID, const std::string& aGroupIds) override;

  virtual const TISRemoteAccountSetter& AccountSetterclass() const { return TISRemoteAccountSetter::Instance(); }

  // The paged queries: every page of the service appended to AResult (what was appended
  // stays there when a page fails). A query ends when the service says it is done, sends an
  // empty page or a locator that does not move on, when the page size BatchSize minus the
  // locator reaches 0, or after cISQueryMaxPages pages.
  void DoQueryUsers(const TIDS_UserFilter& Filter, int32_t BatchSize, TISUserAccounts& AResult);
  void DoQueryOrganisations(const TIDS_AccountFilter& Filter, int32_t BatchSize, TISOrgAccounts& AResult);
  std::unique_ptr<TISAssets> DoQueryGroups(const TIDS_GroupFilter& Filter);

  // Fills the filter from a query text ("UserName=ann|Email=a@b|UserIds=G1,G2", or "*");
  // false when it names nothing to look for.
  static bool PrepareQuery(TIDS_UserFilter& Filter, const std::string& Query);

 private:
  TISRemoteClient& Remote() const;
};

class TISRemoteUserSessionsClient : public TISUserSessionsClient {
 public:
  using TISUserSessionsClient::TISUserSessionsClient;

  void DoLogin(const std::string& aUserName, const std::string& aPassword, bool PasswordEncoded,
               TISUserAccount& aUserAccount) override;
  void DoLogout() override;
  void DoGetSessionInfo(TISUserAccount& aUserAccount, bool DontUseCache) override;
  std::string DoGetUserIDBySession() override;
  void DoAddISEvent(const std::string& aEventKind) override;

  virtual const TISRemoteAccountSetter& AccountSetterclass() const { return TISRemoteAccountSetter::Instance(); }

 private:
  TISRemoteClient& Remote() const;
};

// These report a fault in their result instead of raising.
class TISRemoteUserSpacesClient : public TISUserSpacesClient {
 public:
  using TISUserSpacesClient::TISUserSpacesClient;

  bool DoGetUserSpaces(TISSpaces& aSpaces) override;
  bool DoGetSpace(const std::string& SpaceID, TISSpace& aSpace) override;
  bool DoGetSpaceByDomain(const std::string& Domain, TISSpace& aSpace) override;

  virtual const TISRemoteSpaceSetter& SpaceSetterClass() const { return TISRemoteSpaceSetter::Instance(); }

 private:
  TISRemoteClient& Remote() const;
};

class TISRemoteClient : public TISClient {
 public:
  TISRemoteClient();

  // The APIVersion of every request ("3.0").
  std::string RequestAPIVersion;

  std::unique_ptr<TISUserAccountsClient> UserAccountsClass() override;
  std::unique_ptr<TISUserSessionsClient> UserSessionsClass() override;
  std::unique_ptr<TISUserSpacesClient> UserSpacesClass() override;
  // TestConnection; a fault raises "Failed to check connection: " + the fault.
  void CheckConnection() override;

  // A new proxy for the service at cISUrl() resolved now, with RequestAPIVersion. Raises
  // cISInvalidURL when the URL names no host. The caller owns it.
  virtual std::unique_ptr<TIdentityManagerServiceSoapIntf> CreateRemoteIntf();
};

// Makes ISClientClass create TISRemoteClient (done when this unit is loaded).
void InstallISRemoteClient();

// The host a URL names ("" when it names none): what comes after "scheme://" up to the
// path, without user information and port.
std::string IdentityServiceURLHost(const std::string& AURL);
// A warning for the log when the resolved identity-service URL sends passwords and sessions
// in plain HTTP to another machine (empty when there is nothing to warn about). Start-up
// logs it through WarnAboutIdentityServiceURL.
std::string IdentityServiceURLWarning(const std::string& AResolvedURL);
void WarnAboutIdentityServiceURL();

}  // namespace quarn
