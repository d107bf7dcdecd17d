/*
 * Builds SQL text, runs statements for datasets and record sets, and lends out database
 * connections from a pool. A service connection gets its link from its connector: pooled for MySQL
 * and Oracle, its own for SQL Server. Record sets wrap a dataset, which parses its text into
 * pieces and marker names, prepares one statement and runs it through the connection's Waiting.
 * Pool elements and the list of unanswering servers are shared under FCritSection, while a
 * separate counting semaphore limits the connections. Failures travel as EZSQLException, whose
 * flags decide whether a read is repeated, a connection dropped or a server marked.
 */
#include "data/pvx_ZeosConnector.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <unordered_map>

#include "base/SystemLog.h"
#include "base/SystemUtilities.h"
#include "data/DatabaseFailureLog.h"
#include "data/RetryPolicy.h"
#include "data/ZeosDrivers.h"
#include "server/SenderWorkers.h"

namespace quarn {

namespace {

bool IsNameStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' || c >= 0x80;
}

bool IsNameChar(unsigned char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '#'; }

// Stricter than IsNameChar: a byte from 0x80 up is refused anywhere, and so is a leading digit, so
// such names get quoted. "Order_1" is plain; "1st", "my table" and the empty string are not.
bool IsPlainIdentifier(std::string_view S) {
  if (S.empty() || !IsNameStart(static_cast<unsigned char>(S[0])) || static_cast<unsigned char>(S[0]) >= 0x80)
    return false;
  for (char c : S) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x80 || !IsNameChar(u)) return false;
  }
  return true;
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
      // The first closing quote that is not doubled ends the name, and whatever follows it is
      // dropped. A text with no closing quote is taken to its end.
      break;
    }
    r += Quoted[i++];
  }
  return r;
}

// Keeps the last two decimal digits: 7 gives "07" and 123 gives "23".
std::string TwoDigits(int v) {
  char b[3] = {static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10), 0};
  return b;
}

