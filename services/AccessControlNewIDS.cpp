#include "services/AccessControlNewIDS.h"

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/SystemExceptions.h"
#include "base/SystemExt.h"
#include "base/SystemLog.h"
#include "data/zen_DataSource.h"
#include "domain/AccessListChecks.h"
#include "domain/QuarnConfig.h"
#include "domain/zen_Requests.h"
#include "server/SystemXApp.h"
#include "services/AccessControl.h"
#include "services/pvx_ISCache.h"
#include "services/pvx_ISClient.h"
#include "services/pvx_ISMD5.h"
#include "services/pvx_SecurityServiceClient.h"
#include "services/pvx_IdentityManagerService.h"

namespace quarn {

// ---------------------------------------------------------------------------------------
// The provider.

TAccessControl_IDSClient::TAccessControl_IDSClient(TActionRequest* ARequest)
    : FClient(CreateISClient(nullptr)), FUserDetails(NewUserAccount()), FRequest(ARequest) {
  if (!FClient) RaiseError("No identity client is configured.");
}

TAccessControl_IDSClient::~TAccessControl_IDSClient() = default;

TACLClient& TAccessControl_IDSClient::ACLClient() {
  if (!FACLClient) {
    if (!FRequest) RaiseError("Access lists need a request.");
    FACLClient = std::make_unique<TSecurityServiceACLClient>(*FClient, *FRequest);
  }
  return *FACLClient;
}

void TAccessControl_IDSClient::SetACLClient(std::unique_ptr<TACLClient> AClient) { FACLClient = std::move(AClient); }

void TAccessControl_IDSClient::ValidateSession(const std::string& ASessionHandle, ZEN_Result& AResult) {
  FSessionHandle = ASessionHandle;
  FClient->SessionId = ASessionHandle;
  try {
    FClient->ValidateSession(ASessionHandle, false, *FUserDetails);
    AResult.Success = true;
  } catch (const EPVXClientException& e) {
    AResult.SetError(ExceptionMessage(e));
  } catch (const std::exception& e) {
    Logger().Error(e);
    AResult.SetError(ExceptionMessage(e));
  }
}

std::string TAccessControl_IDSClient::GetCurrentUserGUID() { return FUserDetails->UserID; }

std::string TAccessControl_IDSClient::GetCurrentAccountGUID() { return FUserDetails->AccountID; }

namespace {

// Users the identity service did not know when a session asked for their names (a removed
// creator, say), by session and upper-case user GUID, with the time of the answer. They are
// asked again only cUnknownUserMemory later, so that a page naming such a user does not
// ask the service on each read.
constexpr TDateTime cUnknownUserMemory = 60.0 / 86400.0;  // 60 s
constexpr size_t cMaxUnknownUsers = 10000;

std::mutex gUnknownUsersLock;
std::map<std::string, TDateTime> gUnknownUsers;

std::string UnknownUserKey(const std::string& ASession, const std::string& AUserGUID) {
  return ASession + "|" + UpperCase(AUserGUID);
}

bool RecentlyUnknown(const std::string& AKey, TDateTime ANow) {
  std::lock_guard<std::mutex> lock(gUnknownUsersLock);
  const auto it = gUnknownUsers.find(AKey);
  if (it == gUnknownUsers.end()) return false;
  if (ANow - it->second <= cUnknownUserMemory && ANow >= it->second) return true;
  gUnknownUsers.erase(it);
  return false;
}

void RememberUnknown(const std::vector<std::string>& AKeys, TDateTime ANow) {
  std::lock_guard<std::mutex> lock(gUnknownUsersLock);
  if (gUnknownUsers.size() + AKeys.size() > cMaxUnknownUsers) {
    std::erase_if(gUnknownUsers, [ANow](const auto& e) { return ANow - e.second > cUnknownUserMemory; });
    if (gUnknownUsers.size() + AKeys.size() > cMaxUnknownUsers) gUnknownUsers.clear();
  }
  for (const std::string& key : AKeys) gUnknownUsers[key] = ANow;
}

}  // namespace

// Each user from the user cache where it holds them; the others in one query of the
// service (which fills the cache), except those it recently did not know.
void TAccessControl_IDSClient::GetFullNamesForUsers(const TStringList& AUserGUIDs, TStringList& AFullNames) {
  try {
    const TDateTime now = IdentityCacheNow();
    StringList ask;
    for (const auto& g : AUserGUIDs) {
      if (cUserCacheEnabled) {
        std::unique_ptr<TISUserAccount> cached = NewUserAccount();
        if (UserCache().GetObject(g.Text, *cached)) {
          const std::string line = cached->UserID + "=" + cached->FullName;
          AFullNames.AddObject(line, cached.release());
          continue;
        }
      }
      if (!RecentlyUnknown(UnknownUserKey(FSessionHandle, g.Text), now)) ask.Add(g.Text);
    }
    if (ask.Count() == 0) return;
    std::unique_ptr<TISUserAccounts> users = FClient->UserAccounts().QueryUsers(ask, false);
    if (!users) return;
    std::set<std::string> answered;
    for (const TISUserAccount* u : users->Users) {
      AFullNames.AddObject(u->UserID + "=" + u->FullName, u->Clone().release());
      answered.insert(UpperCase(u->UserID));
    }
    std::vector<std::string> unknown;
    for (const std::string& guid : ask)
      if (!answered.contains(UpperCase(guid))) unknown.push_back(UnknownUserKey(FSessionHandle, guid));
    if (!unknown.empty()) RememberUnknown(unknown, now);
  } catch (const std::exception& e) {
    Logger().Warn(e, "The full names of users could not be read");
  }
}

void TAccessControl_IDSClient::ValidateOperation(const std::string&, const std::string&, TAccessControl_ModeSet,
                                                 ZEN_Result& AResult) {
  AResult.Success = true;
}

void TAccessControl_IDSClient::ValidateAccessList(const ZEN_ObjectList& AList, TAccessControl_ModeSet AModes,
                                                  ZEN_ResultList& Results) {
  const int32_t rights = ModesToAccessRights(AModes);
  TStringList toCheck;
  std::map<std::string, std::vector<int>> indexes;  // upper-case GUID -> results
  for (ZEN_Object* object : AList) {
    auto result = std::make_unique<ZEN_Result>();
    const int index = Results.Add(result.release());
    if (IsObjectOwner(object) || IsObjectAdmin(object)) {
      Results[index]->Success = true;
      Results[index]->Message.clear();
      continue;
    }
    Results[index]->Success = false;
    std::vector<int>& same = indexes[UpperCase(object->GUID)];
    if (same.empty()) toCheck.Add(object->GUID);
    same.push_back(index);
  }
  if (toCheck.Count() == 0) return;
  TACLCheckRightsResultList answers(true);
  ACLClient().CheckRights(toCheck, rights, answers);
  std::vector<bool> answered(static_cast<size_t>(Results.Count()), false);
  for (const TACLCheckRightsResult* answer : answers) {
    const auto it = indexes.find(UpperCase(answer->ObjectGUID));
    if (it == indexes.end()) continue;
    for (int index : it->second) {
      Results[index]->Success = answer->AccessGranted;
      Results[index]->Message = answer->AccessGranted ? std::string() : std::string(cAccessDenied);
      answered[static_cast<size_t>(index)] = true;
    }
  }
  // What the service did not answer for is refused.
  for (const auto& [guid, list] : indexes)
    for (int index : list)
      if (!answered[static_cast<size_t>(index)]) Results[index]->SetError(std::string(cAccessDenied));
}

bool TAccessControl_IDSClient::OperationIsAllowed(const std::string& AOperationGUID, ZEN_Object* AObject,
                                                  TTACLTrusteeType& AOperationTrusteeType) {
  return ACLClient().OperationIsAllowed(AOperationGUID, AObject, *FUserDetails, AOperationTrusteeType);
}

namespace {

// Removes an object's list at the security service, in the given session: a client of its
// own, so that it may run after the request that wrote the list is gone.
void RevokeAccessOf(const std::string& ASessionID, const std::string& AObjectGUID) {
  TSecurityServiceClient client;
  client.SetSessionID(ASessionID);
  client.RevokeAccess(AObjectGUID);
}

}  // namespace

// The service's list follows the store's commit. A new object's list is copied inside the
// transaction (the add fails when the service refuses) and revoked again if the transaction
// surely does not commit, so that no grants stay on a GUID no object holds for a later object
// to take (after a commit whose outcome is unknown the object may be stored, and keeps its
// list; a client that sends its GUID again is refused while the list is there). A deleted object's list is revoked once the delete has committed (inside the
// transaction, a delete that then failed would leave a living object without its list); a
// failure of that is logged. Outside a transaction the store has committed already.
void TAccessControl_IDSClient::UpdateAccessList(ZEN_Object* AObject, ZEN_Result& AResult, TAccessControl_Mode AMode) {
  if (!AObject) return;
  std::string error;
  bool done = true;
  TDataConnection_Abstract* connection = FRequest ? &FRequest->Connection() : nullptr;
  if (AMode == eAccessControlMode_Create) {
    const std::string parent = AObject->ParentGUID();
    // Without a parent there is no list to copy, and nothing to ask the service.
    if (!parent.empty()) {
      done = ACLClient().AddACLEntries(AObject->GUID, parent, error);
      if (done && connection)
        connection->RunIfSurelyNotCommitted([session = FClient->SessionId, guid = AObject->GUID] {
          RevokeAccessOf(session, guid);
        });
    }
  } else if (AMode == eAccessControlMode_Delete) {
    if (connection && connection->IsInTransaction()) {
      ACLClient();  // a request without a security service fails here, before the commit
      connection->RunAfterCommit([session = FClient->SessionId, guid = AObject->GUID] {
        RevokeAccessOf(session, guid);
      });
    } else {
      done = ACLClient().RemoveACLEntries(AObject->GUID, error);
    }
  }
  if (!done) AResult.SetError(error);
}

bool TAccessControl_IDSClient::IsUserInRole(const std::string& Rolename) {
  return FUserDetails->IsUserInGroupByName(Rolename);
}

bool TAccessControl_IDSClient::IsObjectOwner(ZEN_Object* AObject) {
  // Nobody owns an object while no user is signed in.
  const std::string user = GetCurrentUserGUID();
  return AObject && !user.empty() && AObject->CreatedByGUID == user;
}

bool TAccessControl_IDSClient::IsObjectAdmin(ZEN_Object* AObject) {
  if (!AObject || !AObject->InheritsFrom(ZEN_SpacedObject::StaticClassInfo())) return false;
  // An administrator administers the objects of his own organisation, not every one's.
  return FRequest && FRequest->AdministersObject(*AObject);
}

// The users of an organisation as its administrators' calls use them, kept for every
// request of the server.
struct TOrganisationUsers {
  std::vector<std::string> Users;        // as the service gave them
  std::unordered_set<std::string> Keys;  // the same in upper case
  std::chrono::steady_clock::time_point Read;
};

namespace {

std::mutex gOrganisationsLock;
std::map<std::string, std::shared_ptr<const TOrganisationUsers>> gOrganisations;  // by upper-case account

std::shared_ptr<const TOrganisationUsers> KeptOrganisationUsers(const std::string& AAccount) {
  std::lock_guard<std::mutex> lock(gOrganisationsLock);
  auto it = gOrganisations.find(UpperCase(AAccount));
  if (it == gOrganisations.end() || std::chrono::steady_clock::now() - it->second->Read >= cOrganisationUsersMaxAge)
    return nullptr;
  return it->second;
}

void KeepOrganisationUsers(const std::string& AAccount, std::shared_ptr<const TOrganisationUsers> AUsers) {
  std::lock_guard<std::mutex> lock(gOrganisationsLock);
  gOrganisations[UpperCase(AAccount)] = std::move(AUsers);
  while (gOrganisations.size() > cMaxKeptOrganisations) {
    auto oldest = gOrganisations.begin();
    for (auto it = gOrganisations.begin(); it != gOrganisations.end(); ++it)
      if (it->second->Read < oldest->second->Read) oldest = it;
    gOrganisations.erase(oldest);
  }
}

}  // namespace

void ForgetOrganisationUsers() {
  std::lock_guard<std::mutex> lock(gOrganisationsLock);
  gOrganisations.clear();
}

std::vector<std::string> TAccessControl_IDSClient::AdministeredCreators() {
  if (!FAdministeredRead) {
    FAdministeredRead = true;
    const std::string account = GetCurrentAccountGUID();
    if (account.empty() || !IsAdminUser()) return {};
    FAdministered = KeptOrganisationUsers(account);
    if (!FAdministered) {
      try {
        std::unique_ptr<TISUserAccounts> users =
            FClient->UserAccounts().QueryUsers("*", account, false, cMaxAdministeredUsers);
        if (users) {
          auto kept = std::make_shared<TOrganisationUsers>();
          kept->Read = std::chrono::steady_clock::now();
          // Only the users the service says are of the caller's account.
          for (const TISUserAccount* u : users->Users)
            if (u && !u->UserID.empty() && SameText(u->AccountID, account) &&
                static_cast<int32_t>(kept->Users.size()) < cMaxAdministeredUsers &&
                kept->Keys.insert(UpperCase(u->UserID)).second)
              kept->Users.push_back(u->UserID);
          KeepOrganisationUsers(account, kept);
          FAdministered = std::move(kept);
        }
      } catch (const std::exception& e) {
        Logger().Warn(e, "The users of the administered organisation could not be read");
      }
    }
  }
  return FAdministered ? FAdministered->Users : std::vector<std::string>();
}

bool TAccessControl_IDSClient::IsAdministeredCreator(const std::string& AUserGUID) {
  if (AUserGUID.empty()) return false;
  AdministeredCreators();
  if (!FAdministered) return false;
  if (FAdministered->Keys.contains(UpperCase(AUserGUID))) return true;
  // A user the kept list does not name (of an organisation larger than the list, one who
  // joined since it was read, or of another organisation): his own account tells, as the
  // identity service gives it (and the user cache keeps it).
  // A user the service did not know is not asked again for a while (RecentlyUnknown).
  const std::string key = UnknownUserKey(FSessionHandle, AUserGUID);
  const TDateTime now = IdentityCacheNow();
  if (RecentlyUnknown(key, now)) return false;
  try {
    StringList ask;
    ask.Add(AUserGUID);
    std::unique_ptr<TISUserAccounts> users = FClient->UserAccounts().QueryUsers(ask, false);
    if (users)
      for (const TISUserAccount* u : users->Users)
        if (u && SameText(u->UserID, AUserGUID)) return SameText(u->AccountID, GetCurrentAccountGUID());
    RememberUnknown({key}, now);
  } catch (const std::exception& e) {
    Logger().Warn(e, "The organisation of a user could not be read");
  }
  return false;
}

void TAccessControl_IDSClient::GetCurrentUserGroups(TStringList& AGroups) {
  AGroups.Clear();
  for (const TISParameters* group : FUserDetails->Groups->Records) {
    std::string id = group->Parameters("GroupID");
    if (!id.empty()) AGroups.Add(std::move(id));
  }
}

// ---------------------------------------------------------------------------------------
// The manager.

void TAccessControlManager_IDSClient::ExportToIni(TCustomIniFile&, const std::string&) {}

void TAccessControlManager_IDSClient::ImportFromIni(const TCustomIniFile&, const std::string&) {
  ServiceURL = XApp().ResolveURL(cISUrl());
}

void TAccessControlManager_IDSClient::TestConnection(ZEN_Result& AResult) {
  if (ServiceURL.empty() || IdentityServiceURLHost(ServiceURL).empty()) {
    AResult.SetError(cISInvalidURL);
    return;
  }
  AResult.Success = true;
}

std::unique_ptr<TAccessControl_Abstract> TAccessControlManager_IDSClient::ClassCreateInstance(TActionRequest* ARequest,
                                                                                              const std::string&) {
  return std::make_unique<TAccessControl_IDSClient>(ARequest);
}

void RegisterIDSClientAccessControl() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterAccessControlManager(std::string(cAccessControlType_IDSClient),
                                 AccessControlManagerClassOf<TAccessControlManager_IDSClient>());
  });
}

