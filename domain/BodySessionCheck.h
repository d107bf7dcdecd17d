// The check of the session found in a web method's body before the body is parsed (see
// BodyParseLimit, server/SystemWebMethod.h): the request's own access control judges it,
// as the web method will (under "None": a caller on this machine needs no session).
#pragma once

#include <string>

#include "server/SystemServer.h"

namespace quarn {

// True when the session passes for the request (or the request needs none); never raises.
bool BodySessionPasses(THttpRequest& ARequest, const std::string& ASession);
// Registers BodySessionPasses with the web-method servers.
void InstallBodySessionCheck();

}  // namespace quarn
