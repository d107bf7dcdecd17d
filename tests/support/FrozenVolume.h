// A small volume of a test's own that the test can freeze, as an administrator freezes a
// volume to take a snapshot of it: every call that changes it is then held by the system
// until it is thawed. The volume is a TCopyOnWriteVolume (an image mounted through a loop
// device, which needs root). Whatever happens it is thawed before it is unmounted: by the
// object's end, or, when the test program ends without it (a crash, SIGKILL at the test run's
// time bound, while a thread of it is held by the frozen volume), by a watcher that this
// process started, which holds the volume open so that its thaw reaches it however it was
// unmounted.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/ChildEnd.h"
#include "tests/support/CopyOnWriteVolume.h"

namespace quarn::test_support {

class TFrozenVolume {
 public:
  // AImage: the image file (made here); AFolder: where it is mounted (made when missing).
  TFrozenVolume(const std::string& AImage, const std::string& AFolder, long AMebibytes = 128)
      : Volume(AImage, AFolder, AMebibytes), Folder(AFolder) {
    if (!Volume.Mounted) {
      Error = Volume.Error;
      return;
    }
    ThawWatch = WatchThawUntilThisProcessEnds();
    Mounted = ThawWatch >= 0;
    if (!Mounted) Error = "cannot start the thaw's watcher";
  }
  ~TFrozenVolume() {
    Thaw();
    DropMountWatch(ThawWatch);
  }
  TFrozenVolume(const TFrozenVolume&) = delete;
  TFrozenVolume& operator=(const TFrozenVolume&) = delete;

  // Every call that changes the volume is held from now on, until Thaw.
  bool Freeze() {
    if (!Mounted) return false;
    const int fd = ::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    Frozen = fd >= 0 && ::ioctl(fd, FIFREEZE, 0) == 0;
    if (fd >= 0) ::close(fd);
    return Frozen;
  }
  void Thaw() {
    if (!Frozen) return;
    const int fd = ::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      ::ioctl(fd, FITHAW, 0);
      ::close(fd);
    }
    Frozen = false;
  }

  TCopyOnWriteVolume Volume;  // unmounted last
  std::string Folder;
  bool Mounted = false;
  bool Frozen = false;
  std::string Error;

 private:
  // A watcher, nobody's child here, that holds the volume open and thaws it once this process
  // has ended without dropping the watch (a byte on the pipe drops it). A process killed while
  // one of its threads is held by the frozen volume cannot end, and keeps the pipe open, until
  // the thaw: it has SIGKILL pending meanwhile, which its status shows.
  int WatchThawUntilThisProcessEnds() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
    const int volume = ::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int status = ::open(("/proc/" + std::to_string(::getpid()) + "/status").c_str(), O_RDONLY | O_CLOEXEC);
    const pid_t first = volume >= 0 && status >= 0 ? ::fork() : -1;
    if (first == 0) {
      // Only system calls after the fork: another thread may have held a lock of the allocator.
      if (::fork() != 0) ::_exit(0);
      ::setsid();
      const int null = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
      ::dup2(ends[0], 3);
      ::dup2(volume, 4);
      ::dup2(status, 5);
#ifdef SYS_close_range
      if (::syscall(SYS_close_range, 6U, ~0U, 0U) != 0)
#endif
        for (int fd = 6; fd < 1024; ++fd) ::close(fd);
      for (;;) {
        pollfd watch{3, POLLIN, 0};
        const int ready = ::poll(&watch, 1, 200);
        if (ready > 0) {
          char said = 0;
          // A byte: the object thawed it itself. The end of the pipe: this process is gone.
          if (::read(3, &said, 1) == 1) ::_exit(0);
          break;
        }
        if (ready < 0 && errno != EINTR) break;
        // Gone, or killed: "ShdPnd:\t<signals pending for the process, in hexadecimal>".
        char text[4096];
        const ssize_t n = ::pread(5, text, sizeof text - 1, 0);
        if (n <= 0) break;
        text[n] = 0;
        const char* pending = std::strstr(text, "ShdPnd:");
        if (pending && (std::strtoull(pending + 7, nullptr, 16) >> (SIGKILL - 1) & 1) != 0) break;
      }
      ::ioctl(4, FITHAW, 0);
      ::_exit(0);
    }
    for (const int fd : {ends[0], volume, status})
      if (fd >= 0) ::close(fd);
    if (first < 0) {
      ::close(ends[1]);
      return -1;
    }
    int exited = 0;
    while (::waitpid(first, &exited, 0) < 0 && errno == EINTR) {
    }
    return ends[1];
  }

  int ThawWatch = -1;
};

}  // namespace quarn::test_support
