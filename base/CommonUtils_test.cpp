/*
 * Checks the CommonUtils functions, along with some list, text and date helpers that the included
 * headers bring in, using Google Test. Many tests walk a table of inputs and expected results and
 * print the input on failure, so that the failing row can be found. Items and ListOf convert
 * between TStringList and plain vectors, which lets whole lists be compared at once. The work
 * folder tests run in a temporary directory of their own, and the tests that free objects count
 * the living ones in a shared global that they first set to zero.
 */
#include "base/CommonUtils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/BaseNames.h"
#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using V = std::vector<std::string>;

// Copies only the texts, in list order; objects attached to entries are not part of the comparison
// and need a check of their own.
V Items(const TStringList& l) {
  V v;
  for (const auto& item : l) v.push_back(item.Text);
  return v;
}

TStringList ListOf(const V& items) {
  TStringList l;
  for (const auto& s : items) l.Add(s);
  return l;
}

// ---------------------------------------------------------------------------------------
// Delimited text

TEST(CommonUtils, SetDelimitedText) {
  struct Case {
    std::string value;
    char separator;
    V expected;
  };
  // In the second row the first comma and the doubled quotes lie inside the quoted item, so only
  // the comma after its closing quote separates. The last row has a tab and a space after the bar,
  // and both are skipped.
  const std::vector<Case> cases = {
      {"a, b,,c,", ',', {"a", "b", "", "c", ""}},
      {"\"x,\"\"y\"\" z\",w", ',', {"x,\"y\" z", "w"}},
      {"", ',', {}},
      {"   ", ',', {}},
      {"  a", ',', {"a"}},               // leading blanks skipped
      {"a ,b", ',', {"a ", "b"}},        // blanks before a separator stay
      {"a b,c", ',', {"a b", "c"}},      // blanks do not separate
      {",a", ',', {"", "a"}},
      {"a,", ',', {"a", ""}},
      {"a, ", ',', {"a"}},               // the separator is not the last character
      {",", ',', {"", ""}},
      {"\"abc", ',', {""}},              // unterminated quote: empty item, end of text
      {"\"a\" ,b", ',', {"a", " ", "b"}},  // text after a quoted item starts the next item
      {"\"a\"b,c", ',', {"a", "b", "c"}},
      {"\"\"", ',', {""}},
      {"a;b;\"c;d\"", ';', {"a", "b", "c;d"}},
      {"a|\t b", '|', {"a", "b"}},
  };
  for (const auto& c : cases) {
    TStringList l;
    // An entry from before the call shows that the old content is cleared, even when the value is
    // empty or blank.
    l.Add("previous");
    SetDelimitedText(l, c.value, c.separator);
    EXPECT_EQ(Items(l), c.expected) << "[" << c.value << "]";
  }
}

TEST(CommonUtils, ExtractQuotedStr) {
  struct Case {
    std::string text;
    size_t start;
    std::string expected;
    size_t end;
  };
  // The last column is the offset just after the item. In the second row the opening quote is at
  // 0, the doubled pair at 2 and 3 and the closing quote at 5, which gives 6. In the row ending
  // with a doubled quote the last two marks form a pair, so the item never closes and the offset
  // is the full length, 20.
  const std::vector<Case> cases = {
      {"\"abc\",d", 0, "abc", 5},
      {"\"a\"\"b\"rest", 0, "a\"b", 6},
      {"\"\"\"\"", 0, "\"", 4},
      {"\"\"", 0, "", 2},
      {"\"unterminated", 0, "", 13},
      {"\"ends with doubled\"\"", 0, "", 20},
      {"x\"q\"", 1, "q", 4},
      {"abc", 0, "", 0},  // not at a quote: nothing taken
  };
  for (const auto& c : cases) {
    size_t pos = c.start;
    EXPECT_EQ(ExtractQuotedStr(c.text, pos), c.expected) << c.text;
    EXPECT_EQ(pos, c.end) << c.text;
    // Runs the same case through the pointer overload. It begins at the item itself, so its own
    // position counts from 0, yet p must end at the same character: for start 1 and end 4 it moves
    // by 3.
    const char* p = c.text.c_str() + c.start;
    EXPECT_EQ(ExtractQuotedStr(p), c.expected) << c.text;
    EXPECT_EQ(p, c.text.c_str() + c.end) << c.text;
  }
}

