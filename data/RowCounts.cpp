#include "data/RowCounts.h"

#include <atomic>
#include <charconv>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

#include "base/CommonUtils.h"
#include "base/SystemExceptions.h"
#include "base/SystemLog.h"
#include "data/ConnectionPool.h"
#include "data/SystemConnectorsIBO.h"
#include "data/UniqueKeys.h"

namespace quarn {

namespace {

constexpr TCountedTable cCountedTables[] = {
    {"ZEN_Item", "ZEN_Item", "TR_Item"},
    {"ZEN_ItemRevision", "ZEN_ItemRevisionEx", "TR_ItemRevision"},
    {"ZEN_ItemRevisionLink", "ZEN_ItemRevisionLink", "TR_ItemRevisionLink"},
};

// A count whose generation moved while it summed tries again this many times, then reads
// the rows.
constexpr int cCountAttempts = 3;
// The delta rows one consolidating DELETE names.
constexpr size_t cConsolidateBatch = 500;
// Up to this many delta rows of a table, MySQL and MariaDB delete them one by one.
constexpr size_t cConsolidateOneByOne = 5000;
// How long a store found without the counter is taken as such before a count looks again.
constexpr std::chrono::seconds cMissingCounterRecheck{60};

enum class TCounterEngine { None, Firebird, MySQL };

TCounterEngine EngineOf(TDataConnection_AbstractDB& AConnection) {
  if (dynamic_cast<TDataConnection_Firebird*>(&AConnection)) return TCounterEngine::Firebird;
  if (dynamic_cast<TDataConnection_MySql*>(&AConnection)) return TCounterEngine::MySQL;
  return TCounterEngine::None;
}

// The integer type a sum is cast to.
std::string BigIntType(TCounterEngine AEngine) { return AEngine == TCounterEngine::Firebird ? "BIGINT" : "SIGNED"; }

int64_t ParseCount(TAnyDBField& AField) {
  if (AField.IsNull()) return 0;
  const std::string text = Trim(AField.AsString());
  int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) throw Exception("Not a whole number: " + text);
  return value;
}

bool IsCountedTable(std::string_view ATable) {
  for (const TCountedTable& t : cCountedTables)
    if (t.Table == ATable) return true;
  return false;
}

// ---------------------------------------------------------------------------------------
// What each data source was found to hold, by its connector (one per data source).

enum class TCounterMemo { Unknown, Kept, Missing };

struct TCounterMemoEntry {
  TCounterMemo State = TCounterMemo::Unknown;
  std::chrono::steady_clock::time_point Since;
};

std::mutex gMemoLock;
std::map<const void*, TCounterMemoEntry>& Memo() {
  static std::map<const void*, TCounterMemoEntry> memo;
  return memo;
}

const void* MemoKey(TDataConnection_AbstractDB& AConnection) {
  return static_cast<const void*>(AConnection.ServiceConnection().ServiceConnector());
}

TCounterMemo RecalledState(const void* AKey, std::chrono::steady_clock::time_point ANow) {
  std::lock_guard lock(gMemoLock);
  const auto found = Memo().find(AKey);
  if (found == Memo().end()) return TCounterMemo::Unknown;
  if (found->second.State == TCounterMemo::Missing && ANow - found->second.Since >= cMissingCounterRecheck)
    return TCounterMemo::Unknown;
  return found->second.State;
}

void Remember(const void* AKey, TCounterMemo AState) {
  std::lock_guard lock(gMemoLock);
  Memo()[AKey] = {AState, std::chrono::steady_clock::now()};
}

// ---------------------------------------------------------------------------------------
// Statements, in the connection's transaction or in one of the counter's own.

// A transaction of the counter's own on a connection out of any transaction: on Firebird a
// snapshot that fails at once on a conflict; on MySQL and MariaDB the isolation asked for.
// Rolled back unless committed.
class TCounterTransaction {
 public:
  TCounterTransaction(TDataConnection_AbstractDB& AConnection, TCounterEngine AEngine, bool ASnapshot)
      : FConnection(AConnection), FEngine(AEngine) {
    if (FConnection.IsInTransaction()) throw Exception("The connection is in a transaction");
    if (FEngine == TCounterEngine::MySQL) {
      // For the next transaction only; the session keeps its own.
      std::unique_ptr<TAnyDBRecordset> rs = FConnection.CreateRecordSet(
          std::string("SET TRANSACTION ISOLATION LEVEL ") + (ASnapshot ? "REPEATABLE READ" : "READ COMMITTED"), true);
      rs->Prepare();
      rs->Execute();
    }
    FTransaction = FConnection.DoCreateTransaction();
    if (!FTransaction) throw Exception("The database connection makes no transactions");
    if (auto* ib = dynamic_cast<TIBOTransaction*>(FTransaction.get())) {
      ib->Isolation = tiConcurrency;
      ib->LockWait = false;
    }
    FTransaction->StartTransaction();
  }
  ~TCounterTransaction() {
    if (FDone) return;
    try {
      FTransaction->RollBack();
    } catch (...) {
    }
  }
  TCounterTransaction(const TCounterTransaction&) = delete;
  TCounterTransaction& operator=(const TCounterTransaction&) = delete;

