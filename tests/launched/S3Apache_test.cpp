// Releases and downloads with the S3 file store, through the product as users run it: the
// stand-alone launcher, a real Apache with mod_quarn, and the S3 peer of the tests (on
// loopback, named by the store's "Endpoint"). What the release stored is read from the peer,
// not through the server; the download URLs are fetched with curl and, for the
// content-delivery form, their signatures checked with openssl.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/SystemDigest.h"
#include "base/SystemUtilities.h"
#include "base/SystemXML.h"
#include "base/pvx_json.h"
#include "services/FileStorage_S3.h"
#include "services/S3.h"
#include "tests/support/CraftedZip.h"
#include "tests/support/LaunchedServer.h"
#include "tests/support/LaunchedServerTest.h"
#include "tests/support/WebMethodAnswers.h"
#include "tests/support/RealPart.h"
#include "tests/support/S3Peer.h"
#include "tests/support/TestFiles.h"
#include "tests/support/ShippedObjects.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test_support::cS3PeerAccessKey;
using test_support::cS3PeerBucket;
using test_support::cS3PeerSecretKey;
using test_support::THttpAnswer;
using test_support::TLaunchedServer;
using test_support::Answer;
using test_support::FirstGUID;
using test_support::MethodResult;
using test_support::Records;
using test_support::RunCommand;
using test_support::ShellQuoted;
using test_support::Succeeded;

using namespace test_support::shipped;
constexpr const char* cReleasedState = "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B03";
constexpr const char* cKeyPrefix = "apache-release";
constexpr const char* cKeyPairId = "APKAQUARNTESTPAIR01";
constexpr const char* cCDN = "https://cdn.example.test";
const std::string cPartBytes = "the bytes of part.dat";


// The settings file with its [Quarn] section (the file store) replaced by ASection; the
// file keeps its owner and mode.
void ReplaceStoreSection(const TLaunchedServer& AServer, const std::string& ASection) {
  const std::string file = AServer.Folder + "/LocalQuarn.ini";
  std::string text = test_support::ReadFile(file);
  const size_t begin = text.find("[Quarn]");
  ASSERT_NE(begin, std::string::npos) << text;
  size_t end = text.find("\n[", begin);
  end = end == std::string::npos ? text.size() : end + 1;
  text.replace(begin, end - begin, ASection + "\n");
  std::ofstream(file, std::ios::trunc) << text;
}

std::string S3Section(const std::string& AEndpoint, bool AWithCDN) {
  std::string s = "[Quarn]\nFileStorageType=S3\nPublicKey=" + std::string(cS3PeerAccessKey) +
                  "\nPrivateKey=" + cS3PeerSecretKey + "\nBucket=" + cS3PeerBucket + "\nKeyPrefix=" + cKeyPrefix +
                  "\nEndpoint=" + AEndpoint + "\n";
  if (AWithCDN) s += "CDN=" + std::string(cCDN) + "\nCDNKeyPairId=" + cKeyPairId + "\n";
  return s;
}

class S3ApacheTest : public test_support::TFreshServerTest {
 protected:
  S3ApacheTest() : TFreshServerTest(false) {}

  void RequireParts() override {
    std::string probe;
    QUARN_REQUIRE_REAL_PART(RunCommand("curl --version", probe) == 0 && RunCommand("openssl version", probe) == 0)
        << "curl or openssl is missing: " << probe;
    std::string why;
    FPeer = test_support::SharedS3Peer(why);
    QUARN_REQUIRE_REAL_PART(FPeer) << why;
  }

  void SetUp() override {
    TFreshServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    FClient = std::make_unique<TS3Manager>(cS3PeerAccessKey, cS3PeerSecretKey);
    FClient->ServiceURL = FPeer->Endpoint();
  }

  // The keys of the bucket under the store's prefix and APrefix, without the store's prefix.
  std::vector<std::string> Keys(const std::string& APrefix) {
    TS3ObjectList objects;
    const TS3CallResult r =
        FClient->ListBucket(cS3PeerBucket, objects, nullptr, std::string(cKeyPrefix) + "/" + APrefix, "", 0);
    EXPECT_TRUE(r.Success) << r.ErrorMessage;
    std::vector<std::string> keys;
    for (const auto& o : objects) keys.push_back(o.Key.substr(std::string(cKeyPrefix).size() + 1));
    return keys;
  }

