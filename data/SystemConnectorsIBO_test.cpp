// Tests of the Firebird connector on the real embedded engine: every fixture creates a
// fresh database file in a temporary folder.
#include "data/SystemConnectorsIBO.h"

#include <fcntl.h>
#include <ibase.h>
#include <iberror.h>
#include <linux/fs.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "base/BackgroundThreads.h"
#include "base/CommonUtils.h"
#include "base/ProcessRestart.h"
#include "base/VolumeFull.h"
#include "base/Winux.h"
#include "data/SystemConnectorsIBOInternal.h"
#include "data/zen_DataSource.h"
#include "server/SystemCatalog.h"
#include "base/StoredFile.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/CopyOnWriteVolume.h"
#include "tests/support/HeldIsql.h"
#include "tests/support/RealPart.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestBytes.h"

#ifndef QUARN_FIREBIRD_ROOT
#error "QUARN_FIREBIRD_ROOT names the private Firebird root made by the build"
#endif
#ifndef QUARN_ISQL_PROGRAM
#define QUARN_ISQL_PROGRAM "isql-fb"
#endif

namespace quarn {
namespace {

// FIREBIRD must name our root before the first call into the client library.
const bool gFirebirdRootSet = [] { return setenv("FIREBIRD", QUARN_FIREBIRD_ROOT, 1) == 0; }();

const char* const cDeadlockMessage = "A deadlock occurred in the database.";

// The mapping the data source applies to a failed statement.
std::string MapDatabaseError(const std::exception& e) {
  const std::string msg = ExceptionMessage(e);
  if (msg.find(cFirebirdDeadlockText) != std::string::npos) return cDeadlockMessage;
  return ExceptionClassName(e) + " " + msg;
}

// ---------------------------------------------------------------------------------------
// Parameter markers (no engine needed).

TEST(FirebirdSQL, ReplaceSQLParameters) {
  struct Case {
    std::string SQL, Expected;
    std::vector<std::string> Names;
  };
  const std::vector<Case> cases = {
      {"SELECT * FROM T WHERE A = :a AND B=:B_2", "SELECT * FROM T WHERE A = ? AND B=?", {"a", "B_2"}},
      {"UPDATE \"T\" SET \"V\"=:\"V\" WHERE \"ID\"=:\"ID\"", "UPDATE \"T\" SET \"V\"=? WHERE \"ID\"=?", {"V", "ID"}},
      {"SELECT 1 FROM T WHERE X=:\"a \"\"b\"\"\"", "SELECT 1 FROM T WHERE X=?", {"a \"b\""}},
      // Markers inside literals, quoted identifiers and comments stay.
      {"SELECT ':x', 'it''s :y' FROM T WHERE A=:z", "SELECT ':x', 'it''s :y' FROM T WHERE A=?", {"z"}},
      {"SELECT \"a:b\" FROM T", "SELECT \"a:b\" FROM T", {}},
      {"-- :x\nSELECT 1 FROM T WHERE A=:y", "-- :x\nSELECT 1 FROM T WHERE A=?", {"y"}},
      {"SELECT /* :x */ 1 FROM T WHERE A=:y", "SELECT /* :x */ 1 FROM T WHERE A=?", {"y"}},
      {"INSERT INTO T VALUES (?, :n, ?)", "INSERT INTO T VALUES (?, ?, ?)", {"1", "n", "3"}},
      {"SELECT A[1:2] FROM T", "SELECT A[1:2] FROM T", {}},
      {"SELECT 1 FROM T WHERE A=:\"open", "SELECT 1 FROM T WHERE A=:\"open", {}},
      // Procedure and trigger bodies keep their own variables.
      {"CREATE PROCEDURE P RETURNS (X INT) AS BEGIN SELECT 1 FROM T INTO :X; SUSPEND; END",
       "CREATE PROCEDURE P RETURNS (X INT) AS BEGIN SELECT 1 FROM T INTO :X; SUSPEND; END",
       {}},
      {"  create or alter trigger TR for T before insert as begin new.A = :x; end",
       "  create or alter trigger TR for T before insert as begin new.A = :x; end",
       {}},
      {"EXECUTE BLOCK AS DECLARE I INT; BEGIN SELECT 1 FROM T INTO :I; END",
       "EXECUTE BLOCK AS DECLARE I INT; BEGIN SELECT 1 FROM T INTO :I; END",
       {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names;
    EXPECT_EQ(ReplaceSQLParameters(c.SQL, names), c.Expected) << c.SQL;
    EXPECT_EQ(names, c.Names) << c.SQL;
  }
}

TEST(FirebirdSQL, MonitorOptions) {
  struct Case {
    std::vector<std::string> Lines;
    bool StatementOn;
    bool ExecuteOn;
  };
  const std::vector<Case> cases = {
      {{"statement = True"}, true, false},
      {{"Statement=false"}, false, false},
      {{}, false, false},
      // A line for a longer name that begins with the option's name decides it.
      {{"StatementInfo=TRUE", "Statement=false"}, true, false},
      {{"ExecuteImmediate=TRUE", "Execute=false"}, false, true},
      {{"Execute=false", "ExecuteImmediate=TRUE"}, false, false},
  };
  for (const Case& c : cases) {
    TStringList opts;
    for (const std::string& l : c.Lines) opts.Add(l);
    SQLDBMonitor().Configure(true, opts);
    TDBMonitor& mon = SQLDBMonitor();
    EXPECT_TRUE(mon.Enabled());
    EXPECT_EQ((mon.MonitorGroups() & (1u << mgStatement)) != 0, c.StatementOn);
    EXPECT_EQ((mon.StatementGroups() & (1u << sgExecute)) != 0, c.ExecuteOn);
  }
  SQLDBMonitor().Configure(false, TStringList());
  EXPECT_FALSE(SQLDBMonitor().Enabled());
}

TEST(FirebirdSQL, ConnectorSettings) {
  TIBOServiceConnector c;
  EXPECT_EQ(c.Capabilities().Bits(), 855);
  EXPECT_TRUE(c.Capabilities().Contains(dcSupportsPooling));
  c.DBLocation = "/srv/store";
  c.DBName = "data.fdb";
  TDBConnection local(c);
  EXPECT_EQ(local.DatabaseName(), "/srv/store/data.fdb");
  EXPECT_FALSE(local.RemoteProtocol());
  c.DBConnectionString = "db.example:/srv/store/data.fdb";
  TDBConnection remote(c);
  EXPECT_EQ(remote.DatabaseName(), "db.example:/srv/store/data.fdb");
  EXPECT_TRUE(remote.RemoteProtocol());
  for (int timeout : {0, -5, 100000}) {
    c.LockTimeout = timeout;
    EXPECT_EQ(c.EffectiveLockTimeout(), cDefaultLockTimeout);
  }
  c.LockTimeout = 3;
  EXPECT_EQ(c.EffectiveLockTimeout(), 3);
  std::unique_ptr<TDatabaseServiceConnection> conn = c.CreateConnection();
  EXPECT_NE(dynamic_cast<TIBOServiceConnection*>(conn.get()), nullptr);
  EXPECT_FALSE(conn->Connected());  // nothing is attached before Connected := true
  EXPECT_EQ(conn->EscapeString("O'Brien"), "O''Brien");
}

// ---------------------------------------------------------------------------------------
// A fresh database per fixture.

class FirebirdFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gFirebirdRootSet);
    Folder = CreateUniqueWorkFolder(std::filesystem::temp_directory_path().string(), "quarn-fb-", 12);
    ASSERT_FALSE(Folder.empty());
    CreateFirebirdDatabase(Folder + "/test.fdb", "SYSDBA", "", 16384, "UTF8");
    Connector.DBLocation = Folder;
    Connector.DBName = "test.fdb";
    Connector.DBUserID = "SYSDBA";
    Connector.DBCharSet = "UTF8";
    Connector.LockTimeout = 1;
    Conn = NewConnection();
  }

  void TearDown() override {
    Conn.reset();
    std::error_code ec;
    std::filesystem::remove_all(Folder, ec);
  }

  std::unique_ptr<TIBOServiceConnection> NewConnection() {
    std::unique_ptr<TDatabaseServiceConnection> c = Connector.CreateConnection();
    auto* ib = static_cast<TIBOServiceConnection*>(c.release());
    std::unique_ptr<TIBOServiceConnection> r(ib);
    r->SetConnected(true);
    return r;
  }

  std::unique_ptr<TAnyDBRecordset> Query(TDatabaseServiceConnection& c, const std::string& sql, bool forUpdate = false) {
    return c.CreateDBRecordset(sql, "", nullptr, forUpdate);
  }

  void Exec(const std::string& sql) { Conn->ExecuteImmediate(sql); }

  // The single value of a one-row query on a connection.
  std::string Scalar(TDatabaseServiceConnection& c, const std::string& sql) {
    auto rs = Query(c, sql);
    rs->Open();
    std::string v = rs->Eof() ? std::string("<no row>") : rs->Fields(0)->AsString();
    rs->Close();
    return v;
  }

