#include "data/pvx_ZeosConnector.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "data/ZeosDrivers.h"
#include "data/zen_DataSource.h"
#include "tests/mariadb/MariaDBTestServer.h"
#include "tests/support/ChildEnd.h"
#include "tests/support/RealPart.h"

namespace quarn {
namespace {

::testing::Environment* const gMariaDB = RegisterMariaDBTestEnvironment();
// One sets the server's limit of prepared statements (of all sessions), some stop the server or
// lock all of it: each on a server of its own.
const bool gOwnServer = KeepOwnMariaDBServer({"MySQLTest.APrepareAtTheServersLimitLetsTheKeptStatementsGo",
                                                  "PoolTest.AServerThatStopsAnsweringHoldsACallerAtMostTheCallBound",
                                                  "PoolTest.ACallWaitsForAFrozenServerItsBoundOnceConnectsIncluded",
                                                  "PoolTest.CallsBeyondTheWaitSlotsWaitForAServerBehindALock",
                                                  "PoolTest.ACallBeyondTheWaitSlotsIsToldThatAStoppedServerIsUnavailable"});

// ---------------------------------------------------------------------------------------
// SQL text (no server).

TEST(ZeosSQL, MarkersAreFoundOutsideLiteralsAndComments) {
  struct Case {
    TZSQLDialect Dialect;
    std::string SQL;
    std::string Joined;
    std::vector<std::string> Names;
  };
  const std::vector<Case> cases = {
      {sdMySQL, "SELECT * FROM t WHERE a = :A AND b = :b_2", "SELECT * FROM t WHERE a = ? AND b = ?", {"A", "b_2"}},
      {sdMySQL, "SELECT ':x', \"it\\\":y\", `c:z` FROM t WHERE d = :`my name`",
       "SELECT ':x', \"it\\\":y\", `c:z` FROM t WHERE d = ?", {"my name"}},
      {sdMySQL, "SELECT 'a\\':b' , :c", "SELECT 'a\\':b' , ?", {"c"}},
      {sdMySQL, "SELECT 1 -- :a\n, 2 # :b\n, /* :c */ :d", "SELECT 1 -- :a\n, 2 # :b\n, /* :c */ ?", {"d"}},
      {sdMySQL, "SELECT 1--:a", "SELECT 1--?", {"a"}},  // "--" without a blank is no comment in MySQL
      {sdMySQL, "SET @v := 1, @w = :v", "SET @v := 1, @w = ?", {"v"}},
      {sdMySQL, "SELECT ? , :\"q\"\"x\"", "SELECT ? , ?", {"1", "q\"x"}},
      {sdStandard, "SELECT 'it''s :no', \"col:x\" FROM dual WHERE a = :a -- :b\n AND c = :a",
       "SELECT 'it''s :no', \"col:x\" FROM dual WHERE a = ? -- :b\n AND c = ?", {"a", "a"}},
      {sdStandard, "SELECT 'a\\' , :b", "SELECT 'a\\' , ?", {"b"}},  // no backslash escapes here
      {sdMSSQL, "SELECT [x:y], :[odd name] FROM t WHERE v = :v", "SELECT [x:y], ? FROM t WHERE v = ?",
       {"odd name", "v"}},
      {sdStandard, "SELECT x::int, 'unterminated :a", "SELECT x::int, 'unterminated :a", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.SQL);
    const TZParsedSQL parsed = ParseZeosSQL(c.SQL, c.Dialect);
    EXPECT_EQ(parsed.Joined("?"), c.Joined);
    EXPECT_EQ(parsed.Names, c.Names);
    EXPECT_EQ(parsed.Pieces.size(), parsed.Names.size() + 1);
  }
}

TEST(ZeosSQL, IdentifiersAreQuotedOnlyWhenNeeded) {
  struct Case {
    std::string Name;
    TZSQLDialect Dialect;
    std::string Quoted;
  };
  const std::vector<Case> cases = {
      {"Items", sdMySQL, "Items"},
      {"store.Items", sdMySQL, "store.Items"},
      {"my table", sdMySQL, "`my table`"},
      {"a`b", sdMySQL, "`a``b`"},
      {"x; DROP TABLE t", sdMySQL, "`x; DROP TABLE t`"},
      {"dbo.my table", sdMSSQL, "dbo.[my table]"},
      {"a]b", sdMSSQL, "[a]]b]"},
      {"Name\"x", sdStandard, "\"Name\"\"x\""},
      {"`quoted`.t", sdMySQL, "`quoted`.t"},
      {"1abc", sdStandard, "\"1abc\""},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteZeosIdentifier(c.Name, c.Dialect), c.Quoted) << c.Name;
}

TEST(ZeosSQL, SQLServerValuesAreWrittenAsTypedLiterals) {
  struct Case {
    TDBValue Value;
    TFieldType Kind;
    std::string Literal;
  };
  const std::vector<Case> cases = {
      {TDBValue{}, ftString, "NULL"},
      {true, ftBoolean, "1"},
      {int64_t{-42}, ftInteger, "-42"},
      {0.1, ftFloat, "0.1"},
      {3.0, ftFloat, "3E0"},
      {TCurrency{-1234500}, ftCurrency, "-123.45"},
      {std::string("O'Brien"), ftString, "N'O''Brien'"},
      {std::string("a\0b", 3), ftString, "N'a'+NCHAR(0)+N'b'"},
      {std::string("x'; DROP TABLE t; --"), ftString, "N'x''; DROP TABLE t; --'"},
      {std::string("\x01\xff", 2), ftBlob, "0x01FF"},
      {TDBDateTime{EncodeDateTime(2021, 3, 4, 5, 6, 7, 89)}, ftDateTime, "'2021-03-04T05:06:07.089'"},
      {TDBDateTime{EncodeDate(2021, 3, 4)}, ftDate, "'20210304'"},
      {TDBDateTime{EncodeTime(13, 14, 15, 0)}, ftTime, "'13:14:15.000'"},
  };
  for (const Case& c : cases) EXPECT_EQ(MSSQLLiteral(c.Value, c.Kind), c.Literal);
  EXPECT_THROW(MSSQLLiteral(std::nan(""), ftFloat), EZSQLException);

  TParam name("name"), id("id");
  name.SetAsString("it's");
  id.SetAsInteger(7);
  const TZParsedSQL sql = ParseZeosSQL("UPDATE t SET n = :name, note = ':id' WHERE id = :id AND x = :missing", sdMSSQL);
  EXPECT_EQ(MSSQLStatementText(sql, {&name, &id, nullptr}),
            "UPDATE t SET n = N'it''s', note = ':id' WHERE id = 7 AND x = NULL");
}

TEST(ZeosConnectors, CapabilitiesOfEachKind) {
  EXPECT_EQ(TZeosServiceConnector().Capabilities().Bits(), 39);
  EXPECT_EQ(TZeosMySQLServiceConnector().Capabilities().Bits(), 39);
  EXPECT_EQ(TZeosOracleServiceConnector().Capabilities().Bits(), 39);
  EXPECT_EQ(TZeosMSSQLServiceConnector().Capabilities().Bits(), 167);
  EXPECT_THROW(CreateZDriverConnection("postgresql"), EZSQLException);
}

// The number of open file descriptors of this process: a client handle that is not freed
// keeps its socket open.
size_t OpenFileCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A loopback port with nothing listening (taken from the system, then released).
int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 1;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

TEST(ZeosConnectors, SQLServerConnectionFailurePassesTheDriversError) {
  TZeosMSSQLServiceConnector connector;
  connector.DBLocation = "127.0.0.1:" + std::to_string(ClosedPort());
  connector.DBUserID = "sa";
  connector.DBPassword = "secret";
  connector.DBName = "store";
  try {
    connector.CreateConnection();
    FAIL() << "connected to nothing";
  } catch (const EZSQLException& e) {
    EXPECT_FALSE(std::string(e.what()).empty());
    EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << "the password is not in the message";
  }
}

TEST(ZeosConnectors, OracleConnectionFailurePassesTheDriversErrorAndReturnsTheCount) {
  TZeosOracleServiceConnector connector;
  connector.DBName = "NoSuchDataSource";
  connector.DBUserID = "scott";
  connector.DBPassword = "tiger";
  const int before = ConnectionPool().Count();
  for (int i = 0; i < 3; ++i) {
    try {
      connector.CreateConnection();
      FAIL() << "connected to nothing";
    } catch (const EZSQLException& e) {
      EXPECT_NE(std::string(e.what()).find("Data source name not found"), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(ConnectionPool().Count(), before);
}

// Decimal text as engines send it, read into an amount of four decimals (half away from
// zero), up to the largest amount and past the digits read in 64 bits.
TEST(ZeosValues, DecimalTextReadsIntoAnAmount) {
  struct Case {
    const char* Text;
    bool Fits;
    int64_t Scaled;
  };
  const Case cases[] = {
      {"61728.3945", true, 617283945},
      {"0", true, 0},
      {"-0.0000", true, 0},
      {"+5", true, 50000},
      {"12.5", true, 125000},
      {".5", true, 5000},
      {"7.", true, 70000},
      {"1.23455", true, 12346},
      {"1.23454999", true, 12345},
      {"-1.23455", true, -12346},
      {"99999999999999.9999", true, 999999999999999999},   // 14 integer digits
      {"123456789012345.67891", true, 1234567890123456789},  // 15: the wide reading
      {"999999999999999.9999", false, 0},
      {"00000000000000000001.5", true, 15000},
      {"922337203685477.5807", true, INT64_MAX},
      {"-922337203685477.5807", true, -INT64_MAX},
      {"922337203685477.5808", false, 0},
      {"1e5", false, 0},
      {"1.2.3", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {".", false, 0},
      {" 1", false, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Text);
    TCurrency amount{-1};
    EXPECT_EQ(zdriver::DecimalTextToCurrency(k.Text, amount), k.Fits);
    if (k.Fits) {
      EXPECT_EQ(amount.Scaled, k.Scaled);
    }
  }
}

// ---------------------------------------------------------------------------------------
// MySQL on the private MariaDB server.

class MySQLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TMariaDBTestServer& server = TMariaDBTestServer::Shared();
    QUARN_REQUIRE_REAL_PART(server.Start()) << "no MariaDB server: " << server.StartError();
    Database = server.CreateDatabase();
    Connector.DBLocation = server.Location();
    Connector.DBUserID = server.User();
    Connector.DBPassword = server.Password();
    Connector.DBName = Database;
    Connector.DBCharSet = "UTF8";
    for (std::string* q : {&Connector.DBIdentifierLeftQuote, &Connector.DBIdentifierRightQuote,
                           &Connector.DBParameterLeftQuote, &Connector.DBParameterRightQuote})
      *q = "`";
  }
  void TearDown() override {
    if (!Database.empty()) TMariaDBTestServer::Shared().DropDatabase(Database);
  }

  std::unique_ptr<TDatabaseServiceConnection> Connect() { return Connector.CreateConnection(); }

  static void Exec(TDatabaseServiceConnection& C, const std::string& SQL) {
    std::unique_ptr<TAnyDBRecordset> rs = C.CreateDBRecordset(SQL, "", nullptr, true);
    rs->Execute();
  }

  static std::string Scalar(TDatabaseServiceConnection& C, const std::string& SQL) {
    std::unique_ptr<TAnyDBRecordset> rs = C.CreateDBRecordset(SQL, "", nullptr, false);
    rs->Open();
    return rs->Eof() ? std::string("<none>") : rs->Fields(0)->AsString();
  }

  std::string Database;
  TZeosMySQLServiceConnector Connector;
};

// A connection that cannot be made names where it was tried, the database and the user, and
// the engine's own reason: a closed port, a missing database and a refused user read apart,
// and the password is in none of them.
TEST_F(MySQLTest, AFailedConnectionSaysWhereAndWhyButNotThePassword) {
  struct TCase {
    const char* What;
    std::string Location, Database, Password, Reason;
  };
  const std::string port = std::to_string(ClosedPort());
  const std::vector<TCase> cases = {
      {"a closed port", "127.0.0.1:" + port, Database, Connector.DBPassword, "Can't connect"},
      {"a missing database", Connector.DBLocation, "no_such_store", Connector.DBPassword, "Unknown database"},
      {"a refused user", Connector.DBLocation, Database, "not-the-password", "Access denied"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    TZeosMySQLServiceConnector connector;
    connector.DBLocation = c.Location;
    connector.DBUserID = Connector.DBUserID;
    connector.DBPassword = c.Password;
    connector.DBName = c.Database;
    try {
      connector.CreateConnection()->SetConnected(true);
      ADD_FAILURE() << "connected";
    } catch (const EZSQLException& e) {
      const std::string text = e.what();
      EXPECT_EQ(text.rfind("Cannot connect to MySQL at " + c.Location + " (database \"" + c.Database + "\", user \"" +
                               Connector.DBUserID + "\"): ",
                           0),
                0u)
          << text;
      EXPECT_NE(text.find(c.Reason), std::string::npos) << text;
      EXPECT_NE(text.find("(error " + std::to_string(e.ErrorCode) + ")"), std::string::npos) << text;
      EXPECT_EQ(text.find(c.Password), std::string::npos) << "the password is not in the message: " << text;
    }
  }
}

TEST_F(MySQLTest, SessionIsUtf8mb4ReadCommittedWithBoundedLockWaits) {
  auto c = Connect();
  EXPECT_TRUE(c->Connected());
  EXPECT_EQ(Scalar(*c, "SELECT @@SESSION.character_set_connection"), "utf8mb4");
  EXPECT_EQ(Scalar(*c, "SELECT @@SESSION.tx_isolation"), "READ-COMMITTED");
  EXPECT_EQ(Scalar(*c, "SELECT @@SESSION.innodb_lock_wait_timeout"), std::to_string(cZeosLockWaitTimeout));
  // Made again after a disconnect, the session gets the same settings.
  c->SetConnected(false);
  EXPECT_FALSE(c->Connected());
  c->SetConnected(true);
  EXPECT_EQ(Scalar(*c, "SELECT @@SESSION.tx_isolation"), "READ-COMMITTED");
  EXPECT_EQ(Scalar(*c, "SELECT @@SESSION.innodb_lock_wait_timeout"), std::to_string(cZeosLockWaitTimeout));
}

TEST_F(MySQLTest, OneCallRunsOneStatement) {
  auto c = Connect();
  Exec(*c, "CREATE TABLE t (id INT PRIMARY KEY)");
  EXPECT_THROW(Exec(*c, "INSERT INTO t VALUES (1); DROP TABLE t"), EZSQLException);
  EXPECT_THROW(Scalar(*c, "SELECT 1; SELECT 2"), EZSQLException);
  EXPECT_EQ(Scalar(*c, "SELECT COUNT(*) FROM t"), "0");
}

TEST_F(MySQLTest, ParametersOfEveryTypeRoundTrip) {
  auto c = Connect();
  Exec(*c,
       "CREATE TABLE vals (id INT PRIMARY KEY, i INT, big BIGINT, d DOUBLE, money DECIMAL(18,4), "
       "wide DECIMAL(30,10), day DATE, tod TIME(3), stamp DATETIME(3), txt VARCHAR(100), memo MEDIUMTEXT, "
       "bin BLOB, flag TINYINT)");
  const TDateTime stamp = EncodeDateTime(2023, 12, 31, 23, 59, 58, 123);
  auto insert = c->CreateDBRecordset(
      "INSERT INTO vals VALUES (:id, :i, :big, :d, :money, :wide, :day, :tod, :stamp, :txt, :memo, :bin, :flag)", "",
      nullptr, true);
  insert->Prepare();
  ASSERT_EQ(insert->ParamCount(), 13);
  insert->ParamByName("id").SetAsInteger(1);
  insert->ParamByName("i").SetAsInteger(-2147483647);
  insert->ParamByName("big").SetValue(int64_t{9007199254740993});
  insert->ParamByName("d").SetAsDouble(-1.5e-300);
  insert->ParamByName("money").SetAsCurrency(TCurrency{-123456789});
  insert->ParamByName("wide").SetAsString("12345678901234567890.0123456789");
  insert->ParamByName("day").SetAsDate(EncodeDate(1899, 12, 29));
  insert->ParamByName("tod").SetValue(TDBDateTime{EncodeTime(7, 8, 9, 250)});
  insert->ParamByName("stamp").SetAsDateTime(stamp);
  insert->ParamByName("txt").SetAsWideString(u"\u00c5ngstr\u00f6m \u4e2d\u6587 \U0001F600");
  insert->ParamByName("memo").SetAsString(std::string(70000, 'm'));
  TStringStream bytes(std::string("\0\x01\xfe\xff'\\\"", 7));
  insert->ParamByName("bin").LoadFromStream(bytes);
  insert->ParamByName("flag").SetAsBoolean(true);
  insert->Execute();
  EXPECT_EQ(insert->RecordCount(), 1);

  insert->ParamByName("id").SetAsInteger(2);
  for (const char* name : {"i", "big", "d", "money", "wide", "day", "tod", "stamp", "txt", "memo", "bin", "flag"})
    insert->ParamByName(name).SetIsNull(true);
  insert->Execute();

  auto rs = c->CreateDBRecordset("SELECT * FROM vals ORDER BY id", "", nullptr, false);
  rs->Open();
  ASSERT_FALSE(rs->Eof());
  EXPECT_EQ(rs->FieldByName("i").AsInteger(), -2147483647);
  EXPECT_EQ(std::get<int64_t>(rs->FieldByName("big").Value()), 9007199254740993);
  EXPECT_EQ(rs->FieldByName("d").AsDouble(), -1.5e-300);
  EXPECT_EQ(rs->FieldByName("money").AsCurrency().Scaled, -123456789);
  EXPECT_EQ(rs->FieldByName("money").AsString(), "-12345.6789");
  EXPECT_EQ(rs->FieldByName("wide").AsString(), "12345678901234567890.0123456789");
  EXPECT_EQ(rs->FieldByName("day").AsDateTime(), EncodeDate(1899, 12, 29));
  EXPECT_NEAR(rs->FieldByName("tod").AsDateTime(), EncodeTime(7, 8, 9, 250), 1e-9);
  EXPECT_NEAR(rs->FieldByName("stamp").AsDateTime(), stamp, 1e-9);
  EXPECT_EQ(rs->FieldByName("txt").AsWideString(), u"\u00c5ngstr\u00f6m \u4e2d\u6587 \U0001F600");
  EXPECT_EQ(rs->FieldByName("memo").AsString(), std::string(70000, 'm'));
  EXPECT_EQ(rs->FieldByName("bin").AsString(), std::string("\0\x01\xfe\xff'\\\"", 7));
  EXPECT_TRUE(rs->FieldByName("flag").AsBoolean());
  struct Kind {
    const char* Name;
    bool Numeric, DateTime, Blob, Text;
  };
  for (const Kind& k : {Kind{"i", true, false, false, false}, Kind{"money", true, false, false, false},
                        Kind{"stamp", false, true, false, false}, Kind{"txt", false, false, false, true},
                        Kind{"memo", false, false, true, true}, Kind{"bin", false, false, true, false}}) {
    SCOPED_TRACE(k.Name);
    TAnyDBField& f = rs->FieldByName(k.Name);
    EXPECT_EQ(f.IsNumeric(), k.Numeric);
    EXPECT_EQ(f.IsDateTime(), k.DateTime);
    EXPECT_EQ(f.IsBlob(), k.Blob);
    EXPECT_EQ(f.IsText(), k.Text);
  }
  EXPECT_TRUE(rs->FieldByName("day").IsDate());
  EXPECT_TRUE(rs->FieldByName("tod").IsTime());
  EXPECT_TRUE(rs->FieldByName("stamp").IsTimeStamp());
  rs->Next();
  ASSERT_FALSE(rs->Eof());
  for (const char* name : {"i", "big", "d", "money", "wide", "day", "tod", "stamp", "txt", "memo", "bin", "flag"})
    EXPECT_TRUE(rs->FieldByName(name).IsNull()) << name;
  rs->Next();
  EXPECT_TRUE(rs->Eof());
}

// What a column's stored value reads back as, value and kind, at the edges of each type.
TEST_F(MySQLTest, DecimalAndDateColumnsReadBackExactly) {
  auto c = Connect();
  // Zero dates are allowed, as an existing store may hold them.
  Exec(*c, "SET SESSION sql_mode = ''");
  // A time before the day's start, as the engine counts days from 1899-12-30.
  const auto at = [](TDateTime Day, double Seconds) {
    const double t = Seconds / 86400.0;
    return TDBValue(TDBDateTime{Day >= 0 ? Day + t : Day - t});
  };
  const auto money = [](int64_t Scaled) { return TDBValue(TCurrency{Scaled}); };
  struct Case {
    const char* Type;
    const char* Literal;
    TDBValue Expected;
    const char* Text;  // AsString; nullptr: not checked
  };
  const Case cases[] = {
      {"DECIMAL(18,4)", "-12345.6789", money(-123456789), "-12345.6789"},
      {"DECIMAL(18,4)", "-0.0001", money(-1), "-0.0001"},
      {"DECIMAL(18,4)", "0", money(0), "0"},
      {"DECIMAL(18,4)", "99999999999999.9999", money(999999999999999999), "99999999999999.9999"},
      {"DECIMAL(18,4)", "-99999999999999.9999", money(-999999999999999999), "-99999999999999.9999"},
      {"DECIMAL(18,4)", "12.5", money(125000), "12.5"},
      {"DECIMAL(10,2)", "-0.50", money(-5000), "-0.5"},
      {"DECIMAL(5,0)", "-99999", money(-999990000), "-99999"},
      {"DECIMAL(18,4) UNSIGNED", "4.2", money(42000), "4.2"},
      {"DECIMAL(30,10)", "-0.0000000001", std::string("-0.0000000001"), "-0.0000000001"},
      {"DECIMAL(30,10)", "12345678901234567890.0123456789", std::string("12345678901234567890.0123456789"), nullptr},
      {"DECIMAL(18,4)", "NULL", TDBValue(), ""},
      {"DATE", "'2024-02-29'", TDBDateTime{EncodeDate(2024, 2, 29)}, nullptr},
      {"DATE", "'1899-12-29'", TDBDateTime{-1}, nullptr},
      {"DATE", "'0001-01-01'", TDBDateTime{EncodeDate(1, 1, 1)}, nullptr},
      {"DATE", "'0000-00-00'", TDBDateTime{0}, nullptr},
      {"DATE", "NULL", TDBValue(), ""},
      {"DATETIME(6)", "'2023-12-31 23:59:58.123456'", at(EncodeDate(2023, 12, 31), 86398.123456), nullptr},
      {"DATETIME(6)", "'1899-12-29 06:00:00.5'", at(-1, 21600.5), nullptr},
      {"DATETIME(3)", "'9999-12-31 23:59:59.999'", at(EncodeDate(9999, 12, 31), 86399.999), nullptr},
      {"DATETIME", "'0000-00-00 00:00:00'", TDBDateTime{0}, nullptr},
      {"DATETIME", "NULL", TDBValue(), ""},
      {"TIME(3)", "'-01:30:00.500'", TDBDateTime{-5400.5 / 86400.0}, nullptr},
      {"TIME", "'838:59:59'", TDBDateTime{(838 * 3600.0 + 59 * 60 + 59) / 86400.0}, nullptr},
      {"TIME(6)", "'00:00:00.000001'", TDBDateTime{0.000001 / 86400.0}, nullptr},
      {"TIME", "'00:00:00'", TDBDateTime{0}, nullptr},
      {"TIME", "NULL", TDBValue(), ""},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.Type) + " " + k.Literal);
    const std::string table = "edge" + std::to_string(n++);
    Exec(*c, "CREATE TABLE " + table + " (id INT PRIMARY KEY, v " + k.Type + ")");
    Exec(*c, "INSERT INTO " + table + " VALUES (1, " + k.Literal + ")");
    // Read through a prepared statement with a parameter, as the pages of the product are.
    auto rs = c->CreateDBRecordset("SELECT v FROM " + table + " WHERE id = :id", "", nullptr, false);
    rs->Prepare();
    rs->ParamByName("id").SetAsInteger(1);
    rs->Open();
    ASSERT_FALSE(rs->Eof());
    TAnyDBField& f = *rs->Fields(0);
    const TDBValue v = f.Value();
    EXPECT_EQ(v.index(), k.Expected.index());
    EXPECT_TRUE(v == k.Expected);
    const auto* d = std::get_if<TDBDateTime>(&v);
    const auto* ed = std::get_if<TDBDateTime>(&k.Expected);
    if (d && ed) {
      EXPECT_EQ(d->Value, ed->Value);
    }
    const auto* m = std::get_if<TCurrency>(&v);
    const auto* em = std::get_if<TCurrency>(&k.Expected);
    if (m && em) {
      EXPECT_EQ(m->Scaled, em->Scaled);
    }
    if (k.Text) {
      EXPECT_EQ(f.AsString(), k.Text);
    }
    EXPECT_EQ(f.IsNull(), std::holds_alternative<std::monostate>(k.Expected));
  }
}

TEST_F(MySQLTest, RecordSetsReadRowsAndNameTheirColumns) {
  auto c = Connect();
  Exec(*c, "CREATE TABLE items (id INT PRIMARY KEY, name VARCHAR(20))");
  for (int i = 1; i <= 25; ++i) {
    auto ins = c->CreateDBRecordset("INSERT INTO items VALUES (:`id`, :\"name\")", "", nullptr, true);
    ins->Prepare();
    ins->ParamByName("ID").SetAsInteger(i);
    ins->ParamByName("name").SetAsString("item " + std::to_string(i));
    ins->Execute();
  }
  auto rs = c->CreateDBRecordset("SELECT id AS `Key`, name FROM items WHERE id > :low AND name <> ':low' ORDER BY id",
                                 "", nullptr, false);
  rs->Prepare();
  ASSERT_EQ(rs->ParamCount(), 1);
  rs->ParamByName("LOW").SetAsInteger(20);
  EXPECT_EQ(rs->RecordCount(), 5) << "counted with the statement opened for it";
  EXPECT_FALSE(rs->Active());
  rs->Open();
  EXPECT_EQ(rs->Fields(0)->Name, "Key");
  std::vector<int> ids;
  for (; !rs->Eof(); rs->Next()) ids.push_back(rs->FieldByName("key").AsInteger());
  EXPECT_EQ(ids, (std::vector<int>{21, 22, 23, 24, 25}));
  rs->First();
  EXPECT_EQ(rs->MoveBy(2), 2);
  EXPECT_EQ(rs->RecordNo(), 3);
  try {
    rs->FieldByName("nope");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Field not found : \"nope\"");
  }
  try {
    rs->ParamByName("high");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Param not found : \"high\"");
  }
  // Reopened with another value: the fields are rebuilt from the new result.
  rs->Close();
  rs->ParamByName("low").SetAsInteger(24);
  rs->Open();
  EXPECT_EQ(rs->FieldByName("Key").AsInteger(), 25);
  // Changing the text drops the parameters and fields of the old one.
  rs->SetSQL("SELECT COUNT(*) AS n FROM items WHERE id < :top");
  EXPECT_EQ(rs->FieldCount(), 0);
  rs->Prepare();
  rs->ParamByName("top").SetAsInteger(3);
  rs->Open();
  EXPECT_EQ(rs->FieldByName("n").AsInteger(), 2);
}

TEST_F(MySQLTest, AnEmptyTextOpensTheWholeTableWhichCanBeWritten) {
  auto c = Connect();
  Exec(*c, "CREATE TABLE Items (ID INT AUTO_INCREMENT PRIMARY KEY, Name VARCHAR(20), Data BLOB)");
  Exec(*c, "INSERT INTO Items (Name) VALUES ('one'), ('two')");
  auto rs = c->CreateDBRecordset("", "Items", nullptr, false);
  rs->Open();
  EXPECT_EQ(rs->RecordCount(), 2);
  rs->Append();
  rs->FieldByName("Name").SetAsString("three");
  TStringStream blob(std::string("\x00\x01", 2));
  rs->FieldByName("Data").LoadFromStream(blob);
  rs->Post();
  EXPECT_EQ(rs->FieldByName("ID").AsInteger(), 3) << "the generated key is read back";
  rs->First();
  rs->Edit();
  rs->FieldByName("Name").SetAsString("uno");
  rs->Post();
  rs->Next();
  rs->Delete();
  EXPECT_EQ(Scalar(*c, "SELECT GROUP_CONCAT(Name ORDER BY ID) FROM Items"), "uno,three");
  EXPECT_EQ(Scalar(*c, "SELECT HEX(Data) FROM Items WHERE ID = 3"), "0001");

  // A row deleted by someone else since it was read is not written back silently.
  auto other = Connect();
  rs->First();
  Exec(*other, "DELETE FROM Items WHERE ID = 1");
  rs->Edit();
  rs->FieldByName("Name").SetAsString("lost");
  try {
    rs->Post();
    FAIL() << "a vanished row was updated";
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "The row to update was changed or deleted by another user");
  }
  rs->Cancel();

