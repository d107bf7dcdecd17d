// The search service proxy: the wire form of its records, and its sixteen operations
// against the fake search service (tests/peers/search_peer.py) over real HTTP on loopback.
#include "services/pvx_SearchService.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/SystemExceptions.h"
#include "base/SystemXML.h"
#include "tests/support/SearchPeer.h"

namespace quarn {
namespace {

using test_support::TSearchCall;
using test_support::TSearchPeerTest;

// ---------------------------------------------------------------------------------------
// Helpers.

TSchemaField* SchemaField(TSchema& ASchema, const std::string& AName, bool AKey) {
  // The schema's owning list takes the new field, so the pointer returned is borrowed and dies
  // with ASchema. Callers may ignore it.
  auto* f = new TSchemaField();
  f->Name = AName;
  f->IsKey = AKey;
  f->FieldType = TFieldType::TextType;
  f->Store = TFieldStore::Store;
  // The key goes in whole, as IndexNoAnalyze, and other fields as Index. The AddIndex test looks
  // for IndexNoAnalyze in the request, and there the key field alone can supply it.
  f->Index = AKey ? TFieldIndex::IndexNoAnalyze : TFieldIndex::Index;
  ASchema.Fields.Add(f);
  return f;
}

// Builds a document whose list owns its fields. Callers either release() the result into an owning
// TDocumentList or dereference the temporary in the call itself, where it lives until that call
// has returned.
std::unique_ptr<TDocument> Document(std::vector<std::pair<std::string, std::string>> AFields) {
  auto d = std::make_unique<TDocument>();
  for (auto& [name, value] : AFields) {
    auto* f = new TDocumentField();
    f->Name = name;
    f->Value = value;
    d->Fields.Add(f);
  }
  return d;
}

// Returns the value of the first field with this name. The marker for a missing field differs from
// an empty string, so a test can tell a field that was not returned from one returned empty.
std::string FieldValue(const TDocument& ADocument, const std::string& AName) {
  for (TDocumentField* f : ADocument.Fields)
    if (f->Name == AName) return f->Value;
  return "<absent>";
}

// The keys of the documents of a reply, in order.
std::vector<std::string> Keys(const TScoredDocumentList& ADocuments) {
  std::vector<std::string> keys;
  // A document without a Key adds "<absent>" instead of being skipped, so the result has as many
  // entries as the reply has documents.
  for (TScoredDocument* d : ADocuments) keys.push_back(FieldValue(*d, "Key"));
  return keys;
}

// The XML text of a record written as the element `AName`.
std::string XmlOf(TSerializable& ARecord, const std::string& AName = "record") {
  TXMLElement element(AName);
  // Set before Serialize, because the record writes its fields into the element during that call
  // and the tests look for those fields with their xsi:type.
  element.Encoded = true;
  ARecord.Serialize(element);
  return element.Value();
}

// Returns the condition as its base class while the object stays a strict query; that dynamic
// class is what the polymorphic writing names on the wire. Term exists from construction, so it
// can be filled at once.
std::unique_ptr<TSearchCondition> Strict(const std::string& AField, const std::string& AValue) {
  auto c = std::make_unique<TSearchConditionStrictQuery>();
  c->Term->Field = AField;
  c->Term->Value = AValue;
  return c;
}

std::unique_ptr<TSearchCondition> Wildcard(const std::string& AField, const std::string& AValue) {
  auto c = std::make_unique<TSearchConditionWildcardQuery>();
  c->Term->Field = AField;
  c->Term->Value = AValue;
  return c;
}

void AddItem(TSearchConditionBooleanQuery& AQuery, std::unique_ptr<TSearchCondition> ACondition,
             TSearchConditionOccur AOccur) {
  auto* item = new TSearchConditionBooleanQueryItem();
  // The move replaces the plain TSearchCondition a new item starts with, and leaves the caller's
  // pointer empty. The item itself then belongs to the query's list.
  item->Item = std::move(ACondition);
  item->Occur = AOccur;
  AQuery.Items->Items.Add(item);
}

// ---------------------------------------------------------------------------------------
// The wire form, without a service.

TEST(SearchServiceRecords, AQueryWithoutTextWritesNoQueryButEveryScalar) {
  TQueryRequestClass request;
  const std::string xml = XmlOf(request);
  // Searching for the bare start of the tag finds the element whatever its attributes or content.
  // The root is named "record", so it cannot match by itself. Query is still NilString here and is
  // left out, while Offset and CatOnly are written even at 0 and false.
  EXPECT_EQ(xml.find("<Query"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<Offset xsi:type=\"xsd:int\">0</Offset>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<CatOnly xsi:type=\"xsd:boolean\">false</CatOnly>"), std::string::npos) << xml;
  EXPECT_EQ(xml.find("<AppName"), std::string::npos) << xml;
}

TEST(SearchServiceRecords, ListFieldsAreRepeatedElementsWithTheirTypes) {
  TQueryRequestClass request;
  request.Query = "bolt";
  // Two entries must give two FieldsToSearchIn elements side by side in the record, with no
  // element around the pair.
  request.FieldsToSearchIn.Add("Name");
  request.FieldsToSearchIn.Add("Description");
  auto* sort = new TSortSearchField();
  sort->Name = "Name";
  sort->Order = TSortOrder::Desc;
  request.SortFields.Add(sort);
  request.GroupAware = true;
  const std::string xml = XmlOf(request);
  struct {
    const char* text;
  } const cases[] = {
      {"<Query xsi:type=\"xsd:string\">bolt</Query>"},
      {"<FieldsToSearchIn xsi:type=\"xsd:string\">Name</FieldsToSearchIn>"},
      {"<FieldsToSearchIn xsi:type=\"xsd:string\">Description</FieldsToSearchIn>"},
      {"<SortFields xsi:type=\"SortSearchField\">"},
      {"<Order xsi:type=\"SortOrder\">Desc</Order>"},
      {"<GroupAware xsi:type=\"xsd:boolean\">true</GroupAware>"},
  };
  // Each fragment is looked for on its own, so this checks presence and types but not the order of
  // the fields. The whole XML is printed on a failure.
  for (const auto& c : cases) EXPECT_NE(xml.find(c.text), std::string::npos) << c.text << "\n" << xml;
}

TEST(SearchServiceRecords, ABooleanQueryKeepsTheClassesOfItsConditionsBothWays) {
  // Must come before the writing and the reading. Without the registered names the items would
  // travel under their declared type and come back as plain TSearchCondition objects, and the
  // casts below would give null.
  RegisterSearchServiceRecords();
  TSearchConditionBooleanQuery query;
  AddItem(query, Strict("Cat", "Sub"), TSearchConditionOccur::MUST);
  AddItem(query, Wildcard("Name", "bo*"), TSearchConditionOccur::MUST_NOT);
  const std::string xml = XmlOf(query, "condition");
  EXPECT_NE(xml.find("<Item xsi:type=\"SearchConditionStrictQuery\">"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<Item xsi:type=\"SearchConditionWildcardQuery\">"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<Occur xsi:type=\"SearchConditionOccur\">MUST_NOT</Occur>"), std::string::npos) << xml;

  // Reading starts from the text alone, so what comes back can depend on nothing but what was
  // written into the XML.
  TXMLElement parsed;
  parsed.SetValue(xml);
  TSearchConditionBooleanQuery back;
  back.DeSerialize(parsed);
  ASSERT_EQ(back.Items->Items.Count(), 2);
  // The cast gives null if the class was lost on the way. The ASSERTs that follow stop the test
  // before a null pointer is used.
  auto* first = dynamic_cast<TSearchConditionStrictQuery*>(back.Items->Items[0]->Item.get());
  auto* second = dynamic_cast<TSearchConditionWildcardQuery*>(back.Items->Items[1]->Item.get());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->Term->Field, "Cat");
  EXPECT_EQ(second->Term->Value, "bo*");
  EXPECT_EQ(back.Items->Items[1]->Occur, TSearchConditionOccur::MUST_NOT);
}

TEST(SearchServiceRecords, AnItemOfAnUnknownTypeReadsAsThePlainCondition) {
  TXMLElement parsed;
  // Written by hand with an xsi:type on Item alone, so it also shows that Items, its entries and
  // Occur are read without one. "Nothing" is not a registered name, and reading therefore falls
  // back to the declared type.
  parsed.SetValue(
      "<x><Items><SearchConditionBooleanQueryItem><Item xsi:type=\"Nothing\" /><Occur>SHOULD</Occur>"
      "</SearchConditionBooleanQueryItem></Items></x>");
  TSearchConditionBooleanQuery back;
  back.DeSerialize(parsed);
  ASSERT_EQ(back.Items->Items.Count(), 1);
  // Compares the exact class. A dynamic_cast to TSearchCondition would also accept a strict or
  // wildcard query and prove nothing.
  EXPECT_EQ(back.Items->Items[0]->Item->ClassInfo(), TSearchCondition::StaticClassInfo());
  EXPECT_EQ(back.Items->Items[0]->Occur, TSearchConditionOccur::SHOULD);
}

TEST(SearchServiceRecords, AProxyWithoutAURLSendsNothing) {
  TSearchServiceSoapIntf proxy;
  try {
    proxy.IndexExists("Quarn");
    // Reached if the call returns without raising; it fails the test and leaves it.
    FAIL() << "no error";
  } catch (const Exception& e) {
    // The text is compared because a failed connection raises an Exception too. The message is
    // what shows that the call stopped at the missing URL.
    EXPECT_EQ(std::string(e.what()), cSearchServiceURLNotSet);
  }
}

// ---------------------------------------------------------------------------------------
// Against the fake service.

class SearchServiceTest : public TSearchPeerTest {
 protected:
  void SetUp() override {
    // The base class is set up first, since the next line asks the peer for its address. Without
    // SetURL each call of the proxy would raise.
    TSearchPeerTest::SetUp();
    Proxy.SetURL(Peer().ServiceURL());
  }

