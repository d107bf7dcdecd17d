// Forms on an embedded Firebird store with real records, through the handler registry on
// requests held in memory: 25 orders of three customers in two regions, a form "Orders"
// with a region group (header and footer with the group's sum) and a detail band. Paging,
// record counts, instance names, group breaks and sums against plain SQL, the request
// filter, unknown forms, the access check, sub-documents and the cache lifetime.
#include "documents/Forms.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/CommonUtils.h"
#include "data/SystemConnectorsIBO.h"
#include "data/SystemDatabase.h"
#include "documents/PageServer.h"
#include "documents/WebDocumentUtils.h"
#include "documents/WebTemplates.h"
#include "server/SystemCatalog.h"
#include "server/SystemInternet.h"
#include "server/SystemServer.h"
#include "server/SystemXApp.h"
#include "data/pvx_ZeosConnector.h"
#include "tests/mariadb/MariaDBTestServer.h"
#include "tests/support/EmbeddedFirebird.h"
#include "tests/support/FakeHttpHost.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RealPart.h"
#include "tests/support/ShopOrders.h"
#include "tests/support/TestTables.h"
#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

using test_support::AddTestTable;
using test_support::TRecordingAdapter;

::testing::Environment* const gMariaDB = RegisterMariaDBTestEnvironment();

std::string OrdersTemplate(const std::string& ADataSource);

// Region header (the region of the group's first order), detail (id and total), region
// footer (the group's sum), document footer.
std::string OrdersTemplate(const std::string& ADataSource) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<pvx:object pvx:name=\"Orders\" DataSource=\"" + ADataSource + "\">\n"
    "  <h pvx:class=\"Band\" pvx:name=\"GHeader1\" Height=\"5000\">\n"
    "    <l pvx:class=\"TextLabel\" pvx:name=\"RegionHead\" DataField=\"Region\"/>\n"
    "  </h>\n"
    "  <d pvx:class=\"TWebBand\" pvx:name=\"Detail\" Height=\"5000\">\n"
    "    <l pvx:class=\"TextLabel\" pvx:name=\"OrderId\" DataField=\"Id\"/>\n"
    "    <l pvx:class=\"TextLabel\" pvx:name=\"OrderTotal\" DataField=\"Total\"/>\n"
    "  </d>\n"
    "  <f pvx:class=\"Band\" pvx:name=\"GFooter1\" Height=\"5000\">\n"
    "    <l pvx:class=\"TextLabel\" pvx:name=\"SumTotal\" DataField=\"=Sum(TOTAL)\"/>\n"
    "  </f>\n"
    "  <e pvx:class=\"Band\" pvx:name=\"DocumentFooter\" Height=\"5000\">\n"
    "    <l pvx:class=\"TextLabel\" pvx:name=\"EndMark\" Caption=\"'end of orders'\"/>\n"
    "  </e>\n"
    "</pvx:object>\n";
}

// A form embedding itself through a sub-document control.
class TSelfEmbed : public TWebSubDocument {
  QUARN_CLASS(TSelfEmbed, TWebSubDocument)
 public:
  std::string DocumentName() override { return "Loop"; }
};
QUARN_DEFINE_CLASS(TSelfEmbed, TWebSubDocument)

// A sub-document control embedding the form named by its caption.
class TCaptionEmbed : public TWebSubDocument {
  QUARN_CLASS(TCaptionEmbed, TWebSubDocument)
 public:
  std::string DocumentName() override { return fCaption; }
};
QUARN_DEFINE_CLASS(TCaptionEmbed, TWebSubDocument)

class TFormsStore {
 public:
  std::string Error;
  std::shared_ptr<TIBOServiceConnector> Connector;
  std::unique_ptr<TDatabaseServiceConnection> Connection;
  TFormData* Orders = nullptr;

  static TFormsStore& Get() {
    static TFormsStore store;
    return store;
  }

  std::vector<std::string> Column(const std::string& ASQL) {
    std::vector<std::string> values;
    auto rs = Connection->CreateDBRecordset(ASQL, "", nullptr, false);
    rs->Open();
    for (rs->First(); !rs->Eof(); rs->Next()) values.push_back(rs->Fields(0)->AsString());
    return values;
  }

  static void AddTemplate(TFormData& AForm, const std::string& AText) {
    TCatalog& c = Catalog();
    AForm.TemplateName = AForm.Name + ".xml";
    auto res = std::make_unique<TResourceData>(AForm.TemplateName, ".xml", AText, 0.0);
    c.ResourceList.AddValue(res->Name, res.get());
    c.ResourceDataList.push_back(std::move(res));
    c.LoadDocumentTemplate(AForm);
  }

 private:
  TFormsStore() {
    try {
      if (!test_support::UseBuildFirebirdRoot()) {
        Error = "cannot point FIREBIRD at the build's root";
        return;
      }
      const std::string root =
          test_support::ProgramTempDir("quarn-forms-");
      setenv("QUARN_ROOT_DIRECTORY", root.c_str(), 0);
      Connector = test_support::NewEmbeddedStore(root, "forms.fdb");
      TCatalog& c = Catalog();
      c.AddServiceConnector({Connector, Connector.get(), "FormTests"});
      AddTestTable(c, "Orders", "ORDERS", "FormTests",
                   {{"Id", "ID", gdtInteger, true}, {"Region", "REGION", gdtText}, {"Total", "TOTAL", gdtInteger},
                    {"Customer", "CUSTOMER", gdtInteger}});
      Connection = Connector->CreateConnection();
      Connection->SetConnected(true);
      auto* ibo = static_cast<TIBOServiceConnection*>(Connection.get());
      ibo->ExecuteImmediate(
          "CREATE TABLE ORDERS (ID INTEGER NOT NULL PRIMARY KEY, REGION VARCHAR(10), TOTAL INTEGER, CUSTOMER INTEGER)");
      for (const std::string& insert : test_support::ShopOrderInserts(25)) ibo->ExecuteImmediate(insert);

      InstallDocumentTemplateService();
      Orders = c.AddForm("Orders");
      Orders->DataSourceConnectorID = "FormTests";
      Orders->AggregateCtrls.Add("SumTotal=Sum(TOTAL)");
      for (int level = 0; level < 10; ++level) Orders->DocGroups.push_back(std::make_unique<TDocumentGroup>());
      Orders->DocGroups[1]->Expression = "REGION";
      Orders->DocGroups[1]->SortType = otDescending;
      Orders->DocGroups[0]->Expression = "ID";
      AddTemplate(*Orders, OrdersTemplate("Orders"));
      if (!Orders->Template) Error = "the Orders template was not built";

      WebControlFactory().RegisterWebControl(TSelfEmbed::StaticClassInfo(), WebControlCategory(ccForm));
      // N0 embeds N1, which embeds N2, ... up to N10.
      WebControlFactory().RegisterWebControl(TCaptionEmbed::StaticClassInfo(), WebControlCategory(ccForm));
      for (int i = 0; i <= 10; ++i) {
        TFormData* n = c.AddForm("N" + std::to_string(i));
        AddTemplate(*n, "<pvx:object pvx:name=\"N" + std::to_string(i) +
                            "\"><d pvx:class=\"Band\" pvx:name=\"Detail\"><s pvx:class=\"TCaptionEmbed\" "
                            "pvx:name=\"Inner\" Caption=\"'N" + std::to_string(i + 1) + "'\"/></d></pvx:object>");
      }
      TFormData* loop = c.AddForm("Loop");
      AddTemplate(*loop,
                  "<pvx:object pvx:name=\"Loop\"><d pvx:class=\"Band\" pvx:name=\"Detail\">"
                  "<s pvx:class=\"TSelfEmbed\" pvx:name=\"Inner\"/></d></pvx:object>");
    } catch (const std::exception& e) {
      Error = e.what();
    }
  }
};

