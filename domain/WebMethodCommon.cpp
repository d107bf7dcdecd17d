#include "domain/WebMethodCommon.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/CommonUtils.h"
#include "base/SystemExceptions.h"
#include "base/SystemExt.h"
#include "base/SystemLog.h"
#include "base/TextForms.h"
#include "domain/FileServer.h"
#include "domain/ImageStorageServer.h"
#include "domain/ItemRevisionReleaseTwoPhase.h"
#include "domain/SearchIndexHooks.h"
#include "domain/zen_FileStorage.h"

namespace quarn {

namespace {

const void* Ptr(const void* AValue) { return AValue; }

// No item names the definition in AColumn.
bool AssertNotUsedByItems(TDataConnection_Abstract& AConnection, std::string_view AColumn, const std::string& AGUID,
                          ZEN_Result& AResult, const std::string& AVerb, std::string_view AMessageTail) {
  return AssertObjectNotExists(AConnection, TSqlCondition::Equal(std::string(AColumn), AGUID).Limited(1),
                               ZEN_Item::Descriptor(), AResult, "Cannot " + AVerb + std::string(AMessageTail));
}

std::atomic<TPublicAccessGrant> gvPublicAccessGrant{nullptr};

}  // namespace

// ---------------------------------------------------------------------------------------
// Usage checks.

bool AssertLifeCycleDefinitionNotUsed(TDataConnection_Abstract& AConnection, const std::string& AGUID,
                                      ZEN_Result& AResult, const std::string& AVerb) {
  return AssertNotUsedByItems(AConnection, "LifeCycleDefinitionGUID", AGUID, AResult, AVerb,
                              " lifecycle definition. It is currently used by items.");
}

bool AssertRevisionNamingSchemeNotUsed(TDataConnection_Abstract& AConnection, const std::string& AGUID,
                                       ZEN_Result& AResult, const std::string& AVerb) {
  return AssertNotUsedByItems(AConnection, "RevisionNamingSchemeGUID", AGUID, AResult, AVerb,
                              " revision naming scheme definition. It is currently used by items.");
}

bool AssertContentTypeNotUsed(TDataConnection_Abstract& AConnection, const std::string& AGUID, ZEN_Result& AResult,
                              const std::string& AVerb) {
  return AssertNotUsedByItems(AConnection, "ContentTypeGUID", AGUID, AResult, AVerb,
                              " content type. It is currently used by items.");
}

// ---------------------------------------------------------------------------------------
// Child commits.

bool CommitChildObjects(TActionRequest& ARequest, bool AIsInsert, const ZEN_Object& AOwner, TZEN_Class AChildClass,
                        std::string_view AOwnerColumn, const ZEN_ObjectList& AChildren, const TSetChildOwner& ASetOwner,
                        ZEN_Result& AResult) {
  return WithContext("_WebMethodCommon.CommitChildObjects",
                     {{"ARequest", Ptr(&ARequest)},
                      {"AIsInsert", AIsInsert},
                      {"AOwner", Ptr(&AOwner)},
                      {"AChildClass", Ptr(AChildClass)},
                      {"AResult", Ptr(&AResult)}},
                     [&] {
                       TDataConnection_Abstract& connection = ARequest.Connection();
                       TObjectUpdateHelper helper(AChildClass, true);
                       if (!AIsInsert &&
                           !helper.RetrieveExistingObjects(
                               connection, TSqlCondition::Equal(std::string(AOwnerColumn), AOwner.GUID),
                               AResult))
                         return false;
                       for (ZEN_Object* child : AChildren) {
                         if (!child) continue;
                         ASetOwner(*child, AOwner.GUID);
                         MergeChildObject(ARequest, helper, *child);
                       }
                       return helper.UpdateDataSource(connection, AResult);
                     });
}

void MergeChildObject(TActionRequest& ARequest, TObjectUpdateHelper& AHelper, ZEN_Object& AChild) {
  if (const ZEN_Object* stored = AHelper.FindExistingObject(AChild.GUID)) {
    // A client cannot change who created a stored child and when.
    AChild.CreatedAt = stored->CreatedAt;
    AChild.CreatedByGUID = stored->CreatedByGUID;
    SetRecordFields(ARequest, AChild, false, false);
  } else {
    SetRecordFields(ARequest, AChild, true, !ARequest.KeepsSuppliedChildGUIDs());
  }
  AHelper.AddObject(&AChild);
}

bool CommitFolderChildren(TActionRequest& ARequest, bool AIsInsert, ZEN_Folder& AFolder, ZEN_Result& AResult) {
  return CommitChildList(ARequest, AIsInsert, AFolder, "FolderGUID", AFolder.FolderParameters,
                         &ZEN_FolderParameter::FolderGUID, AResult);
}

bool CommitItemLinkChildren(TActionRequest& ARequest, bool AIsInsert, ZEN_ItemLink& ALink, ZEN_Result& AResult) {
  return CommitChildList(ARequest, AIsInsert, ALink, "ItemLinkGUID", ALink.LinkParameters,
                         &ZEN_ItemLinkParameter::ItemLinkGUID, AResult);
}

bool CommitItemRevisionLinkChildren(TActionRequest& ARequest, bool AIsInsert, ZEN_ItemRevisionLink& ALink,
                                    ZEN_Result& AResult) {
  return CommitChildList(ARequest, AIsInsert, ALink, "ItemRevisionLinkGUID", ALink.LinkParameters,
                         &ZEN_ItemRevisionLinkParameter::ItemRevisionLinkGUID, AResult);
}

bool CommitItemRevisionChildren(TActionRequest& ARequest, bool AIsInsert, ZEN_ItemRevision& ARevision,
                                ZEN_Result& AResult) {
  if (!CommitChildList(ARequest, AIsInsert, ARevision, "ItemRevisionGUID", ARevision.RevisionParameters,
                       &ZEN_ItemRevisionParameter::ItemRevisionGUID, AResult))
    return false;
  UpdateSearchObject2(ARequest, &ARevision);
  return true;
}

// ---------------------------------------------------------------------------------------
// Item revisions.

bool ValidateItemRevision(TDataConnection_Abstract& AConnection, const ZEN_ItemRevision& ARevision,
                          ZEN_Result& AResult, bool AValidateRevisionId) {
  (void)AConnection;
  if (AValidateRevisionId) {
    if (!AssertStringNotEmpty(ARevision.RevisionId, AResult, "Invalid revision ID.") ||
        !AssertListNotEmpty(ARevision.RevisionIdLevels, AResult, "Invalid revision ID.") ||
        !AssertValidID(ARevision.RevisionId, AResult, "Invalid revision ID.", true, false))
      return false;
    for (const std::string& level : ARevision.RevisionIdLevels)
      if (!AssertValidID(level, AResult, "Invalid revision ID level.", true, false)) return false;
    for (const std::string& separator : ARevision.RevisionIdSeparators)
      if (!AssertValidID(separator, AResult, "Invalid revision ID separator.", false, false)) return false;
  }
  const std::unique_ptr<TStringList> hrids = CreateUniqueSortedStringList();
  for (const ZEN_ItemRevisionParameter* parameter : ARevision.RevisionParameters)
    if (!AssertStringUnique(parameter->HRID, *hrids, AResult, "Duplicate item revision parameter HRID.")) return false;
  return true;
}

std::unique_ptr<ZEN_Object> GetInitialLifeCycleState(TActionRequest& ARequest, const std::string& ADefinitionGUID,
                                                     ZEN_Result& AResult) {
  return GetSingleObject(ARequest, ZEN_LifeCycleState::Descriptor(),
                         TSqlCondition::Equal("LifeCycleDefinitionGUID", ADefinitionGUID) &&
                             TSqlCondition::Equal("IsInitialState", AdapterBooleanToString(true)),
                         AResult);
}

bool InitializeNewItemRevision(TActionRequest& ARequest, const ZEN_Item& AItem, ZEN_ItemRevision& ARevision,
                               bool AItemIsNew, ZEN_Result& AResult) {
  return WithContext(
      "_WebMethodCommon.InitializeNewItemRevision",
      {{"ARequest", Ptr(&ARequest)}, {"AItem", Ptr(&AItem)}, {"ARevision", Ptr(&ARevision)}, {"AItemIsNew", AItemIsNew}},
      [&] {
        TDataConnection_Abstract& connection = ARequest.Connection();
        if (!ValidateItemRevision(connection, ARevision, AResult, true)) return false;
        const std::unique_ptr<ZEN_Object> scheme =
            GetSingleObject(ARequest, ZEN_RevisionNamingScheme::Descriptor(),
                            TSqlCondition::Equal("GUID", AItem.RevisionNamingSchemeGUID), AResult);
        if (!scheme) return false;
        const std::unique_ptr<ZEN_Object> definition =
            GetSingleObject(ARequest, ZEN_LifeCycleDefinition::Descriptor(),
                            TSqlCondition::Equal("GUID", AItem.LifeCycleDefinitionGUID), AResult);
        if (!definition) return false;
        const std::unique_ptr<ZEN_Object> initialState = GetInitialLifeCycleState(ARequest, definition->GUID, AResult);
        if (!initialState) return false;
        if (!AItemIsNew &&
            !AssertObjectNotExists(connection,
                                   TSqlCondition::Equal("ItemGUID", AItem.GUID) &&
                                       TSqlCondition::Equal("RevisionId", ARevision.RevisionId),
                                   ZEN_ItemRevision::Descriptor(), AResult,
                                   Format("Duplicate revision ID for item revision of %s.", AItem.HRID)))
          return false;
        const auto& namingScheme = static_cast<const ZEN_RevisionNamingScheme&>(*scheme);
        ARevision.ItemGUID = AItem.GUID;
        ARevision.HRID = AItem.HRID + namingScheme.ItemRevisionSeparator + ARevision.RevisionId;
        // The released files lie under the revision's HRID: two revisions, of whatever items,
        // never share one ("A-1" revision "2" and "A" revision "1-2"). The unique index
        // UX_ItemRevision_HRID holds the rule when two adds race past this check.
        if (!AssertObjectNotExists(connection, TSqlCondition::Equal("HRID", ARevision.HRID).Limited(1),
                                   ZEN_ItemRevision::Descriptor(), AResult, std::string(cDuplicateRevisionHRID))) {
          if (AResult.Message == cDuplicateRevisionHRID)
            SetResultError(AResult, RevisionHRIDRefusal(connection, AItem.HRID, AItem.GUID, ARevision.RevisionId,
                                                        AItemIsNew));
          return false;
        }
        ARevision.ReleaseDate = 0;
        ARevision.LifeCycleStateGUID = initialState->GUID;
        AResult.Success = true;
        return true;
      });
}

std::string RevisionHRIDRefusal(TDataConnection_Abstract& AConnection, const std::string& AItemHRID,
                                const std::string& AItemGUID, const std::string& ARevisionId, bool AItemIsNew) {
  try {
    if (AItemIsNew) {
      if (AConnection.IsItemExists(TSqlCondition::Equal("HRID", AItemHRID))) return "Duplicate item HRID: " + AItemHRID + ".";
    } else {
      ZEN_Result found;
      if (!AssertObjectNotExists(AConnection,
                                 (TSqlCondition::Equal("ItemGUID", AItemGUID) &&
                                  TSqlCondition::Equal("RevisionId", ARevisionId))
                                     .Limited(1),
                                 ZEN_ItemRevision::Descriptor(), found, "taken") &&
          found.Message == "taken")
        return Format("Duplicate revision ID for item revision of %s.", AItemHRID);
    }
  } catch (const std::exception& e) {
    Logger().Error(e, "RevisionHRIDRefusal");
  }
  return std::string(cDuplicateRevisionHRID);
}

void PrepareItemRevisionStateChange(TActionRequest& ARequest, ZEN_ItemRevision& ARevision,
                                    const ZEN_LifeCycleStateTransition& ATransition,
                                    ZEN_LifeCycleStateChange& AStateChange) {
  AStateChange.LifeCycleStateTransitionGUID = ATransition.GUID;
  AStateChange.LifeCycleStateAfterGUID = ATransition.LifeCycleStateAfterGUID;
  AStateChange.ItemRevisionGUID = ARevision.GUID;
  AStateChange.HRID = ARevision.HRID + "-" + ATransition.HRID;
  ARevision.LifeCycleStateGUID = ATransition.LifeCycleStateAfterGUID;
  InitializeNewObject(ARequest, AStateChange, true);
  ObjectUpdated(ARequest, ARevision);
}

void DeleteItemRevisionFiles(TActionRequest& ARequest, const ZEN_ItemRevision& ARevision) {
  try {
    TFileStorage_Abstract& storage = ARequest.FileStorage();
    ZEN_Result scratch;
    storage.ClearFolder(TItemRevisionReleaserAbstract::GetItemRevisionRootPath(ARevision, false), scratch);
    if (IsValidGUID(ARevision.GUID))
      storage.ClearFolder(
          TImageStorageServer::GetImagePath(TImageStorageServer::GetKeyPrefixForItemRevision(ARevision.GUID)), scratch);
  } catch (const std::exception& e) {
    Logger().Error(e, "Failed to delete item revision files");
  }
}

void DeleteItemRevisionsFiles(TActionRequest& ARequest, const ZEN_ObjectList& ARevisions) {
  for (const ZEN_Object* object : ARevisions)
    if (const auto* revision = dynamic_cast<const ZEN_ItemRevision*>(object)) DeleteItemRevisionFiles(ARequest, *revision);
}

// ---------------------------------------------------------------------------------------
// What killed releases left.

namespace {

namespace fs = std::filesystem;

// Whether the entry (and, for a folder, nothing in it) has changed for AMinAgeSeconds.
bool UnchangedFor(const fs::path& APath, int64_t AMinAgeSeconds) {
  if (AMinAgeSeconds <= 0) return true;
  const auto now = fs::file_time_type::clock::now();
  const auto limit = std::chrono::seconds(AMinAgeSeconds);
  std::error_code ec;
  auto recent = [&](const fs::path& APart) {
    const auto written = fs::last_write_time(APart, ec);
    return ec || now - written < limit;
  };
  if (recent(APath)) return false;
  if (!fs::is_directory(fs::symlink_status(APath, ec))) return true;
  for (fs::recursive_directory_iterator it(APath, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec))
    if (recent(it->path())) return false;
  return !ec;
}

// Removes APath whole and logs why; true when it is gone.
bool RemoveLeftover(const fs::path& APath, const std::string& AWhat) {
  std::error_code ec;
  fs::remove_all(APath, ec);
  if (ec) {
    Logger().Error("Could not remove " + AWhat + " " + LogSafeText(APath.string(), 400) + ": " + ec.message());
    return false;
  }
  Logger().Info("Removed " + AWhat + " " + LogSafeText(APath.string(), 400));
  return true;
}

// The folders directly under AFolder (not links).
std::vector<fs::path> SubFolders(const fs::path& AFolder) {
  std::vector<fs::path> folders;
  std::error_code ec;
  for (fs::directory_iterator it(AFolder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) folders.push_back(it->path());
  return folders;
}

bool IsEmptyFolder(const fs::path& APath) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(APath, ec)) && fs::is_empty(APath, ec) && !ec;
}

// The folder of a shared payload: the payload's hash, 32 lower-case hexadecimal digits.
bool IsPayloadHashName(const std::string& AName) {
  return AName.size() == 32 && AName.find_first_not_of("0123456789abcdef") == std::string::npos;
}

constexpr size_t cLeftoverBatch = 500;

}  // namespace