  // A read-only query cannot be edited.
  auto q = c->CreateDBRecordset("SELECT * FROM Items", "", nullptr, false);
  q->Open();
  EXPECT_THROW(q->Edit(), EDatabaseError);
}

TEST_F(MySQLTest, CommittedRowsAreSeenByAnotherConnectionAndRolledBackOnesAreNot) {
  auto a = Connect();
  auto b = Connect();
  ASSERT_NE(static_cast<TZeosServiceConnection*>(a.get())->Connection,
            static_cast<TZeosServiceConnection*>(b.get())->Connection);
  Exec(*a, "CREATE TABLE t (id INT PRIMARY KEY) ENGINE=InnoDB");
  auto ta = a->CreateDBTransaction();
  ta->StartTransaction();
  Exec(*a, "INSERT INTO t VALUES (1)");
  EXPECT_EQ(Scalar(*b, "SELECT COUNT(*) FROM t"), "0") << "not committed yet";
  ta->Commit();
  EXPECT_EQ(Scalar(*b, "SELECT COUNT(*) FROM t"), "1");
  ta->StartTransaction();
  Exec(*a, "INSERT INTO t VALUES (2)");
  ta->RollBack();
  EXPECT_EQ(Scalar(*b, "SELECT COUNT(*) FROM t"), "1");
  EXPECT_EQ(Scalar(*a, "SELECT COUNT(*) FROM t"), "1");
  EXPECT_THROW(ta->Commit(), EZSQLException) << "nothing to commit";
}

