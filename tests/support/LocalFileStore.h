// A local file store ("FileSystem" kind) for the tests of the upload, release and download
// handlers: a fresh folder with the store's root and the application's cache folder (where
// the handlers' work folders go), the store installed as the process's file store, and the
// files under a folder read back as a map.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>

#include "domain/FileServer.h"
#include "domain/ImageStorageServer.h"
#include "domain/zen_Manager.h"
#include "server/SystemXApp.h"
#include "tests/support/TestFiles.h"

namespace quarn::test_support {

// Every regular file under AFolder: its path relative to the folder ("/"-separated) and its
// bytes.
inline std::map<std::string, std::string> FilesUnder(const std::string& AFolder) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(AFolder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file())
      files[std::filesystem::relative(it->path(), AFolder).generic_string()] = ReadFile(it->path());
  return files;
}

// The work folders left in the file cache folder.
inline size_t FileCacheWorkFolders() {
  std::error_code ec;
  size_t n = 0;
  for (std::filesystem::directory_iterator it(GetFileCachePath(), ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

class TLocalFileStore {
 public:
  // AInstall: a new connection manager holding the store becomes the process's (a plain one
  // is put back at the end); otherwise the test installs it where it likes (Take).
  explicit TLocalFileStore(bool AInstall = true) {
    XApp().SetCacheFolder(Dir / "cache/");
    if (AInstall) Install();
  }
  ~TLocalFileStore() {
    if (FInstalled) GlobalConfig().SetConnectionManager(std::make_shared<TConnectionManager>());
  }
  TLocalFileStore(const TLocalFileStore&) = delete;
  TLocalFileStore& operator=(const TLocalFileStore&) = delete;

  // A new store instance (with a key of its own) over the same root, initialised.
  std::unique_ptr<TFileStorage_FileSystem> NewStore() const {
    auto store = std::make_unique<TFileStorage_FileSystem>();
    store->SetRootFolder(Root);
    ZEN_Result r;
    store->Initialize(r);
    if (!r.Success) throw std::runtime_error("cannot make the test store: " + r.Message);
    return store;
  }
  // A new store instance installed in a new connection manager; Store points at it.
  void Install() {
    auto manager = std::make_shared<TConnectionManager>();
    manager->SetFileStorage(Take());
    GlobalConfig().SetConnectionManager(manager);
    FInstalled = true;
  }
  // A new store instance for the caller to install; Store points at it.
  std::unique_ptr<TFileStorage_FileSystem> Take() {
    auto store = NewStore();
    Store = store.get();
    return store;
  }
  std::map<std::string, std::string> StoredFiles() const { return FilesUnder(Root); }

  TempDir Dir{"quarn-local-store-"};
  std::string Root = Dir / "store";
  TFileStorage_FileSystem* Store = nullptr;

 private:
  bool FInstalled = false;
};

}  // namespace quarn::test_support
