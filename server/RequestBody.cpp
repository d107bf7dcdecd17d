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

// A hold looks at the volume again each time it grows by this much.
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

bool TSpooledBytesHold::CheckSender(std::string_view AHead) {
  if (FKnown) return true;
  if (FSenderChecked) return false;
  FSenderChecked = true;
  if (FSenderCheck && FSenderCheck(AHead)) SenderKnown();
  return FKnown;
}

void TSpooledBytesHold::SenderKnown() {
  Release();
  FKnown = true;
}

bool TSpooledBytesHold::TryHold(uint64_t ACount, const std::string& AFolder) {
  if (FKnown || ACount == 0) return true;
  const uint64_t after = FHeld + ACount;
  const bool small = after <= cSmallBodyHoldBytes;
  // A body that passes what a small one holds: is its sender known by now?
  if (!small && CheckSender({})) return true;
  // What the body announced and has not brought yet is weighed once, as it passes that: a
  // body that could not fit beside what is held already is refused at once. It holds
  // nothing: only what is written is held.
  uint64_t weighed = ACount;
  if (!small && !FLarge && FAnnounced > 0 && static_cast<uint64_t>(FAnnounced) > FHeld)
    weighed = std::max(weighed, static_cast<uint64_t>(FAnnounced) - FHeld);
  // The volume is looked at on every step, also within what is held: the free space shrinks
  // as other processes write.
  const bool look = !FLooked || weighed > ACount || after / cReserveStep != FLookedAt / cReserveStep;
  const int64_t free = look ? VolumeFreeBytes(AFolder) : 0;
  std::lock_guard<std::mutex> hold(gSpoolLock);
  uint64_t& ofSender = gSpoolReservedBySender[FSender];
  bool fits = !look || free >= 0;
  if (small) {
    // A small body is weighed against the volume alone, never against what others hold: what
    // it will come to (what it announced, within what a small body holds) before its first byte.
    const uint64_t coming = std::max(
        after, FAnnounced > 0 ? std::min(static_cast<uint64_t>(FAnnounced), cSmallBodyHoldBytes) : cSmallBodyHoldBytes);
    fits = fits && (!look || coming <= (static_cast<uint64_t>(free) + FWritten) / 4);
  } else {
    fits = fits && ofSender + weighed <= cSpooledBytesPerSender && gSpoolReserved + weighed <= cSpooledBytesPerProcess &&
           (!look || gSpoolReserved + weighed <= (static_cast<uint64_t>(free) + gSpoolWritten) / 4);
  }
  if (!fits) {
    if (ofSender == 0) gSpoolReservedBySender.erase(FSender);
    return false;
  }
  if (!small) FLarge = true;
  if (look) {
    FLooked = true;
    FLookedAt = after;
  }
  ofSender += ACount;
  gSpoolReserved += ACount;
  FHeld = after;
  return true;
}

void TSpooledBytesHold::HoldBeforeWrite(uint64_t ACount, const std::string& AFolder) {
  if (!TryHold(ACount, AFolder)) RefuseSpooledBody();
}

void TSpooledBytesHold::Written(uint64_t ABytes) {
  if (FKnown) return;
  std::lock_guard<std::mutex> hold(gSpoolLock);
  FWritten += ABytes;
  gSpoolWritten += ABytes;
}

