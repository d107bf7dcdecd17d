// Lifecycle definitions and revision naming schemes that one organisation adds are shared
// with everybody for use, through the stand-alone launcher, a real Apache with mod_quarn, the
// access control "IDSClient" and the fake identity and security services (which write their
// lists into the store's access-control cache, as the site's service does): two organisations,
// Acme and Evil. Everybody reads them and uses them (an item of Evil's on Acme's lifecycle and
// scheme, a state change along its transition); their change, delete and re-share stay with
// Acme (its user who made them, her colleagues, its administrator). A definition whose list a
// store kept from before, open to the public for every right, is changed by nobody else either.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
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
using test_support::FirstMessage;
using test_support::FirstSucceeded;
using test_support::Records;
using test_support::Sessioned;
using namespace test_support::shipped;

constexpr const char* cAcme = "5D0E0000-0000-4000-8000-0000000000A1";
constexpr const char* cAnn = "5D0E0000-0000-4000-8000-0000000000B1";  // Acme, made the definitions
constexpr const char* cAbe = "5D0E0000-0000-4000-8000-0000000000B2";  // Acme, Ann's colleague
constexpr const char* cAda = "5D0E0000-0000-4000-8000-0000000000B3";  // Acme's administrator
constexpr const char* cEvil = "5D0E0000-0000-4000-8000-0000000000A2";
constexpr const char* cEli = "5D0E0000-0000-4000-8000-0000000000C1";  // Evil, no rights of his own
constexpr const char* cEve = "5D0E0000-0000-4000-8000-0000000000C2";  // Evil's administrator
constexpr const char* cPublicTrustee = "044927FF-D489-11E1-A429-385E32E0CE67";

const TJSONObject& Member(const TJSONObject& AObject, const char* AName) {
  static const TJSONObject none;
  const TJSONValue* v = AObject.Field(AName);
  return v && v->Kind() == TJSONKind::jsObject ? v->AsObject() : none;
}