  std::string Folder;
  TIBOServiceConnector Connector;
  std::unique_ptr<TIBOServiceConnection> Conn;
};

TEST_F(FirebirdFixture, FreshDatabaseHasPageSizeAndCharset) {
  EXPECT_TRUE(Conn->Connected());
  EXPECT_EQ(Scalar(*Conn, "SELECT MON$PAGE_SIZE FROM MON$DATABASE"), "16384");
  EXPECT_EQ(Scalar(*Conn, "SELECT TRIM(RDB$CHARACTER_SET_NAME) FROM RDB$DATABASE"), "UTF8");
  Conn->SetConnected(false);
  EXPECT_FALSE(Conn->Connected());
  Conn->SetConnected(true);
  EXPECT_EQ(Scalar(*Conn, "SELECT 1 FROM RDB$DATABASE"), "1");
}

// A thread whose last system call was interrupted still detaches: errno reading EINTR once
// made the engine retry a file check forever on the database's last detach.
TEST_F(FirebirdFixture, DetachAfterAnInterruptedCallEnds) {
  EXPECT_EQ(Scalar(*Conn, "SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = CURRENT_CONNECTION"), "1");
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> detached = done->get_future();
  std::thread([this, done] {
    errno = EINTR;
    Conn->SetConnected(false);
    done->set_value();
  }).detach();
  if (detached.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the detach did not end";
    std::_Exit(1);  // the detaching thread cannot be stopped
  }
  EXPECT_FALSE(Conn->Connected());
}

TEST_F(FirebirdFixture, ParametersOfEveryType) {
  Exec(
      "CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, S SMALLINT, I INTEGER, B BIGINT, N NUMERIC(18,4), "
      "N2 NUMERIC(9,2), F FLOAT, D DOUBLE PRECISION, DT DATE, TM TIME, TS TIMESTAMP, C CHAR(10), V VARCHAR(100), "
      "BL BOOLEAN, TB BLOB SUB_TYPE TEXT, BB BLOB SUB_TYPE BINARY)");
  const TDateTime ts = EncodeDateTime(2021, 3, 4, 5, 6, 7, 890);
  const TDateTime oldDate = EncodeDateTime(1850, 6, 1, 12, 0, 0, 0);
  struct Case {
    std::string Column;
    std::function<void(TAnyDBParameter&)> Set;
    std::function<void(TAnyDBField&)> Check;
  };
  const std::vector<Case> cases = {
      {"S", [](TAnyDBParameter& p) { p.SetAsSmallInt(-1234); },
       [](TAnyDBField& f) { EXPECT_EQ(f.AsSmallInt(), -1234); EXPECT_EQ(f.AsString(), "-1234"); }},
      {"I", [](TAnyDBParameter& p) { p.SetAsInteger(2147483647); },
       [](TAnyDBField& f) { EXPECT_EQ(f.AsInteger(), 2147483647); }},
      {"B", [](TAnyDBParameter& p) { p.SetValue(int64_t{9007199254740993}); },
       [](TAnyDBField& f) { EXPECT_EQ(f.AsString(), "9007199254740993"); EXPECT_EQ(std::get<int64_t>(f.Value()), 9007199254740993); }},
      {"N", [](TAnyDBParameter& p) { p.SetAsCurrency(TCurrency{-123456789}); },
       [](TAnyDBField& f) {
         EXPECT_EQ(f.AsCurrency().Scaled, -123456789);
         EXPECT_EQ(f.AsString(), "-12345.6789");
         EXPECT_TRUE(f.IsCurrencyDataType());
       }},
      {"N2", [](TAnyDBParameter& p) { p.SetAsString("12.5"); },
       [](TAnyDBField& f) { EXPECT_EQ(f.AsString(), "12.5"); EXPECT_DOUBLE_EQ(f.AsDouble(), 12.5); }},
      {"N2", [](TAnyDBParameter& p) { p.SetAsInteger(7); },
       [](TAnyDBField& f) { EXPECT_EQ(f.AsString(), "7"); EXPECT_EQ(f.AsCurrency().Scaled, 70000); }},
      {"F", [](TAnyDBParameter& p) { p.SetAsFloat(0.5); }, [](TAnyDBField& f) { EXPECT_DOUBLE_EQ(f.AsFloat(), 0.5); }},
      {"D", [](TAnyDBParameter& p) { p.SetAsDouble(3.141592653589793); },
       [](TAnyDBField& f) { EXPECT_DOUBLE_EQ(f.AsDouble(), 3.141592653589793); EXPECT_TRUE(f.IsNumeric()); }},
      {"DT", [&](TAnyDBParameter& p) { p.SetAsDate(ts); },
       [&](TAnyDBField& f) {
         EXPECT_DOUBLE_EQ(f.AsDateTime(), std::trunc(ts));
         EXPECT_EQ(f.AsString(), "04/03/2021");
         EXPECT_TRUE(f.IsDate());
       }},
      {"TM", [&](TAnyDBParameter& p) { p.SetAsDateTime(ts); },
       [&](TAnyDBField& f) { EXPECT_NEAR(f.AsDateTime(), ts - std::trunc(ts), 1e-8); EXPECT_TRUE(f.IsTime()); }},
      {"TS", [&](TAnyDBParameter& p) { p.SetAsDateTime(ts); },
       [&](TAnyDBField& f) { EXPECT_NEAR(f.AsDateTime(), ts, 1e-8); EXPECT_TRUE(f.IsTimeStamp()); EXPECT_TRUE(f.IsDateTime()); }},
      {"TS", [&](TAnyDBParameter& p) { p.SetAsDateTime(oldDate); },
       [&](TAnyDBField& f) { EXPECT_NEAR(f.AsDateTime(), oldDate, 1e-8); }},
      {"TS", [](TAnyDBParameter& p) { p.SetAsString("2019-08-29T13:05:07.042Z"); },
       [](TAnyDBField& f) { EXPECT_EQ(DateTimeToXML(f.AsDateTime()), "2019-08-29T13:05:07.042Z"); }},
      {"C", [](TAnyDBParameter& p) { p.SetAsString("abc"); },
       [](TAnyDBField& f) { EXPECT_EQ(f.AsString(), "abc"); EXPECT_TRUE(f.IsText()); }},
      {"V", [](TAnyDBParameter& p) { p.SetAsString("Grüße, 世界 'quoted' \"double\""); },
       [](TAnyDBField& f) {
         EXPECT_EQ(f.AsString(), "Grüße, 世界 'quoted' \"double\"");
         EXPECT_EQ(f.AsWideString(), Utf8ToWideString("Grüße, 世界 'quoted' \"double\""));
       }},
      {"V", [](TAnyDBParameter& p) { p.SetAsWideString(u"wide \u00e9"); },
       [](TAnyDBField& f) { EXPECT_EQ(f.AsString(), "wide \xC3\xA9"); }},
      {"V", [](TAnyDBParameter& p) { p.SetAsBoolean(true); }, [](TAnyDBField& f) { EXPECT_EQ(f.AsString(), "1"); EXPECT_TRUE(f.AsBoolean()); }},
      {"BL", [](TAnyDBParameter& p) { p.SetAsBoolean(true); }, [](TAnyDBField& f) { EXPECT_TRUE(f.AsBoolean()); }},
      {"BL", [](TAnyDBParameter& p) { p.SetAsBoolean(false); }, [](TAnyDBField& f) { EXPECT_FALSE(f.AsBoolean()); EXPECT_FALSE(f.IsNull()); }},
      {"TB", [](TAnyDBParameter& p) { p.SetAsString("text blob"); },
       [](TAnyDBField& f) { EXPECT_EQ(f.AsString(), "text blob"); EXPECT_TRUE(f.IsBlob()); EXPECT_TRUE(f.IsText()); }},
      {"BB", [](TAnyDBParameter& p) { p.SetAsString(std::string("\0\1\2\xFF", 4)); },
       [](TAnyDBField& f) { EXPECT_EQ(f.AsString(), std::string("\0\1\2\xFF", 4)); EXPECT_FALSE(f.IsText()); }},
  };
  int id = 0;
  for (const Case& c : cases) {
    ++id;
    SCOPED_TRACE(c.Column + " #" + std::to_string(id));
    auto ins = Query(*Conn, "INSERT INTO T (ID, " + c.Column + ") VALUES (:ID, :VAL)", true);
    ins->Prepare();
    ins->ParamByName("id").SetAsInteger(id);
    c.Set(ins->ParamByName("VAL"));
    ins->Execute();
    EXPECT_EQ(ins->RecordCount(), 1);
    auto sel = Query(*Conn, "SELECT " + c.Column + " FROM T WHERE ID = :ID");
    sel->Prepare();
    sel->ParamByName("ID").SetAsInteger(id);
    sel->Open();
    ASSERT_FALSE(sel->Eof());
    EXPECT_FALSE(sel->Fields(0)->IsNull());
    c.Check(*sel->Fields(0));
  }
}

TEST_F(FirebirdFixture, NullHandling) {
  Exec("CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, I INTEGER, V VARCHAR(10), TS TIMESTAMP, TB BLOB SUB_TYPE TEXT)");
  auto ins = Query(*Conn, "INSERT INTO T (ID, I, V, TS, TB) VALUES (1, :I, :V, :TS, :TB)", true);
  ins->Prepare();
  for (const char* name : {"I", "V", "TS", "TB"}) {
    TAnyDBParameter& p = ins->ParamByName(name);
    p.SetAsString("x");
    p.SetIsNull(false);  // keeps the value
    EXPECT_EQ(p.AsString(), "x");
    p.SetIsNull(true);
    EXPECT_TRUE(p.IsNull());
  }
  ins->Execute();
  auto sel = Query(*Conn, "SELECT I, V, TS, TB FROM T");
  sel->Open();
  ASSERT_FALSE(sel->Eof());
  for (int i = 0; i < sel->FieldCount(); ++i) {
    TAnyDBField& f = *sel->Fields(i);
    EXPECT_TRUE(f.IsNull()) << f.Name;
    EXPECT_EQ(f.AsString(), "") << f.Name;
    EXPECT_EQ(f.AsInteger(), 0) << f.Name;
    EXPECT_TRUE(DBValueIsNull(f.Value())) << f.Name;
  }
  // "? IS NULL" is described without a type; the value still travels.
  auto q = Query(*Conn, "SELECT COUNT(*) FROM T WHERE (:P IS NULL OR V = :P)");
  q->Prepare();
  q->ParamByName("P").SetIsNull(true);
  q->Open();
  EXPECT_EQ(q->Fields(0)->AsInteger(), 1);
  q->Close();
  q->ParamByName("P").SetAsString("nothing");
  q->Open();
  EXPECT_EQ(q->Fields(0)->AsInteger(), 0);
}

TEST_F(FirebirdFixture, RecordSetNavigation) {
  Exec("CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(20))");
  {
    auto ins = Query(*Conn, "INSERT INTO T (ID, NAME) VALUES (:ID, :NAME)", true);
    ins->Prepare();
    for (int i = 1; i <= 5; ++i) {
      ins->ParamByName("ID").SetAsInteger(i);
      ins->ParamByName("NAME").SetAsString("n" + std::to_string(i));
      ins->Execute();
    }
  }
  auto rs = Query(*Conn, "SELECT ID, NAME AS \"ItemName\" FROM T ORDER BY ID");
  // Before the statement is described every name is missing.
  try {
    rs->FieldByName("ID");
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Field not found : \"ID\"");
  }
  rs->Open();
  EXPECT_TRUE(rs->Active());
  EXPECT_TRUE(rs->Bof());
  EXPECT_FALSE(rs->Eof());
  EXPECT_EQ(rs->RecordNo(), 1);
  EXPECT_EQ(rs->FieldByName("itemname").AsString(), "n1");
  try {
    rs->FieldByName("Missing");
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Field not found : \"Missing\"");
  }
  std::vector<int> seen;
  while (!rs->Eof()) {
    seen.push_back(rs->FieldByName("ID").AsInteger());
    rs->Next();
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(rs->FieldByName("ID").AsInteger(), 5);  // stays on the last row
  rs->First();
  EXPECT_EQ(rs->FieldByName("ID").AsInteger(), 1);
  EXPECT_EQ(rs->MoveBy(3), 3);
  EXPECT_EQ(rs->FieldByName("ID").AsInteger(), 4);
  rs->Prev();
  EXPECT_EQ(rs->FieldByName("ID").AsInteger(), 3);
  EXPECT_EQ(rs->MoveBy(-10), -2);
  EXPECT_TRUE(rs->Bof());
  EXPECT_EQ(rs->RecordCount(), 5);
  EXPECT_EQ(rs->FieldByName("ID").AsInteger(), 1);  // counting keeps the position
  rs->Last();
  EXPECT_EQ(rs->FieldByName("ID").AsInteger(), 5);
  EXPECT_EQ(rs->RecordNo(), 5);
  // Opening again reuses the described statement and its fields.
  TAnyDBField* before = rs->Fields(0);
  rs->Close();
  EXPECT_FALSE(rs->Active());
  rs->Open();
  EXPECT_EQ(rs->Fields(0), before);
  EXPECT_EQ(rs->Fields(0)->AsInteger(), 1);
  // An empty result is at its end at once.
  auto empty = Query(*Conn, "SELECT ID FROM T WHERE ID < 0");
  empty->Open();
  EXPECT_TRUE(empty->Eof());
  EXPECT_TRUE(empty->Bof());
  EXPECT_TRUE(empty->Fields(0)->IsNull());
  EXPECT_EQ(empty->RecordCount(), 0);
  // Cursors are read-only.
  EXPECT_THROW(rs->Edit(), Exception);
  EXPECT_THROW(rs->Fields(0)->SetAsInteger(3), Exception);
}

TEST_F(FirebirdFixture, CursorFieldsRefuseEverySetterAndGiveTheDerivedForms) {
  Exec("CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, N NUMERIC(18,2), TS TIMESTAMP, BB BLOB SUB_TYPE BINARY)");
  Exec("INSERT INTO T VALUES (70000, 2.75, '2021-03-04 05:06:07', 'x')");
  auto rs = Query(*Conn, "SELECT ID, N, TS, BB FROM T");
  rs->Open();
  ASSERT_FALSE(rs->Eof());
  TAnyDBField& id = rs->FieldByName("ID");
  TAnyDBField& n = rs->FieldByName("N");
  TAnyDBField& ts = rs->FieldByName("TS");
  TAnyDBField& bb = rs->FieldByName("BB");
  // The forms that follow from the engine's own getters.
  EXPECT_EQ(id.AsSmallInt(), 4464);
  EXPECT_DOUBLE_EQ(n.AsFloat(), 2.75);
  EXPECT_DOUBLE_EQ(n.AsExtended(), 2.75);
  EXPECT_EQ(n.AsWideString(), u"2.75");
  EXPECT_DOUBLE_EQ(ts.AsDate(), EncodeDate(2021, 3, 4));
  EXPECT_EQ(id.DisplayName(), "ID");
  struct Setter {
    TAnyDBField& Field;
    std::function<void(TAnyDBField&)> Set;
  };
  const std::vector<Setter> setters = {
      {id, [](TAnyDBField& f) { f.SetValue(int64_t{1}); }},
      {id, [](TAnyDBField& f) { f.SetAsString("1"); }},
      {id, [](TAnyDBField& f) { f.SetAsWideString(u"1"); }},
      {n, [](TAnyDBField& f) { f.SetAsFloat(1); }},
      {n, [](TAnyDBField& f) { f.SetAsDouble(1); }},
      {n, [](TAnyDBField& f) { f.SetAsExtended(1); }},
      {n, [](TAnyDBField& f) { f.SetAsCurrency({}); }},
      {ts, [](TAnyDBField& f) { f.SetAsDateTime(1); }},
      {ts, [](TAnyDBField& f) { f.SetAsDate(1); }},
      {id, [](TAnyDBField& f) { f.SetAsInteger(1); }},
      {id, [](TAnyDBField& f) { f.SetAsSmallInt(1); }},
      {id, [](TAnyDBField& f) { f.SetAsBoolean(true); }},
      {id, [](TAnyDBField& f) { f.SetIsNull(true); }},
      {id, [](TAnyDBField& f) { f.SetIsNull(false); }},
      {bb,
       [](TAnyDBField& f) {
         TStringStream content(std::string("y"));
         f.LoadFromStream(content);
       }},
  };
  for (size_t i = 0; i < setters.size(); ++i) {
    try {
      setters[i].Set(setters[i].Field);
      ADD_FAILURE() << "setter " << i << " changed a cursor field";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), "The field \"" + setters[i].Field.Name + "\" is read-only: change rows with SQL statements")
          << i;
    }
  }
  // A column that is no blob takes nothing from a stream, and says nothing.
  TStringStream content(std::string("y"));
  id.LoadFromStream(content);
  EXPECT_EQ(id.AsInteger(), 70000);
  TStringStream saved;
  bb.SaveToStream(saved);
  EXPECT_EQ(saved.DataString(), "x");
}

// Every row edit on a statement without a cursor fails with a message and changes nothing:
// the statement runs on as before.
TEST_F(FirebirdFixture, EditsOnAStatementWithoutACursorFailWithAMessage) {
  Exec("CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, V INTEGER)");
  Exec("INSERT INTO T VALUES (1, 0)");
  auto up = Query(*Conn, "UPDATE T SET V = V + 1 WHERE ID = :ID", true);
  up->Prepare();
  up->ParamByName("ID").SetAsInteger(1);
  up->Execute();
  const struct {
    const char* Name;
    void (TAnyDBRecordset::*Edit)();
  } edits[] = {{"Append", &TAnyDBRecordset::Append}, {"Delete", &TAnyDBRecordset::Delete},
               {"Edit", &TAnyDBRecordset::Edit},     {"Insert", &TAnyDBRecordset::Insert},
               {"Cancel", &TAnyDBRecordset::Cancel}, {"Post", &TAnyDBRecordset::Post}};
  for (const auto& e : edits) {
    try {
      ((*up).*(e.Edit))();
      ADD_FAILURE() << e.Name << ": no exception";
    } catch (const Exception& x) {
      EXPECT_EQ(x.Message(), "A Firebird statement has no cursor and no row to edit: change rows with SQL statements")
          << e.Name;
    }
  }
  EXPECT_EQ(Scalar(*Conn, "SELECT V FROM T"), "1");
  up->Execute();
  EXPECT_EQ(up->RecordCount(), 1);
  EXPECT_EQ(Scalar(*Conn, "SELECT V FROM T"), "2");
}

