// Path, URL, file and server utilities: joining and converting paths, percent-encoding of
// item identifiers and URLs, copying, deleting, zipping and unzipping folder trees, the
// server's HTTP and HTTPS ports, rewriting a URL for the current request, the custom log and
// cache folders, the HTTP client that the S3 REST calls run on, and assertions that raise
// framework errors.
//
// Paths use "/". Functions whose names speak of backslashes keep their names (callers use
// them) but work with "/" here.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Classes.h"
#include "base/Hooks.h"
#include "base/SystemExceptions.h"
#include "base/SystemExt.h"

namespace quarn {

// ---------------------------------------------------------------------------------------
// Where the values of the application object and the catalog come from: hooks filled by the
// server library's registration (RegisterServerHandlers: the catalog's and the application
// object's answers) and by the Apache adapter's (HttpdConfFile); an empty hook takes the
// default given here.

struct TUtilitiesHost {
  // The application's resource folder. Default: the root directory (QUARN_ROOT_DIRECTORY,
  // else the folder of this process's executable), "/_", the application name, "Resources".
  THook<std::string()> ResourceFolder = {};
  // The application name. Default: the logging unit's application name ("Quarn").
  THook<std::string()> ApplicationName = {};
  // The catalog's current base URL, put in front of relative URLs. Default: empty.
  THook<std::string()> BaseURL = {};
  // The catalog's HTTP and HTTPS ports. Default: 80 and 443.
  THook<int()> HttpPort = {};
  THook<int()> HttpsPort = {};
  // The web server's configuration file read by InitializePorts. Default: "httpd.conf" in
  // the folder of this process's executable.
  THook<std::string()> HttpdConfFile = {};
  // Receive the folders chosen by SetCustomLogAndCacheDirectory (the catalog's log folder
  // and the application object's cache folder). Default: kept here, readable through
  // GetCustomLogDirectory and GetCustomCacheDirectory.
  THook<void(const std::string&)> SetLogFolder = {};
  THook<void(const std::string&)> SetCacheFolder = {};
};

inline constinit TUtilitiesHost UtilitiesHost;

// ---------------------------------------------------------------------------------------
// Paths and names.

// The characters that cannot stand in a file name on every file system.
constexpr std::string_view cIllegalFileSystemCharacters = "\"*/:<>?\\|";

// `AStr` with `ASlash` appended unless it already ends with it (ignoring case); an empty
// `AStr` gives `ASlash`.
std::string AddSlash(std::string_view AStr, std::string_view ASlash);
// AddSlash with "/".
std::string AddURLSlash(std::string_view AStr);
// `APrefix` when `ASuffix` is empty; otherwise `APrefix`, `ASlash` when neither `APrefix`
// ends with it nor `ASuffix` starts with it, and `ASuffix` (when both carry it, both stay).
std::string JoinPaths(std::string_view APrefix, std::string_view ASuffix, std::string_view ASlash);
// Every occurrence of `AFromSlash` replaced by `AToSlash`, respecting case.
std::string ConvertSlashes(std::string_view AStr, std::string_view AFromSlash, std::string_view AToSlash);
// Appends the path separator ("/" here, despite the name) to a non-empty `S` that does not
// end with it; empty stays empty.
std::string AddBackSlash(std::string_view S);

// True when the resource name starts with "Private" ignoring case (no separator needs to
// follow). The name is also tested after folding "." and ".." segments and leading "/", so
// "x/../Private/a" and "/Private/a" are private too.
bool IsPrivateFile(std::string_view AURLFileName);
// The folder "Private" under the application's resource folder.
std::string GetPrivateFolder();

// ---------------------------------------------------------------------------------------
// URLs and identifiers.

// After trimming, starts (ignoring case) with "http://", "https://", "ftp://" or "mailto:".
bool IsURLAbsolute(std::string_view HyperLink);
// The trimmed `URL`; when it is neither empty nor absolute, one leading "/" is removed and
// the catalog's base URL put in front.
std::string PrependURLWithBaseURL(std::string_view URL);

// Percent-encoding: each character of the set becomes "%" and its code as two upper-case
// hexadecimal digits.
//
// URL special characters: codes 0x00 to 0x20, " % < > [ \ ] ^ _ { } ~ ` |, codes 0x7F to
// 0xFF. EncodeURL encodes those (a path keeps its "/", a key its ":"); EncodeURLStrict
// also $ & + , / : ; = ? @ ("#" stays).
std::string EncodeURL(std::string_view AStr);
std::string EncodeURLStrict(std::string_view AStr);
// Encodes cIllegalFileSystemCharacters; when `AsURL`, the result is encoded again with the
// URL special characters and # & + / : ; = ? @ (so the "%" of the first step becomes "%25").
std::string EncodeHRID(std::string_view AStr, bool AsURL);

// ---------------------------------------------------------------------------------------
// Files and folders. These report failure through their result and raise nothing.

// Copies one file, replacing the target; the copy keeps the source's last-write time.
bool CopyFileTo(const std::string& ASourcePath, const std::string& ADestPath);
// Copies every entry of the source folder into the destination folder, which must exist:
// sub-folders are created (with parents) and copied recursively, files are copied with
// replacement, symbolic links are copied as links (never followed). Stops with false at the
// first failure; an empty or missing source gives true.
bool CopyFolder(const std::string& ASourcePath, const std::string& ADestPath);
// ---------------------------------------------------------------------------------------
// Zip archives.

// Limits of unpacking one archive.
struct TUnzipLimits {
  int64_t MaxEntries = 100000;
  uint64_t MaxUnpackedSize = uint64_t(4) << 30;  // bytes, all entries together
};

// ZIP_SynCompressFolder with no exclusions.
void CompressFolder(const std::string& AFolderPath, const std::string& AZipFile);
// ZIP_SynUncompressFile.
void UncompressFile(const std::string& AZipFile, const std::string& ADestPath, const TUnzipLimits& ALimits = {});
// What reading one entry of a zip archive came to.
enum class TZipEntryCopy { Copied, Missing, Unreadable, TooLarge };
// The first unpacked bytes of the entry AEntryName, at most AMaxBytes of them, into AHead:
// Copied when that is the whole entry, TooLarge when the entry goes on past them (AHead
// then holds AMaxBytes bytes); Missing or Unreadable with AHead empty. Nothing after the
// head is unpacked.
TZipEntryCopy ReadZipEntryHead(const std::string& AZipFile, std::string_view AEntryName, size_t AMaxBytes,
                               std::string& AHead);
// Whether the archive's directory keeps within the limits, before anything is unpacked:
// empty when it does, else the reason ("holds 5 entries, more than the 4 allowed",
// "unpacks to more than the 999 bytes allowed"), as ZIP_SynUncompressFile tells it. A file
// that is no readable zip archive raises EPVXException.
std::string ZipLimitsFault(const std::string& AZipFile, const TUnzipLimits& ALimits);
// Whether the file is a zip archive that reads whole, before anyone is told it is stored:
// its directory is found at its end, every entry of it can be read and agrees with the
// entry's own header in the file, and no entry reaches past the end of the file. Empty when
// it does, else the reason ("it is no zip archive", "entry 3 cannot be read: ..."). Nothing
// is unpacked, so the check costs a read of the directory and the headers only; raises
// nothing.
std::string ZipArchiveFault(const std::string& AZipFile);

// Writes the archive `AZipFile` (replacing it) holding every file under `AFolderPath`,
// named by its path relative to the folder with "/" between the parts, deflated at level 9,
// dated with the file's last-write time. Files are streamed from disk as the archive is
// written. Entries are added folder by folder in name order; empty folders are not stored;
// symbolic links to folders are not followed, and the archive itself is never added. The
// process's current directory is not changed. `ExcludeFiles` is accepted and not used.
// Failures raise EPVXException.
void ZIP_SynCompressFolder(const std::string& AFolderPath, const std::string& AZipFile,
                           const TStringList* ExcludeFiles = nullptr);
// Extracts every entry of `AZipFile`, in archive order, under `ADestPath` (created with its
// parents when missing) at the entry's relative path, with the entry's date as the file's
// last-write time. Before anything is written, the archive's directory must pass the checks
// of TZipArchiveReader (names, a path both file and folder, entry count and declared sizes
// within `ALimits`); the bytes actually unpacked are counted against the limits too. Entries
// are written as plain files and folders (never links), and no existing link below
// `ADestPath` is followed. Any failure, including one entry that cannot be extracted, raises
// EPVXException; what was extracted before it stays.
void ZIP_SynUncompressFile(const std::string& AZipFile, const std::string& ADestPath, const TUnzipLimits& ALimits = {});

struct TZipArchiveEntry;

// An archive whose directory is read and checked once, when it is opened; its entries are
// then unpacked one by one, and only those asked for. WriteZipArchive copies entries of one
// into a new archive without unpacking them.
class TZipArchiveReader {
 public:
  struct TEntry {
    std::string Path;      // the entry's name as a relative path (SafeRelativePath's form)
    bool Folder = false;   // a folder entry: its name ends with a separator
    bool Link = false;     // a symbolic link, as the attributes of a Unix sender tell
    uint64_t Size = 0;     // unpacked bytes, as the directory declares them
    bool HasMTime = false;
    time_t MTime = 0;
  };
  // Opens the archive and reads its directory: every entry name must pass SafeRelativePath
  // (base/SafePaths.h), no path may name a file and a folder at once, and the entry count and
  // the declared sizes must stay within ALimits. Otherwise, as for a file that is no readable
  // zip archive, raises EPVXException with nothing unpacked.
  explicit TZipArchiveReader(const std::string& AZipFile, const TUnzipLimits& ALimits = {});
  ~TZipArchiveReader();
  TZipArchiveReader(const TZipArchiveReader&) = delete;
  TZipArchiveReader& operator=(const TZipArchiveReader&) = delete;

