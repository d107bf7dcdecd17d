// The threads of a process that run on their own (the connection pool's sweeper and the
// store's upkeep it runs, the memory keeper, the sweeper of abandoned script tasks, the
// components' rebuild) use objects that the process's end destroys. Each one that starts
// adds its stop here, and the end of the process (the web server's child, the test
// programs) stops and joins them all before exit() destroys anything: a thread still at
// work would otherwise run on freed state.
#pragma once

#include <functional>
#include <string>

namespace quarn {

// Adds AStop (which stops a thread and waits for it) under AName; adding a name again
// changes nothing. Safe from any thread.
void AddBackgroundThreadsStop(const std::string& AName, std::function<void()> AStop);
// Runs every stop added, the last added first, each once per call; what a stop raises is
// logged. A thread may be started again afterwards (it adds its stop again only by name).
void StopBackgroundThreads();

}  // namespace quarn
