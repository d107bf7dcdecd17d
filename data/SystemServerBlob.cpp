/*
 * Turns the table, column and key names of a request into catalog descriptions, reads that one
 * value from the database and writes it, or a linked file, to the response. The constructor looks
 * the names up but raises nothing; RequireTarget later turns a failed lookup into an error.
 * ValidateRequest runs the access check and sets the protective headers, Execute reads the record
 * into BlobStream and picks the body and its type, and HandleException reduces a half-built
 * response to a bare status. The cache methods work from the same looked-up fields, so they have
 * to cope with null ones.
 */
#include "data/SystemServerBlob.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <mutex>
#include <utility>

#include "base/SystemDigest.h"
#include "base/SystemLog.h"
#include "base/TextForms.h"
#include "data/SystemConnectors.h"
#include "server/ClientErrorStatus.h"
#include "server/SystemServerResource.h"
#include "server/SystemXApp.h"

namespace quarn {

// ---------------------------------------------------------------------------------------
// The access check.

bool CheckBlobAccess(const TBlobAccessRequest& ARequest) {
  // The hook is read into a local once, so the test and the call below work on the same object.
  const auto check = BlobAccessCheckHook;
  if (!check) return false;
  try {
    return check(ARequest);
  } catch (const std::exception& E) {
    // A check that raises counts as a refusal, so the exception goes to the log and not to the
    // caller.
    Logger().Error(E, "The blob access check failed");
    return false;
  } catch (...) {
    return false;
  }
}

// ---------------------------------------------------------------------------------------
// Helpers.

std::string ImageKindOfHead(std::string_view AHead, uint64_t ATotalSize) {
  // Plain char may be signed, and then a byte such as 0xFF would compare as -1; the cast keeps the
  // signature tests below correct.
  const auto u8 = [&](size_t i) { return static_cast<uint8_t>(AHead[i]); };
  if (ATotalSize == 0) return {};
  // A bitmap's file header carries the file's size.
  if (AHead.size() >= 14 && u8(0) == 'B' && u8(1) == 'M') {
    // The size is stored low byte first: 10 00 00 00 gives 16. The last byte is cast before the
    // shift because shifting an int by 24 could run into its sign bit. Text that merely starts
    // with "BM" fails the comparison.
    const uint32_t size = u8(2) | (u8(3) << 8) | (u8(4) << 16) | (static_cast<uint32_t>(u8(5)) << 24);
    if (size == ATotalSize) return "bmp";
  }
  if (AHead.size() >= 10 && u8(0) == 0xFF && u8(1) == 0xD8) return "jpg";
  if (AHead.size() >= 6 && AHead.substr(0, 3) == "GIF" && (AHead.substr(3, 3) == "87a" || AHead.substr(3, 3) == "89a"))
    return "gif";
  if (AHead.size() >= 8 && AHead.substr(0, 8) == std::string_view("\x89PNG\r\n\x1A\n", 8)) return "png";
  return {};
}

// 14 bytes cover the longest test, the bitmap header. For shorter input substr returns what there
// is, and the length tests then decide.
std::string ImageKindOfBytes(std::string_view ABytes) { return ImageKindOfHead(ABytes.substr(0, 14), ABytes.size()); }

// Decides in Execute whether the column is unpacked as a TDBFileBlob or sent as it is, so a new
// file blob type has to be added here.
bool IsFileBlobDataType(TGenericDBDataType AType) {
  switch (AType) {
    case gdtPicture:
    case gdtLinkedPicture:
    case gdtMultiMedia:
    case gdtLinkedMultiMedia:
    case gdtDocument:
    case gdtLinkedDocument: return true;
    default: return false;
  }
}

// Shares no type with IsFileBlobDataType; RequireTarget needs both tests to keep every blob type
// from serving as a key.
bool IsSimpleBlobDataType(TGenericDBDataType AType) { return AType == gdtMemo || AType == gdtBlob; }

// "../../etc/passwd" becomes "%2E.%2F..%2Fetc%2Fpasswd": without a "/" it stays one name. A space
// is encoded too, which lets FileNameInCache use plain spaces between its parts.
std::string FileNamePart(std::string_view AText) {
  // Letters, digits, "-", "_", "$" stay, and "." but as the first character.
  static const TPercentSet encoded = [] {
    TPercentSet set = UrlComponentSet(TUrlKeep::UnreservedDollar);
    set['~'] = true;
    return set;
  }();
  // Encoding the first dot is enough to keep "." and ".." from being folder names; later dots
  // stay, as in "a.b".
  if (!AText.empty() && AText.front() == '.') return "%2E" + PercentEncode(AText.substr(1), encoded);
  return PercentEncode(AText, encoded);
}

// A number that cannot be parsed raises EConvertError, which ends the request through
// HandleException. Types without a case of their own are bound as text, untrimmed.
void BindKeyParameter(TAnyDBParameter& AParam, TGenericDBDataType AKeyType, const std::string& AValue) {
  switch (AKeyType) {
    case gdtYesNo: {
      const std::string v = Trim(AValue);
      long long n = 0;
      // Text that is neither "true", "yes" nor a non-zero integer binds as false and raises no
      // error, unlike the numeric types below.
      AParam.SetAsBoolean(SameText(v, "true") || SameText(v, "yes") || (TryStrToInt64(v, n) && n != 0));
      break;
    }
    case gdtInteger:
    case gdtSmallInt:
    case gdtBigInt:
    case gdtAutoNumberInt: {
      long long n = 0;
      if (!TryStrToInt64(Trim(AValue), n)) throw EConvertError("'" + AValue + "' is not a valid integer value");
      AParam.SetValue(static_cast<int64_t>(n));
      break;
    }
    case gdtSingle:
    case gdtDouble: {
      double d = 0;
      if (!TryStrToFloat(Trim(AValue), d)) throw EConvertError("'" + AValue + "' is not a valid floating point value");
      AParam.SetAsDouble(d);
      break;
    }
    case gdtFixedDecimal:
    case gdtCurrency: AParam.SetAsCurrency(DoubleToCurrency(StrToCurr(Trim(AValue)))); break;
    case gdtDate:
    case gdtTimeStamp:
    case gdtTime:
    case gdtTimeStampFloat:
    case gdtTimeFloat: AParam.SetAsDateTime(StrToDateTime(AValue)); break;
    default: AParam.SetAsString(AValue); break;
  }
}

// ---------------------------------------------------------------------------------------
// TBlobServer.

TBlobServer::TBlobServer(THttpRequest& ARequest, THttpResponse& AResponse, std::string_view AClassName)
    : THttpServer(ARequest, AResponse, AClassName), BlobStream(std::make_unique<TMemoryStream>()) {
  // Stands unless Execute finds a stored date in a file blob.
  fLastModifiedDate = UTCNow();
  DataSource = Request->GetURLParameterValue("DS");
  ColumnName = Request->GetURLParameterValue("CN");
  KeyName = Request->GetURLParameterValue("KN");
  KeyValue = Request->GetURLParameterValue("KV");
  const TCatalog& catalog = Catalog();
  TTableData* table = DataSource.empty() ? nullptr : catalog.GetTableBySysName(DataSource);
  CatalogData = table;
  // Unknown names leave the pointers null here. The error is raised later, where the request is
  // validated or executed.
  if (table) {
    FieldInfo = table->GetFieldBysysName(ColumnName);
    KeyFieldInfo = table->GetFieldBysysName(KeyName);
  }
}

TBlobServer::~TBlobServer() = default;

// The cast relies on CatalogData holding the table that the constructor stored there.
TTableData* TBlobServer::Table() const { return static_cast<TTableData*>(CatalogData); }

// The order matters: the field pointers can only be set when the table was found, so the message
// names the first part that is missing.
void TBlobServer::RequireTarget() const {
  if (DataSource.empty()) throw EBlobRequestError("The blob request names no data source", 500);
  if (!Table()) throw EBlobRequestError("Unknown data source \"" + DataSource + "\"", 500);
  if (!FieldInfo) throw EBlobRequestError("Unknown column \"" + ColumnName + "\" of \"" + DataSource + "\"", 500);
  if (!KeyFieldInfo) throw EBlobRequestError("Unknown key column \"" + KeyName + "\" of \"" + DataSource + "\"", 500);
  // The key selects the record: a blob column cannot.
  if (IsFileBlobDataType(KeyFieldInfo->DataType) || IsSimpleBlobDataType(KeyFieldInfo->DataType))
    throw EBlobRequestError("The column \"" + KeyName + "\" cannot select a record", 500);
}

bool TBlobServer::ValidateRequest() {
  RequireTarget();
  DoCheckAccess(Request->UrlDocumentName());
  // What an answer from the server cache goes out with (Execute sets the real type).
  Response->ContentType = "application/octet-stream";
  Response->AddHeader("X-Content-Type-Options", "nosniff");
  Response->AddHeader("Content-Security-Policy", "sandbox");
  return true;
}

// Has its full meaning only after Execute, because that is where a file to transmit is set.
bool TBlobServer::ServerCachingIsAllowed() {
  // A file sent from disk is not in the body that the server cache would keep.
  return FileLifeTimeInCache() > 0 && !Response->HasFileToTransmit();
}

// Raises when the check refuses, so returning means access is granted. The flag set at the end
// spares Execute a second question; the document name plays no part in the decision.
void TBlobServer::DoCheckAccess(const std::string& ADocumentName) {
  RequireTarget();
  TBlobAccessRequest ask;
  ask.Kind = baRead;
  ask.Request = Request;
  ask.Table = Table();
  ask.Field = FieldInfo;
  ask.KeyField = KeyFieldInfo;
  ask.KeyValue = KeyValue;
  if (!CheckBlobAccess(ask)) throw EBlobRequestError("Access to the blob is denied", 403);
  fAccessChecked = true;
}

std::string TBlobServer::GetContentType(TMemoryStream& AStream) { return ImageKindOfBytes(AStream.View()); }

void TBlobServer::Execute() {
  RequireTarget();
  // Covers a call of Execute that no ValidateRequest came before.
  if (!fAccessChecked) DoCheckAccess(Request->UrlDocumentName());
  TTableData& table = *Table();
  TDatabaseServiceConnector* connector = AsDatabaseConnector(table.DBServiceConnector());
  if (!connector) throw EBlobRequestError("The data source \"" + DataSource + "\" has no database connector", 500);
  const TDatabaseCapabilities caps = connector->Capabilities();
  if (!caps.Contains(dcSupportsRecordset))
    throw EBlobRequestError("The data source \"" + DataSource + "\" cannot be read", 500);

  // Identifiers from the catalog only; the key value is a bound parameter.
  const std::string key = KeyFieldInfo->SysName;
  const std::string column = FieldInfo->SysName;
  {
    // The block releases recordset and connection before the answer is built; the bytes live on in
    // BlobStream.
    std::unique_ptr<TDatabaseServiceConnection> connection = connector->CreateConnection();
    connection->SetConnected(true);
    // The key column comes first and the blob second, and the read below relies on that order. The
    // parameter is named after the key column.
    const std::string sql = "SELECT " + connector->GetSQLID(key) + ", " + connector->GetSQLID(column) + " FROM " +
                            connector->GetSQLID(table.SysName) + " WHERE " + connector->GetSQLID(key) + "=:" +
                            connector->GetSQLParameterID(key);
    std::unique_ptr<TAnyDBRecordset> rs = connection->CreateDBRecordset(sql, table.Name, nullptr, false);
    if (!rs) throw EBlobRequestError("The data source \"" + DataSource + "\" cannot be read", 500);
    rs->HTTPServer = this;
    rs->Prepare();
    // The parameter is bound after Prepare and before Open, which runs the query with it.
    BindKeyParameter(rs->ParamByName(key), KeyFieldInfo->DataType, KeyValue);
    rs->Open();
    rs->First();
    // Field 1 is the blob column. Without a matching record BlobStream stays empty and the answer
    // is a 200 with no body; of several matches the first one counts.
    if (!rs->Eof() && rs->FieldCount() > 1) rs->Fields(1)->SaveToStream(*BlobStream);
    rs->Close();
  }

  int64_t size = 0;
  if (caps.Contains(dcSupportLinkedDocuments) && IsFileBlobDataType(FieldInfo->DataType)) {
    // A linked file is sent from disk; only the header is read from the column then.
    TDBFileBlob blob(BlobStream.get(), FieldInfo, false);
    blob.LoadFromDBField(!blob.IsEmbedded());
    // The stored date is local time, while fLastModifiedDate is UTC. An empty column has no date
    // to take over.
    if (BlobStream->GetSize() > 0) fLastModifiedDate = LocalToUTCDateTime(blob.LastModified);
    Response->ContentType = blob.GetMimeContentType();
    if (blob.IsEmbedded()) {
      size = blob.Data->GetSize();
      if (size > 0) Response->WriteBuffer(blob.Data->Memory(), size);
    } else {
      // An empty name is not expanded, so a record without a link has no path to look up.
      const std::string path = blob.LinkedFileName.empty() ? std::string() : blob.LinkedfileNameFullPath();
      struct stat st;
      // A missing file or a folder raises no error: nothing is set to transmit and size stays 0.
      if (!path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        Response->SetFileToTransmit(path);
        size = st.st_size;
      }
    }
  } else {
    Response->ContentType = Catalog().GetMIMEType(GetContentType(*BlobStream));
    size = BlobStream->GetSize();
    if (size > 0) Response->WriteBuffer(BlobStream->Memory(), size);
  }
  // Stored bytes never pass for a page of this site (see also ValidateRequest).
  if (Response->ContentType.empty()) Response->ContentType = "application/octet-stream";

  // Comes last because it needs the final size. The offered name is taken from the request's path,
  // not from the database: "/files/manual.pdf" is offered as "manual.pdf".
  if (SameText(Request->GetURLParameterValue("download"), "true"))
    Response->ForceFileDownload(ExtractFileName(Request->NormalizedResourceName()), size);
}

// Execute may already have written bytes, chosen a file or set headers when it fails, so all of
// that is taken back before the status is set. "no-store" keeps the failure out of caches.
void TBlobServer::HandleException(const std::exception& E) {
  const auto* blobError = dynamic_cast<const EBlobRequestError*>(&E);
  Response->Clear();
  Response->ResetTransmitFile();
  Response->HeadersOnly = false;
  Response->RemoveHeader("Content-Disposition");
  Response->RemoveHeader("Content-Length");
  Response->RemoveHeader("Last-Modified");
  Response->RemoveHeader("X-Content-Type-Options");
  Response->RemoveHeader("Content-Security-Policy");
  Response->AddHeader("Cache-Control", "no-store");
  Response->ContentType.clear();
  Response->SetStatusCode(blobError ? blobError->StatusCode : FailureStatus(E));
}

// An unresolved table or column is treated like a forbidden one. Otherwise proxies may keep a copy
// only when the column allows it.
TBrowserCacheStyle TBlobServer::GetProperty_BrowserCacheStyle() {
  if (!CatalogData || !FieldInfo || FieldInfo->BrowserCachingStyle == bcsForbidden) return ccNoStore;
  return FieldInfo->AllowProxyCaching ? ccPublic : ccPrivate;
}

// The column holds seconds and TDateTime counts days: 3600 / 86400 is about 0.0417, one hour. Zero
// for an unknown column turns server caching off.
TDateTime TBlobServer::FileLifeTimeInCache() {
  return FieldInfo ? static_cast<double>(FieldInfo->LifeTimeInServerCache) / 86400.0 : 0;
}

// Column THUMB of ITEMS with key ID = 1 gives "ITEMS THUMB ID 1.blob".
std::string TBlobServer::FileNameInCache() {
  // The key column is part of the name: two keys with the same value are two blobs. Every
  // part is made safe for a file name, so that no request names a file elsewhere.
  const std::string table = Table() ? Table()->SysName : DataSource;
  const std::string column = FieldInfo ? FieldInfo->SysName : ColumnName;
  const std::string key = KeyFieldInfo ? KeyFieldInfo->SysName : KeyName;
  std::string name = FileNamePart(table) + " " + FileNamePart(column) + " " + FileNamePart(key) + " ";
  std::string value = FileNamePart(KeyValue);
  // File names are limited: a long key value is represented by its digest.
  if (name.size() + value.size() > 200) {
    // The digest is taken of the raw key value, not of its encoded form. It always adds 7 + 64
    // characters, so 500 letters behind "ITEMS PIC CODE " (15) end up in a name of 91 characters
    // with ".blob".
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(KeyValue.data(), KeyValue.size(), digest, &length, EVP_sha256(), nullptr);
    value = "sha256-" + BytesToHex(std::span<const uint8_t>(digest, length));
  }
  return name + value + ".blob";
}

// ---------------------------------------------------------------------------------------
// Registration (RegisterDataConnectors).

void RegisterBlobHandler() {
  RegisterHttpServerClass(rkBlob, &CreateHttpServer<TBlobServer>);
}

}  // namespace quarn
