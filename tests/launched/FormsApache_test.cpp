// Forms and the default page as a browser meets them: the stand-alone launcher, a real Apache
// and mod_quarn on the test catalog of tests/shop (packed at build time), its orders and
// customers in an embedded Firebird database (the file "shop.fdb" in the catalog's root that
// the default connector opens), and the access control "IDSClient" with the fake identity
// service, under which a document needs a valid "SessionID".
//
// Paging and record counts, instance names, group bands and their sums against the
// database's own SQL, the request filter and its refusals, unknown forms, the session check,
// the noscript copy of the default page (also as headless Chromium shows it with scripts
// off), the sub-form a page's entry chooses for that copy, the reading order of a form's
// controls, and concurrent requests.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <stdlib.h>
#include <string>
#include <thread>
#include <vector>

#include "base/CommonUtils.h"
#include "server/SystemCatalog.h"
#include "server/SystemCatalogItems.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/LaunchedServer.h"
#include "tests/support/RealPart.h"
#include "tests/support/ServicesPeer.h"
#include "tests/support/ShopServerTest.h"
#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test_support::THttpAnswer;
using test_support::TLaunchedServer;
using test_support::TextLines;

constexpr int cOrders = 25;

// How often `APattern` occurs in `AText`.
size_t Count(const std::string& AText, const std::string& APattern) {
  size_t n = 0;
  for (size_t at = AText.find(APattern); at != std::string::npos; at = AText.find(APattern, at + 1)) ++n;
  return n;
}

// The labels of a form page in document order, each as name and text ("RegionHead:South");
// the bands and the hidden inputs are left out.
std::vector<std::string> Labels(const std::string& ABody) {
  std::vector<std::string> labels;
  const std::regex label("id=\"[A-Za-z0-9]*_([A-Za-z]+)(_[0-9]+)?\"[^>]*>\\s*([^<\r\n]*)");
  for (auto it = std::sregex_iterator(ABody.begin(), ABody.end(), label); it != std::sregex_iterator(); ++it)
    if ((*it)[1] != "Detail" && (*it)[1] != "DocumentFooter" && (*it)[1].str().compare(0, 2, "PM") != 0)
      labels.push_back((*it)[1].str() + ":" + (*it)[3].str());
  return labels;
}

std::vector<std::string> LabelTexts(const std::string& ABody, const std::string& AName) {
  std::vector<std::string> texts;
  for (const std::string& l : Labels(ABody))
    if (l.compare(0, AName.size() + 1, AName + ":") == 0) texts.push_back(l.substr(AName.size() + 1));
  return texts;
}

bool HasProgram(const std::string& AName) {
  return std::system(("command -v " + AName + " >/dev/null 2>&1").c_str()) == 0;
}

