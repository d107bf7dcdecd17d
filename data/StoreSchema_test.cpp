// The objects the start adds to a store, from their one table, on real stores of both
// engines: a store without any of them gets every one (the seeds of the row counts too); a
// second start adds nothing; a store that lost one object (of each kind) gets it back and
// keeps every other as it is.
#include "data/StoreSchema.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/ReleasesInProgress.h"
#include "data/RowCounts.h"
#include "data/UniqueKeys.h"
#include "tests/support/DataStores.h"
#include "tests/support/LogCapture.h"

namespace quarn {
namespace {

using namespace test_support;

::testing::Environment* const gMariaDB = RegisterMariaDBTestEnvironment();

class StoreSchemaTest : public TDataStoreTest {
 protected:
  // The statement that takes the object out of the store (a seed: its marker row).
  std::string Removal(const TStoreSchemaObject& AObject) const {
    switch (AObject.Kind) {
      case TSchemaObjectKind::Table:
        return "DROP TABLE " + std::string(AObject.Name);
      case TSchemaObjectKind::Index:
        return Store->DropIndexStatement(AObject.Name, AObject.Key->Table);
      case TSchemaObjectKind::Trigger:
        return "DROP TRIGGER " + std::string(AObject.Name);
      case TSchemaObjectKind::RowCountSeed:
        return "DELETE FROM " + std::string(cRowCountSeedTable) + " WHERE TableName = '" + std::string(AObject.Name) +
               "'";
    }
    return {};
  }
  // Every table, index and trigger of the table is in the store, and every counted table
  // has its seed's marker.
  void ExpectEveryObject() {
    TConnection connection = Connect();
    TDataConnection_AbstractDB& database = *connection;
    for (const TStoreSchemaObject& object : StoreSchemaObjects()) {
      if (object.Kind == TSchemaObjectKind::RowCountSeed) {
        std::unique_ptr<TAnyDBRecordset> rs = database.GetRecordSet(
            "SELECT COUNT(*) FROM " + std::string(cRowCountSeedTable) + " WHERE TableName = '" +
                std::string(object.Name) + "'",
            false);
        rs->Open();
        EXPECT_EQ(rs->Fields(0)->AsInteger(), 1) << "the seed of " << object.Name;
        rs->Close();
        continue;
      }
      const std::string_view table = object.Key ? object.Key->Table : std::string_view();
      EXPECT_EQ(database.SchemaObjectExists(object.Kind, object.Name, table), Kept(object)) << object.Name;
    }
  }
  // Whether the engine keeps the object: the tables of holds only where it holds rows in
  // tables (Firebird; MariaDB holds a row in a shared lock of its own), the descending indexes
  // only where it walks an index up only (Firebird; MariaDB walks the ascending one backward).
  bool Kept(const TStoreSchemaObject& AObject) const {
    return (AObject.Part != TSchemaPart::RowHolds && !(AObject.Key && AObject.Key->Descending)) || Firebird();
  }
  std::vector<TSchemaObjectState> Start() { return SetUpStoreSchema(*Source); }
};

// A store without any of the objects (as the oldest servers made it) gets every one and
// logs each; the next start finds them all and adds nothing.
TEST_P(StoreSchemaTest, AStoreWithoutAnyObjectGetsEveryOneAndTheNextStartAddsNothing) {
  if (!StoreReady()) return;
  // Every key of the unique keys' list is an object of the one table.
  for (const TStoreUniqueKey& key : StoreUniqueKeys()) {
    bool listed = false;
    for (const TStoreSchemaObject& object : StoreSchemaObjects()) listed = listed || object.Key == &key;
    EXPECT_TRUE(listed) << key.Name;
  }
  // Whatever the creation scripts and earlier starts made goes, last made first.
  const std::span<const TStoreSchemaObject> objects = StoreSchemaObjects();
  for (size_t i = objects.size(); i-- > 0;) {
    std::string ignored;
    if (objects[i].Kind != TSchemaObjectKind::RowCountSeed) Store->Execute(Removal(objects[i]), ignored);
  }

  std::vector<TSchemaObjectState> states;
  {
    TLogCapture log;
    states = Start();
    EXPECT_EQ(log.Recorder->Count(llInfo, "---- Added the table ZEN_ReleaseInProgress to the store"), 1);
    EXPECT_EQ(log.Recorder->Count(llInfo, "---- Added the trigger TR_Item_CountAdd of the row counts to the store"), 1);
    EXPECT_EQ(log.Recorder->Count(llInfo, "---- Added the unique index UX_Item_HRID to the store"), 1);
    EXPECT_EQ(log.Recorder->Count(llInfo, "---- Seeded the row count of ZEN_ItemRevisionLink"), 1);
    EXPECT_EQ(log.Recorder->Count(llInfo, "---- Added the table ZEN_ItemRevisionLinkHold to the store"),
              Firebird() ? 1 : 0);
    EXPECT_EQ(log.Recorder->Count(llWarn, ""), 0);
    EXPECT_EQ(log.Recorder->Count(llError, ""), 0);
  }
  ASSERT_EQ(states.size(), objects.size());
  for (size_t i = 0; i < states.size(); ++i)
    EXPECT_EQ(states[i], Kept(objects[i]) ? TSchemaObjectState::Added : TSchemaObjectState::Present) << objects[i].Name;
  ExpectEveryObject();

  {
    TLogCapture log;
    states = Start();
    EXPECT_EQ(log.Recorder->Count(llInfo, "---- "), 0) << "nothing is added";
  }
  ASSERT_EQ(states.size(), objects.size());
  for (size_t i = 0; i < states.size(); ++i) EXPECT_EQ(states[i], TSchemaObjectState::Present) << objects[i].Name;
}

// A first start asks whether a store is there by reading the server record: on a new database
// (a MariaDB one has no tables yet) that read fails, which such a probe expects and logs as
// no error; the same failing read outside a probe is an error.
TEST_P(StoreSchemaTest, AReadThatAProbeOfANewStoreExpectsToFailIsNoError) {
  if (!StoreReady()) return;
  std::string error;
  ASSERT_TRUE(Store->Execute("DROP TABLE ZEN_Quarn", error)) << error;
  struct TCase {
    bool Probe;
    int Errors;
  };
  for (const TCase& c : {TCase{true, 0}, TCase{false, 1}}) {
    TConnection connection = Connect();
    ZEN_ObjectList read(ZEN_Quarn::StaticClassInfo(), true);
    ZEN_GetResult result;
    TLogCapture log;
    {
      std::optional<TQuietConnectionProbe> probe;
      if (c.Probe) probe.emplace();
      connection->GetObjects(TSqlCondition(), ZEN_Quarn::Descriptor(), read, result, 0, 0);
    }
    EXPECT_FALSE(result.Success) << "probe " << c.Probe;
    EXPECT_EQ(read.Count(), 0) << "probe " << c.Probe;
    EXPECT_EQ(log.Recorder->Count(llError, "GetObjects"), c.Errors) << "probe " << c.Probe;
    EXPECT_EQ(log.Recorder->Count(llWarn, ""), 0) << "probe " << c.Probe;
  }
}

// One object of each kind and part, lost: the next start makes that one (and only it) again.
TEST_P(StoreSchemaTest, AStoreMissingOneObjectGetsItBack) {
  if (!StoreReady()) return;
  ASSERT_FALSE(Start().empty());
  struct TCase {
    std::string_view Object;
    std::string_view Logged;
  };
  std::vector<TCase> cases = {
      {cUniqueKey_ItemHRID, "---- Added the unique index UX_Item_HRID to the store"},
      {"IX_Folder_HRIDKey", "---- Added the index IX_Folder_HRIDKey to the store"},
      {cRowCountDeltaIndex, "---- Added the index IX_RowCountDelta_TableID of the row counts to the store"},
      {"TR_ItemRevision_CountDel", "---- Added the trigger TR_ItemRevision_CountDel of the row counts to the store"},
      {"ZEN_Item", "---- Seeded the row count of ZEN_Item"},
      {cReleaseInProgressTable, "---- Added the table ZEN_ReleaseInProgress to the store"},
  };
  // A descending index, where the engine keeps one.
  if (Firebird()) cases.push_back({"IX_Folder_HRIDKeyDesc", "---- Added the index IX_Folder_HRIDKeyDesc to the store"});
  const std::span<const TStoreSchemaObject> objects = StoreSchemaObjects();
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Object));
    size_t lost = objects.size();
    for (size_t i = 0; i < objects.size(); ++i)
      if (objects[i].Name == c.Object) lost = i;
    ASSERT_LT(lost, objects.size());
    Execute(Removal(objects[lost]));
    std::vector<TSchemaObjectState> states;
    {
      TLogCapture log;
      states = Start();
      EXPECT_EQ(log.Recorder->Count(llInfo, c.Logged), 1);
      EXPECT_EQ(log.Recorder->Count(llInfo, "---- "), 1) << "only the lost object is added";
    }
    ASSERT_EQ(states.size(), objects.size());
    for (size_t i = 0; i < states.size(); ++i)
      EXPECT_EQ(states[i], i == lost ? TSchemaObjectState::Added : TSchemaObjectState::Present) << objects[i].Name;
    ExpectEveryObject();
  }
}

