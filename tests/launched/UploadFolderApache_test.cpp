// Files that "upl" stores without a table, through the launcher and a real Apache under access
// control "None", on a catalog root that the web server's account may write (as where one
// ordinary user runs everything): every upload lands in the data folder's "Data/Uploads" under
// its base name, none creates or replaces a file among the server's own (the root with its
// package and settings, the settings beside it, the data folder with the store, the web
// server's configuration and the logs), and a folder the server may not write is answered as
// such.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/LaunchedServerTest.h"
#include "tests/support/TestFiles.h"
#include "tests/support/UploadFolders.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test_support::TLaunchedServer;

class UploadFolderApacheTest : public test_support::TLaunchedServerTest {
 protected:
  static void SetUpTestSuite() {
    StartSuiteServer([](TLaunchedServer& AServer) -> std::string {
      if (!test_support::GiveRootToWebServer(AServer)) return "the root could not be given to the web server's account";
      return AServer.Start() ? "" : "the server did not start";
    });
  }
  static std::string UploadFolder() { return Server().Data + "/Data/Uploads"; }
};

TEST_F(UploadFolderApacheTest, UploadsLandInTheirOwnFolderNeverAmongTheServersFiles) {
  const std::string settingsBefore = test_support::ReadFile(Server().Root + "/Quarn.ini");
  const std::string packageBefore = test_support::ReadFile(Server().Root + "/Quarn.Pxr");
  std::vector<std::string> contents;
  for (const test_support::TUploadName& name : test_support::HostileUploadNames()) {
    SCOPED_TRACE(name.Sent);
    const std::string content = "Listen 127.0.0.1:1\n# planted as " + name.Sent + "\n";
    contents.push_back(content);
    const std::string answer = test_support::UploadAnswer(Server(), "&SessionID=local", name.Sent, content);
    if (name.Kept.empty()) {
      EXPECT_TRUE(answer.starts_with("false,")) << answer;
      continue;
    }
    EXPECT_EQ(answer, "true,\"\"") << Server().Diagnostics();
    EXPECT_EQ(test_support::ReadFile(UploadFolder() + "/" + name.Kept), content);
  }
  // Nothing outside the upload folder holds what an upload sent; the root's files are as
  // they were, and the web server's configuration is the generated one.
  EXPECT_EQ(test_support::FilesHolding(Server().Folder, contents, UploadFolder()), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(Server().Root + "/httpd.conf"));
  EXPECT_EQ(test_support::ReadFile(Server().Root + "/Quarn.ini"), settingsBefore);
  EXPECT_EQ(test_support::ReadFile(Server().Root + "/Quarn.Pxr"), packageBefore);
  struct stat folder {};
  ASSERT_EQ(::stat(UploadFolder().c_str(), &folder), 0);
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  EXPECT_EQ(folder.st_mode & 027, 0u) << std::oct << folder.st_mode;
}

// A folder the server's account may not write: the answer says so (not an input/output
// error of the volume), and nothing is stored anywhere.
TEST_F(UploadFolderApacheTest, AFolderTheServerMayNotWriteIsAnsweredAsSuch) {
  const bool existed = fs::exists(UploadFolder());
  fs::create_directories(UploadFolder());
  struct stat was {};
  ASSERT_EQ(::stat(UploadFolder().c_str(), &was), 0);
  // Root's, readable only: neither "nobody" nor an ordinary user may write it.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(UploadFolder().c_str(), 0, 0), 0);
  }
  ASSERT_EQ(::chmod(UploadFolder().c_str(), 0555), 0);
  const std::string content = "refused for its folder\n";
  const std::string answer = test_support::UploadAnswer(Server(), "&SessionID=local", "refused.txt", content);
  // The folder as it was, for the other tests.
  ::chmod(UploadFolder().c_str(), was.st_mode & 07777);
  if (::geteuid() == 0) ::chown(UploadFolder().c_str(), was.st_uid, was.st_gid);
  if (!existed) fs::remove(UploadFolder());
  EXPECT_EQ(answer,
            "false,\"The folder for uploaded files cannot be written by the server: nothing was stored.\"");
  EXPECT_EQ(test_support::FilesHolding(Server().Folder, {content}, ""), std::vector<std::string>{});
}

}  // namespace
}  // namespace quarn
