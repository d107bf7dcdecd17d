#include "domain/zen_Requests.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/CommonUtils.h"
#include "base/HostNames.h"
#include "base/SystemExceptions.h"
#include "base/SystemExt.h"
#include "base/SystemLog.h"
#include "base/SystemUtilities.h"
#include "base/TextForms.h"
#include "base/UnicodeText.h"
#include "base/Winux.h"
#include "data/API_ObjectAdapters.h"
#include "data/ConnectionPool.h"
#include "domain/API_RequestHandlersExt.h"
#include "domain/AccessListChecks.h"
#include "domain/ConnectionManager.h"
#include "domain/OperationRights.h"
#include "domain/QuarnConfig.h"
#include "domain/zen_FileStorage.h"
#include "domain/zen_Manager.h"
#include "server/SystemServer.h"
#include "server/SystemServerImp.h"

namespace quarn {

namespace {

// The stored creation stamps replace those of the update when the client sent none or the
// stored ones; false with the refusal of another one (left as sent).
bool KeepCreationStamps(const ZEN_Object& AStored, ZEN_Object& AUpdate, ZEN_Result& AResult) {
  if (!AssertServerDateKept(AUpdate, "CreatedAt", AUpdate.CreatedAt, AStored.CreatedAt, AResult) ||
      !AssertServerTextKept(AUpdate, "CreatedByGUID", AUpdate.CreatedByGUID, AStored.CreatedByGUID, AResult))
    return false;
  AUpdate.CreatedAt = AStored.CreatedAt;
  AUpdate.CreatedByGUID = AStored.CreatedByGUID;
  return true;
}

const void* Ptr(const void* AValue) { return AValue; }

// The caption of a class, or the empty text for none.
std::string CaptionOf(TZEN_Class AClass) { return AClass ? AClass->Caption() : std::string(); }
std::string PluralCaptionOf(TZEN_Class AClass) { return AClass ? AClass->PluralCaption() : std::string(); }
std::string ClassNameOf(TZEN_Class AClass) { return AClass ? AClass->ClassName() : std::string(); }


struct TActionKindTexts {
  const char* Prefix;
  const char* Verb;
  const char* Name;
};
constexpr TActionKindTexts cActionKindTexts[] = {
    {"Get", "retrieve", "eAction_Get"},      {"Add", "add", "eAction_Add"},
    {"Update", "update", "eAction_Update"}, {"Delete", "delete", "eAction_Delete"},
    {"", "", "eAction_Release"},
};

const TActionKindTexts& TextsOf(TActionKind AKind) {
  const size_t i = static_cast<size_t>(AKind);
  return cActionKindTexts[i < std::size(cActionKindTexts) ? i : std::size(cActionKindTexts) - 1];
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Action kinds.

std::string GetActionKindVerb(TActionKind AKind) { return TextsOf(AKind).Verb; }
std::string GetActionKindPrefix(TActionKind AKind) { return TextsOf(AKind).Prefix; }
std::string GetActionKindName(TActionKind AKind) { return TextsOf(AKind).Name; }

TActionKind GetActionKind(std::string_view ACommandName) {
  for (uint8_t k = eAction_Get; k <= eAction_Release; ++k) {
    const TActionKind kind = static_cast<TActionKind>(k);
    if (StartsText(ACommandName, TextsOf(kind).Prefix)) return kind;
  }
  return eAction_Release;
}

// ---------------------------------------------------------------------------------------
// TOptionList

TOptionList::TOptionList(const StringList* AOptions) {
  if (AOptions) ImportFromStrings(*AOptions);
}

void TOptionList::ImportFromStrings(const StringList& AOptions) {
  FOptions.assign(AOptions.begin(), AOptions.end());
}

void TOptionList::AddOption(std::string_view AOptionName, std::string_view AOptionValue) {
  std::string line(AOptionName);
  line.append("=").append(AOptionValue);
  FOptions.push_back(std::move(line));
}

bool TOptionList::GetOptionValue(std::string_view AOptionName, std::string& AValue) const {
  for (const std::string& line : FOptions) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (SameText(std::string_view(line).substr(0, eq), AOptionName)) {
      AValue = line.substr(eq + 1);
      return true;
    }
  }
  return false;
}

bool TOptionList::GetOptionAsBoolean(std::string_view AOptionName, bool ADefault) const {
  std::string value;
  if (!GetOptionValue(AOptionName, value)) return ADefault;
  return SameText(value, "true") || SameText(value, "t") || value == "1";
}

bool TOptionList::ShouldIncludeUserNames() const { return !GetOptionAsBoolean(cOption_ExcludeUsers, false); }

bool TOptionList::ShouldIncludeChildObject(std::string_view AObjectName) const {
  const std::string name(AObjectName);
  if (GetOptionAsBoolean(std::string(cOption_Exclude) + name, false)) return false;
  if (GetOptionAsBoolean(cOption_IncludeAllChildObjects, false)) return true;
  return GetOptionAsBoolean(std::string(cOption_Include) + name, false);
}

// ---------------------------------------------------------------------------------------
// TActionRequest


TActionRequest::TActionRequest(THttpRequest* AHttpRequest) : FHttpRequest(AHttpRequest) {}

TActionRequest::~TActionRequest() {
  // The connection waits for the next request of its data source (freed when it is still in
  // a transaction).
  DataConnectionPool().Give(std::move(FDataSource), std::move(FConnection));
  FAccessControl.reset();
  FOptions.Clear();
  FFileStorage.reset();
}

TDataConnection_Abstract& TActionRequest::Connection() {
  return WithContext("_zen_Requests.TActionRequest.Connection", [&]() -> TDataConnection_Abstract& {
    if (!FConnection) {
      std::shared_ptr<TDataSource_Abstract> source = GetConnectionManager()->DataSource();
      FConnection = DataConnectionPool().Take(source);
      FDataSource = std::move(source);
    }
    FConnection->SetAccessControl(&AccessControl());
    return *FConnection;
  });
}

TAccessControl_Abstract& TActionRequest::AccessControl() {
  return WithContext("_zen_Requests.TActionRequest.AccessControl", [&]() -> TAccessControl_Abstract& {
    if (!FAccessControl) {
      std::shared_ptr<TAccessControlManager_Abstract> manager = GetConnectionManager()->AccessControlManager();
      FAccessControl = manager->CreateInstance(this, manager->ServiceURL);
      if (!FAccessControl) RaiseError(cInvalidAccessControlConnection);
    }
    return *FAccessControl;
  });
}

void TActionRequest::SetAccessControl(std::unique_ptr<TAccessControl_Abstract> AAccessControl) {
  // The connection must not keep the object about to be freed; the next Connection call
  // binds the new one.
  if (FConnection) FConnection->SetAccessControl(AAccessControl.get());
  FAccessControl = std::move(AAccessControl);
}

TFileStorage_Abstract& TActionRequest::FileStorage() {
  return WithContext("_zen_Requests.TActionRequest.FileStorage", [&]() -> TFileStorage_Abstract& {
    if (!FFileStorage) FFileStorage = GetConnectionManager()->FileStorage();
    return *FFileStorage;
  });
}

bool TActionRequest::CheckConnection(std::string& AErrorMessage) {
  return WithContext("_zen_Requests.TActionRequest.CheckConnection",
                     [&] { return GetConnectionManager()->CheckConnection(AErrorMessage); });
}

bool TActionRequest::AuthenticateSession(const std::string& ASessionHandle, std::string& AErrorMessage) {
  // The session handle stays out of the context line: it is a secret.
  return WithContext("_zen_Requests.TActionRequest.AuthenticateSession", [&] {
    FSessionHandle = ASessionHandle;
    try {
      ZEN_Result result;
      AccessControl().ValidateSession(ASessionHandle, result);
      AErrorMessage = result.Message;
      return static_cast<bool>(result.Success);
    } catch (const std::exception& e) {
      AErrorMessage = ClientFailureMessage(e);
      return false;
    }
  });
}

bool TActionRequest::AuthenticateRequest(const std::string& ASessionHandle, std::string& AErrorMessage) {
  return AuthenticateSession(ASessionHandle, AErrorMessage);
}

std::string TActionRequest::GetRequestDomain() const {
  if (!FHttpRequest) return {};
  // The scheme comes from the connection (or what a trusted proxy forwards). The URLs built
  // on this carry the caller's session: they name this server as it is configured and the
  // port the request came in on, never a Host header of the sender's choosing. Only a proxy
  // listed in [Proxies] Trusted passes on its client's Host, as it does its other forwarding
  // headers. A name that is not a plain host[:port] gives no domain at all.
  const bool https = IsHttps(*FHttpRequest);
  std::string authority;
  if (IsTrustedProxy(FHttpRequest->GetFieldByName("REMOTE_ADDR"))) {
    authority = FHttpRequest->Host();
  } else {
    authority = FHttpRequest->GetFieldByName("SERVER_NAME");
    std::string port = FHttpRequest->GetFieldByName("LOCAL_PORT");
    if (port.empty()) port = FHttpRequest->GetFieldByName("SERVER_PORT");
    if (!port.empty() && port != (https ? "443" : "80")) authority += ":" + port;
  }
  // A plain host name, IPv4 address or bracketed IPv6 address, with an optional port: nothing
  // that could carry a path, a user, a second URL or markup into the links built from it.
  if (!IsValidHost(authority, hfPort | hfTrailingDot | hfIPv6)) return {};
  return (https ? "https://" : "http://") + authority;
}

std::string TActionRequest::GetCurrentUserGUID() { return AccessControl().GetCurrentUserGUID(); }
std::string TActionRequest::GetCurrentAccountGUID() { return AccessControl().GetCurrentAccountGUID(); }
bool TActionRequest::IsAdminUser() { return AccessControl().IsAdminUser(); }

bool TActionRequest::AdministersEveryOrganisation() { return AccessControl().AdministersEveryOrganisation(); }

bool TActionRequest::AdministersCreator(const std::string& ACreatorGUID) {
  TAccessControl_Abstract& control = AccessControl();
  if (control.AdministersEveryOrganisation()) return true;
  if (ACreatorGUID.empty()) return IsSiteAdminUser();
  if (!control.IsAdminUser()) return false;
  if (GuidsEqual(ACreatorGUID, control.GetCurrentUserGUID())) return true;
  return control.IsAdministeredCreator(ACreatorGUID);
}

namespace {

// The organisation that [General] SiteOrganisation of the settings file names (its account ID
// at the identity service), or empty: not set, not a GUID (said once in the log), or no
// settings file in this process.
std::string SiteOrganisationSetting() {
  std::string value;
  try {
    value = ZentakQuarnConfig().GetSiteOrganisation();
  } catch (const std::exception&) {
    return {};
  }
  if (value.empty() || IsValidGUID(value)) return value;
  static std::atomic<bool> said{false};
  if (!said.exchange(true))
    Logger().Warn("[General] SiteOrganisation of the settings file is not an organisation's GUID: \"" +
                  LogSafeText(value, 64) + "\"; no organisation is named the site's by it");
  return {};
}

}  // namespace

bool TActionRequest::IsSiteAdminUser() {
  TAccessControl_Abstract& control = AccessControl();
  if (control.AdministersEveryOrganisation()) return true;
  if (!control.IsAdminUser()) return false;
  // The organisation the site names in its settings: the identity service says which
  // organisation the caller belongs to, never the caller.
  const std::string site = SiteOrganisationSetting();
  if (!site.empty() && GuidsEqual(site, control.GetCurrentAccountGUID())) return true;
  const std::shared_ptr<TQuarnConnectionManager> manager = GetQuarnConnectionManager();
  const std::shared_ptr<const ZEN_Quarn> record = manager ? manager->GetQuarn() : nullptr;
  if (!record || record->CreatedByGUID.empty()) return false;
  return AdministersCreator(record->CreatedByGUID);
}
void TActionRequest::GetCurrentUserGroups(TStringList& AGroups) { AccessControl().GetCurrentUserGroups(AGroups); }
std::string TActionRequest::EnquoteString(const std::string& AValue) { return Connection().EnquoteString(AValue); }


// ---------------------------------------------------------------------------------------
// Handler classes.

bool TRequestHandlerClassInfo::InheritsFrom(const TRequestHandlerClassInfo* AClass) const {
  for (const TRequestHandlerClassInfo* c = this; c; c = c->FBase)
    if (c == AClass) return true;
  return false;
}

void TRequestHandlerClassInfo::GetObjects(TActionRequest& ARequest, const TSqlCondition& AFilter,
                                          ZEN_ObjectList& AObjects, ZEN_GetResult& AMethodResult, int32_t AOffset,
                                          int32_t APageSize) const {
  WithContext("_zen_Requests.ZEN_ObjectRequestHandler.GetObjects",
              {{"ARequest", Ptr(&ARequest)},
               {"AFilter", AFilter.Describe()},
               {"AObjects", Ptr(&AObjects)},
               {"AMethodResult", Ptr(&AMethodResult)},
               {"AOffset", AOffset},
               {"APageSize", APageSize}},
              [&] {
                std::unique_ptr<ZEN_ObjectRequestHandler> handler = Create(ARequest, eAction_Get);
                if (handler->CheckPermissions(nullptr, AMethodResult))
                  handler->DoGetObjects(AFilter, AObjects, AMethodResult, AOffset, APageSize);
              });
}

void TRequestHandlerClassInfo::GetReadableRows(TActionRequest& ARequest, const TSqlCondition& AFilter,
                                               const std::vector<std::string>& AColumns, TReadableRows& ARows,
                                               ZEN_GetResult& AMethodResult) const {
  WithContext("_zen_Requests.ZEN_ObjectRequestHandler.GetReadableRows",
              {{"ARequest", Ptr(&ARequest)}, {"AFilter", AFilter.Describe()}, {"AMethodResult", Ptr(&AMethodResult)}},
              [&] {
                std::unique_ptr<ZEN_ObjectRequestHandler> handler = Create(ARequest, eAction_Get);
                if (handler->CheckPermissions(nullptr, AMethodResult))
                  handler->DoGetReadableRows(AFilter, AColumns, ARows, AMethodResult);
              });
}

int32_t TRequestHandlerClassInfo::GetCount(TActionRequest& ARequest, const TSqlCondition& AFilter,
                                           ZEN_GetResult& AMethodResult) const {
  return WithContext("_zen_Requests.ZEN_ObjectRequestHandler.GetCount",
                     {{"ARequest", Ptr(&ARequest)}, {"AFilter", AFilter.Describe()}, {"AMethodResult", Ptr(&AMethodResult)}},
                     [&]() -> int32_t {
                       std::unique_ptr<ZEN_ObjectRequestHandler> handler = Create(ARequest, eAction_Get);
                       if (!handler->CheckPermissions(nullptr, AMethodResult)) return 0;
                       return handler->DoGetCount(AFilter, AMethodResult);
                     });
}

void NormalizeGUIDCase(TSerializable& AObject) {
  for (const TMember* member : AObject.ClassInfo()->AllMembers()) {
    switch (member->Storage) {
      case TMemberStorage::msString:
        if (EndsText(member->Name, "GUID")) {
          std::string& value = member->Ref<std::string>(AObject);
          if (IsValidGUID(value)) value = UpperCase(value);
        }
        break;
      case TMemberStorage::msObject:
        if (member->GetObject)
          if (TSerializable* child = member->GetObject(AObject)) NormalizeGUIDCase(*child);
        break;
      case TMemberStorage::msList:
        if (member->GetList)
          if (TAbstractList* list = member->GetList(AObject))
            for (int i = 0; i < list->Count(); ++i)
              if (TSerializable* child = list->GetSerializable(i)) NormalizeGUIDCase(*child);
        break;
      default:
        break;
    }
  }
}

namespace {

// The first list under APath of AObject (and of the elements of the lists AWritten names) that
// holds elements and AWritten leaves out; AOwner is the object that holds it.
const TMember* UnwrittenList(TSerializable& AObject, const std::string& APath, const std::vector<std::string>& AWritten,
                             TSerializable*& AOwner) {
  for (const TMember* member : AObject.ClassInfo()->AllMembers()) {
    if (member->Storage != TMemberStorage::msList || !member->GetList) continue;
    TAbstractList* list = member->GetList(AObject);
    if (!list || !list->MemberClass) continue;
    const std::string path = APath.empty() ? std::string(member->Name) : APath + "." + member->Name;
    const bool written = std::find(AWritten.begin(), AWritten.end(), path) != AWritten.end();
    if (!written) {
      if (list->Count() > 0) {
        AOwner = &AObject;
        return member;
      }
      continue;
    }
    for (int i = 0; i < list->Count(); ++i)
      if (TSerializable* child = list->GetSerializable(i))
        if (const TMember* found = UnwrittenList(*child, path, AWritten, AOwner)) return found;
  }
  return nullptr;
}

}  // namespace

bool ZEN_ObjectRequestHandler::RefuseUnwrittenLists(ZEN_Object& AObject, ZEN_Result& AResult) const {
  if (FRequestKind != eAction_Add && FRequestKind != eAction_Update) return true;
  TSerializable* owner = nullptr;
  const TMember* list = UnwrittenList(AObject, {}, WrittenLists(), owner);
  if (!list) return true;
  const auto* object = dynamic_cast<const ZEN_Object*>(owner);
  SetResultError(AResult, std::string(list->Name) + " of " + (object ? object->Caption() : AObject.Caption()) +
                              " cannot be written by " + (FRequestKind == eAction_Add ? "an add." : "an update."));
  return false;
}

bool TRequestHandlerClassInfo::AddObject(TActionRequest& ARequest, ZEN_Object* AObject,
                                         ZEN_EditResult& AResult) const {
  if (AObject) NormalizeGUIDCase(*AObject);
  return WithContext("_zen_Requests.ZEN_ObjectRequestHandler.AddObject",
                     {{"ARequest", Ptr(&ARequest)}, {"AObject", Ptr(AObject)}, {"AResult", Ptr(&AResult)}}, [&] {
                       std::unique_ptr<ZEN_ObjectRequestHandler> handler = Create(ARequest, eAction_Add);
                       // The texts are checked once the class's own rules have spoken (a name's
                       // control character gets the name rule's message), before anything is written.
                       return (!AObject || handler->RefuseUnwrittenLists(*AObject, AResult)) &&
                              handler->OperationIsAllowed(AObject, AResult) &&
                              handler->PreprocessObject(AObject, AResult) &&
                              handler->CheckPermissions(AObject, AResult) && handler->Validate(AObject, AResult) &&
                              RefuseSentStamps(ARequest, *AObject, AResult) &&
                              (!AObject || AssertTextsCarriable(*AObject, AResult)) &&
                              handler->DoAddObject(AObject, AResult);
                     });
}

bool TRequestHandlerClassInfo::UpdateObject(TActionRequest& ARequest, ZEN_Object* AObject,
                                            ZEN_EditResult& AResult) const {
  if (AObject) NormalizeGUIDCase(*AObject);
  return WithContext("_zen_Requests.ZEN_ObjectRequestHandler.UpdateObject",
                     {{"ARequest", Ptr(&ARequest)}, {"AObject", Ptr(AObject)}, {"AResult", Ptr(&AResult)}}, [&] {
                       std::unique_ptr<ZEN_ObjectRequestHandler> handler = Create(ARequest, eAction_Update);
                       if (!handler->RefuseUnwrittenLists(*AObject, AResult)) return false;
                       const std::unique_ptr<ZEN_Object> existing = GetSingleObject(
                           ARequest, handler->APIClass(), TSqlCondition::Equal("GUID", AObject->GUID), AResult);
                       if (!existing) return false;
                       handler->SetExistingObject(existing.get());
                       const bool done = handler->OperationIsAllowed(AObject, AResult) &&
                                         handler->PreprocessObject(AObject, AResult) &&
                                         handler->CheckPermissions(AObject, AResult) &&
                                         handler->Validate(AObject, AResult) &&
                                         AssertTextsCarriable(*AObject, AResult) &&
                                         handler->DoUpdateObject(AObject, AResult);
                       handler->SetExistingObject(nullptr);
                       return done;
                     });
}

bool TRequestHandlerClassInfo::DeleteObject(TActionRequest& ARequest, const std::string& AGUID,
                                            ZEN_EditResult& AResult) const {
  return WithContext("_zen_Requests.ZEN_ObjectRequestHandler.DeleteObject",
                     {{"ARequest", Ptr(&ARequest)}, {"AGUID", AGUID}, {"AResult", Ptr(&AResult)}}, [&] {
                       std::unique_ptr<ZEN_ObjectRequestHandler> handler = Create(ARequest, eAction_Delete);
                       const std::string guid = IsValidGUID(AGUID) ? UpperCase(AGUID) : AGUID;
                       const std::unique_ptr<ZEN_Object> existing = GetSingleObject(
                           ARequest, handler->APIClass(), TSqlCondition::Equal("GUID", guid), AResult);
                       if (!existing) return false;
                       ZEN_Object* object = existing.get();
                       return handler->OperationIsAllowed(object, AResult) &&
                              handler->CheckPermissions(object, AResult) && handler->Validate(object, AResult) &&
                              handler->DoDeleteObject(object, AResult);
                     });
}

// ---------------------------------------------------------------------------------------
// ZEN_ObjectRequestHandler


ZEN_ObjectRequestHandler::ZEN_ObjectRequestHandler(TActionRequest& ARequest, TActionKind ARequestKind)
    : FRequest(ARequest), FRequestKind(ARequestKind) {}

TZEN_RequestHandlerClass ZEN_ObjectRequestHandler::ClassInfo() {
  return RequestHandlerClassOf<ZEN_ObjectRequestHandler>("ZEN_ObjectRequestHandler", nullptr);
}

TZEN_Class ZEN_ObjectRequestHandler::GetAPIClass() { return ZEN_Object::Descriptor(); }

void ZEN_ObjectRequestHandler::RegisterCommands(TZEN_RequestHandlerClass AClass) {
  WithContext("_zen_Requests.ZEN_ObjectRequestHandler.RegisterCommands", {{"AClass", Ptr(AClass)}},
              [&] { GetCommandManager().AddCommandAndParameter(AClass->GetAPIClass()->ClassName(), ""); });
}

bool ZEN_ObjectRequestHandler::PostProcessObject(TActionRequest& ARequest, ZEN_Object* AObject,
                                                 ZEN_EditResult& AResult) {
  return true;
}

bool ZEN_ObjectRequestHandler::PreprocessObject(ZEN_Object* AObject, ZEN_Result& AResult) {
  return WithContext("_zen_Requests.ZEN_ObjectRequestHandler.PreprocessObject",
                     {{"AObject", Ptr(AObject)}, {"AResult", Ptr(&AResult)}}, [&] {
                       switch (FRequestKind) {
                         case eAction_Add:
                           return InitializeNewObject(FRequest, *AObject, APIClass(), AResult);
                         case eAction_Update:
                           // A client cannot change who created the object and when: the
                           // stored stamps replace those it read, and other ones stay for
                           // ValidateForUpdate to refuse once the caller's rights are checked.
                           // Who changed it last and when is this update's own stamp, whatever
                           // the client read before (a retry after a deadlock comes here again
                           // with it).
                           if (FExistingObject) {
                             ZEN_Result scratch;
                             KeepCreationStamps(*FExistingObject, *AObject, scratch);
                           }
                           ObjectUpdated(FRequest, *AObject);
                           return true;
                         default:
                           return true;
                       }
                     });
}

bool ZEN_ObjectRequestHandler::CheckPermissions(ZEN_Object* AObject, ZEN_Result& AResult) {
  return WithContext("_zen_Requests.ZEN_ObjectRequestHandler.CheckPermissions",
                     {{"AObject", Ptr(AObject)}, {"AResult", Ptr(&AResult)}}, [&] {
                       TAccessControl_ModeSet modes;
                       switch (FRequestKind) {
                         case eAction_Get: modes = {eAccessControlMode_Read}; break;
                         case eAction_Add: modes = {eAccessControlMode_Create}; break;
                         case eAction_Update: modes = {eAccessControlMode_Update}; break;
                         case eAction_Delete: modes = {eAccessControlMode_Delete}; break;
                         default: return static_cast<bool>(AResult.Success);
                       }
                       const TZEN_Class apiClass = APIClass();
                       FRequest.AccessControl().ValidateOperation(apiClass->ClassName(), "", modes, AResult);
                       // The server-wide reference data that only administrators change, and the
                       // rows that hang on owners (the owner table: links, parameters, the rows of
                       // a lifecycle definition, ...), which only those who may change the owner
                       // change; every class of the table is checked here, whatever handler serves it.
                       if (AResult.Success)
                         return CheckReferenceDataChange(FRequest, FRequestKind, apiClass, FOperationIsAllowed,
                                                         AResult) &&
                                CheckRowOwnersOfChange(FRequest, FRequestKind, AObject, FExistingObject, AResult);
                       const std::string name =
                           FRequestKind == eAction_Get ? apiClass->PluralCaption() : apiClass->Caption();
                       SetResultError(AResult, "Failed to " + GetActionKindVerb(FRequestKind) + " " + name + ".\n" +
                                                   AResult.Message);
                       return false;
                     });
}

bool ZEN_ObjectRequestHandler::CommitChildren(ZEN_Object* AObject, ZEN_EditResult& AResult) { return true; }

bool ZEN_ObjectRequestHandler::DeleteChildren(ZEN_Object* AObject, ZEN_EditResult& AResult) { return true; }

void ZEN_ObjectRequestHandler::DoGetObjects(const TSqlCondition& AFilter, ZEN_ObjectList& AObjects,
                                            ZEN_GetResult& AMethodResult, int32_t AOffset, int32_t APageSize) {
  WithContext("_zen_Requests.ZEN_ObjectRequestHandler.DoGetObjects",
              {{"AFilter", AFilter.Describe()},
               {"AObjects", Ptr(&AObjects)},
               {"AMethodResult", Ptr(&AMethodResult)},
               {"AOffset", AOffset},
               {"APageSize", APageSize}},
              [&] {
                RetrieveObjects(FRequest, AFilter, APIClass(), AObjects, AMethodResult, AOffset, APageSize);
                if (AMethodResult.Success) GetUsersNames(AObjects, AMethodResult);
              });
}

void ZEN_ObjectRequestHandler::DoGetReadableRows(const TSqlCondition& AFilter, const std::vector<std::string>& AColumns,
                                                 TReadableRows& ARows, ZEN_GetResult& AMethodResult) {
  RetrieveReadableRows(FRequest, ReadFilter(AFilter), APIClass(), AColumns, ARows, AMethodResult);
}

int32_t ZEN_ObjectRequestHandler::DoGetCount(const TSqlCondition& AFilter, ZEN_GetResult& AMethodResult) {
  return WithContext("_zen_Requests.ZEN_ObjectRequestHandler.DoGetCount",
                     {{"AFilter", AFilter.Describe()}, {"AMethodResult", Ptr(&AMethodResult)}},
                     [&] { return RetrieveCount(FRequest, AFilter, APIClass(), AMethodResult); });
}

bool ZEN_ObjectRequestHandler::DoWriteObject(ZEN_Object* AObject, ZEN_EditResult& AResult,
                                             std::string_view ARoutine, std::string_view ALogVerb) {
  return WithContext(ARoutine, {{"AObject", Ptr(AObject)}, {"AResult", Ptr(&AResult)}}, [&] {
    const bool done =
        RunInRequestTransaction(FRequest, AResult, std::string(ALogVerb) + " " + APIClass()->ClassName(), [&] {
          switch (FRequestKind) {
            case eAction_Add:
              return AddSingleObject(FRequest, AObject, AResult) && CommitChildren(AObject, AResult);
            case eAction_Update:
              return UpdateSingleObject(FRequest, AObject, AResult) && CommitChildren(AObject, AResult);
            default:
              // The children first, while their owner is there, then the owner, in one
              // transaction.
              return DeleteChildren(AObject, AResult) && DeleteSingleObject(FRequest, AObject, AResult);
          }
        });
    if (done && FRequestKind == eAction_Add) AResult.GUID = AObject->GUID;
    // A step that failed without a word (its result left as the checks before it set it)
    // still fails the write.
    if (!done && AResult.Success)
      SetResultError(AResult, "Failed to " + LowerCase(std::string(ALogVerb)) + " " + APIClass()->Caption() +
                                  ", unknown error.");
    return done;
  });
}

bool ZEN_ObjectRequestHandler::DoAddObject(ZEN_Object* AObject, ZEN_EditResult& AResult) {
  return DoWriteObject(AObject, AResult, "_zen_Requests.ZEN_ObjectRequestHandler.DoAddObject", "Add");
}

bool ZEN_ObjectRequestHandler::DoUpdateObject(ZEN_Object* AObject, ZEN_EditResult& AResult) {
  return DoWriteObject(AObject, AResult, "_zen_Requests.ZEN_ObjectRequestHandler.DoUpdateObject", "Update");
}

bool ZEN_ObjectRequestHandler::DoDeleteObject(ZEN_Object* AObject, ZEN_EditResult& AResult) {
  return DoWriteObject(AObject, AResult, "_zen_Requests.ZEN_ObjectRequestHandler.DoDeleteObject", "Delete");
}

void ZEN_ObjectRequestHandler::FilterResults(ZEN_ObjectList& ARecords) {
  WithContext("_zen_Requests.ZEN_ObjectRequestHandler.FilterResults", {{"ARecords", Ptr(&ARecords)}}, [&] {
    if (!APIClass()->SupportsACL() || ARecords.Count() == 0) return;
    ZEN_ResultList results(true);
    FRequest.AccessControl().ValidateAccessList(ARecords, {eAccessControlMode_Read}, results);
    for (int i = ARecords.Count() - 1; i >= 0; --i) {
      if (i < results.Count() && results.GetItems(i)->Success) continue;
      ZEN_Object* record = ARecords.GetItems(i);
      ARecords.Delete(i);
      delete record;
    }
  });
}

void ZEN_ObjectRequestHandler::GetUsersNames(ZEN_ObjectList& AObjects, ZEN_Result& AMethodResult) {
  WithContext("_zen_Requests.ZEN_ObjectRequestHandler.GetUsersNames",
              {{"AObjects", Ptr(&AObjects)}, {"AMethodResult", Ptr(&AMethodResult)}}, [&] {
                if (!FRequest.Options().ShouldIncludeUserNames()) return;
                try {
                  const std::unique_ptr<TStringList> users = CreateUniqueSortedStringList();
                  for (const ZEN_Object* o : AObjects) {
                    if (!o->LastModifiedByGUID.empty()) users->Add(o->LastModifiedByGUID);
                    if (!o->CreatedByGUID.empty()) users->Add(o->CreatedByGUID);
                  }
                  if (users->Count() == 0) return;
                  TStringList names(true);  // the provider may attach a copy of each user
                  FRequest.AccessControl().GetFullNamesForUsers(*users, names);
                  for (ZEN_Object* o : AObjects) {
                    o->LastModifiedByName = o->LastModifiedByGUID.empty() ? "" : names.Values(o->LastModifiedByGUID);
                    o->CreatedByName = o->CreatedByGUID.empty() ? "" : names.Values(o->CreatedByGUID);
                  }
                } catch (const std::exception& e) {
                  SetResultError(AMethodResult, ClientFailureMessage(e));
                  Logger().Error(e, "Lookup Users");
                }
              });
}

bool ZEN_ObjectRequestHandler::Validate(ZEN_Object* AObject, ZEN_Result& AResult) {
  return WithContext("_zen_Requests.ZEN_ObjectRequestHandler.Validate",
                     {{"AObject", Ptr(AObject)}, {"AResult", Ptr(&AResult)}}, [&] {
                       switch (FRequestKind) {
                         case eAction_Add: return ValidateForAdd(AObject, AResult);
                         case eAction_Update: return ValidateForUpdate(AObject, AResult);
                         case eAction_Delete: return ValidateForDelete(AObject, AResult);
                         default: return true;
                       }
                     });
}

bool ZEN_ObjectRequestHandler::ValidateForUpdate(ZEN_Object* AObject, ZEN_Result& AResult) {
  return WithContext(
      "_zen_Requests.ZEN_ObjectRequestHandler.ValidateForUpdate",
      {{"AObject", Ptr(AObject)}, {"AResult", Ptr(&AResult)}}, [&] {
        if (!FExistingObject) return false;
        // The rights are those on the stored object: the creator the client sends is not the
        // owner (a new one is refused below as the other stamps are).
        bool outcome =
            ValidateACL(FRequest, AObject->ClassType(), FExistingObject, {eAccessControlMode_Update}, AResult, false);
        if (!outcome) return false;
        const std::string newParent = AObject->ParentGUID();
        if (!newParent.empty() && !GuidsEqual(newParent, FExistingObject->ParentGUID()))
          outcome = ValidateACL(FRequest, AObject->ParentClass(), newParent, {eAccessControlMode_Create}, AResult, false);
        // Only the creator, or an administrator of the creator's organisation, changes the
        // sharing (the stored creator: the one the client sends is not written).
        if (auto* shareable = dynamic_cast<ZEN_ShareableObject*>(AObject)) {
          const bool mayChangeSharing = GuidsEqual(FExistingObject->CreatedByGUID, FRequest.GetCurrentUserGUID()) ||
                                        FRequest.AdministersObject(*FExistingObject);
          if (!mayChangeSharing) {
            if (auto* stored = dynamic_cast<ZEN_ShareableObject*>(FExistingObject))
              shareable->SharingControl = stored->SharingControl;
          }
        }
        if (!outcome) return false;
        // A member that the update does not write (the HRID of an item or a revision, what
        // an object was made with) is refused when the client changes it: never success
        // without the change. A move changes the parent alone and keeps the rest as stored
        // by design, whatever else its request carries.
        if (!KeepCreationStamps(*FExistingObject, *AObject, AResult)) return false;
        const bool isMove = dynamic_cast<ZEN_MoveFolder*>(AObject) || dynamic_cast<ZEN_MoveItem*>(AObject);
        if (TZEN_AdapterClass adapter = isMove ? nullptr : GetAdapterByClass(AObject->ClassType())) {
          std::string kept;
          if (!adapter->CheckKeptOnUpdate(*FExistingObject, *AObject, kept)) {
            SetResultError(AResult, kept);
            return false;
          }
        }
        return true;
      });
}

bool ZEN_ObjectRequestHandler::ValidateForAdd(ZEN_Object* AObject, ZEN_Result& AResult) {
  return WithContext("_zen_Requests.ZEN_ObjectRequestHandler.ValidateForAdd",
                     {{"AObject", Ptr(AObject)}, {"AResult", Ptr(&AResult)}}, [&] {
                       return ValidateACL(FRequest, AObject->ParentClass(), AObject->ParentGUID(),
                                          {eAccessControlMode_Create}, AResult, false);
                     });
}

bool ZEN_ObjectRequestHandler::ValidateForDelete(ZEN_Object* AObject, ZEN_Result& AResult) {
  return WithContext("_zen_Requests.ZEN_ObjectRequestHandler.ValidateForDelete",
                     {{"AObject", Ptr(AObject)}, {"AResult", Ptr(&AResult)}}, [&] {
                       return ValidateACL(FRequest, AObject->ClassType(), AObject, {eAccessControlMode_Delete},
                                          AResult, false);
                     });
}

bool ZEN_ObjectRequestHandler::OperationIsAllowed(ZEN_Object* AObject, ZEN_Result& AResult) {
  return WithContext("_zen_Requests.ZEN_ObjectRequestHandler.OperationIsAllowed",
                     {{"AObject", Ptr(AObject)}, {"AResult", Ptr(&AResult)}}, [&] {
                       FOperationIsAllowed = false;
                       // The check of stored operations (domain/OperationRights.h).
                       return ::quarn::OperationIsAllowed(*this, AObject, AResult);
                     });
}

bool ZEN_SpacedObjectRequestHandler::PreprocessObject(ZEN_Object* AObject, ZEN_Result& AResult) {
  return inherited::PreprocessObject(AObject, AResult);
}

// ---------------------------------------------------------------------------------------
// GUIDs.

std::string GenerateObjectGUID() { return CreateGUIDString(); }

bool IsValidGUID(std::string_view AValue) { return IsGUIDText(AValue); }

bool GuidsEqual(std::string_view AGUID1, std::string_view AGUID2) { return StringsEqual(AGUID1, AGUID2); }

bool AssertValidGUID(const std::string& AValue, ZEN_Result& AResult, TZEN_Class AObjectClass) {
  // The all-zero GUID is nobody's: a caller may not give it to an object.
  if (IsValidGUID(AValue) && AValue.find_first_not_of("0-") != std::string::npos) return true;
  SetResultError(AResult, "Invalid " + CaptionOf(AObjectClass) + " GUID.");
  return false;
}

// ---------------------------------------------------------------------------------------
// Stamping.

void InitializeNewObject(TActionRequest& ARequest, ZEN_Object& AObject, bool AAlwaysGenerateGUID) {
  WithContext("_zen_Requests.InitializeNewObject",
              {{"ARequest", Ptr(&ARequest)}, {"AObject", Ptr(&AObject)}, {"AAlwaysGenerateGUID", AAlwaysGenerateGUID}},
              [&] {
                if (AAlwaysGenerateGUID || AObject.GUID.empty()) AObject.GUID = GenerateObjectGUID();
                const TDateTime now = UTCNow();
                AObject.CreatedAt = now;
                AObject.LastModifiedAt = now;
                const std::string user = ARequest.GetCurrentUserGUID();
                AObject.CreatedByGUID = user;
                AObject.LastModifiedByGUID = user;
                ARequest.NoteStamped(AObject, now);
              });
}

namespace {

// No object of the classes whose rights hang on a GUID holds AGUID, else "Duplicate " +
// caption + " GUID.", whoever holds it.
bool AssertGUIDFree(TDataConnection_Abstract& AConnection, const std::string& AGUID, TZEN_Class AObjectClass,
                    ZEN_Result& AResult) {
  std::string message;
  const int held = AccessListGUIDHeld(AConnection, AGUID, message);
  if (held < 0) {
    SetResultError(AResult, "Failed to retrieve " + CaptionOf(AObjectClass) + ". " + message);
    return false;
  }
  if (held > 0) {
    SetResultError(AResult, "Duplicate " + CaptionOf(AObjectClass) + " GUID.");
    return false;
  }
  return true;
}

// The write of an object whose GUID the caller sent claims it in the write's transaction,
// then checks again that no object holds it: two adds of one GUID racing past the checks
// before their writes cannot both store it (TDataConnection_Abstract::ClaimNewObjectGUID).
bool ClaimSentGUID(TActionRequest& ARequest, const ZEN_Object& AObject, ZEN_Result& AResult) {
  const TZEN_Class cls = AObject.ClassType();
  if (AObject.GUID.empty() || !ARequest.IsSentGUID(AObject.GUID, cls)) return true;
  TDataConnection_Abstract& connection = ARequest.Connection();
  switch (connection.ClaimNewObjectGUID(AObject.GUID, AResult)) {
    case TDataConnection_Abstract::TGUIDClaim::Claimed:
    case TDataConnection_Abstract::TGUIDClaim::NotKept:
      break;
    case TDataConnection_Abstract::TGUIDClaim::Taken:
      SetResultError(AResult, "Duplicate " + CaptionOf(cls) + " GUID.");
      return false;
    case TDataConnection_Abstract::TGUIDClaim::Failed:
      return false;
  }
  return AssertGUIDFree(connection, AObject.GUID, cls, AResult);
}

}  // namespace

bool InitializeNewObject(TActionRequest& ARequest, ZEN_Object& AObject, TZEN_Class AObjectClass,
                         ZEN_Result& AResult) {
  return WithContext("_zen_Requests.InitializeNewObject",
                     {{"ARequest", Ptr(&ARequest)},
                      {"AObject", Ptr(&AObject)},
                      {"AObjectClass", Ptr(AObjectClass)},
                      {"AResult", Ptr(&AResult)}},
                     [&] {
                       // Who made the object and when is the server's to write, as an update
                       // refuses another value of it: one the client sent is refused rather
                       // than dropped (one this request wrote itself, on an add tried again
                       // or made by the server, stands).
                       if (ZEN_Result refused; !ARequest.StampedHere(AObject, AObject.CreatedAt) &&
                                               (!AssertServerDateKept(AObject, "CreatedAt", AObject.CreatedAt, 0, refused) ||
                                                !AssertServerTextKept(AObject, "CreatedByGUID", AObject.CreatedByGUID,
                                                                      ARequest.GetCurrentUserGUID(), refused)))
                         ARequest.NoteRefusedStamp(AObject, refused.Message);
                       if (!AObject.GUID.empty()) {
                         if (!AssertValidGUID(AObject.GUID, AResult, AObjectClass)) return false;
                         TDataConnection_Abstract& connection = ARequest.Connection();
                         // A GUID that is taken is answered the same whoever holds the object, so
                         // that the answer tells nothing of objects the caller may not read.
                         const std::string duplicate = "Duplicate " + CaptionOf(AObjectClass) + " GUID.";
                         const int stored = connection.StoredRowExists(AObjectClass, AObject.GUID);
                         if (stored > 0) {
                           SetResultError(AResult, duplicate);
                           return false;
                         }
                         if (stored < 0 && !AssertObjectNotExists(connection, TSqlCondition::Equal("GUID", AObject.GUID),
                                                                  AObjectClass, AResult, duplicate))
                           return false;
                         // Nor may it be the GUID of an object of another class whose rights hang
                         // on its GUID: its access list would be the other object's.
                         if (!TakesItsOwnersGUID(AObjectClass)) {
                           if (!AssertGUIDFree(connection, AObject.GUID, AObjectClass, AResult) ||
                               !AssertNoAccessListLeft(ARequest, AObject.GUID, AObjectClass, AResult))
                             return false;
                           ARequest.NoteSentGUID(AObject.GUID, AObjectClass);
                         }
                       }
                       InitializeNewObject(ARequest, AObject, false);
                       return true;
                     });
}

void ObjectUpdated(TActionRequest& ARequest, ZEN_Object& ARecord) {
  WithContext("_zen_Requests.ObjectUpdated", {{"ARequest", Ptr(&ARequest)}, {"ARecord", Ptr(&ARecord)}}, [&] {
    ARecord.LastModifiedAt = UTCNow();
    ARecord.LastModifiedByGUID = ARequest.GetCurrentUserGUID();
  });
}

bool AssertServerTextKept(const ZEN_Object& AUpdate, std::string_view AMember, const std::string& ASent,
                          const std::string& AStored, ZEN_Result& AResult) {
  // A reader marks a text the request left out as nil: not sent either.
  if (ASent.empty() || ASent == NilString || ASent == AStored ||
      (EndsText(AMember, "GUID") && GuidsEqual(ASent, AStored)))
    return true;
  SetResultError(AResult, std::string(AMember) + " of " + AUpdate.Caption() + " cannot be changed.");
  return false;
}

bool AssertServerDateKept(const ZEN_Object& AUpdate, std::string_view AMember, TDateTime ASent, TDateTime AStored,
                          ZEN_Result& AResult) {
  // Only a member left out reads as no date: any date sent, however early (a millisecond after
  // the zero date, the year 1), is a value that an update would otherwise drop.
  if (ASent == 0 || ASent == AStored || DateTimeToXML(ASent) == DateTimeToXML(AStored)) return true;
  SetResultError(AResult, std::string(AMember) + " of " + AUpdate.Caption() + " cannot be changed.");
  return false;
}

bool RefuseSentStamps(TActionRequest& ARequest, const ZEN_Object& AObject, ZEN_Result& AResult) {
  const std::string refused = ARequest.RefusedStamp(AObject);
  if (refused.empty()) return true;
  SetResultError(AResult, refused);
  return false;
}

void SetRecordFields(TActionRequest& ARequest, ZEN_Object& ARecord, bool AIsNew, bool AAlwaysGenerateGUID) {
  if (AIsNew)
    InitializeNewObject(ARequest, ARecord, AAlwaysGenerateGUID);
  else
    ObjectUpdated(ARequest, ARecord);
}

// ---------------------------------------------------------------------------------------
// Results.

void SetResultError(ZEN_Result& AResult, const std::string& AError) { AResult.SetError(AError); }

namespace {

ZEN_EditResult* AddEditResult(ZEN_EditResultList& AMethodResult, const std::string& AGUID) {
  auto result = std::make_unique<ZEN_EditResult>();
  result->GUID = AGUID;
  AMethodResult.Results.Add(result.get());
  return result.release();
}

}  // namespace

void InitializeResults_ForAdd(const ZEN_ObjectList& ARecords, ZEN_EditResultList& AMethodResult) {
  for (int i = 0; i < ARecords.Count(); ++i) AddEditResult(AMethodResult, {});
}

void InitializeResults_ForUpdate(const ZEN_ObjectList& ARecords, ZEN_EditResultList& AMethodResult) {
  for (const ZEN_Object* record : ARecords) AddEditResult(AMethodResult, record->GUID);
}

void InitializeResults_ForDelete(const StringList& GUIDList, ZEN_EditResultList& AMethodResult) {
  for (const std::string& guid : GUIDList) AddEditResult(AMethodResult, guid);
}

// ---------------------------------------------------------------------------------------
// Checks.

namespace {

// The first object of the filter (page size 1), or nullptr; ARead tells whether the read
// succeeded.
std::unique_ptr<ZEN_Object> ReadFirst(TDataConnection_Abstract& AConnection, const TSqlCondition& AFilter,
                                      TZEN_Class AObjectClass, ZEN_GetResult& ARead) {
  ZEN_ObjectList found(true);
  AConnection.GetObjects(AFilter, AObjectClass, found, ARead, 0, 1);
  if (found.Count() == 0) return nullptr;
  std::unique_ptr<ZEN_Object> first(found.GetItems(0));
  found.Delete(0);
  return first;
}

// Whether a row matches: 1 found, 0 none, -1 the read failed (its message in AMessage).
int ProbeRow(TDataConnection_Abstract& AConnection, const TSqlCondition& AFilter, TZEN_Class AObjectClass,
             std::string& AMessage) {
  ZEN_GetResult read;
  const bool found = ReadFirst(AConnection, AFilter, AObjectClass, read) != nullptr;
  if (!read.Success) {
    AMessage = read.Message;
    return -1;
  }
  return found ? 1 : 0;
}

}  // namespace

std::unique_ptr<ZEN_Object> ExistingObject(TDataConnection_Abstract& AConnection, const TSqlCondition& AFilter,
                                           TZEN_Class AObjectClass, ZEN_Result& AResult,
                                           const std::string& AErrorIfNotExists) {
  ZEN_GetResult read;
  std::unique_ptr<ZEN_Object> row = ReadFirst(AConnection, AFilter, AObjectClass, read);
  if (!read.Success) {
    SetResultError(AResult, "Failed to validate " + CaptionOf(AObjectClass) + ". " + read.Message);
    return nullptr;
  }
  if (!row)
    SetResultError(AResult, AErrorIfNotExists.empty() ? "Invalid or deleted " + CaptionOf(AObjectClass) + "."
                                                      : AErrorIfNotExists);
  return row;
}

bool AssertObjectExists(TDataConnection_Abstract& AConnection, const std::string& AGUID, TZEN_Class AObjectClass,
                        ZEN_Result& AResult, const std::string& AErrorIfNotExists) {
  if (AGUID.empty()) {
    SetResultError(AResult, AErrorIfNotExists.empty() ? "Invalid " + CaptionOf(AObjectClass) + "." : AErrorIfNotExists);
    return false;
  }
  // A row this transaction already read or added itself is there still.
  if (AConnection.RemembersRow(AObjectClass, AGUID)) {
    AResult.Success = true;
    return true;
  }
  return WithContext("_zen_Requests.AssertObjectExistsWithFilter",
                     {{"AGUID", AGUID}, {"AObjectClass", Ptr(AObjectClass)}, {"AResult", Ptr(&AResult)}}, [&] {
                       const std::unique_ptr<ZEN_Object> row = ExistingObject(
                           AConnection, TSqlCondition::Equal("GUID", AGUID), AObjectClass, AResult, AErrorIfNotExists);
                       if (!row) return false;
                       AConnection.RememberRow(AObjectClass, AGUID, *row);
                       AResult.Success = true;
                       return true;
                     });
}

bool AssertObjectNotExists(TDataConnection_Abstract& AConnection, const TSqlCondition& AFilter, TZEN_Class AObjectClass,
                           ZEN_Result& AResult, const std::string& AErrorIfExists) {
  return WithContext("_zen_Requests.AssertObjectNotExists",
                     {{"AFilter", AFilter.Describe()}, {"AObjectClass", Ptr(AObjectClass)}, {"AResult", Ptr(&AResult)}}, [&] {
                       std::string message;
                       const int row = ProbeRow(AConnection, AFilter, AObjectClass, message);
                       if (row < 0) {
                         SetResultError(AResult, "Failed to retrieve " + CaptionOf(AObjectClass) + ". " + message);
                         return false;
                       }
                       if (row > 0) {
                         SetResultError(AResult, AErrorIfExists.empty() ? CaptionOf(AObjectClass) + " already exists."
                                                                        : AErrorIfExists);
                         return false;
                       }
                       return true;
                     });
}

bool AssertStringUnique(const std::string& AValue, TStringList& AUniqueSortedList, ZEN_Result& AResult,
                        const std::string& AErrorIfExists) {
  int index = 0;
  const bool present = AUniqueSortedList.Sorted() ? AUniqueSortedList.Find(AValue, index)
                                                  : AUniqueSortedList.IndexOf(AValue) >= 0;
  if (present) {
    SetResultError(AResult, AErrorIfExists);
    return false;
  }
  AUniqueSortedList.Add(AValue);
  return true;
}

bool AssertStringNotEmpty(const std::string& AValue, ZEN_Result& AResult, const std::string& AErrorIfEmpty) {
  if (!AValue.empty()) return true;
  SetResultError(AResult, AErrorIfEmpty);
  return false;
}

bool AssertListNotEmpty(const TAbstractList& AList, ZEN_Result& AResult, const std::string& AErrorIfEmpty) {
  if (AList.GetProperty_Count() > 0) return true;
  SetResultError(AResult, AErrorIfEmpty);
  return false;
}

bool AssertValidFilesystemChars(const std::string& AValue, std::string& AErrorMessage) {
  static constexpr std::string_view cForbidden = "\\/:*?\"<>|";
  std::string offending;
  for (char c : AValue)
    if (cForbidden.find(c) != std::string_view::npos && offending.find(c) == std::string::npos) offending += c;
  if (offending.empty()) return true;
  AErrorMessage = "The following characters are not permitted: " + offending;
  return false;
}

namespace {

bool AssertValidText(std::string& AValue, ZEN_Result& AResult, const std::string& AErrorIfInvalid,
                     bool AMustNotBeEmpty, bool AAllowInvalidFileSymbols, bool AIsName);

}  // namespace

bool AssertValidID(std::string& AValue, ZEN_Result& AResult, const std::string& AErrorIfInvalid,
                   bool AMustNotBeEmpty, bool AAllowInvalidFileSymbols) {
  return AssertValidText(AValue, AResult, AErrorIfInvalid, AMustNotBeEmpty, AAllowInvalidFileSymbols, true);
}

bool AssertValidSeparator(std::string& AValue, ZEN_Result& AResult, const std::string& AErrorIfInvalid) {
  return AssertValidText(AValue, AResult, AErrorIfInvalid, false, false, false);
}

namespace {

// The text members of AObject and of what it holds, depth first; the first that holds a
// character XML cannot carry, with the object that holds it, or nullptr.
const TMember* UncarriableText(const TSerializable& AObject, const TSerializable*& AOwner) {
  auto& object = const_cast<TSerializable&>(AObject);
  for (const TMember* member : AObject.ClassInfo()->AllMembers()) {
    switch (member->Storage) {
      case TMemberStorage::msString:
        if (FirstCharacterXMLCannotCarry(member->Ref<std::string>(object)) != std::string::npos) {
          AOwner = &AObject;
          return member;
        }
        break;
      case TMemberStorage::msStrings: {
        const TStringList& lines = member->Ref<TStringList>(object);
        for (int i = 0; i < lines.Count(); ++i)
          if (FirstCharacterXMLCannotCarry(lines[i]) != std::string::npos) {
            AOwner = &AObject;
            return member;
          }
        break;
      }
      case TMemberStorage::msObject:
        if (member->GetObject)
          if (TSerializable* child = member->GetObject(object))
            if (const TMember* found = UncarriableText(*child, AOwner)) return found;
        break;
      case TMemberStorage::msList:
        if (member->GetList)
          if (TAbstractList* list = member->GetList(object))
            for (int i = 0; i < list->Count(); ++i)
              if (TSerializable* child = list->GetSerializable(i))
                if (const TMember* found = UncarriableText(*child, AOwner)) return found;
        break;
      default:
        break;
    }
  }
  return nullptr;
}

}  // namespace

bool AssertTextsCarriable(const TSerializable& AObject, ZEN_Result& AResult) {
  const TSerializable* owner = nullptr;
  const TMember* member = UncarriableText(AObject, owner);
  if (!member) return true;
  const auto* object = dynamic_cast<const ZEN_Object*>(owner);
  const std::string caption = object ? object->Caption() : std::string(owner->ClassInfo()->ClassName());
  SetResultError(AResult, std::string(member->Name) + " of " + caption +
                              " holds a character that cannot be stored: control characters other than tab, CR "
                              "and LF, U+FFFE, U+FFFF and text that is not UTF-8 are not permitted.");
  return false;
}

namespace {

bool AssertValidText(std::string& AValue, ZEN_Result& AResult, const std::string& AErrorIfInvalid,
                     bool AMustNotBeEmpty, bool AAllowInvalidFileSymbols, bool AIsName) {
  if (AMustNotBeEmpty && AValue.empty()) {
    SetResultError(AResult, AErrorIfInvalid);
    return false;
  }
  std::string detail;
  if (!AAllowInvalidFileSymbols && !AssertValidFilesystemChars(AValue, detail)) {
    SetResultError(AResult, AErrorIfInvalid + "\n" + detail);
    return false;
  }
  // Whatever the symbols allowed, no control character and no line or paragraph break: a
  // name that holds one could never be looked up by a filter (which takes no control
  // character inside a string and no break in a name's one line), and the message names
  // none of them. Refused: C0 (tab, CR and LF too), DEL, C1 (U+0080..U+009F, NEL among
  // them) and U+2028, U+2029 as UTF-8 writes them.
  const size_t n = AValue.size();
  for (size_t i = 0; i < n; ++i) {
    const auto u = static_cast<unsigned char>(AValue[i]);
    const auto next = [&](size_t k) { return i + k < n ? static_cast<unsigned char>(AValue[i + k]) : 0; };
    const bool control = u < 32 || u == 0x7F || (u == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) ||
                         (u == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9));
    if (control) {
      SetResultError(AResult, AErrorIfInvalid + "\nControl characters are not permitted.");
      return false;
    }
  }
  // A name is text: bytes that are no UTF-8 would reach the store, which refuses them with
  // an error of its own, or be stored as a name no one can type.
  if (FirstInvalidUtf8(AValue) != std::string::npos) {
    SetResultError(AResult, AErrorIfInvalid + "\nText that is not UTF-8 is not permitted.");
    return false;
  }
  // Nor may a name hide characters that show nothing or turn the text around: "A\u200BB"
  // or a name behind a right-to-left override looks like another name that it is not.
  if (FirstInvisibleOrDirectionCharacter(AValue) != std::string::npos) {
    SetResultError(AResult, AErrorIfInvalid + "\nInvisible characters and direction marks are not permitted.");
    return false;
  }
  // One name, one spelling: a letter written with a combining accent is the same name as
  // the letter that carries it, so the name is kept, stored and compared in its composed
  // form.
  AValue = ComposedForm(AValue);
  // A name stands for itself, never for a folder's own place or its parent's.
  if (AMustNotBeEmpty && (AValue == "." || AValue == "..")) {
    SetResultError(AResult, AErrorIfInvalid + "\n\".\" and \"..\" are not permitted as names.");
    return false;
  }
  // Nor is a name blank, or blanks and dots only (" ", a no-break space, ". "): it shows
  // nothing a reader could tell from another such name, or looks like "." or "..".
  if (AMustNotBeEmpty && IsMadeOfDotsAndBlanks(AValue)) {
    SetResultError(AResult, AErrorIfInvalid + "\nA name made of blanks and dots only is not permitted.");
    return false;
  }
  if (!AIsName || AValue.empty()) return true;
  // A name is what a reader tells it by. So it holds nothing whose look no one defines
  // (private use, unassigned, noncharacters) or that shows nothing of its own (format
  // characters such as U+FFF9..U+FFFB) ...
  if (FirstRefusedNameCharacter(AValue) != std::string::npos) {
    SetResultError(AResult, AErrorIfInvalid + "\nPrivate-use, unassigned, format and noncharacters are not permitted.");
    return false;
  }
  // ... no mark without a character to mark ...
  if (StartsWithCombiningMark(AValue)) {
    SetResultError(AResult, AErrorIfInvalid + "\nA name may not begin with a combining mark.");
    return false;
  }
  // ... no blank at either end, which no list shows ("A" and "A " would look one name). The
  // name is refused rather than trimmed: what is stored is what the caller sent, or nothing.
  if (HasBlankAtEnds(AValue)) {
    SetResultError(AResult, AErrorIfInvalid + "\nBlanks at the start or end of a name are not permitted.");
    return false;
  }
  // ... and at least one character a reader sees that is not a dot, nor one of the dots
  // that look like it ("\uFF0E\uFF0E" and "\u2024\u2024" read as "..").
  if (!HasVisibleCharacterOtherThanDots(AValue)) {
    SetResultError(AResult, AErrorIfInvalid + "\nA name must hold a visible character other than a dot.");
    return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Single objects and lists.

std::unique_ptr<ZEN_Object> GetSingleObject(TActionRequest& ARequest, TZEN_Class AObjectClass,
                                            const TSqlCondition& AFilter, ZEN_Result& AResult) {
  return WithContext("_zen_Requests.GetSingleObject",
                     {{"ARequest", Ptr(&ARequest)},
                      {"AObjectClass", Ptr(AObjectClass)},
                      {"AFilter", AFilter.Describe()},
                      {"AResult", Ptr(&AResult)}},
                     [&]() -> std::unique_ptr<ZEN_Object> {
                       ZEN_GetResult read;
                       std::unique_ptr<ZEN_Object> object = ReadFirst(ARequest.Connection(), AFilter, AObjectClass, read);
                       // The kind of a failed read goes with its text (the database unavailable,
                       // say); an object that is not there says so by its kind too.
                       if (!read.Success) {
                         AResult.SetError("Failed to retrieve " + CaptionOf(AObjectClass) + ". " + read.Message,
                                          read.Failure);
                         return nullptr;
                       }
                       if (!object) {
                         AResult.SetError("Invalid or deleted " + CaptionOf(AObjectClass) + ".",
                                          {TStoreFailureKind::NotFound, {}});
                         return nullptr;
                       }
                       AResult.Success = true;
                       return object;
                     });
}

namespace {

// Takes Success, Message and Failure of the first result of a one-object write; false with
// AUnknownError when none came back.
bool TakeFirstResult(const ZEN_EditResultList& AResults, ZEN_Result& AResult, const std::string& AUnknownError) {
  if (AResults.Results.Count() == 0) {
    SetResultError(AResult, AUnknownError);
    return false;
  }
  const ZEN_EditResult* first = AResults.Results.GetItems(0);
  AResult.Success = first->Success;
  AResult.Message = first->Message;
  AResult.Failure = first->Failure;
  return AResult.Success;
}

// After a write of a class with access lists, the provider keeps the list in step.
bool UpdateAccessListAfter(TActionRequest& ARequest, ZEN_Object* AObject, ZEN_Result& AResult,
                           TAccessControl_Mode AMode) {
  if (!AResult.Success || !AObject->SupportsACL()) return AResult.Success;
  ARequest.AccessControl().UpdateAccessList(AObject, AResult, AMode);
  return AResult.Success;
}

}  // namespace

bool RunInRequestTransaction(TActionRequest& ARequest, ZEN_Result& AResult, std::string_view ALogText,
                             const std::function<bool()>& ASteps) {
  TDataConnection_Abstract* connection = nullptr;
  // Only a level this call opened is rolled back: a failed start (an outer transaction
  // that already failed) opened none.
  bool levelOpen = false;
  try {
    connection = &ARequest.Connection();
    connection->StartTransaction();
    levelOpen = true;
    if (ASteps()) {
      connection->CommitTransaction();
      levelOpen = false;
      return true;
    }
    levelOpen = false;
    connection->RollbackTransaction();
    return false;
  } catch (const std::exception& e) {
    if (levelOpen && connection) {
      try {
        connection->RollbackTransaction();
      } catch (const std::exception& rollbackError) {
        Logger().Error(rollbackError, "Rollback");
      }
    }
    SetClientFailure(AResult, e);
    Logger().Error(e, ALogText);
    return false;
  }
}

bool AddSingleObject(TActionRequest& ARequest, ZEN_Object* AObject, ZEN_Result& AResult) {
  return WithContext("_zen_Requests.AddSingleObject",
                     {{"ARequest", Ptr(&ARequest)}, {"AObject", Ptr(AObject)}, {"AResult", Ptr(&AResult)}}, [&] {
                       if (!ClaimSentGUID(ARequest, *AObject, AResult)) return false;
                       ZEN_ObjectList list(false);
                       list.Add(AObject);
                       ZEN_EditResultList results;
                       ARequest.Connection().AddObjects(list, true, results);
                       TakeFirstResult(results, AResult, "Failed to add " + AObject->Caption() + ", unknown error.");
                       return UpdateAccessListAfter(ARequest, AObject, AResult, eAccessControlMode_Create);
                     });
}

bool UpdateSingleObject(TActionRequest& ARequest, ZEN_Object* AObject, ZEN_Result& AResult) {
  return WithContext("_zen_Requests.UpdateSingleObject",
                     {{"ARequest", Ptr(&ARequest)}, {"AObject", Ptr(AObject)}, {"AResult", Ptr(&AResult)}}, [&] {
                       ZEN_ObjectList list(false);
                       list.Add(AObject);
                       ZEN_EditResultList results;
                       ARequest.Connection().UpdateObjects(list, true, results);
                       return TakeFirstResult(results, AResult,
                                              "Failed to update " + AObject->Caption() + ", unknown error.");
                     });
}

bool DeleteSingleObject(TActionRequest& ARequest, ZEN_Object* AObject, ZEN_Result& AResult) {
  return WithContext("_zen_Requests.DeleteSingleObject",
                     {{"ARequest", Ptr(&ARequest)}, {"AObject", Ptr(AObject)}, {"AResult", Ptr(&AResult)}}, [&] {
                       StringList guids;
                       guids.Add(AObject->GUID);
                       ZEN_EditResultList results;
                       ARequest.Connection().DeleteObjects(guids, AObject->ClassType(), true, results);
                       TakeFirstResult(results, AResult, "Failed to delete " + AObject->Caption() + ", unknown error.");
                       return UpdateAccessListAfter(ARequest, AObject, AResult, eAccessControlMode_Delete);
                     });
}

bool DeleteObjectList(TActionRequest& ARequest, TZEN_Class AObjectClass, const ZEN_ObjectList& AList,
                      ZEN_Result& AResult) {
  return WithContext("_zen_Requests.DeleteObjectList",
                     {{"ARequest", Ptr(&ARequest)}, {"AObjectClass", Ptr(AObjectClass)}, {"AList", Ptr(&AList)},
                      {"AResult", Ptr(&AResult)}},
                     [&] {
                       StringList guids;
                       for (const ZEN_Object* o : AList) guids.Add(o->GUID);
                       if (guids.Count() > 0) {
                         ZEN_EditResultList results;
                         ARequest.Connection().DeleteObjects(guids, AObjectClass, false, results);
                         if (!results.Success) {
                           SetResultError(AResult, "Failed to delete " + PluralCaptionOf(AObjectClass) + ".");
                           return false;
                         }
                       }
                       AResult.Success = true;
                       return true;
                     });
}

namespace {

// The children under the filter, read with the rights their owner's delete gives, checked and
// deleted; with AWithAccessLists their access lists go too.
bool DeleteReadChildren(TActionRequest& ARequest, TZEN_Class AChildClass, const TSqlCondition& AChildFilter,
                        bool AWithAccessLists, ZEN_Result& AResult) {
  return WithContext("_zen_Requests.DeleteObjectChildren",
                     {{"ARequest", Ptr(&ARequest)}, {"AChildClass", Ptr(AChildClass)}, {"AChildFilter", AChildFilter.Describe()},
                      {"AResult", Ptr(&AResult)}},
                     [&] {
                       ZEN_ObjectList children(true);
                       ZEN_GetResult read;
                       RetrieveOwnedObjects(ARequest, AChildFilter, AChildClass, children, read);
                       if (!read.Success) {
                         SetResultError(AResult,
                                        "Failed to retrieve " + PluralCaptionOf(AChildClass) + ". " + read.Message);
                         return false;
                       }
                       return ValidateACLList(ARequest, AChildClass, children, {eAccessControlMode_Delete}, AResult,
                                              false) &&
                              DeleteObjectList(ARequest, AChildClass, children, AResult) &&
                              (!AWithAccessLists || DeleteAccessListsOf(ARequest, children, AResult));
                     });
}

}  // namespace

bool DeleteObjectChildren(TActionRequest& ARequest, TZEN_Class AChildClass, const TSqlCondition& AChildFilter,
                          ZEN_Result& AResult) {
  return DeleteReadChildren(ARequest, AChildClass, AChildFilter, false, AResult);
}

bool DeleteObjectChildrenWithAccessLists(TActionRequest& ARequest, TZEN_Class AChildClass,
                                         const TSqlCondition& AChildFilter, ZEN_Result& AResult) {
  return DeleteReadChildren(ARequest, AChildClass, AChildFilter, true, AResult);
}

bool DeleteAccessListsOf(TActionRequest& ARequest, const ZEN_ObjectList& AObjects, ZEN_Result& AResult) {
  return WithContext("_zen_Requests.DeleteAccessListsOf",
                     {{"ARequest", Ptr(&ARequest)}, {"AObjects", Ptr(&AObjects)}, {"AResult", Ptr(&AResult)}}, [&] {
                       AResult.Success = true;
                       for (ZEN_Object* object : AObjects) {
                         if (!object) continue;
                         ARequest.AccessControl().UpdateAccessList(object, AResult, eAccessControlMode_Delete);
                         if (!AResult.Success) return false;
                       }
                       return true;
                     });
}

// The caller as the connection sees him while the rows of an owner he deletes are read: the
// same user, account, groups and session (what is written meanwhile names him), reading as one
// who administers every organisation.
class TDeletedOwnerReads::TReader final : public TDataAccessControl {
 public:
  explicit TReader(TDataAccessControl& ACaller) : FCaller(ACaller) {}
  std::string GetSessionID() override { return FCaller.GetSessionID(); }
  std::string GetCurrentUserGUID() override { return FCaller.GetCurrentUserGUID(); }
  std::string GetCurrentAccountGUID() override { return FCaller.GetCurrentAccountGUID(); }
  void GetCurrentUserGroups(TStringList& AGroups) override { FCaller.GetCurrentUserGroups(AGroups); }
  bool IsAdminUser() override { return FCaller.IsAdminUser(); }
  bool AdministersEveryOrganisation() override { return true; }
  std::string AdministeredOrganisation() override { return FCaller.AdministeredOrganisation(); }
  bool IsAdministeredCreator(const std::string& AUserGUID) override { return FCaller.IsAdministeredCreator(AUserGUID); }

 private:
  TDataAccessControl& FCaller;
};

TDeletedOwnerReads::TDeletedOwnerReads(TActionRequest& ARequest)
    : FConnection(ARequest.Connection()), FCaller(FConnection.AccessControl()) {
  // A connection without a caller reads every row already.
  if (!FCaller) return;
  FReader = std::make_unique<TReader>(*FCaller);
  FConnection.SetAccessControl(FReader.get());
}

TDeletedOwnerReads::~TDeletedOwnerReads() {
  // Bound to the caller again only while the connection still reads through this one (a call
  // through the request bound the caller already).
  if (FReader && FConnection.AccessControl() == FReader.get()) FConnection.SetAccessControl(FCaller);
}

void RetrieveOwnedObjects(TActionRequest& ARequest, const TSqlCondition& AFilter, TZEN_Class AObjectClass,
                          ZEN_ObjectList& ARecords, ZEN_GetResult& AResult) {
  WithContext("_zen_Requests.RetrieveOwnedObjects",
              {{"ARequest", Ptr(&ARequest)},
               {"AFilter", AFilter.Describe()},
               {"AObjectClass", Ptr(AObjectClass)},
               {"ARecords", Ptr(&ARecords)},
               {"AResult", Ptr(&AResult)}},
              [&] {
                try {
                  TDeletedOwnerReads owned(ARequest);
                  owned.Connection().GetObjects(AFilter, AObjectClass, ARecords, AResult, 0, cUnlimitedPageSize);
                } catch (const std::exception& e) {
                  SetClientFailure(AResult, e);
                  Logger().Error(e, "Get " + ClassNameOf(AObjectClass));
                }
              });
}

void RetrieveObjects(TActionRequest& ARequest, const TSqlCondition& AFilter, TZEN_Class AObjectClass,
                     ZEN_ObjectList& ARecords, ZEN_GetResult& AResult, int32_t AOffset, int32_t APageSize) {
  WithContext("_zen_Requests.RetrieveObjects",
              {{"ARequest", Ptr(&ARequest)},
               {"AFilter", AFilter.Describe()},
               {"AObjectClass", Ptr(AObjectClass)},
               {"ARecords", Ptr(&ARecords)},
               {"AResult", Ptr(&AResult)},
               {"AOffset", AOffset},
               {"APageSize", APageSize}},
              [&] {
                try {
                  ARequest.Connection().GetObjects(AFilter, AObjectClass, ARecords, AResult, AOffset, APageSize);
                } catch (const std::exception& e) {
                  SetClientFailure(AResult, e);
                  Logger().Error(e, "Get " + ClassNameOf(AObjectClass));
                }
              });
}

int32_t RetrieveCount(TActionRequest& ARequest, const TSqlCondition& AFilter, TZEN_Class AObjectClass,
                      ZEN_GetResult& AResult) {
  return WithContext("_zen_Requests.RetrieveCount",
                     {{"ARequest", Ptr(&ARequest)},
                      {"AFilter", AFilter.Describe()},
                      {"AObjectClass", Ptr(AObjectClass)},
                      {"AResult", Ptr(&AResult)}},
                     [&]() -> int32_t {
                       try {
                         return ARequest.Connection().GetObjectsCount(AFilter, AObjectClass, AResult);
                       } catch (const std::exception& e) {
                         SetClientFailure(AResult, e);
                         Logger().Error(e, "Get " + ClassNameOf(AObjectClass));
                         return 0;
                       }
                     });
}

void RetrieveReadableRows(TActionRequest& ARequest, const TSqlCondition& AFilter, TZEN_Class AObjectClass,
                          const std::vector<std::string>& AColumns, TReadableRows& ARows, ZEN_GetResult& AResult) {
  try {
    ARequest.Connection().GetReadableRows(AFilter, AObjectClass, AColumns, ARows, AResult);
  } catch (const std::exception& e) {
    SetClientFailure(AResult, e);
    Logger().Error(e, "Get the readable rows of " + ClassNameOf(AObjectClass));
  }
}

int IndexOfObjectInList(const ZEN_ObjectList& AObjects, std::string_view AGUID) {
  for (int i = 0; i < AObjects.Count(); ++i)
    if (GuidsEqual(AObjects.GetItems(i)->GUID, AGUID)) return i;
  return -1;
}

ZEN_Object* FindObjectInList(const ZEN_ObjectList& AObjects, std::string_view AGUID) {
  const int i = IndexOfObjectInList(AObjects, AGUID);
  return i < 0 ? nullptr : AObjects.GetItems(i);
}

// ---------------------------------------------------------------------------------------
// Values of conditions.

std::vector<std::string> GUIDsOf(const ZEN_ObjectList& ARecords) {
  std::vector<std::string> r;
  r.reserve(static_cast<size_t>(ARecords.Count()));
  for (const ZEN_Object* o : ARecords) r.push_back(o->GUID);
  return r;
}

std::vector<std::vector<std::string>> ChildObjectGUIDRuns(const ZEN_ObjectList& AParentRecords) {
  std::vector<std::vector<std::string>> runs;
  for (const ZEN_Object* r : AParentRecords) {
    if (runs.empty() || runs.back().size() == static_cast<size_t>(cChildFilterBatchSize)) runs.emplace_back();
    runs.back().push_back(r->GUID);
  }
  return runs;
}

std::vector<std::string> StringsOf(const StringList& AStrings, int AStartIndex, int ACount) {
  std::vector<std::string> r;
  const int end = std::min(AStartIndex + ACount, AStrings.Count());
  for (int i = std::max(AStartIndex, 0); i < end; ++i) r.push_back(AStrings.GetItems(i));
  return r;
}

std::vector<std::string> StringsOf(const StringList& AStrings) { return StringsOf(AStrings, 0, AStrings.Count()); }

std::vector<std::string> StringsOf(const TStringList& AStrings, int AStartIndex, int ACount) {
  std::vector<std::string> r;
  const int end = std::min(AStartIndex + ACount, AStrings.Count());
  for (int i = std::max(AStartIndex, 0); i < end; ++i) r.push_back(AStrings.Get(i));
  return r;
}

std::vector<std::string> StringsOf(const TStringList& AStrings) { return StringsOf(AStrings, 0, AStrings.Count()); }

// ---------------------------------------------------------------------------------------
// Access-list checks.

bool ValidateACLList(TActionRequest& ARequest, TZEN_Class AObjectClass, const ZEN_ObjectList& AList,
                     TAccessControl_ModeSet Mode, ZEN_Result& AResult, bool AForceValidate) {
  return WithContext("_zen_Requests.ValidateACLList",
                     {{"ARequest", Ptr(&ARequest)},
                      {"AObjectClass", Ptr(AObjectClass)},
                      {"AList", Ptr(&AList)},
                      {"Mode", static_cast<int>(Mode.AsByte())},
                      {"AResult", Ptr(&AResult)},
                      {"AForceValidate", AForceValidate}},
                     [&] {
                       if (!AForceValidate && (!AObjectClass || !AObjectClass->SupportsACL())) return true;
                       if (AList.Count() == 0) return true;
                       ZEN_ResultList results(true);
                       ARequest.AccessControl().ValidateAccessList(AList, Mode, results);
                       for (const ZEN_Result* r : results) {
                         if (!r->Success) {
                           SetResultError(AResult, r->Message);
                           return false;
                         }
                       }
                       return true;
                     });
}

bool ValidateACL(TActionRequest& ARequest, TZEN_Class AObjectClass, ZEN_Object* AObject, TAccessControl_ModeSet Mode,
                 ZEN_Result& AResult, bool AForceValidate) {
  if (!AObject) return true;
  if (!AForceValidate && !AObject->SupportsACL()) return true;
  ZEN_ObjectList single(false);
  single.Add(AObject);
  return ValidateACLList(ARequest, AObjectClass, single, Mode, AResult, AForceValidate);
}

bool ValidateACL(TActionRequest& ARequest, TZEN_Class AObjectClass, const std::string& AObjectID,
                 TAccessControl_ModeSet Mode, ZEN_Result& AResult, bool AForceValidate) {
  return WithContext("_zen_Requests.ValidateACL",
                     {{"ARequest", Ptr(&ARequest)},
                      {"AObjectClass", Ptr(AObjectClass)},
                      {"AObjectID", AObjectID},
                      {"Mode", static_cast<int>(Mode.AsByte())},
                      {"AResult", Ptr(&AResult)},
                      {"AForceValidate", AForceValidate}},
                     [&] {
                       if (!AObjectClass || (!AForceValidate && !AObjectClass->SupportsACL()) || AObjectID.empty())
                         return true;
                       TDataConnection_Abstract& connection = ARequest.Connection();
                       // The row as this transaction already read it (the parent that every
                       // record of a group names), else read now and remembered.
                       if (const ZEN_Object* remembered = connection.RememberedRow(AObjectClass, AObjectID)) {
                         ZEN_ObjectList single(false);
                         single.Add(const_cast<ZEN_Object*>(remembered));
                         return ValidateACLList(ARequest, AObjectClass, single, Mode, AResult, AForceValidate);
                       }
                       ZEN_ObjectList found(true);
                       ZEN_GetResult read;
                       connection.GetObjects(TSqlCondition::Equal("GUID", AObjectID), AObjectClass, found, read, 0, 1);
                       if (read.Success && found.Count() > 0)
                         connection.RememberRow(AObjectClass, AObjectID, *found.GetItems(0));
                       // A failed read cannot vouch for the rights; a missing object is the
                       // business of the existence checks.
                       if (!read.Success) {
                         SetResultError(AResult, read.Message);
                         return false;
                       }
                       if (found.Count() == 0) return true;
                       return ValidateACLList(ARequest, AObjectClass, found, Mode, AResult, AForceValidate);
                     });
}

// ---------------------------------------------------------------------------------------
// TObjectUpdateHelper

TObjectUpdateHelper::TObjectUpdateHelper(TZEN_Class AClass, bool AEnableDelete)
    : ObjectClass(AClass), EnableDelete(AEnableDelete) {}

bool TObjectUpdateHelper::RetrieveExistingObjects(TDataConnection_Abstract& AConnection, const TSqlCondition& AFilter,
                                                  ZEN_Result& AResult) {
  return WithContext("_zen_Requests.TObjectUpdateHelper.RetrieveExistingObjects",
                     {{"AFilter", AFilter.Describe()}, {"AResult", Ptr(&AResult)}}, [&] {
                       ZEN_GetResult read;
                       AConnection.GetObjects(AFilter, ObjectClass, Existing, read, 0, cUnlimitedPageSize);
                       if (read.Success) return true;
                       SetResultError(AResult, "Failed to retrieve " + PluralCaptionOf(ObjectClass) + ".");
                       return false;
                     });
}

ZEN_Object* TObjectUpdateHelper::FindExistingObject(std::string_view AGUID) const {
  return FindObjectInList(Existing, AGUID);
}

void TObjectUpdateHelper::AddObject(ZEN_Object* AObject) {
  const int i = IndexOfObjectInList(Existing, AObject->GUID);
  if (i < 0) {
    ToAdd.Add(AObject);
    return;
  }
  std::unique_ptr<ZEN_Object> stored(Existing.GetItems(i));
  Existing.Delete(i);
  ToUpdate.Add(AObject);
}

bool TObjectUpdateHelper::UpdateDataSource(TDataConnection_Abstract& AConnection, ZEN_Result& AResult) {
  return WithContext("_zen_Requests.TObjectUpdateHelper.UpdateDataSource", {{"AResult", Ptr(&AResult)}}, [&] {
    const std::string plural = PluralCaptionOf(ObjectClass);
    if (ToAdd.Count() > 0) {
      ZEN_EditResultList results;
      AConnection.AddObjects(ToAdd, true, results);
      if (!results.Success) {
        SetResultError(AResult, "Failed to add " + plural + ".");
        return false;
      }
    }
    if (ToUpdate.Count() > 0) {
      ZEN_EditResultList results;
      AConnection.UpdateObjects(ToUpdate, true, results);
      if (!results.Success) {
        SetResultError(AResult, "Failed to update " + plural + ".");
        return false;
      }
    }
    if (EnableDelete && Existing.Count() > 0) {
      StringList guids;
      for (const ZEN_Object* o : Existing) guids.Add(o->GUID);
      ZEN_EditResultList results;
      AConnection.DeleteObjects(guids, ObjectClass, true, results);
      if (!results.Success) {
        SetResultError(AResult, "Failed to delete " + plural + ".");
        return false;
      }
    }
    AResult.Success = true;
    return true;
  });
}

}  // namespace quarn
