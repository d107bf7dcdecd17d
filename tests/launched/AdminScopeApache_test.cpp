// What an administrator administers, through the stand-alone launcher, a real Apache with
// mod_quarn, the access control "IDSClient" and the fake identity and security services:
// two organisations, Acme (the site's own: its administrator created the server record) and
// Evil, each with an "Administrators" group. An administrator administers the objects of his
// own organisation; Evil's administrator neither reads nor changes Acme's, and the reference
// data every organisation reads is changed only by the site's administrators.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/pvx_json.h"
#include "tests/support/IdentityServerTest.h"
#include "tests/support/LaunchedServer.h"
#include "tests/support/RealPart.h"
#include "tests/support/ShippedObjects.h"
#include "tests/support/WebMethodAnswers.h"

namespace quarn {
namespace {

using test_support::Answer;
using test_support::FirstMessage;
using test_support::FirstSucceeded;
using test_support::Records;
using test_support::Sessioned;
using namespace test_support::shipped;

constexpr const char* cAcme = "AD5C0000-0000-4000-8000-0000000000A1";
constexpr const char* cAnn = "AD5C0000-0000-4000-8000-0000000000B1";  // Acme, no rights of her own
constexpr const char* cAda = "AD5C0000-0000-4000-8000-0000000000B2";  // Acme's administrator
constexpr const char* cEvil = "AD5C0000-0000-4000-8000-0000000000A2";
constexpr const char* cEve = "AD5C0000-0000-4000-8000-0000000000C1";  // Evil's administrator
constexpr const char* cEli = "AD5C0000-0000-4000-8000-0000000000C2";  // Evil, no rights of his own
constexpr const char* cPublicTrustee = "044927FF-D489-11E1-A429-385E32E0CE67";
constexpr const char* cContentType = "CB3C11C4-E317-11DF-B822-12313F0024A2";
constexpr const char* cNamingScheme = "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B11";
constexpr const char* cAdminRequired =
    "You must have administrator privileges in object owner organization for this action.";

std::string Filtered(const std::string& ASession, const std::string& AFilter) {
  return Sessioned(ASession, "\"Filter\":\"" + AFilter + "\"");
}

const TJSONObject& Member(const TJSONObject& AObject, const char* AName) {
  static const TJSONObject none;
  const TJSONValue* v = AObject.Field(AName);
  return v && v->Kind() == TJSONKind::jsObject ? v->AsObject() : none;
}

class AdminScopeApacheTest : public test_support::TIdentityServerTest {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_REAL_PART(::access(test_support::cFirebirdIsql, X_OK) == 0)
        << "the system's Firebird tool " << test_support::cFirebirdIsql << " is missing";
    TIdentityServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Ann = SeedSignedInUser(cAcme, "Acme", cAnn, "ann", "Ann Archer");
    Ada = SeedSignedInUser(cAcme, "Acme", cAda, "ada", "Ada Admin");
    Eve = SeedSignedInUser(cEvil, "Evil", cEve, "eve", "Eve Evil");
    Eli = SeedSignedInUser(cEvil, "Evil", cEli, "eli", "Eli Evil");
    Seed("/identity/group", std::string("{\"GroupId\":\"AD5C0000-0000-4000-8000-0000000000E1\",\"Name\":"
                                        "\"Administrators\",\"AccountID\":\"") +
                                cAcme + "\",\"Members\":[\"" + cAda + "\"]}");
    Seed("/identity/group", std::string("{\"GroupId\":\"AD5C0000-0000-4000-8000-0000000000E2\",\"Name\":"
                                        "\"Administrators\",\"AccountID\":\"") +
                                cEvil + "\",\"Members\":[\"" + cEve + "\"]}");
    ASSERT_FALSE(Ann.empty() || Ada.empty() || Eve.empty() || Eli.empty());
    // The site's own organisation is Acme: its administrator made the server record. The
    // shipped definitions an item names are everybody's to read. The server reads its
    // record at start, so it starts again with them stored (once for the suite).
    static bool stored = false;
    if (!stored) {
      Server().Stop();
      std::string sql = std::string("UPDATE ZEN_Quarn SET CreatedByGUID = '") + cAda + "';\n";
      for (const char* guid : {cContentType, cLifeCycle, cNamingScheme})
        sql += std::string("INSERT INTO ACLDATA (ObjectGUID, TrusteeGUID, TrusteeType, AccessRights) VALUES ('") +
               guid + "', '" + cPublicTrustee + "', 0, 1);\n";
      std::string output;
      ASSERT_TRUE(Server().RunStoreScript(sql + "COMMIT;\n", output)) << output;
      ASSERT_TRUE(Server().Start()) << Server().Diagnostics();
      stored = true;
    }
  }

