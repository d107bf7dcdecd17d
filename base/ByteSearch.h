// Searches of a text for bytes: the one place where the readers of outside text (the XML
// tokenizer and its element walk, the JSON reader's walk) use the machine's vector
// instructions. Each search answers exactly what its portable form answers (the
// ...Portable functions, one byte at a time), which the tests hold it to and the benchmarks
// compare it with (bench/byte_search_bench.cpp).
//
//   A class of bytes is a few ranges, given as a constant:
//     constexpr bytesearch::TByteClass<2> kQuoteOrBackslash{{{'"', '"'}, {'\\', '\\'}}};
//     size_t at = bytesearch::FindIn<kQuoteOrBackslash>(text, pos, length);
//
//   A word is looked for by the bytes it begins and ends with, sixteen places at a time,
//   and only the places where both stand are confirmed in full:
//     bytesearch::TWordEnds ends{'<', '>', 4};
//     size_t at = bytesearch::FindWord<1>({ends}, text, pos, length,
//                                         [&](size_t at) { return IsTheTag(at); });
//
//   Texts that a search mostly runs through without a stop (a file's text in a JSON string,
//   the rest of a body looked at once) are searched by the ...Wide forms: 32 bytes at a time
//   where the processor has the wider vectors (asked once, at the first such search), else as
//   the search they are named after.
//
// Every search reads only the bytes before `length`.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#define QUARN_BYTE_SEARCH_SSE2 1
#else
#define QUARN_BYTE_SEARCH_SSE2 0
#endif

// The wider vectors are compiled for every x86-64 build and used where the processor has them.
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QUARN_BYTE_SEARCH_WIDE 1
#define QUARN_BYTE_SEARCH_WIDE_CODE __attribute__((target("avx2")))
#else
#define QUARN_BYTE_SEARCH_WIDE 0
#endif

namespace quarn::bytesearch {

constexpr size_t cNowhere = std::string_view::npos;

// The bytes Lo .. Hi (one byte where Lo == Hi).
struct TByteRange {
  unsigned char Lo;
  unsigned char Hi;
};

// A class of bytes: the union of N ranges.
template <size_t N>
struct TByteClass {
  TByteRange Ranges[N];
  constexpr bool Has(unsigned char c) const {
    for (const TByteRange& r : Ranges)
      if (c >= r.Lo && c <= r.Hi) return true;
    return false;
  }
};

namespace detail {

// The class as a table of 256 answers, for the bytes looked at one at a time.
template <auto AClass>
struct TClassTable {
  static constexpr std::array<bool, 256> Has = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) t[static_cast<size_t>(c)] = AClass.Has(static_cast<unsigned char>(c));
    return t;
  }();
};

template <auto AClass>
inline bool InClass(char c) {
  return TClassTable<AClass>::Has[static_cast<unsigned char>(c)];
}

#if QUARN_BYTE_SEARCH_SSE2
// The bytes of x in the range R, by all bits of each byte.
template <TByteRange R>
inline __m128i InRange(__m128i x) {
  if constexpr (R.Lo == R.Hi) {
    return _mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(R.Lo)));
  } else if constexpr (R.Lo == 0) {
    // At most Hi (unsigned): its minimum with Hi is itself.
    return _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(static_cast<char>(R.Hi))), x);
  } else if constexpr (R.Hi == 0xFF) {
    return _mm_cmpeq_epi8(_mm_max_epu8(x, _mm_set1_epi8(static_cast<char>(R.Lo))), x);
  } else {
    // The byte less Lo, its top bit flipped, is below -128 + (Hi - Lo + 1) (signed).
    const __m128i t = _mm_xor_si128(_mm_sub_epi8(x, _mm_set1_epi8(static_cast<char>(R.Lo))),
                                    _mm_set1_epi8(static_cast<char>(0x80)));
    return _mm_cmplt_epi8(t, _mm_set1_epi8(static_cast<char>(0x80 + (R.Hi - R.Lo) + 1)));
  }
}

template <auto AClass, size_t... I>
inline __m128i InClassVector(__m128i x, std::index_sequence<I...>) {
  __m128i m = _mm_setzero_si128();
  ((m = _mm_or_si128(m, InRange<AClass.Ranges[I]>(x))), ...);
  return m;
}

