// The parameter lookup on real stores of both engines, through the handler as the
// application runs it: the caller's session, the JSONP answer and its escaping, values that
// try to change the filter, planned-only items, and lists far beyond one page or one "In"
// list. Also the revision statistics endpoint and the places of both in the recognisers.
#include "api/ParamServer.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "api/ItemRevisionStatisticServer.h"
#include "api/QuarnXApp.h"
#include "data/API_Objects.h"
#include "tests/support/BusinessRuleStores.h"
#include "tests/support/FakeHttpHost.h"
#include "tests/support/QueryEncoding.h"

namespace quarn {
namespace {

using namespace test_support;

::testing::Environment* const gMariaDB = RegisterMariaDBTestEnvironment();

constexpr const char* cGoodSession = "5E551000-0000-4000-8000-000000000001";
// A valid session of a caller who is no administrator and owns nothing in the store.
constexpr const char* cOutsiderSession = "5E551000-0000-4000-8000-000000000002";

// A caller whose session is valid only for cGoodSession (an administrator, who reads
// everything) and cOutsiderSession (who may read only what is shared with him: nothing).
class TLookupCaller : public TTestAccessControl {
 public:
  void ValidateSession(const std::string& ASessionHandle, ZEN_Result& AResult) override {
    FSessionHandle = ASessionHandle;
    Admin = ASessionHandle == cGoodSession;
    if (ASessionHandle == cGoodSession || ASessionHandle == cOutsiderSession)
      AResult.Success = true;
    else
      AResult.SetError("Invalid session.");
  }
};

using test_support::Encoded;

struct TAnswer {
  int Status = 0;
  std::string ContentType;
  std::string Body;
  bool NoSniff = false;
};

// One request through the recogniser the application chose for it.
TAnswer Ask(const std::string& AURL, const std::string& AQuery, const std::string& AMethod = "GET",
            const std::string& ABody = "") {
  TRecordingAdapter adapter;
  adapter.Method = AMethod;
  adapter.URLText = AURL;
  adapter.QueryText = AQuery;
  adapter.Body = ABody;
  if (!ABody.empty()) adapter.Vars["CONTENT_LENGTH"] = std::to_string(ABody.size());
  THandlerRun run(adapter);
  const TQuarnRequestRecogniser* recogniser = FindQuarnRequestRecogniser(run.Request);
  EXPECT_TRUE(recogniser && recogniser->Handler) << AURL;
  if (!recogniser || !recogniser->Handler) return {};
  run.Server = recogniser->Handler(run.Request, run.Response);
  if (auto* lookup = dynamic_cast<TItemByParamServer*>(run.Server.get()))
    lookup->ActionRequest().SetAccessControl(std::make_unique<TLookupCaller>());
  run.ProcessAndCompose();
  return {adapter.Status, run.Response.ContentType, adapter.Sent, adapter.HasHeader("X-Content-Type-Options")};
}

std::string Query(const std::string& AName, const std::string& AValue, const std::string& AFunction = "cb",
                  const std::string& ASession = cGoodSession) {
  return "ParamName=" + Encoded(AName) + "&ParamValue=" + Encoded(AValue) + "&FunctionName=" + Encoded(AFunction) +
         "&SessionID=" + Encoded(ASession);
}

TEST(ParamLookupText, FunctionNamesAreIdentifiersOrDottedIdentifiers) {
  for (const auto& [name, good] : std::vector<std::tuple<std::string, bool>>{
           {"cb", true},
           {"jQuery_123.$cb", true},
           {"a.b.c", true},
           {"_", true},
           {std::string(128, 'x'), true},
           {std::string(129, 'x'), false},
           {"", false},
           {"alert(1)//", false},
           {"1cb", false},
           {"a..b", false},
           {"a.", false},
           {".a", false},
           {"cb;x", false},
           {"c b", false},
           {"cb\n", false},
           {"caf\xC3\xA9", false},
       })
    EXPECT_EQ(IsJSONPFunctionName(name), good) << name;
}

TEST(ParamLookupText, ValuesAreEscapedForTheJSONAndTheScriptString) {
  EXPECT_EQ(JSONStringText("plain 123-ABC"), "plain 123-ABC");
  EXPECT_EQ(JSONStringText("a\"b\\c\n\x01"), "a\\\"b\\\\c\\n\\u0001");
  EXPECT_EQ(ScriptStringText("plain 123-ABC \xC3\xA9"), "plain 123-ABC \xC3\xA9");
  EXPECT_EQ(ScriptStringText("a'b\\c</script>\r\n\x02"), "a\\'b\\\\c\\u003C/script>\\r\\n\\x02");
  EXPECT_EQ(ScriptStringText("x\xE2\x80\xA8y\xE2\x80\xA9z\xE2\x80\x94"), "x\\u2028y\\u2029z\xE2\x80\x94");
  EXPECT_EQ(ItemsJSONText({{"v\"1", "G1"}, {"v2", "G2"}}),
            R"({"items":[{"brenquilUid": "v\"1", "itemGUID": "G1"},{"brenquilUid": "v2", "itemGUID": "G2"}]})");
  EXPECT_EQ(ItemsJSONText({}), R"({"items":[]})");
}

