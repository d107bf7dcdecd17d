// Runtime extensions: dates, times and file times.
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

// Dates and times

namespace {

// Converts between calendar fields, text, file times and one floating-point day count, whose whole
// part is the day and whose fraction is the time of day. Decoding rounds to milliseconds first,
// then splits days from time and fills one parts record, which the formatter walks a format string
// with. Parsing runs the other way: a scanner reads numbers and separators, and the same
// range-checked encoders that serve the public functions build the value. Separators, names and
// default formats come from FormatSettings(), and local times from the system time zone, so
// results depend on both. A minute offset is subtracted when formatting and added when parsing, so
// equal offsets cancel out.
constexpr long long kMSecsPerDay = 86400000LL;
constexpr double kUnixDateDelta = 25569.0;  // 1970-01-01

// Row 0 is for common years and row 1 for leap years; columns are month minus 1, so callers must
// range-check the month before indexing.
constexpr int kMonthDays[2][12] = {{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
                                   {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31}};

// Splits a date-time into whole days since 1899-12-30 and milliseconds of the day. A
// negative value keeps its time of day as a positive fraction.
bool SplitDateTime(TDateTime dt, long long& days, long long& msec) {
  // The bound keeps the product below within long long and llround away from NaN and infinity. The
  // outputs are zeroed because DecodeAll and DecodeDate ignore the result: a rejected value then
  // decodes as day 0 at midnight.
  if (!std::isfinite(dt) || std::fabs(dt) > 3.0e6) {
    days = msec = 0;
    return false;
  }
  // Rounding comes before the split, so a time within half a millisecond of midnight carries into
  // the next day instead of giving 24:00.
  long long total = std::llround(dt * static_cast<double>(kMSecsPerDay));
  days = total / kMSecsPerDay;
  // Division truncates toward zero and the remainder is taken from the absolute value. For -1.25
  // the total is -108000000, giving day -1 and 21600000 ms, which is 06:00 on that day.
  msec = std::llabs(total) % kMSecsPerDay;
  return true;
}

// Inverse of TryEncodeDate. Adding cDateDelta gives a day number in which 1 January of year 1 is
// 1; anything earlier yields 0 for all three fields, which callers use as the sign of no valid
// date.
void DecodeDays(long long days, int& year, int& month, int& day) {
  long long t = static_cast<long long>(cDateDelta) + days;
  if (t <= 0) {
    year = month = day = 0;
    return;
  }
  // Lengths in days of 1, 4, 100 and 400 years. A century has one leap day less than 25 four-year
  // blocks, and four centuries get one back.
  constexpr long long D1 = 365, D4 = D1 * 4 + 1, D100 = D4 * 25 - 1, D400 = D100 * 4 + 1;
  --t;
  long long y = 1;
  y += (t / D400) * 400;
  t %= D400;
  long long i = t / D100, d = t % D100;
  // The last day of a 400-year cycle divides out as a fifth century, so it is moved back into the
  // fourth. For 31 December 2000, t is 730484 after the decrement, the remainder is 146096, and i
  // = 4, d = 0 becomes i = 3, d = 36524.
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
  // The same correction for the last day of a leap year, which would otherwise start a fifth year.
  // Continuing with 31 December 2000, the remainder 1460 gives i = 4, d = 0, corrected to i = 3, d
  // = 365, and the year comes out as 2000.
  if (i == 4) {
    --i;
    d += D1;
  }
  y += i;
  const int* table = kMonthDays[IsLeapYear(static_cast<int>(y)) ? 1 : 0];
  int m = 0;
  // The limit of 11 stops the walk at December, so the table is never read past its end.
  while (m < 11 && d >= table[m]) {
    d -= table[m];
    ++m;
  }
  year = static_cast<int>(y);
  month = m + 1;
  day = static_cast<int>(d) + 1;
}

// Decoded form of a value. DayOfWeek runs from 1 for Sunday to 7 for Saturday; Year, Month and Day
// are all 0 for days before year 1.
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
  // Day number 1 is a Monday in the Gregorian calendar and gives 1 % 7 + 1 = 2, so 1 stands for
  // Sunday.
  p.DayOfWeek = static_cast<int>((static_cast<long long>(cDateDelta) + days) % 7) + 1;
  // The remainder is negative for days before year 1. Lifting it back into 1 to 7 matters because
  // the formatter indexes the day name tables with DayOfWeek - 1.
  if (p.DayOfWeek < 1) p.DayOfWeek += 7;
  return p;
}

// Before day 0 the fraction grows away from zero, matching SplitDateTime: day -1 at 06:00 is -1 -
// 0.25 = -1.25. Plain addition would give -0.75, which decodes as day 0 at 18:00.
TDateTime CombineDateTime(TDateTime date, TDateTime time) { return date < 0 ? date - time : date + time; }

// Turns seconds and nanoseconds since 1970 into local time, cutting to whole milliseconds. Answers
// 0 when the time cannot be converted or its year lies outside 1 to 9999.
TDateTime LocalFromTimespec(time_t sec, long nsec) {
  struct tm tmv;
  if (!localtime_r(&sec, &tmv)) return 0;
  TDateTime date, time;
  if (!TryEncodeDate(tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, date)) return 0;
  // tm_sec may be 60 for a leap second, which TryEncodeTime refuses, leaving time unset; hence the
  // cap at 59.
  TryEncodeTime(tmv.tm_hour, tmv.tm_min, std::min(tmv.tm_sec, 59), static_cast<int>(nsec / 1000000), time);
  return CombineDateTime(date, time);
}

}  // namespace

