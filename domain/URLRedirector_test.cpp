#include "domain/URLRedirector.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data/API_Objects.h"
#include "domain/FileServer.h"
#include "domain/ItemRevisionReleaseTwoPhase.h"
#include "domain/WebMethodCommon.h"
#include "server/SystemCatalog.h"
#include "tests/support/DomainRequestTests.h"
#include "tests/support/FakeHttpHost.h"
#include "tests/support/FileDownloads.h"
#include "tests/support/LocalFileStore.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

using test_support::TDefaultHandlersStoreTest;
using test_support::TempDir;
using test_support::TStoreEngine;

const std::string cDomain = "http://127.0.0.1:8080";
const std::string cItem = "D0000000-0000-4000-8000-000000000001";

struct TRevisionCase {
  std::string GUID;
  std::string HRID;
  bool Released = true;
};
// The last one has a payload under its HRID but was never released (a release killed
// between moving its zip and its commit).
const std::vector<TRevisionCase> cRevisions = {{"D0000000-0000-4000-8000-0000000000A1", "A/B"},
                                               {"D0000000-0000-4000-8000-0000000000A2", "A%2FB"},
                                               {"D0000000-0000-4000-8000-0000000000A3", ".."},
                                               {"D0000000-0000-4000-8000-0000000000A4", "NoPayload"},
                                               {"D0000000-0000-4000-8000-0000000000A5", "Unreleased", false},
                                               // The longest HRID whose payload a file
                                               // name can hold ("<HRID>.zip": 255 bytes).
                                               {"D0000000-0000-4000-8000-0000000000A6", std::string(251, 'L')}};

struct TAnswer {
  int32_t Status = 0;
  std::string Body;
  std::string Location;
};

class URLRedirectorStoreTest : public TDefaultHandlersStoreTest {
 protected:
  void SetUp() override {
    TDefaultHandlersStoreTest::SetUp();
    if (!StoreReady()) return;
    Fixture->Manager->SetFileStorage(Local.Take());
    Store = Local.Store;
    ZEN_Result r;

    ZEN_ObjectList objects(true);
    auto item = std::make_unique<ZEN_Item>();
    item->GUID = cItem;
    item->HRID = "ITEM-1";
    objects.Add(item.release());
    for (const auto& c : cRevisions) {
      auto revision = std::make_unique<ZEN_ItemRevision>();
      revision->GUID = c.GUID;
      revision->HRID = c.HRID;
      revision->RevisionId = c.GUID.substr(c.GUID.size() - 2);  // the revisions of one item have IDs of their own
      revision->ItemGUID = cItem;
      if (c.Released) revision->ReleaseDate = UTCNow();
      if (c.HRID != "NoPayload") {
        test_support::WriteFile(Dir / "zip", "payload of " + c.HRID);
        Store->UploadFile(TItemRevisionReleaserAbstract::GetItemRevisionZipPath(*revision, false), Dir / "zip", r);
        EXPECT_TRUE(r.Success) << r.Message;
      }
      objects.Add(revision.release());
    }
    test_support::WriteStoredObjects(objects);
  }

  // One request to the redirect handler, from the peer address given.
  TAnswer Redirect(const std::string& AQuery, const std::string& APeer = "127.0.0.1") {
    test_support::TRecordingAdapter adapter;
    adapter.URLText = "/quarn/DownloadRevision";
    adapter.QueryText = AQuery;
    adapter.Vars["HTTP_HOST"] = "127.0.0.1:8080";
    // The server's own name and the port it listens on, which the signed URL names.
    adapter.Vars["SERVER_NAME"] = "127.0.0.1";
    adapter.Vars["SERVER_PORT"] = "8080";
    adapter.Vars["REMOTE_ADDR"] = APeer;
    test_support::THandlerRun run(adapter);
    EXPECT_TRUE(TRedirectorServer::IsReleaseRequest(run.Request));
    run.Server = std::make_unique<TRedirectorServer>(run.Request, run.Response);
    run.ProcessAndCompose();
    return {adapter.Status, adapter.Sent, adapter.Header("location")};
  }

