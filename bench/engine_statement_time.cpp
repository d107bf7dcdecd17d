// The engine's own time for one statement, as the reference the end-to-end page benchmark
// (bench/api_page_bench.py) sets the server's page beside: the statement is run on the
// database through the client interface (bench/FirebirdRawClient.h) with every column of
// every row read as text, warm, many times, each run timed in microseconds.
//
//   engine_statement_time <database file> <rounds> <statement>
//
// Prints two lines, each the median and the quartiles of <rounds> runs after a few unmeasured
// ones:
//
//   prepared once: <median> us (<first quartile> .. <third quartile>), <rows> rows
//   prepared each time: <median> us (<first quartile> .. <third quartile>), <rows> rows
//
// "prepared once" is the statement prepared before the runs and then run and fetched each
// time, as the server keeps the statements of its pages prepared; "prepared each time" adds
// the preparation (and the statement's release) to each run. The environment names the
// engine's root and lock folder (FIREBIRD, FIREBIRD_LOCK) as for the server's own store.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "FirebirdRawClient.h"

namespace {

using namespace quarn;

constexpr int cWarmRuns = 5;
constexpr int cMaxColumns = 64;

struct TTimes {
  std::vector<double> Micros;
  int Rows = 0;
};

// Runs ARun ARounds times after cWarmRuns unmeasured runs; each answers the rows it read.
template <typename TRun>
TTimes Time(int ARounds, TRun ARun) {
  TTimes t;
  for (int i = 0; i < cWarmRuns; ++i) ARun();
  t.Micros.reserve(static_cast<size_t>(ARounds));
  for (int i = 0; i < ARounds; ++i) {
    const auto started = std::chrono::steady_clock::now();
    t.Rows = ARun();
    t.Micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count());
  }
  std::sort(t.Micros.begin(), t.Micros.end());
  return t;
}

void Print(const char* ALabel, const TTimes& T) {
  const auto at = [&](double q) { return T.Micros[static_cast<size_t>(q * static_cast<double>(T.Micros.size() - 1))]; };
  std::printf("%s: %.1f us (%.1f .. %.1f), %d rows\n", ALabel, at(0.5), at(0.25), at(0.75), T.Rows);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::atoi(argv[2]) < 1) {
    std::fprintf(stderr, "usage: engine_statement_time <database file> <rounds> <statement>\n");
    return 2;
  }
  const std::string database = argv[1], sql = argv[3];
  const int rounds = std::atoi(argv[2]);
  try {
    bench::TRawAttachment raw(database);
    size_t bytes = 0;
    {
      bench::TRawStatement statement(raw, sql, cMaxColumns);
      Print("prepared once", Time(rounds, [&] {
              const int rows = statement.ExecuteAndReadAll(nullptr, bytes);
              statement.Close();
              return rows;
            }));
    }
    Print("prepared each time", Time(rounds, [&] {
            bench::TRawStatement statement(raw, sql, cMaxColumns);
            return statement.ExecuteAndReadAll(nullptr, bytes);
          }));
    if (bytes == 0) {
      std::fprintf(stderr, "engine_statement_time: the statement read no text\n");
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "engine_statement_time: %s\n", e.what());
    return 1;
  }
  return 0;
}
