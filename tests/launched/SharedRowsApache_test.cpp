// The rows that every organisation shares, through the stand-alone launcher, a real Apache
// with mod_quarn, the access control "IDSClient" and the fake identity and security services:
// the shipped content types and the parameter metadata of the search are read by everyone
// and changed only by the site's administrators (or by a caller whom a stored operation grants
// the change); and a GUID sent for a new object is answered the same whoever holds it, in
// words that name nothing of the store's keys.
#include <gtest/gtest.h>

#include <map>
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
using test_support::Succeeded;
using namespace test_support::shipped;

constexpr const char* cAcme = "5A4E0000-0000-4000-8000-0000000000A1";
constexpr const char* cAnn = "5A4E0000-0000-4000-8000-0000000000B1";  // Acme, no rights of her own
constexpr const char* cAda = "5A4E0000-0000-4000-8000-0000000000B2";  // Acme's administrator
constexpr const char* cOther = "5A4E0000-0000-4000-8000-0000000000A2";
constexpr const char* cOtto = "5A4E0000-0000-4000-8000-0000000000C1";  // another organisation
constexpr const char* cTypist = "5A4E0000-0000-4000-8000-0000000000C2";  // granted type updates
constexpr const char* cSymbolType = "CB22DA24-E317-11DF-B822-12313F0024A2";
constexpr const char* cSimulationType = "CB8A2ED6-E317-11DF-B822-12313F0024A2";
constexpr const char* cDocumentType = "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B31";
// A stored operation that guards the updates of content types.
constexpr const char* cTypeUpdates = "5A4E0000-0000-4000-8000-0000000000D1";
constexpr const char* cAdminRequired =
    "You must have administrator privileges in object owner organization for this action.";

class SharedRowsApacheTest : public test_support::TIdentityServerTest {
 protected:
  void SetUp() override {
    TIdentityServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Ann = SeedSignedInUser(cAcme, "Acme", cAnn, "ann", "Ann Archer");
    Ada = SeedSignedInUser(cAcme, "Acme", cAda, "ada", "Ada Admin");
    Otto = SeedSignedInUser(cOther, "Other", cOtto, "otto", "Otto Other");
    Typist = SeedSignedInUser(cOther, "Other", cTypist, "tess", "Tess Typist");
    Seed("/identity/group", std::string("{\"GroupId\":\"5A4E0000-0000-4000-8000-0000000000E1\",\"Name\":"
                                        "\"Administrators\",\"AccountID\":\"") +
                                cAcme + "\",\"Members\":[\"" + cAda + "\"]}");
    ASSERT_FALSE(Ann.empty() || Ada.empty() || Otto.empty() || Typist.empty());
    // Acme is the site's own organisation: its administrator made the server record. The
    // server reads its record at start, so it starts again with it stored (once).
    static bool siteOwned = false;
    if (!siteOwned) {
      Server().Stop();
      std::string output;
      ASSERT_TRUE(Server().RunStoreScript(
          std::string("UPDATE ZEN_Quarn SET CreatedByGUID = '") + cAda + "';\nCOMMIT;\n", output))
          << output;
      ASSERT_TRUE(Server().Start()) << Server().Diagnostics();
      siteOwned = true;
    }
  }

  // The content types a user lists: HRID -> Description.
  std::map<std::string, std::string> ContentTypes(const std::string& ASession) {
    std::unique_ptr<TJSONObject> read = Answer(Server().Json("GetZEN_ContentTypes", Sessioned(ASession, "\"Filter\":\"\"")));
    EXPECT_TRUE(Succeeded(*read)) << JSON::Stringify(*read);
    std::map<std::string, std::string> types;
    const TJSONList& records = Records(*read);
    for (int i = 0; i < records.Count(); ++i)
      types[JSONObjectToString(records.Child(i)->AsObject(), "HRID")] =
          JSONObjectToString(records.Child(i)->AsObject(), "Description");
    return types;
  }

