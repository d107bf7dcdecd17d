#include "services/QuarnItemHelper.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "base/SystemExceptions.h"
#include "base/SystemExt.h"
#include "data/API_ObjectAdapters.h"
#include "data/API_Objects.h"
#include "data/zen_DataSource.h"
#include "domain/API_RequestHandlers.h"

namespace quarn {

namespace {

// Rights a cache row must grant for the caller to see a shared object.
constexpr int32_t cFullRights = 15;

TDataConnection_AbstractDB& SQLConnection(TActionRequest& ARequest) {
  auto* connection = dynamic_cast<TDataConnection_AbstractDB*>(&ARequest.Connection());
  if (!connection) RaiseError("The data connection does not speak SQL.");
  return *connection;
}

std::string WithACLTable(TActionRequest& ARequest, const std::string& AStatement) {
  return StringReplace(AStatement, "@ACLTable@", SQLConnection(ARequest).GetACLTableName(), rfReplaceAll | rfIgnoreCase);
}

// The condition under which the caller sees a row of `ATable` that it did not create.
std::string VisibleCondition(TActionRequest& ARequest, const std::string& ATable, const std::string& AUserGUID,
                             const std::string& ATrusteeList) {
  return "((" + ATable + ".CreatedByGUID = " + ARequest.Connection().EnquoteString(AUserGUID) + ") OR (" + ATable +
         ".SharingControl = 1 AND " + ATable + ".GUID IN (SELECT ObjectGUID FROM @ACLTable@ WHERE (AccessRights = " +
         std::to_string(cFullRights) + ") And ((TrusteeGUID IN (" + ATrusteeList + ")) OR TrusteeType = 0))))";
}

void AppendQuoted(TActionRequest& ARequest, std::string& AList, const std::string& AValue) {
  if (!AList.empty()) AList += ", ";
  AList += ARequest.Connection().EnquoteString(AValue);
}

// Runs the statement and hands every row to `ARow`.
void ForEachRow(TActionRequest& ARequest, const std::string& AStatement,
                const std::function<void(TAnyDBRecordset&)>& ARow) {
  std::unique_ptr<TAnyDBRecordset> rs = SQLConnection(ARequest).GetRecordSet(AStatement, false);
  rs->Prepare();
  rs->Open();
  rs->First();
  while (!rs->Eof()) {
    ARow(*rs);
    rs->Next();
  }
}

std::string FieldText(TAnyDBRecordset& ARecords, const std::string& AName) {
  return ARecords.FieldByName(AName).AsString();
}

// The quoted GUIDs from AStart, at most ACount of them, joined by ", ".
std::string QuotedRun(TActionRequest& ARequest, const TStringList& AGUIDs, int AStart, int ACount) {
  std::string run;
  const int end = std::min(AStart + ACount, AGUIDs.Count());
  for (int i = AStart; i < end; ++i) AppendQuoted(ARequest, run, AGUIDs[i]);
  return run;
}

// The folders of a statement as a tree, with every folder's children by the rows' parent
// links (also where a loop in those links kept a folder at the top of the tree).
struct TFolderRows {
  TFolderList Tree;
  std::vector<TFolder*> Rows;  // owned by Tree
  std::multimap<std::string, TFolder*> ByParent;  // upper-case parent GUID

