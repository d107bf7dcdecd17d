// Sharing: what a caller may see of the folder tree, items and revisions by the local copy
// of the security service's access lists (the access-control cache table), the
// collectors that gather an object's descendants for the ACL client, the updates of the
// sharing columns, the page of items shared with the caller and the two virtual folders.
//
// A caller sees an object when the caller created it, or when the object is shared
// (SharingControl 1) and the cache holds for it a row with full rights (15) whose trustee
// is the caller, one of the caller's groups or organisation, or everybody (TrusteeType 0).
// An administrator sees everything.
//
// The statements themselves are the data layer's (data/SharingQueries.h), every value
// bound; GUID lists go into IN conditions in runs of at most 500 (updates: 100). Errors of
// the data connection reach the caller unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/Classes.h"
#include "data/SharingQueries.h"
#include "data/zen_Objects.h"
#include "domain/zen_Requests.h"

namespace quarn {

// The virtual folders.
inline constexpr std::string_view cAllFoldersGUID = "62232CD9-C70C-45B0-BEE2-05FCFD08EA2B";
inline constexpr std::string_view cAllFoldersHRID = "All folders";
inline constexpr std::string_view cAllFoldersTypeGUID = "28E8A24F-56A4-4384-93B1-BEC0FB2687AD";
inline constexpr std::string_view cSharedFolderGUID = "ABD8DBAB-2E14-4439-8CBB-43548F1CFB43";
inline constexpr std::string_view cSharedFolderHRID = "Shared with me";
inline constexpr std::string_view cSharedFolderTypeGUID = "861DF1C7-58E5-4615-802A-9BAEDDA38FAA";

// Sizes of the runs of GUIDs.
inline constexpr int cSharingUpdateBatchSize = 100;
inline constexpr int cACLQueryBatchSize = 500;
// The page of the shared-with-me read.
inline constexpr int32_t cSharedItemsPageSize = 500;

// ---------------------------------------------------------------------------------------
// Folder trees read from the store.

class TFolderList;

class TFolder : public TObject {
 public:
  TFolder(std::string AGUID, std::string AParentGUID, std::string AUserGUID);
  ~TFolder() override;
  TFolder(const TFolder&) = delete;
  TFolder& operator=(const TFolder&) = delete;

  std::string GUID;
  std::string ParentGUID;
  std::string UserGUID;  // the row's CreatedByGUID
  std::unique_ptr<TFolderList> Children;
  TFolder* Parent = nullptr;  // not owned; nullptr at the top

  // Takes the child into Children and sets its Parent.
  void AddChild(TFolder* AChild);
};

// Folders by GUID (sorted, duplicates ignored, lookup ignoring case); owns them.
class TFolderList : public TObject {
 public:
  TFolderList();
  ~TFolderList() override;
  TFolderList(const TFolderList&) = delete;
  TFolderList& operator=(const TFolderList&) = delete;

  // Takes the folder; false (and the folder freed) when its GUID is already present.
  bool AddFolder(TFolder* AFolder);
  TFolder* GetItem(int AIndex) const;
  int Count() const { return FFolders.Count(); }
  TFolder* GetFolderByGuid(const std::string& AGUID) const;
  void Clear();
  // Hangs every folder whose parent is in the list below that parent; the top list keeps
  // the folders without one. A folder never becomes its own ancestor: a link that would
  // close a loop is left out, and the folder stays at the top.
  void BuildTree();

 private:
  // Removes the entry without freeing the folder.
  TFolder* Extract(int AIndex);
  TStringList FFolders;
};

// ---------------------------------------------------------------------------------------
// The caller.

// The caller's trustees: the GroupID of every group, the user GUID and, with AWithAccount,
// the organisation account GUID (empty values left out).
std::vector<std::string> BuildTrusteeList(TActionRequest& ARequest, bool AWithAccount);

// ---------------------------------------------------------------------------------------
// Statements: the data layer's (data/SharingQueries.h) on the request's connection, every
// value bound. A caller who does not administer every organisation (AIsAdmin) sees what it
// or one of the users the store records for AOrganisation (the organisation it administers;
// empty: none) created, or what is shared with one of ATrustees (or with everybody).

// ItemGUID of the items with a revision shared with one of the trustees (read right).
TSharingStatement BuildSharedItemSelect(TActionRequest& ARequest, const std::vector<std::string>& ATrustees);
// RevisionGUID, ItemGUID of the revisions (and their items) in the folders.
TSharingStatement BuildItemSelectForACL(TActionRequest& ARequest, const std::vector<std::string>& AFolderGUIDs,
                                        const std::string& AUserGUID, const std::vector<std::string>& ATrustees,
                                        bool AIsAdmin, const std::string& AOrganisation = {});
// GUID of the revisions of the item.
TSharingStatement BuildItemRevisonSelectForACL(TActionRequest& ARequest, const std::string& AItemGUID,
                                               const std::string& AUserGUID,
                                               const std::vector<std::string>& ATrustees, bool AIsAdmin,
                                               const std::string& AOrganisation = {});
// GUID, ParentDataFolderGUID, CreatedByGUID of every data folder of the owner.
TSharingStatement BuildDataFolderSelectForACL(TActionRequest& ARequest, const std::string& AOwnerGUID);
// GUID, ParentFolderGUID, CreatedByGUID of the folders the user or its organisation
// account sees.
TSharingStatement BuildFolderSelectForACL(TActionRequest& ARequest, const std::string& AUserGUID,
                                          const std::string& AAccountGUID, bool AIsAdmin,
                                          const std::string& AOrganisation = {});

// ---------------------------------------------------------------------------------------
// Collectors.

void BuildChildFoldersForACL(TActionRequest& ARequest, const std::string& AFolderGUID, TSortedGUIDLists& ALists);
void BuildChildItemsAndRevisionsForACL(TActionRequest& ARequest, const TStringList& AFolderGUIDs,
                                       TSortedGUIDLists& ALists);
void BuildChildRevisionsForACL(TActionRequest& ARequest, const std::string& AItemGUID, TSortedGUIDLists& ALists);
// Every data folder of the owner when AFolderGUID is empty, else that folder and those
// below it.
void BuildChildDataFoldersForACL(TActionRequest& ARequest, const std::string& AFolderGUID,
                                 const std::string& AOwnerGUID, TSortedGUIDLists& ALists);
void BuildSharedItems(TActionRequest& ARequest, TStringList& AGUIDs);

// ---------------------------------------------------------------------------------------
// Updates and reads.

// Sets SharingControl (classes of ZEN_ShareableObject and below only) or IsPayloadShared of
// the rows, 100 GUIDs a statement; a caller who is no administrator changes only the rows
// it created. Nothing happens for no class or no GUIDs.
void UpdateSharingControl(TZEN_Class AObjectClass, TActionRequest& ARequest, const TStringList& AGUIDs,
                          int32_t ASharingControl);
void UpdatePayloadSharing(TZEN_Class AObjectClass, TActionRequest& ARequest, const TStringList& AGUIDs,
                          bool AIsPayloadShared);

// One page (500) of the items shared with the caller; none when nothing is shared.
void GetSharedItems(TActionRequest& ARequest, const std::string& AInputCursor, ZEN_ObjectList& ARecords,
                    ZEN_GetResult& AMethodResult);
void AddAllFolders(TActionRequest& ARequest, ZEN_ObjectList& ARecords, int32_t AFacetCount);
void AddSharedFolder(TActionRequest& ARequest, ZEN_ObjectList& ARecords);

}  // namespace quarn
