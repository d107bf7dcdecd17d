// Waiting, bounded, for a child process to end: woken by its end (through a process file
// descriptor) instead of looking now and then.
#pragma once

#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace quarn::test_support {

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
