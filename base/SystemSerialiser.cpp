// Serialisation core: class references and member tables, the member walks of the XML and
// JSON forms, deep copies, the typed text conversions of TSerializer, the XML date texts,
// the registry of external type names and the property setters by name.
#include "base/SystemSerialiser.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/pvx_json.h"

namespace quarn {

// ---------------------------------------------------------------------------------------
// Nil markers.

const std::string NilString = "\xFF" "NIL" "\xFF";
// The float marker widened to double is not equal to NilReal, because the literal is rounded to a
// different value in each width. A test must therefore use the marker of the member's own type, as
// WriteFloat does with this one and WriteDouble with the other.
const float NilRealSingle = -1.17e38f;
const double NilReal = -1.17e38;

namespace {

// Plain comparisons work for ASCII digits in any locale and also for negative char values, for
// which std::isdigit is undefined.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Only the blank character is cut. A tab or a line break stays in the text and makes the number
// parsers that call this refuse it.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// The part of `s` before the first `delim`, cut off `s` with the delimiter; all of `s`
// when there is none (ParseCh on a view).
std::string_view CutBefore(std::string_view& s, char delim) {
  const size_t p = s.find(delim);
  // Emptying `s` here lets callers cut again without a test: for "12", XMLToTime gets "12" as the
  // hours and then an empty text as the minutes, which DecimalOrZero turns into 0.
  if (p == std::string_view::npos) return std::exchange(s, std::string_view());
  const std::string_view head = s.substr(0, p);
  s.remove_prefix(p + 1);
  return head;
}

// The whole text as a decimal integer (optional sign, digits); 0 for anything else.
int DecimalOrZero(std::string_view s) {
  int v = 0;
  // std::from_chars takes a minus sign but no plus sign, so the plus is removed first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end pointer is compared so that trailing characters count as a failure: "12a" gives 0, not
  // 12. A number too large for int is reported through ec and gives 0 as well.
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

// A float in the system's text form: optional blanks around it, optional sign, digits
// with "." and an optional exponent. No "INF" or "NAN".
bool TryParseFloatText(std::string_view s, double& v) {
  s = TrimBlanks(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  std::string_view body = s.front() == '-' ? s.substr(1) : s;
  // std::from_chars would accept "inf" and "nan", so the first character after the sign has to be
  // a digit or a point. ".5" passes this test.
  if (body.empty() || !(IsDigit(body.front()) || body.front() == '.')) return false;
  double r = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), r, std::chars_format::general);
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(r)) return false;
  // `v` is written only here, so a caller's value is unchanged when the text is refused.
  v = r;
  return true;
}

// Currency text: optional sign, digits with an optional "." fraction, rounded half away
// from zero to four decimals; exponent forms go through the double parse.
bool TryParseCurrencyText(std::string_view s, int64_t& scaled) {
  s = TrimBlanks(s);
  if (s.find_first_of("eE") != std::string_view::npos) {
    double d;
    if (!TryParseFloatText(s, d)) return false;
    double r = std::round(d * 10000.0);
    // Both bounds are 2^63 as a double. The upper one is excluded because 2^63 itself does not fit
    // int64_t, while -2^63 does. The test must come before the cast, which is undefined outside
    // that range.
    if (!(r >= -9.2233720368547758e18 && r < 9.2233720368547758e18)) return false;
    scaled = static_cast<int64_t>(r);
    return true;
  }
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  size_t dot = s.find('.');
  std::string_view ip = s.substr(0, dot);
  std::string_view fp = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  // A sign or a point alone is refused, while "5." and ".5" pass with one of the two parts empty.
  if (ip.empty() && fp.empty()) return false;
  unsigned __int128 acc = 0;
  for (char c : ip) {
    if (!IsDigit(c)) return false;
    acc = acc * 10 + static_cast<unsigned>(c - '0');
    // Stopping at 2^64 keeps the arithmetic inside 128 bits however long the text is, the later
    // multiplication by 10000 included. The exact limit of the amount is tested after the fraction
    // has been added.
    if (acc > (static_cast<unsigned __int128>(1) << 64)) return false;
  }
  unsigned frac = 0;
  int taken = 0;
  bool roundUp = false;
  for (size_t i = 0; i < fp.size(); ++i) {
    char c = fp[i];
    if (!IsDigit(c)) return false;
    if (taken < 4) {
      frac = frac * 10 + static_cast<unsigned>(c - '0');
      // Four digits go into the amount and the fifth decides the rounding; later ones are only
      // checked to be digits. "1.23456" gives frac 2345 and roundUp from the 6, so the scaled
      // amount is 12346.
      ++taken;
    } else if (i == 4) {
      roundUp = c >= '5';
    }
  }
  // A short fraction is filled up to four places: "0.5" has frac 5 after one digit and becomes
  // 5000.
  while (taken < 4) {
    frac *= 10;
    ++taken;
  }
  // The rounding is added to the whole scaled amount, so it carries by itself: "0.99995" gives 0 +
  // 9999 + 1 = 10000, which is 1.0000.
  acc = acc * 10000 + frac + (roundUp ? 1 : 0);
  // The negative side reaches one step further than the positive one, as int64_t does.
  const unsigned __int128 limit = neg ? (static_cast<unsigned __int128>(1) << 63)
                                      : (static_cast<unsigned __int128>(1) << 63) - 1;
  if (acc > limit) return false;
  // The sign is applied in unsigned arithmetic, because a magnitude of 2^63 has no positive
  // int64_t to negate.
  scaled = neg ? static_cast<int64_t>(0 - static_cast<uint64_t>(acc)) : static_cast<int64_t>(acc);
  return true;
}

// ---------------------------------------------------------------------------------------
// Date arithmetic on the proleptic Gregorian calendar; day 0 is 1899-12-30.

constexpr int64_t kMSecsPerDay = 86400000;
// The algorithm in DaysFromCivil and CivilFromDays counts from 1970-01-01; this constant moves the
// result to the base date of TDateTime. Both functions must use the same value or they stop being
// inverses.
constexpr int64_t kUnixDayOfBase = -25569;  // 1899-12-30 counted from 1970-01-01

// Years are counted from March, so the leap day is the last day of a year and needs no special
// case. For 1899-12-30: era 4, yoe 299, doy 304, doe 109511, and 584388 + 109511 - 719468 + 25569
// = 0. The month and day must be valid already; TryDate checks them.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  // Integer division cuts towards zero, so negative years are shifted by 399 first to get the era
  // below them. That keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468 - kUnixDayOfBase;
}

