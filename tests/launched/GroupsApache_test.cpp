// A script's groups against the store's faults, through the launched server (real Apache and
// mod_quarn) on both engines: the embedded store, and a private MariaDB server whose faults are
// caused on it (its read-only switch flipped, the server killed). A group is whole or absent,
// what it did outside the store (the files of a revision it deleted) follows its commit, a group
// whose commit met a lost link says that its outcome is unknown, and every answer says what
// happened in the server's own words.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/SystemXML.h"
#include "base/VolumeFull.h"
#include "base/pvx_json.h"
#include "data/zen_DataSource.h"
#include "domain/ItemRevisionReleaseTwoPhase.h"
#include "tests/mariadb/MariaDBTestServer.h"
#include "tests/support/ClientZip.h"
#include "tests/support/LaunchedServer.h"
#include "tests/support/LaunchedStores.h"
#include "tests/support/LaunchedServerTest.h"
#include "tests/support/LocalFileStore.h"
#include "tests/support/MariaDBStoreAccount.h"
#include "tests/support/RealPart.h"
#include "tests/support/ShippedObjects.h"
#include "tests/support/TestFiles.h"
#include "tests/support/WebMethodAnswers.h"

namespace quarn {
namespace {

// They turn the server read-only, kill it and lower its statement limit: on a server of their own.
const bool gOwnServer = KeepOwnMariaDBServer({"Engines/GroupsMariaDBApacheTest.*"});

[[maybe_unused]] ::testing::Environment* const gMariaDB = RegisterMariaDBTestEnvironment();

using test_support::Answer;
using test_support::ClientZip;
using test_support::Field;
using test_support::Records;
using test_support::RunCommand;
using test_support::Succeeded;
using test_support::TempDir;
using test_support::THttpAnswer;
using test_support::TLaunchedServer;
using test_support::WriteFile;
using namespace test_support::shipped;

enum class TEngine { Firebird, MySQL };

std::string Command(const std::string& AOperation, const std::string& ABody) {
  return "<Command><Operation>" + AOperation + "</Operation>" + ABody + "</Command>";
}
std::string Group(const std::string& AHRID, const std::vector<std::string>& ACommands) {
  std::string commands;
  for (const std::string& c : ACommands) commands += c;
  return "<Group><HRID>" + AHRID + "</HRID><Commands>" + commands + "</Commands></Group>";
}
std::string Script(const std::vector<std::string>& AGroups) {
  std::string groups;
  for (const std::string& g : AGroups) groups += g;
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ExecuteScript><SessionHandle>local</SessionHandle>"
         "<AtomicGroups>" + groups + "</AtomicGroups></ExecuteScript>\n";
}
std::string GUIDList(const std::string& AGUID) { return "<GUIDList><GUID>" + AGUID + "</GUID></GUIDList>"; }

// The answer document, parsed.
struct TScriptAnswer {
  explicit TScriptAnswer(const THttpAnswer& AAnswer) : Http(AAnswer) { Document.SetValue(AAnswer.Body); }
  std::string Message() const { return Document.ChildData("Message"); }
  bool Success() const { return Document.ChildData("Success") == "true"; }
  int GroupCount() const {
    const TXMLElement* groups = Document.Children("AtomicGroups");
    return groups ? groups->ChildCount() : 0;
  }
  const TXMLElement* GroupAt(int AIndex) const {
    const TXMLElement* groups = Document.Children("AtomicGroups");
    return groups ? groups->ChildByIndex(AIndex) : nullptr;
  }
  // Every message of a group's commands and their records.
  std::vector<std::string> CommandMessages(int AIndex) const {
    std::vector<std::string> messages;
    const TXMLElement* group = GroupAt(AIndex);
    const TXMLElement* commands = group ? group->Children("Commands") : nullptr;
    for (int i = 0; commands && i < commands->ChildCount(); ++i) {
      const TXMLElement* result = commands->ChildByIndex(i)->Children("MethodResult");
      messages.push_back(result ? result->ChildData("Message") : std::string());
    }
    return messages;
  }
  THttpAnswer Http;
  TXMLDocument Document;
};

// Texts that are a driver's or engine's, never the server's own.
bool DriversText(const std::string& AText) {
  for (const char* raw : {"EZSQLException", "EFirebirdError", "Lost connection", "MySQL server has gone away",
                          "Can't connect", "Index error"})
    if (AText.find(raw) != std::string::npos) return true;
  return false;
}

// The engine's tests share one server, each in a folder of its own; the tests that make the
// database read-only or kill it (GroupsMariaDBApacheTest) start a server of their own.
class GroupsApacheTest : public ::testing::TestWithParam<TEngine> {
 protected:
  static void TearDownTestSuite() { servers_.Clear(); }

