// The scripting endpoint before and around the executor: the session of a script is checked
// before anything but the script leaves the archive; the background pool keeps to its
// workers and queue; tasks left working by an ended process are finished.
#include "api/ScriptingServer.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <tuple>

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

// A zip archive of the entries as python3's zipfile writes it.
std::string PythonZip(const TempDir& ADir, const std::vector<std::pair<std::string, std::string>>& AFiles) {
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
      "with zipfile.ZipFile(sys.argv[1], \"w\", zipfile.ZIP_DEFLATED) as z:\n"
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

TRunResult RunScriptUpload(const std::string& ABody) {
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
  run.Server = std::move(handler);
  run.ProcessAndCompose();
  TRunResult result{adapter.Sent, run.Response.ContentType};
  // The work folder is still there until the handler goes.
  if (server->HasWorkFolder()) {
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
    EXPECT_TRUE(r.ScriptTaken);
    EXPECT_EQ(r.PayloadUnpacked, unpacked);
    EXPECT_EQ(r.Body.find(session + "<"), std::string::npos) << "the session is not answered";
  }
  // Names that leave the folder and a script over the size limit are refused whole.
  const TRunResult escaped =
      RunScriptUpload(PythonZip(dir, {{"ExecuteScript.xml", EmptyScript("good")}, {"../x", "outside"}}));
  EXPECT_NE(escaped.Body.find("Failed to receive scripting data."), std::string::npos) << escaped.Body;
  EXPECT_FALSE(fs::exists(GetFileCachePath() + "/x"));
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

class AsyncTaskStoreTest : public TDefaultHandlersStoreTest {};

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
  TActionRequest reader;
  reader.SetAccessControl(std::make_unique<TAccessControl_None>(true));
  ZEN_ObjectList stored(ZEN_AsyncScriptTask::Descriptor()->ClassInfo(), true);
  ZEN_GetResult read;
  reader.Connection().GetObjects("", ZEN_AsyncScriptTask::Descriptor(), stored, read, 0, 100);
  ASSERT_TRUE(read.Success) << read.Message;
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


TEST_P(AsyncTaskStoreTest, AFullQueueRefusesBeforeAnyTaskIsRegistered) {
  if (!StoreReady()) return;
  TLocalFileStore files(false);
  ResetScriptTaskPool(1, 1);
  ASSERT_TRUE(ScriptTaskPool()->TryReserve());  // the only place is taken
  TRecordingAdapter adapter;
  adapter.Method = "POST";
  adapter.URLText = "/quarn/ExecuteScriptAsync";
  adapter.QueryText = "SessionID=good";
  THandlerRun run(adapter);
  auto handler = std::make_unique<TScriptingServer>(run.Request, run.Response);
  handler->ActionRequest().SetAccessControl(std::make_unique<TScriptCaller>());
  run.Server = std::move(handler);
  run.ProcessAndCompose();
  TXMLDocument doc;
  doc.SetValue(adapter.Sent);
  EXPECT_EQ(doc.ChildData("Message"), std::string(cTooManyBackgroundScripts)) << adapter.Sent;
  EXPECT_EQ(doc.ChildData("Success"), "false");
  EXPECT_EQ(doc.ChildData("TaskGUID"), "");
  EXPECT_EQ(StoredCount(ZEN_AsyncScriptTask::Descriptor(), ""), 0);
  run.Server.reset();
  ScriptTaskPool()->Unreserve();
  StopScriptTaskPool(0);
}

INSTANTIATE_TEST_SUITE_P(Engines, AsyncTaskStoreTest, ::testing::Values(TStoreEngine::Firebird, TStoreEngine::MySQL),
                         EngineTestName);

}  // namespace
}  // namespace quarn
