#include "services/FileStorage_S3.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "base/CommonUtils.h"
#include "base/SystemDigest.h"
#include "base/SystemExceptions.h"
#include "base/SystemExt.h"
#include "base/SystemLog.h"
#include "base/SystemSoap.h"
#include "base/SystemUtilities.h"
#include "base/VolumeFull.h"
#include "services/CloudFrontUrlSigner.h"

namespace quarn {

namespace fs = std::filesystem;

namespace {

constexpr int64_t cURLExpirySeconds = 10 * 60;
constexpr const char* cInvalidConnection = "Invalid connection to S3.";

// "scheme://host[:port]" of http or https, without a trailing "/"; empty when AEndpoint is
// neither.
std::string NormalizedEndpoint(std::string_view AEndpoint) {
  std::string e(Trim(AEndpoint));
  while (!e.empty() && e.back() == '/') e.pop_back();
  const size_t rest = StartsText(e, "https://") ? 8 : StartsText(e, "http://") ? 7 : 0;
  if (rest == 0 || e.size() == rest) return {};
  for (size_t i = rest; i < e.size(); ++i)
    if (static_cast<unsigned char>(e[i]) <= 0x20 || e[i] == '/' || e[i] == '?' || e[i] == '#' || e[i] == '@')
      return {};
  return e;
}

// Every "%5F" (any letter case) back to "_".
std::string UnderscoresKept(std::string AText) {
  for (size_t at = 0; (at = AText.find('%', at)) != std::string::npos;) {
    if (at + 2 < AText.size() && AText[at + 1] == '5' && (AText[at + 2] == 'F' || AText[at + 2] == 'f'))
      AText.replace(at, 3, "_");
    else
      ++at;
  }
  return AText;
}

constexpr std::string_view cStoreFailedText =
    "The file storage could not complete the request; the server's log has the details.";

// The client's sentence for a call that the store answered with a failure: its status only.
// The store's own text (its address, the bucket, the keys, the answer's document) never goes
// to the client.
std::string StoreStatusText(int32_t AStatus) {
  if (AStatus <= 0) return std::string(cStoreFailedText);
  return Format("The file storage refused the request (HTTP status %d); the server's log has the details.",
                static_cast<long long>(AStatus));
}

// StoreStatusText, with the store's own text logged under ALabel.
std::string StoreFailureText(std::string_view ALabel, int32_t AStatus, std::string_view AFullText) {
  Logger().Error(LogSafeText(AFullText, 1024), ALabel);
  return StoreStatusText(AStatus);
}

// The same for a failure that raised (a transport failure, a local file): logged whole; the
// client is told that the store could not be reached, of a full or read-only local volume,
// else that the store failed.
std::string StoreFailureText(std::string_view ALabel, const std::exception& E) {
  Logger().Error(E, "", ALabel);
  if (ServiceUnreachableOf(E)) return std::string(cFileStorageUnreachableMessage);
  const std::string volume = VolumeFailureTextOf(E);
  return volume.empty() ? std::string(cStoreFailedText) : volume;
}

// The repository operations turn an exception into their error, logged with ALabel.
template <class Fn>
void Guarded(ZEN_Result& AResult, std::string_view ALabel, Fn&& AFn) {
  try {
    AFn();
  } catch (const std::exception& E) {
    AResult.SetError(StoreFailureText(ALabel, E));
  }
}

}  // namespace

TFileStorage_S3::TFileStorage_S3() = default;
TFileStorage_S3::~TFileStorage_S3() = default;

int64_t TFileStorage_S3::SystemUnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string TFileStorage_S3::ServiceURL() const {
  return FEndpoint.empty() ? std::string(cS3DefaultServiceURL) : NormalizedEndpoint(FEndpoint);
}

std::unique_ptr<TS3ManagerAbstract> TFileStorage_S3::NewClient() const {
  auto client = S3ManagerClass(FPublicKey, FPrivateKey);
  client->ServiceURL = ServiceURL();
  client->Timeout = ClientTimeout;
  return client;
}

// ---------------------------------------------------------------------------------------
// Keys.

std::string TFileStorage_S3::GetFullRepositoryPath(std::string_view ARelativePath, bool /*AReadPath*/) const {
  // The prefix, one "/" unless the prefix ends with one or the path begins with one, then the
  // path. With an empty prefix every key of a path therefore begins with "/": buckets written
  // so hold their objects under such keys, and the store keeps to them.
  std::string key = FKeyPrefix;
  if (ARelativePath.empty()) return key;
  if (!key.ends_with('/') && ARelativePath.front() != '/') key += '/';
  key += ARelativePath;
  return key;
}

std::string TFileStorage_S3::FolderKey(std::string_view ARepositoryPath) const {
  std::string key = GetFullRepositoryPath(ARepositoryPath);
  if (!key.empty() && key.back() != '/') key += '/';
  return key;
}

std::string TFileStorage_S3::GetFullPathWithBacket(std::string_view ARepositoryPath) const {
  const std::string key = EncodeURL(GetFullRepositoryPath(ARepositoryPath));
  std::string path = key.starts_with("/") ? key : "/" + key;
  // Path style: "/", the bucket, "/" and the key as it is, so that a key that begins with "/"
  // (an empty prefix) is named by the URL and not the key without it.
  if (FCDNURL.empty()) path = "/" + EncodeURL(FBucket) + "/" + key;
  return UnderscoresKept(std::move(path));
}

// ---------------------------------------------------------------------------------------
// Settings.

void TFileStorage_S3::ExportToIni(TCustomIniFile& AIniFile, const std::string& ASection) {
  AIniFile.WriteString(ASection, cParameter_FileStorageType, cFileStorageType_S3);
  AIniFile.WriteString(ASection, cParameter_PublicKey, FPublicKey);
  AIniFile.WriteString(ASection, cParameter_PrivateKey, FPrivateKey);
  AIniFile.WriteString(ASection, cParameter_Bucket, FBucket);
  AIniFile.WriteString(ASection, cParameter_KeyPrefix, FKeyPrefix);
  if (!FEndpoint.empty()) AIniFile.WriteString(ASection, cParameter_Endpoint, FEndpoint);
}

void TFileStorage_S3::ImportFromIni(const TCustomIniFile& AIniFile, const std::string& ASection) {
  FPublicKey = AIniFile.ReadString(ASection, cParameter_PublicKey, "");
  FPrivateKey = AIniFile.ReadString(ASection, cParameter_PrivateKey, "");
  FBucket = AIniFile.ReadString(ASection, cParameter_Bucket, "");
  FKeyPrefix = AIniFile.ReadString(ASection, cParameter_KeyPrefix, "");
  FCDNURL = AIniFile.ReadString(ASection, cParameter_CDNURL, "");
  FEndpoint = AIniFile.ReadString(ASection, cParameter_Endpoint, "");
  FCDNKeyPairId = AIniFile.ReadString(ASection, cParameter_CDNKeyPairId, "");
  FS3Manager.reset();
  FS3Manager = std::make_unique<TMultithreadedS3Manager>(FPublicKey, FPrivateKey, NewClient());
}

void TFileStorage_S3::TestConnection(ZEN_Result& AResult) {
  AResult.SetError("");
  if (FPublicKey.empty() || FPrivateKey.empty() || FBucket.empty() || ServiceURL().empty() || !FS3Manager) {
    AResult.SetError(cInvalidConnection);
    return;
  }
  try {
    // One page of one key tells whether the bucket answers.
    TS3ObjectList objects;
    const TS3CallResult r = FS3Manager->S3Manager().ListBucket(FBucket, objects, nullptr, FKeyPrefix, "", 1);
    AResult.Success = r.Success;
    if (!r.Success) AResult.Message = StoreFailureText("TFileStorage_S3.TestConnection", r.ErrorCode, r.ErrorMessage);
  } catch (const std::exception& E) {
    AResult.SetError(StoreFailureText("TFileStorage_S3.TestConnection", E));
  }
}

void TFileStorage_S3::Initialize(ZEN_Result& AResult) { TestConnection(AResult); }

// ---------------------------------------------------------------------------------------
// Listing and jobs.

bool TFileStorage_S3::DoListBucket(const std::string& AKey, TS3ObjectList& AObjects, TS3Result& AS3Result,
                                   int32_t AMaxKeys) {
  for (int attempt = 0; attempt <= cNumRetries; ++attempt) {
    AObjects.clear();
    AS3Result.Assign(FS3Manager->S3Manager().ListBucket(FBucket, AObjects, nullptr, AKey, "", AMaxKeys));
    if (AS3Result.Success || AS3Result.ErrorCode != 0) break;
  }
  return AS3Result.Success;
}

bool TFileStorage_S3::ExecuteJobs(TS3JobList& AJobList, const std::string& ATimeOutError, ZEN_Result& AResult) {
  if (!FS3Manager->EnqueueJobList(AJobList)) {
    AResult.SetError("File storage manager is under heavy load. Please try again later.");
    return false;
  }
  if (!AJobList.WaitUntilDone()) {
    AResult.SetError(ATimeOutError);
    Logger().Error("Upload to S3 failed due to timeout", "TFileStorage_S3.ExecuteJobs");
    return false;
  }
  for (int i = 0; i < AJobList.Count(); ++i) {
    TS3Job* job = AJobList.Job(i);
    if (job->S3Result().Success) continue;
    AResult.SetError(job->S3Result().Unreachable ? std::string(cFileStorageUnreachableMessage)
                                                 : StoreStatusText(job->S3Result().ErrorCode));
    Logger().Error("Upload %s to S3 failed due to %s",
                   {LogSafeText(job->SourcePath(), 1024), LogSafeText(job->S3Result().ErrorMessage, 1024)},
                   "TFileStorage_S3.ExecuteJobs");
    return false;
  }
  AResult.SetError("");
  AResult.Success = true;
  return true;
}

// ---------------------------------------------------------------------------------------
// Uploads and deletions.

void TFileStorage_S3::UploadFile(const std::string& ARepositoryPath, const std::string& ASourceFilePath,
                                 ZEN_Result& AResult) {
  if (!PrepareRepositoryOperation(AResult, {ARepositoryPath})) return;
  Guarded(AResult, "TFileStorage_S3.UploadFile", [&] {
    TS3JobList list;
    list.AddPutJob(FBucket, GetFullRepositoryPath(ARepositoryPath), ASourceFilePath);
    ExecuteJobs(list, "Uploading of file to file storage timed out.", AResult);
  });
}

void TFileStorage_S3::StoreFile(const std::string& ARepositoryPath, const std::string& ALocalFile,
                                const TSentFile& ASent, ZEN_Result& AResult) {
  if (!PrepareRepositoryOperation(AResult, {ARepositoryPath})) return;
  Guarded(AResult, "TFileStorage_S3.StoreFile", [&] {
    const TSentFile sending = SentFileOf(ALocalFile, ASent.Archive, ASent.MD5.empty());
    const std::string md5 = ASent.MD5.empty() ? sending.MD5 : LowerCase(ASent.MD5);
    if (sending.Size != ASent.Size) {
      AResult.SetError(StoreFailureText("TFileStorage_S3.StoreFile", 0,
                                        Format("The file %s holds %d bytes, not the %d to be stored",
                                               ALocalFile, static_cast<long long>(sending.Size),
                                               static_cast<long long>(ASent.Size))));
      return;
    }
    TS3JobList list;
    list.AddPutJob(FBucket, GetFullRepositoryPath(ARepositoryPath), ALocalFile, md5);
    if (!ExecuteJobs(list, "Uploading of file to file storage timed out.", AResult)) return;
    // S3 answers every put with an ETag: the digest of the bytes it kept, or (an object
    // encrypted with a key of its service) another text, given after the store compared the
    // bytes with the Content-MD5 sent. A store that answers none is asked for the key.
    if (list.Job(0)->S3Result().ETag.empty()) CheckStoredFile(ARepositoryPath, ASent, AResult);
  });
}

void TFileStorage_S3::UploadFolder(const std::string& ARepositoryPath, const std::string& ASourceDirectory,
                                   ZEN_Result& AResult) {
  if (!PrepareRepositoryOperation(AResult, {ARepositoryPath})) return;
  Guarded(AResult, "", [&] {
    TS3JobList list;
    // Depth first, entries in name order; links are not followed.
    auto walk = [&](auto&& self, const fs::path& AFolder, const std::string& AKeyPath) -> void {
      std::vector<fs::directory_entry> entries{fs::directory_iterator(AFolder), fs::directory_iterator()};
      std::sort(entries.begin(), entries.end(),
                [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
      const std::string keyPath = AKeyPath.ends_with("/") ? AKeyPath : AKeyPath + "/";
      for (const fs::directory_entry& e : entries) {
        const std::string name = e.path().filename().string();
        const fs::file_status st = e.symlink_status();
        if (fs::is_directory(st))
          self(self, e.path(), keyPath + name);
        else if (fs::is_regular_file(st))
          list.AddPutJob(FBucket, keyPath + name, e.path().string());
      }
    };
    walk(walk, fs::path(ASourceDirectory), GetFullRepositoryPath(ARepositoryPath));
    if (list.Count() == 0) {
      AResult.Success = true;
      return;
    }
    ExecuteJobs(list, "Uploading of files to file storage timed out.", AResult);
  });
}

void TFileStorage_S3::ClearFolder(const std::string& ARepositoryPath, ZEN_Result& AResult) {
  if (!PrepareRepositoryOperation(AResult, {ARepositoryPath})) return;
  Guarded(AResult, "", [&] {
    TS3ObjectList objects;
    TS3Result listed;
    if (!DoListBucket(FolderKey(ARepositoryPath), objects, listed)) {
      AResult.SetError(StoreFailureText("TFileStorage_S3.ClearFolder", listed.ErrorCode, listed.ErrorMessage));
      return;
    }
    if (objects.empty()) {
      AResult.Success = true;
      return;
    }
    TS3JobList list;
    for (const TS3ObjectInfo& o : objects) list.AddDeleteJob(FBucket, o.Key);
    ExecuteJobs(list, "Clearing of existing files timed out.", AResult);
  });
}

// ---------------------------------------------------------------------------------------
// Folder questions.

bool TFileStorage_S3::ListFolders(const std::string& ARepositoryPath,
                                  const std::function<bool(const TStoredFolder&)>& AFolder, std::string& AError) {
  if (!IsValidRepositoryPath(ARepositoryPath) || !FS3Manager) {
    AError = cInvalidConnection;
    return false;
  }
  try {
    const std::string prefix = FolderKey(ARepositoryPath);
    TStoredFolder current;  // the folder whose keys are being read; no name before the first
    bool stopped = false;
    const TS3CallResult r =
        FS3Manager->S3Manager().ListBucketPages(FBucket, prefix, [&](TS3ObjectList& APage) {
          for (const TS3ObjectInfo& o : APage) {
            if (!o.Key.starts_with(prefix)) continue;
            const std::string_view rest = std::string_view(o.Key).substr(prefix.size());
            const size_t slash = rest.find('/');
            // A file directly under the path, or a key with an empty part: in no folder.
            if (slash == std::string_view::npos || slash == 0) continue;
            const std::string_view name = rest.substr(0, slash);
            if (name != current.Name) {
              if (!current.Name.empty() && !AFolder(current)) {
                stopped = true;
                return false;
              }
              current = TStoredFolder{std::string(name), 0, true, true};
            }
            if (rest.size() > slash + 1) current.Empty = false;
            if (IsZeroDateTime(o.Date))
              current.ChangeKnown = false;
            else
              current.NewestChange = std::max(current.NewestChange, DateTimeToUnixTimestamp(o.Date));
          }
          return true;
        });
    if (!r.Success) {
      AError = StoreFailureText("TFileStorage_S3.ListFolders", r.ErrorCode, r.ErrorMessage);
      return false;
    }
    // The last folder is whole once the listing has ended.
    if (!stopped && !current.Name.empty()) AFolder(current);
    return true;
  } catch (const std::exception& E) {
    AError = StoreFailureText("TFileStorage_S3.ListFolders", E);
    return false;
  }
}

bool TFileStorage_S3::RemoveFolder(const std::string& ARepositoryPath, std::string& AError) {
  ZEN_Result r;
  ClearFolder(ARepositoryPath, r);
  if (!r.Success) AError = r.Message.empty() ? std::string("invalid repository path") : r.Message;
  return r.Success;
}

std::string TFileStorage_S3::FolderLogName(const std::string& ARepositoryPath) const {
  return FolderKey(ARepositoryPath);
}

// ---------------------------------------------------------------------------------------
// Moves and downloads.

void TFileStorage_S3::MoveFolder(const std::string& ASourcePath, const std::string& ADestPath, ZEN_Result& AResult) {
  if (ASourcePath == ADestPath) return;
  if (!PrepareRepositoryOperation(AResult, {ASourcePath, ADestPath})) return;
  Guarded(AResult, "TFileStorage_S3.MoveFolder", [&] {
    const TS3CallResult r =
        NewClient()->MoveFolder(FBucket, FolderKey(ASourcePath), FBucket, FolderKey(ADestPath), "");
    AResult.Success = r.Success;
    if (!r.Success) AResult.Message = StoreFailureText("TFileStorage_S3.MoveFolder", r.ErrorCode, r.ErrorMessage);
  });
}

void TFileStorage_S3::MoveFile(const std::string& ASourcePath, const std::string& ADestPath, ZEN_Result& AResult) {
  if (ASourcePath == ADestPath) return;
  if (!PrepareRepositoryOperation(AResult, {ASourcePath, ADestPath})) return;
  Guarded(AResult, "TFileStorage_S3.MoveFile", [&] {
    const TS3CallResult r = NewClient()->MoveObject(FBucket, GetFullRepositoryPath(ASourcePath), FBucket,
                                                    GetFullRepositoryPath(ADestPath), "");
    AResult.Success = r.Success;
    if (!r.Success) AResult.Message = StoreFailureText("TFileStorage_S3.MoveFile", r.ErrorCode, r.ErrorMessage);
  });
}

void TFileStorage_S3::DownloadFile(const std::string& ASourcePath, const std::string& ADestPath, ZEN_Result& AResult) {
  if (ASourcePath == ADestPath) return;
  if (!PrepareRepositoryOperation(AResult, {ASourcePath})) return;
  Guarded(AResult, "TFileStorage_S3.DownloadFile", [&] {
    const fs::path folder = fs::path(ADestPath).parent_path();
    std::error_code ec;
    if (!folder.empty() && !fs::is_directory(folder) && !fs::create_directories(folder, ec))
      Logger().Error("Could not create Directory %s", {LogSafeText(folder.string(), 1024)}, "TFileStorage_S3");
    TS3CallResult r;
    try {
      r = NewClient()->GetObject(FBucket, GetFullRepositoryPath(ASourcePath), ADestPath, "", nullptr);
    } catch (...) {
      fs::remove(ADestPath, ec);
      throw;
    }
    AResult.Success = r.Success;
    if (!r.Success) {
      // The error answer is no copy of the stored file.
      fs::remove(ADestPath, ec);
      AResult.Message = StoreFailureText("TFileStorage_S3.DownloadFile", r.ErrorCode, r.ErrorMessage);
    }
  });
}

// ---------------------------------------------------------------------------------------
// Size and existence.

bool TFileStorage_S3::FindObject(const std::string& AKey, TS3ObjectInfo& AObject) {
  // The exact key, when present, sorts first among the keys that begin with it.
  TS3ObjectList objects;
  TS3Result r;
  if (!DoListBucket(AKey, objects, r, 1) || objects.empty() || objects.front().Key != AKey) return false;
  AObject = objects.front();
  return true;
}

int64_t TFileStorage_S3::GetFileDownloadSize(const std::string& ARepositoryPath) {
  if (!IsValidRepositoryPath(ARepositoryPath) || !FS3Manager) return 0;
  try {
    TS3ObjectInfo o;
    return FindObject(GetFullRepositoryPath(ARepositoryPath), o) ? o.Size : 0;
  } catch (const std::exception& E) {
    Logger().Warn(E, "", "TFileStorage_S3.S3FileSize");
    return 0;
  }
}

bool TFileStorage_S3::FileExists(const std::string& ARepositoryPath) {
  if (!IsValidRepositoryPath(ARepositoryPath) || !FS3Manager) return false;
  try {
    TS3ObjectInfo o;
    return FindObject(GetFullRepositoryPath(ARepositoryPath), o);
  } catch (const std::exception& E) {
    Logger().Warn(E, "", "TFileStorage_S3.FileExists");
    return false;
  }
}

TFileStorage_Abstract::TStoredFileState TFileStorage_S3::StoredFileState(const std::string& ARepositoryPath,
                                                                        int64_t& ASize, std::string& AFailure) {
  TS3ObjectInfo object;
  const TStoredFileState state = ObjectState(ARepositoryPath, object, AFailure);
  ASize = state == TStoredFileState::Present ? object.Size : 0;
  return state;
}

TFileStorage_Abstract::TStoredFileState TFileStorage_S3::ObjectState(const std::string& ARepositoryPath,
                                                                    TS3ObjectInfo& AObject, std::string& AFailure) {
  AObject = {};
  AFailure.clear();
  if (!IsValidRepositoryPath(ARepositoryPath)) return TStoredFileState::Missing;
  if (!FS3Manager) {
    AFailure = cInvalidConnection;
    return TStoredFileState::Unknown;
  }
  try {
    const std::string key = GetFullRepositoryPath(ARepositoryPath);
    TS3ObjectList objects;
    TS3Result r;
    if (!DoListBucket(key, objects, r, 1)) {
      AFailure = StoreFailureText("TFileStorage_S3.StoredFileState", r.ErrorCode, r.ErrorMessage);
      return TStoredFileState::Unknown;
    }
    if (objects.empty() || objects.front().Key != key) return TStoredFileState::Missing;
    AObject = objects.front();
    return TStoredFileState::Present;
  } catch (const std::exception& E) {
    AFailure = StoreFailureText("TFileStorage_S3.StoredFileState", E);
    return ServiceUnreachableOf(E) ? TStoredFileState::Unreachable : TStoredFileState::Unknown;
  }
}

void TFileStorage_S3::CheckStoredFile(const std::string& ARepositoryPath, const TSentFile& ASent, ZEN_Result& AResult) {
  if (!PrepareRepositoryOperation(AResult, {ARepositoryPath})) return;
  TS3ObjectInfo object;
  std::string failure;
  std::string fault;
  switch (ObjectState(ARepositoryPath, object, failure)) {
    case TStoredFileState::Unknown:
    case TStoredFileState::Unreachable: return AResult.SetError(failure);
    case TStoredFileState::Missing: fault = "it is missing"; break;
    case TStoredFileState::Present:
      // An object stored in one piece has the MD5 of its bytes for its ETag; one stored in
      // parts ("<digest>-<parts>") or by a store that answers none tells nothing of them.
      if (object.Size != ASent.Size)
        fault = Format("it holds %d bytes of the %d sent", static_cast<long long>(object.Size),
                       static_cast<long long>(ASent.Size));
      else if (!ASent.MD5.empty() && IsPlainMD5ETag(object.ETag) && !SameText(object.ETag, ASent.MD5))
        fault = "its ETag is not the MD5 digest of the bytes sent";
      break;
  }
  if (!fault.empty()) {
    AResult.SetError(StoreFailureText("TFileStorage_S3.CheckStoredFile", 0,
                                      "The stored object " + GetFullRepositoryPath(ARepositoryPath) +
                                          " is not the file sent: " + fault));
    return;
  }
  AResult.SetError("");
  AResult.Success = true;
}

// ---------------------------------------------------------------------------------------
// Download URLs.

void TFileStorage_S3::GetFileDownloadURL(const std::string& AFilePath, const std::string& /*AURLPath*/,
                                         const std::string& /*ARequestDomain*/, ZEN_URLResult& AResult) {
  if (!PrepareRepositoryOperation(AResult, {AFilePath})) return;
  Guarded(AResult, "TFileStorage_S3.GetFileDownloadURL", [&] {
    const std::string urlPath = GetFullPathWithBacket(AFilePath);
    const int64_t expires = UnixNow() + cURLExpirySeconds;
    if (!FCDNURL.empty()) {
      AResult.URL =
          SignURL_CloudFront(FCDNURL + urlPath, 25569.0 + static_cast<double>(expires) / 86400.0, FCDNKeyPairId);
    } else {
      const std::string expiresText = std::to_string(expires);
      const TSHA1Digest mac = HMACSHA1(FPrivateKey, "GET\n\n\n" + expiresText + "\n" + urlPath);
      const std::string signature = EncodeURLStrict(Base64Encode(std::span<const uint8_t>(mac.data(), mac.size())));
      AResult.URL = ServiceURL() + urlPath + "?AWSAccessKeyId=" + EncodeURLStrict(FPublicKey) +
                    "&Expires=" + expiresText + "&Signature=" + signature;
    }
    AResult.Size = 0;
    AResult.Success = true;
  });
}

}  // namespace quarn
