// List boxes and combo boxes in forms on an embedded Firebird store, through the handler
// registry on requests held in memory: a 60-row lookup table (its catalog names differ from
// the column names, one hostile row), a parametric query, a query that fails half-way, and
// a table whose relationship field points at the lookup table.
#include "documents/StdLists.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "base/CommonUtils.h"
#include "base/SystemXML.h"
#include "data/SystemConnectorsIBO.h"
#include "data/SystemDatabase.h"
#include "documents/Forms.h"
#include "documents/PageServer.h"
#include "documents/StdContainers.h"
#include "documents/WebCanvas.h"
#include "documents/WebTemplates.h"
#include "server/SystemCatalog.h"
#include "server/SystemServer.h"
#include "tests/support/EmbeddedFirebird.h"
#include "tests/support/FakeHttpHost.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RealPart.h"
#include "tests/support/TestTables.h"
#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

using test_support::AddTestTable;
using test_support::TRecordingAdapter;

constexpr const char* cHostileName = "\"><script>document.title='owned'</script>";
constexpr const char* cHostileCode = "\" onmouseover=\"alert(1)";

// Element text as the page writes entry texts.
std::string Esc(const std::string& AText) {
  std::string out;
  for (const char c : AText) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '"') out += "&quot;";
    else if (c == '\'') out += "&#39;";
    else out += c;
  }
  return out;
}

// The label of lookup row `id`: the labels run backwards, so that sorting them changes the
// order.
std::string LabelOf(int id) {
  if (id == 60) return cHostileName;
  return "Entry " + std::string(id > 51 ? "0" : "") + std::to_string(61 - id);
}

// A combo box with its three parts; `AAttrs` are the combo box's own attributes.
std::string Combo(const std::string& AName, const std::string& AAttrs, const std::string& AListAttrs = {}) {
  return "    <c pvx:class=\"ComboBox\" pvx:name=\"" + AName + "\" " + AAttrs +
         " Width=\"40000\" Height=\"6000\">\n"
         "      <e pvx:class=\"ComboInplaceEdit\" pvx:name=\"" + AName + "Edit\" Width=\"30000\" Height=\"6000\"/>\n"
         "      <b pvx:class=\"ComboInplaceButton\" pvx:name=\"" + AName + "Button\" Left=\"30000\" Width=\"6000\" "
         "Height=\"6000\"/>\n"
         "      <l pvx:class=\"PopupListbox\" pvx:name=\"" + AName + "List\" " + AListAttrs +
         " Top=\"6000\" Width=\"40000\" Height=\"30000\"/>\n"
         "    </c>\n";
}

