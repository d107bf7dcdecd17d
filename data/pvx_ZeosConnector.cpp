#include "data/pvx_ZeosConnector.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>

#include "base/SystemUtilities.h"

// Engine client libraries.
#include <mysql.h>
// db-lib and unixODBC both declare RETCODE (as different types) and BOOL (one as a macro):
// db-lib comes first, with its RETCODE renamed.
#define RETCODE DBLIB_RETCODE
#include <sybdb.h>
#undef RETCODE
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

namespace quarn {

// The drivers live in the second half of this file.
std::unique_ptr<TZConnection> CreateMySQLConnection();
std::unique_ptr<TZConnection> CreateODBCConnection();
std::unique_ptr<TZConnection> CreateDBLibConnection();

namespace {

bool IsNameStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' || c >= 0x80;
}

bool IsNameChar(unsigned char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '#'; }

bool IsPlainIdentifier(std::string_view S) {
  if (S.empty() || !IsNameStart(static_cast<unsigned char>(S[0])) || static_cast<unsigned char>(S[0]) >= 0x80)
    return false;
  for (char c : S) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x80 || !IsNameChar(u)) return false;
  }
  return true;
}

// The index just past a quoted run that starts at From (on the opening quote). With
// Backslash, a backslash escapes the next character; a doubled closing quote always
// stands for one. An unterminated run ends at the end of the text.
size_t SkipQuoted(std::string_view S, size_t From, char Close, bool Backslash) {
  size_t i = From + 1;
  while (i < S.size()) {
    const char c = S[i];
    if (Backslash && c == '\\') {
      i += 2;
      continue;
    }
    if (c == Close) {
      if (i + 1 < S.size() && S[i + 1] == Close) {
        i += 2;
        continue;
      }
      return i + 1;
    }
    ++i;
  }
  return S.size();
}

// The text of a quoted name (from its opening quote) without its quotes, doubled quotes
// undone.
std::string UnquoteName(std::string_view Quoted, char Close) {
  std::string r;
  size_t i = 1;
  while (i < Quoted.size()) {
    if (Quoted[i] == Close) {
      if (i + 1 < Quoted.size() && Quoted[i + 1] == Close) {
        r += Close;
        i += 2;
        continue;
      }
      break;
    }
    r += Quoted[i++];
  }
  return r;
}

std::string TwoDigits(int v) {
  char b[3] = {static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10), 0};
  return b;
}

