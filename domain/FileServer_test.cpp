/*
 * Checks the file store at two levels: the store's own methods, with results compared against the
 * files on disk, and signed download URLs fetched through the request handler. TStoreFixture gives
 * a test a fresh root, a folder of source files and a store that reads its time from gNow.
 * TInstalledStore adds what the handler needs, a current base URL and a store installed for the
 * process, and both must be in place before a URL is signed or fetched. The clock, the connection
 * manager and the folder top outlive a single test, so a test that depends on one sets it first or
 * puts it back.
 */
#include "domain/FileServer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/StoredFile.h"
#include "base/SystemDigest.h"
#include "base/SystemUtilities.h"
#include "base/VolumeFull.h"
#include "data/API_Objects.h"
#include "domain/ItemRevisionReleaseTwoPhase.h"
#include "domain/QuarnConfig.h"
#include "domain/zen_Manager.h"
#include "server/SystemCatalog.h"
#include "tests/support/FakeHttpHost.h"
#include "tests/support/FileDownloads.h"
#include "tests/support/LocalFileStore.h"
#include "tests/support/TestBytes.h"
#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test_support::ReadFile;
using test_support::TempDir;
using test_support::WriteFile;

// Shared by the tests of this process. A URL signed at this value expires ten minutes later, at
// 1800000600. A test that moves the clock must return it, or later signatures carry another
// expiry.
int64_t gNow = 1'800'000'000;
int64_t TestNow() { return gNow; }

// A store over a fresh root whose clock the test sets, and a folder of local files.
struct TStoreFixture : test_support::TLocalFileStore {
  TempDir Local{"quarn-fs-local-"};
  // The initialiser runs after the base class is constructed, which it needs because MakeStore
  // calls the base's Take.
  std::unique_ptr<TFileStorage_FileSystem> Own = MakeStore();

  TStoreFixture() : TLocalFileStore(false) {}
  // The clock is replaced before the store is handed out, so it signs or checks nothing by the
  // system's time.
  std::unique_ptr<TFileStorage_FileSystem> MakeStore() {
    auto store = Take();
    store->UnixNow = &TestNow;
    return store;
  }
  // A local file with these bytes.
  std::string LocalFile(const std::string& AName, const std::string& ABytes) const {
    WriteFile(Local / AName, ABytes);
    return Local / AName;
  }
  // Reads the disk directly and not through the store, so a fault in the store's own reading
  // cannot hide a wrong write.
  std::string Stored(const std::string& ARelative) const { return ReadFile(Root + "/" + ARelative); }
};

// An empty result stands for a refusal. In "a/../b" the ".." takes back "a" and leaves R/b, while
// in "a/../../x" the second ".." has no step left to take back. Starting with the root does not
// excuse a path from this: R + "/../x" is refused too.
TEST(FileSystemStore, PathsMapUnderTheRootOnly) {
  TStoreFixture f;
  auto& s = *f.Own;
  const std::string R = s.RootFullPath();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", R},
      {"a/b.zip", R + "/a/b.zip"},
      {R + "/a/b.zip", R + "/a/b.zip"},  // already absolute: the same file
      {R, R},
      {"a/./c//d", R + "/a/c/d"},
      {"a/../b", R + "/b"},
      {"../x", ""},
      {"a/../../x", ""},
      {R + "/../x", ""},
      {"..", ""},
  };
  for (const auto& [given, mapped] : cases) EXPECT_EQ(s.GetAbsoluteFilePath(given), mapped) << given;
  // Feeds the mapping its own result: "x/y" becomes R/x/y, which must map to itself and not to
  // R/R/x/y.
  EXPECT_EQ(s.GetAbsoluteFilePath(s.GetAbsoluteFilePath("x/y")), R + "/x/y");
}

