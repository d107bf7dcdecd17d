// A launched server's store on MariaDB: a database of its own on a test server and an account
// with every right on it and none on the server (refused while the server is read-only, as an
// application's account is), and the settings that name them.
#pragma once

#include <random>
#include <string>

#include "tests/mariadb/MariaDBTestServer.h"

namespace quarn::test_support {

struct TMariaDBStoreAccount {
  std::string Location, Database, User, Password;

  // The [DataSource] section that names the store (without the password when APassword is
  // false), with the blank line that ends a section.
  std::string DataSourceSection(bool APassword = true) const {
    return "[DataSource]\nDataSourceType=MySQL\nDBLocation=" + Location + "\nUser=" + User + "\n" +
           (APassword ? "Password=" + Password + "\n" : std::string()) + "DatabaseName=" + Database + "\n\n";
  }
};

// A new database on AServer (running), named from ADatabasePrefix, and its account on
// 127.0.0.1 and localhost, named AUserLetter and the database name's end.
inline TMariaDBStoreAccount CreateMariaDBStoreAccount(TMariaDBTestServer& AServer, const std::string& ADatabasePrefix,
                                                      char AUserLetter = 'q') {
  TMariaDBStoreAccount a;
  a.Location = AServer.Location();
  a.Database = AServer.CreateDatabase(ADatabasePrefix);
  a.User = AUserLetter + a.Database.substr(a.Database.size() > 12 ? a.Database.size() - 12 : 0);
  a.Password = "pw" + std::to_string(std::random_device()());
  for (const char* host : {"127.0.0.1", "localhost"}) {
    AServer.ExecuteAsRoot("CREATE USER '" + a.User + "'@'" + host + "' IDENTIFIED BY '" + a.Password + "'");
    AServer.ExecuteAsRoot("GRANT ALL PRIVILEGES ON `" + a.Database + "`.* TO '" + a.User + "'@'" + host + "'");
  }
  return a;
}

// ASettings with its [DataSource] section replaced by ASection; false (nothing changed) when it
// has none.
inline bool ReplaceDataSourceSection(std::string& ASettings, const std::string& ASection) {
  const size_t at = ASettings.find("[DataSource]");
  if (at == std::string::npos) return false;
  const size_t end = ASettings.find("\n[", at);
  ASettings.replace(at, end == std::string::npos ? std::string::npos : end + 1 - at, ASection);
  return true;
}

}  // namespace quarn::test_support