std::string Digits(int v, int n) {
  std::string s = std::to_string(v);
  if (static_cast<int>(s.size()) < n) s.insert(0, static_cast<size_t>(n) - s.size(), '0');
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// SQL text.

std::string TZParsedSQL::Joined(std::string_view Marker) const {
  size_t size = Names.size() * Marker.size();
  for (const std::string& p : Pieces) size += p.size();
  std::string r;
  r.reserve(size);
  for (size_t i = 0; i < Pieces.size(); ++i) {
    if (i > 0) r += Marker;
    r += Pieces[i];
  }
  return r;
}

TZParsedSQL ParseZeosSQL(std::string_view SQL, TZSQLDialect Dialect) {
  TZParsedSQL r;
  const bool mysql = Dialect == sdMySQL;
  const size_t n = SQL.size();
  size_t copied = 0;  // SQL[copied, i) is still to be appended to the current piece
  int markers = 0;
  auto flush = [&](size_t upTo) {
    r.Pieces.back().append(SQL.substr(copied, upTo - copied));
    copied = upTo;
  };
  auto addMarker = [&](size_t at, size_t end, std::string name) {
    flush(at);
    r.Names.push_back(std::move(name));
    r.Pieces.emplace_back();
    copied = end;
  };
  size_t i = 0;
  while (i < n) {
    const char c = SQL[i];
    if (c == '\'') {
      i = SkipQuoted(SQL, i, '\'', mysql);
    } else if (c == '"') {
      i = SkipQuoted(SQL, i, '"', mysql);
    } else if (c == '`' && mysql) {
      i = SkipQuoted(SQL, i, '`', false);
    } else if (c == '[' && Dialect == sdMSSQL) {
      i = SkipQuoted(SQL, i, ']', false);
    } else if (c == '-' && i + 1 < n && SQL[i + 1] == '-' &&
               (!mysql || i + 2 >= n || static_cast<unsigned char>(SQL[i + 2]) <= ' ')) {
      while (i < n && SQL[i] != '\n') ++i;
    } else if (c == '#' && mysql) {
      while (i < n && SQL[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && SQL[i + 1] == '*') {
      const size_t end = SQL.find("*/", i + 2);
      i = end == std::string_view::npos ? n : end + 2;
    } else if (c == '?') {
      ++markers;
      addMarker(i, i + 1, std::to_string(markers));
      ++i;
    } else if (c == ':' && i + 1 < n) {
      const char d = SQL[i + 1];
      if (d == ':') {
        i += 2;  // a cast ("::"), not a marker
      } else if (IsNameChar(static_cast<unsigned char>(d))) {
        size_t end = i + 1;
        while (end < n && IsNameChar(static_cast<unsigned char>(SQL[end]))) ++end;
        ++markers;
        addMarker(i, end, std::string(SQL.substr(i + 1, end - i - 1)));
        i = end;
      } else if (d == '"' || (d == '`' && mysql) || (d == '[' && Dialect == sdMSSQL)) {
        const char close = d == '[' ? ']' : d;
        const size_t end = SkipQuoted(SQL, i + 1, close, false);
        ++markers;
        addMarker(i, end, UnquoteName(SQL.substr(i + 1, end - i - 1), close));
        i = end;
      } else {
        ++i;
      }
    } else {
      ++i;
    }
  }
  flush(n);
  return r;
}

std::string QuoteZeosIdentifier(std::string_view Name, TZSQLDialect Dialect) {
  const char open = Dialect == sdMySQL ? '`' : (Dialect == sdMSSQL ? '[' : '"');
  const char close = Dialect == sdMySQL ? '`' : (Dialect == sdMSSQL ? ']' : '"');
  std::string r;
  size_t i = 0;
  while (i <= Name.size()) {
    // One part: a quoted run (kept as it is when it is already this dialect's quoting)
    // or the text up to the next point.
    size_t end = i;
    while (end < Name.size() && Name[end] != '.') {
      const char c = Name[end];
      if (c == '"' || c == '`' || c == '[') {
        end = SkipQuoted(Name, end, c == '[' ? ']' : c, false);
      } else {
        ++end;
      }
    }
    const std::string_view part = Name.substr(i, end - i);
    if (!r.empty() || i > 0) r += '.';
    if (part.size() >= 2 && part.front() == open && part.back() == close) {
      r += part;
    } else if (IsPlainIdentifier(part)) {
      r += part;
    } else {
      std::string inner(part);
      if (inner.size() >= 2 && (inner.front() == '"' || inner.front() == '`' || inner.front() == '[')) {
        const char q = inner.front() == '[' ? ']' : inner.front();
        inner = UnquoteName(inner, q);
      }
      r += open;
      for (char c : inner) {
        r += c;
        if (c == close) r += close;
      }
      r += close;
    }
    i = end + 1;
  }
  return r;
}

std::string MSSQLLiteral(const TDBValue& V, TFieldType Kind) {
  struct Visitor {
    TFieldType Kind;
    std::string operator()(std::monostate) const { return "NULL"; }
    std::string operator()(bool b) const { return b ? "1" : "0"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const {
      if (!std::isfinite(d)) throw EZSQLException("A floating-point parameter is not a finite number");
      char buf[64];
      const auto res = std::to_chars(buf, buf + sizeof buf, d);
      std::string s(buf, res.ptr);
      // A number without point or exponent would be read as an integer or a decimal.
      if (s.find_first_of(".eE") == std::string::npos) s += "E0";
      return s;
    }
    std::string operator()(TCurrency c) const { return CurrencyToText(c); }
    std::string operator()(TDBDateTime dt) const {
      int y, m, d, h, n, s, ms;
      DecodeDateTime(dt.Value, y, m, d, h, n, s, ms);
      const std::string time = TwoDigits(h) + ":" + TwoDigits(n) + ":" + TwoDigits(s) + "." + Digits(ms, 3);
      if (Kind == ftDate) return "'" + Digits(y, 4) + TwoDigits(m) + TwoDigits(d) + "'";
      if (Kind == ftTime) return "'" + time + "'";
      return "'" + Digits(y, 4) + "-" + TwoDigits(m) + "-" + TwoDigits(d) + "T" + time + "'";
    }
    std::string operator()(const std::string& s) const {
      if (Kind == ftBlob || Kind == ftBytes || Kind == ftVarBytes || Kind == ftGraphic) {
        static const char* const hex = "0123456789ABCDEF";
        std::string r = "0x";
        r.reserve(2 + s.size() * 2);
        for (char ch : s) {
          const unsigned char u = static_cast<unsigned char>(ch);
          r += hex[u >> 4];
          r += hex[u & 15];
        }
        return r;
      }
      // Quotes are doubled; a NUL character (which would end the command text) is
      // written as NCHAR(0) between two literals.
      std::string r = "N'";
      r.reserve(s.size() + 3);
      for (char ch : s) {
        if (ch == '\'') {
          r += "''";
        } else if (ch == '\0') {
          r += "'+NCHAR(0)+N'";
        } else {
          r += ch;
        }
      }
      r += '\'';
      return r;
    }
  };
  return std::visit(Visitor{Kind}, V);
}

std::string MSSQLStatementText(const TZParsedSQL& SQL, const std::vector<const TParam*>& Values) {
  std::string text = SQL.Pieces[0];
  for (size_t i = 0; i < SQL.Names.size(); ++i) {
    const TParam* v = i < Values.size() ? Values[i] : nullptr;
    text += v ? MSSQLLiteral(v->Value, v->DataType) : "NULL";
    text += SQL.Pieces[i + 1];
  }
  return text;
}

std::unique_ptr<TZConnection> CreateZDriverConnection(const std::string& Protocol) {
  if (SameText(Protocol, "mysql")) return CreateMySQLConnection();
  if (SameText(Protocol, "oracle")) return CreateODBCConnection();
  if (SameText(Protocol, "mssql")) return CreateDBLibConnection();
  throw EZSQLException("Requested database driver was not found: " + Protocol);
}

// ---------------------------------------------------------------------------------------
// Datasets.

TZAbstractDataset::~TZAbstractDataset() {
  try {
    Close();
  } catch (...) {
  }
}

void TZAbstractDataset::SetSQL(const std::string& Value) {
  Close();
  FStatement.reset();
  FSQL = Value;
  FParsed = ParseZeosSQL(Value, Connection ? Connection->Dialect() : sdStandard);
  FParams.Rebuild(FParsed.Names);
}

void TZAbstractDataset::Prepare() {
  if (FStatement) return;
  if (!Connection || !Connection->Connected()) throw EZSQLException("Not connected to the database");
  FStatement = Connection->CreateStatement(FParsed);
}

std::vector<const TParam*> TZAbstractDataset::MarkerValues() const {
  std::vector<const TParam*> values;
  values.reserve(FParsed.Names.size());
  for (const std::string& name : FParsed.Names) values.push_back(FParams.FindParam(name));
  return values;
}

void TZAbstractDataset::InternalOpen(std::vector<TFieldDef>& Defs) {
  Prepare();
  FStatement->Execute(MarkerValues());
  FRowsAffected = FStatement->RowsAffected();
  Defs = FStatement->ResultColumns();
}

void TZAbstractDataset::InternalInitFieldDefs(std::vector<TFieldDef>& Defs) {
  Prepare();
  FStatement->Describe(Defs);
}

bool TZAbstractDataset::InternalFetch(TDBValue* Row) { return FStatement && FStatement->Fetch(Row); }

void TZAbstractDataset::InternalClose() {
  if (FStatement) FStatement->CloseCursor();
}

void TZAbstractDataset::ExecSQL() {
  Prepare();
  FStatement->Execute(MarkerValues());
  FRowsAffected = FStatement->RowsAffected();
  if (!Active()) FStatement->CloseCursor();
}

int64_t TZAbstractDataset::RunStatement(const std::string& SQLText, const std::vector<const TParam*>& Values,
                                        int64_t* InsertID) {
  // SQLText holds "?" markers only.
  std::unique_ptr<TZStatement> st = Connection->CreateStatement(ParseZeosSQL(SQLText, Connection->Dialect()));
  st->Execute(Values);
  const int64_t affected = st->RowsAffected();
  if (InsertID) *InsertID = st->LastInsertID();
  st->CloseCursor();
  return affected;
}

void TZTable::SetTableName(const std::string& Value) {
  Close();
  FStatement.reset();
  FTableName = Value;
  FSQL.clear();
  FParsed = TZParsedSQL();
  FParsed.Pieces[0] = "SELECT * FROM " + QuoteZeosIdentifier(Value, Connection ? Connection->Dialect() : sdStandard);
  FParams.Clear();
}

std::string TZTable::KeyCondition(const TDBValue* OldRow, std::vector<TParam>& Values) const {
  const std::vector<TFieldDef>& defs = FieldDefs();
  const TZSQLDialect dialect = Connection->Dialect();
  const bool hasKey = std::any_of(defs.begin(), defs.end(), [](const TFieldDef& d) { return d.IsKey; });
  std::string where;
  for (size_t i = 0; i < defs.size(); ++i) {
    const TFieldDef& d = defs[i];
    if (hasKey ? !d.IsKey : IsBlobFieldType(d.DataType)) continue;
    if (!where.empty()) where += " AND ";
    where += QuoteZeosIdentifier(d.Name, dialect);
    if (DBValueIsNull(OldRow[i])) {
      where += " IS NULL";
    } else {
      where += " = ?";
      Values.emplace_back(d.Name);
      Values.back().SetValue(OldRow[i]);
      Values.back().DataType = d.DataType;
    }
  }
  if (where.empty()) throw EDatabaseError("The table " + FTableName + " has no column that can identify a row");
  return where;
}

void TZTable::InternalPost(const TDBValue* OldRow, TDBValue* NewRow) {
  const std::vector<TFieldDef>& defs = FieldDefs();
  const TZSQLDialect dialect = Connection->Dialect();
  const std::string table = QuoteZeosIdentifier(FTableName, dialect);
  std::vector<TParam> values;
  values.reserve(defs.size() * 2);
  std::string sql;
  auto addValue = [&](size_t i) {
    values.emplace_back(defs[i].Name);
    values.back().SetValue(NewRow[i]);
    if (!DBValueIsNull(NewRow[i])) values.back().DataType = defs[i].DataType;
  };
  if (!OldRow) {
    std::string columns, markers;
    for (size_t i = 0; i < defs.size(); ++i) {
      if (DBValueIsNull(NewRow[i])) continue;
      if (!columns.empty()) {
        columns += ", ";
        markers += ", ";
      }
      columns += QuoteZeosIdentifier(defs[i].Name, dialect);
      markers += "?";
      addValue(i);
    }
    if (columns.empty())
      sql = "INSERT INTO " + table + (dialect == sdMySQL ? " () VALUES ()" : " DEFAULT VALUES");
    else
      sql = "INSERT INTO " + table + " (" + columns + ") VALUES (" + markers + ")";
  } else {
    std::string sets;
    for (size_t i = 0; i < defs.size(); ++i) {
      if (OldRow[i] == NewRow[i]) continue;
      if (!sets.empty()) sets += ", ";
      sets += QuoteZeosIdentifier(defs[i].Name, dialect) + " = ?";
      addValue(i);
    }
    if (sets.empty()) return;
    sql = "UPDATE " + table + " SET " + sets + " WHERE " + KeyCondition(OldRow, values);
  }
  std::vector<const TParam*> bound;
  for (const TParam& p : values) bound.push_back(&p);
  int64_t insertID = 0;
  const int64_t affected = RunStatement(sql, bound, &insertID);
  if (OldRow && affected != 1)
    throw EDatabaseError("The row to update was changed or deleted by another user");
  if (!OldRow && insertID != 0)
    for (size_t i = 0; i < defs.size(); ++i)
      if (defs[i].AutoIncrement && DBValueIsNull(NewRow[i])) NewRow[i] = insertID;
}

void TZTable::InternalDelete(const TDBValue* OldRow) {
  std::vector<TParam> values;
  values.reserve(FieldDefs().size());
  const std::string sql = "DELETE FROM " + QuoteZeosIdentifier(FTableName, Connection->Dialect()) + " WHERE " +
                          KeyCondition(OldRow, values);
  std::vector<const TParam*> bound;
  for (const TParam& p : values) bound.push_back(&p);
  if (RunStatement(sql, bound, nullptr) != 1)
    throw EDatabaseError("The row to delete was changed or deleted by another user");
}

// ---------------------------------------------------------------------------------------
// Connections and the pool.

std::unique_ptr<TZConnection> CreateZeosConnection(const std::string& Protocol, const std::string& DatabaseLocation,
                                                   const std::string& UserID, const std::string& Password,
                                                   const std::string& DatabaseName) {
  std::unique_ptr<TZConnection> c = CreateZDriverConnection(Protocol);
  c->Protocol = Protocol;
  c->HostName = DatabaseLocation;
  c->User = UserID;
  c->Password = Password;
  c->Database = DatabaseName;
  c->Connect();
  c->SetTransactIsolation(tiReadCommitted);
  return c;
}

TZConnection* CreateZeosPooledConnection(const std::string& Protocol, const std::string& DatabaseLocation,
                                         const std::string& UserID, const std::string& Password,
                                         const std::string& DatabaseName) {
  return ConnectionPool().Acquire(Protocol, DatabaseLocation, UserID, Password, DatabaseName);
}

TZConnectionPoolOptions& PoolOptions() {
  static TZConnectionPoolOptions options;
  return options;
}

namespace {
TDateTime MonotonicDays() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration<double>(since).count() / 86400.0;
}
}  // namespace

TZConnectionPool::TZConnectionPool(const TZConnectionPoolOptions* AOptions, TZPoolClock AClock,
                                   TZConnectionFactory AFactory)
    : FOptions(AOptions), FClock(std::move(AClock)), FFactory(std::move(AFactory)) {}

TZConnectionPool::~TZConnectionPool() {
  std::lock_guard<std::mutex> lock(FCritSection);
  for (auto& e : FElements) {
    try {
      e->FConnection.reset();
    } catch (...) {
    }
  }
  FElements.clear();
}

const TZConnectionPoolOptions& TZConnectionPool::Options() const { return FOptions ? *FOptions : PoolOptions(); }

TDateTime TZConnectionPool::Now() const { return FClock ? FClock() : MonotonicDays(); }

int TZConnectionPool::Count() {
  std::lock_guard<std::mutex> lock(FCritSection);
  return static_cast<int>(FElements.size());
}

int TZConnectionPool::InUseCount() {
  std::lock_guard<std::mutex> lock(FCritSection);
  return static_cast<int>(std::count_if(FElements.begin(), FElements.end(), [](const auto& e) { return e->FInUse; }));
}

bool TZConnectionPool::WaitForCount(int32_t Milliseconds) {
  std::unique_lock<std::mutex> lock(FSemaphoreLock);
  if (!FSemaphoreSignal.wait_for(lock, std::chrono::milliseconds(std::max<int32_t>(Milliseconds, 0)),
                                 [&] { return FSemaphoreCount > 0; }))
    return false;
  --FSemaphoreCount;
  return true;
}

void TZConnectionPool::ReleaseCount() {
  {
    std::lock_guard<std::mutex> lock(FSemaphoreLock);
    if (FSemaphoreCount >= cMaxConnections) throw Exception(std::string(cPoolReturnMessage));
    ++FSemaphoreCount;
  }
  FSemaphoreSignal.notify_one();
}

void TZConnectionPool::DeleteElement(size_t Index) {
  std::unique_ptr<TZConnectionPoolElement> e = std::move(FElements[Index]);
  FElements.erase(FElements.begin() + static_cast<std::ptrdiff_t>(Index));
  try {
    e->FConnection.reset();
  } catch (...) {
    // Closing a broken connection may fail; it is gone either way.
  }
  ReleaseCount();
}

void TZConnectionPool::RemoveIdleConnections() {
  const TDateTime now = Now();
  const double idleMinutes = Options().FIdleTimeout;
  for (size_t i = FElements.size(); i-- > 0;) {
    const TZConnectionPoolElement& e = *FElements[i];
    if (!e.FInUse && (now - e.FLastUsed) * 1440.0 > idleMinutes) DeleteElement(i);
  }
}

TZConnection* TZConnectionPool::Acquire(const std::string& Protocol, const std::string& HostName,
                                        const std::string& UserID, const std::string& Password,
                                        const std::string& DatabaseName) {
  {
    std::lock_guard<std::mutex> lock(FCritSection);
    RemoveIdleConnections();
    for (size_t i = FElements.size(); i-- > 0;) {
      TZConnectionPoolElement& e = *FElements[i];
      if (e.FInUse) continue;
      TZConnection& c = *e.FConnection;
      if (c.Protocol != Protocol || c.HostName != HostName || c.User != UserID || c.Password != Password ||
          c.Database != DatabaseName)
        continue;
      e.FInUse = true;
      try {
        const int32_t pingInterval = Options().FPingInterval;
        const double idleMs = (Now() - e.FLastUsed) * 86400000.0;
        if (!c.Connected() || ((pingInterval == 0 || idleMs > pingInterval) && !c.Ping()))
          throw Exception(std::string(cPoolPingMessage));
        e.FLastUsed = Now();
        return &c;
      } catch (...) {
        // A connection whose server went away is dropped; the search goes on.
        DeleteElement(i);
      }
    }
  }
  if (!WaitForCount(Options().FWaitTimeout)) throw Exception(Format(cPoolTimeoutMessage, Count()));
  // The new connection is made outside the lock: logging in takes a round trip or more,
  // and other threads may lend and hand back meanwhile.
  std::unique_ptr<TZConnection> made;
  try {
    made = FFactory ? FFactory(Protocol, HostName, UserID, Password, DatabaseName)
                    : CreateZeosConnection(Protocol, HostName, UserID, Password, DatabaseName);
    if (!made) throw EZSQLException("No connection was made");
    auto element = std::make_unique<TZConnectionPoolElement>();
    element->FInUse = true;
    element->FLastUsed = Now();
    TZConnection* result = made.get();
    std::lock_guard<std::mutex> lock(FCritSection);
    element->FConnection = std::move(made);
    FElements.push_back(std::move(element));
    return result;
  } catch (...) {
    made.reset();
    ReleaseCount();
    throw;
  }
}

void TZConnectionPool::ReturnToPool(TZConnection* Connection) {
  if (!Connection) return;
  auto find = [&]() -> std::ptrdiff_t {
    for (size_t i = 0; i < FElements.size(); ++i)
      if (FElements[i]->FConnection.get() == Connection) return static_cast<std::ptrdiff_t>(i);
    return -1;
  };
  {
    std::lock_guard<std::mutex> lock(FCritSection);
    if (find() < 0) return;
  }
  // Still marked in use, so no other thread takes it while its transaction is ended.
  bool drop = false;
  try {
    if (!Connection->Connected())
      drop = true;
    else if (Connection->InTransaction())
      Connection->Rollback();
  } catch (...) {
    drop = true;
  }
  std::lock_guard<std::mutex> lock(FCritSection);
  const std::ptrdiff_t at = find();
  if (at >= 0) {
    TZConnectionPoolElement& e = *FElements[static_cast<size_t>(at)];
    e.FInUse = false;
    e.FLastUsed = Now();
    if (drop) DeleteElement(static_cast<size_t>(at));
  }
  RemoveIdleConnections();
}

TZConnectionPool& ConnectionPool() {
  // Made on first use (the initialisation of a function's static is thread-safe) and
  // freed when the program ends.
  static TZConnectionPool pool;
  return pool;
}

// ---------------------------------------------------------------------------------------
// Connectors.

TZeosServiceConnector::TZeosServiceConnector() {
  ConnectionClass = &CreateServiceConnectionOf<TZeosServiceConnection>;
}

TDatabaseCapabilities TZeosServiceConnector::Capabilities() const {
  return {dcSupportsRecordset, dcSupportsSQL, dcSupportsTransaction, dcLimitParameters};
}

TZConnection* TZeosServiceConnector::CreateZConnection() { throw EAbstractError("Abstract Error"); }

void TZeosServiceConnector::DestroyZConnection(TZConnection*&) { throw EAbstractError("Abstract Error"); }

TZConnection* TZeosMySQLServiceConnector::CreateZConnection() {
  return CreateZeosPooledConnection("mysql", DBLocation, DBUserID, DBPassword, DBName);
}

void TZeosMySQLServiceConnector::DestroyZConnection(TZConnection*& Connection) {
  ConnectionPool().ReturnToPool(Connection);
}

TZConnection* TZeosOracleServiceConnector::CreateZConnection() {
  return CreateZeosPooledConnection("oracle", DBLocation, DBUserID, DBPassword, DBName);
}

void TZeosOracleServiceConnector::DestroyZConnection(TZConnection*& Connection) {
  ConnectionPool().ReturnToPool(Connection);
}

TDatabaseCapabilities TZeosMSSQLServiceConnector::Capabilities() const {
  return {dcSupportsRecordset, dcSupportsSQL, dcSupportsTransaction, dcLimitParameters, dcSupportsCOM};
}

TZConnection* TZeosMSSQLServiceConnector::CreateZConnection() {
  return CreateZeosConnection("mssql", DBLocation, DBUserID, DBPassword, DBName).release();
}

void TZeosMSSQLServiceConnector::DestroyZConnection(TZConnection*& Connection) {
  delete Connection;
  Connection = nullptr;
}

// ---------------------------------------------------------------------------------------
// Service connections. (The component-model initialisation that the SQL Server driver
// needs on another platform has no counterpart here.)

TZeosServiceConnection::TZeosServiceConnection(TServiceConnector& aServiceConnector)
    : TDatabaseServiceConnection(aServiceConnector) {
  if (!dynamic_cast<TZeosServiceConnector*>(&aServiceConnector))
    throw Exception("A ZeosLib connection needs a ZeosLib connector");
  Connection = ZeosConnector()->CreateZConnection();
}

TZeosServiceConnection::~TZeosServiceConnection() {
  try {
    if (Connection) ZeosConnector()->DestroyZConnection(Connection);
  } catch (...) {
  }
}

bool TZeosServiceConnection::GetProperty_Connected() { return Connection && Connection->Connected(); }

void TZeosServiceConnection::SetProperty_Connected(bool Value) {
  if (Connection) Connection->SetConnected(Value);
}

std::unique_ptr<TAnyDBRecordset> TZeosServiceConnection::CreateDBRecordset(const std::string& SQL,
                                                                          const std::string& DataSourceName,
                                                                          TObject* Provider, bool ForUpdate) {
  return std::make_unique<TZeosRecordSet>(this, Provider, ValidateSQL(SQL), DataSourceName, ForUpdate);
}

std::string TZeosServiceConnection::EscapeString(const std::string& S) {
  if (!Connection) return TDatabaseServiceConnection::EscapeString(S);
  return Connection->EscapeString(S);
}

std::unique_ptr<TAnyDBTransaction> TZeosServiceConnection::CreateDBTransaction() {
  return std::make_unique<TZeosTransaction>(this);
}

std::unique_ptr<TZAbstractDataset> TZeosServiceConnection::CreateZeosDataset(const std::string& SQL,
                                                                            const std::string& DataSourceName,
                                                                            bool ForUpdate) {
  std::unique_ptr<TZAbstractDataset> ds;
  if (!SQL.empty()) {
    auto query = std::make_unique<TZReadOnlyQuery>(Connection);
    query->SetSQL(SQL);
    ds = std::move(query);
  } else {
    auto table = std::make_unique<TZTable>(Connection);
    table->SetTableName(DataSourceName);
    ds = std::move(table);
  }
  ds->IncludeOption(doPreferPrepared);
  ds->IncludeOption(doPreferPreparedResolver);
  return ds;
}

// ---------------------------------------------------------------------------------------
// Record sets.

namespace {
std::unique_ptr<TAnyDBField> MakeZeosField(TAnyDBRecordset& ARecordset, const std::string& AName, void* AHandle) {
  return std::make_unique<TZeosDBField>(AName, &ARecordset, AHandle);
}
std::unique_ptr<TAnyDBParameter> MakeZeosParameter(TAnyDBRecordset& ARecordset, const std::string& AName,
                                                   void* AHandle) {
  return std::make_unique<TZeosDBParameter>(AName, &ARecordset, AHandle);
}
}  // namespace

TZeosRecordSet::TZeosRecordSet(TZeosServiceConnection* aConnection, TObject* aProvider, const std::string& aSQL,
                               const std::string& aDatasourceName, bool aForUpdate)
    : TDatasetDBRecordSet(aConnection, aProvider, aSQL, aDatasourceName, aForUpdate) {
  InitHandle(aSQL, aDatasourceName, aForUpdate);
}

TZeosRecordSet::~TZeosRecordSet() {
  // The field and parameter objects point into the dataset: free them first.
  ClearFields();
  ClearParams();
  FinalizeHandle();
}

void* TZeosRecordSet::CreateHandle(const std::string& aSQL, const std::string& aDataSourceName, bool aForUpdate) {
  return static_cast<TZeosServiceConnection*>(Connection)->CreateZeosDataset(aSQL, aDataSourceName, aForUpdate).release();
}

std::string TZeosRecordSet::GetProperty_SQL() { return GetProperty_Query()->SQL(); }

void TZeosRecordSet::SetProperty_SQL(const std::string& Value) {
  ClearFields();
  ClearParams();
  fRecordCount = -1;
  GetProperty_Query()->SetSQL(Value);
}

TAnyDBFieldClass TZeosRecordSet::FieldClass() { return &MakeZeosField; }
TAnyDBParameterClass TZeosRecordSet::ParameterClass() { return &MakeZeosParameter; }

void TZeosRecordSet::Prepare() { InitParameters(); }

void TZeosRecordSet::InitParameters() {
  ClearParams();
  TParams& params = GetProperty_Query()->Params();
  for (int i = 0; i < params.Count(); ++i) {
    TParam& p = params.Items(i);
    CreateParameter(StripOneQuote(p.Name), &p);
  }
}

void TZeosRecordSet::Init() {
  TDatasetDBRecordSet::Init();
  InitParameters();
}

void TZeosRecordSet::Open() {
  const bool hadFields = FieldCount() > 0;
  GetProperty_Query()->Open();
  if (!hadFields) Init();
}

void TZeosRecordSet::Execute() {
  TZAbstractDataset& q = *GetProperty_Query();
  q.ExecSQL();
  const int64_t affected = q.RowsAffected();
  fRecordCount = static_cast<int32_t>(std::clamp<int64_t>(affected, -1, INT32_MAX));
}

// ---------------------------------------------------------------------------------------
// Transactions.

TZeosTransaction::TZeosTransaction(TZeosServiceConnection* aConnection) : TNativeDBTransaction(aConnection) {
  InitHandle();
}

TZeosTransaction::~TZeosTransaction() { FinalizeHandle(); }

void* TZeosTransaction::CreateHandle() { return static_cast<TZeosServiceConnection*>(Connection)->Connection; }

void TZeosTransaction::DestroyHandle() { Handle = nullptr; }

void TZeosTransaction::StartTransaction() { ZConnection()->StartTransaction(); }
void TZeosTransaction::Commit() { ZConnection()->Commit(); }
void TZeosTransaction::RollBack() { ZConnection()->Rollback(); }

}  // namespace quarn

// =======================================================================================
// Drivers.


namespace quarn {

namespace {

// Decimal text ("-12.3456") as a currency amount, rounded half away from zero to four
// decimals; false when the text is not a decimal number that fits.
bool DecimalTextToCurrency(std::string_view S, TCurrency& C) {
  size_t i = 0;
  bool negative = false;
  if (i < S.size() && (S[i] == '-' || S[i] == '+')) negative = S[i++] == '-';
  __int128 v = 0;
  int decimals = -1;
  bool roundUp = false;
  bool any = false;
  for (; i < S.size(); ++i) {
    const char c = S[i];
    if (c == '.' && decimals < 0) {
      decimals = 0;
      continue;
    }
    if (c < '0' || c > '9') return false;
    any = true;
    if (decimals >= 4) {
      if (decimals == 4) roundUp = c >= '5';
      ++decimals;
      continue;
    }
    v = v * 10 + (c - '0');
    if (v > (static_cast<__int128>(INT64_MAX) * 10)) return false;
    if (decimals >= 0) ++decimals;
  }
  if (!any) return false;
  for (int d = decimals < 0 ? 0 : std::min(decimals, 4); d < 4; ++d) v *= 10;
  if (roundUp) ++v;
  if (v > INT64_MAX) return false;
  C.Scaled = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  return true;
}

TDBValue DecimalValue(std::string_view Text, TFieldType Kind) {
  if (Kind == ftBCD) {
    TCurrency c;
    if (DecimalTextToCurrency(Text, c)) return c;
  }
  return std::string(Text);
}

TDateTime TimeOfDay(int Hour, int Minute, int Second, long Microsecond, bool Negative) {
  const double seconds = Hour * 3600.0 + Minute * 60.0 + Second + Microsecond / 1e6;
  return (Negative ? -seconds : seconds) / 86400.0;
}

TDateTime DayAndTime(int Year, int Month, int Day, int Hour, int Minute, int Second, long Microsecond) {
  TDateTime d = 0;
  if (!TryEncodeDate(Year, Month, Day, d)) return 0;  // a zero date: no date
  const double t = TimeOfDay(Hour, Minute, Second, Microsecond, false);
  return d >= 0 ? d + t : d - t;
}

struct TSplitDateTime {
  int Year, Month, Day, Hour, Minute, Second, Millisecond;
};

TSplitDateTime SplitDateTime(TDateTime V) {
  TSplitDateTime r{};
  DecodeDateTime(V, r.Year, r.Month, r.Day, r.Hour, r.Minute, r.Second, r.Millisecond);
  return r;
}

// ---------------------------------------------------------------------------------------
// MySQL over MariaDB Connector/C.

std::once_flag gMySQLLibraryInit;

class TZMySQLConnection;

[[noreturn]] void RaiseMySQL(MYSQL* Handle) {
  throw EZSQLException(mysql_error(Handle), static_cast<int32_t>(mysql_errno(Handle)), mysql_sqlstate(Handle));
}

[[noreturn]] void RaiseMySQLStmt(MYSQL_STMT* Stmt) {
  throw EZSQLException(mysql_stmt_error(Stmt), static_cast<int32_t>(mysql_stmt_errno(Stmt)),
                       mysql_stmt_sqlstate(Stmt));
}

// What mysql_real_escape_string does, for a connection that is closed.
std::string EscapeMySQLText(std::string_view S) {
  std::string r;
  r.reserve(S.size() + 8);
  for (char c : S) {
    switch (c) {
      case '\0': r += "\\0"; break;
      case '\n': r += "\\n"; break;
      case '\r': r += "\\r"; break;
      case '\\': r += "\\\\"; break;
      case '\'': r += "\\'"; break;
      case '"': r += "\\\""; break;
      case '\032': r += "\\Z"; break;
      default: r += c;
    }
  }
  return r;
}

TFieldType MySQLFieldType(const MYSQL_FIELD& F, int32_t& Precision) {
  const bool isUnsigned = (F.flags & UNSIGNED_FLAG) != 0;
  const bool binary = F.charsetnr == 63;
  Precision = 0;
  switch (F.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_YEAR: return ftSmallint;
    case MYSQL_TYPE_SHORT: return isUnsigned ? ftInteger : ftSmallint;
    case MYSQL_TYPE_INT24: return ftInteger;
    case MYSQL_TYPE_LONG: return isUnsigned ? ftLargeint : ftInteger;
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_BIT: return ftLargeint;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE: return ftFloat;
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: {
      Precision = static_cast<int32_t>(F.length) - (F.decimals > 0 ? 1 : 0) - (isUnsigned ? 0 : 1);
      return F.decimals <= 4 && Precision <= 18 ? ftBCD : ftFMTBcd;
    }
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE: return ftDate;
    case MYSQL_TYPE_TIME: return ftTime;
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP: return ftDateTime;
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB: return binary ? ftBlob : ftMemo;
    case MYSQL_TYPE_GEOMETRY: return ftBlob;
    case MYSQL_TYPE_JSON: return ftMemo;
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING: return binary ? ftVarBytes : ftString;
    case MYSQL_TYPE_STRING: return binary ? ftBytes : ftString;
    default: return ftString;
  }
}

// How a column of a result is fetched.
struct TMySQLColumn {
  TFieldType Kind = ftUnknown;
  enum_field_types BufferType = MYSQL_TYPE_STRING;
  std::vector<char> Buffer;  // texts, decimals, bytes
  int64_t Integer = 0;
  double Float = 0;
  MYSQL_TIME Time{};
  unsigned long Length = 0;
  my_bool IsNull = 0;
  my_bool Error = 0;
};

// One bound parameter's storage.
struct TMySQLParam {
  int64_t Integer = 0;
  double Float = 0;
  MYSQL_TIME Time{};
  std::string Text;
  unsigned long Length = 0;
  my_bool IsNull = 0;
};

class TZMySQLConnection : public TZConnection {
 public:
  ~TZMySQLConnection() override { Disconnect(); }

  void Connect() override;
  void Disconnect() override {
    if (FHandle) mysql_close(FHandle);
    FHandle = nullptr;
    FInTransaction = false;
  }
  bool Connected() const override { return FHandle != nullptr; }
  bool Ping() override { return FHandle && mysql_ping(FHandle) == 0; }
  void SetTransactIsolation(TZTransactIsolationLevel Level) override;
  void StartTransaction() override;
  void Commit() override;
  void Rollback() override;
  bool InTransaction() override;
  std::string EscapeString(std::string_view S) override;
  TZSQLDialect Dialect() const override { return sdMySQL; }
  std::unique_ptr<TZStatement> CreateStatement(const TZParsedSQL& SQL) override;
  void ExecuteDirect(const std::string& SQL) override;

  MYSQL* Handle() const {
    if (!FHandle) throw EZSQLException("Not connected to the database");
    return FHandle;
  }

 private:
  MYSQL* FHandle = nullptr;
  bool FInTransaction = false;
};

class TZMySQLStatement : public TZStatement {
 public:
  TZMySQLStatement(TZMySQLConnection& AConnection, const TZParsedSQL& SQL);
  ~TZMySQLStatement() override {
    if (FMeta) mysql_free_result(FMeta);
    if (FStmt) mysql_stmt_close(FStmt);
  }
  void Describe(std::vector<TFieldDef>& Columns) override;
  void Execute(const std::vector<const TParam*>& Values) override;
  const std::vector<TFieldDef>& ResultColumns() const override { return FResultColumns; }
  bool Fetch(TDBValue* Row) override;
  int64_t RowsAffected() const override { return FRowsAffected; }
  int64_t LastInsertID() const override { return FInsertID; }
  void CloseCursor() override {
    if (FHasResult) mysql_stmt_free_result(FStmt);
    FHasResult = false;
  }

 private:
  void ReadColumns(std::vector<TFieldDef>& Columns);
  void BindResult();

  TZMySQLConnection& FConnection;
  MYSQL_STMT* FStmt = nullptr;
  MYSQL_RES* FMeta = nullptr;
  size_t FParamCount = 0;
  std::vector<MYSQL_BIND> FParamBinds;
  std::vector<TMySQLParam> FParams;
  std::vector<TFieldDef> FResultColumns;
  std::vector<MYSQL_BIND> FResultBinds;
  std::vector<TMySQLColumn> FColumns;
  bool FHasResult = false;
  int64_t FRowsAffected = -1;
  int64_t FInsertID = 0;
  unsigned int FMaxCharLength = 0;
};

void TZMySQLConnection::Connect() {
  if (FHandle) return;
  std::call_once(gMySQLLibraryInit, [] { mysql_library_init(0, nullptr, nullptr); });
  MYSQL* h = mysql_init(nullptr);
  if (!h) throw EZSQLException("Out of memory for a MySQL connection");
  const unsigned int connectTimeout = cZeosConnectTimeout;
  const my_bool off = 0;
  const my_bool on = 1;
  const unsigned int noLocalFiles = 0;
  mysql_options(h, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_options(h, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
  mysql_options(h, MYSQL_OPT_LOCAL_INFILE, &noLocalFiles);
  mysql_options(h, MYSQL_OPT_RECONNECT, &off);
  mysql_options(h, MYSQL_REPORT_DATA_TRUNCATION, &on);

  // "host", "host:port", "[v6]:port" or the path of a socket.
  std::string host = HostName;
  std::string socket;
  unsigned int port = 0;
  if (!host.empty() && host[0] == '/') {
    socket = host;
    host = "localhost";
  } else if (!host.empty() && host[0] == '[') {
    const size_t close = host.find(']');
    if (close != std::string::npos) {
      if (close + 1 < host.size() && host[close + 1] == ':') port = static_cast<unsigned>(StrToInt(host.substr(close + 2)));
      host = host.substr(1, close - 1);
    }
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    const size_t colon = host.find(':');
    port = static_cast<unsigned>(StrToInt(host.substr(colon + 1)));
    host.resize(colon);
  }
  // Found rows: an update reports the rows it matched, also those it left unchanged. No
  // CLIENT_MULTI_STATEMENTS: one call runs one statement.
  const unsigned long flags = CLIENT_FOUND_ROWS;
  if (!mysql_real_connect(h, host.empty() ? nullptr : host.c_str(), User.c_str(), Password.c_str(),
                          Database.empty() ? nullptr : Database.c_str(), port,
                          socket.empty() ? nullptr : socket.c_str(), flags)) {
    EZSQLException e(mysql_error(h), static_cast<int32_t>(mysql_errno(h)), mysql_sqlstate(h));
    mysql_close(h);
    throw e;
  }
  FHandle = h;
  try {
    ExecuteDirect("SET SESSION innodb_lock_wait_timeout = " + std::to_string(cZeosLockWaitTimeout));
    if (FIsolation != tiNone) SetTransactIsolation(FIsolation);
  } catch (...) {
    Disconnect();
    throw;
  }
}

void TZMySQLConnection::ExecuteDirect(const std::string& SQL) {
  MYSQL* h = Handle();
  if (mysql_real_query(h, SQL.data(), SQL.size()) != 0) RaiseMySQL(h);
  if (mysql_field_count(h) > 0) {
    MYSQL_RES* res = mysql_store_result(h);
    if (res) mysql_free_result(res);
  }
}

void TZMySQLConnection::SetTransactIsolation(TZTransactIsolationLevel Level) {
  const char* level = nullptr;
  switch (Level) {
    case tiReadUncommitted: level = "READ UNCOMMITTED"; break;
    case tiReadCommitted: level = "READ COMMITTED"; break;
    case tiRepeatableRead: level = "REPEATABLE READ"; break;
    case tiSerializable: level = "SERIALIZABLE"; break;
    case tiNone: return;
  }
  ExecuteDirect(std::string("SET SESSION TRANSACTION ISOLATION LEVEL ") + level);
  FIsolation = Level;
}

void TZMySQLConnection::StartTransaction() {
  if (InTransaction()) throw EZSQLException("A transaction is already active on this connection");
  ExecuteDirect("START TRANSACTION");
  FInTransaction = true;
}

void TZMySQLConnection::Commit() {
  MYSQL* h = Handle();
  if (!InTransaction()) throw EZSQLException("There is no active transaction to commit");
  if (mysql_commit(h) != 0) RaiseMySQL(h);
  FInTransaction = false;
}

void TZMySQLConnection::Rollback() {
  MYSQL* h = Handle();
  FInTransaction = false;
  if (mysql_rollback(h) != 0) RaiseMySQL(h);
}

bool TZMySQLConnection::InTransaction() {
  if (!FHandle) return false;
  if (FInTransaction) return true;
  unsigned int status = 0;
  if (mariadb_get_infov(FHandle, MARIADB_CONNECTION_SERVER_STATUS, &status) != 0) return false;
  return (status & SERVER_STATUS_IN_TRANS) != 0;
}

std::string TZMySQLConnection::EscapeString(std::string_view S) {
  if (!FHandle) return EscapeMySQLText(S);
  std::string r(S.size() * 2 + 1, '\0');
  const unsigned long n = mysql_real_escape_string(FHandle, r.data(), S.data(), static_cast<unsigned long>(S.size()));
  if (n == static_cast<unsigned long>(-1)) throw EZSQLException("The text cannot be escaped for this connection");
  r.resize(n);
  return r;
}

std::unique_ptr<TZStatement> TZMySQLConnection::CreateStatement(const TZParsedSQL& SQL) {
  return std::make_unique<TZMySQLStatement>(*this, SQL);
}

TZMySQLStatement::TZMySQLStatement(TZMySQLConnection& AConnection, const TZParsedSQL& SQL) : FConnection(AConnection) {
  MYSQL* h = AConnection.Handle();
  FStmt = mysql_stmt_init(h);
  if (!FStmt) RaiseMySQL(h);
  const std::string text = SQL.Joined("?");
  if (mysql_stmt_prepare(FStmt, text.data(), static_cast<unsigned long>(text.size())) != 0) {
    EZSQLException e(mysql_stmt_error(FStmt), static_cast<int32_t>(mysql_stmt_errno(FStmt)),
                     mysql_stmt_sqlstate(FStmt));
    mysql_stmt_close(FStmt);
    FStmt = nullptr;
    throw e;
  }
  FParamCount = mysql_stmt_param_count(FStmt);
  if (FParamCount != SQL.Names.size()) {
    mysql_stmt_close(FStmt);
    FStmt = nullptr;
    throw EZSQLException("The statement has " + std::to_string(FParamCount) + " parameters, but its text names " +
                         std::to_string(SQL.Names.size()));
  }
}

void TZMySQLStatement::ReadColumns(std::vector<TFieldDef>& Columns) {
  Columns.clear();
  if (FMeta) mysql_free_result(FMeta);
  FMeta = mysql_stmt_result_metadata(FStmt);
  if (!FMeta) return;
  const unsigned int n = mysql_num_fields(FMeta);
  const MYSQL_FIELD* fields = mysql_fetch_fields(FMeta);
  Columns.reserve(n);
  for (unsigned int i = 0; i < n; ++i) {
    const MYSQL_FIELD& f = fields[i];
    TFieldDef d;
    d.Name.assign(f.name, f.name_length);
    d.DataType = MySQLFieldType(f, d.Precision);
    d.Scale = static_cast<int32_t>(f.decimals);
    unsigned int maxLen = 1;
    if (IsTextFieldType(d.DataType)) {
      if (FMaxCharLength == 0) {
        MY_CHARSET_INFO cs{};
        mysql_get_character_set_info(FConnection.Handle(), &cs);
        FMaxCharLength = cs.mbmaxlen ? cs.mbmaxlen : 1;
      }
      maxLen = FMaxCharLength;
    }
    d.Size = static_cast<int32_t>(std::min<unsigned long>(f.length / maxLen, INT32_MAX));
    d.Required = (f.flags & NOT_NULL_FLAG) != 0;
    d.IsKey = (f.flags & PRI_KEY_FLAG) != 0;
    d.AutoIncrement = (f.flags & AUTO_INCREMENT_FLAG) != 0;
    d.TableName.assign(f.org_table ? f.org_table : "", f.org_table_length);
    Columns.push_back(std::move(d));
  }
}

void TZMySQLStatement::Describe(std::vector<TFieldDef>& Columns) { ReadColumns(Columns); }

void TZMySQLStatement::BindResult() {
  const size_t n = FResultColumns.size();
  FColumns.assign(n, TMySQLColumn());
  FResultBinds.assign(n, MYSQL_BIND());
  const MYSQL_FIELD* fields = mysql_fetch_fields(FMeta);
  for (size_t i = 0; i < n; ++i) {
    TMySQLColumn& c = FColumns[i];
    MYSQL_BIND& b = FResultBinds[i];
    c.Kind = FResultColumns[i].DataType;
    b.length = &c.Length;
    b.is_null = &c.IsNull;
    b.error = &c.Error;
    if (IsIntegerFieldType(c.Kind)) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &c.Integer;
      b.is_unsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
    } else if (IsFloatFieldType(c.Kind)) {
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &c.Float;
    } else if (IsDateTimeFieldType(c.Kind)) {
      b.buffer_type = c.Kind == ftDate ? MYSQL_TYPE_DATE : (c.Kind == ftTime ? MYSQL_TYPE_TIME : MYSQL_TYPE_DATETIME);
      b.buffer = &c.Time;
      b.buffer_length = sizeof(MYSQL_TIME);
    } else {
      // Texts, decimals and bytes arrive as bytes; longer values than the buffer are
      // read whole with a second call.
      b.buffer_type = IsBlobFieldType(c.Kind) ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
      c.Buffer.resize(IsBlobFieldType(c.Kind) ? 1024 : 256);
      b.buffer = c.Buffer.data();
      b.buffer_length = static_cast<unsigned long>(c.Buffer.size());
    }
  }
  if (n > 0 && mysql_stmt_bind_result(FStmt, FResultBinds.data()) != 0) RaiseMySQLStmt(FStmt);
}

void TZMySQLStatement::Execute(const std::vector<const TParam*>& Values) {
  CloseCursor();
  if (Values.size() != FParamCount) throw EZSQLException("Wrong number of parameter values for the statement");
  FParamBinds.assign(FParamCount, MYSQL_BIND());
  FParams.assign(FParamCount, TMySQLParam());
  for (size_t i = 0; i < FParamCount; ++i) {
    MYSQL_BIND& b = FParamBinds[i];
    TMySQLParam& p = FParams[i];
    const TParam* v = Values[i];
    if (!v || v->IsNull()) {
      b.buffer_type = MYSQL_TYPE_NULL;
      continue;
    }
    const TDBValue& value = v->Value;
    if (const bool* x = std::get_if<bool>(&value)) {
      p.Integer = *x ? 1 : 0;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &p.Integer;
    } else if (const int64_t* x = std::get_if<int64_t>(&value)) {
      p.Integer = *x;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &p.Integer;
    } else if (const double* x = std::get_if<double>(&value)) {
      p.Float = *x;
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &p.Float;
    } else if (const TCurrency* x = std::get_if<TCurrency>(&value)) {
      p.Text = CurrencyToText(*x);
      p.Length = static_cast<unsigned long>(p.Text.size());
      b.buffer_type = MYSQL_TYPE_NEWDECIMAL;
      b.buffer = p.Text.data();
      b.buffer_length = p.Length;
      b.length = &p.Length;
    } else if (const TDBDateTime* x = std::get_if<TDBDateTime>(&value)) {
      const TSplitDateTime t = SplitDateTime(x->Value);
      MYSQL_TIME& mt = p.Time;
      if (v->DataType == ftTime) {
        double seconds = std::fabs(x->Value - std::trunc(x->Value)) * 86400.0;
        const long long ms = std::llround(seconds * 1000.0);
        mt.hour = static_cast<unsigned>(ms / 3600000);
        mt.minute = static_cast<unsigned>(ms / 60000 % 60);
        mt.second = static_cast<unsigned>(ms / 1000 % 60);
        mt.second_part = static_cast<unsigned long>(ms % 1000) * 1000;
        mt.time_type = MYSQL_TIMESTAMP_TIME;
        b.buffer_type = MYSQL_TYPE_TIME;
      } else {
        mt.year = static_cast<unsigned>(t.Year);
        mt.month = static_cast<unsigned>(t.Month);
        mt.day = static_cast<unsigned>(t.Day);
        if (v->DataType == ftDate) {
          mt.time_type = MYSQL_TIMESTAMP_DATE;
          b.buffer_type = MYSQL_TYPE_DATE;
        } else {
          mt.hour = static_cast<unsigned>(t.Hour);
          mt.minute = static_cast<unsigned>(t.Minute);
          mt.second = static_cast<unsigned>(t.Second);
          mt.second_part = static_cast<unsigned long>(t.Millisecond) * 1000;
          mt.time_type = MYSQL_TIMESTAMP_DATETIME;
          b.buffer_type = MYSQL_TYPE_DATETIME;
        }
      }
      b.buffer = &mt;
      b.buffer_length = sizeof(MYSQL_TIME);
    } else if (const std::string* x = std::get_if<std::string>(&value)) {
      p.Length = static_cast<unsigned long>(x->size());
      const bool bytes = v->DataType == ftBlob || v->DataType == ftBytes || v->DataType == ftVarBytes ||
                         v->DataType == ftGraphic;
      b.buffer_type = bytes ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(x->data());
      b.buffer_length = p.Length;
      b.length = &p.Length;
    }
  }
  if (FParamCount > 0 && mysql_stmt_bind_param(FStmt, FParamBinds.data()) != 0) RaiseMySQLStmt(FStmt);
  if (mysql_stmt_execute(FStmt) != 0) RaiseMySQLStmt(FStmt);
  FInsertID = static_cast<int64_t>(mysql_stmt_insert_id(FStmt));
  if (mysql_stmt_field_count(FStmt) > 0) {
    ReadColumns(FResultColumns);
    BindResult();
    // The rows are kept by the client, so that other statements can run on the
    // connection while this result is read.
    if (mysql_stmt_store_result(FStmt) != 0) RaiseMySQLStmt(FStmt);
    FHasResult = true;
    FRowsAffected = static_cast<int64_t>(mysql_stmt_num_rows(FStmt));
  } else {
    FResultColumns.clear();
    const my_ulonglong affected = mysql_stmt_affected_rows(FStmt);
    FRowsAffected = affected == static_cast<my_ulonglong>(-1) ? -1 : static_cast<int64_t>(affected);
  }
}

bool TZMySQLStatement::Fetch(TDBValue* Row) {
  if (!FHasResult) return false;
  const int rc = mysql_stmt_fetch(FStmt);
  if (rc == MYSQL_NO_DATA) return false;
  if (rc == 1) RaiseMySQLStmt(FStmt);
  for (size_t i = 0; i < FColumns.size(); ++i) {
    TMySQLColumn& c = FColumns[i];
    TDBValue& out = Row[i];
    if (c.IsNull) {
      out = std::monostate();
      continue;
    }
    if (IsIntegerFieldType(c.Kind)) {
      out = c.Integer;
    } else if (IsFloatFieldType(c.Kind)) {
      out = c.Float;
    } else if (IsDateTimeFieldType(c.Kind)) {
      const MYSQL_TIME& t = c.Time;
      if (c.Kind == ftTime)
        out = TDBDateTime{TimeOfDay(static_cast<int>(t.hour), static_cast<int>(t.minute), static_cast<int>(t.second),
                                    static_cast<long>(t.second_part), t.neg != 0)};
      else
        out = TDBDateTime{DayAndTime(static_cast<int>(t.year), static_cast<int>(t.month), static_cast<int>(t.day),
                                     static_cast<int>(t.hour), static_cast<int>(t.minute),
                                     static_cast<int>(t.second), static_cast<long>(t.second_part))};
    } else {
      std::string_view bytes;
      std::string whole;
      if (c.Length > c.Buffer.size()) {
        whole.resize(c.Length);
        MYSQL_BIND b{};
        unsigned long length = 0;
        b.buffer_type = FResultBinds[i].buffer_type;
        b.buffer = whole.data();
        b.buffer_length = c.Length;
        b.length = &length;
        if (mysql_stmt_fetch_column(FStmt, &b, static_cast<unsigned int>(i), 0) != 0) RaiseMySQLStmt(FStmt);
        whole.resize(std::min<unsigned long>(length, c.Length));
        bytes = whole;
      } else {
        bytes = std::string_view(c.Buffer.data(), c.Length);
      }
      if (c.Kind == ftBCD || c.Kind == ftFMTBcd)
        out = DecimalValue(bytes, c.Kind);
      else if (!whole.empty())
        out = std::move(whole);
      else
        out.emplace<std::string>(bytes);
    }
  }
  return true;
}

}  // namespace

std::unique_ptr<TZConnection> CreateMySQLConnection() { return std::make_unique<TZMySQLConnection>(); }

}  // namespace quarn

// ---------------------------------------------------------------------------------------
// Oracle over unixODBC.

namespace quarn {

namespace {

std::u16string ToUtf16(std::string_view S) { return Utf8ToWideString(S); }

const SQLWCHAR* WidePtr(const std::u16string& S) { return reinterpret_cast<const SQLWCHAR*>(S.c_str()); }

std::string FromUtf16(const SQLWCHAR* P, size_t Chars) {
  return WideStringToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(P), Chars));
}

// The diagnostics of a handle as one message (the first record's state and native code).
[[noreturn]] void RaiseODBC(SQLSMALLINT HandleType, SQLHANDLE Handle, const char* What) {
  std::string message;
  std::string state;
  int32_t native = 0;
  for (SQLSMALLINT i = 1; i < 20; ++i) {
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
    message += FromUtf16(text, static_cast<size_t>(std::clamp<SQLSMALLINT>(len, 0, 1023)));
  }
  if (message.empty()) message = What;
  throw EZSQLException(message, native, state);
}

inline void CheckODBC(SQLRETURN Rc, SQLSMALLINT HandleType, SQLHANDLE Handle, const char* What) {
  if (!SQL_SUCCEEDED(Rc) && Rc != SQL_NO_DATA) RaiseODBC(HandleType, Handle, What);
}

SQLHENV ODBCEnvironment() {
  static SQLHENV env = [] {
    SQLHENV e = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &e)))
      throw EZSQLException("The ODBC environment cannot be created");
    SQLSetEnvAttr(e, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    return e;
  }();
  return env;
}

// A value of an ODBC connection string, between braces (a closing brace doubled).
std::string ODBCValue(std::string_view V) {
  std::string r = "{";
  for (char c : V) {
    r += c;
    if (c == '}') r += '}';
  }
  return r + "}";
}

TFieldType ODBCFieldType(SQLSMALLINT Type, SQLULEN Size, SQLSMALLINT Digits, bool IsUnsigned, int32_t& Precision) {
  Precision = 0;
  switch (Type) {
    case SQL_BIT: return ftBoolean;
    case SQL_TINYINT:
    case SQL_SMALLINT: return ftSmallint;
    case SQL_INTEGER: return IsUnsigned ? ftLargeint : ftInteger;
    case SQL_BIGINT: return ftLargeint;
    case SQL_REAL:
    case SQL_FLOAT:
    case SQL_DOUBLE: return ftFloat;
    case SQL_DECIMAL:
    case SQL_NUMERIC:
      Precision = static_cast<int32_t>(Size);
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

struct TODBCParam {
  std::u16string Wide;
  std::string Bytes;
  int64_t Integer = 0;
  double Float = 0;
  SQL_TIMESTAMP_STRUCT Stamp{};
  SQLLEN Indicator = 0;
};

class TZODBCConnection;

class TZODBCStatement : public TZStatement {
 public:
  TZODBCStatement(TZODBCConnection& AConnection, const TZParsedSQL& SQL);
  ~TZODBCStatement() override {
    if (FStmt) SQLFreeHandle(SQL_HANDLE_STMT, FStmt);
  }
  void Describe(std::vector<TFieldDef>& Columns) override;
  void Execute(const std::vector<const TParam*>& Values) override;
  const std::vector<TFieldDef>& ResultColumns() const override { return FResultColumns; }
  bool Fetch(TDBValue* Row) override;
  int64_t RowsAffected() const override { return FRowsAffected; }
  void CloseCursor() override {
    if (FOpen) SQLFreeStmt(FStmt, SQL_CLOSE);
    FOpen = false;
  }

 private:
  void Check(SQLRETURN Rc, const char* What) { CheckODBC(Rc, SQL_HANDLE_STMT, FStmt, What); }
  void ReadColumns(std::vector<TFieldDef>& Columns);
  // The whole of a long text or binary column, in pieces.
  bool GetLongData(SQLUSMALLINT Column, SQLSMALLINT CType, std::string& Out);

  SQLHSTMT FStmt = SQL_NULL_HSTMT;
  size_t FParamCount = 0;
  std::vector<TODBCParam> FParams;
  std::vector<TFieldDef> FResultColumns;
  bool FOpen = false;
  int64_t FRowsAffected = -1;
};

class TZODBCConnection : public TZConnection {
 public:
  ~TZODBCConnection() override { Disconnect(); }

  void Connect() override {
    if (FDbc) return;
    SQLHDBC dbc = SQL_NULL_HDBC;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, ODBCEnvironment(), &dbc)))
      throw EZSQLException("An ODBC connection cannot be allocated");
    SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<SQLLEN>(cZeosConnectTimeout)), 0);
    // DatabaseName: a data source name, or a connection string when it holds "=".
    std::string cs = Database.find('=') != std::string::npos ? Database : "DSN=" + ODBCValue(Database);
    if (!cs.empty() && cs.back() != ';') cs += ';';
    if (!User.empty()) cs += "UID=" + ODBCValue(User) + ";";
    if (!Password.empty()) cs += "PWD=" + ODBCValue(Password) + ";";
    const std::u16string wide = ToUtf16(cs);
    const SQLRETURN rc = SQLDriverConnectW(dbc, nullptr, const_cast<SQLWCHAR*>(WidePtr(wide)), SQL_NTS, nullptr, 0,
                                           nullptr, SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(rc)) {
      try {
        RaiseODBC(SQL_HANDLE_DBC, dbc, "Cannot connect through ODBC");
      } catch (...) {
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        throw;
      }
    }
    FDbc = dbc;
    if (FIsolation != tiNone) {
      try {
        SetTransactIsolation(FIsolation);
      } catch (...) {
        Disconnect();
        throw;
      }
    }
  }

  void Disconnect() override {
    if (!FDbc) return;
    SQLDisconnect(FDbc);
    SQLFreeHandle(SQL_HANDLE_DBC, FDbc);
    FDbc = SQL_NULL_HDBC;
    FInTransaction = false;
  }

  bool Connected() const override { return FDbc != SQL_NULL_HDBC; }

  bool Ping() override {
    if (!FDbc) return false;
    SQLUINTEGER dead = SQL_CD_FALSE;
    if (SQL_SUCCEEDED(SQLGetConnectAttr(FDbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) && dead == SQL_CD_TRUE)
      return false;
    try {
      ExecuteDirect("SELECT 1 FROM DUAL");
      return true;
    } catch (...) {
      return false;
    }
  }

  void SetTransactIsolation(TZTransactIsolationLevel Level) override {
    SQLULEN level = SQL_TXN_READ_COMMITTED;
    switch (Level) {
      case tiNone: return;
      case tiReadUncommitted: level = SQL_TXN_READ_UNCOMMITTED; break;
      case tiReadCommitted: level = SQL_TXN_READ_COMMITTED; break;
      case tiRepeatableRead: level = SQL_TXN_REPEATABLE_READ; break;
      case tiSerializable: level = SQL_TXN_SERIALIZABLE; break;
    }
    CheckODBC(SQLSetConnectAttr(Dbc(), SQL_ATTR_TXN_ISOLATION, reinterpret_cast<SQLPOINTER>(level), 0), SQL_HANDLE_DBC,
              FDbc, "The isolation level cannot be set");
    FIsolation = Level;
  }

  void StartTransaction() override {
    if (FInTransaction) throw EZSQLException("A transaction is already active on this connection");
    CheckODBC(SQLSetConnectAttr(Dbc(), SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0),
              SQL_HANDLE_DBC, FDbc, "A transaction cannot be started");
    FInTransaction = true;
  }

  void Commit() override {
    if (!FInTransaction) throw EZSQLException("There is no active transaction to commit");
    EndTransaction(SQL_COMMIT);
  }

  void Rollback() override {
    if (!FInTransaction) return;
    EndTransaction(SQL_ROLLBACK);
  }

  bool InTransaction() override { return FInTransaction; }

  std::string EscapeString(std::string_view S) override { return ReplaceString(std::string(S), "'", "''"); }
  TZSQLDialect Dialect() const override { return sdStandard; }

  std::unique_ptr<TZStatement> CreateStatement(const TZParsedSQL& SQL) override {
    return std::make_unique<TZODBCStatement>(*this, SQL);
  }

  void ExecuteDirect(const std::string& SQL) override {
    SQLHSTMT st = SQL_NULL_HSTMT;
    CheckODBC(SQLAllocHandle(SQL_HANDLE_STMT, Dbc(), &st), SQL_HANDLE_DBC, FDbc, "A statement cannot be allocated");
    const std::u16string wide = ToUtf16(SQL);
    const SQLRETURN rc = SQLExecDirectW(st, const_cast<SQLWCHAR*>(WidePtr(wide)), SQL_NTS);
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
      try {
        RaiseODBC(SQL_HANDLE_STMT, st, "The statement failed");
      } catch (...) {
        SQLFreeHandle(SQL_HANDLE_STMT, st);
        throw;
      }
    }
    SQLFreeHandle(SQL_HANDLE_STMT, st);
  }

  SQLHDBC Dbc() const {
    if (!FDbc) throw EZSQLException("Not connected to the database");
    return FDbc;
  }

 private:
  void EndTransaction(SQLSMALLINT Kind) {
    FInTransaction = false;
    const SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, Dbc(), Kind);
    const SQLRETURN back =
        SQLSetConnectAttr(FDbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
    CheckODBC(rc, SQL_HANDLE_DBC, FDbc, "The transaction cannot be ended");
    CheckODBC(back, SQL_HANDLE_DBC, FDbc, "Automatic commits cannot be restored");
  }

  SQLHDBC FDbc = SQL_NULL_HDBC;
  bool FInTransaction = false;
};

