// The identity web methods: signing in and out, the session's account, passwords, user
// accounts and groups, the organisation and the user's spaces, each in both web-method
// encodings (the SOAP stub "_pvx_ISClientMethods" and the JSON functions "ISLogin" ...
// "ISGetUserSpaces").
//
// Every method is a thin object around one operation of the identity client. The secure
// ones (all but ISLogin, ISResetPassword and ISCreateUserAccount) validate the caller's
// session first: in SOAP the session id comes from the SOAP header element "SessionID"
// (ISLogin reads it from its message), in JSON from the member "SessionID". A blank or
// missing session id is refused with "Access denied! Session ID cannot be blank." before
// any cache or service is asked. An absent Boolean input reads as false.
//
// ISCreateUserAccount needs no session: whether strangers may register is the identity
// service's decision.
//
// Methods with a result record answer a failure of their operation in it (Success false,
// Message the failure's text); the others, and every session refusal, fail the call.
// Accounts never go out with a password.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/SystemSerialiser.h"
#include "server/SystemServerJSON.h"
#include "server/SystemWebMethod.h"
#include "services/pvx_ISClient.h"

namespace quarn {

// ---------------------------------------------------------------------------------------
// Result records.

class TISResult : public TSerializable {
  QUARN_CLASS(TISResult, TSerializable)
 public:
  TBoolean Success = false;
  std::string Message;
};

class TISCreateResult : public TISResult {
  QUARN_CLASS(TISCreateResult, TISResult)
 public:
  std::string Id;
};

class TISQueryUsersResult : public TISResult {
  QUARN_CLASS(TISQueryUsersResult, TISResult)
 public:
  std::unique_ptr<TISUserAccounts> UserAccounts;  // none until a query fills it
};

// ---------------------------------------------------------------------------------------
// The inputs of a call, whatever its encoding.

class TISMethodInputs {
 public:
  virtual ~TISMethodInputs() = default;
  // A text input (absent: "" in SOAP, the nil text in JSON).
  virtual std::string Text(const std::string& AName) = 0;
  // A Boolean input; absent is false.
  virtual bool Flag(const std::string& AName) = 0;
  // A record input; an absent one leaves ARecord as it is.
  virtual void Record(const std::string& AName, TSerializable& ARecord) = 0;
  // The caller's session id as a secure method takes it.
  virtual std::string SessionID() = 0;
};

// The named outputs of a call, in their order.
using TISMethodOutputs = std::vector<std::pair<const char*, TSerializable*>>;

// ---------------------------------------------------------------------------------------
// Method bases.

class TAbstractWebMethod : public WebMethod {
 public:
  // Makes the identity client (CreateISClient); raises when none can be made.
  explicit TAbstractWebMethod(TCustomObjectServer* aSoapServer);
  ~TAbstractWebMethod() override;

  std::unique_ptr<TISClient> ISClient;

  // ValidateRequest, then the inherited actions.
  void ExecuteActions() override;
  virtual void ValidateRequest() {}

  // The call's inputs and outputs.
  virtual void ReadInputs(TISMethodInputs&) {}
  virtual TISMethodOutputs Outputs() { return {}; }
};

class TSecureWebMethod : public TAbstractWebMethod {
 public:
  explicit TSecureWebMethod(TCustomObjectServer* aSoapServer);
  ~TSecureWebMethod() override;

  std::string SessionID;
  std::unique_ptr<TISUserAccount> SessionInfo;  // the validated session's account

  void ValidateRequest() override;
  // Validates the session through the client (the session cache may answer).
  virtual void ValidateSession(const std::string& SessioID);
  void ReadInputs(TISMethodInputs& AInputs) override { SessionID = AInputs.SessionID(); }
};

// ---------------------------------------------------------------------------------------
// The methods.

#define QUARN_IS_METHOD_CLASS(Name, Base)                                       \
  class Name : public Base {                                                    \
   public:                                                                      \
    using Base::Base;                                                           \
    const char* ClassName() const override { return #Name; }                    \
    void Execute() override;                                                    \
    void ReadInputs(TISMethodInputs& AInputs) override;                         \
    TISMethodOutputs Outputs() override;

QUARN_IS_METHOD_CLASS(ISLogin, TAbstractWebMethod)
  std::string Username, Password, SessionID;
  bool PasswordEncoded = false;
  std::unique_ptr<TISUserAccount> UserAccount = std::make_unique<TISUserAccount>();
};

QUARN_IS_METHOD_CLASS(ISResetPassword, TAbstractWebMethod)
  std::string UserName;
};

QUARN_IS_METHOD_CLASS(ISLogout, TSecureWebMethod)
};

QUARN_IS_METHOD_CLASS(ISUpdatePassword, TSecureWebMethod)
  std::string Password;
};