// The order matters: no root, then a root that does not exist, then the folder made by Initialize,
// after which the same connection test passes.
TEST(FileSystemStore, SettingsTestAndInitialise) {
  TFileStorage_FileSystem s;
  ZEN_Result r;
  s.TestConnection(r);
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Message, "File storage folder not specified.");

  TempDir dir("quarn-fs-settings-");
  // Only the parent folder exists at this point; setting the root does not create it.
  s.SetRootFolder(dir / "later");
  s.TestConnection(r);
  EXPECT_EQ(r.Message, "File storage folder does not exist.");
  s.Initialize(r);
  EXPECT_TRUE(r.Success) << r.Message;
  EXPECT_TRUE(fs::is_directory(dir / "later"));
  s.TestConnection(r);
  EXPECT_TRUE(r.Success);

  s.SetRootFolder("Data/Files");
  // The full path is resolved against the catalog's root, while RootFolder keeps the text as
  // configured. That text is also what the export writes.
  EXPECT_EQ(s.RootFullPath(), (fs::path(Catalog().RootDirectory()) / "Data/Files").lexically_normal().string());
  EXPECT_EQ(s.RootFolder(), "Data/Files");

  TMemIniFile ini;
  s.ExportToIni(ini, "Quarn");
  EXPECT_EQ(ini.ReadString("Quarn", "FileStorageType", ""), "FileSystem");
  EXPECT_EQ(ini.ReadString("Quarn", "RootFolder", ""), "Data/Files");
  // The kind is exported as "FileSystem" but asked for in lower case, so the lookup must ignore
  // letter case.
  std::unique_ptr<TFileStorage_Abstract> made = CreateFileStorage("filesystem");
  ASSERT_NE(made, nullptr);
  // Must stop the test on a mismatch, because the static_cast below does not check the type
  // itself.
  ASSERT_STREQ(made->ClassName(), "TFileStorage_FileSystem");
  made->ImportFromIni(ini, "Quarn");
  EXPECT_EQ(static_cast<TFileStorage_FileSystem&>(*made).RootFolder(), "Data/Files");
}

TEST(FileSystemStore, UploadsReplaceWholeFilesAndLeaveNoTemporaryName) {
  TStoreFixture f;
  auto& s = *f.Own;
  ZEN_Result r;
  s.UploadFile("Images/k.png", f.LocalFile("one", "first"), r);
  EXPECT_TRUE(r.Success) << r.Message;
  // Goes to the same path as the upload before it, so success here means replacement, unlike
  // MoveFile.
  s.UploadFile("Images/k.png", f.LocalFile("two", "second"), r);
  EXPECT_TRUE(r.Success) << r.Message;
  s.UploadFile("Images/missing.png", f.Local / "nope", r);
  EXPECT_EQ(r.Message, "Failed to copy file.");
  // An empty repository path fails without a message. The result still held "Failed to copy file."
  // from the call before, so this also shows that each upload starts from a cleared message.
  s.UploadFile("", f.LocalFile("three", "x"), r);
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Message, "");

  WriteFile(f.Local / "tree/a.txt", "A");
  WriteFile(f.Local / "tree/sub/b.txt", "B");
  // A link inside the source folder is passed over: the upload still succeeds and link.txt is
  // absent from the stored files below.
  fs::create_symlink("/etc/hostname", f.Local / "tree/link.txt");
  s.UploadFolder("PreUploads/R/Images", f.Local / "tree", r);
  EXPECT_TRUE(r.Success) << r.Message;
  // The whole map is compared, so a work file left behind or a link copied along would fail the
  // test just as a missing file would.
  EXPECT_EQ(f.StoredFiles(), (std::map<std::string, std::string>{{"Images/k.png", "second"},
                                                           {"PreUploads/R/Images/a.txt", "A"},
                                                           {"PreUploads/R/Images/sub/b.txt", "B"}}));
  // Six bytes is the length of "second", the content that replaced the five bytes of "first".
  EXPECT_EQ(s.GetFileDownloadSize("Images/k.png"), 6);
  EXPECT_TRUE(s.FileExists("Images/k.png"));
  EXPECT_FALSE(s.FileExists("Images"));  // a folder is no stored file
}

