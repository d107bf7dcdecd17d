// A process that cannot go on serving (its embedded database engine stays wedged: a fresh
// attachment cannot answer a trivial read) leaves, so that a fresh process takes over. Only
// the host knows how a process of its own may leave so that another is started (the web
// server's parent starts a new child when one ends): it fills ProcessRestartHook. Without
// one (tests, tools, the launcher's own process) a request is only recorded, and the
// process goes on.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/Hooks.h"
#include "base/SystemExceptions.h"

namespace quarn {

// What the host does when the process must leave: ends the process, or returns. Filled by
// the web server module's start (the child's start, before it serves); empty: the request
// is only recorded.
inline constinit THook<void(const std::string& AReason)> ProcessRestartHook;

// The process cannot go on serving, for AReason (one sentence): logged at error level, then
// handed to the host's handler. Safe from any thread. A process that leaves ends its threads
// wherever they are: one that is writing a file (an engine's page) would leave that page
// half written. So before the handler is called, the request waits while any other thread of
// the process is inside a write to a regular file (ThreadsWritingFiles), saying so in the log
// once, for at most cProcessRestartWriteWaitSeconds: a page write ends within milliseconds
// unless the volume holds it. A volume that holds it for longer (frozen, or its device gone)
// would otherwise keep the process, and every call it holds, waiting for as long as that
// lasts. Past the bound the process leaves all the same and says so: the thread held in the
// kernel cannot be ended (the system ends the process once the volume lets the write go; a
// write held before it began, as on a frozen volume, then writes nothing), and it keeps the
// process's descriptors open until then, so the connections of the process are ended first
// (every connected stream socket is shut down; a listening one, which the web server's
// parent shares, is left alone) and its callers are answered by their end instead of
// waiting on.
void RequestProcessRestart(const std::string& AReason);

inline constexpr int cProcessRestartWriteWaitSeconds = 10;
// Tests: another bound for the wait above (negative: cProcessRestartWriteWaitSeconds again).
void SetProcessRestartWriteWait(std::chrono::milliseconds AWait);

// The threads of this process (other than the caller) that are inside a system call writing
// to a regular file (write, pwrite, their vector forms, fsync, fdatasync, fallocate,
// ftruncate, sync_file_range), each as "thread <id> writing <file>"; empty for none. Where
// the process may not read its threads' calls (it changed its account, as the web server's
// child does, and the system then keeps them from it), each thread held uninterruptibly in the
// kernel, where a write waits for the volume, is taken for one ("thread <id> held in the
// kernel").
std::string ThreadsWritingFiles();

// Logs AMessage at ALevel without holding the calling thread for longer than AWait: the line
// is written by a thread of its own, which the calling thread waits for at most that long. The
// log lies on the data volume, and a volume that does not answer (frozen) holds every thread
// that writes a line to it; the threads that watch for such a fault and make the process leave
// must go on. A line not written within the bound is written when the volume lets it, or
// never when the process ends first.
void LogWithinBound(TLogLevel ALevel, std::string AMessage,
                    std::chrono::milliseconds AWait = std::chrono::milliseconds(1000));

// How many requests this process made, and the reason of the last ("" for none).
size_t ProcessRestartRequests();
std::string LastProcessRestartReason();

}  // namespace quarn
