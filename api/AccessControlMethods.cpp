/*
 * Serves the access-list web methods in SOAP and JSON through one shared path. An adapter over the
 * request supplies the inputs, ReadACLInputs copies them into the method's fields, DoExecute runs
 * the method, and the objects named by Outputs become the answer. ValidateSession has to build
 * FACLClient before an Execute defined here runs, since these dereference it unchecked. Exceptions
 * inside ACLResultOperation turn into a result with Success false; those thrown while inputs are
 * read or the session is validated leave the call itself.
 */
#include "api/AccessControlMethods.h"

#include <exception>
#include <utility>

#include "base/SystemExceptions.h"
#include "base/SystemExt.h"
#include "base/SystemLog.h"
#include "base/pvx_json.h"
#include "domain/AccessListChecks.h"
#include "domain/zen_Requests.h"

namespace quarn {

QUARN_DEFINE_CLASS(TISACLEntriesResult, TISResult,
                   QMember(TISACLEntriesResult, ACLEntries))

void TISACLEntriesResult::SerializeJSON(TJSONObject& json) {
  inherited::SerializeJSON(json);
  if (!ACLEntries) json.Add("ACLEntries", std::make_unique<TJSONObject>());
}

namespace {

// Holds the body serializer by reference and the header serializer by pointer, because the header
// may be null. It owns neither, so the server has to outlive it.
class TSoapACLInputs : public TACLMethodInputs {
 public:
  explicit TSoapACLInputs(TSoapServer& AServer) : FIn(*AServer.RequestSerializer()), FHeader(AServer.RequestHeaderSerializer()) {}
  std::string Text(const std::string& AName) override {
    std::string s;
    FIn.ReadString(AName, s);
    return s;
  }
  bool Flag(const std::string& AName) override {
    TBoolean b = false;
    FIn.ReadBoolean(AName, b);
    return !b.IsNil() && b;
  }
  int32_t Integer(const std::string& AName) override {
    int32_t v = 0;
    FIn.ReadInteger(AName, v);
    // A nil number reads as 0, so the caller cannot tell it from a 0 that was sent.
    return v == NilInteger ? 0 : v;
  }
  bool Entries(const std::string& AName, TACLEntries& AEntries) override {
    // Presence is settled from the element names before anything is read into AEntries, because
    // the set methods treat an absent list and an empty one differently.
    TStringList names;
    FIn.ReadNames(names);
    bool present = false;
    for (const auto& n : names) {
      // A namespace prefix is cut off before the comparison: in "ns1:ACLEntries" the colon is at
      // 3, so the text from 4 on, "ACLEntries", is compared.
      const size_t colon = n.Text.find(':');
      present = present || SameText(colon == std::string::npos ? n.Text : n.Text.substr(colon + 1), AName);
    }
    if (present) FIn.ReadObject(AName, &AEntries);
    return present;
  }
  std::string SessionID() override {
    std::string s;
    if (FHeader) FHeader->ReadString("SessionID", s);
    return s;
  }

 private:
  TSerializer& FIn;
  TSerializer* FHeader;
};

class TJSONACLInputs : public TACLMethodInputs {
 public:
  // The pointer is null when the server holds no JSON request; the readers below then answer as
  // for absent inputs.
  explicit TJSONACLInputs(TJSONServer& AServer) : FRequest(AServer.JSONRequest.get()) {}
  std::string Text(const std::string& AName) override {
    const std::string s = FRequest ? JSONObjectToString(*FRequest, AName) : std::string();
    return s == NilString ? std::string() : s;
  }
  bool Flag(const std::string& AName) override {
    const uint8_t b = FRequest ? JSONObjectToBoolean(*FRequest, AName) : NilBoolean;
    return b != NilBoolean && b != 0;
  }
  int32_t Integer(const std::string& AName) override {
    const int32_t v = FRequest ? JSONObjectToInteger(*FRequest, AName) : 0;
    return v == NilInteger ? 0 : v;
  }
  bool Entries(const std::string& AName, TACLEntries& AEntries) override {
    const TJSONValue* value = FRequest ? FRequest->Field(AName) : nullptr;
    // An explicit null counts as absent and leaves the lists alone, whereas {} goes on and returns
    // true as an empty list.
    if (!value || value->IsNull()) return false;
    // Raised while the inputs are read, outside ACLResultOperation, so an array or a string here
    // fails the call instead of filling the result.
    if (value->Kind() != TJSONKind::jsObject) RaiseClientError("ACLEntries must be an object.");
    ReadJSONObject(value->AsObject(), &AEntries);
    return true;
  }
  std::string SessionID() override { return Text("SessionID"); }

