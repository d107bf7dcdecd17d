#include "base/VolumeFull.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/SystemExt.h"
#include "tests/support/CopyOnWriteVolume.h"
#include "tests/support/RealPart.h"

namespace quarn {
namespace {

// Error numbers and the sentences they give.
TEST(VolumeFullTest, EachErrorNumberHasItsSentence) {
  struct TCase {
    int Errno;
    std::string_view Write;  // VolumeWriteFailureMessage
    std::string_view State;  // VolumeStateMessage
  };
  const std::vector<TCase> cases = {
      {ENOSPC, cDataVolumeFullMessage, cDataVolumeFullMessage},
      {EDQUOT, cDataVolumeFullMessage, cDataVolumeFullMessage},
      {EROFS, cDataVolumeReadOnlyMessage, cDataVolumeReadOnlyMessage},
      {ETIMEDOUT, cDataVolumeNotAnsweringMessage, cDataVolumeNotAnsweringMessage},
      {EIO, cDataVolumeIOErrorMessage, ""},
      {EACCES, cDataVolumeIOErrorMessage, ""},
      {ENAMETOOLONG, cDataVolumeIOErrorMessage, ""},
      {0, cDataVolumeIOErrorMessage, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::strerror(c.Errno));
    EXPECT_EQ(VolumeWriteFailureMessage(c.Errno), c.Write);
    EXPECT_EQ(VolumeStateMessage(c.Errno), c.State);
    EXPECT_EQ(IsVolumeFullError(c.Errno), c.Errno == ENOSPC || c.Errno == EDQUOT);
    EXPECT_EQ(IsVolumeReadOnlyError(c.Errno), c.Errno == EROFS);
    EXPECT_EQ(IsVolumeNotAnsweringError(c.Errno), c.Errno == ETIMEDOUT);
  }
}

// Failures, raised as the system, a library or the server's own writing raises them, and the
// sentence the client gets for them ("" for none of the volume's).
TEST(VolumeFullTest, AFailureTellsOfTheVolumeOnlyWhenTheVolumeCausedIt) {
  struct TCase {
    std::string Name;
    std::function<void()> Raise;
    std::string_view Expected;
  };
  const std::vector<TCase> cases = {
      {"full, by number", [] { throw EInOutError("Cannot write file \"/data/x\".", ENOSPC); }, cDataVolumeFullMessage},
      {"quota, by number", [] { throw EInOutError("anything", EDQUOT); }, cDataVolumeFullMessage},
      {"read-only, by number", [] { throw EInOutError("anything", EROFS); }, cDataVolumeReadOnlyMessage},
      {"not answering, by number", [] { throw EInOutError("anything", ETIMEDOUT); }, cDataVolumeNotAnsweringMessage},
      {"not answering, passed on", [] { throw std::runtime_error(std::string(cDataVolumeNotAnsweringMessage)); },
       cDataVolumeNotAnsweringMessage},
      {"full, by the system's text",
       [] { throw std::runtime_error("Cannot extract \"a.txt\" from \"/d/z.zip\": No space left on device"); },
       cDataVolumeFullMessage},
      {"read-only, by the system's text",
       [] { throw std::runtime_error(std::string("open: ") + std::strerror(EROFS)); }, cDataVolumeReadOnlyMessage},
      {"the sentence passed on", [] { throw EInOutError(std::string(cDataVolumeReadOnlyMessage), 0); },
       cDataVolumeReadOnlyMessage},
      {"input/output sentence passed on", [] { throw EInOutError(std::string(cDataVolumeIOErrorMessage), EIO); },
       cDataVolumeIOErrorMessage},
      {"another error number", [] { throw EInOutError("Permission denied", EACCES); }, ""},
      {"another failure", [] { throw std::runtime_error("Invalid script archive"); }, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    try {
      c.Raise();
      ADD_FAILURE() << "nothing raised";
    } catch (const std::exception& E) {
      EXPECT_EQ(VolumeFailureTextOf(E), c.Expected);
    }
  }
}

TEST(VolumeFullTest, TextsOfTheSystemAndOfTheEnglishLocaleAreKnown) {
  EXPECT_TRUE(IsVolumeFullText(std::strerror(ENOSPC)));
  EXPECT_TRUE(IsVolumeFullText("write failed: Disk quota exceeded"));
  EXPECT_TRUE(IsVolumeReadOnlyText("Read-only file system"));
  EXPECT_FALSE(IsVolumeFullText("Read-only file system"));
  EXPECT_FALSE(IsVolumeReadOnlyText("No space left on device"));
  EXPECT_FALSE(IsVolumeFullText("Input/output error"));
}

using test_support::HasInPlaceMark;

void WriteBytes(const std::string& AFile, size_t ACount) {
  std::ofstream out(AFile, std::ios::binary);
  out << std::string(ACount, 'x');
}

// A folder of the test's own under the temporary folder, removed with what it holds whatever
// fails.
struct TWorkFolder {
  std::filesystem::path Path;
  explicit TWorkFolder(const std::string& AName)
      : Path(std::filesystem::temp_directory_path() / (AName + "-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(Path);
  }
  ~TWorkFolder() {
    std::error_code ec;
    std::filesystem::remove_all(Path, ec);
  }
};

// On a copy-on-write volume: a marked folder's new files are written in place, an empty file
// is marked, a file that holds data cannot be any more and is said to need new space; on
// another volume nothing needs marking.
TEST(VolumeFullTest, FilesAreWrittenInPlaceWhereTheVolumeCopiesOnWrite) {
  namespace fs = std::filesystem;
  const TWorkFolder scratch("volume-in-place");
  const fs::path& work = scratch.Path;
  // Another volume (the temporary folder's): nothing to mark, nothing needs new space.
  WriteBytes((work / "plain.bin").string(), 4096);
  EXPECT_TRUE(KeepWritesInPlace(work.string()));
  EXPECT_FALSE(WritesNeedNewSpace((work / "plain.bin").string()));
  EXPECT_FALSE(KeepWritesInPlace((work / "missing").string()));

  if (::geteuid() != 0) {
    QUARN_REQUIRE_REAL_PART(!test_support::RealPartsRequired()) << "mounting a btrfs image needs root";
    GTEST_SKIP() << "mounting a btrfs image needs root";
  }
  test_support::TCopyOnWriteVolume volume((work / "volume.img").string(), (work / "cow").string(), 128);
  QUARN_REQUIRE_REAL_PART(volume.Mounted) << volume.Error;
  const std::string root = volume.Folder;
  const std::string folder = root + "/store";
  fs::create_directories(folder);
  WriteBytes(root + "/before.bin", 4096);  // made before any mark
  ::close(::open((root + "/empty.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));

  struct TCase {
    const char* Name;
    std::function<bool()> Act;
    bool Result;
    std::string Path;  // looked at afterwards
    bool Marked;
    bool NeedsNewSpace;
  };
  const std::vector<TCase> cases = {
      {"a file that holds data, made unmarked", [&] { return KeepWritesInPlace(root + "/before.bin"); }, false,
       root + "/before.bin", false, true},
      {"an empty file", [&] { return KeepWritesInPlace(root + "/empty.bin"); }, true, root + "/empty.bin", true, false},
      {"a folder", [&] { return KeepWritesInPlace(folder); }, true, folder, true, false},
      {"a file made in the marked folder afterwards",
       [&] {
         WriteBytes(folder + "/store.fdb", 65536);
         return KeepWritesInPlace(folder + "/store.fdb");
       },
       true, folder + "/store.fdb", true, false},
      {"a folder marked again", [&] { return KeepWritesInPlace(folder); }, true, folder, true, false},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(c.Act(), c.Result) << c.Name;
    EXPECT_EQ(HasInPlaceMark(c.Path), c.Marked) << c.Name;
    EXPECT_EQ(WritesNeedNewSpace(c.Path), c.NeedsNewSpace) << c.Name;
  }
}

// On a copy-on-write volume whose records share the data's space (as small ones do), the
// space of a file removed there shows as free only once the volume has committed the removal;
// a commit started here makes it show, on a volume that would commit on its own only after 300
// s. Elsewhere nothing is done.
TEST(VolumeFullTest, ACommitStartedShowsTheSpaceOfARemovedFile) {
  namespace fs = std::filesystem;
  const TWorkFolder scratch("volume-commit");
  const fs::path& work = scratch.Path;
  const int plain = ::open(work.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(plain, 0);
  StartVolumeCommit(plain);  // another volume: nothing to do
  EXPECT_FALSE(VolumeKeepsRecordsAmongData(plain));
  ::close(plain);

  if (::geteuid() != 0) {
    QUARN_REQUIRE_REAL_PART(!test_support::RealPartsRequired()) << "mounting a btrfs image needs root";
    GTEST_SKIP() << "mounting a btrfs image needs root";
  }
  test_support::TCopyOnWriteVolume volume((work / "volume.img").string(), (work / "cow").string(), 48, true);
  QUARN_REQUIRE_REAL_PART(volume.Mounted) << volume.Error;
  const int root = ::open(volume.Folder.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(root, 0);
  struct TClose {
    int Fd;
    ~TClose() { ::close(Fd); }
  } close{root};
  EXPECT_TRUE(VolumeKeepsRecordsAmongData(root));
  const auto free = [&] {
    struct statvfs vfs {};
    return ::fstatvfs(root, &vfs) == 0 ? static_cast<off_t>(vfs.f_bavail) * static_cast<off_t>(vfs.f_frsize) : -1;
  };
  // A file on the volume for good (committed), then removed.
  constexpr off_t cFile = 16 << 20;
  WriteBytes(volume.Folder + "/file.bin", cFile);
  ASSERT_EQ(::syncfs(root), 0);
  const off_t before = free();
  ASSERT_EQ(::unlink((volume.Folder + "/file.bin").c_str()), 0);
  EXPECT_LT(free(), before + cFile / 2);  // not yet
  StartVolumeCommit(root);
  const auto started = std::chrono::steady_clock::now();
  while (free() < before + cFile / 2 && std::chrono::steady_clock::now() - started < std::chrono::seconds(120)) {
    std::this_thread::yield();
  }
  EXPECT_GE(free(), before + cFile / 2);
}

}  // namespace
}  // namespace quarn
