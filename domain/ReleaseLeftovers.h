// What releases killed between their steps left in a file store, removed at start.
//
// A release copies its payload into a pre-upload area ("PreUploads/<x>/...",
// "Images/PreUploads/<x>/...") and moves the zip into the folder named after the revision's
// HRID ("ItemRevisions/<stored HRID>/") before its commit. A release killed between those
// steps leaves a partial copy in the pre-upload area or a payload under the HRID of a
// revision that is not released. The cleanup decides once which folders go; each store kind
// that can take part answers TStoredFolders (list the folders under a path with the time of
// their newest change, remove one folder): the file system through a view over its root,
// S3 from its paged bucket listing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "data/zen_DataSource.h"
#include "domain/zen_FileStorage.h"

namespace quarn {

// One folder directly under a listed path.
struct TStoredFolder {
  std::string Name;          // its own name, without "/"
  int64_t NewestChange = 0;  // Unix seconds (UTC) of the newest change of the folder or of anything in it
  bool ChangeKnown = true;   // false when the time of some part could not be read
  bool Empty = false;        // nothing is stored in it
};

// The folder questions of the cleanup, answered by a store kind beside TFileStorage_Abstract.
// Paths are repository paths. Both may run while releases run on other servers.
class TStoredFolders {
 public:
  virtual ~TStoredFolders() = default;
  // Hands each folder directly under ARepositoryPath to AFolder, whole (every part of it
  // seen), until AFolder answers false. An absent path has no folders. False, with the
  // reason in AError, when the store could not be read; the folders handed over before are
  // whole all the same.
  virtual bool ListFolders(const std::string& ARepositoryPath,
                           const std::function<bool(const TStoredFolder& AFolder)>& AFolder, std::string& AError) = 0;
  // The folder and everything in it are gone; false with the reason in AError.
  virtual bool RemoveFolder(const std::string& ARepositoryPath, std::string& AError) = 0;
  // The folder as the log names it (the local path, the object key).
  virtual std::string FolderLogName(const std::string& ARepositoryPath) const = 0;
};

// The removal at start: the pre-upload areas ("PreUploads/*", "Images/PreUploads/*"; a
// partial copy lies there), the folders under "ItemRevisions/" named after a revision HRID
// that no released revision has (a zip moved before the release's commit), and the empty
// folders of both. Only what has not changed for AMinAgeSeconds goes, so that a release
// still running in a server that shares the store is left alone; and, as file times can be
// wrong (a clock that stepped), nothing of a release the store records in progress (see
// data/ReleasesInProgress.h) within cReleaseRecordLifetimeSeconds by the database's clock:
// neither its pre-upload area nor the folder of its revision. An older record is a killed
// release's and goes with its areas. A folder whose name is
// not the stored form of an HRID, the folders of shared payloads ("ItemRevisions/<hash>/")
// and any store that answers no folder questions are left alone; so is everything when the
// revisions or the records of the releases in progress cannot be read, and what lies beyond
// a part of the store that cannot be listed.
// The revisions are read in batches. Each removal is logged. Never raises.
struct TReleaseLeftovers {
  int PreUploads = 0;    // pre-upload folders removed
  int Unreleased = 0;    // revision folders of no released revision removed
  int EmptyFolders = 0;  // empty folders removed
};
inline constexpr int64_t cReleaseLeftoverAgeSeconds = 600;
TReleaseLeftovers RemoveReleaseLeftovers(TDataConnection_Abstract& AConnection, TFileStorage_Abstract& AStorage,
                                         int64_t AMinAgeSeconds = cReleaseLeftoverAgeSeconds);

}  // namespace quarn
