// A test's files: a fresh folder under the system's temporary folder, removed with
// everything in it when the object goes, and whole files read and written as bytes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quarn::test_support {

// The bytes of a file; empty when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& APath) {
  std::ifstream in(APath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes `ABytes` as the whole file, making the folders above it first.
inline void WriteFile(const std::filesystem::path& APath, std::string_view ABytes) {
  std::error_code ec;
  if (APath.has_parent_path()) std::filesystem::create_directories(APath.parent_path(), ec);
  std::ofstream out(APath, std::ios::binary | std::ios::trunc);
  out.write(ABytes.data(), static_cast<std::streamsize>(ABytes.size()));
}

class TempDir {
 public:
  // The folder's name starts with `APrefix` and ends in six random characters.
  explicit TempDir(std::string_view APrefix = "quarn-test-") {
    std::string pattern = (std::filesystem::temp_directory_path() / APrefix).string() + "XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder " + pattern);
    FPath = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(FPath, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder, without a trailing "/".
  const std::string& Path() const { return FPath; }
  // The path of `AName` in the folder.
  std::string operator/(std::string_view AName) const { return FPath + "/" + std::string(AName); }

 private:
  std::string FPath;
};

// A folder for the whole test program, made on first use (with the prefix of that call)
// and removed when the program ends.
inline const std::string& ProgramTempDir(std::string_view APrefix = "quarn-test-") {
  static const TempDir dir(APrefix);
  return dir.Path();
}

// The regular files under AFolder, outside AExcept (none when empty), whose whole content is one
// of AContents.
inline std::vector<std::string> FilesHolding(const std::string& AFolder, const std::vector<std::string>& AContents,
                                             const std::string& AExcept) {
  namespace fs = std::filesystem;
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(AFolder, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    if (!AExcept.empty() && (path == AExcept || path.starts_with(AExcept + "/"))) continue;
    std::error_code fileEc;
    if (!it->is_regular_file(fileEc) || it->is_symlink(fileEc)) continue;
    const auto size = it->file_size(fileEc);
    if (fileEc) continue;
    for (const std::string& content : AContents)
      if (size == content.size() && ReadFile(path) == content) {
        found.push_back(path);
        break;
      }
  }
  return found;
}

}  // namespace quarn::test_support
