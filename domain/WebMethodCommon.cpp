/*
 * Shared steps for storing and deleting item revisions, folders, links and their child records.
 * Most steps take the request, work on its connection, and return false with the reason in the
 * result object, so a caller stops at the first refusal. Child lists go through one path: read the
 * stored rows on an update, check names, stamp the owner, merge each child, then hand the set to
 * the data source. A new revision is validated and named before its children are committed. File
 * removal and public grants lie outside the database, so they are tied to the transaction's
 * outcome by callbacks that hold their own copies of what they need.
 */
#include "domain/WebMethodCommon.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "base/CommonUtils.h"
#include "base/SystemExceptions.h"
#include "base/SystemExt.h"
#include "base/SystemLog.h"
#include "base/TextForms.h"
#include "data/API_ObjectAdapters.h"
#include "data/zen_DataSource.h"
#include "domain/FileServer.h"
#include "domain/ImageStorageServer.h"
#include "domain/ItemRevisionReleaseTwoPhase.h"
#include "domain/SearchIndexHooks.h"
#include "domain/zen_FileStorage.h"

namespace quarn {

namespace {

// Gives the context entries an object's address rather than its content; the WithContext calls
// below rely on this for requests, owners and results.
const void* Ptr(const void* AValue) { return AValue; }

// No item names the definition in AColumn.
bool AssertNotUsedByItems(TDataConnection_Abstract& AConnection, std::string_view AColumn, const std::string& AGUID,
                          ZEN_Result& AResult, const std::string& AVerb, std::string_view AMessageTail) {
  // One matching item is enough to refuse, hence the limit of 1. The message is joined from three
  // pieces, so AMessageTail has to begin with a space: the verb "delete" with the content type
  // tail gives "Cannot delete content type. It is currently used by items."
  return AssertObjectNotExists(AConnection, TSqlCondition::Equal(std::string(AColumn), AGUID).Limited(1),
                               ZEN_Item::Descriptor(), AResult, "Cannot " + AVerb + std::string(AMessageTail));
}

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

namespace {

// Decides which child classes get the name check in CommitChildObjects. A new parameter class has
// to be added here, or its names are stored unchecked.
bool IsParameterClass(TZEN_Class AClass) {
  return AClass == ZEN_FolderParameter::Descriptor() || AClass == ZEN_ItemRevisionParameter::Descriptor() ||
         AClass == ZEN_ItemLinkParameter::Descriptor() || AClass == ZEN_ItemRevisionLinkParameter::Descriptor();
}

}  // namespace

// Merges the sent children of one owner with the stored ones. AOwnerColumn selects the stored rows
// and ASetOwner fills the matching field on each child, so both must mean the same owner field. A
// refused name returns before UpdateDataSource is reached.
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
                       // An insert skips this read, since a new owner has no stored children yet.
                       // On an update it must come first: both the stored names below and the
                       // lookup in MergeChildObject depend on it.
                       if (!AIsInsert &&
                           !helper.RetrieveExistingObjects(
                               connection, TSqlCondition::Equal(std::string(AOwnerColumn), AOwner.GUID),
                               AResult))
                         return false;
                       // A parameter's name is a name: the name rule holds for it as for
                       // the object it hangs on (no control character, invisible character
                       // or direction mark; not blank or dots only; kept composed).
                       // (A name stored before the rule, kept by the update, stays.)
                       const bool parameters = IsParameterClass(AChildClass);
                       // Filled before the loop and not changed in it, because the name check
                       // receives a pointer to an element of this vector.
                       std::vector<std::string> storedNames;
                       if (parameters)
                         for (const ZEN_Object* stored : helper.Existing) storedNames.push_back(stored->HRID);
                       for (ZEN_Object* child : AChildren) {
                         if (!child) continue;
                         // The match is by name, not by GUID. For classes without the name rule
                         // the list is empty and the result goes unused.
                         const auto kept = std::find(storedNames.begin(), storedNames.end(), child->HRID);
                         if (parameters && !AssertValidID(child->HRID, AResult,
                                                          "Invalid " + LowerCase(AChildClass->Caption()) + " HRID.",
                                                          !child->HRID.empty(), true,
                                                          kept == storedNames.end() ? nullptr : &*kept))
                           return false;
                         // Overwrites whatever owner the client sent, so a child cannot be
                         // attached to another owner through this call.
                         ASetOwner(*child, AOwner.GUID);
                         MergeChildObject(ARequest, helper, *child);
                       }
                       // Runs once, after the whole list has passed, with the children gathered by
                       // MergeChildObject.
                       return helper.UpdateDataSource(connection, AResult);
                     });
}

