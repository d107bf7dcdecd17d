#include "server/SystemServerEntry.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/BackgroundThreads.h"
#include "base/SystemLog.h"
#include "server/SystemCatalog.h"
#include "server/SystemXApp.h"

namespace quarn {

namespace {

// The start of the host and its retries. The lock is held by each start attempt and by the
// stop: one at a time. Requests only try it and otherwise read the flags.
std::mutex gvStartLock;
THostStartProcedures gvStartProcedures;  // empty once the host stopped the application
std::atomic<bool> gvStartAttemptRunning{false};
std::atomic<int64_t> gvFirstRetryPauseMs{1000};
int64_t gvRetryPauseMs = 0;                  // the pause after the last failure
std::chrono::steady_clock::time_point gvNextAttempt;
// The application object a failed start made, and the factory that made it: a retry
// starts that object again instead of keeping one more alive for every attempt.
TXApp* gvFailedXApp = nullptr;
const void* gvFailedXAppFactory = nullptr;

// Logs a failure of the host's start (fatal) or stop (error) with its exception.
void LogHostFailure(std::exception_ptr AFailure, bool AStart) noexcept {
  try {
    const std::string text = AStart ? "Startup failed" : "Shutdown failed";
    try {
      std::rethrow_exception(AFailure);
    } catch (const std::exception& E) {
      AStart ? Logger().Fatal(E, text) : Logger().Error(E, text);
    } catch (...) {
      AStart ? Logger().Fatal(text) : Logger().Error(text);
    }
  } catch (...) {
  }
}

// One start attempt, under gvStartLock: true when the application runs afterwards.
bool AttemptStart(void (*AStart)()) noexcept {
  gvStartAttemptRunning.store(true);
  bool started = false;
  try {
    AStart();
    started = XApp().IsRunning.load() && !XApp().StartFailed.load();
  } catch (...) {
    LogHostFailure(std::current_exception(), true);
  }
  try {
    TXApp& app = XApp();
    if (started) {
      gvFailedXApp = nullptr;
      gvRetryPauseMs = 0;
    } else {
      // Recorded for the hosts, which then answer 503 instead of serving a half-started
      // application, until an attempt succeeds.
      app.StartFailed.store(true);
      gvFailedXApp = &app;
      gvFailedXAppFactory = ProjectXAppFactoryHook.Identity();
      const int64_t first = gvFirstRetryPauseMs.load();
      gvRetryPauseMs = gvRetryPauseMs == 0 ? first : std::min<int64_t>(gvRetryPauseMs * 2, cMaxStartRetryPauseSeconds * 1000);
      gvNextAttempt = std::chrono::steady_clock::now() + std::chrono::milliseconds(gvRetryPauseMs);
      Logger().Warn("The start is tried again with the first request after " + std::to_string(gvRetryPauseMs) +
                    " ms");
    }
  } catch (...) {
  }
  gvStartAttemptRunning.store(false);
  return started;
}

void LogEntryFailure(std::string_view AWhere, std::exception_ptr AFailure) noexcept {
  try {
    try {
      std::rethrow_exception(AFailure);
    } catch (const std::exception& E) {
      Logger().Error(E, "Unhandled failure in " + std::string(AWhere));
    } catch (...) {
      Logger().Error("Unhandled failure in " + std::string(AWhere) + " (not an exception object)");
    }
  } catch (...) {
    // Logging itself failed: nothing more can be done here.
  }
}

}  // namespace

bool GetExtensionVersion(QUARN_HSE_VERSION_INFO* AVersion) noexcept {
  if (!AVersion) return false;
  try {
    static constexpr std::string_view cDescription = "Quarn";
    AVersion->dwExtensionVersion = 0;
    size_t n = std::min(cDescription.size(), sizeof AVersion->lpszExtensionDesc - 1);
    std::memcpy(AVersion->lpszExtensionDesc, cDescription.data(), n);
    AVersion->lpszExtensionDesc[n] = 0;
    return true;
  } catch (...) {
    return false;
  }
}

uint32_t HttpExtensionProc(QUARN_EXTENSION_CONTROL_BLOCK* AECB) noexcept {
  return static_cast<uint32_t>(EntryProc(AECB));
}

bool TerminateExtension(uint32_t /*AFlags*/) noexcept {
  try {
    // A stopped application is not started again by a late request.
    {
      std::lock_guard lock(gvStartLock);
      gvStartProcedures = {};
    }
    XApp().OnTerminate();
    // The threads that run on their own end before the module is unloaded.
    StopBackgroundThreads();
    return true;
  } catch (...) {
    LogEntryFailure("TerminateExtension", std::current_exception());
    return false;
  }
}

int32_t EntryProc(void* AHandle) noexcept {
  if (!AHandle) return 0;
  std::unique_ptr<THttpServerImplementation> adapter;
  try {
    adapter = XApp().ServerImplementationClass()(AHandle);
    if (!adapter) return 0;
    if (gvStartAttemptRunning.load() || XApp().StartFailed.load()) {
      if (!RetryFailedStart()) {
        SendServiceUnavailable(*adapter, gvStartAttemptRunning.load() ? cStartingAnswer : cStartFailedAnswer);
        return adapter->NativeRequestResult(rrOK);
      }
    }
    // The start may have made the application object anew.
    TXApp& app = XApp();
    if (!app.IsRunning.load()) {
      SendServiceUnavailable(*adapter);
      return adapter->NativeRequestResult(rrOK);
    }
    TRequestResult result = app.ProcessHttpRequest(*adapter);
    return adapter->NativeRequestResult(result);
  } catch (...) {
    LogEntryFailure("EntryProc", std::current_exception());
    if (!adapter) return 0;
    try {
      if (!adapter->HeadersSent()) {
        SendInternalServerError(*adapter);
        return adapter->NativeRequestResult(rrOK);
      }
      // Part of the answer is out: the request ends as it stands.
      return adapter->NativeRequestResult(rrDone);
    } catch (...) {
      return 0;
    }
  }
}

std::string PluginConfText() {
  namespace fs = std::filesystem;
  std::string root = Catalog().RootDirectory();
  std::error_code ec;
  fs::path absolute = fs::absolute(root.empty() ? fs::path(".") : fs::path(root), ec);
  if (!ec) root = absolute.lexically_normal().string();
  std::replace(root.begin(), root.end(), '\\', '/');
  if (root.size() > 1 && root.back() == '/') root.pop_back();

  const std::string sep(cPluginConfSeparator);
  const std::string app = Catalog().ApplicationName();
  std::string text;
  auto line = [&](std::string_view directive, std::string_view value) {
    text.append(directive).append(sep).append(value).append("\r\n");
  };
  line("<Directory", "\"" + root + "\">");
  line("    Options", "MultiViews");
  line("    AllowOverride", "None");
  line("    Require", "all granted");
  line("    DirectoryIndex", "\"_" + app + "Cache/Index.htm\"");
  line("    SetHandler", "quarn");
  line("</Directory>", "");
  return text;
}

uint32_t PluginConfProc(char* ABuffer, uint32_t ASize) noexcept {
  try {
    std::string text = PluginConfText();
    uint32_t needed = static_cast<uint32_t>(text.size() + 1);
    if (ABuffer && ASize >= needed) std::memcpy(ABuffer, text.c_str(), needed);
    return needed;
  } catch (...) {
    LogEntryFailure("PluginConfProc", std::current_exception());
    return 0;
  }
}

void RunHostStart(THostStartProcedures AProcedures) noexcept {
  if (!AProcedures.Start) return;
  std::lock_guard lock(gvStartLock);
  gvStartProcedures = AProcedures;
  gvRetryPauseMs = 0;
  AttemptStart(AProcedures.Start);
}

void RunHostStop(void (*AStop)()) noexcept {
  std::lock_guard lock(gvStartLock);
  gvStartProcedures = {};
  if (!AStop) return;
  try {
    AStop();
  } catch (...) {
    LogHostFailure(std::current_exception(), false);
  }
}

bool RetryFailedStart() noexcept {
  std::unique_lock lock(gvStartLock, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  try {
    if (!XApp().StartFailed.load()) return XApp().IsRunning.load();
    if (!gvStartProcedures.Start || std::chrono::steady_clock::now() < gvNextAttempt) return false;
    Logger().Info("Trying the failed start again");
    // What the half-done start left (threads, connections, registrations of the start
    // handler) is undone first, as a stop undoes a whole start.
    if (gvStartProcedures.Stop) {
      try {
        gvStartProcedures.Stop();
      } catch (...) {
        LogHostFailure(std::current_exception(), false);
      }
    }
    XApp().IsRunning.store(false);
    return AttemptStart(gvStartProcedures.Start);
  } catch (...) {
    return false;
  }
}

bool StartAttemptRunning() noexcept { return gvStartAttemptRunning.load(); }

void SetStartRetryPause(int64_t AMilliseconds) { gvFirstRetryPauseMs.store(std::max<int64_t>(AMilliseconds, 0)); }

void InstantiateProjectXApp() {
  if (const auto factory = ProjectXAppFactoryHook) {
    factory();
  } else {
    CreateXApp<TXApp>();
  }
}

void StartApplication() {
  WriteToXAppLog("Loading Quarn [version " + std::string(cQuarnVersion) + "]...");
  if (!XApp().IsRunning.load()) {
    // A failed start tried again runs on the object it made (gvStartLock is held by the
    // attempt that calls this).
    const bool again = gvFailedXApp && &XApp() == gvFailedXApp && XApp().StartFailed.load() &&
                       gvFailedXAppFactory == ProjectXAppFactoryHook.Identity();
    if (!again) InstantiateProjectXApp();
    TXApp& app = XApp();
    app.SetEventHandler("OnStart", "XAppStart");
    app.SetEventHandler("OnShutdown", "XAppShutdown");
    app.Run();
  }
  WriteToXAppLog("Startup Completed");
}

void StopApplication() { XApp().OnTerminate(); }

}  // namespace quarn