TEST(ParamLookupText, ValueListsSplitAtCommasAndBlanksUnlessQuoted) {
  using V = std::vector<std::string>;
  for (const auto& [text, values] : std::vector<std::tuple<std::string, V>>{
           {"a,b,c", V{"a", "b", "c"}},
           {"  a , b ", V{"a", "b"}},
           {"a b", V{"a", "b"}},
           {"a,", V{"a", ""}},
           {"a,,b", V{"a", "", "b"}},
           {"\"a b,c\",d", V{"a b,c", "d"}},
           {"\"say \"\"hi\"\"\"", V{"say \"hi\""}},
           {"", V{}},
           {"   ", V{}},
       })
    EXPECT_EQ(SplitParamValues(text), values) << text;
}

TEST(ParamLookupRecognisers, LookupsComeFirstAndStatisticsLast) {
  for (const auto& [url, query, name] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"/quarn/x/getitembyparam2", "", "TItemByParamServer"},
           {"/quarn/GetItemByParam", "server=fs", "TItemByParamServer"},
           {"/quarn/x/CHECKREVISION", "", "TItemRevisionStatisticServer"},
           {"/quarn/ReleaseItemRevision", "", "TItemRevisionReleaseServer"},
       }) {
    TRecordingAdapter adapter;
    adapter.URLText = url;
    adapter.QueryText = query;
    THttpRequest request(adapter);
    const TQuarnRequestRecogniser* recogniser = FindQuarnRequestRecogniser(request);
    ASSERT_NE(recogniser, nullptr) << url;
    EXPECT_EQ(std::string(recogniser->Name), name) << url;
  }
}

TEST(RevisionStatistics, AnswersOneEmptyLineWhateverTheMethodAndBody) {
  for (const auto& [method, body] :
       std::vector<std::tuple<std::string, std::string>>{{"GET", ""}, {"POST", "counted=1&x=2"}, {"PUT", "abc"}}) {
    const TAnswer answer = Ask("/quarn/x/CHECKREVISION", "", method, body);
    EXPECT_EQ(answer.Status, 200) << method;
    EXPECT_EQ(answer.Body, "\r\n") << method;
  }
}

// ---------------------------------------------------------------------------------------
// On real stores.

