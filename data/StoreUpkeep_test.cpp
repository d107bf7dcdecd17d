// The store's upkeep on real stores of both engines: the rows that deletes of earlier versions
// left without their owner (a revision's parameters, state changes and data records, a link
// whose parent is gone and the link's parameters, a folder's parameters, an acquisition
// pointer, a definition's parts) are removed, once a process, by the sweeper; a row whose
// owner is there stays, also when its owner column differs from the owner's GUID in letter
// case, and so do a link whose child is in another store, a row that names no owner, and the
// objects with access lists of their own (a revision whose item is gone).
#include "data/StoreUpkeep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/StoredFile.h"
#include "base/SystemExt.h"
#include "base/VolumeFull.h"
#include "data/API_Objects.h"
#include "data/ConnectionPool.h"
#include "data/ReleasesInProgress.h"
#include "data/zen_DataSource.h"
#include "tests/support/DataStores.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

using namespace test_support;

::testing::Environment* const gMariaDB = RegisterMariaDBTestEnvironment();

class StoreUpkeepTest : public TDataStoreTest {
 protected:
  std::string NewGUID() const { return CreateGUIDString(); }
  // A row of the table with its GUID, a unique name and the given columns.
  void Row(const std::string& ATable, const std::string& AGUID,
           const std::vector<std::pair<std::string, std::string>>& AColumns = {}) {
    std::string names = "GUID, HRID", values = "'" + AGUID + "', 'U" + AGUID.substr(0, 8) + std::to_string(++rows_) + "'";
    for (const auto& [name, value] : AColumns) {
      names += ", " + name;
      values += ", '" + value + "'";
    }
    Execute("INSERT INTO " + ATable + " (" + names + ") VALUES (" + values + ")");
  }
  // The GUIDs of the table's rows.
  std::set<std::string> Stored(const std::string& ATable) {
    std::set<std::string> guids;
    TConnection c = Connect();
    std::unique_ptr<TAnyDBRecordset> rs = c->GetRecordSet("SELECT GUID FROM " + ATable, false);
    rs->Open();
    for (; !rs->Eof(); rs->Next()) guids.insert(rs->Fields(0)->AsString());
    rs->Close();
    return guids;
  }
  // The index in OwnedRowsRules of the kind of rows of AClass (their count when none).
  static size_t KindOf(TZEN_Class AClass) {
    const std::span<const TOwnedRowsRule> rules = OwnedRowsRules();
    for (size_t kind = 0; kind < rules.size(); ++kind)
      if (rules[kind].Rows() == AClass) return kind;
    return rules.size();
  }
  int rows_ = 0;
};

