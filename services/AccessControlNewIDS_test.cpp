// The access-control kind "IDSClient" against the fake identity and security services on
// real stores: sessions, groups and roles from the identity service, one list check of the
// security service for the objects the caller neither owns nor administers, the lists of
// added and deleted objects, the manager, the sign-in of the server's identity client by
// server mode, and the stored operation that decides who may release a revision.
#include "services/AccessControlNewIDS.h"

#include "data/UserOrganisations.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/SystemExceptions.h"
#include "base/SystemUtilities.h"
#include "domain/AccessListChecks.h"
#include "domain/ItemRevisionReleaseServer.h"
#include "domain/OperationRights.h"
#include "domain/QuarnConfig.h"
#include "services/AccessControl.h"
#include "services/pvx_ISCache.h"
#include "services/pvx_ISMD5.h"
#include "tests/support/ACLStoreTests.h"
#include "tests/support/BusinessRuleStores.h"
#include "tests/support/FakeHttpHost.h"
#include "tests/support/LocalFileStore.h"
#include "tests/support/TestFiles.h"
#include "tests/support/ThrownMessage.h"

namespace quarn {
namespace {

using namespace test_support;

::testing::Environment* const gMariaDB = RegisterMariaDBTestEnvironment();

TEST(IDSClientManager, RegisteredAndTestsItsURL) {
  RegisterIDSClientAccessControl();
  std::unique_ptr<TAccessControlManager_Abstract> manager = CreateAccessControlManager("idsclient");
  ASSERT_TRUE(manager);
  EXPECT_STREQ(manager->ClassName(), "TAccessControlManager_IDSClient");
  struct TCase {
    std::string URL;
    bool Valid;
  };
  for (const TCase& c : std::vector<TCase>{{"", false},
                                           {"http:///?cls=soap", false},
                                           {"http://127.0.0.1:8080/?cls=soap", true},
                                           {"https://ids.example.org/?cls=soap", true}}) {
    manager->ServiceURL = c.URL;
    ZEN_Result r;
    manager->TestConnection(r);
    EXPECT_EQ(bool(r.Success), c.Valid) << c.URL;
    EXPECT_EQ(r.Message, c.Valid ? "" : "Invalid identity service URL.") << c.URL;
  }
}

class IDSClientTest : public TACLStoreTest {
 protected:
  void SetUp() override {
    // Each test seeds its own organisations: none is kept from the one before.
    ForgetOrganisationUsers();
    TACLStoreTest::SetUp();
    if (!Ready()) return;
    InstallISClientKWZ();
    Seed("/identity/group", std::string("{\"GroupId\":\"0A0A0000-0000-4000-8000-0000000000C2\",\"Name\":\"Quarn "
                                        "Administrators\",\"AccountID\":\"") +
                                cACLOrg + "\",\"Members\":[\"" + cACLOwner + "\"]}");
  }
  void TearDown() override {
    InstallISRemoteClient();
    TACLStoreTest::TearDown();
  }
  // A request whose provider is "IDSClient", signed in with the session.
  TAccessControl_IDSClient& SignIn(const std::string& ASession) {
    Request = std::make_unique<TActionRequest>();
    auto provider = std::make_unique<TAccessControl_IDSClient>(Request.get());
    TAccessControl_IDSClient& result = *provider;
    Request->SetAccessControl(std::move(provider));
    std::string why;
    EXPECT_TRUE(Request->AuthenticateSession(ASession, why)) << why;
    return result;
  }
  static std::unique_ptr<ZEN_Folder> Folder(const std::string& AGUID, const std::string& ACreator) {
    auto f = std::make_unique<ZEN_Folder>();
    f->GUID = AGUID;
    f->CreatedByGUID = ACreator;
    return f;
  }
};

TEST_P(IDSClientTest, SessionsGiveTheUserGroupsAndRoles) {
  if (!Ready()) return;
  {
    TActionRequest request;
    auto provider = std::make_unique<TAccessControl_IDSClient>(&request);
    ZEN_Result r;
    provider->ValidateSession("", r);
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.Message, "Access denied! Session ID cannot be blank.");
  }
  TAccessControl_IDSClient& colleague = SignIn(ColleagueSession);
  EXPECT_EQ(colleague.GetCurrentUserGUID(), cACLColleague);
  EXPECT_EQ(colleague.GetCurrentAccountGUID(), cACLOrg);
  TStringList groups;
  groups.Add("stale");
  colleague.GetCurrentUserGroups(groups);
  ASSERT_EQ(groups.Count(), 1);
  EXPECT_EQ(groups[0], cACLGroup);
  EXPECT_FALSE(colleague.IsAdminUser());

