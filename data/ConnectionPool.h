// Data connections shared by the requests of a process. Making a data connection attaches
// to the database (for embedded Firebird that costs far more than reading a page), so a
// request context gives its connection back when it ends and the next request of the same
// data source takes it up again.
//
// Every attachment costs memory of its own (embedded Firebird gives each one its own page
// cache), so the pool bounds how many connections its requests hold and keep: at most
// Limit() are in use and idle together. A request beyond the bound waits until one is given
// back; after cDataConnectionWaitSeconds it goes on with a connection of its own, freed when
// it is given back, so that no request fails for want of a connection. The waiting requests
// are served first come first: a connection given back goes to the one that has waited
// longest, and a request that comes while others wait queues behind them, so that many
// short requests never keep a longer one waiting for a connection. A thread that
// already holds a connection of the pool never waits (a request that starts another one in
// the same thread would otherwise wait for itself).
//
// A connection is kept only when it is out of any transaction, and for at most
// cDataConnectionIdleSeconds: the process-wide pool looks for connections idle that long
// every few seconds and frees them (and the database attachments the data layer keeps
// idle) even when no request comes, so that memory falls back once the load is gone. It
// keeps its data source alive while it waits. A connection of another data source than the
// one asked for (the connection manager replaced it) is freed at the next take, so a
// replaced source is not held for long. Safe from any thread; connections are freed outside
// the lock. The sweeper also runs the jobs of the store's upkeep that are due (see
// StoreUpkeep.h): the engine's index statistics counted as rows are added, the deltas of the
// store's kept row counts kept few, and those counts checked against the rows once an hour.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "base/StoppableThread.h"
#include "data/StoreUpkeep.h"
#include "data/zen_DataSource.h"

namespace quarn {

// The bound when the environment does not set one.
inline constexpr size_t cDefaultDataConnections = 16;
inline constexpr size_t cMaxDataConnections = 1000;
// The environment variable the launcher sets to the bound (--db-connections).
inline constexpr std::string_view cDataConnectionsVariable = "QUARN_DB_CONNECTIONS";
inline constexpr int cDataConnectionIdleSeconds = 60;
inline constexpr int cDataConnectionWaitSeconds = 10;

// The bound that a value of QUARN_DB_CONNECTIONS gives: a whole number of 1 to
// cMaxDataConnections; anything else (unset, malformed, out of range) gives
// cDefaultDataConnections.
size_t DataConnectionsFromSetting(std::string_view AValue);

class TDataConnectionPool {
 public:
  // AUpkeep: the store's upkeep its sweeper runs (see StoreUpkeep.h).
  explicit TDataConnectionPool(size_t ALimit = cDefaultDataConnections, TStoreUpkeep& AUpkeep = StoreUpkeep());
  ~TDataConnectionPool();
  TDataConnectionPool(const TDataConnectionPool&) = delete;
  TDataConnectionPool& operator=(const TDataConnectionPool&) = delete;

  // An idle connection of ASource when there is one, else a new one (CreateConnection);
  // waits while Limit() connections are in use (see above). Every connection taken must
  // be given back with Give, whatever its state.
  std::unique_ptr<TDataConnection_Abstract> Take(const std::shared_ptr<TDataSource_Abstract>& ASource);
  // Ends the use of a taken connection. Keeps it for the next Take of ASource, unbound
  // from its caller, when it is out of any transaction, not broken (IsBroken) and the
  // bound leaves room; otherwise frees it. A broken one also frees the idle connections of
  // ASource.
  void Give(std::shared_ptr<TDataSource_Abstract> ASource, std::unique_ptr<TDataConnection_Abstract> AConnection);
  // Frees every idle connection.
  void Clear();
  // Frees the connections idle since before ANow less cDataConnectionIdleSeconds; answers
  // how many it freed. The process-wide pool runs it every few seconds.
  size_t FreeIdle(std::chrono::steady_clock::time_point ANow);
  size_t IdleCount() const;
  size_t InUseCount() const;
  // The requests waiting for a connection now.
  size_t WaitingCount() const;
  size_t Limit() const { return FLimit; }
  // How long a request beyond the bound waits before it goes on with a connection of its
  // own: cDataConnectionWaitSeconds unless set (before the pool is used; tests that hold the
  // bound whatever the machine's speed set it long).
  void SetWaitBound(std::chrono::seconds ABound) { FWaitBound = ABound; }

  // Makes the pool free idle connections by itself (FreeIdle every few seconds, then the
  // data layer's idle attachments), from a thread of each process that uses it.
  void StartSweeping();
  // Stops the sweeping thread of this process and waits for it (the upkeep it runs
  // included); none starts again until StartSweeping. The end of the process calls it
  // (StopBackgroundThreads) before anything the sweeper uses is destroyed.
  void StopSweeping();

  // Runs AJob (the store's upkeep) on an idle connection taken for the while and given back
  // after, as idle as it was: upkeep never keeps alive a connection that idling would free.
  // False when none is idle. What AJob raises is a warning.
  bool OnIdleConnection(const std::function<void(TDataConnection_Abstract&)>& AJob);

  // The store's upkeep this pool's sweeper runs, and when each job is due.
  TStoreUpkeep& Upkeep() { return FUpkeep; }

 private:
  using TClock = std::chrono::steady_clock;
  struct TIdle {
    std::shared_ptr<TDataSource_Abstract> Source;  // declared first: freed after the connection
    std::unique_ptr<TDataConnection_Abstract> Connection;
    TClock::time_point Since;
  };
  // Moves the entries that may no longer be used (another source, idle too long) into
  // AFreed; under the lock.
  void Expire(const TDataSource_Abstract* ACurrent, TClock::time_point ANow, std::vector<TIdle>& AFreed);
  // Give; a connection the sweeper borrowed for upkeep comes back idle since AIdleSince,
  // the time it had when it was taken.
  void GiveBack(std::shared_ptr<TDataSource_Abstract> ASource, std::unique_ptr<TDataConnection_Abstract> AConnection,
                std::optional<TClock::time_point> AIdleSince);
  // One request waiting for a connection; woken when it may be its turn.
  struct TWaiter {
    std::condition_variable Turn;
  };
  // Wakes the first waiting request when a connection is free for it; under the lock.
  void WakeFirstWaiter();
  // Starts the sweeping thread of this process when it has none; under the lock.
  void EnsureSweeper();
  void Sweep(std::stop_token AStop, pid_t AOwner);

  const size_t FLimit;
  std::chrono::seconds FWaitBound{cDataConnectionWaitSeconds};
  mutable std::mutex FLock;
  std::deque<TWaiter*> FWaiters;  // the requests waiting for a connection, the longest first
  std::vector<TIdle> FIdle;  // the most recently given back last
  size_t FInUse = 0;
  bool FSweeping = false;
  pid_t FSweeperProcess = 0;
  // The sweeping thread of FSweeperProcess; one a fork copied from the parent is let go
  // without being joined (it does not run in the child).
  TStoppableThread FSweeper;
  std::atomic<bool> FClosing{false};
  std::atomic<bool> FStopSweeper{false};
  TStoreUpkeep& FUpkeep;

  friend void LockDataConnectionPoolForFork();
  friend void UnlockDataConnectionPoolAfterFork();
};

// The process-wide pool of the request contexts: its bound comes from
// QUARN_DB_CONNECTIONS, and it frees idle connections by itself.
TDataConnectionPool& DataConnectionPool();

}  // namespace quarn
