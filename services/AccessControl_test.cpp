// The ACL client. Without peers: the entry records in both wire forms and the conversions.
// On real stores of both engines with the fake security and identity services: reading lists
// (inactive trustees left out, display names, identity failures keeping entries), setting
// them on one object and its children or on a list, refusals before any call, rights checks.
// The web methods over the client are tested with them (api/AccessControlMethods_test.cpp).
#include "services/AccessControl.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/SystemExceptions.h"
#include "domain/AccessListChecks.h"
#include "services/QuarnItemHelper.h"
#include "services/AccessControlNewIDS.h"
#include "tests/support/ACLStoreTests.h"
#include "tests/support/FakeWebMethodHost.h"
#include "tests/support/SerialForms.h"
#include "tests/support/ThrownMessage.h"

namespace quarn {
namespace {

using namespace test_support;

::testing::Environment* const gMariaDB = RegisterMariaDBTestEnvironment();

// ---------------------------------------------------------------------------------------
// Records and conversions.

std::unique_ptr<TACLEntry> Entry(const std::string& AObject, TACLUserScopeMode AMode, const std::string& AScope,
                                 int32_t ARights) {
  auto e = std::make_unique<TACLEntry>();
  e->ObjectID = AObject;
  e->UserScopeMode = AMode;
  e->UserScope = AScope;
  e->AllowPermissions = ARights;
  return e;
}

TEST(ACLEntryForms, XMLNamesTheModeAndJSONNumbersIt) {
  TACLEntries entries;
  entries.Add(Entry("O-1", aclGroup, "G-1", 3).release());
  entries.Entries[0]->Allowed = false;
  const std::string xml = ToXML(entries, "ACLEntries");
  EXPECT_NE(xml.find("<UserScopeMode>aclGroup</UserScopeMode>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<item"), std::string::npos) << "an encoded array: " << xml;
  const std::string json = ToJSON(entries);
  EXPECT_NE(json.find("\"UserScopeMode\":3"), std::string::npos) << json;
  EXPECT_NE(json.find("\"Allowed\":0"), std::string::npos) << json;
  EXPECT_NE(json.find("\"AllowPermissions\":3"), std::string::npos) << json;

  TACLEntries back;
  FromXML(back, xml);
  ASSERT_EQ(back.Count(), 1);
  EXPECT_EQ(back.Entries[0]->UserScopeMode, aclGroup);
  EXPECT_FALSE(back.Entries[0]->Allowed);
}

TEST(ACLEntryForms, JSONReadsTheModeOnlyWhenPresent) {
  TACLEntry e;
  e.UserScopeMode = aclOwner;
  FromJSON(e, "{\"ObjectID\":\"O\",\"AllowPermissions\":\"5\",\"Allowed\":true}");
  EXPECT_EQ(e.UserScopeMode, aclOwner);
  EXPECT_EQ(e.AllowPermissions, 5);
  EXPECT_TRUE(e.Allowed);
  FromJSON(e, "{\"UserScopeMode\":1}");
  EXPECT_EQ(e.UserScopeMode, aclAll);
}

TEST(ACLConversions, ModesAndTrusteeTypesByTable) {
  const std::vector<std::pair<TACLUserScopeMode, TTACLTrusteeType>> table = {
      {aclUser, ttUser}, {aclAll, ttPublic}, {aclOrganization, ttOrganization},
      {aclGroup, ttGroup}, {aclOwner, ttOwner}, {aclCollaborator, ttCollaborator}};
  for (const auto& [mode, type] : table) {
    EXPECT_EQ(UserScopeModeToTrusteeType(mode), type);
    EXPECT_EQ(TrusteeTypeToUserScopeMode(type), mode);
  }
  EXPECT_EQ(ThrownMessage([] { UserScopeModeToTrusteeType(static_cast<TACLUserScopeMode>(9)); }),
            "Unknown TACLUserScopeMode 9");
  EXPECT_EQ(ThrownMessage([] { TrusteeTypeToUserScopeMode(static_cast<TTACLTrusteeType>(7)); }),
            "Unknown TSSACLTrusteeType 7");
}

TEST(ACLConversions, EmptyTrusteeGoesOutAsEverybodyUnderTheProductsType) {
  TACLEntries entries;
  entries.Add(Entry("O-1", aclAll, "", 1).release());
  entries.Add(Entry("O-2", aclUser, "U-1", 15).release());
  TSS_ACLObjectRightList rights(true);
  QuarnACLToSSACLObjectRight(entries, rights);
  ASSERT_EQ(rights.Count(), 2);
  EXPECT_EQ(rights[0]->ACLRight->TrusteeGUID, cPublicTrusteeGUID);
  EXPECT_EQ(rights[0]->ACLRight->TrusteeType, ttPublic);
  EXPECT_EQ(rights[0]->ACLObject->ObjectType, "Quarn");
  EXPECT_EQ(rights[1]->ACLRight->TrusteeGUID, "U-1");
  EXPECT_EQ(rights[1]->ACLRight->AccessRights, 15);
}

TEST(ACLConversions, ObjectTypesNameClassesIgnoringCase) {
  EXPECT_EQ(GetZENClass("folder"), ZEN_Folder::Descriptor());
  EXPECT_EQ(GetZENClass("REVISION"), ZEN_ItemRevision::Descriptor());
  EXPECT_EQ(GetZENClass("ItemRevision"), ZEN_ItemRevision::Descriptor());
  EXPECT_EQ(GetZENClass("DataFolder"), ZEN_DataFolder::Descriptor());
  EXPECT_EQ(GetZENClass("Operation"), ZEN_Operation::Descriptor());
  EXPECT_EQ(GetZENClass("Item"), ZEN_Item::Descriptor());
  EXPECT_EQ(GetZENClass("Component"), nullptr);
  EXPECT_EQ(GetZENClass(""), nullptr);
}

TEST(ACLClientNone, SingleCheckPassesTheRestRefusesClearly) {
  TACLClient_None none;
  std::string error = "old";
  EXPECT_TRUE(none.CheckRights("O", 1, error));
  EXPECT_EQ(none.GetACLEntries("O"), nullptr);
  EXPECT_TRUE(none.AddACLEntries("O", "P", error));
  EXPECT_EQ(error, "");
  TStringList guids;
  TACLCheckRightsResultList results(true);
  EXPECT_EQ(ThrownMessage([&] { none.CheckRights(guids, 1, results); }), cACLClientNoneRefuses);
  TISUserAccount account;
  TTACLTrusteeType type = ttUser;
  EXPECT_EQ(ThrownMessage([&] { none.OperationIsAllowed("OP", nullptr, account, type); }), cACLClientNoneRefuses);
}

// ---------------------------------------------------------------------------------------
// Against the services, on stores.

class ACLClientTest : public TACLTreeTest {
 protected:
  std::unique_ptr<TSecurityServiceACLClient> Client() {
    return std::make_unique<TSecurityServiceACLClient>(*Identity, *Request);
  }
};

TEST_P(ACLClientTest, SharingAFolderWithChildrenSendsOneListForEverythingTheCallerSees) {
  if (!Ready()) return;
  Call();
  TACLEntries entries;
  entries.Add(Entry(Top, aclUser, cACLColleague, cSSRight_Read).release());
  TACLChange change{.ObjectType = "Folder", .SharingControl = 1, .SetSharingControl = true, .ApplyToChildren = true};
  Client()->SetACLEntries(Top, change, &entries);

  const std::vector<TServiceCall> sets = CallsOf("SetAccessRights");
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].SessionID, OwnerSession);
  EXPECT_EQ(ObjectGUIDsOf(sets[0], "Objects"), (std::set<std::string>{Top, Sub, Item, Revision}));
  EXPECT_NE(JSON::Stringify(*sets[0].ArgValue("Objects")).find("\"ObjectType\":\"Quarn\""), std::string::npos);
  EXPECT_EQ(CallsOf("RevokeAccess").size(), 0u);
  // The sharing column of every collected row of the caller's.
  const std::vector<std::string> shared = Column("SELECT GUID FROM ZEN_Folder WHERE SharingControl = 1");
  EXPECT_EQ(std::set<std::string>(shared.begin(), shared.end()), (std::set<std::string>{Top, Sub}));
}

