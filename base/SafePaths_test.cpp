/*
 * Holds the resolver, its named variants and the on-disk checks to tables of ordinary and hostile
 * names. The lexical tests touch no disk: they run one name through several rules side by side, so
 * that a row shows where the rules part. Small wrappers turn a refusal into a marker text, which
 * lets an accepted path and a refusal share one expected column. The last test builds a real
 * folder tree with links, and there the order counts: the files and links must exist before the
 * expected real path is taken and the rows are run.
 */
#include "base/SafePaths.h"

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::WriteFile;

// Stands for a refusal in the expected columns. It must stay a text that no row expects as a path,
// and it can't be "", because that is a valid answer of FoldURLPath.
const std::string cRefused = "!";

// What ResolveRelativePath answers under `ARules`: the normalised path, or "!".
std::string Resolved(std::string_view AName, const TPathRules& ARules) {
  // Starts non-empty so that a fault which fails to clear the path shows up: the answer would then
  // be "fault but path left over", which matches no row.
  std::string path = "left over";
  const TPathFault fault = ResolveRelativePath(AName, ARules, path);
  if (fault != TPathFault::None) return path.empty() ? cRefused : "fault but path " + path;
  return path;
}

// Gives only the path or the marker; the text left in `path` after a refusal is not looked at
// here.
std::string Safe(std::string_view AName) {
  std::string path;
  return SafeRelativePath(AName, path) ? path : cRefused;
}

std::string Uploaded(std::string_view AName) {
  std::string path;
  return UploadedFilePath(AName, path) ? path : cRefused;
}

