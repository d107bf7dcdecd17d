// Band statements on an embedded Firebird store with real records: 25 orders of three
// customers in two regions, grouped by region (descending) and customer; the detail rows,
// the group counts and sums read back equal what plain SQL gives; the request filter is
// whitelisted (a refused one leaves the table alone).
#include "documents/WebDocument.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/CommonUtils.h"
#include "data/SystemConnectorsIBO.h"
#include "data/SystemDatabase.h"
#include "data/pvx_ZeosConnector.h"
#include "server/SystemCatalog.h"
#include "server/SystemServer.h"
#include "tests/support/EmbeddedFirebird.h"
#include "tests/support/FakeHttpHost.h"
#include "tests/support/RealPart.h"
#include "tests/support/ShopOrders.h"
#include "tests/mariadb/MariaDBTestServer.h"
#include "tests/support/TestTables.h"
#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

using test_support::AddTestTable;

::testing::Environment* const gMariaDB = RegisterMariaDBTestEnvironment();

// Every row of a statement, each as its column values by column name (upper case).
std::vector<std::map<std::string, std::string>> RowsOf(TDatabaseServiceConnection& AConnection, const std::string& ASQL) {
  // Column names become upper case so that lookups such as "REGION" work whatever case the engine
  // reports. Two columns of the same name share one map entry, and the later one wins.
  std::vector<std::map<std::string, std::string>> rows;
  auto rs = AConnection.CreateDBRecordset(ASQL, "", nullptr, false);
  rs->Open();
  for (rs->First(); !rs->Eof(); rs->Next()) {
    std::map<std::string, std::string> row;
    for (int i = 0; i < rs->Fields().Count(); ++i) row[UpperCase(rs->Fields(i)->Name)] = rs->Fields(i)->AsString();
    rows.push_back(std::move(row));
  }
  return rows;
}
// Takes the first row's first column in name order, because the row is a map and the order of the
// select list is lost; use it for statements with a single column. No rows give an empty string.
std::string OneOf(TDatabaseServiceConnection& AConnection, const std::string& ASQL) {
  auto rows = RowsOf(AConnection, ASQL);
  return rows.empty() || rows[0].empty() ? std::string() : rows[0].begin()->second;
}

// The orders of both engines: id 1 to 25, region North for odd ids, total id % 9, customer
// id % 3 + 1 of Alice, Bob, Carol.
std::vector<std::string> OrdersInserts() {
  // By the rule above, order 5 is North with total 5 and belongs to customer 5 % 3 + 1 = 3, Carol.
  // Both engines get the same statements, so the same expectations hold for both.
  std::vector<std::string> sql = {"INSERT INTO CUSTOMERS (ID, NAME) VALUES (1, 'Alice')",
                                  "INSERT INTO CUSTOMERS (ID, NAME) VALUES (2, 'Bob')",
                                  "INSERT INTO CUSTOMERS (ID, NAME) VALUES (3, 'Carol')"};
  for (std::string& insert : test_support::ShopOrderInserts(25)) sql.push_back(std::move(insert));
  return sql;
}

