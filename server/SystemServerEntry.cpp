#include "server/SystemServerEntry.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>

#include "base/SystemLog.h"
#include "server/SystemCatalog.h"
#include "server/SystemXApp.h"

namespace quarn {

namespace {

std::atomic<TProjectXAppFactory> gvProjectXAppFactory{nullptr};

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
    XApp().OnTerminate();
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
    TXApp& app = XApp();
    adapter = app.ServerImplementationClass()(AHandle);
    if (!adapter) return 0;
    if (!app.IsRunning.load() || app.StartFailed.load()) {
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

void SetProjectXAppFactory(TProjectXAppFactory AFactory) { gvProjectXAppFactory.store(AFactory); }

void InstantiateProjectXApp() {
  if (TProjectXAppFactory factory = gvProjectXAppFactory.load()) {
    factory();
  } else {
    CreateXApp<TXApp>();
  }
}

void StartApplication() {
  WriteToXAppLog("Loading Quarn [version " + std::string(cQuarnVersion) + "]...");
  if (!XApp().IsRunning.load()) {
    InstantiateProjectXApp();
    TXApp& app = XApp();
    app.SetEventHandler("OnStart", "XAppStart");
    app.SetEventHandler("OnShutdown", "XAppShutdown");
    app.Run();
  }
  WriteToXAppLog("Startup Completed");
}

void StopApplication() { XApp().OnTerminate(); }

}  // namespace quarn