  // The parameter metadata stored, by ParameterHRID, as a user reads it.
  std::set<std::string> StoredParameters(const std::string& ASession) {
    std::unique_ptr<TJSONObject> read =
        Answer(Server().Json("GetZEN_ParametersMetadata", Sessioned(ASession, "\"Filter\":\"\"")));
    EXPECT_TRUE(Succeeded(*read)) << JSON::Stringify(*read);
    std::set<std::string> names;
    const TJSONValue* result = read->Field("ParametersResult");
    if (!result || result->Kind() != TJSONKind::jsObject) return names;
    const TJSONValue* items = result->AsObject().Field("ParametersMetadataItems");
    if (!items || items->Kind() != TJSONKind::jsList) return names;
    for (int i = 0; i < items->AsList().Count(); ++i)
      names.insert(JSONObjectToString(items->AsList().Child(i)->AsObject(), "ParameterHRID"));
    return names;
  }

  std::string Ann, Ada, Otto, Typist;
};

TEST_F(SharedRowsApacheTest, OnlyAdministratorsChangeTheSharedContentTypes) {
  struct TCase {
    const char* Who;
    std::string Session;
    const char* Method;
    std::string Body;
  };
  const std::vector<TCase> refused = {
      {"another organisation's user rewrites Component", Otto, "UpdateZEN_ContentTypes",
       std::string("\"Records\":[{\"GUID\":\"") + cComponentType +
           "\",\"HRID\":\"Component\",\"Description\":\"Otto's\"}]"},
      {"another organisation's user deletes Document", Otto, "DeleteZEN_ContentTypes",
       std::string("\"GUIDList\":[\"") + cDocumentType + "\"]"},
      {"a user without rights deletes Simulation Model", Ann, "DeleteZEN_ContentTypes",
       std::string("\"GUIDList\":[\"") + cSimulationType + "\"]"},
      {"a user without rights renames Symbol", Ann, "UpdateZEN_ContentTypes",
       std::string("\"Records\":[{\"GUID\":\"") + cSymbolType + "\",\"HRID\":\"Sym\",\"Description\":\"Symbol\"}]"},
      {"a user without rights adds a type everybody would list", Ann, "AddZEN_ContentTypes",
       "\"Records\":[{\"HRID\":\"Ann's type\",\"Description\":\"Ann's\"}]"},
  };
  const std::map<std::string, std::string> before = ContentTypes(Otto);
  ASSERT_EQ(before.count("Component"), 1u);
  ASSERT_EQ(before.count("Document"), 1u);
  for (const TCase& c : refused) {
    SCOPED_TRACE(c.Who);
    std::unique_ptr<TJSONObject> answer = Answer(Server().Json(c.Method, Sessioned(c.Session, c.Body)));
    EXPECT_FALSE(FirstSucceeded(*answer)) << JSON::Stringify(*answer);
    EXPECT_EQ(FirstMessage(*answer), cAdminRequired) << JSON::Stringify(*answer);
  }
  // Every organisation still lists the shipped types as they were, and nothing more.
  EXPECT_EQ(ContentTypes(Otto), before);
  EXPECT_EQ(ContentTypes(Ann), before);

  // The account administrator adds, changes and deletes a type; every organisation reads it.
  std::unique_ptr<TJSONObject> added = Answer(Server().Json(
      "AddZEN_ContentTypes", Sessioned(Ada, "\"Records\":[{\"HRID\":\"Schematic\",\"Description\":\"Schematic\"}]")));
  ASSERT_TRUE(FirstSucceeded(*added)) << JSON::Stringify(*added);
  const std::string schematic = test_support::FirstGUID(*added);
  EXPECT_EQ(ContentTypes(Otto)["Schematic"], "Schematic");
  std::unique_ptr<TJSONObject> updated = Answer(Server().Json(
      "UpdateZEN_ContentTypes", Sessioned(Ada, "\"Records\":[{\"GUID\":\"" + schematic +
                                                   "\",\"HRID\":\"Schematic\",\"Description\":\"Schematic sheet\"}]")));
  EXPECT_TRUE(FirstSucceeded(*updated)) << JSON::Stringify(*updated);
  EXPECT_EQ(ContentTypes(Otto)["Schematic"], "Schematic sheet");
  std::unique_ptr<TJSONObject> deleted =
      Answer(Server().Json("DeleteZEN_ContentTypes", Sessioned(Ada, "\"GUIDList\":[\"" + schematic + "\"]")));
  EXPECT_TRUE(FirstSucceeded(*deleted)) << JSON::Stringify(*deleted);
  EXPECT_EQ(ContentTypes(Otto), before);
}

