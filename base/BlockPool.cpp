// Fixed-size blocks cut from chunks, with per-thread lists. See BlockPool.h.
#include "base/BlockPool.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <mutex>
#include <new>
#include <stdexcept>

namespace quarn {

// Under AddressSanitizer every block is a plain allocation of its own, so that a block
// used after it was given back is still reported.
#if defined(__SANITIZE_ADDRESS__)
#define QUARN_BLOCKPOOL_BYPASS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUARN_BLOCKPOOL_BYPASS 1
#endif
#endif

namespace {

constexpr size_t kChunkBytes = TBlockPool::cChunkBytes;
constexpr size_t kAlign = 16;
// The most words of a chunk's bits (blocks are at least 16 bytes).
constexpr size_t kMaxWords = kChunkBytes / 16 / 64;

// The first word of a free block.
struct TBlock {
  TBlock* Next;  // the next block of the list
};

// A chain of blocks, taken from the front and added to at the back.
struct TChain {
  TBlock* Head;
  TBlock* Tail;
  uint32_t Count;
};

// The head of a chunk, in its first blocks: which of its blocks are in the store.
struct TChunkHead {
  TChunkHead* Prev;  // in the store's list of partly or wholly free chunks
  TChunkHead* Next;
  uint32_t Free;     // the chunk's blocks in the store
  uint8_t List;      // the list the chunk is on
  // Then a bit per block, set while the block is in the store (see Bits).
};

inline uint64_t* Bits(TChunkHead* c) { return reinterpret_cast<uint64_t*>(c + 1); }
enum : uint8_t { clNone = 0, clPartial = 1, clWhole = 2 };

// A list of chunks, taken from the front and added to at the back.
struct TChunkList {
  TChunkHead* First = nullptr;
  TChunkHead* Last = nullptr;

  void Append(TChunkHead* c) noexcept {
    c->Prev = Last;
    c->Next = nullptr;
    if (Last) Last->Next = c;
    else First = c;
    Last = c;
  }
  void Remove(TChunkHead* c) noexcept {
    if (c->Prev) c->Prev->Next = c->Next;
    else First = c->Next;
    if (c->Next) c->Next->Prev = c->Prev;
    else Last = c->Prev;
    c->Prev = c->Next = nullptr;
  }
};

enum : uint8_t { tsNew = 0, tsLive = 1, tsEnded = 2 };

// A thread's state, one part per pool: the blocks it hands out next, the blocks given
// back on it, and the rest of the chunk it cuts new blocks from. Trivially destructible,
// so that it stays usable while the thread's other thread_local objects are destroyed.
struct TThreadLists {
  TChain Ready[TBlockPool::cMaxBlockPools];
  TChain Freed[TBlockPool::cMaxBlockPools];
  char* Carve[TBlockPool::cMaxBlockPools];
  char* CarveEnd[TBlockPool::cMaxBlockPools];
  uint8_t State;
};
thread_local TThreadLists tLists;

std::atomic<int> gPoolCount{0};
std::atomic<TBlockPool*> gPools[TBlockPool::cMaxBlockPools];

inline TChunkHead* ChunkOf(const void* block) {
  return reinterpret_cast<TChunkHead*>(reinterpret_cast<uintptr_t>(block) & ~uintptr_t(kChunkBytes - 1));
}

// At the end of a thread its blocks go to the stores. Blocks given back later on this
// thread go to the store at once.
struct TThreadEnd {
  TThreadEnd() { tLists.State = tsLive; }
  ~TThreadEnd() {
    const int n = std::min(gPoolCount.load(std::memory_order_acquire), TBlockPool::cMaxBlockPools);
    for (int id = 0; id < n; ++id) {
      TBlockPool* pool = gPools[id].load(std::memory_order_acquire);
      if (pool) pool->ReleaseThreadCache();
    }
    tLists.State = tsEnded;
  }
};

void RegisterThread() {
  static thread_local TThreadEnd end;
  (void)end;
}

}  // namespace

// The free blocks, kept by chunk: the chunks some of whose blocks are free, and those all
// of whose blocks are free. Blocks are handed out a chunk at a time and in address order,
// so that a tree made of them lies in document order as in fresh chunks; a wholly free
// chunk is cut anew from its start.
struct TBlockPool::TStore {
  std::mutex Lock;
  TChunkList Partial;
  TChunkList Whole;
  size_t Blocks = 0;
  std::atomic<size_t> BlocksSeen{0};  // Blocks, for a look without the lock
  size_t MaxBlocks = 0;
  size_t Chunks = 0;
  size_t BlockSize = 0;
  uint32_t HeadBlocks = 0;    // the blocks a chunk's head takes
  uint32_t ChunkBlocks = 0;   // all blocks of a chunk, head included
  uint32_t UsableBlocks = 0;  // ChunkBlocks - HeadBlocks
  uint64_t Reciprocal = 0;    // offset * Reciprocal >> 32 == offset / BlockSize in a chunk

