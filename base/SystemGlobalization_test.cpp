/*
 * Checks date-time formatting, number formatting, list splitting, assignment and currency lookup
 * against literal expected texts with Google Test. Many tests walk a table of rows through one
 * default-constructed locale, so the invariant settings (English names, USD, ASCII digits) are
 * part of the expected texts, and a failure message streams the pattern of its row. Tests that
 * modify a locale do it in steps, where a later check can depend on an earlier setter. The order
 * also matters for digits: a new zero digit shows up in formatted text after InitDigits or Loaded
 * has run.
 */
#include "base/SystemGlobalization.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quarn {
namespace {

// Builds a value as whole days plus a fraction of a day. The plain sum suits dates from 1899-12-30
// on; before that the fraction is read by its size, so -1 + 0.25 = -0.75 would mean 18:00 on
// 1899-12-30. The one earlier date used here, in year 5, therefore has no time of day.
TDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  return EncodeDate(y, mo, d) + EncodeTime(h, mi, s, ms);
}

// ---------------------------------------------------------------------------------------
// Date-time formatting

struct DateCase {
  const char* pattern;
  TDateTime value;
  // Minutes handed to the "z" letters with the sign turned round: -60 prints as +0100 and 330 as
  // -0530.
  int offset;
  const char* expected;
};

// The repeat count picks the form of a field, and a count beyond the named forms falls back to a
// zero-padded number: "dddd" is the weekday name, but "ddddd" gives 00006 for day 6. The "f"
// letters give the leading digits of the second's fraction, so 7 ms is 0.0070 and "ffff" prints
// 0070. Offset 0 prints nothing for "z" but GMT for "zz".
TEST(DateTimeLocaleTest, FormatsPatterns) {
  const DateCase cases[] = {
      {"dddd, MMMM dd, yyyy", At(2020, 1, 6), 0, "Monday, January 06, 2020"},
      {"M/d/yyyy", At(2020, 1, 6), 0, "1/6/2020"},
      {"yy", At(2020, 1, 6), 0, "20"},
      {"y", At(2005, 1, 6), 0, "5"},
      {"yy", At(2005, 1, 6), 0, "05"},
      {"yyyy", At(5, 3, 1), 0, "5"},  // the full year is not padded
      {"yyy", At(2005, 3, 1), 0, "2005"},
      {"ddd d MMM", At(2020, 1, 6), 0, "Mon 6 Jan"},
      {"ddddd", At(2020, 1, 6), 0, "00006"},
      {"MMMMM", At(2020, 1, 6), 0, "00001"},
      {"g gg", At(2020, 1, 6), 0, "AD Anno Domini"},
      {"dddd", At(2020, 1, 11), 0, "Saturday"},
      {"dddd", At(2020, 1, 12), 0, "Sunday"},
      {"h:mm a", At(2020, 1, 6, 0, 5), 0, "12:05 AM"},
      {"h:mm a", At(2020, 1, 6, 12, 30), 0, "12:30 PM"},
      {"HH:mm", At(2020, 1, 6, 0, 5), 0, "00:05"},
      {"hh:mm:ss a", At(2020, 1, 6, 13, 5, 7), 0, "01:05:07 PM"},
      {"H:m:s", At(2020, 1, 6, 9, 3, 4), 0, "9:3:4"},
      {"a", At(2020, 1, 6, 11, 59, 59), 0, "AM"},
      {"f", At(2020, 1, 6, 12, 0, 0, 949), 0, "9"},
      {"ffff", At(2020, 1, 6, 12, 0, 0, 7), 0, "0070"},
      {"fff", At(2020, 1, 6, 12, 0, 0, 999), 0, "999"},
      {"ss.ff", At(2020, 1, 6, 12, 0, 0, 994), 0, "00.99"},
      {"z", At(2020, 1, 6), -60, "+0100"},
      {"z", At(2020, 1, 6), 330, "-0530"},
      {"z", At(2020, 1, 6), 0, ""},
      {"zz", At(2020, 1, 6), 0, "GMT"},
      {"zzz", At(2020, 1, 6), -90, "GMT+0130"},
      {"'at' h", At(2020, 1, 6, 5), 0, "at 5"},
      {"''", At(2020, 1, 6), 0, "'"},
      {"'o''clock'", At(2020, 1, 6), 0, "o'clock"},
      {"d  M", At(2020, 1, 6), 0, "6 1"},           // two blanks give one
      {"'a  b'", At(2020, 1, 6), 0, "a b"},          // also inside quotes
      {"h'", At(2020, 1, 6, 5), 0, "5"},             // a quote at the very end
      {"xY-/,.", At(2020, 1, 6), 0, "xY-/,."},        // other letters are literal
      {"'dd' dd", At(2020, 1, 6), 0, "dd 06"},
      {"", At(2020, 1, 6), 0, ""},
  };
  TDateTimeLocale locale;
  for (const DateCase& c : cases) {
    EXPECT_EQ(locale.ToString(c.pattern, c.offset, c.value), c.expected) << "pattern " << c.pattern;
  }
}