TEST_P(StoreUpkeepTest, RowsWithoutTheirOwnerGoAndTheOthersStay) {
  if (!StoreReady()) return;
  const std::string gone = NewGUID();  // an owner no table holds
  // Owners that are there.
  const std::string folder = NewGUID(), item = NewGUID(), other = NewGUID(), revision = NewGUID();
  const std::string definition = NewGUID(), scheme = NewGUID();
  Row("ZEN_Folder", folder);
  Row("ZEN_Item", item, {{"FolderGUID", folder}});
  Row("ZEN_Item", other, {{"FolderGUID", folder}});
  Row("ZEN_ItemRevision", revision, {{"ItemGUID", item}, {"RevisionId", "1"}});
  Row("ZEN_LifeCycleDefinition", definition);
  Row("ZEN_RevisionNamingScheme", scheme);
  const std::string keptLink = NewGUID(), foreignChildLink = NewGUID(), goneLink = NewGUID();
  Row("ZEN_ItemLink", keptLink, {{"ParentItemGUID", item}, {"ChildItemGUID", other}});
  Row("ZEN_ItemLink", foreignChildLink, {{"ParentItemGUID", item}, {"ChildItemGUID", gone}});
  Row("ZEN_ItemLink", goneLink, {{"ParentItemGUID", gone}, {"ChildItemGUID", item}});
  const std::string keptRevisionLink = NewGUID(), goneRevisionLink = NewGUID();
  Row("ZEN_ItemRevisionLink", keptRevisionLink, {{"ParentItemRevisionGUID", revision}, {"ChildItemRevisionGUID", gone}});
  Row("ZEN_ItemRevisionLink", goneRevisionLink, {{"ParentItemRevisionGUID", gone}, {"ChildItemRevisionGUID", revision}});

  // Each kind: the rows that stay and those that go.
  struct TKind {
    std::string Table;
    std::set<std::string> Kept, Gone;
  };
  std::vector<TKind> kinds;
  const auto kind = [&](const std::string& ATable, const std::string& AColumn,
                        const std::vector<std::string>& AKeptOwners, const std::vector<std::string>& AGoneOwners) {
    TKind k{ATable, {}, {}};
    for (const std::string& owner : AKeptOwners) {
      const std::string guid = NewGUID();
      Row(ATable, guid, {{AColumn, owner}});
      k.Kept.insert(guid);
    }
    for (const std::string& owner : AGoneOwners) {
      const std::string guid = NewGUID();
      Row(ATable, guid, {{AColumn, owner}});
      k.Gone.insert(guid);
    }
    kinds.push_back(k);
  };
  // A row that names no owner is left alone; so is one whose owner column has the owner's
  // GUID in lower case.
  kind("ZEN_FolderParameter", "FolderGUID", {folder, "", LowerCase(folder)}, {gone});
  kind("ZEN_ItemRevisionParameter", "ItemRevisionGUID", {revision}, {gone, NewGUID()});
  kind("ZEN_LifeCycleStateChange", "ItemRevisionGUID", {revision}, {gone});
  kind("ZEN_DataFile", "OwnerGUID", {revision}, {gone});
  kind("ZEN_DataFolder", "OwnerGUID", {revision}, {gone});
  kind("ZEN_ItemLinkParameter", "ItemLinkGUID", {keptLink, foreignChildLink}, {goneLink});
  kind("ZEN_ItemRevisionLinkParameter", "ItemRevisionLinkGUID", {keptRevisionLink}, {goneRevisionLink});
  kind("ZEN_LifeCycleStage", "LifeCycleDefinitionGUID", {definition}, {gone});
  kind("ZEN_LifeCycleState", "LifeCycleDefinitionGUID", {definition}, {gone});
  kind("ZEN_LifeCycleStateTransition", "LifeCycleDefinitionGUID", {definition}, {gone});
  kind("ZEN_RevisionNameLevel", "RevisionNamingSchemeGUID", {scheme}, {gone});
  kind("ZEN_ContentTypeLink", "ObjectGUID", {definition, scheme}, {gone});
  // A pointer has its object's GUID: an item, a revision, a folder, an item link or an item
  // revision link (as earlier versions stored them all).
  TKind pointers{"ZEN_AcquisitionPointer", {item, revision, folder, keptLink, keptRevisionLink}, {gone}};
  for (const std::string& guid : pointers.Kept) Row("ZEN_AcquisitionPointer", guid);
  for (const std::string& guid : pointers.Gone) Row("ZEN_AcquisitionPointer", guid);
  kinds.push_back(pointers);
  kinds.push_back({"ZEN_ItemLink", {keptLink, foreignChildLink}, {goneLink}});
  kinds.push_back({"ZEN_ItemRevisionLink", {keptRevisionLink}, {goneRevisionLink}});
  // An object with an access list of its own stays, its owner gone or not.
  const std::string lostRevision = NewGUID();
  Row("ZEN_ItemRevision", lostRevision, {{"ItemGUID", gone}, {"RevisionId", "1"}});
  kinds.push_back({"ZEN_ItemRevision", {revision, lostRevision}, {}});

  size_t expected = 0;
  for (const TKind& k : kinds) expected += k.Gone.size();
  TConnection c = Connect();
  std::string error;
  EXPECT_EQ(RemoveOrphanRows(*c, error), static_cast<int64_t>(expected)) << error;
  EXPECT_EQ(error, "");
  for (const TKind& k : kinds) {
    const std::set<std::string> stored = Stored(k.Table);
    for (const std::string& guid : k.Kept) EXPECT_EQ(stored.count(guid), 1u) << k.Table << " lost " << guid;
    for (const std::string& guid : k.Gone) EXPECT_EQ(stored.count(guid), 0u) << k.Table << " kept " << guid;
  }
  // Nothing is left for a second removal.
  EXPECT_EQ(RemoveOrphanRows(*c, error), 0) << error;
}

