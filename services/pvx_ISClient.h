// The identity client: the records that carry users, organisations, spaces and their tools
// through the server, and the client facade TISClient over the outside identity service.
//
// The server keeps no users, organisations, groups, spaces or sessions of its own. TISClient
// and its three groups (sessions, accounts, spaces) are a caching layer without transport:
// every operation that needs the service is a virtual Do operation (or one whose base does
// nothing) that the remote client overrides; the operations here answer from the identity
// caches (services/pvx_ISCache.h), fill them with what the service answered, and invalidate
// them when accounts change.
//
// Records. Every member object is owned. Booleans travel in JSON as the numbers 0 and 1.
// A cached or answered account never carries its Password (see ClearPasswords).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/Classes.h"
#include "base/SystemSerialiser.h"
#include "base/TypedList.h"

namespace quarn {

class TISParameter;
class TISParameters;
class TISUserAccount;
class TISOrgAccount;
class TISSpace;
class TISTool;

QUARN_TYPED_LIST(TISParameterList, TISParameter*, "_TISParameterList", "TISParameter");
QUARN_TYPED_LIST(TISParametersList, TISParameters*, "_TISParametersList", "TISParameters");
QUARN_TYPED_LIST(TISUserAccountList, TISUserAccount*, "_TISUserAccountList", "TISUserAccount");
QUARN_TYPED_LIST(TISOrgAccountList, TISOrgAccount*, "_TISOrgAccountList", "TISOrgAccount");
QUARN_TYPED_LIST(TISSpaceList, TISSpace*, "_TISSpaceList", "TISSpace");
QUARN_TYPED_LIST(TISToolList, TISTool*, "_TISToolList", "TISTool");

// ---------------------------------------------------------------------------------------
// Records.

// One name=value pair.
class TISParameter : public TSerializable {
  QUARN_CLASS(TISParameter, TSerializable)
 public:
  std::string Name;
  std::string Value;
};

// A set of parameters.
class TISParameters : public TSerializable {
  QUARN_CLASS(TISParameters, TSerializable)
 public:
  TISParameterList Records{true};

  void Add(TISParameter* aItem) { Records.Add(aItem); }
  void Clear(bool aFreeObjects = true);
  int Count() const { return Records.Count(); }
  // The first parameter named aName (ignoring case), or nullptr.
  TISParameter* Find(const std::string& aName) const;
  // That parameter's Value, or "" when there is none.
  std::string Parameters(const std::string& aName) const;
  static std::unique_ptr<TISParameter> NewParameter() { return std::make_unique<TISParameter>(); }
};

// One parameter set per group, as the identity service gives it.
class TISAssets : public TSerializable {
  QUARN_CLASS(TISAssets, TSerializable)
 public:
  TISParametersList Records{true};

  void Add(TISParameters* aItem) { Records.Add(aItem); }
  void Clear(bool aFreeObjects = true);
  int Count() const { return Records.Count(); }
  // The set at aIndex, or nullptr when the index is out of range.
  TISParameters* Assets(int aIndex) const;
  static std::unique_ptr<TISParameters> NewParameters() { return std::make_unique<TISParameters>(); }
};

class TISUserAccount : public TSerializable {
  QUARN_CLASS(TISUserAccount, TSerializable)
 public:
  TISUserAccount();

  std::string SessionID;  // the session the account was obtained through
  std::string UserID;     // key of the user cache
  std::string AccountID;  // the user's organisation
  std::string Username;
  std::string Domain;
  std::string Password;
  std::string FirstName;
  std::string LastName;
  std::string FullName;
  std::string Organisation;
  TBoolean PrimaryAdministrator = false;
  std::string Email;
  TBoolean PasswordExpired = false;
  TDateTime LastLoginDate = 0;  // the current UTC time when created
  TDateTime LastModifiedDate = 0;
  std::unique_ptr<TISParameters> Parameters = std::make_unique<TISParameters>();
  // One parameter set per group; this server reads "Name", "GroupId" and "AccountID".
  std::unique_ptr<TISAssets> Groups = std::make_unique<TISAssets>();
  TStringList AllowedFeatures;  // carried, not interpreted