TEST_F(FirebirdFixture, StatementForUpdateHasNoCursor) {
  Exec("CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, V INTEGER)");
  Exec("INSERT INTO T VALUES (1, 0)");
  Exec("INSERT INTO T VALUES (2, 0)");
  Exec("INSERT INTO T VALUES (3, 5)");
  auto up = Query(*Conn, "UPDATE T SET V = V + 1 WHERE V = :V", true);
  up->Prepare();
  up->ParamByName("V").SetAsInteger(0);
  up->Open();
  EXPECT_TRUE(up->Eof());
  EXPECT_TRUE(up->Bof());
  up->Next();
  EXPECT_EQ(up->RecordNo(), -1);
  EXPECT_EQ(up->RecordCount(), 2);
  EXPECT_EQ(up->MoveBy(2), 0);
  EXPECT_THROW(up->Edit(), Exception);  // a statement has no row to edit
  EXPECT_THROW(up->Post(), Exception);
  EXPECT_EQ(Scalar(*Conn, "SELECT SUM(V) FROM T"), "7");
  // A statement with a result row (RETURNING) gives its values in the fields.
  auto ret = Query(*Conn, "UPDATE T SET V = 40 WHERE ID = :ID RETURNING V, ID", true);
  ret->Prepare();
  ret->ParamByName("ID").SetAsInteger(3);
  ret->Execute();
  EXPECT_EQ(ret->FieldByName("V").AsInteger(), 40);
  EXPECT_EQ(ret->RecordCount(), 1);
}

TEST_F(FirebirdFixture, FindFieldByRelation) {
  Exec("CREATE TABLE ITEMS (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(20))");
  Exec("CREATE TABLE OWNERS (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(20))");
  Exec("INSERT INTO ITEMS VALUES (1, 'item')");
  Exec("INSERT INTO OWNERS VALUES (1, 'owner')");
  auto rs = Query(*Conn, "SELECT O.NAME, I.NAME FROM ITEMS I JOIN OWNERS O ON O.ID = I.ID");
  rs->Open();
  ASSERT_EQ(rs->FieldCount(), 2);
  EXPECT_EQ(rs->FindField("Items.Name")->AsString(), "item");
  EXPECT_EQ(rs->FindField("\"OWNERS.NAME\"")->AsString(), "owner");
  EXPECT_EQ(rs->FindField("Name")->AsString(), "owner");  // the first whatever its table
  EXPECT_EQ(rs->FindField("Other.Name"), nullptr);
  EXPECT_EQ(static_cast<TIBODBField*>(rs->Fields(1))->FRelName, "ITEMS");
}

TEST_F(FirebirdFixture, LargeTextAndBinaryBlobs) {
  Exec("CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, TB BLOB SUB_TYPE TEXT, BB BLOB SUB_TYPE BINARY)");
  std::string text;
  for (int i = 0; text.size() < 150 * 1024; ++i) text += "Zeile " + std::to_string(i) + " – ünïcödé\n";
  std::string binary(200 * 1024 + 17, '\0');
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>((i * 7919) & 0xFF);
  auto ins = Query(*Conn, "INSERT INTO T (ID, TB, BB) VALUES (1, :TB, :BB)", true);
  ins->Prepare();
  EXPECT_TRUE(ins->ParamByName("BB").IsBlob());
  ins->ParamByName("TB").SetAsString(text);
  TStringStream source(binary);
  ins->ParamByName("BB").LoadFromStream(source);
  ins->Execute();

  auto sel = Query(*Conn, "SELECT TB, BB FROM T");
  sel->Open();
  EXPECT_EQ(sel->FieldByName("TB").AsString(), text);
  // A stream holding older, longer content keeps exactly the blob afterwards.
  TStringStream target(std::string(400 * 1024, 'x'));
  sel->FieldByName("BB").SaveToStream(target);
  EXPECT_EQ(target.DataString(), binary);
  EXPECT_EQ(sel->FieldByName("BB").AsString(), binary);
}

using test_support::PatternBytes;

// A stream that claims Size bytes but delivers only the first FailAt of them, then raises
// a read error (Raise) or reports the end (a short read).
class TFailingStream : public TStream {
 public:
  TFailingStream(std::string AContent, int64_t AFailAt, bool ARaise)
      : FContent(std::move(AContent)), FFailAt(AFailAt), FRaise(ARaise) {}
  int64_t Read(void* buffer, int64_t count) override {
    const int64_t n = std::max<int64_t>(0, std::min(count, FFailAt - FPos));
    if (n == 0 && count > 0) {
      if (FRaise) throw EReadError("the disk went away");
      return 0;
    }
    std::memcpy(buffer, FContent.data() + FPos, static_cast<size_t>(n));
    FPos += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    if (origin == TSeekOrigin::soBeginning) FPos = offset;
    else if (origin == TSeekOrigin::soCurrent) FPos += offset;
    else FPos = static_cast<int64_t>(FContent.size()) + offset;
    return FPos;
  }
  void SetSize(int64_t) override {}

 private:
  std::string FContent;
  int64_t FFailAt;
  bool FRaise;
  int64_t FPos = 0;
};

std::string BlobOf(TAnyDBField& f) {
  TMemoryStream m;
  f.SaveToStream(m);
  return std::string(m.View());
}

TEST_F(FirebirdFixture, StreamedBlobParametersRoundTrip) {
  Exec("CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, B BLOB SUB_TYPE BINARY, C BLOB SUB_TYPE BINARY)");
  // Around the segment (32 KiB) and read (64 KiB) sizes, several pieces with a rest, and
  // more than LoadFromStream keeps in memory.
  const int64_t over = TIBODBParameter::cBlobParameterMemoryLimit + 4099;
  const std::vector<int64_t> sizes = {0, 1, 32767, 32768, 32769, 65535, 65536, 65537, 3 * 65536 + 123, over};
  enum TMode { mdLoadFromStream, mdBorrowed, mdOwned, mdBorrowedFile };
  const char* const modeNames[] = {"LoadFromStream", "borrowed", "owned", "borrowed file"};
  int id = 0;
  for (int64_t size : sizes) {
    for (TMode mode : {mdLoadFromStream, mdBorrowed, mdOwned, mdBorrowedFile}) {
      ++id;
      SCOPED_TRACE(std::string(modeNames[mode]) + " " + std::to_string(size) + " bytes");
      const std::string content = PatternBytes(static_cast<size_t>(size), static_cast<unsigned>(id));
      // B and C share one parameter: the content is read again for the second marker.
      auto ins = Query(*Conn, "INSERT INTO T (ID, B, C) VALUES (:ID, :B, :B)", true);
      ins->Prepare();
      ins->ParamByName("ID").SetAsInteger(id);
      auto& p = static_cast<TIBODBParameter&>(ins->ParamByName("B"));
      TStringStream borrowed(content);
      const std::string fileName = Folder + "/content.bin";
      std::unique_ptr<TFileStream> file;
      switch (mode) {
        case mdLoadFromStream: {
          TStringStream source(content);  // gone before the statement runs
          source.SetPosition(source.GetSize() / 2);
          p.LoadFromStream(source);
          EXPECT_EQ(p.BlobStream() != nullptr, size > TIBODBParameter::cBlobParameterMemoryLimit);
          break;
        }
        case mdBorrowed:
          borrowed.SetPosition(borrowed.GetSize());  // read from the start whatever the position
          p.SetBlobStream(borrowed);
          EXPECT_EQ(p.BlobStream(), &borrowed);
          break;
        case mdOwned:
          p.SetBlobStream(std::make_unique<TStringStream>(content));
          break;
        case mdBorrowedFile: {
          file = std::make_unique<TFileStream>(fileName, fmCreate);
          file->WriteString(content);
          p.SetBlobStream(*file);
          break;
        }
      }
      EXPECT_FALSE(p.IsNull());
      ins->Execute();
      file.reset();

      auto sel = Query(*Conn, "SELECT B, C FROM T WHERE ID = :ID");
      sel->Prepare();
      sel->ParamByName("ID").SetAsInteger(id);
      sel->Open();
      ASSERT_FALSE(sel->Eof());
      // An empty stream gives an empty blob, not null.
      EXPECT_FALSE(sel->Fields(0)->IsNull());
      const std::string b = BlobOf(*sel->Fields(0));
      EXPECT_EQ(b.size(), content.size());
      EXPECT_TRUE(b == content);
      EXPECT_TRUE(BlobOf(*sel->Fields(1)) == content);
    }
  }
}

TEST_F(FirebirdFixture, StreamedBlobParameterKeepsTheParameterAPI) {
  Exec("CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, B BLOB SUB_TYPE BINARY, V VARCHAR(20))");
  auto ins = Query(*Conn, "INSERT INTO T (ID, B, V) VALUES (:ID, :B, :V)", true);
  ins->Prepare();
  auto& p = static_cast<TIBODBParameter&>(ins->ParamByName("B"));
  const std::string big = PatternBytes(static_cast<size_t>(TIBODBParameter::cBlobParameterMemoryLimit) + 10, 7);
  TStringStream source(big);
  p.LoadFromStream(source);
  ASSERT_NE(p.BlobStream(), nullptr);
  // The getters read the content.
  EXPECT_TRUE(p.AsString() == big);
  EXPECT_TRUE(std::get<std::string>(p.Value()) == big);
  TMemoryStream saved;
  saved.WriteString("x");
  p.SaveToStream(saved);  // at the target's position
  EXPECT_TRUE(saved.View() == "x" + big);
  // Another value drops the stream.
  p.SetAsString("small");
  EXPECT_EQ(p.BlobStream(), nullptr);
  EXPECT_EQ(p.AsString(), "small");
  p.SetBlobStream(source);
  p.SetIsNull(true);
  EXPECT_EQ(p.BlobStream(), nullptr);
  EXPECT_TRUE(p.IsNull());
  // A streamed value into a character column is bound as its bytes.
  auto& v = static_cast<TIBODBParameter&>(ins->ParamByName("V"));
  TStringStream text("from a stream");
  v.SetBlobStream(text);
  ins->ParamByName("ID").SetAsInteger(1);
  ins->Execute();
  EXPECT_EQ(Scalar(*Conn, "SELECT V FROM T WHERE ID = 1"), "from a stream");
  EXPECT_EQ(Scalar(*Conn, "SELECT COUNT(*) FROM T WHERE ID = 1 AND B IS NULL"), "1");
  // LoadFromStream from a failing stream raises and keeps the value the parameter had.
  p.SetAsString("kept");
  for (int64_t size : {int64_t{100}, TIBODBParameter::cBlobParameterMemoryLimit + 100}) {
    TFailingStream failing(std::string(static_cast<size_t>(size), 'f'), size / 2, false);
    EXPECT_THROW(p.LoadFromStream(failing), EReadError);
    EXPECT_EQ(p.AsString(), "kept");
  }
}

TEST_F(FirebirdFixture, AFailingBlobStreamFailsTheStatementAndStoresNothing) {
  Exec("CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, B BLOB SUB_TYPE BINARY, N INTEGER)");
  Exec("CREATE EXCEPTION E_REFUSED 'refused'");
  Exec("CREATE TRIGGER T_REFUSE FOR T BEFORE UPDATE AS BEGIN IF (NEW.ID = 2) THEN EXCEPTION E_REFUSED; END");
  Exec("INSERT INTO T (ID, B, N) VALUES (1, 'old value', 0)");
  Exec("INSERT INTO T (ID, B, N) VALUES (2, 'old two', 0)");
  const std::string content = PatternBytes(5 * 65536 + 77, 3);
  static std::vector<std::string> lines;
  TStringList opts;
  opts.Add("Blob=True");
  SQLDBMonitor().Configure(true, opts);
  struct Case {
    int64_t FailAt;
    bool Raise;
    int64_t Written;  // bytes in the blob when it was cancelled
  };
  const std::vector<Case> cases = {{0, true, 0},         {0, false, 0},         {70000, true, 65536},
                                   {70000, false, 65536}, {5 * 65536 + 76, true, 5 * 65536}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.FailAt) + (c.Raise ? " raising" : " short"));
    lines.clear();
    TDebugOutSink previous = SetDebugOutSink([](const std::string& s) { lines.push_back(s); });
    // In a transaction of its own that goes on after the failure.
    auto tr = Conn->CreateDBTransaction();
    tr->StartTransaction();
    auto other = Query(*Conn, "UPDATE T SET N = N + 1 WHERE ID = 1", true);
    other->SetTransaction(tr.get());
    other->Execute();
    auto up = Query(*Conn, "UPDATE T SET B = :B WHERE ID = 1", true);
    up->SetTransaction(tr.get());
    up->Prepare();
    TFailingStream failing(content, c.FailAt, c.Raise);
    static_cast<TIBODBParameter&>(up->ParamByName("B")).SetBlobStream(failing);
    EXPECT_THROW(up->Execute(), EReadError);
    SetDebugOutSink(previous);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "SQL~$!@$^Cancelled blob after " + std::to_string(c.Written) + " bytes"),
              lines.end());
    tr->Commit();
    EXPECT_EQ(Scalar(*Conn, "SELECT B FROM T WHERE ID = 1"), "old value");
  }
  SQLDBMonitor().Configure(false, TStringList());
  EXPECT_EQ(Scalar(*Conn, "SELECT N FROM T WHERE ID = 1"), std::to_string(cases.size()));

  // Without a transaction of its own; the statement can run again with a sound stream.
  auto up = Query(*Conn, "UPDATE T SET B = :B WHERE ID = :ID", true);
  up->Prepare();
  up->ParamByName("ID").SetAsInteger(1);
  auto& p = static_cast<TIBODBParameter&>(up->ParamByName("B"));
  TFailingStream failing(content, 100000, true);
  p.SetBlobStream(failing);
  EXPECT_THROW(up->Execute(), EReadError);
  EXPECT_EQ(Scalar(*Conn, "SELECT B FROM T WHERE ID = 1"), "old value");
  TStringStream sound(content);
  p.SetBlobStream(sound);
  up->Execute();
  auto sel = Query(*Conn, "SELECT B FROM T WHERE ID = 1");
  sel->Open();
  EXPECT_TRUE(BlobOf(*sel->Fields(0)) == content);
  sel->Close();

  // The engine refusing the statement after the blob was written: its error, old value.
  up->ParamByName("ID").SetAsInteger(2);
  p.SetBlobStream(sound);
  try {
    up->Execute();
    ADD_FAILURE() << "no exception";
  } catch (const EFirebirdError& e) {
    EXPECT_NE(e.Message().find("E_REFUSED"), std::string::npos) << e.Message();
  }
  EXPECT_EQ(Scalar(*Conn, "SELECT B FROM T WHERE ID = 2"), "old two");
}

