// The component rebuild: when the settings ask for it (General/ReBuildComponents = "1"), the
// start runs one TComponentsBuilder beside the request threads. It writes again the
// component record of every revision of the component content type, a page of 500 at a
// time through UpsertComponent, with its own request context (no HTTP caller, access
// control "None", the options "IncludeAllItemRevisions", "IncludeAllChildObjects" and
// "IncludeItemRevisionParameter"). It logs
//
//   "Rebuilding components <time>"            at the start
//   "Components processed - <n>"               after each page
//   "Failed to update component <HRID>. <m>"   per revision that failed (and goes on)
//   "Rebuilding components - Done"             at the end (a failed page read is logged as
//                                              an error first)
//
// The shut-down stops it between two revisions and joins its thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quarn {

class TActionRequest;

inline constexpr int32_t cComponentsBuilderPageSize = 500;

class TComponentsBuilder {
 public:
  // Prepares the request context; the thread is not started.
  TComponentsBuilder();
  // Stops and joins the thread.
  ~TComponentsBuilder();
  TComponentsBuilder(const TComponentsBuilder&) = delete;
  TComponentsBuilder& operator=(const TComponentsBuilder&) = delete;

  void Start();
  // Asks the thread to stop after the revision it is writing and waits for it.
  void Stop();
  // True once the work has ended (done, failed or stopped).
  bool Finished() const { return FFinished.load(); }
  TActionRequest& Request() { return *FRequest; }

  // The rebuild itself (the thread's body); answers the number of revisions processed.
  int Execute();

 private:
  std::unique_ptr<TActionRequest> FRequest;
  std::atomic<bool> FStopping{false};
  std::atomic<bool> FFinished{false};
  std::thread FThread;
};

// Starts the process's rebuild (a running one is stopped first).
void RebuildComponents();
// Stops the process's rebuild, if any, and joins its thread; the shut-down calls it.
void StopComponentsBuilder();

}  // namespace quarn
