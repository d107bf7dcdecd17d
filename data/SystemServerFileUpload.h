// The upload handlers: a file posted with an HTML form as "multipart/form-data".
//
//   TFileUploaderServer       "upl": stores the file and answers a small HTML page whose
//                             script calls the uploading page back (cbf, upid)
//   TFileUploaderProxyServer  "upxy": passes the raw upload on to another server (only to
//                             targets of the proxy allow-list)
//   TFileUploadServerS3       "uplS3": parses the upload and runs the application's event;
//                             stores nothing itself
//   TFileUploadServerV2       the plain-text form of the same ("DONE:<file name>")
//
// The body is streamed: it is parsed while it is read (TMultipartReader), form fields are
// kept in memory up to a small limit, and the file content goes to a temporary file that
// is removed again with the handler (it is unlinked from the start). Memory does not grow
// with the upload; its size is bounded by the POST limit of the request kind.
//
// Where the content goes: the form fields "PVX$TABLE_NAME", "PVX$FIELD_NAME" and
// "PVX$KEY_FIELD_NAME" name a catalog table (or query), its blob column and its key
// column; they are looked up in the catalog and only the catalog's names reach the SQL
// ("PVX$KEY_FIELD_VALUE" is bound as a parameter). An unknown name stores nothing. Simple
// blob columns (memo, blob) receive the bytes (streamed from the temporary file into the
// database in pieces, so memory stays flat there too), file-blob columns a TDBFileBlob record
// (a linked file lands in the column's blob folder under the upload's base name, and the
// file of the replaced value is removed only after the new value is stored). With no
// column named, "upl" writes the file into the catalog's URL-root folder under its base
// name. Every store first asks the blob access check (data/SystemServerBlob.h), which
// refuses everything until the application installs one.
//
// The "upl" answer reports the outcome truthfully: "false" with a message when nothing was
// stored or a failure occurred, also for failures raised while parsing or storing. The
// callback names must be identifiers and the message is escaped for a script string.
//
// The application object's event OnBeforeUploadFinalize (TXApp) is called with a
// TUploadFinalizeEventArgs as its sender: it may inspect the upload, write into the
// response, set fSuccess and fMessage, and clear DoProceed to skip the handler's own store.
//
// The handlers are registered for their request kinds by RegisterDataConnectors (they
// live in the data layer because they write into the database).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/Classes.h"
#include "base/SafePaths.h"
#include "base/SystemExt.h"
#include "data/SystemConnectors.h"
#include "data/SystemDatabase.h"
#include "server/SystemServer.h"

namespace quarn {

// ---------------------------------------------------------------------------------------
// Temporary files of uploads.

// The folder of upload content while a request runs; the system's temporary folder until
// set (at start, before requests come).
void SetUploadTempFolder(std::string AFolder);
std::string UploadTempFolder();
// A new empty read-write stream over a file of that folder that has no name (it is gone
// when the stream is freed). Raises EFCreateError when none can be made.
std::unique_ptr<TStream> CreateUploadTempStream();
// The same, for what ARequest's body brings before its sender is known (an upload's content,
// a body passed on): what it holds of the volume counts on the request's hold against the
// bounds on spooled bodies (server/RequestBody.h), and a write past them raises
// ESpooledBodyRefused. It gives back what it held when it goes.
std::unique_ptr<TStream> CreateHeldUploadStream(THttpRequest& ARequest);
// Before an upload's body is read: the session the URL names ("SessionID") is asked about
// once the body's files pass what a small body holds; when it passes, the sender is known
// and nothing of the body counts against the bounds of senders not known yet.
void CheckUploadSession(THttpRequest& ARequest);

// The name a client sent for an uploaded file is read by SafeUploadFileName (base/SafePaths.h).

// ---------------------------------------------------------------------------------------
// Multipart reading.

QUARN_EXCEPTION_CLASS(EMultipartError, Exception);

struct TMultipartLimits {
  int32_t MaxSections = 256;       // sections in one body
  size_t MaxHeaderSize = 16384;    // a section's header; a longer one makes the section void
  size_t MaxFieldSize = 1048576;   // a body kept in memory (a form field)
};

// One complete section: the bytes between two boundaries, split at the first blank line.
struct TMultipartSection {
  int32_t Index = 0;        // 0 for the first section of the body
  std::string Header;       // up to and including the blank line (CR LF CR LF)
  std::string Body;         // the body, when it was kept in memory
  TStream* BodyStream = nullptr;  // the stream that received the body instead
  int64_t BodySize = 0;
};

// Splits a multipart body into its sections while the body is written into it (it is a
// stream; Read gives nothing). A section is the bytes between one occurrence of the
// boundary ("--" + the content type's boundary) and the next; it is split at its first
// CR LF CR LF into header and body, and a body longer than one byte loses one final CR
// LF. A section without the blank line (or with a header longer than MaxHeaderSize)
// contributes nothing; the bytes after the last boundary (the closing "--" and anything
// after it, or a section cut off by the end of the body) are dropped. Too many sections,
// or a field body over MaxFieldSize, raise EMultipartError.
class TMultipartReader : public TStream {
 public:
  explicit TMultipartReader(std::string ABoundary, TMultipartLimits ALimits = {});
  ~TMultipartReader() override;