  std::unique_ptr<TAnyDBRecordset> Statement(const std::string& ASQL, bool AForUpdate) {
    std::unique_ptr<TAnyDBRecordset> rs = FConnection.CreateRecordSet(ASQL, AForUpdate);
    if (FEngine == TCounterEngine::Firebird) rs->SetTransaction(FTransaction.get());
    return rs;
  }
  void Commit() {
    FDone = true;
    FTransaction->Commit();
  }

 private:
  TDataConnection_AbstractDB& FConnection;
  TCounterEngine FEngine;
  std::unique_ptr<TAnyDBTransaction> FTransaction;
  bool FDone = false;
};

// Runs a statement that answers no rows; answers how many rows it changed.
int RunStatement(std::unique_ptr<TAnyDBRecordset> AStatement, const TSQLParams& AParams = {}) {
  AStatement->Prepare();
  SetParamValues(*AStatement, AParams);
  AStatement->Execute();
  return AStatement->RecordCount();
}

// The whole numbers of the first row of a query (none when it answers no row).
std::vector<int64_t> FirstRow(std::unique_ptr<TAnyDBRecordset> AQuery, const TSQLParams& AParams = {}) {
  AQuery->Prepare();
  SetParamValues(*AQuery, AParams);
  AQuery->Open();
  std::vector<int64_t> row;
  if (!AQuery->Eof())
    for (int i = 0; i < AQuery->FieldCount(); ++i) row.push_back(ParseCount(*AQuery->Fields(i)));
  AQuery->Close();
  return row;
}

TSQLParams TableParam(std::string_view ATable) { return {{"pTable", std::string(ATable)}}; }

std::string GenerationQuery() {
  return "SELECT Generation FROM " + std::string(cRowCountSeedTable) + " WHERE TableName = :pTable";
}

std::string DeltaSumQuery(TCounterEngine AEngine) {
  return "SELECT CAST(COALESCE(SUM(Delta), 0) AS " + BigIntType(AEngine) + "), COUNT(*) FROM " +
         std::string(cRowCountDeltaTable) + " WHERE TableName = :pTable";
}

std::string InsertDelta(int64_t ADelta) {
  return "INSERT INTO " + std::string(cRowCountDeltaTable) + " (TableName, Delta) VALUES (:pTable, " +
         std::to_string(ADelta) + ")";
}

// ---------------------------------------------------------------------------------------
// The schema of the counter.

bool ObjectExists(TDataConnection_AbstractDB& AConnection, TCounterEngine AEngine, const std::string& AKind,
                  std::string_view AName) {
  std::string sql;
  if (AEngine == TCounterEngine::Firebird) {
    if (AKind == "table")
      sql = "SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = :pName";
    else if (AKind == "index")
      sql = "SELECT COUNT(*) FROM RDB$INDICES WHERE RDB$INDEX_NAME = :pName";
    else
      sql = "SELECT COUNT(*) FROM RDB$TRIGGERS WHERE RDB$TRIGGER_NAME = :pName";
    return FirstRow(AConnection.CreateRecordSet(sql, false), {{"pName", UpperCase(std::string(AName))}}).at(0) > 0;
  }
  if (AKind == "table")
    sql =
        "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND LOWER(TABLE_NAME) = "
        ":pName";
  else if (AKind == "index")
    sql =
        "SELECT COUNT(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND "
        "LOWER(INDEX_NAME) = :pName";
  else
    sql =
        "SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE() AND "
        "LOWER(TRIGGER_NAME) = :pName";
  return FirstRow(AConnection.CreateRecordSet(sql, false), {{"pName", LowerCase(std::string(AName))}}).at(0) > 0;
}

// Makes the object unless it exists; true when it exists afterwards. A failure is a warning.
bool EnsureObject(TDataConnection_AbstractDB& AConnection, TCounterEngine AEngine, const std::string& AKind,
                  std::string_view AName, const std::string& AStatement, bool* AMade = nullptr) {
  try {
    if (ObjectExists(AConnection, AEngine, AKind, AName)) return true;
    if (AMade) *AMade = true;
    try {
      RunStatement(AConnection.CreateRecordSet(AStatement, true));
    } catch (const std::exception& e) {
      // Another server on the same store may have made it meanwhile.
      if (ObjectExists(AConnection, AEngine, AKind, AName)) return true;
      Logger().Warn(e, "The " + AKind + " " + std::string(AName) +
                           " of the store's row counts could not be made; the counts read the rows");
      return false;
    }
    Logger().Info("---- Added the " + AKind + " " + std::string(AName) + " of the row counts to the store");
    return true;
  } catch (const std::exception& e) {
    Logger().Warn(e, "The " + AKind + " " + std::string(AName) + " of the store's row counts could not be checked");
    return false;
  }
}

bool EnsureTables(TDataConnection_AbstractDB& AConnection, TCounterEngine AEngine) {
  const std::string deltas(cRowCountDeltaTable), seeds(cRowCountSeedTable);
  const bool firebird = AEngine == TCounterEngine::Firebird;
  const std::string deltaTable =
      firebird ? "CREATE TABLE " + deltas +
                     " (ID BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, TableName VARCHAR(63) NOT NULL, "
                     "Delta BIGINT NOT NULL)"
               : "CREATE TABLE " + deltas +
                     " (ID BIGINT NOT NULL AUTO_INCREMENT, TableName VARCHAR(63) NOT NULL, Delta BIGINT NOT NULL, "
                     "PRIMARY KEY (ID)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";
  const std::string seedTable =
      firebird ? "CREATE TABLE " + seeds +
                     " (TableName VARCHAR(63) NOT NULL PRIMARY KEY, Generation BIGINT DEFAULT 0 NOT NULL)"
               : "CREATE TABLE " + seeds +
                     " (TableName VARCHAR(63) NOT NULL, Generation BIGINT NOT NULL DEFAULT 0, PRIMARY KEY "
                     "(TableName)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";
  return EnsureObject(AConnection, AEngine, "table", cRowCountDeltaTable, deltaTable) &&
         EnsureObject(AConnection, AEngine, "index", cRowCountDeltaIndex,
                      "CREATE INDEX " + std::string(cRowCountDeltaIndex) + " ON " + deltas + " (TableName)") &&
         EnsureObject(AConnection, AEngine, "table", cRowCountSeedTable, seedTable);
}

std::string TriggerStatement(TCounterEngine AEngine, const TCountedTable& ATable, bool AInsert) {
  const std::string name = std::string(ATable.Trigger) + (AInsert ? "_CountAdd" : "_CountDel");
  const std::string table(ATable.Table);
  const std::string insert = "INSERT INTO " + std::string(cRowCountDeltaTable) + " (TableName, Delta) VALUES ('" +
                             table + "', " + (AInsert ? "1" : "-1") + ")";
  if (AEngine == TCounterEngine::Firebird)
    return "CREATE TRIGGER " + name + " FOR " + table + " ACTIVE AFTER " + (AInsert ? "INSERT" : "DELETE") +
           " POSITION 0 AS BEGIN " + insert + "; END";
  return "CREATE TRIGGER " + name + " AFTER " + (AInsert ? "INSERT" : "DELETE") + " ON " + table + " FOR EACH ROW " +
         insert;
}

bool EnsureTriggers(TDataConnection_AbstractDB& AConnection, TCounterEngine AEngine, const TCountedTable& ATable,
                    bool& AMade) {
  bool all = true;
  for (const bool insert : {true, false}) {
    const std::string name = std::string(ATable.Trigger) + (insert ? "_CountAdd" : "_CountDel");
    all = EnsureObject(AConnection, AEngine, "trigger", name, TriggerStatement(AEngine, ATable, insert), &AMade) && all;
  }
  return all;
}

bool MarkerExists(TDataConnection_AbstractDB& AConnection, std::string_view ATable) {
  return !FirstRow(AConnection.CreateRecordSet(GenerationQuery(), false), TableParam(ATable)).empty();
}

// The table's rows less the sum of its deltas, both read in ATransaction's snapshot, written
// as a delta of its own: answers that difference (nothing written when it is 0). Every
// change the snapshot does not see has its delta (it committed after the snapshot began,
// so after the triggers existed), so the deltas then sum to the rows.
int64_t WriteDifference(TCounterTransaction& ATransaction, TCounterEngine AEngine, const std::string& ATable) {
  const int64_t rows = FirstRow(ATransaction.Statement("SELECT COUNT(*) FROM " + ATable, false)).at(0);
  const int64_t kept = FirstRow(ATransaction.Statement(DeltaSumQuery(AEngine), false), TableParam(ATable)).at(0);
  if (rows != kept) RunStatement(ATransaction.Statement(InsertDelta(rows - kept), true), TableParam(ATable));
  return rows - kept;
}

// The check of one seeded table (see CheckRowCounts); a table not seeded is left alone.
void CheckTable(TDataConnection_AbstractDB& AConnection, TCounterEngine AEngine, const std::string& ATable) {
  TCounterTransaction transaction(AConnection, AEngine, true);
  if (FirstRow(transaction.Statement(GenerationQuery(), false), TableParam(ATable)).empty()) return;
  const int64_t difference = WriteDifference(transaction, AEngine, ATable);
  transaction.Commit();
  if (difference != 0)
    Logger().Warn("The kept row count of " + ATable + " differed from its rows by " + std::to_string(difference) +
                  " (a change made without its triggers); it is counted now");
}

// The marker and the base delta of one table, in a new snapshot; a table with its marker is
// checked instead.
TRowCounterState Seed(TDataConnection_AbstractDB& AConnection, TCounterEngine AEngine, const TCountedTable& ATable) {
  const std::string table(ATable.Table);
  try {
    if (MarkerExists(AConnection, ATable.Table)) {
      try {
        CheckTable(AConnection, AEngine, table);
      } catch (const std::exception& e) {
        Logger().Warn(e, "The row count of " + table + " could not be checked against its rows");
      }
      return TRowCounterState::Present;
    }
    try {
      TCounterTransaction transaction(AConnection, AEngine, true);
      WriteDifference(transaction, AEngine, table);
      RunStatement(
          transaction.Statement(
              "INSERT INTO " + std::string(cRowCountSeedTable) + " (TableName, Generation) VALUES (:pTable, 0)", true),
          TableParam(table));
      transaction.Commit();
    } catch (const std::exception& e) {
      // Another server seeding at the same time wins on the marker.
      if (MarkerExists(AConnection, ATable.Table)) return TRowCounterState::Present;
      Logger().Warn(e, "The row count of " + table + " could not be seeded; its counts read the rows");
      return TRowCounterState::Failed;
    }
    Logger().Info("---- Seeded the row count of " + table);
    return TRowCounterState::Seeded;
  } catch (const std::exception& e) {
    Logger().Warn(e, "The row count of " + table + " could not be checked; its counts read the rows");
    return TRowCounterState::Failed;
  }
}

// ---------------------------------------------------------------------------------------
// Consolidation.

// The server reads in read-only transactions, which leave old record versions where they
// are: the deltas a consolidation deleted are collected by a read in a transaction that may
// write, once no transaction that began before the deletion is still running. Until then
// every count walks past them, so the sweeper reads again for a while (see
// RowCountsCollectDue).
void CollectFirebird(TDataConnection_AbstractDB& AConnection, std::string_view ATable) {
  TCounterTransaction collect(AConnection, TCounterEngine::Firebird, true);
  FirstRow(collect.Statement(DeltaSumQuery(TCounterEngine::Firebird), false), TableParam(ATable));
  collect.Commit();
}

// Firebird: a snapshot that sums the rows it sees, deletes them (rows committed after it
// began stay: it does not see them) and writes their sum. The marker's generation is raised
// first, so that two at once conflict on it and one gives up.
void ConsolidateFirebird(TDataConnection_AbstractDB& AConnection, std::string_view ATable) {
  TCounterTransaction transaction(AConnection, TCounterEngine::Firebird, true);
  const TSQLParams params = TableParam(ATable);
  if (RunStatement(transaction.Statement("UPDATE " + std::string(cRowCountSeedTable) +
                                             " SET Generation = Generation + 1 WHERE TableName = :pTable",
                                         true),
                   params) <= 0)
    return;  // not seeded: nothing to keep few
  const std::vector<int64_t> sum =
      FirstRow(transaction.Statement(DeltaSumQuery(TCounterEngine::Firebird), false), params);
  if (sum.at(1) <= 1) return;
  RunStatement(
      transaction.Statement("DELETE FROM " + std::string(cRowCountDeltaTable) + " WHERE TableName = :pTable", true),
      params);
  if (sum.at(0) != 0) RunStatement(transaction.Statement(InsertDelta(sum.at(0)), true), params);
  transaction.Commit();
  CollectFirebird(AConnection, ATable);
}

// MySQL and MariaDB: a DELETE reads the newest rows, not a snapshot's, so the rows are named
// by the keys a plain read saw (committed rows only; the uncommitted rows of writers are
// neither seen nor waited for, as long as the engine looks the keys up rather than scanning
// the table: one by one where the table is small) and what each DELETE removed is summed
// from its RETURNING.
// Read committed: no gap locks for the writers' inserts to wait on. The marker's row,
// locked first, makes two at once take turns.
void ConsolidateMySQL(TDataConnection_AbstractDB& AConnection, std::string_view ATable) {
  TCounterTransaction transaction(AConnection, TCounterEngine::MySQL, false);
  const TSQLParams params = TableParam(ATable);
  if (RunStatement(transaction.Statement("UPDATE " + std::string(cRowCountSeedTable) +
                                             " SET Generation = Generation + 1 WHERE TableName = :pTable",
                                         true),
                   params) <= 0)
    return;
  std::vector<int64_t> ids;
  {
    std::unique_ptr<TAnyDBRecordset> rs = transaction.Statement(
        "SELECT ID FROM " + std::string(cRowCountDeltaTable) + " WHERE TableName = :pTable", false);
    rs->Prepare();
    SetParamValues(*rs, params);
    rs->Open();
    for (; !rs->Eof(); rs->Next()) ids.push_back(ParseCount(*rs->Fields(0)));
    rs->Close();
  }
  if (ids.size() <= 1) return;
  int64_t sum = 0;
  const auto sumReturned = [&](std::unique_ptr<TAnyDBRecordset> ADelete, const TSQLParams& AParams) {
    ADelete->Prepare();
    SetParamValues(*ADelete, AParams);
    ADelete->Open();
    for (; !ADelete->Eof(); ADelete->Next()) sum += ParseCount(*ADelete->Fields(0));
    ADelete->Close();
  };
  if (ids.size() <= cConsolidateOneByOne) {
    // Each row by its key: the engine reads no other row (a scan of a small table would wait
    // for the rows writers have not committed yet).
    const std::string statement =
        "DELETE FROM " + std::string(cRowCountDeltaTable) + " WHERE ID = CAST(:pID AS SIGNED) RETURNING Delta";
    for (const int64_t id : ids) sumReturned(transaction.Statement(statement, false), {{"pID", std::to_string(id)}});
    ids.clear();
  }
  for (size_t start = 0; start < ids.size(); start += cConsolidateBatch) {
    std::string list;
    for (size_t i = start; i < ids.size() && i < start + cConsolidateBatch; ++i)
      list += (list.empty() ? "" : ", ") + std::to_string(ids[i]);
    // Many rows: the engine looks each one up by its key.
    sumReturned(
        transaction.Statement(
            "DELETE FROM " + std::string(cRowCountDeltaTable) + " WHERE ID IN (" + list + ") RETURNING Delta", false),
        {});
  }
  if (sum != 0) RunStatement(transaction.Statement(InsertDelta(sum), true), params);
  transaction.Commit();
}

std::atomic<bool> gConsolidationAsked{false};
std::atomic<size_t> gRowsAddedSinceConsolidation{0};
std::atomic<std::chrono::steady_clock::rep> gLastConsolidation{0};
std::atomic<std::chrono::steady_clock::rep> gLastCheck{0};
std::atomic<std::chrono::steady_clock::rep> gCollectUntil{0};

}  // namespace