// Pads with zeros on the left up to n digits and never shortens: Digits(5, 3) is "005",
// Digits(12345, 4) stays "12345".
std::string Digits(int v, int n) {
  std::string s = std::to_string(v);
  if (static_cast<int>(s.size()) < n) s.insert(0, static_cast<size_t>(n) - s.size(), '0');
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// SQL text.

TZParsedSQL ParseZeosSQL(std::string_view SQL, TZSQLDialect Dialect) {
  // Every dialect other than MySQL and SQL Server is scanned by the standard rules.
  return ScanSqlMarkers(SQL, Dialect == sdMySQL   ? TSqlMarkerDialect::MySQL
                             : Dialect == sdMSSQL ? TSqlMarkerDialect::MSSQL
                                                  : TSqlMarkerDialect::Standard);
}

// Quotes a possibly dotted name part by part, so that the points between schema and table stay
// outside the quotes. For SQL Server, dbo.my table becomes dbo.[my table]; for MySQL, a part
// written "Order Lines" in double quotes is unquoted and put in backticks instead.
std::string QuoteZeosIdentifier(std::string_view Name, TZSQLDialect Dialect) {
  const char open = Dialect == sdMySQL ? '`' : (Dialect == sdMSSQL ? '[' : '"');
  const char close = Dialect == sdMySQL ? '`' : (Dialect == sdMSSQL ? ']' : '"');
  std::string r;
  size_t i = 0;
  // The test is <= so that an empty name, or the empty part after a last point, still goes through
  // the loop once and comes out as an empty pair of quotes.
  while (i <= Name.size()) {
    // One part: a quoted run (kept as it is when it is already this dialect's quoting)
    // or the text up to the next point.
    size_t end = i;
    while (end < Name.size() && Name[end] != '.') {
      const char c = Name[end];
      if (c == '"' || c == '`' || c == '[') {
        // A point inside a quoted run belongs to the name, so the whole run is stepped over before
        // the search for a separating point goes on.
        end = SkipQuotedSQL(Name, end, c == '[' ? ']' : c, false);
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
      // The part carries another dialect's quoting. Its quotes are taken off first; otherwise they
      // would become characters of the name inside the new quotes.
      if (inner.size() >= 2 && (inner.front() == '"' || inner.front() == '`' || inner.front() == '[')) {
        const char q = inner.front() == '[' ? ']' : inner.front();
        inner = UnquoteName(inner, q);
      }
      r += open;
      for (char c : inner) {
        r += c;
        // A closing quote inside the name is doubled so that it does not end the name early: for
        // SQL Server, a]b is written [a]]b].
        if (c == close) r += close;
      }
      r += close;
    }
    i = end + 1;
  }
  return r;
}

// Writes a value as Transact-SQL source text. The variant's alternative picks the form, and Kind
// refines it where one alternative serves several column types: a date and time can be a date, a
// time or both, and a string can be characters or bytes.
std::string MSSQLLiteral(const TDBValue& V, TFieldType Kind) {
  struct Visitor {
    TFieldType Kind;
    std::string operator()(std::monostate) const { return "NULL"; }
    std::string operator()(bool b) const { return b ? "1" : "0"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const {
      // Infinity and NaN have no literal in SQL Server, so the statement is refused here before
      // any text is sent.
      if (!std::isfinite(d)) throw EZSQLException("A floating-point parameter is not a finite number");
      char buf[64];
      // This form of to_chars gives the shortest digits that read back as the same double, and it
      // uses no locale, so the point is never a comma. The value 5.0 comes out as "5" and leaves
      // this method as "5E0".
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
      // The date alone is written without separators, as '20240305', which SQL Server reads the
      // same under every language and DATEFORMAT setting. The T form below, such as
      // '2024-03-05T14:07:09.250', has the same property.
      if (Kind == ftDate) return "'" + Digits(y, 4) + TwoDigits(m) + TwoDigits(d) + "'";
      if (Kind == ftTime) return "'" + time + "'";
      return "'" + Digits(y, 4) + "-" + TwoDigits(m) + "-" + TwoDigits(d) + "T" + time + "'";
    }
    std::string operator()(const std::string& s) const {
      // Bytes are written in hexadecimal without quotes, two digits for each byte: the bytes of
      // "AB" give 0x4142. An empty value gives 0x alone.
      if (zdriver::IsBytesKind(Kind)) {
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
          // The text O'Neil leaves here as N'O''Neil'. Without the doubling, the quote would end
          // the literal and the rest would be read as SQL.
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

// Puts the values into the text itself in place of the markers. Pieces holds one more entry than
// Names, because marker i stands between Pieces[i] and Pieces[i + 1]. A marker with no value, or
// with a null pointer for one, is written as NULL.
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
  if (SameText(Protocol, "mysql")) return zdriver::CreateMySQLConnection();
  if (SameText(Protocol, "oracle")) return zdriver::CreateODBCConnection();
  if (SameText(Protocol, "mssql")) return zdriver::CreateFreeTDSConnection();
  throw EZSQLException("Requested database driver was not found: " + Protocol);
}

// ---------------------------------------------------------------------------------------
// Datasets.

TZAbstractDataset::~TZAbstractDataset() {
  // A destructor that lets an exception out ends the program, so a failure to close is dropped
  // here.
  try {
    Close();
  } catch (...) {
  }
}

// The old statement must go with the old text: Prepare returns at once while FStatement is set, so
// a statement kept here would go on running the former SQL. The dialect is taken from the
// connection at this moment, or is the standard one when there is none.
void TZAbstractDataset::SetSQL(const std::string& Value) {
  Close();
  FStatement.reset();
  FSQL = Value;
  FParsed = ParseZeosSQL(Value, Connection ? Connection->Dialect() : sdStandard);
  FParams.Rebuild(FParsed.Names);
}

// Makes the statement once and keeps it for later runs; SetSQL, SetTableName and the retry in
// InternalOpen reset FStatement to have it made again.
void TZAbstractDataset::Prepare() {
  if (FStatement) return;
  if (!Connection || !Connection->Connected()) zdriver::RaiseNotConnected();
  FStatement = Connection->Waiting([&] { return Connection->CreateStatement(FParsed); });
}

// Gives one entry per marker, in the order of the markers. A name used twice in the SQL yields the
// same parameter twice, and a name without a parameter yields null. The pointers lead into
// FParams, so the result must be used before the parameters are rebuilt.
std::vector<const TParam*> TZAbstractDataset::MarkerValues() const {
  std::vector<const TParam*> values;
  values.reserve(FParsed.Names.size());
  constexpr size_t cFewMarkers = 8;
  if (FParsed.Names.size() <= cFewMarkers) {
    for (const std::string& name : FParsed.Names) values.push_back(FParams.FindParam(name));
    return values;
  }
  // Many markers: the parameters by their ASCII-folded names (as FindParam compares them).
  std::unordered_map<std::string, const TParam*> byName;
  byName.reserve(static_cast<size_t>(FParams.Count()));
  // The map is built once and replaces a search through the parameters for each marker. emplace
  // keeps the first of several parameters with equal folded names.
  for (int i = 0; i < FParams.Count(); ++i) byName.emplace(LowerCase(FParams.Items(i).Name), &FParams.Items(i));
  for (const std::string& name : FParsed.Names) {
    const auto found = byName.find(LowerCase(name));
    values.push_back(found == byName.end() ? nullptr : found->second);
  }
  return values;
}

namespace {

// The statement reads and changes nothing: it begins with SELECT (after blanks, comments and
// opening parentheses) and holds no FOR UPDATE or other lock of rows.
bool IsPlainRead(const TZParsedSQL& SQL) {
  // The first piece is the text before the first marker, so the leading verb has to stand in it.
  const std::string& text = SQL.Pieces[0];
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (std::isspace(c) || c == '(') {
      ++i;
    } else if (text.compare(i, 2, "--") == 0) {
      i = text.find('\n', i);
      // A comment that runs to the end of this piece leaves no verb to look at, so the answer is
      // no and the statement is not repeated.
      if (i == std::string::npos) return false;
    } else if (text.compare(i, 2, "/*") == 0) {
      i = text.find("*/", i);
      if (i == std::string::npos) return false;
      i += 2;
    } else {
      break;
    }
  }
  // A statement that begins with another word, such as WITH, counts as no plain read even if it
  // only reads. The error is then passed to the caller.
  if (i + 6 > text.size() || !SameText(text.substr(i, 6), "SELECT")) return false;
  // The whole text is searched, literals and comments included. The words FOR UPDATE inside a
  // string literal also make the answer no, which costs only the second attempt.
  const std::string whole = UpperCase(SQL.Joined("?"));
  return whole.find("FOR UPDATE") == std::string::npos && whole.find("LOCK IN SHARE MODE") == std::string::npos &&
         whole.find("WITH LOCK") == std::string::npos;
}

}  // namespace

void TZAbstractDataset::RunOpen(std::vector<TFieldDef>& Defs) {
  Prepare();
  Connection->Waiting([&] { FStatement->Execute(MarkerValues()); });
  FRowsAffected = FStatement->RowsAffected();
  Defs = FStatement->ResultColumns();
  // A count that is unknown or negative becomes 0 in FRowsExpected.
  const int64_t rows = FStatement->ResultRowCount();
  FRowsExpected = rows > 0 ? static_cast<size_t>(rows) : 0;
}

// The state of the link and of the transaction is taken before the first attempt, because the
// failure itself changes it: afterwards, the connection would look broken in every case.
void TZAbstractDataset::InternalOpen(std::vector<TFieldDef>& Defs) {
  // A read outside any transaction on a link the server dropped since the connection last
  // used it (the server restarted, the session was killed) runs once more on a new session of
  // the connection: nothing was read yet, and nothing was changed. A server that did not
  // answer at all is not tried again (the caller's wait is bounded), nor is a link that broke
  // before this statement.
  const bool mayRunAgain =
      Connection && Connection->Connected() && !Connection->IsBroken() && !Connection->InTransaction();
  TRetries retries(cDroppedLinkRetries);
  for (;;) {
    try {
      RunOpen(Defs);
      return;
    } catch (const EZSQLException& E) {
      // A lost link alone is not enough: a timeout, an unknown outcome or a statement that is no
      // plain read sends the error on to the caller, as does running out of retries.
      if (!retries.Again(mayRunAgain && E.ConnectionLost && !E.TimedOut && !E.OutcomeUnknown && IsPlainRead(FParsed)))
        throw;
      // A server whose sessions are cut again and again drops a read's link on every call:
      // said once an interval, as the database's other failures are.
      const std::string where = "The database server dropped the link of a read";
      if (std::string note; DatabaseFailureLineDue(where, ExceptionMessage(E), note))
        Logger().Warn(where + " (" + ExceptionMessage(E) + "): read again on a new session" + note);
      // The statement belongs to the session that was dropped, so it is freed before the
      // reconnect, and RunOpen then prepares a new one. If Connect throws, the exception leaves
      // this method: one thrown inside a handler is not caught by the same try.
      FStatement.reset();
      Connection->Disconnect();
      Connection->Connect();
    }
  }
}

void TZAbstractDataset::InternalInitFieldDefs(std::vector<TFieldDef>& Defs) {
  Prepare();
  Connection->Waiting([&] { FStatement->Describe(Defs); });
}

bool TZAbstractDataset::InternalFetch(TDBValue* Row) { return FStatement && FStatement->Fetch(Row); }

void TZAbstractDataset::InternalClose() {
  if (FStatement) FStatement->CloseCursor();
}

// Runs the statement once, with no second attempt after a lost link as InternalOpen has, since the
// statement may change data.
void TZAbstractDataset::ExecSQL() {
  Prepare();
  Connection->Waiting([&] { FStatement->Execute(MarkerValues()); });
  FRowsAffected = FStatement->RowsAffected();
  // With the dataset closed, no fetch will follow, so the cursor is released at once. An open
  // dataset still reads from this same statement.
  if (!Active()) FStatement->CloseCursor();
}

// Runs a separate statement and leaves FStatement alone, so a table can post or delete while its
// own cursor is open. Values must follow the order of the markers. The row count and the generated
// key are read before the cursor is closed; InsertID may be null when no key is wanted.
int64_t TZAbstractDataset::RunStatement(const std::string& SQLText, const std::vector<const TParam*>& Values,
                                        int64_t* InsertID) {
  // SQLText holds "?" markers only.
  std::unique_ptr<TZStatement> st = Connection->Waiting([&] {
    std::unique_ptr<TZStatement> made = Connection->CreateStatement(ParseZeosSQL(SQLText, Connection->Dialect()));
    made->Execute(Values);
    return made;
  });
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
  // The piece is filled in directly and not sent through ParseZeosSQL, so a character in the table
  // name that looks like a marker stays part of the name.
  FParsed.Pieces[0] = "SELECT * FROM " + QuoteZeosIdentifier(Value, Connection ? Connection->Dialect() : sdStandard);
  FParams.Clear();
}

// Builds the WHERE text that finds one row by its old values and appends a value for each marker.
// Key columns are used if there are any; otherwise, all columns but the blobs. Without a key, a
// row with a = 1 and b null gives "a = ? AND b IS NULL" and the single value 1.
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
    // A comparison with = is never true for NULL in SQL, so a null column needs IS NULL and takes
    // neither a marker nor a value.
    if (DBValueIsNull(OldRow[i])) {
      where += " IS NULL";
    } else {
      where += " = ?";
      Values.emplace_back(d.Name);
      Values.back().SetValue(OldRow[i]);
      Values.back().DataType = d.DataType;
    }
  }
  // An empty condition would leave a WHERE with nothing after it. This is reached when there is no
  // key and each column is a blob, or when there are no columns.
  if (where.empty()) throw EDatabaseError("The table " + FTableName + " has no column that can identify a row");
  return where;
}

// A null OldRow means an insert; otherwise, the row that matches OldRow is updated. Names and
// values come from the same loop over the columns, which keeps the markers and the bound values in
// step.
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
      // Null columns are left out of the insert, so the server fills them with their default or a
      // generated key.
      if (DBValueIsNull(NewRow[i])) continue;
      if (!columns.empty()) {
        columns += ", ";
        markers += ", ";
      }
      columns += QuoteZeosIdentifier(defs[i].Name, dialect);
      markers += "?";
      addValue(i);
    }
    // With no column to name, the engines differ in how they write a row of defaults: MySQL takes
    // empty lists, the others DEFAULT VALUES.
    if (columns.empty())
      sql = "INSERT INTO " + table + (dialect == sdMySQL ? " () VALUES ()" : " DEFAULT VALUES");
    else
      sql = "INSERT INTO " + table + " (" + columns + ") VALUES (" + markers + ")";
  } else {
    std::string sets;
    for (size_t i = 0; i < defs.size(); ++i) {
      // Only changed columns are written, so a change another session made to a different column
      // of the row is not overwritten.
      if (OldRow[i] == NewRow[i]) continue;
      if (!sets.empty()) sets += ", ";
      sets += QuoteZeosIdentifier(defs[i].Name, dialect) + " = ?";
      addValue(i);
    }
    // Nothing changed, so no statement is sent, and the check of the row count below is not
    // reached.
    if (sets.empty()) return;
    // KeyCondition appends its values behind those of the SET list, just as its markers come later
    // in the text. If it ran before the SET loop, the values would be bound to the wrong markers.
    sql = "UPDATE " + table + " SET " + sets + " WHERE " + KeyCondition(OldRow, values);
  }
  std::vector<const TParam*> bound;
  // The addresses are taken once the vector is complete, because a vector that grows moves its
  // elements and would leave these pointers dangling.
  for (const TParam& p : values) bound.push_back(&p);
  int64_t insertID = 0;
  const int64_t affected = RunStatement(sql, bound, &insertID);
  // The condition holds the old values, so a row that another session deleted, or whose compared
  // columns it changed, is no longer found, and the count is 0.
  if (OldRow && affected != 1)
    throw EDatabaseError("The row to update was changed or deleted by another user");
  // The key the server generated is written back into the caller's row, so that the row can be
  // found again by its key later. An ID of 0 means that none was generated.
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
  // As in InternalPost, any count other than one raises: the row as it was read is no longer there
  // to delete.
  if (RunStatement(sql, bound, nullptr) != 1)
    throw EDatabaseError("The row to delete was changed or deleted by another user");
}

