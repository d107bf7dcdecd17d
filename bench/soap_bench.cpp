// Outgoing SOAP calls per second: a small request through the SOAP client and the libcurl
// transport to the loopback Python peer (tests/peers/soap_peer.py), with the per-thread
// connection kept between calls and with a new connection for every call. The reference
// is plain libcurl posting the same envelope on one kept handle in the same run; the
// ratios printed at the end are our time per call divided by the reference's.
//
// Skips with a message when python3 is missing.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <string>

#include "base/SystemSoap.h"
#include "bench/BenchSupport.h"
#include "server/SystemInternet.h"
#include "tests/support/SoapPeer.h"

namespace {

// The peer, and the base URL of its plain HTTP service ("http://127.0.0.1:<port>").
quarn::test_support::TSoapPeer gPeer;
std::string gBaseURL;

// One proxy operation as a generated service proxy makes it.
void SoapCall(benchmark::State& state, bool reuse) {
  quarn::SetHttpConnectionReuse(reuse);
  const std::string url = gBaseURL + "/ok";
  for (auto _ : state) {
    quarn::TSoapHttpClient client;
    client.BeginInvoke(url, "Echo xmlns=\"urn:quarn:services\"", "EchoResponse", "Echo", quarn::ssRPC);
    client.RequestBody()->WriteString("Text", "hello");
    client.Invoke();
    std::string result;
    client.ReplyBody()->ReadString("Result", result);
    client.EndInvoke();
    if (result != "hello") {
      state.SkipWithError("wrong result");
      break;
    }
  }
  quarn::SetHttpConnectionReuse(true);
  state.SetItemsProcessed(state.iterations());
}

void BM_SoapCallKeepAlive(benchmark::State& state) { SoapCall(state, true); }
void BM_SoapCallNewConnection(benchmark::State& state) { SoapCall(state, false); }

size_t Collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// The reference: libcurl by itself, posting the envelope the client sends on a kept handle.
void BM_CurlReference(benchmark::State& state) {
  quarn::TSoapDocument doc("Echo xmlns=\"urn:quarn:services\"");
  doc.SoapMessage()->WriteString("Text", "hello");
  const std::string body = doc.Value();
  const std::string url = gBaseURL + "/ok";
  CURL* c = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: text/xml; charset=utf-8");
  headers = curl_slist_append(headers, "SOAPAction: Echo");
  std::string reply;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  for (auto _ : state) {
    reply.clear();
    if (curl_easy_perform(c) != CURLE_OK) {
      state.SkipWithError("curl failed");
      break;
    }
    benchmark::DoNotOptimize(reply.data());
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_CurlReference)->Unit(benchmark::kMicrosecond)->MinTime(quarn::bench::MinSeconds(2.0));
BENCHMARK(BM_SoapCallKeepAlive)->Unit(benchmark::kMicrosecond)->MinTime(quarn::bench::MinSeconds(2.0));
BENCHMARK(BM_SoapCallNewConnection)->Unit(benchmark::kMicrosecond)->MinTime(quarn::bench::MinSeconds(2.0));

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::string error;
  if (!gPeer.Start({}, error)) {
    return quarn::bench::Skipped("soap_bench", error);
  }
  gBaseURL = gPeer.Origin();
  // The SOAP client sends through the server layer's outgoing transport.
  quarn::InstallCurlHttpPost();
  quarn::bench::TRunTimes times;  // microseconds per call
  benchmark::RunSpecifiedBenchmarks(&times);
  benchmark::Shutdown();
  gPeer.Stop();

  std::printf("\nCalls per second:\n");
  for (const auto& [name, us] : times.Times)
    if (us > 0) std::printf("  %-44s %10.0f\n", name.c_str(), 1e6 / us);
  // Targets: half again the quiet figures (kept 0.99; a new connection 11).
  quarn::bench::PrintRatios("Ratio of time per call (first / second):", times,
                            {{"BM_SoapCallKeepAlive", "BM_CurlReference", 1.5},
                             {"BM_SoapCallNewConnection", "BM_CurlReference", 20},
                             {"BM_SoapCallNewConnection", "BM_SoapCallKeepAlive", 20}});
  return quarn::bench::RatioExitCode();
}
