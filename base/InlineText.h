// A text that keeps short values inside the object and only longer ones on the heap.
//
// TInlineText<Bytes> takes exactly Bytes bytes. Texts of up to cInlineCapacity bytes
// (Bytes - 2) lie in the object itself; longer ones in a heap buffer of their own. The
// last byte tells which: the length of an inline text, or cOnHeap. A text is on the heap
// exactly when it is longer than cInlineCapacity (a shorter one assigned to a heap text
// moves into the object and the buffer is freed). The text is always followed by a NUL,
// so that c_str() gives it as a C string; it may hold NULs of its own.
//
// The XML elements keep their names and texts in these: most of them (member names, GUIDs,
// dates, numbers) then cost no allocation of their own when a tree is made or destroyed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <ostream>
#include <string>
#include <string_view>

namespace quarn {

template <size_t Bytes>
class TInlineText {
  static_assert(Bytes >= 32 && Bytes <= 255 && Bytes % 8 == 0, "TInlineText: 32 to 248 bytes, a multiple of 8");

 public:
  static constexpr size_t cInlineCapacity = Bytes - 2;

  TInlineText() noexcept { SetInlineSize(0); }
  explicit TInlineText(std::string_view s) {
    fBytes[Bytes - 1] = 0;
    if (s.size() > cInlineCapacity) {
      Reallocate(s.size(), s, {});
      return;
    }
    CopyBytes(fBytes, s);
    SetInlineSize(s.size());
  }
  TInlineText(const TInlineText& other) {
    if (!other.OnHeap()) {
      std::memcpy(fBytes, other.fBytes, Bytes);
      return;
    }
    SetInlineSize(0);
    assign(other.view());
  }
  TInlineText(TInlineText&& other) noexcept {
    std::memcpy(fBytes, other.fBytes, Bytes);
    other.SetInlineSize(0);
  }
  ~TInlineText() {
    if (OnHeap()) delete[] Heap().Data;
  }