TEST_F(SharedRowsApacheTest, OnlyAdministratorsChangeTheParameterMetadata) {
  const std::string voltage =
      "\"ParametersMetadata\":{\"ParametersMetadataItems\":[{\"ParameterHRID\":\"Voltage\","
      "\"ParameterUserFriendlyName\":\"Voltage\",\"ParameterRank\":1}]}";
  std::unique_ptr<TJSONObject> stored = Answer(Server().Json("UpdateZEN_ParametersMetadata", Sessioned(Ada, voltage)));
  ASSERT_TRUE(FirstSucceeded(*stored)) << JSON::Stringify(*stored);
  ASSERT_EQ(StoredParameters(Otto), std::set<std::string>{"Voltage"});

  // The method replaces the whole set: sent by another organisation's user (nothing, or a
  // row of its own), it would have deleted the administrator's row for everybody.
  for (const std::string& body :
       {std::string("\"ParametersMetadata\":{\"ParametersMetadataItems\":[]}"),
        std::string("\"ParametersMetadata\":{\"ParametersMetadataItems\":[{\"ParameterHRID\":\"Otto's\"}]}")}) {
    SCOPED_TRACE(body);
    std::unique_ptr<TJSONObject> answer = Answer(Server().Json("UpdateZEN_ParametersMetadata", Sessioned(Otto, body)));
    EXPECT_FALSE(FirstSucceeded(*answer)) << JSON::Stringify(*answer);
    EXPECT_EQ(FirstMessage(*answer), cAdminRequired) << JSON::Stringify(*answer);
    EXPECT_EQ(StoredParameters(Ada), std::set<std::string>{"Voltage"});
  }
}

TEST_F(SharedRowsApacheTest, AStoredOperationGrantsTheChangeItCovers) {
  // An operation that covers the updates of content types, granted to Tess on the security
  // service. The server reads its operations once, so it starts again with it stored.
  Server().Stop();
  std::string output;
  ASSERT_TRUE(Server().RunStoreScript(
      std::string("INSERT INTO ZEN_Operation (GUID, HRID, Description, Attributes) VALUES ('") + cTypeUpdates +
          "', 'Content type updates', 'Update content types', 0);\n"
          "INSERT INTO ZEN_OperationParameter (GUID, HRID, OperationGUID, ParameterValue) VALUES "
          "('5A4E0000-0000-4000-8000-0000000000D2', 'ZEN_Class', '" +
          cTypeUpdates +
          "', 'ZEN_ContentType');\n"
          "INSERT INTO ZEN_OperationParameter (GUID, HRID, OperationGUID, ParameterValue) VALUES "
          "('5A4E0000-0000-4000-8000-0000000000D3', 'ActionKind', '" +
          cTypeUpdates + "', 'eAction_Update');\nCOMMIT;\n",
      output))
      << output;
  ASSERT_TRUE(Server().Start()) << Server().Diagnostics();
  Seed("/security/acl", std::string("{\"object\":\"") + cTypeUpdates +
                            "\",\"type\":\"Operation\",\"entries\":[{\"trustee_type\":\"ttUser\",\"trustee\":\"" +
                            cTypist + "\",\"rights\":1}]}");

  const std::string rename = std::string("\"Records\":[{\"GUID\":\"") + cSymbolType +
                             "\",\"HRID\":\"Symbol\",\"Description\":\"Schematic symbol\"}]";
  std::unique_ptr<TJSONObject> granted = Answer(Server().Json("UpdateZEN_ContentTypes", Sessioned(Typist, rename)));
  EXPECT_TRUE(FirstSucceeded(*granted)) << JSON::Stringify(*granted);
  EXPECT_EQ(ContentTypes(Otto)["Symbol"], "Schematic symbol");
  // The operation grants updates to Tess alone, and nothing else.
  std::unique_ptr<TJSONObject> other = Answer(Server().Json("UpdateZEN_ContentTypes", Sessioned(Otto, rename)));
  EXPECT_FALSE(FirstSucceeded(*other)) << JSON::Stringify(*other);
  std::unique_ptr<TJSONObject> add = Answer(Server().Json(
      "AddZEN_ContentTypes", Sessioned(Typist, "\"Records\":[{\"HRID\":\"Tess's type\",\"Description\":\"T\"}]")));
  EXPECT_FALSE(FirstSucceeded(*add)) << JSON::Stringify(*add);
  EXPECT_EQ(FirstMessage(*add), cAdminRequired);
  EXPECT_EQ(ContentTypes(Otto).count("Tess's type"), 0u);
}

