/*
 * Creates, compares and checks object GUIDs, and brings those inside an object to upper case,
 * going down through its nested objects and lists.
 */
#include "domain/zen_Requests.h"

#include "base/SystemExt.h"
#include "base/Winux.h"
#include "domain/RequestsInternal.h"

namespace quarn {

// ---------------------------------------------------------------------------------------
// GUIDs.

std::string GenerateObjectGUID() { return CreateGUIDString(); }

bool IsValidGUID(std::string_view AValue) { return IsGUIDText(AValue); }

bool GuidsEqual(std::string_view AGUID1, std::string_view AGUID2) { return StringsEqual(AGUID1, AGUID2); }

void NormalizeGUIDCase(TSerializable& AObject) {
  for (const TMember* member : AObject.ClassInfo()->AllMembers()) {
    switch (member->Storage) {
      case TMemberStorage::msString:
        // A member is picked by its name and then by its content: text in such a field that is not
        // a GUID stays as it was sent, for a later check to refuse.
        if (EndsText(member->Name, "GUID")) {
          std::string& value = member->Ref<std::string>(AObject);
          if (IsValidGUID(value)) value = UpperCase(value);
        }
        break;
      case TMemberStorage::msObject:
        if (member->GetObject)
          if (TSerializable* child = member->GetObject(AObject)) NormalizeGUIDCase(*child);
        break;
      case TMemberStorage::msList:
        if (member->GetList)
          if (TAbstractList* list = member->GetList(AObject))
            for (int i = 0; i < list->Count(); ++i)
              if (TSerializable* child = list->GetSerializable(i)) NormalizeGUIDCase(*child);
        break;
      default:
        break;
    }
  }
}

// AResult is written only on refusal, so callers go by the return value. A GUID made of nothing
// but zeros and dashes is refused; one other digit is enough to pass.
bool AssertValidGUID(const std::string& AValue, ZEN_Result& AResult, TZEN_Class AObjectClass) {
  // The all-zero GUID is nobody's: a caller may not give it to an object.
  if (IsValidGUID(AValue) && AValue.find_first_not_of("0-") != std::string::npos) return true;
  SetResultError(AResult, "Invalid " + CaptionOf(AObjectClass) + " GUID.");
  return false;
}

}  // namespace quarn
