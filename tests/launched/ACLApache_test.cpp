// Sharing through the product as users run it: the stand-alone launcher, a real Apache with
// mod_quarn, the access control "IDSClient", and the fake identity and security services
// (tests/peers/security_peer.py) named in the settings file's section [Services]. Two users
// of one organisation: A makes folders and items through the object web methods and shares
// them; B reads the lists and tries to change them. What reached the security service is
// read from the fake; a user of a second organisation reads the rows of A's revision. The
// fake's lists are copied into the server's access-control cache
// (as the real security service keeps it) by the system's Firebird tool, run with the same
// Firebird root and lock folder as the web server's children.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/pvx_json.h"
#include "base/SystemXML.h"
#include "tests/support/ClientZip.h"
#include "tests/support/IdentityServerTest.h"
#include "tests/support/LaunchedServer.h"
#include "tests/support/RealPart.h"
#include "tests/support/ServicesPeer.h"
#include "tests/support/TestFiles.h"
#include "tests/support/ShippedObjects.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test_support::THttpAnswer;
using test_support::TLaunchedServer;
using test_support::TServiceCall;

constexpr const char* cOrg = "0C0C0000-0000-4000-8000-0000000000A1";
constexpr const char* cUserA = "0C0C0000-0000-4000-8000-0000000000B1";
constexpr const char* cUserB = "0C0C0000-0000-4000-8000-0000000000B2";
constexpr const char* cOtherOrg = "0C0C0000-0000-4000-8000-0000000000A2";
constexpr const char* cOtherUser = "0C0C0000-0000-4000-8000-0000000000C1";
constexpr const char* cPublicTrustee = "044927FF-D489-11E1-A429-385E32E0CE67";
using namespace test_support::shipped;
constexpr const char* cContentType = "CB3C11C4-E317-11DF-B822-12313F0024A2";
constexpr const char* cNamingScheme = "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B11";

std::unique_ptr<TJSONObject> Parsed(const THttpAnswer& AAnswer) {
  std::unique_ptr<TJSONObject> json = JSON::Parse(AAnswer.Body);
  if (!json) ADD_FAILURE() << "not a JSON object: " << AAnswer.Head << "\n" << AAnswer.Body;
  return json ? std::move(json) : std::make_unique<TJSONObject>();
}

const TJSONObject& Member(const TJSONObject& AObject, const char* AName) {
  static const TJSONObject none;
  const TJSONValue* v = AObject.Field(AName);
  return v && v->Kind() == TJSONKind::jsObject ? v->AsObject() : none;
}

const TJSONList& ListMember(const TJSONObject& AObject, const char* AName) {
  static const TJSONList none;
  const TJSONValue* v = AObject.Field(AName);
  return v && v->Kind() == TJSONKind::jsList ? v->AsList() : none;
}

// "Success" of a result as the answer wrote it (1 or 0; -1 when absent).
int SuccessOf(const TJSONObject& AResult) {
  const TJSONValue* v = AResult.Field("Success");
  if (!v) return -1;
  return JSONObjectToBoolean(AResult, "Success") == 1 ? 1 : 0;
}

// The GUIDs of a list argument's objects (AInner: the member that holds each object).
std::set<std::string> GUIDsOf(const TServiceCall& ACall, const char* AArgument, const char* AInner = nullptr) {
  std::set<std::string> guids;
  const TJSONValue* v = ACall.ArgValue(AArgument);
  if (!v || v->Kind() != TJSONKind::jsList) return guids;
  for (const auto& item : v->AsList().Items()) {
    if (item->Kind() != TJSONKind::jsObject) continue;
    const TJSONObject& o = AInner ? Member(item->AsObject(), AInner) : item->AsObject();
    guids.insert(JSONObjectToString(o, "ObjectGUID"));
  }
  return guids;
}

// The texts of one member of every object of a list argument (AInner as above).
std::set<std::string> MembersOf(const TServiceCall& ACall, const char* AArgument, const char* AInner,
                                const char* AName) {
  std::set<std::string> values;
  const TJSONValue* v = ACall.ArgValue(AArgument);
  if (!v || v->Kind() != TJSONKind::jsList) return values;
  for (const auto& item : v->AsList().Items())
    if (item->Kind() == TJSONKind::jsObject)
      values.insert(JSONObjectToString(AInner ? Member(item->AsObject(), AInner) : item->AsObject(), AName));
  return values;
}

class ACLApacheTest : public test_support::TIdentityServerTest {
 protected:
  // One server for the suite: started once to write its settings, then again with the
  // services and the access control "IDSClient" in them.
  void SetUp() override {
    QUARN_REQUIRE_REAL_PART(::access(test_support::cFirebirdIsql, X_OK) == 0) << "the system's Firebird tool " << test_support::cFirebirdIsql << " is missing";
    TIdentityServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Seed("/identity/account", std::string("{\"AccountId\":\"") + cOrg +
                                  "\",\"AccountName\":\"Acme\",\"Parameters\":{\"IsActive\":\"True\"}}");
    SeedUser(cUserA, "ann", "Ann Archer");
    SeedUser(cUserB, "bob", "Bob Baker");
    SessionA = Seed("/identity/session", std::string("{\"user\":\"") + cUserA + "\"}", "session");
    SessionB = Seed("/identity/session", std::string("{\"user\":\"") + cUserB + "\"}", "session");
    ASSERT_FALSE(SessionA.empty() || SessionB.empty());
  }

  // The calls the fake recorded after the first AFrom of them (resetting the fake would
  // forget its users and sessions too).
  static std::vector<TServiceCall> CallsAfter(size_t AFrom) {
    std::vector<TServiceCall> calls = Calls();
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(std::min(AFrom, calls.size())));
    return calls;
  }

  static void SeedUser(const std::string& AUserId, const std::string& AName, const std::string& AFullName,
                       const std::string& AAccount = cOrg, const std::string& AOrganisation = "Acme") {
    Seed("/identity/user", "{\"UserId\":\"" + AUserId + "\",\"UserName\":\"" + AName +
                               "\",\"Password\":\"pw\",\"AccountId\":\"" + AAccount + "\",\"FullName\":\"" +
                               AFullName + "\",\"Organisation\":\"" + AOrganisation +
                               "\",\"Parameters\":{\"IsActive\":\"True\"}}");
  }

  // A JSON call of the product; the answer parsed.
  static std::unique_ptr<TJSONObject> Call(const std::string& AMethod, const std::string& ABody) {
    return Parsed(Server().Json(AMethod, ABody));
  }

  // A folder added by the session's user; its GUID.
  std::string AddFolder(const std::string& ASession, const std::string& AHRID, const std::string& AParent = {}) {
    std::unique_ptr<TJSONObject> added =
        Call("AddZEN_Folders", "{\"SessionHandle\":\"" + ASession + "\",\"Records\":[{\"HRID\":\"" + AHRID +
                                   "\",\"FolderTypeGUID\":\"" + cGenericFolderType + "\",\"ParentFolderGUID\":\"" +
                                   AParent + "\"}]}");
    return FirstGUID(*added);
  }
  static std::string FirstGUID(const TJSONObject& AAnswer) {
    const TJSONObject& result = Member(AAnswer, "MethodResult");
    EXPECT_EQ(SuccessOf(result), 1) << JSON::Stringify(AAnswer);
    const TJSONList& results = ListMember(result, "Results");
    return results.Count() > 0 ? JSONObjectToString(results.Child(0)->AsObject(), "GUID") : std::string();
  }

  // The access list of each object as the fake holds it, written into the server's cache.
  void MirrorToStore(const std::vector<std::string>& AObjects) {
    static const std::vector<std::string> kinds = {"ttPublic", "ttUser", "ttGroup", "ttOrganization", "ttOwner",
                                                   "ttCollaborator"};
    std::string sql;
    for (const std::string& guid : AObjects) {
      sql += "DELETE FROM ACLDATA WHERE ObjectGUID = '" + guid + "';\n";
      std::string error;
      const std::string body = Peer().Control("GET", "/security/acl?object=" + guid, "", error);
      ASSERT_EQ(error, "");
      std::unique_ptr<TJSONObject> acl = JSON::Parse(body);
      ASSERT_TRUE(acl) << body;
      for (const auto& e : ListMember(*acl, "entries").Items()) {
        const TJSONObject& o = e->AsObject();
        const auto kind = std::find(kinds.begin(), kinds.end(), JSONObjectToString(o, "trustee_type"));
        ASSERT_NE(kind, kinds.end()) << body;
        const std::string trustee = JSONObjectToString(o, "trustee");
        ASSERT_EQ(trustee.find('\''), std::string::npos);
        sql += "INSERT INTO ACLDATA (ObjectGUID, TrusteeGUID, TrusteeType, AccessRights) VALUES ('" + guid + "', '" +
               trustee + "', " + std::to_string(kind - kinds.begin()) + ", " +
               std::to_string(JSONObjectToInteger(o, "rights")) + ");\n";
      }
    }
    std::string output;
    ASSERT_TRUE(RunStoreScript(sql + "COMMIT;\n", output)) << output;
  }

  static bool RunStoreScript(const std::string& AScript, std::string& AOutput) {
    return Server().RunStoreScript(AScript, AOutput);
  }

  std::string SessionA, SessionB;
};

