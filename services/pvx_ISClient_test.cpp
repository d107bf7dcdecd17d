/*
 * Checks the identity records and the client facade that stands between callers and the identity
 * service. The record tests build accounts, groups, organisations and spaces in memory and send
 * them through JSON, XML and CopyTo to see what is kept, replaced or left out. The client tests
 * talk to an in-process service and judge caching by two signs: how many calls the service
 * counted, and which keys the caches hold afterwards. Caches, settings and the service are reached
 * through global functions and variables, so the fixture and the settings objects surround each
 * test that changes them. Expiry is tested by moving a test clock forward instead of waiting.
 */
#include "services/pvx_ISClient.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/SystemExceptions.h"
#include "base/SystemExt.h"
#include "base/pvx_json.h"
#include "services/ServicesNames.h"
#include "services/pvx_ISCache.h"
#include "tests/support/IdentityClock.h"
#include "tests/support/IdentityTestClient.h"
#include "tests/support/SerialForms.h"
#include "tests/support/ThrownMessage.h"

namespace quarn {
namespace {

using test_support::FromJSON;
using test_support::FromXML;
using test_support::ToJSON;
using test_support::ToXML;

// Builds a group as a bare list of three named parameters, the form in which membership checks and
// lookups read it. The caller receives a raw pointer and is expected to hand it straight to a
// Groups collection.
TISParameters* NewGroup(const std::string& AName, const std::string& AGroupId, const std::string& AAccountID) {
  auto* group = new TISParameters;
  // Only the first element spells out std::pair. It fixes the element type to which the two braced
  // pairs after it are converted.
  for (auto [name, value] : {std::pair{"Name", AName}, {"GroupId", AGroupId}, {"AccountID", AAccountID}}) {
    auto* p = new TISParameter;
    p->Name = name;
    p->Value = value;
    group->Add(p);
  }
  return group;
}

// An account with every kind of member set.
std::unique_ptr<TISUserAccount> FullAccount() {
  // The values are picked so that a lost or altered member shows up: one Boolean is true and the
  // other false, and both lists hold two entries so that their order matters.
  auto user = std::make_unique<TISUserAccount>();
  user->SessionID = "sess-1";
  user->UserID = "U-1";
  user->AccountID = "ORG-1";
  user->Username = "ann";
  user->Domain = "example.test";
  user->FirstName = "Ann";
  // The markup characters make the XML and JSON writers escape this value and the readers undo it.
  user->LastName = "Lee <&>";
  user->FullName = "Ann Lee";
  user->Organisation = "Org";
  user->PrimaryAdministrator = true;
  user->Email = "ann@example.test";
  user->PasswordExpired = false;
  // A half and a quarter of a day are exact in binary floating point, so the round-trip tests can
  // compare dates with plain equality.
  user->LastLoginDate = 45000.5;
  user->LastModifiedDate = 44000.25;
  auto* p = new TISParameter;
  p->Name = "Theme";
  p->Value = "dark";
  user->Parameters->Add(p);
  user->Groups->Add(NewGroup("Editors", "G-1", "ORG-1"));
  // This group belongs to ORG-2 while the account belongs to ORG-1. The membership test depends on
  // that difference.
  user->Groups->Add(NewGroup("Admins", "G-2", "ORG-2"));
  user->AllowedFeatures.Add("search");
  user->AllowedFeatures.Add("upload");
  return user;
}

// Compares two accounts through their JSON text, so it covers the members that JSON writes, plus
// the two counts. The casts are there because ToJSON is called with a non-const reference.
void ExpectSameAccount(const TISUserAccount& a, const TISUserAccount& b) {
  EXPECT_EQ(ToJSON(const_cast<TISUserAccount&>(a)), ToJSON(const_cast<TISUserAccount&>(b)));
  EXPECT_EQ(a.Groups->Count(), b.Groups->Count());
  EXPECT_EQ(a.AllowedFeatures.Count(), b.AllowedFeatures.Count());
}

TEST(IdentityRecords, NewRecordsHaveTheirDefaults) {
  // The default login date is the moment of construction. It can't be compared with a fixed value,
  // so it is bracketed between a reading taken before and one taken after.
  const TDateTime before = UTCNow();
  TISUserAccount user;
  EXPECT_GE(user.LastLoginDate, before);
  EXPECT_LE(user.LastLoginDate, UTCNow());
  EXPECT_EQ(user.LastModifiedDate, 0);
  EXPECT_FALSE(user.PrimaryAdministrator);
  TISSpace space;
  EXPECT_TRUE(space.IsPublic);
}

TEST(IdentityRecords, AccountJSONWritesBooleansAsNumbers) {
  auto user = FullAccount();
  const std::string json = ToJSON(*user);
  // The digits stand without quotes: the wire form is the number 1 or 0, not true, false or a
  // string.
  EXPECT_NE(json.find("\"PrimaryAdministrator\":1"), std::string::npos) << json;
  EXPECT_NE(json.find("\"PasswordExpired\":0"), std::string::npos) << json;
  EXPECT_NE(json.find("\"AllowedFeatures\":[\"search\",\"upload\"]"), std::string::npos) << json;

  TISUserAccount back;
  FromJSON(back, json);
  ExpectSameAccount(*user, back);
  EXPECT_TRUE(back.PrimaryAdministrator);
}

TEST(IdentityRecords, AccountXMLRoundTripKeepsEveryMember) {
  auto user = FullAccount();
  TISUserAccount back;
  FromXML(back, ToXML(*user, "Root"));
  ExpectSameAccount(*user, back);
  ASSERT_EQ(back.Groups->Count(), 2);
  // The parameter was stored as "Name" and is asked for as "name", so this also shows that the
  // caseless lookup works on a group read back from XML.
  EXPECT_EQ(back.Groups->Assets(1)->Parameters("name"), "Admins");
  EXPECT_EQ(back.LastModifiedDate, 44000.25);
}

TEST(IdentityRecords, ParametersFindIgnoresCase) {
  TISParameters params;
  auto* p = new TISParameter;
  p->Name = "CookieBase";
  p->Value = "ab";
  params.Add(p);
  // Find hands out the stored object itself, not a copy, so a change made through the result
  // changes the list.
  EXPECT_EQ(params.Find("cookiebase"), p);
  EXPECT_EQ(params.Parameters("COOKIEBASE"), "ab");
  EXPECT_EQ(params.Find("Other"), nullptr);
  // A missing name gives empty text here, the same as a parameter with an empty value. Find is the
  // call that tells the two apart, since it returns null.
  EXPECT_EQ(params.Parameters("Other"), "");
}

TEST(IdentityRecords, AssetsIndexOutsideTheListIsNil) {
  auto user = FullAccount();
  EXPECT_EQ(user->Groups->Assets(-1), nullptr);
  // The account has two groups, so 0 and 1 are valid and 2 is the first index past the end.
  EXPECT_EQ(user->Groups->Assets(2), nullptr);
  EXPECT_NE(user->Groups->Assets(0), nullptr);
}

TEST(IdentityRecords, GroupMembershipCountsOnlyTheOwnOrganisation) {
  auto user = FullAccount();
  struct Case {
    const char* Name;
    bool ByName;
    bool Expected;
  };
  // The account is in ORG-1. "editors" and "g-1" match the first group despite their case, while
  // "Admins" and "G-2" name a group the account does hold, but one whose AccountID is ORG-2, so
  // they answer false.
  for (const Case& c : {Case{"editors", true, true}, Case{"Admins", true, false}, Case{"g-1", false, true},
                        Case{"G-2", false, false}, Case{"Nobody", true, false}}) {
    const bool got = c.ByName ? user->IsUserInGroupByName(c.Name) : user->IsUserInGroupById(c.Name);
    EXPECT_EQ(got, c.Expected) << c.Name;
  }
}

TEST(IdentityRecords, UserCopyToIsDeep) {
  auto user = FullAccount();
  TISUserAccount copy;
  // With this entry in place, a copy that appended would end with three features. The expected
  // count of 2 shows that the old list is replaced.
  copy.AllowedFeatures.Add("stale");
  user->CopyTo(copy);
  ExpectSameAccount(*user, copy);
  EXPECT_EQ(copy.AllowedFeatures.Count(), 2);
  // If the copy shared its group objects with the source, this write would also rename the
  // source's group to "Changed".
  copy.Groups->Assets(0)->Find("Name")->Value = "Changed";
  EXPECT_EQ(user->Groups->Assets(0)->Parameters("Name"), "Editors");
}

TEST(IdentityRecords, OrgCopyToKeepsTheTargetsSession) {
  TISOrgAccount org;
  org.SessionID = "source-session";
  org.AccountID = "ORG-1";
  org.AccountName = "Org";
  org.Site = "site";
  // release gives up the unique_ptr's ownership, so from here on the collection is responsible for
  // the account.
  org.UserAccounts->Add(FullAccount().release());
  TISOrgAccount target;
  target.SessionID = "target-session";
  org.CopyTo(target);
  // The session belongs to the target and is left out of the copy, while the account's own members
  // such as AccountID and Site are taken over.
  EXPECT_EQ(target.SessionID, "target-session");
  EXPECT_EQ(target.AccountID, "ORG-1");
  EXPECT_EQ(target.Site, "site");
  ASSERT_EQ(target.UserAccounts->Count(), 1);
  // Different addresses show that the user was duplicated. Sharing one object would leave two
  // collections responsible for it.
  EXPECT_NE(target.UserAccounts->Users[0], org.UserAccounts->Users[0]);
}

TEST(IdentityRecords, SpaceCopyToReplacesTools) {
  TISSpace space;
  space.SpaceID = "S-1";
  space.Parameters = "CookieBase=ab,Other=1";
  auto tool = NewTool();
  tool->ToolID = "T-1";
  tool->IsFooterItem = true;
  tool->Order = 3;
  space.Tools->Add(tool.release());
  TISSpace target;
  // Two tools are present beforehand, so appending would give three and the expected count of 1
  // can only come from replacing them.
  target.Tools->Add(NewTool().release());
  target.Tools->Add(NewTool().release());
  std::unique_ptr<TISTools> fresh = NewTools();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->Count(), 0);
  space.CopyTo(target);
  ASSERT_EQ(target.Tools->Count(), 1);
  EXPECT_EQ(target.Tools->Tools[0]->ToolID, "T-1");
  EXPECT_EQ(target.Tools->Tools[0]->Order, 3);
  EXPECT_EQ(space.Tools->Count(), 1);
  EXPECT_NE(target.Tools->Tools[0], space.Tools->Tools[0]);
  EXPECT_EQ(target.Parameters, space.Parameters);
}

TEST(IdentityRecords, CollectionCopyToReplacesTheMembers) {
  TISUserAccounts source;
  source.Add(FullAccount().release());
  TISUserAccounts target;
  // The target starts with more members than the source. A copy that overwrote by index without
  // trimming would leave a second account behind.
  target.Add(new TISUserAccount);
  target.Add(new TISUserAccount);
  source.CopyTo(target);
  ASSERT_EQ(target.Count(), 1);
  EXPECT_EQ(target.Users[0]->UserID, "U-1");
}

TEST(IdentityRecords, OrgCollectionsHaveNoWireForm) {
  TISOrgAccounts orgs;
  // The collection is deliberately not empty: the empty JSON object comes from the type having
  // nothing to write, not from a lack of members.
  orgs.Add(NewOrgAccount().release());
  EXPECT_EQ(ToJSON(orgs), "{}");
}

TEST(IdentityRecords, PasswordsAreFoundAndClearedEverywhere) {
  TISOrgAccount org;
  EXPECT_FALSE(HasPasswords(org));
  auto user = FullAccount();
  user->Password = "secret";
  // The password sits on a user inside the organisation, so both HasPasswords and ClearPasswords
  // have to descend into nested accounts to pass.
  org.UserAccounts->Add(user.release());
  EXPECT_TRUE(HasPasswords(org));
  ClearPasswords(org);
  EXPECT_FALSE(HasPasswords(org));
  EXPECT_EQ(org.UserAccounts->Users[0]->Password, "");
}

// ---------------------------------------------------------------------------------------
// The client facade over a service in this process.

using test_support::TestService;
using test_support::ThrownMessage;
using test_support::TIdentityCacheSettings;
using test_support::TIdentityClock;
using test_support::TTestISClientScope;

// Gives each client test two known users, ann and bob (bob in ORG-2), and a fresh client. Members
// are destroyed in reverse order of declaration, so the client goes first, then the scope, the
// clock and the settings. Keep Client last so that it never outlives what it was created under.
class IdentityClient : public ::testing::Test {
 protected:
  void SetUp() override {
    TestService().AddUser("ann", "pw");
    TestService().AddUser("bob", "pw2", "ORG-2");
    Client = CreateISClient(nullptr);
    ASSERT_NE(Client, nullptr);
  }
  // With these settings a cached session stops answering after 20000 ms, the limit that the
  // revoked-session test steps across.
  TIdentityCacheSettings Settings{20000, 600000};
  TIdentityClock Clock;
  TTestISClientScope Scope;
  std::unique_ptr<TISClient> Client;
};

TEST_F(IdentityClient, BlankSessionIsRefusedBeforeAnythingIsAsked) {
  // Entries are planted under both blank ids. A lookup made before the blank check would find one
  // and accept the session, so the refusal proves that the check comes first.
  SessionsCache().AddObject("", "", TISUserAccount());
  SessionsCache().AddObject(NilString, "", TISUserAccount());
  for (const std::string& id : {std::string(), NilString}) {
    TISUserAccount user;
    try {
      Client->ValidateSession(id, false, user);
      ADD_FAILURE() << "accepted a blank session";
    } catch (const EPVXClientException& e) {
      EXPECT_STREQ(e.what(), "Access denied! Session ID cannot be blank.");
      EXPECT_EQ(e.ErrorCode, -1);
    }
    EXPECT_EQ(user.UserID, "") << "not even a cached entry answers";
  }
  EXPECT_EQ(TestService().TotalCalls(), 0);
  // A refused id must not become the session the client acts for.
  EXPECT_EQ(Client->SessionId, "");
}

TEST_F(IdentityClient, CachedSessionAnswersUntilTheCallerBypassesTheCache) {
  const std::string session = TestService().OpenSession("ann");
  // The first pass asks the service and fills the cache, and the second is answered from the
  // cache, so the service counts one call.
  for (int i = 0; i < 2; ++i) {
    TISUserAccount user;
    Client->ValidateSession(session, false, user);
    EXPECT_EQ(user.UserID, "U-ann");
  }
  EXPECT_EQ(TestService().CallsOf("GetSessionInfo"), 1);
  EXPECT_EQ(Client->SessionId, session);
  // With the bypass flag set, both passes go to the service although an entry exists, taking the
  // count from 1 to 3.
  for (int i = 0; i < 2; ++i) {
    TISUserAccount user;
    Client->ValidateSession(session, true, user);
  }
  EXPECT_EQ(TestService().CallsOf("GetSessionInfo"), 3);
}

TEST_F(IdentityClient, RevokedSessionIsRefusedOnceItsEntryIsTwentySecondsOld) {
  const std::string session = TestService().OpenSession("ann");
  TISUserAccount user;
  Client->ValidateSession(session, false, user);
  TestService().Sessions.erase(session);  // revoked at the service
  Clock.AdvanceMs(19000);
  Client->ValidateSession(session, false, user);  // still the cached answer
  EXPECT_EQ(TestService().CallsOf("GetSessionInfo"), 1);
  // The entry is now 20001 ms old, past the limit of 20000. The read at 19000 ms did not renew it:
  // had it done so, the entry would be only 1001 ms old and would still answer.
  Clock.AdvanceMs(1001);
  EXPECT_EQ(ThrownMessage([&] { Client->ValidateSession(session, false, user); }), "Invalid session.");
  EXPECT_EQ(TestService().CallsOf("GetSessionInfo"), 2) << "no sweep ran: the read itself saw the expiry";
}

TEST_F(IdentityClient, AnswerForAnotherSessionFailsAndIsNotCached) {
  const std::string session = TestService().OpenSession("ann");
  TestService().AnswerSessionAs = "S-other";
  TISUserAccount user;
  try {
    Client->ValidateSession(session, false, user);
    ADD_FAILURE() << "accepted another session's answer";
  } catch (const EPVXException& e) {
    // The message for the user names both ids, while the exception text replaces them with
    // asterisks. The two must stay separate because a session id is enough to act as its user.
    EXPECT_EQ(e.UserMessage, "Bad Session ID! Expected " + session + ", Got S-other");
    EXPECT_STREQ(e.what(), "Bad Session ID! Expected ***, Got ***") << "what the log shows";
  }
  // Nothing is stored under the requested id, so a later call can't pick up the wrong user's
  // account from the cache.
  EXPECT_FALSE(SessionsCache().ObjectExists(session));
}

TEST_F(IdentityClient, AnswerDifferingOnlyInCaseIsCachedUnderTheRequestedId) {
  const std::string session = TestService().OpenSession("ann");
  TestService().AnswerSessionAs = "s-1";
  // The lower-case answer set above is a case variant only if the service issued exactly "S-1", so
  // the test stops here if the numbering differs.
  ASSERT_EQ(session, "S-1");
  TISUserAccount user;
  Client->ValidateSession(session, false, user);
  EXPECT_TRUE(SessionsCache().ObjectExists("S-1"));
}

TEST_F(IdentityClient, LoginCachesTheSessionWithoutThePassword) {
  TISUserAccount user;
  // The record passed in already carries a password. The cached copy must come out without it,
  // which is checked below.
  user.Password = "pw";
  Client->UserSessions().Login("ann", String_MD5Digest("pw"), true, user);
  EXPECT_EQ(TestService().Log.back(), "Login ann encoded");
  EXPECT_EQ(Client->SessionId, "") << "signing in does not make the client act for the session";
  TISUserAccount cached;
  ASSERT_TRUE(SessionsCache().GetObject(user.SessionID, cached));
  EXPECT_EQ(cached.UserID, "U-ann");
  EXPECT_EQ(cached.Password, "");

  // The flag is false here because the password is passed as plain text, whereas the login above
  // passed a digest with true.
  EXPECT_EQ(ThrownMessage([&] { Client->UserSessions().Login("ann", "wrong", false, user); }),
            "Invalid user name or password.");

  // Logout ends the session the client acts for, and Login left SessionId empty. Validating first
  // sets it, so this step has to precede Logout.
  Client->ValidateSession(user.SessionID, false, cached);
  Client->UserSessions().Logout();
  EXPECT_FALSE(SessionsCache().ObjectExists(user.SessionID));
  EXPECT_EQ(TestService().CallsOf("Logout"), 1);
}

TEST_F(IdentityClient, UserIdBySessionComesFromTheCacheOnly) {
  const std::string session = TestService().OpenSession("ann");
  Client->SessionId = session;
  // Without permission to ask, a session missing from the cache gives an empty id and no service
  // call.
  EXPECT_EQ(Client->UserSessions().GetUserIDBySession(false), "");
  EXPECT_EQ(TestService().TotalCalls(), 0);
  EXPECT_EQ(Client->UserSessions().GetUserIDBySession(true), "U-ann");
  TISUserAccount user;
  Client->ValidateSession(session, false, user);
  // Validation has filled the cache by now, so the same call that gave nothing above finds the
  // user. The count of 1 below belongs to the one call made with true.
  EXPECT_EQ(Client->UserSessions().GetUserIDBySession(false), "U-ann");
  EXPECT_EQ(TestService().CallsOf("GetUserIDBySession"), 1);
}

TEST_F(IdentityClient, AccountChangesDropCachedSessionsAndStoreNothing) {
  // ann has two sessions, so dropping her entries has to go by user and not by a single session
  // id. bob's session is the control that must survive.
  const std::string s1 = TestService().OpenSession("ann");
  const std::string s2 = TestService().OpenSession("ann");
  const std::string s3 = TestService().OpenSession("bob");
  TISUserAccount user;
  for (const std::string& s : {s1, s2, s3}) Client->ValidateSession(s, false, user);
  TISUserAccount stored;
  stored.UserID = "U-ann";
  // Puts a record into the user cache directly, so that its removal can be observed after the
  // account update.
  Client->UpdateUser(stored);
  ASSERT_TRUE(UserCache().ObjectExists("U-ann"));

  TISUserAccount changed;
  changed.UserID = "U-ann";
  changed.FirstName = "not yet accepted";
  changed.Password = "new";
  Client->UserAccounts().UpdateUserAccount(changed);
  EXPECT_FALSE(SessionsCache().ObjectExists(s1));
  EXPECT_FALSE(SessionsCache().ObjectExists(s2));
  EXPECT_TRUE(SessionsCache().ObjectExists(s3));
  EXPECT_FALSE(UserCache().ObjectExists("U-ann")) << "the caller's record is not what the service holds";

  // The three operations share one signature, so they run through a member pointer. Each round
  // first caches bob's session and record again, because the round before dropped both.
  for (auto drop : {&TISUserAccountsClient::DeleteUserAccount, &TISUserAccountsClient::LogoutUserAccount,
                    &TISUserAccountsClient::DeactivateUserAccount}) {
    Client->ValidateSession(s3, false, user);
    Client->UpdateUser(user);
    (Client->UserAccounts().*drop)("U-bob");
    EXPECT_FALSE(SessionsCache().ObjectExists(s3));
    EXPECT_FALSE(UserCache().ObjectExists("U-bob"));
  }
}

TEST_F(IdentityClient, OrganisationUpdateDropsItsEntry) {
  TISOrgAccount org;
  org.AccountID = "ORG-1";
  org.AccountName = "old";
  Client->UpdateOrganisation(org);
  ASSERT_TRUE(OrgCache().ObjectExists("ORG-1"));
  org.AccountName = "new";
  Client->UserAccounts().UpdateOrgAccount(org);
  // The entry is removed, not overwritten with the new name, so the cache never presents the
  // caller's version as the service's.
  EXPECT_FALSE(OrgCache().ObjectExists("ORG-1"));
}

TEST_F(IdentityClient, QueryUsersAsksForAllUnlessAllAreCached) {
  for (const char* id : {"G1", "G2"}) {
    TISUserAccount u;
    u.UserID = id;
    Client->UpdateUser(u);
  }
  StringList guids;
  guids.Add("G1");
  guids.Add("G2");
  auto cached = Client->UserAccounts().QueryUsers(guids, false);
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached->Count(), 2);
  EXPECT_EQ(TestService().TotalCalls(), 0);

