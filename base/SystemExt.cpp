// Runtime extensions: text, numbers, dates, paths and character sets.
#include "base/SystemExt.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <iconv.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

namespace quarn {

// =======================================================================================
// Exceptions

std::string ExceptionClassName(const std::exception& e) {
  if (auto* own = dynamic_cast<const Exception*>(&e)) return own->ClassName();
  const char* mangled = typeid(e).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                  std::free);
  if (status == 0 && demangled) return demangled.get();
  return mangled;
}

void Abort() { throw EAbort("Operation aborted"); }

// =======================================================================================
// Small helpers

namespace {

inline bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= 32; }
inline char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

inline int Sign(long long v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// Appends the decimal digits of `v`.
inline void AppendUInt(std::string& out, unsigned long long v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// ---------------------------------------------------------------------------------------
// UTF-8 code points. DecodeOne reads one well-formed sequence (no overlong forms, no
// surrogates, nothing above U+10FFFF) and answers its length, or 0 when the bytes at `i`
// do not start one.

inline int DecodeOne(std::string_view s, size_t i, char32_t& cp) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  size_t left = s.size() - i;
  unsigned char b0 = p[0];
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  if (b0 < 0xC2) return 0;  // continuation byte or overlong two-byte lead
  if (b0 < 0xE0) {
    if (left < 2 || (p[1] & 0xC0) != 0x80) return 0;
    cp = (char32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if (b0 < 0xF0) {
    if (left < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
    if (b0 == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (b0 == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    cp = (char32_t(b0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    return 3;
  }
  if (b0 < 0xF5) {
    if (left < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
    if (b0 == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (b0 == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    cp = (char32_t(b0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
         (p[3] & 0x3F);
    return 4;
  }
  return 0;
}

// Writes the UTF-8 bytes of `cp` at `p` (room for four) and moves `p` past them.
inline void PutUtf8(char*& p, char32_t cp) {
  if (cp < 0x80) {
    *p++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *p++ = static_cast<char>(0xC0 | (cp >> 6));
    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *p++ = static_cast<char>(0xE0 | (cp >> 12));
    *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *p++ = static_cast<char>(0xF0 | (cp >> 18));
    *p++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Lenient decoding for case mapping and comparison: a byte that does not start a
// well-formed sequence stands for itself.
inline int DecodeLenient(std::string_view s, size_t i, char32_t& cp) {
  int n = DecodeOne(s, i, cp);
  if (n == 0) {
    cp = static_cast<unsigned char>(s[i]);
    n = 1;
  }
  return n;
}

// The C.UTF-8 locale for wide-character case mapping; created once, never freed.
locale_t Utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

char32_t FoldUpper(char32_t c) {
  if (c < 0x80) return static_cast<char32_t>(AsciiUpper(static_cast<char>(c)));
  if (locale_t loc = Utf8Locale()) return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), loc));
  // Latin-1 letters when the locale is missing.
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 0x20;
  if (c == 0xFF) return 0x178;
  return c;
}

char32_t FoldLower(char32_t c) {
  if (c < 0x80) return static_cast<char32_t>(AsciiLower(static_cast<char>(c)));
  if (locale_t loc = Utf8Locale()) return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 0x20;
  if (c == 0x178) return 0xFF;
  return c;
}

bool IsUpperCp(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return FoldLower(c) != c;
}

std::string MapCase(std::string_view s, bool upper) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += upper ? AsciiUpper(static_cast<char>(b)) : AsciiLower(static_cast<char>(b));
      ++i;
      continue;
    }
    char32_t cp;
    int n = DecodeOne(s, i, cp);
    if (n == 0) {
      out += static_cast<char>(b);  // not UTF-8: left as it is
      ++i;
      continue;
    }
    AppendUtf8(out, upper ? FoldUpper(cp) : FoldLower(cp));
    i += static_cast<size_t>(n);
  }
  return out;
}

[[noreturn]] void RaiseConvert(const char* pattern, std::string_view arg) {
  // `pattern` holds one "%s".
  std::string msg;
  std::string_view pat(pattern);
  size_t at = pat.find("%s");
  msg.append(pat.substr(0, at));
  msg.append(arg);
  msg.append(pat.substr(at + 2));
  throw EConvertError(std::move(msg));
}

}  // namespace

// =======================================================================================
// Format settings

const TFormatSettings& FormatSettings() {
  static const TFormatSettings settings;
  return settings;
}

// =======================================================================================
// Text

const char* const cMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string CRLF() { return "\r\n"; }

bool CompareMem(const void* p1, const void* p2, size_t length) {
  return length == 0 || std::memcmp(p1, p2, length) == 0;
}

int StrComp(std::string_view a, std::string_view b) {
  int c = a.compare(b);  // char_traits<char> compares as unsigned bytes
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int AnsiCompareText(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ca, cb;
    i += static_cast<size_t>(DecodeLenient(a, i, ca));
    j += static_cast<size_t>(DecodeLenient(b, j, cb));
    ca = FoldLower(ca);
    cb = FoldLower(cb);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

int AnsiCompareStr(std::string_view a, std::string_view b) {
  // Letters order as in a dictionary: first ignoring case, then lower case before upper
  // case at the first place where only the case differs.
  int folded = AnsiCompareText(a, b);
  if (folded != 0) return folded;
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ca, cb;
    i += static_cast<size_t>(DecodeLenient(a, i, ca));
    j += static_cast<size_t>(DecodeLenient(b, j, cb));
    if (ca != cb) {
      bool ua = IsUpperCp(ca), ub = IsUpperCp(cb);
      if (ua != ub) return ua ? 1 : -1;
      return ca < cb ? -1 : 1;
    }
  }
  return StrComp(a, b);
}

int CompareText(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    int ca = static_cast<unsigned char>(AsciiLower(a[i]));
    int cb = static_cast<unsigned char>(AsciiLower(b[i]));
    if (ca != cb) return ca - cb;
  }
  return static_cast<int>(a.size()) - static_cast<int>(b.size());
}

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

bool StartsText(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && SameText(s.substr(0, prefix.size()), prefix);
}

bool EndsText(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && SameText(s.substr(s.size() - suffix.size()), suffix);
}

bool StringsEqual(std::string_view a, std::string_view b) { return SameText(a, b); }

bool StringsEqual(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t ca = a[i], cb = b[i];
    if (ca == cb) continue;
    if ((ca >= 0xD800 && ca <= 0xDFFF) || (cb >= 0xD800 && cb <= 0xDFFF)) return false;
    if (FoldLower(ca) != FoldLower(cb)) return false;
  }
  return true;
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlankOrControl(s[b])) ++b;
  while (e > b && IsBlankOrControl(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::string TrimLeft(std::string_view s) {
  size_t b = 0;
  while (b < s.size() && IsBlankOrControl(s[b])) ++b;
  return std::string(s.substr(b));
}

std::string TrimRight(std::string_view s) {
  size_t e = s.size();
  while (e > 0 && IsBlankOrControl(s[e - 1])) --e;
  return std::string(s.substr(0, e));
}

std::string UpperCase(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = AsciiUpper(c);
  return r;
}

std::string LowerCase(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = AsciiLower(c);
  return r;
}

std::string AnsiUpperCase(std::string_view s) { return MapCase(s, true); }
std::string AnsiLowerCase(std::string_view s) { return MapCase(s, false); }

int Pos(std::string_view sub, std::string_view s) { return PosEx(sub, s, 1); }

int PosEx(std::string_view sub, std::string_view s, int offset) {
  if (sub.empty() || offset < 1 || static_cast<size_t>(offset) > s.size()) return 0;
  size_t at = s.find(sub, static_cast<size_t>(offset - 1));
  return at == std::string_view::npos ? 0 : static_cast<int>(at + 1);
}

namespace {

// Length of the text in `s` at `i` that equals `pattern` ignoring case, or npos.
size_t MatchIgnoreCase(std::string_view s, size_t i, std::string_view pattern) {
  size_t j = 0, k = i;
  while (j < pattern.size()) {
    if (k >= s.size()) return std::string_view::npos;
    unsigned char a = static_cast<unsigned char>(s[k]), b = static_cast<unsigned char>(pattern[j]);
    if (a < 0x80 && b < 0x80) {
      if (AsciiLower(static_cast<char>(a)) != AsciiLower(static_cast<char>(b))) return std::string_view::npos;
      ++k;
      ++j;
      continue;
    }
    char32_t ca, cb;
    k += static_cast<size_t>(DecodeLenient(s, k, ca));
    j += static_cast<size_t>(DecodeLenient(pattern, j, cb));
    if (ca != cb && FoldLower(ca) != FoldLower(cb)) return std::string_view::npos;
  }
  return k - i;
}

}  // namespace

std::string StringReplace(std::string_view s, std::string_view oldPattern, std::string_view newPattern,
                          unsigned flags) {
  if (oldPattern.empty()) return std::string(s);
  const bool all = (flags & rfReplaceAll) != 0;
  const bool ignoreCase = (flags & rfIgnoreCase) != 0;
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t at, len;
    if (!ignoreCase) {
      at = s.find(oldPattern, i);
      len = oldPattern.size();
    } else {
      at = std::string_view::npos;
      len = 0;
      for (size_t k = i; k < s.size(); ++k) {
        // Only start a match at the beginning of a character.
        if ((static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) continue;
        size_t m = MatchIgnoreCase(s, k, oldPattern);
        if (m != std::string_view::npos) {
          at = k;
          len = m;
          break;
        }
      }
    }
    if (at == std::string_view::npos) break;
    out.append(s.substr(i, at - i));
    out.append(newPattern);
    i = at + len;
    if (!all) break;
  }
  out.append(s.substr(std::min(i, s.size())));
  return out;
}

std::string ReplaceString(std::string_view s, std::string_view oldSub, std::string_view newSub) {
  return StringReplace(s, oldSub, newSub, rfReplaceAll);
}

std::string AdjustLineBreaks(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 16);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\n') {
      out += "\r\n";
      if (i + 1 < s.size() && s[i + 1] == '\r') ++i;
    } else if (c == '\r') {
      out += "\r\n";
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += c;
    }
  }
  return out;
}

bool IsValidIdent(std::string_view s) {
  if (s.empty()) return false;
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!alpha(s[0])) return false;
  for (size_t i = 1; i < s.size(); ++i)
    if (!alpha(s[i]) && !IsDigit(s[i])) return false;
  return true;
}

std::string ConvertToPolvexIdentifier(std::string_view id) {
  std::string r(id);
  for (char& c : r)
    if (c == ' ' || c == '$' || c == '.' || c == '~') c = '_';
  return r;
}

// =======================================================================================
// Floating-point text

namespace {

// A finite double as decimal digits: value = 0.d1d2d3... * 10^Exponent.
struct TDecimal {
  char Digits[24];
  int Count = 0;  // significant digits, no trailing zeros; 0 for zero
  int Exponent = 0;
  bool Negative = false;
};

void ToDecimal(double v, TDecimal& d) {
  d.Negative = std::signbit(v);
  double a = std::fabs(v);
  d.Count = 0;
  d.Exponent = 0;
  if (a == 0) return;
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific, 16);
  // "d.dddddddddddddddde+XX"
  const char* p = buf;
  d.Digits[d.Count++] = *p++;
  if (*p == '.') ++p;
  while (p < r.ptr && *p != 'e') d.Digits[d.Count++] = *p++;
  int e = 0;
  if (p < r.ptr) {
    ++p;
    std::from_chars(*p == '+' ? p + 1 : p, r.ptr, e);
  }
  d.Exponent = e + 1;
  while (d.Count > 0 && d.Digits[d.Count - 1] == '0') --d.Count;
}

// Keeps the first `keep` significant digits, rounding half away from zero.
void RoundDigits(TDecimal& d, int keep) {
  if (keep >= d.Count) return;
  if (keep < 0) {
    d.Count = 0;
    d.Exponent = 0;
    return;
  }
  bool up = d.Digits[keep] >= '5';
  d.Count = keep;
  if (up) {
    int i = keep - 1;
    while (i >= 0 && d.Digits[i] == '9') --i;
    if (i < 0) {
      d.Digits[0] = '1';
      d.Count = 1;
      d.Exponent += 1;
    } else {
      d.Digits[i] += 1;
      d.Count = i + 1;
    }
  }
  while (d.Count > 0 && d.Digits[d.Count - 1] == '0') --d.Count;
  if (d.Count == 0) d.Exponent = 0;
}

inline char DigitAt(const TDecimal& d, int i) { return (i >= 0 && i < d.Count) ? d.Digits[i] : '0'; }

void AppendExponent(std::string& out, int exponent, int minDigits, bool plusSign) {
  out += 'E';
  if (exponent < 0) {
    out += '-';
    exponent = -exponent;
  } else if (plusSign) {
    out += '+';
  }
  AppendZeroPadded(out, static_cast<unsigned long long>(exponent), minDigits);
}

// Integer part and `decimals` fraction digits of `d` (already rounded), with optional
// thousands separators.
void AppendFixedDigits(std::string& out, const TDecimal& d, int decimals, bool thousands) {
  const TFormatSettings& fs = FormatSettings();
  if (d.Exponent <= 0) {
    out += '0';
  } else {
    for (int i = 0; i < d.Exponent; ++i) {
      out += DigitAt(d, i);
      int remaining = d.Exponent - 1 - i;
      if (thousands && remaining > 0 && remaining % 3 == 0) out += fs.ThousandSeparator;
    }
  }
  if (decimals > 0) {
    out += fs.DecimalSeparator;
    for (int i = 0; i < decimals; ++i) out += DigitAt(d, d.Exponent + i);
  }
}

void AppendGeneral(std::string& out, TDecimal& d, int precision, int expDigits) {
  RoundDigits(d, precision);
  if (d.Count == 0) {
    out += '0';
    return;
  }
  if (d.Negative) out += '-';
  const char dec = FormatSettings().DecimalSeparator;
  if (d.Exponent > precision || d.Exponent < -3) {
    out += d.Digits[0];
    if (d.Count > 1) {
      out += dec;
      out.append(d.Digits + 1, static_cast<size_t>(d.Count - 1));
    }
    AppendExponent(out, d.Exponent - 1, expDigits, false);
    return;
  }
  if (d.Exponent <= 0) {
    out += '0';
    out += dec;
    out.append(static_cast<size_t>(-d.Exponent), '0');
    out.append(d.Digits, static_cast<size_t>(d.Count));
    return;
  }
  for (int i = 0; i < d.Exponent; ++i) out += DigitAt(d, i);
  if (d.Count > d.Exponent) {
    out += dec;
    out.append(d.Digits + d.Exponent, static_cast<size_t>(d.Count - d.Exponent));
  }
}

void AppendCurrencyAmount(std::string& out, std::string_view amount, bool negative) {
  static const char* const kPositive[4] = {"$1", "1$", "$ 1", "1 $"};
  static const char* const kNegative[16] = {"($1)", "-$1", "$-1", "$1-", "(1$)", "-1$", "1-$", "1$-",
                                            "-1 $", "-$ 1", "1 $-", "$ 1-", "$ -1", "1- $", "($ 1)", "(1 $)"};
  const TFormatSettings& fs = FormatSettings();
  const char* pattern = negative ? kNegative[std::clamp(fs.NegCurrFormat, 0, 15)]
                                 : kPositive[std::clamp(fs.CurrencyFormat, 0, 3)];
  for (const char* p = pattern; *p; ++p) {
    if (*p == '$')
      out += fs.CurrencyString;
    else if (*p == '1')
      out += amount;
    else
      out += *p;
  }
}

// `maxDecimals` (when not negative) rounds the value to that many decimals first, as the
// four-decimal currency type does.
void AppendFloat(std::string& out, double v, TFloatFormat format, int precision, int digits,
                 int maxDecimals = -1) {
  if (std::isnan(v)) {
    out += "NAN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "INF" : "-INF";
    return;
  }
  precision = std::clamp(precision, 1, 18);
  TDecimal d;
  ToDecimal(v, d);
  if (maxDecimals >= 0) RoundDigits(d, d.Exponent + maxDecimals);
  switch (format) {
    case ffGeneral:
      AppendGeneral(out, d, precision, std::clamp(digits, 0, 4));
      return;
    case ffExponent: {
      RoundDigits(d, precision);
      if (d.Count > 0 && d.Negative) out += '-';
      out += DigitAt(d, 0);
      if (precision > 1) {
        out += FormatSettings().DecimalSeparator;
        for (int i = 1; i < precision; ++i) out += DigitAt(d, i);
      }
      AppendExponent(out, d.Count == 0 ? 0 : d.Exponent - 1, std::clamp(digits, 0, 4), true);
      return;
    }
    case ffFixed:
    case ffNumber:
    case ffCurrency: {
      digits = std::clamp(digits, 0, 18);
      if (d.Exponent > precision) {
        AppendGeneral(out, d, precision, 0);
        return;
      }
      RoundDigits(d, std::min(precision, d.Exponent + digits));
      bool negative = d.Negative && d.Count > 0;
      if (format == ffCurrency) {
        std::string amount;
        AppendFixedDigits(amount, d, digits, true);
        AppendCurrencyAmount(out, amount, negative);
        return;
      }
      if (negative) out += '-';
      AppendFixedDigits(out, d, digits, format == ffNumber);
      return;
    }
  }
}

// Currency values carry four decimals.
constexpr int kCurrencyDecimals = 4;
inline double RoundCurrency(double v) { return std::round(v * 10000.0) / 10000.0; }

// ---------------------------------------------------------------------------------------
// Custom float formats ("#,##0.00;(#,##0.00);Zero").

struct TFloatSection {
  std::string_view Text;
  int IntPlaces = 0;      // '0' and '#' before the decimal point
  int IntMin = 0;         // digits always shown before the point
  int DecMin = 0;         // '0' after the point up to the last one
  int DecMax = 0;         // all placeholders after the point
  bool HasPoint = false;
  bool Thousands = false;
  bool Scientific = false;
  int ExpMin = 0;
};

std::vector<std::string_view> SplitSections(std::string_view format) {
  std::vector<std::string_view> out;
  size_t start = 0;
  char quote = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ';' && out.size() < 2) {
      out.push_back(format.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(format.substr(start));
  return out;
}

TFloatSection AnalyseSection(std::string_view text) {
  TFloatSection s;
  s.Text = text;
  int firstZero = -1;
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (s.Scientific) break;
    switch (c) {
      case '"':
      case '\'':
        quote = c;
        break;
      case '0':
      case '#':
        if (!s.HasPoint) {
          if (c == '0' && firstZero < 0) firstZero = s.IntPlaces;
          ++s.IntPlaces;
        } else {
          ++s.DecMax;
          if (c == '0') s.DecMin = s.DecMax;
        }
        break;
      case '.':
        s.HasPoint = true;
        break;
      case ',':
        if (!s.HasPoint) s.Thousands = true;
        break;
      case 'E':
      case 'e':
        if (i + 1 < text.size() && (text[i + 1] == '+' || text[i + 1] == '-')) {
          s.Scientific = true;
          size_t k = i + 2;
          while (k < text.size() && text[k] == '0') {
            ++s.ExpMin;
            ++k;
          }
        }
        break;
      default:
        break;
    }
  }
  s.IntMin = firstZero < 0 ? 0 : s.IntPlaces - firstZero;
  return s;
}

void AppendCustomFloat(std::string& out, const TFloatSection& sec, double v, bool addMinus) {
  const TFormatSettings& fs = FormatSettings();
  TDecimal d;
  ToDecimal(v, d);
  std::string intDigits, decDigits;
  int exponentValue = 0;
  if (sec.Scientific) {
    int intPlaces = std::max(1, sec.IntPlaces);
    RoundDigits(d, intPlaces + sec.DecMax);
    if (d.Count > 0) exponentValue = d.Exponent - intPlaces;
    for (int i = 0; i < intPlaces; ++i) intDigits += DigitAt(d, i);
    size_t nz = intDigits.find_first_not_of('0');
    intDigits = nz == std::string::npos ? std::string() : intDigits.substr(nz);
    for (int i = 0; i < sec.DecMax; ++i) decDigits += DigitAt(d, intPlaces + i);
  } else {
    RoundDigits(d, d.Exponent + sec.DecMax);
    for (int i = 0; i < d.Exponent; ++i) intDigits += DigitAt(d, i);
    for (int i = 0; i < sec.DecMax; ++i) decDigits += DigitAt(d, d.Exponent + i);
  }
  while (static_cast<int>(decDigits.size()) > sec.DecMin && !decDigits.empty() && decDigits.back() == '0')
    decDigits.pop_back();
  if (static_cast<int>(intDigits.size()) < sec.IntMin)
    intDigits.insert(0, static_cast<size_t>(sec.IntMin - static_cast<int>(intDigits.size())), '0');
  if (addMinus && d.Count > 0) out += '-';

  // Walk the section: placeholders take the digits right-aligned, surplus digits go in
  // front of the first placeholder; other characters are copied.
  const int intLen = static_cast<int>(intDigits.size());
  int intPlaceSeen = 0, decPlaceSeen = 0, intEmitted = 0;
  bool inDecimals = false;
  char quote = 0;
  std::string_view t = sec.Text;
  auto emitIntDigit = [&](int idx) {
    out += intDigits[static_cast<size_t>(idx)];
    ++intEmitted;
    int remaining = intLen - intEmitted;
    if (sec.Thousands && remaining > 0 && remaining % 3 == 0) out += fs.ThousandSeparator;
  };
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (quote) {
      if (c == quote)
        quote = 0;
      else
        out += c;
      continue;
    }
    switch (c) {
      case '"':
      case '\'':
        quote = c;
        break;
      case '0':
      case '#':
        if (!inDecimals) {
          int placesLeft = sec.IntPlaces - intPlaceSeen;  // including this one
          ++intPlaceSeen;
          if (intPlaceSeen == 1) {
            // surplus digits
            while (intLen - intEmitted > placesLeft) emitIntDigit(intEmitted);
          }
          if (intLen - intEmitted >= placesLeft && intEmitted < intLen) emitIntDigit(intEmitted);
        } else {
          if (decPlaceSeen < static_cast<int>(decDigits.size())) out += decDigits[static_cast<size_t>(decPlaceSeen)];
          ++decPlaceSeen;
        }
        break;
      case '.':
        if (!inDecimals) {
          inDecimals = true;
          if (sec.IntPlaces == 0)
            while (intEmitted < intLen) emitIntDigit(intEmitted);
          if (!decDigits.empty()) out += fs.DecimalSeparator;
        }
        break;
      case ',':
        break;
      case 'E':
      case 'e':
        if (sec.Scientific && i + 1 < t.size() && (t[i + 1] == '+' || t[i + 1] == '-')) {
          out += c;
          if (exponentValue < 0)
            out += '-';
          else if (t[i + 1] == '+')
            out += '+';
          AppendZeroPadded(out, static_cast<unsigned long long>(std::abs(exponentValue)), sec.ExpMin);
          i += 1 + static_cast<size_t>(sec.ExpMin);
          // the rest after the exponent is copied as text
          for (size_t k = i + 1; k < t.size(); ++k) {
            char r = t[k];
            if (r != '"' && r != '\'') out += r;
          }
          return;
        }
        out += c;
        break;
      default:
        out += c;
        break;
    }
  }
  if (!inDecimals && intPlaceSeen == 0)
    while (intEmitted < intLen) emitIntDigit(intEmitted);
}

}  // namespace

// =======================================================================================
// Format

namespace {

// Integer directives pad with zeros up to their precision, at most this many.
constexpr int kMaxZeroPad = 128;

[[noreturn]] void FormatError(std::string_view fmt) {
  RaiseConvert("Format '%s' invalid or incompatible with argument", fmt);
}

[[noreturn]] void ArgumentMissing(std::string_view fmt) { RaiseConvert("No argument for format '%s'", fmt); }

void AppendJustified(std::string& out, std::string_view body, int width, bool left) {
  int pad = width - static_cast<int>(body.size());
  if (pad <= 0) {
    out.append(body);
  } else if (left) {
    out.append(body);
    out.append(static_cast<size_t>(pad), ' ');
  } else {
    out.append(static_cast<size_t>(pad), ' ');
    out.append(body);
  }
}

// The magnitude of an integer argument seen as unsigned: a negative value that fits in
// 32 bits is taken as a 32-bit pattern, as it would be for a plain int.
unsigned long long UnsignedOf(const TVarRec& a) {
  if (a.GetKind() == TVarRec::Kind::Unsigned) return a.AsUInt64();
  long long v = a.AsInt64();
  if (v < 0 && v >= INT_MIN) return static_cast<uint32_t>(static_cast<int32_t>(v));
  return static_cast<unsigned long long>(v);
}

inline bool IsIntegerArg(const TVarRec& a) {
  auto k = a.GetKind();
  return k == TVarRec::Kind::Integer || k == TVarRec::Kind::Unsigned || k == TVarRec::Kind::Boolean;
}

}  // namespace

std::string FormatV(std::string_view fmt, std::span<const TVarRec> args) {
  std::string out;
  out.reserve(fmt.size() + 8 * args.size());
  size_t argIndex = 0;
  const char* p = fmt.data();
  const char* const end = p + fmt.size();

  auto nextArg = [&]() -> const TVarRec& {
    if (argIndex >= args.size()) ArgumentMissing(fmt);
    return args[argIndex++];
  };
  // Reads a number or "*" (taken from the next argument); false when neither is there.
  auto readNumber = [&](int& value) -> bool {
    if (p < end && *p == '*') {
      ++p;
      const TVarRec& a = nextArg();
      if (a.GetKind() != TVarRec::Kind::Integer && a.GetKind() != TVarRec::Kind::Unsigned) FormatError(fmt);
      value = static_cast<int>(a.AsInt64());
      if (a.GetKind() == TVarRec::Kind::Unsigned) value = static_cast<int>(std::min<unsigned long long>(a.AsUInt64(), INT_MAX));
      return true;
    }
    if (p >= end || !IsDigit(*p)) return false;
    long long v = 0;
    while (p < end && IsDigit(*p)) {
      v = v * 10 + (*p - '0');
      if (v > INT_MAX) FormatError(fmt);
      ++p;
    }
    value = static_cast<int>(v);
    return true;
  };

  while (p < end) {
    const char* pct = static_cast<const char*>(std::memchr(p, '%', static_cast<size_t>(end - p)));
    if (!pct) {
      out.append(p, end);
      break;
    }
    out.append(p, pct);
    p = pct + 1;
    if (p >= end) FormatError(fmt);
    if (*p == '%') {
      out += '%';
      ++p;
      continue;
    }
    bool left = false;
    int width = -1, prec = -1, first = 0;
    bool hasFirst = readNumber(first);
    if (hasFirst && p < end && *p == ':') {
      if (first < 0) FormatError(fmt);
      argIndex = static_cast<size_t>(first);
      ++p;
      hasFirst = false;
    }
    if (hasFirst) {
      width = first;
    } else {
      if (p < end && *p == '-') {
        left = true;
        ++p;
      }
      readNumber(width);
    }
    if (p < end && *p == '.') {
      ++p;
      if (!readNumber(prec)) prec = 0;
    }
    if (p >= end) FormatError(fmt);
    char type = AsciiLower(*p++);
    const TVarRec& arg = nextArg();
    char buf[160];
    switch (type) {
      case 'd': {
        if (!IsIntegerArg(arg)) FormatError(fmt);
        bool neg = false;
        unsigned long long mag;
        if (arg.GetKind() == TVarRec::Kind::Unsigned) {
          mag = arg.AsUInt64();
        } else {
          long long v = arg.AsInt64();
          neg = v < 0;
          mag = neg ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        }
        char* q = buf;
        if (neg) *q++ = '-';
        char digits[24];
        auto r = std::to_chars(digits, digits + sizeof digits, mag);
        int n = static_cast<int>(r.ptr - digits);
        int zeros = std::min(std::max(prec - n, 0), kMaxZeroPad);
        std::memset(q, '0', static_cast<size_t>(zeros));
        q += zeros;
        std::memcpy(q, digits, static_cast<size_t>(n));
        q += n;
        AppendJustified(out, std::string_view(buf, static_cast<size_t>(q - buf)), width, left);
        break;
      }
      case 'u':
      case 'x': {
        if (!IsIntegerArg(arg)) FormatError(fmt);
        unsigned long long mag = UnsignedOf(arg);
        char digits[24];
        auto r = type == 'u' ? std::to_chars(digits, digits + sizeof digits, mag)
                             : std::to_chars(digits, digits + sizeof digits, mag, 16);
        int n = static_cast<int>(r.ptr - digits);
        if (type == 'x')
          for (int i = 0; i < n; ++i) digits[i] = AsciiUpper(digits[i]);
        int zeros = std::min(std::max(prec - n, 0), kMaxZeroPad);
        std::memset(buf, '0', static_cast<size_t>(zeros));
        std::memcpy(buf + zeros, digits, static_cast<size_t>(n));
        AppendJustified(out, std::string_view(buf, static_cast<size_t>(zeros + n)), width, left);
        break;
      }
      case 'e':
      case 'f':
      case 'g':
      case 'n':
      case 'm': {
        if (arg.GetKind() != TVarRec::Kind::Float) FormatError(fmt);
        std::string body;
        double v = arg.AsFloat();
        switch (type) {
          case 'e':
            AppendFloat(body, v, ffExponent, prec < 0 ? 15 : prec, 3);
            break;
          case 'f':
            AppendFloat(body, v, ffFixed, 18, prec < 0 ? 2 : prec);
            break;
          case 'g':
            AppendFloat(body, v, ffGeneral, prec < 0 ? 15 : prec, 3);
            break;
          case 'n':
            AppendFloat(body, v, ffNumber, 18, prec < 0 ? 2 : prec);
            break;
          default:
            AppendFloat(body, v, ffCurrency, 18, prec < 0 ? FormatSettings().CurrencyDecimals : prec);
            break;
        }
        AppendJustified(out, body, width, left);
        break;
      }
      case 'p': {
        if (arg.GetKind() != TVarRec::Kind::Pointer) FormatError(fmt);
        std::snprintf(buf, sizeof buf, "%016llX",
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(arg.AsPointer())));
        AppendJustified(out, buf, width, left);
        break;
      }
      case 's': {
        auto k = arg.GetKind();
        if (k != TVarRec::Kind::String && k != TVarRec::Kind::Char) FormatError(fmt);
        std::string_view sv = arg.AsString();
        if (prec >= 0 && static_cast<size_t>(prec) < sv.size()) sv = sv.substr(0, static_cast<size_t>(prec));
        AppendJustified(out, sv, width, left);
        break;
      }
      default:
        FormatError(fmt);
    }
  }
  return out;
}

// =======================================================================================
// Numbers

std::string IntToStr(long long v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string IntToHex(unsigned long long v, int digits) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  int n = static_cast<int>(r.ptr - buf);
  std::string out;
  if (digits > n) out.append(static_cast<size_t>(std::min(digits, 64) - n), '0');
  for (int i = 0; i < n; ++i) out += AsciiUpper(buf[i]);
  return out;
}

void AppendZeroPadded(std::string& out, unsigned long long v, int width) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  int len = static_cast<int>(r.ptr - buf);
  if (width > len) out.append(static_cast<size_t>(width - len), '0');
  out.append(buf, r.ptr);
}

std::string ZeroPadded(unsigned long long v, int width) {
  std::string out;
  AppendZeroPadded(out, v, width);
  return out;
}

std::string FloatToStr(double v) { return FloatToStrF(v, ffGeneral, 15, 0); }

std::string FloatToStrF(double v, TFloatFormat format, int precision, int digits) {
  std::string out;
  AppendFloat(out, v, format, precision, digits);
  return out;
}

std::string FormatFloat(std::string_view format, double v) {
  if (std::isnan(v) || std::isinf(v) || format.empty()) return FloatToStr(v);
  std::vector<std::string_view> sections = SplitSections(format);
  size_t index = 0;
  bool addMinus = false;
  if (v < 0) {
    if (sections.size() >= 2 && !sections[1].empty())
      index = 1;
    else
      addMinus = true;
  }
  TFloatSection sec = AnalyseSection(sections[index]);
  // The zero section applies when the value rounds to zero in the chosen section.
  if (sections.size() >= 3 && !sections[2].empty()) {
    TDecimal d;
    ToDecimal(v, d);
    if (sec.Scientific)
      RoundDigits(d, std::max(1, sec.IntPlaces) + sec.DecMax);
    else
      RoundDigits(d, d.Exponent + sec.DecMax);
    if (d.Count == 0) {
      sec = AnalyseSection(sections[2]);
      addMinus = false;
      v = 0;
    }
  }
  std::string out;
  AppendCustomFloat(out, sec, index == 1 ? -v : v, addMinus);
  return out;
}

std::string CurrToStr(double v) {
  std::string out;
  AppendFloat(out, v, ffGeneral, 18, 0, kCurrencyDecimals);
  return out;
}

std::string CurrToStrF(double v, TFloatFormat format, int digits) {
  std::string out;
  AppendFloat(out, v, format, 18, digits, kCurrencyDecimals);
  return out;
}

std::string FormatCurr(std::string_view format, double v) { return FormatFloat(format, RoundCurrency(v)); }

std::string BoolToStr(bool v) { return v ? "True" : "False"; }

namespace {

// Integer text: optional leading blanks, optional sign, decimal digits or hexadecimal
// after "$", "x" or "0x". `maxPositive` bounds decimal values (the negative bound is one
// more); hexadecimal takes every bit pattern up to `hexMax`.
bool ParseInteger(std::string_view s, unsigned long long maxPositive, unsigned long long hexMax,
                  bool& negative, unsigned long long& magnitude, bool& hex) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
    negative = s[i] == '-';
    ++i;
  }
  hex = false;
  if (i < s.size() && (s[i] == '$' || s[i] == 'x' || s[i] == 'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  if (i >= s.size()) return false;
  unsigned long long v = 0;
  if (hex) {
    for (; i < s.size(); ++i) {
      char c = s[i];
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        return false;
      if (v > (hexMax >> 4)) return false;
      v = (v << 4) | static_cast<unsigned>(d);
    }
  } else {
    unsigned long long limit = negative ? maxPositive + 1 : maxPositive;
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (!IsDigit(c)) return false;
      unsigned d = static_cast<unsigned>(c - '0');
      if (v > (limit - d) / 10) return false;
      v = v * 10 + d;
    }
  }
  magnitude = v;
  return true;
}

}  // namespace