struct TAnswer {
  int Status = 0;
  std::string Body;
  std::string ContentType;
  // How often `APattern` occurs in the body.
  size_t Count(const std::string& APattern) const {
    size_t n = 0;
    for (size_t at = Body.find(APattern); at != std::string::npos; at = Body.find(APattern, at + 1)) ++n;
    return n;
  }
};

TAnswer Ask(const std::string& APath, const std::string& AQuery, const std::string& ARemote = "127.0.0.1") {
  TRecordingAdapter adapter;
  adapter.URLText = APath;
  adapter.QueryText = AQuery;
  adapter.Vars["REMOTE_ADDR"] = ARemote;
  adapter.Vars["HTTP_HOST"] = "127.0.0.1";
  test_support::RunRegisteredHandler(adapter);
  TAnswer a;
  a.Status = adapter.Status;
  a.Body = adapter.Sent;
  a.ContentType = adapter.Header("Content-Type");
  return a;
}

// The labels of a page in document order, each as name and text ("RegionHead:South"); the
// bands and the hidden inputs are left out.
std::vector<std::string> Labels(const std::string& ABody) {
  std::vector<std::string> labels;
  const std::regex label("id=\"[A-Za-z0-9]*_([A-Za-z]+)(_[0-9]+)?\"[^>]*>\\s*([^<\r\n]*)");
  for (auto it = std::sregex_iterator(ABody.begin(), ABody.end(), label); it != std::sregex_iterator(); ++it)
    if ((*it)[1] != "Detail" && (*it)[1] != "DocumentFooter" && (*it)[1].str().compare(0, 2, "PM") != 0)
      labels.push_back((*it)[1].str() + ":" + (*it)[3].str());
  return labels;
}

// The texts of the labels named `AName` in document order.
std::vector<std::string> LabelTexts(const std::string& ABody, const std::string& AName) {
  std::vector<std::string> texts;
  for (const std::string& l : Labels(ABody))
    if (l.compare(0, AName.size() + 1, AName + ":") == 0) texts.push_back(l.substr(AName.size() + 1));
  return texts;
}

// The text lines of a page (no tags), trimmed.
std::vector<std::string> TextLines(const std::string& ABody) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < ABody.size()) {
    size_t end = ABody.find_first_of("\r\n", at);
    if (end == std::string::npos) end = ABody.size();
    const std::string line = Trim(ABody.substr(at, end - at));
    if (!line.empty() && line.find('<') == std::string::npos) lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

class FormsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_REAL_PART(TFormsStore::Get().Error.empty()) << TFormsStore::Get().Error;
    SetDocumentAccessCheck({});
  }
  void TearDown() override { SetDocumentAccessCheck({}); }
  TFormsStore& Store() { return TFormsStore::Get(); }
};

TEST_F(FormsTest, PagesOfTenWithTheRecordCount) {
  const TAnswer a = Ask("/Orders", "cls=form&PageSize=10");
  ASSERT_EQ(a.Status, 200) << a.Body;
  // Ordered by region descending, then id: the first ten are South's.
  const std::vector<std::string> all = Store().Column("SELECT ID FROM ORDERS ORDER BY REGION DESC, ID");
  EXPECT_EQ(LabelTexts(a.Body, "OrderId"), std::vector<std::string>(all.begin(), all.begin() + 10));
  EXPECT_EQ(a.Count("<input id=\"Orders_PMRecordCount\"    type=\"hidden\" value=\"11\"/>"), 1u) << a.Body;
  EXPECT_EQ(a.Count("<input id=\"Orders_PMStartingOffset\" type=\"hidden\" value=\"0\"/>"), 1u);
  EXPECT_EQ(LabelTexts(a.Body, "EndMark"), std::vector<std::string>{"end of orders"});

  const TAnswer last = Ask("/Orders", "cls=xform&PageSize=10&StartingOffset=20");
  ASSERT_EQ(last.Status, 200) << last.Body;
  EXPECT_EQ(LabelTexts(last.Body, "OrderId"), std::vector<std::string>(all.begin() + 20, all.end()));
  EXPECT_EQ(last.Count("_PMRecordCount\"    type=\"hidden\" value=\"25\"/>"), 1u) << last.Body;
}

// "StartingOffset=-1000" asks for the last page: its first record is the last whole
// page's end (25 records by 10: 20; 20 records by 10: 10), and the page shows what is left.
TEST_F(FormsTest, TheLastPageOffsetShowsTheLastPage) {
  struct TCase {
    const char* Query;
    const char* Where;
    size_t PageSize;
    size_t Offset;
  } cases[] = {
      {"cls=form&PageSize=10&StartingOffset=-1000", "", 10, 20},
      {"cls=xform&PageSize=10&StartingOffset=-1000&SQLFilter=Id%20%3C%3D%2020", " WHERE ID <= 20", 10, 10},
      {"cls=form&PageSize=5&StartingOffset=-1000&SQLFilter=Id%20%3C%3D%2020", " WHERE ID <= 20", 5, 15},
      {"cls=form&PageSize=10&StartingOffset=-1000&SQLFilter=Id%20%3E%20999", " WHERE ID > 999", 10, 0},
      // Any other negative offset is the first page.
      {"cls=form&PageSize=10&StartingOffset=-20", "", 10, 0},
  };
  for (const TCase& c : cases) {
    const std::vector<std::string> all =
        Store().Column(std::string("SELECT ID FROM ORDERS") + c.Where + " ORDER BY REGION DESC, ID");
    const TAnswer a = Ask("/Orders", c.Query);
    ASSERT_EQ(a.Status, 200) << c.Query << a.Body;
    const size_t end = std::min(all.size(), c.Offset + c.PageSize);
    EXPECT_EQ(LabelTexts(a.Body, "OrderId"), std::vector<std::string>(all.begin() + c.Offset, all.begin() + end))
        << c.Query;
    EXPECT_EQ(a.Count("_PMStartingOffset\" type=\"hidden\" value=\"" + std::to_string(c.Offset) + "\"/>"), 1u)
        << c.Query << a.Body;
  }
}