std::string ListsTemplate() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<pvx:object pvx:name=\"Lists\" DataSource=\"Picks\">\n"
         "  <d pvx:class=\"Band\" pvx:name=\"Detail\" Height=\"50000\">\n" +
         Combo("C50", "LookupDataSource=\"Lookup\" LookupDataField=\"Key\" LookupTextField=\"Label\"") +
         Combo("CAll", "LookupDataSource=\"Lookup\" LookupDataField=\"Key\" LookupTextField=\"Label\" "
                       "LookupMaxRecords=\"-1\"") +
         Combo("CNone", "LookupDataSource=\"Lookup\" LookupDataField=\"Key\" LookupTextField=\"Label\" "
                        "LookupMaxRecords=\"0\"") +
         Combo("C10", "LookupDataSource=\"Lookup\" LookupDataField=\"Key\" LookupTextField=\"Label\" "
                      "LookupMaxRecords=\"10\" Style=\"csDropDownList\"") +
         Combo("CSorted", "LookupDataSource=\"Lookup\" LookupDataField=\"Key\" LookupTextField=\"Label\" "
                          "LookupMaxRecords=\"-1\"",
               "Sorted=\"True\"") +
         Combo("CTwins", "LookupDataSource=\"LookupTwins\" LookupDataField=\"Key\" LookupTextField=\"Label\" "
                         "LookupMaxRecords=\"-1\"",
               "Sorted=\"True\"") +
         Combo("CCode", "LookupDataSource=\"Lookup\" LookupDataField=\"Code\" LookupTextField=\"Label\" "
                        "LookupMaxRecords=\"-1\"",
               "EncodeHTMLEntities=\"False\"") +
         Combo("CGroup", "LookupDataSource=\"LookupByGroup\" LookupDataField=\"Key\" LookupTextField=\"Label\"") +
         Combo("CBreaks", "LookupDataSource=\"LookupBreaks\" LookupDataField=\"Key\" LookupTextField=\"Label\" "
                          "LookupMaxRecords=\"-1\"") +
         Combo("CRel", "DataField=\"Customer\"") +
         Combo("CBad", "LookupDataSource=\"Lookup\" LookupDataField=\"ID FROM RDB$DATABASE --\" "
                       "LookupTextField=\"Label\"") +
         Combo("CNoTable", "LookupDataSource=\"NoSuchTable\" LookupDataField=\"Key\" LookupTextField=\"Label\"") +
         Combo("CNoRecordsets", "LookupDataSource=\"Elsewhere\" LookupDataField=\"Key\" LookupTextField=\"Label\"") +
         "    <x pvx:class=\"ListBox\" pvx:name=\"LEnc\" Width=\"20000\" Height=\"20000\">\n"
         "      <Items pvx:type=\"list\"><i>'&lt;b&gt;bold&lt;/b&gt;'</i><i>''</i><i>'a&amp;b'</i></Items>\n"
         "    </x>\n"
         "    <x pvx:class=\"ListBox\" pvx:name=\"LRaw\" EncodeHTMLEntities=\"False\" Width=\"20000\" "
         "Height=\"20000\">\n"
         "      <Items pvx:type=\"list\"><i>'&lt;b&gt;bold&lt;/b&gt;'</i><i>'x\" y'</i></Items>\n"
         "    </x>\n"
         "    <x pvx:class=\"ListBox\" pvx:name=\"LSort\" Sorted=\"True\" TabOrder=\"7\" Width=\"20000\" "
         "Height=\"20000\">\n"
         "      <Items pvx:type=\"list\"><i>'pear'</i><i>'apple'</i><i>'fig'</i></Items>\n"
         "      <p pvx:class=\"ListBoxItem\" pvx:name=\"LSortItem\" Padding.Left=\"2\" Padding.Top=\"1\" "
         "Padding.Right=\"2\" Padding.Bottom=\"1\"/>\n"
         "    </x>\n"
         "  </d>\n"
         "</pvx:object>\n";
}

class TListsStore {
 public:
  std::string Error;
  std::shared_ptr<TIBOServiceConnector> Connector;
  std::unique_ptr<TDatabaseServiceConnection> Connection;
  TFormData* Lists = nullptr;

  static TListsStore& Get() {
    static TListsStore store;
    return store;
  }

 private:
  static void AddQuery(TCatalog& c, const std::string& AName, const std::string& ASQL) {
    auto query = std::make_unique<TQueryData>(AName);
    query->OwnerCatalog = &c;
    query->SysName = AName;
    query->ServiceConnectorID = "ListTests";
    query->SystemSQL = ASQL;
    query->UserSQL = ASQL;
    query->IsParametric = ASQL.find(':') != std::string::npos;
    query->AddField("Key", "ID", "ID", true, gdtInteger, "", "", frkNone, "", "", "");
    query->AddField("Label", "NAME", "NAME", false, gdtText, "", "", frkNone, "", "", "");
    TQueryData* p = query.get();
    c.QueryList.AddValue(p->Name, p);
    c.QueryDataList.push_back(std::move(query));
  }