// The detail rows, their order and the group footers of a builder agree with plain SQL.
void ExpectBandsAgree(TDatabaseServiceConnection& AConnection, TBandSQLBuilder ABuilder, const std::string& AOrders) {
  // With totals of id % 9, "Total > 5" keeps eight orders: 6, 7, 8, 15, 16, 17, 24 and 25. The
  // empty filter must add no WHERE at all, hence the test of its first character below.
  for (const char* filter : {"", "Total > 5", "Region = 'North' AND Total BETWEEN 2 AND 7"}) {
    ABuilder.SQLFilter = filter;
    const std::string where = *filter ? std::string(" WHERE ") + filter : std::string();
    const auto detail = RowsOf(AConnection, ABuilder.GetBandSQL(btDetail));
    // A wrong row count ends the function here, as the group checks further down compare against
    // this same detail set.
    ASSERT_EQ(std::to_string(detail.size()), OneOf(AConnection, "SELECT COUNT(*) FROM " + AOrders + where)) << filter;
    // Ordered by region descending, then customer: group breaks fall on the right rows.
    for (size_t i = 1; i < detail.size(); ++i) {
      const auto& a = detail[i - 1];
      const auto& z = detail[i];
      // CUSTOMER is compared as text here, which gives the same order as the ids because each id
      // has one digit.
      ASSERT_TRUE(a.at("REGION") > z.at("REGION") ||
                  (a.at("REGION") == z.at("REGION") && a.at("CUSTOMER") <= z.at("CUSTOMER")))
          << filter << " row " << i;
    }
    if (!detail.empty()) {
      // The relationship field reads as key, colon and name, such as "2:Bob"; the cut at the colon
      // further down relies on that form.
      EXPECT_NE(detail[0].at("CUSTOMER").find(':'), std::string::npos) << detail[0].at("CUSTOMER");
    }
    // Level 0 (region and customer) and level 1 (region): counts and sums as SQL gives them.
    for (TBandType footer : {btGroupFooter0, btGroupFooter1}) {
      const auto groups = RowsOf(AConnection, ABuilder.GetBandSQL(footer));
      // The level is the distance between two enumerators, so btGroupFooter1 has to follow
      // btGroupFooter0 directly: it then gives level 1 and the column GROUPCNT1.
      const int level = footer - btGroupFooter0;
      const std::string cnt = "GROUPCNT" + std::to_string(level);
      int rows = 0;
      for (const auto& g : groups) {
        std::string cond = "REGION = '" + g.at("GROUPID1") + "'";
        // A GROUPID0 of "2:Bob" is cut at the colon, which leaves the condition CUSTOMER = 2 for
        // the plain table. Level 1 groups span all customers of a region and need the region
        // alone.
        if (level == 0) cond += " AND CUSTOMER = " + g.at("GROUPID0").substr(0, g.at("GROUPID0").find(':'));
        // The filter goes in parentheses so that it stays one condition beside the group's own.
        const std::string scope =
            " FROM " + AOrders + " WHERE " + cond + (*filter ? std::string(" AND (") + filter + ")" : "");
        EXPECT_EQ(g.at(cnt), OneOf(AConnection, "SELECT COUNT(*)" + scope)) << cond;
        // Sums are compared as numbers, since the same value may be written as 12 by one statement
        // and 12.00 by another.
        EXPECT_EQ(std::stod(g.at("SUMTOTAL")), std::stod(OneOf(AConnection, "SELECT SUM(TOTAL)" + scope))) << cond;
        rows += std::stoi(g.at(cnt));
      }
      EXPECT_GT(groups.size(), 0u) << filter;
      // The checks in the loop see only the groups that came back. Adding up their counts shows
      // that no group is missing and no detail row is counted twice.
      EXPECT_EQ(rows, static_cast<int>(detail.size())) << filter << " level " << level;
    }
  }
}

// The store, made once per test program.
class TOrdersStore {
 public:
  // Empty when the store was made. Otherwise it holds the reason, and Connector, Connection and
  // Form may be unset, so tests look here first.
  std::string Error;
  // Declared before Connection, so that it is destroyed after the connection it created.
  std::shared_ptr<TIBOServiceConnector> Connector;
  std::unique_ptr<TDatabaseServiceConnection> Connection;
  // Points to the form that AddForm returned; this class does not free it.
  TFormData* Form = nullptr;

  // The constructor catches standard exceptions, so a failed attempt still counts as made: it is
  // not repeated, and every later caller sees the same Error.
  static TOrdersStore& Get() {
    static TOrdersStore store;
    return store;
  }

  std::vector<std::map<std::string, std::string>> Rows(const std::string& ASQL) { return RowsOf(*Connection, ASQL); }
  std::string One(const std::string& ASQL) { return OneOf(*Connection, ASQL); }

