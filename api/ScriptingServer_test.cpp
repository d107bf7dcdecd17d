// The scripting endpoint before and around the executor: the session of a script is checked
// before anything but the script leaves the archive; the background pool keeps to its
// workers and queue; tasks left working by an ended process are finished.
#include "api/ScriptingServer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "base/SystemExt.h"
#include "base/SystemXML.h"
#include "data/API_Objects.h"
#include "tests/support/BusinessRuleStores.h"
#include "tests/support/DomainRequestTests.h"
#include "tests/support/FakeHttpHost.h"
#include "tests/support/LocalFileStore.h"
#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using namespace test_support;

::testing::Environment* const gMariaDB = RegisterMariaDBTestEnvironment();

// A caller whose session is valid only for "good".
class TScriptCaller : public TTestAccessControl {
 public:
  void ValidateSession(const std::string& ASessionHandle, ZEN_Result& AResult) override {
    FSessionHandle = ASessionHandle;
    if (ASessionHandle == "good")
      AResult.Success = true;
    else
      AResult.SetError("Invalid session.");
  }
};

int RunCommand(const std::string& ACommand, std::string& AOutput) {
  FILE* pipe = ::popen((ACommand + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) AOutput.append(buffer, n);
  const int status = ::pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ShellQuoted(const std::string& AText) {
  std::string quoted = "'";
  for (char c : AText) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// A zip archive of the entries as python3's zipfile writes it (ACompression: "ZIP_DEFLATED"
// or "ZIP_STORED").
std::string PythonZip(const TempDir& ADir, const std::vector<std::pair<std::string, std::string>>& AFiles,
                      const std::string& ACompression = "ZIP_DEFLATED") {
  std::string args;
  for (size_t i = 0; i < AFiles.size(); ++i) {
    const std::string content = ADir / ("entry-" + std::to_string(i));
    WriteFile(content, AFiles[i].second);
    args += " " + ShellQuoted(AFiles[i].first) + " " + ShellQuoted(content);
  }
  const std::string zip = ADir / "body.zip";
  std::string output;
  const int rc = RunCommand(
      "/usr/bin/python3 -c 'import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], \"w\", zipfile." + ACompression + ") as z:\n"
      "  for i in range(2, len(sys.argv), 2): z.write(sys.argv[i + 1], sys.argv[i])\n' " +
          ShellQuoted(zip) + args,
      output);
  EXPECT_EQ(rc, 0) << output;
  return ReadFile(zip);
}

struct TRunResult {
  std::string Body;
  std::string ContentType;
  bool PayloadUnpacked = false;
  bool ScriptTaken = false;
};

// The files under a folder, by relative name, sorted.
std::vector<std::string> FilesIn(const std::string& AFolder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(AFolder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) names.push_back(fs::relative(it->path(), AFolder).string());
  std::sort(names.begin(), names.end());
  return names;
}

TRunResult RunScriptUpload(const std::string& ABody,
                           const std::function<void(TScriptingServer&)>& ASetUp = {},
                           std::vector<std::string>* AScriptFolder = nullptr) {
  TRecordingAdapter adapter;
  adapter.Method = "POST";
  adapter.URLText = "/quarn/ExecuteScript";
  adapter.Body = ABody;
  adapter.BodyPiece = 7;
  adapter.Vars["CONTENT_LENGTH"] = std::to_string(ABody.size());
  THandlerRun run(adapter);
  EXPECT_TRUE(TScriptingServer::IsScriptRequest(run.Request));
  auto handler = std::make_unique<TScriptingServer>(run.Request, run.Response);
  TScriptingServer* server = handler.get();
  handler->ActionRequest().SetAccessControl(std::make_unique<TScriptCaller>());
  if (ASetUp) ASetUp(*handler);
  run.Server = std::move(handler);
  run.ProcessAndCompose();
  TRunResult result{adapter.Sent, run.Response.ContentType};
  // The work folder is still there until the handler goes.
  if (server->HasWorkFolder()) {
    if (AScriptFolder) *AScriptFolder = FilesIn(server->WorkFolder() + "/Script");
    result.PayloadUnpacked = fs::exists(server->WorkFolder() + "/Script/payload/secret.dat");
    result.ScriptTaken = fs::exists(server->WorkFolder() + "/Script/ExecuteScript.xml");
  }
  return result;
}

std::string EmptyScript(const std::string& ASession) {
  return "<ExecuteScript><SessionHandle>" + ASession + "</SessionHandle><AtomicGroups/></ExecuteScript>";
}

TEST(ScriptingServer, ARefusedSessionUnpacksNothingButTheScript) {
  std::string probe;
  QUARN_REQUIRE_REAL_PART(RunCommand("/usr/bin/python3 -c 'import zipfile'", probe) == 0) << probe;
  TLocalFileStore store;
  TempDir dir{"quarn-script-server-"};
  for (const auto& [session, message, unpacked] :
       std::vector<std::tuple<std::string, std::string, bool>>{{"bad", "Invalid session.", false},
                                                               {"good", "No valid atomic groups found in script.", true}}) {
    SCOPED_TRACE(session);
    const TRunResult r = RunScriptUpload(
        PythonZip(dir, {{"ExecuteScript.xml", EmptyScript(session)}, {"payload/secret.dat", "payload bytes"}}));
    EXPECT_EQ(r.ContentType.rfind("text/xml", 0), 0u) << r.ContentType;
    TXMLDocument doc;
    doc.SetValue(r.Body);
    EXPECT_EQ(doc.ChildData("Message"), message) << r.Body;
    EXPECT_EQ(doc.ChildData("Success"), "false");
    // A refused session leaves even the script in the archive.
    EXPECT_EQ(r.ScriptTaken, unpacked);
    EXPECT_EQ(r.PayloadUnpacked, unpacked);
    EXPECT_EQ(r.Body.find(session + "<"), std::string::npos) << "the session is not answered";
  }
  // Names that leave the folder and a script over the size limit are refused whole.
  const TRunResult escaped =
      RunScriptUpload(PythonZip(dir, {{"ExecuteScript.xml", EmptyScript("good")}, {"../x", "outside"}}));
  EXPECT_NE(escaped.Body.find("Failed to receive scripting data."), std::string::npos) << escaped.Body;
  EXPECT_FALSE(fs::exists(GetFileCachePath() + "/x"));
}

// Before the caller's session is known good, no more of an archive is read than its
// directory and the head of the script; an archive over the limits is refused by its
// directory alone; the script is read into memory only within its size limit.
TEST(ScriptingServer, ArchivesAreCheckedByTheirDirectoryAndTheScriptsHeadBeforeAnythingIsUnpacked) {
  std::string probe;
  QUARN_REQUIRE_REAL_PART(RunCommand("/usr/bin/python3 -c 'import zipfile'", probe) == 0) << probe;
  TLocalFileStore store;
  TempDir dir{"quarn-script-limits-"};
  const std::string payload = "payload/secret.dat";
  const std::string padding(200000, 'p');
  // A stored (not deflated) script whose bytes past its head are damaged: reading them fails
  // the archive's checksum.
  const auto damagedPastTheHead = [&](const std::string& ASession) {
    std::string zip = PythonZip(dir,
                                {{"ExecuteScript.xml", "<ExecuteScript><SessionHandle>" + ASession +
                                                           "</SessionHandle><!--" + padding +
                                                           "--><AtomicGroups/></ExecuteScript>"},
                                 {payload, "payload bytes"}},
                                "ZIP_STORED");
    const size_t at = zip.find(padding);
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) zip[at + 150000] = 'q';
    return zip;
  };
  std::vector<std::pair<std::string, std::string>> sixEntries;
  for (int i = 0; i < 5; ++i) sixEntries.push_back({"payload/f" + std::to_string(i), "x"});
  sixEntries.push_back({"ExecuteScript.xml", EmptyScript("good")});
  const std::string inOrder = "No valid atomic groups found in script.";
  struct TCase {
    std::string Name;
    std::string Body;
    TUnzipLimits Limits;
    uint64_t ScriptSizeLimit;
    std::string Message;
    std::vector<std::string> Unpacked;
  };
  const TUnzipLimits defaults;
  const std::vector<TCase> cases = {
      {"a good session", PythonZip(dir, {{"ExecuteScript.xml", EmptyScript("good")}, {payload, "p"}}), defaults,
       cDefaultScriptSizeLimit, inOrder, {"ExecuteScript.xml", payload}},
      {"no session in a short script",
       PythonZip(dir, {{"ExecuteScript.xml", "<ExecuteScript><AtomicGroups/></ExecuteScript>"}, {payload, "p"}}),
       defaults, cDefaultScriptSizeLimit, "Invalid session.", {}},
      {"a good session past the head",
       PythonZip(dir, {{"ExecuteScript.xml", "<ExecuteScript><!--" + padding + "--><SessionHandle>good</SessionHandle>"
                                             "<AtomicGroups/></ExecuteScript>"},
                       {payload, "p"}}),
       defaults, cDefaultScriptSizeLimit, "The script's SessionHandle must come within its first 65536 bytes.", {}},
      {"a refused session before damaged bytes", damagedPastTheHead("bad"), defaults, cDefaultScriptSizeLimit,
       "Invalid session.", {}},
      // The damage is there: once the session is good, unpacking finds it.
      {"a good session before damaged bytes", damagedPastTheHead("good"), defaults, cDefaultScriptSizeLimit,
       "Failed to receive scripting data.", {}},
      {"more entries than allowed", PythonZip(dir, sixEntries), TUnzipLimits{5, 1 << 20}, cDefaultScriptSizeLimit,
       "The script archive holds 6 entries, more than the 5 allowed.", {}},
      {"an entry whose name has a part of more than 255 bytes",
       PythonZip(dir, {{"ExecuteScript.xml", EmptyScript("good")}, {"Files/" + std::string(300, 'x'), "p"}}), defaults,
       cDefaultScriptSizeLimit,
       "The script archive holds the entry \"Files/" + std::string(58, 'x') +
           "...[cut 242 bytes]\", a name with a part of more than 255 bytes.",
       {}},
      {"more bytes than allowed",
       PythonZip(dir, {{"ExecuteScript.xml", EmptyScript("good")}, {payload, std::string(2 << 20, '\0')}}),
       TUnzipLimits{100, 1 << 20}, cDefaultScriptSizeLimit,
       "The script archive unpacks to more than the 1048576 bytes allowed.", {}},
      {"a script over its size limit",
       PythonZip(dir, {{"ExecuteScript.xml", "<ExecuteScript><SessionHandle>good</SessionHandle><!--" + padding +
                                                 "--><AtomicGroups/></ExecuteScript>"}}),
       defaults, 100000, "The script ExecuteScript.xml is larger than the 100000 bytes allowed.",
       {"ExecuteScript.xml"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> unpacked;
    const TRunResult r = RunScriptUpload(
        c.Body,
        [&](TScriptingServer& AServer) {
          AServer.UnzipLimits = c.Limits;
          AServer.ScriptSizeLimit = c.ScriptSizeLimit;
        },
        &unpacked);
    TXMLDocument doc;
    doc.SetValue(r.Body);
    EXPECT_EQ(doc.ShortName(), "ExecuteScriptResult") << r.Body;
    EXPECT_EQ(doc.ChildData("Message"), c.Message) << r.Body;
    EXPECT_EQ(doc.ChildData("Success"), "false");
    if (c.Message == "Failed to receive scripting data.") continue;  // what came before the damage may stay
    EXPECT_EQ(unpacked, c.Unpacked);
  }
}

TEST(ScriptTaskPool, NeverRunsMoreThanItsWorkersAndRefusesAFullQueue) {
  TScriptTaskPool pool(3, 10);
  std::atomic<int> running{0}, most{0}, ran{0};
  std::mutex gate;
  gate.lock();  // the jobs wait until all are queued
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(pool.TryReserve()) << i;
  EXPECT_FALSE(pool.TryReserve());  // ten places reserved: the queue is full
  for (int i = 0; i < 10; ++i)
    pool.Submit([&](const std::atomic<bool>&) {
      { std::lock_guard<std::mutex> wait(gate); }
      const int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {}
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      --running;
      ++ran;
    });
  gate.unlock();
  for (int i = 0; i < 500 && ran < 10; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ran.load(), 10);
  EXPECT_LE(most.load(), 3);
  EXPECT_GE(most.load(), 2);
  EXPECT_LE(pool.MaxRunning(), 3);
  pool.Unreserve();  // nothing reserved: no harm
  EXPECT_TRUE(pool.TryReserve());
  pool.Unreserve();
}

TEST(ScriptTaskPool, StopJoinsEveryWorkerAndQueuedJobsLearnThatTheyDidNotRun) {
  auto pool = std::make_unique<TScriptTaskPool>(1, 8);
  std::atomic<int> started{0}, told{0};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool->TryReserve());
    pool->Submit([&](const std::atomic<bool>& AStopping) {
      if (AStopping) {
        ++told;
        return;
      }
      ++started;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
  }
  for (int i = 0; i < 200 && started == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  pool->Stop(1000);
  EXPECT_EQ(started + told, 5);
  EXPECT_GE(told.load(), 1);
  EXPECT_FALSE(pool->TryReserve());
  pool.reset();
}

// A stored result says each outcome once: alike groups (whatever their labels), alike
// commands of a group and alike records of a command are one entry that tells how many
// they were and where.
TEST(ScriptTaskRecord, AlikeOutcomesAreOneEntryWithTheirCountAndPlaces) {
  TScriptResult output;
  output.SetError(cScriptFailedInCommands);
  const auto addGroup = [&](const std::string& AHRID, const std::string& AOperation) {
    auto group = std::make_unique<TScriptAtomicGroupResult>();
    group->HRID = AHRID;
    group->SetError("Command " + AOperation + " failed.");
    auto command = std::make_unique<TScriptCommandResult>();
    command->Operation = AOperation;
    command->MethodResult->SetError("Unknown operation " + AOperation);
    group->Commands.Add(command.release());
    return output.AtomicGroups.Add(group.release());
  };
  // Groups 1-5 and 7-8 alike (other labels); group 6 of four commands, the last three not
  // run; its first command failed on 1001 records, all but the 501st alike.
  for (int i = 1; i <= 5; ++i) addGroup("g" + std::to_string(i), "Nothing");
  TScriptAtomicGroupResult& sixth = *output.AtomicGroups[addGroup("g6", "AddZEN_Folders")];
  for (int i = 0; i < 3; ++i) sixth.Commands.Add(new TScriptCommandResult());
  ZEN_EditResultList& records = *sixth.Commands[0]->MethodResult;
  for (int i = 1; i <= 1001; ++i) {
    auto entry = std::make_unique<ZEN_EditResult>();
    entry->SetError(i == 501 ? "HRID is required." : "FolderTypeGUID is required.");
    records.Results.Add(entry.release());
  }
  for (int i = 7; i <= 8; ++i) addGroup("g" + std::to_string(i), "Nothing");
  const std::string whole = output.AsXMLString("ExecuteScriptResult");

  GatherAlikeResults(output);
  ASSERT_EQ(output.AtomicGroups.Count(), 2);
  EXPECT_EQ(output.AtomicGroups[0]->HRID, "g1");
  EXPECT_EQ(output.AtomicGroups[0]->Message, "Command Nothing failed. The same for 7 groups: 1-5, 7-8.");
  EXPECT_EQ(output.AtomicGroups[1]->HRID, "g6");
  EXPECT_EQ(output.AtomicGroups[1]->Message, "Command AddZEN_Folders failed.");
  ASSERT_EQ(output.AtomicGroups[1]->Commands.Count(), 2);
  EXPECT_EQ(output.AtomicGroups[1]->Commands[1]->MethodResult->Message, "The same for 3 commands: 2-4.");
  const ZEN_EditResultList& gathered = *output.AtomicGroups[1]->Commands[0]->MethodResult;
  ASSERT_EQ(gathered.Results.Count(), 2);
  EXPECT_EQ(gathered.Results[0]->Message, "FolderTypeGUID is required. The same for 1000 records: 1-500, 502-1001.");
  EXPECT_EQ(gathered.Results[1]->Message, "HRID is required.");
  EXPECT_EQ(output.Message, cScriptFailedInCommands);
  const std::string stored = output.AsXMLString("ExecuteScriptResult");
  EXPECT_LT(stored.size() * 20, whole.size()) << stored;
  // Nothing alike: nothing changes.
  TScriptResult single;
  single.Success = true;
  single.AtomicGroups.Add(new TScriptAtomicGroupResult());
  const std::string before = single.AsXMLString("ExecuteScriptResult");
  GatherAlikeResults(single);
  EXPECT_EQ(single.AsXMLString("ExecuteScriptResult"), before);
}

class AsyncTaskStoreTest : public TDefaultHandlersStoreTest {
 protected:
  // The stored task records, read with the server's own rights.
  static void ReadTasks(ZEN_ObjectList& ATasks) {
    TActionRequest reader;
    reader.SetAccessControl(std::make_unique<TAccessControl_None>(true));
    ZEN_GetResult read;
    reader.Connection().GetObjects("", ZEN_AsyncScriptTask::Descriptor(), ATasks, read, 0, 100);
    ASSERT_TRUE(read.Success) << read.Message;
  }
};

TEST_P(AsyncTaskStoreTest, TasksLeftWorkingAreFinishedAtStart) {
  if (!StoreReady()) return;
  ZEN_ObjectList tasks(true);
  for (const char* guid : {"5EED0000-0000-4000-8000-00000000AA01", "5EED0000-0000-4000-8000-00000000AA02",
                           "5EED0000-0000-4000-8000-00000000AA03"}) {
    auto task = std::make_unique<ZEN_AsyncScriptTask>();
    task->GUID = guid;
    task->HRID = guid;
    task->Status = tasks.Count() == 2 ? atsFinished : atsWorking;
    task->ScriptResult = tasks.Count() == 2 ? "kept" : "";
    tasks.Add(task.release());
  }
  WriteStoredObjects(tasks);
  EXPECT_EQ(FinishAbandonedAsyncTasks(), 2);
  ZEN_ObjectList stored(ZEN_AsyncScriptTask::Descriptor()->ClassInfo(), true);
  ASSERT_NO_FATAL_FAILURE(ReadTasks(stored));
  ASSERT_EQ(stored.Count(), 3);
  for (const ZEN_Object* object : stored) {
    const auto* task = dynamic_cast<const ZEN_AsyncScriptTask*>(object);
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->Status, atsFinished) << task->GUID;
    if (task->GUID.back() == '3') {
      EXPECT_EQ(task->ScriptResult, "kept");
    } else {
      TXMLDocument doc;
      doc.SetValue(task->ScriptResult);
      EXPECT_EQ(doc.ChildData("Message"), std::string(cServerStoppedBeforeScript)) << task->ScriptResult;
      EXPECT_EQ(doc.ChildData("TaskGUID"), task->GUID);
    }
  }
  EXPECT_EQ(FinishAbandonedAsyncTasks(), 0);
}


// Another server starting on the same store finishes only the tasks whose heartbeat has
// stopped: a script that a running server works on is not declared stopped.
TEST_P(AsyncTaskStoreTest, OnlyTasksWithoutARecentHeartbeatAreFinished) {
  if (!StoreReady()) return;
  struct Case {
    const char* GUID;
    double BeatAgoSeconds;  // < 0: no heartbeat at all
    bool Finished;
  };
  const Case cases[] = {
      {"5EED0000-0000-4000-8000-00000000AC01", -1, true},
      {"5EED0000-0000-4000-8000-00000000AC02", 3600, true},
      {"5EED0000-0000-4000-8000-00000000AC03", cAbandonedTaskSeconds + 30, true},
      {"5EED0000-0000-4000-8000-00000000AC04", 10, false},
      {"5EED0000-0000-4000-8000-00000000AC05", cAbandonedTaskSeconds - 30, false},
  };
  ZEN_ObjectList tasks(true);
  const TDateTime now = UTCNow();
  for (const Case& c : cases) {
    auto task = std::make_unique<ZEN_AsyncScriptTask>();
    task->GUID = c.GUID;
    task->Status = atsWorking;
    if (c.BeatAgoSeconds >= 0) task->LastModifiedAt = now - c.BeatAgoSeconds / 86400.0;
    tasks.Add(task.release());
  }
  WriteStoredObjects(tasks);
  EXPECT_EQ(FinishAbandonedAsyncTasks(), 3);
  ZEN_ObjectList stored(ZEN_AsyncScriptTask::Descriptor()->ClassInfo(), true);
  ASSERT_NO_FATAL_FAILURE(ReadTasks(stored));
  ASSERT_EQ(stored.Count(), 5);
  for (const Case& c : cases) {
    for (const ZEN_Object* object : stored) {
      if (object->GUID != c.GUID) continue;
      EXPECT_EQ(static_cast<const ZEN_AsyncScriptTask*>(object)->Status, c.Finished ? atsFinished : atsWorking)
          << c.GUID;
    }
  }
  // Once their heartbeats stop, the others are finished too.
  EXPECT_EQ(FinishAbandonedAsyncTasks(0), 2);
}

// A running script's heartbeat writes its record again while a group runs, as it stands;
// the task is never finished as abandoned while its script runs here, and is once the
// heartbeat has ended and stayed away.
TEST_P(AsyncTaskStoreTest, ARunningScriptsHeartbeatKeepsItsTaskFromBeingFinished) {
  if (!StoreReady()) return;
  const std::string guid = "5EED0000-0000-4000-8000-00000000AD01";
  const TDateTime lastHour = UTCNow() - 1.0 / 24;
  {
    ZEN_ObjectList tasks(true);
    auto task = std::make_unique<ZEN_AsyncScriptTask>();
    task->GUID = guid;
    task->Status = atsWorking;
    task->ScriptResult = "<ExecuteScriptResult><Message>Groups that committed: 1.</Message></ExecuteScriptResult>";
    task->LastModifiedAt = lastHour;
    tasks.Add(task.release());
    WriteStoredObjects(tasks);
  }
  struct TStored {
    TAsyncTaskStatus Status = atsWorking;
    TDateTime LastModifiedAt = 0;
    std::string ScriptResult;
  };
  const auto stored = [&] {
    ZEN_ObjectList tasks(ZEN_AsyncScriptTask::Descriptor()->ClassInfo(), true);
    ReadTasks(tasks);
    TStored found;
    if (tasks.Count() == 1) {
      const auto& task = dynamic_cast<const ZEN_AsyncScriptTask&>(*tasks.GetItems(0));
      found = {task.Status, task.LastModifiedAt, task.ScriptResult};
    }
    return found;
  };
  {
    TScriptTaskHeartbeat heartbeat(guid, std::chrono::milliseconds(50));
    // Here: never finished while it runs, however old its record.
    EXPECT_EQ(FinishAbandonedAsyncTasks(0), 0);
    TStored task;
    for (int i = 0; i < 400 && (task = stored()).LastModifiedAt <= lastHour; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_GT(task.LastModifiedAt, lastHour) << "no heartbeat was written";
    EXPECT_EQ(task.Status, atsWorking);
    EXPECT_EQ(task.ScriptResult,
              "<ExecuteScriptResult><Message>Groups that committed: 1.</Message></ExecuteScriptResult>");
    // Elsewhere (another server's start): a recent heartbeat keeps the task working.
    heartbeat.End();
    EXPECT_EQ(FinishAbandonedAsyncTasks(), 0);
    EXPECT_EQ(stored().Status, atsWorking);
  }
  EXPECT_EQ(FinishAbandonedAsyncTasks(0), 1);
  EXPECT_EQ(stored().Status, atsFinished);
}

TEST_P(AsyncTaskStoreTest, ATaskWhoseProcessEndedListsTheGroupsThatCommitted) {
  if (!StoreReady()) return;
  const std::string guid = "5EED0000-0000-4000-8000-00000000AB01";
  {
    ZEN_ObjectList tasks(true);
    auto task = std::make_unique<ZEN_AsyncScriptTask>();
    task->GUID = guid;
    task->HRID = guid;
    task->Status = atsWorking;
    tasks.Add(task.release());
    WriteStoredObjects(tasks);
  }
  // Groups 1, 3 and 4 of five committed (2 failed); the process ended in group 5. Each
  // commit wrote its record in its own transaction; one rolled back writes nothing.
  TScriptResult output;
  output.TaskGUID = guid;
  for (bool committed : {true, false, true, true, false}) {
    auto group = std::make_unique<TScriptAtomicGroupResult>();
    group->Success = committed;
    output.AtomicGroups.Add(group.release());
  }
  TActionRequest writer;
  writer.SetAccessControl(std::make_unique<TAccessControl_None>(true));
  for (int index : {0, 2, 3, 4}) {
    writer.Connection().StartTransaction();
    RecordCommittedGroups(writer, output, index);
    if (index == 4) {
      writer.Connection().RollbackTransaction();
    } else {
      writer.Connection().CommitTransaction();
    }
  }
  // While it works, the record tells the groups that committed.
  const auto record = [&] {
    ZEN_ObjectList rows(ZEN_AsyncScriptTask::Descriptor()->ClassInfo(), true);
    ZEN_GetResult got;
    writer.Connection().GetObjects("", ZEN_AsyncScriptTask::Descriptor(), rows, got, 0, 100);
    EXPECT_TRUE(got.Success) << got.Message;
    return rows.Count() == 1 ? dynamic_cast<const ZEN_AsyncScriptTask&>(*rows.GetItems(0)).ScriptResult : "";
  };
  TXMLDocument working;
  working.SetValue(record());
  EXPECT_EQ(working.ChildData("Message"), "Groups that committed: 1, 3-4.");
  // Its last group's record is a heartbeat: the process is taken for gone only once the
  // heartbeats have stopped long enough (here at once).
  EXPECT_EQ(FinishAbandonedAsyncTasks(), 0);
  EXPECT_EQ(FinishAbandonedAsyncTasks(0), 1);
  ZEN_ObjectList stored(ZEN_AsyncScriptTask::Descriptor()->ClassInfo(), true);
  ZEN_GetResult read;
  writer.Connection().GetObjects("", ZEN_AsyncScriptTask::Descriptor(), stored, read, 0, 100);
  ASSERT_TRUE(read.Success) << read.Message;
  ASSERT_EQ(stored.Count(), 1);
  const auto& task = dynamic_cast<const ZEN_AsyncScriptTask&>(*stored.GetItems(0));
  EXPECT_EQ(task.Status, atsFinished);
  TXMLDocument doc;
  doc.SetValue(task.ScriptResult);
  EXPECT_EQ(doc.ChildData("Message"), std::string(cServerStoppedBeforeScript) + " Groups that committed: 1, 3-4.")
      << task.ScriptResult;
  EXPECT_EQ(doc.ChildData("Success"), "false");
  EXPECT_EQ(doc.ChildData("TaskGUID"), guid);
}

// Posts an empty script to the background form as the caller "good"; answers what the
// handler sent.
std::string PostBackgroundScript() {
  TRecordingAdapter adapter;
  adapter.Method = "POST";
  adapter.URLText = "/quarn/ExecuteScriptAsync";
  adapter.QueryText = "SessionID=good";
  THandlerRun run(adapter);
  auto handler = std::make_unique<TScriptingServer>(run.Request, run.Response);
  handler->ActionRequest().SetAccessControl(std::make_unique<TScriptCaller>());
  run.Server = std::move(handler);
  run.ProcessAndCompose();
  run.Server.reset();
  return adapter.Sent;
}

TEST_P(AsyncTaskStoreTest, AFullQueueRefusesBeforeAnyTaskIsRegistered) {
  if (!StoreReady()) return;
  TLocalFileStore files(false);
  ResetScriptTaskPool(1, 1);
  ASSERT_TRUE(ScriptTaskPool()->TryReserve());  // the only place is taken
  const std::string answer = PostBackgroundScript();
  TXMLDocument doc;
  doc.SetValue(answer);
  EXPECT_EQ(doc.ChildData("Message"), std::string(cTooManyBackgroundScripts)) << answer;
  EXPECT_EQ(doc.ChildData("Success"), "false");
  EXPECT_EQ(doc.ChildData("TaskGUID"), "");
  EXPECT_EQ(StoredCount(ZEN_AsyncScriptTask::Descriptor(), ""), 0);
  ScriptTaskPool()->Unreserve();
  StopScriptTaskPool(0);
}

// A user keeps the newest finished tasks only: finishing one deletes that user's oldest
// finished ones beyond them; other users' tasks and working tasks stay.
TEST_P(AsyncTaskStoreTest, FinishingATaskKeepsItsUsersNewestFinishedTasksOnly) {
  if (!StoreReady()) return;
  const std::string user = "5EED0000-0000-4000-8000-0000000000A1";
  const std::string other = "5EED0000-0000-4000-8000-0000000000B1";
  const auto guidOf = [](int ANumber) {
    char text[40];
    std::snprintf(text, sizeof text, "5EED0000-0000-4000-8000-%012d", ANumber);
    return std::string(text);
  };
  // 105 finished tasks of the user, one a minute, the oldest first (1-105); three of the
  // other user older than all of them (201-203); two of the user working (301-302).
  const TDateTime start = UTCNow() - 1.0;
  ZEN_ObjectList tasks(true);
  const auto add = [&](int ANumber, const std::string& ACreator, TAsyncTaskStatus AStatus, double AMinute) {
    auto task = std::make_unique<ZEN_AsyncScriptTask>();
    task->GUID = guidOf(ANumber);
    task->CreatedByGUID = ACreator;
    task->Status = AStatus;
    task->ScriptResult = "<ExecuteScriptResult/>";
    task->LastModifiedAt = start + AMinute / 1440.0;
    tasks.Add(task.release());
  };
  for (int i = 1; i <= 105; ++i) add(i, user, atsFinished, i);
  for (int i = 201; i <= 203; ++i) add(i, other, atsFinished, -i);
  for (int i = 301; i <= 302; ++i) add(i, user, atsWorking, -i);
  WriteStoredObjects(tasks);

  FinishAsyncTask(guidOf(301), "<ExecuteScriptResult><Message>done</Message></ExecuteScriptResult>");
  ZEN_ObjectList stored(ZEN_AsyncScriptTask::Descriptor()->ClassInfo(), true);
  {
    TActionRequest reader;
    reader.SetAccessControl(std::make_unique<TAccessControl_None>(true));
    ZEN_GetResult read;
    reader.Connection().GetObjects("", ZEN_AsyncScriptTask::Descriptor(), stored, read, 0, 1000);
    ASSERT_TRUE(read.Success) << read.Message;
  }
  std::map<std::string, TAsyncTaskStatus> left;
  for (const ZEN_Object* object : stored) left[object->GUID] = static_cast<const ZEN_AsyncScriptTask*>(object)->Status;
  // The user's newest 100 finished: the one just finished and 7-105.
  for (int i = 1; i <= 105; ++i) EXPECT_EQ(left.count(guidOf(i)), i >= 7 ? 1u : 0u) << i;
  EXPECT_EQ(left[guidOf(301)], atsFinished);
  EXPECT_EQ(left[guidOf(302)], atsWorking);
  for (int i = 201; i <= 203; ++i) EXPECT_EQ(left.count(guidOf(i)), 1u) << i;
  EXPECT_EQ(left.size(), 99u + 1 + 1 + 3);
  // Kept within the bound, a finish deletes nothing.
  EXPECT_EQ(TrimFinishedAsyncTasks(user), 0);
  EXPECT_EQ(TrimFinishedAsyncTasks(other, 1), 2);
}

// A process started for the test (sleep), stopped by its id.
struct TChildProcess {
  pid_t Pid = 0;
  TChildProcess() {
    char program[] = "/bin/sleep";
    char seconds[] = "300";
    char* argv[] = {program, seconds, nullptr};
    if (::posix_spawn(&Pid, program, nullptr, nullptr, argv, nullptr) != 0) Pid = 0;
  }
  void Stop() {
    if (Pid <= 0) return;
    ::kill(Pid, SIGKILL);
    int status = 0;
    ::waitpid(Pid, &status, 0);
    Pid = 0;
  }
  ~TChildProcess() { Stop(); }
};

// A task whose process is known gone (its id runs nothing, or a process that started at
// another time) is finished at once; one of a process that runs, of another host, or
// without a known process only once its heartbeat has stopped.
TEST_P(AsyncTaskStoreTest, ATaskOfAProcessKnownGoneIsFinishedAtOnce) {
  if (!StoreReady()) return;
  TChildProcess ended, running;
  ASSERT_GT(ended.Pid, 0);
  ASSERT_GT(running.Pid, 0);
  const std::string endedIdentity = ScriptProcessIdentity(ended.Pid);
  const std::string runningIdentity = ScriptProcessIdentity(running.Pid);
  ASSERT_FALSE(endedIdentity.empty());
  ASSERT_FALSE(runningIdentity.empty());
  ended.Stop();
  ASSERT_EQ(ScriptProcessIdentity(ended.Pid), "");
  const std::string own = OwnScriptProcessIdentity();
  ASSERT_FALSE(own.empty());
  const size_t dash = own.find('-');
  ASSERT_EQ(dash, 16u) << own;
  const std::string otherHost = std::string(16, own[0] == '0' ? '1' : '0') + endedIdentity.substr(dash);
  struct Case {
    const char* GUID;
    std::string Process;
    bool Finished;
  };
  const Case cases[] = {
      {"5EED0000-0000-4000-8000-00000000AE01", endedIdentity, true},
      {"5EED0000-0000-4000-8000-00000000AE02", runningIdentity + "0", true},  // another start
      {"5EED0000-0000-4000-8000-00000000AE03", runningIdentity, false},
      {"5EED0000-0000-4000-8000-00000000AE04", own, false},
      {"5EED0000-0000-4000-8000-00000000AE05", otherHost, false},
      {"5EED0000-0000-4000-8000-00000000AE06", "", false},
      {"5EED0000-0000-4000-8000-00000000AE07", "5EED0000-0000-4000-8000-00000000AE07", false},
  };
  ZEN_ObjectList tasks(true);
  for (const Case& c : cases) {
    auto task = std::make_unique<ZEN_AsyncScriptTask>();
    task->GUID = c.GUID;
    task->HRID = c.Process;
    task->Status = atsWorking;
    task->LastModifiedAt = UTCNow();  // a heartbeat just now
    tasks.Add(task.release());
  }
  WriteStoredObjects(tasks);
  EXPECT_EQ(FinishAbandonedAsyncTasks(), 2);
  ZEN_ObjectList stored(ZEN_AsyncScriptTask::Descriptor()->ClassInfo(), true);
  ASSERT_NO_FATAL_FAILURE(ReadTasks(stored));
  for (const Case& c : cases)
    for (const ZEN_Object* object : stored) {
      if (object->GUID != c.GUID) continue;
      const auto& task = static_cast<const ZEN_AsyncScriptTask&>(*object);
      EXPECT_EQ(task.Status, c.Finished ? atsFinished : atsWorking) << c.GUID;
      if (!c.Finished) continue;
      TXMLDocument doc;
      doc.SetValue(task.ScriptResult);
      EXPECT_EQ(doc.ChildData("Message"), std::string(cServerStoppedBeforeScript)) << task.ScriptResult;
    }
  // Once their heartbeats stop, the others are finished too.
  EXPECT_EQ(FinishAbandonedAsyncTasks(0), 5);
}

// A background script waiting in the queue is this process's: its record names the
// process, it is not finished as abandoned while it waits, and it ends finished.
TEST_P(AsyncTaskStoreTest, AQueuedScriptsTaskNamesItsProcessAndIsNotTakenForAbandoned) {
  if (!StoreReady()) return;
  TLocalFileStore files(false);
  ResetScriptTaskPool(1, 4);
  // The only worker is busy until released.
  std::mutex lock;
  std::condition_variable wake;
  bool released = false;
  ASSERT_TRUE(ScriptTaskPool()->TryReserve());
  ScriptTaskPool()->Submit([&](const std::atomic<bool>&) {
    std::unique_lock<std::mutex> wait(lock);
    wake.wait_for(wait, std::chrono::seconds(60), [&] { return released; });
  });
  const auto release = [&] {
    {
      std::lock_guard<std::mutex> guard(lock);
      released = true;
    }
    wake.notify_all();
  };
  const std::string answer = PostBackgroundScript();
  TXMLDocument doc;
  doc.SetValue(answer);
  const std::string guid = doc.ChildData("TaskGUID");
  EXPECT_FALSE(guid.empty()) << answer;
  const auto task = [&] {
    ZEN_ObjectList stored(ZEN_AsyncScriptTask::Descriptor()->ClassInfo(), true);
    ReadTasks(stored);
    std::pair<std::string, TAsyncTaskStatus> found{"", atsWorking};
    for (const ZEN_Object* object : stored)
      if (object->GUID == guid) found = {object->HRID, static_cast<const ZEN_AsyncScriptTask*>(object)->Status};
    return found;
  };
  EXPECT_EQ(task().first, OwnScriptProcessIdentity());
  EXPECT_EQ(task().second, atsWorking);
  EXPECT_EQ(FinishAbandonedAsyncTasks(0), 0);
  EXPECT_EQ(task().second, atsWorking);
  release();
  for (int i = 0; i < 600 && task().second == atsWorking; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(task().second, atsFinished);
  StopScriptTaskPool(0);
}

INSTANTIATE_TEST_SUITE_P(Engines, AsyncTaskStoreTest, ::testing::Values(TStoreEngine::Firebird, TStoreEngine::MySQL),
                         EngineTestName);

}  // namespace
}  // namespace quarn
