/*
 * Tests that pin down the helpers declared in SystemExt by comparing their results with literal
 * values, so the tables below serve as the written contract for text, number, date, path, file and
 * character-set conversion. Nearly every test has the same shape: a local table of inputs and
 * expected results, then a loop that calls the helper and names the failing row. The tests share
 * no state, apart from a fixture that gives each file test its own temporary folder. Date tests
 * count days from 1899-12-30 with the time of day as a fraction, and they rely on the default
 * day/month/year settings. The last test runs conversions on eight threads at once.
 */
#include "base/SystemExt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include "base/BaseNames.h"

namespace quarn {
namespace {

// ---------------------------------------------------------------------------------------
// Exceptions

TEST(SystemExtExceptions, ClassNames) {
  // Exceptions of the library's own family are reported by their bare name, while the standard
  // ones keep the std:: prefix. Code that logs or compares these names depends on that difference.
  EXPECT_EQ(ExceptionClassName(EConvertError("x")), "EConvertError");
  EXPECT_EQ(ExceptionClassName(EFOpenError("x")), "EFOpenError");
  EXPECT_EQ(ExceptionClassName(EInOutError("x", 5)), "EInOutError");
  EXPECT_EQ(ExceptionClassName(Exception("x")), "Exception");
  EXPECT_EQ(ExceptionClassName(std::runtime_error("x")), "std::runtime_error");
  EXPECT_EQ(ExceptionClassName(std::out_of_range("x")), "std::out_of_range");
}

// Abort must raise the EAbort type itself. The second half catches it as a reference to the base
// Exception and still expects the name EAbort, so the name has to follow the thrown object and not
// the type in the catch clause.
TEST(SystemExtExceptions, AbortIsSilentAbort) {
  EXPECT_THROW(Abort(), EAbort);
  try {
    Abort();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.ClassName(), "EAbort");
  }
}

// ---------------------------------------------------------------------------------------
// Format

struct FormatCase {
  // Both strings are computed while the table is being built, so a conversion that throws ends the
  // whole test before the first comparison is made.
  std::string Expected;
  std::string Actual;
};

// Each row formats its arguments at once and keeps only the resulting text. The rows cover width,
// precision, argument indexes, star parameters, rounding and the special floating-point values.
TEST(SystemExtFormat, Directives) {
  // The expected text has sixteen hex digits, the value 1234ABCD padded with eight zeros, so this
  // row assumes 64-bit pointers.
  const void* ptr = reinterpret_cast<const void*>(static_cast<uintptr_t>(0x1234ABCD));
  // Precision zero-pads integers first and width then pads with blanks: %5.3d turns 7 into 007 and
  // then into two blanks and 007. An explicit index also moves the running position, so "%1:s %0:s
  // %s" prints b, a and then b again. In "%*:s" the star reads the index from the arguments: the 1
  // is consumed and argument 1, y, is printed. Halves round away from zero (0.25 gives 0.3, 2.5
  // gives 3), and a negative number that rounds to zero loses its sign.
  const std::vector<FormatCase> cases = {
      {"42", Format("%d", 42)},
      {"-42", Format("%d", -42)},
      {"   42", Format("%5d", 42)},
      {"42   |", Format("%-5d|", 42)},
      {"-0007", Format("%.4d", -7)},
      {"  007", Format("%5.3d", 7)},
      {"12345", Format("%.3d", 12345)},
      {"-9223372036854775808", Format("%d", LLONG_MIN)},
      {"18446744073709551615", Format("%d", ULLONG_MAX)},
      {"1", Format("%d", true)},
      {"4294967295", Format("%u", -1)},
      {"FF", Format("%x", 255)},
      {"00FF", Format("%.4x", 255)},
      {"FFFFFFFF", Format("%x", -1)},
      {"  AB", Format("%4x", 171)},
      {"AB  |", Format("%-4x|", 171u)},
      {"abc", Format("%s", "abc")},
      {"  abc", Format("%5s", std::string("abc"))},
      {"abc  |", Format("%-5s|", std::string_view("abc"))},
      {"ab", Format("%.2s", "abc")},
      {"c", Format("%s", 'c')},
      {"", Format("%s", static_cast<const char*>(nullptr))},
      {"b a b", Format("%1:s %0:s %s", "a", "b")},
      {"a b a b", Format("%s %s %0:s %s", "a", "b")},
      {"   7", Format("%*d", 4, 7)},
      {"7   |", Format("%-*d|", 4, 7)},
      {"   3.142", Format("%*.*f", 8, 3, 3.14159)},
      {"y", Format("%*:s", 1, "y")},
      {"100%", Format("%d%%", 100)},
      {"%", Format("%%")},
      {"no directives", Format("no directives")},
      {"1234.50", Format("%f", 1234.5)},
      {"-1234.50", Format("%f", -1234.5)},
      {"0.3", Format("%.1f", 0.25)},
      {"3", Format("%.0f", 2.5)},
      {"0.00", Format("%.2f", -0.001)},
      {"1.23450000000000E+003", Format("%e", 1234.5)},
      {"-1.23E-004", Format("%.3e", -0.000123456)},
      {"0.00000000000000E+000", Format("%e", 0.0)},
      {"1234.5", Format("%g", 1234.5)},
      {"0.1", Format("%g", 0.1)},
      {"1E020", Format("%g", 1e20)},
      {"1,234,567.89", Format("%n", 1234567.891)},
      {"-1,000.0", Format("%.1n", -1000.0)},
      {"$1,235", Format("%m", 1234.5)},
      {"($1,235)", Format("%m", -1234.5)},
      {"$1,234.50", Format("%.2m", 1234.5)},
      {"$0", Format("%m", 0.0)},
      {"000000001234ABCD", Format("%p", ptr)},
      {"  1.50", Format("%6.2f", 1.5f)},
      {"NAN", Format("%f", std::nan(""))},
      {"-INF", Format("%g", -HUGE_VAL)},
  };
  // The rows do not hold their format string, so the index is the only clue to which one failed.
  // Inserting a row shifts the numbers of those after it.
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].Actual, cases[i].Expected) << "case " << i;
}

TEST(SystemExtFormat, UnsignedOfWideNegative) {
  // A negative value beyond the 32-bit range is shown as its 64-bit pattern.
  EXPECT_EQ(Format("%u", -5000000000LL), "18446744068709551616");
  // 5000000000 is 12A05F200 in hex, and subtracting it from 2^64 leaves FFFFFFFED5FA0E00. By
  // contrast, the -1 in the Directives table fits in 32 bits and prints as just eight digits.
  EXPECT_EQ(Format("%x", -5000000000LL), "FFFFFFFED5FA0E00");
}

// Two kinds of failure are kept apart by their message: a directive that is malformed or does not
// suit its argument, and a directive that finds no argument left. Integers are not accepted for
// %f, nor floats for %d, and a star parameter must be an integer.
TEST(SystemExtFormat, Errors) {
  struct ErrorCase {
    std::string Fmt;
    // The call is wrapped in a lambda so that it throws inside the try block of the loop and not
    // while the table is being built.
    std::function<std::string()> Call;
    // The message quotes the complete format string and not just the faulty directive, as the row
    // 'a %k' shows.
    std::string Message;
  };
  const std::vector<ErrorCase> cases = {
      {"%d", [] { return Format("%d", "x"); }, "Format '%d' invalid or incompatible with argument"},
      {"%d", [] { return Format("%d", 1.5); }, "Format '%d' invalid or incompatible with argument"},
      {"%s", [] { return Format("%s", 5); }, "Format '%s' invalid or incompatible with argument"},
      {"%f", [] { return Format("%f", 5); }, "Format '%f' invalid or incompatible with argument"},
      {"%x", [] { return Format("%x", 1.0); }, "Format '%x' invalid or incompatible with argument"},
      {"%p", [] { return Format("%p", 1); }, "Format '%p' invalid or incompatible with argument"},
      {"a %k", [] { return Format("a %k", 1); }, "Format 'a %k' invalid or incompatible with argument"},
      {"abc%", [] { return Format("abc%", 1); }, "Format 'abc%' invalid or incompatible with argument"},
      {"%5", [] { return Format("%5", 1); }, "Format '%5' invalid or incompatible with argument"},
      {"%*d", [] { return Format("%*d", "w", 1); }, "Format '%*d' invalid or incompatible with argument"},
      {"%d", [] { return Format("%d"); }, "No argument for format '%d'"},
      {"%s %s", [] { return Format("%s %s", "a"); }, "No argument for format '%s %s'"},
      {"%3:s", [] { return Format("%3:s", "a"); }, "No argument for format '%3:s'"},
  };
  for (const auto& c : cases) {
    try {
      c.Call();
      // Reached only when the call returned normally. Without this line a row that stopped
      // throwing would pass unnoticed.
      ADD_FAILURE() << "no error for " << c.Fmt;
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), c.Message) << c.Fmt;
    }
  }
}

// Precision counts digits only. For -7 with %.50d the result has 49 zeros and the 7, and the minus
// sign comes on top, making 51 characters. In hex, FF already supplies two of the twenty digits.
TEST(SystemExtFormat, LongZeroPadding) {
  EXPECT_EQ(Format("%.50d", 7), std::string(49, '0') + "7");
  EXPECT_EQ(Format("%.50d", -7), "-" + std::string(49, '0') + "7");
  EXPECT_EQ(Format("%.20x", 255), std::string(18, '0') + "FF");
}

// The output must grow with its input: 10000 characters plus the two brackets arrive uncut.
TEST(SystemExtFormat, LongTextAndManyArguments) {
  std::string big(10000, 'x');
  EXPECT_EQ(Format("[%s]", big), "[" + big + "]");
  EXPECT_EQ(Format("%d-%d-%d-%d-%d-%d", 1, 2, 3, 4, 5, 6), "1-2-3-4-5-6");
  std::vector<TVarRec> recs = {TVarRec("a"), TVarRec(2), TVarRec(3.5)};
  // FormatV takes a list of arguments built at run time and applies the same directives: a, 2 and
  // 3.5 join to a23.5.
  EXPECT_EQ(FormatV("%s%d%.1f", recs), "a23.5");
}