 private:
  // The Firebird root has to be set before the embedded store is opened. The catalog entries come
  // next, then the form, and last the real tables and their rows.
  TOrdersStore() {
    try {
      if (!test_support::UseBuildFirebirdRoot()) {
        Error = "cannot point FIREBIRD at the build's root";
        return;
      }
      const std::string root =
          test_support::ProgramTempDir("quarn-bands-");
      // The last argument 0 keeps a root directory that the environment already names.
      setenv("QUARN_ROOT_DIRECTORY", root.c_str(), 0);
      Connector = test_support::NewEmbeddedStore(root, "bands.fdb");
      TCatalog& c = Catalog();
      c.AddServiceConnector({Connector, Connector.get(), "BandTests"});
      AddTestTable(c, "Customers", "CUSTOMERS", "BandTests",
                   {{"Id", "ID", gdtInteger, true}, {"Name", "NAME", gdtText}});
      // Customer is added separately as a relationship to Customers, with Id as the key and Name
      // as the text shown. This is what makes the band builder join the two tables.
      TTableData& orders = AddTestTable(c, "Orders", "ORDERS", "BandTests",
                                        {{"Id", "ID", gdtInteger, true}, {"Region", "REGION", gdtText},
                                         {"Total", "TOTAL", gdtInteger}});
      orders.AddField("Customer", "CUSTOMER", "CUSTOMER", false, gdtInteger, "", "", frkRelationship, "Customers",
                      "Id", "Name");
      // The same ORDERS table a second time with CUSTOMER as a plain integer, which gives
      // statements without a join.
      AddTestTable(c, "OrdersPlain", "ORDERS", "BandTests",
                   {{"Id", "ID", gdtInteger, true}, {"Region", "REGION", gdtText}, {"Total", "TOTAL", gdtInteger},
                    {"CustomerId", "CUSTOMER", gdtInteger}});

      Form = c.AddForm("OrdersForm");
      Form->DataSourceConnectorID = "BandTests";
      // Yields the SUMTOTAL column that ExpectBandsAgree reads from the group footers.
      Form->AggregateCtrls.Add("SumTotal=Sum(TOTAL)");
      // All ten levels exist, but only 0 and 1 get an expression. The higher level is the outer
      // group, so the order becomes REGION DESC, then CUSTOMER.
      for (int level = 0; level < 10; ++level) Form->DocGroups.push_back(std::make_unique<TDocumentGroup>());
      Form->DocGroups[1]->Expression = "REGION";
      Form->DocGroups[1]->SortType = otDescending;
      Form->DocGroups[0]->Expression = "CUSTOMER";

      Connection = Connector->CreateConnection();
      Connection->SetConnected(true);
      auto* ibo = static_cast<TIBOServiceConnection*>(Connection.get());
      ibo->ExecuteImmediate("CREATE TABLE CUSTOMERS (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(40))");
      ibo->ExecuteImmediate(
          "CREATE TABLE ORDERS (ID INTEGER NOT NULL PRIMARY KEY, REGION VARCHAR(10), TOTAL INTEGER, CUSTOMER INTEGER)");
      for (const std::string& sql : OrdersInserts()) ibo->ExecuteImmediate(sql);
    } catch (const std::exception& e) {
      // The failure is kept as text rather than thrown, so that each test can report it through
      // its own requirement check.
      Error = e.what();
    }
  }
};

// Gives each test the shared store and a ready builder. SetUp checks the store's Error first, so
// no test body works with a connection that was never opened.
class BandSQLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_REAL_PART(TOrdersStore::Get().Error.empty()) << TOrdersStore::Get().Error;
  }
  TOrdersStore& Store() { return TOrdersStore::Get(); }
  // BandFiled answers true for every band type, so no band is ruled out and the footers can be
  // asked for as well as the detail.
  TBandSQLBuilder Builder(const std::string& ASource, const std::string& AFilter) {
    TBandSQLBuilder b;
    b.DocData = Store().Form;
    b.Connector = Store().Connector.get();
    b.DataSource = ASource;
    b.SQLFilter = AFilter;
    b.BandFiled = [](TBandType) { return true; };
    return b;
  }
};

// Compares whole statements, character by character. With a relationship the join moves into a
// derived table and the ORDER BY stays outside, so it sorts by the joined customer text. A
// filter's field name is written as its column name, and an unknown source gives an empty
// statement instead of an exception.
TEST_F(BandSQLTest, DetailStatementsInOrderAndFiltered) {
  struct TCase {
    const char* Source;
    const char* Filter;
    const char* SQL;
  } cases[] = {
      {"OrdersPlain", "", "SELECT * FROM \"ORDERS\" ORDER BY REGION DESC, CUSTOMER"},
      {"OrdersPlain", "Total > 5", "SELECT * FROM \"ORDERS\" WHERE (TOTAL > 5) ORDER BY REGION DESC, CUSTOMER"},
      {"Orders", "",
       "SELECT * FROM (SELECT \"ORDERS\".\"ID\", \"ORDERS\".\"REGION\", \"ORDERS\".\"TOTAL\", \"ORDERS\".\"CUSTOMER\" "
       "|| ':' || \"CUSTOMERS\".\"NAME\" AS \"CUSTOMER\" FROM \"ORDERS\" LEFT JOIN \"CUSTOMERS\" ON "
       "\"ORDERS\".\"CUSTOMER\" = \"CUSTOMERS\".\"ID\") \"DerivedTableAlias\" ORDER BY REGION DESC, CUSTOMER"},
      {"NoSuchSource", "", ""},
  };
  for (const TCase& c : cases) EXPECT_EQ(Builder(c.Source, c.Filter).GetBandSQL(btDetail), c.SQL) << c.Source;
}

