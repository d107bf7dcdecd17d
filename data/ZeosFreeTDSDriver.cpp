// The SQL Server driver: FreeTDS db-lib. db-lib has no parameters of its own: a statement
// is its text with the values written in as typed literals (MSSQLStatementText), run
// whole; its rows are read at once.
#include <sybdb.h>

#include <algorithm>
#include <mutex>

#include "base/SystemUtilities.h"
#include "data/ZeosDrivers.h"

namespace quarn::zdriver {

namespace {

// The client library's handles, each freed by its deleter.
struct TDBProcessClose {
  void operator()(DBPROCESS* P) const { dbclose(P); }
};
struct TLoginFree {
  void operator()(LOGINREC* L) const { dbloginfree(L); }
};
using TDBProcessHandle = std::unique_ptr<DBPROCESS, TDBProcessClose>;
using TLoginHandle = std::unique_ptr<LOGINREC, TLoginFree>;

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

// Collects the messages of a login on this thread while it lives.
class TLoginMessagesScope {
 public:
  explicit TLoginMessagesScope(TDBLibMessages& AMessages) { tLoginMessages = &AMessages; }
  ~TLoginMessagesScope() { tLoginMessages = nullptr; }
  TLoginMessagesScope(const TLoginMessagesScope&) = delete;
  TLoginMessagesScope& operator=(const TLoginMessagesScope&) = delete;
};

TDBLibMessages* MessagesOf(DBPROCESS* Proc) {
  if (Proc)
    if (auto* m = reinterpret_cast<TDBLibMessages*>(dbgetuserdata(Proc))) return m;
  return tLoginMessages;
}

void AddMessage(TDBLibMessages& M, const std::string& Text, int32_t Number) {
  if (!M.Text.empty()) M.Text += "\n";
  M.Text += Text;
  if (M.Number == 0) M.Number = Number;
}

int DBLibErrorHandler(DBPROCESS* Proc, int, int DBErr, int OSErr, char* DBErrStr, char* OSErrStr) {
  // A server message follows through the message handler.
  if (DBErr == SYBESMSG) return INT_CANCEL;
  if (TDBLibMessages* m = MessagesOf(Proc)) {
    std::string text = DBErrStr ? DBErrStr : "DB-Library error";
    if (OSErr != DBNOERR && OSErrStr) text += std::string(" (") + OSErrStr + ")";
    AddMessage(*m, text, DBErr);
  }
  return INT_CANCEL;
}

int DBLibMessageHandler(DBPROCESS* Proc, DBINT MsgNo, int MsgState, int Severity, char* MsgText, char*, char*,
                        int Line) {
  if (Severity <= 10) return 0;  // information: changed database, language, ...
  if (TDBLibMessages* m = MessagesOf(Proc))
    AddMessage(*m,
               "Msg " + std::to_string(MsgNo) + ", Level " + std::to_string(Severity) + ", State " +
                   std::to_string(MsgState) + ", Line " + std::to_string(Line) + "\n" + (MsgText ? MsgText : ""),
               MsgNo);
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

// db-lib's errors of a link lost or never made.
bool IsLostConnectionError(int32_t Number) {
  switch (Number) {
    case SYBEREAD:
    case SYBEWRIT:
    case SYBESOCK:
    case SYBECONN:
    case SYBESEOF:
    case SYBETIME:  // the server did not answer within the call bound (dbsettime)
    case SYBEDDNE: return true;
    default: return false;
  }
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

// A statement: its text and the rows of its last run.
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
  void Connect() override;
  void Disconnect() override {
    FProc.reset();
    FInTransaction = false;
  }
  bool Connected() const override { return FProc != nullptr; }
  bool Ping() override {
    if (!FProc || dbdead(FProc.get())) return false;
    try {
      ExecuteDirect("SELECT 1");
      return true;
    } catch (...) {
      return false;
    }
  }
  void SetTransactIsolation(TZTransactIsolationLevel Level) override {
    const char* level = IsolationLevelSQL(Level);
    if (!level) return;
    ExecuteDirect(std::string("SET TRANSACTION ISOLATION LEVEL ") + level);
    FIsolation = Level;
  }
  void StartTransaction() override {
    if (FInTransaction) RaiseTransactionActive();
    ExecuteDirect("BEGIN TRANSACTION");
    FInTransaction = true;
  }
  void Commit() override {
    if (!FInTransaction) RaiseNoTransaction();
    FCommitting = true;
    try {
      ExecuteDirect("COMMIT TRANSACTION");
    } catch (...) {
      FCommitting = false;
      throw;
    }
    FCommitting = false;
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
    if (!FProc) RaiseNotConnected();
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
    EZSQLException e(std::move(text), number);
    // A dead process (the link lost, the server gone) breaks the connection; a commit that
    // was on its way then may or may not have been done.
    if ((FProc && dbdead(FProc.get())) || IsLostConnectionError(number)) {
      e.ConnectionLost = true;
      e.TimedOut = number == SYBETIME;
      e.OutcomeUnknown = FCommitting;
      FInTransaction = false;
    } else if (FProc) {
      dbcancel(FProc.get());
    }
    NoteError(e);
    throw e;
  }
  void ReadColumns(std::vector<TFieldDef>& Columns);
  TDBValue ColumnValue(int Column, TFieldType Kind);

  // Declared first: closing the connection may still report into it.
  TDBLibMessages FMessages;
  TDBProcessHandle FProc;
  bool FInTransaction = false;
  bool FCommitting = false;
};

void TZDBLibConnection::Connect() {
  if (FProc) return;
  InitDBLib();
  // db-lib's bounds are the process's: a login waits for the server at most what is left of
  // its caller's call (ZeosConnectSeconds), a call at most the call bound (0: without end).
  // The call bound stays whole: another thread's call with less time left must not cut this
  // one's waits.
  const int32_t wait = BeginWait();
  if (FCallBound > 0) {
    dbsetlogintime(ZeosConnectSeconds(wait));
    dbsettime(FCallBound);
  }
  FMessages.Clear();
  {
    const TLoginMessagesScope scope(FMessages);
    const TLoginHandle login(dblogin());
    if (!login) throw EZSQLException("DB-Library cannot make a login record");
    DBSETLUSER(login.get(), User.c_str());
    DBSETLPWD(login.get(), Password.c_str());
    DBSETLAPP(login.get(), "Quarn");
    DBSETLCHARSET(login.get(), "UTF-8");
    dbsetlversion(login.get(), DBVERSION_74);
    FProc.reset(dbopen(login.get(), HostName.c_str()));
  }
  if (!FProc) {
    const std::string text = FMessages.Text.empty() ? "Unable to connect to the SQL Server " + HostName : FMessages.Text;
    EZSQLException e(text, FMessages.Number);
    e.ConnectionLost = IsLostConnectionError(FMessages.Number);
    e.TimedOut = FMessages.Number == SYBETIME;
    EndWait(std::make_exception_ptr(e));  // a refused log-in is the server's answer
    throw e;
  }
  dbsetuserdata(FProc.get(), reinterpret_cast<BYTE*>(&FMessages));
  FBroken = false;  // a new session
  try {
    if (!Database.empty() && dbuse(FProc.get(), Database.c_str()) == FAIL) Raise("The database cannot be used");
    // The settings that other clients of the server have by default; quoted
    // identifiers in particular, which the connector's identifier quoting needs.
    ExecuteDirect(
        "SET ANSI_NULLS ON SET ANSI_WARNINGS ON SET ANSI_PADDING ON SET CONCAT_NULL_YIELDS_NULL ON "
        "SET QUOTED_IDENTIFIER ON SET TEXTSIZE 2147483647 SET LOCK_TIMEOUT " +
        std::to_string(cZeosLockWaitTimeout * 1000));
    if (FIsolation != tiNone) SetTransactIsolation(FIsolation);
  } catch (...) {
    Disconnect();
    throw;
  }
  Answered();
}

TDBValue TZDBLibConnection::ColumnValue(int Column, TFieldType Kind) {
  DBPROCESS* proc = FProc.get();
  BYTE* data = dbdata(proc, Column);
  if (!data) return {};
  const int type = dbcoltype(proc, Column);
  const DBINT len = dbdatlen(proc, Column);
  if (IsIntegerFieldType(Kind) || Kind == ftBoolean) {
    DBBIGINT v = 0;
    if (dbconvert(proc, type, data, len, SYBINT8, reinterpret_cast<BYTE*>(&v), sizeof v) < 0)
      Raise("A column cannot be converted");
    if (Kind == ftBoolean) return v != 0;
    return static_cast<int64_t>(v);
  }
  if (IsFloatFieldType(Kind)) {
    DBFLT8 v = 0;
    if (dbconvert(proc, type, data, len, SYBFLT8, reinterpret_cast<BYTE*>(&v), sizeof v) < 0)
      Raise("A column cannot be converted");
    return static_cast<double>(v);
  }
  if (IsDateTimeFieldType(Kind)) {
    DBDATEREC2 rec{};
    if (dbanydatecrack(proc, &rec, type, data) == FAIL) Raise("A column cannot be converted");
    const long micro = rec.datensecond / 1000;
    if (Kind == ftTime) return TDBDateTime{TimeOfDay(rec.datehour, rec.dateminute, rec.datesecond, micro, false)};
    return TDBDateTime{DayAndTime(rec.dateyear, rec.datemonth + 1, rec.datedmonth, rec.datehour, rec.dateminute,
                                  rec.datesecond, micro)};
  }
  if (Kind == ftBCD || Kind == ftFMTBcd || Kind == ftGuid) {
    char text[128] = {};
    const DBINT n = dbconvert(proc, type, data, len, SYBCHAR, reinterpret_cast<BYTE*>(text), sizeof text - 1);
    if (n < 0) Raise("A column cannot be converted");
    const std::string_view t(text, static_cast<size_t>(n));
    return Kind == ftGuid ? TDBValue(std::string(t)) : DecimalValue(Trim(t), Kind);
  }
  return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(std::max<DBINT>(len, 0)));
}

void TZDBLibConnection::ReadColumns(std::vector<TFieldDef>& Columns) {
  DBPROCESS* proc = FProc.get();
  const int ncols = dbnumcols(proc);
  Columns.clear();
  for (int c = 1; c <= ncols; ++c) {
    TFieldDef d;
    const char* name = dbcolname(proc, c);
    d.Name = name ? name : "";
    DBTYPEINFO* info = dbcoltypeinfo(proc, c);
    d.DataType = DBLibFieldType(dbcoltype(proc, c), info ? info->precision : 0, info ? info->scale : 0, d.Precision);
    d.Scale = info ? info->scale : 0;
    d.Size = dbcollen(proc, c);
    Columns.push_back(std::move(d));
  }
}

void TZDBLibConnection::Run(const std::string& SQL, std::vector<TFieldDef>* Columns, std::vector<TDBValue>* Rows,
                            int64_t* Affected) {
  if (!FProc) RaiseNotConnected();
  DBPROCESS* proc = FProc.get();
  FMessages.Clear();
  if (dbcmd(proc, SQL.c_str()) == FAIL) Raise("The statement cannot be sent");
  if (dbsqlexec(proc) == FAIL) Raise("The statement failed");
  bool haveResult = false;
  if (Affected) *Affected = -1;
  RETCODE rc;
  while ((rc = dbresults(proc)) != NO_MORE_RESULTS) {
    if (rc == FAIL) Raise("The statement failed");
    const int ncols = dbnumcols(proc);
    if (ncols > 0 && !haveResult && Columns && Rows) {
      haveResult = true;
      ReadColumns(*Columns);
      STATUS row;
      while ((row = dbnextrow(proc)) != NO_MORE_ROWS) {
        if (row == FAIL) Raise("A row cannot be read");
        if (row != REG_ROW) continue;  // compute rows
        for (int c = 1; c <= ncols; ++c) Rows->push_back(ColumnValue(c, (*Columns)[static_cast<size_t>(c - 1)].DataType));
      }
    } else if (ncols > 0) {
      dbcanquery(proc);
    }
    if (Affected && DBCOUNT(proc) >= 0) *Affected = DBCOUNT(proc);
  }
  // An error raised by the server after the first result still fails the batch.
  if (FMessages.Number != 0) Raise("The statement failed");
}

void TZDBLibStatement::Execute(const std::vector<const TParam*>& Values) {
  CloseCursor();
  FColumns.clear();
  FConnection.Run(MSSQLStatementText(FSQL, Values), &FColumns, &FRows, &FRowsAffected);
  FRowCount = FColumns.empty() ? 0 : FRows.size() / FColumns.size();
  FNext = 0;
}

}  // namespace

std::unique_ptr<TZConnection> CreateFreeTDSConnection() { return std::make_unique<TZDBLibConnection>(); }

}  // namespace quarn::zdriver
