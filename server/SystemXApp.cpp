/*
 * Runs the application object of a web server process: it starts and stops the application and
 * carries each HTTP request from its first checks to its composed answer. Handler classes, filters
 * and header procedures sit in process-wide registries that requests read without blocking one
 * another. The newest TXApp publishes itself in gvXApp, and free functions and hooks reach it
 * through XApp(). Run reads the catalog first, because the ini settings, cache folders and run
 * mode depend on it, and starts the queued late work only after everything else succeeded.
 * ProcessHttpRequest goes through sender limit, refusal, forwarding, plug-ins and then a
 * registered handler. OnTerminate ends the late work before the shutdown event fires.
 */
#include "server/SystemXApp.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>

#include "base/MemoryKeeper.h"
#include "base/SystemExceptions.h"
#include "base/SystemHelperMethods.h"
#include "base/SystemLog.h"
#include "base/SystemSoap.h"
#include "base/SystemUtilities.h"
#include "base/SystemXML.h"
#include "server/ClientErrorStatus.h"
#include "server/SenderWorkers.h"
#include "server/SystemCatalog.h"
#include "server/SystemInternet.h"

namespace quarn {

namespace {

// ---------------------------------------------------------------------------------------
// Registries. Written while the library loads or the application starts; requests read a
// snapshot without waiting for each other.

template <class T>
class TCopyOnWriteList {
 public:
  // Copies the current list, appends to the copy and swaps it in, so a reader holding an older
  // snapshot keeps an unchanged vector. The lock is for writers only: without it two simultaneous
  // calls could copy the same list and one of the two items would be lost.
  void Add(T AItem) {
    std::lock_guard lock(FWriteLock);
    auto next = std::make_shared<std::vector<T>>(*Snapshot());
    next->push_back(std::move(AItem));
    FItems.store(std::move(next));
  }
  // Never returns null; before the first Add the caller gets a shared empty list. Items added
  // later do not show up in a snapshot already taken, so a caller can loop over it while others
  // register.
  std::shared_ptr<const std::vector<T>> Snapshot() const {
    std::shared_ptr<const std::vector<T>> items = FItems.load();
    return items ? items : Empty();
  }

