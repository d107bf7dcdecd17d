// The request context, the request handler base and the request helpers.
//
//   TActionKind / TActionKindSet  the five operations (get, add, update, delete, release);
//                                 a handler's set of allowed actions is a TActionKindSet
//   TOptionList                   the caller's options, one "name=value" line each
//   TActionRequest                the context of one API call: options, session, the data
//                                 connection, the access-control object and the file store,
//                                 the last three obtained on first use
//   ZEN_ObjectRequestHandler      the pipeline every get, count, add, update and delete of an
//                                 API class runs through; per-class handlers override its
//                                 virtual steps
//   TZEN_RequestHandlerClass      a handler class: its factory and its class operations
//   helpers                       GUID rules, stamping, checks that report into a result,
//                                 single-object reads and writes, SQL quoting of GUID lists,
//                                 access-list checks and TObjectUpdateHelper
//
// A handler class is declared with ZEN_REQUEST_HANDLER, which gives it its class reference
// (ClassInfo). Its class operations are static members that a subclass hides to override
// them; the class reference is built from the most derived ones:
//
//   class ZEN_FolderRequestHandler : public ZEN_ShareableObjectRequestHandler {
//     ZEN_REQUEST_HANDLER(ZEN_FolderRequestHandler, ZEN_ShareableObjectRequestHandler)
//    public:
//     static TZEN_Class GetAPIClass() { return ZEN_Folder::Descriptor(); }
//     static TActionKindSet ValidAPIActions() { return cAllDataActions; }
//   };
//
// Checks and pipeline steps report a failure in the result they are given (Success false,
// Message set) and answer false; the first false ends a pipeline. Exceptions are kept for
// missing providers, unknown handler classes and programming errors; write steps catch
// them, roll back and turn them into result messages.
//
// Everything of one request context belongs to the thread serving the call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Classes.h"
#include "base/Hooks.h"
#include "base/SystemExt.h"
#include "base/TypedList.h"
#include "data/zen_DataSource.h"
#include "data/zen_Objects.h"
#include "domain/zen_AccessControl.h"

namespace quarn {

class THttpRequest;
class TFileStorage_Abstract;
class ZEN_ObjectRequestHandler;

// ---------------------------------------------------------------------------------------
// Action kinds.

enum TActionKind : uint8_t { eAction_Get, eAction_Add, eAction_Update, eAction_Delete, eAction_Release };
// Get 1, Add 2, Update 4, Delete 8, Release 16.
using TActionKindSet = TEnumSet<TActionKind>;
// The four data operations (15); release is never part of a handler's set.
inline constexpr TActionKindSet cAllDataActions{eAction_Get, eAction_Add, eAction_Update, eAction_Delete};

// "retrieve", "add", "update", "delete"; empty for release.
std::string GetActionKindVerb(TActionKind AKind);
// "Get", "Add", "Update", "Delete"; empty for release.
std::string GetActionKindPrefix(TActionKind AKind);
// The enumeration name, such as "eAction_Release" (stored operations compare it as text).
std::string GetActionKindName(TActionKind AKind);
// The first kind (0 to 4) whose prefix starts the command, ignoring case; a command that
// begins with none of the four prefixes is a release.
TActionKind GetActionKind(std::string_view ACommandName);

// ---------------------------------------------------------------------------------------
// Options.

inline constexpr std::string_view cOption_ExcludeUsers = "ExcludeUsers";
inline constexpr std::string_view cOption_IncludeAllChildObjects = "IncludeAllChildObjects";
inline constexpr std::string_view cOption_Include = "Include";
inline constexpr std::string_view cOption_Exclude = "Exclude";
inline constexpr std::string_view cOption_Recursive = "Recursive";

// The caller's options: lines "name=value" in the order they were added. A name may occur
// more than once; lookups take the first line of that name, names compared ignoring case.
class TOptionList : public TObject {
 public:
  using TSavedOptions = std::vector<std::string>;

  TOptionList() = default;
  // Imports AOptions when given.
  explicit TOptionList(const StringList* AOptions);

  // Empties the list, then appends every line of AOptions unchanged.
  void ImportFromStrings(const StringList& AOptions);
  // Appends "name=value"; an existing line of that name is not replaced.
  void AddOption(std::string_view AOptionName, std::string_view AOptionValue);
  // The text after the first "=" of the first line with that name; false when none.
  bool GetOptionValue(std::string_view AOptionName, std::string& AValue) const;
  // ADefault when absent; otherwise true exactly for "true", "t" or "1", ignoring case.
  bool GetOptionAsBoolean(std::string_view AOptionName, bool ADefault) const;
  // Not "ExcludeUsers".
  bool ShouldIncludeUserNames() const;
  // False when "Exclude" + name is true; else true with "IncludeAllChildObjects"; else
  // "Include" + name (default false).
  bool ShouldIncludeChildObject(std::string_view AObjectName) const;
  void Clear() { FOptions.clear(); }
  int Count() const { return static_cast<int>(FOptions.size()); }
  const std::vector<std::string>& Lines() const { return FOptions; }

