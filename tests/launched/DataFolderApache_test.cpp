// The data folder as the product leaves it, and what a failing database tells a client: the
// stand-alone launcher with a real Apache and mod_quarn, the embedded store and the local
// file store in the data folder, access control "None".
//
// No entry under the data folder may be read or changed by other accounts; the store, the
// stored files and the caches are the service account's alone (the logs, the web server's
// configuration and the Firebird root its group reads). Modes an earlier start left open are
// closed at the next start. A failure of the database engine answers the system's text; the
// engine's own (which names the store's file) goes to the log only.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/pvx_json.h"
#include "tests/support/ClientZip.h"
#include "tests/support/LaunchedServer.h"
#include "tests/support/LaunchedServerTest.h"
#include "tests/support/RealPart.h"
#include "tests/support/TestFiles.h"
#include "tests/support/WebMethodAnswers.h"
#include "tests/support/ShippedObjects.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test_support::Answer;
using test_support::ClientZip;
using test_support::FirstGUID;
using test_support::MethodResult;
using test_support::ReadFile;
using test_support::Records;
using test_support::RunCommand;
using test_support::Succeeded;
using test_support::TempDir;
using test_support::THttpAnswer;
using test_support::WriteFile;

using namespace test_support::shipped;

struct TEntry {
  std::string Path;  // relative to the data folder; "" for the folder itself
  mode_t Mode;
  gid_t Group;
};

