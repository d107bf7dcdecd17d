// The grants of a deleted object, through the stand-alone launcher, a real Apache with
// mod_quarn, the access control "IDSClient" and the fake identity and security services (which
// write their lists into the store's access-control cache): two organisations, Acme and Evil.
// When the revoke of a deleted folder's list fails after the delete committed, the list stays
// at the security service; a new object may not take that GUID then (whoever sends it), so that
// nobody reads a new folder through the old grants. Once the list is gone, the GUID is free.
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
using test_support::FirstGUID;
using test_support::FirstMessage;
using test_support::FirstSucceeded;
using test_support::Records;
using test_support::Sessioned;
using namespace test_support::shipped;

constexpr const char* cAcme = "57A1E000-0000-4000-8000-0000000000A1";
constexpr const char* cAnn = "57A1E000-0000-4000-8000-0000000000B1";  // Acme
constexpr const char* cEvil = "57A1E000-0000-4000-8000-0000000000A2";
constexpr const char* cEve = "57A1E000-0000-4000-8000-0000000000C1";  // Evil's administrator
constexpr const char* cEli = "57A1E000-0000-4000-8000-0000000000C2";  // Evil

class StaleGrantsApacheTest : public test_support::TIdentityServerTest {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_REAL_PART(::access(test_support::cFirebirdIsql, X_OK) == 0)
        << "the system's Firebird tool " << test_support::cFirebirdIsql << " is missing";
    TIdentityServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    SeedSecurityStoreInServer();
    Ann = SeedSignedInUser(cAcme, "Acme", cAnn, "ann", "Ann Archer");
    Eve = SeedSignedInUser(cEvil, "Evil", cEve, "eve", "Eve Evil");
    Eli = SeedSignedInUser(cEvil, "Evil", cEli, "eli", "Eli Evil");
    Seed("/identity/group", std::string("{\"GroupId\":\"57A1E000-0000-4000-8000-0000000000E2\",\"Name\":"
                                        "\"Administrators\",\"AccountID\":\"") +
                                cEvil + "\",\"Members\":[\"" + cEve + "\"]}");
    ASSERT_FALSE(Ann.empty() || Eve.empty() || Eli.empty());
  }

  static std::unique_ptr<TJSONObject> AddFolder(const std::string& ASession, const std::string& AHRID,
                                                const std::string& AGUID) {
    return Answer(Server().Json(
        "AddZEN_Folders", Sessioned(ASession, "\"Records\":[{\"GUID\":\"" + AGUID + "\",\"HRID\":\"" + AHRID +
                                                  "\",\"FolderTypeGUID\":\"" + cGenericFolderType + "\"}]")));
  }

  // Ann's folder under the GUID, shared with Eve for reading.
  void AddSharedFolder(const std::string& AGUID, const std::string& AHRID) {
    std::unique_ptr<TJSONObject> added = AddFolder(Ann, AHRID, AGUID);
    ASSERT_TRUE(FirstSucceeded(*added)) << JSON::Stringify(*added);
    std::unique_ptr<TJSONObject> shared = Answer(Server().Json(
        "ISSetACLEntries", "{\"SessionID\":\"" + Ann + "\",\"ObjectID\":\"" + AGUID +
                               "\",\"ObjectType\":\"Folder\",\"ACLEntries\":{\"Entries\":[{\"ObjectID\":\"" + AGUID +
                               "\",\"UserScopeMode\":0,\"UserScope\":\"" + cEve + "\",\"AllowPermissions\":1}]}}"));
    const TJSONValue* result = shared->Field("UpdateResult");
    ASSERT_TRUE(result && result->Kind() == TJSONKind::jsObject &&
                JSONObjectToBoolean(result->AsObject(), "Success") == 1)
        << JSON::Stringify(*shared);
    ASSERT_EQ(ReadBy(Eve, AGUID), 1);
  }

  static int ReadBy(const std::string& ASession, const std::string& AGUID) {
    std::unique_ptr<TJSONObject> read =
        Answer(Server().Json("GetZEN_Folders", Sessioned(ASession, "\"Filter\":\"GUID = '" + AGUID + "'\"")));
    return Records(*read).Count();
  }

  static bool Delete(const std::string& AGUID) {
    std::unique_ptr<TJSONObject> deleted =
        Answer(Server().Json("DeleteZEN_Folders", Sessioned(Ann_, "\"GUIDList\":[\"" + AGUID + "\"]")));
    return FirstSucceeded(*deleted);
  }

  std::string Ann, Eve, Eli;
  static inline std::string Ann_;
};

TEST_F(StaleGrantsApacheTest, AGUIDWhoseListOutlivedItsObjectIsNotTakenByANewOne) {
  Ann_ = Ann;
  const std::string kept = "57A1E000-0000-4000-8000-0000000000F1";
  AddSharedFolder(kept, "Acme shared");
  // The security service cannot revoke the list once the delete has committed.
  std::string error;
  Peer().Control("POST", "/script",
                 "{\"operation\":\"RevokeAccess\",\"kind\":\"fault\",\"fault\":\"unavailable\",\"times\":-1}", error);
  ASSERT_EQ(error, "");
  ASSERT_TRUE(Delete(kept));
  const std::string list = Peer().Control("GET", "/security/acl?object=" + kept, "", error);
  ASSERT_NE(list.find(cEve), std::string::npos) << list;

  // A new folder under that GUID, sent by Ann, by Evil's user or its administrator, is
  // refused as a GUID that is taken, and nobody reads anything under it.
  for (const std::string& who : {Ann, Eli, Eve}) {
    std::unique_ptr<TJSONObject> again = AddFolder(who, "Acme private", kept);
    EXPECT_FALSE(FirstSucceeded(*again)) << JSON::Stringify(*again);
    EXPECT_EQ(FirstMessage(*again), "Duplicate Folder GUID.") << JSON::Stringify(*again);
  }
  EXPECT_EQ(ReadBy(Eve, kept), 0);
  EXPECT_EQ(ReadBy(Ann, kept), 0);
  // A GUID nobody holds, nor any list, is free.
  std::unique_ptr<TJSONObject> fresh = AddFolder(Ann, "Acme fresh", "57A1E000-0000-4000-8000-0000000000F2");
  EXPECT_TRUE(FirstSucceeded(*fresh)) << JSON::Stringify(*fresh);
  EXPECT_EQ(ReadBy(Eve, "57A1E000-0000-4000-8000-0000000000F2"), 0);
}

TEST_F(StaleGrantsApacheTest, AGUIDWhoseListWasRevokedIsFreeAgain) {
  Ann_ = Ann;
  const std::string guid = "57A1E000-0000-4000-8000-0000000000F3";
  AddSharedFolder(guid, "Acme once");
  ASSERT_TRUE(Delete(guid));
  std::string error;
  EXPECT_EQ(Peer().Control("GET", "/security/acl?object=" + guid, "", error).find(cEve), std::string::npos);
  std::unique_ptr<TJSONObject> again = AddFolder(Ann, "Acme again", guid);
  EXPECT_TRUE(FirstSucceeded(*again)) << JSON::Stringify(*again);
  EXPECT_EQ(FirstGUID(*again), guid);
  EXPECT_EQ(ReadBy(Eve, guid), 0);
}

}  // namespace
}  // namespace quarn
