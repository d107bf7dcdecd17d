// Access-list checks. Without a store: the conversions between access modes, action kinds
// and the security service's rights, all by table. On stores of both engines, with a caller
// that is no administrator: the check of one stored object by GUID (a missing one passes, a
// failed read fails with the read's message), and whether the caller may change the
// permissions of one object or of 1,200 read in runs of 500.
#include "domain/AccessListChecks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/SystemExceptions.h"
#include "data/API_ObjectAdapters.h"
#include "data/API_Objects.h"
#include "domain/DefaultRequestHandlers.h"
#include "tests/support/DomainRequestTests.h"

namespace quarn {
namespace {

using namespace test_support;

::testing::Environment* const gMariaDB = RegisterMariaDBTestEnvironment();
// It counts every statement that the server runs: on a server of its own.
const bool gOwnServer = KeepOwnMariaDBServer({"*/AccessListStoreTest.ChecksLongListsInRunsAndSendsOnlyOthersObjects/MySQL"});

// ---------------------------------------------------------------------------------------
// Conversions.

TEST(AccessListChecksTest, ConvertsModesAndRightsByTable) {
  struct Case {
    TAccessControl_ModeSet Modes;
    int32_t Rights;
  };
  const std::vector<Case> cases = {
      {{}, 0},
      {{eAccessControlMode_Read}, 1},
      {{eAccessControlMode_Create}, 4},
      {{eAccessControlMode_Update}, 2},
      {{eAccessControlMode_Delete}, 8},
      {cChangeACLModes, 14},
      {{eAccessControlMode_Read, eAccessControlMode_Create}, 5},
      {{eAccessControlMode_Read, eAccessControlMode_Update}, 3},
      {{eAccessControlMode_Read, eAccessControlMode_Create, eAccessControlMode_Update, eAccessControlMode_Delete}, 15},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ModesToAccessRights(c.Modes), c.Rights) << int(c.Modes.AsByte());
    EXPECT_EQ(AccessRightsToModes(c.Rights), c.Modes) << c.Rights;
  }
  // Every set goes there and back; bits the service does not define are ignored.
  for (uint8_t bits = 0; bits < 16; ++bits) {
    const TAccessControl_ModeSet modes = TAccessControl_ModeSet::FromByte(bits);
    EXPECT_EQ(AccessRightsToModes(ModesToAccessRights(modes)), modes) << int(bits);
  }
  EXPECT_EQ(AccessRightsToModes(16 | 32 | cAccessRight_Update), TAccessControl_ModeSet{eAccessControlMode_Update});
  EXPECT_EQ(cAccessRights_Full, cAccessRight_Read | cAccessRight_Update | cAccessRight_Create | cAccessRight_Delete);
}

// Every table that holds objects with access lists of their own (or data folders, whose
// lists the access-list methods set) is among the classes whose GUIDs are kept apart, once.
TEST(AccessListChecksTest, TheClassesKeptApartByGUIDCoverEveryTableWithAccessLists) {
  std::vector<std::string> listed;
  for (TZEN_Class cls : AccessListClasses()) {
    const TZEN_AdapterClass adapter = GetAdapterByClass(cls);
    ASSERT_TRUE(adapter) << cls->ClassName();
    ASSERT_FALSE(adapter->UpdateTableName().empty()) << cls->ClassName();
    EXPECT_EQ(std::count(listed.begin(), listed.end(), adapter->UpdateTableName()), 0) << cls->ClassName();
    listed.push_back(adapter->UpdateTableName());
  }
  for (TZEN_AdapterClass adapter : DefaultAdapters()) {
    const TZEN_Class cls = adapter->GetAPIClass();
    if (!cls || adapter->UpdateTableName().empty()) continue;
    if (!cls->SupportsACL() && !cls->InheritsFrom(ZEN_DataFolder::Descriptor())) continue;
    // A component is its revision's copy, kept under the revision's own GUID.
    if (cls == ZEN_Component::Descriptor()) continue;
    EXPECT_NE(std::find(listed.begin(), listed.end(), adapter->UpdateTableName()), listed.end())
        << cls->ClassName() << " in " << adapter->UpdateTableName();
  }
  EXPECT_NE(std::find(listed.begin(), listed.end(), "ZEN_DataFolder"), listed.end());
}

TEST(AccessListChecksTest, ConvertsActionKindsToModes) {
  struct Case {
    TActionKindSet Kinds;
    TAccessControl_ModeSet Modes;
  };
  const std::vector<Case> cases = {
      {{eAction_Get}, {eAccessControlMode_Read}},
      {{eAction_Add}, {eAccessControlMode_Create}},
      {{eAction_Update}, {eAccessControlMode_Update}},
      {{eAction_Delete}, {eAccessControlMode_Delete}},
      {{eAction_Release}, {}},
      {{eAction_Get, eAction_Release}, {eAccessControlMode_Read}},
      {cAllDataActions,
       {eAccessControlMode_Read, eAccessControlMode_Create, eAccessControlMode_Update, eAccessControlMode_Delete}},
  };
  for (const Case& c : cases) EXPECT_EQ(ActionKindsToModes(c.Kinds), c.Modes) << int(c.Kinds.AsByte());
  // An action asked of the security service: adding needs its create bit (4), not bit 2.
  EXPECT_EQ(ModesToAccessRights(ActionKindsToModes({eAction_Add})), cAccessRight_Create);
  EXPECT_EQ(ModesToAccessRights(ActionKindsToModes({eAction_Update})), cAccessRight_Update);
}

// ---------------------------------------------------------------------------------------
// On real stores.

const std::string cOtherUser = "5EED0000-0000-4000-8000-00000000D00D";

class AccessListStoreTest : public TDefaultHandlersStoreTest {
 protected:
  void TearDown() override {
    Request.reset();
    TDefaultHandlersStoreTest::TearDown();
  }
  // The request of the test caller, made once the store holds what the test needs.
  TTestAccessControl& Call() {
    Request = std::make_unique<TActionRequest>();
    return UseTestCaller(*Request);
  }