// Every entry under the folder (and the folder itself), links left out.
std::vector<TEntry> EntriesUnder(const std::string& AFolder) {
  std::vector<TEntry> entries;
  auto add = [&](const fs::path& APath) {
    struct stat st {};
    if (::lstat(APath.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
    entries.push_back({APath.lexically_relative(AFolder).generic_string(), st.st_mode, st.st_gid});
  };
  add(AFolder);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(AFolder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    add(it->path());
  EXPECT_FALSE(ec) << ec.message();
  return entries;
}

bool Under(const std::string& APath, const std::string& AFolder) {
  return APath == AFolder || APath.rfind(AFolder + "/", 0) == 0;
}

// The modes as designed: nothing for other accounts anywhere and no group write; the store,
// the caches and the Firebird lock folder not even the group's (what the engine keeps in that
// folder it gives to its group itself: the folder closes it).
void ExpectClosedToOthers(const std::string& AData) {
  const std::vector<TEntry> entries = EntriesUnder(AData);
  EXPECT_GT(entries.size(), 10u);
  for (const TEntry& e : entries) {
    SCOPED_TRACE(e.Path);
    EXPECT_EQ(e.Mode & 0007, 0u) << std::oct << (e.Mode & 07777);
    if (Under(e.Path, "firebird/lock") && e.Path != "firebird/lock") continue;
    EXPECT_EQ(e.Mode & 0020, 0u) << std::oct << (e.Mode & 07777);
    if (Under(e.Path, "Data") || Under(e.Path, "cache") || Under(e.Path, "firebird/lock")) {
      EXPECT_EQ(e.Mode & 0070, 0u) << std::oct << (e.Mode & 07777);
    }
  }
  const mode_t database = [&] {
    struct stat st {};
    return ::stat((AData + "/Data/EmbFirebirdDb.fdb").c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }();
  EXPECT_EQ(database, 0600u);
}

class DataFolderApacheTest : public test_support::TFreshServerTest {
 protected:
  void RequireParts() override {
    std::string probe;
    QUARN_REQUIRE_REAL_PART(RunCommand("/usr/bin/python3 -c 'import zipfile'", probe) == 0) << probe;
  }

  // A new folder of that HRID; its GUID.
  std::string AddFolder(const std::string& AHRID) {
    std::unique_ptr<TJSONObject> folder = Answer(Server().Json(
        "AddZEN_Folders",
        "{\"Records\":[{\"HRID\":\"" + AHRID + "\",\"FolderTypeGUID\":\"" + cGenericFolderType + "\"}]}"));
    EXPECT_TRUE(Succeeded(*folder)) << JSON::Stringify(*folder);
    return FirstGUID(*folder);
  }

  // Releases a new revision of a new item with one file; true when the server said "OK".
  bool ReleaseOneFile(const std::string& AFolderGUID, const std::string& AItemHRID, const std::string& ABytes) {
    std::unique_ptr<TJSONObject> item = Answer(Server().Json(
        "AddZEN_Items", "{\"Records\":[{\"HRID\":\"" + AItemHRID + "\",\"FolderGUID\":\"" + AFolderGUID +
                            "\",\"ContentTypeGUID\":\"" + cComponentType + "\",\"LifeCycleDefinitionGUID\":\"" +
                            cLifeCycle + "\",\"RevisionNamingSchemeGUID\":\"" + cNumericScheme +
                            "\",\"Revisions\":[{\"RevisionId\":\"1\",\"RevisionIdLevels\":[\"1\"]}]}]}"));
    EXPECT_TRUE(Succeeded(*item)) << JSON::Stringify(*item);
    std::unique_ptr<TJSONObject> revisions =
        Answer(Server().Json("GetZEN_ItemRevisions", "{\"Filter\":\"ItemGUID = '" + FirstGUID(*item) + "'\"}"));
    if (Records(*revisions).Count() != 1) return false;
    const std::string revision = test_support::Field(Records(*revisions), 0, "GUID");
    std::string released;
    std::unique_ptr<TJSONObject> states = Answer(Server().Json("GetZEN_LifeCycleStates", "{}"));
    for (int i = 0; i < Records(*states).Count(); ++i)
      if (test_support::Field(Records(*states), i, "HRID") == "Released")
        released = test_support::Field(Records(*states), i, "GUID");
    EXPECT_FALSE(released.empty()) << JSON::Stringify(*states);
    const std::string xml =
        "<?xml version=\"1.0\"?>\n<ReleaseItemRevision><ReleaseInfo><ItemRevisionGUID>" + revision +
        "</ItemRevisionGUID><SessionHandle>local</SessionHandle><ReleaseNote>modes</ReleaseNote>"
        "<UpdateItemRevision><ZEN_ItemRevision><GUID>" + revision + "</GUID><LifeCycleStateGUID>" + released +
        "</LifeCycleStateGUID></ZEN_ItemRevision></UpdateItemRevision></ReleaseInfo></ReleaseItemRevision>\n";
    const THttpAnswer answer =
        test_support::RequestLoopback(Server().Port, "POST", "/quarn/ReleaseItemRevision", "application/octet-stream",
                                      ClientZip(dir_, {{"Release.xml", xml}, {"Files/A/part.dat", ABytes}}));
    EXPECT_EQ(answer.Body, "OK") << Server().Diagnostics();
    return answer.Body == "OK";
  }

  TempDir dir_{"quarn-data-folder-apache-"};
};

TEST_F(DataFolderApacheTest, WhatTheServerWritesIsClosedToOtherAccounts) {
  // The store, a released revision's files, an uploaded image, cached answers.
  const std::string folder = AddFolder("Modes");
  ASSERT_TRUE(ReleaseOneFile(folder, "M100", "the bytes of part.dat"));
  const THttpAnswer image = test_support::RequestLoopback(Server().Port, "POST",
                                                          "/quarn/UploadImage?sessionhandle=local&key=logo.png",
                                                          "application/octet-stream", "\x89PNG\r\n\x1a\nimage");
  EXPECT_EQ(image.Body, "OK");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Server().Get("/quarn/x?cls=test").Status, 200);
  ASSERT_TRUE(fs::exists(Server().Data + "/Data/Files/ItemRevisions/M100-1/M100-1.zip")) << Server().Diagnostics();
  ASSERT_TRUE(fs::exists(Server().Data + "/Data/Files/Images/logo.png"));

  ExpectClosedToOthers(Server().Data);
  struct stat st {};
  ASSERT_EQ(::stat(Server().Data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  if (::geteuid() == 0) {
    // The web server's child passes through the data folder as a member of its group.
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    EXPECT_EQ(st.st_gid, nobody->pw_gid);
  }
}

// A second launcher (its own catalog root and settings) given the running server's data folder
// through a link, to the folder or to a folder above it, is refused as one given the folder
// itself: the running server's lock link and web server configuration stay as they are, and
// it goes on answering.
TEST_F(DataFolderApacheTest, ASecondLauncherReachingTheDataFolderThroughALinkIsRefused) {
  const std::string data = Server().Data;
  const std::string lockLink = data + "/firebird/lock";
  const std::string conf = data + "/run/httpd.conf";
  const std::string lockBefore = fs::read_symlink(lockLink).string();
  const std::string confBefore = ReadFile(conf);
  ASSERT_FALSE(lockBefore.empty());
  ASSERT_NE(confBefore.find("Listen "), std::string::npos);
  fs::create_directory_symlink(data, dir_.Path() + "/datalink");
  fs::create_directory_symlink(fs::path(data).parent_path(), dir_.Path() + "/abovelink");
  for (const std::string& through :
       {dir_.Path() + "/datalink", dir_.Path() + "/abovelink/" + fs::path(data).filename().string()}) {
    SCOPED_TRACE(through);
    test_support::TLaunchedServer second;
    const std::string own = second.Data;
    second.Data = through;
    EXPECT_FALSE(second.Start());
    EXPECT_NE(second.LauncherOutput().find(") is run by another launcher (process "), std::string::npos)
        << second.LauncherOutput();
    second.Stop();
    second.Data = own;
    EXPECT_EQ(fs::read_symlink(lockLink).string(), lockBefore);
    EXPECT_EQ(ReadFile(conf), confBefore);
    EXPECT_EQ(Server().Get("/quarn/x?cls=test").Status, 200) << Server().Diagnostics();
  }
}

TEST_F(DataFolderApacheTest, ModesAnEarlierStartLeftOpenAreClosedAtTheNextStart) {
  const std::string folder = AddFolder("Kept");
  ASSERT_TRUE(ReleaseOneFile(folder, "K100", "kept bytes"));
  Server().Stop();
  // Everything readable and writable by everybody, as a wide umask or a copy would leave it.
  // Counted by file, not by name: the web server's current log has a second name beside
  // its rotated files (a hard link), and one change of mode narrows both.
  std::set<std::pair<dev_t, ino_t>> opened;
  for (const TEntry& e : EntriesUnder(Server().Data)) {
    const std::string path = e.Path.empty() ? Server().Data : Server().Data + "/" + e.Path;
    ASSERT_EQ(::chmod(path.c_str(), S_ISDIR(e.Mode) ? 0777 : 0666), 0) << path;
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    opened.insert({st.st_dev, st.st_ino});
  }
  ASSERT_GT(opened.size(), 10u);

  ASSERT_TRUE(Server().Start()) << Server().Diagnostics();
  // Every file and folder opened is counted, the folders the launcher gives their modes
  // itself too.
  EXPECT_NE(Server().LauncherOutput().find("narrowed the modes of " + std::to_string(opened.size()) +
                                           " files and folders"),
            std::string::npos)
      << opened.size() << " opened\n" << Server().LauncherOutput();
  ExpectClosedToOthers(Server().Data);
  // What was stored is still served.
  std::unique_ptr<TJSONObject> folders = Answer(Server().Json("GetZEN_Folders", "{\"Filter\":\"HRID = 'Kept'\"}"));
  EXPECT_EQ(Records(*folders).Count(), 1) << JSON::Stringify(*folders);
  EXPECT_EQ(ReadFile(Server().Data + "/Data/Files/ItemRevisions/K100-1/K100-1.zip").empty(), false);
}

TEST_F(DataFolderApacheTest, AnEngineFailureAnswersTheSystemsTextAndTheLogKeepsTheEngines) {
  AddFolder("NotANumber");
  struct Case {
    const char* Filter;  // passes the filter rules; the engine refuses it
    const char* Code;
    const char* EngineText;
  };
  for (const Case& c : std::vector<Case>{{"HRID = 1", "335544334", "conversion error from string"},
                                         {"HRID > 1 + 'a'", "335544606", "expression evaluation not supported"}}) {
    SCOPED_TRACE(c.Filter);
    const THttpAnswer answer = Server().Json("GetZEN_Folders", std::string("{\"Filter\":\"") + c.Filter + "\"}");
    std::unique_ptr<TJSONObject> json = Answer(answer);
    EXPECT_FALSE(Succeeded(*json));
    EXPECT_EQ(JSONObjectToString(MethodResult(*json), "Message"),
              std::string("The database reported error ") + c.Code + "; the server's log has the details.");
    for (const std::string& internal : {std::string(c.EngineText), std::string("ISC ERROR"), Server().Data,
                                        std::string("SELECT ")})
      EXPECT_EQ(answer.Body.find(internal), std::string::npos) << internal << " in " << answer.Body;
    EXPECT_NE(Server().AppLogs().find(c.EngineText), std::string::npos) << Server().AppLogs();
  }
}

}  // namespace
}  // namespace quarn
