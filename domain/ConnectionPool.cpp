/*
 * Lends out idle connections and takes them back under one lock. Take and Give both call Expire
 * first, so what stays in FIdle belongs to the source just named. Entries to be freed move into a
 * local list declared before the lock, which is therefore destroyed after the lock is released.
 */
#include "domain/ConnectionPool.h"

#include <utility>

namespace quarn {

TDataConnectionPool::~TDataConnectionPool() { Clear(); }

void TDataConnectionPool::Expire(const TDataSource_Abstract* ACurrent, TClock::time_point ANow,
                                 std::vector<TIdle>& AFreed) {
  // With the limit of 60 seconds and a clock at 100, an entry from 40 is kept and one from 39
  // goes.
  const auto oldest = ANow - std::chrono::seconds(cDataConnectionIdleSeconds);
  // Runs backwards because erase shifts only later entries, which have been checked already.
  for (size_t i = FIdle.size(); i-- > 0;) {
    if (FIdle[i].Source.get() == ACurrent && FIdle[i].Since >= oldest) continue;
    AFreed.push_back(std::move(FIdle[i]));
    FIdle.erase(FIdle.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

std::unique_ptr<TDataConnection_Abstract> TDataConnectionPool::Take(
    const std::shared_ptr<TDataSource_Abstract>& ASource) {
  std::vector<TIdle> freed;  // freed after the lock is left
  std::unique_ptr<TDataConnection_Abstract> connection;
  {
    std::lock_guard lock(FLock);
    Expire(ASource.get(), TClock::now(), freed);
    if (!FIdle.empty()) {
      connection = std::move(FIdle.back().Connection);
      freed.push_back(std::move(FIdle.back()));  // only its hold on the source is left
      FIdle.pop_back();
    }
  }
  // Connecting happens outside the lock, so a slow attach does not hold up other threads.
  return connection ? std::move(connection) : ASource->CreateConnection();
}

void TDataConnectionPool::Give(std::shared_ptr<TDataSource_Abstract> ASource,
                               std::unique_ptr<TDataConnection_Abstract> AConnection) {
  if (!AConnection || !ASource || AConnection->IsInTransaction()) return;
  AConnection->SetAccessControl(nullptr);
  std::vector<TIdle> freed;
  std::lock_guard lock(FLock);
  const TClock::time_point now = TClock::now();
  Expire(ASource.get(), now, freed);
  if (FIdle.size() >= cMaxIdleDataConnections) return;  // AConnection is freed on the way out
  FIdle.push_back({std::move(ASource), std::move(AConnection), now});
}

void TDataConnectionPool::Clear() {
  std::vector<TIdle> freed;
  std::lock_guard lock(FLock);
  freed.swap(FIdle);
}

size_t TDataConnectionPool::IdleCount() const {
  // May count entries past their time, since only Take and Give expire them.
  std::lock_guard lock(FLock);
  return FIdle.size();
}

TDataConnectionPool& DataConnectionPool() {
  static TDataConnectionPool pool;
  return pool;
}

}  // namespace quarn
