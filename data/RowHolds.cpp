#include "data/RowHolds.h"

#include <memory>
#include <string>

#include "base/CommonUtils.h"
#include "base/SystemExceptions.h"
#include "data/StoreSchema.h"
#include "data/zen_DataSource.h"

namespace quarn {

std::span<const TRowHoldTable> RowHoldTables() { return cRowHoldTables; }

std::string RowHoldTableOf(std::string_view AOwnerTable) {
  for (const TRowHoldTable& table : cRowHoldTables)
    if (SameText(std::string(table.Owner), std::string(AOwnerTable))) return std::string(table.Holds);
  return {};
}

bool CollectRowHolds(TDataConnection_Abstract& AConnection, std::string& AError) {
  auto* database = AConnection.Database();
  if (!database || !database->KeepsDeletedVersions() || !database->KeepsRowHoldTables()) return true;
  std::vector<std::string> tables{std::string(cGUIDClaimTable)};
  for (const TRowHoldTable& table : cRowHoldTables) tables.emplace_back(table.Holds);
  for (const std::string& table : tables) {
    try {
      // A read in a transaction that may write collects what no transaction still sees.
      TUpkeepTransaction collect(*database, false);
      std::unique_ptr<TAnyDBRecordset> rs = collect.Statement("SELECT COUNT(*) FROM " + table, false);
      rs->Open();
      rs->Close();
      collect.Commit();
    } catch (const std::exception& e) {
      // A store that lacks the table (the start could not make it) has nothing of it to collect.
      try {
        if (!database->SchemaObjectExists(TSchemaObjectKind::Table, table, {})) continue;
      } catch (const std::exception&) {
      }
      AError = table + ": " + ExceptionMessage(e);
      return false;
    }
  }
  return true;
}

}  // namespace quarn
