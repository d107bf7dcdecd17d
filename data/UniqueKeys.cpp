/*
 * Builds the index statements for the store's keys, has those keys set up and reported on, and
 * refreshes the index statistics of engines that need it. Schema work is delegated to
 * SetUpStoreSchemaPart, and the timing of statistics runs is kept by the shared StoreUpkeep
 * object, to which the last three functions simply forward. The two entry points that take a data
 * source open their own connection and log standard exceptions instead of passing them on.
 */
#include "data/UniqueKeys.h"

#include <memory>
#include <vector>

#include "base/CommonUtils.h"
#include "base/SystemExceptions.h"
#include "base/SystemLog.h"
#include "data/StoreUpkeep.h"

namespace quarn {

std::string StoreKeyStatement(const TStoreUniqueKey& AKey, bool AFirebird) {
  const std::string columns(AKey.Columns);
  std::string indexed;
  // A prefix length takes precedence over the engine-specific key expressions. With column NAME
  // and length 100, Firebird gets COMPUTED BY (RPAD(NAME, 100)) and the other engine gets
  // (NAME(100)).
  if (AKey.PrefixLength > 0) {
    const std::string length = IntToStr(static_cast<long long>(AKey.PrefixLength));
    indexed = AFirebird ? "COMPUTED BY (RPAD(" + columns + ", " + length + "))" : "(" + columns + "(" + length + "))";
  } else {
    const std::string_view expression = AFirebird ? AKey.FirebirdKey : AKey.MySQLKey;
    indexed = expression.empty() ? "(" + columns + ")" : std::string(expression);
  }
  // (A descending index is made on Firebird only: MariaDB walks the ascending one backward.)
  return std::string(AKey.Unique ? "CREATE UNIQUE " : "CREATE ") + (AKey.Descending && AFirebird ? "DESCENDING " : "") +
         "INDEX " + std::string(AKey.Name) + " ON " + std::string(AKey.Table) + " " + indexed;
}

bool AnswerRefusedDuplicate(ZEN_Result& AResult, std::string_view AKey, const std::string& AMessage) {
  // On false the result is left untouched, so a caller can try one key after another; the message
  // is replaced only when the refusal names this key.
  if (AResult.Success || !SameText(RefusedUniqueKey(AResult), std::string(AKey))) return false;
  AResult.SetError(AMessage);
  return true;
}

// An empty list can mean that there is no database or that the check threw, so it does not prove
// the keys are present.
std::vector<TUniqueKeyState> CheckStoreUniqueKeys(TDataSource_Abstract& ASource) {
  std::vector<TUniqueKeyState> states;
  try {
    const std::unique_ptr<TDataConnection_Abstract> connection = ASource.CreateConnection();
    auto* database = connection->Database();
    if (!database) return states;
    for (const TSchemaObjectState state : SetUpStoreSchemaPart(*database, TSchemaPart::UniqueKeys)) {
      switch (state) {
        case TSchemaObjectState::Present:
          states.push_back(TUniqueKeyState::Present);
          break;
        case TSchemaObjectState::Added:
          states.push_back(TUniqueKeyState::Added);
          break;
        case TSchemaObjectState::HeldBack:
          states.push_back(TUniqueKeyState::HeldBack);
          break;
        case TSchemaObjectState::Failed:
          states.push_back(TUniqueKeyState::Failed);
          break;
      }
    }
  } catch (const std::exception& e) {
    Logger().Error(e, "The store's unique indexes could not be checked");
  }
  return states;
}

// AError is written only when false is returned; having no database counts as success. Exceptions
// from the calls before the try block reach the caller.
bool RefreshIndexStatistics(TDataConnection_Abstract& AConnection, std::string& AError) {
  auto* database = AConnection.Database();
  if (!database) return true;
  const std::string query = database->StaleIndexStatisticsQuery();
  if (query.empty()) return true;  // the engine keeps its figures itself
  try {
    std::vector<std::string> names;
    std::unique_ptr<TAnyDBRecordset> rs = database->GetRecordSet(query, false);
    rs->Open();
    // All names are gathered and the recordset closed before the first statistics statement runs.
    // The first statement that throws ends the loop, leaving later names unprocessed.
    for (; !rs->Eof(); rs->Next()) names.push_back(rs->Fields(0)->AsString());
    rs->Close();
    for (const std::string& name : names) {
      std::unique_ptr<TAnyDBRecordset> statement =
          database->GetRecordSet(database->IndexStatisticsStatement(name), true);
      statement->Prepare();
      statement->Execute();
    }
    return true;
  } catch (const std::exception& e) {
    AError = e.what();
    return false;
  }
}

void RefreshStoreIndexStatistics(TDataSource_Abstract& ASource) {
  const auto started = std::chrono::steady_clock::now();
  try {
    const std::unique_ptr<TDataConnection_Abstract> connection = ASource.CreateConnection();
    std::string error;
    if (connection && !RefreshIndexStatistics(*connection, error))
      Logger().Warn("The store's index statistics could not be counted: " + error);
  } catch (const std::exception& e) {
    Logger().Warn(e, "The store's index statistics could not be counted");
  }
  // Reached after a logged failure too, and reports the time the run began, not when it ended.
  StoreUpkeep().IndexStatisticsCounted(started);
}

void NoteRowsAdded(size_t ACount) noexcept { StoreUpkeep().NoteRowsAdded(ACount); }

bool IndexStatisticsDue(std::chrono::steady_clock::time_point ANow) noexcept {
  return StoreUpkeep().IndexStatisticsDue(ANow);
}

void IndexStatisticsCounted(std::chrono::steady_clock::time_point ANow) noexcept {
  StoreUpkeep().IndexStatisticsCounted(ANow);
}

}  // namespace quarn