// ---------------------------------------------------------------------------------------
// The identity client of the running server.

void TISSessionClientKWZ::DoLogin(const std::string& aUserName, const std::string& aPassword, bool PasswordEncoded,
                                  TISUserAccount& aUserAccount) {
  WithContext("TSoapServerUserSessionsClient.DoLogin", {{"aUserName", aUserName}}, [&] {
    auto& remote = dynamic_cast<TISRemoteClient&>(Owner());
    std::unique_ptr<TIdentityManagerServiceSoapIntf> intf = remote.CreateRemoteIntf();
    std::string password = aPassword;
    bool secure = true;
    if (!PasswordEncoded) {
      if (ZentakQuarnConfig().GetServerMode() == smJXR)
        secure = false;
      else
        password = String_MD5Digest(aPassword);
    }
    TIDS_LoginResult* result = intf->Login(aUserName, password, secure);
    if (!intf->FaultString().empty()) RaiseError(intf->FaultString(), 0, llError);
    if (result) AccountSetterclass().SetUserAccount_FromLoginResult(&remote, aUserAccount, *result);
  });
}

std::unique_ptr<TISUserSessionsClient> TISClientKWZ::UserSessionsClass() {
  return std::make_unique<TISSessionClientKWZ>(this);
}

void InstallISClientKWZ() { ISClientClass = &ISClientFactory<TISClientKWZ>; }

}  // namespace quarn
