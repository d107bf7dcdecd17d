/*
 * Loads plug-in applications from shared libraries and keeps a library in memory while a request
 * runs inside it. A request enters through TXAppPlugInUse, which raises the plug-in's count of
 * uses, and leaves when that object releases it. Shutting down first refuses new entries, then
 * waits for the count to reach zero; if that takes too long, the last request to leave does the
 * unloading. TXAppPlugins owns the plug-ins and finds them by host name or virtual folder under
 * its own read-write lock, separate from the lock in each plug-in.
 */
#include "server/SystemPlugins.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <exception>
#include <utility>

#include "base/SystemExceptions.h"
#include "base/SystemExt.h"
#include "base/SystemLog.h"
#include "base/Winux.h"
#include "server/SystemCatalog.h"

namespace quarn {

namespace {

// Whether the library file may be loaded: an absolute path to a regular file that neither
// the file nor its folder lets others replace. A missing file is refused without a word.
bool IsLoadableLibraryFile(const std::string& APath, const std::string& APluginName) {
  if (APath.empty() || APath.front() != '/') {
    Logger().Warn("Plug-in application \"%s\" is not loaded: its library path is not absolute", {APluginName});
    return false;
  }
  struct stat st;
  if (stat(APath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // S_IWOTH is the write permission for others. Loading runs the library's code inside this
  // process, so whoever can write the file could decide what the server does.
  if (st.st_mode & S_IWOTH) {
    Logger().Warn("Plug-in application \"%s\" is not loaded: anyone may write to \"%s\"", {APluginName, APath});
    return false;
  }
  const std::string dirName = ExtractFileDir(APath);
  // The folder of a library directly below the root may come back empty, and stands for "/".
  const std::string folder = dirName.empty() ? std::string(1, '/') : dirName;
  struct stat dir;
  // Write access to a folder is enough to swap a file in it. The sticky bit lifts the objection,
  // as on /tmp, because only the owners may then rename or delete entries.
  if (stat(folder.c_str(), &dir) == 0 && (dir.st_mode & S_IWOTH) && !(dir.st_mode & S_ISVTX)) {
    Logger().Warn("Plug-in application \"%s\" is not loaded: anyone may replace files in \"%s\"",
                  {APluginName, folder});
    return false;
  }
  return true;
}

using TPlainProc = void (*)();

}  // namespace

// Cuts the port off a host: "name:8080" gives "name", and "[::1]:8080" gives "[::1]", since colons
// inside the brackets belong to the IPv6 address. Without a closing bracket the text is returned
// whole. The result is a view into the argument and must not outlive its text.
std::string_view HostNameWithoutPort(std::string_view AHost) {
  if (!AHost.empty() && AHost.front() == '[') {
    size_t close = AHost.find(']');
    return close == std::string_view::npos ? AHost : AHost.substr(0, close + 1);
  }
  return AHost.substr(0, AHost.find(':'));
}

// ---------------------------------------------------------------------------------------
// One plug-in.

TXAppPlugIn::TXAppPlugIn(std::string AName, std::string AAddr, std::string AHost, std::string AVirtualFolder)
    : FName(std::move(AName)), FVirtualFolder(std::move(AVirtualFolder)), FAddr(std::move(AAddr)),
      FHost(std::move(AHost)) {}

// A library still loaded stays loaded: freeing the object does not run the library's code.
TXAppPlugIn::~TXAppPlugIn() = default;

void TXAppPlugIn::StartUp() {
  {
    std::lock_guard<std::mutex> lock(FUseLock);
    // Does nothing when the library is loaded already or is being shut down.
    if (FDLLHandle.load(std::memory_order_relaxed) || FStopping) return;
  }
  if (!IsLoadableLibraryFile(FAddr, FName)) return;
  void* handle = LoadLibrary(FAddr);
  if (!handle) {
    const char* why = dlerror();
    Logger().Warn("Plug-in application \"%s\" could not be loaded: %s", {FName, why ? why : "unknown error"});
    return;
  }
  void* entry = GetProcAddress(handle, "EntryProc");
  void* conf = GetProcAddress(handle, "PluginConfProc");
  void* shutdown = GetProcAddress(handle, "ShutdownProc");
  // The plug-in starts before any request can enter it.
  if (void* startup = GetProcAddress(handle, "StartupProc")) {
    try {
      reinterpret_cast<TPlainProc>(startup)();
    } catch (...) {
      // Nothing has been stored in the object yet, so after a failed start the plug-in is simply
      // not loaded and TryEnter keeps refusing.
      FreeLibrary(handle);
      throw;
    }
  }
  // The procedures are stored before the handle, because a handle that is set is what lets
  // TryEnter admit requests.
  std::lock_guard<std::mutex> lock(FUseLock);
  FEntryProc.store(entry, std::memory_order_release);
  FPluginConfProc.store(conf, std::memory_order_release);
  FShutdownProc.store(shutdown, std::memory_order_release);
  FDLLHandle.store(handle, std::memory_order_release);
}

// Returns true when the library is out of memory, also if it was never loaded. False means that
// requests are still inside and the last one will unload it, so the caller must not count on the
// library being gone.
bool TXAppPlugIn::ShutDown(std::chrono::milliseconds AWait) {
  std::unique_lock<std::mutex> lock(FUseLock);
  if (!FDLLHandle.load(std::memory_order_relaxed)) return true;
  if (FUnloadPending) return false;
  // Set before the wait: TryEnter refuses from now on, so the count can only fall. It stays set
  // after a timeout, until the unloading is done.
  FStopping = true;
  if (!FAllLeft.wait_for(lock, AWait, [this] { return FInside == 0; })) {
    FUnloadPending = true;
    int inside = FInside;
    lock.unlock();
    Logger().Warn("Plug-in application \"%s\" still serves %d request(s); it is unloaded when the last one ends",
                  {FName, inside});
    return false;
  }
  UnloadLocked(lock);
  return true;
}

// Expects the lock held and FInside at zero, and returns with the lock held again. In between it
// is released, so that the library's shutdown code can run for long without blocking callers that
// only ask for the state.
void TXAppPlugIn::UnloadLocked(std::unique_lock<std::mutex>& ALock) {
  // Taking the handle out under the lock makes sure that only one thread frees it.
  void* handle = FDLLHandle.exchange(nullptr, std::memory_order_acq_rel);
  void* shutdown = FShutdownProc.exchange(nullptr, std::memory_order_acq_rel);
  FEntryProc.store(nullptr, std::memory_order_release);
  FPluginConfProc.store(nullptr, std::memory_order_release);
  FUnloadPending = false;
  // With the lock released and the count at zero, this flag is the one sign for
  // WaitUntilNoneInside that library code is still running.
  FUnloading = true;
  ALock.unlock();
  if (shutdown) {
    try {
      reinterpret_cast<TPlainProc>(shutdown)();
    } catch (const std::exception& e) {
      Logger().Error("Plug-in application \"%s\" failed to shut down: %s", {FName, ExceptionMessage(e)});
    } catch (...) {
      Logger().Error("Plug-in application \"%s\" failed to shut down", {FName});
    }
  }
  if (handle) FreeLibrary(handle);
  ALock.lock();
  FUnloading = false;
  // From here on StartUp may load the library again.
  FStopping = false;
  FAllLeft.notify_all();
}

// Test and count happen under one lock, so ShutDown either sees this request in the count or has
// already turned it away. Each true needs exactly one Leave.
bool TXAppPlugIn::TryEnter() {
  std::lock_guard<std::mutex> lock(FUseLock);
  if (FStopping || !FDLLHandle.load(std::memory_order_relaxed)) return false;
  ++FInside;
  return true;
}

void TXAppPlugIn::Leave() {
  std::unique_lock<std::mutex> lock(FUseLock);
  if (FInside > 0) --FInside;
  if (FInside > 0) return;
  // ShutDown gave up waiting earlier, so this thread, the last one inside, runs the shutdown
  // procedure and frees the library.
  if (FUnloadPending) {
    UnloadLocked(lock);  // notifies
    return;
  }
  FAllLeft.notify_all();
}

int TXAppPlugIn::InsideCount() const {
  std::lock_guard<std::mutex> lock(FUseLock);
  return FInside;
}

bool TXAppPlugIn::WaitUntilNoneInside(std::chrono::milliseconds AWait) const {
  std::unique_lock<std::mutex> lock(FUseLock);
  // A count of zero is not enough: the last request may have left while the shutdown procedure is
  // still using the object.
  return FAllLeft.wait_for(lock, AWait, [this] { return FInside == 0 && !FUnloading && !FUnloadPending; });
}

// Returns false, with AResult untouched, if the plug-in cannot be entered or has no entry
// procedure. The use is taken before the address is read, so the library cannot be unloaded
// between reading and calling it.
bool TXAppPlugIn::CallEntryProc(void* AHandle, uint32_t& AResult) {
  TXAppPlugInUse use(this);
  void* entry = use.EntryProc();
  if (!entry) return false;
  AResult = reinterpret_cast<uint32_t (*)(void*)>(entry)(AHandle);
  return true;
}

// ---------------------------------------------------------------------------------------
// A use of a plug-in.

TXAppPlugInUse::TXAppPlugInUse(TXAppPlugIn* APlugin) : FPlugin(APlugin) {
  FEntered = FPlugin && FPlugin->TryEnter();
}

TXAppPlugInUse::TXAppPlugInUse(TXAppPlugInUse&& AOther) noexcept
    : FPlugin(std::exchange(AOther.FPlugin, nullptr)), FEntered(std::exchange(AOther.FEntered, false)) {}

TXAppPlugInUse& TXAppPlugInUse::operator=(TXAppPlugInUse&& AOther) noexcept {
  if (this != &AOther) {
    // The use held so far is given back first, or its plug-in would count a request that never
    // ends.
    Release();
    FPlugin = std::exchange(AOther.FPlugin, nullptr);
    FEntered = std::exchange(AOther.FEntered, false);
  }
  return *this;
}

void TXAppPlugInUse::Release() {
  if (FEntered) FPlugin->Leave();
  // Makes a second Release harmless, as the count must drop once per entry.
  FEntered = false;
}

// ---------------------------------------------------------------------------------------
// The list.

void TXAppPlugins::Add(std::unique_ptr<TXAppPlugIn> APlugin) {
  TRWLockWriteGuard guard(FSynchronizer);
  // The pointer is taken before the move empties APlugin. FPlugins owns the object; the host index
  // only refers to it.
  TXAppPlugIn* plugin = APlugin.get();
  FPlugins.push_back(std::move(APlugin));
  if (!plugin->Host().empty()) FPluginsByHost.AddValue(plugin->Host(), plugin);
}

// Gives plain pointers that do not count as uses. They stay valid only until ClearPluginsList
// frees the plug-ins.
void TXAppPlugins::GetPlugins(std::vector<TXAppPlugIn*>& AList) const {
  TRWLockReadGuard guard(FSynchronizer);
  AList.clear();
  for (const auto& plugin : FPlugins) AList.push_back(plugin.get());
}

// The caller holds FSynchronizer. A host match wins over any folder match; among folders the
// plug-in added first wins. Plug-ins without a virtual folder are found by host only.
TXAppPlugIn* TXAppPlugins::FindLocked(std::string_view AHostName, std::string_view AURL) const {
  TObject* obj = nullptr;
  if (!AHostName.empty() && FPluginsByHost.GetValue(AHostName, obj)) return static_cast<TXAppPlugIn*>(obj);
  for (const auto& plugin : FPlugins)
    if (!plugin->VirtualFolder().empty() && URLMatchesVirtualFolder(AURL, plugin->VirtualFolder()))
      return plugin.get();
  return nullptr;
}

TXAppPlugIn* TXAppPlugins::GetPluginByHost(std::string_view AHostName, std::string_view AURL) const {
  TRWLockReadGuard guard(FSynchronizer);
  return FindLocked(AHostName, AURL);
}

TXAppPlugInUse TXAppPlugins::AcquirePluginByHost(std::string_view AHostName, std::string_view AURL) const {
  TRWLockReadGuard guard(FSynchronizer);
  // The request enters while the read lock is still held. ClearPluginsList needs the write lock,
  // so it cannot free the plug-in between finding and entering it.
  return TXAppPlugInUse(FindLocked(AHostName, AURL));
}

void TXAppPlugins::ClearPluginsList() {
  TRWLockWriteGuard guard(FSynchronizer);
  // The index goes first, since its pointers would dangle once the plug-ins are freed.
  for (int b = 0; b < THashStringList::cHashBucketCount; ++b) FPluginsByHost.GetHashStrings(b).Clear();
  // Frees the plug-ins from the last added to the first, waiting up to cClearWait for each while
  // the write lock is held. Requests can still leave in that time, because Leave takes only the
  // plug-in's own lock.
  while (!FPlugins.empty()) {
    std::unique_ptr<TXAppPlugIn> plugin = std::move(FPlugins.back());
    FPlugins.pop_back();
    // Requests that do not leave keep their plug-in: it is never freed under them. (No
    // log here: this also runs while the process ends, after the logger may be gone.)
    if (!plugin->WaitUntilNoneInside(cClearWait)) (void)plugin.release();
  }
}

int TXAppPlugins::Count() const {
  TRWLockReadGuard guard(FSynchronizer);
  return static_cast<int>(FPlugins.size());
}

}  // namespace quarn