  TAccessControl_IDSClient& owner = SignIn(OwnerSession);
  EXPECT_TRUE(owner.IsUserInRole("quarn administrators"));
  EXPECT_TRUE(owner.IsAdminUser());
  std::unique_ptr<ZEN_Folder> mine = Folder("F", cACLOwner);
  std::unique_ptr<ZEN_Folder> lower = Folder("F", LowerCase(std::string(cACLOwner)));
  EXPECT_TRUE(owner.IsObjectOwner(mine.get()));
  EXPECT_FALSE(owner.IsObjectOwner(lower.get())) << "owners compare with case";

  TStringList users, names(true);
  users.Add(cACLColleague);
  owner.GetFullNamesForUsers(users, names);
  ASSERT_EQ(names.Count(), 1);
  EXPECT_EQ(names.Values(cACLColleague), "Colin Colleague");
}

TDateTime gNamesClock = 0;
TDateTime NamesClock() { return gNamesClock; }

// Names come from the user cache where it holds the user; the service is asked once for the
// others, and a user it did not know is not asked of it again by that session for a minute.
TEST_P(IDSClientTest, UserNamesComeFromTheCacheAndUnknownUsersAreNotAskedAgainAtOnce) {
  if (!Ready()) return;
  const std::string removed = "0A0A0000-0000-4000-8000-0000000000BF";
  UserCache().Clear();
  gNamesClock = UTCNow();
  SetIdentityCacheClock(&NamesClock);
  struct TStep {
    const char* What;
    TDateTime Advance;  // seconds
    bool Colleague;     // the colleague's session instead of the owner's
    size_t Queries;     // service queries of the step
    bool AsksRemoved, AsksColleague;
  };
  const std::vector<TStep> steps = {
      {"first read: both asked", 0, false, 1, true, true},
      {"again: the cache and the memory answer", 10, false, 0, false, false},
      {"another session asks for itself", 0, true, 1, true, false},
      {"a minute later the removed user is asked again", 61, false, 1, true, false},
  };
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.What);
    gNamesClock += step.Advance / 86400.0;
    TAccessControl_IDSClient& caller = SignIn(step.Colleague ? ColleagueSession : OwnerSession);
    const size_t before = CallsOf("QueryUsersDetails").size();
    TStringList users, names(true);
    users.Add(cACLColleague);
    users.Add(removed);
    caller.GetFullNamesForUsers(users, names);
    EXPECT_EQ(names.Count(), 1);
    EXPECT_EQ(names.Values(cACLColleague), "Colin Colleague");
    EXPECT_EQ(names.Values(removed), "");
    const std::vector<TServiceCall> queries = CallsOf("QueryUsersDetails");
    ASSERT_EQ(queries.size(), before + step.Queries);
    if (step.Queries > 0) {
      EXPECT_EQ(queries.back().Request.Body.find(removed) != std::string::npos, step.AsksRemoved);
      EXPECT_EQ(queries.back().Request.Body.find(cACLColleague) != std::string::npos, step.AsksColleague);
    }
  }
  SetIdentityCacheClock(nullptr);
}