// Names match without regard to case, and only the first match changes. The entry takes over the
// caller's spelling, so "Name=old" becomes "NAME=new" while "name=second" stays.
TEST(CommonUtils, SetNameValue) {
  TStringList l = ListOf({"plain", "Name=old", "name=second", "other=x"});
  SetNameValue(l, "NAME", "new");
  EXPECT_EQ(Items(l), (V{"plain", "NAME=new", "name=second", "other=x"}));
  SetNameValue(l, "added", "");  // an empty value is set, not removed
  EXPECT_EQ(l[4], "added=");
  SetNameValue(l, "plain", "v");  // "plain" has no name part: appended
  EXPECT_EQ(l[5], "plain=v");

  TStringList sorted;
  sorted.SetSorted(true);
  // Lives on the stack, which works only because the list does not own its objects. The last check
  // of the test expects it to stay attached when the value changes from "b=1" to "b=2", now at
  // index 1 because "a=3" sorts before it.
  TObject obj;
  sorted.AddObject("b=1", &obj);
  sorted.Add("c=1");
  SetNameValue(sorted, "b", "2");
  SetNameValue(sorted, "a", "3");
  EXPECT_EQ(Items(sorted), (V{"a=3", "b=2", "c=1"}));
  EXPECT_EQ(sorted.GetObject(1), &obj);
}

TEST(CommonUtils, RemoveQuoteMark) {
  // At most one mark, single or double, goes from each end, so two marks at the end leave one
  // behind. A text that is a single mark becomes empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\"abc'", "abc"},  // the two need not match
      {"'abc'", "abc"}, {"\"abc\"", "abc"}, {"abc", "abc"}, {"'abc", "abc"}, {"abc\"", "abc"},
      {"\"", ""},         {"''", ""},       {"a", "a"},         {"", ""},       {"'a''", "a'"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(RemoveQuoteMark(in), out) << in;
}

TEST(CommonUtils, JPos) {
  // Positions count from 1 and 0 means not found. A search from a later start still returns the
  // position within the whole text: from 3 the next "b" is at 5, not at 3.
  EXPECT_EQ(JPos("b", "abcabc", 1), 2);
  EXPECT_EQ(JPos("b", "abcabc", 3), 5);
  EXPECT_EQ(JPos("x", "abcabc", 1), 0);
}

TEST(CommonUtils, ConvertToAndFromStringList) {
  struct ToCase {
    std::string values;
    V expected;
  };
  const std::vector<ToCase> toCases = {
      {"a||b|", {"a", "", "b"}}, {"", {}},         {"a", {"a"}},          {"|", {""}},
      {"|a", {"", "a"}},         {"a|b", {"a", "b"}}, {"||", {"", ""}},
  };
  for (const auto& c : toCases) {
    TStringList l;
    l.Add("kept");  // appends, does not clear
    ConvertToStringList(c.values, l);
    V expected = c.expected;
    expected.insert(expected.begin(), "kept");
    EXPECT_EQ(Items(l), expected) << c.values;
  }
  struct FromCase {
    V items;
    std::string expected;
  };
  // A bar is written before an entry only when some text already stands in the result. That keeps
  // the bar in "a|" for an empty last entry, but drops both bars before "c" in the last row.
  const std::vector<FromCase> fromCases = {
      {{"", "b"}, "b"}, {{"a", "", "b"}, "a||b"}, {{}, ""}, {{"a"}, "a"}, {{"a", ""}, "a|"}, {{"", "", "c"}, "c"},
  };
  for (const auto& c : fromCases) EXPECT_EQ(ConvertFromStringList(ListOf(c.items)), c.expected);
}

TEST(CommonUtils, CreateUniqueSortedStringList) {
  auto l = CreateUniqueSortedStringList();
  ASSERT_TRUE(l);
  l->Add("b");
  l->Add("a");
  // Differs from "b" only in case and counts as a duplicate; the spelling added first stays.
  l->Add("B");
  EXPECT_TRUE(l->Sorted());
  EXPECT_EQ(Items(*l), (V{"a", "b"}));
}

// ---------------------------------------------------------------------------------------
// Quoted lists of texts

TEST(CommonUtils, QuotedListsDoubleInnerQuotes) {
  struct Case {
    V items;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"O'Brien", "Smith"}, "'O''Brien', 'Smith'"},
      {{}, ""},
      {{""}, "''"},
      {{"'", "x'); DROP TABLE t; --"}, "'''', 'x''); DROP TABLE t; --'"},
  };
  // The list made in one call and the list built item by item must come out the same. The value
  // that is a lone quote mark becomes four marks: the outer two and the doubled one between them.
  for (const Case& c : cases) {
    EXPECT_EQ(EnquoteStrings(ListOf(c.items)), c.expected);
    std::string list;
    for (const std::string& item : c.items) AppendQuotedString(list, item);
    EXPECT_EQ(list, c.expected);
  }
  EXPECT_EQ(EnquoteString("it's"), "'it''s'");
}

