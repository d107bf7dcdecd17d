// The scripting endpoint: resource names ending with "ExecuteScript" (run at once) or
// "ExecuteScriptAsync" (run in the background), any case. The body is a zip archive holding
// "ExecuteScript.xml" and the payload files of its release commands, or a multipart upload
// of those files when the Content-Type contains "multipart". The answer is always
// "text/xml", status 200, the document "ExecuteScriptResult" (ScriptExecutor.h).
//
// Work files (in the handler's private work folder):
//
//   <work>/__Input.zip   the received body (zip form)
//   <work>/Script/       the script and its payload files: the executor's root folder
//
// An archive's directory is checked against UnzipLimits (entry count, unpacked size) before
// anything is unpacked, and what a multipart upload stored against the same limits; over
// them the answer names the limit ("The script archive holds 200001 entries, more than the
// 100000 allowed."). Nothing is unpacked before the script's session is known good: only the
// head of "ExecuteScript.xml" (its first 64 KiB) is read, the first SessionHandle in it
// checked, and only then the archive unpacked. When the head holds no SessionHandle and the
// access control refuses an empty one, the answer is "The script's SessionHandle must come
// within its first 65536 bytes.". The script is read into memory only within
// ScriptSizeLimit. Entry and part names must be safe relative paths; no link is ever made.
//
// The background form checks the URL parameter "SessionID" first, registers a
// ZEN_AsyncScriptTask (atsWorking) and answers its GUID at once; a worker of a bounded pool
// (TScriptTaskPool) runs the script and stores its result document with atsFinished. The
// stored document says each outcome once: groups, commands and records that ended alike
// are one entry, whose message ends with how many they were and their places (see
// GatherAlikeResults). A user keeps at most "KeptFinishedTasks" finished tasks (the
// "Scripting" section, 100 by default): the oldest finished ones go when another finishes.
// The task's HRID names the process that runs it (ScriptProcessIdentity): a task of a
// process that is known gone is finished at once (FinishAbandonedAsyncTasks).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/ScriptExecutor.h"
#include "base/SystemUtilities.h"
#include "domain/ImageStorageServer.h"

namespace quarn {

inline constexpr std::string_view cTooManyBackgroundScripts =
    "Too many background scripts are running. Try again later.";
inline constexpr std::string_view cServerStoppedBeforeScript = "The server stopped before the script finished.";
// The start of the message of a working task's record once groups have committed; it
// follows cServerStoppedBeforeScript in the result of a task whose process ended.
inline constexpr std::string_view cGroupsCommittedBeforeStop = "Groups that committed: ";

class TScriptingServer : public TAbstractFileUpload {
 public:
  TScriptingServer(THttpRequest& ARequest, THttpResponse& AResponse,
                   std::string_view AClassName = "TScriptingServer");
  ~TScriptingServer() override;

  // The resource name ends with "ExecuteScript" or "ExecuteScriptAsync", any case.
  static bool IsScriptRequest(const THttpRequest& ARequest);

  void Execute() override;
  void SetErrorMessage(const std::string& AMsg) override;
  void HandleException(const std::exception& E) override;
  // A body that broke off is the sender's fault, told in the result document: nothing runs.
  bool AnswersBrokenBody() const override { return true; }

  // Limits of unpacking the archive, and of the script document itself; from the settings
  // ("Scripting" section: "MaxArchiveEntries", "MaxUnpackedMB", "MaxScriptMB").
  TUnzipLimits UnzipLimits;
  uint64_t ScriptSizeLimit = cDefaultScriptSizeLimit;

  TScriptResult& Output() { return *FOutput; }

 private:
  void ExecuteSync();
  void ExecuteAsync();
  // The body into the script folder; false when it could not be read or unpacked (the
  // message is set), true also when nothing arrived, or when the input was refused: over a
  // limit, or the script's session refused (then FInputRefused and the message). A body past
  // the bound of its request kind, or one that broke off before its end, raises the caller's
  // error.
  bool ReceiveAndDecompressData();
  bool ReceiveData(std::string& AZipFile);
  void ReceiveArchive(const std::string& ARoot);
  void ReceiveParts(const std::string& ARoot);
  // Checks the session the head of the script names (AWhole: the head is the whole script);
  // refused: false and RefuseInput.
  bool AdmitScript(std::string_view AHead, bool AWhole);
  void RefuseInput(const std::string& AMessage);
  std::string RegisterAsyncTask();
  void WriteOutput();
  std::string ScriptFolder() { return AddBackSlash(WorkFolder()) + "Script"; }

