// The check of a zip archive that is about to be answered as stored: an archive that reads
// whole passes, and every way of losing part of one is told.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/SystemUtilities.h"
#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

using test_support::ReadFile;
using test_support::TempDir;
using test_support::WriteFile;

// An archive of a few files, the middle one large enough that its bytes lie well inside
// the file (random-looking, so that deflate keeps them).
std::string MakeArchive(const TempDir& ADir, const std::string& AName) {
  const std::string folder = ADir.Path() + "/tree-" + AName;
  std::string large(64 * 1024, '\0');
  uint32_t x = 12345;
  for (char& c : large) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  WriteFile(folder + "/a.txt", "first");
  WriteFile(folder + "/B/large.bin", large);
  WriteFile(folder + "/C/z.txt", "last");
  const std::string zip = ADir.Path() + "/" + AName + ".zip";
  CompressFolder(folder, zip);
  return zip;
}

TEST(ZipArchiveFault, AWholeArchivePassesAndEveryLossIsTold) {
  TempDir dir("quarn-zipcheck-");
  const std::string whole = MakeArchive(dir, "whole");
  const std::string bytes = ReadFile(whole);
  ASSERT_GT(bytes.size(), 64u * 1024u);
  EXPECT_EQ(ZipArchiveFault(whole), "");
  std::filesystem::create_directories(dir.Path() + "/empty");
  CompressFolder(dir.Path() + "/empty", dir.Path() + "/empty.zip");
  EXPECT_EQ(ZipArchiveFault(dir.Path() + "/empty.zip"), "") << "an archive without entries is whole too";

  struct TCase {
    const char* Name;
    std::function<std::string()> Bytes;  // the file's bytes
    std::string Fault;                   // the fault's start
  };
  const size_t middle = bytes.size() / 2;
  const std::vector<TCase> cases = {
      {"no archive at all", [] { return std::string("a zip made elsewhere"); }, "it is no zip archive"},
      {"empty file", [] { return std::string(); }, "it is no zip archive"},
      {"the end cut off", [&] { return bytes.substr(0, bytes.size() - 10); }, ""},
      {"only the first half", [&] { return bytes.substr(0, middle); }, ""},
      {"a block lost in the middle", [&] { return bytes.substr(0, middle) + bytes.substr(middle + 4096); }, ""},
      {"the start lost", [&] { return bytes.substr(4096); }, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string file = dir.Path() + "/broken.zip";
    WriteFile(file, c.Bytes());
    const std::string fault = ZipArchiveFault(file);
    EXPECT_FALSE(fault.empty());
    EXPECT_EQ(fault.rfind(c.Fault, 0), 0u) << fault;
  }
  EXPECT_FALSE(ZipArchiveFault(dir.Path() + "/missing.zip").empty());
}

}  // namespace
}  // namespace quarn
