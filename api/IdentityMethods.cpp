/*
 * Offers the identity client's operations as web methods in two encodings, SOAP and JSON. SoapCall
 * and JSONCall follow the same path: make the method object, fill it through the TISMethodInputs
 * of the encoding, run DoExecute, clear the passwords, write the outputs. A method class therefore
 * holds only its inputs, its outputs and its call on ISClient. Methods with a result record run
 * under ResultOperation, which turns an exception into an answer; the others do not catch it. One
 * list, QUARN_IS_METHODS, drives the registration of both encodings.
 */
#include "api/IdentityMethods.h"

#include <exception>
#include <type_traits>

#include "base/SystemExceptions.h"
#include "base/SystemXML.h"
#include "base/pvx_json.h"

namespace quarn {

// The two later records name TISResult as their base and list only what they add, so
// ResultOperation can fill Success and Message in each of them.
QUARN_DEFINE_CLASS(TISResult, TSerializable,
                   QMember(TISResult, Success),
                   QMember(TISResult, Message))

QUARN_DEFINE_CLASS(TISCreateResult, TISResult,
                   QMember(TISCreateResult, Id))

QUARN_DEFINE_CLASS(TISQueryUsersResult, TISResult,
                   QMember(TISQueryUsersResult, UserAccounts))

namespace {

// The text of a failure as the caller is to read it.
std::string FailureText(const std::exception& E) {
  // An EPVXException may carry a text meant for the user, which goes before the technical one; if
  // it is empty, what() is used.
  if (const auto* pvx = dynamic_cast<const EPVXException*>(&E))
    if (!pvx->UserMessage.empty()) return pvx->UserMessage;
  return E.what();
}

// The operation of a method with a result record, under the method's context line: its
// Boolean answer (true for an operation without one) becomes Success; a failure becomes
// the record's answer (Success false, Message its text), not the call's.
template <class Fn>
void ResultOperation(const char* AContext, TISResult& AResult, Fn&& AOperation) {
  // The catch lies inside the context, so a std::exception from the operation ends here and does
  // not pass through WithContext.
  WithContext(AContext, [&] {
    try {
      // The choice is made at compile time from the lambda's return type. ISDeleteUserAccount's
      // lambda returns nothing, so coming back without an exception means Success; ISDeleteGroup's
      // lambda returns the client's answer, which may be false with no Message set.
      if constexpr (std::is_void_v<decltype(AOperation())>) {
        AOperation();
        AResult.Success = true;
      } else {
        AResult.Success = AOperation();
      }
    } catch (const std::exception& e) {
      // Only these two members are set on failure. Whatever else the operation had already put in
      // the record, such as an Id, stays in the answer.
      AResult.Success = false;
      AResult.Message = FailureText(e);
    }
  });
}

// ---------------------------------------------------------------------------------------
// The two encodings of the inputs.

class TSoapInputs : public TISMethodInputs {
 public:
  // Keeps a reference, so the server must outlive this object; SoapCall holds it only for the
  // length of one call.
  explicit TSoapInputs(TSoapServer& AServer) : FServer(AServer) {}
  std::string Text(const std::string& AName) override {
    std::string s;
    FServer.RequestSerializer()->ReadString(AName, s);
    return s;
  }
  bool Flag(const std::string& AName) override {
    // TBoolean can also be nil. A nil value is answered as false, so the methods see a plain yes
    // or no.
    TBoolean b = false;
    FServer.RequestSerializer()->ReadBoolean(AName, b);
    return !b.IsNil() && b;
  }
  void Record(const std::string& AName, TSerializable& ARecord) override {
    FServer.RequestSerializer()->ReadObject(AName, &ARecord);
  }
  std::string SessionID() override {
    std::string s;
    // In SOAP the session travels in the request's header, not among the parameters. A request
    // without a header gives an empty string.
    if (TSerializer* header = FServer.RequestHeaderSerializer()) header->ReadString("SessionID", s);
    return s;
  }

