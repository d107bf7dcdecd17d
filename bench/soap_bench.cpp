// Outgoing SOAP calls per second: a small request through the SOAP client and the libcurl
// transport to the loopback Python peer (tests/peers/soap_peer.py), with the per-thread
// connection kept between calls and with a new connection for every call. The reference
// is plain libcurl posting the same envelope on one kept handle in the same run; the
// ratios printed at the end are our time per call divided by the reference's.
//
// Skips with a message when python3 is missing.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/SystemSoap.h"
#include "bench/BenchSupport.h"
#include "server/SystemInternet.h"

extern char** environ;

namespace {

pid_t gPeerPid = -1;
std::string gBaseURL;

// Starts the peer and waits (at most ten seconds) for its "PORT <n>" line.
bool StartPeer(std::string& error) {
  const std::string script =
      (std::filesystem::path(__FILE__).parent_path().parent_path() / "tests" / "peers" / "soap_peer.py").string();
  int out[2];
  if (pipe(out) != 0) {
    error = "pipe failed";
    return false;
  }
  std::vector<std::string> args = {"python3", script};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  int rc = posix_spawnp(&gPeerPid, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    gPeerPid = -1;
    error = "python3 is not available";
    return false;
  }
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[128];
    ssize_t n = read(out[0], buf, sizeof(buf));
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  if (!line.starts_with("PORT ")) {
    error = "the peer did not start";
    return false;
  }
  gBaseURL = "http://127.0.0.1:" + std::to_string(std::atoi(line.c_str() + 5));
  return true;
}

void StopPeer() {
  if (gPeerPid <= 0) return;
  kill(gPeerPid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (waitpid(gPeerPid, nullptr, WNOHANG) == gPeerPid) {
      gPeerPid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(gPeerPid, SIGKILL);
  waitpid(gPeerPid, nullptr, 0);
  gPeerPid = -1;
}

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

BENCHMARK(BM_CurlReference)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_SoapCallKeepAlive)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_SoapCallNewConnection)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::string error;
  if (!StartPeer(error)) {
    std::printf("soap_bench skipped: %s\n", error.c_str());
    StopPeer();
    return 0;
  }
  quarn::bench::TRunTimes times;  // microseconds per call
  benchmark::RunSpecifiedBenchmarks(&times);
  benchmark::Shutdown();
  StopPeer();

  std::printf("\nCalls per second:\n");
  for (const auto& [name, us] : times.Times)
    if (us > 0) std::printf("  %-44s %10.0f\n", name.c_str(), 1e6 / us);
  quarn::bench::PrintRatios("Ratio of time per call (first / second):", times,
                            {{"BM_SoapCallKeepAlive", "BM_CurlReference"},
                             {"BM_SoapCallNewConnection", "BM_CurlReference"},
                             {"BM_SoapCallNewConnection", "BM_SoapCallKeepAlive"}});
  return 0;
}