// The server's start leaves the check of the kept row counts against the rows (which reads
// every row of the counted tables) to the time after it serves: a drift stays until a start
// that checks, or the check itself; a table without its seed is seeded all the same.
TEST_P(StoreSchemaTest, AStartThatLeavesTheCheckSeedsButDoesNotCountTheRows) {
  if (!StoreReady()) return;
  ASSERT_FALSE(Start().empty());
  TConnection connection = Connect();
  TDataConnection_AbstractDB& database = *connection;
  const auto number = [&](const std::string& ASQL) {
    std::unique_ptr<TAnyDBRecordset> rs = database.GetRecordSet(ASQL, false);
    rs->Open();
    const int64_t value = rs->Eof() || rs->Fields(0)->IsNull() ? 0 : rs->Fields(0)->AsInteger();
    rs->Close();
    return value;
  };
  const auto drift = [&] {
    return number("SELECT SUM(Delta) FROM " + std::string(cRowCountDeltaTable) + " WHERE TableName = 'ZEN_Item'") -
           number("SELECT COUNT(*) FROM ZEN_Item");
  };
  std::string error;
  ASSERT_TRUE(Store->Execute("INSERT INTO " + std::string(cRowCountDeltaTable) +
                                 " (TableName, Delta) VALUES ('ZEN_Item', 5)",
                             error))
      << error;
  ASSERT_TRUE(Store->Execute("DELETE FROM " + std::string(cRowCountSeedTable) + " WHERE TableName = 'ZEN_ItemRevision'",
                             error))
      << error;
  ASSERT_EQ(drift(), 5);
  const std::span<const TStoreSchemaObject> objects = StoreSchemaObjects();
  {
    TLogCapture log;
    const std::vector<TSchemaObjectState> states = SetUpStoreSchema(*Source, false);
    ASSERT_EQ(states.size(), objects.size());
    for (size_t i = 0; i < states.size(); ++i)
      EXPECT_EQ(states[i], objects[i].Kind == TSchemaObjectKind::RowCountSeed && objects[i].Name == "ZEN_ItemRevision"
                               ? TSchemaObjectState::Added
                               : TSchemaObjectState::Present)
          << objects[i].Name;
    EXPECT_EQ(log.Recorder->Count(llInfo, "---- Seeded the row count of ZEN_ItemRevision"), 1);
    EXPECT_EQ(log.Recorder->Count(llWarn, ""), 0);
  }
  EXPECT_EQ(drift(), 5) << "the rows are not counted";
  ExpectEveryObject();
  {
    TLogCapture log;
    Start();
    EXPECT_EQ(log.Recorder->Count(llWarn, "The kept row count of ZEN_Item differed from its rows by -5"), 1);
  }
  EXPECT_EQ(drift(), 0) << "a start that checks counts them";
}

