/*
 * Exercises the S3 file store end to end, from settings to stored objects. Stores are built by
 * MakeStore from an ini section, as a server would configure them, and then run against one of two
 * peers: a shared one that keeps real objects in a bucket, or one started per test that answers
 * with scripted faults. Tests on the shared bucket stay apart by a key prefix made from the test's
 * name. The last part joins the store with a database of each engine, because the cleanup at start
 * decides from both what may be removed.
 */
#include "services/FileStorage_S3.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/SystemUtilities.h"
#include "data/API_Objects.h"
#include "domain/ItemRevisionReleaseTwoPhase.h"
#include "domain/ReleaseLeftovers.h"
#include "services/ServicesRegistration.h"
#include "tests/support/DomainRequestTests.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RealPart.h"
#include "tests/support/S3Peer.h"
#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

using test_support::cS3PeerAccessKey;
using test_support::cS3PeerBucket;
using test_support::cS3PeerSecretKey;

// Polls ACondition for at most ten seconds.
template <class Fn>
bool Eventually(Fn&& ACondition) {
  // The condition is asked before the first sleep, so one that already holds costs no delay. After
  // 1000 sleeps of 10 ms it is asked once more, so a change during the last sleep still counts.
  for (int i = 0; i < 1000; ++i) {
    if (ACondition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ACondition();
}

// The defaults are the peer's own account and bucket, so a test names only what differs. An empty
// Endpoint means the public endpoint, and an empty CDN means that downloads use S3's own signed
// URLs.
struct TStoreSettings {
  std::string Endpoint;
  std::string KeyPrefix;
  std::string CDN;
  std::string PublicKey = cS3PeerAccessKey;
  std::string PrivateKey = cS3PeerSecretKey;
  std::string Bucket = cS3PeerBucket;
};

// The peer's account and bucket with the given endpoint, prefix and content-delivery URL.
TStoreSettings Settings(std::string AEndpoint, std::string AKeyPrefix = "", std::string ACDN = "") {
  TStoreSettings s;
  s.Endpoint = std::move(AEndpoint);
  s.KeyPrefix = std::move(AKeyPrefix);
  s.CDN = std::move(ACDN);
  return s;
}

// The same with one of the account's fields changed.
TStoreSettings Changed(std::string TStoreSettings::*AField, std::string AValue,
                       std::string AEndpoint = "") {
  TStoreSettings s = Settings(std::move(AEndpoint));
  // The field is written after Settings has filled the rest, so the value given here wins over the
  // default, also when it is empty.
  s.*AField = std::move(AValue);
  return s;
}

// Goes through the ini text and the registry of kinds instead of setting members, so each test
// also covers ImportFromIni and the creation by name. The kind is asked for in lower case although
// it is written as "S3".
std::unique_ptr<TFileStorage_S3> MakeStore(const TStoreSettings& S) {
  TMemIniFile ini;
  ini.WriteString("Store", "FileStorageType", "S3");
  ini.WriteString("Store", "PublicKey", S.PublicKey);
  ini.WriteString("Store", "PrivateKey", S.PrivateKey);
  ini.WriteString("Store", "Bucket", S.Bucket);
  ini.WriteString("Store", "KeyPrefix", S.KeyPrefix);
  ini.WriteString("Store", "Endpoint", S.Endpoint);
  // Both keys are left out for a store without content delivery, so its download URLs are signed
  // for the S3 endpoint. The pair id comes back in two places: in the name of the key file,
  // "pk-APKATESTPAIR.pem", and as "Key-Pair-Id" in the URL.
  if (!S.CDN.empty()) {
    ini.WriteString("Store", "CDN", S.CDN);
    ini.WriteString("Store", "CDNKeyPairId", "APKATESTPAIR");
  }
  RegisterServices();  // the S3 kind is the services library's
  std::unique_ptr<TFileStorage_Abstract> store = CreateFileStorage("s3");
  EXPECT_NE(store, nullptr);
  EXPECT_STREQ(store->ClassName(), "TFileStorage_S3");
  store->ImportFromIni(ini, "Store");
  // Ownership passes from the base pointer to the derived one. The downcast relies on the class
  // name checked above.
  return std::unique_ptr<TFileStorage_S3>(static_cast<TFileStorage_S3*>(store.release()));
}

TEST(FileStorageS3, KeysAndURLPaths) {
  // One slash joins prefix and path when neither brings one: "pre" with "ItemRevisions/E/E.zip"
  // gives "pre/ItemRevisions/E/E.zip". A slash on one side is enough, and when both sides bring
  // one, both stay, as in "pre//Images/x". An empty path gives the prefix alone, without a slash.
  // These forms must not change, since objects already stored are found by them.
  struct TCase {
    std::string Prefix;
    std::string Path;
    std::string Key;
  } cases[] = {
      {"", "ItemRevisions/E/E.zip", "/ItemRevisions/E/E.zip"},  // an empty prefix: every key begins with "/"
      {"", "/Images/x", "/Images/x"},
      {"", "", ""},
      {"pre", "/Images/x", "pre/Images/x"},
      {"pre/", "/Images/x", "pre//Images/x"},
      {"pre", "ItemRevisions/E/E.zip", "pre/ItemRevisions/E/E.zip"},
      {"pre/", "Images/x", "pre/Images/x"},
      {"pre", "", "pre"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Prefix + "|" + c.Path);
    EXPECT_EQ(MakeStore(Settings("", c.Prefix))->GetFullRepositoryPath(c.Path), c.Key);
  }
  auto store = MakeStore(Settings("", "pre"));
  // The path is taken as plain text, so a percent sign in it is encoded itself: "%5F" becomes
  // "%255F" and does not turn into an underscore. The space becomes "%20", and "_" stays as it is.
  EXPECT_EQ(store->GetFullPathWithBacket("a b/c_d%5F.zip"), "/quarn-test/pre/a%20b/c_d%255F.zip");
  EXPECT_EQ(store->ServiceURL(), "https://s3.amazonaws.com");
  auto cdn = MakeStore(Settings("", "pre", "https://cdn.example"));
  EXPECT_EQ(cdn->GetFullPathWithBacket("c_d.zip"), "/pre/c_d.zip");
  // The slash at the end of the endpoint is dropped, because the URL paths appended to it begin
  // with one. A scheme that is neither http nor https gives an empty service URL.
  EXPECT_EQ(MakeStore(Settings("http://127.0.0.1:9/"))->ServiceURL(), "http://127.0.0.1:9");
  EXPECT_EQ(MakeStore(Settings("ftp://host"))->ServiceURL(), "");
}

TEST(FileStorageS3, SettingsRoundTripWithoutTheHandSetKeys) {
  // The store has a CDN URL and a key pair id set, so their absence from the exported text shows
  // that the export leaves them out and not that they were empty. One search for "CDN" covers both
  // names.
  auto store = MakeStore(Settings("http://127.0.0.1:9", "p", "https://cdn.example"));
  TMemIniFile out;
  store->ExportToIni(out, "S");
  EXPECT_EQ(out.Text().find("CDN"), std::string::npos) << out.Text();
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"FileStorageType", "S3"},
           {"PublicKey", cS3PeerAccessKey},
           {"PrivateKey", cS3PeerSecretKey},
           {"Bucket", cS3PeerBucket},
           {"KeyPrefix", "p"},
           {"Endpoint", "http://127.0.0.1:9"}})
    EXPECT_EQ(out.ReadString("S", key, "<none>"), value) << key;
}

