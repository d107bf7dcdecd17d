#include "base/CoreHelpers.h"

#include "base/MemoryKeeper.h"
#include "base/SystemLog.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <new>
#include <unordered_set>

namespace quarn {

namespace {

constexpr int64_t cCapacityStep = 8192;
// Larger requests cannot be rounded to a power of two in 64 bits and could never be met.
constexpr int64_t cMaxCapacity = int64_t(1) << 62;
// zlib counts its input and output in unsigned int; larger spans are fed in pieces.
constexpr size_t cZlibChunk = size_t(1) << 30;

// Logs "Exception at "<where>": <message>" as a warning. Never raises: it runs in
// handlers of failures, on the timer thread among others.
void LogException(std::string_view where, std::string_view message) noexcept {
  try {
    Logger().Warn("Exception at \"" + std::string(where) + "\": " + std::string(message));
  } catch (...) {
  }
}

// Window bits for zlib: negative for raw deflate, 15 for the zlib format, 31 for gzip.
enum class TWindow : int { Raw = -MAX_WBITS, Zlib = MAX_WBITS, Gzip = MAX_WBITS + 16 };

std::string ZlibMessage(const z_stream& strm, int rc) {
  if (strm.msg != nullptr) return strm.msg;
  const char* text = zError(rc);
  return text != nullptr ? text : "compression error";
}

}  // namespace

// ---------------------------------------------------------------------------------------
// THttpStream

void THttpStream::SetCapacity(int64_t newCapacity) {
  if (newCapacity > 0) newCapacity = (newCapacity + cCapacityStep - 1) / cCapacityStep * cCapacityStep;
  if (newCapacity < 0) newCapacity = 0;
  if (newCapacity == BufferSize) return;
  if (newCapacity == 0) {
    ReleaseBuffer();
    return;
  }
  if (!Buffer && FReusesBuffers) {
    size_t bytes = 0;
    if (void* spare = TMemoryKeeper::Instance().TakeSpareBuffer(static_cast<size_t>(newCapacity), bytes)) {
      // A kept buffer holds an earlier request's bytes: none of them is content here.
      Buffer.reset(static_cast<char*>(spare));
      BufferSize = static_cast<int64_t>(bytes);
      Size = 0;
      return;
    }
  }
  void* p = std::realloc(Buffer.get(), static_cast<size_t>(newCapacity));
  if (p == nullptr) throw std::bad_alloc();
  (void)Buffer.release();  // realloc has taken over (or freed) the old block
  Buffer.reset(static_cast<char*>(p));
  BufferSize = newCapacity;
  if (Size > BufferSize) Size = BufferSize;
}

int64_t THttpStream::WriteBuffer(const void* data, int64_t count) {
  if (Position < 0 || count < 0) return 0;
  if (count > INT64_MAX - Position) return 0;
  const int64_t newPos = Position + count;
  if (newPos <= 0) return 0;
  if (newPos > Size) {
    if (newPos > BufferSize) {
      if (newPos > cMaxCapacity) throw std::bad_alloc();
      SetCapacity(static_cast<int64_t>(std::bit_ceil(static_cast<uint64_t>(newPos))));
    }
    // A write that starts past the end leaves a gap: it reads as zero bytes.
    if (Position > Size) std::memset(Buffer.get() + Size, 0, static_cast<size_t>(Position - Size));
    Size = newPos;
  }
  if (count > 0) std::memcpy(Buffer.get() + Position, data, static_cast<size_t>(count));
  Position = newPos;
  return count;
}

void THttpStream::WriteString(std::string_view s) {
  WriteBuffer(s.data(), static_cast<int64_t>(s.size()));
}

void THttpStream::WritelnString(std::string_view s) {
  if (!s.empty()) WriteBuffer(s.data(), static_cast<int64_t>(s.size()));
  static const char cr = '\r';
  WriteBuffer(&cr, 1);
}

std::string THttpStream::GetAsText() const {
  const int64_t len = std::min(Position, Size);
  if (len <= 0 || !Buffer) return std::string();
  const char* begin = Buffer.get();
  const void* zero = std::memchr(begin, 0, static_cast<size_t>(len));
  const size_t n = zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - begin)
                                   : static_cast<size_t>(len);
  return std::string(begin, n);
}

void THttpStream::Reserve(int64_t bytes) {
  if (bytes <= BufferSize) return;
  if (bytes > cMaxCapacity) throw std::bad_alloc();
  SetCapacity(bytes);
}

void THttpStream::ReleaseBuffer() noexcept {
  // A block smaller than the capacity step (a small compressed body's) would never be taken
  // again, as every capacity asked is a multiple of it: it goes to the heap, and leaves the
  // places of the kept buffers to ones that serve.
  if (Buffer && FReusesBuffers && BufferSize >= cCapacityStep &&
      TMemoryKeeper::Instance().KeepSpareBuffer(Buffer.get(), static_cast<size_t>(BufferSize)))
    (void)Buffer.release();
  Buffer.reset();
  BufferSize = 0;
}