  // Whether a group of this account's own organisation has that "Name" (or "GroupId"),
  // ignoring case; groups of other organisations never count.
  bool IsUserInGroupByName(const std::string& GroupName) const;
  bool IsUserInGroupById(const std::string& GroupId) const;
};

class TISUserAccounts : public TSerializable {
  QUARN_CLASS(TISUserAccounts, TSerializable)
 public:
  TISUserAccountList Users{true};

  void Add(TISUserAccount* aItem) { Users.Add(aItem); }
  void Clear(bool aFreeObjects = true);
  int Count() const { return Users.Count(); }
};

class TISOrgAccount : public TSerializable {
  QUARN_CLASS(TISOrgAccount, TSerializable)
 public:
  std::string SessionID;
  std::string AccountID;  // key of the organisation cache
  std::string AccountName;
  std::string Site;
  std::unique_ptr<TISParameters> Parameters = std::make_unique<TISParameters>();
  std::unique_ptr<TISAssets> Groups = std::make_unique<TISAssets>();
  std::unique_ptr<TISUserAccounts> UserAccounts = std::make_unique<TISUserAccounts>();

  // Everything but SessionID, which the target keeps.
  void CopyTo(TSerializable& aTarget) const override;
};

// Only passed between the client and the organisation cache: nothing of it is serialised.
class TISOrgAccounts : public TSerializable {
  QUARN_CLASS(TISOrgAccounts, TSerializable)
 public:
  TISOrgAccountList Organisations{true};

  void Add(TISOrgAccount* aItem) { Organisations.Add(aItem); }
  void Clear(bool aFreeObjects = true);
  int Count() const { return Organisations.Count(); }
};

class TISTool : public TSerializable {
  QUARN_CLASS(TISTool, TSerializable)
 public:
  std::string ToolID;
  std::string Name;
  std::string URL;
  std::string Category;
  int32_t Order = 0;
  int32_t Visibility = 0;
  std::string Language;
  std::string SpaceID;
  TBoolean IsFooterItem = false;
  std::string Parameters;
};

class TISTools : public TSerializable {
  QUARN_CLASS(TISTools, TSerializable)
 public:
  TISToolList Tools{true};

  void Add(TISTool* aItem) { Tools.Add(aItem); }
  void Clear(bool aFreeObjects = true);
  int Count() const { return Tools.Count(); }
  static std::unique_ptr<TISTool> NewTool() { return std::make_unique<TISTool>(); }
};

class TISSpace : public TSerializable {
  QUARN_CLASS(TISSpace, TSerializable)
 public:
  std::string SpaceID;
  std::string Name;
  TBoolean IsPublic = true;
  std::string Domain;
  std::string AccountID;
  std::string GroupID;
  std::string ParentSpaceID;
  std::string DefaultLanguage;
  // Comma-separated name=value pairs ("CookieBase" among them).
  std::string Parameters;
  std::unique_ptr<TISTools> Tools = std::make_unique<TISTools>();
};

class TISSpaces : public TSerializable {
  QUARN_CLASS(TISSpaces, TSerializable)
 public:
  TISSpaceList Spaces{true};