  void SetUp() override {
    QUARN_REQUIRE_REAL_PART(test_support::LaunchedServerBuilt()) << "the launcher or mod_quarn is not built";
    std::string probe;
    QUARN_REQUIRE_REAL_PART(RunCommand("/usr/bin/python3 -c 'import zipfile'", probe) == 0) << probe;
    if (SharesServer()) {
      shared_ = servers_.Get(GetParam(), [](test_support::TStoreServer& AShared) { StartEngineServer(AShared); });
    } else {
      own_ = std::make_unique<test_support::TStoreServer>();
      StartEngineServer(*own_);
      shared_ = own_.get();
    }
    if (!shared_ || IsSkipped() || HasFatalFailure()) return;
    folder_ = AddFolder("Groups" + std::to_string(++folders_), "");
    ASSERT_FALSE(folder_.empty()) << Server().Diagnostics();
    std::unique_ptr<TJSONObject> states = Answer(Server().Json("GetZEN_LifeCycleStates", "{}"));
    for (int i = 0; i < Records(*states).Count(); ++i)
      if (Field(Records(*states), i, "HRID") == "Released") released_ = Field(Records(*states), i, "GUID");
    ASSERT_FALSE(released_.empty()) << JSON::Stringify(*states);
  }
  void TearDown() override {
    if (GetParam() == TEngine::MySQL && Database().Running()) {
      try {
        Database().ExecuteAsRoot("SET GLOBAL read_only = 0");
      } catch (const std::exception&) {
      }
    }
    own_.reset();
  }

  // False for the tests that need a server of their own.
  virtual bool SharesServer() const { return true; }

  static void StartEngineServer(test_support::TStoreServer& AShared) {
    AShared.Server = std::make_unique<TLaunchedServer>();
    if (GetParam() == TEngine::MySQL) {
      TMariaDBTestServer& db = Database();
      QUARN_REQUIRE_REAL_PART(db.Start()) << "no MariaDB server: " << db.StartError();
      // The server's account has no right on the server: it is refused while it is read-only.
      AShared.Account = test_support::CreateMariaDBStoreAccount(db, "quarn_groups");
      // The launcher writes its settings without starting; the store is made on MariaDB.
      ASSERT_TRUE(test_support::UseMariaDBStore(*AShared.Server, AShared.Account)) << AShared.Server->Settings();
    }
    ASSERT_TRUE(AShared.Server->Start()) << AShared.Server->Diagnostics();
  }

  static TMariaDBTestServer& Database() { return TMariaDBTestServer::Shared(); }
  TLaunchedServer& Server() const { return *shared_->Server; }