TEST(FileSystemStore, MovesAndClears) {
  TStoreFixture f;
  auto& s = *f.Own;
  ZEN_Result r;
  s.UploadFile("PreUploads/R/ItemRevisions/G/G.zip", f.LocalFile("z", "zip"), r);
  s.UploadFile("ItemRevisions/E/E.zip", f.LocalFile("old", "old"), r);
  // MoveFile never replaces.
  s.MoveFile("PreUploads/R/ItemRevisions/G/G.zip", "ItemRevisions/E/E.zip", r);
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Message, "Failed to move file PreUploads/R/ItemRevisions/G/G.zip to ItemRevisions/E/E.zip");
  // A refused move must change neither side: the target keeps its old bytes and the source stays
  // where it was.
  EXPECT_EQ(f.Stored("ItemRevisions/E/E.zip"), "old");
  EXPECT_EQ(f.Stored("PreUploads/R/ItemRevisions/G/G.zip"), "zip");
  // With the target's folder cleared, the very move that was refused goes through.
  s.ClearFolder("ItemRevisions/E", r);
  EXPECT_TRUE(r.Success) << r.Message;
  s.MoveFile("PreUploads/R/ItemRevisions/G/G.zip", "ItemRevisions/E/E.zip", r);
  EXPECT_TRUE(r.Success) << r.Message;
  EXPECT_EQ(f.Stored("ItemRevisions/E/E.zip"), "zip");
  // The source went away with the successful move, so repeating it to a free target fails.
  s.MoveFile("PreUploads/R/ItemRevisions/G/G.zip", "ItemRevisions/F/F.zip", r);
  EXPECT_FALSE(r.Success);

  // The comma expression writes the picture first and then yields its folder, so the tree exists
  // before UploadFolder is called.
  s.UploadFolder("PreUploads/R/Images/ItemRevisions/G", (WriteFile(f.Local / "img/x.png", "png"), f.Local / "img"), r);
  // Puts an older file where the moved folder's picture will land. MoveFolder merges into the
  // existing Images folder and replaces it, "stale" becoming "png", where MoveFile would refuse.
  s.UploadFile("Images/ItemRevisions/G/x.png", f.LocalFile("stale", "stale"), r);
  s.MoveFolder("PreUploads/R/Images", "Images", r);
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(f.Stored("Images/ItemRevisions/G/x.png"), "png");
  EXPECT_FALSE(fs::exists(f.Root + "/PreUploads/R/Images"));
  s.MoveFolder("PreUploads/R/Nothing", "Elsewhere", r);
  EXPECT_FALSE(r.Success);

  // Clearing a folder that does not exist counts as success, whereas moving one that does not
  // exist is a failure.
  s.ClearFolder("Never/There", r);
  EXPECT_TRUE(r.Success);
  // "/" is a valid path for GetAbsoluteFilePath, where it means the root, but clearing it would
  // empty the whole store, so it is refused along with climbing paths and backslashes.
  for (const std::string bad : {"../outside", "a/../../x", "/", "a\\b"}) {
    s.ClearFolder(bad, r);
    EXPECT_FALSE(r.Success) << bad;
    EXPECT_NE(r.Message.find("Invalid repository path"), std::string::npos) << bad;
  }
  EXPECT_TRUE(fs::is_directory(f.Root));

  // The folder "down" has not been made by the test, so the download has to create it.
  s.DownloadFile("ItemRevisions/E/E.zip", f.Local / "down/E.zip", r);
  EXPECT_TRUE(r.Success) << r.Message;
  EXPECT_EQ(ReadFile(f.Local / "down/E.zip"), "zip");
  s.DownloadFile("ItemRevisions/none.zip", f.Local / "down/none.zip", r);
  EXPECT_EQ(r.Message, "Failed to copy file ItemRevisions/none.zip to " + (f.Local / "down/none.zip"));
}

