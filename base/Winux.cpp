#include "base/Winux.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <unordered_map>

namespace quarn {

// ---------------------------------------------------------------------------------------
// Run mode.

TRunMode GetServerMode(std::span<const std::string> args) {
  for (const std::string& arg : args) {
    if (SameText(arg, "-Z")) return rmWorker;
    if (SameText(arg, "-x")) return rmDebug;
    if (SameText(arg, "--ntservice")) return rmService;
  }
  return rmMaster;
}

TRunMode GetServerMode() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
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

struct TNamedEvents {
  std::mutex Mutex;
  std::unordered_map<std::string, std::weak_ptr<TEvent>> Events;  // by lower-case name
};

TNamedEvents& NamedEvents() {
  static TNamedEvents events;
  return events;
}

}  // namespace

TEventHandle CreateNamedEvent(std::string_view name, bool manualReset, bool initialState) {
  if (name.empty()) return std::make_shared<TEvent>(manualReset, initialState);
  TNamedEvents& reg = NamedEvents();
  std::string key = LowerCase(name);
  std::lock_guard<std::mutex> lock(reg.Mutex);
  if (auto it = reg.Events.find(key); it != reg.Events.end()) {
    if (TEventHandle existing = it->second.lock()) return existing;
  }
  // An event lives while a handle to it is held; forget those nobody holds any more.
  std::erase_if(reg.Events, [](const auto& entry) { return entry.second.expired(); });
  auto event = std::make_shared<TEvent>(manualReset, initialState);
  reg.Events[key] = event;
  return event;
}

TEventHandle OpenNamedEvent(std::string_view name) {
  if (name.empty()) return nullptr;
  TNamedEvents& reg = NamedEvents();
  std::string key = LowerCase(name);
  std::lock_guard<std::mutex> lock(reg.Mutex);
  auto it = reg.Events.find(key);
  return it == reg.Events.end() ? nullptr : it->second.lock();
}

// ---------------------------------------------------------------------------------------
// Processes, environment, libraries.

uint32_t GetCurrentProcessId() { return static_cast<uint32_t>(getpid()); }
uint32_t GetCurrentThreadId() { return static_cast<uint32_t>(gettid()); }
uint32_t GetParentProcessID() { return static_cast<uint32_t>(getppid()); }

std::string GetEnvironmentVariable(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

void* LoadLibrary(const std::string& fileName) { return dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL); }

void* GetProcAddress(void* library, const std::string& procName) {
  return library ? dlsym(library, procName.c_str()) : nullptr;
}

bool FreeLibrary(void* library) { return library && dlclose(library) == 0; }

std::string GetComputerName() {
  char buf[HOST_NAME_MAX + 1];
  if (gethostname(buf, sizeof buf) != 0) return std::string();
  buf[HOST_NAME_MAX] = '\0';
  return std::string(buf);
}

std::string GetPublishedRootDirectory() { return std::string(); }

// ---------------------------------------------------------------------------------------
// GUIDs.

namespace {

// Random bytes are drawn from the generator in blocks and handed out 16 at a time (one call
// of the generator costs as much as a block). A child made by fork() drops the block it
// inherited, so that parent and child never hand out the same bytes.
constexpr size_t cGUIDBlockSize = 16 * 32;
std::atomic<unsigned> gForkGeneration{0};

struct TGUIDBytes {
  unsigned char Bytes[cGUIDBlockSize];
  size_t Used = cGUIDBlockSize;
  unsigned Generation = 0;
};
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
  if (block.Used + 16 > cGUIDBlockSize || block.Generation != generation || !forkHandlerInstalled) {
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
  guid.D1 = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
  guid.D2 = static_cast<uint16_t>((b[4] << 8) | b[5]);
  guid.D3 = static_cast<uint16_t>((((b[6] << 8) | b[7]) & 0x0FFF) | 0x4000);  // version 4
  std::memcpy(guid.D4, b + 8, 8);
  guid.D4[0] = static_cast<uint8_t>((guid.D4[0] & 0x3F) | 0x80);  // variant 10xx
  return 0;
}


std::string CreateGUIDString() {
  TGUID g;
  if (GenerateGUID(g) != 0) throw Exception("The random generator could not make a GUID.");
  std::string s(36, '-');
  WriteGUIDText(g, s.data());
  return s;
}

// ---------------------------------------------------------------------------------------
// Memory-mapped files.

bool MapFileIntoMemory(const std::string& fileName, int& fileHandle, void*& fileMapping, const char*& fileBuf,
                       int64_t& fileSize) {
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
    errno = err;
    return false;
  }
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
  other.FHandle = -1;
  other.FMapping = nullptr;
  other.FBuf = nullptr;
  other.FSize = 0;
}

TMappedFile& TMappedFile::operator=(TMappedFile&& other) noexcept {
  if (this != &other) {
    Close();
    std::swap(FHandle, other.FHandle);
    std::swap(FMapping, other.FMapping);
    std::swap(FBuf, other.FBuf);
    std::swap(FSize, other.FSize);
  }
  return *this;
}

bool TMappedFile::Open(const std::string& fileName) {
  Close();
  return MapFileIntoMemory(fileName, FHandle, FMapping, FBuf, FSize);
}

void TMappedFile::Close() { UnmapFileFromMemory(FHandle, FMapping, FBuf, FSize); }

// ---------------------------------------------------------------------------------------
// Debug text channel.

namespace {

std::atomic<TDebugOutSink> gDebugOutSink{nullptr};

void WriteToStandardError(const std::string& s) {
  std::string line = s + "\n";
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t w = write(STDERR_FILENO, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace

TDebugOutSink SetDebugOutSink(TDebugOutSink sink) { return gDebugOutSink.exchange(sink); }

void SendIPCMessage(int id, const std::string& s) {
  if (TDebugOutSink sink = gDebugOutSink.load(std::memory_order_acquire)) sink(s);
}

void DebugOut(const std::string& s) {
  if (SameText(s, "_PauseDebugger")) {
    WriteToStandardError(s);
    return;
  }
  SendIPCMessage(cDebugOutMessageID, s);
}

}  // namespace quarn
