/*
 * Drives the upload handlers against a fake host: a request is described as adapter fields, a
 * handler is built on it, and what it sent is read back from the adapter. The image cases go
 * through one helper that swaps in a caller with fixed answers, then compare the whole content of
 * a local file store. The cases of the base class call its methods directly and look at the file
 * cache on disk. A test that touches the store or the cache makes its fixture first, before any
 * handler exists.
 */
#include "domain/ImageStorageServer.h"

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/FileServer.h"
#include "domain/zen_Manager.h"
#include "domain/zen_Requests.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/DomainRequestTests.h"
#include "tests/support/FakeHttpHost.h"
#include "tests/support/LocalFileStore.h"
#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test_support::ReadFile;
using test_support::TempDir;

// A caller whose session is valid only for "good", and whose image right the test sets.
class TImageCaller : public test_support::TTestAccessControl {
 public:
  // Looked at by the operation check alone, so a case can pass the session and still be refused
  // for the right.
  bool ImageRight = true;
  // A request without a session handle takes the same branch as one with a wrong handle: anything
  // but "good" is refused, which the row with only "key=x.png" relies on.
  void ValidateSession(const std::string& ASessionHandle, ZEN_Result& AResult) override {
    FSessionHandle = ASessionHandle;
    if (ASessionHandle == "good")
      AResult.Success = true;
    else
      AResult.SetError("Invalid session.");
  }
  // Grants one exact request: the class name "ZEN_Image" with a mode set of update and nothing
  // else. An upload that asked for another class or a further mode would be refused even with
  // ImageRight true, so the "OK" rows also pin down which right is asked for.
  void ValidateOperation(const std::string& AName, const std::string&, TAccessControl_ModeSet AModes,
                         ZEN_Result& AResult) override {
    if (ImageRight && AName == "ZEN_Image" && AModes == TAccessControl_ModeSet{eAccessControlMode_Update})
      AResult.Success = true;
    else
      AResult.SetError("No right to change images.");
  }
};

// A local store (or none) as the process's file store.
struct TUploadFixture : test_support::TLocalFileStore {
  explicit TUploadFixture(bool AWithStore = true) : TLocalFileStore(AWithStore) {
    // Without a store the global configuration gets a freshly made connection manager to which
    // nothing is added here, so the upload finds no store to write to.
    if (!AWithStore) GlobalConfig().SetConnectionManager(std::make_shared<TConnectionManager>());
  }
};

// Holds copies of what was answered, since the adapter and the response end with the call that
// made them.
struct TAnswer {
  int32_t Status = 0;
  std::string Body;
  std::string ContentType;
};

// Runs one upload from request to answer. An empty AUser keeps the user the test caller starts
// with, so such calls share one image folder; a given AUser moves the image to that user's folder.
TAnswer Upload(const std::string& AQuery, const std::string& ABody, bool AImageRight = true,
               const std::string& AUser = {}) {
  test_support::TRecordingAdapter adapter;
  adapter.Method = "POST";
  adapter.URLText = "/quarn/UploadImage";
  adapter.QueryText = AQuery;
  adapter.Body = ABody;
  // A piece size below the body's length makes the handler join several reads: the five bytes of
  // "PNG-1" come as three and two.
  adapter.BodyPiece = 3;
  // Must be the true size: the handler compares the bytes it read with the announced length and
  // takes a difference as a body that did not come whole.
  adapter.Vars["CONTENT_LENGTH"] = std::to_string(ABody.size());
  test_support::THandlerRun run(adapter);
  EXPECT_TRUE(TImageStorageServer::IsImageStorageRequest(run.Request));
  auto handler = std::make_unique<TImageStorageServer>(run.Request, run.Response);
  auto caller = std::make_unique<TImageCaller>();
  caller->ImageRight = AImageRight;
  if (!AUser.empty()) caller->User = AUser;
  // Has to happen before the request is processed, since the session and the image right are
  // checked on this request context while the handler executes.
  handler->ActionRequest().SetAccessControl(std::move(caller));
  run.Server = std::move(handler);
  run.ProcessAndCompose();
  TAnswer answer{adapter.Status, adapter.Sent, run.Response.ContentType};
  // Ends the handler while the adapter, request and response it was built on still stand. Its
  // destructor removes the work folder, which the later count of zero folders depends on.
  run.Server.reset();
  return answer;
}