// The hostile names under every rule the system has: where the name may lead, or "!".
TEST(SafePaths, HostileNamesUnderEveryRule) {
  // Longer than the default bound of 4096 bytes, so the rules that keep that bound refuse it,
  // while FoldURLPath must return it whole.
  const std::string longName(5000, 'a');
  const std::string longestStep(cMaxFileNameBytes, 's');
  // 256 bytes, one more than a file name may hold.
  const std::string longStep = longestStep + "t";
  // The fields not named keep their defaults: 4096 bytes in all, no bound on a step, NUL refused
  // and the top refused. So the 256-byte step passes in this column while the 5000-byte name does
  // not, and with the drive rule off "C:\x" comes out as "C:/x".
  const TPathRules fold{.ParentStep = TParentStep::Fold, .RefuseDrive = false};
  struct Case {
    // A std::string rather than a char pointer, so that a name with a NUL inside keeps its full
    // length; such rows pass the length explicitly.
    std::string Name;
    std::string Safe, Uploaded, Url, Fold;
    bool OneName;  // a valid key of one name
  };
  // The rows with ".." separate the rules best. For "a/../../x" the upload rule drops both ".."
  // steps and keeps "a/x"; the URL rule lets the first take back "a", drops the second at the top
  // and gives "x"; the folding rule refuses, since the second climbs out. "a/b/../.." climbs no
  // higher than the top, so the URL rule gives "", but the folding rule still refuses it because
  // AllowTop is off.
  const std::vector<Case> cases = {
      // name                      Safe        Uploaded    URL         Fold        one name
      {"a.txt",                    "a.txt",    "a.txt",    "a.txt",    "a.txt",    true},
      {"..",                       cRefused,   cRefused,   "",         cRefused,   false},
      {"../x",                     cRefused,   "x",        "x",        cRefused,   false},
      {"a/../../x",                cRefused,   "a/x",      "x",        cRefused,   false},
      {"a/../b",                   cRefused,   "a/b",      "b",        "b",        false},
      {"a/b/../..",                cRefused,   "a/b",      "",         cRefused,   false},
      {"/abs",                     cRefused,   "abs",      "abs",      cRefused,   false},
      {"\\abs",                    cRefused,   "abs",      "abs",      cRefused,   false},
      {"a\\..\\b",                 cRefused,   "a/b",      "b",        "b",        false},
      {"..\\..\\x",                cRefused,   "x",        "x",        cRefused,   false},
      {"C:\\x",                    cRefused,   cRefused,   "C:/x",     "C:/x",     false},
      {"c:x",                      cRefused,   cRefused,   "c:x",      "c:x",      true},
      // no decoding here: an escaped ".." is a name; callers that decode do so first
      {"%2e%2e",                   "%2e%2e",   "%2e%2e",   "%2e%2e",   "%2e%2e",   true},
      {"%2e%2e/x",                 "%2e%2e/x", "%2e%2e/x", "%2e%2e/x", "%2e%2e/x", false},
      {std::string("a\0b", 3),     cRefused,   cRefused,   std::string("a\0b", 3), cRefused, false},
      {std::string("..\0/x", 5),   cRefused,   cRefused,   std::string("..\0/x", 5), cRefused, false},
      {"a\x01" "b",                "a\x01" "b", cRefused,  "a\x01" "b", "a\x01" "b", false},
      {"",                         cRefused,   cRefused,   "",         cRefused,   false},
      {".",                        cRefused,   cRefused,   "",         cRefused,   false},
      {"./",                       cRefused,   cRefused,   "",         cRefused,   false},
      {"dir/",                     "dir",      "dir",      "dir",      "dir",      false},
      {"dir//./a",                 "dir/a",    "dir/a",    "dir/a",    "dir/a",    false},
      {"a..b",                     "a..b",     "a..b",     "a..b",     "a..b",     true},
      {"..x",                      "..x",      "..x",      "..x",      "..x",      true},
      {"x..",                      "x..",      "x..",      "x..",      "x..",      true},
      {"...",                      "...",      "...",      "...",      "...",      true},
      {longName,                   cRefused,   cRefused,   longName,   cRefused,   false},
      // A step names a file or folder: 255 bytes at most where the name becomes one.
      {longestStep,                longestStep, longestStep, longestStep, longestStep, true},
      {longStep,                   cRefused,   cRefused,   longStep,   longStep,   false},
      {"a/" + longStep + "/b",     cRefused,   cRefused,   "a/" + longStep + "/b", "a/" + longStep + "/b", false},
      {longestStep + "/" + longestStep, longestStep + "/" + longestStep, longestStep + "/" + longestStep,
       longestStep + "/" + longestStep, longestStep + "/" + longestStep, false},
  };
  for (const Case& c : cases) {
    // Adds the row to the message of each check that fails in this pass; the byte count helps
    // where the name holds a NUL or is very long.
    SCOPED_TRACE(testing::Message() << "name \"" << c.Name << "\" (" << c.Name.size() << " bytes)");
    EXPECT_EQ(Safe(c.Name), c.Safe);
    EXPECT_EQ(Uploaded(c.Name), c.Uploaded);
    EXPECT_EQ(FoldURLPath(c.Name), c.Url);
    EXPECT_EQ(Resolved(c.Name, fold), c.Fold);
    // Compares only accepted against refused; which fault is given for a step that is too long is
    // checked in LengthBound.
    EXPECT_EQ(SingleNameFault(c.Name) == TPathFault::None, c.OneName);
  }
}

