// Client filters through the stand-alone launcher, a real Apache and mod_quarn on a fresh data
// folder (embedded Firebird, access control "None" on loopback): a filter of 10,000 terms is
// refused with the bound on terms in its message, one at the bound still answers with the
// rows it names, "&" outside the engines' bit test and a zero byte in a filter are refused
// with the filter's own messages, and a GUID in lower case finds what it names.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "base/SystemExt.h"
#include "base/pvx_json.h"
#include "data/SQLParser.h"
#include "tests/support/LaunchedServer.h"
#include "tests/support/LaunchedServerTest.h"
#include "tests/support/WebMethodAnswers.h"
#include "tests/support/ShippedObjects.h"

namespace quarn {
namespace {

using test_support::Answer;
using test_support::Field;
using test_support::MethodResult;
using test_support::Records;
using test_support::Succeeded;

using namespace test_support::shipped;

// A JSON string literal of the text (quotes, backslashes and control characters escaped).
std::string JsonText(const std::string& AText) {
  std::string r = "\"";
  for (const char c : AText) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      r += '\\';
      r += c;
    } else if (u < 32) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
      r += escaped;
    } else {
      r += c;
    }
  }
  return r + "\"";
}

// "HRID = 'F0' OR HRID = 'F1' OR ..." of ACount terms.
std::string HRIDTerms(int ACount) {
  std::string f;
  for (int i = 0; i < ACount; ++i) f += (i ? " OR HRID = 'F" : "HRID = 'F") + std::to_string(i) + "'";
  return f;
}

// The tests share one server: each adds and looks for objects of its own names.
class FilterApacheTest : public test_support::TLaunchedServerTest {
 protected:
  std::unique_ptr<TJSONObject> Items(const std::string& AFilter) {
    return Answer(Server().Json("GetZEN_Items", "{\"Filter\":" + JsonText(AFilter) + ",\"SessionHandle\":\"test\"}"));
  }
};

TEST_F(FilterApacheTest, FiltersPastTheBoundsAreRefusedAndOneAtTheBoundAnswers) {
  // Three items whose HRIDs the filters below name among many that name nothing.
  std::unique_ptr<TJSONObject> folder = Answer(Server().Json(
      "AddZEN_Folders", std::string("{\"Records\":[{\"HRID\":\"Filters\",\"FolderTypeGUID\":\"") + cGenericFolderType +
                            "\"}],\"SessionHandle\":\"test\"}"));
  ASSERT_TRUE(Succeeded(*folder)) << JSON::Stringify(*folder);
  const std::string folderGUID = test_support::FirstGUID(*folder);
  const std::set<std::string> named = {"F0", "F500", "F999"};
  std::string records;
  for (const std::string& hrid : {std::string("F0"), std::string("F500"), std::string("F999"), std::string("F1000")})
    records += std::string(records.empty() ? "" : ",") + "{\"HRID\":\"" + hrid + "\",\"FolderGUID\":\"" + folderGUID +
               "\",\"ContentTypeGUID\":\"" + cComponentType + "\",\"LifeCycleDefinitionGUID\":\"" + cLifeCycle +
               "\",\"RevisionNamingSchemeGUID\":\"" + cNumericScheme +
               "\",\"Revisions\":[{\"RevisionId\":\"1\",\"RevisionIdLevels\":[\"1\"]}]}";
  std::unique_ptr<TJSONObject> items =
      Answer(Server().Json("AddZEN_Items", "{\"Records\":[" + records + "],\"SessionHandle\":\"test\"}"));
  ASSERT_TRUE(Succeeded(*items)) << JSON::Stringify(*items);

  // 10,000 terms: refused with the bound, nothing read.
  std::unique_ptr<TJSONObject> tooMany = Items(HRIDTerms(10000));
  EXPECT_FALSE(Succeeded(*tooMany));
  const std::string refusal = JSONObjectToString(MethodResult(*tooMany), "Message");
  EXPECT_EQ(refusal.rfind("More than " + std::to_string(cMaxFilterTerms) + " terms in the filter (at position ", 0),
            0u)
      << refusal;
  EXPECT_EQ(Records(*tooMany).Count(), 0);
  // One past the bound likewise.
  std::unique_ptr<TJSONObject> onePast = Items(HRIDTerms(cMaxFilterTerms + 1));
  EXPECT_FALSE(Succeeded(*onePast));
  EXPECT_EQ(JSONObjectToString(MethodResult(*onePast), "Message").rfind("More than 1000 terms in the filter", 0), 0u)
      << JSON::Stringify(*onePast);

  // At the bound (and ordered): exactly the items it names.
  std::unique_ptr<TJSONObject> atBound = Items(HRIDTerms(cMaxFilterTerms) + " order by HRID");
  ASSERT_TRUE(Succeeded(*atBound)) << JSONObjectToString(MethodResult(*atBound), "Message");
  std::set<std::string> found;
  for (int i = 0; i < Records(*atBound).Count(); ++i) found.insert(Field(Records(*atBound), i, "HRID"));
  EXPECT_EQ(found, named);

  // A list of values at their bound is one term: it answers too.
  std::string list = "HRID IN (";
  for (int i = 0; i < cMaxTermValues; ++i) list += (i ? ",'F" : "'F") + std::to_string(i * 500) + "'";
  std::unique_ptr<TJSONObject> listed = Items(list + ")");
  ASSERT_TRUE(Succeeded(*listed)) << JSONObjectToString(MethodResult(*listed), "Message");
  EXPECT_EQ(Records(*listed).Count(), 3);  // F0, F500 and F1000
}

