#include "domain/ItemRevisionReleaseServer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/SystemDigest.h"
#include "base/SystemUtilities.h"
#include "data/API_Objects.h"
#include "data/SystemDatabase.h"
#include "data/zen_DataSource.h"
#include "domain/API_RequestHandlersExt.h"
#include "domain/FileServer.h"
#include "domain/ItemRevisionReleaseTwoPhase.h"
#include "domain/URLRedirector.h"
#include "domain/WebMethodCommon.h"
#include "domain/zen_Manager.h"
#include "data/ConnectionPool.h"
#include "tests/mariadb/MariaDBTestServer.h"
#include "tests/support/BusinessRuleStores.h"
#include "tests/support/CraftedZip.h"
#include "tests/support/FakeHttpHost.h"
#include "tests/support/FileDownloads.h"
#include "tests/support/InflatingZip.h"
#include "tests/support/LocalFileStore.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

// It kills the server while a release's commit waits there: on a server of its own.
const bool gOwnServer = KeepOwnMariaDBServer({"MariaDB/ReleaseOutcomeTest.*"});

namespace fs = std::filesystem;
using namespace test_support;

::testing::Environment* const gMariaDB = RegisterMariaDBTestEnvironment();

const std::string cDomain = "http://127.0.0.1:8080";
const std::string cItemGUID = "1E7E0000-0000-4000-8000-000000000001";
const std::string cRevisionGUID = "1E7E0000-0000-4000-8000-0000000000A1";
const std::string cRevisionHRID = "ITEM-1-1";
const std::string cPartBytes = "the bytes of part.dat";

// A caller whose session is valid only for "good"; every operation is allowed.
class TReleaseCaller : public TTestAccessControl {
 public:
  TReleaseCaller() { AllowOperations = true; }
  void ValidateSession(const std::string& ASessionHandle, ZEN_Result& AResult) override {
    FSessionHandle = ASessionHandle;
    if (ASessionHandle == "good")
      AResult.Success = true;
    else
      AResult.SetError("Invalid session.");
  }
};

// Called when a data folder is about to be added; empty: nothing. A failure it reports
// fails the add.
std::function<bool(TActionRequest&, ZEN_Result&)> gBeforeDataFolderAdd;

class ZEN_DataFolderHookedHandler : public ZEN_DataFolderRequestHandlerExt {
  ZEN_REQUEST_HANDLER(ZEN_DataFolderHookedHandler, ZEN_DataFolderRequestHandlerExt)
 public:
  bool PreprocessObject(ZEN_Object* AObject, ZEN_Result& AResult) override {
    if (FRequestKind == eAction_Add && gBeforeDataFolderAdd && !gBeforeDataFolderAdd(FRequest, AResult)) return false;
    return ZEN_DataFolderRequestHandlerExt::PreprocessObject(AObject, AResult);
  }
};

// A statement on the connection; a failure in the connection's own terms (a deadlock reads
// as one).
bool RunStatement(TDataConnection_Abstract& AConnection, const std::string& ASQL, ZEN_Result& AResult) {
  auto& db = dynamic_cast<TDataConnection_AbstractDB&>(AConnection);
  try {
    std::unique_ptr<TAnyDBRecordset> statement = db.GetRecordSet(ASQL, true);
    statement->Prepare();
    statement->Execute();
    return true;
  } catch (const std::exception& E) {
    db.HandleException(E, AResult);
    return false;
  }
}

std::string ReleaseXML(const std::string& AGUID, const std::string& ASession = "good") {
  return "<?xml version=\"1.0\"?>\n<ReleaseItemRevision><ReleaseInfo>"
         "<ItemRevisionGUID>" + AGUID + "</ItemRevisionGUID>"
         "<SessionHandle>" + ASession + "</SessionHandle>"
         "<DataFolder>Elsewhere</DataFolder>"
         "<ReleaseNote>first release</ReleaseNote>"
         "<UpdateItemRevision><ZEN_ItemRevision>"
         "<GUID>" + AGUID + "</GUID><HRID>changed</HRID>"
         "<ItemGUID>1E7E0000-0000-4000-8000-0000000000FF</ItemGUID>"
         "<ContentTypeGUID>" + std::string(cOtherContentTypeGUID) + "</ContentTypeGUID>"
         "<RevisionId>9</RevisionId><LifeCycleStateGUID>" + std::string(cReleasedStateGUID) + "</LifeCycleStateGUID>"
         "</ZEN_ItemRevision></UpdateItemRevision>"
         "</ReleaseInfo></ReleaseItemRevision>\n";
}

// A zip archive of the files (relative path, bytes), as a client sends it.
std::string ZipOf(const TempDir& ADir, const std::vector<std::pair<std::string, std::string>>& AFiles) {
  static int made = 0;
  const std::string folder = ADir / ("zip-src-" + std::to_string(++made));
  fs::create_directories(folder);
  for (const auto& [name, bytes] : AFiles) WriteFile(folder + "/" + name, bytes);
  const std::string zip = ADir / ("body-" + std::to_string(made) + ".zip");
  CompressFolder(folder, zip);
  return ReadFile(zip);
}

std::string ReleaseZip(const TempDir& ADir, const std::string& AGUID = cRevisionGUID) {
  return ZipOf(ADir, {{"Release.xml", ReleaseXML(AGUID)},
                      {"Files/A/B/part.dat", cPartBytes},
                      {"Files/top.txt", "not part of the payload"},
                      {"Files/Images/ItemRevision/x.png", "PNG of the revision"}});
}

struct TAnswer {
  int32_t Status = 0;
  std::string Body;
  std::string ContentType;
  int64_t BytesRead = 0;   // of the body
  std::string Connection;  // the answer's header
};

TAnswer PostRelease(const std::string& ABody, const std::string& AURL = "/quarn/ReleaseItemRevision",
                    const TUnzipLimits& ALimits = {}, int64_t AMaxBytesBeforeSession = int64_t(8) << 20,
                    std::unique_ptr<TAccessControl_Abstract> AAccess = nullptr) {
  TRecordingAdapter adapter;
  adapter.Method = "POST";
  const size_t query = AURL.find('?');
  adapter.URLText = AURL.substr(0, query);
  if (query != std::string::npos) adapter.QueryText = AURL.substr(query + 1);
  adapter.Body = ABody;
  adapter.BodyPiece = 4096;
  adapter.Vars["CONTENT_LENGTH"] = std::to_string(ABody.size());
  THandlerRun run(adapter);
  EXPECT_TRUE(TItemRevisionReleaseServer::IsReleaseRequest(run.Request)) << AURL;
  auto handler = std::make_unique<TItemRevisionReleaseServer>(run.Request, run.Response);
  handler->UnzipLimits = ALimits;
  handler->MaxBytesBeforeSession = AMaxBytesBeforeSession;
  if (!AAccess) AAccess = std::make_unique<TReleaseCaller>();
  handler->ActionRequest().SetAccessControl(std::move(AAccess));
  run.Server = std::move(handler);
  run.ProcessAndCompose();
  TAnswer answer{adapter.Status, adapter.Sent, run.Response.ContentType, adapter.BodyBytesRead,
                 adapter.Header("Connection")};
  run.Server.reset();
  return answer;
}

