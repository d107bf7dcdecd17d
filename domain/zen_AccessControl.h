// The access-control provider interface of the request pipeline, its manager kinds and
// their registry, and the kind "None".
//
//   TAccessControl_Abstract         who the caller is and what it may do; one per request
//                                   context. It is the data layer's TDataAccessControl, so a
//                                   data connection filters reads through it.
//   TAccessControlManager_Abstract  the configured kind: reads and writes its settings
//                                   section, tests itself and makes the access-control
//                                   objects (CreateInstance runs on many threads at once).
//   registry                        kind name -> manager class; names compare ignoring
//                                   case, a name registered twice keeps both entries and
//                                   the first one is found. "None" is in it from the start.
//   TAccessControl_ModeSet          the rights a check asks for (Read 1, Create 2,
//                                   Update 4, Delete 8); TEnumSet serves other small sets.
//   TKindRegistry                   the registry shape shared with the file storages.
//
// The kind "None" allows everything, but only to callers on this machine: a request
// context without an HTTP request (system work, start-up, background threads) or whose
// caller is local (CallerIsLocal: HttpRequestIsLocal of its HTTP request decides it by the
// peer address, never by the Host header). Every other caller is refused ("Access
// denied!") and is no administrator. Start-up calls WarnIfAccessControlNone once it knows
// the configured kind.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Classes.h"
#include "base/Hooks.h"
#include "base/SystemExt.h"
#include "data/zen_DataSource.h"
#include "data/zen_Objects.h"

namespace quarn {

class TActionRequest;  // the request context (domain/zen_Requests.h)
class THttpRequest;    // server/SystemServer.h

// ---------------------------------------------------------------------------------------
// Small sets of enumeration values, one bit per value (bit n for value n), kept in one byte.

template <class E>
class TEnumSet {
 public:
  constexpr TEnumSet() = default;
  constexpr TEnumSet(std::initializer_list<E> AValues) {
    for (E v : AValues) Include(v);
  }
  static constexpr TEnumSet FromByte(uint8_t ABits) {
    TEnumSet s;
    s.FBits = ABits;
    return s;
  }
  constexpr uint8_t AsByte() const { return FBits; }
  constexpr bool Contains(E AValue) const { return (FBits & Bit(AValue)) != 0; }
  constexpr bool Empty() const { return FBits == 0; }
  constexpr void Include(E AValue) { FBits = static_cast<uint8_t>(FBits | Bit(AValue)); }
  constexpr void Exclude(E AValue) { FBits = static_cast<uint8_t>(FBits & ~Bit(AValue)); }
  constexpr TEnumSet operator|(TEnumSet AOther) const { return FromByte(static_cast<uint8_t>(FBits | AOther.FBits)); }
  constexpr TEnumSet operator&(TEnumSet AOther) const { return FromByte(static_cast<uint8_t>(FBits & AOther.FBits)); }
  constexpr bool operator==(const TEnumSet&) const = default;

 private:
  static constexpr uint8_t Bit(E AValue) { return static_cast<uint8_t>(1u << static_cast<unsigned>(AValue)); }
  uint8_t FBits = 0;
};

// ---------------------------------------------------------------------------------------
// Registries of provider kinds (access-control managers here, file storages in
// zen_FileStorage): entries are appended in order, names compare ignoring case and the first
// entry of a name wins. Filled at start-up, read from any thread.

template <class TClass>
class TKindRegistry {
 public:
  explicit TKindRegistry(std::vector<std::pair<std::string, TClass>> ABuiltIn = {}) : FKinds(std::move(ABuiltIn)) {}
  void Register(const std::string& AName, TClass AClass) {
    std::unique_lock writer(FLock);
    FKinds.emplace_back(AName, AClass);
  }
  // The class of the first entry named AName; false when there is none.
  bool Find(std::string_view AName, TClass& AClass) const {
    std::shared_lock reader(FLock);
    for (const auto& [name, kind] : FKinds) {
      if (SameText(name, AName)) {
        AClass = kind;
        return true;
      }
    }
    return false;
  }
  std::vector<std::string> Names() const {
    std::shared_lock reader(FLock);
    std::vector<std::string> names;
    for (const auto& entry : FKinds) names.push_back(entry.first);
    return names;
  }

 private:
  mutable std::shared_mutex FLock;
  std::vector<std::pair<std::string, TClass>> FKinds;
};

// ---------------------------------------------------------------------------------------
// Access modes.

enum TAccessControl_Mode : uint8_t {
  eAccessControlMode_Read,
  eAccessControlMode_Create,
  eAccessControlMode_Update,
  eAccessControlMode_Delete
};
using TAccessControl_ModeSet = TEnumSet<TAccessControl_Mode>;

// The kind of trustee of an access entry, as the security service names it.
enum TTACLTrusteeType : uint8_t { ttPublic, ttUser, ttGroup, ttOrganization, ttOwner, ttCollaborator };
QUARN_ENUM(TTACLTrusteeType, "ttPublic|ttUser|ttGroup|ttOrganization|ttOwner|ttCollaborator");

// ---------------------------------------------------------------------------------------
// Names and texts.

inline constexpr std::string_view cAccessControlType_None = "None";
// Keys of the access-control section of the settings file.
inline constexpr std::string_view cParameter_AccessControlType = "AccessControlType";
inline constexpr std::string_view cParameter_IdentityServiceURL = "IdentityServiceURL";
// The refusal of the kind "None" to a caller that is not on this machine.
inline constexpr std::string_view cAccessDenied = "Access denied!";

// The roles whose membership makes an administrator, asked in this order.
extern const std::vector<std::string> cAdministratorRoles;

// ---------------------------------------------------------------------------------------
// The provider.

class TAccessControl_Abstract : public TObject, public TDataAccessControl {
 public:
  virtual const char* ClassName() const { return "TAccessControl_Abstract"; }