// Two shapes of link are covered: a stored name that is itself a link, and an ordinary file
// reached through a linked folder. The second looks regular at its last step, so only its resolved
// location tells that it lies outside.
TEST(FileSystemStore, LinksOutOfTheRootAreNoStoredFiles) {
  TStoreFixture f;
  fs::create_directories(f.Root + "/L");
  fs::create_symlink("/etc/hostname", f.Root + "/L/file");
  fs::create_directory_symlink("/etc", f.Root + "/L/dir");
  EXPECT_FALSE(f.Own->FileExists("L/file"));
  EXPECT_FALSE(f.Own->FileExists("L/dir/hostname"));
  // The size query has no result object to report through; a file that is refused answers 0.
  EXPECT_EQ(f.Own->GetFileDownloadSize("L/dir/hostname"), 0);
  ZEN_Result r;
  f.Own->DownloadFile("L/dir/hostname", f.Local / "h", r);
  EXPECT_FALSE(r.Success);
}

// Below the data folder (the folder top) a link another account planted in the store, where a
// folder is made later, is not followed: the file is not stored, and nothing, not even an empty
// folder, is made where the link points.
TEST(FileSystemStore, ALinkPlantedBelowTheDataFolderIsNotFollowed) {
  TStoreFixture f;
  const TempDir outside("quarn-fs-outside-");
  // The top is the root's parent, so the root and everything below it fall under the link check.
  // It is set for the process and not for the fixture, hence the reset at the end.
  SetFolderTop(fs::path(f.Root).parent_path().string());
  fs::create_directories(f.Root);
  // The link stands once as the first step of the path and once below a real folder. Following it
  // would create E/F or F in the outside folder.
  for (const std::string planted : {"ItemRevisions", "ItemRevisions/E"}) {
    SCOPED_TRACE(planted);
    // Removes the link of the previous round without touching its target, as remove_all does not
    // follow links.
    fs::remove_all(f.Root + "/ItemRevisions");
    fs::create_directories(fs::path(f.Root + "/" + planted).parent_path());
    fs::create_directory_symlink(outside.Path(), f.Root + "/" + planted);
    ZEN_Result r;
    f.Own->UploadFile("ItemRevisions/E/F/E.zip", f.LocalFile("z", "zip"), r);
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.Message, cDataFolderLinkMessage);
    EXPECT_TRUE(fs::is_empty(outside.Path()));
  }
  // The same upload without a link has to succeed, which shows that the link alone caused the
  // failures above.
  fs::remove_all(f.Root + "/ItemRevisions");
  ZEN_Result r;
  f.Own->UploadFile("ItemRevisions/E/F/E.zip", f.LocalFile("z", "zip"), r);
  EXPECT_TRUE(r.Success) << r.Message;
  EXPECT_EQ(f.Stored("ItemRevisions/E/F/E.zip"), "zip");
  SetFolderTop("");
}

TEST(FileSystemStore, SizesAreSixtyFourBit) {
  TStoreFixture f;
  fs::create_directories(f.Root + "/big");
  const std::string big = f.Root + "/big/sparse.bin";
  WriteFile(big, "");
  // The size is 3221225477 bytes, above the signed 32-bit maximum of 2147483647. The int64_t
  // operand is needed because shifting a plain int 3 by 30 would overflow.
  fs::resize_file(big, (int64_t{3} << 30) + 5);  // sparse: no disk space used
  EXPECT_EQ(f.Own->GetFileDownloadSize("big/sparse.bin"), (int64_t{3} << 30) + 5);
}

// ---------------------------------------------------------------------------------------
// Signed downloads through the handler.

