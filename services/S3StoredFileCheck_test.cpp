// What the S3 store answers of an object it was given, before a release goes on: the
// object's size and, where the store gives the MD5 for its ETag, its digest, compared with
// what was sent. On the S3 peer of the tests, and on the fault peer that answers a PUT and
// keeps less (or other bytes) than it was sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/SystemUtilities.h"
#include "domain/ImageStorageServer.h"
#include "domain/ItemRevisionReleaseTwoPhase.h"
#include "domain/zen_Manager.h"
#include "domain/zen_Requests.h"
#include "services/FileStorage_S3.h"
#include "server/ClientErrorStatus.h"
#include "server/SystemXApp.h"
#include "services/ServicesRegistration.h"
#include "tests/support/DomainRequestTests.h"
#include "tests/support/DomainStores.h"
#include "tests/support/FakeHttpHost.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RealPart.h"
#include "tests/support/S3Peer.h"
#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

using test_support::cS3PeerAccessKey;
using test_support::cS3PeerBucket;
using test_support::cS3PeerSecretKey;
using TSentFile = TFileStorage_Abstract::TSentFile;

constexpr std::string_view cStoreFailed =
    "The file storage could not complete the request; the server's log has the details.";

std::unique_ptr<TFileStorage_Abstract> MakeStore(const std::string& AEndpoint, const std::string& AKeyPrefix) {
  TMemIniFile ini;
  ini.WriteString("Store", "FileStorageType", "S3");
  ini.WriteString("Store", "PublicKey", cS3PeerAccessKey);
  ini.WriteString("Store", "PrivateKey", cS3PeerSecretKey);
  ini.WriteString("Store", "Bucket", cS3PeerBucket);
  ini.WriteString("Store", "KeyPrefix", AKeyPrefix);
  ini.WriteString("Store", "Endpoint", AEndpoint);
  RegisterServices();
  std::unique_ptr<TFileStorage_Abstract> store = CreateFileStorage("S3");
  if (store) store->ImportFromIni(ini, "Store");
  return store;
}

// The shared S3 peer (null, and why in AWhy, when it does not start) and a store on it under
// AKeyPrefix in AStore.
test_support::TS3Peer* SharedPeerStore(const std::string& AKeyPrefix, std::unique_ptr<TFileStorage_Abstract>& AStore,
                                       std::string& AWhy) {
  test_support::TS3Peer* peer = test_support::SharedS3Peer(AWhy);
  if (peer) AStore = MakeStore(peer->Endpoint(), AKeyPrefix);
  return peer;
}

// The fault peer started, and a store on it (null, and why in AWhy, when the peer does not
// start).
std::unique_ptr<TFileStorage_Abstract> FaultPeerStore(test_support::TS3FaultPeer& APeer, std::string& AWhy) {
  if (!APeer.Start(AWhy)) return nullptr;
  auto store = MakeStore(APeer.Endpoint(), "p");
  if (!store) AWhy = "no S3 store was made on the fault peer";
  return store;
}

// The same store made the file storage of AFixture once that opens; false (and why) when
// either does not start.
bool FaultPeerDomain(test_support::TS3FaultPeer& APeer, test_support::TDomainFixture& AFixture, std::string& AWhy) {
  auto store = FaultPeerStore(APeer, AWhy);
  if (!store || !AFixture.Open(AWhy)) return false;
  AFixture.Manager->SetFileStorage(std::move(store));
  return true;
}

// A payload zip of a few files.
std::string MakeZip(const test_support::TempDir& ADir) {
  test_support::WriteFile(ADir / "payload/A/part.dat", std::string(5000, 'p'));
  test_support::WriteFile(ADir / "payload/top.txt", "top");
  const std::string zip = ADir / "payload.zip";
  CompressFolder(ADir / "payload", zip);
  return zip;
}