TEST_F(MySQLTest, ARealDeadlockIsReportedWithTheEnginesText) {
  auto a = Connect();
  auto b = Connect();
  Exec(*a, "CREATE TABLE dl (id INT PRIMARY KEY, v INT) ENGINE=InnoDB");
  Exec(*a, "INSERT INTO dl VALUES (1, 0), (2, 0)");
  auto ta = a->CreateDBTransaction();
  auto tb = b->CreateDBTransaction();
  ta->StartTransaction();
  tb->StartTransaction();
  Exec(*a, "UPDATE dl SET v = 1 WHERE id = 1");
  Exec(*b, "UPDATE dl SET v = 2 WHERE id = 2");
  std::string errorA, errorB;
  std::thread other([&] {
    try {
      Exec(*a, "UPDATE dl SET v = 1 WHERE id = 2");
    } catch (const std::exception& e) {
      errorA = e.what();
    }
  });
  try {
    Exec(*b, "UPDATE dl SET v = 2 WHERE id = 1");
  } catch (const std::exception& e) {
    errorB = e.what();
  }
  other.join();
  const std::string& victim = errorA.empty() ? errorB : errorA;
  EXPECT_TRUE(errorA.empty() != errorB.empty()) << "exactly one side loses: " << errorA << " / " << errorB;
  ASSERT_NE(victim.find(cMySQLDeadlockText), std::string::npos) << victim;
  // The data source maps the engine's text (exact case) to its own message.
  const auto mapped = [](const std::string& m) {
    return m.find("Deadlock found") != std::string::npos ? std::string("A deadlock occurred in the database.") : m;
  };
  EXPECT_EQ(mapped(victim), "A deadlock occurred in the database.");
  ta->RollBack();
  tb->RollBack();
}