  // Folders written straight into the store; one that belongs to another user is shared
  // with the caller through the access-control cache, so that the caller can read it.
  std::string AddFolder(bool AOwned, int32_t ASharingControl) {
    auto folder = std::make_unique<ZEN_Folder>();
    folder->GUID = GenerateObjectGUID();
    folder->HRID = "F-" + folder->GUID.substr(0, 8);
    folder->CreatedByGUID = AOwned ? TTestAccessControl().User : cOtherUser;
    folder->SharingControl = ASharingControl;
    const std::string guid = folder->GUID;
    Pending.Add(folder.release());
    if (!AOwned) SharedWithCaller.push_back(guid);
    return guid;
  }
  // Writes the folders added since the last call, and their cache rows.
  void Flush() {
    WriteStoredObjects(Pending);
    Pending.Clear();
    std::vector<std::string> statements;
    for (const std::string& guid : SharedWithCaller)
      statements.push_back("INSERT INTO @ACL@ (ObjectGUID, TrusteeGUID, AccessRights) VALUES ('" + guid + "', '" +
                           TTestAccessControl().User + "', 15)");
    SharedWithCaller.clear();
    RunStatements(statements);
  }
  // Runs statements in one transaction on a connection of their own; "@ACL@" names the
  // engine's access-control cache table.
  void RunStatements(const std::vector<std::string>& AStatements) {
    if (AStatements.empty()) return;
    std::unique_ptr<TDataSource_Abstract> source = Fixture->Store.NewDataSource();
    std::unique_ptr<TDataConnection_Abstract> connection = source->CreateConnection();
    auto& db = dynamic_cast<TDataConnection_AbstractDB&>(*connection);
    db.StartTransaction();
    for (const std::string& s : AStatements) {
      std::string error;
      ASSERT_TRUE(db.ExecuteStatement(ReplaceString(s, "@ACL@", db.GetACLTableName()), error)) << error;
    }
    db.CommitTransaction();
  }

  // The reads the MariaDB server ran for AAction (its own query of the count excluded); 0 on
  // Firebird.
  int64_t StatementsOf(const std::function<void()>& AAction) const {
    if (GetParam() != TStoreEngine::MySQL) {
      AAction();
      return 0;
    }
    if (!TMariaDBTestServer::Shared().OwnedFor("count every statement the server runs")) return -1;
    auto count = [] {
      const std::vector<std::string> rows = TMariaDBTestServer::Shared().QueryAsRoot(
          "SELECT SUM(VARIABLE_VALUE) FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME IN ('COM_SELECT', "
          "'COM_STMT_EXECUTE')");
      return rows.empty() ? int64_t{0} : int64_t{std::stoll(rows[0])};
    };
    const int64_t first = count();
    const int64_t before = count();
    const int64_t idle = before - first;
    AAction();
    return count() - before - idle;
  }

