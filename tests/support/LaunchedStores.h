// The settings of a launched server before its first start: the launcher writes them without
// starting (--configure-only), and a test names another store or service in them. A server on
// a store of its own (TStoreServer), and the servers a table of cases shares, one per case
// (TCaseServers).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/LaunchedServer.h"
#include "tests/support/MariaDBStoreAccount.h"
#include "tests/support/TestFiles.h"

namespace quarn::test_support {

// The launcher writes AServer's settings (LocalQuarn.ini) without starting it. The arguments
// the test gave for its starts (a thread count, deadlines) are kept for them.
inline void WriteLaunchedSettings(TLaunchedServer& AServer) {
  std::vector<std::string> given = std::move(AServer.ExtraArguments);
  AServer.ExtraArguments = {"--configure-only"};
  AServer.Start();
  AServer.Stop();
  AServer.ExtraArguments = std::move(given);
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

// The database and the account of a store on AServer, dropped (what is not there is left).
inline void DropMariaDBStoreAccount(TMariaDBTestServer& AServer, const TMariaDBStoreAccount& AAccount) {
  if (AAccount.Database.empty() || !AServer.Running()) return;
  try {
    AServer.DropDatabase(AAccount.Database);
    for (const char* host : {"127.0.0.1", "localhost"})
      AServer.ExecuteAsRoot("DROP USER '" + AAccount.User + "'@'" + host + "'");
  } catch (const std::exception&) {
  }
}

// A launched server on a store of its own: the embedded one, or (Account named) a database of
// the shared MariaDB test server, dropped with it.
struct TStoreServer {
  std::unique_ptr<TLaunchedServer> Server;
  TMariaDBStoreAccount Account;

  ~TStoreServer() {
    if (Server) Server->Stop();
    if (!Account.Database.empty()) DropMariaDBStoreAccount(TMariaDBTestServer::Shared(), Account);
  }
};

// The servers of a table of cases that one test program runs: one per case, started by the
// case's first test and kept for its others until the suite ends (Clear in TearDownTestSuite),
// so that a case's tests share a server instead of starting one each. Each test names and
// counts its own objects only.
template <class TKey, class TShared>
class TCaseServers {
 public:
  // AKey's shared value, made by AMake(value) at the key's first use. A make that skipped or
  // failed the test (a part missing, a start that failed) leaves no value: nullptr, and the
  // key's next test makes it again.
  template <class TMake>
  TShared* Get(const TKey& AKey, TMake AMake) {
    std::unique_ptr<TShared>& slot = FValues[AKey];
    if (!slot) {
      slot = std::make_unique<TShared>();
      AMake(*slot);
      if (::testing::Test::IsSkipped() || ::testing::Test::HasFailure()) {
        FValues.erase(AKey);
        return nullptr;
      }
    }
    return slot.get();
  }
  void Clear() { FValues.clear(); }

 private:
  std::map<TKey, std::unique_ptr<TShared>> FValues;
};

}  // namespace quarn::test_support