  // The session ID last given to ValidateSession; empty at creation.
  const std::string& SessionHandle() const { return FSessionHandle; }
  std::string GetSessionID() override { return FSessionHandle; }

  // Stores the session ID; AResult.Success tells whether the session is valid, Message why
  // not. A failure of the server's own while it checks (a service it asks that cannot be
  // reached, the store) raises instead: the session was neither found good nor refused.
  virtual void ValidateSession(const std::string& ASessionHandle, ZEN_Result& AResult) = 0;
  // The caller's user GUID; empty when unknown.
  std::string GetCurrentUserGUID() override = 0;
  // The GUID of the caller's account (organisation).
  std::string GetCurrentAccountGUID() override = 0;
  // Appends one line "<user GUID>=<full name>" per known user; a line may carry a copy of the
  // user as its object, so the caller's list owns its objects.
  virtual void GetFullNamesForUsers(const TStringList& AUserGUIDs, TStringList& AFullNames) = 0;
  // A class-level right: the pipeline passes the API class name, empty parameters and the
  // modes of its action. Success false refuses.
  virtual void ValidateOperation(const std::string& AOperationName, const std::string& AOperationParameters,
                                 TAccessControl_ModeSet AModes, ZEN_Result& AResult) = 0;
  // Appends one new result per object of AList, in the same order, to Results (which owns
  // them): Success false when the caller lacks one of the modes on that object.
  virtual void ValidateAccessList(const ZEN_ObjectList& AList, TAccessControl_ModeSet AModes,
                                  ZEN_ResultList& Results) = 0;
  // Whether the caller may perform the stored operation on the object; on true,
  // AOperationTrusteeType is the trustee type of the granting entry.
  virtual bool OperationIsAllowed(const std::string& AOperationGUID, ZEN_Object* AObject,
                                  TTACLTrusteeType& AOperationTrusteeType) = 0;
  // Keeps the object's access list after it was added (eAccessControlMode_Create) or
  // deleted (eAccessControlMode_Delete), in the same transaction.
  virtual void UpdateAccessList(ZEN_Object* AObject, ZEN_Result& AResult, TAccessControl_Mode AMode) = 0;
  virtual bool IsUserInRole(const std::string& Rolename) = 0;
  virtual bool IsObjectOwner(ZEN_Object* AObject) = 0;
  virtual bool IsObjectAdmin(ZEN_Object* AObject) = 0;
  // Adds the caller's group identifiers.
  void GetCurrentUserGroups(TStringList& AGroups) override = 0;
  // True when IsUserInRole holds for one of cAdministratorRoles, asked in order and
  // stopping at the first true.
  bool IsAdminUser() override;

 protected:
  std::string FSessionHandle;
};

// ---------------------------------------------------------------------------------------
// Managers and their registry.

class TAccessControlManager_Abstract : public TObject {
 public:
  virtual const char* ClassName() const { return "TAccessControlManager_Abstract"; }

  // The service URL read from the settings section; handed to every access-control object
  // the manager makes.
  std::string ServiceURL;