  // Asked once a section's header is complete: the stream its body is written to, or
  // nullptr to keep the body in memory. A stream given here must stay valid until the
  // section ends; its content is the body only when the section completes.
  std::function<TStream*(const TMultipartSection& ASection)> OnBodyTarget;
  // Called for each complete section, in order.
  std::function<void(TMultipartSection& ASection)> OnSection;

  int64_t Read(void* buffer, int64_t count) override { return 0; }
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override { return FTotal; }
  void SetSize(int64_t newSize) override {}
  int64_t GetSize() override { return FTotal; }

  // The end of the body.
  void Finish();
  // Sections seen so far (complete or not, with or without a blank line).
  int32_t SectionCount() const { return FSectionCount; }

 private:
  enum TState : uint8_t { stPreamble, stHeader, stBody, stSkip };
  void Scan(const char* AData, size_t ACount);     // a piece of the body
  void Segment(const char* AData, size_t ACount);  // bytes of the current section
  void Boundary();                                 // a boundary was seen
  void BodyBytes(const char* AData, size_t ACount);
  void FlushBodyBytes(const char* AData, size_t ACount);
  void EndSection();

  std::string FBoundary;
  TMultipartLimits FLimits;
  std::string FWork;   // the bytes not yet known to hold no boundary
  std::string FTail;   // the last (up to two) body bytes, held back for the final CR LF
  TMultipartSection FSection;
  TStream* FTarget = nullptr;
  TState FState = stPreamble;
  int32_t FSectionCount = 0;
  int64_t FTotal = 0;
  bool FFinished = false;
};

// ---------------------------------------------------------------------------------------
// The upload record.

class TUploadData : public TObject {
 public:
  TUploadData();
  ~TUploadData() override;

  // Form fields by name (any case); writing an empty value removes the field.
  std::string GetParam(std::string_view AName) const { return fParameters.Values(AName); }
  void SetParam(std::string_view AName, std::string_view AValue) { fParameters.SetValue(AName, AValue); }
  std::string Param(std::string_view AName) const { return GetParam(AName); }

  // The uploaded content (a temporary file); empty until an upload section fills it.
  TStream& DataStream();
  int64_t DataSize();
  // Takes a stream holding new content (positioned at 0 afterwards).
  void SetDataStream(std::unique_ptr<TStream> AStream);

  bool fSaved = false;
  TStringList fParameters;
  std::unique_ptr<TStream> fData;
  bool fSuccess = true;
  std::string fMessage;
};

class TAbstractUploadServer;

// The sender of TXApp::OnBeforeUploadFinalize.
class TUploadFinalizeEventArgs : public TObject {
 public:
  TUploadData* UploadData = nullptr;
  THttpResponse* Response = nullptr;
  TAbstractUploadServer* Server = nullptr;
  bool DoProceed = true;
};

// ---------------------------------------------------------------------------------------
// The handlers.

class TAbstractUploadServer : public THttpServer {
 public:
  TAbstractUploadServer(THttpRequest& ARequest, THttpResponse& AResponse,
                        std::string_view AClassName = "TAbstractUploadServer");
  ~TAbstractUploadServer() override;

  // PrepareData, the application's event (DoProceed), then FinalizeData when proceeding.
  void Execute() override;
  // Status 500.
  void HandleException(const std::exception& E) override;

  // --- virtual operations
  // Fills ABlobStream with the column value for AFileContents by the column's type.
  virtual bool PrepareBlobStream(TStream& ABlobStream, TStream& AFileContents, TUploadData& AFileInfo,
                                 const TDBFieldInfo& ADBFieldInfo);
  // The column of the first row into AStream when it is a blob column.
  virtual bool LoadColumnBlob(TStream& AStream, TUploadData& AFileInfo, TAnyDBField& ADBField);
  // AStream into the parameter when it is a blob parameter. A Firebird parameter borrows
  // the stream and reads it in pieces when the statement executes (memory stays flat);
  // other parameters copy it. AStream must stay valid until the statement has executed.
  virtual bool SaveColumnBlob(TStream& AStream, TUploadData& AFileInfo, TAnyDBParameter& AParam);
  // The column is a blob column.
  virtual bool CheckTargetFieldExists(TAnyDBField& ADBField);
  // Reads and parses the request (nothing here).
  virtual void PrepareData() {}
  // Acts on the parsed upload (nothing here).
  virtual void FinalizeData() {}

