// Folders and operations: their checks and their extended handlers.
//
// Folder HRIDs are unique among the folders of one parent (root folders included) and free
// of the characters a path name cannot hold; a folder never becomes its own ancestor; a
// folder with subfolders or items cannot be deleted. Reads leave out system folders (the
// Attributes bit 1) unless the option "IncludeSystemFolders" is true, and always leave out
// operations carrying that bit.
#pragma once

#include <cstdint>
#include <string>

#include "data/API_Objects.h"
#include "data/zen_DataSource.h"
#include "domain/API_RequestHandlersExt.h"
#include "domain/DefaultRequestHandlers.h"
#include "domain/zen_Requests.h"

namespace quarn {

// AStored: the stored folder on an update (its names, kept, are not checked again).
bool ValidateFolder(TDataConnection_Abstract& AConnection, ZEN_Folder& AFolder, ZEN_Result& AResult,
                    const ZEN_Folder* AStored = nullptr);
bool ValidateFolderMove(TDataConnection_Abstract& AConnection, const ZEN_MoveFolder& AFolder, ZEN_Result& AResult);
// Walks the stored parents from ANewParentGUID up to a root. Reaching the folder itself, or
// any folder a second time (a cycle already stored), fails with "Invalid parent folder.
// Infinite recursion detected."; a missing folder fails with GetSingleObject's message.
bool ValidateFolderRecursion(TActionRequest& ARequest, const std::string& AFolderGUID,
                             const std::string& ANewParentGUID, ZEN_Result& AResult);
bool AssertCanDeleteFolder(TDataConnection_Abstract& AConnection, const std::string& AGUID, ZEN_Result& AResult);
// Before the records of one add command run in the open transaction: for folders, reads
// for a batch of names at a time whether a folder under the same parent holds any of them,
// and has the connection remember the names of a batch that found none, so that each
// record's own duplicate-name check need not read again. A batch that found a name taken
// is left to the records' own checks, which give their messages. Other classes, and a
// connection that remembers nothing, are left alone; a failed read only loses the saving.
void ReadAddChecksAhead(TDataConnection_Abstract& AConnection, TZEN_Class AClass, const ZEN_ObjectList& ARecords);

// The filter with the objects whose Attributes carry ABit left out (its order and limit kept).
TSqlCondition ExcludeObjectsWithAttribute(const TSqlCondition& AFilter, int32_t ABit);

class ZEN_OperationRequestHandlerExt : public ZEN_OperationRequestHandler {
  ZEN_REQUEST_HANDLER(ZEN_OperationRequestHandlerExt, ZEN_OperationRequestHandler)
 public:
  // Every read leaves out the system's own operations.
  TSqlCondition ReadFilter(const TSqlCondition& AFilter) override;
  void DoGetObjects(const TSqlCondition& AFilter, ZEN_ObjectList& AObjects, ZEN_GetResult& AMethodResult,
                    int32_t AOffset, int32_t APageSize) override;
  bool DoDeleteObject(ZEN_Object* AObject, ZEN_EditResult& AResult) override;
};

// Its adds, updates and deletes reach the search index.
using ZEN_FolderIndexedHandler = TSearchIndexedWrites<ZEN_FolderRequestHandler>;
class ZEN_FolderRequestHandlerExt : public ZEN_FolderIndexedHandler {
  ZEN_REQUEST_HANDLER(ZEN_FolderRequestHandlerExt, ZEN_FolderIndexedHandler)
 public:
  bool CommitChildren(ZEN_Object* AObject, ZEN_EditResult& AResult) override;
  std::vector<std::string> WrittenLists() const override { return {"FolderParameters"}; }
  bool DeleteChildren(ZEN_Object* AObject, ZEN_EditResult& AResult) override;
  // Every read leaves out the system's own folders, unless the request's options include them.
  TSqlCondition ReadFilter(const TSqlCondition& AFilter) override;
  void DoGetObjects(const TSqlCondition& AFilter, ZEN_ObjectList& AObjects, ZEN_GetResult& AMethodResult,
                    int32_t AOffset, int32_t APageSize) override;
  bool Validate(ZEN_Object* AObject, ZEN_Result& AResult) override;
  // A write that the store's unique index refused (a folder of the same name stored under
  // the parent since the check) answers the check's own message.
  bool DoAddObject(ZEN_Object* AObject, ZEN_EditResult& AResult) override;
  bool DoUpdateObject(ZEN_Object* AObject, ZEN_EditResult& AResult) override;
};

class ZEN_MoveFolderRequestHandlerExt : public ZEN_MoveFolderRequestHandler {
  ZEN_REQUEST_HANDLER(ZEN_MoveFolderRequestHandlerExt, ZEN_MoveFolderRequestHandler)
 public:
  bool DoUpdateObject(ZEN_Object* AObject, ZEN_EditResult& AResult) override;
  bool Validate(ZEN_Object* AObject, ZEN_Result& AResult) override;
};

}  // namespace quarn
