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

// What bodies hold (gSpoolLock): held against the bounds, of that written to the volume, and
// held by each key.
struct THoldPool {
  uint64_t Held = 0;
  uint64_t Written = 0;
  std::map<std::string, uint64_t> ByKey;

  void Take(const std::string& AKey, uint64_t AHeld, uint64_t AWritten) {
    Held += AHeld;
    Written += AWritten;
    if (AHeld) ByKey[AKey] += AHeld;
  }
  void Give(const std::string& AKey, uint64_t AHeld, uint64_t AWritten) {
    Held -= AHeld;
    Written -= AWritten;
    const auto it = ByKey.find(AKey);
    if (it != ByKey.end() && (it->second -= std::min(AHeld, it->second)) == 0) ByKey.erase(it);
  }
  uint64_t Of(const std::string& AKey) const {
    const auto it = ByKey.find(AKey);
    return it == ByKey.end() ? 0 : it->second;
  }
};
THoldPool gUnknown;  // senders not known yet, by address
THoldPool gKnown;    // known callers, by caller

THoldPool& PoolOf(bool AKnown) { return AKnown ? gKnown : gUnknown; }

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

// What one known caller may hold of ARoom (what the volume would have free without the
// bodies) while the other known callers hold AOthers: a quarter of what they leave.
uint64_t KnownCallerRoom(uint64_t ARoom, uint64_t AOthers) {
  return (ARoom - std::min(ARoom, AOthers)) / cKnownCallerShare;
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
  return gUnknown.Held;
}

uint64_t SpooledBodyBytesOf(const std::string& ASender) {
  std::lock_guard<std::mutex> hold(gSpoolLock);
  return gUnknown.Of(ASender);
}

uint64_t KnownBodyBytes() {
  std::lock_guard<std::mutex> hold(gSpoolLock);
  return gKnown.Held;
}

uint64_t KnownBodyBytesOf(const std::string& ACaller) {
  std::lock_guard<std::mutex> hold(gSpoolLock);
  return gKnown.Of(ACaller);
}

void RefuseSpooledBody(const char* AMessage) { throw ESpooledBodyRefused(AMessage, 503, llWarn); }

void TSpooledBytesHold::SetSender(std::string ASender, int64_t AAnnounced) {
  FSender = std::move(ASender);
  FAnnounced = AAnnounced;
}

bool TSpooledBytesHold::CheckSender(std::string_view AHead) {
  if (FKnown) return true;
  if (FSenderChecked) return false;
  FSenderChecked = true;
  std::string caller;
  if (FSenderCheck && FSenderCheck(AHead, caller)) SenderKnown(std::move(caller));
  return FKnown;
}

void TSpooledBytesHold::SenderKnown(std::string ACaller) {
  if (FKnown) return;
  std::lock_guard<std::mutex> hold(gSpoolLock);
  FCaller = ACaller.empty() ? FSender : std::move(ACaller);
  // What the body holds goes over to the caller: it no longer counts beside the senders not
  // known yet, and its announced length is weighed again under the caller's bounds.
  gUnknown.Give(FSender, FHeld, FWritten);
  gKnown.Take(FCaller, FHeld, FWritten);
  FKnown = true;
  FLarge = false;
  FLooked = false;
}

