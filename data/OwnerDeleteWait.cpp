#include "data/OwnerDeleteWait.h"

#include <algorithm>
#include <atomic>

#include "data/zen_DataSource.h"

namespace quarn {

namespace {

// The wait of the call that runs on this thread, and what a connection keeps for it (owned;
// a plain pointer, so that the thread's state has no destructor of its own whose order
// against a connection freed at the thread's end would matter: the scope ends the keep).
struct TCallWait {
  bool Open = false;
  std::chrono::steady_clock::duration Spent{};
  const void* KeptBy = nullptr;
  TOwnerDeleteCallKeep* Kept = nullptr;
};
thread_local TCallWait tCallWait;

// Ends the keep (taken out of the thread's state first, so that its end sees a consistent one).
void EndKeep() noexcept {
  std::unique_ptr<TOwnerDeleteCallKeep> kept(tCallWait.Kept);
  tCallWait.Kept = nullptr;
  tCallWait.KeptBy = nullptr;
  kept.reset();
}

std::atomic<int64_t> gWaited{0};
std::atomic<int64_t> gUnwaited{0};

constexpr std::chrono::steady_clock::duration cBound = std::chrono::seconds(cOwnerDeleteWaitSeconds);

}  // namespace

TOwnerDeleteWaitScope::TOwnerDeleteWaitScope() : FOpened(!tCallWait.Open) {
  if (FOpened) {
    EndKeep();
    tCallWait.Open = true;
    tCallWait.Spent = {};
  }
}

TOwnerDeleteWaitScope::~TOwnerDeleteWaitScope() {
  if (!FOpened) return;
  EndKeep();
  tCallWait.Open = false;
  tCallWait.Spent = {};
}

TOwnerDeleteCallKeep* OwnerDeleteCallKept(const void* AConnection) {
  return tCallWait.Open && AConnection && tCallWait.KeptBy == AConnection ? tCallWait.Kept : nullptr;
}

bool KeepForOwnerDeleteCall(const void* AConnection, std::unique_ptr<TOwnerDeleteCallKeep>& AKeep) {
  if (!tCallWait.Open || !AConnection || !AKeep) return false;
  EndKeep();
  tCallWait.Kept = AKeep.release();
  tCallWait.KeptBy = AConnection;
  return true;
}

void EndOwnerDeleteCallKeep(const void* AConnection) noexcept {
  if (AConnection && tCallWait.KeptBy == AConnection) EndKeep();
}

TOwnerDeleteWait::TOwnerDeleteWait() : FSeconds(cOwnerDeleteWaitSeconds), FBegan(std::chrono::steady_clock::now()) {
  if (tCallWait.Open) FSeconds = OwnerDeleteWaitSecondsLeft(tCallWait.Spent);
  (FSeconds > 0 ? gWaited : gUnwaited).fetch_add(1, std::memory_order_relaxed);
}

TOwnerDeleteWait::~TOwnerDeleteWait() { End(false); }

void TOwnerDeleteWait::End(bool ARefused) {
  if (FEnded) return;
  FEnded = true;
  if (!tCallWait.Open) return;
  const std::chrono::steady_clock::duration took = std::chrono::steady_clock::now() - FBegan;
  tCallWait.Spent += ARefused ? std::max<std::chrono::steady_clock::duration>(took, std::chrono::seconds(FSeconds)) : took;
}

int32_t OwnerDeleteWaitSecondsLeft(std::chrono::steady_clock::duration ASpent) {
  const auto left = cBound - ASpent;
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  return static_cast<int32_t>(std::min<int64_t>(
      std::chrono::floor<std::chrono::seconds>(left + TOwnerDeleteWait::cWaitRoundingSlack).count(),
      cOwnerDeleteWaitSeconds));
}

TOwnerDeleteWaitCounts OwnerDeleteWaitCounts() {
  return {gWaited.load(std::memory_order_relaxed), gUnwaited.load(std::memory_order_relaxed)};
}

}  // namespace quarn