 private:
  static std::shared_ptr<const std::vector<T>> Empty() {
    static const auto empty = std::make_shared<const std::vector<T>>();
    return empty;
  }
  std::mutex FWriteLock;
  std::atomic<std::shared_ptr<const std::vector<T>>> FItems;
};

TCopyOnWriteList<THTTPFilterInfo>& FilterList() {
  // The POST size filter comes first, whoever registers next.
  static TCopyOnWriteList<THTTPFilterInfo>* list = [] {
    // Allocated once and never deleted, so the registry remains usable while static objects are
    // being destroyed at process exit. The other registries here are built the same way.
    auto* l = new TCopyOnWriteList<THTTPFilterInfo>();
    l->Add({&CheckAllowPost, nullptr});
    return l;
  }();
  return *list;
}

TCopyOnWriteList<TPrintHTMLHeaderProc>& PrintHTMLHeaderProcs() {
  static auto* list = new TCopyOnWriteList<TPrintHTMLHeaderProc>();
  return *list;
}

// Derived from the last request kind, so rkFileUploadProxy has to stay the highest value. A kind
// numbered above it would be turned away by the range checks in the register and lookup functions.
constexpr size_t cRequestKindCount = static_cast<size_t>(rkFileUploadProxy) + 1;

std::array<std::atomic<THttpServerClass>, cRequestKindCount>& HandlerClasses() {
  static auto* table = [] {
    auto* t = new std::array<std::atomic<THttpServerClass>, cRequestKindCount>();
    // Null means that no handler is registered for the kind; lookups pass it on and GetHttpServer
    // turns it into a null handler.
    for (auto& entry : *t) entry.store(nullptr);
    (*t)[rkDebugConsole].store(&CreateHttpServer<TDebugConsoleServer>);
    return t;
  }();
  return *table;
}

// ---------------------------------------------------------------------------------------
// The singleton.

std::atomic<TXApp*> gvXApp{nullptr};
std::mutex gvXAppLock;  // making the first object, adopting objects

// Owns the application objects. A replaced object stays in the list, so references that XApp()
// gave out earlier do not dangle when a newer object takes over.
std::vector<std::unique_ptr<TXApp>>& AdoptedXApps() {
  static std::vector<std::unique_ptr<TXApp>> apps;
  return apps;
}

// Set once the catalog has read the package: from then on the hosting kind is known.
std::atomic<bool> gvCatalogInitialized{false};

// Looks up the effective user, not the real one. The answer is empty when the lookup fails, when
// the id has no entry or when the entry does not fit the buffer.
std::string ActiveUserName() {
  struct passwd pw{};
  struct passwd* found = nullptr;
  std::array<char, 4096> buf{};
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return {};
  // The name points into buf, so it has to be copied into the returned string before the function
  // ends.
  return found->pw_name ? found->pw_name : "";
}

// Works as ActiveUserName does, for the effective group.
std::string ActiveUserGroup() {
  struct group gr{};
  struct group* found = nullptr;
  std::array<char, 4096> buf{};
  if (getgrgid_r(getegid(), &gr, buf.data(), buf.size(), &found) != 0 || !found) return {};
  return found->gr_name ? found->gr_name : "";
}

// One level of folder; true when it exists afterwards.
bool MakeFolder(std::string AFolder) {
  while (AFolder.size() > 1 && AFolder.back() == '/') AFolder.pop_back();
  // Trailing slashes were stripped above, but a lone "/" is kept, so only an empty argument ends
  // here.
  if (AFolder.empty()) return false;
  if (DirectoryExists(AFolder)) return true;
  // The second check covers another process making the folder between the first check and mkdir,
  // in which case mkdir fails although the folder is there. The parent must already exist, and
  // mode 0700 leaves the folder to its owner alone.
  return ::mkdir(AFolder.c_str(), 0700) == 0 || DirectoryExists(AFolder);
}

// A list of the application ini: items separated by ",", ";" or blanks.
std::vector<std::string> ReadIniList(const TIniFileReader& AIni, const std::string& ASection, const std::string& AKey) {
  const std::string text = AIni.ReadString(ASection, AKey);
  std::vector<std::string> items;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find_first_of(", \t;", i);
    if (end == std::string::npos) end = text.size();
    // Adjacent separators give no empty items. For "a, b;c" the ends are 1, 2, 4 and 6: the blank
    // at 2 directly follows the comma, so end equals i and nothing is added, and the result is a,
    // b and c.
    if (end > i) items.emplace_back(text.substr(i, end - i));
    i = end + 1;
  }
  return items;
}

std::string JoinList(const std::vector<std::string>& AItems) {
  std::string list;
  for (const std::string& a : AItems) list += (list.empty() ? "" : ", ") + a;
  return list;
}

// Section "Proxies" of the application ini: "Trusted", the addresses whose forwarding
// headers are believed; "Targets", the sites (scheme://host[:port]) that the proxy
// handlers may forward requests to. Neither has any entry unless the ini names them.
void LoadProxySettings() {
  TIniFileReader ini(Catalog().GetApplicationIniFileName());
  std::vector<std::string> trusted = ReadIniList(ini, "Proxies", "Trusted");
  if (!trusted.empty()) Logger().Info("Forwarding headers are trusted from: " + JoinList(trusted));
  // Called even with an empty list, so a new start after the key was removed from the ini replaces
  // the earlier entries. The same goes for the targets below.
  SetTrustedProxies(std::move(trusted));
  std::vector<std::string> targets = ReadIniList(ini, "Proxies", "Targets");
  if (!targets.empty()) Logger().Info("The proxy handlers may forward to: " + JoinList(targets));
  SetProxyAllowedTargets(std::move(targets));
}

// Section "Log" of the application ini: "Level", the least level that Quarn's own log writes
// (all, trace, debug, info, warn, error, fatal or off; case ignored). Without it, or with a
// name it does not know (said in the log), the logger keeps the level it has.
void LoadLogSettings() {
  TIniFileReader ini(Catalog().GetApplicationIniFileName());
  const std::string name = Trim(ini.ReadString("Log", "Level", ""));
  if (name.empty()) return;
  // The index of the matching name is cast to TLogLevel, so cLogLevelNames has to keep the order
  // of the enumeration.
  for (size_t level = 0; level < std::size(cLogLevelNames); ++level)
    if (SameText(Trim(std::string(cLogLevelNames[level])), name)) {
      Logger().SetLogLevel(static_cast<TLogLevel>(level));
      return;
    }
  Logger().Warn("[Log] Level of the application ini names no level: " + LogSafeText(name, 64));
}

bool SoapMonitorOn() {
  // Checked first because XApp() would create an application object if there were none, and a mere
  // question should not do that.
  if (!XAppExists()) return false;
  TXApp& app = XApp();
  return app.GetProperty_ServerMode() == rmDebug && app.SOAPMonitorEnabled.load(std::memory_order_relaxed);
}

// Writes a complete plain text answer straight to the server implementation, without a
// THttpRequest or THttpResponse. That makes it usable before those objects exist and after they
// failed.
void SendMinimalAnswer(THttpServerImplementation& AImp, int32_t ACode, std::string_view AText = {},
                       int32_t ARetryAfterSeconds = 0) {
  std::string body = THttpServerImplementation::GetStatusString(ACode) + "\r\n";
  if (!AText.empty()) body.append(AText).append("\r\n");
  AImp.SetProperty_StatusCode(ACode);
  TStringList headers;
  // The header is sent only for a positive number of seconds; the default of 0 leaves it out.
  if (ARetryAfterSeconds > 0) headers.Add("Retry-After: " + IntToStr(static_cast<long long>(ARetryAfterSeconds)));
  headers.Add("Content-Type: text/plain; charset=utf-8");
  // Taken after the optional text was appended. With the text "Busy" the length is that of the
  // status string plus 2 for its line end, 4 for the text and 2 more for the last line end.
  headers.Add("Content-Length: " + IntToStr(static_cast<long long>(body.size())));
  headers.Add("Cache-Control: no-store");
  headers.Add("X-Content-Type-Options: nosniff");
  AImp.SendHeaders(headers);
  AImp.SendData(body.data(), static_cast<int64_t>(body.size()));
}

// Runs at the end of a request, however it ends.
template <class F>
class TScopeExit {
 public:
  explicit TScopeExit(F AFunc) : FFunc(std::move(AFunc)) {}
  // A destructor is noexcept by default, so a function that lets an exception out would end the
  // process. The functions passed in must therefore not throw.
  ~TScopeExit() { FFunc(); }
  // A copy would run the function a second time.
  TScopeExit(const TScopeExit&) = delete;
  TScopeExit& operator=(const TScopeExit&) = delete;

