// The queue that keeps the search index in step with stored changes. Changes are queued by
// document key, the last change of a key winning (a document to add, which replaces the
// indexed one, or a removal), except that an addition queued after a removal of its key is
// sent after that removal, both in one turn (an update is a removal and an addition); a
// thread of the queue's own sends them to the search service, so a change never waits for
// the service.
//
// Sending: each pass takes the pending changes in the order their keys were queued. When the
// service cannot be reached, the change and the rest of its pass go back to the front of the
// queue and are sent again after a pause (growing from the first to the longest pause); no
// change is lost that way. When the service answers a fault (it refused that one change: a
// document it cannot take), the change is set aside at once (said in the log) and the rest
// of the pass goes on without a pause: one refused change never holds back the others. A
// change set aside is tried again on its own after a pause (growing with its faults),
// unless a newer change of its key comes first, and dropped (logged with its key) at its
// third fault.
//
// More pending keys than the cap become one rebuild mark instead: the pending changes are
// dropped and whoever owns the index builds it again from the store (TakeRebuildMark).
//
// Stop ends the thread at once (also during a pause) and joins it; what is still pending is
// written, key by key, to the pending file, which LoadPendingKeys reads back at next start so
// that those objects can be queued again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/StoppableThread.h"
#include "services/pvx_SearchClient.h"

namespace quarn {

// The line of the pending file that stands for a rebuild mark.
inline constexpr const char* cSearchRebuildMark = "*";

class TSearchUpdateQueue {
 public:
  struct TOptions {
    size_t Cap = 100000;  // pending keys before a rebuild mark
    int MaxFaults = 3;    // faults of one change before it is dropped
    std::chrono::milliseconds FirstPause{std::chrono::seconds(60)};
    std::chrono::milliseconds LongestPause{std::chrono::minutes(10)};
    std::string PendingFile;  // where Stop leaves what is pending; empty: nowhere
  };

  TSearchUpdateQueue(std::string AIndexName, TOptions AOptions);
  ~TSearchUpdateQueue();
  TSearchUpdateQueue(const TSearchUpdateQueue&) = delete;
  TSearchUpdateQueue& operator=(const TSearchUpdateQueue&) = delete;

  // Starts the sending thread (once); changes queued before wait for it.
  void Start();
  // Ends the thread at once, joins it and writes what is pending to the pending file.
  void Stop();

  void PushAdd(const std::string& AKey, std::unique_ptr<TIndexedDocument> ADocument);
  void PushAdd(const std::string& AKey, std::shared_ptr<const TIndexedDocument> ADocument) {
    Push(AKey, std::move(ADocument));
  }
  void PushDelete(const std::string& AKey);
  // Queues the key's document to be built from the store when its turn comes (by the
  // document builder; an object no longer stored is removed from the index). Keys saved
  // by a previous run and documents that could not be built at once come this way.
  void PushFromStore(const std::string& AKey);

  // Builds the current document of a key from the store; nullptr when the object is gone.
  // An exception counts as a fault of the change. Set before Start.
  using TDocumentBuilder = std::function<std::unique_ptr<TIndexedDocument>(const std::string& AKey)>;
  void SetDocumentBuilder(TDocumentBuilder ABuilder) { FBuilder = std::move(ABuilder); }

  // True once the cap was passed (until taken).
  bool RebuildMarked() const;
  // Takes the rebuild mark: true when there was one.
  bool TakeRebuildMark();
  // Pending changes, those set aside after a fault included.
  size_t PendingCount() const;
  // The changes set aside after a fault, waiting for their next try.
  size_t ParkedCount() const;
  // The keys dropped after their last fault, oldest first.
  std::vector<std::string> DroppedKeys() const;

  // The keys (and the rebuild mark) a previous Stop left in `APath`, in order; the file is
  // removed. Empty when there is none.
  static std::vector<std::string> LoadPendingKeys(const std::string& APath);

 private:
  struct TChange {
    std::shared_ptr<const TIndexedDocument> Document;  // nullptr: a removal
    int Faults = 0;
    bool FromStore = false;  // the document is built from the store when sent
    bool RemoveFirst = false;  // a removal of the key was queued before this addition
    std::chrono::steady_clock::time_point Due{};  // set aside: not tried again before
  };
  using TEntry = std::pair<std::string, TChange>;
  enum class TOutcome { Sent, Fault, Unreachable };

  void Push(const std::string& AKey, std::shared_ptr<const TIndexedDocument> ADocument, bool AFromStore = false);
  void Run();
  TOutcome Send(const std::string& AKey, const TChange& AChange, std::string& AFault);
  // Puts `ARest` back before what is pending; a key queued again meanwhile keeps its newer change.
  void PutBack(std::vector<TEntry>& ARest, size_t AFrom);
  // Sets a change the service refused aside until its next try.
  void Park(TEntry AEntry);
  bool PauseUnlessStopped(std::chrono::milliseconds APause);
  // One change of the sender's pass is done with (sent, dropped or set aside).
  void Settled();
  void SavePending();

  const std::string FIndexName;
  const TOptions FOptions;
  mutable std::mutex FLock;
  std::condition_variable FSignal;
  std::list<std::string> FOrder;          // guarded by FLock
  std::map<std::string, TChange> FPending;  // guarded by FLock
  std::map<std::string, TChange> FParked;   // set aside after a fault; guarded by FLock
  size_t FInFlight = 0;                   // taken by the sender, not yet sent; guarded by FLock
  bool FRebuild = false;                  // guarded by FLock
  std::vector<std::string> FDropped;      // guarded by FLock
  std::atomic<bool> FStop{false};
  TDocumentBuilder FBuilder;
  TStoppableThread FThread;
};

}  // namespace quarn
