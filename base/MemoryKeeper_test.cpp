#include "base/MemoryKeeper.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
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

// Writes to `ABytes` of stack below the caller, a frame of 16 KiB at a time.
[[gnu::noinline]] void GoDeep(size_t ABytes) {
  volatile char frame[16 * 1024];
  for (size_t i = 0; i < sizeof frame; i += 256) frame[i] = 1;
  if (ABytes > sizeof frame) GoDeep(ABytes - sizeof frame);
  frame[1] = frame[0];  // the frame lives until the call above returns
}

// Resident pages of the calling thread's stack below `AHigh`.
size_t ResidentStackPagesBelow(uintptr_t AHigh) {
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return 0;
  void* addr = nullptr;
  size_t size = 0;
  size_t guard = 0;
  ::pthread_attr_getstack(&attr, &addr, &size);
  ::pthread_attr_getguardsize(&attr, &guard);
  ::pthread_attr_destroy(&attr);
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t low = (reinterpret_cast<uintptr_t>(addr) + guard + page - 1) & ~(page - 1);
  const uintptr_t high = AHigh & ~(page - 1);
  if (high <= low) return 0;
  std::vector<unsigned char> resident((high - low) / page);
  if (::mincore(reinterpret_cast<void*>(low), high - low, resident.data()) != 0) return 0;
  size_t count = 0;
  for (unsigned char r : resident) count += r & 1;
  return count;
}

TEST(MemoryKeeper, ADeepRequestLeavesNoStackPagesBehindBeyondTheKeptPart) {
  if (kBypassed) GTEST_SKIP() << "AddressSanitizer keeps frames of its own";
  constexpr size_t kept = TMemoryKeeper::cKeptStackBytes;
  size_t withoutRequest = 0;
  size_t afterRequest = 0;
  size_t keptAfterRequest = 0;
  size_t keptPages = 0;
  std::thread worker([&] {
    char here;
    // Well below the kept part under this frame: what only the deep calls used.
    const uintptr_t mark = reinterpret_cast<uintptr_t>(&here) - kept - 16 * 1024;
    GoDeep(512 * 1024);
    withoutRequest = ResidentStackPagesBelow(mark);
    {
      TMemoryKeeper::TRequestScope request;
      GoDeep(512 * 1024);
    }
    afterRequest = ResidentStackPagesBelow(mark);
    // The kept part, but for the pages next to the frame and to its end.
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t keptHigh = reinterpret_cast<uintptr_t>(&here) - 16 * 1024;
    const uintptr_t keptLow = reinterpret_cast<uintptr_t>(&here) - kept + 2 * page;
    keptAfterRequest = ResidentStackPagesBelow(keptHigh) - ResidentStackPagesBelow(keptLow);
    keptPages = (keptHigh - keptLow) / page;
  });
  worker.join();
  // Deep calls outside a request leave their pages resident...
  EXPECT_GT(withoutRequest, 64u);
  // ...the end of a request gives back those beyond the kept part, and keeps the rest for
  // the next request (giving them back each time cost each request a flush of the address
  // caches and a fault for every page).
  EXPECT_EQ(afterRequest, 0u);
  EXPECT_GE(keptAfterRequest + 1, keptPages);
  EXPECT_GT(keptPages, 4u);
}

// A thread's requests in turn, plain and deep: each deep one still gives back what it went
// below the kept part, and the plain ones after the thread's first request end without
// asking the system about the stack.
TEST(MemoryKeeper, PlainRequestsEndWithoutAskingTheSystemAndDeepOnesStillGiveBack) {
  if (kBypassed) GTEST_SKIP() << "AddressSanitizer keeps frames of its own";
  constexpr size_t kept = TMemoryKeeper::cKeptStackBytes;
  struct TStep {
    const char* Name;
    size_t Depth;  // bytes of stack the request writes below this frame
  };
  const TStep steps[] = {
      {"first plain", 0},  {"plain", 0},         {"plain, some KiB deep", 16 * 1024},
      {"deep", 512 * 1024}, {"plain after deep", 0}, {"deep again", 256 * 1024},
      {"deep once more", 512 * 1024}, {"plain at the end", 0},
  };
  std::vector<size_t> looks;
  std::vector<size_t> residentAfter;
  std::thread worker([&] {
    char here;
    const uintptr_t mark = reinterpret_cast<uintptr_t>(&here) - kept - 16 * 1024;
    for (const TStep& step : steps) {
      const size_t before = TMemoryKeeper::StackLooks();
      {
        TMemoryKeeper::TRequestScope request;
        if (step.Depth) GoDeep(step.Depth);
      }
      looks.push_back(TMemoryKeeper::StackLooks() - before);
      residentAfter.push_back(ResidentStackPagesBelow(mark));
    }
  });
  worker.join();
  ASSERT_EQ(looks.size(), std::size(steps));
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(steps[i].Name);
    // Nothing below the kept part stays resident after any request...
    EXPECT_EQ(residentAfter[i], 0u);
    // ...and only the thread's first request asked the system.
    EXPECT_EQ(looks[i], i == 0 ? 1u : 0u);
  }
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