  // An index "Parts" with the key "Key" and the fields Name and Cat, holding `ADocs`.
  void Seed(const std::vector<std::vector<std::pair<std::string, std::string>>>& ADocs) {
    TSchema schema;
    SchemaField(schema, "Key", true);
    SchemaField(schema, "Name", false);
    SchemaField(schema, "Cat", false);
    ASSERT_TRUE(Proxy.AddIndex("Parts", schema, "Quarn"));
    // The list owns the documents released into it and frees them when Seed returns; by then
    // AddDocuments has finished its exchange.
    TDocumentList docs(true);
    for (const auto& fields : ADocs) docs.Add(Document(fields).release());
    Proxy.AddDocuments("Parts", docs);
    // AddDocuments returns nothing, so a refusal by the service shows in the fault text alone.
    ASSERT_EQ(Proxy.FaultString(), "");
  }

  void SeedThree() {
    // Sorting by Name gives K2 (carriage bolt), K1 (hex bolt), K3 (wing nut), which differs from
    // the key order, so a sort that does nothing is noticed. X-1 occurs twice and X-2 once, which
    // the facet counts rely on. Part_20No_2E_f is not in the schema that Seed sends. Changing
    // these values changes the expected results of the tests below.
    Seed({{{"Key", "K1"}, {"Name", "hex bolt"}, {"Cat", "Bolts"}, {"Part_20No_2E_f", "X-1"}},
          {{"Key", "K2"}, {"Name", "carriage bolt"}, {"Cat", "Bolts"}, {"Part_20No_2E_f", "X-2"}},
          {{"Key", "K3"}, {"Name", "wing nut"}, {"Cat", "Nuts"}, {"Part_20No_2E_f", "X-1"}}});
  }

