#include "base/ProcessRestart.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "base/SystemLog.h"

namespace quarn {

namespace {

std::atomic<size_t> gRequests{0};
std::atomic<int64_t> gWriteWaitMs{cProcessRestartWriteWaitSeconds * 1000};
std::mutex gReasonLock;

std::string& LastReason() {
  static auto* reason = new std::string();  // lives until exit
  return *reason;
}

// Whether the system call number writes to (or flushes, or sizes) the file its first argument
// names.
bool WritesToItsFile(long ANumber) {
  switch (ANumber) {
    case SYS_write:
    case SYS_pwrite64:
    case SYS_writev:
    case SYS_pwritev:
#ifdef SYS_pwritev2
    case SYS_pwritev2:
#endif
    case SYS_fsync:
    case SYS_fdatasync:
    case SYS_fallocate:
    case SYS_ftruncate:
    case SYS_sync_file_range:
      return true;
    default:
      return false;
  }
}

// The regular file that descriptor AFd of this process names; empty when it names none.
std::string RegularFileOf(unsigned long AFd) {
  const std::string link = "/proc/self/fd/" + std::to_string(AFd);
  struct stat st {};
  if (::stat(link.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  char target[4096];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("(a file)");
}

// Whether the thread whose folder under /proc is ATask waits uninterruptibly ("D").
bool WaitsUninterruptibly(const std::string& ATask) {
  std::ifstream in(ATask + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'D';
}

// Ends every connected stream socket of this process (not a listening one: the web server's
// parent and its other children share it): shut down, which wakes a thread waiting on it, then
// reset (a caller still sending its body would otherwise wait for room that never comes) and
// closed, its number taken by /dev/null so that no other file gets it while a thread of the
// process may still use the number. How many.
size_t EndConnections() {
  size_t ended = 0;
  DIR* fds = ::opendir("/proc/self/fd");
  if (!fds) return ended;
  const int own = ::dirfd(fds);
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  while (const dirent* entry = ::readdir(fds)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (fd < 0 || *end != '\0' || fd == own) continue;
    const int handle = static_cast<int>(fd);
    struct stat st {};
    if (::fstat(handle, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    int type = 0, listening = 0;
    socklen_t size = sizeof type;
    if (::getsockopt(handle, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) continue;
    size = sizeof listening;
    if (::getsockopt(handle, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening) continue;
    sockaddr_storage peer{};
    socklen_t peerSize = sizeof peer;
    if (::getpeername(handle, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0) continue;
    if (handle == null || ::shutdown(handle, SHUT_RDWR) != 0) continue;
    ++ended;
    const linger reset{1, 0};
    ::setsockopt(handle, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    if (null >= 0) ::dup3(null, handle, O_CLOEXEC);
  }
  ::closedir(fds);
  if (null >= 0) ::close(null);
  return ended;
}

}  // namespace

void LogWithinBound(TLogLevel ALevel, std::string AMessage, std::chrono::milliseconds AWait) {
  struct TLine {
    std::mutex Lock;
    std::condition_variable Written;
    bool Done = false;
  };
  try {
    auto line = std::make_shared<TLine>();
    std::thread([line, ALevel, message = std::move(AMessage)] {
      try {
        Logger().DoLog(ALevel, message, std::string_view());
      } catch (...) {
      }
      std::lock_guard<std::mutex> lock(line->Lock);
      line->Done = true;
      line->Written.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(line->Lock);
    line->Written.wait_for(lock, AWait, [&] { return line->Done; });
  } catch (...) {
    // No thread to write it: the line is lost, and the caller goes on.
  }
}

void SetProcessRestartWriteWait(std::chrono::milliseconds AWait) {
  gWriteWaitMs.store(AWait.count() < 0 ? int64_t{cProcessRestartWriteWaitSeconds} * 1000 : AWait.count());
}

std::string ThreadsWritingFiles() {
  std::string found;
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return found;
  while (const dirent* entry = ::readdir(tasks)) {
    char* end = nullptr;
    const long tid = std::strtol(entry->d_name, &end, 10);
    if (tid <= 0 || *end != '\0' || tid == self) continue;
    const std::string task = "/proc/self/task/" + std::string(entry->d_name);
    // "<number> <first argument> ..." in hexadecimal; "running" or "-1 ..." outside a call.
    std::ifstream in(task + "/syscall");
    if (!in.is_open()) {
      // A process that changed its account (the web server's child) may not read its own
      // threads' calls: a thread held uninterruptibly in the kernel is taken for a write.
      if (WaitsUninterruptibly(task))
        found += std::string(found.empty() ? "" : ", ") + "thread " + entry->d_name + " held in the kernel";
      continue;
    }
    long number = -1;
    std::string first;
    if (!(in >> number >> first) || !WritesToItsFile(number)) continue;
    const std::string file = RegularFileOf(std::strtoul(first.c_str(), nullptr, 16));
    if (file.empty()) continue;
    found += std::string(found.empty() ? "" : ", ") + "thread " + entry->d_name + " writing " + file;
  }
  ::closedir(tasks);
  return found;
}

void RequestProcessRestart(const std::string& AReason) {
  {
    std::lock_guard<std::mutex> lock(gReasonLock);
    LastReason() = AReason;
  }
  ++gRequests;
  const auto handler = ProcessRestartHook;
  // Every line bounded: the log may lie on the very volume that holds the process.
  LogWithinBound(llError, std::string(handler ? "This process leaves so that a fresh one takes over: "
                                              : "This process cannot go on serving (nothing here can start a fresh "
                                                "one): ") +
                              AReason);
  if (!handler) return;
  // Looked at every fiftieth of a second: a page write ends within milliseconds unless the
  // volume holds it.
  const int64_t waitMs = gWriteWaitMs.load();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (bool said = false;;) {
    const std::string writing = ThreadsWritingFiles();
    if (writing.empty()) break;
    if (std::chrono::steady_clock::now() >= until) {
      const size_t ended = EndConnections();
      const std::string waited =
          waitMs % 1000 == 0 ? std::to_string(waitMs / 1000) + " s" : std::to_string(waitMs) + " ms";
      LogWithinBound(llWarn, "This process leaves although a thread of it is still inside a write to a file after " +
                                 waited + " (the volume does not answer): " + writing +
                                 "; connections ended: " + std::to_string(ended) +
                                 ". The system ends the process once the volume lets the write go");
      break;
    }
    if (!said) {
      said = true;
      LogWithinBound(llWarn, "This process leaves once no thread of it writes a file any more: " + writing);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  handler(AReason);
}

size_t ProcessRestartRequests() { return gRequests.load(); }

std::string LastProcessRestartReason() {
  std::lock_guard<std::mutex> lock(gReasonLock);
  return LastReason();
}

}  // namespace quarn
