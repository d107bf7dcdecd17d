// An identity client whose "service" is a table in this process: what the tests of the
// identity caches' users (the client facade, the identity web methods) call instead of the
// remote identity service. It counts the calls that reach the service, so a test can tell a
// cached answer from a fresh one.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/SystemExceptions.h"
#include "services/pvx_ISClient.h"
#include "services/pvx_ISMD5.h"

namespace quarn::test_support {

// What the service knows and what reached it. One per process; Reset() between tests.
struct TTestIdentityService {
  // Password is kept in plain text because DoLogin must be able to compare it both as it is and as
  // its MD5 digest.
  struct TUser {
    std::string UserID, Username, Password, AccountID;
  };
  std::map<std::string, TUser> Users;                 // by user name
  // The value must be a key of Users: the lookups that go from a session to its user use Users.at,
  // which throws std::out_of_range for a name that was not added.
  std::map<std::string, std::string> Sessions;        // session id -> user name
  std::map<std::string, std::string> Spaces;          // domain -> CookieBase
  // Failed calls count too, since the operations record themselves before they look anything up or
  // refuse.
  std::map<std::string, int> Calls;                   // operation -> calls
  std::vector<std::string> Log;                       // "<operation> <argument>"
  // Only the id reported in the account changes; Sessions still holds the id that OpenSession
  // made.
  std::string AnswerSessionAs;  // when set, every session is answered with this id
  std::string Refusal;          // when set, account and group operations fail with it
  int NextSession = 0;

  static TTestIdentityService& Instance() {
    static TTestIdentityService service;
    return service;
  }
  // Assigning a new value also clears AnswerSessionAs and Refusal and starts session ids at S-1
  // again. The object stays where it is, so references from Instance() remain valid, while
  // iterators into its tables do not.
  void Reset() { *this = TTestIdentityService(); }
  int CallsOf(const std::string& AOperation) const {
    auto it = Calls.find(AOperation);
    return it == Calls.end() ? 0 : it->second;
  }
  int TotalCalls() const {
    int n = 0;
    for (const auto& [name, count] : Calls) n += count;
    return n;
  }
  // The separating space is written even for an empty argument, so a test comparing Log lines must
  // expect "Logout " when the session id is empty.
  void Record(const std::string& AOperation, const std::string& AArgument = {}) {
    ++Calls[AOperation];
    Log.push_back(AOperation + " " + AArgument);
  }
  // Adding a name again replaces the user, and sessions already open under that name then answer
  // with the new data. AddUser("ann", "x") gives the id "U-ann" in account ORG-1.
  void AddUser(const std::string& AName, const std::string& APassword, const std::string& AAccountID = "ORG-1") {
    Users[AName] = {"U-" + AName, AName, APassword, AAccountID};
  }
  // A session opened at the service without a sign-in through the server.
  std::string OpenSession(const std::string& AName) {
    std::string id = "S-" + std::to_string(++NextSession);
    Sessions[id] = AName;
    return id;
  }
  // Only these five fields are written; Password is not copied, and whatever else the caller's
  // account held stays.
  void FillAccount(const TUser& AUser, const std::string& ASessionID, TISUserAccount& AAccount) const {
    AAccount.SessionID = AnswerSessionAs.empty() ? ASessionID : AnswerSessionAs;
    AAccount.UserID = AUser.UserID;
    AAccount.Username = AUser.Username;
    AAccount.AccountID = AUser.AccountID;
    AAccount.FullName = AUser.Username + " (full)";
  }
  void CheckRefusal() const {
    if (!Refusal.empty()) RaiseError(Refusal);
  }
};

inline TTestIdentityService& TestService() { return TTestIdentityService::Instance(); }

// The operations here do not consult Refusal, so a test can refuse account calls while sign-in and
// session lookups go on working.
class TTestSessions : public TISUserSessionsClient {
 public:
  using TISUserSessionsClient::TISUserSessionsClient;
  void DoLogin(const std::string& aUserName, const std::string& aPassword, bool PasswordEncoded,
               TISUserAccount& aUserAccount) override {
    TTestIdentityService& s = TestService();
    // The log names the form of the password, not the password itself: "Login ann plain" or "Login
    // ann encoded".
    s.Record("Login", aUserName + (PasswordEncoded ? " encoded" : " plain"));
    auto it = s.Users.find(aUserName);
    const std::string expected =
        it == s.Users.end() ? std::string() : (PasswordEncoded ? String_MD5Digest(it->second.Password) : it->second.Password);
    // The test for an unknown user cannot be left to the comparison: expected is empty in that
    // case, and an empty password would match it.
    if (it == s.Users.end() || aPassword != expected) RaiseClientError("Invalid user name or password.");
    // Every successful login opens another session, so two logins of one user give S-1 and S-2 on
    // a fresh service.
    s.FillAccount(it->second, s.OpenSession(aUserName), aUserAccount);
  }
  void DoLogout() override {
    TestService().Record("Logout", SessionId());
    // Erasing by key does nothing for an unknown id, so a second logout is recorded but does not
    // fail.
    TestService().Sessions.erase(SessionId());
  }
  void DoGetSessionInfo(TISUserAccount& aUserAccount, bool) override {
    TTestIdentityService& s = TestService();
    s.Record("GetSessionInfo", SessionId());
    auto it = s.Sessions.find(SessionId());
    if (it == s.Sessions.end()) RaiseError("Invalid session.");
    s.FillAccount(s.Users.at(it->second), SessionId(), aUserAccount);
  }
  std::string DoGetUserIDBySession() override {
    TTestIdentityService& s = TestService();
    s.Record("GetUserIDBySession", SessionId());
    auto it = s.Sessions.find(SessionId());
    // An unknown session gives an empty id here, whereas DoGetSessionInfo raises an error for it.
    return it == s.Sessions.end() ? std::string() : s.Users.at(it->second).UserID;
  }
};

class TTestAccounts : public TISUserAccountsClient {
 public:
  using TISUserAccountsClient::TISUserAccountsClient;