  TListsStore() {
    try {
      if (!test_support::UseBuildFirebirdRoot()) {
        Error = "cannot point FIREBIRD at the build's root";
        return;
      }
      const std::string root =
          test_support::ProgramTempDir("quarn-lists-");
      setenv("QUARN_ROOT_DIRECTORY", root.c_str(), 0);
      Connector = test_support::NewEmbeddedStore(root, "lists.fdb");
      TCatalog& c = Catalog();
      c.AddServiceConnector({Connector, Connector.get(), "ListTests"});
      // Catalog names ("Key", "Label") differ from the column names ("ID", "NAME").
      AddTestTable(c, "Lookup", "LOOKUP60", "ListTests",
                   {{"Key", "ID", gdtInteger, true}, {"Label", "NAME", gdtText}, {"Grp", "GRP", gdtInteger},
                    {"Code", "CODE", gdtText}});
      TTableData& picks = AddTestTable(c, "Picks", "PICKS", "ListTests",
                                       {{"Id", "ID", gdtInteger, true}, {"Customer", "CUSTOMER", gdtInteger}});
      TDBFieldInfo* customer = picks.GetFieldByName("Customer");
      customer->FieldRelationshipKind = frkRelationship;
      customer->RelatedTable = "Lookup";
      customer->RelatedKeyField = "Key";
      customer->RelatedLabelField = "Label";
      // A table behind a connector that gives no record sets.
      auto plain = std::make_shared<TDatabaseServiceConnector>();
      c.AddServiceConnector({plain, plain.get(), "NoRecordsets"});
      AddTestTable(c, "Elsewhere", "LOOKUP60", "NoRecordsets",
                   {{"Key", "ID", gdtInteger, true}, {"Label", "NAME", gdtText}});
      AddQuery(c, "LookupByGroup", "SELECT ID, NAME FROM LOOKUP60 WHERE GRP = :GRP ORDER BY ID");
      // Four rows with one text written in two cases ("Twin", "TWIN"), among rows of texts of
      // their own.
      AddQuery(c, "LookupTwins",
               "SELECT ID, CASE WHEN ID IN (2, 5, 7) THEN 'Twin' WHEN ID = 4 THEN 'TWIN' ELSE NAME END AS NAME "
               "FROM LOOKUP60 WHERE ID <= 8 ORDER BY ID");
      // Row 30 divides by zero: the read fails after 29 entries.
      AddQuery(c, "LookupBreaks", "SELECT ID, CAST(100 / (ID - 30) AS VARCHAR(20)) AS NAME FROM LOOKUP60 ORDER BY ID");

      Connection = Connector->CreateConnection();
      Connection->SetConnected(true);
      auto* ibo = static_cast<TIBOServiceConnection*>(Connection.get());
      ibo->ExecuteImmediate(
          "CREATE TABLE LOOKUP60 (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(200), GRP INTEGER, CODE VARCHAR(200))");
      ibo->ExecuteImmediate("CREATE TABLE PICKS (ID INTEGER NOT NULL PRIMARY KEY, CUSTOMER INTEGER)");
      auto ins = Connection->CreateDBRecordset(
          "INSERT INTO LOOKUP60 (ID, NAME, GRP, CODE) VALUES (:ID, :NAME, :GRP, :CODE)", "", nullptr, true);
      ins->Prepare();
      for (int id = 1; id <= 60; ++id) {
        ins->ParamByName("ID").SetAsInteger(id);
        ins->ParamByName("NAME").SetAsString(LabelOf(id));
        ins->ParamByName("GRP").SetAsInteger(id % 3);
        ins->ParamByName("CODE").SetAsString(id == 60 ? std::string(cHostileCode) : "K" + std::to_string(id));
        ins->Execute();
      }
      ibo->ExecuteImmediate("INSERT INTO PICKS (ID, CUSTOMER) VALUES (1, 7)");

      // Links the unit of the band class, which registers it with the factory.
      (void)Band::StaticClassInfo();
      InstallDocumentTemplateService();
      Lists = c.AddForm("Lists");
      Lists->DataSourceConnectorID = "ListTests";
      Lists->TemplateName = "Lists.xml";
      auto res = std::make_unique<TResourceData>(Lists->TemplateName, ".xml", ListsTemplate(), 0.0);
      c.ResourceList.AddValue(res->Name, res.get());
      c.ResourceDataList.push_back(std::move(res));
      c.LoadDocumentTemplate(*Lists);
      // (Also links the forms unit, which installs the form handler and template maker.)
      if (!dynamic_cast<Form*>(Lists->Template.get())) Error = "the Lists template was not built as a form";
    } catch (const std::exception& e) {
      Error = e.what();
    }
  }
};

struct TAnswer {
  int Status = 0;
  std::string Body;
};

TAnswer Ask(const std::string& AQuery) {
  TRecordingAdapter adapter;
  adapter.URLText = "/Lists";
  adapter.QueryText = AQuery;
  adapter.Vars["REMOTE_ADDR"] = "127.0.0.1";
  adapter.Vars["HTTP_HOST"] = "127.0.0.1";
  test_support::RunRegisteredHandler(adapter);
  return {adapter.Status, adapter.Sent};
}

struct TEntry {
  std::string Value, Text, Style;
  bool operator==(const TEntry& o) const { return Value == o.Value && Text == o.Text; }
};
void PrintTo(const TEntry& e, std::ostream* os) { *os << "{" << e.Value << " | " << e.Text << "}"; }

