#include "domain/FileServer.h"

#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <span>
#include <system_error>
#include <vector>

#include "base/CommonUtils.h"
#include "base/SafePaths.h"
#include "base/SystemDigest.h"
#include "base/SystemExt.h"
#include "base/SystemLog.h"
#include "base/StoredFile.h"
#include "base/SystemUtilities.h"
#include "base/TextForms.h"
#include "base/VolumeFull.h"
#include "data/zen_DataSource.h"
#include "domain/QuarnConfig.h"
#include "domain/zen_Requests.h"
#include "server/ClientErrorStatus.h"
#include "server/SystemCatalog.h"

namespace quarn {

namespace fs = std::filesystem;

namespace {

constexpr size_t cSecretKeyBytes = 32;

// The key as the settings keep it: 64 hexadecimal digits; empty for any other text.
std::string KeyOfText(std::string_view AText) {
  if (AText.size() != cSecretKeyBytes * 2) return {};
  std::string key(cSecretKeyBytes, '\0');
  for (size_t i = 0; i < cSecretKeyBytes; ++i) {
    int value = 0;
    for (const char c : AText.substr(i * 2, 2)) {
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) return {};
      value = value * 16 + digit;
    }
    key[i] = static_cast<char>(value);
  }
  return key;
}

std::string TextOfKey(const std::string& AKey) {
  return BytesToHex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(AKey.data()), AKey.size()));
}

// The store's key kept in its section of the settings file AFileName: the one there, else a
// new one written there first (under the settings file's writers' lock, so that every
// process that starts on these settings at once ends with the same key). Empty when the
// file cannot be written (said in the log, without the key).
std::string KeptSigningKey(const std::string& AFileName, const std::string& ASection) {
  std::string key;
  const bool kept = UpdateSettingsFile(AFileName, [&](TMemIniFile& AIni) {
    key = KeyOfText(AIni.ReadString(ASection, cParameter_SigningKey, ""));
    if (!key.empty()) return;
    key = RandomBytes(cSecretKeyBytes);
    std::string text = TextOfKey(key);
    AIni.WriteString(ASection, cParameter_SigningKey, text);
    OPENSSL_cleanse(text.data(), text.size());
  });
  if (kept) return key;
  OPENSSL_cleanse(key.data(), key.size());
  Logger().Warn("The download URLs' signing key could not be kept in the settings file " + AFileName +
                ": URLs signed now are good in this process only");
  return {};
}

// What the store holds is its account's alone, whatever the umask: folders it makes are
// 0700, files it writes 0600.
constexpr fs::perms cStoreFilePerms = fs::perms::owner_read | fs::perms::owner_write;