// Sorts a child into update or insert by looking up its GUID among the rows the helper has read. A
// GUID that belongs to a different owner is not found there, as those rows were selected by owner,
// and the child is then treated as new.
void MergeChildObject(TActionRequest& ARequest, TObjectUpdateHelper& AHelper, ZEN_Object& AChild) {
  if (const ZEN_Object* stored = AHelper.FindExistingObject(AChild.GUID)) {
    // A client cannot change who created a stored child and when.
    AChild.CreatedAt = stored->CreatedAt;
    // Copied together with the creation time, before the record fields are set, so the values sent
    // by the client are already gone by then.
    AChild.CreatedByGUID = stored->CreatedByGUID;
    SetRecordFields(ARequest, AChild, false, false);
  } else {
    // The last flag is false only when the request keeps the GUIDs supplied for new children.
    SetRecordFields(ARequest, AChild, true, !ARequest.KeepsSuppliedChildGUIDs());
  }
  AHelper.AddObject(&AChild);
}

// The column name and the member pointer name the same owner field, once for the query and once
// for the object. They have to be changed together, here and in the similar functions below.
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

// Reads the whole child list of one owner in a single page, starting at 0. On success AResult is
// left untouched, so a caller can go on using it for later steps.
bool ReadStoredChildren(TActionRequest& ARequest, TZEN_Class AChildClass, std::string_view AOwnerColumn,
                        const std::string& AOwnerGUID, ZEN_ObjectList& AStored, ZEN_Result& AResult) {
  ZEN_GetResult read;
  ARequest.Connection().GetObjects(TSqlCondition::Equal(std::string(AOwnerColumn), AOwnerGUID), AChildClass, AStored,
                                   read, 0, cUnlimitedPageSize);
  if (read.Success) return true;
  // The read's own failure kind is passed along with its message, so the caller can still tell
  // what sort of error it was.
  AResult.SetError("Failed to retrieve " + AChildClass->PluralCaption() + ". " + read.Message, read.Failure);
  return false;
}

// Stores the parameters alone, without touching the search index; CommitItemRevisionChildren adds
// that step.
bool CommitItemRevisionParameters(TActionRequest& ARequest, bool AIsInsert, ZEN_ItemRevision& ARevision,
                                  ZEN_Result& AResult) {
  return CommitChildList(ARequest, AIsInsert, ARevision, "ItemRevisionGUID", ARevision.RevisionParameters,
                         &ZEN_ItemRevisionParameter::ItemRevisionGUID, AResult);
}

bool CommitItemRevisionChildren(TActionRequest& ARequest, bool AIsInsert, ZEN_ItemRevision& ARevision,
                                ZEN_Result& AResult) {
  // The order matters: parameters are stored first, a list that was not sent is then filled from
  // the store, and only then is the index updated. Indexing earlier would see the revision without
  // its kept parameters.
  if (!CommitItemRevisionParameters(ARequest, AIsInsert, ARevision, AResult)) return false;
  // Parameters left out are kept: the index (and the component record after it) takes the
  // stored ones.
  if (!AIsInsert &&
      !TakeStoredChildrenWhenUnsent<ZEN_ItemRevisionParameter>(ARequest, "ItemRevisionGUID", ARevision.GUID,
                                                               ARevision.RevisionParameters, AResult))
    return false;
  // Reached only when the steps above succeeded, so a refused parameter leaves the index as it
  // was.
  UpdateSearchObject2(ARequest, &ARevision);
  return true;
}