// An empty public key, private key or bucket and an endpoint with a foreign scheme each end in the
// same sentence. No peer is started for this test.
TEST(FileStorageS3, InvalidConnection) {
  for (const TStoreSettings& s : {Changed(&TStoreSettings::PublicKey, ""), Changed(&TStoreSettings::PrivateKey, ""),
                                  Changed(&TStoreSettings::Bucket, ""), Settings("file:///tmp")}) {
    ZEN_Result r;
    MakeStore(s)->TestConnection(r);
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.Message, "Invalid connection to S3.");
  }
}

// All tests of this fixture share one peer and one bucket. What keeps them independent is FPrefix,
// so a test must reach its objects through FStore or put FPrefix into its keys.
class FileStorageS3Peer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    FPeer = test_support::SharedS3Peer(why);
    QUARN_REQUIRE_REAL_PART(FPeer) << why;
    // For the test DownloadFile the prefix is "store-DownloadFile", so Keys("") lists that test's
    // objects and no others.
    FPrefix = std::string("store-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    FStore = MakeStore(Settings(FPeer->Endpoint(), FPrefix));
  }
  std::string Local(const std::string& AName, const std::string& AText) {
    const std::string file = FDir / AName;
    test_support::WriteFile(file, AText);
    return file;
  }
  // Each call overwrites the same local "up.bin", which works because UploadFile waits for its job
  // before it returns. A failed assertion here leaves this helper only; the calling test goes on.
  void Upload(const std::string& APath, const std::string& AText) {
    ZEN_Result r;
    FStore->UploadFile(APath, Local("up.bin", AText), r);
    ASSERT_TRUE(r.Success) << r.Message;
  }
  // APrefix is a plain key prefix and not a folder: "ItemRevisions/AB" would also match
  // "ItemRevisions/ABC/keep.zip", so a caller that means the folder ends it with "/". The returned
  // names have FPrefix and its slash cut off and keep the order of the listing, which is by key.
  std::vector<std::string> Keys(const std::string& APrefix) {
    TS3ObjectList objects;
    TS3Result r;
    EXPECT_TRUE(FStore->DoListBucket(FPrefix + "/" + APrefix, objects, r)) << r.ErrorMessage;
    std::vector<std::string> keys;
    for (const auto& o : objects) keys.push_back(o.Key.substr(FPrefix.size() + 1));
    return keys;
  }

  test_support::TS3Peer* FPeer = nullptr;
  std::unique_ptr<TFileStorage_S3> FStore;
  std::string FPrefix;
  test_support::TempDir FDir{"quarn-s3store-"};
};

TEST_F(FileStorageS3Peer, ConnectionTest) {
  ZEN_Result r;
  FStore->TestConnection(r);
  EXPECT_TRUE(r.Success) << r.Message;
  // The account name is right and the secret is not, so the peer can be reached and answers, but
  // refuses the signature. That gives a failure with an HTTP status and not an unreachable store.
  auto wrong = MakeStore(Changed(&TStoreSettings::PrivateKey, "wrong", FPeer->Endpoint()));
  test_support::TLogCapture log;
  wrong->Initialize(r);
  EXPECT_FALSE(r.Success);
  // The client learns the store's status; its answer, naming the store, goes to the log.
  EXPECT_EQ(r.Message, "The file storage refused the request (HTTP status 403); the server's log has the details.");
  EXPECT_EQ(log.Recorder->Count(llError, "SignatureDoesNotMatch"), 1);
  EXPECT_EQ(r.Message.find("wrong"), std::string::npos);
}

TEST_F(FileStorageS3Peer, ClearFolderOfManyKeysKeepsTheNeighbour) {
  const std::string tree = FDir / "tree";
  // The remainder spreads the files over seven subfolders, d0 to d6, while the running number
  // keeps each name unique. With at most 1000 keys a page, 2500 files need pages of 1000, 1000 and
  // 500.
  for (int i = 0; i < 2500; ++i)
    test_support::WriteFile(tree + "/d" + std::to_string(i % 7) + "/f" + std::to_string(i), "x");
  ZEN_Result r;
  FStore->UploadFolder("ItemRevisions/AB", tree, r);
  ASSERT_TRUE(r.Success) << r.Message;
  // Both names begin with the folder's name, "ItemRevisions/AB". Clearing by that bare prefix
  // would take them along; clearing by "ItemRevisions/AB/" leaves them.
  Upload("ItemRevisions/ABC/keep.zip", "neighbour");
  Upload("ItemRevisions/AB.zip", "sibling file");
  ASSERT_EQ(Keys("ItemRevisions/AB/").size(), 2500u);  // the listing follows three pages

  FStore->ClearFolder("ItemRevisions/AB", r);
  ASSERT_TRUE(r.Success) << r.Message;
  // "AB.zip" comes first because "." sorts before "C" in the order of the keys.
  EXPECT_EQ(Keys("ItemRevisions/"), (std::vector<std::string>{"ItemRevisions/AB.zip", "ItemRevisions/ABC/keep.zip"}));
  // A folder with nothing in it is cleared after one listing.
  FStore->ClearFolder("ItemRevisions/AB", r);
  EXPECT_TRUE(r.Success) << r.Message;
}

