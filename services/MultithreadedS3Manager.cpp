/*
 * Runs S3 uploads and deletions on worker threads while the caller blocks on a list of jobs. A
 * caller fills a TS3JobList, passes it to EnqueueJobList, calls WaitUntilDone and then reads the
 * result of each job. StartJobs moves jobs from the shared queue to idle or new workers; queuing,
 * a worker that has finished and the scheduler all call it. A worker stores the outcome in the job
 * before SetIsDone counts down the list's shared state, which wakes the caller at zero. Where
 * locks nest, the engine's is taken before a worker's, so a worker releases its own before calling
 * StartJobs.
 */
#include "services/MultithreadedS3Manager.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>

#include "base/SystemExceptions.h"
#include "base/SystemLog.h"
#include "base/SystemSoap.h"

namespace quarn {

namespace {

constexpr int64_t kMiB = 1048576;
// The longest wait of a caller, whatever its upload (a year).
constexpr uint64_t kLongestWait = 365ULL * 24 * 3600 * 1000;

// The engine's lock over a scope (Lock, then Unlock however the scope ends).
class TEngineLock {
 public:
  explicit TEngineLock(TMultithreadedS3Manager& AEngine) : FEngine(AEngine) { FEngine.Lock(); }
  ~TEngineLock() { FEngine.Unlock(); }
  TEngineLock(const TEngineLock&) = delete;
  TEngineLock& operator=(const TEngineLock&) = delete;

