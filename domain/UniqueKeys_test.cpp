// The uniqueness rules under clients that add at once, on real stores of both engines: of 32
// threads adding one name, exactly one stores it and every other gets the rule's own
// message (folders under a parent and at the root, items with their first revision, the
// revision IDs of one item, content types); a rename that races into a taken name the same;
// and the start-up check of a store made before the unique indexes, which reports the
// duplicates it holds, keeps them, leaves that one index out and makes the others.
#include "data/UniqueKeys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "tests/support/BusinessRuleStores.h"
#include "data/ConnectionPool.h"
#include "data/pvx_ZeosConnector.h"
#include "domain/FolderRequestHandlers.h"
#include "tests/support/LogCapture.h"

namespace quarn {
namespace {

using namespace test_support;

::testing::Environment* const gMariaDB = RegisterMariaDBTestEnvironment();

constexpr int cRacers = 32;

std::unique_ptr<ZEN_Folder> NewFolder(const std::string& AHRID, const std::string& AParent) {
  auto folder = std::make_unique<ZEN_Folder>();
  folder->HRID = AHRID;
  folder->FolderTypeGUID = cFolderTypeGUID;
  folder->ParentFolderGUID = AParent;
  return folder;
}

std::unique_ptr<ZEN_ItemRevision> NewRevision(const std::string& ARevisionId) {
  auto revision = std::make_unique<ZEN_ItemRevision>();
  revision->RevisionId = ARevisionId;
  revision->RevisionIdLevels.Add(ARevisionId);
  return revision;
}

std::unique_ptr<ZEN_Item> NewItem(const std::string& AHRID) {
  auto item = std::make_unique<ZEN_Item>();
  item->HRID = AHRID;
  item->FolderGUID = cRootFolderGUID;
  item->ContentTypeGUID = cContentTypeGUID;
  item->LifeCycleDefinitionGUID = cLifeCycleGUID;
  item->RevisionNamingSchemeGUID = cSchemeGUID;
  item->Revisions.Add(NewRevision("1").release());
  return item;
}

// What the racers were answered: the number of successes and each failure message with
// how often it came.
struct TRaceOutcome {
  int Successes = 0;
  std::map<std::string, int> Failures;
};

class UniqueKeysTest : public TBusinessRuleStoreTest {
 protected:
  // Each race leaves its connections idle in the process's MySQL pool, under the key of a
  // store the next fixture drops; they would fill the pool's bound for the later stores.
  void SetUp() override {
    FIdleTimeout = PoolOptions().FIdleTimeout;
    PoolOptions().FIdleTimeout = 0;
    TBusinessRuleStoreTest::SetUp();
  }
  void TearDown() override {
    TBusinessRuleStoreTest::TearDown();
    PoolOptions().FIdleTimeout = FIdleTimeout;
  }
  int32_t FIdleTimeout = 0;

  // cRacers threads, each with a request of its own, start together and write once.
  // AMake gives each its object; AUpdate writes with the update entry point instead.
  TRaceOutcome Race(TZEN_Class AClass, const std::function<std::unique_ptr<ZEN_Object>(int)>& AMake,
                    bool AUpdate = false) {
    std::vector<ZEN_EditResult> results(cRacers);
    std::vector<std::unique_ptr<ZEN_Object>> objects;
    for (int i = 0; i < cRacers; ++i) objects.push_back(AMake(i));
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < cRacers; ++i) {
      threads.emplace_back([&, i] {
        TActionRequest request;
        ZEN_ObjectList list(true);
        list.Add(objects[static_cast<size_t>(i)].release());
        ZEN_EditResultList answer;
        ++ready;
        while (!go) std::this_thread::yield();
        if (AUpdate)
          UpdateImplementation(AClass, request, list, answer);
        else
          AddImplementation(AClass, request, list, answer);
        if (answer.Results.Count() > 0) {
          results[static_cast<size_t>(i)].Success = answer.Results.GetItems(0)->Success;
          results[static_cast<size_t>(i)].Message = answer.Results.GetItems(0)->Message;
        } else {
          results[static_cast<size_t>(i)].Message = "no result";
        }
      });
    }
    while (ready < cRacers) std::this_thread::yield();
    go = true;
    for (std::thread& t : threads) t.join();
    TRaceOutcome outcome;
    for (const ZEN_EditResult& r : results) {
      if (r.Success)
        ++outcome.Successes;
      else
        ++outcome.Failures[r.Message];
    }
    return outcome;
  }