TEST_F(FormsTest, GroupBandsFallOnTheRightRowsWithSQLSums) {
  const TAnswer a = Ask("/Orders", "cls=form");
  ASSERT_EQ(a.Status, 200) << a.Body;
  EXPECT_EQ(LabelTexts(a.Body, "OrderId").size(), 25u);
  EXPECT_EQ(LabelTexts(a.Body, "RegionHead"), (std::vector<std::string>{"South", "North"}));
  EXPECT_EQ(LabelTexts(a.Body, "SumTotal"), Store().Column("SELECT SUM(TOTAL) FROM ORDERS GROUP BY REGION ORDER BY REGION DESC"));
  // Each header comes right before the first order of its region, each footer right after
  // its last one.
  std::vector<std::string> expected;
  const std::vector<std::string> sums =
      Store().Column("SELECT SUM(TOTAL) FROM ORDERS GROUP BY REGION ORDER BY REGION DESC");
  for (const char* region : {"South", "North"}) {
    expected.push_back(std::string("RegionHead:") + region);
    for (const std::string& id : Store().Column(std::string("SELECT ID FROM ORDERS WHERE REGION = '") + region +
                                                "' ORDER BY ID")) {
      expected.push_back("OrderId:" + id);
      expected.push_back("OrderTotal:" + std::to_string(std::stoi(id) % 9));
    }
    expected.push_back("SumTotal:" + sums[expected.size() > 40 ? 1 : 0]);
  }
  expected.push_back("EndMark:end of orders");
  const std::vector<std::string> labels = Labels(a.Body);
  std::string tail;
  for (size_t i = labels.size() > 8 ? labels.size() - 8 : 0; i < labels.size(); ++i) tail += labels[i] + " ";
  ASSERT_EQ(labels.size(), expected.size()) << tail;
  for (size_t i = 0; i < labels.size(); ++i) EXPECT_EQ(labels[i], expected[i]) << i;
}

// The same form over the same orders on the private MariaDB server: the same labels in the
// same order (rows, group bands, sums) and the same record count.
// A form over the orders with columns: `AAttrs` on the root (ColumnCount, ContentLayout),
// an optional region group (its breaks come with the footer's counts), a detail band of the
// order's id.
TFormData* AddColumnForm(const std::string& AName, const std::string& AAttrs, bool AGrouped) {
  TFormData* f = Catalog().AddForm(AName);
  f->DataSourceConnectorID = "FormTests";
  for (int level = 0; level < 10; ++level) f->DocGroups.push_back(std::make_unique<TDocumentGroup>());
  f->DocGroups[0]->Expression = "ID";
  if (AGrouped) {
    f->DocGroups[1]->Expression = "REGION";
    f->DocGroups[1]->SortType = otDescending;
  }
  TFormsStore::AddTemplate(
      *f, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<pvx:object pvx:name=\"" + AName +
              "\" DataSource=\"Orders\" " + AAttrs + ">\n" +
              (AGrouped ? "<h pvx:class=\"Band\" pvx:name=\"GHeader1\" Width=\"50000\" Height=\"5000\">"
                          "<l pvx:class=\"TextLabel\" pvx:name=\"RegionHead\" DataField=\"Region\"/></h>\n"
                        : "") +
              "<d pvx:class=\"Band\" pvx:name=\"Detail\" Width=\"50000\" Height=\"5000\">"
              "<l pvx:class=\"TextLabel\" pvx:name=\"OrderId\" DataField=\"Id\"/></d>\n" +
              (AGrouped ? "<f pvx:class=\"Band\" pvx:name=\"GFooter1\" Width=\"50000\" Height=\"0\"/>\n" : "") +
              "</pvx:object>\n");
  return f;
}

// The layout of a form's rows as text: "[" a column's division, "|" a detail row that
// clears the row above, "~" one that floats, then the order's id; "H:" a region header.
std::string RowLayout(const std::string& ABody) {
  static const std::regex token(
      "(<div style=\"float:left\">)|<div(?: style=\"([^\"]*)\")?><div\\s+id=\"[A-Za-z0-9]*_Detail\""
      "|id=\"[A-Za-z0-9]*_(OrderId|RegionHead)(?:_[0-9]+)?\"[^>]*>\\s*([^<\r\n]*)");
  std::string layout;
  for (auto it = std::sregex_iterator(ABody.begin(), ABody.end(), token); it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    if (m[1].matched) {
      layout += "[";
    } else if (m[3].matched) {
      layout += (m[3] == "RegionHead" ? " H:" : " ") + m[4].str();
    } else {
      const std::string style = m[2].str();
      if (style.find("clear:both;") != std::string::npos) layout += "|";
      if (style.find("float:left;") != std::string::npos) layout += "~";
    }
  }
  return layout;
}

// Rows across then down fill each row of ColumnCount bands (the first of a row clears the
// row above); down then across split each run of rows into columns, the first ones taking
// the rest, each column a floating division; a group starts a run of its own; one column,
// the single view and the flow layout write no columns.
TEST_F(FormsTest, ColumnsLayRowsAcrossOrDown) {
  struct TCase {
    const char* Name;
    const char* Attrs;
    bool Grouped;
    const char* Query;
    const char* Layout;
  } cases[] = {
      {"Across", "ColumnCount=\"3\" ContentLayout=\"clHorizontal\"", false, "",
       "|~ 1~ 2~ 3|~ 4~ 5~ 6|~ 7"},
      {"AcrossFixed", "ColumnCount=\"2\" ContentLayout=\"clHorizontalFixed\"", false, "",
       "|~ 1~ 2|~ 3~ 4|~ 5~ 6|~ 7"},
      {"Down", "ColumnCount=\"2\" ContentLayout=\"clVertical\"", false, "", "[ 1 2 3 4[ 5 6 7"},
      {"DownThree", "ColumnCount=\"3\" ContentLayout=\"clVerticalFixed\"", false, "", "[ 1 2 3[ 4 5 6[ 7"},
      // South: 2, 4, 6; North: 1, 3, 5, 7; each region's rows balanced on their own.
      {"DownGrouped", "ColumnCount=\"2\" ContentLayout=\"clVertical\"", true, "",
       " H:South[ 2 4[ 6 H:North[ 1 3[ 5 7"},
      {"AcrossGrouped", "ColumnCount=\"2\" ContentLayout=\"clHorizontal\"", true, "",
       " H:South|~ 2~ 4|~ 6 H:North|~ 1~ 3|~ 5~ 7"},
      {"OneColumn", "ColumnCount=\"1\" ContentLayout=\"clVertical\"", false, "", " 1 2 3 4 5 6 7"},
      {"DownSingle", "ColumnCount=\"2\" ContentLayout=\"clVertical\"", false, "&ViewMode=vmSingle", ""},
      {"Flow", "ColumnCount=\"3\" ContentLayout=\"clFlow\"", false, "", "~ 1~ 2~ 3~ 4~ 5~ 6~ 7"},
  };
  for (const TCase& c : cases) {
    AddColumnForm(c.Name, c.Attrs, c.Grouped);
    const TAnswer a = Ask(std::string("/") + c.Name, std::string("cls=form&SQLFilter=Id%20%3C%3D%207") + c.Query);
    ASSERT_EQ(a.Status, 200) << c.Name << a.Body;
    std::string layout = RowLayout(a.Body);
    if (std::string(c.Name) == "DownSingle") {
      // The single view shows one record: no columns, no floating rows.
      EXPECT_EQ(layout.find_first_of("[~"), std::string::npos) << layout;
      continue;
    }
    EXPECT_EQ(layout, c.Layout) << c.Name << "\n" << a.Body.substr(0, 3000);
  }
}