// ---------------------------------------------------------------------------------------
// Floats

TEST(SystemExtFloat, FloatToStrAndF) {
  // FloatToStr works with 15 significant digits, which is why 0.1 + 0.2 prints as 0.3 and a
  // 16-digit integer changes to exponent form. Small numbers change over between 0.0001 and
  // 0.00001. In FloatToStrF the precision is applied before the decimals: 1.23456789 with 4 digits
  // becomes 1.235, then zeros fill it up to six decimals. Rounding may carry into a new digit, so
  // 0.9999 with two digits gives 1.0E+0. Currency values keep four decimals.
  const std::vector<FormatCase> cases = {
      {"0", FloatToStr(0)},
      {"1.5", FloatToStr(1.5)},
      {"-1.5", FloatToStr(-1.5)},
      {"0.1", FloatToStr(0.1)},
      {"0.3", FloatToStr(0.1 + 0.2)},
      {"1E20", FloatToStr(1e20)},
      {"1.5E-7", FloatToStr(1.5e-7)},
      {"0.0001", FloatToStr(0.0001)},
      {"1E-5", FloatToStr(0.00001)},
      {"123456789012345", FloatToStr(123456789012345.0)},
      {"1.23456789012346E15", FloatToStr(1234567890123456.0)},
      {"3.14159265358979", FloatToStr(3.14159265358979323846)},
      {"1.235000", FloatToStrF(1.23456789, ffFixed, 4, 6)},
      {"0.00", FloatToStrF(-0.001, ffFixed, 15, 2)},
      {"1,234,567.5", FloatToStrF(1234567.5, ffNumber, 15, 1)},
      {"1E20", FloatToStrF(1e20, ffFixed, 15, 2)},
      {"$1,234.50", FloatToStrF(1234.5, ffCurrency, 15, 2)},
      {"($0.50)", FloatToStrF(-0.5, ffCurrency, 15, 2)},
      {"1.2E+003", FloatToStrF(1234.5, ffExponent, 2, 3)},
      {"1.23E+3", FloatToStrF(1234.5, ffExponent, 3, 0)},
      {"9.99E-1", FloatToStrF(0.999, ffExponent, 3, 0)},
      {"1.0E+0", FloatToStrF(0.9999, ffExponent, 2, 0)},
      {"1,000", FloatToStrF(999.5, ffNumber, 15, 0)},
      {"1.5", CurrToStr(1.5)},
      {"1.2346", CurrToStr(1.23456)},
      {"$1,234.50", CurrencyText(1234.5, ffCurrency, 2)},
      {"INF", FloatToStr(HUGE_VAL)},
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].Actual, cases[i].Expected) << "case " << i;
}

