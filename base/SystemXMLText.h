// The character helpers that the XML units share: the tree and writer (SystemXML.cpp),
// the parser (SystemXMLParser.cpp) and the member walks (SystemXMLMembers.cpp). Internal to
// those units; see SystemXML.h for the interface.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/SystemXML.h"

namespace quarn::xmltext {

constexpr std::string_view kCRLF = "\r\n";
constexpr std::string_view kEOFToken = "\x1A";

inline bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

// Eight characters at a time. A word holds the characters at p .. p + 7, the first in
// its lowest byte.
constexpr uint64_t kLowBits = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

inline uint64_t LoadWord(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

// The offset in its word of the lowest mark.
inline size_t FirstMark(uint64_t marks) { return static_cast<size_t>(std::countr_zero(marks)) / 8; }

// Marks the bytes of `w` equal to `c` by their top bit. Only the lowest mark is certain (a
// borrow may mark a byte above a true one), and only that one is used.
inline uint64_t MarkByte(uint64_t w, unsigned char c) {
  const uint64_t x = w ^ (kLowBits * c);
  return (x - kLowBits) & ~x & kHighBits;
}

// The position of the first `c` in `s`, npos when there is none. Names are short: no
// library call; eight characters at a time from eight on.
inline size_t FindChar(std::string_view s, char c) {
  const char* p = s.data();
  const size_t n = s.size();
  if (n < 8) {
    for (size_t i = 0; i < n; ++i)
      if (p[i] == c) return i;
    return std::string_view::npos;
  }
  size_t i = 0;
  for (; i + 8 <= n; i += 8)
    if (uint64_t m = MarkByte(LoadWord(p + i), static_cast<unsigned char>(c))) return i + FirstMark(m);
  // The last word overlaps characters already looked at, which hold no `c`.
  if (i < n)
    if (uint64_t m = MarkByte(LoadWord(p + n - 8), static_cast<unsigned char>(c))) return n - 8 + FirstMark(m);
  return std::string_view::npos;
}

inline std::string_view HeadView(std::string_view s) {
  size_t p = FindChar(s, ' ');
  return p == std::string_view::npos ? s : s.substr(0, p);
}

// The `n` characters at `a` and at `b` are the same (names are short: no library call).
// `readable` characters may be read from each of them: with 16, names of up to 16
// characters are compared as two words.
inline bool SameChars(const char* a, const char* b, size_t n, size_t readable) {
  if (n <= 16 && readable >= 16) {
    // The lowest k bytes of a word (k from 0 to 8).
    auto low = [](size_t k) { return k >= 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * k)) - 1; };
    const uint64_t d0 = LoadWord(a) ^ LoadWord(b);
    const uint64_t d1 = LoadWord(a + 8) ^ LoadWord(b + 8);
    return ((d0 & low(n)) | (d1 & low(n > 8 ? n - 8 : 0))) == 0;
  }
  for (size_t k = 0; k < n; ++k)
    if (a[k] != b[k]) return false;
  return true;
}

// The content of a comment or CDATA token: the text between the markers, without the line
// breaks that directly follow the opening marker and at most two line-break characters
// directly before the closing marker.
inline std::string StripMarkers(std::string_view token, std::string_view open, std::string_view close) {
  if (token.size() < open.size()) return {};
  std::string_view body = token.substr(open.size());
  if (body.size() >= close.size() && body.ends_with(close)) body.remove_suffix(close.size());
  while (!body.empty() && IsLineBreak(body.front())) body.remove_prefix(1);
  for (int k = 0; k < 2 && !body.empty() && IsLineBreak(body.back()); ++k) body.remove_suffix(1);
  return std::string(body);
}

// Appends DeQuote(s) to `out`. False when `s` holds a character reference to a character
// that XML does not allow ("&#xFFFF;", "&#0;", "&#xD800;", ...): no document may hold one,
// so a parse that meets one fails (with cForbiddenReference) rather than keep it as text.
[[nodiscard]] bool AppendDeQuoted(std::string& out, std::string_view s);
constexpr std::string_view cForbiddenReference = "a character reference to a character XML does not allow";

// Reads attributes up to ">", "/>" or the end of the text into `items` (replacing them).
void ReadAttributes(TXMLTextSerializer& r, std::vector<TXMLAttribute>& items);

}  // namespace quarn::xmltext