  test_support::TLocalFileStore Local{false};
  const TempDir& Dir = Local.Dir;
  TFileStorage_FileSystem* Store = nullptr;
};

TEST_P(URLRedirectorStoreTest, RedirectsToASignedURLOfEachRevisionsOwnPayload) {
  if (!StoreReady()) return;
  for (const auto& c : cRevisions) {
    if (c.HRID == "NoPayload" || !c.Released) continue;
    const TAnswer a = Redirect("SessionID=s1&RevisionGUID=" + c.GUID);
    EXPECT_EQ(a.Status, 302) << c.HRID << ": " << a.Body;
    ASSERT_EQ(a.Location.rfind(cDomain + "/", 0), 0u) << a.Location;
    EXPECT_NE(a.Location.find("?server=fs&expire="), std::string::npos) << a.Location;
    const test_support::TDownload d = test_support::FetchSignedDownload(a.Location, cDomain);
    EXPECT_EQ(d.Status, 200) << a.Location;
    EXPECT_EQ(d.Body, "payload of " + c.HRID) << a.Location;
  }
}

TEST_P(URLRedirectorStoreTest, FailuresAnswerTheirMessageWithoutARedirect) {
  if (!StoreReady()) return;
  // The caller's own errors are answered 4xx (a refused session 403, a revision that is not
  // there or not released 404); what the store cannot serve, 500.
  struct TCase {
    std::string Query;
    std::string Peer;
    std::string Body;
    int Status;
  };
  const std::vector<TCase> cases = {
      {"SessionID=s1&RevisionGUID=D0000000-0000-4000-8000-0000000000FF", "127.0.0.1", "Could not find ItemRevision\r\n",
       404},
      {"SessionID=s1&RevisionGUID=x')%20or%20(1=1", "127.0.0.1", "Could not find ItemRevision\r\n", 404},
      {"SessionID=s1", "127.0.0.1", "Could not find ItemRevision\r\n", 404},
      // A payload that is not in the store (removed by hand) is told missing.
      {"SessionID=s1&RevisionGUID=" + cRevisions[3].GUID, "127.0.0.1", MissingPayloadMessage("NoPayload") + "\r\n", 500},
      {"SessionID=s1&RevisionGUID=" + cRevisions[0].GUID, "192.0.2.7", std::string(cAccessDenied) + "\r\n", 403},
      // Its payload lies in the store, but only a released revision is served.
      {"SessionID=s1&RevisionGUID=" + cRevisions[4].GUID, "127.0.0.1",
       "Item revision Unreleased has not been released.\r\n", 404},
  };
  for (const auto& c : cases) {
    const TAnswer a = Redirect(c.Query, c.Peer);
    EXPECT_EQ(a.Status, c.Status) << c.Query;
    EXPECT_EQ(a.Body, c.Body) << c.Query;
    EXPECT_EQ(a.Location, "") << c.Query;
  }
}

// A revision that is there, while the database cannot be read: the answer is the database's
// failure as the client may see it, never "Could not find ItemRevision".
TEST_P(URLRedirectorStoreTest, ADatabaseThatFailsIsToldAsSuchAndNotAsARevisionNotFound) {
  if (!StoreReady()) return;
  // (RedirectsToASignedURLOfEachRevisionsOwnPayload serves this revision with the view in
  // place; a connection that has read through the view holds it, and it could not go.)
  {
    std::unique_ptr<TDataSource_Abstract> source = Fixture->Store.NewDataSource();
    std::unique_ptr<TDataConnection_Abstract> connection = source->CreateConnection();
    auto& db = dynamic_cast<TDataConnection_AbstractDB&>(*connection);
    std::string error;
    db.StartTransaction();
    // The revisions are read through their view; without it no read of one can run.
    ASSERT_TRUE(db.ExecuteStatement("DROP VIEW ZEN_ItemRevisionEx", error)) << error;
    db.CommitTransaction();
  }
  const TAnswer a = Redirect("SessionID=s1&RevisionGUID=" + cRevisions[0].GUID);
  EXPECT_EQ(a.Status, 500);
  EXPECT_EQ(a.Body.rfind("The database reported error ", 0), 0u) << a.Body;
  EXPECT_EQ(a.Body.find("ZEN_ItemRevision"), std::string::npos) << a.Body;
  EXPECT_EQ(a.Location, "");
}

