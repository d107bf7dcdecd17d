// The product's index over a real store and the fake search service: changes (deletions
// through the handlers too) queued on the outermost commit and dropped on rollback, the
// service down at start and for two minutes while changes come, pending changes kept across a
// shut-down, an unfinished full indexing redone, a quick shut-down in the middle of an
// indexing of 20,000 revisions while the service holds a call, the parameter metadata
// synchronised over every stored page, and the full indexing's pages: revisions read in item
// order a few at a time (an item running past a page read whole with the next one, an item
// longer than a page read at once), each revision's document the one the index builds for it
// alone, and a page the store refuses failing the indexing; a restricted caller's search over
// many hits reading the child lists of its page only.
#include "services/QuarnSearch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/QuarnSearchOperations.h"
#include "data/API_Objects.h"
#include "domain/API_RequestHandlers.h"
#include "domain/API_RequestHandlersExt.h"
#include "domain/zen_AccessControl.h"
#include "domain/zen_Requests.h"
#include "server/SystemInternet.h"
#include "tests/support/DomainRequestTests.h"
#include "tests/support/SearchPeer.h"
#include "tests/support/StatementMonitor.h"

namespace quarn {
namespace {

using namespace test_support;
using namespace std::chrono_literals;

bool WaitFor(const std::function<bool()>& ACheck, int ASeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(ASeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ACheck()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return ACheck();
}

std::string Guid(int APrefix, int AIndex) {
  char text[40];
  std::snprintf(text, sizeof text, "%08X-0000-4000-8000-%012X", APrefix, AIndex);
  return text;
}

class QuarnSearchIndexTest : public TSearchPeerSuite<TDefaultHandlersStoreTest> {
 protected:
  void SetUp() override {
    TSearchPeerSuite::SetUp();
    if (!StoreReady()) return;
    RegisterExtRequestHandlers();
    SetServicePath(Peer().ServiceURL());
    Request = std::make_unique<TActionRequest>();
    Request->SetAccessControl(std::make_unique<TAccessControl_None>(true));
    Data = Fixture->WorkFolder + "/search";
  }
  void TearDown() override {
    Request.reset();
    ClearSearchServicePath();
    TDefaultHandlersStoreTest::TearDown();
  }

  TQuarnSearchSettings Fast() const {
    TQuarnSearchSettings s;
    s.DataFolder = Data;
    s.FirstPause = 100ms;
    s.LongestPause = 400ms;
    return s;
  }

  // Stores the folders (GUIDs Guid(APrefix, i)) directly.
  void StoreFolders(int APrefix, int ACount, const std::string& AParent = {}) {
    ZEN_ObjectList folders(true);
    for (int i = 0; i < ACount; ++i) {
      auto f = std::make_unique<ZEN_Folder>();
      f->GUID = Guid(APrefix, i);
      f->HRID = "F" + std::to_string(APrefix) + "-" + std::to_string(i);
      f->ParentFolderGUID = AParent;
      folders.Add(f.release());
    }
    Write(folders);
  }

  void Write(ZEN_ObjectList& AObjects) {
    ZEN_EditResultList result;
    Request->Connection().AddObjects(AObjects, true, result);
    ASSERT_TRUE(result.Success) << result.GetFirstErrorMessage();
  }

  std::unique_ptr<ZEN_Folder> Folder(const std::string& AGUID) {
    ZEN_Result read;
    std::unique_ptr<ZEN_Object> o =
        GetSingleObject(*Request, ZEN_Folder::Descriptor(), TSqlCondition::Equal("GUID", AGUID), read);
    return std::unique_ptr<ZEN_Folder>(dynamic_cast<ZEN_Folder*>(o.release()));
  }

  std::map<std::string, std::map<std::string, std::string>> Documents(const std::string& AIndex) const {
    std::map<std::string, std::map<std::string, std::string>> docs;
    std::string error;
    std::unique_ptr<TJSONValue> list = Peer().Get("/documents?index=" + AIndex, error);
    if (!list || list->Kind() != TJSONKind::jsList) return docs;
    for (const auto& item : list->AsList().Items()) {
      std::map<std::string, std::string> fields;
      for (const auto& [name, value] : item->AsObject().Members())
        if (value->Kind() == TJSONKind::jsString) fields[name] = static_cast<const TJSONString*>(value.get())->Value;
      docs[fields[std::string(cQuarnSearchKeyField)]] = fields;
    }
    return docs;
  }

  // The calls of AOperation the peer recorded; none when the peer does not answer.
  int CallsOf(const std::string& AOperation) const {
    std::string error;
    int n = 0;
    for (const TSearchCall& c : Peer().SearchCalls(error)) n += c.Operation == AOperation;
    return n;
  }

  bool Post(const std::string& APath, const std::string& ABody) const {
    std::string error;
    const bool ok = Peer().Post(APath, ABody, error);
    EXPECT_EQ(error, "");
    return ok;
  }

  std::unique_ptr<TActionRequest> Request;
  std::string Data;
};

TEST_P(QuarnSearchIndexTest, ChangesAreQueuedOnTheOutermostCommitAndDroppedOnRollback) {
  if (!StoreReady()) return;
  StoreFolders(0x51, 3);
  TQuarnSearch index("Tx", "Quarn", Fast());  // not started: what is queued stays pending
  std::unique_ptr<ZEN_Folder> a = Folder(Guid(0x51, 0)), b = Folder(Guid(0x51, 1)), c = Folder(Guid(0x51, 2));
  ASSERT_TRUE(a && b && c);
  TDataConnection_Abstract& connection = Request->Connection();

  connection.StartTransaction();
  connection.StartTransaction();
  index.AddObject(*Request, *a);
  connection.CommitTransaction();
  EXPECT_EQ(index.Queue().PendingCount(), 0u) << "queued before the outermost commit";
  connection.CommitTransaction();
  EXPECT_EQ(index.Queue().PendingCount(), 1u);

  connection.StartTransaction();
  index.UpdateObject(*Request, *b);
  connection.RollbackTransaction();
  EXPECT_EQ(index.Queue().PendingCount(), 1u) << "a rolled-back change was queued";

  index.AddObject(*Request, *c);  // outside a transaction: at once
  EXPECT_EQ(index.Queue().PendingCount(), 2u);
}

TEST_P(QuarnSearchIndexTest, ADeleteLeavesTheIndexOnlyWhenItIsCommitted) {
  if (!StoreReady()) return;
  StoreFolders(0x5A, 2);
  const std::string kept = Guid(0x5A, 0), gone = Guid(0x5A, 1);
  auto index = std::make_shared<TQuarnSearch>("Deletes", "Quarn", Fast());
  index->Start();
  ASSERT_TRUE(WaitFor([&] { return index->IndexReady(); }, 20));
  ASSERT_EQ(Documents("Deletes").count("F_" + kept), 1u);
  SearchIndexHook = WhileKept(index);
  struct TUninstall {
    std::shared_ptr<TQuarnSearch> Index;
    ~TUninstall() {
      SearchIndexHook = nullptr;
      Index->Stop();
    }
  } uninstall{index};
  TDataConnection_Abstract& connection = Request->Connection();

  // Through the folders' handler inside an outer transaction that is rolled back: the
  // folder stays stored and nothing is queued for the service.
  connection.StartTransaction();
  StringList first;
  first.Add(kept);
  ZEN_EditResultList deleted;
  DeleteImplementation(ZEN_Folder::Descriptor(), *Request, first, deleted);
  EXPECT_TRUE(deleted.Success) << deleted.GetFirstErrorMessage();
  EXPECT_EQ(index->Queue().PendingCount(), 0u) << "queued before the commit";
  connection.RollbackTransaction();
  EXPECT_TRUE(Folder(kept));
  EXPECT_EQ(index->Queue().PendingCount(), 0u) << "a rolled-back delete was queued";

  // The same committed: queued on the commit, then gone from the index. The queue sends in
  // order, so the first folder's document would be gone by now had its delete been queued.
  connection.StartTransaction();
  StringList second;
  second.Add(gone);
  ZEN_EditResultList committed;
  DeleteImplementation(ZEN_Folder::Descriptor(), *Request, second, committed);
  EXPECT_TRUE(committed.Success) << committed.GetFirstErrorMessage();
  EXPECT_EQ(Documents("Deletes").count("F_" + gone), 1u) << "removed before the commit";
  connection.CommitTransaction();
  EXPECT_FALSE(Folder(gone));
  ASSERT_TRUE(WaitFor([&] { return Documents("Deletes").count("F_" + gone) == 0; }, 20));
  EXPECT_EQ(Documents("Deletes").count("F_" + kept), 1u);
  EXPECT_TRUE(index->Queue().DroppedKeys().empty());
}

TEST_P(QuarnSearchIndexTest, TheIndexIsBuiltWhenTheServiceReturns) {
  if (!StoreReady()) return;
  StoreFolders(0x52, 1);
  StoreFolders(0x53, 100, Guid(0x52, 0));
  ASSERT_TRUE(Post("/down", "{}"));
  TQuarnSearch index("Down", "Quarn", Fast());
  index.Start();
  std::this_thread::sleep_for(600ms);
  EXPECT_FALSE(index.IndexReady());
  ASSERT_TRUE(Post("/up", "{}"));
  ASSERT_TRUE(WaitFor([&] { return index.IndexReady(); }, 20));
  EXPECT_EQ(CallsOf("AddIndex"), 1);
  EXPECT_EQ(Documents("Down").size(), 101u);
  EXPECT_EQ(Documents("Down")["F_" + Guid(0x53, 7)][NoFacetField("FolderFullPath")], "F82-0\\F83-7\\");
}

// An outage of twelve times the longest pause between tries (the defaults: a minute, then
// up to ten; here a tenth of a second, then up to one, so that the outage is 12 s).
TEST_P(QuarnSearchIndexTest, HundredChangesMadeWhileTheServiceIsDownForTwelveLongestPausesAllArriveAfter) {
  if (!StoreReady()) return;
  StoreFolders(0x5A, 100);
  TQuarnSearchSettings settings = Fast();
  settings.FirstPause = 100ms;
  settings.LongestPause = 1s;
  TQuarnSearch index("Outage", "Quarn", settings);
  index.Start();
  ASSERT_TRUE(WaitFor([&] { return index.IndexReady(); }, 20));
  ASSERT_EQ(Documents("Outage").size(), 100u);

  ASSERT_TRUE(Post("/down", "{\"seconds\":12}"));
  const auto outage = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    std::unique_ptr<ZEN_Folder> f = Folder(Guid(0x5A, i));
    ASSERT_TRUE(f);
    f->Description = "changed " + std::to_string(i);
    index.UpdateObject(*Request, *f);
  }
  auto allArrived = [&] {
    auto docs = Documents("Outage");
    for (int i = 0; i < 100; ++i)
      if (docs["F_" + Guid(0x5A, i)][NoFacetField("Description")] != "changed " + std::to_string(i)) return false;
    return true;
  };
  // Retried with growing pauses the whole time, never given up: once the service answers
  // again, within the longest pause, every change is there.
  ASSERT_TRUE(WaitFor(allArrived, 12 + 60)) << index.Queue().PendingCount() << " still pending";
  EXPECT_GE(std::chrono::steady_clock::now() - outage, 11500ms) << "the service was not down";
  EXPECT_TRUE(index.Queue().DroppedKeys().empty());
  EXPECT_EQ(index.Queue().PendingCount(), 0u);
  index.Stop();
}

TEST_P(QuarnSearchIndexTest, PendingChangesOutliveAShutDownAndAnUnfinishedIndexingIsRedone) {
  if (!StoreReady()) return;
  StoreFolders(0x54, 2);
  {
    TQuarnSearch index("Keep", "Quarn", Fast());
    index.Start();
    ASSERT_TRUE(WaitFor([&] { return index.IndexReady(); }, 20));
    ASSERT_TRUE(Post("/down", "{}"));
    std::unique_ptr<ZEN_Folder> f = Folder(Guid(0x54, 1));
    f->Description = "kept";
    index.UpdateObject(*Request, *f);
    std::this_thread::sleep_for(300ms);
    index.Stop();
  }
  EXPECT_TRUE(std::filesystem::exists(Data + "/SearchIndex.Keep.pending"));
  ASSERT_TRUE(Post("/up", "{}"));
  // The store changed meanwhile; the key is queued again and its document built anew.
  {
    ZEN_ObjectList list(true);
    std::unique_ptr<ZEN_Folder> f = Folder(Guid(0x54, 1));
    f->Description = "kept and changed";
    list.Add(f.release());
    ZEN_EditResultList result;
    Request->Connection().UpdateObjects(list, true, result);
    ASSERT_TRUE(result.Success) << result.GetFirstErrorMessage();
  }
  {
    TQuarnSearch index("Keep", "Quarn", Fast());
    index.Start();
    ASSERT_TRUE(WaitFor(
        [&] { return Documents("Keep")["F_" + Guid(0x54, 1)][NoFacetField("Description")] == "kept and changed"; },
        20));
    EXPECT_EQ(CallsOf("AddIndex"), 1) << "a finished index was built again";
  }

  // A crash in the middle of an indexing leaves no completion marker: the next start
  // deletes the index and builds it again.
  std::filesystem::remove(Data + "/SearchIndex.Keep.complete");
  TQuarnSearch index("Keep", "Quarn", Fast());
  index.Start();
  ASSERT_TRUE(WaitFor([&] { return index.IndexReady(); }, 20));
  EXPECT_EQ(CallsOf("DeleteIndex"), 1);
  EXPECT_EQ(CallsOf("AddIndex"), 2);
  EXPECT_EQ(Documents("Keep").size(), 2u);
}

TEST_P(QuarnSearchIndexTest, MoreChangesThanTheCapBuildTheIndexAgain) {
  if (!StoreReady()) return;
  StoreFolders(0x58, 10);
  TQuarnSearchSettings settings = Fast();
  settings.QueueCap = 5;
  auto index = std::make_shared<TQuarnSearch>("Cap", "Quarn", settings);
  index->Start();
  ASSERT_TRUE(WaitFor([&] { return index->IndexReady(); }, 20));
  ASSERT_TRUE(Post("/down", "{}"));
  for (int i = 0; i < 10; ++i) {
    std::unique_ptr<ZEN_Folder> f = Folder(Guid(0x58, i));
    ASSERT_TRUE(f);
    f->Description = "changed";
    ZEN_ObjectList list(true);
    list.Add(f.release());
    ZEN_EditResultList written;
    Request->Connection().UpdateObjects(list, true, written);
    ASSERT_TRUE(written.Success) << written.GetFirstErrorMessage();
    index->UpdateObject(*Request, *list[0]);
  }
  EXPECT_FALSE(index->IndexReady()) << "no rebuild after the cap";
  ASSERT_TRUE(Post("/up", "{}"));
  ASSERT_TRUE(WaitFor([&] { return index->IndexReady(); }, 30));
  EXPECT_EQ(CallsOf("DeleteIndex"), 1);
  EXPECT_EQ(CallsOf("AddIndex"), 2);
  // The updates the sender had on their way when the cap was reached may still come after the
  // new index is ready, each a removal and an addition of its document as the store has it:
  // while one is between the two, the index lacks that document. The index holds every
  // folder as changed once they are through.
  std::string last;
  const auto allChanged = [&] {
    auto docs = Documents("Cap");
    last = std::to_string(docs.size()) + " documents";
    if (docs.size() != 10u) return false;
    for (int i = 0; i < 10; ++i)
      if (docs["F_" + Guid(0x58, i)][NoFacetField("Description")] != "changed") {
        last += ", F_" + Guid(0x58, i) + " not changed";
        return false;
      }
    return true;
  };
  EXPECT_TRUE(WaitFor(allChanged, 30)) << "the index never held the 10 folders as changed: " << last;
  index->Stop();
}

TEST_P(QuarnSearchIndexTest, AShutDownInTheMiddleOfAnIndexingReturnsAtOnce) {
  if (!StoreReady()) return;
  // 4,000 revisions of 40 items in one folder, read a page of 500 at a time.
  StoreFolders(0x55, 1);
  {
    ZEN_ObjectList items(true);
    for (int i = 0; i < 40; ++i) {
      auto item = std::make_unique<ZEN_Item>();
      item->GUID = Guid(0x56, i);
      item->HRID = "I" + std::to_string(i);
      item->FolderGUID = Guid(0x55, 0);
      items.Add(item.release());
    }
    ZEN_EditResultList written;
    Request->Connection().AddObjects(items, true, written);
    ASSERT_TRUE(written.Success) << written.GetFirstErrorMessage();
  }
  for (int i = 0; i < 40; ++i) {
    ZEN_ObjectList revisions(true);
    for (int r = 0; r < 100; ++r) {
      auto revision = std::make_unique<ZEN_ItemRevision>();
      revision->GUID = Guid(0x59, i * 100 + r);
      revision->HRID = "I" + std::to_string(i) + "-" + std::to_string(r + 1);
      revision->ItemGUID = Guid(0x56, i);
      revision->RevisionId = std::to_string(r + 1);
      revisions.Add(revision.release());
    }
    ZEN_EditResultList written;
    Request->Connection().AddObjects(revisions, true, written);
    ASSERT_TRUE(written.Success) << written.GetFirstErrorMessage();
  }
  ASSERT_TRUE(Post("/discard", "{\"on\":true}"));
  // The service keeps the first pack waiting: the stop comes while the call is on the wire.
  std::string error;
  ASSERT_TRUE(Peer().Script("AddDocuments", "hold", 1, "", error)) << error;
  TQuarnSearchSettings settings = Fast();
  settings.ReadPageSize = 500;
  TQuarnSearch index("Stop", "Quarn", settings);
  index.Start();
  ASSERT_TRUE(WaitFor([&] { return CallsOf("AddDocuments") > 0; }, 120));
  std::this_thread::sleep_for(300ms);
  const auto before = std::chrono::steady_clock::now();
  index.Stop();
  const auto took = std::chrono::steady_clock::now() - before;
  // The peer holds the call for 120 s: a stop that waited for its answer would take that long,
  // however fast the machine; one that cancels it returns long before, however busy.
  EXPECT_LT(took, 60s);
  EXPECT_EQ(CallsOf("AddDocuments"), 1) << "the indexing went on after the stop";
  EXPECT_FALSE(index.IndexReady());
  EXPECT_FALSE(std::filesystem::exists(Data + "/SearchIndex.Stop.complete"));
  EXPECT_TRUE(Peer().Post("/release", "{\"operation\":\"AddDocuments\"}", error)) << error;
}

TEST_P(QuarnSearchIndexTest, MetadataSentBackIsUpdatedAndWhatIsLeftOutIsDeleted) {
  if (!StoreReady()) return;
  constexpr int cRows = 600;
  {
    ZEN_ObjectList rows(true);
    for (int i = 0; i < cRows; ++i) {
      auto m = std::make_unique<ZEN_ParameterMetadata>();
      m->GUID = Guid(0x56, i);
      m->HRID = "P" + std::to_string(i);
      m->ParameterHRID = "Param " + std::to_string(i);
      rows.Add(m.release());
    }
    ZEN_EditResultList result;
    Request->Connection().AddObjects(rows, true, result);
    ASSERT_TRUE(result.Success) << result.GetFirstErrorMessage();
  }
  ZEN_ParameterMetadataList sent(true);
  for (int i = 0; i < cRows; ++i) {
    auto m = new ZEN_ParameterMetadata();
    m->GUID = Guid(0x56, i);
    m->HRID = "P" + std::to_string(i);
    m->ParameterHRID = "Param " + std::to_string(i);
    m->ParameterFlags = i == 599 ? "F" : "";
    sent.Add(m);
  }
  ZEN_EditResultList result;
  API_UpdateParametersMetadata(*Request, sent, result);
  EXPECT_TRUE(result.Success) << result.Message;
  ASSERT_EQ(result.Results.size(), cRows);
  for (ZEN_EditResult* r : result.Results) EXPECT_TRUE(r->Success) << r->Message;
  ZEN_GetResult read;
  EXPECT_EQ(RetrieveCount(*Request, "", ZEN_ParameterMetadata::Descriptor(), read), cRows) << "rows were added";
  std::unique_ptr<ZEN_Object> last = GetSingleObject(*Request, ZEN_ParameterMetadata::Descriptor(),
                                                     "GUID = '" + Guid(0x56, 599) + "'", read);
  ASSERT_TRUE(last);
  EXPECT_EQ(static_cast<ZEN_ParameterMetadata&>(*last).ParameterFlags, "F");

  // One left out: it is deleted, the others updated.
  std::unique_ptr<ZEN_ParameterMetadata> leftOut(sent[0]);
  sent.Delete(0);
  ZEN_EditResultList second;
  API_UpdateParametersMetadata(*Request, sent, second);
  EXPECT_TRUE(second.Success) << second.Message;
  ASSERT_EQ(second.Results.size(), cRows);
  EXPECT_EQ(second.Results[cRows - 1]->GUID, Guid(0x56, 0));
  EXPECT_EQ(RetrieveCount(*Request, "", ZEN_ParameterMetadata::Descriptor(), read), cRows - 1);
}

// A row that cannot be written fails in its own result; the call itself keeps the success
// its check gave it, and the other rows are written.
TEST_P(QuarnSearchIndexTest, AFailedMetadataRowFailsOnlyInItsOwnResult) {
  if (!StoreReady()) return;
  ZEN_ParameterMetadataList sent(true);
  for (const int i : {0, 1, 1}) {  // the second new row with GUID 1 cannot be added again
    auto m = new ZEN_ParameterMetadata();
    m->GUID = Guid(0x58, i);
    m->HRID = "M" + std::to_string(i);
    m->ParameterHRID = "Meta " + std::to_string(i);
    sent.Add(m);
  }
  ZEN_EditResultList result;
  API_UpdateParametersMetadata(*Request, sent, result);
  EXPECT_TRUE(result.Success) << result.Message;
  ASSERT_EQ(result.Results.size(), 3);
  EXPECT_TRUE(result.Results[0]->Success) << result.Results[0]->Message;
  EXPECT_TRUE(result.Results[1]->Success) << result.Results[1]->Message;
  EXPECT_FALSE(result.Results[2]->Success);
  EXPECT_FALSE(result.Results[2]->Message.empty());
  ZEN_GetResult read;
  EXPECT_EQ(RetrieveCount(*Request, "", ZEN_ParameterMetadata::Descriptor(), read), 2);
}

TEST_P(QuarnSearchIndexTest, MaxOccurrencesAdmitsThatManyObjectsAndKeepsTheFacets) {
  if (!StoreReady()) return;
  StoreFolders(0x57, 10);
  InitQuarnSearch(Peer().ServiceURL(), "Max", Fast());
  struct TFinalize {
    ~TFinalize() { FinalizeQuarnSearch(); }
  } finalize;
  ASSERT_TRUE(WaitFor([] { return IsSearchReady(); }, 20));
  const std::pair<int32_t, int> cases[] = {{5, 5}, {10, 10}, {0, 0}, {1, 1}};
  for (const auto& [maxOccurrences, objects] : cases) {
    ZEN_SearchScope scope;
    scope.Items = false;
    scope.ItemRevisions = false;
    scope.GroupAware = true;
    scope.MaxOccurrences = maxOccurrences;
    ZEN_SearchResult result;
    API_QuarnSearch(*Request, "F87", scope, result);
    EXPECT_TRUE(result.Success) << result.Message;
    EXPECT_EQ(result.TotalHits, 10);
    int folders = 0, facets = 0;
    for (ZEN_SearchItem* item : result.SearchItems) {
      folders += item->ObjectClass == "Folder";
      facets += item->ObjectClass == "Facet";
    }
    EXPECT_EQ(folders, objects) << "MaxOccurrences " << maxOccurrences;
    EXPECT_GE(facets, 1) << "MaxOccurrences " << maxOccurrences;
  }
  // A scope of no kind, and no index at all.
  ZEN_SearchScope none;
  none.Folders = none.Items = none.ItemRevisions = false;
  ZEN_SearchResult refused;
  API_QuarnSearch(*Request, "F87", none, refused);
  EXPECT_EQ(refused.Message, "Invalid search scope");
  FinalizeQuarnSearch();
  ZEN_SearchScope scope;
  ZEN_SearchResult uninitialized;
  API_QuarnSearch(*Request, "F87", scope, uninitialized);
  EXPECT_EQ(uninitialized.Message, "Search engine is uninitialized");
}

TEST_P(QuarnSearchIndexTest, PagesInItemOrderGiveEveryRevisionItsOwnDocument) {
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
TEST_P(QuarnSearchIndexTest, APageThatCannotBeReadFailsTheIndexing) {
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

// A caller who may not read everything: his search reads on through every block of the
// service's hits and judges each hit with his rights; only the objects of his page are read
// in full. With 1,100 items of his own (two blocks of hits) and a page of ten, the items'
// revisions (which the scope of items asks for) are read for the page's items alone, in one
// statement, while the total counts every item.
TEST_P(QuarnSearchIndexTest, ARestrictedSearchReadsTheChildListsOfItsPageOnly) {
  if (!StoreReady()) return;
  if (GetParam() == TStoreEngine::MySQL) GTEST_SKIP() << "the statements are counted by the Firebird connector";
  constexpr int cItems = 1100;
  const std::string owner = TTestAccessControl().User;
  ZEN_ObjectList folders(true), items(true);
  auto folder = std::make_unique<ZEN_Folder>();
  folder->GUID = Guid(0x81, 0);
  folder->HRID = "Judged";
  folder->CreatedByGUID = owner;
  folders.Add(folder.release());
  Write(folders);
  for (int i = 0; i < cItems; ++i) {
    auto item = std::make_unique<ZEN_Item>();
    item->GUID = Guid(0x82, i);
    item->HRID = "J" + std::to_string(i);
    item->Description = "judged";
    item->FolderGUID = Guid(0x81, 0);
    item->CreatedByGUID = owner;
    items.Add(item.release());
  }
  Write(items);
  InitQuarnSearch(Peer().ServiceURL(), "Judged", Fast());
  struct TFinalize {
    ~TFinalize() { FinalizeQuarnSearch(); }
  } finalize;
  ASSERT_TRUE(WaitFor([] { return IsSearchReady(); }, 60));
  ASSERT_GE(Documents("Judged").size(), static_cast<size_t>(cItems));

  UseTestCaller(*Request);
  ZEN_SearchScope scope;
  scope.Folders = false;
  scope.Items = true;
  scope.ItemRevisions = false;
  scope.GroupAware = false;
  scope.MaxOccurrences = 10;
  ZEN_SearchResult result;
  const std::vector<std::string> executed =
      ExecutedStatements([&] { API_QuarnSearch(*Request, "judged", scope, result); });
  ASSERT_TRUE(result.Success) << result.Message;
  EXPECT_EQ(result.TotalHits, cItems);
  int listed = 0;
  for (const ZEN_SearchItem* item : result.SearchItems) listed += item->ObjectClass == "Item";
  EXPECT_EQ(listed, 10);
  const auto revisionReads = std::count_if(executed.begin(), executed.end(), [](const std::string& s) {
    return UpperCase(s).find("ITEMGUID IN") != std::string::npos;
  });
  EXPECT_EQ(revisionReads, 1) << executed.size() << " statements";
}

// The hits a restricted search judges are never read in full: the store is asked which of a
// block's objects the caller may read (his own, those an entry with the read right gives
// him), and only the objects of his page are read whole. The figures count what he may read,
// and nothing of another's hit that no entry gives him reaches his page.
TEST_P(QuarnSearchIndexTest, ARestrictedSearchJudgesItsHitsWithoutReadingTheirRows) {
  if (!StoreReady()) return;
  constexpr int cOwn = 1100, cForeign = 300;
  const TTestAccessControl caller;
  const std::string other = "5EED0000-0000-4000-8000-00000000A0FF";
  ZEN_ObjectList folders(true), items(true);
  auto folder = std::make_unique<ZEN_Folder>();
  folder->GUID = Guid(0x91, 0);
  folder->HRID = "Rows";
  folder->CreatedByGUID = caller.User;
  folders.Add(folder.release());
  Write(folders);
  // Another's first (the service's first hits), then the caller's.
  for (int i = 0; i < cForeign + cOwn; ++i) {
    auto item = std::make_unique<ZEN_Item>();
    item->GUID = Guid(0x92, i);
    item->HRID = "W" + std::to_string(i);
    item->Description = "weighed";
    item->FolderGUID = Guid(0x91, 0);
    item->CreatedByGUID = i < cForeign ? other : caller.User;
    items.Add(item.release());
  }
  Write(items);
  // Of another's: 100 shared with the caller's organisation for reading, 100 with an entry
  // without the read right, 100 with none.
  auto& database = dynamic_cast<TDataConnection_AbstractDB&>(Request->Connection());
  std::set<std::string> readable;
  for (int i = 0; i < cForeign + cOwn; ++i) {
    const int rights = i < 100 ? 1 : i < 200 ? 2 : 0;
    if (i >= cForeign || rights == 1) readable.insert(Guid(0x92, i));
    if (i >= cForeign || rights == 0) continue;
    std::string error;
    ASSERT_TRUE(database.ExecuteStatement("INSERT INTO " + database.GetACLTableName() +
                                              " (ObjectGUID, TrusteeGUID, AccessRights) VALUES ('" + Guid(0x92, i) +
                                              "', '" + caller.Account + "', " + std::to_string(rights) + ")",
                                          error))
        << error;
  }
  InitQuarnSearch(Peer().ServiceURL(), "Weighed", Fast());
  struct TFinalize {
    ~TFinalize() { FinalizeQuarnSearch(); }
  } finalize;
  ASSERT_TRUE(WaitFor([] { return IsSearchReady(); }, 60));
  ASSERT_GE(Documents("Weighed").size(), static_cast<size_t>(cForeign + cOwn));

  UseTestCaller(*Request);
  const int expected = static_cast<int>(readable.size());
  std::set<std::string> listed;
  for (const int index : {0, expected / 10 - 1}) {
    SCOPED_TRACE("page " + std::to_string(index));
    ZEN_SearchScope scope;
    scope.Folders = false;
    scope.Items = true;
    scope.ItemRevisions = false;
    scope.GroupAware = true;  // pages of the options
    scope.MaxOccurrences = 100;
    scope.SearchOptions->PageIndex = index;
    scope.SearchOptions->PageSize = 10;
    ZEN_SearchResult result;
    const std::vector<std::string> executed =
        ExecutedStatements([&] { API_QuarnSearch(*Request, "weighed", scope, result); });
    ASSERT_TRUE(result.Success) << result.Message;
    EXPECT_EQ(result.TotalHits, expected);
    int onPage = 0;
    for (const ZEN_SearchItem* item : result.SearchItems) {
      if (item->ObjectClass != "Item") continue;
      EXPECT_TRUE(readable.contains(item->GUID)) << item->GUID;
      listed.insert(item->GUID);
      ++onPage;
    }
    EXPECT_EQ(onPage, 10);
    const auto count = [&](const char* AText) {
      return std::count_if(executed.begin(), executed.end(),
                           [&](const std::string& s) { return UpperCase(s).find(AText) != std::string::npos; });
    };
    // The page's items are read whole once; the two blocks of hits (1,024 and the rest) are
    // judged by their GUIDs, in statements of as many GUIDs as the engine puts in one (the
    // statements are counted by the Firebird connector).
    if (GetParam() == TStoreEngine::Firebird) {
      const size_t chunk = database.ReadableRowsInListChunk();
      const auto statementsFor = [&](size_t AGUIDs) { return chunk == 0 ? 1 : (AGUIDs + chunk - 1) / chunk; };
      EXPECT_EQ(count("ZEN_ITEM.*"), 1) << executed.size() << " statements";
      EXPECT_EQ(static_cast<size_t>(count("SELECT ZEN_ITEM.GUID FROM ZEN_ITEM")),
                statementsFor(1024) + statementsFor(cForeign + cOwn - 1024))
          << executed.size() << " statements";
    }
  }
  EXPECT_EQ(listed.size(), 20u);
}

INSTANTIATE_TEST_SUITE_P(Engines, QuarnSearchIndexTest, ::testing::Values(TStoreEngine::Firebird, TStoreEngine::MySQL),
                         EngineTestName);

}  // namespace
}  // namespace quarn