// Makes the folder and those above it that are missing, each with mode 0700; true when the
// folder is there.
bool MakeStoreFolders(const fs::path& AFolder) {
  std::error_code ec;
  if (fs::is_directory(AFolder, ec)) return true;
  // Below the data folder the missing steps are made without following a link (one that
  // another account left there is refused, and nothing is made through it).
  if (std::string relative; LiesBelowFolderTop(AFolder.string(), relative))
    return OpenFolderBelowTop(AFolder.string(), 0700).Valid();
  const fs::path parent = AFolder.parent_path();
  if (!parent.empty() && parent != AFolder && !MakeStoreFolders(parent)) return false;
  if (::mkdir(AFolder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return fs::is_directory(AFolder, ec);
}

// Copies a local file to ATarget through a name of its own beside it, whole and flushed
// (TReplacedFileStream); the target is replaced at once or not at all. With ASent the copy is
// checked against it in its own work file before it takes the target's place: its size, and
// for an archive a directory that reads whole. A failure leaves no temporary file and puts
// the client's sentence for it (the data volume's) in AFailure.
bool CopyIntoPlace(const fs::path& ASource, const fs::path& ATarget, std::string& AFailure,
                   const TFileStorage_Abstract::TSentFile* ASent = nullptr) {
  try {
    TFileStream probe(ASource.string(), fmOpenRead);  // no target for a source that cannot be read
    TReplacedFileStream target(ATarget.string(), 0600);
    const int64_t copied = CopyFileInto(ASource.string(), target);
    if (ASent && ASent->Archive) {
      const std::string fault = ZipArchiveFault(target.FileName());
      if (!fault.empty()) {
        Logger().Error("The archive stored for %s does not read whole: %s", {LogSafeText(ATarget.string(), 1024), fault},
                       "TFileStorage_FileSystem.StoreFile");
        throw EInOutError(std::string(cDataVolumeIOErrorMessage), EIO);
      }
    }
    target.Replace(ASent ? ASent->Size : copied);
  } catch (const EInOutError& E) {
    AFailure = E.what();
    return false;
  } catch (const std::exception& E) {
    Logger().Error(E, "Copying " + LogSafeText(ASource.string(), 1024) + " into the file store");
    return false;
  }
  return true;
}

// Every directory and regular file of ASource (links are neither followed nor taken) put
// under ADest by AFile; directories made first. Stops at the first failure.
template <class TFileAction>
bool ForEachEntryInto(const fs::path& ASource, const fs::path& ADest, TFileAction AFile) {
  std::error_code ec;
  if (!MakeStoreFolders(ADest)) return false;
  fs::recursive_directory_iterator it(ASource, fs::directory_options::none, ec);
  if (ec) return false;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return false;
    const fs::path target = ADest / fs::relative(it->path(), ASource);
    if (fs::is_directory(st)) {
      if (!MakeStoreFolders(target)) return false;
    } else if (fs::is_regular_file(st)) {
      if (!AFile(it->path(), target)) return false;
    }
  }
  return !ec;
}

bool CopyTree(const fs::path& ASource, const fs::path& ADest, std::string& AFailure) {
  return ForEachEntryInto(ASource, ADest,
                          [&](const fs::path& AFrom, const fs::path& ATo) { return CopyIntoPlace(AFrom, ATo, AFailure); });
}

// Moves a file within the store, replacing the target (a copy through a temporary name when
// the two lie on different file systems).
bool MoveIntoPlace(const fs::path& ASource, const fs::path& ATarget) {
  std::error_code ec;
  fs::rename(ASource, ATarget, ec);
  if (!ec) {
    // Whoever wrote the file, the store keeps it to its account.
    fs::permissions(ATarget, cStoreFilePerms, ec);
    return true;
  }
  if (ec != std::errc::cross_device_link) return false;
  std::string failure;
  return CopyIntoPlace(ASource, ATarget, failure) && fs::remove(ASource, ec);
}

// The URL path without the catalog's current base URL and without leading "/".
std::string_view WithoutBaseURL(std::string_view AURLPath) {
  const std::string& base = Catalog().BaseURL();
  if (AURLPath.substr(0, base.size()) == base) AURLPath.remove_prefix(base.size());
  while (!AURLPath.empty() && AURLPath.front() == '/') AURLPath.remove_prefix(1);
  return AURLPath;
}

// Makes the folder of a local or stored file; a failure is logged and the caller goes on.
void ForceFolderOf(const fs::path& AFile) {
  const fs::path folder = AFile.parent_path();
  if (folder.empty() || fs::is_directory(folder)) return;
  if (!MakeStoreFolders(folder)) Logger().Error("Could not create Directory %s", {folder.string()});
}

}  // namespace

std::string EncodeStoredName(std::string_view AName, bool AEncodePercent) {
  static const auto make = [](bool APercent) {
    TPercentSet set{};
    for (int c = 0; c < 0x20; ++c) set[static_cast<size_t>(c)] = true;
    set[0x7F] = true;
    for (unsigned char c : cIllegalFileSystemCharacters) set[c] = true;
    if (APercent) set['%'] = true;
    return set;
  };
  static const TPercentSet withPercent = make(true), withoutPercent = make(false);
  return PercentEncode(AName, AEncodePercent ? withPercent : withoutPercent);
}

// ---------------------------------------------------------------------------------------
// TFileStorage_FileSystem.

TFileStorage_FileSystem::TFileStorage_FileSystem() : FSecretKey(RandomBytes(cSecretKeyBytes)) {}

TFileStorage_FileSystem::~TFileStorage_FileSystem() {
  // The key goes with the store; its bytes do not linger in freed memory.
  OPENSSL_cleanse(FSecretKey.data(), FSecretKey.size());
}

