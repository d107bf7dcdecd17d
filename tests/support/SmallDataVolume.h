// A launched server whose data folder lies on a small volume of its own: a tmpfs mounted for
// the test (which needs root), or a copy-on-write volume (btrfs, made in an image file in the
// server's folder and mounted through a loop device; mixed or not), that the test fills, frees or remounts
// read-only. The server is stopped and the volume unmounted at the end, whatever happened.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <memory>
#include <vector>

#include "tests/support/ChildEnd.h"
#include "tests/support/CopyOnWriteVolume.h"
#include "tests/support/LaunchedServer.h"

namespace quarn::test_support {

// MixedCopyOnWrite: a copy-on-write volume whose records share the data's space (see
// TCopyOnWriteVolume).
enum class TVolumeKind { Memory, CopyOnWrite, MixedCopyOnWrite };

class TServerOnSmallVolume {
 public:
  // ASize: "48m" and the like.
  explicit TServerOnSmallVolume(const std::string& ASize, TVolumeKind AKind = TVolumeKind::Memory) {
    std::filesystem::create_directories(Server.Data);
    if (AKind == TVolumeKind::CopyOnWrite || AKind == TVolumeKind::MixedCopyOnWrite) {
      CopyOnWrite = std::make_unique<TCopyOnWriteVolume>(Server.Folder + "/volume.img", Server.Data, std::stol(ASize),
                                                         AKind == TVolumeKind::MixedCopyOnWrite);
      Mounted = CopyOnWrite->Mounted;
      MountError = CopyOnWrite->Error;
      if (Mounted) ::chmod(Server.Data.c_str(), 0755);
      return;
    }
    const std::string options = "size=" + ASize + ",mode=0755";
    Mounted = ::mount("tmpfs", Server.Data.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    if (!Mounted) MountError = std::strerror(errno);
    // Unmounted also when the test program dies before its end.
    if (Mounted) Watch = WatchMountUntilThisProcessEnds(Server.Data);
  }
  ~TServerOnSmallVolume() {
    Server.Stop();
    MakeWritable();
    if (CopyOnWrite)
      CopyOnWrite->Unmount();
    else if (Mounted && ::umount2(Server.Data.c_str(), 0) != 0)
      ::umount2(Server.Data.c_str(), MNT_DETACH);
    DropMountWatch(Watch);
  }
  TServerOnSmallVolume(const TServerOnSmallVolume&) = delete;
  TServerOnSmallVolume& operator=(const TServerOnSmallVolume&) = delete;

  // Fills the volume with a file of its own until a write fails; the bytes written.
  uint64_t Fill() {
    std::FILE* file = std::fopen(FillerFile().c_str(), "wb");
    if (!file) return 0;
    std::vector<char> block(1 << 20, 'x');
    uint64_t written = 0;
    for (int i = 0; i < 4096; ++i) {
      const size_t n = std::fwrite(block.data(), 1, block.size(), file);
      written += n;
      if (n < block.size() || std::fflush(file) != 0) break;
    }
    std::fclose(file);
    return written;
  }
  // Gives back ABytes of the filler: the volume then has about that much free.
  bool Leave(uint64_t ABytes) {
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(FillerFile(), ec);
    if (ec || size < ABytes) return false;
    std::filesystem::resize_file(FillerFile(), size - ABytes, ec);
    return !ec;
  }
  void Free() { std::filesystem::remove(FillerFile()); }
  // Makes the data folder read-only for every file opened from now on, as a volume that the
  // system remounted read-only after a fault: a read-only bind mount of the folder onto
  // itself (the volume itself cannot be remounted while the engine holds its files open for
  // writing; what was open before keeps its way to the volume).
  bool MakeReadOnly() {
    if (ReadOnlyView) return true;
    if (::mount(Server.Data.c_str(), Server.Data.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    ReadOnlyView = true;
    return ::mount(nullptr, Server.Data.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV,
                   nullptr) == 0;
  }
  // Ends the read-only view: the folder is writable again.
  bool MakeWritable() {
    if (!ReadOnlyView) return true;
    ReadOnlyView = false;
    return ::umount2(Server.Data.c_str(), 0) == 0 || ::umount2(Server.Data.c_str(), MNT_DETACH) == 0;
  }
  std::string FillerFile() const { return Server.Data + "/filler.bin"; }

  TLaunchedServer Server;
  bool Mounted = false;
  bool ReadOnlyView = false;
  std::string MountError;
  std::unique_ptr<TCopyOnWriteVolume> CopyOnWrite;  // none for a tmpfs

 private:
  int Watch = -1;  // the tmpfs's (WatchMountUntilThisProcessEnds)
};

}  // namespace quarn::test_support
