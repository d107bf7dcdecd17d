#include "domain/AccessListChecks.h"

#include <algorithm>
#include <limits>

#include "base/SystemExceptions.h"

namespace quarn {

namespace {

const void* Ptr(const void* AValue) { return AValue; }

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

TAccessControl_ModeSet ActionKindsToModes(TActionKindSet AKinds) {
  TAccessControl_ModeSet modes;
  for (const TModeRight& row : cModeRights)
    if (AKinds.Contains(row.Kind)) modes.Include(row.Mode);
  return modes;
}

int32_t ModesToAccessRights(TAccessControl_ModeSet AModes) {
  int32_t rights = 0;
  for (const TModeRight& row : cModeRights)
    if (AModes.Contains(row.Mode)) rights |= row.Right;
  return rights;
}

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
                       if (!AObjectClass || !AObjectClass->SupportsACL() || AObjectID.empty()) return true;
                       const std::unique_ptr<ZEN_Object> object = GetSingleObject(
                           ARequest, AObjectClass, TSqlCondition::Equal("GUID", AObjectID), AResult);
                       if (!object) return false;
                       const auto* shareable = dynamic_cast<const ZEN_ShareableObject*>(object.get());
                       if (!shareable) {
                         SetResultError(AResult, std::string(cSharingNotApplicable));
                         return false;
                       }
                       TAccessControl_Abstract& access = ARequest.AccessControl();
                       if (access.IsObjectOwner(object.get()) || access.IsObjectAdmin(object.get())) return true;
                       if (shareable->SharingControl == cSharingControl_OwnerOnly) {
                         SetResultError(AResult, std::string(cOnlyOwnerChangesPermissions));
                         return false;
                       }
                       return ValidateACL(ARequest, AObjectClass, object.get(), cChangeACLModes, AResult, false);
                     });
}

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
                       for (int start = 0; start < AObjectIDs->Count(); start += cChildFilterBatchSize) {
                         ZEN_GetResult read;
                         RetrieveObjects(ARequest,
                                         TSqlCondition::In("GUID", StringsOf(*AObjectIDs, start, cChildFilterBatchSize)),
                                         AObjectClass, objects, read, 0,
                                         std::numeric_limits<int32_t>::max());
                         if (!read.Success) {
                           SetResultError(AResult, read.Message);
                           return false;
                         }
                       }
                       TAccessControl_Abstract& access = ARequest.AccessControl();
                       ZEN_ObjectList toCheck(false);
                       for (ZEN_Object* object : objects) {
                         const auto* shareable = dynamic_cast<const ZEN_ShareableObject*>(object);
                         if (!shareable) {
                           SetResultError(AResult, std::string(cSharingNotApplicableForID) + object->GUID);
                           return false;
                         }
                         if (access.IsObjectOwner(object) || access.IsObjectAdmin(object)) continue;
                         if (!object->SupportsACL()) continue;
                         if (shareable->SharingControl == cSharingControl_OwnerOnly) {
                           SetResultError(AResult, std::string(cOnlyOwnerChangesPermissionsForID) + object->GUID);
                           return false;
                         }
                         toCheck.Add(object);
                       }
                       return ValidateACLList(ARequest, AObjectClass, toCheck, cChangeACLModes, AResult, false);
                     });
}

}  // namespace quarn