  std::string AddFolder(const std::string& AHRID, const std::string& AParent) {
    std::unique_ptr<TJSONObject> folder = Answer(Server().Json(
        "AddZEN_Folders", "{\"Records\":[{\"HRID\":\"" + AHRID + "\",\"FolderTypeGUID\":\"" + cGenericFolderType +
                              "\"" + (AParent.empty() ? "" : ",\"ParentFolderGUID\":\"" + AParent + "\"") + "}]}"));
    EXPECT_TRUE(Succeeded(*folder)) << JSON::Stringify(*folder);
    return test_support::FirstGUID(*folder);
  }
  std::string FolderRecord(const std::string& AHRID) const {
    return "<ZEN_Folder><HRID>" + AHRID + "</HRID><FolderTypeGUID>" + cGenericFolderType +
           "</FolderTypeGUID><ParentFolderGUID>" + folder_ + "</ParentFolderGUID></ZEN_Folder>";
  }
  // The HRIDs of every folder under the test's folder, read page by page.
  std::map<std::string, int> StoredFolders() const {
    std::map<std::string, int> hrids;
    std::string cursor;
    for (int page = 0; page < 200; ++page) {
      std::unique_ptr<TJSONObject> got = Answer(Server().Json(
          "GetZEN_Folders", "{\"Filter\":\"ParentFolderGUID = '" + folder_ + "'\",\"InputCursor\":\"" + cursor + "\"}"));
      EXPECT_TRUE(Succeeded(*got)) << JSON::Stringify(*got);
      for (int i = 0; i < Records(*got).Count(); ++i) ++hrids[Field(Records(*got), i, "HRID")];
      if (JSONObjectToBoolean(test_support::MethodResult(*got), "MoreDataAvailable") != 1) break;
      cursor = JSONObjectToString(test_support::MethodResult(*got), "OutputCursor");
    }
    return hrids;
  }
  // A new item with one revision: the item's and the revision's GUIDs and the revision's HRID.
  struct TRevision {
    std::string Item, GUID, HRID;
  };
  TRevision NewRevision(const std::string& AItemHRID) {
    std::unique_ptr<TJSONObject> item = Answer(Server().Json(
        "AddZEN_Items", "{\"Records\":[{\"HRID\":\"" + AItemHRID + "\",\"FolderGUID\":\"" + folder_ +
                            "\",\"ContentTypeGUID\":\"" + cComponentType + "\",\"LifeCycleDefinitionGUID\":\"" +
                            cLifeCycle + "\",\"RevisionNamingSchemeGUID\":\"" + cNumericScheme +
                            "\",\"Revisions\":[{\"RevisionId\":\"1\",\"RevisionIdLevels\":[\"1\"]}]}]}"));
    EXPECT_TRUE(Succeeded(*item)) << JSON::Stringify(*item);
    TRevision revision;
    revision.Item = test_support::FirstGUID(*item);
    std::unique_ptr<TJSONObject> revisions =
        Answer(Server().Json("GetZEN_ItemRevisions", "{\"Filter\":\"ItemGUID = '" + revision.Item + "'\"}"));
    if (Records(*revisions).Count() == 1) {
      revision.GUID = Field(Records(*revisions), 0, "GUID");
      revision.HRID = Field(Records(*revisions), 0, "HRID");
    }
    return revision;
  }
  // The stored revision's release date ("" when there is no such revision).
  std::string ReleaseDateOf(const std::string& ARevision) {
    std::unique_ptr<TJSONObject> got =
        Answer(Server().Json("GetZEN_ItemRevisions", "{\"Filter\":\"GUID = '" + ARevision + "'\"}"));
    return Records(*got).Count() == 1 ? Field(Records(*got), 0, "ReleaseDate") : std::string();
  }
  std::string ReleaseCommand(const std::string& ARevision, const std::string& ADataFolder) const {
    return Command("ReleaseZEN_ItemRevisions",
                   "<Records><ReleaseInfo><ItemRevisionGUID>" + ARevision + "</ItemRevisionGUID><DataFolder>" +
                       ADataFolder + "</DataFolder><ReleaseNote>by script</ReleaseNote><UpdateItemRevision>"
                       "<ZEN_ItemRevision><GUID>" + ARevision + "</GUID><LifeCycleStateGUID>" + released_ +
                       "</LifeCycleStateGUID></ZEN_ItemRevision></UpdateItemRevision></ReleaseInfo></Records>");
  }
  TScriptAnswer Execute(const std::string& ABody) const {
    return TScriptAnswer(test_support::RequestLoopback(Server().Port, "POST", "/quarn/ExecuteScript",
                                                       "application/zip", ABody));
  }
  TScriptAnswer ExecuteScript(const std::string& AScript) { return TScriptAnswer(PostScript(AScript)); }
  THttpAnswer PostScript(const std::string& AScript) {
    return test_support::RequestLoopback(Server().Port, "POST", "/quarn/ExecuteScript", "application/zip",
                                         ClientZip(dir_, {{"ExecuteScript.xml", AScript}}));
  }
  std::string Domain() const { return "http://127.0.0.1:" + std::to_string(Server().Port); }
  // The status of "DownloadRevision" and the payload it leads to.
  std::pair<int, std::string> Downloaded(const std::string& ARevision) const {
    const THttpAnswer redirect = Server().Get("/quarn/DownloadRevision?SessionID=local&RevisionGUID=" + ARevision);
    const std::string location = redirect.Header("Location");
    if (redirect.Status != 302 || location.rfind(Domain() + "/", 0) != 0) return {redirect.Status, redirect.Body};
    const THttpAnswer file = Server().Get(location.substr(Domain().size()));
    return {file.Status, file.Body};
  }
  // Stored files of the local file store whose path names the text.
  size_t StoredFilesNaming(const std::string& AText) const {
    size_t n = 0;
    for (const auto& [path, bytes] : test_support::FilesUnder(Server().Data + "/Data/Files"))
      n += path.find(AText) != std::string::npos ? 1 : 0;
    return n;
  }

