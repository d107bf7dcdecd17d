// A small volume of a test's own that the test can freeze, as an administrator freezes a
// volume to take a snapshot of it: every call that changes it is then held by the system
// until it is thawed. An ext4 image in a file, mounted on a folder through a loop device
// (which needs root and e2fsprogs). Whatever happens it is thawed, unmounted and its image
// removed: by the object's end, or, when the test program ends without it (a crash, SIGKILL at
// the test run's time bound, while a thread of it is held by the frozen volume), by watchers
// that this process started, the thaw first (the thaw's watcher holds the volume open, so that
// its thaw reaches it however it was unmounted).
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
#include <filesystem>
#include <string>

#include "tests/support/ChildEnd.h"
#include "tests/support/CopyOnWriteVolume.h"

namespace quarn::test_support {

class TFrozenVolume {
 public:
  // AImage: the image file (made here); AFolder: where it is mounted (made when missing).
  TFrozenVolume(const std::string& AImage, const std::string& AFolder, long AMebibytes = 32)
      : Image(AImage), Folder(AFolder) {
    if (::geteuid() != 0) {
      Error = "mounting a volume needs root";
      return;
    }
    std::error_code ec;
    std::filesystem::create_directories(Folder, ec);
    const int fd = ::open(Image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool made = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(AMebibytes) << 20) == 0;
    if (fd >= 0) ::close(fd);
    if (!made) {
      Error = std::string("cannot make the image file: ") + std::strerror(errno);
      return;
    }
    if (!RunSystemProgram({"mkfs.ext4", "-q", "-F", Image})) {
      Error = "mkfs.ext4 failed or is missing (e2fsprogs)";
      return;
    }
    Mounted = RunSystemProgram({"mount", "-t", "ext4", "-o", "loop,nosuid,nodev", Image, Folder});
    if (!Mounted) {
      Error = "cannot mount the ext4 image through a loop device";
      return;
    }
    MountWatch = WatchMountUntilThisProcessEnds(Folder, Image);
    ThawWatch = WatchThawUntilThisProcessEnds();
    if (ThawWatch < 0) {
      Error = "cannot start the thaw's watcher";
      Unmount();
    }
  }
  ~TFrozenVolume() { Unmount(); }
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
  void Unmount() {
    Thaw();
    DropMountWatch(ThawWatch);
    if (Mounted && ::umount2(Folder.c_str(), 0) != 0) ::umount2(Folder.c_str(), MNT_DETACH);
    Mounted = false;
    std::error_code ec;
    std::filesystem::remove(Image, ec);
    DropMountWatch(MountWatch);
  }

  std::string Image;
  std::string Folder;
  bool Mounted = false;
  bool Frozen = false;
  std::string Error;

 private:
  // A watcher, nobody's child here, that holds the volume open and thaws it once this process
  // has ended without dropping the watch (a byte on the pipe drops it).
  int WatchThawUntilThisProcessEnds() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
    const int volume = ::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (volume < 0) {
      ::close(ends[0]);
      ::close(ends[1]);
      return -1;
    }
    // The status of this process: a process killed while one of its threads is held by the
    // frozen volume cannot end, and keeps the pipe open, until the thaw; it has SIGKILL
    // pending meanwhile.
    const int state = ::open(("/proc/" + std::to_string(::getpid()) + "/status").c_str(), O_RDONLY | O_CLOEXEC);
    if (state < 0) {
      ::close(volume);
      ::close(ends[0]);
      ::close(ends[1]);
      return -1;
    }
    // Only system calls after the fork: another thread may have held a lock of the allocator.
    const pid_t first = ::fork();
    if (first == 0) {
      if (::fork() != 0) ::_exit(0);
      ::setsid();
      const int null = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
      ::dup2(ends[0], 3);
      ::dup2(volume, 4);
      ::dup2(state, 5);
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
    ::close(ends[0]);
    ::close(volume);
    ::close(state);
    if (first < 0) {
      ::close(ends[1]);
      return -1;
    }
    int status = 0;
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    return ends[1];
  }

  int MountWatch = -1;
  int ThawWatch = -1;
};

}  // namespace quarn::test_support
