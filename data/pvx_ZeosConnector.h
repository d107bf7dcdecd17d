// The connectors of the MySQL, SQL Server and Oracle stores, and the process-wide pool of
// their connections.
//
//   TZConnection         one engine connection, over a driver chosen by protocol (each
//                        driver in a source of its own, data/ZeosDrivers.h):
//                          "mysql"   MariaDB Connector/C (binary protocol, prepared statements,
//                                    up to 8 of them kept per connection, by their text, for
//                                    the next run of the same text)
//                          "mssql"   FreeTDS db-lib
//                          "oracle"  unixODBC (a data source name or a connection string)
//   TZReadOnlyQuery      a dataset (data/SystemConnectorsDB.h) over one statement
//   TZTable              a dataset over one whole table; rows can be written back
//   TZConnectionPool     MySQL and Oracle connections kept open between requests
//   TZeos*ServiceConnector / TZeosServiceConnection / TZeosRecordSet / TZeosTransaction
//                        the engine-neutral layer (data/SystemDatabase.h) over these
//
// Every connection runs READ COMMITTED, and a statement waits for a locked row at most
// cZeosLockWaitTimeout seconds where the engine can bound it (MySQL, SQL Server).
// Parameters are written ":name" (or ":" and a quoted name) in SQL text; they are bound
// by the engine (MySQL, Oracle) or, on SQL Server's db-lib, which has no parameters of its
// own, sent as typed literals made by the driver (texts as N'...' with quotes doubled,
// bytes as 0x..., dates in ISO form). Markers inside string literals, quoted identifiers
// and comments are left alone. A MySQL connection never runs several statements in one
// call (no multi-statements) and never reads local files.
//
// Engine errors raise EZSQLException with the engine's own message, so that the data
// source recognises deadlocks by the engine's text: MySQL "Deadlock found", SQL Server
// "Msg 1205", Oracle "ORA-00060". An error that lost the link to the server (MySQL 2006,
// 2013 and their kin; a dead db-lib process; ODBC states 08xxx and Oracle's ORA-03113 and
// kin) says so (ConnectionLost) and breaks its connection, which no pool keeps; lost while
// a commit (on MySQL also a write outside a transaction) was on its way, it says that the
// outcome is unknown.
//
// DBLocation of a MySQL store is "host", "host:port", "[v6 address]:port" or the path of
// a server socket (beginning with "/"). DBLocation of a SQL Server store is what FreeTDS
// takes ("host", "host:port", "host\instance" or a server name of freetds.conf). DBName of
// an Oracle store is an ODBC data source name, or a whole ODBC connection string (it holds
// a "="), to which the user and password are added.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/SystemExceptions.h"
#include "data/DatabaseCallBound.h"
#include "data/EngineError.h"
#include "data/SqlMarkers.h"
#include "data/SystemConnectorsDB.h"