// ---------------------------------------------------------------------------------------
// Numbers and versions

TEST(CommonUtils, StringStartsWith) {
  struct Case {
    std::string sub, s;
    bool caseSensitive, expected;
  };
  // An empty prefix matches any text, even an empty one. The row with bytes above 0x7F compares
  // two accented letters that differ only in case; they are not folded, so they do not match even
  // when case is ignored.
  const std::vector<Case> cases = {
      {"ab", "abc", true, true},   {"AB", "abc", true, false}, {"AB", "abc", false, true},
      {"abcd", "abc", false, false}, {"", "abc", true, true},  {"", "", false, true},
      {"abc", "abc", true, true},  {"\xC3\xA9", "\xC3\x89t\xC3\xA9", false, false},  // ASCII letters only
      {"x", "abc", false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(StringStartsWith(c.sub, c.s, c.caseSensitive), c.expected) << c.sub << " / " << c.s;
}

TEST(CommonUtils, TryStrToIntRejectsNegatives) {
  struct Case {
    std::string text;
    bool ok;
    int n;
  };
  // The number with eleven digits does not fit an int and counts as no integer, so it gives -1
  // like "abc". "-1" gives the same pair of results, so n alone cannot tell the two situations
  // apart.
  const std::vector<Case> cases = {
      {"-5", false, -5}, {"abc", false, -1}, {"", false, -1}, {"0", true, 0},
      {"42", true, 42},  {"-1", false, -1},  {"2147483647", true, 2147483647}, {"99999999999", false, -1},
  };
  for (const auto& c : cases) {
    // No row expects this value, so the second check also proves that the output is written on
    // failure.
    int n = 12345;
    EXPECT_EQ(CommonUtils::TryStrToInt(c.text, n), c.ok) << c.text;
    EXPECT_EQ(n, c.n) << c.text;
  }
}

TEST(CommonUtils, MinAndCompareIntegers) {
  EXPECT_EQ(CommonUtils::Min(3, -2), -2);
  EXPECT_EQ(CommonUtils::Min(-2, 3), -2);
  EXPECT_EQ(CommonUtils::Min(7, 7), 7);
  EXPECT_EQ(CompareIntegers(2, 1), 1);
  EXPECT_EQ(CompareIntegers(1, 2), -1);
  EXPECT_EQ(CompareIntegers(-4, -4), 0);
  // At these extremes a comparison by subtraction would overflow.
  EXPECT_EQ(CompareIntegers(INT32_MIN, INT32_MAX), -1);
}

TEST(CommonUtils, ParseVersionNumber) {
  struct Case {
    std::string text;
    bool ok;
    int major, minor, revision;
  };
  const std::vector<Case> cases = {
      {"2.5", true, 2, 5, 0},  {"2.5.1", true, 2, 5, 1}, {"0.0.0", true, 0, 0, 0}, {"10.20.30", true, 10, 20, 30},
      {"2", false, 0, 0, 0},   {"2.5.1.7", false, 0, 0, 0}, {"2.x", false, 0, 0, 0}, {"", false, 0, 0, 0},
      {"2.", false, 0, 0, 0},  {".5", false, 0, 0, 0},      {"2.5.", false, 0, 0, 0}, {"-1.2", false, 0, 0, 0},
      {"1.-2", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    int major = 99, minor = 99, revision = 99;
    EXPECT_EQ(ParseVersionNumber(c.text, major, minor, revision), c.ok) << c.text;
    // The numbers in the failing rows are placeholders and are not compared, because a failed
    // parse can leave part of a result behind: "2.x" stores major 2 and minor -1 before it returns
    // false.
    if (c.ok) {
      EXPECT_EQ(major, c.major) << c.text;
      EXPECT_EQ(minor, c.minor) << c.text;
      EXPECT_EQ(revision, c.revision) << c.text;
    }
  }
  int a = 9, b = 9, r = 9;
  // "7" has no dot, so the parse fails before any part is stored, and the zeros come from the
  // reset at its start.
  ParseVersionNumber("7", a, b, r);  // the outputs start at 0
  EXPECT_EQ(b, 0);
  EXPECT_EQ(r, 0);
}

TEST(CommonUtils, CompareVersionNumbers) {
  struct Case {
    std::string a, b;
    int expected;
  };
  // In "3.0" against "2.99.99" the major part decides, and the larger minor and revision are never
  // looked at.
  const std::vector<Case> cases = {
      {"1.10", "1.9", 1}, {"1.9", "1.10", -1}, {"2.0", "2.0.0", 0}, {"2.0.1", "2.0", 1},
      {"3.0", "2.99.99", 1}, {"1.2.3", "1.2.4", -1}, {"5.5", "5.5", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(CompareVersionNumbers(c.a, c.b), c.expected) << c.a << " vs " << c.b;

  struct Bad {
    std::string a, b, message;
  };
  // The left text is parsed first, so the second row needs a valid one there to reach the message
  // for the right text.
  const std::vector<Bad> bad = {
      {"2", "1.0", "Invalid version number: 2"},
      {"1.0", "x.y", "Invalid version number: x.y"},
      {"", "1.0", "Invalid version number: "},
  };
  for (const auto& c : bad) {
    try {
      CompareVersionNumbers(c.a, c.b);
      ADD_FAILURE() << "no exception for " << c.a << " vs " << c.b;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.message);
      // The handler would catch derived exception classes too, so the class name is compared to
      // rule them out.
      EXPECT_STREQ(e.ClassName(), "Exception");  // a plain exception
    }
  }
}

TEST(CommonUtils, ParseAPIVersion) {
  struct Case {
    std::string value;
    int major, minor, internal;
  };
  // An empty piece and a piece that is no number differ: ".9" keeps the default major 1, while
  // "x.5" sets it to 0. The blank in "5 6" separates like a dot.
  const std::vector<Case> cases = {
      {"3.0", 3, 0, 0}, {"", 1, 0, 0},          {"4", 4, 0, 0},       {"1.2.3", 1, 2, 3},
      {"1.2.3.4", 1, 2, 3}, {"2..5", 2, 0, 5},  {"x.5", 0, 5, 0},     {"5 6", 5, 6, 0},
      {"\"7\".8", 7, 8, 0}, {".9", 1, 9, 0},    {"6.", 6, 0, 0},
  };
  for (const auto& c : cases) {
    // Starts from nines so that a part missing from the value has to come from the defaults 1, 0,
    // 0 and not from what v held before.
    TAPIVersion v{9, 9, 9};
    ParseAPIVersion(c.value, v);
    EXPECT_EQ(v.Major, c.major) << c.value;
    EXPECT_EQ(v.Minor, c.minor) << c.value;
    EXPECT_EQ(v.Internal, c.internal) << c.value;
  }
}

// ---------------------------------------------------------------------------------------
// Random strings and work folders

bool InAlphabet(const std::string& s) {
  return s.find_first_not_of(CommonUtils::cRandomStringAlphabet) == std::string::npos;
}

TEST(CommonUtils, GenerateRandomString) {
  // GenerateRandomString picks an index from 0 to 31. A shorter alphabet would be read past its
  // end, and the tail of a longer one would never be drawn.
  ASSERT_EQ(CommonUtils::cRandomStringAlphabet.size(), 32u);
  std::string s = GenerateRandomString(8);
  EXPECT_EQ(s.size(), 8u);
  EXPECT_TRUE(InAlphabet(s)) << s;
  EXPECT_EQ(s.find_first_of("IO01"), std::string::npos);
  EXPECT_EQ(GenerateRandomString(0), "");
  EXPECT_EQ(GenerateRandomString(-3), "");

  // Every character of the alphabet turns up in a long draw (a miss has odds of about e^-300).
  std::string big = GenerateRandomString(10000);
  EXPECT_TRUE(InAlphabet(big));
  EXPECT_EQ(std::set<char>(big.begin(), big.end()).size(), 32u);
  // Each string carries 32 times 5, or 160, random bits, so an equal pair would point to a
  // generator that repeats itself and not to chance.
  EXPECT_NE(GenerateRandomString(32), GenerateRandomString(32));
}

TEST(CommonUtils, GenerateRandomStringFromManyThreads) {
  // Sized before the threads start and not resized afterwards, so each thread writes to its own
  // element without a lock. The results are read only after every thread has been joined.
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < results.size(); ++t)
    threads.emplace_back([&results, t] {
      for (int i = 0; i < 200; ++i) results[t] += GenerateRandomString(16);
    });
  for (auto& t : threads) t.join();
  std::set<std::string> distinct(results.begin(), results.end());
  // Each string is 200 times 16, or 3200, characters long; two equal ones would mean that two
  // threads drew the same sequence.
  EXPECT_EQ(distinct.size(), results.size());
  for (const auto& r : results) EXPECT_TRUE(InAlphabet(r));
}

// Gives each test a temporary directory of its own. Members are initialised in the order of their
// declaration, so temp_ has to stay above root_, which takes its path from it.
class WorkFolderTest : public ::testing::Test {
 protected:
  test_support::TempDir temp_{"commonutils_test_"};
  std::string root_ = temp_.Path();
};

TEST_F(WorkFolderTest, CreatesPrivateFoldersWithDistinctNames) {
  std::string a = CreateUniqueWorkFolder(root_, "job_", 10);
  // A parent that already ends in a slash must not get a second one; the prefix check below would
  // fail on a doubled slash.
  std::string b = CreateUniqueWorkFolder(root_ + "/", "job_", 10);
  EXPECT_NE(a, b);
  for (const auto& path : {a, b}) {
    // With start position 0, rfind can match only at the very beginning, which makes this a prefix
    // test.
    ASSERT_EQ(path.rfind(root_ + "/job_", 0), 0u) << path;
    // The 5 is the length of "/job_", so what is left is the random part.
    std::string tail = path.substr(root_.size() + 5);
    EXPECT_EQ(tail.size(), 10u);
    EXPECT_TRUE(InAlphabet(tail));
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

TEST_F(WorkFolderTest, FailsAfterBoundedRetriesAndOnMissingParent) {
  // Without random characters every attempt after the first meets the same name.
  std::string fixed = CreateUniqueWorkFolder(root_, "fixed", 0);
  EXPECT_EQ(fixed, root_ + "/fixed");
  try {
    CreateUniqueWorkFolder(root_, "fixed", 0);
    ADD_FAILURE() << "no exception";
  } catch (const EInOutError& e) {
    // The exception carries the errno of the last attempt, when the name was still taken.
    EXPECT_EQ(e.ErrorCode, EEXIST);
  }
  try {
    // mkdir creates one level only, so a missing parent gives ENOENT, an error that is not
    // retried.
    CreateUniqueWorkFolder(root_ + "/missing/deeper", "w", 6);
    ADD_FAILURE() << "no exception";
  } catch (const EInOutError& e) {
    EXPECT_EQ(e.ErrorCode, ENOENT);
    // The system's error text is part of the message; the English wording holds as long as no
    // other locale is set.
    EXPECT_NE(e.Message().find("No such file or directory"), std::string::npos) << e.Message();
  }
}

// ---------------------------------------------------------------------------------------
// Booleans, dates

TEST(CommonUtils, AdapterBooleans) {
  // The whole text has to match, untrimmed: a blank before or after "1" makes it false, and so
  // does "yes", although "y" is true.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Y", true},    {"y", true},   {"TRUE", true}, {"true", true}, {"TrUe", true}, {"1", true},
      {"yes", false}, {" 1", false}, {"T", false},   {"0", false},   {"", false},    {"n", false},
      {"01", false},  {"1 ", false},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(AdapterStringToBoolean(text), value) << text;
  EXPECT_EQ(AdapterBooleanToString(true), "1");
  EXPECT_EQ(AdapterBooleanToString(false), "0");
  // What is written must read back as the same value.
  EXPECT_TRUE(AdapterStringToBoolean(AdapterBooleanToString(true)));
  EXPECT_FALSE(AdapterStringToBoolean(AdapterBooleanToString(false)));
}

TEST(CommonUtils, DateTimeToUnixTimestamp) {
  EXPECT_EQ(cUnixStartDate, 25569.0);
  struct Case {
    TDateTime dt;
    int64_t expected;
  };
  // The rows with 256ths of a day hit exact halves: 86400 / 256 is 337.5, and these dates fit a
  // double without error. 43831.6 has no exact binary form, so its product may fall just beside
  // the whole second and relies on rounding. The last row is 25569 days before 1970, times 86400
  // seconds.
  const std::vector<Case> cases = {
      {25569.5, 43200},                // 1 January 1970 12:00
      {25569.0, 0},
      {43831.6, 1577888640},           // 2020-01-01 14:24
      {25569.0 + 1.0 / 256, 338},      // 337.5 s: half to even
      {25569.0 + 3.0 / 256, 1012},     // 1012.5 s: half to even
      {25569.0 - 1.0 / 256, -338},     // -337.5 s
      {25568.0, -86400},
      {0.0, -2209161600},
  };
  for (const auto& c : cases) EXPECT_EQ(DateTimeToUnixTimestamp(c.dt), c.expected) << c.dt;
}

TEST(CommonUtils, IsZeroDateTime) {
  // The limit itself, 1.0, still counts as no date, and the smallest step above it in the table
  // does not. Negative values count as no date as well.
  const std::vector<std::pair<TDateTime, bool>> cases = {
      {0.0, true}, {1.0, true}, {-3.0, true}, {0.999, true}, {1.0000001, false}, {2.0, false}, {43831.5, false},
  };
  for (const auto& [dt, zero] : cases) EXPECT_EQ(IsZeroDateTime(dt), zero) << dt;
}

TEST(CommonUtils, IncMinutes) {
  const TDateTime start = 43831.25;
  struct Case {
    int minutes;
    TDateTime added;
  };
  const std::vector<Case> cases = {{90, 1.5 / 24}, {0, 0.0}, {10, 10.0 / 1440}, {1439, 1439.0 / 1440}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(IncMinutes(c.minutes, start), start + c.added) << c.minutes;
  // The accepted minutes run from 0 to 1439, less than one day; 1440 and -1 lie just outside on
  // either side.
  for (int bad : {1440, -1, 100000}) {
    try {
      IncMinutes(bad, start);
      ADD_FAILURE() << "no exception for " << bad;
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), "Invalid argument to time encode");
    }
  }
}

TEST(CommonUtils, NotZeroDateTimeToStr) {
  EXPECT_EQ(NotZeroDateTimeToStr(0.0), "");
  EXPECT_EQ(NotZeroDateTimeToStr(1.0), "");
  // 6 January, chosen so that swapping day and month would show: the text puts the day first and
  // uses a twelve-hour clock, turning 14:05 into 02:05 PM.
  TDateTime dt = EncodeDateTime(2020, 1, 6, 14, 5, 0, 0);
  EXPECT_EQ(NotZeroDateTimeToStr(dt), "06/01/2020 02:05:00 PM");
  EXPECT_EQ(NotZeroDateTimeToStr(dt), DateTimeToStr(dt, 0));
}

// ---------------------------------------------------------------------------------------
// Lists of objects

int gLive = 0;
// Keeps the number of living instances in gLive, so 0 after a test means that nothing leaked. The
// destructor is virtual, which lets it run when a list deletes the object through a TObject
// pointer.
struct Counted : TObject {
  Counted() { ++gLive; }
  ~Counted() override { --gLive; }
};

TEST(CommonUtils, ClearAndFreeLists) {
  gLive = 0;
  std::vector<Counted*> list{new Counted, new Counted, new Counted};
  ClearList(list);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(gLive, 0);

  // FreeList takes the pointer by reference and can therefore null the caller's variable, which is
  // what lets the second call below find nothing to do.
  auto* heapList = new std::vector<Counted*>{new Counted, new Counted};
  FreeList(heapList);
  EXPECT_EQ(heapList, nullptr);
  EXPECT_EQ(gLive, 0);
  FreeList(heapList);  // none: nothing happens

  // The smart pointer owns the vector but not the objects its raw pointers lead to, so FreeList
  // has to delete those before it releases the vector.
  auto owned = std::make_unique<std::vector<Counted*>>();
  owned->push_back(new Counted);
  FreeList(owned);
  EXPECT_FALSE(owned);
  EXPECT_EQ(gLive, 0);

  // The elements are smart pointers here, so ClearList deletes nothing itself and emptying the
  // vector frees the object.
  std::vector<std::unique_ptr<Counted>> smart;
  smart.push_back(std::make_unique<Counted>());
  ClearList(smart);
  EXPECT_EQ(gLive, 0);
}

TEST(CommonUtils, FreeStrings) {
  gLive = 0;
  auto* plain = new TStringList;
  plain->AddObject("a", new Counted);
  // An entry without an object between two that have one: freeing has to get past the gap and
  // still reach the last object.
  plain->Add("no object");
  plain->AddObject("b", new Counted);
  FreeStrings(plain);
  EXPECT_EQ(plain, nullptr);
  EXPECT_EQ(gLive, 0);

  auto* owning = new TStringList(true);  // each object still freed once
  owning->AddObject("a", new Counted);
  FreeStrings(owning);
  EXPECT_EQ(gLive, 0);

  TStringList* none = nullptr;
  FreeStrings(none);
  EXPECT_EQ(none, nullptr);

  auto smart = std::make_unique<TStringList>();
  smart->AddObject("c", new Counted);
  FreeStrings(smart);
  EXPECT_FALSE(smart);
  EXPECT_EQ(gLive, 0);
}

// ---------------------------------------------------------------------------------------
// Charsets and HTML

TEST(CommonUtils, BrowserCharSetToDatabaseCharSet) {
  // Apart from case the name must match exactly, so "utf8" without its hyphen gives an empty
  // string, just as the unlisted "iso-8859-2" does.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"utf-8", "UTF8"},           {"UTF-8", "UTF8"},       {"iso-8859-1", "ISO8859_1"}, {"ISO-8859-1", "ISO8859_1"},
      {"windows-1251", "WIN1251"}, {"Windows-1252", "WIN1252"}, {"utf8", ""},          {"", ""},
      {"iso-8859-2", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(BrowserCharSetToDatabaseCharSet(in), out) << in;
}

TEST(CommonUtils, ChangeEncoding) {
  struct Case {
    std::string text, from, to, expected;
  };
  // Byte 0x80 is the euro sign in windows-1252 but a control character in iso-8859-1, so the third
  // row shows that the two charsets are kept apart. The sign takes three bytes in UTF-8.
  const std::vector<Case> cases = {
      {"\xC3\xA9t\xC3\xA9", "utf-8", "iso-8859-1", "\xE9t\xE9"},
      {"\xE9t\xE9", "iso-8859-1", "utf-8", "\xC3\xA9t\xC3\xA9"},
      {"\x80", "windows-1252", "utf-8", "\xE2\x82\xAC"},
      {"\xFF\xFE not utf-8", "UTF-8", "utf-8", "\xFF\xFE not utf-8"},  // same names: untouched
      {"plain", "utf-8", "windows-1252", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(ChangeEncoding(c.text, c.from, c.to), c.expected) << c.from << "->" << c.to;
}

TEST(CommonUtils, ReplaceLineBreaksWithBR) {
  // The row of two CRs and two LFs holds three breaks, because the CR and LF in the middle form
  // one pair.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\r\nb", "a<br>b"}, {"a\rb\nc", "a<br>b<br>c"}, {"a\n\rb", "a<br><br>b"}, {"\r\r\n\n", "<br><br><br>"},
      {"", ""},             {"none", "none"},           {"end\r\n", "end<br>"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ReplaceLineBreaksWithBR(in), out);
}

TEST(CommonUtils, HTMLEscape) {
  // The second to fifth special characters must not have the ampersand of their own escapes
  // escaped again. The last row gives its length, 6, because a string built from the plain literal
  // would stop at the zero byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain text 123", "plain text 123"},
      {"&", "&amp;"},
      {"<>", "&lt;&gt;"},
      {"\"'", "&quot;&#39;"},
      {"&amp;", "&amp;amp;"},  // escaped once more: the input is text, not markup
      {"<a href=\"x\" onclick='y'>", "&lt;a href=&quot;x&quot; onclick=&#39;y&#39;&gt;"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},  // UTF-8 bytes pass unchanged
      {"\xFF\xFE<", "\xFF\xFE&lt;"},                             // so do bytes that are not UTF-8
      {std::string("a\0b\r\n\t", 6), std::string("a\0b\r\n\t", 6)},  // control bytes too
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(HTMLEscape(in), out) << in;
}

}  // namespace
}  // namespace quarn
