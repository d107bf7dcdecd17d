#include "api/ScriptingServer.h"

#include "base/BackgroundThreads.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unistd.h>
#include <vector>

#include "base/Classes.h"
#include "base/CommonUtils.h"
#include "base/SystemExceptions.h"
#include "base/SystemDigest.h"
#include "base/SystemExt.h"
#include "base/SystemLog.h"
#include "base/SystemUtilities.h"
#include "base/UnicodeText.h"
#include "base/VolumeFull.h"
#include "base/Winux.h"
#include "data/API_Objects.h"
#include "data/DatabaseFailureLog.h"
#include "data/ResultFailure.h"
#include "data/SqlCondition.h"
#include "domain/API_RequestHandlers.h"
#include "domain/QuarnConfig.h"
#include "domain/zen_AccessControl.h"
#include "domain/zen_Requests.h"
#include "server/ClientErrorStatus.h"
#include "server/RequestBody.h"

namespace quarn {

namespace fs = std::filesystem;

namespace {

constexpr int cFinishAttempts = 3;
// The pauses between the tries to write a background script's result that the database did
// not take (WriteScriptResult): the first, doubled each time up to the longest; a stop of the
// process is seen within cFinishStopCheck.
constexpr std::chrono::milliseconds cFinishFirstPause{250};
constexpr std::chrono::milliseconds cFinishLongestPause{4000};
constexpr std::chrono::milliseconds cFinishStopCheck{100};

double SecondsSince(std::chrono::steady_clock::time_point AStart) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - AStart).count();
}

// How much of a script is read to find its SessionHandle before anything else is unpacked.
constexpr size_t cScriptHeadBytes = 64 * 1024;