// Patterns are checked against literal results, including the choice between the sections for
// positive, negative and zero values, separated by semicolons.
TEST(SystemExtFloat, FormatFloatPatterns) {
  struct C {
    const char* Fmt;
    double Value;
    const char* Expected;
  };
  // A 0 forces a digit and a # shows one only when needed, so 0.5 gives .5 with "#.##" and zero
  // gives nothing with "#". The section is chosen after rounding: 0.001 rounds to 0.00 and
  // therefore prints Zero. When the negative section is empty, the first one is used with a minus
  // sign. E+ writes the sign of every exponent shown here, while E- is paired with a negative
  // exponent. An empty pattern gives the plain form.
  const std::vector<C> cases = {
      {"#,##0.00", 1234567.891, "1,234,567.89"},
      {"0.00", 0.5, "0.50"},
      {"#.##", 0.5, ".5"},
      {"000", 7, "007"},
      {"0", -3, "-3"},
      {"0", 2.5, "3"},
      {"#", 0, ""},
      {"00-00", 1234, "12-34"},
      {"0.###", 1.5, "1.5"},
      {"0.###", 2, "2"},
      {"#,##0.00;(#,##0.00);Zero", -5, "(5.00)"},
      {"#,##0.00;(#,##0.00);Zero", 5, "5.00"},
      {"#,##0.00;(#,##0.00);Zero", 0, "Zero"},
      {"#,##0.00;(#,##0.00);Zero", 0.001, "Zero"},
      {"0.00;;Zero", -1.5, "-1.50"},
      {"0.00E+00", 1234, "1.23E+03"},
      {"0.00E-00", 0.001234, "1.23E-03"},
      {"0.0E+0", 1234, "1.2E+3"},
      {"\"$\"#,##0", 1234, "$1,234"},
      {"'n='0", 5, "n=5"},
      {"#,##0", 1234567, "1,234,567"},
      {"", 1.5, "1.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.Fmt, c.Value), c.Expected) << c.Fmt << " " << c.Value;
  EXPECT_EQ(FormatCurr("0.0000", 1.23456), "1.2346");
}

// ---------------------------------------------------------------------------------------
// Conversions

TEST(SystemExtConvert, StrToInt) {
  // Each text goes through the four variants, so that they agree on what counts as a number and
  // differ only in how they report bad text.
  struct C {
    const char* Text;
    bool Ok;
    int Value;
  };
  // Leading blanks are accepted but trailing ones are not. The prefixes $, 0x and x mark hex, and
  // a sign may stand before them. Hex digits fill the 32-bit pattern, so $FFFFFFFF is -1, while
  // $100000000 needs a 33rd bit and is refused. Decimal text must fit the signed range: 2147483647
  // passes and 2147483648 fails.
  const std::vector<C> cases = {
      {"", false, 0},
      {"12a", false, 0},
      {"2147483648", false, 0},
      {"99999999999999999999", false, 0},
      {"2147483647", true, INT_MAX},
      {"-2147483648", true, INT_MIN},
      {"-17", true, -17},
      {"+5", true, 5},
      {"  42", true, 42},
      {"42 ", false, 0},
      {"-", false, 0},
      {"$1F", true, 31},
      {"0x1f", true, 31},
      {"0X1F", true, 31},
      {"x10", true, 16},
      {"X10", true, 16},
      {"-$10", true, -16},
      {"$FFFFFFFF", true, -1},
      {"$100000000", false, 0},
      {"$", false, 0},
      {"0x", false, 0},
      {"$G", false, 0},
      {"1.0", false, 0},
      {"007", true, 7},
  };
  for (const auto& c : cases) {
    // The starting value occurs in no row, so a call that reports success without storing a result
    // is noticed. What v holds after a failure is left open.
    int v = 12345;
    EXPECT_EQ(TryStrToInt(c.Text, v), c.Ok) << c.Text;
    if (c.Ok) {
      EXPECT_EQ(v, c.Value) << c.Text;
    }
    EXPECT_EQ(TryStrToInt_(c.Text, v), c.Ok) << c.Text;
    // StrToInt does not throw on bad text: the rows marked false hold the value 0, and that is
    // what it must return. Callers who need to tell a real 0 from an error have to use one of the
    // Try variants.
    EXPECT_EQ(StrToInt(c.Text), c.Value) << c.Text;
    EXPECT_EQ(StrToIntDef(c.Text, -99), c.Ok ? c.Value : -99) << c.Text;
  }
}

// The 64-bit parser follows the same hex rule, sixteen F digits giving -1, and takes both ends of
// the signed range.
TEST(SystemExtConvert, StrToInt64) {
  EXPECT_EQ(StrToInt64("9223372036854775807"), LLONG_MAX);
  EXPECT_EQ(StrToInt64("-9223372036854775808"), LLONG_MIN);
  EXPECT_EQ(StrToInt64("$FFFFFFFFFFFFFFFF"), -1);
  EXPECT_EQ(StrToInt64("4294967296"), 4294967296LL);
  long long v;
  // One more than the largest signed 64-bit value, so it must be refused and not wrap around.
  EXPECT_FALSE(TryStrToInt64("9223372036854775808", v));
  // Unlike StrToInt, the 64-bit version throws on bad text, and the message quotes the input.
  try {
    StrToInt64("abc");
    ADD_FAILURE();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "'abc' is not a valid integer value");
  }
}

TEST(SystemExtConvert, StrToFloat) {
  struct C {
    const char* Text;
    bool Ok;
    double Value;
  };
  // Blanks are allowed on both sides here, unlike for integers. The decimal sign is a point, and a
  // digit is needed on at least one side of it. A value too large for a double is an error
  // (1e400), but one too small becomes 0 and counts as valid (1e-400). The words inf and nan and
  // hex notation are refused.
  const std::vector<C> cases = {
      {"1.5", true, 1.5},         {"1,5", false, 0},      {" -2.5e3 ", true, -2500}, {"+4", true, 4},
      {"5.", true, 5},            {".5", true, 0.5},      {".", false, 0},           {"", false, 0},
      {"abc", false, 0},          {"1e", false, 0},       {"1e+", false, 0},         {"1e400", false, 0},
      {"1e-400", true, 0},        {"inf", false, 0},      {"nan", false, 0},         {"0x10", false, 0},
      {"1.5.2", false, 0},        {"-0.25E-1", true, -0.025},
  };
  for (const auto& c : cases) {
    double v = 777;
    EXPECT_EQ(TryStrToFloat(c.Text, v), c.Ok) << c.Text;
    if (c.Ok) {
      EXPECT_DOUBLE_EQ(v, c.Value) << c.Text;
    }
    // The rows marked false hold 0, so StrToFloat too must return 0 for bad text without throwing.
    EXPECT_DOUBLE_EQ(StrToFloat(c.Text), c.Value) << c.Text;
  }
  // Currency text is rounded to four decimals, and here bad or out-of-range text does throw, in
  // contrast to StrToFloat.
  EXPECT_DOUBLE_EQ(StrToCurr("1.23456"), 1.2346);
  EXPECT_THROW(StrToCurr("1,5"), EConvertError);
  EXPECT_THROW(StrToCurr("1e300"), EConvertError);
}

// Only the word true, in whatever letter case, reads as true. Other text, including "1", "yes" and
// "True " with a trailing blank, is quietly false and raises no error.
TEST(SystemExtConvert, BoolsAndInts) {
  EXPECT_TRUE(StrToBool("True"));
  EXPECT_TRUE(StrToBool("tRUE"));
  EXPECT_FALSE(StrToBool("1"));
  EXPECT_FALSE(StrToBool("True "));
  EXPECT_FALSE(StrToBool("yes"));
  EXPECT_EQ(BoolToStr(true), "True");
  EXPECT_EQ(BoolToStr(false), "False");
  EXPECT_EQ(IntToStr(-5), "-5");
  EXPECT_EQ(IntToStr(LLONG_MIN), "-9223372036854775808");
  EXPECT_EQ(IntToHex(255, 4), "00FF");
  // The second argument of IntToHex is a minimum: a value with six digits is not cut to two. Zero
  // still prints one digit when the minimum is 0.
  EXPECT_EQ(IntToHex(0xABCDEF, 2), "ABCDEF");
  EXPECT_EQ(IntToHex(0, 0), "0");
}

// ---------------------------------------------------------------------------------------
// Math helpers

TEST(SystemExtConvert, ZeroPadded) {
  struct C {
    unsigned long long Value;
    int Width;
    std::string Expected;
  };
  // The width is a minimum, and a negative one acts like none. The largest 64-bit value has 20
  // digits, so width 24 adds four zeros.
  const std::vector<C> cases = {
      {0, 0, "0"},
      {0, 1, "0"},
      {0, 3, "000"},
      {7, 3, "007"},
      {9, 2, "09"},
      {42, 2, "42"},
      {123, 3, "123"},
      {1234, 3, "1234"},  // never cut
      {5, -4, "5"},
      {ULLONG_MAX, 0, "18446744073709551615"},
      {ULLONG_MAX, 24, "000018446744073709551615"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ZeroPadded(c.Value, c.Width), c.Expected) << c.Value << " width " << c.Width;
    // The starting x shows that the digits are appended and that existing text is kept.
    std::string out = "x";
    AppendZeroPadded(out, c.Value, c.Width);
    EXPECT_EQ(out, "x" + c.Expected);
  }
}

TEST(SystemExtMath, TruncCeilFloor) {
  struct C {
    double X;
    int Trunc, Ceil, Floor;
  };
  // Results that do not fit in an int come back as 0, as do NaN and infinity. For 2147483647.5
  // truncation and floor still fit, but the ceiling would be 2147483648 and so gives 0. Callers
  // cannot tell such a 0 from a real one.
  const std::vector<C> cases = {
      {1.2, 1, 2, 1},       {-1.5, -1, -1, -2},   {3, 3, 3, 3},       {0, 0, 0, 0},
      {-0.5, 0, 0, -1},     {3e10, 0, 0, 0},      {-3e10, 0, 0, 0},   {2147483647.5, 2147483647, 0, 2147483647},
      {std::nan(""), 0, 0, 0}, {HUGE_VAL, 0, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Trunc32(c.X), c.Trunc) << c.X;
    EXPECT_EQ(Ceil(c.X), c.Ceil) << c.X;
    EXPECT_EQ(Floor(c.X), c.Floor) << c.X;
  }
  // Truncation goes towards zero, so -2.9 becomes -2 where a floor would give -3.
  EXPECT_EQ(Truncate(-2.9), -2);
  EXPECT_EQ(Truncate(2.9), 2);
  EXPECT_EQ(MaxReal(1, 2), 2);
  EXPECT_EQ(MinReal(1, 2), 1);
  EXPECT_EQ(Power(2, 10), 1024);
  EXPECT_EQ(Log2(1024), 10);
}

TEST(SystemExtMath, RoundUpMemorySize) {
  // Sizes go up to the next power of two: 5 becomes 8, and exact powers stay as they are. Zero
  // stays zero and negative sizes become zero. The row with 2^40 + 1 needs 64-bit arithmetic
  // throughout.
  const std::vector<std::pair<long long, long long>> cases = {
      {0, 0}, {1, 1}, {2, 2}, {3, 4}, {5, 8}, {1024, 1024}, {1025, 2048}, {(1LL << 40) + 1, 1LL << 41}, {-5, 0}};
  for (auto [in, out] : cases) EXPECT_EQ(RoundUpMemorySize(in), out) << in;
}

// A positive amount moves both edges outwards and a negative one moves them inwards, so each call
// changes the width by twice the amount. With dx 5 the left edge goes from 11 to 6 and the right
// one from 19 to 24.
TEST(SystemExtMath, InflateRect) {
  TRect r{10, 10, 20, 20};
  EXPECT_TRUE(InflateRect(r, -1, -1));
  EXPECT_EQ(r.Left, 11);
  EXPECT_EQ(r.Top, 11);
  EXPECT_EQ(r.Right, 19);
  EXPECT_EQ(r.Bottom, 19);
  EXPECT_TRUE(InflateRect(r, 5, 0));
  EXPECT_EQ(r.Left, 6);
  EXPECT_EQ(r.Right, 24);
  EXPECT_EQ(r.Top, 11);
  // Growing by 1 would move the left edge below INT_MIN. The call must return false, and the left
  // edge must keep its value.
  TRect big{INT_MIN, 0, 0, 0};
  EXPECT_FALSE(InflateRect(big, 1, 0));
  EXPECT_EQ(big.Left, INT_MIN);
}

// ---------------------------------------------------------------------------------------
// Text

TEST(SystemExtText, TrimAndCase) {
  EXPECT_EQ(Trim("\t a b \r\n"), "a b");
  EXPECT_EQ(TrimLeft("  a "), "a ");
  // Trimming also removes control characters such as 0x01, not just blanks, tabs and line ends.
  EXPECT_EQ(TrimRight("  a \x01"), "  a");
  EXPECT_EQ(Trim("   "), "");
  EXPECT_EQ(Trim(" \xC3\xA9 "), "\xC3\xA9");
  // UpperCase changes ASCII letters only and leaves the two bytes of the accented letter alone.
  // MapLetterCase below handles letters beyond ASCII.
  EXPECT_EQ(UpperCase("abc\xC3\xA9"), "ABC\xC3\xA9");
  EXPECT_EQ(LowerCase("ABC"), "abc");
  // The second argument selects upper case when true and lower case when false. The literal is
  // split after the escape because the b that follows is itself a hex digit and would be read as
  // part of it.
  EXPECT_EQ(MapLetterCase("\xC3\xA4" "bc \xC3\xA9", true), "\xC3\x84" "BC \xC3\x89");  // äbc é
  EXPECT_EQ(MapLetterCase("\xC3\x80\xC3\x89\xC3\x8E", false), "\xC3\xA0\xC3\xA9\xC3\xAE");  // ÀÉÎ
  EXPECT_EQ(MapLetterCase("\xD0\xB6", true), "\xD0\x96");                               // Cyrillic zhe
  EXPECT_EQ(MapLetterCase("\xFF" "a", true), "\xFF" "A");                                 // not UTF-8: kept
}

TEST(SystemExtText, Comparisons) {
  EXPECT_EQ(StrComp("a", "b"), -1);
  EXPECT_EQ(StrComp("b", "a"), 1);
  EXPECT_EQ(StrComp("a", "a"), 0);
  EXPECT_EQ(StrComp("a", "ab"), -1);
  // Bytes compare as unsigned. With signed characters 0xC3 would be negative and would sort before
  // the letter a.
  EXPECT_EQ(StrComp("\xC3", "a"), 1);
  EXPECT_EQ(AnsiCompareText("\xC3\xA4pfel", "\xC3\x84PFEL"), 0);
  EXPECT_EQ(AnsiCompareText("apple", "Banana"), -1);
  EXPECT_EQ(AnsiCompareText("b", "A"), 1);
  // AnsiCompareStr orders by letter first and uses case only to break ties, with lower case first.
  // Plain byte order would put B (66) before a (97) and give the opposite result here.
  EXPECT_EQ(AnsiCompareStr("a", "B"), -1);
  EXPECT_EQ(AnsiCompareStr("a", "A"), -1);
  EXPECT_EQ(AnsiCompareStr("A", "a"), 1);
  EXPECT_EQ(AnsiCompareStr("A", "b"), -1);
  EXPECT_EQ(AnsiCompareStr("x", "x"), 0);
  // Only the sign of CompareText is checked, whereas the comparisons above must return exactly -1,
  // 0 or 1.
  EXPECT_LT(CompareText("abc", "ABD"), 0);
  EXPECT_EQ(CompareText("abc", "ABC"), 0);
  EXPECT_GT(CompareText("abcd", "ABC"), 0);
  EXPECT_TRUE(SameText("Hello", "hELLO"));
  EXPECT_FALSE(SameText("Hello", "Hell"));
  EXPECT_TRUE(StringsEqual("Content-Type", "content-type"));
  EXPECT_FALSE(StringsEqual("\xC3\xA9", "\xC3\x89"));  // ASCII folding only
  // The UTF-16 overload does fold accented letters, unlike the byte overload tested just above.
  EXPECT_TRUE(StringsEqual(u"\u00E9T\u00C9", u"\u00C9t\u00E9"));
  EXPECT_FALSE(StringsEqual(u"ab", u"abc"));
}

TEST(SystemExtText, StartsAndEndsText) {
  struct C {
    // Text and affix are std::string and not character pointers, so that rows may contain a zero
    // byte in the middle.
    std::string Text;
    std::string Affix;
    bool Starts;
    bool Ends;
  };
  // Letter case in ASCII differs by the bit 0x20, but the same bit also separates @ from the
  // backquote, [ from { and 0xC3 from 0xE3. Code that simply masked the bit would treat these
  // pairs as equal, so several rows use them. An empty affix matches every text, even an empty
  // one.
  const std::vector<C> cases = {
      {"", "", true, true},
      {"abc", "", true, true},
      {"", "a", false, false},
      {"Hello", "he", true, false},
      {"Hello", "LLO", false, true},
      {"Hello", "hELLO", true, true},
      {"he", "Hello", false, false},  // affix longer than the text
      {"lo", "Hello", false, false},
      {"Content-Type: x", "content-type", true, false},
      {"@[x", "`{x", false, false},  // the neighbours of the letters are not folded
      {"x`{", "x@[", false, false},
      {"\xC3\xA9t\xC3\xA9", "\xC3\x89", false, false},  // ASCII folding only: no e-acute to E-acute
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9", true, true},
      {"\xC3x\xC3", "\xE3", false, false},  // bytes above 127 differ when their low bits match
      {std::string("a\0b", 3), std::string("A\0", 2), true, false},
      {std::string("a\0b", 3), std::string("\0B", 2), false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StartsText(c.Text, c.Affix), c.Starts) << testing::PrintToString(c.Text) << " / " << c.Affix;
    EXPECT_EQ(EndsText(c.Text, c.Affix), c.Ends) << testing::PrintToString(c.Text) << " / " << c.Affix;
  }
}

// The limit counts bytes, not characters, and a character that does not fit completely is dropped.
TEST(SystemExtText, CutUtf8Text) {
  const std::string euro = "\xE2\x82\xAC";        // three bytes
  const std::string clef = "\xF0\x9D\x84\x9E";    // four bytes
  struct Case {
    std::string text;
    size_t max;
    std::string expected;
  };
  // The letter a plus the euro sign takes four bytes. A limit of 3 would fall inside the sign, so
  // the cut moves back to its first byte and leaves just the a. A four-byte character under a
  // limit of 3 leaves nothing at all.
  const std::vector<Case> cases = {
      {"", 0, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"abc", 0, ""},
      {"a" + euro, 3, "a"},            // the cut would split the euro sign: it goes whole
      {"a" + euro, 4, "a" + euro},
      {"ab" + euro, 3, "ab"},
      {clef + "x", 3, ""},
      {clef + "x", 4, clef},
      {"x" + clef, 4, "x"},
      {"\x80\x80\x80\x80\x80", 2, ""},  // stray continuation bytes: at most three are passed back over
  };
  for (const Case& c : cases) EXPECT_EQ(std::string(CutUtf8Text(c.text, c.max)), c.expected) << c.max;
  std::string marked = "abc";
  // The marker prints the number passed by the caller and does not compare it with the text, which
  // has only three characters here.
  AppendCutMarker(marked, 1048000);
  EXPECT_EQ(marked, "abc...[cut 1048000 bytes]");
}

TEST(SystemExtText, SearchAndReplace) {
  // Positions count from 1, which leaves 0 free to mean not found. An empty search text is also
  // reported as 0.
  EXPECT_EQ(Pos("c", "abc"), 3);
  EXPECT_EQ(Pos("x", "abc"), 0);
  EXPECT_EQ(Pos("", "abc"), 0);
  // The start position counts from 1 as well, and a match exactly at the start counts. A start of
  // 0 or one past the end finds nothing.
  EXPECT_EQ(PosEx("b", "abcb", 3), 4);
  EXPECT_EQ(PosEx("b", "abcb", 2), 2);
  EXPECT_EQ(PosEx("b", "abc", 0), 0);
  EXPECT_EQ(PosEx("b", "abc", 4), 0);

  struct C {
    const char* S;
    const char* Old;
    const char* New;
    unsigned Flags;
    const char* Expected;
  };
  // Without rfReplaceAll only the first match is replaced. The search goes on behind each match
  // and does not look at inserted text, so x becomes xx without looping, and aaa with aa replaced
  // by b gives ba. An empty search text leaves the input unchanged. Ignoring case works beyond
  // ASCII too, as the last row shows.
  const std::vector<C> cases = {
      {"aXbxc", "x", "-", rfReplaceAll, "aXb-c"},
      {"aXbxc", "x", "-", rfReplaceAll | rfIgnoreCase, "a-b-c"},
      {"axbxc", "x", "-", rfNone, "a-bxc"},
      {"aXbxc", "x", "-", rfIgnoreCase, "a-bxc"},
      {"aaa", "aa", "b", rfReplaceAll, "ba"},
      {"abc", "", "-", rfReplaceAll, "abc"},
      {"abc", "abc", "", rfReplaceAll, ""},
      {"x", "x", "xx", rfReplaceAll, "xx"},
      {"\xC3\x84" "b\xC3\xA4", "\xC3\xA4", "a", rfReplaceAll | rfIgnoreCase, "aba"},
  };
  for (const auto& c : cases) EXPECT_EQ(StringReplace(c.S, c.Old, c.New, c.Flags), c.Expected) << c.S;
  // ReplaceString replaces every match and respects letter case, so the upper-case A in the next
  // check stays.
  EXPECT_EQ(ReplaceString("a.b.c", ".", "::"), "a::b::c");
  EXPECT_EQ(ReplaceString("A.b", "a", "x"), "A.b");
}

TEST(SystemExtText, Misc) {
  // The two arrays first differ at the fourth byte, so comparing three bytes succeeds and
  // comparing four fails.
  const char a[] = "abcdef", b[] = "abcxef";
  EXPECT_TRUE(CompareMem(a, b, 3));
  EXPECT_FALSE(CompareMem(a, b, 4));
  EXPECT_TRUE(CompareMem(nullptr, nullptr, 0));
  // Each style of line break becomes a single CR LF. LF followed by CR counts as one break,
  // whereas the two LFs in the next check count as two.
  EXPECT_EQ(AdjustLineBreaks("a\nb\rc\r\nd\n\re"), "a\r\nb\r\nc\r\nd\r\ne");
  EXPECT_EQ(AdjustLineBreaks("\n\n"), "\r\n\r\n");
  EXPECT_EQ(CRLF(), "\r\n");
  EXPECT_TRUE(IsValidIdent("_a1"));
  EXPECT_TRUE(IsValidIdent("Abc"));
  EXPECT_FALSE(IsValidIdent("1a"));
  EXPECT_FALSE(IsValidIdent(""));
  EXPECT_FALSE(IsValidIdent("a-b"));
  EXPECT_FALSE(IsValidIdent("a.b"));
  // The blank, dollar sign, point and tilde each turn into an underscore, but the hyphen is kept,
  // so the result need not pass IsValidIdent.
  EXPECT_EQ(ConvertToPolvexIdentifier("a b$c.d~e-f"), "a_b_c_d_e-f");
  EXPECT_STREQ(cMonthNames[0], "Jan");
  EXPECT_STREQ(cMonthNames[11], "Dec");
  // The date tests below depend on these defaults: they read 06/01/2020 as the sixth of January.
  EXPECT_EQ(FormatSettings().ShortDateFormat, "dd/mm/yyyy");
  EXPECT_EQ(FormatSettings().DecimalSeparator, '.');
}

// ---------------------------------------------------------------------------------------
// Dates

TEST(SystemExtDate, EncodeDecodeAgainstCalendar) {
  using namespace std::chrono;
  // Every day from 1600 to 2400 against the standard library's civil calendar.
  const double unixDelta = 25569;
  for (int serial = -109574; serial <= 182622; ++serial) {
    // The standard calendar counts days from 1970-01-01, which is serial 25569. Serial 43836, for
    // example, becomes day 18267, which is 2020-01-06.
    sys_days sd{days{serial - static_cast<int>(unixDelta)}};
    year_month_day ymd{sd};
    // Before 1899-12-30 the time of day is written as a negative fraction.
    const double sign = serial < 0 ? -1 : 1;
    int y, m, d;
    // Adding the fraction with the sign of the serial keeps the whole part on the same day. Day -5
    // at 18:00 is -5.75; adding 0.75 would give -4.25, which belongs to day -4.
    DecodeDate(serial + sign * 0.75, y, m, d);
    // ASSERT stops at the first wrong day. With EXPECT, one mistake in the calendar rule could
    // produce failures for hundreds of thousands of days.
    ASSERT_EQ(y, static_cast<int>(ymd.year())) << serial;
    ASSERT_EQ(m, static_cast<int>(static_cast<unsigned>(ymd.month()))) << serial;
    ASSERT_EQ(d, static_cast<int>(static_cast<unsigned>(ymd.day()))) << serial;
    ASSERT_EQ(EncodeDate(y, m, d), serial);
    // The standard library numbers Sunday as 0 and DayOfWeek numbers it as 1, hence the added 1.
    ASSERT_EQ(DayOfWeek(serial + sign * 0.5), static_cast<int>(weekday{sd}.c_encoding()) + 1) << serial;
  }
}

// Fixed points of the calendar. Years run from 1 to 9999, and the days before 1899-12-30 have
// negative serials.
TEST(SystemExtDate, KnownDates) {
  EXPECT_EQ(EncodeDate(1899, 12, 30), 0);
  EXPECT_EQ(EncodeDate(2020, 1, 6), 43836);
  EXPECT_EQ(EncodeDate(1, 1, 1), -693593);
  EXPECT_EQ(EncodeDate(1970, 1, 1), 25569);
  EXPECT_EQ(DayOfWeek(EncodeDate(2020, 1, 6)), 2);
  EXPECT_EQ(DayOfWeek(EncodeDate(2020, 1, 5)), 1);
  EXPECT_EQ(DayOfWeek(EncodeDate(2020, 1, 11)), 7);
  EXPECT_EQ(DayOfWeek(0), 7);  // 1899-12-30 was a Saturday
  EXPECT_TRUE(IsLeapYear(2000));
  EXPECT_FALSE(IsLeapYear(1900));
  EXPECT_TRUE(IsLeapYear(2024));
  EXPECT_EQ(DaysInMonth(2024, 2), 29);
  EXPECT_EQ(DaysInMonth(2023, 2), 28);

  struct Bad {
    int Y, M, D;
  };
  // Each entry breaks one rule: 29 February in a common year, month 13, month 0, the years just
  // outside the range, and 31 April. The Try variant must return false where EncodeDate throws.
  for (Bad b : std::vector<Bad>{{2021, 2, 29}, {2020, 13, 1}, {2020, 0, 1}, {0, 1, 1}, {10000, 1, 1}, {2020, 4, 31}}) {
    TDateTime t;
    EXPECT_FALSE(TryEncodeDate(b.Y, b.M, b.D, t));
    EXPECT_THROW(EncodeDate(b.Y, b.M, b.D), EConvertError);
  }
  TDateTime t;
  // Each value is one past its highest allowed one, so 24:00 is not accepted as a way to write
  // midnight.
  EXPECT_FALSE(TryEncodeTime(24, 0, 0, 0, t));
  EXPECT_FALSE(TryEncodeTime(0, 60, 0, 0, t));
  EXPECT_FALSE(TryEncodeTime(0, 0, 0, 1000, t));
  EXPECT_THROW(EncodeTime(0, 0, 60, 0), EConvertError);
  EXPECT_DOUBLE_EQ(EncodeTime(12, 0, 0, 0), 0.5);
  EXPECT_DOUBLE_EQ(EncodeTime(6, 0, 0, 0), 0.25);
}

TEST(SystemExtDate, DecodeTimeAndNegatives) {
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(EncodeDateTime(2019, 8, 29, 13, 5, 7, 42), y, mo, d, h, mi, s, ms);
  EXPECT_EQ(y, 2019);
  EXPECT_EQ(mo, 8);
  EXPECT_EQ(d, 29);
  EXPECT_EQ(h, 13);
  EXPECT_EQ(mi, 5);
  EXPECT_EQ(s, 7);
  EXPECT_EQ(ms, 42);
  // Before 1899-12-30 the time of day still counts forward.
  DecodeDateTime(-1.25, y, mo, d, h, mi, s, ms);
  // -1.25 splits into day -1, which is 1899-12-29, and the fraction 0.25, which is 06:00. The
  // fraction is read without its sign.
  EXPECT_EQ(y, 1899);
  EXPECT_EQ(mo, 12);
  EXPECT_EQ(d, 29);
  EXPECT_EQ(h, 6);
  // The way back must subtract the fraction on negative days: -1 minus 0.25. Adding it would give
  // -0.75, which stands for another day.
  EXPECT_DOUBLE_EQ(EncodeDateTime(1899, 12, 29, 6, 0, 0, 0), -1.25);
  // A time a hair short of midnight rounds to the next day, not to hour 24.
  DecodeDateTime(43836.0 - 1e-10, y, mo, d, h, mi, s, ms);
  // 1e-10 of a day is about 9 microseconds, far below the millisecond that decoding rounds to. The
  // carry has to reach the date, giving the 6th at hour 0.
  EXPECT_EQ(d, 6);
  EXPECT_EQ(h, 0);
  // These values sit at the edges of seconds, noon and midnight. Most of the fractions have no
  // exact binary form, so decoding by cutting off instead of rounding could come out one
  // millisecond short.
  for (int msec : {0, 1, 999, 43200000 - 1, 86399999}) {
    TDateTime v = 43836 + msec / 86400000.0;
    DecodeTime(v, h, mi, s, ms);
    EXPECT_EQ(((h * 60 + mi) * 60 + s) * 1000 + ms, msec);
  }
}

TEST(SystemExtDate, FormatLetters) {
  TDateTime dt = EncodeDateTime(2019, 8, 29, 13, 5, 7, 42);
  struct C {
    const char* Fmt;
    const char* Expected;
  };
  // The letters mm mean the month, except after an hour, where they mean minutes, as in hh:mm. A
  // marker for morning or afternoon anywhere in the format switches the hour to the 12-hour clock.
  // The forms am/pm and a/p copy the case of the format, while ampm still prints PM. Quoted text
  // is copied without its quotes, and an empty format acts like c.
  const std::vector<C> cases = {
      {"yyyy-mm-dd hh:nn:ss.zzz", "2019-08-29 13:05:07.042"},
      {"d/m/yy", "29/8/19"},
      {"dddd, mmmm d", "Thursday, August 29"},
      {"ddd mmm", "Thu Aug"},
      {"h:n:s.z", "13:5:7.42"},
      {"hh:mm", "13:05"},
      {"hh:nn AMPM", "01:05 PM"},
      {"hh:nn ampm", "01:05 PM"},
      {"h am/pm", "1 pm"},
      {"h AM/PM", "1 PM"},
      {"h a/p", "1 p"},
      {"'yyyy' yyyy", "yyyy 2019"},
      {"\"hh\"-hh", "hh-13"},
      {"c", "29/08/2019 01:05:07 PM"},
      {"ddddd", "29/08/2019"},
      {"dddddd", "Thu, 29 Aug 2019"},
      {"t", "13:05"},  // the short time format has no AM/PM marker
      {"tt", "01:05:07 PM"},
      {"yyyy/mm/dd", "2019/08/29"},
      {"[hh]", "[13]"},
      {"\xC3\xA9 yyyy", "\xC3\xA9 2019"},
      {"", "29/08/2019 01:05:07 PM"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDateTime(c.Fmt, dt), c.Expected) << c.Fmt;
  // The old content must be replaced and not added to.
  std::string out = "old";
  DateTimeToString(out, "yyyymmdd", dt);
  EXPECT_EQ(out, "20190829");
  // On the 12-hour clock the hour 0 is written as 12 with AM, and noon keeps its 12 with PM.
  EXPECT_EQ(FormatDateTime("hh:nn AMPM", EncodeTime(0, 30, 0, 0)), "12:30 AM");
  EXPECT_EQ(FormatDateTime("hh:nn AMPM", EncodeTime(12, 30, 0, 0)), "12:30 PM");
}

TEST(SystemExtDate, DefaultLayoutsAndOffsets) {
  TDateTime dt = EncodeDateTime(2020, 1, 6, 14, 5, 0, 0);
  EXPECT_EQ(DateTimeToStr(dt), "06/01/2020 02:05:00 PM");
  // A value that falls exactly on midnight is printed as a date alone, without a time.
  EXPECT_EQ(DateTimeToStr(EncodeDate(2020, 1, 6)), "06/01/2020");
  EXPECT_EQ(DateToStr(dt), "06/01/2020");
  EXPECT_EQ(TimeToStr(0.5), "12:00:00 PM");
  EXPECT_EQ(TimeToStr(0), "12:00:00 AM");
  EXPECT_EQ(TimeToLongTimeString(EncodeTime(23, 59, 59, 0)), "11:59:59 PM");
  // An offset of 60 minutes prints the value one hour earlier.
  EXPECT_EQ(FormatDateTime("hh:nn", dt, 60), "13:05");
  // The offset is subtracted when printing, so -90 minutes moves 14:05 forward to 15:35.
  EXPECT_EQ(FormatDateTime("hh:nn", dt, -90), "15:35");
  // An offset of 900 minutes goes back across midnight: 14:05 less 15 hours is 23:05 on the
  // previous day, so the date must change as well.
  EXPECT_EQ(DateTimeToStr(dt, 15 * 60), "05/01/2020 11:05:00 PM");
  EXPECT_EQ(TimeToStr(dt, 60), "01:05:00 PM");
}

TEST(SystemExtDate, Parsing) {
  struct C {
    const char* Text;
    TDateTime Expected;
  };
  // Day and month may have one digit, and blanks around the text are ignored. Seconds,
  // milliseconds and the AM or PM marker are optional. A time on its own gives just the fraction
  // of a day.
  const std::vector<C> ok = {
      {"06/01/2020 14:05", EncodeDateTime(2020, 1, 6, 14, 5, 0, 0)},
      {"06/01/2020 02:05:00 PM", EncodeDateTime(2020, 1, 6, 14, 5, 0, 0)},
      {"06/01/2020 02:05:09.123 pm", EncodeDateTime(2020, 1, 6, 14, 5, 9, 123)},
      {"06/01/2020 12:00 AM", EncodeDate(2020, 1, 6)},
      {"6/1/2020", EncodeDate(2020, 1, 6)},
      {" 06/01/2020 ", EncodeDate(2020, 1, 6)},
      {"29/02/2024 23:59:59", EncodeDateTime(2024, 2, 29, 23, 59, 59, 0)},
      {"14:05", EncodeTime(14, 5, 0, 0)},
  };
  for (const auto& c : ok) {
    EXPECT_DOUBLE_EQ(StrToDateTime(c.Text), c.Expected) << c.Text;
    TDateTime v;
    EXPECT_TRUE(TryStrToDateTime(c.Text, v)) << c.Text;
  }
  // A complete but impossible value is refused just like malformed text: hour 13 does not go with
  // PM, and an hour without minutes is not a time. Trailing characters and other date orders are
  // errors too.
  const std::vector<const char*> bad = {"",           "abc",         "32/01/2020",          "29/02/2023",
                                        "06/13/2020", "06/01/2020x", "06/01/2020 25:00",    "06/01/2020 13:00 PM",
                                        "06/01/2020 14", "06-01-2020", "06/01/2020 14:05 XM", "2020-01-06"};
  // Both variants must agree on each text: the Try form returns false and the other throws a
  // message quoting the input.
  for (const char* s : bad) {
    TDateTime v;
    EXPECT_FALSE(TryStrToDateTime(s, v)) << s;
    try {
      StrToDateTime(s);
      ADD_FAILURE() << s;
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), std::string("'") + s + "' is not a valid date and time");
    }
  }
  // Round trip through the default layout.
  TDateTime dt = EncodeDateTime(2021, 12, 31, 23, 0, 1, 0);
  // The sample has whole seconds because the default layout prints no milliseconds and would lose
  // them on the way.
  EXPECT_DOUBLE_EQ(StrToDateTime(DateTimeToStr(dt)), dt);
  // Parsing adds the offset where printing subtracts it, so the same offset used both ways cancels
  // out: 14:05 with 60 minutes is read as 15:05.
  EXPECT_DOUBLE_EQ(StrToDateTime("06/01/2020 14:05", 60), EncodeDateTime(2020, 1, 6, 15, 5, 0, 0));

  EXPECT_DOUBLE_EQ(StrToTime("12:30 PM"), EncodeTime(12, 30, 0, 0));
  EXPECT_DOUBLE_EQ(StrToTime("12:30 AM"), EncodeTime(0, 30, 0, 0));
  EXPECT_DOUBLE_EQ(StrToTime("08:12:31", 60), EncodeTime(9, 12, 31, 0));
  try {
    // An hour alone is not enough for a time, and the message differs from the one for a date with
    // time.
    StrToTime("8");
    ADD_FAILURE();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "'8' is not a valid time");
  }
  EXPECT_DOUBLE_EQ(StrToDate("06/01/2020"), EncodeDate(2020, 1, 6));
  try {
    // StrToDate refuses text that carries a time instead of silently dropping it.
    StrToDate("06/01/2020 10:00");
    ADD_FAILURE();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "'06/01/2020 10:00' is not a valid date");
  }
  // Two-digit years fall in the 50-year window around today.
  int y, m, d;
  DecodeDate(StrToDate("01/01/00"), y, m, d);
  // The century depends on the day the test runs, so only the last two digits and a lower limit
  // are checked.
  EXPECT_EQ(y % 100, 0);
  EXPECT_GE(y, 2000);
}

