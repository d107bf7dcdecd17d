#include "domain/API_RequestHandlersExt.h"

#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/SystemExceptions.h"
#include "base/SystemExt.h"
#include "base/SystemLog.h"
#include "domain/API_RequestHandlers.h"
#include "domain/Components.h"
#include "domain/ConnectionManager.h"
#include "domain/FolderRequestHandlers.h"
#include "domain/ItemRequestHandlers.h"
#include "domain/ItemRevisionRequestHandlers.h"
#include "domain/LifeCycleRequestHandlers.h"
#include "domain/NamingSchemeRequestHandlers.h"
#include "domain/QuarnConfig.h"
#include "domain/WebMethodCommon.h"
#include "domain/zen_Manager.h"

namespace quarn {

namespace {

const void* Ptr(const void* AValue) { return AValue; }

// Every right a caller can hold on the server record.
constexpr int32_t cAllAccessRights = 2147483647;

}  // namespace

// ---------------------------------------------------------------------------------------
// Child objects.

bool ShouldReadChildObjects(TActionRequest& ARequest, const TChildObjectKind& AKind) {
  return ARequest.Options().ShouldIncludeChildObject(AKind.OptionName);
}

bool ReadChildObjectBatches(TActionRequest& ARequest, const ZEN_ObjectList& AParents, TZEN_Class AChildClass,
                            std::string_view AOwnerColumn, std::string_view AOrderColumn, ZEN_GetResult& AResult,
                            const TAttachChildren& AAttach) {
  return WithContext("_API_RequestHandlersExt.ReadChildObjectBatches",
                     {{"AParents", Ptr(&AParents)}, {"AChildClass", Ptr(AChildClass)}, {"AResult", Ptr(&AResult)}},
                     [&] {
                       if (AParents.Count() == 0) return true;
                       const TZEN_RequestHandlerClass handler = GetRequestHandlerByClass(AChildClass);
                       for (std::vector<std::string>& batch : ChildObjectGUIDRuns(AParents)) {
                         TSqlCondition filter = TSqlCondition::In(std::string(AOwnerColumn), std::move(batch));
                         if (!AOrderColumn.empty()) filter.OrderBy(std::string(AOrderColumn));
                         ZEN_ObjectList children(true);
                         ZEN_GetResult read;
                         handler->GetObjects(ARequest, filter, children, read, 0, 0);
                         if (!read.Success) {
                           AResult.SetError(read.Message, read.Failure);
                           return false;
                         }
                         AAttach(children);
                       }
                       return true;
                     });
}

bool AttachChildObjects(TActionRequest& ARequest, const ZEN_ObjectList& AParents, const TChildObjectKind& AKind,
                        ZEN_GetResult& AResult) {
  // Parents by GUID (upper case, so that the lookup ignores case).
  std::unordered_map<std::string, ZEN_Object*> parents;
  parents.reserve(static_cast<size_t>(AParents.Count()));
  for (ZEN_Object* parent : AParents) parents.emplace(UpperCase(parent->GUID), parent);
  return ReadChildObjectBatches(ARequest, AParents, AKind.ChildClass(), AKind.OwnerColumn, AKind.OrderColumn, AResult,
                                [&](ZEN_ObjectList& AChildren) {
                                  for (ZEN_Object*& child : AChildren) {
                                    if (!child) continue;
                                    const std::string* owner = AKind.OwnerOf(*child);
                                    if (!owner) continue;
                                    const auto found = parents.find(UpperCase(*owner));
                                    if (found == parents.end()) continue;
                                    if (AKind.Append(*found->second, child)) child = nullptr;
                                  }
                                });
}

bool AttachWantedChildObjects(TActionRequest& ARequest, const ZEN_ObjectList& AParents,
                              std::span<const TChildObjectKind> AKinds, ZEN_GetResult& AResult) {
  for (const TChildObjectKind& kind : AKinds)
    if (ShouldReadChildObjects(ARequest, kind) && !AttachChildObjects(ARequest, AParents, kind, AResult)) return false;
  return true;
}

void RecordsReadSince(const ZEN_ObjectList& AObjects, int AFirst, ZEN_ObjectList& ARecords) {
  for (int i = std::max(AFirst, 0); i < AObjects.Count(); ++i) ARecords.Add(AObjects.GetItems(i));
}

// ---------------------------------------------------------------------------------------
// Writes.

bool IndexChange(TActionRequest& ARequest, TActionKind AKind, const ZEN_Object* AObject, bool ADone) {
  if (!ADone) return false;
  switch (AKind) {
    case eAction_Add: AddSearchObject(ARequest, AObject); break;
    case eAction_Update: UpdateSearchObject2(ARequest, AObject); break;
    case eAction_Delete: DeleteSearchObject(ARequest, AObject); break;
    default: break;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Component records.

namespace {

std::mutex gvComponentRulesLock;
TComponentRecordRules gvComponentRules;

}  // namespace

void SetComponentRecordRules(const TComponentRecordRules& ARules) {
  std::lock_guard<std::mutex> lock(gvComponentRulesLock);
  gvComponentRules = ARules;
}

TComponentRecordRules ComponentRecordRules() {
  std::lock_guard<std::mutex> lock(gvComponentRulesLock);
  return gvComponentRules;
}

bool UpsertComponentRecord(TActionRequest& ARequest, ZEN_ItemRevision* ARevision, ZEN_Result& AResult) {
  const auto step = ComponentRecordRules().UpsertComponent;
  return step ? step(ARequest, ARevision, AResult) : true;
}

bool DeleteComponentRecord(TActionRequest& ARequest, ZEN_ItemRevision* ARevision, ZEN_Result& AResult) {
  const auto step = ComponentRecordRules().DeleteComponent;
  return step ? step(ARequest, ARevision, AResult) : true;
}

bool DeleteComponentRecords(TActionRequest& ARequest, const ZEN_ObjectList& ARevisions, ZEN_Result& AResult) {
  const auto step = ComponentRecordRules().DeleteComponents;
  return step ? step(ARequest, ARevisions, AResult) : true;
}

void SafeGetComponentImplementation(TActionRequest& ARequest, const std::string& AInputCursor,
                                    const std::string& AFilter, ZEN_ObjectList& AObjects,
                                    ZEN_GetResult& AMethodResult) {
  WithContext("_API_RequestHandlersExt.ZEN_Component.SafeGetImplementation",
              {{"ARequest", Ptr(&ARequest)}, {"AInputCursor", AInputCursor}, {"AFilter", AFilter}}, [&] {
                constexpr int32_t cPage = 500;
                GetImplementation(ZEN_Component::Descriptor(), ARequest, AInputCursor, AFilter, AObjects,
                                  AMethodResult, cPage);
                if (AMethodResult.Success || AFilter.find("GUID") == std::string::npos) return;
                AObjects.Clear();
                std::string cursor;
                // Each page moves the cursor on; a cursor that does not advance ends the walk.
                for (;;) {
                  ZEN_ObjectList revisions(true);
                  ZEN_GetResult read;
                  GetImplementation(ZEN_ItemRevision::Descriptor(), ARequest, cursor, AFilter, revisions, read, cPage);
                  if (!read.Success || revisions.Count() == 0) break;
                  for (ZEN_Object* object : revisions) {
                    auto* revision = dynamic_cast<ZEN_ItemRevision*>(object);
                    if (!revision) continue;
                    ZEN_EditResult upsert;
                    if (!UpsertComponentRecord(ARequest, revision, upsert))
                      Logger().Error("Failed to update component %s. %s", {revision->HRID, upsert.Message});
                  }
                  if (!read.MoreDataAvailable || read.OutputCursor == cursor) break;
                  cursor = read.OutputCursor;
                }
                GetImplementation(ZEN_Component::Descriptor(), ARequest, AInputCursor, AFilter, AObjects,
                                  AMethodResult, cPage);
              });
}

// ---------------------------------------------------------------------------------------
// Rights.

bool CheckAccountAdminRights(TActionRequest& ARequest, ZEN_Result& AResult) {
  // The server record and the reference data every organisation reads belong to the site:
  // an administrator of another organisation is refused as any other caller is.
  if (ARequest.IsSiteAdminUser()) {
    AResult.Success = true;
    return true;
  }
  SetResultError(AResult, std::string(cAccountAdminRequired));
  return false;
}

bool CheckReferenceDataChange(TActionRequest& ARequest, TActionKind AKind, TZEN_Class AClass,
                              bool AOperationAllowed, ZEN_Result& AResult) {
  const bool change = AKind == eAction_Add || AKind == eAction_Update || AKind == eAction_Delete;
  if (!change || !RowsChangedByAdministrators(AClass) || AOperationAllowed) return true;
  return CheckAccountAdminRights(ARequest, AResult);
}

// ---------------------------------------------------------------------------------------
// Owners of rows.

namespace {

bool CheckRowOwnersAt(TActionRequest& ARequest, const ZEN_Object& ARow, ZEN_Result& AResult, int ADepth) {
  if (ADepth > 3) {
    SetResultError(AResult, "Invalid or deleted " + ARow.Caption() + ".");
    return false;
  }
  std::span<const TRowOwner> owners = RowOwnersOf(ARow.ClassType());
  if (owners.empty()) owners = RowWriteOwnersOf(ARow.ClassType());
  // Of owners of several possible classes, the one whose class holds the GUID.
  const TRowOwner* anyParent = nullptr;
  bool anyParentHeld = false;
  for (const TRowOwner& owner : owners) {
    const TZEN_Class ownerClass = owner.OwnerClass();
    const std::string invalid = "Invalid or deleted " + ownerClass->Caption() + ".";
    const std::string guid = RowOwnerGUID(ARow, owner);
    if (owner.End == TOwnerEnd::AnyParent) {
      if (!anyParent) anyParent = &owner;
      // Known to be of another class: the next one is tried; held, or not known, it is
      // checked as a parent (a hidden one is then refused as a missing one).
      if (guid.empty() || ARequest.Connection().StoredRowExists(ownerClass, guid) == 0) continue;
      anyParentHeld = true;
    }
    if (guid.empty()) {
      if (owner.End == TOwnerEnd::Child) continue;
      SetResultError(AResult, invalid);
      return false;
    }
    // The read answers only an owner the caller may read.
    ZEN_Result lookup;
    const std::unique_ptr<ZEN_Object> stored =
        GetSingleObject(ARequest, ownerClass, TSqlCondition::Equal("GUID", guid), lookup);
    if (!stored) {
      // A child that this store does not hold (a link into another store) is no bar; one
      // that is here and hidden from the caller is refused as one that is not.
      if (owner.End == TOwnerEnd::Child && lookup.Message == invalid &&
          ARequest.Connection().StoredRowExists(ownerClass, guid) == 0)
        continue;
      // An owner that is not there is the record's fault; a read that failed keeps its kind
      // (the database unavailable, say).
      if (lookup.Message.empty() || lookup.Failure.Is(TStoreFailureKind::NotFound))
        SetResultError(AResult, lookup.Message.empty() ? invalid : lookup.Message);
      else
        AResult.SetError(lookup.Message, lookup.Failure);
      return false;
    }
    if (owner.End == TOwnerEnd::Child) continue;
    if (!ownerClass->SupportsACL()) {
      if (!CheckRowOwnersAt(ARequest, *stored, AResult, ADepth + 1)) return false;
      continue;
    }
    if (!ValidateACL(ARequest, ownerClass, stored.get(), TAccessControl_ModeSet{eAccessControlMode_Update}, AResult,
                     false))
      return false;
  }
  if (anyParent && !anyParentHeld) {
    SetResultError(AResult, "Invalid or deleted " + anyParent->OwnerClass()->Caption() + ".");
    return false;
  }
  AResult.Success = true;
  return true;
}

}  // namespace

bool CheckRowOwners(TActionRequest& ARequest, const ZEN_Object& ARow, ZEN_Result& AResult) {
  return CheckRowOwnersAt(ARequest, ARow, AResult, 0);
}

bool CheckRowOwnersOfChange(TActionRequest& ARequest, TActionKind AKind, const ZEN_Object* ARow,
                            const ZEN_Object* AStored, ZEN_Result& AResult) {
  // The local caller of "None" changes every owner's rows; an administrator of one
  // organisation has his owners checked, as everyone has (he administers his own
  // organisation's owners through the access control's IsObjectAdmin).
  if (AKind != eAction_Get && ARequest.AdministersEveryOrganisation()) return true;
  switch (AKind) {
    case eAction_Add: return !ARow || CheckRowOwners(ARequest, *ARow, AResult);
    case eAction_Update:
      return (!AStored || CheckRowOwners(ARequest, *AStored, AResult)) &&
             (!ARow || CheckRowOwners(ARequest, *ARow, AResult));
    case eAction_Delete: return !ARow || CheckRowOwners(ARequest, *(AStored ? AStored : ARow), AResult);
    default: return true;
  }
}

namespace {

// Rows with access lists of their own that still live inside another object: a revision in
// its item, an item in its folder, a folder in its parent (none for a root folder: these
// containers are held when named; the handlers' checks refuse a missing one first), and the
// moves of items and folders into another.
constexpr TRowOwner cRevisionItem[] = {{&ZEN_Item::Descriptor, "ItemGUID", TOwnerEnd::Parent}};
constexpr TRowOwner cItemFolder[] = {{&ZEN_Folder::Descriptor, "FolderGUID", TOwnerEnd::Parent}};
constexpr TRowOwner cParentFolder[] = {{&ZEN_Folder::Descriptor, "ParentFolderGUID", TOwnerEnd::Parent}};

std::span<const TRowOwner> ContainersOf(TZEN_Class AClass) {
  if (AClass == ZEN_ItemRevision::Descriptor()) return cRevisionItem;
  if (AClass == ZEN_Item::Descriptor() || AClass == ZEN_NonSharedItem::Descriptor() ||
      AClass == ZEN_MoveItem::Descriptor())
    return cItemFolder;
  if (AClass == ZEN_Folder::Descriptor() || AClass == ZEN_MoveFolder::Descriptor()) return cParentFolder;
  return {};
}

// Whether rows hang on objects of the class (it is an owner in the table, or a container).
bool OwnsRows(TZEN_Class AClass) {
  if (!AClass) return false;
  if (AClass == ZEN_Item::Descriptor() || AClass == ZEN_Folder::Descriptor()) return true;
  for (const TOwnedRows& owned : OwnedRowClasses())
    for (const TRowOwner& owner : owned.Owners)
      if (owner.OwnerClass() == AClass) return true;
  return false;
}

// Whether the child end of the row names a row of this store: the row names no store for
// it, or this server's own record. A store that cannot tell its own record (none stored yet)
// takes every store named as another server's.
bool IsChildInThisStore(const ZEN_Object& ARow, const TRowOwner& AChild) {
  const std::string store = RowOwnerStoreGUID(ARow, AChild);
  if (store.empty()) return true;
  const auto manager = std::dynamic_pointer_cast<TQuarnConnectionManager>(GetConnectionManager());
  if (!manager) return false;
  std::shared_ptr<const ZEN_Quarn> record = manager->GetQuarn();
  if (!record) record = manager->RefreshQuarn();
  return record && GuidsEqual(record->GUID, store);
}

// The child end by which the row links a row of this store to itself: it names the row that
// the parent end of the same class names (for an update, AStored, an end it sends none for
// is the stored one, and a row whose ends stay where they were is let be); nullptr for none.
const TRowOwner* SelfLinkedEnd(const ZEN_Object& ARow, const ZEN_Object* AStored, std::span<const TRowOwner> AOwners) {
  for (const TRowOwner& child : AOwners) {
    if (child.End != TOwnerEnd::Child) continue;
    for (const TRowOwner& parent : AOwners) {
      if (parent.End != TOwnerEnd::Parent || parent.OwnerClass() != child.OwnerClass()) continue;
      std::string childGUID = RowOwnerGUID(ARow, child), parentGUID = RowOwnerGUID(ARow, parent);
      if (AStored) {
        const std::string storedChild = RowOwnerGUID(*AStored, child), storedParent = RowOwnerGUID(*AStored, parent);
        if (childGUID.empty()) childGUID = storedChild;
        if (parentGUID.empty()) parentGUID = storedParent;
        if (childGUID == storedChild && parentGUID == storedParent) continue;
      }
      if (!childGUID.empty() && GuidsEqual(childGUID, parentGUID) && IsChildInThisStore(ARow, child)) return &child;
    }
  }
  return nullptr;
}

// Holds one owner's row (HoldStoredRow): 1, 0 for none, -1 with the failure in AResult.
int HoldOwner(TActionRequest& ARequest, TZEN_Class AClass, const std::string& AGUID, ZEN_Result& AResult) {
  ZEN_Result hold;
  const int held = ARequest.Connection().HoldStoredRow(AClass, AGUID, hold);
  if (held < 0) AResult.SetError(hold.Message, hold.Failure);
  return held;
}

}  // namespace

bool HoldRowOwners(TActionRequest& ARequest, const ZEN_Object& ARow, const ZEN_Object* AStored, ZEN_Result& AResult) {
  const auto refuse = [&](TZEN_Class (*AOwnerClass)()) {
    SetResultError(AResult, "Invalid or deleted " + AOwnerClass()->Caption() + ".");
    return false;
  };
  for (const TRowOwner& container : ContainersOf(ARow.ClassType())) {
    const std::string guid = RowOwnerGUID(ARow, container);
    if (guid.empty() || (AStored && guid == RowOwnerGUID(*AStored, container))) continue;
    const int held = HoldOwner(ARequest, container.OwnerClass(), guid, AResult);
    if (held < 0) return false;
    if (held == 0) return refuse(container.OwnerClass);
  }
  const std::span<const TRowOwner> owners = RowWriteOwnersOf(ARow.ClassType());
  if (owners.empty()) return true;
  // A link of a row to itself is no link: refused as a child that is not there.
  if (const TRowOwner* self = SelfLinkedEnd(ARow, AStored, owners)) return refuse(self->OwnerClass);
  const TRowOwner* anyParent = nullptr;
  bool anyParentHeld = false;
  for (const TRowOwner& owner : owners) {
    const std::string guid = RowOwnerGUID(ARow, owner);
    // An update that leaves the end where it was (or sends none) moves nothing; a child end
    // also moves when the store that holds it does.
    if (AStored && (guid.empty() || (guid == RowOwnerGUID(*AStored, owner) &&
                                     (owner.End != TOwnerEnd::Child ||
                                      SameText(RowOwnerStoreGUID(ARow, owner), RowOwnerStoreGUID(*AStored, owner))))))
      continue;
    const bool childHere = owner.End == TOwnerEnd::Child && IsChildInThisStore(ARow, owner);
    if (owner.End == TOwnerEnd::AnyParent) {
      if (!anyParent) anyParent = &owner;
      if (anyParentHeld || guid.empty()) continue;
    } else if (guid.empty()) {
      if (owner.End == TOwnerEnd::Child && !childHere) continue;
      return refuse(owner.OwnerClass);
    }
    const int held = HoldOwner(ARequest, owner.OwnerClass(), guid, AResult);
    if (held < 0) return false;
    switch (owner.End) {
      case TOwnerEnd::AnyParent: anyParentHeld = held > 0; break;
      // A child end that this store holds is held as well, so that its delete finds the row
      // that names it (and takes it along, or refuses). One in this store must be there, as a
      // parent must; one of another server's store is not looked for.
      case TOwnerEnd::Child:
        if (held == 0 && childHere) return refuse(owner.OwnerClass);
        break;
      case TOwnerEnd::Parent:
        if (held == 0) return refuse(owner.OwnerClass);
        break;
    }
  }
  if (anyParent && !anyParentHeld) return refuse(anyParent->OwnerClass);
  return true;
}

bool LockDeletedOwner(TActionRequest& ARequest, TZEN_Class AClass, const std::string& AGUID, ZEN_Result& AResult) {
  if (AGUID.empty() || !OwnsRows(AClass)) return true;
  ZEN_Result lock;
  if (ARequest.Connection().LockDeletedRow(AClass, AGUID, lock) >= 0) return true;
  AResult.SetError(lock.Message, lock.Failure);
  return false;
}

bool LockDeletedOwners(TActionRequest& ARequest, TZEN_Class AClass, const std::vector<std::string>& AGUIDs,
                       ZEN_Result& AResult) {
  if (AGUIDs.empty() || !OwnsRows(AClass)) return true;
  ZEN_Result lock;
  if (ARequest.Connection().LockDeletedRows(AClass, AGUIDs, lock) >= 0) return true;
  AResult.SetError(lock.Message, lock.Failure);
  return false;
}

bool AssertNoRevisionsLeft(TActionRequest& ARequest, const std::string& AItemGUID, ZEN_Result& AResult) {
  TDeletedOwnerReads owned(ARequest);
  const std::string busy = OwnerBusyMessage(ZEN_Item::Descriptor());
  if (AssertObjectNotExists(owned.Connection(), TSqlCondition::Equal("ItemGUID", AItemGUID).Limited(1),
                            ZEN_ItemRevision::Descriptor(), AResult, busy))
    return true;
  // A revision another call added meanwhile: the delete is undone and, outside a group, sent
  // again, as AssertNothingHangsOn does; it then takes the new revision along.
  if (AResult.Message == busy) AResult.SetError(busy, {TStoreFailureKind::Deadlock, {}});
  return false;
}

bool AssertNothingHangsOn(TActionRequest& ARequest, TZEN_Class AClass, const std::vector<std::string>& AGUIDs,
                          ZEN_Result& AResult) {
  if (!AClass || AGUIDs.empty() || !OwnsRows(AClass)) return true;
  // Every class whose rows name an owner of the class, by the column that names it: the
  // table of owners (each end), and the containers.
  std::vector<std::pair<TZEN_Class, std::string_view>> kinds;
  for (const TOwnedRows& owned : OwnedRowClasses())
    for (const TRowOwner& owner : owned.Owners)
      if (owner.OwnerClass() == AClass) kinds.emplace_back(owned.Rows(), owner.Column);
  for (TZEN_Class rows : {ZEN_ItemRevision::Descriptor(), ZEN_Item::Descriptor(), ZEN_Folder::Descriptor()})
    for (const TRowOwner& container : ContainersOf(rows))
      if (container.OwnerClass() == AClass) kinds.emplace_back(rows, container.Column);
  // A row found here was stored by another call's add into the owner while the delete ran
  // (the delete took along, or refused, every one there before): other calls are adding to
  // it, the refusal of an owner's delete that met open adds. On an engine whose delete takes
  // no lock ahead, adds that each hold the owner only for a moment never keep its bounded
  // wait waiting, and come here instead.
  const std::string busy = OwnerBusyMessage(AClass);
  TDeletedOwnerReads owned(ARequest);
  for (const auto& [rows, column] : kinds)
    for (const std::vector<std::string>& run : GUIDRuns(AGUIDs)) {
      if (AssertObjectNotExists(owned.Connection(), TSqlCondition::In(std::string(column), run).Limited(1), rows,
                                AResult, busy))
        continue;
      // The delete is undone and, outside a group, sent again: it then reads what was added.
      if (AResult.Message == busy) AResult.SetError(busy, {TStoreFailureKind::Deadlock, {}});
      return false;
    }
  return true;
}

bool DeleteAcquisitionPointers(TActionRequest& ARequest, const std::vector<std::string>& AGUIDs, ZEN_Result& AResult) {
  const TZEN_Class cls = ZEN_AcquisitionPointer::Descriptor();
  TDataConnection_Abstract& connection = ARequest.Connection();
  ZEN_ObjectList held(true);
  std::vector<std::string> unknown;
  for (const std::string& guid : AGUIDs) {
    if (guid.empty()) continue;
    const int stored = connection.StoredRowExists(cls, guid);
    if (stored > 0) {
      std::unique_ptr<ZEN_Object> pointer = cls->Create();
      pointer->GUID = guid;
      held.Add(pointer.release());
    } else if (stored < 0) {
      unknown.push_back(guid);
    }
  }
  // A connection that cannot tell what it holds: its own read.
  if (!unknown.empty() && !DeleteObjectChildren(ARequest, cls, TSqlCondition::In("GUID", unknown), AResult))
    return false;
  return DeleteObjectList(ARequest, cls, held, AResult);
}

namespace {

// The links of the filter with their parameters and acquisition pointers: the parameters
// and pointers first, then the links.
bool DeleteLinksWithParameters(TActionRequest& ARequest, TZEN_Class ALinkClass, TZEN_Class AParameterClass,
                               const char* AParameterColumn, const TSqlCondition& ALinks,
                               const std::string& AReadFailure, ZEN_Result& AResult) {
  ZEN_ObjectList links(true);
  ZEN_GetResult read;
  RetrieveOwnedObjects(ARequest, ALinks, ALinkClass, links, read);
  if (!read.Success) {
    AResult.SetError(AReadFailure + " " + read.Message, read.Failure);
    return false;
  }
  // Each link is locked before its rows are read: a parameter or pointer added to it
  // meanwhile is stored by now (and taken along), or waits and then finds the link gone.
  const std::vector<std::string> guids = GUIDsOf(links);
  if (!LockDeletedOwners(ARequest, ALinkClass, guids, AResult)) return false;
  for (const std::vector<std::string>& run : ChildObjectGUIDRuns(links))
    if (!DeleteObjectChildren(ARequest, AParameterClass, TSqlCondition::In(AParameterColumn, run), AResult))
      return false;
  if (links.Count() > 0 && !DeleteAcquisitionPointers(ARequest, guids, AResult)) return false;
  return DeleteObjectList(ARequest, ALinkClass, links, AResult) && AssertNothingHangsOn(ARequest, ALinkClass, guids, AResult);
}

}  // namespace

bool DeleteItemLinks(TActionRequest& ARequest, const TSqlCondition& ALinks, ZEN_Result& AResult) {
  return DeleteLinksWithParameters(ARequest, ZEN_ItemLink::Descriptor(), ZEN_ItemLinkParameter::Descriptor(),
                                   "ItemLinkGUID", ALinks, "Failed to retrieve item links.", AResult);
}

bool DeleteItemRevisionLinks(TActionRequest& ARequest, const TSqlCondition& ALinks, ZEN_Result& AResult) {
  return DeleteLinksWithParameters(ARequest, ZEN_ItemRevisionLink::Descriptor(),
                                   ZEN_ItemRevisionLinkParameter::Descriptor(), "ItemRevisionLinkGUID", ALinks,
                                   "Failed to retrieve item revision links.", AResult);
}

// ---------------------------------------------------------------------------------------
// The server record.

bool ZEN_QuarnRequestHandlerExt::CheckPermissions(ZEN_Object* AObject, ZEN_Result& AResult) {
  if (FRequestKind == eAction_Update) return CheckAccountAdminRights(FRequest, AResult);
  return inherited::CheckPermissions(AObject, AResult);
}

void ZEN_QuarnRequestHandlerExt::DoGetObjects(const TSqlCondition& AFilter, ZEN_ObjectList& AObjects,
                                              ZEN_GetResult& AMethodResult, int32_t AOffset, int32_t APageSize) {
  const int first = AObjects.Count();
  inherited::DoGetObjects(AFilter, AObjects, AMethodResult, AOffset, APageSize);
  if (!AMethodResult.Success) return;
  const int32_t rights = FRequest.IsSiteAdminUser() ? cAllAccessRights : 1;
  const std::string buildNumber = ZentakQuarnConfig().GetBuildNumber();
  for (int i = first; i < AObjects.Count(); ++i)
    if (auto* quarn = dynamic_cast<ZEN_Quarn*>(AObjects.GetItems(i))) {
      quarn->AccessRights = rights;
      quarn->DisplayVersion = buildNumber;
    }
}

bool ZEN_QuarnRequestHandlerExt::DoUpdateObject(ZEN_Object* AObject, ZEN_EditResult& AResult) {
  if (!inherited::DoUpdateObject(AObject, AResult)) return false;
  // The record is stored; a manager that cannot reload it keeps its copy until the next
  // refresh.
  try {
    GetQuarnConnectionManager()->RefreshQuarn();
  } catch (const std::exception& e) {
    Logger().Error(e, "Refresh quarn");
  }
  return true;
}

bool ZEN_QuarnRequestHandlerExt::Validate(ZEN_Object* AObject, ZEN_Result& AResult) {
  if (!inherited::Validate(AObject, AResult)) return false;
  auto* quarn = dynamic_cast<ZEN_Quarn*>(AObject);
  if (!quarn || (FRequestKind != eAction_Add && FRequestKind != eAction_Update)) return true;
  if (!AssertStringNotEmpty(quarn->HRID, AResult, "Invalid quarn HRID.")) return false;
  if (FRequestKind == eAction_Add) {
    if (!AssertObjectNotExists(FRequest.Connection(), "", ZEN_Quarn::Descriptor(), AResult,
                               "A quarn record already exists."))
      return false;
    quarn->VersionId = CurrentQuarnVersion();
  } else if (const auto* stored = dynamic_cast<const ZEN_Quarn*>(FExistingObject)) {
    quarn->VersionId = stored->VersionId;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Links.

namespace {

constexpr TChildObjectKind cItemRevisionLinkParameters[] = {
    ChildObjectKind<ZEN_ItemRevisionLink, ZEN_ItemRevisionLinkParameter, &ZEN_ItemRevisionLink::LinkParameters,
                    &ZEN_ItemRevisionLinkParameter::ItemRevisionLinkGUID>("ItemRevisionLinkParameters",
                                                                          "ItemRevisionLinkGUID")};
constexpr TChildObjectKind cItemLinkParameters[] = {
    ChildObjectKind<ZEN_ItemLink, ZEN_ItemLinkParameter, &ZEN_ItemLink::LinkParameters,
                    &ZEN_ItemLinkParameter::ItemLinkGUID>("ItemLinkParameters", "ItemLinkGUID")};
constexpr TChildObjectKind cLifeCycleStates[] = {
    ChildObjectKind<ZEN_LifeCycleStage, ZEN_LifeCycleState, &ZEN_LifeCycleStage::States,
                    &ZEN_LifeCycleState::LifeCycleStageGUID>("LifeCycleStates", "LifeCycleStageGUID",
                                                             "StateIndex")};
constexpr TChildObjectKind cDataFiles[] = {
    ChildObjectKind<ZEN_DataFolder, ZEN_DataFile, &ZEN_DataFolder::DataFiles, &ZEN_DataFile::DataFolderGUID>(
        "DataFiles", "DataFolderGUID")};
constexpr TChildObjectKind cDataSubFolders =
    ChildObjectKind<ZEN_DataFolder, ZEN_DataFolder, &ZEN_DataFolder::DataFolders,
                    &ZEN_DataFolder::ParentDataFolderGUID>("", "ParentDataFolderGUID");
constexpr TChildObjectKind cSharedDataSubFolders =
    ChildObjectKind<ZEN_DataFolder, ZEN_SharedDataFolder, &ZEN_DataFolder::DataFolders,
                    &ZEN_DataFolder::ParentDataFolderGUID>("", "ParentDataFolderGUID");

}  // namespace

bool ZEN_ItemRevisionLinkRequestHandlerExt::CommitChildren(ZEN_Object* AObject, ZEN_EditResult& AResult) {
  auto* link = dynamic_cast<ZEN_ItemRevisionLink*>(AObject);
  return link ? CommitItemRevisionLinkChildren(FRequest, FRequestKind == eAction_Add, *link, AResult) : true;
}

void ZEN_ItemRevisionLinkRequestHandlerExt::DoGetObjects(const TSqlCondition& AFilter, ZEN_ObjectList& AObjects,
                                                         ZEN_GetResult& AMethodResult, int32_t AOffset,
                                                         int32_t APageSize) {
  ReadWithChildren(FRequest, AObjects, AMethodResult, cItemRevisionLinkParameters, nullptr,
                   [&] { inherited::DoGetObjects(AFilter, AObjects, AMethodResult, AOffset, APageSize); });
}

bool ZEN_ItemLinkRequestHandlerExt::CommitChildren(ZEN_Object* AObject, ZEN_EditResult& AResult) {
  auto* link = dynamic_cast<ZEN_ItemLink*>(AObject);
  return link ? CommitItemLinkChildren(FRequest, FRequestKind == eAction_Add, *link, AResult) : true;
}

bool ZEN_ItemLinkRequestHandlerExt::DeleteChildren(ZEN_Object* AObject, ZEN_EditResult& AResult) {
  return DeleteObjectChildren(FRequest, ZEN_ItemLinkParameter::Descriptor(),
                              TSqlCondition::Equal("ItemLinkGUID", AObject->GUID), AResult) &&
         DeleteAcquisitionPointers(FRequest, {AObject->GUID}, AResult);
}

void ZEN_ItemLinkRequestHandlerExt::DoGetObjects(const TSqlCondition& AFilter, ZEN_ObjectList& AObjects,
                                                 ZEN_GetResult& AMethodResult, int32_t AOffset, int32_t APageSize) {
  ReadWithChildren(FRequest, AObjects, AMethodResult, cItemLinkParameters, nullptr,
                   [&] { inherited::DoGetObjects(AFilter, AObjects, AMethodResult, AOffset, APageSize); });
}

// ---------------------------------------------------------------------------------------
// Lifecycle stages and data folders.

void ZEN_LifeCycleStageRequestHandlerExt::DoGetObjects(const TSqlCondition& AFilter, ZEN_ObjectList& AObjects,
                                                       ZEN_GetResult& AMethodResult, int32_t AOffset,
                                                       int32_t APageSize) {
  ReadWithChildren(FRequest, AObjects, AMethodResult, cLifeCycleStates, nullptr,
                   [&] { inherited::DoGetObjects(AFilter, AObjects, AMethodResult, AOffset, APageSize); });
}

void ZEN_DataFolderRequestHandlerExt::DoGetObjects(const TSqlCondition& AFilter, ZEN_ObjectList& AObjects,
                                                   ZEN_GetResult& AMethodResult, int32_t AOffset, int32_t APageSize) {
  ReadWithChildren(FRequest, AObjects, AMethodResult, cDataFiles, &cDataSubFolders,
                   [&] { inherited::DoGetObjects(AFilter, AObjects, AMethodResult, AOffset, APageSize); });
}

void ZEN_SharedDataFolderRequestHandlerExt::DoGetObjects(const TSqlCondition& AFilter, ZEN_ObjectList& AObjects,
                                                         ZEN_GetResult& AMethodResult, int32_t AOffset,
                                                         int32_t APageSize) {
  ReadWithChildren(FRequest, AObjects, AMethodResult, cDataFiles, &cSharedDataSubFolders,
                   [&] { inherited::DoGetObjects(AFilter, AObjects, AMethodResult, AOffset, APageSize); });
}

// ---------------------------------------------------------------------------------------
// Registration.

std::span<const TZEN_RequestHandlerClass> ExtRequestHandlerClasses() {
  static const std::vector<TZEN_RequestHandlerClass> classes = {
      ZEN_QuarnRequestHandlerExt::ClassInfo(),
      ZEN_ItemRevisionLinkRequestHandlerExt::ClassInfo(),
      ZEN_ItemLinkRequestHandlerExt::ClassInfo(),
      ZEN_OperationRequestHandlerExt::ClassInfo(),
      ZEN_FolderRequestHandlerExt::ClassInfo(),
      ZEN_ItemRequestHandlerExt::ClassInfo(),
      ZEN_ItemRevisionRequestHandlerExt::ClassInfo(),
      ZEN_LifeCycleStageRequestHandlerExt::ClassInfo(),
      ZEN_LifeCycleStateTransitionRequestHandlerExt::ClassInfo(),
      ZEN_LifeCycleDefinitionRequestHandlerExt::ClassInfo(),
      ZEN_LifeCycleStateChangeRequestHandlerExt::ClassInfo(),
      ZEN_RevisionNamingSchemeRequestHandlerExt::ClassInfo(),
      ZEN_DataFolderRequestHandlerExt::ClassInfo(),
      ZEN_DataFileRequestHandlerExt::ClassInfo(),
      ZEN_ItemRevisionParameterRequestHandlerExt::ClassInfo(),
      ZEN_MoveFolderRequestHandlerExt::ClassInfo(),
      ZEN_MoveItemRequestHandlerExt::ClassInfo(),
      ZEN_ItemInfoRequestHandlerEx::ClassInfo(),
      ZEN_ContentTypeRequestHandlerExt::ClassInfo(),
      ZEN_SharedDataFolderRequestHandlerExt::ClassInfo(),
      ZEN_NonSharedRequestHandlerExt::ClassInfo(),
  };
  return classes;
}

void RegisterExtRequestHandlers(TRequestHandlerManager& AManager) {
  WithContext("_API_RequestHandlersExt.RegisterExtRequestHandlers", [&] {
    for (TZEN_RequestHandlerClass handler : ExtRequestHandlerClasses()) AManager.AddRequestHandler(handler);
    InstallComponentRecordRules();
  });
}

void RegisterExtRequestHandlers() { RegisterExtRequestHandlers(GetRequestHandlerManager()); }

}  // namespace quarn
