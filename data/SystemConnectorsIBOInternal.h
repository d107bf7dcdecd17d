// The engine-side structures and helpers shared by the Firebird driver's own files
// (SystemConnectorsIBO*.cpp); not for the rest of Quarn.
#pragma once

#include <ibase.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/Classes.h"
#include "data/SystemConnectorsIBO.h"

namespace quarn {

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

namespace ibo_internal {

TDateTime EngineDateToDateTime(ISC_DATE d);
double EngineTimeToFraction(ISC_TIME t);
TDateTime CombineDateTime(ISC_DATE d, ISC_TIME t);
void SplitDateTime(TDateTime dt, ISC_DATE& d, ISC_TIME& t);
int64_t Pow10(int n);
// An integer with `scale` decimals as exact text, without trailing zeros after the point.
std::string ScaledToString(int64_t v, int scale);

[[noreturn]] void RaiseStatus(const ISC_STATUS* status);

inline bool Failed(const ISC_STATUS* status) { return status[0] == 1 && status[1] != 0; }

inline void Check(const ISC_STATUS* status) {
  if (Failed(status)) RaiseStatus(status);
}
constexpr short cOctetsCharset = 1;

std::string TransactionBlock(TIBTransactionIsolation isolation, bool lockWait, int32_t lockTimeout, bool readOnly);
void StartEngineTransaction(TFBAttachment& att, isc_tr_handle& tr, const std::string& tpb);
void CommitEngineTransaction(isc_tr_handle& tr);
void RollbackEngineTransaction(isc_tr_handle& tr) noexcept;
isc_tr_handle& ReadTransaction(TFBAttachment& att);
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
