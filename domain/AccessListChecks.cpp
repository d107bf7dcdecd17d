/*
 * Decides whether a caller may change or reach an object's access list, and which GUIDs and
 * definitions need a look at the security service first. The checks answer a bool and put the
 * reason for a refusal into AResult; the permission-change checks read the stored object, let its
 * owner and administrators through, and only then look at sharing, the provider and the rules for
 * shared definitions. The mode and right conversions share one table, and the GUID checks walk one
 * list of classes. The reach check calls itself through a helper, because a data folder is judged
 * by the revision that owns it.
 */
#include "domain/AccessListChecks.h"

#include <algorithm>
#include <limits>

#include "base/SystemExceptions.h"
#include "base/SystemExt.h"
#include "base/SystemLog.h"
#include "data/API_Objects.h"
#include "domain/WebMethodCommon.h"

namespace quarn {

namespace {

// Erases the type of an address, so that the context lists of WithContext can name any argument by
// its pointer.
const void* Ptr(const void* AValue) { return AValue; }

// Ties the three countings together by lookup, since their bits differ: Create is 2 as a mode and
// 4 as a right. A mode without a row would drop out of all three conversions below.
struct TModeRight {
  TAccessControl_Mode Mode;
  TActionKind Kind;
  int32_t Right;
};
// One row per access mode: the action that asks for it and the security service's bit.
constexpr TModeRight cModeRights[] = {
    {eAccessControlMode_Read, eAction_Get, cAccessRight_Read},
    {eAccessControlMode_Create, eAction_Add, cAccessRight_Create},
    {eAccessControlMode_Update, eAction_Update, cAccessRight_Update},
    {eAccessControlMode_Delete, eAction_Delete, cAccessRight_Delete},
};

}  // namespace

// A kind without a row adds nothing: {Get, Release} gives {Read}, and {Release} alone gives the
// empty set.
TAccessControl_ModeSet ActionKindsToModes(TActionKindSet AKinds) {
  TAccessControl_ModeSet modes;
  for (const TModeRight& row : cModeRights)
    if (AKinds.Contains(row.Kind)) modes.Include(row.Mode);
  return modes;
}

// Collects the bits row by row: cChangeACLModes gives 4 | 2 | 8 = 14, and {Create} alone gives 4,
// not its mode value 2. An empty set gives 0, which ValidateSharedDefinitionChange treats as a
// refusal.
int32_t ModesToAccessRights(TAccessControl_ModeSet AModes) {
  int32_t rights = 0;
  for (const TModeRight& row : cModeRights)
    if (AModes.Contains(row.Mode)) rights |= row.Right;
  return rights;
}

// Tests one bit per row: 6 gives {Create, Update}, while 16 matches no row and gives the empty
// set.
TAccessControl_ModeSet AccessRightsToModes(int32_t ARights) {
  TAccessControl_ModeSet modes;
  for (const TModeRight& row : cModeRights)
    if ((ARights & row.Right) != 0) modes.Include(row.Mode);
  return modes;
}

bool ValidateCanChangeACL(TActionRequest& ARequest, TZEN_Class AObjectClass, const std::string& AObjectID,
                          ZEN_Result& AResult) {
  return WithContext("_zen_Requests.ValidateCanChangeACL",
                     {{"ARequest", Ptr(&ARequest)},
                      {"AObjectClass", Ptr(AObjectClass)},
                      {"AObjectID", AObjectID},
                      {"AResult", Ptr(&AResult)}},
                     [&] {
                       // The class is tested for null before SupportsACL is called on it, and all
                       // three cases pass without touching the store.
                       if (!AObjectClass || !AObjectClass->SupportsACL() || AObjectID.empty()) return true;
                       // The object stays owned here until the end of the check; shareable and the
                       // pointers handed to the access provider point into it.
                       const std::unique_ptr<ZEN_Object> object = GetSingleObject(
                           ARequest, AObjectClass, TSqlCondition::Equal("GUID", AObjectID), AResult);
                       if (!object) return false;
                       // SharingControl is a field of ZEN_ShareableObject, so an object of another
                       // type has no setting to judge and is refused.
                       const auto* shareable = dynamic_cast<const ZEN_ShareableObject*>(object.get());
                       if (!shareable) {
                         SetResultError(AResult, std::string(cSharingNotApplicable));
                         return false;
                       }
                       TAccessControl_Abstract& access = ARequest.AccessControl();
                       // Must come before the SharingControl test: an owner-only object would
                       // otherwise lock out its own owner and administrators.
                       if (access.IsObjectOwner(object.get()) || access.IsObjectAdmin(object.get())) return true;
                       if (shareable->SharingControl == cSharingControl_OwnerOnly) {
                         SetResultError(AResult, std::string(cOnlyOwnerChangesPermissions));
                         return false;
                       }
                       // Both checks have to pass. The second one is reached only when the
                       // provider has agreed, and it can still refuse a shared definition whose
                       // rights come from the public's entry.
                       return ValidateACL(ARequest, AObjectClass, object.get(), cChangeACLModes, AResult, false) &&
                              ValidateSharedDefinitionChange(ARequest, *object, cChangeACLModes, AResult);
                     });
}

// Works in stages: read every batch, settle what can be told from the objects themselves, then put
// the remainder to the provider in one call. The provider is therefore not asked for a list that
// already fails on one object.
bool ValidateCanChangeACLList(TActionRequest& ARequest, TZEN_Class AObjectClass, const TStringList* AObjectIDs,
                              ZEN_Result& AResult) {
  return WithContext("_zen_Requests.ValidateCanChangeACLList",
                     {{"ARequest", Ptr(&ARequest)},
                      {"AObjectClass", Ptr(AObjectClass)},
                      {"AObjectIDs", Ptr(AObjectIDs)},
                      {"AResult", Ptr(&AResult)}},
                     [&] {
                       if (!AObjectClass || !AObjectClass->SupportsACL() || !AObjectIDs || AObjectIDs->Count() == 0)
                         return true;
                       ZEN_ObjectList objects(true);
                       // Batches keep the IN condition short. With 1200 GUIDs and batches of 500,
                       // start takes the values 0, 500 and 1000, and all results gather in the
                       // same list.
                       for (int start = 0; start < AObjectIDs->Count(); start += cChildFilterBatchSize) {
                         // A fresh result for each batch, so that Success speaks for this read
                         // alone.
                         ZEN_GetResult read;
                         RetrieveObjects(ARequest,
                                         TSqlCondition::In("GUID", StringsOf(*AObjectIDs, start, cChildFilterBatchSize)),
                                         AObjectClass, objects, read, 0,
                                         std::numeric_limits<int32_t>::max());
                         if (!read.Success) {
                           AResult.SetError(read.Message, read.Failure);
                           return false;
                         }
                       }
                       TAccessControl_Abstract& access = ARequest.AccessControl();
                       // Holds the same pointers as objects, which has to outlive it.
                       ZEN_ObjectList toCheck(false);
                       for (ZEN_Object* object : objects) {
                         const auto* shareable = dynamic_cast<const ZEN_ShareableObject*>(object);
                         if (!shareable) {
                           SetResultError(AResult, std::string(cSharingNotApplicableForID) + object->GUID);
                           return false;
                         }
                         // As in the single check, this precedes the owner-only test; the object
                         // is also left out of toCheck, so neither later check sees it.
                         if (access.IsObjectOwner(object) || access.IsObjectAdmin(object)) continue;
                         // Asked of the object itself, in addition to the test of the class above;
                         // one without access lists has nothing the provider could judge.
                         if (!object->SupportsACL()) continue;
                         if (shareable->SharingControl == cSharingControl_OwnerOnly) {
                           SetResultError(AResult, std::string(cOnlyOwnerChangesPermissionsForID) + object->GUID);
                           return false;
                         }
                         toCheck.Add(object);
                       }
                       if (!ValidateACLList(ARequest, AObjectClass, toCheck, cChangeACLModes, AResult, false))
                         return false;
                       // Runs per object and stops at the first refusal, whose reason is then the
                       // one in AResult.
                       for (ZEN_Object* object : toCheck)
                         if (!ValidateSharedDefinitionChange(ARequest, *object, cChangeACLModes, AResult)) return false;
                       return true;
                     });
}

std::span<const TZEN_Class> AccessListClasses() {
  // Static, because the returned span only points at the array; a local one would be gone by the
  // time the caller reads it.
  static const TZEN_Class classes[] = {
      ZEN_Operation::Descriptor(),       ZEN_Folder::Descriptor(),
      ZEN_Item::Descriptor(),            ZEN_ItemRevision::Descriptor(),
      ZEN_LifeCycleDefinition::Descriptor(), ZEN_RevisionNamingScheme::Descriptor(),
      ZEN_DataFolder::Descriptor(),
  };
  return classes;
}

// Looks through the owners for reading and those for writing alike; one owner column named GUID in
// either is enough.
bool TakesItsOwnersGUID(TZEN_Class AClass) {
  for (std::span<const TRowOwner> owners : {RowOwnersOf(AClass), RowWriteOwnersOf(AClass)})
    for (const TRowOwner& owner : owners)
      if (SameText(owner.Column, "GUID")) return true;
  return false;
}

// Goes class by class and stops at the first that holds the GUID, so 0 is answered only after each
// class has said no.
int AccessListGUIDHeld(TDataConnection_Abstract& AConnection, const std::string& AGUID, ZEN_Result& AResult) {
  for (TZEN_Class cls : AccessListClasses()) {
    // Three answers: positive is held, 0 is not held, negative means the connection cannot tell
    // and the read below decides.
    int held = AConnection.StoredRowExists(cls, AGUID);
    if (held < 0) {
      // A connection that cannot tell: its own read of the class.
      ZEN_GetResult read;
      ZEN_ObjectList found(true);
      AConnection.GetObjects(TSqlCondition::Equal("GUID", AGUID), cls, found, read, 0, 1);
      if (!read.Success) {
        AResult.SetError(read.Message, read.Failure);
        // Ends the walk at once: with one class unread, "not held" could no longer be answered
        // truthfully.
        return -1;
      }
      held = found.Count() > 0 ? 1 : 0;
    }
    if (held > 0) return 1;
  }
  return 0;
}

namespace {

// Whether the caller may read, or administer, the object of AClass with AGUID that the store
// holds. AObject is the store's read of it as the caller reads it (nullptr when it shows
// nothing to the caller).
bool MayReachObject(TActionRequest& ARequest, TZEN_Class AClass, ZEN_Object* AObject, const std::string& AGUID,
                    ZEN_Result& AResult) {
  TAccessControl_Abstract& access = ARequest.AccessControl();
  // The folder has no list to check, so the question moves to OwnerGUID through
  // ValidateCanReachACL. That check passes a GUID that names nothing, hence the extra test of
  // named: a folder whose owner is not in the store is refused. A null AObject fails the cast and
  // is refused too.
  if (!AClass->SupportsACL()) {
    // A data folder is reached through the revision it belongs to.
    const auto* dataFolder = dynamic_cast<const ZEN_DataFolder*>(AObject);
    bool named = false;
    return dataFolder && ValidateCanReachACL(ARequest, dataFolder->OwnerGUID, named, AResult) && named;
  }
  if (AObject) {
    if (access.IsObjectOwner(AObject) || access.IsObjectAdmin(AObject)) return true;
    // The read went through the caller's own access entries; an administrator's reads are
    // not filtered, so his right to read is the security service's to tell.
    if (!ARequest.IsAdminUser()) return true;
    return ValidateACL(ARequest, AClass, AObject, {eAccessControlMode_Read}, AResult, false);
  }
  // The store's copy of the lists may not know yet of a grant the security service holds.
  std::unique_ptr<ZEN_Object> unread = AClass->Create();
  // Only the GUID is known of a row the caller's read did not show, so the provider is asked about
  // a bare object, and the owner and administrator questions are not put.
  unread->GUID = AGUID;
  return ValidateACL(ARequest, AClass, unread.get(), {eAccessControlMode_Read}, AResult, false);
}

}  // namespace

bool ValidateCanReachACL(TActionRequest& ARequest, const std::string& AObjectID, bool& ANamed, ZEN_Result& AResult) {
  return WithContext("_zen_Requests.ValidateCanReachACL",
                     {{"ARequest", Ptr(&ARequest)}, {"AObjectID", AObjectID}, {"AResult", Ptr(&AResult)}}, [&] {
                       // Set before the first return, so the caller never sees a stale value, even
                       // for a malformed GUID, which passes as naming nothing.
                       ANamed = false;
                       if (!IsValidGUID(AObjectID)) return true;
                       TDataConnection_Abstract& connection = ARequest.Connection();
                       // Does not stop at the first object found: a GUID may name rows in several
                       // classes, and the caller must reach each of them.
                       for (TZEN_Class cls : AccessListClasses()) {
                         // Asked apart from the read, because the read shows only what the caller
                         // may see. A row that is stored but not shown goes on to MayReachObject
                         // as nullptr instead of counting as absent.
                         const int stored = connection.StoredRowExists(cls, AObjectID);
                         if (stored == 0) continue;
                         ZEN_GetResult read;
                         ZEN_ObjectList found(true);
                         connection.GetObjects(TSqlCondition::Equal("GUID", AObjectID), cls, found, read, 0, 1);
                         if (!read.Success) {
                           AResult.SetError(read.Message, read.Failure);
                           return false;
                         }
                         // A connection that cannot tell what it holds answers by its read.
                         if (stored < 0 && found.Count() == 0) continue;
                         // Set before the check, so that a refusal also reports that the GUID
                         // names something.
                         ANamed = true;
                         // A result of its own: its message is dropped and only cAccessDenied goes
                         // out, so the answer does not reveal why the object was out of reach.
                         ZEN_Result check;
                         if (!MayReachObject(ARequest, cls, found.Count() > 0 ? found.GetItems(0) : nullptr, AObjectID,
                                             check)) {
                           SetResultError(AResult, std::string(cAccessDenied));
                           return false;
                         }
                       }
                       return true;
                     });
}

// ---------------------------------------------------------------------------------------
// Lists at the security service.

bool AssertNoAccessListLeft(TActionRequest& ARequest, const std::string& AGUID, TZEN_Class AClass,
                            ZEN_Result& AResult) {
  return WithContext("_zen_Requests.AssertNoAccessListLeft",
                     {{"ARequest", Ptr(&ARequest)}, {"AGUID", AGUID}, {"AResult", Ptr(&AResult)}}, [&] {
                       // Copied once, so that the test for an empty hook and the call further down
                       // use the same value.
                       const auto query = AccessListQueryHook;
                       if (!query || !AClass || AGUID.empty()) return true;
                       bool held = false;
                       // Here held means that the class is among AccessListClasses, not that a
                       // list was found.
                       for (TZEN_Class cls : AccessListClasses()) held = held || cls == AClass;
                       if (!held) return true;
                       const std::string caption = AClass->Caption();
                       // The hook lets exceptions through; caught here, a failed question becomes
                       // a refusal with a message rather than an error that leaves the check.
                       try {
                         if (!query(ARequest.SessionHandle(), AGUID)) return true;
                       } catch (const std::exception& e) {
                         Logger().Error(e, "The access list of a GUID sent for a new object could not be asked for");
                         SetResultError(AResult, "Failed to retrieve " + caption + ". " + ExceptionMessage(e));
                         return false;
                       }
                       Logger().Warn("A GUID sent for a new %s still has an access list at the security service: "
                                     "the add is refused",
                                     {caption});
                       SetResultError(AResult, "Duplicate " + caption + " GUID.");
                       return false;
                     });
}

// ---------------------------------------------------------------------------------------
// Definitions shared for use.

bool IsSharedDefinitionClass(TZEN_Class AClass) {
  // Descriptors are compared by address. Lifecycle transitions count here although
  // AccessListClasses does not have them, so neither set can stand in for the other.
  return AClass && (AClass == ZEN_LifeCycleDefinition::Descriptor() || AClass == ZEN_RevisionNamingScheme::Descriptor() ||
                    AClass == ZEN_LifeCycleStateTransition::Descriptor());
}

void ShareDefinitionForUse(TActionRequest& ARequest, const std::string& AObjectGUID) {
  WithContext("_zen_Requests.ShareDefinitionForUse", {{"ARequest", Ptr(&ARequest)}, {"AObjectGUID", AObjectGUID}}, [&] {
    GrantToPublic(ARequest, AObjectGUID, cSharedDefinitionPublicRights);
    const auto grant = OrganisationAccessGrantHook;
    if (!grant) return;
    // Without a current organisation there is nobody to give the full rights to, and only the
    // public's read grant is made.
    const std::string organisation = ARequest.GetCurrentAccountGUID();
    if (!organisation.empty())
      grant(ARequest.SessionHandle(), AObjectGUID, organisation, cSharedDefinitionOwnerRights);
  });
}

bool ValidateSharedDefinitionChange(TActionRequest& ARequest, ZEN_Object& AStored, TAccessControl_ModeSet AModes,
                                    ZEN_Result& AResult) {
  return WithContext(
      "_zen_Requests.ValidateSharedDefinitionChange",
      {{"ARequest", Ptr(&ARequest)}, {"AStored", Ptr(&AStored)}, {"AResult", Ptr(&AResult)}}, [&] {
        const auto entriesOf = AccessListEntriesHook;
        // Answered before the list is asked for, so other classes cost no call to the security
        // service.
        if (!entriesOf || !IsSharedDefinitionClass(AStored.ClassType()) || ARequest.AdministersEveryOrganisation())
          return true;
        TAccessControl_Abstract& access = ARequest.AccessControl();
        // The maker needs no entry in the list, which is why the switch below leaves that trustee
        // type to its default.
        if (access.IsObjectOwner(&AStored) || access.IsObjectAdmin(&AStored)) return true;
        const int32_t needed = ModesToAccessRights(AModes);
        // Rights add up over all entries that apply to the caller. For update and delete, needed
        // is 2 | 8 = 10; an organisation entry of 2 and a user entry of 8 meet it together.
        int32_t held = 0;
        try {
          const std::string user = ARequest.GetCurrentUserGUID();
          const std::string organisation = ARequest.GetCurrentAccountGUID();
          TStringList groups;
          ARequest.GetCurrentUserGroups(groups);
          const auto isGroup = [&](const std::string& AGUID) {
            for (int i = 0; i < groups.Count(); ++i)
              if (GuidsEqual(groups[i], AGUID)) return true;
            return false;
          };
          for (const TAccessListEntry& e : entriesOf(ARequest.SessionHandle(), AStored.GUID)) {
            switch (e.TrusteeType) {
              // Masked down to read. With cChangeACLModes needed is 14: a public entry of 15
              // counts as 1 and 1 & 14 is 0, so it refuses, while an organisation entry of 15
              // passes.
              case ttPublic: held |= e.AccessRights & cSharedDefinitionPublicRights; break;
              case ttUser:
                // An empty GUID stands for no user, so it must not be matched against a trustee;
                // the organisation is guarded the same way.
                if (!user.empty() && GuidsEqual(e.TrusteeGUID, user)) held |= e.AccessRights;
                break;
              case ttGroup:
                if (isGroup(e.TrusteeGUID)) held |= e.AccessRights;
                break;
              case ttOrganization:
                if (!organisation.empty() && GuidsEqual(e.TrusteeGUID, organisation)) held |= e.AccessRights;
                break;
              default: break;  // the maker was answered above
            }
          }
        } catch (const std::exception& e) {
          Logger().Error(e, "The access list of a shared definition could not be read; the change is refused");
          // Drops whatever was gathered before the exception, so that a list read in part grants
          // nothing.
          held = 0;
        }
        // Every needed bit must be held, not just one of them. The test for 0 matters because
        // (held & 0) == 0 holds for anybody: an empty set of modes would otherwise pass each
        // caller.
        if (needed != 0 && (held & needed) == needed) return true;
        SetResultError(AResult, std::string(cAccessDenied));
        return false;
      });
}

}  // namespace quarn