 private:
  F FFunc;
};

}  // namespace

// Reads the ini anew on each call, so the result can differ from the list LoadProxySettings put in
// force at the start.
std::vector<std::string> ApplicationIniProxyTargets() {
  TIniFileReader ini(Catalog().GetApplicationIniFileName());
  return ReadIniList(ini, "Proxies", "Targets");
}

// ---------------------------------------------------------------------------------------
// Registries.

TUnknownRequestException::TUnknownRequestException(std::string_view AURL)
    : Exception(
          "The resource you are looking for could have been removed, had its name changed, or is temporarily "
          "unavailable. Resource URL:" +
          std::string(AURL)) {}

// Replaces the class registered before for the same kind, including the built-in debug console
// entry. Passing null removes the handler. A kind outside the table is ignored without a message.
void RegisterHttpServerClass(TRequestKind AKind, THttpServerClass AClass) {
  if (static_cast<size_t>(AKind) >= cRequestKindCount) return;
  HandlerClasses()[AKind].store(AClass);
}

THttpServerClass GetRegisteredHttpServerClass(TRequestKind AKind) {
  if (static_cast<size_t>(AKind) >= cRequestKindCount) return nullptr;
  return HandlerClasses()[AKind].load();
}

void AddHttpFilter(const THTTPFilterInfo& AFilter) {
  // Entries without a procedure are dropped here, which is why PerformFiltering can call each one
  // without a check.
  if (AFilter.FilterProc) FilterList().Add(AFilter);
}

std::vector<THTTPFilterInfo> RegisteredHttpFilters() { return *FilterList().Snapshot(); }

void RegisterPrintHTMLHeaderProc(TPrintHTMLHeaderProc AProc) {
  if (AProc) PrintHTMLHeaderProcs().Add(std::move(AProc));
}

void CallRegisteredPrintHTMLHeaderProcs(THttpResponse& AResponse) {
  // Holding the snapshot keeps the list alive during the loop. A procedure that registers another
  // one does not disturb it; the new one takes part from the next call on.
  auto procs = PrintHTMLHeaderProcs().Snapshot();
  for (const TPrintHTMLHeaderProc& proc : *procs) proc(AResponse);
}

void TDebugConsoleServer::Execute() {
  DebugOutExt(Request->GetAsText());
  Response->HeadersOnly = true;
}

// ---------------------------------------------------------------------------------------
// The singleton.

TXApp& XApp() {
  TXApp* app = gvXApp.load(std::memory_order_acquire);
  if (app) return *app;
  std::lock_guard lock(gvXAppLock);
  // Loaded again under the lock, since another thread may have made the object while this one
  // waited; without this a second TXApp would replace the first.
  app = gvXApp.load(std::memory_order_acquire);
  if (app) return *app;
  auto plain = std::make_unique<TXApp>();
  app = plain.get();
  // Only ownership is stored here. The constructor has already put the object into gvXApp.
  AdoptedXApps().push_back(std::move(plain));
  return *app;
}

bool XAppExists() { return gvXApp.load(std::memory_order_acquire) != nullptr; }

// Takes ownership and does not change which object is current: the object became that in its own
// constructor. Null is ignored.
void AdoptXApp(std::unique_ptr<TXApp> AXApp) {
  if (!AXApp) return;
  std::lock_guard lock(gvXAppLock);
  AdoptedXApps().push_back(std::move(AXApp));
}

// Connects the lower layers to the catalog and the application object through function hooks. The
// lambdas look up Catalog() and XApp() when called, so they follow a later replacement of the
// application object.
void InstallXAppHooks() {
  LogHost.ApplicationName = [] { return Catalog().ApplicationName(); };
  // QUARN_LOG_DIR, when set, wins (the logging unit reads it when this answers empty).
  LogHost.LogFilesPath = []() -> std::string {
    if (const char* env = std::getenv("QUARN_LOG_DIR"); env && *env) return {};
    return Catalog().LogDirectory();
  };
  // XAppExists comes first so that the logger's question never creates an application object.
  LogHost.IsXAppRunning = [] { return XAppExists() && XApp().IsRunning.load(); };
  Catalog().FillUtilitiesHost(UtilitiesHost);
  UtilitiesHost.SetCacheFolder = [](const std::string& folder) { XApp().SetCacheFolder(folder); };
  // Texts of the lower layers follow the catalog's character set, and SOAP exchanges go to
  // the monitor while the debug mode has it on.
  BrowserCharSetHook = [] { return Catalog().XAppBrowserCharSet; };
  SoapMonitorHook = &SoapMonitorOn;
}

// Needs nothing but the server implementation, so a caller can still answer after
// ProcessHttpRequest let an exception through.
void SendInternalServerError(THttpServerImplementation& AServerImplementation) {
  SendMinimalAnswer(AServerImplementation, 500);
}

void SendServiceUnavailable(THttpServerImplementation& AServerImplementation, std::string_view AText) {
  SendMinimalAnswer(AServerImplementation, 503, AText);
}

// ---------------------------------------------------------------------------------------
// TXApp.

