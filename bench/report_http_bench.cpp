// The report of 1000 orders end to end against what its rows cost at the least, in one run:
//
//   report   "OrderList" of the test catalog (tests/shop: a region group with its sum) as PDF
//            over HTTP, through the stand-alone launcher, a real Apache and mod_quarn on
//            loopback (the catalog report copied, its record sets read in one snapshot, three
//            layout passes, the PDF written into the answer)
//   raw      the same rows read with the bare Firebird client on the same database after the
//            server has stopped: the detail statement and the group statement, every column
//            as text
//
// Prints the median of each and their ratio; the target is at most 20.
//
// Then "PictureBombs" of the same catalog (six pictures of 7000 x 7000 pixels from 35 bytes
// each, the screen of a GIF around one pixel) and "Notes" (text only) through the same
// route: the time of each answer, the CPU seconds the web server's processes spent on it and
// the rise of the worker's peak resident set (figures to compare a change of the picture
// path with; the bomb picture's own target is report_bench's).
//
//     cmake --build build --target report_http_bench quarn-server Quarn mod_quarn quarn_root
//         quarn_shop_package
//     build/bench/report_http_bench [rounds]
//
// The build folder is found from this program's own path (build/bench/...).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/FirebirdRawClient.h"

#include "bench/BenchLaunchedServer.h"
#include "tests/support/ShopCatalog.h"