bool TSpooledBytesHold::TryHold(uint64_t ACount, const std::string& AFolder) {
  if (ACount == 0) return true;
  const uint64_t after = FHeld + ACount;
  const bool small = after <= cSmallBodyHoldBytes;
  // A body that passes what a small one holds: is its sender known by now?
  if (!small) CheckSender({});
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
  THoldPool& pool = PoolOf(FKnown);
  const uint64_t ofKey = pool.Of(Key());
  FRefusal = FKnown ? cKnownBodiesRefusedMessage : cSpoolRefusedMessage;
  // A volume that cannot be looked at refuses every body but a known caller's small one,
  // which is counted as it always is and weighed once the volume can be looked at.
  const bool blind = look && free < 0;
  if (blind && !(small && FKnown)) return false;
  // What the volume would have free without the bodies being received that are weighed
  // against this one: a known caller's, every body's (what senders not known yet hold is not
  // weighed against it: it counts as free space there); a sender's, those of senders not
  // known yet. Between two looks, the room found at the last.
  if (look && !blind) FRoom = static_cast<uint64_t>(free) + gUnknown.Written + (FKnown ? gKnown.Written : 0);
  bool fits = true;
  if (small) {
    // A small body counts against its key's share like a large one, so that many of them
    // never take what a large one may not; it is weighed on every hold, as what it will
    // come to (what it announced, within what a small body holds) beside what its key holds
    // in its other bodies, and a sender's beside what the other senders not known yet hold.
    // A known caller's is never weighed against what other callers hold together.
    const uint64_t coming = std::max(
        after, FAnnounced > 0 ? std::min(static_cast<uint64_t>(FAnnounced), cSmallBodyHoldBytes) : cSmallBodyHoldBytes);
    const uint64_t besides = ofKey - std::min(ofKey, FHeld);
    const uint64_t need = besides + coming;
    if (FKnown) {
      // A caller's only body is never refused for its share: it costs no more than a body
      // kept in memory, and a volume too full for it says so when it is written.
      FRefusal = cCallerBodiesRefusedMessage;
      fits = besides == 0 || blind || need <= KnownCallerRoom(FRoom, pool.Held - ofKey);
    } else {
      // The senders not known yet share one share, whatever addresses they send from: small
      // bodies of many addresses never take more than large ones may.
      const uint64_t all = pool.Held - std::min(pool.Held, FHeld) + coming;
      fits = need <= cSpooledBytesPerSender && all <= cSpooledBytesPerProcess && all <= FRoom / 4;
    }
  } else if (!FKnown) {
    fits = ofKey + weighed <= cSpooledBytesPerSender && pool.Held + weighed <= cSpooledBytesPerProcess &&
           (!look || pool.Held + weighed <= (static_cast<uint64_t>(free) + pool.Written) / 4);
  } else if (ofKey + weighed > KnownCallerRoom(FRoom, pool.Held - ofKey)) {
    // A known caller: its share of what the others leave, and all known callers of the
    // process together their room (KnownCallersRoom).
    FRefusal = cCallerBodiesRefusedMessage;
    fits = false;
  } else {
    fits = pool.Held + weighed <= KnownCallersRoom(FRoom);
  }
  if (!fits) return false;
  if (!small) FLarge = true;
  if (look && !blind) {
    FLooked = true;
    FLookedAt = after;
  }
  pool.Take(Key(), ACount, 0);
  FHeld = after;
  return true;
}

void TSpooledBytesHold::HoldBeforeWrite(uint64_t ACount, const std::string& AFolder) {
  if (!TryHold(ACount, AFolder)) RefuseSpooledBody(FRefusal);
}

void TSpooledBytesHold::Written(uint64_t ABytes) {
  std::lock_guard<std::mutex> hold(gSpoolLock);
  FWritten += ABytes;
  PoolOf(FKnown).Written += ABytes;
}

void TSpooledBytesHold::GiveBack(uint64_t AHeld, uint64_t AWritten) {
  if (FHeld == 0 && FWritten == 0) return;
  const uint64_t held = std::min(AHeld, FHeld);
  const uint64_t written = std::min(AWritten, FWritten);
  std::lock_guard<std::mutex> hold(gSpoolLock);
  PoolOf(FKnown).Give(Key(), held, written);
  FHeld -= held;
  FWritten -= written;
}

void TSpooledBytesHold::Release() {
  if (FHeld == 0 && FWritten == 0) return;
  std::lock_guard<std::mutex> hold(gSpoolLock);
  PoolOf(FKnown).Give(Key(), FHeld, FWritten);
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
  // The body's first bytes (all that memory keeps) may name a session that passes: then it
  // is held under the caller. They and what comes now are held before the file is made.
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
  FHeldAhead = ahead;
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
  FHeldWritten += count;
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
