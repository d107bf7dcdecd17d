/*
 * Decides whether the caller may act on objects in the given modes, by asking the request's access
 * control and turning a refusal into the error of AResult. Both ValidateACL overloads end in
 * ValidateACLList: one wraps an object in hand, the other first gets the row by GUID from the
 * request's connection. A pass leaves AResult as it was, so callers must go by the returned value
 * and not by AResult.Success.
 */
#include "domain/zen_Requests.h"

#include "base/SystemExceptions.h"
#include "domain/RequestsInternal.h"

namespace quarn {

// ---------------------------------------------------------------------------------------
// Access-list checks.

bool ValidateACLList(TActionRequest& ARequest, TZEN_Class AObjectClass, const ZEN_ObjectList& AList,
                     TAccessControl_ModeSet Mode, ZEN_Result& AResult, bool AForceValidate) {
  return WithContext("_zen_Requests.ValidateACLList",
                     {{"ARequest", Ptr(&ARequest)},
                      {"AObjectClass", Ptr(AObjectClass)},
                      {"AList", Ptr(&AList)},
                      {"Mode", static_cast<int>(Mode.AsByte())},
                      {"AResult", Ptr(&AResult)},
                      {"AForceValidate", AForceValidate}},
                     [&] {
                       // Without AForceValidate a null class or one without access lists passes
                       // unasked. With it the class no longer matters here, and even a null one
                       // goes on to the access control.
                       if (!AForceValidate && (!AObjectClass || !AObjectClass->SupportsACL())) return true;
                       if (AList.Count() == 0) return true;
                       ZEN_ResultList results(true);
                       ARequest.AccessControl().ValidateAccessList(AList, Mode, results);
                       // The first failure decides and later ones are dropped: for results of
                       // success, refused, refused, AResult carries the text and failure of the
                       // second. No results at all count as a pass.
                       for (const ZEN_Result* r : results) {
                         if (!r->Success) {
                           AResult.SetError(r->Message, r->Failure);
                           return false;
                         }
                       }
                       return true;
                     });
}

// Two gates apply without AForceValidate: the object's own SupportsACL here, then that of
// AObjectClass in ValidateACLList. An object with access lists therefore still passes unasked when
// AObjectClass is null.
bool ValidateACL(TActionRequest& ARequest, TZEN_Class AObjectClass, ZEN_Object* AObject, TAccessControl_ModeSet Mode,
                 ZEN_Result& AResult, bool AForceValidate) {
  if (!AObject) return true;
  if (!AForceValidate && !AObject->SupportsACL()) return true;
  // A list made with false does not own its entries, so AObject outlives it and stays the
  // caller's.
  ZEN_ObjectList single(false);
  single.Add(AObject);
  return ValidateACLList(ARequest, AObjectClass, single, Mode, AResult, AForceValidate);
}

bool ValidateACL(TActionRequest& ARequest, TZEN_Class AObjectClass, const std::string& AObjectID,
                 TAccessControl_ModeSet Mode, ZEN_Result& AResult, bool AForceValidate) {
  return WithContext("_zen_Requests.ValidateACL",
                     {{"ARequest", Ptr(&ARequest)},
                      {"AObjectClass", Ptr(AObjectClass)},
                      {"AObjectID", AObjectID},
                      {"Mode", static_cast<int>(Mode.AsByte())},
                      {"AResult", Ptr(&AResult)},
                      {"AForceValidate", AForceValidate}},
                     [&] {
                       // A null class passes here even under AForceValidate, unlike in
                       // ValidateACLList, since the row can't be read without one.
                       if (!AObjectClass || (!AForceValidate && !AObjectClass->SupportsACL()) || AObjectID.empty())
                         return true;
                       TDataConnection_Abstract& connection = ARequest.Connection();
                       // The row as this transaction already read it (the parent that every
                       // record of a group names), else read now and remembered.
                       if (const ZEN_Object* remembered = connection.RememberedRow(AObjectClass, AObjectID)) {
                         ZEN_ObjectList single(false);
                         // The list takes only non-const pointers, hence the cast. The row still
                         // belongs to the connection, so this list must not own it.
                         single.Add(const_cast<ZEN_Object*>(remembered));
                         return ValidateACLList(ARequest, AObjectClass, single, Mode, AResult, AForceValidate);
                       }
                       ZEN_ObjectList found(true);
                       ZEN_GetResult read;
                       connection.GetObjects(TSqlCondition::Equal("GUID", AObjectID), AObjectClass, found, read, 0, 1);
                       // Only a row that was found is remembered. After a failed or empty read,
                       // the next check of the same GUID reads again.
                       if (read.Success && found.Count() > 0)
                         connection.RememberRow(AObjectClass, AObjectID, *found.GetItems(0));
                       // A failed read cannot vouch for the rights; a missing object is the
                       // business of the existence checks.
                       if (!read.Success) {
                         AResult.SetError(read.Message, read.Failure);
                         return false;
                       }
                       if (found.Count() == 0) return true;
                       return ValidateACLList(ARequest, AObjectClass, found, Mode, AResult, AForceValidate);
                     });
}

}  // namespace quarn
