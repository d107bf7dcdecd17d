#include "base/BlockPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "base/SystemXML.h"
#include "base/pvx_json.h"

namespace quarn {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kBypassed = true;  // every block is a heap allocation of its own
#else
constexpr bool kBypassed = false;
#endif

// Each test has a pool of its own (there may be at most cMaxBlockPools in a program).
TBlockPool& NewPool(size_t blockSize, size_t maxStoredBytes) { return *new TBlockPool(blockSize, maxStoredBytes); }

TEST(BlockPool, BlocksAreDistinctAlignedAndWritable) {
  TBlockPool& pool = NewPool(40, 1 << 20);
  EXPECT_EQ(pool.BlockSize(), 48u);
  std::vector<void*> blocks;
  for (int i = 0; i < 3000; ++i) {
    void* p = pool.Allocate();
    ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    std::memset(p, i & 0xFF, pool.BlockSize());
    blocks.push_back(p);
  }
  std::set<void*> distinct(blocks.begin(), blocks.end());
  EXPECT_EQ(distinct.size(), blocks.size());
  // Blocks do not overlap: each still holds what was written into it.
  for (size_t i = 0; i < blocks.size(); ++i) {
    const auto* b = static_cast<const unsigned char*>(blocks[i]);
    ASSERT_TRUE(std::all_of(b, b + pool.BlockSize(), [&](unsigned char c) { return c == (i & 0xFF); })) << i;
  }
  for (void* p : blocks) pool.Free(p);
  pool.Free(nullptr);
}

TEST(BlockPool, GivenBackBlocksComeBackInTheirOrder) {
  if (kBypassed) GTEST_SKIP() << "blocks are plain heap allocations under AddressSanitizer";
  TBlockPool& pool = NewPool(64, 1 << 20);
  std::vector<void*> first;
  for (uint32_t i = 0; i < 3 * TBlockPool::cBatch + 17; ++i) first.push_back(pool.Allocate());
  for (void* p : first) pool.Free(p);
  // A tree freed whole, once the thread's blocks went to the store (as at the end of a
  // request), is made again in the same blocks, in the same order.
  pool.ReleaseThreadCache();
  std::vector<void*> again;
  for (size_t i = 0; i < first.size(); ++i) again.push_back(pool.Allocate());
  EXPECT_EQ(again, first);
  for (void* p : again) pool.Free(p);
}

TEST(BlockPool, BlocksFreedOnOtherThreadsAreReused) {
  if (kBypassed) GTEST_SKIP() << "blocks are plain heap allocations under AddressSanitizer";
  TBlockPool& pool = NewPool(96, 64 << 20);
  constexpr int kThreads = 4;
  constexpr int kRounds = 20;
  constexpr int kPerRound = 5000;
  // Producers allocate, consumers free; the pool's chunks stop growing once blocks flow
  // back through the store.
  std::atomic<bool> failed{false};
  size_t chunksAfterFirstRound = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::vector<void*>> made(kThreads);
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t)
      producers.emplace_back([&, t] {
        for (int i = 0; i < kPerRound; ++i) {
          void* p = pool.Allocate();
          std::memset(p, t, 96);
          made[static_cast<size_t>(t)].push_back(p);
        }
      });
    for (auto& th : producers) th.join();
    std::vector<std::thread> consumers;
    for (int t = 0; t < kThreads; ++t)
      consumers.emplace_back([&, t] {
        // Each block is freed on another thread than the one that made it.
        for (void* p : made[static_cast<size_t>((t + 1) % kThreads)]) {
          if (*static_cast<unsigned char*>(p) != (t + 1) % kThreads) failed = true;
          pool.Free(p);
        }
      });
    for (auto& th : consumers) th.join();
    if (round == 0) chunksAfterFirstRound = pool.Chunks();
  }
  EXPECT_FALSE(failed);
  // Every thread has ended: its blocks went to the store.
  EXPECT_EQ(pool.ThreadCachedBlocks(), 0u);
  EXPECT_LE(pool.Chunks(), chunksAfterFirstRound + kThreads * 2);
}

