// Values with quotes and backslashes in the conditions the business rules build, through
// the entry points on real stores of both engines: each engine gets the value bound, as one
// value, and nothing in a value can reach the statement's text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain/API_RequestHandlersExt.h"
#include "tests/support/BusinessRuleStores.h"

namespace quarn {
namespace {

using namespace test_support;

::testing::Environment* const gMariaDB = RegisterMariaDBTestEnvironment();

std::unique_ptr<ZEN_Folder> NewFolder(const std::string& AHRID, const std::string& AParent) {
  auto folder = std::make_unique<ZEN_Folder>();
  folder->HRID = AHRID;
  folder->FolderTypeGUID = cFolderTypeGUID;
  folder->ParentFolderGUID = AParent;
  return folder;
}

class QuotedFilterValuesTest : public TBusinessRuleStoreTest {
 protected:
  // The GUIDs of the folders whose AColumn equals AValue, read through the entry point
  // with the value in a typed condition.
  std::vector<std::string> FoldersWith(const std::string& AColumn, const std::string& AValue) {
    ZEN_ObjectList folders(true);
    const TWriteOutcome read = Read(ZEN_Folder::Descriptor(), TSqlCondition::Equal(AColumn, AValue), folders);
    EXPECT_TRUE(read.Success) << AValue << ": " << read.Message;
    std::vector<std::string> guids;
    for (const ZEN_Object* o : folders) guids.push_back(o->GUID);
    return guids;
  }
};

TEST_P(QuotedFilterValuesTest, FoldersNamedWithQuotesAndBackslashes) {
  if (!StoreReady()) return;
  // HRIDs take quotes but no backslash (a folder's HRID names a path); the description
  // takes both.
  struct TFolder {
    std::string HRID, Description;
  };
  const std::vector<TFolder> folders = {
      {"Bob's folder", "Bob's \\ folder"},
      {"a' OR 1=1 -- x", "a\\' OR 1=1 -- "},  // a name ends with no blank: "x" ends the comment
      {"x'); DELETE FROM ZEN_Folder; --", "ends in \\"},
      {"''", "\\'"},
  };
  std::vector<std::string> guids;
  for (const TFolder& f : folders) {
    auto folder = NewFolder(f.HRID, cRootFolderGUID);
    folder->Description = f.Description;
    const TWriteOutcome added = Add(ZEN_Folder::Descriptor(), std::move(folder));
    ASSERT_TRUE(added.Success) << f.HRID << ": " << added.Message;
    guids.push_back(added.GUID);
  }
  for (size_t i = 0; i < folders.size(); ++i) {
    // Found by its HRID and by its description, and only it.
    EXPECT_EQ(FoldersWith("HRID", folders[i].HRID), std::vector<std::string>{guids[i]}) << folders[i].HRID;
    EXPECT_EQ(FoldersWith("Description", folders[i].Description), std::vector<std::string>{guids[i]})
        << folders[i].Description;
    // The duplicate check among siblings binds the same way.
    const TWriteOutcome again = Add(ZEN_Folder::Descriptor(), NewFolder(folders[i].HRID, cRootFolderGUID));
    EXPECT_FALSE(again.Success) << folders[i].HRID;
    EXPECT_EQ(again.Message, "Duplicate folder HRID.") << folders[i].HRID;
  }
  // Under another parent the same HRID is allowed.
  const TWriteOutcome nested = Add(ZEN_Folder::Descriptor(), NewFolder(folders[0].HRID, guids[1]));
  EXPECT_TRUE(nested.Success) << nested.Message;
  EXPECT_EQ(FoldersWith("HRID", folders[0].HRID).size(), 2u);
  // Values close to the stored ones match nothing.
  for (const char* other : {"Bob's \\\\ folder", "Bob''s \\ folder", "Bob\\'s \\ folder", "ends in "})
    EXPECT_TRUE(FoldersWith("Description", other).empty()) << other;
}

TEST_P(QuotedFilterValuesTest, AClientLiteralEndsWhereTheEngineEndsIt) {
  if (!StoreReady()) return;
  ASSERT_TRUE(Add(ZEN_Folder::Descriptor(), NewFolder("a' OR 1=1 -- x", cRootFolderGUID)).Success);
  ASSERT_TRUE(Add(ZEN_Folder::Descriptor(), NewFolder("other", cRootFolderGUID)).Success);
  // With backslash escapes the text is one literal that names the first folder; where only a
  // doubled quote escapes, the literal ends after the backslash and the comment is refused.
  const bool backslashEscapes = GetParam() == TStoreEngine::MySQL;
  ZEN_ObjectList folders(true);
  const TWriteOutcome read = Read(ZEN_Folder::Descriptor(), "HRID = 'a\\' OR 1=1 -- x'", folders);
  EXPECT_EQ(read.Success, backslashEscapes) << read.Message;
  if (backslashEscapes) {
    ASSERT_EQ(folders.Count(), 1);
    EXPECT_EQ(folders[0]->HRID, "a' OR 1=1 -- x");
  } else {
    EXPECT_NE(read.Message.find("A comment in the filter"), std::string::npos) << read.Message;
    EXPECT_EQ(folders.Count(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, QuotedFilterValuesTest,
                         ::testing::Values(TStoreEngine::Firebird, TStoreEngine::MySQL), EngineTestName);

}  // namespace
}  // namespace quarn