// A fraction of a second rounded for display carries into the seconds, minutes, hours and
// the date instead of showing "10" or "100".
TEST(DateTimeLocaleTest, RoundedFractionCarriesIntoNextUnit) {
  // With one "f", 950 ms is 9.5 tenths, which rounds to 10 and must become the next second: 0.950
  // gives 1.0. At 23:59:59.960 on 31 December the carry runs through to the year and the weekday.
  // Rounding follows the longest "f" group in the pattern: in "s.f s.fff" three digits hold 950 ms
  // exactly, nothing is carried, and the single "f" shows the cut-off digit 9.
  const DateCase cases[] = {
      {"s.f", At(2020, 1, 6, 12, 0, 0, 950), 0, "1.0"},
      {"s.f", At(2020, 1, 6, 12, 0, 0, 949), 0, "0.9"},
      {"s.f", At(2020, 1, 6, 12, 0, 0, 50), 0, "0.1"},
      {"HH:mm:ss.f", At(2020, 1, 6, 23, 59, 59, 960), 0, "00:00:00.0"},
      {"yyyy-MM-dd dddd HH:mm:ss.f", At(2019, 12, 31, 23, 59, 59, 960), 0, "2020-01-01 Wednesday 00:00:00.0"},
      {"s.ff", At(2020, 1, 6, 12, 0, 0, 995), 0, "1.00"},
      {"mm:ss.ff", At(2020, 1, 6, 12, 59, 59, 999), 0, "00:00.00"},
      {"h a", At(2020, 1, 6, 11, 59, 59, 960), 0, "11 AM"},  // with "f" absent: no rounding
      {"h:mm:ss.f a", At(2020, 1, 6, 11, 59, 59, 960), 0, "12:00:00.0 PM"},
      {"s.f s.fff", At(2020, 1, 6, 12, 0, 0, 950), 0, "0.9 0.950"},  // the finest shown rules
      {"HH:mm:ss", At(2020, 1, 6, 23, 59, 59, 960), 0, "23:59:59"},
  };
  TDateTimeLocale locale;
  for (const DateCase& c : cases) {
    EXPECT_EQ(locale.ToString(c.pattern, c.offset, c.value), c.expected) << "pattern " << c.pattern;
  }
}

// Day 0 is 1899-12-30. For -1.25 the whole part -1 selects 1899-12-29 and the 0.25 counts forward
// from midnight, giving 06:00. Rounding down to -2 instead would give 18:00 on the 28th.
TEST(DateTimeLocaleTest, DatesBeforeTheEpochKeepTheirTimeOfDay) {
  TDateTimeLocale locale;
  // Negative values count whole days backwards; the fraction is the time of day.
  EXPECT_EQ(locale.ToString("yyyy-MM-dd HH:mm", 0, -1.25), "1899-12-29 06:00");
  EXPECT_EQ(locale.ToString("yyyy-MM-dd HH:mm", 0, 0.5), "1899-12-30 12:00");
}

// Fixes where one part ends and the next begins. Neighbouring unquoted literals join into one part
// ("x-"), while a quoted text ends its own part, so "'at' h" yields "at" and " " separately.
// Inside quotes a doubled quote is one quote character: 'b''c' becomes b'c.
TEST(DateTimeLocaleTest, CreatePatternSplitsParts) {
  struct Case {
    const char* pattern;
    std::vector<TDateTimePattern> parts;
  };
  const Case cases[] = {
      {"'at' h", {{"at", 0, false}, {" ", 0, false}, {"h", 1, true}}},
      {"dd  MMM,yy", {{"d", 2, true}, {" ", 0, false}, {"M", 3, true}, {",", 0, false}, {"y", 2, true}}},
      {"''", {{"'", 0, false}}},
      {"a'b''c'd", {{"a", 1, true}, {"b'c", 0, false}, {"d", 1, true}}},
      {"x-HHH", {{"x-", 0, false}, {"H", 3, true}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    const std::vector<TDateTimePattern> parts = TDateTimeLocale::CreatePattern(c.pattern);
    // Has to be an ASSERT: the loop below indexes both vectors with the same i, so a size mismatch
    // must end the test before c.parts is read past its end.
    ASSERT_EQ(parts.size(), c.parts.size()) << c.pattern;
    for (size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i].Text, c.parts[i].Text) << c.pattern << " part " << i;
      EXPECT_EQ(parts[i].Formatted, c.parts[i].Formatted) << c.pattern << " part " << i;
      // The count has a meaning for pattern letters alone, so for literal text it is left
      // unchecked.
      if (parts[i].Formatted) {
        EXPECT_EQ(parts[i].Count, c.parts[i].Count) << c.pattern << " part " << i;
      }
    }
  }
}

// Case matters here: "D" and "d" select the long and the short pattern, "G" and "g" the medium and
// the compact one. Text that is no standard letter comes back unchanged in the modes tried, and
// the empty format with eTimeStamp stays empty instead of turning into the joining blank.
TEST(DateTimeLocaleTest, GetDateTimeFormatSelectsPatterns) {
  struct Case {
    const char* format;
    TDateTimeMode mode;
    const char* expected;
  };
  const Case cases[] = {
      {"D", eTimeStamp, "dddd, MMMM dd, yyyy h:mm:ss a zz"},
      {"D", eDate, "dddd, MMMM dd, yyyy"},
      {"G", eDate, "MMMM dd, yyyy"},
      {"G", eTime, "h:mm:ss a z"},
      {"d", eDate, "MMM d, yyyy"},
      {"d", eTime, "h:mm:ss a"},
      {"g", eTimeStamp, "M/d/yyyy h:mm a"},
      {"x", eDate, "x"},
      {"dd", eTime, "dd"},
      {"", eTimeStamp, ""},
  };
  TDateTimeLocale locale;
  for (const Case& c : cases) EXPECT_EQ(locale.GetDateTimeFormat(c.format, c.mode), c.expected) << c.format;

  // Runs the two steps a caller needs: resolve the standard letter to a pattern, then format with
  // it. ToString expects a pattern, where a lone "d" would be the day number and not the short
  // date.
  EXPECT_EQ(locale.ToString(locale.GetDateTimeFormat("D", eTimeStamp), 0, At(2020, 1, 6, 13, 5, 7)),
            "Monday, January 06, 2020 1:05:07 PM GMT");
}

