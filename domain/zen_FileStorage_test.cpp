/*
 * Checks the storage registry, the recognition of unreachable-store messages, the path rules and
 * the shared start of store operations, using a store that is only a map from path to size. The
 * map store calls the real PrepareRepositoryOperation and IsValidRepositoryPath, so the tests of
 * refused paths run the production checks while the store itself touches no disk. A second class
 * differs from it only in the name it reports, which shows which constructor the registry picked.
 * The last test also sends a large size through the XML and JSON forms of a URL result.
 */
#include "domain/zen_FileStorage.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/zen_AccessControl.h"
#include "tests/support/SerialForms.h"

namespace quarn {
namespace {

// A store in memory: repository path -> size. Every operation starts as every kind does.
class TTestStore : public TFileStorage_Abstract {
 public:
  const char* ClassName() const override { return "TTestStore"; }
  // Counts constructions of this class and of classes derived from it over the whole run, so a
  // test compares differences, not the absolute number.
  static inline int Made = 0;
  TTestStore() { ++Made; }

  std::map<std::string, int64_t> Files;

  void ExportToIni(TCustomIniFile& AIniFile, const std::string& ASection) override {
    AIniFile.WriteString(ASection, cParameter_FileStorageType, "TestStore");
  }
  void ImportFromIni(const TCustomIniFile&, const std::string&) override {}
  void TestConnection(ZEN_Result& AResult) override { AResult.Success = true; }
  void Initialize(ZEN_Result& AResult) override { AResult.Success = true; }
  void GetFileDownloadURL(const std::string& AFilePath, const std::string& AURLPath, const std::string& ARequestDomain,
                          ZEN_URLResult& AResult) override {
    if (!PrepareRepositoryOperation(AResult, {AFilePath})) return;
    AResult.URL = ARequestDomain + "/" + AURLPath;
    AResult.Size = GetFileDownloadSize(AFilePath);
    AResult.Success = true;
  }
  void ClearFolder(const std::string& ARepositoryPath, ZEN_Result& AResult) override {
    if (!PrepareRepositoryOperation(AResult, {ARepositoryPath})) return;
    // The prefix ends in "/", so clearing "Images" removes "Images/a" but leaves "Images2/a".
    std::erase_if(Files, [&](const auto& f) { return f.first.starts_with(Folder(ARepositoryPath)); });
    AResult.Success = true;
  }
  void UploadFolder(const std::string& ARepositoryPath, const std::string& ASourceDirectory,
                    ZEN_Result& AResult) override {
    if (!PrepareRepositoryOperation(AResult, {ARepositoryPath})) return;
    Files[Folder(ARepositoryPath) + ASourceDirectory] = 1;
    AResult.Success = true;
  }
  void UploadFile(const std::string& ARepositoryPath, const std::string& ASourceFilePath,
                  ZEN_Result& AResult) override {
    if (!PrepareRepositoryOperation(AResult, {ARepositoryPath})) return;
    // The source path is never opened; the length of its text serves as the size, so "12345"
    // stores 5 bytes.
    Files[ARepositoryPath] = static_cast<int64_t>(ASourceFilePath.size());
    AResult.Success = true;
  }
  void MoveFolder(const std::string& ASourcePath, const std::string& ADestPath, ZEN_Result& AResult) override {
    if (!PrepareRepositoryOperation(AResult, {ASourcePath, ADestPath})) return;
    // Renamed entries wait in a map of their own so the loop cannot meet them again: moving "A" to
    // "A/b" turns "A/a" into "A/b/a", which sorts later and still begins with "A/".
    std::map<std::string, int64_t> moved;
    for (auto it = Files.begin(); it != Files.end();) {
      if (it->first.starts_with(Folder(ASourcePath))) {
        moved[Folder(ADestPath) + it->first.substr(Folder(ASourcePath).size())] = it->second;
        it = Files.erase(it);
      } else {
        ++it;
      }
    }
    Files.merge(moved);
    AResult.Success = true;
  }
  void MoveFile(const std::string& ASourcePath, const std::string& ADestPath, ZEN_Result& AResult) override {
    if (!PrepareRepositoryOperation(AResult, {ASourcePath, ADestPath})) return;
    auto node = Files.extract(ASourcePath);
    // A missing source gives an empty node handle; the result then keeps the failure without a
    // message set at the start.
    if (node.empty()) return;
    node.key() = ADestPath;
    Files.insert(std::move(node));
    AResult.Success = true;
  }
  void DownloadFile(const std::string& ASourcePath, const std::string& ADestPath, ZEN_Result& AResult) override {
    // Only the source is checked, because ADestPath is a local path to which the repository rules
    // do not apply. Nothing is written there.
    if (!PrepareRepositoryOperation(AResult, {ASourcePath})) return;
    AResult.Success = Files.count(ASourcePath) > 0;
  }
  int64_t GetFileDownloadSize(const std::string& ARepositoryPath) override {
    // With no result to carry a message, a refused path reads as size 0, like an absent file.
    if (!IsValidRepositoryPath(ARepositoryPath)) return 0;
    auto it = Files.find(ARepositoryPath);
    return it == Files.end() ? 0 : it->second;
  }
  bool FileExists(const std::string& ARepositoryPath) override {
    return IsValidRepositoryPath(ARepositoryPath) && Files.count(ARepositoryPath) > 0;
  }