class ReleaseServerTest : public TBusinessRuleStoreTest {
 protected:
  void SetUp() override {
    TBusinessRuleStoreTest::SetUp();
    if (!StoreReady()) return;
    Fixture->Manager->SetFileStorage(Local.Take());
    auto item = std::make_unique<ZEN_Item>();
    item->GUID = cItemGUID;
    item->HRID = "ITEM-1";
    item->FolderGUID = cRootFolderGUID;
    item->LifeCycleDefinitionGUID = cLifeCycleGUID;
    item->RevisionNamingSchemeGUID = cSchemeGUID;
    item->ContentTypeGUID = cContentTypeGUID;
    item->CreatedByGUID = TReleaseCaller().User;
    std::vector<std::unique_ptr<ZEN_Object>> objects;
    objects.push_back(std::move(item));
    objects.push_back(NewRevision(cRevisionGUID, cRevisionHRID));
    WriteObjects(std::move(objects));
  }

  static std::unique_ptr<ZEN_ItemRevision> NewRevision(const std::string& AGUID, const std::string& AHRID) {
    auto revision = std::make_unique<ZEN_ItemRevision>();
    revision->GUID = AGUID;
    revision->HRID = AHRID;
    revision->ItemGUID = cItemGUID;
    revision->RevisionId = "1";
    revision->FolderGUID = cRootFolderGUID;
    revision->ContentTypeGUID = cContentTypeGUID;
    revision->LifeCycleStateGUID = cInitialStateGUID;
    revision->CreatedByGUID = TReleaseCaller().User;  // the caller's own revision
    return revision;
  }

  std::string PayloadKey() const { return "ItemRevisions/" + cRevisionHRID + "/" + cRevisionHRID + ".zip"; }

  // The files of the stored payload zip (relative path, bytes).
  std::map<std::string, std::string> PayloadFiles() {
    const std::string out = Local.Dir / ("payload-" + std::to_string(++FUnzips));
    UncompressFile(Local.Store->GetAbsoluteFilePath(PayloadKey()), out);
    return FilesUnder(out);
  }

  // Nothing is left in the pre-upload areas or the handlers' work folders.
  void ExpectNoLeftovers() {
    for (const auto& [path, bytes] : Local.StoredFiles()) {
      EXPECT_NE(path.rfind("PreUploads/", 0), 0u) << path;
      EXPECT_NE(path.rfind("Images/PreUploads/", 0), 0u) << path;
    }
    EXPECT_EQ(FileCacheWorkFolders(), 0u);
  }

  TLocalFileStore Local{false};

 private:
  int FUnzips = 0;
};

TEST_P(ReleaseServerTest, OneArchiveReleasesTheRevisionAndItDownloads) {
  if (!StoreReady()) return;
  const TAnswer a = PostRelease(ReleaseZip(Local.Dir));
  EXPECT_EQ(a.Status, 200);
  EXPECT_EQ(a.ContentType, "text/plain");
  ASSERT_EQ(a.Body, "OK");

  // The revision moved to the released state; what names it and where it belongs stayed.
  const auto revision = StoredObject<ZEN_ItemRevision>(cRevisionGUID);
  ASSERT_TRUE(revision);
  EXPECT_EQ(revision->LifeCycleStateGUID, cReleasedStateGUID);
  EXPECT_NE(revision->ReleaseDate, 0);
  EXPECT_EQ(revision->HRID, cRevisionHRID);
  EXPECT_EQ(revision->ItemGUID, cItemGUID);
  EXPECT_EQ(revision->RevisionId, "1");
  EXPECT_EQ(revision->ContentTypeGUID, cContentTypeGUID);
  EXPECT_EQ(StoredCount(ZEN_LifeCycleStateChange::Descriptor(), "ItemRevisionGUID = '" + cRevisionGUID + "'"), 1);

  // Data folders "A" and "A/B", the one data file with its digest; no top-level file.
  ZEN_ObjectList folders(true);
  ASSERT_TRUE(Read(ZEN_DataFolder::Descriptor(), "OwnerGUID = '" + cRevisionGUID + "'", folders).Success);
  std::set<std::string> locations;
  for (const ZEN_Object* f : folders) locations.insert(static_cast<const ZEN_DataFolder*>(f)->Location);
  EXPECT_EQ(locations, (std::set<std::string>{"A", "A/B"}));
  ZEN_ObjectList files(true);
  ASSERT_TRUE(Read(ZEN_DataFile::Descriptor(), "OwnerGUID = '" + cRevisionGUID + "'", files).Success);
  ASSERT_EQ(files.Count(), 1);
  const auto& file = static_cast<const ZEN_DataFile&>(*files.GetItems(0));
  EXPECT_EQ(file.Location, "A/B/part.dat");
  EXPECT_EQ(file.HRID, "part.dat");
  EXPECT_EQ(file.Hash, UpperCase(MD5HexLower(cPartBytes)));

  // The payload: the data tree and the sorted images, nothing of the top level.
  const auto payload = PayloadFiles();
  EXPECT_EQ(payload.at("A/B/part.dat"), cPartBytes);
  EXPECT_EQ(payload.at("Images/ItemRevisions/" + cRevisionGUID + "/x.png"), "PNG of the revision");
  EXPECT_EQ(payload.count("top.txt"), 0u);
  EXPECT_EQ(Local.StoredFiles().at("Images/ItemRevisions/" + cRevisionGUID + "/x.png"), "PNG of the revision");
  ExpectNoLeftovers();

  // "DownloadRevision" hands out a signed URL of that payload.
  TRecordingAdapter adapter;
  adapter.URLText = "/quarn/DownloadRevision";
  adapter.QueryText = "SessionID=s1&RevisionGUID=" + cRevisionGUID;
  adapter.Vars["HTTP_HOST"] = "127.0.0.1:8080";
  // The server's own name and the port it listens on, which the signed URL names.
  adapter.Vars["SERVER_NAME"] = "127.0.0.1";
  adapter.Vars["SERVER_PORT"] = "8080";
  adapter.Vars["REMOTE_ADDR"] = "127.0.0.1";
  THandlerRun run(adapter);
  run.Server = std::make_unique<TRedirectorServer>(run.Request, run.Response);
  run.ProcessAndCompose();
  ASSERT_EQ(adapter.Status, 302) << adapter.Sent;
  const TDownload d = FetchSignedDownload(adapter.Header("location"), cDomain);
  EXPECT_EQ(d.Status, 200);
  EXPECT_EQ(d.Body, Local.StoredFiles().at(PayloadKey()));
}

