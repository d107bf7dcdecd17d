#include "domain/BodySessionCheck.h"

#include "base/SystemExt.h"
#include "domain/zen_Requests.h"
#include "server/SystemWebMethod.h"

namespace quarn {

std::string BodyCallerOf(TActionRequest& ARequest) {
  try {
    if (std::string account = ARequest.GetCurrentAccountGUID(); !account.empty()) return "organisation " + UpperCase(account);
    // No organisation vouches for a user of none: they count together, as one organisation,
    // so that many such users never leave an organisation without room.
    if (!ARequest.GetCurrentUserGUID().empty()) return cUsersOfNoOrganisation;
  } catch (const std::exception&) {
    // No access control to ask: the client's address stands for the caller.
  }
  return {};
}

bool BodySessionPasses(THttpRequest& ARequest, const std::string& ASession, std::string& ACaller) {
  try {
    TActionRequest request(&ARequest);
    std::string message;
    if (!request.AuthenticateRequest(ASession, message)) return false;
    ACaller = BodyCallerOf(request);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void InstallBodySessionCheck() { BodySessionCheckHook = &BodySessionPasses; }

}  // namespace quarn