TZODBCStatement::TZODBCStatement(TZODBCConnection& AConnection, const TZParsedSQL& SQL) {
  SQLHDBC dbc = AConnection.Dbc();
  CheckODBC(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &FStmt), SQL_HANDLE_DBC, dbc, "A statement cannot be allocated");
  const std::u16string wide = ToUtf16(SQL.Joined("?"));
  const SQLRETURN rc = SQLPrepareW(FStmt, const_cast<SQLWCHAR*>(WidePtr(wide)), static_cast<SQLINTEGER>(wide.size()));
  if (!SQL_SUCCEEDED(rc)) {
    try {
      RaiseODBC(SQL_HANDLE_STMT, FStmt, "The statement cannot be prepared");
    } catch (...) {
      SQLFreeHandle(SQL_HANDLE_STMT, FStmt);
      FStmt = SQL_NULL_HSTMT;
      throw;
    }
  }
  FParamCount = SQL.Names.size();
}

void TZODBCStatement::ReadColumns(std::vector<TFieldDef>& Columns) {
  Columns.clear();
  SQLSMALLINT n = 0;
  Check(SQLNumResultCols(FStmt, &n), "The result cannot be described");
  for (SQLUSMALLINT i = 1; i <= static_cast<SQLUSMALLINT>(n); ++i) {
    SQLWCHAR name[256];
    SQLSMALLINT nameLen = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    Check(SQLDescribeColW(FStmt, i, name, 256, &nameLen, &type, &size, &digits, &nullable),
          "The result cannot be described");
    SQLLEN isUnsigned = SQL_FALSE, autoIncrement = SQL_FALSE;
    SQLColAttributeW(FStmt, i, SQL_DESC_UNSIGNED, nullptr, 0, nullptr, &isUnsigned);
    SQLColAttributeW(FStmt, i, SQL_DESC_AUTO_UNIQUE_VALUE, nullptr, 0, nullptr, &autoIncrement);
    TFieldDef d;
    d.Name = FromUtf16(name, static_cast<size_t>(std::clamp<SQLSMALLINT>(nameLen, 0, 255)));
    d.DataType = ODBCFieldType(type, size, digits, isUnsigned == SQL_TRUE, d.Precision);
    d.Scale = digits;
    d.Size = static_cast<int32_t>(std::min<SQLULEN>(size, INT32_MAX));
    d.Required = nullable == SQL_NO_NULLS;
    d.AutoIncrement = autoIncrement == SQL_TRUE;
    Columns.push_back(std::move(d));
  }
}

