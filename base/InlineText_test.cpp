/*
 * Runs one set of tests on TInlineText at two sizes, 32 and 48 bytes, mainly at lengths on both
 * sides of the point where a text moves from the object to the heap. Text makes the sample strings
 * and Lengths the sizes. After each change the result is held against a plain std::string through
 * ExpectHolds, which goes through the read accessors together. The tests share no state, so they
 * may run in any order.
 */
#include "base/InlineText.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace quarn {
namespace {

// Holds because the byte array is the sole data member and its size is a multiple of its
// alignment, which leaves no padding.
static_assert(sizeof(TInlineText<32>) == 32);
static_assert(sizeof(TInlineText<48>) == 48);
static_assert(TInlineText<32>::cInlineCapacity >= 30);
static_assert(TInlineText<48>::cInlineCapacity >= 39);
// std::vector moves its elements when it grows only if the move cannot throw; otherwise it copies
// those that can be copied.
static_assert(std::is_nothrow_move_constructible_v<TInlineText<48>>);
static_assert(std::is_nothrow_move_assignable_v<TInlineText<48>>);

// A text of `n` characters that differ from their neighbours, so that a slice copied
// from the wrong place shows.
std::string Text(size_t n, char first = 'a') {
  // The pattern repeats after 26 characters: index 25 gives 'z' and index 26 gives 'a' again.
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(first + i % 26));
  return s;
}

template <class T>
class InlineTextTest : public ::testing::Test {
 public:
  // 30 for the 32-byte text and 46 for the 48-byte one, so Lengths gives 29, 30, 31 and 32 around
  // the first boundary.
  static constexpr size_t cap = T::cInlineCapacity;
  // The lengths around the inline boundary, and far beyond it.
  static std::vector<size_t> Lengths() { return {0, 1, cap - 1, cap, cap + 1, cap + 2, 3 * cap, 1000}; }
};
using TextTypes = ::testing::Types<TInlineText<32>, TInlineText<48>>;
TYPED_TEST_SUITE(InlineTextTest, TextTypes);

// The text holds `expected` exactly, with a NUL after it.
template <class T>
void ExpectHolds(const T& t, const std::string& expected) {
  EXPECT_EQ(t.size(), expected.size());
  EXPECT_EQ(t.empty(), expected.empty());
  EXPECT_EQ(t.view(), expected);
  EXPECT_EQ(std::string_view(t), expected);
  EXPECT_EQ(t.str(), expected);
  EXPECT_EQ(t.data(), t.c_str());
  // In a full 32-byte text this is byte 30, next to the length in byte 31.
  EXPECT_EQ(t.c_str()[expected.size()], '\0');
  EXPECT_EQ(std::memcmp(t.data(), expected.data(), expected.size()), 0);
}

TYPED_TEST(InlineTextTest, EmptyByDefault) {
  TypeParam t;
  ExpectHolds(t, "");
  EXPECT_STREQ(t.c_str(), "");
}

TYPED_TEST(InlineTextTest, AssignsEveryLengthAroundTheBoundary) {
  for (size_t n : TestFixture::Lengths()) {
    SCOPED_TRACE(n);
    const std::string s = Text(n);
    TypeParam fromView(s);
    ExpectHolds(fromView, s);
    EXPECT_STREQ(fromView.c_str(), s.c_str());
    TypeParam fromString;
    fromString = s;
    ExpectHolds(fromString, s);
    TypeParam fromChars;
    fromChars = s.c_str();
    ExpectHolds(fromChars, s);
  }
}

TYPED_TEST(InlineTextTest, KeepsEmbeddedNuls) {
  for (size_t n : {size_t(3), TestFixture::cap, TestFixture::cap + 1, size_t(200)}) {
    SCOPED_TRACE(n);
    std::string s = Text(n);
    // A length taken by strlen would come out as 1 here, whatever n is.
    s[1] = '\0';
    s[n - 1] = '\0';
    TypeParam t(s);
    ExpectHolds(t, s);
    EXPECT_NE(t, Text(n));
  }
}

TYPED_TEST(InlineTextTest, ReassignsBetweenAnyTwoLengths) {
  // Inline to heap, heap to inline, heap to a shorter or longer heap text.
  for (size_t from : TestFixture::Lengths()) {
    for (size_t to : TestFixture::Lengths()) {
      SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
      TypeParam t(Text(from, 'A'));
      // The pair decides the path: 1000 to 90 reuses the buffer, 31 to 32 needs a new one, 1000 to
      // 30 moves into the object and frees the buffer.
      t = Text(to, 'a');
      ExpectHolds(t, Text(to, 'a'));
      // And back, through a copy and a move.
      TypeParam other(Text(from, 'A'));
      t = other;
      ExpectHolds(t, Text(from, 'A'));
      t = TypeParam(Text(to, 'b'));
      ExpectHolds(t, Text(to, 'b'));
    }
  }
}

TYPED_TEST(InlineTextTest, AssignsAPartOfItself) {
  for (size_t n : TestFixture::Lengths()) {
    // substr(1) of an empty view would throw, and n - 1 would wrap.
    if (n < 2) continue;
    SCOPED_TRACE(n);
    const std::string s = Text(n);
    TypeParam tail(s);
    // The source lies in the storage being written. From 31 to 30 characters the text leaves the
    // heap, so the old buffer must outlive the copy; from 30 to 29 the bytes shift by one within
    // the object.
    tail = tail.view().substr(1);
    ExpectHolds(tail, s.substr(1));
    TypeParam head(s);
    head = head.view().substr(0, n - 1);
    ExpectHolds(head, s.substr(0, n - 1));
    TypeParam whole(s);
    whole = whole.view();
    ExpectHolds(whole, s);
  }
}

