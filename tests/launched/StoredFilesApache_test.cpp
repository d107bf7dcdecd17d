// Files stored from a request body on a data volume that runs out of room or turns read-only:
// the launched server with its data folder on a small volume of its own. An upload answered
// "OK" is stored whole; one the volume cannot hold, or that meets the read-only volume, is
// answered with the volume's sentence (not "Failed to receive image file." or "Missing
// ExecuteScript.xml file.") and leaves nothing behind; once the volume is writable again
// uploads are stored as before.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/VolumeFull.h"
#include "server/RequestBody.h"
#include "tests/support/ClientZip.h"
#include "tests/support/LaunchedServer.h"
#include "tests/support/LaunchedServerTest.h"
#include "tests/support/RealPart.h"
#include "tests/support/SmallDataVolume.h"
#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test_support::ClientZip;
using test_support::TempDir;
using test_support::THttpAnswer;
using test_support::TServerOnSmallVolume;

// ACount bytes that no file system or transfer can shorten by compressing them.
std::string Noise(size_t ACount, uint32_t ASeed) {
  std::string bytes(ACount, '\0');
  uint32_t x = ASeed;
  for (char& c : bytes) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

THttpAnswer UploadImage(const TServerOnSmallVolume& AVolume, const std::string& AKey, const std::string& ABody) {
  return test_support::RequestLoopback(AVolume.Server.Port, "POST", "/quarn/UploadImage?sessionhandle=local&key=" + AKey,
                                       "application/octet-stream", ABody);
}

std::string StoredImage(const TServerOnSmallVolume& AVolume, const std::string& AKey) {
  return AVolume.Server.Data + "/Data/Files/Images/" + AKey;
}

// Files left in the handlers' work folders.
size_t CachedFiles(const TServerOnSmallVolume& AVolume) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(AVolume.Server.Data, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->path().string().find("FileCache") != std::string::npos && it->is_regular_file()) ++n;
  return n;
}

TEST(StoredFilesApacheTest, AnUploadIsStoredWholeOrAnsweredWithTheVolumesSentence) {
  QUARN_REQUIRE_REAL_PART(test_support::LaunchedServerBuilt()) << "the launcher or mod_quarn is not built";
  QUARN_REQUIRE_REAL_PART(::geteuid() == 0) << "mounting a volume of its own needs root";
  TServerOnSmallVolume volume("48m");
  QUARN_REQUIRE_REAL_PART(volume.Mounted) << "cannot mount a tmpfs: " << volume.MountError;
  ASSERT_TRUE(volume.Server.Start()) << volume.Server.Diagnostics();
  TempDir outside("quarn-stored-files-");
  // The image of the report, and a script archive too large for the room left.
  const std::string image = Noise(279035, 7);
  const std::string script = ClientZip(
      outside, {{"ExecuteScript.xml",
                 "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ExecuteScript><SessionHandle>local</SessionHandle>"
                 "<AtomicGroups></AtomicGroups></ExecuteScript>\n"},
                {"padding.bin", Noise(300000, 11)}});

  const THttpAnswer first = UploadImage(volume, "first.png", image);
  ASSERT_EQ(first.Body, "OK") << first.Head << volume.Server.Diagnostics();
  EXPECT_EQ(test_support::ReadFile(StoredImage(volume, "first.png")), image);

  // No room at all, and room for a part of the body only: each upload is refused whole.
  ASSERT_GT(volume.Fill(), 0u);
  struct TCase {
    std::string Key;
    uint64_t Room;  // bytes given back before the upload
  };
  for (const TCase& c : std::vector<TCase>{{"none.png", 0}, {"part.png", 100 * 1024}, {"most.png", 200 * 1024}}) {
    SCOPED_TRACE(c.Key);
    ASSERT_TRUE(volume.Leave(c.Room));
    const THttpAnswer a = UploadImage(volume, c.Key, image);
    EXPECT_EQ(a.Status, 200) << a.Head;
    EXPECT_NE(a.Body.find(cDataVolumeFullMessage), std::string::npos) << a.Body;
    EXPECT_FALSE(fs::exists(StoredImage(volume, c.Key)));
    EXPECT_EQ(CachedFiles(volume), 0u);
  }
  // A background script names its session in the URL: its archive is written and meets the
  // full volume. A script that names it inside is held to a quarter of the free space before
  // anything of it is written, and refused at once.
  const THttpAnswer fullScript = test_support::RequestLoopback(
      volume.Server.Port, "POST", "/quarn/ExecuteScriptAsync?SessionID=local", "application/zip", script);
  EXPECT_NE(fullScript.Body.find(cDataVolumeFullMessage), std::string::npos) << fullScript.Body;
  EXPECT_EQ(fullScript.Body.find("Missing ExecuteScript.xml file."), std::string::npos) << fullScript.Body;
  EXPECT_EQ(CachedFiles(volume), 0u);
  const THttpAnswer heldScript = test_support::RequestLoopback(volume.Server.Port, "POST", "/quarn/ExecuteScript",
                                                               "application/zip", script);
  EXPECT_NE(heldScript.Body.find(cSpoolRefusedMessage), std::string::npos) << heldScript.Body;
  EXPECT_EQ(CachedFiles(volume), 0u);

  // Room again, then the volume turns read-only.
  volume.Free();
  ASSERT_TRUE(volume.MakeReadOnly()) << std::strerror(errno);
  const THttpAnswer readOnly = UploadImage(volume, "ro.png", image);
  EXPECT_NE(readOnly.Body.find(cDataVolumeReadOnlyMessage), std::string::npos) << readOnly.Body;
  EXPECT_EQ(readOnly.Body.find(cDataVolumeFullMessage), std::string::npos) << readOnly.Body;
  const THttpAnswer readOnlyScript = test_support::RequestLoopback(volume.Server.Port, "POST",
                                                                   "/quarn/ExecuteScript", "application/zip", script);
  EXPECT_NE(readOnlyScript.Body.find(cDataVolumeReadOnlyMessage), std::string::npos) << readOnlyScript.Body;
  EXPECT_FALSE(fs::exists(StoredImage(volume, "ro.png")));

  // Writable again: uploads are stored whole, as before.
  ASSERT_TRUE(volume.MakeWritable()) << std::strerror(errno);
  const THttpAnswer after = UploadImage(volume, "after.png", image);
  EXPECT_EQ(after.Body, "OK") << after.Head << volume.Server.Diagnostics();
  EXPECT_EQ(test_support::ReadFile(StoredImage(volume, "after.png")), image);
  EXPECT_EQ(test_support::ReadFile(StoredImage(volume, "first.png")), image);
}

}  // namespace
}  // namespace quarn
