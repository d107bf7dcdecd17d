// Session validation with and without the sessions cache: the identity client asked for the
// account of one session again and again, once answered from the cache and once from the
// fake identity service (tests/peers/identity_peer.py, served by security_peer.py) over
// loopback. The ratio printed after the table is what the cache saves per request.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "base/pvx_json.h"
#include "bench/BenchSupport.h"
#include "server/SystemInternet.h"
#include "services/pvx_ISCache.h"
#include "services/pvx_ISClient.h"
#include "services/pvx_ISRemoteClient.h"
#include "tests/support/SoapPeer.h"

namespace {

using namespace quarn;

test_support::TSoapPeer gPeer;
std::string gSession;

// One control request of the peer; the text member AField of its answer.
std::string Seed(const std::string& APath, const std::string& AJson, const std::string& AField) {
  std::string error;
  test_support::TPeerReply r =
      test_support::PeerRequest(gPeer.Port, "POST", APath, AJson, error, {"Content-Type: application/json"});
  std::unique_ptr<TJSONObject> json = r.Status == 200 ? JSON::Parse(r.Body) : nullptr;
  return json ? JSONObjectToString(*json, AField) : std::string();
}

void Validate(benchmark::State& state, bool ADontUseCache) {
  std::unique_ptr<TISClient> client = CreateISClient(nullptr);
  TISUserAccount warm;
  client->ValidateSession(gSession, false, warm);
  for (auto _ : state) {
    TISUserAccount user;
    client->ValidateSession(gSession, ADontUseCache, user);
    benchmark::DoNotOptimize(user.UserID);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ValidateCachedSession(benchmark::State& state) { Validate(state, false); }
void BM_ValidateSessionAtTheService(benchmark::State& state) { Validate(state, true); }

BENCHMARK(BM_ValidateCachedSession)->Unit(benchmark::kMicrosecond)->Iterations(bench::Sized(10000, 100));
BENCHMARK(BM_ValidateSessionAtTheService)->Unit(benchmark::kMicrosecond)->Iterations(bench::Sized(10000, 100));

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::string error;
  if (!gPeer.TPythonPeer::Start(test_support::PeerScript("security_peer.py"), {}, error)) {
    return bench::Skipped("identity_bench", error);
  }
  InstallCurlHttpPost();
  InstallISRemoteClient();
  SetIdentityServiceURL(gPeer.URL("/identity/?cls=soap"));
  // The server's own setting; the runs are far shorter than the 20-second limit.
  cMaxSessionTime = cStartupMaxSessionTime;
  const std::string user = Seed("/identity/user", R"({"UserName":"bench","Password":"pw","AccountId":"A1"})", "UserId");
  gSession = Seed("/identity/session", R"({"user":")" + user + R"("})", "session");
  if (gSession.empty()) {
    return bench::Skipped("identity_bench", "the peer opened no session");
  }
  bench::TRunTimes times;
  benchmark::RunSpecifiedBenchmarks(&times);
  benchmark::Shutdown();
  gPeer.Stop();
  bench::PrintRatios("Ratio of time per validation (first / second):", times,
                     {{"BM_ValidateSessionAtTheService", "BM_ValidateCachedSession", 10, bench::TAim::AtLeast}});
  return bench::RatioExitCode();
}
