// Row counts the store keeps, so that an unfiltered count of items, revisions or revision
// links costs the same in a store of a million rows as in one of a thousand.
//
// Neither engine keeps the number of rows of a table: COUNT(*) reads every row. So each
// counted table has two triggers that write a row of +1 (after an insert) or -1 (after a
// delete) into ZEN_RowCountDelta, in the transaction of the change: every transaction that
// sees a row change sees its delta, and a rollback takes both. The count of the table is the
// sum of its deltas, read in the caller's own transaction (its own uncommitted adds and
// deletes included, another's not), which is COUNT(*) in that transaction.
//
// The deltas start at a base written once per table (the seeding, at start, for a store
// made before the counter): a marker row in ZEN_RowCountSeed and a delta of COUNT(*) less the
// deltas already written, both read in one new snapshot that began after the triggers
// existed, so every change the snapshot missed committed later and has its delta. A count
// uses the deltas only where its transaction sees the table's marker; otherwise (a store not
// seeded, or seeded after the transaction began, or on an engine without the counter) it
// reads the rows as before. Nothing here ever answers a count it is not sure of.
//
// The deltas are folded into one row per table from time to time (the consolidation, by the
// connection pool's sweeper on an idle connection), so that a count reads a few rows: the
// oldest rows a batch at a time, each batch's sum added to its first row in a transaction of
// its own, so that a store loaded with a million rows at once is down to a few rows within
// the sweeper's next turns and a count meanwhile reads fewer after each batch (by an index
// of the table, the key and the change, which the count reads alone). Each batch raises the
// marker's Generation in its transaction: a count in a read-committed transaction reads the
// generation before and after it sums the deltas, and trusts the sum only when both agree,
// so that it never sees half of a batch.
//
// The start, and each process's sweeper once an hour, check every seeded table's kept count
// against its rows in one snapshot and write any difference as a delta (CheckRowCounts): a
// change that wrote no delta is counted from then on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "data/StoreSchema.h"
#include "data/zen_DataSource.h"