TEST_F(FileStorageS3Peer, MoveFolderLeavesTheNeighbour) {
  Upload("PreUploads/AB/x/E.zip", "payload");
  Upload("PreUploads/ABC/E.zip", "other payload");
  ZEN_Result r;
  FStore->MoveFolder("PreUploads/AB", "ItemRevisions/AB", r);
  ASSERT_TRUE(r.Success) << r.Message;
  // The part below the moved folder is kept: "x/E.zip" under "PreUploads/AB" arrives as "x/E.zip"
  // under "ItemRevisions/AB". The source key is gone, so a move is a copy and a removal as seen
  // from outside.
  EXPECT_EQ(Keys(""), (std::vector<std::string>{"ItemRevisions/AB/x/E.zip", "PreUploads/ABC/E.zip"}));
  FStore->MoveFile("ItemRevisions/AB/x/E.zip", "ItemRevisions/AB/E.zip", r);
  ASSERT_TRUE(r.Success) << r.Message;
  EXPECT_EQ(Keys("ItemRevisions/"), std::vector<std::string>{"ItemRevisions/AB/E.zip"});

  // Equal source and destination: the result is left as it was.
  ZEN_Result fresh;
  FStore->MoveFile("a", "a", fresh);
  EXPECT_FALSE(fresh.Success);
  EXPECT_EQ(fresh.Message, "");
}

TEST_F(FileStorageS3Peer, ExistenceAndSizeAreOfTheExactKey) {
  // This key begins with the one asked for below, so a listing by prefix returns it. Taking the
  // first hit without comparing the whole key would report the file as present, with size 5
  // instead of 0.
  Upload("Images/AB.png.old", "12345");
  EXPECT_FALSE(FStore->FileExists("Images/AB.png"));
  EXPECT_EQ(FStore->GetFileDownloadSize("Images/AB.png"), 0);
  Upload("Images/AB.png", "123");
  EXPECT_TRUE(FStore->FileExists("Images/AB.png"));
  EXPECT_EQ(FStore->GetFileDownloadSize("Images/AB.png"), 3);
  // Both stored keys begin with "Images/AB" now, and still neither is that key.
  EXPECT_FALSE(FStore->FileExists("Images/AB"));
}

TEST_F(FileStorageS3Peer, DownloadFile) {
  Upload("ItemRevisions/E/E.zip", "zip bytes");
  ZEN_Result r;
  // Neither "new" nor "new/sub" exists yet; the download has to create the folders of its
  // destination.
  const std::string dest = FDir / "new/sub/E.zip";
  FStore->DownloadFile("ItemRevisions/E/E.zip", dest, r);
  ASSERT_TRUE(r.Success) << r.Message;
  EXPECT_EQ(test_support::ReadFile(dest), "zip bytes");
  const std::string missing = FDir / "missing.zip";
  test_support::TLogCapture log;
  FStore->DownloadFile("ItemRevisions/none.zip", missing, r);
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Message, "The file storage refused the request (HTTP status 404); the server's log has the details.");
  EXPECT_EQ(log.Recorder->Count(llError, "NoSuchKey"), 1);
  // A refused download must leave no file behind, not even an empty one, or a caller could take it
  // for the content.
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(FileStorageS3Peer, EmptyFolderUploadsNothing) {
  // The tree holds folders but no file, so there is nothing to put. That counts as success, and no
  // marker object is written for the empty folders.
  std::filesystem::create_directories(FDir / "empty/sub");
  ZEN_Result r;
  FStore->UploadFolder("Images/E", FDir / "empty", r);
  EXPECT_TRUE(r.Success) << r.Message;
  EXPECT_TRUE(Keys("").empty());
}

TEST_F(FileStorageS3Peer, SignedDownloadURLs) {
  test_support::TLogCapture log;
  // The second path has a space, which must be encoded in the URL, and underscores, which must
  // stay. The encoding that is signed has to match the one in the request, which the GET below
  // proves.
  for (const std::string path : {"ItemRevisions/E/E.zip", "ItemRevisions/E_1/with space_.zip"}) {
    SCOPED_TRACE(path);
    Upload(path, "the zip");
    ZEN_URLResult r;
    FStore->GetFileDownloadURL(path, "ignored", "http://ignored", r);
    ASSERT_TRUE(r.Success) << r.Message;
    const std::string head = FPeer->Endpoint() + "/" + cS3PeerBucket + "/" + FPrefix + "/";
    ASSERT_TRUE(r.URL.starts_with(head)) << r.URL;
    EXPECT_EQ(r.URL.find("%5F"), std::string::npos) << r.URL;
    const size_t q = r.URL.find("?AWSAccessKeyId=" + std::string(cS3PeerAccessKey) + "&Expires=");
    ASSERT_NE(q, std::string::npos) << r.URL;
    // What is left after the endpoint is the path with its query. It is sent as a plain GET
    // without credentials, so the signature in the query alone has to open the object.
    const std::string target = r.URL.substr(FPeer->Endpoint().size());
    std::string error;
    test_support::TPeerReply got = test_support::PeerRequest(FPeer->Port, "GET", target, "", error);
    EXPECT_EQ(got.Status, 200) << error << got.Body;
    EXPECT_EQ(got.Body, "the zip");
    // A changed expiry no longer matches the signature.
    const size_t e = target.find("&Expires=") + 9;
    std::string changed = target;
    // e is the first digit of the expiry, after the nine characters of "&Expires=". The fourth
    // digit moves by one, a 9 down to 8 and others up, so the number keeps its length: 1700000000
    // would become 1701000000. The signature covers the old number, hence the 403.
    changed[e + 3] = changed[e + 3] == '9' ? '8' : static_cast<char>(changed[e + 3] + 1);
    got = test_support::PeerRequest(FPeer->Port, "GET", changed, "", error);
    EXPECT_EQ(got.Status, 403) << got.Body;
  }
  // A signed URL opens the file for whoever holds it until it expires, so it must not appear in
  // the log.
  for (const auto& line : log.Recorder->Lines()) EXPECT_EQ(line.Message.find("Signature="), std::string::npos);
}

