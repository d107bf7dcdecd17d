#include "data/UniqueKeys.h"

#include <atomic>
#include <memory>
#include <vector>

#include "base/CommonUtils.h"
#include "base/SystemExceptions.h"
#include "base/SystemLog.h"
#include "data/RowCounts.h"

namespace quarn {

namespace {

constexpr TStoreUniqueKey cStoreUniqueKeys[] = {
    {cUniqueKey_FolderHRID, "ZEN_Folder", "ParentFolderGUID, HRID", "folders under one parent with one HRID"},
    {cUniqueKey_ItemHRID, "ZEN_Item", "HRID", "items with one HRID"},
    {cUniqueKey_RevisionId, "ZEN_ItemRevision", "ItemGUID, RevisionId", "revisions of one item with one revision ID"},
    {cUniqueKey_LifeCycleDefinitionHRID, "ZEN_LifeCycleDefinition", "HRID", "lifecycle definitions with one HRID"},
    {cUniqueKey_NamingSchemeHRID, "ZEN_RevisionNamingScheme", "HRID", "revision naming schemes with one HRID"},
    {cUniqueKey_ContentTypeHRID, "ZEN_ContentType", "HRID", "content types with one HRID"},
    {cUniqueKey_RevisionHRID, "ZEN_ItemRevision", "HRID", "item revisions with one HRID"},
    // The look-ups of a revision by its HRID (the release and the revision reads).
    {"IX_ItemRevision_HRID", "ZEN_ItemRevision", "HRID", "", false},
    // The data folders and files a release wrote for its revision.
    {"IX_DataFolder_Owner", "ZEN_DataFolder", "OwnerGUID", "", false},
    {"IX_DataFile_Owner", "ZEN_DataFile", "OwnerGUID", "", false},
    // The revisions by the value of one named parameter.
    {"IX_ItemRevParam_HRID", "ZEN_ItemRevisionParameter", "HRID", "", false},
    // The transitions out of a revision's state (a release's state change).
    {"IX_LCStateTransition_Before", "ZEN_LifeCycleStateTransition", "LifeCycleStateBeforeGUID", "", false},
    // The folders by their HRID alone (a folder read filtered on HRID without its parent).
    {"IX_Folder_HRID", "ZEN_Folder", "HRID", "", false},
    // The revisions by a parameter's value (its first cParameterValueKeyLength characters).
    {"IX_ItemRevParam_Value", "ZEN_ItemRevisionParameter", "ParameterValue", "", false, {}, {},
     cParameterValueKeyLength},
};

// The groups of duplicates logged for one index; the rest are only counted.
constexpr int cLoggedDuplicateGroups = 20;
// The bytes of one logged value.
constexpr size_t cLoggedValueBytes = 200;

enum class TSchemaEngine { None, Firebird, MySQL };

TSchemaEngine EngineOf(TDataConnection_AbstractDB& AConnection) {
  if (dynamic_cast<TDataConnection_Firebird*>(&AConnection)) return TSchemaEngine::Firebird;
  if (dynamic_cast<TDataConnection_MySql*>(&AConnection)) return TSchemaEngine::MySQL;
  return TSchemaEngine::None;
}

// The first number the statement reads.
int64_t ReadCount(TDataConnection_AbstractDB& AConnection, const std::string& ASQL) {
  std::unique_ptr<TAnyDBRecordset> rs = AConnection.GetRecordSet(ASQL, false);
  rs->Open();
  const int64_t count = rs->Eof() ? 0 : rs->Fields(0)->AsInteger();
  rs->Close();
  return count;
}

// Whether the store has an index of the key's name. The names are the constants above.
bool KeyExists(TDataConnection_AbstractDB& AConnection, TSchemaEngine AEngine, const TStoreUniqueKey& AKey) {
  if (AEngine == TSchemaEngine::Firebird)
    return ReadCount(AConnection, "SELECT COUNT(*) FROM RDB$INDICES WHERE RDB$INDEX_NAME = '" +
                                      UpperCase(std::string(AKey.Name)) + "'") > 0;
  return ReadCount(AConnection,
                   "SELECT COUNT(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND "
                   "LOWER(TABLE_NAME) = '" +
                       LowerCase(std::string(AKey.Table)) + "' AND LOWER(INDEX_NAME) = '" +
                       LowerCase(std::string(AKey.Name)) + "'") > 0;
}

std::vector<std::string> KeyColumns(const TStoreUniqueKey& AKey) {
  std::vector<std::string> columns;
  std::string rest(AKey.Columns);
  for (size_t comma; (comma = rest.find(',')) != std::string::npos; rest.erase(0, comma + 1))
    columns.push_back(Trim(rest.substr(0, comma)));
  columns.push_back(Trim(rest));
  return columns;
}

// The groups of rows that the index would refuse (the engine's own equality, as the index
// compares; rows with a null in the key are never refused). Answers how many groups there
// are and describes the first few in AGroups.
int64_t FindDuplicates(TDataConnection_AbstractDB& AConnection, const TStoreUniqueKey& AKey,
                       std::vector<std::string>& AGroups) {
  const std::vector<std::string> columns = KeyColumns(AKey);
  std::string notNull;
  for (const std::string& column : columns) notNull += (notNull.empty() ? "" : " AND ") + column + " IS NOT NULL";
  const std::string keys(AKey.Columns);
  std::unique_ptr<TAnyDBRecordset> rs =
      AConnection.GetRecordSet("SELECT " + keys + ", COUNT(*) FROM " + std::string(AKey.Table) + " WHERE " + notNull +
                                   " GROUP BY " + keys + " HAVING COUNT(*) > 1",
                               false);
  rs->Open();
  int64_t groups = 0;
  for (; !rs->Eof(); rs->Next()) {
    if (++groups > cLoggedDuplicateGroups) continue;
    std::string group;
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) group += ", ";
      group += columns[i] + " '" + LogSafeText(rs->Fields(static_cast<int>(i))->AsString(), cLoggedValueBytes) + "'";
    }
    group += ": " + IntToStr(static_cast<long long>(rs->Fields(static_cast<int>(columns.size()))->AsInteger())) +
             " rows";
    AGroups.push_back(group);
  }
  rs->Close();
  return groups;
}

