// The ACL web methods in JSON, under the access control "IDSClient" and without access
// control, on real stores of both engines with the fake security and identity services.
#include "api/AccessControlMethods.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/pvx_json.h"
#include "domain/AccessListChecks.h"
#include "services/AccessControlNewIDS.h"
#include "services/pvx_ISRemoteClient.h"
#include "tests/support/ACLStoreTests.h"
#include "tests/support/FakeWebMethodHost.h"

namespace quarn {
namespace {

using namespace test_support;

::testing::Environment* const gMariaDB = RegisterMariaDBTestEnvironment();

// Shared by all calls: Json installs its address as the server's host, so it must outlive them and
// therefore has static storage.
TTestHost gHost;

// One JSON call through the registered handler; the answer parsed.
std::unique_ptr<TJSONObject> Json(const std::string& AMethod, const std::string& ABody,
                                  const std::string& APeer = "192.0.2.10") {
  SetHttpServerHost(&gHost);
  TFakeAdapter adapter("cls=json&jsonmethod=" + AMethod, ABody);
  adapter.Vars["REMOTE_ADDR"] = APeer;
  THandlerRun run(adapter);
  if (!run.MakeHandler()) return nullptr;
  run.Server->ProcessRequest();
  return JSON::Parse(std::string(run.Response.View()));
}

std::string Member(const TJSONObject* AAnswer, const char* AResult, const char* AName) {
  const TJSONValue* r = AAnswer ? AAnswer->Field(AResult) : nullptr;
  if (!r || r->Kind() != TJSONKind::jsObject) return "<none>";
  const TJSONValue* v = r->AsObject().Field(AName);
  return v ? (v->Kind() == TJSONKind::jsString ? static_cast<const TJSONString*>(v)->Value : JSON::Stringify(*v))
           : "<absent>";
}

// Puts the server under "IDSClient" with the identity client of the tests. The settings are
// written in SetUp, so a test can still overwrite the kind before its first call.
class ACLWebMethodsTest : public TACLTreeTest {
 protected:
  void SetUp() override {
    TACLTreeTest::SetUp();
    // Returning from SetUp does not keep the test body from running, which is why each test
    // repeats this check.
    if (!Ready()) return;
    RegisterACLWebMethods();
    RegisterIDSClientAccessControl();
    InstallISClientKWZ();
    ASSERT_TRUE(UpdateSettingsFile(Fixture->SettingsFile, [&](TMemIniFile& AIni) {
      AIni.WriteString("AccessControl", "AccessControlType", "IDSClient");
    }));
  }
  void TearDown() override {
    InstallISRemoteClient();
    TACLTreeTest::TearDown();
  }
  std::string Body(const std::string& ASession, const std::string& AMore) {
    // The comma depends on AMore: session S with "AddRole":1 gives {"SessionID":"S","AddRole":1},
    // and an empty AMore gives {"SessionID":"S"}.
    return "{\"SessionID\":\"" + ASession + "\"" + (AMore.empty() ? "" : "," + AMore) + "}";
  }
};

// Follows a share from the owner's set call to the colleague's read, then tries the same entries
// on a folder the owner can reach but not share.
TEST_P(ACLWebMethodsTest, AOwnerSharesAFolderAndTheColleagueSeesTheEntry) {
  if (!Ready()) return;
  const std::string entries = "\"ACLEntries\":{\"Entries\":[{\"ObjectID\":\"" + Top +
                              "\",\"UserScopeMode\":0,\"UserScope\":\"" + cACLColleague +
                              "\",\"AllowPermissions\":1}]}";
  std::unique_ptr<TJSONObject> set = Json(
      "ISSetACLEntries", Body(OwnerSession, "\"ObjectID\":\"" + Top +
                                                "\",\"ObjectType\":\"Folder\",\"ApplyToChildren\":1," + entries));
  ASSERT_TRUE(set);
  EXPECT_EQ(Member(set.get(), "UpdateResult", "Success"), "1") << JSON::Stringify(*set);
  const std::vector<TServiceCall> sets = CallsOf("SetAccessRights");
  ASSERT_EQ(sets.size(), 1u);
  // The request names Top alone; ApplyToChildren widens it to the objects below, and a single
  // service call carries all four.
  EXPECT_EQ(ObjectGUIDsOf(sets[0], "Objects"), (std::set<std::string>{Top, Sub, Item, Revision}));
  MirrorACLs({Top, Sub, Item, Revision});

  // The colleague asks, not the owner, so success also shows that the trustee gets past the reach
  // check in ISGetACLEntries.
  std::unique_ptr<TJSONObject> got = Json("ISGetACLEntries", Body(ColleagueSession, "\"ObjectID\":\"" + Top + "\""));
  ASSERT_TRUE(got);
  EXPECT_EQ(Member(got.get(), "QueryResult", "Success"), "1") << JSON::Stringify(*got);
  const std::string list = Member(got.get(), "QueryResult", "ACLEntries");
  // The request sent just the colleague's GUID, so the display name must have been looked up for
  // the answer.
  EXPECT_NE(list.find("Colin Colleague (Acme)"), std::string::npos) << list;

  // The colleague on the owner's folder that is readable but not opened for sharing.
  RunStatements({"INSERT INTO @ACL@ (ObjectGUID, TrusteeGUID, TrusteeType, AccessRights) VALUES ('" + Foreign +
                 "', '" + cACLOwner + "', 1, 15)"});
  // Counted after the successful share, so that the comparison below covers the refused call
  // alone.
  const int securityCallsBefore = SecurityCalls();
  std::unique_ptr<TJSONObject> refused = Json(
      "ISSetACLEntries", Body(OwnerSession, "\"ObjectID\":\"" + Foreign + "\",\"ObjectType\":\"Folder\"," + entries));
  ASSERT_TRUE(refused);
  EXPECT_EQ(Member(refused.get(), "UpdateResult", "Success"), "0");
  // This wording, and not "Invalid or deleted", shows that the reach check let the folder through
  // and a later ownership rule refused it.
  EXPECT_EQ(Member(refused.get(), "UpdateResult", "Message"), cOnlyOwnerChangesPermissions);
  EXPECT_EQ(SecurityCalls(), securityCallsBefore);  // refused before the security service is asked
}

TEST_P(ACLWebMethodsTest, RefusalsAndTheMethodsThatChangeNothing) {
  if (!Ready()) return;
  // Without ACLEntries the per-object checks are skipped and the client receives a null list,
  // which the list method refuses.
  std::unique_ptr<TJSONObject> empty =
      Json("ISSetACLEntriesList", Body(OwnerSession, "\"ObjectType\":\"Folder\",\"ApplyToChildren\":1"));
  EXPECT_EQ(Member(empty.get(), "UpdateResult", "Success"), "0");
  EXPECT_EQ(Member(empty.get(), "UpdateResult", "Message"), cACLEntriesListEmpty);
  // RequireCanChangeACLOf returns quietly for a class it cannot find, so the message comes from
  // the ACL client.
  std::unique_ptr<TJSONObject> widget = Json(
      "ISSetACLEntriesList",
      Body(OwnerSession, "\"ObjectType\":\"Widget\",\"ACLEntries\":{\"Entries\":[{\"ObjectID\":\"" + Top + "\"}]}"));
  EXPECT_EQ(Member(widget.get(), "UpdateResult", "Success"), "0");
  EXPECT_EQ(Member(widget.get(), "UpdateResult", "Message"), "Unknown object type.");
  EXPECT_EQ(SecurityCalls(), 0);

  // ISUpdateAdminRole has no Execute of its own, so the answer shows the result as it was
  // constructed.
  std::unique_ptr<TJSONObject> role =
      Json("ISUpdateAdminRole", Body(OwnerSession, std::string("\"UserID\":\"") + cACLColleague + "\",\"AddRole\":1"));
  EXPECT_EQ(Member(role.get(), "UserRolesResult", "Success"), "0");
  EXPECT_EQ(Member(role.get(), "UserRolesResult", "Message"), "");

  std::unique_ptr<TJSONObject> noSession = Json("ISGetACLEntries", "{\"ObjectID\":\"" + Top + "\"}");
  ASSERT_TRUE(noSession);
  // The session is refused outside ACLResultOperation, so the answer is a call error and holds no
  // QueryResult to inspect.
  EXPECT_TRUE(noSession->Field("__jsonerror__")) << JSON::Stringify(*noSession);
  EXPECT_EQ(SecurityCalls(), 0);
}

TEST_P(ACLWebMethodsTest, WithoutAccessControlTheListReadsEmptyAndNothingIsAsked) {
  if (!Ready()) return;
  // A list for Top is placed in the fake service first; otherwise an empty answer would prove
  // nothing.
  Seed("/security/acl", "{\"object\":\"" + Top + "\",\"type\":\"Quarn\",\"entries\":[{\"trustee_type\":\"ttUser\","
                        "\"trustee\":\"" + cACLColleague + "\",\"rights\":1}]}");
  // Replaces the "IDSClient" that SetUp wrote, before the first request of this test.
  ASSERT_TRUE(UpdateSettingsFile(Fixture->SettingsFile, [&](TMemIniFile& AIni) {
    AIni.WriteString("AccessControl", "AccessControlType", "None");
  }));
  // "None" serves callers on this machine only.
  std::unique_ptr<TJSONObject> got =
      Json("ISGetACLEntries", Body(OwnerSession, "\"ObjectID\":\"" + Top + "\""), "127.0.0.1");
  ASSERT_TRUE(got);
  EXPECT_EQ(Member(got.get(), "QueryResult", "Success"), "1") << JSON::Stringify(*got);
  EXPECT_EQ(Member(got.get(), "QueryResult", "Message"), "");
  EXPECT_EQ(Member(got.get(), "QueryResult", "ACLEntries"), "{}") << JSON::Stringify(*got);
  // The seeded list was not fetched: ISGetACLEntries skips the reach check for TACLClient_None,
  // and that client asks no service.
  EXPECT_EQ(SecurityCalls(), 0);
}

// Runs each test once per store engine, with the engine in the test's name.
INSTANTIATE_TEST_SUITE_P(Engines, ACLWebMethodsTest, ::testing::Values(TStoreEngine::Firebird, TStoreEngine::MySQL),
                         EngineTestName);

}  // namespace
}  // namespace quarn
