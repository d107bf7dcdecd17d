// The file store of kind "FileSystem": every stored file is an ordinary file under one root
// folder, and its download URLs are signed with a key that only the running store knows.
// TFileSystemStorageServer serves a file to whoever presents such a URL before it expires
// (requests whose URL parameter "server" is "fs").
//
// Safety of the mapping: a repository path is normalised ("." and empty steps dropped, ".."
// taking back one step) and refused when it would leave the root; a path that already
// starts with the root is taken as absolute (the mapping is idempotent). The real location
// of an existing file (links resolved) must lie under the real root as well.
//
// Writes never leave a partial file under a repository path: uploads and copies go, whole and
// flushed (CopyFileWhole), to a temporary name in the target folder and are renamed into
// place; a failure answers the data volume's sentence. MoveFile never replaces an existing
// file.

//
// The signing key is 32 bytes of the system's secure random generator, one per store: kept
// with the store's settings (its section of the settings file, "SigningKey", which the
// settings file's writer keeps 0600), made and written there by the first process that
// reads settings without one, and never logged or shown. So a URL is good for its whole
// validity whichever process of the server serves it, also after a restart; a store made
// from other settings has another key. A store made in memory (no settings file) keeps a
// key of its own. Signatures are compared in constant time; the file served is the very
// path whose signature was checked.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "domain/zen_FileStorage.h"
#include "server/SystemServer.h"

namespace quarn {

inline constexpr std::string_view cParameter_RootFolder = "RootFolder";
inline constexpr std::string_view cParameter_SigningKey = "SigningKey";
inline constexpr std::string_view cRequestParameterName = "server";
inline constexpr std::string_view cRequestParameterValue = "fs";
inline constexpr std::string_view cExpireTimeParameter = "expire";
inline constexpr std::string_view cSignatureParameter = "signature";
inline constexpr int cExpireMinutes = 10;
// The root used when none is configured, relative to the catalog's root.
inline constexpr std::string_view cDefaultFileStorageRoot = "Data/Files";

// A name as the store keeps it: the characters a file name cannot hold everywhere
// (" * / : < > ? \ |) and control bytes, and "%" too when AEncodePercent, percent-encoded
// with upper-case hexadecimal digits.
std::string EncodeStoredName(std::string_view AName, bool AEncodePercent);

class TFileStorage_FileSystem : public TFileStorage_Abstract {
 public:
  TFileStorage_FileSystem();
  ~TFileStorage_FileSystem() override;
  const char* ClassName() const override { return "TFileStorage_FileSystem"; }

  // The root as configured; a relative one lies under the catalog's root folder.
  void SetRootFolder(const std::string& ARootFolder);
  const std::string& RootFolder() const { return FRootFolder; }
  const std::string& RootFullPath() const { return FRootFullPath; }

  // The absolute file of a repository path ("/" alone is the root); empty when the path
  // would leave the root or there is no root.
  std::string GetAbsoluteFilePath(std::string_view ARelativePath) const;

  // The URL signature (standard Base64 of HMAC-SHA1 under the store's key) of a URL path
  // (already URL-encoded) and an expiry text.
  std::string SignURLPath(std::string_view AURLPath, std::string_view AExpireTimeStr) const;
  // True when ASignature is the signature of the two and the expiry (Unix seconds, UTC)
  // has not passed. Raises EConvertError for a signed expiry that is no number.
  bool VerifyURLSignature(std::string_view AURLPath, std::string_view AExpireTimeStr, std::string_view ASignature) const;

  // The clock of the URLs, in Unix seconds (UTC); tests may replace it.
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
  // The copy is checked in its work file (its size, an archive's directory) before it is
  // renamed over the path.
  void StoreFile(const std::string& ARepositoryPath, const std::string& ALocalFile, const TSentFile& ASent,
                 ZEN_Result& AResult) override;
  void MoveFolder(const std::string& ASourcePath, const std::string& ADestPath, ZEN_Result& AResult) override;
  void MoveFile(const std::string& ASourcePath, const std::string& ADestPath, ZEN_Result& AResult) override;
  void DownloadFile(const std::string& ASourcePath, const std::string& ADestPath, ZEN_Result& AResult) override;
  int64_t GetFileDownloadSize(const std::string& ARepositoryPath) override;
  bool FileExists(const std::string& ARepositoryPath) override;
  // The base's check of the size, then, for an archive, the stored file itself is opened
  // again and its directory walked (ZipArchiveFault).
  void CheckStoredFile(const std::string& ARepositoryPath, const TSentFile& ASent, ZEN_Result& AResult) override;

  // A regular file (not a link) at the absolute path, whose real location is under the root.
  bool IsStoredFile(const std::string& AAbsolutePath) const;

 private:
  // The absolute path of a checked repository path; empty (with AResult's message set)
  // when it leaves the root.
  std::string MapPath(const std::string& ARepositoryPath, ZEN_Result& AResult) const;
  // UploadFile, and with ASent StoreFile: the local file copied to the path through a work
  // file (CopyIntoPlace), checked against ASent before it is renamed over the path.
  void CopyToPath(const std::string& ARepositoryPath, const std::string& ASourceFilePath, const TSentFile* ASent,
                  ZEN_Result& AResult);
  // The start of an operation on one repository path: the checks, then AWork with the
  // absolute path; an exception is logged and reported in AResult.
  template <class TWork>
  void WithMappedPath(const std::string& ARepositoryPath, ZEN_Result& AResult, TWork AWork);

  std::string FRootFullPath;
  std::string FRootFolder;
  std::string FSecretKey;  // 32 random bytes
};

class TFileSystemStorageServer : public THttpServer {
 public:
  TFileSystemStorageServer(THttpRequest& ARequest, THttpResponse& AResponse,
                           std::string_view AClassName = "TFileSystemStorageServer");
  // The URL parameter "server" is "fs", any case.
  static bool IsFileSystemRequest(const THttpRequest& ARequest);
  void Execute() override;
  // A failure before Execute (a body past the request kind's bound, 413) is answered as
  // Execute answers its own: the caller's error with its status and text, any other 500.
  void HandleException(const std::exception& E) override;

  // The repository path a download URL path (as the host decoded it) names: the catalog's
  // base URL cut from the front, each step's percent escapes decoded once more and the
  // characters a stored name cannot hold encoded again.
  static std::string RepositoryPathOfURL(std::string_view AURLPath);
  // The URL path as it was signed: EncodeURL of the path without the base URL.
  static std::string SignedURLPathOfURL(std::string_view AURLPath);

 private:
  void Answer(int32_t AStatus, std::string_view AText);
};

}  // namespace quarn