TEST_F(FirebirdFixture, CommitVisibleRollbackInvisibleFromAnotherConnection) {
  Exec("CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, V VARCHAR(20))");
  auto other = NewConnection();
  struct Case {
    int Id;
    bool Commit;
  };
  for (const Case c : {Case{1, true}, Case{2, false}}) {
    auto tr = Conn->CreateDBTransaction();
    auto* ib = static_cast<TIBOTransaction*>(tr.get());
    ib->Isolation = tiCommitted;
    ib->LockWait = true;
    tr->StartTransaction();
    auto ins = Query(*Conn, "INSERT INTO T (ID, V) VALUES (:ID, 'x')", true);
    ins->SetTransaction(tr.get());
    ins->Prepare();
    ins->ParamByName("ID").SetAsInteger(c.Id);
    ins->Execute();
    const std::string where = "SELECT COUNT(*) FROM T WHERE ID = " + std::to_string(c.Id);
    EXPECT_EQ(Scalar(*other, where), "0");  // not yet visible
    if (c.Commit)
      tr->Commit();
    else
      tr->RollBack();
    EXPECT_FALSE(ib->InTransaction());
    EXPECT_EQ(Scalar(*other, where), c.Commit ? "1" : "0");
  }
  // A transaction freed while open is rolled back.
  {
    auto tr = Conn->CreateDBTransaction();
    tr->StartTransaction();
    auto ins = Query(*Conn, "INSERT INTO T (ID, V) VALUES (3, 'x')", true);
    ins->SetTransaction(tr.get());
    ins->Execute();
  }
  EXPECT_EQ(Scalar(*other, "SELECT COUNT(*) FROM T WHERE ID = 3"), "0");
}

TEST_F(FirebirdFixture, LockConflictsReportTheDeadlock) {
  Exec("CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, V INTEGER)");
  Exec("INSERT INTO T VALUES (1, 0)");
  Exec("INSERT INTO T VALUES (2, 0)");
  enum TWaiter { wNoWait, wTimeOut, wHolderCommits, wOwnStatement };
  struct Case {
    std::string Name;
    TWaiter Waiter;
  };
  const std::vector<Case> cases = {
      {"no wait", wNoWait},
      {"lock time-out", wTimeOut},
      {"holder commits while the other waits", wHolderCommits},
      // A statement without a transaction of its own waits the connector's LockTimeout.
      {"statement in its own transaction", wOwnStatement},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto second = NewConnection();
    auto holderTr = Conn->CreateDBTransaction();
    static_cast<TIBOTransaction*>(holderTr.get())->Isolation = tiCommitted;
    holderTr->StartTransaction();
    auto hold = Query(*Conn, "UPDATE T SET V = V + 1 WHERE ID = 1", true);
    hold->SetTransaction(holderTr.get());
    hold->Execute();

    auto waiterTr = second->CreateDBTransaction();
    auto* w = static_cast<TIBOTransaction*>(waiterTr.get());
    w->Isolation = tiCommitted;
    w->LockWait = c.Waiter != wNoWait;
    w->LockTimeout = 2;
    auto up = Query(*second, "UPDATE T SET V = V + 10 WHERE ID = 1", true);
    if (c.Waiter != wOwnStatement) {
      waiterTr->StartTransaction();
      up->SetTransaction(waiterTr.get());
    }
    // The holder lets go after 300 ms (wHolderCommits), or after 30 s at the latest: a
    // wait without a time-out would then succeed and fail the test instead of hanging it.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread holderThread([&] {
      std::unique_lock<std::mutex> lock(m);
      const auto delay = c.Waiter == wHolderCommits ? std::chrono::milliseconds(300) : std::chrono::milliseconds(30000);
      if (!cv.wait_for(lock, delay, [&] { return done; })) {
        if (c.Waiter == wHolderCommits)
          holderTr->Commit();
        else
          holderTr->RollBack();
      }
    });
    std::string mapped;
    try {
      up->Execute();
    } catch (const std::exception& e) {
      mapped = MapDatabaseError(e);
      const auto* fb = dynamic_cast<const EFirebirdError*>(&e);
      EXPECT_NE(fb, nullptr);
      if (fb) {
        EXPECT_TRUE(fb->IsLockConflict());
        EXPECT_EQ(fb->ErrorCode, cFirebirdDeadlockCode);
        EXPECT_EQ(fb->Message().rfind("ISC ERROR CODE:335544336", 0), 0u);
      }
    }
    {
      std::lock_guard<std::mutex> lock(m);
      done = true;
    }
    cv.notify_all();
    holderThread.join();
    EXPECT_EQ(mapped, cDeadlockMessage);
    waiterTr->RollBack();
    holderTr->RollBack();
  }
  // A real deadlock: each transaction holds the row the other wants.
  auto second = NewConnection();
  auto tr1 = Conn->CreateDBTransaction();
  auto tr2 = second->CreateDBTransaction();
  for (TAnyDBTransaction* t : {tr1.get(), tr2.get()}) {
    auto* ib = static_cast<TIBOTransaction*>(t);
    ib->Isolation = tiCommitted;
    ib->LockWait = true;
    ib->LockTimeout = 2;
    t->StartTransaction();
  }
  auto a1 = Query(*Conn, "UPDATE T SET V = 1 WHERE ID = 1", true);
  a1->SetTransaction(tr1.get());
  a1->Execute();
  auto b2 = Query(*second, "UPDATE T SET V = 2 WHERE ID = 2", true);
  b2->SetTransaction(tr2.get());
  b2->Execute();
  std::string firstError;
  std::thread t1([&] {
    auto a2 = Query(*Conn, "UPDATE T SET V = 1 WHERE ID = 2", true);
    a2->SetTransaction(tr1.get());
    try {
      a2->Execute();
    } catch (const std::exception& e) {
      firstError = MapDatabaseError(e);
    }
  });
  std::string secondError;
  auto b1 = Query(*second, "UPDATE T SET V = 2 WHERE ID = 1", true);
  b1->SetTransaction(tr2.get());
  try {
    b1->Execute();
  } catch (const std::exception& e) {
    secondError = MapDatabaseError(e);
  }
  t1.join();
  EXPECT_TRUE(firstError == cDeadlockMessage || secondError == cDeadlockMessage)
      << firstError << " / " << secondError;
  tr1->RollBack();
  tr2->RollBack();
}

TEST_F(FirebirdFixture, EscapeStringRoundTrips) {
  Exec("CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, V VARCHAR(200))");
  const std::vector<std::string> values = {"O'Brien", "''", "a'); DELETE FROM T; --", "back\\slash", "ünï'cödé", "",
                                           "?:x", "'"};
  int id = 0;
  for (const std::string& v : values) {
    ++id;
    // The one place a literal is unavoidable: text built into a script.
    Exec("INSERT INTO T (ID, V) VALUES (" + std::to_string(id) + ", '" + Conn->EscapeString(v) + "')");
    auto rs = Query(*Conn, "SELECT V FROM T WHERE ID = :ID");
    rs->Prepare();
    rs->ParamByName("ID").SetAsInteger(id);
    rs->Open();
    EXPECT_EQ(rs->Fields(0)->AsString(), v);
  }
  EXPECT_EQ(Scalar(*Conn, "SELECT COUNT(*) FROM T"), std::to_string(values.size()));
}

TEST_F(FirebirdFixture, TimeZoneOffsetShiftsTimestampText) {
  Exec("CREATE TABLE T (TS TIMESTAMP, DT DATE)");
  Exec("INSERT INTO T VALUES ('2020-01-02 10:30:00', '2020-01-02')");
  auto rs = Query(*Conn, "SELECT TS, DT FROM T");
  rs->Open();
  TAnyDBField& ts = rs->FieldByName("TS");
  TAnyDBField& dt = rs->FieldByName("DT");
  const std::string plain = ts.AsString();
  ts.SetTimeZoneOffset(60);
  dt.SetTimeZoneOffset(60);
  EXPECT_EQ(ts.TimeZoneOffset(), 60);
  EXPECT_EQ(plain, DateTimeToStr(EncodeDateTime(2020, 1, 2, 10, 30, 0, 0)));
  EXPECT_EQ(ts.AsString(), DateTimeToStr(EncodeDateTime(2020, 1, 2, 9, 30, 0, 0)));
  EXPECT_DOUBLE_EQ(ts.AsDateTime(), EncodeDateTime(2020, 1, 2, 10, 30, 0, 0));  // values are not shifted
  EXPECT_EQ(dt.AsString(), "02/01/2020");  // dates are rendered without it
}

TEST_F(FirebirdFixture, BlobURLOfARowWithIdentifier) {
  Exec("CREATE TABLE DOCS (\"PVX$GUID\" CHAR(36) NOT NULL PRIMARY KEY, CONTENT BLOB SUB_TYPE BINARY, N INTEGER)");
  struct Case {
    std::string Description, Extension, FileName, Label;
  };
  const std::vector<Case> cases = {{"report.old", "pdf", "report.pdf", "report"},
                                   {"report.pdf", "pdf", "report.pdf", "report.pdf"},
                                   {"report", "pdf", "report.pdf", "report"}};
  TDBColumnInfo column;
  column.TableSysName = "DOCS";
  column.SysName = "CONTENT";
  int n = 0;
  for (const Case& c : cases) {
    ++n;
    TMemoryStream raw;
    TDBFileBlob blob(&raw, column);
    TStringStream content("data");
    blob.LoadFromFile(c.Description, &content);
    blob.Description = c.Description;
    blob.Extension = c.Extension;
    ASSERT_TRUE(blob.SaveToDBField(nullptr));
    auto ins = Query(*Conn, "INSERT INTO DOCS VALUES (:G, :C, :N)", true);
    ins->Prepare();
    const std::string guid = "0000000" + std::to_string(n) + "-0000-0000-0000-000000000000";
    ins->ParamByName("G").SetAsString(guid);
    ins->ParamByName("C").LoadFromStream(raw);
    ins->ParamByName("N").SetAsInteger(n);
    ins->Execute();
    auto rs = Query(*Conn, "SELECT \"PVX$GUID\", CONTENT, N FROM DOCS WHERE N = :N");
    rs->Prepare();
    rs->ParamByName("N").SetAsInteger(n);
    rs->Open();
    auto* f = static_cast<TIBODBField*>(&rs->FieldByName("CONTENT"));
    EXPECT_TRUE(rs->FieldByName("PVX$GUID").IsPVXGUID());
    EXPECT_EQ(f->IdentifierBlobURL(column, false, false),
              c.FileName + "?cls=Blob&ds=DOCS&cn=CONTENT&kn=PVX%24GUID&kv=" + guid);
    EXPECT_EQ(f->IdentifierBlobURL(column, false, true),
              c.FileName + "?cls=Blob&amp;ds=DOCS&amp;cn=CONTENT&amp;kn=PVX%24GUID&amp;kv=" + guid);
    EXPECT_EQ(f->IdentifierBlobURL(column, true, false),
              c.Label + "#" + c.FileName + "?cls=Blob&ds=DOCS&cn=CONTENT&kn=PVX%24GUID&kv=" + guid);
    EXPECT_EQ(rs->FieldByName("N").AsURL(nullptr, false, false), "");  // not a blob
  }
}

TEST_F(FirebirdFixture, MonitorSendsStatementsToTheDebugWindow) {
  static std::vector<std::string> lines;
  lines.clear();
  TDebugOutSink previous = SetDebugOutSink([](const std::string& s) { lines.push_back(s); });
  TStringList opts;
  opts.Add("Statement=True");
  opts.Add("Prepare=True");
  SQLDBMonitor().Configure(true, opts);
  auto rs = Query(*Conn, "SELECT 42 FROM RDB$DATABASE");
  rs->Open();
  SQLDBMonitor().Configure(false, TStringList());
  SetDebugOutSink(previous);
  auto it = std::find(lines.begin(), lines.end(), "SQL~$!@$^Prepare: SELECT 42 FROM RDB$DATABASE");
  EXPECT_NE(it, lines.end());
  // Nothing is sent while the monitor is off.
  lines.clear();
  previous = SetDebugOutSink([](const std::string& s) { lines.push_back(s); });
  auto rs2 = Query(*Conn, "SELECT 43 FROM RDB$DATABASE");
  rs2->Open();
  SetDebugOutSink(previous);
  EXPECT_TRUE(lines.empty());
}