// A bucket written with an empty prefix holds its objects under keys that begin with "/": the
// store finds them, reads them, signs URLs that reach them, and writes and clears the same keys.
TEST_F(FileStorageS3Peer, AnEmptyPrefixKeepsTheLeadingSlashOfEveryKey) {
  auto store = MakeStore(Settings(FPeer->Endpoint(), ""));
  TS3ManagerAbstract& client = store->S3Manager()->S3Manager();
  // With an empty prefix the store has no area of its own in the shared bucket, so the name of the
  // test goes into the path to keep its objects apart.
  const std::string folder = "ItemRevisions/" + FPrefix;
  const std::string existing = folder + "/E.zip";
  // The object is put through the client under a key written out by hand, past the store's own
  // building of keys. If the store changed that rule, it would no longer find this object.
  const TS3CallResult put = client.PutObject(cS3PeerBucket, "/" + existing, Local("old.zip", "stored before"), "", "");
  ASSERT_TRUE(put.Success) << put.ErrorMessage;

  EXPECT_TRUE(store->FileExists(existing));
  EXPECT_EQ(store->GetFileDownloadSize(existing), 13);
  ZEN_Result r;
  const std::string dest = FDir / "got.zip";
  store->DownloadFile(existing, dest, r);
  ASSERT_TRUE(r.Success) << r.Message;
  EXPECT_EQ(test_support::ReadFile(dest), "stored before");
  ZEN_URLResult url;
  store->GetFileDownloadURL(existing, "ignored", "http://ignored", url);
  ASSERT_TRUE(url.Success) << url.Message;
  std::string error;
  // The key begins with "/", so two slashes follow the bucket in the URL path. Folding them into
  // one would ask for another key.
  const test_support::TPeerReply got =
      test_support::PeerRequest(FPeer->Port, "GET", url.URL.substr(FPeer->Endpoint().size()), "", error);
  EXPECT_EQ(got.Status, 200) << error << url.URL << "\n" << got.Body;
  EXPECT_EQ(got.Body, "stored before");

  // What the store writes lands under the same rule.
  store->UploadFile(folder + "/new.zip", Local("new.zip", "written now"), r);
  ASSERT_TRUE(r.Success) << r.Message;
  TS3ObjectList objects;
  // Listed through the client as well, so the keys are seen as they are in the bucket, with the
  // leading slash.
  ASSERT_TRUE(client.ListBucket(cS3PeerBucket, objects, nullptr, "/" + folder + "/", "", 0).Success);
  std::vector<std::string> keys;
  for (const auto& o : objects) keys.push_back(o.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"/" + existing, "/" + folder + "/new.zip"}));
  store->ClearFolder(folder, r);
  ASSERT_TRUE(r.Success) << r.Message;
  EXPECT_FALSE(store->FileExists(existing));
  // Emptied first, so that the check at the end sees the second listing alone.
  objects.clear();
  ASSERT_TRUE(client.ListBucket(cS3PeerBucket, objects, nullptr, "/" + folder, "", 0).Success);
  EXPECT_TRUE(objects.empty());
}

TEST_F(FileStorageS3Peer, ContentDeliveryURLs) {
  // The application's private folder of this test, with a key pair's key file.
  const std::string resources = FDir / "_QuarnResources";
  // UtilitiesHost is shared by the whole program. It points the resource folder at this test's
  // temporary one, where the store looks for the key file, and the last line of the test puts the
  // default back for the tests that follow. The function keeps its own copy of the path.
  TUtilitiesHost host;
  host.ResourceFolder = [resources] { return resources; };
  UtilitiesHost = host;
  auto store = MakeStore(Settings(FPeer->Endpoint(), "pre", "https://cdn.example"));
  ZEN_URLResult r;
  {
    test_support::TLogCapture log;
    store->GetFileDownloadURL("ItemRevisions/E_1/E_1.zip", "", "", r);
    EXPECT_FALSE(r.Success);  // no key file: an error, never an unsigned URL
    // The file of the server is named in the log only.
    EXPECT_EQ(r.Message, "The file storage could not complete the request; the server's log has the details.");
    EXPECT_EQ(log.Recorder->Count(llError, "pk-APKATESTPAIR.pem"), 1);
  }
  EXPECT_EQ(r.URL, "");

  EVP_PKEY* key = EVP_RSA_gen(2048);
  ASSERT_NE(key, nullptr);
  // The key is written to memory as unencrypted PEM, since no cipher and no password are given.
  // BIO_get_mem_data hands out a pointer into the BIO's own buffer, so the text must be copied
  // into the file before BIO_free_all.
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  const std::string keyFile = resources + "/Private/pk-APKATESTPAIR.pem";
  test_support::WriteFile(keyFile, std::string(data, static_cast<size_t>(n)));
  ::chmod(keyFile.c_str(), 0600);
  BIO_free_all(bio);
  EVP_PKEY_free(key);

  // A fresh result, so that nothing of the failed attempt can be mistaken for the answer of this
  // one.
  ZEN_URLResult ok;
  store->GetFileDownloadURL("ItemRevisions/E_1/E_1.zip", "", "", ok);
  ASSERT_TRUE(ok.Success) << ok.Message;
  // The bucket is missing from the path, as the content-delivery address stands for it, and the
  // key prefix "pre" stays. Expires comes first in the query and the key pair id last, with the
  // signature between them.
  EXPECT_TRUE(ok.URL.starts_with("https://cdn.example/pre/ItemRevisions/E_1/E_1.zip?Expires=")) << ok.URL;
  EXPECT_TRUE(ok.URL.ends_with("&Key-Pair-Id=APKATESTPAIR")) << ok.URL;
  EXPECT_NE(ok.URL.find("&Signature="), std::string::npos);
  UtilitiesHost = TUtilitiesHost{};
}