TEST(DateTimeLocaleTest, DefaultsAndSingleEntries) {
  TDateTimeLocale locale;
  EXPECT_EQ(locale.EraName(0), "Before Christ");
  EXPECT_EQ(locale.ShortEraName(1), "AD");
  EXPECT_EQ(locale.DayName(6), "Saturday");
  EXPECT_EQ(locale.ShortDayName(0), "Sun");
  // Index 4 with Sunday at 0 is Thursday.
  EXPECT_EQ(locale.AbbreviatedDayName(4), "T");
  EXPECT_EQ(locale.MonthName(11), "December");
  // Entries count from 0, unlike the months passed to At, so September is 8 here and 9 there.
  EXPECT_EQ(locale.ShortMonthName(8), "Sep");
  EXPECT_EQ(locale.AbbreviatedMonthName(0), "J");
  EXPECT_EQ(locale.LongDateFormat(), "dddd, MMMM dd, yyyy");
  EXPECT_EQ(locale.MediumDateFormat(), "MMMM dd, yyyy");
  EXPECT_EQ(locale.ShortDateFormat(), "MMM d, yyyy");
  EXPECT_EQ(locale.CompactDateFormat(), "M/d/yyyy");
  EXPECT_EQ(locale.LongTimeFormat(), "h:mm:ss a zz");
  EXPECT_EQ(locale.CompactTimeFormat(), "h:mm a");
  EXPECT_EQ(locale.AMDesignator(), "AM");
  EXPECT_EQ(locale.PMDesignator(), "PM");
  EXPECT_EQ(locale.TodayName(), "Today");
  EXPECT_EQ(locale.FirstDayOfTheWeek(), 1);
  // The property returns the stored text with its escapes, two backslashes before each comma that
  // belongs to an entry, whereas LongDateFormat above returns the split entry with plain commas.
  EXPECT_EQ(locale.DateFormats(), R"(dddd\\, MMMM dd\\, yyyy, MMMM dd\\, yyyy, MMM d\\, yyyy, M/d/yyyy)");
  EXPECT_THROW(locale.DayName(7), std::out_of_range);
  // The int index is converted to the unsigned index type of std::array::at, so -1 becomes a huge
  // value and fails the same bounds check as 7 does for days.
  EXPECT_THROW(locale.MonthName(-1), std::out_of_range);
}

// The setters are called on one locale in sequence, and entries a call does not name keep what
// they had. That is why a short list leaves a mixture of new and old entries until InitInvariant
// is called at the end.
TEST(DateTimeLocaleTest, SettingListsSplitsEntries) {
  TDateTimeLocale locale;

  locale.SetDayNames("Sonntag");  // no separating comma: no entry changes
  EXPECT_EQ(locale.DayNames(), "Sonntag");
  EXPECT_EQ(locale.DayName(0), "Sunday");

  // Blanks around an entry are trimmed on both sides.
  locale.SetMonthNames("  Januar ,Februar");  // missing entries keep their values
  EXPECT_EQ(locale.MonthName(0), "Januar");
  EXPECT_EQ(locale.MonthName(1), "Februar");
  EXPECT_EQ(locale.MonthName(2), "March");

  // Blanks within an entry stay; trimming applies to its ends.
  locale.SetEraNames("v. Chr., n. Chr., surplus");  // surplus entries are dropped
  EXPECT_EQ(locale.EraName(0), "v. Chr.");
  EXPECT_EQ(locale.EraName(1), "n. Chr.");

  // An empty entry differs from a missing one: it overwrites the former "BC" with empty text,
  // where a missing entry would have kept it.
  locale.SetShortEraNames(",X");  // a leading comma ends an empty entry
  EXPECT_EQ(locale.ShortEraName(0), "");
  EXPECT_EQ(locale.ShortEraName(1), "X");

  // The raw string holds three entries, so the compact format keeps its default. In the first, two
  // backslashes and a comma reduce to a comma. In the third, three backslashes precede the comma:
  // the last two are used up with it and the first remains, giving a\,b.
  locale.SetDateFormats(R"(d\\, M, y\,x, a\\\,b)");
  EXPECT_EQ(locale.LongDateFormat(), "d, M");
  EXPECT_EQ(locale.MediumDateFormat(), R"(y\,x)");  // one backslash keeps the comma but stays
  EXPECT_EQ(locale.ShortDateFormat(), R"(a\,b)");
  EXPECT_EQ(locale.CompactDateFormat(), "M/d/yyyy");

  // The text does contain a comma, but an escaped one separates nothing, so the list counts as
  // having no separator.
  locale.SetAMPMDesignators(R"(vorm.\,)");  // only an escaped comma: nothing changes
  EXPECT_EQ(locale.AMDesignator(), "AM");

  locale.SetTimeFormats("A, B, C, D");
  EXPECT_EQ(locale.ShortTimeFormat(), "C");
  EXPECT_EQ(locale.CompactTimeFormat(), "D");

  // Reset restores every default.
  locale.InitInvariant();
  // These three entries were changed above, the era even to empty text, so they show that the
  // reset writes over earlier values.
  EXPECT_EQ(locale.MonthName(0), "January");
  EXPECT_EQ(locale.ShortEraName(0), "BC");
  EXPECT_EQ(locale.LongDateFormat(), "dddd, MMMM dd, yyyy");
}

