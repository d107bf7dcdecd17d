// The memory that the parsed trees of outside text may hold.
//
// A tree of a text costs a multiple of the text (an XML element or a JSON value is a few
// hundred bytes, however short its text): a parse of what a client sent is charged to a
// budget, so that a text costs at most a bounded multiple of its size, or a small fixed
// amount for a caller not known yet, and the parse refuses once that is spent. The budgets
// draw on process-wide pools, so that many large parses at once cannot exhaust the
// machine's memory either: what a budget drew goes back to its pool when it ends, with the
// tree it paid for. Texts of up to cSmallParseTextBytes draw on a pool of their own, so that
// large texts being read never leave a small call without memory.
//
// A parse also takes at most cParseCpuSeconds of its thread's time (counted while the budget
// is installed): a text whose parse takes longer is refused, whoever sent it.
//
// The parsers charge the budget installed on their thread (TParseBudgetScope); a parse on a
// thread without one is not bounded here (texts the server made or read from its own
// files).
//
//   TParseBudget budget(TParseBudget::LimitForText(body.size()));   // lives with the tree
//   { TParseBudgetScope scope(budget); document.SetValue(body); }
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/SystemExceptions.h"

namespace quarn {

// A tree costs at most this many bytes for each byte of its text, on top of
// cParseFloorBytes.
inline constexpr uint64_t cParseBytesPerTextByte = 24;
inline constexpr uint64_t cParseFloorBytes = uint64_t(4) << 20;
// The budget of a text whose sender is not known yet (no session has passed).
inline constexpr uint64_t cAnonymousParseBytes = uint64_t(8) << 20;
// What the budgets of each pool together may hold, unless set otherwise (SetProcessLimit).
inline constexpr uint64_t cDefaultProcessParseBytes = uint64_t(1) << 30;
// The largest text of a small call: one that stays in memory as the server reads it.
inline constexpr uint64_t cSmallParseTextBytes = uint64_t(1) << 20;
// A walk that looks into a body before it is parsed (for the session, or the name of the
// call) searches ahead for the names it wants only once it is this far into the text: the
// names mostly stand near the start, where the search would cost more than the walk.
inline constexpr size_t cScanLookFromBytes = 4096;
// The thread time a parse may take, unless set otherwise (SetCpuLimit, SetDefaultCpuLimit).
inline constexpr double cParseCpuSeconds = 5.0;

// The pools: texts of up to cSmallParseTextBytes, and larger ones (also those whose size is
// not said).
enum TParsePool : uint8_t { ppSmallTexts, ppLargeTexts };

// A parse refused for its budget: "The request is too large to be read: ..." (413), "The
// request takes too long to be read: ..." (413), or "The server is reading too many large
// requests at once ..." (503; "too many requests" for the pool of small ones).
class EParseBudgetExceeded : public EPVXClientException {
 public:
  using EPVXClientException::EPVXClientException;
  const char* ClassName() const noexcept override { return "EParseBudgetExceeded"; }
};

class TParseBudget {
 public:
  // A budget of ALimit bytes for a text of ATextBytes (its size chooses the pool; a size not
  // said counts as a large text).
  explicit TParseBudget(uint64_t ALimit, uint64_t ATextBytes = UINT64_MAX);
  ~TParseBudget();
  TParseBudget(const TParseBudget&) = delete;
  TParseBudget& operator=(const TParseBudget&) = delete;

  // Counts ABytes more against the budget and the pool; raises EParseBudgetExceeded (and
  // counts nothing) when either is spent.
  void Charge(uint64_t ABytes) {
    if (FCharged + ABytes <= FDrawn) {
      FCharged += ABytes;
      return;
    }
    ChargeSlow(ABytes);
  }
  // Charge without raising: false when the budget or the pool is spent (Refusal() then
  // raises what Charge would have raised).
  bool TryCharge(uint64_t ABytes) noexcept;
  [[noreturn]] void Refuse() const;

  uint64_t Charged() const { return FCharged; }
  uint64_t Limit() const { return FLimit; }
  // Lowers or raises the limit (not below what is charged already).
  void SetLimit(uint64_t ALimit);
  // The same for a text of ATextBytes, which chooses the pool (before anything is charged).
  void SetLimit(uint64_t ALimit, uint64_t ATextBytes);
  TParsePool Pool() const { return FPool; }
  // The thread time the budget's parses took so far, and the bound on it.
  double CpuSeconds() const;
  double CpuLimit() const { return FCpuLimit; }
  void SetCpuLimit(double ASeconds) { FCpuLimit = ASeconds; }
  // The bound on time of the budgets made from now on.
  static double DefaultCpuLimit();
  static void SetDefaultCpuLimit(double ASeconds);

  // cParseFloorBytes + cParseBytesPerTextByte per byte of a text of ASize bytes.
  static uint64_t LimitForText(uint64_t ASize);
  // The pool of a text of ATextBytes.
  static TParsePool PoolForText(uint64_t ATextBytes) {
    return ATextBytes <= cSmallParseTextBytes ? ppSmallTexts : ppLargeTexts;
  }
  // What all budgets hold from a pool now, and its size.
  static uint64_t ProcessDrawn(TParsePool APool = ppLargeTexts);
  static uint64_t ProcessLimit(TParsePool APool = ppLargeTexts);
  static void SetProcessLimit(uint64_t ALimit, TParsePool APool = ppLargeTexts);

 private:
  friend class TParseBudgetScope;
  void ChargeSlow(uint64_t ABytes);
  // Whether the thread time of the parses so far is within the bound.
  bool WithinCpuLimit() const noexcept;
  uint64_t FLimit;
  uint64_t FCharged = 0;
  uint64_t FDrawn = 0;  // drawn from the pool, in steps
  TParsePool FPool;
  bool FPoolSpent = false;
  bool FCpuSpent = false;
  double FCpuLimit;
  double FCpuSpentBefore = 0;  // thread time of the scopes that ended
  double FCpuScopeStart = -1;  // thread time when the scope installed now began (-1: none)
};

// Installs a budget on the calling thread for its lifetime (the one before comes back
// after); nullptr installs none. The thread's time while it is installed counts against the
// budget's bound on time.
class TParseBudgetScope {
 public:
  explicit TParseBudgetScope(TParseBudget* ABudget);
  explicit TParseBudgetScope(TParseBudget& ABudget) : TParseBudgetScope(&ABudget) {}
  ~TParseBudgetScope();
  TParseBudgetScope(const TParseBudgetScope&) = delete;
  TParseBudgetScope& operator=(const TParseBudgetScope&) = delete;

 private:
  TParseBudget* FPrevious;
  TParseBudget* FBudget;
};

// The budget installed on the calling thread, nullptr when none is.
TParseBudget* CurrentParseBudget() noexcept;

// Charges the current budget, if there is one.
inline void ChargeParse(uint64_t ABytes) {
  if (TParseBudget* budget = CurrentParseBudget()) budget->Charge(ABytes);
}

}  // namespace quarn