// Record sets of a text that ran before on the attachment take its statement prepared;
// each still binds its own values and reads its own rows. Failed statements, DDL, and
// attachments that are closed or handed back never keep statements.
TEST_F(FirebirdFixture, StatementsArePreparedOncePerAttachment) {
  static std::vector<std::string> lines;
  lines.clear();
  const TDebugOutSink previous = SetDebugOutSink([](const std::string& s) { lines.push_back(s); });
  TStringList opts;
  opts.Add("Statement=True");
  opts.Add("Prepare=True");
  SQLDBMonitor().Configure(true, opts);
  const auto prepares = [](const std::string& sql) {
    return std::count(lines.begin(), lines.end(), std::string(cSQLMonitorPrefix) + "Prepare: " + sql);
  };
  Exec("CREATE TABLE K (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(10))");
  const std::string insert = "INSERT INTO K (ID, NAME) VALUES (:ID, :NAME)";
  const std::string select = "SELECT NAME FROM K WHERE ID >= :LOW ORDER BY ID";
  for (int id = 1; id <= 5; ++id) {
    auto ins = Query(*Conn, insert, true);
    ins->Prepare();
    ins->ParamByName("ID").SetAsInteger(id);
    ins->ParamByName("NAME").SetAsString("n" + std::to_string(id));
    ins->Execute();
    EXPECT_EQ(ins->RecordCount(), 1);
  }
  EXPECT_EQ(prepares(insert), 1);
  // Each record set reads the rows of its own values, from the first; one left in the
  // middle of its rows hands on a statement whose cursor is closed.
  for (int low : {4, 1, 3}) {
    auto sel = Query(*Conn, select);
    sel->Prepare();
    sel->ParamByName("LOW").SetAsInteger(low);
    sel->Open();
    ASSERT_FALSE(sel->Eof()) << low;
    EXPECT_EQ(sel->Fields(0)->AsString(), "n" + std::to_string(low));
  }
  {
    // Two at once: the second prepares a statement of its own.
    auto a = Query(*Conn, select);
    auto b = Query(*Conn, select);
    a->Prepare();
    b->Prepare();
    a->ParamByName("LOW").SetAsInteger(2);
    b->ParamByName("LOW").SetAsInteger(5);
    a->Open();
    b->Open();
    EXPECT_EQ(a->Fields(0)->AsString(), "n2");
    EXPECT_EQ(b->Fields(0)->AsString(), "n5");
    a->Next();
    EXPECT_EQ(a->Fields(0)->AsString(), "n3");
    // Opened without Prepare: the fields are made when it runs.
    auto c = Query(*Conn, "SELECT COUNT(*) FROM K");
    c->Open();
    EXPECT_EQ(c->Fields(0)->AsInteger(), 5);
  }
  EXPECT_EQ(prepares(select), 2);
  // A failed execution (a duplicate key) is not kept: the next one prepares anew.
  {
    auto ins = Query(*Conn, insert, true);
    ins->Prepare();
    ins->ParamByName("ID").SetAsInteger(1);
    ins->ParamByName("NAME").SetAsString("dup");
    EXPECT_THROW(ins->Execute(), std::exception);
  }
  {
    auto ins = Query(*Conn, insert, true);
    ins->Prepare();
    ins->ParamByName("ID").SetAsInteger(6);
    ins->ParamByName("NAME").SetAsString("n6");
    ins->Execute();
  }
  EXPECT_EQ(prepares(insert), 2);
  EXPECT_EQ(Scalar(*Conn, "SELECT COUNT(*) FROM K"), "6");
  // DDL on the attachment drops what it keeps: a statement of the table prepared before a
  // column was added is prepared again and sees the column.
  const std::string star = "SELECT * FROM K WHERE ID = 1";
  EXPECT_EQ(Query(*Conn, star)->FieldCount(), 0);  // nothing made before it runs
  {
    auto rs = Query(*Conn, star);
    rs->Open();
    EXPECT_EQ(rs->FieldCount(), 2);
  }
  ASSERT_NO_THROW(Exec("ALTER TABLE K ADD EXTRA INTEGER"));
  {
    auto rs = Query(*Conn, star);
    rs->Open();
    EXPECT_EQ(rs->FieldCount(), 3);
  }
  EXPECT_EQ(prepares(star), 2);
  // A closed attachment keeps nothing: the text is prepared again after a reconnect.
  const std::string count = "SELECT COUNT(*) FROM K";
  lines.clear();
  Scalar(*Conn, count);
  Conn->SetConnected(false);
  Conn->SetConnected(true);
  Scalar(*Conn, count);
  EXPECT_EQ(prepares(count), 2);
  // Nor is a statement kept that was prepared under an attachment closed since.
  {
    auto old = Query(*Conn, count);
    old->Open();
    Conn->SetConnected(false);
    Conn->SetConnected(true);
  }
  EXPECT_EQ(Scalar(*Conn, count), "6");
  EXPECT_EQ(prepares(count), 3);  // the statement of `old` came kept, and went with it
  SQLDBMonitor().Configure(false, TStringList());
  SetDebugOutSink(previous);
}

TEST_F(FirebirdFixture, ErrorsCarryTheEngineCode) {
  try {
    Scalar(*Conn, "SELECT * FROM NO_SUCH_TABLE");
    ADD_FAILURE() << "no exception";
  } catch (const EFirebirdError& e) {
    EXPECT_EQ(e.Message().rfind("ISC ERROR CODE:", 0), 0u);
    EXPECT_NE(e.Message().find("NO_SUCH_TABLE"), std::string::npos);
    EXPECT_FALSE(e.IsLockConflict());
    EXPECT_EQ(e.SQLCode, -204);
    EXPECT_NE(MapDatabaseError(e), cDeadlockMessage);
  }
}

// A statement whose commit the engine refuses (here a commit trigger does) fails with the
// engine's error and leaves no transaction open on the attachment: its work is rolled back
// and holds no locks. Both ways of running a statement on its own are checked.
TEST_F(FirebirdFixture, AStatementWhoseCommitFailsLeavesNoTransactionOpen) {
  Exec("CREATE EXCEPTION E_REFUSED 'commit refused'");
  Exec("CREATE TABLE T (ID INTEGER)");
  Exec("CREATE TRIGGER REFUSE_COMMIT ON TRANSACTION COMMIT AS BEGIN "
       "IF (RDB$GET_CONTEXT('USER_TRANSACTION', 'REFUSE') = '1') THEN EXCEPTION E_REFUSED; END");
  const std::string refused =
      "EXECUTE BLOCK AS DECLARE R INTEGER; BEGIN "
      "R = RDB$SET_CONTEXT('USER_TRANSACTION', 'REFUSE', '1'); INSERT INTO T VALUES (1); END";
  const std::string attachment = Scalar(*Conn, "SELECT CURRENT_CONNECTION FROM RDB$DATABASE");
  // Counted from a fresh connection each time: the monitoring tables show a snapshot that
  // lasts as long as the transaction reading them.
  const auto openTransactions = [&] {
    auto observer = NewConnection();
    return Scalar(*observer, "SELECT COUNT(*) FROM MON$TRANSACTIONS WHERE MON$ATTACHMENT_ID = " + attachment);
  };
  const std::string before = openTransactions();
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"execute immediate", [&] { Exec(refused); }},
      {"statement for update", [&] { Query(*Conn, refused, true)->Execute(); }},
  };
  for (const auto& [name, run] : cases) {
    SCOPED_TRACE(name);
    try {
      run();
      ADD_FAILURE() << "no exception";
    } catch (const EFirebirdError& e) {
      EXPECT_NE(e.Message().find("commit refused"), std::string::npos) << e.Message();
    }
    EXPECT_EQ(openTransactions(), before);
    auto other = NewConnection();
    EXPECT_EQ(Scalar(*other, "SELECT COUNT(*) FROM T"), "0");
  }
}

TEST_F(FirebirdFixture, AttachmentsReturnToThePoolOutsideTheMasterProcess) {
  const auto attachmentId = [&](TDatabaseServiceConnection& c) {
    return Scalar(c, "SELECT CURRENT_CONNECTION FROM RDB$DATABASE");
  };
  struct Case {
    TRunMode Mode;
    bool Reused;
  };
  for (const Case c : {Case{rmWorker, true}, Case{rmService, true}, Case{rmPlugIn, true}, Case{rmDebug, true},
                       Case{rmMaster, false}}) {
    TDatabaseCatalogHost host;
    host.RunMode = [mode = c.Mode] { return mode; };
    DatabaseCatalogHost = host;
    auto first = NewConnection();
    const std::string id = attachmentId(*first);
    first.reset();  // Connected := false on the way out
    auto second = NewConnection();
    EXPECT_EQ(attachmentId(*second) == id, c.Reused) << c.Mode;
    // Another user name never gets that attachment (which is back in the pool again).
    second.reset();
    DatabaseCatalogHost = {};  // from here on, disconnecting closes
    TIBOServiceConnector otherUser;
    otherUser.DBLocation = Folder;
    otherUser.DBName = "test.fdb";
    otherUser.DBUserID = "OTHER";
    otherUser.DBCharSet = "UTF8";
    auto other = otherUser.CreateConnection();
    other->SetConnected(true);
    EXPECT_NE(attachmentId(*other), id);
    other.reset();
  }
  // The last cases closed what the pool held: lend it out and close it for good.
  auto last = NewConnection();
  last.reset();
}

// The application's shut-down detaches what the pool holds, whichever connection made it,
// through the engines' own way of letting their idle attachments go; the next connection
// attaches anew and is pooled again.
TEST_F(FirebirdFixture, TheShutDownDetachesThePooledAttachments) {
  TDatabaseCatalogHost host;
  host.RunMode = [] { return rmPlugIn; };
  DatabaseCatalogHost = host;
  auto first = NewConnection();
  const std::string id = Scalar(*first, "SELECT CURRENT_CONNECTION FROM RDB$DATABASE");
  first.reset();
  ASSERT_GE(PooledAttachmentCount(), 1u);
  LetEveryEnginesIdleAttachmentsGo();
  EXPECT_EQ(PooledAttachmentCount(), 0u);
  auto second = NewConnection();
  EXPECT_NE(Scalar(*second, "SELECT CURRENT_CONNECTION FROM RDB$DATABASE"), id);
  second.reset();
  EXPECT_GE(PooledAttachmentCount(), 1u);
  DetachPooledAttachments();
  DatabaseCatalogHost = {};
}

// Runs `child` in a process made by fork(); it answers one line. Waits at most a minute.
struct TForkResult {
  bool Ended = false;
  int Status = -1;
  std::string Line;
};

