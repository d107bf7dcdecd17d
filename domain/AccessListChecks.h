// Access-list checks and the conversions between the three sets of rights.
//
// Rights are counted three ways, and never converted by reinterpreting bits:
//   TAccessControl_ModeSet  what a check asks for: Read 1, Create 2, Update 4, Delete 8
//   TActionKindSet          the actions of a handler: Get 1, Add 2, Update 4, Delete 8
//                           (Release 16, which has no access mode)
//   security-service rights the bits of the security service's access entries: read 1,
//                           update 2, create 4, delete 8 (full rights 15); Create and
//                           Update sit the other way round from the mode set.
//
// The checks of objects with access lists (ValidateACLList and the two ValidateACL forms)
// are with the request helpers (zen_Requests.h); this unit adds whether the caller may
// change an object's permissions. Each reports its refusal into AResult and answers false.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/Classes.h"
#include "base/Hooks.h"
#include "data/zen_Objects.h"
#include "domain/zen_AccessControl.h"
#include "domain/zen_Requests.h"

namespace quarn {

// The security service's rights bits.
inline constexpr int32_t cAccessRight_Read = 1;
inline constexpr int32_t cAccessRight_Update = 2;
inline constexpr int32_t cAccessRight_Create = 4;
inline constexpr int32_t cAccessRight_Delete = 8;
inline constexpr int32_t cAccessRights_Full = 15;

// The modes of a change of permissions: create, update and delete (14).
inline constexpr TAccessControl_ModeSet cChangeACLModes{eAccessControlMode_Create, eAccessControlMode_Update,
                                                        eAccessControlMode_Delete};

// Get -> Read, Add -> Create, Update -> Update, Delete -> Delete; Release has no mode.
TAccessControl_ModeSet ActionKindsToModes(TActionKindSet AKinds);
// Read -> read (1), Create -> create (4), Update -> update (2), Delete -> delete (8).
int32_t ModesToAccessRights(TAccessControl_ModeSet AModes);
// The reverse; bits above delete are ignored.
TAccessControl_ModeSet AccessRightsToModes(int32_t ARights);

inline constexpr std::string_view cSharingNotApplicable = "Sharing is not applicable for this object.";
inline constexpr std::string_view cOnlyOwnerChangesPermissions =
    "Only the owner or administrators can change permissions for this object.";
inline constexpr std::string_view cSharingNotApplicableForID = "Sharing is not applicable for object with ID ";
inline constexpr std::string_view cOnlyOwnerChangesPermissionsForID =
    "Only the owner or administrators can change permissions for object with ID ";

// Whether the caller may change the permissions of one stored object: its owner and its
// administrators may; others only when the owner opened its sharing and they hold create,
// update and delete on it (on a shared definition, not through the public's entry:
// ValidateSharedDefinitionChange). Passes for no class, a class without access lists or an
// empty GUID. A provider without owners (the kind "None") raises.
bool ValidateCanChangeACL(TActionRequest& ARequest, TZEN_Class AObjectClass, const std::string& AObjectID,
                          ZEN_Result& AResult);
// The same for a list of GUIDs, read 500 at a time. A read failure, an object that cannot
// be shared or one whose sharing is closed ends the check, naming the object; objects the
// caller owns or administers are not sent to the provider.
bool ValidateCanChangeACLList(TActionRequest& ARequest, TZEN_Class AObjectClass, const TStringList* AObjectIDs,
                              ZEN_Result& AResult);

// ---------------------------------------------------------------------------------------
// One GUID, one object.
//
// The security service keeps an access list per GUID, whatever the object is, and the
// store's reads find the entries of a row by its GUID alone. So a GUID names one object
// across every class whose rights hang on it (AccessListClasses): a new object may not take
// a GUID that any of them holds, and a read or change of an access list is checked against
// the objects the GUID names in the store, whatever class the call says.

// The classes whose rights are kept per GUID, one for each table: operations, folders,
// items, item revisions, lifecycle definitions, revision naming schemes and data folders
// (whose lists the access-list methods set too).
std::span<const TZEN_Class> AccessListClasses();

// Whether a row of the class has the GUID of the object it belongs to (an acquisition
// pointer has that of its item, revision or folder): such a row names no object of its own,
// and its GUID is not kept apart.
bool TakesItsOwnersGUID(TZEN_Class AClass);

// Whether an object of any of AccessListClasses holds AGUID in the store, whoever may read
// it: 1 yes, 0 no, -1 a read failed (AResult its failure: the read's message and kind).
int AccessListGUIDHeld(TDataConnection_Abstract& AConnection, const std::string& AGUID, ZEN_Result& AResult);

// Whether the caller may read, or administer, every object that AObjectID names in the store
// (of AccessListClasses): its owner and its administrators may; others where the store's read
// shows it to them, or the security service grants them read on it (a data folder: where the
// store's read shows it and the caller may reach the revision it belongs to). ANamed tells whether the GUID names any
// object at all; one that names none passes. A refusal (or a failed read) answers false
// with the reason in AResult, which tells nothing of the object.
bool ValidateCanReachACL(TActionRequest& ARequest, const std::string& AObjectID, bool& ANamed, ZEN_Result& AResult);

// ---------------------------------------------------------------------------------------
// Lists at the security service.

// Whether the object's access list on the security service holds any entry, asked under the
// session. Filled by the application's start (StartQuarnServices: InstallSecurityServiceHooks)
// when a security-service URL is configured, emptied by its stop; empty: nothing is asked (a new transition's public
// grant is skipped, a sent GUID is not looked up there). Exceptions pass to the caller.
inline constinit THook<bool(const std::string& ASessionHandle, const std::string& AObjectGUID)> AccessListQueryHook;

// Whether a GUID the caller sent for a new object of AClass still has an access list at the
// security service: the list of an object deleted before, whose revoke after the delete's
// commit failed (the service was down, the server stopped in between), or of an object
// another server keeps there. A new object under it would carry its grants, so it is refused
// as a GUID that is taken ("Duplicate " + caption + " GUID."); a service that cannot be asked
// refuses it too. Passes for a class without access lists of its own and without a security
// service.
bool AssertNoAccessListLeft(TActionRequest& ARequest, const std::string& AGUID, TZEN_Class AClass,
                            ZEN_Result& AResult);

// ---------------------------------------------------------------------------------------
// Definitions shared for use.
//
// A lifecycle definition, a revision naming scheme and a lifecycle transition are shared with
// everybody once added: the public reads them, which is all their use needs (an item names
// the definition and the scheme, a state change follows a transition), and their change,
// delete and re-share stay with the organisation that added them.

// What the public holds on a shared definition (read) and what the organisation of its maker
// holds (every right).
inline constexpr int32_t cSharedDefinitionPublicRights = cAccessRight_Read;
inline constexpr int32_t cSharedDefinitionOwnerRights = cAccessRights_Full;

// Lifecycle definitions, revision naming schemes and lifecycle transitions.
bool IsSharedDefinitionClass(TZEN_Class AClass);

// Grants an organisation the rights on the object through the security service, under the
// session. Filled by the outside-services layer's start (InstallSecurityServiceHooks) with the
// public grant, when a security-service URL is configured; empty: nothing is granted.
// Exceptions pass to the caller.
inline constinit THook<void(const std::string& ASessionHandle, const std::string& AObjectGUID,
                            const std::string& AOrganisationGUID, int32_t AAccessRights)>
    OrganisationAccessGrantHook;

// Shares a definition the caller adds: the public gets cSharedDefinitionPublicRights
// (GrantToPublic, taken back with the whole list when the transaction does not commit) and the
// caller's organisation cSharedDefinitionOwnerRights. Run inside the add's transaction;
// exceptions pass, so that a grant that fails leaves nothing stored.
void ShareDefinitionForUse(TActionRequest& ARequest, const std::string& AObjectGUID);

// One entry of an object's access list at the security service.
struct TAccessListEntry {
  TTACLTrusteeType TrusteeType = ttPublic;
  std::string TrusteeGUID;
  int32_t AccessRights = 0;
};
// The object's access list at the security service, asked under the session. Filled with the
// public grant; empty: no list is asked for. Exceptions pass to the caller.
inline constinit THook<std::vector<TAccessListEntry>(const std::string& ASessionHandle, const std::string& AObjectGUID)>
    AccessListEntriesHook;

// Whether the caller may make the change AModes asks for (update, delete, a change of the
// access list) on a stored shared definition: its maker, an administrator of the maker's
// organisation, or a caller to whom an entry of its list other than the public's grants every
// right the change needs. The public's entry counts for reading alone, whatever it holds (a
// list that an earlier server opened to the public for every right included). Passes for other
// classes, for a caller who administers every organisation, and where there is no security
// service (AccessListEntriesHook empty). False with cAccessDenied; a list that cannot be read
// refuses the change.
bool ValidateSharedDefinitionChange(TActionRequest& ARequest, ZEN_Object& AStored, TAccessControl_ModeSet AModes,
                                    ZEN_Result& AResult);

}  // namespace quarn
