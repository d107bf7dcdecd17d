// The engine-neutral database layer: the vocabulary in which everything above the engines
// talks to a database.
//
//   connector (TDatabaseServiceConnector)   the settings of one database; makes connections
//   connection (TDatabaseServiceConnection) makes record sets and transactions
//   record set (TAnyDBRecordset)            one statement or table with fields, parameters
//                                           and a cursor; owns its fields and parameters
//   field / parameter (TAnyDBField, TAnyDBParameter)  typed accessors of one column
//   transaction (TAnyDBTransaction)
//
// None of these classes talks to an engine. The native classes (data/SystemConnectors.h)
// add an engine handle; the engine connectors (Firebird, MySQL, ...) fill in the work.
//
// Calling order of a record set: create it through the connection, set parameters through
// ParamByName and the typed setters, optionally assign Transaction, Open (then read Fields
// and move with Next until EOF) or Execute, Close, free. Fields and parameters exist once
// the engine has described the statement (prepare, open or execute).
//
// Parameters are written into SQL text as ":" followed by the name (passed through
// GetSQLParameterID where the statement is built generically). Values always travel as
// bound parameters; EscapeString is only for the rare literal an engine cannot bind.
//
// Ownership: a record set owns its fields and parameters; a connection owns none of the
// record sets and transactions it makes (the caller frees them, before the connection); a
// connector owns none of its connections.
//
// Operations that only an engine can do (a record set's cursor, a transaction, a column's
// value and kind) raise EAbstractError ("Abstract Error") in these classes; concrete
// classes override every one their callers use. Everything that follows from them (the
// typed accessors of a column, its streams, its display name) is done here once.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/Classes.h"
#include "base/Hooks.h"
#include "base/SystemExt.h"
#include "base/SystemSerialiser.h"
#include "base/TypedList.h"
#include "base/Winux.h"
#include "data/SQLParser.h"
#include "server/SystemCatalogConnectors.h"

namespace quarn {

class TServiceConnector;
class TServiceConnection;
class TDatabaseServiceConnector;
class TDatabaseServiceConnection;
class TAnyDBRecordset;
class TAnyDBField;
class TAnyDBParameter;
class TAnyDBTransaction;
class TDBFieldInfo;  // the catalog's description of a column (server/SystemCatalog.h)
struct TDBConnectorSettings;

// The call of an operation that the class does not provide.
QUARN_EXCEPTION_CLASS(EAbstractError, Exception);  // "Abstract Error"

// ---------------------------------------------------------------------------------------
// Capabilities and operations.

enum TDatabaseCapability : uint8_t {
  dcSupportsRecordset,
  dcSupportsSQL,
  dcSupportsTransaction,
  dcSupportsCountFunction,
  dcSupportLinkedDocuments,
  dcLimitParameters,
  dcSupportsSystemFields,
  dcSupportsCOM,
  dcSupportsPooling,
  dcSupportsAutoFetchFirst,
  dcSimpleFiltering,
};

// A set of capabilities held in 16 bits: bit n stands for the capability of ordinal n.
class TDatabaseCapabilities {
 public:
  constexpr TDatabaseCapabilities() = default;
  constexpr TDatabaseCapabilities(std::initializer_list<TDatabaseCapability> items) {
    for (TDatabaseCapability c : items) FBits = static_cast<uint16_t>(FBits | Bit(c));
  }
  static constexpr TDatabaseCapabilities FromBits(uint16_t bits) {
    TDatabaseCapabilities r;
    r.FBits = bits;
    return r;
  }
  constexpr uint16_t Bits() const { return FBits; }
  constexpr bool Contains(TDatabaseCapability c) const { return (FBits & Bit(c)) != 0; }
  constexpr bool Empty() const { return FBits == 0; }
  constexpr void Include(TDatabaseCapability c) { FBits = static_cast<uint16_t>(FBits | Bit(c)); }
  constexpr void Exclude(TDatabaseCapability c) { FBits = static_cast<uint16_t>(FBits & ~Bit(c)); }
  constexpr bool operator==(const TDatabaseCapabilities&) const = default;