  // Starts the server once so that it writes its settings and initialises its store, then
  // again with the S3 store (the shared peer's, or the one at AEndpoint).
  bool StartWithS3(bool AWithCDN, const std::string& AEndpoint = {}) {
    if (Server().Launcher == 0 && !fs::exists(Server().Folder + "/LocalQuarn.ini")) {
      if (!Server().Start()) return false;
    }
    Server().Stop();
    ReplaceStoreSection(Server(), S3Section(AEndpoint.empty() ? FPeer->Endpoint() : AEndpoint, AWithCDN));
    return Server().Start();
  }

  THttpAnswer UploadImage(const std::string& AKey, const std::string& ABody) {
    return test_support::RequestLoopback(Server().Port, "POST", "/quarn/UploadImage?sessionhandle=local&key=" + AKey,
                                         "application/octet-stream", ABody);
  }

  // A folder with an item and its first revision; answers the revision's GUID.
  std::string AddRevision(const std::string& AItemHRID) {
    std::unique_ptr<TJSONObject> folder = Answer(Server().Json(
        "AddZEN_Folders", "{\"Records\":[{\"HRID\":\"Folder " + AItemHRID + "\",\"FolderTypeGUID\":\"" +
                              cGenericFolderType + "\"}]}"));
    EXPECT_TRUE(Succeeded(*folder)) << JSON::Stringify(*folder);
    std::unique_ptr<TJSONObject> item = Answer(Server().Json(
        "AddZEN_Items", "{\"Records\":[{\"HRID\":\"" + AItemHRID + "\",\"FolderGUID\":\"" + FirstGUID(*folder) +
                            "\",\"ContentTypeGUID\":\"CB3C11C4-E317-11DF-B822-12313F0024A2\","
                            "\"LifeCycleDefinitionGUID\":\"5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B01\","
                            "\"RevisionNamingSchemeGUID\":\"5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B11\","
                            "\"Revisions\":[{\"RevisionId\":\"1\",\"RevisionIdLevels\":[\"1\"]}]}]}"));
    EXPECT_TRUE(Succeeded(*item)) << JSON::Stringify(*item);
    std::unique_ptr<TJSONObject> revisions = Answer(
        Server().Json("GetZEN_ItemRevisions", "{\"Filter\":\"ItemGUID = '" + FirstGUID(*item) + "'\"}"));
    if (Records(*revisions).Count() != 1) {
      ADD_FAILURE() << JSON::Stringify(*revisions);
      return {};
    }
    return JSONObjectToString(Records(*revisions).Child(0)->AsObject(), "GUID");
  }

  // The release archive of a revision as a client sends it: the description and the
  // payload tree with an image of the revision.
  std::string ReleaseArchive(const std::string& ARevisionGUID) {
    const std::string folder = FDir / ("release-" + ARevisionGUID);
    test_support::WriteFile(
        folder + "/Release.xml",
        "<?xml version=\"1.0\"?>\n<ReleaseItemRevision><ReleaseInfo><ItemRevisionGUID>" + ARevisionGUID +
            "</ItemRevisionGUID><SessionHandle>local</SessionHandle><ReleaseNote>released to S3</ReleaseNote>"
            "<UpdateItemRevision><ZEN_ItemRevision><GUID>" + ARevisionGUID + "</GUID><LifeCycleStateGUID>" +
            cReleasedState + "</LifeCycleStateGUID></ZEN_ItemRevision></UpdateItemRevision>"
            "</ReleaseInfo></ReleaseItemRevision>\n");
    test_support::WriteFile(folder + "/Files/A/B/part.dat", cPartBytes);
    test_support::WriteFile(folder + "/Files/Images/ItemRevision/x.png", "PNG of the revision");
    const std::string zip = FDir / ("release-" + ARevisionGUID + ".zip");
    CompressFolder(folder, zip);
    return test_support::ReadFile(zip);
  }