TForkResult InForkedChild(const std::function<std::string()>& child) {
  TForkResult r;
  int report[2];
  if (pipe(report) != 0) return r;
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return r;
  if (pid == 0) {
    close(report[0]);
    std::string line;
    try {
      line = child();
    } catch (const std::exception& e) {
      line = std::string("error ") + e.what();
    }
    line += "\n";
    const ssize_t written = write(report[1], line.data(), line.size());
    _exit(written == static_cast<ssize_t>(line.size()) ? 0 : 1);
  }
  close(report[1]);
  fcntl(report[0], F_SETFL, O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  for (;;) {
    pollfd p{report[0], POLLIN, 0};
    poll(&p, 1, 100);
    char buf[256];
    ssize_t n;
    while ((n = read(report[0], buf, sizeof buf)) > 0) r.Line.append(buf, static_cast<size_t>(n));
    if (waitpid(pid, &status, WNOHANG) == pid) {
      while ((n = read(report[0], buf, sizeof buf)) > 0) r.Line.append(buf, static_cast<size_t>(n));
      r.Ended = true;
      r.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
  }
  close(report[0]);
  if (!r.Line.empty() && r.Line.back() == '\n') r.Line.pop_back();
  return r;
}

// A child made by fork() never gets its parent's attachments, neither those idle in the
// pool nor those of live connections; it lets them go without a call to the engine, and the
// parent's keep working. The in-process engine itself, once started, belongs to its process:
// the child is refused local databases (an attachment of its own would be filed under the
// parent and bring the parent's engine down).
TEST_F(FirebirdFixture, AForkedChildNeverUsesItsParentsAttachments) {
  TDatabaseCatalogHost host;
  host.RunMode = [] { return rmPlugIn; };
  DatabaseCatalogHost = host;
  const auto attachmentId = [&](TDatabaseServiceConnection& c) {
    return Scalar(c, "SELECT CURRENT_CONNECTION FROM RDB$DATABASE");
  };
  Exec("CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, V VARCHAR(40))");
  Exec("INSERT INTO T VALUES (1, 'parent')");
  const std::string liveId = attachmentId(*Conn);
  auto pooled = NewConnection();
  const std::string pooledId = attachmentId(*pooled);
  ASSERT_EQ(Scalar(*pooled, "SELECT V FROM T WHERE ID = 1"), "parent");
  pooled.reset();
  ASSERT_GE(PooledAttachmentCount(), 1u);

  const TForkResult child = InForkedChild([&] {
    std::string line = std::to_string(PooledAttachmentCount());
    line += Conn->Connected() ? " connected" : " unconnected";  // inherited, not its own
    Conn->SetConnected(false);
    line += Conn->Connected() ? " kept" : " released";
    try {
      auto own = NewConnection();
      line += " attached:" + attachmentId(*own);
    } catch (const std::exception& e) {
      line += std::string(e.what()).find("forked from process") != std::string::npos ? " refused" : " failed";
    }
    return line;
  });
  ASSERT_TRUE(child.Ended) << child.Line;
  EXPECT_EQ(child.Status, 0) << child.Line;
  EXPECT_EQ(child.Line, "0 unconnected released refused");

  // The parent's attachments are still there and still work.
  EXPECT_TRUE(Conn->Connected());
  EXPECT_EQ(attachmentId(*Conn), liveId);
  Exec("INSERT INTO T VALUES (2, 'after the fork')");
  auto back = NewConnection();
  EXPECT_EQ(attachmentId(*back), pooledId);
  EXPECT_EQ(Scalar(*back, "SELECT V FROM T WHERE ID = 2"), "after the fork");
  EXPECT_EQ(Scalar(*back, "SELECT V FROM T WHERE ID = 1"), "parent");
  back.reset();
  DatabaseCatalogHost = {};
  // Lend the pooled attachment out once more and close it for good.
  auto last = NewConnection();
  last.reset();
}

TEST_F(FirebirdFixture, CatalogCheckOfTheDefaultDatabase) {
  TDBConnectorSettings settings;
  settings.DBDriverID = "IBO-Firebird";
  settings.DBLocation = Folder;
  settings.DBName = "test.fdb";
  settings.DBUserID = "SYSDBA";
  EXPECT_TRUE(CheckDefaultDBConnection(settings));
  settings.DBName = "missing.fdb";
  EXPECT_THROW(CheckDefaultDBConnection(settings), EFirebirdError);
}

// The catalog's default connector and check, once the layer has given it its hooks; the
// hooks of other subsystems stay.
TEST_F(FirebirdFixture, CatalogHooksOfTheDatabaseLayer) {
  bool languagesLoaded = false;
  TCatalogServices others;
  others.LoadLanguages = [&](TCatalog&) { languagesLoaded = true; };
  CatalogServices = others;
  InstallDatabaseCatalogServices();

  TDBConnectorSettings settings;
  settings.DBLocation = Folder;
  settings.DBName = "test.fdb";
  settings.DBUserID = "SYSDBA";
  settings.DBCharSet = "UTF8";
  TCatalogConnector entry = CreateDefaultDBConnector(settings);
  TDatabaseServiceConnector* database = AsDatabaseConnector(entry.Database);
  ASSERT_NE(database, nullptr);
  EXPECT_EQ(entry.Database, entry.Connector.get());
  EXPECT_NE(dynamic_cast<TIBOServiceConnector*>(database), nullptr);
  EXPECT_EQ(database->GetDBAddress(), Folder + "/test.fdb");
  EXPECT_EQ(database->DBCharSet, "UTF8");
  std::unique_ptr<TDatabaseServiceConnection> connection = database->CreateConnection();
  connection->SetConnected(true);
  EXPECT_TRUE(connection->Connected());
  connection.reset();

  const TCatalogServices& services = CatalogServices;
  ASSERT_TRUE(services.LoadLanguages);
  TCatalog catalog;
  services.LoadLanguages(catalog);
  EXPECT_TRUE(languagesLoaded);
  ASSERT_TRUE(services.CheckDefaultConnection);
  EXPECT_TRUE(services.CheckDefaultConnection(settings));
  settings.DBName = "missing.fdb";
  EXPECT_THROW(services.CheckDefaultConnection(settings), EFirebirdError);
  ASSERT_TRUE(services.CreateDefaultDBConnector);
  EXPECT_EQ(AsDatabaseConnector(services.CreateDefaultDBConnector(settings).Database)->DBName, "missing.fdb");
  CatalogServices = {};
}

TEST_F(FirebirdFixture, RootCannotChangeOnceTheClientRuns) {
  EXPECT_TRUE(UseFirebirdRoot(QUARN_FIREBIRD_ROOT));
  EXPECT_FALSE(UseFirebirdRoot("/somewhere/else"));
  EXPECT_STREQ(std::getenv("FIREBIRD"), QUARN_FIREBIRD_ROOT);
}

// ---------------------------------------------------------------------------------------
// Faults: attachments the engine lost or left unsure, and a wedged engine.

TEST(FirebirdErrors, TheCodesThatLoseOrBreakAnAttachment) {
  struct Case {
    int64_t Code;
    bool Lost, Breaks;
  };
  const Case cases[] = {
      {isc_network_error, true, true},     {isc_net_read_err, true, true},   {isc_net_write_err, true, true},
      {isc_lost_db_connection, true, true}, {isc_att_shutdown, true, true},   {isc_shutdown, true, true},
      {isc_conn_lost, true, true},          {isc_bad_db_handle, true, true},  {isc_io_error, false, true},
      {isc_io_write_err, false, true},      {isc_io_read_err, false, true},   {isc_trans_invalid, false, true},
      {isc_savepoint_backout_err, false, true}, {isc_deadlock, false, false}, {isc_lock_timeout, false, false},
      {isc_unique_key_violation, false, false}, {isc_no_dup, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsFirebirdConnectionLostCode(c.Code), c.Lost) << c.Code;
    EXPECT_EQ(IsFirebirdBreakingCode(c.Code), c.Breaks) << c.Code;
  }
}

// The engine's status of a failed call, raised as the driver raises it.
EFirebirdError Raised(std::initializer_list<ISC_STATUS> AStatus) {
  std::vector<ISC_STATUS> status(AStatus);
  status.push_back(isc_arg_end);
  try {
    RaiseStatus(status.data());
  } catch (const EFirebirdError& e) {
    return e;
  }
  ADD_FAILURE() << "nothing raised";
  return EFirebirdError("", 0, 0, {});
}

// A page the engine took but could not write to a full volume reads back empty, and an undo
// that meets it fails as a corrupt file: for a while after a full volume that is the
// volume's fault, told as such; otherwise the engine's own error.
TEST(FirebirdErrors, AnUndoThatMeetsAnUnwrittenPageAfterAFullVolumeIsTheVolumesFault) {
  const std::initializer_list<ISC_STATUS> backout = {isc_arg_gds, isc_savepoint_backout_err, isc_arg_gds,
                                                     isc_db_corrupt, isc_arg_gds, isc_badpagtyp};
  const std::initializer_list<ISC_STATUS> corrupt = {isc_arg_gds, isc_db_corrupt, isc_arg_gds, isc_badpagtyp};
  ASSERT_FALSE(Raised(corrupt).VolumeFull) << "no full volume was met yet in this process";
  // Without a full volume, a page of the wrong type is the store's damage.
  EXPECT_EQ(DatabaseFailureTextForClient(Raised(corrupt)), StoreDamagedText(isc_db_corrupt));

  const EFirebirdError full = Raised({isc_arg_gds, isc_io_error, isc_arg_gds, isc_io_write_err, isc_arg_unix, ENOSPC});
  EXPECT_TRUE(full.VolumeFull);
  for (const auto& status : {backout, corrupt}) {
    const EFirebirdError after = Raised(status);
    EXPECT_TRUE(after.VolumeFull) << after.Message();
    EXPECT_EQ(DatabaseFailureTextForClient(after), cDataVolumeFullMessage) << after.Message();
  }
  // Other errors keep their own text.
  EXPECT_FALSE(Raised({isc_arg_gds, isc_unique_key_violation}).VolumeFull);
}

// A database on a small volume of its own (a tmpfs, which needs root), unmounted at the end.
class TDatabaseOnSmallVolume {
 public:
  TDatabaseOnSmallVolume(const std::string& AFolder, const std::string& ASize) : Folder(AFolder) {
    std::filesystem::create_directories(Folder);
    Mounted = ::mount("tmpfs", Folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + ASize).c_str()) == 0;
    if (!Mounted) MountError = std::strerror(errno);
  }
  ~TDatabaseOnSmallVolume() {
    if (Mounted && ::umount2(Folder.c_str(), 0) != 0) ::umount2(Folder.c_str(), MNT_DETACH);
  }
  TDatabaseOnSmallVolume(const TDatabaseOnSmallVolume&) = delete;
  TDatabaseOnSmallVolume& operator=(const TDatabaseOnSmallVolume&) = delete;

  // Fills the volume with a file of its own until a write fails.
  void Fill() const {
    const int fd = ::open((Folder + "/filler.bin").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string block(1 << 16, 'x');
    for (int i = 0; i < 100000 && ::write(fd, block.data(), block.size()) > 0; ++i) {
    }
    ::close(fd);
  }
  void Free() const { std::filesystem::remove(Folder + "/filler.bin"); }

  std::string Folder, MountError;
  bool Mounted = false;
};

// A full volume under the engine's file, whose free space comes and goes, while four
// attachments add and another reads what was added: each add is either answered as stored
// (and stays readable by every attachment) or refused with the volume's sentence; nothing
// the engine took for written is lost, and once space is freed adds succeed again.
TEST_F(FirebirdFixture, AFullVolumeLosesNoRowThatWasAnsweredAsAdded) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a volume of its own needs root";
  TDatabaseOnSmallVolume volume(Folder + "/volume", "32m");
  ASSERT_TRUE(volume.Mounted) << volume.MountError;
  CreateFirebirdDatabase(volume.Folder + "/full.fdb", "SYSDBA", "", 16384, "UTF8");
  Connector.DBLocation = volume.Folder;
  Connector.DBName = "full.fdb";
  std::unique_ptr<TIBOServiceConnection> reader = NewConnection();
  reader->ExecuteImmediate("CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, K VARCHAR(200) CHARACTER SET ASCII, "
                           "PAD VARCHAR(3000))");
  reader->ExecuteImmediate("CREATE INDEX IX_T_K ON T (K)");
  volume.Fill();

  std::atomic<bool> stop{false};
  // Every few tens of milliseconds a little space is freed, then taken again.
  std::thread flipper([&] {
    for (int flip = 0; !stop; ++flip) {
      if (flip % 2 == 0) {
        std::error_code ec;
        const std::string filler = volume.Folder + "/filler.bin";
        const uintmax_t size = std::filesystem::file_size(filler, ec);
        if (!ec) std::filesystem::resize_file(filler, size > (1u << 20) ? size - (1u << 20) : 0, ec);
      } else {
        volume.Fill();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  });
  std::mutex lock;
  std::vector<int> added;
  std::vector<std::string> otherFailures;
  int refused = 0;
  // The writers add a fixed number of rows between them, however long that takes (far more than
  // the space that comes and goes holds).
  std::atomic<int> writing{4};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      std::unique_ptr<TIBOServiceConnection> writer = NewConnection();
      // Letters that do not repeat, so that the engine's compression keeps each row's size.
      uint32_t seed = 2654435761u * static_cast<uint32_t>(w + 1);
      for (int id = w; id < 4 * 3000; id += 4) {
        std::string pad(500 + id % 1000, 'a');
        for (char& c : pad) c = static_cast<char>('a' + (seed = seed * 1103515245u + 12345u) % 26);
        try {
          writer->ExecuteImmediate("INSERT INTO T (ID, K, PAD) VALUES (" + std::to_string(id) + ", '" +
                                   pad.substr(0, 150) + std::to_string(id) + "', '" + pad + "')");
          std::lock_guard<std::mutex> guard(lock);
          added.push_back(id);
        } catch (const std::exception& e) {
          std::lock_guard<std::mutex> guard(lock);
          ++refused;
          if (DatabaseFailureTextForClient(e) != cDataVolumeFullMessage && otherFailures.size() < 5)
            otherFailures.push_back(ExceptionMessage(e));
        }
      }
      --writing;
    });
  // The other attachment reads the rows while they are added, which makes the writers hand it
  // their pages.
  while (writing > 0) {
    try {
      Scalar(*reader, "SELECT COUNT(*) FROM T WHERE K > ''");
    } catch (const std::exception& e) {
      std::lock_guard<std::mutex> guard(lock);
      if (otherFailures.size() < 5) otherFailures.push_back("the read failed: " + ExceptionMessage(e));
    }
  }
  for (std::thread& t : writers) t.join();
  stop = true;
  flipper.join();
  EXPECT_GT(refused, 0) << "the volume never filled (" << added.size() << " rows added)";
  EXPECT_TRUE(otherFailures.empty()) << otherFailures.size() << " other failures; first: " << otherFailures.front();

  volume.Free();
  std::string failure = "never tried";
  for (int attempt = 0; attempt < 20 && !failure.empty(); ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    try {
      reader->ExecuteImmediate("INSERT INTO T (ID, K, PAD) VALUES (-1, 'after', 'after')");
      failure.clear();
    } catch (const std::exception& e) {
      failure = ExceptionMessage(e);
    }
  }
  EXPECT_EQ(failure, "");
  // Every row answered as added is there, read by index and in full.
  EXPECT_EQ(Scalar(*reader, "SELECT COUNT(*) FROM T WHERE K > ''"), std::to_string(added.size() + 1));
  EXPECT_EQ(Scalar(*reader, "SELECT COUNT(*) FROM T"), std::to_string(added.size() + 1));
  reader.reset();
}

// ---------------------------------------------------------------------------------------
// A store on a copy-on-write volume that is not written in place.

using test_support::HasInPlaceMark;

ino_t InodeOf(const std::string& APath) {
  struct stat st {};
  return ::stat(APath.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The names in AFolder other than AKeep.
std::vector<std::string> OtherNamesIn(const std::string& AFolder, const std::vector<std::string>& AKeep) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(AFolder)) {
    const std::string name = e.path().filename().string();
    if (std::find(AKeep.begin(), AKeep.end(), name) == AKeep.end()) names.push_back(name);
  }
  return names;
}

// A store as an earlier version left it on a copy-on-write volume: made by the engine in a
// folder without the in-place mark, ARows rows of ABlobBytes each added by the system's
// Firebird tool (whose process has ended), so that no attachment of this process has it.
bool MakeStoreNotWrittenInPlace(const std::string& AFile, int ARows, int ABlobBytes, std::string& AOutput) {
  CreateFirebirdDatabase(AFile, "SYSDBA", "", 16384, "UTF8");
  const std::string script = AFile + ".sql";
  test_support::WriteFile(script, "CREATE TABLE R (ID INTEGER, B BLOB SUB_TYPE 0);\nCOMMIT;\n"
                                  "SET TERM ^;\nEXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN WHILE (I < " +
                                      std::to_string(ARows) + ") DO BEGIN INSERT INTO R VALUES (:I, CAST(LPAD('', " +
                                      std::to_string(ABlobBytes) +
                                      ", 'x') AS BLOB SUB_TYPE 0)); I = I + 1; END END^\nSET TERM ;^\nCOMMIT;\n");
  const std::string output = AFile + ".out";
  const bool ran = test_support::RunSystemProgram(
      {"sh", "-c", std::string(QUARN_ISQL_PROGRAM) + " -q -b -user SYSDBA -i '" + script + "' '" + AFile + "' > '" +
                       output + "' 2>&1"});
  AOutput = test_support::ReadFile(output);
  std::filesystem::remove(script);
  std::filesystem::remove(output);
  return ran;
}

// Before the first attachment to a store that lies unmarked on a copy-on-write volume, the
// store is copied into a marked file that takes its place, with its owner, group and mode,
// reached through a link too (the link stays). While another process has it open, or its
// volume has no room for the copy, the attachment is refused with the reason and the store
// stays as it was, nothing left beside it; once that has passed, the next attachment copies it.
TEST_F(FirebirdFixture, AStoreNotWrittenInPlaceIsCopiedIntoAMarkedFileBeforeItIsAttached) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a volume of its own needs root";
  test_support::TCopyOnWriteVolume volume(Folder + "/cow.img", Folder + "/cow", 256);
  QUARN_REQUIRE_REAL_PART(volume.Mounted) << volume.Error;
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  struct TCase {
    std::string Name;
    // Done once the store is made (AFile): what keeps it from being copied, if anything.
    std::function<void(const std::string& AFile)> Before;
    std::string Refusal;  // what the refused attachment says; empty: none is refused
    std::function<void()> After;  // ends what Before began
  };
  std::unique_ptr<test_support::THeldIsql> held;
  const std::string filler = volume.Folder + "/filler.bin";
  const std::vector<TCase> cases = {
      {"nothing else has it open", [](const std::string&) {}, "", [] {}},
      {"another process has it open",
       [&](const std::string& AFile) {
         held = std::make_unique<test_support::THeldIsql>(
             std::vector<std::string>{QUARN_ISQL_PROGRAM, "-q", "-user", "SYSDBA", AFile}, std::vector<std::string>{},
             "", "SELECT COUNT(*) FROM R;\n");
         ASSERT_TRUE(held->Ready) << held->Output;
       },
       "another process has it open now", [&] { held.reset(); }},
      {"its volume has no room for the copy",
       [&](const std::string&) {
         const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
         const std::string block(1 << 20, 'x');
         for (int i = 0; i < 1024 && ::write(fd, block.data(), block.size()) > 0; ++i) {
         }
         ::close(fd);
       },
       "its volume has no room for the copy", [&] { std::filesystem::remove(filler); }},
  };
  for (const bool throughALink : {false, true})
    for (const TCase& c : cases) {
      SCOPED_TRACE(c.Name + (throughALink ? ", through a link" : ""));
      const std::string folder = volume.Folder + "/store";
      std::filesystem::remove_all(folder);
      std::filesystem::create_directories(folder);
      const std::string file = folder + "/store.fdb";
      std::string output;
      ASSERT_TRUE(MakeStoreNotWrittenInPlace(file, 40, 1000, output)) << output;
      ASSERT_EQ(::chown(file.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
      ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
      ASSERT_FALSE(HasInPlaceMark(file));
      std::string name = "store.fdb";
      if (throughALink) {
        std::filesystem::create_symlink(file, folder + "/linked.fdb");
        name = "linked.fdb";
      }
      const ino_t before = InodeOf(file);
      Connector.DBLocation = folder;
      Connector.DBName = name;
      c.Before(file);
      if (!c.Refusal.empty()) {
        try {
          NewConnection();
          ADD_FAILURE() << "attached";
        } catch (const std::exception& e) {
          EXPECT_NE(std::string(e.what()).find(c.Refusal), std::string::npos) << e.what();
          EXPECT_NE(std::string(e.what()).find("docs/running.md"), std::string::npos) << e.what();
        }
        EXPECT_EQ(InodeOf(file), before);
        EXPECT_FALSE(HasInPlaceMark(file));
        EXPECT_EQ(OtherNamesIn(folder, {"store.fdb", "linked.fdb", "filler.bin"}), std::vector<std::string>{});
        c.After();
      }
      // Nothing else has it now: copied, then attached.
      std::unique_ptr<TIBOServiceConnection> attached = NewConnection();
      EXPECT_EQ(Scalar(*attached, "SELECT COUNT(*) FROM R"), "40");
      attached.reset();
      DetachPooledAttachments();
      EXPECT_TRUE(HasInPlaceMark(file));
      EXPECT_NE(InodeOf(file), before);
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, nobody->pw_uid);
      EXPECT_EQ(st.st_gid, nobody->pw_gid);
      EXPECT_EQ(st.st_mode & 07777, 0640u);
      EXPECT_EQ(std::filesystem::is_symlink(folder + "/linked.fdb"), throughALink);
      EXPECT_EQ(OtherNamesIn(folder, {"store.fdb", "linked.fdb"}), std::vector<std::string>{});
    }
  DetachPooledAttachments();
}

// A copy killed half-way (the process that made it ended by SIGKILL once its copy had begun)
// leaves the store as it was, whole; the next attachment removes what the copy left and
// copies the store again.
TEST_F(FirebirdFixture, ACopyIntoAMarkedFileKilledHalfWayLeavesTheStoreWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a volume of its own needs root";
  test_support::TCopyOnWriteVolume volume(Folder + "/cow.img", Folder + "/cow", 512);
  QUARN_REQUIRE_REAL_PART(volume.Mounted) << volume.Error;
  const std::string folder = volume.Folder + "/store";
  std::filesystem::create_directories(folder);
  const std::string file = folder + "/store.fdb";
  // Large enough that its copy takes far longer than the kill needs to come.
  std::string output;
  ASSERT_TRUE(MakeStoreNotWrittenInPlace(file, 1500, 32000, output)) << output;
  const ino_t before = InodeOf(file);
  const std::string bytes = test_support::ReadFile(file);
  ASSERT_GT(bytes.size(), 45u << 20);

  // The copy's work file is made in the store's folder: its making is watched.
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_CREATE), 0);
  const pid_t copier = ::fork();
  if (copier == 0) {
    // No engine call here: the copy is the file unit's alone.
    try {
      EnsureWrittenInPlace(file);
    } catch (...) {
    }
    ::_exit(0);
  }
  ASSERT_GT(copier, 0);
  pollfd p{watch, POLLIN, 0};
  const bool began = ::poll(&p, 1, 60000) == 1;
  ::kill(copier, SIGSTOP);
  const std::vector<std::string> left = OtherNamesIn(folder, {"store.fdb"});
  ::kill(copier, SIGKILL);
  ::waitpid(copier, nullptr, 0);
  ::close(watch);
  ASSERT_TRUE(began) << "no copy began";
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(IsWorkFileName(left.front(), "store.fdb")) << left.front();
  // The store as it was.
  EXPECT_EQ(InodeOf(file), before);
  EXPECT_FALSE(HasInPlaceMark(file));
  EXPECT_TRUE(test_support::ReadFile(file) == bytes) << "the store changed";

  Connector.DBLocation = folder;
  Connector.DBName = "store.fdb";
  std::unique_ptr<TIBOServiceConnection> attached = NewConnection();
  EXPECT_EQ(Scalar(*attached, "SELECT COUNT(*) FROM R"), "1500");
  attached.reset();
  DetachPooledAttachments();
  EXPECT_TRUE(HasInPlaceMark(file));
  EXPECT_EQ(OtherNamesIn(folder, {"store.fdb"}), std::vector<std::string>{});
}

