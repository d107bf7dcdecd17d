// Scripts as a design client sends them: the stand-alone launcher with a real Apache and
// mod_quarn, the embedded store, access control "None", the local file store in the data
// folder. Archives are made with python3's zipfile, multipart bodies by curl -F.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "api/ScriptExecutor.h"
#include "base/SystemUtilities.h"
#include "base/SystemXML.h"
#include "server/SystemServer.h"
#include "base/pvx_json.h"
#include "tests/support/ClientZip.h"
#include "tests/support/CraftedZip.h"
#include "tests/support/LaunchedServer.h"
#include "tests/support/LaunchedServerTest.h"
#include "tests/support/LocalFileStore.h"
#include "tests/support/RealPart.h"
#include "tests/support/TestFiles.h"
#include "tests/support/WebMethodAnswers.h"
#include "tests/support/ShippedObjects.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test_support::Answer;
using test_support::ClientZip;
using test_support::Field;
using test_support::FilesUnder;
using test_support::ReadFile;
using test_support::Records;
using test_support::RunCommand;
using test_support::ShellQuoted;
using test_support::Succeeded;
using test_support::TempDir;
using test_support::THttpAnswer;
using test_support::WriteFile;
using TFiles = std::vector<std::pair<std::string, std::string>>;

using namespace test_support::shipped;
const std::string cFailedInCommands = "An error occurred in the script execution. Check the results for each command.";