  THttpAnswer DownloadRevision(const std::string& ARevisionGUID) {
    return Server().Get("/quarn/DownloadRevision?SessionID=local&RevisionGUID=" + ARevisionGUID);
  }

  // curl's status for the URL; the body into AFile.
  int Curl(const std::string& AURL, const std::string& AFile) {
    std::string output;
    RunCommand("curl -s -g -o " + ShellQuoted(AFile) + " -w '%{http_code}' " + ShellQuoted(AURL), output);
    return std::atoi(output.c_str());
  }

  test_support::TS3Peer* FPeer = nullptr;
  std::unique_ptr<TS3Manager> FClient;
  test_support::TempDir FDir{"quarn-s3apache-"};
};

TEST_F(S3ApacheTest, AReleaseGoesToTheBucketAndDownloadsFromASignedURL) {
  ASSERT_TRUE(StartWithS3(false)) << Server().Diagnostics();
  const std::string revision = AddRevision("S3R1");
  ASSERT_FALSE(revision.empty());

  const THttpAnswer released = test_support::RequestLoopback(Server().Port, "POST", "/quarn/ReleaseItemRevision",
                                                             "application/zip", ReleaseArchive(revision));
  ASSERT_EQ(released.Body, "OK") << released.Head << "\n" << Server().Diagnostics();

  // The payload zip is in the bucket; the pre-upload areas are empty again.
  const std::string zipKey = "ItemRevisions/S3R1-1/S3R1-1.zip";
  const std::vector<std::string> stored = Keys("");
  EXPECT_NE(std::find(stored.begin(), stored.end(), zipKey), stored.end()) << testing::PrintToString(stored);
  EXPECT_TRUE(Keys("PreUploads/").empty()) << testing::PrintToString(Keys("PreUploads/"));
  EXPECT_TRUE(Keys("Images/PreUploads/").empty()) << testing::PrintToString(Keys("Images/PreUploads/"));
  const std::string fromPeer = FDir / "from-peer.zip";
  ASSERT_TRUE(FClient->GetObject(cS3PeerBucket, std::string(cKeyPrefix) + "/" + zipKey, fromPeer, "", nullptr).Success);

  // The redirect points at the object on the endpoint, signed for ten minutes.
  const THttpAnswer redirect = DownloadRevision(revision);
  ASSERT_EQ(redirect.Status, 302) << redirect.Head << "\n" << redirect.Body;
  const std::string location = redirect.Header("location");
  const std::string head = FPeer->Endpoint() + "/" + cS3PeerBucket + "/" + cKeyPrefix + "/" + zipKey +
                           "?AWSAccessKeyId=" + cS3PeerAccessKey + "&Expires=";
  ASSERT_TRUE(location.starts_with(head)) << location;
  const size_t signatureAt = location.find("&Signature=");
  ASSERT_NE(signatureAt, std::string::npos) << location;
  const long long expires = std::atoll(location.substr(head.size(), signatureAt - head.size()).c_str());
  const long long now = static_cast<long long>(::time(nullptr));
  EXPECT_GE(expires, now + 590);
  EXPECT_LE(expires, now + 610);

  // curl gets the zip: the one in the bucket, holding the payload tree.
  const std::string downloaded = FDir / "downloaded.zip";
  EXPECT_EQ(Curl(location, downloaded), 200);
  EXPECT_EQ(test_support::ReadFile(downloaded), test_support::ReadFile(fromPeer));
  const std::string unpacked = FDir / "unpacked";
  UncompressFile(downloaded, unpacked);
  EXPECT_EQ(test_support::ReadFile(unpacked + "/A/B/part.dat"), cPartBytes);

  // Another expiry than the signed one is refused by the store.
  std::string changed = location;
  changed.replace(head.size(), signatureAt - head.size(), std::to_string(expires + 1));
  EXPECT_EQ(Curl(changed, FDir / "refused.xml"), 403) << test_support::ReadFile(FDir / "refused.xml");

  // The secret key stays in the private settings file; neither signatures nor the
  // authorization of requests reach the application's logs.
  struct stat settings {};
  ASSERT_EQ(::stat((Server().Folder + "/LocalQuarn.ini").c_str(), &settings), 0);
  EXPECT_EQ(settings.st_mode & 077, 0u) << std::oct << settings.st_mode;
  const std::string logs = Server().AppLogs();
  EXPECT_EQ(logs.find("Signature="), std::string::npos);
  EXPECT_EQ(logs.find("Authorization"), std::string::npos);
}