// The inverse of DaysFromCivil, on the same March-based years. Day 0 gives z 693899, era 4, doe
// 109511, yoe 299, doy 304 and mp 9, hence day 30, month 12 and year 299 + 1600 = 1899.
void CivilFromDays(int64_t days, int64_t& y, int& m, int& d) {
  int64_t z = days + kUnixDayOfBase + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The leap days passed so far are taken out of the day count before the division by 365. Without
  // this the last days of a long run of years would fall into the next year.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts from 0 for March, so 9 is December while 10 and 11 are January and February. Those
  // two belong to the next calendar year, which is why the line below adds 1 to the year.
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

bool LeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` has to be 1 to 12, since it indexes the table directly.
int MonthDays(int64_t y, int m) {
  static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && LeapYear(y) ? 29 : days[m - 1];
}

bool TryDate(int y, int m, int d, TDateTime& date) {
  // The order of the tests matters: the month is checked before MonthDays uses it as an index.
  // `date` is left alone when the parts are refused.
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1 || d > MonthDays(y, m)) return false;
  date = static_cast<TDateTime>(DaysFromCivil(y, m, d));
  return true;
}

bool TryTime(int h, int n, int s, int ms, TDateTime& time) {
  if (h < 0 || h > 23 || n < 0 || n > 59 || s < 0 || s > 59 || ms < 0 || ms > 999) return false;
  // The sum is converted to the floating type before the division, which would otherwise cut every
  // time of day to 0. 06:00 is 21600000 of 86400000 milliseconds, that is 0.25. The largest
  // accepted time, 23:59:59.999, stays below 1.
  time = static_cast<TDateTime>(((h * 60 + n) * 60 + s) * 1000LL + ms) / kMSecsPerDay;
  return true;
}

// A date plus a time of day, the way date-times encode days before the base date.
TDateTime CombineDateTime(TDateTime date, TDateTime time) { return date >= 0 ? date + time : date - time; }

// A moment split into calendar parts, filled by DecodeValue. With the zero defaults AppendTime
// writes midnight, which TimeToXML uses for a value that cannot be decoded.
struct TDecoded {
  int64_t Year = 0;
  int Month = 0, Day = 0, Hour = 0, Min = 0, Sec = 0, MSec = 0;
};

// False for values that are no date (not finite, or far outside the calendar).
bool DecodeValue(TDateTime dt, TDecoded& r) {
  // This has to come before the conversion to int64_t, which is undefined for values that are not
  // finite or do not fit.
  if (!std::isfinite(dt) || std::fabs(dt) > 1e8) return false;
  const double whole = std::trunc(dt);
  int64_t days = static_cast<int64_t>(whole);
  // The fraction is taken by its magnitude, matching CombineDateTime: -1.25 is day -1, 1899-12-29,
  // at 06:00 and not at 18:00. Rounding to whole milliseconds hides the binary error of the
  // fraction.
  int64_t ms = std::llround(std::fabs(dt - whole) * kMSecsPerDay);
  if (ms >= kMSecsPerDay) {  // rounding reached the next midnight
    ms -= kMSecsPerDay;
    days += dt < 0 ? -1 : 1;
  }
  CivilFromDays(days, r.Year, r.Month, r.Day);
  r.Hour = static_cast<int>(ms / 3600000);
  r.Min = static_cast<int>(ms / 60000 % 60);
  r.Sec = static_cast<int>(ms / 1000 % 60);
  r.MSec = static_cast<int>(ms % 1000);
  return true;
}

void AppendDate(std::string& out, const TDecoded& d) {
  // A negative year keeps its sign in front of the zeros ("-0044").
  if (d.Year < 0) out += '-';
  AppendZeroPadded(out, static_cast<unsigned long long>(d.Year < 0 ? -d.Year : d.Year), 4);
  out += '-';
  AppendZeroPadded(out, d.Month, 2);
  out += '-';
  AppendZeroPadded(out, d.Day, 2);
  // The "T" belongs to the date part even when no time follows, so DateToXML gives texts such as
  // "2024-03-05T". The readers cut at the "T" and accept an empty rest.
  out += 'T';
}

void AppendTime(std::string& out, const TDecoded& d) {
  AppendZeroPadded(out, d.Hour, 2);
  out += ':';
  AppendZeroPadded(out, d.Min, 2);
  out += ':';
  AppendZeroPadded(out, d.Sec, 2);
  out += '.';
  AppendZeroPadded(out, d.MSec, 3);
  // The "Z" is written without any conversion between time zones: the hours and minutes are those
  // of the value itself.
  out += 'Z';
}

// The date part of XML text (the part before "T"): year, month and day split at hyphens.
bool TryXMLDatePart(std::string_view part, TDateTime& date) {
  if (part.empty()) return false;
  std::string rest(part);
  // A part that is missing or no number becomes 0, and TryDate refuses 0 for the year, the month
  // and the day alike. So "2024-03" fails, while "2024-3-5" without leading zeros is accepted.
  const int y = DecimalOrZero(ParseCh(rest, '-'));
  const int m = DecimalOrZero(ParseCh(rest, '-'));
  const int d = DecimalOrZero(ParseCh(rest, '-'));
  return TryDate(y, m, d, date);
}

// Strict pieces for TryXMLToDateTime.
bool TakeDigits(std::string_view& s, size_t count, int& v) {
  // On failure `s` keeps its characters, but `v` may already hold some of the digits, so callers
  // must not use it then. `count` has to stay small enough for an int; the callers ask for 2 or 4.
  if (s.size() < count) return false;
  v = 0;
  for (size_t i = 0; i < count; ++i) {
    if (!IsDigit(s[i])) return false;
    v = v * 10 + (s[i] - '0');
  }
  s.remove_prefix(count);
  return true;
}

// Since the text is shortened only on a match, the call serves both as a demand for a separator
// and as the test for an optional part.
bool TakeChar(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

// hh:mm[:ss[.f...]] then nothing, "Z" or a zone offset +hh:mm / -hh:mm (not applied).
bool TryStrictTime(std::string_view s, TDateTime& time) {
  int h, n, sec = 0, ms = 0;
  if (!TakeDigits(s, 2, h) || !TakeChar(s, ':') || !TakeDigits(s, 2, n)) return false;
  if (TakeChar(s, ':')) {
    if (!TakeDigits(s, 2, sec)) return false;
    if (TakeChar(s, '.')) {
      int digits = 0;
      while (!s.empty() && IsDigit(s.front())) {
        // Further digits are read but dropped, without rounding: ".12345" gives 123 milliseconds.
        // ".5" gives 5 and is scaled to 500 by the loop after this one.
        if (digits < 3) ms = ms * 10 + (s.front() - '0');
        ++digits;
        s.remove_prefix(1);
      }
      // A point has to be followed by at least one digit.
      if (digits == 0) return false;
      for (int i = digits; i < 3; ++i) ms *= 10;
    }
  }
  if (!s.empty()) {
    if (s == "Z") {
      s.remove_prefix(1);
    } else if (s.front() == '+' || s.front() == '-') {
      s.remove_prefix(1);
      int oh, om;
      // The offset is checked for form and range, so that bad text is still refused, but the time
      // keeps the hours and minutes as written.
      if (!TakeDigits(s, 2, oh) || !TakeChar(s, ':') || !TakeDigits(s, 2, om) || !s.empty() || oh > 23 ||
          om > 59)
        return false;
    } else {
      return false;
    }
  }
  return TryTime(h, n, sec, ms, time);
}

// "yyyy/mm/dd[ hh:nn[:ss]]" with the fixed separators, as DTtoStr writes without the XML
// form.
bool TryLocaleDateTime(std::string_view s, TDateTime& value) {
  s = TrimBlanks(s);
  int y, m, d;
  if (!TakeDigits(s, 4, y) || !TakeChar(s, '/')) return false;
  // Takes one or two digits, so "2024/3/5" and "2024/03/05" are read alike. A third digit stays in
  // the text and fails at the separator test that follows.
  auto takeNumber = [&](int& v) {
    v = 0;
    size_t n = 0;
    while (n < s.size() && n < 2 && IsDigit(s[n])) v = v * 10 + (s[n++] - '0');
    if (n == 0) return false;
    s.remove_prefix(n);
    return true;
  };
  TDateTime date, time = 0;
  if (!takeNumber(m) || !TakeChar(s, '/') || !takeNumber(d) || !TryDate(y, m, d, date)) return false;
  if (!s.empty()) {
    int h, n, sec = 0;
    if (!TakeChar(s, ' ')) return false;
    s = TrimBlanks(s);
    if (!takeNumber(h) || !TakeChar(s, ':') || !takeNumber(n)) return false;
    // The seconds may be left out together with their colon, but a colon without digits after it
    // is an error.
    if (TakeChar(s, ':') && !takeNumber(sec)) return false;
    if (!TrimBlanks(s).empty() || !TryTime(h, n, sec, 0, time)) return false;
  }
  value = CombineDateTime(date, time);
  return true;
}

// "h:nn[:ss][ AM|PM]", the long time form of the fixed settings.
bool TryLocaleTime(std::string_view s, TDateTime& value) {
  s = TrimBlanks(s);
  auto takeNumber = [&](int& v) {
    v = 0;
    size_t n = 0;
    while (n < s.size() && n < 2 && IsDigit(s[n])) v = v * 10 + (s[n++] - '0');
    if (n == 0) return false;
    s.remove_prefix(n);
    return true;
  };
  int h, n, sec = 0;
  if (!takeNumber(h) || !TakeChar(s, ':') || !takeNumber(n)) return false;
  if (TakeChar(s, ':') && !takeNumber(sec)) return false;
  s = TrimBlanks(s);
  if (!s.empty()) {
    const TFormatSettings& fs = FormatSettings();
    const bool am = SameText(s, fs.TimeAMString), pm = SameText(s, fs.TimePMString);
    if ((!am && !pm) || h < 1 || h > 12) return false;
    // On the twelve-hour clock 12 stands for 0: 12 AM becomes 0, 12 PM becomes 12 and 7 PM becomes
    // 19. Without a marker the hour is taken as it is and TryTime checks it against 0 to 23.
    h = h % 12 + (pm ? 12 : 0);
  }
  return TryTime(h, n, sec, 0, value);
}

// ---------------------------------------------------------------------------------------
// Registries.

std::vector<TSerializableRegistration>& Registrations() {
  // A static inside the function is built at its first use, so classes can register from static
  // initialisers in other files whatever order those run in. The vector has no lock: it must not
  // be changed while another thread reads it.
  static std::vector<TSerializableRegistration> list;
  return list;
}

// One converter from names to numbers. The type name is compared with the TypeName of a member
// when SetStrPropValue looks for a named constant.
struct TIntConst {
  std::string IntegerType;
  TIdentToInt IdentToIntFn;
};

// Lookups hold Lock shared and changes hold it exclusively, so converters can be searched from
// several threads at once.
struct TIntConstList {
  std::shared_mutex Lock;
  std::vector<TIntConst> Items;
};

TIntConstList& IntConstList() {
  static TIntConstList list;
  return list;
}

// The names of "a|b|c" one by one.
template <class F>
void ForEachEnumName(std::string_view values, F f) {
  // An empty text means no names at all rather than one empty name. EnumCount then gives 0, and
  // every ordinal is out of range for such a member.
  if (values.empty()) return;
  int ordinal = 0;
  size_t start = 0;
  for (;;) {
    size_t bar = values.find('|', start);
    std::string_view name = values.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    // The callback returns true to stop the walk. The ordinals handed to it start at 0, so "a|b|c"
    // gives a 0, b 1 and c 2.
    if (f(name, ordinal)) return;
    if (bar == std::string_view::npos) return;
    start = bar + 1;
    ++ordinal;
  }
}

int EnumCount(std::string_view values) {
  int count = 0;
  ForEachEnumName(values, [&](std::string_view, int) {
    ++count;
    return false;
  });
  return count;
}

// The noreturn mark tells the compiler that a branch ending here needs no value; SetStrPropValue
// relies on it for the boolean that its last branch does not assign.
[[noreturn]] void ConvertFailure(const char* format, const std::string& value) {
  throw EConvertError(Format(format, value));
}

}  // namespace

// Decimal text with "." and at most four decimals, no trailing zeros ("12.5", "-0.0001").
std::string CurrencyToText(TCurrency c) {
  // Written backwards into a buffer that holds the longest amount: one allocation at most.
  const bool neg = c.Scaled < 0;
  // Negating in unsigned arithmetic also works for the smallest int64_t, which has no positive
  // counterpart.
  uint64_t a = neg ? 0 - static_cast<uint64_t>(c.Scaled) : static_cast<uint64_t>(c.Scaled);
  char text[32];
  char* end = text + sizeof text;
  char* p = end;
  uint64_t frac = a % 10000;
  a /= 10000;
  if (frac != 0) {
    // `digits` counts the places left to write, zeros in front included. 125000 has frac 5000, cut
    // to 5 with one place, and gives "12.5". -1 has frac 1 with four places and gives "-0.0001".
    int digits = 4;
    while (frac % 10 == 0) {
      frac /= 10;
      --digits;
    }
    for (; digits > 0; --digits) {
      *--p = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    *--p = '.';
  }
  // The loop body runs at least once, so an amount below one still gets its "0" before the point.
  do {
    *--p = static_cast<char>('0' + a % 10);
    a /= 10;
  } while (a != 0);
  if (neg) *--p = '-';
  return std::string(p, static_cast<size_t>(end - p));
}

// ---------------------------------------------------------------------------------------
// Enumerations.

std::string EnumOrdinalToName(std::string_view enumValues, int ordinal) {
  // The result stays empty when there are no names. Otherwise the walk stops at the first position
  // that reaches the ordinal, so a negative ordinal gives the first name.
  std::string result;
  ForEachEnumName(enumValues, [&](std::string_view name, int i) {
    result.assign(name);  // a value past the last name keeps the last one
    return i >= ordinal;
  });
  return result;
}

// Compares names exactly, case included, and is used when serialized text is read. GetEnumValue
// below ignores case and serves the property setters. Both give -1 for an unknown name, and the
// first of two equal names wins.
int EnumNameToOrdinal(std::string_view enumValues, std::string_view name) {
  int found = -1;
  ForEachEnumName(enumValues, [&](std::string_view n, int i) {
    if (n != name) return false;
    found = i;
    return true;
  });
  return found;
}

int GetEnumValue(std::string_view enumValues, std::string_view name) {
  int found = -1;
  ForEachEnumName(enumValues, [&](std::string_view n, int i) {
    if (!SameText(n, name)) return false;
    found = i;
    return true;
  });
  return found;
}

// ---------------------------------------------------------------------------------------
// Class references.

bool MemberKindFits(TMemberKind kind, TMemberStorage storage) {
  using K = TMemberKind;
  using S = TMemberStorage;
  // The walks choose the type for TMember::Ref from the kind alone, so a kind paired with other
  // storage would read memory as the wrong type. Several kinds share one storage: the date and
  // time kinds all live in a double.
  switch (kind) {
    case K::mkString: return storage == S::msString;
    case K::mkInteger: return storage == S::msInt32;
    case K::mkBoolean: return storage == S::msBoolean;
    case K::mkFloat: return storage == S::msFloat;
    case K::mkDouble:
    case K::mkDateTime:
    case K::mkDate:
    case K::mkTime: return storage == S::msDouble;
    case K::mkInt64: return storage == S::msInt64;
    case K::mkCurrency: return storage == S::msCurrency;
    case K::mkEnum: return storage == S::msEnum;
    case K::mkObject:
    case K::mkPolyObject: return storage == S::msObject;
    case K::mkEncodedArray:
    case K::mkList:
    case K::mkPolyList: return storage == S::msList;
    case K::mkStrings:
    case K::mkEncodedStrings: return storage == S::msStrings;
    case K::mkMethod: return storage == S::msMethod;
  }
  return false;
}

TClassInfo::TClassInfo(const char* className, TSerializableClass parent, TSerializable* (*factory)(),
                       std::vector<TMember> members)
    : FClassName(className), FParent(parent), FFactory(factory), FMembers(std::move(members)) {
  // The check runs once when the class is described, so that CopyMember and the member walks can
  // rely on it without testing again.
  for (const TMember& m : FMembers) {
    if (!MemberKindFits(m.Kind, m.Storage) || !m.Address)
      throw Exception(Format("Member %s.%s: its kind does not fit its type", FClassName, m.Name));
  }
  // The names live in an array of fixed size whose strings do not move, so the NameText pointers
  // stay valid as long as this class info. The member walks use them to avoid building a string
  // for each value.
  FNames = std::make_unique<std::string[]>(FMembers.size());
  for (size_t i = 0; i < FMembers.size(); ++i) {
    FNames[i] = FMembers[i].Name;
    FMembers[i].NameText = &FNames[i];
  }
  // Inherited members come first, then the class's own, and this is the order in which members are
  // written. The parent has to be complete before this constructor runs.
  if (FParent) FAllMembers = FParent->AllMembers();
  FAllMembers.reserve(FAllMembers.size() + FMembers.size());
  // These pointers lead into FMembers, here and in the lists of derived classes, so FMembers must
  // not grow or be reordered afterwards.
  for (const TMember& m : FMembers) FAllMembers.push_back(&m);
  // The flag stays true when every serialized name is non-empty, has no blank or colon, and occurs
  // once in the class and its ancestors. A class that declares a serialized member under the name
  // its parent serializes therefore clears it. Members that are not serialized do not count.
  FPlainMemberNames = true;
  std::vector<std::string_view> names;
  for (const TMember* m : FAllMembers) {
    if (!m->Serialized) continue;
    const std::string_view name = m->Name;
    if (name.empty() || name.find_first_of(" :") != std::string_view::npos) FPlainMemberNames = false;
    names.push_back(name);
  }
  // Sorting puts equal names next to each other, so one pass over neighbours finds a duplicate.
  std::sort(names.begin(), names.end());
  if (std::adjacent_find(names.begin(), names.end()) != names.end()) FPlainMemberNames = false;
}

const TMember* TClassInfo::FindMember(std::string_view name) const {
  // A class that declares a member its parent has hides the parent's: search from the most
  // derived class's members back.
  for (auto m = FAllMembers.rbegin(); m != FAllMembers.rend(); ++m)
    if (SameText((*m)->Name, name)) return *m;
  return nullptr;
}

// A class counts as inheriting from itself. A null `other` gives false, because the loop ends
// before it compares a null.
bool TClassInfo::InheritsFrom(TSerializableClass other) const {
  for (TSerializableClass c = this; c; c = c->FParent)
    if (c == other) return true;
  return false;
}

TSerializable* TClassInfo::CreateRaw() const {
  // A class without a factory is abstract, so Create and Clone fail with this exception as well.
  if (!FFactory) throw Exception(Format("Cannot create an instance of abstract class %s", FClassName));
  return FFactory();
}

std::unique_ptr<TSerializable> TClassInfo::Create() const { return std::unique_ptr<TSerializable>(CreateRaw()); }

// ---------------------------------------------------------------------------------------
// TSerializable.

TSerializableClass TSerializable::StaticClassInfo() {
  static const TClassInfo info("TSerializable", nullptr, &detail::Factory<TSerializable>, {});
  return &info;
}

TSerializable::~TSerializable() {
  // The derived parts of the object are already destroyed when this runs, so the handler may use
  // only what TSerializable itself holds; virtual calls made on the object reach this class's
  // versions.
  if (!OnDestroy) return;
  try {
    OnDestroy(*this);
  } catch (...) {
    // A destructor cannot pass the failure on; the object goes regardless.
  }
}

void TSerializable::Serialize(TSerializer& serializer) { serializer.SerializeMembers(*this); }

void TSerializable::DeSerialize(TSerializer& serializer) { serializer.DeSerializeMembers(*this); }

void TSerializable::SerializeJSON(TJSONObject& json) {
  for (const TMember* m : ClassInfo()->AllMembers())
    if (m->Serialized) SerializeMemberJSON(*this, *m, json);
}

// Writes the same members in the same order as SerializeJSON. Both go through EmitMemberJSON, so a
// change to the form of a kind made there reaches the text and the tree together.
void TSerializable::WriteJSON(TJSONTextWriter& w) {
  w.BeginObject();
  for (const TMember* m : ClassInfo()->AllMembers())
    if (m->Serialized) WriteMemberJSON(*this, *m, w);
  w.EndObject();
}

// The general way for a list item: it is built as a small tree and each child found there is
// written. This costs memory for every item, but needs nothing from the list beyond
// SerializeItemJSON.
void TAbstractList::WriteItemJSON(int index, TJSONTextWriter& w) {
  TJSONList items;
  SerializeItemJSON(index, items);
  for (const TJSONChild& item : items.Items()) w.Value(*item);
}

void TSerializable::DeSerializeJSON(const TJSONObject& json) {
  for (const TMember* m : ClassInfo()->AllMembers())
    if (m->Serialized) DeSerializeMemberJSON(*this, *m, json);
}

std::string TSerializable::TagName() const { return "XML" + ClassName(); }

namespace {

void CopyMember(TSerializable& src, TSerializable& dst, const TMember& m) {
  using K = TMemberKind;
  switch (m.Kind) {
    case K::mkString: m.Ref<std::string>(dst) = m.Ref<std::string>(src); break;
    case K::mkInteger: m.Ref<int32_t>(dst) = m.Ref<int32_t>(src); break;
    case K::mkBoolean: m.Ref<TBoolean>(dst) = m.Ref<TBoolean>(src); break;
    case K::mkFloat: m.Ref<float>(dst) = m.Ref<float>(src); break;
    case K::mkDouble:
    case K::mkDateTime:
    case K::mkDate:
    case K::mkTime: m.Ref<double>(dst) = m.Ref<double>(src); break;
    case K::mkInt64: m.Ref<int64_t>(dst) = m.Ref<int64_t>(src); break;
    case K::mkCurrency: m.Ref<TCurrency>(dst) = m.Ref<TCurrency>(src); break;
    case K::mkEnum: m.Ref<uint8_t>(dst) = m.Ref<uint8_t>(src); break;
    case K::mkObject:
    case K::mkPolyObject: {
      TSerializable* from = m.GetObject(src);
      TSerializable* to = m.GetObject(dst);
      // Three cases: a null source empties the target, an object of exactly the same class is
      // filled in place so that pointers to it stay valid, and any other target is replaced by a
      // clone. The classes must be identical for filling in place, or members of a derived class
      // would be lost.
      if (!from) {
        std::unique_ptr<TSerializable> none;
        m.SetObject(dst, none);
      } else if (to && to->ClassInfo() == from->ClassInfo()) {
        from->CopyTo(*to);
      } else {
        std::unique_ptr<TSerializable> copy = from->Clone();
        if (!m.SetObject(dst, copy)) throw EInvalidCast("Invalid class typecast");
      }
      break;
    }
    case K::mkEncodedArray:
    case K::mkList:
    case K::mkPolyList: {
      TAbstractList* to = m.GetList(dst);
      to->Assign(*m.GetList(src));
      // TAbstractList::Assign deals with the items and does not take over this flag, so it is
      // copied separately.
      to->Sent = m.GetList(src)->Sent;
      break;
    }
    case K::mkStrings:
    case K::mkEncodedStrings: {
      const TStringList& from = m.Ref<TStringList>(src);
      TStringList& to = m.Ref<TStringList>(dst);
      if (to.OwnsObjects()) {
        // The copy cannot own the source's objects: texts only.
        to.Clear();
        for (const TStringList::Item& item : from) to.Add(item.Text);
      } else {
        to = from;
      }
      break;
    }
    // Event handlers are not copied; the target keeps the ones it has.
    case K::mkMethod: break;
  }
}

}  // namespace

void TSerializable::CopyTo(TSerializable& dest) const {
  // Copying an object onto itself has to stop here: a string list that owns its objects is cleared
  // before its source is read, and the two would be the same list.
  if (&dest == this) return;
  // The members both objects have: those of the nearest class that both inherit from.
  TSerializableClass common = ClassInfo();
  while (common && !dest.InheritsFrom(common)) common = common->Parent();
  if (!common) return;
  // The member accessors take objects that are not const; CopyMember only reads from the source.
  TSerializable& src = const_cast<TSerializable&>(*this);
  for (const TMember* m : common->AllMembers()) CopyMember(src, dest, *m);
}

// Fields outside the member table keep the values the constructor gave them, since CopyTo follows
// that table. An abstract class throws in Create, and the unique_ptr frees the half-filled copy
// when CopyTo throws.
std::unique_ptr<TSerializable> TSerializable::Clone() const {
  std::unique_ptr<TSerializable> copy = ClassInfo()->Create();
  CopyTo(*copy);
  return copy;
}

// ---------------------------------------------------------------------------------------
// Member walks.

void SerializeMember(TSerializable& obj, const TMember& m, TSerializer& s) {
  using K = TMemberKind;
  // `own` is filled only for a member without NameText, one that did not get its name from a
  // TClassInfo. It is declared outside the expression because `name` refers to it for the rest of
  // the function.
  std::string own;
  const std::string& name = m.NameText ? *m.NameText : (own = m.Name);
  switch (m.Kind) {
    case K::mkString: s.WriteString(name, m.Ref<std::string>(obj)); break;
    case K::mkInteger: s.WriteInteger(name, m.Ref<int32_t>(obj)); break;
    case K::mkBoolean: s.WriteBoolean(name, m.Ref<TBoolean>(obj)); break;
    case K::mkFloat: s.WriteFloat(name, m.Ref<float>(obj)); break;
    case K::mkDouble: s.WriteDouble(name, m.Ref<double>(obj)); break;
    case K::mkInt64: s.WriteInt64(name, m.Ref<int64_t>(obj)); break;
    case K::mkCurrency: s.WriteCurrency(name, m.Ref<TCurrency>(obj)); break;
    case K::mkDateTime: s.WriteDateTime(name, m.Ref<double>(obj)); break;
    case K::mkDate: s.WriteDate(name, m.Ref<double>(obj)); break;
    case K::mkTime: s.WriteTime(name, m.Ref<double>(obj)); break;
    // A null EnumValues is replaced by an empty text, because a string_view must not be built from
    // a null pointer.
    case K::mkEnum: s.WriteEnum(name, m.Ref<uint8_t>(obj), m.EnumValues ? m.EnumValues : ""); break;
    case K::mkObject: s.WriteObject(name, m.GetObject(obj)); break;
    case K::mkPolyObject: s.WritePolyObject(name, m.GetObject(obj)); break;
    case K::mkEncodedArray: s.WriteEncodedArray(name, m.GetList(obj)); break;
    case K::mkList: s.WriteList(name, m.GetList(obj)); break;
    case K::mkPolyList: s.WritePolyList(name, m.GetList(obj)); break;
    case K::mkStrings: s.WriteStrings(name, m.Ref<TStringList>(obj)); break;
    case K::mkEncodedStrings: s.WriteEncodedStrings(name, m.Ref<TStringList>(obj)); break;
    case K::mkMethod: break;
  }
}

void DeSerializeMember(TSerializable& obj, const TMember& m, TSerializer& s) {
  using K = TMemberKind;
  std::string own;
  const std::string& name = m.NameText ? *m.NameText : (own = m.Name);
  switch (m.Kind) {
    case K::mkString: s.ReadString(name, m.Ref<std::string>(obj)); break;
    case K::mkInteger: s.ReadInteger(name, m.Ref<int32_t>(obj)); break;
    case K::mkBoolean: s.ReadBoolean(name, m.Ref<TBoolean>(obj)); break;
    case K::mkFloat: s.ReadFloat(name, m.Ref<float>(obj)); break;
    case K::mkDouble: s.ReadDouble(name, m.Ref<double>(obj)); break;
    case K::mkInt64: s.ReadInt64(name, m.Ref<int64_t>(obj)); break;
    case K::mkCurrency: s.ReadCurrency(name, m.Ref<TCurrency>(obj)); break;
    case K::mkDateTime: s.ReadDateTime(name, m.Ref<double>(obj)); break;
    case K::mkDate: s.ReadDate(name, m.Ref<double>(obj)); break;
    case K::mkTime: s.ReadTime(name, m.Ref<double>(obj)); break;
    case K::mkEnum: s.ReadEnum(name, m.Ref<uint8_t>(obj), m.EnumValues ? m.EnumValues : ""); break;
    case K::mkObject: s.ReadObject(name, m.GetObject(obj)); break;
    case K::mkPolyObject: {
      TSerializableClass base = m.ElementClass();
      std::unique_ptr<TSerializable> read = s.ReadPolyObject(name, base);
      if (!read) break;  // nothing in the input: the member keeps its object
      // The class is checked before the member is touched, so an object of a foreign class leaves
      // the old one in place. The refused object is freed by its unique_ptr.
      if (!read->InheritsFrom(base) || !m.SetObject(obj, read)) throw EInvalidCast("Invalid class typecast");
      break;
    }
    case K::mkEncodedArray: s.ReadEncodedArray(name, m.GetList(obj)); break;
    case K::mkList: s.ReadList(name, m.GetList(obj)); break;
    case K::mkPolyList: s.ReadPolyList(name, m.GetList(obj)); break;
    case K::mkStrings: s.ReadStrings(name, m.Ref<TStringList>(obj)); break;
    case K::mkEncodedStrings: s.ReadEncodedStrings(name, m.Ref<TStringList>(obj)); break;
    case K::mkMethod: break;
  }
}

namespace {

// The JSON form of one member, written once for both of its makers: the tree (TTreeSink) and
// the text written without a tree (TTextSink). A sink takes a name with a value of one kind:
// a string, an integer, a number that is no integer, an object, a list (nullptr: empty) or
// strings.
template <class TSink>
void EmitMemberJSON(TSerializable& obj, const TMember& m, TSink& sink) {
  using K = TMemberKind;
  switch (m.Kind) {
    case K::mkString: sink.String(m.Name, m.Ref<std::string>(obj)); break;
    case K::mkInteger: sink.Integer(m.Name, m.Ref<int32_t>(obj)); break;
    // The stored byte goes out as a number rather than as true or false; DeSerializeMemberJSON
    // hands the value it reads to TBoolean::FromByte.
    case K::mkBoolean: sink.Integer(m.Name, m.Ref<TBoolean>(obj).Value); break;
    case K::mkEnum: sink.Integer(m.Name, m.Ref<uint8_t>(obj)); break;
    case K::mkFloat: sink.Number(m.Name, static_cast<double>(m.Ref<float>(obj))); break;
    case K::mkDouble: sink.Number(m.Name, m.Ref<double>(obj)); break;
    case K::mkInt64: sink.Integer(m.Name, m.Ref<int64_t>(obj)); break;
    case K::mkCurrency: {
      const int64_t scaled = m.Ref<TCurrency>(obj).Scaled;
      // A whole amount is written as an integer, which avoids the detour through double: 120000
      // gives 12, while 125000 gives 12.5.
      if (scaled % 10000 == 0)
        sink.Integer(m.Name, scaled / 10000);
      else
        sink.Number(m.Name, static_cast<double>(scaled) / 10000.0);
      break;
    }
    case K::mkDateTime: {
      // The text is made in the thread's own scratch string: a page of records writes a few
      // dates a record, and a string made for each cost a heap block each.
      thread_local std::string text;
      // Clearing keeps the memory for the next date. A sink has to use or copy the characters
      // during the call, because the next date on this thread overwrites them. A date of 0 leaves
      // the text empty, and the empty string is what gets written.
      text.clear();
      AppendDateTimeXML(text, m.Ref<double>(obj));
      sink.String(m.Name, text);
      break;
    }
    case K::mkDate: sink.String(m.Name, DateToJSONString(m.Ref<double>(obj))); break;
    case K::mkTime: sink.String(m.Name, TimeToXML(m.Ref<double>(obj))); break;
    case K::mkObject:
    case K::mkPolyObject:
      // A null object leaves the name out altogether, unlike a null list, which is written as an
      // empty one.
      if (TSerializable* o = m.GetObject(obj)) sink.Object(m.Name, *o);
      break;
    case K::mkEncodedArray:
    case K::mkList:
    case K::mkPolyList: sink.List(m.Name, m.GetList(obj)); break;
    case K::mkStrings:
    case K::mkEncodedStrings: sink.Strings(m.Name, m.Ref<TStringList>(obj)); break;
    case K::mkMethod: break;
  }
}

// Builds the tree form. It has the same method names as TTextSink, and EmitMemberJSON calls them
// without a common base class; a new method is needed in both.
struct TTreeSink {
  TJSONObject& Json;
  void String(std::string_view name, std::string_view v) { Json.AddString(name, v); }
  void Integer(std::string_view name, long long v) { Json.AddInteger(name, v); }
  void Number(std::string_view name, double v) { Json.AddNumber(name, v); }
  void Object(std::string_view name, TSerializable& o) { o.SerializeJSON(Json.AddObject(name)); }
  void List(std::string_view name, TAbstractList* list) {
    // Nested objects and lists are written where they go, in the tree's own memory.
    TJSONList& items = Json.AddList(name);
    if (list) {
      const int n = list->Count();
      items.Reserve(n);
      for (int i = 0; i < n; ++i) list->SerializeItemJSON(i, items);
    }
  }
  void Strings(std::string_view name, const TStringList& strings) { AddJSONStrings(Json.AddList(name), strings); }
};

// Writes the text form directly. Each method gives the writer a name and then exactly one value,
// since a name left without its value would make the text invalid.
struct TTextSink {
  TJSONTextWriter& W;
  void String(std::string_view name, std::string_view v) {
    W.Name(name);
    W.String(v);
  }
  void Integer(std::string_view name, long long v) {
    W.Name(name);
    W.Integer(v);
  }
  void Number(std::string_view name, double v) {
    W.Name(name);
    W.Number(v);
  }
  void Object(std::string_view name, TSerializable& o) {
    W.Name(name);
    o.WriteJSON(W);
  }
  void List(std::string_view name, TAbstractList* list) {
    W.Name(name);
    WriteJSONList(W, list);
  }
  void Strings(std::string_view name, const TStringList& strings) {
    W.Name(name);
    W.BeginList();
    for (const auto& item : strings) W.String(item.Text);
    W.EndList();
  }
};

}  // namespace

void SerializeMemberJSON(TSerializable& obj, const TMember& m, TJSONObject& json) {
  TTreeSink sink{json};
  EmitMemberJSON(obj, m, sink);
}

void WriteMemberJSON(TSerializable& obj, const TMember& m, TJSONTextWriter& w) {
  TTextSink sink{w};
  EmitMemberJSON(obj, m, sink);
}

// Makes the text from the tree that SerializeJSON builds, so the output follows that method even
// where WriteJSON would write something else. The whole tree is held in memory until it has been
// written.
void WriteJSONThroughTree(TSerializable& obj, TJSONTextWriter& w) {
  TJSONObject json;
  obj.SerializeJSON(json);
  w.Value(json);
}

// A missing name has two outcomes. Plain values are assigned in any case, from whatever the
// conversion gives for an absent field. Objects, lists and strings are left as they are.
void DeSerializeMemberJSON(TSerializable& obj, const TMember& m, const TJSONObject& json) {
  using K = TMemberKind;
  switch (m.Kind) {
    case K::mkString: m.Ref<std::string>(obj) = JSONObjectToString(json, m.Name); break;
    case K::mkInteger: m.Ref<int32_t>(obj) = JSONObjectToInteger(json, m.Name); break;
    case K::mkBoolean: m.Ref<TBoolean>(obj) = TBoolean::FromByte(JSONObjectToBoolean(json, m.Name)); break;
    case K::mkEnum: {
      // A missing member or an ordinal outside the enumeration gives its first value.
      const int v = JSONObjectToInteger(json, m.Name);
      m.Ref<uint8_t>(obj) = v >= 0 && v < EnumCount(m.EnumValues ? m.EnumValues : "") ? static_cast<uint8_t>(v) : 0;
      break;
    }
    case K::mkFloat: {
      const double v = JSONValueToDouble(json.Field(m.Name));
      m.Ref<float>(obj) = v == NilReal ? NilRealSingle : static_cast<float>(v);
      break;
    }
    case K::mkDouble: m.Ref<double>(obj) = JSONValueToDouble(json.Field(m.Name)); break;
    case K::mkInt64: m.Ref<int64_t>(obj) = JSONValueToInt64(json.Field(m.Name)); break;
    case K::mkCurrency: {
      const double v = JSONValueToDouble(json.Field(m.Name));
      const double r = std::round(v * 10000.0);
      // The nil marker and amounts outside int64_t become 0, because the conversion would be
      // undefined for them. A NaN fails both comparisons and ends the same way. 12.5 is rounded to
      // 125000.
      const bool fits = v != NilReal && r >= -9.2233720368547758e18 && r < 9.2233720368547758e18;
      m.Ref<TCurrency>(obj).Scaled = fits ? static_cast<int64_t>(r) : 0;
      break;
    }
    case K::mkDateTime: m.Ref<double>(obj) = JSONObjectToDateTime(json, m.Name); break;
    case K::mkDate: m.Ref<double>(obj) = JSONObjectToDate(json, m.Name); break;
    case K::mkTime: {
      const TJSONValue* v = json.Field(m.Name);
      m.Ref<double>(obj) =
          v && v->Kind() == TJSONKind::jsString ? XMLToTime(static_cast<const TJSONString*>(v)->Value) : 0;
      break;
    }
    case K::mkObject:
    case K::mkPolyObject: {
      // Read only when present; any other value than an object, null included, is the
      // invalid typecast.
      const TJSONValue* v = json.Field(m.Name);
      if (!v) break;
      // The value is checked to be an object before a new target is created, so wrong input does
      // not leave an empty object behind in the member.
      const TJSONObject& src = v->AsObject();
      TSerializable* target = m.GetObject(obj);
      if (!target && m.Kind == K::mkPolyObject && !m.ElementClass()->IsAbstract()) {
        std::unique_ptr<TSerializable> created = m.ElementClass()->Create();
        // The plain pointer is taken before SetObject, which may take the object out of `created`.
        // A member of kind mkObject gets no new object here: when it is null, the input is
        // skipped.
        target = created.get();
        if (!m.SetObject(obj, created)) throw EInvalidCast("Invalid class typecast");
      }
      if (target) ReadJSONObject(src, target);
      break;
    }
    case K::mkEncodedArray:
    case K::mkList:
    case K::mkPolyList: {
      const TJSONValue* v = json.Field(m.Name);
      if (!v) break;
      const TJSONList& items = v->AsList();
      TAbstractList* list = m.GetList(obj);
      // Set even when the list in the input is empty, which tells it apart from a list that was
      // not there at all.
      list->Sent = true;
      if (list->MemberClass) {
        ReadJSONList(items, list);
      } else {
        // Lists of plain values take any JSON value per element.
        list->Clear();
        // Items are appended to the list just cleared, so the input replaces the old content and
        // its order is kept.
        for (int i = 0; i < items.Count(); ++i) list->DeSerializeItemJSON(list->AddNewItem(), items.Child(i));
      }
      break;
    }
    case K::mkStrings:
    case K::mkEncodedStrings: {
      const TJSONValue* v = json.Field(m.Name);
      if (!v) break;
      ReadJSONStrings(v->AsList(), &m.Ref<TStringList>(obj));
      break;
    }
    case K::mkMethod: break;
  }
}

// ---------------------------------------------------------------------------------------
// Registry of external type names.

void RegisterSerializable(const std::string& externalName, TSerializableClass aClass) {
  // Names are not checked for duplicates. Both lookups search from the front, so the earliest
  // registration of a name or a class wins.
  Registrations().push_back({externalName, aClass});
}

// The name has to match exactly, case included. An unknown name gives baseClass, which lets the
// caller fall back on the declared type.
TSerializableClass FindRegisteredSerializable(std::string_view externalName, TSerializableClass baseClass) {
  for (const TSerializableRegistration& r : SerializableRegistrations())
    if (r.ExternalName == externalName) return r.Class;
  return baseClass;
}

std::string FindRegisteredExternalName(const TSerializable* obj) {
  if (!obj) return std::string();
  TSerializableClass c = obj->ClassInfo();
  // Only the object's own class counts: an object of an unregistered class gives an empty text
  // even when its parent is registered.
  for (const TSerializableRegistration& r : SerializableRegistrations())
    if (r.Class == c) return r.ExternalName;
  return std::string();
}

const std::vector<TSerializableRegistration>& SerializableRegistrations() { return Registrations(); }

void ClearSerializableRegistrations() {
  // Swapping with an empty vector also gives the memory back, which clear() would not do.
  std::vector<TSerializableRegistration>().swap(Registrations());
}

// ---------------------------------------------------------------------------------------
// Text helpers.

std::string HeadCh(std::string_view s, char ch) { return std::string(s.substr(0, s.find(ch))); }

std::string Head(std::string_view s) { return HeadCh(s, ' '); }

std::string ParseCh2(std::string& s, char delim1, char delim2) {
  const char delims[3] = {delim1, delim2, 0};
  // The length is passed explicitly, so the search covers exactly the two delimiters. For "a,b;c"
  // with "," and ";" the result is "a" and "b;c" stays in `s`.
  const size_t p = s.find_first_of(delims, 0, 2);
  std::string head;
  if (p == std::string::npos) {
    // Without a delimiter the whole text moves to the result and `s` becomes empty, so the last
    // piece of a list comes out like the ones before it.
    head.swap(s);
  } else {
    head = s.substr(0, p);
    s.erase(0, p + 1);
  }
  return head;
}

std::string ParseCh(std::string& s, char delim) { return ParseCh2(s, delim, delim); }

std::string QuotedStr(std::string_view s) {
  std::string r;
  r.reserve(s.size() + 2);
  r += '\'';
  for (char c : s) {
    r += c;
    // A quote inside the text is doubled, so that it cannot be taken for the closing one: it's
    // becomes 'it''s'.
    if (c == '\'') r += '\'';
  }
  r += '\'';
  return r;
}

std::string GetShortName(std::string_view xmlName) {
  // The cut at the blank comes first, so that a colon further on is not taken for the end of a
  // prefix: "ns:Item a:b" gives "Item".
  std::string_view first = xmlName.substr(0, xmlName.find(' '));
  const size_t colon = first.find(':');
  return std::string(colon == std::string_view::npos ? first : first.substr(colon + 1));
}

// ---------------------------------------------------------------------------------------
// Numbers.

std::string FloatToXMLText(double v) {
  if (std::isnan(v)) return "NAN";
  if (std::isinf(v)) return v > 0 ? "INF" : "-INF";
  // Covers negative zero too, which would otherwise get a sign.
  if (v == 0) return "0";
  // Fifteen significant digits: d.dddddddddddddde[+-]x
  char buf[64];
  // One digit before the point and 14 after it make 15. Rounding there removes the noise of binary
  // fractions: 0.1 + 0.2 comes out as 0.3. A double that needs 16 or 17 digits does not survive
  // the text exactly.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 14);
  std::string_view text(buf, static_cast<size_t>(end - buf));
  const bool neg = text.front() == '-';
  if (neg) text.remove_prefix(1);
  const size_t e = text.find('e');
  int exponent = 0;
  // std::from_chars reads a minus sign but refuses a plus sign, so only the plus is skipped.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
  std::string digits;
  digits.reserve(15);
  for (char c : text.substr(0, e))
    if (IsDigit(c)) digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string r = neg ? "-" : "";
  // Outside this range the exponent form is used: 1e15 gives "1E15". At the lower edge 0.00001234
  // has exponent -5 and is still written out, as "0.", four zeros and "1234".
  if (exponent < -5 || exponent > 14) {
    r += digits[0];
    if (digits.size() > 1) {
      r += '.';
      r.append(digits, 1);
    }
    r += 'E';
    r += std::to_string(exponent);
  } else if (exponent < 0) {
    r += "0.";
    r.append(static_cast<size_t>(-exponent - 1), '0');
    r += digits;
  } else {
    const size_t intDigits = static_cast<size_t>(exponent) + 1;
    // The stripped zeros are put back when the digits end before the point: 1200 has digits "12"
    // and exponent 3, so two zeros are added. 1234.5 has digits "12345" and is split after the
    // fourth.
    if (digits.size() <= intDigits) {
      r += digits;
      r.append(intDigits - digits.size(), '0');
    } else {
      r.append(digits, 0, intDigits);
      r += '.';
      r.append(digits, intDigits);
    }
  }
  return r;
}

// ---------------------------------------------------------------------------------------
// XML date and time texts.

std::string DateTimeToXML(TDateTime dt) {
  std::string r;
  r.reserve(24);
  AppendDateTimeXML(r, dt);
  return r;
}

void AppendDateTimeXML(std::string& out, TDateTime dt) {
  TDecoded d;
  // 0 stands for no date, so nothing is appended for it or for a value that cannot be decoded, and
  // `out` keeps what it held. Midnight on the base date therefore has no text of its own.
  if (dt == 0 || !DecodeValue(dt, d)) return;
  AppendDate(out, d);
  AppendTime(out, d);
}

std::string DateToXML(TDateTime dt) {
  TDecoded d;
  if (dt == 0 || !DecodeValue(dt, d)) return std::string();
  std::string r;
  r.reserve(11);
  AppendDate(r, d);
  return r;
}

std::string TimeToXML(TDateTime dt) {
  TDecoded d;
  // Unlike the date forms, 0 is a real value here and gives "00:00:00.000Z".
  if (!DecodeValue(dt, d)) d = TDecoded();
  std::string r;
  r.reserve(13);
  AppendTime(r, d);
  return r;
}

TDateTime XMLToDate(std::string_view s) {
  TDateTime date;
  return TryXMLDatePart(s.substr(0, s.find('T')), date) ? date : 0;
}

TDateTime XMLToTime(std::string_view s) {
  // The lenient reader: a part that is no number counts as 0, and a time out of range gives 0 as a
  // whole. "12:34:56.7+02:00" is cut into 12, 34 and 56, then the 7 is scaled to 700 milliseconds
  // and the offset is ignored.
  if (s.empty()) return 0;
  std::string_view rest = s;
  const std::string_view hours = CutBefore(rest, ':');
  const std::string_view minutes = CutBefore(rest, ':');
  // The seconds end at the fraction, at "Z" or at a zone offset (which is not applied).
  const size_t end = rest.find_first_of(".Z+-");
  const std::string_view seconds = rest.substr(0, end);
  int msec = 0;
  if (end != std::string::npos && rest[end] == '.') {
    int digits = 0;
    for (size_t i = end + 1; i < rest.size() && IsDigit(rest[i]) && digits < 3; ++i, ++digits)
      msec = msec * 10 + (rest[i] - '0');
    for (; digits < 3; ++digits) msec *= 10;
  }
  TDateTime t;
  return TryTime(DecimalOrZero(hours), DecimalOrZero(minutes), DecimalOrZero(seconds), msec, t) ? t : 0;
}

TDateTime XMLToDateTime(std::string_view s) {
  const size_t t = s.find('T');
  const std::string_view datePart = s.substr(0, t);
  const std::string_view rest = t == std::string_view::npos ? std::string_view() : s.substr(t + 1);
  // A text without a hyphen before the "T" is no date and is read as a time of day alone.
  if (datePart.find('-') == std::string_view::npos) return XMLToTime(datePart);
  TDateTime date;
  if (!TryXMLDatePart(datePart, date)) return 0;
  if (rest.empty()) return date;
  return CombineDateTime(date, XMLToTime(rest));
}

// The strict counterpart of XMLToDateTime, used where a bad text must be reported: it returns
// false where the other gives 0. `value` changes only on success.
bool TryXMLToDateTime(std::string_view s, TDateTime& value) {
  const size_t t = s.find('T');
  std::string_view datePart = s.substr(0, t);
  const std::string_view rest = t == std::string_view::npos ? std::string_view() : s.substr(t + 1);
  if (datePart.find('-') == std::string_view::npos) {
    if (t != std::string_view::npos) return false;
    return TryStrictTime(datePart, value);
  }
  int y, m, d;
  TDateTime date, time = 0;
  if (!TakeDigits(datePart, 4, y) || !TakeChar(datePart, '-') || !TakeDigits(datePart, 2, m) ||
      !TakeChar(datePart, '-') || !TakeDigits(datePart, 2, d) || !datePart.empty() || !TryDate(y, m, d, date))
    return false;
  // Nothing after the "T" is accepted as midnight, which is the form DateToXML writes.
  if (!rest.empty() && !TryStrictTime(rest, time)) return false;
  value = CombineDateTime(date, time);
  return true;
}

// ---------------------------------------------------------------------------------------
// TSerializer.

QUARN_DEFINE_CLASS(TSerializer, TSerializable)

std::string TSerializer::DTtoStr(TDateTimeFormat format, TDateTime dt) {
  // 0 means that there is no date or time, and StrtoDT turns the marker back into 0. A time of
  // midnight is also 0 and takes the same way.
  if (dt == 0) return NilString;
  if (XMLDateTimeFormat) {
    switch (format) {
      case dtf_datetime: return DateTimeToXML(dt);
      case dtf_date: return DateToXML(dt);
      case dtf_time: return TimeToXML(dt);
    }
  }
  if (format == dtf_time) return TimeToStr(dt);
  // Without the XML form a date is written with its time of day too; dtf_date makes no difference
  // here.
  return FormatDateTime("yyyy/mm/dd hh:nn:ss", dt);
}

TDateTime TSerializer::StrtoDT(std::string_view s, TDateTimeFormat format) {
  if (s == NilString) return 0;
  if (XMLDateTimeFormat) {
    switch (format) {
      case dtf_datetime: return XMLToDateTime(s);
      case dtf_date: return XMLToDate(s);
      case dtf_time: return XMLToTime(s);
    }
    return 0;
  }
  TDateTime v = 0;
  if (format == dtf_time) return TryLocaleTime(s, v) ? v : 0;
  // The fixed form that DTtoStr writes is tried first, and the general conversion gets only what
  // does not match it. Text that neither can read gives 0.
  if (TryLocaleDateTime(s, v)) return v;
  return TryStrToDateTime(s, v) ? v : 0;
}

void TSerializer::SerializeMembers(TSerializable& obj) {
  for (const TMember* m : obj.ClassInfo()->AllMembers())
    if (m->Serialized) SerializeMember(obj, *m, *this);
}

void TSerializer::DeSerializeMembers(TSerializable& obj) {
  for (const TMember* m : obj.ClassInfo()->AllMembers())
    if (m->Serialized) DeSerializeMember(obj, *m, *this);
}

namespace {

// The text of the value `name`: the serializer's own where it gives it, else read into
// `buffer`.
std::string_view TextOf(TSerializer& s, const std::string& name, std::string& buffer) {
  // The view may point into the serializer or into `buffer`, so the caller has to keep both alive
  // while using it. Each reader declares its buffer in its own scope for that reason.
  std::string_view text;
  if (s.ReadText(name, text)) return text;
  s.ReadString(name, buffer);
  return buffer;
}

}  // namespace

void TSerializer::ReadInteger(const std::string& name, int32_t& v) {
  std::string buffer;
  const std::string_view text = TextOf(*this, name, buffer);
  // Empty text keeps the value the member had. The readers for numbers, booleans and enumerations
  // share this rule, while those for dates and times set 0 instead.
  if (text.empty()) return;
  v = text == NilString ? NilInteger : StrToInt(text);
}

void TSerializer::WriteInteger(const std::string& name, int32_t v) {
  WriteString(name, v == NilInteger ? std::string(NilString) : std::to_string(v));
}

void TSerializer::ReadBoolean(const std::string& name, TBoolean& v) {
  std::string buffer;
  const std::string_view text = TextOf(*this, name, buffer);
  if (text.empty()) return;
  v = text == NilString ? TBoolean::Nil() : TBoolean(StrToBool(text));
}

void TSerializer::WriteBoolean(const std::string& name, TBoolean v) {
  WriteString(name, v.IsNil() ? std::string(NilString) : BoolToStr(v));
}

void TSerializer::ReadFloat(const std::string& name, float& v) {
  std::string buffer;
  const std::string_view text = TextOf(*this, name, buffer);
  if (text.empty()) return;
  if (text == NilString) {
    v = NilRealSingle;
    return;
  }
  double d;
  // Text that is no number gives 0 and no exception. The property setters are stricter and throw
  // for it.
  v = TryParseFloatText(text, d) ? static_cast<float>(d) : 0;
}

void TSerializer::WriteFloat(const std::string& name, float v) {
  // The float is widened first, so the text shows the digits of its binary value: 0.1f is written
  // as 0.100000001490116.
  WriteString(name, v == NilRealSingle ? std::string(NilString) : FloatToXMLText(static_cast<double>(v)));
}

void TSerializer::ReadDouble(const std::string& name, double& v) {
  std::string buffer;
  const std::string_view text = TextOf(*this, name, buffer);
  if (text.empty()) return;
  if (text == NilString) {
    v = NilReal;
    return;
  }
  double d;
  v = TryParseFloatText(text, d) ? d : 0;
}

void TSerializer::WriteDouble(const std::string& name, double v) {
  static const std::string nilText = FloatToXMLText(NilReal);
  std::string text = FloatToXMLText(v);
  // The texts are compared rather than the numbers, so a value that equals the marker in its first
  // 15 digits is also written as nil. The marker's text is made once and reused.
  WriteString(name, text == nilText ? std::string(NilString) : std::move(text));
}

void TSerializer::ReadDateTime(const std::string& name, TDateTime& v) {
  std::string buffer;
  const std::string_view text = TextOf(*this, name, buffer);
  v = text.empty() ? 0 : StrtoDT(text, dtf_datetime);
}

void TSerializer::WriteDateTime(const std::string& name, TDateTime v) {
  WriteString(name, v == 0 ? std::string(NilString) : DTtoStr(dtf_datetime, v));
}

void TSerializer::ReadDate(const std::string& name, TDateTime& v) {
  std::string buffer;
  const std::string_view text = TextOf(*this, name, buffer);
  v = text.empty() ? 0 : StrtoDT(text, dtf_date);
}

void TSerializer::WriteDate(const std::string& name, TDateTime v) {
  WriteString(name, v == 0 ? std::string(NilString) : DTtoStr(dtf_date, v));
}

void TSerializer::ReadTime(const std::string& name, TDateTime& v) {
  std::string buffer;
  const std::string_view text = TextOf(*this, name, buffer);
  v = text.empty() ? 0 : StrtoDT(text, dtf_time);
}

void TSerializer::WriteTime(const std::string& name, TDateTime v) {
  WriteString(name, v == 0 ? std::string(NilString) : DTtoStr(dtf_time, v));
}

void TSerializer::ReadEnum(const std::string& name, uint8_t& v, std::string_view enumValues) {
  std::string buffer;
  const std::string_view text = TextOf(*this, name, buffer);
  if (text.empty()) return;
  const int ordinal = EnumNameToOrdinal(enumValues, text);
  // An unknown name gives the first value of the enumeration, as in the JSON form.
  v = ordinal < 0 ? 0 : static_cast<uint8_t>(ordinal);
}

void TSerializer::WriteEnum(const std::string& name, uint8_t v, std::string_view enumValues) {
  WriteString(name, EnumOrdinalToName(enumValues, v));
}

void TSerializer::ReadInt64(const std::string& name, int64_t& v) {
  std::string buffer;
  const std::string_view text = TextOf(*this, name, buffer);
  if (text.empty()) return;
  // TryStrToInt64 fills a long long, which can be a different type from int64_t even at the same
  // size, so the result passes through a local.
  long long r;
  v = TryStrToInt64(text, r) ? r : 0;
}

void TSerializer::WriteInt64(const std::string& name, int64_t v) { WriteString(name, std::to_string(v)); }

void TSerializer::ReadCurrency(const std::string& name, TCurrency& v) {
  std::string buffer;
  const std::string_view text = TextOf(*this, name, buffer);
  if (text.empty()) return;
  int64_t scaled;
  // Amounts have no nil form: WriteCurrency writes the plain number, and the nil marker, being no
  // amount, is read as 0.
  v.Scaled = TryParseCurrencyText(text, scaled) ? scaled : 0;
}

void TSerializer::WriteCurrency(const std::string& name, TCurrency v) { WriteString(name, CurrencyToText(v)); }

// ---------------------------------------------------------------------------------------
// Identifier-to-integer converters and property setters.

void RegisterIntegerConst(const std::string& integerType, TIdentToInt identToInt) {
  TIntConstList& list = IntConstList();
  std::unique_lock lock(list.Lock);
  // Several converters may be registered for one type. IdentToInt tries them in this order until
  // one knows the name.
  list.Items.push_back({integerType, identToInt});
}

bool IdentToInt(const std::string& integerType, const std::string& ident, int32_t& value) {
  TIntConstList& list = IntConstList();
  std::shared_lock lock(list.Lock);
  for (const TIntConst& c : list.Items) {
    if (c.IntegerType != integerType) continue;
    int32_t v = 0;
    // The converter runs while the shared lock is held, so it must not register or clear
    // converters: those calls wait for the exclusive lock and would never get it. `value` is
    // written only when a converter succeeds.
    if (c.IdentToIntFn(ident, v)) {
      value = v;
      return true;
    }
  }
  return false;
}

void ClearIntegerConsts() {
  TIntConstList& list = IntConstList();
  std::unique_lock lock(list.Lock);
  std::vector<TIntConst>().swap(list.Items);
}

void SetIntPropValue(TSerializable& instance, const TMember& prop, int32_t value) {
  using K = TMemberKind;
  switch (prop.Kind) {
    case K::mkString: prop.Ref<std::string>(instance) = std::to_string(value); break;
    case K::mkInteger: prop.Ref<int32_t>(instance) = value; break;
    case K::mkBoolean: prop.Ref<TBoolean>(instance) = TBoolean(value != 0); break;
    case K::mkFloat: prop.Ref<float>(instance) = static_cast<float>(value); break;
    case K::mkDouble:
    case K::mkDateTime:
    case K::mkDate:
    case K::mkTime: prop.Ref<double>(instance) = value; break;
    case K::mkInt64: prop.Ref<int64_t>(instance) = value; break;
    // Widened before the multiplication, because 300000 * 10000 already exceeds an int32_t. Every
    // int32_t amount fits once scaled.
    case K::mkCurrency: prop.Ref<TCurrency>(instance).Scaled = static_cast<int64_t>(value) * 10000; break;
    case K::mkEnum:
      if (value < 0 || value >= EnumCount(prop.EnumValues ? prop.EnumValues : ""))
        throw EConvertError(Format("%d is not a valid value of %s", value, prop.TypeName));
      prop.Ref<uint8_t>(instance) = static_cast<uint8_t>(value);
      break;
    case K::mkMethod: break;
    // Objects, lists and string lists cannot be set from a number. Methods are ignored above
    // without an error.
    default: throw EPropertyError(Format("Invalid property type: %s", prop.Name));
  }
}

void SetStrPropValue(TSerializable& instance, const TMember& prop, const std::string& value) {
  using K = TMemberKind;
  int32_t n = 0;
  switch (prop.Kind) {
    case K::mkString: prop.Ref<std::string>(instance) = value; return;
    case K::mkMethod: return;  // event handlers are never set from text
    case K::mkInteger: {
      // A registered name is tried before the number, and only for text that IsValidIdent accepts.
      // A name that no converter knows goes on to the number parse and fails there.
      if (IsValidIdent(value) && IdentToInt(prop.TypeName, value, n)) {
        prop.Ref<int32_t>(instance) = n;
        return;
      }
      long long v;
      // Parsing with 64 bits and then testing the range refuses a number that is too large instead
      // of cutting it to 32 bits.
      if (!TryStrToInt64(value, v) || v < INT32_MIN || v > INT32_MAX)
        ConvertFailure("'%s' is not a valid integer value", value);
      prop.Ref<int32_t>(instance) = static_cast<int32_t>(v);
      return;
    }
    case K::mkEnum: {
      const std::string_view values = prop.EnumValues ? prop.EnumValues : "";
      int ordinal = -1;
      int number;
      // A registered constant comes first, then a number, then a name without regard to case. All
      // three pass the same range test below: for "a|b|c" the text "2" is accepted and "3" is
      // refused.
      if (IdentToInt(prop.TypeName, value, n)) {
        ordinal = n;
      } else if (TryStrToInt(value, number)) {
        ordinal = number;
      } else {
        ordinal = GetEnumValue(values, value);
      }
      if (ordinal < 0 || ordinal >= EnumCount(values))
        ConvertFailure("'%s' is not a valid enumeration value", value);
      prop.Ref<uint8_t>(instance) = static_cast<uint8_t>(ordinal);
      return;
    }
    case K::mkBoolean: {
      bool b;
      int number;
      if (IdentToInt(prop.TypeName, value, n)) {
        b = n != 0;
      } else if (SameText(value, "True")) {
        b = true;
      } else if (SameText(value, "False")) {
        b = false;
      } else if (TryStrToInt(value, number) && (number == 0 || number == 1)) {
        // Of the numbers only 0 and 1 are accepted from text, while SetIntPropValue takes any
        // value other than 0 as true.
        b = number == 1;
      } else {
        ConvertFailure("'%s' is not a valid boolean value", value);
      }
      prop.Ref<TBoolean>(instance) = TBoolean(b);
      return;
    }
    case K::mkFloat:
    case K::mkDouble: {
      double d;
      if (!TryParseFloatText(value, d)) ConvertFailure("'%s' is not a valid floating point value", value);
      if (prop.Kind == K::mkFloat)
        prop.Ref<float>(instance) = static_cast<float>(d);
      else
        prop.Ref<double>(instance) = d;
      return;
    }
    case K::mkInt64: {
      long long v;
      if (!TryStrToInt64(value, v)) ConvertFailure("'%s' is not a valid integer value", value);
      prop.Ref<int64_t>(instance) = v;
      return;
    }
    case K::mkCurrency: {
      int64_t scaled;
      if (!TryParseCurrencyText(value, scaled)) ConvertFailure("'%s' is not a valid floating point value", value);
      prop.Ref<TCurrency>(instance).Scaled = scaled;
      return;
    }
    case K::mkDateTime:
    case K::mkDate:
    case K::mkTime: {
      TDateTime dt = 0;
      // An empty text clears the value to 0. Anything else has to pass the strict reader, so a
      // mistyped date throws instead of becoming 0.
      if (!value.empty() && !TryXMLToDateTime(value, dt)) ConvertFailure("'%s' is not a valid date and time", value);
      // A date member drops the time of day and a time member keeps only that. Its magnitude is
      // taken because values before the base date carry the time as a negative fraction: -1.25
      // gives 0.25, which is 06:00.
      if (prop.Kind == K::mkDate)
        dt = std::trunc(dt);
      else if (prop.Kind == K::mkTime)
        dt = std::fabs(dt - std::trunc(dt));
      prop.Ref<double>(instance) = dt;
      return;
    }
    default: throw EPropertyError(Format("Invalid property type: %s", prop.Name));
  }
}

void SetStrPropValue(TSerializable& instance, const std::string& propName, const std::string& value) {
  // FindMember ignores case and looks at the most derived class first, so a redeclared member
  // hides its parent's here too.
  const TMember* prop = instance.ClassInfo()->FindMember(propName);
  if (!prop) throw EPropertyError(Format("Unknown property: %s", propName));
  SetStrPropValue(instance, *prop, value);
}

void SetIntPropValue(TSerializable& instance, const std::string& propName, int32_t value) {
  const TMember* prop = instance.ClassInfo()->FindMember(propName);
  if (!prop) throw EPropertyError(Format("Unknown property: %s", propName));
  SetIntPropValue(instance, *prop, value);
}

// ---------------------------------------------------------------------------------------
// TAbstractList.

QUARN_DEFINE_ABSTRACT_CLASS(TAbstractList, TSerializable)

int TAbstractList::AddSerializable(TSerializable* obj) {
  // The default for lists of plain values. Assign adds its items through this method, so a list
  // that holds objects has to provide its own version.
  throw EListError(Format("%s holds no objects", ListClassName()));
}

void TAbstractList::Assign(const TAbstractList& source) {
  // Without this test Clear would empty the source before anything was copied.
  if (&source == this) return;
  if (!MemberClass || !source.MemberClass)
    throw EListError(Format("Cannot assign a %s to a %s", source.ListClassName(), ListClassName()));
  Clear();
  const int count = source.Count();
  for (int i = 0; i < count; ++i) {
    TSerializable* obj = source.GetSerializable(i);
    // A list that frees its items needs objects of its own, so each one is cloned; sharing them
    // would free them twice if the source frees its items too. A list that does not free them
    // takes the same pointers, and null entries are passed on as they are.
    if (FreeOnClear && obj) {
      std::unique_ptr<TSerializable> copy = obj->Clone();
      AddSerializable(copy.get());
      // Released only after the list has accepted the pointer: if AddSerializable throws, the
      // unique_ptr still frees the clone.
      copy.release();
    } else {
      AddSerializable(obj);
    }
  }
}

// Frees the objects even when the list normally only refers to them, by switching FreeOnClear on
// while Clear runs. Pointers to those objects held elsewhere are invalid afterwards. The old
// setting is restored on both ways out, so a failed Clear does not turn the list into an owner.
void TAbstractList::FreeAll() {
  const bool saved = FreeOnClear;
  FreeOnClear = true;
  try {
    Clear();
  } catch (...) {
    FreeOnClear = saved;
    throw;
  }
  FreeOnClear = saved;
}

void TAbstractList::IndexError(const char* operation, int index) const {
  throw EListError(Format("Index error: %s.%s(%d)", ListClassName(), operation, index));
}

}  // namespace quarn
