// Files stored whole, on a small volume of the test's own (a tmpfs, which needs root): what
// does not fit, or meets a read-only volume, raises the volume's sentence and leaves no file.
#include "base/StoredFile.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/VolumeFull.h"
#include "tests/support/RealPart.h"
#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// A tmpfs of 256 KiB on a folder of its own, unmounted at the end whatever happened.
class TSmallVolume {
 public:
  TSmallVolume() {
    Mounted = ::geteuid() == 0 &&
              ::mount("tmpfs", Dir.Path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0700") == 0;
    if (!Mounted) MountError = std::strerror(errno);
  }
  ~TSmallVolume() {
    if (Mounted && ::umount2(Dir.Path().c_str(), 0) != 0) ::umount2(Dir.Path().c_str(), MNT_DETACH);
  }
  bool RemountReadOnly() const {
    return ::mount(nullptr, Dir.Path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Dir.Path())) names.push_back(e.path().filename().string());
    return names;
  }

  TempDir Dir{"quarn-stored-"};
  bool Mounted = false;
  std::string MountError;
};

// The text of what AAction raised ("" for nothing); only EInOutError counts.
std::string RaisedSentence(const std::function<void()>& AAction) {
  try {
    AAction();
  } catch (const EInOutError& E) {
    return E.what();
  } catch (const std::exception& E) {
    return std::string("another failure: ") + E.what();
  }
  return {};
}

TEST(StoredFileTest, WhatTheVolumeCannotHoldWholeIsRefusedWithItsSentenceAndLeavesNoFile) {
  TSmallVolume volume;
  QUARN_REQUIRE_REAL_PART(volume.Mounted) << "cannot mount a tmpfs (needs root): " << volume.MountError;
  TempDir outside;
  const std::string big(512 * 1024, 'b');
  test_support::WriteFile(outside / "big.bin", big);
  const std::string target = volume.Dir / "stored.bin";

  struct TCase {
    std::string Name;
    std::function<void()> Action;
    std::string_view Sentence;
  };
  const std::vector<TCase> cases = {
      {"a stream written past the free space",
       [&] {
         TStoredFileStream file(target);
         file.WriteBuffer(big.data(), static_cast<int64_t>(big.size()));
         file.Commit();
       },
       cDataVolumeFullMessage},
      {"a copy larger than the free space", [&] { CopyFileWhole(outside / "big.bin", target); }, cDataVolumeFullMessage},
      {"a file whose size is not what was announced",
       [&] {
         TStoredFileStream file(target);
         file.WriteString("four");
         file.Commit(5);
       },
       cDataVolumeIOErrorMessage},
      {"an unnamed file written past the free space",
       [&] {
         auto file = TStoredFileStream::Unnamed(volume.Dir.Path());
         file->WriteBuffer(big.data(), static_cast<int64_t>(big.size()));
       },
       cDataVolumeFullMessage},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(RaisedSentence(c.Action), c.Sentence);
    EXPECT_TRUE(volume.Files().empty()) << volume.Files().front();
  }

  // What fits is stored whole, and stays.
  const std::string small(1000, 's');
  ASSERT_EQ(RaisedSentence([&] {
              TStoredFileStream file(target);
              file.WriteString(small);
              file.Commit(static_cast<int64_t>(small.size()));
            }),
            "");
  EXPECT_EQ(test_support::ReadFile(target), small);
  test_support::WriteFile(outside / "small.bin", small);
  ASSERT_EQ(RaisedSentence([&] { CopyFileWhole(outside / "small.bin", volume.Dir / "copy.bin"); }), "");
  EXPECT_EQ(test_support::ReadFile(volume.Dir / "copy.bin"), small);

  // A read-only volume: nothing is made, and the sentence says why.
  ASSERT_TRUE(volume.RemountReadOnly()) << std::strerror(errno);
  EXPECT_EQ(RaisedSentence([&] { TStoredFileStream file(volume.Dir / "other.bin"); }), cDataVolumeReadOnlyMessage);
  EXPECT_EQ(RaisedSentence([&] { CopyFileWhole(outside / "small.bin", volume.Dir / "other.bin"); }),
            cDataVolumeReadOnlyMessage);
  EXPECT_EQ(RaisedSentence([&] { TStoredFileStream::Unnamed(volume.Dir.Path()); }), cDataVolumeReadOnlyMessage);
  EXPECT_FALSE(fs::exists(volume.Dir / "other.bin"));
}

}  // namespace
}  // namespace quarn