bool TryStrToInt(std::string_view s, int& value) {
  bool neg, hex;
  unsigned long long mag;
  if (!ParseInteger(s, INT_MAX, 0xFFFFFFFFULL, neg, mag, hex)) return false;
  uint32_t bits = static_cast<uint32_t>(mag);
  if (neg) bits = 0u - bits;
  value = static_cast<int32_t>(bits);
  return true;
}

bool TryStrToInt_(std::string_view s, int& value) { return TryStrToInt(s, value); }

bool TryStrToInt64(std::string_view s, long long& value) {
  bool neg, hex;
  unsigned long long mag;
  if (!ParseInteger(s, LLONG_MAX, ULLONG_MAX, neg, mag, hex)) return false;
  if (neg) mag = 0ULL - mag;
  value = static_cast<long long>(mag);
  return true;
}

int StrToInt(std::string_view s) {
  int v;
  return TryStrToInt(s, v) ? v : 0;
}

int StrToIntDef(std::string_view s, int def) {
  int v;
  return TryStrToInt(s, v) ? v : def;
}

long long StrToInt64(std::string_view s) {
  long long v;
  if (!TryStrToInt64(s, v)) RaiseConvert("'%s' is not a valid integer value", s);
  return v;
}

bool TryStrToFloat(std::string_view s, double& value) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == ' ') ++b;
  while (e > b && s[e - 1] == ' ') --e;
  std::string_view t = s.substr(b, e - b);
  if (t.empty()) return false;
  // Check the shape first: sign, digits, "." and digits, exponent.
  size_t i = 0;
  bool plus = false;
  if (t[i] == '+' || t[i] == '-') {
    plus = t[i] == '+';
    ++i;
  }
  int mantDigits = 0;
  while (i < t.size() && IsDigit(t[i])) ++i, ++mantDigits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && IsDigit(t[i])) ++i, ++mantDigits;
  }
  if (mantDigits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t expStart = i;
    while (i < t.size() && IsDigit(t[i])) ++i;
    if (i == expStart) return false;
  }
  if (i != t.size()) return false;
  std::string_view num = plus ? t.substr(1) : t;
  double v = 0;
  auto r = std::from_chars(num.data(), num.data() + num.size(), v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is not a number we can hold.
    bool tiny = false;
    for (size_t k = 0; k < num.size(); ++k)
      if (num[k] == 'e' || num[k] == 'E') tiny = num.size() > k + 1 && num[k + 1] == '-';
    if (!tiny) return false;
    v = 0;
  } else if (r.ec != std::errc() || r.ptr != num.data() + num.size()) {
    return false;
  }
  value = v;
  return true;
}

