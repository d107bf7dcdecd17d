// The application object: the one process-wide TXApp (XApp()) that starts and stops the
// application, carries the run mode, the folders and the monitor switches, and turns every
// request a host adapter hands over into a request, a response and a request handler
// (ProcessHttpRequest).
//
// A product derives its own class from TXApp and creates it with CreateXApp<T>() during
// start-up: the new object takes over the settings of the earlier one and becomes the
// singleton (the earlier one stays alive until the library unloads, so nothing that still
// holds it dangles). Start and stop handlers are bound by name (SetEventHandler) to the
// methods the class publishes (PublishMethod).
//
// This unit also holds the process-wide registries of the server: the request handler
// classes by request kind, the HTTP filters and the HTML-header procedures. They are
// written while the library loads or the application starts and read without locks
// afterwards.
//
// Requests for private files are refused here, whatever their spelling (escaped, with "."
// or ".." segments, doubled "/"), before any handler is chosen; so are requests that
// GetRequestRefusal refuses (server/SystemServer.h): a page of another origin or site
// sending a request that may change state, and, while only this machine's hosts are
// served, a request for another host.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/Classes.h"
#include "base/SystemDebug.h"
#include "base/StoppableThread.h"
#include "base/SystemExt.h"
#include "base/Winux.h"
#include "server/SystemServer.h"
#include "server/SystemServerImp.h"

namespace quarn {

class TXApp;

// An event of the application object; the sender is the application object (or, for the
// page-writing events, whatever the page writer passes).
using TXAppNotifyEvent = std::function<void(TObject& ASender)>;

// The message of a request that no handler serves.
class TUnknownRequestException : public Exception {
 public:
  explicit TUnknownRequestException(std::string_view AURL);
  const char* ClassName() const noexcept override { return "TUnknownRequestException"; }
};

// A request handler class: makes the handler of one request.
using THttpServerClass = std::unique_ptr<THttpServer> (*)(THttpRequest& ARequest, THttpResponse& AResponse);

template <class T>
std::unique_ptr<THttpServer> CreateHttpServer(THttpRequest& ARequest, THttpResponse& AResponse) {
  return std::make_unique<T>(ARequest, AResponse);
}

// The handler class of a request kind. The units of the handlers register theirs at the
// product's start, through their libraries' registrations (a later registration for the same kind replaces the earlier one;
// nullptr removes it).
void RegisterHttpServerClass(TRequestKind AKind, THttpServerClass AClass);
THttpServerClass GetRegisteredHttpServerClass(TRequestKind AKind);

// HTTP filters, run in registration order by PerformFiltering. The first entry is always
// the POST size filter (CheckAllowPost) with no user data.
struct THTTPFilterInfo {
  THTTPFilterProc FilterProc = nullptr;
  void* UserData = nullptr;
};
// Appends the filter to the list; one without a procedure is not added.
void AddHttpFilter(const THTTPFilterInfo& AFilter);
// A copy of the filter list, in order.
std::vector<THTTPFilterInfo> RegisteredHttpFilters();

// Procedures the page writer calls while it writes a page's HTML header: each writes its
// lines into the response being written.
using TPrintHTMLHeaderProc = std::function<void(THttpResponse& AResponse)>;
void RegisterPrintHTMLHeaderProc(TPrintHTMLHeaderProc AProc);
// Calls every registered procedure in registration order (nothing when none is).
void CallRegisteredPrintHTMLHeaderProcs(THttpResponse& AResponse);

// The handler of the request kind "dbg": sends the request body to the debug window and
// answers with headers only.
class TDebugConsoleServer : public THttpServer {
 public:
  TDebugConsoleServer(THttpRequest& ARequest, THttpResponse& AResponse)
      : THttpServer(ARequest, AResponse, "TDebugConsoleServer") {}
  void Execute() override;
};

// ---------------------------------------------------------------------------------------
// The application object.

class TXApp : public TObject, public THttpServerHost {
 public:
  // Takes over the settings of the current singleton (run mode, server name, desktop
  // interface, monitor switches, debug event receiver, running state, page and tray
  // switches; not the events) and becomes the singleton. Use CreateXApp<T>() so that the
  // object lives until the library unloads.
  TXApp();
  ~TXApp() override;
  TXApp(const TXApp&) = delete;
  TXApp& operator=(const TXApp&) = delete;