int64_t TFileStorage_FileSystem::SystemUnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void TFileStorage_FileSystem::SetRootFolder(const std::string& ARootFolder) {
  FRootFolder = ARootFolder;
  fs::path root(ARootFolder);
  if (!ARootFolder.empty() && root.is_relative()) root = fs::path(Catalog().RootDirectory()) / root;
  FRootFullPath = ARootFolder.empty() ? std::string() : root.lexically_normal().string();
  while (FRootFullPath.size() > 1 && FRootFullPath.back() == '/') FRootFullPath.pop_back();
}

std::string TFileStorage_FileSystem::GetAbsoluteFilePath(std::string_view ARelativePath) const {
  if (FRootFullPath.empty()) return {};
  std::string_view path = ARelativePath;
  // A path that already names a place under the root is taken as absolute.
  if (path == FRootFullPath) return FRootFullPath;
  if (path.size() > FRootFullPath.size() && path.substr(0, FRootFullPath.size()) == FRootFullPath &&
      path[FRootFullPath.size()] == '/')
    path.remove_prefix(FRootFullPath.size() + 1);
  // "." and empty steps dropped, ".." taking back one step; a path that climbs above the
  // root maps to nothing.
  static constexpr TPathRules cRules{.ParentStep = TParentStep::Fold,
                                     .Backslash = TBackslash::Plain,
                                     .LeadingSeparator = true,
                                     .RefuseDrive = false,
                                     .AllowTop = true,
                                     .MaxLength = 0};
  std::string relative;
  if (ResolveRelativePath(path, cRules, relative) != TPathFault::None) return {};
  return relative.empty() ? FRootFullPath : FRootFullPath + "/" + relative;
}

bool TFileStorage_FileSystem::IsStoredFile(const std::string& AAbsolutePath) const {
  if (AAbsolutePath.empty()) return false;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(AAbsolutePath, ec))) return false;
  return LiesInsideFolder(FRootFullPath, AAbsolutePath);
}

std::string TFileStorage_FileSystem::MapPath(const std::string& ARepositoryPath, ZEN_Result& AResult) const {
  std::string path = GetAbsoluteFilePath(ARepositoryPath);
  if (path.empty() || path == FRootFullPath)
    AResult.SetError(FRootFullPath.empty() ? "File storage folder not specified."
                                           : "Invalid repository path \"" + LogSafeText(ARepositoryPath, 256) + "\".");
  return path == FRootFullPath ? std::string() : path;
}

std::string TFileStorage_FileSystem::SignURLPath(std::string_view AURLPath, std::string_view AExpireTimeStr) const {
  std::string text(AURLPath);
  text += AExpireTimeStr;
  return Base64Encode(HMACSHA1(FSecretKey, text));
}

bool TFileStorage_FileSystem::VerifyURLSignature(std::string_view AURLPath, std::string_view AExpireTimeStr,
                                                 std::string_view ASignature) const {
  if (AURLPath.empty() || AExpireTimeStr.empty() || ASignature.empty()) return false;
  if (!ConstantTimeEquals(SignURLPath(AURLPath, AExpireTimeStr), ASignature)) return false;
  return StrToInt64(AExpireTimeStr) >= UnixNow();
}

void TFileStorage_FileSystem::ExportToIni(TCustomIniFile& AIniFile, const std::string& ASection) {
  AIniFile.WriteString(ASection, cParameter_FileStorageType, cFileStorageType_FileSystem);
  AIniFile.WriteString(ASection, cParameter_RootFolder, FRootFolder);
  // The key goes with the store's settings, so that the store made from them again signs
  // and checks alike.
  std::string text = TextOfKey(FSecretKey);
  AIniFile.WriteString(ASection, cParameter_SigningKey, text);
  OPENSSL_cleanse(text.data(), text.size());
}