TUniqueKeyState CheckKey(TDataConnection_AbstractDB& AConnection, TSchemaEngine AEngine,
                         const TStoreUniqueKey& AKey) {
  const std::string name(AKey.Name);
  try {
    if (KeyExists(AConnection, AEngine, AKey)) return TUniqueKeyState::Present;
    const std::string kind = AKey.Unique ? "unique index " : "index ";
    std::vector<std::string> groups;
    const int64_t found = AKey.Unique ? FindDuplicates(AConnection, AKey, groups) : 0;
    if (found > 0) {
      std::string list;
      for (const std::string& group : groups) list += (list.empty() ? " " : "; ") + group;
      if (found > static_cast<int64_t>(groups.size()))
        list += "; ... and " + IntToStr(static_cast<long long>(found - static_cast<int64_t>(groups.size()))) +
                " more";
      Logger().Error("The store holds " + std::string(AKey.Rows) + ": " + IntToStr(static_cast<long long>(found)) +
                     " such groups. They are kept as they are; until they are removed the unique index " + name +
                     " is not made and the rule is checked before each write only. The groups:" + list);
      return TUniqueKeyState::HeldBack;
    }
    std::string error;
    const std::string statement = StoreKeyStatement(AKey, AEngine == TSchemaEngine::Firebird);
    if (!AConnection.ExecuteStatement(statement, error)) {
      // Another server on the same store may have made it meanwhile.
      if (KeyExists(AConnection, AEngine, AKey)) return TUniqueKeyState::Present;
      Logger().Error("The " + kind + name + " could not be made: " + error);
      return TUniqueKeyState::Failed;
    }
    Logger().Info("---- Added the " + kind + name + " to the store");
    return TUniqueKeyState::Added;
  } catch (const std::exception& e) {
    Logger().Error(e, "The " + std::string(AKey.Unique ? "unique index " : "index ") + name + " could not be checked");
    return TUniqueKeyState::Failed;
  }
}

}  // namespace

std::span<const TStoreUniqueKey> StoreUniqueKeys() { return cStoreUniqueKeys; }

