// Names that look like other names, through the stand-alone launcher, a real Apache and
// mod_quarn on the embedded store: a name holding a character that shows nothing or turns the
// text around, bytes that are no UTF-8, or "." and "..", is refused with the name rule's own
// message and nothing is stored; a name written with combining accents is the same name as
// its composed spelling, stored once, in the composed form, and found by either spelling.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/pvx_json.h"
#include "tests/support/LaunchedServer.h"
#include "tests/support/LaunchedServerTest.h"
#include "tests/support/ShippedObjects.h"
#include "tests/support/WebMethodAnswers.h"

namespace quarn {
namespace {

using test_support::Answer;
using test_support::FirstMessage;
using test_support::MethodResult;
using test_support::Records;
using test_support::Succeeded;

using namespace test_support::shipped;

// A JSON string of the text: quotes and backslashes escaped, every other byte as it is (so
// that bytes which are no UTF-8 reach the server as they are).
std::string JsonString(const std::string& AText) {
  std::string out = "\"";
  for (char c : AText) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string FolderRecord(const std::string& AHRID) {
  return "{\"Records\":[{\"HRID\":" + JsonString(AHRID) + ",\"FolderTypeGUID\":\"" + cGenericFolderType + "\"}]}";
}

std::string ItemRecord(const std::string& AHRID, const std::string& ARevisionId, const std::string& AFolder) {
  return "{\"Records\":[{\"HRID\":" + JsonString(AHRID) + ",\"FolderGUID\":\"" + AFolder +
         "\",\"ContentTypeGUID\":\"" + cComponentType +
         "\",\"LifeCycleDefinitionGUID\":\"" + cLifeCycle + "\",\"RevisionNamingSchemeGUID\":\"" + cNumericScheme +
         "\",\"Revisions\":[{\"RevisionId\":" + JsonString(ARevisionId) + ",\"RevisionIdLevels\":[" +
         JsonString(ARevisionId) + "]}]}]}";
}

std::string SchemeRecord(const std::string& AHRID, const std::string& ALevelHRID) {
  return "{\"Records\":[{\"HRID\":" + JsonString(AHRID) + ",\"ItemRevisionSeparator\":\"-\",\"Levels\":[{\"HRID\":" +
         JsonString(ALevelHRID) +
         ",\"LevelIndex\":0,\"LevelSequence\":\"A-Z\",\"LevelSeparator\":\"\",\"MinimumWidth\":1}]}]}";
}

class NamesApacheTest : public test_support::TLaunchedServerTest {
 protected:
  // The folder the items go into, made on first use.
  std::string ItemFolder() {
    static std::string guid;
    if (guid.empty()) {
      std::unique_ptr<TJSONObject> added = Answer(Server().Json("AddZEN_Folders", FolderRecord("Items of names")));
      EXPECT_TRUE(Succeeded(*added)) << JSON::Stringify(*added);
      guid = test_support::FirstGUID(*added);
    }
    return guid;
  }
  std::string Item(const std::string& AHRID, const std::string& ARevisionId) {
    return ItemRecord(AHRID, ARevisionId, ItemFolder());
  }
  // The records a read answers for the filter.
  std::vector<std::string> HRIDs(const std::string& AMethod, const std::string& AFilter) {
    std::unique_ptr<TJSONObject> read = Answer(Server().Json(AMethod, "{\"Filter\":" + JsonString(AFilter) + "}"));
    EXPECT_TRUE(Succeeded(*read)) << JSON::Stringify(*read);
    std::vector<std::string> hrids;
    const TJSONList& records = Records(*read);
    for (int i = 0; i < records.Count(); ++i) hrids.push_back(JSONObjectToString(records.Child(i)->AsObject(), "HRID"));
    return hrids;
  }
};

TEST_F(NamesApacheTest, NamesThatHideCharactersOrAreNoTextAreRefusedWithTheRulesMessage) {
  const std::string invisible = "\nInvisible characters and direction marks are not permitted.";
  const std::string notUtf8 = "\nText that is not UTF-8 is not permitted.";
  const std::string dots = "\n\".\" and \"..\" are not permitted as names.";
  struct TCase {
    const char* Name;
    std::string Text;  // the name, or the part that makes it bad
    std::string Detail;
    bool Whole;  // the text is the whole name
  };
  const std::vector<TCase> cases = {
      {"right-to-left override U+202E", "\xE2\x80\xAE", invisible, false},
      {"left-to-right embedding U+202A", "\xE2\x80\xAA", invisible, false},
      {"right-to-left isolate U+2067", "\xE2\x81\xA7", invisible, false},
      {"right-to-left mark U+200F", "\xE2\x80\x8F", invisible, false},
      {"Arabic letter mark U+061C", "\xD8\x9C", invisible, false},
      {"zero-width space U+200B", "\xE2\x80\x8B", invisible, false},
      {"zero-width joiner U+200D", "\xE2\x80\x8D", invisible, false},
      {"word joiner U+2060", "\xE2\x81\xA0", invisible, false},
      {"byte-order mark U+FEFF", "\xEF\xBB\xBF", invisible, false},
      {"soft hyphen U+00AD", "\xC2\xAD", invisible, false},
      {"a byte that is no UTF-8", "\xFF", notUtf8, false},
      {"a lead byte cut short", "\xC3", notUtf8, false},
      {"an overlong slash", "\xC0\xAF", notUtf8, false},
      {"a surrogate", "\xED\xA0\x80", notUtf8, false},
      {"\".\"", ".", dots, true},
      {"\"..\"", "..", dots, true},
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string tag = std::to_string(++n);
    const std::string folderName = c.Whole ? c.Text : "Look" + tag + c.Text + "alike";
    std::unique_ptr<TJSONObject> folder = Answer(Server().Json("AddZEN_Folders", FolderRecord(folderName)));
    EXPECT_FALSE(Succeeded(*folder));
    EXPECT_EQ(FirstMessage(*folder), "Invalid folder HRID." + c.Detail);

    const std::string itemName = c.Whole ? c.Text : "LOOK" + tag + c.Text + "ALIKE";
    std::unique_ptr<TJSONObject> item = Answer(Server().Json("AddZEN_Items", Item(itemName, "1")));
    EXPECT_FALSE(Succeeded(*item));
    EXPECT_EQ(FirstMessage(*item), "Invalid item HRID." + c.Detail);

    const std::string revisionId = c.Whole ? c.Text : "1" + c.Text;
    std::unique_ptr<TJSONObject> revision =
        Answer(Server().Json("AddZEN_Items", Item("REVISION" + tag, revisionId)));
    EXPECT_FALSE(Succeeded(*revision));
    EXPECT_EQ(FirstMessage(*revision), "Invalid revision ID." + c.Detail);

    const std::string schemeName = c.Whole ? c.Text : "Scheme" + tag + c.Text;
    std::unique_ptr<TJSONObject> scheme =
        Answer(Server().Json("AddZEN_RevisionNamingSchemes", SchemeRecord(schemeName, "Level")));
    EXPECT_FALSE(Succeeded(*scheme));
    EXPECT_EQ(FirstMessage(*scheme), "Invalid revision naming scheme HRID." + c.Detail);
  }
  // Nothing of it was stored.
  EXPECT_TRUE(HRIDs("GetZEN_Folders", "HRID LIKE 'Look%' OR HRID = '.' OR HRID = '..'").empty());
  EXPECT_TRUE(HRIDs("GetZEN_Items", "HRID LIKE 'LOOK%' OR HRID LIKE 'REVISION%' OR HRID = '.'").empty());
  EXPECT_TRUE(HRIDs("GetZEN_RevisionNamingSchemes", "HRID LIKE 'Scheme%'").empty());
  // Letters beyond ASCII, dots inside a name and a plain space stay allowed.
  std::unique_ptr<TJSONObject> fine = Answer(Server().Json("AddZEN_Folders", FolderRecord("v1.2 \xC3\xA9t\xC3\xA9")));
  EXPECT_TRUE(Succeeded(*fine)) << JSON::Stringify(*fine);
}

// A name that shows nothing, or only dots: a blank, a no-break space, ". " and the like are
// refused with the rule's message for every name it holds for, and nothing is stored. A
// parameter's name holds no direction mark nor anything else the rule refuses in a name.
TEST_F(NamesApacheTest, BlankNamesAndParameterNamesWithDirectionMarksAreRefused) {
  const std::string blank = "\nA name made of blanks and dots only is not permitted.";
  for (const std::string& name : {std::string(" "), std::string("\xC2\xA0"), std::string(". "), std::string("  "),
                                  std::string(" ."), std::string(" .. "), std::string("\xE3\x80\x80"),
                                  std::string(".\xC2\xA0.")}) {
    SCOPED_TRACE("[" + name + "]");
    std::unique_ptr<TJSONObject> folder = Answer(Server().Json("AddZEN_Folders", FolderRecord(name)));
    EXPECT_FALSE(Succeeded(*folder));
    EXPECT_EQ(FirstMessage(*folder), "Invalid folder HRID." + blank);
    std::unique_ptr<TJSONObject> item = Answer(Server().Json("AddZEN_Items", Item(name, "1")));
    EXPECT_FALSE(Succeeded(*item));
    EXPECT_EQ(FirstMessage(*item), "Invalid item HRID." + blank);
    std::unique_ptr<TJSONObject> revision = Answer(Server().Json("AddZEN_Items", Item("BLANKREV", name)));
    EXPECT_FALSE(Succeeded(*revision));
    EXPECT_EQ(FirstMessage(*revision), "Invalid revision ID." + blank);
    std::unique_ptr<TJSONObject> scheme =
        Answer(Server().Json("AddZEN_RevisionNamingSchemes", SchemeRecord(name, "Level")));
    EXPECT_FALSE(Succeeded(*scheme));
    EXPECT_EQ(FirstMessage(*scheme), "Invalid revision naming scheme HRID." + blank);
    EXPECT_TRUE(HRIDs("GetZEN_Folders", "HRID = '" + name + "'").empty());
    EXPECT_TRUE(HRIDs("GetZEN_Items", "HRID = '" + name + "'").empty());
  }

  // Parameter names: of a folder, of a revision (through its item) and of links.
  const std::string invisible = "\nInvisible characters and direction marks are not permitted.";
  const std::string control = "\nControl characters are not permitted.";
  struct TCase {
    const char* Name;
    std::string Text;
    std::string Detail;
  };
  const std::vector<TCase> cases = {
      {"left-to-right mark U+200E", "\xE2\x80\x8E", invisible},
      {"right-to-left mark U+200F", "\xE2\x80\x8F", invisible},
      {"left-to-right embedding U+202A", "\xE2\x80\xAA", invisible},
      {"right-to-left override U+202E", "\xE2\x80\xAE", invisible},
      {"left-to-right isolate U+2066", "\xE2\x81\xA6", invisible},
      {"pop directional isolate U+2069", "\xE2\x81\xA9", invisible},
      {"a line feed", "\n", control},
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string tag = std::to_string(++n);
    // The name as a JSON string, a line feed written as its escape.
    std::string parameter = JsonString("Volt" + c.Text + "age");
    for (size_t at = parameter.find('\n'); at != std::string::npos; at = parameter.find('\n', at))
      parameter.replace(at, 1, "\\n");
    std::unique_ptr<TJSONObject> folder = Answer(Server().Json(
        "AddZEN_Folders", "{\"Records\":[{\"HRID\":\"Parameters " + tag + "\",\"FolderTypeGUID\":\"" +
                              cGenericFolderType + "\",\"FolderParameters\":[{\"HRID\":" + parameter +
                              ",\"DefaultValue\":\"1\"}]}]}"));
    EXPECT_FALSE(Succeeded(*folder));
    EXPECT_EQ(FirstMessage(*folder), "Invalid folder parameter HRID." + c.Detail);
    std::string item = Item("PARAMETERS" + tag, "1");
    item.replace(item.find("\"RevisionIdLevels\""), 0,
                 "\"RevisionParameters\":[{\"HRID\":" + parameter + ",\"ParameterValue\":\"1\"}],");
    std::unique_ptr<TJSONObject> added = Answer(Server().Json("AddZEN_Items", item));
    EXPECT_FALSE(Succeeded(*added));
    EXPECT_EQ(FirstMessage(*added), "Invalid item revision parameter HRID." + c.Detail);
  }
  EXPECT_TRUE(HRIDs("GetZEN_Folders", "HRID LIKE 'Parameters %'").empty());
  EXPECT_TRUE(HRIDs("GetZEN_Items", "HRID LIKE 'PARAMETERS%'").empty());
  // A parameter name with letters beyond ASCII and a blank inside stays allowed.
  std::unique_ptr<TJSONObject> fine = Answer(Server().Json(
      "AddZEN_Folders", "{\"Records\":[{\"HRID\":\"Parameters fine\",\"FolderTypeGUID\":\"" + std::string(cGenericFolderType) +
                            "\",\"FolderParameters\":[{\"HRID\":\"Nenn spannung \xC3\xA9\",\"DefaultValue\":\"1\"}]}]}"));
  EXPECT_TRUE(Succeeded(*fine)) << JSON::Stringify(*fine);
}

TEST_F(NamesApacheTest, ANameAndItsComposedSpellingAreOneName) {
  const std::string decomposed = "Cafe\xCC\x81";  // "e" and U+0301 COMBINING ACUTE ACCENT
  const std::string composed = "Caf\xC3\xA9";     // U+00E9
  // Stored in the composed form, whichever spelling came.
  std::unique_ptr<TJSONObject> first = Answer(Server().Json("AddZEN_Folders", FolderRecord(decomposed)));
  ASSERT_TRUE(Succeeded(*first)) << JSON::Stringify(*first);
  EXPECT_EQ(HRIDs("GetZEN_Folders", "HRID = '" + composed + "'"), std::vector<std::string>{composed});
  // The other spelling is the same name: refused as a duplicate.
  std::unique_ptr<TJSONObject> second = Answer(Server().Json("AddZEN_Folders", FolderRecord(composed)));
  EXPECT_FALSE(Succeeded(*second));
  EXPECT_EQ(FirstMessage(*second), "Duplicate folder HRID.");
  // A filter in either spelling finds the one folder.
  EXPECT_EQ(HRIDs("GetZEN_Folders", "HRID = '" + decomposed + "'"), std::vector<std::string>{composed});

  // Items: the composed item is there once, its revision's HRID composed too.
  const std::string itemDecomposed = "PUMPE\xCC\x88";  // "E" and U+0308 COMBINING DIAERESIS
  const std::string itemComposed = "PUMP\xC3\x8B";     // U+00CB
  std::unique_ptr<TJSONObject> item = Answer(Server().Json("AddZEN_Items", Item(itemDecomposed, "1")));
  ASSERT_TRUE(Succeeded(*item)) << JSON::Stringify(*item);
  std::unique_ptr<TJSONObject> again = Answer(Server().Json("AddZEN_Items", Item(itemComposed, "1")));
  EXPECT_FALSE(Succeeded(*again));
  EXPECT_EQ(FirstMessage(*again), "Duplicate item HRID: " + itemComposed + ".");
  EXPECT_EQ(HRIDs("GetZEN_Items", "HRID = '" + itemDecomposed + "'"), std::vector<std::string>{itemComposed});
  EXPECT_EQ(HRIDs("GetZEN_ItemRevisions", "HRID = '" + itemDecomposed + "-1'"),
            std::vector<std::string>{itemComposed + "-1"});

  // Naming schemes and their levels.
  std::unique_ptr<TJSONObject> scheme =
      Answer(Server().Json("AddZEN_RevisionNamingSchemes", SchemeRecord("Sche\xCC\x81ma", "Le\xCC\x81vel")));
  ASSERT_TRUE(Succeeded(*scheme)) << JSON::Stringify(*scheme);
  EXPECT_EQ(HRIDs("GetZEN_RevisionNamingSchemes", "HRID = 'Sch\xC3\xA9ma'"), std::vector<std::string>{"Sch\xC3\xA9ma"});
  std::unique_ptr<TJSONObject> schemeAgain =
      Answer(Server().Json("AddZEN_RevisionNamingSchemes", SchemeRecord("Sch\xC3\xA9ma", "Level")));
  EXPECT_FALSE(Succeeded(*schemeAgain));
  EXPECT_EQ(FirstMessage(*schemeAgain), "Duplicate revision naming scheme HRID.");
}

}  // namespace
}  // namespace quarn