void TZODBCStatement::Describe(std::vector<TFieldDef>& Columns) { ReadColumns(Columns); }

void TZODBCStatement::Execute(const std::vector<const TParam*>& Values) {
  CloseCursor();
  if (Values.size() != FParamCount) throw EZSQLException("Wrong number of parameter values for the statement");
  SQLFreeStmt(FStmt, SQL_RESET_PARAMS);
  FParams.assign(FParamCount, TODBCParam());
  for (size_t i = 0; i < FParamCount; ++i) {
    TODBCParam& p = FParams[i];
    const TParam* v = Values[i];
    const SQLUSMALLINT no = static_cast<SQLUSMALLINT>(i + 1);
    SQLRETURN rc;
    if (!v || v->IsNull()) {
      p.Indicator = SQL_NULL_DATA;
      rc = SQLBindParameter(FStmt, no, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 1, 0, nullptr, 0, &p.Indicator);
    } else if (const bool* b = std::get_if<bool>(&v->Value)) {
      p.Integer = *b ? 1 : 0;
      rc = SQLBindParameter(FStmt, no, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_INTEGER, 0, 0, &p.Integer, 0, nullptr);
    } else if (const int64_t* x = std::get_if<int64_t>(&v->Value)) {
      p.Integer = *x;
      rc = SQLBindParameter(FStmt, no, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &p.Integer, 0, nullptr);
    } else if (const double* x = std::get_if<double>(&v->Value)) {
      p.Float = *x;
      rc = SQLBindParameter(FStmt, no, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, &p.Float, 0, nullptr);
    } else if (const TCurrency* x = std::get_if<TCurrency>(&v->Value)) {
      p.Bytes = CurrencyToText(*x);
      p.Indicator = static_cast<SQLLEN>(p.Bytes.size());
      rc = SQLBindParameter(FStmt, no, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_DECIMAL, 19, 4, p.Bytes.data(),
                            p.Indicator, &p.Indicator);
    } else if (const TDBDateTime* x = std::get_if<TDBDateTime>(&v->Value)) {
      const TSplitDateTime t = SplitDateTime(x->Value);
      p.Stamp.year = static_cast<SQLSMALLINT>(t.Year);
      p.Stamp.month = static_cast<SQLUSMALLINT>(t.Month);
      p.Stamp.day = static_cast<SQLUSMALLINT>(t.Day);
      p.Stamp.hour = static_cast<SQLUSMALLINT>(t.Hour);
      p.Stamp.minute = static_cast<SQLUSMALLINT>(t.Minute);
      p.Stamp.second = static_cast<SQLUSMALLINT>(t.Second);
      p.Stamp.fraction = static_cast<SQLUINTEGER>(t.Millisecond) * 1000000u;
      rc = SQLBindParameter(FStmt, no, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 23, 3, &p.Stamp,
                            sizeof p.Stamp, nullptr);
    } else {
      const std::string& s = std::get<std::string>(v->Value);
      const bool bytes = v->DataType == ftBlob || v->DataType == ftBytes || v->DataType == ftVarBytes ||
                         v->DataType == ftGraphic;
      if (bytes) {
        p.Bytes = s;
        p.Indicator = static_cast<SQLLEN>(p.Bytes.size());
        rc = SQLBindParameter(FStmt, no, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_LONGVARBINARY,
                              std::max<SQLULEN>(p.Bytes.size(), 1), 0, p.Bytes.data(), p.Indicator, &p.Indicator);
      } else {
        p.Wide = ToUtf16(s);
        p.Indicator = static_cast<SQLLEN>(p.Wide.size() * sizeof(char16_t));
        const SQLSMALLINT sqlType = p.Wide.size() > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR;
        rc = SQLBindParameter(FStmt, no, SQL_PARAM_INPUT, SQL_C_WCHAR, sqlType, std::max<SQLULEN>(p.Wide.size(), 1),
                              0, p.Wide.data(), p.Indicator, &p.Indicator);
      }
    }
    Check(rc, "A parameter cannot be bound");
  }
  const SQLRETURN rc = SQLExecute(FStmt);
  if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) RaiseODBC(SQL_HANDLE_STMT, FStmt, "The statement failed");
  FOpen = true;
  ReadColumns(FResultColumns);
  SQLLEN count = -1;
  if (FResultColumns.empty() && SQL_SUCCEEDED(SQLRowCount(FStmt, &count)))
    FRowsAffected = count;
  else
    FRowsAffected = -1;
}