// ---------------------------------------------------------------------------------------
// Connections and the pool.

namespace {
// A wait the call's bound does not allow, as the engine's error.
[[noreturn]] void RaiseZeosWaitRefused(const EDatabaseWaitRefused& E) {
  // The kind of refusal decides the flags, and with them what Kind answers: Busy for a busy
  // server, Unavailable for one that did not answer and for the remaining case, which is marked as
  // an exhausted pool.
  if (E.Busy) throw ZeosServerBusyError(E.Seconds);
  if (E.Unanswered) throw ZeosServerUnansweredError(E.Seconds);
  EZSQLException e(E.Message());
  e.PoolExhausted = true;
  throw e;
}
}  // namespace

int32_t ZeosWaitSeconds(int32_t ABound) {
  try {
    return DatabaseWaitSeconds(ABound);
  } catch (const EDatabaseWaitRefused& E) {
    RaiseZeosWaitRefused(E);
  }
}

int32_t BeginZeosWait(int32_t ABound, const TDatabaseServerProbe& AProbe) {
  try {
    return BeginDatabaseWait(ABound, AProbe);
  } catch (const EDatabaseWaitRefused& E) {
    RaiseZeosWaitRefused(E);
  }
}

// Logging in gets the shorter of the fixed connect timeout and the wait of the call. A wait of
// zero or less sets no limit of its own, so the fixed timeout applies.
int32_t ZeosConnectSeconds(int32_t AWaitSeconds) {
  return AWaitSeconds > 0 ? std::min<int32_t>(cZeosConnectTimeout, AWaitSeconds) : cZeosConnectTimeout;
}

