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
// overwrite would take a new block. A store found there unmarked (made before the mark, or
// moved there) is copied into a marked file before this process's first attachment to it,
// while no process has it open (EnsureWrittenInPlace); else the attachment is refused with
// the reason. Even marked, its writes ask such a volume for room for the records of its
// blocks, which a small volume keeps in the same space as the data: the store keeps a reserve
// on such a volume, given back to it while it is full, and meanwhile every write of the
// server's is refused (KeepVolumeReserve).
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "base/StoredFile.h"
#include "base/SystemExt.h"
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
  bool KeepsReserve = false;  // on a volume whose records share the data's space (see KeepVolumeReserve)
  bool NoReserve = false;     // the reserve could not be made (not for want of space)
  bool Kept = false;          // the reserve is given back: the volume's space is the store's
  int64_t CommitStartedAtMs = 0;  // when the volume was last made to commit (see KeepVolumeReserve)
  dev_t Device = 0;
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

// The store's reserve on a copy-on-write volume whose records share the data's space (see
// SetVolumeKeptForStore; such a volume counts what is freed at once): taken while the volume
// has room for it and cStoreVolumeRetakeBytes more, given back once the volume has less than
// cStoreVolumeLowBytes free. True
// while it is whole and the volume has room; false while its space is given to the store,
// which is then refused every write.
off_t VolumeFree(const TFileRoom& AFile) {
  struct statvfs vfs {};
  if (::fstatvfs(AFile.Fd, &vfs) != 0) return std::numeric_limits<off_t>::max();
  return static_cast<off_t>(vfs.f_bavail) * static_cast<off_t>(vfs.f_frsize);
}

bool KeepVolumeReserve(TFileRoom& AFile, const std::string& AFileName) {
  if (AFile.NoReserve) return true;
  const off_t free = VolumeFree(AFile);
  const std::string reserve = IncludeTrailingPathDelimiter(ExtractFileDir(AFileName)) + std::string(cStoreVolumeReserveName);
  const off_t held = VolumeReserveHeld(reserve);
  bool whole = held >= cStoreVolumeReserveBytes;
  if (whole && free < cStoreVolumeLowBytes) {
    GiveBackVolumeReserve(reserve);
    whole = false;
  } else if (!whole && free >= cStoreVolumeReserveBytes - held + cStoreVolumeRetakeBytes) {
    whole = TakeVolumeReserve(reserve, cStoreVolumeReserveBytes);
    if (!whole && !IsVolumeFullError(errno)) {
      // A folder this account cannot write into, say: the store goes on without a reserve.
      Logger().Warn("The reserve " + reserve + " of the database file on its copy-on-write volume cannot be made (" +
                    std::strerror(errno) + "): when the volume is full, the engine's writes may fail");
      AFile.NoReserve = true;
      whole = true;
    }
  } else if (!whole) {
    // Short of room for it: space freed by removing files meanwhile shows only once the volume
    // has committed, which it does on its own only every so often; until then every write
    // would be refused. The commit is started, not waited for: a later check sees the space.
    const int64_t now = NowMs();
    if (AFile.CommitStartedAtMs == 0 || now - AFile.CommitStartedAtMs >= cStoreVolumeCommitMs) {
      AFile.CommitStartedAtMs = now;
      StartVolumeCommit(AFile.Fd);
    }
  }
  // Said while the log may still write on the volume.
  if (AFile.Kept && whole) SetVolumeKeptForStore(AFile.Device, false);
  if (AFile.Kept == whole) {
    if (whole)
      Logger().Info("The data volume of " + AFileName + " has room again: the store's reserve is taken again and "
                    "writes go on");
    else
      Logger().Warn("The data volume of " + AFileName + " is full: the store's reserve (" +
                    std::to_string(cStoreVolumeReserveBytes >> 20) + " MiB in " + reserve +
                    ") is given back for the database engine's own writes, and writes are refused until space is "
                    "freed");
  }
  AFile.Kept = !whole;
  SetVolumeKeptForStore(AFile.Device, AFile.Kept);
  return whole;
}