  uint32_t IndexOf(const TChunkHead* c, const void* block) const noexcept {
    const uint64_t offset = static_cast<uint64_t>(static_cast<const char*>(block) - reinterpret_cast<const char*>(c));
    return static_cast<uint32_t>((offset * Reciprocal) >> 32);
  }
  char* BlockAt(TChunkHead* c, uint32_t index) const noexcept {
    return reinterpret_cast<char*>(c) + size_t(index) * BlockSize;
  }
  size_t Words() const noexcept { return (ChunkBlocks + 63) / 64; }

  void InitHead(TChunkHead* c) const noexcept {
    c->Prev = c->Next = nullptr;
    c->Free = 0;
    c->List = clNone;
    std::fill_n(Bits(c), Words(), uint64_t(0));
  }

  // Moves a chunk to the list its count of free blocks calls for.
  void Relist(TChunkHead* c) noexcept {
    const uint8_t want = c->Free == 0 ? clNone : c->Free == UsableBlocks ? clWhole : clPartial;
    if (want == c->List) return;
    if (c->List == clPartial) Partial.Remove(c);
    else if (c->List == clWhole) Whole.Remove(c);
    if (want == clPartial) Partial.Append(c);
    else if (want == clWhole) Whole.Append(c);
    c->List = want;
  }

  void PutOneLocked(TBlock* b) noexcept {
    TChunkHead* c = ChunkOf(b);
    const uint32_t i = IndexOf(c, b);
    Bits(c)[i >> 6] |= uint64_t(1) << (i & 63);
    ++c->Free;
    if (c->Free == 1 || c->Free == UsableBlocks) Relist(c);
  }

  void PutLocked(TBlock* head, uint32_t count) noexcept {
    for (TBlock* b = head; b; b = b->Next) PutOneLocked(b);
    Blocks += count;
  }

  // Blocks `from` up to `to` of chunk `c`, none of them in the store yet.
  void PutRangeLocked(TChunkHead* c, uint32_t from, uint32_t to) noexcept {
    for (uint32_t i = from; i < to; ++i) Bits(c)[i >> 6] |= uint64_t(1) << (i & 63);
    c->Free += to - from;
    Blocks += to - from;
    Relist(c);
  }

  // Takes every free block of chunk `c` out of the store: the chunk's bits go to `bits`
  // (Words() of them), from which ChainOf links the blocks outside the lock.
  void TakeChunkLocked(TChunkHead* c, uint64_t* bits) noexcept {
    std::copy_n(Bits(c), Words(), bits);
    EmptyLocked(c);
  }

  // Marks every block of chunk `c` as out of the store.
  void EmptyLocked(TChunkHead* c) noexcept {
    std::fill_n(Bits(c), Words(), uint64_t(0));
    Blocks -= c->Free;
    c->Free = 0;
    Relist(c);
  }

  // The blocks of chunk `c` marked in `bits`, linked in address order.
  TChain ChainOf(TChunkHead* c, const uint64_t* bits) const noexcept {
    TChain chain{nullptr, nullptr, 0};
    const size_t words = Words();
    for (size_t w = 0; w < words; ++w) {
      for (uint64_t b = bits[w]; b; b &= b - 1) {
        auto* block = reinterpret_cast<TBlock*>(BlockAt(c, static_cast<uint32_t>(w * 64 + std::countr_zero(b))));
        block->Next = nullptr;
        if (chain.Tail) chain.Tail->Next = block;
        else chain.Head = block;
        chain.Tail = block;
        ++chain.Count;
      }
    }
    return chain;
  }

  // Takes a wholly free chunk out of the store, to be cut anew.
  TChunkHead* TakeWholeLocked() noexcept {
    TChunkHead* c = Whole.First;
    if (c) EmptyLocked(c);
    return c;
  }

