/*
 * Keeps a registry that maps an access control type name to a manager kind, and supplies the
 * built-in kind "None". A manager or a per-request access control object is made by looking up the
 * name and calling the creator stored with that kind. For "None", whether the caller is local is
 * settled once, when the object is made, and its validation methods then answer from that one
 * flag. Code that adds further kinds has to register them before a create call can find them.
 */
#include "domain/zen_AccessControl.h"


#include <atomic>
#include <mutex>

#include "base/SystemExceptions.h"
#include "base/SystemExt.h"
#include "base/SystemLog.h"
#include "domain/zen_FileStorage.h"
#include "domain/zen_Requests.h"
#include "server/SystemServer.h"
#include "server/SystemServerImp.h"

namespace quarn {

const std::vector<std::string> cAdministratorRoles = {"Admin", "Administrators", "Group Administrators",
                                                      "Quarn Administrators"};

// ---------------------------------------------------------------------------------------
// TAccessControl_Abstract

bool TAccessControl_Abstract::IsAdminUser() {
  // Stops at the first role that matches, so membership in one of the listed roles is enough.
  for (const std::string& role : cAdministratorRoles)
    if (IsUserInRole(role)) return true;
  return false;
}

// ---------------------------------------------------------------------------------------
// Registry of manager kinds.

namespace {

// Made on first use with the built-in kind, so that it is there whatever the linker kept.
TKindRegistry<TAccessControlManagerClass>& AccessControlRegistry() {
  // A function-local static is built once, even when several threads arrive together, and is ready
  // for registrations made during static initialization of other sources.
  static TKindRegistry<TAccessControlManagerClass> registry(
      {{std::string(cAccessControlType_None), AccessControlManagerClassOf<TAccessControlManager_None>()}});
  return registry;
}

}  // namespace

void RegisterAccessControlManager(const std::string& AccessControlType, TAccessControlManagerClass AccessControlClass) {
  AccessControlRegistry().Register(AccessControlType, AccessControlClass);
}

std::unique_ptr<TAccessControlManager_Abstract> CreateAccessControlManager(const std::string& AccessControlType) {
  TAccessControlManagerClass kind;
  // An unknown name and a kind without a creator both give nullptr, so callers have to check the
  // result before using it.
  if (!AccessControlRegistry().Find(AccessControlType, kind) || !kind.Create) return nullptr;
  return kind.Create();
}

std::unique_ptr<TAccessControl_Abstract> CreateAccessControl(const std::string& AccessControlType,
                                                             const std::string& AServiceURL, TActionRequest* ARequest) {
  TAccessControlManagerClass kind;
  if (!AccessControlRegistry().Find(AccessControlType, kind) || !kind.CreateInstance) return nullptr;
  return kind.CreateInstance(ARequest, AServiceURL);
}

std::vector<std::string> RegisteredAccessControlTypes() { return AccessControlRegistry().Names(); }

// ---------------------------------------------------------------------------------------
// Callers on this machine.

bool HttpRequestIsLocal(const THttpRequest* ARequest) { return !ARequest || ARequest->PeerIsLocal(); }

// A null request, or one that carries no HTTP request, counts as local; otherwise the peer of the
// connection decides.
bool CallerIsLocal(const TActionRequest* ARequest) { return !ARequest || HttpRequestIsLocal(ARequest->HttpRequest()); }

// ---------------------------------------------------------------------------------------
// The kind "None".

namespace {

// Being noreturn lets the bool methods below end without a return statement, so RaiseError must
// throw here and not come back.
[[noreturn]] void RaiseNotProvided(const char* AOperation) {
  RaiseError("TAccessControl_None.%s is not provided by the access control \"None\"", {AOperation}, 0, llError);
}

}  // namespace

// Refusal is reported through AResult and not by an exception, so callers must look at the result.
void TAccessControl_None::Grant(ZEN_Result& AResult) const {
  if (FCallerIsLocal) {
    AResult.Success = true;
  } else {
    AResult.SetError(std::string(cAccessDenied));
  }
}

void TAccessControl_None::ValidateSession(const std::string& ASessionHandle, ZEN_Result& AResult) {
  // The handle is stored without being checked, and is kept even if Grant then refuses the caller.
  FSessionHandle = ASessionHandle;
  Grant(AResult);
}

void TAccessControl_None::ValidateOperation(const std::string& AOperationName, const std::string& AOperationParameters,
                                            TAccessControl_ModeSet AModes, ZEN_Result& AResult) {
  Grant(AResult);
}

void TAccessControl_None::ValidateAccessList(const ZEN_ObjectList& AList, TAccessControl_ModeSet AModes,
                                             ZEN_ResultList& Results) {
  // Adds one result per entry without looking at the entries: three objects from a remote caller
  // give three access denied results.
  for (int i = 0; i < AList.Count(); ++i) {
    auto result = std::make_unique<ZEN_Result>();
    Grant(*result);
    // release() gives up ownership here, so from this point only the raw pointer handed to Results
    // refers to the object.
    Results.Add(result.release());
  }
}

bool TAccessControl_None::OperationIsAllowed(const std::string& AOperationGUID, ZEN_Object* AObject,
                                             TTACLTrusteeType& AOperationTrusteeType) {
  RaiseNotProvided("OperationIsAllowed");
}

void TAccessControl_None::UpdateAccessList(ZEN_Object* AObject, ZEN_Result& AResult, TAccessControl_Mode AMode) {
  Grant(AResult);
}

bool TAccessControl_None::IsObjectOwner(ZEN_Object* AObject) { RaiseNotProvided("IsObjectOwner"); }

bool TAccessControl_None::IsObjectAdmin(ZEN_Object* AObject) { RaiseNotProvided("IsObjectAdmin"); }

void TAccessControl_None::GetCurrentUserGroups(TStringList& AGroups) {
  // "Admin" is also the first entry of cAdministratorRoles, so the two spellings need to stay in
  // step. A remote caller gets no group added.
  if (FCallerIsLocal) AGroups.Add("Admin");
}

void TAccessControlManager_None::ExportToIni(TCustomIniFile& AIniFile, const std::string& ASection) {
  AIniFile.WriteString(ASection, cParameter_AccessControlType, cAccessControlType_None);
}

void TAccessControlManager_None::ImportFromIni(const TCustomIniFile& AIniFile, const std::string& ASection) {
  ServiceURL = AIniFile.ReadString(ASection, cParameter_IdentityServiceURL, "");
}

// Succeeds without contacting anything, and does not depend on where the caller is.
void TAccessControlManager_None::TestConnection(ZEN_Result& AResult) { AResult.Success = true; }

std::unique_ptr<TAccessControl_Abstract> TAccessControlManager_None::ClassCreateInstance(
    TActionRequest* ARequest, const std::string& AServiceUrl) {
  // Locality is worked out now and passed as a plain bool, so the new object does not need the
  // request for its later answers.
  return std::make_unique<TAccessControl_None>(CallerIsLocal(ARequest));
}

bool WarnIfAccessControlNone(const std::string& AAccessControlType) {
  if (!SameText(AAccessControlType, cAccessControlType_None)) return false;
  static std::atomic<bool> warned{false};
  // exchange returns the previous value, so only the first caller sees false and logs, even with
  // threads racing. Later calls stay silent but still return true.
  if (!warned.exchange(true))
    Logger().Warn(
        "Access control \"None\" is in use: only callers on this machine are served, every other caller is "
        "refused");
  return true;
}

void RegisterDomainProviders() {
  // Touching the registries makes them, with their built-in kinds.
  static std::once_flag once;
  // Repeated or simultaneous calls run the body once. If it throws, the flag stays unset and the
  // next call tries again.
  std::call_once(once, [] {
    (void)RegisteredAccessControlTypes();
    (void)RegisteredFileStorageTypes();
  });
}

}  // namespace quarn
