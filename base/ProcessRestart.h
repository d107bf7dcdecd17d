// A process that cannot go on serving (its embedded database engine stays wedged: a fresh
// attachment cannot answer a trivial read) leaves, so that a fresh process takes over. Only
// the host knows how a process of its own may leave so that another is started (the web
// server's parent starts a new child when one ends): it fills ProcessRestartHook. Without
// one (tests, tools, the launcher's own process) a request is only recorded, and the
// process goes on.
#pragma once

#include <cstddef>
#include <string>

#include "base/Hooks.h"

namespace quarn {

// What the host does when the process must leave: ends the process, or returns. Filled by
// the web server module's start (the child's start, before it serves); empty: the request
// is only recorded.
inline constinit THook<void(const std::string& AReason)> ProcessRestartHook;

// The process cannot go on serving, for AReason (one sentence): logged at error level, then
// handed to the host's handler. Safe from any thread.
void RequestProcessRestart(const std::string& AReason);

// How many requests this process made, and the reason of the last ("" for none).
size_t ProcessRestartRequests();
std::string LastProcessRestartReason();

}  // namespace quarn
