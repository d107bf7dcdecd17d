// The composed form of names, the characters a name may not hide, and the visible form of
// text an answer repeats: tables of hostile and ordinary cases.
#include "base/UnicodeText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarn {
namespace {

TEST(UnicodeText, TheComposedFormMakesTwoSpellingsOne) {
  struct TCase {
    std::string Given, Composed;
  };
  const std::vector<TCase> cases = {
      {"", ""},
      {"plain ASCII", "plain ASCII"},
      {"Cafe\xCC\x81", "Caf\xC3\xA9"},                            // e + combining acute
      {"Caf\xC3\xA9", "Caf\xC3\xA9"},                             // already composed
      {"A\xCC\x8A", "\xC3\x85"},                                  // A + combining ring
      {"\xE2\x84\xAB", "\xC3\x85"},                               // the Angstrom sign
      {"\xE2\x84\xA6", "\xCE\xA9"},                               // the Ohm sign
      {"o\xCC\x88\xCC\x81", "\xC3\xB6\xCC\x81"},                  // two marks: the first composes
      {"\xE1\x84\x80\xE1\x85\xA1", "\xEA\xB0\x80"},               // Hangul jamo
      {"e\xCC\x81\xCC\xA3", "\xE1\xBA\xB9\xCC\x81"},              // marks put in canonical order
      {"\xEF\xAC\x81", "\xEF\xAC\x81"},                           // a compatibility ligature stays
  };
  for (const TCase& c : cases) EXPECT_EQ(ComposedForm(c.Given), c.Composed) << c.Given;
}

TEST(UnicodeText, InvisibleAndDirectionCharactersAreFound) {
  struct TCase {
    std::string Text;
    size_t At;
  };
  const std::vector<TCase> cases = {
      {"plain", std::string::npos},
      {"\xC3\xA9t\xC3\xA9 \xE2\x80\x94 \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", std::string::npos},  // letters, dash, Hebrew
      {"nbsp\xC2\xA0x", std::string::npos},
      {"a\xE2\x80\xAE" "b", 1},   // right-to-left override
      {"a\xE2\x80\xAA" "b", 1},   // left-to-right embedding
      {"a\xE2\x80\xAC" "b", 1},   // pop directional formatting
      {"a\xE2\x81\xA6" "b", 1},   // left-to-right isolate
      {"a\xE2\x81\xA9" "b", 1},   // pop directional isolate
      {"a\xE2\x80\x8E" "b", 1},   // left-to-right mark
      {"a\xE2\x80\x8F" "b", 1},   // right-to-left mark
      {"a\xD8\x9C" "b", 1},       // Arabic letter mark
      {"a\xE2\x80\x8B" "b", 1},   // zero-width space
      {"a\xE2\x80\x8C" "b", 1},   // zero-width non-joiner
      {"a\xE2\x80\x8D" "b", 1},   // zero-width joiner
      {"a\xE2\x81\xA0" "b", 1},   // word joiner
      {"\xEF\xBB\xBF" "a", 0},    // byte-order mark
      {"a\xC2\xAD" "b", 1},       // soft hyphen
      {"a\xCD\x8F" "b", 1},       // combining grapheme joiner
      {"a\xE1\x85\x9F" "b", 1},   // Hangul choseong filler
      {"ab\xF3\xA0\x80\x81", 2},  // language tag
  };
  for (const TCase& c : cases) EXPECT_EQ(FirstInvisibleOrDirectionCharacter(c.Text), c.At) << c.Text;
  EXPECT_TRUE(IsInvisibleOrDirectionCharacter(0x202E));
  EXPECT_FALSE(IsInvisibleOrDirectionCharacter(U'A'));
  EXPECT_FALSE(IsInvisibleOrDirectionCharacter(0x00E9));
}

TEST(UnicodeText, WhatNoDocumentMayCarryIsWrittenOut) {
  struct TCase {
    std::string Given, Shown;
  };
  const std::vector<TCase> cases = {
      {"", ""},
      {"plain text", "plain text"},
      {"tab\tCR\rLF\n", "tab\tCR\rLF\n"},
      {"found \"\x1A\"", "found \"\\x1A\""},
      {std::string("zero\0byte", 9), "zero\\x00byte"},
      {"\x01\x1F", "\\x01\\x1F"},
      {"del\x7F", "del\x7F"},
      {"bad\xFF", "bad\\xFF"},
      {"cut\xC3", "cut\\xC3"},
      {"overlong\xC0\xAF", "overlong\\xC0\\xAF"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
  };
  for (const TCase& c : cases) EXPECT_EQ(VisibleText(c.Given), c.Shown) << c.Given;
  // For a form that escapes control characters itself: only the bytes that are no UTF-8.
  EXPECT_EQ(VisibleText("\x01 bad\xFF\x1A", false), "\x01 bad\\xFF\x1A");
}

TEST(UnicodeText, TextsMadeOfDotsAndBlanksAreFound) {
  for (const char* text : {" ", "  ", ". ", " .", " .. ", "\xC2\xA0", ".\xC2\xA0", "\xE3\x80\x80",
                           "\xE2\x80\x83", "\t", " \xE2\x80\xAF"})
    EXPECT_TRUE(IsMadeOfDotsAndBlanks(text)) << text;
  // Dots alone are no blank name ("." and ".." are refused apart).
  for (const char* text : {"", ".", "..", "...", "a", " a ", ".a", "v1.2", "\xC3\xA9", ". x", "\xFF"})
    EXPECT_FALSE(IsMadeOfDotsAndBlanks(text)) << text;
}

TEST(UnicodeText, CharactersXMLCannotCarryAreFound) {
  const std::vector<std::pair<std::string, size_t>> cases = {
      {"plain text", std::string::npos},
      {"tab\tCR\rLF\n", std::string::npos},
      {"\xC3\xA9\xEF\xBF\xBD\xF0\x9F\x98\x80", std::string::npos},  // é, U+FFFD, an emoji
      {"\xEF\xB7\x90", std::string::npos},                          // U+FDD0: XML carries it
      {"ab\xEF\xBF\xBF", 2},                                        // U+FFFF
      {"\xEF\xBF\xBE", 0},                                          // U+FFFE
      {"x\x01", 1},
      {"x\x1F", 1},
      {"\x7F", std::string::npos},                                    // DEL: XML 1.0 carries it
      {"a\xFF", 1},                                                  // no UTF-8
      {"\xED\xA0\x80", 0},                                          // a surrogate
  };
  for (const auto& [text, at] : cases) EXPECT_EQ(FirstCharacterXMLCannotCarry(text), at) << text;
}

TEST(UnicodeText, NameCharactersThatShowNothingOfTheirOwnAreFound) {
  for (const char* text : {"\xEF\xBF\xB9", "a\xEF\xBF\xBA", "\xEE\x80\x80", "\xF3\xB0\x80\x80",
                           "\xEF\xB7\x90", "\xF0\x9F\xBF\xBE", "\xD8\x80", "\xCD\xB8"})
    EXPECT_NE(FirstRefusedNameCharacter(text), std::string::npos) << text;
  for (const char* text : {"Abc", "\xC3\xA9t\xC3\xA9", "\xE4\xB8\xAD\xE6\x96\x87", "a\xCC\x81", "x-1.2"})
    EXPECT_EQ(FirstRefusedNameCharacter(text), std::string::npos) << text;
  EXPECT_TRUE(StartsWithCombiningMark("\xCC\x81"));
  EXPECT_TRUE(StartsWithCombiningMark("\xCC\x81" "a"));
  EXPECT_FALSE(StartsWithCombiningMark("a\xCC\x81"));
  EXPECT_FALSE(StartsWithCombiningMark(""));
}

TEST(UnicodeText, ANameMustShowACharacterOtherThanADot) {
  // Dots, look-alike dots (fullwidth, one- and two-dot leaders, the ellipsis, the small full
  // stop), blanks and marks alone show no name.
  for (const char* text : {"", ".", "...", "\xEF\xBC\x8E\xEF\xBC\x8E", "\xE2\x80\xA4\xE2\x80\xA4", "\xE2\x80\xA5",
                           "\xE2\x80\xA6", "\xEF\xB9\x92", "\xCC\x81", " . ", "\xC2\xA0"})
    EXPECT_FALSE(HasVisibleCharacterOtherThanDots(text)) << text;
  for (const char* text : {"a", ".a", "1", "-", "_", "\xE3\x80\x82", "\xC3\xA9", "\xE4\xB8\xAD", "\xE2\x82\xAC"})
    EXPECT_TRUE(HasVisibleCharacterOtherThanDots(text)) << text;
}

TEST(UnicodeText, BlanksAtTheEndsOfATextAreFound) {
  for (const char* text : {" a", "a ", "\ta", "a\xC2\xA0", "\xE3\x80\x80" "a", " "})
    EXPECT_TRUE(HasBlankAtEnds(text)) << text;
  for (const char* text : {"", "a", "a b", "\xC3\xA9", "a\xCC\x81"}) EXPECT_FALSE(HasBlankAtEnds(text)) << text;
}

}  // namespace
}  // namespace quarn