// The lines docs/running.md gives for copying a store by hand into a file written in place
// ("The store on a copy-on-write volume"), with the store's path in their first line: the
// copy is marked, keeps the store's owner, group and mode and rows, and is attached as it is.
TEST_F(FirebirdFixture, TheDocumentedCopyByHandMakesAStoreWrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a volume of its own needs root";
  test_support::TCopyOnWriteVolume volume(Folder + "/cow.img", Folder + "/cow", 256);
  QUARN_REQUIRE_REAL_PART(volume.Mounted) << volume.Error;
  const std::string docs = test_support::ReadFile(std::string(QUARN_SOURCE_ROOT) + "/docs/running.md");
  const size_t section = docs.find("## The store on a copy-on-write volume");
  ASSERT_NE(section, std::string::npos);
  const size_t from = docs.find("\n    store=", section);
  ASSERT_NE(from, std::string::npos);
  std::string lines;
  for (size_t at = from + 1; at < docs.size() && docs.compare(at, 4, "    ") == 0;) {
    const size_t end = docs.find('\n', at);
    lines += docs.substr(at + 4, end - at - 4) + "\n";
    at = end + 1;
  }
  const std::string folder = volume.Folder + "/store";
  std::filesystem::create_directories(folder);
  const std::string file = folder + "/store.fdb";
  std::string output;
  ASSERT_TRUE(MakeStoreNotWrittenInPlace(file, 40, 1000, output)) << output;
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ASSERT_EQ(::chown(file.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  // The store's path in place of the example's.
  ASSERT_EQ(lines.rfind("store=", 0), 0u) << lines;
  lines.replace(0, lines.find('\n'), "store='" + file + "'");
  test_support::WriteFile(Folder + "/copy.sh", lines);
  ASSERT_TRUE(test_support::RunSystemProgram({"bash", "-e", Folder + "/copy.sh"})) << lines;
  EXPECT_TRUE(HasInPlaceMark(file));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody->pw_uid);
  EXPECT_EQ(st.st_gid, nobody->pw_gid);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(OtherNamesIn(folder, {"store.fdb"}), std::vector<std::string>{});
  const ino_t copied = st.st_ino;
  Connector.DBLocation = folder;
  Connector.DBName = "store.fdb";
  std::unique_ptr<TIBOServiceConnection> attached = NewConnection();
  EXPECT_EQ(Scalar(*attached, "SELECT COUNT(*) FROM R"), "40");
  attached.reset();
  DetachPooledAttachments();
  EXPECT_EQ(InodeOf(file), copied);
}

// On a volume that copies nothing on write, nothing is copied or marked: the store is
// attached as it is.
TEST_F(FirebirdFixture, AStoreOnAnotherVolumeIsAttachedAsItIs) {
  const ino_t before = InodeOf(Folder + "/test.fdb");
  EnsureWrittenInPlace(Folder + "/test.fdb");
  std::unique_ptr<TIBOServiceConnection> again = NewConnection();
  EXPECT_EQ(Scalar(*again, "SELECT 1 FROM RDB$DATABASE"), "1");
  EXPECT_EQ(InodeOf(Folder + "/test.fdb"), before);
  EXPECT_EQ(OtherNamesIn(Folder, {"test.fdb"}), std::vector<std::string>{});
}

// An attachment that the engine ended (another attachment deletes it from the monitoring
// tables, as an administrator does) fails its next statement as a lost connection, reads as
// broken, and is detached instead of going back to the pool; the pool lends only live ones.
TEST_F(FirebirdFixture, AnAttachmentTheEngineEndedIsBrokenAndNeverPooled) {
  TDatabaseCatalogHost host;
  host.RunMode = [] { return rmPlugIn; };
  DatabaseCatalogHost = host;
  DetachPooledAttachments();
  const std::string idQuery = "SELECT CURRENT_CONNECTION FROM RDB$DATABASE";
  auto victim = NewConnection();
  const std::string id = Scalar(*victim, idQuery);
  EXPECT_FALSE(victim->IsBroken());
  Exec("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = " + id);
  try {
    Scalar(*victim, idQuery);
    ADD_FAILURE() << "no exception";
  } catch (const EFirebirdError& e) {
    EXPECT_TRUE(e.ConnectionLost) << e.Message();
    EXPECT_TRUE(e.BreaksAttachment) << e.Message();
  }
  EXPECT_TRUE(victim->IsBroken());
  const size_t pooled = PooledAttachmentCount();
  victim.reset();  // Connected := false on the way out
  EXPECT_EQ(PooledAttachmentCount(), pooled);
  auto next = NewConnection();
  EXPECT_NE(Scalar(*next, idQuery), id);
  EXPECT_FALSE(next->IsBroken());
  next.reset();
  DetachPooledAttachments();
  DatabaseCatalogHost = {};
}

// The probe that decides whether the engine is wedged: a healthy engine answers it; while
// another process holds locks it never gives up (it is stopped after a change and a new
// transaction), the probe gets no answer at all; once that process is gone, the engine
// answers again.
TEST_F(FirebirdFixture, AProbeTellsAWedgedEngineFromAWorkingOne) {
  Exec("CREATE TABLE W (ID INTEGER)");
  Exec("INSERT INTO W VALUES (1)");
  const TFirebirdProbeTarget target{Folder + "/test.fdb", "SYSDBA", "", "UTF8"};
  std::string error;
  EXPECT_EQ(ProbeFirebirdEngine(target, std::chrono::seconds(120), error), TEngineProbe::Answered) << error;
  {
    // The tool changes the row every probe reads and is stopped, idle, while it holds its page.
    test_support::THeldIsql held({QUARN_ISQL_PROGRAM, "-q", "-user", "SYSDBA", target.Database}, {}, "",
                                 "COMMENT ON DATABASE IS 'held';\n");
    ASSERT_TRUE(held.Ready) << held.Output;
    ASSERT_TRUE(held.Freeze()) << held.Output;
    EXPECT_EQ(ProbeFirebirdEngine(target, std::chrono::seconds(3), error), TEngineProbe::NoAnswer);
  }
  EXPECT_EQ(ProbeFirebirdEngine(target, std::chrono::seconds(120), error), TEngineProbe::Answered) << error;
  // An engine error is an answer too.
  EXPECT_EQ(ProbeFirebirdEngine({Folder + "/none.fdb", "SYSDBA", "", "UTF8"}, std::chrono::seconds(120), error),
            TEngineProbe::Refused);
  EXPECT_FALSE(error.empty());
}

// The watch over calls into the engine. A call that waits inside the engine for good
// (another process on the database is stopped while it holds what the call needs) is
// cancelled once it has waited past its bound using no processor time; when the cancelled
// call still does not end, the process is found wedged and asks to leave. Either way the
// caller's wait has an end. A call that works for longer than the bound is left alone.
TEST_F(FirebirdFixture, ACallThatWaitsInsideTheEngineForGoodIsCancelledOrTheProcessLeaves) {
  Exec("CREATE TABLE W (ID INTEGER)");
  Exec("INSERT INTO W VALUES (1)");
  // Bounds of a few seconds: the fixture's lock timeout (1 s) and 1 s more.
  SetEngineCallBounds(std::chrono::seconds(1), std::chrono::seconds(2));
  struct TBoundsBack {
    ~TBoundsBack() { SetEngineCallBounds(std::chrono::seconds(0), std::chrono::seconds(0)); }
  } boundsBack;

  // Work: a join of the system's tables that runs on the processor for well past the bound
  // (made larger until it does).
  {
    const TEngineCallWatchCounts before = EngineCallWatchCounts();
    std::chrono::steady_clock::duration took{};
    for (int rows = 50; rows <= 6400 && took < std::chrono::seconds(5); rows *= 4) {
      const auto started = std::chrono::steady_clock::now();
      const std::string counted =
          Scalar(*Conn, "SELECT COUNT(*) FROM RDB$RELATION_FIELDS A CROSS JOIN RDB$RELATION_FIELDS B CROSS JOIN "
                        "(SELECT FIRST " + std::to_string(rows) + " 1 FROM RDB$RELATION_FIELDS X CROSS JOIN "
                        "RDB$RELATION_FIELDS Y) C (N)");
      took = std::chrono::steady_clock::now() - started;
      EXPECT_GT(std::stoll(counted), 0);
    }
    EXPECT_GE(took, std::chrono::seconds(5));
    EXPECT_EQ(EngineCallWatchCounts().Cancelled, before.Cancelled) << "a call that worked was cancelled";
  }

  const TEngineCallWatchCounts before = EngineCallWatchCounts();
  const size_t restarts = ProcessRestartRequests();
  std::atomic<bool> ended{false};
  std::string error;
  std::thread reader;
  // Attached before: the call that waits is the read's own.
  std::unique_ptr<TIBOServiceConnection> reading = NewConnection();
  {
    // The tool changes the row the read needs and is stopped while it holds its page.
    test_support::THeldIsql held({QUARN_ISQL_PROGRAM, "-q", "-user", "SYSDBA", Folder + "/test.fdb"}, {}, "",
                                 "COMMENT ON DATABASE IS 'held';\n");
    ASSERT_TRUE(held.Ready) << held.Output;
    ASSERT_TRUE(held.Freeze()) << held.Output;
    reader = std::thread([&] {
      try {
        Scalar(*reading, "SELECT COUNT(*) FROM RDB$DATABASE WHERE RDB$DESCRIPTION IS NULL");
      } catch (const std::exception& e) {
        error = e.what();
      }
      ended = true;
    });
    // Looked for in steps of a tenth of a second, for at most a minute.
    for (int i = 0; i < 600 && EngineCallWatchCounts().Cancelled == before.Cancelled && !ended; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(ended.load()) << "the read did not wait: " << error;
    EXPECT_GT(EngineCallWatchCounts().Cancelled, before.Cancelled) << "the waiting call was not cancelled";
    for (int i = 0; i < 600 && !ended && EngineCallWatchCounts().Wedged == before.Wedged; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (ended) {
      EXPECT_NE(error.find("cancel"), std::string::npos) << error;
    } else {
      EXPECT_GT(EngineCallWatchCounts().Wedged, before.Wedged);
      EXPECT_GT(ProcessRestartRequests(), restarts);
      EXPECT_NE(LastProcessRestartReason().find("the database engine has kept a call waiting"), std::string::npos)
          << LastProcessRestartReason();
    }
  }
  // The stopped process gone, whatever still waited ends.
  reader.join();
}

// The watches' threads are the process's own threads: StopBackgroundThreads stops them (and
// waits for the calls made on the side), the engine calls the end of a process makes (pooled
// attachments detached) start none again, and a new attachment does.
TEST_F(FirebirdFixture, TheWatchesThreadsStopWithTheProcesssThreads) {
  Exec("CREATE TABLE S (ID INTEGER)");
  EXPECT_GE(EngineCallWatchCounts().Threads, 1u) << "no call watch after engine calls";
  StopBackgroundThreads();
  EXPECT_EQ(EngineCallWatchCounts().Threads, 0u);
  // Calls on the attachment made before (as the end of a process detaches its pool's): no
  // watch again.
  Exec("INSERT INTO S VALUES (1)");
  Conn.reset();
  DetachPooledAttachments();
  EXPECT_EQ(EngineCallWatchCounts().Threads, 0u) << "a call at the end of the process started a watch";
  // A new attachment: watched again.
  Conn = NewConnection();
  Exec("INSERT INTO S VALUES (2)");
  EXPECT_GE(EngineCallWatchCounts().Threads, 1u);
}

// The engine's lock files on a small volume of their own: every page of each file, and room
// past its end, is allocated while there is space; once the volume is full that room cannot
// be had and the check says so (the caller is then refused instead of the engine touching a
// page the volume cannot give, which would end the process with SIGBUS); space freed, room
// again. Without lock files yet, the folder must have the room the engine's first files take.
TEST(EngineLockRoom, LockFilesGetTheirPagesAndRoomWhileTheVolumeHasSpace) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a volume of its own needs root";
  const std::string folder =
      CreateUniqueWorkFolder(std::filesystem::temp_directory_path().string(), "quarn-fb-lock-", 12);
  ASSERT_FALSE(folder.empty());
  ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16m,mode=0700"), 0)
      << std::strerror(errno);
  struct TUnmount {
    std::string Folder;
    ~TUnmount() {
      if (::umount2(Folder.c_str(), 0) != 0) ::umount2(Folder.c_str(), MNT_DETACH);
      std::error_code ec;
      std::filesystem::remove_all(Folder, ec);
    }
  } unmount{folder};
  const auto used = [&] {
    struct statvfs vfs {};
    ::statvfs(folder.c_str(), &vfs);
    return static_cast<off_t>(vfs.f_blocks - vfs.f_bfree) * static_cast<off_t>(vfs.f_frsize);
  };
  // No lock table: an empty volume of 16 MiB has the room.
  EXPECT_TRUE(EngineLockFilesHaveRoom(folder));
  // A lock file as the engine makes it: sized, its pages not yet touched (sparse).
  const std::string lock = folder + "/fb_lock_test";
  {
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 1 << 20), 0);
    ::close(fd);
  }
  const off_t before = used();
  // Looked at again after the check's interval.
  std::this_thread::sleep_for(std::chrono::milliseconds(cDatabaseFileRoomCheckMs + 20));
  EXPECT_TRUE(EngineLockFilesHaveRoom(folder));
  EXPECT_GE(used() - before, (1 << 20) + cEngineLockRoomBytes - 65536) << "the file's pages were not allocated";
  // The volume filled to the last byte, the file grown as the engine grows its table: no room.
  const std::string filler = folder + "/filler";  // not the engine's: never held open
  {
    const int fd = ::open(filler.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    for (off_t step = 8 << 20; step >= 4096; step /= 2)
      while (::fallocate(fd, 0, ::lseek(fd, 0, SEEK_END), step) == 0) ::lseek(fd, step, SEEK_END);
    ::close(fd);
  }
  ASSERT_EQ(::truncate(lock.c_str(), 4 << 20), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(cDatabaseFileRoomCheckMs + 20));
  EXPECT_FALSE(EngineLockFilesHaveRoom(folder));
  // Short: looked at again at every call; space freed, room again at once.
  ASSERT_EQ(::unlink(filler.c_str()), 0);
  EXPECT_TRUE(EngineLockFilesHaveRoom(folder));
  // Without a lock table, a full volume has no room for the engine's first files.
  ASSERT_EQ(::unlink(lock.c_str()), 0);
  // The next look gives the space of a file that is gone back.
  std::this_thread::sleep_for(std::chrono::milliseconds(cDatabaseFileRoomCheckMs + 20));
  EXPECT_TRUE(EngineLockFilesHaveRoom(folder));
  {
    const int fd = ::open(filler.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fallocate(fd, 0, 0, 12 << 20), 0);
    ::close(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(cDatabaseFileRoomCheckMs + 20));
  EXPECT_FALSE(EngineLockFilesHaveRoom(folder));
  ASSERT_EQ(::unlink(filler.c_str()), 0);
  EXPECT_TRUE(EngineLockFilesHaveRoom(folder));
}

// ---------------------------------------------------------------------------------------
// Two processes on one database file.

struct TChildResult {
  bool Finished = false;
  int ExitCode = -1;
  std::string Output;
};

// Runs a program with `input` on its standard input; waits at most `timeout`, then kills
// it. FIREBIRD is inherited.
TChildResult RunChild(const std::vector<std::string>& args, const std::string& input, std::chrono::seconds timeout) {
  TChildResult r;
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return r;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(in[1]);
    close(out[0]);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
  }
  close(in[1]);
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    poll(&p, 1, 100);
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) r.Output.append(buf, static_cast<size_t>(n));
    if (waitpid(pid, &status, WNOHANG) == pid) {
      while ((n = read(out[0], buf, sizeof buf)) > 0) r.Output.append(buf, static_cast<size_t>(n));
      r.Finished = true;
      r.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
  }
  close(out[0]);
  return r;
}