int32_t TZConnection::BeginWait() {
  const int32_t seconds = BeginZeosWait(FCallBound, [this](int32_t ASeconds) { return AnswersWithin(ASeconds); });
  // The limit is set on the link only when it differs from the last one. FWaitSeconds is stored
  // after SetWaitSeconds has returned, so if that throws, the next wait sets the limit again.
  if (seconds != FWaitSeconds) {
    SetWaitSeconds(seconds);
    FWaitSeconds = seconds;
  }
  return seconds;
}

// Sorts the end of a wait: success and ordinary errors count as an answer, a lost link does not,
// and a lock conflict is noted separately. The error is rethrown only to learn its type and is not
// passed on from here.
void TZConnection::EndWait(const std::exception_ptr& AError) {
  if (!AError) {
    Answered();
    return;
  }
  // An engine's error other than a lost link is the server's answer too; but a lock conflict
  // (a lock wait the server ended, a deadlock), which the store's work is sent again for,
  // gives the call no bound back: its attempts end within the one bound.
  try {
    std::rethrow_exception(AError);
  } catch (const EZSQLException& E) {
    if (E.ConnectionLost) return;
    if (E.Kind() == TEngineErrorKind::Deadlock)
      NoteDatabaseConflict();
    else
      Answered();
  } catch (...) {
    Answered();
  }
}

bool IsMySQLLockConflictNumber(int32_t ANumber) {
  return ANumber == cMySQLDeadlockNumber || ANumber == cMySQLLockWaitTimeoutNumber;
}

// The order of the tests matters, since one error can carry several flags and the first match
// wins. Flags come first, then error numbers, then the texts by which the engines' deadlocks are
// known.
TEngineErrorKind EZSQLException::Kind() const {
  // The link to the server lost: while a commit was on its way the change may be stored;
  // otherwise nothing was, and the call may be sent again.
  if (OutcomeUnknown) return TEngineErrorKind::OutcomeUnknown;
  // Must stand before the test for a lost link: ZeosServerBusyError sets ConnectionLost as well,
  // and would otherwise be reported as Unavailable.
  if (Busy) return TEngineErrorKind::Busy;
  if (ConnectionLost || PoolExhausted) return TEngineErrorKind::Unavailable;
  if (IsMySQLLockConflictNumber(ErrorCode)) return TEngineErrorKind::Deadlock;
  // A table that cannot grow (its volume full) and a disk the server waits on.
  constexpr int32_t cMySQLTableFullErrorNumber = 1114;  // ER_RECORD_FILE_FULL
  constexpr int32_t cMySQLDiskFullErrorNumber = 1021;   // ER_DISK_FULL
  if (ErrorCode == cMySQLTableFullErrorNumber || ErrorCode == cMySQLDiskFullErrorNumber)
    return TEngineErrorKind::VolumeFull;
  constexpr int32_t cMySQLStatementLimitErrorNumber = 1461;  // ER_MAX_PREPARED_STMT_COUNT_REACHED
  if (ErrorCode == cMySQLStatementLimitErrorNumber) return TEngineErrorKind::StatementLimit;
  for (std::string_view deadlock : {cMySQLDeadlockText, cMSSQLDeadlockText, cOracleDeadlockText})
    if (Message().find(deadlock) != std::string::npos) return TEngineErrorKind::Deadlock;
  // A table or index the server found damaged when it read it.
  switch (ErrorCode) {
    case 1034:  // ER_NOT_KEYFILE
    case 1194:  // ER_CRASHED_ON_USAGE
    case 1195:  // ER_CRASHED_ON_REPAIR
    case 1712:  // ER_INDEX_CORRUPT
    case 1817:  // ER_INNODB_INDEX_CORRUPT
      return TEngineErrorKind::StoreDamaged;
    default:
      return TEngineErrorKind::Unrecognised;
  }
}

// True when the server refused the login because its own limit, or that of the user, is reached.
// This differs from PoolExhausted, which tells of waits refused or slots missing on this side.
bool EZSQLException::NoConnectionToSpare() const {
  constexpr int32_t cMySQLTooManyConnections = 1040;      // ER_CON_COUNT_ERROR
  constexpr int32_t cMySQLTooManyUserConnections = 1203;  // ER_TOO_MANY_USER_CONNECTIONS
  return ErrorCode == cMySQLTooManyConnections || ErrorCode == cMySQLTooManyUserConnections;
}

// ConnectionLost makes Kind answer Unavailable, while TimedOut keeps InternalOpen from trying a
// read again and makes Acquire mark the server as unanswering.
EZSQLException ZeosServerUnansweredError(int32_t ASeconds) {
  EZSQLException e("The database server has not answered within " + std::to_string(ASeconds) + " s");
  e.ConnectionLost = true;
  e.TimedOut = true;
  return e;
}

// The flags match those of an unanswered server but for Busy, by which Kind gives a different
// answer and Acquire leaves the server unmarked: it did respond, and only a lock or another
// session was in the way.
EZSQLException ZeosServerBusyError(int32_t ASeconds) {
  EZSQLException e("The database server is busy: a statement of this call waited " + std::to_string(ASeconds) +
                   " s behind another session");
  e.ConnectionLost = true;
  e.TimedOut = true;
  e.Busy = true;
  return e;
}

// Makes and opens a connection outside the pool, owned by the caller. The call bound is set first,
// so it is already in place when Connect runs; the isolation level follows once there is a
// session.
std::unique_ptr<TZConnection> CreateZeosConnection(const std::string& Protocol, const std::string& DatabaseLocation,
                                                   const std::string& UserID, const std::string& Password,
                                                   const std::string& DatabaseName) {
  std::unique_ptr<TZConnection> c = CreateZDriverConnection(Protocol);
  c->SetCallBound(DatabaseCallBoundNow());
  c->Protocol = Protocol;
  c->HostName = DatabaseLocation;
  c->User = UserID;
  c->Password = Password;
  c->Database = DatabaseName;
  c->Connect();
  c->SetTransactIsolation(tiReadCommitted);
  return c;
}

