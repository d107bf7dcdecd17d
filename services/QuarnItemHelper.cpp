/*
 * Works out which folders, items, revisions and data folders a request's caller may see, and
 * changes the sharing columns of stored rows. Each entry point first derives the caller's
 * identity, trustees and administrative reach from the request, then has the data layer build the
 * statement. Folder rows are read whole into an in-memory tree and the wanted branch is picked
 * from it, while item and revision rows are streamed straight into the caller's lists. Long GUID
 * lists are cut into runs, each with its own condition or statement. Nothing is kept between
 * calls, so each one resolves the caller and reads the rows afresh.
 */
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
#include "data/SharingQueries.h"
#include "data/zen_DataSource.h"
#include "domain/API_RequestHandlers.h"

namespace quarn {

namespace {

std::string FieldText(TAnyDBRecordset& ARecords, const std::string& AName) {
  return ARecords.FieldByName(AName).AsString();
}

// The folders of a statement as a tree, with every folder's children by the rows' parent
// links (also where a loop in those links kept a folder at the top of the tree).
struct TFolderRows {
  // Owns every folder, directly or through the Children of its top folders. BuildTree moves the
  // folder objects without copying them, so the plain pointers in Rows and ByParent stay valid for
  // as long as Tree lives.
  TFolderList Tree;
  std::vector<TFolder*> Rows;  // owned by Tree
  std::multimap<std::string, TFolder*> ByParent;  // upper-case parent GUID