// Each test has a peer of its own, because a script changes how the peer answers and Count tells
// how many requests it got. Neither could be shared with other tests.
class FileStorageS3Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    QUARN_REQUIRE_REAL_PART(FPeer.Start(why)) << why;
    FStore = MakeStore(Settings(FPeer.Endpoint(), "p"));
    // One second in place of the 90 seconds that ClientTimeout starts with, so that a stalled
    // request fails soon. Listings run through this same client, so they end as early.
    FStore->S3Manager()->S3Manager().Timeout = 1000;
    FFile = FDir / "f.bin";
    test_support::WriteFile(FFile, "data");
  }
  test_support::TS3FaultPeer FPeer;
  std::unique_ptr<TFileStorage_S3> FStore;
  test_support::TempDir FDir{"quarn-s3faults-"};
  std::string FFile;
};

TEST_F(FileStorageS3Faults, StalledUploadEndsTheWait) {
  ASSERT_TRUE(FPeer.Script({}, "stall"));
  test_support::TLogCapture log;
  // The wait of 300 ms must stay below the client's timeout of 1000 ms. The wait then ends first,
  // and the message is that of the timed-out upload; the other way round the client's own failure
  // would be reported.
  FStore->S3Manager()->WaitForJobList = 300;
  ZEN_Result r;
  FStore->UploadFile("Images/x.png", FFile, r);
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Message, "Uploading of file to file storage timed out.");
  EXPECT_EQ(log.Recorder->Count(llError, "Upload to S3 failed due to timeout"), 1);
}

TEST_F(FileStorageS3Faults, FullQueueIsReportedAtOnce) {
  // One worker on a stalled put and 5000 jobs behind it: the next upload is refused at once,
  // without a request.
  ASSERT_TRUE(FPeer.Script({}, "stall"));
  TMultithreadedS3Manager& engine = *FStore->S3Manager();
  // A single worker makes the numbers exact: it takes one of the 5001 jobs and hangs on it, and
  // 5000 stay queued. The limit has to be set before the jobs are queued.
  engine.MaxThreads = 1;
  engine.S3Manager().Timeout = 5000;  // the stalled put lasts the whole test
  TS3JobList backlog;
  for (int i = 0; i < 5001; ++i) backlog.AddPutJob(cS3PeerBucket, "p/backlog/" + std::to_string(i), FFile);
  ASSERT_TRUE(engine.EnqueueJobList(backlog));
  // Once the peer has seen a request, the worker has taken its job. Without this wait the queue
  // could still hold 5001 jobs at the next check.
  ASSERT_TRUE(Eventually([&] { return FPeer.Count() == 1; }));
  ASSERT_EQ(engine.QueuedJobCount(), 5000);
  const auto started = std::chrono::steady_clock::now();
  ZEN_Result r;
  FStore->UploadFile("Images/x.png", FFile, r);
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Message, "File storage manager is under heavy load. Please try again later.");
  // The stalled put lasts five seconds, so an answer within one second cannot have waited for the
  // worker. The two counts after it show that the refused job was neither queued nor sent.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_EQ(engine.QueuedJobCount(), 5000);
  EXPECT_EQ(FPeer.Count(), 1);
}

TEST_F(FileStorageS3Faults, FailedUploadNamesTheFile) {
  ASSERT_TRUE(FPeer.Script({"500"}));
  test_support::TLogCapture log;
  ZEN_Result r;
  FStore->UploadFile("Images/x.png", FFile, r);
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Message, "The file storage refused the request (HTTP status 500); the server's log has the details.");
  // The local path of the file and the store's reason go to the log, while the message to the
  // client has the status alone.
  EXPECT_EQ(log.Recorder->Count(llError, "Upload " + FFile + " to S3 failed due to Internal Server Error"), 1);
}

// What the store tells of one stored file when it cannot say whether the file is there: a
// store that refused the question (an HTTP error status) is told apart from one that could
// not be reached (no connection, the connection lost, no answer in time), which may be asked
// again once it is back. Uploads that meet a store that cannot be reached say so too.
TEST_F(FileStorageS3Faults, AStoreThatCannotBeReachedIsToldApartFromOneThatRefuses) {
  using TState = TFileStorage_Abstract::TStoredFileState;
  // Nothing listens on this port, so the connection itself fails. The scripted peer is never asked
  // in that case, and its step "500" plays no part.
  auto closed = MakeStore(Settings("http://127.0.0.1:" + std::to_string(test_support::ClosedLoopbackPort()), "p"));
  struct TCase {
    const char* Name;
    TFileStorage_S3* Store;
    const char* Step;
    TState State;
    std::string Message;
  };
  const std::string refused500 =
      "The file storage refused the request (HTTP status 500); the server's log has the details.";
  const std::string unreachable(cFileStorageUnreachableMessage);
  for (const TCase& c : {TCase{"refused", FStore.get(), "500", TState::Unknown, refused500},
                         TCase{"connection reset", FStore.get(), "reset", TState::Unreachable, unreachable},
                         TCase{"no answer in time", FStore.get(), "stall", TState::Unreachable, unreachable},
                         TCase{"nothing listens", closed.get(), "500", TState::Unreachable, unreachable}}) {
    SCOPED_TRACE(c.Name);
    ASSERT_TRUE(FPeer.Script({}, c.Step));
    test_support::TLogCapture log;
    // The size starts at -1, so the 0 expected below shows that StoredFileState wrote it on
    // failure too.
    int64_t size = -1;
    std::string failure;
    EXPECT_EQ(c.Store->StoredFileState("ItemRevisions/E/E.zip", size, failure), c.State);
    EXPECT_EQ(failure, c.Message);
    EXPECT_EQ(size, 0);
    // The store's address is in the log only.
    EXPECT_EQ(log.Recorder->Count(llError, "Error calling http://127.0.0.1:"), c.State == TState::Unreachable ? 1 : 0);
    // An upload of a store that cannot be reached is told the same (after its retries).
    ZEN_Result r;
    c.Store->UploadFile("Images/x.png", FFile, r);
    EXPECT_FALSE(r.Success);
    // The refusal's message is not compared here; FailedUploadNamesTheFile does that for an answer
    // of 500.
    if (c.State == TState::Unreachable) {
      EXPECT_EQ(r.Message, unreachable);
    }
  }
}

