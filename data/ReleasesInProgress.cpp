#include "data/ReleasesInProgress.h"

#include <memory>
#include <string>
#include <utility>

#include "base/SystemExceptions.h"
#include "base/SystemLog.h"
#include "data/RowCounts.h"

namespace quarn {

namespace {

enum class TRecordEngine { None, Firebird, MySQL };

TRecordEngine EngineOf(TDataConnection_Abstract& AConnection) {
  if (dynamic_cast<TDataConnection_Firebird*>(&AConnection)) return TRecordEngine::Firebird;
  if (dynamic_cast<TDataConnection_MySql*>(&AConnection)) return TRecordEngine::MySQL;
  return TRecordEngine::None;
}

std::string TableStatement(TRecordEngine AEngine) {
  const std::string table(cReleaseInProgressTable);
  if (AEngine == TRecordEngine::Firebird)
    return "CREATE TABLE " + table +
           " (PreUploadFolder VARCHAR(63) NOT NULL PRIMARY KEY, ItemRevisionGUID VARCHAR(36) NOT NULL, "
           "StartedAt TIMESTAMP NOT NULL)";
  return "CREATE TABLE " + table +
         " (PreUploadFolder VARCHAR(63) NOT NULL, ItemRevisionGUID VARCHAR(36) NOT NULL, StartedAt DATETIME NOT NULL, "
         "PRIMARY KEY (PreUploadFolder)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";
}

// The database's clock: Firebird's LOCALTIMESTAMP has no time zone on every version.
std::string NowOf(TRecordEngine AEngine) {
  return AEngine == TRecordEngine::Firebird ? "LOCALTIMESTAMP" : "CURRENT_TIMESTAMP";
}

std::string AgeOf(TRecordEngine AEngine) {
  return AEngine == TRecordEngine::Firebird ? "DATEDIFF(SECOND FROM StartedAt TO LOCALTIMESTAMP)"
                                            : "TIMESTAMPDIFF(SECOND, StartedAt, CURRENT_TIMESTAMP)";
}

// Runs one statement in a transaction of its own, committed on return; false with the
// database's failure text in AError (logged).
bool RunCommitted(TDataConnection_AbstractDB& AConnection, const std::string& ASQL, const TSQLParams& AParams,
                  std::string& AError) {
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
    Logger().Error(e, "The record of the releases in progress could not be written");
    AError = ClientFailureMessage(e);
    return false;
  }
}

}  // namespace

bool SetUpReleasesInProgress(TDataConnection_AbstractDB& AConnection) {
  const TRecordEngine engine = EngineOf(AConnection);
  if (engine == TRecordEngine::None) return false;
  try {
    if (StoreTableExists(AConnection, cReleaseInProgressTable)) return true;
    try {
      std::unique_ptr<TAnyDBRecordset> rs = AConnection.GetRecordSet(TableStatement(engine), true);
      rs->Prepare();
      rs->Execute();
    } catch (const std::exception& e) {
      // Another server on the same store may have made it meanwhile.
      if (StoreTableExists(AConnection, cReleaseInProgressTable)) return true;
      Logger().Warn(e, "The table " + std::string(cReleaseInProgressTable) +
                           " could not be made; the start's clean-up judges pre-upload areas by file times alone");
      return false;
    }
    Logger().Info("---- Added the table " + std::string(cReleaseInProgressTable) + " to the store");
    return true;
  } catch (const std::exception& e) {
    Logger().Warn(e, "The table " + std::string(cReleaseInProgressTable) +
                         " could not be checked; the start's clean-up judges pre-upload areas by file times alone");
    return false;
  }
}

bool SetUpReleasesInProgress(TDataSource_Abstract& ASource) {
  try {
    const std::unique_ptr<TDataConnection_Abstract> connection = ASource.CreateConnection();
    auto* database = dynamic_cast<TDataConnection_AbstractDB*>(connection.get());
    return database && SetUpReleasesInProgress(*database);
  } catch (const std::exception& e) {
    Logger().Warn(e, "The table " + std::string(cReleaseInProgressTable) +
                         " could not be checked; the start's clean-up judges pre-upload areas by file times alone");
  }
  return false;
}

bool RecordReleaseInProgress(TDataConnection_Abstract& AConnection, const std::string& AFolder,
                             const std::string& ARevisionGUID, std::string& AError) {
  const TRecordEngine engine = EngineOf(AConnection);
  if (engine == TRecordEngine::None) return true;
  auto& database = dynamic_cast<TDataConnection_AbstractDB&>(AConnection);
  const std::string insert = "INSERT INTO " + std::string(cReleaseInProgressTable) +
                             " (PreUploadFolder, ItemRevisionGUID, StartedAt) VALUES (:pFolder, :pGUID, " +
                             NowOf(engine) + ")";
  const TSQLParams params = {{"pFolder", AFolder}, {"pGUID", ARevisionGUID}};
  if (RunCommitted(database, insert, params, AError)) return true;
  // A store whose table the start could not make gets it now (or another release made it
  // meanwhile): the insert is tried once more where the table is there.
  const std::string first = AError;
  if (!SetUpReleasesInProgress(database)) return false;
  AError.clear();
  if (RunCommitted(database, insert, params, AError)) return true;
  if (AError.empty()) AError = first;
  return false;
}

bool ForgetReleaseInProgress(TDataConnection_Abstract& AConnection, const std::string& AFolder, std::string& AError) {
  const TRecordEngine engine = EngineOf(AConnection);
  if (engine == TRecordEngine::None) return true;
  return RunCommitted(dynamic_cast<TDataConnection_AbstractDB&>(AConnection),
                      "DELETE FROM " + std::string(cReleaseInProgressTable) + " WHERE PreUploadFolder = :pFolder",
                      {{"pFolder", AFolder}}, AError);
}

TReleaseRecords ReadReleasesInProgress(TDataConnection_Abstract& AConnection, std::vector<TReleaseInProgress>& ARecords,
                                       std::string& AError) {
  ARecords.clear();
  const TRecordEngine engine = EngineOf(AConnection);
  if (engine == TRecordEngine::None) return TReleaseRecords::NotKept;
  auto& database = dynamic_cast<TDataConnection_AbstractDB&>(AConnection);
  try {
    if (!StoreTableExists(database, cReleaseInProgressTable)) return TReleaseRecords::NotKept;
    std::unique_ptr<TAnyDBRecordset> rs =
        database.GetRecordSet("SELECT PreUploadFolder, ItemRevisionGUID, " + AgeOf(engine) + " FROM " +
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
