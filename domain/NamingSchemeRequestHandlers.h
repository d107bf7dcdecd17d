// Revision naming schemes and content types: their checks and their extended handlers.
//
// A scheme holds the levels of the revision IDs of its items and the separator between an
// item's HRID and a revision ID; the server stores them but does not compute revision IDs
// (callers send them). A scheme that items use may still be renamed or relinked to content
// types, but its separator and its levels are fixed: an update that changes them is refused
// with the usage message. A content type's HRID cannot change once it is stored.
#pragma once

#include <cstdint>
#include <string>

#include "data/API_Objects.h"
#include "data/zen_DataSource.h"
#include "domain/AccessListChecks.h"
#include "domain/DefaultRequestHandlers.h"
#include "domain/WebMethodCommon.h"
#include "domain/zen_Requests.h"

namespace quarn {

// AStored and AStoredLevels: on an update, the stored scheme and its stored levels (names kept
// as they are stored are not checked again).
bool ValidateRevisionNamingScheme(TDataConnection_Abstract& AConnection, ZEN_RevisionNamingScheme& AScheme,
                                  ZEN_Result& AResult, const ZEN_RevisionNamingScheme* AStored = nullptr,
                                  const ZEN_ObjectList* AStoredLevels = nullptr);
// Writes the levels, then the content-type links of the scheme, inside the request's open
// transaction, so that the stored ones equal the payload.
bool CommitRevisionNamingSchemeChildren(TActionRequest& ARequest, bool AIsInsert, ZEN_RevisionNamingScheme& AScheme,
                                        ZEN_Result& AResult);
// The content-type links of a lifecycle definition or naming scheme handed to AHelper: each
// names the owner, is matched by GUID against the stored links (a new one gets a new GUID)
// and takes its GUID as its HRID.
void MergeContentTypeLinks(TActionRequest& ARequest, TObjectUpdateHelper& AHelper, ZEN_ContentTypeLinkList& ALinks,
                           const std::string& AOwnerGUID);
// True when the stored scheme (read with its levels through the scheme handler) has another
// separator or other levels than AScheme, or cannot be read as one scheme.
bool RevisionNamingSchemeHasChanged(TActionRequest& ARequest, const ZEN_RevisionNamingScheme& AScheme);
// Stored levels against given ones: same count, and each stored level found by GUID (ignoring
// case) among the given ones and equal to it. Both missing: equal; one missing: not.
bool EqualLevels(const ZEN_RevisionNameLevelList* AStored, const ZEN_RevisionNameLevelList* AGiven);
// HRID, LevelSequence and LevelSeparator equal as texts (case counts), LevelIndex and
// MinimumWidth equal; false when AOther is missing.
bool EqualLevel(const ZEN_RevisionNameLevel& ALevel, const ZEN_RevisionNameLevel* AOther);

bool ValidateContentType(TDataConnection_Abstract& AConnection, const ZEN_ContentType& AContentType,
                         ZEN_Result& AResult);

// The child commit of a definition that is shared with everybody once added (lifecycle
// definitions, naming schemes): ACommit, then on add the grants of a definition shared for use
// (ShareDefinitionForUse: the public reads it, the maker's organisation holds every right),
// still inside the add's transaction, so that a grant that fails leaves nothing stored.
template <class T>
bool CommitChildrenAndGrant(TActionRequest& ARequest, TActionKind AKind, ZEN_Object* AObject, ZEN_Result& AResult,
                            bool (*ACommit)(TActionRequest&, bool, T&, ZEN_Result&)) {
  auto* definition = dynamic_cast<T*>(AObject);
  if (!definition) return true;
  const bool isAdd = AKind == eAction_Add;
  if (!ACommit(ARequest, isAdd, *definition, AResult)) return false;
  if (isAdd) ShareDefinitionForUse(ARequest, definition->GUID);
  return true;
}

// The change of a stored shared definition (update, delete) by the handler's caller: see
// ValidateSharedDefinitionChange. True for other actions.
bool ValidateSharedDefinitionWrite(TActionRequest& ARequest, TActionKind AKind, ZEN_Object* AStored,
                                   ZEN_Result& AResult);

class ZEN_RevisionNamingSchemeRequestHandlerExt : public ZEN_RevisionNamingSchemeRequestHandler {
  ZEN_REQUEST_HANDLER(ZEN_RevisionNamingSchemeRequestHandlerExt, ZEN_RevisionNamingSchemeRequestHandler)
 public:
  // The children; on add also the public grant on the new scheme, before the commit.
  bool CommitChildren(ZEN_Object* AObject, ZEN_EditResult& AResult) override;
  std::vector<std::string> WrittenLists() const override { return {"Levels", "ContentTypeLinks"}; }
  bool DeleteChildren(ZEN_Object* AObject, ZEN_EditResult& AResult) override;
  void DoGetObjects(const TSqlCondition& AFilter, ZEN_ObjectList& AObjects, ZEN_GetResult& AMethodResult,
                    int32_t AOffset, int32_t APageSize) override;
  bool Validate(ZEN_Object* AObject, ZEN_Result& AResult) override;
  // A write that the store's unique index refused (one of the same HRID stored since the
  // check) answers the check's own message.
  bool DoAddObject(ZEN_Object* AObject, ZEN_EditResult& AResult) override;
  bool DoUpdateObject(ZEN_Object* AObject, ZEN_EditResult& AResult) override;
};

class ZEN_ContentTypeRequestHandlerExt : public ZEN_ContentTypeRequestHandler {
  ZEN_REQUEST_HANDLER(ZEN_ContentTypeRequestHandlerExt, ZEN_ContentTypeRequestHandler)
 public:
  bool Validate(ZEN_Object* AObject, ZEN_Result& AResult) override;
  // A write that the store's unique index refused (one of the same HRID stored since the
  // check) answers the check's own message.
  bool DoAddObject(ZEN_Object* AObject, ZEN_EditResult& AResult) override;
  bool DoUpdateObject(ZEN_Object* AObject, ZEN_EditResult& AResult) override;
};

}  // namespace quarn