bool TZODBCStatement::GetLongData(SQLUSMALLINT Column, SQLSMALLINT CType, std::string& Out) {
  Out.clear();
  const bool wide = CType == SQL_C_WCHAR;
  std::u16string text;
  char buffer[8192];
  for (;;) {
    SQLLEN indicator = 0;
    const SQLRETURN rc = SQLGetData(FStmt, Column, CType, buffer, sizeof buffer, &indicator);
    if (rc == SQL_NO_DATA) break;
    Check(rc, "A column cannot be read");
    if (indicator == SQL_NULL_DATA) return false;
    size_t got;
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
  if (wide) Out = WideStringToUtf8(text);
  return true;
}

bool TZODBCStatement::Fetch(TDBValue* Row) {
  if (!FOpen || FResultColumns.empty()) return false;
  const SQLRETURN rc = SQLFetch(FStmt);
  if (rc == SQL_NO_DATA) return false;
  Check(rc, "A row cannot be read");
  for (size_t i = 0; i < FResultColumns.size(); ++i) {
    const SQLUSMALLINT col = static_cast<SQLUSMALLINT>(i + 1);
    const TFieldType kind = FResultColumns[i].DataType;
    TDBValue& out = Row[i];
    SQLLEN indicator = 0;
    if (IsIntegerFieldType(kind) || kind == ftBoolean) {
      int64_t v = 0;
      Check(SQLGetData(FStmt, col, SQL_C_SBIGINT, &v, 0, &indicator), "A column cannot be read");
      if (indicator == SQL_NULL_DATA)
        out = std::monostate();
      else if (kind == ftBoolean)
        out = v != 0;
      else
        out = v;
    } else if (IsFloatFieldType(kind)) {
      double v = 0;
      Check(SQLGetData(FStmt, col, SQL_C_DOUBLE, &v, 0, &indicator), "A column cannot be read");
      out = indicator == SQL_NULL_DATA ? TDBValue() : TDBValue(v);
    } else if (kind == ftBCD || kind == ftFMTBcd) {
      char text[128];
      Check(SQLGetData(FStmt, col, SQL_C_CHAR, text, sizeof text, &indicator), "A column cannot be read");
      out = indicator == SQL_NULL_DATA ? TDBValue() : DecimalValue(std::string_view(text, std::strlen(text)), kind);
    } else if (IsDateTimeFieldType(kind)) {
      SQL_TIMESTAMP_STRUCT ts{};
      if (kind == ftTime) {
        SQL_TIME_STRUCT t{};
        Check(SQLGetData(FStmt, col, SQL_C_TYPE_TIME, &t, sizeof t, &indicator), "A column cannot be read");
        out = indicator == SQL_NULL_DATA ? TDBValue() : TDBValue(TDBDateTime{TimeOfDay(t.hour, t.minute, t.second, 0, false)});
        continue;
      }
      Check(SQLGetData(FStmt, col, SQL_C_TYPE_TIMESTAMP, &ts, sizeof ts, &indicator), "A column cannot be read");
      if (indicator == SQL_NULL_DATA)
        out = std::monostate();
      else
        out = TDBDateTime{DayAndTime(ts.year, ts.month, ts.day, ts.hour, ts.minute, ts.second,
                                     static_cast<long>(ts.fraction / 1000))};
    } else {
      const bool bytes = kind == ftBlob || kind == ftBytes || kind == ftVarBytes;
      std::string s;
      if (GetLongData(col, bytes ? SQL_C_BINARY : SQL_C_WCHAR, s))
        out = std::move(s);
      else
        out = std::monostate();
    }
  }
  return true;
}

}  // namespace

