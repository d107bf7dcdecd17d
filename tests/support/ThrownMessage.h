// The message of the exception an action raises, for tests that compare it.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "base/SystemExceptions.h"

namespace quarn::test_support {

// The message of the exception AAction raises (ExceptionMessage), or "<no exception>".
inline std::string ThrownMessage(const std::function<void()>& AAction) {
  try {
    AAction();
  } catch (const std::exception& e) {
    return ExceptionMessage(e);
  }
  return "<no exception>";
}

}  // namespace quarn::test_support