  std::unique_ptr<TScriptResult> FOutput;
  bool FInputRefused = false;
  // The failure was logged already, with what it was (the request run logs an exception that
  // ends the request before HandleException answers it): WriteOutput does not say it again.
  bool FFailureLogged = false;
};

// The record of a background script: atsFinished and the result document, written with the
// server's own rights (the caller's session may have ended meanwhile), tried up to three
// times. Raises with the store's message when it cannot be written. Then the finished tasks
// of the task's creator beyond the newest kept ones go (TrimFinishedAsyncTasks; a fault
// there is logged: the task is finished).
void FinishAsyncTask(const std::string& AGUID, const std::string& AScriptResult);
// Deletes the finished tasks of the user AUserGUID (empty: of no user) beyond the newest
// AKept, by the time they finished; answers how many went. At most cTrimmedTasksAtOnce go
// at a time: each finish adds one. AKept <= 0: the setting "KeptFinishedTasks".
inline constexpr int cDefaultKeptFinishedTasks = 100;
inline constexpr int cTrimmedTasksAtOnce = 20;
int TrimFinishedAsyncTasks(const std::string& AUserGUID, int AKept = 0);

// Makes the result of a script say each outcome once, in place: groups that ended alike
// (the same Success, Message and command results, whatever their HRID) become the first of
// them, and so do the commands of one group that ended alike, and the record results of one
// command. The Message of such a first one ends with how many they were and their places
// from 1: " The same for 10000 groups: 1-10000." (commands: "for 3 commands: 2-4", records:
// "for 7 records: ..."). The result's texts are cut first (TScriptResult::CutEchoedTexts).
void GatherAlikeResults(TScriptResult& AOutput);

// The process that runs a task, as its record's HRID carries it: "<h>-<pid>-<start>", h 16
// hex digits of a digest of the host's name, its boot and its process name space, the
// process's id and its start time in clock ticks since the boot. Empty when APid is no
// running process (a process that became a zombie counts as gone).
std::string ScriptProcessIdentity(int APid);
// This process's identity (made once in each process).
std::string OwnScriptProcessIdentity();
// Whether the process an identity names is known gone: one of this host, boot and name
// space whose id runs no process any more, or a process that started at another time. A
// text that is no identity, or one of another host, is not known gone.
bool ScriptProcessGone(const std::string& AIdentity);
// Writes into the record of AOutput's task, inside the transaction of the group at AIndex
// (which is about to commit), the groups that have committed, by their places in the script:
// a result whose message is "Groups that committed: 1, 3-4.". The record reads so while the
// task works; should the process end before the script does, FinishAbandonedAsyncTasks
// puts "The server stopped before the script finished." before that message.
void RecordCommittedGroups(TActionRequest& ARequest, const TScriptResult& AOutput, int AIndex);
// A running background script writes its task's record again every cScriptHeartbeatSeconds
// (the record's LastModifiedAt is its heartbeat; each group's record is one too), however
// long a group runs. A working task whose record went cAbandonedTaskSeconds without one is
// taken for the task of a process that ended: servers that share the store may start and
// stop while another one runs a script.
inline constexpr int cScriptHeartbeatSeconds = 15;
inline constexpr int cAbandonedTaskSeconds = 120;
// The heartbeat of one background script, made when its task is registered: from then
// until End, while the script waits in the pool's queue and while it runs, a thread of its
// own writes the task's record again, as it stands, every AInterval (only the record's
// LastModifiedAt changes; a task no longer working is left as it is), and
// FinishAbandonedAsyncTasks of this process leaves the task alone. The script's groups hold CommitLock
// from their record until their commit has ended (TScriptExecutorAbstract::
// SetGroupCommitLock), so that a heartbeat never writes back a record that a group
// replaces meanwhile.
class TScriptTaskHeartbeat {
 public:
  explicit TScriptTaskHeartbeat(std::string AGUID,
                                std::chrono::milliseconds AInterval = std::chrono::seconds(cScriptHeartbeatSeconds));
  ~TScriptTaskHeartbeat();
  TScriptTaskHeartbeat(const TScriptTaskHeartbeat&) = delete;
  TScriptTaskHeartbeat& operator=(const TScriptTaskHeartbeat&) = delete;

