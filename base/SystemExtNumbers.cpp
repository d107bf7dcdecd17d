// Runtime extensions: floating-point text, format and numbers.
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

#include "base/SystemExtHelpers.h"

namespace quarn {

// Floating-point text

namespace {

// A finite double as decimal digits: value = 0.d1d2d3... * 10^Exponent.
struct TDecimal {
  // Digits are ASCII characters without a terminator, and only the first Count are set. ToDecimal
  // writes at most 17 before it strips zeros, so the array has room to spare.
  char Digits[24];
  int Count = 0;  // significant digits, no trailing zeros; 0 for zero
  // Places the decimal point relative to the first digit: 123.45 is digits 12345 with Exponent 3,
  // and 0.05 is digit 5 with Exponent -1. The number of digits kept for n decimals is therefore
  // Exponent + n.
  int Exponent = 0;
  bool Negative = false;
};

// Needs a finite value, so callers deal with NaN and infinities first. Every later rounding step
// works on these decimal digits and not on the binary value.
void ToDecimal(double v, TDecimal& d) {
  d.Negative = std::signbit(v);
  double a = std::fabs(v);
  d.Count = 0;
  d.Exponent = 0;
  // Zero leaves Count at 0, but Negative is still set for -0.0. Code that writes a minus sign
  // therefore has to look at Count as well.
  if (a == 0) return;
  char buf[40];
  // A precision of 16 after the point gives 17 significant digits, enough to tell any two doubles
  // apart. 0.1 thus arrives as 1.0000000000000001e-01 and becomes a plain 1 only once a caller
  // rounds it.
  auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific, 16);
  // "d.dddddddddddddddde+XX"
  const char* p = buf;
  d.Digits[d.Count++] = *p++;
  if (*p == '.') ++p;
  while (p < r.ptr && *p != 'e') d.Digits[d.Count++] = *p++;
  int e = 0;
  if (p < r.ptr) {
    ++p;
    // from_chars refuses a leading plus sign, so that is stepped over; a minus sign is left for it
    // to read.
    std::from_chars(*p == '+' ? p + 1 : p, r.ptr, e);
  }
  // Moves the point from behind the first digit to in front of it: 123.45 is printed as
  // 1.2345e+02, which gives Exponent 3.
  d.Exponent = e + 1;
  while (d.Count > 0 && d.Digits[d.Count - 1] == '0') --d.Count;
}

// Keeps the first `keep` significant digits, rounding half away from zero.
void RoundDigits(TDecimal& d, int keep) {
  if (keep >= d.Count) return;
  // A negative count means the value lies wholly below half of the last wanted place: 0.004 to one
  // decimal asks for -2 + 1 = -1 digits and becomes zero. A count of exactly 0 must go on, because
  // 0.05 to one decimal still rounds up to 0.1.
  if (keep < 0) {
    d.Count = 0;
    d.Exponent = 0;
    return;
  }
  // One digit decides, since the digits are already decimal. 2.675 is stored slightly low and
  // reads 2.6749999999999998, so two decimals give 2.67, whereas 0.125 gives 0.13.
  bool up = d.Digits[keep] >= '5';
  d.Count = keep;
  if (up) {
    int i = keep - 1;
    while (i >= 0 && d.Digits[i] == '9') --i;
    // All kept digits were nines, or none were kept, so the carry makes a new leading digit: 9.96
    // to one decimal keeps 99, turns into a single 1 and moves Exponent from 1 to 2, which is 10.
    if (i < 0) {
      d.Digits[0] = '1';
      d.Count = 1;
      d.Exponent += 1;
    } else {
      d.Digits[i] += 1;
      // The nines behind the raised digit have become zeros; cutting them keeps the rule that no
      // trailing zeros are stored.
      d.Count = i + 1;
    }
  }
  while (d.Count > 0 && d.Digits[d.Count - 1] == '0') --d.Count;
  if (d.Count == 0) d.Exponent = 0;
}

// Positions outside the stored digits read as zero on both sides. That supplies trailing zeros and
// also the zeros after the point: 0.05 with two decimals reads index -1 as 0 and index 0 as 5.
inline char DigitAt(const TDecimal& d, int i) { return (i >= 0 && i < d.Count) ? d.Digits[i] : '0'; }

// An exponent of 0 still prints one digit when minDigits is 0, because AppendZeroPadded pads but
// never leaves out the number itself.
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
      // Grouping counts the digits still to come, so it works from the right: 1234567 gets a
      // separator with 6 and with 3 digits remaining, giving 1, 234 and 567.
      int remaining = d.Exponent - 1 - i;
      if (thousands && remaining > 0 && remaining % 3 == 0) out += fs.ThousandSeparator;
    }
  }
  if (decimals > 0) {
    out += fs.DecimalSeparator;
    for (int i = 0; i < decimals; ++i) out += DigitAt(d, d.Exponent + i);
  }
}

