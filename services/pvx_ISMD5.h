// The MD5 text of passwords: the identity service takes passwords as MD5 digests written as
// 32 lower-case hexadecimal digits, and the remembered sign-in keeps the same text. Plain
// MD5 over the bytes of the text as stored (UTF-8); nothing keyed or salted.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/SystemDigest.h"

namespace quarn {

// The running state of one digest (the 16-byte result is TMD5Digest).
struct MD5Context {
  TMD5Context State;
};

// The digest of the bytes of M (the empty text gives the digest of no bytes).
TMD5Digest MD5String(std::string_view M);
// The 16 bytes as 32 lower-case hexadecimal digits.
std::string MD5Print(const TMD5Digest& D);
// MD5Print(MD5String(s)): the form every caller uses.
std::string String_MD5Digest(std::string_view s);

}  // namespace quarn
