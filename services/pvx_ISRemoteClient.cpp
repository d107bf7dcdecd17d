/*
 * Answers the identity client's account, session and space calls by asking a remote service
 * through a SOAP proxy. An operation makes its own proxy, gives it the client's session ID when it
 * acts for a signed-in user, and calls the service. A fault does not throw by itself: the code
 * here reads the fault text after the call and raises, returns false or, for a logout, ignores it.
 * Answered records are copied into the client's own types by the setter classes while the proxy is
 * still alive. Queries run page by page through WalkPages on one proxy. InstallISRemoteClient
 * makes this client the one the rest of the program creates.
 */
#include "services/pvx_ISRemoteClient.h"

#include <utility>

#include "base/SystemExceptions.h"
#include "base/SystemExt.h"
#include "base/SystemLog.h"
#include "server/SystemXApp.h"
#include "services/pvx_ISMD5.h"

namespace quarn {

const char* const cISInvalidURL = "Invalid identity service URL.";

// ---------------------------------------------------------------------------------------
// Conversions.

void CopyParametersFromIDS(const TIDS_Parameters& Source, TISParameters& Dest) {
  // Clearing first makes this a replacement: values left from an earlier copy into the same Dest
  // do not survive.
  Dest.Clear(true);
  for (const TIDS_Parameter* p : Source.Records) {
    auto item = NewParameter();
    item->Name = p->Name;
    item->Value = p->Value;
    // Until release() the unique_ptr frees the item if an assignment throws; from here on it
    // belongs to the list.
    Dest.Add(item.release());
  }
}

void CopyParametersToIDS(const TISParameters& Source, TIDS_Parameters& Dest) {
  // The old records are freed, not just dropped, before the new ones go in.
  Dest.Records.FreeAll();
  for (const TISParameter* p : Source.Records) {
    auto item = std::make_unique<TIDS_Parameter>();
    item->Name = p->Name;
    item->Value = p->Value;
    Dest.Records.Add(item.release());
  }
}

// Appends, unlike the parameter copies above. DoQueryGroups depends on this to gather several
// pages in one list, so whoever wants a replacement must start with an empty Dest.
void CopyAssets(const TIDS_Assets& Source, TISAssets& Dest) {
  for (const TIDS_Parameters* set : Source.Records) {
    auto copy = NewParameters();
    CopyParametersFromIDS(*set, *copy);
    Dest.Add(copy.release());
  }
}

// One constant object without state of its own serves all clients; the language makes its creation
// on the first call safe between threads.
const TISRemoteAccountSetter& TISRemoteAccountSetter::Instance() {
  static const TISRemoteAccountSetter setter;
  return setter;
}

// Copies a user record over an account, filling gaps in the names. It leaves SessionID alone, so
// callers that know the session set it themselves. Parameters are replaced, while groups are added
// to those already there.
void TISRemoteAccountSetter::SetUserAccount_FromUser(TISRemoteClient*, TISUserAccount& aUserAccount,
                                                     const TIDS_User& aValue) const {
  aUserAccount.UserID = aValue.UserId;
  aUserAccount.AccountID = aValue.AccountId;
  aUserAccount.Email = aValue.Email;
  aUserAccount.FirstName = aValue.FirstName;
  aUserAccount.LastName = aValue.LastName;
  aUserAccount.FullName = aValue.FullName;
  aUserAccount.Username = aValue.UserName;
  // The moment of the copy, not a value of the record. SetUserAccount_FromLoginResult overwrites
  // it with the session's last use.
  aUserAccount.LastLoginDate = UTCNow();
  aUserAccount.LastModifiedDate = aValue.LastModifiedDate;
  aUserAccount.Organisation = aValue.Organisation;
  aUserAccount.Domain = aValue.Domain;
  aUserAccount.PrimaryAdministrator = aValue.PrimaryAdministrator;
  // Has to follow the copy of Email above, which it falls back on.
  if (aUserAccount.Username.empty()) aUserAccount.Username = aUserAccount.Email;
  // Trim removes the blank a missing part leaves: "Ann" and an empty last name give "Ann ", then
  // "Ann". With both empty the full name stays empty.
  if (aUserAccount.FullName.empty()) aUserAccount.FullName = Trim(aUserAccount.FirstName + " " + aUserAccount.LastName);
  CopyParametersFromIDS(*aValue.Parameters, *aUserAccount.Parameters);
  CopyAssets(*aValue.Groups, *aUserAccount.Groups);
}

void TISRemoteAccountSetter::SetUserAccount_FromLoginResult(TISRemoteClient* aRemoteISClient,
                                                            TISUserAccount& aUserAccount,
                                                            const TIDS_LoginResult& aValue) const {
  // The user part goes first because it sets LastLoginDate to the present time; the lines below
  // must have the last word. Precondition: aValue.User is not null.
  SetUserAccount_FromUser(aRemoteISClient, aUserAccount, *aValue.User);
  aUserAccount.SessionID = aValue.SessionId;
  aUserAccount.LastLoginDate = aValue.LastUseDate;
  aUserAccount.PasswordExpired = false;
  // Without the clearing, features granted by an earlier login would remain in an account that is
  // filled again.
  aUserAccount.AllowedFeatures.Clear();
  aUserAccount.AllowedFeatures.AddStrings(aValue.AllowedFeatures);
}

void TISRemoteAccountSetter::SetOrgAccount_FromAccount(TISRemoteClient* aRemoteISClient, TISOrgAccount& aAccount,
                                                       const TIDS_Account& aValue) const {
  aAccount.AccountID = aValue.AccountId;
  aAccount.AccountName = aValue.AccountName;
  aAccount.Site = aValue.Site;
  CopyParametersFromIDS(*aValue.Parameters, *aAccount.Parameters);
  CopyAssets(*aValue.Groups, *aAccount.Groups);
  // Every user becomes a new account of its own, added to those already in the list. Users get no
  // session ID here, since a plain user record is what they are filled from.
  for (const TIDS_User* user : aValue.Users->Records) {
    std::unique_ptr<TISUserAccount> account = NewUserAccount();
    SetUserAccount_FromUser(aRemoteISClient, *account, *user);
    aAccount.UserAccounts->Add(account.release());
  }
}

const TISRemoteSpaceSetter& TISRemoteSpaceSetter::Instance() {
  static const TISRemoteSpaceSetter setter;
  return setter;
}

// Overwrites the plain fields but adds the tools to those present, so aSpace should come in
// without tools. Parameters is a single text here and is copied whole, unlike the parameter lists
// of accounts.
void TISRemoteSpaceSetter::SetSpace_FromIDSSpace(TISRemoteClient*, TISSpace& aSpace, const TIDS_Space& aValue) const {
  aSpace.SpaceID = aValue.SpaceID;
  aSpace.Name = aValue.Name;
  aSpace.IsPublic = aValue.IsPublic;
  aSpace.Domain = aValue.Domain;
  aSpace.AccountID = aValue.AccountID;
  aSpace.GroupID = aValue.GroupID;
  aSpace.ParentSpaceID = aValue.ParentSpaceID;
  aSpace.DefaultLanguage = aValue.DefaultLanguage;
  aSpace.Parameters = aValue.Parameters;
  for (const TIDS_Tool* source : aValue.Tools->Records) {
    std::unique_ptr<TISTool> tool = TISTools::NewTool();
    tool->ToolID = source->ToolID;
    tool->Name = source->Name;
    tool->URL = source->URL;
    tool->Category = source->Category;
    tool->Order = source->Order;
    tool->Visibility = source->Visibility;
    tool->Language = source->Language;
    tool->SpaceID = source->SpaceID;
    tool->IsFooterItem = source->IsFooterItem;
    tool->Parameters = source->Parameters;
    // The list takes the finished tool over; an exception before this point frees it.
    aSpace.Tools->Add(tool.release());
  }
}

namespace {

// The fields that the user records of AddUser and UpdateUser share.
void FillUserRecord(const TISUserAccount& UserAccount, TIDS_User& AUser) {
  // Takes the base record, so it serves both TIDS_User and TIDS_CreateUser. Password, user ID and
  // organisation are left out; the callers add those that their operation sends.
  AUser.AccountId = UserAccount.AccountID;
  AUser.UserName = UserAccount.Username;
  AUser.FirstName = UserAccount.FirstName;
  AUser.LastName = UserAccount.LastName;
  AUser.FullName = UserAccount.FullName;
  AUser.Email = UserAccount.Email;
  AUser.Domain = UserAccount.Domain;
  CopyParametersToIDS(*UserAccount.Parameters, *AUser.Parameters);
}

}  // namespace

std::unique_ptr<TIDS_CreateUser> CreateUserRecordOf(const TISUserAccount& UserAccount) {
  auto user = std::make_unique<TIDS_CreateUser>();
  FillUserRecord(UserAccount, *user);
  // A new user has no ID yet: CreateNewUser answers the one the service gave.
  user->UserId = "";
  // Of the records built here only this one carries the password, and it goes in as the account
  // holds it.
  user->Password = UserAccount.Password;
  user->Organisation = UserAccount.Organisation;
  return user;
}

std::unique_ptr<TIDS_User> AddUserRecordOf(const TISUserAccount& UserAccount) {
  auto user = std::make_unique<TIDS_User>();
  FillUserRecord(UserAccount, *user);
  return user;
}

// The record of AddUser plus the user ID, which tells the service whom to change. A field added to
// FillUserRecord therefore reaches creating, adding and updating alike.
std::unique_ptr<TIDS_User> UpdateUserRecordOf(const TISUserAccount& UserAccount) {
  auto user = AddUserRecordOf(UserAccount);
  user->UserId = UserAccount.UserID;
  return user;
}

// Carries the account's own fields and parameters only. Its users and groups are not sent, so
// changes to those lists do not travel with an update.
std::unique_ptr<TIDS_Account> UpdateAccountRecordOf(const TISOrgAccount& OrgAccount) {
  auto account = std::make_unique<TIDS_Account>();
  account->AccountId = OrgAccount.AccountID;
  account->AccountName = OrgAccount.AccountName;
  account->Site = OrgAccount.Site;
  CopyParametersToIDS(*OrgAccount.Parameters, *account->Parameters);
  return account;
}

// ---------------------------------------------------------------------------------------
// The client.

namespace {

using TIntf = TIdentityManagerServiceSoapIntf;

// A proxy of the client's, acting for its session when `ASession`.
std::unique_ptr<TIntf> NewIntf(TISRemoteClient& AClient, bool ASession) {
  // May raise for an invalid URL, before a session ID is put anywhere.
  std::unique_ptr<TIntf> intf = AClient.CreateRemoteIntf();
  // Login, ResetPassword, CreateUserAccount and CheckConnection pass false: they work without a
  // signed-in user, and the session ID stays out of their requests.
  if (ASession) intf->SessionID = AClient.SessionId;
  return intf;
}

// Raises `AText` followed by the fault text when the last call of the proxy was answered
// with a fault.
void RaiseOnFault(const TIntf& AIntf, std::string_view AText) {
  // A non-empty fault text is the one sign of a fault, so this must run after the call and before
  // another call on the same proxy. AText ends with its own separator, as in "Failed to retrieve
  // user: ".
  if (!AIntf.FaultString().empty()) RaiseError(std::string(AText) + AIntf.FaultString(), 0, llError);
}

// One operation: its context line (foreign exceptions wrapped with it), a proxy, the call,
// the fault check with `AFaultText`, then `AResult` on what the call answered.
template <class Call>
auto RemoteOperation(std::string_view AContext, TISRemoteClient& AClient, bool ASession, std::string_view AFaultText,
                     Call&& ACall) {
  // ACall gets the proxy and a check to run once its call is back. It decides itself when to
  // check, or takes no notice of the check and reads the fault for itself, as DoLogin does. What
  // it returns must be a value: the proxy, and whatever belongs to it, is gone when the inner
  // function ends.
  return WithContext(AContext, [&] {
    std::unique_ptr<TIntf> intf = NewIntf(AClient, ASession);
    return ACall(*intf, [&] { RaiseOnFault(*intf, AFaultText); });
  });
}

// The group operations: no wrapping of foreign exceptions, the fault text alone, true.
template <class Call>
bool GroupOperation(std::string_view AContext, TISRemoteClient& AClient, Call&& ACall) {
  // Needs a name: an unnamed object would end with this statement, and the context line with it.
  const TContextLine line(AContext);
  std::unique_ptr<TIntf> intf = NewIntf(AClient, true);
  ACall(*intf);
  // The empty prefix leaves the service's fault text as it came. Since a fault throws, true is the
  // only value that can be returned.
  RaiseOnFault(*intf, "");
  return true;
}

// The reputation operations: no wrapping of foreign exceptions either.
template <class Call>
int32_t PointsOperation(std::string_view AContext, TISRemoteClient& AClient, std::string_view AFaultText,
                        Call&& ACall) {
  const TContextLine line(AContext);
  std::unique_ptr<TIntf> intf = NewIntf(AClient, true);
  // The number is kept until the fault check has passed, so after a fault no caller sees it.
  const int32_t points = ACall(*intf);
  RaiseOnFault(*intf, AFaultText);
  return points;
}

// Both values mean that the caller set no batch size; WalkPages then keeps the page size as it was
// passed.
bool IsNilOrZero(int32_t AValue) { return AValue == NilInteger || AValue == 0; }

// Walks the pages of a query. `AQuery` asks for one page (size, locator) and answers it;
// `ATake` converts its records and answers how many there were. Ends as
// TISRemoteUserAccountsClient::DoQueryUsers says; `ASizeFollowsLocator` makes the page size
// BatchSize minus the locator after each page.
template <class Page, class Query, class Take>
void WalkPages(std::string_view AOperation, TIntf& AIntf, int32_t ABatchSize, bool ASizeFollowsLocator,
               std::string_view AFaultText, Query&& AQuery, Take&& ATake) {
  int32_t size = ABatchSize;
  std::string locator;
  for (int page = 1;; ++page) {
    // The first page is asked with an empty locator, later ones with the locator of the page
    // before.
    Page* reply = AQuery(size, locator);
    std::unique_ptr<Page> owned(reply);  // freed with each page (unregisters itself)
    // Checked before the null test: a fault may come without a page, and would otherwise look like
    // the normal end of the query.
    RaiseOnFault(AIntf, AFaultText);
    if (!reply) return;
    // The records are taken before the end is decided, because a page marked Done can still hold
    // some.
    const int records = ATake(*reply);
    bool done = reply->Done || records == 0;
    if (ASizeFollowsLocator && !IsNilOrZero(ABatchSize)) {
      // With a batch size of 50, a locator of "20" makes the next page 30 long, and "50" leaves 0
      // and ends the query. A locator that is no number counts as 0, so the size stays 50.
      size = ABatchSize - StrToIntDef(reply->RecordLocator, 0);
      if (size <= 0) done = true;
    }
    if (done) return;
    // Asking again with the same locator would bring the same page for ever. The first page is
    // compared with the empty text, so a page that is not Done and has no locator ends here too.
    // What was taken so far stays in the result.
    if (reply->RecordLocator == locator) {
      Logger().Warn(std::string(AOperation) + ": the service answered a page without moving on; the query stops there");
      return;
    }
    // Pages count from 1, so exactly cISQueryMaxPages pages are taken and the next is never asked.
    // This bounds a service whose locator keeps changing without reaching an end; the caller gets
    // the shortened result and no exception.
    if (page >= cISQueryMaxPages) {
      Logger().Warn(std::string(AOperation) + ": the query stops after " + std::to_string(cISQueryMaxPages) + " pages");
      return;
    }
    locator = reply->RecordLocator;
  }
}

}  // namespace

// --- accounts

TISRemoteClient& TISRemoteUserAccountsClient::Remote() const { return static_cast<TISRemoteClient&>(Owner()); }

void TISRemoteUserAccountsClient::ResetPassword(const std::string& aUserName, std::string& aEmail) {
  // Emptied before the call, so that after an exception the caller does not find an old address in
  // it.
  aEmail.clear();
  aEmail = RemoteOperation("TISRemoteUserAccountsClient.ResetPassword", Remote(), false,
                           "Failed to reset password: ", [&](TIntf& intf, auto check) {
                             std::string email = intf.ResetPassword(aUserName);
                             check();
                             return email;
                           });
}

// Names no user: the password changed is that of the user whose session the proxy carries.
void TISRemoteUserAccountsClient::ChangePassword(const std::string& aNewPassword) {
  RemoteOperation("TISRemoteUserAccountsClient.ChangePassword", Remote(), true, "Failed to change password: ",
                  [&](TIntf& intf, auto check) {
                    intf.UpdatePassword(aNewPassword);
                    check();
                  });
}

void TISRemoteUserAccountsClient::DoQueryFullUserDetails(const std::string& UserID, TISUserAccount& UserAccount) {
  RemoteOperation("TISRemoteUserAccountsClient.DoQueryFullUserDetails", Remote(), true,
                  "Failed to retrieve user: ", [&](TIntf& intf, auto check) {
                    TIDS_User* user = intf.QueryFullUserDetails(UserID);
                    check();
                    // An answer without a user and without a fault leaves UserAccount as it was;
                    // no exception tells the caller.
                    if (user) AccountSetterclass().SetUserAccount_FromUser(&Remote(), UserAccount, *user);
                  });
}

void TISRemoteUserAccountsClient::DoGetUserAccount(TISUserAccount& UserAccount, bool) {
  RemoteOperation("TISRemoteUserAccountsClient.DoGetUserAccount", Remote(), true, "Failed to get user account: ",
                  [&](TIntf& intf, auto check) {
                    TIDS_User* user = intf.GetUserInfo();
                    check();
                    if (user) AccountSetterclass().SetUserAccount_FromUser(&Remote(), UserAccount, *user);
                    // The user record holds no session for the account, so the client's own is set
                    // here, even when the service answered no user.
                    UserAccount.SessionID = Remote().SessionId;
                  });
}

// The flag has no name because it has no effect here: the service is asked in either case.
void TISRemoteUserAccountsClient::DoGetOrgAccount(TISOrgAccount& OrgAccount, bool) {
  RemoteOperation("TISRemoteUserAccountsClient.DoGetOrgAccount", Remote(), true, "Failed to get org account: ",
                  [&](TIntf& intf, auto check) {
                    TIDS_Account* account = intf.GetAccountInfo();
                    check();
                    if (account) AccountSetterclass().SetOrgAccount_FromAccount(&Remote(), OrgAccount, *account);
                  });
}

void TISRemoteUserAccountsClient::DoQueryUsers(const TIDS_UserFilter& Filter, int32_t BatchSize,
                                               TISUserAccounts& AResult) {
  // One proxy serves the whole walk, since WalkPages reads the fault of the latest page from it.
  // There is no RemoteOperation around it, so a foreign exception leaves unwrapped unless the
  // caller adds a context.
  std::unique_ptr<TIntf> intf = NewIntf(Remote(), true);
  WalkPages<TIDS_QueryUsers>(
      "QueryUsersDetails", *intf, BatchSize, true, "QueryUsersDetails Failed: ",
      [&](int32_t size, const std::string& locator) { return intf->QueryUsersDetails(Filter, size, locator); },
      [&](const TIDS_QueryUsers& page) {
        for (const TIDS_User* user : page.Records) {
          std::unique_ptr<TISUserAccount> account = NewUserAccount();
          AccountSetterclass().SetUserAccount_FromUser(&Remote(), *account, *user);
          // Added page by page: if a later page fails, the accounts of the earlier ones are
          // already in AResult.
          AResult.Add(account.release());
        }
        // The count of this page, not of the whole result; zero ends the walk.
        return page.Records.Count();
      });
}

// Works as DoQueryUsers does, with the same shrinking page size, but each record becomes an
// organisation with its users, groups and parameters.
void TISRemoteUserAccountsClient::DoQueryOrganisations(const TIDS_AccountFilter& Filter, int32_t BatchSize,
                                                       TISOrgAccounts& AResult) {
  std::unique_ptr<TIntf> intf = NewIntf(Remote(), true);
  WalkPages<TIDS_QueryAccounts>(
      "QueryAccountDetails", *intf, BatchSize, true, "QueryAccountDetails Failed: ",
      [&](int32_t size, const std::string& locator) { return intf->QueryAccountDetails(Filter, size, locator); },
      [&](const TIDS_QueryAccounts& page) {
        for (const TIDS_Account* source : page.Records) {
          std::unique_ptr<TISOrgAccount> account = NewOrgAccount();
          AccountSetterclass().SetOrgAccount_FromAccount(&Remote(), *account, *source);
          AResult.Add(account.release());
        }
        return page.Records.Count();
      });
}

std::unique_ptr<TISAssets> TISRemoteUserAccountsClient::DoQueryGroups(const TIDS_GroupFilter& Filter) {
  // Belongs to this function until the end, so a fault on any page discards the groups collected
  // before it.
  auto result = std::make_unique<TISAssets>();
  std::unique_ptr<TIntf> intf = NewIntf(Remote(), true);
  // Without a batch size every page is asked with size 0; the walk ends by a Done mark, a page
  // without groups, a locator that stands still or the page limit.
  WalkPages<TIDS_QueryGroups>(
      "QueryGroupDetails", *intf, 0, false, "QueryGroups Failed: ",
      [&](int32_t size, const std::string& locator) { return intf->QueryGroupDetails(Filter, size, locator); },
      [&](const TIDS_QueryGroups& page) {
        CopyAssets(*page.Groups, *result);
        return page.Groups->Records.Count();
      });
  return result;
}

namespace {

void AddIds(const StringList& AIds, TStringList& ADest) {
  for (const std::string& id : AIds) ADest.Add(id);
}

}  // namespace

std::unique_ptr<TISUserAccounts> TISRemoteUserAccountsClient::DoQueryUsers(const StringList& Guids) {
  auto result = NewUserAccounts();
  // Answers an empty list without a call; a filter without IDs would otherwise go to the service.
  if (Guids.Count() == 0) return result;
  TIDS_UserFilter filter;
  AddIds(Guids, filter.UserIds);
  // Size 0 switches off the shrinking in WalkPages, so the number of IDs asked for does not cut
  // the query short.
  DoQueryUsers(filter, 0, *result);
  return result;
}

std::unique_ptr<TISOrgAccounts> TISRemoteUserAccountsClient::DoQueryOrganisations(const StringList& Guids) {
  auto result = NewOrgAccounts();
  // As for users: no IDs, no call.
  if (Guids.Count() == 0) return result;
  TIDS_AccountFilter filter;
  AddIds(Guids, filter.AccountIds);
  DoQueryOrganisations(filter, 0, *result);
  return result;
}

// Reads a query of name=value entries separated by "|" into Filter: UserName=ann|UserIds=7,9 sets
// the user name "ann" and two user IDs. Unknown names are ignored. The result tells whether the
// query asks for anything at all.
bool TISRemoteUserAccountsClient::PrepareQuery(TIDS_UserFilter& Filter, const std::string& Query) {
  TStringList entries;
  entries.Delimiter = '|';
  entries.QuoteChar = '"';
  entries.SetDelimitedText(Query);
  Filter.UserName = entries.Values("UserName");
  Filter.FullName = entries.Values("FullName");
  Filter.EMail = entries.Values("Email");
  Filter.Organisation = entries.Values("Organisation");
  const std::string ids = entries.Values("UserIds");
  // The IDs are a comma text inside one entry, so they are split by a second list after the first
  // has split at "|".
  if (!ids.empty()) {
    TStringList list;
    list.SetCommaText(ids);
    for (const auto& id : list) Filter.UserIds.Add(id.Text);
  }
  // One criterion is enough. "*" sets none but counts, as the explicit wish for everybody. A query
  // such as Phone=5 sets none either and gives false.
  return !Filter.UserName.empty() || !Filter.FullName.empty() || !Filter.EMail.empty() ||
         !Filter.Organisation.empty() || Filter.UserIds.Count() > 0 || Query == "*";
}

std::unique_ptr<TISUserAccounts> TISRemoteUserAccountsClient::QueryUsers(const std::string& Query,
                                                                         const std::string& AccountID,
                                                                         TBoolean Exact, int32_t MaxCount) {
  auto result = NewUserAccounts();
  if (Query.empty()) return result;
  TIDS_UserFilter filter;
  // The account narrows the query but does not count as a criterion: with an AccountID and an
  // unusable query text the result is still empty.
  filter.AccountId = AccountID;
  // Stops before the service is asked, so a mistyped query cannot turn into one without criteria.
  if (!PrepareQuery(filter, Query)) return result;
  filter.Exact = Exact;
  // MaxCount goes in as the batch size, which WalkPages lowers by the locator after each page.
  // With 0 or NilInteger the size is passed on unchanged.
  DoQueryUsers(filter, MaxCount, *result);
  return result;
}

// Asks the service even for an empty list, unlike the queries by user or organisation IDs. The
// context is added here because DoQueryGroups wraps no foreign exceptions itself.
std::unique_ptr<TISAssets> TISRemoteUserAccountsClient::QueryGroups(const StringList& aGroupGUIDs) {
  TIDS_GroupFilter filter;
  AddIds(aGroupGUIDs, filter.GroupIds);
  return WithContext("TISRemoteUserAccountsClient.QueryGroups", [&] { return DoQueryGroups(filter); });
}

std::unique_ptr<TISAssets> TISRemoteUserAccountsClient::QueryGroups(const std::string& OrganisationGUID) {
  TIDS_GroupFilter filter;
  filter.OrganisationGUID = OrganisationGUID;
  return WithContext("TISRemoteUserAccountsClient.QueryGroups", [&] { return DoQueryGroups(filter); });
}

void TISRemoteUserAccountsClient::DeactivateUserAccount(const std::string& UserID) {
  RemoteOperation("TISRemoteUserAccountsClient.DeactivateUserAccount", Remote(), true,
                  "Failed to deactivate user account: ", [&](TIntf& intf, auto check) {
                    // The inherited method runs first: if it throws, the service is never asked. A
                    // fault of the service, on the other hand, comes after it and undoes nothing
                    // it did.
                    TISUserAccountsClient::DeactivateUserAccount(UserID);
                    intf.DeactivateUser(UserID);
                    check();
                  });
}

void TISRemoteUserAccountsClient::DeleteUserAccount(const std::string& UserID) {
  RemoteOperation("TISRemoteUserAccountsClient.DeleteUserAccount", Remote(), true,
                  "Failed to delete user account: ", [&](TIntf& intf, auto check) {
                    // The same order as in DeactivateUserAccount: the inherited part, then the
                    // service, then the fault check.
                    TISUserAccountsClient::DeleteUserAccount(UserID);
                    intf.DeleteUser(UserID);
                    check();
                  });
}

void TISRemoteUserAccountsClient::LogoutUserAccount(const std::string& UserID) {
  RemoteOperation("TISRemoteUserAccountsClient.LogoutUserAccount", Remote(), true,
                  "Failed to logout user account: ", [&](TIntf& intf, auto check) {
                    // Runs ahead of the request here as well, so it has taken effect even when the
                    // service then reports a fault.
                    TISUserAccountsClient::LogoutUserAccount(UserID);
                    intf.LogoutUser(UserID);
                    check();
                  });
}

// Sends no session, so it also works for a visitor who is not signed in. The new ID is only
// returned; UserAccount itself is not given it, in contrast to AddUserAccount.
std::string TISRemoteUserAccountsClient::CreateUserAccount(TISUserAccount& UserAccount) {
  return RemoteOperation("TISRemoteUserAccountsClient.CreateUserAccount", Remote(), false,
                         "Failed to create user account: ", [&](TIntf& intf, auto check) {
                           std::unique_ptr<TIDS_CreateUser> user = CreateUserRecordOf(UserAccount);
                           std::string id = intf.CreateNewUser(*user);
                           check();
                           return id;
                         });
}

bool TISRemoteUserAccountsClient::AddUserAccount(TISUserAccount& UserAccount, std::string& aUserId) {
  // Assigned only when the operation returns: after an exception aUserId still holds what the
  // caller put in.
  aUserId = RemoteOperation("TISRemoteUserAccountsClient.AddUserAccount", Remote(), true,
                            "Failed to create user account: ", [&](TIntf& intf, auto check) {
                              std::unique_ptr<TIDS_User> user = AddUserRecordOf(UserAccount);
                              std::string id = intf.AddUser(*user);
                              check();
                              return id;
                            });
  // No fault but no ID either: reported as false, and UserAccount keeps the ID it had.
  if (aUserId.empty()) return false;
  UserAccount.UserID = aUserId;
  return true;
}

void TISRemoteUserAccountsClient::ActivateUserAccount(const std::string& aUserID, const std::string& aNewPassword,
                                                      const std::string& aProfilePicture,
                                                      const std::string& aCustomMessage) {
  RemoteOperation("TISRemoteUserAccountsClient.ActivateUserAccount", Remote(), true,
                  "Failed to activate user account: ", [&](TIntf& intf, auto check) {
                    TISUserAccountsClient::ActivateUserAccount(aUserID, aNewPassword, aProfilePicture,
                                                               aCustomMessage);
                    // The custom message goes to the inherited method only; the request carries
                    // the ID, the new password and the picture.
                    intf.ActivateUser(aUserID, aNewPassword, aProfilePicture);
                    check();
                  });
}

void TISRemoteUserAccountsClient::UpdateUserAccount(TISUserAccount& UserAccount) {
  RemoteOperation("TISRemoteUserAccountsClient.UpdateUserAccount", Remote(), true,
                  "Failed to update user account: ", [&](TIntf& intf, auto check) {
                    TISUserAccountsClient::UpdateUserAccount(UserAccount);
                    // Built after the inherited method, which is handed the same UserAccount, so
                    // the record shows the account as that call left it.
                    std::unique_ptr<TIDS_User> user = UpdateUserRecordOf(UserAccount);
                    intf.UpdateUser(*user);
                    check();
                  });
}

void TISRemoteUserAccountsClient::UpdateOrgAccount(TISOrgAccount& OrgAccount) {
  RemoteOperation("TISRemoteUserAccountsClient.UpdateOrgAccount", Remote(), true,
                  "Failed to update organisation account: ", [&](TIntf& intf, auto check) {
                    // The inherited update comes first and the record is made from OrgAccount
                    // afterwards, the same order as for users.
                    TISUserAccountsClient::UpdateOrgAccount(OrgAccount);
                    std::unique_ptr<TIDS_Account> account = UpdateAccountRecordOf(OrgAccount);
                    intf.UpdateAccount(*account);
                    check();
                  });
}

// Returns the number the service answers. Points is passed on unchecked, so limits and signs are
// for the service to judge.
int32_t TISRemoteUserAccountsClient::GainReputationPoints(const std::string& AccountID, int32_t Points) {
  return PointsOperation("TISRemoteUserAccountsClient.GainReputationPoints", Remote(),
                         "Failed to gain reputation points: ",
                         [&](TIntf& intf) { return intf.GainReputationPoints(AccountID, Points); });
}

int32_t TISRemoteUserAccountsClient::SpendReputationPoints(const std::string& AccountID, int32_t Points) {
  return PointsOperation("TISRemoteUserAccountsClient.SpendReputationPoints", Remote(),
                         "Failed to spend reputation points: ",
                         [&](TIntf& intf) { return intf.SpendReputationPoints(AccountID, Points); });
}

// Names a user where GainReputationPoints names an account; the fault text is the same for both,
// and only the context line tells them apart.
int32_t TISRemoteUserAccountsClient::GainReputationPointsForUser(const std::string& UserID, int32_t Points) {
  return PointsOperation("TISRemoteUserAccountsClient.GainReputationPointsForUser", Remote(),
                         "Failed to gain reputation points: ",
                         [&](TIntf& intf) { return intf.GainReputationPointsForUser(UserID, Points); });
}

int32_t TISRemoteUserAccountsClient::SpendReputationPointsForUser(const std::string& UserID, int32_t Points) {
  return PointsOperation("TISRemoteUserAccountsClient.SpendReputationPointsForUser", Remote(),
                         "Failed to spend reputation points: ",
                         [&](TIntf& intf) { return intf.SpendReputationPointsForUser(UserID, Points); });
}

bool TISRemoteUserAccountsClient::CreateGroup(const std::string& aGroupName, std::string& aGroupId) {
  // An exception before the service answers leaves the ID empty and not at an older group's value.
  aGroupId.clear();
  GroupOperation("TISRemoteUserAccountsClient.CreateGroup", Remote(),
                 [&](TIntf& intf) { aGroupId = intf.CreateGroup(aGroupName); });
  // GroupOperation's own result is always true and not used; without a fault, an empty ID is what
  // shows that no group was made.
  return !aGroupId.empty();
}

// Never returns false: a refusal by the service arrives as an exception. The same holds for the
// group operations below.
bool TISRemoteUserAccountsClient::DeleteGroup(const std::string& aGroupId) {
  return GroupOperation("TISRemoteUserAccountsClient.DeleteGroup", Remote(),
                        [&](TIntf& intf) { intf.DeleteGroup(aGroupId); });
}

bool TISRemoteUserAccountsClient::UpdateGroup(const std::string& aGroupId, const std::string& aGroupName) {
  return GroupOperation("TISRemoteUserAccountsClient.UpdateGroup", Remote(),
                        [&](TIntf& intf) { intf.UpdateGroup(aGroupId, aGroupName); });
}

// aUserIds is one text holding the whole list. It is passed through without being split or
// checked.
bool TISRemoteUserAccountsClient::AddUsersToGroup(const std::string& aGroupId, const std::string& aUserIds) {
  return GroupOperation("TISRemoteUserAccountsClient.AddUsersToGroup", Remote(),
                        [&](TIntf& intf) { intf.AddUsersToGroup(aGroupId, aUserIds); });
}

bool TISRemoteUserAccountsClient::RemoveUsersFromGroup(const std::string& aGroupId, const std::string& aUserIds) {
  return GroupOperation("TISRemoteUserAccountsClient.RemoveUsersFromGroup", Remote(),
                        [&](TIntf& intf) { intf.RemoveUsersFromGroup(aGroupId, aUserIds); });
}

// The reverse of AddUsersToGroup: one user and a text of group IDs, likewise passed on as it is.
bool TISRemoteUserAccountsClient::AddUserToGroups(const std::string& aUserID, const std::string& aGroupIds) {
  return GroupOperation("TISRemoteUserAccountsClient.AddUserToGroups", Remote(),
                        [&](TIntf& intf) { intf.AddUserToGroups(aUserID, aGroupIds); });
}

bool TISRemoteUserAccountsClient::RemoveUserFromGroups(const std::string& aUserID, const std::string& aGroupIds) {
  return GroupOperation("TISRemoteUserAccountsClient.RemoveUserFromGroups", Remote(),
                        [&](TIntf& intf) { intf.RemoveUserFromGroups(aUserID, aGroupIds); });
}

// --- sessions

TISRemoteClient& TISRemoteUserSessionsClient::Remote() const { return static_cast<TISRemoteClient&>(Owner()); }

// Signs in without a session and fills aUserAccount, session ID included. PasswordEncoded says
// that aPassword is already the MD5 text, as with the password cookie; digesting it a second time
// would make every such login fail.
void TISRemoteUserSessionsClient::DoLogin(const std::string& aUserName, const std::string& aPassword,
                                          bool PasswordEncoded, TISUserAccount& aUserAccount) {
  RemoteOperation("TISRemoteUserSessionsClient.DoLogin", Remote(), false, "", [&](TIntf& intf, auto) {
    TIDS_LoginResult* result =
        intf.Login(aUserName, PasswordEncoded ? aPassword : String_MD5Digest(aPassword), true);
    const std::string& fault = intf.FaultString();
    // Reads the fault itself and not through the check, because the error code decides which kind
    // of error is raised.
    if (!fault.empty()) {
      const std::string& code = intf.ErrorCode();
      // What the user did wrong (a wrong password, an unknown or blocked user) is the
      // client's error, worth a trace line only.
      if (code == "401" || code == "404" || code == "402") RaiseClientError(fault, -1, llTrace);
      // Any other code is treated as a failure of the service and logged as an error.
      RaiseError(fault, 0, llError);
    }
    // Reached only without a fault, so a failed login leaves aUserAccount untouched.
    if (result) AccountSetterclass().SetUserAccount_FromLoginResult(&Remote(), aUserAccount, *result);
  });
}

// Only a fault in the answer is passed over; an exception from the call itself, such as a lost
// connection, still reaches the caller.
void TISRemoteUserSessionsClient::DoLogout() {
  RemoteOperation("TISRemoteUserSessionsClient.DoLogout", Remote(), true, "", [&](TIntf& intf, auto) {
    intf.Logout();  // a fault changes nothing: the session is gone for this server anyway
  });
}

void TISRemoteUserSessionsClient::DoGetSessionInfo(TISUserAccount& aUserAccount, bool) {
  RemoteOperation("TISRemoteUserSessionsClient.DoGetSessionInfo", Remote(), true, "", [&](TIntf& intf, auto) {
    // Names no session in the call: the service judges the one that NewIntf put on the proxy.
    TIDS_LoginResult* result = intf.GetSessionInfo();
    if (!intf.FaultString().empty()) {
      const std::string text = "Failed to get session: " + intf.FaultString();
      // Code 402 is raised as a client error at debug level, so it does not fill the log with
      // errors; every other fault is an error of the service.
      if (SameText(intf.ErrorCode(), "402")) RaiseClientError(text, -1, llDebug);
      RaiseError(text, 0, llError);
    }
    if (result) AccountSetterclass().SetUserAccount_FromLoginResult(&Remote(), aUserAccount, *result);
  });
}

// Returns the user the service connects with the client's session; a fault raises, so the ID is
// never one that came with a fault.
std::string TISRemoteUserSessionsClient::DoGetUserIDBySession() {
  return RemoteOperation("TISRemoteUserSessionsClient.DoGetUserIDBySession", Remote(), true,
                         "Failed to get user Id: ", [&](TIntf& intf, auto check) {
                           std::string id = intf.GetUserIDBySession();
                           check();
                           return id;
                         });
}

void TISRemoteUserSessionsClient::DoAddISEvent(const std::string& aEventKind) {
  RemoteOperation("TISRemoteUserSessionsClient.DoAddISEvent", Remote(), true, "", [&](TIntf& intf, auto) {
    intf.AddIDSEvent(aEventKind);
    // The message names the event kind in place of the service's fault text, so that text is lost
    // to the caller.
    if (!intf.FaultString().empty()) RaiseError("Failed to register event: " + aEventKind, 0, llError);
  });
}

// --- spaces

TISRemoteClient& TISRemoteUserSpacesClient::Remote() const { return static_cast<TISRemoteClient&>(Owner()); }

// Reports a fault as false and not as an exception, unlike the account operations. An exception
// from the call itself still passes on.
bool TISRemoteUserSpacesClient::DoGetUserSpaces(TISSpaces& aSpaces) {
  return RemoteOperation("TISRemoteUserSpacesClient.DoGetUserSpaces", Remote(), true, "", [&](TIntf& intf, auto) {
    TIDS_Spaces* spaces = intf.GetUserSpaces();
    if (spaces) {
      for (const TIDS_Space* source : spaces->Records) {
        std::unique_ptr<TISSpace> space = TISSpaces::NewSpace();
        SpaceSetterClass().SetSpace_FromIDSSpace(&Remote(), *space, *source);
        // Adds to aSpaces without clearing it, so spaces already in the list stay.
        aSpaces.Add(space.release());
      }
    }
    return intf.FaultString().empty();
  });
}

bool TISRemoteUserSpacesClient::DoGetSpace(const std::string& SpaceID, TISSpace& aSpace) {
  return RemoteOperation("TISRemoteUserSpacesClient.DoGetSpace", Remote(), true, "", [&](TIntf& intf, auto) {
    if (TIDS_Space* space = intf.GetSpace(SpaceID)) SpaceSetterClass().SetSpace_FromIDSSpace(&Remote(), aSpace, *space);
    // True says only that no fault came. When the service answers no space, aSpace is unchanged
    // and the result is still true, so a caller must look at aSpace to know whether one was found.
    return intf.FaultString().empty();
  });
}

bool TISRemoteUserSpacesClient::DoGetSpaceByDomain(const std::string& Domain, TISSpace& aSpace) {
  return RemoteOperation("TISRemoteUserSpacesClient.DoGetSpaceByDomain", Remote(), true, "",
                         [&](TIntf& intf, auto) {
                           // Domain is passed as it is; a missing space is again no failure but an
                           // aSpace left as it came in.
                           if (TIDS_Space* space = intf.GetSpaceByDomain(Domain))
                             SpaceSetterClass().SetSpace_FromIDSSpace(&Remote(), aSpace, *space);
                           return intf.FaultString().empty();
                         });
}

// --- the client

TISRemoteClient::TISRemoteClient() : RequestAPIVersion("3.0") {}

// Passing this matters: Remote() casts the owner to TISRemoteClient without a check, so the part
// clients made here and in the next two methods may only belong to such a client.
std::unique_ptr<TISUserAccountsClient> TISRemoteClient::UserAccountsClass() {
  return std::make_unique<TISRemoteUserAccountsClient>(this);
}

std::unique_ptr<TISUserSessionsClient> TISRemoteClient::UserSessionsClass() {
  return std::make_unique<TISRemoteUserSessionsClient>(this);
}

std::unique_ptr<TISUserSpacesClient> TISRemoteClient::UserSpacesClass() {
  return std::make_unique<TISRemoteUserSpacesClient>(this);
}

// Returns normally when the service answers without a fault; everything else is an exception. No
// session is sent, so it tests the connection and not a sign-in.
void TISRemoteClient::CheckConnection() {
  RemoteOperation("TISRemoteClient.CheckConnection", *this, false, "Failed to check connection: ",
                  [&](TIntf& intf, auto check) {
                    intf.TestConnection();
                    check();
                  });
}

std::unique_ptr<TIdentityManagerServiceSoapIntf> TISRemoteClient::CreateRemoteIntf() {
  // Resolved anew for each proxy, so a changed service URL takes effect with the next operation.
  const std::string url = XApp().ResolveURL(cISUrl());
  // A URL without a host would go wherever the transport takes it, with a password or a
  // session in it.
  if (IdentityServiceURLHost(url).empty()) RaiseError(cISInvalidURL, 0, llError);
  auto intf = std::make_unique<TIdentityManagerServiceSoapIntf>();
  intf->SetURL(url);
  // Read for each proxy as well: "3.0" from the constructor unless the client was given another
  // version.
  intf->APIVersion = RequestAPIVersion;
  return intf;
}

// Sets only the factory, so clients that exist already keep their class. Calling it again changes
// nothing.
void InstallISRemoteClient() { ISClientClass = &ISClientFactory<TISRemoteClient>; }

std::string IdentityServiceURLHost(const std::string& AURL) {
  const size_t scheme = AURL.find("://");
  // The scheme must have at least one character: a text without "://" or starting with it has no
  // host.
  if (scheme == std::string::npos || scheme == 0) return {};
  std::string authority = AURL.substr(scheme + 3);
  // The path goes before the "@" is looked for, since a path may contain one: in h/a@b the host is
  // h, not b.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // The last "@" counts, so one inside the user part does not end up in the host.
  if (const size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    // The brackets are dropped: for [::1]:80 the "]" is at 4, and 3 characters from position 1
    // give ::1. Without a closing bracket the host is empty. This must come before the cut at ":",
    // which would split the address.
    return close == std::string::npos ? std::string() : authority.substr(1, close - 1);
  }
  return authority.substr(0, authority.find(':'));
}

std::string IdentityServiceURLWarning(const std::string& AResolvedURL) {
  if (!StartsText(AResolvedURL, "http://")) return {};
  // In lower case, so that LOCALHOST is recognised below.
  const std::string host = LowerCase(IdentityServiceURLHost(AResolvedURL));
  // A host on this machine needs no warning, as nothing crosses the network. An empty host gets
  // none either, because CreateRemoteIntf raises for it.
  if (host.empty() || host == "localhost" || host == "::1" || host.starts_with("127.")) return {};
  return "The identity service is reached over plain HTTP at " + host +
         ": passwords and session IDs cross the network unencrypted.";
}

void WarnAboutIdentityServiceURL() {
  // Resolves the URL as CreateRemoteIntf does, so the warning is about the address that requests
  // really use. It only logs and does not stop the plain connection.
  const std::string warning = IdentityServiceURLWarning(XApp().ResolveURL(cISUrl()));
  if (!warning.empty()) Logger().Warn(warning);
}

}  // namespace quarn