TEST_F(SharedRowsApacheTest, AGUIDTakenByAnyoneIsAnsweredAlike) {
  const auto addFolder = [&](const std::string& ASession, const std::string& AHRID, const std::string& AGUID) {
    std::string record = "{\"HRID\":\"" + AHRID + "\",\"FolderTypeGUID\":\"" + cGenericFolderType + "\"";
    if (!AGUID.empty()) record += ",\"GUID\":\"" + AGUID + "\"";
    return Answer(Server().Json("AddZEN_Folders", Sessioned(ASession, "\"Records\":[" + record + "}]")));
  };
  std::unique_ptr<TJSONObject> anns = addFolder(Ann, "Ann's folder", "");
  ASSERT_TRUE(FirstSucceeded(*anns)) << JSON::Stringify(*anns);
  const std::string annsFolder = test_support::FirstGUID(*anns);
  std::unique_ptr<TJSONObject> ottos = addFolder(Otto, "Otto's folder", "");
  ASSERT_TRUE(FirstSucceeded(*ottos)) << JSON::Stringify(*ottos);
  const std::string ottosFolder = test_support::FirstGUID(*ottos);

  // Otto sends the GUID of Ann's folder (which he cannot read), of his own, and a made-up
  // one: the two taken ones get one answer, which names no key of the store.
  std::unique_ptr<TJSONObject> hidden = addFolder(Otto, "Probe 1", annsFolder);
  std::unique_ptr<TJSONObject> own = addFolder(Otto, "Probe 2", ottosFolder);
  EXPECT_FALSE(FirstSucceeded(*hidden)) << JSON::Stringify(*hidden);
  EXPECT_FALSE(FirstSucceeded(*own)) << JSON::Stringify(*own);
  EXPECT_EQ(FirstMessage(*hidden), "Duplicate Folder GUID.");
  EXPECT_EQ(FirstMessage(*hidden), FirstMessage(*own));
  for (const char* internal : {"PK_", "unique key"})
    EXPECT_EQ(JSON::Stringify(*hidden).find(internal), std::string::npos) << JSON::Stringify(*hidden);
  std::unique_ptr<TJSONObject> fresh = addFolder(Otto, "Probe 3", "5A4E0000-0000-4000-8000-0000000000F1");
  EXPECT_TRUE(FirstSucceeded(*fresh)) << JSON::Stringify(*fresh);
  EXPECT_EQ(test_support::FirstGUID(*fresh), "5A4E0000-0000-4000-8000-0000000000F1");
  // Ann's folder is hers as it was.
  std::unique_ptr<TJSONObject> read = Answer(
      Server().Json("GetZEN_Folders", Sessioned(Ann, "\"Filter\":\"GUID = '" + annsFolder + "'\"")));
  ASSERT_EQ(Records(*read).Count(), 1) << JSON::Stringify(*read);
  EXPECT_EQ(test_support::Field(Records(*read), 0, "HRID"), "Ann's folder");
}

}  // namespace
}  // namespace quarn