// The entries of the list element whose id begins with `AId`, as written (attribute texts
// unescaped once, the entry text as it is); fails the test when there is no such list.
std::vector<TEntry> Entries(const std::string& ABody, const std::string& AId) {
  std::vector<TEntry> entries;
  const size_t start = ABody.find("<ul  id=\"" + AId);
  EXPECT_NE(start, std::string::npos) << AId;
  if (start == std::string::npos) return entries;
  const size_t end = ABody.find("</ul>", start);
  const std::string list = ABody.substr(start, end - start);
  static const std::regex li("<li style=\"([^\"]*)\" itemvalue=\"([^\"]*)\">(.*)</li>");
  for (auto it = std::sregex_iterator(list.begin(), list.end(), li); it != std::sregex_iterator(); ++it)
    entries.push_back({DeQuote((*it)[2].str()), (*it)[3].str(), (*it)[1].str()});
  return entries;
}

std::vector<TEntry> LookupRows(int AFrom, int ATo) {
  std::vector<TEntry> rows;
  for (int id = AFrom; id <= ATo; ++id) rows.push_back({std::to_string(id), Esc(LabelOf(id)), ""});
  return rows;
}

class StdListsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_REAL_PART(TListsStore::Get().Error.empty()) << TListsStore::Get().Error;
    SetDocumentAccessCheck({});
  }
};

TEST_F(StdListsTest, LookupReadsAtMostMaxRecords) {
  const TAnswer a = Ask("cls=form");
  ASSERT_EQ(a.Status, 200) << a.Body;
  ASSERT_NE(a.Body.find("Lists_C50"), std::string::npos) << a.Body;
  struct TCase {
    const char* List;
    size_t Count;
  } cases[] = {{"Lists_C50List", 50}, {"Lists_CAllList", 60}, {"Lists_CNoneList", 0}, {"Lists_C10List", 10}};
  for (const TCase& c : cases) {
    const std::vector<TEntry> entries = Entries(a.Body, c.List);
    ASSERT_EQ(entries.size(), c.Count) << c.List;
    // Table order, the key as the value, the label as the text.
    EXPECT_EQ(entries, LookupRows(1, static_cast<int>(c.Count))) << c.List;
  }
}

TEST_F(StdListsTest, LookupTextsAndValuesAreEscaped) {
  const TAnswer a = Ask("cls=form");
  ASSERT_EQ(a.Status, 200);
  EXPECT_EQ(a.Body.find("<script>"), std::string::npos);
  EXPECT_EQ(a.Body.find("onmouseover=\"alert"), std::string::npos);
  const std::vector<TEntry> all = Entries(a.Body, "Lists_CAllList");
  ASSERT_EQ(all.size(), 60u);
  EXPECT_EQ(all.back().Text, "&quot;&gt;&lt;script&gt;document.title=&#39;owned&#39;&lt;/script&gt;");
  const std::vector<TEntry> codes = Entries(a.Body, "Lists_CCodeList");
  ASSERT_EQ(codes.size(), 60u);
  // The value unescapes to exactly the stored code.
  EXPECT_EQ(codes.back().Value, cHostileCode);
  EXPECT_NE(a.Body.find("itemvalue=\"&quot; onmouseover=&quot;alert(1)\""), std::string::npos);
  EXPECT_EQ(codes.front().Value, "K1");
  // Texts from the database are escaped even where the author switched entity encoding off.
  EXPECT_EQ(codes.back().Text, all.back().Text);
}

TEST_F(StdListsTest, SortedLookupKeepsEachTextWithItsValue) {
  const TAnswer a = Ask("cls=form");
  ASSERT_EQ(a.Status, 200);
  std::vector<TEntry> expected = LookupRows(1, 60);
  std::vector<std::pair<std::string, TEntry>> byText;
  for (int id = 1; id <= 60; ++id) byText.push_back({LabelOf(id), {std::to_string(id), Esc(LabelOf(id)), ""}});
  std::sort(byText.begin(), byText.end(),
            [](const auto& x, const auto& y) { return CompareText(x.first, y.first) < 0; });
  expected.clear();
  for (const auto& e : byText) expected.push_back(e.second);
  const std::vector<TEntry> sorted = Entries(a.Body, "Lists_CSortedList");
  EXPECT_EQ(sorted, expected);
  // The first row (value index 0) keeps its own value.
  const auto first = std::find_if(sorted.begin(), sorted.end(), [](const TEntry& e) { return e.Value == "1"; });
  ASSERT_NE(first, sorted.end());
  EXPECT_EQ(first->Text, "Entry 60");
}

