#include "data/ConnectionPool.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <thread>
#include <utility>

#include "base/BackgroundThreads.h"
#include "base/SystemLog.h"
#include "data/DatabaseCallBound.h"
#include "data/DatabaseFailureLog.h"
#include "data/OwnerDeleteWait.h"

namespace quarn {

namespace {

// How many connections of a pool the current thread holds: such a thread never waits.
thread_local size_t tHeld = 0;

constexpr auto cSweepInterval = std::chrono::seconds(5);

}  // namespace

size_t DataConnectionsFromSetting(std::string_view AValue) {
  size_t value = 0;
  const char* end = AValue.data() + AValue.size();
  const auto [ptr, ec] = std::from_chars(AValue.data(), end, value);
  if (AValue.empty() || ec != std::errc() || ptr != end || value < 1 || value > cMaxDataConnections)
    return cDefaultDataConnections;
  return value;
}

TDataConnectionPool::TDataConnectionPool(size_t ALimit, TStoreUpkeep& AUpkeep)
    : FLimit(ALimit < 1 ? 1 : (ALimit > cMaxDataConnections ? cMaxDataConnections : ALimit)), FUpkeep(AUpkeep) {}

TDataConnectionPool::~TDataConnectionPool() {
  FClosing = true;
  {
    std::lock_guard lock(FLock);
    for (TWaiter* waiter : FWaiters) waiter->Turn.notify_one();
  }
  StopSweeping();
  Clear();
}

void TDataConnectionPool::Expire(const TDataSource_Abstract* ACurrent, TClock::time_point ANow,
                                 std::vector<TIdle>& AFreed) {
  const auto oldest = ANow - std::chrono::seconds(cDataConnectionIdleSeconds);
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
  // The thread's first connection begins its call (TDatabaseCallScope). A wait for a connection here
  // is no wait for the server's answer (the server answers those that hold the connections, or
  // their own bounds end their waits): it spends none of the call's bound.
  if (tHeld == 0) BeginDatabaseCall();
  {
    std::unique_lock lock(FLock);
    // A request queues behind those already waiting, even when a connection has just been
    // given back: that one is theirs.
    if (tHeld == 0 && (FInUse >= FLimit || !FWaiters.empty()) && !FClosing) {
      // Past the wait the request goes on with a connection beyond the bound.
      const TClock::time_point until = TClock::now() + FWaitBound;
      TWaiter self;
      FWaiters.push_back(&self);
      while (!FClosing && !(FWaiters.front() == &self && FInUse < FLimit))
        if (self.Turn.wait_until(lock, until) == std::cv_status::timeout) break;
      FWaiters.erase(std::find(FWaiters.begin(), FWaiters.end(), &self));
    }
    ++FInUse;
    // More than one was free (or this one went past the bound and left the head of the
    // line): the next in line may go on too.
    WakeFirstWaiter();
    Expire(ASource.get(), TClock::now(), freed);
    if (!FIdle.empty()) {
      connection = std::move(FIdle.back().Connection);
      freed.push_back(std::move(FIdle.back()));  // only its hold on the source is left
      FIdle.pop_back();
    }
  }
  ++tHeld;
  if (connection) return connection;
  try {
    freed.clear();
    return ASource->CreateConnection();
  } catch (...) {
    if (--tHeld == 0) EndDatabaseCall();
    std::lock_guard lock(FLock);
    --FInUse;
    WakeFirstWaiter();
    throw;
  }
}

void TDataConnectionPool::WakeFirstWaiter() {
  if (!FWaiters.empty() && FInUse < FLimit) FWaiters.front()->Turn.notify_one();
}

void TDataConnectionPool::Give(std::shared_ptr<TDataSource_Abstract> ASource,
                               std::unique_ptr<TDataConnection_Abstract> AConnection) {
  GiveBack(std::move(ASource), std::move(AConnection), std::nullopt);
}

void TDataConnectionPool::GiveBack(std::shared_ptr<TDataSource_Abstract> ASource,
                                   std::unique_ptr<TDataConnection_Abstract> AConnection,
                                   std::optional<TClock::time_point> AIdleSince) {
  if (!AConnection) return;
  // What the call on this thread kept of the connection (the owners' read of their holds)
  // ends before another request may take the connection up.
  EndOwnerDeleteCallKeep(AConnection.get());
  if (tHeld > 0 && --tHeld == 0) EndDatabaseCall();
  bool keep = false, broken = false;
  try {
    // A broken connection (the engine dropped it, or left it unsure) is never kept.
    broken = AConnection->IsBroken();
    keep = ASource && !AConnection->IsInTransaction() && !broken;
    if (keep) AConnection->SetAccessControl(nullptr);
  } catch (...) {
    keep = false;
  }
  std::vector<TIdle> freed;  // freed after the lock is left, as is AConnection when not kept
  {
    std::lock_guard lock(FLock);
    if (FInUse > 0) --FInUse;
    // The fault that broke a connection (the database's server lost, its disk failing) most
    // likely met those kept idle with it too: they go as well, and the next requests attach
    // anew instead of each meeting the fault once.
    if (broken && ASource)
      for (size_t i = FIdle.size(); i-- > 0;)
        if (FIdle[i].Source == ASource) {
          freed.push_back(std::move(FIdle[i]));
          FIdle.erase(FIdle.begin() + static_cast<std::ptrdiff_t>(i));
        }
    // Kept before a waiting request is woken, so that it takes this one up. Connections
    // beyond the bound (taken after a wait ran out) are not kept.
    if (keep && !FClosing) {
      const TClock::time_point now = TClock::now();
      Expire(ASource.get(), now, freed);
      if (FIdle.size() + FInUse < FLimit) {
        if (AIdleSince)
          // The store's upkeep borrowed it: it stays as idle as it was, first in line to be
          // freed, so that upkeep never keeps a connection open that idling would close.
          FIdle.insert(FIdle.begin(), {std::move(ASource), std::move(AConnection), *AIdleSince});
        else
          FIdle.push_back({std::move(ASource), std::move(AConnection), now});
        if (FSweeping) EnsureSweeper();
      }
    }
    WakeFirstWaiter();
  }
  // A connection not kept goes while its source is surely alive (the caller's arguments are
  // freed in no set order, and this may be the source's last reference).
  AConnection.reset();
}

void TDataConnectionPool::Clear() {
  std::vector<TIdle> freed;
  std::lock_guard lock(FLock);
  freed.swap(FIdle);
}

size_t TDataConnectionPool::FreeIdle(TClock::time_point ANow) {
  std::vector<TIdle> freed;
  {
    std::lock_guard lock(FLock);
    const auto oldest = ANow - std::chrono::seconds(cDataConnectionIdleSeconds);
    for (size_t i = FIdle.size(); i-- > 0;) {
      if (FIdle[i].Since >= oldest) continue;
      freed.push_back(std::move(FIdle[i]));
      FIdle.erase(FIdle.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  const size_t count = freed.size();
  // What the engines of the freed connections keep of them for their own reuse (an embedded
  // engine's idle attachments) is let go too, once the connections are freed.
  std::vector<std::shared_ptr<TDataSource_Abstract>> sources;
  for (TIdle& idle : freed)
    if (std::find(sources.begin(), sources.end(), idle.Source) == sources.end()) sources.push_back(idle.Source);
  freed.clear();
  for (const std::shared_ptr<TDataSource_Abstract>& source : sources)
    if (source) source->LetIdleAttachmentsGo();
  return count;
}

size_t TDataConnectionPool::IdleCount() const {
  std::lock_guard lock(FLock);
  return FIdle.size();
}

size_t TDataConnectionPool::InUseCount() const {
  std::lock_guard lock(FLock);
  return FInUse;
}

size_t TDataConnectionPool::WaitingCount() const {
  std::lock_guard lock(FLock);
  return FWaiters.size();
}

void TDataConnectionPool::StartSweeping() {
  std::lock_guard lock(FLock);
  FSweeping = true;
}

void TDataConnectionPool::StopSweeping() {
  {
    std::lock_guard lock(FLock);
    FSweeping = false;
    // The thread of another process (the parent of a fork) is not ours to wait for.
    if (FSweeperProcess != ::getpid()) return;
    FStopSweeper = true;
  }
  // Outside the lock: the sweeper takes it. A stop from the upkeep itself: the thread ends
  // after its pass.
  FSweeper.Stop();
  std::lock_guard lock(FLock);
  FStopSweeper = false;
  FSweeperProcess = 0;
}

void TDataConnectionPool::EnsureSweeper() {
  // The web server forks its children after loading the module: a child has no copy of its
  // parent's thread and starts one of its own.
  const pid_t self = ::getpid();
  if (FSweeperProcess == self || FClosing || FStopSweeper) return;
  FSweeperProcess = self;
  try {
    FSweeper.Start([this, self](std::stop_token AStop) { Sweep(AStop, self); });
  } catch (...) {
    // Without a thread, idle connections still go at the next take of another source or
    // at a clear; a later give tries again.
    FSweeperProcess = 0;
  }
}

void TDataConnectionPool::Sweep(std::stop_token AStop, pid_t AOwner) {
  // Short pauses, each on a wait of its own that a fork cannot leave in a waiting state.
  auto next = TClock::now() + cSweepInterval;
  while (!FClosing && ::getpid() == AOwner && !TStoppableThread::WaitForStop(AStop, std::chrono::milliseconds(200))) {
    // Between the passes only a consolidation a count asked for.
    const bool full = TClock::now() >= next;
    FUpkeep.RunDue(*this, TClock::now(), full);
    if (!full) continue;
    next = TClock::now() + cSweepInterval;
    FreeIdle(TClock::now());
    // A database that came back is said to be back once it has stayed so for a while, also
    // when no new connection is made then.
    NoteDatabaseSettled();
  }
}

bool TDataConnectionPool::OnIdleConnection(const std::function<void(TDataConnection_Abstract&)>& AJob) {
  TIdle taken;
  {
    std::lock_guard lock(FLock);
    // Nothing idle: the next sweep looks again.
    if (FIdle.empty()) return false;
    taken = std::move(FIdle.back());
    FIdle.pop_back();
    ++FInUse;
  }
  try {
    AJob(*taken.Connection);
  } catch (const std::exception& E) {
    Logger().Warn(E, "The connection pool's sweeper");
  }
  GiveBack(std::move(taken.Source), std::move(taken.Connection), taken.Since);
  return true;
}

void LockDataConnectionPoolForFork() { DataConnectionPool().FLock.lock(); }
void UnlockDataConnectionPoolAfterFork() { DataConnectionPool().FLock.unlock(); }

TDataConnectionPool& DataConnectionPool() {
  static TDataConnectionPool pool([] {
    const char* value = std::getenv(std::string(cDataConnectionsVariable).c_str());
    return DataConnectionsFromSetting(value ? std::string_view(value) : std::string_view());
  }());
  static const bool ready = [] {
    // A fork while another thread holds the pool's lock would leave the child a lock that
    // nobody releases: it is taken around every fork and released on both sides.
    pthread_atfork(&LockDataConnectionPoolForFork, &UnlockDataConnectionPoolAfterFork,
                   &UnlockDataConnectionPoolAfterFork);
    pool.StartSweeping();
    AddBackgroundThreadsStop("the connection pool's sweeper", [] { DataConnectionPool().StopSweeping(); });
    return true;
  }();
  (void)ready;
  return pool;
}

}  // namespace quarn
