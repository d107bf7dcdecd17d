// The Oracle driver: unixODBC, with a data source name or a whole connection string. Texts
// travel as UTF-16 (the wide calls), so that the driver manager converts nothing.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <algorithm>
#include <cstring>

#include "base/SystemUtilities.h"
#include "data/ZeosDrivers.h"

namespace quarn::zdriver {

namespace {

// Callers keep the result in a named local while ODBC reads it, because the pointer WidePtr makes
// points into that string.
std::u16string ToUtf16(std::string_view S) { return Utf8ToWideString(S); }

// The wide ODBC calls take non-const pointers even for text they only read, hence the const_cast.
// The reinterpretation holds only while SQLWCHAR is a two-byte unit like char16_t.
SQLWCHAR* WidePtr(const std::u16string& S) {
  return const_cast<SQLWCHAR*>(reinterpret_cast<const SQLWCHAR*>(S.c_str()));
}

// Chars counts UTF-16 units, not bytes and not code points. No terminator is needed, since the
// view carries its own length.
std::string FromUtf16(const SQLWCHAR* P, size_t Chars) {
  return WideStringToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(P), Chars));
}

// The states and Oracle's error numbers of a link lost or never made, of a server going
// away and of a session ended by the server.
bool IsLostConnectionError(std::string_view State, int32_t Native) {
  // The SQLSTATE is tried first, as drivers report it whatever the server. The native code then
  // catches server errors that arrive under a general state, so either match is enough.
  for (std::string_view lost : {"08S01", "08001", "08003", "08004", "08006", "08007", "HYT01"})
    if (State == lost) return true;
  switch (Native) {
    case 28:     // the session was killed
    case 1012:   // not logged on
    case 1033:   // start-up or shut-down in progress
    case 1034:   // not available
    case 1089:   // immediate shut-down in progress
    case 3113:   // end-of-file on the communication channel
    case 3114:   // not connected
    case 3135:   // the connection lost contact
    case 12537:  // the connection closed
    case 12541:  // no listener
    case 12570:  // packet reader failure
    case 12571:  // packet writer failure
      return true;
    default: return false;
  }
}

// The diagnostics of a handle as one message (the first record's state and native code).
EZSQLException ODBCError(SQLSMALLINT HandleType, SQLHANDLE Handle, const char* What) {
  // ODBC keeps a list of records per handle, numbered from 1, and SQLGetDiagRecW is asked for them
  // until it has no more. At most 19 are joined, one per line. The handle must still be allocated,
  // and no other ODBC call may use it between the failure and this one, since a new call clears
  // the records.
  std::string message;
  std::string state;
  int32_t native = 0;
  for (SQLSMALLINT i = 1; i < 20; ++i) {
    // A state is five characters, with a sixth place for the terminator.
    SQLWCHAR st[6] = {};
    SQLINTEGER nat = 0;
    SQLWCHAR text[1024];
    SQLSMALLINT len = 0;
    const SQLRETURN rc = SQLGetDiagRecW(HandleType, Handle, i, st, &nat, text, 1024, &len);
    if (!SQL_SUCCEEDED(rc)) break;
    if (i == 1) {
      state = FromUtf16(st, 5);
      native = nat;
    }
    if (!message.empty()) message += "\n";
    // The length reported is that of the whole message, which may exceed the buffer. The clamp
    // keeps the read inside the 1023 units that fit before the terminator: a message of 3000 units
    // yields its first 1023.
    message += FromUtf16(text, static_cast<size_t>(std::clamp<SQLSMALLINT>(len, 0, 1023)));
  }
  // The caller's own words serve only when the handle gave no diagnostics at all.
  if (message.empty()) message = What;
  EZSQLException e(message, native, state);
  // HYT00/HYT01: the call or the connection timed out: the link is no longer trusted.
  e.TimedOut = state == "HYT00" || state == "HYT01";
  e.ConnectionLost = IsLostConnectionError(state, native) || e.TimedOut;
  return e;
}

[[noreturn]] void RaiseODBC(SQLSMALLINT HandleType, SQLHANDLE Handle, const char* What) {
  throw ODBCError(HandleType, Handle, What);
}

