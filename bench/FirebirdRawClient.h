// The Firebird client interface used directly, as the reference the database benchmarks
// set our layer beside: an attachment with one read-committed read-only transaction, and a
// statement that is prepared, bound, run and fetched with every column read as text.
#pragma once

#include <ibase.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/CommonUtils.h"
#include "base/SystemGlobalization.h"

namespace quarn::bench {

// Raises with the client's text when the status vector holds an error.
inline void CheckStatus(const ISC_STATUS* status) {
  if (status[0] == 1 && status[1]) {
    char buf[512];
    const ISC_STATUS* v = status;
    fb_interpret(buf, sizeof buf, &v);
    throw std::runtime_error(buf);
  }
}

// A column of the fetched row as text, as our layer gives it.
inline std::string RawText(const XSQLVAR& v) {
  if ((v.sqltype & 1) && *v.sqlind == -1) return {};
  switch (v.sqltype & ~1) {
    case SQL_VARYING: {
      uint16_t len;
      std::memcpy(&len, v.sqldata, 2);
      return std::string(v.sqldata + 2, len);
    }
    case SQL_TEXT:
      return std::string(v.sqldata, static_cast<size_t>(v.sqllen));
    case SQL_SHORT: {
      int16_t x;
      std::memcpy(&x, v.sqldata, 2);
      return IntToStr(x);
    }
    case SQL_LONG: {
      int32_t x;
      std::memcpy(&x, v.sqldata, 4);
      return IntToStr(x);
    }
    case SQL_INT64: {
      int64_t x;
      std::memcpy(&x, v.sqldata, 8);
      if (v.sqlscale == 0) return IntToStr(x);
      const int64_t scale = static_cast<int64_t>(std::pow(10, -v.sqlscale));
      std::string frac = ZeroPadded(static_cast<unsigned long long>(std::llabs(x % scale)), -v.sqlscale);
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      std::string s = (x < 0 ? "-" : "") + std::to_string(std::llabs(x / scale));
      return frac.empty() ? s : s + "." + frac;
    }
    case SQL_TIMESTAMP: {
      ISC_TIMESTAMP ts;
      std::memcpy(&ts, v.sqldata, sizeof ts);
      return DateTimeToStr(static_cast<double>(ts.timestamp_date - 15018) + ts.timestamp_time / 864000000.0);
    }
    default:
      return {};
  }
}

using TSQLDA = std::unique_ptr<XSQLDA, decltype(&std::free)>;

inline TSQLDA NewSQLDA(int columns) {
  TSQLDA da(static_cast<XSQLDA*>(std::calloc(1, XSQLDA_LENGTH(columns))), &std::free);
  da->version = SQLDA_VERSION1;
  da->sqln = static_cast<short>(columns);
  return da;
}

// An attachment as SYSDBA in UTF8 with one read-committed read-only transaction.
class TRawAttachment {
 public:
  explicit TRawAttachment(const std::string& file) {
    ISC_STATUS_ARRAY status;
    std::string dpb;
    dpb += static_cast<char>(isc_dpb_version1);
    dpb += static_cast<char>(isc_dpb_user_name);
    dpb += static_cast<char>(6);
    dpb += "SYSDBA";
    dpb += static_cast<char>(isc_dpb_lc_ctype);
    dpb += static_cast<char>(4);
    dpb += "UTF8";
    isc_attach_database(status, 0, file.c_str(), &Db, static_cast<short>(dpb.size()), dpb.data());
    CheckStatus(status);
    const char tpb[] = {isc_tpb_version3, isc_tpb_read, isc_tpb_read_committed, isc_tpb_rec_version, isc_tpb_nowait};
    isc_start_transaction(status, &Tr, 1, &Db, static_cast<int>(sizeof tpb), tpb);
    CheckStatus(status);
  }
  ~TRawAttachment() {
    ISC_STATUS_ARRAY status;
    if (Tr) isc_commit_transaction(status, &Tr);
    if (Db) isc_detach_database(status, &Db);
  }
  TRawAttachment(const TRawAttachment&) = delete;
  TRawAttachment& operator=(const TRawAttachment&) = delete;