  static std::string Describe(const TRaceOutcome& AOutcome) {
    std::string text = std::to_string(AOutcome.Successes) + " stored;";
    for (const auto& [message, count] : AOutcome.Failures) text += " " + std::to_string(count) + " x \"" + message + "\"";
    return text;
  }

  // Exactly one racer stored, every other got AMessage.
  static void ExpectOneWinner(const TRaceOutcome& AOutcome, const std::string& AMessage) {
    EXPECT_EQ(AOutcome.Successes, 1) << Describe(AOutcome);
    EXPECT_EQ(AOutcome.Failures.size(), 1u) << Describe(AOutcome);
    EXPECT_EQ(AOutcome.Failures.count(AMessage) ? AOutcome.Failures.at(AMessage) : 0, cRacers - 1)
        << Describe(AOutcome);
  }

  // Runs a statement on the store outside the request path.
  void Execute(const std::string& ASQL) {
    std::unique_ptr<TDataSource_Abstract> source = Fixture->Store.NewDataSource();
    std::unique_ptr<TDataConnection_Abstract> connection = source->CreateConnection();
    std::string error;
    ASSERT_TRUE(dynamic_cast<TDataConnection_AbstractDB&>(*connection).ExecuteStatement(ASQL, error))
        << ASQL << ": " << error;
  }
  std::string DropIndex(std::string_view AName, const std::string& ATable) {
    return GetParam() == TStoreEngine::Firebird ? "DROP INDEX " + std::string(AName)
                                                : "DROP INDEX " + std::string(AName) + " ON " + ATable;
  }
};

TEST_P(UniqueKeysTest, RacingFolderAddsStoreOneUnderAParentAndAtTheRoot) {
  if (!StoreReady()) return;
  for (const std::string& parent : {std::string(cRootFolderGUID), std::string()}) {
    const TRaceOutcome outcome =
        Race(ZEN_Folder::Descriptor(), [&](int) -> std::unique_ptr<ZEN_Object> { return NewFolder("Raced", parent); });
    ExpectOneWinner(outcome, "Duplicate folder HRID.");
    EXPECT_EQ(StoredCount(ZEN_Folder::Descriptor(),
                          "(HRID = 'Raced') and (ParentFolderGUID = '" + parent + "')"),
              1)
        << "parent '" << parent << "'";
  }
  // Names that the engine compares equal race as one name: trailing blanks never count, and
  // on MySQL neither does case.
  const bool caseless = GetParam() == TStoreEngine::MySQL;
  const TRaceOutcome blanks = Race(ZEN_Folder::Descriptor(), [&](int i) -> std::unique_ptr<ZEN_Object> {
    std::string name = (caseless && i % 2) ? "PADDED" : "Padded";
    name.append(static_cast<size_t>(i % 3), ' ');
    return NewFolder(name, cRootFolderGUID);
  });
  ExpectOneWinner(blanks, "Duplicate folder HRID.");
}

TEST_P(UniqueKeysTest, RacingItemAddsStoreOneItemWithOneRevision) {
  if (!StoreReady()) return;
  const TRaceOutcome outcome =
      Race(ZEN_Item::Descriptor(), [](int) -> std::unique_ptr<ZEN_Object> { return NewItem("IRa-0"); });
  ExpectOneWinner(outcome, "Duplicate item HRID: IRa-0.");
  EXPECT_EQ(StoredCount(ZEN_Item::Descriptor(), "HRID = 'IRa-0'"), 1);
  // So one revision answers to the released files' name.
  EXPECT_EQ(StoredCount(ZEN_ItemRevision::Descriptor(), "HRID = 'IRa-0-1'"), 1);
}

TEST_P(UniqueKeysTest, RacingRevisionAddsStoreOneRevisionID) {
  if (!StoreReady()) return;
  const TWriteOutcome item = Add(ZEN_Item::Descriptor(), NewItem("IRb-0"));
  ASSERT_TRUE(item.Success) << item.Message;
  const TRaceOutcome outcome = Race(ZEN_ItemRevision::Descriptor(), [&](int) -> std::unique_ptr<ZEN_Object> {
    auto revision = NewRevision("2");
    revision->ItemGUID = item.GUID;
    return revision;
  });
  ExpectOneWinner(outcome, "Duplicate revision ID for item revision of IRb-0.");
  EXPECT_EQ(StoredCount(ZEN_ItemRevision::Descriptor(), "HRID = 'IRb-0-2'"), 1);
}

TEST_P(UniqueKeysTest, RacingContentTypeAddsAndRenamesKeepOneName) {
  if (!StoreReady()) return;
  const TRaceOutcome added = Race(ZEN_ContentType::Descriptor(), [](int) -> std::unique_ptr<ZEN_Object> {
    auto type = std::make_unique<ZEN_ContentType>();
    type->HRID = "Raced type";
    return type;
  });
  ExpectOneWinner(added, "Duplicate content type HRID.");
  EXPECT_EQ(StoredCount(ZEN_ContentType::Descriptor(), "HRID = 'Raced type'"), 1);

  // Folders renamed at once into one free name: one rename is stored.
  std::vector<std::string> guids;
  for (int i = 0; i < cRacers; ++i) {
    const TWriteOutcome folder = Add(ZEN_Folder::Descriptor(), NewFolder("Before " + std::to_string(i), cRootFolderGUID));
    ASSERT_TRUE(folder.Success) << folder.Message;
    guids.push_back(folder.GUID);
  }
  const TRaceOutcome renamed = Race(
      ZEN_Folder::Descriptor(),
      [&](int i) -> std::unique_ptr<ZEN_Object> {
        auto folder = StoredObject<ZEN_Folder>(guids[static_cast<size_t>(i)]);
        folder->HRID = "After";
        return folder;
      },
      true);
  ExpectOneWinner(renamed, "Duplicate folder HRID.");
  EXPECT_EQ(StoredCount(ZEN_Folder::Descriptor(), "HRID = 'After'"), 1);
}

// A group of adds in one transaction (as a script runs them) reads ahead which names are free;
// a name another client takes before the group writes it is still refused, with the rule's
// message, and the group, rolled back, leaves the other client's folder alone.
TEST_P(UniqueKeysTest, ANameReadAheadAsFreeAndTakenMeanwhileIsRefused) {
  if (!StoreReady()) return;
  const TZEN_Class folders = ZEN_Folder::Descriptor();
  ZEN_ObjectList records(true);
  for (const char* name : {"Group 1", "Taken", "Group 3"}) records.Add(NewFolder(name, cRootFolderGUID).release());
  TDataConnection_Abstract& connection = Request->Connection();
  connection.StartTransaction();
  ReadAddChecksAhead(connection, folders, records);
  ASSERT_TRUE(connection.RemembersFreeFolderName(cRootFolderGUID, "Taken"));
  {
    TActionRequest other;
    ZEN_ObjectList taken(true);
    taken.Add(NewFolder("Taken", cRootFolderGUID).release());
    ZEN_EditResultList answer;
    AddImplementation(folders, other, taken, answer);
    ASSERT_TRUE(answer.Success) << answer.GetFirstErrorMessage();
  }
  ZEN_EditResultList answer;
  AddImplementation(folders, *Request, records, answer);
  EXPECT_FALSE(answer.Success);
  ASSERT_EQ(answer.Results.Count(), 3);
  EXPECT_TRUE(answer.Results.GetItems(0)->Success) << answer.Results.GetItems(0)->Message;
  EXPECT_EQ(answer.GetFirstErrorMessage(), "Duplicate folder HRID.");
  EXPECT_EQ(answer.Results.GetItems(1)->Message, "Duplicate folder HRID.");
  connection.RollbackTransaction();
  EXPECT_EQ(StoredCount(folders, "HRID = 'Taken'"), 1);
  EXPECT_EQ(StoredCount(folders, "HRID = 'Group 1'"), 0);
}

TEST_P(UniqueKeysTest, TheStartReportsDuplicatesItFindsAndMakesTheOtherIndexes) {
  if (!StoreReady()) return;
  // A store made before the unique indexes, whose racing adds stored two folders "Twin"
  // under the root folder.
  for (const TStoreUniqueKey& key : StoreUniqueKeys()) Execute(DropIndex(key.Name, std::string(key.Table)));
  for (const char* guid : {"7F11E000-0000-4000-8000-000000000001", "7F11E000-0000-4000-8000-000000000002"}) {
    auto twin = NewFolder("Twin", cRootFolderGUID);
    twin->GUID = guid;
    ZEN_ObjectList list(true);
    list.Add(twin.release());
    WriteStoredObjects(list);
  }

  std::shared_ptr<TDataSource_Abstract> source = GetConnectionManager()->DataSource();
  std::vector<TUniqueKeyState> states;
  {
    TLogCapture log;
    states = CheckStoreUniqueKeys(*source);
    EXPECT_EQ(log.Recorder->Count(llError, "The store holds folders under one parent with one HRID: 1 such groups"), 1)
        << "the duplicates are reported";
    EXPECT_EQ(log.Recorder->Count(llError, "HRID 'Twin': 2 rows"), 1);
  }
  ASSERT_EQ(states.size(), StoreUniqueKeys().size());
  for (size_t i = 0; i < states.size(); ++i)
    EXPECT_EQ(states[i], StoreUniqueKeys()[i].Name == cUniqueKey_FolderHRID ? TUniqueKeyState::HeldBack
                                                                            : TUniqueKeyState::Added)
        << StoreUniqueKeys()[i].Name;
  // Nothing was removed; the store works, the other rules are backed again.
  EXPECT_EQ(StoredCount(ZEN_Folder::Descriptor(), "HRID = 'Twin'"), 2);
  const TRaceOutcome items =
      Race(ZEN_Item::Descriptor(), [](int) -> std::unique_ptr<ZEN_Object> { return NewItem("After start"); });
  ExpectOneWinner(items, "Duplicate item HRID: After start.");
  // Its check still refuses a third folder of the name.
  const TWriteOutcome third = Add(ZEN_Folder::Descriptor(), NewFolder("Twin", cRootFolderGUID));
  EXPECT_FALSE(third.Success);
  EXPECT_EQ(third.Message, "Duplicate folder HRID.");

  // Once the duplicate is gone the next start makes the index; after it nothing is to do.
  EXPECT_TRUE(Delete(ZEN_Folder::Descriptor(), "7F11E000-0000-4000-8000-000000000002").Success);
  states = CheckStoreUniqueKeys(*source);
  ASSERT_EQ(states.size(), StoreUniqueKeys().size());
  for (size_t i = 0; i < states.size(); ++i)
    EXPECT_EQ(states[i], StoreUniqueKeys()[i].Name == cUniqueKey_FolderHRID ? TUniqueKeyState::Added
                                                                            : TUniqueKeyState::Present)
        << StoreUniqueKeys()[i].Name;
  const TRaceOutcome folders =
      Race(ZEN_Folder::Descriptor(), [](int) -> std::unique_ptr<ZEN_Object> { return NewFolder("Later", ""); });
  ExpectOneWinner(folders, "Duplicate folder HRID.");
}

// A store made before the index reports its revisions of one HRID at start and keeps them;
// the index is made once they are gone. Items whose first revisions come to one HRID ("RH-x"
// revision "x-x", "RH-x-x" revision "x", ...), added at once: one is stored, every other gets
// the revision rule's message and leaves no item behind.
TEST_P(UniqueKeysTest, RevisionsOfOneHRIDAreRefusedUnderRacesAndReportedAtStart) {
  if (!StoreReady()) return;
  // An older store: the index gone, and two revisions of one HRID written straight into it.
  Execute(DropIndex(cUniqueKey_RevisionHRID, "ZEN_ItemRevision"));
  const TWriteOutcome twinItem = Add(ZEN_Item::Descriptor(), NewItem("TWIN-ITEM"));
  ASSERT_TRUE(twinItem.Success) << twinItem.Message;
  for (const char* guid : {"7F11E000-0000-4000-8000-0000000000A1", "7F11E000-0000-4000-8000-0000000000A2"}) {
    auto revision = NewRevision(std::string("T") + guid[35]);
    revision->GUID = guid;
    revision->HRID = "TWIN-REV";
    revision->ItemGUID = twinItem.GUID;
    revision->LifeCycleStateGUID = cInitialStateGUID;
    ZEN_ObjectList list(true);
    list.Add(revision.release());
    WriteStoredObjects(list);
  }
  std::shared_ptr<TDataSource_Abstract> source = GetConnectionManager()->DataSource();
  std::vector<TUniqueKeyState> states;
  {
    TLogCapture log;
    states = CheckStoreUniqueKeys(*source);
    EXPECT_EQ(log.Recorder->Count(llError, "The store holds item revisions with one HRID: 1 such groups"), 1);
    EXPECT_EQ(log.Recorder->Count(llError, "HRID 'TWIN-REV': 2 rows"), 1);
  }
  ASSERT_EQ(states.size(), StoreUniqueKeys().size());
  for (size_t i = 0; i < states.size(); ++i)
    EXPECT_EQ(states[i], StoreUniqueKeys()[i].Name == cUniqueKey_RevisionHRID ? TUniqueKeyState::HeldBack
                                                                              : TUniqueKeyState::Present)
        << StoreUniqueKeys()[i].Name;
  EXPECT_EQ(StoredCount(ZEN_ItemRevision::Descriptor(), TSqlCondition::Equal("HRID", "TWIN-REV")), 2);
  // The check before the write still refuses a third.
  const TWriteOutcome third = Add(ZEN_Item::Descriptor(), [] {
    auto item = NewItem("TWIN");
    item->Revisions.Clear();
    item->Revisions.Add(NewRevision("REV").release());
    return item;
  }());
  EXPECT_EQ(third.Message, "Duplicate item revision HRID.");
  EXPECT_TRUE(Delete(ZEN_ItemRevision::Descriptor(), "7F11E000-0000-4000-8000-0000000000A2").Success);
  states = CheckStoreUniqueKeys(*source);
  for (size_t i = 0; i < states.size(); ++i)
    EXPECT_EQ(states[i], StoreUniqueKeys()[i].Name == cUniqueKey_RevisionHRID ? TUniqueKeyState::Added
                                                                              : TUniqueKeyState::Present)
        << StoreUniqueKeys()[i].Name;

  // With the index back, racing adds store one.
  const std::vector<std::string> parts(cRacers + 1, "x");
  const TRaceOutcome outcome = Race(ZEN_Item::Descriptor(), [&](int i) -> std::unique_ptr<ZEN_Object> {
    std::string hrid = "RH", revisionId;
    for (int k = 0; k <= i; ++k) hrid += "-" + parts[static_cast<size_t>(k)];
    for (int k = i + 1; k <= cRacers; ++k) revisionId += (revisionId.empty() ? "" : "-") + parts[static_cast<size_t>(k)];
    auto item = NewItem(hrid);
    item->Revisions.Clear();
    item->Revisions.Add(NewRevision(revisionId.empty() ? "0" : revisionId).release());
    return item;
  });
  ExpectOneWinner(outcome, "Duplicate item revision HRID.");
  std::string shared = "RH";
  for (const std::string& part : parts) shared += "-" + part;
  EXPECT_EQ(StoredCount(ZEN_ItemRevision::Descriptor(), TSqlCondition::Equal("HRID", shared)), 1);
  EXPECT_EQ(StoredCount(ZEN_Item::Descriptor(), "HRID LIKE 'RH-%'"), 1);
}

// The creation script makes every index of the table; a store made before the plain
// look-up indexes gets each at start, with its rows kept, and the next start finds them.
TEST_P(UniqueKeysTest, ANewStoreHoldsEveryIndexAndAnOlderOneGetsThePlainOnesAtStart) {
  if (!StoreReady()) return;
  std::shared_ptr<TDataSource_Abstract> source = GetConnectionManager()->DataSource();
  std::vector<TUniqueKeyState> states = CheckStoreUniqueKeys(*source);
  ASSERT_EQ(states.size(), StoreUniqueKeys().size());
  size_t plain = 0;
  for (size_t i = 0; i < states.size(); ++i) {
    EXPECT_EQ(states[i], TUniqueKeyState::Present) << StoreUniqueKeys()[i].Name;
    if (!StoreUniqueKeys()[i].Unique) ++plain;
  }
  EXPECT_GE(plain, 5u);

  // A store with rows, made before the plain indexes.
  const TWriteOutcome first = Add(ZEN_Item::Descriptor(), NewItem("Shared revision name"));
  ASSERT_TRUE(first.Success) << first.Message;
  for (const TStoreUniqueKey& key : StoreUniqueKeys())
    if (!key.Unique) Execute(DropIndex(key.Name, std::string(key.Table)));
  {
    TLogCapture log;
    states = CheckStoreUniqueKeys(*source);
    EXPECT_EQ(log.Recorder->Count(llError, "index"), 0);
  }
  for (size_t i = 0; i < states.size(); ++i)
    EXPECT_EQ(states[i], StoreUniqueKeys()[i].Unique ? TUniqueKeyState::Present : TUniqueKeyState::Added)
        << StoreUniqueKeys()[i].Name;
  states = CheckStoreUniqueKeys(*source);
  for (size_t i = 0; i < states.size(); ++i)
    EXPECT_EQ(states[i], TUniqueKeyState::Present) << StoreUniqueKeys()[i].Name;
  EXPECT_EQ(StoredCount(ZEN_Item::Descriptor(), "HRID = 'Shared revision name'"), 1);
}

// A store grown from empty keeps the index figures of the empty store on Firebird; counting
// them gives each index its figure, on a connection of its own at start and on an idle one
// of the pool by its sweeper once enough rows were added. MariaDB keeps its own: nothing
// is run there and nothing fails.
TEST_P(UniqueKeysTest, IndexStatisticsAreCountedAtStartAndByTheSweeperAsRowsAreAdded) {
  if (!StoreReady()) return;
  auto grow = [](const std::string& APrefix, int ACount) {
    std::vector<std::unique_ptr<ZEN_Object>> folders;
    for (int i = 0; i < ACount; ++i) {
      auto folder = NewFolder(APrefix + std::to_string(i), cRootFolderGUID);
      folder->GUID = CreateGUIDString();
      folders.push_back(std::move(folder));
    }
    WriteObjects(std::move(folders));
  };
  grow("Grown ", 300);
  // The figure of the folders' HRID index (1 / distinct keys; 0 when never counted).
  auto hridFigure = [&] {
    std::unique_ptr<TDataSource_Abstract> source = Fixture->Store.NewDataSource();
    std::unique_ptr<TDataConnection_Abstract> connection = source->CreateConnection();
    std::unique_ptr<TAnyDBRecordset> rs = dynamic_cast<TDataConnection_AbstractDB&>(*connection).GetRecordSet(
        "SELECT RDB$STATISTICS FROM RDB$INDICES WHERE RDB$INDEX_NAME = 'IX_FOLDER_HRID'", false);
    rs->Open();
    const double figure = rs->Eof() ? -1 : rs->Fields(0)->AsFloat();
    rs->Close();
    return figure;
  };

  std::shared_ptr<TDataSource_Abstract> source = GetConnectionManager()->DataSource();
  if (GetParam() == TStoreEngine::MySQL) {
    std::unique_ptr<TDataConnection_Abstract> connection = source->CreateConnection();
    std::string error;
    EXPECT_TRUE(RefreshIndexStatistics(*connection, error)) << error;
    TLogCapture log;
    RefreshStoreIndexStatistics(*source);
    EXPECT_EQ(log.Recorder->Count(llWarn, "statistics"), 0);
    return;
  }
  ASSERT_EQ(hridFigure(), 0.0) << "the figure of the empty store";
  {
    TLogCapture log;
    RefreshStoreIndexStatistics(*source);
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
  pool.Give(source, pool.Take(source));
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
                         [](const ::testing::TestParamInfo<TStoreEngine>& AInfo) { return EngineName(AInfo.param); });

}  // namespace
}  // namespace quarn