// The wrapping divisions of a multi-column form: the layout's overflow, then the form's
// division as wide as ColumnCount detail bands.
TEST_F(FormsTest, ColumnFormsAreWrappedAsWideAsTheirColumns) {
  struct TCase {
    const char* Name;
    const char* Attrs;
    const char* Outer;  // nullptr: none
  } cases[] = {
      {"WrapAcross", "ColumnCount=\"3\" ContentLayout=\"clHorizontal\"", "overflow-x:visible"},
      {"WrapDownFixed", "ColumnCount=\"3\" ContentLayout=\"clVerticalFixed\"",
       "overflow-x:auto;overflow-y:hidden;height:100%"},
      {"WrapFlow", "ColumnCount=\"3\" ContentLayout=\"clFlow\"", nullptr},
      {"WrapOne", "ColumnCount=\"1\" ContentLayout=\"clHorizontal\"", nullptr},
  };
  for (const TCase& c : cases) {
    AddColumnForm(c.Name, c.Attrs, false);
    const TAnswer a = Ask(std::string("/") + c.Name, "cls=form&SQLFilter=Id%20%3C%3D%207");
    ASSERT_EQ(a.Status, 200) << c.Name << a.Body;
    const std::string form = std::string("<div id=\"") + c.Name + "\" style=\"visibility:hidden;";
    if (c.Outer) {
      EXPECT_EQ(a.Count(std::string("<div style=\"") + c.Outer + "\">" + form + "width:" +
                        GetCoordStr(int64_t(50000) * 3) + ";\">"), 1u) << c.Name << "\n" << a.Body.substr(0, 400);
    } else {
      EXPECT_EQ(a.Count(form + "\">"), 1u) << c.Name << "\n" << a.Body.substr(0, 400);
      EXPECT_EQ(a.Count("overflow-x"), 0u) << c.Name;
    }
  }
}

TEST_F(FormsTest, MariaDBGivesTheSameRowsGroupsAndCounts) {
  TMariaDBTestServer& server = TMariaDBTestServer::Shared();
  QUARN_REQUIRE_REAL_PART(server.Start()) << "no MariaDB server: " << server.StartError();
  const std::string database = server.CreateDatabase();
  auto connector = std::make_shared<TZeosMySQLServiceConnector>();
  connector->DBLocation = server.Location();
  connector->DBUserID = server.User();
  connector->DBPassword = server.Password();
  connector->DBName = database;
  connector->DBCharSet = "UTF8";
  for (std::string* q : {&connector->DBIdentifierLeftQuote, &connector->DBIdentifierRightQuote,
                         &connector->DBParameterLeftQuote, &connector->DBParameterRightQuote})
    *q = "`";
  {
    auto connection = connector->CreateConnection();
    connection->CreateDBRecordset(
        "CREATE TABLE ORDERS (ID INTEGER NOT NULL PRIMARY KEY, REGION VARCHAR(10), TOTAL INTEGER, CUSTOMER INTEGER)", "",
        nullptr, true)->Execute();
    for (const std::string& insert : test_support::ShopOrderInserts(25))
      connection->CreateDBRecordset(insert, "", nullptr, true)->Execute();
  }
  TCatalog& c = Catalog();
  c.AddServiceConnector({connector, connector.get(), "FormTestsMy"});
  AddTestTable(c, "OrdersMy", "ORDERS", "FormTestsMy",
               {{"Id", "ID", gdtInteger, true}, {"Region", "REGION", gdtText}, {"Total", "TOTAL", gdtInteger},
                {"Customer", "CUSTOMER", gdtInteger}});
  TFormData* my = c.AddForm("OrdersMy");
  my->DataSourceConnectorID = "FormTestsMy";
  my->AggregateCtrls.Add("SumTotal=Sum(TOTAL)");
  for (int level = 0; level < 10; ++level) my->DocGroups.push_back(std::make_unique<TDocumentGroup>());
  my->DocGroups[1]->Expression = "REGION";
  my->DocGroups[1]->SortType = otDescending;
  my->DocGroups[0]->Expression = "ID";
  TFormsStore::AddTemplate(*my, OrdersTemplate("OrdersMy"));
  ASSERT_NE(my->Template, nullptr);
  for (const char* query : {"cls=form", "cls=form&PageSize=10", "cls=form&SQLFilter=Total%20%3E%205",
                            "cls=form&PageSize=10&StartingOffset=-1000"}) {
    const TAnswer fb = Ask("/Orders", query);
    const TAnswer maria = Ask("/OrdersMy", query);
    ASSERT_FALSE(Labels(fb.Body).empty()) << query;
    ASSERT_EQ(maria.Status, 200) << query << maria.Body;
    EXPECT_EQ(Labels(maria.Body), Labels(fb.Body)) << query;
    EXPECT_EQ(fb.Body.substr(fb.Body.find("_PMRecordCount")), maria.Body.substr(maria.Body.find("_PMRecordCount")))
        << query;
  }
  server.DropDatabase(database);
}

TEST_F(FormsTest, InstanceNamesBeginEveryId) {
  const TAnswer a = Ask("/Orders", "cls=form&PageSize=3&ins=P2");
  ASSERT_EQ(a.Status, 200) << a.Body;
  const std::regex id("id=\"([^\"]*)\"");
  size_t ids = 0;
  for (auto it = std::sregex_iterator(a.Body.begin(), a.Body.end(), id); it != std::sregex_iterator(); ++it, ++ids)
    EXPECT_EQ((*it)[1].str().substr(0, 2), "P2") << (*it)[1];
  EXPECT_GT(ids, 6u);
  EXPECT_EQ(a.Count("<input id=\"P2_PMRecordCount\"    type=\"hidden\" value=\"4\"/>"), 1u) << a.Body;
  const TAnswer bad = Ask("/Orders", "cls=form&ins=a%22%3E%3Cb");
  EXPECT_EQ(bad.Status, 400);
  EXPECT_EQ(bad.Body.substr(0, 5), "####\r");
}