TEST(SystemExtDate, Rfc822) {
  const TDateTime expected = EncodeDateTime(1994, 11, 15, 8, 12, 31, 0);
  // The weekday, the blank behind its comma and the GMT suffix are all optional, and the month
  // name may be in either case. The day must exist in its month, and the time is required.
  EXPECT_DOUBLE_EQ(RFC822StrToDateTime("Tue, 15 Nov 1994 08:12:31 GMT"), expected);
  EXPECT_DOUBLE_EQ(RFC822StrToDateTime("15 Nov 1994 08:12:31"), expected);
  EXPECT_DOUBLE_EQ(RFC822StrToDateTime("  Tue,15 nov 1994 08:12:31GMT"), expected);
  EXPECT_THROW(RFC822StrToDateTime("Tue, 15 Foo 1994 08:12:31 GMT"), EConvertError);
  EXPECT_THROW(RFC822StrToDateTime("Tue, 31 Nov 1994 08:12:31 GMT"), EConvertError);
  EXPECT_THROW(RFC822StrToDateTime("Tue, 15 Nov 1994 GMT"), EConvertError);
  // The general parser accepts this mail-style form as well and applies the offset to it, so 60
  // minutes add 1/24 of a day.
  EXPECT_DOUBLE_EQ(StrToDateTime("Tue, 15 Nov 1994 08:12:31 GMT"), expected);
  EXPECT_DOUBLE_EQ(StrToDateTime("Tue, 15 Nov 1994 08:12:31 GMT", 60), expected + 1.0 / 24);
  EXPECT_THROW(StrToDateTime("Tue, 15 Foo 1994 08:12:31 GMT"), EConvertError);
  TDateTime v;
  EXPECT_FALSE(TryStrToDateTime("Tue, 15 Foo 1994 08:12:31 GMT", v));

  EXPECT_EQ(GetMonthNumber("Jan"), 1);
  EXPECT_EQ(GetMonthNumber("nov"), 11);
  EXPECT_EQ(GetMonthNumber("DEC"), 12);
  EXPECT_EQ(GetMonthNumber("Foo"), 0);
  // Only the three-letter abbreviation is recognised: the full month name gives 0, the same as an
  // unknown name.
  EXPECT_EQ(GetMonthNumber("January"), 0);
  EXPECT_EQ(GetMonthNumber(""), 0);
}