// A release that would store no data file is refused on both roads, by the release upload and
// by a script's release command, and leaves nothing in the bucket; a script's ready payload
// zip is read as every payload is and downloads with its data file and sorted image alone.
TEST_F(S3ApacheTest, ReleasesOfNoDataFileLeaveNothingInTheBucketAndAReadyZipIsReadAsEveryPayload) {
  ASSERT_TRUE(StartWithS3(false)) << Server().Diagnostics();
  std::vector<std::string> revisions;
  for (const char* hrid : {"S3N1", "S3N2", "S3N3", "S3N4"}) {
    revisions.push_back(AddRevision(hrid));
    ASSERT_FALSE(revisions.back().empty());
  }
  const std::string noDataFile = "The payload holds no data file: a data file lies in a folder ";
  // The upload of a description alone.
  const std::string described = FDir / "described.zip";
  ReleaseArchive(revisions[0]);
  test_support::CraftZip(described,
                         {{"Release.xml", test_support::ReadFile(FDir / ("release-" + revisions[0] + "/Release.xml"))}});
  const THttpAnswer upload = test_support::RequestLoopback(Server().Port, "POST", "/quarn/ReleaseItemRevision",
                                                           "application/zip", test_support::ReadFile(described));
  EXPECT_EQ(upload.Body, "Release of item revision failed.\n" + noDataFile + "under Files/.");
  // A script: a DataFolder the upload lacks, an empty one, and a ready zip.
  const auto release = [&](const std::string& ARevision, const std::string& ADataFolder) {
    return "<Group><HRID>" + ADataFolder + "</HRID><Commands><Command><Operation>ReleaseZEN_ItemRevisions</Operation>"
           "<Records><ReleaseInfo><ItemRevisionGUID>" + ARevision + "</ItemRevisionGUID><DataFolder>" + ADataFolder +
           "</DataFolder><UpdateItemRevision><ZEN_ItemRevision><GUID>" + ARevision + "</GUID><LifeCycleStateGUID>" +
           cReleasedState + "</LifeCycleStateGUID></ZEN_ItemRevision></UpdateItemRevision></ReleaseInfo></Records>"
           "</Command></Commands></Group>";
  };
  const std::string ready = FDir / "ready.zip";
  test_support::CraftZip(ready, {{"A/part.dat", cPartBytes}, {"top.txt", "no part of it"},
                                 {"Images/ItemRevision/x.png", "PNG of the revision"}});
  const std::string script = FDir / "script.zip";
  test_support::CraftZip(
      script, {{"ExecuteScript.xml", "<?xml version=\"1.0\"?>\n<ExecuteScript><SessionHandle>local</SessionHandle>"
                                     "<AtomicGroups>" + release(revisions[1], "Missing") +
                                         release(revisions[2], "Empty") + release(revisions[3], "ready.zip") +
                                         "</AtomicGroups></ExecuteScript>\n"},
               {"Empty/", ""},
               {"ready.zip", test_support::ReadFile(ready)}});
  const THttpAnswer ran = test_support::RequestLoopback(Server().Port, "POST", "/quarn/ExecuteScript",
                                                        "application/zip", test_support::ReadFile(script));
  EXPECT_NE(ran.Body.find("The DataFolder \"Missing\" of the release is not in the script's upload."),
            std::string::npos) << ran.Body;
  EXPECT_NE(ran.Body.find(noDataFile + "under Empty/."), std::string::npos) << ran.Body;
  // Only the ready zip's release is stored; nothing else of these releases is in the bucket
  // (which the peer shares with the other tests).
  std::vector<std::string> stored;
  for (const std::string& key : Keys(""))
    if (key.find("S3N") != std::string::npos || key.find("PreUploads") != std::string::npos ||
        std::any_of(revisions.begin(), revisions.end(),
                    [&](const std::string& ARevision) { return key.find(ARevision) != std::string::npos; }))
      stored.push_back(key);
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, (std::vector<std::string>{"Images/ItemRevisions/" + revisions[3] + "/x.png",
                                              "ItemRevisions/S3N4-1/S3N4-1.zip"}));
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(DownloadRevision(revisions[i]).Status, 404) << i;
  const THttpAnswer redirect = DownloadRevision(revisions[3]);
  ASSERT_EQ(redirect.Status, 302) << redirect.Head << "\n" << redirect.Body << "\n" << ran.Body;
  const std::string downloaded = FDir / "ready-downloaded.zip";
  EXPECT_EQ(Curl(redirect.Header("location"), downloaded), 200);
  std::vector<std::string> names;
  for (const test_support::TStoredZipEntry& e : test_support::StoredZipEntries(downloaded)) names.push_back(e.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"A/part.dat", "Images/ItemRevisions/" + revisions[3] + "/x.png"}));
}

