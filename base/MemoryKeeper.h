// Memory given back after a burst of requests.
//
// A server with hundreds of request threads keeps, after a burst, what each thread's
// block-pool lists hold and what the heap's per-thread arenas hold free: the process stays
// at its peak although nothing leaks. The keeper bounds the first and gives the second
// back:
// - at the end of each request (TRequestScope), the thread hands its block-pool lists to
//   the pools' shared stores, so an idle thread keeps no blocks, and gives back the pages
//   of its stack that a deep request left resident more than cKeptStackBytes (64 KiB)
//   below the current frame (a thread keeps at most that much of its stack for the next
//   request);
// - the heap keeps one arena a core (not eight), so fewer arenas hold free memory, and
//   gives back the free end of an arena beyond 1 MiB (the launcher also bounds the heap's
//   per-thread caches of freed blocks to a few small ones, as larger caches would pin
//   scattered blocks in those arenas: see its GLIBC_TUNABLES);
// - a thread of its own wakes every period; when requests ran since the last trim and none
//   runs now (or the last trim is a minute old under steady load), it gives the pools' free
//   chunks and the heap's free pages back to the system.
//
// It also keeps a few large buffers for the next request (a response's body, which a page
// of records makes some hundreds of KiB long): a buffer freed at each request's end and
// made again at the next one came from fresh pages each time, as the heap gave its free end
// back in between. Up to cSpareBuffers buffers of at most cSpareBufferBytes each are kept
// (shared by all threads), and the trim gives them back with the rest.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <thread>

#include "base/StoppableThread.h"

namespace quarn {

class TMemoryKeeper {
 public:
  static TMemoryKeeper& Instance();

  // Marks one request on the calling thread.
  class TRequestScope {
   public:
    TRequestScope() noexcept;
    ~TRequestScope();
    TRequestScope(const TRequestScope&) = delete;
    TRequestScope& operator=(const TRequestScope&) = delete;
  };

  // Starts the trimming thread (again after Stop); a second Start changes nothing.
  void Start(std::chrono::milliseconds APeriod = std::chrono::seconds(5));
  // Stops the thread and joins it.
  void Stop();
  // Gives the pools' free chunks and the heap's free pages back now.
  void TrimNow() noexcept;

  // A kept buffer (made with malloc) of at least AMinBytes, the smallest such (the latest
  // kept of equal ones); its size goes to ABytes. Null when none is that large.
  void* TakeSpareBuffer(size_t AMinBytes, size_t& ABytes) noexcept;
  // Keeps a buffer made with malloc of ABytes for a later TakeSpareBuffer. False when it is
  // larger than cSpareBufferBytes or cSpareBuffers are kept already: the caller frees it.
  bool KeepSpareBuffer(void* ABuffer, size_t ABytes) noexcept;
  // The buffers kept now, and their bytes.
  size_t SpareBuffers() const;
  size_t SpareBufferBytes() const;

  // Requests running now, and trims done so far (for tests and measurements).
  size_t ActiveRequests() const { return FActive.load(std::memory_order_relaxed); }
  size_t Trims() const { return FTrims.load(std::memory_order_relaxed); }
  // Times a request's end asked the system whether its thread's stack went deep (for tests).
  static size_t StackLooks() noexcept;

  // Under steady load (never idle), trims at most this often.
  static constexpr std::chrono::seconds cBusyTrimInterval{60};
  // The stack a thread keeps below the frame that ends its request.
  static constexpr size_t cKeptStackBytes = 64 * 1024;
  // Of the requests whose end finds no sign that they went deeper, every this-many-th asks
  // the system whether the stack below the kept part holds resident pages all the same.
  static constexpr unsigned cStackLookEvery = 64;
  // The buffers kept for the next requests: how many, and the largest one kept.
  static constexpr size_t cSpareBuffers = 8;
  static constexpr size_t cSpareBufferBytes = size_t(1) << 20;

 private:
  TMemoryKeeper() = default;
  void Loop(std::stop_token AStop, std::chrono::milliseconds APeriod);

  // Frees the kept buffers.
  void FreeSpareBuffers() noexcept;

  struct TSpare {
    void* Buffer = nullptr;
    size_t Bytes = 0;
  };
  mutable std::mutex FSpareLock;
  TSpare FSpares[cSpareBuffers];
  size_t FSpareCount = 0;  // FSpares[0 .. FSpareCount) are kept, the latest last

  std::atomic<size_t> FActive{0};
  std::atomic<bool> FDirty{false};
  std::atomic<size_t> FTrims{0};
  std::mutex FLock;  // serialises Start
  TStoppableThread FThread;
};

}  // namespace quarn
