// What the server answers while its MariaDB store is gone or refuses it, through the launched
// server (the launcher, real Apache and mod_quarn) on a private MariaDB server that the tests
// kill or that refuses the server's account: every path that reaches the store (the object web
// methods in JSON and SOAP, scripts and background scripts, releases, uploads, the parameter
// lookup, downloads) says what happened in the server's own words (the database unavailable,
// or that the server could not connect to it) and never a driver's or an engine's text, which
// stays in the log; a route with a status of its own (the lookup, the download redirect, the
// release upload) answers the database unavailable 503, and a release keeps nothing; a start
// on a database that refuses stops with the reason; and the answers are normal again once the
// database is back.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/SystemXML.h"
#include "base/pvx_json.h"
#include "data/pvx_ZeosConnector.h"
#include "data/zen_DataSource.h"
#include "domain/zen_Requests.h"
#include "hosts/apache/ChildRecord.h"
#include "server/SystemServerEntry.h"
#include "tests/mariadb/MariaDBTestServer.h"
#include "tests/support/ChildEnd.h"
#include "tests/support/ClientZip.h"
#include "tests/support/LaunchedServer.h"
#include "tests/support/LaunchedStores.h"
#include "tests/support/MariaDBStoreAccount.h"
#include "tests/support/LaunchedServerTest.h"
#include "tests/support/RealPart.h"
#include "tests/support/ShippedObjects.h"
#include "tests/support/TestFiles.h"
#include "tests/support/WebMethodAnswers.h"

namespace quarn {
namespace {

// It kills the database server and starts it again: on a server of its own.
const bool gOwnServer = KeepOwnMariaDBServer({"DatabaseGoneApacheTest.*"});

[[maybe_unused]] ::testing::Environment* const gMariaDB = RegisterMariaDBTestEnvironment();

using test_support::Answer;
using test_support::ClientZip;
using test_support::Field;
using test_support::Records;
using test_support::RequestLoopback;
using test_support::RunCommand;
using test_support::Succeeded;
using test_support::TempDir;
using test_support::THttpAnswer;
using test_support::TLaunchedServer;
using test_support::WriteFile;
using namespace test_support::shipped;

// A driver's or an engine's words (its exception's class, its own message), or the data
// source's bare invalid-connection text, which says nothing of what happened.
std::string DriversWords(const std::string& AText) {
  for (const char* raw : {"EZSQLException", "EFirebirdError", "EPVXException", "EDataConnectionFailure", "Exception - ",
                          "Invalid connection to", "Cannot connect to MySQL", "Lost connection", "gone away",
                          "Can't connect", "Access denied", "Failed ping", "Timeout expired"})
    if (AText.find(raw) != std::string::npos) return raw;
  return {};
}

// One call of a path that reaches the store, and its answer.
struct TPath {
  std::string Name;
  std::function<THttpAnswer()> Call;
  // The answer must say this sentence (it fails); empty: it may succeed (the path needs no
  // store, as an image upload under access control "None"), but says no driver's words.
  bool MustFail = true;
};

class DatabaseGoneApacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_REAL_PART(test_support::LaunchedServerBuilt()) << "the launcher or mod_quarn is not built";
    std::string probe;
    QUARN_REQUIRE_REAL_PART(RunCommand("/usr/bin/python3 -c 'import zipfile'", probe) == 0) << probe;
    TMariaDBTestServer& db = Database();
    QUARN_REQUIRE_REAL_PART(db.Start()) << "no MariaDB server: " << db.StartError();
    account_ = test_support::CreateMariaDBStoreAccount(db, "quarn_gone", 'g');
    server_ = std::make_unique<TLaunchedServer>();
  }
  void TearDown() override {
    if (server_) server_->Stop();
    TMariaDBTestServer& db = Database();
    if (!db.Running()) {
      EXPECT_TRUE(db.Restart()) << db.StartError();
    }
  }