TEST_F(MySQLTest, EscapedTextRoundTrips) {
  auto c = Connect();
  const std::vector<std::string> texts = {
      "O'Brien", "back\\slash", "quote\\' OR '1'='1", std::string("nul\0inside", 10), "tab\t\r\n\x1a",
      "\"double\"", "\u00e9\u00e8 \u4e2d \U0001F600", "' ; DROP TABLE t; -- ",
  };
  for (const std::string& t : texts) {
    const std::string escaped = c->EscapeString(t);
    auto rs = c->CreateDBRecordset("SELECT '" + escaped + "' AS v, HEX('" + escaped + "') AS h", "", nullptr, false);
    rs->Open();
    EXPECT_EQ(rs->FieldByName("v").AsString(), t);
  }
}

TEST_F(MySQLTest, AServiceConnectionLeavesItsConnectionInThePool) {
  TZConnection* first;
  {
    auto c = Connect();
    first = static_cast<TZeosServiceConnection*>(c.get())->Connection;
  }
  EXPECT_TRUE(first->Connected());
  auto again = Connect();
  EXPECT_EQ(static_cast<TZeosServiceConnection*>(again.get())->Connection, first) << "reused";
}

// A statement run again on a connection is not prepared again: the server counts one prepare
// for several runs, and what each run reads is its own (other values, a changed table, two
// record sets of the same text at once, a run after a failed one, a new session).
// At the server's limit on prepared statements (of all sessions), a connection lets its own
// idle statements go and prepares the new one; it still fails when it holds none.
TEST_F(MySQLTest, APrepareAtTheServersLimitLetsTheKeptStatementsGo) {
  auto c = Connect();
  auto other = Connect();
  Exec(*c, "CREATE TABLE limited (id INT PRIMARY KEY)");
  const auto read = [](TDatabaseServiceConnection& AConnection, int AColumn) {
    auto rs = AConnection.CreateDBRecordset("SELECT id + " + std::to_string(AColumn) + " FROM limited WHERE id > :low",
                                            "", nullptr, false);
    rs->Prepare();
    rs->ParamByName("low").SetAsInteger(0);
    rs->Open();
    return rs->RecordCount();
  };
  for (int i = 0; i < 4; ++i) read(*c, i);  // four statements kept idle on c
  const std::string held = Scalar(*c, "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
                                      "WHERE VARIABLE_NAME = 'PREPARED_STMT_COUNT'");
  Exec(*c, "SET GLOBAL max_prepared_stmt_count = " + held);
  EXPECT_THROW(read(*other, 10), EZSQLException) << "the other connection keeps none to let go";
  EXPECT_NO_THROW(read(*c, 10)) << "c lets its own go";
  EXPECT_NO_THROW(read(*c, 11));
  Exec(*c, "SET GLOBAL max_prepared_stmt_count = 16382");
  EXPECT_NO_THROW(read(*other, 12));
}

TEST_F(MySQLTest, AStatementRunAgainIsPreparedOnce) {
  auto c = Connect();
  Exec(*c, "CREATE TABLE reuse (id INT PRIMARY KEY, name VARCHAR(20))");
  const auto prepares = [&] {
    return std::stoll(Scalar(*c,
                             "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
                             "WHERE VARIABLE_NAME = 'COM_STMT_PREPARE'"));
  };
  const std::string insertSQL = "INSERT INTO reuse (id, name) VALUES (:id, :name)";
  const auto insert = [&](int AId) {
    auto rs = c->CreateDBRecordset(insertSQL, "", nullptr, true);
    rs->Prepare();
    rs->ParamByName("id").SetAsInteger(AId);
    rs->ParamByName("name").SetAsString("n" + std::to_string(AId));
    rs->Execute();
  };
  prepares();
  const long long before = prepares();
  for (int i = 1; i <= 5; ++i) insert(i);
  EXPECT_EQ(prepares() - before, 1) << "five inserts, one prepare";

  // A run that fails leaves the next run of the same text working.
  EXPECT_THROW(insert(3), EZSQLException);
  insert(6);
  EXPECT_EQ(Scalar(*c, "SELECT COUNT(*) FROM reuse"), "6");

  // Two record sets of one text open at the same time each read their own rows.
  const std::string pageSQL = "SELECT * FROM reuse WHERE id > :low ORDER BY id";
  const auto open = [&](int ALow) {
    auto rs = c->CreateDBRecordset(pageSQL, "", nullptr, false);
    rs->Prepare();
    rs->ParamByName("low").SetAsInteger(ALow);
    rs->Open();
    return rs;
  };
  {
    auto outer = open(4);
    std::vector<std::string> seen;
    for (; !outer->Eof(); outer->Next()) {
      auto inner = open(outer->Fields(0)->AsInteger());
      seen.push_back(outer->Fields(1)->AsString() + ":" + std::to_string(inner->RecordCount()));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"n5:1", "n6:0"}));
  }
  {
    auto rs = open(5);
    EXPECT_EQ(rs->FieldCount(), 2);
    EXPECT_EQ(rs->Fields(1)->AsString(), "n6");
  }
  // The table changes between two runs of the same text: the second reads the new columns,
  // and a description without a run names them too.
  Exec(*c, "ALTER TABLE reuse ADD COLUMN extra VARCHAR(10) DEFAULT 'x'");
  {
    TZReadOnlyQuery described(static_cast<TZeosServiceConnection*>(c.get())->Connection);
    described.SetSQL(pageSQL);
    described.InitFieldDefs();
    EXPECT_EQ(described.FieldDefs().size(), 3u);
  }
  {
    auto rs = open(5);
    ASSERT_EQ(rs->FieldCount(), 3);
    EXPECT_EQ(rs->Fields(2)->Name, "extra");
    EXPECT_EQ(rs->Fields(1)->AsString(), "n6");
    EXPECT_EQ(rs->Fields(2)->AsString(), "x");
  }
  // A new session prepares its statements again.
  c->SetConnected(false);
  c->SetConnected(true);
  EXPECT_EQ(open(0)->RecordCount(), 6);
  insert(7);
  EXPECT_EQ(Scalar(*c, "SELECT name FROM reuse WHERE id = 7"), "n7");
}

// A statement still open when its connection is freed closes its own handle.
TEST_F(MySQLTest, AStatementMayOutliveItsConnection) {
  auto conn = CreateZeosConnection("mysql", Connector.DBLocation, Connector.DBUserID, Connector.DBPassword,
                                   Connector.DBName);
  auto query = std::make_unique<TZReadOnlyQuery>(conn.get());
  query->SetSQL("SELECT 1 AS one UNION ALL SELECT 2");
  query->Open();
  EXPECT_EQ(query->Fields(0).AsInteger(), 1);
  conn.reset();
  EXPECT_EQ(query->Fields(0).AsInteger(), 1) << "the rows read stay readable";
  query.reset();
  // The same text on a new connection runs as ever.
  conn = CreateZeosConnection("mysql", Connector.DBLocation, Connector.DBUserID, Connector.DBPassword,
                              Connector.DBName);
  TZReadOnlyQuery again(conn.get());
  again.SetSQL("SELECT 1 AS one UNION ALL SELECT 2");
  again.Open();
  again.Last();
  EXPECT_EQ(again.Fields(0).AsInteger(), 2);
}