// The bytes at p .. p + 15 in the class, by one bit each (the lowest for p).
template <auto AClass>
inline unsigned ClassMarks(const char* p) {
  constexpr size_t n = sizeof(AClass.Ranges) / sizeof(TByteRange);
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return static_cast<unsigned>(_mm_movemask_epi8(InClassVector<AClass>(x, std::make_index_sequence<n>{})));
}
#endif

}  // namespace detail

// The first position at or after APos and before ALength whose byte is in AClass; ALength
// when there is none.
template <auto AClass>
inline size_t FindInPortable(const char* AText, size_t APos, size_t ALength) {
  while (APos < ALength && !detail::InClass<AClass>(AText[APos])) ++APos;
  return APos;
}

template <auto AClass>
inline size_t FindIn(const char* AText, size_t APos, size_t ALength) {
#if QUARN_BYTE_SEARCH_SSE2
  for (; APos + 16 <= ALength; APos += 16)
    if (const unsigned marks = detail::ClassMarks<AClass>(AText + APos))
      return APos + static_cast<size_t>(std::countr_zero(marks));
#endif
  return FindInPortable<AClass>(AText, APos, ALength);
}

// The first position at or after APos and before ALength whose byte is not in AClass;
// ALength when there is none.
template <auto AClass>
inline size_t FindNotInPortable(const char* AText, size_t APos, size_t ALength) {
  while (APos < ALength && detail::InClass<AClass>(AText[APos])) ++APos;
  return APos;
}

template <auto AClass>
inline size_t FindNotIn(const char* AText, size_t APos, size_t ALength) {
#if QUARN_BYTE_SEARCH_SSE2
  for (; APos + 16 <= ALength; APos += 16)
    if (const unsigned marks = ~detail::ClassMarks<AClass>(AText + APos) & 0xFFFFu)
      return APos + static_cast<size_t>(std::countr_zero(marks));
#endif
  return FindNotInPortable<AClass>(AText, APos, ALength);
}

// The first AByte at or after APos and before ALength; ALength when there is none. The
// bytes looked for mostly stand close by: the first sixteen are looked at without a library
// call, the rest by memchr.
inline size_t FindByte(const char* AText, size_t APos, size_t ALength, char AByte) {
#if QUARN_BYTE_SEARCH_SSE2
  if (APos + 16 <= ALength) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(AText + APos));
    if (const unsigned marks = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(AByte)))))
      return APos + static_cast<size_t>(std::countr_zero(marks));
    APos += 16;
  }
#endif
  const void* at = APos < ALength ? std::memchr(AText + APos, AByte, ALength - APos) : nullptr;
  return at ? static_cast<size_t>(static_cast<const char*>(at) - AText) : ALength;
}

// A word looked for by two of its bytes: First at its start and Last at LastAt (LastAt less
// than the word's length). With IgnoreAsciiCase, First and Last are lower-case letters and a
// byte matches them in either case.
struct TWordEnds {
  char First;
  char Last;
  size_t LastAt;
  bool IgnoreAsciiCase = false;
};

namespace detail {

inline bool EndsAt(const TWordEnds& AEnds, const char* p) {
  auto same = [&](char c, char w) { return (AEnds.IgnoreAsciiCase && c >= 'A' && c <= 'Z' ? c | 0x20 : c) == w; };
  return same(p[0], AEnds.First) && same(p[AEnds.LastAt], AEnds.Last);
}

}  // namespace detail

// The first place at or after APos where one of AEnds stands (its Last before ALength) and
// AConfirm(place) holds; cNowhere when there is none. AConfirm is asked only at places where
// the two bytes of one of AEnds stand, in order.
template <size_t N, class TConfirm>
inline size_t FindWordPortable(const std::array<TWordEnds, N>& AEnds, const char* AText, size_t APos,
                               size_t ALength, TConfirm&& AConfirm) {
  for (; APos < ALength; ++APos)
    for (const TWordEnds& e : AEnds)
      if (APos + e.LastAt < ALength && detail::EndsAt(e, AText + APos) && AConfirm(APos)) return APos;
  return cNowhere;
}