// Every HRID an add takes (up to cMaxStoredRevisionHRIDBytes in its stored form) is
// released: the files the release makes are named by it, and the state change it stores is
// named by it and the transition within the store's HRID column.
TEST_P(ReleaseServerTest, RevisionsOfTheLongestHRIDsAnAddTakesAreReleased) {
  if (!StoreReady()) return;
  for (size_t bytes = cMaxStoredRevisionHRIDBytes - 3; bytes <= cMaxStoredRevisionHRIDBytes; ++bytes) {
    SCOPED_TRACE(bytes);
    char guid[40];
    std::snprintf(guid, sizeof guid, "5E1E0000-0000-4000-8000-%012zX", bytes);
    const std::string hrid = "ITEM-1-" + std::string(bytes - 7, 'L');
    ASSERT_EQ(StorageHRID(hrid).size(), bytes);
    auto revision = NewRevision(guid, hrid);
    revision->RevisionId = std::to_string(bytes);
    std::vector<std::unique_ptr<ZEN_Object>> objects;
    objects.push_back(std::move(revision));
    WriteObjects(std::move(objects));
    const TAnswer a = PostRelease(ReleaseZip(Local.Dir, guid));
    EXPECT_EQ(a.Body, "OK");
    const auto stored = StoredObject<ZEN_ItemRevision>(guid);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->LifeCycleStateGUID, cReleasedStateGUID);
    ZEN_ObjectList changes(true);
    ASSERT_TRUE(Read(ZEN_LifeCycleStateChange::Descriptor(), "ItemRevisionGUID = '" + std::string(guid) + "'", changes)
                    .Success);
    ASSERT_EQ(changes.Count(), 1);
    const std::string& name = changes.GetItems(0)->HRID;
    EXPECT_LE(name.size(), 255u) << name;
    EXPECT_EQ(name.rfind("ITEM-1-LLL", 0), 0u) << name;
    const std::string key = "ItemRevisions/" + hrid + "/" + hrid + ".zip";
    EXPECT_EQ(Local.StoredFiles().count(key), 1u) << key;
  }
}

TEST(StateChangeHRIDTest, TheRevisionsPartIsCutToFitTheColumnNeverInsideACharacter) {
  std::string accents;
  for (int i = 0; i < 255; ++i) accents += "\xC3\xA9";
  const struct {
    std::string Revision, Transition, Expected;
  } cases[] = {
      {"PUMP-1", "Release", "PUMP-1-Release"},
      {std::string(247, 'L'), "Release", std::string(247, 'L') + "-Release"},
      {std::string(248, 'L'), "Release", std::string(247, 'L') + "-Release"},
      {std::string(251, 'L'), "Release", std::string(247, 'L') + "-Release"},
      {accents, "Release", accents.substr(0, 247 * 2) + "-Release"},
      {"PUMP-1", std::string(300, 'T'), ("PUMP-1-" + std::string(300, 'T')).substr(0, 255)},
  };
  for (const auto& c : cases) {
    const std::string name = StateChangeHRID(c.Revision, c.Transition);
    EXPECT_EQ(name, c.Expected) << c.Revision.size() << " " << c.Transition.size();
  }
}

TEST_P(ReleaseServerTest, FailuresAnswerTheirReasonAndLeaveNothingBehind) {
  if (!StoreReady()) return;
  const std::string prefix = "Release of item revision failed.\n";
  struct TCase {
    std::string Name;
    std::string Body;
    std::string Answer;
  };
  const std::vector<TCase> cases = {
      {"empty body", "", prefix + "Failed to receive release data."},
      {"no zip", "this is no zip archive", prefix + "Failed to receive release data."},
      {"no description", ZipOf(Local.Dir, {{"Files/A/a.dat", "a"}}), prefix + "Invalid release data."},
      {"no GUID", ZipOf(Local.Dir, {{"Release.xml", ReleaseXML("")}}), prefix + "Invalid item revision GUID."},
      {"bad session", ZipOf(Local.Dir, {{"Release.xml", ReleaseXML(cRevisionGUID, "bad")}}),
       prefix + "Invalid session."},
      {"GUID that is none", ZipOf(Local.Dir, {{"Release.xml", ReleaseXML("../../x")}, {"Files/A/a.dat", "a"}}),
       prefix + "Invalid item revision GUID."},
  };
  for (const auto& c : cases) {
    const TAnswer a = PostRelease(c.Body);
    EXPECT_EQ(a.Status, 200) << c.Name;
    EXPECT_EQ(a.ContentType, "text/plain") << c.Name;
    EXPECT_EQ(a.Body, c.Answer) << c.Name;
  }
  // An archive beyond the unpacking limits is refused before anything is released.
  const std::string url = "/quarn/ReleaseItemRevision";
  EXPECT_EQ(PostRelease(ReleaseZip(Local.Dir), url, TUnzipLimits{3, uint64_t(1) << 20}).Body,
            prefix + "Failed to receive release data.");
  // Room for Release.xml, not for the files beside it:
  EXPECT_EQ(PostRelease(ReleaseZip(Local.Dir), url, TUnzipLimits{100, 16 + ReleaseXML(cRevisionGUID).size()}).Body,
            prefix + "Failed to receive release data.");
  EXPECT_EQ(StoredObject<ZEN_ItemRevision>(cRevisionGUID)->LifeCycleStateGUID, cInitialStateGUID);
  // A released revision is refused the second time; its payload stays as it was.
  ASSERT_EQ(PostRelease(ReleaseZip(Local.Dir)).Body, "OK");
  const std::string payload = Local.StoredFiles().at(PayloadKey());
  const TAnswer again = PostRelease(ReleaseZip(Local.Dir));
  EXPECT_EQ(again.Body, prefix + "Item revision " + cRevisionHRID + " has already been released.");
  EXPECT_EQ(Local.StoredFiles().at(PayloadKey()), payload);
  EXPECT_EQ(StoredCount(ZEN_LifeCycleStateChange::Descriptor(), "ItemRevisionGUID = '" + cRevisionGUID + "'"), 1);
  EXPECT_EQ(StoredCount(ZEN_DataFile::Descriptor(), "OwnerGUID = '" + cRevisionGUID + "'"), 1);
  ExpectNoLeftovers();
}

TEST_P(ReleaseServerTest, OfTwoConcurrentReleasesOneWinsAndThePayloadStaysWhole) {
  if (!StoreReady()) return;
  const std::string body = ReleaseZip(Local.Dir);
  std::vector<TAnswer> answers(2);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < answers.size(); ++i)
    threads.emplace_back([&, i] {
      ++ready;
      while (ready < 2) std::this_thread::yield();
      answers[i] = PostRelease(body);
    });
  for (auto& t : threads) t.join();
  std::multiset<std::string> bodies;
  for (const auto& a : answers) bodies.insert(a.Body);
  EXPECT_EQ(bodies, (std::multiset<std::string>{
                        "OK", "Release of item revision failed.\nItem revision " + cRevisionHRID +
                                  " has already been released."}));
  EXPECT_EQ(PayloadFiles().at("A/B/part.dat"), cPartBytes);
  EXPECT_EQ(StoredCount(ZEN_LifeCycleStateChange::Descriptor(), "ItemRevisionGUID = '" + cRevisionGUID + "'"), 1);
  EXPECT_EQ(StoredCount(ZEN_DataFolder::Descriptor(), "OwnerGUID = '" + cRevisionGUID + "'"), 2);
  ExpectNoLeftovers();
}

// A real deadlock in the metadata commit. Another session holds the item's row and has
// changed more rows than the release will, so that MariaDB picks the release as the victim.
// When the release, holding its revision's row, is about to add its data folders, the other
// session asks for that row and the release for the item's: the cycle is closed and the
// release's first attempt is rolled back. The second attempt meets no lock.
class ReleaseDeadlockTest : public ReleaseServerTest {};

