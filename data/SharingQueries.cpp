/*
 * Builds the SQL that decides which folders, items and revisions a caller may see, and runs the
 * updates of the sharing columns. Each select is put together from text fragments holding named
 * markers, and the helper that writes a marker also adds its value to the statement's parameter
 * list, so text and list belong together. The name of the cache table stays a placeholder until
 * the text is complete. ForEachSharingRow later prepares, binds and reads such a statement, while
 * both updates go through RunSharingUpdate, which builds and executes in one go.
 */
#include "data/SharingQueries.h"

#include "base/SystemExceptions.h"
#include "base/SystemExt.h"
#include "data/API_ObjectAdapters.h"
#include "data/UserOrganisations.h"
#include "data/zen_DataSource.h"

namespace quarn {

namespace {

// Rights a cache row must grant for the caller to see a shared object.
constexpr int32_t cFullRights = 15;

// Turns a missing database into an error, so callers can use the reference without a null test of
// their own.
TDataConnection_AbstractDB& SQLConnection(TDataConnection_Abstract& AConnection) {
  auto* connection = AConnection.Database();
  if (!connection) RaiseError("The data connection does not speak SQL.");
  return *connection;
}

// Meant for the finished text, because VisibleCondition may have put the placeholder in more than
// once. Values are bound, not written, so a value that happens to contain the placeholder is left
// alone.
std::string WithACLTable(TDataConnection_Abstract& AConnection, const std::string& AStatement) {
  return StringReplace(AStatement, "@ACLTable@", SQLConnection(AConnection).GetACLTableName(),
                       rfReplaceAll | rfIgnoreCase);
}

// ":<APrefix>0, :<APrefix>1, ..." for the values, added to AParams.
std::string Markers(const std::string& APrefix, const std::vector<std::string>& AValues, TSQLParams& AParams) {
  std::string list;
  for (size_t i = 0; i < AValues.size(); ++i) {
    // Numbering restarts at 0 on each call, so two lists in one statement need different prefixes:
    // pFolder and pTrustee can share a statement, two pTrustee lists cannot.
    const std::string name = APrefix + IntToStr(static_cast<long long>(i));
    if (i > 0) list += ", ";
    list += ":" + name;
    AParams.emplace_back(name, AValues[i]);
  }
  return list;
}

// The trustees' markers; an empty IN list is not SQL, so a value no trustee has stands for
// none.
std::string TrusteeMarkers(const std::vector<std::string>& ATrustees, TSQLParams& AParams) {
  // The list stays valid SQL with the single marker :pTrustee0, so the TrusteeType = 0 branch of
  // VisibleCondition still works for a caller without trustees.
  if (ATrustees.empty()) return Markers("pTrustee", {std::string()}, AParams);
  return Markers("pTrustee", ATrustees, AParams);
}

// The test that a row of ATable is the caller's own: he created it, or one of the users the
// store records for the organisation he administers did (the caller's identities added to
// AParams once, under fixed names).
std::string OwnerTest(const TSharingCaller& ACaller, const std::string& ATable, TSQLParams& AParams) {
  // ItemSelectForACL runs this test for two tables over one parameter list; the search by name
  // keeps pUserGUID and pOrganisation from being added a second time.
  auto add = [&](const std::string& AName, const std::string& AValue) {
    for (const auto& [name, value] : AParams)
      if (name == AName) return;
    AParams.emplace_back(AName, AValue);
  };
  add("pUserGUID", ACaller.UserGUID);
  std::string test = ATable + ".CreatedByGUID = :pUserGUID";
  if (!ACaller.Organisation.empty()) {
    add("pOrganisation", ACaller.Organisation);
    // The alias is the table name plus User, such as ZEN_ItemUser for ZEN_Item. The outer brackets
    // matter: RunSharingUpdate puts this test after an AND, and a bare OR there would let the
    // update reach rows outside the GUID list.
    test = "(" + test + " OR EXISTS(SELECT 0 FROM " + std::string(cUserOrganisationTable) + " " + ATable +
           "User WHERE " + ATable + "User.UserGUID = " + ATable + ".CreatedByGUID AND " + ATable +
           "User.AccountGUID = :pOrganisation))";
  }
  return test;
}

// The condition under which the caller sees a row of `ATable` (the markers of the trustees
// set up by the caller of this function; the caller's own identities added to AParams).
std::string VisibleCondition(const std::string& ATable, const std::string& ATrusteeList, const TSharingCaller& ACaller,
                             TSQLParams& AParams) {
  // SharingControl is asked only in the second branch, so an owner sees his row whatever its
  // value. The rights are compared for equality, not bit by bit: a row with 7 does not count.
  // ATrusteeList is plain marker text, so one list can serve several calls while its values are
  // bound once.
  return "((" + OwnerTest(ACaller, ATable, AParams) + ") OR (" + ATable + ".SharingControl = 1 AND " + ATable +
         ".GUID IN (SELECT ObjectGUID FROM @ACLTable@ WHERE (AccessRights = " + std::to_string(cFullRights) +
         ") And ((TrusteeGUID IN (" + ATrusteeList + ")) OR TrusteeType = 0))))";
}

// AColumn becomes part of the SQL text and of the marker name, so it must be a fixed name from the
// code, as both callers pass. An empty GUID list, a null class or a class without an update table
// ends the call silently.
void RunSharingUpdate(TDataConnection_Abstract& AConnection, TZEN_Class AClass, const std::vector<std::string>& AGUIDs,
                      const std::string& AColumn, const TSharingCaller& ACaller,
                      const std::function<void(TAnyDBParameter&)>& ASetValue) {
  if (AGUIDs.empty() || !AClass) return;
  TZEN_AdapterClass adapter = GetAdapterByClass(AClass);
  const std::string table = adapter ? adapter->UpdateTableName() : std::string();
  if (table.empty()) return;
  TSQLParams params;
  std::string sql =
      "UPDATE " + table + " SET " + AColumn + " = :p" + AColumn + " WHERE GUID IN (" + Markers("pGUID", AGUIDs, params) + ")";
  // Rows that are not the caller's own simply fail to match; they are skipped without an error.
  if (!ACaller.IsAdmin) sql += " AND " + OwnerTest(ACaller, table, params);
  std::unique_ptr<TAnyDBRecordset> rs = SQLConnection(AConnection).GetRecordSet(sql, true);
  rs->Prepare();
  SetParamValues(*rs, params);
  // The new value is set apart from params, which is filled with text here, because the setter
  // chooses the type. It must be set before Execute.
  ASetValue(rs->ParamByName("p" + AColumn));
  rs->Execute();
}

}  // namespace

TSharingStatement FolderSelectForACL(TDataConnection_Abstract& AConnection, const TSharingCaller& ACaller) {
  TSharingStatement r;
  r.Text = "SELECT ALL GUID, ParentFolderGUID, CreatedByGUID From ZEN_Folder";
  if (!ACaller.IsAdmin) {
    const std::string trustees = TrusteeMarkers(ACaller.Trustees, r.Params);
    r.Text += " WHERE " + VisibleCondition("ZEN_Folder", trustees, ACaller, r.Params);
  }
  // An administrator's text has no placeholder, but the call still raises on a connection without
  // SQL.
  r.Text = WithACLTable(AConnection, r.Text);
  return r;
}

TSharingStatement DataFolderSelectForACL(TDataConnection_Abstract& AConnection, const std::string& AOwnerGUID) {
  // Called only for its check: nothing in this statement needs the engine, yet it should fail like
  // the other selects.
  SQLConnection(AConnection);
  TSharingStatement r;
  r.Text = "SELECT ALL GUID, ParentDataFolderGUID, CreatedByGUID FROM ZEN_DataFolder WHERE ZEN_DataFolder.OwnerGUID = "
           ":pOwnerGUID";
  r.Params.emplace_back("pOwnerGUID", AOwnerGUID);
  return r;
}

TSharingStatement ItemSelectForACL(TDataConnection_Abstract& AConnection, const std::vector<std::string>& AFolderGUIDs,
                                   const TSharingCaller& ACaller) {
  TSharingStatement r;
  // The folder test in WHERE drops revisions whose item or folder is not found, so the left joins
  // act as inner joins here.
  r.Text =
      "SELECT ALL ZEN_ItemRevision.GUID As RevisionGUID, ZEN_Item.GUID  As ItemGUID FROM ZEN_ItemRevision LEFT JOIN "
      "ZEN_Item On (ZEN_ItemRevision.ItemGUID = ZEN_Item.GUID) LEFT JOIN ZEN_Folder On (ZEN_Item.FolderGUID = "
      "ZEN_Folder.GUID) WHERE ZEN_Folder.GUID In (" +
      (AFolderGUIDs.empty() ? Markers("pFolder", {std::string()}, r.Params) : Markers("pFolder", AFolderGUIDs, r.Params)) +
      ")";
  // Both the item and the revision must be visible; a shared revision of an item hidden from the
  // caller is not returned.
  if (!ACaller.IsAdmin) {
    const std::string trustees = TrusteeMarkers(ACaller.Trustees, r.Params);
    r.Text += " AND " + VisibleCondition("ZEN_Item", trustees, ACaller, r.Params) + " AND " +
              VisibleCondition("ZEN_ItemRevision", trustees, ACaller, r.Params);
  }
  r.Text = WithACLTable(AConnection, r.Text);
  return r;
}

TSharingStatement ItemRevisionSelectForACL(TDataConnection_Abstract& AConnection, const std::string& AItemGUID,
                                           const TSharingCaller& ACaller) {
  TSharingStatement r;
  r.Text = "SELECT ALL ZEN_ItemRevision.GUID FROM ZEN_ItemRevision WHERE ZEN_ItemRevision.ItemGUID = :pItemGUID";
  r.Params.emplace_back("pItemGUID", AItemGUID);
  // Only the revision is tested here; whether the item itself is visible is not asked, unlike in
  // ItemSelectForACL.
  if (!ACaller.IsAdmin) {
    const std::string trustees = TrusteeMarkers(ACaller.Trustees, r.Params);
    r.Text += " AND " + VisibleCondition("ZEN_ItemRevision", trustees, ACaller, r.Params);
  }
  r.Text = WithACLTable(AConnection, r.Text);
  return r;
}

TSharingStatement SharedItemSelect(TDataConnection_Abstract& AConnection, const std::vector<std::string>& ATrustees) {
  TSharingStatement r;
  const std::string trustees = TrusteeMarkers(ATrustees, r.Params);
  // Works on bit 1 instead of the exact value 15 that VisibleCondition wants. SharingControl and
  // TrusteeType play no part either. The placeholder in the operand is replaced below with the
  // rest.
  const std::string bit = SQLConnection(AConnection).GetBitAndSql("@ACLTable@.AccessRights", "1");
  r.Text = WithACLTable(AConnection,
                        "SELECT DISTINCT ZEN_ItemRevision.ItemGUID As ItemGUID FROM ZEN_ItemRevision WHERE "
                        "(ZEN_ItemRevision.GUID IN (SELECT ObjectGUID FROM @ACLTable@ WHERE (" +
                            bit + ") And (TrusteeGUID IN (" + trustees + "))))");
  return r;
}

void ForEachSharingRow(TDataConnection_Abstract& AConnection, const TSharingStatement& AStatement,
                       const std::function<void(TAnyDBRecordset&)>& ARow) {
  std::unique_ptr<TAnyDBRecordset> rs = SQLConnection(AConnection).GetRecordSet(AStatement.Text, false);
  rs->Prepare();
  SetParamValues(*rs, AStatement.Params);
  rs->Open();
  rs->First();
  while (!rs->Eof()) {
    // ARow gets the open recordset on the current row and should only read it, since this loop
    // does the moving.
    ARow(*rs);
    rs->Next();
  }
}

std::vector<TSharingFolderRow> ReadSharingFolderRows(TDataConnection_Abstract& AConnection,
                                                     const TSharingStatement& AStatement,
                                                     const std::string& AParentField) {
  std::vector<TSharingFolderRow> rows;
  // AParentField must match the statement: ParentFolderGUID for FolderSelectForACL,
  // ParentDataFolderGUID for DataFolderSelectForACL. Neither sorts, so a parent may come after its
  // children.
  ForEachSharingRow(AConnection, AStatement, [&](TAnyDBRecordset& rs) {
    rows.push_back({rs.FieldByName("GUID").AsString(), rs.FieldByName(AParentField).AsString(),
                    rs.FieldByName("CreatedByGUID").AsString()});
  });
  return rows;
}

void UpdateSharingControlRows(TDataConnection_Abstract& AConnection, TZEN_Class AClass,
                              const std::vector<std::string>& AGUIDs, int32_t AValue, const TSharingCaller& ACaller) {
  // The setter runs before this call returns, so capturing AValue by reference is fine.
  RunSharingUpdate(AConnection, AClass, AGUIDs, "SharingControl", ACaller,
                   [&](TAnyDBParameter& p) { p.SetAsInteger(AValue); });
}

void UpdatePayloadSharingRows(TDataConnection_Abstract& AConnection, TZEN_Class AClass,
                              const std::vector<std::string>& AGUIDs, bool AValue, const TSharingCaller& ACaller) {
  RunSharingUpdate(AConnection, AClass, AGUIDs, "IsPayloadShared", ACaller,
                   [&](TAnyDBParameter& p) { p.SetAsBoolean(AValue); });
}

}  // namespace quarn
