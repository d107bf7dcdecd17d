// The embedded Firebird databases of the handler tests and the benchmarks: the private
// Firebird root that the build makes, and a new database with a connector to it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "data/SystemConnectorsIBO.h"

namespace quarn::test_support {

// <build>/firebird-root: the test programs and benchmarks lie one folder below the build.
inline std::string BuildFirebirdRoot() {
  return (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "firebird-root").string();
}

// Points FIREBIRD at the build's root; false when it cannot.
inline bool UseBuildFirebirdRoot() { return ::setenv("FIREBIRD", BuildFirebirdRoot().c_str(), 1) == 0; }

// Creates the database `AFile` (page size 16384, UTF8) in `AFolder` and returns a connector
// to it as SYSDBA.
inline std::shared_ptr<TIBOServiceConnector> NewEmbeddedStore(const std::string& AFolder, const std::string& AFile) {
  CreateFirebirdDatabase(AFolder + "/" + AFile, "SYSDBA", "", 16384, "UTF8");
  auto connector = std::make_shared<TIBOServiceConnector>();
  connector->DBLocation = AFolder;
  connector->DBName = AFile;
  connector->DBUserID = "SYSDBA";
  connector->DBCharSet = "UTF8";
  return connector;
}

}  // namespace quarn::test_support
