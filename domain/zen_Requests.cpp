// The class operations of TRequestHandlerClassInfo: where a get, count, add, update or delete
// of an API class enters the handler pipeline.
//
// The rest of what zen_Requests.h declares has a file of domain/ for each concern:
// ActionKinds.cpp (the action kinds and their texts), RequestOptions.cpp (TOptionList),
// RequestContext.cpp (TActionRequest), RequestHandlerBase.cpp (ZEN_ObjectRequestHandler and
// ZEN_SpacedObjectRequestHandler), ObjectGUIDs.cpp (GUIDs), RecordStamps.cpp (a new object's
// GUID and stamps, an update's stamps), RequestResults.cpp (results), RequestChecks.cpp (the
// existence and text checks), ObjectReadsWrites.cpp (single objects and lists through the
// request's connection, and the request's transaction), ConditionValues.cpp (values for
// conditions), AccessListValidation.cpp (ValidateACLList and ValidateACL) and
// ObjectUpdateHelper.cpp (TObjectUpdateHelper). The helpers they share are in
// RequestsInternal.h.
#include "domain/zen_Requests.h"

#include "base/SystemExceptions.h"
#include "base/SystemExt.h"
#include "domain/RequestsInternal.h"

namespace quarn {

// ---------------------------------------------------------------------------------------
// Handler classes.

bool TRequestHandlerClassInfo::InheritsFrom(const TRequestHandlerClassInfo* AClass) const {
  for (const TRequestHandlerClassInfo* c = this; c; c = c->FBase)
    if (c == AClass) return true;
  return false;
}

void TRequestHandlerClassInfo::GetObjects(TActionRequest& ARequest, const TSqlCondition& AFilter,
                                          ZEN_ObjectList& AObjects, ZEN_GetResult& AMethodResult, int32_t AOffset,
                                          int32_t APageSize) const {
  WithContext("_zen_Requests.ZEN_ObjectRequestHandler.GetObjects",
              {{"ARequest", Ptr(&ARequest)},
               {"AFilter", AFilter.Describe()},
               {"AObjects", Ptr(&AObjects)},
               {"AMethodResult", Ptr(&AMethodResult)},
               {"AOffset", AOffset},
               {"APageSize", APageSize}},
              [&] {
                std::unique_ptr<ZEN_ObjectRequestHandler> handler = Create(ARequest, eAction_Get);
                if (handler->CheckPermissions(nullptr, AMethodResult))
                  handler->DoGetObjects(AFilter, AObjects, AMethodResult, AOffset, APageSize);
              });
}

void TRequestHandlerClassInfo::GetReadableRows(TActionRequest& ARequest, const TSqlCondition& AFilter,
                                               const std::vector<std::string>& AColumns, TReadableRows& ARows,
                                               ZEN_GetResult& AMethodResult) const {
  WithContext("_zen_Requests.ZEN_ObjectRequestHandler.GetReadableRows",
              {{"ARequest", Ptr(&ARequest)}, {"AFilter", AFilter.Describe()}, {"AMethodResult", Ptr(&AMethodResult)}},
              [&] {
                std::unique_ptr<ZEN_ObjectRequestHandler> handler = Create(ARequest, eAction_Get);
                if (handler->CheckPermissions(nullptr, AMethodResult))
                  handler->DoGetReadableRows(AFilter, AColumns, ARows, AMethodResult);
              });
}

int32_t TRequestHandlerClassInfo::GetCount(TActionRequest& ARequest, const TSqlCondition& AFilter,
                                           ZEN_GetResult& AMethodResult) const {
  return WithContext("_zen_Requests.ZEN_ObjectRequestHandler.GetCount",
                     {{"ARequest", Ptr(&ARequest)}, {"AFilter", AFilter.Describe()}, {"AMethodResult", Ptr(&AMethodResult)}},
                     [&]() -> int32_t {
                       std::unique_ptr<ZEN_ObjectRequestHandler> handler = Create(ARequest, eAction_Get);
                       if (!handler->CheckPermissions(nullptr, AMethodResult)) return 0;
                       return handler->DoGetCount(AFilter, AMethodResult);
                     });
}

bool TRequestHandlerClassInfo::AddObject(TActionRequest& ARequest, ZEN_Object* AObject,
                                         ZEN_EditResult& AResult) const {
  // The GUIDs the object names are looked up before anything else: each is a text the store
  // and every answer can carry, or the add is refused before any statement.
  if (AObject && !AssertGUIDsCarriable(*AObject, AResult)) return false;
  if (AObject) NormalizeGUIDCase(*AObject);
  return WithContext("_zen_Requests.ZEN_ObjectRequestHandler.AddObject",
                     {{"ARequest", Ptr(&ARequest)}, {"AObject", Ptr(AObject)}, {"AResult", Ptr(&AResult)}}, [&] {
                       std::unique_ptr<ZEN_ObjectRequestHandler> handler = Create(ARequest, eAction_Add);
                       // The texts are checked once the class's own rules have spoken (a name's
                       // control character gets the name rule's message), before anything is written.
                       return (!AObject || handler->RefuseUnwrittenLists(*AObject, AResult)) &&
                              handler->OperationIsAllowed(AObject, AResult) &&
                              handler->PreprocessObject(AObject, AResult) &&
                              handler->CheckPermissions(AObject, AResult) && handler->Validate(AObject, AResult) &&
                              (!AObject || AssertTextsCarriable(*AObject, AResult)) &&
                              handler->DoAddObject(AObject, AResult);
                     });
}

bool TRequestHandlerClassInfo::UpdateObject(TActionRequest& ARequest, ZEN_Object* AObject,
                                            ZEN_EditResult& AResult) const {
  if (AObject && !AssertGUIDsCarriable(*AObject, AResult)) return false;
  if (AObject) NormalizeGUIDCase(*AObject);
  return WithContext("_zen_Requests.ZEN_ObjectRequestHandler.UpdateObject",
                     {{"ARequest", Ptr(&ARequest)}, {"AObject", Ptr(AObject)}, {"AResult", Ptr(&AResult)}}, [&] {
                       std::unique_ptr<ZEN_ObjectRequestHandler> handler = Create(ARequest, eAction_Update);
                       if (!handler->RefuseUnwrittenLists(*AObject, AResult)) return false;
                       const std::unique_ptr<ZEN_Object> existing = GetSingleObject(
                           ARequest, handler->APIClass(), TSqlCondition::Equal("GUID", AObject->GUID), AResult);
                       if (!existing) return false;
                       handler->SetExistingObject(existing.get());
                       const bool done = handler->OperationIsAllowed(AObject, AResult) &&
                                         handler->PreprocessObject(AObject, AResult) &&
                                         handler->CheckPermissions(AObject, AResult) &&
                                         handler->Validate(AObject, AResult) &&
                                         AssertTextsCarriable(*AObject, AResult) &&
                                         handler->DoUpdateObject(AObject, AResult);
                       handler->SetExistingObject(nullptr);
                       return done;
                     });
}

bool TRequestHandlerClassInfo::DeleteObject(TActionRequest& ARequest, const std::string& AGUID,
                                            ZEN_EditResult& AResult) const {
  return WithContext("_zen_Requests.ZEN_ObjectRequestHandler.DeleteObject",
                     {{"ARequest", Ptr(&ARequest)}, {"AGUID", AGUID}, {"AResult", Ptr(&AResult)}}, [&] {
                       if (!AssertGUIDCarriable(AGUID, GetAPIClass(), AResult)) return false;
                       std::unique_ptr<ZEN_ObjectRequestHandler> handler = Create(ARequest, eAction_Delete);
                       const std::string guid = IsValidGUID(AGUID) ? UpperCase(AGUID) : AGUID;
                       const std::unique_ptr<ZEN_Object> existing = GetSingleObject(
                           ARequest, handler->APIClass(), TSqlCondition::Equal("GUID", guid), AResult);
                       if (!existing) return false;
                       ZEN_Object* object = existing.get();
                       return handler->OperationIsAllowed(object, AResult) &&
                              handler->CheckPermissions(object, AResult) && handler->Validate(object, AResult) &&
                              handler->DoDeleteObject(object, AResult);
                     });
}

}  // namespace quarn