  static inline test_support::TCaseServers<TEngine, test_support::TStoreServer> servers_;
  static inline int folders_ = 0;
  std::unique_ptr<test_support::TStoreServer> own_;
  test_support::TStoreServer* shared_ = nullptr;
  std::string folder_, released_;
  TempDir dir_{"quarn-groups-apache-"};
};

// A group that deletes a released revision (its item, or the revision itself) and then fails
// keeps the revision's files with its rows; a group that commits the delete takes them.
TEST_P(GroupsApacheTest, AFailedGroupKeepsTheReleasedFilesItDeleted) {
  ASSERT_FALSE(AddFolder("Taken", folder_).empty());
  const std::string payload = "released bytes " + std::string(2000, 'p');
  int n = 0;
  for (const std::string operation : {"DeleteZEN_Items", "DeleteZEN_ItemRevisions"}) {
    SCOPED_TRACE(operation);
    const TRevision revision = NewRevision("GR" + std::to_string(++n));
    ASSERT_FALSE(revision.GUID.empty());
    const TScriptAnswer release = Execute(ClientZip(
        dir_, {{"ExecuteScript.xml", Script({Group("release", {ReleaseCommand(revision.GUID, "P")})})},
               {"P/A/a.dat", payload}}));
    ASSERT_TRUE(release.Success()) << release.Http.Body << Server().Diagnostics();
    const auto before = Downloaded(revision.GUID);
    ASSERT_EQ(before.first, 200) << before.second;
    const std::string released = ReleaseDateOf(revision.GUID);
    ASSERT_FALSE(released.empty());

    const std::string target = operation == std::string("DeleteZEN_Items") ? revision.Item : revision.GUID;
    const TScriptAnswer failed = ExecuteScript(Script({Group(
        "delete, then fail", {Command(operation, GUIDList(target)),
                              Command("AddZEN_Folders", "<Records>" + FolderRecord("Taken") + "</Records>")})}));
    ASSERT_FALSE(failed.Success()) << failed.Http.Body;
    EXPECT_EQ(failed.GroupAt(0)->ChildData("Message"), "Command AddZEN_Folders failed.") << failed.Http.Body;
    // The rows are back, and so are the files they name.
    EXPECT_EQ(ReleaseDateOf(revision.GUID), released);
    const auto after = Downloaded(revision.GUID);
    EXPECT_EQ(after.first, 200) << after.second;
    EXPECT_TRUE(after.second == before.second) << after.second.substr(0, 300);

    // Committed, the delete takes the files.
    const TScriptAnswer deleted = ExecuteScript(Script({Group("delete", {Command(operation, GUIDList(target))})}));
    ASSERT_TRUE(deleted.Success()) << deleted.Http.Body;
    EXPECT_EQ(ReleaseDateOf(revision.GUID), "");
    EXPECT_EQ(StoredFilesNaming("ItemRevisions/" + revision.HRID), 0u);
  }
}

// What only the server writes of a new object (who made it and when, a revision's state and
// release date) is the server's on an add whatever the client sent: a client that copies an
// object by reading it and adding it again under a new HRID is answered Success, and the
// record read back holds the server's values, not the ones sent.
TEST_P(GroupsApacheTest, AnAddStoresTheServersStampsWhateverWasSent) {
  struct TCase {
    std::string Name;
    std::string Method;
    std::string Record;
  };
  const std::string item = "\"FolderGUID\":\"" + folder_ + "\",\"ContentTypeGUID\":\"" + cComponentType +
                           "\",\"LifeCycleDefinitionGUID\":\"" + cLifeCycle + "\",\"RevisionNamingSchemeGUID\":\"" +
                           cNumericScheme + "\"";
  const std::string revision = "\"RevisionId\":\"1\",\"RevisionIdLevels\":[\"1\"]";
  const std::string stranger = "0A1B2C3D-0000-4000-8000-000000000001";
  const std::vector<TCase> cases = {
      {"a released revision", "AddZEN_Items",
       "{\"HRID\":\"AR1\"," + item + ",\"Revisions\":[{" + revision + ",\"LifeCycleStateGUID\":\"" + released_ +
           "\",\"ReleaseDate\":\"2024-05-01T10:00:00.000Z\"}]}"},
      {"a release date", "AddZEN_Items",
       "{\"HRID\":\"AR2\"," + item + ",\"Revisions\":[{" + revision + ",\"ReleaseDate\":\"2024-05-01T10:00:00.000Z\"}]}"},
      {"an item's creation time and creator", "AddZEN_Items",
       "{\"HRID\":\"AR3\"," + item + ",\"CreatedAt\":\"2020-01-01T00:00:00.000Z\",\"CreatedByGUID\":\"" + stranger +
           "\",\"Revisions\":[{" + revision + "}]}"},
      {"a folder's creator", "AddZEN_Folders",
       "{\"HRID\":\"AR4\",\"FolderTypeGUID\":\"" + std::string(cGenericFolderType) + "\",\"ParentFolderGUID\":\"" +
           folder_ + "\",\"CreatedByGUID\":\"" + stranger + "\"}"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::unique_ptr<TJSONObject> got = Answer(Server().Json(c.Method, "{\"Records\":[" + c.Record + "]}"));
    EXPECT_TRUE(Succeeded(*got)) << JSON::Stringify(*got);
  }
  // Read back: the initial state, no release date, the server's creation stamps.
  std::unique_ptr<TJSONObject> revisions =
      Answer(Server().Json("GetZEN_ItemRevisions", "{\"Filter\":\"HRID LIKE 'AR%'\"}"));
  ASSERT_EQ(Records(*revisions).Count(), 3) << JSON::Stringify(*revisions);
  for (int i = 0; i < Records(*revisions).Count(); ++i) {
    SCOPED_TRACE(Field(Records(*revisions), i, "HRID"));
    EXPECT_FALSE(Field(Records(*revisions), i, "LifeCycleStateGUID").empty());
    EXPECT_NE(Field(Records(*revisions), i, "LifeCycleStateGUID"), released_);
    EXPECT_EQ(ReleaseDateOf(Field(Records(*revisions), i, "GUID")), "");
  }
  std::unique_ptr<TJSONObject> items = Answer(Server().Json("GetZEN_Items", "{\"Filter\":\"HRID = 'AR3'\"}"));
  ASSERT_EQ(Records(*items).Count(), 1) << JSON::Stringify(*items);
  EXPECT_EQ(Field(Records(*items), 0, "CreatedAt").rfind("2020-", 0), std::string::npos) << JSON::Stringify(*items);
  EXPECT_NE(Field(Records(*items), 0, "CreatedByGUID"), stranger);
  std::unique_ptr<TJSONObject> folders = Answer(Server().Json("GetZEN_Folders", "{\"Filter\":\"HRID = 'AR4'\"}"));
  ASSERT_EQ(Records(*folders).Count(), 1) << JSON::Stringify(*folders);
  EXPECT_NE(Field(Records(*folders), 0, "CreatedByGUID"), stranger);
}

// A release whose description holds no UpdateItemRevision says what is missing.
TEST_P(GroupsApacheTest, AReleaseWithoutTheRevisionsNewValuesSaysSo) {
  const TRevision revision = NewRevision("NU1");
  ASSERT_FALSE(revision.GUID.empty());
  const TScriptAnswer answer = Execute(ClientZip(
      dir_, {{"ExecuteScript.xml",
              Script({Group("release", {Command("ReleaseZEN_ItemRevisions",
                                                "<Records><ReleaseInfo><ItemRevisionGUID>" + revision.GUID +
                                                    "</ItemRevisionGUID><DataFolder>P</DataFolder></ReleaseInfo>"
                                                    "</Records>")})})},
             {"P/A/a.dat", "bytes"}}));
  ASSERT_FALSE(answer.Success()) << answer.Http.Body;
  EXPECT_NE(answer.Http.Body.find(std::string(cReleaseWithoutUpdateMessage)), std::string::npos) << answer.Http.Body;
  EXPECT_FALSE(DriversText(answer.Http.Body)) << answer.Http.Body;
  EXPECT_EQ(ReleaseDateOf(revision.GUID), "");
}

INSTANTIATE_TEST_SUITE_P(Engines, GroupsApacheTest, ::testing::Values(TEngine::Firebird, TEngine::MySQL),
                         [](const ::testing::TestParamInfo<TEngine>& AInfo) {
                           return AInfo.param == TEngine::Firebird ? std::string("Firebird") : std::string("MySQL");
                         });

// The faults of the MariaDB server itself.
class GroupsMariaDBApacheTest : public GroupsApacheTest {
 protected:
  bool SharesServer() const override { return false; }
};

// A script of groups of two commands each, AGroups of them named after APrefix.
std::string TwoCommandGroups(const std::function<std::string(const std::string&)>& ARecord, const std::string& APrefix,
                             int AGroups) {
  std::vector<std::string> groups;
  for (int g = 0; g < AGroups; ++g) {
    const std::string name = APrefix + "G" + std::to_string(g);
    std::string first, second;
    for (int i = 0; i < 3; ++i) {
      first += ARecord(name + "-a" + std::to_string(i));
      second += ARecord(name + "-b" + std::to_string(i));
    }
    groups.push_back(Group(name, {Command("AddZEN_Folders", "<Records>" + first + "</Records>"),
                                  Command("AddZEN_Folders", "<Records>" + second + "</Records>")}));
  }
  return Script(groups);
}

// How many of a group's six folders are stored.
int StoredOfGroup(const std::map<std::string, int>& AStored, const std::string& AGroup) {
  int n = 0;
  for (const char part : {'a', 'b'})
    for (int i = 0; i < 3; ++i) n += AStored.count(AGroup + "-" + part + std::to_string(i)) ? 1 : 0;
  return n;
}

// Commits refused now and then (the server read-only for a few milliseconds at a time): every
// group is stored whole or not at all, as it was answered, and a refused commit leaves the next
// groups of the script their own transactions.
TEST_P(GroupsMariaDBApacheTest, ACommitRefusedLeavesEachGroupWholeOrAbsent) {
  TMariaDBTestServer& db = Database();
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    std::mt19937 random(7);
    for (int i = 0; i < 200000 && !stop; ++i) {
      try {
        db.ExecuteAsRoot("SET GLOBAL read_only = 1");
        std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % 1000));
        db.ExecuteAsRoot("SET GLOBAL read_only = 0");
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::microseconds(1000 + random() % 3000));
    }
  });
  int refusedCommits = 0, scripts = 0;
  std::vector<std::pair<std::string, std::unique_ptr<TScriptAnswer>>> answers;
  const auto record = [this](const std::string& AHRID) { return FolderRecord(AHRID); };
  // Scripts until the fault met a commit (bounded): a group that failed outside its commands.
  for (; scripts < 200 && refusedCommits < 1; ++scripts) {
    const std::string prefix = "S" + std::to_string(scripts);
    auto answer = std::make_unique<TScriptAnswer>(PostScript(TwoCommandGroups(record, prefix, 25)));
    for (int g = 0; g < answer->GroupCount(); ++g) {
      const std::string message = answer->GroupAt(g)->ChildData("Message");
      if (answer->GroupAt(g)->ChildData("Success") != "true" && message.rfind("Command ", 0) != 0) ++refusedCommits;
    }
    answers.emplace_back(prefix, std::move(answer));
  }
  stop = true;
  flipper.join();
  db.ExecuteAsRoot("SET GLOBAL read_only = 0");
  ASSERT_GT(refusedCommits, 0) << "no commit met the read-only server in " << scripts << " scripts";
  const std::map<std::string, int> stored = StoredFolders();
  int inPart = 0, toldFailedButStored = 0, toldStoredButMissing = 0, managementErrors = 0;
  std::string example;
  for (const auto& [prefix, held] : answers) {
    const TScriptAnswer& answer = *held;
    ASSERT_EQ(answer.GroupCount(), 25) << answer.Http.Body.substr(0, 2000);
    for (int g = 0; g < 25; ++g) {
      const std::string name = prefix + "G" + std::to_string(g);
      const bool success = answer.GroupAt(g)->ChildData("Success") == "true";
      const std::string message = answer.GroupAt(g)->ChildData("Message");
      const int n = StoredOfGroup(stored, name);
      if (n != 0 && n != 6) ++inPart;
      if (!success && n > 0) ++toldFailedButStored;
      if (success && n != 6) ++toldStoredButMissing;
      if (message.find(std::string(cTransactionManagementError)) != std::string::npos) ++managementErrors;
      if (DriversText(message) && example.empty()) example = message;
      for (const std::string& command : answer.CommandMessages(g))
        if (DriversText(command) && example.empty()) example = command;
    }
  }
  EXPECT_EQ(inPart, 0);
  EXPECT_EQ(toldFailedButStored, 0);
  EXPECT_EQ(toldStoredButMissing, 0);
  EXPECT_EQ(managementErrors, 0);
  EXPECT_EQ(example, "");
}

