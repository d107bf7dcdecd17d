#include "services/pvx_ISMD5.h"

#include <gtest/gtest.h>

#include <string>

namespace quarn {
namespace {

// Texts of every length class of the MD5 padding (empty, short, one block and more). The
// digest itself is checked against the RFC 1321 suite by base/SystemDigest's tests; here the
// password form must be that digest, in lower case (fed in pieces: services/ServicesNames_test).
const char* const kTexts[] = {
    "", "a", "message digest", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
    "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
};

TEST(IdentityMD5, IsTheLowerCaseMD5OfTheText) {
  EXPECT_EQ(String_MD5Digest("abc"), "900150983cd24fb0d6963f7d28e17f72");
  for (const char* text : kTexts) EXPECT_EQ(String_MD5Digest(text), MD5HexLower(text)) << '"' << text << '"';
}

TEST(IdentityMD5, TextIsDigestedAsItsUTF8Bytes) {
  // "é" as UTF-8 is C3 A9: the digest of those two bytes, not of one Latin-1 byte E9.
  const std::string utf8 = "\xC3\xA9";
  EXPECT_EQ(String_MD5Digest(utf8), MD5Print(MD5String(std::string("\xC3\xA9", 2))));
  EXPECT_NE(String_MD5Digest(utf8), String_MD5Digest("\xE9"));
  const std::string d = String_MD5Digest(utf8);
  EXPECT_EQ(d.size(), 32u);
  EXPECT_EQ(d.find_first_not_of("0123456789abcdef"), std::string::npos) << d;
}

}  // namespace
}  // namespace quarn