 private:
  static constexpr uint16_t Bit(TDatabaseCapability c) { return static_cast<uint16_t>(1u << c); }
  uint16_t FBits = 0;
};

enum TDBOperation : uint8_t { soSelect, soDelete, soInsert, soUpdate };

// ---------------------------------------------------------------------------------------
// Column values. A variant value of a column or parameter: null, a Boolean, an integer, a
// floating-point number, a currency amount, a date-time or a text (blob bytes travel as
// text). TDBDateTime tells a date-time apart from a plain double.

struct TDBDateTime {
  TDateTime Value = 0;
  constexpr bool operator==(const TDBDateTime&) const = default;
};

using TDBValue = std::variant<std::monostate, bool, int64_t, double, TCurrency, TDBDateTime, std::string>;

inline bool DBValueIsNull(const TDBValue& V) { return std::holds_alternative<std::monostate>(V); }
// The conversions of a column value, used by every typed accessor (TAnyDBColumn and the
// dataset family). Null gives the empty text, 0 or false. Texts convert to numbers with the
// runtime's never-failing conversions; date-times to text with DateTimeToStr.
std::string DBValueToString(const TDBValue& V);
int64_t DBValueToInt64(const TDBValue& V);
double DBValueToDouble(const TDBValue& V);
TCurrency DBValueToCurrency(const TDBValue& V);
TDateTime DBValueToDateTime(const TDBValue& V);
bool DBValueToBoolean(const TDBValue& V);

// What a date-time column holds, for its text.
enum TDBTemporalKind : uint8_t { tkDateTime, tkDate, tkTime };
// The text a field shows: a date-time by its column's kind (DateToStr, or TimeToStr and
// DateTimeToStr less TimeZoneOffset minutes), an exact amount as decimal text with a point
// (CurrencyToText), anything else as DBValueToString.
std::string DBFieldValueToString(const TDBValue& V, TDBTemporalKind Kind, int32_t TimeZoneOffset = 0);
// The whole content of a stream from its start; the stream's position is left as it was.
std::string ReadWholeStream(TStream& AStream);
// Bytes written to a stream at its position.
void WriteBytes(TStream& AStream, std::string_view Bytes);

// Currency <-> double (four decimals, rounded half away from zero).
TCurrency DoubleToCurrency(double V);
double CurrencyToDouble(TCurrency V);

// ---------------------------------------------------------------------------------------
// What this layer reads of the application catalog (server/SystemCatalog.h): query texts,
// table keys, the root directory, MIME types, the browser character set, the run mode and
// column descriptions (TDBFieldInfo). The hooks below replace a catalog answer where a
// caller (or a test) needs another; a hook left empty asks the process's catalog.

// The facts of a catalog column description (TDBFieldInfo) that this layer reads.
struct TDBColumnInfo {
  std::string Name;          // the field's name in the application
  std::string SysName;       // the column's name in the database
  std::string TableName;     // Name of the owning table or query
  std::string TableSysName;  // SysName of the owning table or query
  std::string BlobPath;      // folder of a linked blob's files, relative to the root directory
  bool BlobIsEmbedded = true;
};

struct TDatabaseCatalogHost {
  // The system SQL text of the query named AName; false when there is no such query.
  THook<bool(const std::string& AName, std::string& ASystemSQL)> FindQuerySystemSQL;
  // The system name of the last key field of the table named ATableName; empty when there
  // is no such table.
  THook<std::string(const std::string& ATableName)> LastKeyFieldSysName;
  THook<std::string()> RootDirectory;
  // The MIME type registered for an extension (without point); empty when none.
  THook<std::string(const std::string& AExtension)> MIMEType;
  // The browser character set ("utf-8", ...).
  THook<std::string()> BrowserCharSet;
  // The application's run mode.
  THook<TRunMode()> RunMode;
};

// The product fills none of them (this layer reads the catalog below it plainly): tests fill
// them, and empty them again ({} returns to the catalog), to answer instead of the catalog.
inline constinit TDatabaseCatalogHost DatabaseCatalogHost;

// The catalog's answers, through the hooks where they are set.
bool CatalogQuerySystemSQL(const std::string& AName, std::string& ASystemSQL);
std::string CatalogLastKeyFieldSysName(const std::string& ATableName);
std::string CatalogRootDirectory();
std::string CatalogMIMEType(const std::string& AExtension);
std::string CatalogBrowserCharSet();
TRunMode ApplicationRunMode();
// The facts of a column description; the defaults of TDBColumnInfo for nullptr.
TDBColumnInfo DescribeDBField(const TDBFieldInfo* AFieldInfo);

// ---------------------------------------------------------------------------------------
// Connector kinds and connectors.

// The class of the connections a connector makes: a factory taking the connector.
using TServiceConnectionClass = std::unique_ptr<TServiceConnection> (*)(TServiceConnector& aServiceConnector);

template <class C>
std::unique_ptr<TServiceConnection> CreateServiceConnectionOf(TServiceConnector& aServiceConnector);

// The settings of one data service and the factory of its connections. The catalog holds
// connectors as their base TCatalogDataConnector; the kinds (TServiceConnectorType) are
// declared with that base in server/SystemCatalogConnectors.h.
class TServiceConnector : public TCatalogDataConnector {
 public:
  TServiceConnector();
  ~TServiceConnector() override = default;