// The rules that keep only the last step of a name: an uploaded file's name and the name a
// file blob keeps. What is kept, or "!".
TEST(SafePaths, OnlyTheLastStepIsKept) {
  const std::string longName(5000, 'a');
  const std::string at255(255, 'n');
  struct Case {
    std::string Name;
    std::string Upload, Linked;
  };
  // Only the last step is judged: "x\0/../b" gives "b" although a NUL stands in the part cut off.
  // For an upload, blanks are trimmed before control bytes are looked for, so "x.txt\n" becomes
  // "x.txt" while "a\nb.txt" is refused. The literal "a\x01" "b" is split because "b" is a hex
  // digit and would otherwise be read as part of the escape.
  const std::vector<Case> cases = {
      // name                      upload      linked
      {"a.txt",                    "a.txt",    "a.txt"},
      {"..",                       cRefused,   cRefused},
      {"../x",                     "x",        "x"},
      {"a/../../x",                "x",        "x"},
      {"a/b/../..",                cRefused,   cRefused},
      {"/abs",                     "abs",      "abs"},
      {"\\abs",                    "abs",      "abs"},
      {"..\\..\\x",                "x",        "x"},
      {"C:\\Users\\me\\x.pdf",     "x.pdf",    "x.pdf"},
      {"c:x",                      "c:x",      "c:x"},
      {"%2e%2e",                   "%2e%2e",   "%2e%2e"},
      {"%2e%2e/x",                 "x",        "x"},
      {std::string("a\0b", 3),     cRefused,   cRefused},
      {std::string("x\0/../b", 7), "b",        "b"},
      {std::string("..\0", 3),     cRefused,   cRefused},
      {"a\x01" "b",                cRefused,   "a\x01" "b"},
      {"a\nb.txt",                 cRefused,   "a\nb.txt"},
      {"a\x7f",                    cRefused,   "a\x7f"},
      {"",                         cRefused,   cRefused},
      {".",                        cRefused,   cRefused},
      {"./",                       cRefused,   cRefused},
      {"dir/",                     cRefused,   cRefused},
      {"dir\\",                    cRefused,   cRefused},
      {"dir/..",                   cRefused,   cRefused},
      {"dir//./a",                 "a",        "a"},
      {"a..b",                     "a..b",     "a..b"},
      {"..x",                      cRefused,   "..x"},
      {".bashrc",                  cRefused,   ".bashrc"},
      {"x..",                      "x..",      "x.."},
      {"...",                      cRefused,   "..."},
      {"  spaced.txt  ",           "spaced.txt", "  spaced.txt  "},
      {" .. ",                     cRefused,   " .. "},
      {"x.txt\n",                  "x.txt",    "x.txt\n"},
      {at255,                      at255,      at255},
      {at255 + "n",                cRefused,   at255 + "n"},
      {"dir/" + at255,             at255,      at255},
      {longName,                   cRefused,   longName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "name \"" << c.Name << "\" (" << c.Name.size() << " bytes)");
    const std::string upload = SafeUploadFileName(c.Name);
    // SafeUploadFileName has no separate flag: the empty string is its refusal.
    EXPECT_EQ(upload.empty() ? cRefused : upload, c.Upload);
    // Non-empty beforehand, so that a refusal which leaves the old text in place is reported as
    // "refused but left over".
    std::string linked = "left over";
    const bool kept = LinkedFileBaseName(c.Name, linked);
    EXPECT_EQ(kept ? linked : (linked.empty() ? cRefused : "refused but " + linked), c.Linked);
  }
}

// Names at the bound: the default rules read 4096 bytes and no more; a step of a name that
// becomes a file holds 255 bytes at most.
TEST(SafePaths, LengthBound) {
  // Built from short steps so that only the total length can be at fault: the loop adds 16 steps
  // of 254 letters and a "/", 16 * 255 = 4080 bytes, and stops because another 255 would pass
  // 4096.
  std::string atBound;
  while (atBound.size() + 255 < 4096) atBound += std::string(254, 'a') + "/";
  // Fills the remaining 16 bytes with a last step, so the name ends in a letter and comes back
  // unchanged when normalised.
  atBound += std::string(4096 - atBound.size(), 'b');
  ASSERT_EQ(atBound.size(), 4096u);
  EXPECT_EQ(Safe(atBound), atBound);
  EXPECT_EQ(Safe(atBound + "c"), cRefused);
  std::string path;
  // The wrapper above shows only that the name is refused; asking the resolver directly shows that
  // the length is the reason.
  EXPECT_EQ(ResolveRelativePath(atBound + "c", TPathRules{}, path), TPathFault::TooLong);
  EXPECT_EQ(ResolveRelativePath(atBound + "c", TPathRules{.MaxLength = 0}, path), TPathFault::None);
  const std::string step(cMaxFileNameBytes, 'x');
  EXPECT_EQ(RelativePathFault("a/" + step, path), TPathFault::None);
  EXPECT_EQ(path, "a/" + step);
  EXPECT_EQ(RelativePathFault("a/" + step + "y", path), TPathFault::StepTooLong);
  // `path` still held the result of the accepted name before this call, so finding it empty shows
  // that the fault cleared it.
  EXPECT_EQ(path, "");
  EXPECT_EQ(SingleNameFault(step), TPathFault::None);
  EXPECT_EQ(SingleNameFault(step + "y"), TPathFault::StepTooLong);
  // The default rules set no bound on a step, so 256 bytes pass here; the bound of 255 belongs to
  // the named variants.
  EXPECT_EQ(ResolveRelativePath(step + "y", TPathRules{}, path), TPathFault::None);
}