double StrToFloat(std::string_view s) {
  double v;
  return TryStrToFloat(s, v) ? v : 0.0;
}

bool StrToBool(std::string_view s) { return SameText(s, "True"); }

double StrToCurr(std::string_view s) {
  double v;
  if (!TryStrToFloat(s, v) || std::fabs(v) > 922337203685477.5807)
    RaiseConvert("'%s' is not a valid floating point value", s);
  return RoundCurrency(v);
}

int Truncate(double v) {
  if (!(v > -2147483649.0 && v < 2147483648.0)) return v > 0 ? INT_MAX : (v < 0 ? INT_MIN : 0);
  return static_cast<int>(v);
}

int Trunc32(double x) {
  if (!(x > -2147483649.0 && x < 2147483648.0)) return 0;  // also NaN
  return static_cast<int>(x);
}

int Ceil(double x) {
  if (!std::isfinite(x)) return 0;
  int t = Trunc32(x);
  if ((x - std::trunc(x)) > 0) {
    if (t == INT_MAX) return 0;  // the ceiling is beyond 32 bits as well
    ++t;
  }
  return t;
}

int Floor(double x) {
  double f = std::floor(x);
  if (!(f >= -2147483648.0 && f <= 2147483647.0)) return 0;
  return static_cast<int>(f);
}