// The rows share one store and run in order: the third row replaces the file of the first, and the
// comparison at the end sees what all of them left together.
TEST(ImageStorageServer, AnswersEveryCaseInPlainText) {
  TUploadFixture f;
  struct TCase {
    std::string Query;
    std::string Body;
    bool Right;
    std::string Answer;
  };
  // The refused characters follow this text, each named once: "a:b*c?:" gives ":*?", the second
  // colon adding nothing.
  const std::string badChars = "Invalid key for image.\nThe following characters are not permitted: ";
  // Blanks and tabs around a key are trimmed, so "%20%09logo2.png%20" is stored as "logo2.png" and
  // a key of blanks alone is answered like a missing one. The length rows sit on both sides of the
  // bound: 251 + 4 = 255 bytes pass, 252 + 4 = 256 are refused.
  const std::vector<TCase> cases = {
      {"sessionhandle=good&key=logo.png", "PNG-1", true, "OK"},
      {"sessionhandle=good&key=%20%09logo2.png%20", "PNG-2", true, "OK"},
      {"sessionhandle=good&key=logo.png", "PNG-3", true, "OK"},  // replaces the first
      {"sessionhandle=bad&key=x.png", "PNG", true, "Invalid session."},
      {"key=x.png", "PNG", true, "Invalid session."},
      {"sessionhandle=good&key=%20%20", "PNG", true, "Invalid key for image."},
      {"sessionhandle=good", "PNG", true, "Invalid key for image."},
      {"sessionhandle=good&key=x.png", "PNG", false, "No right to change images."},
      {"sessionhandle=good&key=a%2Fb.png", "PNG", true, badChars + "/"},
      {"sessionhandle=good&key=..%5C..%5Cx.png", "PNG", true, badChars + "\\"},
      {"sessionhandle=good&key=a:b*c?:", "PNG", true, badChars + ":*?"},
      {"sessionhandle=good&key=..", "PNG", true, "Invalid key for image.\nThe names \".\" and \"..\" are not permitted."},
      {"sessionhandle=good&key=.", "PNG", true, "Invalid key for image.\nThe names \".\" and \"..\" are not permitted."},
      {"sessionhandle=good&key=a%01b.png", "PNG", true, "Invalid key for image.\nControl characters are not permitted."},
      {"sessionhandle=good&key=empty.png", "", true, "Failed to receive image file."},
      // A key is the name of a file: 255 bytes at most, as a volume takes them.
      {"sessionhandle=good&key=" + std::string(251, 'k') + ".png", "PNG-4", true, "OK"},
      {"sessionhandle=good&key=" + std::string(252, 'k') + ".png", "PNG", true,
       "Invalid key for image.\nA key of more than 255 bytes is not permitted."},
      {"sessionhandle=good&key=" + std::string(5000, 'k'), "PNG", true,
       "Invalid key for image.\nA key of more than 255 bytes is not permitted."},
  };
  for (const auto& c : cases) {
    const TAnswer a = Upload(c.Query, c.Body, c.Right);
    EXPECT_EQ(a.Status, 200) << c.Query;
    EXPECT_EQ(a.ContentType, "text/plain") << c.Query;
    EXPECT_EQ(a.Body, c.Answer) << c.Query;
  }
  // The caller's images lie in the caller's own folder; another user's image of the same
  // key lies in hers and replaces nothing.
  const std::string own = "Images/Users/" + test_support::TTestAccessControl().User + "/";
  // Has the form of a GUID because the image path of a user without one is empty.
  const std::string other = "5EED0000-0000-4000-8000-00000000A0FF";
  EXPECT_EQ(Upload("sessionhandle=good&key=logo.png", "OTHER", true, other).Body, "OK");
  // Compares the entire store, so a file left behind by any refused row fails here too.
  EXPECT_EQ(f.StoredFiles(), (std::map<std::string, std::string>{{own + "logo.png", "PNG-3"},
                                                                  {own + "logo2.png", "PNG-2"},
                                                                  {own + std::string(251, 'k') + ".png", "PNG-4"},
                                                                  {"Images/Users/" + other + "/logo.png", "OTHER"}}));
  EXPECT_EQ(test_support::FileCacheWorkFolders(), 0u);  // every handler removed its work folder
}

