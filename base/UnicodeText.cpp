/*
 * Composes text and scans UTF-8 for characters that a name or an XML document may not hold, using
 * ICU's normalisers and character properties. The scanners decode one character at a time with
 * DecodeUtf8 and advance by its Length, so the offsets they return count bytes, not characters.
 * They treat malformed bytes differently: some report them, some answer false, one steps over
 * them. The functions keep no state between calls and can be called in any order.
 */
#include "base/UnicodeText.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <stdexcept>

#include "base/TextForms.h"

namespace quarn {

std::string ComposedForm(std::string_view AText) {
  // ASCII text, by far the most common, is composed as it stands.
  if (std::all_of(AText.begin(), AText.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return std::string(AText);
  // ICU calls return at once when handed a status that already shows a failure, so it has to start
  // as U_ZERO_ERROR.
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("Unicode data unavailable: ") + u_errorName(status));
  const icu::StringPiece text(AText.data(), static_cast<int32_t>(AText.size()));
  if (nfc->isNormalizedUTF8(text, status) && U_SUCCESS(status)) return std::string(AText);
  // A failure left over from the check above would turn the normalisation below into a call that
  // does nothing.
  status = U_ZERO_ERROR;
  std::string composed;
  // The sink appends to composed; the size is only a first guess at the capacity needed.
  icu::StringByteSink<std::string> sink(&composed, static_cast<int32_t>(AText.size()));
  nfc->normalizeUTF8(0, text, sink, nullptr, status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("Text not composed: ") + u_errorName(status));
  return composed;
}

bool IsInvisibleOrDirectionCharacter(char32_t ACodePoint) {
  const auto c = static_cast<UChar32>(ACodePoint);
  return u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) || u_hasBinaryProperty(c, UCHAR_BIDI_CONTROL);
}

size_t FirstInvisibleOrDirectionCharacter(std::string_view AText) {
  for (size_t at = 0; at < AText.size();) {
    const TUtf8Char c = DecodeUtf8(AText, at);
    // ASCII holds no such character, so the property lookup is spared. Malformed bytes are stepped
    // over, which needs DecodeUtf8 to give them a Length of at least 1, or the loop would not end.
    if (c.Valid && c.CodePoint >= 0x80 && IsInvisibleOrDirectionCharacter(c.CodePoint)) return at;
    at += c.Length;
  }
  return std::string_view::npos;
}

bool IsMadeOfDotsAndBlanks(std::string_view AText) {
  // Tells ". " from "...": both pass the loop, but only the first sets this. An empty text leaves
  // it false as well.
  bool blank = false;
  for (size_t at = 0; at < AText.size();) {
    const TUtf8Char c = DecodeUtf8(AText, at);
    if (!c.Valid) return false;
    if (c.CodePoint != '.') {
      if (!u_hasBinaryProperty(static_cast<UChar32>(c.CodePoint), UCHAR_WHITE_SPACE)) return false;
      blank = true;
    }
    at += c.Length;
  }
  return blank;
}

size_t FirstCharacterXMLCannotCarry(std::string_view AText) {
  for (size_t at = 0; at < AText.size();) {
    const auto b = static_cast<unsigned char>(AText[at]);
    if (b < 0x80) {
      // DEL (0x7F) passes, since XML 1.0 allows it.
      if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') return at;
      ++at;
      continue;
    }
    const TUtf8Char c = DecodeUtf8(AText, at);
    if (!c.Valid || c.CodePoint == 0xFFFE || c.CodePoint == 0xFFFF) return at;
    at += c.Length;
  }
  return std::string_view::npos;
}

bool IsRefusedNameCharacter(char32_t ACodePoint) {
  const auto c = static_cast<UChar32>(ACodePoint);
  if (ACodePoint < 0x80) return false;
  if (u_hasBinaryProperty(c, UCHAR_NONCHARACTER_CODE_POINT)) return true;
  // The categories come from the ICU in use, so a character newer than its Unicode data counts as
  // unassigned and is refused.
  switch (u_charType(c)) {
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SURROGATE:
    case U_FORMAT_CHAR:
      return true;
    default:
      return false;
  }
}

size_t FirstRefusedNameCharacter(std::string_view AText) {
  for (size_t at = 0; at < AText.size();) {
    const TUtf8Char c = DecodeUtf8(AText, at);
    // A malformed byte is reported like a refused character, unlike in
    // FirstInvisibleOrDirectionCharacter.
    if (!c.Valid || IsRefusedNameCharacter(c.CodePoint)) return at;
    at += c.Length;
  }
  return std::string_view::npos;
}

bool StartsWithCombiningMark(std::string_view AText) {
  // Decodes even when the text is empty, so it relies on DecodeUtf8 not reporting a valid
  // non-ASCII character there.
  const TUtf8Char c = DecodeUtf8(AText, 0);
  if (!c.Valid || c.CodePoint < 0x80) return false;
  return (U_GET_GC_MASK(static_cast<UChar32>(c.CodePoint)) & U_GC_M_MASK) != 0;
}

bool HasVisibleCharacterOtherThanDots(std::string_view AText) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("Unicode data unavailable: ") + u_errorName(status));
  for (size_t at = 0; at < AText.size();) {
    const TUtf8Char c = DecodeUtf8(AText, at);
    if (!c.Valid) return false;
    // Advancing before the tests lets each continue below go straight to the next character.
    at += c.Length;
    if (c.CodePoint < 0x80) {
      if (c.CodePoint > 0x20 && c.CodePoint < 0x7F && c.CodePoint != '.') return true;
      continue;
    }
    const auto cp = static_cast<UChar32>(c.CodePoint);
    constexpr uint32_t cVisible = U_GC_L_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
    // Marks, separators, control and format characters do not count as visible.
    if ((U_GET_GC_MASK(cp) & cVisible) == 0) continue;
    // A look-alike of the full stop: its compatibility form is dots (and blanks) only.
    icu::UnicodeString decomposed;
    // U+2026 decomposes to three full stops and is passed over; "é" gives "e" and an accent, so it
    // counts. A character without a decomposition counts as it stands.
    if (nfkc->getDecomposition(cp, decomposed)) {
      bool dotsOnly = true;
      for (int32_t k = 0; k < decomposed.length() && dotsOnly; ++k) {
        const char16_t u = decomposed.charAt(k);
        dotsOnly = u == '.' || u == ' ';
      }
      if (dotsOnly) continue;
    }
    return true;
  }
  return false;
}

