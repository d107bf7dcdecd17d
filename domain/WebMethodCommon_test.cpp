// The shared business checks: usage of definitions by items, revision IDs and parameter
// HRIDs, the removal of a revision's stored folders, and the grant of public access, which
// does nothing until the outside-services layer installs it and lets its failure through.
#include "domain/WebMethodCommon.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/SystemExceptions.h"
#include "tests/support/BusinessRuleStores.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SerialForms.h"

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
  PublicAccessGrantHook = nullptr;
  EXPECT_NO_THROW(GrantToPublic(*Request, cLifeCycleGUID, cPublicAccessRights));
  EXPECT_TRUE(gGrants.empty());

  PublicAccessGrantHook = [](const std::string& ASession, const std::string& AGUID, int32_t ARights) {
    gGrants.push_back({ASession, AGUID, ARights});
  };
  std::string ignored;
  Request->AuthenticateSession("SESSION-1", ignored);
  GrantToPublic(*Request, cLifeCycleGUID, cPublicAccessRights);
  ASSERT_EQ(gGrants.size(), 1u);
  EXPECT_EQ(gGrants[0].Session, "SESSION-1");
  EXPECT_EQ(gGrants[0].GUID, cLifeCycleGUID);
  EXPECT_EQ(gGrants[0].Rights, 15);

  PublicAccessGrantHook = [](const std::string&, const std::string&, int32_t) {
    throw Exception("Remote error: refused (http://127.0.0.1:1/security)");
  };
  EXPECT_THROW(GrantToPublic(*Request, cLifeCycleGUID, cPublicAccessRights), std::exception);
  PublicAccessGrantHook = nullptr;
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
  // Tab, CR, LF, DEL, NEL and the line separator are refused as the other control characters
  // are, in folder, item and revision names alike (a name holding one can never be found by
  // a filter); a name with other letters beyond ASCII is taken.
  const std::vector<std::pair<const char*, std::string>> breaks = {
      {"TAB", "A\tB"}, {"CR", "A\rB"}, {"LF", "A\nB"}, {"DEL", "A\x7f" "B"},
      {"U+0085", "A\xc2\x85" "B"}, {"U+2028", "A\xe2\x80\xa8" "B"}};
  for (const auto& [name, text] : breaks) {
    const TWriteOutcome folderAdded = Add(ZEN_Folder::Descriptor(), folder("Folder" + text));
    EXPECT_FALSE(folderAdded.Success) << name;
    EXPECT_EQ(folderAdded.Message, "Invalid folder HRID." + control) << name;
    const TWriteOutcome itemAdded = Add(ZEN_Item::Descriptor(), item("ITEM" + text, "1"));
    EXPECT_EQ(itemAdded.Message, "Invalid item HRID." + control) << name;
    const TWriteOutcome revisionAdded = Add(ZEN_Item::Descriptor(), item("ITEM-BREAK", "1" + text));
    EXPECT_EQ(revisionAdded.Message, "Invalid revision ID." + control) << name;
  }
  EXPECT_EQ(StoredCount(ZEN_Folder::Descriptor(), "HRID LIKE 'Folder%'"), 0);
  EXPECT_EQ(StoredCount(ZEN_Item::Descriptor(), "HRID LIKE 'ITEM%'"), 0);
  const TWriteOutcome letters = Add(ZEN_Item::Descriptor(), item("ITEM-\xc3\xa9t\xc3\xa9\xe2\x80\x94", "1"));
  EXPECT_TRUE(letters.Success) << letters.Message;
}