TReleaseLeftovers RemoveReleaseLeftovers(TDataConnection_Abstract& AConnection, TFileStorage_Abstract& AStorage,
                                         int64_t AMinAgeSeconds) {
  TReleaseLeftovers removed;
  try {
    const auto* local = dynamic_cast<const TFileStorage_FileSystem*>(&AStorage);
    if (!local || local->RootFullPath().empty()) return removed;
    const fs::path root(local->RootFullPath());
    // The pre-upload areas: nothing there outlives its release.
    for (const fs::path& area : {root / "PreUploads", root / "Images" / "PreUploads"})
      for (const fs::path& folder : SubFolders(area))
        if (UnchangedFor(folder, AMinAgeSeconds) && RemoveLeftover(folder, "the pre-upload area of an ended release"))
          ++removed.PreUploads;
    // The revision folders: kept where a released revision has the HRID they are named after.
    const fs::path revisions = root / "ItemRevisions";
    std::vector<std::pair<fs::path, std::string>> candidates;  // folder, HRID
    for (const fs::path& folder : SubFolders(revisions)) {
      const std::string name = folder.filename().string();
      if (IsPayloadHashName(name) || !UnchangedFor(folder, AMinAgeSeconds)) continue;
      if (IsEmptyFolder(folder)) {
        if (RemoveLeftover(folder, "the empty folder")) ++removed.EmptyFolders;
        continue;
      }
      const std::string hrid = PercentDecode(name, TPercentDecode::Path);
      // A name that is not the stored form of an HRID is no revision's: left alone.
      if (hrid.empty() || StorageHRID(hrid) != name) continue;
      candidates.emplace_back(folder, hrid);
    }
    for (size_t start = 0; start < candidates.size(); start += cLeftoverBatch) {
      const size_t end = std::min(candidates.size(), start + cLeftoverBatch);
      std::vector<std::string> hrids;
      for (size_t i = start; i < end; ++i) hrids.push_back(candidates[i].second);
      ZEN_ObjectList found(true);
      ZEN_GetResult read;
      AConnection.GetObjects(TSqlCondition::In("HRID", hrids), ZEN_ItemRevision::Descriptor(), found, read, 0,
                             cUnlimitedPageSize);
      // Nothing is removed on a doubt.
      if (!read.Success) {
        Logger().Error("The revisions of the stored payloads could not be read; nothing more is removed: " +
                       read.Message);
        return removed;
      }
      std::vector<std::string> released;
      for (const ZEN_Object* object : found)
        if (const auto* revision = dynamic_cast<const ZEN_ItemRevision*>(object))
          if (!IsZeroDateTime(revision->ReleaseDate)) released.push_back(revision->HRID);
      for (size_t i = start; i < end; ++i) {
        if (std::find(released.begin(), released.end(), candidates[i].second) != released.end()) continue;
        if (RemoveLeftover(candidates[i].first, "the payload of item revision \"" +
                                                    LogSafeText(candidates[i].second, 200) +
                                                    "\", which is not released,"))
          ++removed.Unreleased;
      }
    }
  } catch (const std::exception& e) {
    Logger().Error(e, "What ended releases left in the store could not be removed");
  }
  if (removed.PreUploads + removed.Unreleased + removed.EmptyFolders > 0)
    Logger().Info("---- Removed what ended releases left in the store: " + IntToStr(removed.PreUploads) +
                  " pre-upload areas, " + IntToStr(removed.Unreleased) + " payloads of revisions not released, " +
                  IntToStr(removed.EmptyFolders) + " empty folders");
  return removed;
}

// ---------------------------------------------------------------------------------------
// Public access.

void SetPublicAccessGrant(TPublicAccessGrant AGrant) { gvPublicAccessGrant.store(AGrant); }

void GrantToPublic(TActionRequest& ARequest, const std::string& AObjectGUID, int32_t AAccessRights) {
  WithContext("_WebMethodCommon.GrantToPublic",
              {{"ARequest", Ptr(&ARequest)}, {"AObjectGUID", AObjectGUID}, {"AAccessRights", AAccessRights}}, [&] {
                if (const TPublicAccessGrant grant = gvPublicAccessGrant.load())
                  grant(ARequest.SessionHandle(), AObjectGUID, AAccessRights);
              });
}

}  // namespace quarn