std::span<const TCountedTable> CountedTables() { return cCountedTables; }

std::string_view CountedTableOfView(std::string_view AView) {
  for (const TCountedTable& t : cCountedTables)
    if (t.View == AView) return t.Table;
  return {};
}

std::string UnfilteredCountStatement(std::string_view AView) {
  return "SELECT COUNT(0) AS cnt FROM (SELECT 1 AS Counted FROM " + std::string(AView) + " ) C";
}

std::vector<TRowCounterState> SetUpRowCounters(TDataConnection_AbstractDB& AConnection) {
  std::vector<TRowCounterState> states;
  const TCounterEngine engine = EngineOf(AConnection);
  if (engine == TCounterEngine::None) return states;
  if (!EnsureTables(AConnection, engine)) {
    states.assign(std::size(cCountedTables), TRowCounterState::Failed);
    return states;
  }
  // Every table's triggers are made (and committed) before any table is seeded: a snapshot
  // that seeds must begin after the triggers of its table existed.
  std::vector<bool> triggers;
  bool made = false;
  for (const TCountedTable& table : cCountedTables)
    triggers.push_back(EnsureTriggers(AConnection, engine, table, made));
  // Firebird runs a statement prepared before a trigger existed without it: the statements
  // this process keeps prepared on its idle connections and attachments go with them. (The
  // start does this before any request; a connection in use meanwhile keeps its own.)
  if (made && engine == TCounterEngine::Firebird) {
    DataConnectionPool().Clear();
    DetachPooledAttachments();
  }
  for (size_t i = 0; i < std::size(cCountedTables); ++i)
    states.push_back(triggers[i] ? Seed(AConnection, engine, cCountedTables[i]) : TRowCounterState::Failed);
  // The counts of this store look again.
  {
    std::lock_guard lock(gMemoLock);
    Memo().erase(MemoKey(AConnection));
  }
  return states;
}

