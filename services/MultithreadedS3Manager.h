// The S3 job engine: one S3 client, a queue of jobs shared by every caller, a pool of up to
// 60 worker threads that run one job each at a time, and a scheduler thread that starts
// queued jobs every half second. A worker that finishes its job takes the next queued one
// at once. The S3 file store packs the uploads or deletions of one
// call into a job list, queues it and waits for it.
//
// Lifetimes: the jobs of a list are shared by the list, the queue and the worker running
// them, so a caller that gives up after its time-out may free its list at once: the list's
// destructor withdraws its jobs that are still queued, and a job already running finishes
// on its worker and is freed after it. The engine's destructor stops the scheduler, wakes
// the idle workers and joins every thread before it frees the client; a worker stops
// retrying once the engine is stopping.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/StoppableThread.h"
#include "services/S3.h"

namespace quarn {

enum TS3Operation { eS3Operation_Put = 0, eS3Operation_Delete = 1 };

// Queued jobs at which new lists are refused.
inline constexpr int cMaxJobQueue = 5000;
// Workers per engine.
inline constexpr int cMaxThreads = 60;
// Retries after the first attempt of a put or delete (4 attempts in all).
inline constexpr int cNumRetries = 3;
// Milliseconds a caller waits for a list, before scaling by its size.
inline constexpr uint64_t cWaitForJobList = 300000;
// Milliseconds between two rounds of the scheduler.
inline constexpr uint64_t cSchedulerInterval = 500;
// Milliseconds an idle worker waits for a job before it looks again.
inline constexpr uint64_t cWorkerIdleWait = 60000;

// The outcome of one S3 job or listing.
class TS3Result : public TObject {
 public:
  std::string ErrorMessage;
  int32_t ErrorCode = 0;  // the HTTP status of a failed answer, 0 when none
  bool Success = false;
  std::string ETag;  // a put's answer's (TS3CallResult::ETag)
  bool Unreachable = false;  // failed because the store could not be reached (EServiceUnreachable)
  void Assign(const TS3CallResult& R) {
    ErrorMessage = R.ErrorMessage;
    ErrorCode = R.ErrorCode;
    Success = R.Success;
    ETag = R.ETag;
    Unreachable = false;
  }
  // The failure a call raised.
  void Failed(const std::exception& E);
};

class TS3JobList;
class TMultithreadedS3Manager;

// What a list's jobs share with it: the count of jobs not yet done and the event of the
// last one. It outlives the list while a job still runs.
struct TS3JobListState {
  std::mutex Lock;
  std::condition_variable DoneEvent;
  size_t Pending = 0;
  // Called by a job that became done: the last one signals DoneEvent.
  void OnJobDone();
};

class TS3Job : public TObject {
 public:
  TS3Job(TS3Operation AOperation, std::shared_ptr<TS3JobListState> AJobList, std::string ARepositoryPath,
         std::string ABucket, std::string ASourcePath, std::string AChecksum = {});

  // Read by the caller once the job is done; written by the worker that runs it.
  TS3Result& S3Result() { return FS3Result; }
  bool GetIsDone();
  void SetIsDone(bool ADone);

  TS3Operation Operation() const { return FOperation; }
  const std::string& RepositoryPath() const { return FRepositoryPath; }
  const std::string& SourcePath() const { return FSourcePath; }
  const std::string& Bucket() const { return FBucket; }
  // A put's MD5 digest of its file, sent and checked as PutObject's Checksum; empty: none.
  const std::string& Checksum() const { return FChecksum; }
  const TS3JobListState* JobList() const { return FJobList.get(); }

 private:
  TS3Result FS3Result;
  bool FIsDone = false;
  TS3Operation FOperation;
  std::string FRepositoryPath;
  std::string FSourcePath;
  std::string FBucket;
  std::string FChecksum;
  std::shared_ptr<TS3JobListState> FJobList;
  std::mutex FCriticalSection;
};

class TS3JobList : public TObject {
 public:
  TS3JobList();
  // Withdraws the jobs still queued; running ones finish on their workers.
  ~TS3JobList() override;
  TS3JobList(const TS3JobList&) = delete;
  TS3JobList& operator=(const TS3JobList&) = delete;

  // A put of the file; AChecksum (the file's MD5 digest, or empty) as PutObject takes it.
  void AddPutJob(const std::string& ABucket, const std::string& ARepositoryPath, const std::string& ASourcePath,
                 const std::string& AChecksum = {});
  void AddDeleteJob(const std::string& ABucket, const std::string& ARepositoryPath);