// Each fault names what is wrong, under the strictest rules the system uses (a stored
// repository path) and under the default ones.
TEST(SafePaths, FaultsSayWhy) {
  const TPathRules strict{.Backslash = TBackslash::Refuse,
                          .ControlBytes = TControlBytes::Refused,
                          .DropEmptySteps = false,
                          .TrailingSeparator = true};
  struct Case {
    std::string Name;
    TPathRules Rules;
    TPathFault Fault;
  };
  // "a/../.." takes back "a" and then climbs, which is ClimbsOut, while "a/.." ends exactly at the
  // top and is Empty unless AllowTop is set. "Images/" passes as a folder's name, but a second
  // trailing separator is an empty step. With SingleStep a "\" counts as a separator too, since
  // that is its default reading.
  const std::vector<Case> cases = {
      {"Images/a.png", strict, TPathFault::None},
      {"Images/", strict, TPathFault::None},
      {"Images//", strict, TPathFault::EmptyStep},
      {"Images//a", strict, TPathFault::EmptyStep},
      {"Images/./a", strict, TPathFault::EmptyStep},
      {"/", strict, TPathFault::Absolute},
      {"Images\\a", strict, TPathFault::Backslash},
      {"Images/a\n", strict, TPathFault::ControlByte},
      {"Images/\x7f", strict, TPathFault::ControlByte},
      {"Images/../a", strict, TPathFault::ParentStep},
      {"", strict, TPathFault::Empty},
      {"a/../..", TPathRules{.ParentStep = TParentStep::Fold}, TPathFault::ClimbsOut},
      {"a/..", TPathRules{.ParentStep = TParentStep::Fold}, TPathFault::Empty},
      {"a/..", TPathRules{.ParentStep = TParentStep::Fold, .AllowTop = true}, TPathFault::None},
      {"a\\b", TPathRules{.Backslash = TBackslash::Plain}, TPathFault::None},
      {"a/b", TPathRules{.SingleStep = true}, TPathFault::Separator},
      {"a\\b", TPathRules{.SingleStep = true}, TPathFault::Separator},
      {std::string("a\0", 2), TPathRules{.ControlBytes = TControlBytes::Allowed}, TPathFault::None},
  };
  for (const Case& c : cases) {
    std::string path;
    const TPathFault fault = ResolveRelativePath(c.Name, c.Rules, path);
    EXPECT_EQ(fault, c.Fault) << c.Name;
    // The path must be empty exactly when there is a fault, with one exception: "a/.." under
    // AllowTop succeeds, and its answer, the top, is itself the empty path.
    EXPECT_EQ(path.empty(), fault != TPathFault::None || c.Name == "a/..") << c.Name;
  }
  std::string path;
  EXPECT_EQ(ResolveRelativePath("a\\b", TPathRules{.Backslash = TBackslash::Plain}, path), TPathFault::None);
  // As a plain character the "\" stays in the result and is not rewritten to "/".
  EXPECT_EQ(path, "a\\b");
}

// Any ".." step refuses the name, even one that would stay inside: "a/../b" is not folded to "b".
TEST(SafePaths, SafeRelativePath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // name, normalised path ("!" = refused)
      {"a.txt", "a.txt"},
      {"dir/sub/a.txt", "dir/sub/a.txt"},
      {"dir\\sub\\a.txt", "dir/sub/a.txt"},
      {"dir//./a.txt", "dir/a.txt"},
      {"dir/", "dir"},
      {"a..b.txt", "a..b.txt"},
      {"..x", "..x"},
      {"../x", "!"},
      {"a/../../x", "!"},
      {"a/../b", "!"},
      {"a\\..\\b", "!"},
      {"..", "!"},
      {"/etc/x", "!"},
      {"\\etc\\x", "!"},
      {"C:/x", "!"},
      {"c:x", "!"},
      {"C:\\x", "!"},
      {"", "!"},
      {".", "!"},
      {"./", "!"},
      {std::string("a\0b", 3), "!"},
  };
  for (const auto& [name, want] : cases) {
    std::string got;
    bool ok = SafeRelativePath(name, got);
    EXPECT_EQ(ok ? got : std::string("!"), want) << name;
  }
}

