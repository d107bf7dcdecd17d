/*
 * The MD5 steps work directly on the State inside the caller's context, and NewTools gives its
 * caller ownership of the new list.
 */
#include "services/ServicesNames.h"

namespace quarn {

void MD5Init(MD5Context& Context) { Context.State.Init(); }

void MD5Update(MD5Context& Context, const void* Input, size_t Length) { Context.State.Update(Input, Length); }

void MD5Final(MD5Context& Context, TMD5Digest& Digest) { Digest = Context.State.Final(); }

std::unique_ptr<TISTools> NewTools() { return std::make_unique<TISTools>(); }

}  // namespace quarn