class ParamLookupStoreTest : public TBusinessRuleStoreTest {
 protected:
  // An item with one revision per state given, each revision carrying the parameter
  // APartName with the values given for it (one list per revision); answers the item's GUID.
  std::string StoreItem(const std::string& AHRID, const std::vector<bool>& ALive,
                        const std::vector<std::vector<std::string>>& AValues, const std::string& AName = "Part No.") {
    std::vector<std::unique_ptr<ZEN_Object>> objects;
    AddItem(objects, AHRID, ALive, AValues, AName);
    WriteObjects(std::move(objects));
    return LastItem;
  }
  void AddItem(std::vector<std::unique_ptr<ZEN_Object>>& AObjects, const std::string& AHRID,
               const std::vector<bool>& ALive, const std::vector<std::vector<std::string>>& AValues,
               const std::string& AName = "Part No.") {
    auto item = std::make_unique<ZEN_Item>();
    item->GUID = GenerateObjectGUID();
    item->HRID = AHRID;
    item->FolderGUID = cRootFolderGUID;
    item->ContentTypeGUID = cContentTypeGUID;
    item->LifeCycleDefinitionGUID = cLifeCycleGUID;
    item->RevisionNamingSchemeGUID = cSchemeGUID;
    LastItem = item->GUID;
    for (size_t i = 0; i < ALive.size(); ++i) {
      auto revision = std::make_unique<ZEN_ItemRevision>();
      revision->GUID = GenerateObjectGUID();
      revision->HRID = AHRID + "-" + std::to_string(i + 1);
      revision->RevisionId = std::to_string(i + 1);
      revision->ItemGUID = item->GUID;
      revision->LifeCycleStateGUID = ALive[i] ? cReleasedStateGUID : cInitialStateGUID;
      if (i < AValues.size())
        for (const std::string& value : AValues[i]) {
          auto parameter = std::make_unique<ZEN_ItemRevisionParameter>();
          parameter->GUID = GenerateObjectGUID();
          parameter->HRID = AName;
          parameter->ParameterValue = value;
          parameter->ItemRevisionGUID = revision->GUID;
          AObjects.push_back(std::move(parameter));
        }
      AObjects.push_back(std::move(revision));
    }
    AObjects.push_back(std::move(item));
  }

  std::string LastItem;
};

TEST_P(ParamLookupStoreTest, OneValueAnswersTheItemOfALiveRevisionOnly) {
  if (!StoreReady()) return;
  const std::string live = StoreItem("LIVE", {false, true}, {{"PN-100"}, {}});
  StoreItem("PLANNED", {false, false}, {{"PN-200"}, {"PN-200"}});
  const std::string odd = StoreItem("ODD", {true}, {{"a'b\"c</script>\\"}});
  for (const auto& [query, body] : std::vector<std::tuple<std::string, std::string>>{
           {Query("Part No.", "PN-100"), "cb('" + live + "');"},
           {Query("Part No.", "PN-200"), "cb('');"},
           {Query("Part No.", "PN-404"), "cb('');"},
           {Query("Other", "PN-100"), "cb('');"},
           {Query("Part No.", "a'b\"c</script>\\", "my.cb"), "my.cb('" + odd + "');"},
           // Values that try to change the filter find nothing.
           {Query("Part No.", "x' or '1'='1"), "cb('');"},
           {Query("Part No.' or '1'='1", "PN-100"), "cb('');"},
           // No answer at all: a parameter missing, no or a refused session, a function that
           // is no identifier.
           {"ParamName=Part%20No.&FunctionName=cb&SessionID=" + std::string(cGoodSession), ""},
           {"ParamValue=PN-100&FunctionName=cb&SessionID=" + std::string(cGoodSession), ""},
           {"ParamName=Part%20No.&ParamValue=PN-100&SessionID=" + std::string(cGoodSession), ""},
           {Query("Part No.", "PN-100", "cb", ""), ""},
           {"ParamName=Part%20No.&ParamValue=PN-100&FunctionName=cb", ""},
           {Query("Part No.", "PN-100", "cb", "5E551000-0000-4000-8000-00000000BAD0"), ""},
           // The caller's rights apply: one who may see none of the items finds none.
           {Query("Part No.", "PN-100", "cb", cOutsiderSession), "cb('');"},
           {Query("Part No.", "PN-100", "alert(1)//"), ""},
       }) {
    const TAnswer answer = Ask("/quarn/GetItemByParam", query);
    EXPECT_EQ(answer.Status, 200) << query;
    EXPECT_EQ(answer.ContentType, "application/json") << query;
    EXPECT_EQ(answer.Body, body) << query;
    EXPECT_FALSE(answer.NoSniff) << "a page must be able to run the answer";
  }
  // The lookups changed nothing.
  EXPECT_EQ(StoredCount(ZEN_ItemRevisionParameter::Descriptor(), ""), 4);
  EXPECT_EQ(StoredCount(ZEN_ItemRevision::Descriptor(), ""), 5);
  EXPECT_EQ(StoredCount(ZEN_Item::Descriptor(), ""), 3);
}

