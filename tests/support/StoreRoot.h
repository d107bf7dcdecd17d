// The catalog root of the store tests: a temporary folder with the build's schema scripts
// (or a creation script of a test's own) and the Firebird template, the hooks that point
// the data layer at it, and an embedded store built there once. The test programs that use
// it define QUARN_INIT_SCRIPT_DIR and QUARN_FIREBIRD_TEMPLATE (see their CMakeLists).
#pragma once

#include <filesystem>
#include <string>

#include "base/Classes.h"
#include "base/CommonUtils.h"
#include "base/SystemUtilities.h"
#include "data/SystemDatabase.h"
#include "data/zen_DataSource.h"
#include "tests/support/BuildPaths.h"

namespace quarn::test_support {

// Points the utilities' resource folder and the database catalog's root at `ARoot`.
inline void PointStoreHooksAt(const std::string& ARoot) {
  TUtilitiesHost u;
  u.ResourceFolder = [ARoot] { return ARoot + "/_QuarnResources"; };
  UtilitiesHost = u;
  TDatabaseCatalogHost h;
  h.RootDirectory = [ARoot] { return ARoot; };
  DatabaseCatalogHost = h;
}

// Whether the build made the Firebird template.
inline bool FirebirdTemplateBuilt() {
  return !std::string(QUARN_FIREBIRD_TEMPLATE).empty() && std::filesystem::exists(QUARN_FIREBIRD_TEMPLATE);
}

// A new root under the temporary folder (its name begins with `APrefix`) holding the
// schema scripts, `ACreateScript` in place of the Firebird creation script when given, the
// template when it was built, and an empty Data folder; the hooks point at it.
inline std::string MakeStoreRoot(const std::string& APrefix, const std::string& ACreateScript = {}) {
  namespace fs = std::filesystem;
  const std::string root = CreateUniqueWorkFolder(fs::temp_directory_path().string(), APrefix, 10);
  const std::string init = root + "/_QuarnResources/Private/Init";
  fs::create_directories(init);
  fs::create_directories(root + "/Data");
  for (const auto& e : fs::directory_iterator(QUARN_INIT_SCRIPT_DIR))
    fs::copy_file(e.path(), init + "/" + e.path().filename().string());
  if (!ACreateScript.empty()) {
    TStringList s;
    s.SetText(ACreateScript);
    s.SaveToFile(init + "/Firebird_CreateTables.sql");
  }
  if (FirebirdTemplateBuilt())
    fs::copy_file(QUARN_FIREBIRD_TEMPLATE, root + "/_QuarnResources/Private/FirebirdDbTemplate.fdb");
  PointStoreHooksAt(root);
  return root;
}

// An embedded store made by the data source's first-time initialisation in the root the
// hooks point at.
struct TBuiltStore {
  bool Ready = false;
  std::string Error;
  std::string Path;
};

inline TBuiltStore BuildFirebirdStore(const std::string& AFile) {
  TDataSource_Firebird source;
  source.Connector().DBUserID = "SYSDBA";
  source.SetDatabaseFile(AFile);
  ZEN_Result r;
  source.Initialize(r);
  return {r.Success, r.Message, source.DatabasePath()};
}

// A fresh copy of a built store in the root's Data folder; answers its path.
inline std::string CopyBuiltStore(const std::string& ARoot, const std::string& AStore) {
  const std::string path = ARoot + "/Data/copy-" + GenerateRandomString(8) + ".fdb";
  std::filesystem::copy_file(AStore, path);
  return path;
}

}  // namespace quarn::test_support