TEST_F(FileStorageS3Faults, ListingRetriesOnlyWithoutAnAnswer) {
  // Answered with an error status: one listing, its message reported.
  ASSERT_TRUE(FPeer.Script({"500"}));
  ZEN_Result r;
  test_support::TLogCapture log;
  FStore->ClearFolder("Images", r);
  EXPECT_EQ(r.Message, "The file storage refused the request (HTTP status 500); the server's log has the details.");
  EXPECT_EQ(log.Recorder->Count(llError, "Internal Server Error"), 1);
  EXPECT_EQ(FPeer.Count(), 1);
  // No answer at all: the client's error ends the listing at once. The client is told that
  // the store could not be reached, never its address; the log has it.
  ASSERT_TRUE(FPeer.Script({}, "reset"));
  FStore->ClearFolder("Images", r);
  EXPECT_EQ(r.Message, cFileStorageUnreachableMessage);
  EXPECT_EQ(r.Message.find("127.0.0.1"), std::string::npos);
  EXPECT_EQ(log.Recorder->Count(llError, "Error calling http://127.0.0.1:"), 1);
  // Script starts the count anew, so the 1 here is the request after the reset and does not
  // include the one answered with 500.
  EXPECT_EQ(FPeer.Count(), 1);
  // These two have no way to report a failure, so an unreachable store looks like an absent file
  // to their callers. StoredFileState is the one that tells the cases apart.
  EXPECT_FALSE(FStore->FileExists("Images/x"));
  EXPECT_EQ(FStore->GetFileDownloadSize("Images/x"), 0);
}

// ---------------------------------------------------------------------------------------
// The folder questions of the start's cleanup.

// A listing hands over one page at a time, each of at most the 1000 keys S3 answers, and
// stops when told; the folders come whole and once each, in key order, though one of them
// spans pages and its name is a prefix of its neighbour's ("AB", "ABC"). (Names with a
// character below "/" after a neighbour's name are left out: the peer lists such keys out
// of S3's order.)
TEST_F(FileStorageS3Peer, FoldersComeWholeAcrossListingPages) {
  const std::string tree = FDir / "tree";
  // With 1500 files the folder AB alone fills the first page and reaches into the second, so the
  // grouping must carry an open folder from one page to the next.
  for (int i = 0; i < 1500; ++i) test_support::WriteFile(tree + "/f" + std::to_string(i), "x");
  ZEN_Result r;
  FStore->UploadFolder("ItemRevisions/AB", tree, r);
  ASSERT_TRUE(r.Success) << r.Message;
  Upload("ItemRevisions/ABC/deep/c.zip", "c");
  Upload("ItemRevisions/ABD.zip", "a file beside the folders");
  Upload("ItemRevisions/Marker/", "");  // a folder marker alone: an empty folder
  Upload("Images/AB/x.png", "elsewhere");

  std::vector<size_t> pages;
  const TS3CallResult listed = FStore->S3Manager()->S3Manager().ListBucketPages(
      cS3PeerBucket, FPrefix + "/ItemRevisions/", [&](TS3ObjectList& APage) {
        pages.push_back(APage.size());
        return true;
      });
  ASSERT_TRUE(listed.Success) << listed.ErrorMessage;
  // 1500 files of AB and one object each for ABC, ABD.zip and Marker make 1503 keys, hence 1000
  // and 503. The object under "Images" lies outside the listed prefix.
  EXPECT_EQ(pages, (std::vector<size_t>{1000, 503}));
  pages.clear();
  FStore->S3Manager()->S3Manager().ListBucketPages(cS3PeerBucket, FPrefix + "/ItemRevisions/",
                                                   [&](TS3ObjectList& APage) {
                                                     pages.push_back(APage.size());
                                                     // Returning false ends the listing after the page
                                                     // just handed over, so the second page is not
                                                     // delivered.
                                                     return false;
                                                   });
  EXPECT_EQ(pages, std::vector<size_t>{1000});

  const int64_t now = TFileStorage_S3::SystemUnixNow();
  std::vector<TStoredFolder> folders;
  std::string error;
  ASSERT_TRUE(FStore->ListFolders("ItemRevisions", [&](const TStoredFolder& AFolder) {
    folders.push_back(AFolder);
    return true;
  }, error)) << error;
  std::vector<std::pair<std::string, bool>> seen;  // name, empty
  for (const TStoredFolder& f : folders) {
    seen.emplace_back(f.Name, f.Empty);
    EXPECT_TRUE(f.ChangeKnown) << f.Name;
    // The times come from the peer's "LastModified", so two minutes are allowed for the uploads
    // and for clocks that differ.
    EXPECT_LE(std::abs(now - f.NewestChange), 120) << f.Name;
  }
  // ABD.zip lies directly in the listed path and makes no folder. Marker is reported although its
  // only key is its own name, because the cleanup has to see empty folders to remove them.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{
                      {"AB", false}, {"ABC", false}, {"Marker", true}}));
  // Told to stop, the listing hands over no more.
  int handed = 0;
  // The callback agrees after the first folder and declines after the second, so Marker, the
  // third, is not handed over. Being stopped is no failure, so the answer is still true.
  EXPECT_TRUE(FStore->ListFolders("ItemRevisions", [&](const TStoredFolder&) { return ++handed < 2; }, error));
  EXPECT_EQ(handed, 2);
  // An absent path has no folders; a path that is no repository path is refused.
  handed = 0;
  EXPECT_TRUE(FStore->ListFolders("PreUploads", [&](const TStoredFolder&) { return ++handed > 0; }, error));
  EXPECT_EQ(handed, 0);
  EXPECT_FALSE(FStore->ListFolders("../x", [&](const TStoredFolder&) { return true; }, error));

  // A folder goes whole, its neighbours stay.
  ASSERT_TRUE(FStore->RemoveFolder("ItemRevisions/AB", error)) << error;
  EXPECT_EQ(Keys("ItemRevisions/"),
            (std::vector<std::string>{"ItemRevisions/ABC/deep/c.zip", "ItemRevisions/ABD.zip",
                                      "ItemRevisions/Marker/"}));
  EXPECT_EQ(FStore->FolderLogName("ItemRevisions/AB"), FPrefix + "/ItemRevisions/AB/");
}

