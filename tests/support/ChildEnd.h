// Waiting, bounded, for a child process to end: woken by its end (through a process file
// descriptor) instead of looking now and then.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace quarn::test_support {

// Starts the program at the path AProgram with AArgv and AEnvp (null-ended), its standard
// output and error on AOut and AErr (left as they are when negative). It is told SIGTERM when
// the thread that started it ends, so a test program that crashed or was killed at its time
// bound leaves no server or peer behind. The child's id, or -1 when none could be made.
inline pid_t SpawnEndingWithParent(const char* AProgram, char* const* AArgv, char* const* AEnvp, int AOut,
                                   int AErr) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // The parent may have ended between the fork and the prctl: then nothing would tell the child.
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) ::_exit(126);
  if ((AOut >= 0 && ::dup2(AOut, STDOUT_FILENO) < 0) || (AErr >= 0 && ::dup2(AErr, STDERR_FILENO) < 0)) ::_exit(126);
  ::execve(AProgram, AArgv, AEnvp);
  ::_exit(127);
}

// Watches over AFolder, on which this process has just mounted a volume (a read-only view
// mounted over it later included), until DropMountWatch: a watcher process unmounts whatever
// is mounted there (and removes the file AAlsoRemove, when given) once this process has
// ended without dropping the watch (a crash, SIGKILL at the test run's time bound), which
// runs no destructor. The watcher belongs to no process tree of the test run and reads none
// of its output pipes: a kill of the test's whole tree does not reach it, and nothing waits
// for it. The watch's handle, or -1 when no watcher could be started.
inline int WatchMountUntilThisProcessEnds(const std::string& AFolder, const std::string& AAlsoRemove = {}) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
  // Only system calls after the fork: another thread may have held a lock of the allocator.
  const char* folder = AFolder.c_str();
  const char* remove = AAlsoRemove.empty() ? nullptr : AAlsoRemove.c_str();
  const pid_t first = ::fork();
  if (first < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return -1;
  }
  if (first == 0) {
    // The first child only makes the watcher: the watcher is then nobody's child here.
    if (::fork() != 0) ::_exit(0);
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    if (ends[0] != 3) ::dup2(ends[0], 3);
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, 4U, ~0U, 0U) != 0)
#endif
      for (int fd = 4; fd < 1024; ++fd) ::close(fd);
    char said = 0;
    ssize_t n;
    while ((n = ::read(3, &said, 1)) < 0 && errno == EINTR) {
    }
    // A byte: the fixture unmounted it itself. The end of the pipe alone: this process is gone.
    if (n == 1) ::_exit(0);
    for (int i = 0; i < 8 && ::umount2(folder, MNT_DETACH) == 0; ++i) {
    }
    if (remove) ::unlink(remove);
    ::_exit(0);
  }
  ::close(ends[0]);
  int status = 0;
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  return ends[1];
}

// Ends the watch of WatchMountUntilThisProcessEnds once the volume is unmounted: the watcher
// ends and unmounts nothing.
inline void DropMountWatch(int& AWatch) {
  if (AWatch < 0) return;
  const char done = 1;
  (void)!::write(AWatch, &done, 1);
  ::close(AWatch);
  AWatch = -1;
}

// The path of the program AName in the folders of PATH ("" when none holds it).
inline std::string ProgramOnPath(const std::string& AName) {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  size_t at = 0;
  while (at <= folders.size()) {
    size_t end = folders.find(':', at);
    if (end == std::string::npos) end = folders.size();
    const std::string candidate = (end > at ? folders.substr(at, end - at) : std::string(".")) + "/" + AName;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return {};
}

// Waits at most ALimit for the child APid to end and reaps it. What waitpid answers: APid once
// it has ended (its status in AStatus), 0 while it still runs, -1 when it is no child of this
// process (or was reaped already).
inline pid_t WaitForChildEnd(pid_t APid, std::chrono::milliseconds ALimit, int* AStatus = nullptr) {
  int status = 0;
  pid_t r = ::waitpid(APid, &status, WNOHANG);
  if (r == 0 && ALimit.count() > 0) {
    const auto end = std::chrono::steady_clock::now() + ALimit;
    const auto left = [&] {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      return static_cast<int>(ms.count() > 0 ? ms.count() : 0);
    };
    int fd = -1;
#ifdef SYS_pidfd_open
    fd = static_cast<int>(::syscall(SYS_pidfd_open, APid, 0));
#endif
    if (fd >= 0) {
      // Readable once the process has ended.
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, left());
        if (rc != 0 && !(rc < 0 && errno == EINTR)) break;
        if (rc == 0 && left() == 0) break;
      }
      ::close(fd);
      r = ::waitpid(APid, &status, WNOHANG);
    } else {
      // A kernel without process file descriptors: looked at every hundredth of a second.
      while ((r = ::waitpid(APid, &status, WNOHANG)) == 0 && left() > 0) {
        pollfd none{-1, 0, 0};
        ::poll(&none, 0, 10);
      }
    }
  }
  if (r == APid && AStatus) *AStatus = status;
  return r;
}

// Waits at most ALimit until every thread of the process APid (any process, not only a child)
// has stopped: kill(SIGSTOP) returns before the stop takes hold, and a thread may answer one
// more call meanwhile. True once all are stopped; false when the limit passed or the process
// is gone.
inline bool WaitUntilStopped(pid_t APid, std::chrono::milliseconds ALimit) {
  const auto end = std::chrono::steady_clock::now() + ALimit;
  const std::string tasks = "/proc/" + std::to_string(APid) + "/task";
  for (;;) {
    std::error_code ec;
    bool all = true, any = false;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      std::ifstream stat(task.path() / "stat");
      std::string line;
      std::getline(stat, line);
      // The state follows the parenthesised command name, which may itself hold ") ".
      const size_t close = line.rfind(") ");
      if (close == std::string::npos || close + 2 >= line.size()) continue;
      any = true;
      const char state = line[close + 2];
      if (state != 'T' && state != 't') all = false;
    }
    if (ec || !any) return false;
    if (all) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    pollfd none{-1, 0, 0};
    ::poll(&none, 0, 5);
  }
}

}  // namespace quarn::test_support