TEST_P(IDSClientTest, OthersObjectsAreAskedOfTheServiceInOneCheck) {
  if (!Ready()) return;
  const std::string granted = "0A0A0000-0000-4000-8000-00000000F001";
  const std::string refused = "0A0A0000-0000-4000-8000-00000000F002";
  const std::string unknown = "0A0A0000-0000-4000-8000-00000000F003";
  Seed("/security/acl", "{\"object\":\"" + granted + "\",\"entries\":[{\"trustee_type\":\"ttGroup\",\"trustee\":\"" +
                            cACLGroup + "\",\"rights\":3}]}");
  TAccessControl_IDSClient& colleague = SignIn(ColleagueSession);
  ZEN_ObjectList objects(true);
  objects.Add(Folder(granted, cACLOwner).release());
  objects.Add(Folder(refused, cACLOwner).release());
  objects.Add(Folder(LowerCase(granted), cACLOwner).release());
  objects.Add(Folder("0A0A0000-0000-4000-8000-00000000F004", cACLColleague).release());
  objects.Add(Folder(unknown, cACLOwner).release());
  ZEN_ResultList results(true);
  colleague.ValidateAccessList(objects, {eAccessControlMode_Update}, results);
  ASSERT_EQ(results.Count(), 5);
  const std::vector<TServiceCall> checks = CallsOf("CheckSessionRightsList");
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].Arg("AccessRights"), "2") << "Update asks for the service's update bit";
  EXPECT_EQ(checks[0].Arg("SessionGUID"), ColleagueSession);
  const std::vector<std::string> asked = checks[0].ArgItems("ObjectGUIDs");
  EXPECT_EQ(asked, (std::vector<std::string>{granted, refused, unknown}));
  EXPECT_TRUE(results[0]->Success);
  EXPECT_FALSE(results[1]->Success);
  EXPECT_EQ(results[1]->Message, "Access denied!");
  EXPECT_TRUE(results[2]->Success) << "a second spelling of the same GUID gets the same answer";
  EXPECT_TRUE(results[3]->Success) << "the caller's own";
  EXPECT_FALSE(results[4]->Success);
  EXPECT_EQ(results[4]->Message, "Access denied!");

  // A check the service does not answer refuses every object it was to answer for.
  std::string error;
  ASSERT_TRUE(Peer->ScriptFault("CheckSessionRightsList", "down", error)) << error;
  ZEN_ResultList unanswered(true);
  colleague.ValidateAccessList(objects, {eAccessControlMode_Read}, unanswered);
  ASSERT_EQ(unanswered.Count(), 5);
  for (int i : {0, 1, 2, 4}) {
    EXPECT_FALSE(unanswered[i]->Success) << i;
    EXPECT_EQ(unanswered[i]->Message, "Access denied!") << i;
  }
  EXPECT_TRUE(unanswered[3]->Success);

  ASSERT_TRUE(Peer->ResetCalls());
  ZEN_ObjectList own(true), none(true);
  own.Add(Folder("0A0A0000-0000-4000-8000-00000000F005", cACLColleague).release());
  ZEN_ResultList ownResults(true), noResults(true);
  colleague.ValidateAccessList(own, {eAccessControlMode_Delete}, ownResults);
  colleague.ValidateAccessList(none, {eAccessControlMode_Read}, noResults);
  ASSERT_EQ(ownResults.Count(), 1);
  EXPECT_TRUE(ownResults[0]->Success);
  EXPECT_EQ(noResults.Count(), 0);
  EXPECT_EQ(SecurityCalls(), 0);
}

TEST_P(IDSClientTest, AddedObjectsCopyTheParentsListDeletedOnesLoseTheirs) {
  if (!Ready()) return;
  TAccessControl_IDSClient& owner = SignIn(OwnerSession);
  auto orphan = std::make_unique<ZEN_Folder>();
  orphan->GUID = "0A0A0000-0000-4000-8000-00000000F101";
  ZEN_Result r;
  r.Success = true;
  owner.UpdateAccessList(orphan.get(), r, eAccessControlMode_Create);
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(SecurityCalls(), 0);
  orphan->ParentFolderGUID = "0A0A0000-0000-4000-8000-00000000F100";
  owner.UpdateAccessList(orphan.get(), r, eAccessControlMode_Create);
  ASSERT_EQ(CallsOf("AssignAccessRights").size(), 1u);
  owner.UpdateAccessList(orphan.get(), r, eAccessControlMode_Delete);
  EXPECT_EQ(CallsOf("RevokeAccess").size(), 1u);
  EXPECT_TRUE(r.Success);
  std::string error;
  ASSERT_TRUE(Peer->ScriptFault("RevokeAccess", "nope", error)) << error;
  owner.UpdateAccessList(orphan.get(), r, eAccessControlMode_Delete);
  EXPECT_FALSE(r.Success);
  EXPECT_NE(r.Message.find("nope"), std::string::npos) << r.Message;
}