// ---------------------------------------------------------------------------------------
// Item revisions.

bool ValidateItemRevision(TDataConnection_Abstract& AConnection, ZEN_ItemRevision& ARevision,
                          ZEN_Result& AResult, bool AValidateRevisionId) {
  (void)AConnection;
  // With the flag false only the parameter names are checked, which suits a caller that does not
  // set or change the revision ID.
  if (AValidateRevisionId) {
    // An ID needs both its text and at least one level. The checks stop at the first failure, so
    // AResult holds that one's message.
    if (!AssertStringNotEmpty(ARevision.RevisionId, AResult, "Invalid revision ID.") ||
        !AssertListNotEmpty(ARevision.RevisionIdLevels, AResult, "Invalid revision ID.") ||
        !AssertValidID(ARevision.RevisionId, AResult, "Invalid revision ID.", true, false))
      return false;
    for (std::string& level : ARevision.RevisionIdLevels)
      if (!AssertValidID(level, AResult, "Invalid revision ID level.", true, false)) return false;
    // Unlike the levels, the separator list may be empty: an ID with a single level has nothing to
    // separate.
    for (std::string& separator : ARevision.RevisionIdSeparators)
      if (!AssertValidSeparator(separator, AResult, "Invalid revision ID separator.")) return false;
  }
  // Collects the names seen so far, for this call only. With parameters "Size", "Colour", "Size"
  // the third one is refused.
  const std::unique_ptr<TStringList> hrids = CreateUniqueSortedStringList();
  for (const ZEN_ItemRevisionParameter* parameter : ARevision.RevisionParameters)
    if (!AssertStringUnique(parameter->HRID, *hrids, AResult, "Duplicate item revision parameter HRID.")) return false;
  return true;
}

// Finds the state flagged as initial within one lifecycle definition. A null return means failure,
// with the reason in AResult, and callers must test it before use.
std::unique_ptr<ZEN_Object> GetInitialLifeCycleState(TActionRequest& ARequest, const std::string& ADefinitionGUID,
                                                     ZEN_Result& AResult) {
  // The flag is compared as text, so it goes through the adapter's conversion to match the form
  // used in the store.
  return GetSingleObject(ARequest, ZEN_LifeCycleState::Descriptor(),
                         TSqlCondition::Equal("LifeCycleDefinitionGUID", ADefinitionGUID) &&
                             TSqlCondition::Equal("IsInitialState", AdapterBooleanToString(true)),
                         AResult);
}