  // One id missing from the cache is enough to send the whole list. The log line shows G1 and G2
  // asked for again along with G3.
  guids.Add("G3");
  auto asked = Client->UserAccounts().QueryUsers(guids, false);
  ASSERT_NE(asked, nullptr);
  EXPECT_EQ(TestService().Log.back(), "QueryUsersByGuid G1,G2,G3,");
  EXPECT_TRUE(UserCache().ObjectExists("G3")) << "the service's answer is cached";

  StringList none;
  auto empty = Client->UserAccounts().QueryUsers(none, false);
  // The count of 2 is the earlier call for three ids plus this one. "All are cached" is not taken
  // as true for an empty list.
  EXPECT_EQ(TestService().CallsOf("QueryUsersByGuid"), 2) << "an empty list is asked of the service";
}

TEST_F(IdentityClient, FullUserDetailsComeFromTheCacheWhenAllowed) {
  TISUserAccount user;
  Client->UserAccounts().QueryFullUserDetails("U-9", user, true);
  EXPECT_EQ(user.Username, "full U-9");
  TISUserAccount again;
  // The first call fetched and stored the details, so this one adds no service call. Passing false
  // below forces a fresh fetch and brings the count to 2.
  Client->UserAccounts().QueryFullUserDetails("U-9", again, true);
  EXPECT_EQ(again.Username, "full U-9");
  EXPECT_EQ(TestService().CallsOf("QueryFullUserDetails"), 1);
  Client->UserAccounts().QueryFullUserDetails("U-9", again, false);
  EXPECT_EQ(TestService().CallsOf("QueryFullUserDetails"), 2);
}