std::string RunCapture(const std::string& ACommand) {
  std::string out;
  if (FILE* p = ::popen(ACommand.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// The packer writes the test catalog's items as the catalog reads them.
TEST(ShopCatalog, ThePackageHoldsTheManifestsItems) {
  const std::string root = CreateUniqueWorkFolder(fs::temp_directory_path().string(), "quarn-shop-", 10);
  fs::copy_file(QUARN_SHOP_PACKAGE, root + "/Quarn.Pxr");
  setenv("QUARN_ROOT_DIRECTORY", root.c_str(), 1);
  {
    TCatalog c;
    c.Initialize();
    EXPECT_EQ(c.DefaultPageName, "Shop");
    // The default database: the root's file, no connection string to a server.
    EXPECT_EQ(c.DefaultDBConnector.DBName, "shop.fdb");
    EXPECT_EQ(c.DefaultDBConnector.DBLocation, root);
    EXPECT_EQ(c.DefaultDBConnector.DBConnectionString, "");
    TTableData* orders = c.GetProperty_TableData("Orders");
    ASSERT_NE(orders, nullptr);
    EXPECT_EQ(orders->SysName, "ORDERS");
    ASSERT_EQ(orders->Fields.size(), 4u);
    EXPECT_EQ(orders->Fields[0]->SysName, "ID");
    EXPECT_TRUE(orders->Fields[0]->IsKeyField);
    EXPECT_EQ(orders->Fields[1]->DataType, gdtText);
    EXPECT_EQ(orders->Fields[3]->Name, "Customer");
    EXPECT_EQ(orders->Fields[3]->DataType, gdtInteger);
    ASSERT_NE(c.GetProperty_TableData("Customers"), nullptr);
    TQueryData* big = c.GetProperty_QueryData("BigOrders");
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->SystemSQL, "SELECT ID, REGION, TOTAL FROM ORDERS WHERE TOTAL > 5");
    ASSERT_EQ(big->KeyFields.Count(), 1);
    EXPECT_EQ(big->KeyFields[0], "Id");

    TFormData* form = c.GetProperty_FormData("Orders");
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->TemplateName, "Orders.xml");
    EXPECT_EQ(form->DataSourceConnectorID, "");  // the default connector's records
    EXPECT_EQ(orders->ServiceConnectorID, "");
    ASSERT_EQ(form->DocGroups.size(), 10u);
    EXPECT_EQ(form->DocGroups[0]->Expression, "ID");
    EXPECT_EQ(form->DocGroups[1]->Expression, "REGION");
    EXPECT_EQ(form->DocGroups[1]->SortType, otDescending);
    EXPECT_TRUE(form->DocGroups[1]->ShowHeaderFooter);
    EXPECT_EQ(form->DocGroups[2]->Expression, "");
    ASSERT_EQ(form->AggregateCtrls.Count(), 1);
    EXPECT_EQ(form->AggregateCtrls[0], "SumTotal=Sum(TOTAL)");
    TReportData* report = c.GetProperty_ReportData("OrderList");
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->TemplateName, "OrderList.xml");
    EXPECT_EQ(report->AggregateCtrls.Count(), 1);
    EXPECT_EQ(report->BrowserCachingStyle, bcsForbidden);

    TPageData* page = c.GetProperty_PageData("Shop");
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->WebDocName, "Orders");
    EXPECT_EQ(page->Title, "Shop");
    ASSERT_EQ(page->URLs.Count(), 1);
    EXPECT_EQ(page->URLs[0], "shop/orders");
    EXPECT_TRUE(InSEOOptions(page->SEOOptions, seoIndexURL));
    EXPECT_TRUE(InSEOOptions(page->SEOOptions, seoIndexLinks));
    EXPECT_FALSE(InSEOOptions(page->SEOOptions, seoAllowArchive));
    EXPECT_NE(c.GetProperty_ResourceData("Orders.xml"), nullptr);
  }
  unsetenv("QUARN_ROOT_DIRECTORY");
  std::error_code ec;
  fs::remove_all(root, ec);
}

class FormsApacheTest : public test_support::TShopServerTest {
 protected:
  // The shop's database is made before the server first starts, with the build's Firebird root.
  static void SetUpTestSuite() { StartShopSuite(cOrders, QUARN_FIREBIRD_ROOT); }
};

TEST_F(FormsApacheTest, PagesOfTenWithTheRecordCount) {
  const THttpAnswer a = Get("/quarn/Orders?cls=form&PageSize=10");
  ASSERT_EQ(a.Status, 200) << a.Head << "\n" << a.Body << "\n" << Server().Diagnostics();
  const std::vector<std::string> all = Column("SELECT ID FROM ORDERS ORDER BY REGION DESC, ID");
  ASSERT_EQ(all.size(), static_cast<size_t>(cOrders));
  EXPECT_EQ(LabelTexts(a.Body, "OrderId"), std::vector<std::string>(all.begin(), all.begin() + 10));
  EXPECT_EQ(Count(a.Body, "<input id=\"Orders_PMRecordCount\"    type=\"hidden\" value=\"11\"/>"), 1u) << a.Body;

  const THttpAnswer last = Get("/quarn/Orders?cls=xform&PageSize=10&StartingOffset=20");
  ASSERT_EQ(last.Status, 200) << last.Body;
  EXPECT_EQ(LabelTexts(last.Body, "OrderId"), std::vector<std::string>(all.begin() + 20, all.end()));
  EXPECT_EQ(Count(last.Body, "_PMRecordCount\"    type=\"hidden\" value=\"25\"/>"), 1u) << last.Body;

  // The last page's offset: 25 records by 10 begin the last page at 20 (five rows); the
  // 20 records of ids up to 20 begin it at 10. Other negative offsets are the first page.
  struct TCase {
    const char* Query;
    const char* Where;
    size_t Offset;
  } cases[] = {
      {"PageSize=10&StartingOffset=-1000", "", 20},
      {"PageSize=10&StartingOffset=-1000&SQLFilter=Id%20%3C%3D%2020", " WHERE ID <= 20", 10},
      {"PageSize=10&StartingOffset=-7", "", 0},
  };
  for (const TCase& c : cases) {
    const std::vector<std::string> rows =
        Column(std::string("SELECT ID FROM ORDERS") + c.Where + " ORDER BY REGION DESC, ID");
    const THttpAnswer page = Get(std::string("/quarn/Orders?cls=xform&") + c.Query);
    ASSERT_EQ(page.Status, 200) << c.Query << "\n" << page.Body;
    EXPECT_EQ(LabelTexts(page.Body, "OrderId"),
              std::vector<std::string>(rows.begin() + c.Offset, rows.begin() + std::min(rows.size(), c.Offset + 10)))
        << c.Query;
    EXPECT_EQ(Count(page.Body, "_PMStartingOffset\" type=\"hidden\" value=\"" + std::to_string(c.Offset) + "\"/>"), 1u)
        << c.Query << "\n" << page.Body;
  }
  EXPECT_EQ(LabelTexts(Get("/quarn/Orders?cls=xform&PageSize=10&StartingOffset=-1000").Body, "OrderId").size(), 5u);
}