// Rounds the caller's `d` in place. The minus sign is written after the zero test, so a negative
// value that rounds to zero prints as a bare 0.
void AppendGeneral(std::string& out, TDecimal& d, int precision, int expDigits) {
  RoundDigits(d, precision);
  if (d.Count == 0) {
    out += '0';
    return;
  }
  if (d.Negative) out += '-';
  const char dec = FormatSettings().DecimalSeparator;
  // Plain notation holds while the integer part fits the precision and at most three zeros follow
  // the point. With precision 15, 0.0001 has Exponent -3 and stays plain, while 0.00001 has -4 and
  // prints as 1E-5.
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

// `amount` must come without a sign, since the sign or the brackets come from the pattern. In a
// pattern '$' stands for the currency string and '1' for the amount; other characters are copied.
// Settings outside the tables are clamped to the nearest entry.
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
  // Digits beyond the 17 that ToDecimal delivers print as zeros, so a precision of 18 means no
  // rounding by precision.
  precision = std::clamp(precision, 1, 18);
  TDecimal d;
  ToDecimal(v, d);
  if (maxDecimals >= 0) RoundDigits(d, d.Exponent + maxDecimals);
  switch (format) {
    case ffGeneral:
      AppendGeneral(out, d, precision, std::clamp(digits, 0, 4));
      return;
    case ffExponent: {
      // Here precision counts all significant digits, the one before the point included: 1234.5
      // with precision 3 and three exponent digits gives 1.23E+003.
      RoundDigits(d, precision);
      if (d.Count > 0 && d.Negative) out += '-';
      out += DigitAt(d, 0);
      if (precision > 1) {
        out += FormatSettings().DecimalSeparator;
        for (int i = 1; i < precision; ++i) out += DigitAt(d, i);
      }
      // Zero has Exponent 0, which would print as -1 after the shift to one leading digit, so its
      // exponent is set to 0 explicitly.
      AppendExponent(out, d.Count == 0 ? 0 : d.Exponent - 1, std::clamp(digits, 0, 4), true);
      return;
    }
    case ffFixed:
    case ffNumber:
    case ffCurrency: {
      digits = std::clamp(digits, 0, 18);
      // An integer part longer than the precision can't be shown digit by digit, so the value goes
      // out in scientific form, without grouping or currency pattern: 1e20 with precision 18
      // prints as 1E20.
      if (d.Exponent > precision) {
        AppendGeneral(out, d, precision, 0);
        return;
      }
      RoundDigits(d, std::min(precision, d.Exponent + digits));
      // The sign is decided after rounding, so -0.001 with two decimals prints as 0.00 without a
      // minus.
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
// Rounds the binary value, half away from zero, for FormatCurr and StrToCurr. CurrencyText rounds
// decimal digits instead, through the maxDecimals argument of AppendFloat.
inline double RoundCurrency(double v) { return std::round(v * 10000.0) / 10000.0; }

// ---------------------------------------------------------------------------------------
// Custom float formats ("#,##0.00;(#,##0.00);Zero").

struct TFloatSection {
  // A view into the caller's format string, which has to outlive the section.
  std::string_view Text;
  int IntPlaces = 0;      // '0' and '#' before the decimal point
  int IntMin = 0;         // digits always shown before the point
  int DecMin = 0;         // '0' after the point up to the last one
  // Also the number of decimals the value is rounded to before it is laid out.
  int DecMax = 0;         // all placeholders after the point
  bool HasPoint = false;
  bool Thousands = false;
  bool Scientific = false;
  int ExpMin = 0;
};

// Returns one to three pieces. Semicolons inside quotes don't split, and after two splits the
// rest, further semicolons included, belongs to the third piece. An empty piece is returned as
// such; FormatFloat treats an empty second or third one as absent.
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

// First of two passes over a section: it counts the placeholders so that AppendCustomFloat knows
// the rounding and the padding before it writes anything.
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
    // Everything after the exponent is literal text, so placeholders there must not be counted.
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
          // The last '0' sets the minimum, so a '#' before it counts as well: "0.0#0#" gives
          // DecMin 3 and DecMax 4.
          if (c == '0') s.DecMin = s.DecMax;
        }
        break;
      case '.':
        s.HasPoint = true;
        break;
      case ',':
        // The place of the comma has no meaning; one anywhere before the point turns on grouping
        // by threes.
        if (!s.HasPoint) s.Thousands = true;
        break;
      case 'E':
      case 'e':
        // Without a sign behind it, the letter is ordinary text and the section isn't scientific.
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
  // Counts from the first '0' to the point, so a '#' behind it also forces a digit: "#,##0" has 4
  // places with the first zero at index 3, giving 1, while "0##" gives 3.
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
    // At least one digit goes before the point, even without a placeholder there. With "0.00E+00",
    // 1234.5 is rounded to 1 + 2 digits, 123; the exponent is 4 - 1 = 3 and the result 1.23E+03.
    int intPlaces = std::max(1, sec.IntPlaces);
    RoundDigits(d, intPlaces + sec.DecMax);
    if (d.Count > 0) exponentValue = d.Exponent - intPlaces;
    for (int i = 0; i < intPlaces; ++i) intDigits += DigitAt(d, i);
    size_t nz = intDigits.find_first_not_of('0');
    // Leaves the string empty for a zero value, so that only IntMin decides whether a 0 appears.
    intDigits = nz == std::string::npos ? std::string() : intDigits.substr(nz);
    for (int i = 0; i < sec.DecMax; ++i) decDigits += DigitAt(d, intPlaces + i);
  } else {
    RoundDigits(d, d.Exponent + sec.DecMax);
    // Adds nothing for values below 1, which is why "#.##" shows 0.5 as .5 while "0.##" shows 0.5.
    for (int i = 0; i < d.Exponent; ++i) intDigits += DigitAt(d, i);
    for (int i = 0; i < sec.DecMax; ++i) decDigits += DigitAt(d, d.Exponent + i);
  }
  while (static_cast<int>(decDigits.size()) > sec.DecMin && !decDigits.empty() && decDigits.back() == '0')
    decDigits.pop_back();
  if (static_cast<int>(intDigits.size()) < sec.IntMin)
    intDigits.insert(0, static_cast<size_t>(sec.IntMin - static_cast<int>(intDigits.size())), '0');
  // The sign goes in front of the whole section, literal text included, and is dropped when the
  // value has rounded to zero.
  if (addMinus && d.Count > 0) out += '-';

  // Walk the section: placeholders take the digits right-aligned, surplus digits go in
  // front of the first placeholder; other characters are copied.
  const int intLen = static_cast<int>(intDigits.size());
  int intPlaceSeen = 0, decPlaceSeen = 0, intEmitted = 0;
  bool inDecimals = false;
  char quote = 0;
  std::string_view t = sec.Text;
  // All integer digits go through here so that intEmitted stays right for the separators. Padding
  // zeros count as digits: "0,000" shows 5 as 0,005.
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
          // With "#,##0" and 1234567, the first placeholder has 4 places left, so 3 surplus digits
          // are written before its own digit. With 12, the first two placeholders write nothing
          // and the last two take 1 and 2.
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
          // No placeholder before the point has taken the integer digits, so they are written
          // here: ".00" shows 12.5 as 12.50.
          if (sec.IntPlaces == 0)
            while (intEmitted < intLen) emitIntDigit(intEmitted);
          // No separator is left dangling when all decimals were optional and zero: "0.##" shows 3
          // as 3.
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
          // Steps over the sign and the zeros counted in ExpMin, so that `i` rests on the last
          // character of the exponent directive.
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
  // A section with neither placeholders nor a point still shows the integer digits, after its
  // text: "No " with 12 gives No 12. A value of zero has no digits here, so a section such as
  // "Zero" prints only its text.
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

// Width is a minimum in bytes: a longer body is never cut, and the -1 that stands for no width
// adds nothing.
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
  // -1 therefore prints as 4294967295 or FFFFFFFF, while a value below INT_MIN keeps its 64-bit
  // pattern.
  if (v < 0 && v >= INT_MIN) return static_cast<uint32_t>(static_cast<int32_t>(v));
  return static_cast<unsigned long long>(v);
}

