#include "domain/zen_Requests.h"

#include "base/SystemExceptions.h"
#include "base/SystemLog.h"
#include "data/DatabaseFailureLog.h"
#include "domain/RequestsInternal.h"
#include "domain/zen_Manager.h"

namespace quarn {

// ---------------------------------------------------------------------------------------
// Single objects and lists.

std::unique_ptr<ZEN_Object> GetSingleObject(TActionRequest& ARequest, TZEN_Class AObjectClass,
                                            const TSqlCondition& AFilter, ZEN_Result& AResult) {
  return WithContext("_zen_Requests.GetSingleObject",
                     {{"ARequest", Ptr(&ARequest)},
                      {"AObjectClass", Ptr(AObjectClass)},
                      {"AFilter", AFilter.Describe()},
                      {"AResult", Ptr(&AResult)}},
                     [&]() -> std::unique_ptr<ZEN_Object> {
                       ZEN_GetResult read;
                       std::unique_ptr<ZEN_Object> object = ReadFirst(ARequest.Connection(), AFilter, AObjectClass, read);
                       // The kind of a failed read goes with its text (the database unavailable,
                       // say); an object that is not there says so by its kind too.
                       if (!read.Success) {
                         AResult.SetError("Failed to retrieve " + CaptionOf(AObjectClass) + ". " + read.Message,
                                          read.Failure);
                         return nullptr;
                       }
                       if (!object) {
                         AResult.SetError("Invalid or deleted " + CaptionOf(AObjectClass) + ".",
                                          {TStoreFailureKind::NotFound, {}});
                         return nullptr;
                       }
                       AResult.Success = true;
                       return object;
                     });
}

namespace {

// Takes Success, Message and Failure of the first result of a one-object write; false with
// AUnknownError when none came back.
bool TakeFirstResult(const ZEN_EditResultList& AResults, ZEN_Result& AResult, const std::string& AUnknownError) {
  if (AResults.Results.Count() == 0) {
    SetResultError(AResult, AUnknownError);
    return false;
  }
  const ZEN_EditResult* first = AResults.Results.GetItems(0);
  AResult.Success = first->Success;
  AResult.Message = first->Message;
  AResult.Failure = first->Failure;
  return AResult.Success;
}

// After a write of a class with access lists, the provider keeps the list in step.
bool UpdateAccessListAfter(TActionRequest& ARequest, ZEN_Object* AObject, ZEN_Result& AResult,
                           TAccessControl_Mode AMode) {
  if (!AResult.Success || !AObject->SupportsACL()) return AResult.Success;
  ARequest.AccessControl().UpdateAccessList(AObject, AResult, AMode);
  return AResult.Success;
}

}  // namespace

bool RunInRequestTransaction(TActionRequest& ARequest, ZEN_Result& AResult, std::string_view ALogText,
                             const std::function<bool()>& ASteps) {
  TDataConnection_Abstract* connection = nullptr;
  // Only a level this call opened is rolled back: a failed start (an outer transaction
  // that already failed) opened none.
  bool levelOpen = false;
  try {
    connection = &ARequest.Connection();
    connection->StartTransaction();
    levelOpen = true;
    if (ASteps()) {
      connection->CommitTransaction();
      levelOpen = false;
      return true;
    }
    levelOpen = false;
    connection->RollbackTransaction();
    return false;
  } catch (const std::exception& e) {
    if (levelOpen && connection) {
      try {
        connection->RollbackTransaction();
      } catch (const std::exception& rollbackError) {
        Logger().Error(rollbackError, "Rollback");
      }
    }
    SetClientFailure(AResult, e);
    LogDatabaseFailure(e, ALogText);
    return false;
  }
}

bool AddSingleObject(TActionRequest& ARequest, ZEN_Object* AObject, ZEN_Result& AResult) {
  return WithContext("_zen_Requests.AddSingleObject",
                     {{"ARequest", Ptr(&ARequest)}, {"AObject", Ptr(AObject)}, {"AResult", Ptr(&AResult)}}, [&] {
                       if (!ClaimSentGUID(ARequest, *AObject, AResult)) return false;
                       ZEN_ObjectList list(false);
                       list.Add(AObject);
                       ZEN_EditResultList results;
                       ARequest.Connection().AddObjects(list, true, results);
                       TakeFirstResult(results, AResult, "Failed to add " + AObject->Caption() + ", unknown error.");
                       return UpdateAccessListAfter(ARequest, AObject, AResult, eAccessControlMode_Create);
                     });
}

bool UpdateSingleObject(TActionRequest& ARequest, ZEN_Object* AObject, ZEN_Result& AResult) {
  return WithContext("_zen_Requests.UpdateSingleObject",
                     {{"ARequest", Ptr(&ARequest)}, {"AObject", Ptr(AObject)}, {"AResult", Ptr(&AResult)}}, [&] {
                       ZEN_ObjectList list(false);
                       list.Add(AObject);
                       ZEN_EditResultList results;
                       ARequest.Connection().UpdateObjects(list, true, results);
                       return TakeFirstResult(results, AResult,
                                              "Failed to update " + AObject->Caption() + ", unknown error.");
                     });
}

bool DeleteSingleObject(TActionRequest& ARequest, ZEN_Object* AObject, ZEN_Result& AResult) {
  return WithContext("_zen_Requests.DeleteSingleObject",
                     {{"ARequest", Ptr(&ARequest)}, {"AObject", Ptr(AObject)}, {"AResult", Ptr(&AResult)}}, [&] {
                       StringList guids;
                       guids.Add(AObject->GUID);
                       ZEN_EditResultList results;
                       ARequest.Connection().DeleteObjects(guids, AObject->ClassType(), true, results);
                       TakeFirstResult(results, AResult, "Failed to delete " + AObject->Caption() + ", unknown error.");
                       return UpdateAccessListAfter(ARequest, AObject, AResult, eAccessControlMode_Delete);
                     });
}

bool DeleteObjectList(TActionRequest& ARequest, TZEN_Class AObjectClass, const ZEN_ObjectList& AList,
                      ZEN_Result& AResult) {
  return WithContext("_zen_Requests.DeleteObjectList",
                     {{"ARequest", Ptr(&ARequest)}, {"AObjectClass", Ptr(AObjectClass)}, {"AList", Ptr(&AList)},
                      {"AResult", Ptr(&AResult)}},
                     [&] {
                       StringList guids;
                       for (const ZEN_Object* o : AList) guids.Add(o->GUID);
                       if (guids.Count() > 0) {
                         ZEN_EditResultList results;
                         ARequest.Connection().DeleteObjects(guids, AObjectClass, false, results);
                         if (!results.Success) {
                           // The kind of the first failure stays (a lock conflict may be sent again).
                           TStoreFailure failure;
                           for (const ZEN_EditResult* r : results.Results)
                             if (r && !r->Success) {
                               failure = r->Failure;
                               break;
                             }
                           // A lock conflict here is another call's: an add into one of
                           // the rows (its hold) or a change of it, which came after the
                           // delete's own wait. Sent again, the delete may go through; if it
                           // never does, the caller is told so in the owner-busy words.
                           AResult.SetError(failure.Is(TStoreFailureKind::Deadlock)
                                                ? OwnerBusyMessage(AObjectClass)
                                                : "Failed to delete " + PluralCaptionOf(AObjectClass) + ".",
                                            failure);
                           return false;
                         }
                       }
                       AResult.Success = true;
                       return true;
                     });
}

namespace {

// The children under the filter, read with the rights their owner's delete gives, checked and
// deleted; with AWithAccessLists their access lists go too.
bool DeleteReadChildren(TActionRequest& ARequest, TZEN_Class AChildClass, const TSqlCondition& AChildFilter,
                        bool AWithAccessLists, ZEN_Result& AResult) {
  return WithContext("_zen_Requests.DeleteObjectChildren",
                     {{"ARequest", Ptr(&ARequest)}, {"AChildClass", Ptr(AChildClass)}, {"AChildFilter", AChildFilter.Describe()},
                      {"AResult", Ptr(&AResult)}},
                     [&] {
                       ZEN_ObjectList children(true);
                       ZEN_GetResult read;
                       RetrieveOwnedObjects(ARequest, AChildFilter, AChildClass, children, read);
                       if (!read.Success) {
                         SetResultError(AResult,
                                        "Failed to retrieve " + PluralCaptionOf(AChildClass) + ". " + read.Message);
                         return false;
                       }
                       return ValidateACLList(ARequest, AChildClass, children, {eAccessControlMode_Delete}, AResult,
                                              false) &&
                              DeleteObjectList(ARequest, AChildClass, children, AResult) &&
                              (!AWithAccessLists || DeleteAccessListsOf(ARequest, children, AResult));
                     });
}

}  // namespace

bool DeleteObjectChildren(TActionRequest& ARequest, TZEN_Class AChildClass, const TSqlCondition& AChildFilter,
                          ZEN_Result& AResult) {
  return DeleteReadChildren(ARequest, AChildClass, AChildFilter, false, AResult);
}

bool DeleteObjectChildrenWithAccessLists(TActionRequest& ARequest, TZEN_Class AChildClass,
                                         const TSqlCondition& AChildFilter, ZEN_Result& AResult) {
  return DeleteReadChildren(ARequest, AChildClass, AChildFilter, true, AResult);
}

bool DeleteAccessListsOf(TActionRequest& ARequest, const ZEN_ObjectList& AObjects, ZEN_Result& AResult) {
  return WithContext("_zen_Requests.DeleteAccessListsOf",
                     {{"ARequest", Ptr(&ARequest)}, {"AObjects", Ptr(&AObjects)}, {"AResult", Ptr(&AResult)}}, [&] {
                       AResult.Success = true;
                       for (ZEN_Object* object : AObjects) {
                         if (!object) continue;
                         ARequest.AccessControl().UpdateAccessList(object, AResult, eAccessControlMode_Delete);
                         if (!AResult.Success) return false;
                       }
                       return true;
                     });
}

// The caller as the connection sees him while the rows of an owner he deletes are read: the
// same user, account, groups and session (what is written meanwhile names him), reading as one
// who administers every organisation.
class TDeletedOwnerReads::TReader final : public TDataAccessControl {
 public:
  explicit TReader(TDataAccessControl& ACaller) : FCaller(ACaller) {}
  std::string GetSessionID() override { return FCaller.GetSessionID(); }
  std::string GetCurrentUserGUID() override { return FCaller.GetCurrentUserGUID(); }
  std::string GetCurrentAccountGUID() override { return FCaller.GetCurrentAccountGUID(); }
  void GetCurrentUserGroups(TStringList& AGroups) override { FCaller.GetCurrentUserGroups(AGroups); }
  bool IsAdminUser() override { return FCaller.IsAdminUser(); }
  bool AdministersEveryOrganisation() override { return true; }
  std::string AdministeredOrganisation() override { return FCaller.AdministeredOrganisation(); }
  bool IsAdministeredCreator(const std::string& AUserGUID) override { return FCaller.IsAdministeredCreator(AUserGUID); }

