#include "base/StoredFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/CommonUtils.h"
#include "base/SystemExt.h"
#include "base/SystemLog.h"
#include "base/VolumeFull.h"

namespace quarn {

void RaiseStoredFileFailure(std::string_view AWhat, const std::string& AFileName, int AErrno) {
  std::string reason = std::strerror(AErrno);
  if (IsVolumeNotAnsweringError(AErrno)) reason = "its volume does not answer (" + reason + ")";
  Logger().Error("%s %s failed: %s", {AWhat, LogSafeText(AFileName, 1024), reason}, "StoredFile");
  throw EInOutError(std::string(VolumeWriteFailureMessage(AErrno)), AErrno);
}

namespace {

// ---------------------------------------------------------------------------------------
// Calls the volume holds (see the header). Each call of the unit that may be held takes a
// slot for as long as it runs: when it began, and its volume (the device number + 1; 0 for
// none). No lock: a slot is claimed by its time, and a call that finds every slot taken is
// not counted.

struct THeldCallSlot {
  std::atomic<int64_t> SinceMs{0};  // 0: free; -1: being claimed
  std::atomic<uint64_t> Volume{0};
};
constexpr size_t cHeldCallSlots = 256;
THeldCallSlot gHeldCalls[cHeldCallSlots];
// The slots below this one were claimed at least once: only they are looked at.
std::atomic<size_t> gHeldCallSlotsUsed{0};
std::atomic<int64_t> gVolumeAnswerBoundMs{int64_t{cVolumeAnswerSeconds} * 1000};

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint64_t VolumeOf(const struct stat& AStat) {
  return S_ISREG(AStat.st_mode) || S_ISDIR(AStat.st_mode) ? static_cast<uint64_t>(AStat.st_dev) + 1 : 0;
}
// The volume of a regular file or folder the descriptor names (0 for anything else: a pipe or
// a socket is no volume's).
uint64_t VolumeOfHandle(int AHandle) {
  struct stat st {};
  return ::fstat(AHandle, &st) == 0 ? VolumeOf(st) : 0;
}
// The volume of the folder that holds AFileName.
uint64_t VolumeOfFolderOf(const std::string& AFileName) {
  const std::string folder = ExtractFileDir(AFileName);
  struct stat st {};
  return ::stat(folder.empty() ? "." : folder.c_str(), &st) == 0 ? VolumeOf(st) : 0;
}

// Whether a call of the unit on AVolume has been held for the bound.
bool VolumeHoldsACall(uint64_t AVolume) {
  if (AVolume == 0) return false;
  const int64_t now = SteadyMs();
  const int64_t bound = gVolumeAnswerBoundMs.load(std::memory_order_relaxed);
  const size_t used = std::min(gHeldCallSlotsUsed.load(), cHeldCallSlots);
  for (size_t i = 0; i < used; ++i) {
    const int64_t since = gHeldCalls[i].SinceMs.load();
    if (since > 0 && gHeldCalls[i].Volume.load() == AVolume && now - since >= bound) return true;
  }
  return false;
}

// A call of the unit on AVolume, counted while it lives.
class TVolumeCall {
 public:
  explicit TVolumeCall(uint64_t AVolume) {
    if (AVolume == 0) return;
    // Each thread begins at a slot of its own, so that threads seldom try the same ones.
    static std::atomic<size_t> threads{0};
    thread_local const size_t first = threads.fetch_add(1) % cHeldCallSlots;
    for (size_t n = 0; n < cHeldCallSlots; ++n) {
      const size_t i = (first + n) % cHeldCallSlots;
      int64_t free = 0;
      if (!gHeldCalls[i].SinceMs.compare_exchange_strong(free, -1)) continue;
      gHeldCalls[i].Volume.store(AVolume);
      gHeldCalls[i].SinceMs.store(std::max<int64_t>(SteadyMs(), 1));
      size_t used = gHeldCallSlotsUsed.load();
      while (used < i + 1 && !gHeldCallSlotsUsed.compare_exchange_weak(used, i + 1)) {
      }
      FSlot = &gHeldCalls[i];
      return;
    }
  }
  ~TVolumeCall() {
    if (FSlot) FSlot->SinceMs.store(0);
  }
  TVolumeCall(const TVolumeCall&) = delete;
  TVolumeCall& operator=(const TVolumeCall&) = delete;

