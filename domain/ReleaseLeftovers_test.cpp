// The leftovers of releases that the start removes from a local file store, on real stores
// of both engines, and the records of the releases in progress that keep a running release's
// folders from it: a recorded release keeps its folders however old their file times, a
// record older than the bound goes with its folders, a store without the records is judged
// by file times and unreadable records remove nothing; a release records itself before it
// copies anything and until its pre-upload area goes. The records themselves are tested
// beside them (data/ReleasesInProgress_test.cpp).
#include "domain/ReleaseLeftovers.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data/API_Objects.h"
#include "data/ReleasesInProgress.h"
#include "domain/ItemRevisionReleaseTwoPhase.h"
#include "domain/zen_Requests.h"
#include "tests/support/DomainRequestTests.h"
#include "tests/support/LocalFileStore.h"
#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test_support::TDefaultHandlersStoreTest;
using test_support::TStoreEngine;

const std::string cArea = "AAAAAAAAAAAAAAAAAA";
const std::string cRevisionGUID = "D0000000-0000-4000-8000-0000000000B1";
const std::string cRevisionHRID = "InFlight";

class ReleaseLeftoversTest : public TDefaultHandlersStoreTest {
 protected:
  void SetUp() override {
    TDefaultHandlersStoreTest::SetUp();
    if (!StoreReady()) return;
    Fixture->Manager->SetFileStorage(Local.Take());
    Store = Local.Store;
    Root = Store->RootFullPath();
    ASSERT_TRUE(SetUpReleasesInProgress(*Fixture->Manager->DataSource()));
    Connection = Fixture->Manager->DataSource()->CreateConnection();
    // An unreleased revision whose release moved its zip under its HRID before its commit.
    ZEN_ObjectList objects(true);
    auto item = std::make_unique<ZEN_Item>();
    item->GUID = "D0000000-0000-4000-8000-000000000001";
    item->HRID = "ITEM-1";
    auto revision = std::make_unique<ZEN_ItemRevision>();
    revision->GUID = cRevisionGUID;
    revision->HRID = cRevisionHRID;
    revision->RevisionId = "B1";
    revision->ItemGUID = item->GUID;
    objects.Add(item.release());
    objects.Add(revision.release());
    test_support::WriteStoredObjects(objects);
  }

  // The pre-upload areas and the revision's folder of a release, every part of them last
  // changed two hours ago by its file times.
  void WriteOldReleaseFolders() {
    for (const std::string& file :
         {"PreUploads/" + cArea + "/ItemRevisions/G/G.zip", "Images/PreUploads/" + cArea + "/i.png",
          "ItemRevisions/" + cRevisionHRID + "/" + cRevisionHRID + ".zip"})
      test_support::WriteFile(Root / file, "in flight");
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
    for (const char* top : {"PreUploads", "Images", "ItemRevisions"}) {
      for (fs::recursive_directory_iterator it(Root / top), end; it != end; ++it) fs::last_write_time(it->path(), old);
      fs::last_write_time(Root / top, old);
    }
  }
  bool AreaStored() const { return fs::exists(Root / "PreUploads" / cArea); }
  bool ImagesStored() const { return fs::exists(Root / "Images/PreUploads" / cArea); }
  bool PayloadStored() const { return fs::exists(Root / "ItemRevisions" / cRevisionHRID); }

