// Prepared statements a connection keeps after their last use, found again by a key (their
// text, or what they write), so that a statement that runs again on the connection is not
// prepared again. Every engine's cache is one of these; the engine keeps only what is its
// own: how a statement is prepared, reset before it is kept, and freed (TStatement's
// destructor frees it, a unique_ptr with the engine's deleter).
//
// The rules, the same for every engine:
//   - A kept statement is lent to one user at a time: Take hands it over and it leaves the
//     cache; Keep gives it back. Several statements of one key may be kept (two record sets
//     of the same text open at once); Take lends the most recently kept of them.
//   - At most Bound statements are kept: a statement kept into a full cache makes the least
//     recently kept one go first (freed). A bound of 0 keeps nothing.
//   - DropAll frees every idle statement; those lent out are kept when given back (the
//     connection goes on: a change of the database's structure, a prepare refused at the
//     server's limit of prepared statements).
//   - EndGeneration frees every idle statement and ends the generation: one lent out before
//     is freed when given back instead of kept. For the connection that broke, ended or now
//     holds another session, whose statements no longer belong to it.
//   - A statement that could not be kept (no memory) is freed; keeping never raises.
// A cache belongs to one connection and is used by that connection's thread alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace quarn {

template <class TKey, class TStatement>
class TIdleStatementCache {
 public:
  explicit TIdleStatementCache(size_t ABound) noexcept : FBound(ABound) {}
  TIdleStatementCache(const TIdleStatementCache&) = delete;
  TIdleStatementCache& operator=(const TIdleStatementCache&) = delete;

  // The most recently kept idle statement whose key equals AKey (any type the key compares
  // with), now lent to the caller; an empty one when none is kept.
  template <class TProbe>
  TStatement Take(const TProbe& AKey) {
    for (size_t i = FIdle.size(); i-- > 0;) {
      if (FIdle[i].first == AKey) {
        TStatement taken = std::move(FIdle[i].second);
        FIdle.erase(FIdle.begin() + static_cast<std::ptrdiff_t>(i));
        return taken;
      }
    }
    return TStatement();
  }

  // Keeps a statement lent out in generation AGeneration (the Generation() when it was
  // taken or prepared) under AKey, as the most recently kept. A statement of an ended
  // generation is freed instead; so is the least recently kept one when the cache is full.
  void Keep(TKey AKey, TStatement AStatement, uint64_t AGeneration) noexcept {
    if (AGeneration != FGeneration || FBound == 0) return;  // AStatement is freed as it goes
    if (FIdle.size() >= FBound) FIdle.erase(FIdle.begin());
    try {
      FIdle.emplace_back(std::move(AKey), std::move(AStatement));
    } catch (...) {
      // No memory for the entry: AStatement, not moved, is freed as it goes.
    }
  }

  // Frees every idle statement; those lent out are kept when given back.
  void DropAll() noexcept { FIdle.clear(); }

  // Frees every idle statement and ends the generation: those lent out are freed when
  // given back.
  void EndGeneration() noexcept {
    FIdle.clear();
    ++FGeneration;
  }

  // Calls AVisit(key, statement) for each idle statement, least recently kept first: an
  // engine that must let a statement's handle go without a call to the server (an
  // inherited session) does so here before the statements are dropped.
  template <class TVisit>
  void ForEachIdle(TVisit&& AVisit) {
    for (auto& [key, statement] : FIdle) AVisit(static_cast<const TKey&>(key), statement);
  }

  uint64_t Generation() const noexcept { return FGeneration; }
  size_t Count() const noexcept { return FIdle.size(); }
  size_t Bound() const noexcept { return FBound; }

 private:
  size_t FBound;
  uint64_t FGeneration = 0;
  std::vector<std::pair<TKey, TStatement>> FIdle;  // least recently kept first
};

}  // namespace quarn
