#include "services/pvx_ISMD5.h"

namespace quarn {

void MD5Init(MD5Context& Context) { Context.State.Init(); }

void MD5Update(MD5Context& Context, const void* Input, size_t Length) { Context.State.Update(Input, Length); }

void MD5Final(MD5Context& Context, TMD5Digest& Digest) { Digest = Context.State.Final(); }

TMD5Digest MD5String(std::string_view M) { return MD5Digest(M); }

std::string MD5Print(const TMD5Digest& D) { return BytesToHex(D); }

std::string String_MD5Digest(std::string_view s) { return MD5Print(MD5String(s)); }

}  // namespace quarn