TEST(SystemExtDate, ClocksAndUnixTime) {
  EXPECT_DOUBLE_EQ(UnixTimeToDateTime(0), 25569);
  EXPECT_DOUBLE_EQ(UnixTimeToDateTime(86400 * 1.5), 25570.5);
  int y, mo, d, h, mi, s, ms;
  // 1577836800 is midnight UTC at the start of 2020. The added 0.123 must come back as exactly 123
  // milliseconds although the day value is a binary fraction.
  DecodeDateTime(UnixTimeToDateTime(1577836800.123), y, mo, d, h, mi, s, ms);
  EXPECT_EQ(y, 2020);
  EXPECT_EQ(mo, 1);
  EXPECT_EQ(d, 1);
  EXPECT_EQ(ms, 123);

  // The local clock is the UTC clock moved by the bias (allowing for a tick between the
  // two readings).
  TDateTime utc = UTCNow();
  TDateTime local = Now();
  // The bias is in minutes and is added to UTC, hence the division by 1440, the minutes in a day.
  // The tolerance is one minute.
  EXPECT_NEAR(local, utc + TimeZoneBias() / 1440.0, 1.0 / 1440);
  EXPECT_EQ(Date(), std::trunc(Date()));
  EXPECT_LT(Time(), 1.0);
  EXPECT_GE(Time(), 0.0);
  EXPECT_GT(Now_(), 43000);
}