  virtual void ExportToIni(TCustomIniFile& AIniFile, const std::string& ASection) = 0;
  virtual void ImportFromIni(const TCustomIniFile& AIniFile, const std::string& ASection) = 0;
  virtual void TestConnection(ZEN_Result& AResult) = 0;
  // The kind's class operation (see TAccessControlManagerClass): a new access-control
  // object for the request context (nullptr for system work) that the caller owns.
  virtual std::unique_ptr<TAccessControl_Abstract> CreateInstance(TActionRequest* ARequest,
                                                                  const std::string& AServiceUrl) const = 0;
};

// A manager kind: its virtual constructor and its class operation CreateInstance, which
// works without a manager.
struct TAccessControlManagerClass {
  std::unique_ptr<TAccessControlManager_Abstract> (*Create)() = nullptr;
  std::unique_ptr<TAccessControl_Abstract> (*CreateInstance)(TActionRequest* ARequest,
                                                             const std::string& AServiceUrl) = nullptr;
};

// The class of manager M, whose class operation is the static M::ClassCreateInstance.
template <class M>
TAccessControlManagerClass AccessControlManagerClassOf() {
  return {[]() -> std::unique_ptr<TAccessControlManager_Abstract> { return std::make_unique<M>(); },
          &M::ClassCreateInstance};
}

// Appends a kind. A second registration of a name is appended too; the first one registered
// answers (CreateAccessControlManager and CreateAccessControl take the first match).
void RegisterAccessControlManager(const std::string& AccessControlType, TAccessControlManagerClass AccessControlClass);
// A new manager of the kind (name ignoring case); nullptr when it is not registered.
std::unique_ptr<TAccessControlManager_Abstract> CreateAccessControlManager(const std::string& AccessControlType);
// The kind's CreateInstance without making a manager; nullptr when it is not registered.
std::unique_ptr<TAccessControl_Abstract> CreateAccessControl(const std::string& AccessControlType,
                                                             const std::string& AServiceURL, TActionRequest* ARequest);
// The registered kind names in registration order.
std::vector<std::string> RegisteredAccessControlTypes();

// ---------------------------------------------------------------------------------------
// Callers on this machine.

// True when the caller of an HTTP request is on this machine by its peer address
// (THttpRequest::PeerIsLocal: a loopback peer, or a loopback client forwarded by a trusted
// proxy; the Host header plays no part). nullptr (no HTTP request: system work) is local.
bool HttpRequestIsLocal(const THttpRequest* ARequest);

// Whether the caller of a request context is on this machine: nullptr (system work) and a
// context without an HTTP request are local; otherwise HttpRequestIsLocal of its HTTP
// request.
bool CallerIsLocal(const TActionRequest* ARequest);

// ---------------------------------------------------------------------------------------
// The kind "None".

class TAccessControl_None : public TAccessControl_Abstract {
 public:
  // ACallerIsLocal: the caller is on this machine (or is system work) and gets every right;
  // any other caller gets none.
  explicit TAccessControl_None(bool ACallerIsLocal = true) : FCallerIsLocal(ACallerIsLocal) {}
  const char* ClassName() const override { return "TAccessControl_None"; }
  bool CallerIsLocal() const { return FCallerIsLocal; }

  void ValidateSession(const std::string& ASessionHandle, ZEN_Result& AResult) override;
  std::string GetCurrentUserGUID() override { return {}; }
  std::string GetCurrentAccountGUID() override { return {}; }
  void GetFullNamesForUsers(const TStringList& AUserGUIDs, TStringList& AFullNames) override {}
  void ValidateOperation(const std::string& AOperationName, const std::string& AOperationParameters,
                         TAccessControl_ModeSet AModes, ZEN_Result& AResult) override;
  void ValidateAccessList(const ZEN_ObjectList& AList, TAccessControl_ModeSet AModes, ZEN_ResultList& Results) override;
  // Not provided by this kind: they raise.
  bool OperationIsAllowed(const std::string& AOperationGUID, ZEN_Object* AObject,
                          TTACLTrusteeType& AOperationTrusteeType) override;
  void UpdateAccessList(ZEN_Object* AObject, ZEN_Result& AResult, TAccessControl_Mode AMode) override;
  bool IsUserInRole(const std::string& Rolename) override { return FCallerIsLocal; }
  bool IsObjectOwner(ZEN_Object* AObject) override;
  bool IsObjectAdmin(ZEN_Object* AObject) override;
  // Adds "Admin" for a local caller, nothing for any other.
  void GetCurrentUserGroups(TStringList& AGroups) override;
  bool IsAdminUser() override { return FCallerIsLocal; }

 private:
  // Success for a local caller, else cAccessDenied.
  void Grant(ZEN_Result& AResult) const;
  bool FCallerIsLocal;
};

class TAccessControlManager_None : public TAccessControlManager_Abstract {
 public:
  const char* ClassName() const override { return "TAccessControlManager_None"; }
  // Writes only "AccessControlType" = "None".
  void ExportToIni(TCustomIniFile& AIniFile, const std::string& ASection) override;
  // Reads "IdentityServiceURL" (default empty) into ServiceURL.
  void ImportFromIni(const TCustomIniFile& AIniFile, const std::string& ASection) override;
  // Always succeeds.
  void TestConnection(ZEN_Result& AResult) override;
  std::unique_ptr<TAccessControl_Abstract> CreateInstance(TActionRequest* ARequest,
                                                          const std::string& AServiceUrl) const override {
    return ClassCreateInstance(ARequest, AServiceUrl);
  }
  // A new TAccessControl_None whose caller is local as CallerIsLocal(ARequest) says; the
  // service URL is not used.
  static std::unique_ptr<TAccessControl_Abstract> ClassCreateInstance(TActionRequest* ARequest,
                                                                      const std::string& AServiceUrl);
};

// Logs once per process, at warning level, that the access control "None" serves callers on
// this machine only, when AAccessControlType is "None" (ignoring case). Start-up calls it
// with the configured kind; true when the kind is "None".
bool WarnIfAccessControlNone(const std::string& AAccessControlType);

// ---------------------------------------------------------------------------------------
// Start-up.

// Makes sure the domain library's built-in provider kinds are registered: the access-control
// manager "None" and the file storages. Safe to call any number of times and from any
// thread; the registries also fill themselves on first use, so that nothing depends on
// static initialisers that a static library may leave out.
void RegisterDomainProviders();

}  // namespace quarn
