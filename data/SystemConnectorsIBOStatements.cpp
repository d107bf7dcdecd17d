// The Firebird driver: statements, blobs and record sets.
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

#include "base/StoredFile.h"
#include "base/CommonUtils.h"
#include "base/SystemUtilities.h"
#include "base/Winux.h"
#include "data/SystemConnectorsIBOInternal.h"
#include "server/SystemCatalog.h"

namespace quarn {

// ---------------------------------------------------------------------------------------
// Statement helpers.

namespace ibo_internal {

// The low bit of sqltype tells whether the entry has a null indicator; without that bit the type
// compares with the SQL_ constants. A nullable VARCHAR comes as 449 and gives 448 (SQL_VARYING).
short BaseType(const XSQLVAR& v) { return static_cast<short>(v.sqltype & ~1); }

// An entry without an indicator counts as holding a value. AllocateOutput gives each output entry
// one, so for fetched rows it is the -1 that decides.
bool IsNullVar(const XSQLVAR& v) { return v.sqlind && *v.sqlind == -1; }

// Bytes to set aside for one output value. sqllen leaves out the two-byte length in front of a
// VARCHAR, so VARCHAR(10) needs 12; a SMALLINT of 2 bytes is given the minimum of 8.
size_t VarSize(const XSQLVAR& v) {
  const short t = BaseType(v);
  size_t n = static_cast<size_t>(v.sqllen);
  if (t == SQL_VARYING) n += 2;
  return std::max<size_t>(n, 8);
}

// Lays the output values of a row out in one buffer and points the descriptor into it. Offsets are
// gathered first and pointers set in a second pass, once the buffer has its final size. OutBuffer
// and OutNulls must not be resized afterwards while the descriptor is in use, since sqldata and
// sqlind point into them.
void AllocateOutput(TFBStatement& s) {
  XSQLDA& da = *s.Out;
  size_t total = 0;
  std::vector<size_t> offsets(static_cast<size_t>(da.sqld));
  for (int i = 0; i < da.sqld; ++i) {
    offsets[static_cast<size_t>(i)] = total;
    // Rounds each value up to a multiple of 8, so that the next one starts aligned: a VARCHAR(10)
    // of 12 bytes takes (12 + 7) & ~7 = 16.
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
  // Names in the descriptor are counted, not ended by a zero, so they are taken by length; a
  // negative length reads as none. The alias wins, since it is the name the query gave the column;
  // the column's own name serves when there is no alias.
  c.FieldName.assign(v.aliasname, static_cast<size_t>(std::max<short>(v.aliasname_length, 0)));
  if (c.FieldName.empty()) c.FieldName.assign(v.sqlname, static_cast<size_t>(std::max<short>(v.sqlname_length, 0)));
  c.RelName.assign(v.relname, static_cast<size_t>(std::max<short>(v.relname_length, 0)));
  return c;
}

// Asks the engine what kind of statement was prepared. The reply is the item byte, a two-byte
// length (low byte first) and the number itself, hence the offsets 1 and 3. A reply that does not
// begin with the item asked for gives 0, which matches none of the types DoExecute and
// IsReusableStatement look for.
int QueryStatementType(isc_stmt_handle& stmt, TFBAttachment& att) {
  const char items[] = {isc_info_sql_stmt_type};
  char buffer[16];
  ISC_STATUS_ARRAY status;
  isc_dsql_sql_info(status, &stmt, sizeof items, items, sizeof buffer, buffer);
  Check(status, &att);
  if (buffer[0] != isc_info_sql_stmt_type) return 0;
  const short len = static_cast<short>(isc_vax_integer(buffer + 1, 2));
  return static_cast<int>(isc_vax_integer(buffer + 3, len));
}

// Adds up the rows inserted, updated and deleted by the last run. The reply is a block of entries,
// each an item byte, a two-byte length and a count; other counts, such as rows selected, are
// stepped over. An UPDATE that read 3 rows and changed 3 gives 3, not 6.
int64_t QueryRowsAffected(isc_stmt_handle& stmt, TFBAttachment& att) {
  const char items[] = {isc_info_sql_records};
  char buffer[64];
  ISC_STATUS_ARRAY status;
  isc_dsql_sql_info(status, &stmt, sizeof items, items, sizeof buffer, buffer);
  Check(status, &att);
  if (buffer[0] != isc_info_sql_records) return 0;
  int64_t total = 0;
  const short len = static_cast<short>(isc_vax_integer(buffer + 1, 2));
  const char* p = buffer + 3;
  // The block's own length is not trusted beyond the buffer: the walk ends at whichever comes
  // first, and an entry that would pass the end stops it with the total so far.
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
  // The row's start is noted before its bytes are added. Rows differ in length, so RowStarts is
  // what lets UnpackRow reach one directly.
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
      // The bytes in use are kept, not the declared width: "abc" in a VARCHAR(100) takes 1 + 2 + 3
      // = 6 bytes with its flag. The limit keeps the copy inside the column's part of the output
      // buffer.
      n = 2 + std::min<size_t>(len, static_cast<size_t>(v.sqllen));
    }
    s.Rows.insert(s.Rows.end(), v.sqldata, v.sqldata + n);
  }
}

// Puts a kept row back into the output buffers, where the fields read it, by walking the columns
// in the order PackRow wrote them. The descriptor must be the one the row was packed with, and row
// an index into RowStarts.
void UnpackRow(TFBStatement& s, int row) {
  const char* p = s.Rows.data() + s.RowStarts[static_cast<size_t>(row)];
  XSQLDA& da = *s.Out;
  for (int i = 0; i < da.sqld; ++i) {
    XSQLVAR& v = da.sqlvar[i];
    if (*p++ == 0) {
      *v.sqlind = -1;
      // The bytes of a null column are left as the row before had them, so a reader must look at
      // the indicator before the data.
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

// The state of a result without rows: no current row, and both Eof and Bof true. DoExecute starts
// from it and clears Eof once a first row is there. FetchedAll goes back to false, or FetchRow
// would report the end of the new result at once.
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
// Prepared statements kept per attachment (TFBAttachment::IdleStatements): a record set
// whose text was run before on the attachment takes that statement prepared.

void DropStatementHandle(TFBStatement& s) noexcept {
  s.Stmt.Drop();
  // Must go with the handle: EnsurePrepared returns early while this is set, and the next run
  // would then use a handle of 0.
  s.Prepared = false;
}

// The statements free their handles as they go.
void DropIdleStatements(TFBAttachment& att) noexcept { att.IdleStatements.DropAll(); }

}  // namespace ibo_internal

// Once the attachment is detached its statement handles mean nothing to the engine, so CloseCursor
// and Drop make no call then. The attachment is held by plain pointer and must outlive the handle.
bool TFBStatementHandle::AttachmentUp() const noexcept { return FAttachment && FAttachment->Db; }

// Needs a handle of 0, as the engine refuses to allocate over one in use; EnsurePrepared calls it
// just when there is none. The attachment is noted first, so that Drop can reach it later.
void TFBStatementHandle::Allocate(TFBAttachment& AAttachment) {
  FAttachment = &AAttachment;
  ISC_STATUS_ARRAY status;
  isc_dsql_allocate_statement(status, AAttachment.Db.Handle(), &FHandle);
  Check(status, &AAttachment);
}

// DSQL_close ends the open cursor and leaves the statement prepared, ready to be executed again.
// The status is not looked at, because this also runs while another error is being handled.
void TFBStatementHandle::CloseCursor() noexcept {
  if (!FHandle || !AttachmentUp()) return;
  ISC_STATUS_ARRAY status;
  isc_dsql_free_statement(status, &FHandle, DSQL_close);
}

void TFBStatementHandle::Drop() noexcept {
  if (FHandle && AttachmentUp()) {
    ISC_STATUS_ARRAY status;
    isc_dsql_free_statement(status, &FHandle, DSQL_drop);
  }
  // Cleared even when the attachment is gone and nothing was freed, so that a second Drop does
  // nothing and Allocate can start anew.
  FHandle = 0;
}

namespace ibo_internal {

// Statements whose reuse cannot touch the database's structure.
bool IsReusableStatement(const TFBStatement& s) {
  // A statement is kept only when it is at rest: prepared, its last run without error, no cursor
  // and no transaction of its own. DestroyHandle therefore calls ReleaseCursor before it offers
  // the statement.
  if (!s.Prepared || !s.Stmt || s.Failed || s.Active || s.CursorOpen || s.AutoTr || !s.Attachment ||
      !s.Attachment->Db || s.Attachment->Broken)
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

// Hands a kept statement over to the caller, or nullptr when a new one has to be made. The text
// alone does not identify it: ForUpdate decides whether the record set is a cursor, so it is part
// of the key.
std::unique_ptr<TFBStatement> TakeIdleStatement(TFBAttachment& att, const std::string& sql, bool forUpdate) {
  if (!att.Db) return nullptr;
  // The statements kept for a broken attachment go with it.
  if (att.Broken) {
    DropIdleStatements(att);
    return nullptr;
  }
  return att.IdleStatements.Take(TFBStatementProbe{sql, forUpdate});
}

// Keeps a statement whose record set is going, or drops it.
void KeepOrDropStatement(std::unique_ptr<TFBStatement> s) noexcept {
  if (!IsReusableStatement(*s)) return;  // s frees its handle as it goes
  ResetRows(*s);
  // The pointer belongs to a transaction of the record set that is going; the next user of the
  // statement sets its own in DoExecute.
  s->Tr = nullptr;
  s->RowsAffected = 0;
  // The contents go but the slots stay, one for each output column: a statement taken again is not
  // prepared anew, and EnsurePrepared is where the slots are made.
  for (std::unique_ptr<std::string>& blob : s->BlobCache) blob.reset();
  TFBAttachment& att = *s->Attachment;
  TFBStatementKey key;
  try {
    // Copying the text can fail for want of memory, and an exception leaving a noexcept function
    // would end the process; the statement is dropped instead.
    key.SQL = s->SQL;
  } catch (...) {
    return;  // s frees its handle as it goes
  }
  key.ForUpdate = s->ForUpdate;
  // Read before the call: arguments are evaluated in no fixed order, and s may already have been
  // moved from.
  const uint64_t generation = s->Generation;
  att.IdleStatements.Keep(std::move(key), std::move(s), generation);
}

// Fetches one row into the output buffers and keeps it; false at the end of the result.
bool FetchRow(TFBStatement& s) {
  // Rows can also be there without a cursor: DoExecute packs the single row of a RETURNING itself
  // and sets FetchedAll, so the engine is not asked for more.
  if (s.FetchedAll || !s.CursorOpen) return false;
  ISC_STATUS_ARRAY status;
  ISC_STATUS rc;
  {
    TEngineCall call(s.Attachment);
    rc = isc_dsql_fetch(status, s.Stmt.Handle(), SQL_DIALECT_V6, s.Out.get());
  }
  // 100 is how isc_dsql_fetch reports the end of the cursor. It is no error, so it is handled
  // before Check sees the status.
  if (rc == 100) {
    s.FetchedAll = true;
    return false;
  }
  Check(status, s.Attachment);
  // The next fetch overwrites the output buffers, so the row is packed now; that is what lets
  // First and Prev go back on a forward cursor. The row also stays in the buffers, which Next
  // relies on.
  PackRow(s);
  TDBMonitor& mon = SQLDBMonitor();
  if (mon.Wants(mgRow)) mon.Output("Fetch row " + IntToStr(static_cast<long long>(s.RowStarts.size())));
  return true;
}

// An open blob, let go when its owner goes: a blob being read is closed, a blob being
// written is cancelled unless Close finished it, so that nothing half-written remains.
class TFBBlobHandle {
 public:
  enum TUse { buRead, buWrite };
  explicit TFBBlobHandle(TUse AUse) : FUse(AUse) {}
  // A copy would own the same engine handle, and both would close or cancel it.
  TFBBlobHandle(const TFBBlobHandle&) = delete;
  TFBBlobHandle& operator=(const TFBBlobHandle&) = delete;
  ~TFBBlobHandle() {
    // The handle is 0 when the blob was never opened or Close has finished it. Otherwise it is let
    // go here without looking at the status, since the destructor often runs while an error is on
    // its way.
    if (!FHandle) return;
    ISC_STATUS_ARRAY status;
    if (FUse == buWrite)
      isc_cancel_blob(status, &FHandle);
    else
      isc_close_blob(status, &FHandle);
  }

  isc_blob_handle* Handle() { return &FHandle; }
  // Closes the blob (the engine keeps what was written); raises the engine's error.
  void Close(TFBAttachment& AAttachment) {
    ISC_STATUS_ARRAY status;
    isc_close_blob(status, &FHandle);
    Check(status, &AAttachment);
    // Reached only after a successful close. When Check raises, a handle still set is left to the
    // destructor, which cancels a blob that was being written.
    FHandle = 0;
  }

 private:
  isc_blob_handle FHandle = 0;
  TUse FUse;
};

// Reads a blob segment by segment into one string. A blob of 70000 bytes written by WriteBlobFrom
// comes as 32768, 32768 and 4464 bytes, and a fourth call reports the end.
std::string ReadBlob(TFBAttachment& att, isc_tr_handle& tr, const ISC_QUAD& id) {
  ISC_STATUS_ARRAY status;
  TFBBlobHandle blob(TFBBlobHandle::buRead);
  ISC_QUAD blobId = id;
  TEngineCall call(&att);
  isc_open_blob2(status, att.Db.Handle(), &tr, blob.Handle(), &blobId, 0, nullptr);
  Check(status, &att);
  std::string content;
  // The largest size the call can be given, as it takes the length as an unsigned short.
  char buffer[65535];
  for (;;) {
    unsigned short got = 0;
    const ISC_STATUS rc = isc_get_segment(status, blob.Handle(), &got, sizeof buffer, buffer);
    // isc_segment means the segment was longer than the buffer: the bytes received are good, and
    // the next call goes on with the rest.
    if (rc == 0 || status[1] == isc_segment) {
      content.append(buffer, got);
      continue;
    }
    if (status[1] == isc_segstr_eof) break;
    RaiseStatus(status, &att);
  }
  blob.Close(att);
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
  TFBBlobHandle blob(TFBBlobHandle::buWrite);
  ISC_QUAD id{};
  // Asked before the blob is created, so that a refusal for want of room leaves nothing to cancel.
  EnsureRoomToWrite(att);
  TEngineCall call(&att);
  isc_create_blob2(status, att.Db.Handle(), &tr, blob.Handle(), &id, 0, nullptr);
  Check(status, &att);
  int64_t written = 0;
  try {
    for (std::string_view piece = ANext(); !piece.empty(); piece = ANext()) {
      // Each segment's length must fit an unsigned short, so a longer piece is split: 100000 bytes
      // go as three segments of 32768 and one of 1696.
      for (size_t pos = 0; pos < piece.size();) {
        const size_t n = std::min(piece.size() - pos, cBlobSegmentSize);
        isc_put_segment(status, blob.Handle(), static_cast<unsigned short>(n), piece.data() + pos);
        Check(status, &att);
        pos += n;
      }
      written += static_cast<int64_t>(piece.size());
    }
    blob.Close(att);
  } catch (...) {
    TDBMonitor& mon = SQLDBMonitor();
    if (mon.Wants(mgBlob)) mon.Output("Cancelled blob after " + IntToStr(static_cast<long long>(written)) + " bytes");
    // The catch only logs. Leaving the function runs the destructor of blob, and that does the
    // cancelling.
    throw;
  }
  TDBMonitor& mon = SQLDBMonitor();
  if (mon.Wants(mgBlob)) mon.Output("Wrote blob of " + IntToStr(static_cast<long long>(written)) + " bytes");
  // The id is temporary until a statement in the same transaction stores it in a row, so it must
  // be bound and executed under the same tr.
  return id;
}

// Hands the content over as one piece, and an empty one at the second call to end it. Empty
// content ends at the first call and gives a blob of no bytes, which is not a null.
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
    // Both the end of the stream and a failure come here; without the check a short stream would
    // keep the loop running for ever.
    if (n <= 0) throw EReadError("Stream read error");
    got += static_cast<size_t>(n);
  }
}

// The size of a stream's content from its start; the stream is positioned at 0.
int64_t StreamContentSize(TStream& AStream) {
  // Moving to the start makes the result independent of where the stream stood, so the same stream
  // can be written again for another marker.
  const int64_t size = AStream.GetSize();
  if (size < 0 || AStream.Seek(0, TSeekOrigin::soBeginning) != 0) throw EReadError("Stream read error");
  return size;
}

// A blob with the stream's content (its GetSize() bytes from the start), read and written
// piece by piece.
ISC_QUAD WriteBlob(TFBAttachment& att, isc_tr_handle& tr, TStream& source) {
  // The size is settled once: bytes added to the stream later are not read, and a stream that
  // turns out shorter raises in ReadExactly, which cancels the blob.
  int64_t left = StreamContentSize(source);
  const auto buffer = std::make_unique_for_overwrite<char[]>(cBlobReadSize);
  return WriteBlobFrom(att, tr, [&]() -> std::string_view {
    if (left <= 0) return {};
    const size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(cBlobReadSize)));
    ReadExactly(source, buffer.get(), n);
    left -= static_cast<int64_t>(n);
    // The view points into the buffer that the next call overwrites; WriteBlobFrom has sent a
    // piece completely before it asks for the next.
    return {buffer.get(), n};
  });
}

// Copies ACount bytes of AFrom, from its position, to ATo in pieces.
void CopyInPieces(TStream& AFrom, int64_t ACount, TStream& ATo) {
  // Memory use stays at one buffer whatever the length. A count of zero or less copies nothing,
  // and a source that ends early raises after the pieces before it were already written to ATo.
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
  // This overload reports an unusable temporary folder through ec instead of raising, which leaves
  // the choice of /tmp to the next line.
  std::string folder = std::filesystem::temp_directory_path(ec).string();
  if (ec || folder.empty()) folder = "/tmp";
  const int fd = OpenUnnamedFile(folder);
  if (fd < 0) throw EFCreateError("Cannot create file \"" + folder + "\". " + std::strerror(errno));
  return std::make_unique<THandleStream>(fd, true);
}

// Stores the value's raw bytes and describes them as the type they have, not the column's, so that
// the engine converts. T must be plain data. sqldata is not set here: assign may move the bytes,
// so the callers set it afterwards.
template <class T>
void PutValue(std::string& data, XSQLVAR& v, short type, T value, short scale = 0) {
  data.assign(reinterpret_cast<const char*>(&value), sizeof value);
  v.sqltype = static_cast<short>(type | 1);
  v.sqllen = static_cast<short>(sizeof value);
  v.sqlscale = scale;
  v.sqlsubtype = 0;
}

void PutText(std::string& data, XSQLVAR& v, std::string text, const std::string& name) {
  // sqllen is a signed short, so 32767 bytes is the most it can tell; a longer text would come out
  // with a wrong or negative length.
  if (text.size() > 32767) throw Exception("The value of the parameter \"" + name + "\" is too long for its column");
  data = std::move(text);
  v.sqltype = SQL_TEXT | 1;
  v.sqllen = static_cast<short>(data.size());
  v.sqlscale = 0;
  v.sqlsubtype = 0;
}

// The XML form is tried first because it reads the same everywhere; the general conversion takes
// what is left.
bool TryTextToDateTime(const std::string& s, TDateTime& dt) {
  if (TryXMLToDateTime(s, dt)) return true;
  return TryStrToDateTime(s, dt);
}

// Puts one parameter value into the descriptor entry of one marker position, in the type
// the engine described for it (or one it converts from).
void BindValue(TFBStatement& s, isc_tr_handle& tr, const TFBColumn& col, const TDBValue& value, const std::string& name) {
  // The descriptor is pointed at elements of InData and InNulls, so those vectors must keep their
  // size from here until the statement has run; EnsurePrepared sizes them once.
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
    // A null still gets a buffer as large as the described type, the two length bytes of a VARCHAR
    // included, so that sqldata points at valid memory.
    data.assign(std::max<size_t>(static_cast<size_t>(col.Length) + 2, 8), '\0');
    v.sqldata = data.data();
    return;
  }
  ind = 0;
  switch (col.SqlType) {
    case SQL_BLOB: {
      const std::string* text = std::get_if<std::string>(&value);
      // A string is written from where it lies. Any other value goes as its text form, a temporary
      // that lives until WriteBlob has returned.
      const ISC_QUAD id = WriteBlob(*s.Attachment, tr, text ? std::string_view(*text) : DBValueToString(value));
      PutValue(data, v, SQL_BLOB, id);
      // PutValue cleared the subtype; the column's own is put back, so that the blob is declared
      // as the kind the column holds.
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
        // The amount is passed as a whole number with four decimals, so no floating point rounds
        // it: 125000 with scale -4 is 12.5.
        PutValue(data, v, SQL_INT64, static_cast<ISC_INT64>(c->Scaled), -4);
      } else if (integral && (std::holds_alternative<int64_t>(value) || std::holds_alternative<bool>(value))) {
        const int64_t i = DBValueToInt64(value);
        const int decimals = -col.Scale;
        // An integer for a column with decimals is scaled here: 12 for a NUMERIC(9,2) goes as 12 *
        // 100 = 1200 with scale -2. When the product would not fit 64 bits, or the column has no
        // decimals, the number goes unscaled and the engine converts it.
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
        // Text that neither conversion reads is passed on as it is, and the engine converts it or
        // reports it.
        if (!TryTextToDateTime(*text, dt)) {
          PutText(data, v, *text, name);
          break;
        }
      } else {
        dt = DBValueToDateTime(value);
      }
      ISC_DATE d;
      ISC_TIME t;
      // The value is split into day and time parts; a DATE column takes the first, a TIME column
      // the second, and the other part is dropped.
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
      // For text columns the subtype carries the character set. PutText set it to 0, so the
      // column's is put back and the bytes are read in the column's own set. A SQL_NULL marker has
      // no column to take one from.
      if (col.SqlType == SQL_TEXT || col.SqlType == SQL_VARYING) v.sqlsubtype = col.SubType;
      break;
    }
    default:
      throw Exception("The parameter \"" + name + "\" has a column type that cannot be bound");
  }
  // Set last, since filling data in the cases above may have moved its bytes.
  v.sqldata = data.data();
}