  // One check of a stored object and what it should answer and ask.
  struct TCheckCase {
    std::string Title;
    TZEN_Class Class;
    std::string GUID;
    bool Passes;
    std::string Message;
    bool Asked;  // the provider is asked about exactly this object
  };
  using TCheck = std::function<bool(TZEN_Class AClass, const std::string& AGUID, ZEN_Result& AResult)>;
  void RunChecks(TTestAccessControl& ACaller, const std::vector<TCheckCase>& ACases, const TCheck& ACheck,
                 uint8_t AModes) {
    for (const TCheckCase& c : ACases) {
      ACaller.AccessListCalls.clear();
      ZEN_Result result;
      EXPECT_EQ(ACheck(c.Class, c.GUID, result), c.Passes) << c.Title;
      EXPECT_EQ(result.Message, c.Message) << c.Title;
      ASSERT_EQ(ACaller.AccessListCalls.size(), c.Asked ? 1u : 0u) << c.Title;
      if (c.Asked) {
        EXPECT_EQ(ACaller.AccessListCalls[0].GUIDs, std::vector<std::string>{c.GUID}) << c.Title;
        EXPECT_EQ(ACaller.AccessListCalls[0].Modes, AModes) << c.Title;
      }
    }
  }

  std::unique_ptr<TActionRequest> Request;
  ZEN_ObjectList Pending{true};
  std::vector<std::string> SharedWithCaller;
};

TEST_P(AccessListStoreTest, ChecksOneStoredObjectByGUID) {
  const std::string mine = AddFolder(true, 0);
  const std::string refused = AddFolder(true, 0);
  Flush();
  TTestAccessControl& caller = Call();
  caller.DeniedObjects.insert(refused);
  const std::vector<TCheckCase> cases = {
      {"granted", ZEN_Folder::Descriptor(), mine, true, "", true},
      {"refused", ZEN_Folder::Descriptor(), refused, false, std::string(cAccessDenied), true},
      {"missing", ZEN_Folder::Descriptor(), GenerateObjectGUID(), true, "", false},
      {"no GUID", ZEN_Folder::Descriptor(), "", true, "", false},
      {"no class", nullptr, mine, true, "", false},
      {"class without access lists", ZEN_Language::Descriptor(), mine, true, "", false},
  };
  RunChecks(
      caller, cases,
      [&](TZEN_Class AClass, const std::string& AGUID, ZEN_Result& AResult) {
        return ValidateACL(*Request, AClass, AGUID, {eAccessControlMode_Create}, AResult, false);
      },
      2);
}

TEST_P(AccessListStoreTest, FailedReadOfTheObjectFailsTheCheck) {
  const std::string mine = AddFolder(true, 0);
  Flush();
  // Without the access-control cache no read of a caller without administrator rights can
  // run.
  RunStatements({"DROP TABLE @ACL@"});
  TTestAccessControl& caller = Call();
  ZEN_GetResult direct;
  ZEN_ObjectList found(true);
  Request->Connection().GetObjects(TSqlCondition::Equal("GUID", mine), ZEN_Folder::Descriptor(), found, direct, 0,
                                   1);
  ASSERT_FALSE(direct.Success);
  ASSERT_FALSE(direct.Message.empty());

  ZEN_Result result;
  EXPECT_FALSE(ValidateACL(*Request, ZEN_Folder::Descriptor(), mine, {eAccessControlMode_Update}, result, false));
  EXPECT_FALSE(result.Success);
  EXPECT_EQ(result.Message, direct.Message);
  EXPECT_TRUE(caller.AccessListCalls.empty());

  ZEN_Result listResult;
  TStringList guids;
  guids.Add(mine);
  EXPECT_FALSE(ValidateCanChangeACLList(*Request, ZEN_Folder::Descriptor(), &guids, listResult));
  EXPECT_EQ(listResult.Message, direct.Message);
}

TEST_P(AccessListStoreTest, DecidesWhoMayChangeOnePermissionList) {
  const std::string mineClosed = AddFolder(true, 0);
  const std::string otherClosed = AddFolder(false, 0);
  const std::string otherOpen = AddFolder(false, 1);
  const std::string otherOpenRefused = AddFolder(false, 1);
  Flush();
  TTestAccessControl& caller = Call();
  caller.DeniedObjects.insert(otherOpenRefused);
  const std::vector<TCheckCase> cases = {
      {"owner, sharing closed", ZEN_Folder::Descriptor(), mineClosed, true, "", false},
      {"other, sharing closed", ZEN_Folder::Descriptor(), otherClosed, false,
       "Only the owner or administrators can change permissions for this object.", false},
      {"other, sharing open", ZEN_Folder::Descriptor(), otherOpen, true, "", true},
      {"other, sharing open, refused", ZEN_Folder::Descriptor(), otherOpenRefused, false, std::string(cAccessDenied),
       true},
      {"missing", ZEN_Folder::Descriptor(), GenerateObjectGUID(), false, "Invalid or deleted Folder.", false},
      {"no GUID", ZEN_Folder::Descriptor(), "", true, "", false},
      {"class without access lists", ZEN_Language::Descriptor(), otherClosed, true, "", false},
  };
  RunChecks(
      caller, cases,
      [&](TZEN_Class AClass, const std::string& AGUID, ZEN_Result& AResult) {
        return ValidateCanChangeACL(*Request, AClass, AGUID, AResult);
      },
      14);
  // An administrator of the object may, sharing closed or not.
  caller.Admin = true;
  ZEN_Result admin;
  EXPECT_TRUE(ValidateCanChangeACL(*Request, ZEN_Folder::Descriptor(), otherClosed, admin));

  // The kind "None" keeps no owners: asking it raises.
  TActionRequest unowned;
  unowned.SetAccessControl(std::make_unique<TAccessControl_None>(true));
  ZEN_Result none;
  EXPECT_THROW(ValidateCanChangeACL(unowned, ZEN_Folder::Descriptor(), mineClosed, none), std::exception);
}

TEST_P(AccessListStoreTest, ChecksLongListsInRunsAndSendsOnlyOthersObjects) {
  // 1,200 GUIDs; every twentieth is a stored folder, alternately the caller's and another
  // user's open for sharing, so that each run of 500 finds some of both.
  TStringList guids;
  std::vector<std::string> others;
  for (int i = 0; i < 1200; ++i) {
    if (i % 20 != 0) {
      guids.Add(GenerateObjectGUID());
      continue;
    }
    const bool owned = (i / 20) % 2 == 0;
    guids.Add(AddFolder(owned, 1));
    if (!owned) others.push_back(guids.Get(i));
  }
  // On MariaDB, the statements of one run are counted on a list of one stored folder of the
  // caller's.
  TStringList one;
  one.Add(AddFolder(true, 1));
  Flush();
  TTestAccessControl& caller = Call();
  Request->Connection();
  ZEN_Result single;
  const int64_t perRun =
      StatementsOf([&] { ValidateCanChangeACLList(*Request, ZEN_Folder::Descriptor(), &one, single); });
  ZEN_Result result;
  const int64_t statements = StatementsOf([&] {
    EXPECT_TRUE(ValidateCanChangeACLList(*Request, ZEN_Folder::Descriptor(), &guids, result)) << result.Message;
  });
  if (GetParam() == TStoreEngine::MySQL) {
    EXPECT_GT(perRun, 0);
    EXPECT_EQ(statements, 3 * perRun);
  }
  ASSERT_EQ(caller.AccessListCalls.size(), 1u);
  EXPECT_EQ(caller.AccessListCalls[0].Modes, 14);
  std::vector<std::string> sent = caller.AccessListCalls[0].GUIDs;
  std::sort(sent.begin(), sent.end());
  std::sort(others.begin(), others.end());
  EXPECT_EQ(sent, others);  // from all three runs, and none of the caller's own
  ASSERT_EQ(others.size(), 30u);

  // A refusal of one of them fails the list with the provider's text.
  caller.AccessListCalls.clear();
  caller.DeniedObjects.insert(others[25]);
  ZEN_Result refused;
  EXPECT_FALSE(ValidateCanChangeACLList(*Request, ZEN_Folder::Descriptor(), &guids, refused));
  EXPECT_EQ(refused.Message, cAccessDenied);
}

TEST_P(AccessListStoreTest, ListWithClosedSharingNamesTheObject) {
  TStringList guids;
  guids.Add(AddFolder(false, 1));
  const std::string closed = AddFolder(false, 0);
  guids.Add(closed);
  guids.Add(AddFolder(true, 0));
  Flush();
  TTestAccessControl& caller = Call();
  ZEN_Result result;
  EXPECT_FALSE(ValidateCanChangeACLList(*Request, ZEN_Folder::Descriptor(), &guids, result));
  EXPECT_EQ(result.Message, "Only the owner or administrators can change permissions for object with ID " + closed);
  EXPECT_TRUE(caller.AccessListCalls.empty());

  // Nothing to check: passes without a read.
  TStringList empty;
  ZEN_Result nothing;
  EXPECT_TRUE(ValidateCanChangeACLList(*Request, ZEN_Folder::Descriptor(), &empty, nothing));
  EXPECT_TRUE(ValidateCanChangeACLList(*Request, ZEN_Folder::Descriptor(), nullptr, nothing));
  EXPECT_TRUE(ValidateCanChangeACLList(*Request, ZEN_Language::Descriptor(), &guids, nothing));
  EXPECT_EQ(nothing.Message, "");
}

// An access list is reached only through every object its GUID names, of any class whose
// rights hang on it: the caller's own, those the store's cache shows, those the provider
// grants; a GUID that also names another's object the caller may not read is refused; a
// data folder through its revision; a GUID of nothing names nothing.
TEST_P(AccessListStoreTest, AnAccessListIsReachedThroughEveryObjectItsGUIDNames) {
  const std::string mine = AddFolder(true, 0);
  const std::string shared = AddFolder(false, 0);
  const auto others = [&](std::unique_ptr<ZEN_Object> AObject, const std::string& AGUID) {
    AObject->GUID = AGUID;
    AObject->HRID = "O-" + AGUID.substr(0, 8);
    AObject->CreatedByGUID = cOtherUser;
    Pending.Add(AObject.release());
    return AGUID;
  };
  const std::string granted = others(std::make_unique<ZEN_Folder>(), GenerateObjectGUID());
  const std::string hidden = others(std::make_unique<ZEN_Folder>(), GenerateObjectGUID());
  // The other user's revision under the GUID of the caller's folder, as a store written
  // before GUIDs were kept apart may hold it.
  auto twin = std::make_unique<ZEN_ItemRevision>();
  twin->RevisionId = "1";
  others(std::move(twin), mine);
  auto revision = std::make_unique<ZEN_ItemRevision>();
  revision->RevisionId = "2";
  const std::string hiddenRevision = others(std::move(revision), GenerateObjectGUID());
  auto dataFolder = std::make_unique<ZEN_DataFolder>();
  dataFolder->OwnerGUID = hiddenRevision;
  const std::string hiddenData = others(std::move(dataFolder), GenerateObjectGUID());
  Flush();
  TTestAccessControl& caller = Call();
  caller.DeniedObjects = {hidden, mine, hiddenRevision};
  struct TCase {
    const char* Title;
    std::string GUID;
    bool Passes;
    bool Named;
  };
  const std::vector<TCase> cases = {
      {"another's folder the cache shows", shared, true, true},
      {"another's folder the provider grants", granted, true, true},
      {"another's folder the provider refuses", hidden, false, true},
      {"the caller's folder, whose GUID another's revision holds too", mine, false, true},
      {"the data folder of another's revision", hiddenData, false, true},
      {"a GUID of nothing", GenerateObjectGUID(), true, false},
      {"no GUID", "not a GUID", true, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Title);
    bool named = !c.Named;
    ZEN_Result result;
    EXPECT_EQ(ValidateCanReachACL(*Request, c.GUID, named, result), c.Passes) << result.Message;
    EXPECT_EQ(result.Message, c.Passes ? std::string() : std::string(cAccessDenied));
    if (c.Passes) {
      EXPECT_EQ(named, c.Named);
    }
  }
  // An administrator reaches what he administers.
  caller.Admin = true;
  bool named = false;
  ZEN_Result admin;
  EXPECT_TRUE(ValidateCanReachACL(*Request, hidden, named, admin)) << admin.Message;
}

INSTANTIATE_TEST_SUITE_P(Engines, AccessListStoreTest, ::testing::Values(TStoreEngine::Firebird, TStoreEngine::MySQL),
                         EngineTestName);

}  // namespace
}  // namespace quarn