TEST_F(BandSQLTest, DetailRowsAndGroupFootersAgreeWithPlainSQL) {
  ExpectBandsAgree(*Store().Connection, Builder("Orders", ""), "ORDERS");
}

// The same documents on MySQL (the private MariaDB server): "||" is OR there, the order
// must stay outermost, literals read with backslash escapes.
TEST(BandSQLMySQL, TheSameRowsGroupsAndCounts) {
  // The Firebird store is required here too, because the form and the catalog entries for Orders
  // are set up by TOrdersStore.
  TMariaDBTestServer& server = TMariaDBTestServer::Shared();
  QUARN_REQUIRE_REAL_PART(server.Start()) << "no MariaDB server: " << server.StartError();
  QUARN_REQUIRE_REAL_PART(TOrdersStore::Get().Error.empty()) << TOrdersStore::Get().Error;
  // A database of its own keeps these tables apart from those of other tests on the shared server.
  const std::string database = server.CreateDatabase();
  TZeosMySQLServiceConnector connector;
  connector.DBLocation = server.Location();
  connector.DBUserID = server.User();
  connector.DBPassword = server.Password();
  connector.DBName = database;
  connector.DBCharSet = "UTF8";
  // Identifiers and parameters are quoted with backticks, on both sides, as MySQL writes them.
  for (std::string* q : {&connector.DBIdentifierLeftQuote, &connector.DBIdentifierRightQuote,
                         &connector.DBParameterLeftQuote, &connector.DBParameterRightQuote})
    *q = "`";
  {
    // The inner block ends the connection's life before the database is dropped.
    auto connection = connector.CreateConnection();
    for (const std::string& sql :
         std::vector<std::string>{"CREATE TABLE CUSTOMERS (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(40))",
                                  "CREATE TABLE ORDERS (ID INTEGER NOT NULL PRIMARY KEY, REGION VARCHAR(10), TOTAL "
                                  "INTEGER, CUSTOMER INTEGER)"}) {
      connection->CreateDBRecordset(sql, "", nullptr, true)->Execute();
    }
    for (const std::string& sql : OrdersInserts()) connection->CreateDBRecordset(sql, "", nullptr, true)->Execute();
    // The form is the one used on Firebird; only the connector differs, so any difference in the
    // statement comes from the connector.
    TBandSQLBuilder b;
    b.DocData = TOrdersStore::Get().Form;
    b.Connector = &connector;
    b.DataSource = "Orders";
    b.BandFiled = [](TBandType) { return true; };
    EXPECT_NE(b.GetBandSQL(btDetail).find("CONCAT(`ORDERS`.`CUSTOMER`, ':', `CUSTOMERS`.`NAME`) AS `CUSTOMER`"),
              std::string::npos)
        << b.GetBandSQL(btDetail);
    // The builder is passed by value, so the filters set in there do not change this one.
    ExpectBandsAgree(*connection, b, "ORDERS");
    // A literal read as the engine reads it (the backslash escapes the quote): it stays one
    // literal, so no row matches, rather than " OR 1=1" becoming SQL.
    b.SQLFilter = "Region = 'x\\' OR 1=1 -- '";
    EXPECT_TRUE(RowsOf(*connection, b.GetBandSQL(btDetail)).empty()) << b.GetBandSQL(btDetail);
    EXPECT_EQ(OneOf(*connection, "SELECT COUNT(*) FROM ORDERS"), "25");
  }
  // A failed ASSERT inside ExpectBandsAgree returns from that function only, so the database is
  // still dropped.
  server.DropDatabase(database);
}

