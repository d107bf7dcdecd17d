/*
 * Keeps one account's session behind a mutex and signs in again through a newly made client when
 * the sessions cache no longer holds that session.
 */
#include "services/pvx_ISSystemClient.h"

#include <utility>

#include "base/SystemExceptions.h"
#include "services/pvx_ISCache.h"
#include "services/pvx_ISClient.h"

namespace quarn {

std::unique_ptr<TISSystemClient> ISSystemClient;

TISSystemClient::TISSystemClient(std::string AUserName, std::string APassword)
    : FUserName(std::move(AUserName)), FPassword(std::move(APassword)) {}

bool TISSystemClient::IsSessionValid() {
  std::lock_guard lock(FLock);
  return !FSessionID.empty() && cSessionCacheEnabled && SessionsCache().ObjectExists(FSessionID);
}

std::string TISSystemClient::SessionID() {
  if (!IsSessionValid()) Login();
  // FLock is not recursive: IsSessionValid and Login each take and release it themselves, so it is
  // locked here only after they have returned.
  std::lock_guard lock(FLock);
  return FSessionID;
}

void TISSystemClient::Login() {
  std::unique_ptr<TISClient> client = CreateISClient(nullptr);
  if (!client) RaiseError("No identity client is configured.", 0, llError);
  std::unique_ptr<TISUserAccount> account = NewUserAccount();
  client->UserSessions().Login(FUserName, FPassword, false, *account);
  std::lock_guard lock(FLock);
  FSessionID = account->SessionID;
}

}  // namespace quarn