  // A new connection of the class in ConnectionClass; the caller owns it.
  virtual std::unique_ptr<TServiceConnection> CreateServiceConnection();

  TServiceConnectionClass ConnectionClass;  // TServiceConnection until a connector sets its own
  TServiceConnectorType* ConnectorType = nullptr;  // not owned
  std::string ConnectorID;  // the catalog finds a connector by this (exact comparison)
  std::string ReadableID;
  std::string DisplayName;
};

// The settings of one database.
class TDatabaseServiceConnector : public TServiceConnector {
 public:
  TDatabaseServiceConnector();

  // A new connection of the class in ConnectionClass; the caller owns it and frees it
  // after the record sets and transactions it made.
  virtual std::unique_ptr<TDatabaseServiceConnection> CreateConnection();
  std::unique_ptr<TServiceConnection> CreateServiceConnection() override;

  // An identifier quoted for the engine (see the source for the rules); quote characters
  // inside a part are doubled. With either identifier quote empty: every character other
  // than an ASCII letter, digit or "_" becomes "_".
  virtual std::string GetSQLID(const std::string& Name) const;
  // A parameter name between the parameter marks (a right mark inside is doubled); with
  // either mark empty: every character other than an ASCII letter, digit or "_" becomes "_".
  virtual std::string GetSQLParameterID(const std::string& Name) const;
  // The parts joined as one text, the way the engine writes it: "a || b" (standard SQL)
  // unless the engine's driver says otherwise (MySQL and MariaDB, where "||" is OR).
  virtual std::string ConcatSQL(std::initializer_list<std::string> AParts) const;
  // How the engine reads a single-quoted literal (standard SQL unless the driver says otherwise).
  virtual TLiteralDialect LiteralDialect() const { return TLiteralDialect::Standard; }
  virtual TDatabaseCapabilities Capabilities() const { return {}; }

  // DBLocation + "/" + DBName when DBLocation is not empty, otherwise DBName.
  std::string GetDBAddress() const;
  // Takes the settings the catalog keeps for its default connector.
  void AssignSettings(const TDBConnectorSettings& ASettings);

  std::string DBDriverID;          // "IBO-Firebird" for the Firebird data source
  std::string DBName;              // database name, or the file of an embedded database
  std::string DBLocation;          // host, or folder of the database file
  std::string DBUserID;
  std::string DBPassword;
  std::string DBConnectionString;  // when set, the Firebird connector connects over TCP/IP
  bool DBNeedToSetDir = false;
  std::string DBIdentifierLeftQuote = "\"";
  std::string DBIdentifierRightQuote = "\"";
  std::string DBParameterLeftQuote = "\"";
  std::string DBParameterRightQuote = "\"";
  std::string DBCharSet;
  char DBSchemaDelimiter = '.';
};

// The base of the connectors of remote engines (MySQL, SQL Server, Oracle).
class TRemoteDatabaseServiceConnector : public TDatabaseServiceConnector {};

// The database connector behind a connector the catalog hands out (TItemData's
// DBServiceConnector, TCatalog::GetDefaultDBConnector); nullptr for nullptr and for a
// connector that is not a database connector.
inline TDatabaseServiceConnector* AsDatabaseConnector(TCatalogDataConnector* AConnector) {
  return dynamic_cast<TDatabaseServiceConnector*>(AConnector);
}

// ---------------------------------------------------------------------------------------
// Connections.

class TServiceConnection : public TObject {
 public:
  explicit TServiceConnection(TServiceConnector& aServiceConnector) : fServiceConnector(&aServiceConnector) {}
  TServiceConnector* ServiceConnector() const { return fServiceConnector; }

