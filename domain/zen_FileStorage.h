// The file storage interface and the registry of storage kinds.
//
// A file store keeps the payload files of released item revisions and uploaded images
// outside the database. TFileStorage_Abstract is the one interface every other part uses:
// upload local files and folders, move and delete stored ones, download them back, ask for
// sizes and existence, and hand out download URLs valid for ten minutes. The connection
// manager makes the configured kind once and shares that one instance between all request
// threads, so every operation may run on several threads at once.
//
// Repository paths are relative to the store, with "/" between their parts ("Images/" +
// key, "ItemRevisions/E/E.zip"). Local paths (sources of uploads, destinations of
// downloads) are ordinary paths of the server. Operations report the failures of their own
// work in the result they are given and do not raise for them; GetFileDownloadSize and
// FileExists answer 0 and false on failure.
//
// Every kind starts each operation with PrepareRepositoryOperation: it resets the result
// and refuses a repository path that is empty, holds an empty, "." or ".." part, a
// backslash or a control byte. So no caller reaches outside the store, and ClearFolder and
// MoveFolder never touch the store's root.
//
// Kinds register by name (RegisterFileStorage); lookups ignore case and the first entry of
// a name wins. The built-in kind "FileSystem" is registered on first use of the registry;
// "S3" by the services library's registration (RegisterServices).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Classes.h"
#include "data/zen_DataSource.h"
#include "data/zen_Objects.h"

namespace quarn {

// ---------------------------------------------------------------------------------------
// Names.

// The settings key that names the kind.
inline constexpr std::string_view cParameter_FileStorageType = "FileStorageType";
inline constexpr std::string_view cFileStorageType_FileSystem = "FileSystem";
inline constexpr std::string_view cFileStorageType_S3 = "S3";

// ---------------------------------------------------------------------------------------
// The interface.

// What the client is told of a call that met a store it reaches over the network unreachable
// (no connection, no answer in time, the connection lost before the answer): the store's
// address stays in the log.
inline constexpr std::string_view cFileStorageUnreachableMessage =
    "The file storage could not be reached; try again in a few seconds (the server's log has the details).";

// Whether a client's message tells of a store that could not be reached: the sentence itself,
// or a message whose last line it is (a handler's own first lines before the store's sentence).
// Such a failure is answered as one to send again later (503 where the answer has a status).
bool TellsFileStorageUnreachable(std::string_view AMessage);

class TFileStorage_Abstract : public TObject {
 public:
  virtual const char* ClassName() const { return "TFileStorage_Abstract"; }

  // Writes "FileStorageType" with the kind's own name, then the kind's keys.
  virtual void ExportToIni(TCustomIniFile& AIniFile, const std::string& ASection) = 0;
  // Reads the kind's keys; a missing key reads as empty text.
  virtual void ImportFromIni(const TCustomIniFile& AIniFile, const std::string& ASection) = 0;
  // Success when the store can be used; otherwise Message says why.
  virtual void TestConnection(ZEN_Result& AResult) = 0;
  // Prepares the store at start-up; reports like TestConnection.
  virtual void Initialize(ZEN_Result& AResult) = 0;
  // A download URL of the stored file AFilePath, valid for 10 minutes, and its Size where
  // the kind knows it (else 0). AURLPath is what the URL shows after the application's
  // base URL; ARequestDomain the scheme and host of the incoming request.
  virtual void GetFileDownloadURL(const std::string& AFilePath, const std::string& AURLPath,
                                  const std::string& ARequestDomain, ZEN_URLResult& AResult) = 0;
  // Everything stored under the path is gone; Success also when there was nothing.
  virtual void ClearFolder(const std::string& ARepositoryPath, ZEN_Result& AResult) = 0;
  // Every file of the local tree is stored under the path, relative paths kept.
  virtual void UploadFolder(const std::string& ARepositoryPath, const std::string& ASourceDirectory,
                            ZEN_Result& AResult) = 0;
  // The local file is stored at the path, replacing what was there.
  virtual void UploadFile(const std::string& ARepositoryPath, const std::string& ASourceFilePath,
                          ZEN_Result& AResult) = 0;
  // Everything under the source path now lies under the destination path.
  virtual void MoveFolder(const std::string& ASourcePath, const std::string& ADestPath, ZEN_Result& AResult) = 0;
  // The stored file now lies at the destination path.
  virtual void MoveFile(const std::string& ASourcePath, const std::string& ADestPath, ZEN_Result& AResult) = 0;
  // The stored file is copied to the local file ADestPath; its folder is made when missing.
  virtual void DownloadFile(const std::string& ASourcePath, const std::string& ADestPath, ZEN_Result& AResult) = 0;
  // The size in bytes; 0 when the file is absent or cannot be reached.
  virtual int64_t GetFileDownloadSize(const std::string& ARepositoryPath) = 0;
  // True when the file is stored. (Inside a kind, the base's free function of the same name
  // is quarn::FileExists.)
  virtual bool FileExists(const std::string& ARepositoryPath) = 0;

