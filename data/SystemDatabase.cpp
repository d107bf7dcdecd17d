/*
 * Converts database values between a variant and typed forms, and gives connectors, connections,
 * columns, record sets and transactions their shared base behaviour. A connector makes a
 * connection through its ConnectionClass; record sets and transactions have to come from a
 * descendant connection, since the base returns null for both. Typed reads on a column go through
 * ReadValue to the DBValueTo functions, and typed writes go through AssignValue to
 * SetProperty_Value. Operations that need a real engine throw EAbstractError here, so a descendant
 * has to supply the ones it uses. Catalogue lookups try the hooks in the shared
 * DatabaseCatalogHost first and fall back to Catalog().
 */
#include "data/SystemDatabase.h"

#include <algorithm>
#include <cmath>

#include "server/SystemCatalog.h"

namespace quarn {

namespace {

// Stands in for a pure virtual body: a descendant that leaves out an operation still compiles, and
// the gap shows as EAbstractError when the operation is called. Because of [[noreturn]], functions
// with a result can end in this call without a return statement.
[[noreturn]] void AbstractCall() { throw EAbstractError("Abstract Error"); }

bool IsIdentChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Every character other than an ASCII letter, digit or "_" becomes "_".
std::string PlainIdentifier(std::string_view Name) {
  // Works byte by byte, so a UTF-8 character of two bytes becomes two underscores. Different names
  // can end up equal: "a b" and "a.b" both give "a_b".
  std::string r(Name);
  for (char& c : r)
    if (!IsIdentChar(static_cast<unsigned char>(c))) c = '_';
  return r;
}

// Item between the quotes, with the closing quote doubled wherever it occurs inside, so
// that no part of a name can close the quoting early.
std::string QuoteItem(std::string_view Item, const std::string& Left, const std::string& Right) {
  std::string r;
  r.reserve(Item.size() + Left.size() + Right.size() + 2);
  r += Left;
  // An empty closing quote needs its own branch: find would match the empty string at start each
  // time, start would not advance, and the loop below would never end.
  if (Right.empty()) {
    r += Item;
  } else {
    size_t start = 0;
    for (;;) {
      const size_t at = Item.find(Right, start);
      if (at == std::string_view::npos) {
        r.append(Item.substr(start));
        break;
      }
      // With "[" and "]", the item a]b is copied as "a", then "]]", then "b", which gives [a]]b].
      r.append(Item.substr(start, at - start));
      r += Right;
      r += Right;
      start = at + Right.size();
    }
  }
  r += Right;
  return r;
}

// Hands out the global hooks by reference, so a hook installed later is seen by the next lookup.
// The callers test a hook before calling it, as each one may be unset.
const TDatabaseCatalogHost& HostStorage() { return DatabaseCatalogHost; }

}  // namespace

// ---------------------------------------------------------------------------------------
// Values.

void WriteBytes(TStream& AStream, std::string_view Bytes) {
  // An empty view may carry a null data pointer, so nothing is passed to the stream in that case.
  if (!Bytes.empty()) AStream.WriteBuffer(Bytes.data(), static_cast<int64_t>(Bytes.size()));
}

// TCurrency is a count of ten-thousandths. Rounding to the nearest one, not truncating, absorbs
// binary fractions that fall just below the decimal value: 1.23456 becomes 12345.6 and is stored
// as 12346.
TCurrency DoubleToCurrency(double V) {
  TCurrency c;
  c.Scaled = static_cast<int64_t>(std::llround(V * 10000.0));
  return c;
}

double CurrencyToDouble(TCurrency V) { return static_cast<double>(V.Scaled) / 10000.0; }

// Null gives an empty string, so the text alone cannot tell null from an empty string. Date-times
// are written in full here, without a time zone offset; DBFieldValueToString is the form that
// takes both into account.
std::string DBValueToString(const TDBValue& V) {
  struct Visitor {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(bool b) const { return BoolToStr(b); }
    std::string operator()(int64_t i) const { return IntToStr(i); }
    std::string operator()(double d) const { return FloatToStr(d); }
    std::string operator()(TCurrency c) const { return CurrToStr(CurrencyToDouble(c)); }
    std::string operator()(TDBDateTime d) const { return DateTimeToStr(d.Value); }
    std::string operator()(const std::string& s) const { return s; }
  };
  return std::visit(Visitor{}, V);
}

// Rounding depends on the stored type. Doubles and currency round to the nearest integer with
// halves away from zero, while date-times and text with a fraction are cut toward zero: the double
// 2.7 gives 3, the text "2.7" gives 2.
int64_t DBValueToInt64(const TDBValue& V) {
  struct Visitor {
    int64_t operator()(std::monostate) const { return 0; }
    int64_t operator()(bool b) const { return b ? 1 : 0; }
    int64_t operator()(int64_t i) const { return i; }
    int64_t operator()(double d) const {
      // llround has no defined result for NaN or infinity, so both are mapped to 0 first.
      if (!std::isfinite(d)) return 0;
      return static_cast<int64_t>(std::llround(d));
    }
    int64_t operator()(TCurrency c) const {
      // Adds half a unit before the integer division. Division truncates toward zero, so a
      // negative amount is negated, rounded and negated back: 25000 (2.5) gives 30000 / 10000 = 3,
      // and -25000 gives -3.
      return c.Scaled >= 0 ? (c.Scaled + 5000) / 10000 : -((-c.Scaled + 5000) / 10000);
    }
    int64_t operator()(TDBDateTime d) const { return static_cast<int64_t>(d.Value); }
    int64_t operator()(const std::string& s) const {
      long long v = 0;
      // Integer text is tried first because a double holds integers exactly only up to 2^53;
      // longer keys would lose their last digits on the way through StrToFloat.
      if (TryStrToInt64(s, v)) return v;
      return static_cast<int64_t>(StrToFloat(s));
    }
  };
  return std::visit(Visitor{}, V);
}

double DBValueToDouble(const TDBValue& V) {
  struct Visitor {
    double operator()(std::monostate) const { return 0; }
    double operator()(bool b) const { return b ? 1 : 0; }
    double operator()(int64_t i) const { return static_cast<double>(i); }
    double operator()(double d) const { return d; }
    double operator()(TCurrency c) const { return CurrencyToDouble(c); }
    double operator()(TDBDateTime d) const { return d.Value; }
    double operator()(const std::string& s) const { return StrToFloat(s); }
  };
  return std::visit(Visitor{}, V);
}

// Currency and integers stay in integer arithmetic and so keep their exact value: the integer 3
// becomes 30000 ten-thousandths. Other types pass through double and are rounded to four decimals.
TCurrency DBValueToCurrency(const TDBValue& V) {
  if (const TCurrency* c = std::get_if<TCurrency>(&V)) return *c;
  if (const int64_t* i = std::get_if<int64_t>(&V)) return TCurrency{*i * 10000};
  return DoubleToCurrency(DBValueToDouble(V));
}

// Text that does not parse as a date-time gives 0 and raises nothing, the same result as null, so
// a caller cannot tell the two apart. Numbers are taken directly as the date-time value.
TDateTime DBValueToDateTime(const TDBValue& V) {
  if (const TDBDateTime* d = std::get_if<TDBDateTime>(&V)) return d->Value;
  if (const std::string* s = std::get_if<std::string>(&V)) {
    TDateTime dt = 0;
    if (TryStrToDateTime(*s, dt)) return dt;
    return 0;
  }
  return DBValueToDouble(V);
}

// Kind and TimeZoneOffset matter only for a date-time; a tkDate value is formatted without the
// offset. Text is returned unchanged, and currency is formatted from the TCurrency itself without
// passing through double.
std::string DBFieldValueToString(const TDBValue& V, TDBTemporalKind Kind, int32_t TimeZoneOffset) {
  if (const std::string* s = std::get_if<std::string>(&V)) return *s;
  if (const TDBDateTime* d = std::get_if<TDBDateTime>(&V)) {
    switch (Kind) {
      case tkDate: return DateToStr(d->Value);
      case tkTime: return TimeToStr(d->Value, TimeZoneOffset);
      case tkDateTime: return DateTimeToStr(d->Value, TimeZoneOffset);
    }
  }
  if (const TCurrency* c = std::get_if<TCurrency>(&V)) return CurrencyToText(*c);
  return DBValueToString(V);
}

std::string ReadWholeStream(TStream& AStream) {
  // The caller's position is saved and put back after the read, so reading the content leaves the
  // stream where it was. The read itself starts at 0, wherever the stream stood.
  const int64_t keep = AStream.GetPosition();
  AStream.SetPosition(0);
  std::string content(static_cast<size_t>(AStream.GetSize()), '\0');
  // Read may deliver fewer bytes than asked for; shrinking to the returned count keeps padding
  // zeros out of the result.
  if (!content.empty())
    content.resize(static_cast<size_t>(AStream.Read(content.data(), static_cast<int64_t>(content.size()))));
  AStream.SetPosition(keep);
  return content;
}

// Text outside the accepted list is false and raises no error, so the text "2" is false while the
// integer 2 is true. Null converts to 0 and is therefore false.
bool DBValueToBoolean(const TDBValue& V) {
  if (const bool* b = std::get_if<bool>(&V)) return *b;
  if (const std::string* s = std::get_if<std::string>(&V)) {
    // Stored Booleans are "1" and "0"; the platform's "True" is accepted too.
    return *s == "1" || SameText(*s, "True") || SameText(*s, "T") || SameText(*s, "Y");
  }
  return DBValueToDouble(V) != 0;
}

// ---------------------------------------------------------------------------------------
// Host hooks.

bool CatalogQuerySystemSQL(const std::string& AName, std::string& ASystemSQL) {
  // An installed hook decides alone: when it returns false, the catalogue is not asked. In the
  // catalogue path ASystemSQL is left untouched if no query has that name.
  const TDatabaseCatalogHost& host = HostStorage();
  if (host.FindQuerySystemSQL) return host.FindQuerySystemSQL(AName, ASystemSQL);
  const TQueryData* query = Catalog().GetProperty_QueryData(AName);
  if (!query) return false;
  ASystemSQL = query->SystemSQL;
  return true;
}

std::string CatalogLastKeyFieldSysName(const std::string& ATableName) {
  const TDatabaseCatalogHost& host = HostStorage();
  if (host.LastKeyFieldSysName) return host.LastKeyFieldSysName(ATableName);
  const TTableData* table = Catalog().GetProperty_TableData(ATableName);
  if (!table) return {};
  // The loop runs to the end on purpose, as a later key field replaces an earlier one: with key
  // fields A and C around a plain B, the result is C. An unknown table or one without key fields
  // gives an empty string.
  std::string key;
  for (const auto& field : table->Fields)
    if (field->IsKeyField) key = field->SysName;
  return key;
}

std::string CatalogRootDirectory() {
  const TDatabaseCatalogHost& host = HostStorage();
  return host.RootDirectory ? host.RootDirectory() : Catalog().RootDirectory();
}

std::string CatalogMIMEType(const std::string& AExtension) {
  const TDatabaseCatalogHost& host = HostStorage();
  return host.MIMEType ? host.MIMEType(AExtension) : Catalog().GetMIMEType(AExtension);
}

std::string CatalogBrowserCharSet() {
  const TDatabaseCatalogHost& host = HostStorage();
  return host.BrowserCharSet ? host.BrowserCharSet() : Catalog().XAppBrowserCharSet;
}

TRunMode ApplicationRunMode() {
  const TDatabaseCatalogHost& host = HostStorage();
  return host.RunMode ? host.RunMode() : Catalog().GetRunMode();
}

TDBColumnInfo DescribeDBField(const TDBFieldInfo* AFieldInfo) {
  TDBColumnInfo info;
  // A null field yields a default-constructed description, so callers need no check of their own
  // before the call.
  if (!AFieldInfo) return info;
  info.Name = AFieldInfo->Name;
  info.SysName = AFieldInfo->SysName;
  info.TableName = AFieldInfo->TableName;
  info.TableSysName = AFieldInfo->TableSysName;
  info.BlobPath = AFieldInfo->BlobPath;
  info.BlobIsEmbedded = AFieldInfo->BlobIsEmbedded;
  return info;
}

// ---------------------------------------------------------------------------------------
// Helpers.

std::string StripOneQuote(std::string_view S) {
  // Each end loses at most one quote, of either kind, and the two need not match. The second test
  // for empty is needed because a lone quote is already used up by the first step.
  if (!S.empty() && (S.front() == '"' || S.front() == '\'')) S.remove_prefix(1);
  if (!S.empty() && (S.back() == '"' || S.back() == '\'')) S.remove_suffix(1);
  return std::string(S);
}

// Splits a name such as dbo."a.b" at "." into dbo and a.b, since a delimiter inside double quotes
// is ordinary text. Blanks around parts are skipped, and a NUL between parts ends the name. Empty
// parts are kept: "a..b" gives a, an empty part and b. The quote recognised here is the double
// quote, whatever quotes the connector writes.
std::vector<std::string> SplitQualifiedName(std::string_view Name, char Delimiter) {
  std::vector<std::string> parts;
  const auto blank = [](char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u >= 1 && u <= ' ';
  };
  size_t p = 0;
  const size_t n = Name.size();
  while (p < n && blank(Name[p])) ++p;
  while (p < n && Name[p] != '\0') {
    std::string part;
    if (Name[p] == '"') {
      // A quoted part: runs to the closing quote; a doubled quote stands for one.
      ++p;
      // If the closing quote is missing, the part takes the rest of the name.
      while (p < n) {
        if (Name[p] == '"') {
          if (p + 1 < n && Name[p + 1] == '"') {
            part += '"';
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        part += Name[p++];
      }
    } else {
      // An unquoted part also ends at a blank, so "a b" yields two parts even without a delimiter.
      // A delimiter right at the start yields an empty part.
      const size_t start = p;
      while (p < n && static_cast<unsigned char>(Name[p]) > ' ' && Name[p] != Delimiter) ++p;
      part.assign(Name.substr(start, p - start));
    }
    parts.push_back(std::move(part));
    while (p < n && blank(Name[p])) ++p;
    if (p < n && Name[p] == Delimiter) {
      // A delimiter at the very end would leave the outer loop with nothing to read, so the empty
      // last part is added here: "a." gives a and an empty part.
      if (p + 1 >= n || Name[p + 1] == '\0') parts.emplace_back();
      do {
        ++p;
      } while (p < n && blank(Name[p]));
    }
  }
  return parts;
}

// ---------------------------------------------------------------------------------------
// Connectors.

TServiceConnector::TServiceConnector() : ConnectionClass(&CreateServiceConnectionOf<TServiceConnection>) {}

std::unique_ptr<TServiceConnection> TServiceConnector::CreateServiceConnection() { return ConnectionClass(*this); }

TDatabaseServiceConnector::TDatabaseServiceConnector() {
  ConnectionClass = &CreateServiceConnectionOf<TDatabaseServiceConnection>;
}

// Goes through CreateConnection so that a connection requested through the general connector
// interface passes the same type check.
std::unique_ptr<TServiceConnection> TDatabaseServiceConnector::CreateServiceConnection() { return CreateConnection(); }

std::unique_ptr<TDatabaseServiceConnection> TDatabaseServiceConnector::CreateConnection() {
  std::unique_ptr<TServiceConnection> made = ConnectionClass(*this);
  // The cast is checked while made still owns the object, so the throw below frees it. Ownership
  // moves only after the check has passed, and release must come before the new unique_ptr so that
  // there is one owner.
  auto* db = dynamic_cast<TDatabaseServiceConnection*>(made.get());
  if (!db) throw Exception("The connection class of a database connector must make database connections");
  made.release();
  return std::unique_ptr<TDatabaseServiceConnection>(db);
}

// Splits the name and quotes each part separately. With "[", "]" and the delimiter ".", dbo."a]b"
// becomes [dbo].[a]]b]. If either quote is not set, the whole name is reduced to a plain
// identifier, delimiter included, so dbo.Items becomes dbo_Items.
std::string TDatabaseServiceConnector::GetSQLID(const std::string& Name) const {
  if (DBIdentifierLeftQuote.empty() || DBIdentifierRightQuote.empty()) return PlainIdentifier(Name);
  const std::vector<std::string> parts = SplitQualifiedName(Name, DBSchemaDelimiter);
  std::string r;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) r += DBSchemaDelimiter;
    r += QuoteItem(parts[i], DBIdentifierLeftQuote, DBIdentifierRightQuote);
  }
  return r;
}

// A parameter name is one item and is not split at the schema delimiter: a.b stays a single quoted
// name.
std::string TDatabaseServiceConnector::GetSQLParameterID(const std::string& Name) const {
  if (DBParameterLeftQuote.empty() || DBParameterRightQuote.empty()) return PlainIdentifier(Name);
  return QuoteItem(Name, DBParameterLeftQuote, DBParameterRightQuote);
}

// Joins the parts with the SQL operator "||" and inserts them verbatim, so each part must already
// be a valid SQL expression, with literals quoted. An empty list gives an empty string.
std::string TDatabaseServiceConnector::ConcatSQL(std::initializer_list<std::string> AParts) const {
  std::string r;
  for (const std::string& part : AParts) r += (r.empty() ? "" : " || ") + part;
  return r;
}

// Copies the settings field by field. DBSchemaDelimiter, which GetSQLID also uses, and
// ConnectionClass keep their current values.
void TDatabaseServiceConnector::AssignSettings(const TDBConnectorSettings& ASettings) {
  DBDriverID = ASettings.DBDriverID;
  DBName = ASettings.DBName;
  DBLocation = ASettings.DBLocation;
  DBUserID = ASettings.DBUserID;
  DBPassword = ASettings.DBPassword;
  DBConnectionString = ASettings.DBConnectionString;
  DBNeedToSetDir = ASettings.DBNeedToSetDir;
  DBIdentifierLeftQuote = ASettings.DBIdentifierLeftQuote;
  DBIdentifierRightQuote = ASettings.DBIdentifierRightQuote;
  DBParameterLeftQuote = ASettings.DBParameterLeftQuote;
  DBParameterRightQuote = ASettings.DBParameterRightQuote;
  DBCharSet = ASettings.DBCharSet;
}

std::string TDatabaseServiceConnector::GetDBAddress() const {
  // Without a location the name stands alone; adding a path delimiter to an empty location could
  // turn the name into a different path.
  if (DBLocation.empty()) return DBName;
  return IncludeTrailingPathDelimiter(DBLocation) + DBName;
}

// ---------------------------------------------------------------------------------------
// Connections.

TDatabaseServiceConnection::TDatabaseServiceConnection(TServiceConnector& aServiceConnector)
    : TServiceConnection(aServiceConnector) {
  // Rejects a wrong connector at construction, so that code working with this connection can rely
  // on having a database connector behind it.
  if (!dynamic_cast<TDatabaseServiceConnector*>(&aServiceConnector))
    throw Exception("A database connection needs a database connector");
}

std::unique_ptr<TAnyDBRecordset> TDatabaseServiceConnection::CreateDBRecordset(const std::string& SQL,
                                                                              const std::string& DataSourceName,
                                                                              TObject* Provider, bool ForUpdate) {
  // The base connection has no engine to make a record set with, so a caller holding only this
  // type must be ready for null.
  return nullptr;
}

// Doubles single quotes for use inside an SQL string literal: it's becomes it''s. The surrounding
// quotes are left to the caller.
std::string TDatabaseServiceConnection::EscapeString(const std::string& S) { return ReplaceString(S, "'", "''"); }

std::unique_ptr<TAnyDBTransaction> TDatabaseServiceConnection::CreateDBTransaction() { return nullptr; }

// The argument may be the name of a catalogue query instead of SQL text. It is looked up with one
// outer quote removed from each end; if nothing is found, the original text is returned with its
// quotes intact.
std::string TDatabaseServiceConnection::ValidateSQL(const std::string& SQL) const {
  std::string systemSQL;
  if (CatalogQuerySystemSQL(StripOneQuote(SQL), systemSQL)) return systemSQL;
  return SQL;
}

// ---------------------------------------------------------------------------------------
// Columns: the typed accessors, converted from the engine's value.

TDBValue TAnyDBColumn::GetProperty_Value() {
  // A descendant has to supply either ValueInPlace or this getter. One that offers neither ends in
  // EAbstractError on the first read.
  if (const TDBValue* v = ValueInPlace()) return *v;
  AbstractCall();
}

void TAnyDBColumn::SetProperty_Value(const TDBValue&) { AbstractCall(); }

// Drops the value form and keeps only the value. The typed setters still pass the form, so a
// descendant that handles AssignValue itself can tell, for instance, a date from a date-time.
void TAnyDBColumn::AssignValue(TDBValue Value, TDBValueForm) { SetProperty_Value(Value); }

// Avoids copying long text or blobs when the column can expose its value directly; otherwise the
// value is placed in AScratch. The returned reference may point into AScratch, so the caller must
// keep that alive while using it.
const TDBValue& TAnyDBColumn::ReadValue(TDBValue& AScratch) {
  if (const TDBValue* v = ValueInPlace()) return *v;
  AScratch = GetProperty_Value();
  return AScratch;
}

template <class TConvert>
auto TAnyDBColumn::Converted(TConvert Convert) {
  // The scratch value lives until Convert has finished, and the plain auto return type hands back
  // a copy, so no reference to it escapes.
  TDBValue scratch;
  return Convert(ReadValue(scratch));
}

std::string TAnyDBColumn::GetProperty_AsString() { return Converted(DBValueToString); }
double TAnyDBColumn::GetProperty_AsDouble() { return Converted(DBValueToDouble); }
TCurrency TAnyDBColumn::GetProperty_AsCurrency() { return Converted(DBValueToCurrency); }
TDateTime TAnyDBColumn::GetProperty_AsDateTime() { return Converted(DBValueToDateTime); }
// Keeps the low 32 bits of the 64-bit result: 4294967297 reads as 1.
int32_t TAnyDBColumn::GetProperty_AsInteger() { return static_cast<int32_t>(Converted(DBValueToInt64)); }
bool TAnyDBColumn::GetProperty_AsBoolean() { return Converted(DBValueToBoolean); }
bool TAnyDBColumn::GetProperty_IsNull() { return Converted(DBValueIsNull); }
std::u16string TAnyDBColumn::GetProperty_AsWideString() { return Utf8ToWideString(GetProperty_AsString()); }
double TAnyDBColumn::GetProperty_AsFloat() { return GetProperty_AsDouble(); }
double TAnyDBColumn::GetProperty_AsExtended() { return GetProperty_AsDouble(); }
TDateTime TAnyDBColumn::GetProperty_AsDate() { return std::trunc(GetProperty_AsDateTime()); }
int16_t TAnyDBColumn::GetProperty_AsSmallInt() { return static_cast<int16_t>(GetProperty_AsInteger()); }

void TAnyDBColumn::SetProperty_AsString(const std::string& Value) { AssignValue(Value, vfString); }
void TAnyDBColumn::SetProperty_AsWideString(const std::u16string& Value) {
  AssignValue(WideStringToUtf8(Value), vfWideString);
}
void TAnyDBColumn::SetProperty_AsFloat(double Value) { AssignValue(Value, vfFloat); }
void TAnyDBColumn::SetProperty_AsDouble(double Value) { AssignValue(Value, vfFloat); }
void TAnyDBColumn::SetProperty_AsExtended(double Value) { AssignValue(Value, vfFloat); }
void TAnyDBColumn::SetProperty_AsCurrency(TCurrency Value) { AssignValue(Value, vfCurrency); }
// The TDBDateTime wrapper marks the number as a date-time. A bare double would be stored as a
// plain number and later be shown as one.
void TAnyDBColumn::SetProperty_AsDateTime(TDateTime Value) { AssignValue(TDBDateTime{Value}, vfDateTime); }
void TAnyDBColumn::SetProperty_AsDate(TDateTime Value) { AssignValue(TDBDateTime{std::trunc(Value)}, vfDate); }
// Widened to int64_t, the integer type the value variant holds, so the conversions find it under
// that alternative.
void TAnyDBColumn::SetProperty_AsInteger(int32_t Value) { AssignValue(int64_t{Value}, vfInteger); }
void TAnyDBColumn::SetProperty_AsSmallInt(int16_t Value) { AssignValue(int64_t{Value}, vfSmallInt); }
void TAnyDBColumn::SetProperty_AsBoolean(bool Value) { AssignValue(Value, vfBoolean); }

void TAnyDBColumn::SetProperty_IsNull(bool Value) {
  if (Value) AssignValue(std::monostate{}, vfValue);
}

// ---------------------------------------------------------------------------------------
// Fields.

std::string TAnyDBField::GetProperty_AsString() {
  TDBValue scratch;
  const TDBValue& v = ReadValue(scratch);
  // The column's kind is asked only of a date-time.
  if (!std::holds_alternative<TDBDateTime>(v)) return DBFieldValueToString(v, tkDateTime);
  // IsDate is asked first and wins over IsTime; a column that is neither is shown with both date
  // and time.
  const TDBTemporalKind kind = IsDate() ? tkDate : (IsTime() ? tkTime : tkDateTime);
  return DBFieldValueToString(v, kind, GetProperty_TimeZoneOffset());
}

void TAnyDBField::SaveToStream(TStream& AStream) {
  // For a column that is not a blob the stream stays as it is. For a blob the old content is
  // discarded first, so a shorter value leaves no tail of the previous one. Text and binary values
  // are written byte for byte, others as their display text.
  if (!IsBlob()) return;
  AStream.SetSize(0);
  AStream.SetPosition(0);
  TDBValue scratch;
  const TDBValue& v = ReadValue(scratch);
  if (const std::string* bytes = std::get_if<std::string>(&v))
    WriteBytes(AStream, *bytes);
  else
    WriteBytes(AStream, GetProperty_AsString());
}

void TAnyDBField::LoadFromStream(TStream& AStream) {
  // Takes the whole stream whatever its position, and ignores the call for a column that is not a
  // blob.
  if (IsBlob()) AssignValue(ReadWholeStream(AStream), vfValue);
}

std::string TAnyDBField::AsURL(const TDBFieldInfo*, bool, bool) { AbstractCall(); }

bool TAnyDBField::IsPVXGUID() { return SameText(Name, "PVX$GUID"); }

// The base knows no column types, so these questions throw until a descendant answers them. IsBlob
// is needed by both stream methods, and IsDate and IsTime by GetProperty_AsString when the value
// is a date-time.
bool TAnyDBField::IsNumeric() { AbstractCall(); }
bool TAnyDBField::IsDateTime() { AbstractCall(); }
bool TAnyDBField::IsCurrency() { AbstractCall(); }
bool TAnyDBField::IsCurrencyDataType() { AbstractCall(); }
bool TAnyDBField::IsBlob() { AbstractCall(); }
bool TAnyDBField::IsText() { AbstractCall(); }
bool TAnyDBField::IsTimeStamp() { AbstractCall(); }
bool TAnyDBField::IsTime() { AbstractCall(); }
bool TAnyDBField::IsDate() { AbstractCall(); }

// ---------------------------------------------------------------------------------------
// Parameters.

void TAnyDBParameter::SaveToStream(TStream& AStream) { WriteBytes(AStream, GetProperty_AsString()); }

// Reads from the current position to the end, unlike the field version, and leaves the position
// after the bytes read: size 10 at position 4 gives 6 bytes. Nothing left to read assigns an empty
// string, not null.
void TAnyDBParameter::LoadFromStream(TStream& AStream) {
  const int64_t remaining = AStream.GetSize() - AStream.GetPosition();
  // A position beyond the end makes the difference negative; converted to size_t, it would request
  // an enormous buffer.
  std::string bytes(static_cast<size_t>(std::max<int64_t>(remaining, 0)), '\0');
  if (!bytes.empty())
    bytes.resize(static_cast<size_t>(AStream.Read(bytes.data(), static_cast<int64_t>(bytes.size()))));
  AssignValue(std::move(bytes), vfString);
}

bool TAnyDBParameter::IsBlob() { AbstractCall(); }

// ---------------------------------------------------------------------------------------
// Record sets.

TAnyDBRecordset::TAnyDBRecordset(TDatabaseServiceConnection* aConnection, TObject* aProvider, const std::string&,
                                 const std::string& aDatasourceName, bool)
    : Connection(aConnection), DatasourceName(aDatasourceName), Provider(aProvider) {}

// The record set owns its fields and parameters and deletes them here. Connection, Provider and
// the transaction are not deleted by this body.
TAnyDBRecordset::~TAnyDBRecordset() {
  // The virtual forms of the descendants are gone by now: free through the lists directly.
  for (TAnyDBField* f : fFields) delete f;
  fFields.Clear();
  for (TAnyDBParameter* p : fParams) delete p;
  fParams.Clear();
}

bool TAnyDBRecordset::GetProperty_Active() { AbstractCall(); }
void TAnyDBRecordset::SetProperty_Active(bool Value) {
  // Setting the current state again does nothing, so an open record set is not opened a second
  // time. Otherwise the work goes to the descendant's Open or Close.
  if (Value == GetProperty_Active()) return;
  if (Value)
    Open();
  else
    Close();
}
std::string TAnyDBRecordset::GetProperty_SQL() { AbstractCall(); }
void TAnyDBRecordset::SetProperty_SQL(const std::string&) { AbstractCall(); }

TDatabaseCapabilities TAnyDBRecordset::GetProperty_Capabilities() {
  // A record set without a connection reports default capabilities.
  return Connection ? Connection->Capabilities() : TDatabaseCapabilities();
}

void TAnyDBRecordset::ClearFields() {
  // The list is emptied before the objects are deleted, so it holds no dangling pointers while
  // their destructors run. Pointers obtained earlier from FindField or FieldByName are invalid
  // afterwards.
  std::vector<TAnyDBField*> items(fFields.begin(), fFields.end());
  fFields.Clear();
  for (TAnyDBField* f : items) delete f;
}

void TAnyDBRecordset::ClearParams() {
  // Same order as in ClearFields, for the same reason: empty the list first, then delete.
  std::vector<TAnyDBParameter*> items(fParams.begin(), fParams.end());
  fParams.Clear();
  for (TAnyDBParameter* p : items) delete p;
}

TAnyDBFieldClass TAnyDBRecordset::FieldClass() { AbstractCall(); }
TAnyDBParameterClass TAnyDBRecordset::ParameterClass() { AbstractCall(); }

TAnyDBTransaction* TAnyDBRecordset::GetProperty_Transaction() { return fTransaction; }
void TAnyDBRecordset::SetProperty_Transaction(TAnyDBTransaction* Value) { fTransaction = Value; }

// Linear search that ignores case. With duplicate names, as a join can produce, the first field in
// list order is returned; null means no match.
TAnyDBField* TAnyDBRecordset::FindField(const std::string& AName) {
  for (TAnyDBField* f : fFields)
    if (SameText(f->Name, AName)) return f;
  return nullptr;
}

TAnyDBParameter* TAnyDBRecordset::FindParam(const std::string& AName) {
  for (TAnyDBParameter* p : fParams)
    if (SameText(p->Name, AName)) return p;
  return nullptr;
}

// For callers that require the field: a missing name raises an exception, where FindField returns
// null.
TAnyDBField& TAnyDBRecordset::FieldByName(const std::string& AName) {
  TAnyDBField* f = FindField(AName);
  if (!f) throw Exception("Field not found : \"" + AName + "\"");
  return *f;
}

TAnyDBParameter& TAnyDBRecordset::ParamByName(const std::string& AName) {
  TAnyDBParameter* p = FindParam(AName);
  if (!p) throw Exception("Param not found : \"" + AName + "\"");
  return *p;
}

// Row counting, navigation and editing depend on the engine's cursor, so the base holds no state
// for them and each call throws until a descendant supplies it.
int TAnyDBRecordset::RecordCount() { AbstractCall(); }
int TAnyDBRecordset::RecordNo() { AbstractCall(); }
void TAnyDBRecordset::Prepare() { AbstractCall(); }
void TAnyDBRecordset::Open() { AbstractCall(); }
void TAnyDBRecordset::Close() { AbstractCall(); }
void TAnyDBRecordset::Execute() { AbstractCall(); }
void TAnyDBRecordset::First() { AbstractCall(); }
void TAnyDBRecordset::Last() { AbstractCall(); }
void TAnyDBRecordset::Next() { AbstractCall(); }
void TAnyDBRecordset::Prev() { AbstractCall(); }
int TAnyDBRecordset::MoveBy(int) { AbstractCall(); }
bool TAnyDBRecordset::Eof() { AbstractCall(); }
bool TAnyDBRecordset::Bof() { AbstractCall(); }
void TAnyDBRecordset::Append() { AbstractCall(); }
void TAnyDBRecordset::Delete() { AbstractCall(); }
void TAnyDBRecordset::Edit() { AbstractCall(); }
void TAnyDBRecordset::Insert() { AbstractCall(); }
void TAnyDBRecordset::Cancel() { AbstractCall(); }
void TAnyDBRecordset::Post() { AbstractCall(); }

// ---------------------------------------------------------------------------------------
// Transactions.

void TAnyDBTransaction::StartTransaction() { AbstractCall(); }
// Ending a transaction is left to the descendant just as starting one is; the base keeps no record
// of whether a transaction is open.
void TAnyDBTransaction::Commit() { AbstractCall(); }
void TAnyDBTransaction::RollBack() { AbstractCall(); }

}  // namespace quarn
