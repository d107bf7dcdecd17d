/*
 * Gives the server Windows-style calls on top of Linux: run mode, named events, process waits,
 * command-line splitting, GUIDs, mapped files, file streams and debug text. Most calls stand alone
 * and report failure through their result with errno, while the stream constructor and
 * CreateGUIDString throw. State shared across the process is small: a mutex-guarded table of
 * events, a fork counter and an atomic pointer to the debug sink. GUID bytes flow from the OpenSSL
 * generator into a block for each thread, then into a TGUID and its text. A mapped file passes
 * from MapFileIntoMemory to its owner, and the same four values must come back to
 * UnmapFileFromMemory.
 */
#include "base/Winux.h"
#include "base/ChildProcess.h"
#include "base/StoredFile.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace quarn {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, at most INT_MAX, for poll().
int RemainingMs(Clock::time_point deadline) {
  // The cast drops fractions of a millisecond, so 0.4 ms left gives 0 and poll() may return just
  // before the deadline. Callers therefore have to check the clock again after a timeout.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Run mode.

TRunMode GetServerMode(std::span<const std::string> args) {
  // The first argument that matches decides, so "--ntservice -x" gives rmService; arguments that
  // match nothing are passed over.
  for (const std::string& arg : args) {
    if (SameText(arg, "-Z")) return rmWorker;
    if (SameText(arg, "-x")) return rmDebug;
    if (SameText(arg, "--ntservice")) return rmService;
  }
  return rmMaster;
}

// Recovers the arguments from the kernel's copy of the command line, where a NUL ends each one.
// "srv\0-x\0" is split at offsets 3 and 6 into "srv" and "-x", and the first is dropped. If the
// file cannot be read the list is empty, which gives rmMaster.
TRunMode GetServerMode() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    // Text after the last NUL still counts as an argument; setting start past the end then stops
    // the loop.
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all, start, end - start);
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());  // the program name
  return GetServerMode(args);
}

// ---------------------------------------------------------------------------------------
// Named events.

namespace {

// Mutex guards Events. The entries are weak so that the table by itself keeps no event alive.
struct TNamedEvents {
  std::mutex Mutex;
  std::unordered_map<std::string, std::weak_ptr<TEvent>> Events;  // by lower-case name
};

TNamedEvents& NamedEvents() {
  static TNamedEvents events;
  return events;
}

}  // namespace

// Returns the live event of that name if there is one, and then manualReset and initialState have
// no effect on it. An empty name gives an event of the caller's own that never enters the table.
// Lookup and insertion happen under one lock, so two threads asking for the same name at once
// share one event.
TEventHandle CreateNamedEvent(std::string_view name, bool manualReset, bool initialState) {
  if (name.empty()) return std::make_shared<TEvent>(manualReset, initialState);
  TNamedEvents& reg = NamedEvents();
  std::string key = LowerCase(name);
  std::lock_guard<std::mutex> lock(reg.Mutex);
  if (auto it = reg.Events.find(key); it != reg.Events.end()) {
    // An entry may outlive its event; lock() is then null and a new event is made below.
    if (TEventHandle existing = it->second.lock()) return existing;
  }
  // An event lives while a handle to it is held; forget those nobody holds any more.
  std::erase_if(reg.Events, [](const auto& entry) { return entry.second.expired(); });
  auto event = std::make_shared<TEvent>(manualReset, initialState);
  reg.Events[key] = event;
  return event;
}

// Never creates: the result is null for an empty name, an unknown one, or one whose last handle is
// gone.
TEventHandle OpenNamedEvent(std::string_view name) {
  if (name.empty()) return nullptr;
  TNamedEvents& reg = NamedEvents();
  std::string key = LowerCase(name);
  std::lock_guard<std::mutex> lock(reg.Mutex);
  auto it = reg.Events.find(key);
  return it == reg.Events.end() ? nullptr : it->second.lock();
}

// ---------------------------------------------------------------------------------------
// Time, processes, environment, libraries.

uint32_t GetCurrentProcessId() { return static_cast<uint32_t>(getpid()); }
uint32_t GetCurrentThreadId() { return static_cast<uint32_t>(gettid()); }
uint32_t GetParentProcessID() { return static_cast<uint32_t>(getppid()); }