// Bytes that do not compress: a body of that size stays as large in its zip.
std::string RandomBytes(size_t ASize) {
  std::mt19937 generator(20261215);
  std::string bytes(ASize, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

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

// The answer document, parsed.
struct TScriptAnswer {
  explicit TScriptAnswer(const THttpAnswer& AAnswer) : Http(AAnswer) { Document.SetValue(AAnswer.Body); }
  std::string Message() const { return Document.ChildData("Message"); }
  bool Success() const { return Document.ChildData("Success") == "true"; }
  const TXMLElement* GroupAt(int AIndex) const {
    const TXMLElement* groups = Document.Children("AtomicGroups");
    return groups ? groups->ChildByIndex(AIndex) : nullptr;
  }
  THttpAnswer Http;
  TXMLDocument Document;
};

// The script suites over a server base: TLaunchedServerTest (one server for the suite; every
// test works in a folder of its own and begins once the file cache is empty) or
// TFreshServerTest (for the tests that change the settings or restart the server).
template <class TBase>
class TScriptTest : public TBase {
 protected:
  using TBase::Server;

  void RequireParts() override {
    std::string probe;
    QUARN_REQUIRE_REAL_PART(RunCommand("/usr/bin/python3 -c 'import zipfile'", probe) == 0) << probe;
  }

  void SetUp() override {
    TBase::SetUp();
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
    // What an earlier test's background tasks still held in the file cache is gone first.
    ASSERT_EQ(CachedFilesOnceTasksEnded(), 0u);
    folder_ = AddFolder("Scripts" + std::to_string(++FFolders), "");
    ASSERT_FALSE(folder_.empty());
    std::unique_ptr<TJSONObject> states = Answer(Server().Json("GetZEN_LifeCycleStates", "{}"));
    for (int i = 0; i < Records(*states).Count(); ++i)
      if (Field(Records(*states), i, "HRID") == "Released") released_ = Field(Records(*states), i, "GUID");
    ASSERT_FALSE(released_.empty()) << JSON::Stringify(*states);
  }

  std::string AddFolder(const std::string& AHRID, const std::string& AParent) {
    std::unique_ptr<TJSONObject> folder = Answer(Server().Json(
        "AddZEN_Folders", "{\"Records\":[{\"HRID\":\"" + AHRID + "\",\"FolderTypeGUID\":\"" + cGenericFolderType +
                              "\"" + (AParent.empty() ? "" : ",\"ParentFolderGUID\":\"" + AParent + "\"") + "}]}"));
    EXPECT_TRUE(Succeeded(*folder)) << JSON::Stringify(*folder);
    return test_support::FirstGUID(*folder);
  }
  // The field AField of the records the get method AMethod reads with the filter, sorted.
  std::vector<std::string> FieldsRead(const std::string& AMethod, const std::string& AFilter,
                                      const std::string& AField) const {
    std::unique_ptr<TJSONObject> got = Answer(Server().Json(AMethod, "{\"Filter\":\"" + AFilter + "\"}"));
    std::vector<std::string> values;
    for (int i = 0; i < Records(*got).Count(); ++i) values.push_back(Field(Records(*got), i, AField.c_str()));
    std::sort(values.begin(), values.end());
    return values;
  }
  std::vector<std::string> FolderHRIDs() const {
    return FieldsRead("GetZEN_Folders", "ParentFolderGUID = '" + folder_ + "'", "HRID");
  }
  // A new item with one revision; the revision's GUID.
  std::string NewRevision(const std::string& AItemHRID) {
    std::unique_ptr<TJSONObject> item = Answer(Server().Json(
        "AddZEN_Items", "{\"Records\":[{\"HRID\":\"" + AItemHRID + "\",\"FolderGUID\":\"" + folder_ +
                            "\",\"ContentTypeGUID\":\"" + cComponentType + "\",\"LifeCycleDefinitionGUID\":\"" +
                            cLifeCycle + "\",\"RevisionNamingSchemeGUID\":\"" + cNumericScheme +
                            "\",\"Revisions\":[{\"RevisionId\":\"1\",\"RevisionIdLevels\":[\"1\"]}]}]}"));
    EXPECT_TRUE(Succeeded(*item)) << JSON::Stringify(*item);
    const std::string itemGUID = test_support::FirstGUID(*item);
    std::unique_ptr<TJSONObject> revisions =
        Answer(Server().Json("GetZEN_ItemRevisions", "{\"Filter\":\"ItemGUID = '" + itemGUID + "'\"}"));
    return Records(*revisions).Count() == 1 ? Field(Records(*revisions), 0, "GUID") : std::string();
  }
  std::string FolderRecord(const std::string& AHRID) const {
    return "<ZEN_Folder><HRID>" + AHRID + "</HRID><FolderTypeGUID>" + cGenericFolderType +
           "</FolderTypeGUID><ParentFolderGUID>" + folder_ + "</ParentFolderGUID></ZEN_Folder>";
  }
  std::string ReleaseCommand(const std::string& ARevision, const std::string& ADataFolder) const {
    return Command("ReleaseZEN_ItemRevisions",
                   "<Records><ReleaseInfo><ItemRevisionGUID>" + ARevision + "</ItemRevisionGUID><DataFolder>" +
                       ADataFolder + "</DataFolder><ReleaseNote>by script</ReleaseNote><UpdateItemRevision>"
                       "<ZEN_ItemRevision><GUID>" + ARevision + "</GUID><LifeCycleStateGUID>" + released_ +
                       "</LifeCycleStateGUID></ZEN_ItemRevision></UpdateItemRevision></ReleaseInfo></Records>");
  }

  THttpAnswer Post(const std::string& ATarget, const std::string& ABody) const {
    return test_support::RequestLoopback(Server().Port, "POST", ATarget, "application/zip", ABody);
  }
  TScriptAnswer Execute(const std::string& ABody) const { return TScriptAnswer(Post("/quarn/ExecuteScript", ABody)); }
  std::string Domain() const { return "http://127.0.0.1:" + std::to_string(Server().Port); }
  std::string StoreRoot() const { return Server().Data + "/Data/Files"; }
  // The payload "DownloadRevision" leads to.
  std::string Downloaded(const std::string& ARevision) const {
    const THttpAnswer redirect = Server().Get("/quarn/DownloadRevision?SessionID=local&RevisionGUID=" + ARevision);
    EXPECT_EQ(redirect.Status, 302) << redirect.Head << redirect.Body;
    const std::string location = redirect.Header("Location");
    if (location.rfind(Domain() + "/", 0) != 0) return {};
    return Server().Get(location.substr(Domain().size())).Body;
  }
  // The locations of the revision's data files.
  std::vector<std::string> DataFiles(const std::string& ARevision) const {
    return FieldsRead("GetZEN_DataFiles", "OwnerGUID = '" + ARevision + "'", "Location");
  }
  // Files of the data folder's file cache (the handlers' work folders).
  size_t CachedFiles() const {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(Server().Data, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->path().string().find("FileCache") != std::string::npos && it->is_regular_file()) ++n;
    return n;
  }
  // The files of the file cache once the background tasks that read finished have removed
  // their work folders, which they do right after writing their record: waited for (bounded)
  // until none is left.
  size_t CachedFilesOnceTasksEnded() const {
    for (int i = 0; i < 2400 && CachedFiles() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return CachedFiles();
  }

  // The task record's Status and ScriptResult, as "GetZEN_AsyncScriptTask" reads them.
  std::pair<std::string, std::string> Task(const std::string& ATaskGUID) const {
    std::unique_ptr<TJSONObject> got = Answer(Server().Json(
        "GetZEN_AsyncScriptTask", "{\"SessionHandle\":\"local\",\"TaskGUID\":\"" + ATaskGUID + "\"}"));
    const TJSONValue* method = got->Field("MethodResult");
    EXPECT_NE(method, nullptr) << JSON::Stringify(*got);
    if (!method) return {};
    return {JSONObjectToString(method->AsObject(), "Status"), JSONObjectToString(method->AsObject(), "ScriptResult")};
  }
  static bool Working(const std::string& AStatus) { return AStatus == "atsWorking" || AStatus == "0"; }
  // The same once the task no longer works (read for two minutes at most).
  std::pair<std::string, std::string> EndedTask(const std::string& ATaskGUID) const {
    std::pair<std::string, std::string> task;
    for (int i = 0; i < 1200; ++i) {
      task = Task(ATaskGUID);
      if (!Working(task.first)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return task;
  }
  static bool Finished(const std::string& AStatus) { return AStatus == "atsFinished" || AStatus == "1"; }
  // A script of AGroups groups, each adding APerGroup folders in one command.
  std::string ManyAdds(const std::string& APrefix, int AGroups, int APerGroup) const {
    std::vector<std::string> groups;
    for (int g = 0; g < AGroups; ++g) {
      std::string records;
      for (int i = 0; i < APerGroup; ++i)
        records += FolderRecord(APrefix + "-" + std::to_string(g) + "-" + std::to_string(i));
      groups.push_back(Group("g" + std::to_string(g), {Command("AddZEN_Folders", "<Records>" + records + "</Records>")}));
    }
    return Script(groups);
  }

  std::string folder_, released_;
  TempDir dir_{"quarn-script-apache-"};

 private:
  static inline int FFolders = 0;
};

class ScriptApacheTest : public TScriptTest<test_support::TLaunchedServerTest> {};
class ScriptOwnServerApacheTest : public TScriptTest<test_support::TFreshServerTest> {};

TEST_F(ScriptApacheTest, AFailedGroupIsRolledBackWholeAndTheNextGroupIsStored) {
  const std::string badItem = "<Records><ZEN_Item><HRID>NO-REVISION</HRID><FolderGUID>" + folder_ +
                              "</FolderGUID></ZEN_Item></Records>";
  const TScriptAnswer answer = Execute(ClientZip(
      dir_, {{"ExecuteScript.xml",
              Script({Group("first", {Command("AddZEN_Folders", "<Records>" + FolderRecord("F1") + "</Records>"),
                                      Command("AddZEN_Items", badItem)}),
                      Group("second", {Command("AddZEN_Folders", "<Records>" + FolderRecord("F2") + "</Records>")})})}}));
  EXPECT_EQ(answer.Http.Status, 200);
  EXPECT_EQ(answer.Http.Header("Content-Type").rfind("text/xml", 0), 0u) << answer.Http.Head;
  EXPECT_EQ(answer.Document.ShortName(), "ExecuteScriptResult") << answer.Http.Body;
  EXPECT_FALSE(answer.Success());
  EXPECT_EQ(answer.Message(), cFailedInCommands);
  const TXMLElement* first = answer.GroupAt(0);
  const TXMLElement* second = answer.GroupAt(1);
  ASSERT_TRUE(first && second) << answer.Http.Body;
  EXPECT_EQ(first->ChildData("Message"), "Command AddZEN_Items failed.");
  EXPECT_EQ(first->ChildData("Success"), "false");
  const TXMLElement* failed = first->Children("Commands")->ChildByIndex(1);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->ChildData("Operation"), "AddZEN_Items");
  EXPECT_EQ(failed->Children("MethodResult")->ChildData("Success"), "false");
  EXPECT_EQ(second->ChildData("Success"), "true") << answer.Http.Body;
  EXPECT_EQ(FolderHRIDs(), (std::vector<std::string>{"F2"}));
  EXPECT_EQ(CachedFiles(), 0u);  // the work folder went with the request
}

TEST_F(ScriptApacheTest, AScriptReleasesAPayloadFolderAndASinglePayloadFile) {
  const std::string folderRevision = NewRevision("S100");
  const std::string fileRevision = NewRevision("S200");
  ASSERT_FALSE(folderRevision.empty() || fileRevision.empty());
  const std::string payloadZip =
      ClientZip(dir_, {{"B/inside.dat", "inside the ready zip"}, {"top.txt", "no part of the payload"}});
  const TScriptAnswer answer = Execute(ClientZip(
      dir_, {{"ExecuteScript.xml", Script({Group("release folder", {ReleaseCommand(folderRevision, "Payload1")}),
                                           Group("release file", {ReleaseCommand(fileRevision, "ready.zip")})})},
             {"Payload1/A/a.dat", "bytes of a"},
             {"ready.zip", payloadZip}}));
  ASSERT_TRUE(answer.Success()) << answer.Http.Body << Server().Diagnostics();
  // The folder's payload was zipped by the server.
  const std::string first = Downloaded(folderRevision);
  WriteFile(dir_ / "first.zip", first);
  UncompressFile(dir_ / "first.zip", dir_ / "first");
  EXPECT_EQ(ReadFile(dir_ / "first/A/a.dat"), "bytes of a");
  // The ready zip is read as every payload is: its data file, with the bytes the client
  // compressed, and its data file record; what lies at its top is no part of it.
  WriteFile(dir_ / "sent.zip", payloadZip);
  WriteFile(dir_ / "second.zip", Downloaded(fileRevision));
  const std::vector<test_support::TStoredZipEntry> sent = test_support::StoredZipEntries(dir_ / "sent.zip");
  const std::vector<test_support::TStoredZipEntry> served = test_support::StoredZipEntries(dir_ / "second.zip");
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].Name, "B/inside.dat");
  EXPECT_EQ(served[0].Bytes, "inside the ready zip");
  EXPECT_EQ(served[0].Compressed, sent[0].Compressed);
  EXPECT_EQ(DataFiles(fileRevision), (std::vector<std::string>{"B/inside.dat"}));
  EXPECT_EQ(CachedFiles(), 0u);
}

// A release stores the data files of what its DataFolder names, or it is refused with the
// reason: no DataFolder, one the upload lacks, a folder or a ready zip without a data file, a
// ready zip whose entries lead outside it or that holds a link. Each refused group leaves its
// revision unreleased with nothing stored, and its download is no server failure.
TEST_F(ScriptApacheTest, AReleaseOfNoDataFileIsRefusedAndNothingOfItIsStored) {
  struct TCase {
    std::string Name, DataFolder, Message;
    std::vector<test_support::TCraftedEntry> Upload;  // beside the script
  };
  const uint32_t link = static_cast<uint32_t>(S_IFLNK | 0777) << 16;
  const auto zipOf = [&](const std::vector<test_support::TCraftedEntry>& AEntries) {
    test_support::CraftZip(dir_ / "ready-made.zip", AEntries);
    return ReadFile(dir_ / "ready-made.zip");
  };
  const std::string noDataFile = "The payload holds no data file: a data file lies in a folder ";
  const std::vector<TCase> cases = {
      {"no DataFolder", "", std::string(cReleaseWithoutDataFolderMessage), {}},
      {"a DataFolder the upload lacks", "Missing", "The DataFolder \"Missing\" of the release is not in the script's upload.",
       {{"Other/A/a.dat", "a"}}},
      {"an empty folder", "Empty", noDataFile + "under Empty/.", {{"Empty/", ""}, {"Empty/A/", ""}}},
      {"images only", "Pictures", noDataFile + "under Pictures/.", {{"Pictures/Images/ItemRevision/x.png", "PNG"}}},
      {"a zip of files at the top", "top.zip",
       "The payload holds no data file: the files directly inside top.zip (top.txt) are no part of it; a data file "
       "lies in a folder inside top.zip.",
       {{"top.zip", zipOf({{"top.txt", "t"}})}}},
      {"a zip with a way out", "out.zip",
       "The payload of the revision is refused. The zip archive \"out.zip\" holds the entry \"../escaped.dat\", whose "
       "name leads outside the target folder",
       {{"out.zip", zipOf({{"A/a.dat", "a"}, {"../escaped.dat", "x"}})}}},
      {"a zip with a link", "link.zip", "The payload holds the link A/passwd: a payload holds folders and files only.",
       {{"link.zip", zipOf({{"A/a.dat", "a"}, {"A/passwd", "/etc/passwd", ZIP_CM_STORE, 0, link}})}}},
  };
  std::vector<std::string> groups, revisions;
  std::vector<test_support::TCraftedEntry> upload;
  for (size_t i = 0; i < cases.size(); ++i) {
    revisions.push_back(NewRevision("NODATA" + std::to_string(i)));
    ASSERT_FALSE(revisions.back().empty());
    groups.push_back(Group(cases[i].Name, {ReleaseCommand(revisions.back(), cases[i].DataFolder)}));
    upload.insert(upload.end(), cases[i].Upload.begin(), cases[i].Upload.end());
  }
  upload.insert(upload.begin(), {"ExecuteScript.xml", Script(groups)});
  test_support::CraftZip(dir_ / "upload.zip", upload);
  const TScriptAnswer answer = Execute(ReadFile(dir_ / "upload.zip"));
  EXPECT_FALSE(answer.Success()) << answer.Http.Body;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].Name);
    const TXMLElement* group = answer.GroupAt(static_cast<int>(i));
    ASSERT_NE(group, nullptr) << answer.Http.Body;
    EXPECT_EQ(group->ChildData("Success"), "false");
    const TXMLElement* result =
        group->Children("Commands")->ChildByIndex(0)->Children("MethodResult")->Children("Results")->ChildByIndex(0);
    ASSERT_NE(result, nullptr) << answer.Http.Body;
    EXPECT_EQ(result->ChildData("Message"), cases[i].Message);
    std::unique_ptr<TJSONObject> revision =
        Answer(Server().Json("GetZEN_ItemRevisions", "{\"Filter\":\"GUID = '" + revisions[i] + "'\"}"));
    ASSERT_EQ(Records(*revision).Count(), 1);
    EXPECT_NE(Field(Records(*revision), 0, "LifeCycleStateGUID"), released_);
    EXPECT_EQ(DataFiles(revisions[i]), std::vector<std::string>{});
    // Not released: the caller's error, never the server's.
    EXPECT_EQ(Server().Get("/quarn/DownloadRevision?SessionID=local&RevisionGUID=" + revisions[i]).Status, 404);
  }
  for (const auto& [path, bytes] : FilesUnder(StoreRoot())) {
    EXPECT_EQ(path.find("NODATA"), std::string::npos) << path;
    EXPECT_EQ(path.find("PreUploads"), std::string::npos) << path;
    for (const std::string& revision : revisions) EXPECT_EQ(path.find(revision), std::string::npos) << path;
  }
  EXPECT_EQ(CachedFiles(), 0u);
}