// The lists carry different prefixes and numbered entries, so a copy that mixes up two lists or
// shifts an index gives a visibly wrong name. They are also full length, because a short list
// would leave defaults in the target.
TEST(DateTimeLocaleTest, AssignCopiesEverything) {
  TDateTimeLocale source;
  source.SetEraNames("e1, e2");
  source.SetShortEraNames("s1, s2");
  source.SetDayNames("D0, D1, D2, D3, D4, D5, D6");
  source.SetShortDayNames("d0, d1, d2, d3, d4, d5, d6");
  source.SetAbbreviatedDayNames("a0, a1, a2, a3, a4, a5, a6");
  source.SetMonthNames("M1, M2, M3, M4, M5, M6, M7, M8, M9, M10, M11, M12");
  source.SetShortMonthNames("m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12");
  source.SetAbbreviatedMonthNames("x1, x2, x3, x4, x5, x6, x7, x8, x9, x10, x11, x12");
  source.SetAMPMDesignators("vm, nm");
  source.SetDateFormats("L, M, S, C");
  source.SetTimeFormats("l, m, s, c");
  source.SetTodayName("Heute");
  // 0 is chosen because the default is 1; an uncopied value would otherwise go unnoticed.
  source.SetFirstDayOfTheWeek(0);

  TDateTimeLocale target;
  target.Assign(source);
  EXPECT_EQ(target.EraName(1), "e2");
  EXPECT_EQ(target.ShortEraName(0), "s1");
  EXPECT_EQ(target.DayName(3), "D3");
  EXPECT_EQ(target.ShortDayName(6), "d6");
  EXPECT_EQ(target.AbbreviatedDayName(2), "a2");
  EXPECT_EQ(target.MonthName(9), "M10");
  EXPECT_EQ(target.ShortMonthName(11), "m12");
  EXPECT_EQ(target.AbbreviatedMonthName(4), "x5");
  EXPECT_EQ(target.PMDesignator(), "nm");
  EXPECT_EQ(target.MediumDateFormat(), "M");
  EXPECT_EQ(target.CompactTimeFormat(), "c");
  EXPECT_EQ(target.TodayName(), "Heute");
  EXPECT_EQ(target.FirstDayOfTheWeek(), 0);
  // Besides the split entries, the list text itself has to arrive, since the two are stored
  // separately.
  EXPECT_EQ(target.MonthNames(), source.MonthNames());

  // SetDateTimeLocale copies through Assign into the part that TLocaleInfo owns, so `source` and
  // `info` stay independent objects.
  TLocaleInfo info;
  info.SetDateTimeLocale(source);
  EXPECT_EQ(info.DateTimeLocale().DayName(1), "D1");
  EXPECT_EQ(info.GetAbbreviatedDayName(6), "a6");
}

// ---------------------------------------------------------------------------------------
// Number formatting

struct NumberCase {
  const char* pattern;
  // Currency code for the call; empty selects the locale's own, which is USD here.
  const char* code;
  double value;
  // Empty text here means that the pattern is rejected.
  const char* expected;
};

