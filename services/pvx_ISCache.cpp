/*
 * Keeps XML snapshots of identity records in memory and hands out copies until they grow too old.
 * AddObject turns a record into a TISCacheRecord and puts it in the map; GetObject finds it
 * through LiveEntry, which drops it if expired, then renews its idle time and fills the caller's
 * object. CriticalSection guards the map, while FThreadLock guards the start of the sweeper and
 * its interval. An optional thread per cache calls Sweep at intervals. The functions at the end
 * own the process's four caches and start or stop their sweepers together.
 */
#include "services/pvx_ISCache.h"

#include <array>
#include <chrono>
#include <utility>

#include "base/BackgroundThreads.h"
#include "base/SystemExceptions.h"
#include "base/SystemLog.h"
#include "base/SystemXML.h"
#include "services/pvx_ISClient.h"

namespace quarn {

// The cache methods below do not look at these four switches: AddObject and GetObject work the
// same whatever they hold.
std::atomic<bool> cSessionCacheEnabled{true};
std::atomic<bool> cUserCacheEnabled{true};
std::atomic<bool> cOrgCacheEnabled{true};
std::atomic<bool> cSpaceCacheEnabled{true};
// IsExpired reads both limits afresh at each check, so a change also applies to entries already
// stored.
std::atomic<int32_t> cMaxSessionTime{3600000};
std::atomic<int32_t> cMaxSessionIdleTime{600000};

namespace {

std::atomic<TISCacheClock> gClock{nullptr};

// A TDateTime counts days, so a difference times 86400000 gives milliseconds, the unit of the
// limits.
constexpr double cMillisecondsPerDay = 24.0 * 3600000.0;

// Every snapshot is written into and read from a document of this root.
constexpr const char* cCacheRoot = "CacheRecord";

}  // namespace

void SetIdentityCacheClock(TISCacheClock AClock) { gClock.store(AClock); }

TDateTime IdentityCacheNow() {
  // Loaded once into a local: if the clock is reset to nullptr between the test and the call, the
  // pointer tested is still the one called.
  const TISCacheClock clock = gClock.load();
  return clock ? clock() : UTCNow();
}

// ---------------------------------------------------------------------------------------
// TISCacheRecord.

TISCacheRecord::TISCacheRecord(const TSerializable* aObject, std::string aUserData)
    : UserData(std::move(aUserData)) {
  // Both times start equal, so a record that is never read has its idle time measured from
  // storing.
  LoginTime = LastUseTime = IdentityCacheNow();
  Serialize(aObject);
}

void TISCacheRecord::Serialize(const TSerializable* aObject) {
  if (!aObject) return;
  TXMLDocument doc(cCacheRoot);
  if (HasPasswords(*aObject)) {
    // A password is never kept: snapshot a copy without it.
    std::unique_ptr<TSerializable> copy = aObject->Clone();
    ClearPasswords(*copy);
    copy->Serialize(doc);
  } else {
    // Serialize is not const, hence the cast. Records without passwords are written directly,
    // which saves the cost of a clone.
    const_cast<TSerializable*>(aObject)->Serialize(doc);
  }
  Data = doc.Getproperty_Value();
}

void TISCacheRecord::Deserialize(TSerializable* aObject) const {
  if (!aObject) return;
  // The root must be the one Serialize used, as Data is the text of a whole document.
  TXMLDocument doc(cCacheRoot);
  doc.Setproperty_Value(Data);
  aObject->DeSerialize(doc);
}

void TISCacheRecord::UpdateLastUseTimeStamp() { LastUseTime = IdentityCacheNow(); }

bool TISCacheRecord::IsExpired(TDateTime DateTime) const {
  // The two ages are tested separately, so reading an entry often cannot carry it past the session
  // limit. With a limit of 20000 ms, an age of 20000 is still live and 20001 is expired.
  const double sinceLogin = (DateTime - LoginTime) * cMillisecondsPerDay;
  const double sinceLastUse = (DateTime - LastUseTime) * cMillisecondsPerDay;
  return sinceLogin > static_cast<double>(cMaxSessionTime.load()) ||
         sinceLastUse > static_cast<double>(cMaxSessionIdleTime.load());
}

// The map treats two keys as equal when neither sorts before the other, so "ABC" and "abc" name
// the same entry.
bool TISCacheKeyLess::operator()(const std::string& a, const std::string& b) const { return CompareText(a, b) < 0; }

// ---------------------------------------------------------------------------------------
// TISObjectCache.

TISObjectCache::TISObjectCache(bool ShouldValidate, int32_t AInterval, bool ASecretKeys) : FSecretKeys(ASecretKeys) {
  // Starting the thread in the constructor's body means that the members it uses, the map and the
  // lock among them, are already built.
  if (ShouldValidate) StartSweeper(AInterval);
}

TISObjectCache::~TISObjectCache() {
  // The sweeper has to end first, because its thread works on this object's map and lock.
  StopSweeper();
  Clear();
}

std::string TISObjectCache::ShownKey(const std::string& ObjectID) const {
  return FSecretKeys ? std::string("***") : ObjectID;
}

void TISObjectCache::Clear() {
  WithContext("TISObjectCache.Clear", [&] {
    std::lock_guard lock(CriticalSection);
    CacheList.clear();
  });
}

void TISObjectCache::AddObjects(const TAbstractList&) {
  RaiseError("TISObjectCache.AddObjects Not implemented!", 0, llError);
}

TISCacheRecord* TISObjectCache::InternalGetObject(const std::string& ObjectID) {
  auto it = CacheList.find(ObjectID);
  return it == CacheList.end() ? nullptr : it->second.get();
}

void TISObjectCache::InternalAddObject(const std::string& ObjectID, std::unique_ptr<TISCacheRecord> Record) {
  // Replaces the whole record, including both times and the user data. When the key is already
  // there in another case, the map keeps the old spelling.
  CacheList.insert_or_assign(ObjectID, std::move(Record));
}

// Call it with CriticalSection held. The pointer is good only until the lock is released, since
// another thread may then erase the entry. It does not take the lock itself: std::mutex is not
// recursive.
TISCacheRecord* TISObjectCache::LiveEntry(const std::string& ObjectID) {
  auto it = CacheList.find(ObjectID);
  if (it == CacheList.end()) return nullptr;
  if (it->second->IsExpired(IdentityCacheNow())) {
    CacheList.erase(it);
    return nullptr;
  }
  return it->second.get();
}

void TISObjectCache::AddObject(const std::string& ObjectID, const std::string& UserData, const TSerializable& aObject) {
  WithContext("TISObjectCache.AddObject", {{"ObjectID", ShownKey(ObjectID)}, {"UserData", UserData}}, [&] {
    // The snapshot is taken before the lock: only the list needs it.
    auto record = std::make_unique<TISCacheRecord>(&aObject, UserData);
    std::lock_guard lock(CriticalSection);
    InternalAddObject(ObjectID, std::move(record));
  });
}

bool TISObjectCache::GetObject(const std::string& ObjectID, TSerializable& aObject) {
  return WithContext("TISObjectCache.GetObject", {{"ObjectID", ShownKey(ObjectID)}}, [&] {
    std::lock_guard lock(CriticalSection);
    TISCacheRecord* record = LiveEntry(ObjectID);
    if (!record) return false;
    // Renewed before the copy is made, so a read that fails in Deserialize still counts as a use.
    record->UpdateLastUseTimeStamp();
    record->Deserialize(&aObject);
    return true;
  });
}

void TISObjectCache::KillObject(const std::string& ObjectID) {
  WithContext("TISObjectCache.KillObject", {{"ObjectID", ShownKey(ObjectID)}}, [&] {
    std::lock_guard lock(CriticalSection);
    CacheList.erase(ObjectID);
  });
}

void TISObjectCache::Invalidate(const std::string& UserData) {
  WithContext("TISObjectCache.Invalidate", {{"UserData", UserData}}, [&] {
    std::lock_guard lock(CriticalSection);
    // Compares the user data of the entries, not their keys, so it has to walk the whole map.
    std::erase_if(CacheList, [&](const auto& entry) { return SameText(entry.second->UserData, UserData); });
  });
}

bool TISObjectCache::ObjectExists(const std::string& ObjectID) {
  std::lock_guard lock(CriticalSection);
  // Unlike GetObject this does not renew the idle time: asking whether an entry exists does not
  // keep it alive.
  return LiveEntry(ObjectID) != nullptr;
}

void TISObjectCache::Sweep() {
  WithContext("TISObjectCache.Sweep", [&] {
    std::lock_guard lock(CriticalSection);
    // One time is taken for the whole pass, so all entries are judged at the same moment.
    const TDateTime now = IdentityCacheNow();
    std::erase_if(CacheList, [&](const auto& entry) { return entry.second->IsExpired(now); });
  });
}

int TISObjectCache::Count() {
  std::lock_guard lock(CriticalSection);
  return static_cast<int>(CacheList.size());
}

void TISObjectCache::StartSweeper(int32_t AInterval) {
  std::lock_guard lock(FThreadLock);
  // A running sweeper keeps its interval; to change it, stop the sweeper and start it again.
  if (FThread.Started()) return;
  // Zero or a negative interval falls back to the default. The thread gets its own copy of the
  // value and so needs no lock to read it.
  FSweepInterval = AInterval > 0 ? AInterval : cSessionSweepInterval;
  FThread.Start([this, interval = std::chrono::milliseconds(FSweepInterval)](std::stop_token AStop) {
    CacheValidatorThreadProc(AStop, interval);
  });
}

void TISObjectCache::StopSweeper() { FThread.Stop(); }

bool TISObjectCache::SweeperRunning() { return FThread.Started(); }

int32_t TISObjectCache::SweepInterval() {
  std::lock_guard lock(FThreadLock);
  return FSweepInterval;
}

void TISObjectCache::CacheValidatorThreadProc(std::stop_token AStop, std::chrono::milliseconds AInterval) {
  ContextStack().Initialize("Identity cache sweeper");
  {
    // The inner block ends this context line before Finalize takes down the thread's context
    // stack.
    const TContextLine line("CacheValidatorThreadProc");
    // The wait comes first, so the first sweep happens one interval after the start. Both handlers
    // are needed because an exception leaving a thread function would end the process.
    while (!TStoppableThread::WaitForStop(AStop, AInterval)) {
      try {
        Sweep();
      } catch (const std::exception& e) {
        // A failed sweep frees nothing this time; the next one tries again.
        Logger().Error(e, "Identity cache sweep failed", "TISObjectCache");
      } catch (...) {
        Logger().Error("Identity cache sweep failed", "TISObjectCache");
      }
    }
  }
  ContextStack().Finalize();
}

// ---------------------------------------------------------------------------------------
// The user and organisation caches.

namespace {

// Stores every record of Objects (a list of T) under the key that AKey gives.
template <class T, class Key>
void AddRecords(TISObjectCache& ACache, const TAbstractList& Objects, Key&& AKey) {
  // Each record takes the cache's lock on its own, so readers may see part of the list while it is
  // being added. Null entries and those of another type are skipped; if two share a key, the later
  // one stays.
  for (int i = 0; i < Objects.Count(); ++i) {
    const auto* record = dynamic_cast<const T*>(Objects.GetSerializable(i));
    if (record) ACache.AddObject(AKey(*record), std::string(), *record);
  }
}

}  // namespace

void TISUserCache::AddObjects(const TAbstractList& Objects) {
  WithContext("TISUserCache.AddUsers", [&] {
    // Stored without user data, so Invalidate with a user ID does not find these entries;
    // KillObject with that ID does.
    AddRecords<TISUserAccount>(*this, Objects, [](const TISUserAccount& u) { return u.UserID; });
  });
}

void TISOrgCache::AddObjects(const TAbstractList& Objects) {
  WithContext("TISOrgCache.AddOrganizations", [&] {
    AddRecords<TISOrgAccount>(*this, Objects, [](const TISOrgAccount& o) { return o.AccountID; });
  });
}

// ---------------------------------------------------------------------------------------
// The process's caches.

namespace {

// The sweepers of the process's caches stop with the process's other threads.
bool AddCacheSweepersStop() {
  AddBackgroundThreadsStop("the identity caches' sweepers", &StopIdentityCacheSweepers);
  return true;
}

}  // namespace

TISObjectCache& SessionsCache() {
  // Made without a sweeper and with secret keys. The local static is built on first use, even when
  // several threads arrive at once.
  static TISObjectCache cache(false, cSessionSweepInterval, true);
  static const bool stops = AddCacheSweepersStop();
  (void)stops;
  return cache;
}

TISUserCache& UserCache() {
  static TISUserCache cache;
  return cache;
}

TISOrgCache& OrgCache() {
  static TISOrgCache cache;
  return cache;
}

TISObjectCache& SpaceCache() {
  static TISObjectCache cache(false, cSessionSweepInterval, true);
  static const bool stops = AddCacheSweepersStop();
  (void)stops;
  return cache;
}

namespace {

// Asking for all four also creates those not used yet.
std::array<TISObjectCache*, 4> AllCaches() { return {&SessionsCache(), &UserCache(), &OrgCache(), &SpaceCache()}; }

}  // namespace

void StartIdentityCacheSweepers() {
  AddCacheSweepersStop();
  // A second call changes nothing for the sweepers already running, as StartSweeper returns early
  // for them.
  for (TISObjectCache* cache : AllCaches()) cache->StartSweeper(cSessionSweepInterval);
}

void StopIdentityCacheSweepers() {
  // The sweepers are stopped one after another, and each StopSweeper waits for its thread, so a
  // sweep in progress delays the return.
  for (TISObjectCache* cache : AllCaches()) cache->StopSweeper();
}

}  // namespace quarn