  static std::unique_ptr<TJSONObject> Call(const std::string& AMethod, const std::string& ABody) {
    return Answer(Server().Json(AMethod, ABody));
  }

  // A folder of the session's user, with a parameter and an item with its revision; the
  // folder's GUID.
  std::string AddFolderWithContents(const std::string& ASession, const std::string& AHRID) {
    std::unique_ptr<TJSONObject> folder = Call(
        "AddZEN_Folders",
        Sessioned(ASession, "\"Records\":[{\"HRID\":\"" + AHRID + "\",\"FolderTypeGUID\":\"" + cGenericFolderType +
                                "\",\"FolderParameters\":[{\"HRID\":\"Secret\",\"DefaultValue\":\"confidential\"}]}]"));
    EXPECT_TRUE(FirstSucceeded(*folder)) << JSON::Stringify(*folder);
    const std::string guid = test_support::FirstGUID(*folder);
    std::unique_ptr<TJSONObject> item = Call(
        "AddZEN_Items",
        Sessioned(ASession, "\"Records\":[{\"HRID\":\"" + AHRID + "-1\",\"FolderGUID\":\"" + guid +
                                "\",\"ContentTypeGUID\":\"" + cContentType + "\",\"LifeCycleDefinitionGUID\":\"" +
                                cLifeCycle + "\",\"RevisionNamingSchemeGUID\":\"" + cNamingScheme +
                                "\",\"Revisions\":[{\"RevisionId\":\"1\",\"RevisionIdLevels\":[\"1\"]}]}]"));
    EXPECT_TRUE(FirstSucceeded(*item)) << JSON::Stringify(*item);
    return guid;
  }

  // How many rows a list method answers the session for the filter.
  static int Listed(const std::string& ASession, const std::string& AMethod, const std::string& AFilter) {
    std::unique_ptr<TJSONObject> read = Call(AMethod, Filtered(ASession, AFilter));
    return Records(*read).Count();
  }

  static std::string FolderHRID(const std::string& ASession, const std::string& AFolder) {
    std::unique_ptr<TJSONObject> read = Call("GetZEN_Folders", Filtered(ASession, "GUID = '" + AFolder + "'"));
    return Records(*read).Count() == 1 ? test_support::Field(Records(*read), 0, "HRID") : std::string();
  }

  static std::string ComponentDescription(const std::string& ASession) {
    std::unique_ptr<TJSONObject> read =
        Call("GetZEN_ContentTypes", Filtered(ASession, std::string("GUID = '") + cComponentType + "'"));
    return Records(*read).Count() == 1 ? test_support::Field(Records(*read), 0, "Description") : std::string();
  }