void TFileStorage_FileSystem::ImportFromIni(const TCustomIniFile& AIniFile, const std::string& ASection) {
  SetRootFolder(AIniFile.ReadString(ASection, cParameter_RootFolder, ""));
  std::string text = AIniFile.ReadString(ASection, cParameter_SigningKey, "");
  std::string key = KeyOfText(text);
  OPENSSL_cleanse(text.data(), text.size());
  if (key.empty())
    if (const auto* file = dynamic_cast<const TMemIniFile*>(&AIniFile); file && !file->SourceFile().empty())
      key = KeptSigningKey(file->SourceFile(), ASection);
  if (key.empty()) return;
  OPENSSL_cleanse(FSecretKey.data(), FSecretKey.size());
  FSecretKey = std::move(key);
}

void TFileStorage_FileSystem::TestConnection(ZEN_Result& AResult) {
  AResult.SetError("");
  if (FRootFullPath.empty())
    AResult.SetError("File storage folder not specified.");
  else if (fs::is_directory(FRootFullPath))
    AResult.Success = true;
  else
    AResult.SetError("File storage folder does not exist.");
}

void TFileStorage_FileSystem::Initialize(ZEN_Result& AResult) {
  AResult.SetError("");
  try {
    if (FRootFolder.empty()) SetRootFolder(std::string(cDefaultFileStorageRoot));
    if (MakeStoreFolders(FRootFullPath))
      AResult.Success = true;
    else
      AResult.SetError("Failed to create folder " + FRootFullPath);
  } catch (const std::exception& E) {
    Logger().Error(E, "TFileStorage_FileSystem");
    AResult.SetError("Failed to create folder " + FRootFullPath + "\n" + E.what());
  }
}

void TFileStorage_FileSystem::GetFileDownloadURL(const std::string& AFilePath, const std::string& AURLPath,
                                                 const std::string& ARequestDomain, ZEN_URLResult& AResult) {
  AResult.SetError("");
  if (!FileExists(AFilePath)) {
    AResult.SetError("File does not exist.");
    return;
  }
  const std::string urlPath = EncodeURL(AURLPath);
  const std::string expire = std::to_string(UnixNow() + cExpireMinutes * 60);
  const std::string signature = EncodeURLStrict(SignURLPath(urlPath, expire));
  AResult.URL = ARequestDomain + JoinPaths(Catalog().BaseURL(), urlPath, "/") + "?" + std::string(cRequestParameterName) +
                "=" + std::string(cRequestParameterValue) + "&" + std::string(cExpireTimeParameter) + "=" + expire + "&" +
                std::string(cSignatureParameter) + "=" + signature;
  AResult.Size = GetFileDownloadSize(AFilePath);
  AResult.Success = true;
}

template <class TWork>
void TFileStorage_FileSystem::WithMappedPath(const std::string& ARepositoryPath, ZEN_Result& AResult, TWork AWork) {
  if (!PrepareRepositoryOperation(AResult, {ARepositoryPath})) return;
  try {
    const std::string path = MapPath(ARepositoryPath, AResult);
    if (!path.empty()) AWork(path);
  } catch (const std::exception& E) {
    Logger().Error(E, "TFileStorage_FileSystem");
    AResult.SetError(E.what());
  }
}

void TFileStorage_FileSystem::ClearFolder(const std::string& ARepositoryPath, ZEN_Result& AResult) {
  WithMappedPath(ARepositoryPath, AResult, [&](const std::string& AFolder) {
    std::error_code ec;
    fs::remove_all(AFolder, ec);
    if (ec || fs::exists(fs::symlink_status(AFolder)))
      AResult.SetError("Failed to clear folder.");
    else
      AResult.Success = true;
  });
}

void TFileStorage_FileSystem::UploadFolder(const std::string& ARepositoryPath, const std::string& ASourceDirectory,
                                           ZEN_Result& AResult) {
  WithMappedPath(ARepositoryPath, AResult, [&](const std::string& AFolder) {
    std::string failure;
    if (CopyTree(ASourceDirectory, AFolder, failure))
      AResult.Success = true;
    else
      AResult.SetError(failure.empty() ? std::string("Failed to copy files.") : failure);
  });
}

void TFileStorage_FileSystem::UploadFile(const std::string& ARepositoryPath, const std::string& ASourceFilePath,
                                         ZEN_Result& AResult) {
  CopyToPath(ARepositoryPath, ASourceFilePath, nullptr, AResult);
}

