// The ACL web methods (SOAP stub "_AccessControl", JSON functions of the same names):
// ACLWebMethod, ISGetACLEntries, ISSetACLEntries, ISSetACLEntriesList, ISUpdateAdminRole.
// Each validates the caller's session twice, through the identity client and through the
// request's access-control provider, and then hands the work to an ACL client
// (services/AccessControl.h; the stand-in while the server runs without access control).
// Failures of the work come back in the result (Success false); a refused session fails the
// call. A list is read or changed only for a caller who may read, or administer, every
// object that its GUID names in the store, whatever class the call says (one GUID names
// one object of the classes whose rights hang on it, but a list is kept per GUID):
// ISGetACLEntries of any other GUID answers "Access denied!", a set call "Invalid or
// deleted <class>." as for a GUID that names nothing. A set call without ACLEntries leaves the lists alone (only the sharing
// flags asked for apply); an explicitly empty list revokes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "api/IdentityMethods.h"
#include "base/SystemSerialiser.h"
#include "server/SystemServerJSON.h"
#include "server/SystemWebMethod.h"
#include "services/AccessControl.h"

namespace quarn {

class TActionRequest;

// ISGetACLEntries' result: the entries once the method filled them. JSON writes an absent
// list as an empty object.
class TISACLEntriesResult : public TISResult {
  QUARN_CLASS(TISACLEntriesResult, TISResult)
 public:
  std::unique_ptr<TACLEntries> ACLEntries;
  void SerializeJSON(TJSONObject& json) override;
  void WriteJSON(TJSONTextWriter& w) override { WriteJSONThroughTree(*this, w); }
};

// The inputs of an ACL method call, whatever its encoding.
class TACLMethodInputs {
 public:
  virtual ~TACLMethodInputs() = default;
  virtual std::string Text(const std::string& AName) = 0;
  virtual bool Flag(const std::string& AName) = 0;  // absent: false
  virtual int32_t Integer(const std::string& AName) = 0;  // absent: 0
  // Reads the entries; false (and AEntries left alone) when the input is absent.
  virtual bool Entries(const std::string& AName, TACLEntries& AEntries) = 0;
  virtual std::string SessionID() = 0;
};

class ACLWebMethod : public TSecureWebMethod {
 public:
  explicit ACLWebMethod(TCustomObjectServer* aSoapServer);
  ~ACLWebMethod() override;
  const char* ClassName() const override { return "ACLWebMethod"; }

  // The identity client's check, then the request's provider; a refusal raises.
  void ValidateSession(const std::string& SessionID) override;
  virtual void ReadACLInputs(TACLMethodInputs& AInputs) { SessionID = AInputs.SessionID(); }

  std::unique_ptr<TActionRequest> FActionRequest;
  // Made once the session is valid; a TACLClient_None when the provider is exactly the kind
  // "None".
  std::unique_ptr<TACLClient> FACLClient;
};

// The set methods' parameters.
class TACLSetMethod : public ACLWebMethod {
 public:
  using ACLWebMethod::ACLWebMethod;
  TACLChange Change;
  std::unique_ptr<TACLEntries> ACLEntries = std::make_unique<TACLEntries>();
  bool HasACLEntries = false;
  std::unique_ptr<TISResult> UpdateResult = std::make_unique<TISResult>();
  void ReadACLInputs(TACLMethodInputs& AInputs) override;
  TISMethodOutputs Outputs() override { return {{"UpdateResult", UpdateResult.get()}}; }
};

class ISGetACLEntries : public ACLWebMethod {
 public:
  using ACLWebMethod::ACLWebMethod;
  const char* ClassName() const override { return "ISGetACLEntries"; }
  std::string ObjectID;
  std::unique_ptr<TISACLEntriesResult> QueryResult = std::make_unique<TISACLEntriesResult>();
  void ReadACLInputs(TACLMethodInputs& AInputs) override;
  TISMethodOutputs Outputs() override { return {{"QueryResult", QueryResult.get()}}; }
  void Execute() override;
};

class ISSetACLEntries : public TACLSetMethod {
 public:
  using TACLSetMethod::TACLSetMethod;
  const char* ClassName() const override { return "ISSetACLEntries"; }
  std::string ObjectID;
  void ReadACLInputs(TACLMethodInputs& AInputs) override;
  void Execute() override;
};

class ISSetACLEntriesList : public TACLSetMethod {
 public:
  using TACLSetMethod::TACLSetMethod;
  const char* ClassName() const override { return "ISSetACLEntriesList"; }
  void Execute() override;
};

// Changes nothing: the result keeps Success false and an empty message.
class ISUpdateAdminRole : public ACLWebMethod {
 public:
  using ACLWebMethod::ACLWebMethod;
  const char* ClassName() const override { return "ISUpdateAdminRole"; }
  std::string UserID;
  bool AddRole = false;
  std::unique_ptr<TISResult> UserRolesResult = std::make_unique<TISResult>();
  void ReadACLInputs(TACLMethodInputs& AInputs) override;
  TISMethodOutputs Outputs() override { return {{"UserRolesResult", UserRolesResult.get()}}; }
};

#define QUARN_ACL_METHODS(X) X(ACLWebMethod) X(ISGetACLEntries) X(ISSetACLEntries) X(ISSetACLEntriesList) X(ISUpdateAdminRole)

#define QUARN_DECLARE_ACL_METHOD_JSON(Name) std::unique_ptr<TJSONObject> Name##_JSON(TJSONServer& Server);
QUARN_ACL_METHODS(QUARN_DECLARE_ACL_METHOD_JSON)
#undef QUARN_DECLARE_ACL_METHOD_JSON

class AccessControlStub : public TUnitStub {
 public:
  AccessControlStub();
};

// Registers the stub "_AccessControl" and the JSON functions (once; RegisterWebMethods
// calls it).
void RegisterACLWebMethods();

}  // namespace quarn