// Fills in a revision's item, HRID, release date and first state after checking that it may be
// added. It writes nothing to the revision table itself. AItem must already carry its GUID, HRID,
// naming scheme and lifecycle definition, as they are read here.
bool InitializeNewItemRevision(TActionRequest& ARequest, const ZEN_Item& AItem, ZEN_ItemRevision& ARevision,
                               bool AItemIsNew, ZEN_Result& AResult) {
  return WithContext(
      "_WebMethodCommon.InitializeNewItemRevision",
      {{"ARequest", Ptr(&ARequest)}, {"AItem", Ptr(&AItem)}, {"ARevision", Ptr(&ARevision)}, {"AItemIsNew", AItemIsNew}},
      [&] {
        TDataConnection_Abstract& connection = ARequest.Connection();
        // Comes before the lookups, so a malformed ID is refused without any query, and the HRID
        // below is built from an ID that has passed.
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
        // Skipped for a new item, which cannot have stored revisions. Here the scope is one item;
        // the HRID check further down spans the revisions of all items.
        if (!AItemIsNew &&
            !AssertObjectNotExists(connection,
                                   TSqlCondition::Equal("ItemGUID", AItem.GUID) &&
                                       TSqlCondition::Equal("RevisionId", ARevision.RevisionId),
                                   ZEN_ItemRevision::Descriptor(), AResult,
                                   Format("Duplicate revision ID for item revision of %s.", AItem.HRID)))
          return false;
        // The cast is sound because the query above asked for this class.
        const auto& namingScheme = static_cast<const ZEN_RevisionNamingScheme&>(*scheme);
        ARevision.ItemGUID = AItem.GUID;
        // Item "A", separator "-" and revision ID "1-2" give "A-1-2". The length and uniqueness
        // checks below need this value, so it is set before them.
        ARevision.HRID = AItem.HRID + namingScheme.ItemRevisionSeparator + ARevision.RevisionId;
        // The released files are named by the HRID: one whose name no file system takes could
        // be added but never released.
        if (const size_t bytes = StorageHRID(ARevision.HRID).size(); bytes > cMaxStoredRevisionHRIDBytes) {
          // The size measured is that of the encoded storage name, in bytes, so an HRID with
          // reserved or non-ASCII characters can hit the limit with fewer characters than it
          // seems.
          SetResultError(AResult, RevisionHRIDTooLongMessage(bytes));
          return false;
        }
        // The released files lie under the revision's HRID: two revisions, of whatever items,
        // never share one ("A-1" revision "2" and "A" revision "1-2"). The unique index
        // UX_ItemRevision_HRID holds the rule when two adds race past this check.
        if (!AssertObjectNotExists(connection, TSqlCondition::Equal("HRID", ARevision.HRID).Limited(1),
                                   ZEN_ItemRevision::Descriptor(), AResult, std::string(cDuplicateRevisionHRID))) {
          // The check also returns false when it fails for another reason. Comparing the message
          // tells the cases apart: only a true duplicate gets the more exact wording, and any
          // other error keeps its own text.
          if (AResult.Message == cDuplicateRevisionHRID)
            SetResultError(AResult, RevisionHRIDRefusal(connection, AItem.HRID, AItem.GUID, ARevision.RevisionId,
                                                        AItemIsNew));
          return false;
        }
        // Reset whatever the client sent: a revision starts unreleased and in the initial state of
        // its item's lifecycle.
        ARevision.ReleaseDate = 0;
        ARevision.LifeCycleStateGUID = initialState->GUID;
        AResult.Success = true;
        return true;
      });
}

// ABytes is the length of the encoded name, not the number of characters the user typed, which is
// why the text mentions the encoding.
std::string RevisionHRIDTooLongMessage(size_t ABytes) {
  return Format("The item revision HRID is too long for the name of its released files: with its reserved "
                "characters encoded it may hold at most %d bytes, and holds %d.",
                static_cast<long long>(cMaxStoredRevisionHRIDBytes), static_cast<long long>(ABytes));
}

// Picks the most exact message for an HRID that is already taken; it decides nothing, as the
// refusal has been made by then. If "A-1" revision "2" holds "A-1-2" and the existing item "A"
// adds revision "1-2", item "A" has no such revision, so the general message is returned.
std::string RevisionHRIDRefusal(TDataConnection_Abstract& AConnection, const std::string& AItemHRID,
                                const std::string& AItemGUID, const std::string& ARevisionId, bool AItemIsNew) {
  try {
    if (AItemIsNew) {
      if (AConnection.IsItemExists(TSqlCondition::Equal("HRID", AItemHRID))) return "Duplicate item HRID: " + AItemHRID + ".";
    } else {
      // A separate result, so this lookup cannot overwrite the caller's.
      ZEN_Result found;
      // The text "taken" serves as a marker: a false return with that message means a row was
      // found, while a false return with another message means the lookup failed and proves
      // nothing.
      if (!AssertObjectNotExists(AConnection,
                                 (TSqlCondition::Equal("ItemGUID", AItemGUID) &&
                                  TSqlCondition::Equal("RevisionId", ARevisionId))
                                     .Limited(1),
                                 ZEN_ItemRevision::Descriptor(), found, "taken") &&
          found.Message == "taken")
        return Format("Duplicate revision ID for item revision of %s.", AItemHRID);
    }
  } catch (const std::exception& e) {
    // A failed lookup costs only the exact wording: the error is logged and the general message
    // below is used.
    Logger().Error(e, "RevisionHRIDRefusal");
  }
  return std::string(cDuplicateRevisionHRID);
}