TEST_P(ACLClientTest, OneObjectEmptyListRevokesAndAbsentListLeavesItAlone) {
  if (!Ready()) return;
  Call();
  TACLEntries none;
  TACLChange change{.ObjectType = "Folder", .ApplyToChildren = true};
  Client()->SetACLEntries(Top, change, &none);
  const std::vector<TServiceCall> revokes = CallsOf("RevokeAccess");
  ASSERT_EQ(revokes.size(), 1u);
  const std::vector<std::string> revoked = revokes[0].ArgItems("Objects");
  EXPECT_EQ(std::set<std::string>(revoked.begin(), revoked.end()), (std::set<std::string>{Top, Sub, Item, Revision}));

  ASSERT_TRUE(Peer->ResetCalls());
  Client()->SetACLEntries(Top, TACLChange{.ObjectType = "Folder", .SharingControl = 1, .SetSharingControl = true},
                          nullptr);
  EXPECT_EQ(SecurityCalls(), 0);
  EXPECT_EQ(Column("SELECT SharingControl FROM ZEN_Folder WHERE GUID = '" + Top + "'"),
            std::vector<std::string>{"1"});
}

TEST_P(ACLClientTest, RefusalsComeBeforeAnyCall) {
  if (!Ready()) return;
  Call();
  TACLEntries one;
  one.Add(Entry(Top, aclUser, cACLColleague, 1).release());
  TACLEntries missing;
  missing.Add(Entry(Top, aclUser, cACLColleague, 1).release());
  missing.Add(Entry("0A0A0000-0000-4000-8000-00000000FFFF", aclUser, cACLColleague, 1).release());
  TACLEntries badGUID;
  badGUID.Add(Entry("x') OR (1=1", aclUser, cACLColleague, 1).release());
  TACLEntries empty;
  RunStatements({"INSERT INTO @ACL@ (ObjectGUID, TrusteeGUID, TrusteeType, AccessRights) VALUES ('" + Foreign + "', '" +
                 cACLOwner + "', 1, 15)"});
  struct TCase {
    std::string Title;
    std::function<void(TSecurityServiceACLClient&)> Run;
    std::string Message;  // empty: any refusal
  };
  const std::vector<TCase> cases = {
      {"one object, unknown type", [&](auto& c) { c.SetACLEntries(Top, TACLChange{.ObjectType = "Widget"}, &one); },
       "Unknown object type."},
      {"list, unknown type", [&](auto& c) { c.SetACLEntries(TACLChange{.ObjectType = "Widget"}, &one); },
       "Unknown object type."},
      {"list, empty", [&](auto& c) { c.SetACLEntries(TACLChange{.ObjectType = "Folder"}, &empty); },
       std::string(cACLEntriesListEmpty)},
      {"list, absent", [&](auto& c) { c.SetACLEntries(TACLChange{.ObjectType = "Folder"}, nullptr); },
       std::string(cACLEntriesListEmpty)},
      {"list, a GUID not stored", [&](auto& c) { c.SetACLEntries(TACLChange{.ObjectType = "Folder"}, &missing); }, ""},
      {"list, not a GUID", [&](auto& c) { c.SetACLEntries(TACLChange{.ObjectType = "Folder"}, &badGUID); },
       "Invalid object ID."},
      {"another's folder the caller cannot see",
       [&](auto& c) { c.SetACLEntries(Hidden, TACLChange{.ObjectType = "Folder"}, &one); },
       "Invalid or deleted Folder."},
      {"another's folder, readable but not opened for sharing",
       [&](auto& c) { c.SetACLEntries(Foreign, TACLChange{.ObjectType = "Folder"}, &one); },
       std::string(cOnlyOwnerChangesPermissions)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Title);
    ASSERT_TRUE(Peer->ResetCalls());
    std::unique_ptr<TSecurityServiceACLClient> client = Client();
    const std::string message = ThrownMessage([&] { c.Run(*client); });
    EXPECT_NE(message, "<no exception>");
    if (!c.Message.empty()) {
      EXPECT_EQ(message, c.Message);
    }
    EXPECT_EQ(SecurityCalls(), 0);
  }
}

