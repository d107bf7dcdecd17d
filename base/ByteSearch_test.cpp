#include "base/ByteSearch.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace quarn::bytesearch {
namespace {

constexpr TByteClass<1> kBlanks{{{0, ' '}}};
constexpr TByteClass<6> kNameChars{{{'a', 'z'}, {'A', 'Z'}, {'0', ':'}, {'-', '.'}, {'_', '_'}, {128, 255}}};
constexpr TByteClass<4> kTextStops{{{'<', '<'}, {'&', '&'}, {'\r', '\r'}, {'\n', '\n'}}};
constexpr TByteClass<3> kStringStops{{{'"', '"'}, {'\\', '\\'}, {0, 0x1F}}};
constexpr TByteClass<2> kEdges{{{0, 0}, {255, 255}}};

// Texts whose bytes come from a small alphabet that holds members and non-members of every
// class above, at every length around the vector width, with the interesting byte at every
// place (and the text read from every start).
std::vector<std::string> Texts() {
  const std::string alphabet = std::string("aZ09:-._ \t\r\n<&\"\\\x01\x7F\x80\xFF@[`{/;", 27) + std::string(1, '\0');
  std::mt19937 random(20261215);
  std::vector<std::string> texts;
  for (size_t length = 0; length <= 80; ++length)
    for (int round = 0; round < 6; ++round) {
      std::string t(length, 'x');
      // Mostly one byte repeated, with a few others: runs as the readers meet them.
      const char fill = alphabet[random() % alphabet.size()];
      for (char& c : t) c = random() % 8 ? fill : alphabet[random() % alphabet.size()];
      texts.push_back(t);
    }
  return texts;
}

template <auto AClass>
void ExpectClassSearchesAsPortable(const char* AName) {
  for (const std::string& t : Texts())
    for (size_t from = 0; from <= t.size(); ++from) {
      ASSERT_EQ((FindIn<AClass>(t.data(), from, t.size())), (FindInPortable<AClass>(t.data(), from, t.size())))
          << AName << " in " << testing::PrintToString(t) << " from " << from;
      ASSERT_EQ((FindNotIn<AClass>(t.data(), from, t.size())), (FindNotInPortable<AClass>(t.data(), from, t.size())))
          << AName << " not in " << testing::PrintToString(t) << " from " << from;
    }
}

TEST(ByteSearch, EveryClassSearchAnswersAsItsPortableForm) {
  ExpectClassSearchesAsPortable<kBlanks>("blanks");
  ExpectClassSearchesAsPortable<kNameChars>("name characters");
  ExpectClassSearchesAsPortable<kTextStops>("text stops");
  ExpectClassSearchesAsPortable<kStringStops>("string stops");
  ExpectClassSearchesAsPortable<kEdges>("0 and 255");
}

TEST(ByteSearch, ClassesHoldTheirRangesOnly) {
  struct TCase {
    unsigned char Byte;
    bool Blank, Name, StringStop;
  };
  const TCase cases[] = {
      {0, true, false, true},      {' ', true, false, false},  {'!', false, false, false}, {'-', false, true, false},
      {'/', false, false, false},  {':', false, true, false},  {';', false, false, false}, {'@', false, false, false},
      {'[', false, false, false},  {'_', false, true, false},  {'`', false, false, false}, {'{', false, false, false},
      {0x7F, false, false, false}, {0x80, false, true, false}, {0xFF, false, true, false}, {0x1F, true, false, true},
      {'"', false, false, true},   {'\\', false, false, true},
  };
  for (const TCase& c : cases) {
    const char s[1] = {static_cast<char>(c.Byte)};
    EXPECT_EQ(FindIn<kBlanks>(s, 0, 1) == 0, c.Blank) << int(c.Byte);
    EXPECT_EQ(FindIn<kNameChars>(s, 0, 1) == 0, c.Name) << int(c.Byte);
    EXPECT_EQ(FindIn<kStringStops>(s, 0, 1) == 0, c.StringStop) << int(c.Byte);
  }
}

TEST(ByteSearch, FindByteAnswersTheFirstOrTheLength) {
  for (const std::string& t : Texts())
    for (size_t from = 0; from <= t.size(); ++from) {
      const size_t found = t.find('<', from);
      ASSERT_EQ(FindByte(t.data(), from, t.size(), '<'), found == std::string::npos ? t.size() : found)
          << testing::PrintToString(t) << " from " << from;
    }
}

TEST(ByteSearch, FindTextAnswersAsStringFind) {
  std::mt19937 random(7);
  const std::string words[] = {"a", "ab", "Se", "Session", "<SessionHandle", "aaaa", "\xFF\x80", "x"};
  for (const std::string& w : words)
    for (size_t length = 0; length <= 200; length += 1 + length / 8)
      for (int round = 0; round < 4; ++round) {
        // Texts of pieces of the word, so that near misses stand everywhere.
        std::string t;
        while (t.size() < length) {
          const size_t k = random() % (w.size() + 2);
          t += k <= w.size() ? w.substr(0, k) : std::string(1, "xyz\n"[random() % 4]);
        }
        t.resize(length);
        if (round == 3 && length >= w.size()) t.replace(length - w.size(), w.size(), w);  // at the very end
        for (size_t from = 0; from <= t.size(); ++from)
          ASSERT_EQ(FindText(t.data(), from, t.size(), w), t.find(w, from))
              << testing::PrintToString(w) << " in " << testing::PrintToString(t) << " from " << from;
      }
}

TEST(ByteSearch, AWordWithItsCaseIgnoredAndASecondWordAreFoundFirstWhereEitherStands) {
  // A name beginning "sess" in any case, or an escape "\u", as the JSON walk looks for them.
  const std::array<TWordEnds, 2> ends{TWordEnds{'s', 's', 3, true}, TWordEnds{'\\', 'u', 1}};
  auto confirmFolded = [](const std::string& t) {
    return [&t](size_t at) {
      if (t[at] == '\\') return true;
      std::string word = t.substr(at, 4);
      for (char& c : word) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c);
      return word == "sess";
    };
  };
  std::mt19937 random(11);
  const std::string pieces[] = {"sess", "SESS", "SeSs", "s", "S", "\\u", "\\", "u", "ss", "S3S5", "sS", "x", "\x13", "3"};
  for (size_t length = 0; length <= 160; ++length)
    for (int round = 0; round < 4; ++round) {
      std::string t;
      while (t.size() < length) t += pieces[random() % std::size(pieces)];
      t.resize(length);
      const auto confirm = confirmFolded(t);
      for (size_t from = 0; from <= t.size(); ++from) {
        const size_t fast = FindWord(ends, t.data(), from, t.size(), confirm);
        ASSERT_EQ(fast, FindWordPortable(ends, t.data(), from, t.size(), confirm)) << testing::PrintToString(t) << " from " << from;
        // And what that is: the first place of either.
        size_t expected = cNowhere;
        for (size_t at = from; at < t.size() && expected == cNowhere; ++at)
          if ((at + 3 < t.size() && confirm(at) && t[at] != '\\') || (t[at] == '\\' && at + 1 < t.size() && t[at + 1] == 'u'))
            expected = at;
        ASSERT_EQ(fast, expected) << testing::PrintToString(t) << " from " << from;
      }
    }
}