std::string Entries(const std::string& AObject, int AMode, const std::string& AScope, int ARights) {
  return "\"ACLEntries\":{\"Entries\":[{\"ObjectID\":\"" + AObject + "\",\"UserScopeMode\":" + std::to_string(AMode) +
         ",\"UserScope\":\"" + AScope + "\",\"AllowPermissions\":" + std::to_string(ARights) + "}]}";
}

TEST_F(ACLApacheTest, AOwnerSharesAFolderTreeAndTheOtherUserSeesButCannotChangeIt) {
  // A's tree: Top > Sub, with an item and its revision in Sub; and A's folder Plain.
  const std::string top = AddFolder(SessionA, "Top");
  const std::string sub = AddFolder(SessionA, "Sub", top);
  const std::string plain = AddFolder(SessionA, "Plain");
  ASSERT_FALSE(top.empty() || sub.empty() || plain.empty());
  // The shipped definitions an item names are everybody's to read, as the security service
  // of a new installation lists them.
  std::string output;
  std::string shipped;
  for (const char* guid : {cContentType, cLifeCycle, cNamingScheme})
    shipped += std::string("INSERT INTO ACLDATA (ObjectGUID, TrusteeGUID, TrusteeType, AccessRights) VALUES ('") +
               guid + "', '" + cPublicTrustee + "', 0, 1);\n";
  ASSERT_TRUE(RunStoreScript(shipped + "COMMIT;\n", output)) << output;
  std::unique_ptr<TJSONObject> item = Call(
      "AddZEN_Items", "{\"SessionHandle\":\"" + SessionA + "\",\"Records\":[{\"HRID\":\"R100\",\"FolderGUID\":\"" +
                          sub +
                          "\",\"ContentTypeGUID\":\"" + cContentType + "\",\"LifeCycleDefinitionGUID\":\"" +
                          cLifeCycle + "\",\"RevisionNamingSchemeGUID\":\"" + cNamingScheme + "\","
                          "\"Revisions\":[{\"RevisionId\":\"1\",\"RevisionIdLevels\":[\"1\"]}]}]}");
  const std::string itemGUID = FirstGUID(*item);
  std::unique_ptr<TJSONObject> revisions = Call("GetZEN_ItemRevisions", "{\"SessionHandle\":\"" + SessionA +
                                                                            "\",\"Filter\":\"ItemGUID = '" + itemGUID +
                                                                            "'\"}");
  const TJSONList& revisionRecords = ListMember(*revisions, "Records");
  ASSERT_EQ(revisionRecords.Count(), 1) << JSON::Stringify(*revisions);
  const std::string revision = JSONObjectToString(revisionRecords.Child(0)->AsObject(), "GUID");

  // A shares Top with B, read, with everything below it.
  const size_t beforeShare = Calls().size();
  std::unique_ptr<TJSONObject> set =
      Call("ISSetACLEntries", "{\"SessionID\":\"" + SessionA + "\",\"ObjectID\":\"" + top +
                                  "\",\"ObjectType\":\"Folder\",\"ApplyToChildren\":1,\"SharingControl\":1,"
                                  "\"SetSharingControl\":1," +
                                  Entries(top, 0, cUserB, 1) + "}");
  EXPECT_EQ(SuccessOf(Member(*set, "UpdateResult")), 1) << JSON::Stringify(*set);
  std::vector<TServiceCall> sets;
  for (TServiceCall& c : CallsAfter(beforeShare))
    if (c.Service == "security" && c.Operation.starts_with("Set")) sets.push_back(std::move(c));
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].Operation, "SetAccessRights");
  EXPECT_EQ(sets[0].SessionID, SessionA);
  EXPECT_EQ(GUIDsOf(sets[0], "Objects"), (std::set<std::string>{top, sub, itemGUID, revision}));
  EXPECT_EQ(MembersOf(sets[0], "Objects", nullptr, "ObjectType"), std::set<std::string>{"Quarn"});
  EXPECT_EQ(MembersOf(sets[0], "Rights", nullptr, "TrusteeGUID"), std::set<std::string>{cUserB});

  // B reads the list of Top, with B's display name.
  std::unique_ptr<TJSONObject> got =
      Call("ISGetACLEntries", "{\"SessionID\":\"" + SessionB + "\",\"ObjectID\":\"" + top + "\"}");
  const TJSONObject& query = Member(*got, "QueryResult");
  EXPECT_EQ(SuccessOf(query), 1) << JSON::Stringify(*got);
  const TJSONList& entries = ListMember(Member(query, "ACLEntries"), "Entries");
  ASSERT_EQ(entries.Count(), 1) << JSON::Stringify(*got);
  const TJSONObject& entry = entries.Child(0)->AsObject();
  EXPECT_EQ(JSONObjectToString(entry, "UserScope"), cUserB);
  EXPECT_EQ(JSONObjectToString(entry, "DisplayName"), "Bob Baker (Acme)");
  EXPECT_EQ(JSONObjectToInteger(entry, "AllowPermissions"), 1);

  // A gives B read on Plain without opening it for sharing; the cache learns of it. B may
  // read Plain but not change its list, and the security service is not asked to.
  std::unique_ptr<TJSONObject> plainSet =
      Call("ISSetACLEntries", "{\"SessionID\":\"" + SessionA + "\",\"ObjectID\":\"" + plain +
                                  "\",\"ObjectType\":\"Folder\"," + Entries(plain, 0, cUserB, 1) + "}");
  EXPECT_EQ(SuccessOf(Member(*plainSet, "UpdateResult")), 1) << JSON::Stringify(*plainSet);
  MirrorToStore({plain});
  std::unique_ptr<TJSONObject> seen = Call(
      "GetZEN_Folders", "{\"SessionHandle\":\"" + SessionB + "\",\"Filter\":\"GUID = '" + plain + "'\"}");
  EXPECT_EQ(ListMember(*seen, "Records").Count(), 1) << JSON::Stringify(*seen);
  const size_t beforeRefusal = Calls().size();
  std::unique_ptr<TJSONObject> refused =
      Call("ISSetACLEntries", "{\"SessionID\":\"" + SessionB + "\",\"ObjectID\":\"" + plain +
                                  "\",\"ObjectType\":\"Folder\"," + Entries(plain, 1, "", 15) + "}");
  const TJSONObject& refusal = Member(*refused, "UpdateResult");
  EXPECT_EQ(SuccessOf(refusal), 0) << JSON::Stringify(*refused);
  EXPECT_EQ(JSONObjectToString(refusal, "Message"),
            "Only the owner or administrators can change permissions for this object.");
  for (const TServiceCall& c : CallsAfter(beforeRefusal)) EXPECT_NE(c.Service, "security") << c.Operation;
}

