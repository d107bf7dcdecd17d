// The unique keys that make the store's uniqueness rules hold when clients add at once.
//
// Each rule that no two rows may share a name (folders under one parent, items, the revision
// IDs of one item, revisions, lifecycle definitions, revision naming schemes, content types) is checked
// by its handler before the write, and backed by a unique index over the rule's columns, so
// that of two adds racing past the check only one is stored. The index compares with the
// engine's own equality, which is the comparison of the check (Firebird: case counts,
// trailing blanks do not; MySQL and MariaDB: the column's collation). The write that the
// index refuses answers the rule's own message.
//
// A new store gets the indexes when it is made, right after its creation script (see
// StoreSchema.h). An existing store gets each missing one at start; a store that already
// holds rows breaking a rule keeps them (they are listed in the log) and goes without that
// index, its rule checked before each write only, until they are removed: every start looks
// again.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "data/API_Objects.h"
#include "data/StoreSchema.h"
#include "data/zen_DataSource.h"

namespace quarn {

// The characters of a parameter's value that its index holds (IX_ItemRevParam_Value): a
// look-up by value compares the first cParameterValueKeyLength characters of ParameterValue
// with those of the values it looks for (TSqlCondition::PrefixIn, which each engine writes
// as its index is written), then the values themselves.
inline constexpr size_t cParameterValueKeyLength = 100;

inline constexpr std::string_view cUniqueKey_FolderHRID = "UX_Folder_ParentHRID";
inline constexpr std::string_view cUniqueKey_ItemHRID = "UX_Item_HRID";
inline constexpr std::string_view cUniqueKey_RevisionId = "UX_ItemRevision_RevisionId";
inline constexpr std::string_view cUniqueKey_LifeCycleDefinitionHRID = "UX_LifeCycleDefinition_HRID";
inline constexpr std::string_view cUniqueKey_NamingSchemeHRID = "UX_RevisionNamingScheme_HRID";
inline constexpr std::string_view cUniqueKey_ContentTypeHRID = "UX_ContentType_HRID";
// No two revisions (of any items) with one HRID: the released files lie under it.
inline constexpr std::string_view cUniqueKey_RevisionHRID = "UX_ItemRevision_HRID";

// Every unique index of the store, then its plain indexes, in the order they are made.
std::span<const TStoreUniqueKey> StoreUniqueKeys();

// The statement that makes the index on Firebird (AFirebird) or MySQL and MariaDB, without
// its ";": as the creation of a new store and the start of a store that lacks it run it. An
// index over the start of a text holds what TSqlCondition::PrefixIn compares: "COMPUTED BY
// (RPAD(Column, n))" on Firebird, "(Column(n))" on MySQL.
std::string StoreKeyStatement(const TStoreUniqueKey& AKey, bool AFirebird);

// When the failed write of AResult was refused by the unique index AKey, its message becomes
// AMessage; answers whether it did.
bool AnswerRefusedDuplicate(ZEN_Result& AResult, std::string_view AKey, const std::string& AMessage);

// What the start found for one unique index.
enum class TUniqueKeyState { Present, Added, HeldBack, Failed };

// At start: every index the store lacks is made; a unique one not when the store already holds rows
// that break it: those are written to the log (the first few of them, and how many there
// are), left as they are, and the index is left out. Engines whose schema the server does
// not make are left alone. Never raises: a failure is logged. Answers each index's state,
// in the order of StoreUniqueKeys (empty when the store was not looked at). The unique
// keys' part of the store's schema (SetUpStoreSchemaPart).
std::vector<TUniqueKeyState> CheckStoreUniqueKeys(TDataSource_Abstract& ASource);

// How selective each index is, by which the engine picks its plans. Firebird keeps the
// figure an index had when it was made or last counted: in a store grown from empty every
// index keeps the figure of the empty store, and the engine then drives a read from the
// wrong end (a list of 50 folder names under an access control read every entry of the
// caller's group: 1.2 s on 100,000 folders, 0.06 s once counted). The figures are counted
// again at start (RefreshStoreIndexStatistics) and, in each process, by the connection
// pool's sweeper on an idle connection once rows were added (IndexStatisticsDue).
// MySQL and MariaDB keep their own figures up to date: nothing is done for them.
//
// Counts the figures of every index of the store AConnection is attached to (out of any
// transaction). Answers false with the reason in AError when the engine refused; a
// failure is the caller's to log.
bool RefreshIndexStatistics(TDataConnection_Abstract& AConnection, std::string& AError);
// The same on a connection of its own, at start: a failure is logged as a warning.
void RefreshStoreIndexStatistics(TDataSource_Abstract& ASource);

// Rows were added to the store (counted by the data layer's adds). These schedules are those
// of the process's sweeper (StoreUpkeep(), see StoreUpkeep.h).
void NoteRowsAdded(size_t ACount) noexcept;
// Whether the figures are due in this process at ANow: cStatisticsRowsAdded rows were
// added since the last count and it was at least cStatisticsMinInterval ago, or any row was
// and it was at least cStatisticsMaxInterval ago.
inline constexpr size_t cStatisticsRowsAdded = 1000;
inline constexpr std::chrono::seconds cStatisticsMinInterval{60};
inline constexpr std::chrono::seconds cStatisticsMaxInterval{3600};
bool IndexStatisticsDue(std::chrono::steady_clock::time_point ANow) noexcept;
// The figures were counted (or tried) at ANow: the rows added since start over.
void IndexStatisticsCounted(std::chrono::steady_clock::time_point ANow) noexcept;

}  // namespace quarn