 private:
  TMultithreadedS3Manager& FEngine;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Jobs.

void TS3Result::Failed(const std::exception& E) {
  ErrorMessage = ExceptionMessage(E);
  // A zero code together with an empty ETag is what PutFile takes as a failure without an answer,
  // and so as a reason to try again.
  ErrorCode = 0;
  Success = false;
  ETag.clear();
  Unreachable = ServiceUnreachableOf(E) != nullptr;
}

// The repository path comes before the bucket here, while AddPutJob and AddDeleteJob take the
// bucket first. Both are strings, so the compiler will not notice a swap.
TS3Job::TS3Job(TS3Operation AOperation, std::shared_ptr<TS3JobListState> AJobList, std::string ARepositoryPath,
               std::string ABucket, std::string ASourcePath, std::string AChecksum)
    : FOperation(AOperation),
      FRepositoryPath(std::move(ARepositoryPath)),
      FSourcePath(std::move(ASourcePath)),
      FBucket(std::move(ABucket)),
      FChecksum(std::move(AChecksum)),
      FJobList(std::move(AJobList)) {}

bool TS3Job::GetIsDone() {
  std::lock_guard lock(FCriticalSection);
  return FIsDone;
}

// Only a change of the flag is reported, so marking a job done twice counts it once. The job's
// lock is released before the list's is taken, so the two are never nested.
void TS3Job::SetIsDone(bool ADone) {
  {
    std::lock_guard lock(FCriticalSection);
    if (FIsDone == ADone) return;
    FIsDone = ADone;
  }
  if (ADone) FJobList->OnJobDone();
}

// With three jobs pending, the calls leave 2, 1 and 0, and only the third notifies. The test for
// zero keeps the unsigned count from wrapping around.
void TS3JobListState::OnJobDone() {
  std::lock_guard lock(Lock);
  if (Pending > 0 && --Pending == 0) DoneEvent.notify_all();
}

// ---------------------------------------------------------------------------------------
// Job lists.

TS3JobList::TS3JobList() : FState(std::make_shared<TS3JobListState>()) {}

// A list that was never queued has no engine, and one whose jobs are all done no longer touches
// it. With jobs pending, the engine must still be alive here.
TS3JobList::~TS3JobList() {
  if (FEngine && !AllJobsDone()) FEngine->WithdrawJobs(FState.get());
}

void TS3JobList::AddPutJob(const std::string& ABucket, const std::string& ARepositoryPath,
                           const std::string& ASourcePath, const std::string& AChecksum) {
  std::error_code ec;
  // The error_code form does not raise for a file that cannot be read. Such a file adds nothing to
  // the size, which only scales the waiting time, and its job is queued all the same.
  const auto size = std::filesystem::file_size(ASourcePath, ec);
  if (!ec) FTotalFileSize += static_cast<int64_t>(size);
  FJobs.push_back(
      std::make_shared<TS3Job>(eS3Operation_Put, FState, ARepositoryPath, ABucket, ASourcePath, AChecksum));
  // Counted before the list can be queued, so no worker can finish a job that Pending does not yet
  // include.
  std::lock_guard lock(FState->Lock);
  ++FState->Pending;
}

void TS3JobList::AddDeleteJob(const std::string& ABucket, const std::string& ARepositoryPath) {
  FJobs.push_back(std::make_shared<TS3Job>(eS3Operation_Delete, FState, ARepositoryPath, ABucket, ""));
  std::lock_guard lock(FState->Lock);
  ++FState->Pending;
}

TS3Job* TS3JobList::Job(int AIndex) const {
  if (AIndex < 0 || AIndex >= Count()) return nullptr;
  return FJobs[static_cast<size_t>(AIndex)].get();
}

// Also clears the total size once nothing is pending, so a caller that needs the size must read it
// first. A list without jobs counts as done.
bool TS3JobList::AllJobsDone() {
  std::lock_guard lock(FState->Lock);
  if (FState->Pending != 0) return false;
  FTotalFileSize = 0;
  return true;
}

bool TS3JobList::WaitUntilDone() {
  if (AllJobsDone()) return true;
  // Whole MiB, rounded down: 5.9 MiB gives 5 and keeps the plain wait, while 12.5 MiB gives 12
  // and, at the default 300000 ms, waits up to 3600000 ms, an hour.
  const int64_t uploadSize = FTotalFileSize / kMiB;
  uint64_t timeout = FWaitForJobList;
  if (uploadSize > 5) {
    const uint64_t factor = static_cast<uint64_t>(uploadSize);
    // Dividing first avoids overflow in the product. At the default wait the quotient is still
    // 300000 for a factor of 105120, and any larger factor gets the longest wait.
    timeout = FWaitForJobList > kLongestWait / factor ? kLongestWait : FWaitForJobList * factor;
    Logger().Info("Uploading big file %dMb in %d jobs", {uploadSize, Count()}, "TS3JobList.WaitUntilDone");
  }
  {
    // The predicate is tested under the lock before sleeping, so a last job that finishes just
    // before this point is not missed, and a spurious wake-up does not end the wait.
    std::unique_lock lock(FState->Lock);
    FState->DoneEvent.wait_for(lock, std::chrono::milliseconds(std::min(timeout, kLongestWait)),
                               [&] { return FState->Pending == 0; });
  }
  const bool done = AllJobsDone();
  if (uploadSize > 5 && done) Logger().Info("Big files uploaded successfully", "TS3JobList.WaitUntilDone");
  return done;
}

// ---------------------------------------------------------------------------------------
// The engine.

TMultithreadedS3Manager::TMultithreadedS3Manager(const std::string& APublicKey, const std::string& APrivateKey,
                                                 std::unique_ptr<TS3ManagerAbstract> AClient)
    : FS3Manager(AClient ? std::move(AClient) : S3ManagerClass(APublicKey, APrivateKey)) {
  // Started in the body, when every member is built, because the scheduler thread uses the queue,
  // the lock and the worker list at once.
  FScheduler.Start([this](std::stop_token AStop) { SchedulerExecute(AStop); });
}

TMultithreadedS3Manager::~TMultithreadedS3Manager() {
  // Set first, so that from here on new lists are refused, StartJobs hands out nothing and workers
  // stop retrying.
  FStopping = true;
  FScheduler.Stop();
  std::vector<std::unique_ptr<TS3Thread>> threads;
  std::deque<std::shared_ptr<TS3Job>> queued;
  {
    // Both containers are emptied under the lock but the workers are joined outside it: a worker
    // that finishes a job calls StartJobs, which needs this lock, so joining while holding it
    // would deadlock.
    TEngineLock lock(*this);
    threads.swap(FThreads);
    queued.swap(FJobQueue);
  }
  // All workers are told to end before the first is joined, so their last jobs run out side by
  // side.
  for (auto& t : threads) t->Terminate();
  threads.clear();  // joins every worker
  // Whoever still waits for a queued job learns that it will not run.
  for (auto& job : queued) {
    // The message is stored before the job is marked done, since the waiting caller may read the
    // result right after that.
    job->S3Result().ErrorMessage = "File storage manager is stopping.";
    job->SetIsDone(true);
  }
}

bool TMultithreadedS3Manager::EnqueueJobList(TS3JobList& AJobList) {
  {
    TEngineLock lock(*this);
    // The limit is tested before adding, not per job: with 4999 queued and a limit of 5000, a list
    // of 100 is still accepted whole and leaves 5099.
    if (FStopping || static_cast<int>(FJobQueue.size()) >= MaxJobQueue) return false;
    for (const auto& job : AJobList.FJobs) FJobQueue.push_back(job);
    AJobList.FEngine = this;
    AJobList.FWaitForJobList = WaitForJobList;
  }
  // Called after the scope has released the lock, because StartJobs takes it again and the mutex
  // is not recursive.
  StartJobs();
  return true;
}

// Collects first and removes afterwards, since RemoveThread erases from the vector being walked.
void TMultithreadedS3Manager::ReapEndedThreads() {
  std::vector<TS3Thread*> ended;
  for (const auto& t : FThreads)
    if (t->Ended()) ended.push_back(t.get());
  for (TS3Thread* t : ended) RemoveThread(t);
}

// Erasing a worker joins its thread under the engine's lock. That is brief for an ended worker,
// which sets FEnded after its last use of that lock.
void TMultithreadedS3Manager::RemoveThread(TS3Thread* AThread) {
  std::erase_if(FThreads, [AThread](const std::unique_ptr<TS3Thread>& t) { return t.get() == AThread; });
}

void TMultithreadedS3Manager::StartJobs() {
  TEngineLock lock(*this);
  if (FStopping) return;
  ReapEndedThreads();
  while (!FJobQueue.empty()) {
    // A reference into the queue, valid until pop_front; the worker that takes the job keeps its
    // own shared pointer.
    const std::shared_ptr<TS3Job>& job = FJobQueue.front();
    bool started = false;
    for (auto& t : FThreads)
      if (t->StartJob(job)) {
        started = true;
        break;
      }
    if (!started) {
      // The job stays at the front until a worker becomes idle or an ended one makes room.
      if (static_cast<int>(FThreads.size()) >= MaxThreads) return;
      auto worker = std::make_unique<TS3Thread>(*this, job);
      worker->Start();
      FThreads.push_back(std::move(worker));
      const int alive = static_cast<int>(FThreads.size());
      int peak = FPeakThreads.load();
      // A failed exchange reloads peak, so the loop ends once the stored peak is at least alive.
      while (alive > peak && !FPeakThreads.compare_exchange_weak(peak, alive)) {
      }
    }
    // Removed only once a worker has it, so a job stays queued if starting its thread raises.
    FJobQueue.pop_front();
  }
}

void TMultithreadedS3Manager::Lock() { FCriticalSection.lock(); }

void TMultithreadedS3Manager::Unlock() { FCriticalSection.unlock(); }

// The state's address serves only to identify the list. Pending is not lowered for withdrawn jobs,
// which suits the list's destructor, where nobody waits any more.
void TMultithreadedS3Manager::WithdrawJobs(const TS3JobListState* AState) {
  TEngineLock lock(*this);
  std::erase_if(FJobQueue, [AState](const std::shared_ptr<TS3Job>& j) { return j->JobList() == AState; });
}

int TMultithreadedS3Manager::QueuedJobCount() {
  TEngineLock lock(*this);
  return static_cast<int>(FJobQueue.size());
}

int TMultithreadedS3Manager::ThreadCount() {
  TEngineLock lock(*this);
  ReapEndedThreads();
  return static_cast<int>(FThreads.size());
}

// The regular rounds matter after a failure: a worker that ends that way does not call StartJobs,
// so with the pool full the next round may be what replaces it.
void TMultithreadedS3Manager::SchedulerExecute(std::stop_token AStop) {
  while (!FStopping) {
    try {
      StartJobs();
    } catch (const std::exception& E) {
      Logger().Error(E, "", "TS3JobScheduler.Execute");
    }
    if (TStoppableThread::WaitForStop(AStop, std::chrono::milliseconds(SchedulerInterval.load()))) break;
  }
}

// ---------------------------------------------------------------------------------------
// Workers.

TS3Thread::TS3Thread(TMultithreadedS3Manager& AEngine, std::shared_ptr<TS3Job> AFirstJob)
    : FS3Manager(AEngine), FCurrentJob(std::move(AFirstJob)) {}

TS3Thread::~TS3Thread() {
  // Needed before Stop: the worker ignores the stop token and wakes only for a job or FTerminated.
  Terminate();
  FThread.Stop();
}

// The worker waits for its next job or FTerminated, which Terminate sets: it runs a job it
// was given before it ends.
void TS3Thread::Start() { FThread.Start([this](std::stop_token) { Execute(); }); }

// Testing and claiming happen under one lock, so two jobs cannot land on the same worker. A new
// worker is not idle, as it already holds its first job.
bool TS3Thread::StartJob(const std::shared_ptr<TS3Job>& AJob) {
  {
    std::lock_guard lock(FCriticalSection);
    if (!FIsIdle || FTerminated) return false;
    FCurrentJob = AJob;
    FIsIdle = false;
  }
  FWaitForNewJobEvent.notify_one();
  return true;
}

void TS3Thread::Terminate() {
  {
    std::lock_guard lock(FCriticalSection);
    FTerminated = true;
  }
  FWaitForNewJobEvent.notify_one();
}

void TS3Thread::Execute() {
  for (;;) {
    std::shared_ptr<TS3Job> job;
    {
      std::lock_guard lock(FCriticalSection);
      // This copy keeps the job alive while it runs, even if the caller has freed its list.
      job = FCurrentJob;
    }
    if (job) {
      ContextStack().Initialize("TS3Thread.Execute");
      bool failed = false;
      try {
        RunJob(*job);
      } catch (const std::exception& E) {
        // The job's list sees the job done and failed; this worker ends.
        job->S3Result().Failed(E);
        Logger().Error(E, "", "TS3Thread.Execute");
        failed = true;
      }
      ContextStack().Finalize();
      // Follows the last write to the result, because from here on the caller may read it on its
      // own thread.
      job->SetIsDone(true);
      {
        std::lock_guard lock(FCriticalSection);
        // The job is dropped and the worker made idle in one step; the StartJobs call below may
        // then hand this same worker its next job.
        FCurrentJob.reset();
        if (failed) {
          FTerminated = true;
        } else {
          FIsIdle = true;
        }
      }
      // A worker that became idle asks for the next queued job at once instead of waiting
      // for the scheduler's round.
      if (!failed) FS3Manager.StartJobs();
    }
    // A time-out merely leads to another round, so an idle worker stays in the pool until it is
    // terminated.
    std::unique_lock lock(FCriticalSection);
    if (FTerminated) break;
    if (!FCurrentJob)
      FWaitForNewJobEvent.wait_for(lock, std::chrono::milliseconds(FS3Manager.WorkerIdleWait.load()),
                                   [this] { return FCurrentJob || FTerminated; });
    if (FTerminated && !FCurrentJob) break;
  }
  {
    std::lock_guard lock(FCriticalSection);
    FIsIdle = false;
  }
  FEnded = true;
}

void TS3Thread::RunJob(TS3Job& AJob) {
  if (AJob.Operation() == eS3Operation_Put)
    PutFile(AJob);
  else
    DeleteFile(AJob);
}

void TS3Thread::PutFile(TS3Job& AJob) {
  TS3Result& result = AJob.S3Result();
  TS3ManagerAbstract& client = FS3Manager.S3Manager();
  // Up to four attempts, without a pause between them. A 503 answer ends the loop after one; a
  // lost connection, with code 0 and no ETag, uses them all unless the engine is stopping.
  for (int attempt = 0; attempt <= cNumRetries; ++attempt) {
    if (attempt > 0 && FS3Manager.Stopping()) break;
    try {
      result.Assign(client.PutObject(AJob.Bucket(), AJob.RepositoryPath(), AJob.SourcePath(), "", AJob.Checksum()));
    } catch (const std::exception& E) {
      result.Failed(E);
      Logger().Error(E, "", "TS3Thread.PutFile");
    }
    if (result.Success) break;
    Logger().Warn("Error uploading file %s, retry %d - %s",
                  {LogSafeText(AJob.SourcePath(), 1024), attempt, LogSafeText(result.ErrorMessage, 1024)},
                  "TS3Thread.PutFile");
    // Only failures without an HTTP answer are worth another attempt: an error status, or a
    // success whose ETag is not the digest sent, is the store's answer.
    if (result.ErrorCode != 0 || !result.ETag.empty()) break;
  }
}

void TS3Thread::DeleteFile(TS3Job& AJob) {
  TS3Result& result = AJob.S3Result();
  TS3ManagerAbstract& client = FS3Manager.S3Manager();
  for (int attempt = 0; attempt <= cNumRetries; ++attempt) {
    if (attempt > 0 && FS3Manager.Stopping()) break;
    // Unlike in PutFile, an exception is not caught here: it skips the remaining attempts and
    // reaches Execute, which records the failure and ends the worker.
    result.Assign(client.DeleteObject(AJob.Bucket(), AJob.RepositoryPath()));
    if (result.Success || result.ErrorCode != 0) break;
  }
}

}  // namespace quarn
