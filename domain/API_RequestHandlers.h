// The entry points through which the rest of the system runs API operations on object
// classes: a page of objects, a count, and the add, update and delete of lists of objects.
// Each takes the handler class registered for the API class and runs its pipeline once per
// object; an object whose write failed on a database deadlock is tried again, as often as
// cDeadlockRetries allows (data/RetryPolicy.h), as long as no outer transaction is open.
//
// Every object gets its own result, in the order of the call; the call as a whole succeeds
// only when every object did. Exceptions raised by a handler are not caught here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/TypedList.h"
#include "data/zen_DataSource.h"
#include "data/zen_Objects.h"
#include "domain/zen_Requests.h"

namespace quarn {

// One page of objects of the class that match the filter (empty: all); the offset is the
// cursor read as a number (0 when empty or not a number). The caller owns the objects.
void GetImplementation(TZEN_Class AObjectClass, TActionRequest& ARequest, const std::string& AInputCursor,
                       const TSqlCondition& AFilter, ZEN_ObjectList& AObjects, ZEN_GetResult& AMethodResult,
                       int32_t APageSize);
int32_t GetCountImplementation(TZEN_Class AObjectClass, TActionRequest& ARequest, const TSqlCondition& AFilter,
                               ZEN_GetResult& AMethodResult);
// One edit result per object (per GUID for delete), in the same order; update and delete
// results carry their GUID from the start. Within an outer transaction (a script's group) an
// object whose failure undid that transaction ends the call: each object after it is answered
// cNotWrittenAfterUndo and not tried.
inline constexpr std::string_view cNotWrittenAfterUndo =
    "Not written: a record before it in this call failed, and the transaction they share was undone.";
void AddImplementation(TZEN_Class AObjectClass, TActionRequest& ARequest, const ZEN_ObjectList& AObjects,
                       ZEN_EditResultList& AMethodResult);
void UpdateImplementation(TZEN_Class AObjectClass, TActionRequest& ARequest, const ZEN_ObjectList& AObjects,
                          ZEN_EditResultList& AMethodResult);
void DeleteImplementation(TZEN_Class AObjectClass, TActionRequest& ARequest, const StringList& AGUIDList,
                          ZEN_EditResultList& AMethodResult);

// A write outside any outer transaction commits each object by itself. When it stored some of
// its objects and the database itself failed the others (unavailable, a commit of unknown
// outcome, a deadlock), the call's own message says so ("2 of the 5 records were written and
// the others were not: ..."), never that failure's text, which may say that nothing was
// changed; the call keeps the failure's kind, and each object's result says whether it went
// through and why not. When none went through because the database could not do the call now
// (unavailable, or busy behind another session), the call's own message is the database's
// sentence as it stands, as the answer of a call that met it before any record is; each
// object's result keeps its own context ("Failed to retrieve Folder. The database is busy:
// ..."). Nothing changes when every object went through, or when the rules refused the first
// object that failed (its message stays the call's). The writes above call it outside a
// transaction; so does a web method whose write raised.
void TellPartlyWritten(ZEN_EditResultList& AMethodResult);

// A failed write may be tried again: never inside a transaction (a script's atomic group
// or any other outer transaction), otherwise exactly when the store's failure was a deadlock.
bool CanRetryRequest(TDataConnection_Abstract& AConnection, const TStoreFailure& AFailure);

// The handler class registered for the API class; an unknown class raises
// "Request handler for class <name> not found" (as a framework exception).
TZEN_RequestHandlerClass GetRequestHandlerByClass(TZEN_Class AObjectClass);

// The class operation RegisterCommands of every registered handler class, in registry
// order; start-up calls it once after all handlers are registered.
void RegisterAllRequestCommands();

}  // namespace quarn
