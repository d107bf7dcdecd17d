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
#include "base/Winux.h"
#include "server/SystemCatalog.h"

namespace quarn {

TIBTransactionIsolation DefaultTransactionIsolation = tiConsistency;

// ---------------------------------------------------------------------------------------
// Engine-side structures.

struct TFBAttachment {
  isc_db_handle Db = 0;
  // The connection's read-only read-committed transaction: statements are prepared in
  // it, and cursors without a transaction of their own read in it. A read-only
  // read-committed transaction never holds back garbage collection.
  isc_tr_handle ReadTr = 0;
  // Statements of record sets that have gone, still prepared, for the next record set of
  // the same text (the most recently used last). They belong to this attachment: they are
  // dropped before it is detached or handed back to the pool, and before DDL runs on it.
  std::vector<std::unique_ptr<TFBStatement>> IdleStatements;
  // Counts the attachments this structure has held: a statement prepared under another
  // one is never kept.
  uint64_t Generation = 0;
  // The process that attached. A child made by fork() inherits the handle but not the
  // attachment: it never uses, pools or detaches it.
  pid_t Owner = 0;
};

struct TFBTransaction {
  TFBAttachment* Attachment = nullptr;
  isc_tr_handle Tr = 0;
};

// One column of a statement's result, or one parameter (by its first position).
struct TFBColumn {
  int Index = 0;  // position in the descriptor
  short SqlType = 0;  // without the nullable flag
  short SubType = 0;
  short Scale = 0;
  short Length = 0;
  std::string FieldName;  // as the engine reports it (the alias when there is one)
  std::string RelName;
  std::vector<int> Positions;  // parameters: every marker position of this name
};

struct TXSQLDAFree {
  void operator()(XSQLDA* p) const { std::free(p); }
};
using TXSQLDAPtr = std::unique_ptr<XSQLDA, TXSQLDAFree>;

TXSQLDAPtr NewXSQLDA(int n) {
  if (n < 1) n = 1;
  auto* p = static_cast<XSQLDA*>(std::calloc(1, XSQLDA_LENGTH(n)));
  if (!p) throw std::bad_alloc();
  p->version = SQLDA_VERSION1;
  p->sqln = static_cast<ISC_SHORT>(n);
  return TXSQLDAPtr(p);
}

struct TFBStatement {
  std::string SQL;        // the record set's text
  std::string EngineSQL;  // parameter markers replaced by "?"
  std::vector<std::string> MarkerNames;
  bool ForUpdate = false;
  TFBAttachment* Attachment = nullptr;

  isc_stmt_handle Stmt = 0;
  bool Prepared = false;
  int StmtType = 0;
  TXSQLDAPtr Out;
  TXSQLDAPtr In;
  std::vector<char> OutBuffer;
  std::vector<short> OutNulls;
  std::vector<TFBColumn> OutColumns;
  std::vector<TFBColumn> InColumns;   // one per marker position
  std::vector<TFBColumn> ParamColumns;  // one per parameter name
  std::vector<std::string> InData;
  std::vector<short> InNulls;

  // Execution.
  bool Active = false;
  bool CursorOpen = false;
  isc_tr_handle* Tr = nullptr;   // the transaction the current execution runs in
  isc_tr_handle AutoTr = 0;      // a transaction started for one statement
  int64_t RowsAffected = 0;

  // Rows read so far, packed one after the other; the current row is also unpacked in
  // OutBuffer.
  std::vector<char> Rows;
  std::vector<size_t> RowStarts;
  int Current = -1;
  bool FetchedAll = false;
  bool Eof = true;
  bool Bof = true;

  // The content of blob columns of the current row, read on first use.
  int BlobRow = -1;
  std::vector<std::unique_ptr<std::string>> BlobCache;

  // An execution failed: the statement is not kept for reuse.
  bool Failed = false;
  // The attachment's generation when the statement was prepared.
  uint64_t Generation = 0;
};

namespace {

std::atomic<bool> gClientUsed{false};

void MarkClientUsed() { gClientUsed.store(true, std::memory_order_relaxed); }

// The process that started the in-process engine on a local database.
std::atomic<pid_t> gLocalEngineOwner{0};

// The in-process engine keeps the lock tables of a database in memory shared by every
// process on it, filed under the process that started the engine. A child made by fork()
// after that inherits the parent's engine with that bookkeeping: an attachment of the
// child's would be filed under its parent and bring the parent's engine down. Such a child
// refuses local databases; it attaches over the network, or starts from exec(). (The web
// server's children start the application themselves, after the fork.)
void EnterLocalEngine() {
  const pid_t self = getpid();
  pid_t owner = 0;
  if (!gLocalEngineOwner.compare_exchange_strong(owner, self) && owner != self)
    throw Exception("This process was forked from process " + std::to_string(owner) +
                    " after that one had started the database engine: it cannot attach to a local database");
}

// Days between 1858-11-17 (the engine's day 0) and 1899-12-30 (TDateTime 0).
constexpr int cEngineDateDelta = 15018;
constexpr double cTimeUnitsPerDay = 864000000.0;  // 1/10000 s

TDateTime EngineDateToDateTime(ISC_DATE d) { return static_cast<double>(d - cEngineDateDelta); }

double EngineTimeToFraction(ISC_TIME t) { return static_cast<double>(t) / cTimeUnitsPerDay; }

TDateTime CombineDateTime(ISC_DATE d, ISC_TIME t) {
  const double day = EngineDateToDateTime(d);
  const double frac = EngineTimeToFraction(t);
  return day >= 0 ? day + frac : day - frac;
}

void SplitDateTime(TDateTime dt, ISC_DATE& d, ISC_TIME& t) {
  const double day = std::trunc(dt);
  double frac = std::fabs(dt - day);
  long long units = std::llround(frac * cTimeUnitsPerDay);
  if (units >= static_cast<long long>(cTimeUnitsPerDay)) units = static_cast<long long>(cTimeUnitsPerDay) - 1;
  d = static_cast<ISC_DATE>(day) + cEngineDateDelta;
  t = static_cast<ISC_TIME>(units);
}

int64_t Pow10(int n) {
  int64_t r = 1;
  while (n-- > 0) r *= 10;
  return r;
}

// An integer with `scale` decimals as exact text, without trailing zeros after the point.
std::string ScaledToString(int64_t v, int scale) {
  if (scale >= 0) {
    std::string s = IntToStr(v);
    if (v != 0) s.append(static_cast<size_t>(scale), '0');
    return s;
  }
  const int decimals = -scale;
  const bool negative = v < 0;
  unsigned long long u = negative ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  std::string digits = ZeroPadded(u, decimals + 1);
  std::string whole = digits.substr(0, digits.size() - static_cast<size_t>(decimals));
  std::string frac = digits.substr(digits.size() - static_cast<size_t>(decimals));
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  std::string r = negative ? "-" : "";
  r += whole;
  if (!frac.empty()) r += "." + frac;
  return r;
}

// ---------------------------------------------------------------------------------------
// Errors.

bool IsLockConflictCode(int64_t code) {
  return code == isc_deadlock || code == isc_update_conflict || code == isc_lock_conflict || code == isc_lock_timeout;
}

bool IsDuplicateValueCode(int64_t code) { return code == isc_unique_key_violation || code == isc_no_dup; }

[[noreturn]] void RaiseStatus(const ISC_STATUS* status) {
  std::vector<int64_t> codes;
  // The first text argument of a duplicate-value code is the key's name.
  std::string duplicateKey;
  bool keyNext = false;
  for (const ISC_STATUS* p = status; *p != isc_arg_end;) {
    const ISC_STATUS kind = *p++;
    switch (kind) {
      case isc_arg_gds:
        codes.push_back(*p);
        keyNext = IsDuplicateValueCode(*p++) && duplicateKey.empty();
        break;
      case isc_arg_cstring: p += 2; break;
      case isc_arg_warning: goto done;
      case isc_arg_string:
        if (keyNext && *p) duplicateKey = reinterpret_cast<const char*>(*p);
        keyNext = false;
        ++p;
        break;
      default: ++p; break;
    }
  }
done:
  const bool conflict = std::any_of(codes.begin(), codes.end(), IsLockConflictCode);
  const int64_t primary = conflict ? cFirebirdDeadlockCode : (codes.empty() ? 0 : codes.front());
  std::string text;
  char buffer[1024];
  const ISC_STATUS* vector = status;
  while (fb_interpret(buffer, sizeof buffer, &vector) > 0) {
    if (!text.empty()) text += "\r\n";
    text += buffer;
  }
  const int32_t sqlCode = static_cast<int32_t>(isc_sqlcode(status));
  std::string msg = "ISC ERROR CODE:" + IntToStr(primary) + "\r\n\r\nISC ERROR MESSAGE:\r\n" + text;
  EFirebirdError error(std::move(msg), static_cast<int32_t>(primary), sqlCode, std::move(codes));
  // A value that a concurrent transaction holds without having committed it yet is a
  // conflict to retry, not a duplicate.
  if (!conflict) error.DuplicateKey = std::move(duplicateKey);
  throw error;
}

inline bool Failed(const ISC_STATUS* status) { return status[0] == 1 && status[1] != 0; }

inline void Check(const ISC_STATUS* status) {
  if (Failed(status)) RaiseStatus(status);
}

// ---------------------------------------------------------------------------------------
// Parameter blocks.

class TParamBlock {
 public:
  explicit TParamBlock(char version) { FData.push_back(version); }
  void Tag(char tag) { FData.push_back(tag); }
  void String(char tag, std::string_view value) {
    if (value.size() > 255) throw Exception("Connection setting too long for the database engine");
    FData.push_back(tag);
    FData.push_back(static_cast<char>(value.size()));
    FData.append(value);
  }
  void Int(char tag, int32_t value) {
    FData.push_back(tag);
    FData.push_back(4);
    for (int i = 0; i < 4; ++i) FData.push_back(static_cast<char>(static_cast<uint32_t>(value) >> (8 * i)));
  }
  const char* Data() const { return FData.data(); }
  short Size() const { return static_cast<short>(FData.size()); }