TEST_P(ACLClientTest, ListWithChildrenCopiesTheParentsEntriesBelowIt) {
  if (!Ready()) return;
  Call();
  TACLEntries entries;
  entries.Add(Entry(Top, aclAll, "", cSSRight_Read).release());
  entries.Add(Entry(Sub, aclUser, cACLColleague, cSSRight_Full).release());
  Client()->SetACLEntries(TACLChange{.ObjectType = "Folder", .ApplyToChildren = true}, &entries);
  const std::vector<TServiceCall> sets = CallsOf("SetAccessRightsList");
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(ObjectGUIDsOf(sets[0], "ObjectRights", "ACLObject"), (std::set<std::string>{Top, Sub, Item, Revision}));
  // What the fake now holds: the sub-folder has the copy of everybody's entry and its own.
  std::string error;
  const std::string sub = Peer->Control("GET", "/security/acl?object=" + Sub, "", error);
  EXPECT_NE(sub.find(std::string(cPublicTrusteeGUID)), std::string::npos) << sub;
  EXPECT_NE(sub.find(cACLColleague), std::string::npos) << sub;
  const std::string revision = Peer->Control("GET", "/security/acl?object=" + Revision, "", error);
  EXPECT_NE(revision.find(std::string(cPublicTrusteeGUID)), std::string::npos) << revision;
  EXPECT_EQ(revision.find(cACLColleague), std::string::npos) << revision;
}

