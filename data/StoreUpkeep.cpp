#include "data/StoreUpkeep.h"

#include <algorithm>
#include <memory>
#include <string>

#include "base/SystemLog.h"
#include "data/API_ObjectAdapters.h"
#include "data/API_Objects.h"
#include "data/ConnectionPool.h"
#include "data/RowCounts.h"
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

bool TStoreUpkeep::OrphanRowsDue() const noexcept { return !FOrphanRowsTaken.load(std::memory_order_relaxed); }

void TStoreUpkeep::OrphanRowsTaken() noexcept { FOrphanRowsTaken.store(true, std::memory_order_relaxed); }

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
  if (OrphanRowsDue())
    APool.OnIdleConnection([this](TDataConnection_Abstract& AConnection) {
      if (PausedForFullVolume(TClock::now()) || !OrphanRowsDue()) return;
      OrphanRowsTaken();
      std::string error;
      const int64_t removed = RemoveOrphanRows(AConnection, error);
      if (removed < 0)
        Logger().Warn("The rows that deletes left without their owner could not all be removed: " + error);
      else if (removed > 0)
        Logger().Info("---- Removed " + std::to_string(removed) + " rows that deletes had left without their owner");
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
  static const std::vector<TOwnedRowsRule> rules = {
      {&ZEN_ItemRevisionLink::Descriptor, "ParentItemRevisionGUID", {&ZEN_ItemRevision::Descriptor}},
      {&ZEN_ItemLink::Descriptor, "ParentItemGUID", {&ZEN_Item::Descriptor}},
      {&ZEN_ItemRevisionLinkParameter::Descriptor, "ItemRevisionLinkGUID", {&ZEN_ItemRevisionLink::Descriptor}},
      {&ZEN_ItemLinkParameter::Descriptor, "ItemLinkGUID", {&ZEN_ItemLink::Descriptor}},
      {&ZEN_ItemRevisionParameter::Descriptor, "ItemRevisionGUID", {&ZEN_ItemRevision::Descriptor}},
      {&ZEN_LifeCycleStateChange::Descriptor, "ItemRevisionGUID", {&ZEN_ItemRevision::Descriptor}},
      {&ZEN_DataFile::Descriptor, "OwnerGUID", {&ZEN_ItemRevision::Descriptor}},
      {&ZEN_DataFolder::Descriptor, "OwnerGUID", {&ZEN_ItemRevision::Descriptor}},
      {&ZEN_FolderParameter::Descriptor, "FolderGUID", {&ZEN_Folder::Descriptor}},
      {&ZEN_OperationParameter::Descriptor, "OperationGUID", {&ZEN_Operation::Descriptor}},
      // A pointer has the GUID of its object; the delete of an item link takes one with the
      // link's GUID too.
      {&ZEN_AcquisitionPointer::Descriptor,
       "GUID",
       {&ZEN_Item::Descriptor, &ZEN_ItemRevision::Descriptor, &ZEN_Folder::Descriptor, &ZEN_ItemLink::Descriptor}},
      {&ZEN_LifeCycleStage::Descriptor, "LifeCycleDefinitionGUID", {&ZEN_LifeCycleDefinition::Descriptor}},
      {&ZEN_LifeCycleState::Descriptor, "LifeCycleDefinitionGUID", {&ZEN_LifeCycleDefinition::Descriptor}},
      {&ZEN_LifeCycleStateTransition::Descriptor, "LifeCycleDefinitionGUID", {&ZEN_LifeCycleDefinition::Descriptor}},
      {&ZEN_RevisionNameLevel::Descriptor, "RevisionNamingSchemeGUID", {&ZEN_RevisionNamingScheme::Descriptor}},
      {&ZEN_ContentTypeLink::Descriptor,
       "ObjectGUID",
       {&ZEN_LifeCycleDefinition::Descriptor, &ZEN_RevisionNamingScheme::Descriptor}},
  };
  return rules;
}

namespace {

// The table a class's rows are written to ("" when none).
std::string TableOf(TZEN_Class AClass) {
  const TZEN_AdapterClass adapter = GetAdapterByClass(AClass);
  return adapter ? adapter->UpdateTableName() : std::string();
}

// The test that a row of ATable has lost its owner (see RemoveOrphanRows); "" when a table
// is unknown.
std::string OrphanTest(const TOwnedRowsRule& ARule, const std::string& ATable) {
  const std::string column = ATable + "." + std::string(ARule.Column);
  std::string test = column + " IS NOT NULL AND " + column + " <> ''";
  int n = 0;
  for (TZEN_Class (*owner)() : ARule.Owners) {
    const std::string table = TableOf(owner());
    if (table.empty()) return {};
    const std::string alias = "Owner" + std::to_string(n++);
    test += " AND NOT EXISTS(SELECT 0 FROM " + table + " " + alias + " WHERE " + alias + ".GUID IN (" + column +
            ", UPPER(" + column + "), LOWER(" + column + ")))";
  }
  return test;
}

// The statements of one kind run in upkeep transactions of their own.
class TOrphanTransaction {
 public:
  TOrphanTransaction(TDataConnection_AbstractDB& AConnection, bool ASnapshot)
      : FConnection(AConnection), FTransaction(AConnection.StartUpkeepTransaction(ASnapshot)) {}
  ~TOrphanTransaction() {
    if (FDone) return;
    try {
      FTransaction->RollBack();
    } catch (...) {
    }
  }
  TOrphanTransaction(const TOrphanTransaction&) = delete;
  TOrphanTransaction& operator=(const TOrphanTransaction&) = delete;
  std::unique_ptr<TAnyDBRecordset> Statement(const std::string& ASQL, bool AForUpdate) {
    return FConnection.CreateRecordSetIn(*FTransaction, ASQL, AForUpdate);
  }
  void Commit() {
    FDone = true;
    FTransaction->Commit();
  }

 private:
  TDataConnection_AbstractDB& FConnection;
  std::unique_ptr<TAnyDBTransaction> FTransaction;
  bool FDone = false;
};

// Rows deleted in one statement.
constexpr size_t cOrphanBatch = 100;

int64_t RemoveOrphansOf(TDataConnection_AbstractDB& AConnection, const TOwnedRowsRule& ARule) {
  const std::string table = TableOf(ARule.Rows());
  const std::string test = table.empty() ? std::string() : OrphanTest(ARule, table);
  if (test.empty()) return 0;
  std::vector<std::string> orphans;
  {
    TOrphanTransaction read(AConnection, true);
    std::unique_ptr<TAnyDBRecordset> rs = read.Statement("SELECT GUID FROM " + table + " WHERE " + test, false);
    rs->Open();
    for (; !rs->Eof() && orphans.size() < cOrphanRowsPerKind; rs->Next()) orphans.push_back(rs->Fields(0)->AsString());
    rs->Close();
    read.Commit();
  }
  int64_t removed = 0;
  for (size_t start = 0; start < orphans.size(); start += cOrphanBatch) {
    const size_t end = std::min(orphans.size(), start + cOrphanBatch);
    TSQLParams params;
    std::string markers;
    for (size_t i = start; i < end; ++i) {
      const std::string name = "pGUID" + std::to_string(i - start);
      markers += (markers.empty() ? ":" : ", :") + name;
      params.emplace_back(name, orphans[i]);
    }
    TOrphanTransaction write(AConnection, false);
    std::unique_ptr<TAnyDBRecordset> statement =
        write.Statement("DELETE FROM " + table + " WHERE GUID IN (" + markers + ") AND " + test, true);
    statement->Prepare();
    SetParamValues(*statement, params);
    statement->Execute();
    const int changed = statement->RecordCount();
    write.Commit();
    removed += std::max(changed, 0);
  }
  if (removed > 0)
    Logger().Info("---- Removed " + std::to_string(removed) + " rows of " + table + " whose owner was gone");
  return removed;
}

}  // namespace

int64_t RemoveOrphanRows(TDataConnection_Abstract& AConnection, std::string& AError) {
  auto* database = dynamic_cast<TDataConnection_AbstractDB*>(&AConnection);
  if (!database || !database->KeepsStoreSchema()) return 0;
  int64_t removed = 0;
  for (const TOwnedRowsRule& rule : OwnedRowsRules()) {
    try {
      removed += RemoveOrphansOf(*database, rule);
    } catch (const std::exception& e) {
      AError = std::string(rule.Rows()->ClassName()) + ": " + e.what();
      return -1;
    }
  }
  return removed;
}

}  // namespace quarn
