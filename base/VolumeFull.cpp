#include "base/VolumeFull.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <string>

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
       {cDataVolumeFullMessage, cDataVolumeReadOnlyMessage, cDataFolderLinkMessage, cDataVolumeIOErrorMessage})
    if (text.find(sentence) != std::string_view::npos) return std::string(sentence);
  if (IsVolumeFullText(text)) return std::string(cDataVolumeFullMessage);
  if (IsVolumeReadOnlyText(text)) return std::string(cDataVolumeReadOnlyMessage);
  return {};
}

namespace {

// The volumes that copy a block on write unless a file is marked otherwise.
constexpr long cBtrfsMagic = 0x9123683E;

bool OnCopyOnWriteVolume(int AFd) {
  struct statfs fs {};
  return ::fstatfs(AFd, &fs) == 0 && static_cast<long>(fs.f_type) == cBtrfsMagic;
}

// The file's attribute flags; false when the volume keeps none.
bool ReadFlags(int AFd, int& AFlags) { return ::ioctl(AFd, FS_IOC_GETFLAGS, &AFlags) == 0; }

int OpenForFlags(const std::string& APath) {
  // O_RDONLY is enough for the flags' ioctl, on a folder too; never through a link.
  return ::open(APath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
}

}  // namespace

bool KeepWritesInPlace(const std::string& APath) {
  const int fd = OpenForFlags(APath);
  if (fd < 0) return false;
  bool inPlace = true;
  if (OnCopyOnWriteVolume(fd)) {
    int flags = 0;
    inPlace = ReadFlags(fd, flags);
    if (inPlace && (flags & FS_NOCOW_FL) == 0) {
      flags |= FS_NOCOW_FL;
      // The volume may take the call and leave a non-empty file as it was: read back.
      inPlace = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0 && ReadFlags(fd, flags) && (flags & FS_NOCOW_FL) != 0;
    }
  }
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

}  // namespace quarn