  // Reply records belong to the proxy, so the pointers a test receives stay usable until the
  // fixture is destroyed, unless the test deletes them sooner.
  TSearchServiceSoapIntf Proxy;
};

TEST_F(SearchServiceTest, AddIndexSendsTheSchemaWithTypesUnderTheNamespace) {
  TSchema schema;
  SchemaField(schema, "Key", true);
  SchemaField(schema, "Name", false);
  EXPECT_TRUE(Proxy.AddIndex("Quarn", schema, "Quarn"));
  EXPECT_FALSE(Proxy.AddIndex("Quarn", schema, "Quarn")) << "the index exists already";
  EXPECT_TRUE(Proxy.IndexExists("Quarn"));
  EXPECT_FALSE(Proxy.IndexExists("Other"));

  std::vector<TSearchCall> calls = Calls();
  // Two AddIndex and two IndexExists calls, logged in the order made; the refused second AddIndex
  // counts as well.
  ASSERT_EQ(calls.size(), 4u);
  const TSearchCall& add = calls[0];
  EXPECT_EQ(add.Operation, "AddIndex");
  EXPECT_EQ(add.SoapAction, std::string(cSearchServiceNamespace) + "AddIndex");
  EXPECT_EQ(add.BodyNamespace, cSearchServiceNamespace);
  // The whole map is compared, so an argument too many, one missing or one with another type fails
  // here.
  EXPECT_EQ(add.ArgTypes, (std::map<std::string, std::string>{
                              {"indexName", "xsd:string"}, {"schema", "Schema"}, {"appTypes", "xsd:string"}}));
  for (const char* text : {"<Fields xsi:type=\"SchemaField\">", "<IsKey xsi:type=\"xsd:boolean\">true</IsKey>",
                           "<FieldType xsi:type=\"FieldType\">TextType</FieldType>",
                           "<Index xsi:type=\"FieldIndex\">IndexNoAnalyze</Index>"})
    EXPECT_NE(add.Request.Body.find(text), std::string::npos) << text << "\n" << add.Request.Body;
  EXPECT_EQ(add.Request.Body.find("SOAP-ENV:Header"), std::string::npos) << "no header elements";

  std::string error;
  // Asks the peer directly instead of through the proxy, to see what the service stored and not
  // just what was sent.
  std::unique_ptr<TJSONValue> indexes = Peer().Get("/indexes", error);
  ASSERT_TRUE(indexes) << error;
  std::string json = JSON::Stringify(*indexes);
  // Spaces are removed so that the match does not depend on how the JSON is laid out; the expected
  // text is written without them.
  std::erase(json, ' ');
  EXPECT_NE(json.find("[[\"Key\",true,\"TextType\"],[\"Name\",false,\"TextType\"]]"), std::string::npos) << json;
}

TEST_F(SearchServiceTest, AddDocumentsSendsOnePolymorphicElementPerDocument) {
  SeedThree();
  std::vector<TSearchCall> calls = Calls();
  // AddIndex and one AddDocuments: the three documents travel in a single call, found at index 1.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].Operation, "AddDocuments");
  EXPECT_EQ(calls[1].Documents, 3);
  EXPECT_NE(calls[1].Request.Body.find("<documents xsi:type=\"Document\">"), std::string::npos) << calls[1].Request.Body;
  EXPECT_NE(calls[1].Request.Body.find("<Value xsi:type=\"xsd:string\">hex bolt</Value>"), std::string::npos);

  // One more document, and one replaced under its key.
  Proxy.AddDocument("Parts", *Document({{"Key", "K4"}, {"Name", "lock nut"}, {"Cat", "Nuts"}}));
  // K1 exists already, so this replaces the document instead of adding a second one.
  Proxy.AddDocument("Parts", *Document({{"Key", "K1"}, {"Name", "hex bolt M8"}, {"Cat", "Bolts"}}));
  Proxy.RemoveDocument("Parts", "K2");
  std::string error;
  std::unique_ptr<TJSONValue> docs = Peer().Get("/documents?index=Parts", error);
  ASSERT_TRUE(docs) << error;
  const std::string json = JSON::Stringify(*docs);
  EXPECT_NE(json.find("hex bolt M8"), std::string::npos) << json;
  EXPECT_EQ(json.find("K2"), std::string::npos) << json;
  EXPECT_NE(json.find("K4"), std::string::npos) << json;
}

TEST_F(SearchServiceTest, QueryMatchesFiltersSortsAndPages) {
  SeedThree();
  struct Case {
    const char* name;
    std::string query;
    // The filter row asks for "nuts" while the stored value is "Nuts", so it expects a match
    // regardless of case.
    std::vector<std::pair<std::string, std::string>> filters;
    TSortOrder order;
    // A pageSize of 0 sets no limit: the "text" row gets both of its matches. In the paged row the
    // order is K2, K1, K3; offset 1 skips K2 and size 1 leaves K1.
    int32_t offset, pageSize;
    std::vector<std::string> keys;
    // Counts the matches before paging, so the paged row returns one document but a total of 3.
    int32_t total;
  } const cases[] = {
      {"text", "bolt", {}, TSortOrder::Asc, 0, 0, {"K2", "K1"}, 2},
      {"text descending", "bolt", {}, TSortOrder::Desc, 0, 0, {"K1", "K2"}, 2},
      {"every document, paged", "*", {}, TSortOrder::Asc, 1, 1, {"K1"}, 3},
      {"filter", "*", {{"Cat", "nuts"}}, TSortOrder::Asc, 0, 0, {"K3"}, 1},
      {"prefix", "win*", {}, TSortOrder::Asc, 0, 0, {"K3"}, 1},
      {"nothing", "washer", {}, TSortOrder::Asc, 0, 0, {}, 0},
  };
  for (const Case& c : cases) {
    TQueryRequestClass request;
    request.Query = c.query;
    for (const auto& [name, value] : c.filters) {
      auto* f = new TDocumentField();
      f->Name = name;
      f->Value = value;
      request.Filters.Add(f);
    }
    auto* sort = new TSortSearchField();
    sort->Name = "Name";
    sort->Order = c.order;
    request.SortFields.Add(sort);
    request.Offset = c.offset;
    request.PageSize = c.pageSize;
    TArrayOfScoredDocument* documents = nullptr;
    // Starts at a value no row expects. With 0 the "nothing" row would pass even if Query never
    // set the total.
    int32_t total = -1;
    Proxy.Query("Parts", request, documents, total);
    ASSERT_NE(documents, nullptr) << c.name << ": an empty answer is an empty container";
    EXPECT_EQ(Keys(documents->Items), c.keys) << c.name;
    EXPECT_EQ(total, c.total) << c.name;
  }
  EXPECT_EQ(Proxy.FaultString(), "");
}

TEST_F(SearchServiceTest, QueryExCountsFacetsLessThoseIgnored) {
  SeedThree();
  TQueryRequestClass request;
  request.Query = "*";
  request.GroupAware = true;
  auto* field = new TReturnField();
  field->Name = "Name";
  field->ReturnPart = TReturnFieldPart::ValueAndOffsets;
  request.FieldsToReturn.Add(field);
  request.Query = "nut";
  TQueryResponseClass* response = Proxy.QueryEx("Parts", request);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->Total, 1);
  ASSERT_EQ(response->Documents.Count(), 1);
  TScoredDocument& hit = *response->Documents[0];
  EXPECT_EQ(FieldValue(hit, "Name"), "wing nut");
  EXPECT_EQ(FieldValue(hit, "Cat"), "<absent>") << "only the fields asked for";
  EXPECT_FLOAT_EQ(hit.Score, 1.0f);
  ASSERT_EQ(hit.Fields[0]->Offsets.Count(), 1);
  // In "wing nut" the match "nut" starts after five characters, counted from 0, and is three long.
  EXPECT_EQ(hit.Fields[0]->Offsets[0]->Offset, 5);
  EXPECT_EQ(hit.Fields[0]->Offsets[0]->Length, 3);
  ASSERT_EQ(response->FacetedCounters.Count(), 1);
  EXPECT_EQ(response->FacetedCounters[0]->FacetName, "Part_20No_2E_f");
  // Facets count the matching documents: K3 alone has "nut", so the total is 1 here, against 3 for
  // the whole index below. The facet is reported although its field was not among those to return.
  EXPECT_EQ(response->FacetedCounters[0]->TotalHitCount, 1);