  // The folder with exactly this GUID; nullptr when none.
  TFolder* Exact(const std::string& AGUID) const {
    // Scans Rows because after BuildTree the top list no longer holds nested folders. The
    // comparison respects case, unlike the lookups of TFolderList and ByParent.
    for (TFolder* f : Rows)
      if (f->GUID == AGUID) return f;
    return nullptr;
  }
  // Adds the folder and everything below it under AClass, depth first, each folder once.
  void Collect(const TFolder* AFolder, TZEN_Class AClass, TSortedGUIDLists& ALists,
               std::set<const TFolder*>& AVisited) const {
    // The visited set ends the recursion on looped links: with A below B and B below A, starting
    // at A adds A, then B, and stops on meeting A again. The null test lets callers pass the
    // result of Exact unchecked.
    if (!AFolder || !AVisited.insert(AFolder).second) return;
    ALists.Add(AClass, AFolder->GUID);
    // Follows ByParent and not Children, since a folder that BuildTree kept at the top to avoid a
    // loop is missing from its parent's Children. The key is upper-cased just as it was when
    // stored.
    const auto [first, last] = ByParent.equal_range(UpperCase(AFolder->GUID));
    for (auto it = first; it != last; ++it) Collect(it->second, AClass, ALists, AVisited);
  }
};

// The folder rows as a tree.
void BuildFolderTree(const std::vector<TSharingFolderRow>& ARows, TFolderRows& AFolders) {
  for (const TSharingFolderRow& row : ARows) {
    // A folder with an empty GUID would be found by BuildTree as the parent of every row whose
    // parent link is empty.
    if (row.GUID.empty()) continue;
    auto* folder = new TFolder(row.GUID, row.ParentGUID, row.CreatedByGUID);
    // On a repeated GUID AddFolder has already freed the folder, so the pointer must not reach
    // Rows or ByParent. The first row with a GUID wins.
    if (!AFolders.Tree.AddFolder(folder)) continue;
    AFolders.Rows.push_back(folder);
    if (!folder->ParentGUID.empty()) AFolders.ByParent.emplace(UpperCase(folder->ParentGUID), folder);
  }
  // Linking waits until all rows are in, because a child's row may come before its parent's.
  AFolders.Tree.BuildTree();
}

// The organisation whose users' rows the caller administers (the one it administers); none
// for a caller who administers every organisation's or none.
std::string AdministeredOrganisation(TActionRequest& ARequest) {
  // An administrator of every organisation gets no name here because IsAdmin in TSharingCaller
  // already covers it.
  if (ARequest.AdministersEveryOrganisation() || !ARequest.IsAdminUser()) return {};
  return ARequest.AccessControl().AdministeredOrganisation();
}

// The caller of the request: its user and trustees (with the organisation account when
// asked), whether it administers every organisation's rows, and whose rows it administers.
TSharingCaller SharingCaller(TActionRequest& ARequest, bool AWithAccount) {
  TSharingCaller caller;
  caller.UserGUID = ARequest.GetCurrentUserGUID();
  caller.Trustees = BuildTrusteeList(ARequest, AWithAccount);
  caller.IsAdmin = ARequest.AdministersEveryOrganisation();
  caller.Organisation = AdministeredOrganisation(ARequest);
  return caller;
}

std::unique_ptr<ZEN_Folder> NewVirtualFolder(TActionRequest& ARequest, std::string_view AGUID, std::string_view AHRID,
                                             std::string_view ATypeGUID) {
  // The fixed values are assigned after InitializeNewObject, so they stand whatever it put into
  // those fields.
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

// Defined here, where TFolderList is a complete type, as the unique_ptr needs it to delete
// Children. Deleting a folder thereby deletes everything below it.
TFolder::~TFolder() = default;

void TFolder::AddChild(TFolder* AChild) {
  // Parent is set before the hand-over because AddFolder frees the child when a sibling has the
  // same GUID; the pointer may not be used after that call.
  AChild->Parent = this;
  Children->AddFolder(AChild);
}

TFolderList::TFolderList() {
  // AddFolder and GetFolderByGuid depend on these settings: Find searches a sorted list, and GUIDs
  // differing only in case count as one folder.
  FFolders.SetSorted(true);
  FFolders.SetCaseSensitive(false);
  FFolders.SetDuplicates(TDuplicates::dupIgnore);
}

TFolderList::~TFolderList() { Clear(); }

bool TFolderList::AddFolder(TFolder* AFolder) {
  int index = 0;
  // The duplicate is looked for before adding, so that the refused folder can be freed and the
  // caller told. Either way the caller gives up ownership.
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
  // The slot is emptied first, so the list no longer refers to the folder when its entry goes. The
  // caller then owns the folder, and later entries move down by one index.
  FFolders.PutObject(AIndex, nullptr);
  FFolders.Delete(AIndex);
  return folder;
}

void TFolderList::BuildTree() {
  // The first pass only sets Parent and leaves the list whole, since GetFolderByGuid can find a
  // parent only while it is still in this list.
  for (int i = 0; i < Count(); ++i) {
    TFolder* folder = GetItem(i);
    TFolder* parent = GetFolderByGuid(folder->ParentGUID);
    if (!parent) continue;
    // A link that makes the folder its own ancestor would close a loop.
    bool loops = false;
    // Climbs the links set so far, which never form a loop, so the walk ends. If A names B and B
    // names A, A is handled first and gets B as parent; for B the climb goes from A to B itself,
    // so B stays at the top with A below it. A folder naming itself is caught on the first step.
    for (const TFolder* up = parent; up && !loops; up = up->Parent) loops = up == folder;
    if (loops) continue;
    folder->Parent = parent;
  }
  // Runs backwards because Extract shifts the entries after i, which have been handled by then. A
  // folder that already moved below its parent keeps its address, so its own children can still be
  // hung onto it.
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

std::vector<std::string> BuildTrusteeList(TActionRequest& ARequest, bool AWithAccount) {
  TStringList trustees;
  ARequest.GetCurrentUserGroups(trustees);
  trustees.Add(ARequest.GetCurrentUserGUID());
  if (AWithAccount) trustees.Add(ARequest.GetCurrentAccountGUID());
  std::vector<std::string> list;
  // Groups come first, then the user, then the account. Empty values are dropped here so that none
  // is bound as a trustee.
  for (const auto& t : trustees)
    if (!t.Text.empty()) list.push_back(t.Text);
  return list;
}

// ---------------------------------------------------------------------------------------
// Statements.

namespace {

// Takes the trustees by value so their strings can be moved out. Dropping empty ones matters for
// BuildFolderSelectForACL, which passes the user and account GUIDs unfiltered.
TSharingCaller CallerOf(const std::string& AUserGUID, std::vector<std::string> ATrustees, bool AIsAdmin,
                        const std::string& AOrganisation = {}) {
  TSharingCaller caller;
  caller.Organisation = AOrganisation;
  caller.UserGUID = AUserGUID;
  for (std::string& t : ATrustees)
    if (!t.empty()) caller.Trustees.push_back(std::move(t));
  caller.IsAdmin = AIsAdmin;
  return caller;
}

}  // namespace

TSharingStatement BuildSharedItemSelect(TActionRequest& ARequest, const std::vector<std::string>& ATrustees) {
  return SharedItemSelect(ARequest.Connection(), ATrustees);
}

TSharingStatement BuildItemSelectForACL(TActionRequest& ARequest, const std::vector<std::string>& AFolderGUIDs,
                                        const std::string& AUserGUID, const std::vector<std::string>& ATrustees,
                                        bool AIsAdmin, const std::string& AOrganisation) {
  return ItemSelectForACL(ARequest.Connection(), AFolderGUIDs, CallerOf(AUserGUID, ATrustees, AIsAdmin, AOrganisation));
}

TSharingStatement BuildItemRevisonSelectForACL(TActionRequest& ARequest, const std::string& AItemGUID,
                                               const std::string& AUserGUID,
                                               const std::vector<std::string>& ATrustees, bool AIsAdmin,
                                               const std::string& AOrganisation) {
  return ItemRevisionSelectForACL(ARequest.Connection(), AItemGUID,
                                  CallerOf(AUserGUID, ATrustees, AIsAdmin, AOrganisation));
}

TSharingStatement BuildDataFolderSelectForACL(TActionRequest& ARequest, const std::string& AOwnerGUID) {
  return DataFolderSelectForACL(ARequest.Connection(), AOwnerGUID);
}

TSharingStatement BuildFolderSelectForACL(TActionRequest& ARequest, const std::string& AUserGUID,
                                          const std::string& AAccountGUID, bool AIsAdmin,
                                          const std::string& AOrganisation) {
  // Only the user and the organisation account act as trustees here; the caller's groups are not
  // passed, unlike in the item and revision collectors.
  return FolderSelectForACL(ARequest.Connection(),
                            CallerOf(AUserGUID, {AUserGUID, AAccountGUID}, AIsAdmin, AOrganisation));
}

// ---------------------------------------------------------------------------------------
// Collectors.

void BuildChildFoldersForACL(TActionRequest& ARequest, const std::string& AFolderGUID, TSortedGUIDLists& ALists) {
  if (AFolderGUID.empty()) return;
  // The folders the user (or its organisation) sees.
  const std::string user = ARequest.GetCurrentUserGUID();
  // Reads all folders the caller sees, not just the wanted branch. A folder is therefore reached
  // only through visible ones: if F holds G and G holds H, but G is not visible, collecting from F
  // does not reach H.
  const TSharingStatement select =
      BuildFolderSelectForACL(ARequest, user, ARequest.GetCurrentAccountGUID(), ARequest.AdministersEveryOrganisation(),
                              AdministeredOrganisation(ARequest));
  TFolderRows folders;
  BuildFolderTree(ReadSharingFolderRows(ARequest.Connection(), select, "ParentFolderGUID"), folders);
  std::set<const TFolder*> collected;
  // A GUID that is not among the visible folders, or differs in case, adds nothing.
  folders.Collect(folders.Exact(AFolderGUID), ZEN_Folder::Descriptor(), ALists, collected);
}

void BuildChildItemsAndRevisionsForACL(TActionRequest& ARequest, const TStringList& AFolderGUIDs,
                                       TSortedGUIDLists& ALists) {
  if (AFolderGUIDs.Count() == 0) return;
  const TSharingCaller caller = SharingCaller(ARequest, true);
  TDataConnection_Abstract& connection = ARequest.Connection();
  // 1200 folders give three statements, starting at 0, 500 and 1000. The caller is resolved once,
  // before the loop, and serves them all.
  for (int start = 0; start < AFolderGUIDs.Count(); start += cACLQueryBatchSize) {
    ForEachSharingRow(connection,
                      BuildItemSelectForACL(ARequest, StringsOf(AFolderGUIDs, start, cACLQueryBatchSize),
                                            caller.UserGUID, caller.Trustees, caller.IsAdmin, caller.Organisation),
                      [&](TAnyDBRecordset& rs) {
                        // The two columns are tested separately, so a row lacking one value still
                        // contributes the other.
                        if (std::string item = FieldText(rs, "ItemGUID"); !item.empty())
                          ALists.Add(ZEN_Item::Descriptor(), item);
                        if (std::string revision = FieldText(rs, "RevisionGUID"); !revision.empty())
                          ALists.Add(ZEN_ItemRevision::Descriptor(), revision);
                      });
  }
}

void BuildChildRevisionsForACL(TActionRequest& ARequest, const std::string& AItemGUID, TSortedGUIDLists& ALists) {
  if (AItemGUID.empty()) return;
  // The organisation account counts as a trustee here, whereas BuildSharedItems leaves it out.
  const TSharingCaller caller = SharingCaller(ARequest, true);
  ForEachSharingRow(ARequest.Connection(),
                    BuildItemRevisonSelectForACL(ARequest, AItemGUID, caller.UserGUID, caller.Trustees, caller.IsAdmin,
                                                 caller.Organisation),
                    [&](TAnyDBRecordset& rs) {
                      if (std::string revision = FieldText(rs, "GUID"); !revision.empty())
                        ALists.Add(ZEN_ItemRevision::Descriptor(), revision);
                    });
}

void BuildChildDataFoldersForACL(TActionRequest& ARequest, const std::string& AFolderGUID,
                                 const std::string& AOwnerGUID, TSortedGUIDLists& ALists) {
  if (AOwnerGUID.empty()) return;
  TDataConnection_Abstract& connection = ARequest.Connection();
  TFolderRows folders;
  BuildFolderTree(ReadSharingFolderRows(connection, BuildDataFolderSelectForACL(ARequest, AOwnerGUID),
                                        "ParentDataFolderGUID"),
                  folders);
  std::set<const TFolder*> collected;
  // A given folder that is not among the owner's rows yields nothing; it does not fall back to the
  // whole set.
  if (!AFolderGUID.empty()) {
    folders.Collect(folders.Exact(AFolderGUID), ZEN_DataFolder::Descriptor(), ALists, collected);
    return;
  }
  // Every folder lies below some top folder, so starting from each of them covers all. The shared
  // visited set keeps folders in a loop from being added again from another start.
  for (int i = 0; i < folders.Tree.Count(); ++i)
    folders.Collect(folders.Tree.GetItem(i), ZEN_DataFolder::Descriptor(), ALists, collected);
}

void BuildSharedItems(TActionRequest& ARequest, TStringList& AGUIDs) {
  ForEachSharingRow(ARequest.Connection(), BuildSharedItemSelect(ARequest, BuildTrusteeList(ARequest, false)),
                    [&](TAnyDBRecordset& rs) {
                      if (std::string item = FieldText(rs, "ItemGUID"); !item.empty()) AGUIDs.Add(item);
                    });
}

// ---------------------------------------------------------------------------------------
// Updates and reads.

void UpdateSharingControl(TZEN_Class AObjectClass, TActionRequest& ARequest, const TStringList& AGUIDs,
                          int32_t ASharingControl) {
  // The null test must precede InheritsFrom. Classes outside ZEN_ShareableObject are ignored
  // silently, without an error to the caller.
  if (AGUIDs.Count() == 0 || !AObjectClass || !AObjectClass->InheritsFrom(ZEN_ShareableObject::Descriptor())) return;
  const TSharingCaller caller = SharingCaller(ARequest, false);
  // 250 GUIDs take three statements, starting at 0, 100 and 200, all under the same caller.
  for (int start = 0; start < AGUIDs.Count(); start += cSharingUpdateBatchSize)
    UpdateSharingControlRows(ARequest.Connection(), AObjectClass, StringsOf(AGUIDs, start, cSharingUpdateBatchSize),
                             ASharingControl, caller);
}

void UpdatePayloadSharing(TZEN_Class AObjectClass, TActionRequest& ARequest, const TStringList& AGUIDs,
                          bool AIsPayloadShared) {
  // Unlike UpdateSharingControl, this accepts any class that is not null.
  if (AGUIDs.Count() == 0 || !AObjectClass) return;
  const TSharingCaller caller = SharingCaller(ARequest, false);
  for (int start = 0; start < AGUIDs.Count(); start += cSharingUpdateBatchSize)
    UpdatePayloadSharingRows(ARequest.Connection(), AObjectClass, StringsOf(AGUIDs, start, cSharingUpdateBatchSize),
                             AIsPayloadShared, caller);
}

void GetSharedItems(TActionRequest& ARequest, const std::string& AInputCursor, ZEN_ObjectList& ARecords,
                    ZEN_GetResult& AMethodResult) {
  TStringList items;
  // Sorting makes the order of the GUIDs, and so the content of each run, independent of the order
  // in which the rows arrive.
  items.SetSorted(true);
  items.SetCaseSensitive(false);
  BuildSharedItems(ARequest, items);
  if (items.Count() == 0) {
    // Nothing is shared with the caller: an empty page, never an unfiltered one.
    AMethodResult.Success = true;
    return;
  }
  TSqlCondition filter;
  for (int start = 0; start < items.Count(); start += cACLQueryBatchSize) {
    TSqlCondition run = TSqlCondition::In("GUID", StringsOf(items, start, cACLQueryBatchSize));
    // The first run becomes the filter itself and later ones are joined with OR: 1200 items give
    // three IN conditions in one filter. A single filter lets the cursor page through the whole
    // set, which separate reads per run would not.
    filter = start == 0 ? std::move(run) : std::move(filter) || std::move(run);
  }
  GetImplementation(ZEN_NonSharedItem::Descriptor(), ARequest, AInputCursor, filter, ARecords, AMethodResult,
                    cSharedItemsPageSize);
}

void AddAllFolders(TActionRequest& ARequest, ZEN_ObjectList& ARecords, int32_t AFacetCount) {
  std::unique_ptr<ZEN_Folder> folder = NewVirtualFolder(ARequest, cAllFoldersGUID, cAllFoldersHRID, cAllFoldersTypeGUID);
  folder->FacetCount = AFacetCount;
  // The unique_ptr holds the folder until this point, so an exception while filling it in frees
  // it; release then passes the raw pointer to ARecords.
  ARecords.Add(folder.release());
}

void AddSharedFolder(TActionRequest& ARequest, ZEN_ObjectList& ARecords) {
  ARecords.Add(NewVirtualFolder(ARequest, cSharedFolderGUID, cSharedFolderHRID, cSharedFolderTypeGUID).release());
}

}  // namespace quarn
