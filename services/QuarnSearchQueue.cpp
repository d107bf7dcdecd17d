/*
 * Keeps search index changes in memory, one pending change per key, and sends them to the search
 * service from a single background thread. Pushes from request threads merge into the pending map
 * under a lock; the sender takes the whole map as a pass and works through it without the lock. A
 * change the service refuses is parked with its own retry time, while an unreachable service puts
 * the rest of the pass back and pauses the sender. Too many pending changes collapse into one
 * rebuild mark. Stopping joins the sender first and then writes the unsent keys to a file.
 */
#include "services/QuarnSearchQueue.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "base/StoredFile.h"
#include "base/SystemLog.h"

namespace quarn {

TSearchUpdateQueue::TSearchUpdateQueue(std::string AIndexName, TOptions AOptions)
    : FIndexName(std::move(AIndexName)), FOptions(std::move(AOptions)) {}

// The sender uses this object's members, so it has to be joined before they are destroyed.
TSearchUpdateQueue::~TSearchUpdateQueue() { Stop(); }

void TSearchUpdateQueue::Start() {
  std::lock_guard<std::mutex> lock(FLock);
  // FStop is not reset anywhere here, so a queue once stopped cannot be started again.
  if (FThread.Started() || FStop) return;
  // The sender waits on FSignal for work or FStop, which a stop sets first.
  FThread.Start([this](std::stop_token) { Run(); });
}

void TSearchUpdateQueue::Stop() {
  {
    std::lock_guard<std::mutex> lock(FLock);
    // Setting the flag under the lock keeps the sender from testing it, missing the signal and
    // then waiting for good. A second call returns here, so the file is written once.
    if (FStop.exchange(true)) return;
  }
  FSignal.notify_all();
  FThread.Stop();
  // Must follow the join: on its way out the sender puts the unsent rest of its pass back, and
  // those keys belong in the file too.
  SavePending();
}

void TSearchUpdateQueue::PushAdd(const std::string& AKey, std::unique_ptr<TIndexedDocument> ADocument) {
  Push(AKey, std::shared_ptr<const TIndexedDocument>(std::move(ADocument)));
}

void TSearchUpdateQueue::PushDelete(const std::string& AKey) { Push(AKey, nullptr); }

void TSearchUpdateQueue::PushFromStore(const std::string& AKey) { Push(AKey, nullptr, true); }

// A change with neither a document nor AFromStore is a removal. Merging keeps the newest change of
// a key and remembers a removal it replaces: a removal followed by an addition becomes one
// addition with RemoveFirst set, and a further removal turns that into a plain removal again.
void TSearchUpdateQueue::Push(const std::string& AKey, std::shared_ptr<const TIndexedDocument> ADocument,
                              bool AFromStore) {
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (FRebuild) return;  // the rebuild will take this change too
    // A change set aside after a fault gives way to the newer one (its removal first, if it
    // was one or carried one).
    bool parkedRemoval = false;
    if (auto parked = FParked.find(AKey); parked != FParked.end()) {
      parkedRemoval = parked->second.RemoveFirst || (!parked->second.Document && !parked->second.FromStore);
      FParked.erase(parked);
    }
    auto it = FPending.find(AKey);
    if (it != FPending.end()) {
      // Worked out before ADocument is moved from in the assignment below, after which it would
      // test as empty.
      const bool addition = ADocument || AFromStore;
      const bool removalPending = it->second.RemoveFirst || (!it->second.Document && !it->second.FromStore);
      // The key keeps its place in FOrder, and its fault count starts again at 0.
      it->second = TChange{std::move(ADocument), 0, AFromStore, addition && removalPending};
      return;
    }
    // The changes the sender has taken and not yet sent count too: a service that is down
    // keeps them as it keeps these.
    if (FPending.size() + FInFlight >= FOptions.Cap) {
      Logger().Warn("More than " + std::to_string(FOptions.Cap) +
                    " search index updates are pending: the index is to be built again");
      FPending.clear();
      FOrder.clear();
      FParked.clear();
      FRebuild = true;
      return;
    }
    const bool addition = ADocument || AFromStore;
    FPending.emplace(AKey, TChange{std::move(ADocument), 0, AFromStore, addition && parkedRemoval});
    FOrder.push_back(AKey);
  }
  FSignal.notify_all();
}

bool TSearchUpdateQueue::RebuildMarked() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FRebuild;
}

