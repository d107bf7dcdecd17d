#include "base/ProcessRestart.h"

#include <atomic>
#include <mutex>

#include "base/SystemLog.h"

namespace quarn {

namespace {

std::atomic<size_t> gRequests{0};
std::mutex gReasonLock;

std::string& LastReason() {
  static auto* reason = new std::string();  // lives until exit
  return *reason;
}

}  // namespace

void RequestProcessRestart(const std::string& AReason) {
  {
    std::lock_guard<std::mutex> lock(gReasonLock);
    LastReason() = AReason;
  }
  ++gRequests;
  const auto handler = ProcessRestartHook;
  try {
    Logger().Error(std::string(handler ? "This process leaves so that a fresh one takes over: "
                                       : "This process cannot go on serving (nothing here can start a fresh one): ") +
                   AReason);
  } catch (...) {
  }
  if (handler) handler(AReason);
}

size_t ProcessRestartRequests() { return gRequests.load(); }

std::string LastProcessRestartReason() {
  std::lock_guard<std::mutex> lock(gReasonLock);
  return LastReason();
}

}  // namespace quarn
