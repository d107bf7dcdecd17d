// Fixed-size blocks for the small tree nodes that are made and destroyed by the ten
// thousand (XML elements).
//
// Blocks are cut one after the other from 64 KiB chunks, so a tree that is built in one
// go lies in one run of memory in document order, apart from the heap's strings, and
// walking it is fast. Each thread keeps lists of its own (the blocks it hands out next,
// up to a batch of blocks given back on it, and the rest of the chunk it cuts from), so
// that taking and giving back a block is a pop or a push without any lock. A block may be
// given back on any thread; it joins that thread's list. Given-back blocks move to a shared
// store in batches (one lock per batch), where they are kept by chunk: the head of each
// chunk marks which of its blocks are in the store. A thread that runs out takes all free
// blocks of a partly free chunk, in address order, or else a wholly free chunk, which it
// cuts anew from its start: a tree freed whole is made again in address order, as in
// fresh chunks, whatever order its blocks were given back in.
//
// Memory: the store keeps up to the pool's limit of free blocks. Past that, wholly free
// chunks go back to the heap at once, until the store is within the limit again or no
// chunk is wholly free (blocks still in use or in a thread's lists keep their chunk). A
// thread's blocks go to the store when it ends; Trim gives back every wholly free chunk.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarn {

class TBlockPool {
 public:
  // Pools live as long as the program: make them static and never destroy them (the
  // function-local `static TBlockPool& p = *new TBlockPool(...)` form). At most
  // cMaxBlockPools pools may exist; blocks are at most cChunkBytes / 16 bytes.
  TBlockPool(size_t blockSize, size_t maxStoredBytes);
  TBlockPool(const TBlockPool&) = delete;
  TBlockPool& operator=(const TBlockPool&) = delete;

  // The block size asked for, rounded up to 16 bytes.
  size_t BlockSize() const { return FBlockSize; }
  // A block of BlockSize() bytes, aligned to 16. Raises std::bad_alloc when no memory is
  // left.
  void* Allocate();
  // Gives back a block that Allocate returned (on any thread).
  void Free(void* block) noexcept;

  // Hands the calling thread's blocks to the store; done by itself when a thread ends.
  void ReleaseThreadCache() noexcept;
  // ReleaseThreadCache, then gives every chunk whose blocks are all free back to the heap.
  void Trim() noexcept;

  // For tests and measurements: the blocks in the store, the blocks in the calling
  // thread's lists, and the chunks the pool holds.
  size_t StoredBlocks() const;
  size_t ThreadCachedBlocks() const;
  size_t Chunks() const;

  // Trim on every pool of the program.
  static void TrimAll() noexcept;
  // ReleaseThreadCache on every pool of the program: the calling thread keeps no blocks.
  static void ReleaseAllThreadCaches() noexcept;

  static constexpr int cMaxBlockPools = 8;
  static constexpr size_t cChunkBytes = 64 * 1024;
  // Blocks move between a thread and the store in batches of this many.
  static constexpr uint32_t cBatch = 256;

 private:
  struct TStore;
  void* Refill();
  char* NewChunk();
  void* TakeForEndedThread();
  // Hands a chain of `count` blocks to the store.
  void Store(void* head, uint32_t count) noexcept;

  size_t FBlockSize;
  int FId;
  TStore* FStore;
};

}  // namespace quarn
