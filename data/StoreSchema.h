// The objects the server adds to a store at start, listed in one table and made from it.
//
// The table holds the unique keys and the indexes of the look-ups (see UniqueKeys.h), the
// tables and triggers of the kept row counts and the seed of each counted table (see
// RowCounts.h), the record of the releases in progress (see ReleasesInProgress.h), the claims
// of new objects' GUIDs and the record of users' organisations (see UserOrganisations.h). The
// creation scripts write none of them: a new store gets them from the table right after its
// script ran, in the data source's creation of the store, before it is used; a store made
// by an older server gets what was added since at its next start. Each start looks for
// every object of the table and makes the missing ones; what a store has is left as it is.
// Each engine's data connection answers in its own dialect whether an object exists and how
// it is made (TDataConnection_AbstractDB's schema functions); an engine whose schema the
// server does not make is left alone.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "data/zen_DataSource.h"

namespace quarn {

// The unit of the server the object belongs to, which names it in the log.
enum class TSchemaPart { UniqueKeys, RowCounts, ReleasesInProgress, GUIDClaims, UserOrganisations, RowHolds };

// The claims of the GUIDs that clients send for new objects (one column GUID, its primary
// key): see TDataConnection_Abstract::ClaimNewObjectGUID. A claim's row lives only inside
// the transaction of its add, so the table is empty between transactions.
inline constexpr std::string_view cGUIDClaimTable = "ZEN_GUIDClaim";

// One column of a table the start adds.
struct TStoreColumn {
  std::string_view Name;
  TSchemaColumnType Type;
  size_t Length = 0;               // Text: the characters it holds
  std::string_view Default = {};   // the default's literal; empty: none
};

// A table the start adds: its columns (every one NOT NULL) and its primary key; where
// ReferencedTable is named, a foreign key of the column ForeignKey to that table's GUID.
struct TStoreTable {
  std::string_view Name;
  std::span<const TStoreColumn> Columns;
  std::string_view PrimaryKey;
  std::string_view ForeignKey = {};
  std::string_view ReferencedTable = {};
};

// One index: its name, its table and columns, and what its duplicates are (for the log).
// The table also holds the plain indexes that the look-ups of every add, update, release and
// read need (Unique false, Rows empty): an existing store gets them at start the same way.
// An index over the start of a long text (which neither engine indexes whole) gives the
// number of characters it holds of its one column; an index over an expression says what it
// indexes on each engine instead: what follows "ON <table>" in its creation statement.
// A descending index holds its columns from the highest down: it is made only where the
// engine walks an index one way only (WalksIndexesBackward), so that an order that runs down
// its columns walks it as the order that runs up them walks the ascending one.
struct TStoreUniqueKey {
  std::string_view Name;
  std::string_view Table;
  std::string_view Columns;  // comma separated
  std::string_view Rows;     // "folders under one parent with one HRID"
  bool Unique = true;
  std::string_view FirebirdKey = {};  // "COMPUTED BY (...)"; empty: "(Columns)"
  std::string_view MySQLKey = {};     // "(Column(length))"; empty: "(Columns)"
  size_t PrefixLength = 0;            // not 0: the first characters of Columns, on both engines
  bool Descending = false;
};

// A trigger that runs AStatement for each row after an insert (AfterInsert) or a delete.
struct TStoreTrigger {
  std::string_view Name;
  std::string_view Table;
  bool AfterInsert;
  std::string_view Statement;
};

// One object of the table. A seed (RowCountSeed) is the base of one counted table's kept
// count (see SeedRowCount), made once its table's triggers are there.
struct TStoreSchemaObject {
  TSchemaPart Part;
  TSchemaObjectKind Kind;
  std::string_view Name;                // the object's name; a seed: the counted table
  const TStoreTable* Table = nullptr;   // Kind Table
  const TStoreUniqueKey* Key = nullptr; // Kind Index
  const TStoreTrigger* Trigger = nullptr;  // Kind Trigger
  // The objects after it in its part need it: when it cannot be made they are not tried.
  bool Needed = false;
};

// Every object the start adds, in the order it makes them: the unique keys and indexes, the
// row counts' tables, triggers and seeds, the table of the releases in progress, the table of
// the GUIDs' claims, the table of users' organisations and its index, and on engines that
// keep them (KeepsRowHoldTables) the owners' tables of holds (see RowHolds.h).
std::span<const TStoreSchemaObject> StoreSchemaObjects();

// What the start found for one object.
enum class TSchemaObjectState {
  Present,   // the store had it
  Added,     // made now (a seed: seeded now)
  HeldBack,  // a unique index not made: the store holds rows that break it (they are logged)
  Failed,    // could not be looked at or made (logged)
};

// Makes what the store of AConnection (out of any transaction) lacks of APart's objects, in
// the table's order; answers each of them's state in that order (empty when the engine keeps
// no schema of the server's; Present for an object the engine does not keep). Never raises: a failure is in the log.
// A counted table that has its seed is checked against its rows (see CheckRowCounts) unless
// ACheckSeeded is false: the server's start leaves that check, which reads every row of the
// largest tables, to the time after it serves. Where AFailure is given, a failure to look at
// or to make an object is not logged in the start's words but told there (the first: the
// object and the engine's text), for a caller that says it in its own.
std::vector<TSchemaObjectState> SetUpStoreSchemaPart(TDataConnection_AbstractDB& AConnection, TSchemaPart APart,
                                                     bool ACheckSeeded = true, std::string* AFailure = nullptr);

// An object of the store's catalogue as ListSchemaObjects lists it: its name and, for an index
// on an engine that names indexes within their table, its table; each in the form
// the connection's SchemaNameKey gives (the engine's own comparison).
struct TSchemaObjectName {
  std::string Name;
  std::string Table;
};
// The store's objects of kind AKind (a table, an index or a trigger) in one statement; false
// when the engine's catalogue is not listed so.
bool ListSchemaObjects(TDataConnection_AbstractDB& AConnection, TSchemaObjectKind AKind,
                       std::vector<TSchemaObjectName>& AObjects);

// The store's catalogue read once for each kind of object a check asks after (one statement
// lists the tables, one the indexes, one the triggers), for a check that asks after many: an
// object the list holds is there; one it does not hold is asked after on its own
// (SchemaObjectExists: it may have been made since), so that every answer is the one
// SchemaObjectExists gives. On an engine whose catalogue is not listed so, each is asked
// after on its own. Raises as SchemaObjectExists does.
class TSchemaCatalogue {
 public:
  explicit TSchemaCatalogue(TDataConnection_AbstractDB& AConnection) : FConnection(AConnection) {}
  bool Exists(TSchemaObjectKind AKind, std::string_view AName, std::string_view ATable);
  // The statements the lists took, and those of the objects asked after on their own.
  size_t Statements() const { return FStatements; }