TXApp::TXApp() {
  {
    // A new object takes over the run state, monitor switches and other settings listed below from
    // the one it replaces. Event handlers such as OnStart, published methods, the cache folder and
    // queued work are not taken over and have to be set on the new object.
    TXApp* previous = gvXApp.load(std::memory_order_acquire);
    if (previous) {
      fServerName = previous->fServerName;
      fServerMode.store(previous->fServerMode.load());
      fDesktopInterface = previous->fDesktopInterface;
      SQLMonitorEnabled.store(previous->SQLMonitorEnabled.load());
      SetHTTPMonitorEnabled(previous->HTTPMonitorEnabled());
      SetMonitorHTTPHeadersOnly(previous->MonitorHTTPHeadersOnly());
      SOAPMonitorEnabled.store(previous->SOAPMonitorEnabled.load());
      JSONMonitorEnabled.store(previous->JSONMonitorEnabled.load());
      DebugEventReceiver = previous->DebugEventReceiver;
      IsRunning.store(previous->IsRunning.load());
      Terminated.store(previous->Terminated.load());
      StartFailed.store(previous->StartFailed.load());
      AllFormsCanBeTopLevel = previous->AllFormsCanBeTopLevel;
      UseTrayIcon = previous->UseTrayIcon;
    }
    // Published before the logging below. XApp() may have called this constructor while holding
    // gvXAppLock, and anything that asks for XApp() from here on takes the path without the lock
    // instead of waiting for it.
    gvXApp.store(this, std::memory_order_release);
  }
  // The request handlers reach the application object through this host.
  SetHttpServerHost(this);

  // These names are only stored for the Apache directives. Replacing "root" by "nobody" does not
  // change the identity the process runs under. A failed lookup leaves the name empty, without a
  // warning.
  fApacheUser = ActiveUserName();
  if (fApacheUser == "root") {
    Logger().Warn("Running under root! Apache \"user\" directive will point \"nobody\".");
    fApacheUser = "nobody";
  }
  fApacheGroup = ActiveUserGroup();
  if (fApacheGroup == "root") {
    Logger().Warn("Running under root group! Apache \"group\" directive will point \"nogroup\".");
    fApacheGroup = "nogroup";
  }
}

TXApp::~TXApp() {
  // The late work runs steps on a thread that uses this object, so it has to end before the
  // members go.
  StopAfterStartWork();
  TXApp* self = this;
  // Clears the pointer and the host only if this object is still the current one. Destroying an
  // object that was already replaced leaves its successor in place.
  if (gvXApp.compare_exchange_strong(self, nullptr)) SetHttpServerHost(nullptr);
}

std::string TXApp::CacheFolder() const {
  std::lock_guard lock(fCacheFolderLock);
  return fCacheFolder;
}

void TXApp::SetCacheFolder(std::string_view AFolder) {
  std::lock_guard lock(fCacheFolderLock);
  fCacheFolder = AFolder;
}

// Publishing a name again replaces its method. The comparison here is exact, while
// FindPublishedMethod ignores case and returns the first match.
void TXApp::PublishMethod(std::string AName, TXAppNotifyEvent AMethod) {
  for (auto& entry : fPublishedMethods) {
    if (entry.first == AName) {
      entry.second = std::move(AMethod);
      return;
    }
  }
  fPublishedMethods.emplace_back(std::move(AName), std::move(AMethod));
}

TXAppNotifyEvent TXApp::FindPublishedMethod(std::string_view AMethodName) const {
  for (const auto& entry : fPublishedMethods)
    if (SameText(entry.first, AMethodName)) return entry.second;
  return {};
}

// Binds an event to a published method by name, both names without regard to case. The method is
// copied, so it must be published before this call, and publishing it again later does not change
// the event.
void TXApp::SetEventHandler(std::string_view AEventName, std::string_view AMethodName) {
  const std::pair<std::string_view, TXAppNotifyEvent TXApp::*> events[] = {
      {"OnStart", &TXApp::OnStart},
      {"OnShutdown", &TXApp::OnShutdown},
      {"OnPrintHTML", &TXApp::OnPrintHTML},
      {"OnPrintHTMLHeader", &TXApp::OnPrintHTMLHeader},
      {"OnPrintHTMLBodyStart", &TXApp::OnPrintHTMLBodyStart},
      {"OnPrintHTMLBodyEnd", &TXApp::OnPrintHTMLBodyEnd},
      {"OnPrintLoadingMessage", &TXApp::OnPrintLoadingMessage},
      {"OnBeforeUploadFinalize", &TXApp::OnBeforeUploadFinalize},
  };
  for (const auto& [name, member] : events) {
    if (SameText(name, AEventName)) {
      // An unknown method name yields an empty function, which clears the event. An unknown event
      // name changes nothing.
      this->*member = FindPublishedMethod(AMethodName);
      return;
    }
  }
}

// rmUnknown in fServerMode means that the mode is not fixed yet. A call made before the catalog is
// read may see xtStandAlone merely because nothing was loaded; its answer is returned but not
// stored, so a later call can still settle on rmPlugIn.
TRunMode TXApp::GetProperty_ServerMode() {
  TRunMode mode = fServerMode.load(std::memory_order_relaxed);
  if (mode != rmUnknown) return mode;
  TCatalog& catalog = Catalog();
  mode = catalog.XAppType != xtStandAlone ? rmPlugIn : ::quarn::GetServerMode();
  // The hosting kind is known once the package is read: only then is the mode fixed.
  if (catalog.XAppType != xtStandAlone || gvCatalogInitialized.load())
    fServerMode.store(mode, std::memory_order_relaxed);
  return mode;
}