inline bool IsIntegerArg(const TVarRec& a) {
  auto k = a.GetKind();
  return k == TVarRec::Kind::Integer || k == TVarRec::Kind::Unsigned || k == TVarRec::Kind::Boolean;
}

}  // namespace

// A directive reads as %[index:][-][width][.precision]type, with the type letter in either case.
// Malformed directives, missing arguments and arguments of the wrong kind throw EConvertError, so
// no partial text is returned.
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
    // The star consumes an argument, so the order of arguments is width, precision, then the value
    // itself.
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
      // Testing after each digit keeps `v` small enough that the next multiplication can't
      // overflow.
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
    // A leading number is an index if a colon follows and the width otherwise: "%8d" has width 8,
    // "%1:8d" takes argument 1 with width 8. Later directives go on from there, so "%1:s %s" uses
    // arguments 1 and 2.
    bool hasFirst = readNumber(first);
    if (hasFirst && p < end && *p == ':') {
      // Only a star can deliver a negative index, as the digits carry no sign.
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
    // Large enough for a sign, kMaxZeroPad zeros and the 20 digits of the longest 64-bit number,
    // 149 bytes together. Raising kMaxZeroPad means raising this too.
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
          // Negating as unsigned also works for the lowest 64-bit value, whose magnitude doesn't
          // fit a signed number.
          mag = neg ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        }
        char* q = buf;
        if (neg) *q++ = '-';
        char digits[24];
        auto r = std::to_chars(digits, digits + sizeof digits, mag);
        int n = static_cast<int>(r.ptr - digits);
        // Precision is a minimum number of digits without the sign: "%.5d" shows -42 as -00042. A
        // missing precision is -1 and adds no zeros.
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
        // Integers aren't converted: passing one to a floating-point directive raises the format
        // error.
        if (arg.GetKind() != TVarRec::Kind::Float) FormatError(fmt);
        std::string body;
        double v = arg.AsFloat();
        // For 'e' and 'g' the precision means significant digits, for 'f', 'n' and 'm' it means
        // decimals. 'g' asks for three exponent digits, so 1e20 gives 1E020 here but 1E20 from
        // FloatToStr.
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
        // For text the precision is a maximum length in bytes.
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

