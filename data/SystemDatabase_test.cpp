/*
 * Exercises the engine-neutral database layer with no engine behind it: small subclasses stand
 * where an engine would, filling a record set's lists or keeping one column value. Tables of
 * inputs and expected results drive the quoting, splitting and conversion checks, while the column
 * tests follow a value from a typed setter through AssignValue to storage and back out through the
 * typed getters. Operations that only an engine can do are expected to raise EAbstractError. Two
 * pieces of state outlive a single test, the catalog hooks in DatabaseCatalogHost and the counter
 * gDestroyed, so tests that depend on them set them first.
 */
#include "data/SystemDatabase.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "server/SystemCatalog.h"

namespace quarn {
namespace {

// ---------------------------------------------------------------------------------------
// Quoting.

struct IdCase {
  // The pair goes into the identifier quotes or the parameter quotes, depending on the test that
  // uses the table.
  std::string Left, Right;
  // Only the identifier tests assign this to a connector; parameter names are not split, so there
  // it has no effect.
  char Delimiter;
  std::string Name, Expected;
};

// A name is split into parts, each part is quoted, and the parts are joined with the connector's
// own delimiter. So "my table", split at a blank, comes back joined by a point, and with "/" as
// delimiter the point in "b.c" is an ordinary character of the second part.
TEST(SystemDatabase, GetSQLIDQuotesEveryPart) {
  const std::vector<IdCase> cases = {
      {"\"", "\"", '.', "a.b", "\"a\".\"b\""},
      {"\"", "\"", '.', "dbo.Items", "\"dbo\".\"Items\""},
      // A blank splits like the delimiter.
      {"\"", "\"", '.', "my table", "\"my\".\"table\""},
      // A quoted name keeps its blank and is quoted once.
      {"\"", "\"", '.', "\"my table\"", "\"my table\""},
      {"`", "`", '.', "store", "`store`"},
      {"\"", "\"", '.', "  Items  ", "\"Items\""},
      // A delimiter at the very end adds an empty part.
      {"\"", "\"", '.', "a.", "\"a\".\"\""},
      {"[", "]", '.', "dbo.Items", "[dbo].[Items]"},
      {"\"", "\"", '/', "a/b.c", "\"a\"/\"b.c\""},
      // Either quote empty: no quotes, every other character becomes "_".
      {"", "\"", '.', "a.b c", "a_b_c"},
      {"\"", "", '.', "x-y$z", "x_y_z"},
  };
  for (const IdCase& c : cases) {
    // A new connector for each case keeps the quotes and delimiter of one case out of the next.
    TDatabaseServiceConnector conn;
    conn.DBIdentifierLeftQuote = c.Left;
    conn.DBIdentifierRightQuote = c.Right;
    conn.DBSchemaDelimiter = c.Delimiter;
    EXPECT_EQ(conn.GetSQLID(c.Name), c.Expected) << c.Name;
  }
}

// Splitting comes before doubling. For a`.b the point ends the first part, whose own backtick
// becomes two, and the closing quote follows, which gives three backticks in a row before the
// point. With brackets it is the right one that could end the identifier, so x]y becomes [x]]y].
TEST(SystemDatabase, GetSQLIDDoublesQuotesInsideIdentifiers) {
  const std::vector<IdCase> cases = {
      // A quote inside an unquoted part is doubled, so it cannot end the quoting.
      {"\"", "\"", '.', "my\"name", "\"my\"\"name\""},
      {"\"", "\"", '.', "x\";DROP", "\"x\"\";DROP\""},
      // A doubled quote inside a quoted part stands for one quote, which is doubled again.
      {"\"", "\"", '.', "\"a\"\"b\"", "\"a\"\"b\""},
      {"`", "`", '.', "st`ore", "`st``ore`"},
      {"`", "`", '.', "a`.b", "`a```.`b`"},
      {"[", "]", '.', "x]y", "[x]]y]"},
  };
  for (const IdCase& c : cases) {
    TDatabaseServiceConnector conn;
    conn.DBIdentifierLeftQuote = c.Left;
    conn.DBIdentifierRightQuote = c.Right;
    conn.DBSchemaDelimiter = c.Delimiter;
    EXPECT_EQ(conn.GetSQLID(c.Name), c.Expected) << c.Name;
  }
}

// Unlike an identifier, a parameter name is one piece: "a.b" stays whole between its marks. When
// either mark is empty the other is not written either, so ":" on the left with nothing on the
// right still gives a bare p.
TEST(SystemDatabase, GetSQLParameterID) {
  const std::vector<IdCase> cases = {
      {":", "", '.', "p", "p"},
      {"", ":", '.', "a.b c", "a_b_c"},
      {"\"", "\"", '.', "Name", "\"Name\""},
      {"\"", "\"", '.', "a.b", "\"a.b\""},
      {"`", "`", '.', "Name", "`Name`"},
      {"\"", "\"", '.', "x\"y", "\"x\"\"y\""},
  };
  for (const IdCase& c : cases) {
    TDatabaseServiceConnector conn;
    conn.DBParameterLeftQuote = c.Left;
    conn.DBParameterRightQuote = c.Right;
    EXPECT_EQ(conn.GetSQLParameterID(c.Name), c.Expected) << c.Name;
  }
}

// Blanks end a part but do not create empty ones, so "a . b" has two parts and a text of blanks
// has none. A delimiter does create them at the edges: ".a" starts with an empty part and "a."
// ends with one. A quoted part that is never closed runs to the end of the text.
TEST(SystemDatabase, SplitQualifiedName) {
  struct Case {
    std::string Name;
    std::vector<std::string> Parts;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"   ", {}},
      {"a", {"a"}},
      {"a.b.c", {"a", "b", "c"}},
      {"a . b", {"a", "b"}},
      {"\"a.b\".c", {"a.b", "c"}},
      {"\"unterminated", {"unterminated"}},
      {"a\tb", {"a", "b"}},
      {"a.", {"a", ""}},
      {".a", {"", "a"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitQualifiedName(c.Name, '.'), c.Parts) << c.Name;
}

TEST(SystemDatabase, GetDBAddress) {
  TDatabaseServiceConnector conn;
  conn.DBName = "store.fdb";
  EXPECT_EQ(conn.GetDBAddress(), "store.fdb");
  conn.DBLocation = "/var/data";
  EXPECT_EQ(conn.GetDBAddress(), "/var/data/store.fdb");
  // A folder that already ends in a slash gets no second one.
  conn.DBLocation = "/var/data/";
  EXPECT_EQ(conn.GetDBAddress(), "/var/data/store.fdb");
}

// Several settings are checked by their effect rather than by reading the field back, so the test
// also shows that address and quoting work from the assigned values.
TEST(SystemDatabase, ConnectorTakesTheCatalogSettings) {
  TDBConnectorSettings s;
  s.DBDriverID = "IBO-Firebird";
  s.DBName = "data.fdb";
  s.DBLocation = "/srv";
  s.DBUserID = "u";
  s.DBPassword = "p";
  s.DBConnectionString = "h:/srv/data.fdb";
  s.DBNeedToSetDir = true;
  s.DBIdentifierLeftQuote = "`";
  s.DBIdentifierRightQuote = "`";
  // Empty marks must replace the connector's default double quotes. That shows below, where "x y"
  // becomes x_y; with the defaults still in place it would come back between double quotes.
  s.DBParameterLeftQuote = "";
  s.DBParameterRightQuote = "";
  s.DBCharSet = "UTF8";
  TDatabaseServiceConnector c;
  c.AssignSettings(s);
  EXPECT_EQ(c.DBDriverID, "IBO-Firebird");
  EXPECT_EQ(c.GetDBAddress(), "/srv/data.fdb");
  EXPECT_EQ(c.DBUserID, "u");
  EXPECT_EQ(c.DBPassword, "p");
  EXPECT_EQ(c.DBConnectionString, "h:/srv/data.fdb");
  EXPECT_TRUE(c.DBNeedToSetDir);
  EXPECT_EQ(c.GetSQLID("a.b"), "`a`.`b`");
  EXPECT_EQ(c.GetSQLParameterID("x y"), "x_y");
  EXPECT_EQ(c.DBCharSet, "UTF8");
}

TEST(SystemDatabase, DescribeDBFieldReadsTheCatalogField) {
  TDBFieldInfo f;
  f.Name = "Doc";
  f.SysName = "DOC";
  f.TableName = "Docs";
  f.TableSysName = "DOCS";
  f.BlobPath = "files";
  // False is the opposite of the default in TDBColumnInfo, so a fact that was not copied would
  // show.
  f.BlobIsEmbedded = false;
  const TDBColumnInfo c = DescribeDBField(&f);
  EXPECT_EQ(c.Name, "Doc");
  EXPECT_EQ(c.SysName, "DOC");
  EXPECT_EQ(c.TableName, "Docs");
  EXPECT_EQ(c.TableSysName, "DOCS");
  EXPECT_EQ(c.BlobPath, "files");
  EXPECT_FALSE(c.BlobIsEmbedded);
  // Without a column description the blob counts as embedded, the default of the structure.
  EXPECT_TRUE(DescribeDBField(nullptr).BlobIsEmbedded);
}

// Engine connectors and callers that change none of these start from double quotes and a point,
// and a connector that does not override Capabilities offers nothing.
TEST(SystemDatabase, ConnectorDefaults) {
  TDatabaseServiceConnector conn;
  EXPECT_EQ(conn.DBIdentifierLeftQuote, "\"");
  EXPECT_EQ(conn.DBIdentifierRightQuote, "\"");
  EXPECT_EQ(conn.DBParameterLeftQuote, "\"");
  EXPECT_EQ(conn.DBParameterRightQuote, "\"");
  EXPECT_EQ(conn.DBSchemaDelimiter, '.');
  EXPECT_FALSE(conn.DBNeedToSetDir);
  EXPECT_EQ(conn.ConnectorType, nullptr);
  EXPECT_EQ(conn.Capabilities().Bits(), 0);
}

// ---------------------------------------------------------------------------------------
// Capabilities.

TEST(SystemDatabase, CapabilitySetsHaveTheirNumbers) {
  struct Case {
    TDatabaseCapabilities Set;
    // The sum of 1 << ordinal over the members. For the first engine-like set below, ordinals 0,
    // 1, 2, 4, 6, 8 and 9 give 1 + 2 + 4 + 16 + 64 + 256 + 512 = 855. Reordering
    // TDatabaseCapability, or inserting a value before its end, changes these numbers.
    uint16_t Bits;
  };
  const std::vector<Case> cases = {
      {{}, 0},
      {{dcSupportsRecordset, dcSupportsSQL, dcSupportsTransaction, dcSupportLinkedDocuments, dcSupportsSystemFields,
        dcSupportsPooling, dcSupportsAutoFetchFirst},
       855},
      {{dcSupportsRecordset, dcSupportsSQL, dcSupportsTransaction, dcLimitParameters}, 39},
      {{dcSupportsRecordset, dcSupportsSQL, dcSupportsTransaction, dcLimitParameters, dcSupportsCOM}, 167},
      {{dcSimpleFiltering}, 1024},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.Set.Bits(), c.Bits);
    // The way back from a number must give an equal set, so bits can be stored and read again.
    EXPECT_EQ(TDatabaseCapabilities::FromBits(c.Bits), c.Set);
  }
  TDatabaseCapabilities s;
  s.Include(dcSupportsCOM);
  EXPECT_TRUE(s.Contains(dcSupportsCOM));
  EXPECT_FALSE(s.Contains(dcSupportsSQL));
  s.Exclude(dcSupportsCOM);
  EXPECT_TRUE(s.Empty());
}

// ---------------------------------------------------------------------------------------
// Base connection.

TEST(SystemDatabase, BaseConnectionNeverFails) {
  // Declared before the connections so that it is destroyed after them: a connection keeps only a
  // plain pointer to its connector.
  TDatabaseServiceConnector connector;
  std::unique_ptr<TDatabaseServiceConnection> conn = connector.CreateConnection();
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->ServiceConnector(), &connector);
  EXPECT_FALSE(conn->Connected());
  // The base accepts the assignment without an error and stays unconnected.
  conn->SetConnected(true);
  EXPECT_FALSE(conn->Connected());
  // A connection class that does not override these factories answers nullptr rather than raising,
  // so the result has to be checked before use.
  EXPECT_EQ(conn->CreateDBRecordset("SELECT 1", "", nullptr, false), nullptr);
  EXPECT_EQ(conn->CreateDBTransaction(), nullptr);
  EXPECT_FALSE(conn->IsDefault);
  // Each call makes a new connection.
  std::unique_ptr<TDatabaseServiceConnection> other = connector.CreateConnection();
  EXPECT_NE(other.get(), conn.get());
  std::unique_ptr<TServiceConnection> generic = connector.CreateServiceConnection();
  // The general factory returns the base type, but the object behind it must still be a database
  // connection, as callers may cast it down.
  EXPECT_NE(dynamic_cast<TDatabaseServiceConnection*>(generic.get()), nullptr);
}

// Only the inside of the literal is produced, without surrounding quotes. Each single quote
// becomes two, also when it is already one of a pair: two quotes in give four out.
TEST(SystemDatabase, BaseEscapeStringDoublesSingleQuotes) {
  TDatabaseServiceConnector connector;
  auto conn = connector.CreateConnection();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"O'Brien", "O''Brien"}, {"", ""}, {"''", "''''"}, {"plain", "plain"}, {"a'); DROP TABLE x;--", "a''); DROP TABLE x;--"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(conn->EscapeString(in), out);
}

// Answers catalog queries from a map for as long as one test runs. Only the query hook is filled;
// the other hooks stay empty and would still ask the process's catalog.
class CatalogHostFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    TDatabaseCatalogHost host;
    // The lambda holds a pointer to this fixture, so the hook must not outlive it; TearDown
    // empties it before the fixture is destroyed.
    host.FindQuerySystemSQL = [this](const std::string& name, std::string& sql) {
      auto it = Queries.find(name);
      // An unknown name leaves sql untouched and answers false, which is what makes ValidateSQL
      // return its input.
      if (it == Queries.end()) return false;
      sql = it->second;
      return true;
    };
    // The whole structure is replaced, so hooks left by anything that ran earlier go too.
    DatabaseCatalogHost = std::move(host);
  }
  void TearDown() override { DatabaseCatalogHost = {}; }
  std::map<std::string, std::string> Queries{{"ActiveItems", "SELECT * FROM ITEMS WHERE ACTIVE = '1'"}};
};

