// Files that "upl" stores without a table, through the launcher and a real Apache under access
// control "None", on a catalog root that the web server's account may write (as where one
// ordinary user runs everything): every upload lands in the data folder's "Data/Uploads" under
// its base name, none creates or replaces a file among the server's own (the root with its
// package and settings, the settings beside it, the data folder with the store, the web
// server's configuration and the logs), a folder the server may not write is answered as
// such, and a link planted where the upload folder is made later (the data folder's "Data"
// writable by another account) is never followed.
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
#include "tests/support/WebMethodAnswers.h"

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

// "Data" writable by every account (as an ordinary user's build may leave it): a link another
// account planted at "Data/Uploads" before the first upload, to the application's log folder or
// to "Data" itself, is not followed. The uploads are refused as such, nothing lands beside the
// log, the store is as it was and answers; a link at the file's own name is replaced, never
// followed.
TEST_F(UploadFolderApacheTest, ALinkPlantedAtTheUploadFolderIsNeverFollowed) {
  const std::string data = Server().Data + "/Data";
  const std::string store = Server().StoreFile();
  struct stat storeWas {};
  ASSERT_EQ(::stat(store.c_str(), &storeWas), 0);
  // The store is the file it was, no upload's content, and answers.
  const auto storeIsWhole = [&] {
    struct stat now {};
    EXPECT_EQ(::stat(store.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, storeWas.st_ino);
    EXPECT_GE(now.st_size, storeWas.st_size);
    EXPECT_EQ(test_support::Records(*test_support::Answer(Server().Json("GetZEN_ContentTypes", "{}"))).Count(), 5)
        << Server().Diagnostics();
  };
  std::error_code ec;
  fs::remove_all(UploadFolder(), ec);
  struct stat was {};
  ASSERT_EQ(::stat(data.c_str(), &was), 0);
  ASSERT_EQ(::chmod(data.c_str(), 01777), 0);
  const std::string refused =
      "false,\"The folder for uploaded files is a link, which the server does not follow: nothing was stored.\"";
  std::vector<std::string> contents;
  for (const std::string& target : std::vector<std::string>{"../logs/Quarn", ".", Server().Data + "/logs/Quarn"}) {
    SCOPED_TRACE(target);
    fs::remove_all(UploadFolder(), ec);
    fs::create_directory_symlink(target, UploadFolder());
    for (const std::string name : {"EmbFirebirdDb.fdb", "report.pdf"}) {
      const std::string content = "planted through " + target + " as " + name + "\n";
      contents.push_back(content);
      EXPECT_EQ(test_support::UploadAnswer(Server(), "&SessionID=local", name, content), refused)
          << Server().Diagnostics();
    }
    EXPECT_TRUE(fs::is_symlink(UploadFolder()));
  }
  fs::remove(UploadFolder(), ec);
  EXPECT_EQ(test_support::FilesHolding(Server().Folder, contents, ""), std::vector<std::string>{});
  storeIsWhole();
  // A link at the file's own name, to the store: replaced by the upload.
  ASSERT_TRUE(fs::create_directory(UploadFolder()));
  if (::geteuid() == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(::chown(UploadFolder().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }
  fs::create_symlink("../EmbFirebirdDb.fdb", UploadFolder() + "/EmbFirebirdDb.fdb");
  EXPECT_EQ(test_support::UploadAnswer(Server(), "&SessionID=local", "EmbFirebirdDb.fdb", "not the store\n"),
            "true,\"\"");
  EXPECT_FALSE(fs::is_symlink(UploadFolder() + "/EmbFirebirdDb.fdb"));
  EXPECT_EQ(test_support::ReadFile(UploadFolder() + "/EmbFirebirdDb.fdb"), "not the store\n");
  storeIsWhole();
  ::chmod(data.c_str(), was.st_mode & 07777);
}

}  // namespace
}  // namespace quarn