double Power(double base, double exponent) { return std::pow(base, exponent); }
double Log2(double x) { return std::log2(x); }
double MaxReal(double r1, double r2) { return r1 > r2 ? r1 : r2; }
double MinReal(double r1, double r2) { return r1 >= r2 ? r2 : r1; }

long long RoundUpMemorySize(long long num) {
  if (num <= 0) return 0;
  if (num > (1LL << 62)) return num;  // no larger power of two fits
  return static_cast<long long>(std::bit_ceil(static_cast<unsigned long long>(num)));
}

bool InflateRect(TRect& rect, int dx, int dy) {
  int l, t, r, b;
  if (__builtin_sub_overflow(rect.Left, dx, &l) || __builtin_sub_overflow(rect.Top, dy, &t) ||
      __builtin_add_overflow(rect.Right, dx, &r) || __builtin_add_overflow(rect.Bottom, dy, &b))
    return false;
  rect.Left = l;
  rect.Top = t;
  rect.Right = r;
  rect.Bottom = b;
  return true;
}

// =======================================================================================
// Dates and times

namespace {

constexpr long long kMSecsPerDay = 86400000LL;
constexpr double kUnixDateDelta = 25569.0;  // 1970-01-01

constexpr int kMonthDays[2][12] = {{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
                                   {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31}};

// Splits a date-time into whole days since 1899-12-30 and milliseconds of the day. A
// negative value keeps its time of day as a positive fraction.
bool SplitDateTime(TDateTime dt, long long& days, long long& msec) {
  if (!std::isfinite(dt) || std::fabs(dt) > 3.0e6) {
    days = msec = 0;
    return false;
  }
  long long total = std::llround(dt * static_cast<double>(kMSecsPerDay));
  days = total / kMSecsPerDay;
  msec = std::llabs(total) % kMSecsPerDay;
  return true;
}

void DecodeDays(long long days, int& year, int& month, int& day) {
  long long t = static_cast<long long>(cDateDelta) + days;
  if (t <= 0) {
    year = month = day = 0;
    return;
  }
  constexpr long long D1 = 365, D4 = D1 * 4 + 1, D100 = D4 * 25 - 1, D400 = D100 * 4 + 1;
  --t;
  long long y = 1;
  y += (t / D400) * 400;
  t %= D400;
  long long i = t / D100, d = t % D100;
  if (i == 4) {
    --i;
    d += D100;
  }
  y += i * 100;
  i = d / D4;
  d %= D4;
  y += i * 4;
  i = d / D1;
  d %= D1;
  if (i == 4) {
    --i;
    d += D1;
  }
  y += i;
  const int* table = kMonthDays[IsLeapYear(static_cast<int>(y)) ? 1 : 0];
  int m = 0;
  while (m < 11 && d >= table[m]) {
    d -= table[m];
    ++m;
  }
  year = static_cast<int>(y);
  month = m + 1;
  day = static_cast<int>(d) + 1;
}

struct TDateParts {
  int Year = 0, Month = 0, Day = 0, Hour = 0, Min = 0, Sec = 0, MSec = 0, DayOfWeek = 0;
};

TDateParts DecodeAll(TDateTime dt) {
  TDateParts p;
  long long days, msec;
  SplitDateTime(dt, days, msec);
  DecodeDays(days, p.Year, p.Month, p.Day);
  p.Hour = static_cast<int>(msec / 3600000);
  p.Min = static_cast<int>(msec / 60000 % 60);
  p.Sec = static_cast<int>(msec / 1000 % 60);
  p.MSec = static_cast<int>(msec % 1000);
  p.DayOfWeek = static_cast<int>((static_cast<long long>(cDateDelta) + days) % 7) + 1;
  if (p.DayOfWeek < 1) p.DayOfWeek += 7;
  return p;
}

TDateTime CombineDateTime(TDateTime date, TDateTime time) { return date < 0 ? date - time : date + time; }

TDateTime LocalFromTimespec(time_t sec, long nsec) {
  struct tm tmv;
  if (!localtime_r(&sec, &tmv)) return 0;
  TDateTime date, time;
  if (!TryEncodeDate(tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, date)) return 0;
  TryEncodeTime(tmv.tm_hour, tmv.tm_min, std::min(tmv.tm_sec, 59), static_cast<int>(nsec / 1000000), time);
  return CombineDateTime(date, time);
}

}  // namespace

bool IsLeapYear(int year) { return (year % 4 == 0) && ((year % 100 != 0) || (year % 400 == 0)); }

int DaysInMonth(int year, int month) {
  if (month < 1 || month > 12) return 0;
  return kMonthDays[IsLeapYear(year) ? 1 : 0][month - 1];
}

bool TryEncodeDate(int year, int month, int day, TDateTime& date) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month))
    return false;
  const int* table = kMonthDays[IsLeapYear(year) ? 1 : 0];
  long long d = day;
  for (int m = 0; m < month - 1; ++m) d += table[m];
  long long i = year - 1;
  date = static_cast<double>(i * 365 + i / 4 - i / 100 + i / 400 + d - static_cast<long long>(cDateDelta));
  return true;
}