std::string StoreKeyStatement(const TStoreUniqueKey& AKey, bool AFirebird) {
  const std::string columns(AKey.Columns);
  std::string indexed;
  if (AKey.PrefixLength > 0) {
    const std::string length = IntToStr(static_cast<long long>(AKey.PrefixLength));
    indexed = AFirebird ? "COMPUTED BY (RPAD(" + columns + ", " + length + "))" : "(" + columns + "(" + length + "))";
  } else {
    const std::string_view expression = AFirebird ? AKey.FirebirdKey : AKey.MySQLKey;
    indexed = expression.empty() ? "(" + columns + ")" : std::string(expression);
  }
  return std::string(AKey.Unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") + std::string(AKey.Name) + " ON " +
         std::string(AKey.Table) + " " + indexed;
}

bool AnswerRefusedDuplicate(ZEN_Result& AResult, std::string_view AKey, const std::string& AMessage) {
  if (AResult.Success || !SameText(RefusedUniqueKey(AResult), std::string(AKey))) return false;
  AResult.SetError(AMessage);
  return true;
}

std::vector<TUniqueKeyState> CheckStoreUniqueKeys(TDataSource_Abstract& ASource) {
  std::vector<TUniqueKeyState> states;
  try {
    const std::unique_ptr<TDataConnection_Abstract> connection = ASource.CreateConnection();
    auto* database = dynamic_cast<TDataConnection_AbstractDB*>(connection.get());
    if (!database) return states;
    const TSchemaEngine engine = EngineOf(*database);
    if (engine == TSchemaEngine::None) return states;
    for (const TStoreUniqueKey& key : cStoreUniqueKeys) states.push_back(CheckKey(*database, engine, key));
  } catch (const std::exception& e) {
    Logger().Error(e, "The store's unique indexes could not be checked");
  }
  return states;
}

namespace {

std::atomic<size_t> gRowsAddedSinceCount{0};
// The steady clock's count at the last count of the figures; 0: never in this process.
std::atomic<std::chrono::steady_clock::rep> gLastCount{0};

// The catalogue's name of an index as a quoted identifier.
std::string QuotedIndexName(const std::string& AName) {
  std::string quoted = "\"";
  for (char c : AName) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

}  // namespace

bool RefreshIndexStatistics(TDataConnection_Abstract& AConnection, std::string& AError) {
  auto* database = dynamic_cast<TDataConnection_AbstractDB*>(&AConnection);
  if (!database || EngineOf(*database) != TSchemaEngine::Firebird) return true;
  try {
    std::vector<std::string> names;
    std::unique_ptr<TAnyDBRecordset> rs = database->GetRecordSet(
        "SELECT TRIM(RDB$INDEX_NAME) FROM RDB$INDICES WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0 AND "
        "COALESCE(RDB$INDEX_INACTIVE, 0) = 0",
        false);
    rs->Open();
    for (; !rs->Eof(); rs->Next()) names.push_back(rs->Fields(0)->AsString());
    rs->Close();
    for (const std::string& name : names) {
      std::unique_ptr<TAnyDBRecordset> statement =
          database->GetRecordSet("SET STATISTICS INDEX " + QuotedIndexName(name), true);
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
  IndexStatisticsCounted(started);
}

void NoteRowsAdded(size_t ACount) noexcept {
  gRowsAddedSinceCount.fetch_add(ACount, std::memory_order_relaxed);
  NoteCountedRowsAdded(ACount);
}

bool IndexStatisticsDue(std::chrono::steady_clock::time_point ANow) noexcept {
  const size_t added = gRowsAddedSinceCount.load(std::memory_order_relaxed);
  if (added == 0) return false;
  const auto last = gLastCount.load(std::memory_order_relaxed);
  if (last == 0) return added >= cStatisticsRowsAdded;
  const auto since = ANow - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last));
  return since >= cStatisticsMaxInterval || (added >= cStatisticsRowsAdded && since >= cStatisticsMinInterval);
}

void IndexStatisticsCounted(std::chrono::steady_clock::time_point ANow) noexcept {
  gRowsAddedSinceCount.store(0, std::memory_order_relaxed);
  gLastCount.store(ANow.time_since_epoch().count(), std::memory_order_relaxed);
}

}  // namespace quarn