  std::vector<TReleaseInProgress> Records() {
    std::vector<TReleaseInProgress> records;
    std::string error;
    EXPECT_EQ(ReadReleasesInProgress(*Connection, records, error), TReleaseRecords::Read) << error;
    return records;
  }
  void Run(const std::string& ASQL) {
    auto& db = dynamic_cast<TDataConnection_AbstractDB&>(*Connection);
    std::string error;
    db.StartTransaction();
    ASSERT_TRUE(db.ExecuteStatement(ASQL, error)) << error;
    db.CommitTransaction();
  }
  bool Firebird() const { return GetParam() == TStoreEngine::Firebird; }
  // A description of a release of the revision over a payload folder of its own.
  void Describe(TReleaseInfo& AInfo) {
    const fs::path work = Local.Dir / ("work" + std::to_string(++FRuns));
    test_support::WriteFile(work / "Files/A/a.dat", "a");
    test_support::WriteFile(work / "Files/Images/ItemRevision/x.png", "x");
    AInfo.ItemRevisionGUID = cRevisionGUID;
    auto revision = std::make_unique<ZEN_ItemRevision>();
    revision->GUID = cRevisionGUID;
    revision->HRID = cRevisionHRID;
    AInfo.UpdateItemRevision.Add(revision.release());
    AInfo.DataFolderFullPath = work / "Files";
    AInfo.DataZipFullPath = work / "__Files.zip";
    AInfo.ImagesWorkFolder = work / "__Images";
  }

  test_support::TLocalFileStore Local{false};
  TFileStorage_FileSystem* Store = nullptr;
  fs::path Root;
  std::unique_ptr<TDataConnection_Abstract> Connection;

 private:
  int FRuns = 0;
};

// File times say old, the store says a release runs: its pre-upload areas and the folder of
// its revision stay. Once its record is gone, they go by their file times.
TEST_P(ReleaseLeftoversTest, ARecordedReleaseKeepsItsFoldersHoweverOldTheirFileTimes) {
  if (!StoreReady()) return;
  WriteOldReleaseFolders();
  std::string error;
  ASSERT_TRUE(RecordReleaseInProgress(*Connection, cArea, cRevisionGUID, error)) << error;
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_EQ(Records()[0].RevisionGUID, cRevisionGUID);
  EXPECT_LT(Records()[0].AgeSeconds, cReleaseRecordLifetimeSeconds);

  TReleaseLeftovers removed = RemoveReleaseLeftovers(*Connection, *Store);
  EXPECT_EQ(removed.PreUploads + removed.Unreleased, 0);
  EXPECT_TRUE(AreaStored());
  EXPECT_TRUE(ImagesStored());
  EXPECT_TRUE(PayloadStored());
  EXPECT_EQ(Records().size(), 1u);

  ASSERT_TRUE(ForgetReleaseInProgress(*Connection, cArea, error)) << error;
  removed = RemoveReleaseLeftovers(*Connection, *Store);
  EXPECT_EQ(removed.PreUploads, 2);
  EXPECT_EQ(removed.Unreleased, 1);
  EXPECT_FALSE(AreaStored());
  EXPECT_FALSE(ImagesStored());
  EXPECT_FALSE(PayloadStored());
}

// A record older than the bound by the database's clock is a killed release: its areas go,
// and the record with them.
TEST_P(ReleaseLeftoversTest, ARecordOlderThanTheBoundGoesWithItsFolders) {
  if (!StoreReady()) return;
  WriteOldReleaseFolders();
  std::string error;
  ASSERT_TRUE(RecordReleaseInProgress(*Connection, cArea, cRevisionGUID, error)) << error;
  Run(std::string("UPDATE ") + std::string(cReleaseInProgressTable) + " SET StartedAt = " +
      (Firebird() ? "DATEADD(-2 DAY TO StartedAt)" : "StartedAt - INTERVAL 2 DAY"));
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_GE(Records()[0].AgeSeconds, cReleaseRecordLifetimeSeconds);

  const TReleaseLeftovers removed = RemoveReleaseLeftovers(*Connection, *Store);
  EXPECT_EQ(removed.PreUploads, 2);
  EXPECT_EQ(removed.Unreleased, 1);
  EXPECT_FALSE(AreaStored());
  EXPECT_FALSE(ImagesStored());
  EXPECT_FALSE(PayloadStored());
  EXPECT_TRUE(Records().empty());
}