// The value is scaled before rounding: 0.256 with "%" is 25.6 and prints as 26%. A negative
// sub-pattern supplies just its prefix and suffix; without one, the minus goes before the positive
// prefix, as in -x5y. The sign of -0.0 is kept.
TEST(NumericLocaleTest, FormatsPatterns) {
  // In exponential patterns the integer places steer the exponent: "##0" moves it in steps of
  // three, so 12346 is 12.35E3, while "00" keeps two integer digits. An "E" ahead of the first
  // digit place is ordinary prefix text, so "E0" writes E5. NPR has two list entries, and the
  // lookup returns the one that sorts first, U+20A8.
  const NumberCase cases[] = {
      {"#,##0.###", "", 1234567.891, "1,234,567.891"},
      {"#,##0.###", "", 0.5, "0.5"},
      {"#,##0.###", "", -2, "-2"},
      {"#,##0.###", "", 0, "0"},
      {"#,##0.###", "", 1.9999, "2"},
      {"#,##0%", "", 0.256, "26%"},
      {"0.00\u2030", "", 0.0123, "12.30\u2030"},
      {"\u00A4#,##0.00;(\u00A4#,##0.00)", "EUR", -1234.5, "(\u20AC1,234.50)"},
      {"\u00A4#,##0.00;(\u00A4#,##0.00)", "EUR", 1234.5, "\u20AC1,234.50"},
      {"\u00A4\u00A4 0", "USD", 3, "USD 3"},
      {"0.000E0", "", 12346, "1.235E4"},
      {"0.000E0", "", 0.00012346, "1.235E-4"},
      {"0.000E0", "", -12346, "-1.235E4"},
      {"##0.##E0", "", 12346, "12.35E3"},
      {"##0.##E0", "", 0.00012346, "123.46E-6"},
      {"00.###E0", "", 12346, "12.346E3"},
      {"0.00E00", "", 0, "0.00E00"},
      {"0.0E000", "", 1.5e-7, "1.5E-007"},
      {"#.##", "", 0.5, "0.5"},
      {"#.0", "", 0.5, ".5"},
      {"#.0", "", 1.5, "1.5"},
      {".##", "", 0.5, ".5"},
      {".##", "", 0, ".0"},
      {".00", "", 0.5, ".50"},
      {"#,##0.0#0", "", 1, ""},
      {"#,##0", "", 1234567, "1,234,567"},
      {"#,##0", "", 1e20, "100,000,000,000,000,000,000"},
      {"#,##,##0", "", 1234567, "1,234,567"},  // the last group size rules
      {"0000", "", 12, "0012"},
      {"0000,000", "", 12, "0000012"},  // grouping never splits the leading zeros
      {"#", "", 0, "0"},
      {"#", "", 5, "5"},
      {"0.", "", 5, "5."},
      {"0.00", "", -0.0, "-0.00"},
      {"0.00", "", 0.999, "1.00"},
      {"0.0#", "", 2.5, "2.5"},
      {"0.0#", "", 2, "2.0"},
      {"'#'0", "", 5, "#5"},
      {"0 'o''clock'", "", 5, "5 o'clock"},
      {"0;(0)", "", -5, "(5)"},
      {"0;a#b", "", -5, "a5b"},
      {"x0y", "", -5, "-x5y"},
      {"E0", "", 5, "E5"},
      {"0%;0\u2030", "", -0.5, "50\u2030"},  // a negative affix sets no multiplier
      {"0.0#;(0)", "", -2.25, "(2.25)"},     // the positive digits rule both
      {"\u00A40", "GBP", 5, "\u00A35"},
      {"\u00A40", "NPR", 5, "\u20A85"},
      {"\u00A40", "eur", 5, "\u20AC5"},
      {"\u00A40", "XXX", 5, "5"},
      {"\u00A40", "", 5, "$5"},
      {"\u00A4\u00A40", "", 5, "USD5"},
      // invalid patterns
      {"0#", "", 5, ""},
      {"#,", "", 5, ""},
      {"0.0.0", "", 5, ""},
      {"0E", "", 5, ""},
      {"E0", "", 5, "E5"},
      {".E0", "", 5, ""},
      {"#.#0", "", 5, ""},
      {"%0%", "", 5, ""},
      {"\u2030%0", "", 5, ""},
      {"0;0#", "", 5, ""},
  };
  TNumericLocale locale;
  for (const NumberCase& c : cases) {
    EXPECT_EQ(locale.ToString(c.pattern, c.code, c.value), c.expected) << "pattern " << c.pattern << " value "
                                                                      << c.value;
  }
}

// A mantissa that rounds up to the next power of ten is written with the next exponent.
TEST(NumericLocaleTest, ExponentStaysNormalised) {
  // 9.9996 rounds at three decimals to 10.000 and must be rewritten as 1.000E1. With "##0" the
  // exponent moves by three, so 999.996, rounded to 1000.00, becomes 1E3. Without an integer place
  // the mantissa lies below 1: 9.999 is .9999E1, which rounds to 1.00 and is written .10E2. The
  // exact powers of ten catch an exponent that is one too low, which would print 10.000E2 for
  // 1000.
  const NumberCase cases[] = {
      {"0.000E0", "", 9.9996, "1.000E1"},
      {"0.000E0", "", 1000, "1.000E3"},
      {"0.000E0", "", 1e-3, "1.000E-3"},
      {"0E0", "", 1e15, "1E15"},
      {"##0.##E0", "", 999.996, "1E3"},
      {"##0.##E0", "", 1000, "1E3"},
      {".00E0", "", 9.999, ".10E2"},
      {".00E0", "", 12, ".12E2"},
  };
  TNumericLocale locale;
  for (const NumberCase& c : cases) {
    EXPECT_EQ(locale.ToString(c.pattern, c.code, c.value), c.expected) << "pattern " << c.pattern << " value "
                                                                      << c.value;
  }
}

TEST(NumericLocaleTest, NonFiniteValuesGiveEmptyText) {
  TNumericLocale locale;
  EXPECT_EQ(locale.ToString("0.00", "", std::numeric_limits<double>::quiet_NaN()), "");
  EXPECT_EQ(locale.ToString("0.000E0", "", std::numeric_limits<double>::infinity()), "");
  // The largest double is finite, but times 100 for the percent sign it overflows to infinity, so
  // finiteness has to be tested after scaling.
  EXPECT_EQ(locale.ToString("0%", "", std::numeric_limits<double>::max()), "");
  // The smallest positive double is near 5E-324. Scaling it by a single factor of 10 to the 324th
  // would overflow, yet the value is finite and must give text; the digits themselves are left
  // open.
  EXPECT_FALSE(locale.ToString("0.0E0", "", std::numeric_limits<double>::denorm_min()).empty());
}