// GUIDs are stored in upper case; a filter naming one in lower case finds the same rows as
// in upper case (the engine here compares text with regard to case).
TEST_F(FilterApacheTest, AGUIDInLowerCaseFindsWhatItNames) {
  std::unique_ptr<TJSONObject> folder = Answer(Server().Json(
      "AddZEN_Folders", std::string("{\"Records\":[{\"HRID\":\"Cased\",\"FolderTypeGUID\":\"") + cGenericFolderType +
                            "\"}],\"SessionHandle\":\"test\"}"));
  ASSERT_TRUE(Succeeded(*folder)) << JSON::Stringify(*folder);
  const std::string folderGUID = test_support::FirstGUID(*folder);
  std::unique_ptr<TJSONObject> item = Answer(Server().Json(
      "AddZEN_Items", "{\"Records\":[{\"HRID\":\"CASED-1\",\"FolderGUID\":\"" + folderGUID +
                          "\",\"ContentTypeGUID\":\"" + cComponentType + "\",\"LifeCycleDefinitionGUID\":\"" +
                          cLifeCycle + "\",\"RevisionNamingSchemeGUID\":\"" + cNumericScheme +
                          "\",\"Revisions\":[{\"RevisionId\":\"1\",\"RevisionIdLevels\":[\"1\"]}]}],"
                          "\"SessionHandle\":\"test\"}"));
  ASSERT_TRUE(Succeeded(*item)) << JSON::Stringify(*item);
  const std::string itemGUID = test_support::FirstGUID(*item);
  ASSERT_EQ(itemGUID, UpperCase(itemGUID));
  const std::string lowerItem = LowerCase(itemGUID), lowerFolder = LowerCase(folderGUID);
  for (const std::string& filter : {"GUID = '" + lowerItem + "'", "FolderGUID = '" + lowerFolder + "'",
                                    "GUID IN ('" + lowerItem + "', '" + lowerFolder + "')",
                                    "'" + lowerItem + "' = GUID", "GUID LIKE '" + lowerItem.substr(0, 8) + "%'"}) {
    std::unique_ptr<TJSONObject> found = Items(filter);
    ASSERT_TRUE(Succeeded(*found)) << filter << ": " << JSON::Stringify(*found);
    ASSERT_EQ(Records(*found).Count(), 1) << filter << ": " << JSON::Stringify(*found);
    EXPECT_EQ(Field(Records(*found), 0, "GUID"), itemGUID) << filter;
  }
}

TEST_F(FilterApacheTest, AmpersandsAndZeroBytesAreRefused) {
  struct TCase {
    std::string Filter, Message;
  };
  const TCase cases[] = {
      {"HRID = 'a' OR HRID & 1 & 2 = 0", "The character \"&\" is not allowed in the filter (at position "},
      {"HRID = 'a' OR 1 & HRID = 1", "The character \"&\" is not allowed in the filter (at position "},
      {"HRID = 'a' OR HRID + 1 & 2 = 0", "The character \"&\" is not allowed in the filter (at position "},
      // A zero byte once ended the text that the filter check saw: what followed it went unseen.
      {std::string("HRID = 'a'\0 OR 1 = 1", 20), "A control character in the filter (at position "},
      {std::string("HRID = 'a\0' OR 1 = 1", 20), "A control character in the filter (at position "},
      {"HRID = 'a'\x01 OR 1 = 1", "A control character in the filter (at position "},
  };
  for (const TCase& c : cases) {
    std::unique_ptr<TJSONObject> answer = Items(c.Filter);
    EXPECT_FALSE(Succeeded(*answer)) << JsonText(c.Filter);
    const std::string message = JSONObjectToString(MethodResult(*answer), "Message");
    EXPECT_EQ(message.rfind(c.Message, 0), 0u) << JsonText(c.Filter) << ": " << message;
  }
}

}  // namespace
}  // namespace quarn