// Equal texts (letter case aside) in a sorted lookup: each stays an entry of its own with its
// own value, after the texts that sort before it, and the equal ones keep the order the
// lookup read them in.
TEST_F(StdListsTest, SortedLookupKeepsEqualTextsApartInTheOrderRead) {
  const TAnswer a = Ask("cls=form");
  ASSERT_EQ(a.Status, 200) << a.Body;
  EXPECT_EQ(Entries(a.Body, "Lists_CTwinsList"),
            (std::vector<TEntry>{{"8", "Entry 53", ""},
                                 {"6", "Entry 55", ""},
                                 {"3", "Entry 58", ""},
                                 {"1", "Entry 60", ""},
                                 {"2", "Twin", ""},
                                 {"4", "TWIN", ""},
                                 {"5", "Twin", ""},
                                 {"7", "Twin", ""}}));
}

TEST_F(StdListsTest, ParametricLookupBindsTheRequestValue) {
  struct TCase {
    const char* Query;
    std::vector<TEntry> Expected;
    int Warnings;
  };
  std::vector<TEntry> group2;
  for (int id = 2; id <= 59; id += 3) group2.push_back({std::to_string(id), Esc(LabelOf(id)), ""});
  const TCase cases[] = {
      {"cls=form&GRP=2", group2, 0},
      // A value that is not a number is bound as it is: the engine refuses it, the page
      // still answers, with an empty list and a warning.
      {"cls=form&GRP=2%20OR%201%3D1", {}, 1},
  };
  for (const TCase& c : cases) {
    test_support::TLogCapture log;
    const TAnswer a = Ask(c.Query);
    ASSERT_EQ(a.Status, 200) << c.Query << a.Body;
    EXPECT_EQ(Entries(a.Body, "Lists_CGroupList"), c.Expected) << c.Query;
    EXPECT_EQ(log.Recorder->Count(llWarn, "reading the lookup 'LookupByGroup' stopped"), c.Warnings) << c.Query;
  }
}

TEST_F(StdListsTest, FailedReadKeepsTheEntriesReadSoFar) {
  test_support::TLogCapture log;
  const TAnswer a = Ask("cls=form");
  ASSERT_EQ(a.Status, 200);
  const std::vector<TEntry> entries = Entries(a.Body, "Lists_CBreaksList");
  ASSERT_EQ(entries.size(), 29u);
  EXPECT_EQ(entries.front(), (TEntry{"1", "-3", ""}));
  EXPECT_EQ(log.Recorder->Count(llWarn, "reading the lookup 'LookupBreaks' stopped after 29 entries"), 1);
}

TEST_F(StdListsTest, OnlyCatalogNamesReachTheStatement) {
  test_support::TLogCapture log;
  const TAnswer a = Ask("cls=form");
  ASSERT_EQ(a.Status, 200);
  EXPECT_TRUE(Entries(a.Body, "Lists_CBadList").empty());
  EXPECT_EQ(log.Recorder->Count(llWarn, "has no field 'ID FROM RDB$DATABASE --'"), 1);
  // A source the catalog does not know reads nothing, quietly.
  EXPECT_TRUE(Entries(a.Body, "Lists_CNoTableList").empty());
  EXPECT_TRUE(Entries(a.Body, "Lists_CNoRecordsetsList").empty());
  EXPECT_EQ(log.Recorder->Count(llWarn, "NoSuchTable"), 0);

  // The statement itself: the catalog's column and table names, quoted.
  auto* templ = dynamic_cast<TWebDocument*>(TListsStore::Get().Lists->Template.get());
  ASSERT_NE(templ, nullptr);
  std::unique_ptr<TWebDocument> doc = templ->CloneDocument();
  auto* combo = dynamic_cast<ComboBox*>(doc->GetChildControlByName("C50"));
  ASSERT_NE(combo, nullptr);
  TLookupStatement statement;
  ASSERT_TRUE(combo->BuildSQLSelect(*Catalog().GetProperty_TableData("Lookup"), *TListsStore::Get().Connector,
                                    statement));
  EXPECT_EQ(statement.SQL, "SELECT \"ID\",\"NAME\" FROM \"LOOKUP60\"");
}

