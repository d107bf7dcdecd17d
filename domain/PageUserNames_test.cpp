// The users' names of a page of objects, on stores of both engines: each row gets the names
// of its creator and of its last editor as the access-control provider gives them, a row
// without one gets none, and the provider is asked once per page for the users the page
// names, each once.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "data/API_Objects.h"
#include "domain/API_RequestHandlers.h"
#include "tests/support/DomainRequestTests.h"

namespace quarn {
namespace {

using namespace test_support;

::testing::Environment* const gMariaDB = RegisterMariaDBTestEnvironment();

// A caller that administers every organisation and names the users it knows.
class TNamingCaller : public TTestAccessControl {
 public:
  std::map<std::string, std::string> Names;
  std::vector<std::vector<std::string>> Asked;

  void GetFullNamesForUsers(const TStringList& AUserGUIDs, TStringList& AFullNames) override {
    std::vector<std::string> asked;
    for (int i = 0; i < AUserGUIDs.Count(); ++i) {
      asked.push_back(AUserGUIDs[i]);
      if (auto at = Names.find(AUserGUIDs[i]); at != Names.end()) AFullNames.Add(at->first + "=" + at->second);
    }
    Asked.push_back(std::move(asked));
  }
};

class PageUserNamesTest : public TDefaultHandlersStoreTest {};

TEST_P(PageUserNamesTest, EachRowGetsItsUsersNamesAskedOncePerUser) {
  if (!StoreReady()) return;
  const std::string ann = "5EED0000-0000-4000-8000-0000000A0001";
  const std::string bob = "5EED0000-0000-4000-8000-0000000A0002";
  const std::string cyd = "5EED0000-0000-4000-8000-0000000A0003";
  const std::string unknown = "5EED0000-0000-4000-8000-0000000A0004";
  struct TRow {
    std::string Creator, Editor, CreatorName, EditorName;
  };
  const std::vector<TRow> rows = {
      {ann, ann, "Ann Archer", "Ann Archer"}, {ann, bob, "Ann Archer", "Bob Baker"},
      {bob, "", "Bob Baker", ""},             {cyd, ann, "Cyd Cole", "Ann Archer"},
      {unknown, cyd, "", "Cyd Cole"},         {ann, unknown, "Ann Archer", ""},
  };
  ZEN_ObjectList folders(true);
  std::map<std::string, const TRow*> byGUID;
  for (size_t i = 0; i < rows.size(); ++i) {
    auto folder = std::make_unique<ZEN_Folder>();
    folder->GUID = GenerateObjectGUID();
    folder->HRID = "Names-" + std::to_string(i);
    folder->CreatedByGUID = rows[i].Creator;
    folder->LastModifiedByGUID = rows[i].Editor;
    byGUID[folder->GUID] = &rows[i];
    folders.Add(folder.release());
  }
  WriteStoredObjects(folders);

  TActionRequest request;
  auto owned = std::make_unique<TNamingCaller>();
  TNamingCaller& caller = *owned;
  caller.Admin = true;
  caller.Names = {{ann, "Ann Archer"}, {bob, "Bob Baker"}, {cyd, "Cyd Cole"}};
  request.SetAccessControl(std::move(owned));
  ZEN_ObjectList page(true);
  ZEN_GetResult result;
  GetImplementation(ZEN_Folder::Descriptor(), request, "0", "HRID LIKE 'Names-%'", page, result, 100);
  ASSERT_TRUE(result.Success) << result.Message;
  ASSERT_EQ(page.Count(), static_cast<int>(rows.size()));
  for (const ZEN_Object* o : page) {
    const TRow& row = *byGUID.at(o->GUID);
    EXPECT_EQ(o->CreatedByName, row.CreatorName) << o->HRID;
    EXPECT_EQ(o->LastModifiedByName, row.EditorName) << o->HRID;
  }
  ASSERT_EQ(caller.Asked.size(), 1u);
  std::vector<std::string> asked = caller.Asked[0];
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{ann, bob, cyd, unknown}));
}

INSTANTIATE_TEST_SUITE_P(Engines, PageUserNamesTest, ::testing::Values(TStoreEngine::Firebird, TStoreEngine::MySQL),
                         EngineTestName);

}  // namespace
}  // namespace quarn
