// Three small building blocks of the framework:
//  - THttpStream, the growable byte buffer in which a response body is assembled and
//    compressed (the HTTP response derives from it);
//  - THashStringList, a string-keyed dictionary of objects in 256 sorted buckets;
//  - TThreadTimer, which calls a callback periodically on a thread of its own.
// Also InflateBody, which unpacks deflate, zlib and gzip bodies with a size cap.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/Classes.h"
#include "base/RWLocks.h"
#include "base/StoppableThread.h"

namespace quarn {

// ---------------------------------------------------------------------------------------
// THttpStream: a write-positioned byte buffer. Sizes and positions are 64-bit. The buffer
// grows to the smallest power of two holding the data, rounded up to a multiple of 8192
// bytes. Not synchronised: a stream belongs to one request thread.

class THttpStream : public TObject {
 public:
  THttpStream() = default;
  ~THttpStream() override { Clear(); }
  THttpStream(const THttpStream&) = delete;
  THttpStream& operator=(const THttpStream&) = delete;

  // Copies `count` bytes at the write position and moves it on; the size grows when the
  // write passes it. Returns the bytes written: 0 for a negative position or count, or
  // when nothing would be written at a position of 0. Raises std::bad_alloc when the
  // memory cannot be had.
  virtual int64_t WriteBuffer(const void* data, int64_t count);
  void WriteString(std::string_view s);
  // Writes `s` and one carriage return (byte 0D hexadecimal, no line feed).
  void WritelnString(std::string_view s);

  // The bytes before the write position as text, cut at the first zero byte.
  std::string GetAsText() const;
  // Releases the buffer; size, position and capacity become 0.
  void Clear();
  // Makes room for `bytes` in all (rounded up to a multiple of 8192) when the buffer is
  // smaller, so that writes up to there neither move the content nor grow it step by step;
  // room never written is never touched. A larger buffer stays as it is.
  void Reserve(int64_t bytes);

  // Compresses the whole content in place. Encoding, without regard to case: "deflate"
  // (raw deflate, no zlib header), "z-deflate" (zlib format) or "gzip". Any other name
  // compresses nothing and returns false. A failure of the compression leaves the content
  // unchanged, logs a warning and returns false; this function never raises.
  bool Compress(std::string_view encoding);

  // The size before the last Compress; the current size when not compressed.
  int64_t UncompressedSize() const { return fUncompressedSize == -1 ? Size : fUncompressedSize; }

  int64_t GetPosition() const { return Position; }
  // Moves the write position. A position past the end is allowed; the gap that a later
  // write leaves is filled with zero bytes. A negative position makes writes fail.
  void SetPosition(int64_t pos) { Position = pos; }
  // Cuts the content to its first `size` bytes (a larger size changes nothing); the write
  // position moves back to the new end when it lay past it.
  void Truncate(int64_t size) {
    if (size < 0) size = 0;
    if (size < Size) Size = size;
    if (Position > Size) Position = Size;
  }
  int64_t GetSize() const { return Size; }
  int64_t GetBufferSize() const { return BufferSize; }
  // The content (the first GetSize() bytes); null while nothing is allocated.
  const char* GetBuffer() const { return Buffer.get(); }
  char* GetBuffer() { return Buffer.get(); }
  std::string_view View() const { return std::string_view(Buffer.get(), static_cast<size_t>(Size)); }

 protected:
  // Sets the capacity: positive requests are rounded up to a multiple of 8192, 0 releases
  // the buffer, the same capacity keeps it; the content is kept up to the new capacity.
  // A stream that reuses buffers may get a larger capacity when it has none.
  void SetCapacity(int64_t newCapacity);
  // Lets the buffer go: to the memory keeper's spare buffers when the stream reuses them and
  // it holds 8192 bytes at least (a stream asks no less), else to the heap. Capacity: 0.
  void ReleaseBuffer() noexcept;

  struct FreeDeleter {
    void operator()(char* p) const noexcept { std::free(p); }
  };

  int64_t Position = 0;    // write position
  int64_t Size = 0;        // number of valid bytes
  int64_t BufferSize = 0;  // allocated bytes
  std::unique_ptr<char, FreeDeleter> Buffer;  // none while BufferSize is 0
  int64_t fUncompressedSize = -1;             // -1 until Compress is called
  // The buffer comes from, and goes back to, the memory keeper's spare buffers (a response's
  // body, made and let go once a request): its pages stay resident from one request to the
  // next.
  bool FReusesBuffers = false;
};

// Largest body that InflateBody produces unless told otherwise (a guard against bodies
// that expand without bound).
constexpr size_t cMaxInflatedBodySize = size_t(256) << 20;

// Inflates a compressed HTTP body into `out`. Encoding, without regard to case:
// "gzip" (one or more gzip members), "deflate" (raw deflate data, or zlib-wrapped data as
// the fallback, since senders use both for this name) or "z-deflate" (zlib format).
// Returns false, with `out` empty and the reason in `error` when given, for an unknown
// encoding, data that cannot be inflated, or output that would exceed `maxSize` bytes.
bool InflateBody(std::string_view in, std::string& out, std::string_view encoding,
                 size_t maxSize = cMaxInflatedBodySize, std::string* error = nullptr);

// ---------------------------------------------------------------------------------------
// THashStringList: keys with one object each, spread over 256 buckets by a hash of the key
// and kept sorted inside each bucket. Keys are compared as the string list compares them,
// case-sensitive or not by CaseSensitive. The objects are not owned unless
// DestroyAllObjects is called. Not synchronised: fill first, read afterwards.

class THashStringList : public TObject {
 public:
  static constexpr int cHashBucketCount = 256;