  void Add(TISSpace* aItem) { Spaces.Add(aItem); }
  void Clear(bool aFreeObjects = true);
  int Count() const { return Spaces.Count(); }
  static std::unique_ptr<TISSpace> NewSpace() { return std::make_unique<TISSpace>(); }
};

// The classes through which account records are made (TISUserAccount and TISOrgAccount
// unless start-up sets a descendant); set during start-up only.
extern TSerializableClass ISUserAccountClass;
extern TSerializableClass ISOrgAccountClass;

std::unique_ptr<TISUserAccount> NewUserAccount();
std::unique_ptr<TISOrgAccount> NewOrgAccount();
std::unique_ptr<TISUserAccounts> NewUserAccounts();
std::unique_ptr<TISOrgAccounts> NewOrgAccounts();
std::unique_ptr<TISSpace> NewSpace();
std::unique_ptr<TISSpaces> NewSpaces();
std::unique_ptr<TISTool> NewTool();
std::unique_ptr<TISParameter> NewParameter();
std::unique_ptr<TISParameters> NewParameters();

// ---------------------------------------------------------------------------------------
// The client.

class TISClient;

// Base of the three operation groups: they act for their owner's session.
class TAbstractISInterfaceClient : public TObject {
 public:
  explicit TAbstractISInterfaceClient(TISClient* aOwner) : FOwner(aOwner) {}
  TAbstractISInterfaceClient(const TAbstractISInterfaceClient&) = delete;
  TAbstractISInterfaceClient& operator=(const TAbstractISInterfaceClient&) = delete;

  TISClient& Owner() const { return *FOwner; }
  const std::string& SessionId() const;

 protected:
  TISClient* FOwner;  // not owned
};

// Sign-in, sign-out and session lookups. PasswordEncoded says that aPassword already is
// the MD5 digest of the password.
class TISUserSessionsClient : public TAbstractISInterfaceClient {
 public:
  using TAbstractISInterfaceClient::TAbstractISInterfaceClient;

  // The service calls (bases: "Sign in failed!", nothing, "Failed to get session: <id>",
  // "", nothing).
  virtual void DoLogin(const std::string& aUserName, const std::string& aPassword, bool PasswordEncoded,
                       TISUserAccount& aUserAccount);
  virtual void DoLogout();
  virtual void DoGetSessionInfo(TISUserAccount& aUserAccount, bool DontUseCache);
  virtual std::string DoGetUserIDBySession();
  virtual void DoAddISEvent(const std::string& aEventKind);

  // DoLogin, then the session goes into the sessions cache under the account's SessionID.
  // The client's own SessionId does not change.
  virtual void Login(const std::string& aUserName, const std::string& aPassword, bool PasswordEncoded,
                     TISUserAccount& aUserAccount);
  // DoLogout, then the session leaves the cache.
  virtual void Logout();
  // The account of the client's session: from the cache unless DontUseCache, else from the
  // service (an answer for another session raises "Bad Session ID! ..." and is not cached).
  virtual void GetSessionInfo(TISUserAccount& aUserAccount, bool DontUseCache);
  // The user of the client's session; "" when it is not cached (and the cache may answer).
  virtual std::string GetUserIDBySession(bool DontUseCache);
};

// Accounts, organisations and groups. The hooks (Activate..., Deactivate..., Delete...,
// Logout..., Update...) only keep the caches right: an implementation calls the service and
// the base operation.
class TISUserAccountsClient : public TAbstractISInterfaceClient {
 public:
  using TAbstractISInterfaceClient::TAbstractISInterfaceClient;

