// The sweeper's jobs: the periodic upkeep of the store that the connection pool's sweeper
// does on an idle connection, and when each is due.
//
// - the engine's index statistics, counted again once rows were added (see
//   RefreshIndexStatistics and IndexStatisticsDue);
// - the kept row counts' deltas summed into one row per table (ConsolidateRowCounts): at once
//   when a count summed many of them, else once enough rows were added (RowCountsDue);
// - what a consolidation deleted collected for a while after it (CollectRowCounts);
// - the kept counts checked against the rows once an hour (CheckRowCounts);
// - the old versions that ended holds of owners' rows leave in the tables of holds collected
//   once enough rows were added (CollectRowHolds, RowHoldsCollectDue);
// - the rows that deletes of earlier versions left without their owner removed, once a
//   process, soon after its start (RemoveOrphanRows, OrphanRowsDue), a bounded turn at a time;
//   where the last turn stopped is kept in a file of the store's own (KeepOrphanPositionIn), so
//   that a process started again goes on from there instead of from the first row.
// - the records of releases that ended while the database did not answer deleted, once a pass
//   while this process has any (ForgetReleaseRecordsLeft, ReleasesInProgress.h).
//
// While the data volume is full (and for cUpkeepPauseAfterFullVolume after the engine last
// said so) the sweeper runs none of them: each writes to the store (a read that collects
// deleted versions writes too), and a write the full volume refuses in the middle of the
// engine's collection has been seen to leave every later read of the counted tables waiting.
//
// One object holds what each schedule needs (the rows added since, the time of the last
// run): the process has one (StoreUpkeep), which the data layer's adds and counts report to
// and every pool's sweeper runs unless the pool was given another. Safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "data/zen_Objects.h"

namespace quarn {

class TDataConnectionPool;
class TDataConnection_Abstract;

// Where a pass over the rows without an owner stands: the kind (an index into
// OwnedRowsRules; their count when the pass is done) and the last key of that kind's table it
// read.
struct TOrphanPosition {
  size_t Kind = 0;
  std::string After;
  bool Done() const;
};

class TStoreUpkeep {
 public:
  using TClock = std::chrono::steady_clock;

  // Rows were added to the store (counted by the data layer's adds).
  void NoteRowsAdded(size_t ACount) noexcept;
  // A write to the store met a full data volume at ANow (the engine said so).
  void NoteVolumeFull(TClock::time_point ANow) noexcept;
  // Whether the upkeep pauses at ANow for a full volume (see above).
  bool PausedForFullVolume(TClock::time_point ANow) const noexcept;
  // A count summed ARows delta rows: more than cCountDeltasToConsolidate ask for a
  // consolidation at once.
  void NoteRowCountDeltas(int64_t ARows) noexcept;
  // A consolidation left rows for the next turn: it is due at once.
  void AskForConsolidation() noexcept;

  // See IndexStatisticsDue and IndexStatisticsCounted (UniqueKeys.h).
  bool IndexStatisticsDue(TClock::time_point ANow) const noexcept;
  void IndexStatisticsCounted(TClock::time_point ANow) noexcept;
  // See RowCountsDue and RowCountsConsolidated (RowCounts.h).
  bool RowCountsDue(TClock::time_point ANow) const noexcept;
  void RowCountsConsolidated(TClock::time_point ANow) noexcept;
  // See RowCountsCheckDue (the first question starts the hour) and RowCountsChecked.
  bool RowCountsCheckDue(TClock::time_point ANow) noexcept;
  void RowCountsChecked(TClock::time_point ANow) noexcept;
  // See RowCountsCollectDue.
  bool RowCountsCollectDue(TClock::time_point ANow) const noexcept;
  // Whether the tables of holds are due to be read through (CollectRowHolds): as many rows
  // were added since the last time as make the index statistics due, and it was at least
  // as long ago; RowHoldsCollected starts the count again.
  bool RowHoldsCollectDue(TClock::time_point ANow) const noexcept;
  void RowHoldsCollected(TClock::time_point ANow) noexcept;
  // Whether this process has yet to finish its pass over the rows without an owner (once a
  // process, begun at its first full pass with an idle connection and taken on, a bounded
  // part at a time, where the last part stopped); OrphanRowsTaken marks it done.
  bool OrphanRowsDue() const noexcept;
  void OrphanRowsTaken() noexcept;
  // Where the pass over the rows without an owner stands is kept in the file APath ("" keeps
  // it in this object only): read at this object's first turn (a file that cannot be read, or
  // that names a kind or table the pass does not have, is ignored and the pass begins at the
  // first row), replaced whole after each turn, and removed once the pass is done (the next
  // process begins a new pass). A position that cannot be kept (the folder refuses the file)
  // is logged once, with the system's reason, and kept in this object only from then on: the
  // next process goes on from the last one kept. AEarlierPath: where an earlier version kept
  // it; when APath holds none, a position there is taken once, and only when this process
  // may remove that file (one it may not remove would be read again by every process, and is
  // left alone). Set before the first turn.
  void KeepOrphanPositionIn(std::string APath, std::string AEarlierPath = {});
  // One turn of the pass on AConnection (see RemoveOrphanRows: statements of at most ABatch
  // rows, AMaxRows rows in all), from where the last turn stopped: the rows removed, or -1
  // (logged; the pass is given up in this process, and the next one goes on from where the
  // failed statement began). Another turn at work meanwhile: 0, and nothing done.
  int64_t RunOrphanRowsTurn(TDataConnection_Abstract& AConnection, size_t ABatch, size_t AMaxRows);
  // Where the next turn begins (the position kept in the file once a turn read it).
  TOrphanPosition OrphanPosition() const;

