// Items: their checks and their extended handlers.
//
// An item is added together with exactly one initial revision, in the initial state of its
// lifecycle definition; its lifecycle definition and naming scheme must accept its content
// type when they control per content type; a read brings its latest revision, or all of
// them; a delete removes the item with its revisions and everything that hangs on them, in
// one transaction.
#pragma once

#include <cstdint>
#include <string>

#include "data/API_Objects.h"
#include "data/zen_DataSource.h"
#include "domain/API_RequestHandlersExt.h"
#include "domain/DefaultRequestHandlers.h"
#include "domain/zen_Requests.h"

namespace quarn {

// AStored: the stored item on an update (its HRID, kept, is not checked again).
bool ValidateItem(TDataConnection_Abstract& AConnection, ZEN_Item& AItem, bool ACheckDuplicate,
                  ZEN_Result& AResult, const ZEN_Item* AStored = nullptr);
bool ValidateItemMove(TDataConnection_Abstract& AConnection, const ZEN_MoveItem& AMoveItem, ZEN_Result& AResult);
// Every revision of the item into ARevisions; whether any of them has a state change; and,
// when AItemLinks is given, the links naming the item as parent or child.
bool RetrieveRevisionsAndStateChanges(TDataConnection_Abstract& AConnection, const ZEN_Item& AItem,
                                      ZEN_ObjectList& ARevisions, ZEN_ObjectList* AItemLinks,
                                      bool& AHasStateChanges, ZEN_Result& AResult);

// Its adds and updates reach the search index; its delete is its own.
using ZEN_ItemIndexedHandler = TSearchIndexedWrites<ZEN_ItemRequestHandler>;
class ZEN_ItemRequestHandlerExt : public ZEN_ItemIndexedHandler {
  ZEN_REQUEST_HANDLER(ZEN_ItemRequestHandlerExt, ZEN_ItemIndexedHandler)
 public:
  bool CommitChildren(ZEN_Object* AObject, ZEN_EditResult& AResult) override;
  // An add writes the first revision with its parameters; an update writes no revision.
  std::vector<std::string> WrittenLists() const override {
    if (FRequestKind == eAction_Add) return {"Revisions", "Revisions.RevisionParameters"};
    return {};
  }
  void DoGetObjects(const TSqlCondition& AFilter, ZEN_ObjectList& AObjects, ZEN_GetResult& AMethodResult,
                    int32_t AOffset, int32_t APageSize) override;
  bool DoDeleteObject(ZEN_Object* AObject, ZEN_EditResult& AResult) override;
  bool Validate(ZEN_Object* AObject, ZEN_Result& AResult) override;
  // A write that the store's unique index refused (an item of the same HRID stored since
  // the check) answers the check's own message.
  bool DoAddObject(ZEN_Object* AObject, ZEN_EditResult& AResult) override;
  bool DoUpdateObject(ZEN_Object* AObject, ZEN_EditResult& AResult) override;

  // For ZEN_LifeCycleDefinition or ZEN_RevisionNamingScheme: the item's definition of that
  // class, read through its handler with its content-type links, accepts the item's content
  // type. Any other class passes.
  bool ValidateByContentType(const ZEN_Item& AItem, TZEN_Class AClass, ZEN_Result& AResult);
};

// Items read without the sharing columns.
class ZEN_NonSharedRequestHandlerExt : public ZEN_ItemRequestHandlerExt {
  ZEN_REQUEST_HANDLER(ZEN_NonSharedRequestHandlerExt, ZEN_ItemRequestHandlerExt)
 public:
  static TZEN_Class GetAPIClass() { return ZEN_NonSharedItem::Descriptor(); }
};

class ZEN_MoveItemRequestHandlerExt : public ZEN_MoveItemRequestHandler {
  ZEN_REQUEST_HANDLER(ZEN_MoveItemRequestHandlerExt, ZEN_MoveItemRequestHandler)
 public:
  bool DoUpdateObject(ZEN_Object* AObject, ZEN_EditResult& AResult) override;
  bool Validate(ZEN_Object* AObject, ZEN_Result& AResult) override;
};

}  // namespace quarn
