// Reading one page of rows through the database layer, against the engine's own client
// interface doing the same work in the same run.
//
// Firebird: a fresh embedded database with a 100 000-row table; one page is 500 rows in the
// middle of the table, ordered by the key. Each iteration prepares the statement, binds the
// page bounds, opens it and reads every column of every row as text, as a request does.
// Two pages: the first, where reading dominates, and one in the middle, where the engine's
// walk over the index to the page dominates. For each, the layer's time is printed with the
// raw client's and their ratio.
//
// FIREBIRD must name a Firebird root whose configuration allows the embedded engine; by
// default the root the build makes (<build>/firebird-root) is used.
#include <benchmark/benchmark.h>
#include <ibase.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>

#include "base/CommonUtils.h"
#include "data/SystemConnectorsIBO.h"

namespace {

using namespace quarn;

constexpr int cRows = 100000;
constexpr int cPageSize = 500;
const char* const cPageSQL =
    "SELECT ID, NAME, AMOUNT, CREATED, NOTE FROM ITEMS ORDER BY ID ROWS :FROM_ROW TO :TO_ROW";
const char* const cRawPageSQL = "SELECT ID, NAME, AMOUNT, CREATED, NOTE FROM ITEMS ORDER BY ID ROWS ? TO ?";

struct TBenchDatabase {
  std::string Folder;
  std::string File;
  TIBOServiceConnector Connector;
  std::unique_ptr<TIBOServiceConnection> Conn;
};

TBenchDatabase* gDb = nullptr;

void Fail(const std::string& what) {
  std::cerr << "db_bench: " << what << "\n";
  std::exit(1);
}

std::string ExeDir() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
}

void SetUp() {
  if (!std::getenv("FIREBIRD")) {
    const std::string root = ExeDir() + "/../firebird-root";
    if (!std::filesystem::exists(root + "/firebird.conf")) Fail("no Firebird root at " + root + "; set FIREBIRD");
    setenv("FIREBIRD", std::filesystem::canonical(root).c_str(), 1);
  }
  gDb = new TBenchDatabase();
  gDb->Folder = CreateUniqueWorkFolder(std::filesystem::temp_directory_path().string(), "quarn-dbbench-", 10);
  gDb->File = gDb->Folder + "/bench.fdb";
  CreateFirebirdDatabase(gDb->File, "SYSDBA", "", 16384, "UTF8");
  gDb->Connector.DBLocation = gDb->Folder;
  gDb->Connector.DBName = "bench.fdb";
  gDb->Connector.DBUserID = "SYSDBA";
  gDb->Connector.DBCharSet = "UTF8";
  std::unique_ptr<TDatabaseServiceConnection> c = gDb->Connector.CreateConnection();
  gDb->Conn.reset(static_cast<TIBOServiceConnection*>(c.release()));
  gDb->Conn->SetConnected(true);
  gDb->Conn->ExecuteImmediate(
      "CREATE TABLE ITEMS (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(50), AMOUNT NUMERIC(18,4), "
      "CREATED TIMESTAMP, NOTE VARCHAR(200))");
  gDb->Conn->ExecuteImmediate(
      "EXECUTE BLOCK AS DECLARE I INTEGER = 1; BEGIN WHILE (I <= " + std::to_string(cRows) +
      ") DO BEGIN INSERT INTO ITEMS VALUES (:I, 'Item number ' || :I, :I * 1.2345, "
      "DATEADD(:I SECOND TO TIMESTAMP '2020-01-01 00:00:00'), 'A note of some length for row ' || :I); "
      "I = I + 1; END END");
}

void TearDown() {
  if (!gDb) return;
  gDb->Conn.reset();
  std::error_code ec;
  std::filesystem::remove_all(gDb->Folder, ec);
  delete gDb;
  gDb = nullptr;
}

// ---------------------------------------------------------------------------------------
// Through the layer.

void BM_FirebirdPage_Layer(benchmark::State& state) {
  const int cFirstRow = static_cast<int>(state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    auto rs = gDb->Conn->CreateDBRecordset(cPageSQL, "", nullptr, false);
    rs->Prepare();
    rs->ParamByName("FROM_ROW").SetAsInteger(cFirstRow);
    rs->ParamByName("TO_ROW").SetAsInteger(cFirstRow + cPageSize - 1);
    rs->Open();
    int rows = 0;
    const int n = rs->FieldCount();
    while (!rs->Eof()) {
      for (int i = 0; i < n; ++i) bytes += rs->Fields(i)->AsString().size();
      ++rows;
      rs->Next();
    }
    rs->Close();
    if (rows != cPageSize) Fail("the layer read " + std::to_string(rows) + " rows");
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * cPageSize);
}

// ---------------------------------------------------------------------------------------
// Through the raw client interface, with the same conversions to text.

struct TRaw {
  isc_db_handle Db = 0;
  isc_tr_handle Tr = 0;
};

void Check(const ISC_STATUS* status) {
  if (status[0] == 1 && status[1]) {
    char buf[512];
    const ISC_STATUS* v = status;
    fb_interpret(buf, sizeof buf, &v);
    Fail(buf);
  }
}

