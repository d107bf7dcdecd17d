// The store's unique keys on real stores of both engines, through the data layer alone: of
// 32 clients that write one name straight into the store at once (no check before the
// write), the index lets exactly one store it; the start-up check of a store made before
// the unique indexes reports the duplicates it holds, keeps them, leaves that one index out
// and makes the others, and makes it once they are gone; a store made before the plain
// look-up indexes gets them at start; the index figures are counted at start and by the
// pool's sweeper as rows are added. The handlers' rules and their messages under racing
// clients are tested with the handlers (domain/UniqueNameRules_test.cpp).
#include "data/UniqueKeys.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "data/API_Objects.h"
#include "data/ConnectionPool.h"
#include "tests/support/DataStores.h"
#include "tests/support/NoIdleMySQLConnections.h"
#include "tests/support/LogCapture.h"

namespace quarn {
namespace {

using namespace test_support;

::testing::Environment* const gMariaDB = RegisterMariaDBTestEnvironment();

constexpr int cRacers = 32;
const std::string cParentGUID = "F01DE900-0000-4000-8000-000000000001";

std::unique_ptr<ZEN_Folder> NewFolder(const std::string& AHRID, const std::string& AParent,
                                      const std::string& AGUID = CreateGUIDString()) {
  auto folder = std::make_unique<ZEN_Folder>();
  folder->GUID = AGUID;
  folder->HRID = AHRID;
  folder->ParentFolderGUID = AParent;
  return folder;
}

std::unique_ptr<ZEN_Item> NewItem(const std::string& AHRID, const std::string& AGUID = CreateGUIDString()) {
  auto item = std::make_unique<ZEN_Item>();
  item->GUID = AGUID;
  item->HRID = AHRID;
  return item;
}

std::unique_ptr<ZEN_ItemRevision> NewRevision(const std::string& AItemGUID, const std::string& ARevisionId,
                                              const std::string& AHRID, const std::string& AGUID = CreateGUIDString()) {
  auto revision = std::make_unique<ZEN_ItemRevision>();
  revision->GUID = AGUID;
  revision->HRID = AHRID;
  revision->ItemGUID = AItemGUID;
  revision->RevisionId = ARevisionId;
  revision->RevisionIdLevels.Add(ARevisionId);
  return revision;
}

class UniqueKeysTest : public TDataStoreTest {
 protected:
  // Whether the engine keeps the index: a descending one only where the engine walks an
  // ascending index up only (Firebird).
  bool Kept(const TStoreUniqueKey& AKey) const { return !AKey.Descending || Firebird(); }
  // The state the start answers for an index it makes (AMade), as it is for one the engine
  // does not keep.
  TUniqueKeyState Made(const TStoreUniqueKey& AKey, TUniqueKeyState AMade) const {
    return Kept(AKey) ? AMade : TUniqueKeyState::Present;
  }
  // The races' connections are not kept idle (see TNoIdleMySQLConnections).
  TNoIdleMySQLConnections FNoIdle;

  // Writes the object straight into the store; answers whether it was stored.
  bool Write(std::unique_ptr<ZEN_Object> AObject) {
    TConnection c = Connect();
    ZEN_ObjectList list(true);
    list.Add(AObject.release());
    ZEN_EditResultList result;
    c->AddObjects(list, true, result);
    return result.Success;
  }
  void Delete(TZEN_Class AClass, const std::string& AGUID) {
    TConnection c = Connect();
    StringList guids;
    guids.Add(AGUID);
    ZEN_EditResultList result;
    c->DeleteObjects(guids, AClass, true, result);
    ASSERT_TRUE(result.Success) << result.GetFirstErrorMessage();
  }
  // The stored rows of the class that match the filter.
  int StoredCount(TZEN_Class AClass, const TSqlCondition& AFilter) {
    TConnection c = Connect();
    ZEN_GetResult result;
    const int32_t count = c->GetObjectsCount(AFilter, AClass, result);
    EXPECT_TRUE(result.Success) << result.Message;
    return count;
  }

