// A catalog root that the product's own start accepts: the product initialises a new store
// when it starts and refuses to run without one. The test program defines QUARN_BUILT_ROOT
// (the build's catalog root, with the resource folder: schema scripts, store template and
// preconfigured objects) and QUARN_FIREBIRD_ROOT (the private Firebird root of the build).
//
//   <folder>/root            the package, the given application ini, the resource folder
//   <folder>/LocalQuarn.ini  an embedded store in <folder>/data, files in <folder>/data/files,
//                            the access control "None"
//   <folder>/lock            Firebird's lock folder
//
// Everything below <folder> is open to every account: a web server started by root serves
// from a child that runs as another account.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "tests/harness/QuarnHarness.h"
#include "tests/support/BuildPaths.h"

#if !defined(QUARN_BUILT_ROOT) || !defined(QUARN_FIREBIRD_ROOT)
#error "the build defines QUARN_BUILT_ROOT and QUARN_FIREBIRD_ROOT"
#endif

namespace quarn::test_support {

struct TProductRoot {
  std::string Folder;
  std::string Root;
  std::string Data;
  std::string Settings;
  // The variables of the processes that run the product (Firebird's root and lock folder).
  std::string FirebirdVariable() const { return std::string("FIREBIRD=") + QUARN_FIREBIRD_ROOT; }
  std::string FirebirdLockVariable() const { return "FIREBIRD_LOCK=" + Folder + "/lock"; }
  // Sets both in this process.
  void SetFirebirdEnvironment() const {
    ::setenv("FIREBIRD", QUARN_FIREBIRD_ROOT, 1);
    ::setenv("FIREBIRD_LOCK", (Folder + "/lock").c_str(), 1);
  }
};

inline TProductRoot MakeProductRoot(std::string_view AQuarnIni) {
  namespace fs = std::filesystem;
  TProductRoot r;
  r.Folder = test::MakeTempFolder("quarn-product-");
  r.Root = r.Folder + "/root";
  r.Data = r.Folder + "/data";
  r.Settings = r.Folder + "/LocalQuarn.ini";
  fs::create_directories(r.Root);
  fs::copy_file(fs::path(QUARN_BUILT_ROOT) / "Quarn.Pxr", r.Root + "/Quarn.Pxr");
  fs::copy(fs::path(QUARN_BUILT_ROOT) / "_QuarnResources", r.Root + "/_QuarnResources", fs::copy_options::recursive);
  std::ofstream(r.Root + "/Quarn.ini") << AQuarnIni;
  fs::create_directories(r.Data + "/files");
  fs::create_directories(r.Folder + "/lock");
  std::ofstream(r.Settings) << "[General]\nDataPath=" << r.Data << "\n\n"
                            << "[DataSource]\nDataSourceType=Firebird\nDatabaseFile=" << r.Data
                            << "/Store.fdb\nUser=SYSDBA\n\n"
                            << "[Quarn]\nFileStorageType=FileSystem\nRootFolder=" << r.Data << "/files\n\n"
                            << "[AccessControl]\nAccessControlType=None\n";
  ::chmod(r.Folder.c_str(), 0777);
  for (const auto& e : fs::recursive_directory_iterator(r.Folder))
    ::chmod(e.path().c_str(), e.is_directory() ? 0777 : 0666);
  return r;
}

}  // namespace quarn::test_support