  static TMariaDBTestServer& Database() { return TMariaDBTestServer::Shared(); }
  // Another client's transaction that has run AStatement (a row kept FOR UPDATE, a row
  // changed) and holds what it took until the test ends it; undone whatever fails.
  struct THeldTransaction {
    std::unique_ptr<TZConnection> Session;
    THeldTransaction(THeldTransaction&&) = default;
    explicit THeldTransaction(std::unique_ptr<TZConnection> ASession) : Session(std::move(ASession)) {}
    ~THeldTransaction() {
      try {
        if (Session && Session->InTransaction()) Session->Rollback();
      } catch (const std::exception&) {
      }
    }
  };
  THeldTransaction HoldInATransaction(const std::string& AStatement) {
    THeldTransaction held(CreateZeosConnection("mysql", Database().Location(), Database().User(),
                                               Database().Password(), account_.Database));
    held.Session->StartTransaction();
    held.Session->ExecuteDirect(AStatement);
    return held;
  }
  // Waits (a bounded number of looks) until a statement sleeps in the trigger the test planted
  // ("SET @slept = SLEEP(600)"), then kills mariadbd; false when none came to sleep in it.
  static bool KillOnceATriggerSleeps() {
    for (int round = 0; round < 3000; ++round) {
      if (!Database()
               .QueryAsRoot("SELECT ID FROM information_schema.PROCESSLIST WHERE INFO = 'SET @slept = SLEEP(600)'")
               .empty()) {
        Database().Kill();
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  TLaunchedServer& Server() const { return *server_; }

  // The settings the launcher writes, with the MariaDB store in place of the embedded one:
  // its [DataSource] as given (the password left out when APassword is false).
  void Configure(bool APassword = true) {
    test_support::WriteLaunchedSettings(*server_);
    std::string settings = server_->Settings();
    account_.Location = Database().Location();
    std::string section = account_.DataSourceSection(APassword);
    section.insert(section.size() - 1, extraSettings_);
    ASSERT_TRUE(test_support::ReplaceDataSourceSection(settings, section)) << settings;
    WriteFile(server_->Folder + "/LocalQuarn.ini", settings);
  }

  // Started on MariaDB (with the launcher's further options AArguments), with a folder, an item
  // whose revision can be released and a revision parameter for the lookup.
  void StartWithStore(const std::vector<std::string>& AArguments = {}) {
    Configure();
    server_->ExtraArguments = AArguments;
    ASSERT_TRUE(server_->Start()) << server_->Diagnostics();
    std::unique_ptr<TJSONObject> folder = Answer(Server().Json(
        "AddZEN_Folders", "{\"Records\":[{\"HRID\":\"Gone\",\"FolderTypeGUID\":\"" + std::string(cGenericFolderType) +
                              "\"}]}"));
    ASSERT_TRUE(Succeeded(*folder)) << JSON::Stringify(*folder);
    folder_ = test_support::FirstGUID(*folder);
    std::unique_ptr<TJSONObject> item = Answer(Server().Json(
        "AddZEN_Items", "{\"Records\":[{\"HRID\":\"GoneItem\",\"FolderGUID\":\"" + folder_ +
                            "\",\"ContentTypeGUID\":\"" + cComponentType + "\",\"LifeCycleDefinitionGUID\":\"" +
                            cLifeCycle + "\",\"RevisionNamingSchemeGUID\":\"" + cNumericScheme +
                            "\",\"Revisions\":[{\"RevisionId\":\"1\",\"RevisionIdLevels\":[\"1\"]}]}]}"));
    ASSERT_TRUE(Succeeded(*item)) << JSON::Stringify(*item);
    const std::string itemGUID = test_support::FirstGUID(*item);
    std::unique_ptr<TJSONObject> revisions =
        Answer(Server().Json("GetZEN_ItemRevisions", "{\"Filter\":\"ItemGUID = '" + itemGUID + "'\"}"));
    ASSERT_EQ(Records(*revisions).Count(), 1) << JSON::Stringify(*revisions);
    revision_ = Field(Records(*revisions), 0, "GUID");
    std::unique_ptr<TJSONObject> states = Answer(Server().Json("GetZEN_LifeCycleStates", "{}"));
    for (int i = 0; i < Records(*states).Count(); ++i)
      if (Field(Records(*states), i, "HRID") == "Released") released_ = Field(Records(*states), i, "GUID");
    ASSERT_FALSE(released_.empty()) << JSON::Stringify(*states);
    // Every path once while the database answers: statements prepared, connections pooled.
    for (const TPath& path : Paths()) {
      const THttpAnswer answer = path.Call();
      ASSERT_NE(answer.Status, 0) << path.Name;
      EXPECT_EQ(DriversWords(answer.Body), "") << path.Name << ": " << answer.Body;
    }
  }

  std::string Script(const std::string& AHRID) const {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ExecuteScript><SessionHandle>local</SessionHandle>"
           "<AtomicGroups><Group><HRID>g</HRID><Commands><Command><Operation>AddZEN_Folders</Operation><Records>"
           "<ZEN_Folder><HRID>" + AHRID + "</HRID><FolderTypeGUID>" + cGenericFolderType +
           "</FolderTypeGUID><ParentFolderGUID>" + folder_ +
           "</ParentFolderGUID></ZEN_Folder></Records></Command></Commands></Group></AtomicGroups></ExecuteScript>\n";
  }
  THttpAnswer Post(const std::string& ATarget, const std::string& ABody, const std::string& AType) const {
    return RequestLoopback(Server().Port, "POST", ATarget, AType, ABody);
  }

  // Every path that reaches the store, as a client calls it.
  std::vector<TPath> Paths() {
    const std::string folders = "{\"Filter\":\"GUID = '" + folder_ + "'\"}";
    const std::string soap =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/"
        "envelope/\"><soap:Body><GetZEN_Folders><Filter>GUID = '" + folder_ +
        "'</Filter></GetZEN_Folders></soap:Body></soap:Envelope>";
    const std::string release =
        "<?xml version=\"1.0\"?>\n<ReleaseItemRevision><ReleaseInfo><ItemRevisionGUID>" + revision_ +
        "</ItemRevisionGUID><SessionHandle>local</SessionHandle><UpdateItemRevision><ZEN_ItemRevision><GUID>" +
        revision_ + "</GUID><LifeCycleStateGUID>" + released_ +
        "</LifeCycleStateGUID></ZEN_ItemRevision></UpdateItemRevision></ReleaseInfo></ReleaseItemRevision>\n";
    const std::string lookup = "ParamName=Part%20No.&ParamValue=PN-1&FunctionName=cb&SessionID=local";
    ++serial_;
    const std::string n = std::to_string(serial_);
    return {
        {"GetZEN_Folders", [=, this] { return Server().Json("GetZEN_Folders", folders); }},
        {"GetZEN_ItemCount", [=, this] { return Server().Json("GetZEN_ItemCount", "{\"Filter\":\"\"}"); }},
        {"AddZEN_Folders",
         [=, this] {
           return Server().Json("AddZEN_Folders", "{\"Records\":[{\"HRID\":\"GA" + n + "\",\"FolderTypeGUID\":\"" +
                                                      cGenericFolderType + "\",\"ParentFolderGUID\":\"" + folder_ +
                                                      "\"}]}");
         }},
        {"UpdateZEN_Folders",
         [=, this] {
           return Server().Json("UpdateZEN_Folders", "{\"Records\":[{\"GUID\":\"" + folder_ +
                                                         "\",\"HRID\":\"Gone\",\"FolderTypeGUID\":\"" +
                                                         cGenericFolderType + "\",\"Description\":\"d" + n + "\"}]}");
         }},
        {"DeleteZEN_Folders",
         [=, this] {
           return Server().Json("DeleteZEN_Folders", "{\"GUIDList\":[\"0A1B2C3D-0000-4000-8000-00000000000" +
                                                         std::to_string(serial_ % 10) + "\"]}");
         }},
        {"GetZEN_AsyncScriptTask",
         [=, this] {
           return Server().Json("GetZEN_AsyncScriptTask",
                                "{\"SessionHandle\":\"local\",\"TaskGUID\":\"0A1B2C3D-0000-4000-8000-000000000001\"}");
         }},
        {"SOAP GetZEN_Folders", [=, this] { return Server().Soap(soap); }},
        {"ExecuteScript",
         [=, this] {
           return Post("/quarn/ExecuteScript", ClientZip(dir_, {{"ExecuteScript.xml", Script("GS" + n)}}),
                       "application/zip");
         }},
        {"ExecuteScriptAsync",
         [=, this] {
           return Post("/quarn/ExecuteScriptAsync?SessionID=local",
                       ClientZip(dir_, {{"ExecuteScript.xml", Script("GB" + n)}}), "application/zip");
         }},
        {"ReleaseItemRevision",
         [=, this] {
           return Post("/quarn/ReleaseItemRevision",
                       ClientZip(dir_, {{"Release.xml", release}, {"Files/Docs/a.bin", std::string(500, 'r')}}),
                       "application/octet-stream");
         }},
        {"UploadImage",
         [=, this] {
           return Post("/quarn/UploadImage?sessionhandle=local&key=gone" + n + ".png",
                       std::string("\x89PNG\r\n\x1a\n", 8) + std::string(200, 'i'), "application/octet-stream");
         },
         false},
        {"GetItemByParam", [=, this] { return Server().Get("/quarn/GetItemByParam?" + lookup); }},
        {"GetItemByParam2", [=, this] { return Server().Get("/quarn/GetItemByParam2?" + lookup); }},
        {"DownloadRevision",
         [=, this] { return Server().Get("/quarn/DownloadRevision?SessionID=local&RevisionGUID=" + revision_); }},
    };
  }

  // Calls every path: each answer says ASentence where it must fail, and no driver's words
  // anywhere; a script's group and each of its commands say the sentence too.
  void ExpectEveryPathSays(const std::string& ASentence) {
    for (const TPath& path : Paths()) {
      SCOPED_TRACE(path.Name);
      const THttpAnswer answer = path.Call();
      ASSERT_NE(answer.Status, 0) << "no answer";
      EXPECT_EQ(DriversWords(answer.Body), "") << answer.Body.substr(0, 2000);
      if (!path.MustFail) continue;
      EXPECT_NE(answer.Body.find(ASentence), std::string::npos) << answer.Status << " " << answer.Body.substr(0, 2000);
      // A write the database could not do now says so as the call's own message, in one form
      // whether the database is gone or busy (each record keeps the context of its step).
      const bool tryAgain = ASentence == cDatabaseUnavailableMessage || ASentence == cDatabaseBusyMessage;
      if (tryAgain && (path.Name == "AddZEN_Folders" || path.Name == "UpdateZEN_Folders" ||
                       path.Name == "DeleteZEN_Folders")) {
        std::unique_ptr<TJSONObject> written = JSON::Parse(answer.Body);
        ASSERT_TRUE(written) << answer.Body;
        EXPECT_EQ(JSONObjectToString(test_support::MethodResult(*written), "Message"), ASentence) << answer.Body;
      }
      if (path.Name == "ExecuteScript") {
        TXMLDocument document;
        document.SetValue(answer.Body);
        const TXMLElement* groups = document.Children("AtomicGroups");
        ASSERT_TRUE(groups && groups->ChildCount() == 1) << answer.Body;
        EXPECT_EQ(groups->ChildByIndex(0)->ChildData("Message"), ASentence) << answer.Body;
        const TXMLElement* commands = groups->ChildByIndex(0)->Children("Commands");
        ASSERT_TRUE(commands && commands->ChildCount() == 1) << answer.Body;
        const TXMLElement* result = commands->ChildByIndex(0)->Children("MethodResult");
        ASSERT_TRUE(result) << answer.Body;
        EXPECT_EQ(result->ChildData("Message"), ASentence) << answer.Body;
      }
      // The lookup calls no function, and the download redirect has nothing to send on to:
      // each answers what happened, as a status the client sees (the database unavailable is
      // one to try again later, never the caller's fault).
      const int status = ASentence == cDatabaseUnavailableMessage || ASentence == cDatabaseBusyMessage ? 503 : 500;
      if (path.Name.rfind("GetItemByParam", 0) == 0) {
        EXPECT_EQ(answer.Body, ASentence);
        EXPECT_EQ(answer.Status, status);
      }
      if (path.Name == "DownloadRevision") {
        EXPECT_EQ(answer.Body, ASentence + "\r\n");
        EXPECT_EQ(answer.Status, status);
      }
      // The uploads answer their text with status 200, but 503 where it may be sent again.
      if (path.Name == "ReleaseItemRevision") {
        EXPECT_EQ(answer.Body.substr(answer.Body.rfind('\n') + 1), ASentence);
        EXPECT_EQ(answer.Status, status == 503 ? 503 : 200);
      }
    }
  }

  // Every line of the log that tells of a statement cut behind another session says what
  // happened in the server's words: the client library's words for the link this server cut
  // (a link lost, a server gone away) are not among them.
  static void ExpectBusyLinesSayWhatHappened(const std::string& ALogs) {
    int busy = 0;
    std::istringstream in(ALogs);
    for (std::string line; std::getline(in, line);) {
      if (line.find("behind another session") == std::string::npos) continue;
      ++busy;
      const std::string first = line.substr(0, line.find("\\n"));
      EXPECT_EQ(first.find("Lost connection"), std::string::npos) << first;
      EXPECT_EQ(first.find("gone away"), std::string::npos) << first;
    }
    EXPECT_GT(busy, 0) << "no line tells of a statement cut behind another session";
  }

  // Normal answers within a bounded number of rounds: a read and an add succeed.
  bool BackToNormal() {
    for (int round = 0; round < 600; ++round) {
      std::unique_ptr<TJSONObject> read =
          JSON::Parse(Server().Json("GetZEN_Folders", "{\"Filter\":\"GUID = '" + folder_ + "'\"}").Body);
      std::unique_ptr<TJSONObject> add = JSON::Parse(
          Server()
              .Json("AddZEN_Folders", "{\"Records\":[{\"HRID\":\"GN" + std::to_string(round) +
                                          "\",\"FolderTypeGUID\":\"" + cGenericFolderType +
                                          "\",\"ParentFolderGUID\":\"" + folder_ + "\"}]}")
              .Body);
      if (read && add && Succeeded(*read) && Records(*read).Count() == 1 && Succeeded(*add)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Ends every connection the server's account holds (the pool's idle ones included).
  void EndServersConnections() {
    for (const std::string& id : Database().QueryAsRoot(
             "SELECT ID FROM information_schema.PROCESSLIST WHERE USER = '" + account_.User + "'")) {
      try {
        Database().ExecuteAsRoot("KILL " + id);
      } catch (const std::exception&) {
      }
    }
  }

  // The files of the file store outside its top folder AExcept ("Images"), by their paths
  // in it.
  std::vector<std::string> StoredFilesBeside(const std::string& AExcept) const {
    namespace fs = std::filesystem;
    const fs::path top = Server().Data + "/Data/Files";
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const std::string path = fs::relative(it->path(), top, ec).string();
      if (it->is_regular_file() && path.rfind(AExcept + "/", 0) != 0) found.push_back(path);
    }
    return found;
  }

  std::unique_ptr<TLaunchedServer> server_;
  // More lines of the [DataSource] section ("Key=value\n" each).
  std::string extraSettings_;
  // A short call bound, so that a statement behind another session's lock is cut soon, and a
  // generous bound for the question whether the server answers at all, which it does: a busy
  // machine's slow log-in is no cause to call it unavailable. (The frozen server's tests keep
  // the default, so that they are told soon.)
  static constexpr const char* cBusySettings = "CallSeconds=2\nProbeSeconds=120\n";
  TempDir dir_{"quarn-gone-apache-"};
  test_support::TMariaDBStoreAccount account_;
  std::string folder_, revision_, released_;
  int serial_ = 0;
};

// mariadbd killed: every path says that the database is unavailable, nothing names the
// driver, and once the server is started again the answers are normal without a restart.
TEST_F(DatabaseGoneApacheTest, EveryPathSaysTheDatabaseIsUnavailableWhileItIsGone) {
  StartWithStore();
  const std::vector<std::string> stored = StoredFilesBeside("Images");
  Database().Kill();
  // Twice: the connections the pool held are found broken, then new ones cannot be made.
  ExpectEveryPathSays(std::string(cDatabaseUnavailableMessage));
  ExpectEveryPathSays(std::string(cDatabaseUnavailableMessage));
  // Nothing of the releases was kept: beside the images uploaded (which need no row under
  // "None") the store holds what it held before.
  EXPECT_EQ(StoredFilesBeside("Images"), stored);
  ASSERT_TRUE(Database().Restart()) << Database().StartError();
  EXPECT_TRUE(BackToNormal()) << Server().Diagnostics();
  // The engine's own reason is in the application's log.
  EXPECT_NE(Server().AppLogs().find("Cannot connect to MySQL at " + Database().Location()), std::string::npos);
}

// mariadbd killed and every path called round after round: the log of the outage holds each
// place's failure with its reason once, and again at most once an interval for each place and
// reason; a script's group or a release that meets the database gone adds no line per call.
TEST_F(DatabaseGoneApacheTest, WhileItIsGoneEachPlaceIsLoggedOnceAnIntervalNotOnceACall) {
  StartWithStore();
  const std::size_t logged = Server().AppLogs().size();
  Database().Kill();
  const auto began = std::chrono::steady_clock::now();
  constexpr int cRounds = 6;
  for (int round = 0; round < cRounds; ++round) {
    for (const TPath& path : Paths()) {
      SCOPED_TRACE(path.Name);
      ASSERT_NE(path.Call().Status, 0) << "no answer";
    }
  }
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  // A place and reason may come back once for each 10 s interval the calls took.
  const long allowed = 2 + took.count() / 10;
  const std::string text = Server().AppLogs().substr(logged);
  std::map<std::string, int> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const std::size_t error = line.find(": ERROR ");
    if (error == std::string::npos) continue;
    std::string key = line.substr(error + 8);
    // A line's first part names the place and reason; the web method's exception says its
    // reason in its second.
    const std::size_t reason = key.find(" exception details:") < 40 ? key.find("|_MESSAGE") : 0;
    key = key.substr(0, key.find("\\n", reason == std::string::npos ? 0 : reason));
    const std::size_t more = key.find(" for the same reason in the last ");
    if (more != std::string::npos) {
      const std::size_t open = key.rfind('(', more), close = key.find(") ", more);
      if (open != std::string::npos && close != std::string::npos) key.erase(open, close + 2 - open);
    }
    std::string shape;
    for (char c : key) {
      if (std::isdigit(static_cast<unsigned char>(c))) {
        if (shape.empty() || shape.back() != '#') shape += '#';
      } else {
        shape += c;
      }
    }
    ++lines[shape];
  }
  for (const auto& [line, count] : lines) {
    EXPECT_LE(count, allowed) << count << " lines in " << took.count() << " s of " << cRounds
                              << " rounds: " << line;
  }
  ASSERT_TRUE(Database().Restart()) << Database().StartError();
  EXPECT_TRUE(BackToNormal()) << Server().Diagnostics();
}

// An add of several folders that the database fails part way: mariadbd killed while the third
// one's insert waits in a trigger. Outside a group each record is committed by itself, so the
// answer says what was stored: the first two keep their success and GUID, and are there once
// the database is back; the others say the database was unavailable and are not there; the
// call's own message says how many were written, and never that nothing was changed.
TEST_F(DatabaseGoneApacheTest, AnAddTheDatabaseFailsPartWaySaysWhatWasStored) {
  StartWithStore();
  Database().ExecuteAsRoot("CREATE TRIGGER " + account_.Database +
                           ".quarn_gone_wait BEFORE INSERT ON " + account_.Database +
                           ".ZEN_Folder FOR EACH ROW BEGIN IF NEW.HRID = 'Part3' THEN SET @slept = SLEEP(600); "
                           "END IF; END");
  std::string records;
  for (int i = 1; i <= 5; ++i)
    records += std::string(i > 1 ? "," : "") + "{\"HRID\":\"Part" + std::to_string(i) + "\",\"FolderTypeGUID\":\"" +
               cGenericFolderType + "\",\"ParentFolderGUID\":\"" + folder_ + "\"}";
  THttpAnswer answer;
  std::thread add([&] { answer = Server().Json("AddZEN_Folders", "{\"Records\":[" + records + "]}"); });
  // The third insert waits in its trigger (which runs as its definer, root): then the server
  // goes.
  const bool waiting = KillOnceATriggerSleeps();
  add.join();
  ASSERT_TRUE(waiting) << "the third insert never waited in its trigger: " << answer.Body;
  std::unique_ptr<TJSONObject> added = Answer(answer);
  const TJSONObject& result = test_support::MethodResult(*added);
  const std::string message = JSONObjectToString(result, "Message");
  EXPECT_EQ(JSONObjectToBoolean(result, "Success"), 0) << answer.Body;
  EXPECT_EQ(message, "2 of the 5 records were written and the others were not: each record's result says "
                     "whether it was, and why not.")
      << answer.Body;
  EXPECT_EQ(message.find("nothing was changed"), std::string::npos) << answer.Body;
  const TJSONValue* results = result.Field("Results");
  ASSERT_TRUE(results && results->Kind() == TJSONKind::jsList && results->AsList().Count() == 5) << answer.Body;
  std::vector<std::string> stored;
  for (int i = 0; i < 5; ++i) {
    const TJSONObject& one = results->AsList().Items()[static_cast<size_t>(i)]->AsObject();
    SCOPED_TRACE(i);
    if (i < 2) {
      EXPECT_EQ(JSONObjectToBoolean(one, "Success"), 1) << answer.Body;
      EXPECT_TRUE(IsValidGUID(JSONObjectToString(one, "GUID"))) << answer.Body;
      stored.push_back(JSONObjectToString(one, "GUID"));
    } else {
      EXPECT_EQ(JSONObjectToBoolean(one, "Success"), 0) << answer.Body;
      EXPECT_EQ(JSONObjectToString(one, "Message"), cDatabaseUnavailableMessage) << answer.Body;
    }
  }
  ASSERT_TRUE(Database().Restart()) << Database().StartError();
  ASSERT_TRUE(BackToNormal()) << Server().Diagnostics();
  std::unique_ptr<TJSONObject> read = Answer(Server().Json(
      "GetZEN_Folders", "{\"Filter\":\"ParentFolderGUID = '" + folder_ + "' AND HRID LIKE 'Part%'\"}"));
  ASSERT_TRUE(Succeeded(*read)) << JSON::Stringify(*read);
  std::vector<std::string> found;
  for (int i = 0; i < Records(*read).Count(); ++i) found.push_back(Field(Records(*read), i, "GUID"));
  std::sort(found.begin(), found.end());
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(found, stored) << JSON::Stringify(*read);
}

// mariadbd frozen (SIGSTOP) from its making, and going on again (SIGCONT) at Continue or at
// its end, whatever failed meanwhile.
class TFrozenDatabase {
 public:
  explicit TFrozenDatabase(pid_t APid) : FPid(APid) {
    FStopped = ::kill(APid, SIGSTOP) == 0 && test_support::WaitUntilStopped(APid, std::chrono::seconds(60));
  }
  ~TFrozenDatabase() { Continue(); }
  TFrozenDatabase(const TFrozenDatabase&) = delete;
  TFrozenDatabase& operator=(const TFrozenDatabase&) = delete;
  bool Stopped() const { return FStopped; }
  bool Continue() const { return ::kill(FPid, SIGCONT) == 0; }

 private:
  pid_t FPid;
  bool FStopped = false;
};

// What callers sent the database server on APort that it has not taken up yet (a server that
// was stopped takes up nothing): its ends of loopback connections with bytes waiting (the
// statements of pooled connections), and the connections waiting to be accepted (new ones).
int UnreadStatements(int APort) {
  int count = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      const size_t colon = local.rfind(':'), split = queues.find(':');
      if (colon == std::string::npos || split == std::string::npos) continue;
      if (std::stoi(local.substr(colon + 1), nullptr, 16) != APort) continue;
      const unsigned long waiting = std::stoul(queues.substr(split + 1), nullptr, 16);
      constexpr const char* cListening = "0A";  // a listening socket's queue: connections to accept
      count += state == cListening ? static_cast<int>(waiting) : (waiting > 0 ? 1 : 0);
    }
  }
  return count;
}

// A script whose groups release a revision each, with mariadbd killed while its first group's
// insert waits in a trigger: every later group's release meets the database gone on the
// script's own connection. The release's record of the work in progress is one place like any
// other: its failure is logged with the reason once, then at most once an interval, never once
// for each group.
TEST_F(DatabaseGoneApacheTest, AScriptsReleasesMeetingTheDatabaseGoneAreLoggedOnceAnInterval) {
  StartWithStore();
  Database().ExecuteAsRoot("CREATE TRIGGER " + account_.Database +
                           ".quarn_gone_wait_release BEFORE INSERT ON " + account_.Database +
                           ".ZEN_Folder FOR EACH ROW BEGIN IF NEW.HRID = 'RelWait' THEN SET @slept = SLEEP(600); "
                           "END IF; END");
  constexpr int cReleases = 30;
  std::string script = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ExecuteScript><SessionHandle>local</SessionHandle>"
                       "<AtomicGroups><Group><HRID>w</HRID><Commands><Command><Operation>AddZEN_Folders</Operation>"
                       "<Records><ZEN_Folder><HRID>RelWait</HRID><FolderTypeGUID>" + std::string(cGenericFolderType) +
                       "</FolderTypeGUID><ParentFolderGUID>" + folder_ +
                       "</ParentFolderGUID></ZEN_Folder></Records></Command></Commands></Group>";
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < cReleases; ++i) {
    const std::string n = std::to_string(i);
    script += "<Group><HRID>r" + n + "</HRID><Commands><Command><Operation>ReleaseZEN_ItemRevisions</Operation>"
              "<Records><ReleaseInfo><ItemRevisionGUID>" + revision_ + "</ItemRevisionGUID><DataFolder>P" + n +
              "</DataFolder><ReleaseNote>r</ReleaseNote><UpdateItemRevision><ZEN_ItemRevision><GUID>" + revision_ +
              "</GUID><LifeCycleStateGUID>" + released_ +
              "</LifeCycleStateGUID></ZEN_ItemRevision></UpdateItemRevision></ReleaseInfo></Records></Command>"
              "</Commands></Group>";
    files.push_back({"P" + n + "/Docs/d.txt", "payload " + n});
  }
  script += "</AtomicGroups></ExecuteScript>\n";
  files.insert(files.begin(), {"ExecuteScript.xml", script});
  const std::size_t logged = Server().AppLogs().size();
  const auto began = std::chrono::steady_clock::now();
  THttpAnswer answer;
  std::thread run([&] { answer = Post("/quarn/ExecuteScript", ClientZip(dir_, files), "application/zip"); });
  const bool waiting = KillOnceATriggerSleeps();
  run.join();
  ASSERT_TRUE(waiting) << "the first group never waited in its trigger: " << answer.Body.substr(0, 2000);
  ASSERT_NE(answer.Status, 0) << "no answer";
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  const long allowed = 2 + took.count() / 10;
  const std::string text = Server().AppLogs().substr(logged);
  const auto count = [&](const std::string& AWords) {
    long found = 0;
    for (std::size_t at = text.find(AWords); at != std::string::npos; at = text.find(AWords, at + 1)) ++found;
    return found;
  };
  for (const std::string words : {"The record of the releases in progress could not be written",
                                  "ZEN_ReleaseInProgress could not be checked"}) {
    EXPECT_LE(count(words), allowed) << count(words) << " lines in " << took.count() << " s for " << cReleases
                                     << " groups: " << words;
  }
  ASSERT_TRUE(Database().Restart()) << Database().StartError();
  EXPECT_TRUE(BackToNormal()) << Server().Diagnostics();
}