TEST_P(ACLClientTest, ReadingLeavesOutInactiveTrusteesAndNamesTheRest) {
  if (!Ready()) return;
  const std::string gone = "0A0A0000-0000-4000-8000-0000000000B9";
  SeedUser(gone, "gone", "Gone Person", false);
  Seed("/security/acl", "{\"object\":\"" + Top + "\",\"type\":\"Quarn\",\"entries\":[" +
                            "{\"trustee_type\":\"ttUser\",\"trustee\":\"" + cACLColleague + "\",\"rights\":1}," +
                            "{\"trustee_type\":\"ttUser\",\"trustee\":\"" + gone + "\",\"rights\":1}," +
                            "{\"trustee_type\":\"ttGroup\",\"trustee\":\"" + cACLGroup + "\",\"rights\":3}," +
                            "{\"trustee_type\":\"ttOrganization\",\"trustee\":\"" + cACLOrg + "\",\"rights\":1}," +
                            "{\"trustee_type\":\"ttPublic\",\"trustee\":\"" + std::string(cPublicTrusteeGUID) +
                            "\",\"rights\":1}]}");
  Call();
  std::unique_ptr<TACLEntries> entries = Client()->GetACLEntries(Top);
  ASSERT_TRUE(entries);
  std::map<std::string, std::string> names;
  for (const TACLEntry* e : entries->Entries) names[e->UserScope] = e->DisplayName;
  EXPECT_EQ(names.count(gone), 0u);
  EXPECT_EQ(names[cACLColleague], "Colin Colleague (Acme)");
  EXPECT_EQ(names[cACLGroup], "Team");
  EXPECT_EQ(names[cACLOrg], "Acme");
  EXPECT_EQ(names.count(std::string(cPublicTrusteeGUID)), 1u);
  for (const TACLEntry* e : entries->Entries) {
    EXPECT_EQ(e->UserName, e->DisplayName);
    EXPECT_EQ(e->Organization, e->DisplayName);
  }
  // The list form reads the same through the paged query.
  TStringList guids;
  guids.Add(Top);
  std::unique_ptr<TACLEntries> listed = Client()->GetACLEntries(guids);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->Count(), entries->Count());
}

TEST_P(ACLClientTest, AFailedIdentityQueryKeepsThoseEntriesWithoutNames) {
  if (!Ready()) return;
  Seed("/security/acl", "{\"object\":\"" + Top + "\",\"type\":\"Quarn\",\"entries\":[" +
                            "{\"trustee_type\":\"ttUser\",\"trustee\":\"" + cACLColleague + "\",\"rights\":1}," +
                            "{\"trustee_type\":\"ttGroup\",\"trustee\":\"" + cACLGroup + "\",\"rights\":1}]}");
  std::string error;
  ASSERT_TRUE(Peer->ScriptFault("QueryUsersDetails", "identity down", error)) << error;
  Call();
  std::unique_ptr<TACLEntries> entries = Client()->GetACLEntries(Top);
  ASSERT_TRUE(entries);
  std::map<std::string, std::string> names;
  for (const TACLEntry* e : entries->Entries) names[e->UserScope] = e->DisplayName;
  ASSERT_EQ(names.count(cACLColleague), 1u) << "kept, so that writing the list back loses nothing";
  EXPECT_EQ(names[cACLColleague], "");
  EXPECT_EQ(names[cACLGroup], "Team");
}

