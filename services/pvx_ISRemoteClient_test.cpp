/*
 * Tests the identity service client at two levels. The first group calls the conversion, query and
 * URL functions directly on objects built in memory, with no service involved. The second runs a
 * real client against a fake service: a fixture points the process at the fake, seeds a user and
 * an account, and the tests then drive the client and check both its results and the calls the
 * fake recorded. Seeding goes straight to the fake and is not recorded as a call, so the counts
 * reflect the client's traffic alone. Service URL, cache, timeouts and log settings outlive a
 * single call, so tests that change them put them back.
 */
#include "services/pvx_ISRemoteClient.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "base/SystemExceptions.h"
#include "base/SystemExt.h"
#include "services/pvx_ISCache.h"
#include "server/SystemInternet.h"
#include "services/pvx_ISMD5.h"
#include "tests/support/IdentityClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ServicesPeer.h"
#include "tests/support/ThrownMessage.h"

namespace quarn {
namespace {

using test_support::ThrownMessage;
using test_support::TIdentityCacheSettings;
using test_support::TIdentityClock;
using test_support::TLogCapture;
using test_support::TServiceCall;
using test_support::TServicesPeerTest;

const TISRemoteAccountSetter& Setter() { return TISRemoteAccountSetter::Instance(); }

// Appends one name and value to the set. The set's record list takes over the released pointer, so
// the caller has nothing to free.
void AddPair(TIDS_Parameters& ASet, const std::string& AName, const std::string& AValue) {
  auto p = std::make_unique<TIDS_Parameter>();
  p->Name = AName;
  p->Value = AValue;
  ASet.Records.Add(p.release());
}

// Builds the user that several conversion tests share. User name and last name are left unset on
// purpose, so the conversions must fall back to the e-mail address and to a trimmed full name. The
// login date lies far in the past, which makes it easy to tell from the time of the conversion.
std::unique_ptr<TIDS_User> ServiceUser() {
  auto user = std::make_unique<TIDS_User>();
  user->UserId = "U1";
  user->AccountId = "A1";
  user->Email = "ann@example.org";
  user->FirstName = "A";
  user->LastLoginDate = XMLToDateTime("2001-01-01T00:00:00.000Z");
  user->LastModifiedDate = XMLToDateTime("2020-05-06T07:08:09.010Z");
  user->PrimaryAdministrator = true;
  AddPair(*user->Parameters, "Color", "red");
  // A group is itself a parameter set, so its name and account are stored as ordinary name and
  // value pairs.
  auto group = std::make_unique<TIDS_Parameters>();
  AddPair(*group, "Name", "Eng");
  AddPair(*group, "AccountID", "A1");
  user->Groups->Records.Add(group.release());
  return user;
}

// ---------------------------------------------------------------------------------------
// Conversions.

TEST(IdentityConversions, UserFillsTheAccountAndFallsBackForNames) {
  auto user = ServiceUser();
  TISUserAccount account;
  // These values are planted to show what the conversion leaves alone and what it replaces:
  // session and password must survive, while the blank parameter added here must be gone, leaving
  // a count of 1 and not 2.
  account.SessionID = "kept";
  account.Password = "kept too";
  account.Parameters->Add(new TISParameter());
  // Taken before the conversion, so a login date stamped during it can't be earlier than this.
  const TDateTime before = UTCNow();
  Setter().SetUserAccount_FromUser(nullptr, account, *user);
  EXPECT_EQ(account.UserID, "U1");
  EXPECT_EQ(account.AccountID, "A1");
  EXPECT_EQ(account.Username, "ann@example.org") << "no user name: the e-mail address";
  EXPECT_EQ(account.FullName, "A") << "first and last name, trimmed";
  EXPECT_TRUE(account.PrimaryAdministrator);
  EXPECT_GE(account.LastLoginDate, before) << "the conversion's time, not the user's";
  EXPECT_EQ(DateTimeToXML(account.LastModifiedDate), "2020-05-06T07:08:09.010Z");
  EXPECT_EQ(account.SessionID, "kept");
  EXPECT_EQ(account.Password, "kept too");
  ASSERT_EQ(account.Parameters->Count(), 1);
  // The pair was stored as "Color", so this lookup also shows that parameter names match without
  // regard to case.
  EXPECT_EQ(account.Parameters->Parameters("color"), "red");
  EXPECT_TRUE(account.IsUserInGroupByName("Eng"));

  // Once more into the same account: one copy of the parameters, the groups twice.
  Setter().SetUserAccount_FromUser(nullptr, account, *user);
  EXPECT_EQ(account.Parameters->Count(), 1);
  EXPECT_EQ(account.Groups->Count(), 2);
}

// Converts a whole login result, user included. The session and last use date come from the result
// itself, and the date overrides the conversion time that a plain user conversion would have
// stamped. The feature list is replaced and not extended: "old" disappears and F1 and F2 keep
// their order.
TEST(IdentityConversions, LoginResultBringsSessionUseDateAndFeatures) {
  TIDS_LoginResult result;
  result.SessionId = "S1";
  result.User = ServiceUser();
  result.LastUseDate = XMLToDateTime("2026-02-03T04:05:06.007Z");
  result.PasswordExpired = true;
  result.AllowedFeatures.Add("F1");
  result.AllowedFeatures.Add("F2");
  TISUserAccount account;
  account.AllowedFeatures.Add("old");
  Setter().SetUserAccount_FromLoginResult(nullptr, account, result);
  EXPECT_EQ(account.SessionID, "S1");
  EXPECT_EQ(account.UserID, "U1");
  EXPECT_EQ(DateTimeToXML(account.LastLoginDate), "2026-02-03T04:05:06.007Z");
  EXPECT_FALSE(account.PasswordExpired);
  ASSERT_EQ(account.AllowedFeatures.Count(), 2);
  EXPECT_EQ(account.AllowedFeatures[0], "F1");
  EXPECT_EQ(account.AllowedFeatures[1], "F2");
}

TEST(IdentityConversions, AccountAndSpaceAppendTheirMembers) {
  TIDS_Account source;
  source.AccountId = "A1";
  source.AccountName = "Acme";
  source.Site = "acme.example";
  source.Users->Records.Add(ServiceUser().release());
  // The second user has nothing but a user name, set on the next line, so its place in the
  // converted list can be checked apart from the first.
  source.Users->Records.Add(new TIDS_User());
  source.Users->Records[1]->UserName = "bob";
  TISOrgAccount org;
  Setter().SetOrgAccount_FromAccount(nullptr, org, source);
  EXPECT_EQ(org.AccountID, "A1");
  EXPECT_EQ(org.AccountName, "Acme");
  EXPECT_EQ(org.Site, "acme.example");
  ASSERT_EQ(org.UserAccounts->Count(), 2);
  EXPECT_EQ(org.UserAccounts->Users[0]->UserID, "U1");
  EXPECT_EQ(org.UserAccounts->Users[1]->Username, "bob");

  TIDS_Space space;
  space.SpaceID = "SP";
  space.IsPublic = false;
  space.Parameters = "CookieBase=ab";
  auto tool = std::make_unique<TIDS_Tool>();
  tool->ToolID = "T2";
  tool->Order = 7;
  tool->IsFooterItem = true;
  space.Tools->Records.Add(tool.release());
  TISSpace target;
  // A tool already in the target shows that the space conversion appends: T1 stays at index 0 and
  // the converted T2 follows at index 1, giving a count of 2.
  target.Tools->Add(new TISTool());
  target.Tools->Tools[0]->ToolID = "T1";
  TISRemoteSpaceSetter::Instance().SetSpace_FromIDSSpace(nullptr, target, space);
  EXPECT_EQ(target.SpaceID, "SP");
  EXPECT_FALSE(target.IsPublic);
  EXPECT_EQ(target.Parameters, "CookieBase=ab");
  ASSERT_EQ(target.Tools->Count(), 2);
  EXPECT_EQ(target.Tools->Tools[0]->ToolID, "T1");
  EXPECT_EQ(target.Tools->Tools[1]->ToolID, "T2");
  EXPECT_EQ(target.Tools->Tools[1]->Order, 7);
  EXPECT_TRUE(target.Tools->Tools[1]->IsFooterItem);
}

// Checks which account fields go into each outgoing record. Creating and adding leave the user id
// empty even though the account has one, while updating must carry it so that the service knows
// whom to change. The administrator flag is set on the account but must not show up in the create
// record.
TEST(IdentityConversions, RecordsSentCarryOnlyTheirFields) {
  TISUserAccount account;
  account.UserID = "U1";
  account.AccountID = "A1";
  account.Username = "ann";
  account.Password = "pw";
  account.Organisation = "Acme";
  account.PrimaryAdministrator = true;
  account.Parameters->Add(new TISParameter());
  account.Parameters->Records[0]->Name = "K";

  auto created = CreateUserRecordOf(account);
  EXPECT_EQ(created->UserId, "");
  EXPECT_EQ(created->UserName, "ann");
  EXPECT_EQ(created->Password, "pw");
  EXPECT_EQ(created->Organisation, "Acme");
  EXPECT_FALSE(created->PrimaryAdministrator);
  ASSERT_EQ(created->Parameters->Records.Count(), 1);
  EXPECT_EQ(created->Parameters->Records[0]->Name, "K");

  auto added = AddUserRecordOf(account);
  EXPECT_EQ(added->UserId, "");
  EXPECT_EQ(added->Organisation, "");
  EXPECT_EQ(dynamic_cast<TIDS_CreateUser*>(added.get()), nullptr) << "no password travels with it";

  auto updated = UpdateUserRecordOf(account);
  EXPECT_EQ(updated->UserId, "U1");
  EXPECT_EQ(updated->AccountId, "A1");

  TISOrgAccount org;
  org.AccountID = "A1";
  org.AccountName = "Acme";
  // The organisation is given a user so that the empty user list checked below proves members are
  // left out of an account update, and not merely that there were none.
  org.UserAccounts->Add(new TISUserAccount());
  auto sent = UpdateAccountRecordOf(org);
  EXPECT_EQ(sent->AccountId, "A1");
  EXPECT_EQ(sent->AccountName, "Acme");
  EXPECT_EQ(sent->Users->Records.Count(), 0);
}

// Covers the query text grammar: entries are separated by a bar, names match in either case, and a
// comma splits the ids. The result is true for "*" or when something usable was named, so
// "Other=1" and an empty "UserIds=" both give false and leave the filter blank.
TEST(IdentityQueries, PrepareQueryReadsNamedEntries) {
  struct TCase {
    const char* Query;
    bool Accepted;
    const char* UserName;
    const char* FullName;
    const char* EMail;
    std::vector<std::string> Ids;
  };
  // Compare the two "Ann Lee" rows: without quotes the blank ends the entry and the full name
  // becomes "Ann", while quotes around the whole entry keep "Ann Lee" together.
  const std::vector<TCase> cases = {
      {"*", true, "", "", "", {}},
      {"Email=a@b.org", true, "", "", "a@b.org", {}},
      {"username=ann|FULLNAME=Ann", true, "ann", "Ann", "", {}},
      {"FullName=Ann Lee", true, "", "Ann", "", {}},
      {"\"FullName=Ann Lee\"|UserName=x", true, "x", "Ann Lee", "", {}},
      {"UserIds=G1,G2", true, "", "", "", {"G1", "G2"}},
      {"Other=1", false, "", "", "", {}},
      {"UserIds=", false, "", "", "", {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Query);
    // A new filter for each case, since values left by an earlier query would otherwise show up in
    // the comparisons.
    TIDS_UserFilter filter;
    EXPECT_EQ(TISRemoteUserAccountsClient::PrepareQuery(filter, c.Query), c.Accepted);
    EXPECT_EQ(filter.UserName, c.UserName);
    EXPECT_EQ(filter.FullName, c.FullName);
    EXPECT_EQ(filter.EMail, c.EMail);
    std::vector<std::string> ids;
    for (const auto& id : filter.UserIds) ids.push_back(id.Text);
    EXPECT_EQ(ids, c.Ids);
  }
}

TEST(IdentityServiceURL, HostAndWarning) {
  struct TCase {
    const char* URL;
    const char* Host;
    bool Warned;
  };
  const std::vector<TCase> cases = {
      {"http://ids.example.org/?cls=soap", "ids.example.org", true},
      {"http://127.0.0.1:8080/identity/?cls=soap", "127.0.0.1", false},
      {"http://localhost/?cls=soap", "localhost", false},
      {"http://[::1]:81/", "::1", false},
      {"https://ids.example.org/", "ids.example.org", false},
      {"http://user:pw@ids.example.org:81/x", "ids.example.org", true},
      {"http:///?cls=soap", "", false},
      {"http://?cls=soap", "", false},
      {"/?cls=soap", "", false},
      {"", "", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.URL);
    EXPECT_EQ(IdentityServiceURLHost(c.URL), c.Host);
    EXPECT_EQ(!IdentityServiceURLWarning(c.URL).empty(), c.Warned);
  }
}

// ---------------------------------------------------------------------------------------
// The client against the fake service.

class IdentityRemoteClient : public TServicesPeerTest {
 protected:
  // Prepares a client against the fake with one user, ann, in account A1. The order matters: the
  // service URL has to be in place before the client is used, and the user must exist before
  // OpenSession can name it.
  void SetUp() override {
    TServicesPeerTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here. Client then stays null, which is why TearDown tests it.
    if (IsSkipped() || HasFatalFailure()) return;
    SetIdentityServiceURL(Peer().IdentityURL());
    Client = std::make_unique<TISRemoteClient>();
    // Cleared here and again in TearDown, so that a session validated by one test can't answer for
    // the service in another and upset its call counts.
    Client->InvalidateCache();
    // Seed posts the JSON to the fake and returns the field of the reply named by the last
    // argument. An empty name is passed where the reply isn't needed.
    UserId = Seed("/identity/user",
                  "{\"UserName\":\"ann\",\"Password\":\"pa55word\",\"AccountId\":\"A1\",\"Email\":\"ann@example.org\","
                  "\"FirstName\":\"Ann\"}",
                  "UserId");
    Seed("/identity/account", "{\"AccountId\":\"A1\",\"AccountName\":\"Acme\"}", "");
  }
  void TearDown() override {
    if (Client) Client->InvalidateCache();
    Client.reset();
    // The URL is set through a free function and not on the client, so destroying the client would
    // not undo it.
    ResetIdentityServiceURL();
  }

  // Opens a session for the seeded user at the fake itself, bypassing the client. The client
  // therefore has no cached entry for it, and its first validation has to ask the service.
  std::string OpenSession() { return Seed("/identity/session", "{\"user\":\"" + UserId + "\"}", "session"); }

  std::unique_ptr<TISRemoteClient> Client;
  std::string UserId;
  TIdentityCacheSettings Settings;
};

// Signs in twice, once with the plain password and once with its digest. The third argument tells
// the client that the password is already encoded; both calls must put the same digest on the
// wire, because digesting a digest again would produce a different value and the sign-in would not
// match.
TEST_F(IdentityRemoteClient, LoginSendsTheDigestUnlessAlreadyEncoded) {
  TISUserAccount account;
  Client->UserSessions().Login("ann", "pa55word", false, account);
  EXPECT_FALSE(account.SessionID.empty());
  EXPECT_EQ(account.UserID, UserId);
  EXPECT_EQ(account.FullName, "Ann");
  EXPECT_EQ(Client->SessionId, "") << "a sign-in does not change the client's session";

  TISUserAccount again;
  Client->UserSessions().Login("ann", String_MD5Digest("pa55word"), true, again);
  EXPECT_FALSE(again.SessionID.empty());

  const std::vector<TServiceCall> calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const TServiceCall& call : calls) {
    EXPECT_EQ(call.Operation, "Login");
    EXPECT_EQ(call.Arg("Password"), String_MD5Digest("pa55word"));
    EXPECT_EQ(call.Arg("SecureLogin"), "true");
    EXPECT_EQ(call.APIVersion, "3.0");
    EXPECT_FALSE(call.HasSessionID);
  }
}

// Runs one refused sign-in per fault code. 401, 402 and 404 must arrive as EPVXClientException
// with error code -1, while 500 and an empty code must arrive as EPVXException with error code 0.
// In both cases the message is the fault text unchanged.
TEST_F(IdentityRemoteClient, LoginFaultsAreClientErrorsForTheUsersOwnMistakes) {
  struct TCase {
    const char* Code;
    bool ClientError;
  };
  for (const TCase& c : std::vector<TCase>{{"401", true}, {"402", true}, {"404", true}, {"500", false}, {"", false}}) {
    SCOPED_TRACE(c.Code);
    std::string error;
    // A scripted fault serves a single call: it is set again for each case, and once the loop is
    // over the fake answers Login by its own rules again.
    ASSERT_TRUE(Peer().ScriptFault("Login", "Sign-in refused", c.Code, error)) << error;
    TISUserAccount account;
    try {
      Client->UserSessions().Login("ann", "pa55word", false, account);
      // Reached only if Login returned normally. Without it, a case where nothing is thrown would
      // pass unnoticed.
      ADD_FAILURE() << "no exception";
    } catch (const EPVXClientException& e) {
      // Each handler checks that its case expected this class. Handlers are tried in order, so the
      // client exception has to stay first if it derives from the other.
      EXPECT_TRUE(c.ClientError);
      EXPECT_EQ(ExceptionMessage(e), "Sign-in refused");
      EXPECT_EQ(e.ErrorCode, -1);
    } catch (const EPVXException& e) {
      EXPECT_FALSE(c.ClientError);
      EXPECT_EQ(ExceptionMessage(e), "Sign-in refused");
      EXPECT_EQ(e.ErrorCode, 0);
    }
    EXPECT_EQ(account.UserID, "") << "nothing converted";
  }
  // The fake's own answer to a wrong password.
  TISUserAccount account;
  EXPECT_EQ(ThrownMessage([&] { Client->UserSessions().Login("ann", "wrong", false, account); }),
            "Invalid user name or password");
}

// Three validations of one session cost two service calls: the first fills the cache, the second
// is answered from it, and the third passes true to bypass it and asks again.
TEST_F(IdentityRemoteClient, ACachedSessionIsAskedForOnceUnlessTheCacheIsBypassed) {
  const std::string session = OpenSession();
  TISUserAccount first, second, third;
  Client->ValidateRequest(session, false, first);
  Client->ValidateRequest(session, false, second);
  EXPECT_EQ(first.UserID, UserId);
  EXPECT_EQ(second.UserID, UserId);
  EXPECT_EQ(CallsOf("GetSessionInfo"), 1);
  Client->ValidateRequest(session, true, third);
  EXPECT_EQ(CallsOf("GetSessionInfo"), 2);
  EXPECT_EQ(third.SessionID, session);
}

TEST_F(IdentityRemoteClient, AnAnswerForAnotherSessionFailsAndIsNotCached) {
  const std::string session = OpenSession();
  // Makes the fake answer a request for this session with the id of a different one, which the
  // client must detect by comparing the two.
  Seed("/identity/impostor", "{\"session\":\"" + session + "\",\"answer\":\"OTHER-SESSION\"}", "");
  TISUserAccount account;
  // The second round is what tests the cache. Had the wrong answer been stored, the repeat would
  // not reach the service and the call count would stay at 1.
  for (int i = 0; i < 2; ++i) {
    const std::string message = ThrownMessage([&] { Client->ValidateRequest(session, false, account); });
    // rfind with position 0 matches at the very start of the text or not at all, so this is a
    // prefix test; whatever follows the prefix is left open.
    EXPECT_EQ(message.rfind("Bad Session ID! ", 0), 0u) << message;
  }
  EXPECT_EQ(CallsOf("GetSessionInfo"), 2) << "nothing was cached";
}

// Follows a session from sign-in to refusal on a controlled clock. Login itself fills the cache,
// so the validations up to 19 seconds cause no GetSessionInfo call, even after the service has
// revoked the session. Once the entry is too old, the next validation must ask the service and
// pass on its refusal, with no cleanup step run in between.
TEST_F(IdentityRemoteClient, ARevokedSessionIsRefusedOnceItsEntryIsOldWithoutASweep) {
  TIdentityClock clock;
  TLogCapture log;
  // The SOAP monitor on: whole requests and replies go to the log.
  SoapMonitorHook = [] { return true; };
  // Restores the hook and log level on every way out, including the early return of a failed
  // ASSERT. The level is read when the object is created, so it has to be declared before
  // SetLogLevel below changes it.
  struct TMonitorOff {
    TLogLevel Level = Logger().LogLevel();
    ~TMonitorOff() {
      SoapMonitorHook = nullptr;
      Logger().SetLogLevel(Level);
    }
  } monitorOff;
  Logger().SetLogLevel(llAll);
  TISUserAccount account;
  Client->UserSessions().Login("ann", "pa55word", false, account);
  const std::string session = account.SessionID;
  ASSERT_FALSE(session.empty());
  TISUserAccount validated;
  Client->ValidateRequest(session, false, validated);
  Seed("/identity/revoke", "{\"session\":\"" + session + "\"}", "");

  clock.AdvanceMs(19000);
  Client->ValidateRequest(session, false, validated);  // still the cached entry
  EXPECT_EQ(CallsOf("GetSessionInfo"), 0);

  // Now 20.5 seconds in all, so the age limit lies between 19 and 20.5. The entry must age from
  // when it was stored: if the hit at 19 seconds had renewed it, it would be only 1.5 seconds old
  // here and the revoked session would still pass.
  clock.AdvanceMs(1500);
  try {
    Client->ValidateRequest(session, false, validated);
    ADD_FAILURE() << "the revoked session passed";
  } catch (const EPVXClientException& e) {
    EXPECT_EQ(ExceptionMessage(e), "Failed to get session: Session expired or invalid");
  }
  EXPECT_EQ(CallsOf("GetSessionInfo"), 1);

  // Neither the session nor the password or its digest reached the log, though the
  // exchanges did.
  int envelopes = 0;
  // The envelope count guards the other checks: finding no secrets proves little if no exchange
  // was logged, so at least two lines must contain a SOAP envelope. Envelopes are counted in the
  // raw message, while the secrets are searched for in the text that LogSafeText returns.
  for (const auto& line : log.Recorder->Lines()) {
    const std::string shown = LogSafeText(line.Message);
    envelopes += line.Message.find("<SOAP-ENV:Envelope") != std::string::npos;
    EXPECT_EQ(shown.find(session), std::string::npos) << shown;
    EXPECT_EQ(shown.find("pa55word"), std::string::npos) << shown;
    EXPECT_EQ(shown.find(String_MD5Digest("pa55word")), std::string::npos) << shown;
  }
  EXPECT_GE(envelopes, 2);
}

// Operations differ in how they word a service fault. Deleting a user puts its own text before the
// fault's, registering an event reports the event name and drops the fault text, and creating a
// group passes the fault text through alone. Logout swallows the fault, for which ThrownMessage
// returns "<no exception>".
TEST_F(IdentityRemoteClient, AccountOperationsRaiseTheirTextWithTheFault) {
  Client->SessionId = OpenSession();
  EXPECT_EQ(ThrownMessage([&] { Client->UserAccounts().DeleteUserAccount("NO-SUCH-USER"); }),
            "Failed to delete user account: User not found: NO-SUCH-USER");
  std::string error;
  ASSERT_TRUE(Peer().ScriptFault("AddIDSEvent", "Nope", error)) << error;
  EXPECT_EQ(ThrownMessage([&] { Client->UserSessions().DoAddISEvent("Opened"); }),
            "Failed to register event: Opened");
  std::string group;
  ASSERT_TRUE(Peer().ScriptFault("CreateGroup", "No groups today", error)) << error;
  EXPECT_EQ(ThrownMessage([&] { Client->UserAccounts().CreateGroup("Eng", group); }), "No groups today");
  // A logout fault is nobody's business.
  ASSERT_TRUE(Peer().ScriptFault("Logout", "Already gone", error)) << error;
  EXPECT_EQ(ThrownMessage([&] { Client->UserSessions().Logout(); }), "<no exception>");
}

// Each step feeds the next: bob's new id is needed to put him in the group, the group id to check
// his membership, and both users to count the members of A1. Reordering the steps would break the
// later expectations.
TEST_F(IdentityRemoteClient, UsersGroupsAndOrganisationsRoundTrip) {
  Client->SessionId = OpenSession();
  TISUserAccount bob;
  bob.Username = "bob";
  bob.Email = "bob@example.org";
  bob.AccountID = "A1";
  std::string bobId;
  ASSERT_TRUE(Client->UserAccounts().AddUserAccount(bob, bobId));
  // The new id comes back twice, through the output argument and written into the account that was
  // passed in.
  EXPECT_EQ(bob.UserID, bobId);

  std::string groupId;
  ASSERT_TRUE(Client->UserAccounts().CreateGroup("Eng", groupId));
  EXPECT_TRUE(Client->UserAccounts().AddUsersToGroup(groupId, bobId + "," + UserId));

  auto found = Client->UserAccounts().QueryUsers("UserName=bob", "A1", TBoolean(true), 0);
  ASSERT_EQ(found->Count(), 1);
  EXPECT_EQ(found->Users[0]->UserID, bobId);
  EXPECT_TRUE(found->Users[0]->IsUserInGroupById(groupId));

  auto groups = Client->UserAccounts().QueryGroups(std::string("A1"));
  ASSERT_EQ(groups->Count(), 1);
  // Groups are returned as assets, with the group id held as a named parameter.
  EXPECT_EQ(groups->Assets(0)->Parameters("GroupId"), groupId);

  StringList ids;
  ids.Add(UserId);
  ids.Add(bobId);
  auto both = Client->UserAccounts().QueryUsers(ids, true);
  ASSERT_NE(both, nullptr);
  EXPECT_EQ(both->Count(), 2);

  TISOrgAccount org;
  Client->UserAccounts().GetOrgAccount(org, true);
  EXPECT_EQ(org.AccountName, "Acme");
  // The two members are ann, seeded by SetUp, and bob, added above; both belong to A1.
  EXPECT_EQ(org.UserAccounts->Count(), 2);

  std::string email;
  Client->UserAccounts().ResetPassword("bob", email);
  EXPECT_EQ(email, "bob@example.org");

  // No query text, or one that names nothing: no call.
  const size_t before = Calls().size();
  EXPECT_EQ(Client->UserAccounts().QueryUsers("", "A1", TBoolean(false), 0)->Count(), 0);
  EXPECT_EQ(Client->UserAccounts().QueryUsers("Other=1", "A1", TBoolean(false), 0)->Count(), 0);
  EXPECT_EQ(Calls().size(), before);
}

// Checks when a paged query goes on and when it stops, using scripted replies and the batch size
// sent with each call. MaxCount 0 means no limit and is sent as batch size 0.
TEST_F(IdentityRemoteClient, PagingFollowsTheLocatorAndStops) {
  const std::string user = "{\"UserId\":\"X\",\"UserName\":\"x\"}";
  struct TCase {
    const char* Name;
    std::string Pages;  // the scripted replies
    bool RepeatLast;
    int32_t MaxCount;
    std::vector<std::string> Sizes;  // the BatchSize of each call
    int Users;
  };
  // In the first case 100 are wanted and the locator comes back as 40, so the next call asks for
  // 100 - 40 = 60. In the third the locator is 7 twice; the second page still counts, giving 2
  // users, and then the query ends. In the last 5 - 5 leaves 0, and the query must stop there,
  // because sending 0 would ask for an unlimited batch.
  const std::vector<TCase> cases = {
      {"size follows the locator",
       "[{\"Done\":false,\"RecordLocator\":\"40\",\"Records\":[" + user + "]},"
       "{\"Done\":true,\"RecordLocator\":\"41\",\"Records\":[" + user + "]}]",
       false, 100, {"100", "60"}, 2},
      {"an empty page ends it",
       "[{\"Done\":false,\"RecordLocator\":\"1\",\"Records\":[" + user + "]},"
       "{\"Done\":false,\"RecordLocator\":\"2\",\"Records\":[]}]",
       false, 0, {"0", "0"}, 1},
      {"a locator that stands still ends it",
       "[{\"Done\":false,\"RecordLocator\":\"7\",\"Records\":[" + user + "]}]",
       true, 0, {"0", "0"}, 2},
      {"nothing left to ask for ends it",
       "[{\"Done\":false,\"RecordLocator\":\"5\",\"Records\":[" + user + "]}]",
       true, 5, {"5"}, 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // This also wipes the user and session seeded earlier, so both have to be created again before
    // the query.
    ASSERT_TRUE(Peer().ResetCalls());  // the calls and the fake's data
    UserId = Seed("/identity/user", "{\"UserName\":\"ann\",\"AccountId\":\"A1\"}", "UserId");
    Client->SessionId = OpenSession();
    Seed("/identity/pages",
         "{\"operation\":\"QueryUsersDetails\",\"pages\":" + c.Pages +
             ",\"repeat_last\":" + (c.RepeatLast ? "true" : "false") + "}",
         "");
    auto users = Client->UserAccounts().QueryUsers("*", "A1", TBoolean(false), c.MaxCount);
    EXPECT_EQ(users->Count(), c.Users);
    std::vector<std::string> sizes;
    for (const TServiceCall& call : Calls())
      if (call.Operation == "QueryUsersDetails") sizes.push_back(call.Arg("BatchSize"));
    EXPECT_EQ(sizes, c.Sizes);
  }
}

// The fake never reports the last page here, so only the client's page limit ends the query. Every
// page holds one account, which makes the number of organisations and the number of calls both
// equal to cISQueryMaxPages. Records gathered up to the cut-off are returned, not discarded.
TEST_F(IdentityRemoteClient, AServiceThatPagesForeverIsCutOff) {
  Client->SessionId = OpenSession();
  Seed("/identity/pages",
       "{\"operation\":\"QueryAccountDetails\",\"forever\":true,"
       "\"pages\":[{\"Records\":[{\"AccountId\":\"A7\"}]}]}");
  StringList ids;
  ids.Add("A7");
  std::unique_ptr<TISOrgAccounts> orgs = Client->UserAccounts().QueryOrganisations(ids);
  ASSERT_NE(orgs, nullptr);
  EXPECT_EQ(orgs->Count(), cISQueryMaxPages);
  EXPECT_EQ(CallsOf("QueryAccountDetails"), cISQueryMaxPages);
}

// Space lookups report a service fault by returning false, unlike the account operations, which
// throw. The caller's space is overwritten even then, so its earlier contents can't be relied on
// after a failed lookup.
TEST_F(IdentityRemoteClient, SpacesReportFaultsInTheirAnswer) {
  Seed("/identity/space",
       "{\"SpaceID\":\"SP1\",\"Name\":\"Main\",\"Domain\":\"acme.example\",\"AccountID\":\"A1\",\"IsPublic\":true,"
       "\"Parameters\":\"CookieBase=ab\",\"Tools\":[{\"ToolID\":\"T1\",\"Name\":\"Vault\",\"Order\":\"2\"}]}",
       "");
  Client->SessionId = OpenSession();
  TISSpace space;
  EXPECT_TRUE(Client->UserSpaces().DoGetSpaceByDomain("acme.example", space));
  EXPECT_EQ(space.SpaceID, "SP1");
  EXPECT_EQ(space.Parameters, "CookieBase=ab");
  ASSERT_EQ(space.Tools->Count(), 1);
  // The fake was given the order as the string "2"; the converted tool holds it as a number.
  EXPECT_EQ(space.Tools->Tools[0]->Order, 2);

  TISSpace missing;
  missing.Name = "before";
  EXPECT_FALSE(Client->UserSpaces().DoGetSpace("NOPE", missing));
  EXPECT_EQ(missing.Name, "") << "the fault's empty reply is converted too";
  EXPECT_FALSE(missing.IsPublic);

  TISSpaces spaces;
  EXPECT_TRUE(Client->UserSpaces().DoGetUserSpaces(spaces));
  EXPECT_EQ(spaces.Count(), 1);
  const std::vector<TServiceCall> calls = Calls();
  ASSERT_GE(calls.size(), 2u);
  // Calls are listed in the order made: index 0 is the lookup by domain and index 1 the lookup of
  // "NOPE". The client does have a session at this point, so its absence is particular to this
  // operation.
  EXPECT_FALSE(calls[1].HasSessionID) << "GetSpace does not send the session";
}

// A URL with no host must be rejected by the client itself with cISInvalidURL, before anything is
// sent. The fake's empty call list confirms that nothing reached it by some other route.
TEST_F(IdentityRemoteClient, AURLWithoutHostIsNeverCalled) {
  for (const char* url : {"http:///?cls=soap", "/?cls=soap"}) {
    SCOPED_TRACE(url);
    SetIdentityServiceURL(url);
    TISUserAccount account;
    EXPECT_EQ(ThrownMessage([&] { Client->UserSessions().Login("ann", "pa55word", false, account); }),
              cISInvalidURL);
  }
  EXPECT_TRUE(Calls().empty());
}

// Goes through three outcomes in turn: the service answers, the service answers with a fault, and
// nothing listens at the address. A fault keeps its text behind the client's prefix, whereas a
// failed connection is reported as a SOAP error naming the operation.
TEST_F(IdentityRemoteClient, CheckConnectionReachesTheServiceOrSaysWhyNot) {
  Client->CheckConnection();
  EXPECT_EQ(CallsOf("TestConnection"), 1);
  std::string error;
  ASSERT_TRUE(Peer().ScriptFault("TestConnection", "Maintenance", error)) << error;
  EXPECT_EQ(ThrownMessage([&] { Client->CheckConnection(); }), "Failed to check connection: Maintenance");
  SetIdentityServiceURL("http://127.0.0.1:" + std::to_string(test_support::ClosedLoopbackPort()) + "/?cls=soap");
  EXPECT_NE(ThrownMessage([&] { Client->CheckConnection(); }).find("SOAP error in TestConnection"), std::string::npos);
}

TEST_F(IdentityRemoteClient, AStalledServiceFailsTheValidationInsteadOfHangingIt) {
  const std::string session = OpenSession();
  // Shortened so that the scripted stall outlasts them and the test ends quickly. The session is
  // opened beforehand, and the guard below puts the defaults back on every exit, since later calls
  // would otherwise inherit these limits.
  SetOutgoingTimeouts(3000, 1000);
  struct TTimeoutsBack {
    ~TTimeoutsBack() { SetOutgoingTimeouts(cDefaultTimeout, cReadTimeout); }
  } back;
  std::string error;
  ASSERT_TRUE(Peer().ScriptStall("GetSessionInfo", 8, error)) << error;
  TISUserAccount account;
  const std::string message = ThrownMessage([&] { Client->ValidateRequest(session, false, account); });
  EXPECT_EQ(message.rfind("SOAP error in GetSessionInfo : unable to connect to server", 0), 0u) << message;
  // A failed validation must leave the account untouched, so no caller can mistake it for a
  // signed-in user.
  EXPECT_EQ(account.UserID, "");
}

// Installing comes first, because that is what makes CreateISClient produce the remote client. The
// casts then check the actual classes of the client and its three parts: a pointer cast to the
// wrong class yields null instead of throwing. The client pointer keeps ownership, and remote
// merely refers to the same object.
TEST(IdentityRemoteClientClass, IsWhatCreateISClientMakes) {
  InstallISRemoteClient();
  std::unique_ptr<TISClient> client = CreateISClient(nullptr);
  auto* remote = dynamic_cast<TISRemoteClient*>(client.get());
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(remote->RequestAPIVersion, "3.0");
  EXPECT_NE(dynamic_cast<TISRemoteUserSessionsClient*>(&remote->UserSessions()), nullptr);
  EXPECT_NE(dynamic_cast<TISRemoteUserAccountsClient*>(&remote->UserAccounts()), nullptr);
  EXPECT_NE(dynamic_cast<TISRemoteUserSpacesClient*>(&remote->UserSpaces()), nullptr);
}

}  // namespace
}  // namespace quarn
