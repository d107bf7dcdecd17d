// Idle data connections kept between requests. Making a data connection attaches to the
// database (for embedded Firebird that costs far more than reading a page), so a request
// context gives its connection back when it ends and the next request of the same data
// source takes it up again.
//
// A connection is kept only when it is out of any transaction, for at most
// cDataConnectionIdleSeconds, and at most cMaxIdleDataConnections at once; it keeps its data
// source alive while it waits. A connection of another data source than the one asked for
// (the connection manager replaced it) is freed at the next take, so a replaced source is
// not held for long. Safe from any thread; connections are freed outside the lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "data/zen_DataSource.h"

namespace quarn {

inline constexpr size_t cMaxIdleDataConnections = 16;
inline constexpr int cDataConnectionIdleSeconds = 60;

class TDataConnectionPool {
 public:
  TDataConnectionPool() = default;
  ~TDataConnectionPool();
  TDataConnectionPool(const TDataConnectionPool&) = delete;
  TDataConnectionPool& operator=(const TDataConnectionPool&) = delete;

  // An idle connection of ASource when there is one, else a new one (CreateConnection).
  std::unique_ptr<TDataConnection_Abstract> Take(const std::shared_ptr<TDataSource_Abstract>& ASource);
  // Keeps the connection for the next Take of ASource, unbound from its caller, when it is
  // out of any transaction and there is room; otherwise frees it.
  void Give(std::shared_ptr<TDataSource_Abstract> ASource, std::unique_ptr<TDataConnection_Abstract> AConnection);
  // Frees every idle connection.
  void Clear();
  size_t IdleCount() const;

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

  mutable std::mutex FLock;
  std::vector<TIdle> FIdle;  // the most recently given back last
};

// The process-wide pool of the request contexts.
TDataConnectionPool& DataConnectionPool();

}  // namespace quarn
