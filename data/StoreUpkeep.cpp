#include "data/StoreUpkeep.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "base/StoredFile.h"
#include "base/SystemExt.h"
#include "base/SystemLog.h"
#include "base/SystemUtilities.h"
#include "data/API_ObjectAdapters.h"
#include "data/API_Objects.h"
#include "data/ConnectionPool.h"
#include "data/ReleasesInProgress.h"
#include "data/RowCounts.h"
#include "data/RowHolds.h"
#include "data/UniqueKeys.h"
#include "data/zen_DataSource.h"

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
  FRowsAddedSinceHoldsCollected.fetch_add(ACount, std::memory_order_relaxed);
}

bool TStoreUpkeep::RowHoldsCollectDue(TClock::time_point ANow) const noexcept {
  if (FRowsAddedSinceHoldsCollected.load(std::memory_order_relaxed) < cStatisticsRowsAdded) return false;
  const auto last = FLastHoldsCollected.load(std::memory_order_relaxed);
  return last == 0 || ANow - TimeOf(last) >= cStatisticsMinInterval;
}

void TStoreUpkeep::RowHoldsCollected(TClock::time_point ANow) noexcept {
  FRowsAddedSinceHoldsCollected.store(0, std::memory_order_relaxed);
  FLastHoldsCollected.store(ANow.time_since_epoch().count(), std::memory_order_relaxed);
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

void TStoreUpkeep::AskForConsolidation() noexcept { FConsolidationAsked.store(true, std::memory_order_relaxed); }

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

bool TStoreUpkeep::OrphanRowsDue() const noexcept { return !FOrphanRowsTaken.load(std::memory_order_relaxed); }

void TStoreUpkeep::OrphanRowsTaken() noexcept { FOrphanRowsTaken.store(true, std::memory_order_relaxed); }

void TStoreUpkeep::KeepOrphanPositionIn(std::string APath, std::string AEarlierPath) {
  std::lock_guard<std::mutex> lock(FOrphanPositionLock);
  FOrphanPositionFile = std::move(APath);
  FEarlierPositionFile = std::move(AEarlierPath);
}

std::string UpkeepPositionFile(const std::string& ADataFolder) {
  return AddBackSlash(ADataFolder) + "Data/" + cUpkeepPositionFile;
}

std::string EarlierUpkeepPositionFile(const std::string& ADataFolder) {
  return AddBackSlash(ADataFolder) + cUpkeepPositionFile;
}

namespace {

// The text of the file APath; empty when there is none or it cannot be read.
std::string TextOfFile(const std::string& APath) {
  std::ifstream in(APath, std::ios::binary);
  std::string text;
  if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return text;
}

// The position kept in AText (empty: none, the pass begins at the first row) taken into
// APosition; a text that is no position is logged as such and leaves it alone.
void TakePositionText(const std::string& AText, const std::string& AFile, TOrphanPosition& APosition) {
  bool understood = AText.empty();
  try {
    understood = understood || ReadOrphanPosition(AText, APosition);
  } catch (const std::exception&) {
  }
  if (!understood) Logger().Warn("The upkeep's position in " + AFile + " was not understood: the pass begins again");
}

}  // namespace

TOrphanPosition TStoreUpkeep::OrphanPosition() const {
  std::lock_guard<std::mutex> lock(FOrphanPositionLock);
  return FOrphanPosition;
}

int64_t TStoreUpkeep::RunOrphanRowsTurn(TDataConnection_Abstract& AConnection, size_t ABatch, size_t AMaxRows) {
  // One turn at a time; a turn reads a bounded part and the next one goes on from there.
  bool idle = false;
  if (!FOrphanRowsRunning.compare_exchange_strong(idle, true)) return 0;
  struct TIdleAgain {
    std::atomic<bool>& Running;
    ~TIdleAgain() { Running.store(false); }
  } idleAgain{FOrphanRowsRunning};
  std::string file;
  TOrphanPosition position;
  {
    std::lock_guard<std::mutex> lock(FOrphanPositionLock);
    file = FOrphanPositionFile;
    // Where the last process stopped, read once.
    if (!FOrphanPositionRead && !file.empty()) {
      std::error_code ec;
      if (std::filesystem::exists(file, ec) || FEarlierPositionFile.empty()) {
        TakePositionText(TextOfFile(file), file, FOrphanPosition);
      } else {
        // Where an earlier version kept it: taken only when it goes from there.
        const std::string earlier = TextOfFile(FEarlierPositionFile);
        if (!earlier.empty() && std::filesystem::remove(FEarlierPositionFile, ec))
          TakePositionText(earlier, FEarlierPositionFile, FOrphanPosition);
      }
    }
    FOrphanPositionRead = true;
    position = FOrphanPosition;
    if (FOrphanPositionRefused) file.clear();
  }
  std::string error;
  const int64_t removed = RemoveOrphanRows(AConnection, position, ABatch, AMaxRows, error);
  {
    std::lock_guard<std::mutex> lock(FOrphanPositionLock);
    FOrphanPosition = position;
  }
  if (removed < 0) {
    // The next process tries again, from where the failed statement began.
    OrphanRowsTaken();
    Logger().Warn("The rows that deletes left without their owner could not all be removed: " + error);
  } else {
    FOrphanRowsRemoved += removed;
    if (position.Done()) {
      OrphanRowsTaken();
      if (FOrphanRowsRemoved > 0)
        Logger().Info("---- Removed " + std::to_string(FOrphanRowsRemoved) +
                      " rows that deletes had left without their owner");
    }
  }
  if (!file.empty()) {
    try {
      if (position.Done()) {
        std::error_code ec;
        std::filesystem::remove(file, ec);
      } else {
        // Replaced whole: a write cut short leaves the last turn's position as it was. The
        // folder of the store's files is made where it is missing (a store of another
        // engine), as the search index's and the uploads' folders beside it are.
        // Below the data folder, the folder and the file are reached without following a link.
        ForceDirectories(ExtractFileDir(file));
        ReplaceFileWhole(file, OrphanPositionText(position));
      }
    } catch (const EInOutError& E) {
      // The file unit logged what failed; the reason is the system's, not the volume's
      // sentence for a caller. Not tried again in this process: the next one goes on from
      // the last position kept.
      {
        std::lock_guard<std::mutex> lock(FOrphanPositionLock);
        FOrphanPositionRefused = true;
      }
      Logger().Warn("The upkeep's position could not be kept in " + file + " (" + std::strerror(E.ErrorCode) +
                    "): this process keeps it in memory, and a process started again goes on from the last one kept");
    } catch (const std::exception& E) {
      Logger().Warn(E, "The upkeep's position could not be kept in " + file);
    }
  }
  return removed;
}

void TStoreUpkeep::RunDue(TDataConnectionPool& APool, TClock::time_point ANow, bool AFull) {
  // Nothing that writes while the data volume is full: the schedules stay due.
  if (PausedForFullVolume(ANow)) return;
  // One task on the next idle connection: marked done when it starts (the schedule moves on
  // whatever it meets), said in the log when it fails; nothing while the volume is full.
  const auto onIdle = [&](void (TStoreUpkeep::*AMarkDone)(TClock::time_point),
                          bool (*ATask)(TDataConnection_Abstract&, std::string&), const char* AFailure) {
    APool.OnIdleConnection([this, AMarkDone, ATask, AFailure](TDataConnection_Abstract& AConnection) {
      if (PausedForFullVolume(TClock::now())) return;
      (this->*AMarkDone)(TClock::now());
      std::string error;
      if (!ATask(AConnection, error)) Logger().Warn(std::string(AFailure) + error);
    });
  };
  // A count that summed many deltas asks for their consolidation at once.
  if (RowCountsDue(ANow))
    onIdle(&TStoreUpkeep::RowCountsConsolidated,
           [](TDataConnection_Abstract& AConnection, std::string& AError) {
             return ConsolidateRowCounts(AConnection, AError);
           },
           "The store's row counts could not be consolidated (they stay exact): ");
  if (!AFull) return;
  // The records of releases that ended while the database did not answer, once a pass.
  if (ReleaseRecordsLeft() > 0)
    APool.OnIdleConnection([this](TDataConnection_Abstract& AConnection) {
      if (PausedForFullVolume(TClock::now())) return;
      ForgetReleaseRecordsLeft(AConnection);
    });
  if (IndexStatisticsDue(ANow))
    onIdle(&TStoreUpkeep::IndexStatisticsCounted, RefreshIndexStatistics,
           "The store's index statistics could not be counted: ");
  if (RowCountsCheckDue(ANow))
    onIdle(&TStoreUpkeep::RowCountsChecked, CheckRowCounts, "The store's row counts could not be checked: ");
  if (RowHoldsCollectDue(ANow))
    onIdle(&TStoreUpkeep::RowHoldsCollected, CollectRowHolds, "The store's tables of holds could not be read through: ");
  if (OrphanRowsDue())
    APool.OnIdleConnection([this](TDataConnection_Abstract& AConnection) {
      if (PausedForFullVolume(TClock::now()) || !OrphanRowsDue()) return;
      RunOrphanRowsTurn(AConnection, cOrphanScanBatch, cOrphanScanPerTurn);
    });
  if (RowCountsCollectDue(ANow))
    APool.OnIdleConnection([this](TDataConnection_Abstract& AConnection) {
      if (PausedForFullVolume(TClock::now())) return;
      std::string error;
      if (!CollectRowCounts(AConnection, error)) Logger().Warn("The store's row counts could not be read: " + error);
    });
}

// ---------------------------------------------------------------------------------------
// Rows without an owner.

std::span<const TOwnedRowsRule> OwnedRowsRules() {
  // The table of owners that adds check (OwnedRowClasses), in its order: the parent ends of
  // each class, which share one column (a link's child end may name a row of another store).
  static const std::vector<TOwnedRowsRule> rules = [] {
    std::vector<TOwnedRowsRule> r;
    for (const TOwnedRows& owned : OwnedRowClasses()) {
      TOwnedRowsRule rule{owned.Rows, {}, {}};
      for (const TRowOwner& owner : owned.Owners) {
        if (owner.End == TOwnerEnd::Child) continue;
        rule.Column = owner.Column;
        rule.Owners.push_back(owner.OwnerClass);
      }
      if (!rule.Owners.empty()) r.push_back(std::move(rule));
    }
    return r;
  }();
  return rules;
}

bool TOrphanPosition::Done() const { return Kind >= OwnedRowsRules().size(); }

namespace {

// The table a class's rows are written to ("" when none).
std::string TableOf(TZEN_Class AClass) {
  const TZEN_AdapterClass adapter = GetAdapterByClass(AClass);
  return adapter ? adapter->UpdateTableName() : std::string();
}

// The test that the row ARow of a kind has lost its owner (see RemoveOrphanRows); "" when a
// table is unknown. Each lookup is of an owner's key by a value of the row: the GUID as
// stored first, and only for a row whose owner is not found so, its upper- and lower-case
// forms (rows written before GUIDs were kept in one case).
std::string OrphanTest(const TOwnedRowsRule& ARule, const std::string& ARow) {
  const std::string column = ARow + "." + std::string(ARule.Column);
  std::string test = column + " IS NOT NULL AND " + column + " <> ''";
  int n = 0;
  for (TZEN_Class (*owner)() : ARule.Owners) {
    const std::string table = TableOf(owner());
    if (table.empty()) return {};
    for (const std::string& value : {column, "UPPER(" + column + ")", "LOWER(" + column + ")"}) {
      const std::string alias = "Owner" + std::to_string(n++);
      test += " AND NOT EXISTS(SELECT 0 FROM " + table + " " + alias + " WHERE " + alias + ".GUID = " + value + ")";
    }
  }
  return test;
}


// The statement that reads the next rows of a kind from a key on, each with whether its
// owner is gone.
std::string ScanStatement(TDataConnection_AbstractDB& AConnection, const std::string& ATable,
                          const std::string& ATest, bool AFromStart, size_t ABatch) {
  const std::string select = "SELECT R.GUID, CASE WHEN " + ATest + " THEN 1 ELSE 0 END AS Orphan FROM " + ATable +
                             " R" + (AFromStart ? std::string() : std::string(" WHERE R.GUID > :pAfter"));
  return AConnection.GetOrderedRows(select, "R.GUID", 0, static_cast<int64_t>(ABatch));
}

// One statement of a kind: reads up to ABatch rows after the position and deletes those whose
// owner is gone; the position moves to the last row read (to the next kind after the last
// row). Answers the rows deleted and adds the rows read to ARead.
int64_t RemoveOrphanBatch(TDataConnection_AbstractDB& AConnection, const TOwnedRowsRule& ARule,
                          TOrphanPosition& APosition, size_t ABatch, size_t& ARead) {
  const std::string table = TableOf(ARule.Rows());
  const std::string test = table.empty() ? std::string() : OrphanTest(ARule, "R");
  if (test.empty()) {
    ++APosition.Kind;
    APosition.After.clear();
    return 0;
  }
  std::vector<std::string> orphans;
  size_t read = 0;
  std::string last;
  {
    TUpkeepTransaction scan(AConnection, true);
    std::unique_ptr<TAnyDBRecordset> rs =
        scan.Statement(ScanStatement(AConnection, table, test, APosition.After.empty(), ABatch), false);
    if (!APosition.After.empty()) {
      rs->Prepare();
      SetParamValues(*rs, {{"pAfter", APosition.After}});
    }
    rs->Open();
    for (; !rs->Eof(); rs->Next()) {
      ++read;
      last = rs->Fields(0)->AsString();
      if (rs->Fields(1)->AsInteger() != 0) orphans.push_back(last);
    }
    rs->Close();
    scan.Commit();
  }
  ARead += read;
  int64_t removed = 0;
  if (!orphans.empty()) {
    TSQLParams params;
    std::string markers;
    for (size_t i = 0; i < orphans.size(); ++i) {
      const std::string name = "pGUID" + std::to_string(i);
      markers += (markers.empty() ? ":" : ", :") + name;
      params.emplace_back(name, orphans[i]);
    }
    // The test again, on the table's own name: a row whose owner came meanwhile stays.
    const std::string again = OrphanTest(ARule, table);
    TUpkeepTransaction write(AConnection, false);
    std::unique_ptr<TAnyDBRecordset> statement =
        write.Statement("DELETE FROM " + table + " WHERE GUID IN (" + markers + ") AND " + again, true);
    statement->Prepare();
    SetParamValues(*statement, params);
    statement->Execute();
    removed = std::max(statement->RecordCount(), 0);
    write.Commit();
  }
  if (read < ABatch) {
    ++APosition.Kind;
    APosition.After.clear();
  } else {
    APosition.After = last;
  }
  return removed;
}

}  // namespace

int64_t RemoveOrphanRows(TDataConnection_Abstract& AConnection, TOrphanPosition& APosition, size_t ABatch,
                         size_t AMaxRows, std::string& AError) {
  const std::span<const TOwnedRowsRule> rules = OwnedRowsRules();
  auto* database = AConnection.Database();
  if (!database || !database->KeepsStoreSchema()) {
    APosition.Kind = rules.size();
    return 0;
  }
  ABatch = std::max<size_t>(ABatch, 1);
  int64_t removed = 0;
  size_t read = 0;
  while (!APosition.Done() && (AMaxRows == 0 || read < AMaxRows)) {
    const TOwnedRowsRule& rule = rules[APosition.Kind];
    const size_t kind = APosition.Kind;
    try {
      const int64_t batch = RemoveOrphanBatch(*database, rule, APosition, ABatch, read);
      removed += batch;
      if (batch > 0)
        Logger().Info("---- Removed " + std::to_string(batch) + " rows of " + TableOf(rule.Rows()) +
                      " whose owner was gone");
    } catch (const std::exception& e) {
      APosition.Kind = kind;
      AError = std::string(rule.Rows()->ClassName()) + ": " + e.what();
      return -1;
    }
  }
  return removed;
}

std::string OrphanRowsScan(TDataConnection_Abstract& AConnection, const TOwnedRowsRule& ARule, bool AFromStart,
                           size_t ABatch) {
  auto* database = AConnection.Database();
  const std::string table = TableOf(ARule.Rows());
  const std::string test = table.empty() ? std::string() : OrphanTest(ARule, "R");
  if (!database || !database->KeepsStoreSchema() || test.empty()) return {};
  return ScanStatement(*database, table, test, AFromStart, ABatch);
}

int64_t RemoveOrphanRows(TDataConnection_Abstract& AConnection, std::string& AError) {
  TOrphanPosition position;
  return RemoveOrphanRows(AConnection, position, cOrphanScanBatch, 0, AError);
}

namespace {

constexpr std::string_view cPositionHeader = "quarn upkeep 1";
constexpr std::string_view cPositionOrphanRows = "orphan-rows";
// A key longer than this is no key of the store's.
constexpr size_t cPositionKeyLimit = 200;

}  // namespace

std::string OrphanPositionText(const TOrphanPosition& APosition) {
  const std::span<const TOwnedRowsRule> rules = OwnedRowsRules();
  const std::string table = APosition.Kind < rules.size() ? TableOf(rules[APosition.Kind].Rows()) : std::string();
  return std::string(cPositionHeader) + "\n" + std::string(cPositionOrphanRows) + "\n" + table + "\n" +
         APosition.After + "\n";
}

bool ReadOrphanPosition(std::string_view AText, TOrphanPosition& APosition) {
  std::vector<std::string_view> lines;
  while (!AText.empty()) {
    const size_t end = AText.find('\n');
    if (end == std::string_view::npos) return false;  // cut short
    lines.push_back(AText.substr(0, end));
    AText.remove_prefix(end + 1);
  }
  if (lines.size() != 4 || lines[0] != cPositionHeader || lines[1] != cPositionOrphanRows) return false;
  const std::string_view table = lines[2], after = lines[3];
  if (table.empty() || after.size() > cPositionKeyLimit) return false;
  for (const char c : after)
    if (static_cast<unsigned char>(c) < 0x20) return false;
  const std::span<const TOwnedRowsRule> rules = OwnedRowsRules();
  for (size_t kind = 0; kind < rules.size(); ++kind) {
    const std::string name = TableOf(rules[kind].Rows());
    if (!name.empty() && SameText(name, table)) {
      APosition.Kind = kind;
      APosition.After = std::string(after);
      return true;
    }
  }
  return false;
}

}  // namespace quarn