// The number is never shortened when it is longer than `width`; a zero or negative width adds
// nothing.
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

// Fifteen digits hide the binary remainder: 0.1 + 0.2 prints as 0.3.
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
    // The second section is expected to show the sign itself, by brackets for instance, so the
    // value is passed on negated and without a minus. Lacking that section, the first one is used
    // with a minus in front.
    if (sections.size() >= 2 && !sections[1].empty())
      index = 1;
    else
      addMinus = true;
  }
  TFloatSection sec = AnalyseSection(sections[index]);
  // The zero section applies when the value rounds to zero in the chosen section.
  if (sections.size() >= 3 && !sections[2].empty()) {
    // This rounding must stay the same as in AppendCustomFloat, or a value could print as 0.00
    // instead of using the zero section. With "0.00;(0.00);Zero", -0.001 rounds to nothing and
    // gives Zero.
    TDecimal d;
    ToDecimal(v, d);
    if (sec.Scientific)
      RoundDigits(d, std::max(1, sec.IntPlaces) + sec.DecMax);
    else
      RoundDigits(d, d.Exponent + sec.DecMax);
    if (d.Count == 0) {
      sec = AnalyseSection(sections[2]);
      addMinus = false;
      // Clears the remainder, which would otherwise show up if the zero section had more decimals.
      v = 0;
    }
  }
  std::string out;
  AppendCustomFloat(out, sec, index == 1 ? -v : v, addMinus);
  return out;
}

