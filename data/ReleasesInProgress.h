// The store's record of the releases in progress, so that the start's clean-up of the
// pre-upload areas never judges a running release by file times alone.
//
// A release writes a row (the name of its pre-upload area, the revision's GUID and the time
// by the database's own clock) in a transaction of its own before it copies anything into
// the store, and deletes it when its pre-upload area goes. The clean-up at start leaves a
// pre-upload area with a row younger than cReleaseRecordLifetimeSeconds, and the payload
// folder of a revision with such a row; an older row is a killed release's and goes with its
// folder. The table is made at start where the store lacks it (Firebird and MySQL); on other
// engines nothing is recorded and the clean-up keeps to file times.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "data/zen_DataSource.h"

namespace quarn {

inline constexpr std::string_view cReleaseInProgressTable = "ZEN_ReleaseInProgress";
// No release runs this long: a row older than this is a release that was killed.
inline constexpr int64_t cReleaseRecordLifetimeSeconds = 24 * 3600;

// At start: makes the table unless the store has it. Never raises: a failure is a warning in
// the log (the clean-up then keeps to file times). False when the table is not there.
bool SetUpReleasesInProgress(TDataSource_Abstract& ASource);
// The same on AConnection, out of any transaction; where AFailure is given, a failure is told
// there rather than logged in the start's words (a release says it in its own).
bool SetUpReleasesInProgress(TDataConnection_AbstractDB& AConnection, std::string* AFailure = nullptr);

// Writes the row of a release whose pre-upload area is named AFolder, in a transaction of
// its own on AConnection (out of any transaction), committed on return; a store that lacks
// the table gets it first. True with nothing written on an engine that keeps no record.
// False with the database's failure text in AError (and its kind in AFailure, when given:
// the database unavailable, say).
bool RecordReleaseInProgress(TDataConnection_Abstract& AConnection, const std::string& AFolder,
                             const std::string& ARevisionGUID, std::string& AError,
                             TStoreFailure* AFailure = nullptr);
// Deletes the row of the pre-upload area AFolder, in a transaction of its own; false with
// the database's failure text in AError.
bool ForgetReleaseInProgress(TDataConnection_Abstract& AConnection, const std::string& AFolder, std::string& AError);

// The rows of releases that ended while the database did not answer (busy behind another
// session, or gone), so that their delete failed: the process keeps their names and deletes
// them once the database answers again, at the end of a later release and at the sweeper's
// next turn (see TStoreUpkeep::RunDue). Until then the start's clean-up of another process
// reads such a row as a release that may still run (it leaves its areas for the row's
// lifetime), as it did before. Safe from any thread.
void NoteReleaseRecordLeft(const std::string& AFolder);
// How many such rows this process still has to delete.
size_t ReleaseRecordsLeft() noexcept;
// Deletes them on AConnection (out of any transaction), each in a transaction of its own,
// until one fails (the database still does not answer: the others wait too); answers how
// many are still left. Never raises.
size_t ForgetReleaseRecordsLeft(TDataConnection_Abstract& AConnection);

// One row: its pre-upload area's name, the revision's GUID and its age in seconds by the
// database's clock.
struct TReleaseInProgress {
  std::string Folder;
  std::string RevisionGUID;
  int64_t AgeSeconds = 0;
};
enum class TReleaseRecords {
  Read,        // ARecords holds every row
  NotKept,     // the store keeps no record (no table, or an engine without one)
  Unreadable,  // the rows could not be read; the reason in AError
};
TReleaseRecords ReadReleasesInProgress(TDataConnection_Abstract& AConnection, std::vector<TReleaseInProgress>& ARecords,
                                       std::string& AError);

}  // namespace quarn
