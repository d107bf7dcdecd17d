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

}  // namespace quarn::test_support
