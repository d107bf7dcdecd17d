// The application of an end-to-end test program, run in-process as a host runs it: started
// once on a fresh catalog root and stopped when the program's tests are over.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "hosts/Quarn.h"
#include "server/SystemServerEntry.h"
#include "tests/harness/QuarnHarness.h"

namespace quarn::test_support {

// Makes a catalog root with `AQuarnIni` (see MakeTestRoot), points the application at it
// and starts the application. Returns the root.
inline std::string StartTestApplication(std::string_view AQuarnIni) {
  std::string root = test::MakeTestRoot(AQuarnIni);
  ::setenv("QUARN_ROOT_DIRECTORY", root.c_str(), 1);
  // The framework's own application object: these programs try the server, not the
  // product's start, which needs a store.
  ProjectXAppFactoryHook = nullptr;
  StartupProc();
  return root;
}

// Stops the application and removes its root.
inline void StopTestApplication(const std::string& ARoot) {
  ShutdownProc();
  std::error_code ec;
  if (!ARoot.empty()) std::filesystem::remove_all(ARoot, ec);
}

}  // namespace quarn::test_support
