// The native database classes: record sets, fields, parameters and transactions that
// carry one engine object each (the "handle"), between the engine-neutral layer
// (data/SystemDatabase.h) and the engine connectors. Also the file blob (a file kept inside
// a blob column or on disk beside the database, under a small tagged header that the
// column always carries), the display formatting of a field value (FormatDBField) and
// TDBObject, the serialisable base of a database record object.
//
// Engine objects and C++ construction: a base-class constructor cannot call a descendant's
// CreateHandle, so a concrete record set (or transaction) calls InitHandle at the end of
// its own constructor and FinalizeHandle at the start of its own destructor.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/Classes.h"
#include "base/SystemGlobalization.h"
#include "base/SystemSerialiser.h"
#include "data/SystemDatabase.h"

namespace quarn {

// ---------------------------------------------------------------------------------------
// Native fields, parameters, record sets and transactions.

class TNativeDBField : public TAnyDBField {
 public:
  TNativeDBField(const std::string& AName, TAnyDBRecordset* ARecordSet, void* AHandle)
      : TAnyDBField(ARecordSet, AName), Handle(AHandle) {}

  std::string DisplayName() override { return Name; }
  int32_t GetProperty_TimeZoneOffset() override { return 0; }
  void SetProperty_TimeZoneOffset(int32_t) override {}
  // "?cls=Blob&ds=<table>&cn=<column>&kn=<key field>&kv=<key value>" after the catalog's
  // base URL; see the source for the details.
  std::string AsURL(const TDBFieldInfo* DBFieldInfo, bool Hyperlink, bool XHTMLCompatible) override;
  // The same with the column's facts given directly.
  std::string NativeBlobURL(const TDBColumnInfo& Column, bool XHTMLCompatible);

  void* Handle;  // the engine's column object, not owned
};

class TNativeDBParameter : public TAnyDBParameter {
 public:
  TNativeDBParameter(const std::string& AName, TAnyDBRecordset* ARecordSet, void* AHandle)
      : TAnyDBParameter(ARecordSet, AName), Handle(AHandle) {}

  void* Handle;  // the engine's parameter object, not owned
};

class TNativeDBRecordset : public TAnyDBRecordset {
 public:
  using TAnyDBRecordset::TAnyDBRecordset;

  // The engine's statement, query or table object for aSQL (or the table aDataSourceName);
  // owned by the record set until DestroyHandle.
  virtual void* CreateHandle(const std::string& aSQL, const std::string& aDataSourceName, bool aForUpdate);
  virtual void DestroyHandle();
  // ClearFields, then ClearParams; the engine classes then create one field per result
  // column and one parameter per statement parameter.
  virtual void Init();
  // ClearFields.
  virtual void Done();
  // A field (parameter) of FieldClass (ParameterClass) with that name and handle, owned by
  // this record set and appended to its fields (parameters).
  virtual TAnyDBField* CreateField(const std::string& Name, void* AHandle);
  virtual TAnyDBParameter* CreateParameter(const std::string& Name, void* AHandle);

  void* Handle = nullptr;  // the engine object

 protected:
  // Handle := CreateHandle(...). Called by the concrete constructor.
  void InitHandle(const std::string& aSQL, const std::string& aDataSourceName, bool aForUpdate);
  // Active := false (errors ignored), then DestroyHandle. Called by the concrete destructor.
  void FinalizeHandle() noexcept;
};

class TNativeDBTransaction : public TAnyDBTransaction {
 public:
  using TAnyDBTransaction::TAnyDBTransaction;

  virtual void* CreateHandle() = 0;
  virtual void DestroyHandle() = 0;

  void* Handle = nullptr;  // the engine's transaction object

 protected:
  void InitHandle() { Handle = CreateHandle(); }
  void FinalizeHandle() noexcept;
};

// ---------------------------------------------------------------------------------------
// Display formatting of a field value.

// The rich-text attribute set of the document layer (font name, size, colour, style,
// alignment); only handed through to the rich-text maker.
class TRichTextAttrs;

// The rich-text maker of the document layer: (text, format runs, default attributes, format
// type) -> text. Filled by the documents library's registration (RegisterDocumentControls:
// InstallRichTextMaker); empty: a format type other than "HTML" leaves the text as it is, and
// "HTML" escapes it and turns line breaks into "<br>".
inline constinit THook<std::string(const std::string& Text, const std::string& Format,
                                   const TRichTextAttrs* DefaultAttrs, const std::string& FormatType)>
    RichTextMakerHook;
std::string MakeRichText(const std::string& Text, const std::string& Format, const TRichTextAttrs* DefaultAttrs,
                         const std::string& FormatType);

// The display text of a field value: empty for null; "( <display name> )" for a blob that
// is not text; locale formatting of numbers, currencies and date-times with a display
// format or a locale; otherwise the field's text, through the rich-text maker when
// DefaultAttrs is given, converted from DBCharset to the catalog's character set.
std::string FormatDBField(TAnyDBField& DBField, const TRichTextAttrs* DefaultAttrs, const std::string& DisplayFormat,
                          const std::string& FormatType, const std::string& DBCharset, const TLocaleInfo* Locale,
                          TDateTimeMode Mode);
// The same with the mode taken from the field: eTime for a time column, eDate for a date
// column, otherwise eTimeStamp.
std::string FormatDBField(TAnyDBField& DBField, const TRichTextAttrs* DefaultAttrs, const std::string& DisplayFormat,
                          const std::string& FormatType, const std::string& DBCharset, const TLocaleInfo* Locale);

// ---------------------------------------------------------------------------------------
// File blobs.
//
// The column's raw value is a sequence of records, each a one-byte tag and its payload,
// little-endian: 1 Description (string), 2 LinkedFileName (string, linked blobs only),
// 3 Extension (string), 4 LastModified and 5 CreationDate (length 8, then a double),
// 6 Attributes (length 64, then 16 x int32), 7 Data (length n, then n bytes, embedded
// blobs only), 255 end of the header; any other tag: length n, then n bytes to skip. A
// string is a 32-bit length and the bytes.

// Stream primitives of the format; each reader answers its default at the end of the
// stream (0, empty text, the current time).
bool EOS(TStream& MS);
int32_t ReadInteger(TStream& MS);
void WriteInteger(TStream& MS, int32_t Value);
std::string ReadString(TStream& MS);
void WriteString(TStream& MS, const std::string& Value);
TDateTime ReadServerDateTime(TStream& MS);
void WriteDateTime(TStream& MS, TDateTime Value);
uint8_t ReadByte(TStream& MS);
void WriteByte(TStream& MS, uint8_t Value);

// "\" becomes "/" (this platform's separator).
std::string CorrectFileSeparator(const std::string& S);

class TDBFileBlob : public TObject {
 public:
  // Over the column's raw value aBlobStream (not owned), for the column described by
  // aDBFieldInfo. With Load, reads the value at once (LoadFromDBField(LoadHeaderOnly)).
  TDBFileBlob(TStream* aBlobStream, const TDBFieldInfo* aDBFieldInfo, bool Load = false, bool LoadHeaderOnly = false);
  // The same with the column's facts given directly.
  TDBFileBlob(TStream* aBlobStream, const TDBColumnInfo& aColumn, bool Load = false, bool LoadHeaderOnly = false);

