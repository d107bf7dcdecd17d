/*
 * Chains the base MD5 digest and its hexadecimal printing into the password form.
 */
#include "services/pvx_ISMD5.h"

namespace quarn {

TMD5Digest MD5String(std::string_view M) { return MD5Digest(M); }

std::string MD5Print(const TMD5Digest& D) { return BytesToHex(D); }

std::string String_MD5Digest(std::string_view s) { return MD5Print(MD5String(s)); }

}  // namespace quarn
