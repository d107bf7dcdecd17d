#include "base/StoredFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/SystemLog.h"
#include "base/VolumeFull.h"

namespace quarn {

void RaiseStoredFileFailure(std::string_view AWhat, const std::string& AFileName, int AErrno) {
  Logger().Error("%s %s failed: %s", {AWhat, LogSafeText(AFileName, 1024), std::string(std::strerror(AErrno))},
                 "StoredFile");
  throw EInOutError(std::string(VolumeWriteFailureMessage(AErrno)), AErrno);
}

void WriteAllOrRaise(int AHandle, const void* ABuffer, size_t ACount, const std::string& AFileName) {
  const char* at = static_cast<const char*>(ABuffer);
  size_t left = ACount;
  while (left > 0) {
    const ssize_t n = ::write(AHandle, at, left);
    if (n < 0 && errno == EINTR) continue;
    // A write that moves nothing has no reason of its own: the volume had no room.
    if (n <= 0) RaiseStoredFileFailure("Writing", AFileName, n < 0 ? errno : ENOSPC);
    at += n;
    left -= static_cast<size_t>(n);
  }
}

int OpenUnnamedFile(const std::string& AFolder) {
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
  return stream;
}

TStoredFileStream::TStoredFileStream(std::string AFileName, mode_t AMode) : FFileName(std::move(AFileName)) {
  FOwnsHandle = true;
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
  if (!FCommitted) ::unlink(FFileName.c_str());
}

int64_t TStoredFileStream::Write(const void* ABuffer, int64_t ACount) {
  if (ACount <= 0) return 0;
  WriteAllOrRaise(FHandle, ABuffer, static_cast<size_t>(ACount), FFileName);
  FWritten += ACount;
  return ACount;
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

void CopyFileWhole(const std::string& ASource, const std::string& ATarget, mode_t AMode) {
  TFileStream source(ASource, fmOpenRead);
  const int64_t size = source.GetSize();
  TStoredFileStream target(ATarget, AMode);
  std::vector<char> block(static_cast<size_t>(1) << 16);
  int64_t copied = 0;
  for (;;) {
    const int64_t n = source.Read(block.data(), static_cast<int64_t>(block.size()));
    if (n <= 0) break;
    target.Write(block.data(), n);
    copied += n;
  }
  // A source that grew or shrank while it was copied is no copy of what was there.
  if (copied != size) {
    Logger().Error("%s changed while it was copied (%d of %d bytes)",
                   {LogSafeText(ASource, 1024), static_cast<long long>(copied), static_cast<long long>(size)},
                   "StoredFile");
    throw EInOutError(std::string(cDataVolumeIOErrorMessage), EIO);
  }
  target.Commit(size);
}

}  // namespace quarn