  std::string Ann, Ada, Eve, Eli;
};

TEST_F(AdminScopeApacheTest, AnAdministratorOfAnotherOrganisationNeitherReadsNorChangesItsObjects) {
  const std::string acme = AddFolderWithContents(Ann, "Acme plans");
  ASSERT_FALSE(acme.empty());
  const std::string items = "FolderGUID = '" + acme + "'";
  const std::string component = ComponentDescription(Ann);
  ASSERT_FALSE(component.empty());

  // Acme's administrator reads Ann's folder, its parameter and its item (control).
  ASSERT_EQ(Listed(Ada, "GetZEN_Folders", "GUID = '" + acme + "'"), 1);
  ASSERT_EQ(Listed(Ada, "GetZEN_FolderParameters", items), 1);
  ASSERT_EQ(Listed(Ada, "GetZEN_Items", items), 1);

  // Evil's administrator reads none of it.
  struct TRead {
    const char* Method;
    std::string Filter;
  };
  for (const TRead& r : std::vector<TRead>{{"GetZEN_Folders", "GUID = '" + acme + "'"},
                                           {"GetZEN_Folders", "HRID = 'Acme plans'"},
                                           {"GetZEN_FolderParameters", items},
                                           {"GetZEN_FolderParameters", "HRID = 'Secret'"},
                                           {"GetZEN_Items", items}}) {
    SCOPED_TRACE(std::string(r.Method) + " " + r.Filter);
    EXPECT_EQ(Listed(Eve, r.Method, r.Filter), 0);
  }
  std::unique_ptr<TJSONObject> counted = Call("GetZEN_ItemCount", Filtered(Eve, items));
  EXPECT_EQ(JSONObjectToInteger(*counted, "RecordsCount"), 0) << JSON::Stringify(*counted);

  // Nor changes it: the folder, its list, the content type every organisation reads.
  struct TChange {
    const char* What;
    const char* Method;
    std::string Body;
    const char* Result;
  };
  const std::vector<TChange> changes = {
      {"renames Ann's folder", "UpdateZEN_Folders",
       "\"Records\":[{\"GUID\":\"" + acme + "\",\"HRID\":\"Evil's\",\"FolderTypeGUID\":\"" + cGenericFolderType +
           "\"}]",
       "MethodResult"},
      {"deletes Ann's folder", "DeleteZEN_Folders", "\"GUIDList\":[\"" + acme + "\"]", "MethodResult"},
      {"rewrites the shipped Component type", "UpdateZEN_ContentTypes",
       std::string("\"Records\":[{\"GUID\":\"") + cComponentType + "\",\"HRID\":\"Component\",\"Description\":\"Eve's\"}]",
       "MethodResult"},
      {"adds a type every organisation would list", "AddZEN_ContentTypes",
       "\"Records\":[{\"HRID\":\"Eve's type\",\"Description\":\"Eve's\"}]", "MethodResult"},
  };
  for (const TChange& c : changes) {
    SCOPED_TRACE(c.What);
    std::unique_ptr<TJSONObject> answer = Call(c.Method, Sessioned(Eve, c.Body));
    EXPECT_FALSE(FirstSucceeded(*answer)) << JSON::Stringify(*answer);
  }
  // The refusal of the reference data names what is missing.
  std::unique_ptr<TJSONObject> typeChange = Call(changes[2].Method, Sessioned(Eve, changes[2].Body));
  EXPECT_EQ(FirstMessage(*typeChange), cAdminRequired) << JSON::Stringify(*typeChange);
  // Re-sharing Ann's folder with everybody.
  std::unique_ptr<TJSONObject> shared = Call(
      "ISSetACLEntries", "{\"SessionID\":\"" + Eve + "\",\"ObjectID\":\"" + acme +
                             "\",\"ObjectType\":\"Folder\",\"ACLEntries\":{\"Entries\":[{\"ObjectID\":\"" + acme +
                             "\",\"UserScopeMode\":1,\"UserScope\":\"\",\"AllowPermissions\":15}]}}");
  EXPECT_NE(JSONObjectToBoolean(Member(*shared, "UpdateResult"), "Success"), 1) << JSON::Stringify(*shared);

  // Everything is Acme's as it was.
  EXPECT_EQ(FolderHRID(Ann, acme), "Acme plans");
  EXPECT_EQ(Listed(Ann, "GetZEN_FolderParameters", items), 1);
  EXPECT_EQ(ComponentDescription(Ann), component);
  EXPECT_EQ(Listed(Ann, "GetZEN_ContentTypes", "HRID = 'Eve''s type'"), 0);
}

TEST_F(AdminScopeApacheTest, AnAdministratorOfAnotherOrganisationChangesNoneOfItsObjectsHeMayRead) {
  // Ann's folder, open to everybody for reading, on the security service and in the
  // server's access-control cache.
  const std::string shared = AddFolderWithContents(Ann, "Acme catalogue");
  ASSERT_FALSE(shared.empty());
  Seed("/security/acl", "{\"object\":\"" + shared +
                            "\",\"type\":\"Folder\",\"entries\":[{\"trustee_type\":\"ttPublic\",\"trustee\":\"" +
                            cPublicTrustee + "\",\"rights\":1}]}");
  std::string output;
  ASSERT_TRUE(Server().RunStoreScript(
      "INSERT INTO ACLDATA (ObjectGUID, TrusteeGUID, TrusteeType, AccessRights) VALUES ('" + shared + "', '" +
          cPublicTrustee + "', 0, 1);\nCOMMIT;\n",
      output))
      << output;
  ASSERT_EQ(Listed(Eli, "GetZEN_Folders", "GUID = '" + shared + "'"), 1);
  ASSERT_EQ(Listed(Eve, "GetZEN_Folders", "GUID = '" + shared + "'"), 1);

  // Evil's administrator reads it as everybody does, and changes nothing of it.
  struct TChange {
    const char* What;
    const char* Method;
    std::string Body;
    const char* Result;
  };
  const std::vector<TChange> changes = {
      {"renames it", "UpdateZEN_Folders",
       "{\"SessionHandle\":\"" + Eve + "\",\"Records\":[{\"GUID\":\"" + shared +
           "\",\"HRID\":\"Evil's\",\"FolderTypeGUID\":\"" + cGenericFolderType + "\"}]}",
       "MethodResult"},
      {"re-shares it with everybody for every right", "ISSetACLEntries",
       "{\"SessionID\":\"" + Eve + "\",\"ObjectID\":\"" + shared +
           "\",\"ObjectType\":\"Folder\",\"ACLEntries\":{\"Entries\":[{\"ObjectID\":\"" + shared +
           "\",\"UserScopeMode\":1,\"UserScope\":\"\",\"AllowPermissions\":15}]}}",
       "UpdateResult"},
      {"deletes it", "DeleteZEN_Folders", "{\"SessionHandle\":\"" + Eve + "\",\"GUIDList\":[\"" + shared + "\"]}",
       "MethodResult"},
  };
  for (const TChange& c : changes) {
    SCOPED_TRACE(c.What);
    std::unique_ptr<TJSONObject> answer = Call(c.Method, c.Body);
    const TJSONObject& result = Member(*answer, c.Result);
    bool success = JSONObjectToBoolean(result, "Success") == 1;
    if (const TJSONValue* results = result.Field("Results"); results && results->Kind() == TJSONKind::jsList)
      success = FirstSucceeded(*answer);
    EXPECT_FALSE(success) << JSON::Stringify(*answer);
  }
  EXPECT_EQ(FolderHRID(Ann, shared), "Acme catalogue");
  std::string list;
  const std::string acl = Peer().Control("GET", "/security/acl?object=" + shared, "", list);
  EXPECT_EQ(list, "");
  EXPECT_EQ(acl.find("\"rights\": 15"), std::string::npos) << acl;
  EXPECT_EQ(acl.find("\"rights\":15"), std::string::npos) << acl;
}

TEST_F(AdminScopeApacheTest, AnAdministratorAdministersHisOwnOrganisationAndTheSiteItsReferenceData) {
  const std::string evil = AddFolderWithContents(Eli, "Evil plans");
  const std::string acme = AddFolderWithContents(Ann, "Acme drawings");
  ASSERT_FALSE(evil.empty() || acme.empty());

  // Each administrator reads and renames his own organisation's folder.
  struct TOwn {
    std::string Admin, Owner, Folder, NewName;
  };
  for (const TOwn& c : std::vector<TOwn>{{Eve, Eli, evil, "Evil plans 2"}, {Ada, Ann, acme, "Acme drawings 2"}}) {
    SCOPED_TRACE(c.NewName);
    EXPECT_EQ(Listed(c.Admin, "GetZEN_Folders", "GUID = '" + c.Folder + "'"), 1);
    EXPECT_EQ(Listed(c.Admin, "GetZEN_FolderParameters", "FolderGUID = '" + c.Folder + "'"), 1);
    std::unique_ptr<TJSONObject> renamed =
        Call("UpdateZEN_Folders", Sessioned(c.Admin, "\"Records\":[{\"GUID\":\"" + c.Folder + "\",\"HRID\":\"" +
                                                         c.NewName + "\",\"FolderTypeGUID\":\"" +
                                                         cGenericFolderType + "\"}]"));
    EXPECT_TRUE(FirstSucceeded(*renamed)) << JSON::Stringify(*renamed);
    EXPECT_EQ(FolderHRID(c.Owner, c.Folder), c.NewName);
  }
  // Acme's administrator does not read Evil's folder either.
  EXPECT_EQ(Listed(Ada, "GetZEN_Folders", "GUID = '" + evil + "'"), 0);

  // Acme's administrator shares Ann's folder with Ann's colleague, with everything below it:
  // the item and revision Ann made in it go to the security service with the folder.
  std::unique_ptr<TJSONObject> items = Call("GetZEN_Items", Filtered(Ann, "FolderGUID = '" + acme + "'"));
  ASSERT_EQ(Records(*items).Count(), 1) << JSON::Stringify(*items);
  const std::string item = test_support::Field(Records(*items), 0, "GUID");
  std::unique_ptr<TJSONObject> revisions = Call("GetZEN_ItemRevisions", Filtered(Ann, "ItemGUID = '" + item + "'"));
  ASSERT_EQ(Records(*revisions).Count(), 1) << JSON::Stringify(*revisions);
  const std::string revision = test_support::Field(Records(*revisions), 0, "GUID");
  const size_t before = Calls().size();
  std::unique_ptr<TJSONObject> shared = Call(
      "ISSetACLEntries", "{\"SessionID\":\"" + Ada + "\",\"ObjectID\":\"" + acme +
                             "\",\"ObjectType\":\"Folder\",\"ApplyToChildren\":1,\"ACLEntries\":{\"Entries\":[{"
                             "\"ObjectID\":\"" + acme + "\",\"UserScopeMode\":0,\"UserScope\":\"" + cAnn +
                             "\",\"AllowPermissions\":1}]}}");
  EXPECT_EQ(JSONObjectToBoolean(Member(*shared, "UpdateResult"), "Success"), 1) << JSON::Stringify(*shared);
  std::set<std::string> sent;
  const std::vector<test_support::TServiceCall> calls = Calls();
  for (size_t i = before; i < calls.size(); ++i) {
    if (calls[i].Service != "security" || !calls[i].Operation.starts_with("Set")) continue;
    const TJSONValue* objects = calls[i].ArgValue("Objects");
    if (!objects || objects->Kind() != TJSONKind::jsList) continue;
    for (const auto& o : objects->AsList().Items())
      if (o->Kind() == TJSONKind::jsObject) sent.insert(JSONObjectToString(o->AsObject(), "ObjectGUID"));
  }
  EXPECT_EQ(sent, (std::set<std::string>{acme, item, revision}));

  // The site's administrator changes the reference data; Evil's administrator does not.
  const std::string rename = std::string("\"Records\":[{\"GUID\":\"") + cComponentType +
                             "\",\"HRID\":\"Component\",\"Description\":\"Component part\"}]";
  std::unique_ptr<TJSONObject> refused = Call("UpdateZEN_ContentTypes", Sessioned(Eve, rename));
  EXPECT_FALSE(FirstSucceeded(*refused)) << JSON::Stringify(*refused);
  std::unique_ptr<TJSONObject> updated = Call("UpdateZEN_ContentTypes", Sessioned(Ada, rename));
  EXPECT_TRUE(FirstSucceeded(*updated)) << JSON::Stringify(*updated);
  EXPECT_EQ(ComponentDescription(Eli), "Component part");
  // The server record: all rights for the site's administrator, read only for the other.
  std::unique_ptr<TJSONObject> site = Call("GetZEN_QuarnRecord", "{\"SessionHandle\":\"" + Ada + "\"}");
  std::unique_ptr<TJSONObject> other = Call("GetZEN_QuarnRecord", "{\"SessionHandle\":\"" + Eve + "\"}");
  EXPECT_EQ(JSONObjectToInteger(Member(*site, "Quarn"), "AccessRights"), 2147483647) << JSON::Stringify(*site);
  EXPECT_EQ(JSONObjectToInteger(Member(*other, "Quarn"), "AccessRights"), 1) << JSON::Stringify(*other);
}

}  // namespace
}  // namespace quarn