std::vector<TRowCounterState> SetUpStoreRowCounters(TDataSource_Abstract& ASource) {
  try {
    const std::unique_ptr<TDataConnection_Abstract> connection = ASource.CreateConnection();
    auto* database = dynamic_cast<TDataConnection_AbstractDB*>(connection.get());
    if (!database) return {};
    return SetUpRowCounters(*database);
  } catch (const std::exception& e) {
    Logger().Warn(e, "The store's row counts could not be set up; the counts read the rows");
  }
  return {};
}

bool ReadKeptRowCount(TDataConnection_AbstractDB& AConnection, std::string_view ATable, int64_t& ACount) noexcept {
  try {
    const TCounterEngine engine = EngineOf(AConnection);
    if (engine == TCounterEngine::None || !IsCountedTable(ATable)) return false;
    const void* key = MemoKey(AConnection);
    if (RecalledState(key, std::chrono::steady_clock::now()) == TCounterMemo::Missing) return false;
    const TSQLParams params = TableParam(ATable);
    for (int attempt = 0; attempt < cCountAttempts; ++attempt) {
      std::vector<int64_t> before, sum, after;
      try {
        before = FirstRow(AConnection.CreateRecordSet(GenerationQuery(), false), params);
        if (before.empty()) {
          // Not seeded, or seeded after this transaction began.
          Remember(key, TCounterMemo::Kept);
          return false;
        }
        sum = FirstRow(AConnection.CreateRecordSet(DeltaSumQuery(engine), false), params);
        after = FirstRow(AConnection.CreateRecordSet(GenerationQuery(), false), params);
      } catch (const std::exception&) {
        // The store has no counter (or it cannot be read): its counts read the rows.
        Remember(key, TCounterMemo::Missing);
        return false;
      }
      Remember(key, TCounterMemo::Kept);
      // A consolidation committed while the deltas were summed: they are read again.
      if (after.empty() || after[0] != before[0] || sum.size() < 2) continue;
      if (sum[0] < 0) return false;  // never a negative count
      ACount = sum[0];
      NoteRowCountDeltas(sum[1]);
      return true;
    }
  } catch (...) {
  }
  return false;
}