// An administrator administers the objects of his own organisation: those its users made,
// never those of another organisation's user, whatever the identity service answers for
// the organisation's users.
TEST_P(IDSClientTest, AnAdministratorAdministersHisOwnOrganisationsObjectsOnly) {
  if (!Ready()) return;
  const std::string outsiderOrg = "0A0A0000-0000-4000-8000-0000000000A9";
  const std::string outsider = "0A0A0000-0000-4000-8000-0000000000B9";
  Seed("/identity/account", "{\"AccountId\":\"" + outsiderOrg +
                                "\",\"AccountName\":\"Evil\",\"Parameters\":{\"IsActive\":\"True\"}}");
  Seed("/identity/user", "{\"UserId\":\"" + outsider + "\",\"UserName\":\"outsider\",\"Password\":\"pw\","
                         "\"AccountId\":\"" + outsiderOrg + "\",\"FullName\":\"Otto\",\"Organisation\":\"Evil\","
                         "\"Parameters\":{\"IsActive\":\"True\"}}");
  struct TCase {
    const char* Name;
    std::string Creator;
    bool Administered;
  };
  const std::vector<TCase> cases = {{"his own", cACLOwner, true},
                                    {"a colleague's", cACLColleague, true},
                                    {"another organisation's user's", outsider, false},
                                    {"the server's own (no site organisation named)", "", false}};
  TAccessControl_IDSClient& owner = SignIn(OwnerSession);
  ASSERT_TRUE(owner.IsAdminUser());
  EXPECT_FALSE(owner.AdministersEveryOrganisation());
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(owner.IsObjectAdmin(Folder("F", c.Creator).get()), c.Administered);
  }
  // His organisation's users are recorded in the store, as the service listed them.
  EXPECT_EQ(owner.AdministeredOrganisation(), cACLOrg);
  std::vector<std::string> administered = RecordedOrganisationUsers(Request->Connection(), cACLOrg);
  std::sort(administered.begin(), administered.end());
  EXPECT_EQ(administered, (std::vector<std::string>{cACLOwner, cACLColleague}));

  // A service that answers another organisation's user for the organisation's users does
  // not make its objects his; a user no longer listed leaves the record.
  Seed("/identity/pages", "{\"operation\":\"QueryUsersDetails\",\"pages\":[{\"Done\":true,\"RecordLocator\":\"\","
                          "\"Records\":[{\"UserId\":\"" + std::string(cACLColleague) + "\",\"AccountId\":\"" + cACLOrg +
                          "\"},{\"UserId\":\"" + outsider + "\",\"AccountId\":\"" + outsiderOrg + "\"}]}]}");
  ForgetOrganisationUsers();  // the organisation's users are listed again
  TAccessControl_IDSClient& again = SignIn(OwnerSession);
  EXPECT_EQ(again.AdministeredOrganisation(), cACLOrg);
  EXPECT_EQ(RecordedOrganisationUsers(Request->Connection(), cACLOrg), std::vector<std::string>{cACLColleague});
  EXPECT_EQ(RecordedOrganisationOf(Request->Connection(), outsider), "");
  EXPECT_FALSE(again.IsObjectAdmin(Folder("F", outsider).get()));
  EXPECT_TRUE(again.IsObjectAdmin(Folder("F", cACLColleague).get()));

  // Who is no administrator administers nothing, and lists nobody.
  const size_t listed = CallsOf("QueryUsersDetails").size();
  ForgetOrganisationUsers();
  TAccessControl_IDSClient& colleague = SignIn(ColleagueSession);
  EXPECT_TRUE(colleague.AdministeredOrganisation().empty());
  EXPECT_FALSE(colleague.IsObjectAdmin(Folder("F", cACLOwner).get()));
  EXPECT_EQ(CallsOf("QueryUsersDetails").size(), listed);
}