// A form whose document header shows a navigator with the page count (or a jump to the last
// page) counts its records exactly: the navigator needs the real total, not the "one more
// page" count of the form above.
TEST_F(FormsApacheTest, ACountingNavigatorGetsTheExactRecordCount) {
  const std::vector<std::string> all = Column("SELECT ID FROM ORDERS");
  ASSERT_EQ(all.size(), static_cast<size_t>(cOrders));
  for (const char* offset : {"0", "10", "20"}) {
    const THttpAnswer a = Get(std::string("/quarn/CountedOrders?cls=form&PageSize=10&StartingOffset=") + offset);
    ASSERT_EQ(a.Status, 200) << offset << "\n" << a.Head << "\n" << a.Body << "\n" << Server().Diagnostics();
    EXPECT_EQ(Count(a.Body, "<input id=\"CountedOrders_PMRecordCount\"    type=\"hidden\" value=\"25\"/>"), 1u)
        << offset << "\n" << a.Body;
    EXPECT_EQ(LabelTexts(a.Body, "OrderId").size(), offset == std::string("20") ? 5u : 10u) << a.Body;
  }
  // Without paging every form counts exactly.
  const THttpAnswer whole = Get("/quarn/Orders?cls=xform");
  ASSERT_EQ(whole.Status, 200) << whole.Body;
  EXPECT_EQ(Count(whole.Body, "<input id=\"Orders_PMRecordCount\"    type=\"hidden\" value=\"25\"/>"), 1u)
      << whole.Body;
}

// The shop names no connector: its forms read the root's database file through the
// catalog's default connector, and that file is never served.
TEST_F(FormsApacheTest, TheDefaultConnectorReadsTheRootsDatabase) {
  const THttpAnswer a = Get("/quarn/Orders?cls=xform");
  ASSERT_EQ(a.Status, 200) << a.Body << "\n" << Server().Diagnostics();
  EXPECT_EQ(LabelTexts(a.Body, "OrderId"), Column("SELECT ID FROM ORDERS ORDER BY REGION DESC, ID"));
  for (const char* path : {"/quarn/shop.fdb", "/quarn/shop.fdb?cls=res", "/shop.fdb"}) {
    const THttpAnswer file = Get(path);
    EXPECT_NE(file.Status, 200) << path;
    EXPECT_EQ(file.Body.find("SYSDBA"), std::string::npos) << path;
    EXPECT_EQ(file.Body.find("CUSTOMERS"), std::string::npos) << path;
  }
}

