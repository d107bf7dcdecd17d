/*
 * Turns database field values into display text, blob links and stored files, and holds the field,
 * parameter and handle bookkeeping that engine classes build on. A file blob is stored in its
 * column as a run of tagged records; Column.BlobIsEmbedded decides whether the content sits in
 * that run or in a linked file that the run names. To replace a value, Clear(true) queues the old
 * linked file, LoadFromFile takes the new content, and SaveToDBField writes the file first and the
 * record run second. Queued files are deleted after that, either by the save or, when
 * KeepReplacedFiles is set, by DeleteReplacedFiles.
 */
#include "data/SystemConnectors.h"
#include "server/SystemServerJSON.h"

#include <cstdio>
#include <cstring>

#include "base/StoredFile.h"
#include "base/CommonUtils.h"
#include "base/SafePaths.h"
#include "base/SystemHelperMethods.h"
#include "base/SystemUtilities.h"
#include "base/TextForms.h"
#include "base/pvx_json.h"

namespace quarn {

namespace {

// Being noreturn lets CreateHandle, which must yield a pointer, have a body without a return
// statement.
[[noreturn]] void AbstractCall() { throw EAbstractError("Abstract Error"); }

int64_t Remaining(TStream& S) { return S.GetSize() - S.GetPosition(); }

// Reads a length and checks that the stream holds that many bytes; raises on damage.
int32_t ReadLength(TStream& S) {
  // The check runs before a caller allocates or skips, so a corrupt length such as 2000000000 in a
  // 50-byte stream raises instead of reserving memory. A length cut short by the end of the stream
  // comes back from ReadInteger as 0 and passes.
  const int32_t n = ReadInteger(S);
  if (n < 0 || n > Remaining(S)) throw EReadError("Damaged blob header");
  return n;
}

// Strict counterpart of ReadString: a length beyond the end of the stream raises, which ends the
// tag loop in LoadFromDBField. A stream that is already at its end gives an empty string.
std::string ReadCheckedString(TStream& S) {
  if (EOS(S)) return {};
  const int32_t n = ReadLength(S);
  std::string r(static_cast<size_t>(n), '\0');
  if (n > 0) S.ReadBuffer(r.data(), n);
  return r;
}

// Turns "/srv//files///" into "/srv/files/". It looks at forward slashes only, so backslashes have
// to be converted beforehand.
std::string CollapseSeparators(std::string S) {
  std::string r;
  r.reserve(S.size());
  for (char c : S) {
    if (c == '/' && !r.empty() && r.back() == '/') continue;
    r += c;
  }
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Native classes.

std::string TNativeDBField::AsURL(const TDBFieldInfo* DBFieldInfo, bool Hyperlink, bool XHTMLCompatible) {
  return NativeBlobURL(DescribeDBField(DBFieldInfo), XHTMLCompatible);
}

// Identifies the blob by table, column and the record's key, so the link depends on the row the
// recordset is on when this runs. Without a recordset or key field the key value stays empty and
// the link is still built. Values are encoded one by one, which keeps a "&" inside a key value
// from splitting the query.
std::string TNativeDBField::NativeBlobURL(const TDBColumnInfo& Column, bool XHTMLCompatible) {
  const std::string keyName = CatalogLastKeyFieldSysName(Column.TableName);
  std::string keyValue;
  if (!keyName.empty() && Recordset)
    if (TAnyDBField* key = Recordset->FindField(keyName)) keyValue = key->AsString();
  const char* amp = XHTMLCompatible ? "&amp;" : "&";
  std::string url = "?cls=Blob";
  url += amp;
  url += "ds=" + EncodeURLComponent(Column.TableSysName, TUrlKeep::UnreservedDollar);
  url += amp;
  url += "cn=" + EncodeURLComponent(XHTMLCompatible ? Column.SysName : Name, TUrlKeep::UnreservedDollar);
  url += amp;
  url += "kn=" + EncodeURLComponent(keyName, TUrlKeep::UnreservedDollar);
  url += amp;
  url += "kv=" + EncodeURLComponent(keyValue, TUrlKeep::UnreservedDollar);
  return PrependURLWithBaseURL(url);
}

void* TNativeDBRecordset::CreateHandle(const std::string&, const std::string&, bool) { AbstractCall(); }
void TNativeDBRecordset::DestroyHandle() { AbstractCall(); }

void TNativeDBRecordset::Init() {
  ClearFields();
  ClearParams();
}

// Parameters outlive Done; they are dropped by the next Init.
void TNativeDBRecordset::Done() { ClearFields(); }

TAnyDBField* TNativeDBRecordset::CreateField(const std::string& Name, void* AHandle) {
  // The smart pointer keeps ownership until Add has succeeded, so a throwing Add does not leak the
  // field. After release the list holds it and the returned pointer is only borrowed.
  // CreateParameter follows the same order.
  std::unique_ptr<TAnyDBField> f = FieldClass()(*this, Name, AHandle);
  TAnyDBField* raw = f.get();
  fFields.Add(raw);
  f.release();
  return raw;
}

TAnyDBParameter* TNativeDBRecordset::CreateParameter(const std::string& Name, void* AHandle) {
  std::unique_ptr<TAnyDBParameter> p = ParameterClass()(*this, Name, AHandle);
  TAnyDBParameter* raw = p.get();
  fParams.Add(raw);
  p.release();
  return raw;
}

// CreateHandle has to be overridden by the engine class, since the version here raises. If it
// throws, Handle keeps its former value.
void TNativeDBRecordset::InitHandle(const std::string& aSQL, const std::string& aDataSourceName, bool aForUpdate) {
  Handle = CreateHandle(aSQL, aDataSourceName, aForUpdate);
}

// Deactivating and destroying have separate try blocks, so an error while closing does not skip
// DestroyHandle. Nothing may escape a noexcept method, and clearing Handle makes a second call do
// nothing.
void TNativeDBRecordset::FinalizeHandle() noexcept {
  try {
    if (Handle && GetProperty_Active()) SetProperty_Active(false);
  } catch (...) {
    // Closing on the way out: the engine object is freed below whatever happened.
  }
  try {
    if (Handle) DestroyHandle();
  } catch (...) {
  }
  Handle = nullptr;
}

void TNativeDBTransaction::FinalizeHandle() noexcept {
  try {
    if (Handle) DestroyHandle();
  } catch (...) {
  }
  Handle = nullptr;
}

// ---------------------------------------------------------------------------------------
// Formatting.

std::string MakeRichText(const std::string& Text, const std::string& Format, const TRichTextAttrs* DefaultAttrs,
                         const std::string& FormatType) {
  // An installed hook takes over completely, including for empty text and formats other than HTML.
  if (const auto maker = RichTextMakerHook) return maker(Text, Format, DefaultAttrs, FormatType);
  if (Text.empty() || !SameText(FormatType, "HTML")) return Text;
  // Escaping has to come first; in the other order the inserted line break tags would be escaped
  // too and show up as text.
  return ReplaceLineBreaksWithBR(HTMLEscape(Text));
}

// The order of the tests decides the result: null gives an empty string, a binary blob its display
// name in parentheses, then come numbers, dates and finally plain text. Only the plain text path
// applies DefaultAttrs and converts the character set.
std::string FormatDBField(TAnyDBField& DBField, const TRichTextAttrs* DefaultAttrs, const std::string& DisplayFormat,
                          const std::string& FormatType, const std::string& DBCharset, const TLocaleInfo* Locale,
                          TDateTimeMode Mode) {
  if (DBField.IsNull()) return {};
  if (DBField.IsBlob() && !DBField.IsText()) return "( " + DBField.DisplayName() + " )";
  const bool formatted = !DisplayFormat.empty() || Locale != nullptr;
  // Currency fields take this path even with no format and no locale, while other numbers then
  // fall through to AsString. AsCurrency is used only when the data type itself is currency; the
  // rest go through AsExtended.
  if ((DBField.IsNumeric() && formatted) || DBField.IsCurrency()) {
    if (DBField.IsCurrencyDataType())
      return Currency_ToLocaleString(DBField.AsCurrency(), DisplayFormat, Locale, "");
    return Extended_ToLocaleString(DBField.AsExtended(), DisplayFormat, Locale, "");
  }
  if (DBField.IsDateTime() && formatted)
    return TDateTime_ToLocaleString(DBField.AsDateTime(), DisplayFormat, DBField.TimeZoneOffset(), Mode, Locale);
  std::string text = DBField.AsString();
  if (DefaultAttrs) text = MakeRichText(text, "", DefaultAttrs, FormatType);
  const std::string target = BrowserCharSetToDatabaseCharSet(CatalogBrowserCharSet());
  // Conversion needs both character sets; if either is unknown the text is returned as it was
  // read.
  if (DBCharset.empty() || target.empty()) return text;
  return ChangeEncoding(text, DBCharset, target);
}

// Picks the mode from the field's type: time fields and date fields show just that part, and
// everything else counts as a full timestamp.
std::string FormatDBField(TAnyDBField& DBField, const TRichTextAttrs* DefaultAttrs, const std::string& DisplayFormat,
                          const std::string& FormatType, const std::string& DBCharset, const TLocaleInfo* Locale) {
  TDateTimeMode mode = eTimeStamp;
  if (DBField.IsTime())
    mode = eTime;
  else if (DBField.IsDate())
    mode = eDate;
  return FormatDBField(DBField, DefaultAttrs, DisplayFormat, FormatType, DBCharset, Locale, mode);
}

// ---------------------------------------------------------------------------------------
// Stream primitives of the blob format (little-endian).

bool EOS(TStream& MS) { return MS.GetPosition() >= MS.GetSize(); }

// Bytes 2A 01 00 00 give 42 + 256 = 298. A short read returns 0, which a caller cannot tell from a
// stored zero.
int32_t ReadInteger(TStream& MS) {
  unsigned char b[4];
  if (MS.Read(b, 4) != 4) return 0;
  const uint32_t v = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                     static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
  return static_cast<int32_t>(v);
}

void WriteInteger(TStream& MS, int32_t Value) {
  // Shifting the unsigned form keeps negative values well defined: -1 is written as four FF bytes
  // and ReadInteger turns them back into -1.
  const uint32_t v = static_cast<uint32_t>(Value);
  const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                              static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  MS.WriteBuffer(b, 4);
}

// Lenient reader: the length is clipped to what the stream still holds, so a stated length of 10
// with 4 bytes left yields those 4. A zero or negative length gives an empty string.
std::string ReadString(TStream& MS) {
  if (EOS(MS)) return {};
  const int32_t n = ReadInteger(MS);
  if (n <= 0) return {};
  const int64_t avail = Remaining(MS);
  std::string r(static_cast<size_t>(std::min<int64_t>(n, avail)), '\0');
  if (!r.empty()) r.resize(static_cast<size_t>(MS.Read(r.data(), static_cast<int64_t>(r.size()))));
  return r;
}

void WriteString(TStream& MS, const std::string& Value) {
  // The length is written for an empty string too, so the reader stays in step with the records
  // that follow.
  WriteInteger(MS, static_cast<int32_t>(Value.size()));
  if (!Value.empty()) MS.WriteBuffer(Value.data(), static_cast<int64_t>(Value.size()));
}

// Rebuilds the eight bytes of a double from the last, most significant byte down; 1.0 is stored as
// six zero bytes, then F0 3F. A short read gives the current time rather than an error.
TDateTime ReadServerDateTime(TStream& MS) {
  unsigned char b[8];
  if (MS.Read(b, 8) != 8) return Now();
  uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = bits << 8 | b[i];
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

void WriteDateTime(TStream& MS, TDateTime Value) {
  uint64_t bits;
  // Copying the bits avoids reading a double through an integer pointer, and the shifts below fix
  // the byte order whatever the machine uses.
  std::memcpy(&bits, &Value, 8);
  unsigned char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(bits >> (8 * i));
  MS.WriteBuffer(b, 8);
}

uint8_t ReadByte(TStream& MS) {
  uint8_t b = 0;
  if (MS.Read(&b, 1) != 1) return 0;
  return b;
}

void WriteByte(TStream& MS, uint8_t Value) { MS.WriteBuffer(&Value, 1); }

std::string CorrectFileSeparator(const std::string& S) { return ReplaceString(S, "\\", "/"); }

// ---------------------------------------------------------------------------------------
// File blobs.

namespace {
// These numbers are part of the stored format, so changing one makes existing values unreadable. A
// new tag must be followed by a length and that many bytes, because readers that do not know it
// skip it that way.
constexpr uint8_t cTagDescription = 1;
constexpr uint8_t cTagLinkedFileName = 2;
constexpr uint8_t cTagExtension = 3;
constexpr uint8_t cTagLastModified = 4;
constexpr uint8_t cTagCreationDate = 5;
constexpr uint8_t cTagAttributes = 6;
constexpr uint8_t cTagData = 7;
constexpr uint8_t cTagEnd = 255;
}  // namespace

// Delegates with loading switched off, so that DBFieldInfo is already set when LoadFromDBField
// runs.
TDBFileBlob::TDBFileBlob(TStream* aBlobStream, const TDBFieldInfo* aDBFieldInfo, bool Load, bool LoadHeaderOnly)
    : TDBFileBlob(aBlobStream, DescribeDBField(aDBFieldInfo), false, false) {
  DBFieldInfo = aDBFieldInfo;
  if (Load) LoadFromDBField(LoadHeaderOnly);
}

TDBFileBlob::TDBFileBlob(TStream* aBlobStream, const TDBColumnInfo& aColumn, bool Load, bool LoadHeaderOnly)
    : Data(std::make_unique<TMemoryStream>()), Column(aColumn), BlobStream(aBlobStream) {
  Reset();
  if (Load) LoadFromDBField(LoadHeaderOnly);
}

// Both dates come from one Now() call and are therefore equal. FReplacedFiles is left alone, so
// files queued by Clear(true) survive until the save.
void TDBFileBlob::Reset() {
  Description.clear();
  LinkedFileName.clear();
  Extension.clear();
  LastModified = Now();
  CreationDate = LastModified;
  Attributes.fill(0);
  Data->Clear();
}

// Nothing is reset first: members whose tag does not occur keep their values, and a null or empty
// stream changes nothing. Damage inside the records keeps what was read so far, whereas a failure
// to rewind or size the stream clears the whole value.
void TDBFileBlob::LoadFromDBField(bool LoadHeaderOnly) {
  if (!BlobStream) return;
  try {
    BlobStream->Seek(0, TSeekOrigin::soBeginning);
    if (BlobStream->GetSize() == 0) return;
    TStream& S = *BlobStream;
    try {
      while (!EOS(S)) {
        const uint8_t tag = ReadByte(S);
        switch (tag) {
          case cTagDescription: Description = ReadCheckedString(S); break;
          case cTagLinkedFileName: LinkedFileName = ReadCheckedString(S); break;
          case cTagExtension: {
            Extension = ReadCheckedString(S);
            if (!Extension.empty() && Extension.front() == '.') Extension.erase(0, 1);
            break;
          }
          case cTagLastModified:
          case cTagCreationDate: {
            // Steps over the stored length, which is always written as 8 for a date; the
            // attributes below do the same with their 64.
            ReadInteger(S);
            const TDateTime d = ReadServerDateTime(S);
            (tag == cTagLastModified ? LastModified : CreationDate) = d;
            break;
          }
          case cTagAttributes: {
            ReadInteger(S);
            for (int32_t& a : Attributes) a = ReadInteger(S);
            break;
          }
          case cTagData: {
            const int32_t n = ReadLength(S);
            // The content is skipped rather than ignored, so that the tags after it are still read
            // from the right position.
            if (LoadHeaderOnly)
              S.Seek(n, TSeekOrigin::soCurrent);
            else if (n > 0)
              Data->CopyFrom(S, n);
            break;
          }
          case cTagEnd: {
            // The linked file is opened only at the end tag, since the record naming it may stand
            // anywhere before. A stream without an end tag thus loads no linked content.
            if (!LoadHeaderOnly && !Column.BlobIsEmbedded) {
              const std::string path = LinkedfileNameFullPath();
              if (!path.empty()) {
                try {
                  // Reading into a separate stream means that Data is cleared only once the file
                  // has been read completely.
                  TMemoryStream content;
                  content.LoadFromFile(path);
                  Data->Clear();
                  Data->LoadFromStream(content);
                } catch (...) {
                  // A missing or unreadable file leaves the content as it was.
                }
              }
            }
            return;
          }
          default: {
            const int32_t n = ReadLength(S);
            S.Seek(n, TSeekOrigin::soCurrent);
            break;
          }
        }
      }
    } catch (...) {
      // A damaged header ends reading; what was read stays.
    }
  } catch (...) {
    Clear(false);
  }
}

// Each record is a tag byte, a length and the payload: the extension "pdf" becomes 3, then 03 00
// 00 00, then the three letters, 8 bytes in all. The end tag alone has no length.
void TDBFileBlob::WriteHeader(TStream& S) const {
  WriteByte(S, cTagDescription);
  WriteString(S, Description);
  WriteByte(S, cTagExtension);
  WriteString(S, Extension);
  WriteByte(S, cTagLastModified);
  WriteInteger(S, 8);
  WriteDateTime(S, LastModified);
  WriteByte(S, cTagCreationDate);
  WriteInteger(S, 8);
  WriteDateTime(S, CreationDate);
  WriteByte(S, cTagAttributes);
  // The length in bytes must match the loop below, four bytes for each attribute, or a reader that
  // skips by length would land in the wrong place.
  WriteInteger(S, 64);
  for (int32_t a : Attributes) WriteInteger(S, a);
  if (Column.BlobIsEmbedded) {
    WriteByte(S, cTagData);
    const int64_t size = Data->GetSize();
    if (size > INT32_MAX) throw EWriteError("The blob content is too large for its column");
    WriteInteger(S, static_cast<int32_t>(size));
    if (size > 0) S.WriteBuffer(Data->Memory(), size);
  } else {
    WriteByte(S, cTagLinkedFileName);
    WriteString(S, LinkedFileName);
  }
  WriteByte(S, cTagEnd);
}

// Returns false both when nothing changed and when writing failed. An empty value returns true
// without touching the stream. For a linked blob the file is written before the record run,
// because the final file name is known only after name clashes are resolved.
bool TDBFileBlob::SaveToDBField(const TDBFileBlob* OrgDBFileBlob) {
  if (!IsModified(OrgDBFileBlob)) return false;
  if (IsEmpty()) return true;
  // Path of the file just stored, which the cleanup at the end spares: Clear(true) may have queued
  // the very path that is now in use again. It stays empty for embedded blobs.
  std::string written;
  try {
    if (!Column.BlobIsEmbedded) {
      std::string rel;
      if (!SafeRelativePath(CorrectFileSeparator(LinkedFileName), rel)) return false;
      const std::string full = LinkedFileNamePath() + rel;
      const std::string dir = ExtractFileDir(full);
      if (!DirectoryExists(dir) && !ForceDirectories(dir)) throw Exception("Cannot create directory: " + dir);
      std::string name = ExtractFileNameWithoutExt(ExtractFileName(rel));
      const std::string ext = ExtractFileExt(rel);
      // Only a file that the original value already points at may be replaced in place; any other
      // existing file of that name makes the new one take a different name.
      const bool sameFile = OrgDBFileBlob && OrgDBFileBlob->LinkedfileNameFullPath() == full;
      // Written beside the target and renamed onto it, so that a failure never leaves a
      // half-written file under a name that a stored value points at.
      // Whole and flushed before the rename (the file unit's replaced file).
      TReplacedFileStream out(dir + "/" + name + ext, 0644);
      const std::string temp = out.FileName();
      try {
        const int64_t size = Data->GetSize();
        out.WriteBuffer(Data->Memory(), size);
        if (sameFile) {
          written = out.Target();
          out.Replace(size);
        } else {
          out.Commit(size);
          // Never overwrite another value's file: report.pdf, report(1).pdf,
          // report(1)(2).pdf ... The rename itself refuses an existing name, so a file
          // made meanwhile by another request is not overwritten either.
          for (int i = 1;; ++i) {
            written = dir + "/" + name + ext;
            if (!FileExists(written) && RenameFile(temp, written)) break;
            if (i > 1000) throw EWriteError("Cannot write file: " + written);
            name += "(" + IntToStr(i) + ")";
          }
        }
      } catch (...) {
        DeleteFile(temp);
        throw;
      }
      const std::string folder = ExtractFilePath(rel);
      // The header must carry the name actually used: if docs/report.pdf is taken, the first pass
      // fails, the second stores report(1).pdf, and docs/report(1).pdf is recorded.
      LinkedFileName = folder + name + ext;
    }
    // Emptying the stream first keeps the tail of a longer old value from remaining behind the new
    // one.
    BlobStream->SetSize(0);
    BlobStream->Seek(0, TSeekOrigin::soBeginning);
    WriteHeader(*BlobStream);
    BlobStream->Seek(0, TSeekOrigin::soBeginning);
  } catch (...) {
    return false;
  }
  if (!KeepReplacedFiles) {
    // The new value is stored: the files it replaced can go (best effort; a file that
    // cannot be deleted stays behind unreferenced).
    for (const std::string& path : FReplacedFiles)
      if (path != written) DeleteFile(path);
    FReplacedFiles.clear();
  }
  return true;
}

// A path leaves the queue only after its file is gone, so after an exception the call can be
// repeated and resumes with the same file. Files that no longer exist count as done.
void TDBFileBlob::DeleteReplacedFiles() {
  while (!FReplacedFiles.empty()) {
    const std::string path = FReplacedFiles.back();
    if (FileExists(path) && !DeleteFile(path)) throw Exception("Cannot delete file: " + path + ".");
    FReplacedFiles.pop_back();
  }
}

// With FileContent given, FileName serves only as a name and need not exist on disk. Without it, a
// missing file returns early and leaves the current value untouched, while later errors clear it.
void TDBFileBlob::LoadFromFile(const std::string& FileName, TStream* FileContent) {
  try {
    if (!FileContent && !FileExists(FileName)) return;
    // Only the base name is kept: a name from outside can never point elsewhere.
    std::string base;
    if (!LinkedFileBaseName(FileName, base)) throw Exception("Invalid file name: " + FileName);
    Description = base;
    LinkedFileName = base;
    Extension = ExtractFileExt(base);
    if (!Extension.empty()) Extension.erase(0, 1);
    LastModified = Now();
    CreationDate = LastModified;
    Attributes.fill(0);
    Data->Clear();
    if (FileContent) {
      FileContent->Seek(0, TSeekOrigin::soBeginning);
      if (FileContent->GetSize() > 0) Data->CopyFrom(*FileContent, FileContent->GetSize());
    } else {
      Data->LoadFromFile(FileName);
    }
  } catch (...) {
    Clear(false);
  }
}

void TDBFileBlob::Clear(bool DelFile) {
  // The path must be queued before Reset, which erases the name it is built from. The file itself
  // stays on disk for now, so a save that fails still leaves the old value with its file.
  if (DelFile && !IsEmpty() && !Column.BlobIsEmbedded) {
    const std::string path = LinkedfileNameFullPath();
    if (!path.empty() && FileExists(path)) FReplacedFiles.push_back(path);
  }
  Reset();
}

// An embedded blob is judged by its content, so it also counts as empty after a header-only load.
// A linked blob is judged by its name alone, whether or not the file exists.
bool TDBFileBlob::IsEmpty() const {
  if (Column.BlobIsEmbedded) return Data->GetSize() == 0;
  return LinkedFileName.empty();
}

// Content is not compared; newly loaded content is noticed through the fresh LastModified that
// LoadFromFile sets. Without an original to compare with, the value counts as modified.
bool TDBFileBlob::IsModified(const TDBFileBlob* P) const {
  if (!P) return true;
  return Description != P->Description || LinkedFileName != P->LinkedFileName || Extension != P->Extension ||
         LastModified != P->LastModified || CreationDate != P->CreationDate || Attributes != P->Attributes;
}

// Ends in a slash, so callers append the relative name directly: root "/srv/app/" and blob path
// "files\docs" give "/srv/app/files/docs/".
std::string TDBFileBlob::LinkedFileNamePath() const {
  if (Column.BlobIsEmbedded) return {};
  return CollapseSeparators(CorrectFileSeparator(CatalogRootDirectory() + "/" + Column.BlobPath + "/"));
}

// An empty result means there is no usable file, either because the blob is embedded or because
// SafeRelativePath refused the name. Callers that open or queue the file test for this first.
std::string TDBFileBlob::LinkedfileNameFullPath() const {
  if (Column.BlobIsEmbedded) return {};
  std::string rel;
  if (!SafeRelativePath(CorrectFileSeparator(LinkedFileName), rel)) return {};
  return LinkedFileNamePath() + rel;
}

std::string TDBFileBlob::GetMimeContentType() const { return CatalogMIMEType(Extension); }

// ---------------------------------------------------------------------------------------
// TDBObject.

QUARN_DEFINE_CLASS(TDBObject, TSerializable, QMember(TDBObject, Status), QMember(TDBObject, UpdateStatus))

// The framework's "DummyWebMethod" answers with a TDBObject; the server layer cannot name
// this class itself, so the data library's registration (RegisterDataConnectors) fills its
// hook with it.
void SetDummyWebMethodObject() {
  // The lambda puts off asking for the class information until the hook is called.
  DummyWebMethodObjectClassHook = [] { return TDBObject::StaticClassInfo(); };
}

void TDBObject::DeSerializeJSON(const TJSONObject& json) {
  // The member walk reads every member of the class chain; the two states are taken only
  // when their members are present, so they are put back when absent.
  const TDBObjectStatus status = Status;
  const TDBObjectUpdateStatus updateStatus = UpdateStatus;
  // Both states must be copied before this call, which may overwrite them. JSON holding only
  // "Status" therefore changes Status and leaves UpdateStatus as it was.
  TSerializable::DeSerializeJSON(json);
  if (!json.Field("Status")) Status = status;
  if (!json.Field("UpdateStatus")) UpdateStatus = updateStatus;
}

}  // namespace quarn