// A store that keeps no record is judged by file times alone; records that cannot be read
// remove nothing.
TEST_P(ReleaseLeftoversTest, WithoutTheTableFileTimesDecideAndUnreadableRecordsRemoveNothing) {
  if (!StoreReady()) return;
  const std::string table(cReleaseInProgressTable);
  struct TCase {
    std::string Name;
    std::string Change;  // what is done to the table
    bool Removed;
  };
  const std::vector<TCase> cases = {
      {"unreadable", "ALTER TABLE " + table + (Firebird() ? " DROP StartedAt" : " DROP COLUMN StartedAt"), false},
      {"not kept", "DROP TABLE " + table, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteOldReleaseFolders();
    Run(c.Change);
    Connection = Fixture->Manager->DataSource()->CreateConnection();
    RemoveReleaseLeftovers(*Connection, *Store);
    EXPECT_EQ(AreaStored(), !c.Removed);
    EXPECT_EQ(ImagesStored(), !c.Removed);
    EXPECT_EQ(PayloadStored(), !c.Removed);
  }
}

// A release writes its record before it copies anything and removes it with its pre-upload
// area, whether it ends in success or failure.
TEST_P(ReleaseLeftoversTest, AReleaseRecordsItselfUntilItsPreUploadAreaGoes) {
  if (!StoreReady()) return;
  {
    // Prepared: the record names the area and the revision. The release then fails (the
    // caller may not release): the area and the record go.
    TReleaseInfo info;
    Describe(info);
    TActionRequest request;
    test_support::UseTestCaller(request).AllowOperations = false;
    TItemRevisionReleaserTwoPhase releaser;
    releaser.Prepare(&info, &request);
    ASSERT_TRUE(releaser.Result().Success) << releaser.Result().Message;
    const std::string area = releaser.PreUploadFolder().substr(std::string("PreUploads/").size(), 18);
    ASSERT_EQ(Records().size(), 1u);
    EXPECT_EQ(Records()[0].Folder, area);
    EXPECT_EQ(Records()[0].RevisionGUID, cRevisionGUID);
    releaser.Execute();
    EXPECT_FALSE(releaser.Result().Success);
    EXPECT_FALSE(fs::exists(Root / "PreUploads" / area));
    EXPECT_TRUE(Records().empty());
  }
  {
    // A failed upload of the images: no record is left.
    TReleaseInfo info;
    Describe(info);
    TActionRequest request;
    test_support::UseTestCaller(request);
    fs::remove_all(Root / "Images");
    test_support::WriteFile(Root / "Images", "in the way");
    TItemRevisionReleaserTwoPhase releaser;
    releaser.Prepare(&info, &request);
    EXPECT_FALSE(releaser.Result().Success);
    EXPECT_EQ(releaser.Result().Message.rfind("Failed to upload images for revision.", 0), 0u)
        << releaser.Result().Message;
    EXPECT_TRUE(Records().empty());
  }
}

// A release that cannot write its record fails with the database's text and copies nothing.
TEST_P(ReleaseLeftoversTest, AReleaseThatCannotRecordItselfCopiesNothing) {
  if (!StoreReady()) return;
  Run("ALTER TABLE " + std::string(cReleaseInProgressTable) +
      (Firebird() ? " DROP ItemRevisionGUID" : " DROP COLUMN ItemRevisionGUID"));
  TReleaseInfo info;
  Describe(info);
  TActionRequest request;
  test_support::UseTestCaller(request);
  TItemRevisionReleaserTwoPhase releaser;
  releaser.Prepare(&info, &request);
  EXPECT_FALSE(releaser.Result().Success);
  EXPECT_EQ(releaser.Result().Message.rfind("Failed to record the release of the revision.\nThe database reported", 0),
            0u)
      << releaser.Result().Message;
  EXPECT_TRUE(test_support::FilesUnder(Root.string()).empty());
}

INSTANTIATE_TEST_SUITE_P(Engines, ReleaseLeftoversTest,
                         ::testing::Values(TStoreEngine::Firebird, TStoreEngine::MySQL), test_support::EngineTestName);

}  // namespace
}  // namespace quarn