// Whether the volume of a file that keeps a reserve has just filled: its reserve is to be
// given back before the engine writes again.
bool ReserveDue(const TFileRoom& AFile) {
  return AFile.KeepsReserve && AFile.Fd >= 0 && !AFile.Kept && !AFile.NoReserve && VolumeFree(AFile) < cStoreVolumeLowBytes;
}

struct TFileRooms {
  std::mutex Lock;
  std::map<std::string, TFileRoom> Files;
  // How many of them keep a reserve: none, and the engine's calls that only read look at
  // nothing (WatchStoreVolume).
  std::atomic<int> Reserving{0};
};

TFileRooms& FileRooms() {
  static TFileRooms& rooms = *new TFileRooms();
  return rooms;
}

}  // namespace

bool DatabaseFileHasRoom(const std::string& AFileName) {
  TFileRooms& rooms = FileRooms();
  std::lock_guard<std::mutex> guard(rooms.Lock);
  TFileRoom& file = rooms.Files[AFileName];
  const int64_t now = NowMs();
  // Room found is taken for granted a moment; room lacking is looked for again each time,
  // so that writes go on as soon as space is freed. A volume that has just filled is looked
  // at whenever the room was last.
  if (!file.Short && file.CheckedAtMs != 0 && now - file.CheckedAtMs < cDatabaseFileRoomCheckMs &&
      !ReserveDue(file))
    return true;
  if (file.Unsupported) return true;
  file.CheckedAtMs = now;
  file.Short = false;
  // The file under the name now: a store made again in its place is another file, and the
  // room of one that is gone is given back.
  struct stat named {}, st {};
  const bool exists = ::stat(AFileName.c_str(), &named) == 0;
  if (file.Fd >= 0 && (!exists || ::fstat(file.Fd, &st) != 0 || st.st_ino != named.st_ino || st.st_dev != named.st_dev)) {
    ::close(file.Fd);
    if (file.KeepsReserve) --rooms.Reserving;
    file = TFileRoom{};
    file.CheckedAtMs = now;
  }
  if (!exists) return true;  // the engine reports what keeps it from its file
  if (file.Fd < 0) {
    file.Fd = ::open(AFileName.c_str(), O_RDWR | O_CLOEXEC);
    if (file.Fd < 0) return true;
    // A file made by the engine in a folder without the in-place mark is marked while it is
    // empty (one found with pages was copied into a marked file before it was attached).
    if (::fstat(file.Fd, &st) == 0 && st.st_size == 0) KeepWritesInPlace(file.Fd);
    file.KeepsReserve = VolumeKeepsRecordsAmongData(file.Fd);
    if (file.KeepsReserve) ++rooms.Reserving;
    file.Device = named.st_dev;
  }
  if (::fstat(file.Fd, &st) != 0) return true;
  // While the reserve is given back, no room is taken ahead either: what the volume has left
  // is for the engine's writes into what it holds.
  if (file.KeepsReserve && !KeepVolumeReserve(file, AFileName)) {
    file.Short = true;
    return false;
  }
  const bool volumeFull =
      file.ReservedEnd - st.st_size < cDatabaseFileRoomRefillBytes && TakeRoom(file, st.st_size);
  file.Short = volumeFull && file.ReservedEnd - st.st_size < cDatabaseFileRoomMinimumBytes;
  return !file.Short;
}

