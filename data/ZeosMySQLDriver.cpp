// The MySQL driver: MariaDB Connector/C with the binary protocol (prepared statements).
#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
// After mysql.h, which declares what it uses: the link's own timeouts.
#include <ma_pvio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <mutex>

#include "base/SystemUtilities.h"
#include "data/IdleStatementCache.h"
#include "data/ZeosDrivers.h"

namespace quarn::zdriver {

namespace {

// The client library's handles, each freed by its deleter.
struct TMySQLClose {
  void operator()(MYSQL* H) const { mysql_close(H); }
};
struct TMySQLStmtClose {
  void operator()(MYSQL_STMT* S) const { mysql_stmt_close(S); }
};
struct TMySQLResultFree {
  void operator()(MYSQL_RES* R) const { mysql_free_result(R); }
};
using TMySQLHandle = std::unique_ptr<MYSQL, TMySQLClose>;
using TMySQLStmtHandle = std::unique_ptr<MYSQL_STMT, TMySQLStmtClose>;
using TMySQLResultHandle = std::unique_ptr<MYSQL_RES, TMySQLResultFree>;

std::once_flag gMySQLLibraryInit;

// The errors after which the session is gone or cannot be trusted: the link to the server
// lost or never made, the server shutting down, the session killed or aborted.
bool IsLostConnectionError(unsigned Code) {
  switch (Code) {
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_HANDSHAKE_ERR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    case ER_SERVER_SHUTDOWN:
    case ER_ABORTING_CONNECTION:
    case ER_NET_READ_ERROR:
    case ER_NET_READ_INTERRUPTED:
    case ER_NET_ERROR_ON_WRITE:
    case ER_NET_WRITE_INTERRUPTED:
    case ER_NEW_ABORTING_CONNECTION:
    case ER_CONNECTION_KILLED: return true;
    default: return false;
  }
}

// The link was lost after the request had been sent (2006 is raised when it could not be
// sent at all): the server may have done what it was asked.
bool IsLostAfterSending(unsigned Code) { return Code == CR_SERVER_LOST || Code == CR_SERVER_LOST_EXTENDED; }

// The engine's error as an exception. AChangeOnItsWay: the request would have committed a
// change (a commit, or a write outside a transaction), so a link lost after it was sent
// leaves the outcome unknown.
EZSQLException MySQLError(unsigned Code, const char* Message, const char* SQLState, bool AChangeOnItsWay) {
  EZSQLException e(Message, static_cast<int32_t>(Code), SQLState);
  e.ConnectionLost = IsLostConnectionError(Code);
  e.OutcomeUnknown = AChangeOnItsWay && IsLostAfterSending(Code);
  return e;
}

// The client library gives up on a server that does not answer within the connection's
// read or write timeout: it says the link is lost, and the system's error of the wait is
// "timed out" (in errno, and in the text of its extended message).
bool IsTimedOutError(unsigned Code, const char* Message, int ASystemError) {
  if (!IsLostConnectionError(Code)) return false;
  return ASystemError == ETIMEDOUT || (Message && (std::strstr(Message, "timed out") || std::strstr(Message, "timeout") ||
                                                   std::strstr(Message, "system error: 110")));
}

EZSQLException MySQLError(MYSQL* Handle, bool AChangeOnItsWay = false) {
  const int systemError = errno;
  EZSQLException e = MySQLError(mysql_errno(Handle), mysql_error(Handle), mysql_sqlstate(Handle), AChangeOnItsWay);
  e.TimedOut = IsTimedOutError(mysql_errno(Handle), mysql_error(Handle), systemError);
  return e;
}

EZSQLException MySQLError(MYSQL_STMT* Stmt, bool AChangeOnItsWay = false) {
  const int systemError = errno;
  EZSQLException e =
      MySQLError(mysql_stmt_errno(Stmt), mysql_stmt_error(Stmt), mysql_stmt_sqlstate(Stmt), AChangeOnItsWay);
  e.TimedOut = IsTimedOutError(mysql_stmt_errno(Stmt), mysql_stmt_error(Stmt), systemError);
  return e;
}

// An error of the client library itself (the link refused, lost or timed out, a host not
// found: the 2000s), not an answer of the server.
bool IsClientSideError(unsigned Code) { return Code >= 2000 && Code < 3000; }

// A connection that could not be made: where it was tried (host and port, or the socket), the
// database and the user, with the engine's own reason and number, so that a closed port, a
// missing database and a refused user read apart. Never the password.
EZSQLException MySQLConnectError(MYSQL* Handle, const std::string& AWhere, const std::string& ADatabase,
                                 const std::string& AUser) {
  EZSQLException engine = MySQLError(Handle);
  EZSQLException e("Cannot connect to MySQL at " + AWhere + " (database \"" + ADatabase + "\", user \"" + AUser +
                       "\"): " + engine.Message() + " (error " + std::to_string(engine.ErrorCode) + ")",
                   engine.ErrorCode, engine.SQLState);
  e.ConnectionLost = engine.ConnectionLost;
  // A server that accepted the link but never greeted nor answered the log-in: it did not
  // answer within the bound, as a call that waits for it does not.
  e.TimedOut = engine.TimedOut;
  return e;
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

// How a column's value goes into the row, decided once per result.
enum class TMySQLFetch : uint8_t { Integer, Float, DayAndTime, TimeOfDay, Decimal, Bytes };

// How a column of a result is fetched.
struct TMySQLColumn {
  TFieldType Kind = ftUnknown;
  TMySQLFetch Fetch = TMySQLFetch::Bytes;
  std::vector<char> Buffer;  // texts, decimals, bytes
  int64_t Integer = 0;
  double Float = 0;
  MYSQL_TIME Time{};
  unsigned long Length = 0;
  my_bool IsNull = 0;
  my_bool Error = 0;
};

// Prepared statements a connection keeps after their last use, by their text: a statement
// that runs again on the connection (the same page of a list, the same lookup) is neither
// prepared again nor closed, which saves the server two messages and a parse. One whose last
// use failed is closed instead of kept. The connection ends the cache's generation when it
// disconnects or loses its link (its statements die with the session); a statement
// outliving its connection sees the cache gone and closes its own handle.
using TMySQLStatementCache = TIdleStatementCache<std::string, TMySQLStmtHandle>;

// Idle statements kept per connection. The server counts prepared statements against a
// limit for all its sessions (max_prepared_stmt_count, 16 382 by default) and every web
// server child holds a pool of its own: a few a connection serve the repeated reads. A
// prepare the limit refuses lets this connection's idle ones go and tries once more.
constexpr size_t cMaxIdleMySQLStatements = 8;

// One bound parameter's storage.
struct TMySQLParam {
  int64_t Integer = 0;
  double Float = 0;
  MYSQL_TIME Time{};
  std::string Text;
  unsigned long Length = 0;
};

class TZMySQLConnection : public TZConnection {
 public:
  ~TZMySQLConnection() override { Disconnect(); }
  void Connect() override;
  void Disconnect() override {
    // The session's statements are invalidated by the close, then freed without a word to
    // the server.
    FHandle.reset();
    FStatements->EndGeneration();
    FInTransaction = false;
  }
  bool Connected() const override { return FHandle != nullptr; }
  bool Ping() override { return FHandle && !PingFailure(); }
  // A ping with the link's timeouts cut to ASeconds, or, not connected, a log-in on a link of
  // its own (closed at once): a server behind a lock answers both at once.
  std::optional<bool> AnswersWithin(int32_t ASeconds) override;
  // The read and write timeouts of the link: set before the connection is made, and on the
  // link of a connection made already.
  void SetCallBound(int32_t ASeconds) override {
    if (ASeconds == FCallBound) return;
    FCallBound = ASeconds;
    SetWaitSeconds(ASeconds);
    FWaitSeconds = ASeconds;
  }
  void SetTransactIsolation(TZTransactIsolationLevel Level) override;
  void StartTransaction() override;
  void Commit() override;
  void Rollback() override;
  bool InTransaction() override;
  std::string EscapeString(std::string_view S) override;
  TZSQLDialect Dialect() const override { return sdMySQL; }
  std::unique_ptr<TZStatement> CreateStatement(const TZParsedSQL& SQL) override;
  void ExecuteDirect(const std::string& SQL) override;

  // The link's read and write timeouts, on a connection made already (Connect sets them on a
  // new one).
  void SetWaitSeconds(int32_t ASeconds) override {
    if (!FHandle || !FHandle->net.pvio || !FHandle->net.pvio->methods || !FHandle->net.pvio->methods->set_timeout)
      return;
    MARIADB_PVIO* pvio = FHandle->net.pvio;
    pvio->methods->set_timeout(pvio, PVIO_READ_TIMEOUT, std::max<int32_t>(ASeconds, 0));
    pvio->methods->set_timeout(pvio, PVIO_WRITE_TIMEOUT, std::max<int32_t>(ASeconds, 0));
  }

  MYSQL* Handle() const {
    if (!FHandle) RaiseNotConnected();
    return FHandle.get();
  }
  const std::shared_ptr<TMySQLStatementCache>& Statements() const { return FStatements; }
  // Raises E. A lost link breaks the connection first: its kept statements are closed, and
  // those in use are closed instead of kept when their users are done.
  [[noreturn]] void Raise(EZSQLException E) {
    // A statement that the server did not answer within what was left of the call's bound:
    // the server is asked on a link of its own whether it answers at all. One that does is
    // busy (the statement waits behind another session's lock, or is slow), and the call is
    // told so; one that does not is unavailable. The link was cut here, at the bound: the
    // client library's words for it (a link lost, a server gone away) would tell of a server
    // that went, and are not repeated.
    if (E.ConnectionLost && E.TimedOut && !E.OutcomeUnknown &&
        AnswersOnALinkOfItsOwn(DatabaseProbeSeconds(), true)) {
      E = EZSQLException("The database server answers, but not this call's statement within its bound: it waits "
                         "behind another session's lock or a slow statement; this server closed the statement's "
                         "connection at the bound, and the database server undoes what it began",
                         E.ErrorCode, E.SQLState);
      E.ConnectionLost = true;
      E.TimedOut = true;
      E.Busy = true;
      NoteDatabaseBusy();
    } else if (FBroken && FBrokenBusy && E.ConnectionLost) {
      // The link was closed here after such a wait (the server undoes the open transaction
      // when it sees it closed): what is asked of it since (a rollback) is told the same.
      E = EZSQLException("The connection was discarded after a statement of it waited behind another session: this "
                         "server closed it then, so nothing more was sent on it",
                         E.ErrorCode, E.SQLState);
      E.ConnectionLost = true;
      E.TimedOut = true;
      E.Busy = true;
    }
    if (E.Busy) FBrokenBusy = true;
    NoteError(E);
    if (E.ConnectionLost) {
      FStatements->EndGeneration();
      FInTransaction = false;
    }
    throw E;
  }

 private:
  // A new handle with the connect timeout and the read and write timeouts (0: none) given.
  static TMySQLHandle NewHandle(unsigned AConnectSeconds, unsigned ACallSeconds);
  // Logs AHandle in to the server HostName names; false with the handle's error, and where it
  // was tried in AWhere.
  bool LogIn(MYSQL* AHandle, std::string& AWhere) const;
  // Whether the server answers a log-in on a link of its own (closed at once) within ASeconds:
  // a server behind a lock answers it at once. With AOnlyItsOwnAnswer, only the server's own
  // answer counts (it let the log-in in, or refused it with an error of its own, as a server at
  // its limit of connections does); without it, a server that fails it at once (down: the link
  // refused) answers too, as it does not hold the caller.
  bool AnswersOnALinkOfItsOwn(int32_t ASeconds, bool AOnlyItsOwnAnswer = false) const;
  // Pings the server; the failure, if any (a lost link breaks the connection).
  std::optional<EZSQLException> PingFailure() {
    if (mysql_ping(FHandle.get()) == 0) return std::nullopt;
    EZSQLException e = MySQLError(FHandle.get());
    NoteError(e);
    if (e.ConnectionLost) FStatements->EndGeneration();
    return e;
  }

  TMySQLHandle FHandle;
  // The connection broke because a statement of it waited the call's bound behind another
  // session (a busy server, see Raise); until it is made again.
  bool FBrokenBusy = false;
  std::shared_ptr<TMySQLStatementCache> FStatements = std::make_shared<TMySQLStatementCache>(cMaxIdleMySQLStatements);
  bool FInTransaction = false;
};

class TZMySQLStatement : public TZStatement {
 public:
  TZMySQLStatement(TZMySQLConnection& AConnection, const TZParsedSQL& SQL);
  // Hands the statement back to its connection's cache, or closes it.
  ~TZMySQLStatement() override;
  void Describe(std::vector<TFieldDef>& Columns) override {
    // A kept statement describes its columns as they were when it was prepared: prepared
    // again, it describes them as they are.
    if (FReused) PrepareNew(FConnection.Handle());
    ReadColumns(Columns);
  }
  void Execute(const std::vector<const TParam*>& Values) override;
  const std::vector<TFieldDef>& ResultColumns() const override { return FResultColumns; }
  bool Fetch(TDBValue* Row) override;
  int64_t ResultRowCount() const override {
    return FHasResult ? static_cast<int64_t>(mysql_stmt_num_rows(FStmt.get())) : -1;
  }
  int64_t RowsAffected() const override { return FRowsAffected; }
  int64_t LastInsertID() const override { return FInsertID; }
  void CloseCursor() override {
    if (FHasResult) mysql_stmt_free_result(FStmt.get());
    FHasResult = false;
  }

 private:
  // A new handle for the text, prepared (replacing the one held).
  void PrepareNew(MYSQL* Handle);
  void ReadColumns(std::vector<TFieldDef>& Columns);
  void BindParam(size_t Index, const TParam* Value);
  void BindResult();
  // The value of a column read as bytes: texts, decimals and bytes.
  TDBValue BytesValue(size_t Index, TMySQLColumn& Column);

  TZMySQLConnection& FConnection;
  std::weak_ptr<TMySQLStatementCache> FCache;
  uint64_t FGeneration = 0;
  std::string FText;
  // The last execution or fetch failed: the statement is not kept for another use.
  bool FFailed = false;
  // The handle came from the cache (it was prepared for an earlier use).
  bool FReused = false;
  TMySQLStmtHandle FStmt;
  TMySQLResultHandle FMeta;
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

TMySQLHandle TZMySQLConnection::NewHandle(unsigned AConnectSeconds, unsigned ACallSeconds) {
  std::call_once(gMySQLLibraryInit, [] { mysql_library_init(0, nullptr, nullptr); });
  TMySQLHandle h(mysql_init(nullptr));
  if (!h) throw EZSQLException("Out of memory for a MySQL connection");
  const my_bool off = 0;
  const my_bool on = 1;
  const unsigned int noLocalFiles = 0;
  mysql_options(h.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_options(h.get(), MYSQL_OPT_CONNECT_TIMEOUT, &AConnectSeconds);
  if (ACallSeconds > 0) {
    mysql_options(h.get(), MYSQL_OPT_READ_TIMEOUT, &ACallSeconds);
    mysql_options(h.get(), MYSQL_OPT_WRITE_TIMEOUT, &ACallSeconds);
  }
  mysql_options(h.get(), MYSQL_OPT_LOCAL_INFILE, &noLocalFiles);
  mysql_options(h.get(), MYSQL_OPT_RECONNECT, &off);
  mysql_options(h.get(), MYSQL_REPORT_DATA_TRUNCATION, &on);
  return h;
}

bool TZMySQLConnection::LogIn(MYSQL* AHandle, std::string& AWhere) const {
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
  if (mysql_real_connect(AHandle, host.empty() ? nullptr : host.c_str(), User.c_str(), Password.c_str(),
                         Database.empty() ? nullptr : Database.c_str(), port, socket.empty() ? nullptr : socket.c_str(),
                         flags))
    return true;
  AWhere = socket.empty() ? (host.empty() ? std::string("localhost") : host) + ":" +
                                std::to_string(port ? port : MYSQL_PORT)
                          : socket;
  return false;
}

std::optional<bool> TZMySQLConnection::AnswersWithin(int32_t ASeconds) {
  const int32_t seconds = std::max<int32_t>(ASeconds, 1);
  if (FHandle) {
    SetWaitSeconds(seconds);
    FWaitSeconds = -1;  // the next wait sets its own again
    const std::optional<EZSQLException> failure = PingFailure();
    return !failure || !failure->TimedOut;
  }
  return AnswersOnALinkOfItsOwn(seconds);
}

bool TZMySQLConnection::AnswersOnALinkOfItsOwn(int32_t ASeconds, bool AOnlyItsOwnAnswer) const {
  const int32_t seconds = std::max<int32_t>(ASeconds, 1);
  TMySQLHandle h = NewHandle(static_cast<unsigned>(seconds), static_cast<unsigned>(seconds));
  std::string where;
  if (LogIn(h.get(), where)) return true;
  if (AOnlyItsOwnAnswer) return !IsClientSideError(mysql_errno(h.get()));
  return !MySQLError(h.get()).TimedOut;
}

void TZMySQLConnection::Connect() {
  if (FHandle) return;
  // A server that accepts the link but does not answer holds a connection no longer than its
  // caller may still wait: the connect, the greeting and every round trip of the log-in are
  // given what is left of the call's bound.
  const int32_t wait = BeginWait();
  TMySQLHandle h = NewHandle(static_cast<unsigned>(ZeosConnectSeconds(wait)), static_cast<unsigned>(wait));
  std::string where;
  if (!LogIn(h.get(), where)) {
    EZSQLException e = MySQLConnectError(h.get(), where, Database, User);
    EndWait(std::make_exception_ptr(e));  // a refused log-in is the server's answer
    throw e;
  }
  FHandle = std::move(h);
  FBroken = false;  // a new session
  FBrokenBusy = false;
  try {
    ExecuteDirect("SET SESSION innodb_lock_wait_timeout = " + std::to_string(cZeosLockWaitTimeout));
    if (FIsolation != tiNone) SetTransactIsolation(FIsolation);
  } catch (...) {
    Disconnect();
    throw;
  }
  Answered();
}

void TZMySQLConnection::ExecuteDirect(const std::string& SQL) {
  MYSQL* h = Handle();
  if (mysql_real_query(h, SQL.data(), SQL.size()) != 0) Raise(MySQLError(h));
  // A result nobody asked for is read and dropped, so that the connection can go on.
  if (mysql_field_count(h) > 0) TMySQLResultHandle dropped(mysql_store_result(h));
}

void TZMySQLConnection::SetTransactIsolation(TZTransactIsolationLevel Level) {
  const char* level = IsolationLevelSQL(Level);
  if (!level) return;
  ExecuteDirect(std::string("SET SESSION TRANSACTION ISOLATION LEVEL ") + level);
  FIsolation = Level;
}

void TZMySQLConnection::StartTransaction() {
  if (InTransaction()) RaiseTransactionActive();
  ExecuteDirect("START TRANSACTION");
  FInTransaction = true;
}

void TZMySQLConnection::Commit() {
  MYSQL* h = Handle();
  if (!InTransaction()) RaiseNoTransaction();
  if (mysql_commit(h) != 0) Raise(MySQLError(h, true));
  FInTransaction = false;
}

void TZMySQLConnection::Rollback() {
  MYSQL* h = Handle();
  FInTransaction = false;
  if (mysql_rollback(h) != 0) Raise(MySQLError(h));
}

bool TZMySQLConnection::InTransaction() {
  if (!FHandle) return false;
  if (FInTransaction) return true;
  unsigned int status = 0;
  if (mariadb_get_infov(FHandle.get(), MARIADB_CONNECTION_SERVER_STATUS, &status) != 0) return false;
  return (status & SERVER_STATUS_IN_TRANS) != 0;
}

std::string TZMySQLConnection::EscapeString(std::string_view S) {
  if (!FHandle) return EscapeMySQLText(S);
  std::string r(S.size() * 2 + 1, '\0');
  const unsigned long n =
      mysql_real_escape_string(FHandle.get(), r.data(), S.data(), static_cast<unsigned long>(S.size()));
  if (n == static_cast<unsigned long>(-1)) throw EZSQLException("The text cannot be escaped for this connection");
  r.resize(n);
  return r;
}

std::unique_ptr<TZStatement> TZMySQLConnection::CreateStatement(const TZParsedSQL& SQL) {
  return std::make_unique<TZMySQLStatement>(*this, SQL);
}

TZMySQLStatement::TZMySQLStatement(TZMySQLConnection& AConnection, const TZParsedSQL& SQL) : FConnection(AConnection) {
  MYSQL* h = AConnection.Handle();
  FText = SQL.Joined("?");
  TMySQLStatementCache& cache = *AConnection.Statements();
  FCache = AConnection.Statements();
  FGeneration = cache.Generation();
  FStmt = cache.Take(FText);
  FReused = FStmt != nullptr;
  if (!FStmt) PrepareNew(h);
  FParamCount = mysql_stmt_param_count(FStmt.get());
  if (FParamCount != SQL.Names.size())
    throw EZSQLException("The statement has " + std::to_string(FParamCount) + " parameters, but its text names " +
                         std::to_string(SQL.Names.size()));
}

void TZMySQLStatement::PrepareNew(MYSQL* Handle) {
  // The server's error when its prepared statements of all sessions are at their limit.
  constexpr unsigned cMaxPreparedStatementsReached = 1461;
  for (bool retried = false;; retried = true) {
    FStmt.reset(mysql_stmt_init(Handle));
    if (!FStmt) FConnection.Raise(MySQLError(Handle));
    if (mysql_stmt_prepare(FStmt.get(), FText.data(), static_cast<unsigned long>(FText.size())) == 0) break;
    const std::shared_ptr<TMySQLStatementCache> cache = FCache.lock();
    if (retried || mysql_stmt_errno(FStmt.get()) != cMaxPreparedStatementsReached || !cache ||
        cache->Count() == 0)
      FConnection.Raise(MySQLError(FStmt.get()));
    cache->DropAll();
  }
  FReused = false;
}

TZMySQLStatement::~TZMySQLStatement() {
  const std::shared_ptr<TMySQLStatementCache> cache = FCache.lock();
  if (!cache || FFailed || !FStmt) return;
  try {
    // A stored result is dropped by the client alone.
    CloseCursor();
    cache->Keep(std::move(FText), std::move(FStmt), FGeneration);
  } catch (...) {
  }
}

void TZMySQLStatement::ReadColumns(std::vector<TFieldDef>& Columns) {
  Columns.clear();
  FMeta.reset(mysql_stmt_result_metadata(FStmt.get()));
  if (!FMeta) return;
  const unsigned int n = mysql_num_fields(FMeta.get());
  const MYSQL_FIELD* fields = mysql_fetch_fields(FMeta.get());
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

void TZMySQLStatement::BindResult() {
  const size_t n = FResultColumns.size();
  FColumns.assign(n, TMySQLColumn());
  FResultBinds.assign(n, MYSQL_BIND());
  const MYSQL_FIELD* fields = mysql_fetch_fields(FMeta.get());
  for (size_t i = 0; i < n; ++i) {
    TMySQLColumn& c = FColumns[i];
    MYSQL_BIND& b = FResultBinds[i];
    c.Kind = FResultColumns[i].DataType;
    b.length = &c.Length;
    b.is_null = &c.IsNull;
    b.error = &c.Error;
    if (IsIntegerFieldType(c.Kind)) {
      c.Fetch = TMySQLFetch::Integer;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &c.Integer;
      b.is_unsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
    } else if (IsFloatFieldType(c.Kind)) {
      c.Fetch = TMySQLFetch::Float;
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &c.Float;
    } else if (IsDateTimeFieldType(c.Kind)) {
      c.Fetch = c.Kind == ftTime ? TMySQLFetch::TimeOfDay : TMySQLFetch::DayAndTime;
      b.buffer_type = c.Kind == ftDate ? MYSQL_TYPE_DATE : (c.Kind == ftTime ? MYSQL_TYPE_TIME : MYSQL_TYPE_DATETIME);
      b.buffer = &c.Time;
      b.buffer_length = sizeof(MYSQL_TIME);
    } else {
      // Texts, decimals and bytes arrive as bytes; longer values than the buffer are
      // read whole with a second call.
      c.Fetch = c.Kind == ftBCD || c.Kind == ftFMTBcd ? TMySQLFetch::Decimal : TMySQLFetch::Bytes;
      b.buffer_type = IsBlobFieldType(c.Kind) ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
      c.Buffer.resize(IsBlobFieldType(c.Kind) ? 1024 : 256);
      b.buffer = c.Buffer.data();
      b.buffer_length = static_cast<unsigned long>(c.Buffer.size());
    }
  }
  if (n > 0 && mysql_stmt_bind_result(FStmt.get(), FResultBinds.data()) != 0)
    FConnection.Raise(MySQLError(FStmt.get()));
}

void TZMySQLStatement::BindParam(size_t Index, const TParam* V) {
  MYSQL_BIND& b = FParamBinds[Index];
  TMySQLParam& p = FParams[Index];
  if (!V || V->IsNull()) {
    b.buffer_type = MYSQL_TYPE_NULL;
    return;
  }
  const TDBValue& value = V->Value;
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
    const auto setClock = [&mt](long long Hour, long long Minute, long long Second, long long Millisecond) {
      mt.hour = static_cast<unsigned>(Hour);
      mt.minute = static_cast<unsigned>(Minute);
      mt.second = static_cast<unsigned>(Second);
      mt.second_part = static_cast<unsigned long>(Millisecond) * 1000;
    };
    if (V->DataType == ftTime) {
      const double seconds = std::fabs(x->Value - std::trunc(x->Value)) * 86400.0;
      const long long ms = std::llround(seconds * 1000.0);
      setClock(ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
      mt.time_type = MYSQL_TIMESTAMP_TIME;
      b.buffer_type = MYSQL_TYPE_TIME;
    } else {
      mt.year = static_cast<unsigned>(t.Year);
      mt.month = static_cast<unsigned>(t.Month);
      mt.day = static_cast<unsigned>(t.Day);
      const bool dateOnly = V->DataType == ftDate;
      if (!dateOnly) setClock(t.Hour, t.Minute, t.Second, t.Millisecond);
      mt.time_type = dateOnly ? MYSQL_TIMESTAMP_DATE : MYSQL_TIMESTAMP_DATETIME;
      b.buffer_type = dateOnly ? MYSQL_TYPE_DATE : MYSQL_TYPE_DATETIME;
    }
    b.buffer = &mt;
    b.buffer_length = sizeof(MYSQL_TIME);
  } else if (const std::string* x = std::get_if<std::string>(&value)) {
    p.Length = static_cast<unsigned long>(x->size());
    b.buffer_type = IsBytesKind(V->DataType) ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
    b.buffer = const_cast<char*>(x->data());
    b.buffer_length = p.Length;
    b.length = &p.Length;
  }
}

void TZMySQLStatement::Execute(const std::vector<const TParam*>& Values) {
  CloseCursor();
  CheckValueCount(Values.size(), FParamCount);
  FFailed = true;  // until the result is in
  FParamBinds.assign(FParamCount, MYSQL_BIND());
  FParams.assign(FParamCount, TMySQLParam());
  for (size_t i = 0; i < FParamCount; ++i) BindParam(i, Values[i]);
  MYSQL_STMT* stmt = FStmt.get();
  if (FParamCount > 0 && mysql_stmt_bind_param(stmt, FParamBinds.data()) != 0)
    FConnection.Raise(MySQLError(stmt));
  // A statement without a result outside a transaction is a write that the server commits
  // by itself: a link lost after it was sent leaves its outcome unknown.
  const bool changeOnItsWay = mysql_stmt_field_count(stmt) == 0 && !FConnection.InTransaction();
  if (mysql_stmt_execute(stmt) != 0) {
    // A kept statement whose table has since changed its columns: the client refuses the
    // new result (it is drained when the handle closes); prepared again, the statement runs
    // as a new one would.
    if (!FReused || mysql_stmt_errno(stmt) != CR_NEW_STMT_METADATA)
      FConnection.Raise(MySQLError(stmt, changeOnItsWay));
    PrepareNew(FConnection.Handle());
    stmt = FStmt.get();
    if (mysql_stmt_param_count(stmt) != FParamCount)
      throw EZSQLException("The statement has " + std::to_string(mysql_stmt_param_count(stmt)) +
                           " parameters, but its text names " + std::to_string(FParamCount));
    if (FParamCount > 0 && mysql_stmt_bind_param(stmt, FParamBinds.data()) != 0)
      FConnection.Raise(MySQLError(stmt));
    if (mysql_stmt_execute(stmt) != 0) FConnection.Raise(MySQLError(stmt, changeOnItsWay));
  }
  FInsertID = static_cast<int64_t>(mysql_stmt_insert_id(stmt));
  if (mysql_stmt_field_count(stmt) > 0) {
    ReadColumns(FResultColumns);
    BindResult();
    // The rows are kept by the client, so that other statements can run on the
    // connection while this result is read.
    if (mysql_stmt_store_result(stmt) != 0) FConnection.Raise(MySQLError(stmt));
    FHasResult = true;
    FRowsAffected = static_cast<int64_t>(mysql_stmt_num_rows(stmt));
  } else {
    FResultColumns.clear();
    const my_ulonglong affected = mysql_stmt_affected_rows(stmt);
    FRowsAffected = affected == static_cast<my_ulonglong>(-1) ? -1 : static_cast<int64_t>(affected);
  }
  FFailed = false;
}

TDBValue TZMySQLStatement::BytesValue(size_t Index, TMySQLColumn& C) {
  std::string whole;
  std::string_view bytes;
  if (C.Length > C.Buffer.size()) {
    whole.resize(C.Length);
    MYSQL_BIND b{};
    unsigned long length = 0;
    b.buffer_type = FResultBinds[Index].buffer_type;
    b.buffer = whole.data();
    b.buffer_length = C.Length;
    b.length = &length;
    if (mysql_stmt_fetch_column(FStmt.get(), &b, static_cast<unsigned int>(Index), 0) != 0) {
      FFailed = true;
      FConnection.Raise(MySQLError(FStmt.get()));
    }
    whole.resize(std::min<unsigned long>(length, C.Length));
    bytes = whole;
  } else {
    bytes = std::string_view(C.Buffer.data(), C.Length);
  }
  if (C.Kind == ftBCD || C.Kind == ftFMTBcd) return DecimalValue(bytes, C.Kind);
  if (!whole.empty()) return whole;
  return std::string(bytes);
}

bool TZMySQLStatement::Fetch(TDBValue* Row) {
  if (!FHasResult) return false;
  const int rc = mysql_stmt_fetch(FStmt.get());
  if (rc == MYSQL_NO_DATA) return false;
  if (rc == 1) {
    FFailed = true;
    FConnection.Raise(MySQLError(FStmt.get()));
  }
  for (size_t i = 0; i < FColumns.size(); ++i) {
    TMySQLColumn& c = FColumns[i];
    TDBValue& out = Row[i];
    if (c.IsNull) {
      out = std::monostate();
      continue;
    }
    const MYSQL_TIME& t = c.Time;
    switch (c.Fetch) {
      case TMySQLFetch::Integer: out = c.Integer; break;
      case TMySQLFetch::Float: out = c.Float; break;
      case TMySQLFetch::TimeOfDay:
        out = TDBDateTime{TimeOfDay(static_cast<int>(t.hour), static_cast<int>(t.minute), static_cast<int>(t.second),
                                    static_cast<long>(t.second_part), t.neg != 0)};
        break;
      case TMySQLFetch::DayAndTime:
        out = TDBDateTime{DayAndTime(static_cast<int>(t.year), static_cast<int>(t.month), static_cast<int>(t.day),
                                     static_cast<int>(t.hour), static_cast<int>(t.minute), static_cast<int>(t.second),
                                     static_cast<long>(t.second_part))};
        break;
      case TMySQLFetch::Decimal: {
        // A decimal of four decimals at most: its text read once into the amount, in place.
        TCurrency amount;
        if (c.Length > c.Buffer.size() || c.Kind != ftBCD)
          out = BytesValue(i, c);
        else if (DecimalTextToCurrency(std::string_view(c.Buffer.data(), c.Length), amount))
          out.emplace<TCurrency>(amount);
        else
          out.emplace<std::string>(c.Buffer.data(), c.Length);
        break;
      }
      case TMySQLFetch::Bytes:
        // The common case: the bytes are in the buffer, copied straight into the row.
        if (c.Length <= c.Buffer.size())
          out.emplace<std::string>(c.Buffer.data(), c.Length);
        else
          out = BytesValue(i, c);
        break;
    }
  }
  return true;
}

}  // namespace

std::unique_ptr<TZConnection> CreateMySQLConnection() { return std::make_unique<TZMySQLConnection>(); }

}  // namespace quarn::zdriver
