// The statements of sharing: what a caller may see of the folder tree, items and revisions
// by the local copy of the security service's access lists (the access-control cache
// table), the data folders of an owner, the items shared with a caller, and the updates of
// the sharing columns.
//
// A caller sees an object when the caller created it, or when the object is shared
// (SharingControl 1) and the cache holds for it a row with full rights (15) whose trustee
// is one of the caller's trustees, or everybody (TrusteeType 0). An administrator sees
// everything.
//
// Every value is a bound parameter; the statements name the engine's cache table. Errors of
// the engine are raised to the caller unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "data/SqlCondition.h"
#include "data/zen_Objects.h"

namespace quarn {

class TDataConnection_Abstract;
class TAnyDBRecordset;

// Who asks: the user, its trustees (groups, user, organisation account; none empty),
// whether it administers every organisation's rows, and the organisation whose users' rows it
// sees as its own (the one it administers, whose users the store records: see
// data/UserOrganisations.h; empty: none).
struct TSharingCaller {
  std::string UserGUID;
  std::vector<std::string> Trustees;
  bool IsAdmin = false;
  std::string Organisation;
};

// A statement with its parameters.
struct TSharingStatement {
  std::string Text;
  TSQLParams Params;
};

// One folder row: its GUID, its parent's and its creator's.
struct TSharingFolderRow {
  std::string GUID, ParentGUID, CreatedByGUID;
};

// The statements (on a connection that speaks SQL; raises otherwise).
// GUID, ParentFolderGUID, CreatedByGUID of the folders the caller sees.
TSharingStatement FolderSelectForACL(TDataConnection_Abstract& AConnection, const TSharingCaller& ACaller);
// GUID, ParentDataFolderGUID, CreatedByGUID of every data folder of the owner.
TSharingStatement DataFolderSelectForACL(TDataConnection_Abstract& AConnection, const std::string& AOwnerGUID);
// RevisionGUID, ItemGUID of the revisions (and their items) the caller sees in the folders.
TSharingStatement ItemSelectForACL(TDataConnection_Abstract& AConnection, const std::vector<std::string>& AFolderGUIDs,
                                   const TSharingCaller& ACaller);
// GUID of the revisions of the item the caller sees.
TSharingStatement ItemRevisionSelectForACL(TDataConnection_Abstract& AConnection, const std::string& AItemGUID,
                                           const TSharingCaller& ACaller);
// ItemGUID of the items with a revision shared with one of the trustees (read right).
TSharingStatement SharedItemSelect(TDataConnection_Abstract& AConnection, const std::vector<std::string>& ATrustees);

// Runs the statement and hands every row to ARow.
void ForEachSharingRow(TDataConnection_Abstract& AConnection, const TSharingStatement& AStatement,
                       const std::function<void(TAnyDBRecordset&)>& ARow);
// The folder rows of a folder statement, AParentField naming the parent column.
std::vector<TSharingFolderRow> ReadSharingFolderRows(TDataConnection_Abstract& AConnection,
                                                     const TSharingStatement& AStatement,
                                                     const std::string& AParentField);

// Sets SharingControl (an integer) or IsPayloadShared (a boolean) of the class's rows with
// the GUIDs, in one statement: every one for a caller who administers every organisation,
// otherwise only those the caller created and those of the users of the organisation he
// administers (ACaller's trustees are not asked).
void UpdateSharingControlRows(TDataConnection_Abstract& AConnection, TZEN_Class AClass,
                              const std::vector<std::string>& AGUIDs, int32_t AValue, const TSharingCaller& ACaller);
void UpdatePayloadSharingRows(TDataConnection_Abstract& AConnection, TZEN_Class AClass,
                              const std::vector<std::string>& AGUIDs, bool AValue, const TSharingCaller& ACaller);

}  // namespace quarn
