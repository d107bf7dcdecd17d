#include "services/AccessControlNewIDS.h"

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "base/SystemExceptions.h"
#include "base/SystemExt.h"
#include "base/SystemLog.h"
#include "base/SystemSoap.h"
#include "data/ConnectionPool.h"
#include "data/UserOrganisations.h"
#include "data/zen_DataSource.h"
#include "domain/AccessListChecks.h"
#include "domain/QuarnConfig.h"
#include "domain/zen_Manager.h"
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
    // A new caller; an administrator's organisation is recorded before his call's work
    // begins (so that it reads the record as it stands after, in any transaction).
    FOrganisationDecided = false;
    FOrganisation.clear();
    AdministeredOrganisation();
  } catch (const EPVXClientException& e) {
    // The session refused: the caller's own error.
    AResult.SetError(ExceptionMessage(e));
  } catch (const std::exception& e) {
    // The server's own failure: logged whole here, told to the caller in the server's words.
    Logger().Error(e);
    if (const EServiceUnreachable* unreachable = ServiceUnreachableOf(e))
      throw EServiceUnreachable(unreachable->Message(), cIdentityServiceUnreachableMessage);
    throw;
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

// ---------------------------------------------------------------------------------------
// The store's record of the administered organisation's users.

namespace {

// What this server knows of one organisation's record in the store: when it last made the
// record agree with the identity service's list (the time the list was asked for), and when
// it last failed to.
struct TOrganisationRecord {
  std::mutex Making;  // held while the record is made to agree; the rest under gRecordsLock
  bool Agreed = false;
  std::chrono::steady_clock::time_point AgreedAt;
  bool Failed = false;
  std::chrono::steady_clock::time_point FailedAt;
};

std::mutex gRecordsLock;
std::map<std::string, std::shared_ptr<TOrganisationRecord>> gRecords;  // by upper-case account
// The bound and the pause after a failure (SetOrganisationRecordTimes), under gRecordsLock.
std::chrono::steady_clock::duration gRecordMaxAge = cOrganisationUsersMaxAge;
std::chrono::steady_clock::duration gRecordRetry = cOrganisationRecordRetry;

// The time within which the record agrees with the service (a lapse of the clock counts as
// out of it).
bool Recent(std::chrono::steady_clock::time_point AAt, std::chrono::steady_clock::time_point ANow,
            std::chrono::steady_clock::duration AAge) {
  return AAt <= ANow && ANow - AAt < AAge;
}

std::shared_ptr<TOrganisationRecord> RecordOf(const std::string& AAccount) {
  std::lock_guard<std::mutex> lock(gRecordsLock);
  const std::string key = UpperCase(AAccount);
  std::shared_ptr<TOrganisationRecord>& record = gRecords[key];
  if (!record) record = std::make_shared<TOrganisationRecord>();
  if (gRecords.size() > cMaxKeptOrganisations) {
    // Those past their bound first, then the one agreed longest ago; a forgotten one is made
    // to agree again at its next administrator's call.
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(gRecords, [&](const auto& e) {
      return e.first != key && !(e.second->Agreed && Recent(e.second->AgreedAt, now, gRecordMaxAge));
    });
    while (gRecords.size() > cMaxKeptOrganisations) {
      auto oldest = gRecords.end();
      for (auto it = gRecords.begin(); it != gRecords.end(); ++it)
        if (it->first != key && (oldest == gRecords.end() || it->second->AgreedAt < oldest->second->AgreedAt))
          oldest = it;
      gRecords.erase(oldest);
    }
  }
  return record;
}

// Whether the record agrees within the bound; ARetryLater: it failed a short while ago.
bool RecordAgrees(const TOrganisationRecord& ARecord, bool& ARetryLater) {
  std::lock_guard<std::mutex> lock(gRecordsLock);
  const auto now = std::chrono::steady_clock::now();
  ARetryLater = ARecord.Failed && Recent(ARecord.FailedAt, now, gRecordRetry);
  return ARecord.Agreed && Recent(ARecord.AgreedAt, now, gRecordMaxAge);
}

std::shared_ptr<TDataSource_Abstract> DataSourceOfServer() {
  const std::shared_ptr<TConnectionManager> manager = GetConnectionManager();
  if (!manager) RaiseError("No store is configured.");
  return manager->DataSource();
}

// A data connection of the pool for the time of one piece of work.
class TPooledConnection {
 public:
  TPooledConnection() : FSource(DataSourceOfServer()), FConnection(DataConnectionPool().Take(FSource)) {}
  ~TPooledConnection() { DataConnectionPool().Give(std::move(FSource), std::move(FConnection)); }
  TPooledConnection(const TPooledConnection&) = delete;
  TPooledConnection& operator=(const TPooledConnection&) = delete;
  TDataConnection_Abstract& operator*() const { return *FConnection; }

 private:
  std::shared_ptr<TDataSource_Abstract> FSource;
  std::unique_ptr<TDataConnection_Abstract> FConnection;
};

}  // namespace

void ForgetOrganisationUsers() {
  std::lock_guard<std::mutex> lock(gRecordsLock);
  gRecords.clear();
}

void SetOrganisationRecordTimes(std::chrono::milliseconds AMaxAge, std::chrono::milliseconds ARetry) {
  std::lock_guard<std::mutex> lock(gRecordsLock);
  gRecordMaxAge = AMaxAge;
  gRecordRetry = ARetry;
}

bool TAccessControl_IDSClient::RecordOrganisation(const std::string& AAccount) {
  const std::shared_ptr<TOrganisationRecord> record = RecordOf(AAccount);
  bool retryLater = false;
  if (RecordAgrees(*record, retryLater)) return true;
  if (retryLater) return false;
  std::lock_guard<std::mutex> making(record->Making);
  // Another request may have made it agree (or failed to) while this one waited.
  if (RecordAgrees(*record, retryLater)) return true;
  if (retryLater) return false;
  const auto listedAt = std::chrono::steady_clock::now();
  try {
    // Every user the service lists for the account (in its pages), and only those it says
    // are of the account.
    std::unique_ptr<TISUserAccounts> users = FClient->UserAccounts().QueryUsers("*", AAccount, false, 0);
    if (!users) RaiseError("The identity service gave no list of the organisation's users.");
    std::vector<std::string> listed;
    for (const TISUserAccount* u : users->Users)
      if (u && !u->UserID.empty() && SameText(u->AccountID, AAccount)) listed.push_back(u->UserID);
    TPooledConnection connection;
    auto* database = (*connection).Database();
    if (!database) RaiseError("The store keeps no record of users' organisations.");
    const TOrganisationRecordChange change = RecordOrganisationUsers(*database, AAccount, listed);
    if (change.Added + change.Moved + change.Removed > 0)
      Logger().Info(Format("The record of the users of organisation %s: %d listed, %d added, %d moved from another "
                           "organisation, %d no longer of it",
                           AAccount.c_str(), static_cast<int>(listed.size()), static_cast<int>(change.Added),
                           static_cast<int>(change.Moved), static_cast<int>(change.Removed)));
    std::lock_guard<std::mutex> lock(gRecordsLock);
    record->Agreed = true;
    record->AgreedAt = listedAt;
    record->Failed = false;
    return true;
  } catch (const std::exception& e) {
    Logger().Warn(e, "The users of the administered organisation could not be recorded; its administrators read and "
                     "change their own rows only until they are");
    std::lock_guard<std::mutex> lock(gRecordsLock);
    record->Failed = true;
    record->FailedAt = std::chrono::steady_clock::now();
    return false;
  }
}

std::string TAccessControl_IDSClient::AdministeredOrganisation() {
  if (!FOrganisationDecided) {
    FOrganisationDecided = true;
    const std::string account = GetCurrentAccountGUID();
    if (!account.empty() && IsAdminUser() && RecordOrganisation(account)) FOrganisation = account;
  }
  return FOrganisation;
}

bool TAccessControl_IDSClient::IsAdministeredCreator(const std::string& AUserGUID) {
  if (AUserGUID.empty()) return false;
  const std::string organisation = AdministeredOrganisation();
  if (organisation.empty()) return false;
  // The store's record, as the caller's reads find his organisation's rows.
  try {
    std::string recorded;
    if (FRequest) {
      recorded = RecordedOrganisationOf(FRequest->Connection(), AUserGUID);
    } else {
      TPooledConnection connection;
      recorded = RecordedOrganisationOf(*connection, AUserGUID);
    }
    if (!recorded.empty()) return SameText(recorded, organisation);
  } catch (const std::exception& e) {
    Logger().Warn(e, "The recorded organisation of a user could not be read");
  }
  // A user the record does not name (one who joined since the record agreed): his own
  // account tells, as the identity service gives it (and the user cache keeps it). A user
  // the service did not know is not asked again for a while (RecentlyUnknown).
  const std::string key = UnknownUserKey(FSessionHandle, AUserGUID);
  const TDateTime now = IdentityCacheNow();
  if (RecentlyUnknown(key, now)) return false;
  try {
    StringList ask;
    ask.Add(AUserGUID);
    std::unique_ptr<TISUserAccounts> users = FClient->UserAccounts().QueryUsers(ask, false);
    if (users)
      for (const TISUserAccount* u : users->Users)
        if (u && SameText(u->UserID, AUserGUID)) return SameText(u->AccountID, organisation);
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