  // All parameters of the index, one facet ignored.
  TQueryRequestClass all;
  all.Query = "*";
  TQueryResponseClass* params = Proxy.FetchAllParameters("Parts", all);
  ASSERT_EQ(params->FacetedCounters.Count(), 1);
  TFacet& facet = *params->FacetedCounters[0];
  EXPECT_EQ(facet.TotalHitCount, 3);
  ASSERT_EQ(facet.Counters.Count(), 2);
  EXPECT_EQ(facet.Counters[0]->Value, "X-1");
  // K1 and K3 carry X-1 and K2 carries X-2, so the counters are 2 and 1 and add up to the facet's
  // total of 3.
  EXPECT_EQ(facet.Counters[0]->Count, 2);
  auto* ignored = new TFacet();
  // The name is enough to have a facet ignored; its counts stay at their defaults. The request
  // owns the object once it is added.
  ignored->FacetName = "Part_20No_2E_f";
  all.IgnoreFacets.Add(ignored);
  EXPECT_EQ(Proxy.FetchAllParameters("Parts", all)->FacetedCounters.Count(), 0);
}

TEST_F(SearchServiceTest, RawQueriesSendTheConditionByItsClass) {
  SeedThree();
  TSearchConditionBooleanQuery query;
  // MUST on Cat keeps K1 and K2, then MUST_NOT on "hex*" drops K1 (hex bolt), which leaves K2.
  AddItem(query, Strict("Cat", "Bolts"), TSearchConditionOccur::MUST);
  AddItem(query, Wildcard("Name", "hex*"), TSearchConditionOccur::MUST_NOT);
  TArrayOfSortSearchField sort;
  TArrayOfScoredDocument* documents = nullptr;
  int32_t total = 0;
  Proxy.QueryRaw("Parts", query, sort, 0, 10, documents, total);
  // Checked before the documents, so that a refused call shows the service's own message.
  ASSERT_EQ(Proxy.FaultString(), "");
  ASSERT_NE(documents, nullptr);
  EXPECT_EQ(Keys(documents->Items), std::vector<std::string>{"K2"});
  EXPECT_EQ(total, 1);
  // A copy that is not const, because operator[] on the argument map needs one. A missing argument
  // then reads as an empty string and fails the comparison.
  TSearchCall raw = Calls().back();
  EXPECT_EQ(raw.ArgTypes["condition"], "SearchConditionBooleanQuery");
  EXPECT_EQ(raw.ArgTypes["sortFields"], "ArrayOfSortSearchField");

  TArrayOfString* names = Proxy.GetParametersByRawQuery("Parts", *Wildcard("Name", "*"));
  ASSERT_NE(names, nullptr);
  // All three documents carry this parameter, yet its name is listed once.
  ASSERT_EQ(names->Items.Count(), 1);
  EXPECT_EQ(names->Items[0], "Part_20No_2E_f");
}