TEST_P(ReleaseDeadlockTest, TheSecondAttemptSucceedsWithThePayloadInPlace) {
  if (!StoreReady()) return;
  std::vector<std::unique_ptr<ZEN_Object>> ballast;
  std::vector<std::string> ballastGUIDs;
  for (int i = 0; i < 10; ++i) {
    auto folder = std::make_unique<ZEN_Folder>();
    folder->GUID = "BA11A570-0000-4000-8000-00000000000" + std::to_string(i);
    folder->HRID = "ballast " + std::to_string(i);
    folder->FolderTypeGUID = cFolderTypeGUID;
    ballastGUIDs.push_back(folder->GUID);
    ballast.push_back(std::move(folder));
  }
  WriteObjects(std::move(ballast));
  GetRequestHandlerManager().AddRequestHandler(ZEN_DataFolderHookedHandler::ClassInfo());

  std::unique_ptr<TDataSource_Abstract> source = Fixture->Store.NewDataSource();
  std::unique_ptr<TDataConnection_Abstract> other = source->CreateConnection();
  ZEN_Result r;
  other->StartTransaction();
  ASSERT_TRUE(RunStatement(*other, "UPDATE ZEN_Item SET Description = 'other' WHERE GUID = '" + cItemGUID + "'", r))
      << r.Message;
  for (const std::string& guid : ballastGUIDs)
    ASSERT_TRUE(RunStatement(*other, "UPDATE ZEN_Folder SET Description = 'ballast' WHERE GUID = '" + guid + "'", r))
        << r.Message;

  std::atomic<int> hookCalls{0};
  std::thread closer;
  gBeforeDataFolderAdd = [&](TActionRequest& ARequest, ZEN_Result& AResult) {
    if (hookCalls++ > 0) return true;
    closer = std::thread([&] {
      ZEN_Result closing;
      RunStatement(*other, "UPDATE ZEN_ItemRevision SET Description = 'other' WHERE GUID = '" + cRevisionGUID + "'",
                   closing);
      other->CommitTransaction();
    });
    return RunStatement(ARequest.Connection(),
                        "UPDATE ZEN_Item SET Description = 'release' WHERE GUID = '" + cItemGUID + "'", AResult);
  };
  TLogCapture log("ReleaseDeadlock");
  const TAnswer a = PostRelease(ReleaseZip(Local.Dir));
  if (closer.joinable()) closer.join();
  gBeforeDataFolderAdd = nullptr;
  RegisterExtRequestHandlers();

  EXPECT_EQ(a.Body, "OK");
  EXPECT_GE(hookCalls, 2);
  EXPECT_EQ(log.Recorder->Count(llError, "Failed to release (1)"), 1);
  EXPECT_EQ(log.Recorder->Count(llError, "Failed to release ("), 1);
  EXPECT_EQ(PayloadFiles().at("A/B/part.dat"), cPartBytes);
  EXPECT_EQ(StoredCount(ZEN_LifeCycleStateChange::Descriptor(), "ItemRevisionGUID = '" + cRevisionGUID + "'"), 1);
  EXPECT_EQ(StoredCount(ZEN_DataFolder::Descriptor(), "OwnerGUID = '" + cRevisionGUID + "'"), 2);
  EXPECT_EQ(StoredCount(ZEN_DataFile::Descriptor(), "OwnerGUID = '" + cRevisionGUID + "'"), 1);
  EXPECT_EQ(StoredObject<ZEN_ItemRevision>(cRevisionGUID)->LifeCycleStateGUID, cReleasedStateGUID);
  ExpectNoLeftovers();
}

// A commit that meets a deadlock every time: the release tries three times, then gives up
// with the deadlock's message; nothing of it is released and nothing stays behind.
TEST_P(ReleaseServerTest, AReleaseGivesUpAfterThreeDeadlocks) {
  if (!StoreReady()) return;
  GetRequestHandlerManager().AddRequestHandler(ZEN_DataFolderHookedHandler::ClassInfo());
  int hookCalls = 0;
  gBeforeDataFolderAdd = [&](TActionRequest&, ZEN_Result& AResult) {
    ++hookCalls;
    AResult.SetError("A deadlock occurred in the database.", {TStoreFailureKind::Deadlock, {}});
    return false;
  };
  TLogCapture log("ReleaseDeadlock");
  const TAnswer a = PostRelease(ReleaseZip(Local.Dir));
  gBeforeDataFolderAdd = nullptr;
  RegisterExtRequestHandlers();

  EXPECT_EQ(a.Status, 200);
  EXPECT_TRUE(a.Body.starts_with("Release of item revision failed.\n")) << a.Body;
  EXPECT_NE(a.Body.find("A deadlock occurred in the database."), std::string::npos) << a.Body;
  EXPECT_EQ(hookCalls, 3);
  EXPECT_EQ(log.Recorder->Count(llError, "Failed to release (1)"), 1);
  EXPECT_EQ(log.Recorder->Count(llError, "Failed to release (2)"), 1);
  EXPECT_EQ(log.Recorder->Count(llError, "Failed to release ("), 2);
  EXPECT_EQ(StoredObject<ZEN_ItemRevision>(cRevisionGUID)->LifeCycleStateGUID, cInitialStateGUID);
  EXPECT_EQ(StoredCount(ZEN_LifeCycleStateChange::Descriptor(), "ItemRevisionGUID = '" + cRevisionGUID + "'"), 0);
  EXPECT_EQ(StoredCount(ZEN_DataFolder::Descriptor(), "OwnerGUID = '" + cRevisionGUID + "'"), 0);
  EXPECT_EQ(Local.StoredFiles().count(PayloadKey()), 0u);
  ExpectNoLeftovers();
}

INSTANTIATE_TEST_SUITE_P(MariaDB, ReleaseDeadlockTest, ::testing::Values(TStoreEngine::MySQL), EngineTestName);

TEST(ReleaseServer, RecognisesItsResourceNameInAnyCase) {
  for (const auto& [url, mine] : std::vector<std::pair<std::string, bool>>{{"/quarn/ReleaseItemRevision", true},
                                                                          {"/quarn/releaseitemrevision", true},
                                                                          {"/RELEASEITEMREVISION", true},
                                                                          {"/quarn/ReleaseItemRevisions", false},
                                                                          {"/quarn/UploadImage", false}}) {
    TRecordingAdapter adapter;
    adapter.URLText = url;
    THttpRequest request(adapter);
    EXPECT_EQ(TItemRevisionReleaseServer::IsReleaseRequest(request), mine) << url;
  }
}


// A zip archive written as a stream (each entry deflated, its sizes after its data), entries
// in the order given.
std::string StreamedZip(const TempDir& ADir, const std::vector<std::pair<std::string, std::string>>& AFiles) {
  static int made = 0;
  const std::string folder = ADir / ("streamed-" + std::to_string(++made));
  std::string names;
  for (const auto& [name, bytes] : AFiles) {
    WriteFile(folder + "/" + name, bytes);
    names += " '" + name + "'";
  }
  const std::string zip = folder + ".zip";
  const std::string command =
      "cd '" + folder + "' && /usr/bin/python3 -c 'import sys, zipfile\n"
      "with zipfile.ZipFile(sys.stdout.buffer, \"w\", zipfile.ZIP_DEFLATED) as z:\n"
      "  for f in sys.argv[1:]: z.write(f, f)\n'" + names + " | cat > '" + zip + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return ReadFile(zip);
}

