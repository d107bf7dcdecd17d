// Releases, image uploads and signed downloads as a design client meets them: the stand-alone
// launcher with a real Apache and mod_quarn, the embedded store, access control "None", the
// local file store in the data folder. Archives are made with python3's zipfile.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/SystemDigest.h"
#include "base/SystemExt.h"
#include "base/SystemUtilities.h"
#include "base/pvx_json.h"
#include "tests/support/ClientZip.h"
#include "tests/support/CraftedZip.h"
#include "tests/support/IdentityServerTest.h"
#include "tests/support/InflatingZip.h"
#include "tests/support/LaunchedServer.h"
#include "tests/support/LaunchedServerTest.h"
#include "tests/support/WebMethodAnswers.h"
#include "tests/support/LocalFileStore.h"
#include "tests/support/RealPart.h"
#include "tests/support/ServicesPeer.h"
#include "tests/support/TestFiles.h"
#include "tests/support/ShippedObjects.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test_support::FilesUnder;
using test_support::ReadFile;
using test_support::TempDir;
using test_support::TLaunchedServer;
using test_support::THttpAnswer;
using test_support::Answer;
using test_support::ClientZip;
using test_support::FirstGUID;
using test_support::MethodResult;
using test_support::Records;
using test_support::RunCommand;
using test_support::ShellQuoted;
using test_support::Succeeded;
using test_support::Field;
using test_support::WriteFile;
using TFiles = std::vector<std::pair<std::string, std::string>>;

using namespace test_support::shipped;
// The GUIDs of the shipped lifecycle's states "Planned" and "Released" in the running store.
std::string gPlannedState, gReleasedState;
const std::string cFailed = "Release of item revision failed.\n";


// The files of a zip archive's bytes (relative path, bytes).
std::map<std::string, std::string> Unzipped(const TempDir& ADir, const std::string& AZip) {
  static std::atomic<int> made{0};
  const std::string n = std::to_string(++made);
  WriteFile(ADir / ("unzip-" + n + ".zip"), AZip);
  try {
    UncompressFile(ADir / ("unzip-" + n + ".zip"), ADir / ("unzip-" + n));
  } catch (const std::exception& E) {
    ADD_FAILURE() << "not a zip archive: " << E.what();
    return {};
  }
  return FilesUnder(ADir / ("unzip-" + n));
}

std::string ReleaseXML(const std::string& AGUID, const std::string& ASession = "local") {
  return "<?xml version=\"1.0\"?>\n<ReleaseItemRevision><ReleaseInfo>"
         "<ItemRevisionGUID>" + AGUID + "</ItemRevisionGUID>"
         "<SessionHandle>" + ASession + "</SessionHandle>"
         "<ReleaseNote>released through the web server</ReleaseNote>"
         "<UpdateItemRevision><ZEN_ItemRevision><GUID>" + AGUID + "</GUID>"
         "<LifeCycleStateGUID>" + gReleasedState + "</LifeCycleStateGUID>"
         "</ZEN_ItemRevision></UpdateItemRevision>"
         "</ReleaseInfo></ReleaseItemRevision>\n";
}


// A zip archive of the files (relative path, bytes) with its entries in the order given,
// the file data stored as it is.
std::string OrderedZip(const TempDir& ADir, const TFiles& AFiles) {
  static std::atomic<int> made{0};
  const std::string folder = ADir / ("ordered-" + std::to_string(++made));
  std::string names;
  for (const auto& [name, bytes] : AFiles) {
    WriteFile(folder + "/" + name, bytes);
    names += " " + ShellQuoted(name);
  }
  const std::string zip = folder + ".zip";
  std::string output;
  const int rc = RunCommand(
      "cd " + ShellQuoted(folder) +
          " && /usr/bin/python3 -c 'import sys, zipfile\n"
          "with zipfile.ZipFile(sys.argv[1], \"w\", zipfile.ZIP_STORED) as z:\n"
          "  for f in sys.argv[2:]: z.write(f, f)\n' " + ShellQuoted(zip) + names,
      output);
  EXPECT_EQ(rc, 0) << output;
  return ReadFile(zip);
}

// Bytes that no compression makes smaller.
std::string NoiseBytes(size_t ASize) {
  std::mt19937_64 random(ASize);
  std::string bytes(ASize, '\0');
  for (size_t i = 0; i + 8 <= ASize; i += 8) {
    const uint64_t v = random();
    std::memcpy(bytes.data() + i, &v, 8);
  }
  return bytes;
}

// The bytes of the files under every folder "FileCache" below AFolder (the upload handlers'
// work folders); waits (bounded) for them to be gone, since a handler answers before it is
// freed.
uintmax_t FileCacheBytes(const std::string& AFolder) {
  uintmax_t bytes = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    bytes = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(AFolder, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string path = it->path().string();
      if (path.find("/FileCache/") != std::string::npos && it->is_regular_file(ec)) bytes += it->file_size(ec);
    }
    if (bytes == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return bytes;
}

// Sends the request head (announcing ADeclared body bytes) and the first bytes of ABody to
// the server, then drops the connection.
void SendCutRelease(int APort, const std::string& ATarget, const std::string& ABody, size_t ADeclared) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(APort));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request = "POST " + ATarget + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(APort) +
                              "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                              std::to_string(ADeclared) + "\r\n\r\n" + ABody;
  size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(s, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  // Give the server the bytes before the connection goes (a short, bounded wait).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::close(s);
}

