// The engine's lock folder of a launched server's data folder, for the tests and benchmarks
// that remove the data folder: it lies in memory, outside the data folder, which links to it as
// "firebird/lock".
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace quarn::test_support {

// Whether a process other than this one has a file under AFolder open or mapped (among those
// this one may look at).
inline bool FolderInUse(const std::filesystem::path& AFolder) {
  namespace fs = std::filesystem;
  const std::string prefix = AFolder.string() + "/";
  std::error_code ec;
  for (const auto& process : fs::directory_iterator("/proc", ec)) {
    const std::string name = process.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos ||
        name == std::to_string(::getpid()))
      continue;
    std::error_code fdError;
    for (const auto& fd : fs::directory_iterator(process.path() / "fd", fdError)) {
      std::error_code linkError;
      if (fs::read_symlink(fd.path(), linkError).string().starts_with(prefix)) return true;
    }
    std::error_code mapsError;
    if (fs::exists(process.path() / "maps", mapsError)) {
      std::ifstream maps(process.path() / "maps");
      std::string line;
      while (std::getline(maps, line))
        if (line.find(" " + prefix) != std::string::npos) return true;
    }
  }
  return false;
}

// The engine's lock folder that the data folder ADataFolder links to ("firebird/lock": it
// lies in memory, outside the data folder), removed unless a process still uses it. For a
// data folder that is removed after its server has stopped.
inline void RemoveLockFolderOf(const std::string& ADataFolder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const std::string link = ADataFolder + "/firebird/lock";
  if (!fs::is_symlink(link, ec)) return;
  const fs::path lock = fs::canonical(link, ec);
  if (ec || !lock.filename().string().starts_with("firebird-lock-") || FolderInUse(lock)) return;
  fs::remove_all(lock, ec);
}

}  // namespace quarn::test_support