// The wide searches (32 and 64 places at a time where the processor has the wider vectors)
// answer as the portable ones: each byte of a class's edges and of its neighbours, alone in a
// text of every length up to 100, at every place, searched from every start before it (so
// at every offset around the 16 and 32 byte blocks); then random texts of a fixed seed.
TEST(ByteSearch, WideClassSearchAnswersAsItsPortableForm) {
  RecordProperty("WideVectors", HasWideVectors() ? "yes" : "no");
  const unsigned char bytes[] = {0, 1, 0x1F, 0x20, '!', '"', '#', '-', '.', '/', ':', ';', 'Z', '[', '\\', ']', 'z', 0x7F, 0x80, 0xFE, 0xFF};
  for (size_t length = 0; length <= 100; ++length)
    for (size_t at = 0; at < length; ++at)
      for (const unsigned char b : bytes) {
        std::string t(length, 'x');
        t[at] = static_cast<char>(b);
        for (size_t from = 0; from <= at + 1 && from <= length; ++from) {
          ASSERT_EQ(FindInWide<kStringStops>(t.data(), from, length), FindInPortable<kStringStops>(t.data(), from, length))
              << "byte " << int(b) << " at " << at << " of " << length << " from " << from;
          ASSERT_EQ(FindInWide<kEdges>(t.data(), from, length), FindInPortable<kEdges>(t.data(), from, length))
              << "byte " << int(b) << " at " << at << " of " << length << " from " << from;
          ASSERT_EQ(FindInWide<kNameChars>(t.data(), from, length), FindInPortable<kNameChars>(t.data(), from, length))
              << "byte " << int(b) << " at " << at << " of " << length << " from " << from;
        }
      }
  std::mt19937 random(20261217);
  size_t found = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string t(random() % 300, 'a');
    // Stops seldom, as in a string's text.
    for (char& c : t) c = random() % 64 ? static_cast<char>(' ' + random() % 95) : static_cast<char>(random() % 256);
    for (size_t from = 0; from <= t.size(); from += 1 + random() % 40) {
      const size_t expected = FindInPortable<kStringStops>(t.data(), from, t.size());
      ASSERT_EQ(FindInWide<kStringStops>(t.data(), from, t.size()), expected) << testing::PrintToString(t) << " from " << from;
      found += expected < t.size();
    }
  }
  EXPECT_GT(found, 1000u);
  for (const std::string& t : Texts())
    for (size_t from = 0; from <= t.size(); ++from) {
      ASSERT_EQ(FindInWide<kTextStops>(t.data(), from, t.size()), FindInPortable<kTextStops>(t.data(), from, t.size()))
          << testing::PrintToString(t) << " from " << from;
      ASSERT_EQ(FindInWide<kNameChars>(t.data(), from, t.size()), FindInPortable<kNameChars>(t.data(), from, t.size()))
          << testing::PrintToString(t) << " from " << from;
      ASSERT_EQ(FindInWide<kBlanks>(t.data(), from, t.size()), FindInPortable<kBlanks>(t.data(), from, t.size()))
          << testing::PrintToString(t) << " from " << from;
    }
}