// The test caller may read the revision (as it must to reach its download) but has no
// entry on any of its shared data folders: its payload is the reduced one without any data
// folder.
TEST_P(URLRedirectorStoreTest, UsersWhoSeeFewerDataFoldersGetAReducedPayload) {
  if (!StoreReady()) return;
  ZEN_ObjectList objects(true);
  for (const auto& [guid, location] : std::vector<std::pair<std::string, std::string>>{
           {"D0000000-0000-4000-8000-0000000000F1", "A"},
           {"D0000000-0000-4000-8000-0000000000F2", "A/B2"},
           {"D0000000-0000-4000-8000-0000000000F3", "A/B3"}}) {
    auto folder = std::make_unique<ZEN_DataFolder>();
    folder->GUID = guid;
    folder->HRID = location;
    folder->OwnerGUID = cRevisions[0].GUID;
    folder->Location = location;
    objects.Add(folder.release());
  }
  test_support::WriteStoredObjects(objects);
  for (const char* file : {"top.txt", "A/x.txt", "A/B2/y.txt", "A/B3/z.txt", "Images/i.png"})
    test_support::WriteFile(Dir / (std::string("payload/") + file), file);
  CompressFolder(Dir / "payload", Dir / "full.zip");
  auto revision = std::make_unique<ZEN_ItemRevision>();
  revision->GUID = cRevisions[0].GUID;
  revision->HRID = cRevisions[0].HRID;
  ZEN_Result r;
  Store->UploadFile(TItemRevisionReleaserAbstract::GetItemRevisionZipPath(*revision, false), Dir / "full.zip", r);
  ASSERT_TRUE(r.Success) << r.Message;

  TActionRequest request;
  test_support::TTestAccessControl& caller = test_support::UseTestCaller(request);
  {
    auto& db = dynamic_cast<TDataConnection_AbstractDB&>(request.Connection());
    std::string error;
    db.StartTransaction();
    ASSERT_TRUE(db.ExecuteStatement("INSERT INTO " + db.GetACLTableName() +
                                        " (ObjectGUID, TrusteeGUID, TrusteeType, AccessRights) VALUES ('" +
                                        cRevisions[0].GUID + "', '" + caller.User + "', 1, 1)",
                                    error))
        << error;
    db.CommitTransaction();
  }
  EXPECT_EQ(TItemRevisionReleaserAbstract::GetItemRevisionPayloadHash(request, *revision), "");  // not shared
  revision->IsPayloadShared = true;
  caller.Admin = true;
  EXPECT_EQ(TItemRevisionReleaserAbstract::GetItemRevisionPayloadHash(request, *revision), "");
  caller.Admin = false;

  const std::string hash = TItemRevisionReleaserAbstract::GetItemRevisionPayloadHash(request, *revision);
  EXPECT_EQ(hash, PayloadHashOf(""));  // no visible folder: the digest of no GUIDs
  const std::string reduced = TItemRevisionReleaserAbstract::GetItemRevisionZipPath(*revision, false, "", hash);
  ASSERT_TRUE(Store->FileExists(reduced));
  UncompressFile(Store->GetAbsoluteFilePath(reduced), Dir / "reduced");
  EXPECT_EQ(test_support::FilesUnder(Dir / "reduced"),
            (std::map<std::string, std::string>{{"top.txt", "top.txt"}}));
  // Built once: the stored reduced payload serves the next call, even without the full one.
  Store->ClearFolder("ItemRevisions/" + StorageHRID(revision->HRID) + "/" + StorageHRID(revision->HRID) + ".zip", r);
  ASSERT_FALSE(Store->FileExists(TItemRevisionReleaserAbstract::GetItemRevisionZipPath(*revision, false)));
  EXPECT_EQ(TItemRevisionReleaserAbstract::GetItemRevisionPayloadHash(request, *revision), hash);
  EXPECT_EQ(test_support::FileCacheWorkFolders(), 0u);
}