 private:
  struct TListed {
    bool Read = false;
    bool Listed = false;
    std::vector<TSchemaObjectName> Names;
  };
  TDataConnection_AbstractDB& FConnection;
  TListed FListed[3];  // tables, indexes, triggers
  size_t FStatements = 0;
};
// The same for one part, its objects looked for in ACatalogue.
std::vector<TSchemaObjectState> SetUpStoreSchemaPart(TDataConnection_AbstractDB& AConnection, TSchemaPart APart,
                                                     bool ACheckSeeded, TSchemaCatalogue& ACatalogue,
                                                     std::string* AFailure = nullptr);
// Every part, on a connection of its own: the state of every object of StoreSchemaObjects
// (empty when the store was not looked at). A store made part-way by its creation script
// first gets what it lacks of it (CompleteStoreCreation), so that each start completes a
// store whose first start was stopped, whichever server made it.
std::vector<TSchemaObjectState> SetUpStoreSchema(TDataSource_Abstract& ASource, bool ACheckSeeded = true);
// The same without the creation script: the creation of a new store, which made its script's
// objects just before.
std::vector<TSchemaObjectState> SetUpStoreSchemaParts(TDataSource_Abstract& ASource, bool ACheckSeeded = true);
// The objects of StoreSchemaObjects that AStates (as SetUpStoreSchema answers them) leaves
// the store without, as the log names them ("unique index UX_Item_HRID"); every object when
// the store was not looked at.
std::vector<std::string> StoreSchemaObjectsMissing(const std::vector<TSchemaObjectState>& AStates);

// Whether the store of AConnection has the table ATable; false on engines whose schema the
// server does not make. Raises when the catalogue cannot be read.
bool StoreTableExists(TDataConnection_AbstractDB& AConnection, std::string_view ATable);

}  // namespace quarn
