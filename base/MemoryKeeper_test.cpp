#include "base/MemoryKeeper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/BlockPool.h"

namespace quarn {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kBypassed = true;  // the pools hand out plain heap blocks
#else
constexpr bool kBypassed = false;
#endif

TBlockPool& Pool() {
  static TBlockPool& pool = *new TBlockPool(64, size_t(4) << 20);
  return pool;
}

TEST(MemoryKeeper, AThreadKeepsNoBlocksAfterItsRequest) {
  if (kBypassed) GTEST_SKIP() << "blocks are plain heap allocations under AddressSanitizer";
  std::thread worker([] {
    std::vector<void*> blocks;
    {
      TMemoryKeeper::TRequestScope request;
      EXPECT_EQ(TMemoryKeeper::Instance().ActiveRequests(), 1u);
      for (int i = 0; i < 1000; ++i) blocks.push_back(Pool().Allocate());
      for (void* b : blocks) Pool().Free(b);
      // Freed blocks and the rest of the chunk being cut wait on this thread...
      EXPECT_GT(Pool().ThreadCachedBlocks(), 0u);
    }
    // ...until the request ends.
    EXPECT_EQ(Pool().ThreadCachedBlocks(), 0u);
    EXPECT_EQ(TMemoryKeeper::Instance().ActiveRequests(), 0u);
  });
  worker.join();
}

TEST(MemoryKeeper, TrimGivesFreeChunksBack) {
  if (kBypassed) GTEST_SKIP() << "blocks are plain heap allocations under AddressSanitizer";
  // Several threads take and give back blocks, as request threads of a burst do.
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([] {
      TMemoryKeeper::TRequestScope request;
      std::vector<void*> blocks;
      for (int i = 0; i < 5000; ++i) blocks.push_back(Pool().Allocate());
      for (void* b : blocks) Pool().Free(b);
    });
  for (auto& t : threads) t.join();
  ASSERT_GT(Pool().Chunks(), 0u);
  TMemoryKeeper::Instance().TrimNow();
  EXPECT_EQ(Pool().Chunks(), 0u);
  EXPECT_EQ(Pool().StoredBlocks(), 0u);
}

TEST(MemoryKeeper, TrimsOnItsOwnOnceRequestsStopAndStopsAtOnce) {
  TMemoryKeeper& keeper = TMemoryKeeper::Instance();
  keeper.Start(std::chrono::milliseconds(20));
  const size_t before = keeper.Trims();
  { TMemoryKeeper::TRequestScope request; }
  // Bounded wait: the thread trims within a few periods of the request's end.
  for (int i = 0; i < 500 && keeper.Trims() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(keeper.Trims(), before + 1);
  // Nothing ran since: no further trim.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(keeper.Trims(), before + 1);
  keeper.Stop();
  // Stopped: a request leaves it dirty, and nothing trims.
  { TMemoryKeeper::TRequestScope request; }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(keeper.Trims(), before + 1);
}

TEST(MemoryKeeper, DoesNotTrimWhileARequestRuns) {
  TMemoryKeeper& keeper = TMemoryKeeper::Instance();
  keeper.Start(std::chrono::milliseconds(20));
  { TMemoryKeeper::TRequestScope done; }
  for (int i = 0; i < 500 && keeper.ActiveRequests() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const size_t settled = [&] {
    for (int i = 0; i < 50; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return keeper.Trims();
  }();
  {
    TMemoryKeeper::TRequestScope running;
    { TMemoryKeeper::TRequestScope other; }  // leaves work to trim, but one request still runs
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(keeper.Trims(), settled);
  }
  for (int i = 0; i < 500 && keeper.Trims() == settled; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(keeper.Trims(), settled + 1);
  keeper.Stop();
}

}  // namespace
}  // namespace quarn