// A JSON string of the text.
std::string Quoted(const std::string& AText) {
  std::string out = "\"";
  for (const char c : AText) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

struct TRevision {
  std::string GUID;
  std::string HRID;
};

// The suite's tests share one server, each in a folder of its own and looking only at the
// payloads and images it stored; the tests that kill the server's children or restart it
// (ReleaseOwnServerApacheTest) start a server of their own.
class ReleaseApacheTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }
  virtual bool OwnServer() const { return false; }

  void SetUp() override {
    QUARN_REQUIRE_REAL_PART(test_support::LaunchedServerBuilt()) << "the launcher or mod_quarn is not built";
    std::string probe;
    QUARN_REQUIRE_REAL_PART(RunCommand("/usr/bin/python3 -c 'import zipfile'", probe) == 0) << probe;
    if (OwnServer()) {
      own_ = std::make_unique<TLaunchedServer>();
      server_ = own_.get();
      ASSERT_TRUE(own_->Start()) << own_->Diagnostics();
    } else {
      if (!shared_) {
        // The suite's first test starts its server; one that did not start is started again
        // by the next test.
        shared_ = new TLaunchedServer();
        if (!shared_->Start()) {
          const std::string diagnostics = shared_->Diagnostics();
          delete shared_;
          shared_ = nullptr;
          FAIL() << diagnostics;
        }
      }
      server_ = shared_;
      for (const auto& [path, bytes] : FilesUnder(StoreRoot())) before_.insert(path);
    }
    std::unique_ptr<TJSONObject> folder = Answer(Server().Json(
        "AddZEN_Folders", "{\"Records\":[{\"HRID\":\"Releases" + std::to_string(++folders_) +
                              "\",\"FolderTypeGUID\":\"" + cGenericFolderType + "\"}]}"));
    ASSERT_TRUE(Succeeded(*folder)) << JSON::Stringify(*folder);
    const TJSONValue* results = folder->Field("MethodResult")->AsObject().Field("Results");
    folder_ = JSONObjectToString(results->AsList().Child(0)->AsObject(), "GUID");
    std::unique_ptr<TJSONObject> states = Answer(Server().Json("GetZEN_LifeCycleStates", "{}"));
    for (int i = 0; i < Records(*states).Count(); ++i) {
      const std::string hrid = Field(Records(*states), i, "HRID");
      if (hrid == "Planned") gPlannedState = Field(Records(*states), i, "GUID");
      if (hrid == "Released") gReleasedState = Field(Records(*states), i, "GUID");
    }
    ASSERT_FALSE(gPlannedState.empty() || gReleasedState.empty()) << JSON::Stringify(*states);
  }

  TLaunchedServer& Server() const { return *server_; }

  std::string StoreRoot() const { return Server().Data + "/Data/Files"; }
  std::string Domain() const { return "http://127.0.0.1:" + std::to_string(Server().Port); }

  // A new item of that HRID with one revision; the revision.
  TRevision NewRevision(const std::string& AItemHRID, const std::string& ARevisionId = "1",
                        const std::string& AScheme = cNumericScheme) {
    std::unique_ptr<TJSONObject> item = Answer(Server().Json(
        "AddZEN_Items", "{\"Records\":[{\"HRID\":" + Quoted(AItemHRID) + ",\"FolderGUID\":\"" + folder_ +
                            "\",\"ContentTypeGUID\":\"" + cComponentType + "\",\"LifeCycleDefinitionGUID\":\"" +
                            cLifeCycle + "\",\"RevisionNamingSchemeGUID\":\"" + AScheme +
                            "\",\"Revisions\":[{\"RevisionId\":" + Quoted(ARevisionId) +
                            ",\"RevisionIdLevels\":[" + Quoted(ARevisionId) + "]}]}]}"));
    EXPECT_TRUE(Succeeded(*item)) << JSON::Stringify(*item);
    const TJSONValue* results = item->Field("MethodResult")->AsObject().Field("Results");
    if (!results || results->AsList().Count() == 0) return {};
    const std::string itemGUID = JSONObjectToString(results->AsList().Child(0)->AsObject(), "GUID");
    std::unique_ptr<TJSONObject> revisions =
        Answer(Server().Json("GetZEN_ItemRevisions", "{\"Filter\":\"ItemGUID = '" + itemGUID + "'\"}"));
    EXPECT_EQ(Records(*revisions).Count(), 1) << JSON::Stringify(*revisions);
    if (Records(*revisions).Count() != 1) return {};
    return {Field(Records(*revisions), 0, "GUID"), Field(Records(*revisions), 0, "HRID")};
  }

  THttpAnswer PostRelease(const std::string& ABody) const {
    return test_support::RequestLoopback(Server().Port, "POST", "/quarn/ReleaseItemRevision",
                                         "application/octet-stream", ABody);
  }

  // The answer to "DownloadRevision" of the revision.
  THttpAnswer Redirect(const std::string& ARevisionGUID) const {
    return Server().Get("/quarn/DownloadRevision?SessionID=local&RevisionGUID=" + ARevisionGUID);
  }

  // Follows a redirect to a signed URL of this server.
  THttpAnswer Follow(const std::string& AURL) const {
    EXPECT_EQ(AURL.rfind(Domain() + "/", 0), 0u) << AURL;
    return Server().Get(AURL.substr(Domain().size()));
  }

  std::string RevisionState(const std::string& AGUID) {
    std::unique_ptr<TJSONObject> got =
        Answer(Server().Json("GetZEN_ItemRevisions", "{\"Filter\":\"GUID = '" + AGUID + "'\"}"));
    return Records(*got).Count() == 1 ? Field(Records(*got), 0, "LifeCycleStateGUID") : std::string();
  }

  // Files under the store root whose path starts with APrefix.
  std::vector<std::string> StoredUnder(const std::string& APrefix) const {
    std::vector<std::string> found;
    for (const auto& [path, bytes] : FilesUnder(StoreRoot()))
      if (path.rfind(APrefix, 0) == 0) found.push_back(path);
    return found;
  }

  // Those of them that the store did not hold when the test began.
  std::vector<std::string> NewUnder(const std::string& APrefix) const {
    std::vector<std::string> found;
    for (const std::string& path : StoredUnder(APrefix))
      if (!before_.count(path)) found.push_back(path);
    return found;
  }

  static inline TLaunchedServer* shared_ = nullptr;
  static inline int folders_ = 0;
  std::unique_ptr<TLaunchedServer> own_;
  TLaunchedServer* server_ = nullptr;
  std::set<std::string> before_;
  std::string folder_;
  TempDir dir_{"quarn-release-apache-"};
};

class ReleaseOwnServerApacheTest : public ReleaseApacheTest {
 protected:
  bool OwnServer() const override { return true; }
};