// The text of the first SessionHandle element that the head of a script holds whole; false
// when it holds none. The script's own check (TScriptExecutorAbstract) reads the document
// again: this one only keeps callers without a good session from having anything unpacked.
bool SessionHandleInHead(std::string_view AHead, std::string& ASession) {
  constexpr std::string_view open = "<SessionHandle", close = "</SessionHandle";
  for (size_t at = AHead.find(open); at != std::string_view::npos; at = AHead.find(open, at + 1)) {
    const size_t after = at + open.size();
    if (after >= AHead.size()) return false;
    const char next = AHead[after];
    if (next != '>' && next != '/' && next != ' ' && next != '\t' && next != '\r' && next != '\n') continue;
    const size_t tagEnd = AHead.find('>', after);
    if (tagEnd == std::string_view::npos) return false;
    size_t end = tagEnd + 1;
    if (AHead[tagEnd - 1] != '/') {
      const size_t closing = AHead.find(close, tagEnd);
      if (closing == std::string_view::npos) return false;
      end = AHead.find('>', closing);
      if (end == std::string_view::npos) return false;
      ++end;
    }
    try {
      TXMLDocument fragment("Head");
      fragment.SetValue("<Head>" + std::string(AHead.substr(at, end - at)) + "</Head>");
      ASession = TScriptExecutorAbstract::GetChildElementValue(&fragment, "SessionHandle");
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  return false;
}

// The first cScriptHeadBytes of a file; AWhole tells whether that is all of it.
std::string FileHead(const std::string& AFileName, bool& AWhole) {
  std::string head(cScriptHeadBytes + 1, '\0');
  TFileStream in(AFileName, fmOpenRead | fmShareDenyWrite);
  size_t got = 0;
  while (got < head.size()) {
    const int64_t n = in.Read(head.data() + got, static_cast<int64_t>(head.size() - got));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  AWhole = got <= cScriptHeadBytes;
  head.resize(std::min(got, cScriptHeadBytes));
  return head;
}

// A request that works with the server's own rights.
std::unique_ptr<TActionRequest> SystemRequest() {
  auto request = std::make_unique<TActionRequest>();
  request->SetAccessControl(std::make_unique<TAccessControl_None>(true));
  return request;
}

int SettingOr(std::string_view AName, int ADefault) {
  try {
    const std::string value = ZentakQuarnConfig().GetValue("Scripting", AName, std::to_string(ADefault));
    const int parsed = std::stoi(value);
    return parsed > 0 ? parsed : ADefault;
  } catch (const std::exception&) {
    return ADefault;
  }
}

std::mutex gvPoolLock;
std::unique_ptr<TScriptTaskPool> gvPool;
bool gvPoolStopped = false;

// The tasks whose scripts run in this process.
std::mutex gvRunningTasksLock;
std::vector<std::string> gvRunningTasks;

bool RunsHere(const std::string& AGUID) {
  std::lock_guard<std::mutex> lock(gvRunningTasksLock);
  return std::any_of(gvRunningTasks.begin(), gvRunningTasks.end(),
                     [&](const std::string& AItem) { return SameText(AItem, AGUID); });
}

// The sweeper of abandoned tasks.
std::mutex gvSweeperLock;
std::condition_variable gvSweeperWake;
bool gvSweeperStopping = false;
std::thread gvSweeper;

// Places counted from 1, ascending, as ranges ("1-40, 42").
std::string PlacesText(const std::vector<int>& APlaces) {
  std::string text;
  for (size_t i = 0; i < APlaces.size();) {
    size_t last = i;
    while (last + 1 < APlaces.size() && APlaces[last + 1] == APlaces[last] + 1) ++last;
    if (!text.empty()) text += ", ";
    text += IntToStr(APlaces[i]);
    if (last > i) text += "-" + IntToStr(APlaces[last]);
    i = last + 1;
  }
  return text;
}

// The groups of a result that committed before the one at AIndex, and that one, as ranges
// of their places in the script counted from 1 ("1-40, 42").
std::string CommittedGroups(const TScriptResult& AOutput, int AIndex) {
  std::vector<int> places;
  for (int i = 0; i <= AIndex && i < AOutput.AtomicGroups.Count(); ++i)
    if (i == AIndex || AOutput.AtomicGroups[i]->Success) places.push_back(i + 1);
  return PlacesText(places);
}

// Keys that tell results apart by all they say: texts with their lengths, so that no two
// different results share one.
void AddKeyText(std::string& AKey, std::string_view AText) {
  AKey += IntToStr(static_cast<int64_t>(AText.size()));
  AKey += ':';
  AKey += AText;
}

void AddKeyResult(std::string& AKey, const ZEN_Result& AResult) {
  AKey += AResult.Success ? 'T' : 'F';
  AddKeyText(AKey, AResult.Message);
}

// Makes the items of a list that are alike (the same AKeyOf) the first of them, in place;
// the message of such a first one (AMessageOf) ends with how many they were and their
// places. The others are destroyed.
template <class TList, class TKeyOf, class TMessageOf>
void GatherAlike(TList& AList, const char* ANoun, TKeyOf AKeyOf, TMessageOf AMessageOf) {
  using TItem = std::remove_cv_t<std::remove_reference_t<decltype(AList[0])>>;
  const int count = AList.Count();
  if (count < 2) return;
  std::unordered_map<std::string, size_t> firstOf;
  std::vector<TItem> kept;
  std::vector<std::vector<int>> places;
  std::vector<TItem> alike;
  for (int i = 0; i < count; ++i) {
    TItem item = AList[i];
    const auto [at, fresh] = firstOf.try_emplace(AKeyOf(*item), kept.size());
    if (fresh) {
      kept.push_back(item);
      places.push_back({i + 1});
    } else {
      places[at->second].push_back(i + 1);
      alike.push_back(item);
    }
  }
  if (alike.empty()) return;
  for (int i = count - 1; i >= 0; --i) AList.Delete(i);
  for (TItem item : alike) delete item;
  for (size_t k = 0; k < kept.size(); ++k) {
    AList.Add(kept[k]);
    if (places[k].size() < 2) continue;
    std::string& message = AMessageOf(*kept[k]);
    if (!message.empty()) message += " ";
    message += "The same for " + IntToStr(static_cast<int64_t>(places[k].size())) + " " + ANoun + ": " +
               PlacesText(places[k]) + ".";
  }
}

// The first line of a file; empty when it cannot be read.
std::string FirstLineOf(const std::string& AFileName) {
  std::ifstream in(AFileName);
  std::string line;
  std::getline(in, line);
  return line;
}

// The digest that names this host, its boot and its process name space in a process
// identity (16 hex digits).
const std::string& HostDigest() {
  static const std::string digest = [] {
    std::error_code ec;
    const std::string space = fs::read_symlink("/proc/self/ns/pid", ec).string();
    return MD5HexLower(GetComputerName() + "\n" + FirstLineOf("/proc/sys/kernel/random/boot_id") + "\n" + space)
        .substr(0, 16);
  }();
  return digest;
}

bool ParseNumber(std::string_view AText, unsigned long long& AValue) {
  if (AText.empty() || AText.size() > 20) return false;
  const auto [end, error] = std::from_chars(AText.data(), AText.data() + AText.size(), AValue);
  return error == std::errc() && end == AText.data() + AText.size();
}

}  // namespace

void GatherAlikeResults(TScriptResult& AOutput) {
  AOutput.CutEchoedTexts();
  const auto recordKey = [](const ZEN_EditResult& AEntry) {
    std::string key;
    AddKeyResult(key, AEntry);
    AddKeyText(key, AEntry.GUID);
    return key;
  };
  const auto commandKey = [&](const TScriptCommandResult& ACommand) {
    std::string key;
    AddKeyText(key, ACommand.Operation);
    AddKeyResult(key, *ACommand.MethodResult);
    for (const ZEN_EditResult* entry : ACommand.MethodResult->Results) AddKeyText(key, recordKey(*entry));
    return key;
  };
  // The finest first: alike commands are known by their gathered records, alike groups by
  // their gathered commands.
  for (TScriptAtomicGroupResult* group : AOutput.AtomicGroups) {
    for (TScriptCommandResult* command : group->Commands)
      GatherAlike(command->MethodResult->Results, "records", recordKey,
                  [](ZEN_EditResult& AEntry) -> std::string& { return AEntry.Message; });
    GatherAlike(group->Commands, "commands", commandKey,
                [](TScriptCommandResult& ACommand) -> std::string& { return ACommand.MethodResult->Message; });
  }
  GatherAlike(
      AOutput.AtomicGroups, "groups",
      [&](const TScriptAtomicGroupResult& AGroup) {
        std::string key;
        AddKeyResult(key, AGroup);
        for (const TScriptCommandResult* command : AGroup.Commands) AddKeyText(key, commandKey(*command));
        return key;
      },
      [](TScriptAtomicGroupResult& AGroup) -> std::string& { return AGroup.Message; });
}

std::string ScriptProcessIdentity(int APid) {
  if (APid <= 0) return {};
  // After the name in parentheses (which may hold anything): the state, and the 19th field
  // after it is the start time.
  const std::string stat = FirstLineOf("/proc/" + std::to_string(APid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(stat.substr(close + 1));
  std::string state, field;
  fields >> state;
  int read = 0;
  while (read < 19 && fields >> field) ++read;
  unsigned long long start = 0;
  if (read < 19 || state.empty() || state == "Z" || state == "X" || !ParseNumber(field, start)) return {};
  return HostDigest() + "-" + std::to_string(APid) + "-" + std::to_string(start);
}

std::string OwnScriptProcessIdentity() {
  // Made again in a process forked from the one that made it.
  static std::mutex lock;
  static pid_t madeIn = 0;
  static std::string identity;
  std::lock_guard<std::mutex> guard(lock);
  if (madeIn != ::getpid()) {
    madeIn = ::getpid();
    identity = ScriptProcessIdentity(static_cast<int>(madeIn));
  }
  return identity;
}

bool ScriptProcessGone(const std::string& AIdentity) {
  const std::string& host = HostDigest();
  if (AIdentity.size() <= host.size() + 1 || AIdentity.compare(0, host.size(), host) != 0 ||
      AIdentity[host.size()] != '-')
    return false;
  const std::string_view rest = std::string_view(AIdentity).substr(host.size() + 1);
  const size_t dash = rest.find('-');
  unsigned long long pid = 0, start = 0;
  if (dash == std::string_view::npos || !ParseNumber(rest.substr(0, dash), pid) ||
      !ParseNumber(rest.substr(dash + 1), start) || pid == 0 || pid > 0x7fffffff)
    return false;
  // The id runs no process, or another one that started since.
  return ScriptProcessIdentity(static_cast<int>(pid)) != AIdentity;
}

// Writes, inside the transaction of the group at AIndex, what the task's record answers
// should the process end before the script does: the groups that committed. Finished
// normally, the task's record gets the whole result instead.
void RecordCommittedGroups(TActionRequest& ARequest, const TScriptResult& AOutput, int AIndex) {
  TScriptResult progress;
  progress.TaskGUID = AOutput.TaskGUID;
  progress.SetError(std::string(cGroupsCommittedBeforeStop) + CommittedGroups(AOutput, AIndex) + ".");
  ZEN_ObjectList tasks(true);
  auto task = std::make_unique<ZEN_AsyncScriptTask>();
  task->GUID = AOutput.TaskGUID;
  task->Status = atsWorking;
  task->ScriptResult = progress.AsXMLString("ExecuteScriptResult");
  tasks.Add(task.release());
  ZEN_EditResultList results;
  UpdateImplementation(ZEN_AsyncScriptTask::Descriptor(), ARequest, tasks, results);
  if (!results.Success) RaiseResultFailure(results.GetFirstErrorMessage(), results.GetFirstFailure());
}

// ---------------------------------------------------------------------------------------
// TScriptTaskHeartbeat.

TScriptTaskHeartbeat::TScriptTaskHeartbeat(std::string AGUID, std::chrono::milliseconds AInterval)
    : FGUID(std::move(AGUID)), FInterval(AInterval) {
  {
    std::lock_guard<std::mutex> lock(gvRunningTasksLock);
    gvRunningTasks.push_back(FGUID);
  }
  FThread = std::thread([this] { Run(); });
}

TScriptTaskHeartbeat::~TScriptTaskHeartbeat() { End(); }

void TScriptTaskHeartbeat::End() {
  {
    std::lock_guard<std::mutex> lock(FWakeLock);
    if (FEnded) return;
    FEnded = true;
  }
  FWake.notify_all();
  if (FThread.joinable()) FThread.join();
  std::lock_guard<std::mutex> lock(gvRunningTasksLock);
  if (auto at = std::find(gvRunningTasks.begin(), gvRunningTasks.end(), FGUID); at != gvRunningTasks.end())
    gvRunningTasks.erase(at);
}

void TScriptTaskHeartbeat::Run() {
  TContextLine context("TScriptTaskHeartbeat");
  std::unique_lock<std::mutex> lock(FWakeLock);
  while (!FWake.wait_for(lock, FInterval, [this] { return FEnded; })) {
    lock.unlock();
    try {
      std::lock_guard<std::mutex> commit(CommitLock);
      Beat();
    } catch (const std::exception& E) {
      Logger().Warn(E, "TScriptTaskHeartbeat");
    }
    lock.lock();
  }
}

void TScriptTaskHeartbeat::Beat() {
  std::unique_ptr<TActionRequest> request = SystemRequest();
  ZEN_ObjectList tasks(ZEN_AsyncScriptTask::Descriptor()->ClassInfo(), true);
  ZEN_GetResult read;
  request->Connection().GetObjects(TSqlCondition::Equal("GUID", FGUID), ZEN_AsyncScriptTask::Descriptor(), tasks, read,
                                   0, 1);
  if (!read.Success) RaiseResultFailure(read.Message, read.Failure);
  if (tasks.Count() != 1) return;
  const auto& stored = static_cast<const ZEN_AsyncScriptTask&>(*tasks.GetItems(0));
  if (stored.Status != atsWorking) return;
  // The record as it stands: only its LastModifiedAt changes.
  ZEN_ObjectList beat(true);
  auto task = std::make_unique<ZEN_AsyncScriptTask>();
  task->GUID = FGUID;
  task->Status = atsWorking;
  task->ScriptResult = stored.ScriptResult;
  beat.Add(task.release());
  ZEN_EditResultList results;
  UpdateImplementation(ZEN_AsyncScriptTask::Descriptor(), *request, beat, results);
  if (!results.Success) RaiseResultFailure(results.GetFirstErrorMessage(), results.GetFirstFailure());
}

namespace {

// Writes the finished record of the background script's task: its result, once the database
// takes it. A database that is gone (stopped, frozen past the call's bound, restarting) keeps
// the result here: the write is tried again, the pause between tries growing up to
// cFinishLongestPause, until the database takes it or the process stops; a stop that comes
// first leaves the task to the sweep of unwritten tasks, which finishes it with what its record
// holds (the groups that committed). The heartbeat goes on meanwhile, so that the task is never
// taken for one whose process ended; each write holds its commit lock, so that no beat writes
// the working record back over the finished one. Any other failure is raised.
void WriteScriptResult(const std::string& ATaskGUID, const std::string& AScriptResult,
                       TScriptTaskHeartbeat& AHeartbeat, const std::atomic<bool>& AStopping) {
  std::chrono::milliseconds pause = cFinishFirstPause;
  for (;;) {
    try {
      std::lock_guard<std::mutex> commit(AHeartbeat.CommitLock);
      FinishAsyncTask(ATaskGUID, AScriptResult);
      return;
    } catch (const std::exception& E) {
      // A database that is gone (one line a while, as for its other failures meanwhile) or busy.
      if (!StoreFailureOf(E).TryAgainLater()) throw;
      LogDatabaseFailure(E, "TScriptThreadAsync");
    }
    const auto until = std::chrono::steady_clock::now() + pause;
    while (!AStopping && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          cFinishStopCheck, until - std::chrono::steady_clock::now()));
    if (AStopping) {
      Logger().Warn("The server stops before the database took the result of the background script %s: its "
                    "task is finished by the sweep of unwritten tasks",
                    {ATaskGUID});
      return;
    }
    pause = std::min(pause * 2, cFinishLongestPause);
  }
}

// One background script, run by a worker of the pool. It owns its work folder.
// The heartbeat began when the task was registered.
void RunBackgroundScript(const std::string& ATaskGUID, const std::string& AWorkFolder, const std::string& ASessionID,
                         uint64_t AScriptSizeLimit, TScriptTaskHeartbeat& AHeartbeat,
                         const std::atomic<bool>& AStopping) {
  TScriptResult output;
  output.TaskGUID = ATaskGUID;
  TContextLine context("TScriptThreadAsync");
  if (AStopping) {
    output.SetError(std::string(cServerStoppedBeforeScript));
  } else {
    try {
      TActionRequest request;
      std::string message;
      if (request.AuthenticateRequest(ASessionID, message)) {
        std::unique_ptr<TScriptExecutorAbstract> executor =
            CreateExecutor(AddBackSlash(AWorkFolder) + "Script", output, request);
        executor->SetStopFlag(&AStopping);
        executor->SetBeforeGroupCommit([&](int AIndex) { RecordCommittedGroups(request, output, AIndex); });
        executor->SetGroupCommitLock(&AHeartbeat.CommitLock);
        executor->SetScriptSizeLimit(AScriptSizeLimit);
        executor->Run();
        if (!output.Success && output.Message.empty()) output.Message = cScriptFailedInCommands;
      } else {
        output.SetError(message);
      }
    } catch (const std::exception& E) {
      output.SetError(ClientFailureMessage(E));
      Logger().Error(E, "TScriptThreadAsync");
    }
  }
  try {
    // The stored record says each outcome once.
    GatherAlikeResults(output);
    WriteScriptResult(ATaskGUID, output.AsXMLString("ExecuteScriptResult"), AHeartbeat, AStopping);
  } catch (const std::exception& E) {
    Logger().Fatal(E, "TScriptThreadAsync");
  }
  AHeartbeat.End();
  std::error_code ec;
  fs::remove_all(AWorkFolder, ec);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// TScriptingServer.

TScriptingServer::TScriptingServer(THttpRequest& ARequest, THttpResponse& AResponse, std::string_view AClassName)
    : TAbstractFileUpload(ARequest, AResponse, AClassName), FOutput(std::make_unique<TScriptResult>()) {
  UnzipLimits.MaxEntries = SettingOr("MaxArchiveEntries", static_cast<int>(UnzipLimits.MaxEntries));
  UnzipLimits.MaxUnpackedSize = uint64_t(SettingOr("MaxUnpackedMB", static_cast<int>(UnzipLimits.MaxUnpackedSize >> 20)))
                                << 20;
  ScriptSizeLimit = uint64_t(SettingOr("MaxScriptMB", static_cast<int>(ScriptSizeLimit >> 20))) << 20;
}

TScriptingServer::~TScriptingServer() {
  FOutput.reset();
  Logger().Debug("TScriptingServer.Destroy");
}

bool TScriptingServer::IsScriptRequest(const THttpRequest& ARequest) {
  return EndsText(ARequest.UrlFileName(), "ExecuteScript") || EndsText(ARequest.UrlFileName(), "ExecuteScriptAsync");
}

void TScriptingServer::SetErrorMessage(const std::string& AMsg) {
  TAbstractFileUpload::SetErrorMessage(AMsg);
  FOutput->SetError(AMsg);
}

void TScriptingServer::HandleException(const std::exception& E) {
  // Logged once already, by the request run that called this.
  FFailureLogged = true;
  SetErrorMessage(ClientFailureMessage(E));
  Response->SetStatusCode(200);
  WriteOutput();
}

void TScriptingServer::Execute() {
  if (Request->ContentType().find("multipart") != std::string::npos) FUploadMode = umMultiPart;
  if (EndsText(Request->UrlFileName(), "ExecuteScript"))
    ExecuteSync();
  else if (EndsText(Request->UrlFileName(), "ExecuteScriptAsync"))
    ExecuteAsync();
}

bool TScriptingServer::ReceiveData(std::string& AZipFile) {
  AZipFile = AddBackSlash(WorkFolder()) + "__Input.zip";
  return ReceiveFile(AZipFile);
}

void TScriptingServer::RefuseInput(const std::string& AMessage) {
  FInputRefused = true;
  SetErrorMessage(AMessage);
}

bool TScriptingServer::AdmitScript(std::string_view AHead, bool AWhole) {
  std::string session, message;
  const bool found = SessionHandleInHead(AHead, session);
  if (FRequest->AuthenticateRequest(session, message)) {
    // What the body left on the volume counts under the caller from now on, no longer against
    // the bounds of senders not known yet.
    CallerKnown();
    return true;
  }
  if (!found && !AWhole)
    message = Format("The script's SessionHandle must come within its first %d bytes.",
                     static_cast<unsigned long long>(cScriptHeadBytes));
  RefuseInput(message);
  return false;
}

void TScriptingServer::ReceiveArchive(const std::string& ARoot) {
  std::string zipFile;
  if (!ReceiveData(zipFile)) return;
  // The archive's directory first: a bomb is refused before any of it is unpacked.
  const std::string fault = ZipLimitsFault(zipFile, UnzipLimits);
  if (!fault.empty()) {
    RefuseInput("The script archive " + fault + ".");
    return;
  }
  // Then no more of the script than its head, until the session is known good.
  std::string head;
  const TZipEntryCopy read = ReadZipEntryHead(zipFile, cScriptFileName, cScriptHeadBytes, head);
  if (read == TZipEntryCopy::Missing) return;  // the executor tells the script is missing
  if (read == TZipEntryCopy::Unreadable) RaiseError("Invalid script archive", 0, llError);
  if (!AdmitScript(head, read == TZipEntryCopy::Copied)) return;
  UncompressFile(zipFile, ARoot, UnzipLimits);
}

void TScriptingServer::ReceiveParts(const std::string& ARoot) {
  // The parts go into the private folder as they come (the POST size limit bounds them).
  ReceiveFiles(AddBackSlash(ARoot));
  int64_t files = 0;
  uint64_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(ARoot)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    bytes += entry.file_size();
  }
  if (files > UnzipLimits.MaxEntries) {
    RefuseInput(Format("The script upload holds %d files, more than the %d allowed.", static_cast<long long>(files),
                       static_cast<long long>(UnzipLimits.MaxEntries)));
    return;
  }
  if (bytes > UnzipLimits.MaxUnpackedSize) {
    RefuseInput(Format("The script upload holds more than the %d bytes allowed.",
                       static_cast<unsigned long long>(UnzipLimits.MaxUnpackedSize)));
    return;
  }
  const std::string script = AddBackSlash(ARoot) + cScriptFileName;
  std::error_code ec;
  if (!fs::is_regular_file(script, ec)) return;
  bool whole = false;
  const std::string head = FileHead(script, whole);
  AdmitScript(head, whole);
}

bool TScriptingServer::ReceiveAndDecompressData() {
  const auto started = std::chrono::steady_clock::now();
  try {
    const std::string root = ScriptFolder();
    fs::create_directories(root);
    if (FUploadMode == umMultiPart)
      ReceiveParts(root);
    else
      ReceiveArchive(root);
  } catch (const ESpooledBodyRefused&) {
    throw;  // told as it is: the sender may send it again later
  } catch (const std::exception& E) {
    // A body past the bound of its request kind, or one that broke off, is the caller's
    // error, told as it is.
    if (ClientErrorStatus(E) == 413 || IsBodyBrokenOff(E)) throw;
    Logger().Error(E, "Unzip of scripting files");
    // A script that a full or read-only volume kept from being stored is told so.
    const std::string volume = VolumeFailureTextOf(E);
    if (!volume.empty()) throw EInOutError(volume, 0);
    SetErrorMessage("Invalid script input.");
    return false;
  }
  Logger().Debug("File received in %fc, mode: %d", {SecondsSince(started), static_cast<int32_t>(FUploadMode)});
  return true;
}

void TScriptingServer::ExecuteSync() {
  const auto started = std::chrono::steady_clock::now();
  // The script names its session inside the body (a background script names it in the URL,
  // checked before its body is read): until AdmitScript, the body counts under its sender's
  // address.
  try {
    if (ReceiveAndDecompressData()) {
      if (!FInputRefused) {
        std::unique_ptr<TScriptExecutorAbstract> executor = CreateExecutor(ScriptFolder(), *FOutput, *FRequest);
        executor->SetScriptSizeLimit(ScriptSizeLimit);
        executor->Run();
        if (!FOutput->Success && FOutput->Message.empty()) FOutput->Message = cScriptFailedInCommands;
      }
    } else {
      SetErrorMessage("Failed to receive scripting data.");
    }
  } catch (const std::exception& E) {
    SetErrorMessage(ClientFailureMessage(E));
    LogRequestFailure(E, "TScriptingServer");
    FFailureLogged = true;
  }
  const int commands = FOutput->CommandCount();
  WriteOutput();
  Logger().Debug("Script from %d items executed in %fc", {commands, SecondsSince(started)});
}

std::string TScriptingServer::RegisterAsyncTask() {
  ZEN_ObjectList tasks(true);
  auto task = std::make_unique<ZEN_AsyncScriptTask>();
  task->Status = atsWorking;
  // The process that runs it: a task of a process known gone is finished at once.
  task->HRID = OwnScriptProcessIdentity();
  tasks.Add(task.release());
  ZEN_EditResultList results;
  AddImplementation(ZEN_AsyncScriptTask::Descriptor(), *FRequest, tasks, results);
  if (!results.Success) RaiseResultFailure(results.GetFirstErrorMessage(), results.GetFirstFailure());
  if (results.Results.Count() == 0) RaiseError(results.Message, 0, llError);
  return results.Results.GetItems(0)->GUID;
}

void TScriptingServer::ExecuteAsync() {
  try {
    if (!ValidateSession(Request->GetURLParameterValue("SessionID"))) {
      FOutput->SetError(FMessage);
    } else if (ReceiveAndDecompressData() && !FInputRefused) {
      TScriptTaskPool* pool = ScriptTaskPool();
      // A full queue refuses before any task is registered.
      if (!pool || !pool->TryReserve()) {
        SetErrorMessage(std::string(cTooManyBackgroundScripts));
      } else {
        // While the script waits in the queue and while it runs, other servers that share
        // the store see that it does.
        std::shared_ptr<TScriptTaskHeartbeat> heartbeat;
        try {
          FOutput->TaskGUID = RegisterAsyncTask();
          heartbeat = std::make_shared<TScriptTaskHeartbeat>(FOutput->TaskGUID);
        } catch (...) {
          pool->Unreserve();
          throw;
        }
        const std::string guid = FOutput->TaskGUID;
        const std::string folder = FWorkFolder;
        const std::string session = FRequest->SessionHandle();
        const uint64_t scriptSizeLimit = ScriptSizeLimit;
        // The worker owns the work folder from here on.
        FWorkFolder.clear();
        pool->Submit([guid, folder, session, scriptSizeLimit, heartbeat](const std::atomic<bool>& AStopping) {
          RunBackgroundScript(guid, folder, session, scriptSizeLimit, *heartbeat, AStopping);
        });
        FOutput->Success = true;
      }
    }
  } catch (const std::exception& E) {
    SetErrorMessage(ClientFailureMessage(E));
    LogRequestFailure(E, "TScriptingServer");
    FFailureLogged = true;
  }
  WriteOutput();
}

void TScriptingServer::WriteOutput() {
  Response->ContentType = "text/xml";
  Response->ResetTransmitFile();
  // The message may quote the script (a reader's error names the text it stopped at): what
  // no XML document may carry is written out.
  FOutput->Message = VisibleText(FOutput->Message);
  Response->WriteString(FOutput->AsXMLString("ExecuteScriptResult"));
  if (FOutput->Success || FFailureLogged) return;
  std::string details;
  for (const TScriptAtomicGroupResult* group : FOutput->AtomicGroups)
    for (const TScriptCommandResult* command : group->Commands) {
      if (command->MethodResult->Success) continue;
      details += "\r\n" + command->Operation + " - " + command->MethodResult->Message;
      for (const ZEN_EditResult* entry : command->MethodResult->Results) details += "  " + entry->Message;
    }
  // A script that failed for want of the database says so once an interval, as every place
  // that meets the database gone does, not once a script.
  std::string note;
  TStoreFailure gone = FOutput->Failure;
  for (const TScriptAtomicGroupResult* group : FOutput->AtomicGroups)
    if (!gone.DatabaseGone()) gone = group->Failure;
  if (gone.DatabaseGone() &&
      !DatabaseFailureLineDue("Unsuccessfull execution of script",
                              gone.Is(TStoreFailureKind::Unavailable) ? cDatabaseUnavailableMessage : cOutcomeUnknownMessage,
                              note))
    return;
  Logger().Warn("Unsuccessfull execution of script: %s. Detailed - %s.%s", {FOutput->Message, details, note});
}

// ---------------------------------------------------------------------------------------
// Task records.

namespace {

// The finished tasks of the creator of the task AGUID beyond the kept ones go; a fault is
// logged (the task itself is finished).
void TrimAfterFinish(const std::string& AGUID) {
  try {
    std::unique_ptr<TActionRequest> request = SystemRequest();
    ZEN_ObjectList tasks(ZEN_AsyncScriptTask::Descriptor()->ClassInfo(), true);
    ZEN_GetResult read;
    request->Connection().GetObjects(TSqlCondition::Equal("GUID", AGUID), ZEN_AsyncScriptTask::Descriptor(), tasks,
                                     read, 0, 1);
    if (!read.Success) RaiseResultFailure(read.Message, read.Failure);
    if (tasks.Count() != 1) return;
    if (const int trimmed = TrimFinishedAsyncTasks(tasks.GetItems(0)->CreatedByGUID))
      Logger().Info("Deleted %d finished background script tasks beyond those kept", {trimmed});
  } catch (const std::exception& E) {
    Logger().Warn(E, "TrimFinishedAsyncTasks");
  }
}

}  // namespace

void FinishAsyncTask(const std::string& AGUID, const std::string& AScriptResult) {
  std::string message;
  for (int attempt = 1; attempt <= cFinishAttempts; ++attempt) {
    std::unique_ptr<TActionRequest> request = SystemRequest();
    ZEN_ObjectList tasks(true);
    auto task = std::make_unique<ZEN_AsyncScriptTask>();
    task->GUID = AGUID;
    task->Status = atsFinished;
    task->ScriptResult = AScriptResult;
    tasks.Add(task.release());
    ZEN_EditResultList results;
    UpdateImplementation(ZEN_AsyncScriptTask::Descriptor(), *request, tasks, results);
    if (results.Success) {
      TrimAfterFinish(AGUID);
      return;
    }
    message = results.GetFirstErrorMessage();
    // A database that is gone takes no further try now: the caller tries again later.
    if (results.Failure.TryAgainLater()) RaiseResultFailure(message, results.Failure);
    Logger().Error("Failed to finish the script task %s (%d): %s", {AGUID, attempt, message});
  }
  RaiseError(message, 0, llError);
}

int TrimFinishedAsyncTasks(const std::string& AUserGUID, int AKept) {
  if (AKept <= 0) AKept = SettingOr("KeptFinishedTasks", cDefaultKeptFinishedTasks);
  std::unique_ptr<TActionRequest> request = SystemRequest();
  TSqlCondition owner = AUserGUID.empty()
                            ? TSqlCondition::IsNull("CreatedByGUID") || TSqlCondition::Equal("CreatedByGUID", "")
                            : TSqlCondition::Equal("CreatedByGUID", AUserGUID);
  TSqlCondition finished = TSqlCondition::Equal("Status", IntToStr(static_cast<int32_t>(atsFinished))) && owner;
  finished.OrderBy("LastModifiedAt", true).OrderBy("GUID");
  // One record at a time: a record is read whole, result and all.
  int deleted = 0;
  while (deleted < cTrimmedTasksAtOnce) {
    ZEN_ObjectList tasks(ZEN_AsyncScriptTask::Descriptor()->ClassInfo(), true);
    ZEN_GetResult read;
    request->Connection().GetObjects(finished, ZEN_AsyncScriptTask::Descriptor(), tasks, read, AKept, 1);
    if (!read.Success) RaiseResultFailure(read.Message, read.Failure);
    if (tasks.Count() == 0) break;
    StringList guids;
    guids.Add(tasks.GetItems(0)->GUID);
    ZEN_EditResultList results;
    DeleteImplementation(ZEN_AsyncScriptTask::Descriptor(), *request, guids, results);
    if (!results.Success) RaiseResultFailure(results.GetFirstErrorMessage(), results.GetFirstFailure());
    ++deleted;
  }
  return deleted;
}

namespace {

// Whether ATask is left working by a process that ended (see FinishAbandonedAsyncTasks): its
// last heartbeat that still counts is ABeatenSince.
bool AbandonedTask(const ZEN_AsyncScriptTask& ATask, TDateTime ABeatenSince, int AUnbeatenSeconds) {
  if (ATask.Status != atsWorking || RunsHere(ATask.GUID)) return false;
  // A task of a process known gone is finished at once; one of another host, or of a
  // process that runs, once its heartbeat has stopped long enough.
  return ScriptProcessGone(ATask.HRID) || AUnbeatenSeconds <= 0 || IsZeroDateTime(ATask.LastModifiedAt) ||
         ATask.LastModifiedAt < ABeatenSince;
}

TDateTime BeatenSince(int AUnbeatenSeconds) {
  return UTCNow() - static_cast<double>(std::max(AUnbeatenSeconds, 0)) / 86400.0;
}

// Finishes the abandoned task ATask with "The server stopped before the script finished."
// (and the groups that committed, when its record holds them).
void FinishAbandonedTask(const ZEN_AsyncScriptTask& ATask) {
  TScriptResult stopped;
  stopped.TaskGUID = ATask.GUID;
  // A task whose groups committed holds their list (RecordCommittedGroups): it follows.
  std::string committed;
  if (!ATask.ScriptResult.empty()) {
    try {
      TXMLDocument record;
      record.SetValue(ATask.ScriptResult);
      committed = record.ChildData("Message");
    } catch (const std::exception& E) {
      Logger().Warn(E, "FinishAbandonedAsyncTasks");
    }
  }
  stopped.SetError(std::string(cServerStoppedBeforeScript) + (committed.empty() ? "" : " " + committed));
  FinishAsyncTask(ATask.GUID, stopped.AsXMLString("ExecuteScriptResult"));
}

}  // namespace

int FinishAbandonedAsyncTasks(int AUnbeatenSeconds) {
  std::unique_ptr<TActionRequest> request = SystemRequest();
  ZEN_ObjectList tasks(ZEN_AsyncScriptTask::Descriptor()->ClassInfo(), true);
  ZEN_GetResult read;
  request->Connection().GetObjects("Status = 0", ZEN_AsyncScriptTask::Descriptor(), tasks, read, 0, 100000);
  if (!read.Success) RaiseResultFailure(read.Message, read.Failure);
  // The last heartbeat that still counts; a record without any is beaten by nobody.
  const TDateTime beatenSince = BeatenSince(AUnbeatenSeconds);
  int finished = 0;
  for (const ZEN_Object* object : tasks) {
    const auto* task = static_cast<const ZEN_AsyncScriptTask*>(object);
    if (!AbandonedTask(*task, beatenSince, AUnbeatenSeconds)) continue;
    FinishAbandonedTask(*task);
    ++finished;
  }
  return finished;
}

bool FinishAsyncTaskIfAbandoned(const ZEN_AsyncScriptTask& ATask) {
  if (!AbandonedTask(ATask, BeatenSince(cAbandonedTaskSeconds), cAbandonedTaskSeconds)) return false;
  FinishAbandonedTask(ATask);
  return true;
}

// ---------------------------------------------------------------------------------------
// TScriptTaskPool.

TScriptTaskPool::TScriptTaskPool(int AWorkers, int AQueueLimit)
    : FWorkers(AWorkers > 0 ? AWorkers : 1), FQueueLimit(AQueueLimit > 0 ? AQueueLimit : 1) {
  for (int i = 0; i < FWorkers; ++i) FThreads.emplace_back([this] { WorkerLoop(); });
}

TScriptTaskPool::~TScriptTaskPool() { Stop(0); }

bool TScriptTaskPool::TryReserve() {
  std::lock_guard<std::mutex> lock(FLock);
  if (FStopping) return false;
  // Waiting and reserved places together stay within the queue limit; running scripts
  // have left the queue.
  if (static_cast<int>(FJobs.size()) + FReserved >= FQueueLimit) return false;
  ++FReserved;
  return true;
}

void TScriptTaskPool::Unreserve() {
  std::lock_guard<std::mutex> lock(FLock);
  if (FReserved > 0) --FReserved;
}

void TScriptTaskPool::Submit(TJob AJob) {
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (FReserved > 0) --FReserved;
    FJobs.push_back(std::move(AJob));
  }
  FWake.notify_one();
}

void TScriptTaskPool::WorkerLoop() {
  for (;;) {
    TJob job;
    {
      std::unique_lock<std::mutex> lock(FLock);
      FWake.wait(lock, [this] { return FStopping || !FJobs.empty(); });
      if (FJobs.empty()) return;  // stopping and nothing left
      job = std::move(FJobs.front());
      FJobs.pop_front();
      ++FRunning;
      if (FRunning > FMaxRunning) FMaxRunning = FRunning;
    }
    try {
      job(FStopping);
    } catch (const std::exception& E) {
      Logger().Error(E, "TScriptTaskPool");
    }
    {
      std::lock_guard<std::mutex> lock(FLock);
      --FRunning;
    }
    FIdle.notify_all();
  }
}

void TScriptTaskPool::Stop(int AGraceMilliseconds) {
  {
    std::unique_lock<std::mutex> lock(FLock);
    if (FThreads.empty()) return;
    FStopping = true;
    // Running scripts get the grace time to end on their own; after it they stop at their
    // next group. Queued ones only record that they did not run.
    FIdle.wait_for(lock, std::chrono::milliseconds(AGraceMilliseconds), [this] { return FRunning == 0; });
  }
  FWake.notify_all();
  for (std::thread& thread : FThreads)
    if (thread.joinable()) thread.join();
  FThreads.clear();
}

TScriptTaskPool* ScriptTaskPool() {
  std::lock_guard<std::mutex> lock(gvPoolLock);
  if (!gvPool && !gvPoolStopped) {
    // Its workers end with the process's other threads (StopBackgroundThreads).
    AddBackgroundThreadsStop("the background scripts' workers", [] { StopScriptTaskPool(); });
    gvPool = std::make_unique<TScriptTaskPool>(SettingOr("BackgroundWorkers", 4), SettingOr("BackgroundQueue", 64));
  }
  return gvPool.get();
}

void StopScriptTaskPool(int AGraceMilliseconds) {
  std::unique_ptr<TScriptTaskPool> pool;
  {
    std::lock_guard<std::mutex> lock(gvPoolLock);
    gvPoolStopped = true;
    pool = std::move(gvPool);
  }
  if (pool) pool->Stop(AGraceMilliseconds);
}

void StartAbandonedTaskSweeper() {
  AddBackgroundThreadsStop("the sweeper of abandoned script tasks", &StopAbandonedTaskSweeper);
  std::lock_guard<std::mutex> lock(gvSweeperLock);
  if (gvSweeper.joinable()) return;
  gvSweeperStopping = false;
  gvSweeper = std::thread([] {
    TContextLine context("TAbandonedTaskSweeper");
    std::unique_lock<std::mutex> wait(gvSweeperLock);
    while (!gvSweeperWake.wait_for(wait, std::chrono::seconds(cAbandonedTaskSeconds / 2),
                                   [] { return gvSweeperStopping; })) {
      wait.unlock();
      try {
        if (const int finished = FinishAbandonedAsyncTasks())
          Logger().Info("Finished %d background script tasks whose process ended", {finished});
      } catch (const std::exception& E) {
        Logger().Warn(E, "FinishAbandonedAsyncTasks");
      }
      wait.lock();
    }
  });
}

void StopAbandonedTaskSweeper() {
  std::thread sweeper;
  {
    std::lock_guard<std::mutex> lock(gvSweeperLock);
    gvSweeperStopping = true;
    sweeper = std::move(gvSweeper);
  }
  gvSweeperWake.notify_all();
  if (sweeper.joinable()) sweeper.join();
}

void StartScriptTaskPool() {
  std::lock_guard<std::mutex> lock(gvPoolLock);
  gvPoolStopped = false;
}

void ResetScriptTaskPool(int AWorkers, int AQueueLimit) {
  std::unique_ptr<TScriptTaskPool> old;
  {
    std::lock_guard<std::mutex> lock(gvPoolLock);
    old = std::move(gvPool);
    gvPool = std::make_unique<TScriptTaskPool>(AWorkers, AQueueLimit);
    gvPoolStopped = false;
  }
  if (old) old->Stop(0);
}

}  // namespace quarn
