#include "base/VolumeFull.h"

#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "base/SystemExt.h"

namespace quarn {

namespace {

// Whether AText holds the system's text of one of AErrors, or one of the fixed English
// texts (for a text made under another locale of the C library).
bool HoldsErrorText(std::string_view AText, std::initializer_list<int> AErrors,
                    std::initializer_list<std::string_view> AEnglish) {
  for (int error : AErrors)
    if (AText.find(std::strerror(error)) != std::string_view::npos) return true;
  for (std::string_view text : AEnglish)
    if (AText.find(text) != std::string_view::npos) return true;
  return false;
}

}  // namespace

bool IsVolumeFullError(int AErrno) { return AErrno == ENOSPC || AErrno == EDQUOT; }

bool IsVolumeReadOnlyError(int AErrno) { return AErrno == EROFS; }

bool IsVolumeNotAnsweringError(int AErrno) { return AErrno == ETIMEDOUT; }

bool IsVolumeFullText(std::string_view AText) {
  return HoldsErrorText(AText, {ENOSPC, EDQUOT}, {"No space left on device", "Disk quota exceeded"});
}

bool IsVolumeReadOnlyText(std::string_view AText) {
  return HoldsErrorText(AText, {EROFS}, {"Read-only file system"});
}

std::string_view VolumeWriteFailureMessage(int AErrno) {
  const std::string_view state = VolumeStateMessage(AErrno);
  return state.empty() ? cDataVolumeIOErrorMessage : state;
}

std::string_view VolumeStateMessage(int AErrno) {
  if (IsVolumeFullError(AErrno)) return cDataVolumeFullMessage;
  if (IsVolumeReadOnlyError(AErrno)) return cDataVolumeReadOnlyMessage;
  if (IsVolumeNotAnsweringError(AErrno)) return cDataVolumeNotAnsweringMessage;
  if (AErrno == ELOOP) return cDataFolderLinkMessage;
  return {};
}

std::string VolumeFailureTextOf(const std::exception& AFailure) {
  if (const auto* io = dynamic_cast<const EInOutError*>(&AFailure)) {
    const std::string_view state = VolumeStateMessage(io->ErrorCode);
    if (!state.empty()) return std::string(state);
  }
  const std::string_view text = AFailure.what();
  // The sentences themselves, passed on by a caller that had them already.
  for (std::string_view sentence :
       {cDataVolumeFullMessage, cDataVolumeReadOnlyMessage, cDataVolumeNotAnsweringMessage, cDataFolderLinkMessage,
        cDataVolumeIOErrorMessage})
    if (text.find(sentence) != std::string_view::npos) return std::string(sentence);
  if (IsVolumeFullText(text)) return std::string(cDataVolumeFullMessage);
  if (IsVolumeReadOnlyText(text)) return std::string(cDataVolumeReadOnlyMessage);
  return {};
}

namespace {

// The volumes that copy a block on write unless a file is marked otherwise.
constexpr long cBtrfsMagic = 0x9123683E;

// The file's attribute flags; false when the volume keeps none.
bool ReadFlags(int AFd, int& AFlags) { return ::ioctl(AFd, FS_IOC_GETFLAGS, &AFlags) == 0; }

int OpenForFlags(const std::string& APath) {
  // O_RDONLY is enough for the flags' ioctl, on a folder too; never through a link.
  return ::open(APath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
}

}  // namespace

bool OnCopyOnWriteVolume(int AHandle) {
  struct statfs fs {};
  return ::fstatfs(AHandle, &fs) == 0 && static_cast<long>(fs.f_type) == cBtrfsMagic;
}

bool VolumeKeepsRecordsAmongData(int AHandle) {
  if (!OnCopyOnWriteVolume(AHandle)) return false;
  // The volume's kinds of space: one for data and records alike where they are mixed.
  constexpr size_t cSlots = 16;
  alignas(btrfs_ioctl_space_args) unsigned char buffer[sizeof(btrfs_ioctl_space_args) +
                                                        cSlots * sizeof(btrfs_ioctl_space_info)] = {};
  auto* args = reinterpret_cast<btrfs_ioctl_space_args*>(buffer);
  args->space_slots = cSlots;
  if (::ioctl(AHandle, BTRFS_IOC_SPACE_INFO, args) != 0) return false;
  const uint64_t mixed = BTRFS_BLOCK_GROUP_DATA | BTRFS_BLOCK_GROUP_METADATA;
  for (uint64_t i = 0; i < args->total_spaces && i < cSlots; ++i)
    if ((args->spaces[i].flags & mixed) == mixed) return true;
  return false;
}

void StartVolumeCommit(int AHandle) {
  if (!OnCopyOnWriteVolume(AHandle)) return;
  __u64 transaction = 0;
  // A volume that refuses (none is known to) shows the space at its own next commit.
  (void)::ioctl(AHandle, BTRFS_IOC_START_SYNC, &transaction);
}

bool KeepWritesInPlace(int AHandle) {
  if (!OnCopyOnWriteVolume(AHandle)) return true;
  int flags = 0;
  if (!ReadFlags(AHandle, flags)) return false;
  if ((flags & FS_NOCOW_FL) != 0) return true;
  flags |= FS_NOCOW_FL;
  // The volume may take the call and leave a non-empty file as it was: read back.
  return ::ioctl(AHandle, FS_IOC_SETFLAGS, &flags) == 0 && ReadFlags(AHandle, flags) && (flags & FS_NOCOW_FL) != 0;
}

bool KeepWritesInPlace(const std::string& APath) {
  const int fd = OpenForFlags(APath);
  if (fd < 0) return false;
  const bool inPlace = KeepWritesInPlace(fd);
  ::close(fd);
  return inPlace;
}

bool WritesNeedNewSpace(const std::string& APath) {
  const int fd = OpenForFlags(APath);
  if (fd < 0) return false;
  int flags = 0;
  const bool needs = OnCopyOnWriteVolume(fd) && ReadFlags(fd, flags) && (flags & FS_NOCOW_FL) == 0;
  ::close(fd);
  return needs;
}

namespace {

struct TKeptVolumes {
  std::mutex Lock;
  std::vector<dev_t> Devices;
  std::atomic<int> Count{0};
};

TKeptVolumes& KeptVolumes() {
  static TKeptVolumes& kept = *new TKeptVolumes();
  return kept;
}

}  // namespace

void SetVolumeKeptForStore(dev_t ADevice, bool AKept) {
  TKeptVolumes& kept = KeptVolumes();
  std::lock_guard<std::mutex> guard(kept.Lock);
  const auto at = std::find(kept.Devices.begin(), kept.Devices.end(), ADevice);
  if (AKept && at == kept.Devices.end()) kept.Devices.push_back(ADevice);
  if (!AKept && at != kept.Devices.end()) kept.Devices.erase(at);
  kept.Count.store(static_cast<int>(kept.Devices.size()), std::memory_order_release);
}

bool AnyVolumeKeptForStore() { return KeptVolumes().Count.load(std::memory_order_acquire) != 0; }

bool VolumeKeptForStore(dev_t ADevice) {
  if (!AnyVolumeKeptForStore()) return false;
  TKeptVolumes& kept = KeptVolumes();
  std::lock_guard<std::mutex> guard(kept.Lock);
  return std::find(kept.Devices.begin(), kept.Devices.end(), ADevice) != kept.Devices.end();
}

bool TakeVolumeReserve(const std::string& APath, off_t ABytes) {
  const int fd = ::open(APath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  int result;
  do {
    result = ::fallocate(fd, 0, 0, ABytes);
  } while (result != 0 && errno == EINTR);
  const int error = errno;
  ::close(fd);
  errno = error;
  return result == 0;
}

void GiveBackVolumeReserve(const std::string& APath) {
  // Removed, not cut: a full copy-on-write volume may refuse to cut a file for want of room
  // for the records of the cut, and frees a removed file's blocks for the next write at once.
  struct stat st {};
  if (::lstat(APath.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(APath.c_str());
}

off_t VolumeReserveHeld(const std::string& APath) {
  struct stat st {};
  if (::lstat(APath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  // What is allocated, not the size alone: a file the volume could not fill counts for less.
  return std::min<off_t>(st.st_size, static_cast<off_t>(st.st_blocks) * 512);
}

}  // namespace quarn