// An unset variable and one set to an empty text give the same result.
std::string GetEnvironmentVariable(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

// RTLD_NOW makes unresolved functions fail the load here rather than at their first call;
// RTLD_LOCAL keeps the library's symbols from serving libraries loaded later.
void* LoadLibrary(const std::string& fileName) { return dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL); }

void* GetProcAddress(void* library, const std::string& procName) {
  return library ? dlsym(library, procName.c_str()) : nullptr;
}

bool FreeLibrary(void* library) { return library && dlclose(library) == 0; }

// Reads errno at the time of the call, so nothing that may change errno can come between the
// failed call and this one.
int SetResult(bool success) { return success ? 0 : errno; }

std::string GetComputerName() {
  char buf[HOST_NAME_MAX + 1];
  if (gethostname(buf, sizeof buf) != 0) return std::string();
  // gethostname() need not terminate a name that it had to cut.
  buf[HOST_NAME_MAX] = '\0';
  return std::string(buf);
}

std::string GetPublishedRootDirectory() { return std::string(); }

// ---------------------------------------------------------------------------------------
// Processes.

std::optional<std::vector<std::string>> SplitCommandLine(std::string_view s) {
  // Splits much as a shell does, without expanding anything. A NUL or an unclosed quote refuses
  // the whole line with nullopt, while an empty or blank line gives an empty list.
  std::vector<std::string> args;
  std::string word;
  // Kept apart from word so that a quoted empty text counts: a '' b gives three arguments, the
  // second one empty.
  bool inWord = false;
  const size_t n = s.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = s[i];
    if (c == '\0') return std::nullopt;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (inWord) args.push_back(std::move(word));
      // A moved-from string has no specified content, so it is cleared before the next word.
      word.clear();
      inWord = false;
      continue;
    }
    inWord = true;
    if (c == '\'') {
      size_t close = s.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      // Backslashes have no meaning between single quotes. The word goes on after the closing
      // quote, so a'b c'd is the one argument "ab cd".
      word.append(s.substr(i + 1, close - i - 1));
      i = close;
    } else if (c == '"') {
      size_t j = i + 1;
      for (; j < n && s[j] != '"'; ++j) {
        if (s[j] == '\0') return std::nullopt;
        // Between double quotes a backslash is dropped only before a double quote or another
        // backslash; before anything else both characters stay.
        if (s[j] == '\\' && j + 1 < n && (s[j + 1] == '"' || s[j + 1] == '\\')) ++j;
        word.push_back(s[j]);
      }
      if (j >= n) return std::nullopt;
      i = j;
    } else if (c == '\\' && i + 1 < n) {
      if (s[i + 1] == '\0') return std::nullopt;
      // Outside quotes the character after a backslash is taken as it is, a space included. A
      // backslash that ends the line has nothing to escape and is kept by the branch below.
      word.push_back(s[++i]);
    } else {
      word.push_back(c);
    }
  }
  if (inWord) args.push_back(std::move(word));
  return args;
}


namespace {

// Collects the ended child so that it leaves no zombie; not an error when it is not ours.
void ReapProcess(pid_t process) {
  int status;
  while (waitpid(process, &status, WNOHANG) < 0 && errno == EINTR) {
  }
}

// Without process descriptors: look every 10 ms.
int PollProcessExit(pid_t process, uint32_t milliseconds) {
  // For INFINITE this deadline is computed but never consulted.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    int status;
    pid_t r = waitpid(process, &status, WNOHANG);
    // This waitpid() has also collected the child, so no separate reaping is needed on this path.
    if (r == process) return cWaitObject0;
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno != ECHILD) return cWaitFailed;
      // Not our child: it has ended when it no longer exists.
      if (kill(process, 0) != 0 && errno == ESRCH) return cWaitObject0;
    }
    // Checked after the look at the process, so a wait of 0 ms still finds one that has already
    // ended.
    if (milliseconds != INFINITE && Clock::now() >= deadline) return cWaitTimeout;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

