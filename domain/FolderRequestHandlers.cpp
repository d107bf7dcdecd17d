/*
 * Checks and handlers that keep folders in a consistent tree. A request first passes Validate,
 * which picks the checks by request kind. The inherited handler then writes it, and an HRID
 * refused by the store's unique index is answered with the same message the check gives. Deletes
 * are checked twice, once in Validate and again in DeleteChildren under the folder's lock. Reads
 * pass through ReadFilter, which adds the system-object exclusion, and then gather parameters and
 * nested levels. A command adding several folders can have free names remembered on the
 * connection, so ReadAddChecksAhead must run inside the same transaction as the adds.
 */
#include "domain/FolderRequestHandlers.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "base/CommonUtils.h"
#include "base/SystemExceptions.h"
#include "base/SystemExt.h"
#include "base/SystemLog.h"
#include "data/UniqueKeys.h"
#include "domain/API_RequestHandlersExt.h"
#include "domain/WebMethodCommon.h"

namespace quarn {

namespace {

// Gives the logged context an untyped address, so an object is identified there without its
// contents.
const void* Ptr(const void* AValue) { return AValue; }

constexpr std::string_view cFolderRecursion = "Invalid parent folder. Infinite recursion detected.";
constexpr std::string_view cInvalidParentFolder = "Invalid or deleted parent folder.";
// Shared by the check and the write handlers below, so a duplicate reads the same whether the
// check or the unique index catches it.
constexpr std::string_view cDuplicateFolderHRID = "Duplicate folder HRID.";

// The parent is empty (a root) or an existing row of AClass (the folder table).
bool AssertParentFolder(TDataConnection_Abstract& AConnection, const std::string& AParentGUID, TZEN_Class AClass,
                        ZEN_Result& AResult) {
  // An empty parent short-circuits: nothing is read and AResult stays as it was.
  return AParentGUID.empty() || AssertObjectExists(AConnection, AParentGUID, AClass, AResult, std::string(cInvalidParentFolder));
}

// No other folder under the same parent (the quoted empty text for a root) has the HRID.
bool AssertFolderHRIDUnique(TDataConnection_Abstract& AConnection, const std::string& AHRID,
                            const std::string& AParentGUID, const std::string& AGUID, TZEN_Class AClass,
                            ZEN_Result& AResult) {
  // No folder at all held the name when this transaction read ahead, nor took it since.
  if (AClass == ZEN_Folder::Descriptor() && AConnection.RemembersFreeFolderName(AParentGUID, AHRID)) return true;
  // Leaving out the folder's own GUID lets an update keep its name. One row is enough to prove a
  // clash, hence the limit. A move's descriptor never takes the shortcut above, so a move is
  // always looked up here.
  return AssertObjectNotExists(AConnection,
                               (TSqlCondition::Equal("HRID", AHRID) && TSqlCondition::Equal("ParentFolderGUID", AParentGUID) &&
                                TSqlCondition::NotEqual("GUID", AGUID))
                                   .Limited(1),
                               AClass, AResult, std::string(cDuplicateFolderHRID));
}

// Names asked for in one read ahead.
constexpr size_t cNamesPerRead = 100;
// The widths of the folder columns the read ahead compares.
constexpr size_t cMaxFolderHRIDLength = 255;
// A GUID written with hyphens and without braces has 36 characters.
constexpr size_t cMaxGUIDLength = 36;

// Text of printable ASCII that fits a column of AMaxLength.
bool FitsNameLookup(const std::string& AText, size_t AMaxLength) {
  // Empty text passes, which a root's empty parent needs; an empty HRID is sorted out by the
  // caller. Bytes above '~' fail whether char is signed or not, so UTF-8 letters outside ASCII are
  // turned away.
  return AText.size() <= AMaxLength &&
         std::all_of(AText.begin(), AText.end(), [](char c) { return c >= ' ' && c <= '~'; });
}

// Ties each parameter to its folder through FolderGUID, so ReadWithChildren can put it into the
// right FolderParameters list.
constexpr TChildObjectKind cFolderParameters[] = {
    ChildObjectKind<ZEN_Folder, ZEN_FolderParameter, &ZEN_Folder::FolderParameters, &ZEN_FolderParameter::FolderGUID>(
        cOption_FolderParameters, "FolderGUID")};
// Folders are their own child kind: a row whose ParentFolderGUID names a folder that was read
// lands in that folder's SubFolders.
constexpr TChildObjectKind cSubFolders =
    ChildObjectKind<ZEN_Folder, ZEN_Folder, &ZEN_Folder::SubFolders, &ZEN_Folder::ParentFolderGUID>(
        "", "ParentFolderGUID");
constexpr TChildObjectKind cOperationParameters[] = {
    ChildObjectKind<ZEN_Operation, ZEN_OperationParameter, &ZEN_Operation::OperationParameters,
                    &ZEN_OperationParameter::OperationGUID>("OperationParameters", "OperationGUID")};
// The same self-reference for operations, through ParentOperationGUID.
constexpr TChildObjectKind cSubOperations =
    ChildObjectKind<ZEN_Operation, ZEN_Operation, &ZEN_Operation::SubOperations, &ZEN_Operation::ParentOperationGUID>(
        "", "ParentOperationGUID");

}  // namespace

// ---------------------------------------------------------------------------------------
// Checks.

bool ValidateFolder(TDataConnection_Abstract& AConnection, ZEN_Folder& AFolder, ZEN_Result& AResult,
                    const ZEN_Folder* AStored) {
  // The checks stop at the first failure, so their order decides which message a folder with
  // several faults gets: names, type, parameters, parent, duplicate.
  return WithContext("_WebMethodCommon.ValidateFolder", {{"AFolder", Ptr(&AFolder)}, {"AResult", Ptr(&AResult)}}, [&] {
    if (!AssertValidID(AFolder.HRID, AResult, "Invalid folder HRID.", true, false, AStored ? &AStored->HRID : nullptr) ||
        !AssertValidID(AFolder.SharedName, AResult, "Invalid folder shared name.", false, true,
                       AStored ? &AStored->SharedName : nullptr))
      return false;
    if (!AssertObjectExists(AConnection, AFolder.FolderTypeGUID, ZEN_FolderType::Descriptor(), AResult,
                            "Invalid folder type."))
      return false;
    // The list compares without regard to case: after "width", a parameter called "Width" is a
    // duplicate, and the message carries the later spelling.
    const std::unique_ptr<TStringList> hrids = CreateUniqueSortedStringList();
    for (const ZEN_FolderParameter* parameter : AFolder.FolderParameters) {
      // The empty test comes first, so two unnamed parameters are reported as invalid and not as
      // duplicates.
      if (!AssertStringNotEmpty(parameter->HRID, AResult, "Invalid folder parameter HRID.") ||
          !AssertStringUnique(parameter->HRID, *hrids, AResult, "Duplicate parameter HRID: " + parameter->HRID + "."))
        return false;
    }
    // The parent is checked before the name, so a missing parent is reported as such and siblings
    // are only looked up under a parent that exists.
    return AssertParentFolder(AConnection, AFolder.ParentFolderGUID, ZEN_Folder::Descriptor(), AResult) &&
           AssertFolderHRIDUnique(AConnection, AFolder.HRID, AFolder.ParentFolderGUID, AFolder.GUID,
                                  ZEN_Folder::Descriptor(), AResult);
  });
}

// Expects AFolder.HRID to hold the stored name already, since that is the name compared with the
// new siblings; the move handler's Validate sets it before calling.
bool ValidateFolderMove(TDataConnection_Abstract& AConnection, const ZEN_MoveFolder& AFolder, ZEN_Result& AResult) {
  return AssertParentFolder(AConnection, AFolder.ParentFolderGUID, ZEN_MoveFolder::Descriptor(), AResult) &&
         AssertFolderHRIDUnique(AConnection, AFolder.HRID, AFolder.ParentFolderGUID, AFolder.GUID,
                                ZEN_MoveFolder::Descriptor(), AResult);
}

bool ValidateFolderRecursion(TActionRequest& ARequest, const std::string& AFolderGUID,
                             const std::string& ANewParentGUID, ZEN_Result& AResult) {
  return WithContext(
      "_WebMethodCommon.ValidateFolderRecursion",
      {{"AFolderGUID", AFolderGUID}, {"ANewParentGUID", ANewParentGUID}, {"AResult", Ptr(&AResult)}}, [&] {
        // Every folder passed on the way up: a stored cycle shows as a folder met twice.
        std::set<std::string> visited;
        // The walk starts at the new parent and not at the folder, whose stored parent is about to
        // be replaced. An empty new parent skips the loop and succeeds, as a root has no
        // ancestors.
        std::string current = ANewParentGUID;
        while (!current.empty()) {
          // With Child under A and Grandchild under Child, moving A below Grandchild visits
          // Grandchild, Child, then A, and fails there. Upper-casing makes two spellings of one
          // GUID count as the same folder, without which a stored cycle could take extra rounds to
          // show.
          if (GuidsEqual(current, AFolderGUID) || !visited.insert(UpperCase(current)).second) {
            SetResultError(AResult, std::string(cFolderRecursion));
            return false;
          }
          // One read for each level, so the cost grows with the depth of the new parent.
          const std::unique_ptr<ZEN_Object> folder =
              GetSingleObject(ARequest, ZEN_Folder::Descriptor(), TSqlCondition::Equal("GUID", current), AResult);
          if (!folder) return false;
          current = static_cast<const ZEN_Folder&>(*folder).ParentFolderGUID;
        }
        // Set outright because the reads on the way up were handed the same AResult.
        AResult.Success = true;
        return true;
      });
}

// Subfolders are asked for first, so a folder holding both subfolders and items is refused for its
// subfolders. One row of either kind settles the question.
bool AssertCanDeleteFolder(TDataConnection_Abstract& AConnection, const std::string& AGUID, ZEN_Result& AResult) {
  return AssertObjectNotExists(AConnection, TSqlCondition::Equal("ParentFolderGUID", AGUID).Limited(1),
                               ZEN_Folder::Descriptor(), AResult, "Cannot delete folder. It contains subfolders.") &&
         AssertObjectNotExists(AConnection, TSqlCondition::Equal("FolderGUID", AGUID).Limited(1),
                               ZEN_Item::Descriptor(), AResult, "Cannot delete folder. It contains items.");
}

void ReadAddChecksAhead(TDataConnection_Abstract& AConnection, TZEN_Class AClass, const ZEN_ObjectList& ARecords) {
  // For a single record the read ahead would merely replace the one lookup it saves.
  if (AClass != ZEN_Folder::Descriptor() || ARecords.Count() < 2 || !AConnection.CanRememberRows()) return;
  // The names by parent, each parent as the records give it, in the records' order. Only
  // plain names that fit the column are asked for; the others are left to their own checks.
  std::vector<std::pair<std::string, std::vector<std::string>>> byParent;
  // Maps a parent to its position in byParent, which keeps the order of the records where the map
  // alone would sort by GUID.
  std::map<std::string, size_t> parentAt;
  for (const ZEN_Object* record : ARecords) {
    const auto* folder = dynamic_cast<const ZEN_Folder*>(record);
    if (!folder || folder->HRID.empty() || !FitsNameLookup(folder->HRID, cMaxFolderHRIDLength) ||
        !FitsNameLookup(folder->ParentFolderGUID, cMaxGUIDLength))
      continue;
    // The size before the append is the index the new entry will get. Parents X, Y, X give
    // positions 0, 1 and 0, and only the first two add an entry.
    const auto [at, added] = parentAt.emplace(folder->ParentFolderGUID, byParent.size());
    if (added) byParent.emplace_back(folder->ParentFolderGUID, std::vector<std::string>{});
    byParent[at->second].second.push_back(folder->HRID);
  }
  for (const auto& [parentGUID, names] : byParent) {
    // 250 names are read as batches of 100, 100 and 50; the min keeps the last batch inside the
    // vector.
    for (size_t start = 0; start < names.size(); start += cNamesPerRead) {
      const std::vector<std::string> batch(names.begin() + static_cast<std::ptrdiff_t>(start),
                                           names.begin() + static_cast<std::ptrdiff_t>(
                                                               std::min(names.size(), start + cNamesPerRead)));
      // Only an answer of exactly 0 frees the batch. A name repeated within it is still refused:
      // the first add takes the name out of the connection's memory, so the second one does its
      // own lookup.
      if (AConnection.AnyFolderNamed(parentGUID, batch) == 0) AConnection.RememberFreeFolderNames(parentGUID, batch);
    }
  }
}

TSqlCondition ExcludeObjectsWithAttribute(const TSqlCondition& AFilter, int32_t ABit) {
  // The exclusion is joined to the whole filter, so in "HRID = 'A' or HRID = 'B'" it covers both
  // alternatives and not just the last.
  return AFilter && !TSqlCondition::BitsSet("Attributes", ABit);
}

// ---------------------------------------------------------------------------------------
// Operations.

TSqlCondition ZEN_OperationRequestHandlerExt::ReadFilter(const TSqlCondition& AFilter) {
  return ExcludeObjectsWithAttribute(AFilter, cSystemObjectAttribute);
}

void ZEN_OperationRequestHandlerExt::DoGetObjects(const TSqlCondition& AFilter, ZEN_ObjectList& AObjects,
                                                  ZEN_GetResult& AMethodResult, int32_t AOffset, int32_t APageSize) {
  const TSqlCondition filter = ReadFilter(AFilter);
  // The next level only under a filter (which the exclusion always makes).
  ReadWithChildren(FRequest, AObjects, AMethodResult, cOperationParameters, filter.Empty() ? nullptr : &cSubOperations,
                   [&] { inherited::DoGetObjects(filter, AObjects, AMethodResult, AOffset, APageSize); });
}

bool ZEN_OperationRequestHandlerExt::DoDeleteObject(ZEN_Object* AObject, ZEN_EditResult& AResult) {
  // The inherited delete runs first, as an argument, so IndexChange is told its outcome.
  return IndexChange(FRequest, eAction_Delete, AObject, inherited::DoDeleteObject(AObject, AResult));
}

// ---------------------------------------------------------------------------------------
// Folders.

bool ZEN_FolderRequestHandlerExt::CommitChildren(ZEN_Object* AObject, ZEN_EditResult& AResult) {
  auto* folder = dynamic_cast<ZEN_Folder*>(AObject);
  // The flag tells a new folder from a stored one. An object that is no folder has no children to
  // commit and counts as success.
  return folder ? CommitFolderChildren(FRequest, FRequestKind == eAction_Add, *folder, AResult) : true;
}

bool ZEN_FolderRequestHandlerExt::DeleteChildren(ZEN_Object* AObject, ZEN_EditResult& AResult) {
  // The folder is locked by now (LockDeletedOwner): a subfolder or an item added since the
  // check before the transaction is found here, and one added later waits for the delete
  // and then finds the folder gone.
  {
    // The inner scope ends these reads before the deletes below start on the request.
    TDeletedOwnerReads owned(FRequest);
    if (!AssertCanDeleteFolder(owned.Connection(), AObject->GUID, AResult)) return false;
  }
  // Its parameters and the acquisition pointer that has its GUID go with it.
  return DeleteObjectChildren(FRequest, ZEN_FolderParameter::Descriptor(),
                              TSqlCondition::Equal("FolderGUID", AObject->GUID), AResult) &&
         DeleteAcquisitionPointers(FRequest, {AObject->GUID}, AResult);
}

TSqlCondition ZEN_FolderRequestHandlerExt::ReadFilter(const TSqlCondition& AFilter) {
  // With the option on, the client's filter is returned untouched and may therefore be empty,
  // which DoGetObjects has to allow for.
  return FRequest.Options().GetOptionAsBoolean(cOption_IncludeSystemFolders, false)
             ? AFilter
             : ExcludeObjectsWithAttribute(AFilter, cSystemObjectAttribute);
}

void ZEN_FolderRequestHandlerExt::DoGetObjects(const TSqlCondition& AFilter, ZEN_ObjectList& AObjects,
                                               ZEN_GetResult& AMethodResult, int32_t AOffset, int32_t APageSize) {
  // Only an empty client filter together with IncludeSystemFolders leaves this empty. That read
  // already returns the folders of every level, so no subfolders are nested.
  const TSqlCondition filter = ReadFilter(AFilter);
  // The next level only under a filter; each level's read runs through this operation, so
  // it leaves out what this one leaves out.
  ReadWithChildren(FRequest, AObjects, AMethodResult, cFolderParameters, filter.Empty() ? nullptr : &cSubFolders,
                   [&] { inherited::DoGetObjects(filter, AObjects, AMethodResult, AOffset, APageSize); });
}

bool ZEN_FolderRequestHandlerExt::Validate(ZEN_Object* AObject, ZEN_Result& AResult) {
  if (!inherited::Validate(AObject, AResult)) return false;
  auto* folder = dynamic_cast<ZEN_Folder*>(AObject);
  if (!folder) return true;
  TDataConnection_Abstract& connection = FRequest.Connection();
  switch (FRequestKind) {
    case eAction_Add: return ValidateFolder(connection, *folder, AResult);
    case eAction_Update:
      // Without a stored folder the cast yields null and the names are checked as on an add. The
      // walk up comes second, so a missing direct parent gets ValidateFolder's message.
      return ValidateFolder(connection, *folder, AResult, dynamic_cast<const ZEN_Folder*>(ExistingObject())) &&
             ValidateFolderRecursion(FRequest, folder->GUID, folder->ParentFolderGUID, AResult);
    case eAction_Delete: {
      // A subfolder or an item the caller cannot see counts too: the folder is not deleted
      // from under it.
      TDeletedOwnerReads owned(FRequest);
      // Refuses early, before the transaction; DeleteChildren repeats the check once the folder is
      // locked.
      return AssertCanDeleteFolder(owned.Connection(), folder->GUID, AResult);
    }
    default: return true;
  }
}

bool ZEN_FolderRequestHandlerExt::DoAddObject(ZEN_Object* AObject, ZEN_EditResult& AResult) {
  if (inherited::DoAddObject(AObject, AResult)) return true;
  // Only the message is at stake here: the add has failed and false is returned whatever the cause
  // was.
  AnswerRefusedDuplicate(AResult, cUniqueKey_FolderHRID, std::string(cDuplicateFolderHRID));
  return false;
}

bool ZEN_FolderRequestHandlerExt::DoUpdateObject(ZEN_Object* AObject, ZEN_EditResult& AResult) {
  if (inherited::DoUpdateObject(AObject, AResult)) return true;
  // An update can meet the index through a new HRID or a new parent, as the rule covers the pair.
  AnswerRefusedDuplicate(AResult, cUniqueKey_FolderHRID, std::string(cDuplicateFolderHRID));
  return false;
}

// ---------------------------------------------------------------------------------------
// Moving folders.

bool ZEN_MoveFolderRequestHandlerExt::DoUpdateObject(ZEN_Object* AObject, ZEN_EditResult& AResult) {
  if (!inherited::DoUpdateObject(AObject, AResult)) {
    AnswerRefusedDuplicate(AResult, cUniqueKey_FolderHRID, std::string(cDuplicateFolderHRID));
    return false;
  }
  // A result of its own, so a failed read back cannot change the answer of a move that has
  // succeeded.
  ZEN_Result read;
  // AObject is only the move record. The index is given the folder itself, read after the write so
  // that it carries the new parent.
  const std::unique_ptr<ZEN_Object> folder = GetSingleObject(
      FRequest, ZEN_Folder::Descriptor(), TSqlCondition::Equal("GUID", AObject->GUID), read);
  // When the folder cannot be read back the index is left as it was, and the move still counts as
  // done.
  if (folder) UpdateSearchObject2(FRequest, folder.get());
  return true;
}

bool ZEN_MoveFolderRequestHandlerExt::Validate(ZEN_Object* AObject, ZEN_Result& AResult) {
  if (!inherited::Validate(AObject, AResult)) return false;
  auto* move = dynamic_cast<ZEN_MoveFolder*>(AObject);
  if (!move || FRequestKind != eAction_Update) return true;
  // A move never renames.
  if (FExistingObject) move->HRID = FExistingObject->HRID;
  // The parent's existence and the name are settled first; the walk, with its read for each level,
  // runs only for a move that passes both.
  return ValidateFolderMove(FRequest.Connection(), *move, AResult) &&
         ValidateFolderRecursion(FRequest, move->GUID, move->ParentFolderGUID, AResult);
}

}  // namespace quarn