  // --- state
  // Never set by the product: no development host sends it events here (why the stand-alone
  // run modes' SetupDebugEventReceiver and its neighbours are not built: see
  // hosts/standalone/StandAloneServer.h). Stopped by OnTerminate when a test sets one.
  std::shared_ptr<TDebugEventReceiver> DebugEventReceiver;
  std::atomic<bool> SQLMonitorEnabled{false};
  std::atomic<bool> SOAPMonitorEnabled{false};
  std::atomic<bool> JSONMonitorEnabled{false};
  // True from the first step of Run until OnTerminate has run.
  std::atomic<bool> IsRunning{false};
  std::atomic<bool> Terminated{false};
  // True when the last start raised: the hosts answer 503 instead of serving a half-started
  // application, and try the start again (server/SystemServerEntry.h).
  std::atomic<bool> StartFailed{false};
  bool AllFormsCanBeTopLevel = true;
  bool UseTrayIcon = true;
  bool SuppressNoScript = false;

  bool HTTPMonitorEnabled() override { return fHTTPMonitorEnabled.load(std::memory_order_relaxed); }
  void SetHTTPMonitorEnabled(bool AValue) { fHTTPMonitorEnabled.store(AValue, std::memory_order_relaxed); }
  bool MonitorHTTPHeadersOnly() override { return fMonitorHTTPHeadersOnly.load(std::memory_order_relaxed); }
  void SetMonitorHTTPHeadersOnly(bool AValue) { fMonitorHTTPHeadersOnly.store(AValue, std::memory_order_relaxed); }

  // Base folder of the cache folders, with its trailing "/"; empty means the catalog's root.
  std::string CacheFolder() const;
  void SetCacheFolder(std::string_view AFolder);
  const std::string& ServerName() const { return fServerName; }
  void SetServerName(std::string_view AName) { fServerName = AName; }
  const std::string& HTMLDocType() const { return fHTMLDocType; }
  void SetHTMLDocType(std::string_view AText) { fHTMLDocType = AText; }
  // User and group written into the web server's configuration: the running user and group,
  // "nobody" and "nogroup" instead of root.
  const std::string& ApacheUser() const { return fApacheUser; }
  const std::string& ApacheGroup() const { return fApacheGroup; }

  // --- events (bound by SetEventHandler)
  TXAppNotifyEvent OnStart;
  TXAppNotifyEvent OnShutdown;
  TXAppNotifyEvent OnPrintHTML;
  TXAppNotifyEvent OnPrintHTMLHeader;
  TXAppNotifyEvent OnPrintHTMLBodyStart;
  TXAppNotifyEvent OnPrintHTMLBodyEnd;
  TXAppNotifyEvent OnPrintLoadingMessage;
  TXAppNotifyEvent OnBeforeUploadFinalize;

  // Binds the event named `AEventName` (any case: "OnStart", "OnShutdown", "OnPrintHTML",
  // "OnPrintHTMLHeader", "OnPrintHTMLBodyStart", "OnPrintHTMLBodyEnd",
  // "OnPrintLoadingMessage", "OnBeforeUploadFinalize") to the published method
  // `AMethodName`; a method that is not published leaves the event unassigned; another
  // event name changes nothing.
  void SetEventHandler(std::string_view AEventName, std::string_view AMethodName);
  // The published method of that name (exact case), or an empty function.
  TXAppNotifyEvent FindPublishedMethod(std::string_view AMethodName) const;

  // --- run mode, names, folders
  // The cached run mode: rmPlugIn when the catalog's hosting kind is not stand-alone, else
  // the command line's; fixed on first use.
  TRunMode GetProperty_ServerMode();
  TRunMode ServerMode() { return GetProperty_ServerMode(); }
  TRunMode GetServerMode() override { return GetProperty_ServerMode(); }
  // Fixes the run mode (hosts and tests that know it).
  void SetServerMode(TRunMode AMode) { fServerMode.store(AMode); }
  std::string GetProperty_ApplicationName() const;
  std::string ApplicationName() const { return GetProperty_ApplicationName(); }
  TObject* GetDesktopInterface() const { return fDesktopInterface; }

