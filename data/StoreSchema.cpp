#include "data/StoreSchema.h"

#include <iterator>
#include <memory>

#include "base/CommonUtils.h"
#include "base/SystemExceptions.h"
#include "base/SystemLog.h"
#include "data/ConnectionPool.h"
#include "data/DatabaseCallBound.h"
#include "data/ReleasesInProgress.h"
#include "data/RowCounts.h"
#include "data/RowHolds.h"
#include "data/UniqueKeys.h"
#include "data/UserOrganisations.h"

namespace quarn {

namespace {

constexpr TStoreSchemaObject Index(const TStoreUniqueKey& AKey, TSchemaPart APart = TSchemaPart::UniqueKeys,
                                   bool ANeeded = false) {
  return {APart, TSchemaObjectKind::Index, AKey.Name, nullptr, &AKey, nullptr, ANeeded};
}

constexpr TStoreSchemaObject Table(TSchemaPart APart, const TStoreTable& ATable, bool ANeeded) {
  return {APart, TSchemaObjectKind::Table, ATable.Name, &ATable, nullptr, nullptr, ANeeded};
}

constexpr TStoreSchemaObject Trigger(const TStoreTrigger& ATrigger) {
  return {TSchemaPart::RowCounts, TSchemaObjectKind::Trigger, ATrigger.Name, nullptr, nullptr, &ATrigger};
}

constexpr TStoreSchemaObject Seed(std::string_view ATable) {
  return {TSchemaPart::RowCounts, TSchemaObjectKind::RowCountSeed, ATable};
}

// The unique keys of the store's rules, then the plain indexes of its look-ups.
constexpr TStoreUniqueKey cKeys[] = {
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
    // The folders by their HRID alone (a folder read filtered on HRID without its parent),
    // and in the order of their HRID: the key after it makes the index's order that of a
    // page (see PageOrderText), so that the engine walks it instead of sorting the folders.
    {"IX_Folder_HRIDKey", "ZEN_Folder", "HRID, GUID", "", false},
    // The revisions by a parameter's value (its first cParameterValueKeyLength characters).
    {"IX_ItemRevParam_Value", "ZEN_ItemRevisionParameter", "ParameterValue", "", false, {}, {},
     cParameterValueKeyLength},
    // The pages of folders, items and revisions in the order down their HRIDs (the key after
    // a folder's, see PageOrderText), on an engine that walks the ascending ones up only.
    {"IX_Folder_HRIDKeyDesc", "ZEN_Folder", "HRID, GUID", "", false, {}, {}, 0, true},
    {"IX_Item_HRIDDesc", "ZEN_Item", "HRID", "", false, {}, {}, 0, true},
    {"IX_ItemRevision_HRIDDesc", "ZEN_ItemRevision", "HRID", "", false, {}, {}, 0, true},
};

// The row counts: the deltas, each one row's change of one table, and the seeds' markers.
constexpr TStoreColumn cDeltaColumns[] = {
    {"ID", TSchemaColumnType::Identity}, {"TableName", TSchemaColumnType::Text, 63},
    {"Delta", TSchemaColumnType::WholeNumber}};
constexpr TStoreTable cDeltaTable = {cRowCountDeltaTable, cDeltaColumns, "ID"};
constexpr TStoreUniqueKey cDeltaIndex = {cRowCountDeltaIndex, cRowCountDeltaTable, "TableName, ID, Delta", "", false};
constexpr TStoreColumn cSeedColumns[] = {{"TableName", TSchemaColumnType::Text, 63},
                                         {"Generation", TSchemaColumnType::WholeNumber, 0, "0"}};
constexpr TStoreTable cSeedTable = {cRowCountSeedTable, cSeedColumns, "TableName"};

// The triggers of each counted table (see CountedTables): a delta of +1 after an insert,
// of -1 after a delete.
constexpr TStoreTrigger cCountTriggers[] = {
    {"TR_Item_CountAdd", "ZEN_Item", true,
     "INSERT INTO ZEN_RowCountDelta (TableName, Delta) VALUES ('ZEN_Item', 1)"},
    {"TR_Item_CountDel", "ZEN_Item", false,
     "INSERT INTO ZEN_RowCountDelta (TableName, Delta) VALUES ('ZEN_Item', -1)"},
    {"TR_ItemRevision_CountAdd", "ZEN_ItemRevision", true,
     "INSERT INTO ZEN_RowCountDelta (TableName, Delta) VALUES ('ZEN_ItemRevision', 1)"},
    {"TR_ItemRevision_CountDel", "ZEN_ItemRevision", false,
     "INSERT INTO ZEN_RowCountDelta (TableName, Delta) VALUES ('ZEN_ItemRevision', -1)"},
    {"TR_ItemRevisionLink_CountAdd", "ZEN_ItemRevisionLink", true,
     "INSERT INTO ZEN_RowCountDelta (TableName, Delta) VALUES ('ZEN_ItemRevisionLink', 1)"},
    {"TR_ItemRevisionLink_CountDel", "ZEN_ItemRevisionLink", false,
     "INSERT INTO ZEN_RowCountDelta (TableName, Delta) VALUES ('ZEN_ItemRevisionLink', -1)"},
};

// The record of the releases in progress.
constexpr TStoreColumn cReleaseColumns[] = {{"PreUploadFolder", TSchemaColumnType::Text, 63},
                                            {"ItemRevisionGUID", TSchemaColumnType::Text, 36},
                                            {"StartedAt", TSchemaColumnType::Timestamp}};
constexpr TStoreTable cReleaseTable = {cReleaseInProgressTable, cReleaseColumns, "PreUploadFolder"};

// The claims of new objects' GUIDs.
constexpr TStoreColumn cClaimColumns[] = {{"GUID", TSchemaColumnType::Text, 36}};
constexpr TStoreTable cClaimTable = {cGUIDClaimTable, cClaimColumns, "GUID"};

// The record of users' organisations, and its look-up of an organisation's users.
constexpr TStoreColumn cUserOrganisationColumns[] = {{"UserGUID", TSchemaColumnType::Text, 36},
                                                     {"AccountGUID", TSchemaColumnType::Text, 36}};
constexpr TStoreTable cUserOrganisationTableDef = {cUserOrganisationTable, cUserOrganisationColumns, "UserGUID"};
constexpr TStoreUniqueKey cUserOrganisationKey = {cUserOrganisationIndex, cUserOrganisationTable, "AccountGUID", "",
                                                  false};

// The owners' tables of holds (see RowHolds.h).
constexpr TStoreColumn cRowHoldColumns[] = {{cRowHoldKeyColumn, TSchemaColumnType::Text, 36},
                                            {cRowHoldOwnerColumn, TSchemaColumnType::Text, 36}};
constexpr TStoreTable RowHoldTable(const TRowHoldTable& AHolds) {
  return {AHolds.Holds, cRowHoldColumns, cRowHoldKeyColumn, cRowHoldOwnerColumn, AHolds.Owner};
}
constexpr TStoreTable cRowHoldTableDefs[] = {
    RowHoldTable(cRowHoldTables[0]), RowHoldTable(cRowHoldTables[1]), RowHoldTable(cRowHoldTables[2]),
    RowHoldTable(cRowHoldTables[3]), RowHoldTable(cRowHoldTables[4]), RowHoldTable(cRowHoldTables[5]),
    RowHoldTable(cRowHoldTables[6]), RowHoldTable(cRowHoldTables[7]),
};
static_assert(std::size(cRowHoldTableDefs) == std::size(cRowHoldTables));

// The one table. Every trigger is made (and committed) before any table is seeded: a
// snapshot that seeds must begin after the triggers of its table existed.
constexpr TStoreSchemaObject cStoreSchema[] = {
    Index(cKeys[0]),
    Index(cKeys[1]),
    Index(cKeys[2]),
    Index(cKeys[3]),
    Index(cKeys[4]),
    Index(cKeys[5]),
    Index(cKeys[6]),
    Index(cKeys[7]),
    Index(cKeys[8]),
    Index(cKeys[9]),
    Index(cKeys[10]),
    Index(cKeys[11]),
    Index(cKeys[12]),
    Index(cKeys[13]),
    Index(cKeys[14]),
    Index(cKeys[15]),
    Index(cKeys[16]),
    Table(TSchemaPart::RowCounts, cDeltaTable, true),
    Index(cDeltaIndex, TSchemaPart::RowCounts, true),
    Table(TSchemaPart::RowCounts, cSeedTable, true),
    Trigger(cCountTriggers[0]),
    Trigger(cCountTriggers[1]),
    Trigger(cCountTriggers[2]),
    Trigger(cCountTriggers[3]),
    Trigger(cCountTriggers[4]),
    Trigger(cCountTriggers[5]),
    Seed("ZEN_Item"),
    Seed("ZEN_ItemRevision"),
    Seed("ZEN_ItemRevisionLink"),
    Table(TSchemaPart::ReleasesInProgress, cReleaseTable, false),
    Table(TSchemaPart::GUIDClaims, cClaimTable, false),
    Table(TSchemaPart::UserOrganisations, cUserOrganisationTableDef, true),
    Index(cUserOrganisationKey, TSchemaPart::UserOrganisations),
    Table(TSchemaPart::RowHolds, cRowHoldTableDefs[0], false),
    Table(TSchemaPart::RowHolds, cRowHoldTableDefs[1], false),
    Table(TSchemaPart::RowHolds, cRowHoldTableDefs[2], false),
    Table(TSchemaPart::RowHolds, cRowHoldTableDefs[3], false),
    Table(TSchemaPart::RowHolds, cRowHoldTableDefs[4], false),
    Table(TSchemaPart::RowHolds, cRowHoldTableDefs[5], false),
    Table(TSchemaPart::RowHolds, cRowHoldTableDefs[6], false),
    Table(TSchemaPart::RowHolds, cRowHoldTableDefs[7], false),
};

// The groups of duplicates logged for one index; the rest are only counted.
constexpr int cLoggedDuplicateGroups = 20;
// The bytes of one logged value.
constexpr size_t cLoggedValueBytes = 200;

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

// Logs the duplicates that keep a unique index from being made; answers whether there are any.
bool ReportDuplicates(TDataConnection_AbstractDB& AConnection, const TStoreUniqueKey& AKey) {
  std::vector<std::string> groups;
  const int64_t found = FindDuplicates(AConnection, AKey, groups);
  if (found == 0) return false;
  std::string list;
  for (const std::string& group : groups) list += (list.empty() ? " " : "; ") + group;
  if (found > static_cast<int64_t>(groups.size()))
    list += "; ... and " + IntToStr(static_cast<long long>(found - static_cast<int64_t>(groups.size()))) + " more";
  Logger().Error("The store holds " + std::string(AKey.Rows) + ": " + IntToStr(static_cast<long long>(found)) +
                 " such groups. They are kept as they are; until they are removed the unique index " +
                 std::string(AKey.Name) + " is not made and the rule is checked before each write only. The groups:" +
                 list);
  return true;
}

// The object as the log names it: "unique index UX_Item_HRID", "table ZEN_RowCountSeed".
std::string Described(const TStoreSchemaObject& AObject) {
  std::string kind;
  switch (AObject.Kind) {
    case TSchemaObjectKind::Table:
      kind = "table";
      break;
    case TSchemaObjectKind::Index:
      kind = AObject.Key->Unique ? "unique index" : "index";
      break;
    case TSchemaObjectKind::Trigger:
      kind = "trigger";
      break;
    case TSchemaObjectKind::RowCountSeed:
      kind = "row count of";
      break;
  }
  return kind + " " + std::string(AObject.Name);
}

// A failure to look at (AChecking) or to make the object, in its part's words; AError is
// the engine's text. Where ATold is given, the first failure is told there instead.
void LogFailure(const TStoreSchemaObject& AObject, bool AChecking, const std::string& AError,
                std::string* ATold = nullptr) {
  const std::string what = AChecking ? "checked" : "made";
  const std::string object = Described(AObject);
  if (ATold) {
    if (ATold->empty()) *ATold = "the " + object + " could not be " + what + ": " + AError;
    return;
  }
  switch (AObject.Part) {
    case TSchemaPart::UniqueKeys:
      // An index that only serves an order (not a unique key) leaves pages in that order read
      // by sorting until a later start makes it (another session may have held its table).
      if (AObject.Key && !AObject.Key->Unique)
        Logger().Warn("The " + object + " could not be " + what +
                      "; pages in its order are read by sorting until a later start makes it: " + AError);
      else
        Logger().Error("The " + object + " could not be " + what + ": " + AError);
      break;
    case TSchemaPart::RowCounts:
      Logger().Warn("The " + object + " of the store's row counts could not be " + what +
                    (AChecking ? ": " : "; the counts read the rows: ") + AError);
      break;
    case TSchemaPart::ReleasesInProgress:
      Logger().Warn("The " + object + " could not be " + what +
                    "; the start's clean-up judges pre-upload areas by file times alone: " + AError);
      break;
    case TSchemaPart::GUIDClaims:
      Logger().Error("The " + object + " could not be " + what +
                     "; until it is there two adds of one GUID sent by their clients are told apart by the checks before the write alone: " + AError);
      break;
    case TSchemaPart::UserOrganisations:
      Logger().Error("The " + object + " of users' organisations could not be " + what +
                     "; until it is there an administrator of one organisation reads and changes his own rows only: " +
                     AError);
      break;
    case TSchemaPart::RowHolds:
      Logger().Warn("The " + object + " of holds could not be " + what +
                    "; until it is there adds into one owner of its kind take turns: " + AError);
      break;
  }
}

std::string_view TableOf(const TStoreSchemaObject& AObject) {
  if (AObject.Key) return AObject.Key->Table;
  if (AObject.Trigger) return AObject.Trigger->Table;
  return {};
}

bool Exists(TDataConnection_AbstractDB& AConnection, const TStoreSchemaObject& AObject) {
  return AConnection.SchemaObjectExists(AObject.Kind, AObject.Name, TableOf(AObject));
}

std::string CreateStatement(TDataConnection_AbstractDB& AConnection, const TStoreSchemaObject& AObject) {
  if (AObject.Table) return AConnection.CreateTableStatement(*AObject.Table);
  if (AObject.Key) return AConnection.CreateIndexStatement(*AObject.Key);
  return AConnection.CreateTriggerStatement(*AObject.Trigger);
}

// Makes a table, an index or a trigger unless the store has it (as ACatalogue finds it).
TSchemaObjectState EnsureObject(TDataConnection_AbstractDB& AConnection, const TStoreSchemaObject& AObject,
                                TSchemaCatalogue& ACatalogue, std::string* AFailure) {
  try {
    if (ACatalogue.Exists(AObject.Kind, AObject.Name, TableOf(AObject))) return TSchemaObjectState::Present;
    if (AObject.Key && AObject.Key->Unique && ReportDuplicates(AConnection, *AObject.Key))
      return TSchemaObjectState::HeldBack;
    try {
      std::unique_ptr<TAnyDBRecordset> rs = AConnection.CreateRecordSet(CreateStatement(AConnection, AObject), true);
      rs->Prepare();
      rs->Execute();
    } catch (const std::exception& e) {
      // Another server on the same store may have made it meanwhile.
      if (Exists(AConnection, AObject)) return TSchemaObjectState::Present;
      LogFailure(AObject, false, ExceptionMessage(e), AFailure);
      return TSchemaObjectState::Failed;
    }
    Logger().Info("---- Added the " + Described(AObject) +
                  (AObject.Part == TSchemaPart::RowCounts ? " of the row counts" : "") + " to the store");
    return TSchemaObjectState::Added;
  } catch (const std::exception& e) {
    LogFailure(AObject, true, ExceptionMessage(e), AFailure);
    return TSchemaObjectState::Failed;
  }
}

TSchemaObjectState SeedState(TRowCounterState AState) {
  switch (AState) {
    case TRowCounterState::Present:
      return TSchemaObjectState::Present;
    case TRowCounterState::Seeded:
      return TSchemaObjectState::Added;
    case TRowCounterState::Failed:
      break;
  }
  return TSchemaObjectState::Failed;
}

// Whether the counted table ATable has its seed's marker (a failure to look answers false:
// the seed then looks again and says why).
bool Seeded(TDataConnection_AbstractDB& AConnection, std::string_view ATable) {
  try {
    std::unique_ptr<TAnyDBRecordset> rs = AConnection.CreateRecordSet(
        "SELECT COUNT(*) FROM " + std::string(cRowCountSeedTable) + " WHERE TableName = :pTable", false);
    rs->Prepare();
    SetParamValues(*rs, {{"pTable", std::string(ATable)}});
    rs->Open();
    const bool seeded = !rs->Eof() && rs->Fields(0)->AsInteger() > 0;
    rs->Close();
    return seeded;
  } catch (const std::exception&) {
    return false;
  }
}

bool IsThere(TSchemaObjectState AState) {
  return AState == TSchemaObjectState::Present || AState == TSchemaObjectState::Added;
}

}  // namespace

std::span<const TStoreSchemaObject> StoreSchemaObjects() { return cStoreSchema; }

std::span<const TStoreUniqueKey> StoreUniqueKeys() { return cKeys; }

std::vector<TSchemaObjectState> SetUpStoreSchemaPart(TDataConnection_AbstractDB& AConnection, TSchemaPart APart,
                                                     bool ACheckSeeded, std::string* AFailure) {
  TSchemaCatalogue catalogue(AConnection);
  return SetUpStoreSchemaPart(AConnection, APart, ACheckSeeded, catalogue, AFailure);
}

std::vector<TSchemaObjectState> SetUpStoreSchemaPart(TDataConnection_AbstractDB& AConnection, TSchemaPart APart,
                                                     bool ACheckSeeded, TSchemaCatalogue& ACatalogue,
                                                     std::string* AFailure) {
  std::vector<TSchemaObjectState> states;
  if (!AConnection.KeepsStoreSchema()) return states;
  std::vector<const TStoreSchemaObject*> done;
  bool missing = false;        // an object the rest of the part needs is not there
  bool triggersMade = false;   // a trigger was made by this start
  bool prepared = false;       // the statements kept prepared were let go
  for (const TStoreSchemaObject& object : cStoreSchema) {
    if (object.Part != APart) continue;
    TSchemaObjectState state = TSchemaObjectState::Failed;
    if (object.Part == TSchemaPart::RowHolds && !AConnection.KeepsRowHoldTables()) {
      // The engine holds rows in locks of their own.
      state = TSchemaObjectState::Present;
    } else if (object.Key && object.Key->Descending && AConnection.WalksIndexesBackward()) {
      // The engine walks the ascending index from its end.
      state = TSchemaObjectState::Present;
    } else if (missing) {
      // Not tried: what it needs is not there.
    } else if (object.Kind == TSchemaObjectKind::RowCountSeed) {
      // An engine may run a statement prepared before a trigger existed without it: the
      // statements this process keeps prepared on its idle connections and attachments go
      // with them. (The start does this before any request; a connection in use meanwhile
      // keeps its own.)
      if (triggersMade && !prepared) {
        DataConnectionPool().Clear();
        AConnection.LetIdleAttachmentsGo();
        prepared = true;
      }
      // A table is seeded once both its triggers are there.
      bool triggers = true;
      for (size_t i = 0; i < done.size(); ++i)
        if (done[i]->Trigger && done[i]->Trigger->Table == object.Name && !IsThere(states[i])) triggers = false;
      if (triggers) {
        if (!ACheckSeeded && Seeded(AConnection, object.Name))
          state = TSchemaObjectState::Present;
        else
          state = SeedState(SeedRowCount(AConnection, object.Name));
      }
    } else {
      state = EnsureObject(AConnection, object, ACatalogue, AFailure);
      if (object.Kind == TSchemaObjectKind::Trigger && state == TSchemaObjectState::Added) triggersMade = true;
    }
    if (object.Needed && !IsThere(state)) missing = true;
    states.push_back(state);
    done.push_back(&object);
  }
  if (APart == TSchemaPart::RowCounts) ForgetRowCounterState(AConnection);
  return states;
}

std::vector<TSchemaObjectState> SetUpStoreSchema(TDataSource_Abstract& ASource, bool ACheckSeeded) {
  const TLongCallScope setUp;
  // What a store made part-way lacks of its creation first: the objects of the table need
  // its tables. A failure is in the log; the table's objects are still looked at.
  if (auto* database = ASource.Database()) {
    ZEN_Result completed;
    database->CompleteStoreCreation(completed);
    if (!completed.Success) Logger().Error("The store's creation could not be completed: " + completed.Message);
  }
  return SetUpStoreSchemaParts(ASource, ACheckSeeded);
}

std::vector<TSchemaObjectState> SetUpStoreSchemaParts(TDataSource_Abstract& ASource, bool ACheckSeeded) {
  const TLongCallScope setUp;
  std::vector<TSchemaObjectState> states;
  try {
    const std::unique_ptr<TDataConnection_Abstract> connection = ASource.CreateConnection();
    auto* database = connection->Database();
    if (!database || !database->KeepsStoreSchema()) return states;
    // The catalogue is listed once for every part.
    TSchemaCatalogue catalogue(*database);
    for (const TSchemaPart part : {TSchemaPart::UniqueKeys, TSchemaPart::RowCounts, TSchemaPart::ReleasesInProgress,
                                     TSchemaPart::GUIDClaims, TSchemaPart::UserOrganisations, TSchemaPart::RowHolds}) {
      const std::vector<TSchemaObjectState> done = SetUpStoreSchemaPart(*database, part, ACheckSeeded, catalogue);
      states.insert(states.end(), done.begin(), done.end());
    }
  } catch (const std::exception& e) {
    Logger().Error(e, "The store's schema could not be checked");
  }
  return states;
}

std::vector<std::string> StoreSchemaObjectsMissing(const std::vector<TSchemaObjectState>& AStates) {
  std::vector<std::string> missing;
  for (size_t i = 0; i < std::size(cStoreSchema); ++i)
    if (i >= AStates.size() || !IsThere(AStates[i])) missing.push_back(Described(cStoreSchema[i]));
  return missing;
}

bool StoreTableExists(TDataConnection_AbstractDB& AConnection, std::string_view ATable) {
  return AConnection.KeepsStoreSchema() && AConnection.SchemaObjectExists(TSchemaObjectKind::Table, ATable, {});
}

}  // namespace quarn
