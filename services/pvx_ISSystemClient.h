// A server-side session holder: signs in to the identity service under one account and
// keeps the session while the sessions cache vouches for it. Nothing in the server makes
// one today (ISSystemClient stays empty); it is here for services that must act as the
// server itself.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/Classes.h"

namespace quarn {

class TISSystemClient : public TObject {
 public:
  TISSystemClient(std::string AUserName, std::string APassword);

  // A session is held, the session cache is on and still holds it.
  bool IsSessionValid();
  // The held session, signing in first when it is not valid.
  std::string SessionID();
  // Signs in with the account (plain password) and keeps the session.
  void Login();

 private:
  std::string FUserName;
  std::string FPassword;
  std::string FSessionID;  // under FLock
  std::mutex FLock;
};

// Empty unless start-up makes one.
extern std::unique_ptr<TISSystemClient> ISSystemClient;

}  // namespace quarn