// A store of another kind: its URLs are not the download handler's.
class TOtherStore : public TFileStorage_Abstract {
 public:
  void ExportToIni(TCustomIniFile&, const std::string&) override {}
  void ImportFromIni(const TCustomIniFile&, const std::string&) override {}
  void TestConnection(ZEN_Result&) override {}
  void Initialize(ZEN_Result&) override {}
  // Leaves the result untouched; the test that installs this store fetches a URL signed earlier by
  // the file system store.
  void GetFileDownloadURL(const std::string&, const std::string&, const std::string&, ZEN_URLResult&) override {}
  void ClearFolder(const std::string&, ZEN_Result&) override {}
  void UploadFolder(const std::string&, const std::string&, ZEN_Result&) override {}
  void UploadFile(const std::string&, const std::string&, ZEN_Result&) override {}
  void MoveFolder(const std::string&, const std::string&, ZEN_Result&) override {}
  void MoveFile(const std::string&, const std::string&, ZEN_Result&) override {}
  void DownloadFile(const std::string&, const std::string&, ZEN_Result&) override {}
  int64_t GetFileDownloadSize(const std::string&) override { return 0; }
  // Claims every file exists, so the handler's refusal of this store cannot be put down to a
  // missing file.
  bool FileExists(const std::string&) override { return true; }
};

using test_support::TDownload;

const std::string cDomain = "http://127.0.0.1:8080";

TDownload Fetch(const std::string& AURL) { return test_support::FetchSignedDownload(AURL, cDomain); }

// The URL with one query value replaced (or the pair dropped when AValue is null).
std::string WithQueryValue(const std::string& AURL, const std::string& AName, const char* AValue) {
  // AURL must have a query that contains AName; otherwise the replace below throws out_of_range.
  const size_t q = AURL.find('?');
  // The added "&" at both ends lets the first and last pair be found like the others, and keeps
  // "expire" from matching inside a longer name. Dropping expire from
  // "&server=fs&expire=1&signature=s&" leaves "&server=fs&signature=s&", and the return strips the
  // outer two again.
  std::string query = "&" + AURL.substr(q + 1) + "&";
  const size_t at = query.find("&" + AName + "=");
  const size_t end = query.find('&', at + 1);
  // The new value goes in as given, so a caller must pass it already URL-encoded.
  query.replace(at, end - at, AValue ? "&" + AName + "=" + AValue : "");
  return AURL.substr(0, q + 1) + query.substr(1, query.size() - 2);
}

// The application's base URL, as a request under it makes it current.
const std::string cBaseURL = "/quarn/";

struct TInstalledStore : TStoreFixture {
  TInstalledStore() {
    // The static makes the base URL get added once per process, however many fixtures are built.
    static const bool added = (Catalog().AddBaseURL(cBaseURL), true);
    (void)added;
    // Run for each fixture, since the current base URL goes into the signed URLs and is cut off
    // again when they are served.
    Catalog().DetectCurrentBaseURL(cBaseURL + "x");
    EXPECT_EQ(Catalog().BaseURL(), cBaseURL);
    Install();
  }
  // A new store instance (a restart: a new key) becomes the process's.
  void Install() {
    // The base creates the new Store, which starts on the system clock, so the test clock can only
    // be set afterwards. Store is a different instance from Own.
    TLocalFileStore::Install();
    Store->UnixNow = &TestNow;
  }
  std::string URLOf(const std::string& AFilePath, const std::string& AURLPath) {
    ZEN_URLResult r;
    Store->GetFileDownloadURL(AFilePath, AURLPath, cDomain, r);
    EXPECT_TRUE(r.Success) << r.Message;
    return r.URL;
  }
};

