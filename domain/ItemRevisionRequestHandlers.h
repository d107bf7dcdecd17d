// Item revisions: their checks and their extended handler.
//
// A revision is created in the initial state of its item's lifecycle definition and may be
// changed only while it stays there ("The item revision is released. Changes are not
// permitted." otherwise); an update never changes its state. Deleting the last revision of
// an item deletes the item too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "data/API_Objects.h"
#include "data/zen_DataSource.h"
#include "domain/API_RequestHandlersExt.h"
#include "domain/DefaultRequestHandlers.h"
#include "domain/zen_Requests.h"

namespace quarn {

inline constexpr std::string_view cItemRevisionReleased =
    "The item revision is released. Changes are not permitted.";

// No item-revision link has the revision as its child, whoever may read the link (its parent
// may be a revision the caller cannot see, which is not left linking to nothing).
bool AssertCanDeleteItemRevision(TActionRequest& ARequest, const std::string& ARevisionGUID, ZEN_Result& AResult);
// True when the item has no revision but AExcludedRevisionGUID; the read's outcome is copied
// into AResult.
bool ItemHasOnlyOneRevision(TDataConnection_Abstract& AConnection, const std::string& AItemGUID,
                            const std::string& AExcludedRevisionGUID, ZEN_Result& AResult);

// InitializeNewItemRevision for a revision that a client sent to be added (alone, or as an
// item's first revision): its state and release date are the server's to write (the initial
// state, no release date), whatever the client sent in them.
bool InitializeSentItemRevision(TActionRequest& ARequest, const ZEN_Item& AItem, ZEN_ItemRevision& ARevision,
                                bool AItemIsNew, ZEN_Result& AResult);

// The data-file and data-folder records that the release wrote for revisions, those whose
// OwnerGUID matches AOwnerFilter ("OwnerGUID = ..." or "OwnerGUID in (...)"): they go in the
// revisions' delete transaction. The data files read stay in ADataFiles, so that their search
// documents can go once the delete is committed.
bool DeleteRevisionDataRecords(TActionRequest& ARequest, const TSqlCondition& AOwnerFilter, ZEN_ObjectList& ADataFiles,
                               ZEN_Result& AResult);

// Everything that hangs on the revisions (being deleted) in the open transaction, each read
// with the rights their delete gives (RetrieveOwnedObjects): their parameters, the links whose
// parent they are with the links' parameters, their state changes, acquisition pointers, and
// data-file and data-folder records (the data files read stay in ADataFiles). The revisions'
// own rows, component records and files are their delete's.
bool DeleteItemRevisionRows(TActionRequest& ARequest, const std::vector<std::string>& ARevisionGUIDs,
                            ZEN_ObjectList& ADataFiles, ZEN_Result& AResult);

// Its adds and updates reach the search index; its delete is its own.
using ZEN_ItemRevisionIndexedHandler = TSearchIndexedWrites<ZEN_ItemRevisionRequestHandler>;
class ZEN_ItemRevisionRequestHandlerExt : public ZEN_ItemRevisionIndexedHandler {
  ZEN_REQUEST_HANDLER(ZEN_ItemRevisionRequestHandlerExt, ZEN_ItemRevisionIndexedHandler)
 public:
  bool CommitChildren(ZEN_Object* AObject, ZEN_EditResult& AResult) override;
  std::vector<std::string> WrittenLists() const override { return {"RevisionParameters"}; }
  void DoGetObjects(const TSqlCondition& AFilter, ZEN_ObjectList& AObjects, ZEN_GetResult& AMethodResult,
                    int32_t AOffset, int32_t APageSize) override;
  bool DoDeleteObject(ZEN_Object* AObject, ZEN_EditResult& AResult) override;
  bool Validate(ZEN_Object* AObject, ZEN_Result& AResult) override;
  // A write that the store's unique index refused (a revision of the same ID stored for the
  // item since the check) answers the check's own message.
  bool DoAddObject(ZEN_Object* AObject, ZEN_EditResult& AResult) override;
  bool DoUpdateObject(ZEN_Object* AObject, ZEN_EditResult& AResult) override;

 private:
  // The HRID of the revision's item, as the add's check read it.
  std::string FItemHRID;
};

}  // namespace quarn
