// Locale formatting of dates, times, numbers and currencies.
#include "base/SystemGlobalization.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace quarn {

// ---------------------------------------------------------------------------------------
// Currencies.

const TCurrencyRecord Currencies[cCurrencyCount] = {
    // "$"
    {"USD", "$"}, {"ARS", "$"}, {"AUD", "$"}, {"BSD", "$"}, {"BBD", "$"}, {"BZD", "$"},
    {"BMD", "$"}, {"BOB", "$"}, {"BND", "$"}, {"CAD", "$"}, {"KYD", "$"}, {"CLP", "$"},
    {"XCD", "$"}, {"FJD", "$"}, {"GYD", "$"}, {"HKD", "$"}, {"JMD", "$"}, {"LRD", "$"},
    {"MXN", "$"}, {"NAD", "$"}, {"NZD", "$"}, {"SGD", "$"}, {"SBD", "$"}, {"SBD", "$"},
    {"TTD", "$"}, {"TVD", "$"}, {"ZWD", "$"},
    // "£"
    {"GBP", "\xC2\xA3"}, {"CYP", "\xC2\xA3"}, {"EGP", "\xC2\xA3"}, {"FKP", "\xC2\xA3"},
    {"GIP", "\xC2\xA3"}, {"GGP", "\xC2\xA3"}, {"IEP", "\xC2\xA3"}, {"IMP", "\xC2\xA3"},
    {"JEP", "\xC2\xA3"}, {"LBP", "\xC2\xA3"}, {"SHP", "\xC2\xA3"}, {"SYP", "\xC2\xA3"},
    // "₨"
    {"INR", "\xE2\x82\xA8"}, {"MUR", "\xE2\x82\xA8"}, {"NPR", "\xE2\x82\xA8"},
    {"PKR", "\xE2\x82\xA8"}, {"SCR", "\xE2\x82\xA8"}, {"LKR", "\xE2\x82\xA8"},
    // "﷼"
    {"IRR", "\xEF\xB7\xBC"}, {"NPR", "\xEF\xB7\xBC"}, {"QAR", "\xEF\xB7\xBC"},
    {"SAR", "\xEF\xB7\xBC"}, {"YER", "\xEF\xB7\xBC"},
    // "₤"
    {"ITL", "\xE2\x82\xA4"}, {"MTL", "\xE2\x82\xA4"}, {"TRY", "\xE2\x82\xA4"},
    {"TRL", "\xE2\x82\xA4"}, {"VAL", "\xE2\x82\xA4"},
    // "₱"
    {"COP", "\xE2\x82\xB1"}, {"CUP", "\xE2\x82\xB1"}, {"DOP", "\xE2\x82\xB1"},
    {"PHP", "\xE2\x82\xB1"}, {"UYU", "\xE2\x82\xB1"},
    // "₣"
    {"BEF", "\xE2\x82\xA3"}, {"FRF", "\xE2\x82\xA3"}, {"LUF", "\xE2\x82\xA3"},
    // "ƒ"
    {"AWG", "\xC6\x92"}, {"NLG", "\xC6\x92"}, {"ANG", "\xC6\x92"},
    // "₡"
    {"CRC", "\xE2\x82\xA1"}, {"SVC", "\xE2\x82\xA1"},
    // "₩"
    {"KPW", "\xE2\x82\xA9"}, {"KRW", "\xE2\x82\xA9"},
    // "kr"
    {"DKK", "kr"}, {"SEK", "kr"},
    // "元"
    {"CNY", "\xE5\x85\x83"}, {"TWD", "\xE5\x85\x83"},
    // one code each
    {"AED", "Dh"},
    {"BRL", "R$"},
    {"BCR", "\xE2\x82\xA2"},              // ₢
    {"KHR", "\xE1\x9F\x9B"},              // ៛
    {"EUR", "\xE2\x82\xAC"},              // €
    {"XEU", "\xE2\x82\xA0"},              // ₠
    {"GRD", "\xE2\x82\xAF"},              // ₯
    {"ILS", "\xE2\x82\xAA"},              // ₪
    {"JPY", "\xC2\xA5"},                  // ¥
    {"LAK", "\xE2\x82\xAD"},              // ₭
    {"MNT", "\xE2\x82\xAE"},              // ₮
    {"PEN", "S/."},
    {"RUB", "\xD1\x80\xD1\x83\xD0\xB1"},  // руб
    {"ZAR", "R"},
    {"ESP", "\xE2\x82\xA7"},              // ₧
    {"THB", "\xE0\xB8\xBF"},              // ฿
    {"VND", "\xE2\x82\xAB"},              // ₫
};

// Builds the list once, on the first call, as "USD=$" texts sorted for the binary search in
// FindCurrencySymbol. The initialization of a function-local static is thread-safe, and the vector
// is not changed afterwards, so views into its strings stay valid once this has returned.
const std::vector<std::string>& CurrencyList() {
  static const std::vector<std::string> list = [] {
    std::vector<std::string> texts;
    texts.reserve(cCurrencyCount);
    for (const TCurrencyRecord& c : Currencies) {
      std::string text;
      text.reserve(c.Name.size() + 1 + c.Value.size());
      text.append(c.Name).append(1, '=').append(c.Value);
      texts.push_back(std::move(text));
    }
    // Sorts by the whole text, yet the codes end up in order too, as '=' sorts before the
    // upper-case letters. A code listed twice is ordered by the bytes of its symbol: the NPR entry
    // with E2 82 A8 comes before the one with EF B7 BC, so the lookup returns the former.
    std::sort(texts.begin(), texts.end());
    return texts;
  }();
  return list;
}