std::string CurrencyText(double v, TFloatFormat format, int digits) {
  std::string out;
  AppendFloat(out, v, format, 18, digits, kCurrencyDecimals);
  return out;
}

std::string CurrToStr(double v) { return CurrencyText(v, ffGeneral, 0); }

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
  // Rejects empty text, a lone sign and a prefix without digits.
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
      // Tests before shifting that four more bits fit under hexMax. Leading zeros don't count
      // against the limit.
      if (v > (hexMax >> 4)) return false;
      v = (v << 4) | static_cast<unsigned>(d);
    }
  } else {
    unsigned long long limit = negative ? maxPositive + 1 : maxPositive;
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (!IsDigit(c)) return false;
      unsigned d = static_cast<unsigned>(c - '0');
      // Compares without computing v * 10 + d, which could overflow. For int, 2147483648 fails
      // because (2147483647 - 8) / 10 is 214748363, below 214748364; with a minus sign the limit
      // is one higher and it passes.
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
  // Negates the bit pattern in unsigned arithmetic, so -2147483648 works. Hexadecimal fills all 32
  // bits: "$FFFFFFFF" gives -1. `value` is left alone on failure.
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
  // Bad text gives 0, which the caller can't tell from a real 0; StrToInt64 throws instead.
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

// Accepts surrounding spaces and always '.' as the decimal point, whatever FormatSettings says.
// The shape check keeps out words such as "inf" and "nan", which from_chars would take.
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
  // Digits on one side of the point are enough: "5." and ".5" pass, "." does not.
  if (mantDigits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t expStart = i;
    while (i < t.size() && IsDigit(t[i])) ++i;
    if (i == expStart) return false;
  }
  if (i != t.size()) return false;
  // from_chars doesn't accept a leading plus sign, so it is cut off here.
  std::string_view num = plus ? t.substr(1) : t;
  double v = 0;
  auto r = std::from_chars(num.data(), num.data() + num.size(), v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is not a number we can hold.
    bool tiny = false;
    for (size_t k = 0; k < num.size(); ++k)
      if (num[k] == 'e' || num[k] == 'E') tiny = num.size() > k + 1 && num[k + 1] == '-';
    // The sign of the exponent tells the two cases apart: "1e-400" becomes 0, "1e400" fails.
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
  // Amounts beyond this bound raise the same error as malformed text, unlike StrToFloat, which
  // turns bad text into 0.
  if (!TryStrToFloat(s, v) || std::fabs(v) > 922337203685477.5807)
    RaiseConvert("'%s' is not a valid floating point value", s);
  return RoundCurrency(v);
}

// =======================================================================================
}  // namespace quarn
