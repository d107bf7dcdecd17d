#include "base/VolumeFull.h"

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
  if (IsVolumeFullError(AErrno)) return cDataVolumeFullMessage;
  if (IsVolumeReadOnlyError(AErrno)) return cDataVolumeReadOnlyMessage;
  return cDataVolumeIOErrorMessage;
}

std::string_view VolumeStateMessage(int AErrno) {
  if (IsVolumeFullError(AErrno)) return cDataVolumeFullMessage;
  if (IsVolumeReadOnlyError(AErrno)) return cDataVolumeReadOnlyMessage;
  return {};
}

std::string VolumeFailureTextOf(const std::exception& AFailure) {
  if (const auto* io = dynamic_cast<const EInOutError*>(&AFailure)) {
    const std::string_view state = VolumeStateMessage(io->ErrorCode);
    if (!state.empty()) return std::string(state);
  }
  const std::string_view text = AFailure.what();
  // The sentences themselves, passed on by a caller that had them already.
  for (std::string_view sentence : {cDataVolumeFullMessage, cDataVolumeReadOnlyMessage, cDataVolumeIOErrorMessage})
    if (text.find(sentence) != std::string_view::npos) return std::string(sentence);
  if (IsVolumeFullText(text)) return std::string(cDataVolumeFullMessage);
  if (IsVolumeReadOnlyText(text)) return std::string(cDataVolumeReadOnlyMessage);
  return {};
}

}  // namespace quarn