// The catalogue listed once per kind answers what the catalogue asked after each object
// answers: for every object of the start (present, and gone once it was taken out), the
// store's own tables, names in other letter cases, names no object has and an index asked
// after on another table; the objects that are there take one statement per kind.
TEST_P(StoreSchemaTest, TheCatalogueListedOnceAnswersAsEachObjectAskedAfter) {
  if (!StoreReady()) return;
  Start();
  const TStoreSchemaObject* removed = nullptr;
  for (const TStoreSchemaObject& object : StoreSchemaObjects())
    if (object.Kind == TSchemaObjectKind::Trigger) removed = &object;
  ASSERT_NE(removed, nullptr);
  Execute(Removal(*removed));
  struct TAsked {
    TSchemaObjectKind Kind;
    std::string Name, Table;
  };
  std::vector<TAsked> asked;
  for (const TStoreSchemaObject& object : StoreSchemaObjects()) {
    if (object.Kind == TSchemaObjectKind::RowCountSeed) continue;
    const std::string table(object.Key ? object.Key->Table : std::string_view());
    asked.push_back({object.Kind, std::string(object.Name), table});
    asked.push_back({object.Kind, LowerCase(object.Name), LowerCase(table)});
    if (object.Kind == TSchemaObjectKind::Index) asked.push_back({object.Kind, std::string(object.Name), "ZEN_Item"});
  }
  for (const char* table : {"ZEN_Folder", "zen_item", "ZEN_ITEMREVISION"})
    asked.push_back({TSchemaObjectKind::Table, table, ""});
  for (const TSchemaObjectKind kind : {TSchemaObjectKind::Table, TSchemaObjectKind::Index, TSchemaObjectKind::Trigger})
    asked.push_back({kind, "ZEN_NO_SUCH_OBJECT", kind == TSchemaObjectKind::Index ? "ZEN_Folder" : ""});
  TConnection connection = Connect();
  TSchemaCatalogue catalogue(*connection);
  size_t there = 0, missing = 0;
  for (const TAsked& a : asked) {
    const bool each = connection->SchemaObjectExists(a.Kind, a.Name, a.Table);
    EXPECT_EQ(catalogue.Exists(a.Kind, a.Name, a.Table), each) << a.Name << " on " << a.Table;
    (each ? there : missing) += 1;
  }
  EXPECT_GT(there, 10u);
  EXPECT_GE(missing, 4u);
  // One statement per kind and one for each object not there.
  EXPECT_EQ(catalogue.Statements(), 3 + missing);
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreSchemaTest, ::testing::Values(TStoreEngine::Firebird, TStoreEngine::MySQL),
                         EngineTestName);

}  // namespace
}  // namespace quarn