  void DoGetUserAccount(TISUserAccount& UserAccount, bool) override {
    Service("GetUserAccount", SessionId());
    // The session must be in the table: Sessions.at throws std::out_of_range for an unknown id,
    // after the call has been recorded.
    TestService().FillAccount(TestService().Users.at(TestService().Sessions.at(SessionId())), SessionId(), UserAccount);
  }
  void DoGetOrgAccount(TISOrgAccount& OrgAccount, bool) override {
    Service("GetOrgAccount", SessionId());
    OrgAccount.AccountID = "ORG-1";
    OrgAccount.AccountName = "Org One";
  }
  // Any id is answered without a look at Users. The prefix "full " differs from the "queried " of
  // DoQueryUsers, so the name shows which operation filled the account.
  void DoQueryFullUserDetails(const std::string& UserID, TISUserAccount& UserAccount) override {
    Service("QueryFullUserDetails", UserID);
    UserAccount.UserID = UserID;
    UserAccount.Username = "full " + UserID;
  }
  std::unique_ptr<TISUserAccounts> DoQueryUsers(const StringList& Guids) override {
    std::string all;
    for (const std::string& g : Guids) all += g + ",";
    // One call is recorded for the whole batch, with a comma after each id: U-a and U-b are logged
    // as "QueryUsersByGuid U-a,U-b,". An empty list still counts as a call.
    Service("QueryUsersByGuid", all);
    auto users = NewUserAccounts();
    for (const std::string& g : Guids) {
      auto u = NewUserAccount();
      u->UserID = g;
      u->Username = "queried " + g;
      // The pointer must be released, or the account would be destroyed at the end of this round
      // while the list refers to it.
      users->Add(u.release());
    }
    return users;
  }
  void ResetPassword(const std::string& aUserName, std::string& aEmail) override {
    Service("ResetPassword", aUserName);
    aEmail = aUserName + "@example.test";
  }
  void ChangePassword(const std::string& aNewPassword) override { Service("ChangePassword", aNewPassword); }
  void UpdateUserAccount(TISUserAccount& UserAccount) override {
    // The base method runs first: if it throws, no call is recorded, and if Refusal is set, its
    // work is already done when the error is raised.
    TISUserAccountsClient::UpdateUserAccount(UserAccount);
    Service("UpdateUser", UserAccount.UserID);
  }
  std::string CreateUserAccount(TISUserAccount& UserAccount) override {
    Service("CreateUser", UserAccount.Username);
    // The new user is not put into Users, so it cannot sign in until a test calls AddUser.
    return "U-new-" + UserAccount.Username;
  }
  bool AddUserAccount(TISUserAccount& UserAccount, std::string& aUserId) override {
    Service("AddUser", UserAccount.Username);
    aUserId = "U-added-" + UserAccount.Username;
    return true;
  }
  void DeleteUserAccount(const std::string& UserID) override {
    TISUserAccountsClient::DeleteUserAccount(UserID);
    Service("DeleteUser", UserID);
  }
  void LogoutUserAccount(const std::string& UserID) override {
    TISUserAccountsClient::LogoutUserAccount(UserID);
    // Only the call is recorded; sessions of this user stay in Sessions.
    Service("LogoutUser", UserID);
  }
  std::unique_ptr<TISUserAccounts> QueryUsers(const std::string& Query, const std::string& AccountID, TBoolean Exact,
                                              int32_t MaxCount) override {
    // The four arguments are joined by bars so that one Log line shows them all. They do not
    // affect the answer, which is one user named after the query, whatever MaxCount says.
    Service("QueryUsers", Query + "|" + AccountID + "|" + std::to_string(Exact.Value) + "|" + std::to_string(MaxCount));
    auto users = NewUserAccounts();
    auto u = NewUserAccount();
    u->UserID = "U-q";
    u->Username = Query;
    u->Password = "should-not-travel";
    users->Add(u.release());
    return users;
  }
  using TISUserAccountsClient::QueryUsers;
  bool CreateGroup(const std::string& aGroupName, std::string& aGroupId) override {
    Service("CreateGroup", aGroupName);
    aGroupId = "G-" + aGroupName;
    return true;
  }
  bool DeleteGroup(const std::string& aGroupId) override {
    Service("DeleteGroup", aGroupId);
    // The group that CreateGroup names for "keep" is the one whose deletion is answered with
    // false, which is a different outcome from the error that Refusal raises.
    return aGroupId != "G-keep";
  }
  void UpdateOrgAccount(TISOrgAccount& OrgAccount) override {
    TISUserAccountsClient::UpdateOrgAccount(OrgAccount);
    Service("UpdateOrganisation", OrgAccount.AccountID);
  }