namespace quarn {

// ---------------------------------------------------------------------------------------
// Errors and texts.

// An error of an engine or its driver: ErrorCode is the engine's error number, SQLState
// its five-character state where the engine has one.
class EZSQLException : public EEngineError {
 public:
  EZSQLException(std::string Msg, int32_t AErrorCode = 0, std::string ASQLState = {})
      : EEngineError(std::move(Msg), AErrorCode), SQLState(std::move(ASQLState)) {}
  const char* ClassName() const noexcept override { return "EZSQLException"; }
  // In this order: the outcome unknown, the server busy, the link lost (or no pooled connection free), a
  // lock conflict by the server's number, a table or disk full, the server's limit of
  // prepared statements, a deadlock in any engine's words.
  TEngineErrorKind Kind() const override;
  // A driver's own errors (no server's answer) have the number 0.
  bool Numbered() const override { return ErrorCode != 0; }
  // MySQL's ER_CON_COUNT_ERROR and ER_TOO_MANY_USER_CONNECTIONS.
  bool NoConnectionToSpare() const override;
  std::string SQLState;
  // The link to the server was lost (or the server is going away): the connection that
  // raised it is broken, and nothing more can be learned on it.
  bool ConnectionLost = false;
  // The link was lost while a change was on its way to being committed (a commit, or a
  // write that the engine commits by itself): it may or may not be stored.
  bool OutcomeUnknown = false;
  // The server did not answer within the call's bound (TZConnection::SetCallBound).
  bool TimedOut = false;
  // TimedOut, but the server answered on a link of its own then: it is busy (the statement
  // waits behind another session's lock, or is slow), not gone. The connection is broken all
  // the same (its statement may still be under way), but the server is not taken for one
  // that does not answer.
  bool Busy = false;
  // Every connection the pool may hold stayed lent out for the whole wait
  // (cPoolTimeoutMessage): no connection was made, and none is broken.
  bool PoolExhausted = false;
};

// The failure of a call or connection to a server that has not answered within the call
// bound: the link counts as lost, so the caller is told that the database is unavailable.
EZSQLException ZeosServerUnansweredError(int32_t ASeconds);
// The same for a call that spent its bound on a server that answered it on a link of its own
// then (NoteDatabaseBusy): the server is busy.
EZSQLException ZeosServerBusyError(int32_t ASeconds);

// The unique key that refused a duplicate value on MySQL or MariaDB (errors 1062 and 1586,
// "Duplicate entry '...' for key '<name>'"), as the server names it without its table;
// empty for every other error.
std::string MySQLDuplicateKey(const EZSQLException& E);

// The server's numbers of a deadlock (ER_LOCK_DEADLOCK) and of a lock wait that ended at
// its bound (ER_LOCK_WAIT_TIMEOUT, a delete waiting behind a long transaction's holds): both
// a conflict with another transaction that a call may meet again later, nothing of its own.
inline constexpr int32_t cMySQLDeadlockNumber = 1213;         // ER_LOCK_DEADLOCK
inline constexpr int32_t cMySQLLockWaitTimeoutNumber = 1205;  // ER_LOCK_WAIT_TIMEOUT
bool IsMySQLLockConflictNumber(int32_t ANumber);

inline constexpr std::string_view cMySQLDeadlockText = "Deadlock found";
inline constexpr std::string_view cMSSQLDeadlockText = "Msg 1205";
inline constexpr std::string_view cOracleDeadlockText = "ORA-00060";

inline constexpr std::string_view cPoolTimeoutMessage =
    "Timeout expired waiting for pooled connection. Total connections opened %d";
inline constexpr std::string_view cPoolReturnMessage = "Return to pool called more times than Acquire";
inline constexpr std::string_view cPoolPingMessage = "Failed ping server";

// Seconds a statement waits for a row locked by another transaction.
constexpr int32_t cZeosLockWaitTimeout = 10;
// Seconds a connection attempt may take (at most: no more than the call bound).
constexpr int32_t cZeosConnectTimeout = 15;

// The waits of a request's call for the server are bounded as data/DatabaseCallBound.h says;
// these are the same, the call's bound spent or every wait slot held raised as the engine's
// error (ZeosServerUnansweredError; PoolExhausted).
int32_t ZeosWaitSeconds(int32_t ABound);
int32_t BeginZeosWait(int32_t ABound, const TDatabaseServerProbe& AProbe = {});

// The time a connection may take to be made when AWaitSeconds are left to its caller (0: no
// bound): cZeosConnectTimeout at most.
int32_t ZeosConnectSeconds(int32_t AWaitSeconds);

// ---------------------------------------------------------------------------------------
// SQL text.

// How an engine writes string literals, quoted identifiers and comments.
enum TZSQLDialect : uint8_t {
  sdMySQL,     // '...' and "..." with backslash escapes, `...`, #, "-- ", /* */
  sdMSSQL,     // '...' with '' inside, "...", [...], --, /* */
  sdStandard,  // '...' with '' inside, "...", --, /* */
};

// SQL text cut at its parameter markers (data/SqlMarkers.h, in the dialect's quoting):
// Pieces has one more element than Names; the statement is Pieces[0] + marker 1 +
// Pieces[1] + ...
using TZParsedSQL = TSqlMarkerText;
TZParsedSQL ParseZeosSQL(std::string_view SQL, TZSQLDialect Dialect);

// An identifier for the dialect: a plain name (letters, digits, "_", "$", "#", not
// beginning with a digit) stays as it is, any other is quoted with the quote doubled
// inside. Qualified names ("schema.table") are quoted part by part.
std::string QuoteZeosIdentifier(std::string_view Name, TZSQLDialect Dialect);

// The SQL Server literal of a value of the given kind (see the header comment).
std::string MSSQLLiteral(const TDBValue& V, TFieldType Kind);
// The statement that SQL Server is sent: every marker replaced by the literal of its
// value (NULL for a missing one).
std::string MSSQLStatementText(const TZParsedSQL& SQL, const std::vector<const TParam*>& Values);

// ---------------------------------------------------------------------------------------
// Driver level.

enum TZTransactIsolationLevel : uint8_t { tiNone, tiReadUncommitted, tiReadCommitted, tiRepeatableRead, tiSerializable };

// One prepared statement of a connection.
class TZStatement {
 public:
  virtual ~TZStatement() = default;
  // The result columns, read without running the statement where the engine can.
  virtual void Describe(std::vector<TFieldDef>& Columns) = 0;
  // Runs the statement with one value per marker (nullptr binds null).
  virtual void Execute(const std::vector<const TParam*>& Values) = 0;
  // The columns of the result of the last execution (empty when it returned none).
  virtual const std::vector<TFieldDef>& ResultColumns() const = 0;
  // The next row's values; false at the end.
  virtual bool Fetch(TDBValue* Row) = 0;
  // The rows the result of the last execution holds, when the driver has them all before
  // they are fetched (MySQL stores the result); -1 otherwise.
  virtual int64_t ResultRowCount() const { return -1; }
  // Rows changed (or, for MySQL, matched) by the last execution; -1 when unknown.
  virtual int64_t RowsAffected() const = 0;
  // The value generated for an auto-increment column by the last insert; 0 when none.
  virtual int64_t LastInsertID() const { return 0; }
  // Drops what is left of the result.
  virtual void CloseCursor() = 0;
};

// One engine connection. Used by one thread at a time.
class TZConnection {
 public:
  virtual ~TZConnection() = default;