TEST_F(FormsTest, FilterWhitelisted) {
  const TAnswer a = Ask("/Orders", "cls=form&SQLFilter=Total%20%3E%205");
  ASSERT_EQ(a.Status, 200) << a.Body;
  EXPECT_EQ(LabelTexts(a.Body, "OrderId"), Store().Column("SELECT ID FROM ORDERS WHERE TOTAL > 5 ORDER BY REGION DESC, ID"));
  EXPECT_EQ(LabelTexts(a.Body, "SumTotal"),
            Store().Column("SELECT SUM(TOTAL) FROM ORDERS WHERE TOTAL > 5 GROUP BY REGION ORDER BY REGION DESC"));
  for (const char* filter : {"1%3D1%3B%20DROP%20TABLE%20ORDERS", "1%3D1%20UNION%20SELECT%20ID%20FROM%20ORDERS"}) {
    const TAnswer refused = Ask("/Orders", std::string("cls=form&SQLFilter=") + filter);
    EXPECT_EQ(refused.Status, 400) << filter;
    EXPECT_EQ(refused.ContentType, "text/plain") << filter;
    EXPECT_EQ(refused.Body.substr(0, 5), "####\r") << filter;
  }
  EXPECT_EQ(Store().Column("SELECT COUNT(*) FROM ORDERS"), std::vector<std::string>{"25"});
}

TEST_F(FormsTest, UnknownFormIs400WithTheMessage) {
  for (const char* cls : {"form", "xform"}) {
    const TAnswer a = Ask("/Nope", std::string("cls=") + cls);
    EXPECT_EQ(a.Status, 400) << cls;
    EXPECT_EQ(a.ContentType, "text/plain") << cls;
    EXPECT_EQ(a.Body, "####\rForm 'Nope' not found in catalog!\r") << cls;
  }
}

TEST_F(FormsTest, AccessCheckRefusesBeforeAnyOutput) {
  // The default lets only callers on this machine in.
  EXPECT_EQ(Ask("/Orders", "cls=form", "192.0.2.7").Status, 403);
  SetDocumentAccessCheck([](THttpRequest& R) { return R.GetURLParameterValue("SessionID") == "good"; });
  const TAnswer refused = Ask("/Orders", "cls=form");
  EXPECT_EQ(refused.Status, 403);
  EXPECT_EQ(refused.Body, "Access denied!");
  EXPECT_EQ(Ask("/Orders", "cls=form&SessionID=good").Status, 200);
}

TEST_F(FormsTest, NoScriptRendererWritesTheRows) {
  ASSERT_TRUE(NoScriptRendererInstalled());
  TRecordingAdapter adapter;
  adapter.URLText = "/Orders";
  adapter.QueryText = "cls=form&PageSize=5";
  test_support::THandlerRun run(adapter);
  ASSERT_TRUE(run.MakeHandler());
  const std::string html = RenderFormHTML(*run.Server, *Store().Orders, true);
  EXPECT_EQ(TextLines(html), (std::vector<std::string>{"South", "2", "2", "4", "4", "6", "6", "8", "8", "10", "1",
                                                        "end of orders"}))
      << html;
  // Without scripts there are no hidden inputs.
  EXPECT_EQ(html.find("_PMRecordCount"), std::string::npos);
}

TEST_F(FormsTest, SelfEmbeddingEmbedsNothing) {
  test_support::TLogCapture log;
  auto* templ = dynamic_cast<TWebDocument*>(Catalog().GetProperty_FormData("Loop")->Template.get());
  ASSERT_NE(templ, nullptr);
  std::unique_ptr<TWebDocument> copy = templ->CloneDocument();
  auto* inner = dynamic_cast<TSelfEmbed*>(copy->Bands[btDetail]->ChildObjects[0]);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->SubDocument, nullptr);
  EXPECT_EQ(log.Recorder->Count(llWarn, "would embed 'Loop' in itself"), 1);
}

TEST_F(FormsTest, SubDocumentsNestAtMostEightDeep) {
  test_support::TLogCapture log;
  auto* templ = dynamic_cast<TWebDocument*>(Catalog().GetProperty_FormData("N0")->Template.get());
  ASSERT_NE(templ, nullptr);
  std::unique_ptr<TWebDocument> copy = templ->CloneDocument();
  int depth = 0;
  TWebDocument* doc = copy.get();
  for (int guard = 0; guard < 20; ++guard) {
    auto* inner = dynamic_cast<TCaptionEmbed*>(doc->Bands[btDetail]->ChildObjects[0]);
    ASSERT_NE(inner, nullptr);
    if (!inner->SubDocument) break;
    doc = inner->SubDocument.get();
    ++depth;
    EXPECT_EQ(doc->Name, "N" + std::to_string(depth));
    EXPECT_EQ(doc->NestingLevel, depth);
    EXPECT_EQ(doc->SubDocumentControl, inner);
  }
  EXPECT_EQ(depth, cMaxSubDocumentNesting);
  EXPECT_EQ(log.Recorder->Count(llWarn, "would nest deeper than 8 documents"), 1);
}

TEST_F(FormsTest, ServerCacheLifetime) {
  struct TCase {
    const char* Path;
    int32_t Seconds;
    double Days;
  } cases[] = {{"/_BLANK", 3600, 0}, {"/Orders", 3600, 1.0 / 24}, {"/Orders", 0, 0}, {"/Orders", -5, -5}, {"/Nope", 3600, 0}};
  for (const TCase& c : cases) {
    Store().Orders->LifeTimeInServerCache = c.Seconds;
    TRecordingAdapter adapter;
    adapter.URLText = c.Path;
    adapter.QueryText = "cls=form";
    test_support::THandlerRun run(adapter);
    ASSERT_TRUE(run.MakeHandler());
    EXPECT_DOUBLE_EQ(run.Server->FileLifeTimeInCache(), c.Days) << c.Path << " " << c.Seconds;
  }
  Store().Orders->LifeTimeInServerCache = 0;
}

// A document run reads one snapshot: orders another connection adds while the run is under
// way (between two passes over the record sets, as a report makes them) are not seen by it,
// neither as detail rows nor in the group counts; the next run sees them.
TEST_F(FormsTest, OneRunReadsOneSnapshot) {
  auto* ibo = static_cast<TIBOServiceConnection*>(Store().Connection.get());
  struct TCleanUp {
    TIBOServiceConnection* Connection;
    ~TCleanUp() {
      try {
        Connection->ExecuteImmediate("DELETE FROM ORDERS WHERE ID > 100");
      } catch (...) {
      }
    }
  } cleanUp{ibo};
  TRecordingAdapter adapter;
  adapter.URLText = "/Orders";
  adapter.QueryText = "cls=form";
  adapter.Vars["REMOTE_ADDR"] = "127.0.0.1";
  test_support::THandlerRun run(adapter);
  ASSERT_TRUE(run.MakeHandler());
  std::unique_ptr<Form> form = MakeRequestForm(*run.Server, *Store().Orders);
  ASSERT_NE(form, nullptr);
  auto* generator = dynamic_cast<TWebDocumentGenerator*>(form->GetProperty_Generator());
  ASSERT_NE(generator, nullptr);
  ASSERT_NE(generator->RunTransaction(), nullptr);
  // Detail rows, and the rows the region footers count.
  auto counts = [&form]() -> std::pair<int, int> {
    int rows = 0, counted = 0;
    TAnyDBRecordset* detail = form->BandRecordSets[btDetail - btDetail];
    for (detail->First(); !detail->Eof(); detail->Next()) ++rows;
    TAnyDBRecordset* footer = form->BandRecordSets[btGroupFooter0 + 1 - btDetail];
    for (footer->First(); !footer->Eof(); footer->Next()) counted += footer->FieldByName("GroupCnt1").AsInteger();
    return {rows, counted};
  };
  generator->ResetDataSource(true);
  EXPECT_EQ(counts(), std::make_pair(25, 25));
  for (int id = 101; id <= 105; ++id)
    ibo->ExecuteImmediate("INSERT INTO ORDERS (ID, REGION, TOTAL, CUSTOMER) VALUES (" + std::to_string(id) +
                          ", 'South', 1, 1)");
  ASSERT_EQ(Store().Column("SELECT COUNT(*) FROM ORDERS"), std::vector<std::string>{"30"});
  generator->ResetDataSource(true);
  EXPECT_EQ(counts(), std::make_pair(25, 25));
  form.reset();
  EXPECT_EQ(LabelTexts(Ask("/Orders", "cls=form").Body, "OrderId").size(), 30u);
}

