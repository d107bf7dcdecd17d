// The search client: index creation on its thread (packs, retries, rebuilds, stopping),
// the queries and the condition tree, against the fake search service over loopback.
#include "services/pvx_SearchClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "base/SystemExceptions.h"
#include "base/SystemXML.h"
#include "base/pvx_json.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SearchPeer.h"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using test_support::TSearchCall;
using test_support::TSearchPeerTest;

// An index of `FCount` parts: key "K<n>", a name, a category and one parameter facet.
class TPartsIndex : public TSearchIndex {
 public:
  // The pauses are cut to fractions of a second so that a test which goes through failed attempts
  // still gets its ready index well within the 20 seconds WaitUntil allows. A test that wants
  // other pauses sets them again before Start.
  TPartsIndex(std::string AName, int ACount) : TSearchIndex(std::move(AName), "Quarn"), FCount(ACount) {
    SetRetryPauses(50ms, 200ms);
  }
  // Stopping belongs here and not in a base destructor: the creation thread calls the overrides
  // below and reads FCount, and both are gone once this destructor has finished.
  ~TPartsIndex() override { Stop(); }

  // Atomic because the creation thread may raise it while the test's own thread reads it.
  std::atomic<int> ReadyCalls{0};

 protected:
  // Key and Cat are indexed unanalyzed, as whole values, while Name is analyzed and keeps a term
  // vector. The Size_f field that IndexDocuments writes is not declared here, yet the query tests
  // get it back as the one facet.
  void DefineIndexSchema(TIndexSchema& ASchema) override {
    ASchema.Fields.AddKeyField("Key", TIndexFieldType::TextType, TIndexFieldStore::Store,
                               TIndexFieldIndex::IndexNoAnalyze, TIndexFieldTermVector::NoVector);
    ASchema.Fields.AddField("Name", TIndexFieldType::TextType, TIndexFieldStore::Store, TIndexFieldIndex::Index,
                            TIndexFieldTermVector::Vector);
    ASchema.Fields.AddField("Cat", TIndexFieldType::TextType, TIndexFieldStore::Store,
                            TIndexFieldIndex::IndexNoAnalyze, TIndexFieldTermVector::NoVector);
  }
  // The content follows from the number alone, so a rebuild sends the same documents again. With
  // six parts, K1, K3 and K5 are bolts with sizes 1, 0 and 2, and K0, K2 and K4 are nuts with
  // sizes 0, 2 and 1. The loop asks Stopping() before each part, so a stop need not wait for the
  // rest.
  void IndexDocuments(TIndexedDocuments& ADocuments) override {
    for (int i = 0; i < FCount && !Stopping(); ++i) {
      auto document = std::make_unique<TIndexedDocument>();
      document->Fields.AddField("Key", "K" + std::to_string(i));
      document->Fields.AddField("Name", i % 2 ? "hex bolt " + std::to_string(i) : "wing nut " + std::to_string(i));
      document->Fields.AddField("Cat", i % 2 ? "Bolts" : "Nuts");
      document->Fields.AddField("Size_f", int64_t(i % 3));
      // Ownership moves into ADocuments; the local pointer is empty from here on.
      ADocuments.Add(std::move(document));
    }
  }
  void IndexIsReady() override { ++ReadyCalls; }
  // Has to name the field that DefineIndexSchema adds with AddKeyField.
  std::string GetKeyFieldName() override { return "Key"; }

 private:
  // Constant after construction, so the creation thread can read it without a lock.
  const int FCount;
};

