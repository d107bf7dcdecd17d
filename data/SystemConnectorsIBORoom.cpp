// The Firebird driver: room kept on the volume for the in-process engine's database file,
// and for its shared memory (the lock files; see SystemConnectorsIBO.h).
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
// into pages it has already stored never need new space: on a copy-on-write volume the
// store's folder and file are marked to be written in place (KeepWritesInPlace), else every
// overwrite would take a new block.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "base/SystemLog.h"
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
    // A file made by the engine in a folder without the in-place mark is marked while it is
    // empty; one that already holds pages on a copy-on-write volume can no longer be, and
    // the room taken ahead does not cover its overwrites: said once per file.
    if (::fstat(file.Fd, &st) == 0 && st.st_size == 0) KeepWritesInPlace(AFileName);
    if (WritesNeedNewSpace(AFileName))
      Logger().Warn("The database file " + AFileName +
                    " lies on a copy-on-write volume and is not written in place: when the volume is full, even "
                    "writes into its own pages fail. Copy it into a new file made in its folder (which is marked "
                    "to write its new files in place) while the server is stopped.");
  }
  if (::fstat(file.Fd, &st) != 0) return true;
  const bool volumeFull =
      file.ReservedEnd - st.st_size < cDatabaseFileRoomRefillBytes && TakeRoom(file, st.st_size);
  file.Short = volumeFull && file.ReservedEnd - st.st_size < cDatabaseFileRoomMinimumBytes;
  return !file.Short;
}

std::string EngineLockFolder() {
  const char* lock = std::getenv("FIREBIRD_LOCK");
  return lock && *lock ? std::string(lock) : std::string("/tmp/firebird");
}

namespace {

// One lock file as this process last allocated it.
struct TLockFile {
  int Fd = -1;
  dev_t Dev = 0;
  ino_t Ino = 0;
  off_t Allocated = 0;  // allocated from the start to here (past the file's end too)
};

struct TLockRoom {
  std::mutex Lock;
  std::map<std::string, TLockFile> Files;  // by path
  int64_t CheckedAtMs = 0;
  bool Short = false;
  bool Unsupported = false;
};

void Forget(TLockFile& AFile) {
  if (AFile.Fd >= 0) ::close(AFile.Fd);
  AFile = TLockFile{};
}

// Allocates the file's pages and its room past the end; false when the volume has no space
// for them.
bool AllocateLockFile(TLockFile& AFile, off_t ASize, bool& AUnsupported) {
  const off_t want = ASize + cEngineLockRoomBytes;
  if (AFile.Allocated >= want) return true;
  if (::fallocate(AFile.Fd, FALLOC_FL_KEEP_SIZE, 0, want) == 0) {
    AFile.Allocated = want;
    return true;
  }
  if (errno == EOPNOTSUPP || errno == ENOSYS) {
    AUnsupported = true;
    return true;
  }
  return !IsVolumeFullError(errno);
}

}  // namespace

bool EngineLockFilesHaveRoom(const std::string& AFolder) {
  static TLockRoom& room = *new TLockRoom();
  std::lock_guard<std::mutex> guard(room.Lock);
  const int64_t now = NowMs();
  if (room.Unsupported) return true;
  if (!room.Short && room.CheckedAtMs != 0 && now - room.CheckedAtMs < cDatabaseFileRoomCheckMs) return true;
  room.CheckedAtMs = now;
  bool full = false;
  bool lockTable = false;
  std::map<std::string, bool> seen;
  if (DIR* dir = ::opendir(AFolder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      // The engine's files are named "fb..." (fb_lock_..., fb_init, fb12_monitor_...,
      // fb12_trace); nothing else there is held open.
      if (std::strncmp(entry->d_name, "fb", 2) != 0) continue;
      const std::string path = AFolder + "/" + entry->d_name;
      struct stat named {};
      if (::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) continue;
      if (named.st_size == 0) continue;
      if (std::strncmp(entry->d_name, "fb_lock_", 8) == 0) lockTable = true;
      seen[path] = true;
      TLockFile& file = room.Files[path];
      // A file made again under the name is another file.
      if (file.Fd >= 0 && (file.Dev != named.st_dev || file.Ino != named.st_ino)) Forget(file);
      if (file.Fd < 0) {
        file.Fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (file.Fd < 0) continue;  // another account's: the engine of that account sees to it
        file.Dev = named.st_dev;
        file.Ino = named.st_ino;
      }
      struct stat st {};
      if (::fstat(file.Fd, &st) != 0) continue;
      // An empty file is a guard the engine locks, never mapped.
      if (st.st_size == 0) continue;
      if (!AllocateLockFile(file, st.st_size, room.Unsupported)) full = true;
    }
    ::closedir(dir);
  }
  // Files that are gone: their space is given back.
  for (auto it = room.Files.begin(); it != room.Files.end();) {
    if (seen.count(it->first)) {
      ++it;
      continue;
    }
    Forget(it->second);
    it = room.Files.erase(it);
  }
  if (room.Unsupported) return true;
  // No lock table yet: the engine makes it (and the others) at its first attachment, and
  // needs the room.
  if (!lockTable) {
    struct statvfs vfs {};
    if (::statvfs(AFolder.c_str(), &vfs) == 0 &&
        static_cast<off_t>(vfs.f_bavail) * static_cast<off_t>(vfs.f_frsize) < cEngineLockFolderMinimumBytes)
      full = true;
  }
  room.Short = full;
  return !full;
}

namespace ibo_internal {

void EnsureEngineLockRoom() {
  const std::string folder = EngineLockFolder();
  if (EngineLockFilesHaveRoom(folder)) return;
  EFirebirdError error("The database engine's shared memory in " + folder + " has no room: " + std::strerror(ENOSPC), 0,
                       0, {});
  error.EngineMemoryFull = true;
  error.SystemError = ENOSPC;
  throw error;
}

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
