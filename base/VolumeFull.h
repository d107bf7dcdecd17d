// A full volume. When the volume that holds the data folder (the store, the stored files,
// the caches) is full, every write fails; the client is told so in one sentence of its own
// instead of the engine's or the system's text, which names files of the server.
#pragma once

#include <string_view>

namespace quarn {

inline constexpr std::string_view cDataVolumeFullMessage =
    "The data volume is full: nothing more can be stored until space is freed on it.";

// Whether the error number is that of a full volume (ENOSPC, EDQUOT).
bool IsVolumeFullError(int AErrno);
// Whether a failure's text tells of a full volume: it holds the system's text of ENOSPC or
// EDQUOT ("No space left on device", "Disk quota exceeded"), however the engine or library
// wrapped it.
bool IsVolumeFullText(std::string_view AText);

}  // namespace quarn
