// The row counts the store keeps, on real stores of both engines: after adds, deletes and a
// rolled-back add every counted table's kept count is COUNT(*); a store with rows made
// before the counter is seeded right, and seeding again changes nothing; a transaction
// counts its own uncommitted changes and not another's; consolidation beside another
// transaction's uncommitted deltas stays exact and leaves one row per table, and the pool's
// sweeper does it at once when a count summed many deltas; folds beside concurrent adds,
// deletes and rollbacks lose no delta and count none twice; a store without the marker, a
// filtered count and the count of a caller whose count is access-controlled read the rows;
// a change that wrote no delta is counted by the next check.
#include "data/RowCounts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "data/API_ObjectAdapters.h"
#include "data/ConnectionPool.h"
#include "data/StoreUpkeep.h"
#include "data/zen_Objects.h"
#include "tests/support/DataStores.h"

namespace quarn {
namespace {

using namespace test_support;

::testing::Environment* const gMariaDB = RegisterMariaDBTestEnvironment();

// A delta no count of these small stores can come to by itself: a count that shows it read
// the deltas.
constexpr int64_t cMarkedDelta = 100000;

struct TCounted {
  TZEN_Class Class;
  std::string Table;
};

const std::vector<TCounted>& Counted() {
  static const std::vector<TCounted> counted = {{ZEN_Item::Descriptor(), "ZEN_Item"},
                                                {ZEN_ItemRevision::Descriptor(), "ZEN_ItemRevision"},
                                                {ZEN_ItemRevisionLink::Descriptor(), "ZEN_ItemRevisionLink"}};
  return counted;
}

std::string NewName(const std::string& APrefix) { return APrefix + "-" + CreateGUIDString().substr(0, 13); }

std::unique_ptr<ZEN_Object> NewItem(const std::string& AGUID = CreateGUIDString()) {
  auto item = std::make_unique<ZEN_Item>();
  item->GUID = AGUID;
  item->HRID = NewName("RC");
  return item;
}

std::unique_ptr<ZEN_Object> NewRevision(const std::string& AItemGUID, const std::string& AGUID = CreateGUIDString()) {
  auto revision = std::make_unique<ZEN_ItemRevision>();
  revision->GUID = AGUID;
  revision->HRID = NewName("RCR");
  revision->ItemGUID = AItemGUID;
  revision->RevisionId = revision->HRID;
  revision->RevisionIdLevels.Add(revision->HRID);
  return revision;
}

std::unique_ptr<ZEN_Object> NewLink(const std::string& AParent, const std::string& AChild,
                                    const std::string& AGUID = CreateGUIDString()) {
  auto link = std::make_unique<ZEN_ItemRevisionLink>();
  link->GUID = AGUID;
  link->HRID = AGUID;
  link->ParentItemRevisionGUID = AParent;
  link->ChildItemRevisionGUID = AChild;
  return link;
}

class RowCountsTest : public TDataStoreTest {
 protected:
  void SetUp() override {
    TDataStoreTest::SetUp();
    if (!StoreReady()) return;
    // A new store is made with its tables seeded: each test seeds them itself, as the start
    // seeds a store made before the row counts.
    Execute("DELETE FROM ZEN_RowCountSeed");
  }
  static int64_t Scalar(TDataConnection_AbstractDB& C, const std::string& ASQL) {
    std::unique_ptr<TAnyDBRecordset> rs = C.GetRecordSet(ASQL, false);
    rs->Open();
    const int64_t value = rs->Eof() ? -1 : rs->Fields(0)->AsInteger();
    rs->Close();
    return value;
  }
  static void Exec(TDataConnection_AbstractDB& C, const std::string& ASQL) {
    std::string error;
    ASSERT_TRUE(C.ExecuteStatement(ASQL, error)) << ASQL << ": " << error;
  }
  // COUNT(*) of the table in C's transaction.
  static int64_t Rows(TDataConnection_AbstractDB& C, const std::string& ATable) {
    return Scalar(C, "SELECT COUNT(*) FROM " + ATable);
  }
  static int64_t DeltaRows(TDataConnection_AbstractDB& C, const std::string& ATable) {
    return Scalar(C, "SELECT COUNT(*) FROM ZEN_RowCountDelta WHERE TableName = '" + ATable + "'");
  }
  // The kept count, -1 when the deltas do not serve.
  static int64_t Kept(TDataConnection_AbstractDB& C, const std::string& ATable) {
    int64_t count = -1;
    return ReadKeptRowCount(C, ATable, count) ? count : -1;
  }
  // The count the clients get (no filter), as C's caller.
  static int64_t Count(TDataConnection_AbstractDB& C, TZEN_Class AClass, const TSqlCondition& AFilter = {}) {
    ZEN_GetResult result;
    const int32_t count = C.GetObjectsCount(AFilter, AClass, result);
    EXPECT_TRUE(result.Success) << result.Message;
    return count;
  }
  static void Write(TDataConnection_AbstractDB& C, std::vector<std::unique_ptr<ZEN_Object>> AObjects) {
    ZEN_ObjectList list(true);
    for (auto& o : AObjects) list.Add(o.release());
    ZEN_EditResultList result;
    C.AddObjects(list, true, result);
    ASSERT_TRUE(result.Success) << result.GetFirstErrorMessage();
  }
  static void Delete(TDataConnection_AbstractDB& C, TZEN_Class AClass, const std::string& AGUID) {
    StringList guids;
    guids.Add(AGUID);
    ZEN_EditResultList result;
    C.DeleteObjects(guids, AClass, true, result);
    ASSERT_TRUE(result.Success) << result.GetFirstErrorMessage();
  }
  // An item with ARevisions revisions, each linked to the first: answers the item's and the
  // revisions' GUIDs.
  static std::vector<std::string> WriteItem(TDataConnection_AbstractDB& C, int ARevisions) {
    std::vector<std::string> guids = {CreateGUIDString()};
    std::vector<std::unique_ptr<ZEN_Object>> objects;
    objects.push_back(NewItem(guids[0]));
    for (int i = 0; i < ARevisions; ++i) {
      guids.push_back(CreateGUIDString());
      objects.push_back(NewRevision(guids[0], guids.back()));
      if (i > 0) objects.push_back(NewLink(guids[1], guids.back()));
    }
    Write(C, std::move(objects));
    return guids;
  }
  // Every counted table's kept count, client count and COUNT(*) agree in C's transaction.
  void ExpectExact(TDataConnection_AbstractDB& C, const std::string& AWhen) {
    for (const TCounted& t : Counted()) {
      const int64_t rows = Rows(C, t.Table);
      EXPECT_EQ(Kept(C, t.Table), rows) << t.Table << " " << AWhen;
      EXPECT_EQ(Count(C, t.Class), rows) << t.Table << " " << AWhen;
    }
  }
  void Seed(TRowCounterState AExpected) {
    const std::vector<TRowCounterState> states = SetUpStoreRowCounters(*Source);
    ASSERT_EQ(states.size(), CountedTables().size());
    for (size_t i = 0; i < states.size(); ++i) EXPECT_EQ(states[i], AExpected) << CountedTables()[i].Table;
  }