// ---------------------------------------------------------------------------------------
// Paths

TEST(SystemExtPath, ConvertPathToAbsolute) {
  // The base is treated as a folder whether or not it ends with a slash.
  struct C {
    const char* Base;
    const char* Path;
    const char* Expected;
  };
  // Leading .. parts remove folders from the base, and surplus ones stop at the root: /a/b with
  // ../../../y gives /y. An absolute path replaces the base, an empty one returns it, and a
  // relative base gives a relative result.
  const std::vector<C> cases = {
      {"/a/b", "../../c", "/c"},     {"/a/b", "./d", "/a/b/d"},   {"/a/b", "/e", "/e"},
      {"/a/b", "f", "/a/b/f"},       {"/a/b", "/g", "/g"},        {"/a/b", "", "/a/b"},
      {"/a/b", "../x", "/a/x"},      {"/a/b", "../../../y", "/y"}, {"/a/b/", "f", "/a/b/f"},
      {"/a/b/", "../c", "/a/c"},     {"/a/b/", "./d", "/a/b/d"},  {"/", "x", "/x"},
      {"/", "../x", "/x"},           {"a/b", "../c", "a/c"},      {"", "x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(ConvertPathToAbsolute(c.Base, c.Path), c.Expected) << c.Base << " " << c.Path;
  EXPECT_TRUE(PathIsRelative("a/b"));
  EXPECT_TRUE(PathIsRelative(""));
  // Only a leading slash makes a path absolute, so a Windows drive path counts as relative here.
  EXPECT_TRUE(PathIsRelative("C:\\x"));
  EXPECT_FALSE(PathIsRelative("/a"));
}

TEST(SystemExtPath, NameParts) {
  struct C {
    const char* Name;
    const char* Path;
    const char* Dir;
    const char* File;
    const char* Ext;
    const char* NoExt;
  };
  // Only a dot in the last path part starts an extension, so the one in /x.y is ignored, and the
  // last dot wins: name.tar.gz gives .gz. A name that begins with its only dot is all extension.
  // The folder form drops the trailing slash except for the root itself.
  const std::vector<C> cases = {
      {"/x.y/name.tar.gz", "/x.y/", "/x.y", "name.tar.gz", ".gz", "name.tar"},
      {"/x.y/name", "/x.y/", "/x.y", "name", "", "name"},
      {"/a/b/c.txt", "/a/b/", "/a/b", "c.txt", ".txt", "c"},
      {"/c", "/", "/", "c", "", "c"},
      {"c.d", "", "", "c.d", ".d", "c"},
      {".bashrc", "", "", ".bashrc", ".bashrc", ""},
      {"/a/", "/a/", "/a", "", "", ""},
      {"a.b.", "", "", "a.b.", ".", "a.b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExtractFilePath(c.Name), c.Path) << c.Name;
    EXPECT_EQ(ExtractFileDir(c.Name), c.Dir) << c.Name;
    EXPECT_EQ(ExtractFileName(c.Name), c.File) << c.Name;
    EXPECT_EQ(ExtractFileExt(c.Name), c.Ext) << c.Name;
    EXPECT_EQ(ExtractFileNameWithoutExt(c.Name), c.NoExt) << c.Name;
    EXPECT_EQ(ExtractFileDrive(c.Name), "");
  }
  // The dot in the folder name must not be taken for an extension, so the new one is added at the
  // end.
  EXPECT_EQ(ChangeFileExt("/a.b/c", ".txt"), "/a.b/c.txt");
  EXPECT_EQ(ChangeFileExt("/a/c.x", ""), "/a/c");
  EXPECT_EQ(ChangeFileExt("c.tar.gz", ".zip"), "c.tar.zip");
  EXPECT_EQ(IncludeTrailingPathDelimiter("/a"), "/a/");
  EXPECT_EQ(IncludeTrailingPathDelimiter("/a/"), "/a/");
  EXPECT_EQ(IncludeTrailingBackslash("a"), "a/");
  EXPECT_EQ(ExcludeTrailingPathDelimiter("/a/"), "/a");
  EXPECT_EQ(ExcludeTrailingBackslash("/a"), "/a");
  // Whatever follows the last slash of the base is taken as a file name and dropped. From /a/b/
  // the path climbs one level and goes down into c. A folder passed as the base therefore needs
  // its trailing slash.
  EXPECT_EQ(ExtractRelativePath("/a/b/base.txt", "/a/c/d.txt"), "../c/d.txt");
  EXPECT_EQ(ExtractRelativePath("/a/b/", "/a/b/c/d.txt"), "c/d.txt");
  EXPECT_EQ(ExtractRelativePath("/a/b/x", "/a/b/y"), "y");
  // Dot parts and doubled slashes are resolved in the text, and a trailing slash is kept.
  EXPECT_EQ(ExpandFileName("/a/./b/../c/"), "/a/c/");
  EXPECT_EQ(ExpandFileName("/../x"), "/x");
  EXPECT_EQ(ExpandFileName("//a//b"), "/a/b");
  EXPECT_EQ(ExpandFileName("x/y"), IncludeTrailingPathDelimiter(GetCurrentDir()) + "x/y");
}

// Gives each file test a fresh folder under /tmp and removes it with all its content afterwards,
// so the tests neither see each other's files nor leave them behind.
class SystemExtFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // This must be a writable array and not a pointer to a literal, because mkdtemp replaces the X
    // characters in place.
    char tmpl[] = "/tmp/systemext_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    Dir = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + Dir + "'").c_str()); }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file, so its content can be read as soon as Write returns. Existing content is replaced.
  void Write(const std::string& name, const std::string& text) { std::ofstream(name) << text; }
  std::string Dir;
};

TEST_F(SystemExtFiles, FoldersAndFiles) {
  std::string deep = Dir + "/x/y/z";
  EXPECT_FALSE(FolderExists(deep));
  // Creates x, y and z in one call, and the trailing slash does no harm. CreateFolder below makes
  // a single level only and fails if the parent is missing.
  EXPECT_TRUE(ForceDirectories(deep + "/"));
  EXPECT_TRUE(DirectoryExists(deep));
  EXPECT_TRUE(ForceDirectories(deep));  // already there
  EXPECT_FALSE(FileExists(deep));
  try {
    // An empty path throws, while other failures, such as a file in the way, are reported by
    // returning false.
    ForceDirectories("");
    ADD_FAILURE();
  } catch (const EInOutError& e) {
    EXPECT_EQ(e.ErrorCode, 3);
    EXPECT_EQ(e.Message(), "Cannot create empty directory");
  }
  std::string f = deep + "/f.txt";
  Write(f, "hello");
  EXPECT_TRUE(FileExists(f));
  EXPECT_FALSE(FolderExists(f));
  EXPECT_FALSE(ForceDirectories(f + "/sub"));  // a file in the way

  std::string g = deep + "/g.txt";
  EXPECT_TRUE(RenameFile(f, g));
  EXPECT_FALSE(FileExists(f));
  // The old name is created again so that source and target both exist for the next rename.
  Write(f, "other");
  EXPECT_FALSE(RenameFile(f, g));  // never overwrites
  std::ifstream in(g);
  std::string text;
  in >> text;
  // Still the first text, which shows that the refused rename left the target as it was.
  EXPECT_EQ(text, "hello");

  // The order matters from here on: the folder cannot be deleted until both files in it are gone.
  EXPECT_FALSE(DeleteFolder(deep));  // not empty
  EXPECT_TRUE(DeleteFile(f));
  EXPECT_TRUE(DeleteFile(g));
  EXPECT_FALSE(DeleteFile(g));
  EXPECT_TRUE(DeleteFolder(deep));
  EXPECT_TRUE(CreateFolder(deep));
  EXPECT_FALSE(CreateFolder(deep));
  EXPECT_FALSE(CreateFolder(Dir + "/no/such/parent"));
}

TEST_F(SystemExtFiles, Times) {
  std::string f = Dir + "/t.txt";
  // A missing file is reported as -1 by GetFileDate but as 0 by the other two. Where folders are
  // checked, they give the same result as a missing file.
  EXPECT_EQ(GetFileDate(f), -1);
  EXPECT_EQ(GetFileAge(f), 0);
  EXPECT_EQ(GetFileModificationTimestamp(f), 0);
  EXPECT_EQ(GetFileModificationTimestamp(Dir), 0);
  EXPECT_EQ(GetFileDate(Dir), -1);
  Write(f, "x");
  // The second is even because the packed form keeps seconds in steps of two. The 250 milliseconds
  // matter only to the finer readings, which are checked to half a millisecond.
  TDateTime local = EncodeDateTime(2019, 8, 29, 13, 5, 8, 250);
  ASSERT_TRUE(SetFileModificationTime(f, local));
  EXPECT_NEAR(GetFileAge(f), local, 0.5 / 86400000);
  int packed = GetFileDate(f);
  // The packed value holds, from the top, the year counted from 1980, four bits for the month,
  // five for the day, five for the hour, six for the minute and five for half the seconds. Second
  // 8 is therefore stored as 4.
  EXPECT_EQ((packed >> 25) + 1980, 2019);
  EXPECT_EQ((packed >> 21) & 15, 8);
  EXPECT_EQ((packed >> 16) & 31, 29);
  EXPECT_EQ((packed >> 11) & 31, 13);
  EXPECT_EQ((packed >> 5) & 63, 5);
  EXPECT_EQ((packed & 31) * 2, 8);
  // The UTC stamp differs from local time by the zone's offset at that date.
  struct stat st;
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  struct tm tmv;
  // Asks for the zone offset in force at the file's own date, which can differ from the present
  // one where summer time applies. At two hours ahead of UTC, for example, the stamp lies 2/24 of
  // a day before local time.
  localtime_r(&st.st_mtim.tv_sec, &tmv);
  EXPECT_NEAR(GetFileModificationTimestamp(f), local - tmv.tm_gmtoff / 86400.0, 0.5 / 86400000);
  EXPECT_FALSE(SetFileModificationTime(Dir + "/none", local));
}

// ---------------------------------------------------------------------------------------
// Character sets

TEST(SystemExtCharset, CodePages) {
  struct C {
    const char* Name;
    int CodePage;
  };
  // ISO names map to 28590 plus their part number, so part 13 becomes 28603, and hyphens and
  // underscores both work as separators. A plain number is taken as the code page itself. Empty,
  // "0" and unknown names fall back to 65001, which is UTF-8.
  const std::vector<C> cases = {
      {"utf-8", 65001},       {"win1252", 1252},     {"WIN1252", 1252},   {"437", 437},
      {"ISO-8859-1", 28591},  {"iso-8859-1", 28591}, {"iso8859_13", 28603}, {"US-ASCII", 20127},
      {"windows-1251", 1251}, {"WIN1258", 1258},     {"", 65001},         {"0", 65001},
      {"nonsense", 65001},    {"ISO8859_5", 28595},
  };
  for (const auto& c : cases) EXPECT_EQ(GetCharsetCodepage(c.Name), c.CodePage) << c.Name;

  const std::vector<std::pair<int, std::string>> names = {
      {28591, "ISO-8859-1"}, {28592, "ISO-8859-2"}, {28599, "ISO-8859-9"}, {28603, "ISO-8859-13"},
      {1252, "WINDOWS-1252"}, {1250, "WINDOWS-1250"}, {20127, "ASCII"},     {65001, "UTF-8"},
      {437, "CP437"},         {850, "CP850"},
  };
  for (const auto& [cp, name] : names) EXPECT_EQ(CodePageToIconvName(cp), name) << cp;
}

TEST(SystemExtCharset, Latin1RoundTrip) {
  std::string all;
  // Byte 0 is left out, which leaves 127 ASCII bytes and 128 higher ones. In UTF-8 the higher ones
  // take two bytes each, so the converted text has 127 + 256 = 383 bytes.
  for (int i = 1; i < 256; ++i) all += static_cast<char>(i);
  for (const char* charset : {"ISO-8859-1", "ISO8859_1"}) {
    std::string utf8 = LatinStringToUTF8String(all, charset);
    EXPECT_TRUE(IsValidUtf8(utf8));
    EXPECT_EQ(utf8.size(), 127u + 2 * 128u);
    EXPECT_EQ(UTF8StringToLatinString(utf8, charset), all) << charset;
  }
  EXPECT_EQ(LatinStringToUTF8String("caf\xE9", "ISO-8859-1"), "caf\xC3\xA9");
  // A character that the target set lacks becomes a question mark, but malformed UTF-8 makes the
  // whole result empty.
  EXPECT_EQ(UTF8StringToLatinString("\xE2\x82\xAC", "ISO-8859-1"), "?");  // no euro sign there
  EXPECT_EQ(UTF8StringToLatinString("\xC3", "ISO-8859-1"), "");             // malformed input
}

TEST(SystemExtCharset, IconvCodePages) {
  // Windows-1252 has the euro sign at 0x80.
  EXPECT_EQ(LatinStringToUTF8String("\x80 5", "WIN1252"), "\xE2\x82\xAC 5");
  EXPECT_EQ(UTF8StringToLatinString("\xE2\x82\xAC 5", "WINDOWS-1252"), "\x80 5");
  // Cyrillic in Windows-1251.
  EXPECT_EQ(LatinStringToUTF8String("\xC0\xE1", "WIN1251"), "\xD0\x90\xD0\xB1");
  // The charset may also be given as a bare code page number.
  EXPECT_EQ(UTF8StringToLatinString("\xD0\x90\xD0\xB1", "1251"), "\xC0\xE1");
  EXPECT_EQ(AnsiToWideString("\x80", 1252), std::u16string(u"\u20AC"));
  EXPECT_EQ(WideToAnsiString(u"\u20AC", 1252), "\x80");
  EXPECT_EQ(WideToAnsiString(u"abc", 437), "abc");
  // ISO-8859-2 differs from Latin-1 at 0xA3 (L with stroke).
  EXPECT_EQ(LatinStringToUTF8String("\xA3", "ISO8859_2"), "\xC5\x81");
  // An unknown code page converts to nothing.
  EXPECT_EQ(AnsiToWideString("abc", 99999), u"");
  // Callers get the same empty result for an unknown code page as for empty input.
  EXPECT_EQ(WideToAnsiString(u"abc", 99999), "");
  // Many conversions on one thread reuse their descriptors.
  for (int i = 0; i < 50; ++i) {
    // Ten code pages in turn, fifty times over, switch the conversion on every call. The text abc
    // has the same bytes in all of them, so a difference would come from the switching.
    for (int cp : {1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258, 28592})
      ASSERT_EQ(WideToAnsiString(AnsiToWideString("abc", cp), cp), "abc") << cp;
  }
}

TEST(SystemExtCharset, AnsiStringToWideString) {
  EXPECT_EQ(AnsiStringToWideString("", "utf-8"), u"");
  EXPECT_EQ(AnsiStringToWideString("caf\xC3\xA9", "utf-8"), u"caf\u00E9");
  // Not UTF-8: widened byte by byte unless strict.
  EXPECT_EQ(AnsiStringToWideString("caf\xE9", "utf-8", false), u"caf\u00E9");
  // With the strict flag the text that failed as UTF-8 gives an empty result instead of being
  // widened. The flag makes no difference in the next check, where the charset fits the bytes.
  EXPECT_EQ(AnsiStringToWideString("caf\xE9", "utf-8", true), u"");
  EXPECT_EQ(AnsiStringToWideString("caf\xE9", "ISO-8859-1", true), u"caf\u00E9");
  EXPECT_EQ(WideStringToAnsiString(u"", "utf-8"), "");
  EXPECT_EQ(WideStringToAnsiString(u"caf\u00E9", "utf-8"), "caf\xC3\xA9");
  EXPECT_EQ(WideStringToAnsiString(u"caf\u00E9", "ISO-8859-1"), "caf\xE9");
  EXPECT_EQ(AnsiToWideString("\xC3\xA9", 65001), u"\u00E9");
  EXPECT_EQ(WideToAnsiString(u"\u00E9", 65001), "\xC3\xA9");
}

// ---------------------------------------------------------------------------------------
// UTF-8

TEST(SystemExtUtf8, Encode) {
  struct C {
    std::u16string Wide;
    std::string Utf8;
  };
  // The rows sit at the points where the length changes: U+07FF is the last character with two
  // bytes, U+0800 the first with three, and U+10000 the first with four. The last row checks that
  // a zero character is converted and does not end the text.
  const std::vector<C> cases = {
      {u"", ""},
      {u"abc", "abc"},
      {u"\u00E9", "\xC3\xA9"},
      {u"\u07FF", "\xDF\xBF"},
      {u"\u0800", "\xE0\xA0\x80"},
      {u"\u20AC", "\xE2\x82\xAC"},
      {u"\uFFFD", "\xEF\xBF\xBD"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
      {u"\U00010000", "\xF0\x90\x80\x80"},
      {u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
      {u"a\U0001F600b\u00E9", "a\xF0\x9F\x98\x80" "b\xC3\xA9"},
      {std::u16string(1, u'\0'), std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WideStringToUtf8(c.Wide), c.Utf8);
    EXPECT_EQ(Utf8ToWideString(c.Utf8), c.Wide);
    EXPECT_TRUE(IsValidUtf8(c.Utf8));
  }
  // Checks the compiler's literal and not the library. 1F600 less 10000 is F600; its upper ten
  // bits are 3D, giving D83D, and its lower ten are 200, giving DE00.
  EXPECT_EQ(u"\U0001F600", std::u16string({char16_t(0xD83D), char16_t(0xDE00)}));
  // A lone surrogate has no UTF-8 form: the replacement character takes its place.
  EXPECT_EQ(WideStringToUtf8(std::u16string({char16_t(0xD800)})), "\xEF\xBF\xBD");
  EXPECT_EQ(WideStringToUtf8(std::u16string({u'a', char16_t(0xDC00), u'b'})), "a\xEF\xBF\xBD" "b");
  // A first half without its partner is replaced alone, and the x behind it must survive.
  EXPECT_EQ(WideStringToUtf8(std::u16string({char16_t(0xD83D), u'x'})), "\xEF\xBF\xBDx");
}

// AppendUtf8 encodes whatever number it gets and does not check it. Callers that need well-formed
// output must keep surrogates and values above 10FFFF away from it.
TEST(SystemExtUtf8, AppendCodePoint) {
  struct C {
    char32_t CodePoint;
    std::string Bytes;
    bool Valid;  // the bytes are well-formed UTF-8
  };
  const std::vector<C> cases = {
      {0, std::string(1, '\0'), true},
      {U'A', "A", true},
      {0x7F, "\x7F", true},
      {0x80, "\xC2\x80", true},
      {0xE9, "\xC3\xA9", true},
      {0x7FF, "\xDF\xBF", true},
      {0x800, "\xE0\xA0\x80", true},
      {0xD7FF, "\xED\x9F\xBF", true},
      {0xE000, "\xEE\x80\x80", true},
      {0xFFFF, "\xEF\xBF\xBF", true},
      {0x10000, "\xF0\x90\x80\x80", true},
      {0x1F600, "\xF0\x9F\x98\x80", true},
      {0x10FFFF, "\xF4\x8F\xBF\xBF", true},
      // No UTF-8 form: written with the same bit layout, which no decoder accepts.
      {0xD800, "\xED\xA0\x80", false},
      {0xDFFF, "\xED\xBF\xBF", false},
      {0x110000, "\xF4\x90\x80\x80", false},
      {0x1FFFFF, "\xF7\xBF\xBF\xBF", false},
      {0x7FFFFFFF, "\xFF\xBF\xBF\xBF", false},
  };
  // The same bytes also go to IsValidUtf8, so the encoder and the validator are held to the same
  // limits.
  for (const auto& c : cases) {
    std::string out = "x";
    AppendUtf8(out, c.CodePoint);
    EXPECT_EQ(out, "x" + c.Bytes) << std::hex << static_cast<uint32_t>(c.CodePoint);
    EXPECT_EQ(IsValidUtf8(c.Bytes), c.Valid) << std::hex << static_cast<uint32_t>(c.CodePoint);
  }
}

TEST(SystemExtUtf8, MalformedDecodesToEmpty) {
  const std::vector<std::string> bad = {
      "\xC3",              // cut off
      "ab\xC3",            // cut off after text
      "\xE2\x82",          // cut off three-byte
      "\xF0\x9F\x98",      // cut off four-byte
      "\x80",              // stray continuation
      "\xC3\x28",          // bad continuation
      "\xC0\xAF",          // overlong "/"
      "\xC1\xBF",          // overlong
      "\xE0\x80\xAF",      // overlong three-byte
      "\xF0\x80\x80\xAF",  // overlong four-byte
      "\xED\xA0\x80",      // surrogate D800
      "\xED\xBF\xBF",      // surrogate DFFF
      "\xED\xA0\xBD\xED\xB8\x80",  // surrogate pair written as two sequences
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF5\x80\x80\x80",
      "\xF8\x88\x80\x80\x80",
      "\xFF",
      "abc\xFE",
  };
  for (const auto& s : bad) {
    // Decoding is all or nothing: text in front of the bad sequence is lost too, so "abc" followed
    // by FE gives an empty result and not abc.
    EXPECT_EQ(Utf8ToWideString(s), u"") << testing::PrintToString(s);
    EXPECT_FALSE(IsValidUtf8(s)) << testing::PrintToString(s);
  }
  EXPECT_TRUE(IsValidUtf8("\xED\x9F\xBF"));  // U+D7FF, just below the surrogates
  EXPECT_EQ(Utf8ToWideString("\xED\x9F\xBF"), u"\uD7FF");
  EXPECT_EQ(Utf8ToWideString("\xEE\x80\x80"), u"\uE000");
}

TEST(SystemExtUtf8, RoundTripAllScalarValues) {
  std::u16string wide;
  // Takes every code point below 3000 hex and then every 97th, which reaches all sequence lengths
  // without building a text of over a million characters.
  for (char32_t cp = 1; cp <= 0x10FFFF; cp += (cp < 0x3000 ? 1 : 97)) {
    // A lone surrogate would come back as the replacement character and break the comparison at
    // the end.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    if (cp < 0x10000) {
      wide += static_cast<char16_t>(cp);
    } else {
      // Builds the surrogate pair by hand. For 10FFFF the reduced value is FFFFF, whose two
      // ten-bit halves are both 3FF, giving DBFF and DFFF.
      wide += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      wide += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
  }
  std::string utf8 = WideStringToUtf8(wide);
  EXPECT_TRUE(IsValidUtf8(utf8));
  EXPECT_EQ(Utf8ToWideString(utf8), wide);
}

// ---------------------------------------------------------------------------------------
// Threads: conversions keep per-thread state only.

TEST(SystemExtThreads, ConcurrentConversions) {
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so the counters need no lock. The vector must outlive
  // the threads, which hold it by reference.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop variable keeps changing while the
    // threads run.
    threads.emplace_back([t, &failures] {
      const int cps[] = {1250, 1251, 1252, 28592, 437};
      for (int i = 0; i < 300; ++i) {
        // The thread number shifts the sequence, so different threads tend to use different code
        // pages at the same moment.
        int cp = cps[(t + i) % 5];
        // The text is pure ASCII and so survives the round trip through each of the five code
        // pages. For i = 5 it is 5-abc-1.25.
        std::string text = Format("%d-%s-%.2f", i, "abc", i / 4.0);
        if (WideToAnsiString(AnsiToWideString(text, cp), cp) != text) ++failures[t];
        if (AnsiUpperCase("\xC3\xA9t\xC3\xA9") != "\xC3\x89T\xC3\x89") ++failures[t];
        // The day runs from 1 to 28 and is valid in January, so EncodeDate has no reason to throw.
        // An exception escaping a thread would end the whole program.
        if (FormatDateTime("yyyy-mm-dd", EncodeDate(2020, 1, 1 + i % 28)) != Format("2020-01-%.2d", 1 + i % 28))
          ++failures[t];
      }
    });
  }
  // All threads must be joined before the counters are read, and before the thread objects are
  // destroyed, since destroying a joinable thread terminates the program.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace quarn
