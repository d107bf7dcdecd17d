// The start and stop of the request pipeline's services. The application's start-up calls
// StartQuarnServices once the catalog and the settings files are loaded, and
// StopQuarnServices when it shuts down. It is the one place where the hooks that the
// settings decide are filled (the blob access check, the security service's, the event
// service, the search index), before the application serves; the stop empties them. Both may be called any number of times and from any
// thread: a second start (or stop) without a stop (or start) in between does nothing.
//
// The start is a plain list of steps, one function each, run in order:
//   InstallBlobAccessCheck     blob reads and uploads need the URL parameter "SessionID"
//                              authenticated by a request context (under the access
//                              control "None": a caller on this machine)
//   InstallProxyTargets        the proxy handlers may forward to the [Proxies] Targets of
//                              the application ini, never to the services the server
//                              calls with its users' sessions (SessionServiceURLs), even
//                              where Targets lists them
//   InstallSecurityServiceUrl  the security-service client's URL from the settings file
//   InstallSecurityServiceHooks  the public grant and the access-list question of the
//                              business rules, when the settings name a security service
//   InstallEventDispatch       the event-dispatch manager with the URL from the settings
//                              file, installed as the data layer's event service
//   StartIdentityClient        the identity service URL (Services/IdentityServiceURL),
//                              20-second session entries, the identity cache sweepers;
//                              a warning when it is plain HTTP to another machine; the
//                              login cookies' version "1" and remembered sign-in unless
//                              Services/RememberedSignIn is "0"; page heads ask no
//                              identity service under "None" without a configured URL
//   WarnOfAccessControl        the warning of the access control "None", once
//   InstallLocalHostsRule      under the access control "None", a request whose Host
//                              names neither a loopback name or address nor the address
//                              the launcher serves is refused (SetLocalHostsOnly)
//   StartSearchIndex           the product's search index on Services/SearchServiceURL
//                              (none when it is empty), its creation thread started;
//                              the stop ends its threads at once
// The stop undoes them and frees the request contexts' idle data connections.
// A new step is one more function and one more line in StartQuarnServices (and, when it
// has something to undo, one in StopQuarnServices).
#pragma once

#include <string>
#include <vector>

#include "data/SystemServerBlob.h"

namespace quarn {

void StartQuarnServices();
void StopQuarnServices();
// Whether the services are started.
bool QuarnServicesStarted();

// --- the steps' parts, for the start's own use and its tests

// The blob access check: true when the request's URL parameter "SessionID" is accepted by
// the configured access control for a request context over the request; the caller it
// accepts goes into ARequest.Caller when one is given. A blob access without an HTTP request
// is refused.
bool SessionAllowsBlobAccess(const TBlobAccessRequest& ARequest);
// The configured service URLs of the settings file's section "Services", resolved
// ("$domain" and "$servicedomain" replaced); empty ones left out.
std::vector<std::string> ConfiguredServiceURLs();
// The services the server itself calls with its users' sessions, resolved: identity,
// security, search, event dispatch and the library service (for the identity, security and
// event services the built-in address their clients call where the settings name none). No
// proxy forwards to them.
std::vector<std::string> SessionServiceURLs();
// The access-control kind named in the settings file ("" when none is named).
std::string ConfiguredAccessControlType();
// The environment variable in which the launcher names the address it serves.
inline constexpr const char* cServedAddressVariable = "QUARN_SERVED_ADDRESS";
// The host names served besides the loopback ones: the launcher's address, when it names one.
std::vector<std::string> ServedHostNames();

}  // namespace quarn