// The quotes are removed only for the lookup. A hit returns the query's text, the same for all
// three spellings; a miss returns the argument as it was given.
TEST_F(CatalogHostFixture, ValidateSQLResolvesQueryNames) {
  TDatabaseServiceConnector connector;
  auto conn = connector.CreateConnection();
  const std::string sql = Queries["ActiveItems"];
  EXPECT_EQ(conn->ValidateSQL("'ActiveItems'"), sql);
  EXPECT_EQ(conn->ValidateSQL("\"ActiveItems\""), sql);
  EXPECT_EQ(conn->ValidateSQL("ActiveItems"), sql);
  // Unknown names come back unchanged, quotes included.
  EXPECT_EQ(conn->ValidateSQL("'Unknown'"), "'Unknown'");
  EXPECT_EQ(conn->ValidateSQL("SELECT 1 FROM RDB$DATABASE"), "SELECT 1 FROM RDB$DATABASE");
}

TEST(SystemDatabase, ValidateSQLWithoutCatalogKeepsText) {
  // Clears the hooks so that the lookup goes to the process's catalog, where this name is not
  // expected to exist, whatever ran before.
  DatabaseCatalogHost = {};
  TDatabaseServiceConnector connector;
  auto conn = connector.CreateConnection();
  EXPECT_EQ(conn->ValidateSQL("'ActiveItems'"), "'ActiveItems'");
}

