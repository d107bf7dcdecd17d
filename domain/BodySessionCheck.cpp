#include "domain/BodySessionCheck.h"

#include "domain/zen_Requests.h"
#include "server/SystemWebMethod.h"

namespace quarn {

bool BodySessionPasses(THttpRequest& ARequest, const std::string& ASession) {
  try {
    TActionRequest request(&ARequest);
    std::string message;
    return request.AuthenticateRequest(ASession, message);
  } catch (const std::exception&) {
    return false;
  }
}

void InstallBodySessionCheck() { BodySessionCheckHook = &BodySessionPasses; }

}  // namespace quarn
