#include "base/StoredFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/CommonUtils.h"
#include "base/SafePaths.h"
#include "base/SystemExt.h"
#include "base/SystemLog.h"
#include "base/VolumeFull.h"

namespace quarn {

void RaiseStoredFileFailure(std::string_view AWhat, const std::string& AFileName, int AErrno) {
  Logger().Error("%s %s failed: %s", {AWhat, LogSafeText(AFileName, 1024), std::string(std::strerror(AErrno))},
                 "StoredFile");
  throw EInOutError(std::string(VolumeWriteFailureMessage(AErrno)), AErrno);
}

bool WriteAll(int AHandle, const void* ABuffer, size_t ACount, size_t* AWritten) {
  const char* at = static_cast<const char*>(ABuffer);
  size_t done = 0;
  bool ok = true;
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

void WriteAllOrRaise(int AHandle, const void* ABuffer, size_t ACount, const std::string& AFileName) {
  if (!WriteAll(AHandle, ABuffer, ACount)) RaiseStoredFileFailure("Writing", AFileName, errno);
}

int OpenUnnamedFile(const std::string& AFolder) {
  TFolderFault fault = TFolderFault::None;
  TFolderHandle below = OpenFolderBelowTop(AFolder, 0700, &fault);
  if (fault != TFolderFault::None) return -1;
  if (!below.Valid()) {
    std::error_code ec;
    if (std::filesystem::create_directories(AFolder, ec)) ::chmod(AFolder.c_str(), 0700);
    below = TFolderHandle(::open(AFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!below.Valid()) return -1;
  }
  int fd = ::openat(below.Handle(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // A file system without unnamed files: a named one, unlinked at once.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    const std::string name = "body-" + GenerateRandomString(12);
    fd = ::openat(below.Handle(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) ::unlinkat(below.Handle(), name.c_str(), 0);
    else if (errno != EEXIST && errno != EINTR) break;
  }
  return fd;
}

namespace {
TFolderHandle FolderOfFileBelowTop(const std::string& AFileName, std::string& AName);
}  // namespace

void TStoredFileStream::ReachFolderBelowTop(const std::string& APath, std::string& AEntry) {
  // Nothing is made yet: a failure leaves nothing to remove.
  FCommitted = true;
  std::string name;
  FOwnFolder = FolderOfFileBelowTop(APath, name);
  FCommitted = false;
  if (!FOwnFolder.Valid()) return;
  FFolder = FOwnFolder.Handle();
  AEntry = name;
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
  return stream;
}

TStoredFileStream::TStoredFileStream(std::string AFileName, mode_t AMode) : FFileName(std::move(AFileName)) {
  FOwnsHandle = true;
  FEntry = FFileName;
  ReachFolderBelowTop(FFileName, FEntry);
  int fd;
  do {
    fd = ::openat(FFolder, FEntry.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, AMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Nothing was made: there is nothing of ours to remove.
    FCommitted = true;
    RaiseStoredFileFailure("Creating", FFileName, errno);
  }
  FHandle = fd;
}

TStoredFileStream::~TStoredFileStream() {
  if (!FCommitted && !FEntry.empty()) ::unlinkat(FFolder, FEntry.c_str(), 0);
}

int64_t TStoredFileStream::Write(const void* ABuffer, int64_t ACount) {
  if (ACount <= 0) return 0;
  WriteAllOrRaise(FHandle, ABuffer, static_cast<size_t>(ACount), FFileName);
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

// A rename into a folder is durable once the folder is flushed; raises as the unit does.
// AFileName names the file in the log.
void FlushFolder(int AFolder, const std::string& AFileName) {
  int r;
  do {
    r = ::fsync(AFolder);
  } while (r != 0 && errno == EINTR);
  // A folder that cannot be flushed at all (EINVAL) holds the rename as the system keeps it.
  if (r != 0 && errno != EINVAL) RaiseStoredFileFailure("Flushing the folder of", AFileName, errno);
}

void FlushFolderOf(const std::string& AFileName) {
  const std::string folder = ExtractFileDir(AFileName);
  TFolderHandle dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.Valid()) RaiseStoredFileFailure("Opening the folder of", AFileName, errno);
  FlushFolder(dir.Handle(), AFileName);
}

bool RenameIfAbsentAt(int AFromFolder, const std::string& AFrom, int AToFolder, const std::string& ATo) {
  if (::renameat2(AFromFolder, AFrom.c_str(), AToFolder, ATo.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the no-replace rename: a hard link refuses an existing name.
  if (::linkat(AFromFolder, AFrom.c_str(), AToFolder, ATo.c_str(), 0) != 0) return false;
  ::unlinkat(AFromFolder, AFrom.c_str(), 0);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Folders reached without links.

TFolderHandle::~TFolderHandle() {
  if (FHandle >= 0) ::close(FHandle);
}

TFolderHandle& TFolderHandle::operator=(TFolderHandle&& AOther) noexcept {
  if (this != &AOther) {
    if (FHandle >= 0) ::close(FHandle);
    FHandle = AOther.Release();
  }
  return *this;
}

std::string_view FolderFaultText(TFolderFault AFault) {
  switch (AFault) {
    case TFolderFault::None: return "no fault";
    case TFolderFault::Link: return "a symbolic link, which is not followed";
    case TFolderFault::NotFolder: return "not a folder";
    case TFolderFault::OtherOwner: return "a folder of another account";
    case TFolderFault::Missing: return "missing";
    case TFolderFault::BadName: return "not a plain relative path";
    case TFolderFault::System: break;
  }
  return "not to be opened";
}

TFolderHandle OpenFolderBeneath(int ATop, std::string_view ARelative, mode_t AMakeMode, TFolderFault* AFault,
                                std::string* AStep) {
  const auto fail = [&](TFolderFault AWhy, int AErrno) {
    if (AFault) *AFault = AWhy;
    errno = AErrno;
    return TFolderHandle();
  };
  if (AFault) *AFault = TFolderFault::None;
  if (AStep) AStep->clear();
  // The top itself, as a descriptor of our own.
  TFolderHandle at(::openat(ATop, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at.Valid()) return fail(TFolderFault::System, errno);
  const uid_t self = ::geteuid();
  size_t begin = 0;
  while (begin < ARelative.size()) {
    size_t end = ARelative.find('/', begin);
    if (end == std::string_view::npos) end = ARelative.size();
    const std::string name(ARelative.substr(begin, end - begin));
    if (AStep) *AStep = std::string(ARelative.substr(0, end));
    if (SingleNameFault(name) != TPathFault::None) return fail(TFolderFault::BadName, EINVAL);
    int fd = -1;
    for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
      do {
        fd = ::openat(at.Handle(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      } while (fd < 0 && errno == EINTR);
      if (fd >= 0 || errno != ENOENT || AMakeMode == 0 || attempt > 0) break;
      // Made here, or by another process meanwhile: either way opened again without a link,
      // and its owner checked as any other's.
      if (::mkdirat(at.Handle(), name.c_str(), AMakeMode) != 0 && errno != EEXIST)
        return fail(TFolderFault::System, errno);
    }
    if (fd < 0) {
      const int error = errno;
      if (error == ENOENT) return fail(TFolderFault::Missing, error);
      if (error == ELOOP || error == ENOTDIR) {
        // O_NOFOLLOW answers ELOOP for a link; ENOTDIR is anything else that is no folder.
        struct stat st {};
        if (::fstatat(at.Handle(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
          return fail(TFolderFault::Link, ELOOP);
        return fail(TFolderFault::NotFolder, ENOTDIR);
      }
      return fail(TFolderFault::System, error);
    }
    TFolderHandle step(fd);
    struct stat st {};
    if (::fstat(step.Handle(), &st) != 0) return fail(TFolderFault::System, errno);
    if (st.st_uid != self && st.st_uid != 0) return fail(TFolderFault::OtherOwner, EPERM);
    at = std::move(step);
    begin = end + 1;
  }
  return at;
}

int FolderFaultErrno(TFolderFault AFault, int AErrno) {
  switch (AFault) {
    case TFolderFault::None: return 0;
    case TFolderFault::Link: return ELOOP;
    case TFolderFault::NotFolder: return ENOTDIR;
    case TFolderFault::OtherOwner: return EPERM;
    case TFolderFault::Missing: return ENOENT;
    case TFolderFault::BadName: return EINVAL;
    case TFolderFault::System: break;
  }
  return AErrno;
}

namespace {

std::mutex gvFolderTopLock;
std::string gvFolderTop;

std::string WithoutTrailingSlashes(std::string AFolder) {
  while (AFolder.size() > 1 && AFolder.back() == '/') AFolder.pop_back();
  return AFolder;
}

}  // namespace

void SetFolderTop(std::string AFolder) {
  AFolder = WithoutTrailingSlashes(std::move(AFolder));
  std::lock_guard lock(gvFolderTopLock);
  gvFolderTop = std::move(AFolder);
}

std::string FolderTop() {
  std::lock_guard lock(gvFolderTopLock);
  return gvFolderTop;
}

bool LiesBelowFolderTop(const std::string& AFolder, std::string& ARelative) {
  ARelative.clear();
  const std::string top = FolderTop();
  if (top.empty() || AFolder.empty() || AFolder.front() != '/') return false;
  // Read as steps: "//" and "." are no steps, and ".." takes one back (no link is followed
  // below the top, so the name's steps are the folders').
  const std::string folder = WithoutTrailingSlashes(std::filesystem::path(AFolder).lexically_normal().string());
  const std::string prefix = top == "/" ? top : top + "/";
  if (folder.size() <= prefix.size() || folder.compare(0, prefix.size(), prefix) != 0) return false;
  ARelative = folder.substr(prefix.size());
  return true;
}

namespace {

// The folder of AFileName opened from the folder top when the file lies below it (AName its
// last name); invalid otherwise. A fault there raises as the unit does (ELOOP for a link).
TFolderHandle FolderOfFileBelowTop(const std::string& AFileName, std::string& AName) {
  AName.clear();
  const size_t slash = AFileName.rfind('/');
  if (slash == std::string::npos || slash + 1 >= AFileName.size()) return TFolderHandle();
  const std::string folder = AFileName.substr(0, slash);
  TFolderFault fault = TFolderFault::None;
  TFolderHandle opened = OpenFolderBelowTop(folder, 0, &fault);
  if (fault != TFolderFault::None) RaiseStoredFileFailure("Creating", AFileName, errno);
  if (opened.Valid()) AName = AFileName.substr(slash + 1);
  return opened;
}

}  // namespace

TFolderHandle OpenFolderBelowTop(const std::string& AFolder, mode_t AMakeMode, TFolderFault* AFault) {
  if (AFault) *AFault = TFolderFault::None;
  std::string relative;
  if (!LiesBelowFolderTop(AFolder, relative)) return TFolderHandle();
  TFolderFault fault = TFolderFault::None;
  std::string step;
  TFolderHandle folder = OpenFolderBeneath(FolderTop(), relative, AMakeMode, &fault, &step);
  if (!folder.Valid()) {
    const int error = FolderFaultErrno(fault, errno);
    if (fault != TFolderFault::System && fault != TFolderFault::Missing)
      Logger().Error("%s was not reached: %s/%s is %s", {LogSafeText(AFolder, 1024), FolderTop(), LogSafeText(step, 1024),
                                                         std::string(FolderFaultText(fault))},
                     "StoredFile");
    if (AFault) *AFault = fault == TFolderFault::None ? TFolderFault::System : fault;
    errno = error;
  }
  return folder;
}

TFolderHandle OpenFolderBeneath(const std::string& ATop, std::string_view ARelative, mode_t AMakeMode,
                                TFolderFault* AFault, std::string* AStep) {
  TFolderHandle top(::open(ATop.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top.Valid()) {
    const int error = errno;
    if (AFault) *AFault = error == ENOENT ? TFolderFault::Missing : TFolderFault::System;
    if (AStep) AStep->clear();
    errno = error;
    return TFolderHandle();
  }
  return OpenFolderBeneath(top.Handle(), ARelative, AMakeMode, AFault, AStep);
}

void TStoredFileStream::Commit(int64_t AExpectedSize) {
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
  FTargetEntry = FTarget;
  FFileName = FTarget;
  ReachFolderBelowTop(FTarget, FTargetEntry);
  CreateWorkFile(AMode);
}

TReplacedFileStream::TReplacedFileStream(const TFolderHandle& AFolder, const std::string& AFolderPath,
                                         const std::string& AName, mode_t AMode)
    : FTarget(AFolderPath + "/" + AName), FTargetEntry(AName) {
  FOwnFolder = TFolderHandle(AFolder.Valid() ? ::fcntl(AFolder.Handle(), F_DUPFD_CLOEXEC, 0) : -1);
  if (!FOwnFolder.Valid() || SingleNameFault(AName) != TPathFault::None) {
    FCommitted = true;
    FFileName = FTarget;
    RaiseStoredFileFailure("Creating a file beside", FTarget, FOwnFolder.Valid() ? EINVAL : errno);
  }
  FFolder = FOwnFolder.Handle();
  CreateWorkFile(AMode);
}

void TReplacedFileStream::CreateWorkFile(mode_t AMode) {
  FOwnsHandle = true;
  // A name the folder holds no file of (WorkFileNameBeside).
  int fd = -1;
  int error = EEXIST;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    FEntry = WorkFileNameBeside(FTargetEntry);
    FFileName = FFolder == AT_FDCWD ? FEntry : ExtractFileDir(FTarget) + "/" + FEntry;
    fd = ::openat(FFolder, FEntry.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, AMode);
    if (fd < 0) error = errno;
    if (fd < 0 && error != EEXIST && error != EINTR) break;
  }
  if (fd < 0) {
    FCommitted = true;
    RaiseStoredFileFailure("Creating a file beside", FTarget, error);
  }
  FHandle = fd;
}

bool TReplacedFileStream::RenameOntoTarget(bool ANoReplace) {
  const bool renamed = ANoReplace ? RenameIfAbsentAt(FFolder, FEntry, FFolder, FTargetEntry)
                                  : ::renameat(FFolder, FEntry.c_str(), FFolder, FTargetEntry.c_str()) == 0;
  if (!renamed) {
    const int error = errno;
    ::unlinkat(FFolder, FEntry.c_str(), 0);
    FEntry.clear();
    if (ANoReplace && error == EEXIST) return false;
    RaiseStoredFileFailure("Renaming into place", FTarget, error);
  }
  FFileName = FTarget;
  FEntry = FTargetEntry;
  if (FFolder == AT_FDCWD)
    FlushFolderOf(FTarget);
  else
    FlushFolder(FFolder, FTarget);
  return true;
}

void TReplacedFileStream::Replace(int64_t AExpectedSize) {
  Commit(AExpectedSize);
  RenameOntoTarget(false);
}

bool TReplacedFileStream::PlaceIfAbsent(int64_t AExpectedSize) {
  Commit(AExpectedSize);
  return RenameOntoTarget(true);
}

bool RenameIfAbsent(const std::string& AFrom, const std::string& ATo) {
  return RenameIfAbsentAt(AT_FDCWD, AFrom, AT_FDCWD, ATo);
}

bool ReplaceWithSymlink(const std::string& ALink, const std::string& ATarget) {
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

void CopyFileWhole(const std::string& ASource, const std::string& ATarget, mode_t AMode) {
  // The source is opened first: a source that cannot be read makes no target.
  TFileStream probe(ASource, fmOpenRead);
  TStoredFileStream target(ATarget, AMode);
  target.Commit(CopyFileInto(ASource, target));
}

}  // namespace quarn
