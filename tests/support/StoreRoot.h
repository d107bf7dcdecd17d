// The catalog root of the store tests: a temporary folder with the build's schema scripts
// (or a creation script of a test's own) and the Firebird template, the hooks that point
// the data layer at it, and an embedded store built there once. The test programs that use
// it define QUARN_INIT_SCRIPT_DIR and QUARN_FIREBIRD_TEMPLATE (see their CMakeLists).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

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

// Where a program keeps the store it built, for its next runs (a ctest entry is a run of its
// own): a file in the folder "test-stores" beside the program, named after the program and
// after what the store is made from (the program's file, the template, the schema scripts and
// the engine's root, each by its size, time and node), so that a new build of any of them
// builds a new store. "" when one of them cannot be read.
inline std::string BuiltStoreCacheFile() {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return {};
  std::string key;
  const auto stamp = [&key](const std::string& APath) {
    struct stat st {};
    if (::stat(APath.c_str(), &st) != 0) return false;
    key += APath + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_ino) + ";";
    return true;
  };
  if (!stamp(exe.string()) || !stamp(QUARN_FIREBIRD_TEMPLATE)) return {};
  std::vector<std::string> scripts;
  for (const auto& e : fs::directory_iterator(QUARN_INIT_SCRIPT_DIR, ec)) scripts.push_back(e.path().string());
  if (ec) return {};
  std::sort(scripts.begin(), scripts.end());
  for (const std::string& script : scripts)
    if (!stamp(script)) return {};
  const char* engineRoot = std::getenv("FIREBIRD");
  key += std::string("FIREBIRD=") + (engineRoot ? engineRoot : "") + ";";
  if (engineRoot) {
    // The engine's settings and its library (through the root's links), where they are.
    stamp(std::string(engineRoot) + "/firebird.conf");
    stamp(std::string(engineRoot) + "/plugins/libEngine12.so");
  }
  char hash[32];
  std::snprintf(hash, sizeof hash, "%016zx", std::hash<std::string>{}(key));
  return (exe.parent_path() / "test-stores" / (exe.filename().string() + "-" + hash + ".fdb")).string();
}

// The store of BuildFirebirdStore at AFile: a copy of the one the program's earlier run built
// (BuiltStoreCacheFile) when there is one, else built here and then left for the next runs
// (written under a name of its own and renamed into place, so that a run beside it reads a
// whole file or none; the stores of the program's earlier builds go).
inline TBuiltStore BuiltOrKeptFirebirdStore(const std::string& AFile) {
  namespace fs = std::filesystem;
  const std::string kept = BuiltStoreCacheFile();
  std::error_code ec;
  if (!kept.empty() && fs::is_regular_file(kept, ec) && fs::copy_file(kept, AFile, ec) && !ec)
    return {true, "", AFile};
  TBuiltStore store = BuildFirebirdStore(AFile);
  if (!store.Ready || kept.empty()) return store;
  const fs::path folder = fs::path(kept).parent_path();
  const std::string program = fs::path(kept).filename().string();
  const std::string prefix = program.substr(0, program.rfind('-') + 1);
  fs::create_directories(folder, ec);
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0 && name != program && name.find(".fdb.") == std::string::npos) fs::remove(e.path(), ec);
  }
  const std::string part = kept + "." + std::to_string(::getpid()) + "." + GenerateRandomString(6);
  if (fs::copy_file(store.Path, part, ec) && !ec) fs::rename(part, kept, ec);
  if (ec) fs::remove(part, ec);
  return store;
}

// A fresh copy of a built store in the root's Data folder; answers its path.
inline std::string CopyBuiltStore(const std::string& ARoot, const std::string& AStore) {
  const std::string path = ARoot + "/Data/copy-" + GenerateRandomString(8) + ".fdb";
  std::filesystem::copy_file(AStore, path);
  return path;
}

}  // namespace quarn::test_support