TYPED_TEST(InlineTextTest, SelfAssignmentKeepsTheText) {
  for (size_t n : TestFixture::Lengths()) {
    SCOPED_TRACE(n);
    TypeParam t(Text(n));
    TypeParam& same = t;
    t = same;
    ExpectHolds(t, Text(n));
    // Without the check for the same object, the move would free its own buffer and end empty.
    t = std::move(same);
    ExpectHolds(t, Text(n));
  }
}

TYPED_TEST(InlineTextTest, CopiesAreIndependent) {
  for (size_t n : TestFixture::Lengths()) {
    SCOPED_TRACE(n);
    TypeParam source(Text(n));
    TypeParam copied(source);
    TypeParam assigned(Text(7, 'X'));
    assigned = source;
    // At n = 1000 this overwrites the source's buffer in place, so a copy that shared it would
    // show the new letters.
    source = Text(TestFixture::cap + 5, 'Q');
    ExpectHolds(copied, Text(n));
    ExpectHolds(assigned, Text(n));
    copied.clear();
    ExpectHolds(assigned, Text(n));
    ExpectHolds(source, Text(TestFixture::cap + 5, 'Q'));
  }
}

TYPED_TEST(InlineTextTest, MovesLeaveTheSourceEmptyAndUsable) {
  for (size_t n : TestFixture::Lengths()) {
    // With cap + 1 the target owns a heap buffer that the move must free before taking over the
    // source's bytes.
    for (size_t target : {size_t(0), TestFixture::cap + 1}) {
      SCOPED_TRACE(std::to_string(n) + " over " + std::to_string(target));
      TypeParam source(Text(n));
      TypeParam constructed(std::move(source));
      ExpectHolds(constructed, Text(n));
      ExpectHolds(source, "");
      TypeParam assigned(Text(target, 'Z'));
      assigned = std::move(constructed);
      ExpectHolds(assigned, Text(n));
      ExpectHolds(constructed, "");
      constructed = Text(n + 3, 'k');
      ExpectHolds(constructed, Text(n + 3, 'k'));
      ExpectHolds(assigned, Text(n));
    }
  }
}

TYPED_TEST(InlineTextTest, AppendsAcrossTheBoundary) {
  // Slices of several sizes, appended one after the other, give the text of std::string.
  for (size_t slice : {size_t(1), size_t(5), TestFixture::cap, TestFixture::cap + 3}) {
    SCOPED_TRACE(slice);
    TypeParam t;
    std::string expected;
    // Slices of 5 fill the 32-byte text exactly at 30; the next makes 35 and allocates max(35, 45)
    // = 45, and the one reaching 50 allocates 67.
    for (int k = 0; k < 12; ++k) {
      const std::string p = Text(slice, static_cast<char>('a' + k));
      t.append(p);
      expected += p;
      ExpectHolds(t, expected);
    }
    // A part of itself.
    t.append(t.view().substr(0, 4));
    expected += expected.substr(0, 4);
    ExpectHolds(t, expected);
  }
  // Gives "abcdabcd", unlike Text(8); the length byte may change only after the copy.
  TypeParam inlineSelf(Text(4));
  inlineSelf.append(inlineSelf.view());
  ExpectHolds(inlineSelf, Text(4) + Text(4));
}

TYPED_TEST(InlineTextTest, ClearFreesAndEmpties) {
  for (size_t n : TestFixture::Lengths()) {
    SCOPED_TRACE(n);
    TypeParam t(Text(n));
    t.clear();
    ExpectHolds(t, "");
    // Works only if clear also dropped the heap mark; otherwise the assignment could write into
    // the freed buffer.
    t = Text(n, 'm');
    ExpectHolds(t, Text(n, 'm'));
  }
}

TYPED_TEST(InlineTextTest, ComparesWithTextsOfEveryKind) {
  struct TCase {
    std::string A, B;
    bool Equal;
  };
  const size_t cap = TestFixture::cap;
  // Text(cap) + "z" has the length of Text(cap + 1) and differs in the last character alone ('e'
  // against 'z' at 31). The texts with a NUL inside need their length given, or they would end at
  // "a".
  const std::vector<TCase> cases = {
      {"", "", true},
      {"", "a", false},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {Text(cap), Text(cap), true},
      {Text(cap), Text(cap + 1), false},
      {Text(cap + 1), Text(cap + 1), true},
      {Text(cap + 1), Text(cap) + "z", false},
      {Text(300), Text(300), true},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
      {std::string("a\0b", 3), std::string("a\0b", 3), true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.A + " vs " + c.B);
    const TypeParam a(c.A);
    EXPECT_EQ(a == std::string_view(c.B), c.Equal);
    EXPECT_EQ(a == c.B, c.Equal);
    // The class declares == with the text on the left; C++20 derives this reversed form and !=
    // from it.
    EXPECT_EQ(c.B == a, c.Equal);
    EXPECT_EQ(a != c.B, !c.Equal);
    EXPECT_EQ(a == TypeParam(c.B), c.Equal);
    // A C string ends at its first NUL, so "a\0b" would compare as "a" and miss its equal.
    if (c.B.find('\0') == std::string::npos && c.A.find('\0') == std::string::npos) {
      EXPECT_EQ(a == c.B.c_str(), c.Equal);
      EXPECT_EQ(c.B.c_str() == a, c.Equal);
    }
  }
}

TYPED_TEST(InlineTextTest, PrintsItsText) {
  for (size_t n : {size_t(3), TestFixture::cap + 4}) {
    std::ostringstream out;
    out << '[' << TypeParam(Text(n)) << ']';
    EXPECT_EQ(out.str(), "[" + Text(n) + "]");
  }
}

}  // namespace
}  // namespace quarn