  TInlineText& operator=(const TInlineText& other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  TInlineText& operator=(TInlineText&& other) noexcept {
    if (this != &other) {
      if (OnHeap()) delete[] Heap().Data;
      std::memcpy(fBytes, other.fBytes, Bytes);
      other.SetInlineSize(0);
    }
    return *this;
  }
  TInlineText& operator=(std::string_view s) { return assign(s); }
  TInlineText& operator=(const std::string& s) { return assign(s); }
  TInlineText& operator=(const char* s) { return assign(std::string_view(s)); }

  // `s` may be a part of this text.
  TInlineText& assign(std::string_view s) {
    const size_t n = s.size();
    if (n <= cInlineCapacity) {
      char* old = OnHeap() ? Heap().Data : nullptr;
      // The heap fields share the bytes: the old buffer is known before they are written.
      CopyBytes(fBytes, s);
      SetInlineSize(n);
      delete[] old;
      return *this;
    }
    if (OnHeap() && Heap().Capacity >= n) {
      CopyBytes(Heap().Data, s);
      Heap().Data[n] = '\0';
      Heap().Size = n;
      return *this;
    }
    Reallocate(n, s, {});
    return *this;
  }

  // Appends `s`, which may be a part of this text.
  TInlineText& append(std::string_view s) {
    const size_t size = this->size();
    const size_t n = size + s.size();
    if (n <= cInlineCapacity) {
      CopyBytes(fBytes + size, s);
      SetInlineSize(n);
      return *this;
    }
    if (OnHeap() && Heap().Capacity >= n) {
      CopyBytes(Heap().Data + size, s);
      Heap().Data[n] = '\0';
      Heap().Size = n;
      return *this;
    }
    // Grown texts (element text read in several runs) grow by halves.
    const size_t capacity = OnHeap() ? Heap().Capacity : cInlineCapacity;
    Reallocate(std::max(n, capacity + capacity / 2), view(), s);
    return *this;
  }

  void clear() noexcept {
    if (OnHeap()) delete[] Heap().Data;
    SetInlineSize(0);
  }

  const char* data() const noexcept { return OnHeap() ? Heap().Data : reinterpret_cast<const char*>(fBytes); }
  const char* c_str() const noexcept { return data(); }
  size_t size() const noexcept { return OnHeap() ? Heap().Size : fBytes[Bytes - 1]; }
  bool empty() const noexcept { return size() == 0; }
  std::string_view view() const noexcept { return {data(), size()}; }
  operator std::string_view() const noexcept { return view(); }
  std::string str() const { return std::string(view()); }

  friend bool operator==(const TInlineText& a, const TInlineText& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const TInlineText& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const TInlineText& a, const std::string& b) noexcept { return a.view() == b; }
  friend bool operator==(const TInlineText& a, const char* b) noexcept { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& out, const TInlineText& t) { return out << t.view(); }

 private:
  struct THeap {
    char* Data;
    size_t Size;
    size_t Capacity;  // not counting the NUL
  };
  static_assert(sizeof(THeap) < Bytes);
  static constexpr unsigned char cOnHeap = 0xFF;

  // `s` may overlap `to`; an empty view may have no data at all. Texts that fit inside
  // the object are copied in a few words without a library call, every word read before
  // any is written (so that an overlap is safe).
  static void CopyBytes(void* to, std::string_view s) noexcept {
    const size_t n = s.size();
    const char* from = s.data();
    char* d = static_cast<char*>(to);
    if (n <= 16) {
      if (n >= 8) {
        CopyEnds<uint64_t>(d, from, n);
      } else if (n >= 4) {
        CopyEnds<uint32_t>(d, from, n);
      } else if (n > 0) {
        const char a = from[0], b = from[n / 2], c = from[n - 1];
        d[0] = a;
        d[n / 2] = b;
        d[n - 1] = c;
      }
      return;
    }
    struct T16 {
      uint64_t W[2];
    };
    if (n <= 32) {
      CopyEnds<T16>(d, from, n);
      return;
    }
    if (n <= 64) {
      T16 a, b, c, e;
      std::memcpy(&a, from, 16);
      std::memcpy(&b, from + 16, 16);
      std::memcpy(&c, from + n - 32, 16);
      std::memcpy(&e, from + n - 16, 16);
      std::memcpy(d, &a, 16);
      std::memcpy(d + 16, &b, 16);
      std::memcpy(d + n - 32, &c, 16);
      std::memcpy(d + n - 16, &e, 16);
      return;
    }
    std::memmove(d, from, n);
  }
  // The `n` bytes at `from` (sizeof(W) <= n <= 2 * sizeof(W)) as two words that may overlap.
  template <class W>
  static void CopyEnds(char* d, const char* from, size_t n) noexcept {
    W head, tail;
    std::memcpy(&head, from, sizeof(W));
    std::memcpy(&tail, from + n - sizeof(W), sizeof(W));
    std::memcpy(d, &head, sizeof(W));
    std::memcpy(d + n - sizeof(W), &tail, sizeof(W));
  }
  bool OnHeap() const noexcept { return fBytes[Bytes - 1] == cOnHeap; }
  void SetInlineSize(size_t n) noexcept {
    fBytes[n] = 0;
    fBytes[Bytes - 1] = static_cast<unsigned char>(n);
  }
  THeap& Heap() noexcept { return *std::launder(reinterpret_cast<THeap*>(fBytes)); }
  const THeap& Heap() const noexcept { return *std::launder(reinterpret_cast<const THeap*>(fBytes)); }

  // A heap buffer of `capacity` holding `head` followed by `tail` (either may lie in the
  // old buffer, which is freed after they are copied).
  void Reallocate(size_t capacity, std::string_view head, std::string_view tail) {
    char* p = new char[capacity + 1];
    CopyBytes(p, head);
    CopyBytes(p + head.size(), tail);
    const size_t n = head.size() + tail.size();
    p[n] = '\0';
    if (OnHeap()) delete[] Heap().Data;
    ::new (static_cast<void*>(fBytes)) THeap{p, n, capacity};
    fBytes[Bytes - 1] = cOnHeap;
  }

  alignas(8) unsigned char fBytes[Bytes];
};

}  // namespace quarn