// The kept buffers: the smallest that is large enough goes out first; more than
// cSpareBuffers, or one larger than cSpareBufferBytes, is refused (the caller frees it); the
// trim frees every one.
TEST(MemoryKeeper, KeepsABoundedNumberOfSpareBuffersUntilTheTrim) {
  TMemoryKeeper& keeper = TMemoryKeeper::Instance();
  keeper.TrimNow();
  ASSERT_EQ(keeper.SpareBuffers(), 0u);
  const size_t limit = TMemoryKeeper::cSpareBufferBytes;
  void* tooLarge = std::malloc(limit + 8192);
  EXPECT_FALSE(keeper.KeepSpareBuffer(tooLarge, limit + 8192));
  std::free(tooLarge);
  EXPECT_FALSE(keeper.KeepSpareBuffer(nullptr, 8192));

  const size_t sizes[] = {8192, 65536, 16384};
  std::vector<void*> kept;
  for (size_t bytes : sizes) {
    kept.push_back(std::malloc(bytes));
    ASSERT_TRUE(keeper.KeepSpareBuffer(kept.back(), bytes));
  }
  EXPECT_EQ(keeper.SpareBufferBytes(), size_t(8192 + 65536 + 16384));
  struct TCase {
    size_t Asked;
    void* Want;
    size_t WantBytes;
  } cases[] = {
      {10000, kept[2], 16384},  // the smallest large enough, not the latest
      {10000, kept[1], 65536},  // the next one that is
      {100000, nullptr, 0},     // none is that large
      {1, kept[0], 8192},
      {1, nullptr, 0},          // none left
  };
  for (const TCase& c : cases) {
    size_t bytes = 0;
    void* got = keeper.TakeSpareBuffer(c.Asked, bytes);
    EXPECT_EQ(got, c.Want) << c.Asked;
    EXPECT_EQ(bytes, c.WantBytes) << c.Asked;
    if (got) kept.push_back(got);
  }
  kept.erase(kept.begin(), kept.begin() + 3);
  for (void* b : kept) std::free(b);

  for (size_t i = 0; i < TMemoryKeeper::cSpareBuffers; ++i) ASSERT_TRUE(keeper.KeepSpareBuffer(std::malloc(4096), 4096));
  void* extra = std::malloc(4096);
  EXPECT_FALSE(keeper.KeepSpareBuffer(extra, 4096));
  std::free(extra);
  EXPECT_EQ(keeper.SpareBuffers(), TMemoryKeeper::cSpareBuffers);
  keeper.TrimNow();
  EXPECT_EQ(keeper.SpareBuffers(), 0u);
  EXPECT_EQ(keeper.SpareBufferBytes(), 0u);
}

}  // namespace
// A request whose frame holds a large buffer lying across the page below the kept part, filled
// only at its low end (a short read into a buffer sized for the longest), and which calls
// deep under it. How the page below the kept part is touched: not at all, read only, or
// probed the way code built with stack-clash protection grows a large frame (an "or" of 0
// into each page: the page becomes resident, its bytes stay as they were).
enum TBufferTouch { btNone, btRead, btProbe };

[[gnu::noinline]] void FillLow(char* ABuffer, size_t ABytes) {
  for (size_t i = 0; i < ABytes; ++i) ABuffer[i] = 1;
  asm volatile("" : : "r"(ABuffer) : "memory");
}

[[gnu::noinline]] void DeepUnderABuffer(size_t ADeep, TBufferTouch ATouch) {
  char buffer[96 * 1024];
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (uintptr_t p = (reinterpret_cast<uintptr_t>(buffer) + sizeof buffer - page) & ~(page - 1);
       p >= reinterpret_cast<uintptr_t>(buffer) + page && ATouch != btNone; p -= page) {
    if (ATouch == btRead)
      asm volatile("movb (%0), %%al" : : "r"(p) : "al", "memory");
    else
      asm volatile("orq $0, (%0)" : : "r"(p) : "memory");
  }
  FillLow(buffer, 256);
  GoDeep(ADeep);
  asm volatile("" : : "r"(buffer) : "memory");
}

// Such a request leaves the mark in that page whole; the pages it left resident are given back
// at the latest after cStackLookEvery more requests, when the system is asked all the same.
TEST(MemoryKeeper, ADeepRequestUnderALargeBufferGivesItsPagesBackWithinTheLooksBound) {
  if (kBypassed) GTEST_SKIP() << "AddressSanitizer keeps frames of its own";
  constexpr size_t kept = TMemoryKeeper::cKeptStackBytes;
  struct TCase {
    const char* Name;
    TBufferTouch Touch;
  };
  const TCase cases[] = {{"page probed", btProbe}, {"page read", btRead}, {"page untouched", btNone}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    size_t afterPlain = 0;
    size_t afterDeep = 0;
    size_t afterLooks = 0;
    std::thread worker([&] {
      char here;
      const uintptr_t mark = reinterpret_cast<uintptr_t>(&here) - kept - 16 * 1024;
      { TMemoryKeeper::TRequestScope request; }  // the thread's first request: a plain one
      afterPlain = ResidentStackPagesBelow(mark);
      {
        TMemoryKeeper::TRequestScope request;
        DeepUnderABuffer(512 * 1024, c.Touch);
      }
      afterDeep = ResidentStackPagesBelow(mark);
      for (unsigned i = 0; i < TMemoryKeeper::cStackLookEvery; ++i) {
        TMemoryKeeper::TRequestScope request;
      }
      afterLooks = ResidentStackPagesBelow(mark);
    });
    worker.join();
    EXPECT_EQ(afterPlain, 0u);
    // The request went 600 KiB deep, and its end did not see it...
    EXPECT_GT(afterDeep, 64u);
    // ...but nothing of that stays below the kept part once the system was asked.
    EXPECT_EQ(afterLooks, 0u);
  }
}

}  // namespace quarn