// The connection is only lent: it goes back through ReturnToPool and must not be deleted by the
// borrower, since the pool element still owns it.
TZConnection* CreateZeosPooledConnection(const std::string& Protocol, const std::string& DatabaseLocation,
                                         const std::string& UserID, const std::string& Password,
                                         const std::string& DatabaseName) {
  return ConnectionPool().Acquire(Protocol, DatabaseLocation, UserID, Password, DatabaseName);
}

// One set of options for the program, read by each pool that was given none of its own. The pool
// looks at them on every use, so a changed value counts from the next call on.
TZConnectionPoolOptions& PoolOptions() {
  static TZConnectionPoolOptions options;
  return options;
}

namespace {
// Built on the steady clock, so setting the system time neither ages nor renews idle connections.
// The result is in days, as a fraction: 43200 seconds are 0.5. Only differences between two values
// mean anything.
TDateTime MonotonicDays() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration<double>(since).count() / 86400.0;
}
}  // namespace

// A null AOptions, an empty AClock or an empty AFactory stands for the shared PoolOptions,
// MonotonicDays and CreateZeosConnection respectively. The options are not copied, so they must
// outlive the pool.
TZConnectionPool::TZConnectionPool(const TZConnectionPoolOptions* AOptions, TZPoolClock AClock,
                                   TZConnectionFactory AFactory)
    : FOptions(AOptions), FClock(std::move(AClock)), FFactory(std::move(AFactory)) {}

TZConnectionPool::~TZConnectionPool() {
  std::lock_guard<std::mutex> lock(FCritSection);
  // Connections still lent out are freed too, so no borrower may use one after the pool is gone.
  // Each is closed in its own try, so one failure does not keep the others open.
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

// Takes the pool's lock, which is not recursive, so it must not be called by code that already
// holds it.
int TZConnectionPool::Count() {
  std::lock_guard<std::mutex> lock(FCritSection);
  return static_cast<int>(FElements.size());
}

int TZConnectionPool::InUseCount() {
  std::lock_guard<std::mutex> lock(FCritSection);
  return static_cast<int>(std::count_if(FElements.begin(), FElements.end(), [](const auto& e) { return e->FInUse; }));
}

// Takes one of the free slots. A slot stays taken as long as its connection exists, idle time
// included; handing a connection back frees none. Wait here without holding FCritSection, because
// DeleteElement needs that lock held to give a slot back. A negative time is treated as no wait.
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
    // More slots given back than were taken means that one was returned twice. Raising here keeps
    // the count from passing cMaxConnections.
    if (FSemaphoreCount >= cMaxConnections) throw Exception(std::string(cPoolReturnMessage));
    ++FSemaphoreCount;
  }
  FSemaphoreSignal.notify_one();
}

// The caller must hold FCritSection. The element leaves the list before its connection is closed,
// and the slot is released last, even if closing throws; otherwise, the pool would lose a slot for
// good.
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
  // Compared in whole milliseconds: in days as a double, a connection idle for exactly the
  // idle time reads a hair older and would be closed.
  const TDateTime now = Now();
  // FIdleTimeout is in minutes: 10 gives 600000 ms.
  const long long idleMs = static_cast<long long>(Options().FIdleTimeout) * 60000;
  // Runs from the end because DeleteElement moves the later elements down by one, which leaves the
  // positions still to be visited unchanged.
  for (size_t i = FElements.size(); i-- > 0;) {
    const TZConnectionPoolElement& e = *FElements[i];
    if (!e.FInUse && std::llround((now - e.FLastUsed) * 86400000.0) > idleMs) DeleteElement(i);
  }
}

// Call with FCritSection held. The pointer leads into the vector, so it is good only until an
// entry is added or removed.
TZConnectionPool::TUnansweredServer* TZConnectionPool::Unanswered(const std::string& AProtocol,
                                                                   const std::string& AHostName) {
  for (TUnansweredServer& u : FUnanswered)
    if (u.Protocol == AProtocol && u.HostName == AHostName) return &u;
  return nullptr;
}

// Lists the server once. For one already listed, Trying is cleared, which lets the next caller
// make the next attempt.
void TZConnectionPool::NoteUnanswered(const std::string& AProtocol, const std::string& AHostName) {
  if (TUnansweredServer* u = Unanswered(AProtocol, AHostName)) {
    u->Trying = false;
    return;
  }
  FUnanswered.push_back({AProtocol, AHostName, false});
}

void TZConnectionPool::NoteAnswered(const std::string& AProtocol, const std::string& AHostName) {
  FUnanswered.erase(std::remove_if(FUnanswered.begin(), FUnanswered.end(),
                                   [&](const TUnansweredServer& u) {
                                     return u.Protocol == AProtocol && u.HostName == AHostName;
                                   }),
                    FUnanswered.end());
}

// Lets one caller at a time try a server that is listed as unanswering; the others get the error
// at once and do not each wait out their bound. Whoever passes here has set Trying, and must see
// to it that it is cleared or the entry removed, or no one could try that server again.
void TZConnectionPool::TryUnanswered(const std::string& AProtocol, const std::string& AHostName) {
  TUnansweredServer* u = Unanswered(AProtocol, AHostName);
  if (!u) return;
  if (u->Trying) throw ZeosServerUnansweredError(DatabaseCallBounds().CallSeconds.load());
  u->Trying = true;
}