// Bytes that deflate does not make much smaller.
std::string Noise(size_t ASize) {
  std::string bytes(ASize, '\0');
  uint64_t x = 88172645463325252ull;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return bytes;
}

// Until a session has passed, only the first bytes of a body are stored: the description's
// session is checked as soon as its entry is complete, also behind entries whose sizes
// come after their data; a description beyond the bound is refused.
TEST_P(ReleaseServerTest, TheSessionIsCheckedWhileTheBodyArrives) {
  if (!StoreReady()) return;
  const std::string prefix = "Release of item revision failed.\n";
  const std::string noise = Noise(300000);
  const std::string url = "/quarn/ReleaseItemRevision";
  const int64_t bound = 400000;
  const std::string tooLate =
      prefix + "The release description with its session must come within the first 400000 bytes of the archive.";
  struct TCase {
    std::string Name;
    std::string Body;
    std::string URL;
    std::string Answer;
  };
  const std::vector<TCase> cases = {
      {"bad session behind a streamed entry",
       StreamedZip(Local.Dir, {{"Files/A/noise.bin", noise}, {"Release.xml", ReleaseXML(cRevisionGUID, "bad")}}), url,
       prefix + "Invalid session."},
      {"description behind more than the bound",
       StreamedZip(Local.Dir, {{"Files/A/noise.bin", noise},
                               {"Files/A/more.bin", Noise(200000)},
                               {"Release.xml", ReleaseXML(cRevisionGUID)}}),
       url, tooLate},
      {"bad session in the URL", ZipOf(Local.Dir, {{"Release.xml", ReleaseXML(cRevisionGUID)}}),
       url + "?sessionhandle=bad", prefix + "Invalid session."},
      {"good session in the URL, description behind the bound",
       StreamedZip(Local.Dir, {{"Files/A/noise.bin", noise},
                               {"Files/A/more.bin", Noise(200000)},
                               {"Files/A/B/part.dat", cPartBytes},
                               {"Release.xml", ReleaseXML(cRevisionGUID)}}),
       url + "?sessionhandle=good", "OK"},
  };
  for (const auto& c : cases) {
    const TAnswer a = PostRelease(c.Body, c.URL, {}, bound);
    EXPECT_EQ(a.Body, c.Answer) << c.Name;
    EXPECT_EQ(FileCacheWorkFolders(), 0u) << c.Name;
    // A refused body is not read to its end, and the connection ends with the answer.
    if (c.Answer != "OK") {
      EXPECT_LT(a.BytesRead, static_cast<int64_t>(c.Body.size())) << c.Name;
      EXPECT_EQ(a.Connection, "close") << c.Name;
    }
  }
  // A session given with the URL is asked before a byte of the body is read.
  EXPECT_EQ(PostRelease(ReleaseZip(Local.Dir), url + "?sessionhandle=bad").BytesRead, 0);
  // Under "None" only a caller on this machine gets its body read.
  const TAnswer stranger =
      PostRelease(ReleaseZip(Local.Dir), url, {}, bound, std::make_unique<TAccessControl_None>(false));
  EXPECT_EQ(stranger.Body, prefix + std::string(cAccessDenied));
  EXPECT_EQ(stranger.BytesRead, 0);
  EXPECT_EQ(stranger.Connection, "close");
  EXPECT_EQ(StoredObject<ZEN_ItemRevision>(cRevisionGUID)->LifeCycleStateGUID, cReleasedStateGUID);
  ExpectNoLeftovers();
}

// What a release body stores before its session has passed counts against the bounds on
// bodies of callers not known yet: while its sender's address holds all of its share, a large
// body is refused as soon as it is stored, and so is a small one (it counts against its
// address's share as well); once the share is given back both are read.
TEST_P(ReleaseServerTest, ABodyBeforeItsSessionHoldsPartOfItsSendersShare) {
  if (!StoreReady()) return;
  const std::string prefix = "Release of item revision failed.\n";
  const std::string large = StreamedZip(Local.Dir, {{"Files/A/noise.bin", Noise(1500000)},
                                                    {"Release.xml", ReleaseXML(cRevisionGUID, "bad")}});
  const std::string small = StreamedZip(Local.Dir, {{"Files/A/noise.bin", Noise(300000)},
                                                    {"Release.xml", ReleaseXML(cRevisionGUID, "bad")}});
  ASSERT_GT(large.size(), cSmallBodyHoldBytes);
  ASSERT_LT(small.size(), cSmallBodyHoldBytes);
  // Releases as large as the server takes them (the shipped settings allow far more).
  const TPostSubmitLimits savedLimits = Catalog().PostLimits;
  Catalog().PostLimits.AddLimit("ReleaseItemRevision", int64_t(16) << 20);
  TSpooledBytesHold share;
  share.SetSender("", -1);  // the address of the requests made here
  ASSERT_TRUE(share.TryHold(cSpooledBytesPerSender, Local.Dir.Path()));
  const TAnswer refused = PostRelease(large);
  EXPECT_EQ(refused.Body, prefix + cSpoolRefusedMessage);
  EXPECT_LT(refused.BytesRead, static_cast<int64_t>(large.size()));
  EXPECT_EQ(SpooledBodyBytesOf(""), cSpooledBytesPerSender);
  EXPECT_EQ(PostRelease(small).Body, prefix + cSpoolRefusedMessage);
  share.Release();
  EXPECT_EQ(PostRelease(large).Body, prefix + "Invalid session.");
  EXPECT_EQ(PostRelease(small).Body, prefix + "Invalid session.");
  EXPECT_EQ(SpooledBodyBytesOf(""), 0u);
  EXPECT_EQ(FileCacheWorkFolders(), 0u);
  Catalog().PostLimits = savedLimits;
}

