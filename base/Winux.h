// The operating-system layer: run mode, processes, GUIDs, named events, memory-mapped files,
// file streams, time and libraries, and the debug text channel.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/Classes.h"
#include "base/RWLocks.h"
#include "base/SystemExt.h"

namespace quarn {

// ---------------------------------------------------------------------------------------
// Run mode of the host process, read from its command line.

enum TRunMode { rmMaster, rmWorker, rmService, rmApacheCmd, rmDebug, rmPlugIn, rmUnknown };

// The first argument that is "-Z" (rmWorker), "-x" (rmDebug) or "--ntservice" (rmService),
// compared ignoring case, decides; rmMaster when none is. `args` excludes the program name.
TRunMode GetServerMode(std::span<const std::string> args);
// The same for the arguments of this process (read from /proc/self/cmdline).
TRunMode GetServerMode();

// ---------------------------------------------------------------------------------------
// Named events. An event created under a name can be opened by that name (ignoring case)
// from anywhere in the process while any handle to it is held; a null handle stands for
// "no event".

using TEventHandle = std::shared_ptr<TEvent>;

// The event of that name; when none exists, a new one with the given reset kind and initial
// state. An empty name makes an event that cannot be opened by name.
TEventHandle CreateNamedEvent(std::string_view name, bool manualReset, bool initialState);
// The existing event of that name, or null.
TEventHandle OpenNamedEvent(std::string_view name);

// ---------------------------------------------------------------------------------------
// Processes, environment, libraries.

uint32_t GetCurrentProcessId();
uint32_t GetCurrentThreadId();
uint32_t GetParentProcessID();

// The value of an environment variable; empty when it is not set.
std::string GetEnvironmentVariable(const std::string& name);

// Shared libraries: a handle (null on failure), a symbol of it (null when missing), release.
void* LoadLibrary(const std::string& fileName);
void* GetProcAddress(void* library, const std::string& procName);
bool FreeLibrary(void* library);

std::string GetComputerName();           // empty when it cannot be read
std::string GetPublishedRootDirectory(); // always empty

// ---------------------------------------------------------------------------------------
// GUIDs.

struct TGUID {
  uint32_t D1 = 0;
  uint16_t D2 = 0;
  uint16_t D3 = 0;
  uint8_t D4[8] = {};

  friend bool operator==(const TGUID& a, const TGUID& b) = default;
};

// A new random (version 4) GUID; 0 on success, else the random generator's error code.
int GenerateGUID(TGUID& guid);
// A new random GUID in the system's form: 36 characters, upper-case, no braces.
std::string CreateGUIDString();

// ---------------------------------------------------------------------------------------
// Memory-mapped files (read-only).

// Opens the file for reading and maps all of it. On success `fileHandle` is the open file,
// `fileMapping` the mapping, `fileBuf` its first byte and `fileSize` its length; an empty
// file has no mapping and no buffer. On failure returns false with nothing left open.
bool MapFileIntoMemory(const std::string& fileName, int& fileHandle, void*& fileMapping, const char*& fileBuf,
                       int64_t& fileSize);
// Undoes MapFileIntoMemory and clears the handles.
void UnmapFileFromMemory(int& fileHandle, void*& fileMapping, const char*& fileBuf, int64_t& fileSize);

// A read-only mapped file that unmaps itself.
class TMappedFile {
 public:
  TMappedFile() = default;
  TMappedFile(TMappedFile&& other) noexcept;
  TMappedFile& operator=(TMappedFile&& other) noexcept;
  ~TMappedFile() { Close(); }

  bool Open(const std::string& fileName);  // false on failure (errno tells why)
  void Close();
  bool IsOpen() const { return FHandle >= 0; }
  const char* Data() const { return FBuf; }
  int64_t Size() const { return FSize; }
  std::string_view View() const { return std::string_view(FBuf ? FBuf : "", static_cast<size_t>(FSize)); }

 private:
  int FHandle = -1;
  void* FMapping = nullptr;
  const char* FBuf = nullptr;
  int64_t FSize = 0;
};

// ---------------------------------------------------------------------------------------
// Debug text channel. Text goes to the sink that the logging unit installs; before one is
// installed it goes nowhere. "_PauseDebugger" (any case) is never sent to the sink: it is
// written to standard error instead.

using TDebugOutSink = void (*)(const std::string& text);

constexpr int cDebugOutMessageID = 8193;  // message kind of DebugOut text

// Installs the sink (null removes it); returns the one installed before.
TDebugOutSink SetDebugOutSink(TDebugOutSink sink);
// Hands `s` to the sink; `id` is the message kind, which the sink does not see.
void SendIPCMessage(int id, const std::string& s);
void DebugOut(const std::string& s);

}  // namespace quarn
