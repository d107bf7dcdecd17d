// The sweeper's jobs: the periodic upkeep of the store that the connection pool's sweeper
// does on an idle connection, and when each is due.
//
// - the engine's index statistics, counted again once rows were added (see
//   RefreshIndexStatistics and IndexStatisticsDue);
// - the kept row counts' deltas summed into one row per table (ConsolidateRowCounts): at once
//   when a count summed many of them, else once enough rows were added (RowCountsDue);
// - what a consolidation deleted collected for a while after it (CollectRowCounts);
// - the kept counts checked against the rows once an hour (CheckRowCounts).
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

namespace quarn {

class TDataConnectionPool;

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
  std::atomic<TClock::rep> FLastVolumeFull{0};
};

inline constexpr std::chrono::seconds cUpkeepPauseAfterFullVolume{30};

// The process's upkeep.
TStoreUpkeep& StoreUpkeep();

}  // namespace quarn
