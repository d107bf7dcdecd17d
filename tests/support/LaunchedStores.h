// The settings of a launched server before its first start: the launcher writes them without
// starting (--configure-only), and a test names another store or service in them.
#pragma once

#include <string>

#include "tests/support/LaunchedServer.h"
#include "tests/support/MariaDBStoreAccount.h"
#include "tests/support/TestFiles.h"

namespace quarn::test_support {

// The launcher writes AServer's settings (LocalQuarn.ini) without starting it.
inline void WriteLaunchedSettings(TLaunchedServer& AServer) {
  AServer.ExtraArguments = {"--configure-only"};
  AServer.Start();
  AServer.Stop();
  AServer.ExtraArguments.clear();
}

// AServer's settings written, with their [DataSource] section replaced by ASection; false
// (nothing written) when the settings have none.
inline bool UseDataSourceSection(TLaunchedServer& AServer, const std::string& ASection) {
  WriteLaunchedSettings(AServer);
  std::string settings = AServer.Settings();
  if (!ReplaceDataSourceSection(settings, ASection)) return false;
  WriteFile(AServer.Folder + "/LocalQuarn.ini", settings);
  return true;
}

// AServer (not started yet) keeps its store in AAccount's MariaDB database.
inline bool UseMariaDBStore(TLaunchedServer& AServer, const TMariaDBStoreAccount& AAccount) {
  return UseDataSourceSection(AServer, AAccount.DataSourceSection());
}

}  // namespace quarn::test_support