// ---------------------------------------------------------------------------------------
// Record sets: a record set whose fields are set up by the test.

int gDestroyed = 0;

// Counts its destruction and builds its text from its name, so a test can tell which field
// answered and how many were freed.
class TTestField : public TAnyDBField {
 public:
  using TAnyDBField::TAnyDBField;
  ~TTestField() override { ++gDestroyed; }
  std::string GetProperty_AsString() override { return "value of " + Name; }
};

// Shares the counter with the fields, so the ownership test adds up both kinds.
class TTestParam : public TAnyDBParameter {
 public:
  using TAnyDBParameter::TAnyDBParameter;
  ~TTestParam() override { ++gDestroyed; }
};

// Fills the protected lists by hand, as an engine does once it has described the statement. The
// record set takes over the objects made with new and deletes them when the lists are cleared or
// the set is destroyed.
class TTestRecordset : public TAnyDBRecordset {
 public:
  using TAnyDBRecordset::TAnyDBRecordset;
  void AddField(const std::string& name) { fFields.Add(new TTestField(this, name)); }
  void AddParam(const std::string& name) { fParams.Add(new TTestParam(this, name)); }
};

// The first and third names differ only in case, and the lookup must stop at the lower index. No
// connection is needed, since finding a field reads only the list.
TEST(SystemDatabase, FindFieldIgnoresCaseAndTakesTheFirst) {
  TTestRecordset rs(nullptr, nullptr, "", "Items", false);
  rs.AddField("ItemName");
  rs.AddField("Other");
  rs.AddField("itemname");
  EXPECT_EQ(rs.FindField("ITEMNAME"), rs.Fields(0));
  EXPECT_EQ(rs.FindField("other"), rs.Fields(1));
  EXPECT_EQ(rs.FindField("missing"), nullptr);
  EXPECT_EQ(&rs.FieldByName("ItemName"), rs.Fields(0));
  EXPECT_EQ(rs.FieldByName("OTHER").AsString(), "value of Other");
  EXPECT_EQ(rs.FieldCount(), 3);
  EXPECT_EQ(rs.DatasourceName, "Items");
  EXPECT_EQ(rs.Operation, soSelect);
}