// The record of an administrator's organisation is made to agree with the identity service
// once for the bound, whatever number of calls and however many users: a second call lists
// nobody; a service that cannot list the users leaves him reading as a user, and the record
// is not tried again at once.
TEST_P(IDSClientTest, AnOrganisationsRecordIsListedOnceForItsBound) {
  if (!Ready()) return;
  std::string users;
  for (int i = 0; i < 1500; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "0A0A0000-0000-4000-9000-%012X", i);
    users += std::string(i ? "," : "") + "{\"UserId\":\"" + id + "\",\"UserName\":\"u" + std::to_string(i) +
             "\",\"Password\":\"pw\",\"AccountId\":\"" + cACLOrg + "\",\"FullName\":\"U\",\"Parameters\":{\"IsActive\":\"True\"}}";
  }
  Seed("/identity/users", "{\"users\":[" + users + "]}");
  // Bounds that no step of the test outlasts.
  SetOrganisationRecordTimes(std::chrono::hours(1), std::chrono::hours(1));
  struct TRestore {
    ~TRestore() { SetOrganisationRecordTimes(cOrganisationUsersMaxAge, cOrganisationRecordRetry); }
  } restore;
  const size_t before = CallsOf("QueryUsersDetails").size();
  TAccessControl_IDSClient& first = SignIn(OwnerSession);
  EXPECT_EQ(first.AdministeredOrganisation(), cACLOrg);
  EXPECT_EQ(RecordedOrganisationUsers(Request->Connection(), cACLOrg).size(), 1502u);
  EXPECT_TRUE(first.IsObjectAdmin(Folder("F", "0A0A0000-0000-4000-9000-0000000005DB").get()));
  const size_t listed = CallsOf("QueryUsersDetails").size();
  EXPECT_GT(listed, before);
  for (int i = 0; i < 3; ++i) {
    TAccessControl_IDSClient& next = SignIn(OwnerSession);
    EXPECT_EQ(next.AdministeredOrganisation(), cACLOrg);
  }
  EXPECT_EQ(CallsOf("QueryUsersDetails").size(), listed);

  // Past the bound (none here), each call lists them again.
  SetOrganisationRecordTimes(std::chrono::milliseconds(0), std::chrono::hours(1));
  SignIn(OwnerSession);
  EXPECT_EQ(CallsOf("QueryUsersDetails").size(), listed + 1);
  SetOrganisationRecordTimes(std::chrono::hours(1), std::chrono::hours(1));

  // The service fails the list: he reads as a user, and is not listed again before the pause.
  ForgetOrganisationUsers();
  std::string error;
  ASSERT_TRUE(Peer->ScriptFault("QueryUsersDetails", "down", error)) << error;
  TAccessControl_IDSClient& refused = SignIn(OwnerSession);
  EXPECT_TRUE(refused.AdministeredOrganisation().empty());
  EXPECT_FALSE(refused.IsObjectAdmin(Folder("F", cACLColleague).get()));
  const size_t failed = CallsOf("QueryUsersDetails").size();
  TAccessControl_IDSClient& soon = SignIn(OwnerSession);
  EXPECT_TRUE(soon.AdministeredOrganisation().empty());
  EXPECT_EQ(CallsOf("QueryUsersDetails").size(), failed);
}

