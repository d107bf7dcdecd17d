#include "base/ParseBudget.h"

#include <time.h>

#include <algorithm>
#include <atomic>

#include "base/SystemExt.h"

namespace quarn {

namespace {

// The pool is drawn from in steps, so that a parse touches the shared counter once a step.
constexpr uint64_t cDrawStep = uint64_t(1) << 20;

struct TPool {
  std::atomic<uint64_t> Drawn{0};
  std::atomic<uint64_t> Limit{cDefaultProcessParseBytes};
};
TPool gPools[2];
std::atomic<double> gDefaultCpuLimit{cParseCpuSeconds};

thread_local TParseBudget* tCurrent = nullptr;

// Draws ABytes from the pool; false when that would pass its size.
bool DrawFromPool(TPool& APool, uint64_t ABytes) noexcept {
  const uint64_t limit = APool.Limit.load(std::memory_order_relaxed);
  uint64_t drawn = APool.Drawn.load(std::memory_order_relaxed);
  do {
    if (drawn + ABytes > limit) return false;
  } while (!APool.Drawn.compare_exchange_weak(drawn, drawn + ABytes, std::memory_order_relaxed));
  return true;
}

// The calling thread's time so far, in seconds.
double ThreadCpuSeconds() noexcept {
  timespec now{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return 0;
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

TParseBudget::TParseBudget(uint64_t ALimit, uint64_t ATextBytes)
    : FLimit(ALimit), FPool(PoolForText(ATextBytes)), FCpuLimit(DefaultCpuLimit()) {}

TParseBudget::~TParseBudget() {
  if (FDrawn) gPools[FPool].Drawn.fetch_sub(FDrawn, std::memory_order_relaxed);
}

double TParseBudget::CpuSeconds() const {
  return FCpuSpentBefore + (FCpuScopeStart >= 0 ? ThreadCpuSeconds() - FCpuScopeStart : 0);
}

bool TParseBudget::WithinCpuLimit() const noexcept {
  return FCpuScopeStart < 0 || FCpuSpentBefore + ThreadCpuSeconds() - FCpuScopeStart <= FCpuLimit;
}

bool TParseBudget::TryCharge(uint64_t ABytes) noexcept {
  const uint64_t wanted = FCharged + ABytes;
  if (wanted > FLimit) return false;
  if (wanted > FDrawn) {
    // The parse's time is looked at once a step: a step is a few thousand nodes.
    if (!WithinCpuLimit()) {
      FCpuSpent = true;
      return false;
    }
    // The next step, or what is wanted when that is more; never past the limit.
    const uint64_t target = std::min(FLimit, std::max(wanted, FDrawn + cDrawStep));
    if (!DrawFromPool(gPools[FPool], target - FDrawn)) {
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
  if (FCpuSpent)
    throw EParseBudgetExceeded("The request takes too long to be read: its parse would take more than the " +
                                   FloatToStr(FCpuLimit) + " seconds of the server's time allowed for it.",
                               413, llWarn);
  if (FPoolSpent && FPool == ppSmallTexts)
    throw EParseBudgetExceeded("The server is reading too many requests at once; send this one again later.", 503,
                               llWarn);
  if (FPoolSpent)
    throw EParseBudgetExceeded(
        "The server is reading too many large requests at once; send this one again later.", 503, llWarn);
  throw EParseBudgetExceeded(Format("The request is too large to be read: its parsed form would take more than the "
                                    "%d bytes allowed for it.",
                                    static_cast<unsigned long long>(FLimit)),
                             413, llWarn);
}

void TParseBudget::SetLimit(uint64_t ALimit) { FLimit = std::max(ALimit, FCharged); }

void TParseBudget::SetLimit(uint64_t ALimit, uint64_t ATextBytes) {
  // What was drawn goes back to the pool it came from.
  if (FDrawn == 0) FPool = PoolForText(ATextBytes);
  SetLimit(ALimit);
}

uint64_t TParseBudget::LimitForText(uint64_t ASize) {
  const uint64_t most = (UINT64_MAX - cParseFloorBytes) / cParseBytesPerTextByte;
  return cParseFloorBytes + std::min(ASize, most) * cParseBytesPerTextByte;
}

uint64_t TParseBudget::ProcessDrawn(TParsePool APool) { return gPools[APool].Drawn.load(std::memory_order_relaxed); }
uint64_t TParseBudget::ProcessLimit(TParsePool APool) { return gPools[APool].Limit.load(std::memory_order_relaxed); }
void TParseBudget::SetProcessLimit(uint64_t ALimit, TParsePool APool) {
  gPools[APool].Limit.store(ALimit, std::memory_order_relaxed);
}

double TParseBudget::DefaultCpuLimit() { return gDefaultCpuLimit.load(std::memory_order_relaxed); }
void TParseBudget::SetDefaultCpuLimit(double ASeconds) { gDefaultCpuLimit.store(ASeconds, std::memory_order_relaxed); }

// A scope starts the budget's clock unless one installed before on this thread runs it.
TParseBudgetScope::TParseBudgetScope(TParseBudget* ABudget) : FPrevious(tCurrent), FBudget(nullptr) {
  tCurrent = ABudget;
  if (ABudget && ABudget->FCpuScopeStart < 0) {
    ABudget->FCpuScopeStart = ThreadCpuSeconds();
    FBudget = ABudget;
  }
}

TParseBudgetScope::~TParseBudgetScope() {
  tCurrent = FPrevious;
  if (FBudget) {
    FBudget->FCpuSpentBefore += ThreadCpuSeconds() - FBudget->FCpuScopeStart;
    FBudget->FCpuScopeStart = -1;
  }
}

TParseBudget* CurrentParseBudget() noexcept { return tCurrent; }

}  // namespace quarn
