// Acquisition pointers (where an item, revision or folder came from) through the stand-alone
// launcher, a real Apache with mod_quarn, the access control "IDSClient" and the fake
// identity and security services (which write their lists into the store's access-control
// cache): two organisations, Acme and Evil. A pointer is read by those who may read its
// object: another organisation's user or administrator neither lists Acme's pointers (the
// GUIDs of its hidden item and revision, their maker's name, the source store) nor learns from
// a filter on a hidden revision's GUID whether it exists, by JSON or SOAP; a sender without a
// session reads nothing. Once Acme shares its folder with Evil, the folder's pointer follows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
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
using test_support::Field;
using test_support::FirstGUID;
using test_support::FirstSucceeded;
using test_support::Records;
using test_support::Sessioned;
using namespace test_support::shipped;

constexpr const char* cAcme = "AC0A0000-0000-4000-8000-0000000000A1";
constexpr const char* cAnn = "AC0A0000-0000-4000-8000-0000000000B1";  // Acme
constexpr const char* cAda = "AC0A0000-0000-4000-8000-0000000000B2";  // Acme's administrator
constexpr const char* cEvil = "AC0A0000-0000-4000-8000-0000000000A2";
constexpr const char* cEli = "AC0A0000-0000-4000-8000-0000000000C1";  // Evil, no rights of his own
constexpr const char* cEve = "AC0A0000-0000-4000-8000-0000000000C2";  // Evil's administrator
constexpr const char* cSourceStore = "AC0A0000-0000-4000-8000-0000000000D1";
constexpr const char* cPublicTrustee = "044927FF-D489-11E1-A429-385E32E0CE67";

class AcquisitionPointersApacheTest : public test_support::TIdentityServerTest {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_REAL_PART(::access(test_support::cFirebirdIsql, X_OK) == 0)
        << "the system's Firebird tool " << test_support::cFirebirdIsql << " is missing";
    TIdentityServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    SeedSecurityStoreInServer();
    Ann = SeedSignedInUser(cAcme, "Acme", cAnn, "ann", "Ann Archer");
    Ada = SeedSignedInUser(cAcme, "Acme", cAda, "ada", "Ada Admin");
    Eli = SeedSignedInUser(cEvil, "Evil", cEli, "eli", "Eli Evil");
    Eve = SeedSignedInUser(cEvil, "Evil", cEve, "eve", "Eve Evil");
    Seed("/identity/group", std::string("{\"GroupId\":\"AC0A0000-0000-4000-8000-0000000000E1\",\"Name\":"
                                        "\"Administrators\",\"AccountID\":\"") +
                                cAcme + "\",\"Members\":[\"" + cAda + "\"]}");
    Seed("/identity/group", std::string("{\"GroupId\":\"AC0A0000-0000-4000-8000-0000000000E2\",\"Name\":"
                                        "\"Administrators\",\"AccountID\":\"") +
                                cEvil + "\",\"Members\":[\"" + cEve + "\"]}");
    ASSERT_FALSE(Ann.empty() || Ada.empty() || Eli.empty() || Eve.empty());
    // The shipped definitions an item names are everybody's to read.
    for (const char* shared : {cComponentType, cLifeCycle, cNumericScheme})
      Seed("/security/acl", std::string("{\"object\":\"") + shared +
                                "\",\"type\":\"Quarn\",\"entries\":[{\"trustee_type\":\"ttPublic\",\"trustee\":\"" +
                                cPublicTrustee + "\",\"rights\":1}]}");
  }

  static std::unique_ptr<TJSONObject> Call(const std::string& AMethod, const std::string& ABody) {
    return Answer(Server().Json(AMethod, ABody));
  }

  // The GUIDs of the pointers a session lists by JSON under the filter.
  static std::vector<std::string> Listed(const std::string& ASession, const std::string& AFilter) {
    std::unique_ptr<TJSONObject> read =
        Call("GetZEN_AcquisitionPointers", Sessioned(ASession, "\"Filter\":\"" + AFilter + "\""));
    std::vector<std::string> guids;
    for (int i = 0; i < Records(*read).Count(); ++i) guids.push_back(Field(Records(*read), i, "GUID"));
    return guids;
  }

  // The same by SOAP: the answer's text.
  static std::string ListedBySoap(const std::string& ASession, const std::string& AFilter) {
    return Server()
        .Soap("<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
              "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><GetZEN_AcquisitionPointers>"
              "<SessionHandle>" + ASession + "</SessionHandle><Filter>" + AFilter +
              "</Filter></GetZEN_AcquisitionPointers></soap:Body></soap:Envelope>")
        .Body;
  }

  std::string Ann, Ada, Eli, Eve;
};

