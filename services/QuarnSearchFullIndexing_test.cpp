// The full indexing's pages over a real store and the fake search service: revisions are read
// in item order a few at a time, an item whose revisions run past a page is read whole with
// the next one, an item with more revisions than a page holds is read at once, and every
// revision's document is the one the index builds for that revision alone (parameters, folder
// path, newest-revision flag).
#include "services/QuarnSearch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "data/API_Objects.h"
#include "domain/zen_AccessControl.h"
#include "domain/zen_Requests.h"
#include "server/SystemInternet.h"
#include "tests/support/DomainRequestTests.h"
#include "tests/support/SearchPeer.h"

namespace quarn {
namespace {

using namespace test_support;
using namespace std::chrono_literals;

std::string Guid(int APrefix, int AIndex) {
  char text[40];
  std::snprintf(text, sizeof text, "%08X-0000-4000-8000-%012X", APrefix, AIndex);
  return text;
}

class QuarnSearchFullIndexingTest : public TDefaultHandlersStoreTest {
 protected:
  static void SetUpTestSuite() {
    InstallCurlHttpPost();
    FPeer = new TSearchPeer();
    if (!FPeer->Start(FStartError)) FStartError = "the search peer did not start: " + FStartError;
  }
  static void TearDownTestSuite() {
    delete FPeer;
    FPeer = nullptr;
  }

  void SetUp() override {
    TDefaultHandlersStoreTest::SetUp();
    if (!StoreReady()) return;
    QUARN_REQUIRE_REAL_PART(FPeer && FPeer->Running()) << FStartError;
    ASSERT_TRUE(FPeer->ResetCalls());
    SetServicePath(FPeer->ServiceURL());
    Request = std::make_unique<TActionRequest>();
    Request->SetAccessControl(std::make_unique<TAccessControl_None>(true));
  }
  void TearDown() override {
    Request.reset();
    ClearSearchServicePath();
    TDefaultHandlersStoreTest::TearDown();
  }

  void Write(ZEN_ObjectList& AObjects) {
    ZEN_EditResultList result;
    Request->Connection().AddObjects(AObjects, true, result);
    ASSERT_TRUE(result.Success) << result.GetFirstErrorMessage();
  }

  std::map<std::string, std::map<std::string, std::string>> Documents(const std::string& AIndex) const {
    std::map<std::string, std::map<std::string, std::string>> docs;
    std::string error;
    std::unique_ptr<TJSONValue> list = FPeer->Get("/documents?index=" + AIndex, error);
    if (!list || list->Kind() != TJSONKind::jsList) return docs;
    for (const auto& item : list->AsList().Items()) {
      std::map<std::string, std::string> fields;
      for (const auto& [name, value] : item->AsObject().Members())
        if (value->Kind() == TJSONKind::jsString) fields[name] = static_cast<const TJSONString*>(value.get())->Value;
      docs[fields[std::string(cQuarnSearchKeyField)]] = fields;
    }
    return docs;
  }