// Uploads of one image key at once: each is answered by what the store kept of its own body,
// never by another upload's object that the key shows by then; the key ends with one upload's
// whole body.
TEST_F(S3ApacheTest, UploadsOfOneImageKeyAtOnceEachStoreTheirOwnWholeImage) {
  ASSERT_TRUE(StartWithS3(false)) << Server().Diagnostics();
  constexpr int cUploads = 4;
  constexpr int cRounds = 12;
  // Bodies of other sizes and bytes, so that any other upload's object differs from one's own.
  std::vector<std::string> bodies;
  for (int u = 0; u < cUploads; ++u) bodies.push_back(std::string(40000 + 7919 * u, static_cast<char>('a' + u)));
  const std::string key = "at-once.png";
  int answered = 0;
  for (int round = 0; round < cRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<THttpAnswer> answers(cUploads);
    std::latch start(cUploads);
    std::vector<std::thread> uploads;
    for (int u = 0; u < cUploads; ++u)
      uploads.emplace_back([&, u] {
        start.arrive_and_wait();
        answers[u] = UploadImage(key, bodies[u]);
      });
    for (std::thread& t : uploads) t.join();
    for (int u = 0; u < cUploads; ++u) {
      EXPECT_EQ(answers[u].Body, "OK") << "upload " << u << ": " << answers[u].Head;
      answered += answers[u].Body == "OK";
    }
    std::vector<std::string> stored;
    for (const std::string& k : Keys("Images/"))
      if (k.ends_with("/" + key)) stored.push_back(k);
    ASSERT_EQ(stored.size(), 1u) << testing::PrintToString(stored);
    const std::string got = FDir / "at-once.png";
    ASSERT_TRUE(FClient->GetObject(cS3PeerBucket, std::string(cKeyPrefix) + "/" + stored[0], got, "", nullptr).Success);
    const std::string image = test_support::ReadFile(got);
    EXPECT_NE(std::find(bodies.begin(), bodies.end(), image), bodies.end()) << image.size() << " bytes";
  }
  EXPECT_EQ(answered, cUploads * cRounds);
}