  // What the store knows of one stored file.
  enum class TStoredFileState : uint8_t { Present, Missing, Unknown, Unreachable };
  // Present (with its size in ASize) or Missing; Unknown when the store could not tell (it
  // refused the question, or answered what is no answer to it), Unreachable when it could not
  // be reached (the question may be asked again once it is back), each with the client's
  // sentence for it in AFailure. The base answers from FileExists and GetFileDownloadSize; a
  // kind that can fail to answer tells Unknown and Unreachable apart.
  virtual TStoredFileState StoredFileState(const std::string& ARepositoryPath, int64_t& ASize, std::string& AFailure);

  // What was sent to the store, to check the stored file against.
  struct TSentFile {
    int64_t Size = 0;
    std::string MD5;     // 32 hexadecimal digits, either case; empty when not known
    bool Archive = false;  // a zip archive, whose directory must read whole where it is stored
  };
  // What the store answers of a file it was given, which is stored whole before success is
  // answered: Success when the stored file at ARepositoryPath is there with the size sent
  // (and, where the kind can tell, the digest sent, or, for an archive on this machine's
  // volume, a directory that reads whole); otherwise the client's sentence for the fault
  // (the data volume's for a local store, the file storage's for a remote one), its details
  // logged. The base asks StoredFileState.
  virtual void CheckStoredFile(const std::string& ARepositoryPath, const TSentFile& ASent, ZEN_Result& AResult);
  // The local file stored at the path (replacing what was there) and checked against ASent as
  // CheckStoredFile checks, before success is answered. The check reads this writer's own
  // copy: another writer of the same path at the same time never makes it fail, and the path
  // then holds whichever whole file was stored last. The base uploads (UploadFile) and then
  // checks the path (CheckStoredFile); a kind that can check its own copy before it takes the
  // path's place does so (the local store's work file).
  virtual void StoreFile(const std::string& ARepositoryPath, const std::string& ALocalFile, const TSentFile& ASent,
                         ZEN_Result& AResult);
  // TSentFile of a local file about to be sent (its size, MD5 when AWithMD5); raises
  // EInOutError with the data volume's sentence when the file cannot be read.
  static TSentFile SentFileOf(const std::string& ALocalFile, bool AArchive, bool AWithMD5);
};

// A storage kind: its virtual constructor.
using TFileStorageClass = std::unique_ptr<TFileStorage_Abstract> (*)();

template <class T>
std::unique_ptr<TFileStorage_Abstract> FileStorageClassOf() {
  return std::make_unique<T>();
}

// ---------------------------------------------------------------------------------------
// Registry.

// Appends the kind; no check for a name already present.
void RegisterFileStorage(const std::string& FSType, TFileStorageClass FileStorageClass);
// A new, unconfigured store of the first kind whose name equals FSType ignoring case;
// nullptr when there is none. The caller owns it.
std::unique_ptr<TFileStorage_Abstract> CreateFileStorage(const std::string& FSType);
// The registered kind names in registration order.
std::vector<std::string> RegisteredFileStorageTypes();

// ---------------------------------------------------------------------------------------
// Repository paths.

// True for a repository path a store may use: not empty; parts separated by "/", none of
// them empty (so no leading "/" and no "//"; one trailing "/" for a folder is allowed),
// "." or ".."; no backslash and no control byte (below 32, or 127).
bool IsValidRepositoryPath(std::string_view APath);

// The start of every store operation that takes repository paths: resets AResult to
// failure without a message (SetError with empty text), then checks each path. False when
// one is not valid: an empty path leaves the message empty (the operation does nothing),
// any other invalid path sets the message "Invalid repository path "<path>"." with control
// bytes escaped.
bool PrepareRepositoryOperation(ZEN_Result& AResult, std::initializer_list<std::string_view> APaths);

}  // namespace quarn
