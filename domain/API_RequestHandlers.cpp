#include "domain/API_RequestHandlers.h"

#include "base/SystemExceptions.h"
#include "base/SystemExt.h"
#include "base/SystemLog.h"
#include "data/OwnerDeleteWait.h"
#include "data/RetryPolicy.h"
#include "data/zen_DataSource.h"
#include "domain/zen_Manager.h"

namespace quarn {

namespace {

const void* Ptr(const void* AValue) { return AValue; }

// Item AIndex of a write's input as the log names it: its GUID, or its place in the input
// where it has none yet (an add whose GUID the server makes).
std::string ItemKey(const ZEN_ObjectList& AInput, int AIndex) {
  const ZEN_Object* object = AInput.GetItems(AIndex);
  if (object && !object->GUID.empty()) return object->GUID;
  return "#" + std::to_string(AIndex + 1);
}
std::string ItemKey(const StringList& AInput, int AIndex) { return AInput.GetItems(AIndex); }

// One write of the handler class on item i of the input.
template <class TInput>
using TWriteStep = bool (*)(TZEN_RequestHandlerClass AHandler, TActionRequest& ARequest, const TInput& AInput,
                            int AIndex, ZEN_EditResult& AResult);

// An exception that left the write of item AFrom: that item and every one after it were not
// written (each item before it finished with its own answer), so none of them reads as a
// success, whatever the checks before the exception left in its result. Each says the store's
// failure with its kind; any other exception leaves the message empty for the caller that
// answers the call to fill in with its own reason.
void FailUnfinished(ZEN_EditResultList& AMethodResult, int AFrom, const std::exception& E, bool AEachCommitted) {
  const std::string text = DatabaseFailureTextForClient(E);
  const TStoreFailure failure = StoreFailureOf(E);
  for (int k = AFrom; k < AMethodResult.Results.Count(); ++k)
    AMethodResult.Results.GetItems(k)->SetError(text, failure);
  AMethodResult.SetError(text, failure);
  if (AEachCommitted) TellPartlyWritten(AMethodResult);
}

// The shape of add, update and delete: the handler class, one prepared result per input
// item, then each item as often as cDeadlockRetries allows while it fails on a deadlock
// outside any transaction. The call succeeds only when every item did. An item whose write
// failed is never answered as a success, whatever the checks before the failure left in its
// result, and an added item's success carries the GUID it was stored under (AKind's verb
// names the write in the answer of such a failure). An exception that leaves a write fails that item and
// every one after it (FailUnfinished) before it passes on.
template <class TInput>
void WriteImplementation(std::string_view ARoutine, TZEN_Class AObjectClass, TActionRequest& ARequest,
                         const TInput& AInput, ZEN_EditResultList& AMethodResult,
                         void (*AInitializeResults)(const TInput&, ZEN_EditResultList&),
                         TActionKind AKind, TWriteStep<TInput> AStep) {
  WithContext(ARoutine,
              {{"AObjectClass", Ptr(AObjectClass)},
               {"ARequest", Ptr(&ARequest)},
               {"AInput", Ptr(&AInput)},
               {"AMethodResult", Ptr(&AMethodResult)}},
              [&] {
                AMethodResult.Clear();
                // The owners the call's items delete wait for the adds into them the one bound
                // in all, however many items there are (or joins the wait of the call that runs
                // this one).
                TOwnerDeleteWaitScope ownerDeletes;
                // Outside a transaction each item is committed by itself (RunInRequestTransaction).
                const bool eachCommitted = !ARequest.HasConnection() || !ARequest.Connection().IsInTransaction();
                TZEN_RequestHandlerClass handler = GetRequestHandlerManager().GetRequestHandlerByClass(AObjectClass);
                AInitializeResults(AInput, AMethodResult);
                AMethodResult.Success = true;
                for (int i = 0; i < AMethodResult.Results.Count(); ++i) {
                  ZEN_EditResult& result = *AMethodResult.Results.GetItems(i);
                  TRetries retries(cDeadlockRetries);
                  bool done = false;
                  for (;;) {
                    try {
                      done = AStep(handler, ARequest, AInput, i, result);
                    } catch (const std::exception& e) {
                      FailUnfinished(AMethodResult, i, e, eachCommitted);
                      throw;
                    }
                    if (done) break;
                    // A deadlock implies a connection, so only then is it asked about its
                    // transaction.
                    if (!result.Failure.Is(TStoreFailureKind::Deadlock) ||
                        !CanRetryRequest(ARequest.Connection(), result.Failure))
                      break;
                    // A deadlock is two callers meeting, not a fault of the server: the
                    // record it met and whether it is tried again are information.
                    const int attempt = retries.Attempt();
                    const bool again = retries.Again(true);
                    Logger().Info(std::string(ARoutine) + ": attempt " + std::to_string(attempt) + " to " +
                                  GetActionKindVerb(AKind) + " " + AObjectClass->Caption() + " " +
                                  LogSafeText(ItemKey(AInput, i), 100) + " met a deadlock" +
                                  (again ? "; it is tried again." : "; it is not tried again."));
                    if (!again) break;
                  }
                  const bool withoutGUID = AKind == eAction_Add && result.GUID.empty();
                  if (result.Success && (!done || withoutGUID)) {
                    Logger().Error(std::string(ARoutine) + ": a write that failed left its result a success");
                    result.SetError("Failed to " + GetActionKindVerb(AKind) + " " + AObjectClass->Caption() +
                                    ", unknown error.");
                  }
                  if (!result.Success) AMethodResult.Success = false;
                  // Within a transaction the call shares (a script's group) that this item's
                  // failure undid, the items after it cannot be written: each is told so, and
                  // none is tried (a try would only meet the undone transaction).
                  if (!result.Success && !eachCommitted && ARequest.Connection().IsTransactionUndone()) {
                    for (int k = i + 1; k < AMethodResult.Results.Count(); ++k)
                      AMethodResult.Results.GetItems(k)->SetError(std::string(cNotWrittenAfterUndo));
                    break;
                  }
                }
                if (eachCommitted) TellPartlyWritten(AMethodResult);
              });
}

}  // namespace

void GetImplementation(TZEN_Class AObjectClass, TActionRequest& ARequest, const std::string& AInputCursor,
                       const TSqlCondition& AFilter, ZEN_ObjectList& AObjects, ZEN_GetResult& AMethodResult,
                       int32_t APageSize) {
  WithContext("_API_RequestHandlers.GetImplementation",
              {{"AObjectClass", Ptr(AObjectClass)},
               {"ARequest", Ptr(&ARequest)},
               {"AInputCursor", AInputCursor},
               {"AFilter", AFilter.Describe()},
               {"AObjects", Ptr(&AObjects)},
               {"AMethodResult", Ptr(&AMethodResult)},
               {"APageSize", APageSize}},
              [&] {
                AMethodResult.Clear();
                const int32_t offset = StrToInt(AInputCursor);
                GetRequestHandlerManager().GetRequestHandlerByClass(AObjectClass)->GetObjects(
                    ARequest, AFilter, AObjects, AMethodResult, offset, APageSize);
              });
}

int32_t GetCountImplementation(TZEN_Class AObjectClass, TActionRequest& ARequest, const TSqlCondition& AFilter,
                               ZEN_GetResult& AMethodResult) {
  return WithContext("_API_RequestHandlers.GetCountImplementation",
                     {{"AObjectClass", Ptr(AObjectClass)},
                      {"ARequest", Ptr(&ARequest)},
                      {"AFilter", AFilter.Describe()},
                      {"AMethodResult", Ptr(&AMethodResult)}},
                     [&] {
                       AMethodResult.Clear();
                       return GetRequestHandlerManager().GetRequestHandlerByClass(AObjectClass)->GetCount(
                           ARequest, AFilter, AMethodResult);
                     });
}

void AddImplementation(TZEN_Class AObjectClass, TActionRequest& ARequest, const ZEN_ObjectList& AObjects,
                       ZEN_EditResultList& AMethodResult) {
  WriteImplementation<ZEN_ObjectList>(
      "_API_RequestHandlers.AddImplementation", AObjectClass, ARequest, AObjects, AMethodResult,
      &InitializeResults_ForAdd, eAction_Add,
      [](TZEN_RequestHandlerClass h, TActionRequest& r, const ZEN_ObjectList& in, int i, ZEN_EditResult& res) {
        return h->AddObject(r, in.GetItems(i), res);
      });
}

void UpdateImplementation(TZEN_Class AObjectClass, TActionRequest& ARequest, const ZEN_ObjectList& AObjects,
                          ZEN_EditResultList& AMethodResult) {
  WriteImplementation<ZEN_ObjectList>(
      "_API_RequestHandlers.UpdateImplementation", AObjectClass, ARequest, AObjects, AMethodResult,
      &InitializeResults_ForUpdate, eAction_Update,
      [](TZEN_RequestHandlerClass h, TActionRequest& r, const ZEN_ObjectList& in, int i, ZEN_EditResult& res) {
        return h->UpdateObject(r, in.GetItems(i), res);
      });
}

void DeleteImplementation(TZEN_Class AObjectClass, TActionRequest& ARequest, const StringList& AGUIDList,
                          ZEN_EditResultList& AMethodResult) {
  WriteImplementation<StringList>(
      "_API_RequestHandlers.DeleteImplementation", AObjectClass, ARequest, AGUIDList, AMethodResult,
      &InitializeResults_ForDelete, eAction_Delete,
      [](TZEN_RequestHandlerClass h, TActionRequest& r, const StringList& in, int i, ZEN_EditResult& res) {
        return h->DeleteObject(r, in.GetItems(i), res);
      });
}

void TellPartlyWritten(ZEN_EditResultList& AMethodResult) {
  int written = 0;
  for (const ZEN_EditResult* r : AMethodResult.Results)
    if (r && r->Success) ++written;
  const int count = AMethodResult.Results.Count();
  if (written == count) return;
  // Only a failure of the database itself speaks of the store rather than of the record (the
  // database unavailable or busy, a commit whose outcome is unknown, a deadlock); a record the rules
  // refused keeps its own message as the call's.
  const TStoreFailure failure = AMethodResult.GetFirstFailure();
  if (written == 0) {
    if (!failure.TryAgainLater() || !AMethodResult.Message.empty()) return;
    // The first record that failed so: its message ends with the sentence (after the context
    // of the step that met it, where it has one).
    for (const ZEN_EditResult* r : AMethodResult.Results) {
      if (!r || r->Success || r->Failure.Kind != failure.Kind) continue;
      for (const std::string_view sentence : {cDatabaseBusyMessage, cDatabaseUnavailableMessage, cEngineMemoryFullMessage})
        if (std::string_view(r->Message).ends_with(sentence)) AMethodResult.SetError(std::string(sentence), failure);
      return;
    }
    return;
  }
  if (!failure.TryAgainLater() && !failure.Is(TStoreFailureKind::OutcomeUnknown) &&
      !failure.Is(TStoreFailureKind::Deadlock))
    return;
  AMethodResult.SetError(Format("%d of the %d records were written and the others were not: each record's result "
                                "says whether it was, and why not.",
                                written, count),
                         failure);
}

bool CanRetryRequest(TDataConnection_Abstract& AConnection, const TStoreFailure& AFailure) {
  if (AConnection.IsInTransaction()) return false;
  return AFailure.Is(TStoreFailureKind::Deadlock);
}

TZEN_RequestHandlerClass GetRequestHandlerByClass(TZEN_Class AObjectClass) {
  return WithContext("_API_RequestHandlers.GetRequestHandlerByClass", {{"AObjectClass", Ptr(AObjectClass)}},
                     [&] { return GetRequestHandlerManager().GetRequestHandlerByClass(AObjectClass); });
}

void RegisterAllRequestCommands() {
  WithContext("_API_RequestHandlers.RegisterAllRequestCommands", [&] {
    const TRequestHandlerManager& handlers = GetRequestHandlerManager();
    for (int i = 0; i < handlers.Count(); ++i) handlers.GetRequestHandler(i)->RegisterCommands();
  });
}

}  // namespace quarn