  // --- the store
  // The catalog's column description of the target; false when there is none.
  bool PrepareBlobStream(TStream& ABlobStream, TStream& AFileContents, TUploadData& AFileInfo);
  bool PrepareBlobStream_SimpleBlob(TStream& ABlobStream, TStream& AFileContents, TUploadData& AFileInfo);
  bool PrepareBlobStream_FileBlob(TStream& ABlobStream, TStream& AFileContents, TUploadData& AFileInfo,
                                  const TDBFieldInfo& ADBFieldInfo);
  bool LoadColumnBlob(TStream& AStream, TUploadData& AFileInfo, const TDBFieldInfo& ADBFieldInfo);
  // UPDATE of the target column with AStream's content (its whole content from the start),
  // read while the statement runs; any failure (the engine, a read error of the stream)
  // stores nothing and answers false.
  bool SaveColumnBlob(TStream& AStream, TUploadData& AFileInfo);
  bool CheckTargetFieldExists(TUploadData& AFileInfo);
  // Stores UploadData's content into its column; true when stored (fSaved). A simple
  // blob column receives the content straight from the upload's temporary file, streamed
  // into the database; a file-blob column the record PrepareBlobStream makes.
  bool UploadFile();
  // The whole raw body into RequestBuffer (streamed), positioned at 0.
  void FetchData(TStream& RequestBuffer);
  // Parses the request body (streamed) into UploadData.
  void ParseRequestBody();

  // The connection of the target table (made on first use), and its connector.
  TDatabaseServiceConnection* DBServiceConnection();
  TDatabaseServiceConnector* DBServiceConnector();

  // Whether a form field's name marks the section that carries the file.
  virtual bool IsUploadContentName(std::string_view AParamName) const;
  // Takes one complete section: a form field or the file content.
  virtual void ReadUploadData(TMultipartSection& ASection);

  std::unique_ptr<TUploadData> UploadData;
  std::string SourceTableName;
  std::string SourceFieldName;
  std::unique_ptr<TDatabaseServiceConnection> fDBServiceConnection;
  TStringList FilesSaved;
  TStringList FilesNotSaved;
  std::mutex CriticalSection;
  TMultipartLimits MultipartLimits;

 protected:
  // Runs the application's event; false when it asks not to proceed.
  bool RunBeforeUploadFinalize();
  // Looks up the target in the catalog (table, column, key column) from the form fields.
  bool ResolveTarget();
  // Sets fSuccess to false with the message (unless the message is already set).
  void ReportFailure(std::string_view AMessage);
  // A store that raised: logged, and reported to the client without the details.
  void StoreFailed(const std::exception& E);
  // The field name of a section header ("filename" becomes "PVX$FILE_NAME"); empty when
  // it names none.
  static std::string SectionParamName(std::string_view AHeaderText);

  TTableData* fTargetTable = nullptr;
  TDBFieldInfo* fTargetField = nullptr;
  TDBFieldInfo* fKeyField = nullptr;
  std::string fFailure;  // why the last store failed
  // The file blob written by PrepareBlobStream_FileBlob, until its value is stored.
  std::unique_ptr<TDBFileBlob> fPendingFileBlob;
  std::unique_ptr<TStream> fPendingContent;  // the body of the section being read
};

// The plain-text answer: a carriage return, then "DONE:" and the file name when stored;
// status 500 and the message on a failure (also when nothing could be stored).
class TFileUploadServerV2 : public TAbstractUploadServer {
 public:
  TFileUploadServerV2(THttpRequest& ARequest, THttpResponse& AResponse,
                      std::string_view AClassName = "TFileUploadServerV2");
  void Execute() override;
  void PrepareData() override;
  void FinalizeData() override;
};

// "upl": the script answer.
class TFileUploaderServer : public TFileUploadServerV2 {
 public:
  TFileUploaderServer(THttpRequest& ARequest, THttpResponse& AResponse,
                      std::string_view AClassName = "TFileUploaderServer");
  void Execute() override;
  bool ValidateRequest() override { return true; }
  // For failures outside Execute (a refused body): the script answer with "false".
  void HandleException(const std::exception& E) override;
  void FinalizeData() override;

  // The content section is recognised by a name that contains "PVX$UPLOADCONTENT".
  bool IsUploadContentName(std::string_view AParamName) const override;
  void ReadUploadData(TMultipartSection& ASection) override;
  // The file name of the content section's header text, as a base name, into the fields
  // "filename" and "PVX$FILE_NAME".
  void GetFileName(std::string_view S);

  // The script element's start tag; the callback line; the end tag.
  void WriteScriptStart();
  void WriteCallbackLine(bool ASuccess, std::string_view AMessage);
  void WriteScriptEnd();
  // Writes the content into the catalog's URL-root folder under the upload's base name.
  bool SaveToURLRoot();
};

// "upxy": the raw upload passed on to the server named by "ServiceURL". A target that the
// section [Proxies] of the application ini does not list in "Targets" is answered 403 with
// HttpProxyTargetRefusal (in the callback line when "cbf" and "upid" are identifiers, as
// plain text otherwise).
class TFileUploaderProxyServer : public TFileUploaderServer {
 public:
  TFileUploaderProxyServer(THttpRequest& ARequest, THttpResponse& AResponse,
                           std::string_view AClassName = "TFileUploaderProxyServer");
  void Execute() override;
};

// "uplS3": parsed and handed to the application's event only.
class TFileUploadServerS3 : public TFileUploadServerV2 {
 public:
  TFileUploadServerS3(THttpRequest& ARequest, THttpResponse& AResponse,
                      std::string_view AClassName = "TFileUploadServerS3");
  void FinalizeData() override {}
};

}  // namespace quarn
