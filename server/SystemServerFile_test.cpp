/*
 * Runs requests through the handler registered for "file" against a real folder tree on disk.
 * RootEnvironment builds that tree once before the first test, together with the MIME types and a
 * table with a blob folder, and removes it after the last. The tests then compare status, body and
 * content type for names that must be served and names that must not, and call the name check
 * directly for a few rules. They share gRoot and the process-wide catalog.
 */
#include "server/SystemServerFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/CommonUtils.h"
#include "server/SystemXApp.h"
#include "tests/support/FakeHttpHost.h"
#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;

struct TAnswer {
  int32_t Status = 0;
  std::string Body;
  std::string ContentType;
};

// The request through the handler registered for "file", without the application's own
// refusal of private names in front: the handler must refuse them itself.
TAnswer Get(const std::string& path) {
  test_support::TRecordingAdapter adapter;
  adapter.URLText = path;
  adapter.QueryText = "cls=file";
  // The returned class name shows that the request kind really led to this handler, so a 404
  // cannot come from some other one unnoticed.
  EXPECT_EQ(test_support::RunRegisteredHandler(adapter), "THTTPFileServer") << path;
  return {adapter.Status, adapter.Sent, adapter.Header("Content-Type")};
}

// Empty until SetUp has run, so it may be read inside tests but not while static objects are being
// initialised.
std::string gRoot;

using test_support::WriteFile;

class RootEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    gRoot = CreateUniqueWorkFolder(fs::temp_directory_path().string(), "quarn-file-", 10);
    // Set ahead of the call to Catalog(), so that the catalog takes this folder as its root; the
    // assertion stops the set-up if it did not.
    setenv("QUARN_ROOT_DIRECTORY", gRoot.c_str(), 1);
    TCatalog& c = Catalog();
    ASSERT_EQ(c.RootDirectory(), gRoot);
    // "txt" gets a type here, so the text files put into the data, log, cache and private folders
    // have to be refused for their place and not for their extension.
    for (auto [ext, type] : std::vector<std::pair<std::string, std::string>>{
             {"txt", "text/plain"}, {"pdf", "application/pdf"}, {"png", "image/png"}, {"dat", "application/octet-stream"}})
      c.AddMIMEType(ext, type);
    // A table whose linked blobs lie in "Blobs/Docs" below the root.
    auto table = std::make_unique<TTableData>("Docs");
    table->SysName = "DOCS";
    TDBFieldInfo* f = table->AddField("File", "FILE", "FILE", false, gdtLinkedDocument, "", "", frkNone, "", "", "");
    // Written with a backslash on purpose: the requests use slashes, so the blob rule matches only
    // if the separators are converted. A field marked as embedded would be passed over by that
    // rule.
    f->BlobPath = "Blobs\\Docs";
    f->BlobIsEmbedded = false;
    c.TableDataList.push_back(std::move(table));

    const fs::path root(gRoot);
    WriteFile(root / "Downloads" / "manual.pdf", "%PDF manual");
    WriteFile(root / "Downloads" / "notes.txt", std::string(300000, 'n'));
    WriteFile(root / "hello.txt", "hello");
    WriteFile(root / "Quarn.ini", "[Configuration]");
    WriteFile(root / "Quarn.Pxr", "package");
    WriteFile(root / "Data" / "EmbFirebirdDb.fdb", "database");
    WriteFile(root / "Data" / "export.txt", "store data");
    WriteFile(root / "Log" / "Quarn.txt", "log");
    WriteFile(root / "Blobs" / "Docs" / "contract.pdf", "%PDF contract");
    WriteFile(root / "_QuarnResources" / "Private" / "secret.txt", "secret");
    WriteFile(root / "_QuarnResources" / "Docs" / "readme.txt", "resource");
    WriteFile(root / "_QuarnCache" / "page.txt", "cache");
    WriteFile(root / "Private" / "secret.txt", "secret");
    WriteFile(root / ".hidden" / "x.txt", "hidden");
    WriteFile(root / "Downloads" / ".env.txt", "hidden");
    // Lies beside the root and borrows its unique name. It is the target both of the request that
    // climbs out with ".." and of the link inside "Downloads".
    WriteFile(root.parent_path() / (root.filename().string() + "-outside.txt"), "outside");
    fs::create_symlink(root.parent_path() / (root.filename().string() + "-outside.txt"), root / "Downloads" / "link.txt");
  }
  void TearDown() override {
    // With an error code the removals do not throw, so a file that is already gone does not
    // disturb the end of the run. The outside file needs its own removal because it is not below
    // the root.
    std::error_code ec;
    fs::remove(fs::path(gRoot).parent_path() / (fs::path(gRoot).filename().string() + "-outside.txt"), ec);
    fs::remove_all(gRoot, ec);
  }
};

