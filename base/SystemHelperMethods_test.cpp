#include "base/SystemHelperMethods.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarn {
namespace {

// 29 August 2019 at the given time.
TDateTime Aug29(int h = 0, int n = 0, int s = 0) { return EncodeDateTime(2019, 8, 29, h, n, s, 0); }

// Restores the default browser character set when a test ends.
struct CharSetGuard {
  explicit CharSetGuard(std::string charset) {
    BrowserCharSetHook = [charset] { return charset; };
  }
  ~CharSetGuard() { BrowserCharSetHook = nullptr; }
};

TEST(StringMethodsTest, BooleanResults) {
  struct Case {
    const char* what;
    bool actual;
    bool expected;
  };
  const Case cases[] = {
      {"Equals abc ABC", String_Equals("abc", "ABC"), true},
      {"Equals abc abcd", String_Equals("abc", "abcd"), false},
      {"Equals abcd abc", String_Equals("abcd", "abc"), false},
      {"Equals empty", String_Equals("", ""), true},
      // Only a to z fold: "[" and "{" differ by the case bit but are not letters.
      {"Equals [ {", String_Equals("x[", "X{"), false},
      {"Equals @ `", String_Equals("@", "`"), false},
      {"Equals e-acute", String_Equals("\xE9", "\xC9"), false},
      {"StartsWith Hello he", String_StartsWith("Hello", "he"), true},
      {"StartsWith Hello hex", String_StartsWith("Hello", "hex"), false},
      {"StartsWith he Hello", String_StartsWith("he", "Hello"), false},
      {"StartsWith empty", String_StartsWith("Hello", ""), true},
      {"StartsWith Hello LL at 3", String_StartsWith("Hello", "LL", 3), true},
      {"StartsWith Hello lo at 5", String_StartsWith("Hello", "lo", 5), false},
      {"StartsWith Hello O at 5", String_StartsWith("Hello", "O", 5), true},
      {"StartsWith Hello el at 3", String_StartsWith("Hello", "el", 3), false},
      {"StartsWith Hello x at 9", String_StartsWith("Hello", "x", 9), false},
      {"StartsWith Hello H at 0", String_StartsWith("Hello", "H", 0), false},
      {"StartsWith Hello H at -5", String_StartsWith("Hello", "H", -5), false},
      {"EndsWith file.PDF .pdf", String_EndsWith("file.PDF", ".pdf"), true},
      {"EndsWith file.PDF .doc", String_EndsWith("file.PDF", ".doc"), false},
      {"EndsWith df .pdf", String_EndsWith("df", ".pdf"), false},
      {"IsEmpty empty", String_IsEmpty(""), true},
      {"IsEmpty blank", String_IsEmpty(" "), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;
}

TEST(StringMethodsTest, IntegerResults) {
  struct Case {
    const char* what;
    int actual;
    int expected;
  };
  const Case cases[] = {
      {"IndexOf abcabc c", String_IndexOf("abcabc", "c"), 3},
      {"IndexOf abcabc c from 4", String_IndexOf("abcabc", "c", 4), 6},
      {"IndexOf abcabc c from 7", String_IndexOf("abcabc", "c", 7), 0},
      {"IndexOf abcabc bc from 3", String_IndexOf("abcabc", "bc", 3), 5},
      {"IndexOf exact case", String_IndexOf("abcabc", "C"), 0},
      {"IndexOf absent", String_IndexOf("abcabc", "d"), 0},
      {"Length", String_Length("h\xC3\xA9llo"), 6},  // bytes, not characters
      {"Length empty", String_Length(""), 0},
      {"ToInteger", String_ToInteger(" -17"), -17},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;
}

TEST(StringMethodsTest, TextResults) {
  struct Case {
    const char* what;
    std::string actual;
    std::string expected;
  };
  const Case cases[] = {
      {"SubString from 3", String_SubString("abcdef", 3), "cdef"},
      {"SubString from 3 length 2", String_SubString("abcdef", 3, 2), "cd"},
      {"SubString from 1", String_SubString("abcdef", 1), "abcdef"},
      {"SubString from 6", String_SubString("abcdef", 6), "f"},
      {"SubString from 7", String_SubString("abcdef", 7), ""},
      {"SubString from 100 length 2", String_SubString("abcdef", 100, 2), ""},
      {"SubString length beyond end", String_SubString("abcdef", 5, 10), "ef"},
      {"SubString huge length", String_SubString("abcdef", 5, 2147483647), "ef"},
      {"SubString length 0", String_SubString("abcdef", 3, 0), ""},
      {"SubString negative length", String_SubString("abcdef", 3, -1), ""},
      {"SubString from 0", String_SubString("abcdef", 0), "abcdef"},
      {"SubString from 0 length 2", String_SubString("abcdef", 0, 2), "ab"},
      {"ToUpper", String_ToUpper("abc-xyz [\xE9]"), "ABC-XYZ [\xE9]"},
      {"ToLower", String_ToLower("ABC-XYZ {\xC9}"), "abc-xyz {\xC9}"},
      {"Trim", String_Trim("\t\r\n  a b \x01\x1F "), "a b"},
      {"Trim keeps 0x21", String_Trim("!x!"), "!x!"},
      {"Trim all blank", String_Trim(" \t "), ""},
      {"Integer_ToString", Integer_ToString(-42), "-42"},
      {"Integer_ToString min", Integer_ToString(-2147483647 - 1), "-2147483648"},
      {"Word_ToString", Word_ToString(65535), "65535"},
      {"Word_ToString 0", Word_ToString(0), "0"},
      {"Boolean_ToString true", Boolean_ToString(true), "True"},
      {"Boolean_ToString false", Boolean_ToString(false), "False"},
      {"Double_ToString 0.1", Double_ToString(0.1), "0.1"},
      {"Double_ToString third", Double_ToString(1.0 / 3.0), "0.333333333333333"},
      {"Double_ToString -2.5", Double_ToString(-2.5), "-2.5"},
      {"Double_ToString 1E20", Double_ToString(1e20), "1E20"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;
}

TEST(StringMethodsTest, ClearEmptiesTheString) {
  std::string s = "something";
  String_Clear(s);
  EXPECT_TRUE(s.empty());
}

TEST(StringListMethodsTest, JoinsWithSeparator) {
  TStringList withBlank;
  withBlank.Add("a");
  withBlank.Add("");
  withBlank.Add("b");
  TStringList one;
  one.Add("only");
  TStringList none;

  struct Case {
    const char* what;
    const TStringList& list;
    std::string separator;
    std::string expected;
  };
  const Case cases[] = {
      {"comma", withBlank, ",", "a,,b"},
      {"empty separator is CR LF", withBlank, "", "a\r\n\r\nb"},
      {"long separator", withBlank, " | ", "a |  | b"},
      {"one string", one, ",", "only"},
      {"no strings", none, ",", ""},
  };
  for (const Case& c : cases)
    for (bool ignoreBlanks : {false, true})
      EXPECT_EQ(TStringList_ToString(c.list, c.separator, ignoreBlanks), c.expected)
          << c.what << " ignoreBlanks=" << ignoreBlanks;
}

TEST(IntegerMethodsTest, FromStringAndTryParse) {
  struct Case {
    const char* text;
    int expected;
  };
  const Case valid[] = {
      {"42", 42}, {"-42", -42}, {"+7", 7}, {"  12", 12}, {"$1F", 31}, {"0x1F", 31}, {"x1f", 31},
      {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1},
  };
  for (const Case& c : valid) {
    EXPECT_EQ(Integer_FromString(c.text), c.expected) << c.text;
    int parsed = -1;
    EXPECT_TRUE(Integer_TryParse(c.text, parsed)) << c.text;
    EXPECT_EQ(parsed, c.expected) << c.text;
  }

  const char* invalid[] = {"12x", "", "-", "2147483648", "1 2", "$", "1.5", "0xG"};
  for (const char* text : invalid) {
    int parsed = 0;
    EXPECT_FALSE(Integer_TryParse(text, parsed)) << text;
    try {
      Integer_FromString(text);
      ADD_FAILURE() << "no error for " << text;
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), std::string(text) + " is not a valid Integer value.");
    }
  }
}

TEST(IntegerMethodsTest, ConversionErrorMessage) {
  try {
    String_ToInteger("12x");
    FAIL() << "no error";
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "12x is not a valid Integer value.");
    EXPECT_STREQ(e.ClassName(), "EConvertError");
  }
}

TEST(DateTimeMethodsTest, PlainForms) {
  const TDateTime afternoon = Aug29(13, 5, 7);
  EXPECT_EQ(TDateTime_ToString(afternoon, 0), "29/08/2019 01:05:07 PM");
  EXPECT_EQ(TDateTime_ToString(afternoon, 60), "29/08/2019 12:05:07 PM");
  EXPECT_EQ(TDateTime_ToString(Aug29(), 0), "29/08/2019");
  EXPECT_EQ(TDateTime_ToString(Aug29(1), 60), "29/08/2019");
  EXPECT_EQ(TDateTime_ToLongTimeString(afternoon), "01:05:07 PM");

  const TDateTime before = Now_();
  const TDateTime now = TDateTime_Now();
  const TDateTime after = Now_();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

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

TEST(OtherMethodsTest, GuidToString) {
  TGUID guid;
  guid.D1 = 0x0123ABCD;
  guid.D2 = 0x4EF5;
  guid.D3 = 0x06A7;
  const uint8_t tail[8] = {0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x6F};
  for (int i = 0; i < 8; ++i) guid.D4[i] = tail[i];
  const std::string text = TGUID_ToString(guid);
  EXPECT_EQ(text, "{0123ABCD-4EF5-06A7-89AB-CDEF0123456F}");
  EXPECT_EQ(text.size(), 38u);
}

TEST(OtherMethodsTest, ExceptionCreateFmt) {
  std::unique_ptr<Exception> e = Exception_CreateFmt("Item %s of %d is %s", "x", 3, "missing");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Message(), "Item x of 3 is missing");
  EXPECT_STREQ(e->ClassName(), "Exception");

  const std::vector<TVarRec> args = {TVarRec(7), TVarRec("seven")};
  EXPECT_EQ(Exception_CreateFmt("%d=%s", std::span<const TVarRec>(args))->Message(), "7=seven");
  EXPECT_EQ(Exception_CreateFmt("100%% plain")->Message(), "100% plain");
  // A directive that does not fit its argument is the formatter's own error.
  EXPECT_THROW(Exception_CreateFmt("%d", "text"), EConvertError);
}

}  // namespace
}  // namespace quarn