TEST_F(SearchServiceTest, TheOtherOperations) {
  SeedThree();
  TSchema schema;
  SchemaField(schema, "Key", true);
  ASSERT_TRUE(Proxy.AddIndex("Other", schema, ""));
  Proxy.AddDocument("Other", *Document({{"Key", "O1"}, {"Name", "bolt cutter"}}));

  TArrayOfString names;
  names.Items.Add("Parts");
  names.Items.Add("Other");
  TQueryRequestClass request;
  request.Query = "bolt";
  TArrayOfScoredDocument* documents = nullptr;
  int32_t total = 0;
  Proxy.MultiQuery(names, request, documents, total);
  // K1 and K2 match in Parts and O1 (bolt cutter) in Other, so the total runs over both indexes.
  EXPECT_EQ(total, 3);

  TQueryResponseClass* debug = Proxy.QueryDBG("bolt", "Parts", 0, 10, "Cat=Bolts", true, false);
  ASSERT_NE(debug, nullptr);
  EXPECT_EQ(debug->Total, 2);
  // The two flags are sent with different values, so a mix-up of their order would show in the
  // reply.
  EXPECT_TRUE(debug->CatOnly);
  EXPECT_FALSE(debug->NoFacetRecalc);
  TSearchCall call = Calls().back();
  EXPECT_EQ(call.ArgTypes["catOnly"], "xsd:boolean");
  EXPECT_EQ(call.ArgTypes["pageSize"], "xsd:int");

  EXPECT_FALSE(Proxy.FlushCache("Parts").empty());
  EXPECT_FALSE(Proxy.ReloadPlugins().empty());
  Proxy.CloseIndex("Parts");
  // CloseIndex returns nothing; an empty fault text is the sign that it was accepted.
  EXPECT_EQ(Proxy.FaultString(), "");
  EXPECT_TRUE(Proxy.DeleteIndex("Other"));
  // Deleting an index that is already gone answers false.
  EXPECT_FALSE(Proxy.DeleteIndex("Other"));
  EXPECT_FALSE(Proxy.IndexExists("Other"));
}