// ---------------------------------------------------------------------------------------
// The pool, with a clock the test moves.

// A server stopped (SIGSTOP) by Stop until Continue, and continued at the end of the scope
// whatever fails.
class TServerStop {
 public:
  explicit TServerStop(pid_t APid) : FPid(APid) {}
  ~TServerStop() { Continue(); }
  TServerStop(const TServerStop&) = delete;
  TServerStop& operator=(const TServerStop&) = delete;
  // True once the server has stopped.
  bool Stop() { return ::kill(FPid, SIGSTOP) == 0 && test_support::WaitUntilStopped(FPid, std::chrono::seconds(60)); }
  bool Continue() { return ::kill(FPid, SIGCONT) == 0; }

 private:
  pid_t FPid;
};

class PoolTest : public MySQLTest {
 protected:
  void SetUp() override {
    MySQLTest::SetUp();
    if (HasFatalFailure()) return;
    Options.FWaitTimeout = 200;
    Pool = std::make_unique<TZConnectionPool>(&Options, [this] { return Clock; });
  }
  void TearDown() override {
    Pool.reset();
    MySQLTest::TearDown();
  }
  TZConnection* Acquire(const std::string& Password = {}) {
    return Pool->Acquire("mysql", Connector.DBLocation, Connector.DBUserID,
                         Password.empty() ? Connector.DBPassword : Password, Connector.DBName);
  }
  static std::string ConnectionID(TZConnection& C) {
    TZReadOnlyQuery q(&C);
    q.SetSQL("SELECT CONNECTION_ID()");
    q.Open();
    return q.Fields(0).AsString();
  }
  void Advance(double Minutes) { Clock += Minutes / 1440.0; }

  TZConnectionPoolOptions Options;
  TDateTime Clock = 45000;
  std::unique_ptr<TZConnectionPool> Pool;
};

TEST_F(PoolTest, HandedBackConnectionsAreLentAgainByKey) {
  TZConnection* c = Acquire();
  Pool->ReturnToPool(c);
  EXPECT_EQ(Acquire(), c);
  Pool->ReturnToPool(c);
  EXPECT_EQ(Pool->Count(), 1);

  TMariaDBTestServer::Shared().ExecuteAsRoot("CREATE USER IF NOT EXISTS 'second'@'127.0.0.1' IDENTIFIED BY 'pw2'");
  TMariaDBTestServer::Shared().ExecuteAsRoot("GRANT ALL ON *.* TO 'second'@'127.0.0.1'");
  TZConnection* other = Pool->Acquire("mysql", Connector.DBLocation, "second", "pw2", Connector.DBName);
  EXPECT_NE(other, c) << "another key gets another connection";
  Pool->ReturnToPool(other);
  EXPECT_EQ(Pool->Count(), 2);

  // Handing back a connection the pool does not hold changes nothing.
  auto stranger = CreateZeosConnection("mysql", Connector.DBLocation, Connector.DBUserID, Connector.DBPassword,
                                       Connector.DBName);
  Pool->ReturnToPool(stranger.get());
  EXPECT_EQ(Pool->Count(), 2);
  EXPECT_EQ(Pool->InUseCount(), 0);
}

// Connections are told apart by the server's connection ID: a new connection may be
// allocated where a closed one was.
TEST_F(PoolTest, IdleConnectionsAreClosedOnlyAfterTheIdleTime) {
  // Only the idle time decides here: no ping stands between the pool and the connection it kept.
  Options.FPingInterval = INT32_MAX;
  TZConnection* c = Acquire();
  const std::string first = ConnectionID(*c);
  Pool->ReturnToPool(c);
  Advance(10);  // exactly the idle time: kept
  Pool->ReturnToPool(nullptr);
  c = Acquire();
  EXPECT_EQ(ConnectionID(*c), first);
  Pool->ReturnToPool(c);
  Advance(10.01);
  EXPECT_EQ(Pool->Count(), 1) << "nothing happens between calls";
  TZConnection* fresh = Acquire();
  EXPECT_EQ(Pool->Count(), 1) << "the idle one was closed and a new one made";
  EXPECT_NE(ConnectionID(*fresh), first);
  Pool->ReturnToPool(fresh);
}

TEST_F(PoolTest, TheConnectionAfterTheLastFreeOneTimesOut) {
  std::vector<TZConnection*> lent;
  for (int i = 0; i < TZConnectionPool::cMaxConnections; ++i) lent.push_back(Acquire());
  EXPECT_EQ(Pool->Count(), 100);
  try {
    Acquire();
    FAIL() << "a 101st connection was lent";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Timeout expired waiting for pooled connection. Total connections opened 100");
  }
  // One handed back is lent again at once.
  Pool->ReturnToPool(lent.back());
  EXPECT_EQ(Acquire(), lent.back());
  for (TZConnection* c : lent) Pool->ReturnToPool(c);
  EXPECT_EQ(Pool->InUseCount(), 0);
}