TEST_F(ReleaseApacheTest, OneArchiveReleasesTheRevisionAndItsSignedURLServesThePayload) {
  const TRevision rev = NewRevision("R100");
  ASSERT_EQ(rev.HRID, "R100-1");
  const std::string part = "the bytes of part.dat\r\n--not a boundary\r\n";
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "image of the revision";
  const THttpAnswer released = PostRelease(ClientZip(
      dir_, {{"Release.xml", ReleaseXML(rev.GUID)}, {"Files/A/B/part.dat", part}, {"Files/Images/ItemRevision/x.png", png}}));
  EXPECT_EQ(released.Status, 200) << released.Head;
  EXPECT_EQ(released.Header("Content-Type").rfind("text/plain", 0), 0u) << released.Head;
  ASSERT_EQ(released.Body, "OK") << Server().Diagnostics();

  // The records: data folders "A" and "A/B", one data file with its digest, one state change.
  EXPECT_EQ(RevisionState(rev.GUID), gReleasedState);
  std::unique_ptr<TJSONObject> folders =
      Answer(Server().Json("GetZEN_DataFolders", "{\"Filter\":\"OwnerGUID = '" + rev.GUID + "'\"}"));
  std::set<std::string> locations;
  for (int i = 0; i < Records(*folders).Count(); ++i) locations.insert(Field(Records(*folders), i, "Location"));
  EXPECT_EQ(locations, (std::set<std::string>{"A", "A/B"})) << JSON::Stringify(*folders);
  std::unique_ptr<TJSONObject> files =
      Answer(Server().Json("GetZEN_DataFiles", "{\"Filter\":\"OwnerGUID = '" + rev.GUID + "'\"}"));
  ASSERT_EQ(Records(*files).Count(), 1) << JSON::Stringify(*files);
  EXPECT_EQ(Field(Records(*files), 0, "Location"), "A/B/part.dat");
  EXPECT_EQ(Field(Records(*files), 0, "Hash"), UpperCase(MD5HexLower(part)));
  std::unique_ptr<TJSONObject> changes = Answer(
      Server().Json("GetZEN_LifeCycleStateChanges", "{\"Filter\":\"ItemRevisionGUID = '" + rev.GUID + "'\"}"));
  EXPECT_EQ(Records(*changes).Count(), 1) << JSON::Stringify(*changes);

  // The stored payload; nothing left in the pre-upload areas.
  const std::string zipKey = "ItemRevisions/R100-1/R100-1.zip";
  const std::string stored = ReadFile(StoreRoot() + "/" + zipKey);
  const auto payload = Unzipped(dir_, stored);
  EXPECT_EQ(payload.count("A/B/part.dat") ? payload.at("A/B/part.dat") : "", part);
  EXPECT_EQ(payload.count("Images/ItemRevisions/" + rev.GUID + "/x.png"), 1u);
  EXPECT_EQ(ReadFile(StoreRoot() + "/Images/ItemRevisions/" + rev.GUID + "/x.png"), png);
  EXPECT_TRUE(StoredUnder("PreUploads/").empty());
  EXPECT_TRUE(StoredUnder("Images/PreUploads/").empty());

  // "DownloadRevision": a redirect to a signed URL valid for ten minutes.
  const long before = static_cast<long>(std::time(nullptr));
  const THttpAnswer redirect = Redirect(rev.GUID);
  const long after = static_cast<long>(std::time(nullptr));
  ASSERT_EQ(redirect.Status, 302) << redirect.Head << redirect.Body;
  const std::string location = redirect.Header("Location");
  const std::string start = Domain() + "/quarn/" + zipKey + "?server=fs&expire=";
  ASSERT_EQ(location.rfind(start, 0), 0u) << location;
  const size_t signatureAt = location.find("&signature=");
  ASSERT_NE(signatureAt, std::string::npos) << location;
  const long expire = std::stol(location.substr(start.size(), signatureAt - start.size()));
  EXPECT_GE(expire, before + 600);
  EXPECT_LE(expire, after + 600);
  EXPECT_GT(location.size(), signatureAt + 11);

  const THttpAnswer download = Follow(location);
  EXPECT_EQ(download.Status, 200) << download.Head;
  EXPECT_TRUE(download.Body == stored) << download.Body.size() << " bytes, stored " << stored.size();

  // A URL that was changed or lost its signature is refused.
  const std::string signature = location.substr(signatureAt);
  for (const std::string& forged :
       {start + std::to_string(expire + 1) + signature, start + std::to_string(expire),
        start + std::to_string(expire) + "&signature=", location + "x"}) {
    const THttpAnswer refused = Follow(forged);
    EXPECT_EQ(refused.Status, 403) << forged;
    EXPECT_EQ(refused.Body, "Forbidden") << forged;
  }
  // A revision that does not exist, or no GUID at all.
  for (const std::string& guid : {std::string("00000000-0000-4000-8000-000000000000"), std::string("../R100-1")}) {
    const THttpAnswer unknown = Redirect(guid);
    EXPECT_EQ(unknown.Status, 404) << guid;
    EXPECT_EQ(unknown.Header("Location"), "");
    EXPECT_EQ(unknown.Body.substr(0, unknown.Body.find_last_not_of("\r\n") + 1), "Could not find ItemRevision")
        << unknown.Body;
  }
  // The session ID of a URL never reaches the logs.
  EXPECT_EQ(Server().Get("/quarn/DownloadRevision?SessionID=5E55-C0DE-5EC2E7&RevisionGUID=" + rev.GUID).Status, 302);
  EXPECT_EQ(Server().AppLogs().find("5E55-C0DE-5EC2E7"), std::string::npos);
  std::string webLogs;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(Server().Data + "/run", ec))
    if (e.path().filename().string().find(".log") != std::string::npos) webLogs += ReadFile(e.path());
  EXPECT_NE(webLogs.find("/quarn/DownloadRevision"), std::string::npos) << "the web server logged no request";
  EXPECT_EQ(webLogs.find("5E55-C0DE-5EC2E7"), std::string::npos);
}

// What a client downloads holds each data file as the client sent it: its compressed bytes
// (here deflated at level 1, which the server never uses) under its path in the tree, beside
// the sorted images; nothing else of the archive.
TEST_F(ReleaseApacheTest, TheDownloadedPayloadHoldsTheDataFilesAsTheClientSentThem) {
  const TRevision rev = NewRevision("R150");
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + " of net N" + std::to_string(i % 613) + "\n";
  const TFiles entries = {{"Release.xml", ReleaseXML(rev.GUID)},
                          {"Files/A/B/part.dat", text},
                          {"Files/A-b/other.dat", text.substr(1000)},
                          {"Files/top.txt", "not kept"},
                          {"Files/Images/ItemRevision/x.png", "image of the revision"}};
  std::string args;
  for (size_t i = 0; i < entries.size(); ++i) {
    WriteFile(dir_ / ("level1-" + std::to_string(i)), entries[i].second);
    args += " " + ShellQuoted(entries[i].first) + " " + ShellQuoted(dir_ / ("level1-" + std::to_string(i)));
  }
  const std::string sent = dir_ / "level1.zip";
  std::string output;
  ASSERT_EQ(RunCommand("/usr/bin/python3 -c 'import sys, zipfile\n"
                       "with zipfile.ZipFile(sys.argv[1], \"w\", zipfile.ZIP_DEFLATED, compresslevel=1) as z:\n"
                       "  for i in range(2, len(sys.argv), 2): z.write(sys.argv[i + 1], sys.argv[i])\n' " +
                           ShellQuoted(sent) + args,
                       output),
            0)
      << output;
  ASSERT_EQ(PostRelease(ReadFile(sent)).Body, "OK") << Server().Diagnostics();
  const THttpAnswer redirect = Redirect(rev.GUID);
  ASSERT_EQ(redirect.Status, 302) << redirect.Head << redirect.Body;
  const THttpAnswer download = Follow(redirect.Header("Location"));
  ASSERT_EQ(download.Status, 200) << download.Head;
  WriteFile(dir_ / "downloaded.zip", download.Body);

  const std::vector<test_support::TStoredZipEntry> body = test_support::StoredZipEntries(sent);
  const std::vector<test_support::TStoredZipEntry> payload = test_support::StoredZipEntries(dir_ / "downloaded.zip");
  std::vector<std::string> names;
  for (const auto& e : payload) names.push_back(e.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"A/B/part.dat", "A-b/other.dat",
                                             "Images/ItemRevisions/" + rev.GUID + "/x.png"}));
  for (size_t i = 0; i < 2 && i < payload.size(); ++i) {
    const test_support::TStoredZipEntry& from = body[i + 1];
    ASSERT_EQ("Files/" + payload[i].Name, from.Name);
    EXPECT_EQ(payload[i].Method, from.Method) << from.Name;
    EXPECT_TRUE(payload[i].Compressed == from.Compressed) << from.Name;
    EXPECT_EQ(payload[i].Bytes, from.Bytes) << from.Name;
  }
  if (payload.size() == 3) {
    EXPECT_EQ(payload[2].Bytes, "image of the revision");
  }
}

