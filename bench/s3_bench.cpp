// The S3 job engine against the S3 peer (s3rver on loopback): 1000 put jobs of 256 KiB in
// one list, run by the engine's full pool of 60 workers and, as the reference measured in
// the same run, by one worker. Prints the ratio (60 workers / one worker) and the most
// threads the engine had at one time (its workers and its scheduler), both as the engine
// counts them and as the system counts the process's threads beyond those it had before.
//
// One peer process handles one request at a time on one processor, which would measure the
// peer rather than the engine: the peer here serves from several processes on one port, as
// an object store serves many clients at once.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "bench/BenchSupport.h"
#include "services/MultithreadedS3Manager.h"
#include "tests/support/S3Peer.h"
#include "tests/support/TestFiles.h"

namespace {

using namespace quarn;

const int kJobs = bench::Sized(1000, 50);
constexpr size_t kJobBytes = 256 * 1024;

constexpr int kPeerProcesses = 4;

test_support::TS3Peer* Peer() {
  static test_support::TS3Peer peer;
  static const bool started = [] {
    std::string why;
    if (peer.Start(why, kPeerProcesses)) return true;
    std::fprintf(stderr, "the S3 peer did not start: %s\n", why.c_str());
    return false;
  }();
  return started ? &peer : nullptr;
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

// The threads of this process, as the system lists them.
int ProcessThreads() {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// The most threads of the process while it runs, sampled every 2 ms on a thread of its own.
class TThreadSampler {
 public:
  TThreadSampler() : FThread([this] {
      while (!FStop) {
        const int n = ProcessThreads();
        int peak = FPeak.load();
        while (n > peak && !FPeak.compare_exchange_weak(peak, n)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }) {}
  ~TThreadSampler() { Stop(); }
  int Stop() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
    return FPeak.load();
  }

 private:
  std::atomic<bool> FStop{false};
  std::atomic<int> FPeak{0};
  std::thread FThread;
};

void BM_PutJobs(benchmark::State& state) {
  test_support::TS3Peer* peer = Peer();
  if (!peer) {
    state.SkipWithError("the S3 peer did not start");
    return;
  }
  const int workers = static_cast<int>(state.range(0));
  int run = 0;
  int peakThreads = 0;
  int peakProcessThreads = 0;
  for (auto _ : state) {
    TThreadSampler sampler;
    const int before = ProcessThreads();  // the sampler's included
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
    state.PauseTiming();
    peakProcessThreads = sampler.Stop() - before;
    state.ResumeTiming();
  }
  state.counters["peak_threads"] = peakThreads;
  state.counters["peak_process_threads"] = peakProcessThreads;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kJobs * static_cast<int64_t>(kJobBytes));
}
BENCHMARK(BM_PutJobs)->Arg(cMaxThreads)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  quarn::bench::TRunTimes times;
  benchmark::RunSpecifiedBenchmarks(&times);
  quarn::bench::PrintRatios("Ratio (60 workers / one worker, at most 0.5 wanted):", times,
                            {{"BM_PutJobs/60", "BM_PutJobs/1", 0.5}});
  benchmark::Shutdown();
  return quarn::bench::RatioExitCode();
}
