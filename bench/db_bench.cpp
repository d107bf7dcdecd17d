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
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>

#include "base/CommonUtils.h"
#include "bench/BenchSupport.h"
#include "bench/FirebirdRawClient.h"
#include "data/SystemConnectorsIBO.h"

namespace {

using namespace quarn;

const int cRows = bench::Sized(100000, 2000);
// The first row of the page in the middle.
const int cMiddleRow = cRows / 2 + 1;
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

void BM_FirebirdPage_RawClient(benchmark::State& state) {
  const int cFirstRow = static_cast<int>(state.range(0));
  size_t bytes = 0;
  try {
    bench::TRawAttachment raw(gDb->File);
    for (auto _ : state) {
      bench::TRawStatement statement(raw, cRawPageSQL, 5);
      bench::TSQLDA in = statement.DescribeInput(2);
      int32_t bounds[2] = {cFirstRow, cFirstRow + cPageSize - 1};
      short inNulls[2] = {0, 0};
      for (int i = 0; i < 2; ++i) {
        in->sqlvar[i].sqltype = SQL_LONG | 1;
        in->sqlvar[i].sqllen = 4;
        in->sqlvar[i].sqlscale = 0;
        in->sqlvar[i].sqldata = reinterpret_cast<char*>(&bounds[i]);
        in->sqlvar[i].sqlind = &inNulls[i];
      }
      const int rows = statement.ExecuteAndReadAll(in.get(), bytes);
      if (rows != cPageSize) Fail("the raw client read " + std::to_string(rows) + " rows");
    }
  } catch (const std::exception& e) {
    Fail(e.what());
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * cPageSize);
}

BENCHMARK(BM_FirebirdPage_Layer)->Arg(1)->Arg(cMiddleRow)->Unit(benchmark::kMicrosecond)->MinTime(bench::MinSeconds(1.0));
BENCHMARK(BM_FirebirdPage_RawClient)->Arg(1)->Arg(cMiddleRow)->Unit(benchmark::kMicrosecond)->MinTime(bench::MinSeconds(1.0));

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SetUp();
  bench::TRunTimes times;
  benchmark::RunSpecifiedBenchmarks(&times);
  for (const std::string& firstRow : {std::string("1"), std::to_string(cMiddleRow)}) {
    const double layer = times.Find("BM_FirebirdPage_Layer/" + firstRow);
    const double raw = times.Find("BM_FirebirdPage_RawClient/" + firstRow);
    if (layer > 0 && raw > 0)
      std::cout << "Firebird page of " << cPageSize << " rows from row " << firstRow << ": layer " << layer
                << " us, raw client " << raw << " us\n";
    quarn::bench::HoldRatio("Firebird page layer / raw client, from row " + firstRow,
                            quarn::bench::RatioOf(layer, raw), 1.3);
  }
  TearDown();
  benchmark::Shutdown();
  return quarn::bench::RatioExitCode();
}