TEST(NumericLocaleTest, CreatePatternFillsTheRecord) {
  TNumericLocale locale;
  // The same record goes through the calls below, so CreatePattern must reset what an earlier
  // pattern left behind: the grouping size is 3 after the first call and must be 0 after the
  // second, whose pattern has no comma.
  TNumericRec rec;
  ASSERT_TRUE(locale.CreatePattern("#,##0.00#", "", rec));
  EXPECT_EQ(rec.GroupingSize, 3);
  EXPECT_EQ(rec.MinIntegerDigits, 1);
  EXPECT_EQ(rec.MinFractionDigits, 2);
  EXPECT_EQ(rec.MaxFractionDigits, 3);
  EXPECT_EQ(rec.NegativePrefix, "-");
  // Code and symbol are filled in even though the pattern has no currency sign; CurrencyFormat
  // below tells whether it has one.
  EXPECT_EQ(rec.CurrencyCode, "USD");
  EXPECT_EQ(rec.CurrencySymbol, "$");
  EXPECT_FALSE(rec.Exponential);
  EXPECT_FALSE(rec.CurrencyFormat);
  // The flag does not simply report a decimal point: it is false for this pattern, which has one,
  // and true for ".##" further down.
  EXPECT_FALSE(rec.DecimalVisible);

  ASSERT_TRUE(locale.CreatePattern("##0.##E00", "JPY", rec));
  EXPECT_TRUE(rec.Exponential);
  EXPECT_EQ(rec.ExponentDigits, 2);
  // "##0" has three integer places, of which one is a required zero, hence a maximum of 3 and a
  // minimum of 1.
  EXPECT_EQ(rec.MaxIntegerDigits, 3);
  EXPECT_EQ(rec.MinIntegerDigits, 1);
  EXPECT_EQ(rec.GroupingSize, 0);
  EXPECT_EQ(rec.CurrencySymbol, "\u00A5");

  ASSERT_TRUE(locale.CreatePattern("#E0", "", rec));
  EXPECT_EQ(rec.MinIntegerDigits, 1);  // raised from 0 when there is no fraction either

  ASSERT_TRUE(locale.CreatePattern("\u00A4 0%", "", rec));
  EXPECT_TRUE(rec.CurrencyFormat);
  EXPECT_EQ(rec.Multiplier, 100);
  // The currency sign is already replaced by the symbol in the affixes. With no negative
  // sub-pattern, the negative prefix is the minus sign followed by the positive prefix, and the
  // negative suffix repeats the positive one.
  EXPECT_EQ(rec.PositivePrefix, "$ ");
  EXPECT_EQ(rec.NegativePrefix, "-$ ");
  EXPECT_EQ(rec.NegativeSuffix, "%");

  ASSERT_TRUE(locale.CreatePattern(".##", "", rec));
  EXPECT_TRUE(rec.DecimalVisible);
  EXPECT_EQ(rec.MinIntegerDigits, 0);

  EXPECT_FALSE(locale.CreatePattern("#,##0.0#0", "", rec));
}

// The currency sign in the pattern decides which pair of separators is used, not the currency
// code: both of the first two calls pass EUR, and the one without the sign uses the ordinary
// separators.
TEST(NumericLocaleTest, MonetarySeparatorsServeCurrencyPatterns) {
  TNumericLocale locale;
  locale.SetMonetarySeparator(",");
  locale.SetMonetaryGroupingSeparator(".");
  locale.SetDecimalSeparator("\xD9\xAB");  // Arabic decimal separator
  locale.SetGroupingSeparator(" ");
  EXPECT_EQ(locale.ToString("\u00A4#,##0.00", "EUR", 1234.5), "\u20AC1.234,50");
  // The expected literal is split because a hex escape takes in as many hex digits as follow it;
  // unsplit, the "50" would become part of the escape.
  EXPECT_EQ(locale.ToString("#,##0.00", "EUR", 1234.5), "1 234\xD9\xAB" "50");
  locale.SetMinusSign("\xE2\x88\x92");
  locale.SetExponentialSymbol("e");
  // -0.012 is 1.2 times 10 to the -2, so the locale's minus sign has to appear twice, before the
  // mantissa and before the exponent.
  EXPECT_EQ(locale.ToString("0.0E0", "", -0.012), "\xE2\x88\x92" "1\xD9\xAB" "2e\xE2\x88\x92" "2");
}

