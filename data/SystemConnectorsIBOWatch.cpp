// The Firebird driver: the watch over the in-process engine after a fault.
#include <ibase.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/ProcessRestart.h"
#include "base/SystemLog.h"
#include "data/SystemConnectorsIBO.h"
#include "data/SystemConnectorsIBOInternal.h"

namespace quarn {

namespace {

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
  pid_t Watcher = 0;  // the process whose thread watches; 0 for none
  TFirebirdProbeTarget Target;
  std::chrono::steady_clock::time_point LastFault{};
};
TWatchState& WatchState() {
  static TWatchState* state = new TWatchState;
  return *state;
}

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
    std::this_thread::sleep_until(fault + std::chrono::seconds(cEngineProbeDelaySeconds));
    std::string error;
    const TEngineProbe probe = ProbeFirebirdEngine(target, std::chrono::seconds(cEngineWedgeSeconds), error);
    if (probe == TEngineProbe::NoAnswer) {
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

}  // namespace

TEngineProbe ProbeFirebirdEngine(const TFirebirdProbeTarget& ATarget, std::chrono::milliseconds ABound,
                                 std::string& AError) {
  auto state = std::make_shared<TProbeState>();
  try {
    std::thread([state, ATarget] {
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
    }).detach();
  } catch (const std::exception& e) {
    // Without a thread there is no probe: nothing is decided.
    AError = ExceptionMessage(e);
    return TEngineProbe::Refused;
  }
  std::unique_lock<std::mutex> lock(state->Lock);
  if (!state->Done.wait_for(lock, ABound, [&] { return state->Finished; })) return TEngineProbe::NoAnswer;
  AError = state->Error;
  return AError.empty() ? TEngineProbe::Answered : TEngineProbe::Refused;
}

void NoteFirebirdEngineFault(const TFirebirdProbeTarget& ATarget) {
  const pid_t self = ::getpid();
  TWatchState& w = WatchState();
  std::lock_guard<std::mutex> lock(w.Lock);
  w.Target = ATarget;
  w.LastFault = std::chrono::steady_clock::now();
  // A child made by fork() has no copy of its parent's thread.
  if (w.Watcher == self) return;
  w.Watcher = self;
  try {
    std::thread(&Watch).detach();
  } catch (...) {
    w.Watcher = 0;  // the next fault tries again
  }
}

}  // namespace quarn
