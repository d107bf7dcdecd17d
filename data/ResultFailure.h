// A result's failure raised on as an exception: the result's message, and the kind of the
// store's failure it told of, so that whoever answers or logs the exception acts on that kind
// as on the store's failure itself (a database that is gone is answered 503 and logged once an
// interval). Its class name is EPVXException's, as the plain raise of the message was.
#pragma once

#include <string_view>

#include "base/SystemExceptions.h"
#include "data/StoreFailure.h"

namespace quarn {

class EResultFailure : public EPVXException {
 public:
  EResultFailure(std::string_view AMessage, TStoreFailure AFailure)
      : EPVXException(AMessage, {}, 0, llError), Failure(std::move(AFailure)) {}
  TStoreFailure Failure;
};

// Raises AMessage as a failure of the kind AFailure (EResultFailure).
[[noreturn]] inline void RaiseResultFailure(std::string_view AMessage, const TStoreFailure& AFailure) {
  throw EResultFailure(AMessage, AFailure);
}

}  // namespace quarn
