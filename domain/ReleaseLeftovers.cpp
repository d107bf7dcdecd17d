#include "domain/ReleaseLeftovers.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "base/CommonUtils.h"
#include "base/SystemExceptions.h"
#include "base/SystemExt.h"
#include "base/SystemLog.h"
#include "base/TextForms.h"
#include "data/API_Objects.h"
#include "data/ReleasesInProgress.h"
#include "data/SqlCondition.h"
#include "domain/FileServer.h"
#include "domain/ItemRevisionReleaseTwoPhase.h"

namespace quarn {

namespace {

namespace fs = std::filesystem;

int64_t UnixSecondsOf(fs::file_time_type ATime) {
  return std::chrono::duration_cast<std::chrono::seconds>(fs::file_time_type::clock::to_sys(ATime).time_since_epoch())
      .count();
}

int64_t UnixSecondsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The folder questions over the root of a file-system store. Links are never followed.
class TLocalStoredFolders : public TStoredFolders {
 public:
  explicit TLocalStoredFolders(fs::path ARoot) : FRoot(std::move(ARoot)) {}

  bool ListFolders(const std::string& ARepositoryPath, const std::function<bool(const TStoredFolder&)>& AFolder,
                   std::string& /*AError*/) override {
    if (!IsValidRepositoryPath(ARepositoryPath)) return true;
    // The names first: what the caller removes does not disturb the reading of the folder.
    std::vector<fs::path> folders;
    std::error_code ec;
    for (fs::directory_iterator it(FRoot / ARepositoryPath, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_directory(ec) && !it->is_symlink(ec)) folders.push_back(it->path());
    for (const fs::path& folder : folders) {
      TStoredFolder f;
      f.Name = folder.filename().string();
      Describe(folder, f);
      if (!AFolder(f)) break;
    }
    return true;
  }

  bool RemoveFolder(const std::string& ARepositoryPath, std::string& AError) override {
    if (!IsValidRepositoryPath(ARepositoryPath)) {
      AError = "invalid repository path";
      return false;
    }
    std::error_code ec;
    fs::remove_all(FRoot / ARepositoryPath, ec);
    if (ec) AError = ec.message();
    return !ec;
  }

  std::string FolderLogName(const std::string& ARepositoryPath) const override {
    return (FRoot / ARepositoryPath).string();
  }

 private:
  // The newest change of the folder and of everything in it, and whether it is empty.
  static void Describe(const fs::path& AFolder, TStoredFolder& AInfo) {
    std::error_code ec;
    auto seen = [&](const fs::path& APart) {
      std::error_code timeError;
      const fs::file_time_type written = fs::last_write_time(APart, timeError);
      if (timeError)
        AInfo.ChangeKnown = false;
      else
        AInfo.NewestChange = std::max(AInfo.NewestChange, UnixSecondsOf(written));
    };
    seen(AFolder);
    AInfo.Empty = fs::is_empty(AFolder, ec) && !ec;
    for (fs::recursive_directory_iterator it(AFolder, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec))
      seen(it->path());
    if (ec) AInfo.ChangeKnown = false;
  }

  fs::path FRoot;
};

// Removes the folder whole and logs why; true when it is gone.
bool RemoveLeftover(TStoredFolders& AFolders, const std::string& APath, const std::string& AWhat) {
  std::string error;
  const std::string name = LogSafeText(AFolders.FolderLogName(APath), 400);
  if (!AFolders.RemoveFolder(APath, error)) {
    Logger().Error("Could not remove " + AWhat + " " + name + ": " + error);
    return false;
  }
  Logger().Info("Removed " + AWhat + " " + name);
  return true;
}

// The folder of a shared payload: the payload's hash, 32 lower-case hexadecimal digits.
bool IsPayloadHashName(const std::string& AName) {
  return AName.size() == 32 && AName.find_first_not_of("0123456789abcdef") == std::string::npos;
}

constexpr size_t cLeftoverBatch = 500;

// The revision folders of one batch (folder name, HRID) that no released revision has are
// removed, but for those of a revision being released (AReleasing: the GUIDs, upper case,
// of the store's records in progress); false, with nothing removed, when the revisions
// cannot be read.
bool RemoveUnreleased(TDataConnection_Abstract& AConnection, TStoredFolders& AFolders,
                      const std::vector<std::pair<std::string, std::string>>& ABatch,
                      const std::set<std::string>& AReleasing, TReleaseLeftovers& ARemoved) {
  if (ABatch.empty()) return true;
  std::vector<std::string> hrids;
  hrids.reserve(ABatch.size());
  for (const auto& candidate : ABatch) hrids.push_back(candidate.second);
  ZEN_ObjectList found(true);
  ZEN_GetResult read;
  try {
    AConnection.GetObjects(TSqlCondition::In("HRID", hrids), ZEN_ItemRevision::Descriptor(), found, read, 0,
                           cUnlimitedPageSize);
  } catch (const std::exception& e) {
    read.Success = false;
    read.Message = ExceptionMessage(e);
  }
  // Nothing is removed on a doubt.
  if (!read.Success) {
    Logger().Error("The revisions of the stored payloads could not be read; nothing more is removed: " +
                   read.Message);
    return false;
  }
  std::vector<std::string> released;
  for (const ZEN_Object* object : found)
    if (const auto* revision = dynamic_cast<const ZEN_ItemRevision*>(object))
      if (!IsZeroDateTime(revision->ReleaseDate) || AReleasing.contains(UpperCase(revision->GUID)))
        released.push_back(revision->HRID);
  for (const auto& [name, hrid] : ABatch) {
    if (std::find(released.begin(), released.end(), hrid) != released.end()) continue;
    if (RemoveLeftover(AFolders, "ItemRevisions/" + name,
                       "the payload of item revision \"" + LogSafeText(hrid, 200) + "\", which is not released,"))
      ++ARemoved.Unreleased;
  }
  return true;
}

// The removal over the folder questions of a store.
TReleaseLeftovers RemoveStoredLeftovers(TDataConnection_Abstract& AConnection, TStoredFolders& AFolders,
                                        int64_t AMinAgeSeconds) {
  TReleaseLeftovers removed;
  try {
    const int64_t now = UnixSecondsNow();
    auto unchanged = [&](const TStoredFolder& AFolder) {
      return AMinAgeSeconds <= 0 || (AFolder.ChangeKnown && now - AFolder.NewestChange >= AMinAgeSeconds);
    };
    auto listed = [&](const std::string& APath, const std::function<bool(const TStoredFolder&)>& AFolder) {
      std::string error;
      if (AFolders.ListFolders(APath, AFolder, error)) return true;
      Logger().Error("The folders of " + LogSafeText(AFolders.FolderLogName(APath), 400) +
                     " could not be listed; none more of them is removed: " + error);
      return false;
    };

    // The store's record of the releases in progress: a file time says nothing sure of a
    // release (a clock that stepped, a store whose times are off), the record does. A row
    // younger than the bound is a release that may still run; an older one, a release that
    // was killed. A store that keeps no record is judged by file times alone.
    std::vector<TReleaseInProgress> records;
    std::string recordError;
    switch (ReadReleasesInProgress(AConnection, records, recordError)) {
      case TReleaseRecords::Unreadable:
        Logger().Error("The releases in progress could not be read; nothing is removed: " + recordError);
        return removed;
      case TReleaseRecords::NotKept:
        Logger().Warn("The store keeps no record of the releases in progress; what releases left is judged by file "
                      "times alone");
        break;
      case TReleaseRecords::Read:
        break;
    }
    std::set<std::string> running, runningRevisions, killed;  // pre-upload areas, revision GUIDs, areas
    for (const TReleaseInProgress& record : records)
      if (record.AgeSeconds < cReleaseRecordLifetimeSeconds) {
        running.insert(record.Folder);
        runningRevisions.insert(UpperCase(record.RevisionGUID));
      } else {
        killed.insert(record.Folder);
      }

    // The pre-upload areas: nothing there outlives its release.
    std::set<std::string> left;  // areas that stay
    bool allListed = true;
    for (const std::string area : {"PreUploads", "Images/PreUploads"})
      allListed &= listed(area, [&](const TStoredFolder& AFolder) {
        if (running.contains(AFolder.Name)) return true;
        if (unchanged(AFolder) &&
            RemoveLeftover(AFolders, area + "/" + AFolder.Name, "the pre-upload area of an ended release"))
          ++removed.PreUploads;
        else
          left.insert(AFolder.Name);
        return true;
      });
    // The row of a killed release goes with its areas (kept while one may lie unlisted).
    for (const std::string& folder : killed) {
      if (!allListed || left.contains(folder)) continue;
      std::string error;
      if (ForgetReleaseInProgress(AConnection, folder, error))
        Logger().Info("Removed the record of the killed release of the pre-upload area " + LogSafeText(folder, 100));
      else
        Logger().Error("The record of the killed release of the pre-upload area " + LogSafeText(folder, 100) +
                       " could not be removed: " + error);
    }

    // The revision folders: kept where a released revision has the HRID they are named after.
    std::vector<std::pair<std::string, std::string>> batch;  // folder name, HRID
    bool readable = true;
    listed("ItemRevisions", [&](const TStoredFolder& AFolder) {
      const std::string& name = AFolder.Name;
      if (IsPayloadHashName(name) || !unchanged(AFolder)) return true;
      if (AFolder.Empty) {
        if (RemoveLeftover(AFolders, "ItemRevisions/" + name, "the empty folder")) ++removed.EmptyFolders;
        return true;
      }
      const std::string hrid = PercentDecode(name, TPercentDecode::Path);
      // A name that is not the stored form of an HRID is no revision's: left alone.
      if (hrid.empty() || StorageHRID(hrid) != name) return true;
      batch.emplace_back(name, hrid);
      if (batch.size() < cLeftoverBatch) return true;
      readable = RemoveUnreleased(AConnection, AFolders, batch, runningRevisions, removed);
      batch.clear();
      return readable;
    });
    if (readable) RemoveUnreleased(AConnection, AFolders, batch, runningRevisions, removed);
  } catch (const std::exception& e) {
    Logger().Error(e, "What ended releases left in the store could not be removed");
  }
  if (removed.PreUploads + removed.Unreleased + removed.EmptyFolders > 0)
    Logger().Info("---- Removed what ended releases left in the store: " + IntToStr(removed.PreUploads) +
                  " pre-upload areas, " + IntToStr(removed.Unreleased) + " payloads of revisions not released, " +
                  IntToStr(removed.EmptyFolders) + " empty folders");
  return removed;
}

}  // namespace

TReleaseLeftovers RemoveReleaseLeftovers(TDataConnection_Abstract& AConnection, TFileStorage_Abstract& AStorage,
                                         int64_t AMinAgeSeconds) {
  try {
    if (auto* folders = dynamic_cast<TStoredFolders*>(&AStorage))
      return RemoveStoredLeftovers(AConnection, *folders, AMinAgeSeconds);
    const auto* local = dynamic_cast<const TFileStorage_FileSystem*>(&AStorage);
    if (!local || local->RootFullPath().empty()) return {};
    TLocalStoredFolders folders{fs::path(local->RootFullPath())};
    return RemoveStoredLeftovers(AConnection, folders, AMinAgeSeconds);
  } catch (const std::exception& e) {
    Logger().Error(e, "What ended releases left in the store could not be removed");
    return {};
  }
}

}  // namespace quarn