TEST_F(ReleaseApacheTest, FailedReleasesAndImageUploadsAnswerTheirReason) {
  const TRevision rev = NewRevision("R200");
  ASSERT_FALSE(rev.GUID.empty());
  struct TCase {
    std::string Name;
    std::string Body;
    std::string Answer;
  };
  const std::vector<TCase> cases = {
      {"empty body", "", cFailed + "Failed to receive release data."},
      {"no zip", "PK this is no zip archive", cFailed + "Failed to receive release data."},
      {"no description", ClientZip(dir_, {{"Files/A/a.dat", "a"}}), cFailed + "Invalid release data."},
      {"no GUID", ClientZip(dir_, {{"Release.xml", ReleaseXML("")}}), cFailed + "Invalid item revision GUID."},
      {"GUID that is none", ClientZip(dir_, {{"Release.xml", ReleaseXML("../../x")}, {"Files/A/a.dat", "a"}}),
       cFailed + "Invalid item revision GUID."},
      // A note (stored with the state change) that no XML answer could carry is refused as in
      // any other write.
      {"a note XML cannot carry",
       ClientZip(dir_, {{"Release.xml", [&] {
                           std::string xml = ReleaseXML(rev.GUID);
                           xml.replace(0, xml.find("?>"), "<?xml version=\"1.0\" encoding=\"utf-8\"");
                           xml.replace(xml.find("released through"), 8, "released\xEF\xBF\xBF");
                           return xml;
                         }()},
                        {"Files/A/a.dat", "a"}}),
       cFailed + "Invalid release data. ReleaseNote holds a character that cannot be stored: control characters "
                 "other than tab, CR and LF, U+FFFE, U+FFFF and text that is not UTF-8 are not permitted."},
      // Nothing of it would be kept: refused rather than answered OK with an empty payload.
      {"only files at the top of the payload",
       ClientZip(dir_, {{"Release.xml", ReleaseXML(rev.GUID)}, {"Files/readme.txt", "r"}, {"Files/part.dat", "p"}}),
       cFailed + "The payload holds no data file: the files directly under Files/ (part.dat, readme.txt) are no part "
                 "of it; a data file lies in a folder under Files/."},
  };
  for (const auto& c : cases) {
    const THttpAnswer a = PostRelease(c.Body);
    EXPECT_EQ(a.Status, 200) << c.Name;
    EXPECT_EQ(a.Header("Content-Type").rfind("text/plain", 0), 0u) << c.Name << "\n" << a.Head;
    EXPECT_EQ(a.Body, c.Answer) << c.Name;
  }
  EXPECT_EQ(RevisionState(rev.GUID), gPlannedState);
  EXPECT_TRUE(NewUnder("ItemRevisions/").empty());

  // Released once; the second release is refused and the payload stays.
  const std::string body = ClientZip(dir_, {{"Release.xml", ReleaseXML(rev.GUID)}, {"Files/A/a.dat", "first"}});
  ASSERT_EQ(PostRelease(body).Body, "OK") << Server().Diagnostics();
  const std::string payload = ReadFile(StoreRoot() + "/ItemRevisions/R200-1/R200-1.zip");
  ASSERT_FALSE(payload.empty());
  EXPECT_EQ(PostRelease(ClientZip(dir_, {{"Release.xml", ReleaseXML(rev.GUID)}, {"Files/A/a.dat", "second"}})).Body,
            cFailed + "Item revision R200-1 has already been released.");
  EXPECT_TRUE(ReadFile(StoreRoot() + "/ItemRevisions/R200-1/R200-1.zip") == payload);
  EXPECT_TRUE(StoredUnder("PreUploads/").empty());
  EXPECT_TRUE(StoredUnder("Images/PreUploads/").empty());

  // Two releases of one revision at once: one wins, the other is told, the payload is whole.
  const TRevision twice = NewRevision("R201");
  const std::string twiceBody =
      ClientZip(dir_, {{"Release.xml", ReleaseXML(twice.GUID)}, {"Files/A/B/a.dat", std::string(300000, 'a')}});
  std::vector<std::string> bodies(2);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < bodies.size(); ++i)
    threads.emplace_back([&, i] {
      ++ready;
      while (ready < 2) std::this_thread::yield();
      bodies[i] = PostRelease(twiceBody).Body;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::multiset<std::string>(bodies.begin(), bodies.end()),
            (std::multiset<std::string>{"OK", cFailed + "Item revision R201-1 has already been released."}));
  const auto twicePayload = Unzipped(dir_, ReadFile(StoreRoot() + "/ItemRevisions/R201-1/R201-1.zip"));
  EXPECT_TRUE(twicePayload.count("A/B/a.dat") && twicePayload.at("A/B/a.dat") == std::string(300000, 'a'));
  EXPECT_TRUE(StoredUnder("PreUploads/").empty());

  // Image uploads.
  const std::string image = "image bytes\r\n";
  struct TImageCase {
    std::string Key;  // as sent in the URL
    std::string Body;
    std::string Answer;
  };
  const std::vector<TImageCase> images = {
      {"logo.png", image, "OK"},
      {"%20%20", image, "Invalid key for image."},
      {"", image, "Invalid key for image."},
      {"a%2Fb.png", image, "Invalid key for image.\nThe following characters are not permitted: /"},
      {"a%3A%2A%3Fb%3A", image, "Invalid key for image.\nThe following characters are not permitted: :*?"},
      {"..", image, "Invalid key for image.\nThe names \".\" and \"..\" are not permitted."},
      {"empty.png", "", "Failed to receive image file."},
  };
  for (const auto& c : images) {
    const THttpAnswer a = test_support::RequestLoopback(
        Server().Port, "POST", "/quarn/UploadImage?sessionhandle=local&key=" + c.Key, "application/octet-stream",
        c.Body);
    EXPECT_EQ(a.Status, 200) << c.Key;
    EXPECT_EQ(a.Header("Content-Type").rfind("text/plain", 0), 0u) << c.Key << "\n" << a.Head;
    EXPECT_EQ(a.Body, c.Answer) << c.Key;
  }
  std::vector<std::string> stored = NewUnder("Images/");
  EXPECT_EQ(stored, std::vector<std::string>{"Images/logo.png"});
  EXPECT_EQ(ReadFile(StoreRoot() + "/Images/logo.png"), image);
}

