// The identity caches: what the identity service answered about sessions, users,
// organisations and spaces, kept per process so that every request need not ask it.
//
// A cache maps a key (compared ignoring case) to a snapshot of one record, kept as the
// record's XML text (root "CacheRecord") with the time it was stored and last read. Readers
// always get a copy made from the text; no record is shared between threads. An entry
// expires cMaxSessionTime after it was stored or cMaxSessionIdleTime after it was last read;
// every read checks that, so an expired entry is never answered (it is dropped instead).
// The sweepers only free the memory of expired entries that nobody reads any more: they are
// started by the services' start-up (StartIdentityCacheSweepers, never while the library
// loads) and stopped and joined by StopIdentityCacheSweepers or the cache's destructor.
//
// Snapshots never hold passwords. Keys that carry session ids are shown as "***" in
// context lines.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/Classes.h"
#include "base/SystemExt.h"
#include "base/StoppableThread.h"
#include "base/SystemSerialiser.h"

namespace quarn {

// Switches and limits; written during start-up (and by tests), read on every use.
extern std::atomic<bool> cSessionCacheEnabled;
extern std::atomic<bool> cUserCacheEnabled;
extern std::atomic<bool> cOrgCacheEnabled;
extern std::atomic<bool> cSpaceCacheEnabled;
extern std::atomic<int32_t> cMaxSessionTime;      // ms after storing; 3600000 until start-up
extern std::atomic<int32_t> cMaxSessionIdleTime;  // ms after the last read; 600000
inline constexpr int32_t cSessionSweepInterval = 600000;  // ms between sweeps

// The clock of expiry (UTC). Tests put in their own; nullptr puts back UTCNow.
using TISCacheClock = TDateTime (*)();
void SetIdentityCacheClock(TISCacheClock AClock);
TDateTime IdentityCacheNow();

// One entry.
class TISCacheRecord : public TObject {
 public:
  // Stored now, with a snapshot of aObject (nothing for nullptr).
  TISCacheRecord(const TSerializable* aObject, std::string aUserData);

  TDateTime LastUseTime = 0;  // stored or last read
  TDateTime LoginTime = 0;    // stored
  std::string Data;           // the snapshot's XML text
  std::string UserData;       // what Invalidate matches (a session's user id)

  void Serialize(const TSerializable* aObject);
  // Fills aObject from the snapshot (nothing for nullptr).
  void Deserialize(TSerializable* aObject) const;
  void UpdateLastUseTimeStamp();
  // Stored more than cMaxSessionTime or unread more than cMaxSessionIdleTime before
  // DateTime (exactly at a limit is not expired).
  virtual bool IsExpired(TDateTime DateTime) const;
};

// Case-blind key order.
struct TISCacheKeyLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

class TISObjectCache : public TObject {
 public:
  // With ShouldValidate the sweeper starts at once, sweeping every AInterval ms.
  explicit TISObjectCache(bool ShouldValidate = false, int32_t AInterval = cSessionSweepInterval,
                          bool ASecretKeys = false);
  // Stops and joins the sweeper, then clears.
  ~TISObjectCache() override;
  TISObjectCache(const TISObjectCache&) = delete;
  TISObjectCache& operator=(const TISObjectCache&) = delete;

  virtual void Clear();
  // Base: raises "TISObjectCache.AddObjects Not implemented!".
  virtual void AddObjects(const TAbstractList& Objects);

  // Stores a snapshot of aObject under ObjectID (replacing an entry there).
  void AddObject(const std::string& ObjectID, const std::string& UserData, const TSerializable& aObject);
  // A live entry fills aObject, is marked read and answers true; an expired one is dropped
  // and, like a missing one, answers false with aObject untouched.
  bool GetObject(const std::string& ObjectID, TSerializable& aObject);
  void KillObject(const std::string& ObjectID);
  // Drops every entry whose UserData equals the text (ignoring case).
  void Invalidate(const std::string& UserData);
  // Whether a live entry is there (an expired one is dropped).
  bool ObjectExists(const std::string& ObjectID);
  // Drops every expired entry.
  void Sweep();
  // Entries held, expired ones not yet dropped included.
  int Count();

  void StartSweeper(int32_t AInterval = cSessionSweepInterval);
  // Wakes the sweeper, waits for it to end (nothing when none runs).
  void StopSweeper();
  bool SweeperRunning();
  int32_t SweepInterval();

 protected:
  // With the lock held.
  TISCacheRecord* InternalGetObject(const std::string& ObjectID);
  void InternalAddObject(const std::string& ObjectID, std::unique_ptr<TISCacheRecord> Record);
  // The key as context lines show it.
  std::string ShownKey(const std::string& ObjectID) const;

  std::mutex CriticalSection;

 private:
  void CacheValidatorThreadProc(std::stop_token AStop, std::chrono::milliseconds AInterval);
  // Drops ObjectID's entry when it is expired now; answers the live entry or nullptr.
  TISCacheRecord* LiveEntry(const std::string& ObjectID);

  std::map<std::string, std::unique_ptr<TISCacheRecord>, TISCacheKeyLess> CacheList;
  bool FSecretKeys;
  std::mutex FThreadLock;  // the sweeper's start and its interval
  int32_t FSweepInterval = cSessionSweepInterval;
  TStoppableThread FThread;
};

// Accounts by UserID.
class TISUserCache : public TISObjectCache {
 public:
  using TISObjectCache::TISObjectCache;
  // Objects: the list of a TISUserAccounts; each under its UserID, without user data.
  void AddObjects(const TAbstractList& Objects) override;
};

// Organisations by AccountID.
class TISOrgCache : public TISObjectCache {
 public:
  using TISObjectCache::TISObjectCache;
  // Objects: the list of a TISOrgAccounts; each under its AccountID, without user data.
  void AddObjects(const TAbstractList& Objects) override;
};

// The four caches of the process, made on first use (without sweepers).
TISObjectCache& SessionsCache();
TISUserCache& UserCache();
TISOrgCache& OrgCache();
TISObjectCache& SpaceCache();  // "Session" + session id, "Space" + id, "Domain" + domain

// Starts the four sweepers (every cSessionSweepInterval); StopIdentityCacheSweepers wakes
// and joins them. Both may be called again.
void StartIdentityCacheSweepers();
void StopIdentityCacheSweepers();

}  // namespace quarn