// The name rules are for a name being written: an object stored under older rules (a blank at
// the end of its name, a private-use character in its shared name) can still be changed in its
// other members, as long as the update keeps the stored name; a new name still meets the rules.
TEST_P(BusinessChecksTest, AnUpdateThatKeepsAStoredNameIsNotRefusedForIt) {
  if (!StoreReady()) return;
  const std::string guid = "0DD00000-0000-4000-8000-000000000001";
  const std::string oldName = "Old name ";
  const std::string oldShared = "Shared \xee\x80\x80";  // U+E000, private use
  {
    ZEN_ObjectList stored(true);
    auto folder = std::make_unique<ZEN_Folder>();
    folder->GUID = guid;
    folder->HRID = oldName;
    folder->SharedName = oldShared;
    folder->FolderTypeGUID = cFolderTypeGUID;
    folder->ParentFolderGUID = cRootFolderGUID;
    stored.Add(folder.release());
    WriteStoredObjects(stored);
  }
  struct TCase {
    const char* Name;
    std::string HRID, SharedName, Description;
    std::string Message;  // empty: stored
  };
  const std::vector<TCase> cases = {
      {"a description change keeping both names", oldName, oldShared, "changed", ""},
      {"a new HRID that breaks the rules", "New name ", oldShared, "again",
       "Invalid folder HRID.\nBlanks at the start or end of a name are not permitted."},
      {"a new shared name that breaks the rules", oldName, "Other \xee\x80\x80", "again",
       "Invalid folder shared name.\nPrivate-use, unassigned, format and noncharacters are not permitted."},
      {"a new HRID that meets them, the old shared name kept", "New name", oldShared, "renamed", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto update = StoredObject<ZEN_Folder>(guid);
    ASSERT_TRUE(update);
    update->HRID = c.HRID;
    update->SharedName = c.SharedName;
    update->Description = c.Description;
    const TWriteOutcome updated = Update(ZEN_Folder::Descriptor(), std::move(update));
    EXPECT_EQ(updated.Success, c.Message.empty()) << updated.Message;
    if (!c.Message.empty()) {
      EXPECT_EQ(updated.Message, c.Message);
    }
  }
  const auto stored = StoredObject<ZEN_Folder>(guid);
  EXPECT_EQ(stored->HRID, "New name");
  EXPECT_EQ(stored->SharedName, oldShared);
  EXPECT_EQ(stored->Description, "renamed");
}

std::unique_ptr<ZEN_Item> NewItem(const std::string& AHRID, const std::string& ARevisionId) {
  auto item = std::make_unique<ZEN_Item>();
  item->HRID = AHRID;
  item->FolderGUID = cRootFolderGUID;
  item->ContentTypeGUID = cContentTypeGUID;
  item->LifeCycleDefinitionGUID = cLifeCycleGUID;
  item->RevisionNamingSchemeGUID = cSchemeGUID;
  auto revision = std::make_unique<ZEN_ItemRevision>();
  revision->RevisionId = ARevisionId;
  revision->RevisionIdLevels.Add(ARevisionId);
  item->Revisions.Add(revision.release());
  return item;
}

std::unique_ptr<ZEN_Folder> NewFolder(const std::string& AHRID, const std::string& AGUID = {}) {
  auto folder = std::make_unique<ZEN_Folder>();
  folder->GUID = AGUID;
  folder->HRID = AHRID;
  folder->FolderTypeGUID = cFolderTypeGUID;
  folder->ParentFolderGUID = cRootFolderGUID;
  return folder;
}

// Item "A-1" revision "2" and item "A" revision "1-2" would both be revision "A-1-2", whose
// released files lie under that name: the second add is refused, whichever way it comes (a
// new item, a new revision of an item), and nothing of it is stored.
TEST_P(BusinessChecksTest, TwoRevisionsNeverShareAnHRID) {
  if (!StoreReady()) return;
  const TWriteOutcome first = Add(ZEN_Item::Descriptor(), NewItem("A-1", "2"));
  ASSERT_TRUE(first.Success) << first.Message;
  const TWriteOutcome second = Add(ZEN_Item::Descriptor(), NewItem("A", "1-2"));
  EXPECT_FALSE(second.Success);
  EXPECT_EQ(second.Message, "Duplicate item revision HRID.");
  EXPECT_EQ(StoredCount(ZEN_Item::Descriptor(), TSqlCondition::Equal("HRID", "A")), 0);
  EXPECT_EQ(StoredCount(ZEN_ItemRevision::Descriptor(), TSqlCondition::Equal("HRID", "A-1-2")), 1);

  // Item "B" first, then a revision "1-2" of it would be "B-1-2", the revision of item "B-1".
  const TWriteOutcome b = Add(ZEN_Item::Descriptor(), NewItem("B", "1"));
  ASSERT_TRUE(b.Success) << b.Message;
  const TWriteOutcome b1 = Add(ZEN_Item::Descriptor(), NewItem("B-1", "2"));
  ASSERT_TRUE(b1.Success) << b1.Message;
  auto revision = std::make_unique<ZEN_ItemRevision>();
  revision->ItemGUID = b.GUID;
  revision->RevisionId = "1-2";
  revision->RevisionIdLevels.Add("1-2");
  const TWriteOutcome added = Add(ZEN_ItemRevision::Descriptor(), std::move(revision));
  EXPECT_FALSE(added.Success);
  EXPECT_EQ(added.Message, "Duplicate item revision HRID.");
  EXPECT_EQ(StoredCount(ZEN_ItemRevision::Descriptor(), TSqlCondition::Equal("HRID", "B-1-2")), 1);
  EXPECT_EQ(StoredCount(ZEN_ItemRevision::Descriptor(), TSqlCondition::Equal("ItemGUID", b.GUID)), 1);
}

// A text longer than its column is refused with the member's name and bound, on add and on
// update, before the engine sees it; the bound counts characters, not bytes; nothing changes.
TEST_P(BusinessChecksTest, TextsLongerThanTheirColumnsNameTheMemberAndItsBound) {
  if (!StoreReady()) return;
  const std::string twoByte = "\xc3\xa9";  // one character, two bytes
  std::string atBound;
  for (int i = 0; i < 2000; ++i) atBound += twoByte;
  struct TCase {
    const char* Name;
    std::function<std::unique_ptr<ZEN_Object>()> Make;
    TZEN_Class Class;
    std::string Message;  // empty: stored
  };
  const std::vector<TCase> cases = {
      {"a folder's Description of 70,000 characters",
       [] {
         auto f = NewFolder("Long description");
         f->Description = std::string(70000, 'd');
         return std::unique_ptr<ZEN_Object>(std::move(f));
       },
       ZEN_Folder::Descriptor(), "Description is longer than 2000 characters."},
      {"an item's Description of 2,001 characters",
       [] {
         auto i = NewItem("LONG-DESC", "1");
         i->Description = std::string(2001, 'd');
         return std::unique_ptr<ZEN_Object>(std::move(i));
       },
       ZEN_Item::Descriptor(), "Description is longer than 2000 characters."},
      {"an item's Description of 2,000 two-byte characters",
       [&] {
         auto i = NewItem("FULL-DESC", "1");
         i->Description = atBound;
         return std::unique_ptr<ZEN_Object>(std::move(i));
       },
       ZEN_Item::Descriptor(), ""},
      {"a folder HRID of 256 characters",
       [] { return std::unique_ptr<ZEN_Object>(NewFolder(std::string(256, 'h'))); }, ZEN_Folder::Descriptor(),
       "HRID is longer than 255 characters."},
      {"a revision's Comment of 2,001 characters",
       [] {
         auto i = NewItem("LONG-COMMENT", "1");
         i->Revisions.GetItems(0)->Comment = std::string(2001, 'c');
         return std::unique_ptr<ZEN_Object>(std::move(i));
       },
       ZEN_Item::Descriptor(), "Comment is longer than 2000 characters."},
  };
  for (const TCase& c : cases) {
    const TWriteOutcome added = Add(c.Class, c.Make());
    EXPECT_EQ(added.Success, c.Message.empty()) << c.Name << ": " << added.Message;
    if (!c.Message.empty()) {
      EXPECT_EQ(added.Message, c.Message) << c.Name;
    }
  }
  EXPECT_EQ(StoredCount(ZEN_Item::Descriptor(), TSqlCondition::Equal("HRID", "LONG-DESC")), 0);
  EXPECT_EQ(StoredCount(ZEN_Item::Descriptor(), TSqlCondition::Equal("HRID", "LONG-COMMENT")), 0);
  EXPECT_EQ(StoredCount(ZEN_ItemRevision::Descriptor(), TSqlCondition::Equal("HRID", "LONG-COMMENT-1")), 0);
  EXPECT_EQ(StoredCount(ZEN_Folder::Descriptor(), TSqlCondition::Equal("HRID", "Long description")), 0);

  // An update likewise; the stored row keeps its text.
  const TWriteOutcome folder = Add(ZEN_Folder::Descriptor(), NewFolder("Short"));
  ASSERT_TRUE(folder.Success) << folder.Message;
  auto stored = StoredObject<ZEN_Folder>(folder.GUID);
  ASSERT_TRUE(stored);
  stored->Description = std::string(70000, 'x');
  const TWriteOutcome updated = Update(ZEN_Folder::Descriptor(), std::move(stored));
  EXPECT_FALSE(updated.Success);
  EXPECT_EQ(updated.Message, "Description is longer than 2000 characters.");
  EXPECT_EQ(StoredObject<ZEN_Folder>(folder.GUID)->Description, "");
}

// An update never answers success without its change: a member the update does not write
// (the HRID of an item, what an item or a revision was made with) is refused when changed,
// and stays as stored; sent unchanged (a GUID in other letters is the same GUID) the update
// goes through.
TEST_P(BusinessChecksTest, AnUpdateOfAMemberItDoesNotWriteIsRefused) {
  if (!StoreReady()) return;
  const TWriteOutcome item = Add(ZEN_Item::Descriptor(), NewItem("KEPT", "1"));
  ASSERT_TRUE(item.Success) << item.Message;
  const std::string itemCaption = ZEN_Item::Descriptor()->Caption();
  const std::string revisionCaption = ZEN_ItemRevision::Descriptor()->Caption();
  ZEN_ObjectList revisions(true);
  ZEN_GetResult read;
  Request->Connection().GetObjects(TSqlCondition::Equal("ItemGUID", item.GUID), ZEN_ItemRevision::Descriptor(),
                                   revisions, read, 0, 0);
  ASSERT_EQ(revisions.Count(), 1) << read.Message;
  const std::string revisionGUID = revisions.GetItems(0)->GUID;
  struct TCase {
    const char* Name;
    TZEN_Class Class;
    std::function<std::unique_ptr<ZEN_Object>()> Make;
    std::string Message;  // empty: stored
  };
  const std::vector<TCase> cases = {
      {"a new item HRID", ZEN_Item::Descriptor(),
       [&] {
         auto i = StoredObject<ZEN_Item>(item.GUID);
         i->HRID = "RENAMED";
         return std::unique_ptr<ZEN_Object>(std::move(i));
       },
       "HRID of " + itemCaption + " cannot be changed."},
      {"another content type", ZEN_Item::Descriptor(),
       [&] {
         auto i = StoredObject<ZEN_Item>(item.GUID);
         i->ContentTypeGUID = cOtherContentTypeGUID;
         return std::unique_ptr<ZEN_Object>(std::move(i));
       },
       "ContentTypeGUID of " + itemCaption + " cannot be changed."},
      {"a new revision HRID", ZEN_ItemRevision::Descriptor(),
       [&] {
         auto r = StoredObject<ZEN_ItemRevision>(revisionGUID);
         r->HRID = "KEPT-9";
         return std::unique_ptr<ZEN_Object>(std::move(r));
       },
       "HRID of " + revisionCaption + " cannot be changed."},
      {"another revision ID", ZEN_ItemRevision::Descriptor(),
       [&] {
         auto r = StoredObject<ZEN_ItemRevision>(revisionGUID);
         r->RevisionId = "9";
         return std::unique_ptr<ZEN_Object>(std::move(r));
       },
       "RevisionId of " + revisionCaption + " cannot be changed."},
      {"the item unchanged but its description", ZEN_Item::Descriptor(),
       [&] {
         auto i = StoredObject<ZEN_Item>(item.GUID);
         i->Description = "changed";
         return std::unique_ptr<ZEN_Object>(std::move(i));
       },
       ""},
      {"the revision with its item GUID in lower case", ZEN_ItemRevision::Descriptor(),
       [&] {
         auto r = StoredObject<ZEN_ItemRevision>(revisionGUID);
         r->ItemGUID = LowerCase(r->ItemGUID);
         r->Description = "changed again";
         return std::unique_ptr<ZEN_Object>(std::move(r));
       },
       ""},
  };
  for (const TCase& c : cases) {
    const TWriteOutcome updated = Update(c.Class, c.Make());
    EXPECT_EQ(updated.Success, c.Message.empty()) << c.Name << ": " << updated.Message;
    if (!c.Message.empty()) {
      EXPECT_EQ(updated.Message, c.Message) << c.Name;
    }
  }
  const auto stored = StoredObject<ZEN_Item>(item.GUID);
  EXPECT_EQ(stored->HRID, "KEPT");
  EXPECT_EQ(stored->ContentTypeGUID, cContentTypeGUID);
  EXPECT_EQ(stored->Description, "changed");
  EXPECT_EQ(StoredObject<ZEN_ItemRevision>(revisionGUID)->HRID, "KEPT-1");
  EXPECT_EQ(StoredObject<ZEN_ItemRevision>(revisionGUID)->Description, "changed again");
}

// GUIDs are kept in one form, upper case as the server makes them: an object's own GUID and
// its references, as a client sends them in any case; so two objects never differ only in
// the case of their GUID.
TEST_P(BusinessChecksTest, GUIDsAreStoredInUpperCase) {
  if (!StoreReady()) return;
  const std::string lower = "7a5e0000-0000-4000-8000-00000000abcd";
  auto folder = NewFolder("Lower GUID", lower);
  folder->ParentFolderGUID = LowerCase(std::string(cRootFolderGUID));
  folder->FolderTypeGUID = LowerCase(std::string(cFolderTypeGUID));
  const TWriteOutcome added = Add(ZEN_Folder::Descriptor(), std::move(folder));
  ASSERT_TRUE(added.Success) << added.Message;
  EXPECT_EQ(added.GUID, UpperCase(lower));
  const auto stored = StoredObject<ZEN_Folder>(UpperCase(lower));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->ParentFolderGUID, cRootFolderGUID);
  EXPECT_EQ(stored->FolderTypeGUID, cFolderTypeGUID);
  EXPECT_EQ(stored->GUID, UpperCase(lower));

  // The same GUID in the other case is the same object.
  const TWriteOutcome again = Add(ZEN_Folder::Descriptor(), NewFolder("Upper GUID", UpperCase(lower)));
  EXPECT_FALSE(again.Success);
  EXPECT_EQ(again.Message, "Duplicate " + ZEN_Folder::Descriptor()->Caption() + " GUID.");
  // An item and its first revision with lower-case GUIDs and references.
  auto item = NewItem("LOWER", "1");
  item->GUID = "7a5e0000-0000-4000-8000-00000000beef";
  item->FolderGUID = lower;
  item->ContentTypeGUID = LowerCase(std::string(cContentTypeGUID));
  item->Revisions.GetItems(0)->GUID = "7a5e0000-0000-4000-8000-00000000cafe";
  const TWriteOutcome itemAdded = Add(ZEN_Item::Descriptor(), std::move(item));
  ASSERT_TRUE(itemAdded.Success) << itemAdded.Message;
  const auto storedItem = StoredObject<ZEN_Item>("7A5E0000-0000-4000-8000-00000000BEEF");
  ASSERT_TRUE(storedItem);
  EXPECT_EQ(storedItem->FolderGUID, UpperCase(lower));
  EXPECT_EQ(storedItem->ContentTypeGUID, cContentTypeGUID);
  const auto storedRevision = StoredObject<ZEN_ItemRevision>("7A5E0000-0000-4000-8000-00000000CAFE");
  ASSERT_TRUE(storedRevision);
  EXPECT_EQ(storedRevision->ItemGUID, "7A5E0000-0000-4000-8000-00000000BEEF");
  // An update and a delete by the lower-case GUID reach the stored object.
  auto renamed = StoredObject<ZEN_Folder>(UpperCase(lower));
  renamed->GUID = lower;
  renamed->Description = "found";
  const TWriteOutcome updated = Update(ZEN_Folder::Descriptor(), std::move(renamed));
  EXPECT_TRUE(updated.Success) << updated.Message;
  EXPECT_EQ(StoredObject<ZEN_Folder>(UpperCase(lower))->Description, "found");
}

