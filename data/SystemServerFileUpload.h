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
// The body is streamed: it is parsed while it is read (TMultipartSplitter, base/
// MultipartSplitter.h), and the file content goes to a temporary file that is removed again
// with the handler (it is unlinked from the start). Form fields are kept in memory only up
// to a few KiB each (and a few dozen KiB together); a larger one goes to one more such file,
// from which its value is read when it is asked for. What these files hold counts on the
// request's hold against the bounds on request bodies (server/RequestBody.h), so memory does
// not grow with the upload, and what one sender's uploads hold of the volume is bounded as
// every other body it sends; the upload's size is bounded by the POST limit of the request
// kind.
//
// Where the content goes: the form fields "PVX$TABLE_NAME", "PVX$FIELD_NAME" and
// "PVX$KEY_FIELD_NAME" name a catalog table (or query), its blob column and its key
// column; they are looked up in the catalog and only the catalog's names reach the SQL
// ("PVX$KEY_FIELD_VALUE" is bound as a parameter). An unknown name stores nothing. Simple
// blob columns (memo, blob) receive the bytes (streamed from the temporary file into the
// database in pieces, so memory stays flat there too), file-blob columns a TDBFileBlob record
// (a linked file lands in the column's blob folder under the upload's base name, and the
// file of the replaced value is removed only after the new value is stored). With no
// column named, "upl" writes the file into the upload folder (UploadFolder, never among
// the server's own files) under its base name. Every store first asks the blob access check (data/SystemServerBlob.h), which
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
#include <vector>

#include "base/Classes.h"
#include "base/MultipartSplitter.h"
#include "base/SafePaths.h"
#include "base/SystemExt.h"
#include "data/SystemConnectors.h"
#include "data/SystemDatabase.h"
#include "data/SystemServerBlob.h"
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
// The same, for what ARequest's body brings (an upload's content and large fields, a body
// passed on): what it holds of the volume counts on the request's hold against the bounds on
// request bodies (server/RequestBody.h), and a write past them raises ESpooledBodyRefused.
// It gives back what it held when it goes.
std::unique_ptr<TStream> CreateHeldUploadStream(THttpRequest& ARequest);
// Before an upload's body is read: the session the URL names ("SessionID") is asked about
// once the body's files pass what a small body holds; when it passes, the sender is known
// and what the body holds counts under its caller, not against the bounds of senders not
// known yet.
void CheckUploadSession(THttpRequest& ARequest);

// The folder of files that "upl" stores without a table: a folder of their own, which
// holds nothing the server, the launcher, the web server or the database engine reads. The
// application sets it at start: ARelative ("Data/Uploads") beneath ATop (the data folder);
// below ATop no step of it is reached through a link, and none may belong to another
// account (OpenFolderBeneath, base/StoredFile.h). A folder set alone (ARelative empty) is
// reached so from its parent. Until then (or set empty) it is the
// catalog's URLRoot, and where that is or holds the catalog root (the package, the settings,
// a hand-written web server configuration lie there) its sub-folder "Uploads". Each caller's
// files lie in a folder of his own there (UploadCallerFolder). Made (mode 0750) by the first
// upload that needs it.
void SetUploadFolder(std::string ATop, std::string ARelative = {});
// Its path: ATop and ARelative joined.
std::string UploadFolder();
// The folder of a caller's uploads, relative to the upload folder: "<organisation>/<user>"
// (as the identifiers are, in upper case) for a caller with a user, so that one caller's file
// never replaces another's; "" for a caller without a user (the local caller of the access
// control "None"), whose files lie in the upload folder itself. False when an identifier
// cannot name a folder (empty, or not one plain name) or the user has no organisation.
bool UploadCallerFolder(const TBlobCaller& ACaller, std::string& AFolder);

// The name a client sent for an uploaded file is read by SafeUploadFileName (base/SafePaths.h).

// ---------------------------------------------------------------------------------------
// The upload record.

class TUploadData : public TObject {
 public:
  TUploadData();
  ~TUploadData() override;

  // Form fields by name (any case); writing an empty value removes the field. A field whose
  // value lies in the field file (below) is read from it when asked for.
  std::string GetParam(std::string_view AName) const;
  void SetParam(std::string_view AName, std::string_view AValue);
  std::string Param(std::string_view AName) const { return GetParam(AName); }

  // The field AName's value lies in fFieldFile: the ASize bytes at AOffset, as the form sent
  // them (read as a field kept in memory is). It takes the place of a field of that name.
  void SetFileParam(std::string_view AName, int64_t AOffset, int64_t ASize);

  // The uploaded content (a temporary file); empty until an upload section fills it.
  TStream& DataStream();
  int64_t DataSize();
  // Takes a stream holding new content (positioned at 0 afterwards).
  void SetDataStream(std::unique_ptr<TStream> AStream);

  bool fSaved = false;
  // The fields kept in memory; a field too large for memory is not among them (GetParam
  // finds it).
  TStringList fParameters;
  std::unique_ptr<TStream> fData;
  bool fSuccess = true;
  std::string fMessage;
  // The file of the fields too large to keep in memory while the body is read.
  std::unique_ptr<TStream> fFieldFile;

 private:
  struct TFileParam {
    std::string Name;
    int64_t Offset = 0;
    int64_t Size = 0;
  };
  std::vector<TFileParam> fFileParams;
};

// A form field's value as its section's body holds it: the body's lines joined again,
// surrounding blanks and line ends removed.
std::string UploadFieldValue(std::string_view ABody);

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
  // The body is read as it comes, counted against its bound.
  bool ReadsItsOwnBody() const override { return true; }

  // PrepareData, the application's event (DoProceed), then FinalizeData when proceeding.
  void Execute() override;
  // The failure's status (below) and, when nothing was written yet, its text as V2 writes it.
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
  int64_t fFieldStart = 0;  // where the field being moved to the field file starts in it
};

// The plain-text answer: a carriage return, then "DONE:" and the file name when stored; the
// message on a failure: 413/400 the caller's (too large, no multipart form), 503 for one to
// send again later (the bounds on bodies reached, the database unavailable), else 500.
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
  // "filename" and "PVX$FILE_NAME"; a name SafeUploadFileName refuses is kept apart, and the
  // upload is answered with its refusal.
  void GetFileName(std::string_view S);

  // The script element's start tag; the callback line; the end tag.
  void WriteScriptStart();
  void WriteCallbackLine(bool ASuccess, std::string_view AMessage);
  void WriteScriptEnd();
  // Writes the content into the caller's folder of the upload folder (UploadFolder,
  // UploadCallerFolder) under the upload's base name (SafeUploadFileName); a folder that
  // cannot be written, or that is a link or another account's, is answered as such and
  // nothing is stored.
  bool SaveToURLRoot();

 private:
  std::string fRefusedFileName;  // the name the browser sent, where SafeUploadFileName refused it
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

// "uplS3": parsed and handed to the application's event only, for a caller whose session
// (the URL's "SessionID") passes the request's access control, or who needs none; any other
// is refused before the body is read (403, cUploadSessionRefused).
class TFileUploadServerS3 : public TFileUploadServerV2 {
 public:
  TFileUploadServerS3(THttpRequest& ARequest, THttpResponse& AResponse,
                      std::string_view AClassName = "TFileUploadServerS3");
  void PrepareData() override;
  void FinalizeData() override {}
};

inline constexpr std::string_view cUploadSessionRefused = "The upload's session is refused: nothing was taken.";

}  // namespace quarn
