/*
 * Applies the rules for items when they are added, updated, read, deleted and moved, by extending
 * the steps of the inherited request handlers. Validation looks for faults first and gives them
 * readable messages; the unique indexes still decide at the write, and their refusals are turned
 * into the same kind of message. A delete collects and checks the revisions before its
 * transaction, locks and checks again inside it, and touches the search index and stored files
 * only after the commit. The steps share the request with its connection and options, and some of
 * them change those options for the reads that follow.
 */
#include "domain/ItemRequestHandlers.h"

#include <unordered_map>

#include "base/SystemExceptions.h"
#include "base/SystemExt.h"
#include "base/SystemLog.h"
#include "data/UniqueKeys.h"
#include "domain/API_RequestHandlers.h"
#include "domain/API_RequestHandlersExt.h"
#include "domain/ItemRevisionRequestHandlers.h"
#include "domain/WebMethodCommon.h"

namespace quarn {

namespace {

// Brings pointers of different classes to one type, so that the context of a call records the
// address of an object and not its content.
const void* Ptr(const void* AValue) { return AValue; }

// The child name a read has to ask for before the revisions of its items are fetched.
constexpr std::string_view cItemRevisionsOption = "ItemRevisions";
// Joined to cOption_Include it forms the option that makes a definition come with its content type
// links.
constexpr std::string_view cContentTypeLinksOption = "ContentTypeLinks";

// The links of an item: it is their parent or their child.
TSqlCondition ItemLinksFilter(const std::string& AItemGUID) {
  // Both sides count, so a delete with this filter also removes links in which the item is only
  // the child.
  return TSqlCondition::Equal("ParentItemGUID", AItemGUID) || TSqlCondition::Equal("ChildItemGUID", AItemGUID);
}

// A connection read of every row; false with AFailure + " " + the read's message.
bool ReadAll(TDataConnection_Abstract& AConnection, const TSqlCondition& AFilter, TZEN_Class AClass,
             ZEN_ObjectList& AObjects, ZEN_Result& AResult, const std::string& AFailure) {
  // The read has a result of its own: on success AResult is left as it was, and the caller still
  // has to set its Success.
  ZEN_GetResult read;
  AConnection.GetObjects(AFilter, AClass, AObjects, read, 0, cUnlimitedPageSize);
  if (read.Success) return true;
  // Hands on the kind of failure with the new text, so that the caller's answer does not lose it.
  AResult.SetError(AFailure + " " + read.Message, read.Failure);
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Checks.

bool ValidateItem(TDataConnection_Abstract& AConnection, ZEN_Item& AItem, bool ACheckDuplicate,
                  ZEN_Result& AResult, const ZEN_Item* AStored) {
  // The checks run in the order written and the first failure ends them, so AResult carries one
  // message. AStored is the item as it stands in the database, or null when there is none to
  // compare with; its HRID goes into the HRID check.
  return WithContext("_WebMethodCommon.ValidateItem",
                     {{"AItem", Ptr(&AItem)}, {"ACheckDuplicate", ACheckDuplicate}, {"AResult", Ptr(&AResult)}}, [&] {
                       if (!AssertValidID(AItem.HRID, AResult, "Invalid item HRID.", true, true,
                                         AStored ? &AStored->HRID : nullptr) ||
                           !AssertObjectExists(AConnection, AItem.FolderGUID, ZEN_Folder::Descriptor(), AResult,
                                               "Invalid folder for item.") ||
                           !AssertObjectExists(AConnection, AItem.ContentTypeGUID, ZEN_ContentType::Descriptor(),
                                               AResult, "Invalid content type for item.") ||
                           !AssertObjectExists(AConnection, AItem.LifeCycleDefinitionGUID,
                                               ZEN_LifeCycleDefinition::Descriptor(), AResult,
                                               "Invalid lifecycle definition for item.") ||
                           !AssertObjectExists(AConnection, AItem.RevisionNamingSchemeGUID,
                                               ZEN_RevisionNamingScheme::Descriptor(), AResult,
                                               "Invalid revision naming scheme for item."))
                         return false;
                       // Meant for adds: an update that keeps its HRID would find its own row and
                       // be refused. This check only gives an early message, since another request
                       // can still take the HRID before the write; the unique index then refuses
                       // it.
                       if (ACheckDuplicate &&
                           AConnection.IsItemExists(TSqlCondition::Equal("HRID", AItem.HRID))) {
                         SetResultError(AResult, "Duplicate item HRID: " + AItem.HRID + ".");
                         return false;
                       }
                       AResult.Success = true;
                       return true;
                     });
}

bool ValidateItemMove(TDataConnection_Abstract& AConnection, const ZEN_MoveItem& AMoveItem, ZEN_Result& AResult) {
  return AssertObjectExists(AConnection, AMoveItem.FolderGUID, ZEN_Folder::Descriptor(), AResult,
                            "Invalid folder for item.");
}

// Fills ARevisions with every revision of the item and AItemLinks, unless it is null, with the
// links on either side. State changes are not returned, only whether there is one. On a false
// answer the lists may be partly filled and must not be used.
bool RetrieveRevisionsAndStateChanges(TDataConnection_Abstract& AConnection, const ZEN_Item& AItem,
                                      ZEN_ObjectList& ARevisions, ZEN_ObjectList* AItemLinks,
                                      bool& AHasStateChanges, ZEN_Result& AResult) {
  return WithContext(
      "_WebMethodCommon.RetrieveRevisionsAndStateChanges", {{"AItem", Ptr(&AItem)}, {"AResult", Ptr(&AResult)}}, [&] {
        // Set before the first read, so a failure does not leave the caller's old value standing.
        AHasStateChanges = false;
        if (!ReadAll(AConnection, TSqlCondition::Equal("ItemGUID", AItem.GUID),
                     ZEN_ItemRevision::Descriptor(), ARevisions, AResult, "Failed to retrieve item revisions."))
          return false;
        // In runs of bounded length: an engine bounds the values of one IN list (an item may
        // have more revisions than that).
        for (const std::vector<std::string>& run : ChildObjectGUIDRuns(ARevisions)) {
          ZEN_ObjectList changes(true);
          ZEN_GetResult read;
          // One row per run is enough to know. With three runs and a state change in the second,
          // the third is never read.
          AConnection.GetObjects(TSqlCondition::In("ItemRevisionGUID", run).Limited(1),
                                 ZEN_LifeCycleStateChange::Descriptor(), changes, read, 0, cUnlimitedPageSize);
          if (!read.Success) {
            AResult.SetError("Failed to retrieve state changes. " + read.Message, read.Failure);
            return false;
          }
          if (changes.Count() > 0) {
            AHasStateChanges = true;
            break;
          }
        }
        if (AItemLinks && !ReadAll(AConnection, ItemLinksFilter(AItem.GUID), ZEN_ItemLink::Descriptor(),
                                   *AItemLinks, AResult, "Failed to retrieve item links."))
          return false;
        // Needed here because ReadAll reports only failures in AResult.
        AResult.Success = true;
        return true;
      });
}

// ---------------------------------------------------------------------------------------
// Items.

bool ZEN_ItemRequestHandlerExt::ValidateByContentType(const ZEN_Item& AItem, TZEN_Class AClass, ZEN_Result& AResult) {
  // Checks the item's content type against one of its two definitions; a class other than these
  // two passes without a read. The definition is fetched with its links, and only one that is
  // controlled per content type can refuse the item.
  std::string guid, caption;
  if (AClass == ZEN_LifeCycleDefinition::Descriptor()) {
    guid = AItem.LifeCycleDefinitionGUID;
    caption = "Lifecycle Definition";
  } else if (AClass == ZEN_RevisionNamingScheme::Descriptor()) {
    guid = AItem.RevisionNamingSchemeGUID;
    caption = "Revision Naming Scheme";
  } else {
    return true;
  }
  // Must be set before the read, which takes its options from the same request. It is not taken
  // back afterwards, so later reads of this request see it as well.
  FRequest.Options().AddOption(std::string(cOption_Include) + std::string(cContentTypeLinksOption), "true");
  ZEN_ObjectList found(true);
  ZEN_GetResult read;
  GetRequestHandlerByClass(AClass)->GetObjects(FRequest, TSqlCondition::Equal("GUID", guid), found, read, 0, 0);
  if (!read.Success) {
    AResult.SetError(read.Message, read.Failure);
    return false;
  }
  // Nothing found is refused here, so the access to the first object below has an object to work
  // on.
  if (found.Count() != 1) {
    SetResultError(AResult, "Failed to find " + caption + " for item.");
    return false;
  }
  const ZEN_Object* definition = found.GetItems(0);
  const ZEN_ContentTypeLinkList* links = nullptr;
  bool controlled = false;
  // The two classes each have their own control flag and link list, hence a cast for each. The
  // pointer to the links leads into the object held by the found list, which therefore has to stay
  // until the links have been compared.
  if (const auto* lifeCycle = dynamic_cast<const ZEN_LifeCycleDefinition*>(definition)) {
    controlled = lifeCycle->ControlPerContentType;
    links = &lifeCycle->ContentTypeLinks;
  } else if (const auto* scheme = dynamic_cast<const ZEN_RevisionNamingScheme*>(definition)) {
    controlled = scheme->ControlPerContentType;
    links = &scheme->ContentTypeLinks;
  }
  // A definition without control accepts every content type. With control on, a link has to name
  // the item's type, so an empty list of links refuses every item.
  if (!controlled || !links) return true;
  for (const ZEN_ContentTypeLink* link : *links)
    if (link->ContentTypeGUID == AItem.ContentTypeGUID) return true;
  // The text begins with a line break. An item "P-1" and a lifecycle definition "LC-2" give "Item
  // P-1 is incompatible per Content Type with Lifecycle Definition: LC-2."
  SetResultError(AResult, Format("%sItem %s is incompatible per Content Type with %s: %s.", "\r\n", AItem.HRID, caption,
                                 definition->HRID));
  return false;
}

// Runs the inherited checks first and adds the item's own for adds and updates only; other request
// kinds keep the inherited verdict. Only an add looks for a duplicate HRID, and only an update
// passes the stored item along.
bool ZEN_ItemRequestHandlerExt::Validate(ZEN_Object* AObject, ZEN_Result& AResult) {
  if (!inherited::Validate(AObject, AResult)) return false;
  auto* item = dynamic_cast<ZEN_Item*>(AObject);
  if (!item || (FRequestKind != eAction_Add && FRequestKind != eAction_Update)) return true;
  if (!ValidateItem(FRequest.Connection(), *item, FRequestKind == eAction_Add, AResult,
                    FRequestKind == eAction_Update ? dynamic_cast<const ZEN_Item*>(ExistingObject()) : nullptr) ||
      !ValidateByContentType(*item, ZEN_LifeCycleDefinition::Descriptor(), AResult) ||
      !ValidateByContentType(*item, ZEN_RevisionNamingScheme::Descriptor(), AResult))
    return false;
  // The rules on the initial revision concern adds alone; an update ends here whatever revisions
  // were sent with it.
  if (FRequestKind != eAction_Add) return true;
  if (item->Revisions.Count() == 0) {
    SetResultError(AResult, "Missing initial item revision.");
    return false;
  }
  if (item->Revisions.Count() > 1) {
    SetResultError(AResult, "Only one initial item revision is supported.");
    return false;
  }
  ZEN_ItemRevision& revision = *item->Revisions.GetItems(0);
  // Completes the sent revision during validation, so that CommitChildren can store it as it
  // stands. The second step runs only when the first succeeded.
  return InitializeNewObject(FRequest, revision, ZEN_ItemRevision::Descriptor(), AResult) &&
         InitializeSentItemRevision(FRequest, *item, revision, true, AResult);
}

// Stores the initial revision of a new item. It takes the first revision without counting, because
// Validate has refused an add with none or with more than one.
bool ZEN_ItemRequestHandlerExt::CommitChildren(ZEN_Object* AObject, ZEN_EditResult& AResult) {
  auto* item = dynamic_cast<ZEN_Item*>(AObject);
  if (FRequestKind != eAction_Add || !item || item->Revisions.Count() == 0) return true;
  ZEN_ItemRevision* revision = item->Revisions.GetItems(0);
  // Its parameters go in the same transaction: the add never answers success without them.
  if (!AddSingleObject(FRequest, revision, AResult) || !CommitItemRevisionParameters(FRequest, true, *revision, AResult))
    return false;
  // Comes after both writes, so a revision that could not be stored gets no search document from
  // here.
  AddSearchObject(FRequest, revision);
  return true;
}

namespace {

// The rule's own message for an item write that a unique index refused.
void AnswerItemDuplicate(TDataConnection_Abstract& AConnection, const ZEN_Object* AObject, ZEN_Result& AResult) {
  // Tries the indexes in turn: the item's HRID, the revision's HRID, then the revision ID. An item
  // add writes its first revision too, so an index on revisions can be the one that refused. All
  // three messages are built with the item's HRID.
  const std::string hrid = AObject ? AObject->HRID : std::string();
  if (AnswerRefusedDuplicate(AResult, cUniqueKey_ItemHRID, "Duplicate item HRID: " + hrid + ".")) return;
  if (SameText(RefusedUniqueKey(AResult), std::string(cUniqueKey_RevisionHRID))) {
    AResult.SetError(RevisionHRIDRefusal(AConnection, hrid, {}, {}, true));
    return;
  }
  AnswerRefusedDuplicate(AResult, cUniqueKey_RevisionId, Format("Duplicate revision ID for item revision of %s.", hrid));
}

}  // namespace

// Two adds of the same HRID can both pass ValidateItem; the index lets one through, and the other
// gets its readable message here. The answer stays false, only the text changes.
bool ZEN_ItemRequestHandlerExt::DoAddObject(ZEN_Object* AObject, ZEN_EditResult& AResult) {
  if (inherited::DoAddObject(AObject, AResult)) return true;
  AnswerItemDuplicate(FRequest.Connection(), AObject, AResult);
  return false;
}

// Validation does not look for duplicates on an update, so an HRID changed to one already in use
// is noticed only by the index and worded here.
bool ZEN_ItemRequestHandlerExt::DoUpdateObject(ZEN_Object* AObject, ZEN_EditResult& AResult) {
  if (inherited::DoUpdateObject(AObject, AResult)) return true;
  AnswerItemDuplicate(FRequest.Connection(), AObject, AResult);
  return false;
}

void ZEN_ItemRequestHandlerExt::DoGetObjects(const TSqlCondition& AFilter, ZEN_ObjectList& AObjects,
                                             ZEN_GetResult& AMethodResult, int32_t AOffset, int32_t APageSize) {
  // The list may already hold objects from earlier; only those behind this position belong to this
  // read and get their revisions.
  const int first = AObjects.Count();
  inherited::DoGetObjects(AFilter, AObjects, AMethodResult, AOffset, APageSize);
  if (!AMethodResult.Success || AObjects.Count() == first ||
      !FRequest.Options().ShouldIncludeChildObject(cItemRevisionsOption))
    return;
  // Does not own its objects: they stay with AObjects, and this list only points at them.
  ZEN_ObjectList records(false);
  RecordsReadSince(AObjects, first, records);
  std::unordered_map<std::string, ZEN_Item*> items;
  items.reserve(static_cast<size_t>(records.Count()));
  // Keys are put in upper case here and at the lookup, so GUIDs that differ only in letter case
  // still meet.
  for (ZEN_Object* record : records)
    if (auto* item = dynamic_cast<ZEN_Item*>(record)) items.emplace(UpperCase(item->GUID), item);
  const bool allRevisions = FRequest.Options().GetOptionAsBoolean(cOption_IncludeAllItemRevisions, false);
  // The order by creation time is asked for only when a single revision per item is kept, since
  // the choice of the latest depends on it.
  ReadChildObjectBatches(
      FRequest, records, ZEN_ItemRevision::Descriptor(), "ItemGUID", allRevisions ? "" : "CreatedAt",
      AMethodResult, [&](ZEN_ObjectList& ARevisions) {
        // From the last read to the first: without all revisions, each item keeps the one
        // created last.
        for (int i = ARevisions.Count() - 1; i >= 0; --i) {
          auto* revision = dynamic_cast<ZEN_ItemRevision*>(ARevisions[i]);
          if (!revision) continue;
          const auto found = items.find(UpperCase(revision->ItemGUID));
          if (found == items.end()) continue;
          ZEN_Item* item = found->second;
          // With revisions created in May, June and July, the one of July is met first and added;
          // the other two find the list filled and are passed over.
          if (!allRevisions && item->Revisions.Count() > 0) continue;
          item->Revisions.Add(revision);
          // The item holds the revision from now on. Emptying the slot keeps the batch list from
          // freeing the same object.
          ARevisions[i] = nullptr;
        }
      });
}

namespace {

// No revision link has one of the revisions as its child, whoever may read the link: asked
// before the delete's transaction, and again in it once the revisions are locked (a link
// added meanwhile is stored by then).
bool AssertRevisionsNotLinked(TActionRequest& ARequest, const ZEN_ObjectList& ARevisions, ZEN_Result& AResult) {
  // Only the child side is asked: links in which these revisions are the parent do not stop the
  // delete. A link from another revision of the same item does, as the filter makes no exception
  // for it.
  TDeletedOwnerReads owned(ARequest);
  for (const std::vector<std::string>& run : ChildObjectGUIDRuns(ARevisions))
    if (!AssertObjectNotExists(owned.Connection(), TSqlCondition::In("ChildItemRevisionGUID", run).Limited(1),
                               ZEN_ItemRevisionLink::Descriptor(), AResult,
                               "Item revisions are referenced by parent item revisions. Please delete them first."))
      return false;
  return true;
}

}  // namespace

// Works in three stages: read the revisions and refuse early, delete all rows in one transaction,
// then clear the search index and files. An object that is no item goes to the inherited delete.
bool ZEN_ItemRequestHandlerExt::DoDeleteObject(ZEN_Object* AObject, ZEN_EditResult& AResult) {
  auto* item = dynamic_cast<ZEN_Item*>(AObject);
  if (!item) return inherited::DoDeleteObject(AObject, AResult);
  ZEN_ObjectList revisions(true);
  {
    // Every revision of the item, and every link to them, whoever may read it: the item goes
    // with all its revisions or not at all (one its caller may not delete refuses the delete
    // below), and a revision some other revision links to is not deleted from under the link.
    TDeletedOwnerReads owned(FRequest);
    bool hasStateChanges = false;
    if (!RetrieveRevisionsAndStateChanges(owned.Connection(), *item, revisions, nullptr, hasStateChanges, AResult))
      return false;
    // Clears text the reads may have left, so that it does not appear in the answer to the delete.
    AResult.Message.clear();
    // An empty IN list is never sent: without revisions there is nothing to be referenced.
    if (revisions.Count() > 0 && !AssertRevisionsNotLinked(FRequest, revisions, AResult)) return false;
  }
  const std::string& guid = item->GUID;
  // Filled while the rows are deleted and used after the commit, when the data files can no longer
  // be read from the database.
  ZEN_ObjectList dataFiles(true);
  // What hangs on the revisions, the revisions, the item's links and pointer, then the item:
  // each read inside the transaction with the rights the item's delete gives.
  const bool done = RunInRequestTransaction(FRequest, AResult, "ZEN_ItemRequestHandlerExt.DoDeleteObject", [&] {
    // The item first: an add of a revision or link waits for this delete, or this delete for
    // it (and then finds its revision below). Then each revision, before what hangs on it is
    // read: a parameter, link or pointer added to it meanwhile is stored by now, or waits.
    if (!LockDeletedOwner(FRequest, ZEN_Item::Descriptor(), guid, AResult)) return false;
    // The order matters: lock, ask for links again, check the right to delete each revision, and
    // only then remove rows, those hanging on the revisions before the revisions themselves. The
    // first step that fails skips the rest and makes the transaction's function answer false.
    if (revisions.Count() > 0 &&
        (!LockDeletedOwners(FRequest, ZEN_ItemRevision::Descriptor(), GUIDsOf(revisions), AResult) ||
         !AssertRevisionsNotLinked(FRequest, revisions, AResult) ||
         !ValidateACLList(FRequest, ZEN_ItemRevision::Descriptor(), revisions, {eAccessControlMode_Delete}, AResult,
                          false) ||
         !DeleteItemRevisionRows(FRequest, GUIDsOf(revisions), dataFiles, AResult) ||
         !DeleteComponentRecords(FRequest, revisions, AResult) ||
         !DeleteObjectList(FRequest, ZEN_ItemRevision::Descriptor(), revisions, AResult) ||
         !DeleteAccessListsOf(FRequest, revisions, AResult)))
      return false;
    // The revisions were listed before the item was locked. If two were listed and a third was
    // stored in between, the third is still there now and refuses the delete. The last two checks
    // look once more for rows that refer to the item or to its deleted revisions.
    return AssertNoRevisionsLeft(FRequest, guid, AResult) && DeleteItemLinks(FRequest, ItemLinksFilter(guid), AResult) &&
           DeleteAcquisitionPointers(FRequest, {guid}, AResult) && DeleteSingleObject(FRequest, item, AResult) &&
           AssertNothingHangsOn(FRequest, ZEN_Item::Descriptor(), {guid}, AResult) &&
           AssertNothingHangsOn(FRequest, ZEN_ItemRevision::Descriptor(), GUIDsOf(revisions), AResult);
  });
  if (!done) return false;
  // The index follows what is stored: it lets go of the documents once the delete is
  // committed.
  for (const ZEN_Object* dataFile : dataFiles) DeleteSearchObject(FRequest, dataFile);
  for (const ZEN_Object* revision : revisions) DeleteSearchObject(FRequest, revision);
  DeleteSearchObject(FRequest, item);
  // Files do not come back with a rollback, so they are removed only once the rows are gone for
  // good; done earlier, a failed transaction would leave an item without its files.
  DeleteItemRevisionsFiles(FRequest, revisions);
  DeleteDataFileImages(FRequest, dataFiles);
  AResult.Success = true;
  return true;
}

// ---------------------------------------------------------------------------------------
// Moving items.

bool ZEN_MoveItemRequestHandlerExt::Validate(ZEN_Object* AObject, ZEN_Result& AResult) {
  // Adds the check of the target folder for updates only; for other request kinds the inherited
  // verdict stands.
  if (!inherited::Validate(AObject, AResult)) return false;
  auto* move = dynamic_cast<ZEN_MoveItem*>(AObject);
  if (!move || FRequestKind != eAction_Update) return true;
  return ValidateItemMove(FRequest.Connection(), *move, AResult);
}

bool ZEN_MoveItemRequestHandlerExt::DoUpdateObject(ZEN_Object* AObject, ZEN_EditResult& AResult) {
  // The move itself is the inherited update. What follows only brings the search index up to date,
  // so that the item and its revisions are found with their new data.
  if (!inherited::DoUpdateObject(AObject, AResult)) return false;
  TOptionList& options = FRequest.Options();
  // Drops whatever options the caller sent, so that the item is read in full for the index. They
  // are not put back: anything that runs later on this request sees the options set here.
  options.Clear();
  options.AddOption(cOption_IncludeAllItemRevisions, "true");
  options.AddOption(cOption_IncludeAllChildObjects, "true");
  options.AddOption(std::string(cOption_Include) + "ItemRevisionParameter", "true");
  ZEN_ObjectList found(true);
  ZEN_GetResult read;
  GetRequestHandlerByClass(ZEN_Item::Descriptor())
      ->GetObjects(FRequest, TSqlCondition::Equal("GUID", AObject->GUID), found, read, 0, 500);
  if (!read.Success || found.Count() == 0) {
    // The move is already stored at this point, so a failed read is logged and the answer stays
    // true; the index is not refreshed in that case.
    Logger().Error(Format("Could not read data about moved item %s", read.Message));
    return true;
  }
  const auto* item = dynamic_cast<const ZEN_Item*>(found.GetItems(0));
  if (!item) return true;
  UpdateSearchObject2(FRequest, item);
  // Revisions are indexed as objects of their own, so updating the item alone would leave theirs
  // as they were before the move.
  for (const ZEN_ItemRevision* revision : item->Revisions) UpdateSearchObject2(FRequest, revision);
  return true;
}

}  // namespace quarn