// ---------------------------------------------------------------------------------------
// What a caller sends is kept or refused: child lists of updates, the first revision's
// parameters, the members only the server writes. The updates come as the two wire forms
// read them (a JSON object, an XML element), so that a list left out is told from one sent
// empty.

enum class TWireForm { Json, Xml };

const char* FormName(TWireForm AForm) { return AForm == TWireForm::Json ? "JSON" : "XML"; }

// An update as a client sends it after a read: the object in the text of the form, without
// the empty lists named in ALeftOut (the others stay in it, sent empty), read back as the
// form's reader reads a request.
template <class T>
std::unique_ptr<ZEN_Object> Echoed(TWireForm AForm, T& AObject, const std::vector<std::string>& ALeftOut) {
  std::string text = AForm == TWireForm::Json ? ToJSON(AObject) : ToXML(AObject, "item");
  for (const std::string& list : ALeftOut) {
    const std::string piece = AForm == TWireForm::Json ? ",\"" + list + "\":[]" : "<" + list + " />";
    const size_t at = text.find(piece);
    EXPECT_NE(at, std::string::npos) << piece << " in " << text;
    if (at != std::string::npos) text.erase(at, piece.size());
  }
  auto object = std::make_unique<T>();
  if (AForm == TWireForm::Json)
    FromJSON(*object, text);
  else
    FromXML(*object, text);
  return object;
}