// Every class whose rows belong to an owner that is always in this store has its rule: the
// parent ends of the read owners, and the owners of changes of the rows every caller reads.
TEST(OwnedRowsRules, EveryOwnedClassHasItsRule) {
  std::set<TZEN_Class> ruled;
  for (const TOwnedRowsRule& rule : OwnedRowsRules()) {
    ruled.insert(rule.Rows());
    EXPECT_FALSE(rule.Owners.empty()) << rule.Rows()->ClassName();
  }
  for (const TZEN_Class cls : APIObjectClasses()) {
    const bool owned = !RowOwnersOf(cls).empty() || !RowWriteOwnersOf(cls).empty();
    EXPECT_EQ(ruled.count(cls), owned ? 1u : 0u) << cls->ClassName();
    // Each parent owner of the owner tables is among the rule's owners, in the rule's column.
    for (const TOwnedRowsRule& rule : OwnedRowsRules()) {
      if (rule.Rows() != cls) continue;
      std::span<const TRowOwner> owners = RowOwnersOf(cls);
      if (owners.empty()) owners = RowWriteOwnersOf(cls);
      for (const TRowOwner& owner : owners) {
        if (owner.End == TOwnerEnd::Child) continue;
        EXPECT_EQ(owner.Column, rule.Column) << cls->ClassName();
        bool listed = false;
        for (TZEN_Class (*ruleOwner)() : rule.Owners) listed = listed || ruleOwner() == owner.OwnerClass();
        EXPECT_TRUE(listed) << cls->ClassName() << ": " << owner.OwnerClass()->ClassName();
      }
    }
  }
}

// The kept position reads back as written; any other text is no position and leaves the one
// given alone.
TEST(OrphanPositionFile, ReadsWhatWasWrittenAndNothingElse) {
  TDataStoreEnvironment::Get();  // the adapters, which name the tables
  const std::span<const TOwnedRowsRule> rules = OwnedRowsRules();
  ASSERT_GE(rules.size(), 2u);
  TOrphanPosition written;
  written.Kind = 1;
  written.After = "0A1B2C3D-0000-4000-8000-00000000000F";
  const std::string text = OrphanPositionText(written);
  TOrphanPosition read;
  ASSERT_TRUE(ReadOrphanPosition(text, read)) << text;
  EXPECT_EQ(read.Kind, 1u);
  EXPECT_EQ(read.After, written.After);
  const std::string table = text.substr(text.find("orphan-rows\n") + 12, text.find('\n', text.find("orphan-rows\n") + 12) -
                                                                            (text.find("orphan-rows\n") + 12));
  const struct {
    const char* Why;
    std::string Text;
  } cases[] = {
      {"empty", ""},
      {"cut short", text.substr(0, text.size() - 1)},
      {"another header", "quarn upkeep 2\norphan-rows\n" + table + "\nK\n"},
      {"another job", "quarn upkeep 1\nrow-counts\n" + table + "\nK\n"},
      {"a table no kind has", "quarn upkeep 1\norphan-rows\nZEN_NO_SUCH_TABLE\nK\n"},
      {"no table", "quarn upkeep 1\norphan-rows\n\nK\n"},
      {"a line more", text + "more\n"},
      {"a key with a control character", "quarn upkeep 1\norphan-rows\n" + table + "\nK\rK\n"},
      {"a key too long", "quarn upkeep 1\norphan-rows\n" + table + "\n" + std::string(201, 'K') + "\n"},
  };
  for (const auto& c : cases) {
    TOrphanPosition position;
    position.Kind = 0;
    position.After = "kept";
    EXPECT_FALSE(ReadOrphanPosition(c.Text, position)) << c.Why;
    EXPECT_EQ(position.Kind, 0u) << c.Why;
    EXPECT_EQ(position.After, "kept") << c.Why;
  }
}