  virtual void DoGetUserAccount(TISUserAccount& UserAccount, bool DontUseCache);  // raises
  virtual void DoGetOrgAccount(TISOrgAccount& OrgAccount, bool DontUseCache);     // raises
  virtual void DoQueryFullUserDetails(const std::string& UserID, TISUserAccount& UserAccount);  // raises
  virtual std::unique_ptr<TISUserAccounts> DoQueryUsers(const StringList& Guids);          // nullptr
  virtual std::unique_ptr<TISOrgAccounts> DoQueryOrganisations(const StringList& Guids);   // nullptr
  virtual std::string GetApplicationInstanceId();  // the catalog's node identifier
  virtual void ResetPassword(const std::string& aUserName, std::string& aEmail);
  virtual void ChangePassword(const std::string& aNewPassword);
  virtual void GetUserAccount(TISUserAccount& UserAccount, bool DontUseCache);
  virtual void GetOrgAccount(TISOrgAccount& OrgAccount, bool DontUseCache);
  virtual void ActivateUserAccount(const std::string& aUserID, const std::string& aNewPassword,
                                   const std::string& aProfilePicture, const std::string& aCustomMessage);
  // Drops the user's sessions and the user's cache entry; nothing is stored here (the
  // caller's record is not what the service holds until it accepted it).
  virtual void UpdateUserAccount(TISUserAccount& UserAccount);
  virtual std::string CreateUserAccount(TISUserAccount& UserAccount);  // the new user's id
  virtual bool AddUserAccount(TISUserAccount& UserAccount, std::string& aUserId);
  virtual void DeactivateUserAccount(const std::string& UserID);
  virtual void DeleteUserAccount(const std::string& UserID);
  virtual void LogoutUserAccount(const std::string& UserID);
  virtual void QueryFullUserDetails(const std::string& UserID, TISUserAccount& UserAccount, bool aCheckCache);
  // The caller owns the answer (nullptr when neither cache nor service gave one).
  virtual std::unique_ptr<TISUserAccounts> QueryUsers(const StringList& Guids, bool DontUseCache);
  // Exact may be nil (TBoolean::Nil()) and then goes to the service as such.
  virtual std::unique_ptr<TISUserAccounts> QueryUsers(const std::string& Query, const std::string& AccountID,
                                                      TBoolean Exact, int32_t MaxCount);
  virtual std::unique_ptr<TISOrgAccounts> QueryOrganisations(const StringList& Guids);
  virtual std::unique_ptr<TISAssets> QueryGroups(const StringList& aGroupGUIDs);
  virtual std::unique_ptr<TISAssets> QueryGroups(const std::string& OrganisationGUID);
  virtual int32_t GainReputationPoints(const std::string& AccountID, int32_t Points);
  virtual int32_t SpendReputationPoints(const std::string& AccountID, int32_t Points);
  virtual int32_t GainReputationPointsForUser(const std::string& UserID, int32_t Points);
  virtual int32_t SpendReputationPointsForUser(const std::string& UserID, int32_t Points);
  virtual bool CreateGroup(const std::string& aGroupName, std::string& aGroupId);
  virtual bool DeleteGroup(const std::string& aGroupId);
  virtual bool UpdateGroup(const std::string& aGroupId, const std::string& aGroupName);
  virtual bool AddUsersToGroup(const std::string& aGroupId, const std::string& aUserIds);
  virtual bool RemoveUsersFromGroup(const std::string& aGroupId, const std::string& aUserIds);
  virtual bool AddUserToGroups(const std::string& aUserID, const std::string& aGroupIds);
  virtual bool RemoveUserFromGroups(const std::string& aUserID, const std::string& aGroupIds);
  // Drops the organisation's cache entry; nothing is stored here.
  virtual void UpdateOrgAccount(TISOrgAccount& OrgAccount);

  // One account per GUID from the user cache, or nullptr as soon as one is missing (or the
  // cache is off, or the list is empty). The same for organisations.
  std::unique_ptr<TISUserAccounts> GetUsersFromCache(const StringList& Guids);
  std::unique_ptr<TISOrgAccounts> GetOrganisationsFromCache(const StringList& Guids);

 private:
  // The common part of the Activate/Deactivate/Delete/Logout hooks.
  void DropUser(const char* AContext, const std::string& UserID);
};

// Spaces, cached under "Session" + session id, "Space" + space id, "Domain" + domain.
class TISUserSpacesClient : public TAbstractISInterfaceClient {
 public:
  using TAbstractISInterfaceClient::TAbstractISInterfaceClient;

  virtual bool DoGetUserSpaces(TISSpaces& aSpaces);                              // false
  virtual bool DoGetSpace(const std::string& SpaceID, TISSpace& aSpace);          // false
  virtual bool DoGetSpaceByDomain(const std::string& Domain, TISSpace& aSpace);   // false
  virtual bool GetUserSpaces(TISSpaces& aSpaces);
  virtual bool GetSpace(const std::string& SpaceID, TISSpace& aSpace);
  virtual bool GetSpaceByDomain(const std::string& Domain, TISSpace& aSpace);
};

// The facade: one per piece of work (a web-method call, an access-control provider, an
// auto-login), used by one thread at a time.
class TISClient : public TObject {
 public:
  TISClient();
  ~TISClient() override;
  TISClient(const TISClient&) = delete;
  TISClient& operator=(const TISClient&) = delete;