std::string TXApp::GetProperty_ApplicationName() const { return Catalog().ApplicationName(); }

std::string TXApp::GetConfigDir() { return GetPolvexCacheFolder(); }

std::string TXApp::GetLogDir() { return GetPolvexCacheFolder(); }

// With the root "/srv/app" and the application name "Shop" the result is "/srv/app/_ShopCache".
// While the root is unknown the result is the relative "_ShopCache" and nothing is remembered, so
// the next call tries the root again.
std::string TXApp::GetPolvexCacheFolder() {
  std::string base;
  {
    std::lock_guard lock(fCacheFolderLock);
    if (fCacheFolder.empty()) {
      const std::string& root = Catalog().RootDirectory();
      if (!root.empty()) fCacheFolder = IncludeTrailingPathDelimiter(root);
    }
    base = fCacheFolder;
  }
  // The folder is used as a plain prefix, so one given to SetCacheFolder needs its own trailing
  // slash for the cache to lie inside it.
  return base + "_" + ApplicationName() + "Cache";
}

std::string TXApp::GetPolvexResourceFolder() {
  const std::string& root = Catalog().RootDirectory();
  return (root.empty() ? std::string() : IncludeTrailingPathDelimiter(root)) + "_" + ApplicationName() + "Resources";
}

std::string TXApp::GetPolvexBuildFolder() {
  const std::string& root = Catalog().RootDirectory();
  return (root.empty() ? std::string() : IncludeTrailingPathDelimiter(root)) + "_" + ApplicationName() + "Build";
}

std::string TXApp::PolvexServerCacheFolder() {
  return GetPolvexCacheFolder() + "/" + Catalog().XAppGUID + "/";
}

// Makes the outer folder first, because MakeFolder creates one level only. Either failure raises
// an error, which ends Run as a failed start.
void TXApp::ValidatePolvexServerCache() {
  std::string cacheFolder = GetPolvexCacheFolder();
  if (!MakeFolder(cacheFolder)) {
    Logger().Fatal("Cannot create the cache folder (%s)!", {cacheFolder});
    RaiseError("Cannot create the cache folder (%s)!", {cacheFolder}, 0, llFatal);
  }
  std::string serverCacheFolder = PolvexServerCacheFolder();
  if (!MakeFolder(serverCacheFolder)) {
    Logger().Fatal("Cannot create the server cache folder (%s)!", {serverCacheFolder});
    RaiseError("Cannot create the server cache folder (%s)!", {serverCacheFolder}, 0, llFatal);
  }
}

TServerImplementationClass TXApp::ServerImplementationClass() {
  if (Catalog().XAppType == xtApachePlugin) {
    // When no Apache implementation is available, the ISAPI class below is used instead.
    if (TServerImplementationClass apache = Apache2ServerImplementationClass()) return apache;
  }
  return &TISAPIServerImplementation::CreateInstance;
}

// ---------------------------------------------------------------------------------------
// Start and stop.

void TXApp::Run() {
  IsRunning.store(true);
  StartFailed.store(false);
  // What an earlier start handed over and never began (it failed) is not this start's.
  StopAfterStartWork();
  DropAfterStartWork();
  {
    std::lock_guard lock(fStartStepsLock);
    fStartSteps.clear();
    fStartStepsRunning.clear();
  }
  try {
    RemoveOldLogFiles();
    Logger().Info("XApp Starting...");
    TimeStartStep("Catalog", [] {
      Catalog().Initialize();
      // Set only after Initialize returned, since from here on GetProperty_ServerMode fixes its
      // answer for good.
      gvCatalogInitialized.store(true);
    });
    LoadProxySettings();
    LoadLogSettings();
    TimeStartStep("ValidateServerCache", [this] { ValidatePolvexServerCache(); });
    Logger().Info("Server cache validated");
    TMemoryKeeper::Instance().Start();
    switch (GetProperty_ServerMode()) {
      case rmPlugIn:
        // The OnStart handler may queue work with RunAfterStart. That work does not begin until
        // the end of Run, and not at all if the handler throws.
        TimeStartStep("OnStart", [this] { FireStartEvent("(ServerMode=Plugin)"); });
        Logger().Info("Start steps (ms): " + StartStepTimes());
        break;
      case rmMaster:
      case rmWorker:
      case rmService:
      case rmApacheCmd:
      case rmDebug:
        Logger().Warn("The stand-alone run modes are served by the stand-alone launcher, not by this process");
        break;
      case rmUnknown:
        break;
    }
  } catch (...) {
    StartFailed.store(true);
    DropAfterStartWork();
    throw;
  }
  StartAfterStartWork();
}

