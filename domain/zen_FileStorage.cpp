/*
 * Finds storage kinds by name and makes stores from them, and supplies the storage interface's
 * default checks, which a kind may override. Creating a store looks its name up in one
 * process-wide registry and calls the constructor function found there. The default StoreFile
 * uploads first and then has CheckStoredFile compare the stored size with the size sent, which it
 * learns through StoredFileState. PrepareRepositoryOperation stands before that check: it clears
 * the result and stops at the first path that breaks the path rules.
 */
#include "domain/zen_FileStorage.h"

#include <cerrno>
#include <filesystem>

#include "base/SafePaths.h"
#include "base/StoredFile.h"
#include "base/SystemExt.h"
#include "base/SystemLog.h"
#include "base/VolumeFull.h"
#include "domain/CryptUtils.h"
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
  // A name registered with a null constructor is answered like an unknown one, so the call below
  // never goes through a null pointer.
  if (!FileStorageRegistry().Find(FSType, kind) || !kind) return nullptr;
  return kind();
}

std::vector<std::string> RegisteredFileStorageTypes() { return FileStorageRegistry().Names(); }

bool TellsFileStorageUnreachable(std::string_view AMessage) {
  if (!AMessage.ends_with(cFileStorageUnreachableMessage)) return false;
  const size_t before = AMessage.size() - cFileStorageUnreachableMessage.size();
  // With "Failed.\n" ahead of the sentence, before is 8 and the character at 7 is the line break,
  // so the message counts. The test for 0 comes first because there is no character at before - 1
  // when the sentence is the whole message.
  return before == 0 || AMessage[before - 1] == '\n';
}

// ---------------------------------------------------------------------------------------
// The interface's defaults.

TFileStorage_Abstract::TStoredFileState TFileStorage_Abstract::StoredFileState(const std::string& ARepositoryPath,
                                                                              int64_t& ASize, std::string& AFailure) {
  ASize = 0;
  AFailure.clear();
  // Existence is asked first because GetFileDownloadSize answers 0 both for an absent file and for
  // an empty one.
  if (!FileExists(ARepositoryPath)) return TStoredFileState::Missing;
  ASize = GetFileDownloadSize(ARepositoryPath);
  return TStoredFileState::Present;
}

void TFileStorage_Abstract::CheckStoredFile(const std::string& ARepositoryPath, const TSentFile& ASent,
                                            ZEN_Result& AResult) {
  if (!PrepareRepositoryOperation(AResult, {ARepositoryPath})) return;
  int64_t size = 0;
  std::string failure;
  switch (StoredFileState(ARepositoryPath, size, failure)) {
    case TStoredFileState::Unknown:
    case TStoredFileState::Unreachable: return AResult.SetError(failure);
    case TStoredFileState::Missing:
      Logger().Error("The stored file %s is missing right after it was stored", {LogSafeText(ARepositoryPath, 1024)},
                     ClassName());
      return AResult.SetError(std::string(cDataVolumeIOErrorMessage));
    case TStoredFileState::Present: break;
  }
  // The base compares only the size; ASent.MD5 and ASent.Archive play no part here.
  if (size != ASent.Size) {
    Logger().Error("The stored file %s holds %d bytes of the %d stored",
                   {LogSafeText(ARepositoryPath, 1024), static_cast<long long>(size), static_cast<long long>(ASent.Size)},
                   ClassName());
    return AResult.SetError(std::string(cDataVolumeIOErrorMessage));
  }
  AResult.SetError("");
  AResult.Success = true;
}

void TFileStorage_Abstract::StoreFile(const std::string& ARepositoryPath, const std::string& ALocalFile,
                                      const TSentFile& ASent, ZEN_Result& AResult) {
  UploadFile(ARepositoryPath, ALocalFile, AResult);
  // CheckStoredFile begins by clearing the result, so it runs only after a successful upload;
  // otherwise the upload's own message would be lost.
  if (AResult.Success) CheckStoredFile(ARepositoryPath, ASent, AResult);
}

TFileStorage_Abstract::TSentFile TFileStorage_Abstract::SentFileOf(const std::string& ALocalFile, bool AArchive,
                                                                   bool AWithMD5) {
  TSentFile sent;
  sent.Archive = AArchive;
  std::error_code ec;
  // The overload with an error code does not throw, so a failure reaches RaiseStoredFileFailure
  // with the system's own error number.
  const uintmax_t size = std::filesystem::file_size(ALocalFile, ec);
  if (ec) RaiseStoredFileFailure("Cannot read the size of", ALocalFile, ec.value());
  sent.Size = static_cast<int64_t>(size);
  if (!AWithMD5) return sent;
  try {
    sent.MD5 = CalcFileMD5(ALocalFile);
  } catch (const std::exception&) {
    RaiseStoredFileFailure("Cannot read", ALocalFile, EIO);
  }
  return sent;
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
  // Only the verdict is used: the normalised text is dropped, and callers go on with the path as
  // they gave it.
  return ResolveRelativePath(APath, cRules, normalised) == TPathFault::None;
}

bool PrepareRepositoryOperation(ZEN_Result& AResult, std::initializer_list<std::string_view> APaths) {
  AResult.SetError("");
  for (std::string_view path : APaths) {
    // The first bad path ends the check and decides the message: {"ok", ""} fails silently, {"ok",
    // "/"} fails with a reason.
    if (path.empty()) return false;
    if (!IsValidRepositoryPath(path)) {
      AResult.SetError("Invalid repository path \"" + LogSafeText(path, 256) + "\".");
      return false;
    }
  }
  return true;
}

}  // namespace quarn
