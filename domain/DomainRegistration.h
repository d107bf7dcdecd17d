// The domain library's registrations, which the product's start calls after the data
// library's. In order:
//   RegisterDomainProviders          the built-in kinds of the provider registries (access
//                                    control "None", the local file storage; zen_AccessControl.cpp)
//   RegisterDefaultAdapters          the object adapters of every API class (the data
//                                    library's list, API_ObjectAdapters.cpp) into the
//                                    global configuration's adapter registry
//   RegisterDefaultRequestHandlers   the default request handlers (DefaultRequestHandlers.cpp)
//   RegisterExtRequestHandlers       the extended handlers, which replace most of them
//                                    (API_RequestHandlersExt.cpp)
//   RegisterAllRequestCommands       every registered handler's command (API_RequestHandlers.cpp)
//   InstallBodySessionCheck          the session check before a body is read (BodySessionCheck.cpp)
// The API's start (InitializeSoapServer) finds these registries filled and registers
// nothing itself. A second call does nothing.
#pragma once

namespace quarn {

void RegisterDomainHandlers();

}  // namespace quarn