 private:
  static std::string Folder(const std::string& APath) { return APath.ends_with("/") ? APath : APath + "/"; }
};

class TOtherStore : public TTestStore {
 public:
  const char* ClassName() const override { return "TOtherStore"; }
};

TEST(zen_FileStorageTest, TheRegistryFindsKindsIgnoringCaseAndTheFirstRegistrationWins) {
  RegisterDomainProviders();
  // The registry lives as long as the process and these entries are not removed, so later tests in
  // the same run see them too. The second entry differs from the first only in case, which hides
  // it from lookups by name.
  RegisterFileStorage("TestStore", &FileStorageClassOf<TTestStore>);
  RegisterFileStorage("TESTSTORE", &FileStorageClassOf<TOtherStore>);
  RegisterFileStorage("Other", &FileStorageClassOf<TOtherStore>);

  const int made = TTestStore::Made;
  for (const std::string name : {"TestStore", "teststore", "TESTSTORE", "tEsTsToRe"}) {
    std::unique_ptr<TFileStorage_Abstract> store = CreateFileStorage(name);
    ASSERT_NE(store, nullptr) << name;
    EXPECT_STREQ(store->ClassName(), "TTestStore") << name;
  }
  // Each call makes a store of its own.
  EXPECT_EQ(TTestStore::Made, made + 4);
  EXPECT_STREQ(CreateFileStorage("other")->ClassName(), "TOtherStore");
  for (const std::string name : {"", "Test", "TestStore ", "FileSystemX"})
    EXPECT_EQ(CreateFileStorage(name), nullptr) << name;

  const std::vector<std::string> names = RegisteredFileStorageTypes();
  // Only the tail is compared, since kinds registered earlier stand before it. The three
  // registrations above guarantee that there are three names to step back over.
  const std::vector<std::string> ours(names.end() - 3, names.end());
  EXPECT_EQ(ours, (std::vector<std::string>{"TestStore", "TESTSTORE", "Other"}));
}

// A message tells of a store that could not be reached when the store's sentence is all of it
// or its last line; the sentence inside a line, or with more after it, is not one.
TEST(zen_FileStorageTest, AMessageTellsOfAnUnreachableStoreByItsLastLine) {
  const std::string sentence(cFileStorageUnreachableMessage);
  // The false cases miss in different ways: text on the same line before the sentence, a line
  // break after it, its first letter gone, another message, or no text.
  const struct {
    std::string Message;
    bool Tells;
  } cases[] = {
      {sentence, true},
      {"Failed to upload image file.\n" + sentence, true},
      {"Release of item revision failed.\nFailed to upload files for revision.\n" + sentence, true},
      {"Failed to upload image file. " + sentence, false},
      {sentence + "\n", false},
      {sentence.substr(1), false},
      {"The file storage refused the request (HTTP status 403); the server's log has the details.", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(TellsFileStorageUnreachable(c.Message), c.Tells) << c.Message;
}

TEST(zen_FileStorageTest, RepositoryPaths) {
  // Parts are judged whole and bytes as they stand. "%2F" is not decoded into a separator, "..a"
  // and "b.." are ordinary names because only a part that is exactly "." or ".." is refused, and
  // the bytes of "ü" and "ß" lie above 127. The entry with a zero byte gives its length, 10,
  // because a plain literal would end at "Images/x", which is valid.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"ItemRevisions/R%2F1/R%2F1.zip", true},
      {"Images/", true},
      {"Images/ItemRevisions/0B7E/", true},
      {"PreUploads/ABC/ItemRevisions/G/G.zip", true},
      {"a", true},
      {"name with blanks/x.txt", true},
      {"..a/b..", true},
      {"ümlaut/ß.zip", true},
      {"", false},
      {"/", false},
      {"//", false},
      {"/Images/x", false},
      {"Images//x", false},
      {"Images/x//", false},
      {".", false},
      {"..", false},
      {"../x", false},
      {"Images/../../etc/passwd", false},
      {"Images/./x", false},
      {"Images/..", false},
      {"Images/../", false},
      {"Images\\x", false},
      {"..\\x", false},
      {"Images/x\n", false},
      {std::string("Images/x\0y", 10), false},
      {"Images/\x7f", false},
      {"Images/\tx", false},
  };
  for (const auto& [path, valid] : cases) EXPECT_EQ(IsValidRepositoryPath(path), valid) << path;
}

TEST(zen_FileStorageTest, AnOperationStartsWithAResetResultAndCheckedPaths) {
  ZEN_Result result;
  // Reset: failure without a message, whatever the result held.
  result.Success = true;
  result.Message = "old";
  EXPECT_TRUE(PrepareRepositoryOperation(result, {"Images/a", "Images/b/"}));
  // Accepted paths still leave Success false: the operation itself sets it once its work is done.
  EXPECT_FALSE(result.Success);
  EXPECT_EQ(result.Message, "");

  struct Case {
    std::vector<std::string> Paths;
    std::string Message;
  };
  // A carriage return with line feed is shown as one \n, a zero byte as \x00, and a backslash as
  // itself. In the pairs, the valid first path shows that the second is checked as well.
  const std::vector<Case> cases = {
      {{""}, ""},
      {{"ok", ""}, ""},
      {{"../x"}, "Invalid repository path \"../x\"."},
      {{"ok", "/"}, "Invalid repository path \"/\"."},
      {{"a\r\nb"}, "Invalid repository path \"a\\nb\"."},
      {{"a\\b"}, "Invalid repository path \"a\\b\"."},
      {{std::string("a\0b", 3)}, "Invalid repository path \"a\\x00b\"."},
  };
  for (const Case& c : cases) {
    // Old values go in before each case, so a check that returned early without clearing them
    // would be caught.
    result.Success = true;
    result.Message = "old";
    bool ok = true;
    // An initializer_list has its length fixed where it is written, so the one-path and two-path
    // cases need calls of their own.
    if (c.Paths.size() == 1)
      ok = PrepareRepositoryOperation(result, {c.Paths[0]});
    else
      ok = PrepareRepositoryOperation(result, {c.Paths[0], c.Paths[1]});
    EXPECT_FALSE(ok) << c.Message;
    EXPECT_FALSE(result.Success) << c.Message;
    EXPECT_EQ(result.Message, c.Message);
  }
}

TEST(zen_FileStorageTest, AStoreNeverTouchesItsRootOrLeavesIt) {
  TTestStore store;
  ZEN_Result result;
  store.UploadFile("ItemRevisions/R1/R1.zip", "12345", result);
  ASSERT_TRUE(result.Success);
  store.UploadFile("Images/ItemRevisions/G/a.png", "123", result);
  ASSERT_TRUE(result.Success);
  const std::map<std::string, int64_t> before = store.Files;

  // The empty path does nothing and says nothing.
  store.ClearFolder("", result);
  EXPECT_FALSE(result.Success);
  EXPECT_EQ(result.Message, "");
  store.UploadFile("", "x", result);
  EXPECT_FALSE(result.Success);
  EXPECT_EQ(result.Message, "");

  // The root and paths that climb out are refused with a reason.
  store.ClearFolder("/", result);
  EXPECT_FALSE(result.Success);
  EXPECT_EQ(result.Message, "Invalid repository path \"/\".");
  store.ClearFolder("Images/..", result);
  EXPECT_FALSE(result.Success);
  store.MoveFolder("/", "Elsewhere", result);
  EXPECT_FALSE(result.Success);
  // Both paths are checked before anything moves, so a valid source does not help an empty
  // destination.
  store.MoveFolder("Images", "", result);
  EXPECT_FALSE(result.Success);
  store.MoveFolder("ItemRevisions/R1", "../R1", result);
  EXPECT_FALSE(result.Success);
  store.MoveFile("ItemRevisions/R1/R1.zip", "Images\\R1.zip", result);
  EXPECT_FALSE(result.Success);
  store.UploadFolder("Images/../..", "/tmp", result);
  EXPECT_FALSE(result.Success);
  EXPECT_FALSE(store.FileExists("/ItemRevisions/R1/R1.zip"));
  // Folding "R1/../R1" would lead to the stored file of 5 bytes; the path is refused instead and
  // reads as 0.
  EXPECT_EQ(store.GetFileDownloadSize("ItemRevisions/R1/../R1/R1.zip"), 0);
  EXPECT_EQ(store.Files, before);

  // Proper paths work.
  store.MoveFolder("ItemRevisions/R1", "ItemRevisions/R2", result);
  EXPECT_TRUE(result.Success);
  EXPECT_TRUE(store.FileExists("ItemRevisions/R2/R1.zip"));
  store.ClearFolder("Images/", result);
  EXPECT_TRUE(result.Success);
  // Two files were stored and the clear took the one under "Images/", so the moved archive
  // remains.
  EXPECT_EQ(store.Files.size(), 1u);
}

TEST(zen_FileStorageTest, SizesAreSixtyFourBitEverywhere) {
  // 5 * 2^30 is 5368709120, beyond 32 bits: cut to 32 it would read 1073741824. The cast comes
  // before the shift because 5 << 30 does not fit a 32-bit int.
  constexpr int64_t cFiveGiB = int64_t(5) << 30;
  TTestStore store;
  store.Files["ItemRevisions/Big/Big.zip"] = cFiveGiB;
  EXPECT_EQ(store.GetFileDownloadSize("ItemRevisions/Big/Big.zip"), cFiveGiB);

  ZEN_URLResult url;
  store.GetFileDownloadURL("ItemRevisions/Big/Big.zip", "ItemRevisions/Big/Big.zip", "https://h", url);
  ASSERT_TRUE(url.Success);
  EXPECT_EQ(url.Size, cFiveGiB);
  // The result's element keeps its name and carries the whole number in both wire forms.
  const std::string xml = test_support::ToXML(url, "ZEN_URLResult");
  EXPECT_NE(xml.find("<Size>5368709120</Size>"), std::string::npos) << xml;
  const std::string json = test_support::ToJSON(url);
  EXPECT_NE(json.find("\"Size\":5368709120"), std::string::npos) << json;
  // Reading both forms back shows that the parsers keep the full width too, not only the writers.
  ZEN_URLResult back;
  test_support::FromXML(back, xml);
  EXPECT_EQ(back.Size, cFiveGiB);
  ZEN_URLResult backJSON;
  test_support::FromJSON(backJSON, json);
  EXPECT_EQ(backJSON.Size, cFiveGiB);
}

}  // namespace
}  // namespace quarn
