// Plug-in applications: further applications built with this framework, each a shared
// library with the entry points "StartupProc", "EntryProc", "PluginConfProc" and
// "ShutdownProc", reached by their own host name or by a virtual folder under this
// application's address. The application ini names them (section "XAppPlugins"); the
// catalog keeps them in a TXAppPlugins list.
//
// Library files come only from the application ini: a relative "Path" is taken under the
// catalog's root directory and must stay there, an absolute one is used as configured
// (TCatalog resolves them). Nothing of a request ever names a library. A library file or
// folder that anyone may write to is not loaded.
//
// A request that is handed to a plug-in enters it first (TXAppPlugInUse, or CallEntryProc
// which does that around the call): while any request is inside, the library is not
// unloaded. ShutDown stops new requests from entering, waits for the ones inside (up to a
// bound) and unloads; when requests are still inside after the wait, the last one to leave
// unloads the library. Never call through EntryProc() without holding a use.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/Classes.h"
#include "base/CoreHelpers.h"
#include "base/RWLocks.h"

namespace quarn {

class TXAppPlugInUse;

class TXAppPlugIn : public TObject {
 public:
  // Name, library file, host name, virtual folder.
  TXAppPlugIn(std::string AName, std::string AAddr, std::string AHost, std::string AVirtualFolder);
  ~TXAppPlugIn() override;
  TXAppPlugIn(const TXAppPlugIn&) = delete;
  TXAppPlugIn& operator=(const TXAppPlugIn&) = delete;

  // Loads the library when the file exists (an absolute path, not writable by others),
  // keeps its entry points and calls its "StartupProc" when it has one. Nothing when the
  // library is already loaded or still being unloaded.
  void StartUp();
  // Stops requests from entering, waits up to `AWait` for those inside to leave, then
  // calls "ShutdownProc" when present and unloads the library. True when the library is
  // unloaded on return (or was not loaded); false when requests are still inside: the
  // last of them unloads it as it leaves.
  bool ShutDown(std::chrono::milliseconds AWait);
  void ShutDown() { ShutDown(cShutDownWait); }

  // Enters the library for one request: false when it is not loaded or is stopping.
  // Every successful TryEnter needs one Leave; TXAppPlugInUse does both.
  bool TryEnter();
  void Leave();
  // The number of requests inside the library now.
  int InsideCount() const;
  // Waits up to `AWait` until no request is inside; true when none is.
  bool WaitUntilNoneInside(std::chrono::milliseconds AWait) const;
  // Enters, calls EntryProc with the host's request handle and leaves: false (nothing
  // called) when the library is not loaded, is stopping or has no EntryProc.
  bool CallEntryProc(void* AHandle, uint32_t& AResult);

  const std::string& Name() const { return FName; }
  const std::string& VirtualFolder() const { return FVirtualFolder; }
  const std::string& Addr() const { return FAddr; }
  const std::string& Host() const { return FHost; }
  void* DLLHandle() const { return FDLLHandle.load(std::memory_order_acquire); }
  // The entry points. Calling through one is only safe while holding a TXAppPlugInUse.
  void* EntryProc() const { return FEntryProc.load(std::memory_order_acquire); }
  void* PluginConfProc() const { return FPluginConfProc.load(std::memory_order_acquire); }
  void* ShutdownProc() const { return FShutdownProc.load(std::memory_order_acquire); }

  void* Tag = nullptr;

  // How long ShutDown() waits for requests to leave.
  static constexpr std::chrono::milliseconds cShutDownWait{30000};

 private:
  // Clears the entry points, calls "ShutdownProc" and unloads the library. Called with the
  // lock held, FStopping set and no request inside; the lock is let go while the
  // library's code runs.
  void UnloadLocked(std::unique_lock<std::mutex>& ALock);

  std::string FName;
  std::string FVirtualFolder;
  std::string FAddr;
  std::string FHost;
  std::atomic<void*> FDLLHandle{nullptr};
  std::atomic<void*> FEntryProc{nullptr};
  std::atomic<void*> FPluginConfProc{nullptr};
  std::atomic<void*> FShutdownProc{nullptr};

  mutable std::mutex FUseLock;
  mutable std::condition_variable FAllLeft;
  int FInside = 0;
  bool FStopping = false;       // no request may enter (unloading, or about to)
  bool FUnloadPending = false;  // the last request to leave unloads
  bool FUnloading = false;      // the library's shutdown is running
};

// One request inside a plug-in (or the attempt): movable, leaves on destruction.
class TXAppPlugInUse {
 public:
  TXAppPlugInUse() = default;
  // Enters the plug-in; Entered() tells whether it could.
  explicit TXAppPlugInUse(TXAppPlugIn* APlugin);
  ~TXAppPlugInUse() { Release(); }
  TXAppPlugInUse(TXAppPlugInUse&& AOther) noexcept;
  TXAppPlugInUse& operator=(TXAppPlugInUse&& AOther) noexcept;
  TXAppPlugInUse(const TXAppPlugInUse&) = delete;
  TXAppPlugInUse& operator=(const TXAppPlugInUse&) = delete;

  // The plug-in chosen for the request (nullptr when none).
  TXAppPlugIn* Plugin() const { return FPlugin; }
  // Whether the request is inside the library: only then may its entry points be called.
  bool Entered() const { return FEntered; }
  explicit operator bool() const { return FPlugin != nullptr; }
  // The entry point while inside, else nullptr.
  void* EntryProc() const { return FEntered ? FPlugin->EntryProc() : nullptr; }
  void* PluginConfProc() const { return FEntered ? FPlugin->PluginConfProc() : nullptr; }
  // Leaves the plug-in now.
  void Release();

 private:
  TXAppPlugIn* FPlugin = nullptr;
  bool FEntered = false;
};

class TXAppPlugins : public TObject {
 public:
  TXAppPlugins() = default;
  ~TXAppPlugins() override { ClearPluginsList(); }
  TXAppPlugins(const TXAppPlugins&) = delete;
  TXAppPlugins& operator=(const TXAppPlugins&) = delete;

  // Appends the plug-in and files it under its host (the first one added for a host wins).
  void Add(std::unique_ptr<TXAppPlugIn> APlugin);
  // A snapshot of every plug-in in the order added.
  void GetPlugins(std::vector<TXAppPlugIn*>& AList) const;
  // The plug-in for the host name (without regard to case), else the first whose virtual
  // folder the URL lies in, else nullptr.
  TXAppPlugIn* GetPluginByHost(std::string_view AHostName, std::string_view AURL) const;
  // The same, entered under the list's lock: the plug-in can neither be freed nor unloaded
  // while the use is held.
  TXAppPlugInUse AcquirePluginByHost(std::string_view AHostName, std::string_view AURL) const;
  // Frees every plug-in, last first. A plug-in that still has requests inside after a
  // bounded wait is left alive (and loaded) rather than freed under them.
  void ClearPluginsList();
  int Count() const;

  // How long ClearPluginsList waits for the requests inside one plug-in.
  static constexpr std::chrono::milliseconds cClearWait{5000};

 private:
  TXAppPlugIn* FindLocked(std::string_view AHostName, std::string_view AURL) const;

  mutable TRWLock FSynchronizer;
  std::vector<std::unique_ptr<TXAppPlugIn>> FPlugins;
  THashStringList FPluginsByHost{false};
};

// The host name of a "Host" header: without the port; an IPv6 address keeps its brackets.
std::string_view HostNameWithoutPort(std::string_view AHost);

}  // namespace quarn