TEST(SystemDatabase, MissingNamesRaiseTheExactErrors) {
  TTestRecordset rs(nullptr, nullptr, "", "", false);
  // Before the fields are built every name is missing.
  struct Case {
    // Each call refers to rs by reference and runs before the parameter is added further down, so
    // "Id" is still missing at that point.
    std::function<void()> Call;
    std::string Message;
  };
  const std::vector<Case> cases = {
      {[&] { rs.FieldByName("Name"); }, "Field not found : \"Name\""},
      {[&] { rs.ParamByName("Id"); }, "Param not found : \"Id\""},
      {[&] { rs.FieldByName(""); }, "Field not found : \"\""},
  };
  for (const Case& c : cases) {
    try {
      c.Call();
      ADD_FAILURE() << "no exception for " << c.Message;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.Message);
      // The handler would also accept a derived class, so the class name is compared to pin the
      // exact type.
      EXPECT_STREQ(e.ClassName(), "Exception");
    }
  }
  rs.AddParam("Id");
  EXPECT_EQ(&rs.ParamByName("ID"), rs.Params()[0]);
  EXPECT_EQ(rs.FindParam("nope"), nullptr);
}

TEST(SystemDatabase, FieldIndexOutOfRangeNamesTheList) {
  TTestRecordset rs(nullptr, nullptr, "", "", false);
  rs.AddField("A");
  try {
    // With one field only index 0 is valid. The message carries the list's name and the index that
    // was asked for.
    rs.GetProperty_Field(5);
    ADD_FAILURE() << "no exception";
  } catch (const EListError& e) {
    EXPECT_EQ(e.Message(), "Index error: _TAnyDBFieldList.GetItems(5)");
  }
}

