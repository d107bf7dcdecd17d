// Who administers the server-wide reference data of a store made under access control "None"
// and then run under "IDSClient" (the road of the documents), through the stand-alone
// launcher, a real Apache with mod_quarn and the fake identity and security services. The
// server record made at the first start names no creator, so no organisation is the site's
// until [General] SiteOrganisation of LocalQuarn.ini names one: then the administrators of
// that organisation (members of its group "Administrators") change the content types, and
// nobody else does, whoever signed in first.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/pvx_json.h"
#include "tests/support/IdentityServerTest.h"
#include "tests/support/LaunchedServer.h"
#include "tests/support/ShippedObjects.h"
#include "tests/support/TestFiles.h"
#include "tests/support/WebMethodAnswers.h"

namespace quarn {
namespace {

using test_support::Answer;
using test_support::FirstMessage;
using test_support::FirstSucceeded;
using test_support::Records;
using namespace test_support::shipped;

constexpr const char* cAcme = "51AE0000-0000-4000-8000-0000000000A1";
constexpr const char* cAda = "51AE0000-0000-4000-8000-0000000000B1";  // Acme's administrator
constexpr const char* cAnn = "51AE0000-0000-4000-8000-0000000000B2";  // Acme, no administrator
constexpr const char* cEvil = "51AE0000-0000-4000-8000-0000000000A2";
constexpr const char* cEve = "51AE0000-0000-4000-8000-0000000000C1";  // Evil's administrator
constexpr const char* cAdminRequired =
    "You must have administrator privileges in object owner organization for this action.";

const TJSONObject& Member(const TJSONObject& AObject, const char* AName) {
  static const TJSONObject none;
  const TJSONValue* v = AObject.Field(AName);
  return v && v->Kind() == TJSONKind::jsObject ? v->AsObject() : none;
}

class SiteOrganisationApacheTest : public test_support::TIdentityServerTest {
 protected:
  void SetUp() override {
    TIdentityServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Ada = SeedSignedInUser(cAcme, "Acme", cAda, "ada", "Ada Admin");
    Ann = SeedSignedInUser(cAcme, "Acme", cAnn, "ann", "Ann Archer");
    Eve = SeedSignedInUser(cEvil, "Evil", cEve, "eve", "Eve Evil");
    Seed("/identity/group", std::string("{\"Name\":\"Administrators\",\"AccountID\":\"") + cAcme +
                                "\",\"Members\":[\"" + cAda + "\"]}");
    Seed("/identity/group", std::string("{\"Name\":\"Quarn Administrators\",\"AccountID\":\"") + cEvil +
                                "\",\"Members\":[\"" + cEve + "\"]}");
    ASSERT_FALSE(Ada.empty() || Ann.empty() || Eve.empty());
    ASSERT_TRUE(NameSiteOrganisation(""));
  }
  void TearDown() override {
    if (!IsSkipped()) {
      EXPECT_TRUE(NameSiteOrganisation(""));
    }
    TIdentityServerTest::TearDown();
  }

  // Writes [General] SiteOrganisation (none when AValue is empty) into the settings file of
  // the running server, which reads that file at each use.
  bool NameSiteOrganisation(const std::string& AValue) const {
    std::string settings = Server().Settings();
    std::string kept;
    size_t at = 0;
    while (at < settings.size()) {
      size_t end = settings.find('\n', at);
      end = end == std::string::npos ? settings.size() : end + 1;
      const std::string line = settings.substr(at, end - at);
      if (line.rfind("SiteOrganisation=", 0) != 0) kept += line;
      at = end;
    }
    const size_t general = kept.find("[General]\n");
    if (general == std::string::npos) return false;
    if (!AValue.empty()) kept.insert(general + 10, "SiteOrganisation=" + AValue + "\n");
    test_support::WriteFile(Server().Folder + "/LocalQuarn.ini", kept);
    return true;
  }

  static std::unique_ptr<TJSONObject> Call(const std::string& AMethod, const std::string& ABody) {
    return Answer(Server().Json(AMethod, ABody));
  }