// A store that is not set up keeps status 200 and a general text, unlike a store that is out of
// reach, for which the base class answers 503.
TEST(ImageStorageServer, NoFileStoreIsAServerError) {
  TUploadFixture f(false);
  const TAnswer a = Upload("sessionhandle=good&key=x.png", "PNG");
  EXPECT_EQ(a.Status, 200);
  EXPECT_EQ(a.Body, "Server error.");
  EXPECT_EQ(test_support::FileCacheWorkFolders(), 0u);
}

// "UploadImages" must not match: the name has to end the resource name, not merely occur in it.
TEST(ImageStorageServer, RecognisesItsResourceNameInAnyCase) {
  for (const auto& [url, mine] : std::vector<std::pair<std::string, bool>>{{"/quarn/UploadImage", true},
                                                                          {"/quarn/uploadimage", true},
                                                                          {"/UPLOADIMAGE", true},
                                                                          {"/quarn/UploadImages", false},
                                                                          {"/quarn/ReleaseItemRevision", false}}) {
    test_support::TRecordingAdapter adapter;
    adapter.URLText = url;
    THttpRequest request(adapter);
    EXPECT_EQ(TImageStorageServer::IsImageStorageRequest(request), mine) << url;
  }
  // An empty key gives the folder itself, without a trailing slash.
  EXPECT_EQ(TImageStorageServer::GetImagePath(""), "Images");
  EXPECT_EQ(TImageStorageServer::GetImagePath("k.png"), "Images/k.png");
  EXPECT_EQ(TImageStorageServer::GetKeyPrefixForItemRevision("G"), "ItemRevisions/G");
  EXPECT_EQ(TImageStorageServer::GetKeyPrefixForDataFile("D"), "DataFiles/D");
}

TEST(AbstractFileUpload, WorkFoldersArePrivateAndTheCacheIsClearedAtStart) {
  TUploadFixture f;
  test_support::TRecordingAdapter adapter;
  test_support::THandlerRun run(adapter);
  std::string folder;
  {
    TAbstractFileUpload upload(run.Request, run.Response);
    EXPECT_FALSE(upload.HasWorkFolder());
    // Copies the path, since the string it refers to goes with the handler and the path is needed
    // after that.
    folder = upload.WorkFolder();
    EXPECT_EQ(fs::path(folder).parent_path(), fs::path(GetFileCachePath()));
    EXPECT_EQ(fs::path(folder).filename().string().size(), 16u);
    // The mask leaves the nine permission bits, so special bits such as setgid do not disturb the
    // comparison with 0700.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    // A file one level down makes sure the handler's end removes the folder with its subfolders.
    test_support::WriteFile(folder + "/sub/file", "x");
  }
  EXPECT_FALSE(fs::exists(folder));
  fs::create_directories(GetFileCachePath() + "/leftover");
  ClearFileCache();
  EXPECT_FALSE(fs::exists(GetFileCachePath()));
  ClearFileCache();  // nothing there: no harm
}

