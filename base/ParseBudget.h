// The memory that the parsed trees of outside text may hold.
//
// A tree of a text costs a multiple of the text (an XML element or a JSON value is a few
// hundred bytes, however short its text): a parse of what a client sent is charged to a
// budget, so that a text costs at most a bounded multiple of its size, or a small fixed
// amount for a caller not known yet, and the parse refuses once that is spent. All budgets
// draw on one process-wide pool, so that many large parses at once cannot exhaust the
// machine's memory either: what a budget drew goes back to the pool when it ends, with the
// tree it paid for.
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
// What all budgets together may hold, unless set otherwise (SetProcessLimit).
inline constexpr uint64_t cDefaultProcessParseBytes = uint64_t(1) << 30;

// A parse refused for its budget: "The request is too large to be read: ..." (413), or
// "The server is reading too many large requests at once ..." (503).
class EParseBudgetExceeded : public EPVXClientException {
 public:
  using EPVXClientException::EPVXClientException;
  const char* ClassName() const noexcept override { return "EParseBudgetExceeded"; }
};

class TParseBudget {
 public:
  explicit TParseBudget(uint64_t ALimit);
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

  // cParseFloorBytes + cParseBytesPerTextByte per byte of a text of ASize bytes.
  static uint64_t LimitForText(uint64_t ASize);
  // What all budgets hold from the pool now, and its size.
  static uint64_t ProcessDrawn();
  static uint64_t ProcessLimit();
  static void SetProcessLimit(uint64_t ALimit);

 private:
  void ChargeSlow(uint64_t ABytes);
  uint64_t FLimit;
  uint64_t FCharged = 0;
  uint64_t FDrawn = 0;  // drawn from the pool, in steps
  bool FPoolSpent = false;
};

// Installs a budget on the calling thread for its lifetime (the one before comes back
// after); nullptr installs none.
class TParseBudgetScope {
 public:
  explicit TParseBudgetScope(TParseBudget* ABudget);
  explicit TParseBudgetScope(TParseBudget& ABudget) : TParseBudgetScope(&ABudget) {}
  ~TParseBudgetScope();
  TParseBudgetScope(const TParseBudgetScope&) = delete;
  TParseBudgetScope& operator=(const TParseBudgetScope&) = delete;

 private:
  TParseBudget* FPrevious;
};

// The budget installed on the calling thread, nullptr when none is.
TParseBudget* CurrentParseBudget() noexcept;

// Charges the current budget, if there is one.
inline void ChargeParse(uint64_t ABytes) {
  if (TParseBudget* budget = CurrentParseBudget()) budget->Charge(ABytes);
}

}  // namespace quarn