  std::string Protocol;
  std::string HostName;
  std::string User;
  std::string Password;
  std::string Database;

  virtual void Connect() = 0;
  virtual void Disconnect() = 0;
  virtual bool Connected() const = 0;
  void SetConnected(bool Value) {
    if (Value != Connected()) Value ? Connect() : Disconnect();
  }
  // True when the server answers.
  virtual bool Ping() = 0;
  // The probe of a call that finds every wait slot held (TDatabaseServerProbe): whether the server
  // answers something that no lock holds up within ASeconds. One that does not leaves this
  // connection broken. nullopt (the default) where the driver cannot bound the question.
  virtual std::optional<bool> AnswersWithin(int32_t ASeconds) {
    (void)ASeconds;
    return std::nullopt;
  }
  // Sets the isolation of the session's transactions; kept, and set again when the
  // connection is made again.
  virtual void SetTransactIsolation(TZTransactIsolationLevel Level) = 0;
  TZTransactIsolationLevel TransactIsolation() const { return FIsolation; }
  virtual void StartTransaction() = 0;
  virtual void Commit() = 0;
  virtual void Rollback() = 0;
  // A transaction is open (started here, or by SQL text where the engine tells).
  virtual bool InTransaction() = 0;
  // S made safe inside a string literal of the engine (the caller adds the quotes).
  virtual std::string EscapeString(std::string_view S) = 0;
  virtual TZSQLDialect Dialect() const = 0;
  virtual std::unique_ptr<TZStatement> CreateStatement(const TZParsedSQL& SQL) = 0;
  // Runs one statement without parameters or result.
  virtual void ExecuteDirect(const std::string& SQL) = 0;
  // The engine dropped the connection, or left it unsure (an error that raised
  // EZSQLException::ConnectionLost): it is never used again nor pooled, and the statements
  // kept for it are gone.
  bool IsBroken() const { return FBroken; }
  // The longest a call of this connection waits for the server, in seconds (0: no bound);
  // taken at once, also by a connection already made, where the driver can.
  virtual void SetCallBound(int32_t ASeconds) { FCallBound = ASeconds; }
  int32_t CallBound() const { return FCallBound; }
  // The connection broke because the server did not answer a call within its bound.
  bool TimedOut() const { return FTimedOut; }
  // Before a wait for the server: the seconds the wait may last (ZeosWaitSeconds of the call
  // bound), handed to the driver when they changed. Raises when the caller's call has none
  // left.
  int32_t BeginWait();
  // After a wait that the server answered.
  void Answered() { NoteDatabaseAnswered(); }
  // After a wait that ended with AError (nullptr: none): answered unless the link was lost.
  void EndWait(const std::exception_ptr& AError);
  // AOp (a wait for the server) between BeginWait and EndWait.
  template <class TOp>
  decltype(auto) Waiting(TOp&& AOp) {
    BeginWait();
    try {
      if constexpr (std::is_void_v<decltype(AOp())>) {
        AOp();
        Answered();
      } else {
        decltype(auto) result = AOp();
        Answered();
        return result;
      }
    } catch (...) {
      EndWait(std::current_exception());
      throw;
    }
  }