// The start empties the cache at once and deletes what it held later: nothing an earlier
// process left is found at the cache's place from the move on, a work folder made then is
// made in a new, empty cache, and the deletion takes what this start and earlier ones moved
// aside, and nothing else.
TEST(AbstractFileUpload, TheCacheMovedAsideIsEmptyAtOnceAndItsFilesGoLater) {
  TUploadFixture f;
  const fs::path cache = GetFileCachePath();
  test_support::WriteFile(cache / "left" / "part", "x");
  // What a process stopped before it deleted its moved cache left.
  test_support::WriteFile(cache.string() + ".cleared-EARLIER/left/part", "y");
  // Beside the cache, and not moved by it.
  test_support::WriteFile(cache.parent_path() / "FileCacheOther" / "kept", "z");
  MoveFileCacheAside();
  EXPECT_FALSE(fs::exists(cache / "left"));
  size_t aside = 0;
  for (const auto& entry : fs::directory_iterator(cache.parent_path()))
    if (entry.path().filename().string().starts_with("FileCache.cleared-")) ++aside;
  // The folder prepared above and the one the move has just made.
  EXPECT_EQ(aside, 2u);
  const std::string folder = CreateFileCacheWorkFolder();
  EXPECT_EQ(fs::path(folder).parent_path(), cache);
  size_t inCache = 0;
  // Counts what lies in the cache besides the new work folder.
  for (const auto& entry : fs::directory_iterator(cache)) inCache += entry.path() != fs::path(folder) ? 1 : 0;
  EXPECT_EQ(inCache, 0u);
  RemoveFileCacheMovedAside();
  for (const auto& entry : fs::directory_iterator(cache.parent_path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("FileCache.cleared-")) << entry.path();
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::exists(cache.parent_path() / "FileCacheOther" / "kept"));
  MoveFileCacheAside();
  MoveFileCacheAside();  // nothing there: no harm
  RemoveFileCacheMovedAside();
  EXPECT_FALSE(fs::exists(cache));
}

TEST(AbstractFileUpload, ReceiveFilesReadsAMultipartBodyIntoTheFolder) {
  TUploadFixture f;
  const std::string boundary = "XyZzy42";
  auto body = [&](const std::string& AName) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"" + AName +
           "\"\r\n\r\n<script/>\r\n--" + boundary + "--\r\n";
  };
  for (const auto& [name, found] : std::vector<std::pair<std::string, bool>>{{"ExecuteScript.xml", true},
                                                                            {"Other.xml", false}}) {
    test_support::TRecordingAdapter adapter;
    adapter.Method = "POST";
    adapter.Body = body(name);
    // The delimiter "--XyZzy42" has nine bytes, so with pieces of five it is always split over at
    // least two reads.
    adapter.BodyPiece = 5;
    adapter.Vars["CONTENT_TYPE"] = "multipart/form-data; boundary=" + boundary;
    test_support::THandlerRun run(adapter);
    TAbstractFileUpload upload(run.Request, run.Response);
    // "Other.xml" is stored just as well, yet the answer is false: it depends on
    // "ExecuteScript.xml" being in the folder, not only on the body having been read.
    EXPECT_EQ(upload.ReceiveFiles(upload.WorkFolder()), found) << name;
    EXPECT_EQ(ReadFile(upload.WorkFolder() + "/" + name), "<script/>");
  }
  test_support::TRecordingAdapter plain;
  plain.Body = "not multipart";
  test_support::THandlerRun run(plain);
  TAbstractFileUpload upload(run.Request, run.Response);
  EXPECT_FALSE(upload.ReceiveFiles(upload.WorkFolder()));
}

TEST(AbstractFileUpload, TheShippedSettingsGiveTheUploadEndpointsLimitsOfTheirOwn) {
  TMemIniFile ini(std::string(QUARN_SOURCE_ROOT) + "/resources/Quarn.ini");
  for (const char* endpoint : {"ReleaseItemRevision", "UploadImage"}) {
    long long limit = 0;
    // Stops the test when the text is no number, since the comparison after it would then say
    // nothing about the setting.
    ASSERT_TRUE(TryStrToInt64(ini.ReadString("PostLimits", endpoint, ""), limit)) << endpoint;
    EXPECT_GE(limit, int64_t{1} << 32) << endpoint;  // beyond 32 bits
  }
}

}  // namespace
}  // namespace quarn
