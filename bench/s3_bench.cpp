// The S3 job engine against the S3 peer (s3rver on loopback): 1000 put jobs of 256 KiB in
// one list, run by the engine's full pool of 60 workers and, as the reference measured in
// the same run, by one worker. Prints the ratio (60 workers / one worker) and the most
// threads the engine had at one time (its workers and its scheduler).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/BenchSupport.h"
#include "domain/MultithreadedS3Manager.h"
#include "tests/support/S3Peer.h"
#include "tests/support/TestFiles.h"

namespace {

using namespace quarn;

constexpr int kJobs = 1000;
constexpr size_t kJobBytes = 256 * 1024;

test_support::TS3Peer* Peer() {
  static std::string why;
  static test_support::TS3Peer* peer = test_support::SharedS3Peer(why);
  if (!peer) std::fprintf(stderr, "%s\n", why.c_str());
  return peer;
}

const std::string& PayloadFile() {
  static test_support::TempDir dir("quarn-s3bench-");
  static const std::string file = [] {
    const std::string f = dir / "payload.bin";
    test_support::WriteFile(f, std::string(kJobBytes, 'q'));
    return f;
  }();
  return file;
}

void BM_PutJobs(benchmark::State& state) {
  test_support::TS3Peer* peer = Peer();
  if (!peer) {
    state.SkipWithError("the S3 peer did not start");
    return;
  }
  const int workers = static_cast<int>(state.range(0));
  int run = 0;
  int peakThreads = 0;
  for (auto _ : state) {
    auto client = std::make_unique<TS3Manager>(test_support::cS3PeerAccessKey, test_support::cS3PeerSecretKey);
    client->ServiceURL = peer->Endpoint();
    TMultithreadedS3Manager engine("", "", std::move(client));
    engine.MaxThreads = workers;
    TS3JobList list;
    const std::string prefix = "bench/" + std::to_string(workers) + "-" + std::to_string(run++) + "/";
    for (int i = 0; i < kJobs; ++i) list.AddPutJob(test_support::cS3PeerBucket, prefix + std::to_string(i), PayloadFile());
    if (!engine.EnqueueJobList(list) || !list.WaitUntilDone()) {
      state.SkipWithError("the jobs did not finish");
      return;
    }
    for (int i = 0; i < kJobs; ++i)
      if (!list.Job(i)->S3Result().Success) {
        state.SkipWithError(("a put failed: " + list.Job(i)->S3Result().ErrorMessage).c_str());
        return;
      }
    peakThreads = engine.PeakThreadCount() + 1;  // and the scheduler
  }
  state.counters["peak_threads"] = peakThreads;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kJobs * static_cast<int64_t>(kJobBytes));
}
BENCHMARK(BM_PutJobs)->Arg(cMaxThreads)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  quarn::bench::TRunTimes times;
  benchmark::RunSpecifiedBenchmarks(&times);
  quarn::bench::PrintRatios("Ratio (60 workers / one worker, at most 0.5 wanted):", times,
                            {{"BM_PutJobs/60", "BM_PutJobs/1"}});
  benchmark::Shutdown();
  return 0;
}
