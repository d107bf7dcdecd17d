// A scope in which the process's MySQL pool keeps no connection idle, for the store tests
// whose clients make many connections at once. It is not part of the store kit
// (DataStores.h): the pool's header brings the data layer's field types into every program
// that includes it, and some programs have other types of those names.
#pragma once

#include <cstdint>

#include "data/pvx_ZeosConnector.h"

namespace quarn::test_support {

// While it lives, the process's MySQL pool keeps no connection idle. A test whose clients
// make many connections at once (a race) would otherwise leave them idle under the key of
// a store the next fixture drops, and they would fill the pool's bound for the later stores.
class TNoIdleMySQLConnections {
 public:
  TNoIdleMySQLConnections() : FIdleTimeout(PoolOptions().FIdleTimeout) { PoolOptions().FIdleTimeout = 0; }
  ~TNoIdleMySQLConnections() { PoolOptions().FIdleTimeout = FIdleTimeout; }
  TNoIdleMySQLConnections(const TNoIdleMySQLConnections&) = delete;
  TNoIdleMySQLConnections& operator=(const TNoIdleMySQLConnections&) = delete;

 private:
  const int32_t FIdleTimeout;
};

}  // namespace quarn::test_support
