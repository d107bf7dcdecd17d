#include "domain/zen_Requests.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/CommonUtils.h"
#include "base/SystemExceptions.h"
#include "base/SystemExt.h"
#include "base/SystemLog.h"
#include "data/API_ObjectAdapters.h"
#include "domain/API_RequestHandlersExt.h"
#include "domain/OperationRights.h"
#include "domain/RequestsInternal.h"
#include "domain/zen_Manager.h"

namespace quarn {

namespace {

// Who made an object and when are the stored ones whatever an update sent in them: a client
// that echoes another value (a copy of another object, a clock of its own) is not refused.
void KeepCreationStamps(const ZEN_Object& AStored, ZEN_Object& AUpdate) {
  AUpdate.CreatedAt = AStored.CreatedAt;
  AUpdate.CreatedByGUID = AStored.CreatedByGUID;
}

}  // namespace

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
                           // stored stamps replace whatever it sent, and the update goes on.
                           // Who changed it last and when is this update's own stamp, whatever
                           // the client read before (a retry after a deadlock comes here again
                           // with it).
                           if (FExistingObject) KeepCreationStamps(*FExistingObject, *AObject);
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
          // The owners the row names are there, and stay until this transaction ends; an owner
          // being deleted is locked before its children are read (HoldRowOwners).
          switch (FRequestKind) {
            case eAction_Add:
              return HoldRowOwners(FRequest, *AObject, nullptr, AResult) && AddSingleObject(FRequest, AObject, AResult) &&
                     CommitChildren(AObject, AResult);
            case eAction_Update:
              return (!FExistingObject || HoldRowOwners(FRequest, *AObject, FExistingObject, AResult)) &&
                     UpdateSingleObject(FRequest, AObject, AResult) &&
                     CommitChildren(AObject, AResult);
            default:
              // The children first, while their owner is there, then the owner, in one
              // transaction.
              return LockDeletedOwner(FRequest, APIClass(), AObject->GUID, AResult) &&
                     DeleteChildren(AObject, AResult) && DeleteSingleObject(FRequest, AObject, AResult) &&
                     AssertNothingHangsOn(FRequest, APIClass(), {AObject->GUID}, AResult);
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
                  // A page's rows mostly name the same few users: a text already added as it
                  // stands is not looked up in the list again.
                  std::unordered_set<std::string_view> added;
                  auto addUser = [&](const std::string& AUser) {
                    if (!AUser.empty() && added.insert(AUser).second) users->Add(AUser);
                  };
                  for (const ZEN_Object* o : AObjects) {
                    addUser(o->LastModifiedByGUID);
                    addUser(o->CreatedByGUID);
                  }
                  if (users->Count() == 0) return;
                  TStringList names(true);  // the provider may attach a copy of each user
                  FRequest.AccessControl().GetFullNamesForUsers(*users, names);
                  // Each user's name is looked up once per text.
                  std::unordered_map<std::string_view, std::string> found;
                  auto nameOf = [&](const std::string& AUser) -> std::string {
                    if (AUser.empty()) return {};
                    auto at = found.find(AUser);
                    if (at == found.end()) at = found.emplace(AUser, names.Values(AUser)).first;
                    return at->second;
                  };
                  for (ZEN_Object* o : AObjects) {
                    o->LastModifiedByName = nameOf(o->LastModifiedByGUID);
                    o->CreatedByName = nameOf(o->CreatedByGUID);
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
        // owner (PreprocessObject put the stored one back in its place).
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
        // A member that the update does not write (the HRID of an item or a revision) is
        // refused when the client changes it: never success without the change. The creation
        // stamps are not among them: they were set back to the stored ones. A move changes
        // the parent alone and keeps the rest as stored by design, whatever else its request
        // carries.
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

}  // namespace quarn