namespace {

using namespace quarn;
namespace fs = std::filesystem;
using test_support::THttpAnswer;
using test_support::TLaunchedServer;
using Clock = std::chrono::steady_clock;

constexpr int cOrders = 1000;
const char* const cDetailSQL = "SELECT * FROM ORDERS ORDER BY REGION DESC, ID";
const char* const cGroupSQL =
    "SELECT SUM(TOTAL), COUNT(ID), REGION FROM ORDERS GROUP BY REGION ORDER BY REGION DESC";

struct EBenchFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
[[noreturn]] void Fail(const std::string& AWhat) { throw EBenchFailure(AWhat); }

double Seconds(Clock::time_point AFrom) { return std::chrono::duration<double>(Clock::now() - AFrom).count(); }
double Median(std::vector<double> AValues) {
  std::sort(AValues.begin(), AValues.end());
  return AValues[AValues.size() / 2];
}

// CPU seconds (user and system) the processes under the launcher have spent.
double CpuSecondsUnder(pid_t ALauncher) {
  double ticks = 0;
  for (pid_t p : test_support::Descendants(ALauncher)) {
    const std::string stat = test_support::ProcFile("/proc/" + std::to_string(p) + "/stat");
    const size_t close = stat.rfind(')');
    unsigned long user = 0, system = 0;
    if (close != std::string::npos &&
        std::sscanf(stat.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user, &system) == 2)
      ticks += static_cast<double>(user + system);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long StatusKiBOf(pid_t APid, const char* AField) {
  const std::string status = test_support::ProcFile("/proc/" + std::to_string(APid) + "/status");
  const size_t at = status.find(AField);
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + std::strlen(AField));
}

struct TRouteCost {
  double Seconds = 0, CpuSeconds = 0, PeakMiB = -1;
};

// One answer of ATarget (a PDF) and what it cost the web server.
TRouteCost CostThroughRoute(TLaunchedServer& AServer, const std::string& ATarget) {
  TRouteCost cost;
  const pid_t worker = test_support::ApacheChild(AServer.Launcher);
  const long before = worker > 0 ? StatusKiBOf(worker, "VmRSS:") : -1;
  bool reset = false;
  if (FILE* f = worker > 0 ? std::fopen(("/proc/" + std::to_string(worker) + "/clear_refs").c_str(), "w") : nullptr) {
    reset = std::fputs("5", f) >= 0;
    reset = std::fclose(f) == 0 && reset;
  }
  const double cpu = CpuSecondsUnder(AServer.Launcher);
  const auto started = Clock::now();
  const THttpAnswer a = AServer.Get(ATarget);
  cost.Seconds = Seconds(started);
  cost.CpuSeconds = CpuSecondsUnder(AServer.Launcher) - cpu;
  if (a.Status != 200 || a.Body.compare(0, 5, "%PDF-") != 0) Fail(ATarget + " answered " + a.Head);
  const long peak = worker > 0 ? StatusKiBOf(worker, "VmHWM:") : -1;
  if (reset && before >= 0 && peak >= 0) cost.PeakMiB = static_cast<double>(peak - before) / 1024.0;
  return cost;
}

void Run(int ARounds) {
  const std::string package = bench::BuildPath("tests/shop/Quarn.Pxr");
  if (!fs::exists(QUARN_SERVER_PROGRAM)) Fail("the launcher is not built");
  if (!fs::exists(package)) Fail("the test catalog is not packed (target quarn_shop_package)");
  if (::access(test_support::cFirebirdIsql, X_OK) != 0) Fail("no " + std::string(test_support::cFirebirdIsql));

  TLaunchedServer server;
  fs::copy_file(package, server.Root + "/Quarn.Pxr", fs::copy_options::overwrite_existing);
  ::chmod((server.Root + "/Quarn.Pxr").c_str(), 0644);
  if (!server.Start()) Fail("the server did not start:\n" + server.Diagnostics());
  server.Stop();
  // The database where the shop catalog's default connector opens it.
  if (std::string failed = test_support::MakeShopDatabase(server, cOrders); !failed.empty()) Fail(failed);
  const std::string database = test_support::ShopDatabaseFile(server);
  if (!server.Start()) Fail("the server did not start again:\n" + server.Diagnostics());

  std::vector<double> calls;
  size_t pdfBytes = 0;
  for (int round = 0; round <= ARounds; ++round) {
    const auto started = Clock::now();
    const THttpAnswer a = server.Get("/quarn/OrderList?cls=rep");
    const double took = Seconds(started);
    if (a.Status != 200 || a.Body.compare(0, 5, "%PDF-") != 0)
      Fail("the report answered " + a.Head + "\n" + a.Body.substr(0, 300));
    pdfBytes = a.Body.size();
    if (round > 0) calls.push_back(took);  // the first warms the server up
  }
  for (const char* report : {"Notes", "PictureBombs"}) {
    const TRouteCost cost = CostThroughRoute(server, std::string("/quarn/") + report + "?cls=rep");
    std::printf("report %s through Apache: %.2f s, %.2f CPU s, peak +%.1f MiB\n", report, cost.Seconds, cost.CpuSeconds,
                cost.PeakMiB);
  }
  server.Stop();

  ::setenv("FIREBIRD", (server.Data + "/firebird").c_str(), 1);
  ::setenv("FIREBIRD_LOCK", (server.Data + "/firebird/lock").c_str(), 1);
  std::vector<double> raws;
  for (int round = 0; round <= ARounds; ++round) {
    const auto started = Clock::now();
    size_t bytes = 0;
    int rows = 0;
    {
      // A fresh attachment per round, as each report request opens its own connection.
      bench::TRawAttachment attachment(database);
      for (const char* sql : {cDetailSQL, cGroupSQL}) {
        bench::TRawStatement statement(attachment, sql, 8);
        rows += statement.ExecuteAndReadAll(nullptr, bytes);
      }
    }
    const double took = Seconds(started);
    if (rows != cOrders + 2) Fail("the raw client read " + std::to_string(rows) + " rows");
    if (round > 0) raws.push_back(took);
  }
  const double call = Median(calls), raw = Median(raws);
  std::printf("report OrderList, %d orders, PDF of %zu bytes through Apache: %.2f ms (median of %d)\n", cOrders,
              pdfBytes, call * 1000, ARounds);
  std::printf("the same rows with the bare Firebird client:                 %.2f ms (median of %d)\n", raw * 1000,
              ARounds);
  bench::HoldRatio("report through Apache / bare client", bench::RatioOf(call, raw), 20);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Run(argc > 1 ? std::max(1, std::atoi(argv[1])) : quarn::bench::Sized(7, 1));
  } catch (const std::exception& E) {
    std::cerr << "report_http_bench: " << E.what() << "\n";
    return 1;
  }
  return quarn::bench::RatioExitCode();
}