// SQL_NO_DATA is an outcome rather than an error, so it passes here as it does in
// TZODBCConnection::Check.
inline void CheckODBC(SQLRETURN Rc, SQLSMALLINT HandleType, SQLHANDLE Handle, const char* What) {
  if (!SQL_SUCCEEDED(Rc) && Rc != SQL_NO_DATA) RaiseODBC(HandleType, Handle, What);
}

// ---------------------------------------------------------------------------------------
// Handles. Each is freed by its deleter: a statement, a connection (disconnected first)
// and the environment, which lives as long as the last connection made in it.

template <SQLSMALLINT HandleType>
struct TODBCFree {
  void operator()(SQLHANDLE H) const {
    if constexpr (HandleType == SQL_HANDLE_DBC) SQLDisconnect(H);  // fails harmlessly when not connected
    SQLFreeHandle(HandleType, H);
  }
};
using TODBCStatementHandle = std::unique_ptr<void, TODBCFree<SQL_HANDLE_STMT>>;
using TODBCConnectionHandle = std::unique_ptr<void, TODBCFree<SQL_HANDLE_DBC>>;
using TODBCEnvironment = std::shared_ptr<void>;

TODBCEnvironment ODBCEnvironment() {
  // The environment is made on first use and shared by the connections. If the lambda throws, the
  // static stays uninitialised and the next call tries again. The static holds one reference and
  // each connected TZODBCConnection another, so the handle is freed when the last of them goes.
  static const TODBCEnvironment env = [] {
    SQLHENV e = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &e)))
      throw EZSQLException("The ODBC environment cannot be created");
    // Owned before anything else is done with it. The deleter is named here because
    // shared_ptr<void> does not carry it in its type.
    TODBCEnvironment owned(e, TODBCFree<SQL_HANDLE_ENV>());
    // The version must be declared before a connection is allocated in the environment; the driver
    // manager refuses the allocation otherwise. The number travels in the pointer argument itself,
    // as with the other integer attributes below.
    SQLSetEnvAttr(e, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    return owned;
  }();
  return env;
}

// A new statement handle of a connection; its calls wait for the server at most
// ATimeoutSeconds (0: without end).
TODBCStatementHandle AllocStatement(SQLHDBC Dbc, int32_t ATimeoutSeconds) {
  // When the allocation fails there is no statement to ask, so the diagnostics are read from the
  // connection handle.
  SQLHSTMT st = SQL_NULL_HSTMT;
  CheckODBC(SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &st), SQL_HANDLE_DBC, Dbc, "A statement cannot be allocated");
  if (ATimeoutSeconds > 0)
    SQLSetStmtAttr(st, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(ATimeoutSeconds)), 0);
  return TODBCStatementHandle(st);
}

// A value of an ODBC connection string, between braces (a closing brace doubled).
std::string ODBCValue(std::string_view V) {
  // Braces let a value hold semicolons and equals signs without ending early. For example a}b;c
  // becomes {a}}b;c}.
  std::string r = "{";
  for (char c : V) {
    r += c;
    if (c == '}') r += '}';
  }
  return r + "}";
}

// Maps a described SQL type to the field type that later decides, in ColumnValue, which C type the
// column is fetched as. Precision is set for decimals only and is 0 for the rest. An unlisted type
// becomes ftString and is read as text.
TFieldType ODBCFieldType(SQLSMALLINT Type, SQLULEN Size, SQLSMALLINT Digits, bool IsUnsigned, int32_t& Precision) {
  Precision = 0;
  switch (Type) {
    case SQL_BIT: return ftBoolean;
    case SQL_TINYINT:
    case SQL_SMALLINT: return ftSmallint;
    // An unsigned 32-bit value can reach 4294967295, beyond a signed 32-bit integer, so it takes
    // the wider type.
    case SQL_INTEGER: return IsUnsigned ? ftLargeint : ftInteger;
    case SQL_BIGINT: return ftLargeint;
    case SQL_REAL:
    case SQL_FLOAT:
    case SQL_DOUBLE: return ftFloat;
    case SQL_DECIMAL:
    case SQL_NUMERIC:
      Precision = static_cast<int32_t>(Size);
      // Both limits must hold for ftBCD: DECIMAL(10,2) gives ftBCD, while DECIMAL(20,2) fails on
      // size and DECIMAL(12,6) on scale, and both give ftFMTBcd.
      return Digits <= 4 && Size <= 18 ? ftBCD : ftFMTBcd;
    case SQL_TYPE_DATE: return ftDate;
    case SQL_TYPE_TIME: return ftTime;
    case SQL_TYPE_TIMESTAMP:
    case SQL_DATETIME: return ftDateTime;
    case SQL_LONGVARCHAR:
    case SQL_WLONGVARCHAR: return ftMemo;
    case SQL_BINARY:
    case SQL_VARBINARY: return ftVarBytes;
    case SQL_LONGVARBINARY: return ftBlob;
    case SQL_GUID: return ftGuid;
    default: return ftString;
  }
}