QUARN_IS_METHOD_CLASS(ISGetSessionInfo, TSecureWebMethod)
  bool DontUseCache = false;
  std::unique_ptr<TISUserAccount> UserAccount = std::make_unique<TISUserAccount>();
  // Lets the caller decide whether the session cache may answer.
  void ValidateSession(const std::string& SessioID) override;
};

QUARN_IS_METHOD_CLASS(ISDeleteUserAccount, TSecureWebMethod)
  std::string UserID;
  std::unique_ptr<TISResult> DeleteResult = std::make_unique<TISResult>();
};

QUARN_IS_METHOD_CLASS(ISLogoutUserAccount, TSecureWebMethod)
  std::string UserID;
  std::unique_ptr<TISResult> LogoutResult = std::make_unique<TISResult>();
};

QUARN_IS_METHOD_CLASS(ISGetUserAccount, TSecureWebMethod)
  std::unique_ptr<TISUserAccount> UserAccount = std::make_unique<TISUserAccount>();
  std::unique_ptr<TISResult> UserResult = std::make_unique<TISResult>();
};

QUARN_IS_METHOD_CLASS(ISCreateUserAccount, TAbstractWebMethod)
  std::unique_ptr<TISUserAccount> UserAccount = std::make_unique<TISUserAccount>();
  std::unique_ptr<TISCreateResult> CreateResult = std::make_unique<TISCreateResult>();
};

QUARN_IS_METHOD_CLASS(ISAddUserAccount, TSecureWebMethod)
  std::unique_ptr<TISUserAccount> UserAccount = std::make_unique<TISUserAccount>();
  std::unique_ptr<TISCreateResult> AddResult = std::make_unique<TISCreateResult>();
};

QUARN_IS_METHOD_CLASS(ISUpdateUserAccount, TSecureWebMethod)
  std::unique_ptr<TISUserAccount> UserAccount = std::make_unique<TISUserAccount>();
  std::unique_ptr<TISResult> UpdateResult = std::make_unique<TISResult>();
};

QUARN_IS_METHOD_CLASS(ISQueryUserAccount, TSecureWebMethod)
  std::string Query, AccountId;
  bool Exact = false;
  std::unique_ptr<TISQueryUsersResult> QueryResult = std::make_unique<TISQueryUsersResult>();
};

QUARN_IS_METHOD_CLASS(ISCreateGroup, TSecureWebMethod)
  std::string GroupName;
  std::unique_ptr<TISCreateResult> CreateResult = std::make_unique<TISCreateResult>();
};

QUARN_IS_METHOD_CLASS(ISDeleteGroup, TSecureWebMethod)
  std::string GroupId;
  std::unique_ptr<TISResult> DeleteResult = std::make_unique<TISResult>();
};

QUARN_IS_METHOD_CLASS(ISGetOrgAccount, TSecureWebMethod)
  std::unique_ptr<TISOrgAccount> OrgAccount = std::make_unique<TISOrgAccount>();
  std::unique_ptr<TISResult> OrgResult = std::make_unique<TISResult>();
};

QUARN_IS_METHOD_CLASS(ISUpdateOrgAccount, TSecureWebMethod)
  std::unique_ptr<TISOrgAccount> OrgAccount = std::make_unique<TISOrgAccount>();
  std::unique_ptr<TISResult> UpdateResult = std::make_unique<TISResult>();
};

QUARN_IS_METHOD_CLASS(ISGetUserSpaces, TSecureWebMethod)
  std::unique_ptr<TISSpaces> Spaces = std::make_unique<TISSpaces>();
  std::unique_ptr<TISResult> GetResult = std::make_unique<TISResult>();
};

#undef QUARN_IS_METHOD_CLASS

// The seventeen operations, in registration order.
#define QUARN_IS_METHODS(X)                                                                                \
  X(ISLogin) X(ISResetPassword) X(ISLogout) X(ISUpdatePassword) X(ISGetSessionInfo) X(ISDeleteUserAccount) \
  X(ISLogoutUserAccount) X(ISGetUserAccount) X(ISCreateUserAccount) X(ISAddUserAccount)                    \
  X(ISUpdateUserAccount) X(ISQueryUserAccount) X(ISCreateGroup) X(ISDeleteGroup) X(ISGetOrgAccount)        \
  X(ISUpdateOrgAccount) X(ISGetUserSpaces)

// The JSON functions ("ISLogin" answers ISLogin_JSON and so on).
#define QUARN_DECLARE_IS_METHOD_JSON(Name) std::unique_ptr<TJSONObject> Name##_JSON(TJSONServer& Server);
QUARN_IS_METHODS(QUARN_DECLARE_IS_METHOD_JSON)
#undef QUARN_DECLARE_IS_METHOD_JSON

// The SOAP stub: one published method per operation, named after it with a trailing "_".
class pvx_ISClientMethods : public TUnitStub {
 public:
  pvx_ISClientMethods();
};

// Registers the stub and the JSON functions (once; RegisterWebMethods calls it).
void RegisterISClientMethods();

}  // namespace quarn
