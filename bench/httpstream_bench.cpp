// Response body buffer: compressing a 1 MiB body and assembling it from small writes, each
// against the plain library doing the same work in the same run. The ratios printed at the
// end are our time divided by the reference time (1.00 = no overhead).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/CoreHelpers.h"
#include "bench/BenchSupport.h"

namespace {

constexpr size_t kBodySize = 1 << 20;

// A body like a generated page: repetitive markup with varying numbers.
const std::string& Body() {
  static const std::string body = [] {
    std::string s;
    s.reserve(kBodySize);
    unsigned x = 7;
    while (s.size() < kBodySize) {
      x = x * 1103515245u + 12345u;
      s += "<tr><td class=\"name\">Item " + std::to_string(x % 100000) + "</td><td>" +
           std::to_string((x >> 8) % 1000) + "</td></tr>\n";
    }
    s.resize(kBodySize);
    return s;
  }();
  return body;
}

// zlib by itself, in the format of the encoding, with the same settings.
void ZlibReference(benchmark::State& state, int windowBits) {
  const std::string& body = Body();
  std::vector<unsigned char> out;
  for (auto _ : state) {
    z_stream s{};
    deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    out.resize(deflateBound(&s, body.size()));
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    s.avail_in = static_cast<uInt>(body.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    benchmark::DoNotOptimize(s.total_out);
    deflateEnd(&s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void StreamCompress(benchmark::State& state, const char* encoding) {
  const std::string& body = Body();
  for (auto _ : state) {
    state.PauseTiming();
    quarn::THttpStream stream;
    stream.WriteString(body);
    state.ResumeTiming();
    if (!stream.Compress(encoding)) state.SkipWithError("Compress failed");
    benchmark::DoNotOptimize(stream.GetSize());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_ZlibRawDeflate(benchmark::State& state) { ZlibReference(state, -MAX_WBITS); }
void BM_StreamCompressDeflate(benchmark::State& state) { StreamCompress(state, "deflate"); }
void BM_ZlibGzip(benchmark::State& state) { ZlibReference(state, MAX_WBITS + 16); }
void BM_StreamCompressGzip(benchmark::State& state) { StreamCompress(state, "gzip"); }

// Assembling the body from 64-byte writes, the way handlers write markup.
constexpr size_t kPiece = 64;

void BM_StringAppend(benchmark::State& state) {
  const std::string& body = Body();
  for (auto _ : state) {
    std::string s;
    for (size_t i = 0; i < body.size(); i += kPiece) s.append(body.data() + i, kPiece);
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_StreamWrite(benchmark::State& state) {
  const std::string& body = Body();
  for (auto _ : state) {
    quarn::THttpStream stream;
    for (size_t i = 0; i < body.size(); i += kPiece) stream.WriteBuffer(body.data() + i, kPiece);
    benchmark::DoNotOptimize(stream.GetBuffer());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

BENCHMARK(BM_ZlibRawDeflate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamCompressDeflate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibGzip)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamCompressGzip)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StringAppend)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StreamWrite)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  quarn::bench::SteadyHeapForTimings();
  quarn::bench::TRunTimes times;
  benchmark::RunSpecifiedBenchmarks(&times);
  benchmark::Shutdown();
  quarn::bench::PrintRatios("Ratio to the reference (ours / reference):", times,
                            {{"BM_StreamCompressDeflate", "BM_ZlibRawDeflate", 1.2},
                             {"BM_StreamCompressGzip", "BM_ZlibGzip", 1.2},
                             {"BM_StreamWrite", "BM_StringAppend", 2}});
  return quarn::bench::RatioExitCode();
}