// On disk a name that stays inside lexically may still leave through a link.
TEST(SafePaths, FilesResolveInsideTheirFolderThroughLinks) {
  TempDir dir;
  const std::string root = dir / "root";
  WriteFile(root + "/a/file.txt", "in");
  WriteFile(dir / "outside.txt", "out");
  fs::create_directories(dir / "outdir");
  WriteFile(dir / "outdir/x.txt", "out");
  fs::create_symlink("../outside.txt", root + "/a/out.txt");
  // A relative link target is read from the folder that holds the link, so this one names
  // root/a/file.txt.
  fs::create_symlink("file.txt", root + "/a/in.txt");
  fs::create_symlink(dir / "outdir", root + "/away");
  fs::create_symlink(root, root + "/self");
  // The expected path is resolved as well, because the temporary folder may itself lie behind a
  // link. fs::canonical throws for a missing path, so the file has to be written first.
  const std::string real = fs::canonical(root + "/a/file.txt").string();

  // Names are refused for their form even where the file exists: "a/../a/file.txt" would lead back
  // to it, and the 12-byte name with a NUL would name it if cut short at the NUL.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/file.txt", real},
      {"a/in.txt", real},                  // a link that stays inside
      {"self/a/file.txt", real},           // a folder link back to the top
      {"a/out.txt", ""},                   // a link to a file outside
      {"away/x.txt", ""},                  // a folder link to outside
      {"a", ""},                           // a folder is no file
      {"a/missing.txt", ""},
      {"a/../a/file.txt", ""},
      {"../outside.txt", ""},
      {"/etc/passwd", ""},
      {"a//file.txt", ""},
      {"./a/file.txt", ""},
      {"a/file.txt/", ""},
      {"a\\file.txt", ""},
      {std::string("a/file.txt\0x", 12), ""},
      {"", ""},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(ResolveFileInFolder(root, name), want) << name;
  // The name is one that resolves under root, so the empty answers here and in the next check come
  // from the folder alone.
  EXPECT_EQ(ResolveFileInFolder("", "a/file.txt"), "");
  EXPECT_EQ(ResolveFileInFolder(root + "/missing", "a/file.txt"), "");

  EXPECT_TRUE(LiesInsideFolder(root, root + "/a/file.txt"));
  // A trailing "/" on the folder makes no difference, and a sub-folder counts as well as a file.
  EXPECT_TRUE(LiesInsideFolder(root + "/", root + "/a"));
  // The folder is not strictly inside itself; IsOrHoldsPath below answers true for the same pair.
  EXPECT_FALSE(LiesInsideFolder(root, root));
  EXPECT_FALSE(LiesInsideFolder(root, root + "/a/out.txt"));
  EXPECT_FALSE(LiesInsideFolder(root, root + "/away/x.txt"));
  EXPECT_FALSE(LiesInsideFolder(root + "/a", root + "/ab"));
  EXPECT_FALSE(LiesInsideFolder(root, root + "/missing"));
  EXPECT_FALSE(LiesInsideFolder("", root + "/a/file.txt"));
  // A sibling whose name begins with the folder's is not inside it.
  WriteFile(dir / "rootx/y.txt", "sibling");
  // The sibling exists on disk and its path starts with the text of root's path, so a bare
  // comparison of prefixes without regard to the separator would wrongly accept it.
  EXPECT_FALSE(LiesInsideFolder(root, dir / "rootx/y.txt"));

  // A folder is or holds: itself, what lies inside it, also through a link; not a sibling.
  const std::vector<std::tuple<std::string, std::string, bool>> holds = {
      {root, root, true},
      {root + "/", root + "/a", true},
      {dir.Path(), root, true},
      {root, root + "/self", true},
      {root + "/self", root + "/a/file.txt", true},
      {root + "/a", root, false},
      {root, dir / "outdir", false},
      {root, root + "/away", false},
      {root, dir / "rootx", false},
      {root, root + "/missing", false},
      {"", root, false},
  };
  // Both sides are resolved before they are compared: root/self is root again, so it counts as
  // held by root, and as the folder it holds root/a/file.txt. root/away has a name under root but
  // stands for outdir, so the answer is false.
  for (const auto& [folder, path, want] : holds) EXPECT_EQ(IsOrHoldsPath(folder, path), want) << folder << " " << path;
}

}  // namespace
}  // namespace quarn