namespace {

// AJob for every counted table of a store that has the counter, on AConnection; a table's
// failure is added to AError and the others go on. A store without the counter, or an
// engine without one, is left alone (true).
bool OnCountedTables(TDataConnection_Abstract& AConnection, std::string& AError,
                     const std::function<void(TDataConnection_AbstractDB&, TCounterEngine, std::string_view)>& AJob) {
  auto* database = dynamic_cast<TDataConnection_AbstractDB*>(&AConnection);
  if (!database) return true;
  const TCounterEngine engine = EngineOf(*database);
  if (engine == TCounterEngine::None) return true;
  const void* key = MemoKey(*database);
  if (RecalledState(key, std::chrono::steady_clock::now()) == TCounterMemo::Missing) return true;
  try {
    if (!ObjectExists(*database, engine, "table", cRowCountSeedTable)) {
      Remember(key, TCounterMemo::Missing);
      return true;
    }
  } catch (const std::exception& e) {
    AError = e.what();
    return false;
  }
  bool done = true;
  for (const TCountedTable& table : cCountedTables) {
    try {
      AJob(*database, engine, table.Table);
    } catch (const std::exception& e) {
      AError += (AError.empty() ? "" : "; ") + std::string(table.Table) + ": " + e.what();
      done = false;
      // A connection the failure broke is not used for the other tables.
      if (database->IsBroken()) break;
    }
  }
  return done;
}

}  // namespace