// The filters try a second statement, a UNION, a comment, an unknown column and a subquery.
// GetBandSQL has to throw while it builds the text, for the detail and the footer alike, so there
// is no statement left to run.
TEST_F(BandSQLTest, RefusedFiltersNeverReachTheStore) {
  for (const char* filter : {"1=1; DROP TABLE ORDERS", "1=1 UNION SELECT ID, NAME, NAME, ID FROM CUSTOMERS",
                             "Total > 5 -- x", "NoSuchColumn = 1", "Total > (SELECT MAX(ID) FROM CUSTOMERS)"}) {
    const TBandSQLBuilder b = Builder("Orders", filter);
    for (TBandType band : {btDetail, btGroupFooter0}) {
      EXPECT_THROW((void)b.GetBandSQL(band), EDocumentFilterError) << filter;
    }
  }
  EXPECT_EQ(Store().One("SELECT COUNT(*) FROM ORDERS"), "25");
  // Checks only the message's prefix: rfind from position 0 returns 0 just when the text starts
  // with it. The loop above already proves that this filter throws, so the try needs no branch for
  // the other case.
  try {
    (void)Builder("Orders", "1=1; DROP TABLE ORDERS").GetBandSQL(btDetail);
  } catch (const EDocumentFilterError& E) {
    EXPECT_EQ(std::string(E.what()).rfind("SQLFilter refused: ", 0), 0u) << E.what();
  }
}

// Unless an exact count is asked for, a page with more rows behind it reports offset + page size +
// 1: 0 + 10 + 1 = 11 and 10 + 10 + 1 = 21. From offset 20 the page would end at 30, past the 25
// rows, so the real total comes back. An offset beyond the end, 30, is returned as it is.
TEST_F(BandSQLTest, RecordCountsForTheNavigator) {
  struct TCase {
    int32_t Offset;
    int32_t PageSize;
    bool Exactly;
    int64_t Count;
  } cases[] = {
      {0, 10, false, 11},  // a further page exists
      {20, 10, false, 25}, // the last page: the real end
      {10, 10, false, 21},
      {0, -1, false, 25},  // no paging: exact
      {0, 10, true, 25},
      {30, 10, false, 30},
  };
  const std::string sql = Builder("Orders", "").GetBandSQL(btDetail);
  for (const TCase& c : cases) {
    // Each case opens its own record set, so none starts at a position that the count before it
    // left behind.
    auto rs = Store().Connection->CreateDBRecordset(sql, "", nullptr, false);
    rs->Open();
    EXPECT_EQ(CountDocumentRecords(rs.get(), c.Offset, c.PageSize, c.Exactly), c.Count)
        << c.Offset << "/" << c.PageSize << "/" << c.Exactly;
  }
  // Without a record set the count is the one for a further page: 20 + 10 + 1 = 31.
  EXPECT_EQ(CountDocumentRecords(nullptr, 20, 10, false), 31);
  // A record set that cannot be read raises instead of giving a count.
  auto broken = Store().Connection->CreateDBRecordset("SELECT * FROM NO_SUCH_TABLE", "", nullptr, false);
  EXPECT_ANY_THROW({
    broken->Open();
    (void)CountDocumentRecords(broken.get(), 0, 10, false);
  });
}

// A request held in memory, parsed as the server parses it.
struct TMemoryRequest {
  // The adapter's texts must be set before the request is constructed from it.
  explicit TMemoryRequest(const std::string& AQuery) {
    Adapter.URLText = "/OrdersForm";
    Adapter.QueryText = AQuery;
    Request = std::make_unique<THttpRequest>(Adapter);
  }
  // Declared before Request, so that it outlives the request made from it.
  test_support::TMemoryAdapter Adapter;
  std::unique_ptr<THttpRequest> Request;
};

// A query parameter wins over the defaults, and these win over what the settings already hold,
// here the offset 5. A parameter that is present but empty still wins, so "SQLFilter=" clears the
// default filter. Text that is no number gives offset 0 and page size -1. Of the negative offsets,
// -1000 is kept while -10 and -999 become 0.
TEST(DocumentRequest, ParametersOverDefaultsOverTemplate) {
  TStringList defaults;
  defaults.Add("SQLFilter=Total > 1");
  defaults.Add("PageSize=20");
  struct TCase {
    const char* Query;
    const char* Filter;
    int32_t Offset;
    int32_t PageSize;
    const char* Instance;
  } cases[] = {
      {"", "Total > 1", 5, 20, "OrdersForm"},
      {"SQLFilter=&PageSize=10&StartingOffset=30", "", 30, 10, "OrdersForm"},
      {"SQLFilter=Total%20%3E%205&PageSize=ten&StartingOffset=x&ins=P2", "Total > 5", 0, -1, "P2"},
      {"PageSize=10&StartingOffset=-1000", "Total > 1", -1000, 10, "OrdersForm"},
      {"PageSize=10&StartingOffset=-10", "Total > 1", 0, 10, "OrdersForm"},
      {"PageSize=10&StartingOffset=-999", "Total > 1", 0, 10, "OrdersForm"},
  };
  for (const TCase& c : cases) {
    TMemoryRequest r(c.Query);
    TDocumentRequestSettings settings;
    settings.StartingOffset = 5;  // the template's
    ApplyDocumentRequest(settings, r.Request.get(), defaults, "OrdersForm");
    EXPECT_EQ(settings.SQLFilter, c.Filter) << c.Query;
    EXPECT_EQ(settings.StartingOffset, c.Offset) << c.Query;
    EXPECT_EQ(settings.PageSize, c.PageSize) << c.Query;
    EXPECT_EQ(settings.InstanceName, c.Instance) << c.Query;
  }
  // The first value decodes to a quote and a script tag after P2, the second starts with a digit
  // and the third holds a hyphen. Each must raise rather than fall back to the default name.
  for (const char* bad : {"ins=P2%22%3E%3Cscript%3E", "ins=2x", "ins=a-b"}) {
    TMemoryRequest r(bad);
    TDocumentRequestSettings settings;
    EXPECT_THROW(ApplyDocumentRequest(settings, r.Request.get(), defaults, "OrdersForm"), EDocumentRequestError) << bad;
  }
}

