#include "base/ParseBudget.h"

#include <algorithm>
#include <atomic>

#include "base/SystemExt.h"

namespace quarn {

namespace {

// The pool is drawn from in steps, so that a parse touches the shared counter once a step.
constexpr uint64_t cDrawStep = uint64_t(1) << 20;

std::atomic<uint64_t> gDrawn{0};
std::atomic<uint64_t> gProcessLimit{cDefaultProcessParseBytes};

thread_local TParseBudget* tCurrent = nullptr;

// Draws ABytes from the pool; false when that would pass its size.
bool DrawFromPool(uint64_t ABytes) noexcept {
  const uint64_t limit = gProcessLimit.load(std::memory_order_relaxed);
  uint64_t drawn = gDrawn.load(std::memory_order_relaxed);
  do {
    if (drawn + ABytes > limit) return false;
  } while (!gDrawn.compare_exchange_weak(drawn, drawn + ABytes, std::memory_order_relaxed));
  return true;
}

}  // namespace

TParseBudget::TParseBudget(uint64_t ALimit) : FLimit(ALimit) {}

TParseBudget::~TParseBudget() {
  if (FDrawn) gDrawn.fetch_sub(FDrawn, std::memory_order_relaxed);
}

bool TParseBudget::TryCharge(uint64_t ABytes) noexcept {
  const uint64_t wanted = FCharged + ABytes;
  if (wanted > FLimit) return false;
  if (wanted > FDrawn) {
    // The next step, or what is wanted when that is more; never past the limit.
    const uint64_t target = std::min(FLimit, std::max(wanted, FDrawn + cDrawStep));
    if (!DrawFromPool(target - FDrawn)) {
      FPoolSpent = true;
      return false;
    }
    FDrawn = target;
  }
  FCharged = wanted;
  return true;
}

void TParseBudget::ChargeSlow(uint64_t ABytes) {
  if (!TryCharge(ABytes)) Refuse();
}

void TParseBudget::Refuse() const {
  if (FPoolSpent)
    throw EParseBudgetExceeded(
        "The server is reading too many large requests at once; send this one again later.", 503, llWarn);
  throw EParseBudgetExceeded(Format("The request is too large to be read: its parsed form would take more than the "
                                    "%d bytes allowed for it.",
                                    static_cast<unsigned long long>(FLimit)),
                             413, llWarn);
}

void TParseBudget::SetLimit(uint64_t ALimit) { FLimit = std::max(ALimit, FCharged); }

uint64_t TParseBudget::LimitForText(uint64_t ASize) {
  const uint64_t most = (UINT64_MAX - cParseFloorBytes) / cParseBytesPerTextByte;
  return cParseFloorBytes + std::min(ASize, most) * cParseBytesPerTextByte;
}

uint64_t TParseBudget::ProcessDrawn() { return gDrawn.load(std::memory_order_relaxed); }
uint64_t TParseBudget::ProcessLimit() { return gProcessLimit.load(std::memory_order_relaxed); }
void TParseBudget::SetProcessLimit(uint64_t ALimit) { gProcessLimit.store(ALimit, std::memory_order_relaxed); }

TParseBudgetScope::TParseBudgetScope(TParseBudget* ABudget) : FPrevious(tCurrent) { tCurrent = ABudget; }
TParseBudgetScope::~TParseBudgetScope() { tCurrent = FPrevious; }

TParseBudget* CurrentParseBudget() noexcept { return tCurrent; }

}  // namespace quarn
