#include "services/pvx_ISMD5.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace quarn {
namespace {

// RFC 1321, appendix A.5.
const std::pair<const char*, const char*> kSuite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(IdentityMD5, Rfc1321SuiteInLowerCase) {
  for (const auto& [input, digest] : kSuite) EXPECT_EQ(String_MD5Digest(input), digest) << '"' << input << '"';
}

TEST(IdentityMD5, StreamingInPiecesGivesTheSameDigest) {
  for (const auto& [input, digest] : kSuite) {
    const std::string text = input;
    for (size_t piece : {size_t{1}, size_t{3}, size_t{64}}) {
      MD5Context context;
      MD5Init(context);
      for (size_t at = 0; at < text.size(); at += piece)
        MD5Update(context, text.data() + at, std::min(piece, text.size() - at));
      TMD5Digest d{};
      MD5Final(context, d);
      EXPECT_EQ(MD5Print(d), digest) << '"' << input << "\" in pieces of " << piece;
    }
  }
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