TEST_F(FormsApacheTest, InstanceNamesBeginEveryId) {
  const THttpAnswer a = Get("/quarn/Orders?cls=form&PageSize=3&ins=P2");
  ASSERT_EQ(a.Status, 200) << a.Body;
  const std::regex id("id=\"([^\"]*)\"");
  size_t ids = 0;
  for (auto it = std::sregex_iterator(a.Body.begin(), a.Body.end(), id); it != std::sregex_iterator(); ++it, ++ids)
    EXPECT_EQ((*it)[1].str().substr(0, 2), "P2") << (*it)[1];
  EXPECT_GT(ids, 6u);
  const THttpAnswer bad = Get("/quarn/Orders?cls=form&ins=a%22%3E%3Cb");
  EXPECT_EQ(bad.Status, 400);
  EXPECT_EQ(bad.Body.substr(0, 5), "####\r");
}

TEST_F(FormsApacheTest, GroupBandsFallOnTheRightRowsWithSQLSums) {
  const THttpAnswer a = Get("/quarn/Orders?cls=form");
  ASSERT_EQ(a.Status, 200) << a.Body;
  const std::vector<std::string> sums = Column("SELECT SUM(TOTAL) FROM ORDERS GROUP BY REGION ORDER BY REGION DESC");
  ASSERT_EQ(sums.size(), 2u);
  std::vector<std::string> expected;
  int region = 0;
  for (const char* name : {"South", "North"}) {
    expected.push_back(std::string("RegionHead:") + name);
    const std::vector<std::string> ids =
        Column(std::string("SELECT ID FROM ORDERS WHERE REGION = '") + name + "' ORDER BY ID");
    const std::vector<std::string> totals =
        Column(std::string("SELECT TOTAL FROM ORDERS WHERE REGION = '") + name + "' ORDER BY ID");
    ASSERT_EQ(ids.size(), totals.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      expected.push_back("OrderId:" + ids[i]);
      expected.push_back("OrderTotal:" + totals[i]);
    }
    expected.push_back("SumTotal:" + sums[region++]);
  }
  expected.push_back("EndMark:end of orders");
  EXPECT_EQ(Labels(a.Body), expected);
}

TEST_F(FormsApacheTest, UnknownFormIs400WithTheMessage) {
  for (const char* cls : {"form", "xform"}) {
    const THttpAnswer a = Get(std::string("/quarn/Nope?cls=") + cls);
    EXPECT_EQ(a.Status, 400) << cls << a.Head;
    EXPECT_EQ(a.Header("Content-Type").substr(0, 10), "text/plain") << a.Head;
    EXPECT_EQ(a.Body, "####\rForm 'Nope' not found in catalog!\r") << cls;
  }
}

TEST_F(FormsApacheTest, FilterIsWhitelisted) {
  const THttpAnswer a = Get("/quarn/Orders?cls=form&SQLFilter=Total%20%3E%205");
  ASSERT_EQ(a.Status, 200) << a.Body;
  EXPECT_EQ(LabelTexts(a.Body, "OrderId"), Column("SELECT ID FROM ORDERS WHERE TOTAL > 5 ORDER BY REGION DESC, ID"));
  EXPECT_EQ(LabelTexts(a.Body, "SumTotal"),
            Column("SELECT SUM(TOTAL) FROM ORDERS WHERE TOTAL > 5 GROUP BY REGION ORDER BY REGION DESC"));
  for (const char* filter : {"1%3D1%3B%20DROP%20TABLE%20ORDERS", "1%3D1%20UNION%20SELECT%20ID%20FROM%20ORDERS",
                             "Total%20%3E%205)%20OR%20(1%3D1"}) {
    const THttpAnswer refused = Get(std::string("/quarn/Orders?cls=form&SQLFilter=") + filter);
    EXPECT_EQ(refused.Status, 400) << filter;
    EXPECT_EQ(refused.Header("Content-Type").substr(0, 10), "text/plain") << filter;
    EXPECT_EQ(refused.Body.substr(0, 5), "####\r") << filter;
  }
  EXPECT_EQ(Column("SELECT COUNT(*) FROM ORDERS"), std::vector<std::string>{std::to_string(cOrders)});
}