// Each parameter of the form becomes a default that the request may replace by name. Each case
// compares a bound statement with plain SQL that has the values written out; the first case counts
// the 11 South orders with a total above 0, as order 18 has total 0.
TEST_F(BandSQLTest, ParametersAreBoundFromTheRequestOrTheDefaults) {
  TFormData data("Parametric");
  auto region = std::make_unique<TWebParameter>();
  region->Name = "REGION";
  region->Value = "South";
  data.Parameters.push_back(std::move(region));
  auto minimum = std::make_unique<TWebParameter>();
  minimum->Name = "MINTOTAL";
  minimum->Value = "0";
  data.Parameters.push_back(std::move(minimum));
  TStringList defaults;
  SetupDefaultParameters(&data, defaults);
  ASSERT_EQ(defaults.Count(), 2);
  EXPECT_EQ(defaults.Values("REGION"), "South");

  // In the third case the request's value starts with a quote. Bound as a parameter it stays one
  // value, which plain SQL has to write with the quote doubled.
  struct TCase {
    const char* Query;
    const char* Where;
  } cases[] = {
      {"", "REGION = 'South' AND TOTAL > 0"},
      {"MINTOTAL=4", "REGION = 'South' AND TOTAL > 4"},
      {"REGION=%27OR%201%3D1&MINTOTAL=1", "REGION = '''OR 1=1' AND TOTAL > 1"},
      {"REGION=North&MINTOTAL=1", "REGION = 'North' AND TOTAL > 1"},
  };
  for (const TCase& c : cases) {
    TMemoryRequest r(c.Query);
    auto rs = Store().Connection->CreateDBRecordset(
        "SELECT COUNT(*) FROM ORDERS WHERE REGION = :REGION AND TOTAL > CAST(:MINTOTAL AS INTEGER)", "", nullptr, false);
    // The order matters: the statement is prepared, its parameters get their values, and only then
    // does Open run it.
    rs->Prepare();
    BindDocumentParameters(*rs, r.Request.get(), defaults);
    rs->Open();
    EXPECT_EQ(rs->Fields(0)->AsString(), Store().One(std::string("SELECT COUNT(*) FROM ORDERS WHERE ") + c.Where))
        << c.Query;
  }
}

// Letters, digits and underscores pass if the first character is no digit. The empty name, a
// letter outside ASCII and a name of 65 characters are refused.
TEST(InstanceNames, OnlyIdentifiers) {
  for (const char* good : {"P2", "_x", "Orders_1"}) EXPECT_TRUE(IsValidInstanceName(good)) << good;
  for (const char* bad : {"", "2P", "a-b", "x\"><script>", "a b", "\xC3\xA4"}) EXPECT_FALSE(IsValidInstanceName(bad)) << bad;
  EXPECT_FALSE(IsValidInstanceName(std::string(65, 'a')));
}

// Trailing blanks and line ends go first, then a single comma: "a,,\r\n" loses the line end and
// one comma and keeps "a,".
TEST(TrimTrailingComma, RemovesBlanksThenOneComma) {
  EXPECT_EQ(TrimTrailingComma("a, b, "), "a, b");
  EXPECT_EQ(TrimTrailingComma("a,,\r\n"), "a,");
  EXPECT_EQ(TrimTrailingComma(""), "");
}

}  // namespace
}  // namespace quarn