std::unique_ptr<ZEN_ItemRevisionParameter> NewRevisionParameter(const std::string& AHRID, const std::string& AValue) {
  auto parameter = std::make_unique<ZEN_ItemRevisionParameter>();
  parameter->HRID = AHRID;
  parameter->ParameterValue = AValue;
  return parameter;
}

// The GUID of the only revision of the item.
std::string OnlyRevisionGUID(const std::string& AItemGUID) {
  TActionRequest reader;
  reader.SetAccessControl(std::make_unique<TAccessControl_None>(true));
  ZEN_ObjectList revisions(true);
  ZEN_GetResult read;
  reader.Connection().GetObjects(TSqlCondition::Equal("ItemGUID", AItemGUID), ZEN_ItemRevision::Descriptor(),
                                 revisions, read, 0, 0);
  return revisions.Count() == 1 ? revisions.GetItems(0)->GUID : std::string();
}

int StoredChildren(TZEN_Class AClass, const char* AOwnerColumn, const std::string& AOwnerGUID) {
  return StoredCount(AClass, TSqlCondition::Equal(AOwnerColumn, AOwnerGUID));
}

TEST_P(BusinessChecksTest, TheFirstRevisionKeepsTheParametersItCameWith) {
  if (!StoreReady()) return;
  auto item = NewItem("WITHPARAMS", "1");
  ZEN_ItemRevision& revision = *item->Revisions.GetItems(0);
  revision.RevisionParameters.Add(NewRevisionParameter("Part No.", "PN-1").release());
  revision.RevisionParameters.Add(NewRevisionParameter("Voltage", "5V").release());
  const TWriteOutcome added = Add(ZEN_Item::Descriptor(), std::move(item));
  ASSERT_TRUE(added.Success) << added.Message;
  const std::string revisionGUID = OnlyRevisionGUID(added.GUID);
  ASSERT_FALSE(revisionGUID.empty());
  ZEN_ObjectList parameters(true);
  ZEN_GetResult read;
  Request->Connection().GetObjects(TSqlCondition::Equal("ItemRevisionGUID", revisionGUID),
                                   ZEN_ItemRevisionParameter::Descriptor(), parameters, read, 0, 0);
  ASSERT_EQ(parameters.Count(), 2) << read.Message;
  std::set<std::string> values;
  for (const ZEN_Object* p : parameters) values.insert(static_cast<const ZEN_ItemRevisionParameter*>(p)->ParameterValue);
  EXPECT_EQ(values, (std::set<std::string>{"PN-1", "5V"}));

  // Two parameters of one name refuse the whole add: no item, no revision, no parameter.
  auto twice = NewItem("TWICEPARAMS", "1");
  twice->Revisions.GetItems(0)->RevisionParameters.Add(NewRevisionParameter("Part No.", "a").release());
  twice->Revisions.GetItems(0)->RevisionParameters.Add(NewRevisionParameter("part no.", "b").release());
  const TWriteOutcome refused = Add(ZEN_Item::Descriptor(), std::move(twice));
  EXPECT_FALSE(refused.Success);
  EXPECT_EQ(refused.Message, "Duplicate item revision parameter HRID.");
  EXPECT_EQ(StoredCount(ZEN_Item::Descriptor(), TSqlCondition::Equal("HRID", "TWICEPARAMS")), 0);
  EXPECT_EQ(StoredCount(ZEN_ItemRevisionParameter::Descriptor(), TSqlCondition::Equal("ParameterValue", "a")), 0);
}

