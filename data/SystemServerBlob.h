// The blob handler (request kind "blob"): the value of one blob column of one record of a
// catalog table, as the blob URLs of the record sets address it
// ("?cls=Blob&ds=<table>&cn=<column>&kn=<key column>&kv=<key value>").
//
// The table, the column and the key column are looked up in the catalog by the system
// names the request gives; the SQL is built from the catalog's names only, the key value
// travels as a bound parameter. A name the catalog does not know is an error answer.
//
// Reading a blob (and storing an upload, data/SystemServerFileUpload.h) is allowed only
// when the blob access check says so. No check is installed at first, and without one
// every blob read and upload is refused: the application's start fills its check
// (BlobAccessCheckHook), deciding by the request (its session), the table, the column and
// the key.
//
// Answers: the bytes with the MIME type of the image kind they show, or, for the file
// blobs of a connector with linked documents, the file blob's content (a linked file is
// sent from disk in blocks) with the MIME type of its extension and its date as
// last-modified; with "download=true" as an attachment. Blob answers are never sniffed
// and run sandboxed, so stored bytes cannot act as a page of this site. A refused read
// answers 403, any other failure 500, both without a body.
//
// The handler is registered for the request kind "blob" by RegisterDataConnectors (it
// lives in the data layer because it reads the database).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/Classes.h"
#include "base/Hooks.h"
#include "base/SystemExt.h"
#include "data/SystemDatabase.h"
#include "server/SystemServer.h"

namespace quarn {

// ---------------------------------------------------------------------------------------
// The blob access check.

enum TBlobAccessKind : uint8_t { baRead, baWrite };

// Who the check found the caller to be: his organisation's and his user's identifiers, both
// empty for a caller without a user (the local caller of the access control "None").
struct TBlobCaller {
  std::string Organisation;
  std::string User;
};

// What is asked for. Table, Field and KeyField are the catalog's descriptions; an upload
// into the upload folder has no table (Table nullptr) and names its file.
struct TBlobAccessRequest {
  TBlobAccessKind Kind = baRead;
  THttpRequest* Request = nullptr;
  const TTableData* Table = nullptr;
  const TDBFieldInfo* Field = nullptr;
  const TDBFieldInfo* KeyField = nullptr;
  std::string KeyValue;
  std::string FileName;  // an upload's file name (base name only)
  // When given, the check fills it with the caller it allows (an upload into the upload
  // folder keeps each caller's files in a folder of his own).
  TBlobCaller* Caller = nullptr;
};

// True allows. Called on request threads: must be safe for concurrent calls. Filled by the
// application's start (the outside-services library's StartQuarnServices) and emptied by its
// stop; empty: everything is refused.
inline constinit THook<bool(const TBlobAccessRequest& ARequest)> BlobAccessCheckHook;
// The check's answer; false without a check and when the check raises.
bool CheckBlobAccess(const TBlobAccessRequest& ARequest);

// A blob request that is refused (403) or cannot be answered (500).
class EBlobRequestError : public Exception {
 public:
  EBlobRequestError(std::string AMessage, int32_t AStatusCode) : Exception(std::move(AMessage)), StatusCode(AStatusCode) {}
  const char* ClassName() const noexcept override { return "EBlobRequestError"; }
  int32_t StatusCode;
};

// ---------------------------------------------------------------------------------------
// Helpers.

// The image kind of bytes by their signature: "bmp" (a bitmap file header whose size field
// is the whole length), "jpg" (FF D8 and at least 10 bytes), "gif" ("GIF87a" or "GIF89a"),
// "png" (the full 8-byte signature), or "".
std::string ImageKindOfBytes(std::string_view ABytes);
// The same from the first (up to 14) bytes of ATotalSize bytes.
std::string ImageKindOfHead(std::string_view AHead, uint64_t ATotalSize);
// Whether a column of this type holds a file blob record (TDBFileBlob).
bool IsFileBlobDataType(TGenericDBDataType AType);
// Whether a column of this type holds the file's bytes themselves.
bool IsSimpleBlobDataType(TGenericDBDataType AType);
// A text made safe as part of a file name: every byte but letters, digits, "-", "_", "."
// and "$" written as "%" and two hexadecimal digits, and a leading "." too.
std::string FileNamePart(std::string_view AText);
// Binds a key value given as text to a parameter by the generic type of the key column:
// Boolean, integer, floating-point, currency, date-time or text.
void BindKeyParameter(TAnyDBParameter& AParam, TGenericDBDataType AKeyType, const std::string& AValue);

// ---------------------------------------------------------------------------------------
// The handler.

class TBlobServer : public THttpServer {
 public:
  // Reads "DS", "CN", "KN" and "KV" and looks the table, the column and the key column
  // up in the catalog by their system names.
  TBlobServer(THttpRequest& ARequest, THttpResponse& AResponse, std::string_view AClassName = "TBlobServer");
  ~TBlobServer() override;

  // Refuses a request that names no known table, column or key column (500) and one the
  // access check refuses (403): before any conditional or cached answer is given. Sets
  // the headers that keep stored bytes from acting as a page, also for cached answers.
  bool ValidateRequest() override;
  void Execute() override;
  // The status of an EBlobRequestError, else 500; no body.
  void HandleException(const std::exception& E) override;
  TDateTime GetProperty_LastModifiedDate() override { return fLastModifiedDate; }
  TBrowserCacheStyle GetProperty_BrowserCacheStyle() override;
  // Runs the access check again (the server cache asks before it answers from a file).
  void DoCheckAccess(const std::string& ADocumentName) override;
  TDateTime FileLifeTimeInCache() override;
  // As the column says, except for an answer sent from a file.
  bool ServerCachingIsAllowed() override;
  std::string FileNameInCache() override;

  // The image kind of the bytes (see ImageKindOfBytes).
  virtual std::string GetContentType(TMemoryStream& AStream);

  std::string ColumnName;
  std::string DataSource;
  std::string KeyValue;
  std::string KeyName;
  TDBFieldInfo* FieldInfo = nullptr;
  TDBFieldInfo* KeyFieldInfo = nullptr;
  std::unique_ptr<TMemoryStream> BlobStream;
  TDateTime fLastModifiedDate;  // UTC

 private:
  TTableData* Table() const;
  void RequireTarget() const;
  bool fAccessChecked = false;
};

}  // namespace quarn