bool TryEncodeTime(int hour, int min, int sec, int msec, TDateTime& time) {
  if (hour < 0 || hour > 23 || min < 0 || min > 59 || sec < 0 || sec > 59 || msec < 0 || msec > 999) return false;
  time = static_cast<double>(((hour * 60LL + min) * 60 + sec) * 1000 + msec) / static_cast<double>(kMSecsPerDay);
  return true;
}

TDateTime EncodeDate(int year, int month, int day) {
  TDateTime d;
  if (!TryEncodeDate(year, month, day, d)) throw EConvertError("Invalid argument to date encode");
  return d;
}

TDateTime EncodeTime(int hour, int min, int sec, int msec) {
  TDateTime t;
  if (!TryEncodeTime(hour, min, sec, msec, t)) throw EConvertError("Invalid argument to time encode");
  return t;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int min, int sec, int msec) {
  return CombineDateTime(EncodeDate(year, month, day), EncodeTime(hour, min, sec, msec));
}

void DecodeDate(TDateTime date, int& year, int& month, int& day) {
  long long days, msec;
  SplitDateTime(date, days, msec);
  DecodeDays(days, year, month, day);
}

void DecodeTime(TDateTime time, int& hour, int& min, int& sec, int& msec) {
  TDateParts p = DecodeAll(time);
  hour = p.Hour;
  min = p.Min;
  sec = p.Sec;
  msec = p.MSec;
}

void DecodeDateTime(TDateTime dt, int& year, int& month, int& day, int& hour, int& min, int& sec, int& msec) {
  TDateParts p = DecodeAll(dt);
  year = p.Year;
  month = p.Month;
  day = p.Day;
  hour = p.Hour;
  min = p.Min;
  sec = p.Sec;
  msec = p.MSec;
}

int DayOfWeek(TDateTime date) { return DecodeAll(date).DayOfWeek; }

TDateTime Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return LocalFromTimespec(ts.tv_sec, ts.tv_nsec);
}

TDateTime Date() { return std::trunc(Now()); }

TDateTime Time() {
  TDateTime n = Now();
  return n - std::trunc(n);
}

TDateTime Now_() { return Now(); }

TDateTime UTCNow() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  long long ms = static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  return kUnixDateDelta + static_cast<double>(ms) / static_cast<double>(kMSecsPerDay);
}

int TimeZoneBias() {
  time_t now = ::time(nullptr);
  struct tm tmv;
  if (!localtime_r(&now, &tmv)) return 0;
  return static_cast<int>(tmv.tm_gmtoff / 60);
}

TDateTime UnixTimeToDateTime(double unixSeconds) {
  double ms = std::round(unixSeconds * 1000.0);
  return kUnixDateDelta + ms / static_cast<double>(kMSecsPerDay);
}

double DateTimeToUnixTime(TDateTime dt) {
  double ms = std::round((dt - kUnixDateDelta) * static_cast<double>(kMSecsPerDay));
  return ms / 1000.0;
}

// ---------------------------------------------------------------------------------------
// Date formatting

namespace {

void AppendDateFormat(std::string& out, std::string_view format, TDateTime dt, const TDateParts& parts,
                      int nesting) {
  const TFormatSettings& fs = FormatSettings();
  const char* p = format.data();
  const char* const end = p + format.size();
  char lastToken = ' ';
  bool use12Hour = false;
  // The format from `q` on.
  auto from = [end](const char* q) { return std::string_view(q, static_cast<size_t>(end - q)); };
  while (p < end) {
    const char start = *p++;
    char token = AsciiUpper(start);
    if (token >= 'A' && token <= 'Z') {
      if (token == 'M' && lastToken == 'H') token = 'N';
      lastToken = token;
    }
    auto count = [&]() {
      int n = 1;
      while (p < end && *p == start) {
        ++p;
        ++n;
      }
      return n;
    };
    switch (token) {
      case 'Y': {
        int n = count();
        if (n <= 2)
          AppendZeroPadded(out, static_cast<unsigned>(parts.Year % 100), 2);
        else
          AppendZeroPadded(out, static_cast<unsigned>(parts.Year), 4);
        break;
      }
      case 'M': {
        int n = count();
        if (parts.Month < 1) {
          if (n <= 2) AppendZeroPadded(out, 0, n);
          break;
        }
        if (n <= 2)
          AppendZeroPadded(out, static_cast<unsigned>(parts.Month), n);
        else if (n == 3)
          out += fs.ShortMonthNames[parts.Month - 1];
        else
          out += fs.LongMonthNames[parts.Month - 1];
        break;
      }
      case 'D': {
        int n = count();
        if (n <= 2)
          AppendZeroPadded(out, static_cast<unsigned>(parts.Day), n);
        else if (n == 3)
          out += fs.ShortDayNames[parts.DayOfWeek - 1];
        else if (n == 4)
          out += fs.LongDayNames[parts.DayOfWeek - 1];
        else if (nesting < 2)
          AppendDateFormat(out, n == 5 ? fs.ShortDateFormat : fs.LongDateFormat, dt, parts, nesting + 1);
        break;
      }
      case 'H': {
        int n = count();
        // A following AM/PM marker (outside quotes, before the next hour) selects the
        // 12-hour clock.
        bool inQuotes = false;
        for (const char* q = p; q < end; ++q) {
          char c = *q;
          if (c == '\'' || c == '"') {
            inQuotes = !inQuotes;
          } else if (!inQuotes && (c == 'A' || c == 'a')) {
            if (StartsText(from(q), "AM/PM") || StartsText(from(q), "A/P") || StartsText(from(q), "AMPM"))
              use12Hour = true;
            break;
          } else if (!inQuotes && (c == 'H' || c == 'h')) {
            break;
          }
        }
        int h = parts.Hour;
        if (use12Hour) {
          if (h == 0)
            h = 12;
          else if (h > 12)
            h -= 12;
        }
        AppendZeroPadded(out, static_cast<unsigned>(h), std::min(n, 2));
        break;
      }
      case 'N':
        AppendZeroPadded(out, static_cast<unsigned>(parts.Min), std::min(count(), 2));
        break;
      case 'S':
        AppendZeroPadded(out, static_cast<unsigned>(parts.Sec), std::min(count(), 2));
        break;
      case 'Z':
        AppendZeroPadded(out, static_cast<unsigned>(parts.MSec), std::min(count(), 3));
        break;
      case 'T': {
        int n = count();
        if (nesting < 2) AppendDateFormat(out, n == 1 ? fs.ShortTimeFormat : fs.LongTimeFormat, dt, parts, nesting + 1);
        break;
      }
      case 'A': {
        const char* q = p - 1;
        if (StartsText(from(q), "AM/PM")) {
          out.append(parts.Hour >= 12 ? q + 3 : q, 2);
          p += 4;
          use12Hour = true;
        } else if (StartsText(from(q), "A/P")) {
          out.append(parts.Hour >= 12 ? q + 2 : q, 1);
          p += 2;
          use12Hour = true;
        } else if (StartsText(from(q), "AMPM")) {
          out += parts.Hour < 12 ? fs.TimeAMString : fs.TimePMString;
          p += 3;
          use12Hour = true;
        } else if (StartsText(from(q), "AAAA")) {
          out += fs.LongDayNames[parts.DayOfWeek - 1];
          p += 3;
        } else if (StartsText(from(q), "AAA")) {
          out += fs.ShortDayNames[parts.DayOfWeek - 1];
          p += 2;
        } else {
          out += start;
        }
        break;
      }
      case 'C': {
        count();
        if (nesting < 2) {
          AppendDateFormat(out, fs.ShortDateFormat, dt, parts, nesting + 1);
          if (parts.Hour != 0 || parts.Min != 0 || parts.Sec != 0 || parts.MSec != 0) {
            out += ' ';
            AppendDateFormat(out, fs.LongTimeFormat, dt, parts, nesting + 1);
          }
        }
        break;
      }
      case '/':
        out += fs.DateSeparator;
        break;
      case ':':
        out += fs.TimeSeparator;
        break;
      case '\'':
      case '"': {
        const char* q = p;
        while (p < end && *p != start) ++p;
        out.append(q, p);
        if (p < end) ++p;
        break;
      }
      default:
        out += start;
        break;
    }
  }
}

}  // namespace