TEST_F(ScriptApacheTest, BadBodiesAndNamesAreRefusedWithNothingWrittenOutside) {
  const std::string revision = NewRevision("S300");
  ASSERT_FALSE(revision.empty());
  struct TCase {
    std::string Name;
    std::string Body;
    std::string Message;
  };
  const std::string adds =
      Script({Group("g", {Command("AddZEN_Folders", "<Records>" + FolderRecord("NEVER") + "</Records>")})});
  const std::vector<TCase> cases = {
      {"empty body", "", "Missing ExecuteScript.xml file."},
      {"no zip", "PK this is no zip archive", "Failed to receive scripting data."},
      {"archive without script", ClientZip(dir_, {{"other.xml", adds}}), "Missing ExecuteScript.xml file."},
      {"entry outside", ClientZip(dir_, {{"ExecuteScript.xml", adds}, {"../escaped.txt", "x"}}),
       "Failed to receive scripting data."},
  };
  for (const TCase& c : cases) {
    const TScriptAnswer answer = Execute(c.Body);
    EXPECT_EQ(answer.Http.Status, 200) << c.Name;
    EXPECT_FALSE(answer.Success()) << c.Name;
    EXPECT_EQ(answer.Message(), c.Message) << c.Name << "\n" << answer.Http.Body;
  }
  // A body over the script's POST bound is refused while it is read, and its refusal logged
  // once (the request's run logs it; the handler's answer does not log it again).
  const auto refusals = [this] {
    const std::string logs = Server().AppLogs();
    size_t count = 0;
    for (size_t at = logs.find("|_MESSAGE: Http Error 413 - Request too large"); at != std::string::npos;
         at = logs.find("|_MESSAGE: Http Error 413 - Request too large", at + 1))
      ++count;
    return count;
  };
  const size_t refusedBefore = refusals();
  const TScriptAnswer large = Execute(ClientZip(dir_, {{"ExecuteScript.xml", adds}, {"filler.bin", RandomBytes(1100000)}}));
  EXPECT_EQ(large.Message(), "Http Error 413 - Request too large") << large.Http.Body;
  EXPECT_EQ(refusals(), refusedBefore + 1) << Server().AppLogs();
  // Said once: the refusal's own line, not a second one that repeats it with no details.
  EXPECT_EQ(Server().AppLogs().find("Unsuccessfull execution of script: Http Error 413"), std::string::npos)
      << Server().AppLogs();
  // A data folder outside the work folder: the command fails, nothing is released.
  const TScriptAnswer outside = Execute(ClientZip(
      dir_, {{"ExecuteScript.xml", Script({Group("g", {ReleaseCommand(revision, "../../LocalQuarn.ini")})})}}));
  EXPECT_FALSE(outside.Success());
  const TXMLElement* group = outside.GroupAt(0);
  ASSERT_NE(group, nullptr) << outside.Http.Body;
  EXPECT_NE(outside.Http.Body.find("Invalid data folder."), std::string::npos) << outside.Http.Body;
  EXPECT_TRUE(FolderHRIDs().empty());
  for (const auto& [path, bytes] : FilesUnder(Server().Data)) {
    EXPECT_EQ(path.find("escaped.txt"), std::string::npos) << path;
    EXPECT_EQ(path.find("ItemRevisions/S300"), std::string::npos) << path;
  }
  EXPECT_EQ(CachedFiles(), 0u);
}