TEST(S3StoredFileCheck, TheStoredObjectIsComparedWithWhatWasSent) {
  std::string why;
  std::unique_ptr<TFileStorage_Abstract> store;
  QUARN_REQUIRE_REAL_PART(SharedPeerStore("check", store, why)) << why;
  ASSERT_NE(store, nullptr);
  test_support::TempDir dir("quarn-s3check-");
  const std::string zip = MakeZip(dir);
  const TSentFile sent = TFileStorage_Abstract::SentFileOf(zip, true, true);
  const std::string key = "ItemRevisions/E-1/E-1.zip";
  ZEN_Result uploaded;
  store->UploadFile(key, zip, uploaded);
  ASSERT_TRUE(uploaded.Success) << uploaded.Message;

  struct TCase {
    const char* Name;
    std::string Key;
    TSentFile Sent;
    bool Whole;
  };
  TSentFile longer = sent;
  ++longer.Size;
  TSentFile otherDigest = sent;
  otherDigest.MD5 = std::string(32, '0');
  TSentFile noDigest = sent;
  noDigest.MD5.clear();
  const std::vector<TCase> cases = {
      {"as sent", key, sent, true},
      {"digest in upper case", key, {sent.Size, UpperCase(sent.MD5), true}, true},
      {"without a digest: the size alone", key, noDigest, true},
      {"of another size", key, longer, false},
      {"of another digest", key, otherDigest, false},
      {"missing", "ItemRevisions/E-2/E-2.zip", sent, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ZEN_Result checked;
    store->CheckStoredFile(c.Key, c.Sent, checked);
    EXPECT_EQ(static_cast<bool>(checked.Success), c.Whole) << checked.Message;
    if (!c.Whole) {
      EXPECT_EQ(checked.Message, cStoreFailed);
    }
  }
}

// Writers of one key at once (the uploads of one image key): each is answered by what the
// store kept of its own body, never by another writer's object that the key shows by then;
// the key ends with one writer's whole body.
TEST(S3StoredFileCheck, WritersOfOneKeyAtOnceEachCheckTheirOwnObject) {
  std::string why;
  std::unique_ptr<TFileStorage_Abstract> store;
  QUARN_REQUIRE_REAL_PART(SharedPeerStore("writers", store, why)) << why;
  ASSERT_NE(store, nullptr);
  test_support::TempDir dir("quarn-s3writers-");
  constexpr int cWriters = 8;
  constexpr int cRounds = 4;
  // Bodies of other sizes and bytes, so that any other writer's object differs from one's own.
  std::vector<std::string> bodies, files;
  for (int w = 0; w < cWriters; ++w) {
    bodies.push_back(std::string(3000 + 1021 * w, static_cast<char>('a' + w)));
    files.push_back(dir / ("image-" + std::to_string(w) + ".png"));
    test_support::WriteFile(files.back(), bodies.back());
  }
  const std::string key = "Images/writers.png";
  for (int round = 0; round < cRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<ZEN_Result> results(cWriters);
    std::latch start(cWriters);
    std::vector<std::thread> writers;
    for (int w = 0; w < cWriters; ++w)
      writers.emplace_back([&, w] {
        const TSentFile sent = TFileStorage_Abstract::SentFileOf(files[w], false, true);
        start.arrive_and_wait();
        store->StoreFile(key, files[w], sent, results[w]);
      });
    for (std::thread& t : writers) t.join();
    for (int w = 0; w < cWriters; ++w) EXPECT_TRUE(results[w].Success) << "writer " << w << ": " << results[w].Message;
    const std::string stored = dir / "stored.png";
    ZEN_Result downloaded;
    store->DownloadFile(key, stored, downloaded);
    ASSERT_TRUE(downloaded.Success) << downloaded.Message;
    const std::string got = test_support::ReadFile(stored);
    EXPECT_NE(std::find(bodies.begin(), bodies.end(), got), bodies.end()) << got.size() << " bytes";
  }
}

// The fault peer answers each PUT with success; what it keeps is what the check finds.
TEST(S3StoredFileCheck, AnObjectKeptShortOrChangedIsToldThoughItsPutSucceeded) {
  test_support::TS3FaultPeer peer;
  std::string why;
  auto store = FaultPeerStore(peer, why);
  QUARN_REQUIRE_REAL_PART(store) << why;
  test_support::TempDir dir("quarn-s3check-");
  const std::string zip = MakeZip(dir);
  const TSentFile sent = TFileStorage_Abstract::SentFileOf(zip, true, true);
  struct TCase {
    const char* Step;
    bool Whole;
  };
  for (const TCase& c : {TCase{"keep", true}, TCase{"short", false}, TCase{"flip", false}}) {
    SCOPED_TRACE(c.Step);
    const std::string key = std::string("ItemRevisions/") + c.Step + "/" + c.Step + ".zip";
    ASSERT_TRUE(peer.Script({c.Step, "list"}, "500"));
    ZEN_Result uploaded;
    store->UploadFile(key, zip, uploaded);
    EXPECT_TRUE(uploaded.Success) << "the PUT was answered: " << uploaded.Message;
    test_support::TLogCapture log;
    ZEN_Result checked;
    store->CheckStoredFile(key, sent, checked);
    EXPECT_EQ(static_cast<bool>(checked.Success), c.Whole) << checked.Message;
    if (!c.Whole) {
      EXPECT_EQ(checked.Message, cStoreFailed);
      EXPECT_EQ(log.Recorder->Count(llError, "is not the file sent"), 1);
    }
    EXPECT_EQ(peer.Count(), 2);
  }
}

// A file stored through StoreFile is checked by its own put's answer: an ETag that is the
// digest of other bytes fails at once, without another request; only a store that answers no
// ETag is asked for the key's object afterwards. (The fault peer checks no Content-MD5.)
TEST(S3StoredFileCheck, AStoredFileIsCheckedByItsOwnPutsAnswer) {
  test_support::TS3FaultPeer peer;
  std::string why;
  auto store = FaultPeerStore(peer, why);
  QUARN_REQUIRE_REAL_PART(store) << why;
  test_support::TempDir dir("quarn-s3check-");
  const std::string file = dir / "image.png";
  test_support::WriteFile(file, "PNG bytes of the image");
  struct TCase {
    std::vector<std::string> Steps;
    bool Whole;
    int Requests;
    const char* Logged;
  };
  const std::vector<TCase> cases = {
      {{"keep"}, true, 1, ""},
      {{"short"}, false, 1, "Checksum check error"},
      {{"flip"}, false, 1, "Checksum check error"},
      {{"keep-quiet", "list"}, true, 2, ""},
      {{"short-quiet", "list"}, false, 2, "is not the file sent"},
      {{"flip-quiet", "list"}, false, 2, "is not the file sent"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Steps.front());
    ASSERT_TRUE(peer.Script(c.Steps, "500"));
    test_support::TLogCapture log;
    ZEN_Result stored;
    store->StoreFile("Images/" + c.Steps.front() + ".png", file, TFileStorage_Abstract::SentFileOf(file, false, true),
                     stored);
    EXPECT_EQ(static_cast<bool>(stored.Success), c.Whole) << stored.Message;
    if (!c.Whole) {
      EXPECT_EQ(stored.Message, cStoreFailed);
      EXPECT_EQ(log.Recorder->Count(llError, c.Logged), 1);
    }
    EXPECT_EQ(peer.Count(), c.Requests);
  }
}

// A store that checks the Content-MD5 (as S3 does) refuses a body whose digest is not the one
// sent, and the key keeps the object it had.
TEST(S3StoredFileCheck, ABodyOfAnotherDigestIsRefusedByTheStore) {
  std::string why;
  std::unique_ptr<TFileStorage_Abstract> store;
  QUARN_REQUIRE_REAL_PART(SharedPeerStore("digest", store, why)) << why;
  ASSERT_NE(store, nullptr);
  test_support::TempDir dir("quarn-s3check-");
  const std::string file = dir / "image.png";
  const std::string key = "Images/digest.png";
  test_support::WriteFile(file, "the first image");
  ZEN_Result stored;
  store->StoreFile(key, file, TFileStorage_Abstract::SentFileOf(file, false, true), stored);
  ASSERT_TRUE(stored.Success) << stored.Message;
  // Described as the first image, but of other bytes of the same size.
  const TSentFile described = TFileStorage_Abstract::SentFileOf(file, false, true);
  test_support::WriteFile(file, "the other image");
  store->StoreFile(key, file, described, stored);
  EXPECT_FALSE(stored.Success);
  EXPECT_EQ(stored.Message,
            "The file storage refused the request (HTTP status 400); the server's log has the details.");
  const std::string got = dir / "got.png";
  ZEN_Result downloaded;
  store->DownloadFile(key, got, downloaded);
  ASSERT_TRUE(downloaded.Success) << downloaded.Message;
  EXPECT_EQ(test_support::ReadFile(got), "the first image");
}

// A reduced payload whose full payload cannot be read from the store is the server's failure:
// 503 where the store could not be reached (the request may be sent again), 500 where it
// refused; neither names the store's address.
TEST(S3StoredFileCheck, AReducedPayloadOfAStoreThatCannotBeReachedIsAnswered503) {
  test_support::TS3FaultPeer peer;
  test_support::TDomainFixture fixture(test_support::TStoreEngine::Firebird);
  std::string why;
  QUARN_REQUIRE_REAL_PART(FaultPeerDomain(peer, fixture, why)) << why;
  ZEN_ItemRevision revision;
  revision.GUID = "5EED0000-0000-4000-8000-0000000000E2";
  revision.HRID = "E-2";
  ZEN_ObjectList visible(true);
  struct TCase {
    const char* Step;
    int32_t Status;
    std::string Message;
  };
  for (const TCase& c : {TCase{"reset", 503, std::string(cFileStorageUnreachableMessage)},
                         TCase{"500", 500,
                               "The file storage refused the request (HTTP status 500); the server's log has the "
                               "details."}}) {
    SCOPED_TRACE(c.Step);
    ASSERT_TRUE(peer.Script({}, c.Step));
    TActionRequest request;
    test_support::UseTestCaller(request);
    try {
      TItemRevisionReleaserAbstract::SplitPayload(request, revision, visible, "h");
      ADD_FAILURE() << "no failure raised";
    } catch (const EServerFailure& e) {
      EXPECT_EQ(e.Status, c.Status);
      EXPECT_EQ(e.Message(), c.Message);
      EXPECT_EQ(FailureStatus(e), c.Status);
    }
  }
}

// A release whose payload the store kept short stops there: its answer is the store's, and
// the release goes no further than the pre-upload.
TEST(S3StoredFileCheck, AReleaseWhosePayloadWasKeptShortFails) {
  test_support::TS3FaultPeer peer;
  test_support::TDomainFixture fixture(test_support::TStoreEngine::Firebird);
  std::string why;
  QUARN_REQUIRE_REAL_PART(FaultPeerDomain(peer, fixture, why)) << why;
  test_support::TempDir dir("quarn-s3check-");
  const std::string zip = MakeZip(dir);
  struct TCase {
    const char* Step;
    bool Success;
  };
  for (const TCase& c : {TCase{"keep", true}, TCase{"short", false}}) {
    SCOPED_TRACE(c.Step);
    TActionRequest request;
    test_support::UseTestCaller(request);
    TReleaseInfo info;
    info.ItemRevisionGUID = "5EED0000-0000-4000-8000-0000000000E1";
    auto revision = std::make_unique<ZEN_ItemRevision>();
    revision->GUID = info.ItemRevisionGUID;
    revision->HRID = "E-1";
    info.UpdateItemRevision.Add(revision.release());
    info.DataFolderFullPath = zip;
    info.DataZipFullPath = zip;
    info.IsPayloadFile = true;
    // The PUT of the payload, the check's listing; the clean-up of the pre-upload area
    // after a failure is refused by the peer and logged.
    ASSERT_TRUE(peer.Script({c.Step, "list"}, c.Success ? "keep" : "500"));
    TItemRevisionReleaserTwoPhase releaser;
    releaser.Prepare(&info, &request);
    EXPECT_EQ(static_cast<bool>(releaser.Result().Success), c.Success) << releaser.Result().Message;
    if (!c.Success) {
      EXPECT_EQ(releaser.Result().Message, "Failed to upload files for revision.\n" + std::string(cStoreFailed));
    }
  }
}

// An uploaded image is answered as stored only when the store kept it whole.
TEST(S3StoredFileCheck, AnImageKeptShortIsNoStoredImage) {
  test_support::TS3FaultPeer peer;
  std::string why;
  QUARN_REQUIRE_REAL_PART(peer.Start(why)) << why;
  test_support::TempDir dir("quarn-s3check-");
  XApp().SetCacheFolder(dir / "cache/");
  auto manager = std::make_shared<TConnectionManager>();
  auto store = MakeStore(peer.Endpoint(), "p");
  ASSERT_NE(store, nullptr);
  manager->SetFileStorage(std::move(store));
  GlobalConfig().SetConnectionManager(manager);
  struct TCase {
    const char* Step;
    std::string Answer;
  };
  const std::string failed = "Failed to upload image file.\n" + std::string(cStoreFailed);
  for (const TCase& c : {TCase{"keep", "OK"}, TCase{"short", failed}, TCase{"flip", failed},
                         TCase{"keep-quiet", "OK"}, TCase{"short-quiet", failed}}) {
    SCOPED_TRACE(c.Step);
    ASSERT_TRUE(peer.Script({c.Step, "list"}, "500"));
    const std::string body = "PNG bytes of the image";
    test_support::TRecordingAdapter adapter;
    adapter.Method = "POST";
    adapter.URLText = "/quarn/UploadImage";
    adapter.QueryText = "sessionhandle=s&key=logo.png";
    adapter.Body = body;
    adapter.Vars["CONTENT_LENGTH"] = std::to_string(body.size());
    test_support::THandlerRun run(adapter);
    auto handler = std::make_unique<TImageStorageServer>(run.Request, run.Response);
    auto caller = std::make_unique<test_support::TTestAccessControl>();
    handler->ActionRequest().SetAccessControl(std::move(caller));
    run.Server = std::move(handler);
    run.ProcessAndCompose();
    EXPECT_EQ(adapter.Sent, c.Answer);
    run.Server.reset();
  }
  GlobalConfig().SetConnectionManager(std::make_shared<TConnectionManager>());
}

}  // namespace
}  // namespace quarn
