#include "server/SenderWorkers.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "base/SystemExt.h"
#include "server/SystemServer.h"
#include "server/SystemServerImp.h"

namespace quarn {

namespace {

std::atomic<int32_t> gvShareSet{-1};

// The requests under way of each sender: headers being read under the peer, requests being
// served under their client.
struct TSenderRequests {
  std::mutex Lock;
  std::unordered_map<std::string, uint32_t> Of;
};
TSenderRequests& SenderRequests() {
  static TSenderRequests* requests = new TSenderRequests;  // outlives every request thread
  return *requests;
}

// Counts one more request of ASender, unless it has AShare under way already.
bool Take(const std::string& ASender, int32_t AShare) {
  TSenderRequests& r = SenderRequests();
  std::lock_guard hold(r.Lock);
  uint32_t& count = r.Of[ASender];
  if (count >= static_cast<uint32_t>(AShare)) return false;  // the entry stays: requests are under way
  ++count;
  return true;
}

void GiveBack(const std::string& ASender) {
  TSenderRequests& r = SenderRequests();
  std::lock_guard hold(r.Lock);
  const auto it = r.Of.find(ASender);
  if (it != r.Of.end() && --it->second == 0) r.Of.erase(it);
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

TSenderHead SenderHeadBegins(const std::string& APeer) {
  const int32_t share = ProcessSenderWorkerShare();
  if (share == 0 || APeer.empty() || LocalHostsOnly() || IsTrustedProxy(APeer)) return shNotCounted;
  return Take(APeer, share) ? shCounted : shPeerHasItsShare;
}

void SenderHeadEnds(const std::string& APeer) { GiveBack(APeer); }

std::string TSenderWorkerPlace::SenderOf(std::string AClient) {
  // A trusted proxy is the client only of requests that name none: its own, never one sender's.
  return LocalHostsOnly() || IsTrustedProxy(AClient) ? std::string() : AClient;
}

TSenderWorkerPlace::TSenderWorkerPlace(std::string ASender) : FSender(std::move(ASender)) {
  const int32_t share = FSender.empty() ? 0 : ProcessSenderWorkerShare();
  FTaken = FCounted = share != 0 && Take(FSender, share);
  if (share == 0) FTaken = true;
}

TSenderWorkerPlace::~TSenderWorkerPlace() {
  if (FCounted) GiveBack(FSender);
}

}  // namespace quarn
