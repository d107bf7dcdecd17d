#include "data/SystemServerFileUpload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include "base/CommonUtils.h"
#include "base/StoredFile.h"
#include "base/SystemExceptions.h"
#include "base/SystemLog.h"
#include "base/VolumeFull.h"
#include "data/SystemServerBlob.h"
#include "server/ClientErrorStatus.h"
#include "server/RequestBody.h"
#include "server/SystemInternet.h"
#include "server/SystemServerResource.h"
#include "server/SystemWebMethod.h"
#include "server/SystemXApp.h"

namespace quarn {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view cUploadContentName = "PVX$UPLOADCONTENT";
constexpr std::string_view cFileNameField = "PVX$FILE_NAME";
constexpr std::string_view cTableNameField = "PVX$TABLE_NAME";
constexpr std::string_view cFieldNameField = "PVX$FIELD_NAME";
constexpr std::string_view cKeyFieldNameField = "PVX$KEY_FIELD_NAME";
constexpr std::string_view cKeyFieldValueField = "PVX$KEY_FIELD_VALUE";
constexpr std::string_view cFileNameListField = "PVX$FILENAME";
constexpr std::string_view cStoreFailedMessage = "The file could not be stored.";
constexpr std::string_view cUploadFolderNotWritable =
    "The folder for uploaded files cannot be written by the server: nothing was stored.";
constexpr std::string_view cServerFileNameRefused =
    "The file name is reserved for the server in this folder: nothing was stored.";
constexpr std::string_view cUploadFolderHoldsServerFiles =
    "The folder for uploaded files holds files of the server: nothing was stored.";

std::mutex gvTempFolderLock;
std::string gvTempFolder;
std::string gvUploadFolder;

// Whether a file named AName in AFolder would be one the server, the launcher, the web server
// or the database engine reads: AFolder is or holds the catalog root, and the name is one of
// the root's own (the package, the application's settings, the machine's account file, the
// default database, a hand-written web server configuration and its MIME table) or of the
// settings file beside it. A file blob's column may keep its linked files there.
bool IsServerOwnFile(const std::string& AFolder, const std::string& AName) {
  const TCatalog& catalog = Catalog();
  const std::string root = ExcludeTrailingPathDelimiter(catalog.RootDirectory());
  if (ExcludeTrailingPathDelimiter(AFolder) != root && !IsOrHoldsPath(AFolder, root)) return false;
  const std::string own[] = {"httpd.conf",
                             "mime.types",
                             "LocalQuarn.ini",
                             ExtractFileName(catalog.GetPackageFileName()),
                             ExtractFileName(catalog.GetApplicationIniFileName()),
                             ExtractFileName(catalog.GetSystemNodeFileName()),
                             ExtractFileName(catalog.DefaultDBConnector.DBName)};
  for (const std::string& name : own)
    if (!name.empty() && SameText(name, AName)) return true;
  return false;
}

// The client's sentence for a failed write of the upload folder: a folder the server's account
// may not write is told as such, a full or read-only volume as that; any other failure
// leaves it empty.
std::string UploadFolderFailureText(int AErrno) {
  if (AErrno == EACCES || AErrno == EPERM) return std::string(cUploadFolderNotWritable);
  return std::string(VolumeStateMessage(AErrno));
}

// A section's header as text: its lines without the first (the rest of the boundary line)
// and the last (the blank line), each ending with CR LF.
std::string UploadHeaderText(std::string_view AHeader) {
  TStringList lines;
  lines.SetText(AHeader);
  if (lines.Count() > 0) lines.Delete(0);
  if (lines.Count() > 0) lines.Delete(lines.Count() - 1);
  return lines.Text();
}

bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Runs at the end of a scope, however it ends.
template <class F>
class TScopeExit {
 public:
  explicit TScopeExit(F AFunc) : FFunc(std::move(AFunc)) {}
  ~TScopeExit() { FFunc(); }
  TScopeExit(const TScopeExit&) = delete;
  TScopeExit& operator=(const TScopeExit&) = delete;