TEST_F(ScriptApacheTest, AMultipartUploadFromCurlRunsTheScript) {
  WriteFile(dir_ / "ExecuteScript.xml",
            Script({Group("g", {Command("AddZEN_Folders", "<Records>" + FolderRecord("MP") + "</Records>")})}));
  std::string output;
  const int rc = RunCommand("curl -s --max-time 60 -F " + ShellQuoted("file=@" + (dir_ / "ExecuteScript.xml")) + " " +
                                ShellQuoted(Domain() + "/quarn/ExecuteScript"),
                            output);
  ASSERT_EQ(rc, 0) << output;
  TXMLDocument doc;
  doc.SetValue(output);
  EXPECT_EQ(doc.ChildData("Success"), "true") << output;
  EXPECT_EQ(FolderHRIDs(), (std::vector<std::string>{"MP"}));
}

// A part of a multipart script upload whose data ends before the size its "filesize" header
// announces (or runs past it) is refused, and no file of it is kept: the script is not run,
// in either form, and nothing stays in the file cache. A part as announced runs.
TEST_F(ScriptApacheTest, APartShorterThanItsAnnouncedSizeIsRefusedAndNoFileIsKept) {
  const std::string boundary = "----sized-parts-4Rw";
  // A part of the upload; its "filesize" is ASize (none when negative).
  const auto part = [&](const std::string& AFileName, const std::string& AData, long long ASize) {
    return "--" + boundary + "\r\nContent-Type: application/octet-stream\r\nContent-Disposition: form-data; "
           "name=\"" + AFileName + "\"; filename=\"" + AFileName + "\"" +
           (ASize < 0 ? std::string() : "; filesize=" + std::to_string(ASize)) + "\r\n\r\n" + AData + "\r\n";
  };
  const std::string end = "--" + boundary + "--\r\n";
  struct TCase {
    std::string Name, HRID;
    long long ScriptSize, PayloadSize;  // what the parts announce beyond their length (-1: no size)
    bool Runs;
  };
  const std::vector<TCase> cases = {
      {"the script part shorter than announced", "SZ-1", 10, -1, false},
      {"the script part one byte shorter than announced", "SZ-2", 1, -1, false},
      {"a payload part shorter than announced", "SZ-3", 0, 5, false},
      {"the script part longer than announced", "SZ-4", -2, -1, false},
      {"every part as announced", "SZ-5", 0, 0, true},
  };
  for (const std::string target : {"/quarn/ExecuteScript", "/quarn/ExecuteScriptAsync?SessionID=local"}) {
    for (const TCase& c : cases) {
      SCOPED_TRACE(target + ": " + c.Name);
      const std::string hrid = c.HRID + (target.find("Async") != std::string::npos ? "-A" : "");
      const std::string script =
          Script({Group("g", {Command("AddZEN_Folders", "<Records>" + FolderRecord(hrid) + "</Records>")})});
      const std::string payload = "payload bytes";
      const auto announced = [](const std::string& AData, long long AMore) {
        return AMore == -1 ? -1 : static_cast<long long>(AData.size()) + AMore;
      };
      const std::string body = part("ExecuteScript.xml", script, announced(script, c.ScriptSize)) +
                               part("payload.bin", payload, announced(payload, c.PayloadSize)) + end;
      const TScriptAnswer answer(test_support::RequestLoopback(Server().Port, "POST", target,
                                                               "multipart/form-data; boundary=" + boundary, body));
      EXPECT_EQ(answer.Http.Status, 200);
      EXPECT_EQ(answer.Success(), c.Runs) << answer.Http.Body;
      if (!c.Runs) {
        EXPECT_EQ(answer.Document.ChildData("TaskGUID"), "") << answer.Http.Body;
      }
      if (c.Runs && target.find("Async") != std::string::npos) {
        const auto [status, result] = EndedTask(answer.Document.ChildData("TaskGUID"));
        EXPECT_TRUE(Finished(status)) << status << result;
      }
      const std::vector<std::string> hrids = FolderHRIDs();
      EXPECT_EQ(std::count(hrids.begin(), hrids.end(), hrid), c.Runs ? 1 : 0);
    }
  }
  EXPECT_EQ(CachedFilesOnceTasksEnded(), 0u);
}

