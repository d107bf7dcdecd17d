#include "base/VolumeFull.h"

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <string>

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
  if (IsVolumeFullError(AErrno)) return cDataVolumeFullMessage;
  if (IsVolumeReadOnlyError(AErrno)) return cDataVolumeReadOnlyMessage;
  return cDataVolumeIOErrorMessage;
}

}  // namespace quarn