bool IsLeapYear(int year) { return (year % 4 == 0) && ((year % 100 != 0) || (year % 400 == 0)); }

// Answers 0 for a month outside 1 to 12, so no day can pass a check against it.
int DaysInMonth(int year, int month) {
  if (month < 1 || month > 12) return 0;
  return kMonthDays[IsLeapYear(year) ? 1 : 0][month - 1];
}

// Leaves date untouched when it answers false. The month is tested before DaysInMonth and the
// table are used.
bool TryEncodeDate(int year, int month, int day, TDateTime& date) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month))
    return false;
  const int* table = kMonthDays[IsLeapYear(year) ? 1 : 0];
  long long d = day;
  for (int m = 0; m < month - 1; ++m) d += table[m];
  long long i = year - 1;
  // Days in the full years before this one, with their leap days, plus the day of the year. For 1
  // March 2000, i is 1999 and d is 61: 729635 + 499 - 19 + 4 + 61 = 730180, less cDateDelta.
  date = static_cast<double>(i * 365 + i / 4 - i / 100 + i / 400 + d - static_cast<long long>(cDateDelta));
  return true;
}

// The result lies from 0 up to but not including 1, for example 18:00 gives 64800000 / 86400000 =
// 0.75. Hour 24 and second 60 are refused, and time is then left untouched.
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

// Throws EConvertError from either encoder. The parts go through CombineDateTime so that dates
// before day 0 decode to the same time of day.
TDateTime EncodeDateTime(int year, int month, int day, int hour, int min, int sec, int msec) {
  return CombineDateTime(EncodeDate(year, month, day), EncodeTime(hour, min, sec, msec));
}

void DecodeDate(TDateTime date, int& year, int& month, int& day) {
  long long days, msec;
  SplitDateTime(date, days, msec);
  DecodeDays(days, year, month, day);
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

// Works straight from the clock without localtime_r, so neither the time zone nor daylight saving
// affects it.
TDateTime UTCNow() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  long long ms = static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  return kUnixDateDelta + static_cast<double>(ms) / static_cast<double>(kMSecsPerDay);
}

// Minutes east of UTC at this moment, daylight saving included: two hours ahead of UTC gives 120.
// Answers 0 if the local time cannot be found.
int TimeZoneBias() {
  time_t now = ::time(nullptr);
  struct tm tmv;
  if (!localtime_r(&now, &tmv)) return 0;
  return static_cast<int>(tmv.tm_gmtoff / 60);
}

// The result is in UTC. Rounding to whole milliseconds removes noise in the fraction of the
// seconds; 86400 gives 25570, one day after the epoch.
TDateTime UnixTimeToDateTime(double unixSeconds) {
  double ms = std::round(unixSeconds * 1000.0);
  return kUnixDateDelta + ms / static_cast<double>(kMSecsPerDay);
}

// ---------------------------------------------------------------------------------------
// Date formatting