namespace {

// The first AMax characters of a UTF-8 text (never a part of a character).
std::string_view FirstCharacters(std::string_view AText, size_t AMax) {
  // Counts the first byte of each character and cuts just before the one that would exceed AMax.
  // For "aéb" and 2, the "é" takes bytes 1 and 2, "b" begins at 3, and the result is the first
  // three bytes. The returned view points into AText, so that text must outlive it.
  size_t characters = 0;
  for (size_t i = 0; i < AText.size(); ++i) {
    if ((static_cast<unsigned char>(AText[i]) & 0xC0) == 0x80) continue;  // inside a character
    if (characters++ == AMax) return AText.substr(0, i);
  }
  return AText;
}

size_t CharacterCount(std::string_view AText) {
  size_t characters = 0;
  // Each byte that is not a UTF-8 continuation byte (10xxxxxx) adds 1.
  for (const char c : AText) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return characters;
}

}  // namespace

// Joins the two names and shortens the revision part when the column is too small, so the
// transition stays readable. With a bound of 10, "ABCDEFGH" and "Go" would need 11 characters; the
// suffix "-Go" takes 3, 7 remain, and the result is "ABCDEFG-Go".
std::string StateChangeHRID(std::string_view ARevisionHRID, std::string_view ATransitionHRID) {
  // Measured in characters, as are the counts compared with it. A length of 0 is treated as no
  // limit.
  const size_t bound = TextColumnLength("HRID");
  const std::string suffix = "-" + std::string(ATransitionHRID);
  const size_t suffixCharacters = CharacterCount(suffix);
  if (bound == 0 || CharacterCount(ARevisionHRID) + suffixCharacters <= bound)
    return std::string(ARevisionHRID) + suffix;
  // When the suffix alone fills the column, the joined text is cut from its end instead. This test
  // also keeps the unsigned subtraction below from wrapping round.
  if (suffixCharacters >= bound) return std::string(FirstCharacters(std::string(ARevisionHRID) + suffix, bound));
  return std::string(FirstCharacters(ARevisionHRID, bound - suffixCharacters)) + suffix;
}

// Links a state change to its revision and transition and moves the revision to the new state in
// memory. The revision's former state is overwritten, so a caller that needs it has to read it
// beforehand.
void PrepareItemRevisionStateChange(TActionRequest& ARequest, ZEN_ItemRevision& ARevision,
                                    const ZEN_LifeCycleStateTransition& ATransition,
                                    ZEN_LifeCycleStateChange& AStateChange) {
  AStateChange.LifeCycleStateTransitionGUID = ATransition.GUID;
  AStateChange.LifeCycleStateAfterGUID = ATransition.LifeCycleStateAfterGUID;
  AStateChange.ItemRevisionGUID = ARevision.GUID;
  AStateChange.HRID = StateChangeHRID(ARevision.HRID, ATransition.HRID);
  ARevision.LifeCycleStateGUID = ATransition.LifeCycleStateAfterGUID;
  InitializeNewObject(ARequest, AStateChange, true);
  ObjectUpdated(ARequest, ARevision);
}