  // Seeds the store with AConnection closed (Firebird runs statements it prepared before
  // the triggers existed without them); answers a new connection.
  TConnection Reseed(TConnection AConnection) {
    AConnection.reset();
    Seed(TRowCounterState::Seeded);
    return Connect();
  }
};

// The statement the counter answers is the one a count of every row is composed as.
TEST_P(RowCountsTest, ThePlainCountIsComposedAsTheCounterExpects) {
  if (!StoreReady()) return;
  TConnection c = Connect();
  for (const TCounted& t : Counted()) {
    TZEN_AdapterClass adapter = GetAdapterByClass(t.Class);
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(CountedTableOfView(adapter->GetTableName()), t.Table);
    EXPECT_EQ(c->ConstructSelectStatement(adapter, "", "", 0, 0, true),
              UnfilteredCountStatement(adapter->GetTableName()));
  }
  EXPECT_TRUE(CountedTableOfView("ZEN_Folder").empty());
}

TEST_P(RowCountsTest, KeptCountsFollowAddsDeletesAndRollbacksFromASeededStore) {
  if (!StoreReady()) return;
  TConnection c = Connect();
  // Rows made before the counter.
  const std::vector<std::string> first = WriteItem(*c, 3);
  const std::vector<std::string> second = WriteItem(*c, 2);
  for (const TCounted& t : Counted()) EXPECT_EQ(Kept(*c, t.Table), -1) << "not kept yet: " << t.Table;
  c = Reseed(std::move(c));
  ExpectExact(*c, "after seeding");
  EXPECT_EQ(Rows(*c, "ZEN_ItemRevisionLink"), 3);

  // Seeding again changes nothing.
  std::vector<int64_t> deltas;
  for (const TCounted& t : Counted()) deltas.push_back(DeltaRows(*c, t.Table));
  Seed(TRowCounterState::Present);
  for (size_t i = 0; i < Counted().size(); ++i) EXPECT_EQ(DeltaRows(*c, Counted()[i].Table), deltas[i]);
  ExpectExact(*c, "after seeding again");

  // Adds and deletes of each table.
  const std::vector<std::string> third = WriteItem(*c, 3);
  std::string link;
  {
    std::unique_ptr<TAnyDBRecordset> rs = c->GetRecordSet(
        "SELECT GUID FROM ZEN_ItemRevisionLink WHERE ChildItemRevisionGUID = '" + third[3] + "'", false);
    rs->Open();
    ASSERT_FALSE(rs->Eof());
    link = rs->Fields(0)->AsString();
    rs->Close();
  }
  Delete(*c, ZEN_ItemRevisionLink::Descriptor(), link);
  Delete(*c, ZEN_ItemRevision::Descriptor(), second[2]);
  Delete(*c, ZEN_Item::Descriptor(), second[0]);
  ExpectExact(*c, "after adds and deletes");
  EXPECT_EQ(Count(*c, ZEN_Item::Descriptor()), 2);
  EXPECT_EQ(Count(*c, ZEN_ItemRevision::Descriptor()), 7);
  EXPECT_EQ(Count(*c, ZEN_ItemRevisionLink::Descriptor()), 4);

  // An add rolled back leaves no delta behind.
  c->StartTransaction();
  WriteItem(*c, 2);
  Delete(*c, ZEN_Item::Descriptor(), first[0]);
  ExpectExact(*c, "inside the transaction");
  EXPECT_EQ(Count(*c, ZEN_Item::Descriptor()), 2);
  c->RollbackTransaction();
  ExpectExact(*c, "after the rollback");
  EXPECT_EQ(Count(*c, ZEN_Item::Descriptor()), 2);
  EXPECT_EQ(Count(*c, ZEN_ItemRevision::Descriptor()), 7);

  // The count reads the deltas: a marked one shows.
  Exec(*c,
       "INSERT INTO ZEN_RowCountDelta (TableName, Delta) VALUES ('ZEN_Item', " + std::to_string(cMarkedDelta) + ")");
  EXPECT_EQ(Count(*c, ZEN_Item::Descriptor()), 2 + cMarkedDelta);
}

TEST_P(RowCountsTest, ATransactionCountsItsOwnChangesAndNotAnothers) {
  if (!StoreReady()) return;
  TConnection a = Connect();
  const std::vector<std::string> kept = WriteItem(*a, 2);
  WriteItem(*a, 1);
  a = Reseed(std::move(a));
  TConnection b = Connect();
  a->StartTransaction();
  WriteItem(*a, 3);
  WriteItem(*a, 1);
  Delete(*a, ZEN_Item::Descriptor(), kept[0]);
  Delete(*a, ZEN_ItemRevision::Descriptor(), kept[1]);
  ExpectExact(*a, "in the writing transaction");
  EXPECT_EQ(Count(*a, ZEN_Item::Descriptor()), 3);
  EXPECT_EQ(Count(*a, ZEN_ItemRevision::Descriptor()), 6);
  ExpectExact(*b, "beside it");
  EXPECT_EQ(Count(*b, ZEN_Item::Descriptor()), 2);
  EXPECT_EQ(Count(*b, ZEN_ItemRevision::Descriptor()), 3);
  EXPECT_EQ(Count(*b, ZEN_ItemRevisionLink::Descriptor()), 1);
  a->CommitTransaction();
  ExpectExact(*b, "after the commit");
  EXPECT_EQ(Count(*b, ZEN_Item::Descriptor()), 3);
  EXPECT_EQ(Count(*b, ZEN_ItemRevisionLink::Descriptor()), 3);
}

TEST_P(RowCountsTest, ConsolidationBesideUncommittedDeltasStaysExact) {
  if (!StoreReady()) return;
  TConnection c = Connect();
  WriteItem(*c, 2);
  c = Reseed(std::move(c));
  TConnection a = Connect(), b = Connect();
  for (int i = 0; i < 4; ++i) WriteItem(*c, 3);
  const std::vector<std::string> doomed = WriteItem(*c, 1);
  Delete(*c, ZEN_Item::Descriptor(), doomed[0]);
  EXPECT_GT(DeltaRows(*c, "ZEN_Item"), 5);

  // The uncommitted deltas come before committed ones: a consolidation that took every row
  // up to the last it saw would wait for them (or take them).
  a->StartTransaction();
  WriteItem(*a, 2);
  WriteItem(*a, 2);
  WriteItem(*c, 1);
  std::string error;
  EXPECT_TRUE(ConsolidateRowCounts(*b, error)) << error;
  for (const TCounted& t : Counted()) EXPECT_EQ(DeltaRows(*c, t.Table), 1) << "one committed row: " << t.Table;
  ExpectExact(*c, "after the consolidation");
  ExpectExact(*a, "in the transaction the consolidation could not see");
  EXPECT_EQ(Count(*c, ZEN_Item::Descriptor()), 6);
  EXPECT_EQ(Count(*a, ZEN_Item::Descriptor()), 8);
  a->CommitTransaction();
  ExpectExact(*c, "after the commit");
  EXPECT_EQ(Count(*c, ZEN_Item::Descriptor()), 8);
  EXPECT_EQ(Count(*c, ZEN_ItemRevision::Descriptor()), 20);
  EXPECT_EQ(DeltaRows(*c, "ZEN_Item"), 3);

  EXPECT_TRUE(ConsolidateRowCounts(*b, error)) << error;
  for (const TCounted& t : Counted()) EXPECT_EQ(DeltaRows(*c, t.Table), 1) << t.Table;
  ExpectExact(*c, "after the second consolidation");
  // Two at once: both exact, whichever gives up.
  std::string first, second;
  WriteItem(*c, 2);
  std::thread other([&] { ConsolidateRowCounts(*a, second); });
  ConsolidateRowCounts(*b, first);
  other.join();
  ExpectExact(*c, "after two at once");
}

TEST_P(RowCountsTest, TheSweeperConsolidatesOnceACountSummedManyDeltas) {
  if (!StoreReady()) return;
  DataConnectionPool().Clear();  // nothing of other stores for its sweeper to take
  Seed(TRowCounterState::Seeded);
  TConnection c = Connect();
  c->StartTransaction();
  std::vector<std::unique_ptr<ZEN_Object>> items;
  for (int64_t i = 0; i <= cCountDeltasToConsolidate; ++i) items.push_back(NewItem());
  Write(*c, std::move(items));
  c->CommitTransaction();
  const int64_t deltasBefore = DeltaRows(*c, "ZEN_Item");
  ASSERT_GT(deltasBefore, cCountDeltasToConsolidate);

  RowCountsConsolidated(std::chrono::steady_clock::now());
  EXPECT_FALSE(RowCountsDue(std::chrono::steady_clock::now()));
  TDataConnectionPool pool(2);
  pool.StartSweeping();
  pool.Give(Source, pool.Take(Source));
  ASSERT_EQ(DeltaRows(*c, "ZEN_Item"), deltasBefore) << "nothing consolidated before the count asks";
  EXPECT_EQ(Count(*c, ZEN_Item::Descriptor()), cCountDeltasToConsolidate + 1);
  int64_t rows = DeltaRows(*c, "ZEN_Item");
  for (int i = 0; i < 150 && rows > 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    rows = DeltaRows(*c, "ZEN_Item");
  }
  EXPECT_EQ(rows, 1) << "summed by the sweeper";
  ExpectExact(*c, "after the sweeper");
  EXPECT_FALSE(RowCountsDue(std::chrono::steady_clock::now()));
  pool.Clear();
}

// Folds of a few rows at a time run again and again while writers add, delete and roll back
// on connections of their own: no delta is lost or counted twice (every table's kept count
// is its COUNT(*) at the end, with one row left), and no count meanwhile is below zero or
// above the rows ever added.
TEST_P(RowCountsTest, FoldsBesideConcurrentAddsAndDeletesLoseNoDelta) {
  if (!StoreReady()) return;
  TConnection c = Connect();
  WriteItem(*c, 2);
  c = Reseed(std::move(c));
  constexpr int cWriters = 3, cRounds = 12;
  std::atomic<int> writing{cWriters};
  std::atomic<bool> writerFailed{false};
  // Each round of a writer begins once the folds have gone one further, so that folds and
  // writes take turns however the machine schedules them.
  std::mutex foldsLock;
  std::condition_variable foldsMade;
  int foldsDone = 0;
  std::vector<std::thread> writers;
  for (int w = 0; w < cWriters; ++w)
    writers.emplace_back([&] {
      TConnection mine = Connect();
      for (int round = 0; round < cRounds && !writerFailed; ++round) {
        {
          std::unique_lock<std::mutex> lock(foldsLock);
          foldsMade.wait(lock, [&] { return foldsDone >= round; });
        }
        const std::vector<std::string> kept = WriteItem(*mine, 2);
        if (round % 3 == 1) {
          mine->StartTransaction();
          WriteItem(*mine, 1);
          mine->RollbackTransaction();
        }
        if (round % 2 == 0) {
          mine->StartTransaction();
          Delete(*mine, ZEN_ItemRevision::Descriptor(), kept[2]);
          Delete(*mine, ZEN_Item::Descriptor(), kept[0]);
          mine->CommitTransaction();
        }
        if (::testing::Test::HasFailure()) writerFailed = true;
      }
      --writing;
    });
  TConnection folder = Connect(), reader = Connect();
  int folds = 0;
  std::vector<std::string> failures;
  while (writing > 0 && folds < 2000) {
    std::string error;
    // Batches of three rows: every fold takes several transactions.
    if (!ConsolidateRowCounts(*folder, error, 3)) failures.push_back(error);
    ++folds;
    {
      std::lock_guard<std::mutex> lock(foldsLock);
      foldsDone = folds;
    }
    foldsMade.notify_all();
    const int64_t items = Kept(*reader, "ZEN_Item");
    EXPECT_GE(items, 0);
    EXPECT_LE(items, 1 + cWriters * cRounds * 2);
  }
  for (std::thread& t : writers) t.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
  ExpectExact(*c, "after the writers, before the last fold");
  std::string error;
  EXPECT_TRUE(ConsolidateRowCounts(*folder, error, 3)) << error;
  for (const TCounted& t : Counted()) EXPECT_EQ(DeltaRows(*c, t.Table), 1) << t.Table;
  ExpectExact(*c, "after the last fold");
  EXPECT_EQ(Count(*c, ZEN_Item::Descriptor()), 1 + cWriters * cRounds / 2);
}

// A write met a full data volume: the sweeper writes nothing to the store for a while (a
// consolidation a count asks for waits), and once the pause is over it does what was due.
TEST_P(RowCountsTest, TheSweeperPausesAfterAFullVolume) {
  if (!StoreReady()) return;
  DataConnectionPool().Clear();  // nothing of other stores for its sweeper to take
  Seed(TRowCounterState::Seeded);
  TConnection c = Connect();
  c->StartTransaction();
  std::vector<std::unique_ptr<ZEN_Object>> items;
  for (int64_t i = 0; i <= cCountDeltasToConsolidate; ++i) items.push_back(NewItem());
  Write(*c, std::move(items));
  c->CommitTransaction();
  const int64_t deltasBefore = DeltaRows(*c, "ZEN_Item");
  ASSERT_GT(deltasBefore, cCountDeltasToConsolidate);

  RowCountsConsolidated(std::chrono::steady_clock::now());
  StoreUpkeep().NoteVolumeFull(std::chrono::steady_clock::now());
  struct TPauseEnds {
    ~TPauseEnds() { StoreUpkeep().NoteVolumeFull(std::chrono::steady_clock::now() - 2 * cUpkeepPauseAfterFullVolume); }
  } pauseEnds;
  EXPECT_TRUE(StoreUpkeep().PausedForFullVolume(std::chrono::steady_clock::now()));
  TDataConnectionPool pool(2);
  pool.StartSweeping();
  pool.Give(Source, pool.Take(Source));
  // The count asks for a consolidation; the sweeper's passes (every fifth of a second) leave it.
  EXPECT_EQ(Count(*c, ZEN_Item::Descriptor()), cCountDeltasToConsolidate + 1);
  EXPECT_TRUE(RowCountsDue(std::chrono::steady_clock::now()));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(DeltaRows(*c, "ZEN_Item"), deltasBefore) << "the sweeper wrote while the volume was full";
  EXPECT_TRUE(RowCountsDue(std::chrono::steady_clock::now())) << "still due";

  // The pause over: what was due is done.
  StoreUpkeep().NoteVolumeFull(std::chrono::steady_clock::now() - cUpkeepPauseAfterFullVolume);
  EXPECT_FALSE(StoreUpkeep().PausedForFullVolume(std::chrono::steady_clock::now()));
  int64_t rows = DeltaRows(*c, "ZEN_Item");
  for (int i = 0; i < 150 && rows > 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    rows = DeltaRows(*c, "ZEN_Item");
  }
  EXPECT_EQ(rows, 1) << "summed by the sweeper once the pause was over";
  ExpectExact(*c, "after the pause");
  pool.Clear();
}

TEST_P(RowCountsTest, WithoutTheMarkerFilteredOrAccessControlledCountsReadTheRows) {
  if (!StoreReady()) return;
  TConnection c = Connect();
  WriteItem(*c, 2);
  // A store without the counter.
  for (const TCounted& t : Counted()) {
    EXPECT_EQ(Kept(*c, t.Table), -1) << t.Table;
    EXPECT_EQ(Count(*c, t.Class), Rows(*c, t.Table)) << t.Table;
  }
  c = Reseed(std::move(c));
  const std::string mark =
      "INSERT INTO ZEN_RowCountDelta (TableName, Delta) VALUES ('ZEN_Item', " + std::to_string(cMarkedDelta) + ")";
  Exec(*c, mark);
  EXPECT_EQ(Count(*c, ZEN_Item::Descriptor()), 1 + cMarkedDelta) << "the deltas serve";

  // Filtered: the rows.
  EXPECT_EQ(Count(*c, ZEN_Item::Descriptor(), "HRID LIKE 'RC-%'"), 1);
  // An administrator's count reads the deltas; another caller's is access-controlled and
  // reads the rows (the items it made).
  TTestDataCaller caller;
  TConnection own = Connect();
  own->SetAccessControl(&caller);
  auto mine = NewItem();
  mine->CreatedByGUID = caller.User;
  std::vector<std::unique_ptr<ZEN_Object>> objects;
  objects.push_back(std::move(mine));
  Write(*c, std::move(objects));
  EXPECT_EQ(Count(*own, ZEN_Item::Descriptor()), 1) << "the caller's own item";
  EXPECT_EQ(Kept(*own, "ZEN_Item"), 2 + cMarkedDelta);
  caller.Admin = true;
  EXPECT_EQ(Count(*own, ZEN_Item::Descriptor()), 2 + cMarkedDelta);
  caller.Admin = false;

  // Without the markers the rows again.
  Exec(*c, "DELETE FROM ZEN_RowCountSeed");
  for (const TCounted& t : Counted()) {
    EXPECT_EQ(Kept(*c, t.Table), -1) << t.Table;
    EXPECT_EQ(Count(*c, t.Class), Rows(*c, t.Table)) << t.Table;
  }
  EXPECT_EQ(Count(*c, ZEN_Item::Descriptor()), 2);
  const int64_t deltas = DeltaRows(*c, "ZEN_Item");
  EXPECT_GT(deltas, 1);
  std::string error;
  EXPECT_TRUE(ConsolidateRowCounts(*c, error)) << error;
  EXPECT_EQ(DeltaRows(*c, "ZEN_Item"), deltas) << "a table not seeded is left alone";
  // Seeded again, the deltas written meanwhile (the marked one too) are taken into the base.
  Seed(TRowCounterState::Seeded);
  ExpectExact(*c, "seeded over deltas");
  EXPECT_EQ(Count(*c, ZEN_Item::Descriptor()), 2);
}

// A change that wrote no delta (on Firebird, a statement another process prepared before
// the triggers existed) is counted by the next check, hourly in the sweeper and at start;
// the check sees neither another transaction's uncommitted changes nor writes anything
// where the counts agree.
TEST_P(RowCountsTest, TheCheckCountsChangesThatWroteNoDelta) {
  if (!StoreReady()) return;
  TConnection c = Connect();
  WriteItem(*c, 2);
  c = Reseed(std::move(c));
  TConnection a = Connect();
  // Drift: three item deletes and one revision add that wrote no delta.
  Exec(*c, "INSERT INTO ZEN_RowCountDelta (TableName, Delta) VALUES ('ZEN_Item', 3)");
  Exec(*c, "INSERT INTO ZEN_RowCountDelta (TableName, Delta) VALUES ('ZEN_ItemRevision', -1)");
  EXPECT_EQ(Count(*c, ZEN_Item::Descriptor()), 4);
  EXPECT_EQ(Kept(*c, "ZEN_ItemRevision"), 1);
  a->StartTransaction();
  WriteItem(*a, 3);
  std::string error;
  EXPECT_TRUE(CheckRowCounts(*c, error)) << error;
  ExpectExact(*c, "after the check");
  ExpectExact(*a, "in the transaction the check could not see");
  a->CommitTransaction();
  ExpectExact(*c, "after the commit");
  EXPECT_EQ(Count(*c, ZEN_Item::Descriptor()), 2);
  EXPECT_EQ(Count(*c, ZEN_ItemRevision::Descriptor()), 5);

  std::vector<int64_t> deltas;
  for (const TCounted& t : Counted()) deltas.push_back(DeltaRows(*c, t.Table));
  EXPECT_TRUE(CheckRowCounts(*c, error)) << error;
  for (size_t i = 0; i < Counted().size(); ++i)
    EXPECT_EQ(DeltaRows(*c, Counted()[i].Table), deltas[i]) << "nothing written: " << Counted()[i].Table;

  // The start checks a seeded store.
  Exec(*c, "INSERT INTO ZEN_RowCountDelta (TableName, Delta) VALUES ('ZEN_ItemRevisionLink', 7)");
  Seed(TRowCounterState::Present);
  ExpectExact(*c, "after the start's check");
  EXPECT_EQ(Count(*c, ZEN_ItemRevisionLink::Descriptor()), 3);

  // Hourly in each process.
  const auto now = std::chrono::steady_clock::now();
  RowCountsChecked(now);
  EXPECT_FALSE(RowCountsCheckDue(now + cRowCountsCheckInterval - std::chrono::seconds(1)));
  EXPECT_TRUE(RowCountsCheckDue(now + cRowCountsCheckInterval));
}


INSTANTIATE_TEST_SUITE_P(Engines, RowCountsTest, ::testing::Values(TStoreEngine::Firebird, TStoreEngine::MySQL),
                         EngineTestName);

}  // namespace
}  // namespace quarn