TEST_F(ACLApacheTest, RefusalsAndAbsentListsReachNoServiceAndEverybodyGoesOutAsThePublicTrustee) {
  const std::string folder = AddFolder(SessionA, "Shared");
  ASSERT_FALSE(folder.empty());
  const size_t before = Calls().size();
  struct TCase {
    const char* Title;
    std::string Body;
    std::string Message;
  };
  const std::vector<TCase> cases = {
      {"no entries", "\"ObjectType\":\"Folder\",\"ApplyToChildren\":1", "ACL entries list cannot be empty"},
      {"an empty list", "\"ObjectType\":\"Folder\",\"ACLEntries\":{\"Entries\":[]}",
       "ACL entries list cannot be empty"},
      {"an unknown type", "\"ObjectType\":\"Widget\"," + Entries(folder, 0, cUserB, 1), "Unknown object type."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Title);
    std::unique_ptr<TJSONObject> answer =
        Call("ISSetACLEntriesList", "{\"SessionID\":\"" + SessionA + "\"," + c.Body + "}");
    const TJSONObject& result = Member(*answer, "UpdateResult");
    EXPECT_EQ(SuccessOf(result), 0) << JSON::Stringify(*answer);
    EXPECT_EQ(JSONObjectToString(result, "Message"), c.Message);
  }
  // One object without a list: only the sharing flag asked for changes, the list stays.
  std::unique_ptr<TJSONObject> flagOnly =
      Call("ISSetACLEntries", "{\"SessionID\":\"" + SessionA + "\",\"ObjectID\":\"" + folder +
                                  "\",\"ObjectType\":\"Folder\",\"SharingControl\":1,\"SetSharingControl\":1}");
  EXPECT_EQ(SuccessOf(Member(*flagOnly, "UpdateResult")), 1) << JSON::Stringify(*flagOnly);
  for (const TServiceCall& c : CallsAfter(before)) EXPECT_NE(c.Service, "security") << c.Operation;
  const size_t beforeEverybody = Calls().size();

  std::unique_ptr<TJSONObject> everybody = Call(
      "ISSetACLEntriesList",
      "{\"SessionID\":\"" + SessionA + "\",\"ObjectType\":\"folder\"," + Entries(folder, 1, "", 1) + "}");
  EXPECT_EQ(SuccessOf(Member(*everybody, "UpdateResult")), 1) << JSON::Stringify(*everybody);
  std::vector<TServiceCall> sets;
  for (TServiceCall& c : CallsAfter(beforeEverybody))
    if (c.Operation == "SetAccessRightsList") sets.push_back(std::move(c));
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(GUIDsOf(sets[0], "ObjectRights", "ACLObject"), std::set<std::string>{folder});
  EXPECT_EQ(MembersOf(sets[0], "ObjectRights", "ACLRight", "TrusteeGUID"), std::set<std::string>{cPublicTrustee});
  EXPECT_EQ(MembersOf(sets[0], "ObjectRights", "ACLRight", "TrusteeType"), std::set<std::string>{"ttPublic"});

  // The administrator role is not changed here, whatever is asked.
  std::unique_ptr<TJSONObject> role = Call("ISUpdateAdminRole", "{\"SessionID\":\"" + SessionA + "\",\"UserID\":\"" +
                                                                    cUserB + "\",\"AddRole\":1}");
  const TJSONObject& roleResult = Member(*role, "UserRolesResult");
  EXPECT_EQ(SuccessOf(roleResult), 0) << JSON::Stringify(*role);
  EXPECT_EQ(JSONObjectToString(roleResult, "Message"), "");
}

TEST_F(ACLApacheTest, TheRowsOfARevisionReachOnlyThoseWhoMayReadTheRevision) {
  // A user of a second organisation.
  Seed("/identity/account", std::string("{\"AccountId\":\"") + cOtherOrg +
                                "\",\"AccountName\":\"Rival\",\"Parameters\":{\"IsActive\":\"True\"}}");
  SeedUser(cOtherUser, "carl", "Carl Rival", cOtherOrg, "Rival");
  const std::string sessionC = Seed("/identity/session", std::string("{\"user\":\"") + cOtherUser + "\"}", "session");
  ASSERT_FALSE(sessionC.empty());

  // A's item with one revision, and the revision's data folder, file and state change as a
  // release writes them.
  const std::string folder = AddFolder(SessionA, "Lists");
  ASSERT_FALSE(folder.empty());
  std::string output;
  std::string shipped;
  for (const char* guid : {cContentType, cLifeCycle, cNamingScheme})
    shipped += std::string("INSERT INTO ACLDATA (ObjectGUID, TrusteeGUID, TrusteeType, AccessRights) VALUES ('") +
               guid + "', '" + cPublicTrustee + "', 0, 1);\n";
  ASSERT_TRUE(RunStoreScript(shipped + "COMMIT;\n", output)) << output;
  std::unique_ptr<TJSONObject> item = Call(
      "AddZEN_Items", "{\"SessionHandle\":\"" + SessionA + "\",\"Records\":[{\"HRID\":\"L200\",\"FolderGUID\":\"" +
                          folder + "\",\"ContentTypeGUID\":\"" + cContentType + "\",\"LifeCycleDefinitionGUID\":\"" +
                          cLifeCycle + "\",\"RevisionNamingSchemeGUID\":\"" + cNamingScheme + "\","
                          "\"Revisions\":[{\"RevisionId\":\"1\",\"RevisionIdLevels\":[\"1\"]}]}]}");
  const std::string itemGUID = FirstGUID(*item);
  std::unique_ptr<TJSONObject> revisions = Call(
      "GetZEN_ItemRevisions", "{\"SessionHandle\":\"" + SessionA + "\",\"Filter\":\"ItemGUID = '" + itemGUID + "'\"}");
  const TJSONList& revisionRecords = ListMember(*revisions, "Records");
  ASSERT_EQ(revisionRecords.Count(), 1) << JSON::Stringify(*revisions);
  const std::string revision = JSONObjectToString(revisionRecords.Child(0)->AsObject(), "GUID");
  const std::string dataFolder = "DA7A0000-0000-4000-8000-0000000000F1";
  const std::string dataFile = "DA7A0000-0000-4000-8000-0000000000F2";
  const std::string change = "DA7A0000-0000-4000-8000-0000000000F3";
  ASSERT_TRUE(RunStoreScript(
      "INSERT INTO ZEN_DataFolder (GUID, HRID, CreatedByGUID, OwnerGUID, ParentDataFolderGUID, Location) VALUES ('" +
          dataFolder + "', 'Docs', '" + cUserA + "', '" + revision + "', '', 'Docs');\n"
          "INSERT INTO ZEN_DataFile (GUID, HRID, CreatedByGUID, OwnerGUID, Hash, Location, DataFolderGUID) VALUES ('" +
          dataFile + "', 'plan.txt', '" + cUserA + "', '" + revision +
          "', '0123456789abcdef0123456789abcdef', 'Docs/plan.txt', '" + dataFolder + "');\n"
          "INSERT INTO ZEN_LifeCycleStateChange (GUID, HRID, CreatedByGUID, ItemRevisionGUID, Note) VALUES ('" +
          change + "', 'Released', '" + cUserA + "', '" + revision + "', 'confidential release note');\nCOMMIT;\n",
      output))
      << output;

  // The GUIDs of a list's answer to the session's caller.
  const auto listed = [&](const char* AMethod, const std::string& ASession, const std::string& AExtra) {
    std::unique_ptr<TJSONObject> answer =
        Call(AMethod, "{\"SessionHandle\":\"" + ASession + "\"" + AExtra + "}");
    EXPECT_EQ(SuccessOf(Member(*answer, "MethodResult")), 1) << AMethod << " " << JSON::Stringify(*answer);
    std::set<std::string> guids;
    for (const auto& record : ListMember(*answer, "Records").Items())
      guids.insert(JSONObjectToString(record->AsObject(), "GUID"));
    return guids;
  };
  struct TList {
    const char* Method;
    std::string Row;
    std::string OwnerFilter;
  };
  const std::vector<TList> lists = {
      {"GetZEN_DataFolders", dataFolder, "OwnerGUID = '" + revision + "'"},
      {"GetZEN_DataFiles", dataFile, "OwnerGUID = '" + revision + "'"},
      {"GetZEN_LifeCycleStateChanges", change, "ItemRevisionGUID = '" + revision + "'"},
  };
  for (const TList& l : lists) {
    SCOPED_TRACE(l.Method);
    EXPECT_EQ(listed(l.Method, SessionA, ""), std::set<std::string>{l.Row}) << "the owner";
    EXPECT_EQ(listed(l.Method, sessionC, ""), std::set<std::string>{}) << "the other organisation";
    EXPECT_EQ(listed(l.Method, sessionC, ",\"Filter\":\"" + l.OwnerFilter + "\""), std::set<std::string>{});
  }
  EXPECT_EQ(listed("GetZEN_DataFolders", sessionC, ",\"RevisionGUID\":\"" + revision + "\""),
            std::set<std::string>{});

  // A opens the revision to C for reading: its rows follow.
  std::unique_ptr<TJSONObject> set =
      Call("ISSetACLEntries", "{\"SessionID\":\"" + SessionA + "\",\"ObjectID\":\"" + revision +
                                  "\",\"ObjectType\":\"ItemRevision\",\"SharingControl\":1,\"SetSharingControl\":1," +
                                  Entries(revision, 0, cOtherUser, 1) + "}");
  EXPECT_EQ(SuccessOf(Member(*set, "UpdateResult")), 1) << JSON::Stringify(*set);
  MirrorToStore({revision});
  for (const TList& l : lists) EXPECT_EQ(listed(l.Method, sessionC, ""), std::set<std::string>{l.Row}) << l.Method;
}

