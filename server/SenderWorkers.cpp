#include "server/SenderWorkers.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "base/SystemExt.h"

namespace quarn {

namespace {

std::atomic<int32_t> gvShareSet{-1};

struct TSenderRequests {
  std::mutex Lock;
  std::unordered_map<std::string, uint32_t> Of;
};
TSenderRequests& SenderRequests() {
  static TSenderRequests* requests = new TSenderRequests;  // outlives every request thread
  return *requests;
}

}  // namespace

int32_t HostWorkerThreads() {
  const char* value = std::getenv(std::string(cWorkerThreadsVariable).c_str());
  return value ? std::max(StrToIntDef(value, 0), 0) : 0;
}

int32_t SenderWorkerShare(int32_t AWorkers) { return AWorkers < 2 ? 0 : std::max(AWorkers / 4, 1); }

int32_t ProcessSenderWorkerShare() {
  const int32_t set = gvShareSet.load();
  if (set >= 0) return set;
  static const int32_t host = SenderWorkerShare(HostWorkerThreads());
  return host;
}

void SetProcessSenderWorkerShare(int32_t AShare) { gvShareSet.store(AShare < 0 ? -1 : AShare); }

uint32_t SenderRequestsOf(const std::string& ASender) {
  TSenderRequests& r = SenderRequests();
  std::lock_guard hold(r.Lock);
  const auto it = r.Of.find(ASender);
  return it == r.Of.end() ? 0 : it->second;
}

TSenderWorkerPlace::TSenderWorkerPlace(std::string ASender) : FSender(std::move(ASender)) {
  const int32_t share = FSender.empty() ? 0 : ProcessSenderWorkerShare();
  if (share == 0) {
    FTaken = true;
    return;
  }
  TSenderRequests& r = SenderRequests();
  std::lock_guard hold(r.Lock);
  uint32_t& count = r.Of[FSender];
  if (count >= static_cast<uint32_t>(share)) return;  // the entry stays: the sender has requests under way
  ++count;
  FTaken = FCounted = true;
}

TSenderWorkerPlace::~TSenderWorkerPlace() {
  if (!FCounted) return;
  TSenderRequests& r = SenderRequests();
  std::lock_guard hold(r.Lock);
  const auto it = r.Of.find(FSender);
  if (it != r.Of.end() && --it->second == 0) r.Of.erase(it);
}

}  // namespace quarn
