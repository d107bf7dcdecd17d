// The Firebird driver: fields and parameters.
#include "data/SystemConnectorsIBO.h"

#include <fcntl.h>
#include <ibase.h>
#include <iberror.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <unordered_map>

#include "base/CommonUtils.h"
#include "base/SystemUtilities.h"
#include "base/TextForms.h"
#include "base/Winux.h"
#include "data/SystemConnectorsIBOInternal.h"
#include "server/SystemCatalog.h"

namespace quarn {

// ---------------------------------------------------------------------------------------
// TIBODBField.

namespace {

// Borrowed pointers that each accessor gathers anew through Access. V points into the statement's
// one output descriptor, which serves whichever row is current, so a TFieldAccess must not be kept
// across a move to another row.
struct TFieldAccess {
  TFBStatement* S;
  TFBColumn* C;
  XSQLVAR* V;
};

// The casts and the descriptor index are unchecked: the field must belong to a TIBORecordSet whose
// statement has its Out descriptor, and the column's Index must be its position in there.
TFieldAccess Access(TIBODBField& f) {
  auto* rs = static_cast<TIBORecordSet*>(f.Recordset);
  TFBStatement* s = rs->GetProperty_Statement();
  TFBColumn* c = f.GetProperty_IBColumn();
  return {s, c, &s->Out->sqlvar[c->Index]};
}

// Current is -1 while no row is selected. With three rows read, 0 to 2 pass, while -1 and 3 do
// not.
bool HasRow(const TFieldAccess& a) { return a.S->Current >= 0 && a.S->Current < static_cast<int>(a.S->RowStarts.size()); }

// The row test comes first because without a current row the descriptor's null indicator describes
// nothing. The getters therefore return their empty value, not an error, when the record set
// stands on no row.
bool FieldIsNull(const TFieldAccess& a) { return !HasRow(a) || IsNullVar(*a.V); }

// Returns the stored integer sign-extended to 64 bits, without applying the scale: 12.34 in a
// column of scale -2 comes back as 1234. Callers pass only the three integer types, so the default
// branch is the eight-byte one. The values are copied out with memcpy because the row buffer
// promises no alignment.
int64_t RawInteger(const XSQLVAR& v) {
  switch (BaseType(v)) {
    case SQL_SHORT: {
      int16_t x;
      std::memcpy(&x, v.sqldata, 2);
      return x;
    }
    case SQL_LONG: {
      int32_t x;
      std::memcpy(&x, v.sqldata, 4);
      return x;
    }
    default: {
      int64_t x;
      std::memcpy(&x, v.sqldata, 8);
      return x;
    }
  }
}

// Reads a blob at most once per row. The cache holds one row's blobs, one slot per result column,
// so the first blob read on a different row empties every slot. The returned reference is good
// until then; a caller that needs the text longer must copy it.
const std::string& BlobContent(const TFieldAccess& a) {
  TFBStatement& s = *a.S;
  if (s.BlobRow != s.Current) {
    for (auto& cached : s.BlobCache) cached.reset();
    s.BlobRow = s.Current;
  }
  auto& slot = s.BlobCache[static_cast<size_t>(a.C->Index)];
  if (!slot) {
    // The row holds only the blob's id, and fetching the content needs the transaction. Content
    // already cached for the current row is still served without one.
    if (!s.Tr) throw Exception("The blob of field \"" + a.C->FieldName + "\" cannot be read after its record set closed");
    ISC_QUAD id;
    std::memcpy(&id, a.V->sqldata, sizeof id);
    // The slot is filled only once ReadBlob has returned, so a failed read leaves it empty and the
    // next call tries again.
    slot = std::make_unique<std::string>(ReadBlob(*s.Attachment, *s.Tr, id));
  }
  return *slot;
}

}  // namespace

TIBODBField::TIBODBField(const std::string& AName, TAnyDBRecordset* ARecordSet, void* AHandle)
    : TNativeDBField(AName, ARecordSet, AHandle) {}

void TIBODBField::ReadOnlyField() {
  throw Exception("The field \"" + Name + "\" is read-only: change rows with SQL statements");
}

// Picks the value's type from the column's SQL type; a null or a missing row gives an empty value,
// which differs from the zero that the typed getters return.
TDBValue TIBODBField::GetProperty_Value() {
  const TFieldAccess a = Access(*this);
  if (FieldIsNull(a)) return {};
  const XSQLVAR& v = *a.V;
  switch (a.C->SqlType) {
    case SQL_TEXT:
    case SQL_VARYING:
    case SQL_BLOB: return GetProperty_AsString();
    case SQL_SHORT:
    case SQL_LONG:
    case SQL_INT64: {
      const int64_t raw = RawInteger(v);
      if (a.C->Scale == 0) return raw;
      // TCurrency counts ten-thousandths, so up to four decimals convert exactly: raw 1234 at
      // scale -2 is multiplied by 10^2 to 123400, which is 12.34. More decimals do not fit and
      // fall through to a double.
      if (a.C->Scale >= -4) return TCurrency{raw * Pow10(4 + a.C->Scale)};
      return static_cast<double>(raw) / static_cast<double>(Pow10(-a.C->Scale));
    }
    case SQL_TIMESTAMP:
    case SQL_TYPE_DATE:
    case SQL_TYPE_TIME: return TDBDateTime{GetProperty_AsDateTime()};
    case SQL_BOOLEAN: return GetProperty_AsBoolean();
    default: return GetProperty_AsDouble();
  }
}

std::string TIBODBField::GetProperty_AsString() {
  const TFieldAccess a = Access(*this);
  if (FieldIsNull(a)) return {};
  const XSQLVAR& v = *a.V;
  switch (a.C->SqlType) {
    case SQL_TEXT: {
      std::string s(v.sqldata, static_cast<size_t>(v.sqllen));
      // The engine pads fixed-length text with blanks up to the declared length, so they are
      // trimmed. The low byte of SubType is the character set; for octets a trailing blank is data
      // and stays.
      return (a.C->SubType & 0xFF) == cOctetsCharset ? s : TrimBlanks(std::move(s));
    }
    case SQL_VARYING: {
      // A varying value begins with a two-byte length, followed by that many bytes. The
      // descriptor's sqllen is only the maximum.
      uint16_t len;
      std::memcpy(&len, v.sqldata, 2);
      return std::string(v.sqldata + 2, len);
    }
    case SQL_BLOB: return BlobContent(a);
    case SQL_SHORT:
    case SQL_LONG:
    // The text is made from the integer itself, so no digit is lost through a double: 1234 at
    // scale -2 gives 12.34.
    case SQL_INT64: return ScaledToString(RawInteger(v), a.C->Scale);
    case SQL_FLOAT: {
      float x;
      std::memcpy(&x, v.sqldata, 4);
      return FloatToStr(x);
    }
    case SQL_DOUBLE:
    case SQL_D_FLOAT: {
      double x;
      std::memcpy(&x, v.sqldata, 8);
      return FloatToStr(x);
    }
    case SQL_TYPE_DATE: return DateToStr(GetProperty_AsDateTime());
    // The time zone offset goes to the texts that hold a time of day; a date alone is written
    // without it.
    case SQL_TYPE_TIME: return TimeToStr(GetProperty_AsDateTime(), FTimeZoneOffset);
    case SQL_TIMESTAMP: return DateTimeToStr(GetProperty_AsDateTime(), FTimeZoneOffset);
    case SQL_BOOLEAN: return BoolToStr(GetProperty_AsBoolean());
    default: return {};
  }
}

double TIBODBField::GetProperty_AsDouble() {
  const TFieldAccess a = Access(*this);
  // Null reads as 0 here, so a caller that must tell it from a stored zero has to ask
  // GetProperty_IsNull.
  if (FieldIsNull(a)) return 0;
  const XSQLVAR& v = *a.V;
  switch (a.C->SqlType) {
    case SQL_SHORT:
    case SQL_LONG:
    case SQL_INT64: {
      const int64_t raw = RawInteger(v);
      if (a.C->Scale >= 0) return static_cast<double>(raw) * static_cast<double>(Pow10(a.C->Scale));
      // Raw 1234 at scale -2 is divided by 10^2, giving 12.34. Dividing by a whole power of ten
      // avoids multiplying by an inexact fraction such as 0.01.
      return static_cast<double>(raw) / static_cast<double>(Pow10(-a.C->Scale));
    }
    case SQL_FLOAT: {
      float x;
      std::memcpy(&x, v.sqldata, 4);
      return x;
    }
    case SQL_DOUBLE:
    case SQL_D_FLOAT: {
      double x;
      std::memcpy(&x, v.sqldata, 8);
      return x;
    }
    case SQL_TIMESTAMP:
    case SQL_TYPE_DATE:
    case SQL_TYPE_TIME: return GetProperty_AsDateTime();
    case SQL_BOOLEAN: return GetProperty_AsBoolean() ? 1 : 0;
    default: return StrToFloat(GetProperty_AsString());
  }
}

TCurrency TIBODBField::GetProperty_AsCurrency() {
  const TFieldAccess a = Access(*this);
  if (FieldIsNull(a)) return {};
  const short t = a.C->SqlType;
  // Integers with zero to four decimals are scaled as integers and stay exact: 5 at scale 0
  // becomes 50000 ten-thousandths. All other types go through a double and are rounded to
  // currency.
  if ((t == SQL_SHORT || t == SQL_LONG || t == SQL_INT64) && a.C->Scale <= 0 && a.C->Scale >= -4)
    return TCurrency{RawInteger(*a.V) * Pow10(4 + a.C->Scale)};
  return DoubleToCurrency(GetProperty_AsDouble());
}

TDateTime TIBODBField::GetProperty_AsDateTime() {
  const TFieldAccess a = Access(*this);
  if (FieldIsNull(a)) return 0;
  const XSQLVAR& v = *a.V;
  switch (a.C->SqlType) {
    case SQL_TIMESTAMP: {
      ISC_TIMESTAMP ts;
      std::memcpy(&ts, v.sqldata, sizeof ts);
      return CombineDateTime(ts.timestamp_date, ts.timestamp_time);
    }
    case SQL_TYPE_DATE: {
      ISC_DATE d;
      std::memcpy(&d, v.sqldata, sizeof d);
      return EngineDateToDateTime(d);
    }
    case SQL_TYPE_TIME: {
      ISC_TIME t;
      std::memcpy(&t, v.sqldata, sizeof t);
      return EngineTimeToFraction(t);
    }
    case SQL_TEXT:
    case SQL_VARYING: {
      TDateTime dt = 0;
      const std::string s = GetProperty_AsString();
      // The XML form is tried before the ordinary date text, and text that is neither gives 0
      // instead of an error.
      if (TryXMLToDateTime(s, dt) || TryStrToDateTime(s, dt)) return dt;
      return 0;
    }
    // GetProperty_AsDouble calls back into this method for the three date and time types. Those
    // are handled above, so the two cannot call each other endlessly; keep that so when adding a
    // type.
    default: return GetProperty_AsDouble();
  }
}

int32_t TIBODBField::GetProperty_AsInteger() {
  const TFieldAccess a = Access(*this);
  if (FieldIsNull(a)) return 0;
  const short t = a.C->SqlType;
  if ((t == SQL_SHORT || t == SQL_LONG || t == SQL_INT64) && a.C->Scale == 0)
    return static_cast<int32_t>(RawInteger(*a.V));
  if (t == SQL_TEXT || t == SQL_VARYING) return StrToInt(GetProperty_AsString());
  // Halves round away from zero: 1250 at scale -2 is 12.5 and gives 13, and -12.5 gives -13.
  return static_cast<int32_t>(std::llround(GetProperty_AsDouble()));
}

bool TIBODBField::GetProperty_AsBoolean() {
  const TFieldAccess a = Access(*this);
  if (FieldIsNull(a)) return false;
  switch (a.C->SqlType) {
    case SQL_BOOLEAN: return *reinterpret_cast<const FB_BOOLEAN*>(a.V->sqldata) != FB_FALSE;
    case SQL_TEXT:
    case SQL_VARYING:
    case SQL_BLOB: return DBValueToBoolean(TDBValue{GetProperty_AsString()});
    // Only numbers and dates get here. GetProperty_AsDouble asks this method about booleans, so
    // SQL_BOOLEAN must keep its own case above.
    default: return GetProperty_AsDouble() != 0;
  }
}

bool TIBODBField::GetProperty_IsNull() { return FieldIsNull(Access(*this)); }

// Every setter comes here (TAnyDBColumn::AssignValue), and so does LoadFromStream of a blob.
void TIBODBField::SetProperty_Value(const TDBValue&) { ReadOnlyField(); }
// Raises for false as well as for true, since even clearing the null state would be a change to
// the row.
void TIBODBField::SetProperty_IsNull(bool) { ReadOnlyField(); }

void TIBODBField::SaveToStream(TStream& AStream) {
  // A field that is not a blob leaves the target stream untouched, whereas a null blob empties it,
  // because the stream is cut to nothing before the null test.
  if (!IsBlob()) return;
  const TFieldAccess a = Access(*this);
  AStream.SetSize(0);
  AStream.Seek(0, TSeekOrigin::soBeginning);
  if (FieldIsNull(a)) return;
  const std::string& content = BlobContent(a);
  if (!content.empty()) AStream.WriteBuffer(content.data(), static_cast<int64_t>(content.size()));
}

bool TIBODBField::IsNumeric() {
  const short t = GetProperty_IBColumn()->SqlType;
  return t == SQL_SHORT || t == SQL_LONG || t == SQL_INT64 || t == SQL_FLOAT || t == SQL_DOUBLE || t == SQL_D_FLOAT;
}

bool TIBODBField::IsDateTime() {
  const short t = GetProperty_IBColumn()->SqlType;
  return t == SQL_TIMESTAMP || t == SQL_TYPE_DATE || t == SQL_TYPE_TIME;
}

bool TIBODBField::IsCurrencyDataType() {
  const TFBColumn* c = GetProperty_IBColumn();
  // Narrower than the value getter: only exactly four decimals count as a currency column,
  // although GetProperty_Value also returns TCurrency for one to three.
  return (c->SqlType == SQL_SHORT || c->SqlType == SQL_LONG || c->SqlType == SQL_INT64) && c->Scale == -4;
}

bool TIBODBField::IsCurrency() { return IsCurrencyDataType(); }

bool TIBODBField::IsBlob() { return GetProperty_IBColumn()->SqlType == SQL_BLOB; }

bool TIBODBField::IsText() {
  const TFBColumn* c = GetProperty_IBColumn();
  // Blob subtype 1 is the engine's text blob; blobs of other subtypes are not text.
  return c->SqlType == SQL_TEXT || c->SqlType == SQL_VARYING || (c->SqlType == SQL_BLOB && c->SubType == 1);
}

bool TIBODBField::IsTimeStamp() { return GetProperty_IBColumn()->SqlType == SQL_TIMESTAMP; }
bool TIBODBField::IsTime() { return GetProperty_IBColumn()->SqlType == SQL_TYPE_TIME; }
bool TIBODBField::IsDate() { return GetProperty_IBColumn()->SqlType == SQL_TYPE_DATE; }

std::string TIBODBField::AsURL(const TDBFieldInfo* DBFieldInfo, bool Hyperlink, bool XHTMLCompatible) {
  if (!IsBlob()) return {};
  // A link to one row's blob needs the row's identifier, so without a PVX$GUID column the
  // inherited URL is used.
  if (!Recordset->FindField("PVX$GUID")) return TNativeDBField::AsURL(DBFieldInfo, Hyperlink, XHTMLCompatible);
  return IdentifierBlobURL(DescribeDBField(DBFieldInfo), Hyperlink, XHTMLCompatible);
}

std::string TIBODBField::IdentifierBlobURL(const TDBColumnInfo& Column, bool Hyperlink, bool XHTMLCompatible) {
  if (!IsBlob()) return {};
  // The identifier column: of the columns named PVX$GUID, the (last) one from this
  // column's table, else the first.
  TIBODBField* first = nullptr;
  TIBODBField* sameRelation = nullptr;
  for (TAnyDBField* f : Recordset->Fields()) {
    auto* ib = static_cast<TIBODBField*>(f);
    if (UpperCase(ib->Name) != "PVX$GUID") continue;
    if (!first) first = ib;
    if (SameText(ib->FRelName, FRelName)) sameRelation = ib;
  }
  TIBODBField* id = sameRelation ? sameRelation : first;
  if (!id) return {};
  TMemoryStream content;
  // The whole blob is read into memory first, since the file description and extension used below
  // are taken from its content.
  SaveToStream(content);
  TDBFileBlob blob(&content, Column, true, true);
  std::string s = blob.Description;
  const std::string& e = blob.Extension;
  std::string fileName;
  const size_t point = s.find('.');
  if (point != std::string::npos) {
    // With extension pdf, "report.pdf" is kept, "report.final" is cut at its first point and
    // becomes "report.pdf", and "report" simply gains the extension.
    if (LowerCase(s).find("." + LowerCase(e)) != std::string::npos) {
      fileName = s;
    } else {
      // This shortens s itself, so the link text put before the URL below loses the old ending
      // too.
      s.erase(point);
      fileName = s + "." + e;
    }
  } else {
    fileName = s + "." + e;
  }
  // In XHTML the ampersand between query arguments must be written as an entity.
  const char* amp = XHTMLCompatible ? "&amp;" : "&";
  std::string url = EncodeURLComponent(fileName) + "?cls=Blob" + amp + "ds=" + EncodeURLComponent(Column.TableSysName) + amp +
                    "cn=" + EncodeURLComponent(Column.SysName) + amp + "kn=PVX%24GUID" + amp +
                    "kv=" + EncodeURLComponent(id->AsString());
  // A hyperlink value is the display text, a "#" and then the URL. The text is escaped only for
  // XHTML.
  if (Hyperlink) {
    if (XHTMLCompatible) s = HTMLEscape(s);
    url = s + "#" + url;
  }
  return url;
}

// ---------------------------------------------------------------------------------------
// TIBODBParameter.

TIBODBParameter::TIBODBParameter(const std::string& AName, TAnyDBRecordset* ARecordSet, void* AHandle)
    : TNativeDBParameter(AName, ARecordSet, AHandle) {}

TIBODBParameter::~TIBODBParameter() = default;

void TIBODBParameter::Assign(TDBValue AValue) {
  // While FStream is set it is the value and FValue is ignored. It is cleared before the owned
  // stream is freed, so it does not point at a deleted object.
  FStream = nullptr;
  FOwnedStream.reset();
  FValue = std::move(AValue);
}

TDBValue TIBODBParameter::GetProperty_Value() {
  if (FStream) return ReadStreamContent(*FStream);
  return FValue;
}

std::string TIBODBParameter::GetProperty_AsString() {
  if (FStream) return ReadStreamContent(*FStream);
  if (const TDBDateTime* d = std::get_if<TDBDateTime>(&FValue)) {
    // One date-time value serves three SQL types, so the parameter's column decides whether only
    // the date or only the time is written. Without a column the general conversion below applies.
    const TFBColumn* c = GetProperty_IBColumn();
    if (c && c->SqlType == SQL_TYPE_DATE) return DateToStr(d->Value);
    if (c && c->SqlType == SQL_TYPE_TIME) return TimeToStr(d->Value);
  }
  return DBValueToString(FValue);
}

void TIBODBParameter::SaveToStream(TStream& AStream) {
  if (FStream) {
    // Unlike the field's SaveToStream, this does not empty or rewind the target: the bytes go in
    // at its current position.
    CopyInPieces(*FStream, StreamContentSize(*FStream), AStream);
    return;
  }
  const std::string bytes = DBValueToString(FValue);
  if (!bytes.empty()) AStream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

void TIBODBParameter::LoadFromStream(TStream& AStream) {
  // Read completely before the old value goes: a failing stream leaves the parameter as it
  // was (the stream may even be the parameter's own).
  const int64_t size = StreamContentSize(AStream);
  // Content up to and including the limit is held in memory as a string; anything larger is copied
  // to a temporary stream that the parameter owns.
  if (size <= cBlobParameterMemoryLimit) {
    Assign(ReadStreamContent(AStream));
    return;
  }
  std::unique_ptr<TStream> copy = CreateBlobTempStream();
  CopyInPieces(AStream, size, *copy);
  SetBlobStream(std::move(copy));
}

void TIBODBParameter::SetBlobStream(TStream& AStream) {
  // Setting the current stream again must do nothing: if the parameter owns it, Assign would free
  // it and FStream would then point at freed memory.
  if (&AStream == FStream) return;
  Assign(std::monostate{});
  // The stream is only borrowed, so the caller must keep it alive until the parameter gets another
  // value. It is set after Assign, which clears FStream.
  FStream = &AStream;
}

void TIBODBParameter::SetBlobStream(std::unique_ptr<TStream> AStream) {
  // A null pointer leaves the parameter with an empty value and no stream.
  if (!AStream) {
    Assign(std::monostate{});
    return;
  }
  Assign(std::monostate{});
  FOwnedStream = std::move(AStream);
  FStream = FOwnedStream.get();
}

bool TIBODBParameter::IsBlob() {
  // There may be no column description for the parameter, and the answer is then false.
  const TFBColumn* c = GetProperty_IBColumn();
  return c && c->SqlType == SQL_BLOB;
}

}  // namespace quarn