 private:
  // Recording comes before the refusal, so a refused call is still counted, and callers fill their
  // results only after this returns.
  static void Service(const std::string& AOperation, const std::string& AArgument) {
    TestService().Record(AOperation, AArgument);
    TestService().CheckRefusal();
  }
};

class TTestSpaces : public TISUserSpacesClient {
 public:
  using TISUserSpacesClient::TISUserSpacesClient;
  // Spaces are appended in order of domain to whatever aSpaces already holds, and the answer is
  // true even when there are none.
  bool DoGetUserSpaces(TISSpaces& aSpaces) override {
    TestService().Record("GetUserSpaces", SessionId());
    for (const auto& [domain, cookieBase] : TestService().Spaces) {
      auto space = NewSpace();
      space->Domain = domain;
      space->SpaceID = "SP-" + domain;
      space->Parameters = "CookieBase=" + cookieBase;
      aSpaces.Add(space.release());
    }
    return true;
  }
  bool DoGetSpace(const std::string& SpaceID, TISSpace& aSpace) override {
    TestService().Record("GetSpace", SpaceID);
    // The table is keyed by domain, so each key is turned into its id and compared: "SP-a.test"
    // finds the domain "a.test". When nothing matches, aSpace is left untouched.
    for (const auto& [domain, cookieBase] : TestService().Spaces)
      if ("SP-" + domain == SpaceID) return Fill(domain, cookieBase, aSpace);
    return false;
  }
  bool DoGetSpaceByDomain(const std::string& Domain, TISSpace& aSpace) override {
    TestService().Record("GetSpaceByDomain", Domain);
    auto it = TestService().Spaces.find(Domain);
    return it != TestService().Spaces.end() && Fill(it->first, it->second, aSpace);
  }

 private:
  // It returns true so that both lookups can end with it. The id and parameters must be built as
  // in DoGetUserSpaces, or a space would differ by the way it was found.
  static bool Fill(const std::string& ADomain, const std::string& ACookieBase, TISSpace& aSpace) {
    aSpace.Domain = ADomain;
    aSpace.SpaceID = "SP-" + ADomain;
    aSpace.Parameters = "CookieBase=" + ACookieBase;
    return true;
  }
};

class TTestISClient : public TISClient {
 public:
  // These objects hold no tables of their own; everything goes through TestService(), so separate
  // clients see the same users and sessions.
  std::unique_ptr<TISUserAccountsClient> UserAccountsClass() override { return std::make_unique<TTestAccounts>(this); }
  std::unique_ptr<TISUserSessionsClient> UserSessionsClass() override { return std::make_unique<TTestSessions>(this); }
  std::unique_ptr<TISUserSpacesClient> UserSpacesClass() override { return std::make_unique<TTestSpaces>(this); }
};

// While it lives, CreateISClient makes TTestISClient, the caches are empty and the test
// service is fresh; everything is put back afterwards.
class TTestISClientScope {
 public:
  // FSaved must take the old class before the body replaces it. Scopes may nest as far as the
  // class goes, but an inner one empties the service's tables when it begins and when it ends.
  TTestISClientScope() : FSaved(ISClientClass) {
    ISClientClass = &ISClientFactory<TTestISClient>;
    Clean();
  }
  ~TTestISClientScope() {
    ISClientClass = FSaved;
    Clean();
  }
  // A copy would restore the class and wipe the service a second time, possibly in the middle of a
  // test.
  TTestISClientScope(const TTestISClientScope&) = delete;
  TTestISClientScope& operator=(const TTestISClientScope&) = delete;

 private:
  static void Clean() {
    TestService().Reset();
    // A plain TISClient is made directly, so the clearing does not depend on which class
    // ISClientClass names at that moment.
    TISClient client;
    client.InvalidateCache();
  }
  TISClientClass FSaved;
};

}  // namespace quarn::test_support