TEST(BlockPool, WholeFreeChunksGoBackToTheHeap) {
  if (kBypassed) GTEST_SKIP() << "blocks are plain heap allocations under AddressSanitizer";
  // A store limit of one chunk's worth: more given-back blocks return chunks to the heap.
  TBlockPool& pool = NewPool(128, TBlockPool::cChunkBytes);
  std::vector<void*> blocks;
  const size_t perChunk = TBlockPool::cChunkBytes / pool.BlockSize();
  for (size_t i = 0; i < 20 * perChunk; ++i) blocks.push_back(pool.Allocate());
  EXPECT_GE(pool.Chunks(), 20u);
  for (void* p : blocks) pool.Free(p);
  EXPECT_LE(pool.StoredBlocks(), 3 * perChunk);
  EXPECT_LE(pool.Chunks(), 5u);
  pool.Trim();
  EXPECT_EQ(pool.StoredBlocks(), 0u);
  EXPECT_EQ(pool.ThreadCachedBlocks(), 0u);
  EXPECT_EQ(pool.Chunks(), 0u);
  // A block still in use keeps its chunk.
  void* kept = pool.Allocate();
  for (size_t i = 0; i < 3 * perChunk; ++i) pool.Free(pool.Allocate());
  pool.Trim();
  EXPECT_EQ(pool.Chunks(), 1u);
  std::memset(kept, 0xAB, pool.BlockSize());
  pool.Free(kept);
  pool.Trim();
  EXPECT_EQ(pool.Chunks(), 0u);
}

uintptr_t ChunkOf(const void* p) { return reinterpret_cast<uintptr_t>(p) & ~uintptr_t(TBlockPool::cChunkBytes - 1); }

// `got` holds the blocks of `given` (in any order), each chunk's in one run and in
// ascending address order.
void ExpectChunkwiseAddressOrder(const std::vector<void*>& got, const std::vector<void*>& given) {
  EXPECT_EQ(std::set<void*>(got.begin(), got.end()), std::set<void*>(given.begin(), given.end()));
  EXPECT_EQ(got.size(), given.size());
  std::set<uintptr_t> chunksDone;
  for (size_t i = 1; i < got.size(); ++i) {
    if (ChunkOf(got[i]) == ChunkOf(got[i - 1])) {
      ASSERT_LT(got[i - 1], got[i]) << i;
    } else {
      ASSERT_TRUE(chunksDone.insert(ChunkOf(got[i - 1])).second) << i;
      ASSERT_EQ(chunksDone.count(ChunkOf(got[i])), 0u) << i;
    }
  }
}

TEST(BlockPool, BlocksGivenBackScatteredComeBackInAddressOrder) {
  if (kBypassed) GTEST_SKIP() << "blocks are plain heap allocations under AddressSanitizer";
  TBlockPool& pool = NewPool(176, size_t(64) << 20);
  const size_t perChunk = TBlockPool::cChunkBytes / pool.BlockSize();
  const size_t n = 6 * perChunk;
  std::vector<void*> blocks;
  for (size_t i = 0; i < n; ++i) blocks.push_back(pool.Allocate());
  const size_t chunks = pool.Chunks();
  // A block of each chunk stays in use; the others are given back out of order, on this
  // thread and on another.
  std::set<void*> inUse;
  for (size_t i = 0; i < n; i += perChunk / 2) inUse.insert(blocks[i]);
  std::vector<void*> given, here, there;
  for (size_t k = 0; k < n; ++k) {
    void* p = blocks[(k * 7919) % n];
    if (inUse.count(p)) continue;
    given.push_back(p);
    (k % 3 ? here : there).push_back(p);
  }
  for (void* p : here) pool.Free(p);
  std::thread other([&] {
    for (void* p : there) pool.Free(p);
  });
  other.join();
  // With the uncut rest of the last chunk in the store too (as at the end of a request),
  // blocks come back a chunk at a time in address order until every one given back is
  // in use again; the only others are that rest.
  pool.ReleaseThreadCache();
  std::set<void*> pending(given.begin(), given.end());
  std::vector<void*> again;
  while (!pending.empty() && again.size() < given.size() + perChunk) {
    again.push_back(pool.Allocate());
    pending.erase(again.back());
  }
  EXPECT_TRUE(pending.empty());
  std::vector<void*> fromGiven;
  for (void* p : again) {
    if (std::count(given.begin(), given.end(), p)) fromGiven.push_back(p);
    else EXPECT_EQ(ChunkOf(p), ChunkOf(blocks.back()));
  }
  ExpectChunkwiseAddressOrder(fromGiven, given);
  EXPECT_EQ(pool.Chunks(), chunks);
  for (void* p : again) pool.Free(p);
  for (void* p : inUse) pool.Free(p);
  pool.Trim();
  EXPECT_EQ(pool.Chunks(), 0u);
}

