// The records of the releases in progress on real stores of both engines: a record is read
// back with its pre-upload area, its revision and its age by the database's clock until it
// is forgotten; a record two days old reads as older than the bound; a store without the
// table keeps no record until the next record makes the table, and records that cannot be
// read say so. What the start's clean-up does with them is tested with the clean-up
// (domain/ReleaseLeftovers_test.cpp).
#include "data/ReleasesInProgress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/DataStores.h"

namespace quarn {
namespace {

using namespace test_support;

::testing::Environment* const gMariaDB = RegisterMariaDBTestEnvironment();

const std::string cArea = "AAAAAAAAAAAAAAAAAA";
const std::string cOtherArea = "BBBBBBBBBBBBBBBBBB";
const std::string cRevisionGUID = "D0000000-0000-4000-8000-0000000000B1";

class ReleasesInProgressTest : public TDataStoreTest {
 protected:
  void SetUp() override {
    TDataStoreTest::SetUp();
    if (!StoreReady()) return;
    ASSERT_TRUE(SetUpReleasesInProgress(*Source));
    Connection = Connect();
  }
  void TearDown() override {
    Connection.reset();
    TDataStoreTest::TearDown();
  }
  // The records as read, expecting them readable.
  std::vector<TReleaseInProgress> Records() {
    std::vector<TReleaseInProgress> records;
    std::string error;
    EXPECT_EQ(ReadReleasesInProgress(*Connection, records, error), TReleaseRecords::Read) << error;
    return records;
  }
  void Record(const std::string& AArea) {
    std::string error;
    ASSERT_TRUE(RecordReleaseInProgress(*Connection, AArea, cRevisionGUID, error)) << error;
  }
  // Runs a statement on the test's own connection, committed (Firebird refuses to change a
  // table that another attachment has used).
  void Run(const std::string& ASQL) {
    std::string error;
    Connection->StartTransaction();
    ASSERT_TRUE(Connection->ExecuteStatement(ASQL, error)) << error;
    Connection->CommitTransaction();
  }

  TConnection Connection;
};

TEST_P(ReleasesInProgressTest, ARecordIsReadBackUntilItIsForgotten) {
  if (!StoreReady()) return;
  EXPECT_TRUE(Records().empty());
  EXPECT_TRUE(SetUpReleasesInProgress(*Source)) << "a second start finds the table";
  Record(cArea);
  Record(cOtherArea);
  std::vector<TReleaseInProgress> records = Records();
  ASSERT_EQ(records.size(), 2u);
  for (const TReleaseInProgress& record : records) {
    EXPECT_TRUE(record.Folder == cArea || record.Folder == cOtherArea) << record.Folder;
    EXPECT_EQ(record.RevisionGUID, cRevisionGUID);
    EXPECT_GE(record.AgeSeconds, 0);
    EXPECT_LT(record.AgeSeconds, cReleaseRecordLifetimeSeconds);
  }
  std::string error;
  ASSERT_TRUE(ForgetReleaseInProgress(*Connection, cArea, error)) << error;
  records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Folder, cOtherArea);
  ASSERT_TRUE(ForgetReleaseInProgress(*Connection, cOtherArea, error)) << error;
  EXPECT_TRUE(Records().empty());
}

// The age is the database's: a record whose start lies two days back is older than the bound.
TEST_P(ReleasesInProgressTest, ARecordAgesByTheDatabasesClock) {
  if (!StoreReady()) return;
  Record(cArea);
  Run("UPDATE " + std::string(cReleaseInProgressTable) + " SET StartedAt = " +
      (Firebird() ? "DATEADD(-2 DAY TO StartedAt)" : "StartedAt - INTERVAL 2 DAY"));
  const std::vector<TReleaseInProgress> records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_GE(records[0].AgeSeconds, cReleaseRecordLifetimeSeconds);
  EXPECT_LT(records[0].AgeSeconds, cReleaseRecordLifetimeSeconds * 3);
}

// A store without the table keeps no record, and the next record makes it; records that
// cannot be read say so with the database's text.
TEST_P(ReleasesInProgressTest, WithoutTheTableNoRecordIsKeptAndUnreadableRecordsSaySo) {
  if (!StoreReady()) return;
  const std::string table(cReleaseInProgressTable);
  struct TCase {
    std::string Name;
    std::string Change;  // what is done to the table
    TReleaseRecords Read;
  };
  const std::vector<TCase> cases = {
      {"unreadable", "ALTER TABLE " + table + (Firebird() ? " DROP StartedAt" : " DROP COLUMN StartedAt"),
       TReleaseRecords::Unreadable},
      {"not kept", "DROP TABLE " + table, TReleaseRecords::NotKept},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Record(cArea);
    Run(c.Change);
    Connection = Connect();
    std::vector<TReleaseInProgress> records;
    std::string error;
    EXPECT_EQ(ReadReleasesInProgress(*Connection, records, error), c.Read);
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(error.empty(), c.Read != TReleaseRecords::Unreadable) << error;
    // A whole table for the next case.
    std::string ignored;
    Connection->ExecuteStatement("DROP TABLE " + table, ignored);
    Connection = Connect();
    ASSERT_TRUE(SetUpReleasesInProgress(*Connection));
  }
  // A store without the table: the next record makes it first.
  Run("DROP TABLE " + table);
  Connection = Connect();
  Record(cOtherArea);
  const std::vector<TReleaseInProgress> records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Folder, cOtherArea);
}

INSTANTIATE_TEST_SUITE_P(Engines, ReleasesInProgressTest, ::testing::Values(TStoreEngine::Firebird, TStoreEngine::MySQL),
                         EngineTestName);

}  // namespace
}  // namespace quarn