// A master-detail run: each customer's row embeds the form of orders linked by the customer
// field; the embedded form shows that customer's orders only, on the run's connection.
TEST_F(FormsTest, LinkedSubDocumentsShowTheirMasterRowsOrders) {
  auto* ibo = static_cast<TIBOServiceConnection*>(Store().Connection.get());
  TCatalog& c = Catalog();
  if (!c.GetProperty_TableData("Customers")) {
    ibo->ExecuteImmediate("CREATE TABLE CUSTOMERS (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(20))");
    for (const char* row : {"1, 'Ada'", "2, 'Bert'", "3, 'Cleo'"})
      ibo->ExecuteImmediate(std::string("INSERT INTO CUSTOMERS (ID, NAME) VALUES (") + row + ")");
    AddTestTable(c, "Customers", "CUSTOMERS", "FormTests", {{"Id", "ID", gdtInteger, true}, {"Name", "NAME", gdtText}});
    TFormData* orders = c.AddForm("CustOrders");
    orders->DataSourceConnectorID = "FormTests";
    for (int level = 0; level < 10; ++level) orders->DocGroups.push_back(std::make_unique<TDocumentGroup>());
    orders->DocGroups[0]->Expression = "ID";
    TFormsStore::AddTemplate(*orders, "<pvx:object pvx:name=\"CustOrders\" DataSource=\"Orders\">"
                                      "<d pvx:class=\"TWebBand\" pvx:name=\"Detail\" Height=\"5000\">"
                                      "<l pvx:class=\"TextLabel\" pvx:name=\"LinkedOrder\" DataField=\"Id\"/>"
                                      "</d></pvx:object>");
    TFormData* customers = c.AddForm("Customers");
    customers->DataSourceConnectorID = "FormTests";
    for (int level = 0; level < 10; ++level) customers->DocGroups.push_back(std::make_unique<TDocumentGroup>());
    customers->DocGroups[0]->Expression = "ID";
    TFormsStore::AddTemplate(*customers,
                             "<pvx:object pvx:name=\"Customers\" DataSource=\"Customers\">"
                             "<d pvx:class=\"TWebBand\" pvx:name=\"Detail\" Height=\"5000\">"
                             "<l pvx:class=\"TextLabel\" pvx:name=\"CustomerName\" DataField=\"Name\"/>"
                             "<s pvx:class=\"TCaptionEmbed\" pvx:name=\"Orders\" Caption=\"'CustOrders'\" "
                             "LinkMasterField=\"Id\" LinkChildField=\"Customer\"/>"
                             "</d></pvx:object>");
    ASSERT_NE(customers->Template, nullptr);
  }
  const TAnswer a = Ask("/Customers", "cls=form");
  ASSERT_EQ(a.Status, 200) << a.Body;
  // The texts of the customer labels and of the embedded order labels, in page order.
  std::vector<std::string> seen;
  const std::regex label("id=\"[^\"]*(CustomerName|LinkedOrder)[^\"]*\"[^>]*>\\s*([^<\r\n]*)");
  for (auto it = std::sregex_iterator(a.Body.begin(), a.Body.end(), label); it != std::sregex_iterator(); ++it)
    seen.push_back((*it)[1].str() == "CustomerName" ? (*it)[2].str() : "#" + (*it)[2].str());
  std::vector<std::string> expected;
  for (const auto& [id, name] : std::vector<std::pair<int, std::string>>{{1, "Ada"}, {2, "Bert"}, {3, "Cleo"}}) {
    expected.push_back(name);
    for (const std::string& order :
         Store().Column("SELECT ID FROM ORDERS WHERE CUSTOMER = " + std::to_string(id) + " ORDER BY ID"))
      expected.push_back("#" + order);
  }
  EXPECT_EQ(seen, expected) << a.Body.substr(0, 3000);
}

// A loopback HTTP server of one fixed answer that records the request lines it gets.
class TOtherFormServer {
 public:
  TOtherFormServer() {
    FSocket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(FSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(FSocket, 8) != 0 ||
        ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    Port = ntohs(addr.sin_port);
    FThread = std::thread([this] { Serve(); });
  }
  ~TOtherFormServer() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
    ::close(FSocket);
  }
  std::vector<std::string> Requests() {
    std::lock_guard lock(FLock);
    return FRequests;
  }
  int Port = 0;

