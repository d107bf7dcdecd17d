#include "data/StoreUpkeep.h"

#include <string>

#include "base/SystemLog.h"
#include "data/ConnectionPool.h"
#include "data/RowCounts.h"
#include "data/UniqueKeys.h"

namespace quarn {

namespace {

TStoreUpkeep::TClock::time_point TimeOf(TStoreUpkeep::TClock::rep ACount) {
  return TStoreUpkeep::TClock::time_point(TStoreUpkeep::TClock::duration(ACount));
}

}  // namespace

TStoreUpkeep& StoreUpkeep() {
  static TStoreUpkeep upkeep;
  return upkeep;
}

void TStoreUpkeep::NoteRowsAdded(size_t ACount) noexcept {
  FRowsAddedSinceStatistics.fetch_add(ACount, std::memory_order_relaxed);
  FRowsAddedSinceConsolidation.fetch_add(ACount, std::memory_order_relaxed);
}

void TStoreUpkeep::NoteVolumeFull(TClock::time_point ANow) noexcept {
  FLastVolumeFull.store(ANow.time_since_epoch().count(), std::memory_order_relaxed);
}

bool TStoreUpkeep::PausedForFullVolume(TClock::time_point ANow) const noexcept {
  const auto last = FLastVolumeFull.load(std::memory_order_relaxed);
  return last != 0 && ANow - TimeOf(last) < cUpkeepPauseAfterFullVolume;
}

void TStoreUpkeep::NoteRowCountDeltas(int64_t ARows) noexcept {
  if (ARows > cCountDeltasToConsolidate) FConsolidationAsked.store(true, std::memory_order_relaxed);
}

bool TStoreUpkeep::IndexStatisticsDue(TClock::time_point ANow) const noexcept {
  const size_t added = FRowsAddedSinceStatistics.load(std::memory_order_relaxed);
  if (added == 0) return false;
  const auto last = FLastStatistics.load(std::memory_order_relaxed);
  if (last == 0) return added >= cStatisticsRowsAdded;
  const auto since = ANow - TimeOf(last);
  return since >= cStatisticsMaxInterval || (added >= cStatisticsRowsAdded && since >= cStatisticsMinInterval);
}

void TStoreUpkeep::IndexStatisticsCounted(TClock::time_point ANow) noexcept {
  FRowsAddedSinceStatistics.store(0, std::memory_order_relaxed);
  FLastStatistics.store(ANow.time_since_epoch().count(), std::memory_order_relaxed);
}

bool TStoreUpkeep::RowCountsDue(TClock::time_point ANow) const noexcept {
  if (FConsolidationAsked.load(std::memory_order_relaxed)) return true;
  if (FRowsAddedSinceConsolidation.load(std::memory_order_relaxed) < cStatisticsRowsAdded) return false;
  const auto last = FLastConsolidation.load(std::memory_order_relaxed);
  if (last == 0) return true;
  return ANow - TimeOf(last) >= cStatisticsMinInterval;
}

void TStoreUpkeep::RowCountsConsolidated(TClock::time_point ANow) noexcept {
  FConsolidationAsked.store(false, std::memory_order_relaxed);
  FRowsAddedSinceConsolidation.store(0, std::memory_order_relaxed);
  FLastConsolidation.store(ANow.time_since_epoch().count(), std::memory_order_relaxed);
  FCollectUntil.store((ANow + cRowCountsCollectFor).time_since_epoch().count(), std::memory_order_relaxed);
}

bool TStoreUpkeep::RowCountsCheckDue(TClock::time_point ANow) noexcept {
  auto last = FLastCheck.load(std::memory_order_relaxed);
  if (last == 0) {
    // The first question starts the hour.
    FLastCheck.compare_exchange_strong(last, ANow.time_since_epoch().count(), std::memory_order_relaxed);
    return false;
  }
  return ANow - TimeOf(last) >= cRowCountsCheckInterval;
}

void TStoreUpkeep::RowCountsChecked(TClock::time_point ANow) noexcept {
  FLastCheck.store(ANow.time_since_epoch().count(), std::memory_order_relaxed);
}

bool TStoreUpkeep::RowCountsCollectDue(TClock::time_point ANow) const noexcept {
  return ANow.time_since_epoch().count() < FCollectUntil.load(std::memory_order_relaxed);
}

void TStoreUpkeep::RunDue(TDataConnectionPool& APool, TClock::time_point ANow, bool AFull) {
  // Nothing that writes while the data volume is full: the schedules stay due.
  if (PausedForFullVolume(ANow)) return;
  // A count that summed many deltas asks for their consolidation at once.
  if (RowCountsDue(ANow))
    APool.OnIdleConnection([this](TDataConnection_Abstract& AConnection) {
      if (PausedForFullVolume(TClock::now())) return;
      RowCountsConsolidated(TClock::now());
      std::string error;
      if (!ConsolidateRowCounts(AConnection, error))
        Logger().Warn("The store's row counts could not be consolidated (they stay exact): " + error);
    });
  if (!AFull) return;
  if (IndexStatisticsDue(ANow))
    APool.OnIdleConnection([this](TDataConnection_Abstract& AConnection) {
      if (PausedForFullVolume(TClock::now())) return;
      IndexStatisticsCounted(TClock::now());
      std::string error;
      if (!RefreshIndexStatistics(AConnection, error))
        Logger().Warn("The store's index statistics could not be counted: " + error);
    });
  if (RowCountsCheckDue(ANow))
    APool.OnIdleConnection([this](TDataConnection_Abstract& AConnection) {
      if (PausedForFullVolume(TClock::now())) return;
      RowCountsChecked(TClock::now());
      std::string error;
      if (!CheckRowCounts(AConnection, error)) Logger().Warn("The store's row counts could not be checked: " + error);
    });
  if (RowCountsCollectDue(ANow))
    APool.OnIdleConnection([this](TDataConnection_Abstract& AConnection) {
      if (PausedForFullVolume(TClock::now())) return;
      std::string error;
      if (!CollectRowCounts(AConnection, error)) Logger().Warn("The store's row counts could not be read: " + error);
    });
}

}  // namespace quarn