TEST_F(FormsApacheTest, DocumentsNeedAValidSession) {
  struct TCase {
    std::string Target;
    int Status;
  } cases[] = {
      {"/quarn/Orders?cls=form", 403},
      {"/quarn/Orders?cls=xform&PageSize=5", 403},
      {"/quarn/Orders?cls=form&SessionID=0C0C0000-0000-4000-8000-00000000DEAD", 403},
      {"/quarn/Orders?cls=form&SessionID=" + Session, 200},
  };
  for (const TCase& c : cases) {
    const THttpAnswer a = Server().Get(c.Target);
    EXPECT_EQ(a.Status, c.Status) << c.Target << "\n" << a.Head;
    if (c.Status == 403) {
      EXPECT_EQ(a.Body, "Access denied!") << c.Target;
    } else {
      EXPECT_EQ(LabelTexts(a.Body, "OrderId").size(), static_cast<size_t>(cOrders)) << c.Target;
    }
  }
}

// The part of the default page after its body: the noscript copy.
std::string AfterBody(const std::string& APage) {
  const size_t end = APage.find("</body>");
  return end == std::string::npos ? std::string() : APage.substr(end);
}

TEST_F(FormsApacheTest, TheDefaultPageCarriesTheRowsForCallersWithASession) {
  const THttpAnswer page = Get("/quarn/");
  ASSERT_EQ(page.Status, 200) << page.Head << "\n" << Server().Diagnostics();
  EXPECT_EQ(page.Header("Cache-Control"), "no-store");
  const std::string copy = AfterBody(page.Body);
  ASSERT_NE(copy.find("<noscript>"), std::string::npos) << page.Body;
  const std::vector<std::string> lines = TextLines(copy);
  const std::vector<std::string> ids = Column("SELECT ID FROM ORDERS WHERE REGION = 'South' ORDER BY ID");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "South") << copy;
  EXPECT_EQ(lines.back(), "end of orders") << copy;
  for (const std::string& id : ids) EXPECT_NE(std::find(lines.begin(), lines.end(), id), lines.end()) << id;

  // Without a session the page comes, the rows do not: fresh or from the noscript cache.
  for (int i = 0; i < 2; ++i) {
    const THttpAnswer bare = Server().Get("/quarn/");
    ASSERT_EQ(bare.Status, 200) << bare.Head;
    EXPECT_EQ(TextLines(AfterBody(bare.Body)), std::vector<std::string>{}) << bare.Body;
  }
}

TEST_F(FormsApacheTest, ChromiumWithoutScriptsShowsTheRows) {
  QUARN_REQUIRE_REAL_PART(HasProgram("chromium")) << "no chromium";
  // Scripts off through the profile's settings (the browser's own tools still work).
  const std::string profile = Server().Folder + "/chromium";
  fs::create_directories(profile + "/Default");
  test_support::WriteFile(profile + "/Default/Preferences",
                          "{\"profile\":{\"default_content_setting_values\":{\"javascript\":2}}}");
  const std::string url = "http://127.0.0.1:" + std::to_string(Server().Port) + "/quarn/?SessionID=" + Session;
  const std::string flags = "timeout 120 chromium --headless --no-sandbox --disable-gpu --disable-background-networking "
                            "--no-first-run --user-data-dir=" + profile + " --window-size=600,800 ";
  const std::string dom = RunCapture(flags + "--dump-dom '" + url + "' 2>/dev/null");
  ASSERT_NE(dom.find("</html>"), std::string::npos) << dom;
  // The boot script did not run: what it writes is only in its own text.
  EXPECT_EQ(dom.find("</script><div id=\"__LoadingText\">"), std::string::npos) << dom;
  const size_t noscript = dom.find("<noscript>");
  ASSERT_NE(noscript, std::string::npos) << dom;
  const std::string copy = dom.substr(noscript);
  const std::vector<std::string> lines = TextLines(copy);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "South"), lines.end()) << copy;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "end of orders"), lines.end()) << copy;
  for (const std::string& id : Column("SELECT ID FROM ORDERS WHERE REGION = 'South' ORDER BY ID"))
    EXPECT_NE(std::find(lines.begin(), lines.end(), id), lines.end()) << id;

  // The shot shows something on the page (not a blank white window).
  const std::string shot = Server().Folder + "/shop.png";
  EXPECT_EQ(std::system((flags + "--screenshot=" + shot + " '" + url + "' >/dev/null 2>&1").c_str()), 0);
  ASSERT_TRUE(fs::exists(shot));
  if (HasProgram("convert")) {
    const double mean = std::atof(RunCapture("convert " + shot + " -colorspace Gray -format '%[fx:mean]' info:").c_str());
    EXPECT_GT(mean, 0.0);
    EXPECT_LT(mean, 0.999) << "the shot is blank";
  }
  if (const char* keep = std::getenv("QUARN_KEEP_SHOT")) fs::copy_file(shot, keep, fs::copy_options::overwrite_existing);
}