TEST_P(BusinessChecksTest, AChildListLeftOutOfAnUpdateIsKeptAndOneSentEmptyIsCleared) {
  if (!StoreReady()) return;
  struct TCase {
    TWireForm Form;
    bool Sent;  // the list sent empty, else left out
    int Kept;   // the children stored after the update
  };
  const std::vector<TCase> cases = {
      {TWireForm::Json, false, 1}, {TWireForm::Xml, false, 1}, {TWireForm::Json, true, 0}, {TWireForm::Xml, true, 0}};
  int round = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(FormName(c.Form)) + (c.Sent ? " with the list sent empty" : " without the list"));
    const std::string n = std::to_string(++round);
    // A revision and a folder, each with one parameter.
    auto item = NewItem("KEEPS" + n, "1");
    item->Revisions.GetItems(0)->RevisionParameters.Add(NewRevisionParameter("Part No.", "PN-" + n).release());
    const TWriteOutcome added = Add(ZEN_Item::Descriptor(), std::move(item));
    ASSERT_TRUE(added.Success) << added.Message;
    const std::string revision = OnlyRevisionGUID(added.GUID);
    ASSERT_EQ(StoredChildren(ZEN_ItemRevisionParameter::Descriptor(), "ItemRevisionGUID", revision), 1);
    auto folder = NewFolder("Keeps " + n);
    auto folderParameter = std::make_unique<ZEN_FolderParameter>();
    folderParameter->HRID = "Owner";
    folderParameter->DefaultValue = "lab";
    folder->FolderParameters.Add(folderParameter.release());
    const TWriteOutcome folderAdded = Add(ZEN_Folder::Descriptor(), std::move(folder));
    ASSERT_TRUE(folderAdded.Success) << folderAdded.Message;
    ASSERT_EQ(StoredChildren(ZEN_FolderParameter::Descriptor(), "FolderGUID", folderAdded.GUID), 1);

    const auto leftOut = [&](const char* AList) { return c.Sent ? std::vector<std::string>{} : std::vector<std::string>{AList}; };
    auto storedRevision = StoredObject<ZEN_ItemRevision>(revision);
    storedRevision->Description = "changed";
    const TWriteOutcome revisionUpdated =
        Update(ZEN_ItemRevision::Descriptor(), Echoed(c.Form, *storedRevision, leftOut("RevisionParameters")));
    EXPECT_TRUE(revisionUpdated.Success) << revisionUpdated.Message;
    EXPECT_EQ(StoredObject<ZEN_ItemRevision>(revision)->Description, "changed");
    EXPECT_EQ(StoredChildren(ZEN_ItemRevisionParameter::Descriptor(), "ItemRevisionGUID", revision), c.Kept);

    auto storedFolder = StoredObject<ZEN_Folder>(folderAdded.GUID);
    storedFolder->Description = "changed";
    const TWriteOutcome folderUpdated =
        Update(ZEN_Folder::Descriptor(), Echoed(c.Form, *storedFolder, leftOut("FolderParameters")));
    EXPECT_TRUE(folderUpdated.Success) << folderUpdated.Message;
    EXPECT_EQ(StoredObject<ZEN_Folder>(folderAdded.GUID)->Description, "changed");
    EXPECT_EQ(StoredChildren(ZEN_FolderParameter::Descriptor(), "FolderGUID", folderAdded.GUID), c.Kept);
  }
}