 private:
  THeldCallSlot* FSlot = nullptr;
};

}  // namespace

void SetVolumeAnswerBound(std::chrono::milliseconds ABound) {
  gVolumeAnswerBoundMs.store(ABound.count() < 0 ? int64_t{cVolumeAnswerSeconds} * 1000 : ABound.count());
}

namespace {

// WriteAll; ARefuse: refused, with nothing written, while the file's volume does not answer.
bool WriteAllOf(int AHandle, const void* ABuffer, size_t ACount, size_t* AWritten, bool ARefuse) {
  const char* at = static_cast<const char*>(ABuffer);
  size_t done = 0;
  bool ok = true;
  const uint64_t volume = ACount > 0 ? VolumeOfHandle(AHandle) : 0;
  if (ARefuse && VolumeHoldsACall(volume)) {
    if (AWritten) *AWritten = 0;
    errno = ETIMEDOUT;
    return false;
  }
  const TVolumeCall call(volume);
  while (done < ACount) {
    const ssize_t n = ::write(AHandle, at + done, ACount - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that moves nothing has no reason of its own: the volume had no room.
      if (n == 0) errno = ENOSPC;
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (AWritten) *AWritten = done;
  return ok;
}

}  // namespace

bool WriteAll(int AHandle, const void* ABuffer, size_t ACount, size_t* AWritten) {
  return WriteAllOf(AHandle, ABuffer, ACount, AWritten, true);
}

void WriteAllOrRaise(int AHandle, const void* ABuffer, size_t ACount, const std::string& AFileName) {
  if (!WriteAll(AHandle, ABuffer, ACount)) RaiseStoredFileFailure("Writing", AFileName, errno);
}

int OpenUnnamedFile(const std::string& AFolder) {
  // The volume of the folder, or of the nearest one above it that is there (the folder is
  // made first, and a volume that does not answer would hold that too).
  uint64_t volume = 0;
  for (std::filesystem::path folder = AFolder + "/"; volume == 0 && !folder.empty(); folder = folder.parent_path()) {
    volume = VolumeOfFolderOf(folder.string());
    if (folder == folder.parent_path()) break;
  }
  if (VolumeHoldsACall(volume)) {
    errno = ETIMEDOUT;
    return -1;
  }
  const TVolumeCall call(volume);
  std::error_code ec;
  if (std::filesystem::create_directories(AFolder, ec)) ::chmod(AFolder.c_str(), 0700);
  int fd = ::open(AFolder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // A file system without unnamed files: a named one, unlinked at once.
  std::string name = AFolder + "/body-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

std::unique_ptr<TStoredFileStream> TStoredFileStream::Unnamed(const std::string& AFolder) {
  const int fd = OpenUnnamedFile(AFolder);
  if (fd < 0) RaiseStoredFileFailure("Creating a file in", AFolder, errno);
  std::unique_ptr<TStoredFileStream> stream(new TStoredFileStream());
  stream->FHandle = fd;
  stream->FOwnsHandle = true;
  stream->FFileName = AFolder + "/(unnamed)";
  // There is no name to remove.
  stream->FCommitted = true;
  stream->FUnnamed = true;
  return stream;
}

TStoredFileStream::TStoredFileStream(std::string AFileName, mode_t AMode) : FFileName(std::move(AFileName)) {
  FOwnsHandle = true;
  const uint64_t volume = VolumeOfFolderOf(FFileName);
  if (VolumeHoldsACall(volume)) {
    // Nothing was made: there is nothing of ours to remove.
    FCommitted = true;
    RaiseStoredFileFailure("Creating", FFileName, ETIMEDOUT);
  }
  const TVolumeCall call(volume);
  int fd;
  do {
    fd = ::open(FFileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, AMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Nothing was made: there is nothing of ours to remove.
    FCommitted = true;
    RaiseStoredFileFailure("Creating", FFileName, errno);
  }
  FHandle = fd;
}

TStoredFileStream::~TStoredFileStream() {
  if (FCommitted) return;
  const TVolumeCall call(VolumeOfFolderOf(FFileName));
  ::unlink(FFileName.c_str());
}

namespace {

// A write onto a volume whose free space is kept for the store's engine (VolumeKeptForStore)
// is refused as on a full volume, before it takes any of that space.
void RefuseWhileVolumeKeptForStore(int AHandle, const std::string& AFileName) {
  if (!AnyVolumeKeptForStore()) return;
  struct stat st {};
  if (::fstat(AHandle, &st) != 0 || !VolumeKeptForStore(st.st_dev)) return;
  Logger().Warn("Writing " + LogSafeText(AFileName, 1024) +
                    " refused: the data volume is full, and what it has left is kept for the store's own writes",
                "StoredFile");
  throw EInOutError(std::string(cDataVolumeFullMessage), ENOSPC);
}

}  // namespace

int64_t TStoredFileStream::Write(const void* ABuffer, int64_t ACount) {
  if (ACount <= 0) return 0;
  RefuseWhileVolumeKeptForStore(FHandle, FFileName);
  // A file of a name is not refused half way: its removal would be held as the write is.
  if (!WriteAllOf(FHandle, ABuffer, static_cast<size_t>(ACount), nullptr, FUnnamed))
    RaiseStoredFileFailure("Writing", FFileName, errno);
  FWritten += ACount;
  return ACount;
}

void TStoredFileStream::Close() {
  const int fd = FHandle;
  FHandle = -1;
  // A close interrupted by a signal has closed the descriptor all the same.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) RaiseStoredFileFailure("Closing", FFileName, errno);
  FCommitted = true;
}

namespace {

// A rename into AFileName's folder is durable once the folder is flushed; raises as the
// unit does.
void FlushFolderOf(const std::string& AFileName) {
  const std::string folder = ExtractFileDir(AFileName);
  const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) RaiseStoredFileFailure("Opening the folder of", AFileName, errno);
  int r;
  do {
    r = ::fsync(dir);
  } while (r != 0 && errno == EINTR);
  const int error = errno;
  ::close(dir);
  // A folder that cannot be flushed at all (EINVAL) holds the rename as the system keeps it.
  if (r != 0 && error != EINVAL) RaiseStoredFileFailure("Flushing the folder of", AFileName, error);
}

}  // namespace

void TStoredFileStream::Commit(int64_t AExpectedSize) {
  // A flush is not counted among the calls a volume holds: it takes as long as the file is
  // large on a slow disk, and a frozen volume, which holds every write, has nothing to flush.
  int r;
  do {
    r = ::fsync(FHandle);
  } while (r != 0 && errno == EINTR);
  // A file that cannot be flushed at all (EINVAL: a special file) still holds what was
  // written; any other failure of the flush is a failure of the write.
  if (r != 0 && errno != EINVAL) RaiseStoredFileFailure("Flushing", FFileName, errno);
  struct stat st;
  if (::fstat(FHandle, &st) != 0) RaiseStoredFileFailure("Checking", FFileName, errno);
  const int64_t expected = AExpectedSize < 0 ? FWritten : AExpectedSize;
  if (st.st_size != FWritten || st.st_size != expected) {
    Logger().Error("%s holds %d bytes where %d were written and %d expected",
                   {LogSafeText(FFileName, 1024), static_cast<long long>(st.st_size),
                    static_cast<long long>(FWritten), static_cast<long long>(expected)},
                   "StoredFile");
    throw EInOutError(std::string(cDataVolumeIOErrorMessage), EIO);
  }
  FCommitted = true;
}

namespace {

constexpr std::string_view cWorkMark = ".quarn-";
constexpr std::string_view cWorkEnd = ".tmp";
constexpr size_t cWorkRandomLength = 16;
constexpr size_t cLongestName = 255;

}  // namespace

std::string WorkFileNameBeside(const std::string& ATarget) {
  const std::string folder = ExtractFileDir(ATarget);
  const std::string base = folder.empty() ? std::string() : folder + "/";
  const std::string name = ExtractFileName(ATarget);
  const std::string random = GenerateRandomString(static_cast<int>(cWorkRandomLength));
  const size_t length = 1 + name.size() + cWorkMark.size() + cWorkRandomLength + cWorkEnd.size();
  if (!name.empty() && length <= cLongestName)
    return base + "." + name + std::string(cWorkMark) + random + std::string(cWorkEnd);
  return base + std::string(cWorkMark) + random + std::string(cWorkEnd);
}

bool IsWorkFileName(std::string_view AName, std::string_view ATargetName) {
  const size_t tail = cWorkMark.size() + cWorkRandomLength + cWorkEnd.size();
  if (AName.size() < tail || !AName.ends_with(cWorkEnd)) return false;
  const std::string_view mark = AName.substr(AName.size() - tail, cWorkMark.size());
  const std::string_view random = AName.substr(AName.size() - tail + cWorkMark.size(), cWorkRandomLength);
  if (mark != cWorkMark) return false;
  for (char c : random)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  const std::string_view head = AName.substr(0, AName.size() - tail);
  if (!ATargetName.empty()) return head.size() == ATargetName.size() + 1 && head[0] == '.' && head.substr(1) == ATargetName;
  return head.empty() || (head.size() >= 2 && head[0] == '.');
}

int RemoveWorkFilesLeft(const std::string& AFolder, int64_t AMinAgeSeconds, std::string_view ATargetName) {
  namespace fs = std::filesystem;
  int removed = 0;
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(AFolder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code entry;
    if (!IsWorkFileName(name, ATargetName) || !it->is_regular_file(entry) || entry) continue;
    if (AMinAgeSeconds > 0) {
      const auto written = it->last_write_time(entry);
      if (entry || now - written < std::chrono::seconds(AMinAgeSeconds)) continue;
    }
    if (fs::remove(it->path(), entry)) {
      ++removed;
      Logger().Info("---- Removed a work file that a stopped process left: " + LogSafeText(it->path().string(), 1024));
    }
  }
  return removed;
}

TReplacedFileStream::TReplacedFileStream(std::string ATarget, mode_t AMode) : FTarget(std::move(ATarget)) {
  FOwnsHandle = true;
  const uint64_t volume = VolumeOfFolderOf(FTarget);
  if (VolumeHoldsACall(volume)) {
    FCommitted = true;
    RaiseStoredFileFailure("Creating a file beside", FTarget, ETIMEDOUT);
  }
  const TVolumeCall call(volume);
  // A name the folder holds no file of (WorkFileNameBeside).
  int fd = -1;
  int error = EEXIST;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    FFileName = WorkFileNameBeside(FTarget);
    fd = ::open(FFileName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, AMode);
    if (fd < 0) error = errno;
    if (fd < 0 && error != EEXIST && error != EINTR) break;
  }
  if (fd < 0) {
    FCommitted = true;
    RaiseStoredFileFailure("Creating a file beside", FTarget, error);
  }
  FHandle = fd;
}

void TReplacedFileStream::Replace(int64_t AExpectedSize) {
  Commit(AExpectedSize);
  const TVolumeCall call(VolumeOfFolderOf(FTarget));
  if (::rename(FFileName.c_str(), FTarget.c_str()) != 0) {
    const int error = errno;
    ::unlink(FFileName.c_str());
    RaiseStoredFileFailure("Renaming into place", FTarget, error);
  }
  FFileName = FTarget;
  FlushFolderOf(FTarget);
}

bool TReplacedFileStream::PlaceIfAbsent(int64_t AExpectedSize) {
  Commit(AExpectedSize);
  const TVolumeCall call(VolumeOfFolderOf(FTarget));
  if (!RenameIfAbsent(FFileName, FTarget)) {
    const int error = errno;
    ::unlink(FFileName.c_str());
    if (error == EEXIST) return false;
    RaiseStoredFileFailure("Renaming into place", FTarget, error);
  }
  FFileName = FTarget;
  FlushFolderOf(FTarget);
  return true;
}

bool RenameIfAbsent(const std::string& AFrom, const std::string& ATo) {
  if (::renameat2(AT_FDCWD, AFrom.c_str(), AT_FDCWD, ATo.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the no-replace rename: a hard link refuses an existing name.
  if (::link(AFrom.c_str(), ATo.c_str()) != 0) return false;
  ::unlink(AFrom.c_str());
  return true;
}

bool ReplaceWithSymlink(const std::string& ALink, const std::string& ATarget) {
  const uint64_t volume = VolumeOfFolderOf(ALink);
  if (VolumeHoldsACall(volume)) {
    errno = ETIMEDOUT;
    return false;
  }
  const TVolumeCall call(volume);
  std::string temp;
  int made = -1;
  for (int attempt = 0; attempt < 100 && made != 0; ++attempt) {
    temp = WorkFileNameBeside(ALink);
    made = ::symlink(ATarget.c_str(), temp.c_str());
    if (made != 0 && errno != EEXIST) return false;
  }
  if (made != 0) return false;
  if (::rename(temp.c_str(), ALink.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    errno = error;
    return false;
  }
  return true;
}

void ReplaceFileWhole(const std::string& ATarget, std::string_view AContent, mode_t AMode) {
  TReplacedFileStream file(ATarget, AMode);
  file.Write(AContent.data(), static_cast<int64_t>(AContent.size()));
  file.Replace(static_cast<int64_t>(AContent.size()));
}

int64_t CopyFileInto(const std::string& ASource, TStoredFileStream& ATarget) {
  TFileStream source(ASource, fmOpenRead);
  const int64_t size = source.GetSize();
  std::vector<char> block(static_cast<size_t>(1) << 16);
  int64_t copied = 0;
  for (;;) {
    const int64_t n = source.Read(block.data(), static_cast<int64_t>(block.size()));
    if (n <= 0) break;
    ATarget.Write(block.data(), n);
    copied += n;
  }
  // A source that grew or shrank while it was copied is no copy of what was there.
  if (copied != size) {
    Logger().Error("%s changed while it was copied (%d of %d bytes)",
                   {LogSafeText(ASource, 1024), static_cast<long long>(copied), static_cast<long long>(size)},
                   "StoredFile");
    throw EInOutError(std::string(cDataVolumeIOErrorMessage), EIO);
  }
  return size;
}

void ReplaceWithCopyWrittenInPlace(const std::string& ATarget, int ASource) {
  struct stat source {};
  if (::fstat(ASource, &source) != 0) RaiseStoredFileFailure("Reading", ATarget, errno);
  TReplacedFileStream copy(ATarget, source.st_mode & 0777);
  const int fd = copy.Handle();
  // Marked while it is empty: a copy-on-write volume marks no file that holds data. The
  // copy is its file's owner's, with its group and mode, or no copy is made.
  if (!KeepWritesInPlace(fd)) RaiseStoredFileFailure("Marking to be written in place", copy.FileName(), ENOTSUP);
  if ((source.st_uid != ::geteuid() || source.st_gid != ::getegid()) &&
      ::fchown(fd, source.st_uid, source.st_gid) != 0)
    RaiseStoredFileFailure("Giving its file's owner to", copy.FileName(), errno);
  if (::fchmod(fd, source.st_mode & 07777) != 0) RaiseStoredFileFailure("Giving its file's mode to", copy.FileName(), errno);
  // All of its room first: a volume without it refuses here, before a byte is copied.
  if (source.st_size > 0 && ::fallocate(fd, 0, 0, source.st_size) != 0 && errno != EOPNOTSUPP && errno != ENOSYS)
    RaiseStoredFileFailure("Allocating", copy.FileName(), errno);
  std::vector<char> block(static_cast<size_t>(1) << 20);
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(ASource, block.data(), block.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) RaiseStoredFileFailure("Reading", ATarget, errno);
    if (n == 0) break;
    copy.Write(block.data(), n);
    at += n;
  }
  // A source that changed size while it was copied is no copy of what was there.
  struct stat after {};
  if (::fstat(ASource, &after) != 0 || after.st_size != at || source.st_size != at) {
    Logger().Error("%s changed while it was copied (%d of %d bytes)",
                   {LogSafeText(ATarget, 1024), static_cast<long long>(at), static_cast<long long>(source.st_size)},
                   "StoredFile");
    throw EInOutError(std::string(cDataVolumeIOErrorMessage), EIO);
  }
  copy.Replace(at);
}

void CopyFileWhole(const std::string& ASource, const std::string& ATarget, mode_t AMode) {
  // The source is opened first: a source that cannot be read makes no target.
  TFileStream probe(ASource, fmOpenRead);
  TStoredFileStream target(ATarget, AMode);
  target.Commit(CopyFileInto(ASource, target));
}

}  // namespace quarn
