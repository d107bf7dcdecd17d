/*
 * Tests the file digest and the folder listing on files written to temporary folders. Digests are
 * compared with fixed values for short texts and with the in-memory digest for a large file;
 * listings are flattened to strings so that order, kind and size are checked together.
 */
#include "domain/CryptUtils.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/SystemDigest.h"
#include "tests/support/TestBytes.h"
#include "tests/support/TestFiles.h"
#include "tests/support/ThrownMessage.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::WriteFile;

TEST(CalcFileMD5, DigestsFilesOfEverySizeInUpperCase) {
  TempDir dir("quarn-md5-");
  // The empty text covers a file from which no block is ever added to the digest.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"}};
  for (const auto& [bytes, hex] : cases) {
    WriteFile(dir / "f", bytes);
    EXPECT_EQ(CalcFileMD5(dir / "f"), hex) << bytes;
  }
  // Larger than one block, not a multiple of it.
  const std::string big = test_support::PatternBytes(3 * 65536 + 17, 5);
  // 196625 bytes: three full blocks and a last one of 17 bytes.
  WriteFile(dir / "big", big);
  EXPECT_EQ(CalcFileMD5(dir / "big"), MD5HexUpper(big));
  EXPECT_EQ(test_support::ThrownMessage([&] { CalcFileMD5(dir / "missing"); }),
            "Failed to read the file " + (dir / "missing"));
}

TEST(ListFolder, ListsFoldersAndFilesWithoutFollowingLinks) {
  TempDir dir("quarn-list-");
  WriteFile(dir / "b.txt", "bb");
  // x.dat lies one level down and must never show up, since the listing does not descend.
  WriteFile(dir / "A/x.dat", "x");
  WriteFile(dir / ".hidden", "h");
  fs::create_directories(dir / ".git");
  fs::create_symlink("/etc", dir / "link-dir");
  fs::create_symlink("/etc/hostname", dir / "link-file");
  // Folders end in "/", other entries carry their size: "A/" and "b.txt:2".
  auto names = [](const std::vector<TFolderEntry>& AEntries) {
    std::vector<std::string> n;
    for (const auto& e : AEntries) n.push_back(e.Name + (e.IsFolder ? "/" : ":" + std::to_string(e.Size)));
    return n;
  };
  // Hidden entries and links are off by default, which leaves two of the six entries.
  EXPECT_EQ(names(ListFolder(dir.Path(), true, true)), (std::vector<std::string>{"A/", "b.txt:2"}));
  EXPECT_EQ(names(ListFolder(dir.Path(), true, false)), (std::vector<std::string>{"A/"}));
  // Hidden folders still need the folder flag, so .git is missing here.
  EXPECT_EQ(names(ListFolder(dir.Path(), false, true, true)), (std::vector<std::string>{".hidden:1", "b.txt:2"}));
  EXPECT_EQ(names(ListFolder(dir.Path(), true, true, true)),
            (std::vector<std::string>{".git/", ".hidden:1", "A/", "b.txt:2"}));
  EXPECT_TRUE(ListFolder(dir / "none", true, true).empty());
  // Links only when asked for, as links, never followed.
  std::vector<std::string> links;
  // The link mark is tested first: link-dir points to a folder, yet must come out as "link-dir@".
  for (const TFolderEntry& e : ListFolder(dir.Path(), true, true, false, true))
    links.push_back(e.Name + (e.IsLink ? "@" : e.IsFolder ? "/" : ""));
  EXPECT_EQ(links, (std::vector<std::string>{"A/", "b.txt", "link-dir@", "link-file@"}));
}

}  // namespace
}  // namespace quarn
