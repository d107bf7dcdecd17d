// The file store of kind "S3": every stored file is one object of a bucket, under a key
// prefix of the store's own, so that several servers can share one bucket.
//
// Uploads and deletions run as jobs on the workers of the job engine, so a folder of many
// files goes up in parallel; listings run on the calling thread through the engine's
// client; moves and downloads use a client made for the call. Download URLs are S3
// query-string-signed URLs on the endpoint, or content-delivery URLs signed with a canned
// policy when "CDN" is set.
//
// Keys: the key of a repository path is the key prefix, "/" and the path; with an empty
// prefix the path alone. Folder operations (ClearFolder, MoveFolder) work on the keys
// under "<key>/" only, so a neighbour whose name extends the folder's ("AB" and "ABC") is
// never touched; FileExists and GetFileDownloadSize answer for the exact key only.
//
// A failure of the store is told to the client in the server's words, never with the store's
// address, bucket or keys: a store that could not be reached (cFileStorageUnreachableMessage),
// one that refused a request (its HTTP status), or any other failure of the store.
//
// Settings of the file-storage section: "PublicKey", "PrivateKey", "Bucket", "KeyPrefix"
// (written and read), "CDN" and "CDNKeyPairId" (read only: set by hand) and "Endpoint"
// (scheme://host[:port]; https on the public endpoint when empty; written when set). The
// secret key is never logged.
//
// The store answers the folder questions of the start's cleanup (TStoredFolders): the
// folders under a path come from the paged listing of their keys, grouped by folder as the
// pages come (keys sort by name, so the keys of one folder are neighbours), each with the
// newest "LastModified" of its objects; a key that is the folder's own name with "/" (the
// marker some tools write) is no content.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "domain/ReleaseLeftovers.h"
#include "domain/zen_FileStorage.h"
#include "services/MultithreadedS3Manager.h"

namespace quarn {

inline constexpr std::string_view cParameter_PublicKey = "PublicKey";
inline constexpr std::string_view cParameter_PrivateKey = "PrivateKey";
inline constexpr std::string_view cParameter_Bucket = "Bucket";
inline constexpr std::string_view cParameter_KeyPrefix = "KeyPrefix";
inline constexpr std::string_view cParameter_CDNURL = "CDN";
inline constexpr std::string_view cParameter_Endpoint = "Endpoint";
inline constexpr std::string_view cParameter_CDNKeyPairId = "CDNKeyPairId";

class TFileStorage_S3 : public TFileStorage_Abstract, public TStoredFolders {
 public:
  TFileStorage_S3();
  ~TFileStorage_S3() override;
  const char* ClassName() const override { return "TFileStorage_S3"; }

  // The key of a repository path (AReadPath has no effect).
  std::string GetFullRepositoryPath(std::string_view ARelativePath, bool AReadPath = false) const;
  // The URL path of a stored file: "/" + bucket + "/" + key, percent-encoded ("_" kept),
  // without the bucket when downloads go through the content-delivery network.
  std::string GetFullPathWithBacket(std::string_view ARepositoryPath) const;
  // Lists the objects whose keys begin with AKey; up to 4 attempts while the failure has no
  // HTTP status. AMaxKeys 0 lists all.
  bool DoListBucket(const std::string& AKey, TS3ObjectList& AObjects, TS3Result& AS3Result, int32_t AMaxKeys = 0);
  // Queues the list and waits for it; false with the error in AResult.
  bool ExecuteJobs(TS3JobList& AJobList, const std::string& ATimeOutError, ZEN_Result& AResult);

  // The endpoint requests and URLs go to.
  std::string ServiceURL() const;
  // The job engine (nullptr before ImportFromIni).
  TMultithreadedS3Manager* S3Manager() const { return FS3Manager.get(); }
  // Milliseconds of connecting and of the longest stall, for every client of the store.
  int ClientTimeout = 90000;
  // The clock of the download URLs, in Unix seconds (UTC); tests may replace it.
  int64_t (*UnixNow)() = &SystemUnixNow;
  static int64_t SystemUnixNow();

  void ExportToIni(TCustomIniFile& AIniFile, const std::string& ASection) override;
  void ImportFromIni(const TCustomIniFile& AIniFile, const std::string& ASection) override;
  void TestConnection(ZEN_Result& AResult) override;
  void Initialize(ZEN_Result& AResult) override;
  void GetFileDownloadURL(const std::string& AFilePath, const std::string& AURLPath, const std::string& ARequestDomain,
                          ZEN_URLResult& AResult) override;
  void ClearFolder(const std::string& ARepositoryPath, ZEN_Result& AResult) override;
  void UploadFolder(const std::string& ARepositoryPath, const std::string& ASourceDirectory, ZEN_Result& AResult) override;
  void UploadFile(const std::string& ARepositoryPath, const std::string& ASourceFilePath, ZEN_Result& AResult) override;
  void MoveFolder(const std::string& ASourcePath, const std::string& ADestPath, ZEN_Result& AResult) override;
  void MoveFile(const std::string& ASourcePath, const std::string& ADestPath, ZEN_Result& AResult) override;
  void DownloadFile(const std::string& ASourcePath, const std::string& ADestPath, ZEN_Result& AResult) override;
  int64_t GetFileDownloadSize(const std::string& ARepositoryPath) override;
  bool FileExists(const std::string& ARepositoryPath) override;
  // One listing of the exact key: Unreachable when the store could not be reached, Unknown
  // when it answered the listing with a failure.
  TStoredFileState StoredFileState(const std::string& ARepositoryPath, int64_t& ASize, std::string& AFailure) override;
  // The object's size from the same listing, and its ETag compared with the MD5 sent where
  // the ETag is a plain MD5 digest. A fault answers the store's sentence.
  void CheckStoredFile(const std::string& ARepositoryPath, const TSentFile& ASent, ZEN_Result& AResult) override;
  // One put of the file with its MD5 digest (ASent's, or the file's), checked by the put's own
  // answer: the store refuses a body whose digest is not the one sent ("Content-MD5"), and an
  // answer whose ETag is another digest fails. Only a store whose answer has no ETag at all is
  // asked for the key's object afterwards (CheckStoredFile), which another writer of the key
  // may have replaced by then.
  void StoreFile(const std::string& ARepositoryPath, const std::string& ALocalFile, const TSentFile& ASent,
                 ZEN_Result& AResult) override;

  bool ListFolders(const std::string& ARepositoryPath, const std::function<bool(const TStoredFolder&)>& AFolder,
                   std::string& AError) override;
  bool RemoveFolder(const std::string& ARepositoryPath, std::string& AError) override;
  // The folder's key.
  std::string FolderLogName(const std::string& ARepositoryPath) const override;

 private:
  std::unique_ptr<TS3ManagerAbstract> NewClient() const;
  // The key of a folder, ending with "/".
  std::string FolderKey(std::string_view ARepositoryPath) const;
  // The exact key's object, when it exists.
  bool FindObject(const std::string& AKey, TS3ObjectInfo& AObject);
  // The exact key's object (size, ETag) from one listing, as StoredFileState tells it.
  TStoredFileState ObjectState(const std::string& ARepositoryPath, TS3ObjectInfo& AObject, std::string& AFailure);

  std::string FPublicKey;
  std::string FPrivateKey;
  std::string FBucket;
  std::string FKeyPrefix;
  std::string FCDNURL;
  std::string FEndpoint;
  std::string FCDNKeyPairId;
  std::unique_ptr<TMultithreadedS3Manager> FS3Manager;
};

}  // namespace quarn