  // cRacers clients, each on a connection of its own, start together and write their
  // object (AMake gives each its own) straight into the store: nothing but the store's
  // indexes stands between them. Answers how many were stored.
  int Race(const std::function<std::unique_ptr<ZEN_Object>(int)>& AMake) {
    std::vector<std::unique_ptr<ZEN_Object>> objects;
    std::vector<TConnection> connections;
    for (int i = 0; i < cRacers; ++i) {
      objects.push_back(AMake(i));
      connections.push_back(Connect());
    }
    std::atomic<int> ready{0}, stored{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < cRacers; ++i) {
      threads.emplace_back([&, i] {
        ZEN_ObjectList list(true);
        list.Add(objects[static_cast<size_t>(i)].release());
        ZEN_EditResultList result;
        ++ready;
        while (!go) std::this_thread::yield();
        connections[static_cast<size_t>(i)]->AddObjects(list, true, result);
        if (result.Success) ++stored;
      });
    }
    while (ready < cRacers) std::this_thread::yield();
    go = true;
    for (std::thread& t : threads) t.join();
    return stored;
  }
};

TEST_P(UniqueKeysTest, TheStartReportsDuplicatesItFindsAndMakesTheOtherIndexes) {
  if (!StoreReady()) return;
  // A store made before the indexes, whose racing adds stored two folders "Twin" under one
  // parent.
  for (const TStoreUniqueKey& key : StoreUniqueKeys())
    if (Kept(key)) Execute(Store->DropIndexStatement(key.Name, key.Table));
  for (const char* guid : {"7F11E000-0000-4000-8000-000000000001", "7F11E000-0000-4000-8000-000000000002"})
    ASSERT_TRUE(Write(NewFolder("Twin", cParentGUID, guid)));

  std::vector<TUniqueKeyState> states;
  {
    TLogCapture log;
    states = CheckStoreUniqueKeys(*Source);
    EXPECT_EQ(log.Recorder->Count(llError, "The store holds folders under one parent with one HRID: 1 such groups"), 1)
        << "the duplicates are reported";
    EXPECT_EQ(log.Recorder->Count(llError, "HRID 'Twin': 2 rows"), 1);
  }
  ASSERT_EQ(states.size(), StoreUniqueKeys().size());
  for (size_t i = 0; i < states.size(); ++i)
    EXPECT_EQ(states[i], StoreUniqueKeys()[i].Name == cUniqueKey_FolderHRID
                             ? TUniqueKeyState::HeldBack
                             : Made(StoreUniqueKeys()[i], TUniqueKeyState::Added))
        << StoreUniqueKeys()[i].Name;
  // Nothing was removed; the store works, the other rules are backed again.
  EXPECT_EQ(StoredCount(ZEN_Folder::Descriptor(), "HRID = 'Twin'"), 2);
  EXPECT_EQ(Race([](int) -> std::unique_ptr<ZEN_Object> { return NewItem("After start"); }), 1);
  EXPECT_EQ(StoredCount(ZEN_Item::Descriptor(), "HRID = 'After start'"), 1);
  // Without its index nothing in the store refuses a third folder of the name.
  EXPECT_TRUE(Write(NewFolder("Twin", cParentGUID, "7F11E000-0000-4000-8000-000000000003")));
  Delete(ZEN_Folder::Descriptor(), "7F11E000-0000-4000-8000-000000000003");

  // Once the duplicate is gone the next start makes the index; after it nothing is to do.
  Delete(ZEN_Folder::Descriptor(), "7F11E000-0000-4000-8000-000000000002");
  states = CheckStoreUniqueKeys(*Source);
  ASSERT_EQ(states.size(), StoreUniqueKeys().size());
  for (size_t i = 0; i < states.size(); ++i)
    EXPECT_EQ(states[i], StoreUniqueKeys()[i].Name == cUniqueKey_FolderHRID ? TUniqueKeyState::Added
                                                                            : TUniqueKeyState::Present)
        << StoreUniqueKeys()[i].Name;
  EXPECT_FALSE(Write(NewFolder("Twin", cParentGUID))) << "the index refuses a second";
  EXPECT_EQ(Race([](int) -> std::unique_ptr<ZEN_Object> { return NewFolder("Later", cParentGUID); }), 1);
  EXPECT_EQ(StoredCount(ZEN_Folder::Descriptor(), "HRID = 'Later'"), 1);
}

// A store made before the index reports its revisions of one HRID at start and keeps them;
// the index is made once they are gone. Revisions of different items with one HRID, written
// at once: one is stored.
TEST_P(UniqueKeysTest, RevisionsOfOneHRIDAreRefusedUnderRacesAndReportedAtStart) {
  if (!StoreReady()) return;
  // An older store: the index gone, and two revisions of one HRID written into it.
  Execute(Store->DropIndexStatement(cUniqueKey_RevisionHRID, "ZEN_ItemRevision"));
  const std::string item = CreateGUIDString();
  ASSERT_TRUE(Write(NewItem("TWIN-ITEM", item)));
  for (const char* guid : {"7F11E000-0000-4000-8000-0000000000A1", "7F11E000-0000-4000-8000-0000000000A2"})
    ASSERT_TRUE(Write(NewRevision(item, std::string("T") + guid[35], "TWIN-REV", guid)));
  std::vector<TUniqueKeyState> states;
  {
    TLogCapture log;
    states = CheckStoreUniqueKeys(*Source);
    EXPECT_EQ(log.Recorder->Count(llError, "The store holds item revisions with one HRID: 1 such groups"), 1);
    EXPECT_EQ(log.Recorder->Count(llError, "HRID 'TWIN-REV': 2 rows"), 1);
  }
  ASSERT_EQ(states.size(), StoreUniqueKeys().size());
  for (size_t i = 0; i < states.size(); ++i)
    EXPECT_EQ(states[i], StoreUniqueKeys()[i].Name == cUniqueKey_RevisionHRID ? TUniqueKeyState::HeldBack
                                                                              : TUniqueKeyState::Present)
        << StoreUniqueKeys()[i].Name;
  EXPECT_EQ(StoredCount(ZEN_ItemRevision::Descriptor(), TSqlCondition::Equal("HRID", "TWIN-REV")), 2);
  Delete(ZEN_ItemRevision::Descriptor(), "7F11E000-0000-4000-8000-0000000000A2");
  states = CheckStoreUniqueKeys(*Source);
  for (size_t i = 0; i < states.size(); ++i)
    EXPECT_EQ(states[i], StoreUniqueKeys()[i].Name == cUniqueKey_RevisionHRID ? TUniqueKeyState::Added
                                                                              : TUniqueKeyState::Present)
        << StoreUniqueKeys()[i].Name;

  // With the index back, revisions of one HRID written at once store one.
  EXPECT_EQ(Race([](int i) -> std::unique_ptr<ZEN_Object> {
              return NewRevision(CreateGUIDString(), "R" + std::to_string(i), "RH-SHARED");
            }),
            1);
  EXPECT_EQ(StoredCount(ZEN_ItemRevision::Descriptor(), TSqlCondition::Equal("HRID", "RH-SHARED")), 1);
}

// The creation script makes every index of the table; a store made before the plain
// look-up indexes gets each at start, with its rows kept, and the next start finds them.
TEST_P(UniqueKeysTest, ANewStoreHoldsEveryIndexAndAnOlderOneGetsThePlainOnesAtStart) {
  if (!StoreReady()) return;
  std::vector<TUniqueKeyState> states = CheckStoreUniqueKeys(*Source);
  ASSERT_EQ(states.size(), StoreUniqueKeys().size());
  size_t plain = 0;
  for (size_t i = 0; i < states.size(); ++i) {
    EXPECT_EQ(states[i], TUniqueKeyState::Present) << StoreUniqueKeys()[i].Name;
    if (!StoreUniqueKeys()[i].Unique) ++plain;
  }
  EXPECT_GE(plain, 5u);

  // A store with rows, made before the plain indexes.
  const std::string item = CreateGUIDString();
  ASSERT_TRUE(Write(NewItem("Shared revision name", item)));
  ASSERT_TRUE(Write(NewRevision(item, "1", "Shared revision name-1")));
  for (const TStoreUniqueKey& key : StoreUniqueKeys())
    if (!key.Unique && Kept(key)) Execute(Store->DropIndexStatement(key.Name, key.Table));
  {
    TLogCapture log;
    states = CheckStoreUniqueKeys(*Source);
    EXPECT_EQ(log.Recorder->Count(llError, "index"), 0);
  }
  for (size_t i = 0; i < states.size(); ++i)
    EXPECT_EQ(states[i], StoreUniqueKeys()[i].Unique ? TUniqueKeyState::Present
                                                     : Made(StoreUniqueKeys()[i], TUniqueKeyState::Added))
        << StoreUniqueKeys()[i].Name;
  states = CheckStoreUniqueKeys(*Source);
  for (size_t i = 0; i < states.size(); ++i)
    EXPECT_EQ(states[i], TUniqueKeyState::Present) << StoreUniqueKeys()[i].Name;
  EXPECT_EQ(StoredCount(ZEN_Item::Descriptor(), "HRID = 'Shared revision name'"), 1);
  EXPECT_EQ(StoredCount(ZEN_ItemRevision::Descriptor(), "HRID = 'Shared revision name-1'"), 1);
}

// A store grown from empty keeps the index figures of the empty store on Firebird; counting
// them gives each index its figure, on a connection of its own at start and on an idle one
// of the pool by its sweeper once enough rows were added. MariaDB keeps its own: nothing
// is run there and nothing fails.
TEST_P(UniqueKeysTest, IndexStatisticsAreCountedAtStartAndByTheSweeperAsRowsAreAdded) {
  if (!StoreReady()) return;
  auto grow = [&](const std::string& APrefix, int ACount) {
    TConnection c = Connect();
    ZEN_ObjectList folders(true);
    for (int i = 0; i < ACount; ++i) folders.Add(NewFolder(APrefix + std::to_string(i), cParentGUID).release());
    ZEN_EditResultList result;
    c->AddObjects(folders, true, result);
    ASSERT_TRUE(result.Success) << result.GetFirstErrorMessage();
  };
  grow("Grown ", 350);
  // The figure of the folders' HRID index (1 / distinct keys; 0 when never counted).
  auto hridFigure = [&] {
    TConnection c = Connect();
    std::unique_ptr<TAnyDBRecordset> rs =
        c->GetRecordSet("SELECT RDB$STATISTICS FROM RDB$INDICES WHERE RDB$INDEX_NAME = 'IX_FOLDER_HRIDKEY'", false);
    rs->Open();
    const double figure = rs->Eof() ? -1 : rs->Fields(0)->AsFloat();
    rs->Close();
    return figure;
  };

  if (GetParam() == TStoreEngine::MySQL) {
    std::unique_ptr<TDataConnection_Abstract> connection = Source->CreateConnection();
    std::string error;
    EXPECT_TRUE(RefreshIndexStatistics(*connection, error)) << error;
    TLogCapture log;
    RefreshStoreIndexStatistics(*Source);
    EXPECT_EQ(log.Recorder->Count(llWarn, "statistics"), 0);
    return;
  }
  ASSERT_EQ(hridFigure(), 0.0) << "the figure of the empty store";
  {
    TLogCapture log;
    RefreshStoreIndexStatistics(*Source);
    EXPECT_EQ(log.Recorder->Count(llWarn, "statistics"), 0);
  }
  const double counted = hridFigure();
  EXPECT_GT(counted, 1.0 / 400);
  EXPECT_LT(counted, 1.0 / 300) << "about one over the number of distinct names";

  // The sweeper of a pool counts them on an idle connection once rows were added.
  grow("Grown later ", 700);
  ASSERT_EQ(hridFigure(), counted) << "kept until counted again";
  TDataConnectionPool pool(2);
  pool.StartSweeping();
  pool.Give(Source, pool.Take(Source));
  ASSERT_EQ(pool.IdleCount(), 1u);
  const auto now = std::chrono::steady_clock::now();
  IndexStatisticsCounted(now - cStatisticsMinInterval - std::chrono::seconds(1));
  EXPECT_FALSE(IndexStatisticsDue(now));
  NoteRowsAdded(cStatisticsRowsAdded);
  EXPECT_TRUE(IndexStatisticsDue(now));
  double swept = counted;
  for (int i = 0; i < 150 && swept == counted; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    swept = hridFigure();
  }
  EXPECT_LT(swept, 1.0 / 900) << "counted by the sweeper over the thousand names";
  EXPECT_FALSE(IndexStatisticsDue(std::chrono::steady_clock::now())) << "and due again only after more rows";
  pool.Clear();
}

// When the figures are due: rows added since the last count, and time since it.
TEST(IndexStatisticsSchedule, RowsAddedAndTimeSinceTheLastCount) {
  using namespace std::chrono;
  const auto t0 = steady_clock::now();
  IndexStatisticsCounted(t0);
  EXPECT_FALSE(IndexStatisticsDue(t0 + hours(5))) << "no row added";
  NoteRowsAdded(cStatisticsRowsAdded - 1);
  EXPECT_FALSE(IndexStatisticsDue(t0 + minutes(30))) << "too few rows, too soon";
  EXPECT_TRUE(IndexStatisticsDue(t0 + cStatisticsMaxInterval)) << "any row, after the longest interval";
  NoteRowsAdded(1);
  EXPECT_FALSE(IndexStatisticsDue(t0 + seconds(10))) << "enough rows, but too soon";
  EXPECT_TRUE(IndexStatisticsDue(t0 + cStatisticsMinInterval));
  IndexStatisticsCounted(t0 + minutes(2));
  EXPECT_FALSE(IndexStatisticsDue(t0 + hours(5))) << "counted: the rows start over";
}

INSTANTIATE_TEST_SUITE_P(Engines, UniqueKeysTest, ::testing::Values(TStoreEngine::Firebird, TStoreEngine::MySQL),
                         EngineTestName);

}  // namespace
}  // namespace quarn