 private:
  TSoapServer& FServer;
};

class TJSONInputs : public TISMethodInputs {
 public:
  // The server keeps ownership of the parsed request. The pointer is null when there is none, and
  // each reader below allows for that.
  explicit TJSONInputs(TJSONServer& AServer) : FRequest(AServer.JSONRequest.get()) {}
  std::string Text(const std::string& AName) override {
    // Without a request the answer is NilString, not an empty string, so a caller that asks
    // whether a text was given has to test for both, as ISLogin does.
    return FRequest ? JSONObjectToString(*FRequest, AName) : NilString;
  }
  bool Flag(const std::string& AName) override {
    // Three outcomes are folded into two: NilBoolean and 0 give false, any other value gives true.
    const uint8_t b = FRequest ? JSONObjectToBoolean(*FRequest, AName) : NilBoolean;
    return b != NilBoolean && b != 0;
  }
  void Record(const std::string& AName, TSerializable& ARecord) override {
    // A missing or null field leaves ARecord as it was.
    const TJSONValue* value = FRequest ? FRequest->Field(AName) : nullptr;
    if (value && !value->IsNull()) ReadJSONObject(value->AsObject(), &ARecord);
  }
  // JSON has no separate header here: the session is an ordinary field of the request.
  std::string SessionID() override { return Text("SessionID"); }

