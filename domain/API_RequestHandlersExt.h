// The extended request handlers: subclasses of the default handlers that add the business
// rules of the managed objects to the request pipeline, the tools they share, and their
// registration.
//
//   RegisterExtRequestHandlers     installs the 21 extended handler classes after the
//                                  defaults, replacing the default handler of each API class
//   TChildObjectKind, ...          attaching child objects on a read: by option
//                                  ("Include"/"Exclude" + plural name, "IncludeAllChildObjects"),
//                                  in batches of at most 500 parent GUIDs, through the child
//                                  class's own handler; sub-levels of a tree with "Recursive"
//   IndexChange                    the search-index step after a successful add/update/delete
//   RunInRequestTransaction        several writes in one transaction of the request
//   TComponentRecordRules          the component-record steps the revision handlers call;
//                                  the component unit installs them
//   CheckAccountAdminRights        the administrator check of server-record updates
//
// The family handlers with rules of their own live in units of their own (folders and
// operations, items, item revisions, lifecycles, naming schemes and content types,
// components) and build on these tools; this header stays stable for them.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "data/API_Objects.h"
#include "domain/DefaultRequestHandlers.h"
#include "domain/SearchIndexHooks.h"
#include "domain/zen_Requests.h"

namespace quarn {

// ---------------------------------------------------------------------------------------
// Option names of reads.

inline constexpr std::string_view cOption_IncludeAllItemRevisions = "IncludeAllItemRevisions";
inline constexpr std::string_view cOption_IncludeSystemFolders = "IncludeSystemFolders";
inline constexpr std::string_view cOption_FolderParameters = "FolderParameters";

// The bit of Attributes that marks a system folder or a hidden operation.
inline constexpr int32_t cSystemObjectAttribute = 1;

// ---------------------------------------------------------------------------------------
// Child objects attached on a read.

// One kind of child of a parent class: which class is read, under which option name, by
// which column naming the parent, in which order, and how a child finds its parent and is
// appended to it.
struct TChildObjectKind {
  TZEN_Class (*ChildClass)();
  // The plural object name of the options "Include" + name and "Exclude" + name.
  std::string_view OptionName;
  std::string_view OwnerColumn;  // "FolderGUID"
  std::string_view OrderColumn;  // "" or "StateIndex" (ascending)
  // The GUID of the parent the child names.
  const std::string* (*OwnerOf)(const ZEN_Object& AChild);
  // Appends the child to the parent's list, which takes ownership; false (nothing taken)
  // when the objects are not of the kind's classes.
  bool (*Append)(ZEN_Object& AParent, ZEN_Object* AChild);
};

// The kind whose children of class TChild name their parent in the field AOwnerField and
// are kept in the parent's list AList:
//   ChildObjectKind<ZEN_Folder, ZEN_FolderParameter, &ZEN_Folder::FolderParameters,
//                   &ZEN_FolderParameter::FolderGUID>("FolderParameters", "FolderGUID")
template <class TParent, class TChild, auto AList, auto AOwnerField>
constexpr TChildObjectKind ChildObjectKind(std::string_view AOptionName, std::string_view AOwnerColumn,
                                           std::string_view AOrderColumn = {}) {
  return TChildObjectKind{
      &TChild::Descriptor,
      AOptionName,
      AOwnerColumn,
      AOrderColumn,
      [](const ZEN_Object& AChild) -> const std::string* {
        const auto* child = dynamic_cast<const TChild*>(&AChild);
        return child ? &(child->*AOwnerField) : nullptr;
      },
      [](ZEN_Object& AParent, ZEN_Object* AChild) -> bool {
        auto* parent = dynamic_cast<TParent*>(&AParent);
        auto* child = dynamic_cast<TChild*>(AChild);
        if (!parent || !child) return false;
        (parent->*AList).Add(child);
        return true;
      }};
}

// Whether the request's options ask for the kind: "Exclude" + name is not true, and
// "IncludeAllChildObjects" or "Include" + name is.
bool ShouldReadChildObjects(TActionRequest& ARequest, const TChildObjectKind& AKind);

// Reads the children of AChildClass for the parents, one read per batch of at most 500
// parent GUIDs with the condition "AOwnerColumn IN (batch)" ordered by AOrderColumn (when
// given), offset 0 and every row, through the class-level GetObjects of the child class's
// registered handler (its permission check and its own child reads included). Each batch's
// children are handed to AAttach, which moves those it keeps out of the list (setting their places to nullptr);
// the rest are freed. A failed read puts its message into AResult (Success false) and ends
// the reads with false.
using TAttachChildren = std::function<void(ZEN_ObjectList& AChildren)>;
bool ReadChildObjectBatches(TActionRequest& ARequest, const ZEN_ObjectList& AParents, TZEN_Class AChildClass,
                            std::string_view AOwnerColumn, std::string_view AOrderColumn, ZEN_GetResult& AResult,
                            const TAttachChildren& AAttach);

// Attaches the children of the kind to the parents whose GUID (ignoring case) they name,
// without looking at the options; children matching no parent are freed.
bool AttachChildObjects(TActionRequest& ARequest, const ZEN_ObjectList& AParents, const TChildObjectKind& AKind,
                        ZEN_GetResult& AResult);

// The kinds in order, each only when ShouldReadChildObjects; the first failure ends it.
bool AttachWantedChildObjects(TActionRequest& ARequest, const ZEN_ObjectList& AParents,
                              std::span<const TChildObjectKind> AKinds, ZEN_GetResult& AResult);

// The records of AObjects from position AFirst on, as a list that does not own them: the
// records a DoGetObjects just read when the caller's list held some already.
void RecordsReadSince(const ZEN_ObjectList& AObjects, int AFirst, ZEN_ObjectList& ARecords);

// The base read (ABaseRead), then the wanted child kinds and, with "Recursive", the next
// level of the tree (ASubLevel, when given), for the records this read added to AObjects.
template <class Fn>
void ReadWithChildren(TActionRequest& ARequest, ZEN_ObjectList& AObjects, ZEN_GetResult& AMethodResult,
                      std::span<const TChildObjectKind> AKinds, const TChildObjectKind* ASubLevel, Fn&& ABaseRead) {
  const int first = AObjects.Count();
  ABaseRead();
  if (!AMethodResult.Success || AObjects.Count() == first) return;
  ZEN_ObjectList records(false);
  RecordsReadSince(AObjects, first, records);
  if (!AttachWantedChildObjects(ARequest, records, AKinds, AMethodResult)) return;
  if (ASubLevel && ARequest.Options().GetOptionAsBoolean(cOption_Recursive, false))
    AttachChildObjects(ARequest, records, *ASubLevel, AMethodResult);
}

// ---------------------------------------------------------------------------------------
// Writes.

// The search index after a write of the kind: add -> AddSearchObject, update ->
// UpdateSearchObject2, delete -> DeleteSearchObject; only when ADone. Answers ADone.
bool IndexChange(TActionRequest& ARequest, TActionKind AKind, const ZEN_Object* AObject, bool ADone);

// A handler base whose successful adds, updates and deletes reach the search index
// (IndexChange after the write of TBase). A handler class names it as its base:
//   using ZEN_DataFileIndexedHandler = TSearchIndexedWrites<ZEN_DataFileRequestHandler>;
//   class ZEN_DataFileRequestHandlerExt : public ZEN_DataFileIndexedHandler {
//     ZEN_REQUEST_HANDLER(ZEN_DataFileRequestHandlerExt, ZEN_DataFileIndexedHandler)
//   };
// and its class reference then derives from TBase's.
template <class TBase>
class TSearchIndexedWrites : public TBase {
 public:
  using TBase::TBase;
  bool DoAddObject(ZEN_Object* AObject, ZEN_EditResult& AResult) override {
    return IndexChange(this->FRequest, eAction_Add, AObject, TBase::DoAddObject(AObject, AResult));
  }
  bool DoUpdateObject(ZEN_Object* AObject, ZEN_EditResult& AResult) override {
    return IndexChange(this->FRequest, eAction_Update, AObject, TBase::DoUpdateObject(AObject, AResult));
  }
  bool DoDeleteObject(ZEN_Object* AObject, ZEN_EditResult& AResult) override {
    return IndexChange(this->FRequest, eAction_Delete, AObject, TBase::DoDeleteObject(AObject, AResult));
  }
};

// RunInRequestTransaction: domain/zen_Requests.h.

// ---------------------------------------------------------------------------------------
// Component records kept beside released component revisions. The component unit installs
// its steps at registration; until then each step passes and changes nothing.

struct TComponentRecordRules {
  // Writes or refreshes the component record of a revision (after its update, in the
  // update's transaction).
  bool (*UpsertComponent)(TActionRequest& ARequest, ZEN_ItemRevision* ARevision, ZEN_Result& AResult) = nullptr;
  // Removes the component record of one released revision.
  bool (*DeleteComponent)(TActionRequest& ARequest, ZEN_ItemRevision* ARevision, ZEN_Result& AResult) = nullptr;
  // Removes the component records of the revisions of a list (an item's delete).
  bool (*DeleteComponents)(TActionRequest& ARequest, const ZEN_ObjectList& ARevisions, ZEN_Result& AResult) = nullptr;
};
void SetComponentRecordRules(const TComponentRecordRules& ARules);
TComponentRecordRules ComponentRecordRules();
bool UpsertComponentRecord(TActionRequest& ARequest, ZEN_ItemRevision* ARevision, ZEN_Result& AResult);
bool DeleteComponentRecord(TActionRequest& ARequest, ZEN_ItemRevision* ARevision, ZEN_Result& AResult);
bool DeleteComponentRecords(TActionRequest& ARequest, const ZEN_ObjectList& ARevisions, ZEN_Result& AResult);

// The component read that repairs stale component records once: a page of 500 components;
// when that fails and the filter names "GUID", the revisions of the same filter are read
// page by page and each one's record is written again, then the page is read once more.
void SafeGetComponentImplementation(TActionRequest& ARequest, const std::string& AInputCursor,
                                    const std::string& AFilter, ZEN_ObjectList& AObjects,
                                    ZEN_GetResult& AMethodResult);

// ---------------------------------------------------------------------------------------
// Rights.

inline constexpr std::string_view cAccountAdminRequired =
    "You must have administrator privileges in object owner organization for this action.";

// The caller administers the organisation that owns the server record and the reference
// data (TActionRequest::IsSiteAdminUser). False with cAccountAdminRequired.
bool CheckAccountAdminRights(TActionRequest& ARequest, ZEN_Result& AResult);

// A change (add, update or delete) of server-wide reference data (RowsChangedByAdministrators:
// rows every organisation reads and nobody owns) is made by the site's administrators, or by a
// caller whom a stored operation covering the change granted it (AOperationAllowed, the
// outcome of the handler's operation check). False with cAccountAdminRequired; true for
// reads and for every other class.
bool CheckReferenceDataChange(TActionRequest& ARequest, TActionKind AKind, TZEN_Class AClass,
                              bool AOperationAllowed, ZEN_Result& AResult);

// The owners of a row of a class whose rows hang on others (RowOwnersOf), checked for a
// change: each parent end must be a row the caller may read and change (its update right;
// an owner that is itself such a row, a link for its parameters, is checked by its own
// owners in turn), each child end one the caller may read or one this store does not hold
// (HoldRowOwners refuses one of this store that is not there, in the same words).
// False with "Invalid or deleted <owner>." or the access control's refusal. The owners are
// those of RowOwnersOf, or for a class whose rows every caller reads those of
// RowWriteOwnersOf (a lifecycle definition's states, ...). True for other classes.
bool CheckRowOwners(TActionRequest& ARequest, const ZEN_Object& ARow, ZEN_Result& AResult);
// The owner check of an add (the new row), an update (the stored row and the new one, whose
// ends may have moved) and a delete (the stored row); nothing for reads, nor for an
// administrator, who reads every owner's rows. The handler base runs it before every write of
// every class (ZEN_ObjectRequestHandler::CheckPermissions), so that no handler repeats it.
// That the owners are there at all is checked again, for every caller, inside the write's
// transaction (HoldRowOwners).
bool CheckRowOwnersOfChange(TActionRequest& ARequest, TActionKind AKind, const ZEN_Object* ARow,
                            const ZEN_Object* AStored, ZEN_Result& AResult);

// The owners a new or changed row names, held in the open transaction until it ends, under
// every access control (HoldStoredRow): each parent end of the table of owners
// (OwnedRowClasses; of several classes in one column, the one that holds the GUID), each
// child end that this store holds (a link's child in this store, as it names no other
// server's, must be there), the item of a revision, the folder of an item and the
// parent of a folder (where one is named), and the new folder or parent of a move. Adds into
// one owner hold it side by side and never wait for each other; an owner's delete locks the
// same row first (LockDeletedOwner), which waits until no add holds it, and an add that comes
// later waits for the delete: the add then finds the owner gone, or the delete finds what the
// add stored. For an update (AStored: the stored row) only the ends it moves. False with
// "Invalid or deleted " + the owner's caption + "." for a parent, or a child in this store,
// that the store does not hold, and for a link whose child in this store is its own parent;
// or with the hold's failure; true for a row without owners.
bool HoldRowOwners(TActionRequest& ARequest, const ZEN_Object& ARow, const ZEN_Object* AStored, ZEN_Result& AResult);
// The stored row of an object about to be deleted, locked first in the delete's transaction
// when rows hang on it (an owner of the table, an item, a folder), before anything that hangs
// on it is read: the lock waits until no add holds the row (HoldRowOwners), so that the
// reads after it find every row added into it, and an add that comes later waits for the
// delete's end. False with the lock's failure; true when the row is gone already (the
// delete itself tells).
bool LockDeletedOwner(TActionRequest& ARequest, TZEN_Class AClass, const std::string& AGUID, ZEN_Result& AResult);
// The same for each of the rows of a delete's cascade (the revisions of an item, the links of
// an item or revision), before what hangs on them is read.
bool LockDeletedOwners(TActionRequest& ARequest, TZEN_Class AClass, const std::vector<std::string>& AGUIDs,
                       ZEN_Result& AResult);

// No revision of the item is stored any longer (every revision counts, also one the caller
// cannot see), read in the open transaction of the item's delete after the item was locked
// (LockDeletedOwner) and its revisions deleted: a revision added meanwhile, before the lock,
// fails the delete with the item's OwnerBusyMessage (a conflict: outside a group the delete
// is sent again) instead of staying without its item.
bool AssertNoRevisionsLeft(TActionRequest& ARequest, const std::string& AItemGUID, ZEN_Result& AResult);
// Nothing hangs on the owners of the class with the GUIDs any longer (no row of the table of
// owners names one at any of its ends, no item, revision or folder has one as its container),
// whoever may read it: asked last in a delete's transaction, once the owners' rows are deleted
// (which waits for every transaction that held them), so that a row an add stored meanwhile,
// past the delete's lock, fails the delete with the owner's OwnerBusyMessage (a conflict:
// outside a group the delete is sent again) instead of staying without its owner. True for a
// class that owns no rows.
bool AssertNothingHangsOn(TActionRequest& ARequest, TZEN_Class AClass, const std::vector<std::string>& AGUIDs,
                          ZEN_Result& AResult);

// The acquisition pointers of the objects with the GUIDs (a pointer has its object's GUID),
// deleted with their objects inside the delete's transaction. They are found by their GUIDs in
// the store whoever may read them, so that the pointer of an object the same transaction has
// just deleted (which no caller reads any longer) goes too. False with the failure.
bool DeleteAcquisitionPointers(TActionRequest& ARequest, const std::vector<std::string>& AGUIDs, ZEN_Result& AResult);
// The item links the filter names (those of an item being deleted: it is their parent or their
// child), with their parameters and acquisition pointers, read with the rights the item's
// delete gives (RetrieveOwnedObjects: a link whose other end the caller cannot see goes too),
// each locked (LockDeletedOwners) before its own rows are read, and deleted in the open
// transaction. False with "Failed to retrieve item links. " and the read's message, or the
// failure of a lock or a delete.
bool DeleteItemLinks(TActionRequest& ARequest, const TSqlCondition& ALinks, ZEN_Result& AResult);
// The same for the item-revision links the filter names (those whose parent is a revision
// being deleted), their parameters and acquisition pointers.
bool DeleteItemRevisionLinks(TActionRequest& ARequest, const TSqlCondition& ALinks, ZEN_Result& AResult);

// ---------------------------------------------------------------------------------------
// The handlers whose rules are small.

// The server record.
class ZEN_QuarnRequestHandlerExt : public ZEN_QuarnRequestHandler {
  ZEN_REQUEST_HANDLER(ZEN_QuarnRequestHandlerExt, ZEN_QuarnRequestHandler)
 public:
  bool CheckPermissions(ZEN_Object* AObject, ZEN_Result& AResult) override;
  void DoGetObjects(const TSqlCondition& AFilter, ZEN_ObjectList& AObjects, ZEN_GetResult& AMethodResult,
                    int32_t AOffset, int32_t APageSize) override;
  bool DoUpdateObject(ZEN_Object* AObject, ZEN_EditResult& AResult) override;
  bool Validate(ZEN_Object* AObject, ZEN_Result& AResult) override;
};

class ZEN_ItemRevisionLinkRequestHandlerExt : public ZEN_ItemRevisionLinkRequestHandler {
  ZEN_REQUEST_HANDLER(ZEN_ItemRevisionLinkRequestHandlerExt, ZEN_ItemRevisionLinkRequestHandler)
 public:
  bool CommitChildren(ZEN_Object* AObject, ZEN_EditResult& AResult) override;
  std::vector<std::string> WrittenLists() const override { return {"LinkParameters"}; }
  void DoGetObjects(const TSqlCondition& AFilter, ZEN_ObjectList& AObjects, ZEN_GetResult& AMethodResult,
                    int32_t AOffset, int32_t APageSize) override;
};

class ZEN_ItemLinkRequestHandlerExt : public ZEN_ItemLinkRequestHandler {
  ZEN_REQUEST_HANDLER(ZEN_ItemLinkRequestHandlerExt, ZEN_ItemLinkRequestHandler)
 public:
  bool CommitChildren(ZEN_Object* AObject, ZEN_EditResult& AResult) override;
  std::vector<std::string> WrittenLists() const override { return {"LinkParameters"}; }
  bool DeleteChildren(ZEN_Object* AObject, ZEN_EditResult& AResult) override;
  void DoGetObjects(const TSqlCondition& AFilter, ZEN_ObjectList& AObjects, ZEN_GetResult& AMethodResult,
                    int32_t AOffset, int32_t APageSize) override;
};

class ZEN_LifeCycleStageRequestHandlerExt : public ZEN_LifeCycleStageRequestHandler {
  ZEN_REQUEST_HANDLER(ZEN_LifeCycleStageRequestHandlerExt, ZEN_LifeCycleStageRequestHandler)
 public:
  void DoGetObjects(const TSqlCondition& AFilter, ZEN_ObjectList& AObjects, ZEN_GetResult& AMethodResult,
                    int32_t AOffset, int32_t APageSize) override;
};

class ZEN_DataFolderRequestHandlerExt : public ZEN_DataFolderRequestHandler {
  ZEN_REQUEST_HANDLER(ZEN_DataFolderRequestHandlerExt, ZEN_DataFolderRequestHandler)
 public:
  void DoGetObjects(const TSqlCondition& AFilter, ZEN_ObjectList& AObjects, ZEN_GetResult& AMethodResult,
                    int32_t AOffset, int32_t APageSize) override;
};

using ZEN_DataFileIndexedHandler = TSearchIndexedWrites<ZEN_DataFileRequestHandler>;
class ZEN_DataFileRequestHandlerExt : public ZEN_DataFileIndexedHandler {
  ZEN_REQUEST_HANDLER(ZEN_DataFileRequestHandlerExt, ZEN_DataFileIndexedHandler)
};

using ZEN_ItemRevisionParameterIndexedHandler = TSearchIndexedWrites<ZEN_ItemRevisionParameterRequestHandler>;
class ZEN_ItemRevisionParameterRequestHandlerExt : public ZEN_ItemRevisionParameterIndexedHandler {
  ZEN_REQUEST_HANDLER(ZEN_ItemRevisionParameterRequestHandlerExt, ZEN_ItemRevisionParameterIndexedHandler)
};

// The only handler of ZEN_ItemInfo.
class ZEN_ItemInfoRequestHandlerEx : public ZEN_ItemInfoRequestHandler {
  ZEN_REQUEST_HANDLER(ZEN_ItemInfoRequestHandlerEx, ZEN_ItemInfoRequestHandler)
};

class ZEN_SharedDataFolderRequestHandlerExt : public ZEN_SharedDataFolderRequestHandler {
  ZEN_REQUEST_HANDLER(ZEN_SharedDataFolderRequestHandlerExt, ZEN_SharedDataFolderRequestHandler)
 public:
  void DoGetObjects(const TSqlCondition& AFilter, ZEN_ObjectList& AObjects, ZEN_GetResult& AMethodResult,
                    int32_t AOffset, int32_t APageSize) override;
};

// ---------------------------------------------------------------------------------------
// Registration.

// The 21 extended handler classes in the order of their registration (classes whose unit
// is not built yet are left out).
std::span<const TZEN_RequestHandlerClass> ExtRequestHandlerClasses();

// Adds the extended handler classes to the registry in that order, each replacing the
// handler registered for its API class. Start-up calls it once, right after
// RegisterDefaultRequestHandlers and before the connection manager is made.
void RegisterExtRequestHandlers(TRequestHandlerManager& AManager);
void RegisterExtRequestHandlers();

}  // namespace quarn