TEST_F(ScriptApacheTest, TheBackgroundFormAnswersAtOnceAndTheTaskRecordEndsFinished) {
  // Twenty groups of 150 folder adds: long enough for the record to be read while it works,
  // and one page of folders.
  const std::string body = ClientZip(dir_, {{"ExecuteScript.xml", ManyAdds("BG", 20, 150)}});
  const TScriptAnswer answer = TScriptAnswer(Post("/quarn/ExecuteScriptAsync?SessionID=local", body));
  ASSERT_TRUE(answer.Success()) << answer.Http.Body << Server().Diagnostics();
  const std::string task = answer.Document.ChildData("TaskGUID");
  ASSERT_FALSE(task.empty());
  EXPECT_EQ(answer.GroupAt(0), nullptr);
  std::vector<std::string> seen;
  std::string status, result;
  for (int i = 0; i < 1200; ++i) {
    std::tie(status, result) = Task(task);
    if (seen.empty() || seen.back() != status) seen.push_back(status);
    if (!Working(status)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(seen.size(), 2u) << "statuses read: " << seen.size() << " last " << status;
  EXPECT_TRUE(Working(seen[0])) << seen[0];
  EXPECT_TRUE(Finished(seen[1])) << seen[1];
  TXMLDocument doc;
  doc.SetValue(result);
  EXPECT_EQ(doc.ShortName(), "ExecuteScriptResult") << result;
  EXPECT_EQ(doc.ChildData("Success"), "true") << result;
  EXPECT_EQ(doc.ChildData("TaskGUID"), task);
  const TXMLElement* groups = doc.Children("AtomicGroups");
  ASSERT_NE(groups, nullptr) << result;
  EXPECT_TRUE(groups->ChildByIndex(19) != nullptr && groups->ChildByIndex(20) == nullptr) << result.substr(0, 2000);
  EXPECT_EQ(FolderHRIDs().size(), 3000u);
}

TEST_F(ScriptOwnServerApacheTest, AfterAStopAmidBackgroundScriptsAndANewStartNoTaskIsWorking) {
  // Enough work (600,000 adds) that the queue is not drained before the stop arrives, on a
  // quiet machine too; the stop cuts it short.
  std::vector<std::string> tasks;
  for (int i = 0; i < 20; ++i) {
    const TScriptAnswer answer(Post("/quarn/ExecuteScriptAsync?SessionID=local",
                                    ClientZip(dir_, {{"ExecuteScript.xml", ManyAdds("ST" + std::to_string(i), 300, 100)}})));
    ASSERT_TRUE(answer.Success()) << answer.Http.Body;
    tasks.push_back(answer.Document.ChildData("TaskGUID"));
  }
  // The stop must meet scripts still at work, or it proves nothing.
  int working = 0;
  for (const std::string& task : tasks) working += Working(Task(task).first) ? 1 : 0;
  ASSERT_GT(working, 0);
  Server().Stop();
  ASSERT_TRUE(Server().Start()) << Server().Diagnostics();
  int stopped = 0;
  for (const std::string& task : tasks) {
    const auto [status, result] = Task(task);
    EXPECT_TRUE(Finished(status)) << task << " " << status;
    TXMLDocument doc;
    doc.SetValue(result);
    EXPECT_EQ(doc.ShortName(), "ExecuteScriptResult") << result;
    EXPECT_EQ(doc.ChildData("TaskGUID"), task) << result;
    // Stopped before it started, or (the process ended in it) with the groups that committed.
    if (doc.ChildData("Message").starts_with("The server stopped before the script finished.")) ++stopped;
  }
  EXPECT_GT(stopped, 0) << working << " were working at the stop";
  // Groups are atomic: what a stop cut short left no part of a group behind.
  EXPECT_EQ(FolderHRIDs().size() % 100, 0u);
}

TEST_F(ScriptApacheTest, FiftyBackgroundScriptsAtOnceAllEndFinished) {
  std::vector<std::string> bodies;
  for (int i = 0; i < 50; ++i)
    bodies.push_back(ClientZip(
        dir_, {{"ExecuteScript.xml", Script({Group("g", {Command("AddZEN_Folders", "<Records>" +
                                                                                      FolderRecord("BG" + std::to_string(i)) +
                                                                                      "</Records>")})})}}));
  std::mutex lock;
  std::vector<std::string> tasks, refusals;
  std::vector<std::thread> senders;
  for (int t = 0; t < 10; ++t)
    senders.emplace_back([&, t] {
      for (int i = t; i < 50; i += 10) {
        const TScriptAnswer answer(Post("/quarn/ExecuteScriptAsync?SessionID=local", bodies[i]));
        std::lock_guard<std::mutex> guard(lock);
        if (answer.Success())
          tasks.push_back(answer.Document.ChildData("TaskGUID"));
        else
          refusals.push_back(answer.Http.Body);
      }
    });
  for (std::thread& s : senders) s.join();
  ASSERT_EQ(tasks.size(), 50u) << (refusals.empty() ? "" : refusals.front());
  for (const std::string& task : tasks) {
    std::string status;
    for (int i = 0; i < 600; ++i) {
      std::unique_ptr<TJSONObject> got = Answer(Server().Json(
          "GetZEN_AsyncScriptTask", "{\"SessionHandle\":\"local\",\"TaskGUID\":\"" + task + "\"}"));
      const TJSONValue* method = got->Field("MethodResult");
      ASSERT_NE(method, nullptr) << JSON::Stringify(*got);
      status = JSONObjectToString(method->AsObject(), "Status");
      if (status != "atsWorking" && status != "0") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(status == "atsFinished" || status == "1") << task << " " << status;
  }
  EXPECT_EQ(FolderHRIDs().size(), 50u);
}

// What the answer to a script repeats of it is cut as the web-method answers cut it: a
// 60 MB operation name in a 61 KB zip is answered in a few KB, still a well-formed result.
TEST_F(ScriptApacheTest, AnswersRepeatNoMoreOfTheScriptThanTheirCut) {
  const std::string huge(60 << 20, 'A');
  const std::string big(8 << 20, 'B');
  // The answer's bound: the cut texts (each at most cMaxEchoedTextBytes) and the frame.
  constexpr size_t cAnswerBound = 16 * 1024;
  struct TCase {
    std::string Name;
    std::string Script;
    std::string Repeated;  // the answer element that repeats the text, cut ("" when none does)
  };
  const std::string folder = "<ZEN_Folder><HRID>" + big + "</HRID><FolderTypeGUID>" + cGenericFolderType +
                             "</FolderTypeGUID><ParentFolderGUID>" + folder_ + "</ParentFolderGUID></ZEN_Folder>";
  const std::vector<TCase> cases = {
      {"a 60 MB operation name", Script({Group("g", {Command(huge, "")})}), "Operation"},
      {"an 8 MB group label", Script({Group(big, {Command("GetZEN_Folders", "")})}), "HRID"},
      {"an 8 MB folder name", Script({Group("g", {Command("AddZEN_Folders", "<Records>" + folder + "</Records>")})}),
       ""},
      {"an 8 MB GUID to delete",
       Script({Group("g", {Command("DeleteZEN_Folders", "<GUIDList><GUID>" + big + "</GUID></GUIDList>")})}), ""},
      {"an 8 MB revision to release",
       Script({Group("g", {Command("ReleaseZEN_ItemRevisions", "<Records><ReleaseInfo><ItemRevisionGUID>" + big +
                                                                  "</ItemRevisionGUID></ReleaseInfo></Records>")})}),
       ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string zip = ClientZip(dir_, {{"ExecuteScript.xml", c.Script}});
    EXPECT_LT(zip.size(), size_t(100 * 1024));
    const TScriptAnswer answer = Execute(zip);
    EXPECT_EQ(answer.Http.Status, 200);
    EXPECT_EQ(answer.Http.Header("Content-Type").rfind("text/xml", 0), 0u) << answer.Http.Head;
    EXPECT_LT(answer.Http.Body.size(), cAnswerBound) << answer.Http.Body.substr(0, 2000);
    EXPECT_EQ(answer.Document.ShortName(), "ExecuteScriptResult") << answer.Http.Body.substr(0, 2000);
    EXPECT_FALSE(answer.Success());
    EXPECT_EQ(answer.Message(), cFailedInCommands);
    const TXMLElement* group = answer.GroupAt(0);
    ASSERT_NE(group, nullptr) << answer.Http.Body.substr(0, 2000);
    const TXMLElement* command = group->Children("Commands")->ChildByIndex(0);
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->Children("MethodResult")->ChildData("Success"), "false");
    if (c.Repeated.empty()) continue;
    const TXMLElement* holder = c.Repeated == "HRID" ? group : command;
    const std::string repeated = holder->ChildData(c.Repeated);
    EXPECT_EQ(repeated.rfind(std::string(cMaxEchoedNameBytes, c.Repeated == "HRID" ? 'B' : 'A') + "...[cut ", 0), 0u)
        << repeated.substr(0, 400);
  }
  // The background form stores the same cut result in its task record.
  const TScriptAnswer started(Post("/quarn/ExecuteScriptAsync?SessionID=local",
                                   ClientZip(dir_, {{"ExecuteScript.xml", Script({Group("g", {Command(huge, "")})})}})));
  ASSERT_TRUE(started.Success()) << started.Http.Body;
  const auto [status, result] = EndedTask(started.Document.ChildData("TaskGUID"));
  ASSERT_TRUE(Finished(status)) << status;
  EXPECT_LT(result.size(), cAnswerBound);
  TXMLDocument stored;
  stored.SetValue(result);
  EXPECT_EQ(stored.ChildData("Message"), cFailedInCommands) << result.substr(0, 2000);
  EXPECT_TRUE(FolderHRIDs().empty());
  EXPECT_EQ(CachedFilesOnceTasksEnded(), 0u);
}

// Archives over the unpack limits (the settings' "Scripting" section) and uploads over them
// are refused by what they declare, with the limit named; nothing of them stays.
TEST_F(ScriptOwnServerApacheTest, ArchivesAndUploadsOverTheUnpackLimitsAreRefusedNamingTheLimit) {
  // Settings are read as they are at each request.
  WriteFile(Server().Folder + "/LocalQuarn.ini",
            Server().Settings() + "\n[Scripting]\nMaxArchiveEntries=50\nMaxUnpackedMB=8\n");
  const std::string script =
      Script({Group("g", {Command("AddZEN_Folders", "<Records>" + FolderRecord("NEVER") + "</Records>")})});
  TFiles manyEntries = {{"ExecuteScript.xml", script}};
  for (int i = 0; i < 50; ++i) manyEntries.push_back({"payload/f" + std::to_string(i), "x"});
  struct TCase {
    std::string Name;
    std::string Body;
    std::string Message;
  };
  const std::vector<TCase> cases = {
      {"51 entries", ClientZip(dir_, manyEntries), "The script archive holds 51 entries, more than the 50 allowed."},
      {"9 MB of zeros", ClientZip(dir_, {{"ExecuteScript.xml", script}, {"payload/zeros", std::string(9 << 20, '\0')}}),
       "The script archive unpacks to more than the 8388608 bytes allowed."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_LT(c.Body.size(), size_t(1 << 20));  // within the POST size limit of a script
    for (const std::string target : {"/quarn/ExecuteScript", "/quarn/ExecuteScriptAsync?SessionID=local"}) {
      const TScriptAnswer answer(Post(target, c.Body));
      EXPECT_EQ(answer.Http.Status, 200);
      EXPECT_EQ(answer.Document.ShortName(), "ExecuteScriptResult") << answer.Http.Body;
      EXPECT_FALSE(answer.Success()) << target;
      EXPECT_EQ(answer.Message(), c.Message) << target << "\n" << answer.Http.Body;
      EXPECT_EQ(answer.Document.ChildData("TaskGUID"), "") << target;
    }
  }
  // A multipart upload of 51 files, as curl sends it.
  std::string form;
  WriteFile(dir_ / "ExecuteScript.xml", script);
  form += " -F " + ShellQuoted("script=@" + (dir_ / "ExecuteScript.xml"));
  for (int i = 0; i < 50; ++i) {
    WriteFile(dir_ / ("part" + std::to_string(i)), "x");
    form += " -F " + ShellQuoted("p" + std::to_string(i) + "=@" + (dir_ / ("part" + std::to_string(i))));
  }
  std::string output;
  ASSERT_EQ(RunCommand("curl -s --max-time 60" + form + " " + ShellQuoted(Domain() + "/quarn/ExecuteScript"), output),
            0)
      << output;
  TXMLDocument doc;
  doc.SetValue(output);
  EXPECT_EQ(doc.ChildData("Message"), "The script upload holds 51 files, more than the 50 allowed.") << output;
  EXPECT_TRUE(FolderHRIDs().empty());
  EXPECT_EQ(CachedFiles(), 0u);
}

// A background script's stored record says each outcome once: scripts of ten thousand
// failures alike (whatever their labels) store a few KB, not one entry each.
TEST_F(ScriptApacheTest, TheTaskRecordOfManyFailuresAlikeSaysEachOnceWithTheirPlaces) {
  constexpr int cGroups = 10000;
  constexpr size_t cRecordBound = 16 * 1024;
  const auto groups = [](int ACount, const std::function<std::string(int)>& AOperationOf) {
    std::vector<std::string> list;
    for (int i = 0; i < ACount; ++i) list.push_back(Group("g" + std::to_string(i), {Command(AOperationOf(i), "")}));
    return list;
  };
  std::vector<std::string> commands(cGroups, Command("NoSuchOperation", ""));
  struct TCase {
    std::string Name;
    std::string Script;
    int Groups;                  // the group entries stored
    std::string GroupMessage;    // the first group's message starts so
    int Commands;                // the first group's command entries
    std::string CommandMessage;  // the last command's message, when it is told
  };
  const std::vector<TCase> cases = {
      {"ten thousand groups of one unknown operation",
       Script(groups(cGroups, [](int) { return std::string("NoSuchOperation"); })), 1,
       "Command NoSuchOperation failed. The same for 10000 groups: 1-10000.", 1, ""},
      {"ten thousand groups of two unknown operations in turn",
       Script(groups(cGroups, [](int i) { return std::string(i % 2 ? "NoSuchOther" : "NoSuchOperation"); })), 2,
       "Command NoSuchOperation failed. The same for 5000 groups: 1, 3, 5, 7", 1, ""},
      {"one group of ten thousand commands of an unknown operation", Script({Group("g0", commands)}), 1,
       "Command NoSuchOperation failed.", 2,
       "Rolled back with its group: Command NoSuchOperation failed. The same for 9999 commands: 2-10000."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string body = ClientZip(dir_, {{"ExecuteScript.xml", c.Script}});
    const TScriptAnswer started(Post("/quarn/ExecuteScriptAsync?SessionID=local", body));
    ASSERT_TRUE(started.Success()) << started.Http.Body;
    const auto [status, result] = EndedTask(started.Document.ChildData("TaskGUID"));
    ASSERT_TRUE(Finished(status)) << status;
    EXPECT_LT(result.size(), cRecordBound) << body.size() << " B asked, " << result.size() << " B stored";
    TXMLDocument stored;
    stored.SetValue(result);
    EXPECT_EQ(stored.ChildData("Message"), cFailedInCommands);
    EXPECT_EQ(stored.ChildData("Success"), "false");
    const TXMLElement* list = stored.Children("AtomicGroups");
    ASSERT_NE(list, nullptr) << result.substr(0, 2000);
    EXPECT_EQ(list->ChildCount(), c.Groups) << result.substr(0, 2000);
    const TXMLElement* first = list->ChildByIndex(0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->ChildData("HRID"), "g0");
    EXPECT_EQ(first->ChildData("Message").rfind(c.GroupMessage, 0), 0u) << first->ChildData("Message").substr(0, 400);
    const TXMLElement* listed = first->Children("Commands");
    ASSERT_NE(listed, nullptr);
    EXPECT_EQ(listed->ChildCount(), c.Commands);
    if (!c.CommandMessage.empty()) {
      EXPECT_EQ(listed->ChildByIndex(c.Commands - 1)->Children("MethodResult")->ChildData("Message"), c.CommandMessage);
    }
  }
}

}  // namespace
}  // namespace quarn