 protected:
  // Marks the connection broken when E says the link was lost; E is passed on as it is.
  void NoteError(const EZSQLException& E) {
    if (E.ConnectionLost) FBroken = true;
    if (E.ConnectionLost && E.TimedOut && !E.Busy) FTimedOut = true;
  }
  // Makes the next waits for the server last at most ASeconds (0: no bound), where the driver
  // can, without changing the call bound.
  virtual void SetWaitSeconds(int32_t ASeconds) { (void)ASeconds; }
  TZTransactIsolationLevel FIsolation = tiNone;
  bool FBroken = false;
  bool FTimedOut = false;
  int32_t FCallBound = 0;
  // The seconds last handed to SetWaitSeconds (-1: none yet).
  int32_t FWaitSeconds = -1;
};

// A new, unconnected connection of the protocol ("mysql", "mssql", "oracle"); raises
// EZSQLException for another protocol.
std::unique_ptr<TZConnection> CreateZDriverConnection(const std::string& Protocol);

// ---------------------------------------------------------------------------------------
// Datasets.

enum TZDatasetOption : uint8_t { doPreferPrepared, doPreferPreparedResolver };

class TZAbstractDataset : public TDataSet {
 public:
  explicit TZAbstractDataset(TZConnection* AConnection) : Connection(AConnection) {}
  ~TZAbstractDataset() override;

  TZConnection* Connection;  // not owned
  uint32_t Options = 0;      // bit n = TZDatasetOption n
  void IncludeOption(TZDatasetOption O) { Options |= 1u << O; }
  bool HasOption(TZDatasetOption O) const { return (Options & (1u << O)) != 0; }

  TParams& Params() { return FParams; }
  virtual std::string SQL() const { return FSQL; }
  // Closes the dataset, drops the prepared statement and rebuilds the parameters from
  // the markers (values of parameters whose names stay are kept).
  virtual void SetSQL(const std::string& Value);
  // Runs the statement without reading a result.
  void ExecSQL();
  int64_t RowsAffected() const { return FRowsAffected; }
  void Prepare();
  bool Prepared() const { return FStatement != nullptr; }

 protected:
  void InternalOpen(std::vector<TFieldDef>& Defs) override;
  void InternalInitFieldDefs(std::vector<TFieldDef>& Defs) override;
  bool InternalFetch(TDBValue* Row) override;
  void InternalClose() override;
  std::vector<const TParam*> MarkerValues() const;
  // Prepares and runs the statement for InternalOpen.
  void RunOpen(std::vector<TFieldDef>& Defs);
  // Runs a statement of its own (the table's writes).
  int64_t RunStatement(const std::string& SQLText, const std::vector<const TParam*>& Values, int64_t* InsertID);

  std::string FSQL;
  TZParsedSQL FParsed;
  TParams FParams;
  std::unique_ptr<TZStatement> FStatement;
  int64_t FRowsAffected = -1;
};

// A dataset over one statement; it cannot be modified.
class TZReadOnlyQuery : public TZAbstractDataset {
 public:
  using TZAbstractDataset::TZAbstractDataset;
};

// A dataset over every row of one table. Posted rows are written back by the table's key
// (every column when the engine names no key); a write that does not meet exactly one
// row raises.
class TZTable : public TZAbstractDataset {
 public:
  using TZAbstractDataset::TZAbstractDataset;
  std::string TableName() const { return FTableName; }
  void SetTableName(const std::string& Value);
  std::string SQL() const override { return {}; }
  bool CanModify() const override { return true; }

 protected:
  void InternalPost(const TDBValue* OldRow, TDBValue* NewRow) override;
  void InternalDelete(const TDBValue* OldRow) override;

