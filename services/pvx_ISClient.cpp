/*
 * Implements the cached side of identity lookups: an operation tries its identity cache, falls
 * through to a virtual Do hook when the cache has no answer, and feeds what came back into the
 * cache for the next caller. The client object holds the current session id and builds its three
 * operation groups on demand; each group keeps a plain pointer back to it and reads the session id
 * through that pointer. ValidateSession therefore has to set the id before session-dependent calls
 * mean anything. Operations that change an account drop cache entries instead of rewriting them,
 * so the next read asks again. The cache switches and the service URL are shared by all clients
 * and are set up by StartIdentityClient.
 */
#include "services/pvx_ISClient.h"

#include <mutex>
#include <utility>

#include "base/SystemExceptions.h"
#include "base/SystemExt.h"
#include "server/SystemCatalog.h"
#include "services/pvx_ISCache.h"

namespace quarn {

// ---------------------------------------------------------------------------------------
// Records.

QUARN_DEFINE_CLASS(TISParameter, TSerializable,
                   QMember(TISParameter, Name),
                   QMember(TISParameter, Value))

QUARN_DEFINE_CLASS(TISParameters, TSerializable,
                   QMember(TISParameters, Records))

QUARN_DEFINE_CLASS(TISAssets, TSerializable,
                   QMember(TISAssets, Records))

QUARN_DEFINE_CLASS(TISUserAccount, TSerializable,
                   QMember(TISUserAccount, SessionID),
                   QMember(TISUserAccount, UserID),
                   QMember(TISUserAccount, AccountID),
                   QMember(TISUserAccount, Username),
                   QMember(TISUserAccount, Domain),
                   QMember(TISUserAccount, Password),
                   QMember(TISUserAccount, FirstName),
                   QMember(TISUserAccount, LastName),
                   QMember(TISUserAccount, FullName),
                   QMember(TISUserAccount, Organisation),
                   QMember(TISUserAccount, PrimaryAdministrator),
                   QMember(TISUserAccount, Email),
                   QMember(TISUserAccount, PasswordExpired),
                   QMember(TISUserAccount, LastLoginDate).As(TMemberKind::mkDateTime),
                   QMember(TISUserAccount, LastModifiedDate).As(TMemberKind::mkDateTime),
                   QMember(TISUserAccount, Parameters),
                   QMember(TISUserAccount, Groups),
                   QMember(TISUserAccount, AllowedFeatures))

QUARN_DEFINE_CLASS(TISUserAccounts, TSerializable,
                   QMember(TISUserAccounts, Users))

QUARN_DEFINE_CLASS(TISOrgAccount, TSerializable,
                   QMember(TISOrgAccount, SessionID),
                   QMember(TISOrgAccount, AccountID),
                   QMember(TISOrgAccount, AccountName),
                   QMember(TISOrgAccount, Site),
                   QMember(TISOrgAccount, Parameters),
                   QMember(TISOrgAccount, Groups),
                   QMember(TISOrgAccount, UserAccounts))

QUARN_DEFINE_CLASS(TISOrgAccounts, TSerializable,
                   QMember(TISOrgAccounts, Organisations).NotSerialized())

QUARN_DEFINE_CLASS(TISTool, TSerializable,
                   QMember(TISTool, ToolID),
                   QMember(TISTool, Name),
                   QMember(TISTool, URL),
                   QMember(TISTool, Category),
                   QMember(TISTool, Order),
                   QMember(TISTool, Visibility),
                   QMember(TISTool, Language),
                   QMember(TISTool, SpaceID),
                   QMember(TISTool, IsFooterItem),
                   QMember(TISTool, Parameters))

QUARN_DEFINE_CLASS(TISTools, TSerializable,
                   QMember(TISTools, Tools))

QUARN_DEFINE_CLASS(TISSpace, TSerializable,
                   QMember(TISSpace, SpaceID),
                   QMember(TISSpace, Name),
                   QMember(TISSpace, IsPublic),
                   QMember(TISSpace, Domain),
                   QMember(TISSpace, AccountID),
                   QMember(TISSpace, GroupID),
                   QMember(TISSpace, ParentSpaceID),
                   QMember(TISSpace, DefaultLanguage),
                   QMember(TISSpace, Parameters),
                   QMember(TISSpace, Tools))

QUARN_DEFINE_CLASS(TISSpaces, TSerializable,
                   QMember(TISSpaces, Spaces))

namespace {

// Empties an owning list, freeing its members only when asked to.
void ClearList(TAbstractList& AList, bool aFreeObjects) {
  // The list's own flag is saved and put back, so aFreeObjects governs this one clear and later
  // removals behave as before. With false the members survive, and whoever else holds their
  // pointers must free them.
  const bool owns = AList.FreeOnClear;
  AList.FreeOnClear = aFreeObjects;
  AList.Clear();
  AList.FreeOnClear = owns;
}

// Whether some group of `Groups` has `AName` equal to `AValue` and "AccountID" equal to the
// account's own organisation.
bool HasGroup(const TISUserAccount& AUser, const char* AName, const std::string& AValue) {
  // Both tests must hold on the same group. For an account of organisation "A1", a group with Name
  // "Editors" and AccountID "a1" matches "editors", while a group "Editors" with AccountID "B2"
  // does not. Null entries are skipped.
  for (TISParameters* group : AUser.Groups->Records) {
    if (group && SameText(group->Parameters(AName), AValue) && SameText(group->Parameters("AccountID"), AUser.AccountID))
      return true;
  }
  return false;
}

// Makes a record through a class chosen at run time and falls back to a plain T when that class is
// null, is not derived from T, or creates something that does not cast to T. The result is
// therefore never null.
template <class T>
std::unique_ptr<T> NewOf(TSerializableClass AClass) {
  if (AClass && AClass->InheritsFrom(T::StaticClassInfo())) {
    std::unique_ptr<TSerializable> made = AClass->Create();
    // The cast comes before the release: if it fails, `made` still owns the object and frees it,
    // and if it succeeds, ownership passes to the typed pointer with no second owner left behind.
    if (auto* typed = dynamic_cast<T*>(made.get())) {
      made.release();
      return std::unique_ptr<T>(typed);
    }
  }
  return std::make_unique<T>();
}

}  // namespace

void TISParameters::Clear(bool aFreeObjects) { ClearList(Records, aFreeObjects); }

// Records is scanned in list order, so with duplicate names the earliest one wins and the later
// ones are unreachable by name. Null entries are skipped. The pointer still belongs to the list
// and dies with its entry.
TISParameter* TISParameters::Find(const std::string& aName) const {
  for (TISParameter* p : Records)
    if (p && SameText(p->Name, aName)) return p;
  return nullptr;
}

// A missing parameter and one with an empty value give the same "". Use Find where the difference
// matters. The text is returned by value, so it outlives the record.
std::string TISParameters::Parameters(const std::string& aName) const {
  const TISParameter* p = Find(aName);
  return p ? p->Value : std::string();
}

void TISAssets::Clear(bool aFreeObjects) { ClearList(Records, aFreeObjects); }

// Callers may probe with any index: with two records, 0 and 1 answer a set, while -1 and 2 answer
// nullptr. The set remains owned by Records.
TISParameters* TISAssets::Assets(int aIndex) const {
  if (aIndex < 0 || aIndex >= Records.Count()) return nullptr;
  return Records[aIndex];
}

// Overrides the in-class 0 for the login date alone; LastModifiedDate stays 0 until something
// fills it.
TISUserAccount::TISUserAccount() : LastLoginDate(UTCNow()) {}

// The name is compared with each group's "Name" parameter, and the group must also carry this
// account's AccountID, so equally named groups of two organisations are kept apart.
bool TISUserAccount::IsUserInGroupByName(const std::string& GroupName) const {
  return HasGroup(*this, "Name", GroupName);
}

bool TISUserAccount::IsUserInGroupById(const std::string& GroupId) const { return HasGroup(*this, "GroupId", GroupId); }

void TISUserAccounts::Clear(bool aFreeObjects) { ClearList(Users, aFreeObjects); }

// The inherited copy works on all declared members and would overwrite the session id, so the
// target's id is moved aside first and moved back afterwards. A target that is not an organisation
// account has no such id to protect and gets the plain inherited copy.
void TISOrgAccount::CopyTo(TSerializable& aTarget) const {
  auto* target = dynamic_cast<TISOrgAccount*>(&aTarget);
  if (!target) {
    inherited::CopyTo(aTarget);
    return;
  }
  std::string keep = std::move(target->SessionID);
  inherited::CopyTo(aTarget);
  target->SessionID = std::move(keep);
}

void TISOrgAccounts::Clear(bool aFreeObjects) { ClearList(Organisations, aFreeObjects); }
void TISTools::Clear(bool aFreeObjects) { ClearList(Tools, aFreeObjects); }
void TISSpaces::Clear(bool aFreeObjects) { ClearList(Spaces, aFreeObjects); }

// Null selects TISUserAccount itself. A class that does not descend from it is ignored by NewOf,
// so a wrong setting shows up as plain accounts and not as an error.
TSerializableClass ISUserAccountClass = nullptr;
TSerializableClass ISOrgAccountClass = nullptr;

// Accounts and organisations go through NewOf so that a descendant set at start-up is used
// wherever records are made here, including those filled from the caches. The other makers below
// have no such setting and build the fixed type.
std::unique_ptr<TISUserAccount> NewUserAccount() { return NewOf<TISUserAccount>(ISUserAccountClass); }
std::unique_ptr<TISOrgAccount> NewOrgAccount() { return NewOf<TISOrgAccount>(ISOrgAccountClass); }
std::unique_ptr<TISUserAccounts> NewUserAccounts() { return std::make_unique<TISUserAccounts>(); }
std::unique_ptr<TISOrgAccounts> NewOrgAccounts() { return std::make_unique<TISOrgAccounts>(); }
std::unique_ptr<TISSpace> NewSpace() { return std::make_unique<TISSpace>(); }
std::unique_ptr<TISSpaces> NewSpaces() { return std::make_unique<TISSpaces>(); }
std::unique_ptr<TISTool> NewTool() { return std::make_unique<TISTool>(); }
std::unique_ptr<TISParameter> NewParameter() { return std::make_unique<TISParameter>(); }
std::unique_ptr<TISParameters> NewParameters() { return std::make_unique<TISParameters>(); }

namespace {

// Calls `AFn` on every account inside `aRecord` (itself, and every account among its
// member objects and lists, however deep) until it answers true; answers whether one did.
template <class Fn>
bool AnyAccount(TSerializable& aRecord, Fn&& AFn) {
  // The walk ends at an account: its own members are not searched, and the callback's answer is
  // the answer for that branch. The cast also catches descendants of TISUserAccount.
  if (auto* user = dynamic_cast<TISUserAccount*>(&aRecord)) return AFn(*user);
  // Other records are searched through their declared member tables, depth first. For an
  // organisation, the path to a user runs through the object member UserAccounts and then its list
  // Users. Null objects, null lists and null elements are passed over.
  for (const TMember* m : aRecord.ClassInfo()->AllMembers()) {
    if (m->Storage == TMemberStorage::msObject) {
      TSerializable* child = m->GetObject(aRecord);
      if (child && AnyAccount(*child, AFn)) return true;
    } else if (m->Storage == TMemberStorage::msList) {
      TAbstractList* list = m->GetList(aRecord);
      for (int i = 0; list && i < list->Count(); ++i) {
        TSerializable* element = list->GetSerializable(i);
        if (element && AnyAccount(*element, AFn)) return true;
      }
    }
  }
  return false;
}

}  // namespace

bool HasPasswords(const TSerializable& aRecord) {
  // The walker takes a mutable record because ClearPasswords shares it; this callback only reads,
  // so casting the const away changes nothing. The search stops at the first non-empty password.
  return AnyAccount(const_cast<TSerializable&>(aRecord), [](TISUserAccount& u) { return !u.Password.empty(); });
}

void ClearPasswords(TSerializable& aRecord) {
  // Answering false each time keeps the walk going, so it reaches the remaining accounts after the
  // first one has been blanked.
  AnyAccount(aRecord, [](TISUserAccount& u) {
    u.Password.clear();
    return false;
  });
}

// ---------------------------------------------------------------------------------------
// The client.

const char* const cISSessionIDBlank = "Access denied! Session ID cannot be blank.";

namespace {

// An absent session id (empty, or the nil text of a missing JSON member) is refused before
// anything is looked up or asked.
void CheckSessionID(const std::string& ASessionID) {
  // Raised at debug level, unlike the llError failures of the service hooks, because a blank id is
  // a caller's refusal and not a failed service call.
  if (ASessionID.empty() || ASessionID == NilString) RaiseClientError(cISSessionIDBlank, -1, llDebug);
}

// Raises `APrefix` followed by the formatted detail for the caller to see; the log sees the
// same text with the session ids masked.
[[noreturn]] void RaiseWithSessions(const std::string& APrefix, const std::string& AShown,
                                    const std::string& AMasked) {
  RaiseError(APrefix + AShown, APrefix + AMasked, 0, llError);
}

// The space cache key of each kind of lookup.
std::string SpaceKey(const char* AKind, const std::string& AId) { return std::string(AKind) + AId; }

// A space lookup through the space cache: answered from it when there, otherwise by `ADo`,
// whose answer is stored when it is true.
template <class T, class Do>
bool CachedSpaceLookup(const char* AContext, const std::string& AKey, T& ARecord, Do&& ADo) {
  // AKey must identify both the record and its type, since lists of spaces and single spaces share
  // this one cache. ADo has to fill the same ARecord that is passed here, because that object is
  // what gets stored after a true answer.
  return WithContext(AContext, [&] {
    if (cSpaceCacheEnabled && SpaceCache().GetObject(AKey, ARecord)) return true;
    const bool found = ADo();
    // A false answer is not remembered, so an unknown space is asked for again on each call. The
    // empty second argument means the entry carries no user data.
    if (found && cSpaceCacheEnabled) SpaceCache().AddObject(AKey, std::string(), ARecord);
    return found;
  });
}

// One record per GUID from `ACache`, or nullptr as soon as one is missing.
template <class TCollection, class TMake>
std::unique_ptr<TCollection> AllFromCache(TISObjectCache& ACache, const StringList& Guids, TMake&& AMake) {
  // All or nothing: if two of three GUIDs are cached and the third is not, the two records already
  // collected are freed with `result` and the caller asks for all three. Records come out in the
  // order of Guids, and a repeated GUID gives a separate record each time.
  auto result = std::make_unique<TCollection>();
  for (const std::string& guid : Guids) {
    auto record = AMake();
    if (!ACache.GetObject(guid, *record)) return nullptr;
    // The collection's list owns its members, so the record is released into it and must not be
    // freed by anyone else.
    result->Add(record.release());
  }
  return result;
}

}  // namespace

// Read from the owner at each call, so a group made earlier follows a later ValidateSession. The
// reference points into the client, so copy the text if it must survive a change of session.
const std::string& TAbstractISInterfaceClient::SessionId() const { return FOwner->SessionId; }

// --- sessions

void TISUserSessionsClient::DoLogin(const std::string&, const std::string&, bool, TISUserAccount&) {
  // Raising, and not returning quietly, keeps Login from reaching its caching step when no
  // override has signed anyone in.
  RaiseError("Sign in failed!", 0, llError);
}

void TISUserSessionsClient::DoLogout() {}

// The session id appears in the text the caller sees, while the log gets "***" in its place.
void TISUserSessionsClient::DoGetSessionInfo(TISUserAccount&, bool) {
  RaiseWithSessions("Failed to get session: ", SessionId(), "***");
}

std::string TISUserSessionsClient::DoGetUserIDBySession() { return {}; }

void TISUserSessionsClient::DoAddISEvent(const std::string&) {}

// The hook runs first, so a sign-in that raises caches nothing. To act in the new session, the
// caller still has to pass the returned SessionID to ValidateSession.
void TISUserSessionsClient::Login(const std::string& aUserName, const std::string& aPassword, bool PasswordEncoded,
                                  TISUserAccount& aUserAccount) {
  WithContext("TISUserSessionsClient.Login", [&] {
    DoLogin(aUserName, aPassword, PasswordEncoded, aUserAccount);
    // The session id is the cache key, so an account without one cannot be stored. The UserID goes
    // in as user data, which lets DropUser find the sessions of a user without knowing their ids.
    if (cSessionCacheEnabled && !aUserAccount.SessionID.empty())
      SessionsCache().AddObject(aUserAccount.SessionID, aUserAccount.UserID, aUserAccount);
  });
}

// The service is told first; if that raises, the cached session stays. The client's SessionId is
// left as it was.
void TISUserSessionsClient::Logout() {
  WithContext("TISUserSessionsClient.Logout", [&] {
    DoLogout();
    if (cSessionCacheEnabled && !SessionId().empty()) SessionsCache().KillObject(SessionId());
  });
}

// Tries the cache, then the service, and stores the service's answer only once its session id has
// been checked.
void TISUserSessionsClient::GetSessionInfo(TISUserAccount& aUserAccount, bool DontUseCache) {
  WithContext("TISUserSessionsClient.GetSessionInfo", [&] {
    CheckSessionID(SessionId());
    // DontUseCache skips this read only. The fresh answer is still stored below, so a forced
    // refresh also renews the entry for later callers.
    if (cSessionCacheEnabled && !DontUseCache && SessionsCache().GetObject(SessionId(), aUserAccount)) return;
    DoGetSessionInfo(aUserAccount, DontUseCache);
    // Case is ignored, so "ab12" accepts an answer for "AB12". The check stands before the caching
    // step so that another session's account is never filed under this key. After the raise
    // aUserAccount may already hold the rejected answer and should not be used.
    if (!SameText(aUserAccount.SessionID, SessionId()))
      RaiseWithSessions("Bad Session ID! ", Format("Expected %s, Got %s", SessionId(), aUserAccount.SessionID),
                        "Expected ***, Got ***");
    // Filed under the id the client asked with, not the spelling the service returned, so the next
    // lookup with the same id uses the same key.
    if (cSessionCacheEnabled) SessionsCache().AddObject(SessionId(), aUserAccount.UserID, aUserAccount);
  });
}

// With the cache in use a miss gives "" and the service is not asked; DoGetUserIDBySession is
// reached only with the cache off or DontUseCache set. Callers that need a definite answer must
// handle the empty text.
std::string TISUserSessionsClient::GetUserIDBySession(bool DontUseCache) {
  return WithContext("TISUserSessionsClient.GetUserIDBySession", [&] {
    CheckSessionID(SessionId());
    if (!cSessionCacheEnabled || DontUseCache) return DoGetUserIDBySession();
    // The cache fills a whole record, so a scratch account is made just to read its UserID.
    auto account = NewUserAccount();
    return SessionsCache().GetObject(SessionId(), *account) ? account->UserID : std::string();
  });
}

// --- accounts

void TISUserAccountsClient::DoGetUserAccount(TISUserAccount&, bool) {
  // The three raising hooks from here on report failure by exception because their results come
  // back through a reference, where an untouched record would look like an answer.
  RaiseError("Failed to get user account", 0, llError);
}

void TISUserAccountsClient::DoGetOrgAccount(TISOrgAccount&, bool) { RaiseError("Failed to get org account", 0, llError); }

void TISUserAccountsClient::DoQueryFullUserDetails(const std::string&, TISUserAccount&) {
  RaiseError("Failed to get full user details", 0, llError);
}

// nullptr stands for no answer: QueryUsers passes it on and feeds nothing to the cache.
std::unique_ptr<TISUserAccounts> TISUserAccountsClient::DoQueryUsers(const StringList&) { return nullptr; }

std::unique_ptr<TISOrgAccounts> TISUserAccountsClient::DoQueryOrganisations(const StringList&) { return nullptr; }

std::string TISUserAccountsClient::GetApplicationInstanceId() { return Catalog().GetProperty_NodeID(); }

// The out parameter is emptied so that a caller's earlier text cannot be mistaken for the address
// of the account.
void TISUserAccountsClient::ResetPassword(const std::string&, std::string& aEmail) { aEmail.clear(); }

void TISUserAccountsClient::ChangePassword(const std::string&) {}

// Passes straight to the hook without looking in the user cache; honouring DontUseCache is left to
// the override.
void TISUserAccountsClient::GetUserAccount(TISUserAccount& UserAccount, bool DontUseCache) {
  DoGetUserAccount(UserAccount, DontUseCache);
}

void TISUserAccountsClient::GetOrgAccount(TISOrgAccount& OrgAccount, bool DontUseCache) {
  DoGetOrgAccount(OrgAccount, DontUseCache);
}

// AContext is the name of the public operation, so errors are reported under that and not under
// this helper.
void TISUserAccountsClient::DropUser(const char* AContext, const std::string& UserID) {
  WithContext(AContext, [&] {
    // An empty id would match every entry stored without user data.
    if (UserID.empty()) return;
    // The two caches are cleared differently because of their keys. Sessions are keyed by session
    // id, so a user "U7" signed in as "S1" and "S2" has both entries removed through the user data
    // "U7"; the user cache is keyed by UserID and loses its single entry by key.
    if (cSessionCacheEnabled) SessionsCache().Invalidate(UserID);
    if (cUserCacheEnabled) UserCache().KillObject(UserID);
  });
}

// Only the id matters here: the password, picture and message are for an override to send. Such an
// override must still call this operation, or the caches keep the account as it was before
// activation.
void TISUserAccountsClient::ActivateUserAccount(const std::string& aUserID, const std::string&, const std::string&,
                                                const std::string&) {
  DropUser("TISUserAccountsClient.ActivateUserAccount", aUserID);
}

// Only UserID is read, so an account without one leaves both caches untouched.
void TISUserAccountsClient::UpdateUserAccount(TISUserAccount& UserAccount) {
  DropUser("TISUserAccountsClient.UpdateUserAccount", UserAccount.UserID);
}

std::string TISUserAccountsClient::CreateUserAccount(TISUserAccount&) { return {}; }

// Answers false with an empty id, so the caller cannot pick up a leftover id as that of a new
// user.
bool TISUserAccountsClient::AddUserAccount(TISUserAccount&, std::string& aUserId) {
  aUserId.clear();
  return false;
}

void TISUserAccountsClient::DeactivateUserAccount(const std::string& UserID) {
  DropUser("TISUserAccountsClient.DeactivateUserAccount", UserID);
}

void TISUserAccountsClient::DeleteUserAccount(const std::string& UserID) {
  DropUser("TISUserAccountsClient.DeleteUserAccount", UserID);
}

void TISUserAccountsClient::LogoutUserAccount(const std::string& UserID) {
  DropUser("TISUserAccountsClient.LogoutUserAccount", UserID);
}

// Unlike QueryUsers, the flag here is positive: true allows the cached answer, false goes to the
// service.
void TISUserAccountsClient::QueryFullUserDetails(const std::string& UserID, TISUserAccount& UserAccount,
                                                 bool aCheckCache) {
  WithContext("TISUserAccountsClient.QueryFullUserDetails", [&] {
    if (aCheckCache && UserCache().GetObject(UserID, UserAccount)) return;
    DoQueryFullUserDetails(UserID, UserAccount);
    // The entry is filed under the UserID in the returned record, not under the argument; if the
    // service leaves that field empty, UpdateUser stores nothing.
    Owner().UpdateUser(UserAccount);
  });
}

// The cache is used only if it can answer for the entire list; otherwise the service is asked for
// all GUIDs, not just the missing ones. An empty list also goes to the service, since the cache
// helper answers nullptr for it.
std::unique_ptr<TISUserAccounts> TISUserAccountsClient::QueryUsers(const StringList& Guids, bool DontUseCache) {
  return WithContext("TISUserAccountsClient.QueryUsers", [&] {
    std::unique_ptr<TISUserAccounts> users;
    if (!DontUseCache) users = GetUsersFromCache(Guids);
    if (users) return users;
    users = DoQueryUsers(Guids);
    // Feeding happens before the answer is handed over, so a following QueryUsers for the same
    // GUIDs can be met from the cache.
    if (users) Owner().UpdateUsers(*users);
    return users;
  });
}

// A text search has no GUIDs to look up, so it neither reads nor feeds the user cache.
std::unique_ptr<TISUserAccounts> TISUserAccountsClient::QueryUsers(const std::string&, const std::string&, TBoolean,
                                                                   int32_t) {
  return nullptr;
}

// Has no switch to bypass the cache: a fresh answer for a cached organisation requires its entry
// to be dropped first, as UpdateOrgAccount does.
std::unique_ptr<TISOrgAccounts> TISUserAccountsClient::QueryOrganisations(const StringList& Guids) {
  return WithContext("TISUserAccountsClient.QueryOrganisations", [&] {
    std::unique_ptr<TISOrgAccounts> orgs = GetOrganisationsFromCache(Guids);
    if (orgs) return orgs;
    orgs = DoQueryOrganisations(Guids);
    if (orgs) Owner().UpdateOrganisations(*orgs);
    return orgs;
  });
}

std::unique_ptr<TISUserAccounts> TISUserAccountsClient::GetUsersFromCache(const StringList& Guids) {
  // The return type is spelled out because the lambda returns both nullptr and a unique_ptr, from
  // which no common type could be deduced.
  return WithContext("TISUserAccountsClient.GetUsersFromCache", [&]() -> std::unique_ptr<TISUserAccounts> {
    // The empty list needs its own test: AllFromCache would give an empty but non-null collection
    // for it, which QueryUsers would take as a complete answer.
    if (!cUserCacheEnabled || Guids.Count() == 0) return nullptr;
    return AllFromCache<TISUserAccounts>(UserCache(), Guids, [] { return NewUserAccount(); });
  });
}

std::unique_ptr<TISOrgAccounts> TISUserAccountsClient::GetOrganisationsFromCache(const StringList& Guids) {
  return WithContext("TISUserAccountsClient.GetOrganisationsFromCache", [&]() -> std::unique_ptr<TISOrgAccounts> {
    // As for users, an empty list must give nullptr, or QueryOrganisations would accept an empty
    // collection and not ask the service.
    if (!cOrgCacheEnabled || Guids.Count() == 0) return nullptr;
    return AllFromCache<TISOrgAccounts>(OrgCache(), Guids, [] { return NewOrgAccount(); });
  });
}

std::unique_ptr<TISAssets> TISUserAccountsClient::QueryGroups(const StringList&) { return nullptr; }
std::unique_ptr<TISAssets> TISUserAccountsClient::QueryGroups(const std::string&) { return nullptr; }
// The four points operations keep no balance and echo the amount given: 5 points in gives 5 back,
// for gaining and spending alike.
int32_t TISUserAccountsClient::GainReputationPoints(const std::string&, int32_t Points) { return Points; }
int32_t TISUserAccountsClient::SpendReputationPoints(const std::string&, int32_t Points) { return Points; }
int32_t TISUserAccountsClient::GainReputationPointsForUser(const std::string&, int32_t Points) { return Points; }
int32_t TISUserAccountsClient::SpendReputationPointsForUser(const std::string&, int32_t Points) { return Points; }

// This and the group operations below answer false and touch no cache; the id is emptied so that a
// refused creation leaves no usable value.
bool TISUserAccountsClient::CreateGroup(const std::string&, std::string& aGroupId) {
  aGroupId.clear();
  return false;
}

bool TISUserAccountsClient::DeleteGroup(const std::string&) { return false; }
bool TISUserAccountsClient::UpdateGroup(const std::string&, const std::string&) { return false; }
bool TISUserAccountsClient::AddUsersToGroup(const std::string&, const std::string&) { return false; }
bool TISUserAccountsClient::RemoveUsersFromGroup(const std::string&, const std::string&) { return false; }
bool TISUserAccountsClient::AddUserToGroups(const std::string&, const std::string&) { return false; }
bool TISUserAccountsClient::RemoveUserFromGroups(const std::string&, const std::string&) { return false; }

// Only AccountID is used from the record. An empty one is ignored, and the next QueryOrganisations
// for a dropped organisation goes to the service.
void TISUserAccountsClient::UpdateOrgAccount(TISOrgAccount& OrgAccount) {
  WithContext("TISUserAccountsClient.UpdateOrgAccount", [&] {
    // Organisation entries carry no user data: the entry goes by its key.
    if (cOrgCacheEnabled && !OrgAccount.AccountID.empty()) OrgCache().KillObject(OrgAccount.AccountID);
  });
}

// --- spaces

bool TISUserSpacesClient::DoGetUserSpaces(TISSpaces&) { return false; }
// False here means not found, so CachedSpaceLookup stores nothing and aSpace is left as the caller
// passed it.
bool TISUserSpacesClient::DoGetSpace(const std::string&, TISSpace&) { return false; }
bool TISUserSpacesClient::DoGetSpaceByDomain(const std::string&, TISSpace&) { return false; }

// Keyed by session and not by user: sessions "S1" and "S2" of one user use "SessionS1" and
// "SessionS2" and are looked up separately.
bool TISUserSpacesClient::GetUserSpaces(TISSpaces& aSpaces) {
  return CachedSpaceLookup("TISUserSpacesClient.GetUserSpaces", SpaceKey("Session", SessionId()), aSpaces,
                           [&] { return DoGetUserSpaces(aSpaces); });
}

// The prefix keeps equal texts apart: "x" as a space id becomes "Spacex" and as a domain
// "Domainx".
bool TISUserSpacesClient::GetSpace(const std::string& SpaceID, TISSpace& aSpace) {
  return CachedSpaceLookup("TISUserSpacesClient.GetSpace", SpaceKey("Space", SpaceID), aSpace,
                           [&] { return DoGetSpace(SpaceID, aSpace); });
}

// A space found by domain is stored under its domain only, so a later GetSpace for the same space
// makes its own lookup and its own entry.
bool TISUserSpacesClient::GetSpaceByDomain(const std::string& Domain, TISSpace& aSpace) {
  return CachedSpaceLookup("TISUserSpacesClient.GetSpaceByDomain", SpaceKey("Domain", Domain), aSpace,
                           [&] { return DoGetSpaceByDomain(Domain, aSpace); });
}

// --- the facade

TISClient::TISClient() = default;
// The groups are destroyed with the client, so references obtained from UserAccounts, UserSessions
// or UserSpaces must not be kept beyond it.
TISClient::~TISClient() = default;

// The caches are not tied to one client, so this empties them for other clients as well. A cache
// that is switched off is skipped and keeps what it holds.
void TISClient::InvalidateCache() {
  if (cSessionCacheEnabled) SessionsCache().Clear();
  if (cUserCacheEnabled) UserCache().Clear();
  if (cOrgCacheEnabled) OrgCache().Clear();
  if (cSpaceCacheEnabled) SpaceCache().Clear();
}

// A remote client overrides this and its two siblings to supply groups whose hooks call the
// service. `this` must outlive the group, which holds it as an unowned pointer.
std::unique_ptr<TISUserAccountsClient> TISClient::UserAccountsClass() {
  return std::make_unique<TISUserAccountsClient>(this);
}

std::unique_ptr<TISUserSessionsClient> TISClient::UserSessionsClass() {
  return std::make_unique<TISUserSessionsClient>(this);
}

std::unique_ptr<TISUserSpacesClient> TISClient::UserSpacesClass() { return std::make_unique<TISUserSpacesClient>(this); }

void TISClient::CheckConnection() {}

std::string TISClient::OwnerAccountId() { return {}; }

// The virtual entry point around the non-virtual ValidateSession, so a descendant can add steps
// for a request without changing how a session is validated.
void TISClient::ValidateRequest(const std::string& SessionID, bool DontUseCache, TISUserAccount& aUser) {
  ValidateSession(SessionID, DontUseCache, aUser);
}

// The check precedes the assignment, so a blank id is refused with the previous session still in
// place. The assignment in turn precedes GetSessionInfo, which takes the id from the client and
// would otherwise look up the old session. If that lookup raises, the new id stays set.
void TISClient::ValidateSession(const std::string& SessionID, bool DontUseCache, TISUserAccount& aUser) {
  CheckSessionID(SessionID);
  SessionId = SessionID;
  UserSessions().GetSessionInfo(aUser, DontUseCache);
}

// Made on first use and not in the constructor, where a virtual call would reach the base factory
// and not a descendant's. There is no lock, which is why a client must stay with one thread at a
// time.
TISUserAccountsClient& TISClient::UserAccounts() {
  if (!FUserAccounts) FUserAccounts = UserAccountsClass();
  return *FUserAccounts;
}

TISUserSessionsClient& TISClient::UserSessions() {
  if (!FUserSessions) FUserSessions = UserSessionsClass();
  return *FUserSessions;
}

TISUserSpacesClient& TISClient::UserSpaces() {
  if (!FUserSpaces) FUserSpaces = UserSpacesClass();
  return *FUserSpaces;
}

// The UserID is the cache key, so an account without one is skipped. Its user data is left empty
// because DropUser removes these entries by key.
void TISClient::UpdateUser(const TISUserAccount& UserAccount) {
  if (cUserCacheEnabled && !UserAccount.UserID.empty()) UserCache().AddObject(UserAccount.UserID, {}, UserAccount);
}

void TISClient::UpdateUsers(const TISUserAccounts& UserAccounts) {
  if (cUserCacheEnabled) UserCache().AddObjects(UserAccounts.Users);
}

// Keyed by AccountID and stored without user data, which matches the removal by key in
// UpdateOrgAccount.
void TISClient::UpdateOrganisation(const TISOrgAccount& OrgAccount) {
  if (cOrgCacheEnabled && !OrgAccount.AccountID.empty()) OrgCache().AddObject(OrgAccount.AccountID, {}, OrgAccount);
}

void TISClient::UpdateOrganisations(const TISOrgAccounts& OrgAccounts) {
  if (cOrgCacheEnabled) OrgCache().AddObjects(OrgAccounts.Organisations);
}

// --- the class and the URL

TISClientClass ISClientClass = nullptr;

// The argument is ignored. Callers have to test for nullptr, which is the answer until start-up
// has set a factory.
std::unique_ptr<TISClient> CreateISClient(TObject*) {
  const TISClientClass make = ISClientClass;
  return make ? make() : nullptr;
}

// Leaves the caller's pointer null, so calling it again, or on a client that was never made, does
// nothing.
void DestroyISClient(std::unique_ptr<TISClient>& IsClient) { IsClient.reset(); }

// The "$domain" part is a placeholder and is stored and returned as written, so the text cannot be
// used as an address until it has been replaced.
const char* const cISUrlDefault = "http://identityservice.$domain/?cls=soap";

namespace {

std::mutex gISUrlLock;

// Being a local static, the text is built on first use and does not depend on the initialisation
// order of other globals. It hands out a bare reference, so callers must hold gISUrlLock while
// using it.
std::string& ISUrlText() {
  static std::string text = cISUrlDefault;
  return text;
}

}  // namespace

// Returns a copy made under the lock; a reference would let the caller read the text while another
// thread replaces it.
std::string cISUrl() {
  std::lock_guard lock(gISUrlLock);
  return ISUrlText();
}

void SetIdentityServiceURL(const std::string& AUrl) {
  // An empty URL keeps whatever is set at the moment, which may be an earlier configured one and
  // not necessarily the default.
  if (AUrl.empty()) return;
  std::lock_guard lock(gISUrlLock);
  ISUrlText() = AUrl;
}

void ResetIdentityServiceURL() {
  std::lock_guard lock(gISUrlLock);
  ISUrlText() = cISUrlDefault;
}

// The URL, the session switch and the time limit are set before the sweepers start, so those
// threads do not begin with the old values. Only the session cache is switched on here; the user,
// organisation and space switches are left as they are.
void StartIdentityClient(const std::string& AUrl) {
  SetIdentityServiceURL(AUrl);
  cSessionCacheEnabled = true;
  // The limit is in milliseconds: 20000 gives the 20 seconds.
  cMaxSessionTime = cStartupMaxSessionTime;
  StartIdentityCacheSweepers();
}

// Undoes the start in reverse order: the sweepers are stopped first, then the URL returns to the
// default. A later start with an empty URL thus gets the default and not the previous
// configuration.
void StopIdentityClient() {
  StopIdentityCacheSweepers();
  ResetIdentityServiceURL();
}

}  // namespace quarn