// At start: what killed releases left goes (the pre-upload areas, the payload under the HRID
// of a revision that is not released, empty revision folders), each removal logged; the
// payloads of released revisions, shared payloads and folders that are no HRID's stay;
// nothing changed within the age bound goes.
TEST_P(URLRedirectorStoreTest, TheStartRemovesWhatKilledReleasesLeft) {
  if (!StoreReady()) return;
  namespace fs = std::filesystem;
  const fs::path root = Store->RootFullPath();
  const fs::path unreleased = root / "ItemRevisions" / "Unreleased";
  ASSERT_TRUE(fs::exists(unreleased / "Unreleased.zip"));
  for (const char* file : {"PreUploads/AAAA/ItemRevisions/X/X.zip", "Images/PreUploads/AAAA/i.png",
                           "ItemRevisions/0123456789abcdef0123456789abcdef/A%2FB/A%2FB.zip",
                           "ItemRevisions/Not%zzAnHRID/x.zip"})
    test_support::WriteFile(root / file, "left");
  fs::create_directories(root / "ItemRevisions" / "Empty");
  std::unique_ptr<TDataConnection_Abstract> connection = Fixture->Manager->DataSource()->CreateConnection();

  // Everything is new: with an age bound nothing goes.
  TReleaseLeftovers removed = RemoveReleaseLeftovers(*connection, *Store, 3600);
  EXPECT_EQ(removed.PreUploads + removed.Unreleased + removed.EmptyFolders, 0);
  EXPECT_TRUE(fs::exists(unreleased));

  {
    test_support::TLogCapture log;
    removed = RemoveReleaseLeftovers(*connection, *Store, 0);
    EXPECT_EQ(log.Recorder->Count(llInfo, "Removed the payload of item revision \"Unreleased\", which is not released,"),
              1);
    EXPECT_EQ(log.Recorder->Count(llInfo, "Removed the pre-upload area of an ended release"), 2);
  }
  EXPECT_EQ(removed.PreUploads, 2);
  EXPECT_EQ(removed.Unreleased, 1);
  EXPECT_EQ(removed.EmptyFolders, 1);
  EXPECT_FALSE(fs::exists(unreleased));
  EXPECT_FALSE(fs::exists(root / "PreUploads" / "AAAA"));
  EXPECT_FALSE(fs::exists(root / "Images" / "PreUploads" / "AAAA"));
  EXPECT_FALSE(fs::exists(root / "ItemRevisions" / "Empty"));
  for (const auto& c : cRevisions) {
    if (!c.Released || c.HRID == "NoPayload") continue;
    ZEN_ItemRevision revision;
    revision.HRID = c.HRID;
    EXPECT_TRUE(Store->FileExists(TItemRevisionReleaserAbstract::GetItemRevisionZipPath(revision, false))) << c.HRID;
  }
  EXPECT_TRUE(fs::exists(root / "ItemRevisions/0123456789abcdef0123456789abcdef/A%2FB/A%2FB.zip"));
  EXPECT_TRUE(fs::exists(root / "ItemRevisions/Not%zzAnHRID/x.zip"));
  // A second start finds nothing more.
  removed = RemoveReleaseLeftovers(*connection, *Store, 0);
  EXPECT_EQ(removed.PreUploads + removed.Unreleased + removed.EmptyFolders, 0);
}

TEST(URLRedirector, RecognisesItsResourceNameInAnyCase) {
  for (const auto& [url, mine] : std::vector<std::pair<std::string, bool>>{{"/quarn/DownloadRevision", true},
                                                                          {"/quarn/downloadrevision", true},
                                                                          {"/x/DOWNLOADREVISION", true},
                                                                          {"/quarn/DownloadRevisions", false}}) {
    test_support::TRecordingAdapter adapter;
    adapter.URLText = url;
    THttpRequest request(adapter);
    EXPECT_EQ(TRedirectorServer::IsReleaseRequest(request), mine) << url;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, URLRedirectorStoreTest, ::testing::Values(TStoreEngine::Firebird, TStoreEngine::MySQL),
                         test_support::EngineTestName);

}  // namespace
}  // namespace quarn
