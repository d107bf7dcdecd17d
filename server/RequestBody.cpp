#include "server/RequestBody.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "base/StoredFile.h"
#include "base/SystemExceptions.h"
#include "base/SystemExt.h"

namespace quarn {

namespace {

// A spooled body reserves in steps of this much beyond what it announced.
constexpr uint64_t cReserveStep = uint64_t(1) << 20;

std::mutex gSpoolLock;
std::string gSpoolFolder;
// What the spooled bodies of the process reserve and have written, and what each sender's reserve.
uint64_t gSpoolReserved = 0;
uint64_t gSpoolWritten = 0;
std::map<std::string, uint64_t> gSpoolReservedBySender;

// The bytes the volume of AFolder has free for the process (of the nearest folder above it
// while it is not made yet); -1 when that cannot be found.
int64_t VolumeFreeBytes(const std::string& AFolder) {
  struct statvfs volume {};
  for (std::filesystem::path folder = AFolder; !folder.empty(); folder = folder.parent_path()) {
    if (::statvfs(folder.c_str(), &volume) == 0)
      return static_cast<int64_t>(volume.f_bavail) * static_cast<int64_t>(volume.f_frsize);
    if (errno != ENOENT || folder == folder.parent_path()) break;
  }
  return -1;
}

[[noreturn]] void RaiseSpoolError(const char* AWhat, int AErrno) {
  RaiseStoredFileFailure(std::string("The request body could not be ") + AWhat + " in", RequestBodySpoolFolder(), AErrno);
}

}  // namespace

void SetRequestBodySpoolFolder(const std::string& AFolder) {
  std::lock_guard<std::mutex> hold(gSpoolLock);
  gSpoolFolder = AFolder;
  while (gSpoolFolder.size() > 1 && gSpoolFolder.back() == '/') gSpoolFolder.pop_back();
}

std::string RequestBodySpoolFolder() {
  std::lock_guard<std::mutex> hold(gSpoolLock);
  return gSpoolFolder;
}

uint64_t SpooledBodyBytes() {
  std::lock_guard<std::mutex> hold(gSpoolLock);
  return gSpoolReserved;
}

uint64_t SpooledBodyBytesOf(const std::string& ASender) {
  std::lock_guard<std::mutex> hold(gSpoolLock);
  const auto it = gSpoolReservedBySender.find(ASender);
  return it == gSpoolReservedBySender.end() ? 0 : it->second;
}

void RefuseSpooledBody() { throw ESpooledBodyRefused(cSpoolRefusedMessage, 503, llWarn); }

void TSpooledBytesHold::SetSender(std::string ASender, int64_t AAnnounced) {
  FSender = std::move(ASender);
  FAnnounced = AAnnounced;
}

bool TSpooledBytesHold::TryHold(uint64_t ABytes, const std::string& AFolder) {
  // What the body announced, or the step that holds ABytes when that is more.
  uint64_t wanted = std::max(FHeld, (ABytes + cReserveStep - 1) / cReserveStep * cReserveStep);
  if (FAnnounced > 0) wanted = std::max(wanted, static_cast<uint64_t>(FAnnounced));
  const uint64_t growth = wanted - FHeld;
  const int64_t free = VolumeFreeBytes(AFolder);
  std::lock_guard<std::mutex> hold(gSpoolLock);
  uint64_t& ofSender = gSpoolReservedBySender[FSender];
  // The volume is looked at on every step, also within what is held: the free space shrinks
  // as other processes write.
  const bool fits = free >= 0 && ofSender + growth <= cSpooledBytesPerSender &&
                    gSpoolReserved + growth <= cSpooledBytesPerProcess &&
                    gSpoolReserved + growth <= (static_cast<uint64_t>(free) + gSpoolWritten) / 4;
  if (!fits) {
    if (ofSender == 0) gSpoolReservedBySender.erase(FSender);
    return false;
  }
  ofSender += growth;
  gSpoolReserved += growth;
  FHeld = wanted;
  return true;
}

void TSpooledBytesHold::Written(uint64_t ABytes) {
  std::lock_guard<std::mutex> hold(gSpoolLock);
  FWritten += ABytes;
  gSpoolWritten += ABytes;
}

void TSpooledBytesHold::Release() {
  if (FHeld == 0 && FWritten == 0) return;
  std::lock_guard<std::mutex> hold(gSpoolLock);
  gSpoolReserved -= FHeld;
  gSpoolWritten -= FWritten;
  const auto it = gSpoolReservedBySender.find(FSender);
  if (it != gSpoolReservedBySender.end() && (it->second -= FHeld) == 0) gSpoolReservedBySender.erase(it);
  FHeld = 0;
  FWritten = 0;
}

void TSpooledBytesHold::HoldBeforeWrite(uint64_t ASize, uint64_t ACount, const std::string& AFolder) {
  // Each step of the file is held, and the volume looked at, before it is written.
  if ((ASize + ACount > FHeld || (ASize + ACount) / cReserveStep != ASize / cReserveStep) &&
      !TryHold(ASize + ACount, AFolder))
    RefuseSpooledBody();
}

THeldBodyStream::THeldBodyStream(std::unique_ptr<TStream> AFile, std::string AFolder, std::string ASender,
                                 int64_t AAnnounced)
    : THeldBodyStream(*AFile, std::move(AFolder), std::move(ASender), AAnnounced) {
  FOwned = std::move(AFile);
}

THeldBodyStream::THeldBodyStream(TStream& AFile, std::string AFolder, std::string ASender, int64_t AAnnounced)
    : FFile(AFile), FFolder(std::move(AFolder)) {
  FHold.SetSender(std::move(ASender), AAnnounced);
}

int64_t THeldBodyStream::Write(const void* ABuffer, int64_t ACount) {
  if (ACount <= 0) return 0;
  const auto count = static_cast<uint64_t>(ACount);
  FHold.HoldBeforeWrite(FSize, count, FFolder);
  const int64_t written = FFile.Write(ABuffer, ACount);
  if (written > 0) {
    FSize += static_cast<uint64_t>(written);
    FHold.Written(static_cast<uint64_t>(written));
  }
  return written;
}

TRequestBody::~TRequestBody() {
  if (FMap) ::munmap(FMap, FSize);
  if (FFile >= 0) ::close(FFile);
}

void TRequestBody::SetSender(std::string ASender, int64_t AAnnounced) {
  FHold.SetSender(std::move(ASender), AAnnounced);
}

void TRequestBody::StartSpool() {
  const std::string folder = RequestBodySpoolFolder();
  if (folder.empty()) return;
  // What comes is held against the bounds before the file is made.
  if (!FHold.TryHold(FMemory.size() + cReserveStep, folder)) RefuseSpooledBody();
  const int fd = OpenUnnamedFile(folder);
  if (fd < 0) RaiseSpoolError("stored", errno);
  FFile = fd;
  const std::string kept = std::move(FMemory);
  FMemory = std::string();
  FSize = 0;
  Write(kept.data(), static_cast<int64_t>(kept.size()));
}

int64_t TRequestBody::Write(const void* ABuffer, int64_t ACount) {
  if (ACount <= 0) return 0;
  const auto count = static_cast<size_t>(ACount);
  if (FFile < 0 && FMemory.size() + count > cBodyKeptInMemoryBytes) StartSpool();
  if (FFile < 0) {
    FMemory.append(static_cast<const char*>(ABuffer), count);
    FSize = FMemory.size();
    return ACount;
  }
  const std::string folder = RequestBodySpoolFolder();
  FHold.HoldBeforeWrite(FSize, count, folder);
  WriteAllOrRaise(FFile, ABuffer, count, folder);
  FSize += count;
  FHold.Written(count);
  return ACount;
}

void TRequestBody::Finish() {
  if (FFile < 0 || FMap || FSize == 0) return;
  void* map = ::mmap(nullptr, FSize, PROT_READ, MAP_SHARED, FFile, 0);
  if (map == MAP_FAILED) RaiseSpoolError("read", errno);
  FMap = map;
}

std::string_view TRequestBody::View() const {
  if (FFile < 0) return FMemory;
  if (!FMap) return {};
  return {static_cast<const char*>(FMap), FSize};
}

}  // namespace quarn