 protected:
  TServiceConnector* fServiceConnector;  // not owned
};

template <class C>
std::unique_ptr<TServiceConnection> CreateServiceConnectionOf(TServiceConnector& aServiceConnector) {
  return std::make_unique<C>(aServiceConnector);
}

// One open (or openable) database connection, used by one thread at a time.
class TDatabaseServiceConnection : public TServiceConnection {
 public:
  // The connector must be a TDatabaseServiceConnector.
  explicit TDatabaseServiceConnection(TServiceConnector& aServiceConnector);

  TDatabaseServiceConnector* ServiceConnector() const {
    return static_cast<TDatabaseServiceConnector*>(fServiceConnector);
  }
  TDatabaseCapabilities Capabilities() const { return ServiceConnector()->Capabilities(); }

  // The base is never connected and ignores assignment.
  virtual bool GetProperty_Connected() { return false; }
  virtual void SetProperty_Connected(bool Value) {}
  bool Connected() { return GetProperty_Connected(); }
  void SetConnected(bool Value) { SetProperty_Connected(Value); }

  // Whether the engine dropped this connection or left it unsure (the link to the server
  // lost, a write to the database file failed, a transaction the engine invalidated): it
  // must never be used again, nor kept by any pool, and every statement kept for it goes
  // with it. An engine sets it where it raises such an error; the base never breaks.
  virtual bool IsBroken() const { return false; }

  // A record set for SQL, or for the table DataSourceName when SQL is empty (where the
  // engine supports that). ForUpdate asks for a statement that changes data rather than a
  // cursor. Provider is the caller's object, carried along. The base makes none (nullptr).
  virtual std::unique_ptr<TAnyDBRecordset> CreateDBRecordset(const std::string& SQL, const std::string& DataSourceName,
                                                             TObject* Provider, bool ForUpdate);
  // S made safe inside a string literal of the engine (the caller adds the quotes). The
  // base doubles every single quote, the standard SQL escape.
  virtual std::string EscapeString(const std::string& S);
  // A new transaction on this connection, not started. The base makes none (nullptr).
  virtual std::unique_ptr<TAnyDBTransaction> CreateDBTransaction();
  // The longest the next calls may wait for the server, in seconds (0: no bound), where the
  // engine bounds its calls (a database server it talks to over a link); the base has
  // nothing to bound.
  virtual void SetCallBound(int32_t /*ASeconds*/) {}

  // A catalog query name (optionally between quotes) stands for the query's system SQL;
  // any other text is returned unchanged, quotes included.
  std::string ValidateSQL(const std::string& SQL) const;

  bool IsDefault = false;
};

// ---------------------------------------------------------------------------------------
// Columns: what fields and parameters share. The getters are GetProperty_<name> and the
// setters SetProperty_<name>; <name>() and Set<name>() call them.
//
// The engine supplies the value: it overrides GetProperty_Value (or, where it keeps the
// value as a TDBValue, ValueInPlace, which lends it without a copy) and SetProperty_Value.
// Every typed accessor is converted from and to that value here, by the DBValueTo*
// conversions; an engine overrides a typed accessor only where it reads its own storage
// more directly (a Firebird column read from the engine's row buffer). The derived forms
// follow the typed ones an engine may override: AsWideString is AsString in UTF-16, AsFloat
// and AsExtended are AsDouble, AsDate is AsDateTime without its time of day, AsSmallInt is
// AsInteger cut to 16 bits. The typed setters hand their value, with the form it came in,
// to AssignValue. A column whose engine supplies no value raises EAbstractError from every
// accessor.

// The form in which a typed setter hands its value over (TAnyDBColumn::AssignValue).
enum TDBValueForm : uint8_t {
  vfValue,  // SetIsNull, and LoadFromStream of a field
  vfString,
  vfWideString,
  vfFloat,  // SetAsFloat, SetAsDouble, SetAsExtended
  vfCurrency,
  vfDateTime,
  vfDate,
  vfInteger,
  vfSmallInt,
  vfBoolean,
};

class TAnyDBColumn : public TObject {
 public:
  TAnyDBColumn(TAnyDBRecordset* ARecordset, std::string AName) : Name(std::move(AName)), Recordset(ARecordset) {}