// A store that cannot be reached is the server's failure, answered by every route that reaches
// it in the route's own form with the sentence of a store that could not be reached and no
// address of the store: with status 503 where the route answers with a status of its own (the
// download redirect, the image upload, the release upload), in each entry of the download URLs
// (JSON and SOAP), in the result of a script's release command. Nothing is released: the
// revisions keep no release date. The log has the address.
TEST_F(S3ApacheTest, AStoreThatCannotBeReachedIsAnsweredWithoutItsAddress) {
  test_support::TS3Peer peer;
  std::string why;
  QUARN_REQUIRE_REAL_PART(peer.Start(why)) << why;
  const std::string endpoint = peer.Endpoint();
  ASSERT_TRUE(StartWithS3(false, endpoint)) << Server().Diagnostics();
  const std::string released = AddRevision("S3U1");
  const std::string other = AddRevision("S3U2");
  const std::string scripted = AddRevision("S3U3");
  ASSERT_FALSE(released.empty());
  ASSERT_FALSE(other.empty());
  ASSERT_FALSE(scripted.empty());
  ASSERT_EQ(test_support::RequestLoopback(Server().Port, "POST", "/quarn/ReleaseItemRevision", "application/zip",
                                          ReleaseArchive(released))
                .Body,
            "OK")
      << Server().Diagnostics();
  ASSERT_EQ(DownloadRevision(released).Status, 302);
  peer.Stop();

  const std::string unreachable(cFileStorageUnreachableMessage);
  const std::string address = endpoint.substr(std::string("http://").size());
  const std::string ready = FDir / "unreachable-ready.zip";
  test_support::CraftZip(ready, {{"A/part.dat", cPartBytes}, {"Images/ItemRevision/x.png", "PNG of the revision"}});
  const std::string script = FDir / "unreachable-script.zip";
  test_support::CraftZip(
      script,
      {{"ExecuteScript.xml",
        "<?xml version=\"1.0\"?>\n<ExecuteScript><SessionHandle>local</SessionHandle><AtomicGroups><Group><HRID>g"
        "</HRID><Commands><Command><Operation>ReleaseZEN_ItemRevisions</Operation><Records><ReleaseInfo>"
        "<ItemRevisionGUID>" + scripted + "</ItemRevisionGUID><DataFolder>ready.zip</DataFolder><UpdateItemRevision>"
        "<ZEN_ItemRevision><GUID>" + scripted + "</GUID><LifeCycleStateGUID>" + cReleasedState +
            "</LifeCycleStateGUID></ZEN_ItemRevision></UpdateItemRevision></ReleaseInfo></Records></Command>"
            "</Commands></Group></AtomicGroups></ExecuteScript>\n"},
       {"ready.zip", test_support::ReadFile(ready)}});

  // Each route: its answer, the status it must have, and the body it must be (Exact) or hold.
  struct TRoute {
    std::string Name;
    THttpAnswer Answer;
    int Status;
    std::string Body;
    bool Exact;
  };
  const std::vector<TRoute> routes = {
      {"DownloadRevision", DownloadRevision(released), 503, unreachable + "\r\n", true},
      {"JSON GetZEN_ItemRevisionDownloadURLs",
       Server().Json("GetZEN_ItemRevisionDownloadURLs",
                     "{\"ItemRevisionGUIDList\":[\"" + released + "\"],\"APIVersion\":\"2.0\"}"),
       200, "\"Message\":\"" + unreachable + "\",\"Success\":0", false},
      {"SOAP GetZEN_ItemRevisionDownloadURLs",
       Server().Soap("<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/"
                     "soap/envelope/\"><soap:Header><APIVersion>2.0</APIVersion></soap:Header><soap:Body>"
                     "<GetZEN_ItemRevisionDownloadURLs><ItemRevisionGUIDList><item>" + released +
                     "</item></ItemRevisionGUIDList></GetZEN_ItemRevisionDownloadURLs></soap:Body></soap:Envelope>"),
       200, "<Message>" + unreachable + "</Message>", false},
      {"UploadImage", UploadImage("unreachable.png", "PNG bytes"), 503, "Failed to upload image file.\n" + unreachable,
       true},
      {"ReleaseItemRevision",
       test_support::RequestLoopback(Server().Port, "POST", "/quarn/ReleaseItemRevision", "application/zip",
                                     ReleaseArchive(other)),
       503, "Release of item revision failed.\nFailed to upload files for revision.\n" + unreachable, true},
      {"ExecuteScript release",
       test_support::RequestLoopback(Server().Port, "POST", "/quarn/ExecuteScript", "application/zip",
                                     test_support::ReadFile(script)),
       200, "", false},
  };
  for (const TRoute& route : routes) {
    SCOPED_TRACE(route.Name);
    EXPECT_EQ(route.Answer.Status, route.Status) << route.Answer.Head << "\n" << route.Answer.Body;
    if (route.Exact)
      EXPECT_EQ(route.Answer.Body, route.Body);
    else
      EXPECT_NE(route.Answer.Body.find(route.Body), std::string::npos) << route.Answer.Body;
    EXPECT_EQ(route.Answer.Body.find(address), std::string::npos) << route.Answer.Body;
    EXPECT_EQ(route.Answer.Body.find(cS3PeerBucket), std::string::npos) << route.Answer.Body;
    EXPECT_TRUE(route.Answer.Header("location").empty()) << route.Answer.Head;
  }
  // The script's result: its group failed at the release command, whose record's result tells
  // of the store.
  const std::string& scriptAnswer = routes.back().Answer.Body;
  TXMLDocument result;
  result.SetValue(scriptAnswer);
  EXPECT_EQ(result.ChildData("Success"), "false") << scriptAnswer;
  const TXMLElement* groups = result.Children("AtomicGroups");
  ASSERT_TRUE(groups && groups->ChildCount() == 1) << scriptAnswer;
  EXPECT_EQ(groups->ChildByIndex(0)->ChildData("Message"), "Command ReleaseZEN_ItemRevisions failed.") << scriptAnswer;
  const TXMLElement* commands = groups->ChildByIndex(0)->Children("Commands");
  ASSERT_TRUE(commands && commands->ChildCount() == 1) << scriptAnswer;
  const TXMLElement* method = commands->ChildByIndex(0)->Children("MethodResult");
  const TXMLElement* records = method ? method->Children("Results") : nullptr;
  ASSERT_TRUE(records && records->ChildCount() == 1) << scriptAnswer;
  EXPECT_EQ(records->ChildByIndex(0)->ChildData("Success"), "false") << scriptAnswer;
  EXPECT_TRUE(TellsFileStorageUnreachable(records->ChildByIndex(0)->ChildData("Message"))) << scriptAnswer;
  // Neither release was stored; the one made before the store went is.
  for (const auto& [revision, isReleased] :
       std::vector<std::pair<std::string, bool>>{{released, true}, {other, false}, {scripted, false}}) {
    std::unique_ptr<TJSONObject> read =
        Answer(Server().Json("GetZEN_ItemRevisions", "{\"Filter\":\"GUID = '" + revision + "'\"}"));
    ASSERT_EQ(Records(*read).Count(), 1) << JSON::Stringify(*read);
    const std::string date = JSONObjectToString(Records(*read).Child(0)->AsObject(), "ReleaseDate");
    EXPECT_EQ(!date.empty() && date != "0", isReleased) << JSON::Stringify(*read);
    EXPECT_EQ(JSONObjectToString(Records(*read).Child(0)->AsObject(), "LifeCycleStateGUID") == cReleasedState,
              isReleased)
        << JSON::Stringify(*read);
  }
  EXPECT_NE(Server().AppLogs().find("Error calling " + endpoint), std::string::npos);
}

