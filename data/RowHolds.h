// Holds of owners' rows: what lets adds into one owner run side by side while the owner's
// delete and those adds exclude each other (HoldStoredRow, LockStoredRow).
//
// Where the engine has shared locks of rows (MySQL and MariaDB, SQL Server), a hold is the
// owner row's shared lock, kept until the transaction ends: any number of transactions take
// it at once, and the row's write lock, which its delete takes first, waits for all of them.
//
// Firebird has no shared lock of a row: a write lock of the owner row (the only lock it
// has) would make every add into one folder wait for the one before it to end. There each
// table whose rows own others has a table of holds beside it (the owner's table name +
// "Hold"), whose rows name an owner row through a foreign key. A hold writes a row of it and
// deletes it again in the same transaction; the engine checks a foreign key against
// uncommitted changes too, so until that transaction ends:
//   - the owner row's delete waits for it (its reference may still be committed), and
//   - a hold of an owner whose delete (or any change) is uncommitted waits for that
//     transaction, then fails when the owner is gone,
// while two holds of one owner never wait for each other (their rows differ). The owner's
// delete (LockStoredRow) first takes the row's write lock, then tries the row's delete
// inside a savepoint and undoes it at once: the engine lets it through only once every
// transaction that held the row has ended, and holds taken later wait on the write lock.
//
// A hold's row leaves an old version behind once its transaction has ended (nothing else
// reads those tables to collect them): the store's upkeep reads the tables through now and
// then (CollectRowHolds), which removes them.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quarn {

class TDataConnection_Abstract;

// One owner's table and its table of holds.
struct TRowHoldTable {
  std::string_view Owner;  // the table whose rows are held (key column GUID)
  std::string_view Holds;  // its table of holds
};

// The columns of every table of holds: the hold's own key and the owner row it holds.
inline constexpr std::string_view cRowHoldKeyColumn = "HoldID";
inline constexpr std::string_view cRowHoldOwnerColumn = "OwnerGUID";

// The tables of the rows that others hang on (folders, items, revisions, links, operations,
// lifecycle definitions, revision naming schemes), each with its table of holds.
inline constexpr TRowHoldTable cRowHoldTables[] = {
    {"ZEN_Folder", "ZEN_FolderHold"},
    {"ZEN_Item", "ZEN_ItemHold"},
    {"ZEN_ItemRevision", "ZEN_ItemRevisionHold"},
    {"ZEN_ItemLink", "ZEN_ItemLinkHold"},
    {"ZEN_ItemRevisionLink", "ZEN_ItemRevisionLinkHold"},
    {"ZEN_Operation", "ZEN_OperationHold"},
    {"ZEN_LifeCycleDefinition", "ZEN_LifeCycleDefinitionHold"},
    {"ZEN_RevisionNamingScheme", "ZEN_RevisionNamingSchemeHold"},
};
std::span<const TRowHoldTable> RowHoldTables();

// The table of holds of the owner table AOwnerTable (compared without case); "" when it has
// none.
std::string RowHoldTableOf(std::string_view AOwnerTable);

// Reads every table of holds through (and the table of GUID claims, whose rows live the
// same way), so that the engine collects the old versions of the holds that have ended:
// only on engines that keep deleted versions and tables of holds; true elsewhere. Runs in
// upkeep transactions of its own on a connection out of any transaction. False with the
// reason in AError.
bool CollectRowHolds(TDataConnection_Abstract& AConnection, std::string& AError);

}  // namespace quarn