  explicit THashStringList(bool caseSensitive);
  ~THashStringList() override = default;
  THashStringList(const THashStringList&) = delete;
  THashStringList& operator=(const THashStringList&) = delete;

  // Adds `key` with `value` to its bucket and returns the index in the bucket. When the
  // bucket already holds the key, the object stored first stays and its index is returned.
  int AddValue(std::string_view key, TObject* value);
  bool GetValue(std::string_view key, TObject*& value) const;
  // False when the key is absent; otherwise `value` is the stored object and the entry is
  // removed when `remove` is set (the object is not freed).
  bool RetrieveValue(std::string_view key, TObject*& value, bool remove);
  bool KeyExists(std::string_view key) const;
  // Clears `list`, then appends every key with its object, bucket 0 first, each bucket in
  // its sorted order.
  void GetAllValues(TStringList& list) const;

  int GetHashStringsCount() const { return cHashBucketCount; }
  // Bucket `index` (0 to 255); raises EListError for any other index.
  TStringList& GetHashStrings(int index);
  // Destroys every stored object (each once, even when stored under several keys) and
  // empties every bucket.
  void DestroyAllObjects();

  bool CaseSensitive() const { return FCaseSensitive; }

  // The bucket of a key: h := 5381, h := h * 33 + byte for every byte (32-bit, wrapping),
  // lower-case ASCII letters counted as upper-case when not case-sensitive; the bucket is
  // the lowest 8 bits of h.
  static uint32_t StringHash(std::string_view key, bool caseSensitive);
  int BucketOf(std::string_view key) const { return static_cast<int>(StringHash(key, FCaseSensitive) & 0xFF); }

 protected:
  // Creates one bucket: a sorted string list, case-sensitive or not. The constructor
  // calls this class's version (a C++ constructor cannot reach an override).
  virtual std::unique_ptr<TStringList> CreateHashListItem(bool caseSensitive);

  std::array<std::unique_ptr<TStringList>, cHashBucketCount> FHashArray;
  bool FCaseSensitive;
};

// ---------------------------------------------------------------------------------------
// TThreadTimer: calls OnTimer every Interval milliseconds on a thread of its own. A new
// timer is enabled and running with a period of 1000 ms. OnTimer never runs twice at the
// same time for one timer. Disabling or destroying the timer from another thread ends the
// timer thread and waits for a running OnTimer to return; doing either from inside OnTimer
// takes effect when OnTimer returns. An exception thrown by OnTimer is caught and logged on
// the timer thread, and the timer goes on.
//
// A subclass that overrides ProcessTimer must stop the timer (SetEnabled(false)) in its
// own destructor, before its part of the object is gone.

class TThreadTimer : public TObject {
 public:
  using TOnTimer = std::function<void(TThreadTimer&)>;

  // The interval is 1000 ms; a different one may be given here (0 makes the timer start
  // disabled). Nothing else changes it.
  explicit TThreadTimer(uint32_t interval = 1000);
  ~TThreadTimer() override;
  TThreadTimer(const TThreadTimer&) = delete;
  TThreadTimer& operator=(const TThreadTimer&) = delete;

  bool GetEnabled() const;
  uint32_t GetInterval() const;
  TOnTimer GetOnTimer() const;
  void SetEnabled(bool value);
  void SetOnTimer(TOnTimer value);
  // True while OnTimer runs.
  bool InHandler() const { return FState->InHandler.load(std::memory_order_acquire); }

  // Restarts the timer thread for the current state: ends a running thread (waiting for
  // it), then starts a new one when enabled. Does nothing when called from inside OnTimer.
  void Update();
  // Ends the running timer thread, if any, and waits for it (unless called from the
  // timer thread itself).
  void TerminateThread();

 protected:
  // Calls OnTimer (read again under the lock) with the timer, when it is assigned and the
  // timer is enabled. Runs on the timer thread.
  virtual void ProcessTimer();

 private:
  // What the timer thread shares with its timer. It outlives the timer while the thread
  // runs, so that a timer destroyed from inside OnTimer leaves the thread something valid.
  struct TTimerState {
    mutable TRWLock FLock;  // guards FInterval, FOnTimer and FEnabled
    uint32_t FInterval = 1000;
    TOnTimer FOnTimer;
    bool FEnabled = true;

    std::atomic<bool> InHandler{false};
    std::atomic<bool> Destroyed{false};  // the timer was destroyed from inside OnTimer
  };

  // The timer thread's loop. It reaches the timer only through ProcessTimer.
  static void Execute(TThreadTimer* timer, std::shared_ptr<TTimerState> state, std::stop_token AStop);
  bool OnTimerThread() const;
  void StopThreadLocked();  // with FThreadMutex held, never on the timer thread

  std::shared_ptr<TTimerState> FState;
  std::mutex FThreadMutex;  // serialises starting and ending the thread
  TStoppableThread FThread;
};

}  // namespace quarn