 private:
  const TJSONObject* FRequest;
};

// No account leaves with a password.
void Scrub(const TISMethodOutputs& AOutputs) {
  // Works on the method's own objects through their pointers, not on copies, so it has to run
  // after DoExecute and before the outputs are written. Null outputs are passed over.
  for (const auto& [name, output] : AOutputs)
    if (output) ClearPasswords(*output);
}

// One call in each encoding: the method made with the server, its inputs, its run, its
// outputs.
template <class M>
void SoapCall(TUnitStub&, TSoapServer& AServer) {
  // The constructor comes first and raises an error when there is no identity client, so in that
  // case no input is read.
  M method(&AServer);
  TSoapInputs inputs(AServer);
  method.ReadInputs(inputs);
  method.DoExecute();
  // The outputs are bare pointers to records that the method owns; the method must stay alive
  // until the last one is written.
  const TISMethodOutputs outputs = method.Outputs();
  Scrub(outputs);
  TSerializer& out = *AServer.ResponseSerializer();
  for (const auto& [name, output] : outputs) out.WriteObject(name, output);
}

// The same steps as SoapCall, with each output becoming a field under its name. A method without
// outputs, such as ISLogout, answers an empty object.
template <class M>
std::unique_ptr<TJSONObject> JSONCall(TJSONServer& AServer) {
  M method(&AServer);
  TJSONInputs inputs(AServer);
  method.ReadInputs(inputs);
  method.DoExecute();
  const TISMethodOutputs outputs = method.Outputs();
  Scrub(outputs);
  auto answer = std::make_unique<TJSONObject>();
  for (const auto& [name, output] : outputs) answer->Add(name, CreateJSONObject(output));
  return answer;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Bases.

TAbstractWebMethod::TAbstractWebMethod(TCustomObjectServer* aSoapServer)
    : WebMethod(aSoapServer), ISClient(CreateISClient(aSoapServer)) {
  // Checked once here, so the methods can use ISClient without testing it.
  if (!ISClient) RaiseError("No identity client is configured.", 0, llError);
}

// Gives back the client that the constructor obtained from CreateISClient.
TAbstractWebMethod::~TAbstractWebMethod() { DestroyISClient(ISClient); }

// Validation goes first: when it raises an exception, the base's actions are not reached.
void TAbstractWebMethod::ExecuteActions() {
  ValidateRequest();
  WebMethod::ExecuteActions();
}

// SessionInfo starts as a new account and is filled by ValidateSession.
TSecureWebMethod::TSecureWebMethod(TCustomObjectServer* aSoapServer)
    : TAbstractWebMethod(aSoapServer), SessionInfo(NewUserAccount()) {}

TSecureWebMethod::~TSecureWebMethod() = default;

void TSecureWebMethod::ValidateRequest() {
  WithContext("TSecureWebMethod.ValidateRequest()", [&] { ValidateSession(SessionID); });
}

void TSecureWebMethod::ValidateSession(const std::string& SessioID) {
  // The second argument is the place where ISGetSessionInfo passes DontUseCache; false here means
  // an ordinary method does not ask to go past the cache.
  WithContext("TSecureWebMethod.ValidateSession()", [&] { ISClient->ValidateRequest(SessioID, false, *SessionInfo); });
}

// ---------------------------------------------------------------------------------------
// The methods.

void ISLogin::ReadInputs(TISMethodInputs& AInputs) {
  // The session is an optional input here and is read with Text, so in SOAP it comes from the
  // parameters and not from the header.
  Username = AInputs.Text("Username");
  Password = AInputs.Text("Password");
  PasswordEncoded = AInputs.Flag("PasswordEncoded");
  SessionID = AInputs.Text("SessionID");
}
TISMethodOutputs ISLogin::Outputs() { return {{"UserAccount", UserAccount.get()}}; }

void ISLogin::Execute() {
  WithContext("ISLogin.Execute()", [&] {
    // A session that was not given can arrive as an empty string or as NilString, depending on the
    // encoding. Either one leads straight to the password login.
    if (!SessionID.empty() && SessionID != NilString) {
      try {
        WithContext("Logging in by SessionID", [&] {
          // The client fills a fresh account, which is copied only after it returns. A session
          // that fails leaves UserAccount untouched for the password login below.
          auto account = NewUserAccount();
          ISClient->ValidateRequest(SessionID, true, *account);
          account->CopyTo(*UserAccount);
        });
        // With a good session the user name and password are not looked at.
        return;
      } catch (const std::exception&) {
        // A session that is no longer good is no failure: the password may still be.
      }
    }
    auto account = NewUserAccount();
    // A failure here leaves Execute as an exception, because this method has no result record to
    // carry it.
    ISClient->UserSessions().Login(Username, Password, PasswordEncoded, *account);
    account->CopyTo(*UserAccount);
  });
}

// Only the user name is read; the method takes no session.
void ISResetPassword::ReadInputs(TISMethodInputs& AInputs) { UserName = AInputs.Text("UserName"); }
TISMethodOutputs ISResetPassword::Outputs() { return {}; }

void ISResetPassword::Execute() {
  WithContext("ISResetPassword.Execute()", [&] {
    std::string email;  // not answered
    ISClient->UserAccounts().ResetPassword(UserName, email);
  });
}

void ISLogout::ReadInputs(TISMethodInputs& AInputs) { TSecureWebMethod::ReadInputs(AInputs); }
TISMethodOutputs ISLogout::Outputs() { return {}; }
void ISLogout::Execute() {
  // Logout is given neither session nor account: it is called on the same ISClient that
  // ValidateSession uses.
  WithContext("ISLogOut.Execute()", [&] { ISClient->UserSessions().Logout(); });
}

// The base reads its inputs first, then the method adds its own; the other methods with a session
// do the same.
void ISUpdatePassword::ReadInputs(TISMethodInputs& AInputs) {
  TSecureWebMethod::ReadInputs(AInputs);
  Password = AInputs.Text("Password");
}
TISMethodOutputs ISUpdatePassword::Outputs() { return {}; }
void ISUpdatePassword::Execute() {
  // Only the new password is passed; the account is not among the inputs.
  WithContext("ISUpdatePassword.Execute()", [&] { ISClient->UserAccounts().ChangePassword(Password); });
}

void ISGetSessionInfo::ReadInputs(TISMethodInputs& AInputs) {
  TSecureWebMethod::ReadInputs(AInputs);
  DontUseCache = AInputs.Flag("DontUseCache");
}
TISMethodOutputs ISGetSessionInfo::Outputs() { return {{"UserAccount", UserAccount.get()}}; }
// Differs from the base only in passing on the caller's DontUseCache, so ReadInputs must have run
// before the validation.
void ISGetSessionInfo::ValidateSession(const std::string& SessioID) {
  WithContext("TSecureWebMethod.ValidateSession()",
              [&] { ISClient->ValidateRequest(SessioID, DontUseCache, *SessionInfo); });
}
void ISGetSessionInfo::Execute() {
  // No further call to the client is needed: the validation has already filled SessionInfo, and
  // this copies it to the output.
  WithContext("ISGetSessionInfo.Execute()", [&] { SessionInfo->CopyTo(*UserAccount); });
}

void ISDeleteUserAccount::ReadInputs(TISMethodInputs& AInputs) {
  TSecureWebMethod::ReadInputs(AInputs);
  UserID = AInputs.Text("UserID");
}
TISMethodOutputs ISDeleteUserAccount::Outputs() { return {{"DeleteResult", DeleteResult.get()}}; }
void ISDeleteUserAccount::Execute() {
  // The lambda returns nothing, so Success is true unless the deletion raises an exception.
  ResultOperation("ISDeleteUserAccount.Execute()", *DeleteResult, [&] {
    ISClient->UserAccounts().DeleteUserAccount(UserID);
  });
}

void ISLogoutUserAccount::ReadInputs(TISMethodInputs& AInputs) {
  TSecureWebMethod::ReadInputs(AInputs);
  UserID = AInputs.Text("UserID");
}
TISMethodOutputs ISLogoutUserAccount::Outputs() { return {{"LogoutResult", LogoutResult.get()}}; }
void ISLogoutUserAccount::Execute() {
  ResultOperation("ISLogoutUserAccount.Execute()", *LogoutResult, [&] {
    ISClient->UserAccounts().LogoutUserAccount(UserID);
  });
}

void ISGetUserAccount::ReadInputs(TISMethodInputs& AInputs) { TSecureWebMethod::ReadInputs(AInputs); }
TISMethodOutputs ISGetUserAccount::Outputs() {
  // Both outputs are written whether or not the call succeeded, so a reader of the answer should
  // look at UserResult before using UserAccount.
  return {{"UserAccount", UserAccount.get()}, {"UserResult", UserResult.get()}};
}
void ISGetUserAccount::Execute() {
  ResultOperation("ISGetUserAccount.Execute()", *UserResult, [&] {
    // Copied only after the client has returned, so a failure leaves the output account as it was
    // made and not half filled.
    auto account = NewUserAccount();
    ISClient->UserAccounts().GetUserAccount(*account, false);
    account->CopyTo(*UserAccount);
  });
}

// The account record is the only input; unlike ISAddUserAccount, this method reads no session.
void ISCreateUserAccount::ReadInputs(TISMethodInputs& AInputs) { AInputs.Record("UserAccount", *UserAccount); }
TISMethodOutputs ISCreateUserAccount::Outputs() { return {{"CreateResult", CreateResult.get()}}; }
void ISCreateUserAccount::Execute() {
  ResultOperation("ISCreateUserAccount.Execute()", *CreateResult, [&] {
    // The Id is assigned only when the call returns; after an exception it keeps its earlier
    // value.
    CreateResult->Id = ISClient->UserAccounts().CreateUserAccount(*UserAccount);
  });
}

void ISAddUserAccount::ReadInputs(TISMethodInputs& AInputs) {
  TSecureWebMethod::ReadInputs(AInputs);
  AInputs.Record("UserAccount", *UserAccount);
}
TISMethodOutputs ISAddUserAccount::Outputs() { return {{"AddResult", AddResult.get()}}; }
void ISAddUserAccount::Execute() {
  ResultOperation("ISAddUserAccount.Execute()", *AddResult, [&] {
    // The client answers twice: the returned Boolean becomes Success, and the Id is filled through
    // the argument.
    return ISClient->UserAccounts().AddUserAccount(*UserAccount, AddResult->Id);
  });
}

void ISUpdateUserAccount::ReadInputs(TISMethodInputs& AInputs) {
  TSecureWebMethod::ReadInputs(AInputs);
  AInputs.Record("UserAccount", *UserAccount);
}
TISMethodOutputs ISUpdateUserAccount::Outputs() { return {{"UpdateResult", UpdateResult.get()}}; }
void ISUpdateUserAccount::Execute() {
  ResultOperation("ISUpdateUserAccount.Execute()", *UpdateResult, [&] {
    ISClient->UserAccounts().UpdateUserAccount(*UserAccount);
  });
}

void ISQueryUserAccount::ReadInputs(TISMethodInputs& AInputs) {
  TSecureWebMethod::ReadInputs(AInputs);
  Query = AInputs.Text("Query");
  Exact = AInputs.Flag("Exact");
  AccountId = AInputs.Text("AccountId");
}
TISMethodOutputs ISQueryUserAccount::Outputs() { return {{"QueryResult", QueryResult.get()}}; }
void ISQueryUserAccount::Execute() {
  ResultOperation("ISQueryUserAccount.Execute()", *QueryResult, [&] {
    // Flag has already turned a missing Exact into false, so the client gets a definite true or
    // false, never nil.
    QueryResult->UserAccounts = ISClient->UserAccounts().QueryUsers(Query, AccountId, TBoolean(Exact), 0);
  });
}

void ISCreateGroup::ReadInputs(TISMethodInputs& AInputs) {
  TSecureWebMethod::ReadInputs(AInputs);
  GroupName = AInputs.Text("GroupName");
}
TISMethodOutputs ISCreateGroup::Outputs() { return {{"CreateResult", CreateResult.get()}}; }
void ISCreateGroup::Execute() {
  ResultOperation("ISCreateGroup.Execute()", *CreateResult, [&] {
    // As in ISAddUserAccount, Success is the client's own answer and the Id comes back through the
    // argument.
    return ISClient->UserAccounts().CreateGroup(GroupName, CreateResult->Id);
  });
}

void ISDeleteGroup::ReadInputs(TISMethodInputs& AInputs) {
  TSecureWebMethod::ReadInputs(AInputs);
  GroupId = AInputs.Text("GroupId");
}
TISMethodOutputs ISDeleteGroup::Outputs() { return {{"DeleteResult", DeleteResult.get()}}; }
void ISDeleteGroup::Execute() {
  ResultOperation("ISDeleteGroup.Execute()", *DeleteResult, [&] {
    return ISClient->UserAccounts().DeleteGroup(GroupId);
  });
}

void ISGetOrgAccount::ReadInputs(TISMethodInputs& AInputs) { TSecureWebMethod::ReadInputs(AInputs); }
TISMethodOutputs ISGetOrgAccount::Outputs() {
  return {{"OrgAccount", OrgAccount.get()}, {"OrgResult", OrgResult.get()}};
}
void ISGetOrgAccount::Execute() {
  ResultOperation("ISGetOrgAccount.Execute()", *OrgResult, [&] {
    // Follows ISGetUserAccount: a fresh record first, then the copy once the client has returned.
    auto org = NewOrgAccount();
    ISClient->UserAccounts().GetOrgAccount(*org, false);
    org->CopyTo(*OrgAccount);
  });
}

void ISUpdateOrgAccount::ReadInputs(TISMethodInputs& AInputs) {
  TSecureWebMethod::ReadInputs(AInputs);
  // The record is filled in place; fields that the request does not set go to the client with the
  // values they had.
  AInputs.Record("OrgAccount", *OrgAccount);
}
TISMethodOutputs ISUpdateOrgAccount::Outputs() { return {{"UpdateResult", UpdateResult.get()}}; }
void ISUpdateOrgAccount::Execute() {
  ResultOperation("ISUpdateOrgAccount.Execute()", *UpdateResult, [&] {
    ISClient->UserAccounts().UpdateOrgAccount(*OrgAccount);
  });
}

void ISGetUserSpaces::ReadInputs(TISMethodInputs& AInputs) { TSecureWebMethod::ReadInputs(AInputs); }
TISMethodOutputs ISGetUserSpaces::Outputs() { return {{"Spaces", Spaces.get()}, {"GetResult", GetResult.get()}}; }
void ISGetUserSpaces::Execute() {
  // Success tells only that no exception was raised.
  ResultOperation("ISGetUserSpaces.Execute()", *GetResult, [&] {
    auto spaces = NewSpaces();
    ISClient->UserSpaces().GetUserSpaces(*spaces);  // its answer is not looked at
    spaces->CopyTo(*Spaces);
  });
}

// ---------------------------------------------------------------------------------------
// Registration.

#define QUARN_DEFINE_IS_METHOD_JSON(Name) \
  std::unique_ptr<TJSONObject> Name##_JSON(TJSONServer& Server) { return JSONCall<Name>(Server); }
// Makes one plain function per method in the list; an entry ISLogin gives ISLogin_JSON, whose
// address the registration below takes.
QUARN_IS_METHODS(QUARN_DEFINE_IS_METHOD_JSON)
#undef QUARN_DEFINE_IS_METHOD_JSON

pvx_ISClientMethods::pvx_ISClientMethods() : TUnitStub("_pvx_ISClientMethods") {
// The SOAP name carries an underscore at its end: ISLogin is published as "ISLogin_", while its
// JSON form is registered as plain "ISLogin".
#define QUARN_PUBLISH_IS_METHOD(Name) PublishMethod(#Name "_", &SoapCall<Name>);
  QUARN_IS_METHODS(QUARN_PUBLISH_IS_METHOD)
#undef QUARN_PUBLISH_IS_METHOD
}

void RegisterISClientMethods() {
  // A local static is initialised once, even when several threads arrive together, so calling this
  // again registers nothing twice.
  static const bool registered = [] {
    StubManager().RegisterUnitStub(std::make_unique<pvx_ISClientMethods>());
#define QUARN_REGISTER_IS_METHOD_JSON(Name) JSONMethods().RegisterJSONWebMethod(#Name, &Name##_JSON);
    QUARN_IS_METHODS(QUARN_REGISTER_IS_METHOD_JSON)
#undef QUARN_REGISTER_IS_METHOD_JSON
    return true;
  }();
  (void)registered;
}

}  // namespace quarn