void DateTimeToString(std::string& result, std::string_view format, TDateTime dt, int timeZoneOffset) {
  TDateTime value = dt - timeZoneOffset / 1440.0;
  TDateParts parts = DecodeAll(value);
  result.clear();
  result.reserve(format.size() + 16);
  AppendDateFormat(result, format.empty() ? std::string_view("c") : format, value, parts, 0);
}

std::string FormatDateTime(std::string_view format, TDateTime dt, int timeZoneOffset) {
  std::string r;
  DateTimeToString(r, format, dt, timeZoneOffset);
  return r;
}

std::string DateTimeToStr(TDateTime dt, int timeZoneOffset) { return FormatDateTime("c", dt, timeZoneOffset); }

std::string TimeToStr(TDateTime t, int timeZoneOffset) {
  return FormatDateTime(FormatSettings().LongTimeFormat, t, timeZoneOffset);
}

std::string DateToStr(TDateTime d) { return FormatDateTime(FormatSettings().ShortDateFormat, d, 0); }

std::string TimeToLongTimeString(TDateTime t) { return FormatDateTime(FormatSettings().LongTimeFormat, t, 0); }

// ---------------------------------------------------------------------------------------
// Date parsing

namespace {

struct TScanner {
  std::string_view S;
  size_t Pos = 0;

  void SkipBlanks() {
    while (Pos < S.size() && S[Pos] == ' ') ++Pos;
  }
  bool AtEnd() const { return Pos >= S.size(); }
  // Up to `maxDigits` digits; answers the number of digits read.
  int Number(int& value, int maxDigits = 4) {
    SkipBlanks();
    int n = 0;
    value = 0;
    while (Pos < S.size() && IsDigit(S[Pos]) && n < maxDigits) {
      value = value * 10 + (S[Pos] - '0');
      ++Pos;
      ++n;
    }
    return n;
  }
  bool Char(char c) {
    SkipBlanks();
    if (Pos < S.size() && S[Pos] == c) {
      ++Pos;
      return true;
    }
    return false;
  }
  bool Word(std::string_view w) {
    SkipBlanks();
    if (S.size() - Pos >= w.size() && SameText(S.substr(Pos, w.size()), w)) {
      Pos += w.size();
      return true;
    }
    return false;
  }
};

int ExpandTwoDigitYear(int y) {
  time_t now = ::time(nullptr);
  struct tm tmv;
  localtime_r(&now, &tmv);
  int current = tmv.tm_year + 1900 - 50;
  int century = current - current % 100;
  y += century;
  if (y < current) y += 100;
  return y;
}

// Short date "dd/mm/yyyy" (day and month one or two digits; a year of one or two digits
// is taken in the 50-year window around today; without a year the current one).
bool ScanDate(TScanner& sc, TDateTime& date) {
  const char sep = FormatSettings().DateSeparator;
  int d, m, y = 0, yDigits = 0;
  if (sc.Number(d, 2) == 0 || !sc.Char(sep) || sc.Number(m, 2) == 0) return false;
  size_t save = sc.Pos;
  if (sc.Char(sep)) {
    yDigits = sc.Number(y, 4);
    if (yDigits == 0) return false;
  } else {
    sc.Pos = save;
  }
  if (yDigits == 0) {
    time_t now = ::time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    y = tmv.tm_year + 1900;
  } else if (yDigits <= 2) {
    y = ExpandTwoDigitYear(y);
  }
  return TryEncodeDate(y, m, d, date);
}

// Time "hh:nn[:ss[.zzz]]" with an optional AM or PM after (or before) it.
bool ScanTime(TScanner& sc, TDateTime& time) {
  const TFormatSettings& fs = FormatSettings();
  int ampm = -1;  // -1 none, 0 AM, 1 PM
  if (sc.Word(fs.TimeAMString))
    ampm = 0;
  else if (sc.Word(fs.TimePMString))
    ampm = 1;
  int h, n, s = 0, ms = 0;
  if (sc.Number(h, 2) == 0 || !sc.Char(fs.TimeSeparator) || sc.Number(n, 2) == 0) return false;
  size_t save = sc.Pos;
  if (sc.Char(fs.TimeSeparator)) {
    if (sc.Number(s, 2) == 0) return false;
    save = sc.Pos;
    if (sc.Char(fs.DecimalSeparator)) {
      if (sc.Number(ms, 3) == 0) return false;
    } else {
      sc.Pos = save;
    }
  } else {
    sc.Pos = save;
  }
  if (ampm < 0) {
    if (sc.Word(fs.TimeAMString))
      ampm = 0;
    else if (sc.Word(fs.TimePMString))
      ampm = 1;
  }
  if (ampm >= 0) {
    if (h < 1 || h > 12) return false;
    if (h == 12) h = 0;
    if (ampm == 1) h += 12;
  }
  sc.SkipBlanks();
  return TryEncodeTime(h, n, s, ms, time);
}

bool TryParseTime(std::string_view s, TDateTime& value) {
  TScanner sc{s};
  TDateTime t;
  if (!ScanTime(sc, t)) return false;
  sc.SkipBlanks();
  if (!sc.AtEnd()) return false;
  value = t;
  return true;
}

bool TryParseDate(std::string_view s, TDateTime& value) {
  TScanner sc{s};
  TDateTime d;
  if (!ScanDate(sc, d)) return false;
  sc.SkipBlanks();
  if (!sc.AtEnd()) return false;
  value = d;
  return true;
}

bool TryParseDateTime(std::string_view s, TDateTime& value) {
  TScanner sc{s};
  TDateTime d, t = 0;
  if (ScanDate(sc, d)) {
    sc.SkipBlanks();
    if (!sc.AtEnd()) {
      if (sc.Pos == 0 || sc.S[sc.Pos - 1] != ' ') return false;  // the time follows a blank
      if (!ScanTime(sc, t)) return false;
      sc.SkipBlanks();
      if (!sc.AtEnd()) return false;
    }
    value = CombineDateTime(d, t);
    return true;
  }
  return TryParseTime(s, value);
}

inline bool IsRfc822(std::string_view s) {
  return s.find("GMT") != std::string_view::npos && s.find(',') != std::string_view::npos;
}

}  // namespace

int GetMonthNumber(std::string_view s) {
  for (int i = 0; i < 12; ++i)
    if (SameText(s, cMonthNames[i])) return i + 1;
  return 0;
}

TDateTime RFC822StrToDateTime(std::string_view s) {
  std::string_view t = s;
  size_t gmt = t.find("GMT");
  if (gmt != std::string_view::npos) t = t.substr(0, gmt);
  size_t comma = t.find(',');
  if (comma != std::string_view::npos) t = t.substr(comma + 1);
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  auto word = [&t]() {
    size_t b = t.find(' ');
    std::string_view w = t.substr(0, b);
    t = b == std::string_view::npos ? std::string_view() : t.substr(b + 1);
    return w;
  };
  int day = StrToInt(word());
  int month = GetMonthNumber(word());
  int year = StrToInt(word());
  TDateTime date = EncodeDate(year, month, day);
  return date + StrToTime(t, 0);
}

TDateTime StrToDateTime(std::string_view s, int timeZoneOffset) {
  TDateTime v;
  if (IsRfc822(s)) {
    v = RFC822StrToDateTime(s);
  } else if (!TryParseDateTime(s, v)) {
    RaiseConvert("'%s' is not a valid date and time", s);
  }
  return v + timeZoneOffset / 1440.0;
}

TDateTime StrToTime(std::string_view s, int timeZoneOffset) {
  TDateTime v;
  if (!TryParseTime(s, v)) RaiseConvert("'%s' is not a valid time", s);
  return v + timeZoneOffset / 1440.0;
}

TDateTime StrToDate(std::string_view s) {
  TDateTime v;
  if (!TryParseDate(s, v)) RaiseConvert("'%s' is not a valid date", s);
  return v;
}

bool TryStrToDateTime(std::string_view s, TDateTime& value) {
  if (IsRfc822(s)) {
    try {
      value = RFC822StrToDateTime(s);
      return true;
    } catch (const EConvertError&) {
      return false;
    }
  }
  return TryParseDateTime(s, value);
}

// =======================================================================================
// Files and paths