// Waits on a process descriptor, which turns readable when the process ends and works for
// processes that are not children too. Returns cWaitObject0, cWaitTimeout or cWaitFailed; a child
// is collected only after its end was seen.
int WaitForProcessExit(pid_t process, uint32_t milliseconds) {
  // 0 and negative ids name process groups in the wait and kill calls: never pass them on.
  if (process <= 0) return cWaitFailed;
  int fd = static_cast<int>(syscall(SYS_pidfd_open, process, 0));
  if (fd < 0) {
    if (errno == ESRCH) return cWaitObject0;  // already ended and collected
    return PollProcessExit(process, milliseconds);
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  int result = cWaitTimeout;
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    int r = poll(&pfd, 1, milliseconds == INFINITE ? -1 : RemainingMs(deadline));
    if (r > 0) {
      result = cWaitObject0;
      break;
    }
    if (r < 0 && errno != EINTR) {
      result = cWaitFailed;
      break;
    }
    // A timeout of poll() alone does not end the wait, since its time was rounded down or capped
    // at INT_MAX; the loop goes on until the clock has passed the deadline.
    if (r == 0 && milliseconds != INFINITE && Clock::now() >= deadline) break;
  }
  close(fd);
  if (result == cWaitObject0) ReapProcess(process);
  return result;
}

// ---------------------------------------------------------------------------------------
// GUIDs.

namespace {

// Random bytes are drawn from the generator in blocks and handed out 16 at a time (one call
// of the generator costs as much as a block). A child made by fork() drops the block it
// inherited, so that parent and child never hand out the same bytes.
constexpr size_t cGUIDBlockSize = 16 * 32;
// Raised in each forked child; a block drawn under another number is stale.
std::atomic<unsigned> gForkGeneration{0};

// Used is the offset of the next byte to hand out. It starts at the block's end, so a thread's
// first request draws a block.
struct TGUIDBytes {
  unsigned char Bytes[cGUIDBlockSize];
  size_t Used = cGUIDBlockSize;
  unsigned Generation = 0;
};
// One block for each thread, so handing out bytes needs no lock.
thread_local TGUIDBytes tGUIDBytes;

// The fork handler goes in with the first GUID, before any block is drawn; without it every
// GUID draws fresh bytes.
bool InstallForkHandler() {
  return pthread_atfork(nullptr, nullptr, [] { gForkGeneration.fetch_add(1, std::memory_order_relaxed); }) == 0;
}

// The next 16 random bytes of the calling thread; 0 or the generator's error.
int NextRandomBytes(unsigned char (&AOut)[16]) {
  static const bool forkHandlerInstalled = InstallForkHandler();
  TGUIDBytes& block = tGUIDBytes;
  const unsigned generation = gForkGeneration.load(std::memory_order_relaxed);
  // A block of 512 bytes serves 32 requests: at Used = 496 the sum is 512 and the last 16 bytes
  // still go out, at 512 it is 528 and a new block is drawn.
  if (block.Used + 16 > cGUIDBlockSize || block.Generation != generation || !forkHandlerInstalled) {
    // Marks the block as used up first, so that after a failed draw the next call tries again
    // instead of handing out what is there.
    block.Used = cGUIDBlockSize;
    if (RAND_bytes(block.Bytes, sizeof block.Bytes) != 1) {
      unsigned long err = ERR_get_error();
      return err ? static_cast<int>(err & INT_MAX) : 1;
    }
    block.Used = 0;
    block.Generation = generation;
  }
  std::memcpy(AOut, block.Bytes + block.Used, 16);
  std::memset(block.Bytes + block.Used, 0, 16);  // handed out once
  block.Used += 16;
  return 0;
}

constexpr char cUpperHexDigits[] = "0123456789ABCDEF";

// The 36 characters of the GUID (upper case, no braces) at AOut.
void WriteGUIDText(const TGUID& g, char* AOut) {
  // Fills ADigits places from the right, lowest four bits first, then moves AOut past them: 0xAB
  // in 2 digits puts 'B' at place 1 and 'A' at place 0. Higher digits of AValue would be cut.
  auto put = [&AOut](uint32_t AValue, int ADigits) {
    for (int i = ADigits - 1; i >= 0; --i) AOut[i] = cUpperHexDigits[(AValue >> (4 * (ADigits - 1 - i))) & 0xF];
    AOut += ADigits;
  };
  put(g.D1, 8);
  *AOut++ = '-';
  put(g.D2, 4);
  *AOut++ = '-';
  put(g.D3, 4);
  *AOut++ = '-';
  put(g.D4[0], 2);
  put(g.D4[1], 2);
  *AOut++ = '-';
  for (int i = 2; i < 8; ++i) put(g.D4[i], 2);
}

}  // namespace

