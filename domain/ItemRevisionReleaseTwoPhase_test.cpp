/*
 * Checks how an item revision's payload is named in storage, cut down to the data folders a caller
 * may see, and prepared for a two-phase release. The key tests compare plain strings, while the
 * others run real zips through a local file store. A release test lays out a folder or a zip,
 * points a release description at it, runs the preparation, and then compares the result, the
 * records and the stored files with a table. The release fixture also opens a Firebird store, and
 * most release tests ask whether it opened before they go on. GUIDs made during a release cannot
 * be predicted, so expected image paths are written with locations and the found ones are
 * translated back before comparison.
 */
#include "domain/ItemRevisionReleaseTwoPhase.h"

#include <algorithm>
#include <map>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/SystemDigest.h"
#include "base/SystemUtilities.h"
#include "data/API_Objects.h"
#include "domain/CryptUtils.h"
#include "domain/FileServer.h"
#include "domain/ImageStorageServer.h"
#include "domain/zen_Manager.h"
#include "domain/zen_Requests.h"
#include "tests/support/CraftedZip.h"
#include "tests/support/DomainRequestTests.h"
#include "tests/support/LocalFileStore.h"
#include "tests/support/TestFiles.h"
#include "tests/support/ThrownMessage.h"

namespace quarn {
namespace {

using test_support::ThrownMessage;

// Fixed so that expected storage paths can be written out in full; Revision() falls back to it
// when a test names no GUID.
constexpr const char* cGUID = "5EED0000-0000-4000-8000-0000000000E1";

// Sets the HRID and the GUID only, so a test that depends on another field has to set it itself.
// The caller owns the result.
std::unique_ptr<ZEN_ItemRevision> Revision(const std::string& AHRID, const std::string& AGUID = cGUID) {
  auto r = std::make_unique<ZEN_ItemRevision>();
  r->HRID = AHRID;
  r->GUID = AGUID;
  return r;
}

// The URL form is the storage form encoded once more: "A/B" is stored as "A%2FB", and its percent
// sign then becomes "%25", giving "A%252FB" in a URL.
struct TKeyCase {
  std::string HRID;
  std::string Stored;  // the storage form
  std::string URL;     // the URL form
};

TEST(ItemRevisionKeys, HRIDsGetTheirStorageAndURLForms) {
  // A name of just "." or ".." would act as a path step, so its dots are encoded; "..." is an
  // ordinary name and keeps them, and "./x" is harmless once its slash is encoded. Space and
  // ampersand stay as they are in storage and are encoded for the URL alone.
  const std::vector<TKeyCase> cases = {
      {"PRT-0001-A.1", "PRT-0001-A.1", "PRT-0001-A.1"},
      {"A/B", "A%2FB", "A%252FB"},
      {"X:1", "X%3A1", "X%253A1"},
      {"q\"*<>?\\|", "q%22%2A%3C%3E%3F%5C%7C", "q%2522%252A%253C%253E%253F%255C%257C"},
      {"A%2FB", "A%252FB", "A%25252FB"},
      {"50%", "50%25", "50%2525"},
      {".", "%2E", "%252E"},
      {"..", "%2E%2E", "%252E%252E"},
      {"...", "...", "..."},
      {"./x", ".%2Fx", ".%252Fx"},
      {std::string("A\x01\x1f\x7f", 4), "A%01%1F%7F", "A%2501%251F%257F"},
      {"a b&c", "a b&c", "a%20b%26c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.HRID);
    EXPECT_EQ(StorageHRID(c.HRID), c.Stored);
    const auto rev = Revision(c.HRID);
    const ZEN_ItemRevision& r = *rev;
    EXPECT_EQ(TItemRevisionReleaserAbstract::GetItemRevisionRootPath(r, false), "ItemRevisions/" + c.Stored);
    // The encoded HRID appears twice, as folder and as file name: "A/B" gives
    // ItemRevisions/A%2FB/A%2FB.zip. A slash left as it is would add a folder level in both
    // places.
    EXPECT_EQ(TItemRevisionReleaserAbstract::GetItemRevisionZipPath(r, false),
              "ItemRevisions/" + c.Stored + "/" + c.Stored + ".zip");
    EXPECT_EQ(TItemRevisionReleaserAbstract::GetItemRevisionZipPath(r, true),
              "ItemRevisions/" + c.URL + "/" + c.URL + ".zip");
  }
}

TEST(ItemRevisionKeys, OrdinaryHRIDsKeepTheKeysOfTheirPlainEncodingAndNoTwoHRIDsShareOne) {
  // None of these names holds a percent sign or a control character, and none is "." or "..", so
  // the storage form must equal the plain encoding exactly.
  const std::vector<std::string> ordinary = {"A/B", "X:1", "a b", "PRT-1", "...", "a.b", "Ü-1"};
  for (const auto& h : ordinary) EXPECT_EQ(StorageHRID(h), EncodeHRID(h, false)) << h;
  // The names are chosen to collide if a literal percent sign were passed through: "A/B" is stored
  // as "A%2FB", so an HRID that already reads "A%2FB" has to become "A%252FB". The dots and the
  // control character are paired with their escaped spellings in the same way.
  const std::vector<std::string> hrids = {"A/B", "A%2FB", "A%252FB", ".", "..", "%2E", "%2E%2E", "A\x01", "A%01"};
  std::set<std::string> keys;
  for (const auto& h : hrids) keys.insert(StorageHRID(h));
  // The set drops duplicates, so nine HRIDs must leave nine keys; two revisions sharing a key
  // would overwrite each other's payload.
  EXPECT_EQ(keys.size(), hrids.size());
  for (const auto& key : keys) {
    // A key serves as a single path segment: a slash would split it, and "." or ".." would lead to
    // the current or the parent folder.
    EXPECT_EQ(key.find('/'), std::string::npos) << key;
    EXPECT_NE(key, ".");
    EXPECT_NE(key, "..");
  }
}

TEST(ItemRevisionKeys, PrefixesHashesAndGUIDForms) {
  const auto rev = Revision("A/B");
  const ZEN_ItemRevision& r = *rev;
  using R = TItemRevisionReleaserAbstract;
  const std::string h = PayloadHashOf("F1,F2");
  // The hash adds a level between ItemRevisions and the HRID folder, which keeps a reduced payload
  // apart from the full one of the same revision.
  EXPECT_EQ(R::GetItemRevisionZipPath(r, false, "", h), "ItemRevisions/" + h + "/A%2FB/A%2FB.zip");
  EXPECT_EQ(R::GetItemRevisionRootPath(r, false, "PreUploads/R1", ""), "PreUploads/R1/ItemRevisions/A%2FB");
  // A prefix or a hash that already ends in a slash must not produce a doubled one, so both
  // spellings of the prefix lead to the same folder.
  EXPECT_EQ(R::GetItemRevisionRootPath(r, false, "PreUploads/R1/", "H/"), "PreUploads/R1/ItemRevisions/H/A%2FB");
  // The GUID variants put the GUID where the encoded HRID would stand. No encoding is involved, so
  // they take no URL flag.
  EXPECT_EQ(R::GetItemRevisionRootPathGUID(r, "PreUploads/R1"), std::string("PreUploads/R1/ItemRevisions/") + cGUID);
  EXPECT_EQ(R::GetItemRevisionZipPathGUID(r, "PreUploads/R1"),
            std::string("PreUploads/R1/ItemRevisions/") + cGUID + "/" + cGUID + ".zip");
  EXPECT_EQ(R::GetItemRevisionZipPathGUID(r), std::string("ItemRevisions/") + cGUID + "/" + cGUID + ".zip");
}

// Without these checks an empty name would give a path such as ItemRevisions//.zip, the same one
// for any revision lacking that name.
TEST(ItemRevisionKeys, EmptyNamesRaise) {
  using R = TItemRevisionReleaserAbstract;
  const auto noHRIDRev = Revision("");
  const auto noGUIDRev = Revision("A", "");
  const ZEN_ItemRevision& noHRID = *noHRIDRev;
  const ZEN_ItemRevision& noGUID = *noGUIDRev;
  EXPECT_EQ(ThrownMessage([&] { R::GetItemRevisionRootPath(noHRID, false); }),
            "Empty item HRID are not allowed when generating revision path!");
  EXPECT_EQ(ThrownMessage([&] { R::GetItemRevisionZipPath(noHRID, true); }),
            "Empty item HRID are not allowed when generating revision path!");
  EXPECT_EQ(ThrownMessage([&] { R::GetItemRevisionRootPathGUID(noGUID); }),
            "Empty item GUID are not allowed when generating revision path!");
  // The zip path by GUID raises its own text, unlike the zip path by HRID, which raises the same
  // text as its root path.
  EXPECT_EQ(ThrownMessage([&] { R::GetItemRevisionZipPathGUID(noGUID); }), "ItemRevision could not be empty!");
}

TEST(ItemRevisionKeys, ThePayloadHashIsTheLowerCaseMD5Text) {
  // Both inputs are standard MD5 test vectors. The letter case matters because the hash becomes a
  // path segment, and a case-sensitive file system would treat the upper-case text as another
  // folder.
  EXPECT_EQ(PayloadHashOf(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(PayloadHashOf("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

// ---------------------------------------------------------------------------------------
// Reduced payloads.

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::WriteFile;

// A local store with one released payload.
struct TPayloadStore : test_support::TLocalFileStore {
  // The member hides the helper function of the same name, hence the qualified call. The slash in
  // the HRID makes these tests pass through the encoding as well: the payload lies under E%2F1.
  std::unique_ptr<ZEN_ItemRevision> Revision = ::quarn::Revision("E/1");
  // Zips the files and uploads them as the revision's full payload, the place SplitPayload copies
  // from. A failed assertion leaves only this function, so the calling test still runs on, without
  // a payload.
  void StorePayload(const std::vector<std::string>& AFiles) {
    for (const auto& f : AFiles) WriteFile(Dir / ("payload/" + f), "bytes of " + f);
    CompressFolder(Dir / "payload", Dir / "full.zip");
    ZEN_Result r;
    Store->UploadFile(TItemRevisionReleaserAbstract::GetItemRevisionZipPath(*Revision, false), Dir / "full.zip", r);
    ASSERT_TRUE(r.Success) << r.Message;
  }
  // The files of a stored zip, relative.
  std::vector<std::string> ZipFiles(const std::string& ARepositoryPath) {
    // The counter gives a new output folder for each call; unzipping twice into one folder would
    // mix the files of both zips in the listing.
    const std::string out = Dir / ("unzipped-" + std::to_string(++FUnzips));
    UncompressFile(Store->GetAbsoluteFilePath(ARepositoryPath), out);
    std::vector<std::string> files;
    for (const auto& [name, bytes] : test_support::FilesUnder(out)) files.push_back(name);
    return files;
  }

 private:
  int FUnzips = 0;
};

// The GUID goes into the payload hash and the location decides which files are kept, so tests set
// just these two.
std::unique_ptr<ZEN_DataFolder> Folder(const std::string& AGUID, const std::string& ALocation) {
  auto f = std::make_unique<ZEN_SharedDataFolder>();
  f->GUID = AGUID;
  f->Location = ALocation;
  return f;
}

TEST(ReducedPayloads, SplitPayloadKeepsOnlyTheVisibleDataFolders) {
  TPayloadStore p;
  // Four of the seven files survive. A/C/z.txt goes because its own folder is not listed, though
  // its parent A is; the image tree goes as well, and Q/B/q.txt goes because Q is missing from the
  // list. The file at the top stays without any folder.
  p.StorePayload({"top.txt", "A/x.txt", "A/B/y.txt", "A/C/z.txt", "D/w.txt", "Images/ItemRevision/i.png", "Q/B/q.txt"});
  ZEN_ObjectList visible(true);
  // release() gives up the pointer, so from here on the list alone holds the folder.
  visible.Add(Folder("F1", "A").release());
  visible.Add(Folder("F2", "A\\B").release());  // either separator
  visible.Add(Folder("F3", "d").release());       // any letter case
  visible.Add(Folder("F4", "Q/B").release());     // its parent is not visible: it goes with it
  // The hash is taken over the visible folders' GUIDs, joined by commas in list order.
  // SplitPayload receives it ready-made, and the reduced zip is then found at ItemRevisions/, the
  // hash, and E%2F1/E%2F1.zip.
  const std::string hash = PayloadHashOf("F1,F2,F3,F4");
  TActionRequest request;
  TItemRevisionReleaserAbstract::SplitPayload(request, *p.Revision, visible, hash);
  EXPECT_EQ(p.ZipFiles(TItemRevisionReleaserAbstract::GetItemRevisionZipPath(*p.Revision, false, "", hash)),
            (std::vector<std::string>{"A/B/y.txt", "A/x.txt", "D/w.txt", "top.txt"}));
  // The full payload has to keep its seven files, since splitting reads it and writes a second
  // zip.
  EXPECT_EQ(p.ZipFiles(TItemRevisionReleaserAbstract::GetItemRevisionZipPath(*p.Revision, false)).size(), 7u);
  // The split works in a temporary folder of the file cache, and none may be left once it returns.
  EXPECT_EQ(test_support::FileCacheWorkFolders(), 0u);
}

// A reduced payload is made of the full payload's entries as they are stored: nothing of it
// is unpacked or packed again, and its entries keep the order of a zipped folder.
TEST(ReducedPayloads, TheReducedPayloadTakesTheFullPayloadsEntriesAsTheyAre) {
  TPayloadStore p;
  std::string text;
  // Long, repetitive text makes the deflated bytes depend on the level used, so packing an entry
  // again would probably show up in the byte comparison below.
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i % 97) + " of a part\n";
  const std::string full = p.Dir / "full.zip";
  // A payload as a client may have made it: its own levels and methods, and its own order.
  test_support::CraftZip(full, {{"A-b/y.txt", text, ZIP_CM_DEFLATE, 1},
                                {"A/x.txt", text, ZIP_CM_DEFLATE, 2},
                                {"top.txt", "top", ZIP_CM_STORE, 0},
                                {"Hidden/h.txt", "not visible"},
                                {"A/B/z.bin", text, ZIP_CM_STORE, 0}});
  ZEN_Result stored;
  p.Store->UploadFile(TItemRevisionReleaserAbstract::GetItemRevisionZipPath(*p.Revision, false), full, stored);
  ASSERT_TRUE(stored.Success) << stored.Message;
  ZEN_ObjectList visible(true);
  // The location doubles as the GUID, which is why the hash text below reads "A,A-b,A/B". Hidden
  // is not in the list, so its file must drop out.
  for (const char* location : {"A", "A-b", "A/B"}) visible.Add(Folder(location, location).release());
  const std::string hash = PayloadHashOf("A,A-b,A/B");
  TActionRequest request;
  TItemRevisionReleaserAbstract::SplitPayload(request, *p.Revision, visible, hash);
  const std::vector<test_support::TStoredZipEntry> sent = test_support::StoredZipEntries(full);
  const std::vector<test_support::TStoredZipEntry> reduced = test_support::StoredZipEntries(
      p.Store->GetAbsoluteFilePath(TItemRevisionReleaserAbstract::GetItemRevisionZipPath(*p.Revision, false, "", hash)));
  std::vector<std::string> names;
  for (const auto& e : reduced) {
    names.push_back(e.Name);
    // Entries are matched by name, not by position, because the reduced zip has a different order
    // from the one that was sent.
    const auto from = std::find_if(sent.begin(), sent.end(), [&](const auto& AEntry) { return AEntry.Name == e.Name; });
    ASSERT_NE(from, sent.end()) << e.Name;
    EXPECT_EQ(e.Method, from->Method) << e.Name;
    EXPECT_EQ(e.Compressed, from->Compressed) << e.Name;
  }
  // The order goes folder by folder: everything under A comes before A-b. Sorting the whole paths
  // as text would put A-b/y.txt first, since '-' sorts before '/'.
  EXPECT_EQ(names, (std::vector<std::string>{"A/B/z.bin", "A/x.txt", "A-b/y.txt", "top.txt"}));
  EXPECT_EQ(test_support::FileCacheWorkFolders(), 0u);
}

// Nothing was uploaded, so the copy out of the store fails. Only the start of the message is
// compared because it ends in a temporary path, and the work folder has to go even though an
// exception passes through.
TEST(ReducedPayloads, AMissingPayloadRaisesTheStoresMessage) {
  TPayloadStore p;
  ZEN_ObjectList visible(true);
  TActionRequest request;
  const std::string message = ThrownMessage([&] { TItemRevisionReleaserAbstract::SplitPayload(request, *p.Revision, visible, "h"); });
  EXPECT_EQ(message.rfind("Failed to copy file ItemRevisions/E%2F1/E%2F1.zip to ", 0), 0u) << message;
  EXPECT_EQ(test_support::FileCacheWorkFolders(), 0u);
}

TEST(ReducedPayloads, AdministratorsAndUnsharedPayloadsGetTheFullPayload) {
  TPayloadStore p;
  TActionRequest request;
  test_support::TTestAccessControl& caller = test_support::UseTestCaller(request);
  p.Revision->IsPayloadShared = false;
  // An empty hash adds no level to the path, so it leads to the full payload.
  EXPECT_EQ(TItemRevisionReleaserAbstract::GetItemRevisionPayloadHash(request, *p.Revision), "");
  // Sharing is switched on before the second check, so the empty hash there can come only from the
  // administrator right.
  p.Revision->IsPayloadShared = true;
  caller.Admin = true;
  EXPECT_EQ(TItemRevisionReleaserAbstract::GetItemRevisionPayloadHash(request, *p.Revision), "");
}

// ---------------------------------------------------------------------------------------
// The preparation of a release: records, images and the pre-upload area.

struct TPrepareCase {
  std::string Name;
  std::vector<std::string> Payload;  // files under the payload folder
  std::set<std::string> Folders;     // data-folder locations
  std::set<std::string> Files;       // data-file locations
  std::set<std::string> Zipped;      // the payload zip's files (data files' images by location)
};

// A description over a payload folder of the given files, each holding its own name. A
// release records itself in the store while it runs: the local file store goes with a fresh
// Firebird store (Ready when it opened).
struct TPrepareRun : test_support::TLocalFileStore {
  test_support::TDomainFixture Fixture{test_support::TStoreEngine::Firebird};
  std::string Why;
  bool Ready = false;
  TReleaseInfo Info;
  TActionRequest Request;
  TItemRevisionReleaserTwoPhase Releaser;

  // The base is built with false and the store is put in place here instead: handed to the manager
  // when Firebird opened, installed directly when it did not. Tests that need the database look at
  // Ready first.
  explicit TPrepareRun(const std::vector<std::string>& APayload, const std::string& AGUID = cGUID)
      : TLocalFileStore(false) {
    Ready = Fixture.Open(Why);
    if (Ready)
      Fixture.Manager->SetFileStorage(Take());
    else
      Install();
    test_support::UseTestCaller(Request);
    for (const auto& f : APayload) WriteFile(Dir / ("work/Files/" + f), f);
    Info.ItemRevisionGUID = AGUID;
    Info.UpdateItemRevision.Add(Revision("E-1", AGUID).release());
    // These lines only name paths. With an empty payload nothing is created under work, so such a
    // test makes the folder or the zip itself.
    Info.DataFolderFullPath = Dir / "work/Files";
    Info.DataZipFullPath = Dir / "work/__Files.zip";
    Info.ImagesWorkFolder = Dir / "work/__Images";
  }
  // Returns the matching paths with the prefix cut off. The prefix should end in a slash, or the
  // results would begin with one.
  std::set<std::string> StoredUnder(const std::string& APrefix) const {
    std::set<std::string> found;
    for (const auto& [path, bytes] : StoredFiles())
      if (path.rfind(APrefix, 0) == 0) found.insert(path.substr(APrefix.size()));
    return found;
  }
};

// Turns the GUIDs of data files, made during the release, back into locations: Images/DataFiles/,
// a file's GUID and /y.png becomes Images/DataFiles/A/B/part.dat/y.png. Text without such a GUID,
// like a path holding the revision's own, comes back unchanged.
std::string LocationOfGUID(const ZEN_ObjectList& AFiles, const std::string& AText) {
  std::string text = AText;
  for (const ZEN_Object* o : AFiles) {
    const auto& file = static_cast<const ZEN_DataFile&>(*o);
    const size_t at = text.find(file.GUID);
    if (at != std::string::npos) text.replace(at, file.GUID.size(), file.Location);
  }
  return text;
}

TEST(ReleasePrepare, TurnsThePayloadIntoRecordsAndPreUploadsItUnderTheRevisionsGUID) {
  const std::string g = cGUID;
  // In the first case A/B/part.dat yields the folder records A and A/B, while top.txt lies in no
  // folder and gets neither a record nor a place in the zip. An image under Images/ItemRevision is
  // filed by the revision's GUID, and one under a data file's path by that file's GUID.
  const std::vector<TPrepareCase> cases = {
      {"data and images",
       {"A/B/part.dat", "A/c.txt", "top.txt", "Images/ItemRevision/x.png", "Images/A/B/part.dat/y.png"},
       {"A", "A/B"},
       {"A/B/part.dat", "A/c.txt"},
       {"A/B/part.dat", "A/c.txt", "Images/ItemRevisions/" + g + "/x.png", "Images/DataFiles/A/B/part.dat/y.png"}},
      // The image tree sorts before and after data folders alike, in any letter case.
      {"upper-case images", {"0/a.dat", "IMAGES/0/a.dat/i.png", "z/b.dat"}, {"0", "z"}, {"0/a.dat", "z/b.dat"},
       {"0/a.dat", "z/b.dat", "Images/DataFiles/0/a.dat/i.png"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TPrepareRun run(c.Payload);
    QUARN_REQUIRE_REAL_PART(run.Ready) << run.Why;
    run.Releaser.Prepare(&run.Info, &run.Request);
    ASSERT_TRUE(run.Releaser.Result().Success) << run.Releaser.Result().Message;
    EXPECT_EQ(run.Releaser.Result().GUID, g);
    std::set<std::string> folders, files;
    for (const ZEN_Object* o : run.Releaser.Folders()) {
      const auto& folder = static_cast<const ZEN_DataFolder&>(*o);
      folders.insert(folder.Location);
      EXPECT_EQ(folder.OwnerGUID, g);
      EXPECT_TRUE(IsValidGUID(folder.GUID));
    }
    for (const ZEN_Object* o : run.Releaser.Files()) {
      const auto& file = static_cast<const ZEN_DataFile&>(*o);
      files.insert(file.Location);
      // The digest is computed afresh from the file on disk, so a record paired with another
      // file's hash would be caught.
      EXPECT_EQ(file.Hash, CalcFileMD5(run.Info.DataFolderFullPath + "/" + file.Location));
      // A file record names its folder by GUID, and that GUID has to belong to one of the folder
      // records of the same release.
      EXPECT_NE(FindObjectInList(run.Releaser.Folders(), file.DataFolderGUID), nullptr) << file.Location;
    }
    EXPECT_EQ(folders, c.Folders);
    EXPECT_EQ(files, c.Files);
    // The zip and the images wait in the pre-upload area, named by the revision's GUID.
    const std::string area = run.Releaser.PreUploadFolder();
    // The area is "PreUploads/", a name of 18 characters and a closing slash, 30 in all. The slash
    // matters because paths are appended to the area directly.
    ASSERT_EQ(area.size(), std::string("PreUploads/").size() + 18 + 1);
    // Only the zip lies below the area itself. The images are kept under Images/ followed by the
    // area's path, so they do not match this prefix.
    EXPECT_EQ(run.StoredUnder(area), (std::set<std::string>{"ItemRevisions/" + g + "/" + g + ".zip"}));
    std::set<std::string> zipped;
    const std::string out = run.Dir / "unzipped";
    UncompressFile(run.Store->GetAbsoluteFilePath(area + "ItemRevisions/" + g + "/" + g + ".zip"), out);
    for (const auto& [name, bytes] : test_support::FilesUnder(out)) zipped.insert(LocationOfGUID(run.Releaser.Files(), name));
    EXPECT_EQ(zipped, c.Zipped);
    std::set<std::string> images;
    for (const auto& name : run.StoredUnder("Images/" + area)) images.insert(LocationOfGUID(run.Releaser.Files(), name));
    std::set<std::string> zippedImages;
    // The seven characters of "Images/" are cut off, since the same image tree must stand both in
    // the zip and in the store, each below its own prefix.
    for (const auto& name : c.Zipped)
      if (name.rfind("Images/", 0) == 0) zippedImages.insert(name.substr(7));
    EXPECT_EQ(images, zippedImages);
  }
}

// The one walk of a payload tree over both of its sources: an unpacked folder and the
// received archive's entries under "Files/". Both give the same records and the same answer
// for one payload, a data file whose bytes cannot be read refuses the release, and so does a
// payload whose only files lie directly under its top.
struct TWalkCase {
  std::string Name;
  std::map<std::string, std::string> Payload;  // path under the top: bytes
  std::string Broken;                          // a data file whose bytes cannot be read
  std::string Message;                         // empty: released
  std::set<std::string> Folders;
  std::set<std::string> Files;
};

// Opens up the walk alone, so a payload source can be tested without uploading anything, and makes
// the entries chosen for the zip readable.
class TWalkingReleaser : public TItemRevisionReleaserTwoPhase {
 public:
  // Sets by hand the state that PreparePayload works on. The releaser keeps the addresses of the
  // description and the request, so both must outlive its use.
  bool Walk(TPayloadSource& ASource, TReleaseInfo& AInfo, TActionRequest& ARequest) {
    FReleaseInfo = &AInfo;
    FRequest = &ARequest;
    ResetAll();
    UseLocalPaths(AInfo.ImagesWorkFolder, AInfo.ImageFolderFullPath(), AInfo.DataZipFullPath);
    return PreparePayload(ASource);
  }
  using TItemRevisionReleaserTwoPhase::PayloadEntries;
};

TEST(ReleasePrepare, OneWalkOfThePayloadTreeFromAFolderOrAnArchive) {
  // A distinctive text, so that its bytes can be found again inside the finished archive.
  const std::string broken = "these bytes are broken on the way";
  const std::string noDataFile = "The payload holds no data file: a data file lies in a folder under Files/.";
  // A payload path ending in a slash stands for an empty folder. Such folders become records, as Z
  // and Z/empty do in the first case, but only beside a real data file; on their own they are
  // refused.
  const std::vector<TWalkCase> cases = {
      {"data files in folders", {{"A/B/part.dat", "part"}, {"A/c.txt", "c"}, {"Z/empty/", ""}}, "", "",
       {"A", "A/B", "Z", "Z/empty"}, {"A/B/part.dat", "A/c.txt"}},
      {"a file at the top beside data files is left out", {{"A/a.dat", "a"}, {"top.txt", "top"}}, "", "", {"A"},
       {"A/a.dat"}},
      {"only files at the top", {{"only.txt", "1"}, {"other.txt", "2"}}, "", 
       "The payload holds no data file: the files directly under Files/ (only.txt, other.txt) are no part of it; a "
       "data file lies in a folder under Files/.", {}, {}},
      {"files at the top and empty folders", {{"top.txt", "1"}, {"A/", ""}}, "",
       "The payload holds no data file: the files directly under Files/ (top.txt) are no part of it; a data file lies "
       "in a folder under Files/.", {}, {}},
      {"a data file that cannot be read", {{"A/ok.dat", "fine"}, {"A/broken.dat", broken}}, "A/broken.dat",
       "Failed to receive release data.\nThe data file A/broken.dat cannot be read.", {}, {}},
      // A release stores data files: a tree without one is refused, never released empty.
      {"an image tree only", {{"Images/ItemRevision/x.png", "PNG"}}, "", noDataFile, {}, {}},
      {"empty folders only", {{"A/", ""}, {"A/B/", ""}}, "", noDataFile, {}, {}},
      {"nothing at all", {}, "", noDataFile, {}, {}},
  };
  for (const TWalkCase& c : cases) {
    for (const bool archived : {false, true}) {
      SCOPED_TRACE(c.Name + (archived ? " (archive)" : " (folder)"));
      TPrepareRun run({});
      QUARN_REQUIRE_REAL_PART(run.Ready) << run.Why;
      // The source is built on the reader, so the reader is declared first and is destroyed after
      // it.
      std::unique_ptr<TZipArchiveReader> archive;
      std::unique_ptr<TPayloadSource> source;
      if (archived) {
        // Release.xml lies outside Files/, so the walk must pass over it; it would otherwise count
        // as a file of the payload.
        std::vector<test_support::TCraftedEntry> entries = {{"Release.xml", "<ReleaseItemRevision/>"}};
        for (const auto& [path, bytes] : c.Payload)
          entries.push_back({"Files/" + path, bytes, path == c.Broken ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0});
        const std::string zip = run.Dir / "work/__InputData.zip";
        fs::create_directories(run.Dir / "work");
        test_support::CraftZip(zip, entries);
        if (!c.Broken.empty()) {
          std::string bytes = test_support::ReadFile(zip);
          const size_t at = bytes.find(broken);
          ASSERT_NE(at, std::string::npos);
          // The broken entry is stored without compression, so its text can be found and changed
          // in place. One altered byte keeps the sizes and the zip's directory intact but no
          // longer fits the entry's CRC-32: the entry is listed, and reading it fails.
          bytes[at + 4] = 'X';
          WriteFile(zip, bytes);
        }
        archive = std::make_unique<TZipArchiveReader>(zip);
        source = ArchivePayload(*archive, "Files", "under Files/");
      } else {
        for (const auto& [path, bytes] : c.Payload) {
          if (path.back() == '/')
            fs::create_directories(run.Dir / ("work/Files/" + path));
          else
            WriteFile(run.Dir / ("work/Files/" + path), bytes);
        }
        // Needed when the case has no files at all, because then nothing has created the folder to
        // be listed.
        fs::create_directories(run.Info.DataFolderFullPath);
        source = FolderPayload(run.Info.DataFolderFullPath, "under Files/");
        // The file goes after the tree was listed: its bytes cannot be read any more.
        if (!c.Broken.empty()) fs::remove(run.Dir / ("work/Files/" + c.Broken));
      }
      TWalkingReleaser releaser;
      const bool walked = releaser.Walk(*source, run.Info, run.Request);
      // An empty expected message means the walk succeeds. A refused walk is checked by its answer
      // and message alone, as the loop then moves on.
      EXPECT_EQ(walked, c.Message.empty());
      EXPECT_EQ(releaser.Result().Message, c.Message);
      if (!walked) continue;
      std::set<std::string> folders, files;
      for (const ZEN_Object* o : releaser.Folders()) folders.insert(static_cast<const ZEN_DataFolder&>(*o).Location);
      for (const ZEN_Object* o : releaser.Files()) {
        const auto& file = static_cast<const ZEN_DataFile&>(*o);
        files.insert(file.Location);
        // Every data file with its digest, the same from either source.
        EXPECT_EQ(file.Hash, MD5HexUpper(c.Payload.at(file.Location))) << file.Location;
      }
      EXPECT_EQ(folders, c.Folders);
      EXPECT_EQ(files, c.Files);
      // The payload zip takes the data files alone: an archive's entries as they came, a
      // folder's files.
      std::set<std::string> taken;
      for (const TZipArchiveEntry& entry : releaser.PayloadEntries()) {
        taken.insert(entry.Name);
        // An entry from an archive refers to its source so its bytes can be taken over as they
        // came; one from a folder carries the path of a local file instead.
        EXPECT_EQ(entry.Source != nullptr, archived) << entry.Name;
        if (!archived) {
          EXPECT_EQ(entry.LocalFile, run.Info.DataFolderFullPath + "/" + entry.Name);
        }
      }
      EXPECT_EQ(taken, c.Files);
    }
  }
}

// A ready payload zip is read as every payload is: its data folders and files become records,
// its image tree is sorted, and the payload zip takes its data files' entries as they came
// beside the sorted images, nothing else of it. Its work goes with the preparation; the
// client's zip stays as it was.
TEST(ReleasePrepare, AReadyPayloadZipIsReadAsEveryPayload) {
  TPrepareRun run({});
  QUARN_REQUIRE_REAL_PART(run.Ready) << run.Why;
  fs::create_directories(run.Dir / "work");
  const std::string zip = run.Dir / "work/ready.zip";
  test_support::CraftZip(zip, {{"A/part.dat", std::string(3000, 'p'), ZIP_CM_DEFLATE, 2},
                               {"top.txt", "not part of the payload"},
                               {"Images/ItemRevision/x.png", "PNG"}});
  // Kept to show at the end that the preparation left the client's zip byte for byte as it was.
  const std::string sent = test_support::ReadFile(zip);
  // For a ready payload both paths name the same zip, and IsPayloadFile tells the releaser to read
  // it as an archive instead of a folder.
  run.Info.DataFolderFullPath = zip;
  run.Info.DataZipFullPath = zip;
  run.Info.IsPayloadFile = true;
  run.Releaser.Prepare(&run.Info, &run.Request);
  ASSERT_TRUE(run.Releaser.Result().Success) << run.Releaser.Result().Message;
  ASSERT_EQ(run.Releaser.Folders().Count(), 1);
  ASSERT_EQ(run.Releaser.Files().Count(), 1);
  const auto& file = static_cast<const ZEN_DataFile&>(*run.Releaser.Files().GetItems(0));
  EXPECT_EQ(file.Location, "A/part.dat");
  EXPECT_EQ(file.Hash, MD5HexUpper(std::string(3000, 'p')));
  const std::string area = run.Releaser.PreUploadFolder();
  const std::string key = area + "ItemRevisions/" + cGUID + "/" + cGUID + ".zip";
  const std::string image = "Images/" + area + "ItemRevisions/" + cGUID + "/x.png";
  const std::map<std::string, std::string> stored = run.StoredFiles();
  ASSERT_EQ(stored.count(key), 1u);
  EXPECT_EQ(stored.count(image), 1u);
  // Just the payload zip and the one image: top.txt lies in no folder, so it is stored nowhere.
  EXPECT_EQ(stored.size(), 2u);
  const std::vector<test_support::TStoredZipEntry> payload =
      test_support::StoredZipEntries(run.Store->GetAbsoluteFilePath(key));
  ASSERT_EQ(payload.size(), 2u);
  EXPECT_EQ(payload[0].Name, "A/part.dat");
  // Equal compressed bytes show that the entry was copied over, not unpacked and packed again. It
  // was the first entry of the client's zip, hence index 0 on both sides.
  EXPECT_EQ(payload[0].Compressed, test_support::StoredZipEntries(zip)[0].Compressed);
  EXPECT_EQ(payload[1].Name, std::string("Images/ItemRevisions/") + cGUID + "/x.png");
  EXPECT_EQ(test_support::ReadFile(zip), sent);
  EXPECT_EQ(test_support::FileCacheWorkFolders(), 0u);
}

// A ready payload is stored only when it is an archive that reads whole: anything else is
// refused before the store is touched, and nothing of the release stays.
TEST(ReleasePrepare, AReadyPayloadThatIsNoWholeArchiveIsRefused) {
  struct TCase {
    const char* Name;
    std::function<std::string(const std::string&)> Bytes;  // from the bytes of a whole archive
  };
  // A zip keeps its directory at the end. Cutting off the second half loses that directory, while
  // dropping 40 bytes at the front keeps it but moves the entries away from the offsets it gives.
  const std::vector<TCase> cases = {
      {"no archive", [](const std::string&) { return std::string("a zip made elsewhere"); }},
      {"cut off", [](const std::string& z) { return z.substr(0, z.size() / 2); }},
      {"its start lost", [](const std::string& z) { return z.substr(40); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TPrepareRun run({});
    QUARN_REQUIRE_REAL_PART(run.Ready) << run.Why;
    WriteFile(run.Dir / "made-elsewhere/A/part.dat", std::string(4096, 'p'));
    fs::create_directories(run.Dir / "work");
    CompressFolder(run.Dir / "made-elsewhere", run.Info.DataZipFullPath);
    // The whole archive is read and altered before WriteFile runs, so overwriting the same path is
    // fine.
    WriteFile(run.Info.DataZipFullPath, c.Bytes(test_support::ReadFile(run.Info.DataZipFullPath)));
    run.Info.DataFolderFullPath = run.Info.DataZipFullPath;
    run.Info.IsPayloadFile = true;
    run.Releaser.Prepare(&run.Info, &run.Request);
    EXPECT_FALSE(run.Releaser.Result().Success);
    const std::string& message = run.Releaser.Result().Message;
    EXPECT_EQ(message.rfind("The payload of the revision is no readable zip archive: ", 0), 0u) << message;
    EXPECT_EQ(run.StoredFiles().size(), 0u);
  }
}

// A store that cannot write where the payload or the images go: a file stands where the
// folder of the pre-upload area (or of the images) has to be made.
TEST(ReleasePrepare, UploadFailuresNameWhatFailedAndCarryTheStoresMessage) {
  struct TCase {
    std::string Blocker;  // a file at this path under the store's root
    std::string Message;  // the message's first line
  };
  // A plain file called PreUploads or Images prevents a folder of that name, so the matching
  // upload fails on any platform without changing access rights.
  const std::vector<TCase> cases = {
      {"PreUploads", "Failed to upload files for revision."},
      {"Images", "Failed to upload images for revision."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Blocker);
    TPrepareRun run({"A/a.dat", "Images/ItemRevision/x.png"});
    QUARN_REQUIRE_REAL_PART(run.Ready) << run.Why;
    WriteFile(run.Root + "/" + c.Blocker, "in the way");
    run.Releaser.Prepare(&run.Info, &run.Request);
    const std::string& message = run.Releaser.Result().Message;
    EXPECT_FALSE(run.Releaser.Result().Success);
    // The message has two parts split by the first line feed: the step that failed, then the
    // store's own text.
    const size_t lf = message.find('\n');
    ASSERT_NE(lf, std::string::npos) << message;
    EXPECT_EQ(message.substr(0, lf), c.Message);
    EXPECT_FALSE(message.substr(lf + 1).empty()) << "the store's message follows";
    // Nothing stays in the pre-upload area.
    EXPECT_EQ(run.StoredFiles(), (std::map<std::string, std::string>{{c.Blocker, "in the way"}}));
  }
}

TEST(ReleasePrepare, FailuresLeaveNoPreUploadArea) {
  struct TCase {
    std::string GUID;
    bool WithRevision;
    std::string Message;
  };
  // An empty GUID and a malformed one get different messages. The GUID becomes part of storage
  // paths, where "../../x" would climb out of the area, so it is refused before anything is
  // stored.
  const std::vector<TCase> cases = {
      {"", true, "Invalid item revision. Empty ItemRevisionGUID"},
      {"../../x", true, "Invalid item revision GUID."},
      // A description without the revision's new values says what it lacks.
      {cGUID, false, std::string(cReleaseWithoutUpdateMessage)},
  };
  for (const auto& c : cases) {
    // Ready is not asked for here: these refusals must come out the same when the Firebird store
    // did not open.
    TPrepareRun run({"A/a.dat", "Images/ItemRevision/x.png"}, c.GUID);
    // Removes the revision the constructor added while the description keeps its GUID, so only the
    // new values are lacking.
    if (!c.WithRevision) run.Info.UpdateItemRevision.Clear();
    run.Releaser.Prepare(&run.Info, &run.Request);
    EXPECT_FALSE(run.Releaser.Result().Success) << c.GUID;
    EXPECT_EQ(run.Releaser.Result().Message, c.Message) << c.GUID;
    EXPECT_EQ(run.StoredFiles().size(), 0u) << c.GUID;
  }
  TItemRevisionReleaserTwoPhase unprepared;
  // Running Execute without a preparation raises an exception, whereas the failures of Prepare
  // above are reported through Result().
  EXPECT_EQ(ThrownMessage([&] { unprepared.Execute(); }), "Execute method should be run only after preupload step!");
}

}  // namespace
}  // namespace quarn