 private:
  F FFunc;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Temporary files.

void SetUploadTempFolder(std::string AFolder) {
  std::lock_guard lock(gvTempFolderLock);
  gvTempFolder = std::move(AFolder);
}

std::string UploadTempFolder() {
  {
    std::lock_guard lock(gvTempFolderLock);
    if (!gvTempFolder.empty()) return gvTempFolder;
  }
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  return ec ? std::string("/tmp") : temp.string();
}

void SetUploadFolder(std::string AFolder) {
  std::lock_guard lock(gvTempFolderLock);
  gvUploadFolder = std::move(AFolder);
}

std::string UploadFolder() {
  {
    std::lock_guard lock(gvTempFolderLock);
    if (!gvUploadFolder.empty()) return ExcludeTrailingPathDelimiter(gvUploadFolder);
  }
  const TCatalog& catalog = Catalog();
  std::string folder = catalog.URLRoot;
  for (char& c : folder)
    if (c == '\\') c = '/';
  if (Trim(folder).empty()) return {};
  const std::string root = ExcludeTrailingPathDelimiter(catalog.RootDirectory());
  if (PathIsRelative(folder)) folder = IncludeTrailingPathDelimiter(root) + folder;
  folder = ExcludeTrailingPathDelimiter(fs::path(folder).lexically_normal().string());
  // The catalog root holds the package, the settings and what the launcher reads: uploads
  // get a folder of their own there.
  if (folder == root || IsOrHoldsPath(folder, root)) folder += "/Uploads";
  return folder;
}

std::unique_ptr<TStream> CreateUploadTempStream() {
  // The file has no name: it goes with the stream, whatever happens. Its writes move every
  // byte or raise with the data volume's sentence.
  return TStoredFileStream::Unnamed(ExcludeTrailingPathDelimiter(UploadTempFolder()));
}

std::unique_ptr<TStream> CreateHeldUploadStream(THttpRequest& ARequest) {
  return std::make_unique<THeldBodyStream>(CreateUploadTempStream(), ExcludeTrailingPathDelimiter(UploadTempFolder()),
                                           ARequest.BodyHold());
}

void CheckUploadSession(THttpRequest& ARequest) {
  // The hold lives with the request, and asks only while the body is read.
  THttpRequest* request = &ARequest;
  ARequest.BodyHold()->SetSenderCheck([request](std::string_view, std::string& ACaller) {
    const std::string session = request->GetURLParameterValue("SessionID");
    return !session.empty() && BodySessionCheckPasses(*request, session, &ACaller);
  });
}

// ---------------------------------------------------------------------------------------
// TUploadData.

std::string UploadFieldValue(std::string_view ABody) {
  TStringList lines;
  lines.SetText(ABody);
  return Trim(lines.Text());
}

TUploadData::TUploadData() = default;
TUploadData::~TUploadData() = default;

std::string TUploadData::GetParam(std::string_view AName) const {
  // A field of the name lies in one place only: the file, or the list.
  for (const TFileParam& p : fFileParams) {
    if (!SameText(p.Name, AName)) continue;
    std::string raw(static_cast<size_t>(p.Size), '\0');
    fFieldFile->SetPosition(p.Offset);
    if (p.Size > 0) fFieldFile->ReadBuffer(raw.data(), p.Size);
    fFieldFile->SetPosition(fFieldFile->GetSize());
    return UploadFieldValue(raw);
  }
  return fParameters.Values(AName);
}

void TUploadData::SetParam(std::string_view AName, std::string_view AValue) {
  std::erase_if(fFileParams, [&](const TFileParam& p) { return SameText(p.Name, AName); });
  fParameters.SetValue(AName, AValue);
}

void TUploadData::SetFileParam(std::string_view AName, int64_t AOffset, int64_t ASize) {
  SetParam(AName, "");
  if (fFieldFile) fFileParams.push_back({std::string(AName), AOffset, ASize});
}

TStream& TUploadData::DataStream() {
  if (!fData) fData = std::make_unique<TMemoryStream>();
  return *fData;
}

int64_t TUploadData::DataSize() { return fData ? fData->GetSize() : 0; }

void TUploadData::SetDataStream(std::unique_ptr<TStream> AStream) {
  fData = std::move(AStream);
  if (fData) fData->SetPosition(0);
}

// ---------------------------------------------------------------------------------------
// TAbstractUploadServer.

TAbstractUploadServer::TAbstractUploadServer(THttpRequest& ARequest, THttpResponse& AResponse,
                                             std::string_view AClassName)
    : THttpServer(ARequest, AResponse, AClassName), UploadData(std::make_unique<TUploadData>()) {}

TAbstractUploadServer::~TAbstractUploadServer() {
  // Record sets and statements go before their connection.
  fDBServiceConnection.reset();
}

void TAbstractUploadServer::Execute() {
  PrepareData();
  if (RunBeforeUploadFinalize()) FinalizeData();
}

bool TAbstractUploadServer::RunBeforeUploadFinalize() {
  TXApp& app = XApp();
  if (!app.OnBeforeUploadFinalize) return true;
  TUploadFinalizeEventArgs args;
  args.UploadData = UploadData.get();
  args.Response = Response;
  args.Server = this;
  std::lock_guard lock(CriticalSection);
  app.OnBeforeUploadFinalize(args);
  return args.DoProceed;
}

void TAbstractUploadServer::HandleException(const std::exception& E) {
  Response->SetStatusCode(FailureStatus(E));
  // A failure before the handler wrote anything (a body refused before it is read) says what
  // happened in the handler's own form: a line break, then the text.
  if (Response->GetPosition() > 0) return;
  Response->ContentType = "text/plain";
  std::string text;
  FormatErrorTextForClient(E, text);
  Response->WritelnString("");
  Response->WritelnString(text);
}

void TAbstractUploadServer::StoreFailed(const std::exception& E) {
  // The database's own text (statements, names) stays in the log.
  Logger().Warn(E, "Storing an upload failed", ClassName());
  // A full or read-only volume is told as such.
  fFailure = VolumeFailureTextOf(E);
  if (fFailure.empty()) fFailure = cStoreFailedMessage;
}

void TAbstractUploadServer::ReportFailure(std::string_view AMessage) {
  UploadData->fSuccess = false;
  if (UploadData->fMessage.empty()) UploadData->fMessage = AMessage;
}

std::string TAbstractUploadServer::SectionParamName(std::string_view AHeaderText) {
  // name="..." as a parameter of its own (not the end of filename="...").
  const std::string lower = LowerCase(AHeaderText);
  size_t at = 0;
  while (true) {
    const size_t hit = lower.find("name=\"", at);
    if (hit == std::string::npos) return {};
    if (hit == 0 || !IsNameChar(AHeaderText[hit - 1])) {
      std::string_view rest = AHeaderText.substr(hit + 6);
      std::string name = Trim(rest.substr(0, rest.find('"')));
      if (SameText(name, "filename")) return std::string(cFileNameField);
      return name;
    }
    at = hit + 1;
  }
}

bool TAbstractUploadServer::IsUploadContentName(std::string_view AParamName) const {
  return SameText(AParamName, cUploadContentName);
}

void TAbstractUploadServer::ReadUploadData(TMultipartSection& ASection) {
  const std::string name = SectionParamName(UploadHeaderText(ASection.Header));
  if (name.empty()) return;
  if (IsUploadContentName(name) && ASection.BodyStream && ASection.BodyStream == fPendingContent.get()) {
    UploadData->SetDataStream(std::move(fPendingContent));
    return;
  }
  if (ASection.BodyStream && ASection.BodyStream == UploadData->fFieldFile.get()) {
    // A field too large for memory: its value stays in the field file.
    UploadData->SetFileParam(name, fFieldStart, ASection.BodySize);
    return;
  }
  UploadData->SetParam(name, UploadFieldValue(ASection.Body));
}

void TAbstractUploadServer::FetchData(TStream& RequestBuffer) {
  Request->ReadBodyTo(RequestBuffer);
  RequestBuffer.SetPosition(0);
}

void TAbstractUploadServer::ParseRequestBody() {
  const std::string boundary = Request->BoundaryString();
  if (boundary.size() < 3) throw EMultipartError("The upload is not a multipart form");
  TMultipartSplitter reader(boundary, MultipartLimits);
  reader.OnBodyTarget = [this](const TMultipartSection& ASection) -> TStream* {
    const std::string name = SectionParamName(UploadHeaderText(ASection.Header));
    if (name.empty() || !IsUploadContentName(name)) return nullptr;
    fPendingContent = CreateHeldUploadStream(*Request);
    return fPendingContent.get();
  };
  // A field too large for memory goes on at the end of the field file, held as the content is.
  reader.OnFieldTarget = [this](const TMultipartSection&) -> TStream* {
    if (!UploadData->fFieldFile) UploadData->fFieldFile = CreateHeldUploadStream(*Request);
    TStream& file = *UploadData->fFieldFile;
    fFieldStart = file.GetSize();
    file.SetPosition(fFieldStart);
    return &file;
  };
  reader.OnSection = [this](TMultipartSection& ASection) { ReadUploadData(ASection); };
  TScopeExit dropPending([this] { fPendingContent.reset(); });
  CheckUploadSession(*Request);
  Request->ReadBodyTo(reader);
  reader.Finish();
}

TDatabaseServiceConnector* TAbstractUploadServer::DBServiceConnector() {
  if (fDBServiceConnection) return fDBServiceConnection->ServiceConnector();
  return fTargetTable ? AsDatabaseConnector(fTargetTable->DBServiceConnector()) : nullptr;
}

TDatabaseServiceConnection* TAbstractUploadServer::DBServiceConnection() {
  if (!fDBServiceConnection) {
    TDatabaseServiceConnector* connector =
        fTargetTable ? AsDatabaseConnector(fTargetTable->DBServiceConnector()) : nullptr;
    if (!connector) return nullptr;
    fDBServiceConnection = connector->CreateConnection();
    if (!fDBServiceConnection) return nullptr;
  }
  if (!fDBServiceConnection->Connected()) fDBServiceConnection->SetConnected(true);
  return fDBServiceConnection.get();
}

bool TAbstractUploadServer::ResolveTarget() {
  fTargetTable = nullptr;
  fTargetField = nullptr;
  fKeyField = nullptr;
  const TCatalog& catalog = Catalog();
  const std::string tableName = UploadData->Param(cTableNameField);
  const std::string fieldName = UploadData->Param(cFieldNameField);
  if (const TQueryData* query = tableName.empty() ? nullptr : catalog.GetProperty_QueryData(tableName)) {
    SourceTableName = query->BaseTables.Values(fieldName);
    SourceFieldName = query->BaseFields.Values(fieldName);
  } else {
    SourceTableName = tableName;
    SourceFieldName = fieldName;
  }
  if (SourceTableName.empty() || SourceFieldName.empty()) {
    fFailure = "The upload names no column to store the file in.";
    return false;
  }
  // Names from the form are only looked up: the SQL uses the catalog's names.
  TTableData* table = catalog.GetProperty_TableData(SourceTableName);
  if (!table) table = catalog.GetTableBySysName(SourceTableName);
  if (!table) {
    fFailure = "Unknown table \"" + SourceTableName + "\".";
    return false;
  }
  auto field = [&](const std::string& AName) {
    TDBFieldInfo* f = table->GetFieldByName(AName);
    return f ? f : table->GetFieldBysysName(AName);
  };
  TDBFieldInfo* target = field(SourceFieldName);
  if (!target) {
    fFailure = "Unknown column \"" + SourceFieldName + "\".";
    return false;
  }
  const std::string keyName = UploadData->Param(cKeyFieldNameField);
  TDBFieldInfo* key = keyName.empty() ? nullptr : field(keyName);
  if (!key || key == target || IsFileBlobDataType(key->DataType) || IsSimpleBlobDataType(key->DataType)) {
    fFailure = "Unknown key column \"" + keyName + "\".";
    return false;
  }
  fTargetTable = table;
  fTargetField = target;
  fKeyField = key;
  return true;
}

bool TAbstractUploadServer::PrepareBlobStream(TStream& ABlobStream, TStream& AFileContents, TUploadData& AFileInfo) {
  if (!fTargetField) return false;
  return PrepareBlobStream(ABlobStream, AFileContents, AFileInfo, *fTargetField);
}

bool TAbstractUploadServer::PrepareBlobStream(TStream& ABlobStream, TStream& AFileContents, TUploadData& AFileInfo,
                                              const TDBFieldInfo& ADBFieldInfo) {
  if (IsSimpleBlobDataType(ADBFieldInfo.DataType)) return PrepareBlobStream_SimpleBlob(ABlobStream, AFileContents, AFileInfo);
  if (IsFileBlobDataType(ADBFieldInfo.DataType))
    return PrepareBlobStream_FileBlob(ABlobStream, AFileContents, AFileInfo, ADBFieldInfo);
  fFailure = "The column \"" + ADBFieldInfo.Name + "\" cannot hold a file.";
  return false;
}

bool TAbstractUploadServer::PrepareBlobStream_SimpleBlob(TStream& ABlobStream, TStream& AFileContents,
                                                         TUploadData& AFileInfo) {
  if (!CheckTargetFieldExists(AFileInfo)) return false;
  ABlobStream.SetSize(0);
  if (AFileContents.GetSize() > 0) ABlobStream.CopyFrom(AFileContents, 0);
  ABlobStream.SetPosition(0);
  return true;
}

bool TAbstractUploadServer::PrepareBlobStream_FileBlob(TStream& ABlobStream, TStream& AFileContents,
                                                       TUploadData& AFileInfo, const TDBFieldInfo& ADBFieldInfo) {
  if (!LoadColumnBlob(ABlobStream, AFileInfo, ADBFieldInfo)) return false;
  std::string linkedFile;
  try {
    // The file keeps its base name only; a linked file lands in the column's blob folder.
    const std::string name = SafeUploadFileName(AFileInfo.Param(cFileNameField));
    if (name.empty()) {
      fFailure = "The upload names no valid file.";
      return false;
    }
    auto blob = std::make_unique<TDBFileBlob>(&ABlobStream, &ADBFieldInfo, true, true);
    // The file of the value replaced goes only once the new value is in the database.
    blob->KeepReplacedFiles = true;
    blob->Clear(true);
    if (blob->IsEmbedded()) {
      blob->LoadFromFile(name, &AFileContents);
    } else {
      // The content is copied into the linked file below, in blocks.
      TMemoryStream none;
      blob->LoadFromFile(name, &none);
      // A column whose files lie in the catalog root never takes a name of the server's
      // own files there.
      if (IsServerOwnFile(blob->LinkedFileNamePath(), name)) {
        fFailure = cServerFileNameRefused;
        return false;
      }
    }
    if (blob->IsEmpty() || !blob->SaveToDBField(nullptr)) {
      fFailure = "The file could not be prepared for its column.";
      return false;
    }
    if (!blob->IsEmbedded()) {
      linkedFile = blob->LinkedfileNameFullPath();
      if (linkedFile.empty()) return false;
      TStoredFileStream out(linkedFile, 0644);
      const int64_t size = AFileContents.GetSize();
      if (size > 0) out.CopyFrom(AFileContents, 0);
      out.Commit(size);
    }
    ABlobStream.SetPosition(0);
    fPendingFileBlob = std::move(blob);
    return true;
  } catch (const std::exception& E) {
    if (!linkedFile.empty()) DeleteFile(linkedFile);
    StoreFailed(E);
    return false;
  }
}

bool TAbstractUploadServer::LoadColumnBlob(TStream& AStream, TUploadData& AFileInfo, TAnyDBField& ADBField) {
  if (!ADBField.IsBlob()) return false;
  ADBField.SaveToStream(AStream);
  return true;
}

bool TAbstractUploadServer::SaveColumnBlob(TStream& AStream, TUploadData& AFileInfo, TAnyDBParameter& AParam) {
  if (!AParam.IsBlob()) return false;
  // Connectors that can stream read AStream in pieces while the statement runs (it
  // outlives the statement, see SaveColumnBlob below); others take a copy.
  AParam.SetBlobStream(AStream);
  return true;
}

bool TAbstractUploadServer::CheckTargetFieldExists(TAnyDBField& ADBField) { return ADBField.IsBlob(); }

bool TAbstractUploadServer::CheckTargetFieldExists(TUploadData& AFileInfo) {
  try {
    TDatabaseServiceConnection* connection = fTargetTable ? DBServiceConnection() : nullptr;
    if (!connection || !connection->Capabilities().Contains(dcSupportsRecordset)) return false;
    TDatabaseServiceConnector& c = *connection->ServiceConnector();
    const std::string key = fKeyField->SysName;
    const std::string sql = "SELECT " + c.GetSQLID(fTargetField->SysName) + " FROM " + c.GetSQLID(fTargetTable->SysName) +
                            " WHERE " + c.GetSQLID(key) + "=:" + c.GetSQLParameterID(key);
    std::unique_ptr<TAnyDBRecordset> rs = connection->CreateDBRecordset(sql, fTargetTable->Name, nullptr, false);
    if (!rs) return false;
    rs->Prepare();
    rs->ParamByName(key).SetAsString(AFileInfo.Param(cKeyFieldValueField));
    rs->Open();
    const bool exists = !rs->Eof() && rs->FieldCount() > 0 && CheckTargetFieldExists(*rs->Fields(0));
    rs->Close();
    if (!exists) fFailure = "The record to store the file in does not exist.";
    return exists;
  } catch (const std::exception& E) {
    StoreFailed(E);
    return false;
  }
}

bool TAbstractUploadServer::LoadColumnBlob(TStream& AStream, TUploadData& AFileInfo, const TDBFieldInfo& ADBFieldInfo) {
  try {
    AStream.SetSize(0);
    TDatabaseServiceConnection* connection = fTargetTable ? DBServiceConnection() : nullptr;
    if (!connection) return false;
    const TDatabaseCapabilities caps = connection->Capabilities();
    if (!caps.Contains(dcSupportsRecordset) || !caps.Contains(dcSupportsSQL)) return false;
    TDatabaseServiceConnector& c = *connection->ServiceConnector();
    const std::string key = fKeyField->SysName;
    const std::string sql = "SELECT " + c.GetSQLID(ADBFieldInfo.SysName) + " FROM " +
                            c.GetSQLID(ADBFieldInfo.TableSysName.empty() ? fTargetTable->SysName : ADBFieldInfo.TableSysName) +
                            " WHERE " + c.GetSQLID(key) + "=:" + c.GetSQLParameterID(key);
    std::unique_ptr<TAnyDBRecordset> rs = connection->CreateDBRecordset(sql, fTargetTable->Name, nullptr, false);
    if (!rs) return false;
    rs->Prepare();
    rs->ParamByName(key).SetAsString(AFileInfo.Param(cKeyFieldValueField));
    rs->Open();
    bool loaded = false;
    if (!rs->Eof() && rs->FieldCount() > 0) loaded = LoadColumnBlob(AStream, AFileInfo, *rs->Fields(0));
    rs->Close();
    if (!loaded) fFailure = "The record to store the file in does not exist.";
    return loaded;
  } catch (const std::exception& E) {
    StoreFailed(E);
    return false;
  }
}

bool TAbstractUploadServer::SaveColumnBlob(TStream& AStream, TUploadData& AFileInfo) {
  bool saved = false;
  try {
    TDatabaseServiceConnection* connection = fTargetTable ? DBServiceConnection() : nullptr;
    if (connection) {
      const TDatabaseCapabilities caps = connection->Capabilities();
      if (caps.Contains(dcSupportsRecordset) && caps.Contains(dcSupportsSQL)) {
        TDatabaseServiceConnector& c = *connection->ServiceConnector();
        const std::string key = fKeyField->SysName;
        const std::string field = fTargetField->SysName;
        const std::string sql = "UPDATE " + c.GetSQLID(fTargetTable->SysName) + " SET " + c.GetSQLID(field) + "=:" +
                                c.GetSQLParameterID(field) + " WHERE " + c.GetSQLID(key) + "=:" + c.GetSQLParameterID(key);
        std::unique_ptr<TAnyDBRecordset> rs = connection->CreateDBRecordset(sql, fTargetTable->Name, nullptr, true);
        if (rs) {
          rs->Prepare();
          rs->ParamByName(key).SetAsString(AFileInfo.Param(cKeyFieldValueField));
          AStream.SetPosition(0);
          if (SaveColumnBlob(AStream, AFileInfo, rs->ParamByName(field))) {
            rs->Execute();
            saved = true;
          }
        }
      }
    }
  } catch (const std::exception& E) {
    StoreFailed(E);
    saved = false;
  }
  try {
    if (fDBServiceConnection) fDBServiceConnection->SetConnected(false);
  } catch (const std::exception& E) {
    Logger().Warn(E, "Disconnecting after an upload failed");
  }
  return saved;
}

bool TAbstractUploadServer::UploadFile() {
  fFailure.clear();
  UploadData->fSaved = false;
  bool saved = false;
  if (ResolveTarget()) {
    if (UploadData->DataSize() <= 0) {
      fFailure = "No file was uploaded.";
    } else {
      TBlobAccessRequest ask;
      ask.Kind = baWrite;
      ask.Request = Request;
      ask.Table = fTargetTable;
      ask.Field = fTargetField;
      ask.KeyField = fKeyField;
      ask.KeyValue = UploadData->Param(cKeyFieldValueField);
      ask.FileName = SafeUploadFileName(UploadData->Param(cFileNameField));
      if (!CheckBlobAccess(ask)) {
        fFailure = "Storing the file is not allowed.";
      } else if (IsSimpleBlobDataType(fTargetField->DataType)) {
        // The bytes go into the column as they are: straight from the upload's temporary
        // file, without a copy.
        saved = CheckTargetFieldExists(*UploadData) && SaveColumnBlob(UploadData->DataStream(), *UploadData);
      } else {
        std::unique_ptr<TStream> blobStream = CreateUploadTempStream();
        saved = PrepareBlobStream(*blobStream, UploadData->DataStream(), *UploadData) &&
                SaveColumnBlob(*blobStream, *UploadData);
      }
    }
  }
  if (fPendingFileBlob) {
    if (saved) {
      // The new value is stored: now the replaced file can go.
      try {
        fPendingFileBlob->DeleteReplacedFiles();
      } catch (const std::exception& E) {
        Logger().Warn(E, "A replaced blob file could not be deleted");
      }
    } else if (!fPendingFileBlob->IsEmbedded()) {
      // Nothing refers to the new file.
      const std::string written = fPendingFileBlob->LinkedfileNameFullPath();
      if (!written.empty()) DeleteFile(written);
    }
    fPendingFileBlob.reset();
  }
  UploadData->fSaved = saved;
  (saved ? FilesSaved : FilesNotSaved).Add(UploadData->Param(cFileNameListField));
  if (!saved && fFailure.empty()) fFailure = cStoreFailedMessage;
  return saved;
}

// ---------------------------------------------------------------------------------------
// TFileUploadServerV2.

TFileUploadServerV2::TFileUploadServerV2(THttpRequest& ARequest, THttpResponse& AResponse, std::string_view AClassName)
    : TAbstractUploadServer(ARequest, AResponse, AClassName) {}

void TFileUploadServerV2::Execute() {
  // The answer is text: a message never passes for a page.
  Response->ContentType = "text/plain";
  Response->SetStatusCode(200);
  Response->WritelnString("");
  try {
    TAbstractUploadServer::Execute();
  } catch (const std::exception& E) {
    Response->SetStatusCode(FailureStatus(E));
    // What happened in the server's words: a database's or driver's own text (from the
    // application's event, say) stays in the log.
    std::string text;
    FormatErrorTextForClient(E, text);
    Response->WritelnString(text);
    throw;
  }
}

void TFileUploadServerV2::PrepareData() { ParseRequestBody(); }

void TFileUploadServerV2::FinalizeData() {
  if (!UploadFile()) throw Exception(fFailure);
  Response->WriteString("DONE:" + UploadData->Param(cFileNameField));
  Response->ContentType = "text/plain";
}

// ---------------------------------------------------------------------------------------
// TFileUploaderServer.

TFileUploaderServer::TFileUploaderServer(THttpRequest& ARequest, THttpResponse& AResponse, std::string_view AClassName)
    : TFileUploadServerV2(ARequest, AResponse, AClassName) {}

bool TFileUploaderServer::IsUploadContentName(std::string_view AParamName) const {
  return AParamName.find(cUploadContentName) != std::string_view::npos;
}

void TFileUploaderServer::GetFileName(std::string_view S) {
  std::string name;
  const size_t at = S.find("filename=");
  if (at != std::string_view::npos) {
    std::string_view rest = S.substr(at + 9);
    const size_t quote = rest.find('"');
    if (quote != std::string_view::npos) rest = rest.substr(quote + 1);
    rest = rest.substr(0, rest.find('"'));
    // Whatever the browser sent, only the base name is kept.
    name = SafeUploadFileName(rest);
    if (name.empty() && !Trim(rest).empty()) fRefusedFileName = rest;
  }
  UploadData->SetParam("filename", name);
  UploadData->SetParam(cFileNameField, name);
}

void TFileUploaderServer::ReadUploadData(TMultipartSection& ASection) {
  const std::string header = UploadHeaderText(ASection.Header);
  const std::string name = SectionParamName(header);
  if (!name.empty() && IsUploadContentName(name) && ASection.BodyStream &&
      ASection.BodyStream == fPendingContent.get()) {
    GetFileName(header);
    UploadData->SetDataStream(std::move(fPendingContent));
    return;
  }
  TFileUploadServerV2::ReadUploadData(ASection);
}

void TFileUploaderServer::WriteScriptStart() {
  Response->WritelnString("<script language=\"javascript\" type=\"text/javascript\">");
}

void TFileUploaderServer::WriteScriptEnd() { Response->WritelnString("</script>"); }

void TFileUploaderServer::WriteCallbackLine(bool ASuccess, std::string_view AMessage) {
  const std::string cbf = Request->GetURLParameterValue("cbf");
  const std::string upid = Request->GetURLParameterValue("upid");
  // Both go into the script as they are: plain identifiers only.
  if (!IsValidCallbackName(cbf) || !IsValidCallbackName(upid)) {
    Logger().Warn("Upload callback left out: \"cbf\" and \"upid\" must be identifiers", ClassName());
    return;
  }
  Response->WritelnString("window.top.window." + cbf + "(\"" + upid + "\"," + (ASuccess ? "true" : "false") + ",\"" +
                          JScriptStringInHTML(AMessage) + "\");");
}

bool TFileUploaderServer::SaveToURLRoot() {
  const std::string name = SafeUploadFileName(UploadData->Param(cFileNameField));
  if (name.empty()) {
    fFailure = "The upload names no valid file.";
    return false;
  }
  const std::string folder = UploadFolder();
  if (Trim(folder).empty()) {
    fFailure = "No folder is configured for uploaded files.";
    return false;
  }
  TBlobAccessRequest ask;
  ask.Kind = baWrite;
  ask.Request = Request;
  ask.FileName = name;
  if (!CheckBlobAccess(ask)) {
    fFailure = "Storing the file is not allowed.";
    return false;
  }
  // The folder is made by the first upload that needs it; its parent must be there.
  if (::mkdir(folder.c_str(), 0750) != 0 && errno != EEXIST) {
    const int error = errno;
    fFailure = error == ENOENT ? std::string("The folder for uploaded files does not exist.")
                               : UploadFolderFailureText(error);
    if (fFailure.empty()) fFailure = "The folder for uploaded files could not be made.";
    Logger().Error("Making the folder for uploaded files %s failed: %s", {folder, std::string(std::strerror(error))});
    return false;
  }
  if (!DirectoryExists(folder)) {
    fFailure = "The folder for uploaded files does not exist.";
    return false;
  }
  // Whatever names the folder (a link, a setting), it never is nor holds the catalog root.
  if (IsOrHoldsPath(folder, Catalog().RootDirectory())) {
    Logger().Error("The folder for uploaded files %s holds the catalog root: nothing is stored there", {folder});
    fFailure = cUploadFolderHoldsServerFiles;
    return false;
  }
  // Written beside the target, whole and flushed, and renamed onto it: no one sees half a
  // file, and an entry of the name that is a link is replaced, never followed.
  try {
    TReplacedFileStream out(folder + "/" + name, 0644);
    const int64_t size = UploadData->DataSize();
    if (size > 0) out.CopyFrom(UploadData->DataStream(), 0);
    out.Replace(size);
  } catch (const std::exception& E) {
    const auto* io = dynamic_cast<const EInOutError*>(&E);
    fFailure = io ? UploadFolderFailureText(io->ErrorCode) : std::string();
    if (fFailure.empty()) fFailure = VolumeFailureTextOf(E);
    if (fFailure.empty()) fFailure = "The uploaded file could not be written.";
    Logger().Error(E, "Writing an uploaded file failed");
    return false;
  }
  return true;
}

void TFileUploaderServer::FinalizeData() {
  if (!UploadFile()) ReportFailure(fFailure);
}

void TFileUploaderServer::Execute() {
  WriteScriptStart();
  try {
    PrepareData();
    bool proceed = true;
    bool storedInFolder = false;
    if (!fRefusedFileName.empty()) {
      // Nothing is stored under another name than the one sent: the name is the refusal.
      proceed = false;
      ReportFailure(Format("The upload's file name \"%s\" is not permitted: a file name holds at most %d bytes and no "
                           "control character, and does not begin with \".\".",
                           EchoedText(fRefusedFileName, 64), static_cast<long long>(cMaxFileNameBytes)));
    } else if (XApp().OnBeforeUploadFinalize) {
      proceed = RunBeforeUploadFinalize();
    } else if (UploadData->DataSize() > 0 && !UploadData->Param(cFileNameField).empty() &&
               UploadData->Param(cFieldNameField).empty()) {
      storedInFolder = true;
      if (!SaveToURLRoot()) ReportFailure(fFailure);
    }
    if (proceed && !storedInFolder) FinalizeData();
  } catch (const std::exception& E) {
    // The page is told in any case.
    LogException(E);
    std::string text;
    FormatErrorTextForClient(E, text);
    UploadData->fSuccess = false;
    UploadData->fMessage = text;
  }
  WriteCallbackLine(UploadData->fSuccess, UploadData->fMessage);
  WriteScriptEnd();
}

void TFileUploaderServer::HandleException(const std::exception& E) {
  std::string text;
  FormatErrorTextForClient(E, text);
  Response->Clear();
  Response->ContentType = "text/html; charset=" + Catalog().XAppBrowserCharSet;
  WriteScriptStart();
  WriteCallbackLine(false, text);
  WriteScriptEnd();
}

// ---------------------------------------------------------------------------------------
// TFileUploaderProxyServer.

TFileUploaderProxyServer::TFileUploaderProxyServer(THttpRequest& ARequest, THttpResponse& AResponse,
                                                   std::string_view AClassName)
    : TFileUploaderServer(ARequest, AResponse, AClassName) {}

void TFileUploaderProxyServer::Execute() {
  TProxySource source;
  source.QueryString = Request->RawQuery();
  source.ServiceURL = Request->GetURLParameterValue("ServiceURL");
  source.FileName = "/" + Request->UrlFileName();
  source.ContentType = Request->ContentType();
  source.ForwardedProto = Request->XForwardedProto();
  source.Https = Request->Https();
  source.DebugMode = HttpServerHost().GetServerMode() == rmDebug;
  // A refusal: in the page's callback when the request names one, else as the answer's text.
  const auto refuse = [&](const std::string& AText) {
    Response->SetStatusCode(403);
    if (IsValidCallbackName(Request->GetURLParameterValue("cbf")) &&
        IsValidCallbackName(Request->GetURLParameterValue("upid"))) {
      WriteScriptStart();
      WriteCallbackLine(false, AText);
      WriteScriptEnd();
    } else {
      Response->ContentType = "text/plain; charset=utf-8";
      Response->WritelnString(AText);
    }
  };
  // A caller the server does not serve is refused before his body is read.
  if (!ProxyCallerAllowed(*Request)) {
    refuse(std::string(cProxyCallerRefused));
    return;
  }
  CheckUploadSession(*Request);
  std::unique_ptr<TStream> body = CreateHeldUploadStream(*Request);
  FetchData(*body);
  // A target the list does not name is refused (the body read as every upload's is, within
  // the sender's share), and the refusal says which list decides.
  if (!ProxyTargetAllowed(TProxyHttpRequest::BuildURL(source, "upl"))) {
    Logger().Warn("The upload proxy refused a target that [Proxies] Targets does not list", ClassName());
    refuse(HttpProxyTargetRefusal());
    return;
  }
  TProxyHttpRequest proxy;
  proxy.Run(source, "upl", "POST", body.get(), *Response);
}

// ---------------------------------------------------------------------------------------
// TFileUploadServerS3.

TFileUploadServerS3::TFileUploadServerS3(THttpRequest& ARequest, THttpResponse& AResponse, std::string_view AClassName)
    : TFileUploadServerV2(ARequest, AResponse, AClassName) {}

void TFileUploadServerS3::PrepareData() {
  // The event takes what it is handed as the caller's: the session is checked first, by the
  // layer that knows sessions (while nothing fills that check, as in a program without it,
  // every caller is handed on).
  if (BodySessionCheckHook && !BodySessionCheckPasses(*Request, Request->GetURLParameterValue("SessionID")))
    RaiseClientError(cUploadSessionRefused, 403, llWarn);
  TFileUploadServerV2::PrepareData();
}

// ---------------------------------------------------------------------------------------
// Registration (RegisterDataConnectors).

void RegisterUploadHandlers() {
  RegisterHttpServerClass(rkFileUpload, &CreateHttpServer<TFileUploaderServer>);
  RegisterHttpServerClass(rkFileUploadProxy, &CreateHttpServer<TFileUploaderProxyServer>);
  RegisterHttpServerClass(rkFileUploadS3, &CreateHttpServer<TFileUploadServerS3>);
}

}  // namespace quarn