TEST_P(ACLClientTest, ChecksAskForTheRequestsSession) {
  if (!Ready()) return;
  Seed("/security/acl", "{\"object\":\"" + Foreign + "\",\"entries\":[{\"trustee_type\":\"ttUser\",\"trustee\":\"" +
                            cACLOwner + "\",\"rights\":15}]}");
  Call();
  TStringList guids;
  guids.Add(Foreign);
  guids.Add(Hidden);
  TACLCheckRightsResultList results(true);
  EXPECT_FALSE(Client()->CheckRights(guids, cSSRight_Update, results));
  ASSERT_EQ(results.Count(), 2);
  EXPECT_EQ(results[0]->ObjectGUID, Foreign);
  EXPECT_TRUE(results[0]->AccessGranted);
  EXPECT_FALSE(results[1]->AccessGranted);
  const std::vector<TServiceCall> checks = CallsOf("CheckSessionRightsList");
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].Arg("SessionGUID"), OwnerSession);
  EXPECT_EQ(checks[0].Arg("AccessRights"), "2");

  std::string error;
  EXPECT_TRUE(Client()->CheckRights(Foreign, cSSRight_Read, error));
  ASSERT_TRUE(Peer->ScriptFault("CheckSessionRights", "broken", error)) << error;
  EXPECT_FALSE(Client()->CheckRights(Foreign, cSSRight_Read, error));
  EXPECT_NE(error.find("broken"), std::string::npos) << error;
}

TEST_P(ACLClientTest, NewObjectsCopyTheirParentsListAndDeletedOnesLoseTheirs) {
  if (!Ready()) return;
  Call();
  std::string error = "old";
  EXPECT_TRUE(Client()->AddACLEntries(Sub, "", error));
  EXPECT_EQ(error, "");
  EXPECT_EQ(SecurityCalls(), 0);
  EXPECT_TRUE(Client()->AddACLEntries(Sub, Top, error));
  const std::vector<TServiceCall> assigns = CallsOf("AssignAccessRights");
  ASSERT_EQ(assigns.size(), 1u);
  EXPECT_EQ(assigns[0].Arg("ParentGUID"), Top);
  EXPECT_EQ(assigns[0].Arg("AssignMode"), "amCopy");
  EXPECT_TRUE(Client()->RemoveACLEntries(Sub, error));
  EXPECT_EQ(CallsOf("RevokeAccess").size(), 1u);
  ASSERT_TRUE(Peer->ScriptFault("RevokeAccess", "cannot", error)) << error;
  EXPECT_FALSE(Client()->RemoveACLEntries(Sub, error));
  EXPECT_NE(error.find("cannot"), std::string::npos) << error;
}

TEST_P(ACLClientTest, OperationRightsByTrusteeKind) {
  if (!Ready()) return;
  const std::string operation = "0A0A0000-0000-4000-8000-00000000E001";
  auto seed = [&](const std::string& AKind, const std::string& ATrustee) {
    Seed("/security/acl", "{\"object\":\"" + operation + "\",\"entries\":[{\"trustee_type\":\"" + AKind +
                              "\",\"trustee\":\"" + ATrustee + "\",\"rights\":1}]}");
  };
  Call(cACLColleague);
  TISUserAccount colleague;
  colleague.UserID = cACLColleague;
  colleague.AccountID = cACLOrg;
  auto group = std::make_unique<TISParameters>();
  for (auto [name, value] : {std::pair{"GroupId", cACLGroup}, std::pair{"AccountID", cACLOrg}}) {
    auto p = std::make_unique<TISParameter>();
    p->Name = name;
    p->Value = value;
    group->Add(p.release());
  }
  colleague.Groups->Add(group.release());
  ZEN_Folder mine;
  mine.CreatedByGUID = cACLColleague;
  struct TCase {
    std::string Kind, Trustee;
    bool Allowed;
  };
  const std::vector<TCase> cases = {
      {"ttPublic", std::string(cPublicTrusteeGUID), true}, {"ttUser", cACLColleague, true},
      {"ttUser", cACLOwner, false},                        {"ttGroup", cACLGroup, true},
      {"ttOrganization", cACLOrg, false},                  {"ttOwner", cACLOwner, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Kind + " " + c.Trustee);
    seed(c.Kind, c.Trustee);
    TTACLTrusteeType type = ttCollaborator;
    EXPECT_EQ(Client()->OperationIsAllowed(operation, &mine, colleague, type), c.Allowed);
    if (c.Allowed) {
      EXPECT_EQ(int(type), EnumNameToOrdinal(TEnumInfo<TTACLTrusteeType>::Values, c.Kind));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, ACLClientTest, ::testing::Values(TStoreEngine::Firebird, TStoreEngine::MySQL),
                         EngineTestName);

}  // namespace
}  // namespace quarn
