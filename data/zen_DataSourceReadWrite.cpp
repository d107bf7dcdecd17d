// Data connections: reads and writes of objects.
#include "data/zen_DataSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/CommonUtils.h"
#include "base/SystemExceptions.h"
#include "base/SystemLog.h"
#include "base/SystemUtilities.h"
#include "base/VolumeFull.h"
#include "data/API_ObjectAdapters.h"
#include "data/DatabaseFailureLog.h"
#include "data/OwnerDeleteWait.h"
#include "data/RetryPolicy.h"
#include "data/RowCounts.h"
#include "data/RowHolds.h"
#include "data/SQLParser.h"
#include "data/StoreSchema.h"
#include "data/StoreUpkeep.h"
#include "data/SystemConnectorsIBO.h"
#include "data/UniqueKeys.h"
#include "data/pvx_ZeosConnector.h"
#include "data/zen_DataSourceInternal.h"
#include "server/SystemServer.h"

namespace quarn {

namespace {

// Calls AStep once per cBatchSize GUIDs with the list of their markers (":pObjectGUID0,
// :pObjectGUID1, ...") and the parameters that bind them.
void ForEachGUIDBatch(const std::vector<std::string>& AGUIDs,
                      const std::function<void(const std::string&, const TSQLParams&)>& AStep) {
  for (size_t start = 0; start < AGUIDs.size(); start += cBatchSize) {
    const size_t end = std::min(AGUIDs.size(), start + static_cast<size_t>(cBatchSize));
    TSQLParams params;
    std::string list;
    for (size_t i = start; i < end; ++i) {
      const std::string name = "pObjectGUID" + IntToStr(static_cast<long long>(i - start));
      if (i > start) list += ", ";
      list += ":" + name;
      params.emplace_back(name, AGUIDs[i]);
    }
    AStep(list, params);
  }
}
}  // namespace

// ---------------------------------------------------------------------------------------
// Reads.

void TDataConnection_AbstractDB::ReadRows(const std::string& AStatement, const TSQLParams& AParams,
                                          TZEN_AdapterClass AAdapter, TZEN_Class AObjectClass,
                                          ZEN_ObjectList& AObjects, int32_t& ARowsRead) {
  ARowsRead = 0;
  std::unique_ptr<TAnyDBRecordset> rs = CreateRecordSet(AStatement, false);
  rs->Prepare();
  SetParamValues(*rs, AParams);
  rs->Open();
  std::vector<const TAdapterColumn*> columns;
  AAdapter->CollectColumns(AObjectClass, columns);
  const TAdapterRowReader reader(std::move(columns), *rs);
  // A page read under access control chooses its rows first and joins their columns to them
  // after (see ConstructACLPage): on an engine whose read sees each row as committed when it
  // is fetched, a row deleted in between comes without its columns. It is gone: it is left
  // out of the page, and still counted, so that the next page begins where this one ends.
  const bool joinedPage = AObjectClass->SupportsACL();
  while (!rs->Eof()) {
    std::unique_ptr<ZEN_Object> obj = AObjectClass->Create();
    reader.Read(*obj);
    if (!joinedPage || !obj->GUID.empty()) AObjects.Add(obj.release());
    ++ARowsRead;
    rs->Next();
  }
  rs->Close();
}

void TDataConnection_AbstractDB::GetObjects(const TSqlCondition& AFilter, TZEN_Class AObjectClass,
                                            ZEN_ObjectList& AObjects, ZEN_GetResult& AResult, int32_t AOffset,
                                            int32_t APageSize) {
  WithContext("_zen_DataSource.TDataConnection_AbstractDB.GetObjects",
              {{"AFilter", AFilter.Describe()},
               {"AObjectClass", static_cast<const void*>(AObjectClass)},
               {"AObjects", static_cast<const void*>(&AObjects)},
               {"AResult", static_cast<const void*>(&AResult)},
               {"AOffset", AOffset},
               {"APageSize", APageSize}}, [&] {
    std::string statement;
    AResult.SetError("");
    AResult.MoreDataAvailable = false;
    AResult.OutputCursor.clear();
    if (AOffset < 0) AOffset = 0;
    TZEN_AdapterClass adapter = GetAdapterByClass(AObjectClass);
    try {
      TSQLParams params;
      std::string error;
      int32_t rows = 0;
      // Privileged reads give each row's shared flag; with no entry anywhere it is 0.
      const TZEN_Class cls = adapter ? adapter->GetAPIClass() : nullptr;
      const bool noEntries =
          FAccessControl && cls && cls->SupportsACL() && FAccessControl->AdministersEveryOrganisation() && AccessListIsEmpty();
      bool composed;
      {
        FNoAccessEntries = noEntries;
        struct TReset {
          bool& Flag;
          ~TReset() { Flag = false; }
        } reset{FNoAccessEntries};
        composed =
            ComposeClientSelect(adapter, AObjectClass, AFilter, AOffset, APageSize, false, statement, params, error);
      }
      if (!composed) {
        AResult.SetError(error);
        return;
      }
      if (!statement.empty()) ReadRows(statement, params, adapter, AObjectClass, AObjects, rows);
      AResult.Success = true;
      if (APageSize > 0) {
        AResult.MoreDataAvailable = rows == APageSize;
        if (AResult.MoreDataAvailable) AResult.OutputCursor = IntToStr(static_cast<long long>(AOffset) + APageSize);
      }
    } catch (const std::exception& e) {
      // A probe for a store that may not be made yet (a new database has no tables): its
      // caller says what the answer means.
      if (ConnectionProbeIsQuiet())
        Logger().Debug(std::string(ClassName()) + ".GetObjects [" + statement + "] " + ExceptionMessage(e));
      else
        LogDatabaseFailure(e, std::string(ClassName()) + ".GetObjects", " [" + statement + "]");
      HandleException(e, AResult);
    }
  });
}

int32_t TDataConnection_AbstractDB::GetObjectsCount(const TSqlCondition& AFilter, TZEN_Class AObjectClass,
                                                    ZEN_GetResult& AResult) {
  return WithContext("_zen_DataSource.TDataConnection_AbstractDB.GetObjectsCount",
                     {{"AFilter", AFilter.Describe()},
                      {"AObjectClass", static_cast<const void*>(AObjectClass)},
                      {"AResult", static_cast<const void*>(&AResult)}}, [&] {
    std::string statement;
    AResult.SetError("");
    AResult.MoreDataAvailable = false;
    AResult.OutputCursor.clear();
    TZEN_AdapterClass adapter = GetAdapterByClass(AObjectClass);
    try {
      TSQLParams params;
      std::string error;
      if (!ComposeClientSelect(adapter, AObjectClass, AFilter, 0, 0, true, statement, params, error)) {
        AResult.SetError(error);
        return 0;
      }
      // A count of every row of a counted table (no condition, no join, no access filter:
      // the caller's count reads the rows alone) is the sum of the table's kept deltas.
      if (params.empty() && adapter && statement == UnfilteredCountStatement(adapter->GetTableName())) {
        const std::string_view table = CountedTableOfView(adapter->GetTableName());
        int64_t kept = 0;
        if (!table.empty() && table == adapter->UpdateTableName() && ReadKeptRowCount(*this, table, kept) &&
            kept <= std::numeric_limits<int32_t>::max()) {
          AResult.Success = true;
          return static_cast<int32_t>(kept);
        }
      }
      std::unique_ptr<TAnyDBRecordset> rs = CreateRecordSet(statement, false);
      rs->Prepare();
      SetParamValues(*rs, params);
      rs->Open();
      const int32_t count = rs->FieldByName("cnt").AsInteger();
      rs->Close();
      AResult.Success = true;
      return count;
    } catch (const std::exception& e) {
      LogDatabaseFailure(e, std::string(ClassName()) + ".GetObjectsCount", " [" + statement + "]");
      HandleException(e, AResult);
      return 0;
    }
  });
}

bool TDataConnection_AbstractDB::IsItemExists(const TSqlCondition& AFilter) {
  return WithContext("_zen_DataSource.TDataConnection_AbstractDB.IsItemExists", {{"AFilter", AFilter.Describe()}}, [&] {
    const TFilterColumns& columns = FilterColumnsOf(ZEN_ItemAdapter::Instance());
    TSqlConditionDialect dialect = ConditionDialect({});
    dialect.ReadClientText = [&](const std::string& AText, std::string& ACondition, std::string& AOrderBy,
                                 int32_t& ALimit, TSQLParams&, std::string& AError) {
      AOrderBy.clear();
      ALimit = 0;
      return ValidateFilter(AText, columns, ACondition, AError);
    };
    TSQLParams params;
    TRenderedSqlCondition rendered;
    std::string error;
    if (!RenderSqlCondition(AFilter, columns, dialect, params, rendered, error)) throw Exception(error);
    if (rendered.Condition.empty()) return true;
    std::unique_ptr<TAnyDBRecordset> rs =
        CreateRecordSet("SELECT COUNT(*) FROM ZEN_Item WHERE (" + rendered.Condition + ")", false);
    rs->Prepare();
    SetParamValues(*rs, params);
    rs->Open();
    const bool exists = !rs->Eof() && rs->Fields(0)->AsInteger() > 0;
    rs->Close();
    return exists;
  });
}

bool TDataConnection_AbstractDB::LockRow(TZEN_Class AClass, const std::string& AGUID, ZEN_Result& AResult) {
  return LockStoredRow(AClass, AGUID, AResult) >= 0;
}

int TDataConnection_AbstractDB::LockStoredRow(TZEN_Class AClass, const std::string& AGUID, ZEN_Result& AResult) {
  TZEN_AdapterClass adapter = GetAdapterByClass(AClass);
  if (!adapter || adapter->UpdateTableName().empty()) {
    AResult.Success = false;
    AResult.Message = "No table holds " + (AClass ? AClass->ClassName() : std::string("the class")) + ".";
    return -1;
  }
  const std::string table = adapter->UpdateTableName();
  // An engine that ends the wait for a writer that committed with a lock conflict undoes the
  // statement alone: sent again, it reads what that writer committed (the row, or none when
  // it was deleted). Each try waits for one holder's end; the tries are bounded in count and
  // in time (cRowLockRetries: a holder that keeps the row until the engine's lock timeout
  // ends them).
  const bool tryAgain = UndoesStatementOnConflict();
  TRetries retries(tryAgain ? cRowLockRetries : TRetryPolicy{});
  for (;;) {
    try {
      // The row written as it is: the engine's write lock, taken on the key's index entry.
      // The count is of the rows met (the MySQL client asks for found rows, not changed ones).
      // Nothing changes: what the transaction remembers and its prepared insert stay.
      std::unique_ptr<TAnyDBRecordset> lock =
          CreateRecordSet("UPDATE " + table + " SET GUID = GUID WHERE GUID = :pGUID", true);
      lock->Prepare();
      SetParamValues(*lock, {{"pGUID", AGUID}});
      lock->Execute();
      if (lock->RecordCount() > 0) return 1;
      // None met: gone, unless a read of the row in this transaction still finds it (a
      // statement the engine undid after a conflict may count nothing); then it is sent again.
      if (retries.AgainIf([&] { return StoredRowExists(AClass, AGUID) > 0; })) continue;
      return 0;
    } catch (const std::exception& e) {
      ZEN_Result failure;
      HandleException(e, failure);
      if (retries.Again(failure.Failure.Is(TStoreFailureKind::Deadlock))) continue;
      Logger().Warn(e, std::string(ClassName()) + ".LockRow");
      AResult.SetError(failure.Message, failure.Failure);
      return -1;
    }
  }
}

int TDataConnection_AbstractDB::HoldStoredRow(TZEN_Class AClass, const std::string& AGUID, ZEN_Result& AResult) {
  // Held once a transaction: the adds of a group or a call into one owner share the hold.
  if (HoldsRowAlready(AClass, AGUID)) return 1;
  const int held = HoldStoredRowNow(AClass, AGUID, AResult);
  if (held == 1) RememberHeld(AClass, AGUID);
  return held;
}

int TDataConnection_AbstractDB::HoldStoredRowNow(TZEN_Class AClass, const std::string& AGUID, ZEN_Result& AResult) {
  TZEN_AdapterClass adapter = GetAdapterByClass(AClass);
  if (!adapter || adapter->UpdateTableName().empty()) return LockStoredRow(AClass, AGUID, AResult);
  const std::string table = adapter->UpdateTableName();
  const std::string shareLock = ShareLockStatement(table);
  const std::string holds = KeepsRowHoldTables() ? RowHoldTableOf(table) : std::string();
  // No shared lock of a row and no table of holds: the row's lock, adds into one owner
  // taking turns.
  if (shareLock.empty() && holds.empty()) return LockStoredRow(AClass, AGUID, AResult);
  try {
    if (!shareLock.empty()) {
      std::unique_ptr<TAnyDBRecordset> rs = CreateRecordSet(shareLock, false);
      rs->Prepare();
      SetParamValues(*rs, {{"pGUID", AGUID}});
      rs->Open();
      const bool held = !rs->Eof();
      rs->Close();
      return held ? 1 : 0;
    }
    // The hold's row, written and taken away again: its reference to the owner is checked
    // when it is written, and stands against the owner's delete until the transaction ends.
    const std::string hold = CreateGUIDString();
    for (const std::string& statement :
         {"INSERT INTO " + holds + " (" + std::string(cRowHoldKeyColumn) + ", " + std::string(cRowHoldOwnerColumn) +
              ") VALUES (:pHold, :pGUID)",
          "DELETE FROM " + holds + " WHERE " + std::string(cRowHoldKeyColumn) + " = :pHold"}) {
      std::unique_ptr<TAnyDBRecordset> rs = CreateRecordSet(statement, true);
      rs->Prepare();
      SetParamValues(*rs, {{"pHold", hold}, {"pGUID", AGUID}});
      rs->Execute();
    }
    return 1;
  } catch (const std::exception& e) {
    ZEN_Result failure;
    HandleException(e, failure);
    if (failure.Failure.Is(TStoreFailureKind::MissingReference)) {
      // The reference is refused also when the engine's wait on a delete of the owner still
      // under way ended (its lock timeout, or a deadlock with that delete): the owner this
      // transaction still reads is no owner gone, and the add may be tried again.
      if (StoredRowExists(AClass, AGUID) != 1) return 0;
      Logger().Warn(e, std::string(ClassName()) + ".HoldRow: the owner's delete is under way");
      AResult.SetError(std::string(cDatabaseDeadlockMessage), {TStoreFailureKind::Deadlock, {}});
      return -1;
    }
    bool missingTable = false;
    if (!holds.empty() && !failure.Failure.Is(TStoreFailureKind::Deadlock)) {
      try {
        missingTable = !SchemaObjectExists(TSchemaObjectKind::Table, holds, {});
      } catch (const std::exception&) {
      }
    }
    if (missingTable) {
      // Said once a process for each table.
      static std::mutex saidLock;
      static std::set<std::string> said;
      bool say = false;
      {
        std::lock_guard<std::mutex> guard(saidLock);
        say = said.insert(holds).second;
      }
      if (say)
        Logger().Warn("The store has no table " + holds + " (the start could not make it): adds into one owner of " +
                      "its kind take turns");
      return LockStoredRow(AClass, AGUID, AResult);
    }
    Logger().Warn(e, std::string(ClassName()) + ".HoldRow");
    if (failure.Message.empty()) failure.SetError(ExceptionMessage(e));
    AResult.SetError(failure.Message, failure.Failure);
    return -1;
  }
}

std::string OwnerBusyMessage(TZEN_Class AClass) {
  return "Cannot delete " + LowerCase(AClass ? AClass->Caption() : std::string("row")) +
         ". Other calls are adding to it or changing it; please try again when they are done.";
}

int TDataConnection_Abstract::LockDeletedRows(TZEN_Class AClass, const std::vector<std::string>& AGUIDs,
                                              ZEN_Result& AResult) {
  for (const std::string& guid : AGUIDs)
    if (LockDeletedRow(AClass, guid, AResult) < 0) return -1;
  return 1;
}

namespace {

// The GUIDs as a list of parameters ":pG0, :pG1, ..." of a statement and their values.
std::string GUIDParameters(const std::vector<std::string>& AGUIDs, size_t AAt, size_t ACount, TSQLParams& AParams) {
  std::string list;
  for (size_t i = 0; i < ACount; ++i) {
    const std::string name = "pG" + std::to_string(i);
    list += (i ? ", :" : ":") + name;
    AParams.push_back({name, AGUIDs[AAt + i]});
  }
  return list;
}

constexpr size_t cGUIDsAStatement = 500;

// The read of the owners' holds that the owners of one call share (AwaitOpenHolds): its
// transaction, read-only, and the seconds it may wait for a lock. Ended with the call.
class THoldRead final : public TOwnerDeleteCallKeep {
 public:
  THoldRead(std::unique_ptr<TAnyDBTransaction> ATransaction, int32_t ASeconds)
      : Transaction(std::move(ATransaction)), Seconds(ASeconds) {}
  ~THoldRead() override {
    if (!Transaction) return;
    // It changed nothing: its end cannot lose anything, and a failed one is undone.
    try {
      Transaction->Commit();
    } catch (...) {
      try {
        Transaction->RollBack();
      } catch (...) {
      }
    }
  }
  THoldRead(const THoldRead&) = delete;
  THoldRead& operator=(const THoldRead&) = delete;