// The keys an image upload stores are the keys that get a signed URL, and no other: dots
// inside a name are part of it, a key of ".." or with a character an upload refuses is
// refused by both.
TEST_F(ReleaseApacheTest, TheImageKeysUploadsStoreAreTheKeysThatGetSignedURLs) {
  const std::string image = "dotted image\r\n";
  for (const std::string key : {"a..b.png", "..x.png"}) {
    const THttpAnswer a = test_support::RequestLoopback(
        Server().Port, "POST", "/quarn/UploadImage?sessionhandle=local&key=" + key, "application/octet-stream", image);
    EXPECT_EQ(a.Body, "OK") << key << "\n" << Server().Diagnostics();
  }
  EXPECT_EQ(NewUnder("Images/"), (std::vector<std::string>{"Images/..x.png", "Images/a..b.png"}));

  struct TKeyCase {
    std::string Key;
    std::string Message;  // empty: a URL that serves the stored bytes
  };
  const std::vector<TKeyCase> keys = {
      {"a..b.png", ""},
      {"..x.png", ""},
      {"..", "Invalid image key."},
      {".", "Invalid image key."},
      {"../Images/a..b.png", "Invalid image key."},
      {"a:b.png", "Invalid image key."},
      {"missing..png", "File does not exist."},
  };
  std::string list;
  for (const auto& k : keys) list += (list.empty() ? "\"" : ",\"") + k.Key + "\"";
  std::unique_ptr<TJSONObject> urls = Answer(
      Server().Json("GetZEN_ImageDownloadURLs", "{\"ImageKeyList\":[" + list + "],\"SessionHandle\":\"local\"}"));
  const TJSONValue* results = MethodResult(*urls).Field("Results");
  ASSERT_TRUE(results && results->Kind() == TJSONKind::jsList && results->AsList().Count() == int(keys.size()))
      << JSON::Stringify(*urls);
  for (size_t i = 0; i < keys.size(); ++i) {
    const TJSONObject& entry = results->AsList().Child(int(i))->AsObject();
    const std::string url = JSONObjectToString(entry, "URL");
    if (keys[i].Message.empty()) {
      EXPECT_EQ(JSONObjectToBoolean(entry, "Success"), 1) << keys[i].Key << ": " << JSON::Stringify(entry);
      const THttpAnswer download = Follow(url);
      EXPECT_EQ(download.Status, 200) << keys[i].Key << " " << url << "\n" << download.Head;
      EXPECT_EQ(download.Body, image) << keys[i].Key;
    } else {
      EXPECT_EQ(JSONObjectToBoolean(entry, "Success"), 0) << keys[i].Key;
      EXPECT_EQ(JSONObjectToString(entry, "Message"), keys[i].Message) << keys[i].Key;
      if (keys[i].Message == "Invalid image key.") {
        EXPECT_EQ(url, "") << keys[i].Key;
      }
    }
  }
}

TEST_F(ReleaseApacheTest, HRIDsThatAPlainEncodingWouldMixUpGetFoldersOfTheirOwn) {
  // A naming scheme without a separator: the revision HRID is the item's HRID and the
  // revision ID side by side.
  std::unique_ptr<TJSONObject> scheme = Answer(Server().Json(
      "AddZEN_RevisionNamingSchemes",
      "{\"Records\":[{\"HRID\":\"Joined\",\"ItemRevisionSeparator\":\"\",\"Levels\":[{\"HRID\":\"Revision\","
      "\"LevelIndex\":0,\"LevelSequence\":\"A-Z\",\"LevelSeparator\":\"\",\"MinimumWidth\":1}]}]}"));
  ASSERT_TRUE(Succeeded(*scheme)) << JSON::Stringify(*scheme);
  const TJSONValue* results = scheme->Field("MethodResult")->AsObject().Field("Results");
  const std::string schemeGUID = JSONObjectToString(results->AsList().Child(0)->AsObject(), "GUID");

  struct TCase {
    std::string ItemHRID, RevisionId, HRID;
  };
  // (An HRID of "." or ".." cannot be made: neither is a name an item may have, nor is "...",
  // which holds no character but dots; an HRID that begins with dots can.)
  const std::vector<TCase> cases = {{"A/", "B", "A/B"}, {"A%2F", "B", "A%2FB"}, {"...A", "B", "...AB"}};
  std::vector<TRevision> revisions;
  for (const auto& c : cases) {
    revisions.push_back(NewRevision(c.ItemHRID, c.RevisionId, schemeGUID));
    ASSERT_EQ(revisions.back().HRID, c.HRID);
    const THttpAnswer a = PostRelease(ClientZip(
        dir_, {{"Release.xml", ReleaseXML(revisions.back().GUID)}, {"Files/D/part.dat", "payload of " + c.HRID}}));
    ASSERT_EQ(a.Body, "OK") << c.HRID << "\n" << Server().Diagnostics();
  }
  // Three payloads in three folders, each directly under "ItemRevisions".
  std::set<std::string> folders;
  for (const std::string& path : NewUnder("ItemRevisions/")) {
    const fs::path p(path);
    EXPECT_EQ(p.parent_path().parent_path(), "ItemRevisions") << path;
    folders.insert(p.parent_path().string());
  }
  EXPECT_EQ(folders.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const THttpAnswer redirect = Redirect(revisions[i].GUID);
    ASSERT_EQ(redirect.Status, 302) << cases[i].HRID << "\n" << redirect.Body;
    const THttpAnswer download = Follow(redirect.Header("Location"));
    EXPECT_EQ(download.Status, 200) << cases[i].HRID << " " << redirect.Header("Location") << "\n" << download.Body;
    const auto payload = Unzipped(dir_, download.Body);
    EXPECT_EQ(payload.count("D/part.dat") ? payload.at("D/part.dat") : "", "payload of " + cases[i].HRID);
  }
}