// Lends a fitting idle connection, or makes a new one if a slot is free. FCritSection is held only
// to look at or change the lists, never during a ping, a wait for a slot or a login. Each way out
// after TryUnanswered either removes the server's entry or clears its Trying mark.
TZConnection* TZConnectionPool::Acquire(const std::string& Protocol, const std::string& HostName,
                                        const std::string& UserID, const std::string& Password,
                                        const std::string& DatabaseName) {
  const int32_t bound = DatabaseCallBoundNow();
  // A call that has waited its bound for a server already is told so at once: it neither
  // pings nor connects again.
  ZeosWaitSeconds(bound);
  // Each round lends a connection, throws, or removes one that failed its ping, so the loop ends
  // when no idle connection fits.
  for (;;) {
    TZConnection* candidate = nullptr;
    TZConnectionPoolElement* chosen = nullptr;
    bool ping = false;
    {
      std::lock_guard<std::mutex> lock(FCritSection);
      RemoveIdleConnections();
      // The search starts with the connections added last, and going backwards also allows
      // DeleteElement within the loop.
      for (size_t i = FElements.size(); i-- > 0 && !candidate;) {
        TZConnectionPoolElement& e = *FElements[i];
        if (e.FInUse) continue;
        TZConnection& c = *e.FConnection;
        // All five values must match exactly, password included, so a session is never lent to a
        // caller who gave another login.
        if (c.Protocol != Protocol || c.HostName != HostName || c.User != UserID || c.Password != Password ||
            c.Database != DatabaseName)
          continue;
        if (!c.Connected() || c.IsBroken()) {
          DeleteElement(i);
          continue;
        }
        const int32_t pingInterval = Options().FPingInterval;
        const double idleMs = (Now() - e.FLastUsed) * 86400000.0;
        // A connection is lent without a ping only if it is not suspect, was used recently and its
        // server is not listed. With FPingInterval at 30000, one idle for 45000 ms is pinged and
        // one idle for 10000 ms is not; 0 means always ping.
        ping = e.FSuspect || pingInterval == 0 || idleMs > pingInterval || Unanswered(Protocol, HostName);
        // Runs before FInUse is set: when it throws, the connection stays free for others.
        if (ping) TryUnanswered(Protocol, HostName);
        e.FInUse = true;
        candidate = &c;
        chosen = &e;
      }
      if (candidate && !ping) {
        chosen->FLastUsed = Now();
        candidate->SetCallBound(bound);
        return candidate;
      }
      if (!candidate) TryUnanswered(Protocol, HostName);
    }
    if (!candidate) break;
    // The ping runs outside the lock: a server that does not answer holds only this caller,
    // for at most the call bound.
    candidate->SetCallBound(bound);
    try {
      candidate->BeginWait();
    } catch (...) {
      // No wait may begin for this call (none of its bound left, or no thread to spare): the
      // connection stays as it was, and the call is told.
      std::lock_guard<std::mutex> lock(FCritSection);
      // The element is looked for again by its connection, since positions may have shifted while
      // the lock was free.
      for (auto& e : FElements)
        if (e->FConnection.get() == candidate) e->FInUse = false;
      if (TUnansweredServer* u = Unanswered(Protocol, HostName)) u->Trying = false;
      throw;
    }
    bool answered = false;
    try {
      answered = candidate->Ping();
      if (answered) candidate->Answered();
    } catch (...) {
    }
    // Read now, because DeleteElement below frees the candidate.
    const bool timedOut = !answered && candidate->TimedOut();
    std::lock_guard<std::mutex> lock(FCritSection);
    for (size_t i = 0; i < FElements.size(); ++i) {
      TZConnectionPoolElement& e = *FElements[i];
      if (e.FConnection.get() != candidate) continue;
      if (answered) {
        NoteAnswered(Protocol, HostName);
        e.FSuspect = false;
        e.FLastUsed = Now();
        return candidate;
      }
      // A connection whose server went away is dropped; the search goes on, unless the
      // server did not answer at all: then the caller is told so at once.
      DeleteElement(i);
      break;
    }
    if (timedOut) {
      NoteUnanswered(Protocol, HostName);
      throw ZeosServerUnansweredError(bound);
    }
    if (TUnansweredServer* u = Unanswered(Protocol, HostName)) u->Trying = false;
  }
  // No idle connection fitted, so a slot is needed for a new one. From here on, the slot must end
  // up with an element in the list or be given back, which both handlers below do.
  if (!WaitForCount(Options().FWaitTimeout)) {
    {
      std::lock_guard<std::mutex> lock(FCritSection);
      if (TUnansweredServer* u = Unanswered(Protocol, HostName)) u->Trying = false;
    }
    EZSQLException exhausted(Format(cPoolTimeoutMessage, Count()));
    exhausted.PoolExhausted = true;
    throw exhausted;
  }
  // The new connection is made outside the lock: logging in takes a round trip or more,
  // and other threads may lend and hand back meanwhile.
  std::unique_ptr<TZConnection> made;
  try {
    made = FFactory ? FFactory(Protocol, HostName, UserID, Password, DatabaseName)
                    : CreateZeosConnection(Protocol, HostName, UserID, Password, DatabaseName);
    if (!made) throw EZSQLException("No connection was made");
    made->SetCallBound(bound);
    auto element = std::make_unique<TZConnectionPoolElement>();
    element->FInUse = true;
    element->FLastUsed = Now();
    // The plain pointer is taken before made is moved into the element, after which made is empty.
    TZConnection* result = made.get();
    std::lock_guard<std::mutex> lock(FCritSection);
    NoteAnswered(Protocol, HostName);
    element->FConnection = std::move(made);
    FElements.push_back(std::move(element));
    return result;
  } catch (const EZSQLException& E) {
    // The connection is closed before its slot is released, so that a waiting thread does not open
    // another while this one still exists.
    made.reset();
    ReleaseCount();
    std::lock_guard<std::mutex> lock(FCritSection);
    // Only a server that gave no answer is listed. A busy one, or one that refused the login, did
    // respond, so others may go on trying it. The lock taken in the try block was already released
    // as the exception left it.
    if (E.TimedOut && !E.Busy)
      NoteUnanswered(Protocol, HostName);
    else if (TUnansweredServer* u = Unanswered(Protocol, HostName))
      u->Trying = false;
    throw;
  } catch (...) {
    made.reset();
    ReleaseCount();
    std::lock_guard<std::mutex> lock(FCritSection);
    if (TUnansweredServer* u = Unanswered(Protocol, HostName)) u->Trying = false;
    throw;
  }
}