 private:
  std::string KeyCondition(const TDBValue* OldRow, std::vector<TParam>& Values) const;
  std::string FTableName;
};

// ---------------------------------------------------------------------------------------
// Connections and the pool.

// A new connection, connected and set to READ COMMITTED; freed and the error passed on
// when any step fails.
std::unique_ptr<TZConnection> CreateZeosConnection(const std::string& Protocol, const std::string& DatabaseLocation,
                                                   const std::string& UserID, const std::string& Password,
                                                   const std::string& DatabaseName);
// A connection lent by the process's pool (ConnectionPool().Acquire).
TZConnection* CreateZeosPooledConnection(const std::string& Protocol, const std::string& DatabaseLocation,
                                         const std::string& UserID, const std::string& Password,
                                         const std::string& DatabaseName);

struct TZConnectionPoolOptions {
  int32_t FIdleTimeout = 10;      // minutes: an idle connection older than this is closed
  int32_t FPingInterval = 1000;   // milliseconds idle before a connection is pinged (0: always)
  int32_t FWaitTimeout = 120000;  // milliseconds to wait for a free connection
};
// The process's options, read by the process's pool at every call.
TZConnectionPoolOptions& PoolOptions();

struct TZConnectionPoolElement {
  std::unique_ptr<TZConnection> FConnection;
  bool FInUse = false;
  TDateTime FLastUsed = 0;
  // Another connection to its server broke since this one was pinged: pinged before it is
  // lent again.
  bool FSuspect = false;
};

// The pool's clock (days, as TDateTime) and connection maker; tests replace them.
using TZPoolClock = std::function<TDateTime()>;
using TZConnectionFactory = std::function<std::unique_ptr<TZConnection>(
    const std::string& Protocol, const std::string& HostName, const std::string& UserID,
    const std::string& Password, const std::string& DatabaseName)>;

// Connections kept open between uses, at most cMaxConnections of them across every key
// (protocol, host, user, password, database; compared exactly). There is no thread of its
// own: idle connections are closed when a connection is next lent or handed back.
class TZConnectionPool {
 public:
  static constexpr int cMaxConnections = 100;

  // Without options the process's PoolOptions() are read; without a clock a monotonic
  // one is used; without a factory CreateZeosConnection makes the connections.
  explicit TZConnectionPool(const TZConnectionPoolOptions* AOptions = nullptr, TZPoolClock AClock = {},
                            TZConnectionFactory AFactory = {});
  // Frees every pooled connection: none may still be lent out.
  ~TZConnectionPool();
  TZConnectionPool(const TZConnectionPool&) = delete;
  TZConnectionPool& operator=(const TZConnectionPool&) = delete;

  // Lends an idle connection of the key (pinged first when it has been idle longer than
  // the ping interval; one that fails is dropped and the search goes on), or makes a new
  // one when fewer than cMaxConnections exist, waiting up to the wait time-out for one
  // to be dropped otherwise.
  TZConnection* Acquire(const std::string& Protocol, const std::string& HostName, const std::string& UserID,
                        const std::string& Password, const std::string& DatabaseName);
  // Hands a lent connection back. An open transaction is rolled back first; a connection
  // that is no longer connected, is broken (TZConnection::IsBroken) or whose rollback fails,
  // is dropped; after a broken one, every other connection to its server is pinged before it
  // is lent again. A connection the pool does not hold is ignored.
  void ReturnToPool(TZConnection* Connection);

  int Count();
  int InUseCount();

 private:
  // A server (protocol and host) that has not answered a call within its bound: one caller
  // at a time tries it again (a ping or a new connection, each bounded), the others are told
  // at once that it is unavailable, so that a frozen server keeps no request waiting for the
  // whole bound. Answered again, it is forgotten.
  struct TUnansweredServer {
    std::string Protocol, HostName;
    bool Trying = false;
  };
  // Inside FCritSection: the entry of the server, or nullptr.
  TUnansweredServer* Unanswered(const std::string& AProtocol, const std::string& AHostName);
  void NoteUnanswered(const std::string& AProtocol, const std::string& AHostName);
  void NoteAnswered(const std::string& AProtocol, const std::string& AHostName);
  // Inside FCritSection: raises for a server that another caller is trying; makes this
  // caller the one that tries a server not yet tried.
  void TryUnanswered(const std::string& AProtocol, const std::string& AHostName);
  std::vector<TUnansweredServer> FUnanswered;

  const TZConnectionPoolOptions& Options() const;
  TDateTime Now() const;
  void RemoveIdleConnections();  // inside FCritSection
  void DeleteElement(size_t Index);  // inside FCritSection; releases one count
  bool WaitForCount(int32_t Milliseconds);
  void ReleaseCount();

