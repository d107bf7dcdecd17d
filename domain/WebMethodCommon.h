// The business checks and commit steps shared by the object families of the extended
// handlers and by the release of item revisions.
//
// A check takes the request's connection (or the request), the object or GUID to check and
// the result of the object being processed; it answers true when it passes and otherwise
// puts its message into that result (Success false) and answers false. Callers run their
// checks in order and stop at the first false one. Conditions are typed
// (data/SqlCondition.h): the data connection binds every value.
//
// The checks of one family live beside that family's handlers (folders, items, item
// revisions, lifecycles, naming schemes).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/Hooks.h"
#include "data/API_Objects.h"
#include "data/zen_DataSource.h"
#include "domain/ReleaseLeftovers.h"  // RemoveReleaseLeftovers, for the start
#include "domain/zen_Requests.h"

namespace quarn {

// Every right (read, update, create and delete together). The handlers share the definitions
// they add for use instead: the public reads them (domain/AccessListChecks.h).
inline constexpr int32_t cPublicAccessRights = 15;

// ---------------------------------------------------------------------------------------
// Usage checks: no item names the definition. AVerb is "delete" or "update"; the message is
// "Cannot " + verb + the tail of the check.

bool AssertLifeCycleDefinitionNotUsed(TDataConnection_Abstract& AConnection, const std::string& AGUID,
                                      ZEN_Result& AResult, const std::string& AVerb);
bool AssertRevisionNamingSchemeNotUsed(TDataConnection_Abstract& AConnection, const std::string& AGUID,
                                       ZEN_Result& AResult, const std::string& AVerb);
bool AssertContentTypeNotUsed(TDataConnection_Abstract& AConnection, const std::string& AGUID, ZEN_Result& AResult,
                              const std::string& AVerb);

// ---------------------------------------------------------------------------------------
// Child commits: the stored children of an owner become its list.
//
// Unless AIsInsert, the stored children (AOwnerColumn = the owner's quoted GUID) are read;
// each child of the list gets the owner's GUID in its owner field, and is written as an
// update when a stored child has its GUID, otherwise added under a freshly generated GUID
// whatever GUID it came with; stored children missing from the list are deleted. All through
// the request's connection, so inside its open transaction.
//
// A list that the caller of an update did not send at all (no element, no member; see
// TAbstractList::WasSent) is no word on the children: CommitChildList keeps the stored ones
// as they are. A list sent empty removes them.

// The owner field of a child is set through ASetOwner. AChildren does not own its objects.
using TSetChildOwner = std::function<void(ZEN_Object& AChild, const std::string& AOwnerGUID)>;
bool CommitChildObjects(TActionRequest& ARequest, bool AIsInsert, const ZEN_Object& AOwner, TZEN_Class AChildClass,
                        std::string_view AOwnerColumn, const ZEN_ObjectList& AChildren, const TSetChildOwner& ASetOwner,
                        ZEN_Result& AResult);

// One child of a list handed to AHelper: as an update of the stored child with its GUID
// (keeping that child's creator and creation time), otherwise as new under a freshly
// generated GUID. The helper does not own it.
void MergeChildObject(TActionRequest& ARequest, TObjectUpdateHelper& AHelper, ZEN_Object& AChild);

// The same for a typed child list whose elements name their owner in AOwnerField.
template <class TChild, class TList>
bool CommitChildList(TActionRequest& ARequest, bool AIsInsert, const ZEN_Object& AOwner, std::string_view AOwnerColumn,
                     TList& AChildren, std::string TChild::*AOwnerField, ZEN_Result& AResult);

// The stored children of AChildClass whose AOwnerColumn is AOwnerGUID, through the request's
// connection; false with "Failed to retrieve <children>. <reason>".
bool ReadStoredChildren(TActionRequest& ARequest, TZEN_Class AChildClass, std::string_view AOwnerColumn,
                        const std::string& AOwnerGUID, ZEN_ObjectList& AStored, ZEN_Result& AResult);

// For an update whose caller left the list out: AChildren takes the stored children, so that
// the checks and the commit see them as they are (a list sent, even empty, stays as sent).
template <class TChild, class TList>
bool TakeStoredChildrenWhenUnsent(TActionRequest& ARequest, std::string_view AOwnerColumn,
                                  const std::string& AOwnerGUID, TList& AChildren, ZEN_Result& AResult);

bool CommitFolderChildren(TActionRequest& ARequest, bool AIsInsert, ZEN_Folder& AFolder, ZEN_Result& AResult);
bool CommitItemLinkChildren(TActionRequest& ARequest, bool AIsInsert, ZEN_ItemLink& ALink, ZEN_Result& AResult);
bool CommitItemRevisionLinkChildren(TActionRequest& ARequest, bool AIsInsert, ZEN_ItemRevisionLink& ALink,
                                    ZEN_Result& AResult);
// The revision's parameters alone (a revision's own commit, or the first revision of an item).
bool CommitItemRevisionParameters(TActionRequest& ARequest, bool AIsInsert, ZEN_ItemRevision& ARevision,
                                  ZEN_Result& AResult);
// Also re-indexes the revision after a successful write (with the stored parameters where
// the caller left them out).
bool CommitItemRevisionChildren(TActionRequest& ARequest, bool AIsInsert, ZEN_ItemRevision& ARevision,
                                ZEN_Result& AResult);

// ---------------------------------------------------------------------------------------
// Item revisions.

// With AValidateRevisionId: RevisionId and its levels and separators (levels may not be
// empty, separators may). Always: the parameter HRIDs are unique ignoring case.
bool ValidateItemRevision(TDataConnection_Abstract& AConnection, ZEN_ItemRevision& ARevision,
                          ZEN_Result& AResult, bool AValidateRevisionId);

// Prepares a revision about to be added to AItem: validates its revision ID, reads the
// item's naming scheme, lifecycle definition and that definition's initial state, refuses a
// revision ID the item already has (unless AItemIsNew), then sets ItemGUID, HRID (item HRID
// + the scheme's separator + RevisionId), ReleaseDate 0 and the initial state; an HRID that
// another revision has is refused with cDuplicateRevisionHRID.
inline constexpr std::string_view cDuplicateRevisionHRID = "Duplicate item revision HRID.";
// The most bytes a revision's HRID may hold in its stored form (StorageHRID): its released
// files are the folder of that name and in it the file of that name and ".zip", and a file
// name holds at most 255 bytes. A longer one is refused at the add with
// RevisionHRIDTooLongMessage(its bytes).
inline constexpr size_t cMaxStoredRevisionHRIDBytes = 251;
std::string RevisionHRIDTooLongMessage(size_t ABytes);
// The answer to a revision whose HRID another revision has (found by the check or refused by
// the unique index): where the HRID is taken because a rule of its own is broken (an item of
// the same HRID for a new item, AItemIsNew; the same revision ID of the item otherwise) that
// rule's message, as when the adds had come one after the other; else cDuplicateRevisionHRID.
std::string RevisionHRIDRefusal(TDataConnection_Abstract& AConnection, const std::string& AItemHRID,
                                const std::string& AItemGUID, const std::string& ARevisionId, bool AItemIsNew);
bool InitializeNewItemRevision(TActionRequest& ARequest, const ZEN_Item& AItem, ZEN_ItemRevision& ARevision,
                               bool AItemIsNew, ZEN_Result& AResult);

// The HRID of the state change that moves a revision along a transition: the revision's HRID,
// "-" and the transition's HRID, within the characters the store's HRID column holds (the
// revision's part cut first, never inside a character), so that every revision an add took
// can be released.
std::string StateChangeHRID(std::string_view ARevisionHRID, std::string_view ATransitionHRID);
// Fills a state change for moving the revision along the transition and moves the
// revision; checks nothing.
void PrepareItemRevisionStateChange(TActionRequest& ARequest, ZEN_ItemRevision& ARevision,
                                    const ZEN_LifeCycleStateTransition& ATransition,
                                    ZEN_LifeCycleStateChange& AStateChange);

// The initial state of a lifecycle definition ("(LifeCycleDefinitionGUID = ...) and
// (IsInitialState = '1')"); nullptr with GetSingleObject's message.
std::unique_ptr<ZEN_Object> GetInitialLifeCycleState(TActionRequest& ARequest, const std::string& ADefinitionGUID,
                                                     ZEN_Result& AResult);

// Removes a revision's stored files from the request's file store: its payload root
// ("ItemRevisions/" + the storage form of its HRID, which holds every stored payload of the
// revision) and its image folder ("Images/ItemRevisions/" + GUID), in that order. A GUID that
// is not a well-formed GUID names no image folder. Inside a transaction the files go once
// the outermost level has committed, and stay when it does not commit. Never fails its
// caller: problems (an empty HRID among them) are logged at error level.
void DeleteItemRevisionFiles(TActionRequest& ARequest, const ZEN_ItemRevision& ARevision);
void DeleteItemRevisionsFiles(TActionRequest& ARequest, const ZEN_ObjectList& ARevisions);
// Removes the images the release stored for data files ("Images/DataFiles/" + the file's
// GUID) of deleted data-file records, the same way: after the outermost commit, kept when it
// does not commit, never failing the caller. A GUID that is not well formed names no folder.
void DeleteDataFileImages(TActionRequest& ARequest, const ZEN_ObjectList& ADataFiles);

// ---------------------------------------------------------------------------------------
// Public access.

// Grants the rights to the public on the object through the security service, under the
// session. Filled by the application's start (StartQuarnServices: InstallSecurityServiceHooks)
// when a security-service URL is configured, emptied by its stop; empty: nothing is called and the grant passes.
// Exceptions of the grant pass to the caller, which runs it before its commit, inside its
// transaction, so that a failed grant leaves nothing stored; a grant whose transaction then
// does not commit is taken back (PublicAccessRevokeHook).
inline constinit THook<void(const std::string& ASessionHandle, const std::string& AObjectGUID, int32_t AAccessRights)>
    PublicAccessGrantHook;
// Takes a grant back: revokes the object's list at the security service (a grant is made only
// on an object that has none). Filled with the grant; empty: nothing is taken back.
// GrantToPublic queues it, with copies of the session and the GUID, to run if the
// transaction the grant was made in does not commit. Its failure is logged.
inline constinit THook<void(const std::string& ASessionHandle, const std::string& AObjectGUID)> PublicAccessRevokeHook;
void GrantToPublic(TActionRequest& ARequest, const std::string& AObjectGUID, int32_t AAccessRights);

// ---------------------------------------------------------------------------------------

template <class TChild, class TList>
bool CommitChildList(TActionRequest& ARequest, bool AIsInsert, const ZEN_Object& AOwner, std::string_view AOwnerColumn,
                     TList& AChildren, std::string TChild::*AOwnerField, ZEN_Result& AResult) {
  if (!AIsInsert && !AChildren.WasSent()) return true;
  ZEN_ObjectList view(false);
  for (TChild* child : AChildren) view.Add(child);
  return CommitChildObjects(
      ARequest, AIsInsert, AOwner, TChild::Descriptor(), AOwnerColumn, view,
      [AOwnerField](ZEN_Object& AChild, const std::string& AOwnerGUID) {
        if (auto* child = dynamic_cast<TChild*>(&AChild)) child->*AOwnerField = AOwnerGUID;
      },
      AResult);
}

template <class TChild, class TList>
bool TakeStoredChildrenWhenUnsent(TActionRequest& ARequest, std::string_view AOwnerColumn,
                                  const std::string& AOwnerGUID, TList& AChildren, ZEN_Result& AResult) {
  if (AChildren.WasSent() || AOwnerGUID.empty()) return true;
  ZEN_ObjectList stored(true);
  if (!ReadStoredChildren(ARequest, TChild::Descriptor(), AOwnerColumn, AOwnerGUID, stored, AResult)) return false;
  for (ZEN_Object*& object : stored)
    if (auto* child = dynamic_cast<TChild*>(object)) {
      AChildren.Add(child);
      object = nullptr;  // moved
    }
  return true;
}

}  // namespace quarn