 private:
  std::string FData;
};

std::string TransactionBlock(TIBTransactionIsolation isolation, bool lockWait, int32_t lockTimeout, bool readOnly) {
  std::string tpb;
  tpb.push_back(isc_tpb_version3);
  tpb.push_back(readOnly ? isc_tpb_read : isc_tpb_write);
  switch (isolation) {
    case tiConcurrency: tpb.push_back(isc_tpb_concurrency); break;
    case tiConsistency: tpb.push_back(isc_tpb_consistency); break;
    case tiCommitted:
      tpb.push_back(isc_tpb_read_committed);
      tpb.push_back(isc_tpb_rec_version);
      break;
  }
  if (lockWait) {
    // Waiting is always bounded: no statement blocks for ever behind another transaction.
    if (lockTimeout < 1 || lockTimeout > 3600) lockTimeout = cDefaultLockTimeout;
    tpb.push_back(isc_tpb_wait);
    tpb.push_back(isc_tpb_lock_timeout);
    tpb.push_back(4);
    for (int i = 0; i < 4; ++i) tpb.push_back(static_cast<char>(static_cast<uint32_t>(lockTimeout) >> (8 * i)));
  } else {
    tpb.push_back(isc_tpb_nowait);
  }
  return tpb;
}

void StartEngineTransaction(TFBAttachment& att, isc_tr_handle& tr, const std::string& tpb) {
  ISC_STATUS_ARRAY status;
  isc_start_transaction(status, &tr, 1, &att.Db, static_cast<int>(tpb.size()), tpb.data());
  Check(status);
  TDBMonitor& mon = SQLDBMonitor();
  if (mon.Wants(mgTransaction)) mon.Output("Start transaction");
}

void CommitEngineTransaction(isc_tr_handle& tr) {
  ISC_STATUS_ARRAY status;
  isc_commit_transaction(status, &tr);
  Check(status);
  TDBMonitor& mon = SQLDBMonitor();
  if (mon.Wants(mgTransaction)) mon.Output("Commit");
}

void RollbackEngineTransaction(isc_tr_handle& tr) noexcept {
  if (!tr) return;
  ISC_STATUS_ARRAY status;
  isc_rollback_transaction(status, &tr);
  if (Failed(status)) tr = 0;  // the handle is unusable either way
  TDBMonitor& mon = SQLDBMonitor();
  if (mon.Wants(mgTransaction)) mon.Output("Rollback");
}

const std::string& ReadOnlyBlock() {
  static const std::string tpb = TransactionBlock(tiCommitted, false, 0, true);
  return tpb;
}

isc_tr_handle& ReadTransaction(TFBAttachment& att) {
  if (!att.ReadTr) StartEngineTransaction(att, att.ReadTr, ReadOnlyBlock());
  return att.ReadTr;
}

// ---------------------------------------------------------------------------------------
// Attachment pool: attachments handed back by SmartDisconnect, lent again to the next
// connection with the same settings. Idle ones are closed after ten minutes.
//
// The pool belongs to one process. The web server forks its children after loading the
// module: a child inherits a copy of the pool, but the attachments in it are its parent's,
// and one attachment used by two processes corrupts both sides' view of it. Each entry
// carries the process that made it; a process drops the entries of another one without
// detaching them (a detach from the child would end the parent's attachment under it) and
// attaches anew.

struct TPooledAttachment {
  isc_db_handle Db = 0;
  std::chrono::steady_clock::time_point LastUsed;
  pid_t Owner = 0;
};

constexpr auto cPoolIdleTimeout = std::chrono::minutes(10);
constexpr size_t cPoolMaxIdlePerKey = 16;

// The engine opens its shared lock and monitor files on attach, create and detach, and
// retries fstat on those files for as long as errno reads EINTR, without looking at what
// fstat returned. An EINTR left over from an earlier interrupted call of the same thread
// (the web server interrupts its child's waits when it stops) then spins it forever. errno
// is cleared before each of those calls.
void ClearStaleInterrupt() noexcept { errno = 0; }

std::mutex gPoolLock;
// Set once the process exits: no attachment is pooled any more.
bool gPoolClosed = false;

// A fork() while another thread holds the pool's lock would leave the child a lock nobody
// releases: the lock is taken around every fork and released on both sides.
void LockPoolForFork() { gPoolLock.lock(); }
void UnlockPoolAfterFork() { gPoolLock.unlock(); }

void DetachPooledAttachmentsAtExit() noexcept;

std::mutex& PoolLock() {
  static const bool registered = [] {
    pthread_atfork(&LockPoolForFork, &UnlockPoolAfterFork, &UnlockPoolAfterFork);
    // Registered after the engine's own exit handler (the engine has started by the time an
    // attachment is pooled), so it runs before the engine shuts down.
    std::atexit(&DetachPooledAttachmentsAtExit);
    return true;
  }();
  (void)registered;
  return gPoolLock;
}

std::multimap<std::string, TPooledAttachment>& Pool() {
  static auto* pool = new std::multimap<std::string, TPooledAttachment>();  // lives until exit
  return *pool;
}

// Forgets the entries another process made (see above); called with the pool lock held.
void DropForeignEntries(pid_t self) {
  auto& pool = Pool();
  for (auto it = pool.begin(); it != pool.end();) {
    if (it->second.Owner != self)
      it = pool.erase(it);
    else
      ++it;
  }
}

void DetachQuietly(isc_db_handle& db) noexcept {
  if (!db) return;
  ISC_STATUS_ARRAY status;
  ClearStaleInterrupt();
  isc_detach_database(status, &db);
  db = 0;
}

// The engine's shut-down at exit would close the idle attachments itself, and fails on
// them (it stops the process): they are closed first, as a disconnect would.
void DetachPooledAttachmentsAtExit() noexcept {
  std::vector<isc_db_handle> idle;
  {
    std::lock_guard<std::mutex> lock(gPoolLock);
    // Connections that other exit handlers close later (static pools of connections made
    // before the first attachment was pooled) detach instead of coming back here.
    gPoolClosed = true;
    DropForeignEntries(getpid());
    for (auto& [key, entry] : Pool()) idle.push_back(entry.Db);
    Pool().clear();
  }
  for (isc_db_handle& db : idle) DetachQuietly(db);
}

// Closes pooled attachments idle for too long; called with the pool lock held. The
// attachments to close are handed back so that they are closed outside the lock.
void TakeExpired(std::vector<isc_db_handle>& expired) {
  const auto now = std::chrono::steady_clock::now();
  auto& pool = Pool();
  for (auto it = pool.begin(); it != pool.end();) {
    if (now - it->second.LastUsed > cPoolIdleTimeout) {
      expired.push_back(it->second.Db);
      it = pool.erase(it);
    } else {
      ++it;
    }
  }
}

bool AttachmentAlive(isc_db_handle& db) {
  ISC_STATUS_ARRAY status;
  const char items[] = {isc_info_attachment_id, isc_info_end};
  char result[32];
  isc_database_info(status, &db, sizeof items, items, sizeof result, result);
  return !Failed(status);
}

std::string PoolKey(const TDBConnection& c) {
  const TDatabaseServiceConnector& s = *c.DBServiceConnector;
  std::string key = c.DatabaseName();
  key += '\x1f';
  key += s.DBUserID;
  key += '\x1f';
  key += s.DBPassword;
  key += '\x1f';
  key += s.DBCharSet;
  return key;
}

// ---------------------------------------------------------------------------------------
// Parameter markers.

bool IdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IdentChar(char c) { return IdentStart(c) || (c >= '0' && c <= '9') || c == '$'; }

// Skips blanks and comments from p; answers the new position.
size_t SkipBlanksAndComments(const std::string& s, size_t p) {
  for (;;) {
    while (p < s.size() && static_cast<unsigned char>(s[p]) <= ' ') ++p;
    if (p + 1 < s.size() && s[p] == '-' && s[p + 1] == '-') {
      while (p < s.size() && s[p] != '\n') ++p;
    } else if (p + 1 < s.size() && s[p] == '/' && s[p + 1] == '*') {
      const size_t end = s.find("*/", p + 2);
      p = end == std::string::npos ? s.size() : end + 2;
    } else {
      return p;
    }
  }
}

std::string NextWord(const std::string& s, size_t& p) {
  p = SkipBlanksAndComments(s, p);
  const size_t start = p;
  while (p < s.size() && IdentChar(s[p])) ++p;
  return UpperCase(s.substr(start, p - start));
}

// Statements whose text holds PSQL, where ":name" is a variable of the body.
bool HoldsPSQL(const std::string& sql) {
  size_t p = 0;
  std::string w = NextWord(sql, p);
  if (w == "EXECUTE") return NextWord(sql, p) == "BLOCK";
  if (w != "CREATE" && w != "ALTER" && w != "RECREATE") return false;
  std::string w2 = NextWord(sql, p);
  if (w2 == "OR") {
    if (NextWord(sql, p) != "ALTER") return false;
    w2 = NextWord(sql, p);
  }
  return w2 == "PROCEDURE" || w2 == "TRIGGER" || w2 == "FUNCTION" || w2 == "PACKAGE";
}

}  // namespace

void DetachPooledAttachments() {
  std::vector<isc_db_handle> idle;
  {
    std::lock_guard<std::mutex> lock(PoolLock());
    DropForeignEntries(getpid());
    for (auto& [key, entry] : Pool()) idle.push_back(entry.Db);
    Pool().clear();
  }
  for (isc_db_handle& db : idle) DetachQuietly(db);
}

size_t PooledAttachmentCount() {
  std::lock_guard<std::mutex> lock(PoolLock());
  DropForeignEntries(getpid());
  return Pool().size();
}

std::string ReplaceSQLParameters(const std::string& SQL, std::vector<std::string>& Names) {
  Names.clear();
  if (HoldsPSQL(SQL)) return SQL;
  std::string out;
  out.reserve(SQL.size());
  const size_t n = SQL.size();
  size_t i = 0;
  while (i < n) {
    const char c = SQL[i];
    if (c == '\'' || c == '"') {
      // A string literal or quoted identifier; a doubled quote stays inside.
      const size_t start = i++;
      while (i < n) {
        if (SQL[i] == c) {
          if (i + 1 < n && SQL[i + 1] == c) {
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        ++i;
      }
      out.append(SQL, start, i - start);
    } else if (c == '-' && i + 1 < n && SQL[i + 1] == '-') {
      const size_t start = i;
      while (i < n && SQL[i] != '\n') ++i;
      out.append(SQL, start, i - start);
    } else if (c == '/' && i + 1 < n && SQL[i + 1] == '*') {
      const size_t end = SQL.find("*/", i + 2);
      const size_t stop = end == std::string::npos ? n : end + 2;
      out.append(SQL, i, stop - i);
      i = stop;
    } else if (c == '?') {
      Names.push_back(IntToStr(static_cast<long long>(Names.size()) + 1));
      out += '?';
      ++i;
    } else if (c == ':' && i + 1 < n && IdentStart(SQL[i + 1])) {
      size_t j = i + 1;
      while (j < n && IdentChar(SQL[j])) ++j;
      Names.push_back(SQL.substr(i + 1, j - i - 1));
      out += '?';
      i = j;
    } else if (c == ':' && i + 1 < n && SQL[i + 1] == '"') {
      std::string name;
      size_t j = i + 2;
      bool closed = false;
      while (j < n) {
        if (SQL[j] == '"') {
          if (j + 1 < n && SQL[j + 1] == '"') {
            name += '"';
            j += 2;
            continue;
          }
          ++j;
          closed = true;
          break;
        }
        name += SQL[j++];
      }
      if (!closed) {
        // Not a marker: copy the rest as it is and let the engine report it.
        out.append(SQL, i, n - i);
        break;
      }
      Names.push_back(name);
      out += '?';
      i = j;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Process set-up.

bool UseFirebirdRoot(const std::string& ADir) {
  if (const char* current = std::getenv("FIREBIRD")) return ADir == current;
  if (gClientUsed.load(std::memory_order_relaxed)) return false;
  return setenv("FIREBIRD", ADir.c_str(), 0) == 0 && std::getenv("FIREBIRD") == ADir;
}

void CreateFirebirdDatabase(const std::string& AFileName, const std::string& AUserName, const std::string& APassword,
                            int APageSize, const std::string& ACharSet) {
  MarkClientUsed();
  TParamBlock dpb(isc_dpb_version1);
  if (!AUserName.empty()) dpb.String(isc_dpb_user_name, AUserName);
  if (!APassword.empty()) dpb.String(isc_dpb_password, APassword);
  dpb.Int(isc_dpb_page_size, APageSize);
  dpb.Int(isc_dpb_sql_dialect, SQL_DIALECT_V6);
  if (!ACharSet.empty()) {
    dpb.String(isc_dpb_set_db_charset, ACharSet);
    dpb.String(isc_dpb_lc_ctype, ACharSet);
  }
  if (AFileName.size() > 32767) throw Exception("Database file name too long");
  if (AFileName.find(':') == std::string::npos) EnterLocalEngine();
  ISC_STATUS_ARRAY status;
  isc_db_handle db = 0;
  ClearStaleInterrupt();
  isc_create_database(status, static_cast<short>(AFileName.size()), AFileName.c_str(), &db, dpb.Size(), dpb.Data(),
                      SQL_DIALECT_V6);
  Check(status);
  // The engine makes the file as the umask allows; a database is its account's alone.
  if (AFileName.find(':') == std::string::npos) ::chmod(AFileName.c_str(), 0600);
  DetachQuietly(db);
}

bool CheckDefaultDBConnection(const TDBConnectorSettings& ASettings) {
  TIBOServiceConnector connector;
  connector.AssignSettings(ASettings);
  TDBConnection connection(connector);
  connection.Connect();
  const bool attached = connection.Connected();
  connection.Disconnect();
  return attached;
}

TCatalogConnector CreateDefaultDBConnector(const TDBConnectorSettings& ASettings) {
  auto connector = std::make_shared<TIBOServiceConnector>();
  connector->AssignSettings(ASettings);
  TCatalogConnector entry;
  entry.Database = connector.get();
  entry.Connector = std::move(connector);
  return entry;
}

void InstallDatabaseCatalogServices() {
  UpdateCatalogServices([](TCatalogServices& AServices) {
    AServices.CheckDefaultConnection = &CheckDefaultDBConnection;
    AServices.CreateDefaultDBConnector = &CreateDefaultDBConnector;
  });
}

// ---------------------------------------------------------------------------------------
// Monitor.

bool TDBMonitor::Wants(TIBMonitorGroup M) const {
  return Enabled() && (MonitorGroups() & (1u << M)) != 0;
}

bool TDBMonitor::Wants(TIBMonitorGroup M, TIBStatementGroup S) const {
  return Wants(M) && (StatementGroups() & (1u << S)) != 0;
}

void TDBMonitor::Output(const std::string& Line) const { DebugOut(std::string(cSQLMonitorPrefix) + Line); }

TDBMonitor& SQLDBMonitor() {
  static TDBMonitor monitor;
  return monitor;
}

void UpdateSQLDBMonitorSettings(bool Enabled, const TStringList& OptList) {
  const auto optionOn = [&](std::string_view option) {
    const std::string name = UpperCase(option);
    for (int i = 0; i < OptList.Count(); ++i) {
      const std::string line = UpperCase(OptList[i]);
      if (line.compare(0, name.size(), name) == 0) return line.find("TRUE") != std::string::npos;
    }
    return false;
  };
  static const std::pair<std::string_view, TIBMonitorGroup> cMonitorOptions[] = {
      {"Connection", mgConnection}, {"Transaction", mgTransaction}, {"Statement", mgStatement},
      {"Row", mgRow},               {"Blob", mgBlob},               {"Array", mgArray},
      {"ClientTrace", mgClientTrace}, {"Profile", mgProfile}};
  static const std::pair<std::string_view, TIBStatementGroup> cStatementOptions[] = {
      {"Allocate", sgAllocate},           {"Prepare", sgPrepare}, {"Describe", sgDescribe},
      {"StatementInfo", sgStatementInfo}, {"Execute", sgExecute}, {"ExecuteImmediate", sgExecuteImmediate},
      {"ServerCursor", sgServerCursor}};
  TDBMonitor& mon = SQLDBMonitor();
  mon.SetEnabled(false);
  uint32_t groups = 0;
  for (const auto& [name, group] : cMonitorOptions)
    if (optionOn(name)) groups |= 1u << group;
  uint32_t statements = 0;
  for (const auto& [name, group] : cStatementOptions)
    if (optionOn(name)) statements |= 1u << group;
  mon.SetMonitorGroups(groups);
  mon.SetStatementGroups(statements);
  if (Enabled) mon.SetEnabled(true);
}

// ---------------------------------------------------------------------------------------
// Connector.

TIBOServiceConnector::TIBOServiceConnector() { ConnectionClass = &CreateServiceConnectionOf<TIBOServiceConnection>; }

TDatabaseCapabilities TIBOServiceConnector::Capabilities() const {
  return {dcSupportsRecordset,    dcSupportsSQL,     dcSupportsTransaction,   dcSupportLinkedDocuments,
          dcSupportsSystemFields, dcSupportsPooling, dcSupportsAutoFetchFirst};
}

int32_t TIBOServiceConnector::EffectiveLockTimeout() const {
  return LockTimeout >= 1 && LockTimeout <= 3600 ? LockTimeout : cDefaultLockTimeout;
}

namespace {
void DropIdleStatements(TFBAttachment& att) noexcept;
}  // namespace

// ---------------------------------------------------------------------------------------
// TDBConnection.

TDBConnection::TDBConnection(TDatabaseServiceConnector& AConnector)
    : DBServiceConnector(&AConnector), FAttachment(std::make_unique<TFBAttachment>()) {
  if (!AConnector.DBConnectionString.empty()) {
    FRemote = true;
    FDatabaseName = AConnector.DBConnectionString;
  } else {
    FDatabaseName = AConnector.GetDBAddress();
  }
}

TDBConnection::~TDBConnection() {
  try {
    Disconnect();
  } catch (...) {
  }
}

// An attachment inherited through fork() is not this process's: it reads as not connected.
bool TDBConnection::Connected() const { return FAttachment->Db != 0 && FAttachment->Owner == getpid(); }

static bool ForgetForeignAttachment(TFBAttachment& att) noexcept;

void TDBConnection::Connect() {
  if (Connected()) return;
  ForgetForeignAttachment(*FAttachment);
  MarkClientUsed();
  const std::string key = PoolKey(*this);
  const pid_t self = getpid();
  std::vector<isc_db_handle> expired;
  for (;;) {
    isc_db_handle db = 0;
    {
      std::lock_guard<std::mutex> lock(PoolLock());
      DropForeignEntries(self);
      TakeExpired(expired);
      auto range = Pool().equal_range(key);
      if (range.first != range.second) {
        auto last = std::prev(range.second);
        db = last->second.Db;
        Pool().erase(last);
      }
    }
    for (isc_db_handle& e : expired) DetachQuietly(e);
    expired.clear();
    if (!db) break;
    if (AttachmentAlive(db)) {
      FAttachment->Db = db;
      FAttachment->Owner = self;
      ++FAttachment->Generation;
      return;
    }
    DetachQuietly(db);
  }
  const TDatabaseServiceConnector& s = *DBServiceConnector;
  TParamBlock dpb(isc_dpb_version1);
  if (!s.DBUserID.empty()) dpb.String(isc_dpb_user_name, s.DBUserID);
  if (!s.DBPassword.empty()) dpb.String(isc_dpb_password, s.DBPassword);
  if (!s.DBCharSet.empty()) dpb.String(isc_dpb_lc_ctype, s.DBCharSet);
  if (FDatabaseName.size() > 32767) throw Exception("Database name too long");
  if (!FRemote) EnterLocalEngine();
  ISC_STATUS_ARRAY status;
  ClearStaleInterrupt();
  isc_attach_database(status, static_cast<short>(FDatabaseName.size()), FDatabaseName.c_str(), &FAttachment->Db,
                      dpb.Size(), dpb.Data());
  if (Failed(status)) {
    FAttachment->Db = 0;
    RaiseStatus(status);
  }
  FAttachment->Owner = self;
  ++FAttachment->Generation;
  TDBMonitor& mon = SQLDBMonitor();
  if (mon.Wants(mgConnection)) mon.Output("Connect: " + FDatabaseName);
}

// An attachment this process inherited through fork(): its handles are let go without a
// call to the engine, which would act on the parent's attachment.
static bool ForgetForeignAttachment(TFBAttachment& att) noexcept {
  if (!att.Db || att.Owner == getpid()) return false;
  for (std::unique_ptr<TFBStatement>& st : att.IdleStatements) {
    st->Stmt = 0;
    st->Prepared = false;
  }
  att.IdleStatements.clear();
  att.ReadTr = 0;
  att.Db = 0;
  ++att.Generation;
  return true;
}

void TDBConnection::Disconnect() {
  if (ForgetForeignAttachment(*FAttachment)) return;
  if (!Connected()) return;
  DropIdleStatements(*FAttachment);
  if (FAttachment->ReadTr) {
    ISC_STATUS_ARRAY status;
    isc_commit_transaction(status, &FAttachment->ReadTr);
    if (Failed(status)) RollbackEngineTransaction(FAttachment->ReadTr);
    FAttachment->ReadTr = 0;
  }
  ISC_STATUS_ARRAY status;
  ClearStaleInterrupt();
  isc_detach_database(status, &FAttachment->Db);
  FAttachment->Db = 0;
  TDBMonitor& mon = SQLDBMonitor();
  if (mon.Wants(mgConnection)) mon.Output("Disconnect: " + FDatabaseName);
}

void TDBConnection::SmartDisconnect() {
  if (ForgetForeignAttachment(*FAttachment)) return;
  if (!Connected()) return;
  // The launcher's master process does little database work of its own and starts the web
  // server and the workers: an attachment it kept idle would hold the database files open
  // in the one process that outlives all the others, for nothing. It disconnects. Every
  // other mode (the web server's children among them) hands the attachment back.
  if (ApplicationRunMode() == rmMaster) {
    Disconnect();
    return;
  }
  DropIdleStatements(*FAttachment);
  if (FAttachment->ReadTr) {
    ISC_STATUS_ARRAY status;
    isc_commit_transaction(status, &FAttachment->ReadTr);
    if (Failed(status)) RollbackEngineTransaction(FAttachment->ReadTr);
    FAttachment->ReadTr = 0;
  }
  isc_db_handle surplus = 0;
  {
    std::lock_guard<std::mutex> lock(PoolLock());
    const std::string key = PoolKey(*this);
    DropForeignEntries(getpid());
    if (!gPoolClosed && Pool().count(key) < cPoolMaxIdlePerKey)
      Pool().emplace(key, TPooledAttachment{FAttachment->Db, std::chrono::steady_clock::now(), getpid()});
    else
      surplus = FAttachment->Db;
  }
  FAttachment->Db = 0;
  DetachQuietly(surplus);
}

// ---------------------------------------------------------------------------------------
// TIBOServiceConnection.

TIBOServiceConnection::TIBOServiceConnection(TServiceConnector& aServiceConnector)
    : TDatabaseServiceConnection(aServiceConnector), DBConnection(std::make_unique<TDBConnection>(*ServiceConnector())) {}

TIBOServiceConnection::~TIBOServiceConnection() {
  try {
    SetProperty_Connected(false);
  } catch (...) {
  }
  DBConnection.reset();
}

TIBOServiceConnector* TIBOServiceConnection::IBOConnector() const {
  return dynamic_cast<TIBOServiceConnector*>(ServiceConnector());
}

bool TIBOServiceConnection::GetProperty_Connected() { return DBConnection->Connected(); }

void TIBOServiceConnection::SetProperty_Connected(bool Value) {
  if (Value == DBConnection->Connected()) return;
  if (Value) {
    DBConnection->Connect();
  } else if (Capabilities().Contains(dcSupportsPooling)) {
    DBConnection->SmartDisconnect();
  } else {
    DBConnection->Disconnect();
  }
}

std::unique_ptr<TAnyDBRecordset> TIBOServiceConnection::CreateDBRecordset(const std::string& SQL,
                                                                         const std::string& DataSourceName,
                                                                         TObject* Provider, bool ForUpdate) {
  return std::make_unique<TIBORecordSet>(this, Provider, ValidateSQL(SQL), DataSourceName, ForUpdate);
}

std::string TIBOServiceConnection::EscapeString(const std::string& S) { return ReplaceString(S, "'", "''"); }

std::unique_ptr<TAnyDBTransaction> TIBOServiceConnection::CreateDBTransaction() {
  return std::make_unique<TIBOTransaction>(this);
}

void TIBOServiceConnection::ExecuteImmediate(const std::string& SQL) {
  if (!DBConnection->Connected()) DBConnection->Connect();
  TFBAttachment& att = DBConnection->Attachment();
  DropIdleStatements(att);
  const TIBOServiceConnector* c = IBOConnector();
  isc_tr_handle tr = 0;
  StartEngineTransaction(att, tr, TransactionBlock(tiCommitted, true, c ? c->EffectiveLockTimeout() : 0, false));
  ISC_STATUS_ARRAY status;
  TDBMonitor& mon = SQLDBMonitor();
  if (mon.Wants(mgStatement, sgExecuteImmediate)) mon.Output("Execute immediate: " + SQL);
  isc_dsql_execute_immediate(status, &att.Db, &tr, 0, SQL.c_str(), SQL_DIALECT_V6, nullptr);
  if (Failed(status)) {
    RollbackEngineTransaction(tr);
    RaiseStatus(status);
  }
  CommitEngineTransaction(tr);
}

// ---------------------------------------------------------------------------------------
// TIBOTransaction.

TIBOTransaction::TIBOTransaction(TIBOServiceConnection* aConnection)
    : TNativeDBTransaction(aConnection), Isolation(DefaultTransactionIsolation) {
  const TIBOServiceConnector* c = aConnection ? aConnection->IBOConnector() : nullptr;
  LockTimeout = c ? c->EffectiveLockTimeout() : cDefaultLockTimeout;
  InitHandle();
}

TIBOTransaction::~TIBOTransaction() { FinalizeHandle(); }

void* TIBOTransaction::CreateHandle() {
  auto* t = new TFBTransaction();
  auto* conn = static_cast<TIBOServiceConnection*>(Connection);
  t->Attachment = &conn->DBConnection->Attachment();
  return t;
}

void TIBOTransaction::DestroyHandle() {
  TFBTransaction* t = GetProperty_IBTransaction();
  if (!t) return;
  // A transaction freed while open is rolled back: nothing uncommitted survives it.
  if (t->Tr && t->Attachment->Db) RollbackEngineTransaction(t->Tr);
  delete t;
  Handle = nullptr;
}

bool TIBOTransaction::InTransaction() const {
  const TFBTransaction* t = GetProperty_IBTransaction();
  return t && t->Tr != 0;
}

void TIBOTransaction::StartTransaction() {
  TFBTransaction* t = GetProperty_IBTransaction();
  if (t->Tr) throw Exception("The transaction is already active");
  auto* conn = static_cast<TIBOServiceConnection*>(Connection);
  if (!conn->DBConnection->Connected()) conn->DBConnection->Connect();
  StartEngineTransaction(*t->Attachment, t->Tr, TransactionBlock(Isolation, LockWait, LockTimeout, ReadOnly));
}

void TIBOTransaction::Commit() {
  TFBTransaction* t = GetProperty_IBTransaction();
  if (!t->Tr) return;
  CommitEngineTransaction(t->Tr);
}

void TIBOTransaction::RollBack() {
  TFBTransaction* t = GetProperty_IBTransaction();
  if (!t->Tr) return;
  ISC_STATUS_ARRAY status;
  isc_rollback_transaction(status, &t->Tr);
  Check(status);
  TDBMonitor& mon = SQLDBMonitor();
  if (mon.Wants(mgTransaction)) mon.Output("Rollback");
}

// ---------------------------------------------------------------------------------------
// Statement helpers.

namespace {

short BaseType(const XSQLVAR& v) { return static_cast<short>(v.sqltype & ~1); }

bool IsNullVar(const XSQLVAR& v) { return v.sqlind && *v.sqlind == -1; }

size_t VarSize(const XSQLVAR& v) {
  const short t = BaseType(v);
  size_t n = static_cast<size_t>(v.sqllen);
  if (t == SQL_VARYING) n += 2;
  return std::max<size_t>(n, 8);
}

void AllocateOutput(TFBStatement& s) {
  XSQLDA& da = *s.Out;
  size_t total = 0;
  std::vector<size_t> offsets(static_cast<size_t>(da.sqld));
  for (int i = 0; i < da.sqld; ++i) {
    offsets[static_cast<size_t>(i)] = total;
    total += (VarSize(da.sqlvar[i]) + 7) & ~size_t{7};
  }
  s.OutBuffer.assign(total, 0);
  s.OutNulls.assign(static_cast<size_t>(da.sqld), 0);
  for (int i = 0; i < da.sqld; ++i) {
    XSQLVAR& v = da.sqlvar[i];
    v.sqldata = s.OutBuffer.data() + offsets[static_cast<size_t>(i)];
    v.sqlind = &s.OutNulls[static_cast<size_t>(i)];
    v.sqltype = static_cast<short>(v.sqltype | 1);  // always pass the indicator
  }
}

TFBColumn DescribeColumn(const XSQLVAR& v, int index) {
  TFBColumn c;
  c.Index = index;
  c.SqlType = BaseType(v);
  c.SubType = v.sqlsubtype;
  c.Scale = v.sqlscale;
  c.Length = v.sqllen;
  c.FieldName.assign(v.aliasname, static_cast<size_t>(std::max<short>(v.aliasname_length, 0)));
  if (c.FieldName.empty()) c.FieldName.assign(v.sqlname, static_cast<size_t>(std::max<short>(v.sqlname_length, 0)));
  c.RelName.assign(v.relname, static_cast<size_t>(std::max<short>(v.relname_length, 0)));
  return c;
}

int QueryStatementType(isc_stmt_handle& stmt) {
  const char items[] = {isc_info_sql_stmt_type};
  char buffer[16];
  ISC_STATUS_ARRAY status;
  isc_dsql_sql_info(status, &stmt, sizeof items, items, sizeof buffer, buffer);
  Check(status);
  if (buffer[0] != isc_info_sql_stmt_type) return 0;
  const short len = static_cast<short>(isc_vax_integer(buffer + 1, 2));
  return static_cast<int>(isc_vax_integer(buffer + 3, len));
}

int64_t QueryRowsAffected(isc_stmt_handle& stmt) {
  const char items[] = {isc_info_sql_records};
  char buffer[64];
  ISC_STATUS_ARRAY status;
  isc_dsql_sql_info(status, &stmt, sizeof items, items, sizeof buffer, buffer);
  Check(status);
  if (buffer[0] != isc_info_sql_records) return 0;
  int64_t total = 0;
  const short len = static_cast<short>(isc_vax_integer(buffer + 1, 2));
  const char* p = buffer + 3;
  const char* end = std::min<const char*>(p + len, buffer + sizeof buffer);
  while (p < end && *p != isc_info_end) {
    const char item = *p++;
    if (p + 2 > end) break;
    const short l = static_cast<short>(isc_vax_integer(p, 2));
    p += 2;
    if (p + l > end) break;
    const int64_t v = isc_vax_integer(p, l);
    p += l;
    if (item == isc_info_req_insert_count || item == isc_info_req_update_count || item == isc_info_req_delete_count)
      total += v;
  }
  return total;
}

// Row packing: per column a flag byte (0 null, 1 value), then the value: for VARCHAR its
// two-byte length and the bytes in use, for other types the column's bytes.
void PackRow(TFBStatement& s) {
  s.RowStarts.push_back(s.Rows.size());
  const XSQLDA& da = *s.Out;
  for (int i = 0; i < da.sqld; ++i) {
    const XSQLVAR& v = da.sqlvar[i];
    if (IsNullVar(v)) {
      s.Rows.push_back(0);
      continue;
    }
    s.Rows.push_back(1);
    size_t n = static_cast<size_t>(v.sqllen);
    if (BaseType(v) == SQL_VARYING) {
      uint16_t len;
      std::memcpy(&len, v.sqldata, 2);
      n = 2 + std::min<size_t>(len, static_cast<size_t>(v.sqllen));
    }
    s.Rows.insert(s.Rows.end(), v.sqldata, v.sqldata + n);
  }
}

void UnpackRow(TFBStatement& s, int row) {
  const char* p = s.Rows.data() + s.RowStarts[static_cast<size_t>(row)];
  XSQLDA& da = *s.Out;
  for (int i = 0; i < da.sqld; ++i) {
    XSQLVAR& v = da.sqlvar[i];
    if (*p++ == 0) {
      *v.sqlind = -1;
      continue;
    }
    *v.sqlind = 0;
    size_t n = static_cast<size_t>(v.sqllen);
    if (BaseType(v) == SQL_VARYING) {
      uint16_t len;
      std::memcpy(&len, p, 2);
      n = 2 + len;
    }
    std::memcpy(v.sqldata, p, n);
    p += n;
  }
}

void ResetRows(TFBStatement& s) {
  s.Rows.clear();
  s.RowStarts.clear();
  s.Current = -1;
  s.FetchedAll = false;
  s.Eof = true;
  s.Bof = true;
  s.BlobRow = -1;
}

// ---------------------------------------------------------------------------------------
// Prepared statements kept per attachment. Preparing costs the engine far more than
// running a statement does, and requests run the same few statements over and over: a
// record set whose text was run before on the attachment takes that statement prepared.

constexpr size_t cMaxIdleStatements = 64;

void DropStatementHandle(TFBStatement& s) noexcept {
  if (s.Stmt && s.Attachment && s.Attachment->Db) {
    ISC_STATUS_ARRAY status;
    isc_dsql_free_statement(status, &s.Stmt, DSQL_drop);
  }
  s.Stmt = 0;
  s.Prepared = false;
}

void DropIdleStatements(TFBAttachment& att) noexcept {
  for (std::unique_ptr<TFBStatement>& s : att.IdleStatements) DropStatementHandle(*s);
  att.IdleStatements.clear();
}

// Statements whose reuse cannot touch the database's structure.
bool IsReusableStatement(const TFBStatement& s) {
  if (!s.Prepared || !s.Stmt || s.Failed || s.Active || s.CursorOpen || s.AutoTr || !s.Attachment ||
      !s.Attachment->Db || s.Generation != s.Attachment->Generation)
    return false;
  switch (s.StmtType) {
    case isc_info_sql_stmt_select:
    case isc_info_sql_stmt_select_for_upd:
    case isc_info_sql_stmt_insert:
    case isc_info_sql_stmt_update:
    case isc_info_sql_stmt_delete:
    case isc_info_sql_stmt_exec_procedure:
      return true;
    default:
      return false;
  }
}

std::unique_ptr<TFBStatement> TakeIdleStatement(TFBAttachment& att, const std::string& sql, bool forUpdate) {
  if (!att.Db) return nullptr;
  for (auto it = att.IdleStatements.rbegin(); it != att.IdleStatements.rend(); ++it) {
    TFBStatement& s = **it;
    if (s.ForUpdate != forUpdate || s.SQL != sql) continue;
    std::unique_ptr<TFBStatement> taken = std::move(*it);
    att.IdleStatements.erase(std::next(it).base());
    return taken;
  }
  return nullptr;
}

// Keeps a statement whose record set is going, or drops it.
void KeepOrDropStatement(std::unique_ptr<TFBStatement> s) noexcept {
  if (!IsReusableStatement(*s)) {
    DropStatementHandle(*s);
    return;
  }
  ResetRows(*s);
  s->Tr = nullptr;
  s->RowsAffected = 0;
  for (std::unique_ptr<std::string>& blob : s->BlobCache) blob.reset();
  TFBAttachment& att = *s->Attachment;
  try {
    att.IdleStatements.push_back(std::move(s));
  } catch (...) {
    if (s) DropStatementHandle(*s);
    return;
  }
  if (att.IdleStatements.size() > cMaxIdleStatements) {
    DropStatementHandle(*att.IdleStatements.front());
    att.IdleStatements.erase(att.IdleStatements.begin());
  }
}

// Fetches one row into the output buffers and keeps it; false at the end of the result.
bool FetchRow(TFBStatement& s) {
  if (s.FetchedAll || !s.CursorOpen) return false;
  ISC_STATUS_ARRAY status;
  const ISC_STATUS rc = isc_dsql_fetch(status, &s.Stmt, SQL_DIALECT_V6, s.Out.get());
  if (rc == 100) {
    s.FetchedAll = true;
    return false;
  }
  Check(status);
  PackRow(s);
  TDBMonitor& mon = SQLDBMonitor();
  if (mon.Wants(mgRow)) mon.Output("Fetch row " + IntToStr(static_cast<long long>(s.RowStarts.size())));
  return true;
}

std::string ReadBlob(TFBAttachment& att, isc_tr_handle& tr, const ISC_QUAD& id) {
  ISC_STATUS_ARRAY status;
  isc_blob_handle blob = 0;
  ISC_QUAD blobId = id;
  isc_open_blob2(status, &att.Db, &tr, &blob, &blobId, 0, nullptr);
  Check(status);
  std::string content;
  char buffer[65535];
  for (;;) {
    unsigned short got = 0;
    const ISC_STATUS rc = isc_get_segment(status, &blob, &got, sizeof buffer, buffer);
    if (rc == 0 || status[1] == isc_segment) {
      content.append(buffer, got);
      continue;
    }
    if (status[1] == isc_segstr_eof) break;
    ISC_STATUS_ARRAY closeStatus;
    isc_close_blob(closeStatus, &blob);
    RaiseStatus(status);
  }
  isc_close_blob(status, &blob);
  Check(status);
  TDBMonitor& mon = SQLDBMonitor();
  if (mon.Wants(mgBlob)) mon.Output("Read blob of " + IntToStr(static_cast<long long>(content.size())) + " bytes");
  return content;
}

// Blobs are written in segments of at most this many bytes (the engine takes up to 65535).
constexpr size_t cBlobSegmentSize = 32768;
// Content from a stream is read in pieces of this size.
constexpr size_t cBlobReadSize = 65536;

// Creates a blob and writes into it what ANext hands over (a piece of bytes as a
// string_view; an empty one ends the content). Whatever fails on the way (the engine, or
// ANext raising) cancels the blob before the error goes on: nothing half-written remains.
template <class TNext>
ISC_QUAD WriteBlobFrom(TFBAttachment& att, isc_tr_handle& tr, TNext&& ANext) {
  ISC_STATUS_ARRAY status;
  isc_blob_handle blob = 0;
  ISC_QUAD id{};
  isc_create_blob2(status, &att.Db, &tr, &blob, &id, 0, nullptr);
  Check(status);
  int64_t written = 0;
  try {
    for (std::string_view piece = ANext(); !piece.empty(); piece = ANext()) {
      for (size_t pos = 0; pos < piece.size();) {
        const size_t n = std::min(piece.size() - pos, cBlobSegmentSize);
        isc_put_segment(status, &blob, static_cast<unsigned short>(n), piece.data() + pos);
        Check(status);
        pos += n;
      }
      written += static_cast<int64_t>(piece.size());
    }
    isc_close_blob(status, &blob);
    Check(status);
  } catch (...) {
    if (blob) {
      ISC_STATUS_ARRAY cancelStatus;
      isc_cancel_blob(cancelStatus, &blob);
    }
    TDBMonitor& mon = SQLDBMonitor();
    if (mon.Wants(mgBlob)) mon.Output("Cancelled blob after " + IntToStr(static_cast<long long>(written)) + " bytes");
    throw;
  }
  TDBMonitor& mon = SQLDBMonitor();
  if (mon.Wants(mgBlob)) mon.Output("Wrote blob of " + IntToStr(static_cast<long long>(written)) + " bytes");
  return id;
}

ISC_QUAD WriteBlob(TFBAttachment& att, isc_tr_handle& tr, std::string_view content) {
  bool given = false;
  return WriteBlobFrom(att, tr, [&]() -> std::string_view {
    if (given) return {};
    given = true;
    return content;
  });
}

// Reads exactly ACount bytes (Read may hand over fewer at a time); raises EReadError when
// the stream ends or fails before.
void ReadExactly(TStream& AStream, char* ABuffer, size_t ACount) {
  size_t got = 0;
  while (got < ACount) {
    const int64_t n = AStream.Read(ABuffer + got, static_cast<int64_t>(ACount - got));
    if (n <= 0) throw EReadError("Stream read error");
    got += static_cast<size_t>(n);
  }
}

// The size of a stream's content from its start; the stream is positioned at 0.
int64_t StreamContentSize(TStream& AStream) {
  const int64_t size = AStream.GetSize();
  if (size < 0 || AStream.Seek(0, TSeekOrigin::soBeginning) != 0) throw EReadError("Stream read error");
  return size;
}

// A blob with the stream's content (its GetSize() bytes from the start), read and written
// piece by piece.
ISC_QUAD WriteBlob(TFBAttachment& att, isc_tr_handle& tr, TStream& source) {
  int64_t left = StreamContentSize(source);
  const auto buffer = std::make_unique_for_overwrite<char[]>(cBlobReadSize);
  return WriteBlobFrom(att, tr, [&]() -> std::string_view {
    if (left <= 0) return {};
    const size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(cBlobReadSize)));
    ReadExactly(source, buffer.get(), n);
    left -= static_cast<int64_t>(n);
    return {buffer.get(), n};
  });
}

// Copies ACount bytes of AFrom, from its position, to ATo in pieces.
void CopyInPieces(TStream& AFrom, int64_t ACount, TStream& ATo) {
  const auto buffer = std::make_unique_for_overwrite<char[]>(cBlobReadSize);
  for (int64_t left = ACount; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(cBlobReadSize)));
    ReadExactly(AFrom, buffer.get(), n);
    ATo.WriteBuffer(buffer.get(), static_cast<int64_t>(n));
    left -= static_cast<int64_t>(n);
  }
}

// The whole content of a stream (its GetSize() bytes from the start) in memory.
std::string ReadStreamContent(TStream& AStream) {
  std::string bytes(static_cast<size_t>(StreamContentSize(AStream)), '\0');
  if (!bytes.empty()) ReadExactly(AStream, bytes.data(), bytes.size());
  return bytes;
}

// A new empty read-write stream over a temporary file without a name (gone with the
// stream).
std::unique_ptr<TStream> CreateBlobTempStream() {
  std::error_code ec;
  std::string folder = std::filesystem::temp_directory_path(ec).string();
  if (ec || folder.empty()) folder = "/tmp";
  std::string name = IncludeTrailingPathDelimiter(folder) + "quarn-blob-XXXXXX";
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) throw EFCreateError("Cannot create file \"" + name + "\". " + std::strerror(errno));
  ::unlink(name.c_str());
  return std::make_unique<THandleStream>(fd, true);
}

template <class T>
void PutValue(std::string& data, XSQLVAR& v, short type, T value, short scale = 0) {
  data.assign(reinterpret_cast<const char*>(&value), sizeof value);
  v.sqltype = static_cast<short>(type | 1);
  v.sqllen = static_cast<short>(sizeof value);
  v.sqlscale = scale;
  v.sqlsubtype = 0;
}

void PutText(std::string& data, XSQLVAR& v, std::string text, const std::string& name) {
  if (text.size() > 32767) throw Exception("The value of the parameter \"" + name + "\" is too long for its column");
  data = std::move(text);
  v.sqltype = SQL_TEXT | 1;
  v.sqllen = static_cast<short>(data.size());
  v.sqlscale = 0;
  v.sqlsubtype = 0;
}

bool TryTextToDateTime(const std::string& s, TDateTime& dt) {
  if (TryXMLToDateTime(s, dt)) return true;
  return TryStrToDateTime(s, dt);
}

// Puts one parameter value into the descriptor entry of one marker position, in the type
// the engine described for it (or one it converts from).
void BindValue(TFBStatement& s, isc_tr_handle& tr, const TFBColumn& col, const TDBValue& value, const std::string& name) {
  XSQLVAR& v = s.In->sqlvar[col.Index];
  std::string& data = s.InData[static_cast<size_t>(col.Index)];
  short& ind = s.InNulls[static_cast<size_t>(col.Index)];
  v.sqlind = &ind;
  if (DBValueIsNull(value)) {
    ind = -1;
    v.sqltype = static_cast<short>(col.SqlType | 1);
    v.sqllen = col.Length;
    v.sqlscale = col.Scale;
    v.sqlsubtype = col.SubType;
    data.assign(std::max<size_t>(static_cast<size_t>(col.Length) + 2, 8), '\0');
    v.sqldata = data.data();
    return;
  }
  ind = 0;
  switch (col.SqlType) {
    case SQL_BLOB: {
      const std::string* text = std::get_if<std::string>(&value);
      const ISC_QUAD id = WriteBlob(*s.Attachment, tr, text ? std::string_view(*text) : DBValueToString(value));
      PutValue(data, v, SQL_BLOB, id);
      v.sqlsubtype = col.SubType;
      break;
    }
    case SQL_SHORT:
    case SQL_LONG:
    case SQL_INT64:
    case SQL_FLOAT:
    case SQL_DOUBLE:
    case SQL_D_FLOAT: {
      const bool integral = col.SqlType == SQL_SHORT || col.SqlType == SQL_LONG || col.SqlType == SQL_INT64;
      if (const std::string* text = std::get_if<std::string>(&value)) {
        PutText(data, v, *text, name);  // the engine converts exactly, or reports the text
      } else if (const TCurrency* c = std::get_if<TCurrency>(&value)) {
        PutValue(data, v, SQL_INT64, static_cast<ISC_INT64>(c->Scaled), -4);
      } else if (integral && (std::holds_alternative<int64_t>(value) || std::holds_alternative<bool>(value))) {
        const int64_t i = DBValueToInt64(value);
        const int decimals = -col.Scale;
        if (decimals > 0 && decimals < 19 && std::llabs(i) < INT64_MAX / Pow10(decimals))
          PutValue(data, v, SQL_INT64, static_cast<ISC_INT64>(i * Pow10(decimals)), col.Scale);
        else
          PutValue(data, v, SQL_INT64, static_cast<ISC_INT64>(i), 0);
      } else {
        PutValue(data, v, SQL_DOUBLE, DBValueToDouble(value));
      }
      break;
    }
    case SQL_TIMESTAMP:
    case SQL_TYPE_DATE:
    case SQL_TYPE_TIME: {
      TDateTime dt = 0;
      if (const std::string* text = std::get_if<std::string>(&value)) {
        if (!TryTextToDateTime(*text, dt)) {
          PutText(data, v, *text, name);
          break;
        }
      } else {
        dt = DBValueToDateTime(value);
      }
      ISC_DATE d;
      ISC_TIME t;
      SplitDateTime(dt, d, t);
      if (col.SqlType == SQL_TYPE_DATE)
        PutValue(data, v, SQL_TYPE_DATE, d);
      else if (col.SqlType == SQL_TYPE_TIME)
        PutValue(data, v, SQL_TYPE_TIME, t);
      else
        PutValue(data, v, SQL_TIMESTAMP, ISC_TIMESTAMP{d, t});
      break;
    }
    case SQL_BOOLEAN: {
      const FB_BOOLEAN b = DBValueToBoolean(value) ? FB_TRUE : FB_FALSE;
      PutValue(data, v, SQL_BOOLEAN, b);
      break;
    }
    case SQL_TEXT:
    case SQL_VARYING:
    case SQL_NULL: {
      if (const std::string* text = std::get_if<std::string>(&value))
        PutText(data, v, *text, name);
      else if (const bool* b = std::get_if<bool>(&value))
        PutText(data, v, *b ? "1" : "0", name);  // stored Booleans are "1" and "0"
      else if (const TDBDateTime* d = std::get_if<TDBDateTime>(&value))
        PutText(data, v, DateTimeToXML(d->Value), name);
      else
        PutText(data, v, DBValueToString(value), name);
      if (col.SqlType == SQL_TEXT || col.SqlType == SQL_VARYING) v.sqlsubtype = col.SubType;
      break;
    }
    default:
      throw Exception("The parameter \"" + name + "\" has a column type that cannot be bound");
  }
  v.sqldata = data.data();
}

// Binds a streamed blob parameter to one marker position of a blob column: a new blob
// with the stream's content.
void BindBlobStream(TFBStatement& s, isc_tr_handle& tr, const TFBColumn& col, TStream& source) {
  XSQLVAR& v = s.In->sqlvar[col.Index];
  std::string& data = s.InData[static_cast<size_t>(col.Index)];
  short& ind = s.InNulls[static_cast<size_t>(col.Index)];
  v.sqlind = &ind;
  const ISC_QUAD id = WriteBlob(*s.Attachment, tr, source);
  ind = 0;
  PutValue(data, v, SQL_BLOB, id);
  v.sqlsubtype = col.SubType;
  v.sqldata = data.data();
}

std::string TrimBlanks(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

constexpr short cOctetsCharset = 1;

}  // namespace

// ---------------------------------------------------------------------------------------
// TIBORecordSet.

TIBORecordSet::TIBORecordSet(TIBOServiceConnection* aConnection, TObject* aProvider, const std::string& aSQL,
                             const std::string& aDatasourceName, bool aForUpdate)
    : TNativeDBRecordset(aConnection, aProvider, aSQL, aDatasourceName, aForUpdate) {
  InitHandle(aSQL, aDatasourceName, aForUpdate);
}

TIBORecordSet::~TIBORecordSet() { FinalizeHandle(); }

void* TIBORecordSet::CreateHandle(const std::string& aSQL, const std::string&, bool aForUpdate) {
  FColumnsMade = false;
  TFBAttachment& att = IBOConnection()->DBConnection->Attachment();
  if (std::unique_ptr<TFBStatement> kept = TakeIdleStatement(att, aSQL, aForUpdate)) return kept.release();
  auto s = std::make_unique<TFBStatement>();
  s->SQL = aSQL;
  s->ForUpdate = aForUpdate;
  s->Attachment = &att;
  return s.release();
}

void TIBORecordSet::DestroyHandle() {
  TFBStatement* s = GetProperty_Statement();
  if (!s) return;
  try {
    ReleaseCursor(true);
  } catch (...) {
    s->Failed = true;
  }
  Handle = nullptr;
  KeepOrDropStatement(std::unique_ptr<TFBStatement>(s));
}

bool TIBORecordSet::IsCursor() const { return !GetProperty_Statement()->ForUpdate; }

bool TIBORecordSet::GetProperty_Active() { return GetProperty_Statement()->Active; }


std::string TIBORecordSet::GetProperty_SQL() { return GetProperty_Statement()->SQL; }

void TIBORecordSet::SetProperty_SQL(const std::string& Value) {
  TFBStatement* s = GetProperty_Statement();
  if (Value == s->SQL) return;
  Close();
  if (s->Stmt && s->Attachment->Db) {
    ISC_STATUS_ARRAY status;
    isc_dsql_free_statement(status, &s->Stmt, DSQL_drop);
  }
  s->Stmt = 0;
  s->Prepared = false;
  s->Failed = false;
  s->SQL = Value;
  FColumnsMade = false;
}

void TIBORecordSet::SetProperty_Transaction(TAnyDBTransaction* Value) {
  if (Value && !dynamic_cast<TIBOTransaction*>(Value))
    throw Exception("A Firebird record set runs only in a Firebird transaction");
  TNativeDBRecordset::SetProperty_Transaction(Value);
}

namespace {
template <class C, class Base>
std::unique_ptr<Base> MakeColumnOf(TAnyDBRecordset& R, const std::string& N, void* H) {
  return std::make_unique<C>(N, &R, H);
}
}  // namespace

TAnyDBFieldClass TIBORecordSet::FieldClass() { return &MakeColumnOf<TIBODBField, TAnyDBField>; }
TAnyDBParameterClass TIBORecordSet::ParameterClass() { return &MakeColumnOf<TIBODBParameter, TAnyDBParameter>; }

TAnyDBField* TIBORecordSet::FindField(const std::string& AName) {
  const std::string name = StripOneQuote(AName);
  const size_t dot = name.find('.');
  if (dot == std::string::npos) return TNativeDBRecordset::FindField(name);
  const std::string rel = name.substr(0, dot);
  const std::string field = name.substr(dot + 1);
  for (TAnyDBField* f : fFields) {
    auto* ib = static_cast<TIBODBField*>(f);
    if (SameText(ib->Name, field) && SameText(ib->FRelName, rel)) return f;
  }
  return nullptr;
}

void TIBORecordSet::EnsurePrepared() {
  TFBStatement& s = *GetProperty_Statement();
  if (s.Prepared) return;
  TIBOServiceConnection* conn = IBOConnection();
  if (!conn->DBConnection->Connected()) conn->DBConnection->Connect();
  TFBAttachment& att = *s.Attachment;
  s.EngineSQL = ReplaceSQLParameters(s.SQL, s.MarkerNames);
  ISC_STATUS_ARRAY status;
  TDBMonitor& mon = SQLDBMonitor();
  if (!s.Stmt) {
    isc_dsql_allocate_statement(status, &att.Db, &s.Stmt);
    Check(status);
    if (mon.Wants(mgStatement, sgAllocate)) mon.Output("Allocate statement");
  }
  if (mon.Wants(mgStatement, sgPrepare)) mon.Output("Prepare: " + s.SQL);
  // Prepared in the transaction of the record set when it runs, else in the connection's
  // read-only one.
  isc_tr_handle* tr = nullptr;
  if (auto* t = dynamic_cast<TIBOTransaction*>(fTransaction); t && t->InTransaction())
    tr = &t->GetProperty_IBTransaction()->Tr;
  else
    tr = &ReadTransaction(att);
  s.Out = NewXSQLDA(16);
  const unsigned short length = s.EngineSQL.size() < 65536 ? static_cast<unsigned short>(s.EngineSQL.size()) : 0;
  isc_dsql_prepare(status, tr, &s.Stmt, length, s.EngineSQL.c_str(), SQL_DIALECT_V6, s.Out.get());
  Check(status);
  if (s.Out->sqld > s.Out->sqln) {
    s.Out = NewXSQLDA(s.Out->sqld);
    isc_dsql_describe(status, &s.Stmt, SQL_DIALECT_V6, s.Out.get());
    Check(status);
  }
  s.StmtType = QueryStatementType(s.Stmt);
  AllocateOutput(s);
  s.OutColumns.clear();
  for (int i = 0; i < s.Out->sqld; ++i) s.OutColumns.push_back(DescribeColumn(s.Out->sqlvar[i], i));

  s.In = NewXSQLDA(std::max<int>(1, static_cast<int>(s.MarkerNames.size())));
  isc_dsql_describe_bind(status, &s.Stmt, SQL_DIALECT_V6, s.In.get());
  Check(status);
  if (s.In->sqld > s.In->sqln) {
    s.In = NewXSQLDA(s.In->sqld);
    isc_dsql_describe_bind(status, &s.Stmt, SQL_DIALECT_V6, s.In.get());
    Check(status);
  }
  if (mon.Wants(mgStatement, sgDescribe))
    mon.Output("Describe: " + IntToStr(s.Out->sqld) + " columns, " + IntToStr(s.In->sqld) + " parameters");
  s.InColumns.clear();
  for (int i = 0; i < s.In->sqld; ++i) s.InColumns.push_back(DescribeColumn(s.In->sqlvar[i], i));
  s.InData.assign(static_cast<size_t>(s.In->sqld), std::string());
  s.InNulls.assign(static_cast<size_t>(s.In->sqld), -1);
  // One parameter per name; a name used at several markers binds all of them. Names are
  // looked up by their ASCII-folded form (as SameText compares them), so that a statement
  // of many markers is mapped in one pass.
  s.ParamColumns.clear();
  std::unordered_map<std::string, size_t> columnOfName;
  columnOfName.reserve(static_cast<size_t>(s.In->sqld));
  for (int i = 0; i < s.In->sqld; ++i) {
    const std::string name = i < static_cast<int>(s.MarkerNames.size()) ? s.MarkerNames[static_cast<size_t>(i)]
                                                                          : IntToStr(i + 1);
    const auto [at, added] = columnOfName.emplace(LowerCase(name), s.ParamColumns.size());
    if (added) {
      TFBColumn c = s.InColumns[static_cast<size_t>(i)];
      c.FieldName = name;
      c.Positions.push_back(i);
      s.ParamColumns.push_back(std::move(c));
    } else {
      s.ParamColumns[at->second].Positions.push_back(i);
    }
  }
  s.BlobCache.clear();
  s.BlobCache.resize(s.OutColumns.size());
  s.Prepared = true;
  s.Generation = att.Generation;
}

void TIBORecordSet::Init() {
  TNativeDBRecordset::Init();
  FColumnsMade = true;
  TFBStatement& s = *GetProperty_Statement();
  for (TFBColumn& c : s.OutColumns) {
    auto* f = static_cast<TIBODBField*>(CreateField(StripOneQuote(c.FieldName), &c));
    f->FRelName = StripOneQuote(c.RelName);
  }
  for (TFBColumn& c : s.ParamColumns) CreateParameter(StripOneQuote(c.FieldName), &c);
}

void TIBORecordSet::Prepare() {
  EnsurePrepared();
  Init();
}

void TIBORecordSet::ReleaseCursor(bool Commit) {
  TFBStatement* s = GetProperty_Statement();
  if (!s) return;
  if (s->CursorOpen && s->Stmt && s->Attachment->Db) {
    ISC_STATUS_ARRAY status;
    isc_dsql_free_statement(status, &s->Stmt, DSQL_close);
  }
  s->CursorOpen = false;
  if (s->AutoTr) {
    if (Commit && s->Attachment->Db) {
      ISC_STATUS_ARRAY status;
      isc_commit_transaction(status, &s->AutoTr);
      if (Failed(status)) RollbackEngineTransaction(s->AutoTr);
    } else {
      RollbackEngineTransaction(s->AutoTr);
    }
    s->AutoTr = 0;
  }
  s->Tr = nullptr;
  s->Active = false;
}

void TIBORecordSet::DoExecute(bool AsCursor) {
  TFBStatement& s = *GetProperty_Statement();
  EnsurePrepared();
  if (!FColumnsMade) Init();
  if (s.Active) ReleaseCursor(true);
  ResetRows(s);
  s.RowsAffected = 0;
  TFBAttachment& att = *s.Attachment;
  // Statements kept prepared could hold the objects that DDL changes.
  if (s.StmtType == isc_info_sql_stmt_ddl) DropIdleStatements(att);
  // The transaction: the record set's own (started when needed), else for a cursor the
  // connection's read-only one, else one started for this statement alone.
  bool autoCommit = false;
  if (auto* t = dynamic_cast<TIBOTransaction*>(fTransaction)) {
    if (!t->InTransaction()) t->StartTransaction();
    s.Tr = &t->GetProperty_IBTransaction()->Tr;
  } else if (AsCursor && (s.StmtType == isc_info_sql_stmt_select)) {
    s.Tr = &ReadTransaction(att);
  } else {
    const TIBOServiceConnector* c = IBOConnection()->IBOConnector();
    StartEngineTransaction(att, s.AutoTr, TransactionBlock(tiCommitted, true, c ? c->EffectiveLockTimeout() : 0, false));
    s.Tr = &s.AutoTr;
    autoCommit = !AsCursor;
  }
  try {
    static const TDBValue cNullValue;
    for (size_t k = 0; k < s.ParamColumns.size(); ++k) {
      const TFBColumn& pc = s.ParamColumns[k];
      TAnyDBParameter* p = k < static_cast<size_t>(fParams.Count()) ? fParams[static_cast<int>(k)] : nullptr;
      auto* ib = dynamic_cast<TIBODBParameter*>(p);
      TStream* stream = ib ? ib->BlobStream() : nullptr;
      // The value is bound without a copy where it is held in memory.
      TDBValue scratch;
      const TDBValue* value = &cNullValue;
      if (ib && !stream) {
        value = &ib->StoredValue();
      } else if (p && !ib) {
        scratch = p->Value();
        value = &scratch;
      }
      for (int pos : pc.Positions) {
        const TFBColumn& col = s.InColumns[static_cast<size_t>(pos)];
        if (stream) {
          // Streamed content goes to a blob column piece by piece; any other column takes
          // it as bytes.
          if (col.SqlType == SQL_BLOB) {
            BindBlobStream(s, *s.Tr, col, *stream);
            continue;
          }
          if (value == &cNullValue) {
            scratch = ReadStreamContent(*stream);
            value = &scratch;
          }
        }
        BindValue(s, *s.Tr, col, *value, pc.FieldName);
      }
    }
    TDBMonitor& mon = SQLDBMonitor();
    if (mon.Wants(mgStatement, sgExecute)) mon.Output("Execute: " + s.SQL);
    ISC_STATUS_ARRAY status;
    const XSQLDA* in = s.In->sqld > 0 ? s.In.get() : nullptr;
    const bool select = s.StmtType == isc_info_sql_stmt_select || s.StmtType == isc_info_sql_stmt_select_for_upd;
    if (select) {
      isc_dsql_execute(status, s.Tr, &s.Stmt, SQL_DIALECT_V6, in);
      Check(status);
      s.CursorOpen = true;
      s.Active = true;
      if (!AsCursor) ReleaseCursor(true);
    } else {
      const XSQLDA* out = s.Out->sqld > 0 ? s.Out.get() : nullptr;
      isc_dsql_execute2(status, s.Tr, &s.Stmt, SQL_DIALECT_V6, in, out);
      Check(status);
      s.RowsAffected = QueryRowsAffected(s.Stmt);
      if (out) {
        // A singleton result (EXECUTE PROCEDURE, RETURNING): one row.
        PackRow(s);
        s.FetchedAll = true;
      }
      if (autoCommit) {
        CommitEngineTransaction(s.AutoTr);
        s.AutoTr = 0;
      }
      s.Active = AsCursor || out != nullptr;
      if (!AsCursor && !out) s.Tr = nullptr;
    }
  } catch (...) {
    s.Failed = true;
    ReleaseCursor(false);
    throw;
  }
  if (AsCursor) {
    // Position on the first row.
    if (!s.RowStarts.empty() || FetchRow(s)) {
      s.Current = 0;
      UnpackRow(s, 0);
      s.Eof = false;
    }
    s.Bof = true;
  } else if (!s.RowStarts.empty()) {
    s.Current = 0;
    UnpackRow(s, 0);
  }
}

void TIBORecordSet::Open() { DoExecute(IsCursor()); }

void TIBORecordSet::Execute() { DoExecute(IsCursor()); }

void TIBORecordSet::Close() {
  TFBStatement* s = GetProperty_Statement();
  if (!s->Active && !s->AutoTr) return;
  ReleaseCursor(true);
}

int TIBORecordSet::RecordCount() {
  TFBStatement& s = *GetProperty_Statement();
  if (!IsCursor()) return static_cast<int>(s.RowsAffected);
  if (!s.Active) return 0;
  while (FetchRow(s)) {
  }
  if (s.Current >= 0) UnpackRow(s, s.Current);
  return static_cast<int>(s.RowStarts.size());
}

int TIBORecordSet::RecordNo() {
  if (!IsCursor()) return -1;
  return GetProperty_Statement()->Current + 1;
}

void TIBORecordSet::First() {
  if (!IsCursor()) return;
  TFBStatement& s = *GetProperty_Statement();
  if (!s.Active) return;
  if (!s.RowStarts.empty() || FetchRow(s)) {
    s.Current = 0;
    UnpackRow(s, 0);
    s.Eof = false;
  }
  s.Bof = true;
}

void TIBORecordSet::Last() {
  if (!IsCursor()) return;
  TFBStatement& s = *GetProperty_Statement();
  if (!s.Active) return;
  while (FetchRow(s)) {
  }
  if (!s.RowStarts.empty()) {
    s.Current = static_cast<int>(s.RowStarts.size()) - 1;
    UnpackRow(s, s.Current);
    s.Bof = false;
  }
  s.Eof = true;
}

void TIBORecordSet::Next() {
  if (!IsCursor()) return;
  TFBStatement& s = *GetProperty_Statement();
  if (!s.Active || s.Eof) return;
  if (s.Current + 1 < static_cast<int>(s.RowStarts.size())) {
    ++s.Current;
    UnpackRow(s, s.Current);
  } else if (FetchRow(s)) {
    ++s.Current;  // the fetched row is in the buffers already
  } else {
    if (s.Current >= 0) UnpackRow(s, s.Current);
    s.Eof = true;
    return;
  }
  s.Bof = false;
}

void TIBORecordSet::Prev() {
  if (!IsCursor()) return;
  TFBStatement& s = *GetProperty_Statement();
  if (!s.Active) return;
  if (s.Current > 0) {
    --s.Current;
    UnpackRow(s, s.Current);
    s.Eof = false;
  } else {
    s.Bof = true;
  }
}

int TIBORecordSet::MoveBy(int JumpRecs) {
  if (!IsCursor()) return 0;
  TFBStatement& s = *GetProperty_Statement();
  int moved = 0;
  while (JumpRecs > 0 && s.Active) {
    const int before = s.Current;
    Next();
    if (s.Current == before) break;
    ++moved;
    --JumpRecs;
  }
  while (JumpRecs < 0 && s.Active) {
    const int before = s.Current;
    Prev();
    if (s.Current == before) break;
    --moved;
    ++JumpRecs;
  }
  return moved;
}

bool TIBORecordSet::Eof() {
  if (!IsCursor()) return true;
  return GetProperty_Statement()->Eof;
}

bool TIBORecordSet::Bof() {
  if (!IsCursor()) return true;
  return GetProperty_Statement()->Bof;
}

void TIBORecordSet::EditingNotSupported() {
  if (!IsCursor()) return;
  throw Exception("Firebird cursors are read-only: change rows with SQL statements");
}

void TIBORecordSet::Append() { EditingNotSupported(); }
void TIBORecordSet::Delete() { EditingNotSupported(); }
void TIBORecordSet::Edit() { EditingNotSupported(); }
void TIBORecordSet::Insert() { EditingNotSupported(); }
void TIBORecordSet::Cancel() { EditingNotSupported(); }
void TIBORecordSet::Post() { EditingNotSupported(); }

// ---------------------------------------------------------------------------------------
// TIBODBField.

namespace {

struct TFieldAccess {
  TFBStatement* S;
  TFBColumn* C;
  XSQLVAR* V;
};

TFieldAccess Access(TIBODBField& f) {
  auto* rs = static_cast<TIBORecordSet*>(f.Recordset);
  TFBStatement* s = rs->GetProperty_Statement();
  TFBColumn* c = f.GetProperty_IBColumn();
  return {s, c, &s->Out->sqlvar[c->Index]};
}

bool HasRow(const TFieldAccess& a) { return a.S->Current >= 0 && a.S->Current < static_cast<int>(a.S->RowStarts.size()); }

bool FieldIsNull(const TFieldAccess& a) { return !HasRow(a) || IsNullVar(*a.V); }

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

const std::string& BlobContent(const TFieldAccess& a) {
  TFBStatement& s = *a.S;
  if (s.BlobRow != s.Current) {
    for (auto& cached : s.BlobCache) cached.reset();
    s.BlobRow = s.Current;
  }
  auto& slot = s.BlobCache[static_cast<size_t>(a.C->Index)];
  if (!slot) {
    if (!s.Tr) throw Exception("The blob of field \"" + a.C->FieldName + "\" cannot be read after its record set closed");
    ISC_QUAD id;
    std::memcpy(&id, a.V->sqldata, sizeof id);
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
      return (a.C->SubType & 0xFF) == cOctetsCharset ? s : TrimBlanks(std::move(s));
    }
    case SQL_VARYING: {
      uint16_t len;
      std::memcpy(&len, v.sqldata, 2);
      return std::string(v.sqldata + 2, len);
    }
    case SQL_BLOB: return BlobContent(a);
    case SQL_SHORT:
    case SQL_LONG:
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
    case SQL_TYPE_TIME: return TimeToStr(GetProperty_AsDateTime(), FTimeZoneOffset);
    case SQL_TIMESTAMP: return DateTimeToStr(GetProperty_AsDateTime(), FTimeZoneOffset);
    case SQL_BOOLEAN: return BoolToStr(GetProperty_AsBoolean());
    default: return {};
  }
}

double TIBODBField::GetProperty_AsDouble() {
  const TFieldAccess a = Access(*this);
  if (FieldIsNull(a)) return 0;
  const XSQLVAR& v = *a.V;
  switch (a.C->SqlType) {
    case SQL_SHORT:
    case SQL_LONG:
    case SQL_INT64: {
      const int64_t raw = RawInteger(v);
      if (a.C->Scale >= 0) return static_cast<double>(raw) * static_cast<double>(Pow10(a.C->Scale));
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
      if (TryXMLToDateTime(s, dt) || TryStrToDateTime(s, dt)) return dt;
      return 0;
    }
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
    default: return GetProperty_AsDouble() != 0;
  }
}

bool TIBODBField::GetProperty_IsNull() { return FieldIsNull(Access(*this)); }

// Every setter comes here (TAnyDBColumn::AssignValue), and so does LoadFromStream of a blob.
void TIBODBField::SetProperty_Value(const TDBValue&) { ReadOnlyField(); }
void TIBODBField::SetProperty_IsNull(bool) { ReadOnlyField(); }

void TIBODBField::SaveToStream(TStream& AStream) {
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
  return (c->SqlType == SQL_SHORT || c->SqlType == SQL_LONG || c->SqlType == SQL_INT64) && c->Scale == -4;
}

bool TIBODBField::IsCurrency() { return IsCurrencyDataType(); }

bool TIBODBField::IsBlob() { return GetProperty_IBColumn()->SqlType == SQL_BLOB; }

bool TIBODBField::IsText() {
  const TFBColumn* c = GetProperty_IBColumn();
  return c->SqlType == SQL_TEXT || c->SqlType == SQL_VARYING || (c->SqlType == SQL_BLOB && c->SubType == 1);
}

bool TIBODBField::IsTimeStamp() { return GetProperty_IBColumn()->SqlType == SQL_TIMESTAMP; }
bool TIBODBField::IsTime() { return GetProperty_IBColumn()->SqlType == SQL_TYPE_TIME; }
bool TIBODBField::IsDate() { return GetProperty_IBColumn()->SqlType == SQL_TYPE_DATE; }

std::string TIBODBField::AsURL(const TDBFieldInfo* DBFieldInfo, bool Hyperlink, bool XHTMLCompatible) {
  if (!IsBlob()) return {};
  if (!Recordset->FindField("PVX$GUID")) return TNativeDBField::AsURL(DBFieldInfo, Hyperlink, XHTMLCompatible);
  return IdentifierBlobURL(DescribeDBField(DBFieldInfo), Hyperlink, XHTMLCompatible);
}

namespace {
std::string EncodeURLPart(std::string_view S) {
  static const char* const hex = "0123456789ABCDEF";
  std::string r;
  for (char ch : S) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      r += ch;
    } else {
      r += '%';
      r += hex[c >> 4];
      r += hex[c & 15];
    }
  }
  return r;
}
}  // namespace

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
  SaveToStream(content);
  TDBFileBlob blob(&content, Column, true, true);
  std::string s = blob.Description;
  const std::string& e = blob.Extension;
  std::string fileName;
  const size_t point = s.find('.');
  if (point != std::string::npos) {
    if (LowerCase(s).find("." + LowerCase(e)) != std::string::npos) {
      fileName = s;
    } else {
      s.erase(point);
      fileName = s + "." + e;
    }
  } else {
    fileName = s + "." + e;
  }
  const char* amp = XHTMLCompatible ? "&amp;" : "&";
  std::string url = EncodeURLPart(fileName) + "?cls=Blob" + amp + "ds=" + EncodeURLPart(Column.TableSysName) + amp +
                    "cn=" + EncodeURLPart(Column.SysName) + amp + "kn=PVX%24GUID" + amp +
                    "kv=" + EncodeURLPart(id->AsString());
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
    const TFBColumn* c = GetProperty_IBColumn();
    if (c && c->SqlType == SQL_TYPE_DATE) return DateToStr(d->Value);
    if (c && c->SqlType == SQL_TYPE_TIME) return TimeToStr(d->Value);
  }
  return DBValueToString(FValue);
}

void TIBODBParameter::SaveToStream(TStream& AStream) {
  if (FStream) {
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
  if (size <= cBlobParameterMemoryLimit) {
    Assign(ReadStreamContent(AStream));
    return;
  }
  std::unique_ptr<TStream> copy = CreateBlobTempStream();
  CopyInPieces(AStream, size, *copy);
  SetBlobStream(std::move(copy));
}

void TIBODBParameter::SetBlobStream(TStream& AStream) {
  if (&AStream == FStream) return;
  Assign(std::monostate{});
  FStream = &AStream;
}

void TIBODBParameter::SetBlobStream(std::unique_ptr<TStream> AStream) {
  if (!AStream) {
    Assign(std::monostate{});
    return;
  }
  Assign(std::monostate{});
  FOwnedStream = std::move(AStream);
  FStream = FOwnedStream.get();
}

bool TIBODBParameter::IsBlob() {
  const TFBColumn* c = GetProperty_IBColumn();
  return c && c->SqlType == SQL_BLOB;
}

}  // namespace quarn