// What killed releases left in an S3 store, removed at start: a store of each engine holds
// the revisions, the S3 peer their payloads.
struct TLeftoverRevision {
  std::string GUID;
  std::string HRID;
  bool Released = true;
};
// "A/B" has a slash in its HRID, which is stored percent-encoded as "A%2FB". The cleanup must
// decode the folder name before it looks for the revision, or it would take this released payload
// for an orphan. The third revision gets no release date.
const std::vector<TLeftoverRevision> cLeftoverRevisions = {
    {"E0000000-0000-4000-8000-0000000000B1", "A/B"},
    {"E0000000-0000-4000-8000-0000000000B2", "Released"},
    {"E0000000-0000-4000-8000-0000000000B3", "Unreleased", false}};
const std::string cLeftoverItem = "E0000000-0000-4000-8000-000000000001";

class S3ReleaseLeftoversTest : public test_support::TDefaultHandlersStoreTest {
 protected:
  void SetUp() override {
    TDefaultHandlersStoreTest::SetUp();
    if (!StoreReady()) return;
    std::string why;
    test_support::TS3Peer* peer = test_support::SharedS3Peer(why);
    QUARN_REQUIRE_REAL_PART(peer) << why;
    Endpoint = peer->Endpoint();
    Prefix = std::string("leftovers-") + test_support::EngineName(GetParam()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The name of a parameterized test has a slash before its parameter. Left in, it would split
    // the prefix into two folder levels.
    for (char& c : Prefix)
      if (c == '/') c = '-';
    Store = MakeStore(Settings(Endpoint, Prefix));

    ZEN_ObjectList objects(true);
    auto item = std::make_unique<ZEN_Item>();
    item->GUID = cLeftoverItem;
    item->HRID = "LEFTOVERS";
    objects.Add(item.release());
    for (const auto& c : cLeftoverRevisions) {
      auto revision = std::make_unique<ZEN_ItemRevision>();
      revision->GUID = c.GUID;
      revision->HRID = c.HRID;
      revision->RevisionId = c.HRID;
      revision->ItemGUID = cLeftoverItem;
      // The release date is all that sets a released revision apart from an unreleased one in this
      // data.
      if (c.Released) revision->ReleaseDate = UTCNow();
      Upload(TItemRevisionReleaserAbstract::GetItemRevisionZipPath(*revision, false), "payload of " + c.HRID);
      objects.Add(revision.release());
    }
    test_support::WriteStoredObjects(objects);
    // Seven objects beside the three payloads: three pre-upload areas, one of them under "Images",
    // a payload without a revision in the database, one in a folder named by 32 hex digits, one
    // whose folder name has the invalid escape "%zz", and a bare folder marker.
    for (const char* path : {"PreUploads/AAAA/ItemRevisions/X/X.zip", "PreUploads/BBBB/i.png",
                             "Images/PreUploads/AAAA/i.png", "ItemRevisions/NoSuchRevision/NoSuchRevision.zip",
                             "ItemRevisions/0123456789abcdef0123456789abcdef/A%2FB/A%2FB.zip",
                             "ItemRevisions/Not%zzAnHRID/x.zip", "ItemRevisions/Empty/"})
      Upload(path, "left");
  }

  void Upload(const std::string& APath, const std::string& AText) {
    const std::string file = Dir / "up.bin";
    test_support::WriteFile(file, AText);
    ZEN_Result r;
    Store->UploadFile(APath, file, r);
    ASSERT_TRUE(r.Success) << APath << ": " << r.Message;
  }

  // The stored paths under the store's prefix.
  std::vector<std::string> Stored() {
    TS3ObjectList objects;
    TS3Result r;
    EXPECT_TRUE(Store->DoListBucket(Prefix + "/", objects, r)) << r.ErrorMessage;
    std::vector<std::string> paths;
    for (const auto& o : objects) paths.push_back(o.Key.substr(Prefix.size() + 1));
    return paths;
  }

  std::string Endpoint;
  std::string Prefix;
  std::unique_ptr<TFileStorage_S3> Store;
  test_support::TempDir Dir{"quarn-s3leftovers-"};
};

TEST_P(S3ReleaseLeftoversTest, TheStartRemovesWhatKilledReleasesLeft) {
  // SetUp returns early when the engine's database is not ready, and Store is then still null, so
  // the body must not go on.
  if (!StoreReady() || IsSkipped()) return;
  const std::vector<std::string> all = Stored();
  ASSERT_EQ(all.size(), 10u);
  std::unique_ptr<TDataConnection_Abstract> connection = Fixture->Manager->DataSource()->CreateConnection();

  // Everything is new: with an age bound nothing goes.
  TReleaseLeftovers removed = RemoveReleaseLeftovers(*connection, *Store, 3600);
  EXPECT_EQ(removed.PreUploads + removed.Unreleased + removed.EmptyFolders, 0);
  EXPECT_EQ(Stored(), all);

  {
    test_support::TLogCapture log;
    // A bound of 0 makes everything old enough, so what was just uploaded can go without waiting.
    removed = RemoveReleaseLeftovers(*connection, *Store, 0);
    EXPECT_EQ(log.Recorder->Count(llInfo, "Removed the payload of item revision \"Unreleased\", which is not "
                                          "released, " + Prefix + "/ItemRevisions/Unreleased/"),
              1);
    EXPECT_EQ(log.Recorder->Count(llInfo, "Removed the payload of item revision \"NoSuchRevision\""), 1);
    EXPECT_EQ(log.Recorder->Count(llInfo, "Removed the pre-upload area of an ended release " + Prefix + "/"), 3);
    EXPECT_EQ(log.Recorder->Count(llInfo, "Removed the empty folder " + Prefix + "/ItemRevisions/Empty/"), 1);
    EXPECT_EQ(log.Recorder->Count(llInfo, "---- Removed what ended releases left in the store: 3 pre-upload areas, "
                                          "2 payloads of revisions not released, 1 empty folders"),
              1);
  }
  EXPECT_EQ(removed.PreUploads, 3);
  // The two are the revision without a release date and "NoSuchRevision", which the database does
  // not know.
  EXPECT_EQ(removed.Unreleased, 2);
  EXPECT_EQ(removed.EmptyFolders, 1);
  // Of ten objects six go, which leaves four: the two released payloads, "A%2FB" and "Released",
  // and two folders that the cleanup must not judge. Neither the folder of hex digits nor
  // "Not%zzAnHRID" is taken for a revision that was not released.
  EXPECT_EQ(Stored(), (std::vector<std::string>{"ItemRevisions/0123456789abcdef0123456789abcdef/A%2FB/A%2FB.zip",
                                                "ItemRevisions/A%2FB/A%2FB.zip", "ItemRevisions/Not%zzAnHRID/x.zip",
                                                "ItemRevisions/Released/Released.zip"}));
  // A second start finds nothing more.
  removed = RemoveReleaseLeftovers(*connection, *Store, 0);
  EXPECT_EQ(removed.PreUploads + removed.Unreleased + removed.EmptyFolders, 0);
  EXPECT_EQ(Stored().size(), 4u);
}

// The bucket cannot be listed (a key the peer refuses): nothing goes. The revisions (or the
// records of the releases in progress) cannot be read: no revision folder goes.
TEST_P(S3ReleaseLeftoversTest, NothingGoesOnADoubt) {
  if (!StoreReady() || IsSkipped()) return;
  const std::vector<std::string> all = Stored();
  ASSERT_EQ(all.size(), 10u);
  {
    TStoreSettings refused = Settings(Endpoint, Prefix);
    refused.PrivateKey = "wrong";
    std::unique_ptr<TFileStorage_S3> wrong = MakeStore(refused);
    std::unique_ptr<TDataConnection_Abstract> connection = Fixture->Manager->DataSource()->CreateConnection();
    test_support::TLogCapture log;
    const TReleaseLeftovers removed = RemoveReleaseLeftovers(*connection, *wrong, 0);
    EXPECT_EQ(removed.PreUploads + removed.Unreleased + removed.EmptyFolders, 0);
    // Three lines mean that one failed listing does not keep the others from being tried, and that
    // each failure is logged.
    EXPECT_EQ(log.Recorder->Count(llError, "could not be listed; none more of them is removed"), 3);
    // "wrong" is the secret key of this store, and it must not show up in an error line.
    EXPECT_EQ(log.Recorder->Count(llError, "wrong"), 0);
    // The check goes through Store, which has the right key; the other store could not list
    // anything.
    EXPECT_EQ(Stored(), all);
  }
  {
    // The data source is declared before the connection so that it is destroyed after it, as
    // locals go in reverse order.
    std::unique_ptr<TDataSource_Abstract> absent;
    std::unique_ptr<TDataConnection_Abstract> connection;
    // Each engine needs its own way to a connection whose reads fail. For Firebird the path of the
    // database file is overwritten with one that does not exist; otherwise the connection is made
    // first and its database is then closed under it.
    if (GetParam() == test_support::TStoreEngine::Firebird) {
      // A data source of a database file that is not there.
      TMemIniFile ini;
      Fixture->Store.WriteDataSourceSection(ini, "DataSource");
      ini.WriteString("DataSource", std::string(cParameter_DatabaseFile), Fixture->WorkFolder + "/absent.fdb");
      absent = CreateDataSource(test_support::EngineName(GetParam()));
      absent->ImportFromIni(ini, "DataSource");
      connection = absent->CreateConnection();
    } else {
      // A connection whose database is dropped under it.
      connection = Fixture->Manager->DataSource()->CreateConnection();
      Fixture->Store.Close();
    }
    ASSERT_NE(connection, nullptr);
    test_support::TLogCapture log;
    // The store itself works here, so the folders are listed and the doubt comes from the database
    // alone.
    const TReleaseLeftovers removed = RemoveReleaseLeftovers(*connection, *Store, 0);
    EXPECT_EQ(removed.Unreleased, 0);
    // The store's records of the releases in progress are read first: either read fails.
    EXPECT_EQ(log.Recorder->Count(
                  llError, "The revisions of the stored payloads could not be read; nothing more is removed") +
                  log.Recorder->Count(llError, "The releases in progress could not be read; nothing is removed"),
              1);
    const std::vector<std::string> stored = Stored();
    // Only payloads under "ItemRevisions" are checked. Whether the pre-upload areas are still
    // there depends on which of the two reads failed, so the test makes no claim about them.
    for (const char* kept :
         {"ItemRevisions/Unreleased/Unreleased.zip", "ItemRevisions/NoSuchRevision/NoSuchRevision.zip",
          "ItemRevisions/Released/Released.zip", "ItemRevisions/A%2FB/A%2FB.zip"})
      EXPECT_NE(std::find(stored.begin(), stored.end(), kept), stored.end()) << kept;
  }
}

// Runs each test of the fixture once per engine; GetParam gives the engine, which also goes into
// the key prefix, so the two runs do not meet in the bucket.
INSTANTIATE_TEST_SUITE_P(Engines, S3ReleaseLeftoversTest,
                         ::testing::Values(test_support::TStoreEngine::Firebird, test_support::TStoreEngine::MySQL),
                         test_support::EngineTestName);

}  // namespace
}  // namespace quarn
