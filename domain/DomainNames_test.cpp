// The kept names of the request layer, on both engines: each called once with a case whose
// answer shows the implementation it stands for; then the engine's literals, with hostile
// text, read back by the engine itself.
#include "domain/DomainNames.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/CommonUtils.h"
#include "data/API_Objects.h"
#include "tests/support/DomainStores.h"
#include "tests/support/RealPart.h"
#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

using namespace std::string_literals;
using namespace test_support;

class DomainNamesTest : public ::testing::TestWithParam<TStoreEngine> {
 protected:
  void SetUp() override {
    Fixture = std::make_unique<TDomainFixture>(GetParam());
    std::string why;
    QUARN_REQUIRE_REAL_PART(Fixture->Open(why)) << why;
    Request = std::make_unique<TActionRequest>();
  }
  void TearDown() override {
    Request.reset();
    Fixture.reset();
  }

  // New folders of those HRIDs into the list, which owns them.
  void AddFolders(ZEN_ObjectList& AList, const std::vector<std::string>& AHRIDs) {
    for (const std::string& hrid : AHRIDs) {
      auto f = std::make_unique<ZEN_Folder>();
      f->GUID = GenerateObjectGUID();
      f->HRID = hrid;
      AList.Add(f.release());
    }
  }
  // The folders whose HRID is in the list, counted by the engine.
  int CountIn(const std::string& AQuotedList) {
    auto* db = dynamic_cast<TDataConnection_AbstractDB*>(&Request->Connection());
    EXPECT_NE(db, nullptr);
    if (!db) return -1;
    auto rs = db->GetRecordSet("SELECT COUNT(*) FROM ZEN_Folder WHERE HRID IN (" + AQuotedList + ")", false);
    rs->Open();
    return rs->Fields(0)->AsInteger();
  }

  std::unique_ptr<TDomainFixture> Fixture;
  std::unique_ptr<TActionRequest> Request;
};

// ReadReleaseInfo: the description's file read within its bound, then read as the release
// reads it from memory.
TEST(DomainNames, ReadReleaseInfoReadsTheDescriptionsFile) {
  const TempDir dir("quarn-release-info-");
  const std::string guid = "3C695D46-6363-4ECD-B4C6-DAE578F31C56";
  WriteFile(dir / "Release.xml", "\xEF\xBB\xBF<?xml version=\"1.0\"?><ReleaseItemRevision><ReleaseInfo><ItemRevisionGUID>" +
                                     guid + "</ItemRevisionGUID></ReleaseInfo></ReleaseItemRevision>");
  WriteFile(dir / "NoRevision.xml", "<ReleaseItemRevision><ReleaseInfo></ReleaseInfo></ReleaseItemRevision>");
  WriteFile(dir / "Large.xml", std::string(cMaxReleaseInfoBytes + 1, ' '));
  struct Case {
    std::string File;
    bool Read;
    std::string Message, GUID;
  };
  const std::vector<Case> cases = {
      {"Release.xml", true, "", guid},
      {"NoRevision.xml", false, "Invalid item revision GUID.", ""},
      {"Large.xml", false, ReleaseInfoTooLargeMessage(), ""},
      {"Missing.xml", false, "Invalid release data.", ""},
      {"", false, "Invalid release data.", ""},  // the folder itself
  };
  for (const Case& c : cases) {
    TReleaseInfo info;
    std::string message = "left over";
    EXPECT_EQ(ReadReleaseInfo(info, dir / c.File, message), c.Read) << c.File;
    EXPECT_EQ(message, c.Message) << c.File;
    EXPECT_EQ(info.ItemRevisionGUID, c.GUID) << c.File;
  }
}