  const std::string& FileName() const { return FFileName; }
  // In the archive's order.
  const std::vector<TEntry>& Entries() const { return FEntries; }
  // Hands the unpacked bytes of a file entry to APiece in order. They are checked as they
  // come against the entry's declared size and checksum, and counted with everything else
  // unpacked from this reader against the limits. A failure raises EPVXException (APiece may
  // have had part of the bytes).
  void ReadEntry(size_t AIndex, const std::function<void(const char* AData, size_t ACount)>& APiece);
  // Writes the entry under ARoot at ARelative (a relative path in SafeRelativePath's form):
  // a folder entry makes the folder, a file entry becomes a plain file (replacing one of the
  // name) dated with the entry's date; folders on the way are made, no link under ARoot is
  // followed, and the bytes are checked as ReadEntry checks them. A failure raises
  // EPVXException and leaves no file of the name.
  void ExtractEntry(size_t AIndex, const std::string& ARoot, const std::string& ARelative);

 private:
  friend void WriteZipArchive(const std::string&, const std::vector<TZipArchiveEntry>&);
  void Unpack(size_t AIndex, const std::function<void(const char*, size_t)>& APiece,
              const std::function<void(std::string_view)>& AFail);
  struct TState;
  std::unique_ptr<TState> FState;
  std::string FFileName;
  TUnzipLimits FLimits;
  std::vector<TEntry> FEntries;
  uint64_t FUnpacked = 0;
};

// One entry of an archive that WriteZipArchive writes: either a file entry of an open reader
// (Source, Index), whose compressed data is copied as it stands there, or a local file
// (LocalFile), deflated at level 9 and dated with its last-write time.
struct TZipArchiveEntry {
  std::string Name;  // the entry's name in the new archive
  TZipArchiveReader* Source = nullptr;
  size_t Index = 0;
  std::string LocalFile;
};
// Writes the archive AZipFile, replacing it whole, of AEntries in their order. An entry copied
// from a reader keeps its compressed bytes, method and date when it is stored or deflated (an
// entry of any other method is unpacked and deflated again: not every client reads the
// others), and becomes a plain file readable by all; an encrypted entry, a folder entry or any
// other failure raises EPVXException. No entry means the end-of-directory record alone.
void WriteZipArchive(const std::string& AZipFile, const std::vector<TZipArchiveEntry>& AEntries);

// ---------------------------------------------------------------------------------------
// Server ports and requests.

// The server's ports, -1 until first needed.
extern std::atomic<int32_t> gv_HttpPort;
extern std::atomic<int32_t> gv_HttpsPort;

// Sets both ports to the catalog's, then reads the web server's configuration file when it
// exists: "Listen " lines (ignoring case) collect ports (the first word after the keyword,
// the part after its last ":"); at the first "<VirtualHost " line (ignoring case) the first
// collected port that stands in that line as a whole number becomes the HTTPS port and is
// taken off the list, then the first remaining one becomes the HTTP port; reading stops
// there. Every failure is swallowed; the values set before it stay.
void InitializePorts();
// InitializePorts when the port is still -1, then the port.
int32_t GetActualHttpPort();
int32_t GetActualHttpsPort();

// An incoming request as these helpers see it: anything with GetFieldByName(name) giving the
// value of a server variable ("HTTPS", "HTTP_X_FORWARDED_PROTO", "SERVER_PORT").
template <class R>
concept CServerVariables = requires(R& r) {
  { r.GetFieldByName(std::string()) } -> std::convertible_to<std::string>;
};

// True when the "HTTPS" variable is "on", or the "HTTP_X_FORWARDED_PROTO" variable starts
// with "https" ignoring case.
bool IsHttps(std::string_view AHttps, std::string_view AXForwardedProto);
template <CServerVariables R>
bool IsHttps(R& Request) {
  return IsHttps(std::string(Request.GetFieldByName(std::string("HTTPS"))),
                 std::string(Request.GetFieldByName(std::string("HTTP_X_FORWARDED_PROTO"))));
}

// `ASourceUrl` with its scheme and port made those of the request: the scheme becomes
// "https://" or "http://" as `AHttps` says, the port of the URL's authority becomes
// `AServerPort` when that is a port number and differs. A URL without "//", or without a
// port in its authority, is logged at error level (class "ActualizeUrl") and returned
// unchanged.
std::string ActualizeUrlPerRequest(std::string_view ASourceUrl, bool AHttps, std::string_view AServerPort);
template <CServerVariables R>
std::string ActualizeUrlPerRequest(std::string_view ASourceUrl, R& ARequest) {
  return ActualizeUrlPerRequest(ASourceUrl, IsHttps(ARequest),
                                std::string(ARequest.GetFieldByName(std::string("SERVER_PORT"))));
}

// Nothing for an empty `RootDir`. Otherwise the log folder becomes RootDir/logs/<application
// name>/ and the cache folder RootDir/cache/ (the "/" after RootDir added only when
// missing); both are handed to the host and created with their parents.
void SetCustomLogAndCacheDirectory(std::string_view RootDir);
// The folders last chosen by SetCustomLogAndCacheDirectory under the default hooks.
std::string GetCustomLogDirectory();
std::string GetCustomCacheDirectory();

// ---------------------------------------------------------------------------------------
// HTTP client for REST calls, over libcurl. TLS 1.2 or later with peer and host
// verification; redirects are never followed (the 3xx answer is the result); only http and
// https URLs. One client serves one thread at a time.
//
// Prepare Headers (lines "Name: value") and MimeType (sent as Content-Type when not empty),
// then call HTTPMethod with the request body. A completed transfer returns true whatever the
// status: ResultCode and ResultString hold the status and Headers the answer's header lines.
// A transfer that does not complete returns false and LastErrorDesc tells why. Since
// Headers then hold the answer's lines, a client that is used again is given fresh headers
// first.

class THTTPSend {
 public:
  THTTPSend();
  ~THTTPSend();
  THTTPSend(const THTTPSend&) = delete;
  THTTPSend& operator=(const THTTPSend&) = delete;

