#include "server/SenderWorkers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "server/SystemServer.h"
#include "server/SystemServerImp.h"

namespace quarn {
namespace {

TEST(SenderWorkers, AnAddressHoldsAQuarterOfTheThreads) {
  struct TCase {
    int32_t Workers, Share;
  };
  const std::vector<TCase> cases = {{0, 0}, {1, 0}, {2, 1}, {7, 1}, {8, 2}, {40, 10}, {500, 125}, {-3, 0}};
  for (const TCase& c : cases) EXPECT_EQ(SenderWorkerShare(c.Workers), c.Share) << c.Workers;
}

TEST(SenderWorkers, TheHostNamesItsThreads) {
  const std::string name(cWorkerThreadsVariable);
  struct TCase {
    const char* Value;
    int32_t Threads;
  };
  const std::vector<TCase> cases = {{"500", 500}, {"8", 8}, {"", 0}, {"many", 0}, {"-4", 0}, {nullptr, 0}};
  for (const TCase& c : cases) {
    if (c.Value)
      ::setenv(name.c_str(), c.Value, 1);
    else
      ::unsetenv(name.c_str());
    EXPECT_EQ(HostWorkerThreads(), c.Threads) << (c.Value ? c.Value : "(unset)");
  }
  ::unsetenv(name.c_str());
}

// Each address has its share under way at most; a place past it is refused and counts
// nothing, another address still takes its own, a sender without an address is never
// bounded, and a place that ends frees its thread for the next request.
TEST(SenderWorkers, PlacesPastTheSharesAreRefused) {
  SetProcessSenderWorkerShare(3);
  {
    std::vector<std::unique_ptr<TSenderWorkerPlace>> held;
    for (int i = 0; i < 3; ++i) {
      held.push_back(std::make_unique<TSenderWorkerPlace>("192.0.2.1"));
      EXPECT_TRUE(held.back()->Taken()) << i;
    }
    EXPECT_EQ(SenderRequestsOf("192.0.2.1"), 3u);
    {
      const TSenderWorkerPlace past("192.0.2.1");
      EXPECT_FALSE(past.Taken());
      EXPECT_EQ(SenderRequestsOf("192.0.2.1"), 3u);
    }
    EXPECT_EQ(SenderRequestsOf("192.0.2.1"), 3u);
    const TSenderWorkerPlace other("192.0.2.2");
    EXPECT_TRUE(other.Taken());
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(TSenderWorkerPlace("").Taken());
    held.pop_back();
    EXPECT_EQ(SenderRequestsOf("192.0.2.1"), 2u);
    const TSenderWorkerPlace again("192.0.2.1");
    EXPECT_TRUE(again.Taken());
  }
  EXPECT_EQ(SenderRequestsOf("192.0.2.1"), 0u);
  EXPECT_EQ(SenderRequestsOf("192.0.2.2"), 0u);
  // No share: every place is taken.
  SetProcessSenderWorkerShare(0);
  std::vector<std::unique_ptr<TSenderWorkerPlace>> many;
  for (int i = 0; i < 50; ++i) {
    many.push_back(std::make_unique<TSenderWorkerPlace>("192.0.2.3"));
    EXPECT_TRUE(many.back()->Taken());
  }
  SetProcessSenderWorkerShare(-1);
}

// Threads that read a request's headers count under the peer with its requests under way:
// past the share a head is not counted and is told so; under "None" and for a trusted proxy
// nothing is counted, nor are a trusted proxy's own requests.
TEST(SenderWorkers, HeadersBeingReadCountWithTheRequestsUnderWay) {
  SetProcessSenderWorkerShare(2);
  EXPECT_EQ(SenderHeadBegins("192.0.2.7"), shCounted);
  {
    const TSenderWorkerPlace place("192.0.2.7");
    EXPECT_TRUE(place.Taken());
    EXPECT_EQ(SenderRequestsOf("192.0.2.7"), 2u);
    EXPECT_EQ(SenderHeadBegins("192.0.2.7"), shPeerHasItsShare);
    EXPECT_FALSE(TSenderWorkerPlace("192.0.2.7").Taken());
    EXPECT_EQ(SenderHeadBegins("192.0.2.8"), shCounted);
    SenderHeadEnds("192.0.2.8");
  }
  EXPECT_EQ(SenderRequestsOf("192.0.2.7"), 1u);
  SenderHeadEnds("192.0.2.7");
  EXPECT_EQ(SenderRequestsOf("192.0.2.7"), 0u);
  SetTrustedProxies({"192.0.2.9"});
  EXPECT_EQ(SenderHeadBegins("192.0.2.9"), shNotCounted);
  // A trusted proxy's own requests (that name no client) take a place without any bound.
  EXPECT_EQ(TSenderWorkerPlace::SenderOf("192.0.2.9"), "");
  EXPECT_EQ(TSenderWorkerPlace::SenderOf("192.0.2.7"), "192.0.2.7");
  SetTrustedProxies({});
  EXPECT_EQ(TSenderWorkerPlace::SenderOf("192.0.2.9"), "192.0.2.9");
  SetLocalHostsOnly(true);
  EXPECT_EQ(SenderHeadBegins("127.0.0.1"), shNotCounted);
  EXPECT_EQ(TSenderWorkerPlace::SenderOf("127.0.0.1"), "");
  SetLocalHostsOnly(false);
  EXPECT_EQ(TSenderWorkerPlace::SenderOf("192.0.2.7"), "192.0.2.7");
  EXPECT_EQ(SenderRequestsOf("192.0.2.9"), 0u);
  EXPECT_EQ(SenderRequestsOf("127.0.0.1"), 0u);
  SetProcessSenderWorkerShare(-1);
}

}  // namespace
}  // namespace quarn
