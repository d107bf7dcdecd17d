// Fixed-size blocks cut from chunks, with per-thread lists. See BlockPool.h.
#include "base/BlockPool.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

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

// The first words of a free block.
struct TBlock {
  TBlock* Next;       // the next block of the list or batch
  TBlock* NextBatch;  // in the store: the first block of the next batch
  uint32_t Count;     // in the store: the number of blocks of the batch
};

// A chain of blocks, taken from the front and added to at the back.
struct TChain {
  TBlock* Head;
  TBlock* Tail;
  uint32_t Count;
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

inline uintptr_t ChunkOf(const void* block) { return reinterpret_cast<uintptr_t>(block) & ~(kChunkBytes - 1); }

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

// Batches of free blocks, oldest first, and the count of the pool's chunks.
struct TBlockPool::TStore {
  std::mutex Lock;
  TBlock* First = nullptr;
  TBlock* Last = nullptr;
  size_t Blocks = 0;
  size_t MaxBlocks = 0;
  size_t ReclaimAt = 0;  // past this many blocks, whole free chunks go back to the heap
  size_t Chunks = 0;
  size_t BlocksPerChunk = 0;

  void PutLocked(TBlock* batch, uint32_t count) noexcept {
    batch->NextBatch = nullptr;
    batch->Count = count;
    if (Last) Last->NextBatch = batch;
    else First = batch;
    Last = batch;
    Blocks += count;
  }

  TBlock* Take() noexcept {
    std::lock_guard lock(Lock);
    TBlock* b = First;
    if (!b) return nullptr;
    First = b->NextBatch;
    if (!First) Last = nullptr;
    Blocks -= b->Count;
    return b;
  }