TEST_F(SearchServiceTest, TheFakeCanAnswerAnExceptionDocumentAndDiscardDocuments) {
  SeedThree();
  std::string error;
  ASSERT_TRUE(Peer().Script("Query", "exception", 1, "Index corrupt", error)) << error;
  TQueryRequestClass request;
  request.Query = "bolt";
  TArrayOfScoredDocument* documents = nullptr;
  int32_t total = 0;
  Proxy.Query("Parts", request, documents, total);
  ASSERT_NE(documents, nullptr);
  // This failure arrives as an ordinary reply: one document whose "Exception" field holds the
  // text. A caller has to look for that field to tell it from a real hit.
  ASSERT_EQ(documents->Items.Count(), 1);
  EXPECT_EQ(FieldValue(*documents->Items[0], "Exception"), "Index corrupt");

  // Discard mode: documents are counted, not kept, and their bodies are not recorded.
  ASSERT_TRUE(Peer().Post("/discard", "{\"on\":true}", error)) << error;
  TDocumentList docs(true);
  for (int i = 0; i < 4; ++i) docs.Add(Document({{"Key", "D" + std::to_string(i)}}).release());
  Proxy.AddDocuments("Parts", docs);
  EXPECT_EQ(Proxy.FaultString(), "");
  const TSearchCall last = Calls().back();
  EXPECT_EQ(last.Operation, "AddDocuments");
  EXPECT_EQ(last.Documents, 4);
  EXPECT_EQ(last.Request.Body, "");
  std::unique_ptr<TJSONValue> indexes = Peer().Get("/indexes", error);
  ASSERT_TRUE(indexes) << error;
  std::string json = JSON::Stringify(*indexes);
  std::erase(json, ' ');
  // The three seeded documents are still the ones kept, while the four discarded ones count as
  // added: 3 + 4 = 7.
  EXPECT_NE(json.find("\"count\":3,\"added\":7"), std::string::npos) << json;
}

