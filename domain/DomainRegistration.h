// The domain library's registrations, which the product's start calls after the data
// library's: the built-in kinds of its provider registries (access control "None", the
// local file storage; zen_AccessControl.cpp). The request handlers of the object types are
// kept in registries made on first use. A second call does nothing.
#pragma once

namespace quarn {

void RegisterDomainHandlers();

}  // namespace quarn