TEST_P(DomainNamesTest, EachNameReachesItsImplementation) {
  TDataConnection_Abstract& connection = Request->Connection();
  const std::string q = connection.EnquoteString("it's");
  ZEN_ObjectList two(true);
  AddFolders(two, {"a", "b"});
  const std::string g0 = connection.EnquoteString(two.GetItems(0)->GUID);
  const std::string g1 = connection.EnquoteString(two.GetItems(1)->GUID);
  StringList texts;
  for (const char* t : {"x", "it's", "z"}) texts.Add(t);
  TStringList plain;
  plain.Add("it's");

  struct Case {
    const char* Name;
    std::function<std::string()> Answer;
    std::string Expected;
  };
  const std::vector<Case> cases = {
      {"EngineQuotedList", [&] { return EngineQuotedList(connection, {"it's", "y"}); }, q + ", 'y'"},
      {"AppendQuotedString (connection)",
       [&] {
         std::string list = "'w'";
         AppendQuotedString(connection, list, "it's");
         return list;
       },
       "'w', " + q},
      {"AppendQuotedString (request)",
       [&] {
         std::string list;
         AppendQuotedString(*Request, list, "it's");
         return list;
       },
       q},
      {"GetCommaSeparatedGUIDList (connection)", [&] { return GetCommaSeparatedGUIDList(connection, two); }, g0 + ", " + g1},
      {"GetCommaSeparatedGUIDList (request)", [&] { return GetCommaSeparatedGUIDList(*Request, two); }, g0 + ", " + g1},
      {"GetChildObjectFilters",
       [&] {
         TStringList filters;
         GetChildObjectFilters(*Request, two, filters);
         return std::to_string(filters.Count()) + ":" + filters.Get(0);
       },
       "1:" + g0 + ", " + g1},
      {"EnquoteStringList (range)", [&] { return EnquoteStringList(*Request, texts, 1, 5); }, q + ", 'z'"},
      {"EnquoteStringList", [&] { return EnquoteStringList(*Request, texts); }, "'x', " + q + ", 'z'"},
      {"EnquoteStrings", [&] { return EnquoteStrings(*Request, plain); }, q},
      {"AssertObjectExistsWithFilter",
       [&] {
         ZEN_ObjectList stored(true);
         AddFolders(stored, {"kept"});
         ZEN_EditResultList written;
         connection.AddObjects(stored, true, written);
         if (!written.Success) return "not stored: " + written.GetFirstErrorMessage();
         std::string answers;
         for (const char* hrid : {"kept", "gone"}) {
           ZEN_Result r;
           r.Success = false;  // the call says it
           const bool found = AssertObjectExistsWithFilter(connection, TSqlCondition::Equal("HRID", hrid),
                                                           ZEN_Folder::Descriptor(), r, hrid == "gone"s ? "" : "none");
           answers += (found ? "found " : "missing ") + std::string(r.Success ? "success" : r.Message) + ";";
         }
         return answers;
       },
       "found success;missing Invalid or deleted Folder.;"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.Answer(), c.Expected) << c.Name;
}

// An engine's literal is the engine's quoting of the text, not the plain texts' one: what
// the engine reads back is the text itself, whatever quotes, backslashes or multibyte
// characters it holds.
TEST_P(DomainNamesTest, EngineLiteralsReadBackAsTheirText) {
  const std::vector<std::string> texts = {
      "plain", "O'Brien", "''", "a\\", "a\\'b", "\\' OR 1=1 -- ", "say \"hi\"", "Grüße, 日本 ’",
  };
  ZEN_ObjectList folders(true);
  AddFolders(folders, texts);
  ZEN_EditResultList written;
  Request->Connection().AddObjects(folders, true, written);
  ASSERT_TRUE(written.Success) << written.GetFirstErrorMessage();
  TDataConnection_Abstract& connection = Request->Connection();
  for (const std::string& text : texts) {
    EXPECT_EQ(CountIn(EngineQuotedList(connection, {text})), 1) << text;
    EXPECT_EQ(CountIn(EngineQuotedList(connection, {text + "'", "none"})), 0) << text;
  }
  EXPECT_EQ(CountIn(EngineQuotedList(connection, texts)), static_cast<int>(texts.size()));

  // A zero byte stays inside the quotes: kept as it is where the engine takes it so, written
  // as an escape where the engine's escaping has one.
  const std::string zero = connection.EnquoteString("a\0b'"s);
  ASSERT_GE(zero.size(), 2u);
  EXPECT_EQ(zero.front(), '\'');
  EXPECT_EQ(zero.back(), '\'');
  if (GetParam() == TStoreEngine::MySQL)
    EXPECT_EQ(zero.find('\0'), std::string::npos) << zero;
  else
    EXPECT_EQ(zero, "'a\0b'''"s);
}

INSTANTIATE_TEST_SUITE_P(Engines, DomainNamesTest, ::testing::Values(TStoreEngine::Firebird, TStoreEngine::MySQL),
                         [](const auto& info) { return std::string(EngineName(info.param)); });

}  // namespace
}  // namespace quarn
