// The engine-side structures and helpers shared by the Firebird driver's own files
// (SystemConnectorsIBO*.cpp); not for the rest of Quarn.
#pragma once

#include <ibase.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Classes.h"
#include "data/IdleStatementCache.h"
#include "data/SystemConnectorsIBO.h"

namespace quarn {

// ---------------------------------------------------------------------------------------
// Handle owners.
//
// The engine's handles, each with one owner that lets it go on every way out. A handle that
// belongs to an attachment is released only while that attachment is up: once it has been
// detached or handed back to the pool the handle is let go without a call to the engine.
// Forget() lets a handle go without a call at all (one inherited through fork() is the
// parent's).

// An attachment, detached when its owner goes.
class TFBAttachmentHandle {
 public:
  TFBAttachmentHandle() = default;
  TFBAttachmentHandle(TFBAttachmentHandle&& AOther) noexcept : FHandle(std::exchange(AOther.FHandle, 0)) {}
  TFBAttachmentHandle& operator=(TFBAttachmentHandle&& AOther) noexcept {
    if (this != &AOther) {
      Detach();
      FHandle = std::exchange(AOther.FHandle, 0);
    }
    return *this;
  }
  ~TFBAttachmentHandle() { Detach(); }

  explicit operator bool() const noexcept { return FHandle != 0; }
  isc_db_handle* Handle() noexcept { return &FHandle; }
  // Ends the attachment; there is nothing a caller could do about the engine's error, which
  // is not reported.
  void Detach() noexcept;
  void Forget() noexcept { FHandle = 0; }

 private:
  isc_db_handle FHandle = 0;
};

// A transaction, rolled back when its owner goes while it is still open.
class TFBTransactionHandle {
 public:
  TFBTransactionHandle() = default;
  TFBTransactionHandle(TFBTransactionHandle&& AOther) noexcept
      : FHandle(std::exchange(AOther.FHandle, 0)), FAttachment(AOther.FAttachment) {}
  TFBTransactionHandle& operator=(TFBTransactionHandle&& AOther) noexcept {
    if (this != &AOther) {
      RollbackQuietly();
      FHandle = std::exchange(AOther.FHandle, 0);
      FAttachment = AOther.FAttachment;
    }
    return *this;
  }
  ~TFBTransactionHandle() { RollbackQuietly(); }

  explicit operator bool() const noexcept { return FHandle != 0; }
  isc_tr_handle* Handle() noexcept { return &FHandle; }
  // Starts a transaction on the attachment with the parameter block; raises the engine's
  // error.
  void Start(TFBAttachment& AAttachment, const std::string& ATpb);
  // Commit and rollback raise the engine's error; the transaction is then still open.
  void Commit();
  void Rollback();
  // A rollback whose error is not reported: the handle is gone either way.
  void RollbackQuietly() noexcept;
  // Commits, or rolls back when the commit fails; reports nothing.
  void CommitOrRollback() noexcept;
  void Forget() noexcept { FHandle = 0; }

 private:
  bool AttachmentUp() const noexcept;
  isc_tr_handle FHandle = 0;
  TFBAttachment* FAttachment = nullptr;
};

// A statement, freed when its owner goes.
class TFBStatementHandle {
 public:
  TFBStatementHandle() = default;
  TFBStatementHandle(TFBStatementHandle&& AOther) noexcept
      : FHandle(std::exchange(AOther.FHandle, 0)), FAttachment(AOther.FAttachment) {}
  TFBStatementHandle& operator=(TFBStatementHandle&& AOther) noexcept {
    if (this != &AOther) {
      Drop();
      FHandle = std::exchange(AOther.FHandle, 0);
      FAttachment = AOther.FAttachment;
    }
    return *this;
  }
  ~TFBStatementHandle() { Drop(); }

  explicit operator bool() const noexcept { return FHandle != 0; }
  isc_stmt_handle* Handle() noexcept { return &FHandle; }
  // Allocates a statement on the attachment; raises the engine's error.
  void Allocate(TFBAttachment& AAttachment);
  // Closes the statement's open cursor; the statement stays prepared. Reports nothing.
  void CloseCursor() noexcept;
  // Frees the statement; reports nothing.
  void Drop() noexcept;
  void Forget() noexcept { FHandle = 0; }

