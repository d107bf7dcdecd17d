// The Firebird driver: the watch over the in-process engine after a fault.
#include <dlfcn.h>
#include <ibase.h>
#include <link.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/BackgroundThreads.h"
#include "base/ProcessRestart.h"
#include "base/StoppableThread.h"
#include "base/SystemLog.h"
#include "data/SystemConnectorsIBO.h"
#include "data/SystemConnectorsIBOInternal.h"

namespace quarn {

namespace {

// ---------------------------------------------------------------------------------------
// Threads that call into the engine on the side of a request (a probe, a cancel, the detach
// of a broken attachment). The engine may hold such a call for good, so they are not joined:
// the end of the process waits a while for those still running (cAsideEndMs) and leaves the
// rest. What they run stays mapped whatever the end of the process unloads: this library and
// the engine's are kept loaded (RTLD_NODELETE) from the first such thread on, so that a call
// the engine lets go late returns into code that is still there.

constexpr int cAsideEndMs = 3000;

struct TAsideThreads {
  std::mutex Lock;
  std::condition_variable Ended;
  size_t Running = 0;
};
TAsideThreads& AsideThreads() {
  static TAsideThreads* threads = new TAsideThreads;
  return *threads;
}

int KeepMapped(dl_phdr_info* AInfo, size_t, void*) {
  const char* name = AInfo->dlpi_name;
  if (name && *name && (std::strstr(name, "libEngine") || std::strstr(name, "libfbclient")))
    ::dlopen(name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  return 0;
}

void KeepEngineCodeMapped() {
  static std::once_flag once;
  std::call_once(once, [] {
    Dl_info self{};
    if (::dladdr(reinterpret_cast<void*>(&KeepEngineCodeMapped), &self) && self.dli_fname)
      ::dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    ::dl_iterate_phdr(&KeepMapped, nullptr);
  });
}

void WaitForAsideThreads() {
  TAsideThreads& a = AsideThreads();
  std::unique_lock<std::mutex> lock(a.Lock);
  a.Ended.wait_for(lock, std::chrono::milliseconds(cAsideEndMs), [&] { return a.Running == 0; });
}

// What one probe found, shared by the thread that waits for it and the thread that runs it
// (which may outlive the wait).
struct TProbeState {
  std::mutex Lock;
  std::condition_variable Done;
  bool Finished = false;
  std::string Error;
};

// A fresh attachment of its own (never one of the pool), a read-only transaction and one row
// of RDB$DATABASE: every step a request takes before it reads its own rows. Raises the
// engine's error.
void ReadOneRow(const TFirebirdProbeTarget& ATarget) {
  EnterLocalEngine();
  TFBAttachment att;
  std::string dpb(1, static_cast<char>(isc_dpb_version1));
  const auto add = [&](char ATag, const std::string& AValue) {
    if (AValue.empty() || AValue.size() > 255) return;
    dpb.push_back(ATag);
    dpb.push_back(static_cast<char>(AValue.size()));
    dpb += AValue;
  };
  add(isc_dpb_user_name, ATarget.UserName);
  add(isc_dpb_password, ATarget.Password);
  add(isc_dpb_lc_ctype, ATarget.CharSet);
  ISC_STATUS_ARRAY status;
  ClearStaleInterrupt();
  isc_attach_database(status, static_cast<short>(ATarget.Database.size()), ATarget.Database.c_str(), att.Db.Handle(),
                      static_cast<short>(dpb.size()), dpb.data());
  Check(status);
  att.Owner = ::getpid();
  isc_tr_handle& tr = ReadTransaction(att);
  TFBStatementHandle statement;
  statement.Allocate(att);
  const std::string sql = "SELECT 1 FROM RDB$DATABASE";
  TXSQLDAPtr out = NewXSQLDA(1);
  isc_dsql_prepare(status, &tr, statement.Handle(), static_cast<unsigned short>(sql.size()), sql.c_str(), SQL_DIALECT_V6,
                   out.get());
  Check(status, &att);
  ISC_LONG value = 0;
  short isNull = 0;
  out->sqlvar[0].sqldata = reinterpret_cast<char*>(&value);
  out->sqlvar[0].sqlind = &isNull;
  out->sqlvar[0].sqltype = SQL_LONG | 1;
  out->sqlvar[0].sqllen = sizeof value;
  isc_dsql_execute(status, &tr, statement.Handle(), SQL_DIALECT_V6, nullptr);
  Check(status, &att);
  isc_dsql_fetch(status, statement.Handle(), SQL_DIALECT_V6, out.get());
  Check(status, &att);
  statement.Drop();
  att.ReadTr.CommitOrRollback();
  ClearStaleInterrupt();
  att.Db.Detach();
}

// The watch of this process: the latest fault and what it was met on. Its thread is not
// joined (a probe may hang in the engine for good, which is what it watches for), so what it
// reads is never destroyed: a process that ends while it sleeps frees nothing under it.
struct TWatchState {
  std::mutex Lock;
  std::condition_variable Wake;
  pid_t Watcher = 0;  // the process whose thread watches; 0 for none
  bool Stopping = false;
  TStoppableThread Thread;  // waits on Wake for Stopping
  TFirebirdProbeTarget Target;
  std::chrono::steady_clock::time_point LastFault{};
};
TWatchState& WatchState() {
  static TWatchState* state = new TWatchState;
  return *state;
}

bool WatchStopping() {
  TWatchState& w = WatchState();
  std::lock_guard<std::mutex> lock(w.Lock);
  return w.Stopping;
}

TEngineProbe ProbeEngine(const TFirebirdProbeTarget& ATarget, std::chrono::milliseconds ABound, std::string& AError,
                         bool AWatch);

void Watch() {
  TWatchState& w = WatchState();
  for (;;) {
    TFirebirdProbeTarget target;
    std::chrono::steady_clock::time_point fault;
    {
      std::lock_guard<std::mutex> lock(w.Lock);
      target = w.Target;
      fault = w.LastFault;
    }
    // A few seconds for the requests that met the fault to let their attachments go.
    {
      std::unique_lock<std::mutex> lock(w.Lock);
      if (w.Wake.wait_until(lock, fault + std::chrono::seconds(cEngineProbeDelaySeconds), [&] { return w.Stopping; }))
        return;
    }
    std::string error;
    const TEngineProbe probe = ProbeEngine(target, std::chrono::seconds(cEngineWedgeSeconds), error, true);
    if (probe == TEngineProbe::NoAnswer) {
      if (WatchStopping()) return;
      {
        std::lock_guard<std::mutex> lock(w.Lock);
        w.Watcher = 0;
      }
      RequestProcessRestart("the database engine has not answered a read of one row on a fresh attachment for " +
                            std::to_string(cEngineWedgeSeconds) + " s after an error that broke an attachment");
      return;
    }
    if (probe == TEngineProbe::Refused)
      Logger().Warn("The database engine refused a read of one row after an error that broke an attachment: " + error);
    std::lock_guard<std::mutex> lock(w.Lock);
    // Another fault while this probe ran: probed again after it.
    if (w.LastFault == fault) {
      w.Watcher = 0;
      return;
    }
  }
}

// ---------------------------------------------------------------------------------------
// The engine-call watch.

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One thread's calls into the engine: written by that thread, read by the watch.
struct TCallSlot {
  pid_t Pid = 0;
  clockid_t Cpu{};
  bool HasCpu = false;
  int Depth = 0;  // the thread's own
  std::atomic<uint64_t> Call{0};
  std::atomic<int64_t> SinceMs{0};  // 0: not inside the engine
  std::atomic<FB_API_HANDLE> Db{0};
  std::atomic<int32_t> LockTimeout{0};
  std::atomic<bool> Local{false};
  // The watch's own.
  uint64_t SeenCall = 0;
  int64_t SeenAtMs = 0;
  int64_t SeenCpuNs = 0;
  bool Cancelled = false;
  int64_t CancelledAtMs = 0;
  bool Reported = false;
};

// Never destroyed: the watch's thread is not joined (it may look while the process ends).
struct TCallRegistry {
  std::mutex Lock;
  std::vector<TCallSlot*> Slots;
  std::atomic<pid_t> Watcher{0};
  std::atomic<int64_t> WaitSeconds{cEngineWaitSeconds};
  std::atomic<int64_t> CancelSeconds{cEngineCancelSeconds};
  std::atomic<size_t> Cancelled{0};
  std::atomic<size_t> Wedged{0};
  // The watch's thread, joined when the process's threads stop (StopBackgroundThreads).
  // After that it starts again only with a new attachment: the calls the end of the process
  // makes (pooled attachments detached) are not watched.
  std::mutex ThreadLock;
  std::condition_variable Wake;
  bool Stopping = false;
  bool Parked = false;
  TStoppableThread Thread;  // waits on Wake for Stopping
};
TCallRegistry& CallRegistry() {
  static TCallRegistry* registry = new TCallRegistry;
  return *registry;
}

// The calling thread's slot, registered on first use and removed when the thread ends. The
// main thread's thread-locals end before the process's static objects, whose destructors may
// still call the engine (a pool closing its connections): once the slot is gone, such calls
// are not watched, and no slot is made again. The slot and that mark are plain thread-locals
// of their own: a destructor's stores to its own members may be dropped by the compiler.
thread_local TCallSlot* tCallSlot = nullptr;
thread_local bool tCallSlotGone = false;
struct TSlotHolder {
  bool Kept = false;
  void Keep() { Kept = true; }  // makes the holder, and so its end, the calling thread's
  ~TSlotHolder() {
    TCallSlot* slot = tCallSlot;
    tCallSlot = nullptr;
    tCallSlotGone = true;
    if (!slot) return;
    TCallRegistry& r = CallRegistry();
    {
      std::lock_guard<std::mutex> lock(r.Lock);
      r.Slots.erase(std::remove(r.Slots.begin(), r.Slots.end(), slot), r.Slots.end());
    }
    delete slot;
  }
};
thread_local TSlotHolder tSlotHolder;

int64_t ThreadCpuNs(const TCallSlot& ASlot, bool& AOk) {
  timespec ts{};
  AOk = ASlot.HasCpu && ::clock_gettime(ASlot.Cpu, &ts) == 0;
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Asks the engine to cancel what runs on ADb, on a thread of its own: the request is only
// posted, but nothing here may wait on a wedged engine.
void CancelOn(FB_API_HANDLE ADb) {
  if (!ADb) return;
  try {
    RunEngineCallAside([ADb] {
      FB_API_HANDLE db = ADb;
      ISC_STATUS_ARRAY status;
      fb_cancel_operation(status, &db, fb_cancel_raise);
    });
  } catch (...) {
  }
}

void WatchCalls() {
  TCallRegistry& r = CallRegistry();
  const pid_t self = ::getpid();
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(r.ThreadLock);
      if (r.Wake.wait_for(lock, std::chrono::seconds(1), [&] { return r.Stopping; })) return;
    }
    if (r.Watcher.load() != self) return;
    const int64_t wait = r.WaitSeconds.load(std::memory_order_relaxed);
    const int64_t grace = r.CancelSeconds.load(std::memory_order_relaxed);
    std::vector<FB_API_HANDLE> cancel;
    std::string wedged;
    {
      std::lock_guard<std::mutex> lock(r.Lock);
      const int64_t now = SteadyMs();
      for (TCallSlot* slot : r.Slots) {
        if (slot->Pid != self) continue;
        const int64_t since = slot->SinceMs.load();
        const uint64_t call = slot->Call.load();
        if (since == 0) {
          slot->SeenCall = 0;
          continue;
        }
        bool ok = false;
        const int64_t cpu = ThreadCpuNs(*slot, ok);
        if (!ok) continue;
        if (call != slot->SeenCall) {
          slot->SeenCall = call;
          slot->SeenAtMs = now;
          slot->SeenCpuNs = cpu;
          slot->Cancelled = slot->Reported = false;
          continue;
        }
        const int64_t waited = now - since;
        const int64_t bound = (wait + std::max<int64_t>(slot->LockTimeout.load(), 0)) * 1000;
        if (!slot->Cancelled) {
          const int64_t watched = now - slot->SeenAtMs;
          // Next to no processor time while it was watched: waiting, not working.
          const bool idle = (cpu - slot->SeenCpuNs) * 20 < watched * 1000000;
          if (waited >= bound && watched * 2 >= bound && idle) {
            slot->Cancelled = true;
            slot->CancelledAtMs = now;
            cancel.push_back(slot->Db.load());
            r.Cancelled.fetch_add(1);
          }
        } else if (!slot->Reported && now - slot->CancelledAtMs >= grace * 1000) {
          slot->Reported = true;
          r.Wedged.fetch_add(1);
          if (slot->Local.load() && wedged.empty())
            wedged = "the database engine has kept a call waiting for " + std::to_string(waited / 1000) +
                     " s, using no processor time, and did not end it when it was cancelled";
        }
      }
    }
    for (const FB_API_HANDLE db : cancel) {
      // Bounded: a call the engine keeps waiting may be held by a frozen data volume, which
      // holds a line of the log written to it as well, and the watch must go on.
      LogWithinBound(llWarn, "A call has waited inside the database engine for longer than its bound, using no "
                             "processor time: it is cancelled");
      CancelOn(db);
    }
    if (!wedged.empty()) RequestProcessRestart(wedged);
  }
}

void StopEngineWatches();

void StartCallWatch(pid_t ASelf) {
  TCallRegistry& r = CallRegistry();
  std::lock_guard<std::mutex> lock(r.ThreadLock);
  if (r.Parked || r.Watcher.load() == ASelf) return;
  // (A process made by fork() has no copy of its parent's thread: not started here.)
  if (r.Thread.Started()) {
    // A watch that ended by itself (another process took the registry over): waited for.
    if (r.Thread.OnThread()) return;
    r.Thread.Stop();
  }
  r.Stopping = false;
  r.Watcher.store(ASelf);
  try {
    r.Thread.Start([](std::stop_token) { WatchCalls(); });
    AddBackgroundThreadsStop("the database engine's watches", &StopEngineWatches);
  } catch (...) {
    r.Watcher.store(0);  // the next call tries again
  }
}

void StopCallWatch() {
  TCallRegistry& r = CallRegistry();
  {
    std::lock_guard<std::mutex> lock(r.ThreadLock);
    r.Parked = true;
    r.Stopping = true;
  }
  r.Wake.notify_all();
  r.Thread.Stop();  // from the watch itself: it ends on its own
  r.Watcher.store(0);
}

void StopFaultWatch() {
  TWatchState& w = WatchState();
  {
    std::lock_guard<std::mutex> lock(w.Lock);
    w.Stopping = true;
  }
  w.Wake.notify_all();
  w.Thread.Stop();  // from the watch itself: it ends on its own
  std::lock_guard<std::mutex> lock(w.Lock);
  w.Watcher = 0;
  w.Stopping = false;
}

void StopEngineWatches() {
  StopCallWatch();
  StopFaultWatch();
  WaitForAsideThreads();
}

}  // namespace

TEngineCall::TEngineCall(const TFBAttachment* AAttachment, bool ALocal) noexcept {
  if (tCallSlotGone) return;
  try {
    TCallSlot* slot = tCallSlot;
    if (!slot) {
      tSlotHolder.Keep();
      auto made = std::make_unique<TCallSlot>();
      made->Pid = ::getpid();
      made->HasCpu = ::pthread_getcpuclockid(::pthread_self(), &made->Cpu) == 0;
      TCallRegistry& r = CallRegistry();
      {
        std::lock_guard<std::mutex> lock(r.Lock);
        r.Slots.push_back(made.get());
      }
      slot = tCallSlot = made.release();
    }
    if (slot->Depth++ > 0) return;
    FOuter = true;
    // A new attachment: the watch, stopped with the process's threads, may start again.
    if (!AAttachment) {
      TCallRegistry& r = CallRegistry();
      std::lock_guard<std::mutex> lock(r.ThreadLock);
      r.Parked = false;
    }
    const FB_API_HANDLE db = AAttachment ? *const_cast<TFBAttachment*>(AAttachment)->Db.Handle() : 0;
    slot->Db.store(db, std::memory_order_relaxed);
    slot->LockTimeout.store(AAttachment ? AAttachment->LockTimeoutSeconds : cDefaultLockTimeout,
                            std::memory_order_relaxed);
    slot->Local.store(AAttachment ? AAttachment->Local : ALocal, std::memory_order_relaxed);
    slot->Call.fetch_add(1, std::memory_order_relaxed);
    slot->SinceMs.store(SteadyMs(), std::memory_order_release);
    if (CallRegistry().Watcher.load(std::memory_order_relaxed) != slot->Pid) StartCallWatch(slot->Pid);
  } catch (...) {
  }
}

TEngineCall::~TEngineCall() {
  TCallSlot* slot = tCallSlot;
  if (!slot) return;
  --slot->Depth;
  if (FOuter) slot->SinceMs.store(0, std::memory_order_release);
}

TEngineCallWatchCounts EngineCallWatchCounts() {
  TCallRegistry& r = CallRegistry();
  TEngineCallWatchCounts counts{r.Cancelled.load(), r.Wedged.load(), 0};
  const pid_t self = ::getpid();
  {
    std::lock_guard<std::mutex> lock(r.ThreadLock);
    counts.Threads += r.Thread.Started();
  }
  {
    TWatchState& w = WatchState();
    std::lock_guard<std::mutex> lock(w.Lock);
    counts.Threads += w.Thread.Started() && w.Watcher == self;
  }
  TAsideThreads& a = AsideThreads();
  std::lock_guard<std::mutex> lock(a.Lock);
  counts.Threads += a.Running;
  return counts;
}

void SetEngineCallBounds(std::chrono::seconds AWait, std::chrono::seconds ACancel) {
  TCallRegistry& r = CallRegistry();
  r.WaitSeconds.store(AWait.count() > 0 ? AWait.count() : cEngineWaitSeconds);
  r.CancelSeconds.store(ACancel.count() > 0 ? ACancel.count() : cEngineCancelSeconds);
}

void RunEngineCallAside(std::function<void()> AWork) {
  KeepEngineCodeMapped();
  TAsideThreads& a = AsideThreads();
  {
    std::lock_guard<std::mutex> lock(a.Lock);
    ++a.Running;
  }
  try {
    std::thread([work = std::move(AWork)]() mutable {
      try {
        work();
      } catch (...) {
      }
      work = nullptr;
      TAsideThreads& ended = AsideThreads();
      std::lock_guard<std::mutex> lock(ended.Lock);
      --ended.Running;
      ended.Ended.notify_all();
    }).detach();
  } catch (...) {
    std::lock_guard<std::mutex> lock(a.Lock);
    --a.Running;
    throw;
  }
}

TEngineProbe ProbeFirebirdEngine(const TFirebirdProbeTarget& ATarget, std::chrono::milliseconds ABound,
                                 std::string& AError) {
  return ProbeEngine(ATarget, ABound, AError, false);
}

namespace {

// AWatch: the fault watch's probe, whose wait ends early when the watch is stopped.
TEngineProbe ProbeEngine(const TFirebirdProbeTarget& ATarget, std::chrono::milliseconds ABound, std::string& AError,
                         bool AWatch) {
  auto state = std::make_shared<TProbeState>();
  try {
    RunEngineCallAside([state, ATarget] {
      std::string error;
      try {
        ReadOneRow(ATarget);
      } catch (const std::exception& e) {
        error = ExceptionMessage(e);
        if (error.empty()) error = "failed";
      } catch (...) {
        error = "failed";
      }
      std::lock_guard<std::mutex> lock(state->Lock);
      state->Error = std::move(error);
      state->Finished = true;
      state->Done.notify_all();
    });
  } catch (const std::exception& e) {
    // Without a thread there is no probe: nothing is decided.
    AError = ExceptionMessage(e);
    return TEngineProbe::Refused;
  }
  const auto until = std::chrono::steady_clock::now() + ABound;
  std::unique_lock<std::mutex> lock(state->Lock);
  for (;;) {
    // The fault watch looks at its stop every fifth of a second while it waits.
    const auto slice =
        AWatch ? std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(200)) : until;
    if (state->Done.wait_until(lock, slice, [&] { return state->Finished; })) break;
    if (std::chrono::steady_clock::now() >= until) return TEngineProbe::NoAnswer;
    lock.unlock();
    const bool stopping = WatchStopping();
    lock.lock();
    if (stopping) return TEngineProbe::NoAnswer;
  }
  AError = state->Error;
  return AError.empty() ? TEngineProbe::Answered : TEngineProbe::Refused;
}

}  // namespace

void NoteFirebirdEngineFault(const TFirebirdProbeTarget& ATarget) {
  const pid_t self = ::getpid();
  TWatchState& w = WatchState();
  std::lock_guard<std::mutex> lock(w.Lock);
  w.Target = ATarget;
  w.LastFault = std::chrono::steady_clock::now();
  if (w.Watcher == self || w.Stopping) return;
  // (A child made by fork() has no copy of its parent's thread: not started there.)
  if (w.Thread.Started()) {
    if (w.Thread.OnThread()) return;
    w.Thread.Stop();  // it has ended: it set Watcher to 0 first
  }
  w.Watcher = self;
  try {
    w.Thread.Start([](std::stop_token) { Watch(); });
    AddBackgroundThreadsStop("the database engine's watches", &StopEngineWatches);
  } catch (...) {
    w.Watcher = 0;  // the next fault tries again
  }
}

}  // namespace quarn