TEST_P(BusinessChecksTest, ADefinitionAndASchemeKeepTheListsAnUpdateLeavesOut) {
  if (!StoreReady()) return;
  // A scheme of one level tied to a content type.
  auto scheme = std::make_unique<ZEN_RevisionNamingScheme>();
  scheme->HRID = "Kept scheme";
  scheme->ItemRevisionSeparator = ".";
  auto level = std::make_unique<ZEN_RevisionNameLevel>();
  level->HRID = "Major";
  level->LevelSequence = "1,2,3";
  scheme->Levels.Add(level.release());
  auto schemeLink = std::make_unique<ZEN_ContentTypeLink>();
  schemeLink->ContentTypeGUID = cContentTypeGUID;
  scheme->ContentTypeLinks.Add(schemeLink.release());
  const TWriteOutcome schemeAdded = Add(ZEN_RevisionNamingScheme::Descriptor(), std::move(scheme));
  ASSERT_TRUE(schemeAdded.Success) << schemeAdded.Message;
  // A definition of one stage with two states, a transition and a content type.
  auto definition = std::make_unique<ZEN_LifeCycleDefinition>();
  definition->HRID = "Kept definition";
  auto stage = std::make_unique<ZEN_LifeCycleStage>();
  stage->HRID = "Work";
  for (const char* hrid : {"Draft", "Done"}) {
    auto state = std::make_unique<ZEN_LifeCycleState>();
    state->HRID = hrid;
    state->StateIndex = stage->States.Count();
    stage->States.Add(state.release());
  }
  definition->Stages.Add(stage.release());
  auto transition = std::make_unique<ZEN_LifeCycleStateTransition>();
  transition->HRID = "Finish";
  transition->LifeCycleStateBeforeGUID = "Draft";
  transition->LifeCycleStateAfterGUID = "Done";
  definition->StateTransitions.Add(transition.release());
  auto definitionLink = std::make_unique<ZEN_ContentTypeLink>();
  definitionLink->ContentTypeGUID = cContentTypeGUID;
  definition->ContentTypeLinks.Add(definitionLink.release());
  const TWriteOutcome definitionAdded = Add(ZEN_LifeCycleDefinition::Descriptor(), std::move(definition));
  ASSERT_TRUE(definitionAdded.Success) << definitionAdded.Message;
  const std::string& d = definitionAdded.GUID;
  const auto counts = [&] {
    return std::vector<int>{StoredChildren(ZEN_RevisionNameLevel::Descriptor(), "RevisionNamingSchemeGUID", schemeAdded.GUID),
                            StoredChildren(ZEN_ContentTypeLink::Descriptor(), "ObjectGUID", schemeAdded.GUID),
                            StoredChildren(ZEN_LifeCycleStage::Descriptor(), "LifeCycleDefinitionGUID", d),
                            StoredChildren(ZEN_LifeCycleState::Descriptor(), "LifeCycleDefinitionGUID", d),
                            StoredChildren(ZEN_LifeCycleStateTransition::Descriptor(), "LifeCycleDefinitionGUID", d),
                            StoredChildren(ZEN_ContentTypeLink::Descriptor(), "ObjectGUID", d)};
  };
  ASSERT_EQ(counts(), (std::vector<int>{1, 1, 1, 2, 1, 1}));
  ZEN_ObjectList stages(true);
  ZEN_GetResult read;
  Request->Connection().GetObjects(TSqlCondition::Equal("LifeCycleDefinitionGUID", d), ZEN_LifeCycleStage::Descriptor(),
                                   stages, read, 0, 0);
  ASSERT_EQ(stages.Count(), 1) << read.Message;
  const std::string stageGUID = stages.GetItems(0)->GUID;

  for (const TWireForm form : {TWireForm::Json, TWireForm::Xml}) {
    SCOPED_TRACE(FormName(form));
    auto storedScheme = StoredObject<ZEN_RevisionNamingScheme>(schemeAdded.GUID);
    const TWriteOutcome schemeUpdated = Update(ZEN_RevisionNamingScheme::Descriptor(),
                                               Echoed(form, *storedScheme, {"Levels", "ContentTypeLinks"}));
    EXPECT_TRUE(schemeUpdated.Success) << schemeUpdated.Message;
    // The stage is sent without its states: they stay too.
    auto storedDefinition = StoredObject<ZEN_LifeCycleDefinition>(d);
    storedDefinition->Stages.Add(StoredObject<ZEN_LifeCycleStage>(stageGUID).release());
    const TWriteOutcome definitionUpdated =
        Update(ZEN_LifeCycleDefinition::Descriptor(),
               Echoed(form, *storedDefinition, {"States", "StateTransitions", "ContentTypeLinks"}));
    EXPECT_TRUE(definitionUpdated.Success) << definitionUpdated.Message;
    EXPECT_EQ(counts(), (std::vector<int>{1, 1, 1, 2, 1, 1}));
  }
  // Links sent empty are removed.
  auto storedScheme = StoredObject<ZEN_RevisionNamingScheme>(schemeAdded.GUID);
  const TWriteOutcome unlinked =
      Update(ZEN_RevisionNamingScheme::Descriptor(), Echoed(TWireForm::Json, *storedScheme, {"Levels"}));
  EXPECT_TRUE(unlinked.Success) << unlinked.Message;
  EXPECT_EQ(counts(), (std::vector<int>{1, 0, 1, 2, 1, 1}));
}

