// What refused a statement of the store, by kind: the layers above the data layer act on a
// failure's kind (answer a rule's own message for a refused unique key, run a write again
// after a deadlock) and never on the wording of its message, which is for the client.
#pragma once

#include <cstdint>
#include <string>

namespace quarn {

enum class TStoreFailureKind : uint8_t {
  None,            // no failure of the store, or one that nobody above acts on
  UniqueKey,       // a unique key of the store's rules refused the value (Key names it)
  DuplicateRow,    // another key (a primary key) refused the row
  Deadlock,        // a deadlock or lock conflict: the write may be sent again
  Unavailable,     // the database could not be reached; nothing was changed
  Busy,            // the database answers, but what the call needed stayed held by another for its whole bound; nothing was changed
  OutcomeUnknown,  // the link was lost while a commit was on its way
  NotFound,        // no row of the object named (by its GUID) is stored: nothing was changed
  MissingReference,  // the row names a row of another table that is not stored (its reference refused it)
};

struct TStoreFailure {
  TStoreFailureKind Kind = TStoreFailureKind::None;
  // The name (upper case) of the unique key that refused the write; empty for every other kind.
  std::string Key;

  bool Is(TStoreFailureKind AKind) const { return Kind == AKind; }
  // The database could not do the call now, for a while (unavailable or busy): nothing was
  // changed, the call may be sent again a few seconds later, and a route that answers a status
  // of its own answers 503.
  bool TryAgainLater() const { return Kind == TStoreFailureKind::Unavailable || Kind == TStoreFailureKind::Busy; }
  // The database did not answer: it could not be reached, or the link to it was lost (also
  // while a commit was on its way, whose outcome is then unknown). While it is gone every
  // call meets such a failure, so their lines go through the one log of such failures
  // (data/DatabaseFailureLog.h), once an interval for each place and reason.
  bool DatabaseGone() const {
    return Kind == TStoreFailureKind::Unavailable || Kind == TStoreFailureKind::OutcomeUnknown;
  }
};

}  // namespace quarn
