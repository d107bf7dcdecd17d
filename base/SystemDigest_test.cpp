/*
 * Checks the digest, HMAC, Base64, comparison and random helpers, mostly against tables of
 * published inputs and results. The tables are walked in loops, with the input or case number
 * added to the failure text so that a failing row can be found. Where an output parameter is
 * involved it starts with stale content, to prove that the call replaces or clears it. The random
 * test can only check size and spread, since the bytes themselves are unpredictable.
 */
#include "base/SystemDigest.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/SystemExt.h"

namespace quarn {
namespace {

std::string Repeat(char C, size_t N) { return std::string(N, C); }

// Turns pairs of hex digits into raw bytes, so "0aff" gives two bytes. A lone last digit is
// ignored, and std::stoi throws if a pair does not start with a hex digit.
std::string FromHex(std::string_view Hex) {
  std::string out;
  for (size_t i = 0; i + 1 < Hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(Hex.substr(i, 2)), nullptr, 16)));
  return out;
}

struct TDigestCase {
  std::string Input;
  std::string Hex;
};

// The test suite of the MD5 definition.
const std::vector<TDigestCase> cMD5Cases = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(SystemDigest, MD5KnownVectorsInEveryForm) {
  for (const auto& c : cMD5Cases) {
    SCOPED_TRACE(c.Input);
    EXPECT_EQ(MD5HexLower(c.Input), c.Hex);
    std::string upper = c.Hex;
    // std::toupper is undefined for negative values, hence the step through unsigned char.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(MD5HexUpper(c.Input), upper);
    const TMD5Digest d = MD5Digest(c.Input);
    // Compares the raw 16 bytes too, so a fault in the hex conversion cannot hide one in the
    // digest.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.data()), d.size()), FromHex(c.Hex));
  }
}

TEST(SystemDigest, MD5StreamedInTwoPiecesAtEveryOffsetMatchesOneShot) {
  const std::string& text = cMD5Cases.back().Input;
  // The text has 80 characters, so there are 81 cuts. The first and last leave one piece empty,
  // and the others fall on both sides of MD5's 64-byte block boundary.
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    TMD5Context ctx;
    ctx.Update(text.substr(0, cut));
    ctx.Update(text.data() + cut, text.size() - cut);
    EXPECT_EQ(BytesToHex(ctx.Final()), cMD5Cases.back().Hex) << "cut at " << cut;
  }
}

TEST(SystemDigest, MD5ContextRestartsCopiesAndRefusesUseAfterFinal) {
  TMD5Context ctx;
  ctx.Update("message ");
  // Copied after "message " has gone in. Both contexts then receive "digest" on their own and must
  // reach the same result, which fails if they share state.
  TMD5Context copy(ctx);
  ctx.Update("digest");
  copy.Update("digest");
  EXPECT_EQ(BytesToHex(ctx.Final()), "f96b697d7cb7938d525a2f31aaf161d0");
  EXPECT_EQ(BytesToHex(copy.Final()), "f96b697d7cb7938d525a2f31aaf161d0");
  EXPECT_THROW(ctx.Final(), Exception);
  EXPECT_THROW(ctx.Update("x"), Exception);
  // Init is the way back from the finished state; the digest of "abc" shows that nothing of the
  // earlier text remains.
  ctx.Init();
  ctx.Update("abc");
  EXPECT_EQ(BytesToHex(ctx.Final(), true), "900150983CD24FB0D6963F7D28E17F72");
}

struct THMACCase {
  std::string Key;
  std::string Data;
  std::string Hex;
};

// The HMAC-SHA1 test cases of RFC 2202.
TEST(SystemDigest, HMACSHA1KnownVectors) {
  // The 80-byte keys are longer than SHA-1's 64-byte block, which makes HMAC hash the key first;
  // the shorter keys take the direct path.
  const std::vector<THMACCase> cases = {
      {Repeat('\x0b', 20), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {Repeat('\xaa', 20), Repeat('\xdd', 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {FromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Repeat('\xcd', 50),
       "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {Repeat('\x0c', 20), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {Repeat('\xaa', 80), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {Repeat('\xaa', 80), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(BytesToHex(HMACSHA1(cases[i].Key, cases[i].Data)), cases[i].Hex) << "case " << i + 1;
  // An empty key is a key like any other, not "no key".
  EXPECT_EQ(BytesToHex(HMACSHA1("", "")), "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d");
}

// The Base64 test vectors of RFC 4648, both ways.
TEST(SystemDigest, Base64KnownVectorsRoundTrip) {
  // The explicit lengths keep zero bytes in the strings. The bytes fb ff bf split into 62, 63, 62,
  // 63 and so reach both "+" and "/".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\xfb\xff\xbf", 3), "+/+/"}, {std::string("\0\0", 2), "AAA="}};
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(Base64Encode(plain), text);
    std::string back = "stale";
    EXPECT_TRUE(Base64Decode(text, back)) << text;
    EXPECT_EQ(back, plain);
  }
  std::string all;
  // Covers every byte value; 256 bytes leave one over after 85 groups of three, so the text ends
  // in "==".
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string back;
  EXPECT_TRUE(Base64Decode(Base64Encode(all), back));
  EXPECT_EQ(back, all);
}

TEST(SystemDigest, Base64DecodeRefusesMalformedText) {
  // Covers wrong lengths, misplaced or excess padding, white space, the URL-style "-" and "_", and
  // a zero or non-ASCII byte. "Zh==" and "Zm9=" fail because the bits that padding leaves unused
  // are not zero; "Zg==Zg==" has padding before the last group.
  const std::vector<std::string> bad = {"Zg",   "Zg=",  "Zm9",      "Zh==",      "Zm9=",     "Z===",     "====",
                                        "=Zg=", "Zg=a", "Zm9v\n",   " Zm9v",     "Zm-v",     "Zm_v",     "Zg==Zg==",
                                        "Zm8=Zm9v", "Zm9v====", std::string("Zm\0v", 4), "Zm9\xc3"};
  for (const auto& text : bad) {
    std::string out = "stale";
    EXPECT_FALSE(Base64Decode(text, out)) << text;
    EXPECT_TRUE(out.empty()) << text;
  }
}

TEST(SystemDigest, ConstantTimeEqualsComparesLengthAndEveryByte) {
  // Differences in the first and the last byte are both tried, and the strings with an embedded
  // zero show that comparison does not stop there. Only the answers are checked, not the time
  // taken.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"", "", true},          {"abc", "abc", true},   {"abc", "abd", false}, {"abc", "bbc", false},
      {"abc", "ab", false},    {"", "a", false},        {std::string("a\0b", 3), std::string("a\0c", 3), false},
      {std::string("a\0b", 3), std::string("a\0b", 3), true}};
  for (const auto& [a, b, equal] : cases) EXPECT_EQ(ConstantTimeEquals(a, b), equal) << a << " / " << b;
}

TEST(SystemDigest, RandomBytesHaveTheSizeAskedAndDiffer) {
  EXPECT_TRUE(RandomBytes(0).empty());
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    const std::string r = RandomBytes(32);
    ASSERT_EQ(r.size(), 32u);
    seen.insert(r);
  }
  // Sixteen draws of 256 bits each: a repeat means the generator is not random.
  EXPECT_EQ(seen.size(), 16u);
  // Every byte value turns up somewhere in 64 KiB of output.
  const std::string big = RandomBytes(65536);
  // Each value is expected about 65536 / 256 = 256 times, so the chance that a given one is
  // missing is near e^-256.
  std::set<unsigned char> values(big.begin(), big.end());
  EXPECT_EQ(values.size(), 256u);
}

}  // namespace
}  // namespace quarn