  // Gives the shipped Component content type a description, as the session's user.
  static std::unique_ptr<TJSONObject> Describe(const std::string& ASession, const std::string& ADescription) {
    return Call("UpdateZEN_ContentTypes", "{\"SessionHandle\":\"" + ASession + "\",\"Records\":[{\"GUID\":\"" +
                                              cComponentType + "\",\"HRID\":\"Component\",\"Description\":\"" +
                                              ADescription + "\"}]}");
  }

  static int64_t RecordRights(const std::string& ASession) {
    std::unique_ptr<TJSONObject> record = Call("GetZEN_QuarnRecord", "{\"SessionHandle\":\"" + ASession + "\"}");
    return JSONObjectToInteger(Member(*record, "Quarn"), "AccessRights");
  }

  std::string Ada, Ann, Eve;
};

TEST_F(SiteOrganisationApacheTest, TheOrganisationTheSettingsNameAdministersTheReferenceData) {
  // The store made under "None": its server record names no creator, and no setting names
  // the site's organisation: no administrator changes the reference data.
  for (const std::string& session : {Ada, Eve}) {
    std::unique_ptr<TJSONObject> refused = Describe(session, "nobody's");
    EXPECT_FALSE(FirstSucceeded(*refused)) << JSON::Stringify(*refused);
    EXPECT_EQ(FirstMessage(*refused), cAdminRequired) << JSON::Stringify(*refused);
    EXPECT_EQ(RecordRights(session), 1);
  }

  // The site names Acme (in lower case, as a person may copy it): Acme's administrator
  // changes the content type, with nothing restarted.
  std::string acme = cAcme;
  for (char& c : acme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ASSERT_TRUE(NameSiteOrganisation(acme));
  std::unique_ptr<TJSONObject> changed = Describe(Ada, "Component part");
  EXPECT_TRUE(FirstSucceeded(*changed)) << JSON::Stringify(*changed) << Server().Diagnostics();
  std::unique_ptr<TJSONObject> read =
      Call("GetZEN_ContentTypes", "{\"SessionHandle\":\"" + Ann + "\",\"Filter\":\"GUID = '" +
                                      std::string(cComponentType) + "'\"}");
  ASSERT_EQ(Records(*read).Count(), 1) << JSON::Stringify(*read);
  EXPECT_EQ(test_support::Field(Records(*read), 0, "Description"), "Component part");
  EXPECT_EQ(RecordRights(Ada), 2147483647);

  // Acme's user who is no administrator, and another organisation's administrator, do not.
  for (const std::string& session : {Ann, Eve}) {
    std::unique_ptr<TJSONObject> refused = Describe(session, "taken over");
    EXPECT_FALSE(FirstSucceeded(*refused)) << JSON::Stringify(*refused);
    EXPECT_EQ(FirstMessage(*refused), cAdminRequired) << JSON::Stringify(*refused);
    EXPECT_EQ(RecordRights(session), 1);
  }

  // Naming Evil instead moves the reference data to Evil's administrator.
  ASSERT_TRUE(NameSiteOrganisation(cEvil));
  std::unique_ptr<TJSONObject> evil = Describe(Eve, "Component");
  EXPECT_TRUE(FirstSucceeded(*evil)) << JSON::Stringify(*evil);
  std::unique_ptr<TJSONObject> acmeNow = Describe(Ada, "Component part");
  EXPECT_FALSE(FirstSucceeded(*acmeNow)) << JSON::Stringify(*acmeNow);
}

TEST_F(SiteOrganisationApacheTest, ASettingThatIsNoGUIDNamesNoOrganisation) {
  ASSERT_TRUE(NameSiteOrganisation("Acme"));
  std::unique_ptr<TJSONObject> refused = Describe(Ada, "by name");
  EXPECT_FALSE(FirstSucceeded(*refused)) << JSON::Stringify(*refused);
  EXPECT_EQ(FirstMessage(*refused), cAdminRequired) << JSON::Stringify(*refused);
  EXPECT_NE(Server().AppLogs().find("[General] SiteOrganisation of the settings file is not an organisation's GUID"),
            std::string::npos);
}

}  // namespace
}  // namespace quarn
