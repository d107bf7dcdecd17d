// The statements the Firebird connector's monitor reports executed while an action runs.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/Classes.h"
#include "data/SystemConnectorsIBO.h"
#include "tests/support/LogCapture.h"

namespace quarn::test_support {

// Each statement text the monitor saw executed while AAction ran, in order. Statements of
// other threads (the store's upkeep) are among them when they ran meanwhile.
inline std::vector<std::string> ExecutedStatements(const std::function<void()>& AAction) {
  std::vector<std::string> lines;
  {
    const TDebugOutCapture capture;
    TStringList options;
    options.Add("Statement=True");
    options.Add("Execute=True");
    SQLDBMonitor().Configure(true, options);
    AAction();
    SQLDBMonitor().Configure(false, TStringList());
    lines = capture.Lines();
  }
  std::vector<std::string> executed;
  const std::string prefix = std::string(cSQLMonitorPrefix) + "Execute: ";
  for (const std::string& line : lines)
    if (line.starts_with(prefix)) executed.push_back(line.substr(prefix.size()));
  return executed;
}

}  // namespace quarn::test_support