// A release date is the release's to write: another one is refused. Who made an object and
// when, and a revision's state, are the stored ones whatever an update sends: the update is
// taken with its other members, and the stored values stay.
TEST_P(BusinessChecksTest, AnUpdateKeepsTheStoredStampsAndStateAndRefusesAnotherReleaseDate) {
  if (!StoreReady()) return;
  const TWriteOutcome item = Add(ZEN_Item::Descriptor(), NewItem("STAMPED", "1"));
  ASSERT_TRUE(item.Success) << item.Message;
  const std::string revision = OnlyRevisionGUID(item.GUID);
  ASSERT_FALSE(revision.empty());
  const std::string caption = ZEN_ItemRevision::Descriptor()->Caption();
  const TWriteOutcome folder = Add(ZEN_Folder::Descriptor(), NewFolder("Stamped"));
  ASSERT_TRUE(folder.Success) << folder.Message;
  const auto storedRevision = StoredObject<ZEN_ItemRevision>(revision);
  const auto storedFolder = StoredObject<ZEN_Folder>(folder.GUID);
  ASSERT_TRUE(storedRevision && storedFolder);
  const std::string someone = "50AE0000-0000-4000-8000-000000000001";
  // The description of the folder or the revision: a member the update writes.
  const auto description = [](ZEN_Object& AObject) -> std::string& {
    if (auto* f = dynamic_cast<ZEN_Folder*>(&AObject)) return f->Description;
    return dynamic_cast<ZEN_ItemRevision&>(AObject).Description;
  };
  struct TCase {
    const char* Name;
    TZEN_Class Class;
    std::function<void(ZEN_Object&)> Change;  // applied to the stored object
    std::string Message;                      // empty: taken
  };
  const std::vector<TCase> cases = {
      {"a release date", ZEN_ItemRevision::Descriptor(),
       [](ZEN_Object& o) { static_cast<ZEN_ItemRevision&>(o).ReleaseDate = EncodeDate(2026, 1, 2); },
       "ReleaseDate of " + caption + " cannot be changed."},
      // However early, a date sent is a value: only a member left out reads as no date.
      {"a release date a millisecond after the zero date", ZEN_ItemRevision::Descriptor(),
       [](ZEN_Object& o) {
         static_cast<ZEN_ItemRevision&>(o).ReleaseDate = XMLToDateTime("1899-12-30T00:00:00.001");
       },
       "ReleaseDate of " + caption + " cannot be changed."},
      {"a release date in the year 1", ZEN_ItemRevision::Descriptor(),
       [](ZEN_Object& o) { static_cast<ZEN_ItemRevision&>(o).ReleaseDate = XMLToDateTime("0001-01-01T00:00:00"); },
       "ReleaseDate of " + caption + " cannot be changed."},
      {"a folder's creation time in the year 1", ZEN_Folder::Descriptor(),
       [&](ZEN_Object& o) {
         o.CreatedAt = XMLToDateTime("0001-01-01T00:00:00");
         description(o) = "created in the year 1";
       },
       ""},
      {"the released state", ZEN_ItemRevision::Descriptor(),
       [&](ZEN_Object& o) {
         static_cast<ZEN_ItemRevision&>(o).LifeCycleStateGUID = cReleasedStateGUID;
         description(o) = "released by an update";
       },
       ""},
      {"a revision's other creation time", ZEN_ItemRevision::Descriptor(),
       [&](ZEN_Object& o) {
         o.CreatedAt = EncodeDate(2001, 1, 1);
         description(o) = "created in 2001";
       },
       ""},
      {"a revision's other creator", ZEN_ItemRevision::Descriptor(),
       [&](ZEN_Object& o) {
         o.CreatedByGUID = someone;
         description(o) = "created by someone";
       },
       ""},
      {"a folder's other creator", ZEN_Folder::Descriptor(),
       [&](ZEN_Object& o) {
         o.CreatedByGUID = someone;
         description(o) = "created by someone";
       },
       ""},
      // The stamp of the last change is the update's own, whatever the client read before.
      {"an older modification stamp", ZEN_Folder::Descriptor(),
       [&](ZEN_Object& o) {
         o.LastModifiedAt = EncodeDate(2001, 1, 1);
         o.LastModifiedByGUID = someone;
       },
       ""},
      {"the revision echoed as read, its state GUID in lower case", ZEN_ItemRevision::Descriptor(),
       [](ZEN_Object& o) {
         auto& r = static_cast<ZEN_ItemRevision&>(o);
         r.LifeCycleStateGUID = LowerCase(r.LifeCycleStateGUID);
         r.Description = "echoed";
       },
       ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const bool isFolder = c.Class == ZEN_Folder::Descriptor();
    // Read back as a client reads it: through the JSON form.
    std::unique_ptr<ZEN_Object> update = isFolder ? Echoed(TWireForm::Json, *StoredObject<ZEN_Folder>(folder.GUID), {})
                                                  : Echoed(TWireForm::Json, *StoredObject<ZEN_ItemRevision>(revision), {});
    c.Change(*update);
    const std::string sent = description(*update);
    const TWriteOutcome updated = Update(c.Class, std::move(update));
    EXPECT_EQ(updated.Success, c.Message.empty()) << updated.Message;
    if (!c.Message.empty()) {
      EXPECT_EQ(updated.Message, c.Message);
      continue;
    }
    // The other members are written; what only the server writes stays as stored.
    std::unique_ptr<ZEN_Object> after;
    if (isFolder)
      after = StoredObject<ZEN_Folder>(folder.GUID);
    else
      after = StoredObject<ZEN_ItemRevision>(revision);
    ASSERT_TRUE(after);
    const ZEN_Object& before = isFolder ? static_cast<const ZEN_Object&>(*storedFolder) : *storedRevision;
    EXPECT_EQ(description(*after), sent);
    EXPECT_EQ(DateTimeToXML(after->CreatedAt), DateTimeToXML(before.CreatedAt));
    EXPECT_EQ(after->CreatedByGUID, before.CreatedByGUID);
    EXPECT_NE(after->LastModifiedByGUID, someone);
    EXPECT_GT(after->LastModifiedAt, EncodeDate(2001, 1, 2));
    if (!isFolder) {
      const auto& r = static_cast<const ZEN_ItemRevision&>(*after);
      EXPECT_EQ(r.LifeCycleStateGUID, cInitialStateGUID);
      EXPECT_TRUE(IsZeroDateTime(r.ReleaseDate));
    }
  }
  EXPECT_EQ(StoredObject<ZEN_ItemRevision>(revision)->Description, "echoed");
}

INSTANTIATE_TEST_SUITE_P(Engines, BusinessChecksTest, ::testing::Values(TStoreEngine::Firebird, TStoreEngine::MySQL),
                         EngineTestName);

}  // namespace
}  // namespace quarn