  // The folder with exactly this GUID; nullptr when none.
  TFolder* Exact(const std::string& AGUID) const {
    for (TFolder* f : Rows)
      if (f->GUID == AGUID) return f;
    return nullptr;
  }
  // Adds the folder and everything below it under AClass, depth first, each folder once.
  void Collect(const TFolder* AFolder, TZEN_Class AClass, TSortedGUIDLists& ALists,
               std::set<const TFolder*>& AVisited) const {
    if (!AFolder || !AVisited.insert(AFolder).second) return;
    ALists.Add(AClass, AFolder->GUID);
    const auto [first, last] = ByParent.equal_range(UpperCase(AFolder->GUID));
    for (auto it = first; it != last; ++it) Collect(it->second, AClass, ALists, AVisited);
  }
};

// Reads the rows of a folder statement.
void ReadFolderTree(TActionRequest& ARequest, const std::string& AStatement, const std::string& AParentField,
                    TFolderRows& AFolders) {
  ForEachRow(ARequest, AStatement, [&](TAnyDBRecordset& rs) {
    std::string guid = FieldText(rs, "GUID");
    if (guid.empty()) return;
    auto* folder = new TFolder(std::move(guid), FieldText(rs, AParentField), FieldText(rs, "CreatedByGUID"));
    if (!AFolders.Tree.AddFolder(folder)) return;
    AFolders.Rows.push_back(folder);
    if (!folder->ParentGUID.empty()) AFolders.ByParent.emplace(UpperCase(folder->ParentGUID), folder);
  });
  AFolders.Tree.BuildTree();
}

void RunSharingUpdate(TZEN_Class AObjectClass, TActionRequest& ARequest, const TStringList& AGUIDs,
                      const std::string& AColumn, const std::function<void(TAnyDBParameter&)>& ASetValue) {
  const std::string table = GetAdapterByClass(AObjectClass)->UpdateTableName();
  if (table.empty()) return;
  const bool admin = ARequest.IsAdminUser();
  const std::string user = admin ? std::string() : ARequest.GetCurrentUserGUID();
  for (int start = 0; start < AGUIDs.Count(); start += cSharingUpdateBatchSize) {
    std::string sql = "UPDATE " + table + " SET " + AColumn + " = :p" + AColumn + " WHERE GUID IN (" +
                      QuotedRun(ARequest, AGUIDs, start, cSharingUpdateBatchSize) + ")";
    if (!admin) sql += " AND CreatedByGUID = :pCreatedByGUID";
    std::unique_ptr<TAnyDBRecordset> rs = SQLConnection(ARequest).GetRecordSet(sql, true);
    rs->Prepare();
    ASetValue(rs->ParamByName("p" + AColumn));
    if (!admin) rs->ParamByName("pCreatedByGUID").SetAsString(user);
    rs->Execute();
  }
}

std::unique_ptr<ZEN_Folder> NewVirtualFolder(TActionRequest& ARequest, std::string_view AGUID, std::string_view AHRID,
                                             std::string_view ATypeGUID) {
  auto folder = std::make_unique<ZEN_Folder>();
  InitializeNewObject(ARequest, *folder, true);
  folder->GUID = std::string(AGUID);
  folder->HRID = std::string(AHRID);
  folder->FolderTypeGUID = std::string(ATypeGUID);
  folder->IsShared = true;
  folder->AccessRights = 1;
  return folder;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// TFolder, TFolderList.

TFolder::TFolder(std::string AGUID, std::string AParentGUID, std::string AUserGUID)
    : GUID(std::move(AGUID)),
      ParentGUID(std::move(AParentGUID)),
      UserGUID(std::move(AUserGUID)),
      Children(std::make_unique<TFolderList>()) {}

TFolder::~TFolder() = default;

void TFolder::AddChild(TFolder* AChild) {
  AChild->Parent = this;
  Children->AddFolder(AChild);
}

TFolderList::TFolderList() {
  FFolders.SetSorted(true);
  FFolders.SetCaseSensitive(false);
  FFolders.SetDuplicates(TDuplicates::dupIgnore);
}

TFolderList::~TFolderList() { Clear(); }

bool TFolderList::AddFolder(TFolder* AFolder) {
  int index = 0;
  if (FFolders.Find(AFolder->GUID, index)) {
    delete AFolder;
    return false;
  }
  FFolders.AddObject(AFolder->GUID, AFolder);
  return true;
}

TFolder* TFolderList::GetItem(int AIndex) const { return static_cast<TFolder*>(FFolders.GetObject(AIndex)); }

TFolder* TFolderList::GetFolderByGuid(const std::string& AGUID) const {
  int index = 0;
  return FFolders.Find(AGUID, index) ? GetItem(index) : nullptr;
}

void TFolderList::Clear() {
  for (int i = 0; i < FFolders.Count(); ++i) delete GetItem(i);
  FFolders.Clear();
}

TFolder* TFolderList::Extract(int AIndex) {
  TFolder* folder = GetItem(AIndex);
  FFolders.PutObject(AIndex, nullptr);
  FFolders.Delete(AIndex);
  return folder;
}

void TFolderList::BuildTree() {
  for (int i = 0; i < Count(); ++i) {
    TFolder* folder = GetItem(i);
    TFolder* parent = GetFolderByGuid(folder->ParentGUID);
    if (!parent) continue;
    // A link that makes the folder its own ancestor would close a loop.
    bool loops = false;
    for (const TFolder* up = parent; up && !loops; up = up->Parent) loops = up == folder;
    if (loops) continue;
    folder->Parent = parent;
  }
  for (int i = Count() - 1; i >= 0; --i) {
    TFolder* folder = GetItem(i);
    if (!folder->Parent) continue;
    TFolder* parent = folder->Parent;
    Extract(i);
    parent->Children->AddFolder(folder);
  }
}

// ---------------------------------------------------------------------------------------
// Builders.

std::string BuildTrusteeList(TActionRequest& ARequest, bool AWithAccount) {
  TStringList trustees;
  ARequest.GetCurrentUserGroups(trustees);
  trustees.Add(ARequest.GetCurrentUserGUID());
  if (AWithAccount) trustees.Add(ARequest.GetCurrentAccountGUID());
  std::string list;
  for (const auto& t : trustees)
    if (!t.Text.empty()) AppendQuoted(ARequest, list, t.Text);
  // An empty IN list is not SQL; a value no trustee has stands for none.
  return list.empty() ? ARequest.Connection().EnquoteString("") : list;
}

std::string BuildSharedItemSelect(TActionRequest& ARequest, const std::string& ATrusteeList) {
  const std::string bit = SQLConnection(ARequest).GetBitAndSql("@ACLTable@.AccessRights", "1");
  return WithACLTable(ARequest,
                      "SELECT DISTINCT ZEN_ItemRevision.ItemGUID As ItemGUID FROM ZEN_ItemRevision WHERE "
                      "(ZEN_ItemRevision.GUID IN (SELECT ObjectGUID FROM @ACLTable@ WHERE (" +
                          bit + ") And (TrusteeGUID IN (" + ATrusteeList + "))))");
}

std::string BuildItemSelectForACL(TActionRequest& ARequest, const std::string& AFolderGUIDs,
                                  const std::string& AUserGUID, const std::string& ATrusteeList, bool AIsAdmin) {
  std::string sql =
      "SELECT ALL ZEN_ItemRevision.GUID As RevisionGUID, ZEN_Item.GUID  As ItemGUID FROM ZEN_ItemRevision LEFT JOIN "
      "ZEN_Item On (ZEN_ItemRevision.ItemGUID = ZEN_Item.GUID) LEFT JOIN ZEN_Folder On (ZEN_Item.FolderGUID = "
      "ZEN_Folder.GUID) WHERE ZEN_Folder.GUID In (" +
      AFolderGUIDs + ")";
  if (!AIsAdmin)
    sql += " AND " + VisibleCondition(ARequest, "ZEN_Item", AUserGUID, ATrusteeList) + " AND " +
           VisibleCondition(ARequest, "ZEN_ItemRevision", AUserGUID, ATrusteeList);
  return WithACLTable(ARequest, sql);
}

std::string BuildItemRevisonSelectForACL(TActionRequest& ARequest, const std::string& AItemGUID,
                                         const std::string& AUserGUID, const std::string& ATrusteeList,
                                         bool AIsAdmin) {
  std::string sql = "SELECT ALL ZEN_ItemRevision.GUID FROM ZEN_ItemRevision WHERE ZEN_ItemRevision.ItemGUID = (" +
                    ARequest.Connection().EnquoteString(AItemGUID) + ")";
  if (!AIsAdmin) sql += " AND " + VisibleCondition(ARequest, "ZEN_ItemRevision", AUserGUID, ATrusteeList);
  return WithACLTable(ARequest, sql);
}

std::string BuildDataFolderSelectForACL(TActionRequest& ARequest, const std::string& AOwnerGUID) {
  return "SELECT ALL GUID, ParentDataFolderGUID, CreatedByGUID FROM ZEN_DataFolder WHERE ZEN_DataFolder.OwnerGUID = (" +
         ARequest.Connection().EnquoteString(AOwnerGUID) + ")";
}

std::string BuildFolderSelectForACL(TActionRequest& ARequest, const std::string& AUserGUID,
                                    const std::string& AAccountGUID, bool AIsAdmin) {
  std::string sql = "SELECT ALL GUID, ParentFolderGUID, CreatedByGUID From ZEN_Folder";
  if (!AIsAdmin) {
    std::string trustees;
    AppendQuoted(ARequest, trustees, AUserGUID);
    AppendQuoted(ARequest, trustees, AAccountGUID);
    sql += " WHERE " + VisibleCondition(ARequest, "ZEN_Folder", AUserGUID, trustees);
  }
  return WithACLTable(ARequest, sql);
}

// ---------------------------------------------------------------------------------------
// Collectors.

void BuildChildFoldersForACL(TActionRequest& ARequest, const std::string& AFolderGUID, TSortedGUIDLists& ALists) {
  if (AFolderGUID.empty()) return;
  TFolderRows folders;
  ReadFolderTree(ARequest,
                 BuildFolderSelectForACL(ARequest, ARequest.GetCurrentUserGUID(), ARequest.GetCurrentAccountGUID(),
                                         ARequest.IsAdminUser()),
                 "ParentFolderGUID", folders);
  std::set<const TFolder*> collected;
  folders.Collect(folders.Exact(AFolderGUID), ZEN_Folder::Descriptor(), ALists, collected);
}

void BuildChildItemsAndRevisionsForACL(TActionRequest& ARequest, const TStringList& AFolderGUIDs,
                                       TSortedGUIDLists& ALists) {
  if (AFolderGUIDs.Count() == 0) return;
  const std::string trustees = BuildTrusteeList(ARequest, true);
  const std::string user = ARequest.GetCurrentUserGUID();
  const bool admin = ARequest.IsAdminUser();
  for (int start = 0; start < AFolderGUIDs.Count(); start += cACLQueryBatchSize) {
    const std::string sql = BuildItemSelectForACL(
        ARequest, QuotedRun(ARequest, AFolderGUIDs, start, cACLQueryBatchSize), user, trustees, admin);
    ForEachRow(ARequest, sql, [&](TAnyDBRecordset& rs) {
      if (std::string item = FieldText(rs, "ItemGUID"); !item.empty()) ALists.Add(ZEN_Item::Descriptor(), item);
      if (std::string revision = FieldText(rs, "RevisionGUID"); !revision.empty())
        ALists.Add(ZEN_ItemRevision::Descriptor(), revision);
    });
  }
}

void BuildChildRevisionsForACL(TActionRequest& ARequest, const std::string& AItemGUID, TSortedGUIDLists& ALists) {
  if (AItemGUID.empty()) return;
  const std::string sql = BuildItemRevisonSelectForACL(ARequest, AItemGUID, ARequest.GetCurrentUserGUID(),
                                                       BuildTrusteeList(ARequest, true), ARequest.IsAdminUser());
  ForEachRow(ARequest, sql, [&](TAnyDBRecordset& rs) {
    if (std::string revision = FieldText(rs, "GUID"); !revision.empty())
      ALists.Add(ZEN_ItemRevision::Descriptor(), revision);
  });
}

void BuildChildDataFoldersForACL(TActionRequest& ARequest, const std::string& AFolderGUID,
                                 const std::string& AOwnerGUID, TSortedGUIDLists& ALists) {
  if (AOwnerGUID.empty()) return;
  TFolderRows folders;
  ReadFolderTree(ARequest, BuildDataFolderSelectForACL(ARequest, AOwnerGUID), "ParentDataFolderGUID", folders);
  std::set<const TFolder*> collected;
  if (!AFolderGUID.empty()) {
    folders.Collect(folders.Exact(AFolderGUID), ZEN_DataFolder::Descriptor(), ALists, collected);
    return;
  }
  for (int i = 0; i < folders.Tree.Count(); ++i)
    folders.Collect(folders.Tree.GetItem(i), ZEN_DataFolder::Descriptor(), ALists, collected);
}

void BuildSharedItems(TActionRequest& ARequest, TStringList& AGUIDs) {
  ForEachRow(ARequest, BuildSharedItemSelect(ARequest, BuildTrusteeList(ARequest, false)), [&](TAnyDBRecordset& rs) {
    if (std::string item = FieldText(rs, "ItemGUID"); !item.empty()) AGUIDs.Add(item);
  });
}

// ---------------------------------------------------------------------------------------
// Updates and reads.

void UpdateSharingControl(TZEN_Class AObjectClass, TActionRequest& ARequest, const TStringList& AGUIDs,
                          int32_t ASharingControl) {
  if (AGUIDs.Count() == 0 || !AObjectClass || !AObjectClass->InheritsFrom(ZEN_ShareableObject::Descriptor())) return;
  RunSharingUpdate(AObjectClass, ARequest, AGUIDs, "SharingControl",
                   [&](TAnyDBParameter& p) { p.SetAsInteger(ASharingControl); });
}

void UpdatePayloadSharing(TZEN_Class AObjectClass, TActionRequest& ARequest, const TStringList& AGUIDs,
                          bool AIsPayloadShared) {
  if (AGUIDs.Count() == 0 || !AObjectClass) return;
  RunSharingUpdate(AObjectClass, ARequest, AGUIDs, "IsPayloadShared",
                   [&](TAnyDBParameter& p) { p.SetAsBoolean(AIsPayloadShared); });
}

void GetSharedItems(TActionRequest& ARequest, const std::string& AInputCursor, ZEN_ObjectList& ARecords,
                    ZEN_GetResult& AMethodResult) {
  TStringList items;
  items.SetSorted(true);
  items.SetCaseSensitive(false);
  BuildSharedItems(ARequest, items);
  if (items.Count() == 0) {
    // Nothing is shared with the caller: an empty page, never an unfiltered one.
    AMethodResult.Success = true;
    return;
  }
  std::string filter;
  for (int start = 0; start < items.Count(); start += cACLQueryBatchSize) {
    if (!filter.empty()) filter += " OR ";
    filter += "GUID IN (" + QuotedRun(ARequest, items, start, cACLQueryBatchSize) + ")";
  }
  if (items.Count() > cACLQueryBatchSize) filter = "(" + filter + ")";
  GetImplementation(ZEN_NonSharedItem::Descriptor(), ARequest, AInputCursor, filter, ARecords, AMethodResult,
                    cSharedItemsPageSize);
}

void AddAllFolders(TActionRequest& ARequest, ZEN_ObjectList& ARecords, int32_t AFacetCount) {
  std::unique_ptr<ZEN_Folder> folder = NewVirtualFolder(ARequest, cAllFoldersGUID, cAllFoldersHRID, cAllFoldersTypeGUID);
  folder->FacetCount = AFacetCount;
  ARecords.Add(folder.release());
}

void AddSharedFolder(TActionRequest& ARequest, ZEN_ObjectList& ARecords) {
  ARecords.Add(NewVirtualFolder(ARequest, cSharedFolderGUID, cSharedFolderHRID, cSharedFolderTypeGUID).release());
}

}  // namespace quarn
