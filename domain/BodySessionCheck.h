// The check of the session found in a web method's body before the body is parsed (see
// BodyParseLimit, server/SystemWebMethod.h): the request's own access control judges it,
// as the web method will (under "None": a caller on this machine needs no session). A
// session that passes names its caller: what the request's body holds of the data volume
// counts under that caller (server/RequestBody.h).
#pragma once

#include <string>

#include "server/SystemServer.h"

namespace quarn {

class TActionRequest;

// True when the session passes for the request (or the request needs none), with its caller
// in ACaller (BodyCallerOf); never raises.
bool BodySessionPasses(THttpRequest& ARequest, const std::string& ASession, std::string& ACaller);
// Registers BodySessionPasses with the web-method servers.
void InstallBodySessionCheck();

// Whom the bodies of an authenticated request count under: the organisation its caller signs
// in for, so that the users of one organisation together never leave another without room;
// the users of no organisation together (cUsersOfNoOrganisation); empty (the client's
// address) for a caller who is no user (the local caller of "None"). Never raises.
inline constexpr const char* cUsersOfNoOrganisation = "users of no organisation";
std::string BodyCallerOf(TActionRequest& ARequest);

}  // namespace quarn
