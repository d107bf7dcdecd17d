// The product index's names, keys, schema and query building.
#include "services/QuarnSearch.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "data/API_Objects.h"
#include "services/QuarnObjects.h"

namespace quarn {
namespace {

// A document key is a prefix chosen by the object's class, then the GUID unchanged, braces
// included. A plain ZEN_Object gets U with no underscore, so {G} gives U{G}, where a folder gives
// F_{G}.
TEST(QuarnSearch, FieldNamesAndKeys) {
  EXPECT_EQ(NoFacetField("Id"), cQuarnSearchKeyField);
  EXPECT_EQ(FacetField("Cat"), "CatDD420E8DDD8B445E911A0601BB2B6D53");
  struct Case {
    std::unique_ptr<ZEN_Object> object;
    const char* key;
  };
  // The cases are pushed one by one because a braced vector list copies its elements and a
  // unique_ptr cannot be copied.
  std::vector<Case> cases;
  cases.push_back({std::make_unique<ZEN_Folder>(), "F_{G}"});
  cases.push_back({std::make_unique<ZEN_Item>(), "I_{G}"});
  cases.push_back({std::make_unique<ZEN_ItemRevision>(), "R_{G}"});
  cases.push_back({std::make_unique<ZEN_ItemRevisionParameter>(), "P_{G}"});
  cases.push_back({std::make_unique<ZEN_DataFile>(), "D_{G}"});
  cases.push_back({std::make_unique<ZEN_Object>(), "U{G}"});
  for (Case& c : cases) {
    c.object->GUID = "{G}";
    EXPECT_EQ(DocumentKey(*c.object), c.key) << c.object->ClassName();
  }
}

// Encoding turns a character such as a space or a dot into an underscore and its two upper-case
// hex digits: "Part No." becomes Part_20No_2E. The underscore is itself encoded (a_b gives a_5Fb),
// so that one in the name is not taken for the start of an escape on the way back. The UTF-8 bytes
// of the umlaut pass through unchanged.
TEST(QuarnSearch, ParameterNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"Part No.", "Part_20No_2E"}, {"a_b", "a_5Fb"},   {"Weight[kg]", "Weight_5Bkg_5D"},
      {"x{y}~", "x_7By_7D_7E"},     {"K\xC3\xA4se", "K\xC3\xA4se"}, {"", ""},
      {"a:b@c", "a_3Ab_40c"},
  };
  for (const auto& [name, encoded] : cases) {
    EXPECT_EQ(EncodeParamName(name), encoded) << name;
    // Back from the field, with either suffix or none.
    if (*name == '\0') continue;
    EXPECT_EQ(ParameterOfField(FacetField(encoded)), name) << encoded;
    EXPECT_EQ(ParameterOfField(NoFacetField(encoded)), name) << encoded;
    EXPECT_EQ(ParameterOfField(encoded), name) << encoded;
  }
  // The suffix follows the encoded name with no separator, so _2E runs straight into DD420E; an
  // escape is exactly two digits long, which keeps the two apart.
  EXPECT_EQ(FacetField(EncodeParamName("Part No.")), "Part_20No_2EDD420E8DDD8B445E911A0601BB2B6D53");
  // The server's own fields stand for no parameter; a lone or broken "_" stays as it is.
  for (const char* own : {"HRID", "Description", "Cat", "LatestRevision", "ReleaseDateNum", "Text"}) {
    // Cat, LatestRevision and ReleaseDateNum are not among the nine schema fields tested below, so
    // the schema alone does not tell which names are the server's own.
    EXPECT_EQ(ParameterOfField(FacetField(own)), "") << own;
    EXPECT_EQ(ParameterOfField(NoFacetField(own)), "") << own;
  }
  EXPECT_EQ(ParameterOfField("a_"), "a_");
  // An escape needs two hex digits: here one is left before the end, and in the next case ZZ is no
  // hex number.
  EXPECT_EQ(ParameterOfField("a_4"), "a_4");
  EXPECT_EQ(ParameterOfField("a_ZZb"), "a_ZZb");
}

TEST(QuarnSearch, TheSchemaHasNineTextFieldsKeyFirst) {
  TIndexSchema schema;
  DefineQuarnIndexSchema(schema);
  // The count is asserted, not just expected, because the loop and the checks after it index up to
  // 8.
  ASSERT_EQ(schema.Fields.Count(), 9);
  const char* names[] = {"Id", "HRID", "Description", "Comment", "FolderFullPath", "FolderGUID",
                         "LifeCycleStateGUID", "Updated", "Text"};
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(schema.Fields[i]->Name, NoFacetField(names[i]));
    EXPECT_EQ(schema.Fields[i]->IsKey, i == 0);
    EXPECT_EQ(schema.Fields[i]->FieldType, TIndexFieldType::TextType);
  }
  // These positions follow the names above: 8 is Text, 2 is Description and 1 is HRID. A field
  // inserted before them shifts which one is checked.
  EXPECT_EQ(schema.Fields[8]->Vector, TIndexFieldTermVector::Vector);
  EXPECT_EQ(schema.Fields[2]->Store, TIndexFieldStore::NoStore);
  EXPECT_EQ(schema.Fields[1]->Index, TIndexFieldIndex::IndexNoAnalyze);
}