namespace {

void AppendDateFormat(std::string& out, std::string_view format, TDateTime dt, const TDateParts& parts,
                      int nesting);

// True when an AM/PM marker follows (outside quotes, before the next hour): it selects the
// 12-hour clock for the hour before it.
bool TwelveHourMarkerFollows(std::string_view ARest) {
  bool inQuotes = false;
  for (size_t i = 0; i < ARest.size(); ++i) {
    const char c = ARest[i];
    if (c == '\'' || c == '"') {
      inQuotes = !inQuotes;
    } else if (!inQuotes && (c == 'A' || c == 'a')) {
      const std::string_view q = ARest.substr(i);
      // The first unquoted A settles the answer, so a day name such as "aaa" placed before the
      // marker hides it from this hour.
      return StartsText(q, "AM/PM") || StartsText(q, "A/P") || StartsText(q, "AMPM");
    } else if (!inQuotes && (c == 'H' || c == 'h')) {
      return false;
    }
  }
  return false;
}

// The letters of a format that starts with "A" (ARest, from that letter): the AM/PM markers
// and the day names. Answers how many letters it took (1 when none of them stands there, the
// letter itself written).
size_t AppendALetters(std::string& out, std::string_view ARest, const TDateParts& parts, bool& use12Hour) {
  const TFormatSettings& fs = FormatSettings();
  const bool pm = parts.Hour >= 12;
  if (StartsText(ARest, "AM/PM")) {
    // The text is copied from the format itself and so keeps its case: at 15:00 "am/pm" writes
    // "pm" from offset 3. The AMPM form below takes its strings from the settings instead.
    out.append(ARest.substr(pm ? 3 : 0, 2));
    use12Hour = true;
    return 5;
  }
  if (StartsText(ARest, "A/P")) {
    out.append(ARest.substr(pm ? 2 : 0, 1));
    use12Hour = true;
    return 3;
  }
  if (StartsText(ARest, "AMPM")) {
    out += pm ? fs.TimePMString : fs.TimeAMString;
    use12Hour = true;
    return 4;
  }
  // Tested before the three-letter form, which would also match here and leave one A over.
  if (StartsText(ARest, "AAAA")) {
    out += fs.LongDayNames[parts.DayOfWeek - 1];
    return 4;
  }
  if (StartsText(ARest, "AAA")) {
    out += fs.ShortDayNames[parts.DayOfWeek - 1];
    return 3;
  }
  out += ARest[0];
  return 1;
}

// The year, month or day written for a run of n of its letters.
void AppendYear(std::string& out, const TDateParts& parts, int n) {
  if (n <= 2)
    AppendZeroPadded(out, static_cast<unsigned>(parts.Year % 100), 2);
  else
    AppendZeroPadded(out, static_cast<unsigned>(parts.Year), 4);
}

void AppendMonth(std::string& out, const TDateParts& parts, int n) {
  const TFormatSettings& fs = FormatSettings();
  // Month is 0 for days before year 1, where Month - 1 would index before the name tables. Short
  // runs then write zeros and name runs write nothing.
  if (parts.Month < 1) {
    if (n <= 2) AppendZeroPadded(out, 0, n);
  } else if (n <= 2) {
    AppendZeroPadded(out, static_cast<unsigned>(parts.Month), n);
  } else {
    out += n == 3 ? fs.ShortMonthNames[parts.Month - 1] : fs.LongMonthNames[parts.Month - 1];
  }
}

// One or two letters give the number, three or four the day name, five the short date format, and
// six or more the long one. The last two re-enter AppendDateFormat one level deeper.
void AppendDay(std::string& out, TDateTime dt, const TDateParts& parts, int n, int nesting) {
  const TFormatSettings& fs = FormatSettings();
  if (n <= 2)
    AppendZeroPadded(out, static_cast<unsigned>(parts.Day), n);
  else if (n == 3)
    out += fs.ShortDayNames[parts.DayOfWeek - 1];
  else if (n == 4)
    out += fs.LongDayNames[parts.DayOfWeek - 1];
  else if (nesting < 2)
    AppendDateFormat(out, n == 5 ? fs.ShortDateFormat : fs.LongDateFormat, dt, parts, nesting + 1);
}

// On the 12-hour clock 0 becomes 12, 12 stays and 15 becomes 3. Runs longer than two letters are
// padded as two.
void AppendHour(std::string& out, const TDateParts& parts, int n, bool use12Hour) {
  int h = parts.Hour;
  if (use12Hour) {
    if (h == 0)
      h = 12;
    else if (h > 12)
      h -= 12;
  }
  AppendZeroPadded(out, static_cast<unsigned>(h), std::min(n, 2));
}

// "c": the short date, and the long time unless it is midnight.
void AppendDateAndTime(std::string& out, TDateTime dt, const TDateParts& parts, int nesting) {
  const TFormatSettings& fs = FormatSettings();
  if (nesting >= 2) return;
  AppendDateFormat(out, fs.ShortDateFormat, dt, parts, nesting + 1);
  if (parts.Hour != 0 || parts.Min != 0 || parts.Sec != 0 || parts.MSec != 0) {
    out += ' ';
    AppendDateFormat(out, fs.LongTimeFormat, dt, parts, nesting + 1);
  }
}

// Interprets one format string, calling itself for tokens that stand for a configured format. The
// value is decoded once by the caller and parts is handed down, so nested formats agree on the
// same instant. The 12-hour switch belongs to one level and does not carry into or out of nested
// formats.
void AppendDateFormat(std::string& out, std::string_view format, TDateTime dt, const TDateParts& parts,
                      int nesting) {
  const TFormatSettings& fs = FormatSettings();
  size_t at = 0;
  char lastToken = ' ';
  bool use12Hour = false;
  while (at < format.size()) {
    const char start = format[at++];
    char token = AsciiUpper(start);
    if (token >= 'A' && token <= 'Z') {
      // M directly after an hour token means minutes: in "hh:mm" the colon leaves lastToken at H,
      // because punctuation does not change it. It then becomes N, so in "hh:mm mm" the second run
      // is a month.
      if (token == 'M' && lastToken == 'H') token = 'N';
      lastToken = token;
    }
    // The run of the letter that started this token, its first included.
    const auto count = [&]() {
      int n = 1;
      for (; at < format.size() && format[at] == start; ++at) ++n;
      return n;
    };
    switch (token) {
      case 'Y': AppendYear(out, parts, count()); break;
      case 'M': AppendMonth(out, parts, count()); break;
      case 'D': AppendDay(out, dt, parts, count(), nesting); break;
      case 'H': {
        const int n = count();
        // Looks ahead from behind the hour run, because the hour is written before its marker is
        // reached. The switch then stays on for later hours in this format.
        if (TwelveHourMarkerFollows(format.substr(at))) use12Hour = true;
        AppendHour(out, parts, n, use12Hour);
        break;
      }
      case 'N': AppendZeroPadded(out, static_cast<unsigned>(parts.Min), std::min(count(), 2)); break;
      case 'S': AppendZeroPadded(out, static_cast<unsigned>(parts.Sec), std::min(count(), 2)); break;
      case 'Z': AppendZeroPadded(out, static_cast<unsigned>(parts.MSec), std::min(count(), 3)); break;
      case 'T': {
        const int n = count();
        if (nesting < 2) AppendDateFormat(out, n == 1 ? fs.ShortTimeFormat : fs.LongTimeFormat, dt, parts, nesting + 1);
        break;
      }
      // at already stands behind the A, so the helper is given the text from one place back and
      // that letter is taken off its count.
      case 'A': at += AppendALetters(out, format.substr(at - 1), parts, use12Hour) - 1; break;
      case 'C':
        // Called just to consume the run, so "ccc" writes the same as "c".
        count();
        AppendDateAndTime(out, dt, parts, nesting);
        break;
      case '/': out += fs.DateSeparator; break;
      case ':': out += fs.TimeSeparator; break;
      case '\'':
      case '"': {
        const size_t close = format.find(start, at);
        // Quoted text is copied without its quotes; with no closing quote it runs to the end of
        // the format.
        const size_t stop = close == std::string_view::npos ? format.size() : close;
        out.append(format.substr(at, stop - at));
        at = close == std::string_view::npos ? format.size() : close + 1;
        break;
      }
      default: out += start; break;
    }
  }
}
}  // namespace

