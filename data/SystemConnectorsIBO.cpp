#include "data/SystemConnectorsIBO.h"

#include <fcntl.h>
#include <ibase.h>
#include <iberror.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>
#include <unordered_map>

#include "base/CommonUtils.h"
#include "base/SystemUtilities.h"
#include "base/VolumeFull.h"
#include "base/Winux.h"
#include "data/SqlMarkers.h"
#include "data/StoreUpkeep.h"
#include "data/SystemConnectorsIBOInternal.h"
#include "server/SystemCatalog.h"

namespace quarn {

TIBTransactionIsolation DefaultTransactionIsolation = tiConsistency;

namespace ibo_internal {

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

}  // namespace ibo_internal

TEngineErrorKind EFirebirdError::Kind() const {
  // The embedded engine's shared memory full: not the data volume.
  if (EngineMemoryFull) return TEngineErrorKind::EngineMemoryFull;
  if (VolumeFull || IsVolumeFullError(SystemError)) return TEngineErrorKind::VolumeFull;
  if (ConnectionLost) return TEngineErrorKind::Unavailable;
  // A read or write of the database file that the system refused (a read-only volume, a
  // failing disk).
  if (BreaksAttachment && SystemError != 0) return TEngineErrorKind::VolumeWriteFailed;
  if (IsLockConflict()) return TEngineErrorKind::Deadlock;
  // The engine's own checks of what it reads from the store failed: its consistency check,
  // a page of the wrong type or checksum, a page marked encrypted in a store that has no
  // key (no store of ours is encrypted), a corrupt file; or a read of a page past the end of
  // the file that the system did not refuse (a damaged pointer, a cut file).
  if (SystemError == 0 && std::find(Codes.begin(), Codes.end(), isc_io_read_err) != Codes.end())
    return TEngineErrorKind::StoreDamaged;
  for (const int64_t code : Codes)
    switch (code) {
      case isc_bug_check:
      case isc_db_corrupt:
      case isc_badpagtyp:
      case isc_corrupt:
      case isc_badblk:
      case isc_badpage:
      case isc_bad_checksum:
      case isc_page_type_err:
      case isc_decrypt_error:
        return TEngineErrorKind::StoreDamaged;
      default:
        break;
    }
  return TEngineErrorKind::Unrecognised;
}

bool IsFirebirdConnectionLostCode(int64_t ACode) {
  switch (ACode) {
    case isc_network_error:
    case isc_net_read_err:
    case isc_net_write_err:
    case isc_net_connect_err:
    case isc_net_server_shutdown:
    case isc_lost_db_connection:
    case isc_conn_lost:
    case isc_att_shutdown:
    case isc_shutdown:
    case isc_shutinprog:
    case isc_unavailable:
    case isc_bad_db_handle:
      return true;
    default:
      return false;
  }
}

bool IsFirebirdBreakingCode(int64_t ACode) {
  switch (ACode) {
    case isc_io_error:
    case isc_io_create_err:
    case isc_io_open_err:
    case isc_io_close_err:
    case isc_io_read_err:
    case isc_io_write_err:
    case isc_io_access_err:
    case isc_io_32bit_exceeded_err:
    case isc_trans_invalid:
    case isc_savepoint_backout_err:
    case isc_bug_check:
      return true;
    default:
      return IsFirebirdConnectionLostCode(ACode);
  }
}

namespace ibo_internal {

namespace {

// When the engine last reported a full volume (steady clock, seconds; 0 for never): within
// a minute of one, the engine's I/O errors and its refusals of transactions it marked
// invalid are taken for it.
std::atomic<int64_t> gVolumeFullSeenAt{0};

int64_t SteadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool VolumeFullLately() {
  const int64_t seen = gVolumeFullSeenAt.load(std::memory_order_relaxed);
  return seen != 0 && SteadySeconds() - seen <= 60;
}

}  // namespace

[[noreturn]] void RaiseStatus(const ISC_STATUS* status, TFBAttachment* AAttachment) {
  std::vector<int64_t> codes;
  // The first text argument of a duplicate-value code is the key's name.
  std::string duplicateKey;
  bool keyNext = false;
  // The operating system's error number behind an I/O error (ENOSPC on a full volume).
  int systemError = 0;
  for (const ISC_STATUS* p = status; *p != isc_arg_end;) {
    const ISC_STATUS kind = *p++;
    switch (kind) {
      case isc_arg_gds:
        codes.push_back(*p);
        keyNext = IsDuplicateValueCode(*p++) && duplicateKey.empty();
        break;
      case isc_arg_cstring: p += 2; break;
      case isc_arg_unix:
        if (systemError == 0) systemError = static_cast<int>(*p);
        ++p;
        break;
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
  std::string text;
  char buffer[1024];
  const ISC_STATUS* vector = status;
  while (fb_interpret(buffer, sizeof buffer, &vector) > 0) {
    if (!text.empty()) text += "\r\n";
    text += buffer;
  }
  // The engine's "cannot update erased record" (a general error code with its own text): the
  // row a statement waited for was deleted by the transaction it waited for, as when two
  // deletes of one row meet. A conflict like the others: sent again, the statement finds the
  // row gone.
  const bool erased = std::find(codes.begin(), codes.end(), isc_random) != codes.end() &&
                      text.find("cannot update erased record") != std::string::npos;
  const bool conflict = erased || std::any_of(codes.begin(), codes.end(), IsLockConflictCode);
  const int64_t primary = conflict ? cFirebirdDeadlockCode : (codes.empty() ? 0 : codes.front());
  const int32_t sqlCode = static_cast<int32_t>(isc_sqlcode(status));
  std::string msg = "ISC ERROR CODE:" + IntToStr(primary) + "\r\n\r\nISC ERROR MESSAGE:\r\n" + text;
  EFirebirdError error(std::move(msg), static_cast<int32_t>(primary), sqlCode, std::move(codes));
  // A value that a concurrent transaction holds without having committed it yet is a
  // conflict to retry, not a duplicate.
  if (!conflict) error.DuplicateKey = std::move(duplicateKey);
  error.SystemError = systemError;
  if (IsVolumeFullError(systemError)) {
    gVolumeFullSeenAt.store(SteadySeconds(), std::memory_order_relaxed);
    error.VolumeFull = true;
  } else if (VolumeFullLately()) {
    // After a full volume the engine reports its writes to the database differently (a
    // retried write refused as "Permission denied", a transaction "marked invalid"), and a
    // page it took but could not write reads back empty: an undo that meets one fails
    // ("Error during savepoint backout", "database file appears corrupt ... wrong page
    // type") until the page is written from its cache once space is freed.
    const auto has = [&](int64_t ACode) { return std::find(error.Codes.begin(), error.Codes.end(), ACode) != error.Codes.end(); };
    error.VolumeFull =
        has(isc_io_error) || has(isc_trans_invalid) || has(isc_savepoint_backout_err) || has(isc_db_corrupt);
  }
  // The sweeper's upkeep, which writes, waits until the volume has room again.
  if (error.VolumeFull) StoreUpkeep().NoteVolumeFull(std::chrono::steady_clock::now());
  error.ConnectionLost = std::any_of(error.Codes.begin(), error.Codes.end(), IsFirebirdConnectionLostCode);
  error.MissingReference = std::find(error.Codes.begin(), error.Codes.end(), isc_foreign_key_target_doesnt_exist) !=
                           error.Codes.end();
  error.ReferencesPresent = std::find(error.Codes.begin(), error.Codes.end(), isc_foreign_key_references_present) !=
                            error.Codes.end();
  // A write the volume refused for want of space (or for being read-only) is undone by the
  // engine like any failed statement, and the attachment stays sound: detaching it then
  // would make the engine flush its cache to the very volume that is full. Only a
  // transaction the engine invalidated, its own bug check or a lost connection break it
  // then.
  const auto hasCode = [&](int64_t ACode) {
    return std::find(error.Codes.begin(), error.Codes.end(), ACode) != error.Codes.end();
  };
  const bool refusedBySpace = (error.VolumeFull || IsVolumeReadOnlyError(systemError)) && !error.ConnectionLost &&
                              !hasCode(isc_trans_invalid) && !hasCode(isc_savepoint_backout_err) &&
                              !hasCode(isc_bug_check);
  error.BreaksAttachment =
      !refusedBySpace && std::any_of(error.Codes.begin(), error.Codes.end(), IsFirebirdBreakingCode);
  if (AAttachment && (error.BreaksAttachment || error.VolumeFull)) {
    if (error.BreaksAttachment) AAttachment->Broken = true;
    // The engine in this process met the fault (a full volume too, which has been seen to
    // wedge it): it is watched until it answers again.
    if (const TDBConnection* connection = AAttachment->Connection; connection && !connection->RemoteProtocol()) {
      const TDatabaseServiceConnector& settings = *connection->DBServiceConnector;
      NoteFirebirdEngineFault({connection->DatabaseName(), settings.DBUserID, settings.DBPassword, settings.DBCharSet});
    }
  }
  throw error;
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
    case tiCommittedNewest:
      tpb.push_back(isc_tpb_read_committed);
      tpb.push_back(isc_tpb_no_rec_version);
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

// ---------------------------------------------------------------------------------------
// Handle owners: attachments and transactions.

// The engine opens its shared lock and monitor files on attach, create and detach, and
// retries fstat on those files for as long as errno reads EINTR, without looking at what
// fstat returned. An EINTR left over from an earlier interrupted call of the same thread
// (the web server interrupts its child's waits when it stops) then spins it forever. errno
// is cleared before each of those calls.
void ClearStaleInterrupt() noexcept { errno = 0; }

}  // namespace ibo_internal

void TFBAttachmentHandle::Detach() noexcept {
  if (!FHandle) return;
  ISC_STATUS_ARRAY status;
  ClearStaleInterrupt();
  isc_detach_database(status, &FHandle);
  FHandle = 0;
}

bool TFBTransactionHandle::AttachmentUp() const noexcept { return FAttachment && FAttachment->Db; }

void TFBTransactionHandle::Start(TFBAttachment& AAttachment, const std::string& ATpb) {
  FAttachment = &AAttachment;
  EnsureEngineLockRoom(AAttachment);
  WatchStoreVolume(AAttachment);
  ISC_STATUS_ARRAY status;
  TEngineCall call(&AAttachment);
  isc_start_transaction(status, &FHandle, 1, AAttachment.Db.Handle(), static_cast<int>(ATpb.size()), ATpb.data());
  Check(status, &AAttachment);
  TDBMonitor& mon = SQLDBMonitor();
  if (mon.Wants(mgTransaction)) mon.Output("Start transaction");
}

void TFBTransactionHandle::Commit() {
  ISC_STATUS_ARRAY status;
  {
    TEngineCall call(FAttachment);
    isc_commit_transaction(status, &FHandle);
  }
  Check(status, FAttachment);
  TDBMonitor& mon = SQLDBMonitor();
  if (mon.Wants(mgTransaction)) mon.Output("Commit");
}

void TFBTransactionHandle::Rollback() {
  ISC_STATUS_ARRAY status;
  {
    TEngineCall call(FAttachment);
    isc_rollback_transaction(status, &FHandle);
  }
  Check(status, FAttachment);
  TDBMonitor& mon = SQLDBMonitor();
  if (mon.Wants(mgTransaction)) mon.Output("Rollback");
}

void TFBTransactionHandle::RollbackQuietly() noexcept {
  if (!FHandle) return;
  if (!AttachmentUp()) {
    FHandle = 0;
    return;
  }
  ISC_STATUS_ARRAY status;
  {
    TEngineCall call(FAttachment);
    isc_rollback_transaction(status, &FHandle);
  }
  FHandle = 0;  // the handle is unusable either way
  // A transaction the engine could not roll back may live on in it, holding what it
  // changed: its attachment is not used again.
  if (Failed(status)) FAttachment->Broken = true;
  TDBMonitor& mon = SQLDBMonitor();
  if (mon.Wants(mgTransaction)) mon.Output("Rollback");
}

void TFBTransactionHandle::CommitOrRollback() noexcept {
  if (!FHandle) return;
  if (AttachmentUp()) {
    ISC_STATUS_ARRAY status;
    {
      TEngineCall call(FAttachment);
      isc_commit_transaction(status, &FHandle);
    }
    if (!Failed(status)) return;
  }
  RollbackQuietly();
}

namespace ibo_internal {

const std::string& ReadOnlyBlock() {
  static const std::string tpb = TransactionBlock(tiCommitted, false, 0, true);
  return tpb;
}

isc_tr_handle& ReadTransaction(TFBAttachment& att) {
  if (!att.ReadTr) att.ReadTr.Start(att, ReadOnlyBlock());
  return *att.ReadTr.Handle();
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
  TFBAttachmentHandle Db;
  std::chrono::steady_clock::time_point LastUsed;
  pid_t Owner = 0;
};

constexpr auto cPoolIdleTimeout = std::chrono::minutes(10);
constexpr size_t cPoolMaxIdlePerKey = 16;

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
    if (it->second.Owner != self) {
      it->second.Db.Forget();
      it = pool.erase(it);
    } else {
      ++it;
    }
  }
}

// The engine's shut-down at exit would close the idle attachments itself, and fails on
// them (it stops the process): they are closed first, as a disconnect would.
void DetachPooledAttachmentsAtExit() noexcept {
  std::vector<TFBAttachmentHandle> idle;
  {
    std::lock_guard<std::mutex> lock(gPoolLock);
    // Connections that other exit handlers close later (static pools of connections made
    // before the first attachment was pooled) detach instead of coming back here.
    gPoolClosed = true;
    DropForeignEntries(getpid());
    for (auto& [key, entry] : Pool()) idle.push_back(std::move(entry.Db));
    Pool().clear();
  }
  idle.clear();  // detached outside the lock
}

// Closes pooled attachments idle for too long; called with the pool lock held. The
// attachments to close are handed back so that they are closed outside the lock.
void TakeExpired(std::vector<TFBAttachmentHandle>& expired) {
  const auto now = std::chrono::steady_clock::now();
  auto& pool = Pool();
  for (auto it = pool.begin(); it != pool.end();) {
    if (now - it->second.LastUsed > cPoolIdleTimeout) {
      expired.push_back(std::move(it->second.Db));
      it = pool.erase(it);
    } else {
      ++it;
    }
  }
}

bool AttachmentAlive(TFBAttachmentHandle& db) {
  ISC_STATUS_ARRAY status;
  const char items[] = {isc_info_attachment_id, isc_info_end};
  char result[32];
  isc_database_info(status, db.Handle(), sizeof items, items, sizeof result, result);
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

}  // namespace ibo_internal

void DetachPooledAttachments() {
  std::vector<TFBAttachmentHandle> idle;
  {
    std::lock_guard<std::mutex> lock(PoolLock());
    DropForeignEntries(getpid());
    for (auto& [key, entry] : Pool()) idle.push_back(std::move(entry.Db));
    Pool().clear();
  }
  idle.clear();  // detached outside the lock
}

size_t PooledAttachmentCount() {
  std::lock_guard<std::mutex> lock(PoolLock());
  DropForeignEntries(getpid());
  return Pool().size();
}

std::string ReplaceSQLParameters(const std::string& SQL, std::vector<std::string>& Names) {
  Names.clear();
  if (HoldsPSQL(SQL)) return SQL;
  TSqlMarkerText text = ScanSqlMarkers(SQL, TSqlMarkerDialect::Standard);
  Names = std::move(text.Names);
  return text.Joined("?");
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
  TFBAttachmentHandle db;
  ClearStaleInterrupt();
  isc_create_database(status, static_cast<short>(AFileName.size()), AFileName.c_str(), db.Handle(), dpb.Size(),
                      dpb.Data(), SQL_DIALECT_V6);
  Check(status);
  // The engine makes the file as the umask allows; a database is its account's alone.
  if (AFileName.find(':') == std::string::npos) ::chmod(AFileName.c_str(), 0600);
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
  CatalogServices.CheckDefaultConnection = &CheckDefaultDBConnection;
  CatalogServices.CreateDefaultDBConnector = &CreateDefaultDBConnector;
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

void TDBMonitor::Configure(bool AEnabled, const TStringList& OptList) {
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
  SetEnabled(false);
  uint32_t groups = 0;
  for (const auto& [name, group] : cMonitorOptions)
    if (optionOn(name)) groups |= 1u << group;
  uint32_t statements = 0;
  for (const auto& [name, group] : cStatementOptions)
    if (optionOn(name)) statements |= 1u << group;
  SetMonitorGroups(groups);
  SetStatementGroups(statements);
  if (AEnabled) SetEnabled(true);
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

namespace ibo_internal {
void DropIdleStatements(TFBAttachment& att) noexcept;
}  // namespace ibo_internal

// ---------------------------------------------------------------------------------------
// TDBConnection.

TDBConnection::TDBConnection(TDatabaseServiceConnector& AConnector)
    : DBServiceConnector(&AConnector), FAttachment(std::make_unique<TFBAttachment>()) {
  FAttachment->Connection = this;
  if (!AConnector.DBConnectionString.empty()) {
    FRemote = true;
    FDatabaseName = AConnector.DBConnectionString;
  } else {
    FDatabaseName = AConnector.GetDBAddress();
  }
  FAttachment->Local = !FRemote;
  if (const auto* ibo = dynamic_cast<const TIBOServiceConnector*>(&AConnector))
    FAttachment->LockTimeoutSeconds = ibo->EffectiveLockTimeout();
}

TDBConnection::~TDBConnection() {
  try {
    Disconnect();
  } catch (...) {
  }
}

bool TDBConnection::Broken() const { return FAttachment->Broken; }

// An attachment inherited through fork() is not this process's: it reads as not connected.
bool TDBConnection::Connected() const { return FAttachment->Db && FAttachment->Owner == getpid(); }

static bool ForgetForeignAttachment(TFBAttachment& att) noexcept;

void TDBConnection::Connect() {
  if (Connected()) return;
  ForgetForeignAttachment(*FAttachment);
  MarkClientUsed();
  const std::string key = PoolKey(*this);
  const pid_t self = getpid();
  std::vector<TFBAttachmentHandle> expired;
  for (;;) {
    TFBAttachmentHandle db;
    {
      std::lock_guard<std::mutex> lock(PoolLock());
      DropForeignEntries(self);
      TakeExpired(expired);
      auto range = Pool().equal_range(key);
      if (range.first != range.second) {
        auto last = std::prev(range.second);
        db = std::move(last->second.Db);
        Pool().erase(last);
      }
    }
    expired.clear();  // detached outside the lock
    if (!db) break;
    if (AttachmentAlive(db)) {
      // A statement prepared under the attachment held before is never kept (freed while no
      // attachment is up, none calls the engine).
      FAttachment->IdleStatements.EndGeneration();
      FAttachment->Db = std::move(db);
      FAttachment->Owner = self;
      FAttachment->Broken = false;
      return;
    }
    // A pooled attachment that has died is detached as db goes.
  }
  const TDatabaseServiceConnector& s = *DBServiceConnector;
  TParamBlock dpb(isc_dpb_version1);
  if (!s.DBUserID.empty()) dpb.String(isc_dpb_user_name, s.DBUserID);
  if (!s.DBPassword.empty()) dpb.String(isc_dpb_password, s.DBPassword);
  if (!s.DBCharSet.empty()) dpb.String(isc_dpb_lc_ctype, s.DBCharSet);
  if (FDatabaseName.size() > 32767) throw Exception("Database name too long");
  if (!FRemote) {
    EnsureWrittenInPlace(FDatabaseName);
    EnsureEngineLockRoom();
    EnterLocalEngine();
  }
  ISC_STATUS_ARRAY status;
  TFBAttachmentHandle db;
  ClearStaleInterrupt();
  {
    TEngineCall call(nullptr, !FRemote);
    isc_attach_database(status, static_cast<short>(FDatabaseName.size()), FDatabaseName.c_str(), db.Handle(),
                        dpb.Size(), dpb.Data());
  }
  Check(status);
  FAttachment->IdleStatements.EndGeneration();
  FAttachment->Db = std::move(db);
  FAttachment->Owner = self;
  FAttachment->Broken = false;
  TDBMonitor& mon = SQLDBMonitor();
  if (mon.Wants(mgConnection)) mon.Output("Connect: " + FDatabaseName);
}

// An attachment this process inherited through fork(): its handles are let go without a
// call to the engine, which would act on the parent's attachment.
static bool ForgetForeignAttachment(TFBAttachment& att) noexcept {
  if (!att.Db || att.Owner == getpid()) return false;
  att.IdleStatements.ForEachIdle([](const TFBStatementKey&, std::unique_ptr<TFBStatement>& st) {
    st->Stmt.Forget();
    st->Prepared = false;
  });
  att.IdleStatements.EndGeneration();
  att.ReadTr.Forget();
  att.Db.Forget();
  return true;
}

// A broken attachment is detached on a thread of its own: the engine may hold the detach for
// as long as its fault lasts, and no request waits on it (the engine watch decides whether
// the engine stays wedged). Without a thread it is detached here.
static void DetachAside(TFBAttachmentHandle& AHandle) noexcept {
  if (!AHandle) return;
  try {
    auto handle = std::make_shared<TFBAttachmentHandle>(std::move(AHandle));
    RunEngineCallAside([handle] { handle->Detach(); });
  } catch (...) {
    AHandle.Detach();
  }
}

void TDBConnection::Disconnect() {
  if (ForgetForeignAttachment(*FAttachment)) return;
  if (!Connected()) return;
  DropIdleStatements(*FAttachment);
  FAttachment->ReadTr.CommitOrRollback();
  if (FAttachment->Broken)
    DetachAside(FAttachment->Db);
  else
    FAttachment->Db.Detach();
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
  // A broken attachment is never lent again.
  if (ApplicationRunMode() == rmMaster || FAttachment->Broken) {
    Disconnect();
    return;
  }
  DropIdleStatements(*FAttachment);
  FAttachment->ReadTr.CommitOrRollback();
  // A read transaction the engine could not end breaks the attachment too.
  if (FAttachment->Broken) {
    DetachAside(FAttachment->Db);
    return;
  }
  // Detached as it goes, outside the lock, when the pool takes no more.
  TFBAttachmentHandle surplus;
  {
    std::lock_guard<std::mutex> lock(PoolLock());
    const std::string key = PoolKey(*this);
    DropForeignEntries(getpid());
    if (!gPoolClosed && Pool().count(key) < cPoolMaxIdlePerKey)
      Pool().emplace(key, TPooledAttachment{std::move(FAttachment->Db), std::chrono::steady_clock::now(), getpid()});
    else
      surplus = std::move(FAttachment->Db);
  }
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

bool TIBOServiceConnection::IsBroken() const { return DBConnection && DBConnection->Broken(); }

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
  EnsureRoomToWrite(att);
  const TIBOServiceConnector* c = IBOConnector();
  // Rolled back as it goes unless it was committed.
  TFBTransactionHandle tr;
  tr.Start(att, TransactionBlock(tiCommitted, true, c ? c->EffectiveLockTimeout() : 0, false));
  ISC_STATUS_ARRAY status;
  TDBMonitor& mon = SQLDBMonitor();
  if (mon.Wants(mgStatement, sgExecuteImmediate)) mon.Output("Execute immediate: " + SQL);
  {
    TEngineCall call(&att);
    isc_dsql_execute_immediate(status, att.Db.Handle(), tr.Handle(), 0, SQL.c_str(), SQL_DIALECT_V6, nullptr);
  }
  Check(status, &att);
  tr.Commit();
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
  // A transaction freed while open is rolled back (by its owner): nothing uncommitted
  // survives it.
  delete t;
  Handle = nullptr;
}

bool TIBOTransaction::InTransaction() const {
  const TFBTransaction* t = GetProperty_IBTransaction();
  return t && t->Tr;
}

void TIBOTransaction::StartTransaction() {
  TFBTransaction* t = GetProperty_IBTransaction();
  if (t->Tr) throw Exception("The transaction is already active");
  auto* conn = static_cast<TIBOServiceConnection*>(Connection);
  if (!conn->DBConnection->Connected()) conn->DBConnection->Connect();
  t->Tr.Start(*t->Attachment, TransactionBlock(Isolation, LockWait, LockTimeout, ReadOnly));
}

void TIBOTransaction::Commit() {
  TFBTransaction* t = GetProperty_IBTransaction();
  if (!t->Tr) return;
  t->Tr.Commit();
}

void TIBOTransaction::RollBack() {
  TFBTransaction* t = GetProperty_IBTransaction();
  if (!t->Tr) return;
  t->Tr.Rollback();
}

}  // namespace quarn