TEST_P(ParamLookupStoreTest, ManyValuesAnswerEachLiveItemOnceWithItsFirstValue) {
  if (!StoreReady()) return;
  // Two values on two revisions of one item; an item whose revisions are all planned; a
  // value with every character that could end the script string.
  const std::string both = StoreItem("BOTH", {true, false}, {{"V-1"}, {"V-2"}});
  StoreItem("PLANNED", {false}, {{"V-3"}});
  const std::string odd = StoreItem("ODD", {true}, {{"a'b\"c</script>\\"}});
  const std::string oddJSON = R"({"brenquilUid": "a'b\"c</script>\\", "itemGUID": ")" + odd + "\"}";
  for (const auto& [values, items] : std::vector<std::tuple<std::string, std::string>>{
           {"V-1,V-2", R"({"brenquilUid": "V-1", "itemGUID": ")" + both + "\"}"},
           {"V-2, V-1", R"({"brenquilUid": "V-2", "itemGUID": ")" + both + "\"}"},
           {"v-1", R"({"brenquilUid": "V-1", "itemGUID": ")" + both + "\"}"},
           {"V-3", ""},
           {"V-1,V-3,\"a'b\"\"c</script>\\\"", R"({"brenquilUid": "V-1", "itemGUID": ")" + both + "\"}," + oddJSON},
       }) {
    const TAnswer answer = Ask("/quarn/GetItemByParam2", Query("Part No.", values));
    // MySQL compares the values without regard to case, Firebird exactly.
    if (values == "v-1" && GetParam() == TStoreEngine::Firebird) {
      EXPECT_EQ(answer.Body, "") << values;
      continue;
    }
    EXPECT_EQ(answer.ContentType, "application/json");
    EXPECT_EQ(answer.Body, "cb('" + ScriptStringText("{\"items\":[" + items + "]}") + "');") << values;
  }
  // Nothing found, an empty list, a value that tries to change the filter: no answer.
  for (const std::string& values : {std::string("V-404"), std::string(""), std::string("x' or '1'='1"),
                                    std::string("V-1') or ('1'='1")})
    EXPECT_EQ(Ask("/quarn/GetItemByParam2", Query("Part No.", values)).Body, "") << values;
  EXPECT_EQ(Ask("/quarn/GetItemByParam2", Query("Part No.", "V-1", "cb", "")).Body, "");
  EXPECT_EQ(Ask("/quarn/GetItemByParam2", Query("Part No.", "V-1", "x=1;cb")).Body, "");
  EXPECT_EQ(StoredCount(ZEN_ItemRevisionParameter::Descriptor(), ""), 4);
}

TEST_P(ParamLookupStoreTest, TwoThousandValuesAndSixHundredLiveRevisionsAnswerEveryItem) {
  if (!StoreReady()) return;
  // 600 items with a live revision and a planned one (1200 revisions for the live read to
  // page through), each found by its own value; 1400 values match nothing.
  std::vector<std::unique_ptr<ZEN_Object>> objects;
  std::vector<std::string> items;
  for (int i = 0; i < 600; ++i) {
    AddItem(objects, "MANY" + std::to_string(i), {true, false}, {{"M-" + std::to_string(i)}, {}});
    items.push_back(LastItem);
  }
  WriteObjects(std::move(objects));
  std::string values;
  for (int i = 0; i < 2000; ++i) values += (i ? "," : "") + std::string("M-") + std::to_string(i);
  std::vector<TParamItem> found;
  TActionRequest request;
  request.SetAccessControl(std::make_unique<TLookupCaller>());
  std::string message;
  ASSERT_TRUE(request.AuthenticateSession(cGoodSession, message)) << message;
  ASSERT_TRUE(FindItemsByParam(request, "Part No.", SplitParamValues(values), found));
  ASSERT_EQ(found.size(), 600u);
  for (int i = 0; i < 600; ++i) {
    EXPECT_EQ(found[i].Value, "M-" + std::to_string(i));
    EXPECT_EQ(found[i].ItemGUID, items[i]);
  }
  // The same through the handler: every item in the answer.
  const TAnswer answer = Ask("/quarn/GetItemByParam2", Query("Part No.", values));
  for (int i = 0; i < 600; i += 37)
    EXPECT_NE(answer.Body.find(items[i]), std::string::npos) << i;
  EXPECT_EQ(answer.Body, "cb('" + ScriptStringText(ItemsJSONText(found)) + "');");
}