// An offset of 120 shows 12:00 as 10:00. An empty format is taken as "c". The format must not
// point into result, which is cleared before the format is read.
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

// Cursor over text it does not own, so the text must outlive it. Char and Word skip blanks before
// comparing and leave Pos behind those blanks even when they fail, which is why callers save and
// restore Pos around optional parts.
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

// Picks the year with these last two digits in the hundred years that start 50 years ago. With
// 2025 as the current year the window starts at 1975: 80 gives 1980, while 30 gives 1930, which is
// too early and becomes 2030.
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
  // Rejects impossible dates such as 31/02, since the scan itself checks just the digit counts.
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
    // A marker after the time is looked for when none stood before it.
    if (sc.Word(fs.TimeAMString))
      ampm = 0;
    else if (sc.Word(fs.TimePMString))
      ampm = 1;
  }
  if (ampm >= 0) {
    // With a marker the hour must be 1 to 12. Mapping 12 to 0 first makes 12:30 AM 0:30 and 12:30
    // PM 12:30, while 3 PM becomes 15.
    if (h < 1 || h > 12) return false;
    if (h == 12) h = 0;
    if (ampm == 1) h += 12;
  }
  sc.SkipBlanks();
  return TryEncodeTime(h, n, s, ms, time);
}

// The whole text must be a time; anything left over but blanks fails, and value is written just on
// success.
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