// The form "Arranged" lists its edits out of reading order (street, surname, forename,
// city): served, they come top to bottom and left to right, which is the order the browser
// tabs through them, and each keeps its template place as its z-index.
TEST_F(FormsApacheTest, EditsComeInReadingOrderWithTheirTemplatePlaceAsZIndex) {
  const THttpAnswer a = Get("/quarn/Arranged?cls=form");
  ASSERT_EQ(a.Status, 200) << a.Head << "\n" << a.Body << "\n" << Server().Diagnostics();
  const std::set<std::string> edits = {"Street", "Surname", "Forename", "City"};
  std::vector<std::string> written;
  const std::regex div("<div\\s+id=\"Arranged_([A-Za-z]+)\"[^>]*z-Index:(-?[0-9]+);");
  for (auto it = std::sregex_iterator(a.Body.begin(), a.Body.end(), div); it != std::sregex_iterator(); ++it)
    if (edits.count((*it)[1])) written.push_back((*it)[1].str() + ":" + (*it)[2].str());
  EXPECT_EQ(written, (std::vector<std::string>{"Forename:2", "Surname:1", "City:3", "Street:0"})) << a.Body;
  // The inputs follow in the same order.
  std::vector<std::string> inputs;
  for (const char* text : {"forename", "surname", "city", "street"}) {
    const size_t at = a.Body.find("value=\"" + std::string(text) + "\"");
    EXPECT_NE(at, std::string::npos) << text << "\n" << a.Body;
    inputs.push_back(std::to_string(at));
  }
  for (size_t i = 1; i < inputs.size(); ++i) EXPECT_LT(std::stoul(inputs[i - 1]), std::stoul(inputs[i])) << a.Body;
}

// A page's copy for a browser without script embeds, for a sub-form that the page's data
// lists, the form the page names ("Nested": "PageEntry"); without such an entry the sub-form's
// own form ("NestedOwn": "OwnForm").
TEST_F(FormsApacheTest, APagesSubFormEntryChoosesTheEmbeddedFormWithoutScript) {
  struct TCase {
    const char* Page;
    const char* Shown;
    const char* NotShown;
  } cases[] = {
      {"Nested", "the page names me", "the sub-form control names me"},
      {"NestedOwn", "the sub-form control names me", "the page names me"},
  };
  for (const TCase& c : cases) {
    const THttpAnswer page = Get(std::string("/quarn/") + c.Page);
    ASSERT_EQ(page.Status, 200) << c.Page << "\n" << page.Head << "\n" << Server().Diagnostics();
    const std::string copy = AfterBody(page.Body);
    ASSERT_NE(copy.find("<noscript>"), std::string::npos) << c.Page << "\n" << page.Body;
    const std::vector<std::string> lines = TextLines(copy);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "outer form"), 1) << c.Page << "\n" << copy;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), c.Shown), 1) << c.Page << "\n" << copy;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), c.NotShown), 0) << c.Page << "\n" << copy;
  }
}

TEST_F(FormsApacheTest, ConcurrentRequestsAgree) {
  const THttpAnswer first = Get("/quarn/Orders?cls=form&PageSize=10");
  ASSERT_EQ(first.Status, 200);
  const std::vector<std::string> expected = Labels(first.Body);
  ASSERT_FALSE(expected.empty());
  std::atomic<int> same{0};
  std::vector<std::thread> threads;
  // Thirty-two clients of as many addresses (an address has a quarter of the threads under
  // way at most).
  for (int i = 0; i < 32; ++i)
    threads.emplace_back([&, i] {
      const THttpAnswer a = test_support::RequestLoopback(Server().Port, "GET",
                                                          "/quarn/Orders?cls=form&PageSize=10&SessionID=" + Session,
                                                          "text/plain", "", "127.0.3." + std::to_string(i + 1));
      if (a.Status == 200 && Labels(a.Body) == expected) ++same;
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(same.load(), 32);
}

}  // namespace
}  // namespace quarn
