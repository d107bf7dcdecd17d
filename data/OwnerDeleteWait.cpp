#include "data/OwnerDeleteWait.h"

#include <algorithm>
#include <atomic>

#include "data/zen_DataSource.h"

namespace quarn {

namespace {

// The wait of the call that runs on this thread.
struct TCallWait {
  bool Open = false;
  std::chrono::steady_clock::duration Spent{};
};
thread_local TCallWait tCallWait;

std::atomic<int64_t> gWaited{0};
std::atomic<int64_t> gUnwaited{0};

constexpr std::chrono::steady_clock::duration cBound = std::chrono::seconds(cOwnerDeleteWaitSeconds);

}  // namespace

TOwnerDeleteWaitScope::TOwnerDeleteWaitScope() : FOpened(!tCallWait.Open) {
  if (FOpened) tCallWait = {true, {}};
}

TOwnerDeleteWaitScope::~TOwnerDeleteWaitScope() {
  if (FOpened) tCallWait = {};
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