TEST_F(FirebirdFixture, TwoProcessesShareOneDatabaseFile) {
  Exec("CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, V VARCHAR(40))");
  Exec("INSERT INTO T VALUES (1, 'from the parent')");
  const std::string db = Folder + "/test.fdb";
  // The child writes while this process holds the file open.
  ASSERT_TRUE(Conn->Connected());
  TChildResult child = RunChild({QUARN_ISQL_PROGRAM, "-q", "-user", "SYSDBA", "-ch", "UTF8", db},
                                "INSERT INTO T VALUES (2, 'from the child');\nCOMMIT;\n"
                                "SELECT 'SEEN:' || V FROM T WHERE ID = 1;\nQUIT;\n",
                                std::chrono::seconds(60));
  ASSERT_TRUE(child.Finished) << child.Output;
  EXPECT_EQ(child.ExitCode, 0) << child.Output;
  EXPECT_NE(child.Output.find("SEEN:from the parent"), std::string::npos) << child.Output;
  EXPECT_EQ(Scalar(*Conn, "SELECT V FROM T WHERE ID = 2"), "from the child");
}

// The web server's shape: a process that has not started the engine forks its children;
// each attaches anew and pools its own attachment, and the parent attaches afterwards.
// Run in a fresh process (see the test after it), since this one has started the engine.
TEST(FirebirdForkedWorkers, DISABLED_EachChildPoolsItsOwnAttachment) {
  const char* folder = std::getenv("QUARN_FORKED_WORKERS_FOLDER");
  ASSERT_NE(folder, nullptr);
  TDatabaseCatalogHost host;
  host.RunMode = [] { return rmPlugIn; };
  DatabaseCatalogHost = host;
  TIBOServiceConnector connector;
  connector.DBLocation = folder;
  connector.DBName = "test.fdb";
  connector.DBUserID = "SYSDBA";
  connector.DBCharSet = "UTF8";
  const auto attachmentId = [&] {
    std::unique_ptr<TDatabaseServiceConnection> c = connector.CreateConnection();
    c->SetConnected(true);
    auto rs = c->CreateDBRecordset("SELECT CURRENT_CONNECTION FROM RDB$DATABASE", "", nullptr, false);
    rs->Open();
    std::string id = rs->Fields(0)->AsString();
    rs->Close();
    return id;  // the connection goes back to the pool here
  };
  std::vector<std::string> childIds;
  for (int i = 0; i < 2; ++i) {
    const TForkResult child = InForkedChild([&] {
      const std::string first = attachmentId();
      const std::string again = attachmentId();
      return first + " " + again + " " + std::to_string(PooledAttachmentCount());
    });
    ASSERT_TRUE(child.Ended) << child.Line;
    ASSERT_EQ(child.Status, 0) << child.Line;
    std::istringstream fields(child.Line);
    std::string first, again, pooled;
    fields >> first >> again >> pooled;
    EXPECT_FALSE(first.empty()) << child.Line;
    EXPECT_EQ(again, first) << child.Line;  // its own attachment, lent again
    EXPECT_EQ(pooled, "1") << child.Line;
    childIds.push_back(first);
  }
  ASSERT_EQ(childIds.size(), 2u);
  EXPECT_NE(childIds[0], childIds[1]);
  EXPECT_EQ(PooledAttachmentCount(), 0u);
  const std::string own = attachmentId();
  EXPECT_NE(own, childIds[0]);
  EXPECT_NE(own, childIds[1]);
  EXPECT_EQ(attachmentId(), own);
  DatabaseCatalogHost = {};
}

TEST_F(FirebirdFixture, ForkedChildrenOfAFreshProcessEachAttachAnew) {
  Conn.reset();
  ASSERT_EQ(setenv("QUARN_FORKED_WORKERS_FOLDER", Folder.c_str(), 1), 0);
  TChildResult r = RunChild({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                             "--gtest_filter=FirebirdForkedWorkers.DISABLED_EachChildPoolsItsOwnAttachment"},
                            "", std::chrono::seconds(120));
  unsetenv("QUARN_FORKED_WORKERS_FOLDER");
  ASSERT_TRUE(r.Finished) << r.Output;
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  EXPECT_NE(r.Output.find("[  PASSED  ] 1 test"), std::string::npos) << r.Output;
}

}  // namespace
}  // namespace quarn