  // Reads the header (and the content unless LoadHeaderOnly) from BlobStream. A damaged
  // header ends reading at the damage, keeping what was read.
  void LoadFromDBField(bool LoadHeaderOnly);
  // Stores the blob into BlobStream (and a linked blob's content into its file). False
  // when nothing changed against OrgDBFileBlob, or on any failure; true when stored (or
  // when the blob is empty, which writes nothing). The column is truncated to the new
  // value. Files replaced through Clear(true) are deleted after the new value is stored,
  // unless KeepReplacedFiles.
  bool SaveToDBField(const TDBFileBlob* OrgDBFileBlob);
  // Takes a new file: FileContent when given, else the file FileName. The linked file name
  // is the base name of FileName only. Any failure clears the blob.
  void LoadFromFile(const std::string& FileName, TStream* FileContent);
  // Empties the blob. With DelFile, the linked file of a non-empty linked blob is marked
  // for deletion; it is deleted once a new value has been stored (SaveToDBField) or when
  // DeleteReplacedFiles is called.
  void Clear(bool DelFile);
  // Deletes the files marked by Clear(true); raises "Cannot delete file: <path>." for a
  // file that exists and cannot be deleted.
  void DeleteReplacedFiles();
  bool IsEmpty() const;
  bool IsModified(const TDBFileBlob* P) const;
  // The column's blob folder (root directory, BlobPath) with a trailing "/"; empty for an
  // embedded column.
  std::string LinkedFileNamePath() const;
  // The linked file's full path; empty for an embedded column, and for a stored name that
  // would leave the blob folder (absolute, or holding "..").
  std::string LinkedfileNameFullPath() const;
  std::string GetMimeContentType() const;
  bool IsEmbedded() const { return Column.BlobIsEmbedded; }
  const std::vector<std::string>& ReplacedFiles() const { return FReplacedFiles; }

  std::string Description;
  std::string LinkedFileName;
  std::string Extension;
  TDateTime LastModified = 0;
  TDateTime CreationDate = 0;
  std::array<int32_t, 16> Attributes{};
  std::unique_ptr<TMemoryStream> Data;
  const TDBFieldInfo* DBFieldInfo = nullptr;  // not owned
  TDBColumnInfo Column;                       // the facts of DBFieldInfo
  TStream* BlobStream;                        // not owned
  bool KeepReplacedFiles = false;

 private:
  void Reset();
  void WriteHeader(TStream& S) const;
  std::vector<std::string> FReplacedFiles;
};

// ---------------------------------------------------------------------------------------
// TDBObject: the serialisable base of a database record object.

enum TDBObjectStatus : uint8_t { dbsModified, dbsDeleted, dbsNew, dbsUnChanged };
QUARN_ENUM(TDBObjectStatus, "dbsModified|dbsDeleted|dbsNew|dbsUnChanged");
enum TDBObjectUpdateStatus : uint8_t { dusUnchanged, dusModifiedByOthers, dusDeletedByOthers };
QUARN_ENUM(TDBObjectUpdateStatus, "dusUnchanged|dusModifiedByOthers|dusDeletedByOthers");

class TDBObject : public TSerializable {
  QUARN_CLASS(TDBObject, TSerializable)
 public:
  // JSON: "Status" and "UpdateStatus" as numbers; each is read only when present.
  void DeSerializeJSON(const TJSONObject& json) override;

  virtual std::string PolvexGUID() { return {}; }
  virtual TDateTime PolvexLMTS() { return Now(); }
  virtual bool IsChanged() { return Status == dbsModified || Status == dbsDeleted || Status == dbsNew; }
  virtual void Load(TObject* Provider, TAnyDBRecordset* Recordset) {}
  virtual void Bind(TObject* Provider, TAnyDBRecordset* Recordset, TDBOperation Operation) {}

  TDBObjectStatus Status = dbsUnChanged;
  TDBObjectUpdateStatus UpdateStatus = dusDeletedByOthers;
};

}  // namespace quarn