 private:
  bool AttachmentUp() const noexcept;
  isc_stmt_handle FHandle = 0;
  TFBAttachment* FAttachment = nullptr;
};

// ---------------------------------------------------------------------------------------
// Engine-side structures.

struct TFBStatement;

// What a kept statement is found again by: the record set's text and whether it runs for
// update.
struct TFBStatementKey {
  std::string SQL;
  bool ForUpdate = false;
};

// The same, for a look-up that copies no text.
struct TFBStatementProbe {
  std::string_view SQL;
  bool ForUpdate = false;
  bool operator==(const TFBStatementKey& AKey) const { return ForUpdate == AKey.ForUpdate && SQL == AKey.SQL; }
};

// Statements of record sets that have gone, still prepared, for the next record set of the
// same text. Preparing costs the engine far more than running a statement does, and
// requests run the same few statements over and over.
using TFBIdleStatements = TIdleStatementCache<TFBStatementKey, std::unique_ptr<TFBStatement>>;
constexpr size_t cMaxIdleStatements = 64;

struct TFBAttachment {
  // First, so that it goes last: the statements and the transaction below are released
  // while the attachment is still up.
  TFBAttachmentHandle Db;
  // The connection's read-only read-committed transaction: statements are prepared in
  // it, and cursors without a transaction of their own read in it. A read-only
  // read-committed transaction never holds back garbage collection.
  TFBTransactionHandle ReadTr;
  // Statements of record sets that have gone, still prepared. They belong to this
  // attachment: they are dropped before it is detached or handed back to the pool, and
  // before DDL runs on it. Their generation ends each time this structure holds another
  // attachment: a statement prepared under an earlier one is never kept.
  TFBIdleStatements IdleStatements{cMaxIdleStatements};
  // The process that attached. A child made by fork() inherits the handle but not the
  // attachment: it never uses, pools or detaches it.
  pid_t Owner = 0;
  // The connection this structure belongs to (none for a probe's own attachment).
  const TDBConnection* Connection = nullptr;
  // The engine raised an error that leaves this attachment unsure
  // (EFirebirdError::BreaksAttachment): no statement is kept for it and it is detached
  // instead of pooled. Cleared when the structure holds another attachment.
  bool Broken = false;
  // The longest a lock wait of this attachment's transactions may last (its connector's
  // lock timeout), for the engine-call watch; and whether the engine runs in this process.
  int32_t LockTimeoutSeconds = cDefaultLockTimeout;
  bool Local = false;
};

// A call into the engine on an attachment (none: one being made), watched while it runs
// (see the engine-call watch in SystemConnectorsIBO.h). One object around each call; a call
// inside another's is part of it.
// Runs AWork, a call into the engine that the engine may hold for good (a probe, a cancel,
// a detach), on a thread of its own that is not joined: the end of the process waits a
// while for it, and the code it runs stays mapped however the process ends. Raises when no
// thread could be started.
void RunEngineCallAside(std::function<void()> AWork);

class TEngineCall {
 public:
  explicit TEngineCall(const TFBAttachment* AAttachment, bool ALocal = false) noexcept;
  ~TEngineCall();
  TEngineCall(const TEngineCall&) = delete;
  TEngineCall& operator=(const TEngineCall&) = delete;

 private:
  bool FOuter = false;
};

struct TFBTransaction {
  TFBAttachment* Attachment = nullptr;
  TFBTransactionHandle Tr;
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

inline TXSQLDAPtr NewXSQLDA(int n) {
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

  TFBStatementHandle Stmt;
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
  TFBTransactionHandle AutoTr;   // a transaction started for one statement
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
  // The generation of the attachment's kept statements when the statement was prepared.
  uint64_t Generation = 0;
};

namespace ibo_internal {

TDateTime EngineDateToDateTime(ISC_DATE d);
double EngineTimeToFraction(ISC_TIME t);
TDateTime CombineDateTime(ISC_DATE d, ISC_TIME t);
void SplitDateTime(TDateTime dt, ISC_DATE& d, ISC_TIME& t);
int64_t Pow10(int n);
// An integer with `scale` decimals as exact text, without trailing zeros after the point.
std::string ScaledToString(int64_t v, int scale);

// Raises the engine's error of the status. An error that breaks an attachment
// (EFirebirdError::BreaksAttachment) marks AAttachment, the one the call went to, broken.
[[noreturn]] void RaiseStatus(const ISC_STATUS* status, TFBAttachment* AAttachment = nullptr);

inline bool Failed(const ISC_STATUS* status) { return status[0] == 1 && status[1] != 0; }

inline void Check(const ISC_STATUS* status, TFBAttachment* AAttachment = nullptr) {
  if (Failed(status)) RaiseStatus(status, AAttachment);
}
constexpr short cOctetsCharset = 1;

// Refuses a local database in a child made by fork() after its parent started the engine.
void EnterLocalEngine();
// Clears an EINTR left over from an interrupted call before the engine opens its files.
void ClearStaleInterrupt() noexcept;

std::string TransactionBlock(TIBTransactionIsolation isolation, bool lockWait, int32_t lockTimeout, bool readOnly);
isc_tr_handle& ReadTransaction(TFBAttachment& att);
// Raises the volume's failure (EFirebirdError with VolumeFull) when the local database file
// of AAttachment lacks room to grow on a full volume; called before every statement that
// may write.
void EnsureRoomToWrite(const TFBAttachment& AAttachment);
// Before every other call that may have the engine write (a transaction's start, a
// statement's execution): gives the store's reserve back to its copy-on-write volume when the
// volume has just filled (WatchDatabaseFileVolume); refuses nothing.
void WatchStoreVolume(const TFBAttachment& AAttachment);
// Raises EFirebirdError (EngineMemoryFull) while the engine's lock files have no room
// (EngineLockFilesHaveRoom): the in-process engine is then not called.
void EnsureEngineLockRoom();
inline void EnsureEngineLockRoom(const TFBAttachment& AAttachment) {
  if (AAttachment.Local) EnsureEngineLockRoom();
}

void DropIdleStatements(TFBAttachment& att) noexcept;

short BaseType(const XSQLVAR& v);
bool IsNullVar(const XSQLVAR& v);
std::string ReadBlob(TFBAttachment& att, isc_tr_handle& tr, const ISC_QUAD& id);
int64_t StreamContentSize(TStream& AStream);
void CopyInPieces(TStream& AFrom, int64_t ACount, TStream& ATo);
std::string ReadStreamContent(TStream& AStream);
std::unique_ptr<TStream> CreateBlobTempStream();
std::string TrimBlanks(std::string s);

}  // namespace ibo_internal

using namespace ibo_internal;

}  // namespace quarn
