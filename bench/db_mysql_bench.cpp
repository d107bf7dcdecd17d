// Reading one page of rows from MySQL through the database layer, against MariaDB's own
// client interface doing the same work in the same run.
//
// A private MariaDB server (tests/mariadb/) with a 100 000-row table; one page is 500
// rows in the middle of the table, ordered by the key. Each iteration makes a record set,
// binds the page bounds, opens it and reads every column of every row as text, as a
// request does; the reference prepares the same statement with the client library,
// binds the same values, stores the result and reads every column as text. The ratio of
// the two times is printed at the end (the target is at most 1.3), taken from rounds that time
// the two one right after the other (see PairedRatio).
#include <benchmark/benchmark.h>
#include <mysql.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <vector>

#include "bench/BenchSupport.h"
#include "data/pvx_ZeosConnector.h"
#include "tests/mariadb/MariaDBTestServer.h"

namespace {

using namespace quarn;

const int cRows = bench::Sized(100000, 2000);
constexpr int cPageSize = 500;
const int cFirstRow = cRows / 2;
const char* const cPageSQL =
    "SELECT ID, NAME, AMOUNT, CREATED, NOTE FROM ITEMS WHERE ID > :FIRST_ID ORDER BY ID LIMIT :PAGE_SIZE";
const char* const cRawPageSQL = "SELECT ID, NAME, AMOUNT, CREATED, NOTE FROM ITEMS WHERE ID > ? ORDER BY ID LIMIT ?";

struct TBench {
  std::string Database;
  TZeosMySQLServiceConnector Connector;
  std::unique_ptr<TDatabaseServiceConnection> Conn;
  MYSQL* Raw = nullptr;
};

TBench* gBench = nullptr;

void Fail(const std::string& What) {
  std::cerr << "db_mysql_bench: " << What << "\n";
  std::exit(1);
}

void SetUp() {
  TMariaDBTestServer& server = TMariaDBTestServer::Shared();
  if (!server.Start()) Fail("the private MariaDB server did not start: " + server.StartError());
  gBench = new TBench();
  gBench->Database = server.CreateDatabase("quarn_bench");
  TZeosMySQLServiceConnector& c = gBench->Connector;
  c.DBLocation = server.Location();
  c.DBUserID = server.User();
  c.DBPassword = server.Password();
  c.DBName = gBench->Database;
  gBench->Conn = c.CreateConnection();
  TZConnection& z = *static_cast<TZeosServiceConnection*>(gBench->Conn.get())->Connection;
  z.ExecuteDirect(
      "CREATE TABLE ITEMS (ID INT NOT NULL PRIMARY KEY, NAME VARCHAR(50), AMOUNT DECIMAL(18,4), "
      "CREATED DATETIME, NOTE VARCHAR(200)) ENGINE=InnoDB");
  z.ExecuteDirect("SET SESSION max_recursive_iterations = 200000");
  z.ExecuteDirect(
      "INSERT INTO ITEMS WITH RECURSIVE seq(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM seq WHERE n < " +
      std::to_string(cRows) +
      ") SELECT n, CONCAT('Item number ', n), n * 1.2345, TIMESTAMPADD(SECOND, n, '2020-01-01 00:00:00'), "
      "CONCAT('A note of some length for row ', n) FROM seq");

  gBench->Raw = mysql_init(nullptr);
  mysql_options(gBench->Raw, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(gBench->Raw, server.Host().c_str(), server.User().c_str(), server.Password().c_str(),
                          gBench->Database.c_str(), static_cast<unsigned>(server.Port()), nullptr, 0))
    Fail(mysql_error(gBench->Raw));
}

void TearDown() {
  if (!gBench) return;
  mysql_close(gBench->Raw);
  gBench->Conn.reset();
  TMariaDBTestServer::Shared().DropDatabase(gBench->Database);
  delete gBench;
  gBench = nullptr;
  TMariaDBTestServer::Shared().Stop();
}

void Record(benchmark::State& state) { state.SetItemsProcessed(state.iterations() * cPageSize); }

// One page through the layer; adds the bytes of the texts read to ABytes.
void LayerPage(size_t& ABytes) {
  {
    std::unique_ptr<TAnyDBRecordset> rs = gBench->Conn->CreateDBRecordset(cPageSQL, "", nullptr, false);
    rs->Prepare();
    rs->ParamByName("FIRST_ID").SetAsInteger(cFirstRow);
    rs->ParamByName("PAGE_SIZE").SetAsInteger(cPageSize);
    rs->Open();
    int rows = 0;
    const int n = rs->FieldCount();
    for (; !rs->Eof(); rs->Next()) {
      for (int i = 0; i < n; ++i) ABytes += rs->Fields(i)->AsString().size();
      ++rows;
    }
    if (rows != cPageSize) Fail("the layer read " + std::to_string(rows) + " rows");
    rs->Close();
  }
}

// The same page through MariaDB's client interface.
void RawClientPage(size_t& ABytes) {
  size_t& bytes = ABytes;
  {
    MYSQL_STMT* st = mysql_stmt_init(gBench->Raw);
    if (mysql_stmt_prepare(st, cRawPageSQL, std::strlen(cRawPageSQL)) != 0) Fail(mysql_stmt_error(st));
    long long first = cFirstRow, size = cPageSize;
    MYSQL_BIND params[2] = {};
    params[0].buffer_type = MYSQL_TYPE_LONGLONG;
    params[0].buffer = &first;
    params[1].buffer_type = MYSQL_TYPE_LONGLONG;
    params[1].buffer = &size;
    mysql_stmt_bind_param(st, params);
    if (mysql_stmt_execute(st) != 0) Fail(mysql_stmt_error(st));
    // The same column handling as the layer: integers, decimal text, date-time, texts.
    long long id = 0;
    char name[256], amount[80], note[256];
    MYSQL_TIME created{};
    unsigned long lengths[5] = {};
    my_bool nulls[5] = {};
    MYSQL_BIND out[5] = {};
    out[0].buffer_type = MYSQL_TYPE_LONGLONG;
    out[0].buffer = &id;
    out[1].buffer_type = MYSQL_TYPE_STRING;
    out[1].buffer = name;
    out[1].buffer_length = sizeof name;
    out[2].buffer_type = MYSQL_TYPE_STRING;
    out[2].buffer = amount;
    out[2].buffer_length = sizeof amount;
    out[3].buffer_type = MYSQL_TYPE_DATETIME;
    out[3].buffer = &created;
    out[4].buffer_type = MYSQL_TYPE_STRING;
    out[4].buffer = note;
    out[4].buffer_length = sizeof note;
    for (int i = 0; i < 5; ++i) {
      out[i].length = &lengths[i];
      out[i].is_null = &nulls[i];
    }
    mysql_stmt_bind_result(st, out);
    mysql_stmt_store_result(st);
    int rows = 0;
    while (mysql_stmt_fetch(st) == 0) {
      bytes += std::to_string(id).size();
      bytes += std::string(name, lengths[1]).size();
      bytes += std::string(amount, lengths[2]).size();
      TDateTime dt = EncodeDateTime(static_cast<int>(created.year), static_cast<int>(created.month),
                                    static_cast<int>(created.day), static_cast<int>(created.hour),
                                    static_cast<int>(created.minute), static_cast<int>(created.second), 0);
      bytes += DateTimeToStr(dt).size();
      bytes += std::string(note, lengths[4]).size();
      ++rows;
    }
    mysql_stmt_close(st);
    if (rows != cPageSize) Fail("the client read " + std::to_string(rows) + " rows");
  }
}

void BM_LayerPage(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) LayerPage(bytes);
  benchmark::DoNotOptimize(bytes);
  Record(state);
}

