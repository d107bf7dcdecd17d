#include "domain/zen_Requests.h"

#include <memory>

#include "base/UnicodeText.h"


namespace quarn {

// ---------------------------------------------------------------------------------------
// Results.

void SetResultError(ZEN_Result& AResult, const std::string& AError) { AResult.SetError(AError); }

namespace {

ZEN_EditResult* AddEditResult(ZEN_EditResultList& AMethodResult, const std::string& AGUID) {
  auto result = std::make_unique<ZEN_EditResult>();
  // The GUID the caller sent is answered back as text every answer can hold: bytes that
  // are no UTF-8 (which the write refuses) are written out, never echoed as they came.
  result->GUID = VisibleText(AGUID);
  AMethodResult.Results.Add(result.get());
  return result.release();
}

}  // namespace

void InitializeResults_ForAdd(const ZEN_ObjectList& ARecords, ZEN_EditResultList& AMethodResult) {
  for (int i = 0; i < ARecords.Count(); ++i) AddEditResult(AMethodResult, {});
}

void InitializeResults_ForUpdate(const ZEN_ObjectList& ARecords, ZEN_EditResultList& AMethodResult) {
  for (const ZEN_Object* record : ARecords) AddEditResult(AMethodResult, record->GUID);
}

void InitializeResults_ForDelete(const StringList& GUIDList, ZEN_EditResultList& AMethodResult) {
  for (const std::string& guid : GUIDList) AddEditResult(AMethodResult, guid);
}

}  // namespace quarn