  static inline TSearchPeer* FPeer = nullptr;
  static inline std::string FStartError;
  std::unique_ptr<TActionRequest> Request;
};

TEST_P(QuarnSearchFullIndexingTest, PagesInItemOrderGiveEveryRevisionItsOwnDocument) {
  if (!StoreReady()) return;
  // Items by GUID order and their revisions: with pages of 4 the second item runs past the
  // first page, the third has more revisions than a page, the last ends the read on a short
  // page. The newest revision of an item is not always its last one written.
  const std::vector<int> revisionCounts = {1, 3, 6, 2};
  ZEN_ObjectList folders(true), items(true), revisions(true), parameters(true);
  auto folder = std::make_unique<ZEN_Folder>();
  folder->GUID = Guid(0x71, 0);
  folder->HRID = "Pages";
  folders.Add(folder.release());
  Write(folders);
  std::map<std::string, std::string> newest;  // item GUID -> its newest revision
  int n = 0;
  for (size_t i = 0; i < revisionCounts.size(); ++i) {
    auto item = std::make_unique<ZEN_Item>();
    item->GUID = Guid(0x72, static_cast<int>(i));
    item->HRID = "P" + std::to_string(i);
    item->FolderGUID = Guid(0x71, 0);
    items.Add(item.release());
    for (int r = 0; r < revisionCounts[i]; ++r, ++n) {
      auto revision = std::make_unique<ZEN_ItemRevision>();
      // Revision GUIDs in the reverse of item order, so that neither order gives the other.
      revision->GUID = Guid(0x73, 100 - n);
      revision->HRID = "P" + std::to_string(i) + "-" + std::to_string(r + 1);
      revision->ItemGUID = Guid(0x72, static_cast<int>(i));
      revision->RevisionId = std::to_string(r + 1);
      revision->Description = "Revision " + std::to_string(n);
      // The middle revision of an item is its newest.
      const int middle = revisionCounts[i] / 2;
      revision->CreatedAt = 46000 + (r == middle ? 50.0 : r / 10.0);
      if (r == middle) newest[revision->ItemGUID] = revision->GUID;
      for (int p = 0; p < 2; ++p) {
        auto parameter = std::make_unique<ZEN_ItemRevisionParameter>();
        parameter->GUID = Guid(0x74, n * 2 + p);
        parameter->HRID = "Size " + std::to_string(p);
        parameter->ItemRevisionGUID = revision->GUID;
        parameter->ParameterValue = "V" + std::to_string(n) + "." + std::to_string(p);
        parameters.Add(parameter.release());
      }
      revisions.Add(revision.release());
    }
  }
  Write(items);
  Write(revisions);
  Write(parameters);

  TQuarnSearchSettings settings;
  settings.ReadPageSize = 4;
  TQuarnSearch index("Pages", "Quarn", settings);
  index.Start();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!index.IndexReady() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(index.IndexReady());
  index.Stop();

  const auto docs = Documents("Pages");
  const std::string id = NoFacetField("Id");
  const std::string latest = FacetField("LatestRevision");
  EXPECT_EQ(docs.size(), 1u + revisionCounts.size() + static_cast<size_t>(n));
  int latestCount = 0;
  for (ZEN_Object* o : revisions) {
    auto* revision = dynamic_cast<ZEN_ItemRevision*>(o);
    ASSERT_NE(revision, nullptr);
    const std::string key = "R_" + revision->GUID;
    auto it = docs.find(key);
    ASSERT_NE(it, docs.end()) << key;
    const bool isNewest = newest[revision->ItemGUID] == revision->GUID;
    latestCount += isNewest;
    EXPECT_EQ(it->second.at(latest), isNewest ? "1" : "0") << revision->HRID;
    EXPECT_EQ(it->second.at(NoFacetField("FolderFullPath")), "Pages\\") << revision->HRID;
    // The document the index builds for this revision alone, field by field.
    std::unique_ptr<TIndexedDocument> alone = index.BuildDocumentForKey(key);
    ASSERT_NE(alone, nullptr) << key;
    std::map<std::string, std::string> expected;
    for (const auto& f : alone->Fields) expected[f->Name] = f->Value;
    EXPECT_EQ(it->second, expected) << revision->HRID;
    EXPECT_EQ(expected.count(std::string(EncodeParamName("Size 1")) + std::string(c_facet_suffix)), 1u);
  }
  EXPECT_EQ(latestCount, static_cast<int>(revisionCounts.size()));
}

// A page the store refuses fails the indexing, for plain classes and for revisions alike:
// ending there would leave the index marked complete with documents missing.
TEST_P(QuarnSearchFullIndexingTest, APageThatCannotBeReadFailsTheIndexing) {
  if (!StoreReady()) return;
  TQuarnSearch index("Unreadable", "Quarn", {});
  for (TZEN_Class objectClass : {ZEN_Folder::Descriptor(), ZEN_ItemRevision::Descriptor()}) {
    TIndexedDocuments documents("Unreadable");
    try {
      index.IndexObjects(objectClass, documents, "NoSuchColumn = 1");
      ADD_FAILURE() << objectClass->ClassName() << ": no error";
    } catch (const Exception& e) {
      EXPECT_NE(e.Message().find(std::string("Failed to load ") + objectClass->ClassName() + " objects"),
                std::string::npos)
          << e.Message();
    }
    EXPECT_EQ(documents.Count(), 0) << objectClass->ClassName();
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, QuarnSearchFullIndexingTest,
                         ::testing::Values(TStoreEngine::Firebird, TStoreEngine::MySQL), EngineTestName);

}  // namespace
}  // namespace quarn