// Ends the borrower's transaction and marks the connection free, or drops it. Null, and a
// connection that the pool does not hold, are ignored. The rollback runs without the lock because
// it needs the server.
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
    // A broken connection (the link lost) is closed with its kept statements, never kept.
    if (!Connection->Connected() || Connection->IsBroken())
      drop = true;
    else if (Connection->InTransaction())
      Connection->Rollback();
  } catch (...) {
    // If the rollback fails, the state of the session is unknown, so the connection must not reach
    // another borrower.
    drop = true;
  }
  std::lock_guard<std::mutex> lock(FCritSection);
  // Looked up a second time, because other threads may have added or removed elements during the
  // rollback.
  const std::ptrdiff_t at = find();
  if (at >= 0) {
    TZConnectionPoolElement& e = *FElements[static_cast<size_t>(at)];
    e.FInUse = false;
    e.FLastUsed = Now();
    // The server of a connection that lost its link has likely dropped the others too (it
    // went down or restarted), those lent out now as well: each is pinged before it is lent
    // again.
    if (Connection->IsBroken())
      for (auto& other : FElements)
        if (other->FConnection->Protocol == Connection->Protocol &&
            other->FConnection->HostName == Connection->HostName)
          other->FSuspect = true;
    // A call that the server did not answer within its bound: the next callers are told at
    // once, while one of them tries the server again.
    if (Connection->IsBroken() && Connection->TimedOut()) NoteUnanswered(Connection->Protocol, Connection->HostName);
    // Comes last, since it frees the connection that the tests above still read.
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

// This base has no engine: a connector that is to be used must override both this method and
// DestroyZConnection.
TZConnection* TZeosServiceConnector::CreateZConnection() { throw EAbstractError("Abstract Error"); }

void TZeosServiceConnector::DestroyZConnection(TZConnection*&) { throw EAbstractError("Abstract Error"); }

TZConnection* TZeosMySQLServiceConnector::CreateZConnection() {
  return CreateZeosPooledConnection("mysql", DBLocation, DBUserID, DBPassword, DBName);
}

void TZeosMySQLServiceConnector::DestroyZConnection(TZConnection*& Connection) {
  ConnectionPool().ReturnToPool(Connection);
}

// MySQL by default reads || as a logical OR and + as addition of numbers, so text is joined by a
// function: the parts a and b give CONCAT(a, b).
std::string TZeosMySQLServiceConnector::ConcatSQL(std::initializer_list<std::string> AParts) const {
  std::string r;
  for (const std::string& part : AParts) r += (r.empty() ? "" : ", ") + part;
  return "CONCAT(" + r + ")";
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
  // SQL Server connections do not go through the pool. Ownership passes to the caller as a plain
  // pointer, and DestroyZConnection deletes it.
  return CreateZeosConnection("mssql", DBLocation, DBUserID, DBPassword, DBName).release();
}

void TZeosMSSQLServiceConnector::DestroyZConnection(TZConnection*& Connection) {
  delete Connection;
  Connection = nullptr;
}

// ---------------------------------------------------------------------------------------
// Service connections.

TZeosServiceConnection::TZeosServiceConnection(TServiceConnector& aServiceConnector)
    : TDatabaseServiceConnection(aServiceConnector) {
  // Checked before ZeosConnector is used, as a connector of another family has no
  // CreateZConnection to offer.
  if (!dynamic_cast<TZeosServiceConnector*>(&aServiceConnector))
    throw Exception("A MySQL, SQL Server or Oracle connection needs a connector of one of those engines");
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
  // The rules for escaping can depend on the live connection, so the general version serves only
  // when there is none.
  if (!Connection) return TDatabaseServiceConnection::EscapeString(S);
  return Connection->EscapeString(S);
}

std::unique_ptr<TAnyDBTransaction> TZeosServiceConnection::CreateDBTransaction() {
  return std::make_unique<TZeosTransaction>(this);
}

// A non-empty SQL wins over DataSourceName and gives a read-only query. With an empty SQL, the
// table named by DataSourceName is opened, which can post and delete rows. The caller owns the
// result.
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
  // Ownership moves from the smart pointer to the record set's handle.
  return static_cast<TZeosServiceConnection*>(Connection)->CreateZeosDataset(aSQL, aDataSourceName, aForUpdate).release();
}

std::string TZeosRecordSet::GetProperty_SQL() { return GetProperty_Query()->SQL(); }

void TZeosRecordSet::SetProperty_SQL(const std::string& Value) {
  // The wrappers hold pointers to the dataset's fields and parameters, which SetSQL replaces, so
  // they are freed before it runs. A record count of -1 stands for not known.
  ClearFields();
  ClearParams();
  fRecordCount = -1;
  GetProperty_Query()->SetSQL(Value);
}

TAnyDBFieldClass TZeosRecordSet::FieldClass() { return &MakeZeosField; }
TAnyDBParameterClass TZeosRecordSet::ParameterClass() { return &MakeZeosParameter; }

void TZeosRecordSet::Prepare() { InitParameters(); }

// Makes a wrapper for each parameter of the dataset, pointing at the parameter itself. After the
// SQL has changed, this has to run again, since SetProperty_SQL frees the wrappers.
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
  // The wrappers of a first opening serve later ones too: Init runs only when there were no fields
  // before Open.
  const bool hadFields = FieldCount() > 0;
  GetProperty_Query()->Open();
  if (!hadFields) Init();
}

void TZeosRecordSet::Execute() {
  TZAbstractDataset& q = *GetProperty_Query();
  q.ExecSQL();
  const int64_t affected = q.RowsAffected();
  // The record count has 32 bits, so a larger number is cut to the limit and not wrapped:
  // 3000000000 becomes 2147483647. Anything below -1 becomes -1.
  fRecordCount = static_cast<int32_t>(std::clamp<int64_t>(affected, -1, INT32_MAX));
}

// ---------------------------------------------------------------------------------------
// Transactions.

TZeosTransaction::TZeosTransaction(TZeosServiceConnection* aConnection) : TNativeDBTransaction(aConnection) {
  InitHandle();
}

TZeosTransaction::~TZeosTransaction() { FinalizeHandle(); }

// The handle is the service connection's own link, merely borrowed. That is why DestroyHandle
// clears the pointer and frees nothing.
void* TZeosTransaction::CreateHandle() { return static_cast<TZeosServiceConnection*>(Connection)->Connection; }

void TZeosTransaction::DestroyHandle() { Handle = nullptr; }

void TZeosTransaction::StartTransaction() {
  ZConnection()->Waiting([this] { ZConnection()->StartTransaction(); });
}
void TZeosTransaction::Commit() {
  ZConnection()->Waiting([this] { ZConnection()->Commit(); });
}
// A rollback is not refused for a call whose time is spent: it ends what the call began, on
// the wait it was last given.
void TZeosTransaction::RollBack() { ZConnection()->Rollback(); }

// =======================================================================================
// What the drivers share (data/ZeosDrivers.h).