  TStringList Headers;
  std::string MimeType = "text/html";
  int Timeout = 90000;  // milliseconds: the connect time-out and the longest stall of a transfer
  int ResultCode = 0;
  std::string ResultString;

  TMemoryStream& Document() { return *FDocument; }
  const std::string& LastErrorDesc() const { return FLastErrorDesc; }

  // Sends `Method` to `URL`. The body is the whole of `ABody` (none for null), read as it is
  // sent; the answer body of a 2xx status is written into `AReply` only, any other answer
  // body into `AReply` and Document (so DocumentAsString tells the error). Without `AReply`
  // the answer body goes into Document.
  bool HTTPMethod(std::string_view Method, const std::string& URL, TStream* ABody, TStream* AReply);

 private:
  struct TTransfer;
  std::unique_ptr<TMemoryStream> FDocument;
  std::string FLastErrorDesc;
};

// The whole answer body as text.
std::string THTTPSEnd_DocumentAsString(THTTPSend& AHttp);
// "PUT" with the client's prepared Document as the body; the answer body is written into
// `AResponse` from its start (the stream is emptied first).
void THTTPSEnd_Put(THTTPSend& AHttp, const std::string& AURL, TStream& AResponse);
// "PUT" with the whole of `ARequest` as the body, streamed.
void THTTPSEnd_Put(THTTPSend& AHttp, const std::string& AURL, TStream& ARequest, TStream& AResponse);
// "GET"; the answer body is written into `AResponse` from its start (emptied first).
void THTTPSEnd_Get(THTTPSend& AHttp, const std::string& AURL, TStream& AResponse);
// "DELETE"; the answer body goes into Document.
void THTTPSEnd_Delete(THTTPSend& AHttp, const std::string& AURL);
// A transfer that does not complete raises EPVXException "Error calling %s %s" (the URL and
// LastErrorDesc), code 0, level llError. Any HTTP status counts as completed.

// ---------------------------------------------------------------------------------------
// Assertions.

// Raises EPVXException (user message `UserMessage`, message UserMessage + DetailedMsg, code
// 0, llError).
[[noreturn]] void RaiseNotAssigned(std::string_view UserMessage, std::string_view DetailedMsg);
// Raises that error when `Value` is none (a null pointer or an empty smart pointer).
template <class P>
void Assert_Assigned(const P& Value, std::string_view UserMessage, std::string_view DetailedMsg = {}) {
  if (Value == nullptr) RaiseNotAssigned(UserMessage, DetailedMsg);
}

// When `AFaultString` is not empty: raises EPVXException with the user message `UserMessage`,
// the message "Remote error: %s (%s)" with the fault string and `AURL`, code 611, llError.
void Assert_SOAP(std::string_view AFaultString, std::string_view AURL, std::string_view UserMessage);
// The same for a SOAP client: its FaultString and URL (members or accessors).
template <class TClient>
void Assert_SOAP(const TClient& AIntf, std::string_view UserMessage) {
  std::string fault;
  if constexpr (requires { AIntf.FaultString(); })
    fault = AIntf.FaultString();
  else
    fault = AIntf.FaultString;
  if (fault.empty()) return;
  std::string url;
  if constexpr (requires { AIntf.URL(); })
    url = AIntf.URL();
  else
    url = AIntf.URL;
  Assert_SOAP(fault, url, UserMessage);
}

}  // namespace quarn
