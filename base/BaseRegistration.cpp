/*
 * Runs two start-up steps under one call_once, logging before the schema class.
 */
#include "base/BaseRegistration.h"

#include <mutex>

namespace quarn {

void RegisterBaseClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    StartLogging();
    RegisterXMLSchemaClass();
  });
}

}  // namespace quarn