TEST_F(S3ApacheTest, ContentDeliveryURLsAreSignedWithTheKeyPairOrRefused) {
  ASSERT_TRUE(StartWithS3(true)) << Server().Diagnostics();
  const std::string revision = AddRevision("S3R2");
  ASSERT_FALSE(revision.empty());
  const THttpAnswer released = test_support::RequestLoopback(Server().Port, "POST", "/quarn/ReleaseItemRevision",
                                                             "application/zip", ReleaseArchive(revision));
  ASSERT_EQ(released.Body, "OK") << released.Head << "\n" << Server().Diagnostics();

  // No key file: an error, never an unsigned URL.
  const THttpAnswer refused = DownloadRevision(revision);
  EXPECT_EQ(refused.Status, 500) << refused.Head << "\n" << refused.Body;
  EXPECT_EQ(refused.Header("location"), "");
  // The client is told that the storage failed; the file it lacks is named in the log only.
  EXPECT_EQ(refused.Body, "The file storage could not complete the request; the server's log has the details.\r\n");
  EXPECT_NE(Server().AppLogs().find("pk-" + std::string(cKeyPairId) + ".pem"), std::string::npos);

  // A fresh key pair: the private key in the application's private folder, the server's
  // account its only reader; the public key for openssl.
  EVP_PKEY* key = EVP_RSA_gen(2048);
  ASSERT_NE(key, nullptr);
  BIO* priv = BIO_new(BIO_s_mem());
  BIO* pub = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(priv, key, nullptr, nullptr, 0, nullptr, nullptr);
  PEM_write_bio_PUBKEY(pub, key);
  char* data = nullptr;
  long n = BIO_get_mem_data(priv, &data);
  const std::string keyFile = Server().Root + "/_QuarnResources/Private/pk-" + cKeyPairId + ".pem";
  test_support::WriteFile(keyFile, std::string(data, static_cast<size_t>(n)));
  n = BIO_get_mem_data(pub, &data);
  const std::string publicKey = FDir / "public.pem";
  test_support::WriteFile(publicKey, std::string(data, static_cast<size_t>(n)));
  BIO_free_all(priv);
  BIO_free_all(pub);
  EVP_PKEY_free(key);
  ASSERT_EQ(::chmod(keyFile.c_str(), 0600), 0);
  if (::geteuid() == 0) {
    const passwd* account = ::getpwnam("nobody");
    ASSERT_NE(account, nullptr);
    ASSERT_EQ(::chown(keyFile.c_str(), account->pw_uid, account->pw_gid), 0);
  }

  const THttpAnswer redirect = DownloadRevision(revision);
  ASSERT_EQ(redirect.Status, 302) << redirect.Head << "\n" << redirect.Body;
  const std::string location = redirect.Header("location");
  const std::string url = std::string(cCDN) + "/" + cKeyPrefix + "/ItemRevisions/S3R2-1/S3R2-1.zip";
  ASSERT_TRUE(location.starts_with(url + "?Expires=")) << location;
  const size_t signatureAt = location.find("&Signature=");
  const size_t idAt = location.find("&Key-Pair-Id=");
  ASSERT_NE(signatureAt, std::string::npos) << location;
  ASSERT_NE(idAt, std::string::npos) << location;
  EXPECT_EQ(location.substr(idAt), "&Key-Pair-Id=" + std::string(cKeyPairId));
  const std::string expires = location.substr(url.size() + 9, signatureAt - url.size() - 9);
  const long long now = static_cast<long long>(::time(nullptr));
  EXPECT_GE(std::atoll(expires.c_str()), now + 590);
  EXPECT_LE(std::atoll(expires.c_str()), now + 610);

  // The signature is RSA-SHA1 over the canned policy of exactly that URL and expiry.
  std::string signature = location.substr(signatureAt + 11, idAt - signatureAt - 11);
  EXPECT_EQ(signature.find_first_of("+/=%"), std::string::npos) << signature;
  for (char& c : signature) c = c == '-' ? '+' : c == '_' ? '=' : c == '~' ? '/' : c;
  std::string raw;
  ASSERT_TRUE(Base64Decode(signature, raw));
  test_support::WriteFile(FDir / "signature.bin", raw);
  const auto verify = [&](const std::string& APolicy) {
    test_support::WriteFile(FDir / "policy.json", APolicy);
    std::string output;
    return RunCommand("openssl dgst -sha1 -verify " + ShellQuoted(publicKey) + " -signature " +
                          ShellQuoted(FDir / "signature.bin") + " " + ShellQuoted(FDir / "policy.json"),
                      output) == 0;
  };
  const std::string policy = "{\"Statement\":[{\"Resource\":\"" + url +
                             "\",\"Condition\":{\"DateLessThan\":{\"AWS:EpochTime\":" + expires + "}}}]}";
  EXPECT_TRUE(verify(policy)) << policy;
  EXPECT_FALSE(verify(policy + " "));

  const std::string logs = Server().AppLogs();
  EXPECT_EQ(logs.find("Signature="), std::string::npos);
  EXPECT_EQ(logs.find("PRIVATE KEY"), std::string::npos);
}

}  // namespace
}  // namespace quarn