  // Gives wholly free chunks back to the heap while the store holds more than `keep`
  // blocks.
  void ReclaimLocked(size_t keep) noexcept {
    while (Blocks > keep && Whole.Last) {
      TChunkHead* c = Whole.Last;
      Whole.Remove(c);
      Blocks -= c->Free;
      --Chunks;
      ::operator delete(static_cast<void*>(c), std::align_val_t(kChunkBytes));
    }
  }

  void Publish() noexcept { BlocksSeen.store(Blocks, std::memory_order_relaxed); }
};

TBlockPool::TBlockPool(size_t blockSize, size_t maxStoredBytes)
    : FBlockSize((std::max(blockSize, sizeof(TBlock)) + kAlign - 1) & ~(kAlign - 1)), FStore(new TStore) {
  if (FBlockSize > kChunkBytes / 16) throw std::length_error("TBlockPool: blocks too large");
  TStore& s = *FStore;
  s.BlockSize = FBlockSize;
  s.ChunkBlocks = static_cast<uint32_t>(kChunkBytes / FBlockSize);
  const size_t headBytes = sizeof(TChunkHead) + s.Words() * sizeof(uint64_t);
  s.HeadBlocks = static_cast<uint32_t>((headBytes + FBlockSize - 1) / FBlockSize);
  s.UsableBlocks = s.ChunkBlocks - s.HeadBlocks;
  s.Reciprocal = ((uint64_t(1) << 32) + FBlockSize - 1) / FBlockSize;
  s.MaxBlocks = maxStoredBytes / FBlockSize;
  FId = gPoolCount.fetch_add(1, std::memory_order_acq_rel);
  if (FId >= cMaxBlockPools) throw std::length_error("TBlockPool: too many pools");
  gPools[FId].store(this, std::memory_order_release);
}

void* TBlockPool::Allocate() {
#ifdef QUARN_BLOCKPOOL_BYPASS
  return ::operator new(FBlockSize);
#else
  TChain& ready = tLists.Ready[FId];
  TBlock* b = ready.Head;
  if (b) {
    TBlock* next = b->Next;
    ready.Head = next;
    --ready.Count;
    // The next block is read by the next call: fetch it while the caller fills this one.
    __builtin_prefetch(next, 1);
    return b;
  }
  char*& carve = tLists.Carve[FId];
  if (carve != tLists.CarveEnd[FId]) {
    void* block = carve;
    carve += FBlockSize;
    return block;
  }
  return Refill();
#endif
}

// Blocks given back are handed out again before new ones are cut: those of a partly free
// chunk in address order, then a wholly free chunk cut from its start, then a new chunk.
void* TBlockPool::Refill() {
  TThreadLists& t = tLists;
  if (t.State == tsNew) RegisterThread();
  if (t.State != tsLive) return TakeForEndedThread();
  TChain& ready = t.Ready[FId];
  TChain& freed = t.Freed[FId];
  TStore& s = *FStore;
  TChunkHead* whole = nullptr;
  TChunkHead* partial = nullptr;
  uint64_t bits[kMaxWords];
  if (freed.Head || s.BlocksSeen.load(std::memory_order_relaxed) != 0) {
    std::lock_guard lock(s.Lock);
    if (freed.Head) {
      s.PutLocked(freed.Head, freed.Count);
      freed = {nullptr, nullptr, 0};
    }
    if (TChunkHead* c = s.Partial.First) {
      partial = c;
      s.TakeChunkLocked(c, bits);
    } else {
      whole = s.TakeWholeLocked();
    }
    s.Publish();
  }
  if (partial) ready = s.ChainOf(partial, bits);
  if (TBlock* b = ready.Head) {
    ready.Head = b->Next;
    --ready.Count;
    return b;
  }
  char* chunk = whole ? reinterpret_cast<char*>(whole) : NewChunk();
  char* block = chunk + size_t(s.HeadBlocks) * FBlockSize;
  t.Carve[FId] = block + FBlockSize;
  t.CarveEnd[FId] = chunk + size_t(s.ChunkBlocks) * FBlockSize;
  return block;
}

char* TBlockPool::NewChunk() {
  auto* chunk = static_cast<char*>(::operator new(kChunkBytes, std::align_val_t(kChunkBytes)));
  FStore->InitHead(reinterpret_cast<TChunkHead*>(chunk));
  std::lock_guard lock(FStore->Lock);
  ++FStore->Chunks;
  return chunk;
}

// A thread that is ending keeps no blocks: it takes one from the store, or cuts a new
// chunk whose other blocks go to the store.
void* TBlockPool::TakeForEndedThread() {
  TStore& s = *FStore;
  {
    std::lock_guard lock(s.Lock);
    TChunkHead* c = s.Partial.First ? s.Partial.First : s.Whole.First;
    if (c) {
      uint64_t bits[kMaxWords];
      s.TakeChunkLocked(c, bits);
      TChain chain = s.ChainOf(c, bits);
      if (chain.Head->Next) s.PutLocked(chain.Head->Next, chain.Count - 1);
      s.Publish();
      return chain.Head;
    }
  }
  char* chunk = NewChunk();
  std::lock_guard lock(s.Lock);
  s.PutRangeLocked(reinterpret_cast<TChunkHead*>(chunk), s.HeadBlocks + 1, s.ChunkBlocks);
  s.Publish();
  return chunk + size_t(s.HeadBlocks) * FBlockSize;
}

void TBlockPool::Free(void* block) noexcept {
  if (!block) return;
#ifdef QUARN_BLOCKPOOL_BYPASS
  ::operator delete(block);
#else
  TThreadLists& t = tLists;
  auto* b = static_cast<TBlock*>(block);
  b->Next = nullptr;
  if (t.State != tsLive) {
    if (t.State == tsEnded) {
      Store(b, 1);
      return;
    }
    RegisterThread();
  }
  TChain& freed = t.Freed[FId];
  if (freed.Tail) freed.Tail->Next = b;
  else freed.Head = b;
  freed.Tail = b;
  if (++freed.Count == cBatch) {
    TBlock* head = freed.Head;
    freed = {nullptr, nullptr, 0};
    Store(head, cBatch);
  }
#endif
}

void TBlockPool::Store(void* head, uint32_t count) noexcept {
  TStore& s = *FStore;
  std::lock_guard lock(s.Lock);
  s.PutLocked(static_cast<TBlock*>(head), count);
  s.ReclaimLocked(s.MaxBlocks);
  s.Publish();
}

void TBlockPool::ReleaseThreadCache() noexcept {
  TThreadLists& t = tLists;
  TChain& ready = t.Ready[FId];
  TChain& freed = t.Freed[FId];
  char*& carve = t.Carve[FId];
  char*& carveEnd = t.CarveEnd[FId];
  if (!ready.Head && !freed.Head && carve == carveEnd) return;
  TStore& s = *FStore;
  std::lock_guard lock(s.Lock);
  if (ready.Head) s.PutLocked(ready.Head, ready.Count);
  if (freed.Head) s.PutLocked(freed.Head, freed.Count);
  ready = freed = {nullptr, nullptr, 0};
  // The uncut rest of the chunk, so that the chunk can go back to the heap once free.
  if (carve != carveEnd) {
    TChunkHead* c = ChunkOf(carve);
    s.PutRangeLocked(c, s.IndexOf(c, carve), s.ChunkBlocks);
  }
  carve = carveEnd = nullptr;
  s.ReclaimLocked(s.MaxBlocks);
  s.Publish();
}

void TBlockPool::Trim() noexcept {
  ReleaseThreadCache();
  std::lock_guard lock(FStore->Lock);
  FStore->ReclaimLocked(0);
  FStore->Publish();
}

void TBlockPool::TrimAll() noexcept {
  const int n = std::min(gPoolCount.load(std::memory_order_acquire), cMaxBlockPools);
  for (int id = 0; id < n; ++id)
    if (TBlockPool* pool = gPools[id].load(std::memory_order_acquire)) pool->Trim();
}

void TBlockPool::ReleaseAllThreadCaches() noexcept {
#ifndef QUARN_BLOCKPOOL_BYPASS
  if (tLists.State != tsLive) return;  // a thread that never took a block keeps none
  const int n = std::min(gPoolCount.load(std::memory_order_acquire), cMaxBlockPools);
  for (int id = 0; id < n; ++id)
    if (TBlockPool* pool = gPools[id].load(std::memory_order_acquire)) pool->ReleaseThreadCache();
#endif
}

size_t TBlockPool::StoredBlocks() const {
  std::lock_guard lock(FStore->Lock);
  return FStore->Blocks;
}

size_t TBlockPool::ThreadCachedBlocks() const { return tLists.Ready[FId].Count + tLists.Freed[FId].Count; }

size_t TBlockPool::Chunks() const {
  std::lock_guard lock(FStore->Lock);
  return FStore->Chunks;
}

}  // namespace quarn