 private:
  void Serve() {
    // Bounded: the test ends the loop; each wait is short.
    while (!FStop) {
      pollfd p{FSocket, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int c = ::accept(FSocket, nullptr, nullptr);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(FLock);
        FRequests.push_back(head.substr(0, head.find("\r\n")));
      }
      const std::string body = "<div id=\"Remote\">the other server's form</div>";
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  int FSocket = -1;
  std::atomic<bool> FStop{false};
  std::thread FThread;
  std::mutex FLock;
  std::vector<std::string> FRequests;
};

// "fpxy": the form of an allowed other server, fetched as "xform" without "ServiceURL";
// a target that is not allowed is never called; a caller the access check refuses is not
// forwarded at all.
TEST_F(FormsTest, ProxiedFormsComeFromAllowedServersOnly) {
  TOtherFormServer other;
  ASSERT_NE(other.Port, 0);
  const std::string target = "127.0.0.1:" + std::to_string(other.Port);
  struct TRestore {
    ~TRestore() { SetProxyAllowedTargets({}); }
  } restore;
  SetProxyAllowedTargets({"http://" + target});
  const TAnswer a = Ask("/Remote", "cls=fpxy&ServiceURL=" + target + "&PageSize=5");
  EXPECT_EQ(a.Status, 200) << a.Body;
  EXPECT_EQ(a.Body, "<div id=\"Remote\">the other server's form</div>");
  EXPECT_EQ(other.Requests(), std::vector<std::string>{"GET /Remote?cls=xform&PageSize=5 HTTP/1.1"});

  struct TCase {
    std::string Query, Remote;
    int Status;
    std::string Body;
  } cases[] = {
      {"cls=fpxy&ServiceURL=127.0.0.1:1", "127.0.0.1", 400, "####\rHttpProxy: Error (403). The proxy forwards only to the sites listed in Targets of the section [Proxies] of Quarn.ini.\r"},
      {"cls=fpxy&ServiceURL=" + target + "%40other.example", "127.0.0.1", 400, "####\rHttpProxy: Error (403). The proxy forwards only to the sites listed in Targets of the section [Proxies] of Quarn.ini.\r"},
      {"cls=fpxy&ServiceURL=" + target, "192.0.2.7", 403, "Access denied!"},
  };
  for (const TCase& c : cases) {
    const TAnswer refused = Ask("/Remote", c.Query, c.Remote);
    EXPECT_EQ(refused.Status, c.Status) << c.Query;
    EXPECT_EQ(refused.Body, c.Body) << c.Query;
  }
  EXPECT_EQ(other.Requests().size(), 1u);
}

// 32 form requests at once (the test is also run under ThreadSanitizer).
TEST_F(FormsTest, ConcurrentRequestsAgree) {
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 32; ++i)
    threads.emplace_back([&good] {
      const TAnswer a = Ask("/Orders", "cls=form&PageSize=10");
      if (a.Status == 200 && LabelTexts(a.Body, "OrderId").size() == 10) ++good;
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(good.load(), 32);
}

// ---------------------------------------------------------------------------------------
// Exact record counts and the document hooks.

// A form on the orders (no groups) with the given bands before and after its detail band.
TFormData& CountForm(const std::string& AName, const std::string& ABefore, const std::string& AAfter) {
  TCatalog& c = Catalog();
  if (TFormData* known = c.GetProperty_FormData(AName)) return *known;
  TFormData* form = c.AddForm(AName);
  form->DataSourceConnectorID = "FormTests";
  TFormsStore::AddTemplate(*form, "<pvx:object pvx:name=\"" + AName + "\" DataSource=\"Orders\">" + ABefore +
                                      "<d pvx:class=\"TWebBand\" pvx:name=\"Detail\" Height=\"5000\">"
                                      "<l pvx:class=\"TextLabel\" pvx:name=\"OrderId\" DataField=\"Id\"/></d>" +
                                      AAfter + "</pvx:object>");
  return *form;
}

std::string NavigatorBand(const std::string& ABandName, const std::string& ASettings) {
  return "<b pvx:class=\"Band\" pvx:name=\"" + ABandName + "\" Height=\"8000\" NavigationBar=\"" + ASettings +
         "\"><p pvx:class=\"Container\" pvx:name=\"__NavigationPanel\" Height=\"8000\"/></b>";
}

// The document header or footer band decides: a visible navigator that shows the record or
// page count, or jumps to the last record or page (any case), needs the exact count; other
// buttons, a hidden navigator or one on another band keep the quick count (one past the page).
TEST_F(FormsTest, ANavigatorThatShowsTheCountCountsExactly) {
  struct TCase {
    const char* Name;
    std::string Before, After;
    const char* Count;
  } cases[] = {
      {"CountHeader", NavigatorBand("DocumentHeader", "visible:true;Buttons:FirstRecord,recordcount"), "", "25"},
      {"CountFooter", "", NavigatorBand("DocumentFooter", "Visible:True;Buttons:PriorPage,LASTPAGE"), "25"},
      {"CountPages", NavigatorBand("DocumentHeader", "visible:true;Buttons:PageCount"), "", "25"},
      {"CountLast", "", NavigatorBand("DocumentFooter", "visible:true;Buttons:LastRecord"), "25"},
      {"CountHidden", NavigatorBand("DocumentHeader", "visible:false;Buttons:PageCount,LastPage"), "", "11"},
      {"CountNoCounter", NavigatorBand("DocumentHeader", "visible:true;Buttons:FirstRecord,NextRecord,NextPage"), "",
       "11"},
      {"CountGroupBand", NavigatorBand("GHeader1", "visible:true;Buttons:RecordCount"), "", "11"},
  };
  for (const TCase& c : cases) {
    CountForm(c.Name, c.Before, c.After);
    const TAnswer a = Ask(std::string("/") + c.Name, "cls=form&PageSize=10");
    ASSERT_EQ(a.Status, 200) << c.Name << "\n" << a.Body;
    EXPECT_EQ(a.Count("<input id=\"" + std::string(c.Name) + "_PMRecordCount\"    type=\"hidden\" value=\"" + c.Count +
                      "\"/>"),
              1u)
        << c.Name << "\n" << a.Body;
    EXPECT_EQ(LabelTexts(a.Body, "OrderId").size(), 10u) << c.Name;
  }
}

// Sets hooks on a catalog template for one test and takes them off again (the template
// outlives the test).
struct THookedTemplate {
  explicit THookedTemplate(TFormData& AForm) : Template(dynamic_cast<TWebDocument*>(AForm.Template.get())) {}
  ~THookedTemplate() {
    if (!Template) return;
    Template->OnFirstRecord = {};
    Template->OnNextRecord = {};
    Template->OnBeforeExecute = {};
    Template->OnAfterExecute = {};
    Template->OnCreate = {};
    Template->OnDestroy = {};
  }
  TWebDocument* Template;
};

// A hook that sets RequireCountRecordsExactly makes the count exact when the document
// header or footer band is there; a form without those bands keeps the quick count.
TEST_F(FormsTest, RequireCountRecordsExactlyCountsWhereAHeaderOrFooterIs) {
  struct TCase {
    const char* Name;
    std::string After;
    const char* Count;
  } cases[] = {
      {"RequireFooter", "<e pvx:class=\"Band\" pvx:name=\"DocumentFooter\" Height=\"5000\"/>", "25"},
      {"RequireNoBand", "", "11"},
  };
  for (const TCase& c : cases) {
    THookedTemplate hooked(CountForm(c.Name, "", c.After));
    ASSERT_NE(hooked.Template, nullptr);
    const TAnswer quick = Ask(std::string("/") + c.Name, "cls=form&PageSize=10");
    EXPECT_EQ(quick.Count("_PMRecordCount\"    type=\"hidden\" value=\"11\"/>"), 1u) << c.Name << "\n" << quick.Body;
    hooked.Template->OnBeforeExecute.Method = [](TObject*, TWebDocument& ADocument, bool&) {
      ADocument.RequireCountRecordsExactly = true;
    };
    const TAnswer a = Ask(std::string("/") + c.Name, "cls=form&PageSize=10");
    ASSERT_EQ(a.Status, 200) << a.Body;
    EXPECT_EQ(a.Count("_PMRecordCount\"    type=\"hidden\" value=\"" + std::string(c.Count) + "\"/>"), 1u)
        << c.Name << "\n" << a.Body;
  }
}

// The hooks of a form, set on the catalog's template, run on each request's copy in the
// order of a run: created, before (continue true), the first and each next record (end of
// document false until the records run out), after, destroyed. Handlers whose object is the
// template document get the copy as their object.
TEST_F(FormsTest, TheDocumentHooksRunInTheOrderOfARun) {
  THookedTemplate hooked(CountForm("Hooked", "", ""));
  ASSERT_NE(hooked.Template, nullptr);
  TWebDocument* const templ = hooked.Template;
  std::vector<std::string> calls;
  std::vector<const TObject*> senders, objects;
  auto flagged = [&](const char* AName) {
    return [&, AName](TObject* ASelf, TWebDocument& ADocument, bool& AFlag) {
      calls.push_back(std::string(AName) + ":" + (AFlag ? "true" : "false"));
      senders.push_back(&ADocument);
      objects.push_back(ASelf);
    };
  };
  templ->OnBeforeExecute = {flagged("BeforeExecute"), templ};
  templ->OnFirstRecord = {flagged("FirstRecord"), templ};
  templ->OnNextRecord = {flagged("NextRecord"), templ};
  templ->OnAfterExecute = {[&](TObject* ASelf, TWebDocument& ADocument) {
                             calls.push_back("AfterExecute");
                             senders.push_back(&ADocument);
                             objects.push_back(ASelf);
                           },
                           templ};
  auto plain = [&](const char* AName) {
    return [&, AName](TObject* ASelf, TObject& ASender) {
      calls.push_back(AName);
      senders.push_back(&ASender);
      objects.push_back(ASelf);
    };
  };
  templ->OnCreate = {plain("Create"), templ};
  templ->OnDestroy = {plain("Destroy"), templ};

  const TAnswer a = Ask("/Hooked", "cls=form&PageSize=3&StartingOffset=22");
  ASSERT_EQ(a.Status, 200) << a.Body;
  EXPECT_EQ(LabelTexts(a.Body, "OrderId").size(), 3u) << a.Body;
  EXPECT_EQ(calls, (std::vector<std::string>{"Create", "BeforeExecute:true", "FirstRecord:false", "NextRecord:false",
                                             "NextRecord:false", "NextRecord:true", "AfterExecute", "Destroy"}));
  ASSERT_EQ(senders.size(), calls.size());
  ASSERT_EQ(objects, senders);  // each handler is bound to the copy it runs on
  for (const TObject* s : senders) {
    EXPECT_EQ(s, senders.front());
    EXPECT_NE(s, templ);
  }
}

// A hook that clears the continue flag stops the form: nothing of it is written, and the
// run's other hooks do not run (the copy is still created and destroyed).
TEST_F(FormsTest, BeforeExecuteMayStopTheForm) {
  THookedTemplate hooked(CountForm("Stopped", "", ""));
  ASSERT_NE(hooked.Template, nullptr);
  std::vector<std::string> calls;
  hooked.Template->OnBeforeExecute.Method = [&](TObject*, TWebDocument&, bool& AContinue) {
    calls.push_back("BeforeExecute");
    AContinue = false;
  };
  hooked.Template->OnFirstRecord.Method = [&](TObject*, TWebDocument&, bool&) { calls.push_back("FirstRecord"); };
  hooked.Template->OnAfterExecute.Method = [&](TObject*, TWebDocument&) { calls.push_back("AfterExecute"); };
  hooked.Template->OnDestroy.Method = [&](TObject*, TObject&) { calls.push_back("Destroy"); };
  const TAnswer a = Ask("/Stopped", "cls=form&PageSize=10");
  EXPECT_EQ(a.Status, 200) << a.Body;
  EXPECT_EQ(a.Body.find("<div id=\"Stopped\""), std::string::npos) << a.Body;
  EXPECT_EQ(a.Body.find("_PMRecordCount"), std::string::npos) << a.Body;
  EXPECT_TRUE(LabelTexts(a.Body, "OrderId").empty()) << a.Body;
  EXPECT_EQ(calls, (std::vector<std::string>{"BeforeExecute", "Destroy"}));
}

// ---------------------------------------------------------------------------------------
// Tab order.

// A form's controls come in the order a reader meets them (top to bottom, then left to
// right) when its template is read, each keeping its template place as its zIndex (its
// drawing order); a flow container keeps its children's order. Copies take both over, and
// the HTML follows them.
TEST_F(FormsTest, ControlsComeInReadingOrderAndKeepTheirDrawingOrder) {
  TCatalog& c = Catalog();
  TFormData* form = c.GetProperty_FormData("Arranged");
  if (!form) {
    form = c.AddForm("Arranged");
    auto label = [](const std::string& AName, int ALeft, int ATop) {
      return "<l pvx:class=\"TextLabel\" pvx:name=\"" + AName + "\" Left=\"" + std::to_string(ALeft) + "\" Top=\"" +
             std::to_string(ATop) + "\" Width=\"10000\" Height=\"4000\" Caption=\"'" + AName + " text'\"/>";
    };
    TFormsStore::AddTemplate(*form, "<pvx:object pvx:name=\"Arranged\">"
                                    "<d pvx:class=\"Band\" pvx:name=\"Detail\" Width=\"100000\" Height=\"40000\">" +
                                        label("Third", 0, 20000) + label("Second", 30000, 2000) +
                                        label("First", 0, 2000) +
                                        "<p pvx:class=\"Container\" pvx:name=\"Flow\" Layout=\"lFlow\" Left=\"0\" "
                                        "Top=\"30000\" Width=\"50000\" Height=\"8000\">" +
                                        label("Later", 0, 2000) + label("Sooner", 0, 0) + "</p></d></pvx:object>");
  }
  using TOrder = std::vector<std::pair<std::string, int32_t>>;
  auto order = [](TWebControl* AParent) {
    TOrder names;
    if (AParent)
      for (TWebControl* child : AParent->ChildObjects) names.emplace_back(child->Name, child->zIndex);
    return names;
  };
  auto* templ = dynamic_cast<TWebDocument*>(form->Template.get());
  ASSERT_NE(templ, nullptr);
  const TOrder band = {{"First", 2}, {"Second", 1}, {"Third", 0}, {"Flow", 3}};
  const TOrder flow = {{"Later", 0}, {"Sooner", 1}};
  EXPECT_EQ(order(templ->ControlByName("Detail")), band);
  EXPECT_EQ(order(templ->GetChildControlByName("Flow")), flow);
  std::unique_ptr<TWebDocument> copy = templ->CloneDocument();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(order(copy->ControlByName("Detail")), band);
  EXPECT_EQ(order(copy->GetChildControlByName("Flow")), flow);

  const TAnswer a = Ask("/Arranged", "cls=form");
  ASSERT_EQ(a.Status, 200) << a.Body;
  std::vector<std::string> written;
  const std::regex div("<div\\s+id=\"Arranged_([A-Za-z]+)\"[^>]*z-Index:([0-9]+);");
  for (auto it = std::sregex_iterator(a.Body.begin(), a.Body.end(), div); it != std::sregex_iterator(); ++it)
    if ((*it)[1] != "Detail") written.push_back((*it)[1].str() + ":" + (*it)[2].str());
  EXPECT_EQ(written, (std::vector<std::string>{"First:2", "Second:1", "Third:0", "Flow:3", "Later:0", "Sooner:1"}))
      << a.Body;
}

}  // namespace
}  // namespace quarn
