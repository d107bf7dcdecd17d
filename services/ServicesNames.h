// Operations of the outside-service clients that nothing in the product calls: each is a
// thin call of the one implementation in the base and services layers, kept under the name
// the service clients give it.
#pragma once

#include <cstddef>
#include <memory>

#include "services/pvx_ISClient.h"
#include "services/pvx_ISMD5.h"

namespace quarn {

// A digest in steps: MD5Init, then MD5Update over each piece of the bytes, then MD5Final
// gives the digest of all of them (MD5String of the whole text).
void MD5Init(MD5Context& Context);
void MD5Update(MD5Context& Context, const void* Input, size_t Length);
void MD5Final(MD5Context& Context, TMD5Digest& Digest);

// A new, empty list of identity-service tools.
std::unique_ptr<TISTools> NewTools();

}  // namespace quarn