  // A copy of the lines, and putting them back: handlers change options for a nested call
  // and restore them afterwards.
  TSavedOptions Save() const { return FOptions; }
  void Restore(TSavedOptions ACopy) { FOptions = std::move(ACopy); }

 private:
  std::vector<std::string> FOptions;
};

// ---------------------------------------------------------------------------------------
// The request context.

class TActionRequest : public TObject {
 public:
  // AHttpRequest may be nullptr (system work, start-up, background threads); it is not
  // owned.
  explicit TActionRequest(THttpRequest* AHttpRequest = nullptr);
  // Frees the connection, the access-control object and the options, in that order.
  ~TActionRequest() override;
  TActionRequest(const TActionRequest&) = delete;
  TActionRequest& operator=(const TActionRequest&) = delete;

  TOptionList& Options() { return FOptions; }
  const TOptionList& Options() const { return FOptions; }
  // Set by the server's own work only (the shipped first records): new child objects keep
  // the GUIDs they arrive with, so that the GUIDs the server compares with stay as shipped.
  // A caller's children always get fresh GUIDs.
  bool KeepsSuppliedChildGUIDs() const { return FKeepSuppliedChildGUIDs; }
  void SetKeepSuppliedChildGUIDs(bool AKeep) { FKeepSuppliedChildGUIDs = AKeep; }
  const std::string& SessionHandle() const { return FSessionHandle; }
  THttpRequest* HttpRequest() const { return FHttpRequest; }

  // The data connection, made on first use from the connection manager's data source and
  // bound on every call to the current access-control object. Raises "Invalid connection
  // to data source." when there is no data source.
  TDataConnection_Abstract& Connection();
  // True once a connection was made.
  bool HasConnection() const { return FConnection != nullptr; }
  // The access-control object, made on first use by the configured manager. Raises
  // "Invalid connection to access control manager." when there is none.
  TAccessControl_Abstract& AccessControl();
  // Frees the current access-control object and takes the given one; the next Connection
  // call binds it. System work passes a TAccessControl_None so that nothing is filtered.
  void SetAccessControl(std::unique_ptr<TAccessControl_Abstract> AAccessControl);
  // The process-wide file store of the connection manager. The request shares its
  // ownership from the first call on, so a store replaced meanwhile stays usable until the
  // request ends. Raises "Invalid connection to file storage." when there is none.
  TFileStorage_Abstract& FileStorage();
  // The same store, shared: what runs after the request is gone (an action after the commit)
  // keeps it alive.
  std::shared_ptr<TFileStorage_Abstract> SharedFileStorage() {
    FileStorage();
    return FFileStorage;
  }

  // The connection manager's check: true when the providers can be had, otherwise false
  // with the error text.
  bool CheckConnection(std::string& AErrorMessage);
  // Stores the session ID and asks the access-control object to validate it. Never raises
  // for an ordinary exception: it answers false with the exception's message in the server's
  // words (ClientFailureMessage: no service's address, no engine's text).
  bool AuthenticateSession(const std::string& ASessionHandle, std::string& AErrorMessage);
  bool AuthenticateRequest(const std::string& ASessionHandle, std::string& AErrorMessage);
  // Whose fault the last failed authentication was, as the status a route answers it with:
  // 403 for a session refused (the caller's), 503 when the check could not be made for now
  // (the identity service unreachable, the database unavailable), 500 for any other failure
  // of the server's (FailureStatus); 0 before any authentication and after one that passed.
  int32_t AuthenticationFailureStatus() const { return FAuthenticationFailureStatus; }

  // Empty without an HTTP request or when the Host header is not a plain host[:port];
  // otherwise "https://" or "http://" (from the connection) and the Host header.
  std::string GetRequestDomain() const;

  std::string GetCurrentUserGUID();
  std::string CurrentUserGUID() { return GetCurrentUserGUID(); }
  std::string GetCurrentAccountGUID();
  // The caller is an administrator (of his own organisation under an access control with
  // organisations): what he administers is said by the three below.
  bool IsAdminUser();
  // The caller administers the objects of every organisation: the local caller of an
  // access control without organisations (and the server itself).
  bool AdministersEveryOrganisation();
  // The caller administers the rows that ACreatorGUID created: every organisation's, or he
  // is an administrator of the creator's organisation. A row without a creator (written by
  // the server itself: the shipped reference data) is the site's: IsSiteAdminUser.
  bool AdministersCreator(const std::string& ACreatorGUID);
  bool AdministersObject(const ZEN_Object& AObject) { return AdministersCreator(AObject.CreatedByGUID); }
  // The caller changes the server-wide reference data (content types, languages, folder
  // types, parameter metadata, the server record): he administers every organisation, or
  // he is an administrator of the site's own organisation, the one of the user who created
  // the server record. A record without a creator names no organisation: then only a
  // stored operation grants such a change.
  bool IsSiteAdminUser();
  void GetCurrentUserGroups(TStringList& AGroups);
  bool IsZentakAdminUser() const { return false; }
  // The value as a string literal of the request's data source: the connection's own
  // EnquoteString (makes the connection on first use).
  std::string EnquoteString(const std::string& AValue);
  // The GUIDs the caller sent for new objects of a class (kept in upper case): the write of
  // each such object claims its GUID in the write's transaction and checks it once more there
  // (ClaimSentGUID).
  // The GUID this request made for an object (InitializeNewObject): no object stored can hold
  // it, so its add skips the lookups and the claim that a GUID the caller sent needs.
  void NoteGUIDMade(const ZEN_Object& AObject) { FMadeGUIDs[&AObject] = AObject.GUID; }
  bool GUIDMadeHere(const ZEN_Object& AObject) const {
    const auto found = FMadeGUIDs.find(&AObject);
    return found != FMadeGUIDs.end() && found->second == AObject.GUID;
  }
  void NoteSentGUID(const std::string& AGUID, TZEN_Class AClass) { FSentGUIDs.emplace(UpperCase(AGUID), AClass); }
  bool IsSentGUID(const std::string& AGUID, TZEN_Class AClass) const {
    return FSentGUIDs.contains({UpperCase(AGUID), AClass});
  }