TEST_F(PoolTest, FailedConnectsReturnTheirCounts) {
  for (int i = 0; i < TZConnectionPool::cMaxConnections + 1; ++i) {
    try {
      Acquire("wrong password");
      FAIL() << "logged in with a wrong password";
    } catch (const EZSQLException& e) {
      EXPECT_NE(std::string(e.what()).find("Access denied"), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(Pool->Count(), 0);
  TZConnection* c = Acquire();
  EXPECT_TRUE(c->Connected());
  Pool->ReturnToPool(c);
}

TEST_F(PoolTest, AConnectionWhoseServerSideWentAwayIsReplaced) {
  TZConnection* c = Acquire();
  const std::string id = ConnectionID(*c);
  Pool->ReturnToPool(c);
  TMariaDBTestServer& server = TMariaDBTestServer::Shared();
  server.ExecuteAsRoot("KILL " + id);
  // The server ends the session a moment after the statement returns; wait (bounded) until
  // it is gone.
  const std::string gone = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + id;
  for (int i = 0; i < 200 && server.QueryAsRoot(gone) != std::vector<std::string>{"0"}; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(server.QueryAsRoot(gone), std::vector<std::string>{"0"});
  Advance(0.5 / 60);  // half a second: within the ping interval, lent without a ping
  EXPECT_EQ(Acquire(), c);
  Pool->ReturnToPool(c);
  Advance(2.0 / 60);  // two seconds: pinged, found dead, replaced
  TZConnection* fresh = Acquire();
  EXPECT_NE(ConnectionID(*fresh), id);
  EXPECT_EQ(Pool->Count(), 1);
  Pool->ReturnToPool(fresh);
}

// A statement that meets a session the server ended (in a transaction, so that it is not run
// again on a new session): the error says the link was lost, the connection is broken and
// dropped when handed back (with its kept statements), and the other idle connection to that
// server, which went with it, is pinged and replaced before it is lent again, even within the
// ping interval.
TEST_F(PoolTest, AConnectionThatLostItsLinkIsDroppedAndTheOthersArePinged) {
  TZConnection* a = Acquire();
  TZConnection* b = Acquire();
  const std::string ids[] = {ConnectionID(*a), ConnectionID(*b)};
  Pool->ReturnToPool(b);
  a->StartTransaction();
  TMariaDBTestServer& server = TMariaDBTestServer::Shared();
  for (const std::string& id : ids) server.ExecuteAsRoot("KILL " + id);
  const std::string gone =
      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID IN (" + ids[0] + ", " + ids[1] + ")";
  for (int i = 0; i < 200 && server.QueryAsRoot(gone) != std::vector<std::string>{"0"}; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(server.QueryAsRoot(gone), std::vector<std::string>{"0"});
  try {
    ConnectionID(*a);
    ADD_FAILURE() << "a statement ran on a killed session";
  } catch (const EZSQLException& e) {
    EXPECT_TRUE(e.ConnectionLost) << e.ErrorCode << " " << ExceptionMessage(e);
    EXPECT_FALSE(e.OutcomeUnknown) << "a read changes nothing";
  }
  EXPECT_TRUE(a->IsBroken());
  Pool->ReturnToPool(a);
  EXPECT_EQ(Pool->Count(), 1) << "the broken connection was kept";
  Advance(0.5 / 60);  // within the ping interval
  TZConnection* fresh = Acquire();
  EXPECT_FALSE(fresh->IsBroken());
  const std::string freshID = ConnectionID(*fresh);
  EXPECT_NE(freshID, ids[0]);
  EXPECT_NE(freshID, ids[1]);
  EXPECT_EQ(Pool->Count(), 1);
  Pool->ReturnToPool(fresh);
}

// The server stops answering without closing its connections (the private mariadbd stopped
// with SIGSTOP): a call waits no longer than the call bound (set small here), then the
// connection is broken and says the server did not answer; it is not pooled again. While
// one caller tries the server again, the others are told at once; once it answers again
// (SIGCONT), the next caller is served. The upkeep's long bound is the connection's only for
// the statements of the upkeep.
TEST_F(PoolTest, AServerThatStopsAnsweringHoldsACallerAtMostTheCallBound) {
  TMariaDBTestServer& server = TMariaDBTestServer::Shared();
  const int32_t bound = 2;
  SetDatabaseCallBounds(bound, 60);
  struct TRestore {
    ~TRestore() { SetDatabaseCallBounds(0, 0); }
  } restore;
  TZConnection* c = Acquire();
  EXPECT_EQ(c->CallBound(), bound);
  ASSERT_FALSE(ConnectionID(*c).empty());
  // Continued whatever happens below.
  TServerStop stop(server.Pid());
  ASSERT_TRUE(stop.Stop()) << "the server never stopped";
  const auto started = std::chrono::steady_clock::now();
  try {
    ConnectionID(*c);
    ADD_FAILURE() << "a stopped server answered";
  } catch (const EZSQLException& e) {
    EXPECT_TRUE(e.ConnectionLost) << ExceptionMessage(e);
    EXPECT_TRUE(e.TimedOut) << ExceptionMessage(e);
  }
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, std::chrono::seconds(bound) - std::chrono::milliseconds(100));
  EXPECT_LT(waited, std::chrono::seconds(bound * 3));
  EXPECT_TRUE(c->IsBroken());
  EXPECT_TRUE(c->TimedOut());
  Pool->ReturnToPool(c);
  EXPECT_EQ(Pool->Count(), 0) << "a connection that timed out was kept";
  // The next caller tries the server (a new connection: bounded too); while it does, another
  // is told at once.
  std::atomic<bool> trying{true};
  std::thread first([&] {
    try {
      Pool->ReturnToPool(Acquire());
      ADD_FAILURE() << "a stopped server took a connection";
    } catch (const EZSQLException& e) {
      EXPECT_TRUE(e.ConnectionLost) << ExceptionMessage(e);
    }
    trying = false;
  });
  // The second caller, once the first tries: refused at once (or, if the first has given up
  // already, after its own bounded try).
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto second = std::chrono::steady_clock::now();
  try {
    Pool->ReturnToPool(Acquire());
    ADD_FAILURE() << "a stopped server took a connection";
  } catch (const EZSQLException& e) {
    EXPECT_TRUE(e.ConnectionLost) << ExceptionMessage(e);
    if (trying) {
      EXPECT_LT(std::chrono::steady_clock::now() - second, std::chrono::seconds(bound));
    }
  }
  first.join();
  ASSERT_TRUE(stop.Continue());
  // Answered again: served.
  TZConnection* fresh = nullptr;
  for (int i = 0; i < 20 && !fresh; ++i) {
    try {
      fresh = Acquire();
    } catch (const EZSQLException&) {
    }
  }
  ASSERT_NE(fresh, nullptr);
  EXPECT_FALSE(ConnectionID(*fresh).empty());
  // A longer bound for the upkeep's statements, given back with the connection.
  fresh->SetCallBound(60);
  Pool->ReturnToPool(fresh);
  TZConnection* again = Acquire();
  EXPECT_EQ(again, fresh);
  EXPECT_EQ(again->CallBound(), bound);
  Pool->ReturnToPool(again);
}

// The store's creation and schema set-up run inside a long-call scope: a connection made or
// lent there, and every statement of one, has the long bound; outside, a request's again.
TEST_F(PoolTest, ALongCallScopeGivesItsThreadsCallsTheLongBound) {
  SetDatabaseCallBounds(3, 70);
  struct TRestore {
    ~TRestore() { SetDatabaseCallBounds(0, 0); }
  } restore;
  EXPECT_EQ(DatabaseCallBoundNow(), 3);
  EXPECT_EQ(DatabaseCallBoundNow(true), 70);
  {
    const TLongCallScope outer;
    {
      const TLongCallScope inner;
      EXPECT_EQ(DatabaseCallBoundNow(), 70);
    }
    EXPECT_EQ(DatabaseCallBoundNow(), 70) << "the inner scope ended the outer one";
    TZConnection* made = Acquire();
    EXPECT_EQ(made->CallBound(), 70);
    Pool->ReturnToPool(made);
    TZConnection* lent = Acquire();
    EXPECT_EQ(lent, made);
    EXPECT_EQ(lent->CallBound(), 70);
    Pool->ReturnToPool(lent);
    // Another thread keeps a request's bound.
    int32_t other = 0;
    std::thread([&] { other = DatabaseCallBoundNow(); }).join();
    EXPECT_EQ(other, 3);
  }
  EXPECT_EQ(DatabaseCallBoundNow(), 3);
  TZConnection* after = Acquire();
  EXPECT_EQ(after->CallBound(), 3);
  Pool->ReturnToPool(after);
}

TEST_F(PoolTest, AnOpenTransactionIsRolledBackOnReturn) {
  TZConnection* c = Acquire();
  c->ExecuteDirect("CREATE TABLE t (id INT PRIMARY KEY) ENGINE=InnoDB");
  c->StartTransaction();
  c->ExecuteDirect("INSERT INTO t VALUES (1)");
  Pool->ReturnToPool(c);
  TZConnection* again = Acquire();
  ASSERT_EQ(again, c);
  EXPECT_FALSE(again->InTransaction());
  TZReadOnlyQuery q(again);
  q.SetSQL("SELECT COUNT(*) FROM t");
  q.Open();
  EXPECT_EQ(q.Fields(0).AsInteger(), 0);
  q.Close();
  // A transaction begun in SQL text is noticed too.
  again->ExecuteDirect("START TRANSACTION");
  again->ExecuteDirect("INSERT INTO t VALUES (2)");
  Pool->ReturnToPool(again);
  EXPECT_EQ(TMariaDBTestServer::Shared().QueryAsRoot("SELECT COUNT(*) FROM `" + Database + "`.t"),
            std::vector<std::string>{"0"});
  // A connection handed back disconnected is dropped.
  TZConnection* d = Acquire();
  d->Disconnect();
  Pool->ReturnToPool(d);
  EXPECT_EQ(Pool->Count(), 0);
}

TEST_F(PoolTest, ManyThreadsShareTheConnections) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        try {
          TZConnection* c = Acquire();
          if (ConnectionID(*c).empty()) ++failures;
          Pool->ReturnToPool(c);
        } catch (...) {
          ++failures;
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(Pool->Count(), 8);
  EXPECT_EQ(Pool->InUseCount(), 0);
}

// ---------------------------------------------------------------------------------------
// The Oracle connector's ODBC path, driven against MariaDB's ODBC driver.

class ODBCTest : public MySQLTest {
 protected:
  void SetUp() override {
    MySQLTest::SetUp();
    if (HasFatalFailure()) return;
    TMariaDBTestServer& server = TMariaDBTestServer::Shared();
    Oracle.DBName = "DRIVER={MariaDB Unicode};SERVER=127.0.0.1;PORT=" + std::to_string(server.Port()) +
                    ";DATABASE=" + Database + ";CHARSET=utf8mb4";
    Oracle.DBUserID = server.User();
    Oracle.DBPassword = server.Password();
  }
  TZeosOracleServiceConnector Oracle;
};

TEST_F(ODBCTest, StatementsParametersAndTransactions) {
  auto c = Oracle.CreateConnection();
  ASSERT_TRUE(c->Connected());
  Exec(*c, "CREATE TABLE o (id INT PRIMARY KEY, name VARCHAR(40), amount DECIMAL(12,2), at DATETIME, data BLOB) "
           "ENGINE=InnoDB");
  auto ins = c->CreateDBRecordset("INSERT INTO o VALUES (:id, :name, :amount, :at, :data)", "", nullptr, true);
  ins->Prepare();
  ins->ParamByName("id").SetAsInteger(1);
  ins->ParamByName("name").SetAsString("\u00c5se's \u4e2d");
  ins->ParamByName("amount").SetAsCurrency(TCurrency{123400});
  ins->ParamByName("at").SetAsDateTime(EncodeDateTime(2022, 2, 3, 4, 5, 6, 0));
  static_cast<TDatasetDBParameter&>(ins->ParamByName("data")).Param().SetAsBlob(std::string("\0\xff", 2));
  ins->Execute();
  EXPECT_EQ(ins->RecordCount(), 1);

  auto t = c->CreateDBTransaction();
  t->StartTransaction();
  ins->ParamByName("id").SetAsInteger(2);
  ins->Execute();
  t->RollBack();

  auto rs = c->CreateDBRecordset("SELECT * FROM o WHERE id >= :low ORDER BY id", "", nullptr, false);
  rs->Prepare();
  rs->ParamByName("low").SetAsInteger(0);
  rs->Open();
  ASSERT_FALSE(rs->Eof());
  EXPECT_EQ(rs->FieldByName("name").AsString(), "\u00c5se's \u4e2d");
  EXPECT_EQ(rs->FieldByName("amount").AsCurrency().Scaled, 123400);
  EXPECT_EQ(rs->FieldByName("at").AsDateTime(), EncodeDateTime(2022, 2, 3, 4, 5, 6, 0));
  EXPECT_EQ(rs->FieldByName("data").AsString(), std::string("\0\xff", 2));
  EXPECT_TRUE(rs->FieldByName("data").IsBlob());
  rs->Next();
  EXPECT_TRUE(rs->Eof()) << "the rolled-back row is not there";
  EXPECT_EQ(c->EscapeString("it's"), "it''s");
}

TEST_F(ODBCTest, FailedStatementsAndLoginsLeaveTheConnectionUsable) {
  auto c = Oracle.CreateConnection();
  TZConnection& z = *static_cast<TZeosServiceConnection*>(c.get())->Connection;
  Exec(*c, "CREATE TABLE f (id INT PRIMARY KEY)");
  for (int i = 0; i < 20; ++i) {
    EXPECT_THROW(z.ExecuteDirect("INSERT INTO nowhere VALUES (1)"), EZSQLException);
    EXPECT_THROW(Exec(*c, "INSERT INTO f VALUES (:a, :b)"), EZSQLException);
  }
  TZeosOracleServiceConnector wrong;
  wrong.DBName = Oracle.DBName;
  wrong.DBUserID = Oracle.DBUserID;
  wrong.DBPassword = "not the password";
  try {
    wrong.CreateConnection();
    FAIL() << "logged in with a wrong password";
  } catch (const EZSQLException& e) {
    EXPECT_NE(std::string(e.what()).find("Access denied"), std::string::npos) << e.what();
  }
  Exec(*c, "INSERT INTO f VALUES (1)");
  EXPECT_EQ(Scalar(*c, "SELECT COUNT(*) FROM f"), "1");
}

// Each driver's connection holds a socket to the server: connections that are closed or
// freed (also after a statement failed on them) leave none open.
TEST_F(ODBCTest, ClosedAndFreedConnectionsLeaveNoSocketOpen) {
  struct Engine {
    std::string Protocol, Location, DatabaseName;
  };
  const std::vector<Engine> engines = {{"mysql", Connector.DBLocation, Connector.DBName}, {"oracle", "", Oracle.DBName}};
  for (const Engine& e : engines) {
    SCOPED_TRACE(e.Protocol);
    const size_t before = OpenFileCount();
    std::vector<std::unique_ptr<TZConnection>> made;
    for (int i = 0; i < 4; ++i) {
      made.push_back(CreateZeosConnection(e.Protocol, e.Location, Connector.DBUserID, Connector.DBPassword,
                                          e.DatabaseName));
      EXPECT_THROW(made.back()->ExecuteDirect("SELECT * FROM nowhere"), EZSQLException);
    }
    EXPECT_GE(OpenFileCount(), before + made.size()) << "one socket each";
    made[0]->Disconnect();
    made[1]->Disconnect();
    made[1]->Connect();
    EXPECT_GE(OpenFileCount(), before + made.size() - 1);
    made.clear();
    EXPECT_EQ(OpenFileCount(), before);
  }
}

}  // namespace
}  // namespace quarn

namespace quarn {
namespace {

// What is left of a call's bound: only its unanswered waits spend it (counted here as given,
// never by the clock), an answer gives it back whole, a nested scope is the same call, and a
// connect gets at most cZeosConnectTimeout of what is left. Outside a call a wait has its
// whole bound.
TEST(ZeosCallBudget, OnlyUnansweredWaitsSpendACallsBound) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  EXPECT_EQ(ZeosWaitSeconds(5), 5);
  EXPECT_EQ(ZeosWaitSeconds(0), 0);
  NoteDatabaseWaited(seconds(9));  // outside a call: nothing to spend
  EXPECT_EQ(ZeosWaitSeconds(5), 5);
  const auto spent = [](int32_t ABound) {
    try {
      ZeosWaitSeconds(ABound);
      return false;
    } catch (const EZSQLException& e) {
      EXPECT_TRUE(e.ConnectionLost && e.TimedOut) << ExceptionMessage(e);
      return true;
    }
  };
  {
    const TDatabaseCallScope call;
    EXPECT_EQ(ZeosWaitSeconds(5), 5);
    NoteDatabaseWaited(seconds(3));
    EXPECT_EQ(ZeosWaitSeconds(5), 2);
    NoteDatabaseWaited(milliseconds(1500));
    EXPECT_EQ(ZeosWaitSeconds(5), 1) << "half a second left is a whole one to the drivers";
    EXPECT_EQ(ZeosWaitSeconds(0), 0) << "no bound";
    NoteDatabaseWaited(milliseconds(600));
    EXPECT_TRUE(spent(5));
    EXPECT_FALSE(spent(60)) << "a longer bound (the upkeep's) has time left";
    NoteDatabaseAnswered();
    EXPECT_EQ(ZeosWaitSeconds(5), 5);
    {
      const TDatabaseCallScope inner;
      NoteDatabaseWaited(seconds(4));
    }
    EXPECT_EQ(ZeosWaitSeconds(5), 1) << "a nested scope is the same call";
  }
  EXPECT_EQ(ZeosWaitSeconds(5), 5);
  for (const auto& [left, connect] : std::vector<std::pair<int32_t, int32_t>>{
           {0, cZeosConnectTimeout}, {3, 3}, {cZeosConnectTimeout, cZeosConnectTimeout}, {20, cZeosConnectTimeout}})
    EXPECT_EQ(ZeosConnectSeconds(left), connect) << left;
}

// A call on a thread of its own whose wait (of ABound seconds) is under way, holding a wait
// slot, from its making until Answer (or its end).
class TWaitingCall {
 public:
  explicit TWaitingCall(int32_t ABound)
      : FThread([this, ABound] {
          const TDatabaseCallScope call;
          BeginZeosWait(ABound);
          FStage = 1;
          for (int i = 0; i < 600000 && FStage != 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          NoteDatabaseAnswered();
        }) {
    for (int i = 0; i < 60000 && FStage != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TWaitingCall() { Answer(); }
  TWaitingCall(const TWaitingCall&) = delete;
  TWaitingCall& operator=(const TWaitingCall&) = delete;
  bool Waiting() const { return FStage == 1; }
  void Answer() {
    FStage = 2;
    if (FThread.joinable()) FThread.join();
  }

 private:
  std::atomic<int> FStage{0};
  std::thread FThread;
};

// The request threads a call's waits may hold: all but an eighth (at least one kept), none
// bounded for a host that names no threads. With every slot held by a call that waits, the
// next call waits for one and, none ending, is told that the database is unavailable, as are
// the calls after it at once; once a wait ends, a call waits again.
TEST(ZeosCallBudget, CallsWaitOnNoMoreThreadsThanTheirShare) {
  for (const auto& [threads, slots] : std::vector<std::pair<int32_t, int32_t>>{
           {0, 0}, {1, 0}, {2, 1}, {8, 7}, {16, 14}, {500, 438}})
    EXPECT_EQ(DatabaseWaitSlotsFor(threads), slots) << threads;
  SetDatabaseWaitSlots(1);
  struct TRestore {
    ~TRestore() { SetDatabaseWaitSlots(0); }
  } restore;
  TWaitingCall holder(20);
  ASSERT_TRUE(holder.Waiting());
  const auto refused = [] {
    const TDatabaseCallScope call;
    try {
      BeginZeosWait(20);
      return false;
    } catch (const EZSQLException& e) {
      EXPECT_TRUE(e.PoolExhausted && !e.ConnectionLost) << ExceptionMessage(e);
      return true;
    }
  };
  EXPECT_TRUE(refused()) << "a wait began beyond the threads' share";
  EXPECT_TRUE(refused()) << "the next call was not told too";
  {
    const TDatabaseCallScope outside;
  }
  EXPECT_EQ(BeginZeosWait(20), 20) << "outside a call a wait takes no slot";
  holder.Answer();
  EXPECT_FALSE(refused()) << "a call was refused once the slot was free";
}

// A call that finds every slot held asks the server whether it answers (its probe, given the
// patience in whole seconds): answered, its wait begins beyond the slots with the whole bound
// (the server answered the call); unanswered, the call is told that the database is
// unavailable, and the calls after it at once, without asking, until a slot is freed; a probe
// that cannot tell leaves the call to wait its patience for a slot. A call that finds a slot
// free does not ask.
TEST(ZeosCallBudget, ACallBeyondTheSlotsAsksWhetherTheServerAnswers) {
  struct TRestore {
    ~TRestore() { SetDatabaseWaitSlots(0); }
  } restore;
  SetDatabaseWaitSlots(1, 1500);
  TWaitingCall holder(20);
  ASSERT_TRUE(holder.Waiting());
  // A call that has waited 5 s unanswered begins a wait: the seconds it may last, or refused.
  const auto begin = [](std::optional<bool> AAnswers, int& AAsked) -> std::optional<int32_t> {
    const TDatabaseCallScope call;
    NoteDatabaseWaited(std::chrono::seconds(5));
    try {
      const int32_t seconds = BeginZeosWait(20, [&](int32_t ASeconds) {
        ++AAsked;
        EXPECT_EQ(ASeconds, 2) << "the patience in whole seconds";
        return AAnswers;
      });
      NoteDatabaseAnswered();
      return seconds;
    } catch (const EZSQLException& e) {
      EXPECT_TRUE(e.PoolExhausted && !e.ConnectionLost) << ExceptionMessage(e);
      return std::nullopt;
    }
  };
  struct TCase {
    const char* What;
    std::optional<bool> Answers;
    bool AfterRefusal;  // follows the case before, which was refused
    std::optional<int32_t> Seconds;  // nullopt: refused
    int Asked;
  };
  for (const TCase& c : std::vector<TCase>{{"the server answers", true, false, 20, 1},
                                           {"the server cannot be asked", std::nullopt, false, std::nullopt, 1},
                                           {"the server does not answer", false, false, std::nullopt, 1},
                                           {"a call after the one told", true, true, std::nullopt, 0}}) {
    SCOPED_TRACE(c.What);
    if (!c.AfterRefusal) SetDatabaseWaitSlots(1, 1500);
    int asked = 0;
    EXPECT_EQ(begin(c.Answers, asked), c.Seconds);
    EXPECT_EQ(asked, c.Asked);
  }
  holder.Answer();
  int asked = 0;
  EXPECT_EQ(begin(false, asked), 15) << "a free slot: the call's own bound, what is left of it";
  EXPECT_EQ(asked, 0);
}

// A read lock over the whole server (FLUSH TABLES WITH READ LOCK, as a backup tool takes)
// while more calls come than there are wait slots, each reading and then inserting: the
// inserts wait behind the lock, those beyond the slots too, since the server answers their
// calls' probes; every read is answered while the lock holds, none is told that the database
// is unavailable, and every insert is stored once the lock is released. A long patience, so
// that a busy machine's slow answer to a probe is no cause.
TEST_F(PoolTest, CallsBeyondTheWaitSlotsWaitForAServerBehindALock) {
  TMariaDBTestServer& server = TMariaDBTestServer::Shared();
  std::unique_ptr<TZConnection> lock =
      CreateZeosConnection("mysql", Connector.DBLocation, Connector.DBUserID, Connector.DBPassword, Connector.DBName);
  lock->ExecuteDirect("CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY, caller INT) ENGINE=InnoDB");
  struct TRestore {
    ~TRestore() { SetDatabaseWaitSlots(0); }
  } restore;
  SetDatabaseWaitSlots(2, 600000);
  lock->ExecuteDirect("FLUSH TABLES WITH READ LOCK");
  constexpr int cCallers = 6;
  std::atomic<int> read{0};
  std::vector<std::string> failures(cCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < cCallers; ++i)
    callers.emplace_back([&, i] {
      const TDatabaseCallScope call;
      TZConnection* c = nullptr;
      try {
        c = Acquire();
        TZReadOnlyQuery count(c);
        count.SetSQL("SELECT COUNT(*) FROM t");
        count.Open();
        ++read;
        TZReadOnlyQuery insert(c);
        insert.SetSQL("INSERT INTO t (caller) VALUES (:caller)");
        insert.Params().ParamByName("caller").SetAsInteger(i);
        insert.ExecSQL();
      } catch (const std::exception& e) {
        failures[static_cast<size_t>(i)] = ExceptionMessage(e);
      }
      if (c) Pool->ReturnToPool(c);
    });
  const auto waiting = [&] {
    return std::stoi(server
                         .QueryAsRoot("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" + Database +
                                      "' AND INFO LIKE 'INSERT INTO t %'")
                         .at(0));
  };
  for (int i = 0; i < 6000 && (read < cCallers || waiting() < cCallers); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int readWhileLocked = read;
  const int waitingWhileLocked = waiting();
  lock->ExecuteDirect("UNLOCK TABLES");
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(readWhileLocked, cCallers) << "reads were held while the lock held";
  EXPECT_EQ(waitingWhileLocked, cCallers) << "inserts did not reach the lock";
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
  TZReadOnlyQuery stored(lock.get());
  stored.SetSQL("SELECT COUNT(*) FROM t");
  stored.Open();
  EXPECT_EQ(stored.Fields(0).AsInteger(), cCallers);
}

// The server stopped (SIGSTOP) while a call's wait holds the only slot, with a call bound far
// longer than the test: a call beyond the slot asks the server whether it answers, on its own
// connection (a ping) or, having none yet, on a log-in of its own, and is told that the
// database is unavailable when the server does not answer within the patience, while the
// first still waits; its connection is broken. The call after it is told at once, without
// asking (its connection is left as it was). Once the server answers again, a call is served.
TEST_F(PoolTest, ACallBeyondTheWaitSlotsIsToldThatAStoppedServerIsUnavailable) {
  TMariaDBTestServer& server = TMariaDBTestServer::Shared();
  SetDatabaseCallBounds(300, 600);
  struct TRestore {
    ~TRestore() {
      SetDatabaseWaitSlots(0);
      SetDatabaseCallBounds(0, 0);
    }
  } restore;
  const auto connect = [&] {
    return CreateZeosConnection("mysql", Connector.DBLocation, Connector.DBUserID, Connector.DBPassword,
                                Connector.DBName);
  };
  std::unique_ptr<TZConnection> pinged = connect();
  std::unique_ptr<TZConnection> spare = connect();
  SetDatabaseWaitSlots(1);
  TServerStop stop(server.Pid());
  ASSERT_TRUE(stop.Stop()) << "the server never stopped";
  // The first call's wait, under way on the stopped server.
  TWaitingCall first(300);
  ASSERT_TRUE(first.Waiting());
  // The message a call is told, or "" when it was served.
  const auto told = [](const std::function<void()>& ACall) -> std::string {
    const TDatabaseCallScope call;
    try {
      ACall();
      return "";
    } catch (const EZSQLException& e) {
      EXPECT_TRUE(e.PoolExhausted) << ExceptionMessage(e);
      return ClientFailureMessage(e);
    }
  };
  const auto read = [](TZConnection& AConnection) {
    TZReadOnlyQuery q(&AConnection);
    q.SetSQL("SELECT 1");
    q.Open();
  };
  EXPECT_EQ(told([&] { read(*pinged); }), cDatabaseUnavailableMessage);
  EXPECT_TRUE(pinged->IsBroken() && pinged->TimedOut()) << "the ping was answered";
  EXPECT_EQ(told([&] { read(*spare); }), cDatabaseUnavailableMessage);
  EXPECT_FALSE(spare->IsBroken()) << "the call after the one told asked the server";
  SetDatabaseWaitSlots(1);  // as if a slot had been freed
  EXPECT_EQ(told([&] { connect(); }), cDatabaseUnavailableMessage);
  EXPECT_TRUE(first.Waiting()) << "the first call's wait ended";
  ASSERT_TRUE(stop.Continue());
  first.Answer();
  EXPECT_EQ(told([&] { read(*connect()); }), "");
  EXPECT_EQ(told([&] { read(*spare); }), "");
}

// A caller's call spends its bound on a server that stopped answering once: the statement that
// waited the bound breaks its connection, and within the same call no other connection is
// pinged or made (the call is told at once that the server has not answered), so that a
// connect never adds its own wait to the call's. Another call tries the server again, and is
// served once the server answers again.
TEST_F(PoolTest, ACallWaitsForAFrozenServerItsBoundOnceConnectsIncluded) {
  TMariaDBTestServer& server = TMariaDBTestServer::Shared();
  const int32_t bound = 2;
  SetDatabaseCallBounds(bound, 60);
  struct TRestore {
    ~TRestore() { SetDatabaseCallBounds(0, 0); }
  } restore;
  std::atomic<int> made{0};
  TZConnectionPool pool(&Options, [this] { return Clock; },
                        [&](const std::string& AProtocol, const std::string& AHost, const std::string& AUser,
                            const std::string& APassword, const std::string& ADatabase) {
                          ++made;
                          return CreateZeosConnection(AProtocol, AHost, AUser, APassword, ADatabase);
                        });
  const auto acquire = [&] {
    return pool.Acquire("mysql", Connector.DBLocation, Connector.DBUserID, Connector.DBPassword, Connector.DBName);
  };
  TServerStop stop(server.Pid());
  {
    const TDatabaseCallScope call;
    TZConnection* c = acquire();
    ASSERT_EQ(made, 1);
    EXPECT_EQ(ZeosWaitSeconds(c->CallBound()), bound) << "a call the server just answered has its whole bound";
    ASSERT_TRUE(stop.Stop()) << "the server never stopped";
    try {
      ConnectionID(*c);
      ADD_FAILURE() << "a stopped server answered";
    } catch (const EZSQLException& e) {
      EXPECT_TRUE(e.TimedOut) << ExceptionMessage(e);
    }
    pool.ReturnToPool(c);
    // The same call again: told at once, without a connection tried.
    try {
      pool.ReturnToPool(acquire());
      ADD_FAILURE() << "a stopped server took a connection";
    } catch (const EZSQLException& e) {
      EXPECT_TRUE(e.ConnectionLost && e.TimedOut) << ExceptionMessage(e);
    }
    EXPECT_EQ(made, 1) << "the call that had waited its bound connected again";
    EXPECT_THROW(ZeosWaitSeconds(bound), EZSQLException);
  }
  // Outside a call a wait has its whole bound; a new connection that the stopped server never
  // greets says that the server did not answer (so that the pool tells the callers that come
  // meanwhile at once).
  EXPECT_EQ(ZeosWaitSeconds(bound), bound);
  try {
    pool.ReturnToPool(acquire());
    ADD_FAILURE() << "a stopped server took a connection";
  } catch (const EZSQLException& e) {
    EXPECT_TRUE(e.ConnectionLost && e.TimedOut) << ExceptionMessage(e);
  }
  EXPECT_EQ(made, 2);
  ASSERT_TRUE(stop.Continue());
  // Another call tries the server again and is served once it answers.
  TZConnection* fresh = nullptr;
  for (int i = 0; i < 20 && !fresh; ++i) {
    const TDatabaseCallScope call;
    try {
      fresh = acquire();
    } catch (const EZSQLException&) {
    }
  }
  ASSERT_NE(fresh, nullptr);
  EXPECT_GE(made, 3);
  EXPECT_FALSE(ConnectionID(*fresh).empty());
  pool.ReturnToPool(fresh);
}

// The server drops a connection's link (its session killed, as a restart drops every one): a
// plain read outside a transaction runs once more on a new session and answers; a read inside
// a transaction and one that locks rows are not run again, and say that the link was lost.
TEST_F(MySQLTest, AReadThatMeetsADroppedLinkRunsOnceMoreOnANewSession) {
  TMariaDBTestServer& server = TMariaDBTestServer::Shared();
  struct TCase {
    std::string Name;
    bool InTransaction;
    std::string SQL;
    bool Answers;
  };
  const std::vector<TCase> cases = {
      {"a read", false, "SELECT CONNECTION_ID()", true},
      {"a read after a comment", false, "/* who */ (SELECT CONNECTION_ID())", true},
      {"a read in a transaction", true, "SELECT CONNECTION_ID()", false},
      {"a read that locks", false, "SELECT CONNECTION_ID() FROM DUAL FOR UPDATE", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::unique_ptr<TZConnection> connection = CreateZeosConnection(
        "mysql", Connector.DBLocation, Connector.DBUserID, Connector.DBPassword, Connector.DBName);
    const auto sessionOf = [&] {
      TZReadOnlyQuery q(connection.get());
      q.SetSQL(c.SQL);
      q.Open();
      return q.Fields(0).AsString();
    };
    const std::string first = sessionOf();
    ASSERT_FALSE(first.empty());
    if (c.InTransaction) connection->StartTransaction();
    server.ExecuteAsRoot("KILL " + first);
    // Gone from the server's sessions before the read is tried.
    for (int i = 0; i < 500; ++i) {
      if (server.QueryAsRoot("SELECT ID FROM information_schema.PROCESSLIST WHERE ID = " + first).empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (c.Answers) {
      std::string second;
      EXPECT_NO_THROW(second = sessionOf());
      EXPECT_FALSE(second.empty());
      EXPECT_NE(second, first) << "the read did not run on a new session";
      EXPECT_FALSE(connection->IsBroken());
    } else {
      try {
        sessionOf();
        ADD_FAILURE() << "the read ran again";
      } catch (const EZSQLException& e) {
        EXPECT_TRUE(e.ConnectionLost) << ExceptionMessage(e);
      }
      EXPECT_TRUE(connection->IsBroken());
    }
  }
}

}  // namespace
}  // namespace quarn