bool ConsolidateRowCounts(TDataConnection_Abstract& AConnection, std::string& AError) {
  return OnCountedTables(AConnection, AError,
                         [](TDataConnection_AbstractDB& ADatabase, TCounterEngine AEngine, std::string_view ATable) {
                           if (AEngine == TCounterEngine::Firebird)
                             ConsolidateFirebird(ADatabase, ATable);
                           else
                             ConsolidateMySQL(ADatabase, ATable);
                         });
}

bool CheckRowCounts(TDataConnection_Abstract& AConnection, std::string& AError) {
  return OnCountedTables(AConnection, AError,
                         [](TDataConnection_AbstractDB& ADatabase, TCounterEngine AEngine, std::string_view ATable) {
                           CheckTable(ADatabase, AEngine, std::string(ATable));
                         });
}

bool CollectRowCounts(TDataConnection_Abstract& AConnection, std::string& AError) {
  // Only Firebird leaves what a consolidation deleted in place.
  auto* database = dynamic_cast<TDataConnection_AbstractDB*>(&AConnection);
  if (!database || EngineOf(*database) != TCounterEngine::Firebird) return true;
  return OnCountedTables(AConnection, AError,
                         [](TDataConnection_AbstractDB& ADatabase, TCounterEngine, std::string_view ATable) {
                           CollectFirebird(ADatabase, ATable);
                         });
}