namespace quarn {

// The store's tables of the counter.
inline constexpr std::string_view cRowCountDeltaTable = "ZEN_RowCountDelta";
inline constexpr std::string_view cRowCountSeedTable = "ZEN_RowCountSeed";
// The index a count sums a table's deltas by and a consolidation reads them in order by: the
// table, the key and the change, so that both read the index alone (a store made before it keeps
// its earlier index by the table, which no statement needs any more).
inline constexpr std::string_view cRowCountDeltaIndex = "IX_RowCountDelta_TableID";

// One counted table: its name, the view its adapter reads (one row for each of its rows) and
// the start of its triggers' names ("<Trigger>_CountAdd", "<Trigger>_CountDel").
struct TCountedTable {
  std::string_view Table;
  std::string_view View;
  std::string_view Trigger;
};

// The tables behind the item, revision and revision-link counts.
std::span<const TCountedTable> CountedTables();
// The counted table an unfiltered count of AView reads; empty when AView is none of them.
std::string_view CountedTableOfView(std::string_view AView);
// The statement of a count of every row of AView: no condition, no join, no access filter.
// Only a count composed as exactly this (with no parameter) may be answered from the deltas.
std::string UnfilteredCountStatement(std::string_view AView);

// What the start found for the counter of one table.
enum class TRowCounterState { Present, Seeded, Failed };

// At start: makes what the store lacks of the counter (the tables, the index, the triggers),
// seeds every counted table without a marker and checks those with one (see
// CheckRowCounts). Engines the server does not make the schema of are left alone. Never
// raises: a failure is a warning in the log, and the counts of that table go on reading
// rows. Answers each table's state, in the order of CountedTables (empty when the store was
// not looked at).
std::vector<TRowCounterState> SetUpStoreRowCounters(TDataSource_Abstract& ASource);
// The same on AConnection, which must be out of any transaction: the row counts' part of
// the store's schema (SetUpStoreSchemaPart), its seeds' states.
std::vector<TRowCounterState> SetUpRowCounters(TDataConnection_AbstractDB& AConnection);
// The seed of one counted table (AConnection out of any transaction): the marker and the
// base delta in a new snapshot, which must begin after the table's triggers existed; a
// table with its marker is checked instead (see CheckRowCounts). Never raises: a failure
// is a warning in the log.
TRowCounterState SeedRowCount(TDataConnection_AbstractDB& AConnection, std::string_view ATable);
// The counts of AConnection's store look again whether it keeps the counter.
void ForgetRowCounterState(TDataConnection_AbstractDB& AConnection) noexcept;

// The number of rows of ATable (one of CountedTables) as AConnection's transaction (or, out
// of one, its next statement) sees them, from the deltas: true with ACount. False when the
// store keeps no count of it that this transaction can use; the caller then reads the rows.
// Raises nothing.
bool ReadKeptRowCount(TDataConnection_AbstractDB& AConnection, std::string_view ATable, int64_t& ACount) noexcept;

// The consolidation: every counted table's deltas summed into one row, its oldest rows a
// batch at a time, each batch's sum added to the first of its rows in a transaction of its
// own on AConnection (out of any transaction), so that a count reads fewer rows after each
// batch and no transaction holds more than a batch. A table keeps being folded until one row
// is left or about cFoldRowsPerTurn rows were folded this turn (the rest asks for the next
// turn). The uncommitted deltas of writers are neither folded nor waited for; a concurrent
// consolidation makes one of them give up, losing nothing. False with the reason in AError
// when a table could not be done; the caller logs it.
// ABatch: the rows of a batch; 0, the engine's own: cFoldBatch on MySQL and MariaDB, and on
// Firebird a turn's rows at once (batches of 10,000 there leave a count of the folded table
// at 60-70 ms after a million rows, against 0-2 ms for batches of a turn).
inline constexpr size_t cFoldBatch = 10000;
inline constexpr size_t cFoldRowsPerTurn = 250000;
bool ConsolidateRowCounts(TDataConnection_Abstract& AConnection, std::string& AError, size_t ABatch = 0);

// The check: for every seeded table, in one snapshot, the table's rows against its kept
// count, and a difference written as a delta of its own (a warning in the log). A row change
// that wrote no delta (a statement another process prepared before the triggers existed,
// which Firebird runs without them) is so counted at the next check. On AConnection, out of
// any transaction. False with the reason in AError when a table could not be checked.
bool CheckRowCounts(TDataConnection_Abstract& AConnection, std::string& AError);
// Whether a check is due at ANow: an hour after the last (the first, an hour after this
// process first asked; the start checks every seeded table).
bool RowCountsCheckDue(std::chrono::steady_clock::time_point ANow) noexcept;
// A check ran (or was tried) at ANow.
void RowCountsChecked(std::chrono::steady_clock::time_point ANow) noexcept;
inline constexpr std::chrono::seconds cRowCountsCheckInterval{3600};

// Firebird: a read of every counted table's deltas in a transaction that may write, which
// collects the record versions a consolidation deleted once no older transaction runs (the
// server's own reads are read-only and collect nothing). Nothing on other engines. False
// with the reason in AError when a table could not be read.
bool CollectRowCounts(TDataConnection_Abstract& AConnection, std::string& AError);
// Whether the sweeper reads for that at ANow: for cRowCountsCollectFor after this process's
// last consolidation.
bool RowCountsCollectDue(std::chrono::steady_clock::time_point ANow) noexcept;
inline constexpr std::chrono::seconds cRowCountsCollectFor{300};

// A count that summed more delta rows than this asks for a consolidation at once.
inline constexpr int64_t cCountDeltasToConsolidate = 1000;
// A count summed ARows delta rows.
void NoteRowCountDeltas(int64_t ARows) noexcept;
// Whether a consolidation is due at ANow: a count asked for one, or cStatisticsRowsAdded
// rows were added since the last (NoteRowsAdded) and it was at least a minute ago. These
// schedules are those of the process's sweeper (StoreUpkeep()).
bool RowCountsDue(std::chrono::steady_clock::time_point ANow) noexcept;
// A consolidation ran (or was tried) at ANow.
void RowCountsConsolidated(std::chrono::steady_clock::time_point ANow) noexcept;

// Forgets which stores were found without the counter, so that the next count looks again.
void ForgetMissingRowCounters() noexcept;

}  // namespace quarn