TEST_F(StdListsTest, RelationshipFieldFillsEmptyLookupSettings) {
  auto* templ = dynamic_cast<TWebDocument*>(TListsStore::Get().Lists->Template.get());
  ASSERT_NE(templ, nullptr);
  std::unique_ptr<TWebDocument> doc = templ->CloneDocument();
  auto* rel = dynamic_cast<ComboBox*>(doc->GetChildControlByName("CRel"));
  ASSERT_NE(rel, nullptr);
  EXPECT_EQ(rel->fLookupDataSource, "Lookup");
  EXPECT_EQ(rel->fLookupDataField, "Key");
  EXPECT_EQ(rel->fLookupTextField, "Label");
  // Settings the template made stay.
  auto* own = dynamic_cast<ComboBox*>(doc->GetChildControlByName("C50"));
  ASSERT_NE(own, nullptr);
  own->fDataField = "Customer";
  own->fLookupTextField = "Code";
  own->CheckRelationship();
  EXPECT_EQ(own->fLookupTextField, "Code");

  const TAnswer a = Ask("cls=form");
  ASSERT_EQ(a.Status, 200);
  EXPECT_EQ(Entries(a.Body, "Lists_CRelList"), LookupRows(1, 50));
  // The edit part shows the record's value: the related label of customer 7.
  const std::smatch edit = [&] {
    std::smatch m;
    std::regex_search(a.Body, m, std::regex("<input  id=\"Lists_CRelEditEdit\"[^>]* value=\"([^\"]*)\""));
    return m;
  }();
  ASSERT_FALSE(edit.empty()) << a.Body.substr(a.Body.find("Lists_CRelEdit"), 600);
  EXPECT_EQ(edit[1].str(), LabelOf(7));
}

TEST_F(StdListsTest, DropDownListMakesTheEditReadOnly) {
  auto* templ = dynamic_cast<TWebDocument*>(TListsStore::Get().Lists->Template.get());
  ASSERT_NE(templ, nullptr);
  std::unique_ptr<TWebDocument> doc = templ->CloneDocument();
  for (const auto& [name, readOnly] : std::vector<std::pair<std::string, bool>>{{"C10", true}, {"C50", false}}) {
    auto* edit = dynamic_cast<TextEditPart*>(doc->GetChildControlByName(name + "Edit"));
    ASSERT_NE(edit, nullptr) << name;
    EXPECT_EQ(static_cast<bool>(edit->fReadOnly), readOnly) << name;
    EXPECT_EQ(edit->fCursor, readOnly ? -2 : 0) << name;
  }
  const TAnswer a = Ask("cls=form");
  ASSERT_EQ(a.Status, 200);
  // The combo box is a tab stop; its drop-down list is not.
  EXPECT_NE(a.Body.find("tabindex=\"0\""), std::string::npos);
  const size_t list = a.Body.find("<ul  id=\"Lists_C50ListList");
  ASSERT_NE(list, std::string::npos);
  const size_t open = a.Body.rfind("<div ", list);
  EXPECT_EQ(a.Body.substr(open, list - open).find("tabindex"), std::string::npos) << a.Body.substr(open, list - open);
}

TEST_F(StdListsTest, TemplateItemsEscapedUnlessTheAuthorWritesMarkup) {
  const TAnswer a = Ask("cls=form");
  ASSERT_EQ(a.Status, 200);
  const std::vector<TEntry> enc = Entries(a.Body, "Lists_LEncList");
  ASSERT_EQ(enc.size(), 3u);
  EXPECT_EQ(enc[0], (TEntry{"<b>bold</b>", "&lt;b&gt;bold&lt;/b&gt;", ""}));
  EXPECT_EQ(enc[1], (TEntry{"", "", ""}));
  EXPECT_EQ(enc[2], (TEntry{"a&b", "a&amp;b", ""}));
  // An empty entry keeps a line's height (the default font's size in points).
  EXPECT_EQ(enc[0].Style, "list-style-type:none;");
  EXPECT_EQ(enc[1].Style, "list-style-type:none;height:" + std::to_string(TFont().GetProperty_Size()) + "pt;");

  const std::vector<TEntry> raw = Entries(a.Body, "Lists_LRawList");
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_EQ(raw[0], (TEntry{"<b>bold</b>", "<b>bold</b>", ""}));
  // The value attribute is escaped even when the text is the author's markup.
  EXPECT_NE(a.Body.find("itemvalue=\"x&quot; y\""), std::string::npos);

  const std::vector<TEntry> sorted = Entries(a.Body, "Lists_LSortList");
  ASSERT_EQ(sorted.size(), 3u);
  EXPECT_EQ(sorted[0].Text, "apple");
  EXPECT_EQ(sorted[1].Text, "fig");
  EXPECT_EQ(sorted[2].Text, "pear");
  // The ListBoxItem part's padding becomes the margin of the entries.
  EXPECT_EQ(sorted[0].Style, "list-style-type:none;margin:1px 2px 1px 2px;");
  EXPECT_NE(a.Body.find("tabindex=\"7\""), std::string::npos);
}