TEST(SystemDatabase, RecordSetOwnsItsFieldsAndParameters) {
  // Fields and parameters destroyed in other tests have raised the counter too, so it starts from
  // zero here.
  gDestroyed = 0;
  {
    TTestRecordset rs(nullptr, nullptr, "", "", false);
    rs.AddField("A");
    rs.AddField("B");
    rs.AddParam("P");
    // Frees A and B but leaves parameter P alone, which makes 2.
    rs.ClearFields();
    EXPECT_EQ(gDestroyed, 2);
    EXPECT_EQ(rs.FieldCount(), 0);
    rs.AddField("C");
    // Frees P, which makes 3, while field C stays in its own list.
    rs.ClearParams();
    EXPECT_EQ(gDestroyed, 3);
    EXPECT_EQ(rs.ParamCount(), 0);
    rs.AddParam("Q");
  }
  // Leaving the block destroyed the record set and with it C and Q: 3 + 2 = 5.
  EXPECT_EQ(gDestroyed, 5);
}

TEST(SystemDatabase, RecordSetCapabilitiesAndTransaction) {
  TTestRecordset rs(nullptr, nullptr, "", "", false);
  // Without a connection there is nobody to ask, so the set of capabilities is empty rather than
  // an error.
  EXPECT_TRUE(rs.Capabilities().Empty());
  TDatabaseServiceConnector connector;
  auto conn = connector.CreateConnection();
  TTestRecordset rs2(conn.get(), nullptr, "", "", false);
  EXPECT_EQ(rs2.Connection, conn.get());
  EXPECT_EQ(rs2.Transaction(), nullptr);
  // A local object on purpose: the record set only points to it, and an owning set would delete
  // something that was not made with new.
  TAnyDBTransaction tr(conn.get());
  rs2.SetTransaction(&tr);
  EXPECT_EQ(rs2.Transaction(), &tr);
}

// Every call raises EAbstractError "Abstract Error".
void ExpectAbstractErrors(const std::vector<std::function<void()>>& Calls) {
  // A call that does not raise is reported by its position, and the loop goes on, so one run shows
  // all the gaps. An exception of another class is not caught here and fails the test.
  for (size_t i = 0; i < Calls.size(); ++i) {
    try {
      Calls[i]();
      ADD_FAILURE() << "no exception from call " << i;
    } catch (const EAbstractError& e) {
      EXPECT_EQ(e.Message(), "Abstract Error");
    }
  }
}

// Takes samples from the record set, the field and the transaction. AsInteger fails because the
// field lends no value to convert, and SetIsNull(true) because storing null ends in the engine's
// SetProperty_Value. AsString is left out, since the test field overrides it.
TEST(SystemDatabase, AbstractOperationsRaiseTheAbstractError) {
  TTestRecordset rs(nullptr, nullptr, "", "", false);
  rs.AddField("A");
  TAnyDBField& f = *rs.Fields(0);
  TAnyDBTransaction tr(nullptr);
  ExpectAbstractErrors({
      [&] { rs.Open(); },        [&] { rs.Eof(); },          [&] { rs.Next(); },
      [&] { rs.RecordCount(); }, [&] { rs.Post(); },         [&] { rs.SQL(); },
      [&] { f.AsInteger(); },    [&] { f.SetIsNull(true); }, [&] { f.IsBlob(); },
      [&] { tr.Commit(); },      [&] { tr.StartTransaction(); },
  });
}

// Each end is looked at once and on its own: doubled quotes lose one layer, 'a loses only its
// first character, and a text that is a single quote becomes empty instead of being cut twice.
TEST(SystemDatabase, StripOneQuote) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\"NAME\"", "NAME"}, {"'x'", "x"}, {"\"\"a\"\"", "\"a\""}, {"plain", "plain"}, {"\"", ""}, {"", ""}, {"'a", "a"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(StripOneQuote(in), out) << in;
}