  int Count() const { return static_cast<int>(FJobs.size()); }
  // nullptr for an index outside 0 .. Count - 1.
  TS3Job* Job(int AIndex) const;
  int64_t TotalFileSize() const { return FTotalFileSize; }

  // True when every job is done; false when the time-out (cWaitForJobList ms, or that per
  // whole MiB of upload when more than 5 MiB) passed first.
  bool WaitUntilDone();
  bool AllJobsDone();

 private:
  friend class TMultithreadedS3Manager;
  std::shared_ptr<TS3JobListState> FState;
  std::vector<std::shared_ptr<TS3Job>> FJobs;
  int64_t FTotalFileSize = 0;
  TMultithreadedS3Manager* FEngine = nullptr;  // set when queued
  uint64_t FWaitForJobList = cWaitForJobList;
};

class TS3Thread;

class TMultithreadedS3Manager : public TObject {
 public:
  // Makes the client with S3ManagerClass (or AClient when given) and starts the scheduler.
  TMultithreadedS3Manager(const std::string& APublicKey, const std::string& APrivateKey,
                          std::unique_ptr<TS3ManagerAbstract> AClient = nullptr);
  ~TMultithreadedS3Manager() override;
  TMultithreadedS3Manager(const TMultithreadedS3Manager&) = delete;
  TMultithreadedS3Manager& operator=(const TMultithreadedS3Manager&) = delete;

  // Timings and bounds; the defaults are the constants above (tests shorten them).
  uint64_t WaitForJobList = cWaitForJobList;
  std::atomic<uint64_t> SchedulerInterval{cSchedulerInterval};
  std::atomic<uint64_t> WorkerIdleWait{cWorkerIdleWait};
  int MaxThreads = cMaxThreads;
  int MaxJobQueue = cMaxJobQueue;

  // The shared client: its calls may run on several threads at once.
  TS3ManagerAbstract& S3Manager() { return *FS3Manager; }

  // False when the queue holds MaxJobQueue jobs or more (nothing queued); otherwise queues
  // every job of the list, starts what can start and answers true.
  bool EnqueueJobList(TS3JobList& AJobList);
  // Hands queued jobs to workers as far as possible.
  void StartJobs();

  // The engine's lock, which guards the queue and the worker list: taken by Lock, given back
  // by Unlock. The engine's own operations (queuing, starting, withdrawing and counting jobs)
  // take it this way; it is not re-entrant, so a holder calls none of them meanwhile.
  void Lock();
  void Unlock();

  int QueuedJobCount();
  int ThreadCount();
  // The most workers alive at one time since the engine was made.
  int PeakThreadCount() const { return FPeakThreads.load(); }
  bool Stopping() const { return FStopping.load(); }

 private:
  friend class TS3JobList;
  friend class TS3Thread;
  void WithdrawJobs(const TS3JobListState* AState);
  void SchedulerExecute(std::stop_token AStop);
  void ReapEndedThreads();  // under FCriticalSection
  // Takes a worker that has ended out of the worker list, which frees it (under
  // FCriticalSection).
  void RemoveThread(TS3Thread* AThread);

  std::unique_ptr<TS3ManagerAbstract> FS3Manager;
  std::deque<std::shared_ptr<TS3Job>> FJobQueue;
  std::vector<std::unique_ptr<TS3Thread>> FThreads;
  std::mutex FCriticalSection;
  std::atomic<bool> FStopping{false};
  std::atomic<int> FPeakThreads{0};
  TStoppableThread FScheduler;
};

// One worker: runs the job handed to it, then waits (idle) for the next.
class TS3Thread {
 public:
  TS3Thread(TMultithreadedS3Manager& AEngine, std::shared_ptr<TS3Job> AFirstJob);
  ~TS3Thread();  // joins the thread
  TS3Thread(const TS3Thread&) = delete;
  TS3Thread& operator=(const TS3Thread&) = delete;

  void Start();
  // Gives the job to the worker when it is idle.
  bool StartJob(const std::shared_ptr<TS3Job>& AJob);
  void Terminate();
  bool Ended() const { return FEnded.load(); }

 private:
  void Execute();
  void RunJob(TS3Job& AJob);
  void PutFile(TS3Job& AJob);
  void DeleteFile(TS3Job& AJob);

  TMultithreadedS3Manager& FS3Manager;
  std::mutex FCriticalSection;
  std::condition_variable FWaitForNewJobEvent;
  std::shared_ptr<TS3Job> FCurrentJob;
  bool FIsIdle = false;
  bool FTerminated = false;
  std::atomic<bool> FEnded{false};
  TStoppableThread FThread;
};

}  // namespace quarn