// Binds a streamed blob parameter to one marker position of a blob column: a new blob
// with the stream's content.
void BindBlobStream(TFBStatement& s, isc_tr_handle& tr, const TFBColumn& col, TStream& source) {
  XSQLVAR& v = s.In->sqlvar[col.Index];
  std::string& data = s.InData[static_cast<size_t>(col.Index)];
  short& ind = s.InNulls[static_cast<size_t>(col.Index)];
  v.sqlind = &ind;
  // The content is written before the marker is described, so a failing stream raises while the
  // entry still has its old value. A parameter used at two markers gets two blobs, each read from
  // the start of the stream.
  const ISC_QUAD id = WriteBlob(*s.Attachment, tr, source);
  ind = 0;
  PutValue(data, v, SQL_BLOB, id);
  v.sqlsubtype = col.SubType;
  v.sqldata = data.data();
}

// CHAR values come padded to the column's width: "ab   " gives "ab", and a value of blanks alone
// gives an empty string. Tabs and line ends stay.
std::string TrimBlanks(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace ibo_internal

// ---------------------------------------------------------------------------------------
// TIBORecordSet.

TIBORecordSet::TIBORecordSet(TIBOServiceConnection* aConnection, TObject* aProvider, const std::string& aSQL,
                             const std::string& aDatasourceName, bool aForUpdate)
    : TNativeDBRecordset(aConnection, aProvider, aSQL, aDatasourceName, aForUpdate) {
  InitHandle(aSQL, aDatasourceName, aForUpdate);
}

// Done here and not left to the base: in a base class destructor, a virtual call no longer reaches
// this class's DestroyHandle.
TIBORecordSet::~TIBORecordSet() { FinalizeHandle(); }

// Returns the statement as a plain pointer that the record set owns until DestroyHandle wraps it
// again. A statement kept from an earlier run comes back prepared, and EnsurePrepared then does
// nothing; the fields belong to the record set, so they are still to be made.
void* TIBORecordSet::CreateHandle(const std::string& aSQL, const std::string&, bool aForUpdate) {
  FColumnsMade = false;
  TFBAttachment& att = IBOConnection()->DBConnection->Attachment();
  if (std::unique_ptr<TFBStatement> kept = TakeIdleStatement(att, aSQL, aForUpdate)) return kept.release();
  if (aForUpdate) return IBOConnection()->DBConnection->CreateSQLCommand(aSQL).release();
  auto s = std::make_unique<TFBStatement>();
  s->SQL = aSQL;
  s->Attachment = &att;
  return s.release();
}

std::unique_ptr<TFBStatement> TDBConnection::CreateSQLCommand(const std::string& aSQL) {
  auto s = std::make_unique<TFBStatement>();
  s->SQL = aSQL;
  // Despite the name, the flag marks a statement that is run as a command: IsCursor is then false
  // and RecordCount gives the rows affected.
  s->ForUpdate = true;
  s->Attachment = FAttachment.get();
  return s;
}

void TIBORecordSet::DestroyHandle() {
  TFBStatement* s = GetProperty_Statement();
  if (!s) return;
  try {
    ReleaseCursor(true);
  } catch (...) {
    // A failed commit leaves the statement in doubt; the mark makes KeepOrDropStatement drop it
    // instead of keeping it for reuse.
    s->Failed = true;
  }
  // Cleared before the statement is given away, which may free it, so that the record set holds no
  // pointer to it.
  Handle = nullptr;
  KeepOrDropStatement(std::unique_ptr<TFBStatement>(s));
}

bool TIBORecordSet::IsCursor() const { return !GetProperty_Statement()->ForUpdate; }

bool TIBORecordSet::GetProperty_Active() { return GetProperty_Statement()->Active; }

std::string TIBORecordSet::GetProperty_SQL() { return GetProperty_Statement()->SQL; }

// The same text again changes nothing, and an open cursor stays open. A new text closes the cursor
// and drops the handle; the statement is prepared at the next Prepare or run. The failure mark
// goes too, as it belonged to the old text.
void TIBORecordSet::SetProperty_SQL(const std::string& Value) {
  TFBStatement* s = GetProperty_Statement();
  if (Value == s->SQL) return;
  Close();
  DropStatementHandle(*s);
  s->Failed = false;
  s->SQL = Value;
  FColumnsMade = false;
}

void TIBORecordSet::SetProperty_Transaction(TAnyDBTransaction* Value) {
  // Refused here because DoExecute finds the transaction by the same cast: another kind would look
  // like none, and the statement would run and commit outside the caller's transaction. Setting
  // nullptr is allowed.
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

// Takes "TABLE.FIELD" as well as a plain name. The part before the first dot is compared, whatever
// its case, with the table name the engine reported, not with an alias of the table in the query.
// A qualified name that matches nothing gives nullptr; there is no second search by the field
// alone.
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
  // A handle can be left from a prepare that failed; it is used again instead of allocating a
  // second one.
  if (!s.Stmt) {
    s.Stmt.Allocate(att);
    if (mon.Wants(mgStatement, sgAllocate)) mon.Output("Allocate statement");
  }
  if (mon.Wants(mgStatement, sgPrepare)) mon.Output("Prepare: " + s.SQL);
  // Prepared in the transaction of the record set when it runs, else in the connection's
  // read-only one.
  isc_tr_handle* tr = nullptr;
  if (auto* t = dynamic_cast<TIBOTransaction*>(fTransaction); t && t->InTransaction())
    tr = t->GetProperty_IBTransaction()->Tr.Handle();
  else
    tr = &ReadTransaction(att);
  // Room for 16 columns suits many statements in one call. The engine reports the true number in
  // sqld: with 20 columns it exceeds sqln, and the statement is described again into a descriptor
  // of 20.
  s.Out = NewXSQLDA(16);
  // The length is an unsigned short, so a text of 65536 bytes or more is passed with 0, which
  // tells the engine to read up to the ending zero.
  const unsigned short length = s.EngineSQL.size() < 65536 ? static_cast<unsigned short>(s.EngineSQL.size()) : 0;
  {
    TEngineCall call(&att);
    isc_dsql_prepare(status, tr, s.Stmt.Handle(), length, s.EngineSQL.c_str(), SQL_DIALECT_V6, s.Out.get());
  }
  Check(status, &att);
  if (s.Out->sqld > s.Out->sqln) {
    s.Out = NewXSQLDA(s.Out->sqld);
    isc_dsql_describe(status, s.Stmt.Handle(), SQL_DIALECT_V6, s.Out.get());
    Check(status, &att);
  }
  s.StmtType = QueryStatementType(*s.Stmt.Handle(), att);
  // Must follow the last describe, which fills the entries anew, and come before the first fetch,
  // which writes through the pointers set here.
  AllocateOutput(s);
  s.OutColumns.clear();
  for (int i = 0; i < s.Out->sqld; ++i) s.OutColumns.push_back(DescribeColumn(s.Out->sqlvar[i], i));

  // At least one entry, also for a statement without parameters, so that the descriptor is never
  // of size zero.
  s.In = NewXSQLDA(std::max<int>(1, static_cast<int>(s.MarkerNames.size())));
  isc_dsql_describe_bind(status, s.Stmt.Handle(), SQL_DIALECT_V6, s.In.get());
  Check(status, &att);
  if (s.In->sqld > s.In->sqln) {
    s.In = NewXSQLDA(s.In->sqld);
    isc_dsql_describe_bind(status, s.Stmt.Handle(), SQL_DIALECT_V6, s.In.get());
    Check(status, &att);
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
    // With the markers :A, :B, :a the third insert finds "a" already there: A gets the positions 0
    // and 2, B gets 1. The name is kept as first written. Its type is that of the first marker,
    // but DoExecute binds each position by its own entry in InColumns.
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
  // Set only when all steps above have succeeded; after an error on the way, the next call goes
  // through them again.
  s.Prepared = true;
  s.Generation = att.IdleStatements.Generation();
}

// Makes the fields and parameters from the prepared statement. Each is given the address of its
// entry in OutColumns or ParamColumns, so those vectors must not change while the columns are in
// use. Parameters are created in the order of ParamColumns, by which DoExecute matches them.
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

// Closes the cursor first, then ends the transaction it ran in. Only a transaction started for
// this statement alone is ended: the caller's and the connection's read-only one go on. Packed
// rows are not cleared here; ResetRows does that at the next run.
void TIBORecordSet::ReleaseCursor(bool Commit) {
  TFBStatement* s = GetProperty_Statement();
  if (!s) return;
  if (s->CursorOpen) s->Stmt.CloseCursor();
  s->CursorOpen = false;
  if (Commit)
    s->AutoTr.CommitOrRollback();
  else
    s->AutoTr.RollbackQuietly();
  s->Tr = nullptr;
  s->Active = false;
}

// Runs the statement, as a cursor or as a command. It prepares when needed, lets go of an earlier
// run, picks a transaction, binds the parameters, executes, and places the record set on its first
// row. An error while binding or executing closes the cursor and rolls back the statement's own
// transaction before it goes on to the caller.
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
  if (s.StmtType != isc_info_sql_stmt_select && s.StmtType != isc_info_sql_stmt_select_for_upd)
    EnsureRoomToWrite(att);
  // The transaction: the record set's own (started when needed), else for a cursor the
  // connection's read-only one, else one started for this statement alone.
  bool autoCommit = false;
  if (auto* t = dynamic_cast<TIBOTransaction*>(fTransaction)) {
    if (!t->InTransaction()) t->StartTransaction();
    s.Tr = t->GetProperty_IBTransaction()->Tr.Handle();
  } else if (AsCursor && (s.StmtType == isc_info_sql_stmt_select)) {
    s.Tr = &ReadTransaction(att);
  } else {
    const TIBOServiceConnector* c = IBOConnection()->IBOConnector();
    s.AutoTr.Start(att, TransactionBlock(tiCommitted, true, c ? c->EffectiveLockTimeout() : 0, false));
    s.Tr = s.AutoTr.Handle();
    // A command commits at once. For a cursor the transaction has to stay open while rows are
    // fetched, and ReleaseCursor ends it.
    autoCommit = !AsCursor;
  }
  try {
    static const TDBValue cNullValue;
    for (size_t k = 0; k < s.ParamColumns.size(); ++k) {
      const TFBColumn& pc = s.ParamColumns[k];
      // A parameter column without a matching parameter object is bound as null.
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
          // The stream is read into memory once; further markers of the same name find value
          // already pointing at the bytes.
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
    EnsureEngineLockRoom(att);
    // After the binding, because blobs written there may have used up the volume's space.
    WatchStoreVolume(att);
    if (select) {
      {
        TEngineCall call(&att);
        isc_dsql_execute(status, s.Tr, s.Stmt.Handle(), SQL_DIALECT_V6, in);
      }
      Check(status, &att);
      s.CursorOpen = true;
      s.Active = true;
      // A query run as a command is executed and closed again without fetching a row.
      if (!AsCursor) ReleaseCursor(true);
    } else {
      const XSQLDA* out = s.Out->sqld > 0 ? s.Out.get() : nullptr;
      {
        TEngineCall call(&att);
        isc_dsql_execute2(status, s.Tr, s.Stmt.Handle(), SQL_DIALECT_V6, in, out);
      }
      Check(status, &att);
      s.RowsAffected = QueryRowsAffected(*s.Stmt.Handle(), att);
      if (out) {
        // A singleton result (EXECUTE PROCEDURE, RETURNING): one row.
        PackRow(s);
        // There is no cursor to fetch from, so the one packed row is marked as the whole result.
        s.FetchedAll = true;
      }
      if (autoCommit) s.AutoTr.Commit();
      s.Active = AsCursor || out != nullptr;
      if (!AsCursor && !out) s.Tr = nullptr;
    }
  } catch (...) {
    // The mark stays until a new SQL text is set, so this statement will not be kept for reuse
    // when the record set goes.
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
  // The transaction is tested as well: one can be left open when the statement itself is not
  // active.
  if (!s->Active && !s->AutoTr) return;
  ReleaseCursor(true);
}

// For a command, the rows affected. For a cursor, the remaining rows are fetched and kept in
// memory to be counted, so on a large result this costs the whole of it.
int TIBORecordSet::RecordCount() {
  TFBStatement& s = *GetProperty_Statement();
  if (!IsCursor()) return static_cast<int>(s.RowsAffected);
  if (!s.Active) return 0;
  while (FetchRow(s)) {
  }
  // The fetches above overwrote the output buffers; the current row is put back so that the fields
  // still read it.
  if (s.Current >= 0) UnpackRow(s, s.Current);
  return static_cast<int>(s.RowStarts.size());
}

// Counts from 1; 0 means there is no current row, and -1 that the record set is no cursor.
int TIBORecordSet::RecordNo() {
  if (!IsCursor()) return -1;
  return GetProperty_Statement()->Current + 1;
}

// Goes back to the first kept row without running the query again.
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
  // Set although the last row is current, so Next does nothing from here; Prev clears it when it
  // moves.
  s.Eof = true;
}

// Moves to a row already kept, else fetches one. Past the last row Current stays and only Eof
// changes: with two rows, the second call from the first row leaves Current at 1 and sets Eof.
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

// Bof is set only by a step back from the first row: coming from row 2 to row 1 leaves it as it
// was.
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

// Steps one row at a time and stops when Current no longer changes. On row 3 of 5, MoveBy(10)
// returns 2 and leaves Eof set; MoveBy(-10) from there returns -4.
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

// True for a command, so that a loop running until Eof does not start on one.
bool TIBORecordSet::Eof() {
  if (!IsCursor()) return true;
  return GetProperty_Statement()->Eof;
}

bool TIBORecordSet::Bof() {
  if (!IsCursor()) return true;
  return GetProperty_Statement()->Bof;
}

// Raises in either case; the message tells a command, which has no row, from a cursor, whose rows
// cannot be changed in place.
void TIBORecordSet::EditingNotSupported() {
  if (!IsCursor()) throw Exception("A Firebird statement has no cursor and no row to edit: change rows with SQL statements");
  throw Exception("Firebird cursors are read-only: change rows with SQL statements");
}

void TIBORecordSet::Append() { EditingNotSupported(); }
void TIBORecordSet::Delete() { EditingNotSupported(); }
void TIBORecordSet::Edit() { EditingNotSupported(); }
void TIBORecordSet::Insert() { EditingNotSupported(); }
void TIBORecordSet::Cancel() { EditingNotSupported(); }
void TIBORecordSet::Post() { EditingNotSupported(); }

}  // namespace quarn