template <size_t N, class TConfirm>
inline size_t FindWord(const std::array<TWordEnds, N>& AEnds, const char* AText, size_t APos, size_t ALength,
                       TConfirm&& AConfirm) {
#if QUARN_BYTE_SEARCH_SSE2
  size_t reach = 0;
  for (const TWordEnds& e : AEnds) reach = std::max(reach, e.LastAt);
  struct TVectors {
    __m128i First, Last, Fold;
    size_t LastAt;
  };
  std::array<TVectors, N> v;
  for (size_t k = 0; k < N; ++k)
    v[k] = {_mm_set1_epi8(AEnds[k].First), _mm_set1_epi8(AEnds[k].Last),
            _mm_set1_epi8(AEnds[k].IgnoreAsciiCase ? 0x20 : 0), AEnds[k].LastAt};
  // The places at .. at + 15 where the two bytes of one of the words stand, by their bits.
  // (With the case ignored, a byte is compared with its 0x20 bit set: the letters looked for
  // are lower case, and no other byte than a letter's upper case becomes one of them.)
  auto candidates = [&](size_t at) {
    __m128i any = _mm_setzero_si128();
    for (const TVectors& w : v) {
      const __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(AText + at)), w.Fold);
      const __m128i b = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(AText + at + w.LastAt)), w.Fold);
      any = _mm_or_si128(any, _mm_and_si128(_mm_cmpeq_epi8(a, w.First), _mm_cmpeq_epi8(b, w.Last)));
    }
    return any;
  };
  for (; APos + reach + 16 <= ALength; APos += 16) {
    // Sixty-four places at once while none of them is a candidate (mostly).
    while (APos + reach + 64 <= ALength) {
      const __m128i any = _mm_or_si128(_mm_or_si128(candidates(APos), candidates(APos + 16)),
                                       _mm_or_si128(candidates(APos + 32), candidates(APos + 48)));
      if (_mm_movemask_epi8(any)) break;
      APos += 64;
    }
    if (APos + reach + 16 > ALength) break;
    for (unsigned marks = static_cast<unsigned>(_mm_movemask_epi8(candidates(APos))); marks; marks &= marks - 1) {
      const size_t at = APos + static_cast<size_t>(std::countr_zero(marks));
      // The vector compare folds every byte it reads: the two bytes are tried again as the
      // portable form reads them before the place is asked about.
      for (const TWordEnds& e : AEnds)
        if (detail::EndsAt(e, AText + at) && AConfirm(at)) return at;
    }
  }
#endif
  return FindWordPortable(AEnds, AText, APos, ALength, AConfirm);
}

// The first place of AWhat (not empty) at or after APos and before ALength; cNowhere when it
// is not there.
inline size_t FindText(const char* AText, size_t APos, size_t ALength, std::string_view AWhat) {
  const size_t w = AWhat.size();
  if (APos >= ALength || ALength - APos < w) return cNowhere;
  const std::array<TWordEnds, 1> ends{TWordEnds{AWhat.front(), AWhat.back(), w - 1}};
  return FindWord(ends, AText, APos, ALength, [&](size_t at) {
    return ALength - at >= w && std::memcmp(AText + at + 1, AWhat.data() + 1, w - 1) == 0;
  });
}

// Whether the ...Wide searches use the wider vectors: the processor has them.
inline bool HasWideVectors() {
#if QUARN_BYTE_SEARCH_WIDE
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
#else
  return false;
#endif
}

#if QUARN_BYTE_SEARCH_WIDE
namespace detail {

// InRange on 32 bytes.
template <TByteRange R>
QUARN_BYTE_SEARCH_WIDE_CODE inline __m256i InRangeWide(__m256i x) {
  if constexpr (R.Lo == R.Hi) {
    return _mm256_cmpeq_epi8(x, _mm256_set1_epi8(static_cast<char>(R.Lo)));
  } else if constexpr (R.Lo == 0) {
    return _mm256_cmpeq_epi8(_mm256_min_epu8(x, _mm256_set1_epi8(static_cast<char>(R.Hi))), x);
  } else if constexpr (R.Hi == 0xFF) {
    return _mm256_cmpeq_epi8(_mm256_max_epu8(x, _mm256_set1_epi8(static_cast<char>(R.Lo))), x);
  } else {
    const __m256i t = _mm256_xor_si256(_mm256_sub_epi8(x, _mm256_set1_epi8(static_cast<char>(R.Lo))),
                                       _mm256_set1_epi8(static_cast<char>(0x80)));
    return _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(0x80 + (R.Hi - R.Lo) + 1)), t);
  }
}