// Runs the step and records its time under a name built from the steps around it. A step "Load"
// timed inside "OnStart" is listed as "OnStart.Load". The lock is not held while the step runs, so
// steps can be nested.
void TXApp::TimeStartStep(std::string_view AName, const std::function<void()>& AStep) {
  size_t index = 0;
  {
    std::lock_guard lock(fStartStepsLock);
    std::string name;
    for (const std::string& outer : fStartStepsRunning) name += outer + ".";
    name += AName;
    index = fStartSteps.size();
    // The entry is added before the step runs, so an outer step is listed ahead of its inner ones.
    // The -1 marks it as unfinished until its time is filled in.
    fStartSteps.emplace_back(name, -1);
    fStartStepsRunning.emplace_back(AName);
  }
  const auto began = std::chrono::steady_clock::now();
  const auto done = [&] {
    const int64_t took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    std::lock_guard lock(fStartStepsLock);
    // The index is checked because Run clears the list, and an entry from before that may be gone.
    if (index < fStartSteps.size()) fStartSteps[index].second = took;
    if (!fStartStepsRunning.empty()) fStartStepsRunning.pop_back();
  };
  try {
    AStep();
  } catch (...) {
    done();
    throw;
  }
  done();
}

// Gives text such as "Catalog 120, OnStart ?", where the question mark stands for a step that has
// not finished.
std::string TXApp::StartStepTimes() const {
  std::lock_guard lock(fStartStepsLock);
  std::string text;
  for (const auto& [name, took] : fStartSteps) {
    if (!text.empty()) text += ", ";
    text += name + " " + (took < 0 ? std::string("?") : std::to_string(took));
  }
  return text;
}

// Only queues the step. A worker under way rereads the queue after each step and so finds it;
// otherwise it waits for StartAfterStartWork, which Run calls last.
void TXApp::RunAfterStart(std::string AName, std::function<void()> AStep) {
  std::lock_guard lock(fAfterStartLock);
  fAfterStart.emplace_back(std::move(AName), std::move(AStep));
}

bool TXApp::AfterStartWorkDone() const {
  std::lock_guard lock(fAfterStartLock);
  // Both conditions are needed: a step leaves the queue before it runs, so during the last one the
  // queue is empty while the flag is still set.
  return fAfterStart.empty() && !fAfterStartRunning.load();
}

// Clears what has not begun; a step already taken by the worker is not affected.
void TXApp::DropAfterStartWork() {
  std::lock_guard lock(fAfterStartLock);
  fAfterStart.clear();
}

void TXApp::StartAfterStartWork() {
  std::lock_guard lock(fAfterStartLock);
  // At most one worker is started, and none when there is nothing to do.
  if (fAfterStart.empty() || fAfterStartThread.Started()) return;
  fAfterStartRunning.store(true);
  // A stop lets the step under way finish and runs no other.
  fAfterStartThread.Start([this](std::stop_token AStop) {
    std::string times;
    for (;;) {
      std::pair<std::string, std::function<void()>> step;
      {
        std::lock_guard lock(fAfterStartLock);
        // On a stop the remaining steps stay in the queue, and it takes DropAfterStartWork to
        // discard them. The running flag is cleared under the same lock, so AfterStartWorkDone
        // sees the queue and the flag in agreement.
        if (fAfterStart.empty() || AStop.stop_requested()) {
          if (!times.empty()) Logger().Info("Work after the start (ms): " + times);
          fAfterStartRunning.store(false);
          return;
        }
        // Moved out under the lock but run after it is released. A step can therefore queue
        // further work, and callers of AfterStartWorkDone do not wait for it to end.
        step = std::move(fAfterStart.front());
        fAfterStart.erase(fAfterStart.begin());
      }
      const auto began = std::chrono::steady_clock::now();
      // A failing step is logged and the next one still runs. Its time is counted like that of a
      // successful one.
      try {
        step.second();
      } catch (const std::exception& E) {
        Logger().Error(E, "The start's work after the start: " + step.first);
      } catch (...) {
        Logger().Error("The start's work after the start failed: " + step.first);
      }
      const auto took =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
      Logger().Debug("After the start: " + step.first + " took " + std::to_string(took) + " ms");
      times += (times.empty() ? "" : ", ") + step.first + " " + std::to_string(took);
    }
  });
}

void TXApp::StopAfterStartWork() {
  // Done before taking the lock: the worker needs fAfterStartLock to notice the stop and leave, so
  // waiting for it with the lock held would block both.
  fAfterStartThread.Stop();
  std::lock_guard lock(fAfterStartLock);
  fAfterStartRunning.store(false);
}

void TXApp::FireStartEvent(std::string_view AModeText) {
  if (!OnStart) return;
  std::string mode(AModeText);
  Logger().Info("Calling OnStart event handler " + mode);
  try {
    // Every exception goes on to Run, which marks the start as failed. The first handler is
    // separate because only it can log the Context; the second logs class and message.
    OnStart(*this);
  } catch (const EPVXException& E) {
    Logger().Fatal("Error occurred in OnStart event " + mode + ":\r\n[" + ExceptionClassName(E) + "] " +
                   ExceptionMessage(E) + "\r\n" + E.Context);
    throw;
  } catch (const std::exception& E) {
    Logger().Fatal("Error occurred in OnStart event " + mode + ":[" + ExceptionClassName(E) + "] " +
                   ExceptionMessage(E));
    throw;
  }
  Logger().Info("OnStart event completed  " + mode);
}

void TXApp::FireShutdownEvent(std::string_view AModeText) {
  if (!OnShutdown) return;
  std::string mode(AModeText);
  Logger().Info("Calling OnShutDown event hander " + mode);
  try {
    OnShutdown(*this);
  } catch (const std::exception& E) {
    Logger().Error("Error occurred in OnShutDown event " + mode + ":\r\n[" + ExceptionClassName(E) + "] " +
                   ExceptionMessage(E));
    throw;
  }
  Logger().Info("OnShutDown event completed " + mode);
}