void THttpStream::Clear() {
  ReleaseBuffer();
  Size = 0;
  Position = 0;
}

bool THttpStream::Compress(std::string_view encoding) {
  fUncompressedSize = Size;
  TWindow window;
  if (SameText(encoding, "deflate"))
    window = TWindow::Raw;
  else if (SameText(encoding, "z-deflate"))
    window = TWindow::Zlib;
  else if (SameText(encoding, "gzip"))
    window = TWindow::Gzip;
  else
    return false;

  z_stream strm{};
  int rc = deflateInit2(&strm, Z_DEFAULT_COMPRESSION, Z_DEFLATED, static_cast<int>(window), 8,
                        Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) {
    LogException("THttpStream.Compress", ZlibMessage(strm, rc));
    return false;
  }

  std::unique_ptr<char, FreeDeleter> out;
  size_t produced = 0;
  try {
    const size_t inSize = static_cast<size_t>(Size);
    const size_t bound = deflateBound(&strm, static_cast<uLong>(inSize));
    out.reset(static_cast<char*>(std::malloc(std::max<size_t>(bound, 1))));
    if (!out) throw std::bad_alloc();

    const unsigned char* in = reinterpret_cast<const unsigned char*>(Buffer.get());
    size_t consumed = 0;
    do {
      const size_t inPiece = std::min(cZlibChunk, inSize - consumed);
      strm.next_in = const_cast<unsigned char*>(in + consumed);
      strm.avail_in = static_cast<uInt>(inPiece);
      const int flush = consumed + inPiece == inSize ? Z_FINISH : Z_NO_FLUSH;
      do {
        const size_t outPiece = std::min(cZlibChunk, bound - produced);
        strm.next_out = reinterpret_cast<unsigned char*>(out.get() + produced);
        strm.avail_out = static_cast<uInt>(outPiece);
        rc = deflate(&strm, flush);
        produced += outPiece - strm.avail_out;
        if (rc == Z_STREAM_ERROR || (rc == Z_BUF_ERROR && produced == bound))
          throw Exception(ZlibMessage(strm, rc));
      } while (strm.avail_in > 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
      consumed += inPiece;
    } while (consumed < inSize);
    deflateEnd(&strm);
  } catch (const std::exception& e) {
    deflateEnd(&strm);
    LogException("THttpStream.Compress", e.what());
    return false;
  }

  // Trim the spare room of the bound; a failed trim keeps the larger block.
  if (void* p = std::realloc(out.get(), std::max<size_t>(produced, 1))) {
    (void)out.release();
    out.reset(static_cast<char*>(p));
  }
  ReleaseBuffer();
  Buffer = std::move(out);
  Position = Size = BufferSize = static_cast<int64_t>(produced);
  return true;
}

// ---------------------------------------------------------------------------------------
// InflateBody

namespace {

enum class TInflateResult { Ok, Failed, TooLarge };

TInflateResult InflateWith(std::string_view in, std::string& out, TWindow window, size_t maxSize,
                           std::string& error) {
  out.clear();
  z_stream strm{};
  int rc = inflateInit2(&strm, static_cast<int>(window));
  if (rc != Z_OK) {
    error = ZlibMessage(strm, rc);
    return TInflateResult::Failed;
  }
  struct End {
    z_stream& s;
    ~End() { inflateEnd(&s); }
  } end{strm};

  const unsigned char* next = reinterpret_cast<const unsigned char*>(in.data());
  size_t left = in.size();
  size_t produced = 0;
  // Start from a guess of four times the input, never above the cap (plus one byte, so
  // that reaching past the cap is seen).
  const size_t hardLimit = maxSize == SIZE_MAX ? maxSize : maxSize + 1;
  size_t capacity = std::min(hardLimit, std::max<size_t>(in.size() <= SIZE_MAX / 4 ? in.size() * 4 : in.size(), 16384));
  out.resize(capacity);

  for (;;) {
    if (produced == capacity) {
      if (capacity >= hardLimit) break;  // the cap is reached and more output is coming
      capacity = capacity > hardLimit / 2 ? hardLimit : capacity * 2;
      out.resize(capacity);
    }
    const size_t inPiece = std::min(cZlibChunk, left);
    const size_t outPiece = std::min(cZlibChunk, capacity - produced);
    strm.next_in = const_cast<unsigned char*>(next);
    strm.avail_in = static_cast<uInt>(inPiece);
    strm.next_out = reinterpret_cast<unsigned char*>(out.data() + produced);
    strm.avail_out = static_cast<uInt>(outPiece);
    rc = inflate(&strm, Z_NO_FLUSH);
    const size_t used = inPiece - strm.avail_in;
    next += used;
    left -= used;
    produced += outPiece - strm.avail_out;
    if (produced > maxSize) break;

    if (rc == Z_STREAM_END) {
      // A gzip body may hold several members one after the other.
      if (window == TWindow::Gzip && left >= 2 && next[0] == 0x1F && next[1] == 0x8B) {
        inflateReset(&strm);
        continue;
      }
      out.resize(produced);
      return TInflateResult::Ok;
    }
    if (rc == Z_BUF_ERROR) {
      // No progress: either the output is full (grow it above) or the input ended early.
      if (produced == capacity) continue;
      error = "unexpected end of compressed data";
      out.clear();
      return TInflateResult::Failed;
    }
    if (rc != Z_OK) {
      error = ZlibMessage(strm, rc);
      out.clear();
      return TInflateResult::Failed;
    }
    if (left == 0 && strm.avail_out > 0) {
      // All input given, room left, and still no end of the stream.
      error = "unexpected end of compressed data";
      out.clear();
      return TInflateResult::Failed;
    }
  }
  error = "inflated body exceeds " + std::to_string(maxSize) + " bytes";
  out.clear();
  return TInflateResult::TooLarge;
}

}  // namespace

bool InflateBody(std::string_view in, std::string& out, std::string_view encoding, size_t maxSize,
                 std::string* error) {
  std::string reason;
  TInflateResult result;
  if (SameText(encoding, "gzip")) {
    result = InflateWith(in, out, TWindow::Gzip, maxSize, reason);
  } else if (SameText(encoding, "z-deflate")) {
    result = InflateWith(in, out, TWindow::Zlib, maxSize, reason);
  } else if (SameText(encoding, "deflate")) {
    // Senders use this name for raw deflate data and for zlib-wrapped data alike.
    result = InflateWith(in, out, TWindow::Raw, maxSize, reason);
    if (result == TInflateResult::Failed) result = InflateWith(in, out, TWindow::Zlib, maxSize, reason);
  } else {
    out.clear();
    reason = "unknown content encoding \"" + std::string(encoding) + "\"";
    result = TInflateResult::Failed;
  }
  if (result != TInflateResult::Ok && error != nullptr) *error = std::move(reason);
  return result == TInflateResult::Ok;
}

// ---------------------------------------------------------------------------------------
// THashStringList

THashStringList::THashStringList(bool caseSensitive) : FCaseSensitive(caseSensitive) {
  for (auto& bucket : FHashArray) bucket = THashStringList::CreateHashListItem(caseSensitive);
}

std::unique_ptr<TStringList> THashStringList::CreateHashListItem(bool caseSensitive) {
  auto list = std::make_unique<TStringList>(false);
  list->SetCaseSensitive(caseSensitive);
  list->SetDuplicates(TDuplicates::dupIgnore);
  list->SetSorted(true);
  return list;
}

uint32_t THashStringList::StringHash(std::string_view key, bool caseSensitive) {
  uint32_t h = 5381;
  for (unsigned char b : key) {
    if (!caseSensitive && b >= 'a' && b <= 'z') b -= 32;
    h = h * 33 + b;
  }
  return h;
}

int THashStringList::AddValue(std::string_view key, TObject* value) {
  TStringList& bucket = *FHashArray[BucketOf(key)];
  int index;
  if (bucket.Find(key, index)) return index;
  return bucket.AddObject(std::string(key), value);
}

bool THashStringList::GetValue(std::string_view key, TObject*& value) const {
  const TStringList& bucket = *FHashArray[BucketOf(key)];
  int index;
  if (!bucket.Find(key, index)) return false;
  value = bucket.GetObject(index);
  return true;
}

bool THashStringList::RetrieveValue(std::string_view key, TObject*& value, bool remove) {
  if (!remove) return GetValue(key, value);
  TStringList& bucket = *FHashArray[BucketOf(key)];
  int index;
  if (!bucket.Find(key, index)) return false;
  value = bucket.GetObject(index);
  bucket.Delete(index);
  return true;
}

bool THashStringList::KeyExists(std::string_view key) const {
  int index;
  return FHashArray[BucketOf(key)]->Find(key, index);
}

void THashStringList::GetAllValues(TStringList& list) const {
  list.Clear();
  for (const auto& bucket : FHashArray)
    for (const auto& item : *bucket) list.AddObject(item.Text, item.Object);
}

TStringList& THashStringList::GetHashStrings(int index) {
  if (index < 0 || index >= cHashBucketCount)
    throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  return *FHashArray[index];
}

void THashStringList::DestroyAllObjects() {
  // The same object may be stored under several keys: free each one once.
  std::unordered_set<TObject*> objects;
  for (auto& bucket : FHashArray) {
    for (const auto& item : *bucket)
      if (item.Object != nullptr) objects.insert(item.Object);
    bucket->Clear();
  }
  for (TObject* obj : objects) delete obj;
}

// ---------------------------------------------------------------------------------------
// TThreadTimer

namespace {
// The timer state that the current thread serves, when it is a timer thread.
thread_local const void* tlsServedTimerState = nullptr;
}  // namespace

TThreadTimer::TThreadTimer(uint32_t interval) : FState(std::make_shared<TTimerState>()) {
  FState->FInterval = interval;
  Update();
}

TThreadTimer::~TThreadTimer() {
  if (OnTimerThread()) {
    // Destroyed from inside OnTimer: the thread ends when OnTimer returns and touches
    // nothing of the timer after that.
    FState->Destroyed.store(true, std::memory_order_release);
  }
  TerminateThread();
}

bool TThreadTimer::OnTimerThread() const {
  return tlsServedTimerState == FState.get();
}

bool TThreadTimer::GetEnabled() const {
  TRWLockReadGuard lock(FState->FLock);
  return FState->FEnabled;
}

uint32_t TThreadTimer::GetInterval() const {
  TRWLockReadGuard lock(FState->FLock);
  return FState->FInterval;
}

TThreadTimer::TOnTimer TThreadTimer::GetOnTimer() const {
  TRWLockReadGuard lock(FState->FLock);
  return FState->FOnTimer;
}

void TThreadTimer::SetOnTimer(TOnTimer value) {
  {
    TRWLockWriteGuard lock(FState->FLock);
    FState->FOnTimer.swap(value);
  }
  // `value` now holds the old callback, destroyed here outside the lock.
}

void TThreadTimer::SetEnabled(bool value) {
  {
    TRWLockWriteGuard lock(FState->FLock);
    if (FState->FEnabled == value) return;
    FState->FEnabled = value;
  }
  Update();
}

void TThreadTimer::StopThreadLocked() {
  FThread.Stop();  // waits for a running OnTimer to return
}

void TThreadTimer::TerminateThread() {
  if (OnTimerThread()) {
    // A thread cannot wait for itself: it is asked to end and finishes on its own.
    FThread.Stop();
    return;
  }
  std::lock_guard guard(FThreadMutex);
  StopThreadLocked();
}

void TThreadTimer::Update() {
  // Inside OnTimer: the timer thread reads Enabled again when OnTimer returns.
  if (OnTimerThread()) return;
  std::lock_guard guard(FThreadMutex);
  StopThreadLocked();
  {
    TRWLockWriteGuard lock(FState->FLock);
    if (!FState->FEnabled) return;
    if (FState->FInterval == 0) {
      FState->FEnabled = false;
      return;
    }
  }
  FThread.Start([this, state = FState](std::stop_token AStop) { Execute(this, state, AStop); });
}

void TThreadTimer::ProcessTimer() {
  // Keeps the state alive when OnTimer destroys this timer.
  std::shared_ptr<TTimerState> state = FState;
  {
    TRWLockReadGuard lock(state->FLock);
    if (!state->FOnTimer) return;
  }
  state->InHandler.store(true, std::memory_order_release);
  struct ResetInHandler {
    TTimerState& s;
    ~ResetInHandler() { s.InHandler.store(false, std::memory_order_release); }
  } reset{*state};
  TOnTimer callback;
  {
    TRWLockReadGuard lock(state->FLock);
    if (!state->FEnabled) return;
    callback = state->FOnTimer;
  }
  // A copy is called, so that OnTimer may replace the callback or free the timer.
  if (callback) callback(*this);
}

void TThreadTimer::Execute(TThreadTimer* timer, std::shared_ptr<TTimerState> state, std::stop_token AStop) {
  tlsServedTimerState = state.get();
  for (;;) {
    uint32_t interval;
    {
      TRWLockReadGuard lock(state->FLock);
      interval = state->FInterval;
    }
    if (TStoppableThread::WaitForStop(AStop, std::chrono::milliseconds(interval))) break;
    try {
      timer->ProcessTimer();
    } catch (const std::exception& e) {
      // What OnTimer raises is reported and the timer goes on.
      LogException("TThreadTimer.ProcessTimer", e.what());
    } catch (...) {
      LogException("TThreadTimer.ProcessTimer", "unknown exception");
    }
    // After ProcessTimer only the shared state is touched: the timer may be gone.
    if (state->Destroyed.load(std::memory_order_acquire)) break;
    {
      TRWLockReadGuard lock(state->FLock);
      if (!state->FEnabled) break;
    }
  }
  tlsServedTimerState = nullptr;
}

}  // namespace quarn