class SharedDefinitionsApacheTest : public test_support::TIdentityServerTest {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_REAL_PART(::access(test_support::cFirebirdIsql, X_OK) == 0)
        << "the system's Firebird tool " << test_support::cFirebirdIsql << " is missing";
    TIdentityServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The security service writes its lists into the store's cache, which reads go through.
    SeedSecurityStoreInServer();
    Ann = SeedSignedInUser(cAcme, "Acme", cAnn, "ann", "Ann Archer");
    Abe = SeedSignedInUser(cAcme, "Acme", cAbe, "abe", "Abe Archer");
    Ada = SeedSignedInUser(cAcme, "Acme", cAda, "ada", "Ada Admin");
    Eli = SeedSignedInUser(cEvil, "Evil", cEli, "eli", "Eli Evil");
    Eve = SeedSignedInUser(cEvil, "Evil", cEve, "eve", "Eve Evil");
    for (const auto& [group, account, member] :
         {std::tuple{"5D0E0000-0000-4000-8000-0000000000E1", cAcme, cAda},
          std::tuple{"5D0E0000-0000-4000-8000-0000000000E2", cEvil, cEve}})
      Seed("/identity/group", std::string("{\"GroupId\":\"") + group + "\",\"Name\":\"Administrators\",\"AccountID\":\"" +
                                  account + "\",\"Members\":[\"" + member + "\"]}");
    ASSERT_FALSE(Ann.empty() || Abe.empty() || Ada.empty() || Eli.empty() || Eve.empty());
    // The shipped content type and folder type are everybody's to read.
    Seed("/security/acl", std::string("{\"object\":\"") + cComponentType +
                              "\",\"type\":\"Quarn\",\"entries\":[{\"trustee_type\":\"ttPublic\",\"trustee\":\"" +
                              cPublicTrustee + "\",\"rights\":1}]}");
  }

  static std::unique_ptr<TJSONObject> Call(const std::string& AMethod, const std::string& ABody) {
    return Answer(Server().Json(AMethod, ABody));
  }

  // A lifecycle of two states and one transition, added by the session's user; its GUID.
  static std::string AddLifeCycle(const std::string& ASession, const std::string& AHRID) {
    std::unique_ptr<TJSONObject> added = Call(
        "AddZEN_LifeCycleDefinitions",
        Sessioned(ASession, "\"Records\":[{\"HRID\":\"" + AHRID +
                                "\",\"Stages\":[{\"HRID\":\"Work\",\"StageIndex\":0,\"States\":[{\"HRID\":\"Draft\","
                                "\"StateIndex\":0},{\"HRID\":\"Done\",\"StateIndex\":1}]}],\"StateTransitions\":[{"
                                "\"HRID\":\"Finish\",\"LifeCycleStateBeforeGUID\":\"Draft\",\"LifeCycleStateAfterGUID\":"
                                "\"Done\",\"TransitionIndex\":0}]}]"));
    EXPECT_TRUE(FirstSucceeded(*added)) << JSON::Stringify(*added);
    return FirstGUID(*added);
  }

  // A naming scheme of one level of letters; its GUID.
  static std::string AddScheme(const std::string& ASession, const std::string& AHRID) {
    std::unique_ptr<TJSONObject> added =
        Call("AddZEN_RevisionNamingSchemes", Sessioned(ASession, "\"Records\":[{\"HRID\":\"" + AHRID + "\"," +
                                                                     SchemeBody("-") + "}]"));
    EXPECT_TRUE(FirstSucceeded(*added)) << JSON::Stringify(*added);
    return FirstGUID(*added);
  }
  static std::string SchemeBody(const std::string& ASeparator) {
    return "\"ItemRevisionSeparator\":\"" + ASeparator +
           "\",\"Levels\":[{\"HRID\":\"Letter\",\"LevelIndex\":0,\"LevelSequence\":\"A,B,C\",\"MinimumWidth\":1}]";
  }

  // The rows a user reads of a class by GUID: (count, AccessRights of the first).
  static std::pair<int, int> Read(const std::string& ASession, const std::string& AMethod, const std::string& AGUID) {
    std::unique_ptr<TJSONObject> read = Call(AMethod, Sessioned(ASession, "\"Filter\":\"GUID = '" + AGUID + "'\""));
    const int count = Records(*read).Count();
    return {count, count ? static_cast<int>(JSONObjectToInteger(Records(*read).Child(0)->AsObject(), "AccessRights"))
                         : 0};
  }

  static std::string HRIDOf(const std::string& ASession, const std::string& AMethod, const std::string& AGUID) {
    std::unique_ptr<TJSONObject> read = Call(AMethod, Sessioned(ASession, "\"Filter\":\"GUID = '" + AGUID + "'\""));
    return Records(*read).Count() == 1 ? Field(Records(*read), 0, "HRID") : std::string();
  }

  static std::string SeparatorOf(const std::string& ASession, const std::string& AGUID) {
    std::unique_ptr<TJSONObject> read =
        Call("GetZEN_RevisionNamingSchemes", Sessioned(ASession, "\"Filter\":\"GUID = '" + AGUID + "'\""));
    return Records(*read).Count() == 1 ? Field(Records(*read), 0, "ItemRevisionSeparator") : std::string("?");
  }

  // The entries of an object's list at the security service: "type:trustee:rights" each.
  static std::vector<std::string> ServiceList(const std::string& AGUID) {
    std::string error;
    const std::string text = Peer().Control("GET", "/security/acl?object=" + AGUID, "", error);
    std::vector<std::string> entries;
    std::unique_ptr<TJSONObject> list = JSON::Parse(text);
    const TJSONValue* items = list ? list->Field("entries") : nullptr;
    if (!items || items->Kind() != TJSONKind::jsList) return entries;
    for (int i = 0; i < items->AsList().Count(); ++i) {
      const TJSONObject& e = items->AsList().Child(i)->AsObject();
      std::string trustee = JSONObjectToString(e, "trustee");
      std::transform(trustee.begin(), trustee.end(), trustee.begin(), [](unsigned char c) { return std::toupper(c); });
      entries.push_back(JSONObjectToString(e, "trustee_type") + ":" + trustee +
                        ":" + std::to_string(JSONObjectToInteger(e, "rights")));
    }
    std::sort(entries.begin(), entries.end());
    return entries;
  }

  // The changes another organisation's user tries on a lifecycle and a scheme; how many
  // succeeded.
  static int ForeignChanges(const std::string& ASession, const std::string& ALifeCycle, const std::string& AScheme,
                            const std::string& ASchemeHRID) {
    int succeeded = 0;
    const std::vector<std::pair<std::string, std::string>> changes = {
        {"UpdateZEN_RevisionNamingSchemes",
         "\"Records\":[{\"GUID\":\"" + AScheme + "\",\"HRID\":\"" + ASchemeHRID + "\"," + SchemeBody(".") + "}]"},
        {"UpdateZEN_LifeCycleDefinitions", "\"Records\":[{\"GUID\":\"" + ALifeCycle + "\",\"HRID\":\"Evil's\"}]"},
        {"DeleteZEN_RevisionNamingSchemes", "\"GUIDList\":[\"" + AScheme + "\"]"},
        {"DeleteZEN_LifeCycleDefinitions", "\"GUIDList\":[\"" + ALifeCycle + "\"]"},
    };
    for (const auto& [method, body] : changes) {
      std::unique_ptr<TJSONObject> answer = Call(method, Sessioned(ASession, body));
      if (FirstSucceeded(*answer)) {
        ADD_FAILURE() << method << " succeeded: " << JSON::Stringify(*answer);
        ++succeeded;
      }
    }
    // Re-sharing them with everybody for every right. The methods know the lists of folders,
    // items and revisions: a definition's GUID is sent under one of those.
    for (const std::string& object : {ALifeCycle, AScheme}) {
      const std::string entries = "\"ACLEntries\":{\"Entries\":[{\"ObjectID\":\"" + object +
                                  "\",\"UserScopeMode\":1,\"UserScope\":\"\",\"AllowPermissions\":15}]}";
      for (const auto& [method, body] :
           {std::pair{"ISSetACLEntries", "{\"SessionID\":\"" + ASession + "\",\"ObjectID\":\"" + object +
                                             "\",\"ObjectType\":\"Folder\"," + entries + "}"},
            std::pair{"ISSetACLEntriesList",
                      "{\"SessionID\":\"" + ASession + "\",\"ObjectType\":\"Folder\"," + entries + "}"}}) {
        std::unique_ptr<TJSONObject> shared = Call(method, body);
        if (JSONObjectToBoolean(Member(*shared, "UpdateResult"), "Success") == 1) {
          ADD_FAILURE() << method << " re-shared " << object << ": " << JSON::Stringify(*shared);
          ++succeeded;
        }
      }
    }
    return succeeded;
  }

  std::string Ann, Abe, Ada, Eli, Eve;
};