TEST(FileSystemDownloads, ASignedURLServesTheFileUntilItExpires) {
  TInstalledStore f;
  ZEN_Result r;
  f.Store->UploadFile("ItemRevisions/E/E.zip", f.LocalFile("e", "the payload"), r);
  ASSERT_TRUE(r.Success);
  // Set before signing, as the expiry is computed from it: 1800000000 + 10 * 60 = 1800000600.
  gNow = 1'800'000'000;
  const std::string url = f.URLOf("ItemRevisions/E/E.zip", "ItemRevisions/E/E.zip");
  const std::string path = cDomain + "/quarn/ItemRevisions/E/E.zip";
  ASSERT_EQ(url.substr(0, url.find('?')), path);
  EXPECT_NE(url.find("?server=fs&expire=1800000600&signature="), std::string::npos) << url;

  TDownload d = Fetch(url);
  EXPECT_EQ(d.Status, 200);
  EXPECT_EQ(d.Body, "the payload");
  EXPECT_EQ(d.ContentType, Catalog().GetMIMEType("zip").empty() ? "application/octet-stream" : Catalog().GetMIMEType("zip"));

  gNow = 1'800'000'600;  // the expiry second itself
  EXPECT_EQ(Fetch(url).Status, 200);
  gNow = 1'800'000'601;
  d = Fetch(url);
  EXPECT_EQ(d.Status, 403);
  EXPECT_EQ(d.Body, "Forbidden");
  // Back inside the validity, so that the refusals below come from the changed query and not from
  // the time.
  gNow = 1'800'000'000;

  // Moving the expiry on by one second breaks the signature, because the expiry text is part of
  // what is signed. A missing or empty value gets the same 403 and text, so the answer does not
  // tell the cases apart.
  const std::vector<std::string> refused = {WithQueryValue(url, "expire", "1800000601"),
                                            WithQueryValue(url, "expire", nullptr),
                                            WithQueryValue(url, "signature", nullptr),
                                            WithQueryValue(url, "signature", ""),
                                            WithQueryValue(url, "expire", "")};
  for (const auto& u : refused) {
    d = Fetch(u);
    EXPECT_EQ(d.Status, 403) << u;
    EXPECT_EQ(d.Body, "Forbidden") << u;
  }
  // A signature in other letter case is another signature.
  std::string sig = url.substr(url.find("signature=") + 10);
  // The signature is still URL-encoded here. Changing the case of hexadecimal digits in an escape
  // has no effect on its meaning, but the Base64 letters become different ones.
  for (auto& c : sig) c = static_cast<char>(std::islower(static_cast<unsigned char>(c)) ? std::toupper(c) : std::tolower(c));
  EXPECT_EQ(Fetch(WithQueryValue(url, "signature", sig.c_str())).Status, 403);

  // A new store made in memory (no settings) has a key of its own.
  f.Install();
  EXPECT_EQ(Fetch(url).Status, 403);
}