  virtual std::string GetConfigDir();
  virtual std::string GetLogDir();
  // CacheFolder (the catalog's root with "/" when empty) + "_" + application name + "Cache".
  virtual std::string GetPolvexCacheFolder();
  virtual std::string GetPolvexBuildFolder();
  std::string GetPolvexResourceFolder();
  // GetPolvexCacheFolder + "/" + the catalog's XAppGUID + "/".
  std::string PolvexServerCacheFolder() override;
  // Creates the cache folder and the server cache folder (one level each); raises
  // EPVXException (fatal) naming the folder when one cannot be made.
  void ValidatePolvexServerCache();

  // The adapter class for this process: the Apache adapter when the catalog's hosting kind
  // is the Apache module and the library runs inside Apache, else the control-block adapter.
  virtual TServerImplementationClass ServerImplementationClass();

  // --- start and stop
  // Marks the application running, removes old log files, loads the catalog and the
  // trusted proxies, makes the cache folders, then by run mode: the start event (plug-in),
  // the stand-alone runner (stand-alone modes) or nothing.
  virtual void Run();
  // Fires the shutdown event (plug-in, master, worker and debug modes), stops the debug
  // event receiver (joining its thread) and marks the application stopped.
  virtual void OnTerminate();
  // Work of the start that can wait for the first request (counting the engine's index
  // figures, removing what ended releases and stopped processes left): the start handler
  // hands each step here, and they run in order on one thread of their own once the start
  // has completed (Run returned after a start event that raised nothing), while requests
  // are served. A start that fails drops them, and so does the next start. OnTerminate lets
  // the step that runs end, leaves the rest, and joins the thread. A step that raises is
  // logged; the next runs all the same.
  void RunAfterStart(std::string AName, std::function<void()> AStep);
  // True when no work handed to RunAfterStart waits or runs.
  bool AfterStartWorkDone() const;
  // Runs AStep, one step of the start, and notes how long it took under AName (a step run
  // within another is named after it: "Outer.Inner"). Once the start has completed, Run logs
  // every step's time in one line, "Start steps (ms): " then "name time" for each, in the
  // order they began, separated by ", ": where a child's start goes, from its own log.
  void TimeStartStep(std::string_view AName, const std::function<void()>& AStep);
  // That line's text after the prefix, for the start that ran last ("" before any).
  std::string StartStepTimes() const;
  virtual void LaunchBrowser() {}
  // The stand-alone server writes its web-server configuration; nothing here.
  virtual void GenerateApacheConfigurationFile() {}

  // --- requests
  // One request from the host adapter to the answer. A request that GetRequestRefusal
  // refuses reaches no plug-in and no handler (RefuseRequest answers it, unless the
  // forwarding table names its host). Failures of
  // forwarding, handler choice and handlers are answered with the error page; a failure
  // that is not an exception of the std::exception family passes on to the caller without
  // an answer sent (EntryProc then answers 500).
  TRequestResult ProcessHttpRequest(THttpServerImplementation& AServerImplementation);
  // The answer of a refused request, logged as a warning: a web-method kind's handler
  // answers in its own form (it refuses through the same check before it reads anything),
  // every other request gets status 403 (405 with "Allow: POST" for rqMethodNotAllowed)
  // and the error page titled cRequestRefusedTitle with RequestRefusalMessage.
  void RefuseRequest(THttpRequest& ARequest, THttpResponse& AResponse, TRequestRefusal ARefusal);
  // Whether the request's handler may change state, so that it is reached by POST alone
  // (any other method, "post" too, is refused with 405 and "Allow: POST" before the
  // handler): the web methods, their proxies and the upload kinds. The product adds its
  // own handlers.
  virtual bool RequestChangesState(const THttpRequest& ARequest);
  // The handler for the request (nullptr when none): the registered class of its kind.
  virtual std::unique_ptr<THttpServer> GetHttpServer(THttpRequest& ARequest, THttpResponse& AResponse);
  THttpServerClass GetHttpServerClass(const THttpRequest& ARequest);
  virtual void ReleaseServer(std::unique_ptr<THttpServer> AServer) { AServer.reset(); }
  // Web forwarding (302 to the catalog's target for the request's host) and plug-in
  // hand-over; true when the request is answered.
  virtual bool PerformWebForwarding(THttpRequest& ARequest, THttpResponse& AResponse, TRequestResult& AResult);
  // The forwarding part alone: 302 to the catalog's target for the request's host name;
  // true when the table names it. A refused request is still forwarded so.
  bool ForwardByTable(THttpRequest& ARequest, THttpResponse& AResponse, TRequestResult& AResult);
  bool PerformFiltering(THttpServer& AServer) override;
  // The error page "The resource cannot be found" with the client text of the exception.
  void HandleException(const std::exception& E, THttpRequest& ARequest, THttpResponse& AResponse) override;
  // True when the request points into the private folder, after decoding and normalising
  // its path (also with the base URL taken off the whole normalised path). Such requests
  // get no handler, whatever GetHttpServer would choose.
  static bool IsPrivateRequest(const THttpRequest& ARequest);