bool FileExists(const std::string& fileName) {
  struct stat st;
  return !fileName.empty() && ::stat(fileName.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool FolderExists(const std::string& dir) {
  struct stat st;
  return !dir.empty() && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& dir) { return FolderExists(dir); }

bool DeleteFile(const std::string& fileName) { return !fileName.empty() && ::unlink(fileName.c_str()) == 0; }

bool RenameFile(const std::string& oldName, const std::string& newName) {
  if (oldName.empty() || newName.empty()) return false;
  // An existing target is never overwritten.
  if (::renameat2(AT_FDCWD, oldName.c_str(), AT_FDCWD, newName.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without the no-replace flag: link and unlink keeps the same guarantee
  // for files.
  if (::link(oldName.c_str(), newName.c_str()) == 0) {
    ::unlink(oldName.c_str());
    return true;
  }
  struct stat st;
  if (errno == EEXIST || ::lstat(newName.c_str(), &st) == 0) return false;
  return ::rename(oldName.c_str(), newName.c_str()) == 0;
}

bool CreateFolder(const std::string& dir) { return !dir.empty() && ::mkdir(dir.c_str(), 0777) == 0; }

bool DeleteFolder(const std::string& dir) { return !dir.empty() && ::rmdir(dir.c_str()) == 0; }

bool ForceDirectories(const std::string& dir) {
  if (dir.empty()) throw EInOutError("Cannot create empty directory", 3);
  std::string d = ExcludeTrailingPathDelimiter(dir);
  if (d.empty() || FolderExists(d)) return true;  // "/" itself
  std::string parent = ExtractFileDir(d);
  if (!parent.empty() && parent != d && !ForceDirectories(parent)) return false;
  if (::mkdir(d.c_str(), 0777) == 0) return true;
  return FolderExists(d);  // made meanwhile by someone else
}

namespace {
inline size_t LastDelimiter(std::string_view s) { return s.rfind(PathDelim); }
}  // namespace

std::string ChangeFileExt(std::string_view fileName, std::string_view ext) {
  size_t at = fileName.find_last_of("./");
  std::string r;
  if (at != std::string_view::npos && fileName[at] == '.')
    r.assign(fileName.substr(0, at));
  else
    r.assign(fileName);
  r.append(ext);
  return r;
}

std::string ExtractFilePath(std::string_view fileName) {
  size_t at = LastDelimiter(fileName);
  return at == std::string_view::npos ? std::string() : std::string(fileName.substr(0, at + 1));
}

std::string ExtractFileDir(std::string_view fileName) {
  size_t at = LastDelimiter(fileName);
  if (at == std::string_view::npos) return std::string();
  // Keep the delimiter when it is the root or follows another delimiter.
  if (at > 0 && fileName[at - 1] != PathDelim) return std::string(fileName.substr(0, at));
  return std::string(fileName.substr(0, at + 1));
}

std::string ExtractFileName(std::string_view fileName) {
  size_t at = LastDelimiter(fileName);
  return std::string(at == std::string_view::npos ? fileName : fileName.substr(at + 1));
}

std::string ExtractFileExt(std::string_view fileName) {
  size_t at = fileName.find_last_of("./");
  if (at != std::string_view::npos && fileName[at] == '.') return std::string(fileName.substr(at));
  return std::string();
}

std::string ExtractFileDrive(std::string_view) { return std::string(); }

std::string ExtractFileNameWithoutExt(std::string_view fileName) {
  size_t slash = LastDelimiter(fileName);
  std::string_view name = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
  size_t dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

std::string ExtractRelativePath(std::string_view baseName, std::string_view destName) {
  std::string basePath = ExtractFilePath(baseName);
  std::string destPath = ExtractFilePath(destName);
  auto split = [](std::string_view p) {
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < p.size()) {
      size_t j = p.find(PathDelim, i);
      if (j == std::string_view::npos) j = p.size();
      if (j > i) parts.push_back(p.substr(i, j - i));
      i = j + 1;
    }
    return parts;
  };
  std::vector<std::string_view> b = split(basePath), d = split(destPath);
  size_t common = 0;
  while (common < b.size() && common < d.size() && b[common] == d[common]) ++common;
  std::string r;
  for (size_t i = common; i < b.size(); ++i) r += "../";
  for (size_t i = common; i < d.size(); ++i) {
    r.append(d[i]);
    r += PathDelim;
  }
  r += ExtractFileName(destName);
  return r;
}

std::string IncludeTrailingPathDelimiter(std::string_view s) {
  std::string r(s);
  if (r.empty() || r.back() != PathDelim) r += PathDelim;
  return r;
}

std::string ExcludeTrailingPathDelimiter(std::string_view s) {
  if (!s.empty() && s.back() == PathDelim) s.remove_suffix(1);
  return std::string(s);
}

std::string IncludeTrailingBackslash(std::string_view s) { return IncludeTrailingPathDelimiter(s); }
std::string ExcludeTrailingBackslash(std::string_view s) { return ExcludeTrailingPathDelimiter(s); }

std::string GetCurrentDir() {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) {
      buf.resize(std::strlen(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE || buf.size() > (1u << 20)) return std::string();
    buf.resize(buf.size() * 2);
  }
}

std::string ExpandFileName(std::string_view fileName) {
  if (fileName.empty()) return std::string();
  std::string full;
  if (fileName.front() != PathDelim) {
    full = IncludeTrailingPathDelimiter(GetCurrentDir());
    full.append(fileName);
  } else {
    full.assign(fileName);
  }
  bool trailing = full.size() > 1 && full.back() == PathDelim;
  std::vector<std::string_view> parts;
  std::string_view v(full);
  size_t i = 0;
  while (i < v.size()) {
    size_t j = v.find(PathDelim, i);
    if (j == std::string_view::npos) j = v.size();
    std::string_view part = v.substr(i, j - i);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string r;
  for (auto part : parts) {
    r += PathDelim;
    r.append(part);
  }
  if (r.empty() || trailing) r += PathDelim;
  return r;
}

bool PathIsRelative(std::string_view p) { return p.empty() || p.front() != PathDelim; }

namespace {
std::string JoinPath(std::string_view a, std::string_view b) {
  std::string r(a);
  if (!r.empty() && r.back() != PathDelim) r += PathDelim;
  r.append(b);
  return r;
}
}  // namespace

std::string ConvertPathToAbsolute(std::string_view base, std::string_view path) {
  if (path.empty()) return std::string(base);
  if (!PathIsRelative(path)) return std::string(path);
  if (path.substr(0, 2) == "./") return JoinPath(base, path.substr(2));
  if (path.substr(0, 3) == "../") {
    std::string root = ExcludeTrailingPathDelimiter(base);
    if (root.empty() && !base.empty()) root = "/";
    while (path.substr(0, 3) == "../") {
      path.remove_prefix(3);
      root = ExtractFileDir(root);
    }
    // The root directory keeps its "/".
    if (root.size() > 1 && root.back() == PathDelim) root.pop_back();
    return JoinPath(root, path);
  }
  return JoinPath(base, path);
}

// ---------------------------------------------------------------------------------------
// File times

int GetFileDate(const std::string& fileName) {
  int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  int rc = ::fstat(fd, &st);
  ::close(fd);
  if (rc != 0 || S_ISDIR(st.st_mode)) return -1;
  struct tm tmv;
  time_t t = st.st_mtim.tv_sec;
  if (!localtime_r(&t, &tmv)) return -1;
  int year = tmv.tm_year + 1900;
  if (year < 1980 || year > 2107) return -1;
  unsigned dosDate = (static_cast<unsigned>(year - 1980) << 9) | (static_cast<unsigned>(tmv.tm_mon + 1) << 5) |
                     static_cast<unsigned>(tmv.tm_mday);
  unsigned dosTime = (static_cast<unsigned>(tmv.tm_hour) << 11) | (static_cast<unsigned>(tmv.tm_min) << 5) |
                     static_cast<unsigned>(std::min(tmv.tm_sec, 59) / 2);
  return static_cast<int>((dosDate << 16) | dosTime);
}

TDateTime GetFileModificationTimestamp(const std::string& fileName) {
  struct stat st;
  if (fileName.empty() || ::stat(fileName.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return 0;
  long long ms = static_cast<long long>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return kUnixDateDelta + static_cast<double>(ms) / static_cast<double>(kMSecsPerDay);
}

TDateTime GetFileAge(const std::string& fileName) {
  struct stat st;
  if (fileName.empty() || ::stat(fileName.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return 0;
  return LocalFromTimespec(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

bool SetFileModificationTime(const std::string& fileName, TDateTime localTime) {
  TDateParts p = DecodeAll(localTime);
  if (p.Year < 1) return false;
  struct tm tmv {};
  tmv.tm_year = p.Year - 1900;
  tmv.tm_mon = p.Month - 1;
  tmv.tm_mday = p.Day;
  tmv.tm_hour = p.Hour;
  tmv.tm_min = p.Min;
  tmv.tm_sec = p.Sec;
  tmv.tm_isdst = -1;
  time_t t = ::mktime(&tmv);
  if (t == static_cast<time_t>(-1) && errno == EOVERFLOW) return false;
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = t;
  times[1].tv_nsec = static_cast<long>(p.MSec) * 1000000;
  return ::utimensat(AT_FDCWD, fileName.c_str(), times, 0) == 0;
}

// =======================================================================================
// Character sets

namespace {

struct TCharsetRow {
  const char* Name;
  int CodePage;
};

constexpr TCharsetRow kCharset2CodePage[] = {
    {"ISO-8859-1", 28591}, {"WINDOWS-1252", 1252}, {"WINDOWS-1251", 1251}, {"US-ASCII", 20127},
    {"ISO8859_1", 28591},  {"ISO8859_2", 28592},   {"ISO8859_3", 28593},   {"ISO8859_4", 28594},
    {"ISO8859_5", 28595},  {"ISO8859_6", 28596},   {"ISO8859_7", 28597},   {"ISO8859_8", 28598},
    {"ISO8859_9", 28599},  {"ISO8859_13", 28603},  {"WIN1250", 1250},      {"WIN1251", 1251},
    {"WIN1252", 1252},     {"WIN1253", 1253},      {"WIN1254", 1254},      {"WIN1255", 1255},
    {"WIN1256", 1256},     {"WIN1257", 1257},      {"WIN1258", 1258},
};

constexpr const char* kWideName = std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";

// Conversion descriptors are costly to open: every thread keeps the few it used last.
class TIconvCache {
 public:
  ~TIconvCache() {
    for (auto& e : FEntries) iconv_close(e.Cd);
  }
  // A descriptor from `codePage` to UTF-16 (toWide) or back; (iconv_t)-1 when unknown.
  iconv_t Get(int codePage, bool toWide) {
    for (size_t i = 0; i < FEntries.size(); ++i) {
      if (FEntries[i].CodePage == codePage && FEntries[i].ToWide == toWide) {
        iconv_t cd = FEntries[i].Cd;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        return cd;
      }
    }
    std::string name = CodePageToIconvName(codePage);
    iconv_t cd;
    if (toWide) {
      cd = iconv_open(kWideName, name.c_str());
    } else {
      std::string target = name + "//TRANSLIT";
      cd = iconv_open(target.c_str(), kWideName);
    }
    if (cd == reinterpret_cast<iconv_t>(-1)) return cd;
    if (FEntries.size() >= 8) {
      iconv_close(FEntries.front().Cd);
      FEntries.erase(FEntries.begin());
    }
    FEntries.push_back({codePage, toWide, cd});
    return cd;
  }

 private:
  struct TEntry {
    int CodePage;
    bool ToWide;
    iconv_t Cd;
  };
  std::vector<TEntry> FEntries;
};

TIconvCache& ThreadIconv() {
  thread_local TIconvCache cache;
  return cache;
}

inline int NormaliseCodePage(int codePage) { return codePage == 0 ? CP_UTF8 : codePage; }

}  // namespace

int GetCharsetCodepage(std::string_view charset) {
  std::string upper = UpperCase(charset);
  for (const auto& row : kCharset2CodePage)
    if (upper == row.Name) return row.CodePage;
  int cp = StrToIntDef(charset, 0);
  return cp == 0 ? CP_UTF8 : cp;
}

std::string CodePageToIconvName(int codePage) {
  switch (codePage) {
    case 0:
    case CP_UTF8:
      return "UTF-8";
    case 20127:
      return "ASCII";
    case 1200:
      return "UTF-16LE";
    case 1201:
      return "UTF-16BE";
    case 12000:
      return "UTF-32LE";
    case 12001:
      return "UTF-32BE";
    case 20866:
      return "KOI8-R";
    case 21866:
      return "KOI8-U";
    case 28603:
      return "ISO-8859-13";
    case 28605:
      return "ISO-8859-15";
    case 50220:
      return "ISO-2022-JP";
    case 51932:
      return "EUC-JP";
    case 51949:
      return "EUC-KR";
    case 54936:
      return "GB18030";
    case 936:
      return "GBK";
    case 950:
      return "BIG5";
    case 10000:
      return "MACINTOSH";
    default:
      break;
  }
  if (codePage >= 1250 && codePage <= 1258) return "WINDOWS-" + std::to_string(codePage);
  if (codePage >= 28591 && codePage <= 28599) return "ISO-8859-" + std::to_string(codePage - 28590);
  return "CP" + std::to_string(codePage);
}

std::u16string AnsiToWideString(std::string_view s, int codePage) {
  codePage = NormaliseCodePage(codePage);
  if (s.empty()) return std::u16string();
  if (codePage == CP_UTF8) return Utf8ToWideString(s);
  if (codePage == 28591) {
    std::u16string w(s.size(), u'\0');
    for (size_t i = 0; i < s.size(); ++i) w[i] = static_cast<unsigned char>(s[i]);
    return w;
  }
  iconv_t cd = ThreadIconv().Get(codePage, true);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::u16string();
  std::u16string w;
  w.resize(s.size() + 4);
  char* in = const_cast<char*>(s.data());
  size_t inLeft = s.size();
  size_t written = 0;
  while (inLeft > 0) {
    char* out = reinterpret_cast<char*>(w.data() + written);
    size_t outLeft = (w.size() - written) * sizeof(char16_t);
    size_t rc = iconv(cd, &in, &inLeft, &out, &outLeft);
    written = (reinterpret_cast<char16_t*>(out) - w.data());
    if (rc != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      w.resize(w.size() * 2 + 8);
    } else if (errno == EILSEQ || errno == EINVAL) {
      // A byte with no character in this code page: the replacement character.
      if (written + 1 > w.size()) w.resize(w.size() * 2 + 8);
      w[written++] = 0xFFFD;
      ++in;
      --inLeft;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    } else {
      return std::u16string();
    }
  }
  // Stateful decoders (Vietnamese, for one) hold back the last character until flushed.
  for (;;) {
    if (w.size() - written < 4) w.resize(w.size() + 8);
    char* out = reinterpret_cast<char*>(w.data() + written);
    size_t outLeft = (w.size() - written) * sizeof(char16_t);
    size_t rc = iconv(cd, nullptr, nullptr, &out, &outLeft);
    written = (reinterpret_cast<char16_t*>(out) - w.data());
    if (rc != static_cast<size_t>(-1) || errno != E2BIG) break;
    w.resize(w.size() * 2);
  }
  w.resize(written);
  return w;
}

std::string WideToAnsiString(std::u16string_view s, int codePage) {
  codePage = NormaliseCodePage(codePage);
  if (s.empty()) return std::string();
  if (codePage == CP_UTF8) return WideStringToUtf8(s);
  if (codePage == 28591) {
    std::string r(s.size(), '\0');
    for (size_t i = 0; i < s.size(); ++i) r[i] = s[i] <= 0xFF ? static_cast<char>(s[i]) : '?';
    return r;
  }
  iconv_t cd = ThreadIconv().Get(codePage, false);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string();
  std::string r;
  r.resize(s.size() * 2 + 8);
  char* in = reinterpret_cast<char*>(const_cast<char16_t*>(s.data()));
  size_t inLeft = s.size() * sizeof(char16_t);
  size_t written = 0;
  while (inLeft > 0) {
    char* out = r.data() + written;
    size_t outLeft = r.size() - written;
    size_t rc = iconv(cd, &in, &inLeft, &out, &outLeft);
    written = static_cast<size_t>(out - r.data());
    if (rc != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      r.resize(r.size() * 2 + 8);
    } else if (errno == EILSEQ || errno == EINVAL) {
      // Not representable even approximately (a lone surrogate, for one): "?".
      if (written + 1 > r.size()) r.resize(r.size() * 2 + 8);
      r[written++] = '?';
      size_t skip = std::min(inLeft, sizeof(char16_t));
      in += skip;
      inLeft -= skip;
    } else {
      return std::string();
    }
  }
  // Stateful encoders write their closing shift sequence on the flush.
  for (;;) {
    if (r.size() - written < 8) r.resize(r.size() + 16);
    char* out = r.data() + written;
    size_t outLeft = r.size() - written;
    size_t rc = iconv(cd, nullptr, nullptr, &out, &outLeft);
    written = static_cast<size_t>(out - r.data());
    if (rc != static_cast<size_t>(-1) || errno != E2BIG) break;
    r.resize(r.size() * 2);
  }
  r.resize(written);
  return r;
}

std::u16string AnsiStringToWideString(std::string_view s, std::string_view charset, bool strict) {
  if (s.empty()) return std::u16string();
  int cp = GetCharsetCodepage(charset);
  if (cp == CP_UTF8) {
    std::u16string w = Utf8ToWideString(s);
    if (w.empty() && !strict) {
      w.resize(s.size());
      for (size_t i = 0; i < s.size(); ++i) w[i] = static_cast<unsigned char>(s[i]);
    }
    return w;
  }
  return AnsiToWideString(s, cp);
}

std::string WideStringToAnsiString(std::u16string_view s, std::string_view charset) {
  if (s.empty()) return std::string();
  int cp = GetCharsetCodepage(charset);
  if (cp == CP_UTF8) return WideStringToUtf8(s);
  return WideToAnsiString(s, cp);
}

std::string UTF8StringToLatinString(std::string_view s, std::string_view charset) {
  return WideStringToAnsiString(Utf8ToWideString(s), charset);
}

std::string LatinStringToUTF8String(std::string_view s, std::string_view charset) {
  return WideStringToUtf8(AnsiStringToWideString(s, charset, false));
}

// ---------------------------------------------------------------------------------------
// UTF-8 <-> UTF-16

void AppendUtf8(std::string& out, char32_t cp) {
  char buf[4];
  char* p = buf;
  PutUtf8(p, cp);
  out.append(buf, p);
}

std::string_view CutUtf8Text(std::string_view AText, size_t AMaxBytes) {
  if (AText.size() <= AMaxBytes) return AText;
  size_t n = AMaxBytes;
  // AText[n] is the first byte left out; while it continues a character, leave out its start
  // too (a character has at most three continuation bytes).
  while (n > 0 && AMaxBytes - n < 3 && (static_cast<unsigned char>(AText[n]) & 0xC0) == 0x80) --n;
  return AText.substr(0, n);
}

void AppendCutMarker(std::string& out, size_t ALeftOut) {
  out.append("...[cut ").append(std::to_string(ALeftOut)).append(" bytes]");
}

std::string WideStringToUtf8(std::u16string_view s) {
  // Three bytes a unit at the most: a pair of units makes four.
  std::string out;
  out.resize(s.size() * 3);
  char* p = out.data();
  const size_t n = s.size();
  for (size_t i = 0; i < n; ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDFFF) {
      if (c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
        ++i;
      } else {
        c = 0xFFFD;  // a lone surrogate has no UTF-8 form
      }
    }
    PutUtf8(p, c);
  }
  out.resize(static_cast<size_t>(p - out.data()));
  return out;
}

std::u16string Utf8ToWideString(std::string_view s) {
  std::u16string out;
  out.resize(s.size());
  char16_t* q = out.data();
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      *q++ = b;
      ++i;
      continue;
    }
    char32_t cp;
    int len = DecodeOne(s, i, cp);
    if (len == 0) return std::u16string();
    i += static_cast<size_t>(len);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      *q++ = static_cast<char16_t>(0xD800 + (cp >> 10));
      *q++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      *q++ = static_cast<char16_t>(cp);
    }
  }
  out.resize(static_cast<size_t>(q - out.data()));
  return out;
}

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    int len = DecodeOne(s, i, cp);
    if (len == 0) return false;
    i += static_cast<size_t>(len);
  }
  return true;
}

}  // namespace quarn