// One key per store, kept with its settings: every store made from the same settings file (a
// restart, another process of the server) signs and checks alike for the whole validity;
// stores of other settings do not; the file keeps the key 0600 and the key is in no log.
TEST(FileSystemDownloads, AURLIsGoodForItsWholeValidityWhicheverStoreOfTheSettingsServesIt) {
  TInstalledStore f;
  ZEN_Result r;
  f.Store->UploadFile("ItemRevisions/K/K.zip", f.LocalFile("k", "kept key"), r);
  ASSERT_TRUE(r.Success);
  gNow = 1'800'000'000;
  const std::string settings = f.Dir / "LocalQuarn.ini";
  WriteFile(settings, "[Quarn]\nFileStorageType=FileSystem\nRootFolder=" + f.Root + "\n");
  ::chmod(settings.c_str(), 0644);
  // Follows the way from a settings file to the process's store: read, create, install. The
  // returned pointer belongs to the installed manager, and the next call replaces that manager, so
  // "first" must not be used after it.
  const auto fromSettings = [&](const std::string& AFile) {
    auto manager = std::make_shared<TConnectionManager>();
    const TMemIniFile ini = ReadSettingsFile(AFile);
    manager->SetFileStorage(TConnectionManager::CreateFileStorageFromIni(ini, "Quarn", false));
    auto* store = dynamic_cast<TFileStorage_FileSystem*>(manager->FileStorage().get());
    EXPECT_NE(store, nullptr);
    if (store) store->UnixNow = &TestNow;
    GlobalConfig().SetConnectionManager(manager);
    return store;
  };
  TFileStorage_FileSystem* first = fromSettings(settings);
  ASSERT_NE(first, nullptr);
  ZEN_URLResult signed_;
  first->GetFileDownloadURL("ItemRevisions/K/K.zip", "ItemRevisions/K/K.zip", cDomain, signed_);
  ASSERT_TRUE(signed_.Success) << signed_.Message;
  // The key was written to the settings, which only their owner reads.
  const std::string text = ReadFile(settings);
  EXPECT_NE(text.find("SigningKey="), std::string::npos);
  EXPECT_EQ(text.find("RootFolder=" + f.Root), text.find("RootFolder="));
  struct stat st {};
  ASSERT_EQ(::stat(settings.c_str(), &st), 0);
  // The file was set to 0644 before the store was made, so writing the key must also have narrowed
  // the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A restart: a new store from the same settings serves the URL until it expires.
  for (int restart = 0; restart < 3; ++restart) {
    ASSERT_NE(fromSettings(settings), nullptr);
    // The URL was signed by the first store and is checked here by a later instance, which can
    // only agree if it read the same key from the file.
    EXPECT_EQ(Fetch(signed_.URL).Status, 200) << restart;
  }
  gNow = 1'800'000'600;
  EXPECT_EQ(Fetch(signed_.URL).Status, 200);
  gNow = 1'800'000'601;
  EXPECT_EQ(Fetch(signed_.URL).Status, 403);
  gNow = 1'800'000'000;
  EXPECT_EQ(ReadFile(settings), text) << "the key is written once";
  // Other settings (another server's) have another key.
  const std::string other = f.Dir / "Other.ini";
  // The root and the stored file are the same as before, so the 403 below can only come from the
  // different key.
  WriteFile(other, "[Quarn]\nFileStorageType=FileSystem\nRootFolder=" + f.Root + "\n");
  ASSERT_NE(fromSettings(other), nullptr);
  EXPECT_EQ(Fetch(signed_.URL).Status, 403);
  EXPECT_NE(ReadFile(other).substr(ReadFile(other).find("SigningKey=")), text.substr(text.find("SigningKey=")));
  // A key that is not 64 hexadecimal digits is not taken: a new one replaces it.
  WriteFile(other, "[Quarn]\nFileStorageType=FileSystem\nRootFolder=" + f.Root + "\nSigningKey=short\n");
  ASSERT_NE(fromSettings(other), nullptr);
  EXPECT_EQ(ReadFile(other).find("SigningKey=short"), std::string::npos);
}

// The parameter may stand anywhere in the query and its value in any case, but it must match in
// full: "fsx" is refused, and so is "fs" under another name. The path is the same throughout, so
// only the query decides.
TEST(FileSystemDownloads, RecognisesItsRequestsByTheServerParameter) {
  for (const auto& [query, mine] : std::vector<std::pair<std::string, bool>>{
           {"server=fs&expire=1", true}, {"expire=1&server=FS", true}, {"server=fsx", false}, {"", false}, {"cls=fs", false}}) {
    test_support::TRecordingAdapter adapter;
    adapter.URLText = "/quarn/ItemRevisions/E/E.zip";
    adapter.QueryText = query;
    THttpRequest request(adapter);
    EXPECT_EQ(TFileSystemStorageServer::IsFileSystemRequest(request), mine) << query;
  }
}