// The server's sessions ended again and again (every 0.3 s) while four callers add and read:
// one outage in the log. Each place and reason gets a line an interval at most (a read whose
// link was dropped and read again, a rollback after a failed commit, an add's failed insert,
// the web method's own line of an add whose commit lost its link),
// and "The database answers again" is said once at most. The ends are the fault put in, paced
// so that callers meet it between them; the bound on lines follows the time the run took.
TEST_F(DatabaseGoneApacheTest, SessionsEndedAgainAndAgainAreOneOutageInTheLog) {
  StartWithStore();
  const std::size_t logged = Server().AppLogs().size();
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0};
  std::vector<std::thread> callers;
  for (int k = 0; k < 4; ++k)
    callers.emplace_back([&, k] {
      for (int i = 0; !stop && i < 100000; ++i, ++calls) {
        if (i % 2)
          Server().Json("AddZEN_Folders", "{\"Records\":[{\"HRID\":\"FL" + std::to_string(k) + "-" + std::to_string(i) +
                                              "\",\"FolderTypeGUID\":\"" + cGenericFolderType + "\"}]}");
        else
          Server().Json("GetZEN_Folders", "{\"Filter\":\"GUID = '" + folder_ + "'\"}");
      }
    });
  const auto began = std::chrono::steady_clock::now();
  for (int round = 0; round < 60; ++round) {
    EndServersConnections();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  stop = true;
  for (auto& t : callers) t.join();
  const long took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
  ASSERT_TRUE(BackToNormal()) << Server().Diagnostics();
  const std::string text = Server().AppLogs().substr(logged);
  std::map<std::string, long> places;  // a line's words up to its first bracket or dash
  long lines = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const std::size_t level = line.find(": ERROR ") != std::string::npos ? line.find(": ERROR ") : line.find(": WARN  ");
    if (level == std::string::npos) continue;
    ++lines;
    ++places[line.substr(level + 8, std::min<std::size_t>(50, line.size() - level - 8))];
  }
  std::string counted;
  for (const auto& [place, n] : places) counted += std::to_string(n) + " x " + place + "\n";
  // The places below the web methods: a line for each reason an interval at most (two reasons
  // a place: the link lost during a statement, or gone before it).
  const long allowed = 2 + took / 10;
  for (const std::string place : {"The database server dropped the link of a read",
                                  "Rolling back a transaction whose commit failed", "TDataConnection_MySql.AddObject",
                                  "Add ZEN_Folder"}) {
    long n = 0;
    for (const auto& [line, count] : places)
      if (line.rfind(place.substr(0, std::min<std::size_t>(place.size(), 50)), 0) == 0) n += count;
    EXPECT_LE(n, 2 * allowed) << place << " in " << took << " s for " << calls << " calls:\n" << counted;
  }
  EXPECT_GT(lines, 0) << "the ends of the sessions were never met";
  long again = 0;
  for (std::size_t at = text.find("The database answers again"); at != std::string::npos;
       at = text.find("The database answers again", at + 1))
    ++again;
  EXPECT_LE(again, 1) << counted;
}