// Waits (at most `ASeconds`) until `ACondition` holds; its last answer.
template <class Condition>
bool WaitUntil(Condition ACondition, int ASeconds = 20) {
  // Fifty polls of 20 ms make one second, so the default of 20 seconds is 1000 polls. The time the
  // condition itself takes comes on top, which matters when it asks the service.
  for (int i = 0; i < ASeconds * 50; ++i) {
    if (ACondition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One more look after the last pause, so a condition that came true during that pause still
  // counts.
  return ACondition();
}

// Points the client at the fake service before each test and gives each test a marker path of its
// own. The helpers turn the calls the service recorded into plain lists that can be compared in
// one expectation.
class SearchClientTest : public TSearchPeerTest {
 protected:
  void SetUp() override {
    // The base set-up goes first because the next line already asks Peer() for its URL.
    TSearchPeerTest::SetUp();
    // Set anew for each test, so a test that clears the path does not leave the next one without
    // an address.
    SetServicePath(Peer().ServiceURL());
    // Process id and test name together keep runs in parallel, and tests within one run, from
    // sharing a marker.
    Marker = std::filesystem::temp_directory_path() /
             ("quarn-search-marker-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A marker left by an aborted run would make an unfinished index look complete. Removing a
    // file that does not exist is no error.
    std::filesystem::remove(Marker);
  }
  void TearDown() override { std::filesystem::remove(Marker); }

  // The number of documents of each AddDocuments call, in order.
  static std::vector<int> Packs() {
    // A call the service answered with a fault is in the list too; the test of the failed flush
    // counts on seeing its refused pack.
    std::vector<int> packs;
    for (const TSearchCall& c : Calls())
      if (c.Operation == "AddDocuments") packs.push_back(c.Documents);
    return packs;
  }
  static std::vector<std::string> Operations() {
    std::vector<std::string> ops;
    for (const TSearchCall& c : Calls()) ops.push_back(c.Operation);
    return ops;
  }
  std::string IndexesJson() {
    std::string error;
    std::unique_ptr<TJSONValue> v = Peer().Get("/indexes", error);
    EXPECT_EQ(error, "");
    // Without an answer the text is empty, so the searches of the callers fail with a message
    // instead of following a null pointer.
    std::string json = v ? JSON::Stringify(*v) : std::string();
    // Dropping the spaces lets expectations such as "count":5 hold however the service lays out
    // its JSON. Spaces inside values go as well, so a name like "hex bolt" could not be searched
    // for as written.
    std::erase(json, ' ');
    return json;
  }
  // A ready index "Quarn" of `ACount` parts.
  std::unique_ptr<TPartsIndex> ReadyIndex(int ACount) {
    // Made on the heap because the index holds an atomic and has a thread working on it, so it
    // cannot be moved out of the function.
    auto index = std::make_unique<TPartsIndex>("Quarn", ACount);
    index->Start();
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function with a
    // result does not allow.
    EXPECT_TRUE(WaitUntil([&] { return index->IndexReady(); }));
    return index;
  }

  // Only a path: the file appears when an index that was given it through SetCompletionMarker
  // finishes its indexing.
  std::filesystem::path Marker;
};

// The cases sit around the pack size: no documents send no pack at all, exactly 500 send one pack
// with no empty one after it, and 1001 send 500, 500 and 1.
TEST_F(SearchClientTest, AFullIndexingSendsPacksOf500) {
  struct Case {
    int documents;
    std::vector<int> packs;
  } const cases[] = {{0, {}}, {500, {500}}, {501, {500, 1}}, {1001, {500, 500, 1}}};
  for (const Case& c : cases) {
    // The reset also forgets the index of the previous case, so each round starts again with
    // IndexExists followed by AddIndex.
    ASSERT_TRUE(Peer().ResetCalls());
    // Declared inside the loop so that its destructor stops the creation thread before the next
    // round resets the calls.
    TPartsIndex index("Quarn", c.documents);
    index.Start();
    ASSERT_TRUE(WaitUntil([&] { return index.IndexReady(); })) << c.documents;
    EXPECT_EQ(Packs(), c.packs) << c.documents;
    std::vector<std::string> ops = Operations();
    // Guards the two element accesses below; a shorter list would be read past its end.
    ASSERT_GE(ops.size(), 2u);
    EXPECT_EQ(ops[0], "IndexExists");
    EXPECT_EQ(ops[1], "AddIndex");
    EXPECT_EQ(index.ReadyCalls, 1);
    EXPECT_NE(IndexesJson().find("\"count\":" + std::to_string(c.documents)), std::string::npos) << IndexesJson();
  }
}

TEST_F(SearchClientTest, AnIndexWithoutANameIsReadyWithoutACall) {
  // Ten documents are on offer, so the empty call list shows that the empty name alone keeps
  // everything from being sent.
  TPartsIndex index("", 10);
  index.Start();
  ASSERT_TRUE(WaitUntil([&] { return index.IndexReady(); }));
  EXPECT_TRUE(Calls().empty());
}

TEST_F(SearchClientTest, AnExistingIndexIsRebuiltOnlyWhenItsIndexingDidNotFinish) {
  {
    // The block ends the first index, and its thread with it, before the marker is checked and the
    // calls are reset.
    TPartsIndex first("Quarn", 3);
    first.SetCompletionMarker(Marker.string());
    first.Start();
    ASSERT_TRUE(WaitUntil([&] { return first.IndexReady(); }));
  }
  ASSERT_TRUE(std::filesystem::exists(Marker));
  ASSERT_TRUE(Peer().ResetCalls());
  {
    // Reset forgot the indexes: make one again, as the service would have kept it.
    TSearchServiceSoapIntf proxy;
    proxy.SetURL(Peer().ServiceURL());
    TSchema schema;
    // The index made by hand has the key field and no other. That lets the last check of the test
    // tell it from a rebuilt one, whose schema also has Name.
    auto* key = new TSchemaField();
    key->Name = "Key";
    key->IsKey = true;
    schema.Fields.Add(key);
    ASSERT_TRUE(proxy.AddIndex("Quarn", schema, ""));
  }
  {
    TPartsIndex second("Quarn", 3);
    second.SetCompletionMarker(Marker.string());
    second.Start();
    ASSERT_TRUE(WaitUntil([&] { return second.IndexReady(); }));
  }
  // AddIndex is the test's own call through the proxy; the second index added only IndexExists. It
  // found the index there and the marker on disk, so it neither deleted nor filled anything.
  EXPECT_EQ(Operations(), (std::vector<std::string>{"AddIndex", "IndexExists"})) << "filled: not built again";

  // An indexing that did not finish leaves no marker: the next start rebuilds from empty.
  std::filesystem::remove(Marker);
  ASSERT_TRUE(Peer().ResetCalls());
  {
    TSearchServiceSoapIntf proxy;
    proxy.SetURL(Peer().ServiceURL());
    TSchema schema;
    auto* key = new TSchemaField();
    key->Name = "Key";
    key->IsKey = true;
    schema.Fields.Add(key);
    ASSERT_TRUE(proxy.AddIndex("Quarn", schema, ""));
  }
  TPartsIndex third("Quarn", 3);
  third.SetCompletionMarker(Marker.string());
  third.Start();
  ASSERT_TRUE(WaitUntil([&] { return third.IndexReady(); }));
  // Again the first AddIndex is the test's own. The third index finds the index but no marker, so
  // it deletes it, creates it with its full schema and sends its three parts in one pack.
  EXPECT_EQ(Operations(), (std::vector<std::string>{"AddIndex", "IndexExists", "DeleteIndex", "AddIndex",
                                                    "AddDocuments"}));
  // The rebuild writes the marker again, so a further start would leave the index alone.
  EXPECT_TRUE(std::filesystem::exists(Marker));
  EXPECT_NE(IndexesJson().find("[\"Name\",false,\"TextType\"]"), std::string::npos) << IndexesJson();
}

TEST_F(SearchClientTest, AnIndexStartedWhileTheServiceIsDownIsBuiltWhenItReturns) {
  std::string error;
  ASSERT_TRUE(Peer().Post("/down", "{}", error)) << error;
  TPartsIndex index("Quarn", 5);
  index.Start();
  // Longer than either pause of the index (50 and 200 ms), so it has gone on trying against a
  // service that is down before the checks.
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(index.IndexReady());
  EXPECT_TRUE(Calls().empty()) << "a service that is down records nothing";
  ASSERT_TRUE(Peer().Post("/up", "{}", error)) << error;
  ASSERT_TRUE(WaitUntil([&] { return index.IndexReady(); }));
  EXPECT_NE(IndexesJson().find("\"count\":5"), std::string::npos) << IndexesJson();
}

TEST_F(SearchClientTest, TheIndexIsNotReadyWhileAddIndexIsHeld) {
  std::string error;
  // The next AddIndex is recorded but gets no answer until it is released. The creation thread is
  // thereby caught at a known point, and the check that the index is not ready does not depend on
  // timing.
  ASSERT_TRUE(Peer().Script("AddIndex", "hold", 1, "", error)) << error;
  TPartsIndex index("Quarn", 5);
  index.Start();
  // Waiting for the recorded call proves that the thread has reached AddIndex; without it the
  // check below could pass simply because nothing had started.
  ASSERT_TRUE(WaitUntil([&] { return CallsOf("AddIndex") == 1; }));
  EXPECT_FALSE(index.IndexReady());
  ASSERT_TRUE(Peer().Post("/release", "{\"operation\":\"AddIndex\"}", error)) << error;
  ASSERT_TRUE(WaitUntil([&] { return index.IndexReady(); }));
}

TEST_F(SearchClientTest, AFailedFlushBuildsTheIndexAgainFromEmpty) {
  std::string error;
  // One fault only: the first pack of the first attempt fails, and the second attempt meets a
  // working service.
  ASSERT_TRUE(Peer().Script("AddDocuments", "fault", 1, "Disk full", error)) << error;
  TPartsIndex index("Quarn", 1001);
  index.SetCompletionMarker(Marker.string());
  index.Start();
  ASSERT_TRUE(WaitUntil([&] { return index.IndexReady(); }));
  // The first attempt found no index and had nothing to delete. The single deletion belongs to the
  // second, which clears away what the first had created.
  EXPECT_EQ(CallsOf("DeleteIndex"), 1);
  EXPECT_EQ(Packs(), (std::vector<int>{500, 500, 500, 1})) << "the failed pack, then all three again";
  // Exactly 1001 shows that nothing was lost and nothing is held twice.
  EXPECT_NE(IndexesJson().find("\"count\":1001"), std::string::npos) << IndexesJson();
}

// A document the service refuses whatever the batch: the first attempt fails whole (a fault
// of the service's own is tried again whole), the next sends the refused batch document by
// document and leaves that one out, so the index is built with every other document.
TEST_F(SearchClientTest, ADocumentTheServiceRefusesKeepsNoOtherOutOfTheIndex) {
  std::string error;
  // Two faults for the batch call, one for each of the first two attempts, and one fault for the
  // single call. In the second attempt 500 documents go one by one, the first is refused and 499
  // get in; the last pack of one is accepted, which gives the 500 counted below.
  ASSERT_TRUE(Peer().Script("AddDocuments", "fault", 2, "Malformed request", error)) << error;
  ASSERT_TRUE(Peer().Script("AddDocument", "fault", 1, "Malformed request", error)) << error;
  // Declared before the index, so it captures from the start and, being destroyed later, outlives
  // the creation thread.
  test_support::TLogCapture log;
  TPartsIndex index("Quarn", 501);
  index.SetCompletionMarker(Marker.string());
  index.SetRetryPauses(50ms, 50ms);
  index.Start();
  ASSERT_TRUE(WaitUntil([&] { return index.IndexReady(); }));
  EXPECT_EQ(CallsOf("AddDocument"), 500) << "the refused pack, document by document";
  EXPECT_NE(IndexesJson().find("\"count\":500"), std::string::npos) << IndexesJson();
  EXPECT_EQ(log.Recorder->Count(llError, "of the full indexing; it is left out"), 1);
  // Leaving a document out still counts as finishing, so a later start would not rebuild the index
  // because of it.
  EXPECT_TRUE(std::filesystem::exists(Marker)) << "the indexing finished";
}

TEST_F(SearchClientTest, StopEndsTheCreationThreadDuringItsPause) {
  std::string error;
  ASSERT_TRUE(Peer().Post("/down", "{}", error)) << error;
  TPartsIndex index("Quarn", 5);
  // With pauses of ten minutes, Stop can only return soon if it wakes the thread out of its pause.
  index.SetRetryPauses(10min, 10min);
  index.Start();
  // Gives the first attempt time to fail, so that the thread is in its pause when Stop is called.
  std::this_thread::sleep_for(300ms);
  // Returns at once (a pause not cut short would keep the test beyond its time-out).
  index.Stop();
  EXPECT_FALSE(index.IndexReady());
  ASSERT_TRUE(Peer().Post("/up", "{}", error)) << error;
}

TEST_F(SearchClientTest, WithoutAnAddressNothingIsCalled) {
  // Undoes the address that SetUp has set.
  ClearSearchServicePath();
  TPartsIndex index("Quarn", 5);
  index.Start();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(index.IndexReady());
  // Stopping before the calls are read rules out an attempt that is still under way.
  index.Stop();
  EXPECT_TRUE(Calls().empty());
  SetServicePath("");
  EXPECT_EQ(SearchServicePath(), "") << "an empty path keeps the previous one";
}

TEST_F(SearchClientTest, FullTextQueriesWithAndWithoutFacets) {
  std::unique_ptr<TPartsIndex> index = ReadyIndex(6);
  // Indexing has already made calls, so sending nothing is measured against this number and not
  // against zero.
  const size_t before = Calls().size();
  TStringList where;
  where.Add("Name");
  TSearchReturnFields returned;
  returned.AddField("Name", srfpValueAndOffsets);
  returned.AddField("Key", srfpValue);
  TSortFields sort;
  sort.AddField("Key", false);
  TSearchDocuments documents;
  // Both flags start true so that their coming back false can be seen.
  bool catOnly = true, noRecalc = true;

  EXPECT_EQ(index->ExecuteSearchQueryEx("", where, &returned, nullptr, 0, 10, &sort, documents, nullptr, "Quarn", "",
                                        catOnly, noRecalc),
            0);
  EXPECT_EQ(Calls().size(), before) << "an empty query sends nothing";

  // Without facets: Query, and the flags come back false.
  EXPECT_EQ(index->ExecuteSearchQueryEx("bolt", where, &returned, nullptr, -3, 10, &sort, documents, nullptr,
                                        "Quarn", "U1", catOnly, noRecalc),
            3);
  EXPECT_FALSE(catOnly);
  EXPECT_FALSE(noRecalc);
  ASSERT_EQ(documents.Count(), 3);
  // The sort flag false means descending, so K5 comes before K3 and K1. The lower-case "key" shows
  // that the field is found whatever its case.
  EXPECT_EQ(documents[0]->GetValues("key"), "K5");
  auto* name = dynamic_cast<TSearchField*>(documents[0]->Fields.GetFieldByFieldName("Name"));
  ASSERT_NE(name, nullptr);
  ASSERT_EQ(name->Offsets.Count(), 1);
  EXPECT_EQ(name->Offsets[0]->Offset, 5) << "\"hex bolt 5\": the wire's 4, counted from 1";
  EXPECT_EQ(name->Offsets[0]->Length, 4);
  TSearchCall query = Calls().back();
  EXPECT_EQ(query.Operation, "Query");
  EXPECT_NE(query.Request.Body.find("<Offset xsi:type=\"xsd:int\">0</Offset>"), std::string::npos)
      << "a negative page counts as 0";

  // With facets: QueryEx; the facets given are ignored and replaced by the answer's.
  TFacetList facets(true);
  // The facet does go out in the request, as the check of the body below shows, but the answer
  // replaces the list it came in.
  auto* ignored = new TFacet();
  ignored->FacetName = "Nothing";
  facets.Add(ignored);
  TSearchDocuments page;
  // The result is the number of all hits, 3, and not of the documents on the page.
  EXPECT_EQ(index->ExecuteSearchQueryEx("nut", where, nullptr, nullptr, 1, 2, nullptr, page, &facets, "Quarn", "",
                                        catOnly, noRecalc),
            3);
  EXPECT_EQ(page.Count(), 1) << "page 1 of size 2 of 3 hits";
  ASSERT_EQ(facets.Count(), 1);
  EXPECT_EQ(facets[0]->FacetName, "Size_f");
  EXPECT_EQ(facets[0]->TotalHitCount, 3);
  query = Calls().back();
  EXPECT_EQ(query.Operation, "QueryEx");
  EXPECT_NE(query.Request.Body.find("<FacetName xsi:type=\"xsd:string\">Nothing</FacetName>"), std::string::npos);
  // Page 1 times a page size of 2 gives the offset 2, which leaves one of the three hits for the
  // page.
  EXPECT_NE(query.Request.Body.find("<Offset xsi:type=\"xsd:int\">2</Offset>"), std::string::npos);

  TFacetList all(true);
  EXPECT_TRUE(index->ExecuteSearchFetchAllParams(&all));
  ASSERT_EQ(all.Count(), 1);
  // The sizes of six parts are their numbers modulo 3, so there are three values: 0, 1 and 2.
  EXPECT_EQ(all[0]->Counters.Count(), 3);
}

TEST_F(SearchClientTest, QueriesBeforeTheIndexIsReadySendNothing) {
  std::string error;
  // Holding AddIndex keeps the index unready for as long as the queries below need.
  ASSERT_TRUE(Peer().Script("AddIndex", "hold", 1, "", error)) << error;
  TPartsIndex index("Quarn", 5);
  index.Start();
  ASSERT_TRUE(WaitUntil([&] { return CallsOf("AddIndex") == 1; }));
  TStringList where;
  TSearchDocuments documents;
  bool catOnly = false, noRecalc = false;
  EXPECT_EQ(index.ExecuteSearchQueryEx("bolt", where, nullptr, nullptr, 0, 10, nullptr, documents, nullptr, "", "",
                                       catOnly, noRecalc),
            0);
  TFacetList facets(true);
  EXPECT_FALSE(index.ExecuteSearchFetchAllParams(&facets));
  // The same two calls as before the queries: both were answered locally, with 0 hits and with
  // false.
  EXPECT_EQ(Operations(), (std::vector<std::string>{"IndexExists", "AddIndex"}));
  // This release names no operation, and the held AddIndex goes on all the same.
  ASSERT_TRUE(Peer().Post("/release", "{}", error)) << error;
  ASSERT_TRUE(WaitUntil([&] { return index.IndexReady(); }));
}

TEST_F(SearchClientTest, AFaultOfTheServiceRaisesItsText) {
  std::unique_ptr<TPartsIndex> index = ReadyIndex(2);
  std::string error;
  // The text given here must reach the caller unchanged as the message of the exception, with
  // error code 0.
  ASSERT_TRUE(Peer().Script("Query", "fault", 1, "Index store busy", error)) << error;
  TStringList where;
  TSearchDocuments documents;
  bool catOnly = false, noRecalc = false;
  try {
    index->ExecuteSearchQueryEx("bolt", where, nullptr, nullptr, 0, 10, nullptr, documents, nullptr, "", "", catOnly,
                                noRecalc);
    // Reached only when the query returns normally; FAIL also leaves the test.
    FAIL() << "no error";
  } catch (const EPVXException& e) {
    EXPECT_EQ(std::string(e.what()), "Index store busy");
    EXPECT_EQ(e.ErrorCode, 0);
  }
}

// Builds a leaf of the condition tree. The strict and the wildcard class each bring their Term
// with them, so only field and value are filled in.
std::unique_ptr<ZEN_SearchCondition> ZenTerm(bool AStrict, const std::string& AField, const std::string& AValue) {
  if (AStrict) {
    auto c = std::make_unique<ZEN_SearchConditionStrictQuery>();
    c->Term->Field = AField;
    c->Term->Value = AValue;
    return c;
  }
  auto c = std::make_unique<ZEN_SearchConditionWildcardQuery>();
  c->Term->Field = AField;
  c->Term->Value = AValue;
  return c;
}

void AddZenItem(ZEN_SearchConditionBooleanQuery& AQuery, std::unique_ptr<ZEN_SearchCondition> ACondition,
                ZEN_SearchConditionOccur AOccur) {
  // Made with new and not deleted here: the query's list holds it from Add on, and the item in
  // turn holds the condition moved into it.
  auto* item = new ZEN_SearchConditionBooleanQueryItem();
  item->Item = std::move(ACondition);
  item->Occur = AOccur;
  AQuery.Items.Add(item);
}

TEST_F(SearchClientTest, RawQueriesByConditionTree) {
  std::unique_ptr<TPartsIndex> index = ReadyIndex(6);
  ZEN_SearchConditionBooleanQuery query;
  // The strict term matches the stored "Bolts" although it is written in lower case, which gives
  // K1, K3 and K5. The second item then excludes names ending in 5, so "hex bolt 5" drops out and
  // K1 and K3 remain.
  AddZenItem(query, ZenTerm(true, "Cat", "bolts"), scoMust);
  AddZenItem(query, ZenTerm(false, "Name", "*5"), scoMustNot);
  TSearchDocuments documents;
  EXPECT_EQ(index->ExecuteRawQuery(query, "Key=ASC", 0, 10, documents), 2);
  ASSERT_EQ(documents.Count(), 2);
  EXPECT_EQ(documents[0]->GetValues("Key"), "K1");
  EXPECT_EQ(documents[1]->GetValues("Key"), "K3");

  TStringList names;
  index->ExecuteRawQueryParameters(query, names);
  ASSERT_EQ(names.Count(), 1);
  EXPECT_EQ(names[0], "Size_f");

  // A condition of no kind fails before anything is sent.
  ASSERT_TRUE(Peer().ResetCalls());
  ZEN_SearchConditionBooleanQuery plain;
  AddZenItem(plain, std::make_unique<ZEN_SearchCondition>(), scoShould);
  EXPECT_THROW(index->ExecuteRawQuery(plain, "", 0, 10, documents), Exception);
  EXPECT_TRUE(Calls().empty());
}

TEST(SearchClientForms, SortLines) {
  // A line without a direction, or with an unknown one such as "up", sorts descending. "asc"
  // counts in either case, lines may end in CR LF, and an empty text gives no fields.
  struct Case {
    const char* lines;
    std::vector<std::pair<std::string, TSortOrder>> fields;
  } const cases[] = {
      {"Name", {{"Name", TSortOrder::Desc}}},
      {"Name=ASC", {{"Name", TSortOrder::Asc}}},
      {"Name=asc\r\nKey=desc", {{"Name", TSortOrder::Asc}, {"Key", TSortOrder::Desc}}},
      {"Cat=up", {{"Cat", TSortOrder::Desc}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    TSortSearchFieldList fields(true);
    SortFilterFromString(c.lines, fields);
    std::vector<std::pair<std::string, TSortOrder>> got;
    for (TSortSearchField* f : fields) got.emplace_back(f->Name, f->Order);
    EXPECT_EQ(got, c.fields) << c.lines;
  }
}

TEST(SearchClientForms, AConditionTreeTravelsWholeInXmlOnly) {
  ZEN_SearchConditionBooleanQuery query;
  AddZenItem(query, ZenTerm(true, "Cat", "Bolts"), scoShould);
  AddZenItem(query, ZenTerm(false, "Name", "he*"), scoMustNot);

  TXMLElement element("Condition");
  query.Serialize(element);
  const std::string xml = element.Value();
  EXPECT_NE(xml.find("<Occur>scoMustNot</Occur>"), std::string::npos) << xml;
  EXPECT_LT(xml.find("<Occur>scoShould</Occur>"), xml.find("<Item xsi:type=\"ZEN_SearchConditionStrictQuery\"")) << "Occur comes first";
  TXMLElement parsed;
  // The tree is read back from text and not from the element that was written, so what the text
  // leaves out cannot survive.
  parsed.SetValue(xml);
  ZEN_SearchConditionBooleanQuery fromXml;
  fromXml.DeSerialize(parsed);
  ASSERT_EQ(fromXml.Items.Count(), 2);
  // The class of each item is recovered from the xsi:type its Item element carries.
  EXPECT_NE(dynamic_cast<ZEN_SearchConditionStrictQuery*>(fromXml.Items[0]->Item.get()), nullptr);
  EXPECT_NE(dynamic_cast<ZEN_SearchConditionWildcardQuery*>(fromXml.Items[1]->Item.get()), nullptr);
  EXPECT_EQ(fromXml.Items[1]->Occur, scoMustNot);
  // Conversion maps each item to its class for the wire and scoMustNot to MUST_NOT, and keeps the
  // order of the items.
  std::unique_ptr<TSearchCondition> wire = fromXml.ToSearchCondition();
  auto* boolean = dynamic_cast<TSearchConditionBooleanQuery*>(wire.get());
  ASSERT_NE(boolean, nullptr);
  ASSERT_EQ(boolean->Items->Items.Count(), 2);
  EXPECT_EQ(boolean->Items->Items[1]->Occur, TSearchConditionOccur::MUST_NOT);
  auto* wildcard = dynamic_cast<TSearchConditionWildcardQuery*>(boolean->Items->Items[1]->Item.get());
  ASSERT_NE(wildcard, nullptr);
  EXPECT_EQ(wildcard->Term->Value, "he*");

  // JSON names no classes: the items stay plain conditions, which cannot be converted.
  TJSONObject json;
  query.SerializeJSON(json);
  ZEN_SearchConditionBooleanQuery fromJson;
  fromJson.DeSerializeJSON(json);
  ASSERT_EQ(fromJson.Items.Count(), 2);
  EXPECT_EQ(fromJson.Items[1]->Occur, scoMustNot);
  // Occur survived the JSON, but each condition came back as the base class, so its field and
  // value have no place to go.
  EXPECT_EQ(fromJson.Items[0]->Item->ClassInfo(), ZEN_SearchCondition::StaticClassInfo());
  EXPECT_THROW(fromJson.ToSearchCondition(), Exception);
}

}  // namespace
}  // namespace quarn