// Schedules the removal of a revision's folders. Errors are logged and not reported, so a file
// problem does not make the deletion of the rows fail.
void DeleteItemRevisionFiles(TActionRequest& ARequest, const ZEN_ItemRevision& ARevision) {
  try {
    // Shared ownership, because the callback may run after this function has returned and must
    // still have a storage to work on.
    std::shared_ptr<TFileStorage_Abstract> storage = ARequest.SharedFileStorage();
    // The paths are worked out now, while the revision object exists; the callback keeps only
    // strings. The image folder is added only for a valid GUID, since its path is built from it.
    std::vector<std::string> folders = {TItemRevisionReleaserAbstract::GetItemRevisionRootPath(ARevision, false)};
    if (IsValidGUID(ARevision.GUID))
      folders.push_back(
          TImageStorageServer::GetImagePath(TImageStorageServer::GetKeyPrefixForItemRevision(ARevision.GUID)));
    // The files go with the rows only once the outermost transaction has committed (a
    // script's whole group among them): a group that fails after the delete keeps them, as
    // it keeps the rows. Outside a transaction the delete has committed already.
    ARequest.Connection().RunAfterCommit([storage, folders] {
      // The outer handler no longer covers this code when it runs after a later commit, so it
      // needs its own.
      try {
        for (const std::string& folder : folders) {
          // The outcome of one folder is dropped and the next is still tried; an exception,
          // however, ends the loop and is logged.
          ZEN_Result scratch;
          storage->ClearFolder(folder, scratch);
        }
      } catch (const std::exception& e) {
        Logger().Error(e, "Failed to delete item revision files");
      }
    });
  } catch (const std::exception& e) {
    Logger().Error(e, "Failed to delete item revision files");
  }
}

// Entries that are null or of another class are skipped by the cast.
void DeleteItemRevisionsFiles(TActionRequest& ARequest, const ZEN_ObjectList& ARevisions) {
  for (const ZEN_Object* object : ARevisions)
    if (const auto* revision = dynamic_cast<const ZEN_ItemRevision*>(object)) DeleteItemRevisionFiles(ARequest, *revision);
}

// Same scheme as DeleteItemRevisionFiles, but with one callback for the whole list of files.
void DeleteDataFileImages(TActionRequest& ARequest, const ZEN_ObjectList& ADataFiles) {
  try {
    std::vector<std::string> folders;
    for (const ZEN_Object* file : ADataFiles)
      if (file && IsValidGUID(file->GUID))
        folders.push_back(TImageStorageServer::GetImagePath(TImageStorageServer::GetKeyPrefixForDataFile(file->GUID)));
    // With no valid GUID in the list, neither a storage is fetched nor a callback registered.
    if (folders.empty()) return;
    std::shared_ptr<TFileStorage_Abstract> storage = ARequest.SharedFileStorage();
    ARequest.Connection().RunAfterCommit([storage, folders] {
      try {
        for (const std::string& folder : folders) {
          ZEN_Result scratch;
          storage->ClearFolder(folder, scratch);
        }
      } catch (const std::exception& e) {
        Logger().Error(e, "Failed to delete data file images");
      }
    });
  } catch (const std::exception& e) {
    Logger().Error(e, "Failed to delete data file images");
  }
}

// ---------------------------------------------------------------------------------------
// Public access.

void GrantToPublic(TActionRequest& ARequest, const std::string& AObjectGUID, int32_t AAccessRights) {
  WithContext("_WebMethodCommon.GrantToPublic",
              {{"ARequest", Ptr(&ARequest)}, {"AObjectGUID", AObjectGUID}, {"AAccessRights", AAccessRights}}, [&] {
                // Without an installed hook the call does nothing, and no revoke is registered
                // either.
                const auto grant = PublicAccessGrantHook;
                if (!grant) return;
                grant(ARequest.SessionHandle(), AObjectGUID, AAccessRights);
                // The grant follows the store's commit: when the transaction it was made in
                // (a script's whole group among them) surely does not commit, it is taken
                // back; after a commit whose outcome is unknown the object may be stored,
                // and keeps it.
                TDataConnection_Abstract& connection = ARequest.Connection();
                // Registered after the grant has been made. Outside a transaction there is nothing
                // left to wait for, so the grant simply stands. Session handle and GUID are
                // captured by value, as the callback may run when the request and the caller's
                // string are gone.
                if (const auto revoke = PublicAccessRevokeHook; revoke && connection.IsInTransaction())
                  connection.RunIfSurelyNotCommitted(
                      [revoke, session = ARequest.SessionHandle(), guid = AObjectGUID] { revoke(session, guid); });
              });
}

}  // namespace quarn