TEST_F(AcquisitionPointersApacheTest, APointerIsReadByThoseWhoMayReadItsObject) {
  std::unique_ptr<TJSONObject> folder = Call(
      "AddZEN_Folders", Sessioned(Ann, std::string("\"Records\":[{\"HRID\":\"Acme acquired\",\"FolderTypeGUID\":\"") +
                                           cGenericFolderType + "\"}]"));
  ASSERT_TRUE(FirstSucceeded(*folder)) << JSON::Stringify(*folder);
  const std::string folderGUID = FirstGUID(*folder);
  std::unique_ptr<TJSONObject> item = Call(
      "AddZEN_Items",
      Sessioned(Ann, "\"Records\":[{\"HRID\":\"ACME-1\",\"FolderGUID\":\"" + folderGUID + "\",\"ContentTypeGUID\":\"" +
                         cComponentType + "\",\"LifeCycleDefinitionGUID\":\"" + cLifeCycle +
                         "\",\"RevisionNamingSchemeGUID\":\"" + cNumericScheme +
                         "\",\"Revisions\":[{\"RevisionId\":\"1\",\"RevisionIdLevels\":[\"1\"]}]}]"));
  ASSERT_TRUE(FirstSucceeded(*item)) << JSON::Stringify(*item);
  const std::string itemGUID = FirstGUID(*item);
  std::unique_ptr<TJSONObject> revisions =
      Call("GetZEN_ItemRevisions", Sessioned(Ann, "\"Filter\":\"ItemGUID = '" + itemGUID + "'\""));
  ASSERT_EQ(Records(*revisions).Count(), 1) << JSON::Stringify(*revisions);
  const std::string revisionGUID = Field(Records(*revisions), 0, "GUID");
  for (const std::string& object : {folderGUID, itemGUID, revisionGUID}) {
    std::unique_ptr<TJSONObject> pointer =
        Call("AddZEN_AcquisitionPointers",
             Sessioned(Ann, "\"Records\":[{\"GUID\":\"" + object + "\",\"SourceQuarnGUID\":\"" + cSourceStore +
                                "\",\"SourceGUID\":\"" + object + "\",\"ObjectType\":1}]"));
    ASSERT_TRUE(FirstSucceeded(*pointer)) << JSON::Stringify(*pointer);
  }
  // Acme reads its pointers: Ann hers, Ada her organisation's.
  EXPECT_EQ(Listed(Ann, "").size(), 3u);
  EXPECT_EQ(Listed(Ada, "").size(), 3u);

  // Evil reads none of them, nor learns whether the revision exists; by SOAP neither.
  for (const std::string& who : {Eli, Eve}) {
    EXPECT_TRUE(Listed(who, "").empty());
    EXPECT_TRUE(Listed(who, "GUID = '" + revisionGUID + "'").empty());
    EXPECT_TRUE(Listed(who, "SourceQuarnGUID = '" + std::string(cSourceStore) + "'").empty());
    const std::string soap = ListedBySoap(who, "");
    for (const std::string& hidden : {itemGUID, revisionGUID, std::string(cSourceStore), std::string("Ann Archer")})
      EXPECT_EQ(soap.find(hidden), std::string::npos) << soap;
  }
  // Nor does a sender without a session.
  const std::string anonymous = Server().Json("GetZEN_AcquisitionPointers", "{\"Filter\":\"\"}").Body;
  EXPECT_EQ(anonymous.find(revisionGUID), std::string::npos) << anonymous;
  EXPECT_EQ(ListedBySoap("", "").find(revisionGUID), std::string::npos);
  // Nor deletes them.
  std::unique_ptr<TJSONObject> deleted =
      Call("DeleteZEN_AcquisitionPointers", Sessioned(Eve, "\"GUIDList\":[\"" + revisionGUID + "\"]"));
  EXPECT_FALSE(FirstSucceeded(*deleted)) << JSON::Stringify(*deleted);
  EXPECT_EQ(Listed(Ann, "GUID = '" + revisionGUID + "'").size(), 1u);

  // Acme shares its folder with Evil: the folder's pointer follows, the item's and the
  // revision's do not.
  Seed("/security/acl", "{\"object\":\"" + folderGUID +
                            "\",\"type\":\"Quarn\",\"entries\":[{\"trustee_type\":\"ttOrganization\",\"trustee\":\"" +
                            cEvil + "\",\"rights\":1}]}");
  EXPECT_EQ(Listed(Eli, ""), std::vector<std::string>{folderGUID});

  // Ann's delete of her item takes its pointers and its revision's with it.
  std::unique_ptr<TJSONObject> gone = Call("DeleteZEN_Items", Sessioned(Ann, "\"GUIDList\":[\"" + itemGUID + "\"]"));
  ASSERT_TRUE(FirstSucceeded(*gone)) << JSON::Stringify(*gone);
  std::string output;
  ASSERT_TRUE(Server().RunStoreScript("SELECT 'LEFT:' || COUNT(*) FROM ZEN_AcquisitionPointer WHERE GUID IN ('" +
                                          itemGUID + "', '" + revisionGUID + "');\n",
                                      output))
      << output;
  EXPECT_NE(output.find("LEFT:0"), std::string::npos) << output;
}

}  // namespace
}  // namespace quarn