  std::mutex CommitLock;

  // No heartbeat is written after this returns (the task's last record may follow).
  void End();

 private:
  void Run();
  void Beat();

  const std::string FGUID;
  const std::chrono::milliseconds FInterval;
  std::mutex FWakeLock;
  std::condition_variable FWake;
  bool FEnded = false;
  std::thread FThread;
};

// Every task left atsWorking whose process is known gone (ScriptProcessGone on its HRID), or
// whose record has had no heartbeat for AUnbeatenSeconds (by this server's clock), finished
// with "The server stopped before the script finished."; answers how many. The tasks of
// scripts running or waiting in this process are never finished here.
int FinishAbandonedAsyncTasks(int AUnbeatenSeconds = cAbandonedTaskSeconds);
class ZEN_AsyncScriptTask;
// The same for one task record as read: finishes it when FinishAbandonedAsyncTasks would
// (true; the stored record is then finished, ATask is left as it was read). A read of a task
// asks this first, so that a task of a process that ended reads finished before any sweep
// (the start leaves the sweep of every task for after it).
bool FinishAsyncTaskIfAbandoned(const ZEN_AsyncScriptTask& ATask);
// Runs FinishAbandonedAsyncTasks every cAbandonedTaskSeconds / 2 on a thread of its own
// (the application's start), so that the tasks of a process that ended while others ran
// are finished without waiting for a start; StopAbandonedTaskSweeper joins that thread.
void StartAbandonedTaskSweeper();
void StopAbandonedTaskSweeper();

// The bounded pool of background scripts: at most Workers scripts run at once, at most
// QueueLimit wait. Stop lets nothing new start, gives running scripts the grace time and
// joins every thread; jobs still queued are dropped (their tasks are finished by the next
// start, FinishAbandonedAsyncTasks).
class TScriptTaskPool {
 public:
  using TJob = std::function<void(const std::atomic<bool>& AStopping)>;

  TScriptTaskPool(int AWorkers, int AQueueLimit);
  ~TScriptTaskPool();
  TScriptTaskPool(const TScriptTaskPool&) = delete;
  TScriptTaskPool& operator=(const TScriptTaskPool&) = delete;

  // False when the queue is full or the pool stopping: the job is not taken.
  bool TryReserve();
  // Queues a job for a place reserved by TryReserve.
  void Submit(TJob AJob);
  // Gives a reserved place back.
  void Unreserve();
  void Stop(int AGraceMilliseconds);

  int Workers() const { return FWorkers; }
  int MaxRunning() const { return FMaxRunning; }

 private:
  void WorkerLoop();

  const int FWorkers;
  const int FQueueLimit;
  std::mutex FLock;
  std::condition_variable FWake;
  std::condition_variable FIdle;
  std::deque<TJob> FJobs;
  int FReserved = 0;
  int FRunning = 0;
  int FMaxRunning = 0;
  std::atomic<bool> FStopping{false};
  std::vector<std::thread> FThreads;
};

// The process's pool, made on first use with the settings ("Scripting" section:
// "BackgroundWorkers" 4, "BackgroundQueue" 64); nullptr after StopScriptTaskPool.
TScriptTaskPool* ScriptTaskPool();
// Stops the process's pool (see TScriptTaskPool::Stop); a later ScriptTaskPool makes none
// until StartScriptTaskPool.
void StopScriptTaskPool(int AGraceMilliseconds = 10000);
// Lets ScriptTaskPool make the pool again (the application's start).
void StartScriptTaskPool();
// Replaces the process's pool (tests); the old one is stopped.
void ResetScriptTaskPool(int AWorkers, int AQueueLimit);

}  // namespace quarn
