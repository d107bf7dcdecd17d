// Data connections: the store's own schema and its upkeep, in each engine's dialect (see
// data/StoreSchema.h).
#include <memory>
#include <string>
#include <string_view>

#include "base/CommonUtils.h"
#include "base/SystemExceptions.h"
#include "data/StoreSchema.h"
#include "data/SystemConnectorsIBO.h"
#include "data/UniqueKeys.h"
#include "data/zen_DataSource.h"

namespace quarn {

namespace {

// The whole number the first column of the first row of ASQL holds, its parameters bound.
int64_t CountOf(TDataConnection_AbstractDB& AConnection, const std::string& ASQL, const TSQLParams& AParams) {
  // The recordset is closed before it is released, and a result without rows counts as 0, so
  // callers can compare the count with 0 without a case for the empty result.
  std::unique_ptr<TAnyDBRecordset> rs = AConnection.CreateRecordSet(ASQL, false);
  // Prepared before the binding, because SetParamValues fills the parameters of this statement,
  // and both have to be done when Open runs it.
  rs->Prepare();
  SetParamValues(*rs, AParams);
  rs->Open();
  const int64_t count = rs->Eof() ? 0 : rs->Fields(0)->AsInteger();
  rs->Close();
  return count;
}

// It never returns, which lets the functions below that promise a string end with this call and no
// return statement.
[[noreturn]] void NoStoreSchema(const char* AEngine) {
  throw Exception(std::string("The engine of ") + AEngine + " keeps no schema of the server's");
}

// "CREATE TABLE <name> (<column> <definition>, ..., PRIMARY KEY (<key>)[, FOREIGN KEY
// (<column>) REFERENCES <table> (GUID)])<options>".
template <typename TDefinition>
std::string TableStatement(const TStoreTable& ATable, const TDefinition& ADefinition, std::string_view AOptions) {
  std::string columns;
  // Every column ends with a comma and a space, the last one too, because the PRIMARY KEY clause
  // always follows. Columns A and B give "A ..., B ..., PRIMARY KEY (...)".
  for (const TStoreColumn& column : ATable.Columns)
    columns += std::string(column.Name) + " " + ADefinition(column) + ", ";
  std::string reference;
  // An empty ReferencedTable means no foreign key. Otherwise the reference is to the other table's
  // GUID column, so that table must exist first and have GUID as a key.
  if (!ATable.ReferencedTable.empty())
    reference = ", FOREIGN KEY (" + std::string(ATable.ForeignKey) + ") REFERENCES " +
                std::string(ATable.ReferencedTable) + " (GUID)";
  return "CREATE TABLE " + std::string(ATable.Name) + " (" + columns + "PRIMARY KEY (" +
         std::string(ATable.PrimaryKey) + ")" + reference + ")" + std::string(AOptions);
}

// The leading space lets the result be appended straight to a type: a Default of 0 gives "BIGINT
// DEFAULT 0 NOT NULL" on Firebird. The text goes into the SQL as it stands, so a string default
// has to bring its own quotes.
std::string DefaultOf(const TStoreColumn& AColumn) {
  return AColumn.Default.empty() ? std::string() : " DEFAULT " + std::string(AColumn.Default);
}

std::string LengthOf(const TStoreColumn& AColumn) { return IntToStr(static_cast<long long>(AColumn.Length)); }

}  // namespace

// ---------------------------------------------------------------------------------------
// Engines that keep no schema of the server's.

bool TDataConnection_AbstractDB::SchemaObjectExists(TSchemaObjectKind, std::string_view, std::string_view) {
  // Asking about an object is answered with false here, while asking for a statement that creates
  // one throws.
  return false;
}

std::string TDataConnection_AbstractDB::CreateTableStatement(const TStoreTable&) const { NoStoreSchema(ClassName()); }

std::string TDataConnection_AbstractDB::CreateIndexStatement(const TStoreUniqueKey&) const {
  NoStoreSchema(ClassName());
}

std::string TDataConnection_AbstractDB::CreateTriggerStatement(const TStoreTrigger&) const {
  NoStoreSchema(ClassName());
}

std::string TDataConnection_AbstractDB::SecondsSinceValue(const std::string&) const { NoStoreSchema(ClassName()); }

// The snapshot flag is ignored at this level: an engine that can choose its isolation does so in
// its override, before the transaction starts.
std::unique_ptr<TAnyDBTransaction> TDataConnection_AbstractDB::StartUpkeepTransaction(bool) {
  if (IsInTransaction()) throw Exception("The connection is in a transaction");
  std::unique_ptr<TAnyDBTransaction> transaction = DoCreateTransaction();
  if (!transaction) throw Exception("The database connection makes no transactions");
  // The upkeep's statements (counts over whole tables, deletes of many rows) may take long:
  // they have the long bound, until a request's statement is made on the connection again.
  UseCallBound(true);
  transaction->StartTransaction();
  return transaction;
}

// A transaction not committed is rolled back when the object goes out of scope, for example while
// an exception unwinds. An error of the rollback is swallowed, since an exception leaving a
// destructor would end the program.
TUpkeepTransaction::~TUpkeepTransaction() {
  if (FDone) return;
  try {
    FTransaction->RollBack();
  } catch (...) {
  }
}

void TUpkeepTransaction::Commit() {
  // Set before the commit is tried, so that when Commit throws, the destructor does not follow it
  // with a rollback.
  FDone = true;
  FTransaction->Commit();
}

std::unique_ptr<TAnyDBRecordset> TDataConnection_AbstractDB::CreateRecordSetIn(TAnyDBTransaction&,
                                                                               const std::string& ASQL,
                                                                               bool AForUpdate) {
  // The session's transaction: the statement runs in the one the session has open.
  FUpkeepCalls = true;
  // The flag is up only while CreateRecordSet runs. Both ways out lower it; left up after an
  // exception, it would still mark the connection's later calls as upkeep.
  try {
    std::unique_ptr<TAnyDBRecordset> rs = CreateRecordSet(ASQL, AForUpdate);
    FUpkeepCalls = false;
    return rs;
  } catch (...) {
    FUpkeepCalls = false;
    throw;
  }
}

// ---------------------------------------------------------------------------------------
// Firebird.

bool TDataConnection_Firebird::SchemaObjectExists(TSchemaObjectKind AKind, std::string_view AName,
                                                  std::string_view /*ATable*/) {
  // The table is not needed to find an index here, because Firebird index names are unique in the
  // whole database, unlike MySQL's.
  std::string sql;
  switch (AKind) {
    case TSchemaObjectKind::Table:
      sql = "SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = :pName";
      break;
    case TSchemaObjectKind::Index:
      sql = "SELECT COUNT(*) FROM RDB$INDICES WHERE RDB$INDEX_NAME = :pName";
      break;
    case TSchemaObjectKind::Trigger:
      sql = "SELECT COUNT(*) FROM RDB$TRIGGERS WHERE RDB$TRIGGER_NAME = :pName";
      break;
    case TSchemaObjectKind::RowCountSeed:
      return false;
  }
  // Firebird stores unquoted names in upper case, so an object created as Idx_Name is looked up as
  // IDX_NAME. The blanks that pad a catalogue name do not matter to the comparison.
  return CountOf(*this, sql, {{"pName", UpperCase(std::string(AName))}}) > 0;
}

std::string TDataConnection_Firebird::CreateTableStatement(const TStoreTable& ATable) const {
  return TableStatement(
      ATable,
      [](const TStoreColumn& AColumn) -> std::string {
        // Firebird's grammar wants DEFAULT before NOT NULL, the reverse of the order used for
        // MySQL below. An identity column takes neither: it is NOT NULL by itself, and BY DEFAULT
        // lets an insert supply its own value.
        switch (AColumn.Type) {
          case TSchemaColumnType::Identity:
            return "BIGINT GENERATED BY DEFAULT AS IDENTITY";
          case TSchemaColumnType::WholeNumber:
            return "BIGINT" + DefaultOf(AColumn) + " NOT NULL";
          case TSchemaColumnType::Text:
            return "VARCHAR(" + LengthOf(AColumn) + ")" + DefaultOf(AColumn) + " NOT NULL";
          case TSchemaColumnType::Timestamp:
            return "TIMESTAMP" + DefaultOf(AColumn) + " NOT NULL";
        }
        return {};
      },
      "");
}

std::string TDataConnection_Firebird::CreateIndexStatement(const TStoreUniqueKey& AKey) const {
  return StoreKeyStatement(AKey, true);
}

std::string TDataConnection_Firebird::CreateTriggerStatement(const TStoreTrigger& ATrigger) const {
  // The trigger's statement must come without its closing semicolon, since "; END" adds it. The
  // same text serves MySQL, where it stands alone as the trigger's body.
  return "CREATE TRIGGER " + std::string(ATrigger.Name) + " FOR " + std::string(ATrigger.Table) + " ACTIVE AFTER " +
         (ATrigger.AfterInsert ? "INSERT" : "DELETE") + " POSITION 0 AS BEGIN " + std::string(ATrigger.Statement) +
         "; END";
}

std::string TDataConnection_Firebird::StaleIndexStatisticsQuery() const {
  // The query looks at no age: it returns every active index that is not a system one. COALESCE is
  // there because a NULL flag counts as 0, and TRIM because the name is quoted next, where padding
  // does not belong.
  return "SELECT TRIM(RDB$INDEX_NAME) FROM RDB$INDICES WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0 AND "
         "COALESCE(RDB$INDEX_INACTIVE, 0) = 0";
}

std::string TDataConnection_Firebird::IndexStatisticsStatement(const std::string& AIndex) const {
  // The catalogue's name as a quoted identifier.
  std::string quoted = "\"";
  // A quote inside the name is doubled, so A"B becomes "A""B". Quoted names are case-sensitive, so
  // the name has to be passed exactly as the catalogue holds it.
  for (char c : AIndex) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return "SET STATISTICS INDEX " + quoted + "\"";
}

std::string TDataConnection_Firebird::SecondsSinceValue(const std::string& AColumn) const {
  return "DATEDIFF(SECOND FROM " + AColumn + " TO LOCALTIMESTAMP)";
}

std::unique_ptr<TAnyDBTransaction> TDataConnection_Firebird::StartUpkeepTransaction(bool ASnapshot) {
  if (IsInTransaction()) throw Exception("The connection is in a transaction");
  std::unique_ptr<TAnyDBTransaction> transaction = DoCreateTransaction();
  if (!transaction) throw Exception("The database connection makes no transactions");
  // These settings have to be made before StartTransaction to apply to it. A snapshot sees the
  // data as of its start; otherwise each statement sees what has been committed by then. Without
  // LockWait, a locked row raises an error at once instead of holding up the upkeep. A transaction
  // of another class starts with its own settings.
  if (auto* ib = dynamic_cast<TIBOTransaction*>(transaction.get())) {
    ib->Isolation = ASnapshot ? tiConcurrency : tiCommitted;
    ib->LockWait = false;
  }
  transaction->StartTransaction();
  return transaction;
}

std::unique_ptr<TAnyDBRecordset> TDataConnection_Firebird::CreateRecordSetIn(TAnyDBTransaction& ATransaction,
                                                                             const std::string& ASQL,
                                                                             bool AForUpdate) {
  std::unique_ptr<TAnyDBRecordset> rs = CreateRecordSet(ASQL, AForUpdate);
  // Unlike the base class, the statement runs in the transaction passed in and not in the
  // session's. The recordset gets a pointer to it, so the transaction has to outlive the
  // recordset's use.
  rs->SetTransaction(&ATransaction);
  return rs;
}

// ---------------------------------------------------------------------------------------
// MySQL and MariaDB.

bool TDataConnection_MySql::SchemaObjectExists(TSchemaObjectKind AKind, std::string_view AName,
                                               std::string_view ATable) {
  std::string sql;
  // Both sides are compared in lower case, because whether MySQL keeps the case of table names
  // depends on the server's platform and settings.
  TSQLParams params = {{"pName", LowerCase(std::string(AName))}};
  switch (AKind) {
    case TSchemaObjectKind::Table:
      sql = "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
            "LOWER(TABLE_NAME) = :pName";
      break;
    case TSchemaObjectKind::Index:
      // An index is named within its table.
      sql = "SELECT COUNT(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND "
            "LOWER(INDEX_NAME) = :pName";
      // Without a table, an index of that name on any table of the database is a match.
      if (!ATable.empty()) {
        sql += " AND LOWER(TABLE_NAME) = :pTable";
        params.push_back({"pTable", LowerCase(std::string(ATable))});
      }
      break;
    case TSchemaObjectKind::Trigger:
      sql = "SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE() AND "
            "LOWER(TRIGGER_NAME) = :pName";
      break;
    case TSchemaObjectKind::RowCountSeed:
      return false;
  }
  // STATISTICS has a row for each column of an index, so a two-column index counts 2; only zero or
  // not zero means anything here.
  return CountOf(*this, sql, params) > 0;
}

std::string TDataConnection_MySql::CreateTableStatement(const TStoreTable& ATable) const {
  // InnoDB is named outright because foreign keys and rollback depend on the storage engine, and
  // the server's default could be another.
  return TableStatement(
      ATable,
      [](const TStoreColumn& AColumn) -> std::string {
        switch (AColumn.Type) {
          case TSchemaColumnType::Identity:
            // MySQL accepts AUTO_INCREMENT only on a column that has a key, which the PRIMARY KEY
            // clause supplies when it names this column.
            return "BIGINT NOT NULL AUTO_INCREMENT";
          case TSchemaColumnType::WholeNumber:
            return "BIGINT NOT NULL" + DefaultOf(AColumn);
          case TSchemaColumnType::Text:
            return "VARCHAR(" + LengthOf(AColumn) + ") NOT NULL" + DefaultOf(AColumn);
          case TSchemaColumnType::Timestamp:
            return "DATETIME NOT NULL" + DefaultOf(AColumn);
        }
        return {};
      },
      " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4");
}

std::string TDataConnection_MySql::CreateIndexStatement(const TStoreUniqueKey& AKey) const {
  return StoreKeyStatement(AKey, false);
}

std::string TDataConnection_MySql::CreateTriggerStatement(const TStoreTrigger& ATrigger) const {
  return "CREATE TRIGGER " + std::string(ATrigger.Name) + " AFTER " + (ATrigger.AfterInsert ? "INSERT" : "DELETE") +
         " ON " + std::string(ATrigger.Table) + " FOR EACH ROW " + std::string(ATrigger.Statement);
}

std::string TDataConnection_MySql::SecondsSinceValue(const std::string& AColumn) const {
  return "TIMESTAMPDIFF(SECOND, " + AColumn + ", CURRENT_TIMESTAMP)";
}

std::unique_ptr<TAnyDBTransaction> TDataConnection_MySql::StartUpkeepTransaction(bool ASnapshot) {
  // Checked here although the base class checks again, because MySQL refuses the SET TRANSACTION
  // below inside an open transaction.
  if (IsInTransaction()) throw Exception("The connection is in a transaction");
  // Without SESSION or GLOBAL the level holds for the next transaction only. No other transaction
  // may begin between this statement and the start in the base class, or it would use the level
  // up.
  std::unique_ptr<TAnyDBRecordset> rs = CreateRecordSet(
      std::string("SET TRANSACTION ISOLATION LEVEL ") + (ASnapshot ? "REPEATABLE READ" : "READ COMMITTED"), true);
  rs->Prepare();
  rs->Execute();
  return TDataConnection_AbstractDB::StartUpkeepTransaction(ASnapshot);
}

// ---------------------------------------------------------------------------------------
// The catalogue listed whole.

bool ListSchemaObjects(TDataConnection_AbstractDB& AConnection, TSchemaObjectKind AKind,
                       std::vector<TSchemaObjectName>& AObjects) {
  AObjects.clear();
  // An empty query means the engine cannot list this kind, and the result is false with an empty
  // list. True with an empty list means that there are no such objects.
  const std::string sql = AConnection.SchemaCatalogueQuery(AKind);
  if (sql.empty()) return false;
  std::unique_ptr<TAnyDBRecordset> rs = AConnection.CreateRecordSet(sql, false);
  rs->Open();
  // Each catalogue query must return two columns, the name and its table; where the table plays no
  // part, the second is an empty string.
  for (; !rs->Eof(); rs->Next()) AObjects.push_back({rs->Fields(0)->AsString(), rs->Fields(1)->AsString()});
  rs->Close();
  return true;
}

// The form must match the one in which SchemaCatalogueQuery returns names, as the two are compared
// for equality: lower case here and for MySQL, upper case for Firebird.
std::string TDataConnection_AbstractDB::SchemaNameKey(std::string_view AName) const {
  return LowerCase(std::string(AName));
}

// As SchemaObjectExists compares them: the stored name with the upper-case one asked after.
std::string TDataConnection_Firebird::SchemaCatalogueQuery(TSchemaObjectKind AKind) const {
  switch (AKind) {
    case TSchemaObjectKind::Table:
      return "SELECT TRIM(RDB$RELATION_NAME), '' FROM RDB$RELATIONS";
    case TSchemaObjectKind::Index:
      return "SELECT TRIM(RDB$INDEX_NAME), '' FROM RDB$INDICES";
    case TSchemaObjectKind::Trigger:
      return "SELECT TRIM(RDB$TRIGGER_NAME), '' FROM RDB$TRIGGERS";
    case TSchemaObjectKind::RowCountSeed:
      break;
  }
  return {};
}

void TDataConnection_Firebird::LetIdleAttachmentsGo() { DetachPooledAttachments(); }

std::string TDataConnection_Firebird::SchemaNameKey(std::string_view AName) const {
  return UpperCase(std::string(AName));
}

std::string TDataConnection_MySql::SchemaCatalogueQuery(TSchemaObjectKind AKind) const {
  switch (AKind) {
    case TSchemaObjectKind::Table:
      return "SELECT LOWER(TABLE_NAME), '' FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()";
    case TSchemaObjectKind::Index:
      // DISTINCT folds the rows an index has for its columns into one. The table is listed too,
      // since two tables may have indexes of the same name.
      return "SELECT DISTINCT LOWER(INDEX_NAME), LOWER(TABLE_NAME) FROM information_schema.STATISTICS WHERE "
             "TABLE_SCHEMA = DATABASE()";
    case TSchemaObjectKind::Trigger:
      return "SELECT LOWER(TRIGGER_NAME), '' FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE()";
    case TSchemaObjectKind::RowCountSeed:
      break;
  }
  return {};
}

bool TSchemaCatalogue::Exists(TSchemaObjectKind AKind, std::string_view AName, std::string_view ATable) {
  // The slot is the kind's place in FListed; a kind without one gets -1 and goes straight to the
  // single question at the end.
  const int slot = AKind == TSchemaObjectKind::Table ? 0 : AKind == TSchemaObjectKind::Index ? 1
                   : AKind == TSchemaObjectKind::Trigger ? 2 : -1;
  if (slot >= 0 && FConnection.KeepsStoreSchema()) {
    TListed& listed = FListed[slot];
    if (!listed.Read) {
      // Marked as read before the listing runs, so each kind is listed at most once, even if the
      // listing throws or the engine has no query for it.
      listed.Read = true;
      listed.Listed = ListSchemaObjects(FConnection, AKind, listed.Names);
      if (listed.Listed) ++FStatements;
    }
    if (listed.Listed) {
      const std::string name = FConnection.SchemaNameKey(AName);
      const std::string table = FConnection.SchemaNameKey(ATable);
      // The table decides only when both sides name one. A match is answered from the list as it
      // was read, so an object dropped since then still counts as existing.
      for (const TSchemaObjectName& object : listed.Names)
        if (object.Name == name && (ATable.empty() || object.Table.empty() || object.Table == table)) return true;
    }
  }
  // A name missing from the list is asked for singly, which finds objects created after the
  // listing. Ten tables that exist cost one statement in all; ten that do not cost eleven.
  ++FStatements;
  return FConnection.SchemaObjectExists(AKind, AName, ATable);
}

}  // namespace quarn