void TFileStorage_FileSystem::StoreFile(const std::string& ARepositoryPath, const std::string& ALocalFile,
                                        const TSentFile& ASent, ZEN_Result& AResult) {
  CopyToPath(ARepositoryPath, ALocalFile, &ASent, AResult);
}

void TFileStorage_FileSystem::CopyToPath(const std::string& ARepositoryPath, const std::string& ASourceFilePath,
                                         const TSentFile* ASent, ZEN_Result& AResult) {
  WithMappedPath(ARepositoryPath, AResult, [&](const std::string& ATarget) {
    const fs::path folder = fs::path(ATarget).parent_path();
    std::string failure;
    if (!MakeStoreFolders(folder)) {
      const std::string_view state = VolumeStateMessage(errno);
      AResult.SetError(state.empty() ? std::string("Failed to create directories") : std::string(state));
    } else if (CopyIntoPlace(ASourceFilePath, ATarget, failure, ASent)) {
      AResult.Success = true;
    } else {
      AResult.SetError(failure.empty() ? std::string("Failed to copy file.") : failure);
    }
  });
}

void TFileStorage_FileSystem::MoveFolder(const std::string& ASourcePath, const std::string& ADestPath,
                                         ZEN_Result& AResult) {
  if (!PrepareRepositoryOperation(AResult, {ASourcePath, ADestPath})) return;
  const std::string source = MapPath(ASourcePath, AResult);
  const std::string dest = MapPath(ADestPath, AResult);
  if (source.empty() || dest.empty()) return;
  // Files are renamed into place one by one (each replaces its target at once); the
  // emptied source goes afterwards.
  AResult.Success = fs::is_directory(fs::symlink_status(source)) && ForEachEntryInto(source, dest, MoveIntoPlace);
  if (AResult.Success) {
    std::error_code ec;
    fs::remove_all(source, ec);
  }
}

void TFileStorage_FileSystem::MoveFile(const std::string& ASourcePath, const std::string& ADestPath,
                                       ZEN_Result& AResult) {
  if (!PrepareRepositoryOperation(AResult, {ASourcePath, ADestPath})) return;
  const std::string source = MapPath(ASourcePath, AResult);
  const std::string dest = MapPath(ADestPath, AResult);
  if (source.empty() || dest.empty()) return;
  ForceFolderOf(dest);
  int error = 0;
  if (IsStoredFile(source)) {
    // A file at the target is never replaced.
    if (RenameIfAbsent(source, dest)) {
      AResult.Success = true;
      return;
    }
    error = errno;
  }
  const std::string message = Format("Failed to move file %s to %s", ASourcePath, ADestPath);
  AResult.SetError(message);
  Logger().Error(message + "\r\n" + (error ? std::strerror(error) : "The source is no stored file."));
}

void TFileStorage_FileSystem::DownloadFile(const std::string& ASourcePath, const std::string& ADestPath,
                                           ZEN_Result& AResult) {
  // ADestPath is a local file of the server, no repository path.
  if (!PrepareRepositoryOperation(AResult, {ASourcePath})) return;
  const std::string source = MapPath(ASourcePath, AResult);
  if (source.empty()) return;
  ForceFolderOf(ADestPath);
  std::string failure = "The source is no stored file.";
  if (IsStoredFile(source)) {
    try {
      CopyFileWhole(source, ADestPath, 0600);
      // A file that was there keeps its mode through the copy; the copy is the account's alone.
      std::error_code ec;
      fs::permissions(ADestPath, cStoreFilePerms, ec);
      AResult.Success = true;
      return;
    } catch (const std::exception& E) {
      failure = E.what();
    }
  }
  const std::string message = Format("Failed to copy file %s to %s", ASourcePath, ADestPath);
  AResult.SetError(message);
  Logger().Error(message + "\r\n" + failure);
}

int64_t TFileStorage_FileSystem::GetFileDownloadSize(const std::string& ARepositoryPath) {
  const std::string path = GetAbsoluteFilePath(ARepositoryPath);
  if (!IsStoredFile(path)) return 0;
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<int64_t>(size);
}

bool TFileStorage_FileSystem::FileExists(const std::string& ARepositoryPath) {
  return IsStoredFile(GetAbsoluteFilePath(ARepositoryPath));
}