std::unique_ptr<TZConnection> CreateODBCConnection() { return std::make_unique<TZODBCConnection>(); }

// ---------------------------------------------------------------------------------------
// SQL Server over FreeTDS db-lib.

namespace {

// The messages of one connection (or of a login on this thread).
struct TDBLibMessages {
  std::string Text;
  int32_t Number = 0;
  void Clear() {
    Text.clear();
    Number = 0;
  }
};

thread_local TDBLibMessages* tLoginMessages = nullptr;

TDBLibMessages* MessagesOf(DBPROCESS* Proc) {
  if (Proc)
    if (auto* m = reinterpret_cast<TDBLibMessages*>(dbgetuserdata(Proc))) return m;
  return tLoginMessages;
}

int DBLibErrorHandler(DBPROCESS* Proc, int Severity, int DBErr, int OSErr, char* DBErrStr, char* OSErrStr) {
  // A server message follows through the message handler.
  if (DBErr == SYBESMSG) return INT_CANCEL;
  if (TDBLibMessages* m = MessagesOf(Proc)) {
    if (!m->Text.empty()) m->Text += "\n";
    m->Text += DBErrStr ? DBErrStr : "DB-Library error";
    if (OSErr != DBNOERR && OSErrStr) m->Text += std::string(" (") + OSErrStr + ")";
    if (m->Number == 0) m->Number = DBErr;
  }
  return INT_CANCEL;
}

int DBLibMessageHandler(DBPROCESS* Proc, DBINT MsgNo, int MsgState, int Severity, char* MsgText, char* SrvName,
                        char* ProcName, int Line) {
  if (Severity <= 10) return 0;  // information: changed database, language, ...
  if (TDBLibMessages* m = MessagesOf(Proc)) {
    if (!m->Text.empty()) m->Text += "\n";
    m->Text += "Msg " + std::to_string(MsgNo) + ", Level " + std::to_string(Severity) + ", State " +
               std::to_string(MsgState) + ", Line " + std::to_string(Line) + "\n" + (MsgText ? MsgText : "");
    if (m->Number == 0) m->Number = MsgNo;
  }
  return 0;
}

std::once_flag gDBLibInit;

void InitDBLib() {
  std::call_once(gDBLibInit, [] {
    if (dbinit() == FAIL) throw EZSQLException("DB-Library cannot be initialised");
    dberrhandle(&DBLibErrorHandler);
    dbmsghandle(&DBLibMessageHandler);
    dbsetlogintime(cZeosConnectTimeout);
  });
}

// The type code of a uniqueidentifier column, which db-lib's header does not name.
constexpr int cDBLibUniqueIdentifier = 36;

TFieldType DBLibFieldType(int Type, int Precision, int Scale, int32_t& OutPrecision) {
  OutPrecision = 0;
  switch (Type) {
    case SYBINT1:
    case SYBINT2: return ftSmallint;
    case SYBINT4: return ftInteger;
    case SYBINT8: return ftLargeint;
    case SYBINTN: return ftLargeint;
    case SYBBIT:
    case SYBBITN: return ftBoolean;
    case SYBFLT8:
    case SYBREAL:
    case SYBFLTN: return ftFloat;
    case SYBMONEY:
    case SYBMONEY4:
    case SYBMONEYN: return ftBCD;
    case SYBDECIMAL:
    case SYBNUMERIC:
      OutPrecision = Precision;
      return Scale <= 4 && Precision <= 18 ? ftBCD : ftFMTBcd;
    case SYBDATETIME:
    case SYBDATETIME4:
    case SYBDATETIMN:
    case SYBMSDATETIME2:
    case SYBMSDATETIMEOFFSET:
    case SYBBIGDATETIME: return ftDateTime;
    case SYBMSDATE:
    case SYBDATE: return ftDate;
    case SYBMSTIME:
    case SYBTIME: return ftTime;
    case SYBTEXT:
    case SYBNTEXT: return ftMemo;
    case SYBIMAGE: return ftBlob;
    case SYBBINARY:
    case SYBVARBINARY: return ftVarBytes;
    case cDBLibUniqueIdentifier: return ftGuid;
    default: return ftString;
  }
}

class TZDBLibConnection;

// db-lib has no statement handles: a statement is its text, run whole with the values
// written in as literals; its rows are read at once.
class TZDBLibStatement : public TZStatement {
 public:
  TZDBLibStatement(TZDBLibConnection& AConnection, const TZParsedSQL& SQL) : FConnection(AConnection), FSQL(SQL) {}
  void Describe(std::vector<TFieldDef>& Columns) override { Columns.clear(); }
  void Execute(const std::vector<const TParam*>& Values) override;
  const std::vector<TFieldDef>& ResultColumns() const override { return FColumns; }
  bool Fetch(TDBValue* Row) override {
    if (FNext >= FRowCount) return false;
    const size_t width = FColumns.size();
    for (size_t i = 0; i < width; ++i) Row[i] = std::move(FRows[FNext * width + i]);
    ++FNext;
    return true;
  }
  int64_t RowsAffected() const override { return FRowsAffected; }
  void CloseCursor() override {
    FRows.clear();
    FRowCount = FNext = 0;
  }