TEST(FileSystemDownloads, MissingFilesAndOtherStores) {
  TInstalledStore f;
  ZEN_URLResult u;
  f.Store->GetFileDownloadURL("ItemRevisions/none.zip", "ItemRevisions/none.zip", cDomain, u);
  EXPECT_FALSE(u.Success);
  EXPECT_EQ(u.Message, "File does not exist.");
  EXPECT_EQ(u.URL, "");

  ZEN_Result r;
  f.Store->UploadFile("a/b.txt", f.LocalFile("b", "bee"), r);
  const std::string url = f.URLOf("a/b.txt", "a/b.txt");
  // Removed after signing, so the signature still holds and the handler gets as far as looking for
  // the file: 404 and not 403.
  fs::remove(f.Root + "/a/b.txt");
  TDownload d = Fetch(url);
  EXPECT_EQ(d.Status, 404);
  EXPECT_EQ(d.Body, "File does not exist");

  // A signed path that climbs out of the root is never served.
  WriteFile(f.Dir / "secret.txt", "secret");
  // The second path carries its dots as percent escapes, which the handler decodes once more after
  // the host's own decoding, so it must be recognised as climbing as well.
  for (const std::string climbing : {"a/../../secret.txt", "a/%2E%2E/%2E%2E/secret.txt", "../secret.txt"}) {
    // Signed by the store itself, so the signature check passes and the refusal has to come from
    // the path mapping.
    const std::string signature = f.Store->SignURLPath(EncodeURL(climbing), "1800000600");
    // Base64 can contain "+", "/" and "=", so the signature needs the strict encoding to survive
    // as a query value.
    const std::string crafted = cDomain + JoinPaths(Catalog().BaseURL(), EncodeURL(climbing), "/") +
                                "?server=fs&expire=1800000600&signature=" + EncodeURLStrict(signature);
    d = Fetch(crafted);
    EXPECT_EQ(d.Status, 404) << climbing;
    EXPECT_EQ(d.Body, "File does not exist") << climbing;
  }

  auto manager = std::make_shared<TConnectionManager>();
  manager->SetFileStorage(std::make_unique<TOtherStore>());
  // The handler uses whichever store is installed. With one of another kind it cannot check the
  // signature, and the URL that just gave 404 gives 500.
  GlobalConfig().SetConnectionManager(manager);
  d = Fetch(url);
  EXPECT_EQ(d.Status, 500);
  EXPECT_EQ(d.Body, "Server Error");
}

TEST(FileSystemDownloads, EveryHRIDDownloadsItsOwnPayload) {
  TInstalledStore f;
  // Names that could collide or change on the way: "A/B" and "A%2FB" become equal if "%" is left
  // unescaped, "." and ".." would be taken as path steps, and "%41" would decode to "A".
  const std::vector<std::string> hrids = {"A/B", "A%2FB", "..", ".", "A:B", "P 1#2?x", "Ü/%41", "50%"};
  std::vector<std::string> urls;
  for (size_t i = 0; i < hrids.size(); ++i) {
    auto rev = std::make_unique<ZEN_ItemRevision>();
    rev->HRID = hrids[i];
    // The index supplies the last of the twelve closing digits, so the GUID keeps its length for
    // up to ten names.
    rev->GUID = "5EED0000-0000-4000-8000-00000000000" + std::to_string(i);
    ZEN_Result r;
    f.Store->UploadFile(TItemRevisionReleaserAbstract::GetItemRevisionZipPath(*rev, false),
                          f.LocalFile("p" + std::to_string(i), "payload of " + hrids[i]), r);
    ASSERT_TRUE(r.Success) << hrids[i] << ": " << r.Message;
    // The path with false names the stored file and the one with true goes into the URL; the
    // handler has to lead the second back to the first.
    urls.push_back(f.URLOf(TItemRevisionReleaserAbstract::GetItemRevisionZipPath(*rev, false),
                           TItemRevisionReleaserAbstract::GetItemRevisionZipPath(*rev, true)));
  }
  EXPECT_EQ(f.StoredFiles().size(), hrids.size());  // one folder each
  // Fetching starts only after every upload is done, so a payload overwritten by a later name
  // would show up as the wrong body.
  for (size_t i = 0; i < hrids.size(); ++i) {
    const TDownload d = Fetch(urls[i]);
    EXPECT_EQ(d.Status, 200) << hrids[i] << " " << urls[i];
    EXPECT_EQ(d.Body, "payload of " + hrids[i]) << urls[i];
  }
}

}  // namespace
}  // namespace quarn