  // One pass of the sweeper at ANow: each job that is due, on an idle connection of APool
  // taken for the while (a job finds none idle: the next pass looks again). AFull: the pass
  // of every few seconds; the others only run a consolidation a count asked for.
  void RunDue(TDataConnectionPool& APool, TClock::time_point ANow, bool AFull);

 private:
  // The steady clock's counts; 0: never in this process.
  std::atomic<size_t> FRowsAddedSinceStatistics{0};
  std::atomic<TClock::rep> FLastStatistics{0};
  std::atomic<bool> FConsolidationAsked{false};
  std::atomic<size_t> FRowsAddedSinceConsolidation{0};
  std::atomic<TClock::rep> FLastConsolidation{0};
  std::atomic<TClock::rep> FLastCheck{0};
  std::atomic<TClock::rep> FCollectUntil{0};
  std::atomic<size_t> FRowsAddedSinceHoldsCollected{0};
  std::atomic<TClock::rep> FLastHoldsCollected{0};
  std::atomic<TClock::rep> FLastVolumeFull{0};
  std::atomic<bool> FOrphanRowsTaken{false};
  // Where the pass over the rows without an owner goes on, and what it removed so far (only
  // the sweeper's job touches them, on one connection at a time).
  std::atomic<bool> FOrphanRowsRunning{false};
  TOrphanPosition FOrphanPosition;
  int64_t FOrphanRowsRemoved = 0;
  // The file of the position (and where an earlier version kept it), whether this object
  // read it yet, and whether it was given up (a write of it failed).
  mutable std::mutex FOrphanPositionLock;
  std::string FOrphanPositionFile;
  std::string FEarlierPositionFile;
  bool FOrphanPositionRead = false;
  bool FOrphanPositionRefused = false;
};

inline constexpr std::chrono::seconds cUpkeepPauseAfterFullVolume{30};
// The name of the file of the upkeep's position. It lies in the folder of the store's own
// files ("Data" in the server's data folder), which the server's account owns: the data
// folder itself may belong to the launcher, and the web server's child, which runs as
// another account, only passes through it. Earlier versions kept it in the data folder.
inline constexpr const char* cUpkeepPositionFile = "quarn-upkeep";
std::string UpkeepPositionFile(const std::string& ADataFolder);
std::string EarlierUpkeepPositionFile(const std::string& ADataFolder);

// The process's upkeep.
TStoreUpkeep& StoreUpkeep();

// ---------------------------------------------------------------------------------------
// Rows without an owner. Every row of the classes below belongs to an owner, whose delete
// takes it along; earlier versions of the server left some behind when a caller's reads could
// no longer see them (the owner was deleted first), and left the parameters of links always.
// Such a row is read by no caller but the local one of access control "None", and its owner
// never comes back (a GUID is never given twice). Only owners that are always in this store
// count: a link's parent end (its child end may name a revision or item of another store),
// the object an acquisition pointer or a content-type link has, a parameter's or a part's
// owner. The store's objects with access lists of their own (folders, items, revisions,
// component records) are never removed here.

// One kind of owned row: its class, the column naming its owner, and the classes the owner may
// be of (one of them holds it).
struct TOwnedRowsRule {
  TZEN_Class (*Rows)();
  std::string_view Column;
  std::vector<TZEN_Class (*)()> Owners;
};
// The kinds, each before the kinds whose owners it holds (a link before its parameters).
std::span<const TOwnedRowsRule> OwnedRowsRules();

// The rows of one table one statement of the pass reads (by the key's index, from the last
// key read on), and the most one sweeper's turn reads in all before it leaves the rest to the
// next turn.
inline constexpr size_t cOrphanScanBatch = 1000;
inline constexpr size_t cOrphanScanPerTurn = 50000;

// Removes, from APosition on, the rows of every kind whose owner column names no row of the
// owner's classes (the GUID as stored; an owner column written in another letter case than
// its owner's GUID counts as naming it); an empty owner column is left alone. Each statement
// reads at most ABatch rows of one table in the order of its key, from the position on, each
// with whether its owner is gone (every test a lookup of the owner's key), in a transaction
// of the upkeep's own; the rows found go in one statement in a transaction of its own,
// tested again as they are deleted (a row whose owner is there by then stays). Stops once
// AMaxRows rows were read (0: at the end of the pass) and leaves APosition where it stopped.
// Answers how many rows went, or -1 with AError (what went before the failure stays gone;
// APosition is where the failed statement began). Engines whose schema the server does not
// make are left alone (0, and the pass is done).
int64_t RemoveOrphanRows(TDataConnection_Abstract& AConnection, TOrphanPosition& APosition, size_t ABatch,
                         size_t AMaxRows, std::string& AError);
// The statement of the pass that reads ABatch rows of the rule's kind in the order of the key,
// from the key :pAfter on (from the first row with AFromStart), each with whether its owner
// is gone; "" for a connection that keeps no schema or a kind without a table.
std::string OrphanRowsScan(TDataConnection_Abstract& AConnection, const TOwnedRowsRule& ARule, bool AFromStart,
                           size_t ABatch);
// The whole pass at once.
int64_t RemoveOrphanRows(TDataConnection_Abstract& AConnection, std::string& AError);

// The kept form of a position: a first line "quarn upkeep 1", then "orphan-rows", the table
// of the kind and the last key read, a line each. ReadOrphanPosition answers false (and
// leaves APosition alone) for a text that is not of that form or names a table no kind has.
std::string OrphanPositionText(const TOrphanPosition& APosition);
bool ReadOrphanPosition(std::string_view AText, TOrphanPosition& APosition);

}  // namespace quarn