  isc_db_handle Db = 0;
  isc_tr_handle Tr = 0;
};

// One statement prepared with buffers for every output column; dropped at the end.
class TRawStatement {
 public:
  TRawStatement(TRawAttachment& AAttachment, const std::string& ASQL, int AMaxColumns)
      : FAttachment(AAttachment), FOut(NewSQLDA(AMaxColumns)) {
    ISC_STATUS_ARRAY status;
    isc_dsql_allocate_statement(status, &FAttachment.Db, &FStmt);
    CheckStatus(status);
    isc_dsql_prepare(status, &FAttachment.Tr, &FStmt, 0, ASQL.c_str(), SQL_DIALECT_V6, FOut.get());
    CheckStatus(status);
    if (FOut->sqld > FOut->sqln) throw std::runtime_error("more columns than expected");
    FNulls.resize(static_cast<size_t>(FOut->sqld));
    auto slot = [](const XSQLVAR& v) { return (static_cast<size_t>(v.sqllen) + 2 + 7) & ~size_t{7}; };
    size_t total = 0;
    for (int i = 0; i < FOut->sqld; ++i) total += slot(FOut->sqlvar[i]);
    FBuffer.resize(total);
    size_t at = 0;
    for (int i = 0; i < FOut->sqld; ++i) {
      XSQLVAR& v = FOut->sqlvar[i];
      v.sqldata = FBuffer.data() + at;
      v.sqlind = &FNulls[static_cast<size_t>(i)];
      v.sqltype |= 1;
      at += slot(v);
    }
  }
  ~TRawStatement() {
    ISC_STATUS_ARRAY status;
    isc_dsql_free_statement(status, &FStmt, DSQL_drop);
  }
  TRawStatement(const TRawStatement&) = delete;
  TRawStatement& operator=(const TRawStatement&) = delete;

  // The statement's parameters as the server describes them; the caller points each at
  // its value before Execute.
  TSQLDA DescribeInput(int AParams) {
    TSQLDA in = NewSQLDA(AParams);
    ISC_STATUS_ARRAY status;
    isc_dsql_describe_bind(status, &FStmt, SQL_DIALECT_V6, in.get());
    CheckStatus(status);
    return in;
  }
  void Execute(XSQLDA* AInput) {
    ISC_STATUS_ARRAY status;
    isc_dsql_execute(status, &FAttachment.Tr, &FStmt, SQL_DIALECT_V6, AInput);
    CheckStatus(status);
  }
  // Closes the cursor of the latest run, so that the statement may run again.
  void Close() {
    ISC_STATUS_ARRAY status;
    isc_dsql_free_statement(status, &FStmt, DSQL_close);
    CheckStatus(status);
  }
  // False after the last row.
  bool Fetch() {
    ISC_STATUS_ARRAY status;
    return isc_dsql_fetch(status, &FStmt, SQL_DIALECT_V6, FOut.get()) == 0;
  }
  // Runs the statement and reads every row, every column as text; answers the number of
  // rows and adds the length of the texts to ABytes.
  int ExecuteAndReadAll(XSQLDA* AInput, size_t& ABytes) {
    Execute(AInput);
    int rows = 0;
    for (; Fetch(); ++rows) ABytes += RowTextBytes();
    return rows;
  }
  // Reads every column of the fetched row as text; answers the text of the one named.
  std::string RowText(std::string_view AColumn) const {
    std::string wanted;
    for (int i = 0; i < FOut->sqld; ++i) {
      std::string text = RawText(FOut->sqlvar[i]);
      if (std::string_view(FOut->sqlvar[i].sqlname, static_cast<size_t>(FOut->sqlvar[i].sqlname_length)) == AColumn)
        wanted = std::move(text);
    }
    return wanted;
  }
  // The number of columns, and the text of column AIndex (from 0) of the fetched row.
  int ColumnCount() const { return FOut->sqld; }
  std::string ColumnText(int AIndex) const { return RawText(FOut->sqlvar[AIndex]); }
  // Reads every column of the fetched row as text; answers their length together.
  size_t RowTextBytes() const {
    size_t bytes = 0;
    for (int i = 0; i < FOut->sqld; ++i) bytes += RawText(FOut->sqlvar[i]).size();
    return bytes;
  }

 private:
  TRawAttachment& FAttachment;
  isc_stmt_handle FStmt = 0;
  TSQLDA FOut;
  std::vector<char> FBuffer;
  std::vector<short> FNulls;
};

}  // namespace quarn::bench