// Once a process: the first pass of a sweeper with an idle connection takes it, and no
// other pass does again.
TEST_P(StoreUpkeepTest, TheSweeperRemovesThemOnceAProcess) {
  if (!StoreReady()) return;
  const std::string orphan = NewGUID();
  Row("ZEN_FolderParameter", orphan, {{"FolderGUID", NewGUID()}});
  TStoreUpkeep upkeep;
  ASSERT_TRUE(upkeep.OrphanRowsDue());
  TDataConnectionPool pool(2, upkeep);
  pool.Give(Source, pool.Take(Source));
  upkeep.RunDue(pool, std::chrono::steady_clock::now(), true);
  EXPECT_FALSE(upkeep.OrphanRowsDue());
  EXPECT_EQ(Stored("ZEN_FolderParameter").count(orphan), 0u);
  // A later orphan waits for the next process.
  const std::string later = NewGUID();
  Row("ZEN_FolderParameter", later, {{"FolderGUID", NewGUID()}});
  pool.Give(Source, pool.Take(Source));
  upkeep.RunDue(pool, std::chrono::steady_clock::now(), true);
  EXPECT_EQ(Stored("ZEN_FolderParameter").count(later), 1u);
  pool.Clear();
}

// The record of a release that ended while the database did not answer (its delete failed)
// goes at the sweeper's next full pass, not between passes, and the process keeps no name of
// it after; a record no release left is not touched.
TEST_P(StoreUpkeepTest, TheRecordOfAReleaseThatEndedUnansweredGoesAtTheNextPass) {
  if (!StoreReady()) return;
  ASSERT_TRUE(SetUpReleasesInProgress(*Source));
  const std::string left = "LEFT" + NewGUID().substr(0, 8), running = "RUN" + NewGUID().substr(0, 8);
  for (const std::string& area : {left, running}) {
    TConnection c = Connect();
    std::string error;
    ASSERT_TRUE(RecordReleaseInProgress(*c, area, NewGUID(), error)) << error;
  }
  const auto recorded = [&] {
    TConnection c = Connect();
    std::vector<TReleaseInProgress> records;
    std::string error;
    EXPECT_EQ(ReadReleasesInProgress(*c, records, error), TReleaseRecords::Read) << error;
    std::set<std::string> folders;
    for (const TReleaseInProgress& record : records) folders.insert(record.Folder);
    return folders;
  };
  ASSERT_EQ(recorded(), (std::set<std::string>{left, running}));
  NoteReleaseRecordLeft(left);
  ASSERT_EQ(ReleaseRecordsLeft(), 1u);
  TStoreUpkeep upkeep;
  TDataConnectionPool pool(2, upkeep);
  pool.Give(Source, pool.Take(Source));
  upkeep.RunDue(pool, std::chrono::steady_clock::now(), false);
  EXPECT_EQ(recorded(), (std::set<std::string>{left, running}));
  upkeep.RunDue(pool, std::chrono::steady_clock::now(), true);
  EXPECT_EQ(recorded(), (std::set<std::string>{running}));
  EXPECT_EQ(ReleaseRecordsLeft(), 0u);
  pool.Clear();
}

// A pass goes a bounded part at a time: each part reads at most the rows it was given (a
// statement at most a batch of one table), and the next part goes on where the last one
// stopped, until every kind was read; what it removes and keeps is what one whole pass does.
TEST_P(StoreUpkeepTest, APassGoesOnWhereItStopped) {
  if (!StoreReady()) return;
  const std::string folder = NewGUID();
  Row("ZEN_Folder", folder);
  std::set<std::string> kept, gone;
  for (int i = 0; i < 7; ++i) {
    const std::string k = NewGUID(), g = NewGUID();
    Row("ZEN_FolderParameter", k, {{"FolderGUID", i % 2 ? folder : LowerCase(folder)}});
    Row("ZEN_FolderParameter", g, {{"FolderGUID", NewGUID()}});
    kept.insert(k);
    gone.insert(g);
  }
  TConnection c = Connect();
  TOrphanPosition position;
  int64_t removed = 0;
  int parts = 0;
  std::string error;
  for (; !position.Done() && parts < 1000; ++parts) {
    const int64_t part = RemoveOrphanRows(*c, position, 2, 3, error);
    ASSERT_GE(part, 0) << error;
    removed += part;
  }
  EXPECT_TRUE(position.Done());
  // The 14 parameters at least were read in parts of at most 4 rows (two batches of 2).
  EXPECT_GE(parts, 4);
  EXPECT_GE(removed, static_cast<int64_t>(gone.size()));
  const std::set<std::string> stored = Stored("ZEN_FolderParameter");
  for (const std::string& guid : kept) EXPECT_EQ(stored.count(guid), 1u) << "lost " << guid;
  for (const std::string& guid : gone) EXPECT_EQ(stored.count(guid), 0u) << "kept " << guid;
}