TEST(StdLists, SortingAndValueIndexes) {
  ListBox box;
  for (const char* s : {"pear", "apple", "fig"}) box.Items.Add(s);
  box.SetSorted(true);
  EXPECT_EQ(box.Items.Text(), "apple\r\nfig\r\npear\r\n");
  box.Items.Add("banana");
  EXPECT_EQ(box.Items[1], "banana");
  box.SetSorted(false);
  box.Items.Add("cherry");
  EXPECT_EQ(box.Items[4], "cherry");

  PopupListbox list;
  list.Values.Add("v0");
  list.Values.Add("v1");
  list.Items.AddObject("first", LookupIndexObject(0));
  list.Items.AddObject("second", LookupIndexObject(1));
  list.Items.AddObject("beyond", LookupIndexObject(2));
  list.Items.Add("plain");
  EXPECT_EQ(list.GetItemValue(0), "v0");
  EXPECT_EQ(list.GetItemValue(1), "v1");
  EXPECT_EQ(list.GetItemValue(2), "beyond");
  EXPECT_EQ(list.GetItemValue(3), "plain");
  EXPECT_EQ(LookupObjectIndex(nullptr), -1);
  EXPECT_EQ(list.GetCtrlTabIndexValue(), "");
  box.fTabOrder = 3;
  EXPECT_EQ(box.GetCtrlTabIndexValue(), " tabindex=\"3\"");
}

bool HasProgram(const char* AName) {
  return std::system((std::string("command -v ") + AName + " >/dev/null 2>&1").c_str()) == 0;
}

std::string RunCapture(const std::string& ACommand) {
  std::string out;
  FILE* p = popen(ACommand.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The page in a browser with scripts on: the hostile row stays text, runs nothing and adds
// no element or attribute.
TEST_F(StdListsTest, BrowserRunsNothingFromTheLookupRows) {
  QUARN_REQUIRE_REAL_PART(HasProgram("chromium")) << "no chromium";
  const TAnswer a = Ask("cls=form");
  ASSERT_EQ(a.Status, 200);
  const std::string folder =
      CreateUniqueWorkFolder(std::filesystem::temp_directory_path().string(), "quarn-lists-page-", 10);
  const std::string page = folder + "/lists.html";
  {
    std::ofstream out(page, std::ios::binary);
    // Forms come hidden for the browser's script; one rule shows them.
    out << "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>div{visibility:visible !important;}</style>"
           "</head><body>"
        << a.Body << "<script>document.body.setAttribute('data-ran','yes');</script></body></html>";
  }
  const std::string dom = RunCapture("timeout 120 chromium --headless --no-sandbox --disable-gpu "
                                     "--disable-background-networking --no-first-run --user-data-dir=" +
                                     folder + "/profile --dump-dom file://" + page + " 2>/dev/null");
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  // The page's own script ran, so scripts were on.
  ASSERT_NE(dom.find("data-ran=\"yes\""), std::string::npos) << dom.substr(0, 400);
  EXPECT_EQ(dom.find("owned</title>"), std::string::npos);
  EXPECT_EQ(dom.find("<script>document.title"), std::string::npos);
  EXPECT_EQ(dom.find(" onmouseover=\""), std::string::npos);
  // Both show as text: the label in its entry, the code in its value attribute.
  EXPECT_NE(dom.find("&lt;script&gt;document.title='owned'&lt;/script&gt;</li>"), std::string::npos);
  EXPECT_NE(dom.find("itemvalue=\"&quot; onmouseover=&quot;alert(1)\""), std::string::npos);
}

}  // namespace
}  // namespace quarn