  // The statement text with Values written in.
  std::string Text(const std::vector<const TParam*>& Values) const;

 private:
  TZDBLibConnection& FConnection;
  TZParsedSQL FSQL;
  std::vector<TFieldDef> FColumns;
  std::vector<TDBValue> FRows;
  size_t FRowCount = 0;
  size_t FNext = 0;
  int64_t FRowsAffected = -1;
};

class TZDBLibConnection : public TZConnection {
 public:
  ~TZDBLibConnection() override { Disconnect(); }

  void Connect() override {
    if (FProc) return;
    InitDBLib();
    FMessages.Clear();
    tLoginMessages = &FMessages;
    LOGINREC* login = dblogin();
    if (!login) {
      tLoginMessages = nullptr;
      throw EZSQLException("DB-Library cannot make a login record");
    }
    DBSETLUSER(login, User.c_str());
    DBSETLPWD(login, Password.c_str());
    DBSETLAPP(login, "Quarn");
    DBSETLCHARSET(login, "UTF-8");
    dbsetlversion(login, DBVERSION_74);
    DBPROCESS* proc = dbopen(login, HostName.c_str());
    dbloginfree(login);
    tLoginMessages = nullptr;
    if (!proc) {
      const std::string text = FMessages.Text.empty() ? "Unable to connect to the SQL Server " + HostName : FMessages.Text;
      throw EZSQLException(text, FMessages.Number);
    }
    FProc = proc;
    dbsetuserdata(FProc, reinterpret_cast<BYTE*>(&FMessages));
    try {
      if (!Database.empty() && dbuse(FProc, Database.c_str()) == FAIL) Raise("The database cannot be used");
      // The settings that other clients of the server have by default; quoted
      // identifiers in particular, which the connector's identifier quoting needs.
      Run("SET ANSI_NULLS ON SET ANSI_WARNINGS ON SET ANSI_PADDING ON SET CONCAT_NULL_YIELDS_NULL ON "
          "SET QUOTED_IDENTIFIER ON SET TEXTSIZE 2147483647 SET LOCK_TIMEOUT " +
              std::to_string(cZeosLockWaitTimeout * 1000),
          nullptr, nullptr, nullptr);
      if (FIsolation != tiNone) SetTransactIsolation(FIsolation);
    } catch (...) {
      Disconnect();
      throw;
    }
  }