void TXApp::OnTerminate() {
  // However the shutdown event ends, the application stops and its threads are joined.
  TScopeExit stop([this] {
    StopAfterStartWork();
    DropAfterStartWork();
    if (DebugEventReceiver) DebugEventReceiver->Terminate();
    TMemoryKeeper::Instance().Stop();
    IsRunning.store(false);
  });
  Logger().Info("Unloading XApp...");
  // The start's late work ends before the application's services do.
  StopAfterStartWork();
  std::string_view modeText;
  switch (GetProperty_ServerMode()) {
    case rmMaster: modeText = "(ServerMode=Master)"; break;
    case rmWorker: modeText = "(ServerMode=Worker)"; break;
    case rmDebug: modeText = "(ServerMode=Debug)"; break;
    case rmPlugIn: modeText = "(ServerMode=Plugin)"; break;
    default: break;
  }
  // Modes without a text, such as rmService and rmUnknown, do not fire the shutdown event.
  if (!modeText.empty()) FireShutdownEvent(modeText);
  Logger().Info("XApp Shutdown Completed.");
}

// ---------------------------------------------------------------------------------------
// Requests.

TRequestResult TXApp::ProcessHttpRequest(THttpServerImplementation& AServerImplementation) {
  // Outlives the request's objects: at its end the thread gives back the blocks it keeps.
  TMemoryKeeper::TRequestScope memoryScope;
  // Changed only by forwarding or by a plug-in; each other path reports rrOK, even when the answer
  // is an error page.
  TRequestResult result = rrOK;
  // The catalog remembers this thread's base URL while the request runs.
  TScopeExit forgetBaseURL([] { Catalog().ResetCurrentBaseURL(); });
  auto request = std::make_unique<THttpRequest>(AServerImplementation);
  // A sender that has its share of the request threads under way is answered at once, before
  // its body is read (server/SenderWorkers.h). Under "None" every caller is this one machine.
  const TSenderWorkerPlace place(TSenderWorkerPlace::SenderOf(request->ClientAddress()));
  if (!place.Taken()) {
    SendMinimalAnswer(AServerImplementation, 503, cSenderBusyMessage, cSenderBusyRetrySeconds);
    return rrOK;
  }
  auto response = std::make_unique<THttpResponse>(AServerImplementation);
  // Before anything else looks at the request: who sent it, for which host, and whether
  // its method may reach the handler it asks for.
  TRequestRefusal refusal = GetRequestRefusal(*request);
  // A GET for an rkJSON or rkFileUpload request, for example, becomes rqMethodNotAllowed here and
  // goes to RefuseRequest, never to the normal handler path.
  if (refusal == rqAccepted && RequestChangesState(*request) && !IsPostRequestMethod(request->RequestMethod()))
    refusal = rqMethodNotAllowed;

  // A connection test gets its headers without forwarding, plug-ins or a handler.
  if (refusal == rqAccepted && request->RequestKind() == rkTestConnection) {
    response->HeadersOnly = true;
  } else {
    try {
      if (refusal != rqAccepted) {
        // A host the forwarding table names is still sent on: the answer is only the
        // configured address.
        if (!ForwardByTable(*request, *response, result)) RefuseRequest(*request, *response, refusal);
      } else if (!PerformWebForwarding(*request, *response, result)) {
        // Private files get no handler, however the path is spelt.
        if (IsPrivateRequest(*request)) throw TUnknownRequestException(request->Url());
        std::unique_ptr<THttpServer> handler = GetHttpServer(*request, *response);
        if (!handler) {
          // No handler serves the request's kind (an unknown "cls"): the error page, with the
          // status that says nothing is there.
          HandleException(TUnknownRequestException(request->Url()), *request, *response);
          // Set after HandleException, so the 404 stands whatever status the error page was given.
          response->SetStatusCode(404);
        } else {
          try {
            handler->ProcessRequest();
          } catch (...) {
            // The handler goes back through ReleaseServer on both ways out; the exception then
            // reaches the outer catch, which turns it into an error page.
            ReleaseServer(std::move(handler));
            throw;
          }
          ReleaseServer(std::move(handler));
        }
      }
    } catch (const std::exception& E) {
      HandleException(E, *request, *response);
    }
    // Anything else passes on unanswered: the caller answers 500.
  }
  // Reached by answered, refused and failed requests alike, as the handlers above only fill the
  // response. It still needs the request, so that one is released last.
  response->ComposeResponse(request.get());
  response.reset();
  request.reset();
  return result;
}