// Where a pass stopped outlasts the process: a new upkeep object (a child started again) with
// the same file goes on from the position the last one kept, not from the first row, and
// the pass still removes every row whose owner went, before the position (the first object)
// and after it (the second); once the pass is done the file goes, and the next pass, like
// one given a file it cannot use, begins at the first row.
TEST_P(StoreUpkeepTest, APassGoesOnInTheNextProcessWhereTheLastOneStopped) {
  if (!StoreReady()) return;
  const TempDir dir("quarn-upkeep-");
  const std::string file = dir / cUpkeepPositionFile;
  const size_t parameters = KindOf(ZEN_FolderParameter::Descriptor());
  ASSERT_LT(parameters, OwnedRowsRules().size());
  const std::string folder = NewGUID();
  Row("ZEN_Folder", folder);
  std::vector<std::string> guids;
  for (int i = 0; i < 12; ++i) guids.push_back(NewGUID());
  std::sort(guids.begin(), guids.end());
  std::set<std::string> kept, gone;
  for (size_t i = 0; i < guids.size(); ++i) {
    Row("ZEN_FolderParameter", guids[i], {{"FolderGUID", i % 2 ? folder : NewGUID()}});
    (i % 2 ? kept : gone).insert(guids[i]);
  }
  TConnection c = Connect();
  std::string position;
  {
    TStoreUpkeep first;
    first.KeepOrphanPositionIn(file);
    // Turns of at most 4 rows (two statements of 2) until one stops amid the parameters.
    for (int turn = 0; turn < 1000 && position.empty(); ++turn) {
      ASSERT_GE(first.RunOrphanRowsTurn(*c, 2, 3), 0);
      ASSERT_FALSE(first.OrphanPosition().Done()) << "the pass ended before it stopped amid the parameters";
      if (first.OrphanPosition().Kind == parameters) position = first.OrphanPosition().After;
    }
    ASSERT_FALSE(position.empty());
    ASSERT_TRUE(std::filesystem::exists(file));
  }
  ASSERT_LT(position, guids.back());
  // One row whose owner is gone behind the position, one ahead of it.
  const std::string behind = "00000000" + NewGUID().substr(8), ahead = "FFFFFFFF" + NewGUID().substr(8);
  Row("ZEN_FolderParameter", behind, {{"FolderGUID", NewGUID()}});
  Row("ZEN_FolderParameter", ahead, {{"FolderGUID", NewGUID()}});
  gone.insert(ahead);
  {
    TStoreUpkeep second;
    second.KeepOrphanPositionIn(file);
    ASSERT_GE(second.RunOrphanRowsTurn(*c, 2, 3), 0);
    // It went on from the position, not from the first row.
    const TOrphanPosition next = second.OrphanPosition();
    EXPECT_TRUE(next.Kind > parameters || (next.Kind == parameters && next.After > position))
        << next.Kind << " " << next.After << " after " << position;
    for (int turn = 0; turn < 1000 && second.OrphanRowsDue(); ++turn) ASSERT_GE(second.RunOrphanRowsTurn(*c, 2, 3), 0);
    EXPECT_FALSE(second.OrphanRowsDue());
  }
  EXPECT_FALSE(std::filesystem::exists(file));
  std::set<std::string> stored = Stored("ZEN_FolderParameter");
  for (const std::string& guid : kept) EXPECT_EQ(stored.count(guid), 1u) << "lost " << guid;
  for (const std::string& guid : gone) EXPECT_EQ(stored.count(guid), 0u) << "kept " << guid;
  EXPECT_EQ(stored.count(behind), 1u) << "the second object began at the first row";
  // A file naming a table the pass does not have is no position: the next pass reads all.
  WriteFile(file, "quarn upkeep 1\norphan-rows\nZEN_NO_SUCH_TABLE\n" + position + "\n");
  TStoreUpkeep third;
  third.KeepOrphanPositionIn(file);
  for (int turn = 0; turn < 1000 && third.OrphanRowsDue(); ++turn) ASSERT_GE(third.RunOrphanRowsTurn(*c, 1000, 0), 0);
  stored = Stored("ZEN_FolderParameter");
  EXPECT_EQ(stored.count(behind), 0u);
  for (const std::string& guid : kept) EXPECT_EQ(stored.count(guid), 1u) << "lost " << guid;
}