TEST(ReleaseServer, TheDescriptionIsFoundBehindEntriesOfEveryForm) {
  TempDir dir("quarn-zip-watch-");
  const std::string description = ReleaseXML(cRevisionGUID);
  struct TCase {
    std::string Name;
    std::string Zip;
    TZipEntryWatch::TState State;
  };
  const std::vector<TCase> cases = {
      {"first, deflated", ZipOf(dir, {{"Release.xml", description}, {"Files/a.bin", Noise(1000)}}),
       TZipEntryWatch::zwFound},
      {"behind streamed entries",
       StreamedZip(dir, {{"Files/a.bin", Noise(70000)}, {"Files/b.txt", std::string(90000, 'b')},
                         {"Release.xml", description}}),
       TZipEntryWatch::zwFound},
      {"streamed, first", StreamedZip(dir, {{"Release.xml", description}}), TZipEntryWatch::zwFound},
      {"none", ZipOf(dir, {{"Files/a.bin", "a"}}), TZipEntryWatch::zwMissing},
      {"no zip", "this is no zip archive at all", TZipEntryWatch::zwUnknown},
  };
  for (const auto& c : cases) {
    const std::string path = dir / "watched.zip";
    WriteFile(path, c.Zip);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Fed as the body arrives, in pieces of any size: the same outcome.
    for (const int64_t piece : {int64_t(1), int64_t(7), int64_t(4096), static_cast<int64_t>(c.Zip.size())}) {
      TZipEntryWatch watch("Release.xml", 1 << 20);
      // Fed a byte at a time, the streamed entries cost tens of thousands of calls: on a busy
      // machine that comes near the CPU bound of a walk before the session, which this case
      // is not about (its own tests are below).
      watch.MaxInflateSeconds = 30;
      TZipEntryWatch::TState state = TZipEntryWatch::zwMore;
      for (int64_t size = std::min<int64_t>(piece, c.Zip.size()); state == TZipEntryWatch::zwMore;
           size = std::min<int64_t>(size + piece, c.Zip.size())) {
        state = watch.Advance(fd, size);
        if (size == static_cast<int64_t>(c.Zip.size())) break;
      }
      EXPECT_EQ(state, c.State) << c.Name << ", pieces of " << piece;
      if (c.State == TZipEntryWatch::zwFound) {
        EXPECT_EQ(watch.Entry(), description) << c.Name;
      }
    }
    ::close(fd);
  }
}