TEST_F(IdentityClient, SpaceLookupsShareTheCacheUnderTheirOwnKeys) {
  TestService().Spaces["example.test"] = "ab";
  TISSpace space;
  ASSERT_TRUE(Client->UserSpaces().GetSpaceByDomain("example.test", space));
  TISSpace again;
  // The domain differs only in case and still finds the entry made by the first lookup, so the
  // service count stays at 1.
  ASSERT_TRUE(Client->UserSpaces().GetSpaceByDomain("EXAMPLE.test", again));
  EXPECT_EQ(again.Parameters, "CookieBase=ab");
  EXPECT_EQ(TestService().CallsOf("GetSpaceByDomain"), 1);
  EXPECT_TRUE(SpaceCache().ObjectExists("Domainexample.test"));

  // Lookups by id and by domain share one cache. The prefixes "Space" and "Domain" keep an id and
  // a domain with the same text from answering for each other.
  ASSERT_TRUE(Client->UserSpaces().GetSpace("SP-example.test", again));
  EXPECT_TRUE(SpaceCache().ObjectExists("SpaceSP-example.test"));
  EXPECT_FALSE(Client->UserSpaces().GetSpaceByDomain("unknown.test", again));
  EXPECT_FALSE(SpaceCache().ObjectExists("Domainunknown.test")) << "a miss is not cached";

  cSpaceCacheEnabled = false;
  ASSERT_TRUE(Client->UserSpaces().GetSpaceByDomain("example.test", again));
  // The three calls are the first lookup, the unknown domain, and this one, which reaches the
  // service because the cache is switched off even though an entry exists.
  EXPECT_EQ(TestService().CallsOf("GetSpaceByDomain"), 3);
}