bool TSearchUpdateQueue::TakeRebuildMark() {
  std::lock_guard<std::mutex> lock(FLock);
  // Reads and clears the mark in one locked step, so of several callers a single one gets true.
  return std::exchange(FRebuild, false);
}

size_t TSearchUpdateQueue::PendingCount() const {
  std::lock_guard<std::mutex> lock(FLock);
  // Changes the sender has taken for its current pass are not included.
  return FPending.size() + FParked.size();
}

size_t TSearchUpdateQueue::ParkedCount() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FParked.size();
}

std::vector<std::string> TSearchUpdateQueue::DroppedKeys() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FDropped;
}

// True when the full pause went by. Pushes signal the same condition, and the predicate keeps them
// from cutting the pause short.
bool TSearchUpdateQueue::PauseUnlessStopped(std::chrono::milliseconds APause) {
  std::unique_lock<std::mutex> lock(FLock);
  return !FSignal.wait_for(lock, APause, [this] { return FStop.load(); });
}

TSearchUpdateQueue::TOutcome TSearchUpdateQueue::Send(const std::string& AKey, const TChange& AChange,
                                                      std::string& AFault) {
  std::shared_ptr<const TIndexedDocument> built = AChange.Document;
  if (AChange.FromStore) {
    try {
      if (!FBuilder) throw std::runtime_error("no document builder");
      built = FBuilder(AKey);
    } catch (const std::exception& e) {
      // Reported as a fault, not as an unreachable service, so a key that cannot be built is set
      // aside without holding up the others.
      AFault = std::string("the document could not be built: ") + e.what();
      return TOutcome::Fault;
    }
  }
  std::unique_ptr<TSearchServiceSoapIntf> service = CreateSearchService();
  try {
    if (built && AChange.RemoveFirst) {
      service->RemoveDocument(FIndexName, AKey);
      AFault = service->FaultString();
      // Stopping before the addition leaves RemoveFirst set, so the next try does the removal
      // again.
      if (!AFault.empty()) return TOutcome::Fault;
    }
    if (built) {
      TDocument document;
      for (const auto& f : built->Fields) {
        auto* wire = new TDocumentField();
        wire->Name = f->Name;
        wire->Value = f->Value;
        document.Fields.Add(wire);
      }
      service->AddDocument(FIndexName, document);
    } else {
      // Also reached when the builder gave no document for a key to be read from the store: the
      // key is then removed from the index.
      service->RemoveDocument(FIndexName, AKey);
    }
  } catch (const std::exception& e) {
    // Faults come back in the fault text: what raises is the way to the service.
    AFault = e.what();
    return TOutcome::Unreachable;
  }
  AFault = service->FaultString();
  return AFault.empty() ? TOutcome::Sent : TOutcome::Fault;
}

void TSearchUpdateQueue::Settled() {
  std::lock_guard<std::mutex> lock(FLock);
  if (FInFlight > 0) --FInFlight;
}

void TSearchUpdateQueue::PutBack(std::vector<TEntry>& ARest, size_t AFrom) {
  std::lock_guard<std::mutex> lock(FLock);
  FInFlight = 0;
  if (FRebuild) return;
  // Inserting before the former front places the older changes ahead of those pushed during the
  // pass, in their own order.
  auto at = FOrder.begin();
  for (size_t i = AFrom; i < ARest.size(); ++i) {
    auto& [key, change] = ARest[i];
    if (FPending.count(key)) continue;  // a newer change of the key is pending already
    FPending.emplace(key, std::move(change));
    FOrder.insert(at, key);
  }
}

void TSearchUpdateQueue::Park(TEntry AEntry) {
  std::lock_guard<std::mutex> lock(FLock);
  if (FInFlight > 0) --FInFlight;
  if (FRebuild || FPending.count(AEntry.first)) return;  // a newer change of the key is pending
  FParked[AEntry.first] = std::move(AEntry.second);
}