int GenerateGUID(TGUID& guid) {
  unsigned char b[16];
  if (const int err = NextRandomBytes(b); err != 0) return err;
  // The bytes are joined highest first, so the text shows them in the order drawn, apart from the
  // version and variant bits.
  guid.D1 = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
  guid.D2 = static_cast<uint16_t>((b[4] << 8) | b[5]);
  // Bytes F1 23 become 0x4123: the top four bits give way to the version.
  guid.D3 = static_cast<uint16_t>((((b[6] << 8) | b[7]) & 0x0FFF) | 0x4000);  // version 4
  std::memcpy(guid.D4, b + 8, 8);
  // The top two bits are replaced: 0xFF becomes 0xBF, so the fourth group of the text starts with
  // 8, 9, A or B.
  guid.D4[0] = static_cast<uint8_t>((guid.D4[0] & 0x3F) | 0x80);  // variant 10xx
  return 0;
}

std::string GUIDToString(const TGUID& g) {
  // 38 is the 36 characters of the text plus two braces; the fill supplies the opening one.
  std::string s(38, '{');
  WriteGUIDText(g, s.data() + 1);
  s[37] = '}';
  return s;
}

std::string CreateGUIDString() {
  TGUID g;
  if (GenerateGUID(g) != 0) throw Exception("The random generator could not make a GUID.");
  std::string s(36, '-');
  WriteGUIDText(g, s.data());
  return s;
}