TEST_F(ReleaseOwnServerApacheTest, AChildKilledAtAnyMomentOfAReleaseLeavesEachRevisionWholeOrReleasable) {
  constexpr int cReleases = 20;
  // Each payload: a few small files and one of 4 MiB, so that a release takes a while.
  auto filesOf = [](int AIndex) {
    std::string big(4u << 20, '\0');
    std::mt19937 bytes(static_cast<unsigned>(AIndex));
    for (auto& c : big) c = static_cast<char>(bytes());
    return TFiles{{"Files/Top/big.bin", big},
                  {"Files/Top/Sub/small.txt", "small file " + std::to_string(AIndex)},
                  {"Files/Other/note.txt", "note " + std::to_string(AIndex)},
                  {"Files/Images/ItemRevision/i.png", "image " + std::to_string(AIndex)}};
  };
  auto bodyOf = [&](const TRevision& ARevision, int AIndex) {
    TFiles files = filesOf(AIndex);
    files.emplace_back("Release.xml", ReleaseXML(ARevision.GUID));
    return ClientZip(dir_, files);
  };
  // The payload of a released revision is complete: the stored zip holds exactly the files.
  auto expectComplete = [&](const TRevision& ARevision, int AIndex) {
    const auto payload =
        Unzipped(dir_, ReadFile(StoreRoot() + "/ItemRevisions/" + ARevision.HRID + "/" + ARevision.HRID + ".zip"));
    for (const auto& [name, bytes] : filesOf(AIndex)) {
      if (name.rfind("Files/Images/", 0) == 0) continue;
      const std::string key = name.substr(6);
      EXPECT_TRUE(payload.count(key) && payload.at(key) == bytes) << ARevision.HRID << " " << key;
    }
    EXPECT_EQ(ReadFile(StoreRoot() + "/Images/ItemRevisions/" + ARevision.GUID + "/i.png"),
              "image " + std::to_string(AIndex));
    std::unique_ptr<TJSONObject> files =
        Answer(Server().Json("GetZEN_DataFiles", "{\"Filter\":\"OwnerGUID = '" + ARevision.GUID + "'\"}"));
    EXPECT_EQ(Records(*files).Count(), 3) << ARevision.HRID;
  };
  // Bounded: the web server's new child answers again.
  auto waitForServer = [&] {
    for (int i = 0; i < 300; ++i) {
      if (Server().Json("GetZEN_Languages", "{}").Status == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };

  // How long one release takes here: the kills fall anywhere within that time.
  const TRevision probe = NewRevision("KPROBE");
  const std::string probeBody = bodyOf(probe, 99);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(PostRelease(probeBody).Body, "OK") << Server().Diagnostics();
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);

  std::vector<TRevision> revisions;
  std::vector<std::string> bodies;
  bodies.reserve(cReleases);
  std::vector<std::string> answers(cReleases);
  std::mt19937 rng(20261213);
  std::uniform_int_distribution<long> moment(0, span.count() * 5 / 4);
  int killed = 0;
  std::chrono::steady_clock::duration restarting{};
  for (int i = 0; i < cReleases; ++i) {
    revisions.push_back(NewRevision("K" + std::to_string(i)));
    ASSERT_FALSE(revisions.back().GUID.empty());
    bodies.push_back(bodyOf(revisions.back(), i));
    const std::string& body = bodies.back();
    const pid_t child = test_support::ApacheChild(Server().Launcher);
    ASSERT_GT(child, 0);
    std::thread client([&, i] { answers[i] = PostRelease(body).Body; });
    std::this_thread::sleep_for(std::chrono::microseconds(moment(rng)));
    if (::kill(child, SIGKILL) == 0) ++killed;
    client.join();
    const auto killedAt = std::chrono::steady_clock::now();
    const bool back = waitForServer();
    restarting += std::chrono::steady_clock::now() - killedAt;
    ASSERT_TRUE(back) << "no answer after the kill " << i << "\n" << Server().Diagnostics();
  }
  EXPECT_EQ(killed, cReleases);

  int releasedBefore = 0;
  for (int i = 0; i < cReleases; ++i) {
    SCOPED_TRACE(revisions[i].HRID + " answered \"" + answers[i] + "\"");
    const std::string state = RevisionState(revisions[i].GUID);
    if (state == gReleasedState) {
      ++releasedBefore;
      expectComplete(revisions[i], i);
      continue;
    }
    EXPECT_EQ(state, gPlannedState);
    EXPECT_NE(answers[i], "OK");
    // Unreleased: it releases now, with all of its payload.
    ASSERT_EQ(PostRelease(bodies[i]).Body, "OK");
    EXPECT_EQ(RevisionState(revisions[i].GUID), gReleasedState);
    expectComplete(revisions[i], i);
  }
  // No partial file under a payload key: every zip under "ItemRevisions" is whole and no
  // temporary name is left beside one.
  for (const std::string& path : StoredUnder("ItemRevisions/")) {
    EXPECT_EQ(fs::path(path).filename().string().rfind('.', 0), std::string::npos) << path;
    EXPECT_FALSE(Unzipped(dir_, ReadFile(StoreRoot() + "/" + path)).empty()) << path;
  }
  for (const std::string& path : StoredUnder("Images/ItemRevisions/"))
    EXPECT_EQ(fs::path(path).filename().string().rfind('.', 0), std::string::npos) << path;
  std::cout << "one release " << span.count() / 1000 << " ms; restarts "
            << std::chrono::duration_cast<std::chrono::milliseconds>(restarting).count() / cReleases
            << " ms each; released before the kill: " << releasedBefore << " of " << cReleases << "; leftovers under PreUploads: "
            << StoredUnder("PreUploads/").size() + StoredUnder("Images/PreUploads/").size() << "\n";
}

// A body that breaks off leaves nothing in the file cache, and neither does a release that
// went through; only a released revision gets a download URL.
TEST_F(ReleaseApacheTest, ABodyCutOffLeavesNothingAndOnlyReleasedRevisionsGetURLs) {
  const TRevision rev = NewRevision("R300");
  const TRevision unreleased = NewRevision("R301");
  ASSERT_FALSE(rev.GUID.empty() || unreleased.GUID.empty());
  const std::string body =
      ClientZip(dir_, {{"Release.xml", ReleaseXML(rev.GUID)}, {"Files/A/big.bin", NoiseBytes(6 << 20)}});
  for (const size_t cut : {size_t(200), body.size() / 2, body.size() - 10}) {
    SendCutRelease(Server().Port, "/quarn/ReleaseItemRevision", body.substr(0, cut), body.size());
    EXPECT_EQ(FileCacheBytes(Server().Folder), 0u) << "cut after " << cut << " bytes";
  }
  EXPECT_EQ(RevisionState(rev.GUID), gPlannedState);
  ASSERT_EQ(PostRelease(body).Body, "OK") << Server().Diagnostics();
  EXPECT_EQ(FileCacheBytes(Server().Folder), 0u);
  // The work folders were made where the count looked.
  EXPECT_TRUE(fs::is_directory(Server().Data + "/cache/_QuarnCache/FileCache"));

  std::unique_ptr<TJSONObject> urls = Answer(Server().Json(
      "GetZEN_ItemRevisionDownloadURLs",
      "{\"ItemRevisionGUIDList\":[\"" + rev.GUID + "\",\"" + unreleased.GUID + "\"],\"SessionHandle\":\"local\"}"));
  EXPECT_FALSE(Succeeded(*urls));
  const TJSONValue* results = MethodResult(*urls).Field("Results");
  ASSERT_TRUE(results && results->Kind() == TJSONKind::jsList && results->AsList().Count() == 2)
      << JSON::Stringify(*urls);
  const TJSONObject& released = results->AsList().Child(0)->AsObject();
  EXPECT_EQ(JSONObjectToBoolean(released, "Success"), 1) << JSON::Stringify(*urls);
  EXPECT_EQ(JSONObjectToString(released, "Size"),
            std::to_string(ReadFile(StoreRoot() + "/ItemRevisions/R300-1/R300-1.zip").size()));
  EXPECT_EQ(Follow(JSONObjectToString(released, "URL")).Status, 302);
  const TJSONObject& notReleased = results->AsList().Child(1)->AsObject();
  EXPECT_EQ(JSONObjectToBoolean(notReleased, "Success"), 0) << JSON::Stringify(*urls);
  EXPECT_EQ(JSONObjectToString(notReleased, "Message"), "Item revision R301-1 has not been released.");
  EXPECT_EQ(JSONObjectToString(notReleased, "URL"), "");
}

// What a release killed between moving its zip and its commit leaves (a zip under the HRID of
// a revision that is not released, a partial copy in the pre-upload area, empty folders) is
// never served, and the next start removes it and says so in the log; a released revision
// keeps its payload.
TEST_F(ReleaseOwnServerApacheTest, AnUnreleasedRevisionIsNeverServedAndTheStartRemovesWhatKilledReleasesLeft) {
  const TRevision released = NewRevision("R400");
  const TRevision unreleased = NewRevision("R401");
  ASSERT_FALSE(released.GUID.empty() || unreleased.GUID.empty());
  ASSERT_EQ(PostRelease(ClientZip(dir_, {{"Release.xml", ReleaseXML(released.GUID)}, {"Files/A/a.txt", "kept"}}))
                .Body,
            "OK")
      << Server().Diagnostics();
  // The leftovers, made as the server's account would have made them, and old enough.
  const std::string root = StoreRoot();
  const std::string leftZip = root + "/ItemRevisions/R401-1/R401-1.zip";
  const std::string preUpload = root + "/PreUploads/KILLEDRELEASE00001";
  const std::string partial = preUpload + "/ItemRevisions/" + unreleased.GUID + "/" + unreleased.GUID + ".zip";
  const std::string imageArea = root + "/Images/PreUploads/KILLEDRELEASE00001";
  const std::string empty = root + "/ItemRevisions/EMPTY-1";
  fs::create_directories(fs::path(leftZip).parent_path());
  fs::create_directories(fs::path(partial).parent_path());
  fs::create_directories(imageArea);
  fs::create_directories(empty);
  WriteFile(leftZip, ClientZip(dir_, {{"a.txt", "the bytes of a release that never committed"}}));
  WriteFile(partial, "PK\x03\x04 half of a copy");
  WriteFile(imageArea + "/i.png", "image");
  struct stat owner {};
  ASSERT_EQ(::stat(root.c_str(), &owner), 0);
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
  for (const std::string& top : {root + "/ItemRevisions/R401-1", root + "/PreUploads", root + "/Images/PreUploads", empty}) {
    std::error_code ec;
    std::vector<fs::path> all = {top};
    for (const auto& e : fs::recursive_directory_iterator(top, ec)) all.push_back(e.path());
    for (const fs::path& p : all) {
      if (::chown(p.c_str(), owner.st_uid, owner.st_gid) != 0) std::perror(p.c_str());
      fs::last_write_time(p, old, ec);
    }
  }

  // Never served: the redirect answers why, with no location (the caller's error: 404); the
  // released one is served.
  const THttpAnswer refused = Redirect(unreleased.GUID);
  EXPECT_EQ(refused.Status, 404) << refused.Head;
  EXPECT_EQ(refused.Header("Location"), "");
  EXPECT_EQ(refused.Body, "Item revision R401-1 has not been released.\r\n");
  const THttpAnswer served = Redirect(released.GUID);
  ASSERT_EQ(served.Status, 302) << served.Head << served.Body;
  EXPECT_EQ(Follow(served.Header("Location")).Status, 200);

  // The next start removes the leftovers and logs each, once it serves (the removal is no
  // part of what a caller waits for); the released payload stays.
  Server().Stop();
  ASSERT_TRUE(Server().Start()) << Server().Diagnostics();
  ASSERT_EQ(Server().Json("GetZEN_Languages", "{}").Status, 200);
  for (int i = 0; i < 6000 && Server().AppLogs().find("---- Removed what ended releases left in the store: ") ==
                                  std::string::npos;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(root + "/ItemRevisions/R401-1"));
  EXPECT_FALSE(fs::exists(preUpload));
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_TRUE(fs::exists(root + "/ItemRevisions/R400-1/R400-1.zip"));
  EXPECT_EQ(Redirect(released.GUID).Status, 302);
  EXPECT_EQ(Redirect(unreleased.GUID).Status, 404);
  const std::string logs = Server().AppLogs();
  EXPECT_NE(logs.find("Removed the payload of item revision \"R401-1\", which is not released,"), std::string::npos)
      << logs.substr(logs.size() > 4000 ? logs.size() - 4000 : 0);
  EXPECT_NE(logs.find("Removed the pre-upload area of an ended release"), std::string::npos);
  EXPECT_NE(logs.find("---- Removed what ended releases left in the store: "), std::string::npos);
  // The revision releases afterwards as any other.
  ASSERT_EQ(PostRelease(ClientZip(dir_, {{"Release.xml", ReleaseXML(unreleased.GUID)}, {"Files/B/b.txt", "b"}}))
                .Body,
            "OK");
  EXPECT_EQ(Redirect(unreleased.GUID).Status, 302);
}

// Releases under "IDSClient": a body is stored only for a caller whose session passed.
class ReleaseSessionApacheTest : public test_support::TIdentityServerTest {
 protected:
  void SetUp() override {
    std::string probe;
    QUARN_REQUIRE_REAL_PART(RunCommand("/usr/bin/python3 -c 'import zipfile'", probe) == 0) << probe;
    TIdentityServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string org = "0A0B0C0D-0000-4000-8000-00000000AC01";
    const std::string user = "0A0B0C0D-0000-4000-8000-00000000A001";
    Session = SeedSignedInUser(org, "Acme", user, "ann", "Ann");
    ASSERT_FALSE(Session.empty());
  }

  static THttpAnswer Post(const std::string& ATarget, const std::string& ABody) {
    return test_support::RequestLoopback(Server().Port, "POST", ATarget, "application/octet-stream", ABody);
  }

  std::string Session;
  TempDir dir_{"quarn-release-session-"};
};

TEST_F(ReleaseSessionApacheTest, ABodyWithoutAPassedSessionIsRefusedAndNothingStays) {
  const std::string guid = "0A0B0C0D-0000-4000-8000-0000000000F1";  // names no revision
  const std::string big = NoiseBytes(24 << 20);
  const std::string bound = "The release description with its session must come within the first 8388608 bytes "
                            "of the archive.";
  struct TCase {
    std::string Name;
    std::string Target;
    std::string Body;
    bool Refused;  // refused for the session (otherwise the release itself answers)
    std::string Answer;  // when not empty: the whole answer
    std::string Refusing = "no-such-session";  // the session refused
  };
  const std::string url = "/quarn/ReleaseItemRevision";
  const std::vector<TCase> cases = {
      {"bad session in the description", url,
       OrderedZip(dir_, {{"Release.xml", ReleaseXML(guid, "no-such-session")}, {"Files/A/big.bin", big}}), true, ""},
      {"no session in the description", url,
       OrderedZip(dir_, {{"Release.xml", ReleaseXML(guid, "")}, {"Files/A/big.bin", big}}), true, "", ""},
      {"description after the bound", url,
       OrderedZip(dir_, {{"Files/A/big.bin", big}, {"Release.xml", ReleaseXML(guid, Session)}}), true,
       cFailed + bound},
      {"no description", url, OrderedZip(dir_, {{"Files/A/big.bin", big}}), true, cFailed + bound},
      {"bad session in the URL", url + "?sessionhandle=no-such-session",
       OrderedZip(dir_, {{"Files/A/big.bin", big}, {"Release.xml", ReleaseXML(guid, Session)}}), true, ""},
      {"good session in the description", url,
       OrderedZip(dir_, {{"Release.xml", ReleaseXML(guid, Session)}, {"Files/A/big.bin", big}}), false, ""},
      {"good session in the URL, description last", url + "?sessionhandle=" + Session,
       OrderedZip(dir_, {{"Files/A/big.bin", big}, {"Release.xml", ReleaseXML(guid, Session)}}), false, ""},
  };
  // The session check's own message, as a web method meets it.
  const auto refusal = [](const std::string& ASession) {
    std::unique_ptr<TJSONObject> stranger =
        Answer(Server().Json("GetZEN_QuarnRecord", "{\"SessionHandle\":" + Quoted(ASession) + "}"));
    EXPECT_FALSE(Succeeded(*stranger)) << JSON::Stringify(*stranger);
    return JSONObjectToString(MethodResult(*stranger), "Message");
  };
  const std::string sessionRefused = refusal("no-such-session");
  ASSERT_FALSE(sessionRefused.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const THttpAnswer a = Post(c.Target, c.Body);
    EXPECT_EQ(a.Status, 200) << a.Head;
    ASSERT_EQ(a.Body.rfind(cFailed, 0), 0u) << a.Body;
    const std::string reason = a.Body.substr(cFailed.size());
    if (!c.Answer.empty()) {
      EXPECT_EQ(a.Body, c.Answer);
    } else if (c.Refused) {
      EXPECT_EQ(reason, refusal(c.Refusing));
    } else {
      // Past the session: the release itself finds no such revision.
      EXPECT_EQ(reason.find(bound), std::string::npos) << reason;
      EXPECT_NE(reason, sessionRefused) << reason;
    }
    EXPECT_EQ(FileCacheBytes(Server().Folder), 0u);
  }
  // The work folders were made where the count looked.
  EXPECT_TRUE(fs::is_directory(Server().Data + "/cache/_QuarnCache/FileCache"));
}

// Bodies whose unpacked or parsed form is many times their size, sent without a session
// that passes: refused before their cost is paid, with nothing left in the file cache.
TEST_F(ReleaseSessionApacheTest, BodiesThatInflateOrParseToMuchMoreAreRefusedWithoutASession) {
  const std::string guid = "0A0B0C0D-0000-4000-8000-0000000000F1";
  const std::string description = ReleaseXML(guid, "no-such-session");
  struct TCase {
    std::string Name;
    std::string Body;
    std::string Answer;
  };
  const std::vector<TCase> releases = {
      // About 1 MB that unpacks to 1 GB.
      {"a description of 1 GB", test_support::InflatingZip({{"Release.xml", description, 1u << 30, true}}),
       cFailed + "The release description Release.xml is larger than the 1048576 bytes allowed."},
      // About 8 MB of one entry of zeros whose end only inflating finds.
      {"8 MB of one streamed entry of zeros",
       test_support::InflatingZip({{"Files/zeros.bin", "", uint64_t(4000) << 20, true},
                                   {"Files/more.bin", "", uint64_t(4000) << 20, true},
                                   {"Release.xml", description, 0, true}}),
       cFailed + "The release description with its session must be readable from the start of the archive: the "
                 "entries before it inflate to more than 33554432 bytes."},
  };
  for (const auto& c : releases) {
    SCOPED_TRACE(c.Name);
    const THttpAnswer a = Post("/quarn/ReleaseItemRevision", c.Body);
    EXPECT_EQ(a.Status, 200) << a.Head;
    EXPECT_EQ(a.Body, c.Answer);
    EXPECT_EQ(FileCacheBytes(Server().Folder), 0u);
  }

  // Web-method bodies: parsed within a small fixed budget unless their session passes.
  const std::string anonymous =
      "The request is too large to be read: its parsed form would take more than the 8388608 bytes allowed for it.";
  const auto repeated = [](const std::string& APiece, size_t ACount) {
    std::string text;
    text.reserve(APiece.size() * ACount);
    for (size_t i = 0; i < ACount; ++i) text += APiece;
    return text;
  };
  const auto envelope = [](const std::string& AContent, const std::string& ASession) {
    return "<?xml version=\"1.0\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
           "<soap:Body><GetZEN_Folders><Filter>HRID = 'none'</Filter>" + AContent + "<SessionHandle>" + ASession +
           "</SessionHandle></GetZEN_Folders></soap:Body></soap:Envelope>";
  };
  const std::string elements = repeated("<a/>", 4 << 20);  // 16 MB
  const std::string numbers = repeated("1,", 8 << 20);     // 16 MB
  const THttpAnswer soap = Server().Soap(envelope("<Padding>" + elements + "</Padding>", "no-such-session"));
  EXPECT_NE(soap.Body.find(anonymous), std::string::npos) << soap.Body.substr(0, 600);
  const THttpAnswer json =
      Server().Json("GetZEN_Folders", "{\"Padding\":[" + numbers + "1],\"SessionHandle\":\"no-such-session\"}");
  EXPECT_NE(json.Body.find(anonymous), std::string::npos) << json.Body.substr(0, 600);
  // A signed-in caller's body of the same size is read: its members beyond the method's are
  // left alone.
  const std::string labels = repeated("<Label>a label of a padding element</Label>", 1 << 17);  // 5.5 MB
  const THttpAnswer signedIn = Server().Soap(envelope("<Padding>" + labels + "</Padding>", Session));
  EXPECT_EQ(signedIn.Body.find("too large to be read"), std::string::npos) << signedIn.Body.substr(0, 600);
  EXPECT_NE(signedIn.Body.find("GetZEN_FoldersResponse"), std::string::npos) << signedIn.Body.substr(0, 600);
  const THttpAnswer anonymousLabels = Server().Soap(envelope("<Padding>" + labels + "</Padding>", "no-such-session"));
  EXPECT_NE(anonymousLabels.Body.find(anonymous), std::string::npos) << anonymousLabels.Body.substr(0, 600);
}

}  // namespace
}  // namespace quarn