TEST_F(SearchServiceTest, FaultsStayInTheFaultTextAndTransportFailuresRaise) {
  std::string error;
  ASSERT_TRUE(Peer().Script("IndexExists", "fault", 1, "Index store busy", error)) << error;
  // After a fault the result is false, the same as for an index that does not exist. FaultString
  // is what tells the two apart.
  EXPECT_FALSE(Proxy.IndexExists("Quarn"));
  EXPECT_EQ(Proxy.FaultString(), "Index store busy");
  // A fault of the service itself (no such index) comes the same way.
  Proxy.CloseIndex("Missing");
  EXPECT_NE(Proxy.FaultString().find("does not exist"), std::string::npos) << Proxy.FaultString();
  EXPECT_FALSE(Proxy.IndexExists("Quarn"));
  EXPECT_EQ(Proxy.FaultString(), "") << "the next call clears the fault";

  ASSERT_TRUE(Peer().Post("/down", "{}", error)) << error;
  // With the service down there is no reply to take a fault from, so the call raises instead of
  // filling FaultString.
  EXPECT_THROW(Proxy.IndexExists("Quarn"), Exception);
  ASSERT_TRUE(Peer().Post("/up", "{}", error)) << error;
  // The same proxy works again once the service is back, with no need to set the URL anew.
  EXPECT_FALSE(Proxy.IndexExists("Quarn"));
}

}  // namespace
}  // namespace quarn