namespace {

std::string_view EntryName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

// Returns the symbol as a view into the static list, so it outlives both the call and the caller's
// `code`. An empty code, one longer than the key buffer and an unknown one all give an empty view.
std::string_view FindCurrencySymbol(std::string_view code) {
  // Codes are listed in upper case; the lookup ignores ASCII case.
  char key[16];
  if (code.empty() || code.size() > sizeof(key)) return {};
  for (size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    key[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  const std::string_view name(key, code.size());
  const std::vector<std::string>& list = CurrencyList();
  // Compares code parts only, which agrees with the order CurrencyList sorted by. lower_bound
  // stops at the first entry not below the key, which may belong to another code, hence the
  // equality test after it.
  auto it = std::lower_bound(list.begin(), list.end(), name,
                             [](const std::string& entry, std::string_view k) { return EntryName(entry) < k; });
  if (it == list.end() || EntryName(*it) != name) return {};
  return std::string_view(*it).substr(name.size() + 1);
}

// ---------------------------------------------------------------------------------------
// Helpers.

namespace {

// One entry of a list text: every "\\," stands for a comma; blanks around are dropped.
std::string DecodeListEntry(std::string_view entry) {
  // Two backslashes and a comma, three characters in all. ParseList already refuses to split after
  // a single backslash, but a comma with just one is not decoded here and stays in the entry with
  // its backslash.
  static constexpr std::string_view kEscapedComma = "\\\\,";
  std::string decoded;
  decoded.reserve(entry.size());
  size_t pos = 0;
  for (;;) {
    size_t hit = entry.find(kEscapedComma, pos);
    if (hit == std::string_view::npos) break;
    decoded.append(entry.substr(pos, hit - pos)).append(1, ',');
    pos = hit + kEscapedComma.size();
  }
  decoded.append(entry.substr(pos));
  return Trim(decoded);
}

// Splits a list text into `entries`. A comma that starts the text or does not follow a
// backslash ends an entry; surplus entries are dropped and missing ones keep their old
// values. A text without any separating comma changes nothing.
template <size_t N>
void ParseList(std::string_view text, std::array<std::string, N>& entries) {
  // `index` is the next slot to fill and `start` the first character of the current entry. With N
  // = 2, "AM, PM" stores "AM" at the comma and "PM" after the loop; a third entry would find
  // `index` at N and be skipped.
  size_t index = 0;
  size_t start = 0;
  bool separated = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != ',' || (i > 0 && text[i - 1] == '\\')) continue;
    separated = true;
    if (index < N) entries[index++] = DecodeListEntry(text.substr(start, i - start));
    start = i + 1;
  }
  // The last entry has no comma behind it and is stored here. A trailing comma therefore stores an
  // empty last entry.
  if (separated && index < N) entries[index] = DecodeListEntry(text.substr(start));
}

// Keeps the raw text and its decoded entries in step; the setters of TDateTimeLocale go through
// here. An unchanged text skips the parsing. The text is copied first and parsed from the copy, so
// the entries do not depend on the lifetime of `value`.
template <size_t N>
void SetList(std::string& stored, std::array<std::string, N>& entries, std::string_view value) {
  if (value == stored) return;
  stored = value;
  ParseList(stored, entries);
}

// The letters that ScanDateTimePattern reports as fields; any other character is literal text. A
// letter added here also needs a case in TDateTimeLocale::ToString, or it would print nothing.
bool IsDateTimeLetter(char c) {
  switch (c) {
    case 'd': case 'M': case 'y': case 'g': case 'h': case 'H':
    case 'm': case 's': case 'f': case 'z': case 'a':
      return true;
    default:
      return false;
  }
}

// Walks a date-time pattern and reports what it holds: `literal` for each character of
// literal text, `flush` where pending literal text ends, `blank` for a blank (a run of
// blanks counts as one), `letter` for a run of one pattern letter with its length.
template <class Literal, class Flush, class Blank, class Letter>
void ScanDateTimePattern(std::string_view f, Literal literal, Flush flush, Blank blank, Letter letter) {
  const size_t n = f.size();
  size_t i = 0;
  bool quoted = false;
  while (i < n) {
    const char c = f[i];
    // Blanks are tested before the quote state, so a run of blanks collapses to one inside quotes
    // as well, and quoted text with a blank in it is reported in several pieces. The quote stays
    // open across the blank.
    if (c == ' ') {
      flush();
      blank();
      do ++i;
      while (i < n && f[i] == ' ');
      continue;
    }
    // Inside quotes pattern letters lose their meaning. "h 'o''clock'" reports the letter h with
    // length 1, a blank, and then the literal characters of "o'clock". A quote that is not closed
    // extends to the end of the pattern.
    if (quoted) {
      if (c != '\'') {
        literal(c);
        ++i;
      } else if (i + 1 < n && f[i + 1] == '\'') {  // a doubled quote is one quote
        literal('\'');
        i += 2;
      } else {
        quoted = false;
        flush();
        ++i;
      }
      continue;
    }
    if (IsDateTimeLetter(c)) {
      flush();
      size_t j = i + 1;
      while (j < n && f[j] == c) ++j;
      letter(c, static_cast<int>(j - i));
      i = j;
      continue;
    }
    if (c == '\'') {
      if (i + 1 < n && f[i + 1] == '\'') {
        literal('\'');
        i += 2;
      } else {
        quoted = true;
        ++i;
      }
      continue;
    }
    literal(c);
    ++i;
  }
  // Literal text at the very end has nothing after it to trigger a flush. Flush may also be called
  // with nothing pending, so the callback has to cope with that.
  flush();
}

constexpr long long kMSecsPerDay = 86400000;

// "+hhmm" for a negative offset, "-hhmm" for a positive one, nothing for 0.
void AppendZoneOffset(std::string& out, int timeZoneOffset) {
  if (timeZoneOffset == 0) return;
  out += timeZoneOffset < 0 ? '+' : '-';
  const long long minutes = std::llabs(static_cast<long long>(timeZoneOffset));
  AppendZeroPadded(out, minutes / 60, 2);
  AppendZeroPadded(out, minutes % 60, 2);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// TDateTimeLocale

void TDateTimeLocale::InitInvariant() {
  // The names go through the setters because ToString reads the decoded arrays, not the texts.
  // Order matters: day names start with Sunday to match weekday 0, and the AM text comes before
  // the PM one.
  SetEraNames("Before Christ, Anno Domini");
  SetShortEraNames("BC, AD");
  SetDayNames("Sunday, Monday, Tuesday, Wednesday, Thursday, Friday, Saturday");
  SetShortDayNames("Sun, Mon, Tue, Wed, Thu, Fri, Sat");
  SetAbbreviatedDayNames("S, M, T, W, T, F, S");
  SetMonthNames(
      "January, February, March, April, May, June, July, August, September, October, November, December");
  SetShortMonthNames("Jan, Feb, Mar, Apr, May, Jun, Jul, Aug, Sep, Oct, Nov, Dec");
  SetAbbreviatedMonthNames("J, F, M, A, M, J, J, A, S, O, N, D");
  SetAMPMDesignators("AM, PM");
  // The raw string keeps both backslashes of each escaped comma, so this yields four formats, the
  // third being "MMM d, yyyy". Their order, like that of the time formats, has to match the `kind`
  // numbers 0 to 3 in GetDateTimeFormat.
  SetDateFormats(R"(dddd\\, MMMM dd\\, yyyy, MMMM dd\\, yyyy, MMM d\\, yyyy, M/d/yyyy)");
  SetTimeFormats("h:mm:ss a zz, h:mm:ss a z, h:mm:ss a, h:mm a");
  FTodayName = "Today";
  FFirstDayOfTheWeek = 1;
}

// Passes the texts through the setters, so the arrays are decoded anew in this object rather than
// copied. Texts that are equal already cost just a comparison.
void TDateTimeLocale::Assign(const TDateTimeLocale& Source) {
  if (&Source == this) return;
  SetMonthNames(Source.FMonthNames);
  SetShortMonthNames(Source.FShortMonthNames);
  SetAbbreviatedMonthNames(Source.FAbbreviatedMonthNames);
  SetDayNames(Source.FDayNames);
  SetShortDayNames(Source.FShortDayNames);
  SetAbbreviatedDayNames(Source.FAbbreviatedDayNames);
  SetAMPMDesignators(Source.FAMPMDesignators);
  SetEraNames(Source.FEraNames);
  SetShortEraNames(Source.FShortEraNames);
  SetDateFormats(Source.FDateFormats);
  SetTimeFormats(Source.FTimeFormats);
  FTodayName = Source.FTodayName;
  FFirstDayOfTheWeek = Source.FFirstDayOfTheWeek;
}

void TDateTimeLocale::SetEraNames(std::string_view Value) { SetList(FEraNames, FEraArray, Value); }
void TDateTimeLocale::SetShortEraNames(std::string_view Value) { SetList(FShortEraNames, FShortEraArray, Value); }
void TDateTimeLocale::SetDayNames(std::string_view Value) { SetList(FDayNames, FDayArray, Value); }
void TDateTimeLocale::SetShortDayNames(std::string_view Value) { SetList(FShortDayNames, FShortDayArray, Value); }
void TDateTimeLocale::SetAbbreviatedDayNames(std::string_view Value) {
  SetList(FAbbreviatedDayNames, FAbbreviatedDayArray, Value);
}
void TDateTimeLocale::SetMonthNames(std::string_view Value) { SetList(FMonthNames, FMonthArray, Value); }
void TDateTimeLocale::SetShortMonthNames(std::string_view Value) {
  SetList(FShortMonthNames, FShortMonthArray, Value);
}
void TDateTimeLocale::SetAbbreviatedMonthNames(std::string_view Value) {
  SetList(FAbbreviatedMonthNames, FAbbreviatedMonthArray, Value);
}
void TDateTimeLocale::SetAMPMDesignators(std::string_view Value) { SetList(FAMPMDesignators, FAMPMArray, Value); }
void TDateTimeLocale::SetDateFormats(std::string_view Value) { SetList(FDateFormats, FDateFormatArray, Value); }
void TDateTimeLocale::SetTimeFormats(std::string_view Value) { SetList(FTimeFormats, FTimeFormatArray, Value); }

// Turns a one-letter name into a stored pattern and returns any other text unchanged. The case
// matters: "d" in date mode gives the third date format, "D" the first. ToString does not call
// this, so callers resolve short names first; given a bare "d", ToString would print the day of
// the month.
std::string TDateTimeLocale::GetDateTimeFormat(std::string_view Format, TDateTimeMode Mode) const {
  int kind;
  if (Format == "D")
    kind = 0;
  else if (Format == "G")
    kind = 1;
  else if (Format == "d")
    kind = 2;
  else if (Format == "g")
    kind = 3;
  else
    return std::string(Format);
  switch (Mode) {
    case eDate:
      return FDateFormatArray[kind];
    case eTime:
      return FTimeFormatArray[kind];
    // Any mode other than date or time joins both patterns with one blank. The invariant "g"
    // becomes "M/d/yyyy h:mm a".
    default: {
      std::string pattern;
      pattern.reserve(FDateFormatArray[kind].size() + 1 + FTimeFormatArray[kind].size());
      pattern.append(FDateFormatArray[kind]).append(1, ' ').append(FTimeFormatArray[kind]);
      return pattern;
    }
  }
}

// Collects the scan as a list of parts: text, run length and whether it is a pattern letter. "d
// MMM" gives {"d", 1, true}, {" ", 0, false} and {"M", 3, true}. Adjacent literal characters
// gather in `pending` and become one part at the next flush.
std::vector<TDateTimePattern> TDateTimeLocale::CreatePattern(std::string_view Format) {
  std::vector<TDateTimePattern> parts;
  std::string pending;
  ScanDateTimePattern(
      Format, [&](char c) { pending += c; },
      [&] {
        if (pending.empty()) return;
        parts.push_back(TDateTimePattern{std::move(pending), 0, false});
        // A moved-from string holds an unspecified value, so it is cleared before more characters
        // are added.
        pending.clear();
      },
      [&] { parts.push_back(TDateTimePattern{" ", 0, false}); },
      [&](char c, int count) { parts.push_back(TDateTimePattern{std::string(1, c), count, true}); });
  return parts;
}

std::string TDateTimeLocale::ToString(std::string_view Format, int TimeZoneOffset, TDateTime DateTime) const {
  // Fractions of a second are rounded to the finest precision the pattern shows before
  // the value is split, so that a rounded fraction carries into the seconds (and on into
  // minutes, hours and the next day) instead of printing "10".
  int fractionLetters = 0;
  // The search is a cheap test that spares most patterns a second scan. It also hits an "f" inside
  // quotes, but the scan reports that one as literal text and leaves the count at 0.
  if (Format.find('f') != std::string_view::npos) {
    ScanDateTimePattern(
        Format, [](char) {}, [] {}, [] {},
        [&](char c, int count) {
          if (c == 'f') fractionLetters = std::max(fractionLetters, count);
        });
  }
  // The rounding step in milliseconds: 100 for "f", 10 for "ff" and 1 otherwise. Without a
  // fraction letter the seconds are thus cut off, not rounded up.
  const long long unit = fractionLetters == 1 ? 100 : fractionLetters == 2 ? 10 : 1;

  if (!std::isfinite(DateTime)) DateTime = 0;
  // The whole part counts days and the fraction is the time of day, taken without its sign. So
  // -1.25 is day -1 at 06:00, not 18:00 of the day before.
  double day = std::trunc(DateTime);
  // Rounds to the nearest millisecond because most times of day have no exact binary fraction;
  // truncating could print a time one millisecond early.
  long long msOfDay = std::llround(std::fabs(DateTime - day) * static_cast<double>(kMSecsPerDay));
  // Rounds half up to a multiple of `unit`. With "f", 59960 ms becomes 60010 / 100 * 100 = 60000,
  // which prints as minute 1, second 0. With a unit of 1 nothing changes.
  msOfDay = (msOfDay + unit / 2) / unit * unit;
  // Rounding can reach 24:00. The time then wraps to 0 and the day moves on before DecodeDate, so
  // that date, weekday and time agree and `hour` stays within 0 to 23.
  if (msOfDay >= kMSecsPerDay) {
    msOfDay -= kMSecsPerDay;
    day += 1;
  }

  int year = 0, month = 0, dayOfMonth = 0;
  DecodeDate(day, year, month, dayOfMonth);
  // The double remainder keeps the index within 0 to 6 even when DayOfWeek(day) - 1 is negative,
  // as % keeps the sign of the dividend in C++.
  const int weekday = ((DayOfWeek(day) - 1) % 7 + 7) % 7;  // 0 Sunday ... 6 Saturday
  const int hour = static_cast<int>(msOfDay / 3600000);
  const int minute = static_cast<int>(msOfDay / 60000 % 60);
  const int second = static_cast<int>(msOfDay / 1000 % 60);
  const int msec = static_cast<int>(msOfDay % 1000);

  std::string out;
  out.reserve(Format.size() * 2 + 8);
  ScanDateTimePattern(
      Format, [&](char c) { out += c; }, [] {}, [&] { out += ' '; },
      [&](char c, int n) {
        switch (c) {
          case 'd':
            if (n == 3)
              out += FShortDayArray[weekday];
            else if (n == 4)
              out += FDayArray[weekday];
            else
              AppendZeroPadded(out, dayOfMonth, n);
            break;
          case 'M':
            if (n == 3 || n == 4) {
              // Names are printed for months 1 to 12 only, which keeps the index inside the
              // arrays; the numeric form below has no such limit.
              if (month >= 1 && month <= 12) out += n == 3 ? FShortMonthArray[month - 1] : FMonthArray[month - 1];
            } else {
              AppendZeroPadded(out, month, n);
            }
            break;
          case 'y':
            // For 2007, "y" gives 7 and "yy" gives 07. Three or more letters print the whole year
            // without padding to the run length.
            if (n <= 2)
              AppendZeroPadded(out, year % 100, n);
            else
              AppendZeroPadded(out, year, 0);
            break;
          case 'g':
            out += n == 1 ? FShortEraArray[1] : FEraArray[1];
            break;
          case 'h':
            // Hours 0 and 12 both print as 12, and 13 prints as 1.
            AppendZeroPadded(out, hour % 12 == 0 ? 12 : hour % 12, n);
            break;
          case 'H':
            AppendZeroPadded(out, hour, n);
            break;
          case 'm':
            AppendZeroPadded(out, minute, n);
            break;
          case 's':
            AppendZeroPadded(out, second, n);
            break;
          case 'f':
            // The time is already rounded to the finest fraction shown, so a coarser
            // letter in the same pattern truncates consistently with it.
            if (n == 1) {
              AppendZeroPadded(out, msec / 100, 0);
            } else if (n == 2) {
              AppendZeroPadded(out, msec / 10, 2);
            } else {
              AppendZeroPadded(out, msec, 3);
              // The time is held in whole milliseconds, so digits beyond the third are zeros: 7 ms
              // with "ffff" prints 0070.
              out.append(static_cast<size_t>(n - 3), '0');
            }
            break;
          case 'a':
            out += (hour < 12 || hour > 23) ? FAMPMArray[0] : FAMPMArray[1];
            break;
          case 'z':
            // "z" prints the bare offset and "zz" puts GMT before it. With an offset of 0, "z"
            // prints nothing and "zz" just GMT.
            if (n >= 2) out += "GMT";
            AppendZoneOffset(out, TimeZoneOffset);
            break;
        }
      });
  return out;
}

// ---------------------------------------------------------------------------------------
// TNumericLocale

namespace {

constexpr std::string_view kPerMillSign = "\xE2\x80\xB0";  // ‰
constexpr std::string_view kCurrencySign = "\xC2\xA4";     // ¤

// value × 10^k, exact powers of ten where a double holds them; no overflow of the power
// itself for exponents of denormal or huge values.
double ScalePow10(double value, int k) {
  // Scales in steps of 1e300 because 10^k itself is infinite above k = 308. The smallest denormal,
  // about 4.9e-324, needs k = 324: one step here, then 10^24 below.
  while (k > 300) {
    value *= 1e300;
    k -= 300;
  }
  while (k < -300) {
    value /= 1e300;
    k += 300;
  }
  // Divides for a negative k instead of multiplying by 10^k: negative powers of ten are not exact
  // in binary, while positive ones are up to 10^22.
  return k >= 0 ? value * std::pow(10.0, k) : value / std::pow(10.0, -k);
}

constexpr int kMaxComputedFraction = 300;  // further fraction digits are zeros

// The integer part and the rounded fraction digits (as an integer) of a non-negative value.
void SplitFixed(double value, int maxFraction, double& integerPart, double& fraction) {
  // The cap keeps the power finite for patterns with very many fraction digits; it also limits the
  // digits WriteFixed has to fit in its buffer.
  const double p = std::pow(10.0, std::min(maxFraction, kMaxComputedFraction));
  integerPart = std::floor(value);
  fraction = std::floor((value - integerPart) * p + 0.5);
  // The rounded fraction can be a whole unit: 2.9996 with three digits gives 1000, which becomes
  // integer part 3 and fraction 0. With no fraction digits p is 1, and the same carry rounds 2.5
  // to 3.
  if (fraction >= p) {
    integerPart += 1;
    fraction -= p;
  }
}

// The state of reading the digits of a number pattern.
struct TTrunk {
  int Left = 0;          // "#" left of the zeros
  int Zeros = 0;         // "0"
  int Right = 0;         // "#" right of the zeros
  int DecimalPos = -1;   // digits before the ".", -1 without one
  int Grouping = -1;     // digits after the last ",", -1 without one
  bool Exponential = false;
  int ExponentDigits = 0;
};

// Reads the digits of a number pattern from `pos`; false when they are malformed.
bool ReadTrunk(std::string_view f, size_t& pos, TTrunk& t) {
  const size_t n = f.size();
  while (pos < n) {
    const char c = f[pos];
    if (c == '#' || c == '0') {
      if (c == '#') {
        if (t.Zeros > 0)
          ++t.Right;
        else
          ++t.Left;
      } else {
        if (t.Right > 0) return false;  // a "0" after a fraction "#"
        ++t.Zeros;
      }
      if (t.Grouping >= 0 && t.DecimalPos < 0) ++t.Grouping;
      ++pos;
    } else if (c == ',') {
      // Each comma restarts the count, so the last one sets the group size: "#,##,##0" groups by
      // 3. After the point digits are no longer counted, so a comma there leaves 0 and is rejected
      // below.
      t.Grouping = 0;
      ++pos;
    } else if (c == '.') {
      if (t.DecimalPos >= 0) return false;
      t.DecimalPos = t.Left + t.Zeros + t.Right;
      ++pos;
    } else if (c == 'E') {
      if (t.Exponential) return false;
      t.Exponential = true;
      ++pos;
      while (pos < n && f[pos] == '0') {
        ++t.ExponentDigits;
        ++pos;
      }
      // An "E" directly after the digits is read as the exponent and needs at least one "0" behind
      // it. To print a plain E there, the pattern has to quote it.
      if (t.ExponentDigits == 0 || t.Left + t.Zeros == 0) return false;
      break;
    } else {
      break;
    }
  }

  // "#.##" reads as "0.##": the digit before the point stands for the zero.
  if (t.Zeros == 0 && t.Left > 0 && t.DecimalPos >= 0) {
    // With "##.##", Left 4 and DecimalPos 2 become Left 1, Zeros 1 and Right 2, the same as
    // "#0.##". For ".##" there is no digit before the point, so the first one after it becomes the
    // zero.
    const int p = t.DecimalPos == 0 ? 1 : t.DecimalPos;
    t.Right = t.Left - p;
    t.Left = p - 1;
    t.Zeros = 1;
  }

  if (t.Right > 0 && t.DecimalPos < 0) return false;
  if (t.Grouping == 0) return false;
  // The point has to touch or lie within the zeros: "#.#0" fails the first test and "0#.#" the
  // second.
  if (t.DecimalPos >= 0 && (t.DecimalPos < t.Left || t.DecimalPos > t.Left + t.Zeros)) return false;
  return true;
}

}  // namespace

void TNumericLocale::InitInvariant() {
  FPercent = "%";
  FPerMill = kPerMillSign;
  FPlusSign = "+";
  FMinusSign = "-";
  FZeroDigit = "0";
  FDecimalSeparator = ".";
  FGroupingSeparator = ",";
  FMonetarySeparator = ".";
  FMonetaryGroupingSeparator = ",";
  FExponentialSymbol = "E";
  FCurrencyCode = DefaultCurrencyCode;
  FDecimalFormat = "#,##0.###";
  FScientificFormat = "0.000E0";
  FPercentFormat = "#,##0%";
  FCurrencyFormat = "\xC2\xA4#,##0.00;(\xC2\xA4#,##0.00)";
  FGeneralFormat = "0.#######";
  // Has to come after FZeroDigit is set, since the ten digits are derived from it.
  InitDigits();
}

// Fills FDigits with ten consecutive code points starting at the first character of FZeroDigit:
// U+0660 gives U+0660 to U+0669. When that is not possible the ASCII digits are used, so the array
// is filled in either case.
void TNumericLocale::InitDigits() {
  auto ascii = [this] {
    for (int i = 0; i < 10; ++i) FDigits[i] = std::string(1, static_cast<char>('0' + i));
  };
  if (FZeroDigit == "0") return ascii();
  const std::u16string wide = Utf8ToWideString(FZeroDigit);
  if (wide.empty()) return ascii();
  // A lone UTF-16 unit is the code point itself; a surrogate pair is joined below: D835 DFCE gives
  // 0x10000 + 0xD400 + 0x3CE = U+1D7CE.
  char32_t zero = wide[0];
  // A zero outside the Basic Multilingual Plane is one character of two UTF-16 units.
  if (zero >= 0xD800 && zero <= 0xDBFF && wide.size() > 1 && wide[1] >= 0xDC00 && wide[1] <= 0xDFFF)
    zero = 0x10000 + ((zero - 0xD800) << 10) + (wide[1] - 0xDC00);
  const char32_t nine = zero + 9;
  // True when the ten code points overlap U+D800 to U+DFFF, which are no characters and have no
  // valid UTF-8 form. A zero that is an unpaired surrogate is caught here too.
  const bool crossesSurrogates = zero <= 0xDFFF && nine >= 0xD800;
  if (crossesSurrogates || nine > 0x10FFFF) return ascii();
  for (int i = 0; i < 10; ++i) {
    FDigits[i].clear();
    AppendUtf8(FDigits[i], zero + static_cast<char32_t>(i));
  }
}

void TNumericLocale::Assign(const TNumericLocale& Source) {
  if (&Source == this) return;
  FPercent = Source.FPercent;
  FPerMill = Source.FPerMill;
  FPlusSign = Source.FPlusSign;
  FMinusSign = Source.FMinusSign;
  FZeroDigit = Source.FZeroDigit;
  FExponentialSymbol = Source.FExponentialSymbol;
  FDecimalSeparator = Source.FDecimalSeparator;
  FGroupingSeparator = Source.FGroupingSeparator;
  FMonetarySeparator = Source.FMonetarySeparator;
  FMonetaryGroupingSeparator = Source.FMonetaryGroupingSeparator;
  FDecimalFormat = Source.FDecimalFormat;
  FScientificFormat = Source.FScientificFormat;
  FPercentFormat = Source.FPercentFormat;
  FCurrencyFormat = Source.FCurrencyFormat;
  // The digits are copied along with FZeroDigit, so InitDigits need not run again.
  FDigits = Source.FDigits;
}

// Only a single letter, in either case, names a stored format; "0" or "#" alone is already a
// pattern and is returned as it is. ToString does not do this step itself.
std::string TNumericLocale::GetNumericFormat(std::string_view Format) const {
  if (Format.size() == 1) {
    switch (Format[0]) {
      case 'c': case 'C':
        return FCurrencyFormat;
      case 'd': case 'D':
        return FDecimalFormat;
      case 'e': case 'E':
        return FScientificFormat;
      case 'g': case 'G':
        return FGeneralFormat;
    }
  }
  return std::string(Format);
}

// Appends the text before or after the digits to `Affix`, with signs and currency marks already
// replaced, and leaves `pos` at the first unquoted digit character or ";". It returns false when
// the positive part holds more than one percent or per mille sign.
bool TNumericLocale::ReadAffix(std::string_view f, size_t& pos, bool Positive, TNumericRec& Rec,
                               std::string& Affix) const {
  const size_t n = f.size();
  bool quoted = false;
  while (pos < n) {
    const char c = f[pos];
    if (c == '\'') {
      if (pos + 1 < n && f[pos + 1] == '\'') {  // a doubled quote is one quote
        Affix += '\'';
        pos += 2;
      } else {
        quoted = !quoted;
        ++pos;
      }
      continue;
    }
    if (quoted) {
      Affix += c;
      ++pos;
      continue;
    }
    if (c == '#' || c == ',' || c == '.' || c == '0' || c == ';') break;
    const std::string_view rest = f.substr(pos);
    if (rest.starts_with(kPerMillSign)) {
      Affix += FPerMill;
      // The multiplier comes from the positive part and applies to both signs of value. In the
      // negative part the sign is only text, so repeating it there is no error.
      if (Positive) {
        if (Rec.Multiplier != 1) return false;
        Rec.Multiplier = 1000;
      }
      pos += kPerMillSign.size();
    } else if (c == '%') {
      Affix += FPercent;
      if (Positive) {
        if (Rec.Multiplier != 1) return false;
        Rec.Multiplier = 100;
      }
      ++pos;
    } else if (rest.starts_with(kCurrencySign)) {
      // Besides adding the symbol, this makes WriteFixed use the monetary separators.
      Rec.CurrencyFormat = true;
      pos += kCurrencySign.size();
      if (f.substr(pos).starts_with(kCurrencySign)) {  // "¤¤": the code instead of the symbol
        Affix += Rec.CurrencyCode;
        pos += kCurrencySign.size();
      } else {
        Affix += Rec.CurrencySymbol;
      }
    } else {
      Affix += c;
      ++pos;
    }
  }
  return true;
}

// Reads prefix, digits and suffix in the order of the text, with `pos` passed along, then derives
// the digit limits. On false, `Rec` is only partly filled and must not be used.
bool TNumericLocale::CreatePattern(std::string_view Format, std::string_view CurrCode, TNumericRec& Rec) const {
  Rec = TNumericRec();
  // Code and symbol are needed before the first ReadAffix, which copies them into the affixes. A
  // code without a known symbol gives an empty symbol.
  Rec.CurrencyCode = CurrCode.empty() ? DefaultCurrencyCode : CurrCode;
  Rec.CurrencySymbol = FindCurrencySymbol(Rec.CurrencyCode);

  size_t pos = 0;
  if (!ReadAffix(Format, pos, true, Rec, Rec.PositivePrefix)) return false;
  TTrunk t;
  if (!ReadTrunk(Format, pos, t)) return false;
  if (!ReadAffix(Format, pos, true, Rec, Rec.PositiveSuffix)) return false;

  if (pos < Format.size() && Format[pos] == ';') {
    ++pos;
    Rec.NegativePrefix.clear();
    if (!ReadAffix(Format, pos, false, Rec, Rec.NegativePrefix)) return false;
    TTrunk negative;  // only checked; the positive digits rule
    if (!ReadTrunk(Format, pos, negative)) return false;
    if (!ReadAffix(Format, pos, false, Rec, Rec.NegativeSuffix)) return false;
  } else {
    // Without a ";" part a negative value is the positive form with the minus sign in front of the
    // whole prefix, thus also before a currency symbol.
    Rec.NegativePrefix = FMinusSign + Rec.PositivePrefix;
    Rec.NegativeSuffix = Rec.PositiveSuffix;
  }

  // "#,##0.00" has Left 3, Zeros 3 and DecimalPos 4: total 6, maximum fraction 6 - 4 = 2, minimum
  // fraction 3 + 3 - 4 = 2 and minimum integer digits 4 - 3 = 1.
  const int total = t.Left + t.Zeros + t.Right;
  if (t.DecimalPos >= 0) {
    Rec.MaxFractionDigits = total - t.DecimalPos;
    Rec.MinFractionDigits = std::max(0, t.Left + t.Zeros - t.DecimalPos);
  } else {
    Rec.MaxFractionDigits = 0;
  }
  Rec.MinIntegerDigits = (t.DecimalPos >= 0 ? t.DecimalPos : total) - t.Left;
  if (t.Exponential) {
    Rec.Exponential = true;
    Rec.ExponentDigits = t.ExponentDigits;
    Rec.MaxIntegerDigits = Rec.MinIntegerDigits + t.Left;
    // "#E0" has neither a zero nor a fraction; one integer digit is required so that the mantissa
    // has a digit to show.
    if (Rec.MinIntegerDigits == 0 && Rec.MaxFractionDigits == 0) Rec.MinIntegerDigits = 1;
  }
  Rec.GroupingSize = t.Grouping > 0 ? t.Grouping : 0;
  // A point at either end of the digits, as in "0.", is printed even when no fraction follows it.
  Rec.DecimalVisible = t.DecimalPos == 0 || t.DecimalPos == total;
  return true;
}

void TNumericLocale::WriteDigits(std::string& Out, std::string_view AsciiDigits) const {
  for (char c : AsciiDigits) Out += FDigits[static_cast<unsigned char>(c - '0') % 10];
}

// Expects a value without a sign, as the affixes carry that. Rounding happens first, since it
// decides both the integer digits and whether a fraction is shown.
void TNumericLocale::WriteFixed(std::string& Out, const TNumericRec& Rec, double Value, int IntegerDigits) const {
  double integerPart, fraction;
  SplitFixed(Value, Rec.MaxFractionDigits, integerPart, fraction);
  const bool fractionShown = Rec.MinFractionDigits > 0 || fraction > 0;
  const std::string& decimalSeparator = Rec.CurrencyFormat ? FMonetarySeparator : FDecimalSeparator;
  const std::string& groupingSeparator = Rec.CurrencyFormat ? FMonetaryGroupingSeparator : FGroupingSeparator;

  // Integer digits: those of the integer part (none for 0), led by zeros up to
  // IntegerDigits; grouping applies to the digits of the integer part only.
  char buf[400];
  int len = 0;
  if (integerPart >= 1) len = std::snprintf(buf, sizeof(buf), "%.0f", integerPart);
  for (int k = len; k < IntegerDigits; ++k) Out += FDigits[0];
  for (int k = 0; k < len; ++k) {
    Out += FDigits[(buf[k] - '0') % 10];
    // Counts the digits still to come, so groups are measured from the right: 1234567 with size 3
    // has 6 and then 3 to come at the separators, giving 1,234,567.
    const int toCome = len - k - 1;
    if (Rec.GroupingSize > 0 && toCome > 0 && toCome % Rec.GroupingSize == 0) Out += groupingSeparator;
  }
  // Without this, 0 under a pattern like "#" would print no digit at all.
  if (len == 0 && IntegerDigits <= 0 && !fractionShown) Out += FDigits[0];

  if (Rec.DecimalVisible || fractionShown) Out += decimalSeparator;
  if (!fractionShown) return;

  const int computed = std::min(Rec.MaxFractionDigits, kMaxComputedFraction);
  int fracLen = 0;
  // The leading zeros of the fraction are lost in the number and restored by the width: 1.05 with
  // "0.###" has fraction 50, printed as "050" and then trimmed to "05".
  if (computed > 0) fracLen = std::snprintf(buf, sizeof(buf), "%0*.0f", computed, fraction);
  std::string_view digits(buf, static_cast<size_t>(fracLen));
  int extraZeros = Rec.MaxFractionDigits - computed;
  // Trailing zeros go while more than MinFractionDigits digits remain.
  while (static_cast<int>(digits.size()) + extraZeros > Rec.MinFractionDigits) {
    // The extra zeros stand behind the computed digits, so they are dropped first.
    if (extraZeros > 0) {
      --extraZeros;
    } else if (!digits.empty() && digits.back() == '0') {
      digits.remove_suffix(1);
    } else {
      break;
    }
  }
  WriteDigits(Out, digits);
  for (int k = 0; k < extraZeros; ++k) Out += FDigits[0];
}

// Expects a value of 0 or more. A zero has no logarithm and is written with exponent 0.
void TNumericLocale::WriteExponential(std::string& Out, const TNumericRec& Rec, double Value) const {
  long long exponent = 0;
  if (Value == 0) {
    WriteFixed(Out, Rec, 0, Rec.MinIntegerDigits);
  } else {
    // The decimal exponent that puts the mantissa in [1, 10). The logarithm alone can
    // miss by one next to powers of ten.
    long long normal = static_cast<long long>(std::floor(std::log2(Value) / std::log2(10.0)));
    const double m = ScalePow10(Value, static_cast<int>(-normal));
    if (m >= 10)
      ++normal;
    else if (m < 1)
      --normal;

    // "##0.###E0" allows 1 to 3 integer digits, so the exponent is kept a multiple of 3: 12345 has
    // normal exponent 4, which drops to 3, and prints as 12.345E3.
    const bool engineering = Rec.MaxIntegerDigits > 1 && Rec.MinIntegerDigits < Rec.MaxIntegerDigits;
    const int integerDigits = engineering ? 1 : Rec.MinIntegerDigits;
    double mantissa = 0;
    // When rounding the mantissa reaches the next power of ten ("9.9996" to "10.000"),
    // the value is written with the next exponent instead.
    for (int attempt = 0; attempt < 2; ++attempt) {
      exponent = normal;
      if (engineering) {
        while (exponent % Rec.MaxIntegerDigits != 0) --exponent;
      } else if (Rec.MinIntegerDigits <= 0) {
        // With no integer digits, as in ".00E0", the mantissa lies in [0.1, 1), one power lower
        // than the normal form.
        ++exponent;
      } else {
        exponent -= Rec.MinIntegerDigits - 1;
      }
      mantissa = ScalePow10(Value, static_cast<int>(-exponent));
      double integerPart, fraction;
      SplitFixed(mantissa, Rec.MaxFractionDigits, integerPart, fraction);
      // The limit is the power of ten just above the mantissa's range. 9999.6 with "0.000E0"
      // rounds to 10.000, which is not below 10; the second pass uses exponent 4 and gives
      // 1.000E4.
      if (integerPart < ScalePow10(1.0, static_cast<int>(normal - exponent + 1))) break;
      ++normal;
    }
    WriteFixed(Out, Rec, mantissa, integerDigits);
  }

  Out += FExponentialSymbol;
  if (exponent < 0) Out += FMinusSign;
  char buf[24];
  const int len = std::snprintf(buf, sizeof(buf), "%lld", exponent < 0 ? -exponent : exponent);
  for (int k = len; k < Rec.ExponentDigits; ++k) Out += FDigits[0];
  WriteDigits(Out, std::string_view(buf, static_cast<size_t>(len)));
}

// Returns an empty text for a malformed pattern. The currency code is the argument if given, else
// the locale's, else the default that CreatePattern fills in.
std::string TNumericLocale::ToString(std::string_view Format, std::string_view CurrCode, double Value) const {
  TNumericRec rec;
  if (!CreatePattern(Format, CurrCode.empty() ? std::string_view(FCurrencyCode) : CurrCode, rec)) return {};
  // The sign is taken from the value before rounding, so -0.001 with "0.00" prints as -0.00 in the
  // invariant locale; a negative zero counts as negative too.
  const bool negative = Value < 0 || (Value == 0 && std::signbit(Value));
  const double magnitude = std::fabs(Value) * rec.Multiplier;
  // Tested after the multiplication, so a value that overflows through the percent factor gives an
  // empty text, just like NaN and infinity.
  if (!std::isfinite(magnitude)) return {};

  std::string out;
  out.reserve(Format.size() + 16);
  out += negative ? rec.NegativePrefix : rec.PositivePrefix;
  if (rec.Exponential)
    WriteExponential(out, rec, magnitude);
  else
    WriteFixed(out, rec, magnitude, rec.MinIntegerDigits);
  out += negative ? rec.NegativeSuffix : rec.PositiveSuffix;
  return out;
}

}  // namespace quarn
