#include "services/MultithreadedS3Manager.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/LogCapture.h"
#include "tests/support/RealPart.h"
#include "tests/support/S3Peer.h"
#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

using test_support::TS3FaultPeer;

// Polls ACondition for at most ten seconds.
template <class Fn>
bool Eventually(Fn&& ACondition) {
  for (int i = 0; i < 1000; ++i) {
    if (ACondition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ACondition();
}

class S3JobEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    QUARN_REQUIRE_REAL_PART(FPeer.Start(why)) << why;
    FFile = FDir / "payload.bin";
    test_support::WriteFile(FFile, std::string(1000, 'x'));
  }
  // An engine whose client talks to AEndpoint (the fault peer by default) and gives up a
  // stalled transfer after a second.
  std::unique_ptr<TMultithreadedS3Manager> MakeEngine(std::string AEndpoint = {}) {
    auto client = std::make_unique<TS3Manager>("key", "secret");
    client->ServiceURL = AEndpoint.empty() ? FPeer.Endpoint() : AEndpoint;
    client->Timeout = 1000;
    return std::make_unique<TMultithreadedS3Manager>("key", "secret", std::move(client));
  }

  TS3FaultPeer FPeer;
  test_support::TempDir FDir{"quarn-s3jobs-"};
  std::string FFile;
};

TEST_F(S3JobEngine, EmptyListIsDoneAtOnce) {
  auto engine = MakeEngine();
  TS3JobList list;
  ASSERT_TRUE(engine->EnqueueJobList(list));
  EXPECT_TRUE(list.WaitUntilDone());
  EXPECT_EQ(list.Job(0), nullptr);
}

TEST_F(S3JobEngine, PutAttemptsFollowTheKindOfFailure) {
  struct TCase {
    std::vector<std::string> Steps;
    std::string Default;
    int Requests;  // attempts that reached the peer
    bool Success;
    int32_t ErrorCode;
  } cases[] = {
      {{}, "ok", 1, true, 0},
      {{"500"}, "ok", 1, false, 500},                 // the service answered: no retry
      {{}, "reset", 4, false, 0},                     // no answer: 4 attempts
      {{"reset", "reset", "ok"}, "500", 3, true, 0},  // the third attempt gets through
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Default + " after " + std::to_string(c.Steps.size()) + " steps");
    ASSERT_TRUE(FPeer.Script(c.Steps, c.Default));
    test_support::TLogCapture log;
    auto engine = MakeEngine();
    TS3JobList list;
    list.AddPutJob("bkt", "a/b.bin", FFile);
    ASSERT_TRUE(engine->EnqueueJobList(list));
    ASSERT_TRUE(list.WaitUntilDone());
    const TS3Result& r = list.Job(0)->S3Result();
    EXPECT_EQ(r.Success, c.Success) << r.ErrorMessage;
    EXPECT_EQ(r.ErrorCode, c.ErrorCode);
    EXPECT_EQ(FPeer.Count(), c.Requests);
    const int failed = c.Requests - (c.Success ? 1 : 0);
    for (int attempt = 0; attempt < 4; ++attempt)
      EXPECT_EQ(log.Recorder->Count(llWarn, "Error uploading file " + FFile + ", retry " + std::to_string(attempt) +
                                                " - "),
                attempt < failed ? 1 : 0)
          << attempt;
    if (c.ErrorCode == 500) {
      EXPECT_TRUE(r.ErrorMessage.starts_with("Internal Server Error\r\n")) << r.ErrorMessage;
    }
  }
}