 private:
  TOptionList FOptions;
  std::set<std::pair<std::string, TZEN_Class>> FSentGUIDs;
  std::map<const ZEN_Object*, std::string> FMadeGUIDs;
  bool FKeepSuppliedChildGUIDs = false;
  // Shared with the connection manager: the source of FConnection and the file store stay
  // alive while this request uses them, even when the manager replaces them.
  std::shared_ptr<TDataSource_Abstract> FDataSource;
  std::shared_ptr<TFileStorage_Abstract> FFileStorage;
  std::unique_ptr<TDataConnection_Abstract> FConnection;
  std::unique_ptr<TAccessControl_Abstract> FAccessControl;
  std::string FSessionHandle;
  int32_t FAuthenticationFailureStatus = 0;
  THttpRequest* FHttpRequest;
};

// ---------------------------------------------------------------------------------------
// Handler classes.

// A handler class (class reference): its name, base, factory and class operations. One per
// class, made on first use and never freed; equal only when the very same.
class TRequestHandlerClassInfo {
 public:
  using TFactory = std::unique_ptr<ZEN_ObjectRequestHandler> (*)(TActionRequest& ARequest, TActionKind AKind);
  using TGetAPIClass = TZEN_Class (*)();
  using TValidAPIActions = TActionKindSet (*)();
  using TRegisterCommands = void (*)(const TRequestHandlerClassInfo* AClass);
  using TPostProcessObject = bool (*)(TActionRequest& ARequest, ZEN_Object* AObject, ZEN_EditResult& AResult);

  TRequestHandlerClassInfo(const char* AName, const TRequestHandlerClassInfo* ABase, TFactory ACreate,
                           TGetAPIClass AGetAPIClass, TValidAPIActions AValidAPIActions,
                           TRegisterCommands ARegisterCommands, TPostProcessObject APostProcessObject)
      : FName(AName),
        FBase(ABase),
        FCreate(ACreate),
        FGetAPIClass(AGetAPIClass),
        FValidAPIActions(AValidAPIActions),
        FRegisterCommands(ARegisterCommands),
        FPostProcessObject(APostProcessObject) {}
  TRequestHandlerClassInfo(const TRequestHandlerClassInfo&) = delete;
  TRequestHandlerClassInfo& operator=(const TRequestHandlerClassInfo&) = delete;

  const std::string& ClassName() const { return FName; }
  const TRequestHandlerClassInfo* Base() const { return FBase; }
  bool InheritsFrom(const TRequestHandlerClassInfo* AClass) const;

  // The virtual constructor: an instance bound to the request and the action kind.
  std::unique_ptr<ZEN_ObjectRequestHandler> Create(TActionRequest& ARequest, TActionKind AKind) const {
    return FCreate(ARequest, AKind);
  }

  // The class operations.
  // The API class served; the registry keys handler classes by its class name.
  TZEN_Class GetAPIClass() const { return FGetAPIClass(); }
  // The actions scripts may run on the class.
  TActionKindSet ValidAPIActions() const { return FValidAPIActions(); }
  // Registers the class's commands with the command manager.
  void RegisterCommands() const { FRegisterCommands(this); }
  // Work after an object was written as part of a parent; true in the base.
  bool PostProcessObject(TActionRequest& ARequest, ZEN_Object* AObject, ZEN_EditResult& AResult) const {
    return FPostProcessObject(ARequest, AObject, AResult);
  }