  // Every "$domain" replaced by the catalog's WebsiteDomainName, then every
  // "$servicedomain" by its WebServiceDomainName.
  std::string ResolveURL(std::string_view AURL) const;
  // The catalog's language tables.
  const TPolvexLanguages& GetLanguages() const { return Catalog().Languages(); }

 protected:
  // Publishes a method under a name for SetEventHandler (the subclass's constructor does
  // this for each of its event handlers).
  void PublishMethod(std::string AName, TXAppNotifyEvent AMethod);

  // Fires the start or shutdown event with the mode text, logging as it goes.
  void FireStartEvent(std::string_view AModeText);
  void FireShutdownEvent(std::string_view AModeText);

 private:
  std::atomic<bool> fHTTPMonitorEnabled{false};
  std::atomic<bool> fMonitorHTTPHeadersOnly{false};
  mutable std::mutex fCacheFolderLock;
  std::string fCacheFolder;
  std::string fServerName;
  std::atomic<TRunMode> fServerMode{rmUnknown};
  std::string fHTMLDocType;
  TObject* fDesktopInterface = nullptr;
  std::string fApacheUser;
  std::string fApacheGroup;
  std::vector<std::pair<std::string, TXAppNotifyEvent>> fPublishedMethods;

  // The work after the start (RunAfterStart).
  void StartAfterStartWork();
  void StopAfterStartWork();
  void DropAfterStartWork();
  mutable std::mutex fAfterStartLock;
  std::vector<std::pair<std::string, std::function<void()>>> fAfterStart;  // under fAfterStartLock
  TStoppableThread fAfterStartThread;
  std::atomic<bool> fAfterStartRunning{false};

  // The start's steps and their times (TimeStartStep); the names of the steps running.
  mutable std::mutex fStartStepsLock;
  std::vector<std::pair<std::string, int64_t>> fStartSteps;
  std::vector<std::string> fStartStepsRunning;
};

// The singleton; a plain TXApp is made on first use.
TXApp& XApp();
// Whether a singleton exists (without making one).
bool XAppExists();

// Keeps `AXApp` alive until the library unloads (its constructor made it the singleton).
void AdoptXApp(std::unique_ptr<TXApp> AXApp);

// Makes an application object of class T, which becomes the singleton.
template <class T, class... Args>
T& CreateXApp(Args&&... AArgs) {
  auto app = std::make_unique<T>(std::forward<Args>(AArgs)...);
  T& ref = *app;
  AdoptXApp(std::move(app));
  return ref;
}

// Fills the hooks through which the runtime base reaches the catalog and the application
// object (application name, log folder, running state, the utilities' folders, URL and
// ports, the browser character set, the SOAP monitor). The server library's registration
// (RegisterServerHandlers) calls it, before anything else logs.
void InstallXAppHooks();

// The answer of a request that could not be answered otherwise: a minimal 500 written
// straight through the adapter ("500 Internal Server Error", text/plain, no-store).
void SendInternalServerError(THttpServerImplementation& AServerImplementation);
// The minimal 503 answer of an application that does not run; `AText`, when given, follows
// the status line's text on a line of its own.
void SendServiceUnavailable(THttpServerImplementation& AServerImplementation, std::string_view AText = {});

// The sites named by "Targets" of section "Proxies" of the application ini, as the
// application's start put them on the proxy handlers' allow-list.
std::vector<std::string> ApplicationIniProxyTargets();

}  // namespace quarn
