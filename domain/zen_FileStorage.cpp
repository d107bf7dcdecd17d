#include "domain/zen_FileStorage.h"

#include "base/SafePaths.h"
#include "base/SystemExt.h"
#include "base/SystemLog.h"
#include "domain/FileServer.h"
#include "domain/zen_AccessControl.h"

namespace quarn {

// ---------------------------------------------------------------------------------------
// Registry.

namespace {

// Made on first use with the built-in kind ("FileSystem"), so that it is there whatever the
// linker kept. The S3 storage, a client of an outside service, is registered by the services
// library's registration.
TKindRegistry<TFileStorageClass>& FileStorageRegistry() {
  static TKindRegistry<TFileStorageClass> registry(
      {{std::string(cFileStorageType_FileSystem), &FileStorageClassOf<TFileStorage_FileSystem>}});
  return registry;
}

}  // namespace

void RegisterFileStorage(const std::string& FSType, TFileStorageClass FileStorageClass) {
  FileStorageRegistry().Register(FSType, FileStorageClass);
}

std::unique_ptr<TFileStorage_Abstract> CreateFileStorage(const std::string& FSType) {
  TFileStorageClass kind = nullptr;
  if (!FileStorageRegistry().Find(FSType, kind) || !kind) return nullptr;
  return kind();
}

std::vector<std::string> RegisteredFileStorageTypes() { return FileStorageRegistry().Names(); }

// ---------------------------------------------------------------------------------------
// The interface's defaults.

TFileStorage_Abstract::TStoredFileState TFileStorage_Abstract::StoredFileState(const std::string& ARepositoryPath,
                                                                              int64_t& ASize, std::string& AFailure) {
  ASize = 0;
  AFailure.clear();
  if (!FileExists(ARepositoryPath)) return TStoredFileState::Missing;
  ASize = GetFileDownloadSize(ARepositoryPath);
  return TStoredFileState::Present;
}

// ---------------------------------------------------------------------------------------
// Repository paths.

bool IsValidRepositoryPath(std::string_view APath) {
  // Stored names exactly as given: no step to drop or fold, one trailing "/" for a folder.
  static constexpr TPathRules cRules{.Backslash = TBackslash::Refuse,
                                     .ControlBytes = TControlBytes::Refused,
                                     .DropEmptySteps = false,
                                     .TrailingSeparator = true,
                                     .RefuseDrive = false,
                                     .MaxLength = 0};
  std::string normalised;
  return ResolveRelativePath(APath, cRules, normalised) == TPathFault::None;
}

bool PrepareRepositoryOperation(ZEN_Result& AResult, std::initializer_list<std::string_view> APaths) {
  AResult.SetError("");
  for (std::string_view path : APaths) {
    if (path.empty()) return false;
    if (!IsValidRepositoryPath(path)) {
      AResult.SetError("Invalid repository path \"" + LogSafeText(path, 256) + "\".");
      return false;
    }
  }
  return true;
}

}  // namespace quarn