TEST_F(SharedDefinitionsApacheTest, EverybodyUsesADefinitionAndOnlyItsOrganisationChangesIt) {
  const std::string lifeCycle = AddLifeCycle(Ann, "Two-step");
  const std::string scheme = AddScheme(Ann, "Letters");
  const std::string abesScheme = AddScheme(Abe, "Abe's letters");
  ASSERT_FALSE(lifeCycle.empty() || scheme.empty() || abesScheme.empty());

  // The public reads; Acme holds every right.
  const std::vector<std::string> shared = {std::string("ttOrganization:") + cAcme + ":15",
                                           std::string("ttPublic:") + cPublicTrustee + ":1"};
  EXPECT_EQ(ServiceList(lifeCycle), shared);
  EXPECT_EQ(ServiceList(scheme), shared);
  std::unique_ptr<TJSONObject> transitions = Call(
      "GetZEN_LifeCycleStateTransitions", Sessioned(Ann, "\"Filter\":\"LifeCycleDefinitionGUID = '" + lifeCycle + "'\""));
  ASSERT_EQ(Records(*transitions).Count(), 1) << JSON::Stringify(*transitions);
  const std::string transition = Field(Records(*transitions), 0, "GUID");
  EXPECT_EQ(ServiceList(transition), shared);

  // Evil reads them, with the right to read alone.
  for (const std::string& who : {Eli, Eve}) {
    EXPECT_EQ(Read(who, "GetZEN_LifeCycleDefinitions", lifeCycle), (std::pair<int, int>{1, 1}));
    EXPECT_EQ(Read(who, "GetZEN_RevisionNamingSchemes", scheme), (std::pair<int, int>{1, 1}));
  }
  // Evil uses them: an item of its own on Acme's lifecycle and scheme, moved along the
  // lifecycle's transition.
  std::unique_ptr<TJSONObject> folder = Call(
      "AddZEN_Folders", Sessioned(Eli, std::string("\"Records\":[{\"HRID\":\"Evil's\",\"FolderTypeGUID\":\"") +
                                           cGenericFolderType + "\"}]"));
  ASSERT_TRUE(FirstSucceeded(*folder)) << JSON::Stringify(*folder);
  std::unique_ptr<TJSONObject> item = Call(
      "AddZEN_Items", Sessioned(Eli, "\"Records\":[{\"HRID\":\"EVIL-1\",\"FolderGUID\":\"" + FirstGUID(*folder) +
                                         "\",\"ContentTypeGUID\":\"" + cComponentType +
                                         "\",\"LifeCycleDefinitionGUID\":\"" + lifeCycle +
                                         "\",\"RevisionNamingSchemeGUID\":\"" + scheme +
                                         "\",\"Revisions\":[{\"RevisionId\":\"A\",\"RevisionIdLevels\":[\"A\"]}]}]"));
  ASSERT_TRUE(FirstSucceeded(*item)) << JSON::Stringify(*item);
  std::unique_ptr<TJSONObject> revisions =
      Call("GetZEN_ItemRevisions", Sessioned(Eli, "\"Filter\":\"ItemGUID = '" + FirstGUID(*item) + "'\""));
  ASSERT_EQ(Records(*revisions).Count(), 1) << JSON::Stringify(*revisions);
  EXPECT_EQ(Field(Records(*revisions), 0, "HRID"), "EVIL-1-A");
  std::unique_ptr<TJSONObject> moved = Call(
      "AddZEN_LifeCycleStateChanges",
      Sessioned(Eli, "\"Records\":[{\"ItemRevisionGUID\":\"" + Field(Records(*revisions), 0, "GUID") +
                         "\",\"LifeCycleStateTransitionGUID\":\"" + transition + "\"}]"));
  EXPECT_TRUE(FirstSucceeded(*moved)) << JSON::Stringify(*moved);

  // Evil changes, deletes and re-shares none of it, user or administrator.
  for (const std::string& who : {Eli, Eve}) EXPECT_EQ(ForeignChanges(who, lifeCycle, abesScheme, "Abe's letters"), 0);
  EXPECT_EQ(HRIDOf(Ann, "GetZEN_LifeCycleDefinitions", lifeCycle), "Two-step");
  EXPECT_EQ(SeparatorOf(Ann, abesScheme), "-");
  EXPECT_EQ(ServiceList(lifeCycle), shared);

  // Acme does: Ann's colleague renames her lifecycle, its administrator deletes Abe's scheme.
  std::unique_ptr<TJSONObject> renamed = Call(
      "UpdateZEN_LifeCycleDefinitions", Sessioned(Abe, "\"Records\":[{\"GUID\":\"" + lifeCycle + "\",\"HRID\":\"Two steps\"}]"));
  EXPECT_TRUE(FirstSucceeded(*renamed)) << JSON::Stringify(*renamed);
  EXPECT_EQ(HRIDOf(Eli, "GetZEN_LifeCycleDefinitions", lifeCycle), "Two steps");
  std::unique_ptr<TJSONObject> deleted =
      Call("DeleteZEN_RevisionNamingSchemes", Sessioned(Ada, "\"GUIDList\":[\"" + abesScheme + "\"]"));
  EXPECT_TRUE(FirstSucceeded(*deleted)) << JSON::Stringify(*deleted);
}