TEST(NumericLocaleTest, StandardFormatsAndDefaults) {
  TNumericLocale locale;
  struct Case {
    const char* format;
    const char* expected;
  };
  // There is no standard letter for percent: "p" comes back as it is, and the percent pattern is
  // reached through PercentFormat.
  const Case cases[] = {
      {"c", "\u00A4#,##0.00;(\u00A4#,##0.00)"}, {"C", "\u00A4#,##0.00;(\u00A4#,##0.00)"},
      {"d", "#,##0.###"}, {"D", "#,##0.###"}, {"e", "0.000E0"}, {"E", "0.000E0"},
      {"g", "0.#######"}, {"G", "0.#######"}, {"p", "p"}, {"#0", "#0"}, {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(locale.GetNumericFormat(c.format), c.expected) << c.format;
  EXPECT_EQ(locale.PercentFormat(), "#,##0%");
  EXPECT_EQ(locale.PerMill(), "\u2030");
  EXPECT_EQ(locale.PlusSign(), "+");
  EXPECT_EQ(locale.CurrencyCode(), "USD");
  // The general pattern allows seven decimals, so 3.14159265359 is rounded up in the last one to
  // 3.1415927.
  EXPECT_EQ(locale.ToString(locale.GetNumericFormat("g"), "", 3.14159265359), "3.1415927");
  EXPECT_EQ(locale.ToString(locale.GetNumericFormat("c"), "", -5), "($5.00)");
  for (int i = 0; i < 10; ++i) EXPECT_EQ(locale.DigitToString(i), std::string(1, static_cast<char>('0' + i)));
}

// The source values differ from the defaults, so a property that Assign fails to copy shows up,
// and so does one of the two exceptions if it is copied by mistake.
TEST(NumericLocaleTest, AssignKeepsCurrencyCodeAndGeneralFormat) {
  TNumericLocale source;
  source.SetPercent("pct");
  source.SetPerMill("pm");
  source.SetPlusSign("p");
  source.SetMinusSign("m");
  source.SetZeroDigit("\xD9\xA0");
  // Needed before Assign, which copies the digit texts as they are; without this call the source
  // would still hold ASCII digits beside its new zero digit.
  source.InitDigits();
  source.SetExponentialSymbol("x");
  source.SetDecimalSeparator(",");
  source.SetGroupingSeparator(".");
  source.SetMonetarySeparator(";");
  source.SetMonetaryGroupingSeparator(":");
  source.SetDecimalFormat("0.0");
  source.SetScientificFormat("0E0");
  source.SetPercentFormat("0%");
  source.SetCurrencyFormat("\u00A40");
  source.SetCurrencyCode("EUR");
  source.SetGeneralFormat("0");

  TNumericLocale target;
  target.Assign(source);
  EXPECT_EQ(target.Percent(), "pct");
  EXPECT_EQ(target.PerMill(), "pm");
  EXPECT_EQ(target.PlusSign(), "p");
  EXPECT_EQ(target.MinusSign(), "m");
  EXPECT_EQ(target.ZeroDigit(), "\xD9\xA0");
  EXPECT_EQ(target.ExponentialSymbol(), "x");
  EXPECT_EQ(target.DecimalSeparator(), ",");
  EXPECT_EQ(target.GroupingSeparator(), ".");
  EXPECT_EQ(target.MonetarySeparator(), ";");
  EXPECT_EQ(target.MonetaryGroupingSeparator(), ":");
  EXPECT_EQ(target.DecimalFormat(), "0.0");
  EXPECT_EQ(target.ScientificFormat(), "0E0");
  EXPECT_EQ(target.PercentFormat(), "0%");
  EXPECT_EQ(target.CurrencyFormat(), "\u00A40");
  EXPECT_EQ(target.Digits(), source.Digits());
  EXPECT_EQ(target.CurrencyCode(), "USD");
  EXPECT_EQ(target.GeneralFormat(), "0.#######");
}

// The ten digits are consecutive code points starting at the zero digit. For U+0660, bytes D9 A0,
// the digit 5 is D9 A5. Separators and the exponent symbol are properties of their own and stay
// ASCII here.
TEST(NumericLocaleTest, LocaleDigits) {
  TLocaleInfo info;
  info.SetName("ar");
  info.SetLanguage("Arabic");
  info.NumericLocale().SetZeroDigit("\xD9\xA0");  // Arabic-Indic zero
  EXPECT_EQ(info.NumericLocale().ToString("0", "", 1), "1");  // the digits follow at Loaded
  info.Loaded();
  const TNumericLocale& n = info.NumericLocale();
  EXPECT_EQ(n.ToString("#,##0.00", "", 1234.5),
            "\xD9\xA1,\xD9\xA2\xD9\xA3\xD9\xA4.\xD9\xA5\xD9\xA0");  // ١,٢٣٤.٥٠
  // 16789 is 1.6789E4, rounded to 1.7. The exponent is padded to two places and uses the locale
  // digits as well. The "E" stands in a literal of its own because it is a hex digit and would
  // extend the escape before it.
  EXPECT_EQ(n.ToString("0.0E00", "", 16789), "\xD9\xA1.\xD9\xA7" "E\xD9\xA0\xD9\xA4");  // ١.٧E٠٤
  EXPECT_EQ(n.ToString("0000", "", 89), "\xD9\xA0\xD9\xA0\xD9\xA8\xD9\xA9");
  EXPECT_EQ(info.Name(), "ar");
  EXPECT_EQ(info.Language(), "Arabic");

  TNumericLocale other;
  other.SetZeroDigit("\xF0\x9D\x9F\x8E");  // a zero outside the Basic Multilingual Plane
  other.InitDigits();
  // The zero is U+1D7CE, four bytes ending in 8E, so 1 ends in 8F and 9 in 97. The step from digit
  // to digit must therefore work on whole code points, not on 16-bit units.
  EXPECT_EQ(other.ToString("0", "", 19), "\xF0\x9D\x9F\x8F\xF0\x9D\x9F\x97");
  other.SetZeroDigit("\xFF");  // malformed: the ASCII digits
  other.InitDigits();
  EXPECT_EQ(other.ToString("0", "", 19), "19");
  other.SetZeroDigit("");
  other.InitDigits();
  EXPECT_EQ(other.ToString("0", "", 19), "19");

  // `copy` gets its digits through Assign, so it needs no Loaded call of its own.
  TLocaleInfo copy;
  copy.SetNumericLocale(n);
  EXPECT_EQ(copy.NumericLocale().ToString("0", "", 7), "\xD9\xA7");
}

// ---------------------------------------------------------------------------------------
// Currencies

TEST(CurrencyTest, ListIsSortedAndComplete) {
  const std::vector<std::string>& list = CurrencyList();
  EXPECT_EQ(list.size(), 91u);
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
  // Comparing addresses shows that both calls return the same vector, not an equal copy.
  EXPECT_EQ(&list, &CurrencyList());  // built once
  // Duplicate entries are kept, so the list must not be reduced to unique texts.
  EXPECT_EQ(std::count(list.begin(), list.end(), "SBD=$"), 2);
  EXPECT_NE(std::find(list.begin(), list.end(), "EUR=\u20AC"), list.end());
  // This second NPR entry is in the list, but a lookup yields U+20A8, whose UTF-8 bytes sort
  // before those of U+FDFC.
  EXPECT_NE(std::find(list.begin(), list.end(), "NPR=\uFDFC"), list.end());

  // Groups the codes that share a symbol; the blank-separated codes are split by the stream below.
  // Where a row's text spans two literals, the blank before the break keeps the neighbouring codes
  // apart.
  struct Row {
    const char* symbol;
    const char* codes;
  };
  const Row rows[] = {
      {"$", "USD ARS AUD BSD BBD BZD BMD BOB BND CAD KYD CLP XCD FJD GYD HKD JMD LRD MXN NAD NZD SGD SBD TTD "
            "TVD ZWD"},
      {"\u00A3", "GBP CYP EGP FKP GIP GGP IEP IMP JEP LBP SHP SYP"},
      {"\u20A8", "INR MUR NPR PKR SCR LKR"},
      {"\uFDFC", "IRR QAR SAR YER"},
      {"\u20A4", "ITL MTL TRY TRL VAL"},
      {"\u20B1", "COP CUP DOP PHP UYU"},
      {"\u20A3", "BEF FRF LUF"},
      {"\u0192", "AWG NLG ANG"},
      {"\u20A1", "CRC SVC"},
      {"\u20A9", "KPW KRW"},
      {"kr", "DKK SEK"},
      {"\u5143", "CNY TWD"},
      {"Dh", "AED"}, {"R$", "BRL"}, {"\u20A2", "BCR"}, {"\u17DB", "KHR"}, {"\u20AC", "EUR"},
      {"\u20A0", "XEU"}, {"\u20AF", "GRD"}, {"\u20AA", "ILS"}, {"\u00A5", "JPY"}, {"\u20AD", "LAK"},
      {"\u20AE", "MNT"}, {"S/.", "PEN"}, {"\u0440\u0443\u0431", "RUB"}, {"R", "ZAR"}, {"\u20A7", "ESP"},
      {"\u0E3F", "THB"}, {"\u20AB", "VND"},
  };
  size_t codes = 0;
  for (const Row& row : rows) {
    std::istringstream in(row.codes);
    std::string code;
    while (in >> code) {
      ++codes;
      EXPECT_EQ(FindCurrencySymbol(code), row.symbol) << code;
    }
  }
  // The rows name 89 different codes, and the two second entries bring the total to 91. A currency
  // added to the table needs a code in a row here too, or this sum fails.
  EXPECT_EQ(codes + 2, list.size());  // SBD and NPR appear twice
  EXPECT_EQ(FindCurrencySymbol("usd"), "$");
  // A mere prefix of a listed code must not match; the code has to agree in full.
  EXPECT_EQ(FindCurrencySymbol("US"), "");
  EXPECT_EQ(FindCurrencySymbol(""), "");
  EXPECT_EQ(FindCurrencySymbol("XYZ"), "");
  EXPECT_EQ(DefaultCurrencyCode, "USD");
}

TEST(LocaleInfoTest, ConcurrentFormattingReadsOnly) {
  TLocaleInfo info;
  const TDateTime when = At(2021, 7, 4, 18, 30, 15, 250);
  // The reference texts are made on the main thread before any worker starts, and the workers
  // compare against them.
  const std::string date = info.DateTimeLocale().ToString("dddd d MMMM yyyy HH:mm:ss.ff z", 120, when);
  const std::string pattern = info.NumericLocale().GetNumericFormat("c");
  const std::string money = info.NumericLocale().ToString(pattern, "EUR", 1234.5);
  std::vector<std::thread> threads;
  // One slot per thread: each worker increments its own int, so the counters need no lock.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop goes on changing it while the worker runs; the
    // other captures are references to locals, which stay alive until the join below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (info.DateTimeLocale().ToString("dddd d MMMM yyyy HH:mm:ss.ff z", 120, when) != date) ++failures[t];
        if (info.NumericLocale().ToString(pattern, "EUR", 1234.5) != money) ++failures[t];
      }
    });
  }
  // The join must come before the counters are read: it ends the workers' writes and makes them
  // visible to this thread.
  for (std::thread& th : threads) th.join();
  // Guards against workers agreeing on a wrong text: 250 ms gives .25, and the offset of 120
  // minutes prints as -0200.
  EXPECT_EQ(date, "Sunday 4 July 2021 18:30:15.25 -0200");
  EXPECT_EQ(money, "\u20AC1,234.50");
  for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
}  // namespace quarn