TEST_F(IdentityClient, SwitchedOffCachesAreNeitherReadNorFilled) {
  // Switched off before the first validation, so the test can show both halves: each call reaches
  // the service, and no entry is left behind.
  cSessionCacheEnabled = false;
  const std::string session = TestService().OpenSession("ann");
  TISUserAccount user;
  Client->ValidateSession(session, false, user);
  Client->ValidateSession(session, false, user);
  EXPECT_EQ(TestService().CallsOf("GetSessionInfo"), 2);
  EXPECT_FALSE(SessionsCache().ObjectExists(session));
}

TEST(IdentityClientSettings, ClientClassAndServiceURL) {
  // The client class is a process-wide setting, so it is saved here and put back once the clients
  // of this test are done.
  const TISClientClass saved = ISClientClass;
  ISClientClass = nullptr;
  EXPECT_EQ(CreateISClient(nullptr), nullptr);
  // A plain TISClient has no service behind it, which makes its failure messages testable without
  // any network.
  ISClientClass = &ISClientFactory<TISClient>;
  std::unique_ptr<TISClient> client = CreateISClient(nullptr);
  ASSERT_NE(client, nullptr);
  TISUserAccount user;
  client->SessionId = "S-x";
  try {
    client->UserSessions().GetSessionInfo(user, true);
    ADD_FAILURE() << "a client without a service answered a session";
  } catch (const EPVXException& e) {
    EXPECT_EQ(e.UserMessage, "Failed to get session: S-x");
    EXPECT_STREQ(e.what(), "Failed to get session: ***");
  }
  EXPECT_EQ(ThrownMessage([&] { client->UserSessions().Login("a", "b", false, user); }), "Sign in failed!");
  // DestroyISClient also empties the caller's pointer, so a destroyed client can't be used by
  // accident.
  DestroyISClient(client);
  EXPECT_EQ(client, nullptr);
  ISClientClass = saved;

  EXPECT_EQ(cISUrl(), "http://identityservice.$domain/?cls=soap");
  SetIdentityServiceURL("");
  EXPECT_EQ(cISUrl(), cISUrlDefault);
  SetIdentityServiceURL("http://127.0.0.1:9/ids");
  EXPECT_EQ(cISUrl(), "http://127.0.0.1:9/ids");
  // Returns to the built-in URL, so that later tests don't inherit the address set above.
  ResetIdentityServiceURL();
  EXPECT_EQ(cISUrl(), cISUrlDefault);
}

TEST(IdentityClientSettings, StartAndStopOfTheServices) {
  // The first value differs from 20000 on purpose, so the check of cMaxSessionTime below passes
  // only if StartIdentityClient sets the limit itself.
  TIdentityCacheSettings settings{3600000, 600000};
  StartIdentityClient("http://127.0.0.1:9/ids");
  EXPECT_EQ(cISUrl(), "http://127.0.0.1:9/ids");
  EXPECT_EQ(cMaxSessionTime.load(), 20000);
  EXPECT_TRUE(SessionsCache().SweeperRunning());
  EXPECT_TRUE(OrgCache().SweeperRunning());
  // Stopping ends the sweepers and also restores the built-in URL, so a later start begins from
  // the defaults.
  StopIdentityClient();
  EXPECT_FALSE(SessionsCache().SweeperRunning());
  EXPECT_FALSE(SpaceCache().SweeperRunning());
  EXPECT_EQ(cISUrl(), cISUrlDefault);
  StartIdentityClient("");
  EXPECT_EQ(cISUrl(), cISUrlDefault) << "no configured URL keeps the built-in one";
  StopIdentityClient();
}

}  // namespace
}  // namespace quarn
