#include "domain/ItemRevisionRequestHandlers.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "base/CommonUtils.h"
#include "base/SystemExceptions.h"
#include "base/SystemExt.h"
#include "base/SystemLog.h"
#include "data/UniqueKeys.h"
#include "domain/API_RequestHandlersExt.h"
#include "domain/WebMethodCommon.h"

namespace quarn {

namespace {

constexpr TChildObjectKind cItemRevisionChildren[] = {
    ChildObjectKind<ZEN_ItemRevision, ZEN_LifeCycleStateChange, &ZEN_ItemRevision::StateChanges,
                    &ZEN_LifeCycleStateChange::ItemRevisionGUID>("LifeCycleStateChanges", "ItemRevisionGUID"),
    ChildObjectKind<ZEN_ItemRevision, ZEN_ItemRevisionParameter, &ZEN_ItemRevision::RevisionParameters,
                    &ZEN_ItemRevisionParameter::ItemRevisionGUID>("ItemRevisionParameters", "ItemRevisionGUID"),
};

// The item goes with its last revision: its links (with their parameters and acquisition
// pointers, whoever may read their other end), its own acquisition pointer, then the item.
bool DeleteItemOfLastRevision(TActionRequest& ARequest, ZEN_Item& AItem, ZEN_Result& AResult) {
  const std::string& guid = AItem.GUID;
  return AssertNoRevisionsLeft(ARequest, guid, AResult) &&
         DeleteItemLinks(ARequest, TSqlCondition::Equal("ParentItemGUID", guid) || TSqlCondition::Equal("ChildItemGUID", guid),
                         AResult) &&
         DeleteAcquisitionPointers(ARequest, {guid}, AResult) && DeleteSingleObject(ARequest, &AItem, AResult) &&
         AssertNothingHangsOn(ARequest, ZEN_Item::Descriptor(), {guid}, AResult);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Checks.

bool AssertCanDeleteItemRevision(TActionRequest& ARequest, const std::string& ARevisionGUID, ZEN_Result& AResult) {
  // Every link counts, also one whose parent the caller cannot see: the revision is not
  // deleted from under it.
  TDeletedOwnerReads owned(ARequest);
  return AssertObjectNotExists(owned.Connection(), TSqlCondition::Equal("ChildItemRevisionGUID", ARevisionGUID).Limited(1),
                               ZEN_ItemRevisionLink::Descriptor(), AResult,
                               "Item revision is referenced by parent item revisions. Please delete them first.");
}

bool ItemHasOnlyOneRevision(TDataConnection_Abstract& AConnection, const std::string& AItemGUID,
                            const std::string& AExcludedRevisionGUID, ZEN_Result& AResult) {
  ZEN_ObjectList others(true);
  ZEN_GetResult read;
  AConnection.GetObjects(TSqlCondition::Equal("ItemGUID", AItemGUID) && TSqlCondition::NotEqual("GUID", AExcludedRevisionGUID),
                         ZEN_ItemRevision::Descriptor(), others, read, 0, 1);
  AResult.Success = read.Success;
  AResult.Message = read.Message;
  AResult.Failure = read.Failure;
  return others.Count() == 0;
}

bool InitializeSentItemRevision(TActionRequest& ARequest, const ZEN_Item& AItem, ZEN_ItemRevision& ARevision,
                                bool AItemIsNew, ZEN_Result& AResult) {
  // The state and release date sent give way to the initial state and no release date.
  return InitializeNewItemRevision(ARequest, AItem, ARevision, AItemIsNew, AResult);
}

bool DeleteRevisionDataRecords(TActionRequest& ARequest, const TSqlCondition& AOwnerFilter, ZEN_ObjectList& ADataFiles,
                               ZEN_Result& AResult) {
  ZEN_GetResult read;
  RetrieveOwnedObjects(ARequest, AOwnerFilter, ZEN_DataFile::Descriptor(), ADataFiles, read);
  if (!read.Success) {
    AResult.SetError("Failed to retrieve " + ZEN_DataFile::Descriptor()->PluralCaption() + ". " + read.Message,
                     read.Failure);
    return false;
  }
  // The files before the folders that hold them; a folder's access list (one given to the
  // revision's folders with the revision's) goes with it.
  return DeleteObjectList(ARequest, ZEN_DataFile::Descriptor(), ADataFiles, AResult) &&
         DeleteObjectChildrenWithAccessLists(ARequest, ZEN_DataFolder::Descriptor(), AOwnerFilter, AResult);
}

bool DeleteItemRevisionRows(TActionRequest& ARequest, const std::vector<std::string>& ARevisionGUIDs,
                            ZEN_ObjectList& ADataFiles, ZEN_Result& AResult) {
  for (const std::vector<std::string>& run : GUIDRuns(ARevisionGUIDs)) {
    const auto among = [&](const char* AColumn) { return TSqlCondition::In(AColumn, run); };
    if (!DeleteObjectChildren(ARequest, ZEN_ItemRevisionParameter::Descriptor(), among("ItemRevisionGUID"), AResult) ||
        !DeleteItemRevisionLinks(ARequest, among("ParentItemRevisionGUID"), AResult) ||
        !DeleteObjectChildren(ARequest, ZEN_LifeCycleStateChange::Descriptor(), among("ItemRevisionGUID"), AResult) ||
        !DeleteAcquisitionPointers(ARequest, run, AResult) ||
        !DeleteRevisionDataRecords(ARequest, among("OwnerGUID"), ADataFiles, AResult))
      return false;
  }
  AResult.Success = true;
  return true;
}

// ---------------------------------------------------------------------------------------
// The handler.

bool ZEN_ItemRevisionRequestHandlerExt::DoAddObject(ZEN_Object* AObject, ZEN_EditResult& AResult) {
  if (inherited::DoAddObject(AObject, AResult)) return true;
  if (auto* revision = dynamic_cast<ZEN_ItemRevision*>(AObject);
      revision && SameText(RefusedUniqueKey(AResult), std::string(cUniqueKey_RevisionHRID))) {
    AResult.SetError(RevisionHRIDRefusal(FRequest.Connection(), FItemHRID, revision->ItemGUID, revision->RevisionId, false));
    return false;
  }
  AnswerRefusedDuplicate(AResult, cUniqueKey_RevisionId,
                         Format("Duplicate revision ID for item revision of %s.", FItemHRID));
  return false;
}

bool ZEN_ItemRevisionRequestHandlerExt::DoUpdateObject(ZEN_Object* AObject, ZEN_EditResult& AResult) {
  if (inherited::DoUpdateObject(AObject, AResult)) return true;
  if (FItemHRID.empty() && RefusedUniqueKey(AResult).size() > 0) {
    auto* revision = dynamic_cast<ZEN_ItemRevision*>(AObject);
    ZEN_Result read;
    const std::unique_ptr<ZEN_Object> item =
        revision ? GetSingleObject(FRequest, ZEN_Item::Descriptor(),
                                   TSqlCondition::Equal("GUID", revision->ItemGUID), read)
                 : nullptr;
    if (item) FItemHRID = item->HRID;
  }
  AnswerRefusedDuplicate(AResult, cUniqueKey_RevisionId,
                         Format("Duplicate revision ID for item revision of %s.", FItemHRID));
  return false;
}

bool ZEN_ItemRevisionRequestHandlerExt::Validate(ZEN_Object* AObject, ZEN_Result& AResult) {
  if (!inherited::Validate(AObject, AResult)) return false;
  auto* revision = dynamic_cast<ZEN_ItemRevision*>(AObject);
  if (!revision) return true;
  TDataConnection_Abstract& connection = FRequest.Connection();
  switch (FRequestKind) {
    case eAction_Add: {
      if (!AssertStringNotEmpty(revision->ItemGUID, AResult, "Invalid item.")) return false;
      const std::unique_ptr<ZEN_Object> item = GetSingleObject(
          FRequest, ZEN_Item::Descriptor(), TSqlCondition::Equal("GUID", revision->ItemGUID), AResult);
      if (!item) return false;
      FItemHRID = item->HRID;
      return InitializeSentItemRevision(FRequest, static_cast<const ZEN_Item&>(*item), *revision, false, AResult);
    }
    case eAction_Update: {
      if (!ValidateItemRevision(connection, *revision, AResult, false)) return false;
      // An update never moves the revision nor releases it: its state and release date are
      // the release's to write. The stored state replaces whatever state was sent (the
      // update goes on, and fails below when that state is not the initial one); another
      // release date is refused.
      if (const auto* stored = dynamic_cast<const ZEN_ItemRevision*>(FExistingObject)) {
        if (!AssertServerDateKept(*revision, "ReleaseDate", revision->ReleaseDate, stored->ReleaseDate, AResult))
          return false;
        revision->LifeCycleStateGUID = stored->LifeCycleStateGUID;
        revision->ReleaseDate = stored->ReleaseDate;
      }
      ZEN_Result read;
      const std::unique_ptr<ZEN_Object> state =
          GetSingleObject(FRequest, ZEN_LifeCycleState::Descriptor(),
                          TSqlCondition::Equal("GUID", revision->LifeCycleStateGUID), read);
      if (!state) {
        SetResultError(AResult, "Failed to find lifecycle state for item revision.");
        return false;
      }
      if (!static_cast<const ZEN_LifeCycleState&>(*state).IsInitialState) {
        SetResultError(AResult, std::string(cItemRevisionReleased));
        return false;
      }
      return true;
    }
    case eAction_Delete: return AssertCanDeleteItemRevision(FRequest, revision->GUID, AResult);
    default: return true;
  }
}

bool ZEN_ItemRevisionRequestHandlerExt::CommitChildren(ZEN_Object* AObject, ZEN_EditResult& AResult) {
  auto* revision = dynamic_cast<ZEN_ItemRevision*>(AObject);
  if (!revision) return true;
  if (!CommitItemRevisionChildren(FRequest, FRequestKind == eAction_Add, *revision, AResult)) return false;
  // The component record is written in the update's transaction: a failed upsert leaves the
  // revision as it was.
  return FRequestKind != eAction_Update || UpsertComponentRecord(FRequest, revision, AResult);
}

void ZEN_ItemRevisionRequestHandlerExt::DoGetObjects(const TSqlCondition& AFilter, ZEN_ObjectList& AObjects,
                                                     ZEN_GetResult& AMethodResult, int32_t AOffset,
                                                     int32_t APageSize) {
  ReadWithChildren(FRequest, AObjects, AMethodResult, cItemRevisionChildren, nullptr,
                   [&] { inherited::DoGetObjects(AFilter, AObjects, AMethodResult, AOffset, APageSize); });
}

bool ZEN_ItemRevisionRequestHandlerExt::DoDeleteObject(ZEN_Object* AObject, ZEN_EditResult& AResult) {
  auto* revision = dynamic_cast<ZEN_ItemRevision*>(AObject);
  if (!revision) return inherited::DoDeleteObject(AObject, AResult);
  bool lastRevision = false;
  {
    // Every revision of the item counts, also one the caller cannot see: the item stays with it.
    TDeletedOwnerReads owned(FRequest);
    lastRevision = ItemHasOnlyOneRevision(owned.Connection(), revision->ItemGUID, revision->GUID, AResult);
  }
  if (!AResult.Success) return false;
  std::unique_ptr<ZEN_Object> item;
  if (lastRevision) {
    item = GetSingleObject(FRequest, ZEN_Item::Descriptor(), TSqlCondition::Equal("GUID", revision->ItemGUID),
                           AResult);
    if (!item || !ValidateACL(FRequest, ZEN_Item::Descriptor(), item.get(), {eAccessControlMode_Delete}, AResult, false))
      return false;
  }
  const std::string& guid = revision->GUID;
  const bool released = !IsZeroDateTime(revision->ReleaseDate);
  ZEN_ObjectList dataFiles(true);
  // What hangs on the revision first, then the revision, then its item when it was the last.
  const bool done =
      RunInRequestTransaction(FRequest, AResult, "ZEN_ItemRevisionRequestHandlerExt.DoDeleteObject", [&] {
        // The item of its last revision first, then the revision (see LockDeletedOwner); a
        // link to it added meanwhile is stored by then, and refuses the delete as one before.
        return (!item || LockDeletedOwner(FRequest, ZEN_Item::Descriptor(), item->GUID, AResult)) &&
               LockDeletedOwner(FRequest, ZEN_ItemRevision::Descriptor(), guid, AResult) &&
               AssertCanDeleteItemRevision(FRequest, guid, AResult) &&
               DeleteItemRevisionRows(FRequest, {guid}, dataFiles, AResult) &&
               (!released || DeleteComponentRecord(FRequest, revision, AResult)) &&
               DeleteSingleObject(FRequest, revision, AResult) &&
               AssertNothingHangsOn(FRequest, ZEN_ItemRevision::Descriptor(), {guid}, AResult) &&
               (!item || DeleteItemOfLastRevision(FRequest, static_cast<ZEN_Item&>(*item), AResult));
      });
  if (!done) return false;
  // The index follows what is stored: it lets go of the documents once the delete is
  // committed.
  for (const ZEN_Object* dataFile : dataFiles) DeleteSearchObject(FRequest, dataFile);
  DeleteSearchObject(FRequest, revision);
  if (item) DeleteSearchObject(FRequest, item.get());
  DeleteItemRevisionFiles(FRequest, *revision);
  DeleteDataFileImages(FRequest, dataFiles);
  AResult.Success = true;
  return true;
}

}  // namespace quarn