void TSearchUpdateQueue::Run() {
  const TOutgoingCallCancel cancel(&FStop);  // a stop does not wait for the service's answer
  std::chrono::milliseconds pause = FOptions.FirstPause;
  while (!FStop) {
    std::vector<TEntry> pass;
    {
      std::unique_lock<std::mutex> lock(FLock);
      // The earliest next try of a change set aside.
      auto nextDue = [this] {
        auto due = std::chrono::steady_clock::time_point::max();
        for (const auto& [key, change] : FParked) due = std::min(due, change.Due);
        return due;
      };
      auto ready = [&] {
        return FStop.load() || !FOrder.empty() || (!FParked.empty() && nextDue() <= std::chrono::steady_clock::now());
      };
      while (!ready()) {
        if (FParked.empty())
          FSignal.wait(lock);
        else
          FSignal.wait_until(lock, nextDue());
      }
      if (FStop) return;
      // Relies on FOrder and FPending holding the same keys; at() would raise on a key missing
      // from the map.
      for (const std::string& key : FOrder) pass.emplace_back(key, std::move(FPending.at(key)));
      FOrder.clear();
      FPending.clear();
      const auto now = std::chrono::steady_clock::now();
      for (auto it = FParked.begin(); it != FParked.end();) {
        if (it->second.Due > now) {
          ++it;
          continue;
        }
        pass.emplace_back(it->first, std::move(it->second));
        it = FParked.erase(it);
      }
      // Set under the same lock that emptied the map, so a push cannot see the taken changes
      // missing from the cap.
      FInFlight = pass.size();
    }
    for (size_t i = 0; i < pass.size(); ++i) {
      if (FStop) {
        PutBack(pass, i);
        return;
      }
      auto& [key, change] = pass[i];
      std::string fault;
      const TOutcome outcome = Send(key, change, fault);
      if (outcome == TOutcome::Sent) {
        Settled();
        pause = FOptions.FirstPause;
        continue;
      }
      // An unreachable service does not add to the count. With MaxFaults 3, the first two faults
      // park the change and the third drops it.
      if (outcome == TOutcome::Fault && ++change.Faults >= FOptions.MaxFaults) {
        Logger().Error("The search index update of " + key + " was dropped after " +
                       std::to_string(change.Faults) + " faults: " + fault);
        std::lock_guard<std::mutex> lock(FLock);
        if (FInFlight > 0) --FInFlight;
        FDropped.push_back(key);
        continue;
      }
      if (outcome == TOutcome::Fault) {
        // The service answered, and refused this change alone: the others go on at once.
        std::chrono::milliseconds wait = FOptions.FirstPause;
        // Doubles per earlier fault up to the longest pause: with 60 s and 10 min the waits are
        // 60, 120, 240, 480 and then 600 s. The inner max keeps a LongestPause below FirstPause
        // from shortening the wait.
        for (int k = 1; k < change.Faults; ++k) wait = std::min(wait * 2, std::max(FOptions.LongestPause, FOptions.FirstPause));
        Logger().Warn("The search service refused the index update of " + key + " (" + fault +
                      "); it is set aside and tried again in " + std::to_string(wait.count()) +
                      " ms, the other updates go on");
        change.Due = std::chrono::steady_clock::now() + wait;
        Park(std::move(pass[i]));
        continue;
      }
      Logger().Warn("The search index update of " + key + " is tried again later: " + fault);
      PutBack(pass, i);
      if (!PauseUnlessStopped(pause)) return;
      // Grows over successive failures to reach the service; the next change sent resets it.
      pause = std::min(pause * 2, std::max(FOptions.LongestPause, FOptions.FirstPause));
      break;
    }
  }
}

// Writes keys without their documents or the kind of change, so whoever loads them must find the
// current state in the store.
void TSearchUpdateQueue::SavePending() {
  if (FOptions.PendingFile.empty()) return;
  std::lock_guard<std::mutex> lock(FLock);
  if (FOrder.empty() && FParked.empty() && !FRebuild) return;
  std::string text;
  if (FRebuild) text.append(cSearchRebuildMark).push_back('\n');
  for (const std::string& key : FOrder) text.append(key).push_back('\n');
  for (const auto& [key, change] : FParked) text.append(key).push_back('\n');
  // Replaced whole: a write the volume cuts short leaves the file of the last stop as it was.
  try {
    ReplaceFileWhole(FOptions.PendingFile, text, 0666);
  } catch (const std::exception&) {
    Logger().Error("The pending search index updates could not be written to " + FOptions.PendingFile);
  }
}

// Reading consumes the file: it is removed afterwards, and the caller then holds the keys. A
// rebuild mark comes back as an ordinary line that the caller has to tell from a key. A missing
// file gives an empty list.
std::vector<std::string> TSearchUpdateQueue::LoadPendingKeys(const std::string& APath) {
  std::vector<std::string> keys;
  std::ifstream in(APath);
  if (!in) return keys;
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) keys.push_back(line);
  // Closed first because Windows refuses to remove a file that is still open this way.
  in.close();
  std::error_code ec;
  std::filesystem::remove(APath, ec);
  return keys;
}

}  // namespace quarn