  // The pipelines: each makes an instance for the call and frees it before returning.
  void GetObjects(TActionRequest& ARequest, const TSqlCondition& AFilter, ZEN_ObjectList& AObjects,
                  ZEN_GetResult& AMethodResult, int32_t AOffset, int32_t APageSize) const;
  int32_t GetCount(TActionRequest& ARequest, const TSqlCondition& AFilter, ZEN_GetResult& AMethodResult) const;
  // Which of the rows GetObjects would answer the caller for AFilter there are, each as its
  // GUID and the values of AColumns only (TDataConnection_Abstract::GetReadableRows): the
  // class's right checked as for GetObjects and the handler's own read condition applied
  // (ReadFilter), nothing else of the rows read (no child lists, no user names). AFilter is
  // a typed condition without order or limit.
  void GetReadableRows(TActionRequest& ARequest, const TSqlCondition& AFilter, const std::vector<std::string>& AColumns,
                       TReadableRows& ARows, ZEN_GetResult& AMethodResult) const;
  bool AddObject(TActionRequest& ARequest, ZEN_Object* AObject, ZEN_EditResult& AResult) const;
  bool UpdateObject(TActionRequest& ARequest, ZEN_Object* AObject, ZEN_EditResult& AResult) const;
  bool DeleteObject(TActionRequest& ARequest, const std::string& AGUID, ZEN_EditResult& AResult) const;