 private:
  const TJSONObject* FRequest;
};

// The work of a method with a result: a failure becomes the result's answer and is logged.
template <class Fn>
void ACLResultOperation(TISResult& AResult, Fn&& AOperation) {
  try {
    AOperation();
    // Set after the operation has returned, so work that throws halfway never reports success.
    AResult.Success = true;
  } catch (const std::exception& e) {
    // The log receives the exception itself, the client just the text that ClientFailureMessage
    // makes of it.
    Logger().Error(e);
    AResult.Success = false;
    AResult.Message = ClientFailureMessage(e);
  }
}

// One instance per method class M gives the stub a handler of the signature it publishes. The
// outputs are raw pointers into the method object, so they are written while it is still in scope.
template <class M>
void ACLSoapCall(TUnitStub&, TSoapServer& AServer) {
  M method(&AServer);
  TSoapACLInputs inputs(AServer);
  method.ReadACLInputs(inputs);
  method.DoExecute();
  TSerializer& out = *AServer.ResponseSerializer();
  for (const auto& [name, output] : method.Outputs()) out.WriteObject(name, output);
}

// The JSON counterpart of ACLSoapCall: each output becomes a member of the answer under its name,
// for example "QueryResult".
template <class M>
std::unique_ptr<TJSONObject> ACLJSONCall(TJSONServer& AServer) {
  M method(&AServer);
  TJSONACLInputs inputs(AServer);
  method.ReadACLInputs(inputs);
  method.DoExecute();
  auto answer = std::make_unique<TJSONObject>();
  for (const auto& [name, output] : method.Outputs()) answer->Add(name, CreateJSONObject(output));
  return answer;
}

// The access lists of the objects a call names are read or changed only when the caller may
// read, or administer, every object that each GUID names in the store, whatever class the
// call says (ValidateCanReachACL); without access control there are no lists to reach.
bool ReachesLists(const TACLClient& AClient) { return dynamic_cast<const TACLClient_None*>(&AClient) == nullptr; }

// A GUID that names an object the caller may neither read nor administer is answered as one
// that names no object of the class the call says, so that the answer tells nothing of it.
// A call with a class or a GUID the client refuses anyway gets the client's own answer.
void RequireCanChangeACLOf(TActionRequest& ARequest, const std::string& AObjectType, const std::string& AObjectID,
                           bool AOfList) {
  const TZEN_Class cls = GetZENClass(AObjectType);
  if (!cls || !IsValidGUID(AObjectID)) return;
  bool named = false;
  ZEN_Result check;
  // Neither named nor check is looked at afterwards: whatever the reason for the refusal, the
  // caller gets the same message.
  if (ValidateCanReachACL(ARequest, AObjectID, named, check)) return;
  // With AOfList the GUID is added to the message, since the call may carry many entries and the
  // caller must learn which one was refused.
  RaiseClientError("Invalid or deleted " + cls->Caption() + (AOfList ? ": " + AObjectID : std::string()) + ".");
}

}  // namespace

ACLWebMethod::ACLWebMethod(TCustomObjectServer* aSoapServer)
    : TSecureWebMethod(aSoapServer),
      FActionRequest(std::make_unique<TActionRequest>(aSoapServer ? aSoapServer->Request : nullptr)) {}

// The security-service client was built over *FActionRequest, so it is released before the
// request.
ACLWebMethod::~ACLWebMethod() {
  FACLClient.reset();
  FActionRequest.reset();
}

// The provider is asked after the inherited check has passed, and the client is made after both,
// so a refused session leaves FACLClient unset. A provider that refuses without a message is
// answered with cAccessDenied.
void ACLWebMethod::ValidateSession(const std::string& ASessionID) {
  TSecureWebMethod::ValidateSession(ASessionID);
  std::string message;
  if (!FActionRequest->AuthenticateSession(ASessionID, message))
    RaiseClientError(message.empty() ? std::string(cAccessDenied) : message);
  if (std::string(FActionRequest->AccessControl().ClassName()) == "TAccessControl_None")
    FACLClient = std::make_unique<TACLClient_None>();
  else
    FACLClient = std::make_unique<TSecurityServiceACLClient>(*ISClient, *FActionRequest);
}

void TACLSetMethod::ReadACLInputs(TACLMethodInputs& AInputs) {
  ACLWebMethod::ReadACLInputs(AInputs);
  Change.ObjectType = AInputs.Text("ObjectType");
  Change.ApplyToChildren = AInputs.Flag("ApplyToChildren");
  // ACLEntries is allocated from the start, so the pointer cannot show whether a list was sent;
  // HasACLEntries carries that to Execute.
  HasACLEntries = AInputs.Entries("ACLEntries", *ACLEntries);
  Change.SetSharingControl = AInputs.Flag("SetSharingControl");
  Change.SharingControl = AInputs.Integer("SharingControl");
  Change.SetPayloadShared = AInputs.Flag("SetPayloadShared");
  Change.IsPayloadShared = AInputs.Flag("IsPayloadShared");
}

void ISGetACLEntries::ReadACLInputs(TACLMethodInputs& AInputs) {
  ACLWebMethod::ReadACLInputs(AInputs);
  ObjectID = AInputs.Text("ObjectID");
}

void ISGetACLEntries::Execute() {
  ACLResultOperation(*QueryResult, [&] {
    if (ReachesLists(*FACLClient)) {
      // Only the list of an object in the store that the caller may read or administer.
      bool named = false;
      ZEN_Result check;
      // A GUID that names nothing passes the first test with named still false, so the second one
      // is needed to refuse it, in the same words.
      if (!ValidateCanReachACL(*FActionRequest, ObjectID, named, check) || !named)
        RaiseClientError(std::string(cAccessDenied));
    }
    QueryResult->ACLEntries = FACLClient->GetACLEntries(ObjectID);
  });
}

void ISSetACLEntries::ReadACLInputs(TACLMethodInputs& AInputs) {
  TACLSetMethod::ReadACLInputs(AInputs);
  ObjectID = AInputs.Text("ObjectID");
}

void ISSetACLEntries::Execute() {
  ACLResultOperation(*UpdateResult, [&] {
    if (ReachesLists(*FACLClient)) RequireCanChangeACLOf(*FActionRequest, Change.ObjectType, ObjectID, false);
    // The null pointer stands for "no list sent"; passing the empty object instead would mean
    // revoking.
    FACLClient->SetACLEntries(ObjectID, Change, HasACLEntries ? ACLEntries.get() : nullptr);
  });
}

void ISSetACLEntriesList::Execute() {
  ACLResultOperation(*UpdateResult, [&] {
    if (ReachesLists(*FACLClient) && HasACLEntries) {
      // Sorted for Find and blind to letter case, so a GUID repeated in another case is checked
      // once. All checks run before SetACLEntries, so one refused object stops the whole list
      // before the client is called.
      TStringList done;
      done.SetSorted(true);
      done.SetCaseSensitive(false);
      for (const TACLEntry* entry : ACLEntries->Entries) {
        int index = 0;
        if (done.Find(entry->ObjectID, index)) continue;
        done.Add(entry->ObjectID);
        RequireCanChangeACLOf(*FActionRequest, Change.ObjectType, entry->ObjectID, true);
      }
    }
    FACLClient->SetACLEntries(Change, HasACLEntries ? ACLEntries.get() : nullptr);
  });
}

void ISUpdateAdminRole::ReadACLInputs(TACLMethodInputs& AInputs) {
  ACLWebMethod::ReadACLInputs(AInputs);
  UserID = AInputs.Text("UserID");
  AddRole = AInputs.Flag("AddRole");
}

#define QUARN_DEFINE_ACL_METHOD_JSON(Name) \
  std::unique_ptr<TJSONObject> Name##_JSON(TJSONServer& Server) { return ACLJSONCall<Name>(Server); }
// The method list in the header drives the JSON functions, the stub's methods and the JSON
// registration alike; a class added there needs the inputs and outputs that the call templates
// use.
QUARN_ACL_METHODS(QUARN_DEFINE_ACL_METHOD_JSON)
#undef QUARN_DEFINE_ACL_METHOD_JSON

AccessControlStub::AccessControlStub() : TUnitStub("_AccessControl") {
// The published name carries a trailing underscore, as in "ISGetACLEntries_", while the JSON name
// has none.
#define QUARN_PUBLISH_ACL_METHOD(Name) PublishMethod(#Name "_", &ACLSoapCall<Name>);
  QUARN_ACL_METHODS(QUARN_PUBLISH_ACL_METHOD)
#undef QUARN_PUBLISH_ACL_METHOD
}

void RegisterACLWebMethods() {
  // The initialiser of a function-local static runs once, even with concurrent callers, so
  // repeated calls do not register the stub twice.
  static const bool registered = [] {
    StubManager().RegisterUnitStub(std::make_unique<AccessControlStub>());
#define QUARN_REGISTER_ACL_METHOD_JSON(Name) JSONMethods().RegisterJSONWebMethod(#Name, &Name##_JSON);
    QUARN_ACL_METHODS(QUARN_REGISTER_ACL_METHOD_JSON)
#undef QUARN_REGISTER_ACL_METHOD_JSON
    return true;
  }();
  (void)registered;
}

}  // namespace quarn