std::string RawText(const XSQLVAR& v) {
  if ((v.sqltype & 1) && *v.sqlind == -1) return {};
  switch (v.sqltype & ~1) {
    case SQL_VARYING: {
      uint16_t len;
      std::memcpy(&len, v.sqldata, 2);
      return std::string(v.sqldata + 2, len);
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
      std::string frac = std::to_string(std::llabs(x % scale));
      frac.insert(0, static_cast<size_t>(-v.sqlscale) - frac.size(), '0');
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      std::string s = (x < 0 ? "-" : "") + std::to_string(std::llabs(x / scale));
      return frac.empty() ? s : s + "." + frac;
    }
    case SQL_TIMESTAMP: {
      ISC_TIMESTAMP ts;
      std::memcpy(&ts, v.sqldata, sizeof ts);
      return DateTimeToStr(static_cast<double>(ts.timestamp_date - 15018) + ts.timestamp_time / 864000000.0);
    }
    default: return {};
  }
}

void BM_FirebirdPage_RawClient(benchmark::State& state) {
  const int cFirstRow = static_cast<int>(state.range(0));
  TRaw raw;
  ISC_STATUS_ARRAY status;
  std::string dpb;
  dpb += static_cast<char>(isc_dpb_version1);
  dpb += static_cast<char>(isc_dpb_user_name);
  dpb += static_cast<char>(6);
  dpb += "SYSDBA";
  dpb += static_cast<char>(isc_dpb_lc_ctype);
  dpb += static_cast<char>(4);
  dpb += "UTF8";
  isc_attach_database(status, 0, gDb->File.c_str(), &raw.Db, static_cast<short>(dpb.size()), dpb.data());
  Check(status);
  const char tpb[] = {isc_tpb_version3, isc_tpb_read, isc_tpb_read_committed, isc_tpb_rec_version, isc_tpb_nowait};
  isc_start_transaction(status, &raw.Tr, 1, &raw.Db, static_cast<int>(sizeof tpb), tpb);
  Check(status);
  size_t bytes = 0;
  for (auto _ : state) {
    isc_stmt_handle stmt = 0;
    isc_dsql_allocate_statement(status, &raw.Db, &stmt);
    Check(status);
    std::unique_ptr<XSQLDA, decltype(&std::free)> out(static_cast<XSQLDA*>(std::calloc(1, XSQLDA_LENGTH(5))), &std::free);
    out->version = SQLDA_VERSION1;
    out->sqln = 5;
    isc_dsql_prepare(status, &raw.Tr, &stmt, 0, cRawPageSQL, SQL_DIALECT_V6, out.get());
    Check(status);
    std::vector<char> buffer;
    std::vector<short> nulls(static_cast<size_t>(out->sqld));
    size_t total = 0;
    for (int i = 0; i < out->sqld; ++i) total += (static_cast<size_t>(out->sqlvar[i].sqllen) + 2 + 7) & ~size_t{7};
    buffer.resize(total);
    size_t offset = 0;
    for (int i = 0; i < out->sqld; ++i) {
      XSQLVAR& v = out->sqlvar[i];
      v.sqldata = buffer.data() + offset;
      v.sqlind = &nulls[static_cast<size_t>(i)];
      v.sqltype |= 1;
      offset += (static_cast<size_t>(v.sqllen) + 2 + 7) & ~size_t{7};
    }
    std::unique_ptr<XSQLDA, decltype(&std::free)> in(static_cast<XSQLDA*>(std::calloc(1, XSQLDA_LENGTH(2))), &std::free);
    in->version = SQLDA_VERSION1;
    in->sqln = 2;
    isc_dsql_describe_bind(status, &stmt, SQL_DIALECT_V6, in.get());
    Check(status);
    int32_t bounds[2] = {cFirstRow, cFirstRow + cPageSize - 1};
    short inNulls[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
      in->sqlvar[i].sqltype = SQL_LONG | 1;
      in->sqlvar[i].sqllen = 4;
      in->sqlvar[i].sqlscale = 0;
      in->sqlvar[i].sqldata = reinterpret_cast<char*>(&bounds[i]);
      in->sqlvar[i].sqlind = &inNulls[i];
    }
    isc_dsql_execute(status, &raw.Tr, &stmt, SQL_DIALECT_V6, in.get());
    Check(status);
    int rows = 0;
    while (isc_dsql_fetch(status, &stmt, SQL_DIALECT_V6, out.get()) == 0) {
      for (int i = 0; i < out->sqld; ++i) bytes += RawText(out->sqlvar[i]).size();
      ++rows;
    }
    isc_dsql_free_statement(status, &stmt, DSQL_drop);
    if (rows != cPageSize) Fail("the raw client read " + std::to_string(rows) + " rows");
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * cPageSize);
  isc_commit_transaction(status, &raw.Tr);
  isc_detach_database(status, &raw.Db);
}

BENCHMARK(BM_FirebirdPage_Layer)->Arg(1)->Arg(50001)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_FirebirdPage_RawClient)->Arg(1)->Arg(50001)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// Keeps the time per iteration of every run, to print the ratio at the end.
class TRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration) Times[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  std::map<std::string, double> Times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SetUp();
  TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Pairs of runs: "BM_FirebirdPage_Layer/<first row>/..." and the same for the raw client.
  for (const auto& [name, layerTime] : reporter.Times) {
    const size_t at = name.find("_Layer/");
    if (at == std::string::npos) continue;
    std::string rawName = name;
    rawName.replace(at, 7, "_RawClient/");
    const auto raw = reporter.Times.find(rawName);
    if (raw == reporter.Times.end() || raw->second <= 0) continue;
    const std::string args = name.substr(at + 7);
    std::cout << "Firebird page of " << cPageSize << " rows from row " << args.substr(0, args.find('/'))
              << ": layer " << layerTime << " us, raw client " << raw->second << " us, ratio "
              << layerTime / raw->second << " (target <= 1.3)\n";
  }
  TearDown();
  benchmark::Shutdown();
  return 0;
}
