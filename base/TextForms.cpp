#include "base/TextForms.h"

#include <cstdint>
#include <cstring>

#include "base/SystemExt.h"

namespace quarn {

namespace {

constexpr char cHex[] = "0123456789ABCDEF";

void AppendHexByte(std::string& out, const char* APrefix, unsigned char c) {
  out += APrefix;
  out.push_back(cHex[c >> 4]);
  out.push_back(cHex[c & 15]);
}

// The three bytes of U+2028 or U+2029 at `i`: 0xA8 or 0xA9 (their last byte), else 0.
unsigned char LineSeparatorAt(std::string_view s, size_t i) {
  if (i + 2 >= s.size() || static_cast<unsigned char>(s[i]) != 0xE2 || static_cast<unsigned char>(s[i + 1]) != 0x80)
    return 0;
  const auto last = static_cast<unsigned char>(s[i + 2]);
  return last == 0xA8 || last == 0xA9 ? last : 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// HTML.

namespace {

// HTML text escaping; an attribute's value also keeps its TAB, LF and CR as references, which
// the page's parser would otherwise fold into blanks.
std::string EscapeHTML(std::string_view AText, bool AAttribute) {
  std::string out;
  out.reserve(AText.size() + 16);
  for (char c : AText) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '\t':
      case '\n':
      case '\r':
        if (AAttribute) {
          out += "&#" + std::to_string(static_cast<int>(c)) + ";";
          break;
        }
        out.push_back(c);
        break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string HTMLEscape(std::string_view AText) { return EscapeHTML(AText, false); }

std::string HTMLEscapeLine(std::string_view AText) {
  std::string line;
  line.reserve(AText.size());
  for (size_t i = 0; i < AText.size(); ++i) {
    const char c = AText[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < AText.size() && AText[i + 1] == '\n') ++i;
      line.push_back(' ');
    } else {
      line.push_back(c);
    }
  }
  return HTMLEscape(line);
}

std::string HTMLAttributeEscape(std::string_view AText) { return EscapeHTML(AText, true); }

// ---------------------------------------------------------------------------------------
// CSS.

std::string CSSStringEscape(std::string_view AText) {
  std::string out;
  out.reserve(AText.size() + 16);
  for (char ch : AText) {
    const auto c = static_cast<unsigned char>(ch);
    const bool kept = c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == ' ' || c == '-' || c == '_' || c == '.' || c == ',';
    if (kept) {
      out.push_back(ch);
      continue;
    }
    // A hexadecimal escape ends at the blank after it, which the reader drops.
    out.push_back('\\');
    if (c >= 16) out.push_back(cHex[c >> 4]);
    out.push_back(cHex[c & 15]);
    out.push_back(' ');
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Percent-encoding.

std::string PercentEncode(std::string_view AText, const TPercentSet& AEncoded) {
  std::string out;
  out.reserve(AText.size() + AText.size() / 4);
  for (char ch : AText) {
    const auto c = static_cast<unsigned char>(ch);
    if (AEncoded[c])
      AppendHexByte(out, "%", c);
    else
      out.push_back(ch);
  }
  return out;
}

const TPercentSet& UrlComponentSet(TUrlKeep AKeep) {
  static const auto make = [](std::string_view AAlsoKept) {
    TPercentSet set{};
    for (int c = 0; c < 256; ++c) {
      const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                              c == '-' || c == '.' || c == '_' || c == '~';
      set[static_cast<size_t>(c)] = !unreserved && AAlsoKept.find(static_cast<char>(c)) == std::string_view::npos;
    }
    return set;
  };
  static const TPercentSet unreserved = make(""), dollar = make("$"), script = make("!'()*");
  switch (AKeep) {
    case TUrlKeep::UnreservedDollar: return dollar;
    case TUrlKeep::ScriptComponent: return script;
    case TUrlKeep::Unreserved: break;
  }
  return unreserved;
}

std::string EncodeURLComponent(std::string_view AText, TUrlKeep AKeep) {
  return PercentEncode(AText, UrlComponentSet(AKeep));
}

std::string EncodeCSSURL(std::string_view AURL) {
  static const TPercentSet encoded = [] {
    TPercentSet set{};
    for (int c = 0; c <= 0x20; ++c) set[static_cast<size_t>(c)] = true;
    for (unsigned char c : std::string_view("\x7F'\"()<>\\")) set[c] = true;
    return set;
  }();
  return PercentEncode(AURL, encoded);
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string PercentDecode(std::string_view AText, TPercentDecode AForm) {
  std::string out;
  out.reserve(AText.size());
  const size_t n = AText.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = AText[i];
    if (c == '+' && AForm != TPercentDecode::Path) {
      out.push_back(' ');
      continue;
    }
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    const int hi = i + 1 < n ? HexDigitValue(AText[i + 1]) : -1;
    const int lo = hi >= 0 && i + 2 < n ? HexDigitValue(AText[i + 2]) : -1;
    if (lo >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (AForm == TPercentDecode::QueryLenient) {
      out.push_back(' ');
      if (hi >= 0) ++i;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// JSON.

namespace {

// The escape of each byte: 0 for none, 'u' for \u00XX, else the letter after the backslash.
constexpr auto cJSONEscapes = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 32; ++c) t[static_cast<size_t>(c)] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['/'] = '/';
  t['\\'] = '\\';
  return t;
}();

// The escapes of `s` appended to `out`; the slash policy is a template argument so that
// the writer's loop (AppendJSONString, once per string and name of every document) has no
// test for it.
//
// Most texts (keys, names, dates, numbers in strings) hold no byte to escape: the scan steps
// over eight bytes at a time while none of them is a control byte, a quote, a backslash or a
// slash (a slash is looked at byte by byte also where it is kept), and looks at each byte of
// the eight that hold one.
constexpr uint64_t cEveryByte(unsigned char b) { return 0x0101010101010101ULL * b; }

// Whether any of the eight bytes of w is below 0x20 or one of '"', '/' and '\\'. Exact: a byte
// that is none of them never sets its lane's mark (each test's borrow runs only out of a lane
// that matched), and one that is sets it.
inline bool AnyJSONSpecialByte(uint64_t w) {
  constexpr uint64_t high = cEveryByte(0x80);
  const auto zeroIn = [](uint64_t v) { return (v - cEveryByte(1)) & ~v & high; };
  const uint64_t control = (w - cEveryByte(0x20)) & ~w & high;
  return (control | zeroIn(w ^ cEveryByte('"')) | zeroIn(w ^ cEveryByte('/')) | zeroIn(w ^ cEveryByte('\\'))) != 0;
}

template <TJSONSlash ASlash>
inline void AppendJSONEscaped(std::string& out, std::string_view s) {
  const char* run = s.data();  // start of the bytes not yet copied
  const char* const end = run + s.size();
  const char* p = run;
  while (p != end) {
    if (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      if (!AnyJSONSpecialByte(w)) {
        p += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(*p++);
    const char esc = cJSONEscapes[c];
    if (esc == 0) continue;
    if constexpr (ASlash == TJSONSlash::Kept) {
      if (c == '/') continue;
    }
    out.append(run, static_cast<size_t>(p - 1 - run));
    run = p;
    if (esc == 'u') {
      const char u[6] = {'\\', 'u', '0', '0', cHex[c >> 4], cHex[c & 15]};
      out.append(u, 6);
    } else {
      const char e[2] = {'\\', esc};
      out.append(e, 2);
    }
  }
  out.append(run, static_cast<size_t>(end - run));
}

}  // namespace

// Flattened: the JSON writer calls it for every string and name, and the calls it would
// otherwise make for each quote cost as much as the scan of a short text.
[[gnu::flatten]] void AppendJSONString(std::string& out, std::string_view AText) {
  out += '"';
  AppendJSONEscaped<TJSONSlash::Escaped>(out, AText);
  out += '"';
}

std::string JSONEscape(std::string_view AText, TJSONSlash ASlash) {
  std::string out;
  out.reserve(AText.size() + AText.size() / 8);
  if (ASlash == TJSONSlash::Kept)
    AppendJSONEscaped<TJSONSlash::Kept>(out, AText);
  else
    AppendJSONEscaped<TJSONSlash::Escaped>(out, AText);
  return out;
}

std::string JSONTextForScript(std::string_view AJSONText) {
  std::string out;
  out.reserve(AJSONText.size() + 16);
  for (size_t i = 0; i < AJSONText.size(); ++i) {
    const char c = AJSONText[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (const unsigned char sep = LineSeparatorAt(AJSONText, i)) {
      out += sep == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Script strings.

std::string ScriptStringEscape(std::string_view AText, TScriptForm AForm) {
  if (AForm == TScriptForm::Stored) {
    std::string out;
    out.reserve(AText.size() + 8);
    for (char c : AText) {
      if (c == '\\' || c == '"') out.push_back('\\');
      out.push_back(c);
    }
    return out;
  }
  const bool preEscaped = AForm == TScriptForm::PreEscaped;
  const bool callback = AForm == TScriptForm::CallbackArgument;
  std::string out;
  out.reserve(AText.size() + 16);
  const size_t n = AText.size();
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(AText[i]);
    if (preEscaped && c == '\\' && i + 1 < n) {
      // An escape of the text itself; a line break after it still has to go.
      const auto next = static_cast<unsigned char>(AText[i + 1]);
      if (next >= 0x20 && next != 0x7F && !LineSeparatorAt(AText, i + 1)) {
        out.push_back('\\');
        out.push_back(static_cast<char>(next));
        ++i;
        continue;
      }
    }
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '"':
        if (callback)
          out.push_back('"');  // harmless in a string between single quotes
        else
          out += preEscaped ? "\\x22" : "\\\"";
        continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\t': out += AForm == TScriptForm::InHTML ? "\\t" : "\\x09"; continue;
      case '\'': out += callback ? "\\'" : "\\x27"; continue;
      case '<':
        if (callback) {
          out += "\\u003C";
        } else if (preEscaped) {
          out.push_back('<');
          if (i + 1 < n && (AText[i + 1] == '/' || AText[i + 1] == '!')) {
            out.push_back('\\');
            out.push_back(AText[++i]);
          }
        } else {
          out += "\\x3C";
          if (AForm == TScriptForm::MarkupFree && i + 1 < n && AText[i + 1] == '/') {
            out += "\\/";
            ++i;
          }
        }
        continue;
      case '>':
      case '&':
        if (callback || preEscaped)
          out.push_back(static_cast<char>(c));
        else
          AppendHexByte(out, "\\x", c);
        continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      AppendHexByte(out, "\\x", c);
    } else if (const unsigned char sep = LineSeparatorAt(AText, i)) {
      out += sep == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// UTF-8.

size_t FirstInvalidUtf8(std::string_view AText) {
  for (size_t i = 0; i < AText.size();) {
    if (static_cast<unsigned char>(AText[i]) < 0x80) {
      ++i;
      continue;
    }
    const TUtf8Char ch = DecodeUtf8(AText, i);
    if (!ch.Valid) return i;
    i += ch.Length;
  }
  return std::string_view::npos;
}

TUtf16Form Utf16FormOfXML(std::string_view ABytes) {
  const auto starts = [&](std::string_view AHead) { return ABytes.starts_with(AHead); };
  if (starts(std::string_view("\xFF\xFE\x00\x00", 4))) return TUtf16Form::None;
  if (starts("\xFF\xFE") || starts(std::string_view("<\0?\0", 4))) return TUtf16Form::LittleEndian;
  if (starts("\xFE\xFF") || starts(std::string_view("\0<\0?", 4))) return TUtf16Form::BigEndian;
  return TUtf16Form::None;
}

bool Utf16ToUtf8(std::string_view ABytes, TUtf16Form AForm, std::string& AOut, size_t& AFaultAt) {
  AOut.clear();
  const bool little = AForm == TUtf16Form::LittleEndian;
  const auto unit = [&](size_t AAt) -> char32_t {
    const auto lo = static_cast<unsigned char>(ABytes[little ? AAt : AAt + 1]);
    const auto hi = static_cast<unsigned char>(ABytes[little ? AAt + 1 : AAt]);
    return static_cast<char32_t>(hi << 8 | lo);
  };
  const auto fail = [&](size_t AAt) {
    AOut.clear();
    AFaultAt = AAt;
    return false;
  };
  if (AForm == TUtf16Form::None) return fail(0);
  // Three bytes of UTF-8 at the most for two of UTF-16.
  AOut.reserve(ABytes.size() / 2 * 3);
  size_t at = 0;
  while (at + 1 < ABytes.size()) {
    char32_t c = unit(at);
    if (c >= 0xDC00 && c <= 0xDFFF) return fail(at);
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (at + 3 >= ABytes.size()) return fail(at);
      const char32_t low = unit(at + 2);
      if (low < 0xDC00 || low > 0xDFFF) return fail(at);
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      at += 2;
    }
    AppendUtf8(AOut, c);
    at += 2;
  }
  if (at < ABytes.size()) return fail(at);
  return true;
}

// ---------------------------------------------------------------------------------------
// ASCII case.

bool ContainsText(std::string_view AText, std::string_view AWord) {
  if (AWord.size() > AText.size()) return false;
  for (size_t at = 0; at + AWord.size() <= AText.size(); ++at) {
    size_t k = 0;
    while (k < AWord.size() && AsciiLower(AText[at + k]) == AsciiLower(AWord[k])) ++k;
    if (k == AWord.size()) return true;
  }
  return false;
}

}  // namespace quarn
