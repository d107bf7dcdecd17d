// The Firebird driver: room kept on the volume for the in-process engine's database file.
//
// The engine takes pages at the end of its file as the database grows and writes them out
// later: when another attachment needs them (each attachment keeps pages of its own, so a
// page changes hands through the file) or when its cache makes room. On a full volume such
// a late write fails, and a page the engine already counts as written reads back empty in
// every other attachment ("wrong page type ... found purposely undefined"), with the rows
// that were on it, for good. So the file's growth is given room ahead of it: space is
// allocated past its end (its size unchanged), where the engine's later writes land without
// asking the volume for more, and a statement that may write is refused with the volume's
// sentence while that room is short and the volume has none to give. The engine's writes
// into pages it has already stored never need new space.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "base/VolumeFull.h"
#include "data/StoreUpkeep.h"
#include "data/SystemConnectorsIBO.h"
#include "data/SystemConnectorsIBOInternal.h"

namespace quarn {

namespace {

// One database file's room: what this process has allocated past the file's end.
struct TFileRoom {
  int Fd = -1;
  bool Unsupported = false;   // the volume allocates nothing ahead (EOPNOTSUPP): never refused
  off_t ReservedEnd = 0;      // the end of what was allocated, as last taken
  int64_t CheckedAtMs = 0;
  bool Short = false;         // the room was short and could not be taken at the last check
};

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Allocates room past AFile's end: the whole target, else the most of it the volume gives.
// True when the volume refused some of it for want of space.
bool TakeRoom(TFileRoom& AFile, off_t ASize) {
  for (off_t want = cDatabaseFileRoomBytes; want >= cDatabaseFileRoomStepBytes; want /= 2) {
    if (::fallocate(AFile.Fd, FALLOC_FL_KEEP_SIZE, ASize, want) == 0) {
      AFile.ReservedEnd = std::max(AFile.ReservedEnd, ASize + want);
      return want < cDatabaseFileRoomBytes;
    }
    if (errno == EOPNOTSUPP || errno == ENOSYS) {
      AFile.Unsupported = true;
      return false;
    }
    // A read-only volume, a failing disk: the engine says so itself.
    if (!IsVolumeFullError(errno)) return false;
  }
  return true;
}

}  // namespace

bool DatabaseFileHasRoom(const std::string& AFileName) {
  static std::mutex lock;
  static std::map<std::string, TFileRoom>& files = *new std::map<std::string, TFileRoom>();
  std::lock_guard<std::mutex> guard(lock);
  TFileRoom& file = files[AFileName];
  const int64_t now = NowMs();
  // Room found is taken for granted a moment; room lacking is looked for again each time,
  // so that writes go on as soon as space is freed.
  if (!file.Short && file.CheckedAtMs != 0 && now - file.CheckedAtMs < cDatabaseFileRoomCheckMs) return true;
  if (file.Unsupported) return true;
  file.CheckedAtMs = now;
  file.Short = false;
  // The file under the name now: a store made again in its place is another file, and the
  // room of one that is gone is given back.
  struct stat named {}, st {};
  const bool exists = ::stat(AFileName.c_str(), &named) == 0;
  if (file.Fd >= 0 && (!exists || ::fstat(file.Fd, &st) != 0 || st.st_ino != named.st_ino || st.st_dev != named.st_dev)) {
    ::close(file.Fd);
    file = TFileRoom{};
    file.CheckedAtMs = now;
  }
  if (!exists) return true;  // the engine reports what keeps it from its file
  if (file.Fd < 0) {
    file.Fd = ::open(AFileName.c_str(), O_RDWR | O_CLOEXEC);
    if (file.Fd < 0) return true;
  }
  if (::fstat(file.Fd, &st) != 0) return true;
  const bool volumeFull =
      file.ReservedEnd - st.st_size < cDatabaseFileRoomRefillBytes && TakeRoom(file, st.st_size);
  file.Short = volumeFull && file.ReservedEnd - st.st_size < cDatabaseFileRoomMinimumBytes;
  return !file.Short;
}

namespace ibo_internal {

void EnsureRoomToWrite(const TFBAttachment& AAttachment) {
  if (!AAttachment.Local || !AAttachment.Connection) return;
  const std::string& file = AAttachment.Connection->DatabaseName();
  if (DatabaseFileHasRoom(file)) return;
  StoreUpkeep().NoteVolumeFull(std::chrono::steady_clock::now());
  // Whatever else works on the store (another process without this room) may have met the
  // full volume: the engine is probed as after a fault of its own.
  const TDatabaseServiceConnector& settings = *AAttachment.Connection->DBServiceConnector;
  NoteFirebirdEngineFault({file, settings.DBUserID, settings.DBPassword, settings.DBCharSet});
  EFirebirdError error("The volume of " + file + " has no room for the database to grow: " + std::strerror(ENOSPC), 0,
                       0, {});
  error.VolumeFull = true;
  error.SystemError = ENOSPC;
  throw error;
}

}  // namespace ibo_internal

}  // namespace quarn