// The JSON walk's look for a name's start in any case, or an escape: the wide search answers
// and asks as the portable one with a piece of the word at every place of texts of every
// length up to 200 (three blocks of 64), from every start, and on random texts.
TEST(ByteSearch, WideWordSearchAnswersAsItsPortableForm) {
  const std::array<TWordEnds, 2> ends{TWordEnds{'s', 'n', 6, true}, TWordEnds{'\\', 'u', 1}};
  auto confirmIn = [](const std::string& t) {
    return [&t](size_t at) {
      if (t[at] == '\\') return at + 1 < t.size() && t[at + 1] == 'u';
      std::string word = t.substr(at, 7);
      for (char& c : word) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c);
      return word == "session";
    };
  };
  const std::string pieces[] = {"Session", "SESSION", "sessioN", "sessiox", "s     n", "\\u", "\\", "S", "n"};
  for (const std::string& piece : pieces)
    for (size_t length = 0; length <= 200; ++length)
      for (size_t at = 0; at + piece.size() <= length; ++at) {
        std::string t(length, '.');
        t.replace(at, piece.size(), piece);
        const auto confirm = confirmIn(t);
        for (size_t from : {size_t{0}, at > 0 ? at - 1 : 0, at, at + 1, length}) {
          if (from > length) continue;
          ASSERT_EQ(FindWordWide(ends, t.data(), from, length, confirm), FindWordPortable(ends, t.data(), from, length, confirm))
              << testing::PrintToString(t) << " from " << from;
        }
      }
  std::mt19937 random(20261218);
  const std::string fuzz[] = {"session", "Sess", "ion", "\\u00", "\\", "u", "s", "N", "x", "\"", "{", "SessionID"};
  size_t found = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string t;
    const size_t length = random() % 400;
    while (t.size() < length) t += random() % 6 ? std::string(1 + random() % 40, 'q') : fuzz[random() % std::size(fuzz)];
    t.resize(length);
    const auto confirm = confirmIn(t);
    for (size_t from = 0; from <= t.size(); from += 1 + random() % 50) {
      const size_t expected = FindWordPortable(ends, t.data(), from, t.size(), confirm);
      ASSERT_EQ(FindWordWide(ends, t.data(), from, t.size(), confirm), expected) << testing::PrintToString(t) << " from " << from;
      found += expected != cNowhere;
    }
  }
  EXPECT_GT(found, 1000u);
}

TEST(ByteSearch, AWordIsConfirmedOnlyWhereItsTwoBytesStand) {
  // Bytes that become the letters looked for once their 0x20 bit is set, but are none of
  // their cases ('@' | 0x20 is '`'; 'S' and 's' only match 's').
  std::string t(100, '@');
  t[70] = 'S';
  t[73] = 'S';
  const std::array<TWordEnds, 1> ends{TWordEnds{'s', 's', 3, true}};
  std::vector<size_t> asked;
  const size_t found = FindWord(ends, t.data(), 0, t.size(), [&](size_t at) {
    asked.push_back(at);
    return true;
  });
  EXPECT_EQ(found, 70u);
  EXPECT_EQ(asked, std::vector<size_t>{70});
}

}  // namespace
}  // namespace quarn::bytesearch