// Another organisation's user against A's links, parameters, images and tasks: every read
// and count answers nothing of A's, every change is refused and changes nothing, and her
// image of a key is hers alone.
TEST_F(ACLApacheTest, AnotherOrganisationNeitherReadsNorChangesLinksParametersImagesOrTasks) {
  Seed("/identity/account", std::string("{\"AccountId\":\"") + cOtherOrg +
                                "\",\"AccountName\":\"Rival\",\"Parameters\":{\"IsActive\":\"True\"}}");
  SeedUser(cOtherUser, "eve", "Eve Rival", cOtherOrg, "Rival");
  const std::string sessionC = Seed("/identity/session", std::string("{\"user\":\"") + cOtherUser + "\"}", "session");
  ASSERT_FALSE(sessionC.empty());

  // A's folder, two items with a revision each, links between them with a parameter each,
  // a folder parameter, a revision parameter and a background task.
  const std::string folder = AddFolder(SessionA, "Owned");
  ASSERT_FALSE(folder.empty());
  std::string output, shipped;
  for (const char* guid : {cContentType, cLifeCycle, cNamingScheme})
    shipped += std::string("INSERT INTO ACLDATA (ObjectGUID, TrusteeGUID, TrusteeType, AccessRights) VALUES ('") +
               guid + "', '" + cPublicTrustee + "', 0, 1);\n";
  ASSERT_TRUE(RunStoreScript(shipped + "COMMIT;\n", output)) << output;
  std::string items[2], revisions[2];
  for (int i = 0; i < 2; ++i) {
    std::unique_ptr<TJSONObject> item = Call(
        "AddZEN_Items", "{\"SessionHandle\":\"" + SessionA + "\",\"Records\":[{\"HRID\":\"OWN" + std::to_string(i) +
                            "\",\"FolderGUID\":\"" + folder + "\",\"ContentTypeGUID\":\"" + cContentType +
                            "\",\"LifeCycleDefinitionGUID\":\"" + cLifeCycle + "\",\"RevisionNamingSchemeGUID\":\"" +
                            cNamingScheme + "\",\"Revisions\":[{\"RevisionId\":\"1\",\"RevisionIdLevels\":[\"1\"]}]}]}");
    items[i] = FirstGUID(*item);
    std::unique_ptr<TJSONObject> read = Call("GetZEN_ItemRevisions", "{\"SessionHandle\":\"" + SessionA +
                                                                         "\",\"Filter\":\"ItemGUID = '" + items[i] + "'\"}");
    const TJSONList& records = ListMember(*read, "Records");
    ASSERT_EQ(records.Count(), 1) << JSON::Stringify(*read);
    revisions[i] = JSONObjectToString(records.Child(0)->AsObject(), "GUID");
  }
  const std::string revisionLink = FirstGUID(*Call(
      "AddZEN_ItemRevisionLinks", "{\"SessionHandle\":\"" + SessionA + "\",\"Records\":[{\"HRID\":\"RL\","
                                  "\"ParentItemRevisionGUID\":\"" + revisions[0] + "\",\"ChildItemRevisionGUID\":\"" +
                                  revisions[1] + "\",\"Data\":\"secret\",\"LinkParameters\":[{\"HRID\":\"Ref\","
                                  "\"ParameterValue\":\"R1\"}]}]}"));
  const std::string itemLink = FirstGUID(*Call(
      "AddZEN_ItemLinks", "{\"SessionHandle\":\"" + SessionA + "\",\"Records\":[{\"HRID\":\"IL\","
                          "\"ParentItemGUID\":\"" + items[0] + "\",\"ChildItemGUID\":\"" + items[1] +
                          "\",\"LinkParameters\":[{\"HRID\":\"Qty\",\"ParameterValue\":\"4\"}]}]}"));
  ASSERT_FALSE(revisionLink.empty() || itemLink.empty());
  const std::string task = "7A5C0000-0000-4000-8000-0000000000F1";
  ASSERT_TRUE(RunStoreScript(
      "INSERT INTO ZEN_FolderParameter (GUID, HRID, CreatedByGUID, FolderGUID, DefaultValue) VALUES "
      "('7A5C0000-0000-4000-8000-0000000000F2', 'Secret', '" + std::string(cUserA) + "', '" + folder +
          "', 'confidential');\n"
          "INSERT INTO ZEN_ItemRevisionParameter (GUID, HRID, CreatedByGUID, ItemRevisionGUID, ParameterValue) VALUES "
          "('7A5C0000-0000-4000-8000-0000000000F3', 'PartNumber', '" + cUserA + "', '" + revisions[0] +
          "', 'P-777');\n"
          "INSERT INTO ZEN_AsyncScriptTask (GUID, HRID, CreatedByGUID, Status, ScriptResult) VALUES ('" + task +
          "', 'Task', '" + cUserA + "', 1, 'secret result');\nCOMMIT;\n",
      output))
      << output;

  // Every list and count: A's rows to A, none to C.
  const auto listed = [&](const char* AMethod, const std::string& ASession) {
    std::unique_ptr<TJSONObject> answer = Call(AMethod, "{\"SessionHandle\":\"" + ASession + "\"}");
    EXPECT_EQ(SuccessOf(Member(*answer, "MethodResult")), 1) << AMethod << " " << JSON::Stringify(*answer);
    return ListMember(*answer, "Records").Count();
  };
  for (const char* method : {"GetZEN_FolderParameters", "GetZEN_ItemRevisionParameters", "GetZEN_ItemLinks",
                             "GetZEN_ItemLinkParameters", "GetZEN_ItemRevisionLinks",
                             "GetZEN_ItemRevisionLinkParameters"}) {
    EXPECT_EQ(listed(method, SessionA), 1) << method;
    EXPECT_EQ(listed(method, sessionC), 0) << method;
  }
  const auto counted = [&](const std::string& ASession) {
    std::unique_ptr<TJSONObject> answer = Call("GetZEN_ItemRevisionLinksCount", "{\"SessionHandle\":\"" + ASession + "\"}");
    return JSONObjectToInteger(*answer, "RecordsCount");
  };
  EXPECT_EQ(counted(SessionA), 1);
  EXPECT_EQ(counted(sessionC), 0);

  // C's changes, each refused with its record's message.
  struct TChange {
    const char* Method;
    std::string Records;
    const char* Message;
  };
  const std::vector<TChange> changes = {
      {"AddZEN_ItemRevisionLinks",
       "\"Records\":[{\"HRID\":\"X\",\"ParentItemRevisionGUID\":\"" + revisions[0] + "\",\"ChildItemRevisionGUID\":\"" +
           revisions[1] + "\"}]",
       "Invalid or deleted Item Revision."},
      {"AddZEN_ItemLinks",
       "\"Records\":[{\"HRID\":\"X\",\"ParentItemGUID\":\"" + items[0] + "\",\"ChildItemGUID\":\"" + items[1] + "\"}]",
       "Invalid or deleted Item."},
      {"UpdateZEN_ItemLinks",
       "\"Records\":[{\"GUID\":\"" + itemLink + "\",\"HRID\":\"Renamed\",\"ParentItemGUID\":\"" + items[0] +
           "\",\"ChildItemGUID\":\"" + items[1] + "\"}]",
       "Invalid or deleted Item Link."},
      {"DeleteZEN_ItemLinks", "\"GUIDList\":[\"" + itemLink + "\"]", "Invalid or deleted Item Link."},
  };
  for (const TChange& c : changes) {
    SCOPED_TRACE(c.Method);
    std::unique_ptr<TJSONObject> answer = Call(c.Method, "{\"SessionHandle\":\"" + sessionC + "\"," + c.Records + "}");
    const TJSONObject& result = Member(*answer, "MethodResult");
    EXPECT_EQ(SuccessOf(result), 0) << JSON::Stringify(*answer);
    const TJSONList& results = ListMember(result, "Results");
    ASSERT_EQ(results.Count(), 1) << JSON::Stringify(*answer);
    EXPECT_EQ(JSONObjectToString(results.Child(0)->AsObject(), "Message"), c.Message);
  }
  std::unique_ptr<TJSONObject> links = Call("GetZEN_ItemLinks", "{\"SessionHandle\":\"" + SessionA + "\"}");
  ASSERT_EQ(ListMember(*links, "Records").Count(), 1) << JSON::Stringify(*links);
  EXPECT_EQ(JSONObjectToString(ListMember(*links, "Records").Child(0)->AsObject(), "HRID"), "IL");
  EXPECT_EQ(listed("GetZEN_ItemRevisionLinks", SessionA), 1);

  // A delete of a GUID that names nothing C may see (or nothing at all) answers the
  // record's failure, as every other method does.
  const std::string unknown = "7A5C0000-0000-4000-8000-0000000000FF";
  const std::vector<std::pair<std::string, std::string>> deletes = {
      {"DeleteZEN_ContentTypes", "Content Type"},       {"DeleteZEN_ItemLinks", "Item Link"},
      {"DeleteZEN_Folders", "Folder"},                   {"DeleteZEN_Items", "Item"},
      {"DeleteZEN_ItemRevisions", "Item Revision"},      {"DeleteZEN_LifeCycleDefinitions", "Lifecycle Definition"},
      {"DeleteZEN_RevisionNamingSchemes", "Revision Naming Scheme"},
      {"DeleteZEN_AcquisitionPointers", "Acquisition Pointer"}};
  for (const auto& [method, caption] : deletes) {
    for (const std::string& guid : {unknown, folder}) {
      SCOPED_TRACE(method + " " + guid);
      std::unique_ptr<TJSONObject> answer =
          Call(method, "{\"SessionHandle\":\"" + sessionC + "\",\"GUIDList\":[\"" + guid + "\"]}");
      const TJSONObject& result = Member(*answer, "MethodResult");
      EXPECT_EQ(SuccessOf(result), 0) << JSON::Stringify(*answer);
      const TJSONList& results = ListMember(result, "Results");
      ASSERT_EQ(results.Count(), 1) << JSON::Stringify(*answer);
      if (method == "DeleteZEN_Folders" || guid == unknown) {
        EXPECT_EQ(JSONObjectToString(results.Child(0)->AsObject(), "Message"), "Invalid or deleted " + caption + ".");
      }
    }
  }
  std::unique_ptr<TJSONObject> single =
      Call("DeleteZEN_Folder", "{\"SessionHandle\":\"" + sessionC + "\",\"FolderGUID\":\"" + folder + "\"}");
  EXPECT_EQ(SuccessOf(Member(*single, "MethodResult")), 0) << JSON::Stringify(*single);
  // Over SOAP, a list written as plain text is refused, not read as an empty list that
  // deletes nothing and answers success.
  const std::string soap = Server()
                               .Soap("<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
                                     "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
                                     "<DeleteZEN_Folders><GUIDList>" + folder + "</GUIDList><SessionHandle>" +
                                     sessionC + "</SessionHandle></DeleteZEN_Folders></soap:Body></soap:Envelope>")
                               .Body;
  EXPECT_NE(soap.find("GUIDList is not a list"), std::string::npos) << soap;
  EXPECT_EQ(soap.find("<Success>true</Success>"), std::string::npos) << soap;
  EXPECT_EQ(listed("GetZEN_FolderParameters", SessionA), 1);

  // The task: A's to read, not C's.
  const auto taskAnswer = [&](const std::string& ASession) {
    return Server().Json("GetZEN_AsyncScriptTask", "{\"SessionHandle\":\"" + ASession + "\",\"TaskGUID\":\"" + task + "\"}").Body;
  };
  EXPECT_NE(taskAnswer(SessionA).find("secret result"), std::string::npos) << taskAnswer(SessionA);
  const std::string refused = taskAnswer(sessionC);
  EXPECT_EQ(refused.find("secret result"), std::string::npos) << refused;
  EXPECT_NE(refused.find("No task record found."), std::string::npos) << refused;

  // One key, two users: each stores and reads back only their own image.
  const auto upload = [&](const std::string& ASession, const std::string& ABytes) {
    return test_support::RequestLoopback(Server().Port, "POST",
                                         "/quarn/UploadImage?sessionhandle=" + ASession + "&key=logo.png",
                                         "application/octet-stream", ABytes)
        .Body;
  };
  const auto downloaded = [&](const std::string& ASession) {
    std::unique_ptr<TJSONObject> answer =
        Call("GetZEN_ImageDownloadURLs", "{\"SessionHandle\":\"" + ASession + "\",\"ImageKeyList\":[\"logo.png\"]}");
    const TJSONList& results = ListMember(Member(*answer, "MethodResult"), "Results");
    if (results.Count() != 1) return "no URL: " + JSON::Stringify(*answer);
    std::string url = JSONObjectToString(results.Child(0)->AsObject(), "URL");
    const size_t path = url.find("/", url.find("://") == std::string::npos ? 0 : url.find("://") + 3);
    if (url.empty() || path == std::string::npos) return "no URL: " + JSON::Stringify(*answer);
    const THttpAnswer got = Server().Get(url.substr(path));
    return got.Status == 200 ? got.Body : "status " + std::to_string(got.Status);
  };
  EXPECT_EQ(upload(SessionA, "ann's image"), "OK");
  EXPECT_EQ(upload(sessionC, "eve's image"), "OK");
  EXPECT_EQ(downloaded(SessionA), "ann's image");
  EXPECT_EQ(downloaded(sessionC), "eve's image");
}