// mariadbd killed while a script's groups commit: a group that is stored is never told that it
// was rolled back (one whose commit met the lost link says that its outcome is unknown), the
// groups after it say that the database is unavailable, each command with them, and nothing
// names the driver.
TEST_P(GroupsMariaDBApacheTest, AGroupStoredAsTheLinkWasLostIsNotToldRolledBack) {
  TMariaDBTestServer& db = Database();
  const auto record = [this](const std::string& AHRID) { return FolderRecord(AHRID); };
  int unknown = 0, toldRolledBackButStored = 0, inPart = 0, unavailable = 0, emptyCommandMessages = 0;
  std::string drivers;
  for (int kill = 0; kill < 6 && unknown == 0; ++kill) {
    const std::string prefix = "K" + std::to_string(kill);
    const std::string script = TwoCommandGroups(record, prefix, 400);
    std::unique_ptr<TScriptAnswer> answer;
    std::thread client([&] { answer = std::make_unique<TScriptAnswer>(PostScript(script)); });
    // Killed once the script has stored some of its groups (looked for, bounded).
    const std::string count =
        "SELECT COUNT(*) FROM `" + shared_->Account.Database + "`.ZEN_Folder WHERE HRID LIKE '" + prefix + "G%'";
    for (int i = 0; i < 20000; ++i) {
      std::vector<std::string> rows;
      try {
        rows = db.QueryAsRoot(count);
      } catch (const std::exception&) {
      }
      if (!rows.empty() && std::stoi(rows[0]) >= 60) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    db.Kill();
    client.join();
    ASSERT_TRUE(db.Restart()) << db.StartError();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(DriversText(answer->Message())) << answer->Message();
    const std::map<std::string, int> stored = StoredFolders();
    for (int g = 0; g < answer->GroupCount(); ++g) {
      const std::string name = prefix + "G" + std::to_string(g);
      const bool success = answer->GroupAt(g)->ChildData("Success") == "true";
      const std::string message = answer->GroupAt(g)->ChildData("Message");
      const int n = StoredOfGroup(stored, name);
      if (n != 0 && n != 6) ++inPart;
      if (message == cOutcomeUnknownMessage) {
        ++unknown;
        for (const std::string& command : answer->CommandMessages(g)) EXPECT_EQ(command, cOutcomeUnknownMessage);
        continue;
      }
      if (!success && n > 0) ++toldRolledBackButStored;
      if (message == cDatabaseUnavailableMessage) ++unavailable;
      if (DriversText(message) && drivers.empty()) drivers = message;
      for (const std::string& command : answer->CommandMessages(g)) {
        // A group that failed outside its commands gives each command its reason (after a
        // command of its own failed, those after it that never ran say nothing more).
        if (!success && command.empty() && message.rfind("Command ", 0) != 0) ++emptyCommandMessages;
        if (DriversText(command) && drivers.empty()) drivers = command;
      }
    }
  }
  EXPECT_EQ(toldRolledBackButStored, 0);
  EXPECT_EQ(inPart, 0);
  EXPECT_EQ(emptyCommandMessages, 0);
  EXPECT_GT(unavailable, 0);
  EXPECT_EQ(drivers, "");
  // Back to normal: a new script is stored.
  const TScriptAnswer after = ExecuteScript(TwoCommandGroups(record, "AFTER", 1));
  EXPECT_TRUE(after.Success()) << after.Http.Body;
}

// The prepared-statement limit of the server reached: the answer says so in the server's words.
TEST_P(GroupsMariaDBApacheTest, ThePreparedStatementLimitIsToldInTheServersWords) {
  TMariaDBGlobalSetting limit(Database(), "max_prepared_stmt_count");
  limit.Set("0");
  // An add of a kind this server has not prepared statements for yet.
  const THttpAnswer refused = Server().Json(
      "AddZEN_Items", "{\"Records\":[{\"HRID\":\"PS1\",\"FolderGUID\":\"" + folder_ + "\",\"ContentTypeGUID\":\"" +
                          cComponentType + "\",\"LifeCycleDefinitionGUID\":\"" + cLifeCycle +
                          "\",\"RevisionNamingSchemeGUID\":\"" + cNumericScheme +
                          "\",\"Revisions\":[{\"RevisionId\":\"1\",\"RevisionIdLevels\":[\"1\"]}]}]}");
  EXPECT_NE(refused.Body.find(std::string(cDatabaseStatementLimitMessage)), std::string::npos) << refused.Body;
  EXPECT_EQ(refused.Body.find("1461"), std::string::npos) << refused.Body;
  limit.Set(limit.Original());
  std::unique_ptr<TJSONObject> again = Answer(Server().Json(
      "AddZEN_Folders", "{\"Records\":[{\"HRID\":\"PS2\",\"FolderTypeGUID\":\"" + std::string(cGenericFolderType) +
                            "\",\"ParentFolderGUID\":\"" + folder_ + "\"}]}"));
  EXPECT_TRUE(Succeeded(*again)) << JSON::Stringify(*again);
}

INSTANTIATE_TEST_SUITE_P(Engines, GroupsMariaDBApacheTest, ::testing::Values(TEngine::MySQL),
                         [](const ::testing::TestParamInfo<TEngine>&) { return std::string("MySQL"); });

}  // namespace
}  // namespace quarn