namespace {

// The database files this process found written in place (or on a volume without copy on
// write), as the file each name led to then.
struct TInPlaceFiles {
  std::mutex Lock;
  std::map<std::string, std::pair<dev_t, ino_t>> Files;
};

[[noreturn]] void RefuseNotInPlace(const std::string& AFileName, const std::string& AReason) {
  EFirebirdError error("The database file " + AFileName +
                           " lies on a copy-on-write volume and is not written in place: on a full volume the "
                           "engine's writes into its own pages would fail and damage it. It is copied into a file "
                           "written in place at the start while no process has it open, but " +
                           AReason + " (docs/running.md, \"The store on a copy-on-write volume\", says how to copy it by hand).",
                       0, 0, {});
  error.SystemError = ENOTSUP;
  throw error;
}

// Copies the store AFileName (open as AHandle) into a file written in place, while this
// process alone has it: the engine holds a lock (flock) on its database file in every process
// that has it open, and one that comes while the copy is made finds the lock taken here and
// fails its attachment. The old file stays until the copy is whole and flushed.
void CopyIntoFileWrittenInPlace(const std::string& AFileName, int AHandle) {
  if (::flock(AHandle, LOCK_EX | LOCK_NB) != 0)
    RefuseNotInPlace(AFileName, "another process has it open now (a server or a tool on this store): the next start "
                                "after it has let it go copies it");
  // A link leads to the file that is copied; the link stays.
  char* real = ::realpath(AFileName.c_str(), nullptr);
  if (!real) RefuseNotInPlace(AFileName, std::string("its path cannot be resolved: ") + std::strerror(errno));
  const std::string path = real;
  std::free(real);
  // What a copy cut short left (a process killed while it copied): no process copies now.
  RemoveWorkFilesLeft(ExtractFileDir(path), 0, ExtractFileName(path));
  struct stat st {};
  const off_t size = ::fstat(AHandle, &st) == 0 ? st.st_size : 0;
  Logger().Info("---- The database file " + path + " lies on a copy-on-write volume and is not written in place: "
                "copying it (" + std::to_string((size + (1 << 20) - 1) >> 20) + " MiB) into a file written in place");
  const auto began = std::chrono::steady_clock::now();
  try {
    ReplaceWithCopyWrittenInPlace(path, AHandle);
  } catch (const EInOutError& e) {
    if (IsVolumeFullError(e.ErrorCode))
      RefuseNotInPlace(AFileName, "its volume has no room for the copy (" + std::to_string((size >> 20) + 1) +
                                      " MiB): free that much space on it and start again");
    RefuseNotInPlace(AFileName, "the copy failed (" + std::string(e.what()) + "; the application's log has the "
                                "system's reason)");
  } catch (const std::exception& e) {
    RefuseNotInPlace(AFileName, "the copy failed (" + std::string(e.what()) + ")");
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  Logger().Info("---- The database file " + path + " is written in place now (copied in " +
                std::to_string(took.count()) + " ms)");
}

}  // namespace

void EnsureWrittenInPlace(const std::string& AFileName) {
  static TInPlaceFiles& known = *new TInPlaceFiles();
  // One check at a time: an attachment of another thread waits until the file is copied.
  std::lock_guard<std::mutex> guard(known.Lock);
  struct stat named {};
  // A name that leads to no file: the engine reports what it meets.
  if (::stat(AFileName.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return;
  const auto found = known.Files.find(AFileName);
  if (found != known.Files.end() && found->second == std::pair{named.st_dev, named.st_ino}) return;
  const int fd = ::open(AFileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct TClose {
    int Fd;
    ~TClose() { ::close(Fd); }  // lets the lock go
  } close{fd};
  // Marked already, marked now (while it is empty), or on a volume that writes in place.
  if (!KeepWritesInPlace(fd)) {
    CopyIntoFileWrittenInPlace(AFileName, fd);
    if (::stat(AFileName.c_str(), &named) != 0) return;
  }
  known.Files[AFileName] = {named.st_dev, named.st_ino};
}

void WatchDatabaseFileVolume(const std::string& AFileName) {
  TFileRooms& rooms = FileRooms();
  if (rooms.Reserving.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard<std::mutex> guard(rooms.Lock);
  const auto found = rooms.Files.find(AFileName);
  if (found == rooms.Files.end() || !ReserveDue(found->second)) return;
  TFileRoom& file = found->second;
  KeepVolumeReserve(file, AFileName);
  // The next write looks at the volume again.
  file.Short = file.Kept;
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

void WatchStoreVolume(const TFBAttachment& AAttachment) {
  if (AAttachment.Local && AAttachment.Connection) WatchDatabaseFileVolume(AAttachment.Connection->DatabaseName());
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