TEST(SystemDatabase, DBValueConversions) {
  EXPECT_TRUE(DBValueIsNull(TDBValue{}));
  EXPECT_EQ(DBValueToString(TDBValue{}), "");
  EXPECT_EQ(DBValueToString(TDBValue{int64_t{42}}), "42");
  EXPECT_EQ(DBValueToString(TDBValue{std::string("x")}), "x");
  EXPECT_EQ(DBValueToInt64(TDBValue{std::string("-17")}), -17);
  // Numbers round to the nearest integer. On the next line -25000 is the amount -2.5 in
  // ten-thousandths, and a half goes away from zero, to -3.
  EXPECT_EQ(DBValueToInt64(TDBValue{2.6}), 3);
  EXPECT_EQ(DBValueToInt64(TDBValue{TCurrency{-25000}}), -3);
  EXPECT_DOUBLE_EQ(DBValueToDouble(TDBValue{TCurrency{12345}}), 1.2345);
  EXPECT_EQ(DBValueToCurrency(TDBValue{int64_t{3}}).Scaled, 30000);
  // 1.23456 has more than four decimals, so it is rounded to 1.2346, held as 12346.
  EXPECT_EQ(DBValueToCurrency(TDBValue{1.23456}).Scaled, 12346);
  EXPECT_TRUE(DBValueToBoolean(TDBValue{std::string("1")}));
  EXPECT_FALSE(DBValueToBoolean(TDBValue{std::string("0")}));
  EXPECT_TRUE(DBValueToBoolean(TDBValue{int64_t{2}}));
  EXPECT_DOUBLE_EQ(DBValueToDateTime(TDBValue{TDBDateTime{45000.5}}), 45000.5);
}

// ---------------------------------------------------------------------------------------
// Columns: every typed accessor follows from the engine's value.

// A column that only keeps a value, as the plainest engine does, and records the form of
// every value a setter hands to it.
template <class Base>
class TValueColumn : public Base {
 public:
  // No record set is needed, because the conversions work on the value alone.
  TValueColumn() : Base(nullptr, "Col") {}
  // Stores without noting a form, so that a direct SetValue can be told apart from a typed setter.
  void SetProperty_Value(const TDBValue& Value) override { V = Value; }
  TDBValue V;
  std::vector<TDBValueForm> Forms;

 protected:
  // Lending the member is all the getters need: GetProperty_Value and the typed accessors both
  // read through it.
  const TDBValue* ValueInPlace() override { return &V; }
  void AssignValue(TDBValue Value, TDBValueForm Form) override {
    Forms.push_back(Form);
    // Passing the value on to the base keeps its default path in the test, which ends in
    // SetProperty_Value above.
    Base::AssignValue(std::move(Value), Form);
  }
};

using TValueParam = TValueColumn<TAnyDBParameter>;

// Lets a test choose the kind of the column and the time shift through plain members. With all of
// them at their defaults it is a date-time column that is no blob.
class TValueField : public TValueColumn<TAnyDBField> {
 public:
  bool IsDate() override { return Date; }
  bool IsTime() override { return Time; }
  bool IsBlob() override { return Blob; }
  int32_t GetProperty_TimeZoneOffset() override { return Offset; }
  bool Date = false, Time = false, Blob = false;
  int32_t Offset = 0;
};