  // Gives the chunks whose blocks are all in the store back to the heap, and keeps the
  // other blocks in their order. Runs when the store has grown past ReclaimAt, so its
  // cost (a walk over the store) is spread over as many given-back blocks.
  //
  // The blocks given back long ago are mostly out of the cache, and a walk along one chain
  // waits for each block before it can read the next. The walks go along kLanes batches
  // side by side, so that as many of those reads are under way at once.
  void ReclaimLocked() noexcept {
    static constexpr size_t kLanes = 16;
    try {
      std::vector<TBlock*> batches;
      batches.reserve(Blocks / cBatch + 1);
      for (TBlock* batch = First; batch; batch = batch->NextBatch) batches.push_back(batch);
      // Calls fn(block, lane) for each block of the batches from `first` on (at most
      // kLanes of them), a block of each batch in turn.
      auto walkLanes = [&batches](size_t first, auto&& fn) {
        TBlock* lane[kLanes];
        const size_t n = std::min(kLanes, batches.size() - first);
        for (size_t k = 0; k < n; ++k) lane[k] = batches[first + k];
        for (bool any = true; any;) {
          any = false;
          for (size_t k = 0; k < n; ++k) {
            if (TBlock* b = lane[k]) {
              lane[k] = b->Next;
              fn(b, k);
              any = true;
            }
          }
        }
      };
      // The free blocks of each chunk, counted in a table open-addressed by chunk address
      // with room for twice the pool's chunks.
      struct TSlot {
        uintptr_t Chunk;
        uint32_t Free;
      };
      const size_t size = std::bit_ceil(std::max<size_t>(2 * Chunks, 16));
      std::vector<TSlot> freeInChunk(size, TSlot{0, 0});
      const size_t mask = size - 1;
      const int shift = 64 - std::countr_zero(size);
      auto slotOf = [&](const TBlock* b) -> TSlot& {
        const uintptr_t chunk = ChunkOf(b);
        size_t i = static_cast<size_t>((uint64_t(chunk / kChunkBytes) * 0x9E3779B97F4A7C15ull) >> shift);
        while (freeInChunk[i].Chunk != chunk && freeInChunk[i].Chunk != 0) i = (i + 1) & mask;
        freeInChunk[i].Chunk = chunk;
        return freeInChunk[i];
      };
      for (size_t g = 0; g < batches.size(); g += kLanes) walkLanes(g, [&](TBlock* b, size_t) { ++slotOf(b).Free; });
      std::vector<uintptr_t> whole;
      for (const TSlot& slot : freeInChunk)
        if (slot.Free == BlocksPerChunk) whole.push_back(slot.Chunk);
      if (!whole.empty()) {
        auto isWhole = [&](const TBlock* b) { return slotOf(b).Free == BlocksPerChunk; };
        First = Last = nullptr;
        Blocks = 0;
        // The kept blocks of each batch, in their order; consecutive batches are joined up
        // to cBatch blocks.
        TBlock* head = nullptr;
        TBlock* tail = nullptr;
        uint32_t count = 0;
        for (size_t g = 0; g < batches.size(); g += kLanes) {
          TChain kept[kLanes] = {};
          walkLanes(g, [&](TBlock* b, size_t k) {
            if (isWhole(b)) return;
            b->Next = nullptr;
            if (kept[k].Tail) kept[k].Tail->Next = b;
            else kept[k].Head = b;
            kept[k].Tail = b;
            ++kept[k].Count;
          });
          for (const TChain& c : kept) {
            if (!c.Head) continue;
            if (count && count + c.Count > cBatch) {
              PutLocked(head, count);
              head = tail = nullptr;
              count = 0;
            }
            if (tail) tail->Next = c.Head;
            else head = c.Head;
            tail = c.Tail;
            count += c.Count;
          }
        }
        if (head) PutLocked(head, count);
        for (uintptr_t chunk : whole) ::operator delete(reinterpret_cast<void*>(chunk), std::align_val_t(kChunkBytes));
        Chunks -= whole.size();
      }
    } catch (...) {
      // No memory for the count: the blocks stay as they are.
    }
    // What could not go back waits for the store to grow by as much again.
    ReclaimAt = std::max(MaxBlocks, 2 * Blocks);
  }
};

TBlockPool::TBlockPool(size_t blockSize, size_t maxStoredBytes)
    : FBlockSize((std::max(blockSize, sizeof(TBlock)) + kAlign - 1) & ~(kAlign - 1)), FStore(new TStore) {
  if (FBlockSize > kChunkBytes / 16) throw std::length_error("TBlockPool: blocks too large");
  FStore->MaxBlocks = FStore->ReclaimAt = maxStoredBytes / FBlockSize;
  FStore->BlocksPerChunk = kChunkBytes / FBlockSize;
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
  return Refill();
#endif
}

// Blocks are handed out again in the order they were given back in (oldest first), and
// new ones are cut from a chunk one after the other.
void* TBlockPool::Refill() {
  TThreadLists& t = tLists;
  if (t.State == tsNew) RegisterThread();
  if (t.State != tsLive) return TakeForEndedThread();
  TChain& ready = t.Ready[FId];
  if (TBlock* batch = FStore->Take()) {
    ready = {batch->Next, nullptr, batch->Count - 1};
    return batch;
  }
  TChain& freed = t.Freed[FId];
  if (TBlock* b = freed.Head) {
    ready = {b->Next, nullptr, freed.Count - 1};
    freed = {nullptr, nullptr, 0};
    return b;
  }
  char*& carve = t.Carve[FId];
  if (carve == t.CarveEnd[FId]) {
    carve = NewChunk();
    t.CarveEnd[FId] = carve + FStore->BlocksPerChunk * FBlockSize;
  }
  void* block = carve;
  carve += FBlockSize;
  return block;
}

char* TBlockPool::NewChunk() {
  auto* chunk = static_cast<char*>(::operator new(kChunkBytes, std::align_val_t(kChunkBytes)));
  std::lock_guard lock(FStore->Lock);
  ++FStore->Chunks;
  return chunk;
}

// A thread that is ending keeps no blocks: it takes one from the store, or cuts a new
// chunk whose other blocks go to the store.
void* TBlockPool::TakeForEndedThread() {
  if (TBlock* batch = FStore->Take()) {
    if (batch->Next) Store(batch->Next, batch->Count - 1);
    return batch;
  }
  char* chunk = NewChunk();
  const size_t n = FStore->BlocksPerChunk;
  TBlock* first = nullptr;
  TBlock* last = nullptr;
  for (size_t i = 1; i < n; ++i) {
    auto* b = reinterpret_cast<TBlock*>(chunk + i * FBlockSize);
    b->Next = nullptr;
    if (last) last->Next = b;
    else first = b;
    last = b;
  }
  if (first) Store(first, static_cast<uint32_t>(n - 1));
  return chunk;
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
  std::lock_guard lock(FStore->Lock);
  FStore->PutLocked(static_cast<TBlock*>(head), count);
  if (FStore->Blocks > FStore->ReclaimAt) FStore->ReclaimLocked();
}

void TBlockPool::ReleaseThreadCache() noexcept {
  TThreadLists& t = tLists;
  TChain& ready = t.Ready[FId];
  TChain& freed = t.Freed[FId];
  if (ready.Head) Store(ready.Head, ready.Count);
  if (freed.Head) Store(freed.Head, freed.Count);
  ready = freed = {nullptr, nullptr, 0};
  // The uncut rest of the chunk, so that the chunk can go back to the heap once free.
  TBlock* first = nullptr;
  TBlock* last = nullptr;
  uint32_t n = 0;
  for (char* p = t.Carve[FId]; p != t.CarveEnd[FId]; p += FBlockSize, ++n) {
    auto* b = reinterpret_cast<TBlock*>(p);
    b->Next = nullptr;
    if (last) last->Next = b;
    else first = b;
    last = b;
  }
  t.Carve[FId] = t.CarveEnd[FId] = nullptr;
  if (first) Store(first, n);
}

void TBlockPool::Trim() noexcept {
  ReleaseThreadCache();
  std::lock_guard lock(FStore->Lock);
  FStore->ReclaimLocked();
  FStore->ReclaimAt = FStore->MaxBlocks;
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
