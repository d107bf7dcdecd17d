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
// Wait results, as numbers.

constexpr int cWaitObject0 = 0;
constexpr int cWaitTimeout = 258;
constexpr int cWaitFailed = -1;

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
// System errors.

// The system's message for an error number (errno).
std::string SysErrorMessage(int code);

// ---------------------------------------------------------------------------------------
// Time, processes, environment, libraries.

uint32_t GetCurrentProcessId();
uint32_t GetCurrentThreadId();
uint32_t GetParentProcessID();

// The value of an environment variable; empty when it is not set.
std::string GetEnvironmentVariable(const std::string& name);

// Shared libraries: a handle (null on failure), a symbol of it (null when missing), release.
void* LoadLibrary(const std::string& fileName);
void* GetProcAddress(void* library, const std::string& procName);
bool FreeLibrary(void* library);

// 0 when `success`, else the system's last error code.
int SetResult(bool success);

std::string GetComputerName();           // empty when it cannot be read
std::string GetPublishedRootDirectory(); // always empty

// ---------------------------------------------------------------------------------------
// Processes. A process handle is the process id; 0 is no process.

constexpr size_t cMaxLaunchExePath = 1023;
constexpr size_t cMaxLaunchParams = 16368;
constexpr size_t cMaxLaunchCommandLine = 8191;  // '"' path '"' ' ' params

// Splits a parameter text into arguments as a POSIX shell would split words, without
// expanding anything: blanks separate; '...' is literal; in "..." a backslash escapes '"'
// and '\'; elsewhere a backslash escapes the next character. Empty when a quote is left
// open or the text holds a zero byte.
std::optional<std::vector<std::string>> SplitCommandLine(std::string_view cmdLine);

// cWaitObject0 when the process has ended (or does not exist), cWaitTimeout when
// `milliseconds` passed first, cWaitFailed for an invalid handle.
int WaitForProcessExit(pid_t process, uint32_t milliseconds);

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
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case.
std::string GUIDToString(const TGUID& guid);
// A new random GUID in the system's form: 36 characters, upper-case, no braces.
std::string CreateGUIDString();
// True for a GUID in the system's form, any case: 36 characters, 8-4-4-4-12 hexadecimal
// digits separated by "-".
bool IsGUIDText(std::string_view S);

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
// Files with UTF-8 names.

// Creates or truncates the file for reading and writing; -1 on failure. `rights` is not used.
int WideFileCreate(const std::string& fileName, uint32_t rights = 0);
// Opens an existing file with the access of `mode` (fmOpenRead, fmOpenWrite,
// fmOpenReadWrite, plus a sharing flag); -1 when the access bits are above 2, the sharing
// bits above 0x40, or the file cannot be opened. Sharing is not enforced.
int WideFileOpen(const std::string& fileName, uint16_t mode);

// A file stream over WideFileCreate / WideFileOpen; owns its handle.
class TWideFileStream : public THandleStream {
 public:
  // fmCreate creates; any other mode opens. Raises EFCreateError or EFOpenError naming the
  // expanded file name and the system's reason.
  TWideFileStream(const std::string& fileName, uint16_t mode, uint32_t rights = 0);
  const std::string& FileName() const { return FFileName; }

 private:
  std::string FFileName;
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
