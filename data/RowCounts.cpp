#include "data/RowCounts.h"

#include <algorithm>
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
#include "base/VolumeFull.h"
#include "data/StoreUpkeep.h"
#include "data/StoreSchema.h"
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
// Below this many delta rows of a table, MySQL and MariaDB delete them one by one.
constexpr size_t cConsolidateOneByOne = 5000;
// How long a store found without the counter is taken as such before a count looks again.
constexpr std::chrono::seconds cMissingCounterRecheck{60};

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

std::string DeltaSumQuery(const TDataConnection_AbstractDB& AConnection) {
  return "SELECT CAST(COALESCE(SUM(Delta), 0) AS " + AConnection.WholeNumberCastType() + "), COUNT(*) FROM " +
         std::string(cRowCountDeltaTable) + " WHERE TableName = :pTable";
}

std::string InsertDelta(int64_t ADelta) {
  return "INSERT INTO " + std::string(cRowCountDeltaTable) + " (TableName, Delta) VALUES (:pTable, " +
         std::to_string(ADelta) + ")";
}

// ---------------------------------------------------------------------------------------
// The seeds (the tables and triggers are made with the store's schema, see StoreSchema.h).

bool MarkerExists(TDataConnection_AbstractDB& AConnection, std::string_view ATable) {
  return !FirstRow(AConnection.CreateRecordSet(GenerationQuery(), false), TableParam(ATable)).empty();
}

// The table's rows less the sum of its deltas, both read in ATransaction's snapshot, written
// as a delta of its own: answers that difference (nothing written when it is 0). Every
// change the snapshot does not see has its delta (it committed after the snapshot began,
// so after the triggers existed), so the deltas then sum to the rows.
int64_t WriteDifference(TUpkeepTransaction& ATransaction, const std::string& ATable) {
  const int64_t rows = FirstRow(ATransaction.Statement("SELECT COUNT(*) FROM " + ATable, false)).at(0);
  const int64_t kept = FirstRow(ATransaction.Statement(DeltaSumQuery(ATransaction.Connection()), false), TableParam(ATable)).at(0);
  if (rows != kept) RunStatement(ATransaction.Statement(InsertDelta(rows - kept), true), TableParam(ATable));
  return rows - kept;
}

// The check of one seeded table (see CheckRowCounts); a table not seeded is left alone.
void CheckTable(TDataConnection_AbstractDB& AConnection, const std::string& ATable) {
  TUpkeepTransaction transaction(AConnection, true);
  if (FirstRow(transaction.Statement(GenerationQuery(), false), TableParam(ATable)).empty()) return;
  const int64_t difference = WriteDifference(transaction, ATable);
  transaction.Commit();
  if (difference != 0)
    Logger().Warn("The kept row count of " + ATable + " differed from its rows by " + std::to_string(difference) +
                  " (a change made without its triggers); it is counted now");
}

}  // namespace

