// Memory given back after a burst of requests. See MemoryKeeper.h.
#include "base/MemoryKeeper.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/BackgroundThreads.h"
#include "base/BlockPool.h"

namespace quarn {

TMemoryKeeper& TMemoryKeeper::Instance() {
  // Lives as long as the program: request threads may still end requests while it unloads.
  static TMemoryKeeper& keeper = *new TMemoryKeeper();
  return keeper;
}

namespace {

// The calling thread's stack: its lowest usable address (above the guard). Unknown for the
// program's first thread, whose stack grows on demand next to other mappings, and when the
// system cannot say.
struct TStackBounds {
  uintptr_t Low = 0;
  bool Known = false;
};

const TStackBounds& ThreadStack() {
  thread_local TStackBounds bounds = [] {
    TStackBounds b;
    if (::gettid() == ::getpid()) return b;
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return b;
    void* addr = nullptr;
    size_t size = 0;
    size_t guard = 0;
    if (::pthread_attr_getstack(&attr, &addr, &size) == 0 && addr && size) {
      ::pthread_attr_getguardsize(&attr, &guard);
      b.Low = reinterpret_cast<uintptr_t>(addr) + guard;
      b.Known = true;
    }
    ::pthread_attr_destroy(&attr);
    return b;
  }();
  return bounds;
}

// The page a thread marks just below the part of its stack it keeps: a request that went
// deeper than the kept part wrote over the mark on its way down.
struct TStackMark {
  uintptr_t Page = 0;  // 0: none made yet (or made under another frame)
  unsigned Unlooked = 0;  // requests ended with the mark whole since the system was asked
};

thread_local TStackMark tStackMark;

std::atomic<size_t> gStackLooks{0};

constexpr uint64_t cStackMarkWord = 0xC3A55A3C96699669ull;

// The mark is written and read below the caller's frame, in stack no frame uses now: the
// sanitizers would take that for a stray access, and their builds ask the system instead.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool cStackMarks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool cStackMarks = false;
#else
constexpr bool cStackMarks = true;
#endif
#else
constexpr bool cStackMarks = true;
#endif

// The mark's words, a page of them.
const uint64_t* StackMarkWords(uintptr_t APageBytes) {
  static const uint64_t* words = [APageBytes] {
    auto* made = new uint64_t[APageBytes / sizeof(uint64_t)];
    for (uintptr_t i = 0; i < APageBytes / sizeof(uint64_t); ++i) made[i] = cStackMarkWord ^ i;
    return made;
  }();
  return words;
}

void WriteStackMark(uintptr_t APage, uintptr_t APageBytes) noexcept {
  std::memcpy(reinterpret_cast<void*>(APage), StackMarkWords(APageBytes), APageBytes);
  tStackMark.Page = APage;
  tStackMark.Unlooked = 0;
}

// Whether any page of [ALow, AHigh) is resident, asked from the top down, many pages a call.
bool AnyPageResident(uintptr_t ALow, uintptr_t AHigh, uintptr_t APageBytes) noexcept {
  constexpr uintptr_t cPagesACall = 1024;
  unsigned char resident[cPagesACall];
  for (uintptr_t top = AHigh; top > ALow;) {
    const uintptr_t from = top - ALow > cPagesACall * APageBytes ? top - cPagesACall * APageBytes : ALow;
    if (::mincore(reinterpret_cast<void*>(from), top - from, resident) == 0)
      for (uintptr_t i = 0; i < (top - from) / APageBytes; ++i)
        if (resident[i] & 1) return true;
    top = from;
  }
  return false;
}

bool StackMarkWhole(uintptr_t APage, uintptr_t APageBytes) noexcept {
  return std::memcmp(reinterpret_cast<const void*>(APage), StackMarkWords(APageBytes), APageBytes) == 0;
}

// Gives back the pages of the calling thread's stack that lie more than cKeptStackBytes
// below the current frame: a request that went deep (a large document parsed recursively)
// leaves them resident for as long as the thread lives, and after a burst every one of
// hundreds of threads would keep its own. The pages of an ordinary request (a page of
// records read through the store's client library goes some tens of KiB deep) stay: giving
// them back at each request's end cost a flush of every core's address cache and a fault
// for each page the next request touched.
// Whether the request went deeper at all shows in the page just below the kept part. The
// first time (and whenever the request ends under another frame) the system says whether
// that page is resident; after that the page holds a mark, and a request that went deeper
// wrote over it. A plain request then costs a look at one page of its own memory and no
// call into the system (which took about as long as the rest of a small request's own work,
// and waits on the process's address-space lock that every mapping change holds). A request
// can go deep without writing the mark's page (a frame whose large buffer lies across it,
// grown by probes that only touch each page, or only read, or not touched at all): every
// cStackLookEvery-th request that finds the mark whole asks the system all the same whether
// any page below the mark is resident, so that such pages are given back that many requests
// later at most.
void ReleaseUnusedStack() noexcept {
  const TStackBounds& stack = ThreadStack();
  if (!stack.Known) return;
  static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t kept = static_cast<uintptr_t>(TMemoryKeeper::cKeptStackBytes);
  char here;
  const uintptr_t sp = reinterpret_cast<uintptr_t>(&here);
  if (sp < stack.Low + kept + 2 * page) return;
  const uintptr_t low = (stack.Low + page - 1) & ~(page - 1);
  const uintptr_t high = (sp - kept) & ~(page - 1);
  if (high <= low) return;
  const uintptr_t below = high - page;
  const bool marked = cStackMarks && tStackMark.Page == below;
  if (marked && StackMarkWhole(below, page)) {
    if (++tStackMark.Unlooked < TMemoryKeeper::cStackLookEvery) return;
    tStackMark.Unlooked = 0;
    gStackLooks.fetch_add(1, std::memory_order_relaxed);
    if (!AnyPageResident(low, below, page)) return;
  } else if (!marked) {
    gStackLooks.fetch_add(1, std::memory_order_relaxed);
    unsigned char resident = 0;
    if (::mincore(reinterpret_cast<void*>(below), page, &resident) != 0) return;
    if (!(resident & 1)) {
      if (cStackMarks) WriteStackMark(below, page);
      return;
    }
  }
  ::madvise(reinterpret_cast<void*>(low), high - low, MADV_DONTNEED);
  if (cStackMarks) WriteStackMark(below, page);
}

}  // namespace

TMemoryKeeper::TRequestScope::TRequestScope() noexcept {
  Instance().FActive.fetch_add(1, std::memory_order_relaxed);
}

TMemoryKeeper::TRequestScope::~TRequestScope() {
  TBlockPool::ReleaseAllThreadCaches();
  ReleaseUnusedStack();
  TMemoryKeeper& keeper = Instance();
  keeper.FDirty.store(true, std::memory_order_relaxed);
  keeper.FActive.fetch_sub(1, std::memory_order_release);
}

void TMemoryKeeper::Start(std::chrono::milliseconds APeriod) {
  std::lock_guard lock(FLock);
  if (FThread.Started()) return;
  // Hundreds of request threads would otherwise get a heap arena of their own by the
  // dozen, each keeping its high-water mark; one arena a core keeps contention low.
  ::mallopt(M_ARENA_MAX, static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
  // Fixed thresholds instead of the heap's self-adjusting ones: those rise with the largest
  // block freed (a request body of a few MB), and then let each arena keep that much free
  // memory at its end, which no trim gives back. Blocks up to a few MB stay in the arenas
  // (a fresh mapping for each would cost far more with hundreds of threads); an arena's free
  // end beyond 1 MiB goes back as blocks are freed.
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 1 << 20);
  if (this == &Instance()) AddBackgroundThreadsStop("the memory keeper", [] { Instance().Stop(); });
  FThread.Start([this, APeriod](std::stop_token AStop) { Loop(AStop, APeriod); });
}

void TMemoryKeeper::Stop() { FThread.Stop(); }

size_t TMemoryKeeper::StackLooks() noexcept { return gStackLooks.load(std::memory_order_relaxed); }

void* TMemoryKeeper::TakeSpareBuffer(size_t AMinBytes, size_t& ABytes) noexcept {
  std::lock_guard lock(FSpareLock);
  // The smallest that is large enough (of equal ones the latest): a small answer leaves the
  // large buffers to the large ones.
  size_t best = FSpareCount;
  for (size_t i = FSpareCount; i-- > 0;)
    if (FSpares[i].Bytes >= AMinBytes && (best == FSpareCount || FSpares[i].Bytes < FSpares[best].Bytes)) best = i;
  if (best == FSpareCount) return nullptr;
  const TSpare found = FSpares[best];
  for (size_t j = best + 1; j < FSpareCount; ++j) FSpares[j - 1] = FSpares[j];
  FSpares[--FSpareCount] = TSpare{};
  ABytes = found.Bytes;
  return found.Buffer;
}

bool TMemoryKeeper::KeepSpareBuffer(void* ABuffer, size_t ABytes) noexcept {
  if (ABuffer == nullptr || ABytes == 0 || ABytes > cSpareBufferBytes) return false;
  std::lock_guard lock(FSpareLock);
  if (FSpareCount == cSpareBuffers) return false;
  FSpares[FSpareCount++] = TSpare{ABuffer, ABytes};
  return true;
}

size_t TMemoryKeeper::SpareBuffers() const {
  std::lock_guard lock(FSpareLock);
  return FSpareCount;
}

size_t TMemoryKeeper::SpareBufferBytes() const {
  std::lock_guard lock(FSpareLock);
  size_t bytes = 0;
  for (size_t i = 0; i < FSpareCount; ++i) bytes += FSpares[i].Bytes;
  return bytes;
}

void TMemoryKeeper::FreeSpareBuffers() noexcept {
  TSpare taken[cSpareBuffers];
  size_t count = 0;
  {
    std::lock_guard lock(FSpareLock);
    for (; count < FSpareCount; ++count) taken[count] = FSpares[count];
    for (size_t i = 0; i < FSpareCount; ++i) FSpares[i] = TSpare{};
    FSpareCount = 0;
  }
  for (size_t i = 0; i < count; ++i) std::free(taken[i].Buffer);
}

void TMemoryKeeper::TrimNow() noexcept {
  FDirty.store(false, std::memory_order_relaxed);
  FreeSpareBuffers();
  TBlockPool::TrimAll();
  ::malloc_trim(0);
  FTrims.fetch_add(1, std::memory_order_relaxed);
}

void TMemoryKeeper::Loop(std::stop_token AStop, std::chrono::milliseconds APeriod) {
  auto lastTrim = std::chrono::steady_clock::now();
  while (!TStoppableThread::WaitForStop(AStop, APeriod)) {
    if (!FDirty.load(std::memory_order_relaxed)) continue;
    const auto now = std::chrono::steady_clock::now();
    if (FActive.load(std::memory_order_acquire) != 0 && now - lastTrim < cBusyTrimInterval) continue;
    TrimNow();
    lastTrim = std::chrono::steady_clock::now();
  }
}

}  // namespace quarn