// A script's group (one transaction) under "IDSClient": the lists a group's adds copied at
// the security service are revoked again when the group does not commit, and a list its
// delete would revoke stays with the folder that the failed group kept.
TEST_F(ACLApacheTest, AGroupThatDoesNotCommitLeavesNoListAtTheSecurityService) {
  const std::string top = AddFolder(SessionA, "Top of the groups");
  ASSERT_FALSE(top.empty());
  Seed("/security/acl", "{\"object\":\"" + top + "\",\"type\":\"Quarn\",\"entries\":[{\"trustee_type\":\"ttUser\","
                        "\"trustee\":\"" + cUserA + "\",\"rights\":255}]}");
  test_support::TempDir dir;
  const auto folder = [&](const std::string& AHRID) {
    return "<ZEN_Folder><HRID>" + AHRID + "</HRID><ParentFolderGUID>" + top + "</ParentFolderGUID><FolderTypeGUID>" +
           cGenericFolderType + "</FolderTypeGUID></ZEN_Folder>";
  };
  const auto run = [&](const std::string& ACommands) {
    const std::string script = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ExecuteScript><SessionHandle>" +
                               SessionA + "</SessionHandle><AtomicGroups><Group><HRID>g</HRID><Commands>" + ACommands +
                               "</Commands></Group></AtomicGroups></ExecuteScript>";
    const THttpAnswer answer = test_support::RequestLoopback(Server().Port, "POST", "/quarn/ExecuteScript",
                                                             "application/zip",
                                                             test_support::ClientZip(dir, {{"ExecuteScript.xml", script}}));
    EXPECT_EQ(answer.Status, 200) << answer.Head;
    return answer.Body;
  };
  const auto add = [&](const std::string& ARecords) {
    return "<Command><Operation>AddZEN_Folders</Operation><Records>" + ARecords + "</Records></Command>";
  };
  // The objects whose lists the calls after AFrom copied.
  const auto assigned = [&](size_t AFrom) {
    std::set<std::string> guids;
    for (const TServiceCall& call : CallsAfter(AFrom))
      if (call.Operation == "AssignAccessRights") {
        EXPECT_EQ(call.Arg("ParentGUID"), top);
        for (const std::string& guid : GUIDsOf(call, "Objects")) guids.insert(guid);
      }
    return guids;
  };
  const auto listAt = [&](const std::string& AObject) {
    std::string error;
    const std::string body = Peer().Control("GET", "/security/acl?object=" + AObject, "", error);
    EXPECT_EQ(error, "");
    return body;
  };

  // The script's own "Success".
  const auto succeeded = [](const std::string& AAnswer) {
    TXMLDocument document;
    document.SetValue(AAnswer);
    return document.ChildData("Success");
  };
  // How many folders the store holds under the GUID (-1 when the tool does not answer).
  const auto storedFolders = [&](const std::string& AGUID) {
    std::string output;
    if (!RunStoreScript("SELECT 'N=' || COUNT(*) FROM ZEN_Folder WHERE GUID = '" + AGUID + "';\n", output))
      return -1;
    for (size_t at = output.find("N="); at != std::string::npos; at = output.find("N=", at + 1))
      if (at + 2 < output.size() && std::isdigit(static_cast<unsigned char>(output[at + 2])))
        return std::atoi(output.c_str() + at + 2);
    return -1;
  };

  // Committed: the new folder has its parent's list.
  size_t from = Calls().size();
  std::string answer = run(add(folder("Kept")));
  EXPECT_EQ(succeeded(answer), "true") << answer;
  const std::set<std::string> kept = assigned(from);
  ASSERT_EQ(kept.size(), 1u);
  const std::string keptGUID = *kept.begin();
  EXPECT_NE(listAt(keptGUID).find(cUserA), std::string::npos) << listAt(keptGUID);

  // One call with two records of one name: the first is added and its list copied, the
  // second is refused, and the group rolls back. No list stays on the first one's GUID.
  from = Calls().size();
  answer = run(add(folder("Twice") + folder("Twice")));
  EXPECT_NE(answer.find("Duplicate folder HRID."), std::string::npos) << answer;
  EXPECT_EQ(succeeded(answer), "false") << answer;
  const std::set<std::string> lost = assigned(from);
  ASSERT_EQ(lost.size(), 1u) << "the first record's list is copied inside the group";
  for (const std::string& guid : lost) {
    const std::string list = listAt(guid);
    EXPECT_EQ(list.find(cUserA), std::string::npos) << guid << ": " << list;
    EXPECT_EQ(list.find("Quarn"), std::string::npos) << guid << ": " << list;
    EXPECT_EQ(storedFolders(guid), 0) << guid;
  }

  // Across commands of one group too; and the delete of the kept folder in a group that
  // then fails leaves the folder and its list.
  from = Calls().size();
  answer = run("<Command><Operation>DeleteZEN_Folders</Operation><GUIDList><item>" + keptGUID +
               "</item></GUIDList></Command>" + add(folder("Other")) + add(folder("Other")));
  EXPECT_EQ(succeeded(answer), "false") << answer;
  for (const std::string& guid : assigned(from)) EXPECT_EQ(listAt(guid).find(cUserA), std::string::npos) << guid;
  EXPECT_NE(listAt(keptGUID).find(cUserA), std::string::npos) << listAt(keptGUID);
  EXPECT_EQ(storedFolders(keptGUID), 1);

  // A delete that commits revokes the list, after the commit.
  from = Calls().size();
  answer = run("<Command><Operation>DeleteZEN_Folders</Operation><GUIDList><item>" + keptGUID +
               "</item></GUIDList></Command>");
  EXPECT_EQ(succeeded(answer), "true") << answer;
  EXPECT_EQ(listAt(keptGUID).find(cUserA), std::string::npos) << listAt(keptGUID);
}