// mariadbd frozen (SIGSTOP) under more callers that read than the server has threads (8), with
// a call bound longer than the client's own wait: the boot page answers while callers still
// wait for the database (the threads they may hold are all but one), and the others are told
// at once that it is unavailable; once the database answers again, those waiting are answered
// (never in a driver's words), and the answers are normal.
TEST_F(DatabaseGoneApacheTest, APageThatNeedsNoDatabaseAnswersWhileItIsFrozen) {
  extraSettings_ = "CallSeconds=300\n";
  StartWithStore();
  TFrozenDatabase frozen(Database().Pid());
  ASSERT_TRUE(frozen.Stopped()) << "mariadbd never stopped";
  constexpr int cCallers = 24;
  std::atomic<int> answered{0};
  std::vector<THttpAnswer> answers(cCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < cCallers; ++i)
    callers.emplace_back([&, i] {
      answers[static_cast<size_t>(i)] = Server().Json("GetZEN_Folders", "{\"Filter\":\"GUID = '" + folder_ + "'\"}");
      ++answered;
    });
  // The callers' statements reached the frozen server.
  for (int i = 0; i < 3000 && answered == 0 && UnreadStatements(Database().Port()) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(UnreadStatements(Database().Port()), 0) << "no statement reached the database";
  const THttpAnswer boot = Server().Get("/quarn/");
  const int answeredBefore = answered;
  const std::string logBefore = Server().AppLogs();
  EXPECT_EQ(boot.Status, 200) << boot.Body.substr(0, 500);
  EXPECT_LT(answeredBefore, cCallers) << "the boot page waited for every caller held by the database";
  // Nor for the callers whose new connections wait for the server's greeting (they give up
  // after cZeosConnectTimeout seconds, and say so in the log).
  EXPECT_EQ(logBefore.find("reading initial communication packet"), std::string::npos)
      << "the boot page waited until callers held by the database gave up";
  ASSERT_TRUE(frozen.Continue());
  for (std::thread& t : callers) t.join();
  for (const THttpAnswer& a : answers) {
    EXPECT_EQ(DriversWords(a.Body), "") << a.Body;
    std::unique_ptr<TJSONObject> got = JSON::Parse(a.Body);
    if (got && Succeeded(*got)) continue;
    EXPECT_NE(a.Body.find(std::string(cDatabaseUnavailableMessage)), std::string::npos) << a.Status << " " << a.Body;
  }
  EXPECT_TRUE(BackToNormal()) << Server().Diagnostics();
}

// mariadbd frozen (SIGSTOP) with a short call bound: a release upload waits for the bound, then
// answers 503 with the database's sentence after its first line, and keeps nothing; once the
// database answers again, the answers are normal.
TEST_F(DatabaseGoneApacheTest, AReleaseWhileItIsFrozenAnswers503AndKeepsNothing) {
  extraSettings_ = "CallSeconds=2\n";
  StartWithStore();
  const std::vector<std::string> stored = StoredFilesBeside("Images");
  TFrozenDatabase frozen(Database().Pid());
  ASSERT_TRUE(frozen.Stopped()) << "mariadbd never stopped";
  for (const TPath& path : Paths()) {
    if (path.Name != "ReleaseItemRevision") continue;
    const THttpAnswer answer = path.Call();
    EXPECT_EQ(answer.Status, 503) << answer.Body;
    EXPECT_EQ(answer.Body.substr(answer.Body.rfind('\n') + 1), std::string(cDatabaseUnavailableMessage))
        << answer.Body;
    EXPECT_EQ(answer.Body.rfind("Release of item revision failed.\n", 0), 0u) << answer.Body;
  }
  ASSERT_TRUE(frozen.Continue());
  EXPECT_TRUE(BackToNormal()) << Server().Diagnostics();
  EXPECT_EQ(StoredFilesBeside("Images"), stored);
}

// mariadbd frozen (SIGSTOP) under a background script of many groups, with a short call bound:
// the script's waits end within the bound, and once the database answers again its task is
// finished with the groups' results (those not begun say the database is unavailable), soon
// and never as a script whose server stopped: the web server never stopped.
TEST_F(DatabaseGoneApacheTest, ABackgroundScriptFrozenUnderFinishesWithItsGroupsOnceTheDatabaseAnswers) {
  extraSettings_ = "CallSeconds=2\n";
  StartWithStore();
  constexpr int cGroups = 200;
  std::string script = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ExecuteScript><SessionHandle>local</SessionHandle>"
                       "<AtomicGroups>";
  for (int i = 0; i < cGroups; ++i)
    script += "<Group><HRID>b" + std::to_string(i) + "</HRID><Commands><Command><Operation>AddZEN_Folders</Operation>"
              "<Records><ZEN_Folder><HRID>Bg" + std::to_string(i) + "</HRID><FolderTypeGUID>" + cGenericFolderType +
              "</FolderTypeGUID><ParentFolderGUID>" + folder_ + "</ParentFolderGUID></ZEN_Folder></Records></Command>"
              "</Commands></Group>";
  script += "</AtomicGroups></ExecuteScript>\n";
  const THttpAnswer started = Post("/quarn/ExecuteScriptAsync?SessionID=local",
                                   ClientZip(dir_, {{"ExecuteScript.xml", script}}), "application/zip");
  TXMLDocument document;
  document.SetValue(started.Body);
  const std::string task = document.ChildData("TaskGUID");
  ASSERT_EQ(task.size(), 36u) << started.Body;
  const auto read = [&] {
    std::unique_ptr<TJSONObject> got = JSON::Parse(
        Server().Json("GetZEN_AsyncScriptTask", "{\"SessionHandle\":\"local\",\"TaskGUID\":\"" + task + "\"}").Body);
    const TJSONValue* method = got ? got->Field("MethodResult") : nullptr;
    if (!method) return std::pair<std::string, std::string>{};
    return std::pair<std::string, std::string>{JSONObjectToString(method->AsObject(), "Status"),
                                               JSONObjectToString(method->AsObject(), "ScriptResult")};
  };
  {
    const size_t logged = Server().AppLogs().size();
    TFrozenDatabase frozen(Database().Pid());
    ASSERT_TRUE(frozen.Stopped()) << "mariadbd never stopped";
    // The script's statements reached the frozen server, and the bound cut them (which the
    // log records), unless it had finished first.
    for (int i = 0; i < 3000 && UnreadStatements(Database().Port()) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(UnreadStatements(Database().Port()), 0) << "the script never waited for the frozen server";
    for (int i = 0; i < 3000 && Server().AppLogs().size() == logged; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GT(Server().AppLogs().size(), logged) << "the bound never cut the script's wait";
    // And the connection tried after it found no server either (a minute at most).
    for (int i = 0; i < 3000 && Server().AppLogs().find("Cannot connect to MySQL", logged) == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(frozen.Continue());
  }
  // Well within the time after which a task no one writes is finished as abandoned.
  std::pair<std::string, std::string> state;
  for (int i = 0; i < 300; ++i) {
    state = read();
    if (state.first == "1" || state.first == "atsFinished") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(state.first == "1" || state.first == "atsFinished")
      << "the task still works thirty seconds after the database answered again: " << state.first;
  EXPECT_EQ(state.second.find("The server stopped before the script finished."), std::string::npos) << state.second;
  EXPECT_NE(state.second.find(std::string(cDatabaseUnavailableMessage)), std::string::npos)
      << state.second.substr(0, 2000);
  // A database gone is logged as its other failures are, never as a fault of the server.
  EXPECT_EQ(Server().AppLogs().find("FATAL"), std::string::npos) << Server().AppLogs();
  EXPECT_TRUE(BackToNormal()) << Server().Diagnostics();
}

// A read lock over the whole database server (FLUSH TABLES WITH READ LOCK, as a backup tool
// takes) held while more adds come than the server has threads (8): each add's reads are
// answered while the lock holds, and its insert waits behind it, on every thread; none is told
// that the database is unavailable, and every add succeeds once the lock is released. The call
// bound is longer than a busy machine may take to bring them all to the lock.
TEST_F(DatabaseGoneApacheTest, AddsWaitBehindAReadLockOnTheWholeServer) {
  extraSettings_ = "CallSeconds=300\nProbeSeconds=120\n";
  StartWithStore();
  std::unique_ptr<TZConnection> lock =
      CreateZeosConnection("mysql", Database().Location(), Database().User(), Database().Password(), account_.Database);
  lock->ExecuteDirect("FLUSH TABLES WITH READ LOCK");
  constexpr int cAdds = 12;
  constexpr int cThreads = 8;  // the server's threads (TLaunchedServer's --threads)
  std::atomic<int> answered{0};
  std::vector<THttpAnswer> answers(cAdds);
  std::vector<std::thread> adds;
  for (int i = 0; i < cAdds; ++i)
    adds.emplace_back([&, i] {
      answers[static_cast<size_t>(i)] = Server().Json(
          "AddZEN_Folders", "{\"Records\":[{\"HRID\":\"Locked" + std::to_string(i) + "\",\"FolderTypeGUID\":\"" +
                                cGenericFolderType + "\",\"ParentFolderGUID\":\"" + folder_ + "\"}]}");
      ++answered;
    });
  // The server's sessions that wait for the lock: one on every thread, unless an add was
  // answered first.
  const auto waiting = [&] {
    return std::stoi(Database()
                         .QueryAsRoot("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = '" +
                                      account_.User + "' AND STATE LIKE 'Waiting for %lock%'")
                         .at(0));
  };
  for (int i = 0; i < 6000 && answered == 0 && waiting() < cThreads; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int answeredWhileLocked = answered;
  const int waitingWhileLocked = waiting();
  lock->ExecuteDirect("UNLOCK TABLES");
  for (std::thread& t : adds) t.join();
  EXPECT_EQ(answeredWhileLocked, 0) << "an add was answered while the lock held";
  EXPECT_GE(waitingWhileLocked, cThreads) << "the adds did not all reach the lock";
  int unavailable = 0;
  for (const THttpAnswer& a : answers) {
    std::unique_ptr<TJSONObject> got = JSON::Parse(a.Body);
    EXPECT_TRUE(got && Succeeded(*got)) << a.Status << " " << a.Body.substr(0, 1000);
    if (a.Body.find(std::string(cDatabaseUnavailableMessage)) != std::string::npos) ++unavailable;
  }
  EXPECT_EQ(unavailable, 0) << "of " << cAdds << " adds";
  std::unique_ptr<TJSONObject> stored = Answer(Server().Json(
      "GetZEN_Folders", "{\"Filter\":\"ParentFolderGUID = '" + folder_ + "' AND HRID LIKE 'Locked%'\"}"));
  ASSERT_TRUE(Succeeded(*stored)) << JSON::Stringify(*stored);
  EXPECT_EQ(Records(*stored).Count(), cAdds) << JSON::Stringify(*stored);
}

// Every table of the store locked by another client (LOCK TABLES ... WRITE) for longer than
// the call bound (set short): every path that reaches the store waits for it until the bound,
// and says that the database is busy, as a status where the route has one (503, as the
// database unavailable), never that it is unavailable, since the server answers. A script's
// group and its command say so too. Nothing of what the calls sent is stored, the log tells the
// wait behind another session (not a database gone), and once the lock is given back the
// answers are normal.
TEST_F(DatabaseGoneApacheTest, EveryPathSaysTheDatabaseIsBusyBehindATableLock) {
  extraSettings_ = cBusySettings;
  StartWithStore();
  std::vector<std::string> tables = Database().QueryAsRoot(
      "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" + account_.Database +
      "' AND TABLE_TYPE = 'BASE TABLE'");
  ASSERT_FALSE(tables.empty());
  std::string lockAll;
  for (const std::string& table : tables) lockAll += (lockAll.empty() ? "" : ", ") + ("`" + table + "` WRITE");
  std::unique_ptr<TZConnection> lock =
      CreateZeosConnection("mysql", Database().Location(), Database().User(), Database().Password(), account_.Database);
  lock->ExecuteDirect("LOCK TABLES " + lockAll);
  // The tables are given back whatever fails.
  struct TUnlock {
    TZConnection* Holder;
    ~TUnlock() {
      try {
        Holder->ExecuteDirect("UNLOCK TABLES");
      } catch (const std::exception&) {
      }
    }
  } unlock{lock.get()};
  ExpectEveryPathSays(std::string(cDatabaseBusyMessage));
  const std::string n = std::to_string(serial_);
  lock->ExecuteDirect("UNLOCK TABLES");
  EXPECT_TRUE(BackToNormal()) << Server().Diagnostics();
  std::unique_ptr<TJSONObject> stored = Answer(Server().Json(
      "GetZEN_Folders", "{\"Filter\":\"HRID = 'GA" + n + "' OR HRID = 'GS" + n + "' OR HRID = 'GB" + n + "'\"}"));
  ASSERT_TRUE(Succeeded(*stored)) << JSON::Stringify(*stored);
  EXPECT_EQ(Records(*stored).Count(), 0) << JSON::Stringify(*stored);
  const std::string logs = Server().AppLogs();
  EXPECT_NE(logs.find("behind another session"), std::string::npos) << logs.substr(0, 4000);
  EXPECT_EQ(logs.find(std::string(cDatabaseUnavailableMessage)), std::string::npos) << logs.substr(0, 4000);
  // The link this server cut at the bound is told as such, never in the client library's
  // words for a server that went; and a release that met the lock speaks of itself, not of
  // the start's clean-up.
  ExpectBusyLinesSayWhatHappened(logs);
  EXPECT_EQ(logs.find("the start's clean-up judges"), std::string::npos) << logs.substr(0, 8000);
  EXPECT_NE(logs.find("The record of the releases in progress could not be written"), std::string::npos)
      << logs.substr(0, 8000);
}

// A row another transaction keeps (SELECT ... FOR UPDATE, not committed) past the call bound:
// the update of that row says that the database is busy, and stores nothing; reads of the row
// are answered meanwhile; once the transaction ends the update is stored.
TEST_F(DatabaseGoneApacheTest, AnUpdateBehindARowLockSaysTheDatabaseIsBusy) {
  extraSettings_ = cBusySettings;
  StartWithStore();
  const THeldTransaction kept =
      HoldInATransaction("SELECT GUID FROM ZEN_Folder WHERE GUID = '" + folder_ + "' FOR UPDATE");
  TZConnection* holder = kept.Session.get();
  const auto update = [&](const std::string& ADescription) {
    return Server().Json("UpdateZEN_Folders", "{\"Records\":[{\"GUID\":\"" + folder_ +
                                                   "\",\"HRID\":\"Gone\",\"FolderTypeGUID\":\"" +
                                                   cGenericFolderType + "\",\"Description\":\"" + ADescription +
                                                   "\"}]}");
  };
  const THttpAnswer held = update("held");
  EXPECT_NE(held.Body.find(std::string(cDatabaseBusyMessage)), std::string::npos) << held.Status << " " << held.Body;
  std::unique_ptr<TJSONObject> heldAnswer = JSON::Parse(held.Body);
  ASSERT_TRUE(heldAnswer) << held.Body;
  EXPECT_EQ(JSONObjectToString(test_support::MethodResult(*heldAnswer), "Message"), cDatabaseBusyMessage) << held.Body;
  ExpectBusyLinesSayWhatHappened(Server().AppLogs());
  EXPECT_EQ(held.Body.find(std::string(cDatabaseUnavailableMessage)), std::string::npos) << held.Body;
  EXPECT_EQ(DriversWords(held.Body), "") << held.Body;
  std::unique_ptr<TJSONObject> read =
      Answer(Server().Json("GetZEN_Folders", "{\"Filter\":\"GUID = '" + folder_ + "'\"}"));
  ASSERT_TRUE(Succeeded(*read)) << JSON::Stringify(*read);
  ASSERT_EQ(Records(*read).Count(), 1);
  EXPECT_NE(Field(Records(*read), 0, "Description"), "held");
  holder->Rollback();
  std::unique_ptr<TJSONObject> after = Answer(update("free"));
  EXPECT_TRUE(Succeeded(*after)) << JSON::Stringify(*after);
  read = Answer(Server().Json("GetZEN_Folders", "{\"Filter\":\"GUID = '" + folder_ + "'\"}"));
  ASSERT_EQ(Records(*read).Count(), 1);
  EXPECT_EQ(Field(Records(*read), 0, "Description"), "free");
}

// A release behind the revision's row, kept by another transaction past the call bound, ends
// with 503 and keeps nothing; its record of the release in progress, which it could not delete
// then, is no error of the server: it goes once the database answers again (here at the end of
// the next release, which succeeds), and the store keeps no row of either.
TEST_F(DatabaseGoneApacheTest, AReleaseCutAsBusyLeavesNoRecordOnceTheDatabaseAnswers) {
  extraSettings_ = cBusySettings;
  StartWithStore();
  const auto records = [&] {
    const std::vector<std::string> rows =
        Database().QueryAsRoot("SELECT COUNT(*) FROM `" + account_.Database + "`.ZEN_ReleaseInProgress");
    return rows.empty() ? std::string("none") : rows.front();
  };
  const auto release = [&] {
    for (const TPath& path : Paths())
      if (path.Name == "ReleaseItemRevision") return path.Call();
    return THttpAnswer{};
  };
  ASSERT_EQ(records(), "0");
  // A revision of its own that no call released yet (the start released the first one).
  std::unique_ptr<TJSONObject> item = Answer(Server().Json(
      "AddZEN_Items", "{\"Records\":[{\"HRID\":\"CutItem\",\"FolderGUID\":\"" + folder_ +
                          "\",\"ContentTypeGUID\":\"" + cComponentType + "\",\"LifeCycleDefinitionGUID\":\"" +
                          cLifeCycle + "\",\"RevisionNamingSchemeGUID\":\"" + cNumericScheme +
                          "\",\"Revisions\":[{\"RevisionId\":\"1\",\"RevisionIdLevels\":[\"1\"]}]}]}"));
  ASSERT_TRUE(Succeeded(*item)) << JSON::Stringify(*item);
  std::unique_ptr<TJSONObject> revisions = Answer(Server().Json(
      "GetZEN_ItemRevisions", "{\"Filter\":\"ItemGUID = '" + test_support::FirstGUID(*item) + "'\"}"));
  ASSERT_EQ(Records(*revisions).Count(), 1) << JSON::Stringify(*revisions);
  revision_ = Field(Records(*revisions), 0, "GUID");
  const THeldTransaction kept =
      HoldInATransaction("SELECT GUID FROM ZEN_ItemRevision WHERE GUID = '" + revision_ + "' FOR UPDATE");
  TZConnection* holder = kept.Session.get();
  const THttpAnswer held = release();
  EXPECT_EQ(held.Status, 503) << held.Body;
  EXPECT_NE(held.Body.find(std::string(cDatabaseBusyMessage)), std::string::npos) << held.Body;
  holder->Rollback();
  EXPECT_EQ(records(), "1");
  const THttpAnswer free = release();
  EXPECT_EQ(free.Status, 200) << free.Body;
  EXPECT_EQ(records(), "0");
  std::unique_ptr<TJSONObject> released =
      Answer(Server().Json("GetZEN_ItemRevisions", "{\"Filter\":\"GUID = '" + revision_ + "'\"}"));
  ASSERT_EQ(Records(*released).Count(), 1) << JSON::Stringify(*released);
  EXPECT_EQ(Field(Records(*released), 0, "LifeCycleStateGUID"), released_);
  const std::string logs = Server().AppLogs();
  EXPECT_EQ(logs.find("Failed to remove the record of the release in progress"), std::string::npos)
      << logs.substr(0, 8000);
}

// An add into a folder whose row another open transaction changed, with a bound (12 s) longer
// than MariaDB's own lock wait (10 s): the server ends the first wait with its lock-wait
// timeout, and the write is tried again only within what is left of the call's bound. The add
// is answered busy (never the deadlock text of three whole waits) while the change is still
// open, and stores nothing.
TEST_F(DatabaseGoneApacheTest, ALockWaitTheServerEndsIsTriedAgainOnlyWithinTheCallsBound) {
  extraSettings_ = "CallSeconds=12\n";
  StartWithStore();
  const THeldTransaction kept =
      HoldInATransaction("UPDATE ZEN_Folder SET Description = 'changed' WHERE GUID = '" + folder_ + "'");
  TZConnection* holder = kept.Session.get();
  const THttpAnswer answer = Server().Json(
      "AddZEN_Folders", "{\"Records\":[{\"HRID\":\"HeldLong\",\"FolderTypeGUID\":\"" +
                            std::string(cGenericFolderType) + "\",\"ParentFolderGUID\":\"" + folder_ + "\"}]}");
  EXPECT_TRUE(holder->InTransaction());
  EXPECT_NE(answer.Body.find(std::string(cDatabaseBusyMessage)), std::string::npos) << answer.Status << " "
                                                                                        << answer.Body;
  EXPECT_EQ(answer.Body.find(std::string(cDatabaseDeadlockMessage)), std::string::npos) << answer.Body;
  EXPECT_EQ(DriversWords(answer.Body), "") << answer.Body;
  holder->Rollback();
  std::unique_ptr<TJSONObject> stored = Answer(Server().Json("GetZEN_Folders", "{\"Filter\":\"HRID = 'HeldLong'\"}"));
  ASSERT_TRUE(Succeeded(*stored)) << JSON::Stringify(*stored);
  EXPECT_EQ(Records(*stored).Count(), 0) << JSON::Stringify(*stored);
  EXPECT_TRUE(BackToNormal()) << Server().Diagnostics();
}

// The server's account refused by the database (its password changed there): every path
// says that the server could not connect, with the engine's number, and nothing more of the
// engine's; with the account back, normal answers.
TEST_F(DatabaseGoneApacheTest, ARefusedAccountIsToldAsTheServerCouldNotConnect) {
  StartWithStore();
  for (const char* host : {"127.0.0.1", "localhost"})
    Database().ExecuteAsRoot("ALTER USER '" + account_.User + "'@'" + host + "' IDENTIFIED BY 'not-" +
                             account_.Password + "'");
  EndServersConnections();
  // The connections the pool held are found broken first (unavailable); then every new one
  // is refused.
  const std::string refused = DatabaseConnectFailedText(1045);
  bool told = false;
  for (int i = 0; i < 50 && !told; ++i) {
    std::unique_ptr<TJSONObject> read = Answer(Server().Json("GetZEN_ItemCount", "{\"Filter\":\"\"}"));
    const std::string message = JSONObjectToString(test_support::MethodResult(*read), "Message");
    EXPECT_EQ(DriversWords(message), "") << message;
    told = message == refused;
  }
  ASSERT_TRUE(told) << Server().Diagnostics();
  ExpectEveryPathSays(refused);
  for (const char* host : {"127.0.0.1", "localhost"})
    Database().ExecuteAsRoot("ALTER USER '" + account_.User + "'@'" + host + "' IDENTIFIED BY '" +
                             account_.Password + "'");
  EXPECT_TRUE(BackToNormal()) << Server().Diagnostics();
}

// The web server's children killed again and again while mariadbd is gone: each new one fails
// its start, or waits after those that ended early, and answers 503 with the reason (never a
// refused connection); the launcher goes on, and once the database is back the server serves
// again by itself.
TEST_F(DatabaseGoneApacheTest, ChildrenKilledWhileItIsGoneServeAgainByThemselvesOnceItIsBack) {
  StartWithStore({"--restart-pause", "4"});
  Database().Kill();
  std::vector<test_support::TRecordedChild> children = test_support::RecordedChildren(Server());
  ASSERT_FALSE(children.empty()) << Server().Diagnostics();
  pid_t child = children.back().Pid;
  for (int killed = 1; killed <= 6; ++killed) {
    SCOPED_TRACE("after the kill " + std::to_string(killed));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    child = test_support::NextRecordedChild(*server_, child).Pid;
    ASSERT_NE(child, 0) << Server().Diagnostics();
    const THttpAnswer answer = Server().Get("/quarn/?cls=test");
    EXPECT_EQ(answer.Status, 503) << answer.Head << "\n" << answer.Body;
    const bool said = answer.Body.find(std::string(cStartFailedAnswer)) != std::string::npos ||
                      answer.Body.find(QUARN_CHILD_PAUSE_ANSWER) != std::string::npos;
    EXPECT_TRUE(said) << answer.Body;
  }
  ASSERT_TRUE(Database().Restart()) << Database().StartError();
  ASSERT_TRUE(test_support::ServesAgain(Server())) << Server().Diagnostics();
  EXPECT_TRUE(BackToNormal()) << Server().Diagnostics();
  EXPECT_EQ(test_support::WaitForChildEnd(Server().Launcher, std::chrono::milliseconds(0)), 0)
      << Server().Diagnostics();
  for (const test_support::TRecordedChild& c : test_support::RecordedChildren(Server()))
    EXPECT_LE(c.PauseMs, 4000) << c.Pid;
}

// A first start while the database refuses: the launcher stops and says why, in the words of
// the application's log (where it tried, the engine's reason and number; never the password).
// A MySQL store without a password is refused naming what its settings lack.
TEST_F(DatabaseGoneApacheTest, AStartTheDatabaseRefusesStopsWithTheReason) {
  Configure();
  Database().Kill();
  EXPECT_FALSE(server_->Start());
  const std::string down = server_->LauncherOutput();
  EXPECT_NE(down.find("503"), std::string::npos) << down;
  EXPECT_NE(down.find("Cannot connect to MySQL at " + Database().Location()), std::string::npos) << down;
  EXPECT_EQ(down.find(account_.Password), std::string::npos) << down;
  ASSERT_TRUE(Database().Restart()) << Database().StartError();

  Configure(false);
  EXPECT_FALSE(server_->Start());
  const std::string lacking = server_->LauncherOutput();
  EXPECT_NE(lacking.find("Invalid connection to MySQL. The data source's settings lack Password."), std::string::npos)
      << lacking;
}

}  // namespace
}  // namespace quarn