// The walk's bounds: a description larger than its bound is refused from its header when
// the header has its sizes, and while it is inflated otherwise; entries with their sizes in
// the header are stepped over without being inflated; entries whose ends must be found by
// inflating are inflated only within the bytes and the time allowed.
TEST(ReleaseServer, TheWalkOfABodyInflatesOnlyWithinItsBounds) {
  TempDir dir("quarn-zip-bounds-");
  const std::string description = ReleaseXML(cRevisionGUID);
  const uint64_t bound = 1 << 20;
  const uint64_t big = uint64_t(256) << 20;
  struct TCase {
    std::string Name;
    std::vector<TInflatingEntry> Entries;
    TZipEntryWatch::TState State;
    uint64_t MaxInflated;      // the walk inflated at most this much
    double MaxSeconds = 10.0;  // the watch's time bound
  };
  const std::vector<TCase> cases = {
      {"description larger than the bound, sizes in its header",
       {{"Release.xml", description, big, false}}, TZipEntryWatch::zwTooLarge, 0},
      {"description larger than the bound, sizes after its data",
       {{"Release.xml", description, big, true}}, TZipEntryWatch::zwTooLarge, bound + (64 << 10)},
      {"description at its bound", {{"Release.xml", description, bound - description.size(), true}},
       TZipEntryWatch::zwFound, bound},
      {"a big entry with its sizes in the header is stepped over",
       {{"Files/zeros.bin", "", big, false}, {"Release.xml", description, 0, true}}, TZipEntryWatch::zwFound,
       description.size()},
      {"a big entry whose sizes come after its data",
       {{"Files/zeros.bin", "", big, true}, {"Release.xml", description, 0, true}}, TZipEntryWatch::zwUnknown,
       (uint64_t(32) << 20) + (64 << 10)},
      {"no time to inflate", {{"Files/zeros.bin", "", 16 << 20, true}, {"Release.xml", description, 0, true}},
       TZipEntryWatch::zwUnknown, 16 << 20, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string zip = InflatingZip(c.Entries);
    const std::string path = dir / "watched.zip";
    WriteFile(path, zip);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (const int64_t piece : {int64_t(4096), static_cast<int64_t>(zip.size())}) {
      TZipEntryWatch watch("Release.xml", bound);
      watch.MaxInflateSeconds = c.MaxSeconds;
      TZipEntryWatch::TState state = TZipEntryWatch::zwMore;
      for (int64_t size = std::min<int64_t>(piece, zip.size()); state == TZipEntryWatch::zwMore;
           size = std::min<int64_t>(size + piece, zip.size())) {
        state = watch.Advance(fd, size);
        if (size == static_cast<int64_t>(zip.size())) break;
      }
      EXPECT_EQ(state, c.State) << "pieces of " << piece << ": " << watch.Reason();
      EXPECT_LE(watch.Inflated(), c.MaxInflated) << "pieces of " << piece;
      if (state == TZipEntryWatch::zwUnknown) {
        EXPECT_FALSE(watch.Reason().empty());
      }
      if (state == TZipEntryWatch::zwFound) {
        EXPECT_EQ(watch.Entry().substr(0, description.size()), description);
      }
    }
    ::close(fd);
  }
}

// A body whose description is not found before its session is known is refused, and
// nothing of it is extracted, parsed or kept.
TEST_P(ReleaseServerTest, ADescriptionOutOfItsBoundsIsRefusedBeforeAnythingIsUnpacked) {
  if (!StoreReady()) return;
  const std::string prefix = "Release of item revision failed.\n";
  const std::string description = ReleaseXML(cRevisionGUID);
  const std::string tooLarge = prefix + "The release description Release.xml is larger than the 1048576 bytes allowed.";
  const std::string unreadable = prefix + "The release description with its session must be readable from the start "
                                          "of the archive: the entries before it inflate to more than 33554432 bytes.";
  const std::string whole = InflatingZip({{"Release.xml", description, 0, false}});
  struct TCase {
    std::string Name;
    std::string Body;
    std::string Answer;
  };
  const std::vector<TCase> cases = {
      // About 256 KB that unpack to 256 MB (the launched server's tests send larger ones).
      {"a description of 256 MB, sizes after its data",
       InflatingZip({{"Release.xml", description, 256u << 20, true}}), tooLarge},
      {"a description of 256 MB, sizes in its header",
       InflatingZip({{"Release.xml", description, 256u << 20, false}}), tooLarge},
      {"a body of one entry of zeros, then the description",
       InflatingZip({{"Files/zeros.bin", "", uint64_t(256) << 20, true}, {"Release.xml", description, 0, true}}),
       unreadable},
      {"a body that ends inside the description", whole.substr(0, whole.size() / 2), prefix + "Invalid release data."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TAnswer a = PostRelease(c.Body);
    EXPECT_EQ(a.Body, c.Answer);
    EXPECT_EQ(FileCacheWorkFolders(), 0u);
  }
  // The same description with its session in the URL: unpacked only within its bound.
  const TAnswer a = PostRelease(cases[0].Body, "/quarn/ReleaseItemRevision?sessionhandle=good");
  EXPECT_EQ(a.Body, tooLarge);
  EXPECT_EQ(FileCacheWorkFolders(), 0u);
  EXPECT_EQ(StoredObject<ZEN_ItemRevision>(cRevisionGUID)->LifeCycleStateGUID, cInitialStateGUID);
  ExpectNoLeftovers();
}

// ---------------------------------------------------------------------------------------
// The archive's entries as the store keeps them.

// Text that deflates: levels 1 and 9 give different bytes for it.
std::string DesignText(size_t ALines) {
  std::string text;
  for (size_t i = 0; i < ALines; ++i)
    text += "line " + std::to_string(i * 7919 % 1000) + " of a design file, net N" + std::to_string(i % 613) + "\n";
  return text;
}

// The files under the file cache (relative to it), as they are now.
std::set<std::string> FileCacheFiles() {
  std::set<std::string> files;
  std::error_code ec;
  const fs::path root = GetFileCachePath();
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) files.insert(fs::relative(it->path(), root, ec).string());
  return files;
}

// The payload zip holds the data files with the compressed bytes the client sent (an entry of
// a method that not every client reads deflated again), under their paths in the tree, in the
// order of a zipped folder, beside the sorted images; nothing else of the archive. Of the
// archive only the image tree is unpacked: no data file is written out.
TEST_P(ReleaseServerTest, TheDataFilesAreStoredAsTheyCameAndOnlyTheImagesAreUnpacked) {
  if (!StoreReady()) return;
  const std::string text = DesignText(20000);
  const std::string noise = Noise(60000);
  const std::string sent = Local.Dir / "sent.zip";
  CraftZip(sent, {{"Release.xml", ReleaseXML(cRevisionGUID)},
                  {"Files/A-b/y.dat", text, ZIP_CM_DEFLATE, 1},
                  {"Files/A/x.dat", noise, ZIP_CM_STORE, 0},
                  {"Files/A/B/part.dat", cPartBytes, ZIP_CM_DEFLATE, 3},
                  {"Files/A/Empty/", ""},
                  {"Files/C/old.txt", text, ZIP_CM_BZIP2, 9},
                  {"Files/top.txt", "not part of the payload"},
                  {"Files/Images/ItemRevision/x.png", "PNG of the revision"},
                  {"Files/Images/A/B/part.dat/p.png", "PNG of part.dat"},
                  {"Files/Images/Other/z.png", "no image of anything"},
                  {"Beside/other.txt", "not part of the payload"}});
  std::set<std::string> unpacked;
  GetRequestHandlerManager().AddRequestHandler(ZEN_DataFolderHookedHandler::ClassInfo());
  gBeforeDataFolderAdd = [&](TActionRequest&, ZEN_Result&) {
    if (unpacked.empty())
      for (const std::string& file : FileCacheFiles()) unpacked.insert(file.substr(file.find('/') + 1));
    return true;
  };
  const TAnswer a = PostRelease(ReadFile(sent));
  gBeforeDataFolderAdd = nullptr;
  RegisterExtRequestHandlers();
  ASSERT_EQ(a.Body, "OK");

  // While the release ran, its work folder held the body, the image tree and the payload zip.
  EXPECT_EQ(unpacked, (std::set<std::string>{"__InputData.zip", "__Files.zip", "__Images/ItemRevision/x.png",
                                             "__Images/A/B/part.dat/p.png", "__Images/Other/z.png",
                                             "Files/Images/ItemRevisions/" + cRevisionGUID + "/x.png",
                                             "Files/Images/DataFiles/" + [&] {
                                               ZEN_ObjectList files(true);
                                               Read(ZEN_DataFile::Descriptor(), "HRID = 'part.dat'", files);
                                               return files.Count() ? files.GetItems(0)->GUID : std::string("?");
                                             }() + "/p.png"}));
  ZEN_ObjectList files(true);
  ASSERT_TRUE(Read(ZEN_DataFile::Descriptor(), "OwnerGUID = '" + cRevisionGUID + "'", files).Success);
  std::map<std::string, std::string> hashes, guids;
  for (const ZEN_Object* f : files) {
    hashes[static_cast<const ZEN_DataFile*>(f)->Location] = static_cast<const ZEN_DataFile*>(f)->Hash;
    guids[static_cast<const ZEN_DataFile*>(f)->Location] = f->GUID;
  }
  EXPECT_EQ(hashes, (std::map<std::string, std::string>{{"A/B/part.dat", MD5HexUpper(cPartBytes)},
                                                        {"A/x.dat", MD5HexUpper(noise)},
                                                        {"A-b/y.dat", MD5HexUpper(text)},
                                                        {"C/old.txt", MD5HexUpper(text)}}));
  ZEN_ObjectList folders(true);
  ASSERT_TRUE(Read(ZEN_DataFolder::Descriptor(), "OwnerGUID = '" + cRevisionGUID + "'", folders).Success);
  std::set<std::string> locations;
  for (const ZEN_Object* f : folders) locations.insert(static_cast<const ZEN_DataFolder*>(f)->Location);
  EXPECT_EQ(locations, (std::set<std::string>{"A", "A/B", "A/Empty", "A-b", "C"}));

  const std::vector<TStoredZipEntry> body = StoredZipEntries(sent);
  const std::vector<TStoredZipEntry> payload = StoredZipEntries(Local.Store->GetAbsoluteFilePath(PayloadKey()));
  std::vector<std::string> names;
  for (const TStoredZipEntry& e : payload) names.push_back(e.Name);
  const std::string revisionImage = "Images/ItemRevisions/" + cRevisionGUID + "/x.png";
  const std::string partImage = "Images/DataFiles/" + guids["A/B/part.dat"] + "/p.png";
  EXPECT_EQ(names, (std::vector<std::string>{"A/B/part.dat", "A/x.dat", "A-b/y.dat", "C/old.txt", partImage,
                                             revisionImage}));
  for (const TStoredZipEntry& e : payload) {
    SCOPED_TRACE(e.Name);
    EXPECT_EQ(e.Attributes, static_cast<uint32_t>(S_IFREG | 0644) << 16);
    const auto from = std::find_if(body.begin(), body.end(),
                                   [&](const TStoredZipEntry& AEntry) { return AEntry.Name == "Files/" + e.Name; });
    if (from == body.end()) continue;  // an image, sorted
    EXPECT_EQ(e.Bytes, from->Bytes);
    if (from->Method == ZIP_CM_BZIP2) {
      EXPECT_EQ(e.Method, ZIP_CM_DEFLATE);
    } else {
      EXPECT_EQ(e.Method, from->Method);
      EXPECT_EQ(e.Compressed, from->Compressed);
    }
  }
  EXPECT_EQ(payload[4].Bytes, "PNG of part.dat");
  EXPECT_EQ(payload[5].Bytes, "PNG of the revision");
  EXPECT_EQ(Local.StoredFiles().at(revisionImage), "PNG of the revision");
  EXPECT_EQ(Local.StoredFiles().at(partImage), "PNG of part.dat");
  ExpectNoLeftovers();
}

// An archive whose entries do not read whole is refused as before, whenever the fault is met:
// a data file whose bytes are broken or that cannot be read, a path that is both a file and a
// folder, two image trees; so is one that would store no data file, or a link. Nothing of a
// refused release is stored. An entry that the store does not keep is never read.
TEST_P(ReleaseServerTest, ArchivesWhosePayloadDoesNotReadWholeAreRefused) {
  if (!StoreReady()) return;
  const std::string prefix = "Release of item revision failed.\n";
  const std::string stored = "the bytes of a stored entry, one of them broken on the way";
  const std::string noDataFile = "The payload holds no data file: a data file lies in a folder under Files/.";
  // The archive of the entries, with the first copy of `stored` changed by a byte.
  const auto archive = [&](const std::vector<TCraftedEntry>& AEntries) {
    const std::string file = Local.Dir / "fault.zip";
    std::vector<TCraftedEntry> entries = {{"Release.xml", ReleaseXML(cRevisionGUID)}};
    entries.insert(entries.end(), AEntries.begin(), AEntries.end());
    CraftZip(file, entries);
    std::string bytes = ReadFile(file);
    if (const size_t at = bytes.find(stored); at != std::string::npos) bytes[at + 4] = 'X';
    return bytes;
  };
  struct TCase {
    std::string Name;
    std::string Body;
    std::string Answer;
  };
  const std::vector<TCase> cases = {
      {"a data file whose bytes are broken",
       archive({{"Files/A/ok.dat", "fine"}, {"Files/A/broken.dat", stored, ZIP_CM_STORE, 0}}),
       prefix + "Failed to receive release data.\nThe data file A/broken.dat cannot be read."},
      {"an image whose bytes are broken",
       archive({{"Files/A/ok.dat", "fine"}, {"Files/Images/ItemRevision/x.png", stored, ZIP_CM_STORE, 0}}),
       prefix + "Failed to receive release data."},
      {"an encrypted data file", archive({{"Files/A/secret.dat", "hidden", ZIP_CM_DEFLATE, 1, 0, true}}),
       prefix + "Failed to receive release data.\nThe data file A/secret.dat cannot be read."},
      {"a file and a folder of one path", archive({{"Files/A/x", "1"}, {"Files/A/x/y", "2"}}),
       prefix + "Failed to receive release data."},
      {"two image trees",
       archive({{"Files/A/ok.dat", "fine"},
                {"Files/Images/ItemRevision/a.png", "a"},
                {"Files/images/ItemRevision/b.png", "b"}}),
       prefix + "Failed to move image files."},
      // Nothing of it would be kept: refused rather than released empty.
      {"only a file at the top of the payload", archive({{"Files/only.dat", "kept nowhere"}}),
       prefix + "The payload holds no data file: the files directly under Files/ (only.dat) are no part of it; a data "
                "file lies in a folder under Files/."},
      // A release stores data files, or it is refused: never answered OK with nothing to download.
      {"only the description", archive({}), prefix + noDataFile},
      {"an empty Files/", archive({{"Files/", ""}}), prefix + noDataFile},
      {"empty data folders", archive({{"Files/A/B/", ""}, {"Files/C/", ""}}), prefix + noDataFile},
      {"images only", archive({{"Files/Images/ItemRevision/x.png", "PNG"}}), prefix + noDataFile},
      {"a link among the data files",
       archive({{"Files/A/a.dat", "a"},
                {"Files/A/passwd", "/etc/passwd", ZIP_CM_STORE, 0, static_cast<uint32_t>(S_IFLNK | 0777) << 16}}),
       prefix + "The payload holds the link A/passwd: a payload holds folders and files only."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(PostRelease(c.Body).Body, c.Answer);
    EXPECT_EQ(StoredObject<ZEN_ItemRevision>(cRevisionGUID)->LifeCycleStateGUID, cInitialStateGUID);
    EXPECT_EQ(StoredCount(ZEN_DataFile::Descriptor(), "OwnerGUID = '" + cRevisionGUID + "'"), 0);
    EXPECT_EQ(StoredCount(ZEN_DataFolder::Descriptor(), "OwnerGUID = '" + cRevisionGUID + "'"), 0);
    EXPECT_EQ(Local.StoredFiles(), (std::map<std::string, std::string>{}));
    ExpectNoLeftovers();
  }
  // A broken entry beside the tree is nothing the store keeps: never read, it fails nothing.
  // An empty image tree makes way for another of the name in another case.
  const TAnswer a = PostRelease(archive({{"Files/A/ok.dat", "fine"},
                                         {"Files/IMAGES/", ""},
                                         {"Files/Images/ItemRevision/x.png", "PNG"},
                                         {"Beside/broken.txt", stored, ZIP_CM_STORE, 0}}));
  EXPECT_EQ(a.Body, "OK");
  EXPECT_EQ(PayloadFiles(), (std::map<std::string, std::string>{
                                {"A/ok.dat", "fine"}, {"Images/ItemRevisions/" + cRevisionGUID + "/x.png", "PNG"}}));
  ExpectNoLeftovers();
}

INSTANTIATE_TEST_SUITE_P(Engines, ReleaseServerTest, ::testing::Values(TStoreEngine::Firebird, TStoreEngine::MySQL),
                         EngineTestName);

// A commit whose link to the database is lost on its way: the server holds every commit, and
// is killed once the release's commit waits there. The release cannot tell whether it was
// stored, and says so; the payload it moved stays where the row, had it been stored, names
// it. Here nothing was stored, and the client's next release (it was told to read back)
// releases the revision over what was left.
class ReleaseOutcomeTest : public ReleaseServerTest {};

TEST_P(ReleaseOutcomeTest, ACommitWhoseLinkIsLostLeavesThePayloadWhereTheRowWouldNameIt) {
  if (!StoreReady()) return;
  TMariaDBTestServer& server = TMariaDBTestServer::Shared();
  GetRequestHandlerManager().AddRequestHandler(ZEN_DataFolderHookedHandler::ClassInfo());
  std::unique_ptr<TMariaDBCommitHold> hold;
  std::thread killer;
  std::atomic<bool> held{false};
  gBeforeDataFolderAdd = [&](TActionRequest&, ZEN_Result&) {
    if (hold) return true;
    hold = std::make_unique<TMariaDBCommitHold>(server);
    killer = std::thread([&] {
      held = hold->WaitForHeldCommit();
      server.Kill();
    });
    return true;
  };
  const TAnswer a = PostRelease(ReleaseZip(Local.Dir));
  if (killer.joinable()) killer.join();
  gBeforeDataFolderAdd = nullptr;
  RegisterExtRequestHandlers();
  hold.reset();
  ASSERT_TRUE(server.Restart()) << server.StartError();
  DataConnectionPool().Clear();

  EXPECT_TRUE(held) << "the release's commit never waited";
  EXPECT_EQ(a.Body, "Release of item revision failed.\nFailed to store the release of the revision.\n" +
                        std::string(cOutcomeUnknownMessage));
  ASSERT_EQ(Local.StoredFiles().count(PayloadKey()), 1u);
  EXPECT_EQ(PayloadFiles().at("A/B/part.dat"), cPartBytes);
  EXPECT_EQ(StoredObject<ZEN_ItemRevision>(cRevisionGUID)->LifeCycleStateGUID, cInitialStateGUID);
  EXPECT_EQ(FileCacheWorkFolders(), 0u);

  EXPECT_EQ(PostRelease(ReleaseZip(Local.Dir)).Body, "OK");
  EXPECT_EQ(PayloadFiles().at("A/B/part.dat"), cPartBytes);
  EXPECT_EQ(StoredObject<ZEN_ItemRevision>(cRevisionGUID)->LifeCycleStateGUID, cReleasedStateGUID);
}

INSTANTIATE_TEST_SUITE_P(MariaDB, ReleaseOutcomeTest, ::testing::Values(TStoreEngine::MySQL), EngineTestName);

}  // namespace
}  // namespace quarn