bool HasBlankAtEnds(std::string_view AText) {
  if (AText.empty()) return false;
  const TUtf8Char first = DecodeUtf8(AText, 0);
  if (first.Valid && u_hasBinaryProperty(static_cast<UChar32>(first.CodePoint), UCHAR_WHITE_SPACE)) return true;
  // The last character: back over its continuation bytes.
  size_t last = AText.size() - 1;
  while (last > 0 && (static_cast<unsigned char>(AText[last]) & 0xC0) == 0x80) --last;
  // For "a" and a no-break space (bytes 61 C2 A0), last steps back from 2 to 1, and U+00A0 is
  // decoded whole.
  const TUtf8Char end = DecodeUtf8(AText, last);
  return end.Valid && u_hasBinaryProperty(static_cast<UChar32>(end.CodePoint), UCHAR_WHITE_SPACE);
}

std::string VisibleText(std::string_view AText, bool AControls) {
  static constexpr char cHex[] = "0123456789ABCDEF";
  std::string out;
  // Everything before this offset is already in out, so the valid stretches between escapes are
  // appended in one piece.
  size_t copied = 0;
  for (size_t at = 0; at < AText.size();) {
    const TUtf8Char c = DecodeUtf8(AText, at);
    const bool control = AControls && c.Valid && c.CodePoint < 0x20 && c.CodePoint != '\t' &&
                         c.CodePoint != '\r' && c.CodePoint != '\n';
    if (c.Valid && !control) {
      at += c.Length;
      continue;
    }
    const auto byte = static_cast<unsigned char>(AText[at]);
    out.append(AText.substr(copied, at - copied));
    out += "\\x";
    out += cHex[byte >> 4];
    out += cHex[byte & 0xF];
    // Moves one byte, not c.Length, so that each malformed byte gets its own escape: C0 AF becomes
    // "\xC0\xAF".
    at += 1;
    copied = at;
  }
  // An escape sets copied to at least 1, so 0 means nothing was written out.
  if (copied == 0) return std::string(AText);
  out.append(AText.substr(copied));
  return out;
}

}  // namespace quarn