  std::unique_ptr<TAnyDBTransaction> Transaction;
  const int32_t Seconds;
};

}  // namespace

bool TDataConnection_Firebird::ReadRowsWrittenHere(TZEN_Class AClass, const std::vector<std::string>& AGUIDs,
                                                   std::set<std::string>& AStored, std::set<std::string>& AWrittenHere) {
  TZEN_AdapterClass adapter = GetAdapterByClass(AClass);
  if (!adapter || adapter->UpdateTableName().empty()) return false;
  try {
    for (size_t at = 0; at < AGUIDs.size(); at += cGUIDsAStatement) {
      const size_t count = std::min(cGUIDsAStatement, AGUIDs.size() - at);
      TSQLParams params;
      const std::string list = GUIDParameters(AGUIDs, at, count, params);
      // A read of this transaction sees the row's version it wrote itself, which carries its
      // number; else the last committed one. It changes nothing: what the transaction
      // remembers stays.
      std::unique_ptr<TAnyDBRecordset> rs = CreateRecordSet(
          "SELECT GUID, CASE WHEN RDB$RECORD_VERSION = CURRENT_TRANSACTION THEN 1 ELSE 0 END FROM " +
              adapter->UpdateTableName() + " WHERE GUID IN (" + list + ")",
          false);
      rs->Prepare();
      SetParamValues(*rs, params);
      rs->Open();
      for (; !rs->Eof(); rs->Next()) {
        const std::string guid = rs->Fields(0)->AsString();
        AStored.insert(guid);
        if (rs->Fields(1)->AsInteger() == 1) AWrittenHere.insert(guid);
      }
      rs->Close();
    }
    return true;
  } catch (const std::exception& e) {
    Logger().Warn(e, std::string(ClassName()) + ".ReadRowsWrittenHere");
    return false;
  }
}

int TDataConnection_Firebird::LockDeletedRow(TZEN_Class AClass, const std::string& AGUID, ZEN_Result& AResult) {
  std::set<std::string> stored, writtenHere;
  if (!ReadRowsWrittenHere(AClass, {AGUID}, stored, writtenHere)) {
    AResult.SetError("The store could not tell whether the " + (AClass ? AClass->Caption() : std::string("row")) +
                     " is stored.");
    return -1;
  }
  if (stored.empty()) return 0;
  // Holds of the row that this transaction took itself (its own adds into the owner), and its
  // own change of the row, are no bar to its delete of the row; a read of them would wait for
  // this very transaction.
  const std::vector<std::string> none, row{AGUID};
  return AwaitOpenHolds(AClass, HoldsRowAlready(AClass, AGUID) ? none : row, writtenHere.empty() ? row : none, AResult);
}

int TDataConnection_Firebird::LockDeletedRows(TZEN_Class AClass, const std::vector<std::string>& AGUIDs,
                                              ZEN_Result& AResult) {
  std::vector<std::string> guids;
  for (const std::string& guid : AGUIDs)
    if (!guid.empty()) guids.push_back(guid);
  std::set<std::string> stored, writtenHere;
  const bool read = ReadRowsWrittenHere(AClass, guids, stored, writtenHere);
  std::vector<std::string> holdsOf, rowsOf;
  for (const std::string& guid : guids) {
    if (read && !stored.count(guid)) continue;
    if (!HoldsRowAlready(AClass, guid)) holdsOf.push_back(guid);
    // Rows whose read failed are left to the delete itself, as before the read.
    if (read && !writtenHere.count(guid)) rowsOf.push_back(guid);
  }
  return AwaitOpenHolds(AClass, holdsOf, rowsOf, AResult);
}

int TDataConnection_Firebird::AwaitOpenHolds(TZEN_Class AClass, const std::vector<std::string>& AHoldsOf,
                                             const std::vector<std::string>& ARowsOf, ZEN_Result& AResult) {
  TZEN_AdapterClass adapter = GetAdapterByClass(AClass);
  const std::string table = adapter ? adapter->UpdateTableName() : std::string();
  if (table.empty()) return 1;
  const std::string holds = RowHoldTableOf(table);
  // The owners' holds, and the owners' rows, read in a transaction of their own that reads
  // only a row's newest version: an open hold (a row its transaction wrote and took away
  // again, neither yet committed) or an open change of an owner's row (a group that updated
  // the folder and runs on) makes the read wait for that transaction, at most the bound. The
  // read locks nothing: adds into the owners meanwhile go on, where the rows' delete itself,
  // whose reference check would wait the same way, would make every later hold wait behind
  // it. A hold or change that comes after this read is met by the rows' delete (the engine's
  // lock timeout).
  std::vector<std::pair<std::string, const std::vector<std::string>*>> reads;
  if (!AHoldsOf.empty()) reads.push_back({"SELECT COUNT(*) FROM " + holds + " WHERE " + std::string(cRowHoldOwnerColumn), &AHoldsOf});
  if (!ARowsOf.empty()) reads.push_back({"SELECT COUNT(*) FROM " + table + " WHERE GUID", &ARowsOf});
  if (reads.empty()) return 1;
  // What is left of the call's bound (OwnerDeleteWait.h); none left: no wait at all.
  TOwnerDeleteWait wait;
  // The read's transaction is the call's: each owner of the call whose read is given the same
  // seconds reads in the one its first owner started (a read that meets only committed rows
  // leaves nothing in it, and each statement reads the newest rows again), instead of
  // starting and ending one of its own, which costs the engine a write of its pages each time.
  // It ends with the call, or when an owner is given other seconds or its read failed.
  const TDataConnection_Abstract* self = this;  // as the pool and the destructor name it
  const void* keeper = self;
  auto* kept = dynamic_cast<THoldRead*>(OwnerDeleteCallKept(keeper));
  if (kept && kept->Seconds != wait.Seconds()) {
    EndOwnerDeleteCallKeep(keeper);
    kept = nullptr;
  }
  try {
    // The read's own transaction, until the call keeps it.
    std::unique_ptr<TAnyDBTransaction> own;
    if (!kept) {
      own = DoCreateTransaction();
      auto* ib = dynamic_cast<TIBOTransaction*>(own.get());
      if (!ib) return 1;
      ib->Isolation = tiCommittedNewest;
      ib->LockWait = wait.Seconds() > 0;
      ib->LockTimeout = std::min(ib->LockTimeout, wait.Seconds());
      ib->ReadOnly = true;
      own->StartTransaction();
    }
    TAnyDBTransaction& transaction = kept ? *kept->Transaction : *own;
    try {
      for (const auto& [select, guids] : reads)
        for (size_t at = 0; at < guids->size(); at += cGUIDsAStatement) {
          TSQLParams params;
          const std::string list = GUIDParameters(*guids, at, std::min(cGUIDsAStatement, guids->size() - at), params);
          std::unique_ptr<TAnyDBRecordset> rs = CreateRecordSetIn(transaction, select + " IN (" + list + ")", false);
          rs->Prepare();
          SetParamValues(*rs, params);
          rs->Open();
          rs->Close();
        }
      if (own) {
        std::unique_ptr<TOwnerDeleteCallKeep> keep = std::make_unique<THoldRead>(std::move(own), wait.Seconds());
        // Outside a call the transaction ends here.
        if (!KeepForOwnerDeleteCall(keeper, keep)) {
          own = std::move(static_cast<THoldRead&>(*keep).Transaction);
          own->Commit();
        }
      }
    } catch (...) {
      if (own) {
        try {
          own->RollBack();
        } catch (...) {
        }
      } else {
        EndOwnerDeleteCallKeep(keeper);
      }
      throw;
    }
    return 1;
  } catch (const std::exception& e) {
    ZEN_Result failure;
    HandleException(e, failure);
    if (failure.Failure.Is(TStoreFailureKind::Deadlock)) {
      wait.End(true);
      AResult.SetError(OwnerBusyMessage(AClass));
      return -1;
    }
    // Any other failure of the read (a store without the table of holds, whose adds lock the
    // rows instead): the rows' delete waits as it did before the read.
    Logger().Warn(e, std::string(ClassName()) + ".LockDeletedRows");
    return 1;
  }
}

int TDataConnection_MySql::LockDeletedRow(TZEN_Class AClass, const std::string& AGUID, ZEN_Result& AResult) {
  TZEN_AdapterClass adapter = GetAdapterByClass(AClass);
  if (!adapter || adapter->UpdateTableName().empty()) return LockStoredRow(AClass, AGUID, AResult);
  // What is left of the call's bound (OwnerDeleteWait.h); none left: no wait at all.
  TOwnerDeleteWait wait;
  try {
    std::unique_ptr<TAnyDBRecordset> lock = CreateRecordSet(
        "SELECT GUID FROM " + adapter->UpdateTableName() + " WHERE GUID = :pGUID FOR UPDATE " +
            (wait.Seconds() > 0 ? "WAIT " + std::to_string(wait.Seconds()) : std::string("NOWAIT")),
        false);
    lock->Prepare();
    SetParamValues(*lock, {{"pGUID", AGUID}});
    lock->Open();
    const bool held = !lock->Eof();
    lock->Close();
    return held ? 1 : 0;
  } catch (const std::exception& e) {
    // The wait's end (the server's lock wait timeout) is the refusal; a deadlock is sent
    // again by the layer above as every deadlock is.
    const auto* coded = dynamic_cast<const EZSQLException*>(&e);
    if (coded && coded->ErrorCode == cMySQLLockWaitTimeoutNumber) {
      wait.End(true);
      AResult.SetError(OwnerBusyMessage(AClass));
      return -1;
    }
    ZEN_Result failure;
    HandleException(e, failure);
    Logger().Warn(e, std::string(ClassName()) + ".LockDeletedRow");
    if (failure.Message.empty()) failure.SetError(ExceptionMessage(e));
    AResult.SetError(failure.Message, failure.Failure);
    return -1;
  }
}

std::string TDataConnection_MySql::ShareLockStatement(const std::string& ATable) const {
  return "SELECT GUID FROM " + ATable + " WHERE GUID = :pGUID LOCK IN SHARE MODE";
}

std::string TDataConnection_MSSQL::ShareLockStatement(const std::string& ATable) const {
  return "SELECT GUID FROM " + ATable + " WITH (HOLDLOCK, ROWLOCK) WHERE GUID = :pGUID";
}

int TDataConnection_AbstractDB::StoredRowExists(TZEN_Class AClass, const std::string& AGUID) {
  TZEN_AdapterClass adapter = GetAdapterByClass(AClass);
  if (!adapter || adapter->UpdateTableName().empty() || AGUID.empty()) return -1;
  try {
    std::unique_ptr<TAnyDBRecordset> rs =
        GetRecordSet("SELECT COUNT(*) FROM " + adapter->UpdateTableName() + " WHERE GUID = :pGUID", false);
    rs->Prepare();
    SetParamValues(*rs, {{"pGUID", AGUID}});
    rs->Open();
    const bool exists = !rs->Eof() && rs->Fields(0)->AsInteger() > 0;
    rs->Close();
    return exists ? 1 : 0;
  } catch (const std::exception& e) {
    Logger().Warn(e, std::string(ClassName()) + ".StoredRowExists");
    return -1;
  }
}

TDataConnection_Abstract::TGUIDClaim TDataConnection_AbstractDB::ClaimNewObjectGUID(const std::string& AGUID,
                                                                                     ZEN_Result& AResult) {
  if (!KeepsStoreSchema() || AGUID.empty()) return TGUIDClaim::NotKept;
  if (!IsInTransaction()) {
    AResult.SetError("A GUID is claimed only inside the transaction of its add.");
    return TGUIDClaim::Failed;
  }
  const std::string table(cGUIDClaimTable);
  try {
    // The row is written and taken away again: its key stays locked until the transaction
    // ends, and the table keeps nothing after it.
    for (const char* statement : {"INSERT INTO @T (GUID) VALUES (:pGUID)", "DELETE FROM @T WHERE GUID = :pGUID"}) {
      std::unique_ptr<TAnyDBRecordset> rs = GetRecordSet(ReplaceString(statement, "@T", table), true);
      rs->Prepare();
      SetParamValues(*rs, {{"pGUID", AGUID}});
      rs->Execute();
    }
    return TGUIDClaim::Claimed;
  } catch (const std::exception& e) {
    ZEN_Result failure;
    HandleException(e, failure);
    if (failure.Failure.Is(TStoreFailureKind::DuplicateRow) || failure.Failure.Is(TStoreFailureKind::UniqueKey))
      return TGUIDClaim::Taken;
    bool missing = false;
    try {
      missing = !failure.Failure.Is(TStoreFailureKind::Deadlock) &&
                !SchemaObjectExists(TSchemaObjectKind::Table, table, {});
    } catch (const std::exception&) {
    }
    if (missing) {
      Logger().Warn("The store has no table " + table + " (the start could not make it): a GUID sent for a new object is " +
                    "checked before the write alone");
      return TGUIDClaim::NotKept;
    }
    if (failure.Message.empty()) failure.SetError(ExceptionMessage(e));
    AResult.SetError(failure.Message, failure.Failure);
    return TGUIDClaim::Failed;
  }
}

int TDataConnection_AbstractDB::AnyFolderNamed(const std::string& AParentGUID, const std::vector<std::string>& AHRIDs) {
  if (AHRIDs.empty()) return 0;
  try {
    TZEN_AdapterClass adapter = GetAdapterByClass(ZEN_Folder::Descriptor());
    if (!adapter) return -1;
    // Each name with the parent, so that every branch is one lookup in the index on both.
    TSQLParams params;
    params.reserve(AHRIDs.size() + 1);
    params.emplace_back("pParentGUID", AParentGUID);
    std::string condition = "(";
    for (size_t i = 0; i < AHRIDs.size(); ++i) {
      const std::string n = IntToStr(static_cast<long long>(i));
      if (i > 0) condition += " OR ";
      condition += "(@TargetTable@.ParentFolderGUID = :pParentGUID AND @TargetTable@.HRID = :pHRID" + n + ")";
      params.emplace_back("pHRID" + n, AHRIDs[i]);
    }
    condition += ")";
    const std::string statement = ConstructSelectStatement(adapter, condition, "", 0, 1, false, params);
    ZEN_ObjectList found(true);
    int32_t rows = 0;
    ReadRows(statement, params, adapter, ZEN_Folder::Descriptor(), found, rows);
    return rows > 0 ? 1 : 0;
  } catch (const std::exception& e) {
    Logger().Error(e, std::string(ClassName()) + ".AnyFolderNamed");
    return -1;
  }
}

bool TDataConnection_AbstractDB::AccessListIsEmpty() {
  std::unique_ptr<TAnyDBRecordset> rs =
      CreateRecordSet(GetOrderedRows("SELECT ObjectGUID FROM " + GetACLTableName(), "ObjectGUID", 0, 1), false);
  rs->Open();
  const bool empty = rs->Eof();
  rs->Close();
  return empty;
}

// Reads the objects with the given GUIDs through the caller's access filter.
void TDataConnection_AbstractDB::ReadObjectsByGUIDs(TZEN_AdapterClass AAdapter, TZEN_Class AObjectClass,
                                                    const std::vector<std::string>& AGUIDs, ZEN_ObjectList& AObjects) {
  ForEachGUIDBatch(AGUIDs, [&](const std::string& AList, const TSQLParams& AGUIDParams) {
    TSQLParams params = AGUIDParams;
    const std::string statement =
        ConstructSelectStatement(AAdapter, "@TargetTable@.GUID IN (" + AList + ")", "", 0, 0, false, params);
    int32_t rows = 0;
    ReadRows(statement, params, AAdapter, AObjectClass, AObjects, rows);
  });
}

// ---------------------------------------------------------------------------------------
// Writes.

void TDataConnection_AbstractDB::PostObjectEvent(const ZEN_Object& AObject, const char* AAction,
                                                 const ZEN_Object* APrevious) noexcept {
  try {
    if (!AObject.SupportsEvents()) return;
    const std::string text = AObject.SerializeForEvent(AAction, CurrentUserGUID(), APrevious);
    if (!text.empty()) FEventClient->PostEvent(text);
  } catch (const std::exception& e) {
    try {
      Logger().Error(ExceptionMessage(e));
    } catch (...) {
    }
  } catch (...) {
  }
}

namespace {

// A write the full data volume refused, on any engine: the sweeper's upkeep, which writes
// too, waits until the volume has room again (see TStoreUpkeep).
void NoteWriteFailure(const std::exception& AFailure) noexcept {
  try {
    if (ClientFailureMessage(AFailure) == cDataVolumeFullMessage)
      StoreUpkeep().NoteVolumeFull(std::chrono::steady_clock::now());
  } catch (...) {
  }
}

// A failed add or update in the log. A unique key of the store's rules refusing a name that
// another call stored first is the outcome of two clients racing, answered in the rule's own
// words: an information line naming the key, not an error with the engine's text. So is the
// primary key refusing the GUID of a new object that another call stored first (AGUID).
void LogWriteFailure(const std::exception& AFailure, const ZEN_Result& AResult, std::string_view AWhere,
                     const std::string& AGUID = {}) {
  if (const std::string key = RefusedUniqueKey(AResult); !key.empty()) {
    Logger().Info(std::string(AWhere) + ": the unique key " + key + " refused a name another call stored first.");
    return;
  }
  if (!AGUID.empty() && AResult.Failure.Is(TStoreFailureKind::DuplicateRow)) {
    Logger().Info(std::string(AWhere) + ": the primary key refused the GUID " + LogSafeText(AGUID, 100) +
                  ", which another call stored first.");
    return;
  }
  LogDatabaseFailure(AFailure, AWhere);
}

}  // namespace

void TDataConnection_AbstractDB::AddObject(TZEN_AdapterClass AAdapter, const ZEN_Object& AObject,
                                           ZEN_EditResult& AResult, TWriteCache& ACache) {
  // A text longer than its column is named with its bound, before the engine sees it.
  if (std::string tooLong; !AAdapter->CheckTextLengths(AObject, true, tooLong)) {
    AResult.SetError(tooLong);
    return;
  }
  // The statement is lent by the cache while it runs, and kept again only when it stored
  // the row: a failed insert's statement goes.
  const TWriteKey key{AAdapter, AObject.ClassType()};
  const uint64_t generation = ACache.Generation();
  TWriteStatement st = ACache.Take(key);
  try {
    if (!st.RecordSet) {
      ACache.DropAll();
      st.Statement = ConstructInsertStatement(AAdapter, AObject);
      st.RecordSet = CreateRecordSet(st.Statement, true);
      st.RecordSet->Prepare();
    }
    TAnyDBRecordset& rs = *st.RecordSet;
    AAdapter->SetParameters(AObject, rs, true);
    rs.Execute();
    // Success only for a row the engine says it stored (a count it does not know is -1).
    if (rs.RecordCount() == 0) {
      st.RecordSet.reset();
      Logger().Error(std::string(ClassName()) + ".AddObject: the insert stored no row");
      AResult.SetError("Failed to add " + AObject.Caption() + ", unknown error.");
      return;
    }
    AResult.Success = true;
    AResult.GUID = AObject.GUID;
    RememberAdded(AObject);
    NoteRowsAdded(1);
  } catch (const std::exception& e) {
    st.RecordSet.reset();
    NoteWriteFailure(e);
    HandleException(e, AResult);
    // Every table of the objects is keyed by the GUID: the primary key refusing the row is a
    // GUID that is taken, which the add's checks answer in its class's words when they see it
    // stored; an add that raced another of the same GUID past those checks gets the same.
    if (AResult.Failure.Is(TStoreFailureKind::DuplicateRow) && !AObject.GUID.empty()) {
      const TStoreFailure failure = AResult.Failure;
      AResult.SetError("Duplicate " + AObject.Caption() + " GUID.", failure);
      LogWriteFailure(e, AResult, std::string(ClassName()) + ".AddObject", AObject.GUID);
      return;
    }
    LogWriteFailure(e, AResult, std::string(ClassName()) + ".AddObject");
    return;
  }
  ACache.Keep(key, std::move(st), generation);
  PostObjectEvent(AObject, "Add", nullptr);
}

std::unique_ptr<ZEN_Object> TDataConnection_AbstractDB::GetPreviousObjectState(TZEN_AdapterClass AAdapter,
                                                                               const ZEN_Object& AObject) {
  if (!AObject.SupportsEvents() || !AObject.ExtendedUpdateEvent()) return nullptr;
  TZEN_Class cls = AAdapter->GetAPIClass();
  ZEN_ObjectList found(true);
  ReadObjectsByGUIDs(AAdapter, cls, {AObject.GUID}, found);
  if (found.Count() == 0) return nullptr;
  std::unique_ptr<ZEN_Object> previous(found.GetItems(0));
  found.Delete(0);
  return previous;
}

void TDataConnection_AbstractDB::UpdateObject(TZEN_AdapterClass AAdapter, const ZEN_Object& AObject,
                                              ZEN_EditResult& AResult, TWriteCache& ACache) {
  if (AObject.GUID.empty()) {
    AResult.SetError("Invalid " + AObject.Caption() + " GUID.");
    return;
  }
  if (std::string tooLong; !AAdapter->CheckTextLengths(AObject, false, tooLong)) {
    AResult.SetError(tooLong);
    return;
  }
  std::unique_ptr<ZEN_Object> previous;
  // Lent by the cache while it runs, as an insert is (see AddObject).
  const TWriteKey key{AAdapter, AObject.ClassType()};
  const uint64_t generation = ACache.Generation();
  TWriteStatement st = ACache.Take(key);
  try {
    if (!st.RecordSet) {
      ACache.DropAll();
      st.Statement = ConstructUpdateStatement(AAdapter, AObject);
    }
    previous = GetPreviousObjectState(AAdapter, AObject);
    if (!st.RecordSet) {
      st.RecordSet = CreateRecordSet(st.Statement, true);
      st.RecordSet->Prepare();
    }
    TAnyDBRecordset& rs = *st.RecordSet;
    AAdapter->SetParameters(AObject, rs, false);
    rs.ParamByName("pGUID").SetAsString(AObject.GUID);
    rs.Execute();
    // No row changed: the object does not exist.
    if (rs.RecordCount() <= 0) {
      ACache.Keep(key, std::move(st), generation);
      AResult.SetError(AObject.Caption() + " " + AObject.GUID + " not found.", {TStoreFailureKind::NotFound, {}});
      return;
    }
    AResult.Success = true;
  } catch (const std::exception& e) {
    st.RecordSet.reset();
    NoteWriteFailure(e);
    HandleException(e, AResult);
    LogWriteFailure(e, AResult, std::string(ClassName()) + ".UpdateObject [" + st.Statement + "]");
    return;
  }
  ACache.Keep(key, std::move(st), generation);
  PostObjectEvent(AObject, "Update", previous.get());
}

void TDataConnection_AbstractDB::DoAddUpdateObjects(const ZEN_ObjectList& AObjects, bool AStopOnError,
                                                    ZEN_EditResultList& AResult, bool AInsert) {
  AResult.Clear();
  if (AObjects.Count() == 0) return;
  // Each object goes through the adapter of its own class; every adapter is found before
  // anything is written (an unknown class raises).
  std::vector<TZEN_AdapterClass> adapters;
  adapters.reserve(static_cast<size_t>(AObjects.Count()));
  TZEN_Class lastClass = nullptr;
  TZEN_AdapterClass lastAdapter = nullptr;
  for (ZEN_Object* obj : AObjects) {
    if (!obj) throw Exception("Cannot write an empty object");
    if (obj->ClassType() != lastClass) {
      lastClass = obj->ClassType();
      lastAdapter = GetAdapterByClass(lastClass);
    }
    adapters.push_back(lastAdapter);
  }
  for (ZEN_Object* obj : AObjects) {
    auto* r = new ZEN_EditResult();
    if (!AInsert) r->GUID = obj->GUID;
    AResult.Results.Add(r);
  }
  AResult.Success = true;
  // Inserts in a transaction reuse the statement of the previous call (one call per record
  // on the request path); anything else prepares its own for this call.
  TWriteCache local;
  const bool keep = AInsert && IsInTransaction();
  if (keep && !FInsertCache) FInsertCache = std::make_unique<TWriteCache>();
  TWriteCache& cache = keep ? *FInsertCache : local;
  for (int i = 0; i < AObjects.Count(); ++i) {
    ZEN_EditResult& r = *AResult.Results.GetItems(i);
    if (AInsert)
      AddObject(adapters[static_cast<size_t>(i)], *AObjects.GetItems(i), r, cache);
    else
      UpdateObject(adapters[static_cast<size_t>(i)], *AObjects.GetItems(i), r, cache);
    if (!r.Success) {
      AResult.Success = false;
      if (AStopOnError) break;
    }
  }
  local.DropAll();
  // A write outside any transaction is committed by the engine at once: its events go now.
  if (!IsInTransaction()) FlushEvents();
}

void TDataConnection_AbstractDB::AddObjects(const ZEN_ObjectList& AObjects, bool AStopOnError,
                                            ZEN_EditResultList& AResult) {
  WithContext("_zen_DataSource.TDataConnection_AbstractDB.AddObjects",
              {{"AObjects", static_cast<const void*>(&AObjects)},
               {"AStopOnError", AStopOnError},
               {"AResult", static_cast<const void*>(&AResult)}}, [&] {
    DoAddUpdateObjects(AObjects, AStopOnError, AResult, true);
  });
}

void TDataConnection_AbstractDB::UpdateObjects(const ZEN_ObjectList& AObjects, bool AStopOnError,
                                               ZEN_EditResultList& AResult) {
  WithContext("_zen_DataSource.TDataConnection_AbstractDB.UpdateObjects",
              {{"AObjects", static_cast<const void*>(&AObjects)},
               {"AStopOnError", AStopOnError},
               {"AResult", static_cast<const void*>(&AResult)}}, [&] {
    ForgetRows();
    DoAddUpdateObjects(AObjects, AStopOnError, AResult, false);
  });
}

void TDataConnection_AbstractDB::GenerateDeleteEvents(TZEN_AdapterClass AAdapter, TZEN_Class AObjectClass,
                                                      const std::vector<std::string>& AGUIDs,
                                                      ZEN_ObjectList& AObjects) noexcept {
  if (!AObjectClass->SupportsEvents() || AGUIDs.empty()) return;
  try {
    ReadObjectsByGUIDs(AAdapter, AObjectClass, AGUIDs, AObjects);
  } catch (const std::exception& e) {
    // The deletion goes on without (the remaining) events.
    try {
      Logger().Error(ExceptionMessage(e));
    } catch (...) {
    }
  }
}

void TDataConnection_AbstractDB::DeleteObjects(const StringList& AGUIDs, TZEN_Class AObjectClass, bool AStopOnError,
                                               ZEN_EditResultList& AResult) {
  WithContext("_zen_DataSource.TDataConnection_AbstractDB.DeleteObjects",
              {{"AGUIDs", static_cast<const void*>(&AGUIDs)},
               {"AObjectClass", static_cast<const void*>(AObjectClass)},
               {"AStopOnError", AStopOnError},
               {"AResult", static_cast<const void*>(&AResult)}}, [&] {
    ForgetRows();
    AResult.Clear();
    if (AGUIDs.Count() == 0) return;
    TZEN_AdapterClass adapter = GetAdapterByClass(AObjectClass);
    const std::string caption = AObjectClass->Caption();

    // One result per GUID; only GUIDs in their 36-character form reach the database.
    std::vector<std::string> valid;
    std::vector<int> validIndex;
    for (int i = 0; i < AGUIDs.Count(); ++i) {
      auto* r = new ZEN_EditResult();
      r->GUID = AGUIDs.GetItems(i);
      AResult.Results.Add(r);
      if (IsGUIDText(r->GUID)) {
        valid.push_back(r->GUID);
        validIndex.push_back(i);
      } else {
        r->SetError("Invalid " + caption + " GUID.");
      }
    }

    std::unordered_set<std::string> existing;
    ZEN_ObjectList eventObjects(true);
    bool startedHere = false;
    std::string statement;
    try {
      // All or nothing: the batches run in one transaction.
      if (!valid.empty() && !IsInTransaction()) {
        DoStartTransaction();
        startedHere = true;
      }
      const std::string table = adapter->UpdateTableName();
      for (size_t start = 0; start < valid.size(); start += cBatchSize) {
        const size_t end = std::min(valid.size(), start + static_cast<size_t>(cBatchSize));
        const std::vector<std::string> batch(valid.begin() + static_cast<std::ptrdiff_t>(start),
                                             valid.begin() + static_cast<std::ptrdiff_t>(end));
        TSQLParams params;
        for (size_t i = 0; i < batch.size(); ++i) params.emplace_back("pGUID" + IntToStr(static_cast<long long>(i)), batch[i]);
        // Which of them exist.
        statement = ReplaceString(ConstructDeleteStatement(adapter, batch), "delete from " + table,
                                  "select GUID from " + table);
        {
          std::unique_ptr<TAnyDBRecordset> rs = CreateRecordSet(statement, false);
          rs->Prepare();
          SetParamValues(*rs, params);
          rs->Open();
          TAnyDBField& guid = rs->FieldByName("GUID");
          std::vector<std::string> found;
          while (!rs->Eof()) {
            found.push_back(guid.AsString());
            rs->Next();
          }
          rs->Close();
          // The events describe the rows as they were before the delete.
          GenerateDeleteEvents(adapter, AObjectClass, found, eventObjects);
          existing.insert(found.begin(), found.end());
        }
        statement = ConstructDeleteStatement(adapter, batch);
        std::unique_ptr<TAnyDBRecordset> rs = CreateRecordSet(statement, true);
        rs->Prepare();
        SetParamValues(*rs, params);
        rs->Execute();
      }
      if (startedHere) {
        startedHere = false;
        DoCommitTransaction();
      }
      for (size_t k = 0; k < valid.size(); ++k) {
        ZEN_EditResult& r = *AResult.Results.GetItems(validIndex[k]);
        if (existing.count(valid[k]))
          r.Success = true;
        else
          r.SetError(caption + " " + valid[k] + " not found.", {TStoreFailureKind::NotFound, {}});
      }
      for (ZEN_Object* obj : eventObjects) {
        try {
          FEventClient->PostEvent(obj->SerializeForEvent("Delete", CurrentUserGUID(), nullptr));
        } catch (const std::exception& e) {
          Logger().Error(ExceptionMessage(e));
        }
      }
    } catch (const std::exception& e) {
      if (startedHere) {
        try {
          DoRollbackTransaction();
        } catch (const std::exception& re) {
          Logger().Error(re, std::string(ClassName()) + ".DeleteObjects");
        }
      }
      Logger().Error(e, std::string(ClassName()) + ".DeleteObjects [" + statement + "]");
      HandleException(e, AResult);
      for (int idx : validIndex) AResult.Results.GetItems(idx)->SetError(AResult.Message, AResult.Failure);
    }
    bool all = true;
    for (ZEN_EditResult* r : AResult.Results) all = all && r->Success;
    AResult.Success = all;
    if (!IsInTransaction()) FlushEvents();
  });
}

}  // namespace quarn
