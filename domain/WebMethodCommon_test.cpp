// The shared business checks: usage of definitions by items, revision IDs and parameter
// HRIDs, the removal of a revision's stored folders, and the grant of public access, which
// does nothing until the outside-services layer installs it and lets its failure through.
#include "domain/WebMethodCommon.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/SystemExceptions.h"
#include "tests/support/BusinessRuleStores.h"
#include "tests/support/LogCapture.h"

namespace quarn {
namespace {

using namespace test_support;

::testing::Environment* const gMariaDB = RegisterMariaDBTestEnvironment();

class BusinessChecksTest : public TBusinessRuleStoreTest {};

TEST_P(BusinessChecksTest, ADefinitionUsedByAnItemCannotGo) {
  if (!StoreReady()) return;
  auto item = std::make_unique<ZEN_Item>();
  item->GUID = GenerateObjectGUID();
  item->HRID = "User";
  item->FolderGUID = cRootFolderGUID;
  item->LifeCycleDefinitionGUID = cLifeCycleGUID;
  item->ContentTypeGUID = cContentTypeGUID;
  std::vector<std::unique_ptr<ZEN_Object>> objects;
  objects.push_back(std::move(item));
  WriteObjects(std::move(objects));
  TDataConnection_Abstract& connection = Request->Connection();

  ZEN_Result lifeCycle;
  EXPECT_FALSE(AssertLifeCycleDefinitionNotUsed(connection, cLifeCycleGUID, lifeCycle, "delete"));
  EXPECT_EQ(lifeCycle.Message, "Cannot delete lifecycle definition. It is currently used by items.");
  ZEN_Result contentType;
  EXPECT_FALSE(AssertContentTypeNotUsed(connection, cContentTypeGUID, contentType, "update"));
  EXPECT_EQ(contentType.Message, "Cannot update content type. It is currently used by items.");
  ZEN_Result unused;
  EXPECT_TRUE(AssertRevisionNamingSchemeNotUsed(connection, cSchemeGUID, unused, "delete")) << unused.Message;
  EXPECT_TRUE(AssertContentTypeNotUsed(connection, cOtherContentTypeGUID, unused, "delete")) << unused.Message;
  // A quote in the GUID stays inside its value: it never matches the stored item. (The
  // MySQL connection escapes it with a backslash, which its filter check then refuses.)
  ZEN_Result quoted;
  AssertLifeCycleDefinitionNotUsed(connection, "x' or '1'='1", quoted, "delete");
  EXPECT_NE(quoted.Message, lifeCycle.Message);
}

TEST_P(BusinessChecksTest, RevisionIDsAndParameterHRIDsAreChecked) {
  if (!StoreReady()) return;
  struct TCase {
    const char* Name;
    std::string RevisionId;
    std::vector<std::string> Levels, Separators, Parameters;
    bool CheckId;
    std::string Message;  // empty: passes
  };
  const TCase cases[] = {
      {"plain", "1.A", {"1", "A"}, {"."}, {"a", "b"}, true, ""},
      {"empty separator", "1A", {"1", "A"}, {""}, {}, true, ""},
      {"slash", "1/A", {"1", "A"}, {"/"}, {}, true, "Invalid revision ID.\nThe following characters are not permitted: /"},
      {"empty ID", "", {"1"}, {}, {}, true, "Invalid revision ID."},
      {"no levels", "1", {}, {}, {}, true, "Invalid revision ID."},
      {"empty level", "1", {""}, {}, {}, true, "Invalid revision ID level."},
      {"bad separator", "1:2", {"1", "2"}, {":"}, {}, false, ""},
      {"bad separator checked", "12", {"1", "2"}, {"|<"}, {}, true,
       "Invalid revision ID separator.\nThe following characters are not permitted: |<"},
      {"parameters differing in case", "1", {"1"}, {}, {"Width", "width"}, false,
       "Duplicate item revision parameter HRID."},
      {"two empty parameter HRIDs", "1", {"1"}, {}, {"", ""}, true, "Duplicate item revision parameter HRID."},
  };
  for (const TCase& c : cases) {
    ZEN_ItemRevision revision;
    revision.RevisionId = c.RevisionId;
    for (const std::string& l : c.Levels) revision.RevisionIdLevels.Add(l);
    for (const std::string& s : c.Separators) revision.RevisionIdSeparators.Add(s);
    for (const std::string& hrid : c.Parameters) {
      auto p = std::make_unique<ZEN_ItemRevisionParameter>();
      p->HRID = hrid;
      revision.RevisionParameters.Add(p.release());
    }
    ZEN_Result result;
    const bool passed = ValidateItemRevision(Request->Connection(), revision, result, c.CheckId);
    EXPECT_EQ(passed, c.Message.empty()) << c.Name;
    if (!c.Message.empty()) {
      EXPECT_EQ(result.Message, c.Message) << c.Name;
    }
  }
}

// A file store that records the folders it was asked to clear.
class TRecordingStorage : public TTestFolderStorage {
 public:
  void ClearFolder(const std::string& AFolder, ZEN_Result& AResult) override {
    Cleared.push_back(AFolder);
    AResult.Success = true;
  }
  std::vector<std::string> Cleared;
};

TEST_P(BusinessChecksTest, ARevisionsStoredFoldersAreClearedAndFailuresOnlyLogged) {
  if (!StoreReady()) return;
  auto storage = std::make_unique<TRecordingStorage>();
  storage->Folder = Fixture->StorageFolder;
  TRecordingStorage& recorded = *storage;
  Fixture->Manager->SetFileStorage(std::move(storage));
  ZEN_ItemRevision revision;
  revision.GUID = "4E510000-0000-4000-8000-000000000001";
  revision.HRID = "A/..";
  DeleteItemRevisionFiles(*Request, revision);
  EXPECT_EQ(recorded.Cleared, (std::vector<std::string>{"ItemRevisions/A%2F..",
                                                         "Images/ItemRevisions/4E510000-0000-4000-8000-000000000001"}));

  // An HRID of ".." names no parent folder; a GUID that is not one names no image folder.
  recorded.Cleared.clear();
  revision.HRID = "..";
  revision.GUID = "../../etc";
  DeleteItemRevisionFiles(*Request, revision);
  EXPECT_EQ(recorded.Cleared, std::vector<std::string>{"ItemRevisions/%2E%2E"});

  // A failure is logged and goes no further.
  recorded.Cleared.clear();
  revision.HRID.clear();
  TLogCapture log;
  EXPECT_NO_THROW(DeleteItemRevisionFiles(*Request, revision));
  EXPECT_TRUE(recorded.Cleared.empty());
  EXPECT_EQ(log.Recorder->Count(llError, "Failed to delete item revision files"), 1);
}

struct TGrant {
  std::string Session, GUID;
  int32_t Rights;
};
std::vector<TGrant> gGrants;

TEST_P(BusinessChecksTest, PublicAccessIsGrantedOnlyThroughTheInstalledGrant) {
  if (!StoreReady()) return;
  gGrants.clear();
  SetPublicAccessGrant(nullptr);
  EXPECT_NO_THROW(GrantToPublic(*Request, cLifeCycleGUID, cPublicAccessRights));
  EXPECT_TRUE(gGrants.empty());

  SetPublicAccessGrant([](const std::string& ASession, const std::string& AGUID, int32_t ARights) {
    gGrants.push_back({ASession, AGUID, ARights});
  });
  std::string ignored;
  Request->AuthenticateSession("SESSION-1", ignored);
  GrantToPublic(*Request, cLifeCycleGUID, cPublicAccessRights);
  ASSERT_EQ(gGrants.size(), 1u);
  EXPECT_EQ(gGrants[0].Session, "SESSION-1");
  EXPECT_EQ(gGrants[0].GUID, cLifeCycleGUID);
  EXPECT_EQ(gGrants[0].Rights, 15);

  SetPublicAccessGrant([](const std::string&, const std::string&, int32_t) {
    throw Exception("Remote error: refused (http://127.0.0.1:1/security)");
  });
  EXPECT_THROW(GrantToPublic(*Request, cLifeCycleGUID, cPublicAccessRights), std::exception);
  SetPublicAccessGrant(nullptr);
}

// A name holding a control character gets the name rule's own message, before any check
// quotes the name into a filter (which would refuse it with a message of its own); the
// all-zero GUID is no GUID a new object may take. Nothing is stored.
TEST_P(BusinessChecksTest, NamesWithControlCharactersAndTheZeroGUIDGetTheirRulesMessages) {
  if (!StoreReady()) return;
  auto folder = [](const std::string& AHRID, const std::string& AGUID = {}) {
    auto f = std::make_unique<ZEN_Folder>();
    f->GUID = AGUID;
    f->HRID = AHRID;
    f->FolderTypeGUID = cFolderTypeGUID;
    f->ParentFolderGUID = cRootFolderGUID;
    return f;
  };
  auto item = [](const std::string& AHRID, const std::string& ARevisionId, const std::string& AGUID = {}) {
    auto i = std::make_unique<ZEN_Item>();
    i->GUID = AGUID;
    i->HRID = AHRID;
    i->FolderGUID = cRootFolderGUID;
    i->ContentTypeGUID = cContentTypeGUID;
    i->LifeCycleDefinitionGUID = cLifeCycleGUID;
    i->RevisionNamingSchemeGUID = cSchemeGUID;
    auto revision = std::make_unique<ZEN_ItemRevision>();
    revision->RevisionId = ARevisionId;
    revision->RevisionIdLevels.Add(ARevisionId);
    i->Revisions.Add(revision.release());
    return i;
  };
  const std::string control = "\nControl characters are not permitted.";
  const std::string zero = "00000000-0000-0000-0000-000000000000";
  struct TCase {
    const char* Name;
    TZEN_Class Class;
    std::function<std::unique_ptr<ZEN_Object>()> Make;
    std::string Message;
  };
  const std::vector<TCase> cases = {
      {"folder HRID with \\x01", ZEN_Folder::Descriptor(), [&] { return folder("Bad\x01Name"); },
       "Invalid folder HRID." + control},
      {"folder HRID with a zero byte", ZEN_Folder::Descriptor(),
       [&] { return folder(std::string("Bad\0Name", 8)); }, "Invalid folder HRID." + control},
      {"item HRID with \\x1b", ZEN_Item::Descriptor(), [&] { return item("ITEM\x1b[2J", "1"); },
       "Invalid item HRID." + control},
      {"revision ID with \\x02", ZEN_Item::Descriptor(), [&] { return item("ITEM-R", "1\x02"); },
       "Invalid revision ID." + control},
      {"folder with the all-zero GUID", ZEN_Folder::Descriptor(), [&] { return folder("Zero", zero); },
       "Invalid " + ZEN_Folder::Descriptor()->Caption() + " GUID."},
      {"item with the all-zero GUID", ZEN_Item::Descriptor(), [&] { return item("ZERO", "1", zero); },
       "Invalid " + ZEN_Item::Descriptor()->Caption() + " GUID."},
  };
  for (const TCase& c : cases) {
    const TWriteOutcome added = Add(c.Class, c.Make());
    EXPECT_FALSE(added.Success) << c.Name;
    EXPECT_EQ(added.Message, c.Message) << c.Name;
  }
  EXPECT_EQ(StoredCount(ZEN_Folder::Descriptor(), "GUID = '" + zero + "'"), 0);
  EXPECT_EQ(StoredCount(ZEN_Item::Descriptor(), "GUID = '" + zero + "'"), 0);
  EXPECT_EQ(StoredCount(ZEN_Item::Descriptor(), "HRID LIKE 'ITEM%' OR HRID = 'ZERO'"), 0);
  // Tab, CR and LF are not control characters to the rule: such an item is taken as before.
  const TWriteOutcome tab = Add(ZEN_Item::Descriptor(), item("TAB\tITEM", "1"));
  EXPECT_TRUE(tab.Success) << tab.Message;
}

INSTANTIATE_TEST_SUITE_P(Engines, BusinessChecksTest, ::testing::Values(TStoreEngine::Firebird, TStoreEngine::MySQL),
                         EngineTestName);

}  // namespace
}  // namespace quarn