TEST(BlockPool, GivingChunksBackKeepsTheOrderOfTheBlocksLeft) {
  if (kBypassed) GTEST_SKIP() << "blocks are plain heap allocations under AddressSanitizer";
  // A reserve larger than the test's blocks: the chunks go back in the one pass of Trim,
  // over many more batches than are walked side by side.
  TBlockPool& pool = NewPool(128, size_t(64) << 20);
  const size_t perChunk = TBlockPool::cChunkBytes / pool.BlockSize();
  const size_t n = 40 * perChunk;
  std::vector<void*> blocks;
  for (size_t i = 0; i < n; ++i) blocks.push_back(pool.Allocate());
  // One block of every third chunk stays in use: those chunks stay, the others go back.
  std::set<uintptr_t> keptChunks;
  std::set<void*> inUse;
  for (size_t i = 5; i < n; i += 3 * perChunk) {
    inUse.insert(blocks[i]);
    keptChunks.insert(ChunkOf(blocks[i]));
  }
  ASSERT_GE(keptChunks.size(), 10u);
  // The others are given back in a scattered order.
  std::vector<void*> expected;
  for (size_t k = 0; k < n; ++k) {
    void* p = blocks[(k * 7919) % n];
    if (inUse.count(p)) continue;
    pool.Free(p);
    if (keptChunks.count(ChunkOf(p))) expected.push_back(p);
  }
  pool.Trim();
  EXPECT_EQ(pool.Chunks(), keptChunks.size());
  ASSERT_EQ(pool.StoredBlocks(), expected.size());
  // The blocks left come back a chunk at a time, in address order.
  std::vector<void*> again;
  for (size_t i = 0; i < expected.size(); ++i) again.push_back(pool.Allocate());
  ExpectChunkwiseAddressOrder(again, expected);
  EXPECT_EQ(pool.Chunks(), keptChunks.size());
  for (void* p : again) pool.Free(p);
  for (void* p : inUse) pool.Free(p);
  pool.Trim();
  EXPECT_EQ(pool.Chunks(), 0u);
}

TEST(BlockPool, TreesMadeAndFreedOnDifferentThreads) {
  // The pooled classes: elements and JSON values made on one thread, destroyed on another.
  std::unique_ptr<TXMLElement> doc;
  std::unique_ptr<TJSONList> list;
  std::thread maker([&] {
    doc = std::make_unique<TXMLElement>("Root");
    list = std::make_unique<TJSONList>();
    for (int i = 0; i < 2000; ++i) {
      doc->AddChild("Item", std::to_string(i))->AddChild("Sub");
      list->AddObject().AddString("Name", std::to_string(i));
    }
  });
  maker.join();
  std::thread user([&] {
    EXPECT_EQ(doc->ChildCount(), 2000);
    EXPECT_EQ(doc->ChildByIndex(1999)->ElementData, "1999");
    EXPECT_EQ(JSON::Stringify(*list->Child(7)), "{\"Name\":\"7\"}");
    doc.reset();
    list.reset();
    // The freed blocks serve the next tree on this thread.
    TXMLElement again("Again");
    for (int i = 0; i < 100; ++i) again.AddChild("X", std::to_string(i));
    EXPECT_EQ(again.Children("X")->ElementData, "0");
  });
  user.join();
}

}  // namespace
}  // namespace quarn