void TXApp::RefuseRequest(THttpRequest& ARequest, THttpResponse& AResponse, TRequestRefusal ARefusal) {
  Logger().Warn(std::string(RequestRefusalMessage(ARefusal)) + " " + EchoedText(ARequest.RequestMethod(), 16) +
                " request for the host \"" + EchoedText(ARequest.Host(), cMaxEchoedNameBytes) + "\" from \"" +
                EchoedText(ARequest.GetFieldByName("HTTP_ORIGIN"), cMaxEchoedNameBytes) + "\" refused.");
  // A web method answers in its own form (a SOAP fault, a JSON error): its handler refuses
  // the request itself, through the same check, before it reads or runs anything.
  const TRequestKind kind = ARequest.RequestKind();
  // If no class is registered for the web method, the request falls through to the ordinary error
  // page.
  if (kind == rkSoap || kind == rkSoapProxy || kind == rkJSON || kind == rkJSONProxy) {
    if (THttpServerClass webMethodClass = GetRegisteredHttpServerClass(kind)) {
      std::unique_ptr<THttpServer> handler = webMethodClass(ARequest, AResponse);
      handler->ProcessRequest();
      ReleaseServer(std::move(handler));
      return;
    }
  }
  AResponse.ComposeErrorPage(cRequestRefusedTitle, RequestRefusalMessage(ARefusal), ARequest.Url());
  if (ARefusal == rqMethodNotAllowed) {
    // A 405 answer has to name the allowed methods. POST is the only one, matching the check in
    // ProcessHttpRequest.
    AResponse.Allow = "POST";
    AResponse.SetStatusCode(405);
  } else {
    AResponse.SetStatusCode(403);
  }
}

// Lists the kinds that are accepted by POST only. A new kind that changes data has to be added
// here, or other methods will reach its handler.
bool TXApp::RequestChangesState(const THttpRequest& ARequest) {
  switch (ARequest.RequestKind()) {
    case rkSoap:
    case rkSoapProxy:
    case rkJSON:
    case rkJSONProxy:
    case rkFileUpload:
    case rkFileUploadS3:
    case rkFileUploadProxy: return true;
    default: return false;
  }
}

THttpServerClass TXApp::GetHttpServerClass(const THttpRequest& ARequest) {
  TRequestKind kind = ARequest.RequestKind();
  // These two kinds get no handler even if a class was registered for them. For rkUnknown this
  // leads to the 404 page in ProcessHttpRequest.
  if (kind == rkUnknown || kind == rkTestConnection) return nullptr;
  return GetRegisteredHttpServerClass(kind);
}

std::unique_ptr<THttpServer> TXApp::GetHttpServer(THttpRequest& ARequest, THttpResponse& AResponse) {
  THttpServerClass serverClass = GetHttpServerClass(ARequest);
  if (!serverClass) return nullptr;
  return serverClass(ARequest, AResponse);
}

bool TXApp::ForwardByTable(THttpRequest& ARequest, THttpResponse& AResponse, TRequestResult& AResult) {
  TCatalog& catalog = Catalog();
  std::string host = ARequest.Host();
  // The table is keyed by host name without port: "shop.example.com:8080" has its colon at 16 and
  // is looked up as "shop.example.com". Without a colon, find returns npos and the whole text is
  // kept.
  std::string hostName = host.substr(0, host.find(':'));
  if (hostName.empty() || catalog.WebForwardingTable.Count() == 0) return false;
  std::string target = catalog.WebForwardingTable.Values(hostName);
  if (target.empty()) return false;
  AResponse.AddHeader("location", target);
  AResponse.SetStatusCode(302);
  AResult = rrOK;
  return true;
}

// Returns true when the request is dealt with and no handler of this application may run. The
// forwarding table takes precedence over plug-ins.
bool TXApp::PerformWebForwarding(THttpRequest& ARequest, THttpResponse& AResponse, TRequestResult& AResult) {
  if (ForwardByTable(ARequest, AResponse, AResult)) return true;
  TCatalog& catalog = Catalog();
  const std::string host = ARequest.Host();
  // The plug-in cannot be unloaded or freed while the request holds its use.
  if (TXAppPlugInUse use = catalog.AcquirePluginXApp(host, ARequest.Url())) {
    // A plug-in that handled the request sets DoNotRespond on this response. One that did not
    // leads to a 404, and the result is still true, so the request never falls back to the local
    // handlers.
    if (ARequest.HandlePlugin(*use.Plugin(), AResult)) {
      AResponse.DoNotRespond = true;
    } else {
      AResponse.SetStatusCode(404);
    }
    return true;
  }
  return false;
}

bool TXApp::PerformFiltering(THttpServer& AServer) {
  auto filters = FilterList().Snapshot();
  // The first filter that returns false ends the check, and later ones are not called.
  // CheckAllowPost is always the first in the list.
  for (const THTTPFilterInfo& filter : *filters)
    if (!filter.FilterProc(AServer, filter.UserData)) return false;
  return true;
}

void TXApp::HandleException(const std::exception& E, THttpRequest& ARequest, THttpResponse& AResponse) {
  AResponse.ComposeErrorPage(cResourceNotFoundTitle, GetClientErrorText(E, GetProperty_ServerMode()), ARequest.Url());
  // A refusal that carries its status (a body past its bound: 413) keeps it on the page.
  if (const int32_t status = ClientErrorStatus(E)) AResponse.SetStatusCode(status);
}

bool TXApp::IsPrivateRequest(const THttpRequest& ARequest) {
  // The request decodes and folds its path (also before the base URL is taken off).
  return ARequest.IsPrivateResource();
}

std::string TXApp::ResolveURL(std::string_view AURL) const {
  const TCatalog& catalog = Catalog();
  // The order of the two replacements does not matter for the address itself: "$servicedomain"
  // does not contain "$domain", because the dollar sign stands before "service".
  std::string url = StringReplace(AURL, "$domain", catalog.WebsiteDomainName, rfReplaceAll);
  return StringReplace(url, "$servicedomain", catalog.WebServiceDomainName, rfReplaceAll);
}

}  // namespace quarn