TEST_F(SharedDefinitionsApacheTest, ADefinitionTheStoreKeptOpenForEveryRightIsChangedByItsOrganisationAlone) {
  const std::string lifeCycle = AddLifeCycle(Ann, "Kept");
  const std::string scheme = AddScheme(Ann, "Kept letters");
  ASSERT_FALSE(lifeCycle.empty() || scheme.empty());
  // The lists as an earlier server left them: the public held every right.
  for (const std::string& object : {lifeCycle, scheme})
    Seed("/security/acl", "{\"object\":\"" + object +
                              "\",\"type\":\"Quarn\",\"entries\":[{\"trustee_type\":\"ttPublic\",\"trustee\":\"" +
                              cPublicTrustee + "\",\"rights\":15}]}");
  for (const std::string& who : {Eli, Eve}) EXPECT_EQ(ForeignChanges(who, lifeCycle, scheme, "Kept letters"), 0);
  EXPECT_EQ(HRIDOf(Ann, "GetZEN_LifeCycleDefinitions", lifeCycle), "Kept");
  EXPECT_EQ(SeparatorOf(Ann, scheme), "-");
  // Its maker and Acme's administrator still change it.
  std::unique_ptr<TJSONObject> renamed = Call(
      "UpdateZEN_LifeCycleDefinitions", Sessioned(Ann, "\"Records\":[{\"GUID\":\"" + lifeCycle + "\",\"HRID\":\"Kept 2\"}]"));
  EXPECT_TRUE(FirstSucceeded(*renamed)) << JSON::Stringify(*renamed);
  std::unique_ptr<TJSONObject> deleted =
      Call("DeleteZEN_RevisionNamingSchemes", Sessioned(Ada, "\"GUIDList\":[\"" + scheme + "\"]"));
  EXPECT_TRUE(FirstSucceeded(*deleted)) << JSON::Stringify(*deleted);
}

}  // namespace
}  // namespace quarn