TEST_F(S3JobEngine, TimedOutCallerWithdrawsItsQueuedJobs) {
  ASSERT_TRUE(FPeer.Script({}, "stall"));
  auto engine = MakeEngine();
  engine->WaitForJobList = 300;
  engine->MaxThreads = 2;
  {
    auto list = std::make_unique<TS3JobList>();
    for (int i = 0; i < 5; ++i) list->AddPutJob("bkt", "k" + std::to_string(i), FFile);
    ASSERT_TRUE(engine->EnqueueJobList(*list));
    EXPECT_FALSE(list->WaitUntilDone());
    EXPECT_EQ(engine->QueuedJobCount(), 3);
    // The caller gives up: its queued jobs leave the queue, the two running ones go on with
    // nothing of the list freed under them.
    list.reset();
    EXPECT_EQ(engine->QueuedJobCount(), 0);
  }
  // The running jobs go through all their attempts on the freed list's jobs, and the two
  // workers stay for the next list; the withdrawn jobs never reach the peer.
  bool allAttempts = false;
  for (int i = 0; i < 300 && !allAttempts; ++i) {
    allAttempts = FPeer.Count() >= 8;
    if (!allAttempts) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(allAttempts);
  EXPECT_EQ(FPeer.Count(), 8);  // 2 jobs, 4 attempts each
  ASSERT_TRUE(FPeer.Script({}, "ok"));
  engine->WaitForJobList = cWaitForJobList;  // the workers end their last stalled attempts first
  TS3JobList next;
  next.AddPutJob("bkt", "after", FFile);
  ASSERT_TRUE(engine->EnqueueJobList(next));
  ASSERT_TRUE(next.WaitUntilDone());
  EXPECT_TRUE(next.Job(0)->S3Result().Success) << next.Job(0)->S3Result().ErrorMessage;
  EXPECT_EQ(FPeer.Count(), 1);
  EXPECT_LE(engine->PeakThreadCount(), 2);
  engine.reset();  // joins the workers once their stalled transfers give up
}

TEST_F(S3JobEngine, FullQueueRefusesWholeLists) {
  ASSERT_TRUE(FPeer.Script({}, "stall"));
  auto engine = MakeEngine();
  engine->MaxThreads = 1;
  TS3JobList first, second, third;
  for (int i = 0; i < 5000; ++i) first.AddPutJob("bkt", "k" + std::to_string(i), FFile);
  for (int i = 0; i < 3; ++i) second.AddPutJob("bkt", "s" + std::to_string(i), FFile);
  third.AddDeleteJob("bkt", "t");
  ASSERT_TRUE(engine->EnqueueJobList(first));
  EXPECT_EQ(engine->QueuedJobCount(), 4999);  // one went to the only worker
  EXPECT_TRUE(engine->EnqueueJobList(second));  // 4999 < 5000: queued whole
  EXPECT_EQ(engine->QueuedJobCount(), 5002);
  EXPECT_FALSE(engine->EnqueueJobList(third));
  EXPECT_EQ(engine->QueuedJobCount(), 5002);
  EXPECT_EQ(engine->ThreadCount(), 1);
}

TEST_F(S3JobEngine, WorkersAreCappedAndReused) {
  ASSERT_TRUE(FPeer.Script({}, "stall"));
  auto engine = MakeEngine();
  TS3JobList list;
  for (int i = 0; i < 61; ++i) list.AddPutJob("bkt", "k" + std::to_string(i), FFile);
  ASSERT_TRUE(engine->EnqueueJobList(list));
  EXPECT_EQ(engine->ThreadCount(), 60);
  EXPECT_EQ(engine->QueuedJobCount(), 1);
  EXPECT_EQ(engine->PeakThreadCount(), 60);
}

// Lock takes the engine's own lock: while a holder keeps it, no list is queued and no job
// starts (the caller of EnqueueJobList waits); Unlock lets the caller through and the job
// runs.
TEST_F(S3JobEngine, LockHoldsTheEngineUntilUnlock) {
  ASSERT_TRUE(FPeer.Script({}, "ok"));
  auto engine = MakeEngine();
  TS3JobList list;
  list.AddPutJob("bkt", "held", FFile);
  engine->Lock();
  std::atomic<bool> returned{false}, queued{false};
  std::atomic<pid_t> callerThread{0};
  std::thread caller([&] {
    callerThread = static_cast<pid_t>(::syscall(SYS_gettid));
    queued = engine->EnqueueJobList(list);
    returned = true;
  });
  // The caller waits in the kernel for the held lock (a futex wait), not past it.
  auto waitsOnALock = [&] {
    const pid_t tid = callerThread.load();
    if (tid == 0) return false;
    std::ifstream call("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    std::string first, second;
    if (!(call >> number >> first >> second) || number != SYS_futex) return false;
    const unsigned long op = std::stoul(second, nullptr, 16) & 0x7f;
    return op == 0 || op == 9;  // FUTEX_WAIT, FUTEX_WAIT_BITSET
  };
  ASSERT_TRUE(Eventually(waitsOnALock));
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(FPeer.Count(), 0);
  engine->Unlock();
  caller.join();
  EXPECT_TRUE(queued.load());
  ASSERT_TRUE(list.WaitUntilDone());
  EXPECT_TRUE(list.Job(0)->S3Result().Success);
  EXPECT_EQ(FPeer.Count(), 1);
  // A held and given back lock leaves the engine as it was.
  engine->Lock();
  engine->Unlock();
  EXPECT_EQ(engine->QueuedJobCount(), 0);
}

TEST_F(S3JobEngine, IdleWorkerTakesTheNextJob) {
  ASSERT_TRUE(FPeer.Script({}, "ok"));
  auto engine = MakeEngine();
  engine->MaxThreads = 1;
  TS3JobList list;
  for (int i = 0; i < 4; ++i) list.AddPutJob("bkt", "k" + std::to_string(i), FFile);
  ASSERT_TRUE(engine->EnqueueJobList(list));
  ASSERT_TRUE(list.WaitUntilDone());
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(list.Job(i)->S3Result().Success) << i;
  EXPECT_EQ(FPeer.Count(), 4);
  EXPECT_EQ(engine->PeakThreadCount(), 1);
}

TEST_F(S3JobEngine, SchedulerStartsWhatWaitedForAWorker) {
  // The only worker ends with its job's exception and asks for nothing more: the queued
  // job is started by the scheduler's next round, on a new worker.
  auto engine = MakeEngine("http://127.0.0.1:" + std::to_string(test_support::ClosedLoopbackPort()));
  engine->MaxThreads = 1;
  TS3JobList list;
  list.AddDeleteJob("bkt", "first");
  list.AddDeleteJob("bkt", "second");
  ASSERT_TRUE(engine->EnqueueJobList(list));
  ASSERT_TRUE(list.WaitUntilDone());
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(list.Job(i)->S3Result().ErrorMessage.starts_with("Error calling ")) << i;
  EXPECT_EQ(engine->PeakThreadCount(), 1);
}

TEST_F(S3JobEngine, WorkerWhoseJobRaisedLeavesThePool) {
  auto engine = MakeEngine("http://127.0.0.1:" + std::to_string(test_support::ClosedLoopbackPort()));
  TS3JobList list;
  list.AddDeleteJob("bkt", "gone");
  ASSERT_TRUE(engine->EnqueueJobList(list));
  ASSERT_TRUE(list.WaitUntilDone());
  const TS3Result& r = list.Job(0)->S3Result();
  EXPECT_FALSE(r.Success);
  EXPECT_TRUE(r.ErrorMessage.starts_with("Error calling http://127.0.0.1:")) << r.ErrorMessage;
  EXPECT_TRUE(Eventually([&] { return engine->ThreadCount() == 0; }));
}

TEST_F(S3JobEngine, BigUploadsScaleTheWaitAndSayHowBig) {
  ASSERT_TRUE(FPeer.Script({}, "ok"));
  const std::string big = FDir / "big.bin";
  std::filesystem::resize_file((test_support::WriteFile(big, ""), big), 12 * 1048576 + 5);
  const std::string five = FDir / "five.bin";
  std::filesystem::resize_file((test_support::WriteFile(five, ""), five), 5 * 1048576 + 1000);
  test_support::TLogCapture log;
  auto engine = MakeEngine();
  {
    TS3JobList list;
    list.AddPutJob("bkt", "five", five);
    EXPECT_EQ(list.TotalFileSize(), 5 * 1048576 + 1000);
    ASSERT_TRUE(engine->EnqueueJobList(list));
    ASSERT_TRUE(list.WaitUntilDone());
    EXPECT_EQ(log.Recorder->Count(llInfo, "Uploading big file"), 0);
  }
  TS3JobList list;
  list.AddPutJob("bkt", "big", big);
  list.AddPutJob("bkt", "missing", FDir / "missing.bin");  // counts as a job, adds no size
  EXPECT_EQ(list.TotalFileSize(), 12 * 1048576 + 5);
  ASSERT_TRUE(engine->EnqueueJobList(list));
  ASSERT_TRUE(list.WaitUntilDone());
  EXPECT_EQ(log.Recorder->Count(llInfo, "Uploading big file 12Mb in 2 jobs"), 1);
  EXPECT_EQ(log.Recorder->Count(llInfo, "Big files uploaded successfully"), 1);
  EXPECT_TRUE(list.Job(0)->S3Result().Success);
  EXPECT_FALSE(list.Job(1)->S3Result().Success);  // the missing file fails on every attempt
}

}  // namespace
}  // namespace quarn
