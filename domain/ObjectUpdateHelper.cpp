/*
 * Brings the stored objects of one class in line with a set the caller supplies.
 * RetrieveExistingObjects fills Existing from the store, AddObject sorts each supplied object into
 * ToUpdate or ToAdd by looking its GUID up there, and UpdateDataSource writes both lists. What is
 * left in Existing by then was not supplied, and is deleted if EnableDelete is set. The read
 * therefore has to come before the first AddObject, or every object would count as new.
 */
#include "domain/zen_Requests.h"

#include "base/SystemExceptions.h"
#include "domain/RequestsInternal.h"

namespace quarn {

// ---------------------------------------------------------------------------------------
// TObjectUpdateHelper

TObjectUpdateHelper::TObjectUpdateHelper(TZEN_Class AClass, bool AEnableDelete)
    : ObjectClass(AClass), EnableDelete(AEnableDelete) {}

bool TObjectUpdateHelper::RetrieveExistingObjects(TDataConnection_Abstract& AConnection, const TSqlCondition& AFilter,
                                                  ZEN_Result& AResult) {
  return WithContext("_zen_Requests.TObjectUpdateHelper.RetrieveExistingObjects",
                     {{"AFilter", AFilter.Describe()}, {"AResult", Ptr(&AResult)}}, [&] {
                       ZEN_GetResult read;
                       AConnection.GetObjects(AFilter, ObjectClass, Existing, read, 0, cUnlimitedPageSize);
                       // Success leaves AResult as it was; UpdateDataSource is what sets it to
                       // true.
                       if (read.Success) return true;
                       SetResultError(AResult, "Failed to retrieve " + PluralCaptionOf(ObjectClass) + ".");
                       return false;
                     });
}

ZEN_Object* TObjectUpdateHelper::FindExistingObject(std::string_view AGUID) const {
  return FindObjectInList(Existing, AGUID);
}

void TObjectUpdateHelper::AddObject(ZEN_Object* AObject) {
  const int i = IndexOfObjectInList(Existing, AObject->GUID);
  if (i < 0) {
    ToAdd.Add(AObject);
    return;
  }
  // Takes the stored copy over before its slot goes, so that it is freed on return. With the entry
  // out of Existing, the delete step of UpdateDataSource no longer sees it.
  std::unique_ptr<ZEN_Object> stored(Existing.GetItems(i));
  Existing.Delete(i);
  ToUpdate.Add(AObject);
}

bool TObjectUpdateHelper::UpdateDataSource(TDataConnection_Abstract& AConnection, ZEN_Result& AResult) {
  return WithContext("_zen_Requests.TObjectUpdateHelper.UpdateDataSource", {{"AResult", Ptr(&AResult)}}, [&] {
    const std::string plural = PluralCaptionOf(ObjectClass);
    if (ToAdd.Count() > 0) {
      ZEN_EditResultList results;
      AConnection.AddObjects(ToAdd, true, results);
      // The first failed step ends the method, so a failed add leaves the updates and deletes
      // unsent.
      if (!results.Success) {
        SetResultError(AResult, "Failed to add " + plural + ".");
        return false;
      }
    }
    if (ToUpdate.Count() > 0) {
      ZEN_EditResultList results;
      AConnection.UpdateObjects(ToUpdate, true, results);
      if (!results.Success) {
        SetResultError(AResult, "Failed to update " + plural + ".");
        return false;
      }
    }
    if (EnableDelete && Existing.Count() > 0) {
      StringList guids;
      for (const ZEN_Object* o : Existing) guids.Add(o->GUID);
      ZEN_EditResultList results;
      AConnection.DeleteObjects(guids, ObjectClass, true, results);
      if (!results.Success) {
        SetResultError(AResult, "Failed to delete " + plural + ".");
        return false;
      }
    }
    AResult.Success = true;
    return true;
  });
}

}  // namespace quarn