  void Disconnect() override {
    if (FProc) dbclose(FProc);
    FProc = nullptr;
    FInTransaction = false;
  }

  bool Connected() const override { return FProc != nullptr; }

  bool Ping() override {
    if (!FProc || dbdead(FProc)) return false;
    try {
      ExecuteDirect("SELECT 1");
      return true;
    } catch (...) {
      return false;
    }
  }

  void SetTransactIsolation(TZTransactIsolationLevel Level) override {
    const char* level = nullptr;
    switch (Level) {
      case tiReadUncommitted: level = "READ UNCOMMITTED"; break;
      case tiReadCommitted: level = "READ COMMITTED"; break;
      case tiRepeatableRead: level = "REPEATABLE READ"; break;
      case tiSerializable: level = "SERIALIZABLE"; break;
      case tiNone: return;
    }
    ExecuteDirect(std::string("SET TRANSACTION ISOLATION LEVEL ") + level);
    FIsolation = Level;
  }

  void StartTransaction() override {
    if (FInTransaction) throw EZSQLException("A transaction is already active on this connection");
    ExecuteDirect("BEGIN TRANSACTION");
    FInTransaction = true;
  }

  void Commit() override {
    if (!FInTransaction) throw EZSQLException("There is no active transaction to commit");
    ExecuteDirect("COMMIT TRANSACTION");
    FInTransaction = false;
  }

  void Rollback() override {
    FInTransaction = false;
    ExecuteDirect("IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION");
  }

  bool InTransaction() override { return FInTransaction; }
  std::string EscapeString(std::string_view S) override { return ReplaceString(std::string(S), "'", "''"); }
  TZSQLDialect Dialect() const override { return sdMSSQL; }

  std::unique_ptr<TZStatement> CreateStatement(const TZParsedSQL& SQL) override {
    if (!FProc) throw EZSQLException("Not connected to the database");
    return std::make_unique<TZDBLibStatement>(*this, SQL);
  }

  void ExecuteDirect(const std::string& SQL) override { Run(SQL, nullptr, nullptr, nullptr); }

  // Runs a batch; the rows of its first result with columns go to Columns and Rows.
  void Run(const std::string& SQL, std::vector<TFieldDef>* Columns, std::vector<TDBValue>* Rows, int64_t* Affected);

 private:
  [[noreturn]] void Raise(const char* What) {
    std::string text = FMessages.Text.empty() ? What : FMessages.Text;
    const int32_t number = FMessages.Number;
    FMessages.Clear();
    if (FProc && !dbdead(FProc)) dbcancel(FProc);
    throw EZSQLException(std::move(text), number);
  }
  TDBValue ColumnValue(int Column, TFieldType Kind);

  DBPROCESS* FProc = nullptr;
  TDBLibMessages FMessages;
  bool FInTransaction = false;
};

TDBValue TZDBLibConnection::ColumnValue(int Column, TFieldType Kind) {
  BYTE* data = dbdata(FProc, Column);
  if (!data) return {};
  const int type = dbcoltype(FProc, Column);
  const DBINT len = dbdatlen(FProc, Column);
  if (IsIntegerFieldType(Kind) || Kind == ftBoolean) {
    DBBIGINT v = 0;
    if (dbconvert(FProc, type, data, len, SYBINT8, reinterpret_cast<BYTE*>(&v), sizeof v) < 0)
      Raise("A column cannot be converted");
    if (Kind == ftBoolean) return v != 0;
    return static_cast<int64_t>(v);
  }
  if (IsFloatFieldType(Kind)) {
    DBFLT8 v = 0;
    if (dbconvert(FProc, type, data, len, SYBFLT8, reinterpret_cast<BYTE*>(&v), sizeof v) < 0)
      Raise("A column cannot be converted");
    return static_cast<double>(v);
  }
  if (IsDateTimeFieldType(Kind)) {
    DBDATEREC2 rec{};
    if (dbanydatecrack(FProc, &rec, type, data) == FAIL) Raise("A column cannot be converted");
    const long micro = rec.datensecond / 1000;
    if (Kind == ftTime) return TDBDateTime{TimeOfDay(rec.datehour, rec.dateminute, rec.datesecond, micro, false)};
    return TDBDateTime{DayAndTime(rec.dateyear, rec.datemonth + 1, rec.datedmonth, rec.datehour, rec.dateminute,
                                  rec.datesecond, micro)};
  }
  if (Kind == ftBCD || Kind == ftFMTBcd || Kind == ftGuid) {
    char text[128] = {};
    const DBINT n = dbconvert(FProc, type, data, len, SYBCHAR, reinterpret_cast<BYTE*>(text), sizeof text - 1);
    if (n < 0) Raise("A column cannot be converted");
    const std::string_view t(text, static_cast<size_t>(n));
    return Kind == ftGuid ? TDBValue(std::string(t)) : DecimalValue(Trim(t), Kind);
  }
  return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(std::max<DBINT>(len, 0)));
}

void TZDBLibConnection::Run(const std::string& SQL, std::vector<TFieldDef>* Columns, std::vector<TDBValue>* Rows,
                            int64_t* Affected) {
  if (!FProc) throw EZSQLException("Not connected to the database");
  FMessages.Clear();
  if (dbcmd(FProc, SQL.c_str()) == FAIL) Raise("The statement cannot be sent");
  if (dbsqlexec(FProc) == FAIL) Raise("The statement failed");
  bool haveResult = false;
  if (Affected) *Affected = -1;
  DBLIB_RETCODE rc;
  while ((rc = dbresults(FProc)) != NO_MORE_RESULTS) {
    if (rc == FAIL) Raise("The statement failed");
    const int ncols = dbnumcols(FProc);
    if (ncols > 0 && !haveResult && Columns && Rows) {
      haveResult = true;
      Columns->clear();
      for (int c = 1; c <= ncols; ++c) {
        TFieldDef d;
        const char* name = dbcolname(FProc, c);
        d.Name = name ? name : "";
        DBTYPEINFO* info = dbcoltypeinfo(FProc, c);
        d.DataType = DBLibFieldType(dbcoltype(FProc, c), info ? info->precision : 0, info ? info->scale : 0,
                                    d.Precision);
        d.Scale = info ? info->scale : 0;
        d.Size = dbcollen(FProc, c);
        Columns->push_back(std::move(d));
      }
      STATUS row;
      while ((row = dbnextrow(FProc)) != NO_MORE_ROWS) {
        if (row == FAIL) Raise("A row cannot be read");
        if (row != REG_ROW) continue;  // compute rows
        for (int c = 1; c <= ncols; ++c) Rows->push_back(ColumnValue(c, (*Columns)[static_cast<size_t>(c - 1)].DataType));
      }
    } else if (ncols > 0) {
      dbcanquery(FProc);
    }
    if (Affected && DBCOUNT(FProc) >= 0) *Affected = DBCOUNT(FProc);
  }
  // An error raised by the server after the first result still fails the batch.
  if (FMessages.Number != 0) Raise("The statement failed");
}

std::string TZDBLibStatement::Text(const std::vector<const TParam*>& Values) const {
  return MSSQLStatementText(FSQL, Values);
}

void TZDBLibStatement::Execute(const std::vector<const TParam*>& Values) {
  CloseCursor();
  FColumns.clear();
  FConnection.Run(Text(Values), &FColumns, &FRows, &FRowsAffected);
  FRowCount = FColumns.empty() ? 0 : FRows.size() / FColumns.size();
  FNext = 0;
}

}  // namespace

std::unique_ptr<TZConnection> CreateDBLibConnection() { return std::make_unique<TZDBLibConnection>(); }

}  // namespace quarn