// From APos, 32 bytes at a time while 32 remain before ALength: the first position whose byte
// is in AClass, or the position where fewer than 32 remain (none found up to it).
template <auto AClass, size_t... I>
QUARN_BYTE_SEARCH_WIDE_CODE inline size_t FindInWideVectors(const char* AText, size_t APos, size_t ALength,
                                                            std::index_sequence<I...>) {
  for (; APos + 32 <= ALength; APos += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(AText + APos));
    __m256i m = _mm256_setzero_si256();
    ((m = _mm256_or_si256(m, InRangeWide<AClass.Ranges[I]>(x))), ...);
    if (const unsigned marks = static_cast<unsigned>(_mm256_movemask_epi8(m)))
      return APos + static_cast<size_t>(std::countr_zero(marks));
  }
  return APos;
}

// The places p .. p + 31 where the two bytes of one of N words stand, by all bits of their
// bytes (compared as FindWord compares them: with the 0x20 bit set where the case is ignored).
template <size_t N>
QUARN_BYTE_SEARCH_WIDE_CODE inline __m256i WideWordCandidates(const char* p, const __m256i (&AFirst)[N],
                                                              const __m256i (&ALast)[N], const __m256i (&AFold)[N],
                                                              const size_t (&ALastAt)[N]) {
  const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  __m256i any = _mm256_setzero_si256();
  for (size_t k = 0; k < N; ++k) {
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + ALastAt[k]));
    any = _mm256_or_si256(any, _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(x, AFold[k]), AFirst[k]),
                                                _mm256_cmpeq_epi8(_mm256_or_si256(b, AFold[k]), ALast[k])));
  }
  return any;
}

// From APos, sixty-four places at a time while the bytes of the block's last places (up to
// AReach after them) stand before ALength: the first block where the two bytes of one of AEnds
// stand, or the position where no whole block remains.
template <size_t N>
QUARN_BYTE_SEARCH_WIDE_CODE inline size_t NextWideWordBlock(const std::array<TWordEnds, N>& AEnds, const char* AText,
                                                            size_t APos, size_t ALength, size_t AReach) {
  __m256i first[N], last[N], fold[N];
  size_t lastAt[N];
  for (size_t k = 0; k < N; ++k) {
    first[k] = _mm256_set1_epi8(AEnds[k].First);
    last[k] = _mm256_set1_epi8(AEnds[k].Last);
    fold[k] = _mm256_set1_epi8(AEnds[k].IgnoreAsciiCase ? 0x20 : 0);
    lastAt[k] = AEnds[k].LastAt;
  }
  for (; APos + AReach + 64 <= ALength; APos += 64)
    if (_mm256_movemask_epi8(_mm256_or_si256(WideWordCandidates(AText + APos, first, last, fold, lastAt),
                                             WideWordCandidates(AText + APos + 32, first, last, fold, lastAt))))
      return APos;
  return APos;
}

}  // namespace detail
#endif

// FindIn, for a text it mostly runs through: the same answer.
template <auto AClass>
inline size_t FindInWide(const char* AText, size_t APos, size_t ALength) {
#if QUARN_BYTE_SEARCH_WIDE
  if (HasWideVectors()) {
    constexpr size_t n = sizeof(AClass.Ranges) / sizeof(TByteRange);
    // Where a byte was found, FindIn finds it again in its first sixteen.
    APos = detail::FindInWideVectors<AClass>(AText, APos, ALength, std::make_index_sequence<n>{});
  }
#endif
  return FindIn<AClass>(AText, APos, ALength);
}

// FindWord, for a text it mostly runs through: the same answer. AConfirm may be asked again
// about a place it was asked about.
template <size_t N, class TConfirm>
inline size_t FindWordWide(const std::array<TWordEnds, N>& AEnds, const char* AText, size_t APos, size_t ALength,
                           TConfirm&& AConfirm) {
#if QUARN_BYTE_SEARCH_WIDE
  if (HasWideVectors()) {
    size_t reach = 0;
    for (const TWordEnds& e : AEnds) reach = std::max(reach, e.LastAt);
    for (;; APos += 64) {
      APos = detail::NextWideWordBlock(AEnds, AText, APos, ALength, reach);
      if (APos + reach + 64 > ALength) break;
      // The block's places as FindWord answers them: all of its words end before the limit,
      // and a place after the block is looked at again with the next one.
      const size_t at = FindWord(AEnds, AText, APos, APos + 64 + reach, AConfirm);
      if (at < APos + 64) return at;
    }
  }
#endif
  return FindWord(AEnds, AText, APos, ALength, AConfirm);
}

}  // namespace quarn::bytesearch