TEST(DBColumn, GettersConvertTheValue) {
  // One value read through every accessor. 70000 does not fit 16 bits and wraps to 70000 - 65536 =
  // 4464. A date-time loses its time of day as an integer, so 45000.75 gives 45000, while the
  // amount -2.5 rounds to -3; its date part is cut towards zero, to -2. The text "True" is a true
  // Boolean but the number 0.
  struct Case {
    TDBValue Value;
    std::string Text;
    int32_t Integer;
    int16_t SmallInt;
    double Double;
    int64_t CurrencyScaled;
    bool Boolean, Null;
    TDateTime DateTime, Date;
  };
  const std::vector<Case> cases = {
      {int64_t{70000}, "70000", 70000, 4464, 70000, 700000000, true, false, 70000, 70000},
      {std::string("12.5"), "12.5", 12, 12, 12.5, 125000, false, false, 0, 0},
      {std::string("True"), "True", 0, 0, 0, 0, true, false, 0, 0},
      {TDBDateTime{45000.75}, DateTimeToStr(45000.75), 45000, static_cast<int16_t>(45000), 45000.75, 450007500, true,
       false, 45000.75, 45000},
      {TCurrency{-25000}, "-2.5", -3, -3, -2.5, -25000, true, false, -2.5, -2},
      {false, "False", 0, 0, 0, 0, false, false, 0, 0},
      {TDBValue{}, "", 0, 0, 0, 0, false, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    // A parameter is used because a field's AsString also depends on the kind of its column, which
    // is tested separately.
    TValueParam p;
    p.V = c.Value;
    EXPECT_EQ(p.Value(), c.Value);
    EXPECT_EQ(p.AsString(), c.Text);
    EXPECT_EQ(p.AsWideString(), Utf8ToWideString(c.Text));
    EXPECT_EQ(p.AsInteger(), c.Integer);
    EXPECT_EQ(p.AsSmallInt(), c.SmallInt);
    EXPECT_DOUBLE_EQ(p.AsDouble(), c.Double);
    EXPECT_DOUBLE_EQ(p.AsFloat(), c.Double);
    EXPECT_DOUBLE_EQ(p.AsExtended(), c.Double);
    EXPECT_EQ(p.AsCurrency().Scaled, c.CurrencyScaled);
    EXPECT_EQ(p.AsBoolean(), c.Boolean);
    EXPECT_EQ(p.IsNull(), c.Null);
    EXPECT_DOUBLE_EQ(p.AsDateTime(), c.DateTime);
    EXPECT_DOUBLE_EQ(p.AsDate(), c.Date);
  }
}

// The float, double and extended setters share one form. Wide text reaches the engine as UTF-8,
// and SetAsDate removes the time of day before storing, so 45000.75 arrives as 45000.
TEST(DBColumn, SettersHandTheirValueAndFormToTheEngine) {
  struct Case {
    std::function<void(TAnyDBColumn&)> Set;
    TDBValue Stored;
    TDBValueForm Form;
  };
  const std::vector<Case> cases = {
      {[](TAnyDBColumn& c) { c.SetAsString("x"); }, std::string("x"), vfString},
      {[](TAnyDBColumn& c) { c.SetAsWideString(u"\u00e9t\u00e9"); }, std::string("\xc3\xa9t\xc3\xa9"), vfWideString},
      {[](TAnyDBColumn& c) { c.SetAsFloat(0.5); }, 0.5, vfFloat},
      {[](TAnyDBColumn& c) { c.SetAsDouble(-1.5); }, -1.5, vfFloat},
      {[](TAnyDBColumn& c) { c.SetAsExtended(2.25); }, 2.25, vfFloat},
      {[](TAnyDBColumn& c) { c.SetAsCurrency(TCurrency{15000}); }, TCurrency{15000}, vfCurrency},
      {[](TAnyDBColumn& c) { c.SetAsDateTime(45000.75); }, TDBDateTime{45000.75}, vfDateTime},
      {[](TAnyDBColumn& c) { c.SetAsDate(45000.75); }, TDBDateTime{45000}, vfDate},
      {[](TAnyDBColumn& c) { c.SetAsInteger(-7); }, int64_t{-7}, vfInteger},
      {[](TAnyDBColumn& c) { c.SetAsSmallInt(12); }, int64_t{12}, vfSmallInt},
      {[](TAnyDBColumn& c) { c.SetAsBoolean(true); }, true, vfBoolean},
      {[](TAnyDBColumn& c) { c.SetIsNull(true); }, TDBValue{}, vfValue},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    TValueParam p;
    // A previous value makes a setter that stores nothing visible, above all in the case that sets
    // null.
    p.V = std::string("before");
    cases[i].Set(p);
    EXPECT_EQ(p.V, cases[i].Stored);
    // Comparing the whole list also proves that a setter hands its value over exactly once.
    EXPECT_EQ(p.Forms, std::vector<TDBValueForm>{cases[i].Form});
  }
  // SetValue itself is the engine's setter; only the typed ones go through AssignValue.
  TValueParam p;
  p.SetValue(int64_t{5});
  EXPECT_TRUE(p.Forms.empty());
  // Writing false must neither store anything nor reach AssignValue; the 5 stays.
  p.SetIsNull(false);
  EXPECT_EQ(p.V, TDBValue(int64_t{5})) << "false leaves the value";
  EXPECT_TRUE(p.Forms.empty());
}

// An engine that reads its own storage for the typed getters it overrides (and has no value
// at all): the derived forms follow those getters.
class TNativeGetterField : public TAnyDBField {
 public:
  // Supplies no value at all, so a derived form that went to the value instead of to the getters
  // below would raise the abstract error.
  TNativeGetterField() : TAnyDBField(nullptr, "N") {}
  std::string GetProperty_AsString() override { return "wide \u00e9"; }
  double GetProperty_AsDouble() override { return 2.75; }
  int32_t GetProperty_AsInteger() override { return 70000; }
  TDateTime GetProperty_AsDateTime() override { return 45000.75; }
};

TEST(DBColumn, DerivedFormsFollowTheEnginesOwnGetters) {
  TNativeGetterField f;
  EXPECT_EQ(f.AsWideString(), u"wide \u00e9");
  EXPECT_DOUBLE_EQ(f.AsFloat(), 2.75);
  EXPECT_DOUBLE_EQ(f.AsExtended(), 2.75);
  // Cut from the overridden integer: 70000 - 65536.
  EXPECT_EQ(f.AsSmallInt(), 4464);
  EXPECT_DOUBLE_EQ(f.AsDate(), 45000);
  // What the engine does not supply is still the abstract error.
  ExpectAbstractErrors({[&] { f.Value(); }, [&] { f.AsBoolean(); }, [&] { f.SetAsString("x"); }, [&] { f.IsTime(); }});
}

TEST(DBColumn, FieldTextFollowsTheColumnKind) {
  // The expected texts come from the runtime's own functions, so the test does not fix a date
  // format.
  const TDateTime stamp = EncodeDateTime(2021, 3, 4, 5, 6, 7, 0);
  struct Case {
    TDBValue Value;
    bool Date, Time;
    int32_t Offset;
    std::string Text;
  };
  // The amount in the exact case has 19 digits, more than a double can hold, so going through
  // floating point on the way to text would change its last digits.
  const std::vector<Case> cases = {
      {TDBDateTime{stamp}, true, false, 90, DateToStr(stamp)},
      {TDBDateTime{stamp - 45352}, false, true, 0, TimeToStr(stamp - 45352)},
      {TDBDateTime{stamp - 45352}, false, true, 90, TimeToStr(stamp - 45352, 90)},
      {TDBDateTime{stamp}, false, false, 90, DateTimeToStr(stamp, 90)},
      // An exact amount keeps every digit, with a point.
      {TCurrency{1234567890123456789}, false, false, 0, "123456789012345.6789"},
      {std::string("as is"), false, false, 0, "as is"},
      {2.5, false, false, 0, FloatToStr(2.5)},
      {TDBValue{}, false, false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    TValueField f;
    f.V = c.Value;
    f.Date = c.Date;
    f.Time = c.Time;
    f.Offset = c.Offset;
    EXPECT_EQ(f.AsString(), c.Text);
  }
  EXPECT_NE(DateToStr(stamp), DateTimeToStr(stamp)) << "the cases above tell the kinds apart";
  // The kind is asked only of a date-time: a column that cannot say still shows a number.
  TValueColumn<TAnyDBField> plain;
  // This column does not override IsDate or IsTime, so asking for its kind would raise the
  // abstract error.
  plain.V = int64_t{5};
  EXPECT_EQ(plain.AsString(), "5");
}

TEST(DBColumn, FieldAndParameterStreams) {
  TValueField blob;
  blob.Blob = true;
  // The length is given because the content has a zero byte, at which a plain C string would end.
  blob.V = std::string("\x01\0\x02", 3);
  TStringStream out(std::string(10, 'z'));
  // Old content and a position in the middle show whether the stream is really emptied: otherwise
  // some of the z characters would remain around the three bytes.
  out.SetPosition(4);
  blob.SaveToStream(out);
  EXPECT_EQ(out.DataString(), std::string("\x01\0\x02", 3)) << "emptied, then the content";
  blob.V = int64_t{42};
  blob.SaveToStream(out);
  EXPECT_EQ(out.DataString(), "42") << "a value that is no text is written as its text";
  blob.V = TDBValue{};
  // Null writes nothing but still empties the stream, so the earlier "42" is gone.
  blob.SaveToStream(out);
  EXPECT_EQ(out.DataString(), "");

  TStringStream in(std::string("whole\0content", 13));
  // Loading a field ignores the position: all 13 bytes are taken, not just the last seven.
  in.SetPosition(6);
  blob.LoadFromStream(in);
  EXPECT_EQ(blob.V, TDBValue(std::string("whole\0content", 13)));
  // The earlier values were assigned to the member directly, so the load is the only entry. Its
  // form is vfValue, not vfString.
  EXPECT_EQ(blob.Forms, std::vector<TDBValueForm>{vfValue});
  EXPECT_EQ(in.GetPosition(), 6) << "the position is kept";

  // Not marked as a blob, so both stream operations must leave stream and value alone.
  TValueField text;
  text.V = std::string("keep");
  TStringStream untouched(std::string("same"));
  text.SaveToStream(untouched);
  text.LoadFromStream(in);
  EXPECT_EQ(untouched.DataString(), "same");
  EXPECT_EQ(text.V, TDBValue(std::string("keep")));

  TValueParam p;
  TStringStream from(std::string("skip|rest\0end", 13));
  // A parameter, unlike a field, reads from the position: 13 bytes less the 5 of "skip|" leave 8,
  // the zero byte included.
  from.SetPosition(5);
  p.LoadFromStream(from);
  EXPECT_EQ(p.V, TDBValue(std::string("rest\0end", 8))) << "from the position to the end";
  EXPECT_EQ(p.Forms, std::vector<TDBValueForm>{vfString});
}

TEST(DBColumn, GeneralFieldFacts) {
  TValueField f;
  EXPECT_EQ(f.DisplayName(), "Col");
  // The whole name is compared ignoring case, so the shorter "GUID" below does not match.
  f.Name = "pvx$Guid";
  EXPECT_TRUE(f.IsPVXGUID());
  f.Name = "GUID";
  EXPECT_FALSE(f.IsPVXGUID());
  TValueColumn<TAnyDBField> plain;
  // The base drops the setting without an error, and the offset stays 0.
  plain.SetTimeZoneOffset(30);
  EXPECT_EQ(plain.TimeZoneOffset(), 0) << "a field that cannot shift its times";
  ExpectAbstractErrors({[&] { plain.AsURL(nullptr, false, false); }});
}

}  // namespace
}  // namespace quarn