// Storage for one bound parameter. SQLBindParameter records addresses and SQLExecute reads through
// them later, so the value and its indicator must stay in place between the two calls. BindParam
// fills just the members its value needs.
struct TODBCParam {
  std::u16string Wide;
  std::string Bytes;
  int64_t Integer = 0;
  double Float = 0;
  SQL_TIMESTAMP_STRUCT Stamp{};
  SQLLEN Indicator = 0;
};

class TZODBCConnection;

// A prepared statement with its parameters and cursor. It keeps a reference to its connection,
// which must outlive it, and reports its errors through that connection so that a lost link is
// noted there.
class TZODBCStatement : public TZStatement {
 public:
  TZODBCStatement(TZODBCConnection& AConnection, const TZParsedSQL& SQL);
  void Describe(std::vector<TFieldDef>& Columns) override { ReadColumns(Columns); }
  void Execute(const std::vector<const TParam*>& Values) override;
  const std::vector<TFieldDef>& ResultColumns() const override { return FResultColumns; }
  bool Fetch(TDBValue* Row) override;
  int64_t RowsAffected() const override { return FRowsAffected; }
  void CloseCursor() override {
    // SQL_CLOSE drops the cursor and its pending rows but keeps the prepared text, so the
    // statement can be executed again. Closing one that returned no rows is allowed and does
    // nothing.
    if (FOpen) SQLFreeStmt(FStmt.get(), SQL_CLOSE);
    FOpen = false;
  }

 private:
  void Check(SQLRETURN Rc, const char* What);
  void ReadColumns(std::vector<TFieldDef>& Columns);
  SQLRETURN BindParam(size_t Index, const TParam* Value);
  TDBValue ColumnValue(SQLUSMALLINT Column, TFieldType Kind);
  // The whole of a long text or binary column, in pieces.
  bool GetLongData(SQLUSMALLINT Column, SQLSMALLINT CType, std::string& Out);

  TZODBCConnection& FConnection;
  TODBCStatementHandle FStmt;
  size_t FParamCount = 0;
  std::vector<TODBCParam> FParams;
  std::vector<TFieldDef> FResultColumns;
  // Set after a successful execution even when there are no columns; Fetch tests the columns as
  // well.
  bool FOpen = false;
  // -1 means that no count is known, as before the first execution or after a query.
  int64_t FRowsAffected = -1;
};

// Owns the connection handle and the transaction flag. ODBC has no call that starts a transaction:
// it works by turning automatic commits off and on, so the flag here is what tells whether one is
// open.
class TZODBCConnection : public TZConnection {
 public:
  void Connect() override;
  void Disconnect() override {
    FDbc.reset();
    FInTransaction = false;
  }
  // Tells only that a handle is held, not that the server still answers; Ping asks that.
  bool Connected() const override { return FDbc != nullptr; }
  bool Ping() override;
  // The connection's own bound of a wait (a statement keeps the call bound it was made with).
  void SetWaitSeconds(int32_t ASeconds) override {
    // Zero or less leaves the present bound as it is rather than removing it.
    if (FDbc && ASeconds > 0)
      SQLSetConnectAttr(FDbc.get(), SQL_ATTR_CONNECTION_TIMEOUT,
                        reinterpret_cast<SQLPOINTER>(static_cast<SQLLEN>(ASeconds)), 0);
  }
  void SetTransactIsolation(TZTransactIsolationLevel Level) override;
  void StartTransaction() override;
  void Commit() override {
    // A commit without a transaction is a caller's error, whereas Rollback is then a no-op and can
    // be called from clean-up code without asking first.
    if (!FInTransaction) RaiseNoTransaction();
    EndTransaction(SQL_COMMIT);
  }
  void Rollback() override {
    if (FInTransaction) EndTransaction(SQL_ROLLBACK);
  }
  bool InTransaction() override { return FInTransaction; }
  // Doubles the apostrophes and adds none around the text: O'Brien becomes O''Brien, and the
  // caller supplies the enclosing quotes.
  std::string EscapeString(std::string_view S) override { return ReplaceString(std::string(S), "'", "''"); }
  TZSQLDialect Dialect() const override { return sdStandard; }
  std::unique_ptr<TZStatement> CreateStatement(const TZParsedSQL& SQL) override {
    return std::make_unique<TZODBCStatement>(*this, SQL);
  }
  void ExecuteDirect(const std::string& SQL) override;