 private:
  std::string FName;
  const TRequestHandlerClassInfo* FBase;
  TFactory FCreate;
  TGetAPIClass FGetAPIClass;
  TValidAPIActions FValidAPIActions;
  TRegisterCommands FRegisterCommands;
  TPostProcessObject FPostProcessObject;
};

using TZEN_RequestHandlerClass = const TRequestHandlerClassInfo*;

// The class reference of handler class H, built from H's (possibly hidden) static class
// operations.
template <class H>
TZEN_RequestHandlerClass RequestHandlerClassOf(const char* AName, TZEN_RequestHandlerClass ABase) {
  static const TRequestHandlerClassInfo info(
      AName, ABase,
      [](TActionRequest& ARequest, TActionKind AKind) -> std::unique_ptr<ZEN_ObjectRequestHandler> {
        return std::make_unique<H>(ARequest, AKind);
      },
      &H::GetAPIClass, &H::ValidAPIActions, &H::RegisterCommands, &H::PostProcessObject);
  return &info;
}

// Declares a handler class: its constructor, inherited name and class reference.
#define ZEN_REQUEST_HANDLER(Class, BaseClass)                                                      \
 public:                                                                                           \
  using inherited = BaseClass;                                                                     \
  using BaseClass::BaseClass;                                                                      \
  static ::quarn::TZEN_RequestHandlerClass ClassInfo() {                                           \
    return ::quarn::RequestHandlerClassOf<Class>(#Class, BaseClass::ClassInfo());                  \
  }                                                                                                \
  ::quarn::TZEN_RequestHandlerClass HandlerClass() const override { return ClassInfo(); }          \
                                                                                                   \
 private:

// ---------------------------------------------------------------------------------------
// The handler base.

class ZEN_ObjectRequestHandler : public TObject {
 public:
  ZEN_ObjectRequestHandler(TActionRequest& ARequest, TActionKind ARequestKind);
  ZEN_ObjectRequestHandler(const ZEN_ObjectRequestHandler&) = delete;
  ZEN_ObjectRequestHandler& operator=(const ZEN_ObjectRequestHandler&) = delete;

  // The class reference of the instance's own class.
  static TZEN_RequestHandlerClass ClassInfo();
  virtual TZEN_RequestHandlerClass HandlerClass() const { return ClassInfo(); }
  // The API class of the instance's own class.
  TZEN_Class APIClass() const { return HandlerClass()->GetAPIClass(); }

  TActionRequest& Request() const { return FRequest; }
  TActionKind RequestKind() const { return FRequestKind; }
  // The stored version of the object being updated (UpdateObject sets it); nullptr for the
  // other operations.
  ZEN_Object* ExistingObject() const { return FExistingObject; }
  void SetExistingObject(ZEN_Object* AObject) { FExistingObject = AObject; }
  // The outcome of the last OperationIsAllowed and the trustee type that granted it.
  bool OperationAllowed() const { return FOperationIsAllowed; }
  TTACLTrusteeType OperationTrusteeType() const { return FOperationTrusteeType; }
  void SetOperationOutcome(bool AAllowed, TTACLTrusteeType ATrusteeType) {
    FOperationIsAllowed = AAllowed;
    FOperationTrusteeType = ATrusteeType;
  }

  // --- the steps (slot order)
  // Add: InitializeNewObject (a given GUID must be well formed and unused). Update: the
  // stored CreatedAt and CreatedByGUID are kept, the modification stamped.
  virtual bool PreprocessObject(ZEN_Object* AObject, ZEN_Result& AResult);
  // The class right of the action through the provider's ValidateOperation, then, for every
  // class that changes, the owner rules in one place: server-wide reference data changed only
  // by administrators, and a row hanging on an owner (the owner table of data/API_Objects)
  // changed only by those who may change the owner.
  virtual bool CheckPermissions(ZEN_Object* AObject, ZEN_Result& AResult);
  // Dependent objects written or deleted in the same transaction; true in the base.
  virtual bool CommitChildren(ZEN_Object* AObject, ZEN_EditResult& AResult);
  virtual bool DeleteChildren(ZEN_Object* AObject, ZEN_EditResult& AResult);
  virtual void DoGetObjects(const TSqlCondition& AFilter, ZEN_ObjectList& AObjects, ZEN_GetResult& AMethodResult,
                            int32_t AOffset, int32_t APageSize);
  virtual int32_t DoGetCount(const TSqlCondition& AFilter, ZEN_GetResult& AMethodResult);
  // The condition the handler's reads ask of the store for a caller's AFilter (the caller's
  // filter itself in the base; a handler that leaves rows out of every read adds that here,
  // and its DoGetObjects reads through it).
  virtual TSqlCondition ReadFilter(const TSqlCondition& AFilter) { return AFilter; }
  // The rows of GetReadableRows: the connection's readable rows for ReadFilter(AFilter).
  virtual void DoGetReadableRows(const TSqlCondition& AFilter, const std::vector<std::string>& AColumns,
                                 TReadableRows& ARows, ZEN_GetResult& AMethodResult);
  // One write in a (nested) transaction with the children hook; exceptions are caught,
  // rolled back, logged and reported.
  virtual bool DoAddObject(ZEN_Object* AObject, ZEN_EditResult& AResult);
  virtual bool DoUpdateObject(ZEN_Object* AObject, ZEN_EditResult& AResult);
  virtual bool DoDeleteObject(ZEN_Object* AObject, ZEN_EditResult& AResult);
  // Frees and removes the records the caller may not read (classes with access lists).
  virtual void FilterResults(ZEN_ObjectList& ARecords);
  // Fills CreatedByName and LastModifiedByName unless the option "ExcludeUsers" is true.
  virtual void GetUsersNames(ZEN_ObjectList& AObjects, ZEN_Result& AMethodResult);
  // By action: ValidateForAdd, ValidateForUpdate, ValidateForDelete; true otherwise.
  virtual bool Validate(ZEN_Object* AObject, ZEN_Result& AResult);
  virtual bool ValidateForUpdate(ZEN_Object* AObject, ZEN_Result& AResult);
  virtual bool ValidateForAdd(ZEN_Object* AObject, ZEN_Result& AResult);
  virtual bool ValidateForDelete(ZEN_Object* AObject, ZEN_Result& AResult);
  // Whether stored operations let the caller go on (the installed operation-rights
  // check); sets the outcome fields.
  virtual bool OperationIsAllowed(ZEN_Object* AObject, ZEN_Result& AResult);
  // The nested lists of objects that this handler writes for its action, by their path from
  // the object ("Stages", "Stages.States"); none in the base.
  virtual std::vector<std::string> WrittenLists() const { return {}; }
  // A list sent is the caller's word on the stored children: false with "<List> of <Class>
  // cannot be written by an add." (or "an update") for the first nested list of objects that
  // WrittenLists leaves out and that holds elements, so that none is dropped while the write
  // succeeds. Such a list sent empty passes: a read answers every list it did not fill empty,
  // and a record sent back as it was read changes nothing there.
  bool RefuseUnwrittenLists(ZEN_Object& AObject, ZEN_Result& AResult) const;

  // --- the class operations of the base (a subclass hides them to override)
  static TZEN_Class GetAPIClass();
  static TActionKindSet ValidAPIActions() { return {}; }
  // Registers the class name of the API class as a command without parameters.
  static void RegisterCommands(TZEN_RequestHandlerClass AClass);
  static bool PostProcessObject(TActionRequest& ARequest, ZEN_Object* AObject, ZEN_EditResult& AResult);

 protected:
  TActionRequest& FRequest;
  TActionKind FRequestKind;
  ZEN_Object* FExistingObject = nullptr;
  bool FOperationIsAllowed = false;
  TTACLTrusteeType FOperationTrusteeType = ttPublic;

 private:
  // The shape shared by the three writes: transaction, write, children hook.
  bool DoWriteObject(ZEN_Object* AObject, ZEN_EditResult& AResult, std::string_view ARoutine,
                     std::string_view ALogVerb);
};

// Handlers of API classes that live in a space.
class ZEN_SpacedObjectRequestHandler : public ZEN_ObjectRequestHandler {
  ZEN_REQUEST_HANDLER(ZEN_SpacedObjectRequestHandler, ZEN_ObjectRequestHandler)
 public:
  bool PreprocessObject(ZEN_Object* AObject, ZEN_Result& AResult) override;
};

// Handlers of API classes shared through access lists.
class ZEN_ShareableObjectRequestHandler : public ZEN_SpacedObjectRequestHandler {
  ZEN_REQUEST_HANDLER(ZEN_ShareableObjectRequestHandler, ZEN_SpacedObjectRequestHandler)
};

// ---------------------------------------------------------------------------------------
// Request helpers: GUIDs.

// A new random GUID: 36 characters, upper-case hexadecimal, groups 8-4-4-4-12.
std::string GenerateObjectGUID();
// 36 characters, "-" at positions 9, 14, 19 and 24, hexadecimal digits (any case) elsewhere.
bool IsValidGUID(std::string_view AValue);
// The one form the store keeps GUIDs in: every GUID member of the object (its own GUID and
// its references, members named "...GUID"), and those of the objects it holds, in upper
// case, as the server makes them. A client's object is normalised before it is added or
// updated, so that two objects never differ only in the letter case of a GUID.
void NormalizeGUIDCase(TSerializable& AObject);
// Equal ignoring case; no format check.
bool GuidsEqual(std::string_view AGUID1, std::string_view AGUID2);
// IsValidGUID and not the all-zero GUID, else "Invalid " + caption + " GUID.".
bool AssertValidGUID(const std::string& AValue, ZEN_Result& AResult, TZEN_Class AObjectClass);

// Stamping (UTC).
// A new GUID when asked or when the object has none; creation and modification stamps by
// the caller.
void InitializeNewObject(TActionRequest& ARequest, ZEN_Object& AObject, bool AAlwaysGenerateGUID);
// A GUID given by the caller must be well formed and unused ("Duplicate " + caption +
// " GUID."); then the form above without forcing a new GUID.
bool InitializeNewObject(TActionRequest& ARequest, ZEN_Object& AObject, TZEN_Class AObjectClass,
                         ZEN_Result& AResult);
void ObjectUpdated(TActionRequest& ARequest, ZEN_Object& ARecord);
// A date that only the server writes (what a release writes), sent by an update with another
// value than the stored one, is refused with "<AMember> of <caption> cannot be changed.". A
// date left zero was not sent; dates compare as the answers write them, so that a client
// echoing what it read passes.
bool AssertServerDateKept(const ZEN_Object& AUpdate, std::string_view AMember, TDateTime ASent, TDateTime AStored,
                          ZEN_Result& AResult);
void SetRecordFields(TActionRequest& ARequest, ZEN_Object& ARecord, bool AIsNew, bool AAlwaysGenerateGUID);

// Results.
void SetResultError(ZEN_Result& AResult, const std::string& AError);
void InitializeResults_ForAdd(const ZEN_ObjectList& ARecords, ZEN_EditResultList& AMethodResult);
void InitializeResults_ForUpdate(const ZEN_ObjectList& ARecords, ZEN_EditResultList& AMethodResult);
void InitializeResults_ForDelete(const StringList& GUIDList, ZEN_EditResultList& AMethodResult);

// Checks. "Exists": a read of page size 1 finds a row. An empty message argument means
// the default text.
// The first object of the filter; nullptr, with the result's error set, when the read fails
// ("Failed to validate " + caption + ". " + the read's message) or finds none
// (AErrorIfNotExists, by default "Invalid or deleted " + caption + ".").
std::unique_ptr<ZEN_Object> ExistingObject(TDataConnection_Abstract& AConnection, const TSqlCondition& AFilter,
                                           TZEN_Class AObjectClass, ZEN_Result& AResult,
                                           const std::string& AErrorIfNotExists = {});
bool AssertObjectExists(TDataConnection_Abstract& AConnection, const std::string& AGUID, TZEN_Class AObjectClass,
                        ZEN_Result& AResult, const std::string& AErrorIfNotExists = {});
bool AssertObjectNotExists(TDataConnection_Abstract& AConnection, const TSqlCondition& AFilter,
                           TZEN_Class AObjectClass, ZEN_Result& AResult, const std::string& AErrorIfExists = {});
// The value is not in the sorted list yet; it is then added.
bool AssertStringUnique(const std::string& AValue, TStringList& AUniqueSortedList, ZEN_Result& AResult,
                        const std::string& AErrorIfExists);
bool AssertStringNotEmpty(const std::string& AValue, ZEN_Result& AResult, const std::string& AErrorIfEmpty);
bool AssertListNotEmpty(const TAbstractList& AList, ZEN_Result& AResult, const std::string& AErrorIfEmpty);
// Not empty (when AMustNotBeEmpty) and, unless AAllowInvalidFileSymbols, free of the
// file-system characters (AErrorIfInvalid + LF + AssertValidFilesystemChars' text); never a
// control character, tab, CR and LF included (AErrorIfInvalid + LF + "Control characters
// are not permitted."); UTF-8 (+ "Text that is not UTF-8 is not permitted."); free of the
// characters that show nothing or change the text's direction (+ "Invisible characters and
// direction marks are not permitted."). A valid value is then put in its composed form
// (NFC), in place, so that a name is stored and compared in one spelling; a name that must
// not be empty is neither "." nor ".." (+ "\".\" and \"..\" are not permitted as names.").
// A name that is not empty also holds no private-use character, noncharacter, unassigned code
// point or format character (+ "Private-use, unassigned, format and noncharacters are not
// permitted."), does not begin with a combining mark (+ "A name may not begin with a
// combining mark."), neither begins nor ends with a blank (+ "Blanks at the start or end of
// a name are not permitted."; refused rather than trimmed, so that the name stored is the
// one sent), and holds at least one visible character that is not a dot or a look-alike of
// one (+ "A name must hold a visible character other than a dot.").
// With AStoredValue (an update's stored value of the member), a value equal to it is not being
// written and passes as it stands.
bool AssertValidID(std::string& AValue, ZEN_Result& AResult, const std::string& AErrorIfInvalid,
                   bool AMustNotBeEmpty, bool AAllowInvalidFileSymbols, const std::string* AStoredValue = nullptr);
// A separator (of an item's HRID and a revision ID, of revision levels): the checks of
// AssertValidID for a value that may be empty and holds no file-system character, without
// those of a name (a separator may be a dot or a blank).
bool AssertValidSeparator(std::string& AValue, ZEN_Result& AResult, const std::string& AErrorIfInvalid);
// Every text a caller writes is one that every form the server speaks can carry: no text
// member of AObject, nor of the objects and lists it holds (names, descriptions, comments,
// parameter names and values, string lists), holds a character XML 1.0 cannot carry
// (FirstCharacterXMLCannotCarry): false with "<Member> of <caption> holds a character that
// cannot be stored: control characters other than tab, CR and LF, U+FFFE, U+FFFF and text
// that is not UTF-8 are not permitted." otherwise.
bool AssertTextsCarriable(const TSerializable& AObject, ZEN_Result& AResult);
// The same for the GUID members alone (members named "...GUID", of AObject and of what it
// holds), checked before anything of an add or update reaches the store: a GUID is looked up
// by the statements of the checks before the write, and is answered back in the write's
// result. AssertGUIDCarriable checks one GUID a caller names (a delete's), with the member
// "GUID" and the class's caption in the message.
bool AssertGUIDsCarriable(const TSerializable& AObject, ZEN_Result& AResult);
bool AssertGUIDCarriable(const std::string& AGUID, TZEN_Class AObjectClass, ZEN_Result& AResult);
// "<AMember> of <ACaption> holds a character that cannot be stored: ...".
std::string UncarriableTextMessage(std::string_view AMember, std::string_view ACaption);
// None of \ / : * ? " < > | occurs; otherwise AErrorMessage names each offending character
// once, in the order of first occurrence.
bool AssertValidFilesystemChars(const std::string& AValue, std::string& AErrorMessage);

// Single objects and lists, through the request's connection.
// The first object of the filter (the caller owns it); nullptr with "Invalid or deleted " +
// caption + "." (of the kind NotFound) or "Failed to retrieve " + caption + ". " + the read's
// message (of the read's kind).
std::unique_ptr<ZEN_Object> GetSingleObject(TActionRequest& ARequest, TZEN_Class AObjectClass,
                                            const TSqlCondition& AFilter, ZEN_Result& AResult);
bool AddSingleObject(TActionRequest& ARequest, ZEN_Object* AObject, ZEN_Result& AResult);
// Runs ASteps inside one (nested) transaction of the request's connection: committed when
// they answer true, rolled back when they answer false or raise. An exception becomes
// AResult's message and is logged at error level with ALogText. Answers whether the
// commit happened.
bool RunInRequestTransaction(TActionRequest& ARequest, ZEN_Result& AResult, std::string_view ALogText,
                             const std::function<bool()>& ASteps);
bool UpdateSingleObject(TActionRequest& ARequest, ZEN_Object* AObject, ZEN_Result& AResult);
bool DeleteSingleObject(TActionRequest& ARequest, ZEN_Object* AObject, ZEN_Result& AResult);
bool DeleteObjectList(TActionRequest& ARequest, TZEN_Class AObjectClass, const ZEN_ObjectList& AList,
                      ZEN_Result& AResult);
// The children of an owner being deleted (AChildFilter names the owner): read with the rights
// the owner's delete gives (RetrieveOwnedObjects), each checked for the delete right where its
// class has access lists, and deleted in the request's open transaction.
bool DeleteObjectChildren(TActionRequest& ARequest, TZEN_Class AChildClass, const TSqlCondition& AChildFilter,
                          ZEN_Result& AResult);
// The same for children that may hold access lists at the security service though their class
// has none of its own (a data folder given one, a lifecycle's transition shared for use): the
// lists of the children deleted go with them (DeleteAccessListsOf).
bool DeleteObjectChildrenWithAccessLists(TActionRequest& ARequest, TZEN_Class AChildClass,
                                         const TSqlCondition& AChildFilter, ZEN_Result& AResult);
// The access lists the security service keeps for objects that the open transaction deletes,
// whatever their class: the access control revokes each once the outermost transaction has
// committed (a delete that does not commit keeps them, its objects still being there; outside
// a transaction the store has committed already). Under "None" there is nothing to revoke.
// False with the failure (a request without the service it needs).
bool DeleteAccessListsOf(TActionRequest& ARequest, const ZEN_ObjectList& AObjects, ZEN_Result& AResult);

// Reads with the rights the delete of an owner gives. The caller may delete the owner, so the
// rows that belong to it go with it, whoever may read them: a link whose other end is another
// organisation's, the parameters of a link, a revision of the owner's item that the caller
// cannot see (which its delete then refuses, rather than leave it without its item). While
// this lives, Connection() reads every row of the store (as one who administers every
// organisation), under the same caller otherwise (his user, session and events); at its end
// the connection reads as the caller again and forgets what it remembered meanwhile. Only for
// the delete of an owner the caller holds the delete right on, and for the checks of that
// delete; nothing read through it is answered to the caller. Reads inside must go through
// Connection(): anything that asks the request for its connection binds the caller's own
// reads again.
class TDeletedOwnerReads {
 public:
  explicit TDeletedOwnerReads(TActionRequest& ARequest);
  ~TDeletedOwnerReads();
  TDeletedOwnerReads(const TDeletedOwnerReads&) = delete;
  TDeletedOwnerReads& operator=(const TDeletedOwnerReads&) = delete;
  TDataConnection_Abstract& Connection() { return FConnection; }

 private:
  class TReader;
  TDataConnection_Abstract& FConnection;
  TDataAccessControl* FCaller;
  std::unique_ptr<TReader> FReader;
};
// Every row of the class under the filter, read with the rights an owner's delete gives (see
// TDeletedOwnerReads); an exception becomes AResult's error and is logged, not raised.
void RetrieveOwnedObjects(TActionRequest& ARequest, const TSqlCondition& AFilter, TZEN_Class AObjectClass,
                          ZEN_ObjectList& ARecords, ZEN_GetResult& AResult);
// The connection's read; an exception becomes AResult's error and is logged, not raised.
void RetrieveObjects(TActionRequest& ARequest, const TSqlCondition& AFilter, TZEN_Class AObjectClass,
                     ZEN_ObjectList& ARecords, ZEN_GetResult& AResult, int32_t AOffset, int32_t APageSize);
int32_t RetrieveCount(TActionRequest& ARequest, const TSqlCondition& AFilter, TZEN_Class AObjectClass,
                      ZEN_GetResult& AResult);
void RetrieveReadableRows(TActionRequest& ARequest, const TSqlCondition& AFilter, TZEN_Class AObjectClass,
                          const std::vector<std::string>& AColumns, TReadableRows& ARows, ZEN_GetResult& AResult);
ZEN_Object* FindObjectInList(const ZEN_ObjectList& AObjects, std::string_view AGUID);
int IndexOfObjectInList(const ZEN_ObjectList& AObjects, std::string_view AGUID);

// Values for conditions (data/SqlCondition.h): the data connection binds them.
// The GUIDs of the records, in their order.
std::vector<std::string> GUIDsOf(const ZEN_ObjectList& ARecords);
// Runs of GUIDs for "IN" conditions of bounded length.
constexpr int cChildFilterBatchSize = 500;
// The parents' GUIDs in runs of at most cChildFilterBatchSize.
std::vector<std::vector<std::string>> ChildObjectGUIDRuns(const ZEN_ObjectList& AParentRecords);
// The same for a list of GUIDs.
std::vector<std::vector<std::string>> GUIDRuns(const std::vector<std::string>& AGUIDs);
// The strings from AStartIndex up to, not including, the smaller of AStartIndex + ACount
// and the count.
std::vector<std::string> StringsOf(const StringList& AStrings, int AStartIndex, int ACount);
std::vector<std::string> StringsOf(const StringList& AStrings);
std::vector<std::string> StringsOf(const TStringList& AStrings, int AStartIndex, int ACount);
std::vector<std::string> StringsOf(const TStringList& AStrings);


// Access-list checks. Each reports the first refusal into AResult and never sets Success
// on success.
// The caller holds every mode on every object of the list; an empty list passes.
bool ValidateACLList(TActionRequest& ARequest, TZEN_Class AObjectClass, const ZEN_ObjectList& AList,
                     TAccessControl_ModeSet Mode, ZEN_Result& AResult, bool AForceValidate);
// The same for one object in memory.
bool ValidateACL(TActionRequest& ARequest, TZEN_Class AObjectClass, ZEN_Object* AObject, TAccessControl_ModeSet Mode,
                 ZEN_Result& AResult, bool AForceValidate);
// The same for one stored object by GUID; a missing object passes, a failed read fails with
// the read's message.
bool ValidateACL(TActionRequest& ARequest, TZEN_Class AObjectClass, const std::string& AObjectID,
                 TAccessControl_ModeSet Mode, ZEN_Result& AResult, bool AForceValidate);

// Merges a client's list of child objects into the stored children.
class TObjectUpdateHelper : public TObject {
 public:
  TObjectUpdateHelper(TZEN_Class AClass, bool AEnableDelete);

  ZEN_ObjectList ToAdd{false};
  ZEN_ObjectList ToUpdate{false};
  ZEN_ObjectList Existing{true};
  TZEN_Class ObjectClass;
  bool EnableDelete;

  // Every stored child matching the filter into Existing; "Failed to retrieve " + plural
  // caption + "." on failure.
  bool RetrieveExistingObjects(TDataConnection_Abstract& AConnection, const TSqlCondition& AFilter,
                               ZEN_Result& AResult);
  // The stored child with that GUID among those not matched yet, or nullptr.
  ZEN_Object* FindExistingObject(std::string_view AGUID) const;
  // A matched stored child leaves Existing (and is freed) and AObject goes to ToUpdate;
  // otherwise AObject goes to ToAdd.
  void AddObject(ZEN_Object* AObject);
  // Adds, updates, then (with EnableDelete) deletes the unmatched stored children, through
  // the given connection and so in its open transaction.
  bool UpdateDataSource(TDataConnection_Abstract& AConnection, ZEN_Result& AResult);
};

}  // namespace quarn