// Registered during static initialisation, before the tests start. GoogleTest takes ownership of
// the object and deletes it.
[[maybe_unused]] auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new RootEnvironment);

TEST(FileServer, ServesPublicFilesBelowTheRoot) {
  struct Case {
    std::string Path, Body, ContentType;
  };
  // The third path contains ".." but ends inside the root, so it is served; "%6D" decodes to "m"
  // and gives "manual.pdf".
  const std::vector<Case> cases = {
      {"/Downloads/manual.pdf", "%PDF manual", "application/pdf"},
      {"/hello.txt", "hello", "text/plain"},
      {"/downloads/../hello.txt", "hello", "text/plain"},
      {"/Downloads/%6Danual.pdf", "%PDF manual", "application/pdf"},
      // Sent in blocks from disk.
      {"/Downloads/notes.txt", std::string(300000, 'n'), "text/plain"},
  };
  for (const Case& c : cases) {
    TAnswer a = Get(c.Path);
    EXPECT_EQ(a.Status, 200) << c.Path;
    EXPECT_EQ(a.Body, c.Body) << c.Path;
    EXPECT_EQ(a.ContentType, c.ContentType) << c.Path;
  }
}

TEST(FileServer, EverythingElseIsMissing) {
  // Several names are refused only once they are decoded: "%50" is "P", and "..%2FPrivate" becomes
  // "../Private". The lower-case names check that letter case does not open the data or blob
  // folders, and "/Downloads" is a folder, not a file.
  const std::vector<std::string> paths = {
      "/Downloads/none.pdf",
      "/Quarn.ini",
      "/Quarn.Pxr",
      "/Data/EmbFirebirdDb.fdb",
      "/Data/export.txt",
      "/data/export.txt",
      "/Log/Quarn.txt",
      "/Blobs/Docs/contract.pdf",
      "/blobs/docs/contract.pdf",
      "/_QuarnResources/Private/secret.txt",
      "/_QuarnResources/Docs/readme.txt",
      "/_QuarnCache/page.txt",
      "/Private/secret.txt",
      "/%50rivate/secret.txt",
      "/Downloads/..%2FPrivate/secret.txt",
      "/.hidden/x.txt",
      "/Downloads/.env.txt",
      "/../" + fs::path(gRoot).filename().string() + "-outside.txt",
      "/%2e%2e/%2e%2e/etc/passwd",
      "/Downloads/link.txt",
      "/Downloads",
      "/",
  };
  for (const std::string& path : paths) {
    TAnswer a = Get(path);
    EXPECT_EQ(a.Status, 404) << path;
    // The empty body keeps a refused file from being told apart from one that does not exist.
    EXPECT_EQ(a.Body, "") << path;
  }
}

TEST(FileServer, PublicRootFileRules) {
  const TCatalog& c = Catalog();
  // Names are passed here as the handler gets them after normalising: already decoded and without
  // a leading slash.
  EXPECT_TRUE(IsPublicRootFile(c, gRoot, "Downloads/manual.pdf"));
  EXPECT_FALSE(IsPublicRootFile(c, gRoot, "Blobs/Docs/contract.pdf"));
  EXPECT_FALSE(IsPublicRootFile(c, gRoot, "Quarn.Pxr"));
  EXPECT_FALSE(IsPublicRootFile(c, gRoot, ""));
  // A file directly in the blob folder's parent is not in the blob folder.
  WriteFile(fs::path(gRoot) / "Blobs" / "list.txt", "list");
  // Compared with the folder "Blobs/Docs", this name has "." at index 10 where a slash would have
  // to stand, so the blob rule does not apply.
  EXPECT_TRUE(IsPublicRootFile(c, gRoot, "Blobs/list.txt"));
}

}  // namespace
}  // namespace quarn