  // Raises when there is no connection, so callers that need a live handle go through here instead
  // of FDbc.get().
  SQLHDBC Dbc() const {
    if (!FDbc) RaiseNotConnected();
    return FDbc.get();
  }
  // Raises the diagnostics of a handle of this connection unless Rc succeeded; a lost link
  // breaks the connection, and with AChangeOnItsWay (a commit) leaves the outcome unknown.
  void Check(SQLRETURN Rc, SQLSMALLINT HandleType, SQLHANDLE Handle, const char* What, bool AChangeOnItsWay = false) {
    if (SQL_SUCCEEDED(Rc) || Rc == SQL_NO_DATA) return;
    EZSQLException e = ODBCError(HandleType, Handle, What);
    if (e.ConnectionLost) {
      e.OutcomeUnknown = AChangeOnItsWay;
      // The server's transaction went with its session, so a later Rollback must not try to end
      // it. A timeout takes this path too, since ODBCError counts it as a lost connection.
      FInTransaction = false;
    }
    NoteError(e);
    throw e;
  }

 private:
  // For integer attributes only: the value is passed in place of a pointer. Dbc() raises first
  // when there is no connection.
  void SetAttribute(SQLINTEGER Attribute, SQLULEN Value, const char* What) {
    Check(SQLSetConnectAttr(Dbc(), Attribute, reinterpret_cast<SQLPOINTER>(Value), 0), SQL_HANDLE_DBC, FDbc.get(),
          What);
  }
  void EndTransaction(SQLSMALLINT Kind);

  // Declared first, so that it is released after the connection made in it.
  TODBCEnvironment FEnvironment;
  TODBCConnectionHandle FDbc;
  bool FInTransaction = false;
};

void TZODBCConnection::Connect() {
  // A second call on an open connection changes nothing; settings altered since then take effect
  // only after Disconnect.
  if (FDbc) return;
  if (!FEnvironment) FEnvironment = ODBCEnvironment();
  SQLHDBC allocated = SQL_NULL_HDBC;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, FEnvironment.get(), &allocated)))
    throw EZSQLException("An ODBC connection cannot be allocated");
  // The handle stays in this local until the log-in succeeds. A failure below frees it and leaves
  // the object unconnected.
  TODBCConnectionHandle dbc(allocated);
  // The log-in waits at most what is left of its caller's call (ZeosConnectSeconds), a call
  // for the server at most the call bound, or what is left of it (where the driver keeps one).
  const int32_t wait = BeginWait();
  const int32_t login = ZeosConnectSeconds(wait);
  // This attribute has an effect only when set before the log-in.
  SQLSetConnectAttr(allocated, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<SQLLEN>(login)), 0);
  if (wait > 0)
    SQLSetConnectAttr(allocated, SQL_ATTR_CONNECTION_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<SQLLEN>(wait)),
                      0);
  // DatabaseName: a data source name, or a connection string when it holds "=".
  std::string cs = Database.find('=') != std::string::npos ? Database : "DSN=" + ODBCValue(Database);
  if (!cs.empty() && cs.back() != ';') cs += ';';
  if (!User.empty()) cs += "UID=" + ODBCValue(User) + ";";
  if (!Password.empty()) cs += "PWD=" + ODBCValue(Password) + ";";
  const std::u16string wide = ToUtf16(cs);
  const SQLRETURN rc =
      SQLDriverConnectW(allocated, nullptr, WidePtr(wide), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
  if (!SQL_SUCCEEDED(rc)) RaiseODBC(SQL_HANDLE_DBC, allocated, "Cannot connect through ODBC");
  // The handle must be in place before the isolation level is set below, because SetAttribute
  // reaches it through Dbc().
  FDbc = std::move(dbc);
  FBroken = false;  // a new session
  try {
    if (FIsolation != tiNone) SetTransactIsolation(FIsolation);
  } catch (...) {
    // A session that could not take the requested isolation level is dropped, so that nobody works
    // at another level unawares.
    Disconnect();
    throw;
  }
  Answered();
}