  // The value lent by ValueInPlace; EAbstractError without one.
  virtual TDBValue GetProperty_Value();
  // EAbstractError: storing is the engine's.
  virtual void SetProperty_Value(const TDBValue& Value);
  virtual std::string GetProperty_AsString();
  virtual void SetProperty_AsString(const std::string& Value);
  virtual std::u16string GetProperty_AsWideString();
  virtual void SetProperty_AsWideString(const std::u16string& Value);
  virtual double GetProperty_AsFloat();
  virtual void SetProperty_AsFloat(double Value);
  virtual double GetProperty_AsDouble();
  virtual void SetProperty_AsDouble(double Value);
  virtual TCurrency GetProperty_AsCurrency();
  virtual void SetProperty_AsCurrency(TCurrency Value);
  virtual double GetProperty_AsExtended();
  virtual void SetProperty_AsExtended(double Value);
  virtual TDateTime GetProperty_AsDateTime();
  virtual void SetProperty_AsDateTime(TDateTime Value);
  virtual TDateTime GetProperty_AsDate();
  virtual void SetProperty_AsDate(TDateTime Value);
  virtual int32_t GetProperty_AsInteger();
  virtual void SetProperty_AsInteger(int32_t Value);
  virtual int16_t GetProperty_AsSmallInt();
  virtual void SetProperty_AsSmallInt(int16_t Value);
  virtual bool GetProperty_AsBoolean();
  virtual void SetProperty_AsBoolean(bool Value);
  virtual bool GetProperty_IsNull();
  // True makes the value null; false leaves it as it is.
  virtual void SetProperty_IsNull(bool Value);

  TDBValue Value() { return GetProperty_Value(); }
  void SetValue(const TDBValue& V) { SetProperty_Value(V); }
  std::string AsString() { return GetProperty_AsString(); }
  void SetAsString(const std::string& V) { SetProperty_AsString(V); }
  std::u16string AsWideString() { return GetProperty_AsWideString(); }
  void SetAsWideString(const std::u16string& V) { SetProperty_AsWideString(V); }
  double AsFloat() { return GetProperty_AsFloat(); }
  void SetAsFloat(double V) { SetProperty_AsFloat(V); }
  double AsDouble() { return GetProperty_AsDouble(); }
  void SetAsDouble(double V) { SetProperty_AsDouble(V); }
  TCurrency AsCurrency() { return GetProperty_AsCurrency(); }
  void SetAsCurrency(TCurrency V) { SetProperty_AsCurrency(V); }
  double AsExtended() { return GetProperty_AsExtended(); }
  void SetAsExtended(double V) { SetProperty_AsExtended(V); }
  TDateTime AsDateTime() { return GetProperty_AsDateTime(); }
  void SetAsDateTime(TDateTime V) { SetProperty_AsDateTime(V); }
  TDateTime AsDate() { return GetProperty_AsDate(); }
  void SetAsDate(TDateTime V) { SetProperty_AsDate(V); }
  int32_t AsInteger() { return GetProperty_AsInteger(); }
  void SetAsInteger(int32_t V) { SetProperty_AsInteger(V); }
  int16_t AsSmallInt() { return GetProperty_AsSmallInt(); }
  void SetAsSmallInt(int16_t V) { SetProperty_AsSmallInt(V); }
  bool AsBoolean() { return GetProperty_AsBoolean(); }
  void SetAsBoolean(bool V) { SetProperty_AsBoolean(V); }
  bool IsNull() { return GetProperty_IsNull(); }
  void SetIsNull(bool V) { SetProperty_IsNull(V); }

  std::string Name;             // without quote marks
  TAnyDBRecordset* Recordset;   // not owned

 protected:
  // The value where the engine keeps it as a TDBValue, valid until the column or its row
  // changes; nullptr when the value has to be made (GetProperty_Value).
  virtual const TDBValue* ValueInPlace() { return nullptr; }
  // Stores a value a typed setter made; the default passes it to SetProperty_Value. An
  // engine that keeps a kind beside the value (or takes it by move) overrides this.
  virtual void AssignValue(TDBValue Value, TDBValueForm Form);
  // The value to convert: in place where it can be, else made into AScratch.
  const TDBValue& ReadValue(TDBValue& AScratch);

 private:
  // The value converted by Convert (one of the DBValueTo* conversions).
  template <class TConvert>
  auto Converted(TConvert Convert);
};

// A column of the current row.
class TAnyDBField : public TAnyDBColumn {
 public:
  using TAnyDBColumn::TAnyDBColumn;

  // The value as DBFieldValueToString writes it, by the column's kind (IsDate, IsTime) and
  // TimeZoneOffset.
  std::string GetProperty_AsString() override;

