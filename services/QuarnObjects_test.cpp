// The search records: their member order, absent members in XML and JSON, the condition of
// a raw search in both forms, and what clearing the results empties.
#include "services/QuarnObjects.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/SystemXML.h"
#include "base/pvx_json.h"

namespace quarn {
namespace {

// Gives the record as XML text, in which the tests look for tags and compare their positions.
std::string XmlOf(TSerializable& ARecord) {
  TXMLElement element("record");
  ARecord.Serialize(element);
  return element.Value();
}

void ReadXml(TSerializable& ARecord, const std::string& AXml) {
  TXMLElement element;
  element.SetValue(AXml);
  ARecord.DeSerialize(element);
}

// The assertion leaves this helper only, not the test that called it: after text that does not
// parse, the test goes on with the record unread.
void ReadJson(TSerializable& ARecord, const std::string& AJson) {
  std::unique_ptr<TJSONObject> json = JSON::Parse(AJson);
  ASSERT_TRUE(json) << AJson;
  ARecord.DeSerializeJSON(*json);
}

// The scope's members as one text, to compare whole states.
std::string ScopeState(const ZEN_SearchScope& AScope) {
  // Nil has to be asked first: a nil Boolean counts as set and would otherwise be shown as 1.
  auto b = [](TBoolean v) { return v.IsNil() ? std::string("nil") : v ? std::string("1") : std::string("0"); };
  const ZEN_SearchOptions& o = *AScope.SearchOptions;
  // A new scope gives 11111/0/0|||0/2500: five flags, MaxOccurrences, GroupAware, an empty filter
  // and order, then page 0 and size 25 followed directly by the two option flags 00.
  return b(AScope.Folders) + b(AScope.Items) + b(AScope.ItemRevisions) + b(AScope.IncludeUserNames) +
         b(AScope.SeparateResults) + "/" + std::to_string(AScope.MaxOccurrences) + "/" + b(AScope.GroupAware) + "|" +
         o.SearchFilter + "|" + o.SearchOrder + "|" + std::to_string(o.PageIndex) + "/" + std::to_string(o.PageSize) +
         b(o.CatOnly) + b(o.NoFacetRecalc);
}

// The same absence is tried in both forms. In JSON the scope's own members turn nil, and the
// integer becomes -2147483648, the lowest 32-bit value, while the nested options keep 0 and 25.
TEST(QuarnObjects, AbsentScopeMembersKeepTheirValueInXmlAndReadAsNilInJson) {
  struct Case {
    const char* name;
    bool json;
    const char* text;
    const char* state;
  } const cases[] = {
      {"empty XML", false, "<Scope />", "11111/0/0|||0/2500"},
      {"empty JSON", true, "{}", "nilnilnilnilnil/-2147483648/nil|||0/2500"},
      {"JSON, some members", true,
       "{\"Folders\":0,\"MaxOccurrences\":5,\"SearchOptions\":{\"PageSize\":10,\"SearchFilter\":\"Cat=A\"}}",
       "0nilnilnilnil/5/nil|Cat=A||0/1000"},
      {"XML, some members", false,
       "<Scope><Items>false</Items><GroupAware>true</GroupAware><SearchOptions><PageIndex>2</PageIndex>"
       "</SearchOptions></Scope>",
       "10111/0/1|||2/2500"},
  };
  for (const Case& c : cases) {
    // A new scope for each case, since values kept from the case before would look like defaults.
    ZEN_SearchScope scope;
    if (c.json)
      ReadJson(scope, c.text);
    else
      ReadXml(scope, c.text);
    EXPECT_EQ(ScopeState(scope), c.state) << c.name << "\n" << XmlOf(scope);
  }
}

TEST(QuarnObjects, MembersAreWrittenInTheirOrder) {
  ZEN_SearchScope scope;
  const std::string xml = XmlOf(scope);
  // Starting from 0 works because the record's own opening tag stands before the first member.
  size_t last = 0;
  for (const char* name : {"<Folders>", "<Items>", "<ItemRevisions>", "<IncludeUserNames>", "<SeparateResults>",
                           "<MaxOccurrences>", "<GroupAware>", "<SearchOptions>", "<SearchFilter", "<SearchOrder",
                           "<PageIndex>", "<PageSize>25<", "<CatOnly>", "<NoFacetRecalc>"}) {
    const size_t at = xml.find(name);
    // Must come before the comparison: a missing tag gives npos, the largest value, which would
    // pass as being later.
    ASSERT_NE(at, std::string::npos) << name << "\n" << xml;
    EXPECT_GT(at, last) << name;
    last = at;
  }
}

// Sends a strict query through both forms. XML brings the subclass back, ready to be converted;
// JSON leaves a plain condition, whose conversion throws.
TEST(QuarnObjects, ARawSearchNamesTheClassOfItsConditionInXmlOnly) {
  ZEN_RawSearchParams params;
  auto condition = std::make_unique<ZEN_SearchConditionStrictQuery>();
  condition->Term->Field = "Cat";
  condition->Term->Value = "Sub";
  params.Condition = std::move(condition);
  params.SearchOrder = "Key=asc";
  params.Offset = 5;
  params.PageSize = 10;
  const std::string xml = XmlOf(params);
  const size_t typed = xml.find("<Condition xsi:type=\"ZEN_SearchConditionStrictQuery\">");
  ASSERT_NE(typed, std::string::npos) << xml;
  // Condition belongs to the base class and so stands before the members that the derived class
  // adds.
  EXPECT_LT(typed, xml.find("<SearchOrder>"));
  EXPECT_LT(xml.find("<SearchOrder>"), xml.find("<Offset>"));
  EXPECT_LT(xml.find("<Offset>"), xml.find("<PageSize>"));

  ZEN_RawSearchParams fromXml;
  ReadXml(fromXml, xml);
  auto* strict = dynamic_cast<ZEN_SearchConditionStrictQuery*>(fromXml.Condition.get());
  ASSERT_NE(strict, nullptr);
  EXPECT_EQ(strict->Term->Value, "Sub");
  EXPECT_EQ(fromXml.Offset, 5);
  EXPECT_NE(strict->ToSearchCondition(), nullptr);

  ZEN_RawSearchParams fromJson;
  ReadJson(fromJson, "{\"Condition\":{\"Term\":{\"Field\":\"Cat\",\"Value\":\"Sub\"}},\"PageSize\":3}");
  // Compares the exact class, because a cast to the base would succeed for a subclass as well.
  EXPECT_EQ(fromJson.Condition->ClassInfo(), ZEN_SearchCondition::StaticClassInfo());
  EXPECT_EQ(fromJson.PageSize, 3);
  EXPECT_THROW(fromJson.Condition->ToSearchCondition(), Exception);
}

TEST(QuarnObjects, ClearingTheResults) {
  ZEN_SearchResult search;
  // The error gives Message a text first, so that its being empty afterwards proves the base was
  // cleared.
  search.SetError("failed");
  // The list takes over the new object and frees it when cleared.
  search.SearchItems.Add(new ZEN_SearchItem());
  search.TotalHits = 4;
  search.Clear();
  EXPECT_EQ(search.Message, "");
  EXPECT_EQ(search.SearchItems.Count(), 0);

  ZEN_SuggestResult suggest;
  suggest.Suggestions.Add("bolt");
  suggest.Clear();
  EXPECT_EQ(suggest.Suggestions.Count(), 0);

  ZEN_ParametersMetadataResult metadata;
  // The opposite of the first result: message and cursor are set so that the test can see them
  // survive.
  metadata.SetError("kept");
  metadata.OutputCursor = "c1";
  metadata.ParametersMetadataItems.Add(new ZEN_ParameterMetadata());
  metadata.Clear();
  EXPECT_EQ(metadata.ParametersMetadataItems.Count(), 0);
  EXPECT_EQ(metadata.Message, "kept");
  EXPECT_EQ(metadata.OutputCursor, "c1");

  ZEN_RawSearchResult raw;
  raw.SearchItems.Add(new ZEN_SearchItem());
  raw.Clear();
  EXPECT_EQ(raw.SearchItems.Count(), 0);
}

// A parameter is written as one name=value string in an array, its name unchanged even with a
// space and a dot in it.
TEST(QuarnObjects, ASearchItemWritesItsParameterLines) {
  ZEN_SearchItem item;
  item.GUID = "{1}";
  item.ObjectClass = "ItemRevision";
  item.Parameters.Add("Part No.=X-1");
  TJSONObject json;
  item.SerializeJSON(json);
  const std::string text = JSON::Stringify(json);
  EXPECT_NE(text.find("\"ObjectClass\":\"ItemRevision\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"Parameters\":[\"Part No.=X-1\"]"), std::string::npos) << text;
  EXPECT_LT(text.find("\"GUID\""), text.find("\"ObjectClass\"")) << "the base's members first";
}

}  // namespace
}  // namespace quarn
