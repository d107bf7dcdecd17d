#include "data/ReleasesInProgress.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/SystemExceptions.h"
#include "base/SystemLog.h"
#include "data/DatabaseFailureLog.h"
#include "data/StoreSchema.h"

namespace quarn {

namespace {

// The data connection of an engine that keeps the record; null on other engines.
TDataConnection_AbstractDB* RecordingConnection(TDataConnection_Abstract& AConnection) {
  auto* database = AConnection.Database();
  return database && database->KeepsStoreSchema() ? database : nullptr;
}

// Runs one statement in a transaction of its own, committed on return; false with the
// database's failure text in AError (the caller logs what it gives up on).
bool RunCommitted(TDataConnection_AbstractDB& AConnection, const std::string& ASQL, const TSQLParams& AParams,
                  std::string& AError, TStoreFailure* AFailure = nullptr) {
  if (AConnection.IsInTransaction()) {
    AError = "The record of the release in progress needs a connection out of any transaction.";
    return false;
  }
  try {
    AConnection.StartTransaction();
    std::unique_ptr<TAnyDBRecordset> rs = AConnection.GetRecordSet(ASQL, true);
    rs->Prepare();
    SetParamValues(*rs, AParams);
    rs->Execute();
    AConnection.CommitTransaction();
    return true;
  } catch (const std::exception& e) {
    if (AConnection.IsInTransaction()) {
      try {
        AConnection.RollbackTransaction();
      } catch (...) {
      }
    }
    AError = ClientFailureMessage(e);
    if (AFailure) *AFailure = StoreFailureOf(e);
    return false;
  }
}

}  // namespace

bool SetUpReleasesInProgress(TDataConnection_AbstractDB& AConnection, std::string* AFailure) {
  const std::vector<TSchemaObjectState> states =
      SetUpStoreSchemaPart(AConnection, TSchemaPart::ReleasesInProgress, true, AFailure);
  return !states.empty() &&
         (states.front() == TSchemaObjectState::Present || states.front() == TSchemaObjectState::Added);
}

bool SetUpReleasesInProgress(TDataSource_Abstract& ASource) {
  try {
    const std::unique_ptr<TDataConnection_Abstract> connection = ASource.CreateConnection();
    auto* database = connection->Database();
    return database && SetUpReleasesInProgress(*database);
  } catch (const std::exception& e) {
    // While the database is gone this is said once an interval, as its other failures are.
    std::string note;
    const std::string where = "The table " + std::string(cReleaseInProgressTable) + " could not be checked";
    if (!StoreFailureOf(e).DatabaseGone() || DatabaseFailureLineDue(where, ExceptionMessage(e), note))
      Logger().Warn(e, where + "; the start's clean-up judges pre-upload areas by file times alone" + note);
  }
  return false;
}

bool RecordReleaseInProgress(TDataConnection_Abstract& AConnection, const std::string& AFolder,
                             const std::string& ARevisionGUID, std::string& AError, TStoreFailure* AFailure) {
  TDataConnection_AbstractDB* recording = RecordingConnection(AConnection);
  if (!recording) return true;
  TDataConnection_AbstractDB& database = *recording;
  const std::string insert = "INSERT INTO " + std::string(cReleaseInProgressTable) +
                             " (PreUploadFolder, ItemRevisionGUID, StartedAt) VALUES (:pFolder, :pGUID, " +
                             database.CurrentTimeValue() + ")";
  const TSQLParams params = {{"pFolder", AFolder}, {"pGUID", ARevisionGUID}};
  TStoreFailure failure;
  if (RunCommitted(database, insert, params, AError, &failure)) return true;
  // A store whose table the start could not make gets it now (or another release made it
  // meanwhile): the insert is tried once more where the table is there. A database that is
  // gone, or busy behind another session, has no table to make now, nor has a connection
  // whose link is lost. What the making meets is this release's failure, said in its words
  // below (the start's words speak of the start's clean-up).
  const std::string first = AError;
  std::string setUpFailure;
  if (!failure.DatabaseGone() && !failure.Is(TStoreFailureKind::Busy) && !database.IsBroken() &&
      SetUpReleasesInProgress(database, &setUpFailure)) {
    AError.clear();
    failure = {};
    if (RunCommitted(database, insert, params, AError, &failure)) return true;
    if (AError.empty()) AError = first;
  }
  if (AFailure) *AFailure = failure;
  // While the database is gone (its link lost, here too) this is said once an interval, as
  // its other failures are.
  const std::string where = "The record of the releases in progress could not be written";
  const bool gone = failure.DatabaseGone() || database.IsBroken();
  if (std::string note; !gone || DatabaseFailureLineDue(where, AError, note))
    Logger().Error(where + ": " + AError + (setUpFailure.empty() ? "" : "; " + setUpFailure) + note);
  return false;
}

bool ForgetReleaseInProgress(TDataConnection_Abstract& AConnection, const std::string& AFolder, std::string& AError) {
  TDataConnection_AbstractDB* database = RecordingConnection(AConnection);
  if (!database) return true;
  return RunCommitted(*database,
                      "DELETE FROM " + std::string(cReleaseInProgressTable) + " WHERE PreUploadFolder = :pFolder",
                      {{"pFolder", AFolder}}, AError);
}

namespace {

std::mutex gRecordsLeftLock;
std::set<std::string> gRecordsLeft;  // under gRecordsLeftLock
std::atomic<size_t> gRecordsLeftCount{0};

}  // namespace

void NoteReleaseRecordLeft(const std::string& AFolder) {
  std::lock_guard lock(gRecordsLeftLock);
  gRecordsLeft.insert(AFolder);
  gRecordsLeftCount.store(gRecordsLeft.size(), std::memory_order_relaxed);
}

size_t ReleaseRecordsLeft() noexcept { return gRecordsLeftCount.load(std::memory_order_relaxed); }

size_t ForgetReleaseRecordsLeft(TDataConnection_Abstract& AConnection) {
  if (ReleaseRecordsLeft() == 0) return 0;
  try {
    std::vector<std::string> folders;
    {
      std::lock_guard lock(gRecordsLeftLock);
      folders.assign(gRecordsLeft.begin(), gRecordsLeft.end());
    }
    for (const std::string& folder : folders) {
      std::string error;
      if (AConnection.IsInTransaction() || !ForgetReleaseInProgress(AConnection, folder, error)) break;
      {
        std::lock_guard lock(gRecordsLeftLock);
        gRecordsLeft.erase(folder);
        gRecordsLeftCount.store(gRecordsLeft.size(), std::memory_order_relaxed);
      }
      Logger().Info("Removed the record of the ended release of the pre-upload area " + LogSafeText(folder, 100) +
                    ", which the database did not let go when the release ended");
    }
  } catch (const std::exception& E) {
    Logger().Warn(E, "ForgetReleaseRecordsLeft");
  }
  return ReleaseRecordsLeft();
}

TReleaseRecords ReadReleasesInProgress(TDataConnection_Abstract& AConnection, std::vector<TReleaseInProgress>& ARecords,
                                       std::string& AError) {
  ARecords.clear();
  TDataConnection_AbstractDB* recording = RecordingConnection(AConnection);
  if (!recording) return TReleaseRecords::NotKept;
  TDataConnection_AbstractDB& database = *recording;
  try {
    if (!StoreTableExists(database, cReleaseInProgressTable)) return TReleaseRecords::NotKept;
    std::unique_ptr<TAnyDBRecordset> rs =
        database.GetRecordSet("SELECT PreUploadFolder, ItemRevisionGUID, " + database.SecondsSinceValue("StartedAt") + " FROM " +
                                  std::string(cReleaseInProgressTable),
                              false);
    rs->Prepare();
    rs->Open();
    for (; !rs->Eof(); rs->Next()) {
      TReleaseInProgress record;
      record.Folder = rs->Fields(0)->AsString();
      record.RevisionGUID = rs->Fields(1)->AsString();
      record.AgeSeconds = std::stoll(rs->Fields(2)->AsString());
      ARecords.push_back(std::move(record));
    }
    rs->Close();
    return TReleaseRecords::Read;
  } catch (const std::exception& e) {
    ARecords.clear();
    AError = ExceptionMessage(e);
    return TReleaseRecords::Unreadable;
  }
}

}  // namespace quarn