// Each unquoted word gets one trailing star, and bol* gets no second one. Parentheses, colons and
// a quote inside a word split it, so ab"cd gives ab* cd*. A quoted phrase is kept as typed,
// without a star, its doubled quotes included; a phrase never closed stays open in the query.
TEST(QuarnSearch, QueryText) {
  const std::pair<const char*, const char*> cases[] = {
      {"abc (def)", "abc* def*"},
      {"  bolt  ", "bolt*"},
      {"bol*", "bol*"},
      {"\"hex bolt\" M8", "\"hex bolt\" M8*"},
      {"\"say \"\"hi\"\"\" x", "\"say \"\"hi\"\"\" x*"},
      {"( ) : ", ""},
      {"", ""},
      {"a:b", "a* b*"},
      {"ab\"cd", "ab* cd*"},
      {"\"open phrase", "\"open phrase"},
  };
  for (const auto& [text, query] : cases) EXPECT_EQ(QueryFromText(text), query) << text;
  // Called directly, CleanupToken turns a lone colon into :*, whereas QueryFromText gives nothing
  // for a text of separators only.
  const std::pair<const char*, const char*> tokens[] = {{"", ""}, {"::a", "a*"}, {":", ":*"}, {"x*", "x*"}};
  for (const auto& [token, clean] : tokens) EXPECT_EQ(CleanupToken(token), clean) << token;
}

TEST(QuarnSearch, FolderPathCategory) {
  const std::pair<const char*, const char*> cases[] = {
      {"Root\\Sub\\", "Sub"}, {"Root\\", "Root"}, {"", ""}, {"A\\B\\C", "C"}};
  for (const auto& [path, cat] : cases) EXPECT_EQ(LastPathElement(path), cat) << path;
}

TEST(QuarnSearch, FiltersAndSortOfAScope) {
  ZEN_SearchScope scope;
  TGeneralFields filters;
  TSortFields sort;
  ScopeFilters(scope, filters);
  ScopeSortFields(scope, sort);
  EXPECT_EQ(filters.Count(), 0);
  // A scope without a SearchOrder is still sorted, by two fields, the score coming second and
  // descending.
  ASSERT_EQ(sort.Count(), 2);
  EXPECT_EQ(sort[1]->Name, "<Score>");
  EXPECT_FALSE(sort[1]->Asc);

  // Lines are separated by CR LF and split at the equals sign. Quotes stay in the value, and a
  // line without an equals sign, such as Cat, is a filter with an empty value. A new scope must
  // already hold its SearchOptions, since nothing here creates it.
  scope.SearchOptions->SearchFilter = "FolderGUID=\"{A}\"\r\nCat";
  scope.SearchOptions->SearchOrder = "HRID=ASC\r\nUpdated=desc\r\nText";
  // New collections keep the counts below independent of what the first calls put in theirs.
  TGeneralFields filters2;
  TSortFields sort2;
  ScopeFilters(scope, filters2);
  ScopeSortFields(scope, sort2);
  ASSERT_EQ(filters2.Count(), 2);
  EXPECT_EQ(filters2[0]->Name, "FolderGUID");
  EXPECT_EQ(filters2[0]->Value, "\"{A}\"");
  EXPECT_EQ(filters2[1]->Name, "Cat");
  EXPECT_EQ(filters2[1]->Value, "");
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& f : sort2) got.emplace_back(f->Name, f->Asc);
  // With an order given, the score goes first and the named fields follow in their written order.
  // ASC sorts ascending; desc, or no direction as for Text, sorts descending.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{
                     {"<Score>", false}, {"HRID", true}, {"Updated", false}, {"Text", false}}));
}

// GUIDs are held in upper case: a filter on a GUID field of the server's own (with or without
// its suffix) or on the key gives its GUID in upper case; a parameter's value, and text that
// is no GUID, stay as the client wrote them.
TEST(QuarnSearch, FiltersNamingAGUIDFieldGiveTheGUIDInUpperCase) {
  const std::string lower = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  const std::string upper = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
  // SupplierGUID shows that a name ending in GUID does not decide the matter, and HRID that a
  // value shaped like a GUID does not either. In the key field the GUID is found behind its R_
  // prefix.
  const std::pair<std::string, std::string> cases[] = {
      {"FolderGUID=" + lower, upper},
      {NoFacetField("FolderGUID") + "=" + lower, upper},
      {NoFacetField("LifeCycleStateGUID") + "=" + lower, upper},
      {std::string(cQuarnSearchKeyField) + "=R_" + lower, "R_" + upper},
      {NoFacetField("FolderGUID") + "=not-a-guid", "not-a-guid"},
      {FacetField("SupplierGUID") + "=" + lower, lower},
      {NoFacetField("HRID") + "=" + lower, lower},
  };
  for (const auto& [line, value] : cases) {
    ZEN_SearchScope scope;
    scope.SearchOptions->SearchFilter = line;
    TGeneralFields filters;
    ScopeFilters(scope, filters);
    ASSERT_EQ(filters.Count(), 1) << line;
    EXPECT_EQ(filters[0]->Value, value) << line;
  }
}

}  // namespace
}  // namespace quarn