  const TZConnectionPoolOptions* FOptions;
  TZPoolClock FClock;
  TZConnectionFactory FFactory;
  std::mutex FCritSection;
  std::vector<std::unique_ptr<TZConnectionPoolElement>> FElements;
  // The counting semaphore: one count per connection that may still be made.
  std::mutex FSemaphoreLock;
  std::condition_variable FSemaphoreSignal;
  int FSemaphoreCount = cMaxConnections;
};

// The process's pool, made on first use and freed when the program ends.
TZConnectionPool& ConnectionPool();

// ---------------------------------------------------------------------------------------
// Connectors.

class TZeosServiceConnector : public TRemoteDatabaseServiceConnector {
 public:
  TZeosServiceConnector();
  TDatabaseCapabilities Capabilities() const override;
  // A connected connection for a service connection; the base has none to give.
  virtual TZConnection* CreateZConnection();
  virtual void DestroyZConnection(TZConnection*& Connection);
};

// Connections borrowed from the pool.
class TZeosMySQLServiceConnector : public TZeosServiceConnector {
 public:
  TZConnection* CreateZConnection() override;
  void DestroyZConnection(TZConnection*& Connection) override;
  std::string ConcatSQL(std::initializer_list<std::string> AParts) const override;
  TLiteralDialect LiteralDialect() const override { return TLiteralDialect::BackslashEscapes; }
};

class TZeosOracleServiceConnector : public TZeosServiceConnector {
 public:
  TZConnection* CreateZConnection() override;
  void DestroyZConnection(TZConnection*& Connection) override;
};

// A connection of its own for every service connection, freed with it.
class TZeosMSSQLServiceConnector : public TZeosServiceConnector {
 public:
  TDatabaseCapabilities Capabilities() const override;
  TZConnection* CreateZConnection() override;
  void DestroyZConnection(TZConnection*& Connection) override;
};

class TZeosServiceConnection : public TDatabaseServiceConnection {
 public:
  // Takes a connected connection from the connector (the engine's error passes on).
  explicit TZeosServiceConnection(TServiceConnector& aServiceConnector);
  // Hands the connection back to the connector.
  ~TZeosServiceConnection() override;

  bool GetProperty_Connected() override;
  void SetProperty_Connected(bool Value) override;
  bool IsBroken() const override { return Connection && Connection->IsBroken(); }
  std::unique_ptr<TAnyDBRecordset> CreateDBRecordset(const std::string& SQL, const std::string& DataSourceName,
                                                     TObject* Provider, bool ForUpdate) override;
  std::string EscapeString(const std::string& S) override;
  std::unique_ptr<TAnyDBTransaction> CreateDBTransaction() override;
  void SetCallBound(int32_t ASeconds) override {
    if (Connection) Connection->SetCallBound(ASeconds);
  }

  // A read-only query of SQL, or with an empty SQL the table DataSourceName; the caller
  // owns it.
  std::unique_ptr<TZAbstractDataset> CreateZeosDataset(const std::string& SQL, const std::string& DataSourceName,
                                                       bool ForUpdate);
  TZeosServiceConnector* ZeosConnector() const { return static_cast<TZeosServiceConnector*>(ServiceConnector()); }

  TZConnection* Connection = nullptr;
};

class TZeosDBField : public TDatasetDBField {
 public:
  using TDatasetDBField::TDatasetDBField;
};

class TZeosDBParameter : public TDatasetDBParameter {
 public:
  using TDatasetDBParameter::TDatasetDBParameter;
};

class TZeosRecordSet : public TDatasetDBRecordSet {
 public:
  TZeosRecordSet(TZeosServiceConnection* aConnection, TObject* aProvider, const std::string& aSQL,
                 const std::string& aDatasourceName, bool aForUpdate);
  ~TZeosRecordSet() override;

  void* CreateHandle(const std::string& aSQL, const std::string& aDataSourceName, bool aForUpdate) override;
  std::string GetProperty_SQL() override;
  // Drops the fields and parameters of the old text first.
  void SetProperty_SQL(const std::string& Value) override;
  TAnyDBFieldClass FieldClass() override;
  TAnyDBParameterClass ParameterClass() override;
  void Prepare() override;
  void Open() override;
  // Runs the statement; the record count is then the number of rows it changed.
  void Execute() override;
  void Init() override;
  // One parameter per parameter of the query, in order (replacing those made before).
  void InitParameters();
  TZAbstractDataset* GetProperty_Query() const { return static_cast<TZAbstractDataset*>(Handle); }
};

class TZeosTransaction : public TNativeDBTransaction {
 public:
  explicit TZeosTransaction(TZeosServiceConnection* aConnection);
  ~TZeosTransaction() override;
  void* CreateHandle() override;
  void DestroyHandle() override;
  void StartTransaction() override;
  void Commit() override;
  void RollBack() override;
  TZConnection* ZConnection() const { return static_cast<TZConnection*>(Handle); }
};

}  // namespace quarn
