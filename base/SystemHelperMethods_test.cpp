#include "base/SystemHelperMethods.h"

#include <gtest/gtest.h>

#include <string>

namespace quarn {
namespace {

// 29 August 2019 at the given time.
TDateTime Aug29(int h = 0, int n = 0, int s = 0) { return EncodeDateTime(2019, 8, 29, h, n, s, 0); }

// Restores the default browser character set when a test ends.
struct CharSetGuard {
  explicit CharSetGuard(std::string charset) {
    SetBrowserCharSetProvider([charset] { return charset; });
  }
  ~CharSetGuard() { SetBrowserCharSetProvider(nullptr); }
};

TEST(DateTimeMethodsTest, ToLocaleStringWithoutLocale) {
  struct Case {
    const char* format;
    TDateTimeMode mode;
    int offset;
    const char* expected;
  };
  const Case cases[] = {
      {"g", eDate, 0, "8/29/2019"},
      {"d", eDate, 0, "29/8/2019"},
      {"G", eDate, 0, "29 Aug 2019"},
      {"D", eDate, 0, "Thursday, 29 Aug 2019"},
      {"D", eTime, 0, "01:05:07 PM"},
      {"G", eTime, 0, "01:05 PM"},
      {"d", eTime, 0, "13:05"},
      {"g", eTimeStamp, 0, "8/29/2019 13:05"},
      {"G", eTimeStamp, 0, "29 Aug 2019 01:05 PM"},
      {"D", eTimeStamp, 0, "Thursday, 29 Aug 2019 01:05:07 PM"},
      {"g", eTimeStamp, 120, "8/29/2019 11:05"},
      {"g", eTimeStamp, 14 * 60, "8/28/2019 23:05"},
      {"G", eTimeStamp, -60, "29 Aug 2019 02:05 PM"},
      // Any other format is the pattern itself, whatever the mode.
      {"yyyy-mm-dd", eTime, 0, "2019-08-29"},
      {"hh:nn", eDate, 0, "13:05"},
      {"dd.mm", eTime, 0, "29.08"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TDateTime_ToLocaleString(Aug29(13, 5, 7), c.format, c.offset, c.mode, nullptr), c.expected)
        << c.format << " mode " << c.mode << " offset " << c.offset;
}

TEST(DateTimeMethodsTest, ToLocaleStringWithLocale) {
  const TLocaleInfo locale;
  struct Case {
    const char* format;
    TDateTimeMode mode;
    int offset;
    const char* expected;
  };
  const Case cases[] = {
      {"D", eDate, 0, "Thursday, August 29, 2019"},
      {"G", eDate, 0, "August 29, 2019"},
      {"", eDate, 0, "August 29, 2019"},  // "G" by default
      {"d", eDate, 0, "Aug 29, 2019"},
      {"g", eDate, 0, "8/29/2019"},
      {"g", eTime, 0, "1:05 PM"},
      {"g", eTimeStamp, 0, "8/29/2019 1:05 PM"},
      {"g", eTimeStamp, 60, "8/29/2019 12:05 PM"},
      {"G", eTimeStamp, -120, "August 29, 2019 3:05:07 PM +0200"},
      {"", eTimeStamp, -60, "August 29, 2019 2:05:07 PM +0100"},
      {"yyyy-MM-dd HH:mm", eDate, 0, "2019-08-29 13:05"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TDateTime_ToLocaleString(Aug29(13, 5, 7), c.format, c.offset, c.mode, &locale), c.expected)
        << c.format << " mode " << c.mode << " offset " << c.offset;
}

TEST(DateTimeMethodsTest, LocaleTextFollowsTheBrowserCharSet) {
  TLocaleInfo french;
  french.DateTimeLocale().SetMonthNames(
      "janvier, f\xC3\xA9vrier, mars, avril, mai, juin, juillet, ao\xC3\xBBt, septembre, octobre, novembre, "
      "d\xC3\xA9" "cembre");
  EXPECT_EQ(CurrentBrowserCharSet(), "utf-8");
  EXPECT_EQ(TDateTime_ToLocaleString(Aug29(), "d MMMM", 0, eDate, &french), "29 ao\xC3\xBBt");
  {
    CharSetGuard latin("ISO-8859-1");
    EXPECT_EQ(CurrentBrowserCharSet(), "ISO-8859-1");
    EXPECT_EQ(TDateTime_ToLocaleString(Aug29(), "d MMMM", 0, eDate, &french), "29 ao\xFBt");
  }
  {
    // A character set without a database name stays UTF-8.
    CharSetGuard unknown("x-unknown");
    EXPECT_EQ(TDateTime_ToLocaleString(Aug29(), "d MMMM", 0, eDate, &french), "29 ao\xC3\xBBt");
  }
  EXPECT_EQ(CurrentBrowserCharSet(), "utf-8");
}

TEST(NumberMethodsTest, ToLocaleString) {
  const TLocaleInfo locale;
  struct Case {
    const char* what;
    std::string actual;
    std::string expected;
  };
  const Case cases[] = {
      {"extended general by default", Extended_ToLocaleString(1234.5, "", &locale, ""), "1234.5"},
      {"extended decimal", Extended_ToLocaleString(1234.5, "d", &locale, ""), "1,234.5"},
      {"extended currency", Extended_ToLocaleString(1234.5, "c", &locale, ""), "$1,234.50"},
      {"extended pattern", Extended_ToLocaleString(0.256, "0.0%", &locale, ""), "25.6%"},
      {"extended without locale", Extended_ToLocaleString(1234.5, "#,##0.00", nullptr, ""), "1,234.50"},
      {"currency by default", Currency_ToLocaleString(TCurrency{12345678}, "", &locale, ""), "$1,234.57"},
      {"currency pattern", Currency_ToLocaleString(TCurrency{12345678}, "\xC2\xA4#,##0.00", &locale, ""),
       "$1,234.57"},
      {"currency negative", Currency_ToLocaleString(TCurrency{-50000}, "c", &locale, ""), "($5.00)"},
      {"currency euro", Currency_ToLocaleString(TCurrency{12345678}, "c", &locale, "EUR"),
       "\xE2\x82\xAC" "1,234.57"},
      {"currency as decimal", Currency_ToLocaleString(TCurrency{15000}, "d", &locale, ""), "1.5"},
      {"currency without locale", Currency_ToLocaleString(TCurrency{12345678}, "#,##0.00", nullptr, ""),
       "1,234.57"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;

  CharSetGuard western("windows-1252");
  EXPECT_EQ(Currency_ToLocaleString(TCurrency{12345678}, "c", &locale, "EUR"), "\x80" "1,234.57");
}

}  // namespace
}  // namespace quarn
