/*
 * Runs folder searches against a temporary tree on disk and compares what comes back as short
 * text. One helper drives a whole search from first entry to close, so a table of path, mask and
 * expected entries covers the matching, while a separate test reuses one record after a failure.
 */
#include "domain/FolderSearch.h"

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/Winux.h"
#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::WriteFile;

// Every entry a search finds, as "name/" for a folder, "name:size" for a file, with "h"
// after a hidden one; the search is closed afterwards.
std::vector<std::string> Search(const std::string& APath, int AAttr, int& AFirst) {
  std::vector<std::string> found;
  TSearchRecW f;
  AFirst = FindFirstW(APath, AAttr, f);
  // The bound of 100 ends the loop even if FindNextW kept answering 0; the largest case here finds
  // six entries.
  for (int result = AFirst, n = 0; result == 0 && n < 100; result = FindNextW(f), ++n)
    found.push_back(f.Name + ((f.Attr & faDirectory) ? "/" : ":" + std::to_string(f.Size)) +
                    ((f.Attr & faHidden) ? "h" : ""));
  // FindNextW leaves the record open after the last entry, so it is closed here; after a failed
  // FindFirstW this is a second close.
  FindCloseW(f);
  EXPECT_EQ(FindNextW(f), cFindNoMoreFiles) << "a closed search goes on";
  return found;
}

TEST(FolderSearch, FindsTheEntriesTheMaskAndPatternAskFor) {
  TempDir dir("quarn-find-");
  WriteFile(dir / "b.txt", "bb");
  WriteFile(dir / "c", "ccc");
  WriteFile(dir / "A/x.dat", "x");
  WriteFile(dir / ".hidden", "h");
  fs::create_directories(dir / ".git");
  fs::create_directories(dir / "empty");
  // No case lists this link, not even under faAnyFile.
  fs::create_symlink("/etc", dir / "link-dir");
  struct Case {
    std::string Path;
    int Attr;
    int First;
    std::vector<std::string> Found;
  };
  // Lists are compared in order, and capitals sort before small letters. An entry needs each of
  // its bits in the mask: ".git" (16 and 2) appears under faAnyFile (63), but not under
  // faDirectory or faHidden alone.
  const std::vector<Case> cases = {
      {dir / "*.*", faAnyFile, 0, {".git/h", ".hidden:1h", "A/", "b.txt:2", "c:3", "empty/"}},
      {dir / "*", faAnyFile, 0, {".git/h", ".hidden:1h", "A/", "b.txt:2", "c:3", "empty/"}},
      {dir / "*.*", faDirectory, 0, {"A/", "b.txt:2", "c:3", "empty/"}},
      {dir / "*.*", 0, 0, {"b.txt:2", "c:3"}},
      {dir / "*.*", faHidden, 0, {".hidden:1h", "b.txt:2", "c:3"}},
      {dir / "*.txt", faAnyFile, 0, {"b.txt:2"}},
      {dir / "?", faAnyFile, 0, {"A/", "c:3"}},
      {dir / "none*", faAnyFile, cFindNoMoreFiles, {}},
      {dir / "empty/*.*", faAnyFile, cFindNoMoreFiles, {}},
      {dir / "missing/*.*", faAnyFile, cFindPathNotFound, {}},
      {dir / "c/*.*", faAnyFile, cFindPathNotFound, {}},  // a file is no folder
  };
  for (const Case& c : cases) {
    int first = -1;
    EXPECT_EQ(Search(c.Path, c.Attr, first), c.Found) << c.Path << " " << c.Attr;
    EXPECT_EQ(first, c.First) << c.Path << " " << c.Attr;
  }
}

TEST(FolderSearch, AFailedFirstSearchLeavesTheRecordClosed) {
  TempDir dir("quarn-find-");
  WriteFile(dir / "a", "a");
  TSearchRecW f;
  ASSERT_EQ(FindFirstW(dir / "*", faAnyFile, f), 0);
  EXPECT_EQ(f.Name, "a");
  // The record is still open from the search above; FindFirstW drops that listing before it looks
  // at the new folder.
  EXPECT_EQ(FindFirstW(dir / "missing/*", faAnyFile, f), cFindPathNotFound);
  EXPECT_EQ(FindNextW(f), cFindNoMoreFiles);
  FindCloseW(f);
  FindCloseW(f);  // twice is harmless
}

}  // namespace
}  // namespace quarn