 private:
  TDataAccessControl& FCaller;
};

TDeletedOwnerReads::TDeletedOwnerReads(TActionRequest& ARequest)
    : FConnection(ARequest.Connection()), FCaller(FConnection.AccessControl()) {
  // A connection without a caller reads every row already.
  if (!FCaller) return;
  FReader = std::make_unique<TReader>(*FCaller);
  FConnection.SetAccessControl(FReader.get());
}

TDeletedOwnerReads::~TDeletedOwnerReads() {
  // Bound to the caller again only while the connection still reads through this one (a call
  // through the request bound the caller already).
  if (FReader && FConnection.AccessControl() == FReader.get()) FConnection.SetAccessControl(FCaller);
}

namespace {

// A read whose result says the database could not be reached answers instead, when the filter
// is one the engine would refuse for what the caller wrote, that refusal: it needs no database
// to be told (the caller's session was checked already). The read may have failed before its
// filter was composed (a pooled link found broken by the read before it).
void AnswerFilterRefusalFirst(TZEN_Class AObjectClass, const TSqlCondition& AFilter, ZEN_GetResult& AResult) {
  if (AResult.Success || !AResult.Failure.Is(TStoreFailureKind::Unavailable)) return;
  std::string refusal;
  try {
    refusal = GetConnectionManager()->DataSource()->ClientFilterRefusal(AObjectClass, AFilter);
  } catch (const std::exception&) {
    refusal.clear();
  }
  if (!refusal.empty()) AResult.SetError(refusal);
}

// A read that failed answers its failure, or its filter's refusal (AnswerFilterRefusalFirst).
void AnswerReadFailure(TZEN_Class AObjectClass, const TSqlCondition& AFilter, const std::exception& E,
                       ZEN_GetResult& AResult) {
  SetClientFailure(AResult, E);
  AnswerFilterRefusalFirst(AObjectClass, AFilter, AResult);
}

}  // namespace

void RetrieveOwnedObjects(TActionRequest& ARequest, const TSqlCondition& AFilter, TZEN_Class AObjectClass,
                          ZEN_ObjectList& ARecords, ZEN_GetResult& AResult) {
  WithContext("_zen_Requests.RetrieveOwnedObjects",
              {{"ARequest", Ptr(&ARequest)},
               {"AFilter", AFilter.Describe()},
               {"AObjectClass", Ptr(AObjectClass)},
               {"ARecords", Ptr(&ARecords)},
               {"AResult", Ptr(&AResult)}},
              [&] {
                try {
                  TDeletedOwnerReads owned(ARequest);
                  owned.Connection().GetObjects(AFilter, AObjectClass, ARecords, AResult, 0, cUnlimitedPageSize);
                  AnswerFilterRefusalFirst(AObjectClass, AFilter, AResult);
                } catch (const std::exception& e) {
                  AnswerReadFailure(AObjectClass, AFilter, e, AResult);
                  LogDatabaseFailure(e, "Get " + ClassNameOf(AObjectClass));
                }
              });
}

void RetrieveObjects(TActionRequest& ARequest, const TSqlCondition& AFilter, TZEN_Class AObjectClass,
                     ZEN_ObjectList& ARecords, ZEN_GetResult& AResult, int32_t AOffset, int32_t APageSize) {
  WithContext("_zen_Requests.RetrieveObjects",
              {{"ARequest", Ptr(&ARequest)},
               {"AFilter", AFilter.Describe()},
               {"AObjectClass", Ptr(AObjectClass)},
               {"ARecords", Ptr(&ARecords)},
               {"AResult", Ptr(&AResult)},
               {"AOffset", AOffset},
               {"APageSize", APageSize}},
              [&] {
                try {
                  ARequest.Connection().GetObjects(AFilter, AObjectClass, ARecords, AResult, AOffset, APageSize);
                  AnswerFilterRefusalFirst(AObjectClass, AFilter, AResult);
                } catch (const std::exception& e) {
                  AnswerReadFailure(AObjectClass, AFilter, e, AResult);
                  LogDatabaseFailure(e, "Get " + ClassNameOf(AObjectClass));
                }
              });
}

int32_t RetrieveCount(TActionRequest& ARequest, const TSqlCondition& AFilter, TZEN_Class AObjectClass,
                      ZEN_GetResult& AResult) {
  return WithContext("_zen_Requests.RetrieveCount",
                     {{"ARequest", Ptr(&ARequest)},
                      {"AFilter", AFilter.Describe()},
                      {"AObjectClass", Ptr(AObjectClass)},
                      {"AResult", Ptr(&AResult)}},
                     [&]() -> int32_t {
                       try {
                         const int32_t count = ARequest.Connection().GetObjectsCount(AFilter, AObjectClass, AResult);
                         AnswerFilterRefusalFirst(AObjectClass, AFilter, AResult);
                         return count;
                       } catch (const std::exception& e) {
                         AnswerReadFailure(AObjectClass, AFilter, e, AResult);
                         LogDatabaseFailure(e, "Get " + ClassNameOf(AObjectClass));
                         return 0;
                       }
                     });
}

void RetrieveReadableRows(TActionRequest& ARequest, const TSqlCondition& AFilter, TZEN_Class AObjectClass,
                          const std::vector<std::string>& AColumns, TReadableRows& ARows, ZEN_GetResult& AResult) {
  try {
    ARequest.Connection().GetReadableRows(AFilter, AObjectClass, AColumns, ARows, AResult);
  } catch (const std::exception& e) {
    SetClientFailure(AResult, e);
    Logger().Error(e, "Get the readable rows of " + ClassNameOf(AObjectClass));
  }
}

int IndexOfObjectInList(const ZEN_ObjectList& AObjects, std::string_view AGUID) {
  for (int i = 0; i < AObjects.Count(); ++i)
    if (GuidsEqual(AObjects.GetItems(i)->GUID, AGUID)) return i;
  return -1;
}

ZEN_Object* FindObjectInList(const ZEN_ObjectList& AObjects, std::string_view AGUID) {
  const int i = IndexOfObjectInList(AObjects, AGUID);
  return i < 0 ? nullptr : AObjects.GetItems(i);
}

}  // namespace quarn
