// A small copy-on-write volume (btrfs) of its own for a test: made in an image file and
// mounted on a folder through a loop device (which needs root and btrfs-progs); unmounted,
// and the image removed, at the end whatever happened. Made mixed, it keeps the records of
// where its blocks lie in the same space as the data, as btrfs does on a small device (and
// can then be as small as 16 MiB).
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/ChildEnd.h"

namespace quarn::test_support {

// Runs a program of the system (found on the PATH) and waits for it; its output is dropped.
// Whether it ended with success.
inline bool RunSystemProgram(std::vector<std::string> AArgs) {
  std::vector<char*> argv;
  for (auto& a : AArgs) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class TCopyOnWriteVolume {
 public:
  // AMebibytes: the volume's size; AImage: the image file (made here); AFolder: where it is
  // mounted (made when missing); AMixed: records and data in one space (mkfs.btrfs --mixed).
  TCopyOnWriteVolume(const std::string& AImage, const std::string& AFolder, long AMebibytes, bool AMixed = false)
      : Image(AImage), Folder(AFolder) {
    std::error_code ec;
    std::filesystem::create_directories(Folder, ec);
    const int fd = ::open(Image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool made = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(AMebibytes) << 20) == 0;
    if (fd >= 0) ::close(fd);
    if (!made) {
      Error = std::string("cannot make the image file: ") + std::strerror(errno);
      return;
    }
    std::vector<std::string> mkfs = {"mkfs.btrfs", "-q", "-f", Image};
    if (AMixed) mkfs.insert(mkfs.end() - 1, "--mixed");
    if (!RunSystemProgram(mkfs)) {
      Error = "mkfs.btrfs failed or is missing (btrfs-progs)";
      return;
    }
    // Mixed, it commits on its own only every 300 s (beyond which btrfs warns): space that a
    // removal frees shows only when something commits.
    Mounted = RunSystemProgram(
        {"mount", "-t", "btrfs", "-o", AMixed ? "loop,nosuid,nodev,commit=300" : "loop,nosuid,nodev", Image, Folder});
    if (!Mounted) Error = "cannot mount the btrfs image through a loop device";
    // Unmounted (and the image removed) also when the test program dies before its end.
    if (Mounted) Watch = WatchMountUntilThisProcessEnds(Folder, Image);
  }
  ~TCopyOnWriteVolume() { Unmount(); }
  TCopyOnWriteVolume(const TCopyOnWriteVolume&) = delete;
  TCopyOnWriteVolume& operator=(const TCopyOnWriteVolume&) = delete;

  // The loop device goes with the last unmount (autoclear).
  void Unmount() {
    if (Mounted && ::umount2(Folder.c_str(), 0) != 0) ::umount2(Folder.c_str(), MNT_DETACH);
    Mounted = false;
    std::error_code ec;
    std::filesystem::remove(Image, ec);
    DropMountWatch(Watch);
  }

  std::string Image;
  std::string Folder;
  bool Mounted = false;
  std::string Error;

 private:
  int Watch = -1;  // WatchMountUntilThisProcessEnds's
};

// Whether the file or folder has the volume's in-place mark (read here, not by the code
// under test).
inline bool HasInPlaceMark(const std::string& APath) {
  const int fd = ::open(APath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  int flags = 0;
  const bool read = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (fd >= 0) ::close(fd);
  return read && (flags & FS_NOCOW_FL) != 0;
}

}  // namespace quarn::test_support