void TFileStorage_FileSystem::CheckStoredFile(const std::string& ARepositoryPath, const TSentFile& ASent,
                                              ZEN_Result& AResult) {
  TFileStorage_Abstract::CheckStoredFile(ARepositoryPath, ASent, AResult);
  if (!AResult.Success || !ASent.Archive) return;
  const std::string fault = ZipArchiveFault(GetAbsoluteFilePath(ARepositoryPath));
  if (fault.empty()) return;
  Logger().Error("The stored archive %s does not read whole: %s", {LogSafeText(ARepositoryPath, 1024), fault},
                 "TFileStorage_FileSystem.CheckStoredFile");
  AResult.SetError(std::string(cDataVolumeIOErrorMessage));
}

// ---------------------------------------------------------------------------------------
// TFileSystemStorageServer.

TFileSystemStorageServer::TFileSystemStorageServer(THttpRequest& ARequest, THttpResponse& AResponse,
                                                   std::string_view AClassName)
    : THttpServer(ARequest, AResponse, AClassName) {}

bool TFileSystemStorageServer::IsFileSystemRequest(const THttpRequest& ARequest) {
  return SameText(ARequest.GetURLParameterValue(cRequestParameterName), cRequestParameterValue);
}

std::string TFileSystemStorageServer::RepositoryPathOfURL(std::string_view AURLPath) {
  const std::string_view rest = WithoutBaseURL(AURLPath);
  std::string path;
  size_t start = 0;
  for (size_t i = 0; i <= rest.size(); ++i) {
    if (i < rest.size() && rest[i] != '/') continue;
    if (i > start || !path.empty()) {
      if (!path.empty()) path += '/';
      path += EncodeStoredName(PercentDecode(rest.substr(start, i - start), TPercentDecode::Path), false);
    }
    start = i + 1;
  }
  return path;
}

std::string TFileSystemStorageServer::SignedURLPathOfURL(std::string_view AURLPath) {
  return EncodeURL(WithoutBaseURL(AURLPath));
}

void TFileSystemStorageServer::Answer(int32_t AStatus, std::string_view AText) {
  Response->ResetTransmitFile();
  Response->SetStatusCode(AStatus);
  Response->ContentType = "text/plain";
  Response->WriteString(AText);
}

void TFileSystemStorageServer::Execute() {
  try {
    TActionRequest request(Request);
    auto* store = dynamic_cast<TFileStorage_FileSystem*>(&request.FileStorage());
    if (!store) {
      Answer(500, "Server Error");
      return;
    }
    const std::string url = Request->Url();
    if (!store->VerifyURLSignature(SignedURLPathOfURL(url), Request->GetURLParameterValue(cExpireTimeParameter),
                                   Request->GetURLParameterValue(cSignatureParameter))) {
      Answer(403, "Forbidden");
      return;
    }
    const std::string repositoryPath = RepositoryPathOfURL(url);
    // The path checked is the path opened.
    const std::string file = IsValidRepositoryPath(repositoryPath) ? store->GetAbsoluteFilePath(repositoryPath) : "";
    if (!store->IsStoredFile(file)) {
      Logger().Info("Could not find file %s requested from TFileSystemStorageServer", {file.empty() ? repositoryPath : file});
      Answer(404, "File does not exist");
      return;
    }
    std::string ext = ExtractFileExt(file);
    if (!ext.empty()) ext.erase(0, 1);
    const std::string mime = Catalog().GetMIMEType(ext);
    Response->ContentType = mime.empty() ? "application/octet-stream" : mime;
    Response->SetFileToTransmit(file);
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    Response->ContentLength = ec ? 0 : static_cast<int64_t>(size);
  } catch (const std::exception& E) {
    Logger().Error(E, "TFileSystemStorageServer");
    Answer(500, "Server Error");
  }
}

void TFileSystemStorageServer::HandleException(const std::exception& E) {
  // Logged once already, by the request run that called this.
  const int32_t status = ClientErrorStatus(E);
  if (status != 0) return Answer(status, ClientFailureMessage(E));
  Answer(500, "Server Error");
}

}  // namespace quarn