// The file lies in the folder of the store's own files, which the server's account owns (the
// data folder itself may be the launcher's); a position an earlier version kept in the data
// folder is taken once, where the new place holds none, and goes from there.
TEST_P(StoreUpkeepTest, APositionKeptInTheEarlierPlaceIsTakenOnce) {
  if (!StoreReady()) return;
  const TempDir data("quarn-upkeep-data-");
  const std::string file = UpkeepPositionFile(data.Path()), earlier = EarlierUpkeepPositionFile(data.Path());
  EXPECT_EQ(file, (std::filesystem::path(data.Path()) / "Data" / cUpkeepPositionFile).string());
  EXPECT_EQ(earlier, (std::filesystem::path(data.Path()) / cUpkeepPositionFile).string());
  const size_t parameters = KindOf(ZEN_FolderParameter::Descriptor());
  ASSERT_LT(parameters, OwnedRowsRules().size());
  const std::string folder = NewGUID();
  Row("ZEN_Folder", folder);
  // Rows whose owner is gone behind the earlier position and ahead of it, and rows that stay
  // after it, so that a turn of one row stops amid them.
  const std::string behind = "00000000" + NewGUID().substr(8), ahead = "FFFFFFFF" + NewGUID().substr(8);
  Row("ZEN_FolderParameter", behind, {{"FolderGUID", NewGUID()}});
  Row("ZEN_FolderParameter", ahead, {{"FolderGUID", NewGUID()}});
  for (const char* start : {"A", "B", "C"}) Row("ZEN_FolderParameter", start + NewGUID().substr(1), {{"FolderGUID", folder}});
  const std::string position = "80000000" + NewGUID().substr(8);
  WriteFile(earlier, OrphanPositionText({parameters, position}));
  TConnection c = Connect();
  TStoreUpkeep upkeep;
  upkeep.KeepOrphanPositionIn(file, earlier);
  ASSERT_GE(upkeep.RunOrphanRowsTurn(*c, 1, 1), 0);
  // It went on from there; the earlier file is gone and the position is in the new place.
  const TOrphanPosition next = upkeep.OrphanPosition();
  EXPECT_TRUE(next.Kind == parameters && next.After > position) << next.Kind << " " << next.After;
  EXPECT_FALSE(std::filesystem::exists(earlier));
  TOrphanPosition kept;
  ASSERT_TRUE(ReadOrphanPosition(ReadFile(file), kept)) << ReadFile(file);
  EXPECT_EQ(kept.Kind, next.Kind);
  EXPECT_EQ(kept.After, next.After);
  for (int turn = 0; turn < 1000 && upkeep.OrphanRowsDue(); ++turn) ASSERT_GE(upkeep.RunOrphanRowsTurn(*c, 1000, 0), 0);
  const std::set<std::string> stored = Stored("ZEN_FolderParameter");
  EXPECT_EQ(stored.count(behind), 1u) << "the pass began at the first row";
  EXPECT_EQ(stored.count(ahead), 0u);
  EXPECT_FALSE(std::filesystem::exists(file));

  // Where the new place holds a position, the earlier file is neither read nor removed.
  WriteFile(earlier, OrphanPositionText({parameters, position}));
  WriteFile(file, OrphanPositionText({0, ""}));
  TStoreUpkeep again;
  again.KeepOrphanPositionIn(file, earlier);
  for (int turn = 0; turn < 1000 && again.OrphanRowsDue(); ++turn) ASSERT_GE(again.RunOrphanRowsTurn(*c, 1000, 0), 0);
  EXPECT_EQ(Stored("ZEN_FolderParameter").count(behind), 0u) << "the earlier position was taken";
  EXPECT_TRUE(std::filesystem::exists(earlier));
}