bool TZODBCConnection::Ping() {
  if (!FDbc) return false;
  // The attribute answers from what the driver already knows, so it can settle the matter cheaply
  // when the link is known to be dead. A negative or failed answer proves nothing, and a real
  // query follows.
  SQLUINTEGER dead = SQL_CD_FALSE;
  if (SQL_SUCCEEDED(SQLGetConnectAttr(FDbc.get(), SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) && dead == SQL_CD_TRUE)
    return false;
  try {
    // A trip to the server. An error of any kind counts as no answer, and a lost link has by then
    // been recorded by Check.
    ExecuteDirect("SELECT 1 FROM DUAL");
    return true;
  } catch (...) {
    return false;
  }
}

void TZODBCConnection::SetTransactIsolation(TZTransactIsolationLevel Level) {
  SQLULEN level = SQL_TXN_READ_COMMITTED;
  switch (Level) {
    // Leaves both the session's level and the remembered one untouched.
    case tiNone: return;
    case tiReadUncommitted: level = SQL_TXN_READ_UNCOMMITTED; break;
    case tiReadCommitted: level = SQL_TXN_READ_COMMITTED; break;
    case tiRepeatableRead: level = SQL_TXN_REPEATABLE_READ; break;
    case tiSerializable: level = SQL_TXN_SERIALIZABLE; break;
  }
  SetAttribute(SQL_ATTR_TXN_ISOLATION, level, "The isolation level cannot be set");
  // Remembered only once the driver has accepted it; Connect applies it again to each new session.
  FIsolation = Level;
}

void TZODBCConnection::StartTransaction() {
  if (FInTransaction) RaiseTransactionActive();
  SetAttribute(SQL_ATTR_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF, "A transaction cannot be started");
  // Set after the attribute call, so a failed start leaves no transaction marked as open.
  FInTransaction = true;
}

void TZODBCConnection::EndTransaction(SQLSMALLINT Kind) {
  // Cleared before anything can raise, so InTransaction() is false whatever the outcome and a
  // following Rollback does nothing.
  FInTransaction = false;
  const SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, Dbc(), Kind);
  const SQLRETURN back =
      SQLSetConnectAttr(FDbc.get(), SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
  Check(rc, SQL_HANDLE_DBC, FDbc.get(), "The transaction cannot be ended", Kind == SQL_COMMIT);
  Check(back, SQL_HANDLE_DBC, FDbc.get(), "Automatic commits cannot be restored");
}

void TZODBCConnection::ExecuteDirect(const std::string& SQL) {
  // A statement handle for this one call, freed on return or on an exception. Any rows it produced
  // are discarded with it.
  const TODBCStatementHandle st = AllocStatement(Dbc(), FCallBound);
  const std::u16string wide = ToUtf16(SQL);
  Check(SQLExecDirectW(st.get(), WidePtr(wide), SQL_NTS), SQL_HANDLE_STMT, st.get(), "The statement failed");
}

TZODBCStatement::TZODBCStatement(TZODBCConnection& AConnection, const TZParsedSQL& SQL)
    : FConnection(AConnection), FStmt(AllocStatement(AConnection.Dbc(), AConnection.CallBound())) {
  // The named parameters become question marks, which ODBC knows by position only. SQL.Names gives
  // their count, and Execute expects its values in the same order.
  const std::u16string wide = ToUtf16(SQL.Joined("?"));
  Check(SQLPrepareW(FStmt.get(), WidePtr(wide), static_cast<SQLINTEGER>(wide.size())), "The statement cannot be prepared");
  FParamCount = SQL.Names.size();
}

void TZODBCStatement::Check(SQLRETURN Rc, const char* What) {
  FConnection.Check(Rc, SQL_HANDLE_STMT, FStmt.get(), What);
}

// Works on a prepared statement as well as an executed one, so Describe can call it without
// running anything. A statement without a result has zero columns and leaves the list empty.
void TZODBCStatement::ReadColumns(std::vector<TFieldDef>& Columns) {
  Columns.clear();
  SQLHSTMT stmt = FStmt.get();
  SQLSMALLINT n = 0;
  Check(SQLNumResultCols(stmt, &n), "The result cannot be described");
  for (SQLUSMALLINT i = 1; i <= static_cast<SQLUSMALLINT>(n); ++i) {
    SQLWCHAR name[256];
    SQLSMALLINT nameLen = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    Check(SQLDescribeColW(stmt, i, name, 256, &nameLen, &type, &size, &digits, &nullable),
          "The result cannot be described");
    // Preset because the results of the two calls below are not checked: a driver that does not
    // know an attribute leaves the column signed and not automatic.
    SQLLEN isUnsigned = SQL_FALSE, autoIncrement = SQL_FALSE;
    SQLColAttributeW(stmt, i, SQL_DESC_UNSIGNED, nullptr, 0, nullptr, &isUnsigned);
    SQLColAttributeW(stmt, i, SQL_DESC_AUTO_UNIQUE_VALUE, nullptr, 0, nullptr, &autoIncrement);
    TFieldDef d;
    // As with messages, the length may be that of a longer name than fits, so at most 255 units
    // are taken.
    d.Name = FromUtf16(name, static_cast<size_t>(std::clamp<SQLSMALLINT>(nameLen, 0, 255)));
    d.DataType = ODBCFieldType(type, size, digits, isUnsigned == SQL_TRUE, d.Precision);
    d.Scale = digits;
    // Long columns may report sizes beyond 32 bits: 4294967295 becomes 2147483647.
    d.Size = static_cast<int32_t>(std::min<SQLULEN>(size, INT32_MAX));
    // A column whose nullability the driver does not know counts as not required.
    d.Required = nullable == SQL_NO_NULLS;
    d.AutoIncrement = autoIncrement == SQL_TRUE;
    Columns.push_back(std::move(d));
  }
}

// Copies the value into its slot of FParams and binds the slot's address, never the caller's,
// choosing the SQL type from the alternative the value holds. Index counts from 0, ODBC's
// parameters from 1.
SQLRETURN TZODBCStatement::BindParam(size_t Index, const TParam* V) {
  SQLHSTMT stmt = FStmt.get();
  TODBCParam& p = FParams[Index];
  const SQLUSMALLINT no = static_cast<SQLUSMALLINT>(Index + 1);
  if (!V || V->IsNull()) {
    // The indicator alone carries the null, so no data buffer is given; the VARCHAR type and size
    // 1 merely complete the call.
    p.Indicator = SQL_NULL_DATA;
    return SQLBindParameter(stmt, no, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 1, 0, nullptr, 0, &p.Indicator);
  }
  if (const bool* b = std::get_if<bool>(&V->Value)) {
    p.Integer = *b ? 1 : 0;
    return SQLBindParameter(stmt, no, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_INTEGER, 0, 0, &p.Integer, 0, nullptr);
  }
  if (const int64_t* x = std::get_if<int64_t>(&V->Value)) {
    p.Integer = *x;
    return SQLBindParameter(stmt, no, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &p.Integer, 0, nullptr);
  }
  if (const double* x = std::get_if<double>(&V->Value)) {
    p.Float = *x;
    return SQLBindParameter(stmt, no, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, &p.Float, 0, nullptr);
  }
  if (const TCurrency* x = std::get_if<TCurrency>(&V->Value)) {
    // Sent as decimal text, which keeps the four decimals exact where a double could round them.
    p.Bytes = CurrencyToText(*x);
    p.Indicator = static_cast<SQLLEN>(p.Bytes.size());
    return SQLBindParameter(stmt, no, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_DECIMAL, 19, 4, p.Bytes.data(), p.Indicator,
                            &p.Indicator);
  }
  if (const TDBDateTime* x = std::get_if<TDBDateTime>(&V->Value)) {
    const TSplitDateTime t = SplitDateTime(x->Value);
    p.Stamp.year = static_cast<SQLSMALLINT>(t.Year);
    p.Stamp.month = static_cast<SQLUSMALLINT>(t.Month);
    p.Stamp.day = static_cast<SQLUSMALLINT>(t.Day);
    p.Stamp.hour = static_cast<SQLUSMALLINT>(t.Hour);
    p.Stamp.minute = static_cast<SQLUSMALLINT>(t.Minute);
    p.Stamp.second = static_cast<SQLUSMALLINT>(t.Second);
    // The fraction is in nanoseconds: 250 ms become 250000000.
    p.Stamp.fraction = static_cast<SQLUINTEGER>(t.Millisecond) * 1000000u;
    // 23 is the length of yyyy-mm-dd hh:mm:ss.fff, and 3 its count of decimals.
    return SQLBindParameter(stmt, no, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 23, 3, &p.Stamp,
                            sizeof p.Stamp, nullptr);
  }
  // The one alternative left. std::get throws std::bad_variant_access if a kind not handled above
  // is ever added to the variant.
  const std::string& s = std::get<std::string>(V->Value);
  if (IsBytesKind(V->DataType)) {
    p.Bytes = s;
    p.Indicator = static_cast<SQLLEN>(p.Bytes.size());
    // The column size is at least 1, since drivers may refuse a size of 0; the indicator still
    // gives the true length, 0 for an empty value.
    return SQLBindParameter(stmt, no, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_LONGVARBINARY,
                            std::max<SQLULEN>(p.Bytes.size(), 1), 0, p.Bytes.data(), p.Indicator, &p.Indicator);
  }
  p.Wide = ToUtf16(s);
  // The indicator counts bytes but the column size below counts characters: abc gives 6 and 3.
  p.Indicator = static_cast<SQLLEN>(p.Wide.size() * sizeof(char16_t));
  // Over 4000 UTF-16 units the text is bound as a long type; exactly 4000 is still an ordinary
  // string.
  const SQLSMALLINT sqlType = p.Wide.size() > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR;
  return SQLBindParameter(stmt, no, SQL_PARAM_INPUT, SQL_C_WCHAR, sqlType, std::max<SQLULEN>(p.Wide.size(), 1), 0,
                          p.Wide.data(), p.Indicator, &p.Indicator);
}

void TZODBCStatement::Execute(const std::vector<const TParam*>& Values) {
  // An open cursor must be closed first, or SQLExecute fails with an invalid cursor state.
  CloseCursor();
  CheckValueCount(Values.size(), FParamCount);
  // The driver still holds addresses into the old FParams, so the bindings are dropped before the
  // vector is refilled. After that its size must not change until SQLExecute has run, or the new
  // addresses would dangle.
  SQLFreeStmt(FStmt.get(), SQL_RESET_PARAMS);
  FParams.assign(FParamCount, TODBCParam());
  for (size_t i = 0; i < FParamCount; ++i) Check(BindParam(i, Values[i]), "A parameter cannot be bound");
  // An update or delete that touches no row may return SQL_NO_DATA, which Check lets through.
  Check(SQLExecute(FStmt.get()), "The statement failed");
  // Set before the columns are read, so that if reading them raises, the next CloseCursor still
  // closes the cursor.
  FOpen = true;
  ReadColumns(FResultColumns);
  // A count is taken only for statements without a result; for a query it stays -1, as drivers
  // need not know the number of rows in advance.
  SQLLEN count = -1;
  if (FResultColumns.empty() && SQL_SUCCEEDED(SQLRowCount(FStmt.get(), &count)))
    FRowsAffected = count;
  else
    FRowsAffected = -1;
}

// Calls SQLGetData on the same column repeatedly, each call continuing where the last one stopped.
// Returns false for null, while an empty value gives true with an empty Out.
bool TZODBCStatement::GetLongData(SQLUSMALLINT Column, SQLSMALLINT CType, std::string& Out) {
  Out.clear();
  const bool wide = CType == SQL_C_WCHAR;
  std::u16string text;
  char buffer[8192];
  for (;;) {
    SQLLEN indicator = 0;
    const SQLRETURN rc = SQLGetData(FStmt.get(), Column, CType, buffer, sizeof buffer, &indicator);
    if (rc == SQL_NO_DATA) break;
    Check(rc, "A column cannot be read");
    if (indicator == SQL_NULL_DATA) return false;
    size_t got;
    // The indicator tells what was left before this call, not what was copied. A text of 5000
    // units (10000 bytes) fills the buffer first, giving 8190 bytes or 4095 units beside the
    // terminator; the second call reports 1810 bytes, the remaining 905 units. Binary data has no
    // terminator and uses all 8192.
    if (rc == SQL_SUCCESS_WITH_INFO && (indicator == SQL_NO_TOTAL || indicator >= static_cast<SQLLEN>(sizeof buffer)))
      got = sizeof buffer - (wide ? sizeof(char16_t) : 0);  // a full buffer (text ends with a terminator)
    else
      got = static_cast<size_t>(indicator);
    if (wide)
      text.append(reinterpret_cast<const char16_t*>(buffer), got / sizeof(char16_t));
    else
      Out.append(buffer, got);
    if (rc == SQL_SUCCESS) break;
  }
  // Converted in one go at the end, because a piece may end between the two halves of a surrogate
  // pair.
  if (wide) Out = WideStringToUtf8(text);
  return true;
}

// Reads one column of the current row in the C type that suits its field type and lets the driver
// convert. An empty TDBValue stands for null, so the indicator is tested before the value is used.
TDBValue TZODBCStatement::ColumnValue(SQLUSMALLINT Column, TFieldType Kind) {
  SQLHSTMT stmt = FStmt.get();
  SQLLEN indicator = 0;
  const char* const cannotRead = "A column cannot be read";
  if (IsIntegerFieldType(Kind) || Kind == ftBoolean) {
    // A 64-bit variable serves all the integer widths and the booleans, so unsigned 32-bit values
    // fit too.
    int64_t v = 0;
    Check(SQLGetData(stmt, Column, SQL_C_SBIGINT, &v, 0, &indicator), cannotRead);
    if (indicator == SQL_NULL_DATA) return {};
    if (Kind == ftBoolean) return v != 0;
    return v;
  }
  if (IsFloatFieldType(Kind)) {
    double v = 0;
    Check(SQLGetData(stmt, Column, SQL_C_DOUBLE, &v, 0, &indicator), cannotRead);
    return indicator == SQL_NULL_DATA ? TDBValue() : TDBValue(v);
  }
  if (Kind == ftBCD || Kind == ftFMTBcd) {
    // Decimals are fetched as text so that no digit is lost in a double; DecimalValue makes the
    // value that suits the kind.
    char text[128];
    Check(SQLGetData(stmt, Column, SQL_C_CHAR, text, sizeof text, &indicator), cannotRead);
    return indicator == SQL_NULL_DATA ? TDBValue() : DecimalValue(std::string_view(text, std::strlen(text)), Kind);
  }
  if (Kind == ftTime) {
    SQL_TIME_STRUCT t{};
    Check(SQLGetData(stmt, Column, SQL_C_TYPE_TIME, &t, sizeof t, &indicator), cannotRead);
    if (indicator == SQL_NULL_DATA) return {};
    return TDBDateTime{TimeOfDay(t.hour, t.minute, t.second, 0, false)};
  }
  if (IsDateTimeFieldType(Kind)) {
    SQL_TIMESTAMP_STRUCT ts{};
    Check(SQLGetData(stmt, Column, SQL_C_TYPE_TIMESTAMP, &ts, sizeof ts, &indicator), cannotRead);
    if (indicator == SQL_NULL_DATA) return {};
    // Nanoseconds divided by 1000 give microseconds: 250000000 becomes 250000.
    return TDBDateTime{
        DayAndTime(ts.year, ts.month, ts.day, ts.hour, ts.minute, ts.second, static_cast<long>(ts.fraction / 1000))};
  }
  const bool bytes = Kind == ftBlob || Kind == ftBytes || Kind == ftVarBytes;
  std::string s;
  if (!GetLongData(Column, bytes ? SQL_C_BINARY : SQL_C_WCHAR, s)) return {};
  return s;
}

// Row must have room for as many values as ResultColumns() holds. Without an open result, as after
// an update, the answer is simply false.
bool TZODBCStatement::Fetch(TDBValue* Row) {
  if (!FOpen || FResultColumns.empty()) return false;
  const SQLRETURN rc = SQLFetch(FStmt.get());
  if (rc == SQL_NO_DATA) return false;
  Check(rc, "A row cannot be read");
  // Columns are read from left to right and once each, since many drivers let SQLGetData move only
  // forward within a row.
  for (size_t i = 0; i < FResultColumns.size(); ++i)
    Row[i] = ColumnValue(static_cast<SQLUSMALLINT>(i + 1), FResultColumns[i].DataType);
  return true;
}

}  // namespace

std::unique_ptr<TZConnection> CreateODBCConnection() { return std::make_unique<TZODBCConnection>(); }

}  // namespace quarn::zdriver