namespace zdriver {

namespace {

enum class TDecimalReading { Read, Refused, TooWide };

// Reads S into C in the accumulator T: an optional sign, digits with at most one ".", at
// most four decimals kept (the fifth rounds). With AMaxIntegerDigits > 0, more integer
// digits than that answer TooWide (for a reading in a wider accumulator).
template <class T>
TDecimalReading ReadDecimalText(std::string_view S, TCurrency& C, int AMaxIntegerDigits) {
  size_t i = 0;
  bool negative = false;
  if (i < S.size() && (S[i] == '-' || S[i] == '+')) negative = S[i++] == '-';
  T v = 0;
  int integerDigits = 0;
  int decimals = -1;
  bool roundUp = false;
  bool any = false;
  for (; i < S.size(); ++i) {
    const char c = S[i];
    if (c == '.' && decimals < 0) {
      decimals = 0;
      continue;
    }
    if (c < '0' || c > '9') return TDecimalReading::Refused;
    any = true;
    if (decimals >= 4) {
      // The fifth decimal alone decides the rounding, and later ones are only checked to be
      // digits. For "12.34567", v is 123456 after four decimals, the 7 sets roundUp, and the
      // result is 123457, which is 12.3457.
      if (decimals == 4) roundUp = c >= '5';
      ++decimals;
      continue;
    }
    // Leading zeros count as digits too, which at worst sends a small number to the wider reading.
    if (decimals < 0 && AMaxIntegerDigits > 0 && ++integerDigits > AMaxIntegerDigits) return TDecimalReading::TooWide;
    v = v * 10 + static_cast<T>(c - '0');
    // Only the wide reading can run past an amount (the narrow one has few digits).
    if constexpr (sizeof(T) > sizeof(int64_t))
      if (v > static_cast<T>(INT64_MAX) * 10) return TDecimalReading::Refused;
    if (decimals >= 0) ++decimals;
  }
  if (!any) return TDecimalReading::Refused;
  // Fills up to four decimals, the scale of an amount: "1.5" has v = 15 with one decimal and
  // becomes 15000, while "5" becomes 50000.
  for (int d = decimals < 0 ? 0 : std::min(decimals, 4); d < 4; ++d) v *= 10;
  if (roundUp) ++v;
  if (v > static_cast<T>(INT64_MAX)) return TDecimalReading::Refused;
  // The sign is applied after rounding, so halves round away from zero in both directions. C is
  // written only here, so a refused text leaves it as it was.
  C.Scaled = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  return TDecimalReading::Read;
}

}  // namespace

bool DecimalTextToCurrency(std::string_view S, TCurrency& C) {
  // An amount of at most 14 integer digits (every column of the kind that reads into an
  // amount has fewer) is read in 64 bits; a longer one in 128.
  constexpr int cNarrowDigits = 14;
  // With 14 integer digits and 4 decimals, v has at most 18 digits, and 999999999999999999 is
  // still below the limit of about 9.22e18, so the narrow reading cannot overflow.
  TDecimalReading r = ReadDecimalText<uint64_t>(S, C, cNarrowDigits);
  if (r == TDecimalReading::TooWide) r = ReadDecimalText<__int128>(S, C, 0);
  return r == TDecimalReading::Read;
}

// A decimal that does not fit an amount is kept as its text, so no digits are lost. Kinds other
// than ftBCD always stay text.
TDBValue DecimalValue(std::string_view Text, TFieldType Kind) {
  if (Kind == ftBCD) {
    TCurrency c;
    if (DecimalTextToCurrency(Text, c)) return c;
  }
  return std::string(Text);
}

// Returns a fraction of a day: 6 hours are 0.25. Hours may exceed 23, so 36 hours give 1.5, and
// the sign applies to the whole span.
TDateTime TimeOfDay(int Hour, int Minute, int Second, long Microsecond, bool Negative) {
  const double seconds = Hour * 3600.0 + Minute * 60.0 + Second + Microsecond / 1e6;
  return (Negative ? -seconds : seconds) / 86400.0;
}

TDateTime DayAndTime(int Year, int Month, int Day, int Hour, int Minute, int Second, long Microsecond) {
  TDateTime d = 0;
  if (!TryEncodeDate(Year, Month, Day, d)) return 0;  // a zero date: no date
  const double t = TimeOfDay(Hour, Minute, Second, Microsecond, false);
  // In a TDateTime, the fraction counts away from zero, also for days before the zero day. Day -1
  // at 06:00 is therefore -1.25; adding would give -0.75, which reads as another time.
  return d >= 0 ? d + t : d - t;
}

TSplitDateTime SplitDateTime(TDateTime V) {
  TSplitDateTime r{};
  DecodeDateTime(V, r.Year, r.Month, r.Day, r.Hour, r.Minute, r.Second, r.Millisecond);
  return r;
}

bool IsBytesKind(TFieldType Kind) {
  return Kind == ftBlob || Kind == ftBytes || Kind == ftVarBytes || Kind == ftGraphic;
}

// Returns null for tiNone, so the caller must test the result before building a statement from it.
const char* IsolationLevelSQL(TZTransactIsolationLevel Level) {
  switch (Level) {
    case tiReadUncommitted: return "READ UNCOMMITTED";
    case tiReadCommitted: return "READ COMMITTED";
    case tiRepeatableRead: return "REPEATABLE READ";
    case tiSerializable: return "SERIALIZABLE";
    case tiNone: break;
  }
  return nullptr;
}

void RaiseNotConnected() {
  EZSQLException e("Not connected to the database");
  // The flag makes Kind answer Unavailable, as for a link that was lost while in use.
  e.ConnectionLost = true;
  throw e;
}

void RaiseTransactionActive() { throw EZSQLException("A transaction is already active on this connection"); }

void RaiseNoTransaction() { throw EZSQLException("There is no active transaction to commit"); }

void CheckValueCount(size_t Given, size_t Expected) {
  if (Given != Expected) throw EZSQLException("Wrong number of parameter values for the statement");
}

}  // namespace zdriver

// Takes the name of the violated key from MySQL's message, since the error carries it nowhere
// else. "Duplicate entry '5' for key 'users.PRIMARY'" gives PRIMARY. Any other error, or a message
// of another form, gives an empty string.
std::string MySQLDuplicateKey(const EZSQLException& E) {
  constexpr int32_t cDupEntry = 1062;            // ER_DUP_ENTRY
  constexpr int32_t cDupEntryWithKeyName = 1586;  // ER_DUP_ENTRY_WITH_KEY_NAME
  if (E.ErrorCode != cDupEntry && E.ErrorCode != cDupEntryWithKeyName) return {};
  const std::string message = ExceptionMessage(E);
  constexpr std::string_view cForKey = "for key '";
  // Searched from the end, because the duplicate value is quoted earlier in the message and could
  // itself contain these words.
  const size_t at = message.rfind(cForKey);
  if (at == std::string::npos) return {};
  const size_t start = at + cForKey.size();
  const size_t end = message.find('\'', start);
  if (end == std::string::npos) return {};
  std::string key = message.substr(start, end - start);
  // Newer servers write "<table>.<key>".
  if (const size_t dot = key.rfind('.'); dot != std::string::npos) key.erase(0, dot + 1);
  return key;
}

}  // namespace quarn