// A position that cannot be kept (its folder is a file, or a link that another account planted
// in a data folder it may write) is said once, with the system's reason and not a caller's
// sentence for the volume, and the pass goes on in this process from where its last turn
// stopped. Nothing is written where the link points.
TEST_P(StoreUpkeepTest, APositionThatCannotBeKeptIsSaidOnceAndThePassGoesOn) {
  if (!StoreReady()) return;
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link planted at Data" : "a file at Data");
    const TempDir dir("quarn-upkeep-refused-");
    const TempDir outside("quarn-upkeep-outside-");
    if (link) {
      std::filesystem::create_directory_symlink(outside.Path(), dir / "Data");
      SetFolderTop(dir.Path());
    } else {
      WriteFile(dir / "Data", "a file where the folder should be");
    }
    const std::string file = dir / ("Data/" + std::string(cUpkeepPositionFile));
    const std::string folder = NewGUID();
    Row("ZEN_Folder", folder);
    std::set<std::string> gone;
    for (int i = 0; i < 6; ++i) {
      const std::string guid = NewGUID();
      Row("ZEN_FolderParameter", guid, {{"FolderGUID", i % 2 ? folder : NewGUID()}});
      if (i % 2 == 0) gone.insert(guid);
    }
    TConnection c = Connect();
    test_support::TLogCapture log;
    TStoreUpkeep upkeep;
    upkeep.KeepOrphanPositionIn(file);
    int turns = 0;
    for (; turns < 1000 && upkeep.OrphanRowsDue(); ++turns) ASSERT_GE(upkeep.RunOrphanRowsTurn(*c, 1, 1), 0);
    SetFolderTop("");
    ASSERT_GE(turns, 6);
    EXPECT_EQ(log.Recorder->Count(llWarn, "could not be kept"), 1);
    EXPECT_EQ(log.Recorder->Count(llWarn, std::strerror(link ? ELOOP : ENOTDIR)), 1);
    EXPECT_EQ(log.Recorder->Count(llWarn, cDataVolumeIOErrorMessage), 0);
    EXPECT_LE(log.Recorder->Count(llError, file), 1);
    EXPECT_TRUE(std::filesystem::is_empty(outside.Path()));
    const std::set<std::string> stored = Stored("ZEN_FolderParameter");
    for (const std::string& guid : gone) EXPECT_EQ(stored.count(guid), 0u) << "kept " << guid;
  }
}

// Each statement that reads a kind walks the table's key and looks each owner up by its key:
// MariaDB's plan reads no table whole and runs no subquery as a scan of an index.
TEST_P(StoreUpkeepTest, EachReadOfThePassUsesTheKeys) {
  if (!StoreReady() || GetParam() != TStoreEngine::MySQL) return;
  TConnection c = Connect();
  for (const TOwnedRowsRule& rule : OwnedRowsRules()) {
    for (const bool fromStart : {true, false}) {
      std::string sql = OrphanRowsScan(*c, rule, fromStart, cOrphanScanBatch);
      ASSERT_FALSE(sql.empty()) << rule.Rows()->ClassName();
      if (!fromStart) sql = ReplaceString(sql, ":pAfter", "'8'");
      std::unique_ptr<TAnyDBRecordset> rs = c->GetRecordSet("EXPLAIN " + sql, false);
      rs->Open();
      int rows = 0;
      for (; !rs->Eof(); rs->Next(), ++rows) {
        const auto column = [&](const char* AName) {
          TAnyDBField* field = rs->FindField(AName);
          return field ? field->AsString() : std::string();
        };
        const std::string type = column("type"), table = column("table"), key = column("key");
        EXPECT_NE(type, "ALL") << rule.Rows()->ClassName() << " " << table << ": " << sql;
        if (table != "R") {
          EXPECT_TRUE(type == "eq_ref" || type == "ref" || type == "unique_subquery")
              << rule.Rows()->ClassName() << " " << table << " " << type << " " << key << ": " << sql;
        }
      }
      rs->Close();
      EXPECT_GT(rows, 1) << sql;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreUpkeepTest, ::testing::Values(TStoreEngine::Firebird, TStoreEngine::MySQL),
                         [](const ::testing::TestParamInfo<TStoreEngine>& AInfo) {
                           return AInfo.param == TStoreEngine::Firebird ? std::string("Firebird")
                                                                        : std::string("MariaDB");
                         });

}  // namespace
}  // namespace quarn