// A background task's record names the process that runs it, for the sweep of tasks whose
// process has gone: users of two organisations each run a script in the background and read
// their task; neither answer carries the process (its id, its start, the host's digest),
// which the store keeps.
TEST_F(ACLApacheTest, ATaskAnswersNothingOfTheProcessThatRunsIt) {
  Seed("/identity/account", std::string("{\"AccountId\":\"") + cOtherOrg +
                                "\",\"AccountName\":\"Rival\",\"Parameters\":{\"IsActive\":\"True\"}}");
  SeedUser(cOtherUser, "eve", "Eve Rival", cOtherOrg, "Rival");
  const std::string sessionC = Seed("/identity/session", std::string("{\"user\":\"") + cOtherUser + "\"}", "session");
  ASSERT_FALSE(sessionC.empty());
  test_support::TempDir dir;
  for (const std::string& session : {SessionA, sessionC}) {
    SCOPED_TRACE(session);
    const std::string script = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ExecuteScript><SessionHandle>" +
                               session + "</SessionHandle><AtomicGroups /></ExecuteScript>";
    const THttpAnswer started = test_support::RequestLoopback(
        Server().Port, "POST", "/quarn/ExecuteScriptAsync?SessionID=" + session, "application/zip",
        test_support::ClientZip(dir, {{"ExecuteScript.xml", script}}));
    TXMLDocument document;
    document.SetValue(started.Body);
    const std::string task = document.ChildData("TaskGUID");
    ASSERT_EQ(task.size(), 36u) << started.Body;
    // What the store keeps for the sweep.
    std::string output;
    ASSERT_TRUE(RunStoreScript("SELECT 'H=' || HRID || '=' FROM ZEN_AsyncScriptTask WHERE GUID = '" + task + "';\n",
                               output))
        << output;
    const size_t at = output.rfind("H=");
    ASSERT_NE(at, std::string::npos) << output;
    const std::string identity = output.substr(at + 2, output.find('=', at + 2) - at - 2);
    ASSERT_GT(std::count(identity.begin(), identity.end(), '-'), 1) << "the process that runs it: " << identity;
    const std::string host = identity.substr(0, identity.find('-'));
    const std::string answer =
        Server().Json("GetZEN_AsyncScriptTask", "{\"SessionHandle\":\"" + session + "\",\"TaskGUID\":\"" + task + "\"}").Body;
    std::unique_ptr<TJSONObject> json = Parsed(Server().Json(
        "GetZEN_AsyncScriptTask", "{\"SessionHandle\":\"" + session + "\",\"TaskGUID\":\"" + task + "\"}"));
    EXPECT_EQ(JSONObjectToString(Member(*json, "MethodResult"), "GUID"), task) << answer;
    EXPECT_EQ(answer.find(identity), std::string::npos) << answer;
    EXPECT_EQ(answer.find(host), std::string::npos) << answer;
    EXPECT_EQ(JSONObjectToString(Member(*json, "MethodResult"), "HRID"), "") << answer;
  }
}