  // Minutes subtracted when a time or timestamp is rendered as text. A field that cannot
  // shift its times answers 0 and ignores the setting.
  virtual int32_t GetProperty_TimeZoneOffset() { return 0; }
  virtual void SetProperty_TimeZoneOffset(int32_t) {}
  int32_t TimeZoneOffset() { return GetProperty_TimeZoneOffset(); }
  void SetTimeZoneOffset(int32_t V) { SetProperty_TimeZoneOffset(V); }

  // Blob fields only (others leave the stream alone): AStream is emptied, then the content
  // written into it.
  virtual void SaveToStream(TStream& AStream);
  // Blob fields only: the content is taken from the whole of AStream, whose position is
  // left as it was.
  virtual void LoadFromStream(TStream& AStream);
  // The URL by which the blob handler serves this blob column of the current row;
  // EAbstractError here (the native fields make it).
  virtual std::string AsURL(const TDBFieldInfo* DBFieldInfo, bool Hyperlink, bool XHTMLCompatible);
  // The name.
  virtual std::string DisplayName() { return Name; }
  // The kind of the column, the engine's to say (EAbstractError here).
  virtual bool IsNumeric();
  virtual bool IsDateTime();
  virtual bool IsCurrency();
  virtual bool IsCurrencyDataType();
  virtual bool IsBlob();
  virtual bool IsText();
  virtual bool IsTimeStamp();
  virtual bool IsTime();
  virtual bool IsDate();
  // The framework's row identifier column: named "PVX$GUID" (in any case).
  virtual bool IsPVXGUID();
};

// A statement parameter.
class TAnyDBParameter : public TAnyDBColumn {
 public:
  using TAnyDBColumn::TAnyDBColumn;

  // The bytes of AsString are written to the stream at its position.
  virtual void SaveToStream(TStream& AStream);
  // The bytes from the stream's position to its end become the value, as by SetAsString.
  virtual void LoadFromStream(TStream& AStream);
  // Blob content read from AStream (from its start) when the statement runs, by connectors
  // that can stream it; AStream must then stay valid and unchanged until the statement has
  // run. Others copy it now, as LoadFromStream does.
  virtual void SetBlobStream(TStream& AStream) { LoadFromStream(AStream); }
  // Whether the engine binds the parameter as a blob (EAbstractError here).
  virtual bool IsBlob();
};

// The classes of the fields and parameters a record set creates: factories taking the
// record set, the name and the engine's column object.
using TAnyDBFieldClass = std::unique_ptr<TAnyDBField> (*)(TAnyDBRecordset& ARecordset, const std::string& AName,
                                                          void* AHandle);
using TAnyDBParameterClass = std::unique_ptr<TAnyDBParameter> (*)(TAnyDBRecordset& ARecordset,
                                                                  const std::string& AName, void* AHandle);

// Typed lists of this layer. The record set's two lists do not free their elements
// themselves: the record set does (ClearFields, ClearParams, destruction).
QUARN_TYPED_LIST(TAnyDBFieldList, TAnyDBField*, "_TAnyDBFieldList", "TAnyDBField");
QUARN_TYPED_LIST(TAnyDBParameterList, TAnyDBParameter*, "_TAnyDBParameterList", "TAnyDBParameter");
QUARN_TYPED_LIST(TServiceConnectorList, TServiceConnector*, "_TServiceConnectorList", "TServiceConnector");
QUARN_TYPED_LIST(TServiceConnectorTypeList, TServiceConnectorType*, "_TServiceConnectorTypeList",
                 "TServiceConnectorType");

// ---------------------------------------------------------------------------------------
// Record sets.

class TAnyDBRecordset : public TObject {
 public:
  // Stores the connection, data source name and provider; aSQL and aForUpdate are for the
  // native record set, which makes its engine object from them.
  TAnyDBRecordset(TDatabaseServiceConnection* aConnection, TObject* aProvider, const std::string& aSQL,
                  const std::string& aDatasourceName, bool aForUpdate);
  // Frees the fields and parameters. A concrete record set closes itself and frees its
  // engine object in its own destructor, before this one runs.
  ~TAnyDBRecordset() override;
  TAnyDBRecordset(const TAnyDBRecordset&) = delete;
  TAnyDBRecordset& operator=(const TAnyDBRecordset&) = delete;

