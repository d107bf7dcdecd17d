// One request in process, through the request, a handler and the response, with no socket:
// what the framework adds per request. Each is measured against plain code doing the same
// work in the same run (splitting the query by hand, zlib by itself); the ratios printed at
// the end are our time divided by the reference time.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "server/SystemServer.h"
#include "bench/BenchSupport.h"
#include "tests/support/FakeHttpHost.h"

namespace {

using namespace quarn;

// A GET of `url` with `query` that keeps what is sent in memory.
class TBenchAdapter : public test_support::TMemoryAdapter {
 public:
  TBenchAdapter(std::string url, std::string query) {
    Status = 0;
    URLText = std::move(url);
    QueryText = std::move(query);
  }
};

const std::string kURL = "/quarn/Orders/List";
// The escapes and the plus sign send the hand-written split through each of its decoding branches;
// every item has an '=', which that split relies on.
const std::string kQuery = "cls=form&id=12345&name=J%C3%BCrgen+M%C3%BCller&tzo=-60&lng=en&thm=Blue&sid=ABCDEF0123456789";
const std::string kAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36";

// Builds the page for a size on first use and returns the kept copy afterwards. Map nodes do not
// move when other sizes are added, so callers may hold the reference. The map has no lock, so call
// it from one thread at a time.
const std::string& Page(size_t size) {
  static std::map<size_t, std::string> pages;
  auto& page = pages[size];
  if (page.empty()) {
    // A fixed seed gives the same bytes in every run, and unsigned overflow wraps by definition.
    unsigned x = 7;
    while (page.size() < size) {
      x = x * 1103515245u + 12345u;
      page += "<tr><td class=\"name\">Item " + std::to_string(x % 100000) + "</td><td>" + std::to_string((x >> 8) % 1000) +
              "</td></tr>\n";
    }
    // The last row usually overshoots, so the text is cut to the exact size, possibly in the
    // middle of a tag.
    page.resize(size);
  }
  return page;
}

class TPageServer : public THttpServer {
 public:
  // Keeps only a reference to the page, which must outlive the server; the static map in Page sees
  // to that.
  TPageServer(THttpRequest& request, THttpResponse& response, const std::string& page)
      : THttpServer(request, response, "TPageServer"), FPage(page) {}
  void Execute() override { Response->WriteString(FPage); }

 private:
  const std::string& FPage;
};

// UseCompression is set on the shared catalog, so it is put back to false at the end and does not
// carry over into later benchmarks. The page is made before the loop to keep its cost out of the
// timing.
void Exchange(benchmark::State& state, size_t pageSize, bool compress) {
  Catalog().UseCompression = compress;
  const std::string& page = Page(pageSize);
  for (auto _ : state) {
    // Adapter, request and response are new in each iteration, so their construction and the
    // header entries count in the measured time.
    TBenchAdapter adapter(kURL, kQuery);
    adapter.Vars["HTTP_USER_AGENT"] = kAgent;
    adapter.Vars["HTTP_ACCEPT_ENCODING"] = "gzip, deflate, br";
    THttpRequest request(adapter);
    THttpResponse response(adapter);
    {
      // The inner scope destroys the handler before the response is composed.
      TPageServer server(request, response, page);
      server.ProcessRequest();
    }
    response.ComposeResponse(&request);
    benchmark::DoNotOptimize(adapter.Sent.data());
  }
  state.SetItemsProcessed(state.iterations());
  Catalog().UseCompression = false;
}

// The reference of a plain answer: the query split and decoded by hand, the page copied out.
void PlainExchange(benchmark::State& state, size_t pageSize) {
  const std::string& page = Page(pageSize);
  for (auto _ : state) {
    std::vector<std::pair<std::string, std::string>> params;
    std::string_view q = kQuery;
    while (!q.empty()) {
      size_t amp = q.find('&');
      std::string_view item = q.substr(0, amp);
      size_t eq = item.find('=');
      std::string value;
      for (size_t i = eq + 1; i < item.size(); ++i) {
        char c = item[i];
        if (c == '+') {
          value.push_back(' ');
        } else if (c == '%' && i + 2 < item.size()) {
          // For "%C3" the digits "C3" give 195, stored as one byte; skipping two more characters
          // lets the loop's own step land on the next '%'. With "%BC" this yields the two UTF-8
          // bytes of one letter.
          value.push_back(static_cast<char>(std::stoi(std::string(item.substr(i + 1, 2)), nullptr, 16)));
          i += 2;
        } else {
          value.push_back(c);
        }
      }
      params.emplace_back(std::string(item.substr(0, eq)), std::move(value));
      // Must come before remove_prefix: npos + 1 wraps to 0, which would remove nothing and repeat
      // the last item forever.
      if (amp == std::string_view::npos) break;
      q.remove_prefix(amp + 1);
    }
    std::string sent = "Content-Type: text/html\r\n";
    sent += page;
    benchmark::DoNotOptimize(sent.data());
    benchmark::DoNotOptimize(params.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void ZlibExchange(benchmark::State& state, size_t pageSize) {
  const std::string& page = Page(pageSize);
  std::vector<unsigned char> out;
  for (auto _ : state) {
    z_stream s{};
    // Negative window bits make raw deflate data, with no zlib header or checksum. The stream is
    // set up and torn down per iteration, as a separate answer would need.
    deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // The bound depends on the initialised stream, so it follows deflateInit2. A buffer this large
    // lets one Z_FINISH call complete the page, and later iterations reuse its memory.
    out.resize(deflateBound(&s, page.size()));
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(page.data()));
    s.avail_in = static_cast<uInt>(page.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    std::string sent(reinterpret_cast<const char*>(out.data()), s.total_out);
    benchmark::DoNotOptimize(sent.data());
    deflateEnd(&s);
  }
  state.SetItemsProcessed(state.iterations());
}

// The names of these functions are the keys main uses to pair times, and both sides of a pair must
// use the same page size.
void BM_PlainSmall(benchmark::State& state) { PlainExchange(state, 2048); }
void BM_ExchangeSmall(benchmark::State& state) { Exchange(state, 2048, false); }
void BM_ZlibPage64K(benchmark::State& state) { ZlibExchange(state, 65536); }
void BM_ExchangeDeflate64K(benchmark::State& state) { Exchange(state, 65536, true); }

// The response cache under many threads: every lookup takes its lock.
void BM_ResponseCacheLookup(benchmark::State& state) {
  // One cache is shared by all threads of the run, while each thread has its own adapter and
  // request. With 8 threads the ids are 0 to 7, so they differ in key and meet only in the cache.
  static TResponseCache cache;
  TBenchAdapter adapter(kURL, "cls=rep&id=" + std::to_string(state.thread_index() % 16));
  THttpRequest request(adapter);
  for (auto _ : state) benchmark::DoNotOptimize(cache.GetRequestFileName(request, {}, "/nonexistent/"));
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_PlainSmall)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExchangeSmall)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ZlibPage64K)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExchangeDeflate64K)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResponseCacheLookup)->Threads(1)->Threads(8)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  quarn::bench::TRunTimes times;
  benchmark::RunSpecifiedBenchmarks(&times);
  benchmark::Shutdown();
  // Each entry names our run, its reference and the target ratio: 10 us against 2 us would give 5,
  // beside a target of 6.
  quarn::bench::PrintRatios("Ratio to the reference (ours / reference):", times,
                            {{"BM_ExchangeSmall", "BM_PlainSmall", 6}, {"BM_ExchangeDeflate64K", "BM_ZlibPage64K", 4}});
  return quarn::bench::RatioExitCode();
}