// Checks the form alone, 8-4-4-4-12 hexadecimal digits in either case without braces; version and
// variant are not looked at.
bool IsGUIDText(std::string_view S) {
  if (S.size() != 36) return false;
  for (size_t i = 0; i < S.size(); ++i) {
    const char c = S[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Memory-mapped files.

bool MapFileIntoMemory(const std::string& fileName, int& fileHandle, void*& fileMapping, const char*& fileBuf,
                       int64_t& fileSize) {
  // Set before anything can fail, so after a false result the values are still fit for
  // UnmapFileFromMemory.
  fileHandle = -1;
  fileMapping = nullptr;
  fileBuf = nullptr;
  fileSize = 0;
  // Not blocking: a FIFO under the name must not hang the caller; it is refused below.
  int fd = open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  int err = 0;
  if (fstat(fd, &st) != 0)
    err = errno;
  else if (!S_ISREG(st.st_mode))
    err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  if (err != 0) {
    close(fd);
    // close() may change errno, so the first error is put back for the caller.
    errno = err;
    return false;
  }
  // mmap() refuses a length of 0. An empty file therefore succeeds with an open handle, a null
  // fileBuf and size 0, and callers must not take the null pointer for a failure.
  if (st.st_size > 0) {
    void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      err = errno;
      close(fd);
      errno = err;
      return false;
    }
    fileMapping = p;
    fileBuf = static_cast<const char*>(p);
    fileSize = st.st_size;
  }
  fileHandle = fd;
  return true;
}

// Needs fileSize as MapFileIntoMemory set it, since it is the length unmapped. The values are
// reset afterwards, so a second call does nothing.
void UnmapFileFromMemory(int& fileHandle, void*& fileMapping, const char*& fileBuf, int64_t& fileSize) {
  if (fileMapping) munmap(fileMapping, static_cast<size_t>(fileSize));
  if (fileHandle >= 0) close(fileHandle);
  fileHandle = -1;
  fileMapping = nullptr;
  fileBuf = nullptr;
  fileSize = 0;
}

TMappedFile::TMappedFile(TMappedFile&& other) noexcept
    : FHandle(other.FHandle), FMapping(other.FMapping), FBuf(other.FBuf), FSize(other.FSize) {
  // The source is emptied so that the mapping and handle have one owner and are released once.
  other.FHandle = -1;
  other.FMapping = nullptr;
  other.FBuf = nullptr;
  other.FSize = 0;
}

TMappedFile& TMappedFile::operator=(TMappedFile&& other) noexcept {
  if (this != &other) {
    // Releases what this object held; the swaps then leave the source with the closed state.
    // Without the self check, a move onto itself would close the file.
    Close();
    std::swap(FHandle, other.FHandle);
    std::swap(FMapping, other.FMapping);
    std::swap(FBuf, other.FBuf);
    std::swap(FSize, other.FSize);
  }
  return *this;
}

bool TMappedFile::Open(const std::string& fileName) {
  // A failed Open thus leaves the object closed, not with the earlier file.
  Close();
  return MapFileIntoMemory(fileName, FHandle, FMapping, FBuf, FSize);
}

void TMappedFile::Close() { UnmapFileFromMemory(FHandle, FMapping, FBuf, FSize); }

// ---------------------------------------------------------------------------------------
// Files with UTF-8 names.

int WideFileCreate(const std::string& fileName, uint32_t rights) {
  // An existing file is emptied. The mode 0666 is narrowed by the process's umask.
  return open(fileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

int WideFileOpen(const std::string& fileName, uint16_t mode) {
  const unsigned access = mode & 0x3;
  const unsigned share = mode & 0xF0;
  // The low two bits choose the access and 0xF0 masks the share mode: 0x42 passes with access 2,
  // O_RDWR, while 3 or 0x50 is refused with EINVAL. The check also keeps the index into kAccess
  // within its three entries.
  if (access > 2 || share > 0x40) {
    errno = EINVAL;
    return -1;
  }
  static constexpr int kAccess[3] = {O_RDONLY, O_WRONLY, O_RDWR};
  return open(fileName.c_str(), kAccess[access] | O_CLOEXEC);
}

TWideFileStream::TWideFileStream(const std::string& fileName, uint16_t mode, uint32_t rights) {
  FOwnsHandle = true;
  if (mode == fmCreate) {
    FHandle = WideFileCreate(fileName, rights);
    if (FHandle < 0) {
      // Saved at once, because building the message makes calls that may change errno.
      int err = errno;
      throw EFCreateError("Cannot create file \"" + ExpandFileName(fileName) + "\". " + SysErrorMessage(err));
    }
  } else {
    FHandle = WideFileOpen(fileName, mode);
    if (FHandle < 0) {
      int err = errno;
      throw EFOpenError("Cannot open file \"" + ExpandFileName(fileName) + "\". " + SysErrorMessage(err));
    }
  }
  FFileName = fileName;
}


// ---------------------------------------------------------------------------------------
// Debug text channel.

namespace {

// Null means that no sink is set, and the text is then dropped.
std::atomic<TDebugOutSink> gDebugOutSink{nullptr};

void WriteToStandardError(const std::string& s) {
  const std::string line = s + "\n";
  // Nothing is left to tell a failure to.
  WriteAll(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

// Returns the sink that was set before, so a caller can put it back later.
TDebugOutSink SetDebugOutSink(TDebugOutSink sink) { return gDebugOutSink.exchange(sink); }

void SendIPCMessage(int id, const std::string& s) {
  // Loaded once, so the pointer tested is the one called even if another thread changes the sink
  // meanwhile.
  if (TDebugOutSink sink = gDebugOutSink.load(std::memory_order_acquire)) sink(s);
}

void DebugOut(const std::string& s) {
  // This one text goes to standard error, whether or not a sink is set.
  if (SameText(s, "_PauseDebugger")) {
    WriteToStandardError(s);
    return;
  }
  SendIPCMessage(cDebugOutMessageID, s);
}

// ---------------------------------------------------------------------------------------
// System errors.

std::string SysErrorMessage(int code) {
  // A buffer of the call's own lets threads ask for texts at the same time, which strerror() does
  // not promise.
  char buf[256];
  // The GNU form returns the text, in `buf` or a static string.
  return std::string(strerror_r(code, buf, sizeof buf));
}


}  // namespace quarn
