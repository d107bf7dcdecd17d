/*
 * Validates and stores revision naming schemes and content types on add, update and delete. Each
 * handler's Validate picks its checks by FRequestKind and leaves the message of the first failed
 * one in AResult. For a scheme update it also completes the payload with the stored levels when
 * none were sent, and CommitChildren later relies on that when it writes levels and links. HRID
 * uniqueness is guarded twice: by a query during validation, and by the store's unique index,
 * whose refusal DoAddObject and DoUpdateObject turn into the same message.
 */
#include "domain/NamingSchemeRequestHandlers.h"

#include <memory>

#include "base/CommonUtils.h"
#include "base/SystemExceptions.h"
#include "data/UniqueKeys.h"
#include "domain/API_RequestHandlersExt.h"
#include "domain/WebMethodCommon.h"

namespace quarn {

namespace {

// The stored HRID equal to AHRID among AStoredLevels, or nullptr.
const std::string* StoredChildHRID(const ZEN_ObjectList* AStoredLevels, const std::string& AHRID) {
  // The result points into the list, so it is valid only as long as AStoredLevels and its objects
  // live. An add has no stored levels and gets nullptr.
  if (!AStoredLevels) return nullptr;
  for (const ZEN_Object* stored : *AStoredLevels)
    if (stored && stored->HRID == AHRID) return &stored->HRID;
  return nullptr;
}

// The child lists that DoGetObjects reads with a scheme. Levels name their scheme in
// RevisionNamingSchemeGUID, links name it in ObjectGUID; the commit and DeleteChildren use the
// same two columns, so a change here must be made there too.
constexpr TChildObjectKind cSchemeChildren[] = {
    ChildObjectKind<ZEN_RevisionNamingScheme, ZEN_ContentTypeLink, &ZEN_RevisionNamingScheme::ContentTypeLinks,
                    &ZEN_ContentTypeLink::ObjectGUID>("ContentTypeLinks", "ObjectGUID", "HRID"),
    ChildObjectKind<ZEN_RevisionNamingScheme, ZEN_RevisionNameLevel, &ZEN_RevisionNamingScheme::Levels,
                    &ZEN_RevisionNameLevel::RevisionNamingSchemeGUID>(
        "RevisionNameLevels", "RevisionNamingSchemeGUID", "LevelIndex"),
};

// No other object of AClass has the HRID.
bool AssertHRIDUnique(TDataConnection_Abstract& AConnection, const ZEN_Object& AObject, TZEN_Class AClass,
                      ZEN_Result& AResult, const std::string& AMessage) {
  // Leaving out the object's own GUID lets an update that keeps its HRID pass; otherwise the
  // stored row would count as its own duplicate.
  return AssertObjectNotExists(AConnection,
                               TSqlCondition::Equal("HRID", AObject.HRID) && TSqlCondition::NotEqual("GUID", AObject.GUID),
                               AClass, AResult, AMessage);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Checks.

bool ValidateRevisionNamingScheme(TDataConnection_Abstract& AConnection, ZEN_RevisionNamingScheme& AScheme,
                                  ZEN_Result& AResult, const ZEN_RevisionNamingScheme* AStored,
                                  const ZEN_ObjectList* AStoredLevels) {
  return WithContext("_WebMethodCommon.ValidateRevisionNamingScheme", {{"HRID", AScheme.HRID}}, [&] {
    // The checks stop at the first failure, so AResult carries one message. A scheme without
    // levels is refused here, which is why an update has to fill in unsent levels before it calls
    // this function.
    if (!AssertStringNotEmpty(AScheme.HRID, AResult, "Invalid revision naming scheme HRID.") ||
        !AssertValidID(AScheme.HRID, AResult, "Invalid revision naming scheme HRID.", true, true,
                       AStored ? &AStored->HRID : nullptr) ||
        !AssertListNotEmpty(AScheme.Levels, AResult,
                            "Invalid revision naming scheme. It contains no revision levels.") ||
        !AssertValidSeparator(AScheme.ItemRevisionSeparator, AResult, "Invalid item-revision separator."))
      return false;
    // Both lists live across the whole loop, so every level is compared with the ones before it:
    // with the indexes 1, 2, 1 the third level is refused with "Duplicate revision level index:
    // 1.".
    std::unique_ptr<TStringList> levelHRIDs = CreateUniqueSortedStringList();
    std::unique_ptr<TStringList> levelIndexes = CreateUniqueSortedStringList();
    for (ZEN_RevisionNameLevel* level : AScheme.Levels) {
      const std::string index = std::to_string(level->LevelIndex);
      if (!AssertStringNotEmpty(level->LevelSequence, AResult,
                                "Invalid revision naming scheme. Sequence must be specified.") ||
          !AssertValidID(level->HRID, AResult, "Invalid revision level HRID.", false, true,
                         StoredChildHRID(AStoredLevels, level->HRID)) ||
          !AssertStringUnique(level->HRID, *levelHRIDs, AResult,
                              "Invalid revision naming scheme. Duplicate revision level HRID: " + level->HRID + ".") ||
          !AssertStringUnique(index, *levelIndexes, AResult,
                              "Invalid revision naming scheme. Duplicate revision level index: " + index + ".") ||
          !AssertValidSeparator(level->LevelSeparator, AResult, "Invalid revision ID separator."))
        return false;
    }
    // The query for other schemes comes last, so it runs only for a payload that passed all the
    // checks above.
    return AssertHRIDUnique(AConnection, AScheme, ZEN_RevisionNamingScheme::Descriptor(), AResult,
                            "Duplicate revision naming scheme HRID.");
  });
}

bool CommitRevisionNamingSchemeChildren(TActionRequest& ARequest, bool AIsInsert, ZEN_RevisionNamingScheme& AScheme,
                                        ZEN_Result& AResult) {
  return WithContext("_WebMethodCommon.CommitRevisionNamingSchemeChildren", {{"AIsInsert", AIsInsert}}, [&] {
    // The levels are written even when an update did not send them. That keeps them only because
    // Validate has already put the stored levels into AScheme; with an empty list here, the stored
    // ones would not survive.
    if (!CommitChildList(ARequest, AIsInsert, AScheme, "RevisionNamingSchemeGUID", AScheme.Levels,
                         &ZEN_RevisionNameLevel::RevisionNamingSchemeGUID, AResult))
      return false;
    // Links left out of an update are kept as stored.
    if (!AIsInsert && !AScheme.ContentTypeLinks.WasSent()) return true;
    TDataConnection_Abstract& connection = ARequest.Connection();
    TObjectUpdateHelper links(ZEN_ContentTypeLink::Descriptor(), true);
    // The stored links must be loaded before the merge, which matches the payload against them by
    // GUID. A new scheme has none, so an insert skips the read.
    if (!AIsInsert && !links.RetrieveExistingObjects(
                          connection, TSqlCondition::Equal("ObjectGUID", AScheme.GUID), AResult))
      return false;
    // The merge only prepares the helper; the links reach the store with UpdateDataSource.
    MergeContentTypeLinks(ARequest, links, AScheme.ContentTypeLinks, AScheme.GUID);
    return links.UpdateDataSource(connection, AResult);
  });
}

void MergeContentTypeLinks(TActionRequest& ARequest, TObjectUpdateHelper& AHelper, ZEN_ContentTypeLinkList& ALinks,
                           const std::string& AOwnerGUID) {
  for (ZEN_ContentTypeLink* link : ALinks) {
    // The owner is set here whatever the payload says, so a link cannot be attached to another
    // object. The GUID is settled by the merge that follows, so the HRID can be copied from it
    // only afterwards.
    link->ObjectGUID = AOwnerGUID;
    MergeChildObject(ARequest, AHelper, *link);
    // A link's HRID is its GUID, the one it is stored under.
    link->HRID = link->GUID;
  }
}

bool EqualLevel(const ZEN_RevisionNameLevel& ALevel, const ZEN_RevisionNameLevel* AOther) {
  // AOther is tested first because EqualLevels passes nullptr for a stored level that has no
  // counterpart. The level's own GUID is not compared here; the caller has matched by it.
  return AOther && ALevel.HRID == AOther->HRID && ALevel.LevelSequence == AOther->LevelSequence &&
         ALevel.LevelSeparator == AOther->LevelSeparator && ALevel.LevelIndex == AOther->LevelIndex &&
         ALevel.MinimumWidth == AOther->MinimumWidth;
}

bool EqualLevels(const ZEN_RevisionNameLevelList* AStored, const ZEN_RevisionNameLevelList* AGiven) {
  if (!AStored || !AGiven) return !AStored && !AGiven;
  // With equal counts and distinct stored GUIDs, finding every stored level among the given ones
  // also proves that no given level is extra, so one direction is enough. The order of the lists
  // does not matter.
  if (AStored->size() != AGiven->size()) return false;
  for (const ZEN_RevisionNameLevel* stored : *AStored) {
    // Stays nullptr when no GUID matches, which makes the lists unequal. A level sent with the
    // same values under a new GUID therefore counts as a change: stored A and B against given B
    // and C fails at A.
    const ZEN_RevisionNameLevel* given = nullptr;
    for (const ZEN_RevisionNameLevel* candidate : *AGiven)
      if (GuidsEqual(candidate->GUID, stored->GUID)) {
        given = candidate;
        break;
      }
    if (!EqualLevel(*stored, given)) return false;
  }
  return true;
}

bool RevisionNamingSchemeHasChanged(TActionRequest& ARequest, const ZEN_RevisionNamingScheme& AScheme) {
  // This is a reference to the request's own options, not a copy, so what is changed below must be
  // put back on every way out.
  TOptionList& options = ARequest.Options();
  TOptionList::TSavedOptions saved = options.Save();
  // Only the stored levels decide: the caller's own options (an "Exclude" of the levels)
  // must not make an unchanged scheme look changed.
  options.Clear();
  options.AddOption(cOption_IncludeAllChildObjects, "true");
  // Starts as true, so a read that fails, finds no single scheme or returns another type counts as
  // a change, and a scheme in use is then refused rather than updated unchecked.
  bool changed = true;
  try {
    // The read has its own result object, so its messages do not mix with those the caller is
    // collecting.
    ZEN_ObjectList stored(true);
    ZEN_GetResult read;
    ZEN_RevisionNamingSchemeRequestHandlerExt::ClassInfo()->GetObjects(
        ARequest, TSqlCondition::Equal("GUID", AScheme.GUID), stored, read, 0, 0);
    // Only the separator and the levels are compared. A new HRID or other content-type links leave
    // the answer false, which is how a scheme in use can still be renamed or relinked.
    if (read.Success && stored.size() == 1)
      if (const auto* scheme = dynamic_cast<const ZEN_RevisionNamingScheme*>(stored[0]))
        changed = scheme->ItemRevisionSeparator != AScheme.ItemRevisionSeparator ||
                  !EqualLevels(&scheme->Levels, &AScheme.Levels);
  } catch (...) {
    // An exception must not leave the request with the cleared options, as later steps read the
    // same list.
    options.Restore(std::move(saved));
    throw;
  }
  options.Restore(std::move(saved));
  return changed;
}

bool ValidateContentType(TDataConnection_Abstract& AConnection, const ZEN_ContentType& AContentType,
                         ZEN_Result& AResult) {
  // An empty HRID is answered without a query, because the second check runs only when the first
  // one passes.
  return AssertStringNotEmpty(AContentType.HRID, AResult, "Invalid content type HRID.") &&
         AssertHRIDUnique(AConnection, AContentType, ZEN_ContentType::Descriptor(), AResult,
                          "Duplicate content type HRID.");
}

bool ValidateSharedDefinitionWrite(TActionRequest& ARequest, TActionKind AKind, ZEN_Object* AStored,
                                   ZEN_Result& AResult) {
  // Without a stored object there are no rights to look up, so this check lets the write pass.
  if (!AStored) return true;
  switch (AKind) {
    case eAction_Update:
      return ValidateSharedDefinitionChange(ARequest, *AStored, {eAccessControlMode_Update}, AResult);
    case eAction_Delete:
      return ValidateSharedDefinitionChange(ARequest, *AStored, {eAccessControlMode_Delete}, AResult);
    // An add lands here even though Validate passes the new object as AStored: nobody holds rights
    // on it yet.
    default:
      return true;
  }
}

// ---------------------------------------------------------------------------------------
// Naming schemes.

bool ZEN_RevisionNamingSchemeRequestHandlerExt::CommitChildren(ZEN_Object* AObject, ZEN_EditResult& AResult) {
  // The template type comes from the function pointer, so an object that is not a
  // ZEN_RevisionNamingScheme has no children written and still counts as success.
  return CommitChildrenAndGrant(FRequest, FRequestKind, AObject, AResult, &CommitRevisionNamingSchemeChildren);
}

bool ZEN_RevisionNamingSchemeRequestHandlerExt::DeleteChildren(ZEN_Object* AObject, ZEN_EditResult& AResult) {
  const std::string& guid = AObject->GUID;
  // The links are deleted only when the levels were; a failure in either makes the whole step fail
  // with its message in AResult.
  return DeleteObjectChildren(FRequest, ZEN_RevisionNameLevel::Descriptor(),
                              TSqlCondition::Equal("RevisionNamingSchemeGUID", guid), AResult) &&
         DeleteObjectChildren(FRequest, ZEN_ContentTypeLink::Descriptor(), TSqlCondition::Equal("ObjectGUID", guid),
                              AResult);
}

void ZEN_RevisionNamingSchemeRequestHandlerExt::DoGetObjects(const TSqlCondition& AFilter, ZEN_ObjectList& AObjects,
                                                             ZEN_GetResult& AMethodResult, int32_t AOffset,
                                                             int32_t APageSize) {
  // The plain read is passed as a function, so ReadWithChildren decides when it runs and can add
  // the lists described by cSchemeChildren to the objects it yields.
  ReadWithChildren(FRequest, AObjects, AMethodResult, cSchemeChildren, nullptr,
                   [&] { inherited::DoGetObjects(AFilter, AObjects, AMethodResult, AOffset, APageSize); });
}

bool ZEN_RevisionNamingSchemeRequestHandlerExt::DoAddObject(ZEN_Object* AObject, ZEN_EditResult& AResult) {
  if (inherited::DoAddObject(AObject, AResult)) return true;
  // Two requests can both pass the uniqueness query before either writes. The later write then
  // fails on the index, and the caller gets the text it would have got from
  // ValidateRevisionNamingScheme.
  AnswerRefusedDuplicate(AResult, cUniqueKey_NamingSchemeHRID, "Duplicate revision naming scheme HRID.");
  return false;
}

bool ZEN_RevisionNamingSchemeRequestHandlerExt::DoUpdateObject(ZEN_Object* AObject, ZEN_EditResult& AResult) {
  if (inherited::DoUpdateObject(AObject, AResult)) return true;
  // An update gets here the same way when it renames a scheme to an HRID that another request
  // stored after the check.
  AnswerRefusedDuplicate(AResult, cUniqueKey_NamingSchemeHRID, "Duplicate revision naming scheme HRID.");
  return false;
}

bool ZEN_RevisionNamingSchemeRequestHandlerExt::Validate(ZEN_Object* AObject, ZEN_Result& AResult) {
  // On an update AObject is the caller's payload, so the rights are checked on the stored object
  // instead; for other actions AObject itself is passed.
  if (!inherited::Validate(AObject, AResult) ||
      !ValidateSharedDefinitionWrite(FRequest, FRequestKind, FRequestKind == eAction_Update ? FExistingObject : AObject,
                                     AResult))
    return false;
  auto* scheme = dynamic_cast<ZEN_RevisionNamingScheme*>(AObject);
  TDataConnection_Abstract& connection = FRequest.Connection();
  switch (FRequestKind) {
    case eAction_Add:
      return !scheme || ValidateRevisionNamingScheme(connection, *scheme, AResult);
    case eAction_Update:
      if (!scheme) return true;
      // Levels left out of the update are the stored ones.
      if (!TakeStoredChildrenWhenUnsent<ZEN_RevisionNameLevel>(FRequest, "RevisionNamingSchemeGUID", scheme->GUID,
                                                               scheme->Levels, AResult))
        return false;
      {
        // Read separately from the payload's levels, so that a level name can be recognised as
        // already stored even when the caller sent a full new list.
        ZEN_ObjectList storedLevels(true);
        if (!ReadStoredChildren(FRequest, ZEN_RevisionNameLevel::Descriptor(), "RevisionNamingSchemeGUID", scheme->GUID,
                                storedLevels, AResult) ||
            !ValidateRevisionNamingScheme(connection, *scheme, AResult,
                                          dynamic_cast<const ZEN_RevisionNamingScheme*>(ExistingObject()),
                                          &storedLevels))
          return false;
      }
      // A failure here is not final: it leaves the usage message in AResult, and the next lines
      // decide whether that message stands.
      if (AssertRevisionNamingSchemeNotUsed(connection, scheme->GUID, AResult, "update")) return true;
      // Items use it: the usage message stands when the separator or a level changes.
      if (RevisionNamingSchemeHasChanged(FRequest, *scheme)) return false;
      // The usage message is still in AResult although the update is allowed. Example: a used
      // scheme that only gets a new HRID fails the usage check, is found unchanged and is
      // accepted, so the error must go.
      AResult.Clear();
      return true;
    case eAction_Delete:
      // Unlike an update, a delete has no exception: any use of the scheme refuses it.
      return AssertRevisionNamingSchemeNotUsed(connection, AObject->GUID, AResult, "delete");
    default:
      return true;
  }
}

// ---------------------------------------------------------------------------------------
// Content types.

bool ZEN_ContentTypeRequestHandlerExt::DoAddObject(ZEN_Object* AObject, ZEN_EditResult& AResult) {
  if (inherited::DoAddObject(AObject, AResult)) return true;
  // Covers the gap between the query in ValidateContentType and the write, as for naming schemes.
  AnswerRefusedDuplicate(AResult, cUniqueKey_ContentTypeHRID, "Duplicate content type HRID.");
  return false;
}

bool ZEN_ContentTypeRequestHandlerExt::DoUpdateObject(ZEN_Object* AObject, ZEN_EditResult& AResult) {
  if (inherited::DoUpdateObject(AObject, AResult)) return true;
  AnswerRefusedDuplicate(AResult, cUniqueKey_ContentTypeHRID, "Duplicate content type HRID.");
  return false;
}

bool ZEN_ContentTypeRequestHandlerExt::Validate(ZEN_Object* AObject, ZEN_Result& AResult) {
  if (!inherited::Validate(AObject, AResult)) return false;
  auto* contentType = dynamic_cast<ZEN_ContentType*>(AObject);
  TDataConnection_Abstract& connection = FRequest.Connection();
  switch (FRequestKind) {
    case eAction_Add:
      return !contentType || ValidateContentType(connection, *contentType, AResult);
    case eAction_Update:
      if (!contentType) return true;
      // Runs before the comparison of HRIDs, so a change to an HRID that another content type
      // holds is answered as a duplicate, and a change to a free one as not editable.
      if (!ValidateContentType(connection, *contentType, AResult)) return false;
      // The comparison is exact, so a change of case alone is refused too. When no stored object
      // is at hand, there is nothing to compare and the update passes.
      if (FExistingObject && FExistingObject->HRID != contentType->HRID) {
        SetResultError(AResult, "Content type HRID is not editable");
        return false;
      }
      return true;
    case eAction_Delete:
      // Takes the GUID from AObject, not from contentType, so the check does not depend on the
      // cast.
      return AssertContentTypeNotUsed(connection, AObject->GUID, AResult, "delete");
    default:
      return true;
  }
}

}  // namespace quarn