  // The session the client acts for; set by ValidateSession.
  std::string SessionId;

  // Clears every identity cache whose switch is on.
  virtual void InvalidateCache();
  // New groups of the kinds this client uses (each made once, on first use).
  virtual std::unique_ptr<TISUserAccountsClient> UserAccountsClass();
  virtual std::unique_ptr<TISUserSessionsClient> UserSessionsClass();
  virtual std::unique_ptr<TISUserSpacesClient> UserSpacesClass();
  virtual void CheckConnection();
  virtual std::string OwnerAccountId();
  // ValidateSession.
  virtual void ValidateRequest(const std::string& SessionID, bool DontUseCache, TISUserAccount& aUser);

  // Refuses an empty SessionID ("Access denied! Session ID cannot be blank.") before any
  // cache or service access, makes it the client's session, and fills aUser with its
  // account.
  void ValidateSession(const std::string& SessionID, bool DontUseCache, TISUserAccount& aUser);

  TISUserAccountsClient& UserAccounts();
  TISUserSessionsClient& UserSessions();
  TISUserSpacesClient& UserSpaces();

  // Cache feeders (each does nothing while its cache is switched off): an account under
  // its UserID, an organisation under its AccountID.
  void UpdateUser(const TISUserAccount& UserAccount);
  void UpdateUsers(const TISUserAccounts& UserAccounts);
  void UpdateOrganisation(const TISOrgAccount& OrgAccount);
  void UpdateOrganisations(const TISOrgAccounts& OrgAccounts);

 private:
  std::unique_ptr<TISUserAccountsClient> FUserAccounts;
  std::unique_ptr<TISUserSessionsClient> FUserSessions;
  std::unique_ptr<TISUserSpacesClient> FUserSpaces;
};

// The refusal of an empty session id.
extern const char* const cISSessionIDBlank;  // "Access denied! Session ID cannot be blank."

// What CreateISClient makes: a factory of a TISClient descendant (ISClientFactory<T>).
// Set during start-up only; nullptr makes CreateISClient answer nullptr.
using TISClientClass = std::unique_ptr<TISClient> (*)();
template <class T>
std::unique_ptr<TISClient> ISClientFactory() {
  return std::make_unique<T>();
}
extern TISClientClass ISClientClass;

// A new client of ISClientClass (nullptr when unset); aSoapServer is not used. The caller
// owns it.
std::unique_ptr<TISClient> CreateISClient(TObject* aSoapServer);
void DestroyISClient(std::unique_ptr<TISClient>& IsClient);

// The identity service's URL template: plain HTTP, a service host under "$domain", path
// "/?cls=soap" until start-up sets the configured one. Resolved by whoever calls the
// service.
extern const char* const cISUrlDefault;
std::string cISUrl();
// Replaces the template unless AUrl is empty.
void SetIdentityServiceURL(const std::string& AUrl);
// Puts the built-in template back.
void ResetIdentityServiceURL();

// The identity client's part of the services' start: the service URL (AUrl; the built-in
// template stays when it is empty), the session cache on with its 20-second limit, and the
// four cache sweepers running. StopIdentityClient stops and joins the sweepers and puts the
// built-in URL back.
inline constexpr int32_t cStartupMaxSessionTime = 20000;
void StartIdentityClient(const std::string& AUrl);
void StopIdentityClient();

// A password never leaves the identity client: whether a record (an account, an
// organisation with its users, a collection of accounts) holds one, and blanking them all.
bool HasPasswords(const TSerializable& aRecord);
void ClearPasswords(TSerializable& aRecord);

}  // namespace quarn