// More rows than a page for one block of values and one block of items: a value carried
// by a page of revisions and one more, all of one item, and a value of another item written
// after them (on Firebird its parameter and its revision come after the full first pages).
TEST_P(ParamLookupStoreTest, RowsPastAFullPageAreReadForParametersAndLiveRevisions) {
  if (!StoreReady()) return;
  const size_t revisions = static_cast<size_t>(cParamLookupPageSize) + 1;
  const std::string bulk =
      StoreItem("BULK", std::vector<bool>(revisions, true), std::vector<std::vector<std::string>>(revisions, {"P-BULK"}));
  const std::string late = StoreItem("LATE", {true}, {{"P-LATE"}});
  const std::string answer = Ask("/quarn/GetItemByParam2", Query("Part No.", "P-BULK,P-LATE")).Body;
  EXPECT_EQ(answer, "cb('" + ScriptStringText(ItemsJSONText({{"P-BULK", bulk}, {"P-LATE", late}})) + "');");
  EXPECT_EQ(Ask("/quarn/GetItemByParam2", Query("Part No.", "P-LATE,P-BULK")).Body,
            "cb('" + ScriptStringText(ItemsJSONText({{"P-LATE", late}, {"P-BULK", bulk}})) + "');");
}

// The values' index holds their first 100 characters: values that share those and differ
// after them, a value of two-byte characters whose hundredth character is where the bytes
// would be cut otherwise, and (by the single look-up) a stored value with trailing blanks are
// found as the whole comparison finds them; the first 100 characters alone find nothing.
TEST_P(ParamLookupStoreTest, LongValuesAreFoundByTheirWholeText) {
  if (!StoreReady()) return;
  const std::string start(100, 'x');
  std::string wide;
  for (int i = 0; i < 99; ++i) wide += "\xC3\xBC";  // u with diaeresis
  wide += "\xC3\xB6";                               // the hundredth: o with diaeresis
  const std::string wideFirst = wide + "\xC3\xA4-1", wideSecond = wide + "\xC3\xA4-2";
  const std::string first = StoreItem("FIRST", {true}, {{start + "-first"}});
  const std::string second = StoreItem("SECOND", {true}, {{start + "-second"}});
  const std::string wide1 = StoreItem("WIDE1", {true}, {{wideFirst}});
  const std::string wide2 = StoreItem("WIDE2", {true}, {{wideSecond}});
  const std::string padded = StoreItem("PADDED", {true}, {{"PN-7   "}});

  TActionRequest request;
  request.SetAccessControl(std::make_unique<TLookupCaller>());
  std::string message;
  ASSERT_TRUE(request.AuthenticateSession(cGoodSession, message)) << message;
  EXPECT_EQ(FindItemByParam(request, "Part No.", start + "-second"), second);
  EXPECT_EQ(FindItemByParam(request, "Part No.", wideFirst), wide1);
  EXPECT_EQ(FindItemByParam(request, "Part No.", "PN-7"), padded);
  EXPECT_EQ(FindItemByParam(request, "Part No.", start), "");
  EXPECT_EQ(FindItemByParam(request, "Part No.", wide), "");

  std::vector<TParamItem> found;
  ASSERT_TRUE(FindItemsByParam(request, "Part No.", {wideSecond, start, start + "-first", wide}, found));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].ItemGUID, wide2);
  EXPECT_EQ(found[0].Value, wideSecond);
  EXPECT_EQ(found[1].ItemGUID, first);
  EXPECT_EQ(found[1].Value, start + "-first");
}

INSTANTIATE_TEST_SUITE_P(Engines, ParamLookupStoreTest,
                         ::testing::Values(TStoreEngine::Firebird, TStoreEngine::MySQL), EngineTestName);

}  // namespace
}  // namespace quarn