void BM_RawClientPage(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) RawClientPage(bytes);
  benchmark::DoNotOptimize(bytes);
  Record(state);
}

// The ratio of the two in paired rounds: each round times a block of pages through the
// layer and a block through the client, one right after the other (which goes first
// alternates), and takes the ratio of the two; the ratio printed is the median of the
// rounds. A change of the machine's load falls on both halves of a round, where the two
// benchmarks above, run one after the other for seconds each, can each meet another load.
struct TPairedRatio {
  double Median = 0, Low = 0, High = 0, LayerMicroseconds = 0, ClientMicroseconds = 0;
  int Rounds = 0;
};

TPairedRatio PairedRatio() {
  const int rounds = bench::Sized(21, 3), pages = bench::Sized(40, 2);
  size_t bytes = 0;
  const auto block = [&](void (*APage)(size_t&)) {
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < pages; ++i) APage(bytes);
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count() / pages;
  };
  block(LayerPage);
  block(RawClientPage);
  std::vector<double> ratios, layers, clients;
  for (int round = 0; round < rounds; ++round) {
    double layer, client;
    if (round % 2 == 0) {
      layer = block(LayerPage);
      client = block(RawClientPage);
    } else {
      client = block(RawClientPage);
      layer = block(LayerPage);
    }
    ratios.push_back(layer / client);
    layers.push_back(layer);
    clients.push_back(client);
  }
  benchmark::DoNotOptimize(bytes);
  const auto median = [](std::vector<double> AValues) {
    std::sort(AValues.begin(), AValues.end());
    return AValues[AValues.size() / 2];
  };
  TPairedRatio r;
  r.Rounds = rounds;
  r.Median = median(ratios);
  r.Low = *std::min_element(ratios.begin(), ratios.end());
  r.High = *std::max_element(ratios.begin(), ratios.end());
  r.LayerMicroseconds = median(layers);
  r.ClientMicroseconds = median(clients);
  return r;
}

BENCHMARK(BM_LayerPage)->Unit(benchmark::kMicrosecond)->MinTime(bench::MinSeconds(2.0));
BENCHMARK(BM_RawClientPage)->Unit(benchmark::kMicrosecond)->MinTime(bench::MinSeconds(2.0));

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  try {
    SetUp();
  } catch (const std::exception& e) {
    Fail(e.what());  // exits through the static destructors, which stop the server
  }
  bench::TRunTimes times;
  benchmark::RunSpecifiedBenchmarks(&times);
  const double layer = times.Find("BM_LayerPage"), raw = times.Find("BM_RawClientPage");
  if (layer > 0 && raw > 0)
    std::cout << "separate runs: layer " << layer << " us, MariaDB client " << raw << " us\n";
  const TPairedRatio paired = PairedRatio();
  std::cout << "one 500-row page, median of " << paired.Rounds << " paired rounds: layer "
            << paired.LayerMicroseconds << " us, MariaDB client " << paired.ClientMicroseconds << " us, rounds "
            << paired.Low << "-" << paired.High << "\n";
  quarn::bench::HoldRatio("MySQL page layer / MariaDB client, paired median", paired.Median, 1.3);
  TearDown();
  return quarn::bench::RatioExitCode();
}