// A download URL carries the caller's session: it names the server as it listens, whatever
// Host header the request came with.
TEST_F(ACLApacheTest, DownloadURLsNameTheServerWhateverTheHostHeaderSays) {
  const std::string upload = test_support::RequestLoopback(Server().Port, "POST",
                                                           "/quarn/UploadImage?sessionhandle=" + SessionA +
                                                               "&key=host.png",
                                                           "application/octet-stream", "image bytes")
                                 .Body;
  ASSERT_EQ(upload, "OK");
  const std::string own = "http://127.0.0.1:" + std::to_string(Server().Port) + "/";
  for (const std::string host : {"evil.example", "evil.example:8443", "127.0.0.1:1", "localhost"}) {
    SCOPED_TRACE(host);
    const std::string body = "{\"SessionHandle\":\"" + SessionA + "\",\"ImageKeyList\":[\"host.png\"]}";
    const THttpAnswer answer = test_support::SendLoopback(
        Server().Port, "POST /quarn/?cls=json&jsonmethod=GetZEN_ImageDownloadURLs HTTP/1.1\r\nHost: " + host +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n" + body);
    std::unique_ptr<TJSONObject> json = Parsed(answer);
    const TJSONList& results = ListMember(Member(*json, "MethodResult"), "Results");
    ASSERT_EQ(results.Count(), 1) << answer.Body;
    const std::string url = JSONObjectToString(results.Child(0)->AsObject(), "URL");
    EXPECT_EQ(url.rfind(own, 0), 0u) << url;
  }
}

// A user of another organisation, her session, and A's folder with an item and its
// revision (the shipped definitions readable by all, as a new installation lists them).
class ACLTwoOrganisationsTest : public ACLApacheTest {
 protected:
  void SetUp() override {
    ACLApacheTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Seed("/identity/account", std::string("{\"AccountId\":\"") + cOtherOrg +
                                  "\",\"AccountName\":\"Rival\",\"Parameters\":{\"IsActive\":\"True\"}}");
    SeedUser(cOtherUser, "eve", "Eve Rival", cOtherOrg, "Rival");
    SessionE = Seed("/identity/session", std::string("{\"user\":\"") + cOtherUser + "\"}", "session");
    ASSERT_FALSE(SessionE.empty());
    std::string output, shipped;
    for (const char* guid : {cContentType, cLifeCycle, cNamingScheme}) {
      shipped += std::string("INSERT INTO ACLDATA (ObjectGUID, TrusteeGUID, TrusteeType, AccessRights) VALUES ('") +
                 guid + "', '" + cPublicTrustee + "', 0, 1);\n";
      Seed("/security/acl", std::string("{\"object\":\"") + guid +
                                "\",\"type\":\"Quarn\",\"entries\":[{\"trustee_type\":\"ttPublic\",\"trustee\":\"" +
                                cPublicTrustee + "\",\"rights\":1}]}");
    }
    ASSERT_TRUE(RunStoreScript(shipped + "COMMIT;\n", output)) << output;
    const std::string tag = std::to_string(++Counter);
    Folder = AddFolder(SessionA, "Acme " + tag);
    ASSERT_FALSE(Folder.empty());
    Item = AddItem(SessionA, Folder, "ACME-" + tag, "", "");
    ASSERT_FALSE(Item.empty());
    std::unique_ptr<TJSONObject> read = Call("GetZEN_ItemRevisions", "{\"SessionHandle\":\"" + SessionA +
                                                                         "\",\"Filter\":\"ItemGUID = '" + Item + "'\"}");
    const TJSONList& records = ListMember(*read, "Records");
    ASSERT_EQ(records.Count(), 1) << JSON::Stringify(*read);
    Revision = JSONObjectToString(records.Child(0)->AsObject(), "GUID");
  }

  // An item with its first revision added by the session's user (the GUIDs given where not
  // empty); the item's GUID, empty when the add failed.
  static std::string AddItem(const std::string& ASession, const std::string& AFolder, const std::string& AHRID,
                             const std::string& AItemGUID, const std::string& ARevisionGUID,
                             std::string* AMessage = nullptr) {
    std::unique_ptr<TJSONObject> added = Call(
        "AddZEN_Items",
        "{\"SessionHandle\":\"" + ASession + "\",\"Records\":[{" +
            (AItemGUID.empty() ? std::string() : "\"GUID\":\"" + AItemGUID + "\",") + "\"HRID\":\"" + AHRID +
            "\",\"FolderGUID\":\"" + AFolder + "\",\"ContentTypeGUID\":\"" + cContentType +
            "\",\"LifeCycleDefinitionGUID\":\"" + cLifeCycle + "\",\"RevisionNamingSchemeGUID\":\"" + cNamingScheme +
            "\",\"Revisions\":[{" + (ARevisionGUID.empty() ? std::string() : "\"GUID\":\"" + ARevisionGUID + "\",") +
            "\"RevisionId\":\"1\",\"RevisionIdLevels\":[\"1\"]}]}]}");
    const TJSONList& results = ListMember(Member(*added, "MethodResult"), "Results");
    if (results.Count() == 0) return {};
    const TJSONObject& first = results.Child(0)->AsObject();
    if (AMessage) *AMessage = JSONObjectToString(first, "Message");
    return SuccessOf(first) == 1 ? JSONObjectToString(first, "GUID") : std::string();
  }

  // The first result of an add of one folder (with the GUID given) by the session's user.
  static std::unique_ptr<TJSONObject> AddFolderWithGUID(const std::string& ASession, const std::string& AHRID,
                                                        const std::string& AGUID) {
    return Call("AddZEN_Folders", "{\"SessionHandle\":\"" + ASession + "\",\"Records\":[{\"GUID\":\"" + AGUID +
                                      "\",\"HRID\":\"" + AHRID + "\",\"FolderTypeGUID\":\"" + cGenericFolderType +
                                      "\"}]}");
  }

  static std::string FirstMessage(const TJSONObject& AAnswer) {
    const TJSONList& results = ListMember(Member(AAnswer, "MethodResult"), "Results");
    return results.Count() > 0 ? JSONObjectToString(results.Child(0)->AsObject(), "Message") : std::string();
  }

  // The calls after AFrom that wrote an access list on the security service.
  static std::vector<std::string> ListWrites(size_t AFrom) {
    std::vector<std::string> writes;
    for (const TServiceCall& c : CallsAfter(AFrom))
      if (c.Service == "security" && (c.Operation.starts_with("Set") || c.Operation.starts_with("Revoke") ||
                                      c.Operation.starts_with("Grant") || c.Operation.starts_with("Assign")))
        writes.push_back(c.Operation);
    return writes;
  }

  // The list of an object as the security service holds it.
  static std::string ServiceList(const std::string& AGUID) {
    std::string error;
    const std::string body = Peer().Control("GET", "/security/acl?object=" + AGUID, "", error);
    EXPECT_EQ(error, "");
    return body;
  }

  inline static int Counter = 0;
  std::string SessionE, Folder, Item, Revision;
};

// A GUID that a client sends for a new object is refused when an object of any class whose
// rights hang on its GUID holds it, by every add route, so that another organisation's
// user cannot make an object whose access list is that of Acme's item, revision or shipped
// lifecycle definition.
TEST_F(ACLTwoOrganisationsTest, ANewObjectMayNotTakeTheGUIDOfAnObjectOfAnotherClass) {
  const std::string tag = std::to_string(Counter);
  const std::string evesFolder = AddFolder(SessionE, "Rival " + tag);
  ASSERT_FALSE(evesFolder.empty());
  struct TCase {
    const char* Title;
    std::string Taken;
    const char* Route;  // "folder", "item", "revision", "soap"
    const char* Message;
  };
  const std::vector<TCase> cases = {
      {"a folder with the GUID of Acme's item", Item, "folder", "Duplicate Folder GUID."},
      {"a folder with the GUID of Acme's revision", Revision, "folder", "Duplicate Folder GUID."},
      {"a folder with the GUID of the shipped lifecycle definition", cLifeCycle, "folder", "Duplicate Folder GUID."},
      {"a folder with the GUID of the shipped naming scheme", cNamingScheme, "folder", "Duplicate Folder GUID."},
      {"an item with the GUID of Acme's folder", Folder, "item", "Duplicate Item GUID."},
      {"an item with the GUID of Acme's revision", Revision, "item", "Duplicate Item GUID."},
      {"a first revision with the GUID of Acme's item", Item, "revision", "Duplicate Item Revision GUID."},
      {"a first revision with the GUID of Acme's folder", Folder, "revision", "Duplicate Item Revision GUID."},
      {"a folder over SOAP with the GUID of Acme's revision", Revision, "soap", "Duplicate Folder GUID."},
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Title);
    const std::string hrid = "PROBE-" + tag + "-" + std::to_string(++n);
    std::string message;
    if (std::string(c.Route) == "folder") {
      std::unique_ptr<TJSONObject> answer = AddFolderWithGUID(SessionE, hrid, c.Taken);
      message = FirstMessage(*answer);
      EXPECT_EQ(SuccessOf(Member(*answer, "MethodResult")), 0) << JSON::Stringify(*answer);
    } else if (std::string(c.Route) == "item") {
      EXPECT_EQ(AddItem(SessionE, evesFolder, hrid, c.Taken, "", &message), "");
    } else if (std::string(c.Route) == "revision") {
      EXPECT_EQ(AddItem(SessionE, evesFolder, hrid, "", c.Taken, &message), "");
    } else {
      const std::string body =
          Server()
              .Soap("<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
                    "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><AddZEN_Folders><Records><item>"
                    "<GUID>" + c.Taken + "</GUID><HRID>" + hrid + "</HRID><FolderTypeGUID>" + cGenericFolderType +
                    "</FolderTypeGUID></item></Records><SessionHandle>" + SessionE +
                    "</SessionHandle></AddZEN_Folders></soap:Body></soap:Envelope>")
              .Body;
      message = body.find(std::string("<Message>") + c.Message + "</Message>") != std::string::npos ? c.Message : body;
    }
    EXPECT_EQ(message, c.Message);
    // Nothing of the probe was stored.
    for (const char* method : {"GetZEN_Folders", "GetZEN_Items"}) {
      std::unique_ptr<TJSONObject> read =
          Call(method, "{\"SessionHandle\":\"" + SessionE + "\",\"Filter\":\"HRID = '" + hrid + "'\"}");
      EXPECT_EQ(ListMember(*read, "Records").Count(), 0) << method << " " << JSON::Stringify(*read);
    }
  }
  // Eve's own GUIDs are hers to choose.
  const std::string fresh = "0C0C0000-0000-4000-8000-0000000A" + std::string(4 - tag.size(), '0') + tag;
  std::unique_ptr<TJSONObject> own = AddFolderWithGUID(SessionE, "Chosen " + tag, fresh);
  EXPECT_EQ(FirstGUID(*own), fresh) << JSON::Stringify(*own);
}

