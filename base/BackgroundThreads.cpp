/*
 * Keeps a process-wide list of named stop functions behind a mutex and runs a copy of it in
 * reverse, so the entries stay listed and run again on a later call.
 */
#include "base/BackgroundThreads.h"

#include <mutex>
#include <utility>
#include <vector>

#include "base/SystemLog.h"

namespace quarn {

namespace {

struct TStops {
  std::mutex Lock;
  std::vector<std::pair<std::string, std::function<void()>>> Stops;
};

// Lives as long as the program: a stop may be added or run while statics are destroyed.
TStops& Stops() {
  static TStops& stops = *new TStops();
  return stops;
}

}  // namespace

void AddBackgroundThreadsStop(const std::string& AName, std::function<void()> AStop) {
  TStops& s = Stops();
  std::lock_guard lock(s.Lock);
  for (const auto& stop : s.Stops)
    if (stop.first == AName) return;
  s.Stops.emplace_back(AName, std::move(AStop));
}

void StopBackgroundThreads() {
  std::vector<std::pair<std::string, std::function<void()>>> stops;
  {
    TStops& s = Stops();
    std::lock_guard lock(s.Lock);
    // The stops run without the lock held: one that adds a stop itself would otherwise wait for
    // ever on this mutex.
    stops = s.Stops;
  }
  for (auto it = stops.rbegin(); it != stops.rend(); ++it) {
    // Caught per stop, so one failure does not keep the others from running.
    try {
      it->second();
    } catch (const std::exception& E) {
      Logger().Error(E, "Stopping " + it->first);
    } catch (...) {
      Logger().Error("Stopping " + it->first + " failed");
    }
  }
}

}  // namespace quarn