TEST_P(IDSClientTest, SignInSendsThePasswordByServerMode) {
  if (!Ready()) return;
  struct TCase {
    const char* Mode;
    std::string Password;
    const char* Secure;
  };
  for (const TCase& c : std::vector<TCase>{{"smJXR", "pw", "false"}, {"smWeb", String_MD5Digest("pw"), "true"}}) {
    SCOPED_TRACE(c.Mode);
    ASSERT_TRUE(UpdateSettingsFile(Fixture->SettingsFile, [&](TMemIniFile& AIni) {
      AIni.WriteString(std::string(cSection_General), "ServerMode", c.Mode);
    }));
    ASSERT_TRUE(Peer->ResetCalls());
    SeedUser(cACLOwner, "owner", "Olive Owner");
    std::unique_ptr<TISClient> client = CreateISClient(nullptr);
    ASSERT_TRUE(dynamic_cast<TISClientKWZ*>(client.get()));
    TISUserAccount account;
    client->UserSessions().Login("owner", "pw", false, account);
    EXPECT_EQ(account.UserID, cACLOwner);
    const std::vector<TServiceCall> logins = CallsOf("Login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].Arg("Password"), c.Password);
    EXPECT_EQ(logins[0].Arg("SecureLogin"), c.Secure);
  }
  std::unique_ptr<TISClient> client = CreateISClient(nullptr);
  TISUserAccount account;
  EXPECT_NE(ThrownMessage([&] { client->UserSessions().Login("owner", "wrong", false, account); }), "<no exception>");
}

INSTANTIATE_TEST_SUITE_P(Engines, IDSClientTest, ::testing::Values(TStoreEngine::Firebird, TStoreEngine::MySQL),
                         EngineTestName);

// Releases under "IDSClient", as the release handler runs them: the provider made from the
// server settings, the stored operation that guards the release of the content type, and its
// list at the security service granting the colleague's group.
class IDSClientReleaseTest : public IDSClientTest {
 protected:
  void SetUp() override {
    IDSClientTest::SetUp();
    if (!Ready()) return;
    RegisterExtRequestHandlers();  // operations are read with their parameters
    RegisterIDSClientAccessControl();
    ASSERT_TRUE(UpdateSettingsFile(Fixture->SettingsFile, [&](TMemIniFile& AIni) {
      AIni.WriteString("AccessControl", "AccessControlType", "IDSClient");
    }));
    Fixture->Manager->SetFileStorage(Local.Take());
    ClearOperationsCache();  // another test's store may have filled it
    WriteReferenceObjects();
    SeedUser(cDrafter, "drafter", "Dora Drafter");  // in no group
    DrafterSession = Seed("/identity/session", std::string("{\"user\":\"") + cDrafter + "\"}", "session");
    ZEN_ObjectList operation(true);
    auto op = std::make_unique<ZEN_Operation>();
    op->GUID = cReleaseOperation;
    op->HRID = "release-boards";
    op->Description = "Release boards";
    const std::vector<std::pair<std::string, std::string>> parameters = {
        {"ZEN_Class", "ZEN_ItemRevision"}, {"ActionKind", "eAction_Release"}, {"ContentTypeGUID", cContentTypeGUID}};
    for (const auto& [name, value] : parameters) {
      auto p = std::make_unique<ZEN_OperationParameter>();
      p->GUID = GenerateObjectGUID();
      p->HRID = name;
      p->ParameterValue = value;
      p->OperationGUID = cReleaseOperation;
      operation.Add(p.release());
    }
    operation.Add(op.release());
    WriteStoredObjects(operation);
    Seed("/security/acl", std::string("{\"object\":\"") + cReleaseOperation +
                              "\",\"entries\":[{\"trustee_type\":\"ttGroup\",\"trustee\":\"" + cACLGroup +
                              "\",\"rights\":1}]}");
  }
  void TearDown() override {
    ClearOperationsCache();
    IDSClientTest::TearDown();
  }

  // An item of the guarded content type with one revision in its initial state, both the
  // caller's own (so that only the operation decides); the revision's GUID.
  std::string OwnRevision(const std::string& AUser) {
    auto item = std::make_unique<ZEN_Item>();
    item->GUID = GenerateObjectGUID();
    item->HRID = "BOARD-" + item->GUID.substr(0, 8);
    item->FolderGUID = cRootFolderGUID;
    item->LifeCycleDefinitionGUID = cLifeCycleGUID;
    item->RevisionNamingSchemeGUID = cSchemeGUID;
    item->ContentTypeGUID = cContentTypeGUID;
    item->CreatedByGUID = AUser;
    auto revision = std::make_unique<ZEN_ItemRevision>();
    revision->GUID = GenerateObjectGUID();
    revision->HRID = item->HRID + "-1";
    revision->ItemGUID = item->GUID;
    revision->RevisionId = "1";
    revision->FolderGUID = cRootFolderGUID;
    revision->ContentTypeGUID = cContentTypeGUID;
    revision->LifeCycleStateGUID = cInitialStateGUID;
    revision->CreatedByGUID = AUser;
    const std::string guid = revision->GUID;
    std::vector<std::unique_ptr<ZEN_Object>> objects;
    objects.push_back(std::move(item));
    objects.push_back(std::move(revision));
    WriteObjects(std::move(objects));
    return guid;
  }

  // A release archive of the revision for the session, posted to the release handler; the
  // answer's body.
  std::string PostRelease(const std::string& ARevision, const std::string& ASession) {
    const std::string folder = Local.Dir / ("zip-" + ARevision);
    WriteFile(folder + "/Release.xml",
              "<?xml version=\"1.0\"?>\n<ReleaseItemRevision><ReleaseInfo>"
              "<ItemRevisionGUID>" + ARevision + "</ItemRevisionGUID>"
              "<SessionHandle>" + ASession + "</SessionHandle>"
              "<ReleaseNote>first release</ReleaseNote>"
              "<UpdateItemRevision><ZEN_ItemRevision><GUID>" + ARevision + "</GUID>"
              "<LifeCycleStateGUID>" + std::string(cReleasedStateGUID) + "</LifeCycleStateGUID>"
              "</ZEN_ItemRevision></UpdateItemRevision>"
              "</ReleaseInfo></ReleaseItemRevision>\n");
    WriteFile(folder + "/Files/A/part.dat", "the bytes of part.dat");
    const std::string zip = folder + ".zip";
    CompressFolder(folder, zip);
    TRecordingAdapter adapter;
    adapter.Method = "POST";
    adapter.URLText = "/quarn/ReleaseItemRevision";
    adapter.Body = ReadFile(zip);
    adapter.BodyPiece = 4096;
    adapter.Vars["CONTENT_LENGTH"] = std::to_string(adapter.Body.size());
    adapter.Vars["REMOTE_ADDR"] = "192.0.2.10";
    THandlerRun run(adapter);
    run.Server = std::make_unique<TItemRevisionReleaseServer>(run.Request, run.Response);
    run.ProcessAndCompose();
    EXPECT_EQ(adapter.Status, 200);
    run.Server.reset();
    return adapter.Sent;
  }

  static constexpr const char* cDrafter = "0A0A0000-0000-4000-8000-0000000000B3";
  static constexpr const char* cReleaseOperation = "0A0A0000-0000-4000-8000-00000000D001";
  std::string DrafterSession;
  TLocalFileStore Local{false};
};

TEST_P(IDSClientReleaseTest, TheReleaseRightDecidesWhoMayReleaseARevision) {
  if (!Ready()) return;
  // Without the right: refused with the operation's refusal; nothing released or stored.
  const std::string refused = OwnRevision(cDrafter);
  EXPECT_EQ(PostRelease(refused, DrafterSession),
            "Release of item revision failed.\n"
            "Current user doesn't have sufficient rights to perform the operation \"Release boards\"!");
  const std::vector<TServiceCall> asked = CallsOf("GetAccessList");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Arg("ObjectGUID"), cReleaseOperation);
  std::unique_ptr<ZEN_ItemRevision> kept = StoredObject<ZEN_ItemRevision>(refused);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->LifeCycleStateGUID, cInitialStateGUID);
  EXPECT_EQ(StoredCount(ZEN_LifeCycleStateChange::Descriptor(), "ItemRevisionGUID = '" + refused + "'"), 0);
  EXPECT_EQ(StoredCount(ZEN_DataFolder::Descriptor(), "OwnerGUID = '" + refused + "'"), 0);
  EXPECT_EQ(StoredCount(ZEN_DataFile::Descriptor(), "OwnerGUID = '" + refused + "'"), 0);
  EXPECT_TRUE(Local.StoredFiles().empty());

  // With the right (through the colleague's group): released, its payload stored.
  const std::string granted = OwnRevision(cACLColleague);
  ASSERT_EQ(PostRelease(granted, ColleagueSession), "OK");
  std::unique_ptr<ZEN_ItemRevision> released = StoredObject<ZEN_ItemRevision>(granted);
  ASSERT_TRUE(released);
  EXPECT_EQ(released->LifeCycleStateGUID, cReleasedStateGUID);
  EXPECT_EQ(StoredCount(ZEN_DataFile::Descriptor(), "OwnerGUID = '" + granted + "'"), 1);
  EXPECT_EQ(Local.StoredFiles().count("ItemRevisions/" + released->HRID + "/" + released->HRID + ".zip"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Engines, IDSClientReleaseTest, ::testing::Values(TStoreEngine::Firebird, TStoreEngine::MySQL),
                         EngineTestName);

}  // namespace
}  // namespace quarn