// An access list is read or changed only by a caller who may read, or administer, the
// objects its GUID names in the store, whatever class the call says: a folder of Eve's that
// holds the GUID of Acme's revision (as a store written before GUIDs were kept apart may
// hold) gives her neither the revision's list nor a change of it.
TEST_F(ACLTwoOrganisationsTest, AnAccessListFollowsTheObjectsItsGUIDNamesWhateverTheCallSays) {
  // A shares the revision with B, read.
  std::unique_ptr<TJSONObject> shared =
      Call("ISSetACLEntries", "{\"SessionID\":\"" + SessionA + "\",\"ObjectID\":\"" + Revision +
                                  "\",\"ObjectType\":\"ItemRevision\"," + Entries(Revision, 0, cUserB, 1) + "}");
  ASSERT_EQ(SuccessOf(Member(*shared, "UpdateResult")), 1) << JSON::Stringify(*shared);
  std::string output;
  for (const std::string& guid : {Revision, Item})
    ASSERT_TRUE(RunStoreScript("INSERT INTO ZEN_Folder (GUID, HRID, CreatedByGUID, FolderTypeGUID, ParentFolderGUID, "
                               "SharingControl, Attributes) VALUES ('" + guid + "', 'Eve " + guid + "', '" +
                                   cOtherUser + "', '" + cGenericFolderType + "', '', 0, 0);\nCOMMIT;\n",
                               output))
        << output;
  const std::string revisionList = ServiceList(Revision);
  const std::string itemList = ServiceList(Item);
  ASSERT_NE(revisionList.find(cUserB), std::string::npos) << revisionList;

  const size_t before = Calls().size();
  struct TCase {
    const char* Title;
    const char* Method;
    std::string Body;
    const char* Result;
    std::string Message;
  };
  const std::string eve = "{\"SessionID\":\"" + SessionE + "\",";
  const std::vector<TCase> cases = {
      {"her folder's list, read", "ISGetACLEntries", eve + "\"ObjectID\":\"" + Revision + "\"}", "QueryResult",
       "Access denied!"},
      {"her folder's list, granted to her", "ISSetACLEntries",
       eve + "\"ObjectID\":\"" + Revision + "\",\"ObjectType\":\"Folder\"," + Entries(Revision, 0, cOtherUser, 15) +
           "}",
       "UpdateResult", "Invalid or deleted Folder."},
      {"her folder's list, emptied", "ISSetACLEntries",
       eve + "\"ObjectID\":\"" + Revision + "\",\"ObjectType\":\"Folder\",\"ACLEntries\":{\"Entries\":[]}}",
       "UpdateResult", "Invalid or deleted Folder."},
      {"her folder's sharing flag", "ISSetACLEntries",
       eve + "\"ObjectID\":\"" + Item + "\",\"ObjectType\":\"Folder\",\"SharingControl\":1,\"SetSharingControl\":1}",
       "UpdateResult", "Invalid or deleted Folder."},
      {"her folder in a list", "ISSetACLEntriesList",
       eve + "\"ObjectType\":\"Folder\"," + Entries(Item, 0, cOtherUser, 1) + "}", "UpdateResult",
       "Invalid or deleted Folder: " + Item + "."},
      {"the shipped lifecycle definition as an operation", "ISSetACLEntries",
       eve + "\"ObjectID\":\"" + cLifeCycle + "\",\"ObjectType\":\"Operation\",\"ACLEntries\":{\"Entries\":[]}}",
       "UpdateResult", "Invalid or deleted Operation."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Title);
    std::unique_ptr<TJSONObject> answer = Call(c.Method, c.Body);
    const TJSONObject& result = Member(*answer, c.Result);
    EXPECT_EQ(SuccessOf(result), 0) << JSON::Stringify(*answer);
    EXPECT_EQ(JSONObjectToString(result, "Message"), c.Message) << JSON::Stringify(*answer);
    EXPECT_EQ(JSON::Stringify(*answer).find(cUserB), std::string::npos) << JSON::Stringify(*answer);
  }
  EXPECT_EQ(ListWrites(before), std::vector<std::string>{});
  EXPECT_EQ(ServiceList(Revision), revisionList);
  EXPECT_EQ(ServiceList(Item), itemList);
  EXPECT_NE(ServiceList(cLifeCycle).find(cPublicTrustee), std::string::npos) << ServiceList(cLifeCycle);

  // The list is the folder's too, which A may not read: nobody reads it while both objects
  // hold the GUID. Once Eve's folders are gone, A reads her revision's list again.
  const auto annsRead = [&] {
    std::unique_ptr<TJSONObject> got =
        Call("ISGetACLEntries", "{\"SessionID\":\"" + SessionA + "\",\"ObjectID\":\"" + Revision + "\"}");
    return JSON::Stringify(*got);
  };
  EXPECT_EQ(annsRead().find("Bob Baker"), std::string::npos) << annsRead();
  ASSERT_TRUE(RunStoreScript("DELETE FROM ZEN_Folder WHERE GUID IN ('" + Revision + "', '" + Item + "');\nCOMMIT;\n",
                             output))
      << output;
  EXPECT_NE(annsRead().find("Bob Baker"), std::string::npos) << annsRead();
}

// ISGetACLEntries answers the list of an object only to a caller who may read it: another
// organisation's user learns nothing of whom a hidden folder is shared with, and a GUID of
// nothing is answered alike.
TEST_F(ACLTwoOrganisationsTest, TheListOfAnObjectIsAnsweredOnlyToThoseWhoMayReadIt) {
  const std::string hidden = AddFolder(SessionA, "Hidden " + std::to_string(Counter));
  ASSERT_FALSE(hidden.empty());
  std::unique_ptr<TJSONObject> shared =
      Call("ISSetACLEntries", "{\"SessionID\":\"" + SessionA + "\",\"ObjectID\":\"" + hidden +
                                  "\",\"ObjectType\":\"Folder\"," + Entries(hidden, 0, cUserB, 1) + "}");
  ASSERT_EQ(SuccessOf(Member(*shared, "UpdateResult")), 1) << JSON::Stringify(*shared);

  // A data folder of A's revision, as a release writes it: reached through the revision.
  const std::string dataFolder = "0C0C0000-0000-4000-8000-0000000D" + std::string(4 - std::to_string(Counter).size(), '0') +
                                 std::to_string(Counter);
  std::string output;
  ASSERT_TRUE(RunStoreScript(
      "INSERT INTO ZEN_DataFolder (GUID, HRID, CreatedByGUID, OwnerGUID, ParentDataFolderGUID, Location) VALUES ('" +
          dataFolder + "', 'Docs', '" + cUserA + "', '" + Revision + "', '', 'Docs');\nCOMMIT;\n",
      output))
      << output;
  struct TCase {
    const char* Title;
    std::string Session;
    std::string Object;
    bool Answered;
  };
  const std::vector<TCase> cases = {
      {"the owner", SessionA, hidden, true},
      {"the colleague it is shared with (known to the security service only)", SessionB, hidden, true},
      {"the owner, her revision's data folder", SessionA, dataFolder, true},
      {"another organisation's user", SessionE, hidden, false},
      {"another organisation's user, Acme's revision", SessionE, Revision, false},
      {"another organisation's user, the data folder of Acme's revision", SessionE, dataFolder, false},
      {"another organisation's user, a GUID of nothing", SessionE, "0C0C0000-0000-4000-8000-00000000FFFF", false},
      {"another organisation's user, no GUID", SessionE, "not a GUID", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Title);
    std::unique_ptr<TJSONObject> got =
        Call("ISGetACLEntries", "{\"SessionID\":\"" + c.Session + "\",\"ObjectID\":\"" + c.Object + "\"}");
    const TJSONObject& query = Member(*got, "QueryResult");
    const std::string text = JSON::Stringify(*got);
    if (c.Answered) {
      EXPECT_EQ(SuccessOf(query), 1) << text;
      if (c.Object == hidden) {
        EXPECT_NE(text.find("Bob Baker"), std::string::npos) << text;
      }
    } else {
      EXPECT_EQ(SuccessOf(query), 0) << text;
      EXPECT_EQ(JSONObjectToString(query, "Message"), "Access denied!") << text;
      for (const char* secret : {"Bob Baker", cUserB}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }
  // Nor does a change name it to her, nor reach the service.
  const size_t before = Calls().size();
  std::unique_ptr<TJSONObject> set = Call("ISSetACLEntriesList", "{\"SessionID\":\"" + SessionE +
                                                                     "\",\"ObjectType\":\"Folder\"," +
                                                                     Entries(hidden, 0, cOtherUser, 1) + "}");
  EXPECT_EQ(SuccessOf(Member(*set, "UpdateResult")), 0) << JSON::Stringify(*set);
  EXPECT_EQ(ListWrites(before), std::vector<std::string>{});
}

}  // namespace
}  // namespace quarn