  virtual bool GetProperty_Active();
  // Opens or closes the record set, unless it is so already.
  virtual void SetProperty_Active(bool Value);
  virtual std::string GetProperty_SQL();
  virtual void SetProperty_SQL(const std::string& Value);
  // The connection's capabilities; none without a connection.
  virtual TDatabaseCapabilities GetProperty_Capabilities();
  // Destroy every field / parameter, then empty the list.
  virtual void ClearFields();
  virtual void ClearParams();
  virtual TAnyDBFieldClass FieldClass();
  virtual TAnyDBParameterClass ParameterClass();
  virtual TAnyDBTransaction* GetProperty_Transaction();
  virtual void SetProperty_Transaction(TAnyDBTransaction* Value);
  // The first field (parameter) whose name equals AName ignoring case; nullptr when none.
  virtual TAnyDBField* FindField(const std::string& AName);
  virtual TAnyDBParameter* FindParam(const std::string& AName);
  virtual int RecordCount();
  virtual int RecordNo();
  virtual void Prepare();
  virtual void Open();
  virtual void Close();
  virtual void Execute();
  virtual void First();
  virtual void Last();
  virtual void Next();
  virtual void Prev();
  virtual int MoveBy(int JumpRecs);
  // The end and start flags (EOF and BOF: those names are macros of the C library).
  virtual bool Eof();
  virtual bool Bof();
  virtual void Append();
  virtual void Delete();
  virtual void Edit();
  virtual void Insert();
  virtual void Cancel();
  virtual void Post();

  bool Active() { return GetProperty_Active(); }
  void SetActive(bool V) { SetProperty_Active(V); }
  std::string SQL() { return GetProperty_SQL(); }
  void SetSQL(const std::string& V) { SetProperty_SQL(V); }
  TDatabaseCapabilities Capabilities() { return GetProperty_Capabilities(); }
  TAnyDBTransaction* Transaction() { return GetProperty_Transaction(); }
  void SetTransaction(TAnyDBTransaction* V) { SetProperty_Transaction(V); }

  int FieldCount() const { return fFields.Count(); }
  // The field at a position counted from 0 ("Index error: _TAnyDBFieldList.GetItems(%d)").
  TAnyDBField* GetProperty_Field(int Index) const { return fFields.GetItems(Index); }
  TAnyDBField* Fields(int Index) const { return fFields.GetItems(Index); }
  const TAnyDBFieldList& Fields() const { return fFields; }
  const TAnyDBParameterList& Params() const { return fParams; }
  int ParamCount() const { return fParams.Count(); }
  // As FindField / FindParam, but raise Exception `Field not found : "<name>"` /
  // `Param not found : "<name>"` when nothing is found.
  TAnyDBField& FieldByName(const std::string& AName);
  TAnyDBParameter& ParamByName(const std::string& AName);

  TDatabaseServiceConnection* Connection;  // not owned
  std::string DatasourceName;
  TDBOperation Operation = soSelect;
  TObject* Provider;              // not owned
  TObject* HTTPServer = nullptr;  // not owned

 protected:
  TAnyDBFieldList fFields;            // owned elements
  TAnyDBParameterList fParams;        // owned elements
  TAnyDBTransaction* fTransaction = nullptr;  // not owned
};

// ---------------------------------------------------------------------------------------
// Transactions.

class TAnyDBTransaction : public TObject {
 public:
  explicit TAnyDBTransaction(TDatabaseServiceConnection* aConnection) : Connection(aConnection) {}
  virtual void StartTransaction();
  virtual void Commit();
  virtual void RollBack();
  // Set before StartTransaction: the transaction only reads, and every read sees one snapshot
  // of the store. An engine whose transactions read one snapshot already leaves it as it is.
  virtual void ReadOneSnapshot() {}

  TDatabaseServiceConnection* Connection;  // not owned
};

// ---------------------------------------------------------------------------------------
// Helpers shared by the engine connectors.

// Text with one leading and one trailing quote character (" or ') removed, each only when
// present: the form in which engines report column and parameter names.
std::string StripOneQuote(std::string_view S);
// Splits a qualified name into its parts by the platform's delimited-text rules: parts end
// at Delimiter or at any character up to the blank; a part that starts with a double quote
// runs to its closing quote (doubled quotes inside stand for one); a delimiter at the very
// end adds an empty part.
std::vector<std::string> SplitQualifiedName(std::string_view Name, char Delimiter);

}  // namespace quarn