void TSpooledBytesHold::GiveBack(uint64_t AHeld, uint64_t AWritten) {
  if (FKnown || FHeld == 0) return;
  const uint64_t held = std::min(AHeld, FHeld);
  const uint64_t written = std::min(AWritten, FWritten);
  std::lock_guard<std::mutex> hold(gSpoolLock);
  gSpoolReserved -= held;
  gSpoolWritten -= written;
  const auto it = gSpoolReservedBySender.find(FSender);
  if (it != gSpoolReservedBySender.end() && (it->second -= held) == 0) gSpoolReservedBySender.erase(it);
  FHeld -= held;
  FWritten -= written;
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

THeldBodyStream::THeldBodyStream(std::unique_ptr<TStream> AFile, std::string AFolder,
                                 std::shared_ptr<TSpooledBytesHold> AHold)
    : THeldBodyStream(*AFile, std::move(AFolder), std::move(AHold)) {
  FOwned = std::move(AFile);
}

THeldBodyStream::THeldBodyStream(TStream& AFile, std::string AFolder, std::shared_ptr<TSpooledBytesHold> AHold)
    : FFile(AFile), FFolder(std::move(AFolder)), FHold(std::move(AHold)) {
  if (!FHold) FHold = std::make_shared<TSpooledBytesHold>();
}

THeldBodyStream::~THeldBodyStream() {
  // An owned file goes with the stream, and so does what it held; a borrowed one stays.
  if (FOwned) FHold->Dropped(FWritten);
}

int64_t THeldBodyStream::Write(const void* ABuffer, int64_t ACount) {
  if (ACount <= 0) return 0;
  FHold->HoldBeforeWrite(static_cast<uint64_t>(ACount), FFolder);
  int64_t written = 0;
  try {
    written = FFile.Write(ABuffer, ACount);
  } catch (...) {
    FHold->NotWritten(static_cast<uint64_t>(ACount));
    throw;
  }
  if (written > 0) {
    FWritten += static_cast<uint64_t>(written);
    FHold->Written(static_cast<uint64_t>(written));
  }
  if (written < ACount) FHold->NotWritten(static_cast<uint64_t>(ACount - std::max<int64_t>(written, 0)));
  return written;
}

TRequestBody::~TRequestBody() {
  if (FMap) ::munmap(FMap, FSize);
  if (FFile >= 0) ::close(FFile);
  // The spool file is gone, and what it held with it.
  if (FHold) {
    FHold->Dropped(FHeldWritten);
    FHold->NotWritten(FHeldAhead);
  }
}

void TRequestBody::SetSender(std::string ASender, int64_t AAnnounced) {
  FHold = std::make_shared<TSpooledBytesHold>();
  FHold->SetSender(std::move(ASender), AAnnounced);
}

void TRequestBody::StartSpool(size_t AIncoming) {
  const std::string folder = RequestBodySpoolFolder();
  if (folder.empty()) return;
  if (!FHold) FHold = std::make_shared<TSpooledBytesHold>();
  // The body's first bytes (all that memory keeps) may name a session that passes: then
  // nothing of it is held. Otherwise they and what comes now are held before the file is made.
  FHold->CheckSender(FMemory);
  const uint64_t ahead = FMemory.size() + AIncoming;
  FHold->HoldBeforeWrite(ahead, folder);
  const int fd = OpenUnnamedFile(folder);
  if (fd < 0) {
    const int error = errno;
    FHold->NotWritten(ahead);
    RaiseSpoolError("stored", error);
  }
  FFile = fd;
  if (!FHold->IsSenderKnown()) FHeldAhead = ahead;
  const std::string kept = std::move(FMemory);
  FMemory = std::string();
  FSize = 0;
  Write(kept.data(), static_cast<int64_t>(kept.size()));
}

int64_t TRequestBody::Write(const void* ABuffer, int64_t ACount) {
  if (ACount <= 0) return 0;
  const char* data = static_cast<const char*>(ABuffer);
  auto count = static_cast<size_t>(ACount);
  if (FFile < 0 && FMemory.size() + count > cBodyKeptInMemoryBytes) {
    // Memory is filled first, so that the spool starts with the body's whole head at hand.
    const size_t room = cBodyKeptInMemoryBytes - std::min(FMemory.size(), cBodyKeptInMemoryBytes);
    FMemory.append(data, room);
    data += room;
    count -= room;
    StartSpool(count);
  }
  if (FFile < 0) {
    FMemory.append(data, count);
    FSize = FMemory.size();
    return ACount;
  }
  const std::string folder = RequestBodySpoolFolder();
  // Held before the file was made, or held now.
  const uint64_t ahead = std::min<uint64_t>(count, FHeldAhead);
  FHeldAhead -= ahead;
  if (count > ahead) FHold->HoldBeforeWrite(count - ahead, folder);
  try {
    WriteAllOrRaise(FFile, data, count, folder);
  } catch (...) {
    FHold->NotWritten(count);
    throw;
  }
  FSize += count;
  if (!FHold->IsSenderKnown()) FHeldWritten += count;
  FHold->Written(count);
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