// Accepts a date, a date and a time, or a time alone. A date without a time means midnight. Once a
// date has been read, a bad remainder fails outright instead of trying the text as a time.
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
  // No date at the start, so the text is read again from its beginning as a time, as for "10:30".
  return TryParseTime(s, value);
}

// Cheap test that picks the parser: both "GMT" in capitals and a comma must occur somewhere in the
// text.
inline bool IsRfc822(std::string_view s) {
  return s.find("GMT") != std::string_view::npos && s.find(',') != std::string_view::npos;
}

}  // namespace

// Answers 1 to 12, or 0 for an unknown name, which EncodeDate then refuses with EConvertError.
int GetMonthNumber(std::string_view s) {
  for (int i = 0; i < 12; ++i)
    if (SameText(s, cMonthNames[i])) return i + 1;
  return 0;
}

// Drops the weekday up to the comma and everything from "GMT" on. "Tue, 02 Jan 2024 10:30:00 GMT"
// leaves "02 Jan 2024 10:30:00", from which three words are taken and the rest is read as the
// time. The result stays in GMT.
TDateTime RFC822StrToDateTime(std::string_view s) {
  std::string_view t = s;
  size_t gmt = t.find("GMT");
  if (gmt != std::string_view::npos) t = t.substr(0, gmt);
  size_t comma = t.find(',');
  if (comma != std::string_view::npos) t = t.substr(comma + 1);
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  // Cuts off the text up to the next blank and moves t behind that one blank. Day, month and year
  // are taken in separate statements because the order of the calls decides which word each gets.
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

// The offset is added, undoing the subtraction in DateTimeToString: 10:00 with offset 120 gives
// 12:00.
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

// Unlike StrToDateTime it applies no offset. Conversion errors from the RFC 822 path become false,
// other exceptions pass through, and value keeps its old content on failure.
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

// ---------------------------------------------------------------------------------------
// File times

TDateTime GetFileModificationTimestamp(const std::string& fileName) {
  struct stat st;
  if (fileName.empty() || ::stat(fileName.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return 0;
  long long ms = static_cast<long long>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return kUnixDateDelta + static_cast<double>(ms) / static_cast<double>(kMSecsPerDay);
}

// Despite its name this is the modification time as a local date-time, with 0 in the same failing
// cases as above.
TDateTime GetFileAge(const std::string& fileName) {
  struct stat st;
  if (fileName.empty() || ::stat(fileName.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return 0;
  return LocalFromTimespec(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// Takes local time, as GetFileAge returns it, and keeps milliseconds. Days before year 1 are
// refused.
bool SetFileModificationTime(const std::string& fileName, TDateTime localTime) {
  TDateParts p = DecodeAll(localTime);
  if (p.Year < 1) return false;
  struct tm tmv {};
  // struct tm counts years from 1900 and months from 0.
  tmv.tm_year = p.Year - 1900;
  tmv.tm_mon = p.Month - 1;
  tmv.tm_mday = p.Day;
  tmv.tm_hour = p.Hour;
  tmv.tm_min = p.Min;
  tmv.tm_sec = p.Sec;
  // A negative value lets mktime work out whether daylight saving applies on that date; 0 would
  // read summer times as standard time.
  tmv.tm_isdst = -1;
  time_t t = ::mktime(&tmv);
  if (t == static_cast<time_t>(-1) && errno == EOVERFLOW) return false;
  struct timespec times[2];
  times[0].tv_sec = 0;
  // Leaves the access time as it is; tv_sec is ignored for this entry.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = t;
  times[1].tv_nsec = static_cast<long>(p.MSec) * 1000000;
  return ::utimensat(AT_FDCWD, fileName.c_str(), times, 0) == 0;
}

}  // namespace quarn