bool RowCountsCollectDue(std::chrono::steady_clock::time_point ANow) noexcept {
  return ANow.time_since_epoch().count() < gCollectUntil.load(std::memory_order_relaxed);
}

bool RowCountsCheckDue(std::chrono::steady_clock::time_point ANow) noexcept {
  auto last = gLastCheck.load(std::memory_order_relaxed);
  if (last == 0) {
    // The first question starts the hour.
    gLastCheck.compare_exchange_strong(last, ANow.time_since_epoch().count(), std::memory_order_relaxed);
    return false;
  }
  return ANow - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last)) >=
         cRowCountsCheckInterval;
}

void RowCountsChecked(std::chrono::steady_clock::time_point ANow) noexcept {
  gLastCheck.store(ANow.time_since_epoch().count(), std::memory_order_relaxed);
}

void NoteRowCountDeltas(int64_t ARows) noexcept {
  if (ARows > cCountDeltasToConsolidate) gConsolidationAsked.store(true, std::memory_order_relaxed);
}

void NoteCountedRowsAdded(size_t ACount) noexcept {
  gRowsAddedSinceConsolidation.fetch_add(ACount, std::memory_order_relaxed);
}

bool RowCountsDue(std::chrono::steady_clock::time_point ANow) noexcept {
  if (gConsolidationAsked.load(std::memory_order_relaxed)) return true;
  if (gRowsAddedSinceConsolidation.load(std::memory_order_relaxed) < cStatisticsRowsAdded) return false;
  const auto last = gLastConsolidation.load(std::memory_order_relaxed);
  if (last == 0) return true;
  return ANow - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last)) >=
         cStatisticsMinInterval;
}

void RowCountsConsolidated(std::chrono::steady_clock::time_point ANow) noexcept {
  gConsolidationAsked.store(false, std::memory_order_relaxed);
  gRowsAddedSinceConsolidation.store(0, std::memory_order_relaxed);
  gLastConsolidation.store(ANow.time_since_epoch().count(), std::memory_order_relaxed);
  gCollectUntil.store((ANow + cRowCountsCollectFor).time_since_epoch().count(), std::memory_order_relaxed);
}

void ForgetMissingRowCounters() noexcept {
  try {
    std::lock_guard lock(gMemoLock);
    for (auto it = Memo().begin(); it != Memo().end();)
      it = it->second.State == TCounterMemo::Missing ? Memo().erase(it) : std::next(it);
  } catch (...) {
  }
}

bool StoreTableExists(TDataConnection_AbstractDB& AConnection, std::string_view ATable) {
  const TCounterEngine engine = EngineOf(AConnection);
  return engine != TCounterEngine::None && ObjectExists(AConnection, engine, "table", ATable);
}

}  // namespace quarn