TRowCounterState SeedRowCount(TDataConnection_AbstractDB& AConnection, std::string_view ATable) {
  const std::string table(ATable);
  try {
    if (MarkerExists(AConnection, ATable)) {
      try {
        CheckTable(AConnection, table);
      } catch (const std::exception& e) {
        Logger().Warn(e, "The row count of " + table + " could not be checked against its rows");
      }
      return TRowCounterState::Present;
    }
    try {
      TUpkeepTransaction transaction(AConnection, true);
      WriteDifference(transaction, table);
      RunStatement(
          transaction.Statement(
              "INSERT INTO " + std::string(cRowCountSeedTable) + " (TableName, Generation) VALUES (:pTable, 0)", true),
          TableParam(table));
      transaction.Commit();
    } catch (const std::exception& e) {
      // Another server seeding at the same time wins on the marker.
      if (MarkerExists(AConnection, ATable)) return TRowCounterState::Present;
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

namespace {

// ---------------------------------------------------------------------------------------
// Consolidation.

// The server reads in read-only transactions, which leave old record versions where they
// are: the deltas a consolidation deleted are collected by a read in a transaction that may
// write, once no transaction that began before the deletion is still running. Until then
// every count walks past them, so the sweeper reads again for a while (see
// RowCountsCollectDue).
void CollectDeleted(TDataConnection_AbstractDB& AConnection, std::string_view ATable) {
  TUpkeepTransaction collect(AConnection, true);
  FirstRow(collect.Statement(DeltaSumQuery(AConnection), false), TableParam(ATable));
  collect.Commit();
}

// One delta row: its key and its change.
struct TDeltaRow {
  int64_t ID = 0;
  int64_t Delta = 0;
};

// The first ABatch delta rows of ATable in the order of their keys, as ATransaction sees
// them (committed rows only: the uncommitted rows of writers are neither seen nor waited for).
std::vector<TDeltaRow> FirstDeltaRows(TUpkeepTransaction& ATransaction, std::string_view ATable, size_t ABatch) {
  std::unique_ptr<TAnyDBRecordset> rs = ATransaction.Statement(
      ATransaction.Connection().GetOrderedRows(
          "SELECT ID, Delta FROM " + std::string(cRowCountDeltaTable) + " WHERE TableName = :pTable", "ID", 0,
          static_cast<int64_t>(ABatch)),
      false);
  rs->Prepare();
  SetParamValues(*rs, TableParam(ATable));
  rs->Open();
  std::vector<TDeltaRow> rows;
  for (; !rs->Eof(); rs->Next()) rows.push_back({ParseCount(*rs->Fields(0)), ParseCount(*rs->Fields(1))});
  rs->Close();
  return rows;
}

// The marker's generation raised in ATransaction, so that two folds at once take turns (or
// one gives up) and a count sees that a fold committed while it summed; false when the table
// is not seeded.
bool RaiseGeneration(TUpkeepTransaction& ATransaction, const TSQLParams& AParams) {
  return RunStatement(ATransaction.Statement("UPDATE " + std::string(cRowCountSeedTable) +
                                                 " SET Generation = Generation + 1 WHERE TableName = :pTable",
                                             true),
                      AParams) > 0;
}

// An engine whose DELETE in a snapshot deletes the rows the snapshot sees (Firebird): the
// rows after the first one read, up to the last one read, go in one DELETE by their keys'
// range (rows committed after the snapshot began stay: it does not see them), and their sum
// is added to the first. Answers the rows read.
size_t FoldBatchInSnapshot(TDataConnection_AbstractDB& AConnection, std::string_view ATable, size_t ABatch) {
  TUpkeepTransaction transaction(AConnection, true);
  const TSQLParams params = TableParam(ATable);
  if (!RaiseGeneration(transaction, params)) return 0;  // not seeded: nothing to keep few
  const std::vector<TDeltaRow> rows = FirstDeltaRows(transaction, ATable, ABatch);
  if (rows.size() <= 1) return rows.size();
  int64_t sum = 0;
  for (size_t i = 1; i < rows.size(); ++i) sum += rows[i].Delta;
  const int deleted = RunStatement(
      transaction.Statement("DELETE FROM " + std::string(cRowCountDeltaTable) + " WHERE TableName = :pTable AND ID > " +
                                std::to_string(rows.front().ID) + " AND ID <= " + std::to_string(rows.back().ID),
                            true),
      params);
  // The snapshot sees exactly the rows it read in that range: anything else is left as it was.
  if (deleted != static_cast<int>(rows.size() - 1))
    throw Exception("The fold of the row count of " + std::string(ATable) + " met rows it had not read");
  if (sum != 0)
    RunStatement(transaction.Statement("UPDATE " + std::string(cRowCountDeltaTable) + " SET Delta = Delta + " +
                                           std::to_string(sum) + " WHERE ID = " + std::to_string(rows.front().ID),
                                       true));
  transaction.Commit();
  return rows.size();
}

// An engine whose DELETE reads the newest rows, not a snapshot's (MySQL and MariaDB): the rows
// after the first one read are named by their keys (the engine looks each one up rather than
// scanning the table: one by one where the table is small, else a list at a time) and what
// each DELETE removed, summed from its RETURNING, is added to the first row. Read committed:
// no gap locks for the writers' inserts to wait on. Answers the rows read.
size_t FoldBatchByKeys(TDataConnection_AbstractDB& AConnection, std::string_view ATable, size_t ABatch) {
  TUpkeepTransaction transaction(AConnection, false);
  const TSQLParams params = TableParam(ATable);
  if (!RaiseGeneration(transaction, params)) return 0;
  const std::vector<TDeltaRow> rows = FirstDeltaRows(transaction, ATable, ABatch);
  if (rows.size() <= 1) return rows.size();
  int64_t sum = 0;
  const auto sumReturned = [&](std::unique_ptr<TAnyDBRecordset> ADelete, const TSQLParams& AParams) {
    ADelete->Prepare();
    SetParamValues(*ADelete, AParams);
    ADelete->Open();
    for (; !ADelete->Eof(); ADelete->Next()) sum += ParseCount(*ADelete->Fields(0));
    ADelete->Close();
  };
  if (rows.size() < cConsolidateOneByOne) {
    // Each row by its key: the engine reads no other row (a scan of a small table would wait
    // for the rows writers have not committed yet).
    const std::string statement =
        "DELETE FROM " + std::string(cRowCountDeltaTable) + " WHERE ID = CAST(:pID AS SIGNED) RETURNING Delta";
    for (size_t i = 1; i < rows.size(); ++i)
      sumReturned(transaction.Statement(statement, false), {{"pID", std::to_string(rows[i].ID)}});
  } else {
    for (size_t start = 1; start < rows.size(); start += cConsolidateBatch) {
      std::string list;
      for (size_t i = start; i < rows.size() && i < start + cConsolidateBatch; ++i)
        list += (list.empty() ? "" : ", ") + std::to_string(rows[i].ID);
      sumReturned(transaction.Statement("DELETE FROM " + std::string(cRowCountDeltaTable) + " WHERE ID IN (" + list +
                                            ") RETURNING Delta",
                                        false),
                  {});
    }
  }
  if (sum != 0)
    RunStatement(transaction.Statement("UPDATE " + std::string(cRowCountDeltaTable) + " SET Delta = Delta + " +
                                           std::to_string(sum) + " WHERE ID = " + std::to_string(rows.front().ID),
                                       true));
  transaction.Commit();
  return rows.size();
}

// The fold of one table: batches of its oldest deltas, each summed into the first of them in a
// transaction of its own (a count meanwhile reads fewer rows after each), until the table
// has one row or this turn folded cFoldRowsPerTurn; then, where deleted versions stay behind,
// a read that collects them. Rows left for the next turn ask for it.
void FoldRowCount(TDataConnection_AbstractDB& AConnection, std::string_view ATable, size_t ABatch) {
  if (ABatch == 0) ABatch = AConnection.DeletesInSnapshot() ? cFoldRowsPerTurn : cFoldBatch;
  ABatch = std::max<size_t>(ABatch, 2);
  size_t folded = 0, read = ABatch;
  while (read == ABatch && folded < cFoldRowsPerTurn) {
    read = AConnection.DeletesInSnapshot() ? FoldBatchInSnapshot(AConnection, ATable, ABatch)
                                           : FoldBatchByKeys(AConnection, ATable, ABatch);
    if (read > 1) folded += read - 1;
  }
  // Rows left: the next turn goes on.
  if (read == ABatch) StoreUpkeep().AskForConsolidation();
  if (folded > 0 && AConnection.KeepsDeletedVersions()) CollectDeleted(AConnection, ATable);
}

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
  const std::vector<TSchemaObjectState> done = SetUpStoreSchemaPart(AConnection, TSchemaPart::RowCounts);
  if (done.empty()) return states;
  // The seeds' states, in the order of CountedTables.
  for (const TCountedTable& table : cCountedTables) {
    TRowCounterState state = TRowCounterState::Failed;
    size_t i = 0;
    for (const TStoreSchemaObject& object : StoreSchemaObjects()) {
      if (object.Part != TSchemaPart::RowCounts) continue;
      if (object.Kind == TSchemaObjectKind::RowCountSeed && object.Name == table.Table && i < done.size()) {
        if (done[i] == TSchemaObjectState::Present) state = TRowCounterState::Present;
        if (done[i] == TSchemaObjectState::Added) state = TRowCounterState::Seeded;
      }
      ++i;
    }
    states.push_back(state);
  }
  return states;
}

void ForgetRowCounterState(TDataConnection_AbstractDB& AConnection) noexcept {
  try {
    std::lock_guard lock(gMemoLock);
    Memo().erase(MemoKey(AConnection));
  } catch (...) {
  }
}

std::vector<TRowCounterState> SetUpStoreRowCounters(TDataSource_Abstract& ASource) {
  try {
    const std::unique_ptr<TDataConnection_Abstract> connection = ASource.CreateConnection();
    auto* database = connection->Database();
    if (!database) return {};
    return SetUpRowCounters(*database);
  } catch (const std::exception& e) {
    Logger().Warn(e, "The store's row counts could not be set up; the counts read the rows");
  }
  return {};
}

bool ReadKeptRowCount(TDataConnection_AbstractDB& AConnection, std::string_view ATable, int64_t& ACount) noexcept {
  try {
    if (!AConnection.KeepsStoreSchema() || !IsCountedTable(ATable)) return false;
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
        sum = FirstRow(AConnection.CreateRecordSet(DeltaSumQuery(AConnection), false), params);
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
                     const std::function<void(TDataConnection_AbstractDB&, std::string_view)>& AJob) {
  auto* database = AConnection.Database();
  if (!database || !database->KeepsStoreSchema()) return true;
  const void* key = MemoKey(*database);
  if (RecalledState(key, std::chrono::steady_clock::now()) == TCounterMemo::Missing) return true;
  try {
    if (!StoreTableExists(*database, cRowCountSeedTable)) {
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
      AJob(*database, table.Table);
    } catch (const std::exception& e) {
      AError += (AError.empty() ? "" : "; ") + std::string(table.Table) + ": " + e.what();
      done = false;
      // A connection the failure broke is not used for the other tables.
      if (database->IsBroken()) break;
      // Nor is the store written to on a full volume (the job's transaction is rolled back
      // already): the upkeep waits until it has room again.
      if (ClientFailureMessage(e) == cDataVolumeFullMessage) {
        StoreUpkeep().NoteVolumeFull(std::chrono::steady_clock::now());
        break;
      }
    }
  }
  return done;
}

}  // namespace

bool ConsolidateRowCounts(TDataConnection_Abstract& AConnection, std::string& AError, size_t ABatch) {
  return OnCountedTables(AConnection, AError,
                         [ABatch](TDataConnection_AbstractDB& ADatabase, std::string_view ATable) {
                           FoldRowCount(ADatabase, ATable, ABatch);
                         });
}

bool CheckRowCounts(TDataConnection_Abstract& AConnection, std::string& AError) {
  return OnCountedTables(AConnection, AError,
                         [](TDataConnection_AbstractDB& ADatabase, std::string_view ATable) {
                           CheckTable(ADatabase, std::string(ATable));
                         });
}

bool CollectRowCounts(TDataConnection_Abstract& AConnection, std::string& AError) {
  // Only an engine that keeps deleted versions leaves what a consolidation deleted in place.
  auto* database = AConnection.Database();
  if (!database || !database->KeepsDeletedVersions()) return true;
  return OnCountedTables(AConnection, AError, [](TDataConnection_AbstractDB& ADatabase, std::string_view ATable) {
    CollectDeleted(ADatabase, ATable);
  });
}

bool RowCountsCollectDue(std::chrono::steady_clock::time_point ANow) noexcept {
  return StoreUpkeep().RowCountsCollectDue(ANow);
}

bool RowCountsCheckDue(std::chrono::steady_clock::time_point ANow) noexcept {
  return StoreUpkeep().RowCountsCheckDue(ANow);
}

void RowCountsChecked(std::chrono::steady_clock::time_point ANow) noexcept {
  StoreUpkeep().RowCountsChecked(ANow);
}

void NoteRowCountDeltas(int64_t ARows) noexcept { StoreUpkeep().NoteRowCountDeltas(ARows); }

bool RowCountsDue(std::chrono::steady_clock::time_point ANow) noexcept {
  return StoreUpkeep().RowCountsDue(ANow);
}

void RowCountsConsolidated(std::chrono::steady_clock::time_point ANow) noexcept {
  StoreUpkeep().RowCountsConsolidated(ANow);
}

void ForgetMissingRowCounters() noexcept {
  try {
    std::lock_guard lock(gMemoLock);
    for (auto it = Memo().begin(); it != Memo().end();)
      it = it->second.State == TCounterMemo::Missing ? Memo().erase(it) : std::next(it);
  } catch (...) {
  }
}

}  // namespace quarn
