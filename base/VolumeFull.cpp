#include "base/VolumeFull.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace quarn {

bool IsVolumeFullError(int AErrno) { return AErrno == ENOSPC || AErrno == EDQUOT; }

bool IsVolumeFullText(std::string_view AText) {
  // The system's own texts, and the fixed English ones for a text made under another locale
  // of the C library.
  for (int error : {ENOSPC, EDQUOT})
    if (AText.find(std::strerror(error)) != std::string_view::npos) return true;
  for (std::string_view text : {"No space left on device", "Disk quota exceeded"})
    if (AText.find(text) != std::string_view::npos) return true;
  return false;
}

}  // namespace quarn
