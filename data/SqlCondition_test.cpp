// The typed condition of a read: what it writes for an engine (columns checked and
// qualified, every value a parameter, a client's text through its reader, order and limit),
// and how conditions combine.
#include "data/SqlCondition.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarn {
namespace {

// One list serves every test; it is built on first use and only read afterwards. Its spelling is
// the one a statement gets: a condition on "hrid" is written as ZEN_Item.HRID.
const TFilterColumns& Columns() {
  static const TFilterColumns columns({"GUID", "HRID", "ItemGUID", "Comment", "RevisionId"}, {"ZEN_Item"});
  return columns;
}

// Two engines as the data connections describe them: one binds the plain marker, wraps no
// names and takes a text's start with LEFT; the other casts each marker to a text, wraps
// "Comment" and pads a text's start with RPAD (as its computed index does).
TSqlConditionDialect PlainDialect() {
  // BoundText and WrapField stay empty, so the bare marker and the bare column name are written.
  // The casting dialect starts from this one, so a change here changes the expected texts of both.
  TSqlConditionDialect d;
  d.Qualifier = "ZEN_Item";
  // Small enough that a short test value can cross it: 17 bytes become a literal written by Quote.
  // A test that binds longer values, such as a GUID of 36 characters, has to set this to 0.
  d.MaxBoundText = 16;
  // Puts quotes around the value and doubles none inside it, so tests whose values hold quotes
  // turn literals off with MaxBoundText = 0.
  d.Quote = [](const std::string& v) { return "'" + v + "'"; };
  d.Prefix = [](const std::string& c, size_t n) { return "LEFT(" + c + ", " + std::to_string(n) + ")"; };
  // Marks what it read with "client: ", so an expected text shows that the client's part went
  // through the reader. Its parameter list is unnamed because it binds nothing: typed values
  // beside a client text still start at pValue0.
  d.ReadClientText = [](const std::string& AText, std::string& ACondition, std::string& AOrderBy, int32_t& ALimit,
                        TSQLParams&, std::string& AError) {
    if (AText.find(';') != std::string::npos) {
      AError = "A statement separator";
      return false;
    }
    ACondition = "client: " + AText;
    // A fixed order and limit that the text did not ask for. Where a test finds HRID and 7 they
    // came from the reader, and where it finds others the condition's own have won.
    AOrderBy = "order by ZEN_Item.HRID";
    ALimit = 7;
    return true;
  };
  return d;
}

TSqlConditionDialect CastingDialect() {
  // Keeps the qualifier, the bound limit, the quoting and the client reader of the plain engine;
  // only the column wrapping, the cast and the form of a text's start differ.
  TSqlConditionDialect d = PlainDialect();
  d.WrapField = [](const std::string& n) { return n == "Comment" ? "\"COMMENT\"" : n; };
  d.BoundText = [](const std::string& m, size_t n) {
    // The cast has two widths instead of the exact length, so values of different lengths share
    // one statement text. With the bound limit of 16 kept from the plain dialect, the cases here
    // get 64.
    return "CAST(" + m + " AS VARCHAR(" + std::to_string(n < 64 ? 64 : 8191) + "))";
  };
  d.Prefix = [](const std::string& c, size_t n) { return "RPAD(" + c + ", " + std::to_string(n) + ")"; };
  return d;
}

using C = TSqlCondition;

// Each condition is written for both engines against one list of parameters: the dialect may
// change the text around a marker, but not the bound values, their names or their order.
TEST(SqlCondition, WritesEachFormWithBoundValuesOnBothKindsOfEngine) {
  struct Case {
    const char* Name;
    TSqlCondition Condition;
    std::string Plain, Casting;
    TSQLParams Params;
  };
  // Parameters are numbered from left to right, and a value that is left out uses up no number.
  // PrefixIn with 3 binds "abc" for "abcdef" and all of "xy"; 40 times "y" cut to 4 is bound,
  // though the whole would be over the limit of 16. The byte values cover a lone 0xFF, an encoded
  // surrogate, a lead byte without its continuation and an overlong form. "\xFF" "ab" is two
  // literals because a hex escape would otherwise take in the letters a and b.
  const std::vector<Case> cases = {
      {"every row", C(), "", "", {}},
      {"equal", C::Equal("GUID", "g1"), "ZEN_Item.GUID = :pValue0",
       "ZEN_Item.GUID = CAST(:pValue0 AS VARCHAR(64))", {{"pValue0", "g1"}}},
      {"column spelled as registered", C::Equal("hrid", "x"), "ZEN_Item.HRID = :pValue0",
       "ZEN_Item.HRID = CAST(:pValue0 AS VARCHAR(64))", {{"pValue0", "x"}}},
      {"not equal, wrapped name", C::NotEqual("Comment", "c"), "ZEN_Item.Comment <> :pValue0",
       "ZEN_Item.\"COMMENT\" <> CAST(:pValue0 AS VARCHAR(64))", {{"pValue0", "c"}}},
      {"greater", C::Compare("ItemGUID", C::TOperator::Greater, "a"), "ZEN_Item.ItemGUID > :pValue0",
       "ZEN_Item.ItemGUID > CAST(:pValue0 AS VARCHAR(64))", {{"pValue0", "a"}}},
      {"in", C::In("GUID", {"a", "b"}), "ZEN_Item.GUID IN (:pValue0, :pValue1)",
       "ZEN_Item.GUID IN (CAST(:pValue0 AS VARCHAR(64)), CAST(:pValue1 AS VARCHAR(64)))",
       {{"pValue0", "a"}, {"pValue1", "b"}}},
      {"empty in", C::In("GUID", {}), "1 = 0", "1 = 0", {}},
      {"is null", C::IsNull("ItemGUID"), "ZEN_Item.ItemGUID IS NULL", "ZEN_Item.ItemGUID IS NULL", {}},
      {"and, or, not", (C::Equal("HRID", "h") && !C::Equal("GUID", "g")) || C::IsNull("ItemGUID"),
       "((ZEN_Item.HRID = :pValue0) AND (NOT (ZEN_Item.GUID = :pValue1))) OR (ZEN_Item.ItemGUID IS NULL)",
       "((ZEN_Item.HRID = CAST(:pValue0 AS VARCHAR(64))) AND (NOT (ZEN_Item.GUID = CAST(:pValue1 AS "
       "VARCHAR(64))))) OR (ZEN_Item.ItemGUID IS NULL)",
       {{"pValue0", "h"}, {"pValue1", "g"}}},
      {"a chain of ands is one level", C::Equal("HRID", "1") && C::Equal("HRID", "2") && C::Equal("HRID", "3"),
       "(ZEN_Item.HRID = :pValue0) AND (ZEN_Item.HRID = :pValue1) AND (ZEN_Item.HRID = :pValue2)",
       "(ZEN_Item.HRID = CAST(:pValue0 AS VARCHAR(64))) AND (ZEN_Item.HRID = CAST(:pValue1 AS VARCHAR(64))) AND "
       "(ZEN_Item.HRID = CAST(:pValue2 AS VARCHAR(64)))",
       {{"pValue0", "1"}, {"pValue1", "2"}, {"pValue2", "3"}}},
      {"every row drops out of and", C() && C::Equal("GUID", "g") && C(), "ZEN_Item.GUID = :pValue0",
       "ZEN_Item.GUID = CAST(:pValue0 AS VARCHAR(64))", {{"pValue0", "g"}}},
      {"every row swallows or", C::Equal("GUID", "g") || C(), "", "", {}},
      {"start of a text", C::PrefixIn("Comment", 3, {"abcdef", "xy"}),
       "LEFT(ZEN_Item.Comment, 3) IN (:pValue0, :pValue1)",
       "RPAD(ZEN_Item.\"COMMENT\", 3) IN (CAST(:pValue0 AS VARCHAR(64)), CAST(:pValue1 AS VARCHAR(64)))",
       {{"pValue0", "abc"}, {"pValue1", "xy"}}},
      {"start of a text counts characters, not bytes", C::PrefixIn("hrid", 2, {"\u00e4\u00f6\u00fc", "a\u20acb", "\U0001F600z"}),
       "LEFT(ZEN_Item.HRID, 2) IN (:pValue0, :pValue1, :pValue2)",
       "RPAD(ZEN_Item.HRID, 2) IN (CAST(:pValue0 AS VARCHAR(64)), CAST(:pValue1 AS VARCHAR(64)), CAST(:pValue2 AS "
       "VARCHAR(64)))",
       {{"pValue0", "\u00e4\u00f6"}, {"pValue1", "a\u20ac"}, {"pValue2", "\U0001F600z"}}},
      {"start of a text is cut before the bound length counts", C::PrefixIn("HRID", 4, {std::string(40, 'y')}),
       "LEFT(ZEN_Item.HRID, 4) IN (:pValue0)", "RPAD(ZEN_Item.HRID, 4) IN (CAST(:pValue0 AS VARCHAR(64)))",
       {{"pValue0", "yyyy"}}},
      {"start of a text among none", C::PrefixIn("HRID", 4, {}), "1 = 0", "1 = 0", {}},
      {"start and whole text together", C::PrefixIn("HRID", 2, {"abc"}) && C::In("HRID", {"abc"}),
       "(LEFT(ZEN_Item.HRID, 2) IN (:pValue0)) AND (ZEN_Item.HRID IN (:pValue1))",
       "(RPAD(ZEN_Item.HRID, 2) IN (CAST(:pValue0 AS VARCHAR(64)))) AND (ZEN_Item.HRID IN (CAST(:pValue1 AS "
       "VARCHAR(64))))",
       {{"pValue0", "ab"}, {"pValue1", "abc"}}},
      // A value that is no UTF-8 never reaches the engine: no stored text is equal to it.
      {"equal to bytes that are no UTF-8", C::Equal("GUID", "g\xFF"), "1 = 0", "1 = 0", {}},
      {"not equal to them", C::NotEqual("Comment", "\xED\xA0\x80"), "ZEN_Item.Comment IS NOT NULL",
       "ZEN_Item.\"COMMENT\" IS NOT NULL", {}},
      {"in without them", C::In("GUID", {"a", "\xC3("}), "ZEN_Item.GUID IN (:pValue0)",
       "ZEN_Item.GUID IN (CAST(:pValue0 AS VARCHAR(64)))", {{"pValue0", "a"}}},
      {"in of nothing but them", C::In("GUID", {"\xFF", "\xC0\xAF"}), "1 = 0", "1 = 0", {}},
      {"start of a text without them", C::PrefixIn("HRID", 2, {"\xFF" "ab", "xyz"}), "LEFT(ZEN_Item.HRID, 2) IN (:pValue0)",
       "RPAD(ZEN_Item.HRID, 2) IN (CAST(:pValue0 AS VARCHAR(64)))", {{"pValue0", "xy"}}},
      {"start of a text of nothing but them", C::PrefixIn("HRID", 2, {"\xFF"}), "1 = 0", "1 = 0", {}},
      {"a value over the bound length stays a literal", C::Equal("HRID", std::string(17, 'x')),
       "ZEN_Item.HRID = '" + std::string(17, 'x') + "'", "ZEN_Item.HRID = '" + std::string(17, 'x') + "'", {}},
  };
  for (const Case& k : cases) {
    for (bool casting : {false, true}) {
      // Fresh for each rendering, because parameters are added to the list; a list kept from the
      // last round would still hold that round's values.
      TSQLParams params;
      TRenderedSqlCondition r;
      std::string error;
      ASSERT_TRUE(RenderSqlCondition(k.Condition, Columns(), casting ? CastingDialect() : PlainDialect(), params, r,
                                     error))
          << k.Name << ": " << error;
      EXPECT_EQ(r.Condition, casting ? k.Casting : k.Plain) << k.Name;
      EXPECT_EQ(params, k.Params) << k.Name;
      // No case here sets an order or a limit or holds a client text, so both have to stay at
      // their defaults.
      EXPECT_EQ(r.OrderBy, "") << k.Name;
      EXPECT_EQ(r.Limit, 0) << k.Name;
    }
  }
}

// No value is ever written into the text, whatever it holds: quotes of both kinds,
// backslashes, NUL, a statement separator, a comment.
TEST(SqlCondition, HostileValuesOnlyEverBecomeParameters) {
  // The value with the NUL is given its length, 3; built from the bare literal it would end after
  // the "a".
  const std::vector<std::string> hostile = {"O'Brien", "a\\' OR 1=1 -- ", std::string("a\0b", 3), "\"x\"",
                                            "x'; DROP TABLE ZEN_Item; --", "/* c */"};
  for (const std::string& v : hostile) {
    // The prefix length of 100 is longer than each of the values, so PrefixIn binds them uncut and
    // the comparison with v below holds for it too.
    for (const TSqlCondition& c :
         {C::Equal("HRID", v), C::In("HRID", {v, v}), !C::NotEqual("HRID", v), C::PrefixIn("HRID", 100, {v})}) {
      TSQLParams params;
      TRenderedSqlCondition r;
      std::string error;
      TSqlConditionDialect d = PlainDialect();
      // Binds every value whatever its length. The one with DROP TABLE is over 16 bytes and would
      // otherwise be written as a literal, which is not the path tested here.
      d.MaxBoundText = 0;
      ASSERT_TRUE(RenderSqlCondition(c, Columns(), d, params, r, error)) << error;
      // The plain dialect wraps no names, so a correct condition holds none of these characters
      // itself; one that turns up can only come from a value.
      EXPECT_EQ(r.Condition.find_first_of("'\\\";"), std::string::npos) << r.Condition;
      EXPECT_EQ(r.Condition.find('\0'), std::string::npos);
      // Without this the loop below would pass for an empty list and prove nothing.
      ASSERT_FALSE(params.empty());
      for (const auto& [name, value] : params) EXPECT_EQ(value, v) << name;
    }
  }
}

// An order comparison with bytes that are no UTF-8 has no answer: the read is refused.
TEST(SqlCondition, AnOrderComparisonWithBytesThatAreNoUTF8IsRefused) {
  TSQLParams params;
  TRenderedSqlCondition r;
  std::string error;
  // Equality with such bytes can be answered with "1 = 0" and inequality with IS NOT NULL, but
  // "less than" has no such constant answer, so rendering returns false and names the column.
  EXPECT_FALSE(RenderSqlCondition(C::Compare("HRID", C::TOperator::Less, "a\xFF"), Columns(), PlainDialect(), params,
                                  r, error));
  EXPECT_EQ(error, "The value compared with HRID is not UTF-8.");
  EXPECT_TRUE(params.empty());
}

TEST(SqlCondition, UnknownColumnsAreRefused) {
  // Besides plain unknown names: a name with SQL behind it, a name that already carries the view's
  // qualifier (typed conditions take bare names), an unknown name in the second half of an &&, and
  // one that stands only in the order.
  for (const TSqlCondition& c :
       {C::Equal("Password", "x"), C::In("GUID; drop", {"a"}), C::IsNull("ZEN_Item.GUID"),
        C::Equal("HRID", "x") && C::Equal("Nope", "y"), C::Equal("GUID", "g").OrderedBy("Nope"),
        C::PrefixIn("Nope", 10, {"a"})}) {
    TSQLParams params;
    TRenderedSqlCondition r;
    std::string error;
    EXPECT_FALSE(RenderSqlCondition(c, Columns(), PlainDialect(), params, r, error)) << c.Describe();
    EXPECT_NE(error.find("Unknown column"), std::string::npos) << error;
    // A failed rendering hands out no partial text, even where one half was valid, as in HRID =
    // 'x' && Nope = 'y'. A caller that overlooked the result would otherwise read by half a
    // condition.
    EXPECT_TRUE(r.Condition.empty());
  }
}

TEST(SqlCondition, ClientTextGoesThroughItsReaderAndTypedOrderAndLimitWin) {
  struct Case {
    const char* Name;
    TSqlCondition Condition;
    std::string Text, Order;
    int32_t Limit;
  };
  // The blank text ends with no order and limit 0, which shows that the reader was not asked: it
  // would have given HRID and 7. In the fourth case the reader still offers those, but GUID desc
  // and 1 set on the whole replace them. A limit of 2 set on the left part alone becomes the limit
  // of the combination.
  const std::vector<Case> cases = {
      {"a client text alone", C("HRID = 'a'"), "client: HRID = 'a'", "order by ZEN_Item.HRID", 7},
      {"a blank text is every row", C("   "), "", "", 0},
      {"with a typed part", C("HRID = 'a'") && C::Equal("GUID", "g"),
       "(client: HRID = 'a') AND (ZEN_Item.GUID = :pValue0)", "order by ZEN_Item.HRID", 7},
      {"typed order and limit win", (C("x") && C::Equal("GUID", "g")).OrderedBy("GUID", true).Limited(1),
       "(client: x) AND (ZEN_Item.GUID = :pValue0)", "order by ZEN_Item.GUID desc", 1},
      {"order and limit of a part carry to the whole", C::Equal("GUID", "g").Limited(2) && C::Equal("HRID", "h"),
       "(ZEN_Item.GUID = :pValue0) AND (ZEN_Item.HRID = :pValue1)", "", 2},
      {"order of several columns", C().OrderedBy("HRID").OrderedBy("Comment", true), "",
       "order by ZEN_Item.HRID, ZEN_Item.Comment desc", 0},
  };
  for (const Case& k : cases) {
    TSQLParams params;
    TRenderedSqlCondition r;
    std::string error;
    ASSERT_TRUE(RenderSqlCondition(k.Condition, Columns(), PlainDialect(), params, r, error)) << k.Name << error;
    EXPECT_EQ(r.Condition, k.Text) << k.Name;
    EXPECT_EQ(r.OrderBy, k.Order) << k.Name;
    EXPECT_EQ(r.Limit, k.Limit) << k.Name;
  }
  // A client text its reader refuses fails the whole condition with the reader's reason.
  TSQLParams params;
  TRenderedSqlCondition r;
  std::string error;
  // The semicolon makes the test's reader refuse. The valid GUID part does not save the condition,
  // since reading by it alone would return rows that the client's filter was meant to leave out.
  EXPECT_FALSE(RenderSqlCondition(C::Equal("GUID", "g") && C("a; b"), Columns(), PlainDialect(), params, r, error));
  EXPECT_EQ(error, "A statement separator");
}

// An engine that cannot write a text's start refuses the condition rather than dropping it.
TEST(SqlCondition, StartOfATextNeedsTheEngineForm) {
  TSqlConditionDialect d = PlainDialect();
  // An empty std::function is how a dialect says that it lacks a form. The whole-text comparison
  // beside it could still be written, so the failure shows that one part the engine cannot write
  // fails all.
  d.Prefix = nullptr;
  TSQLParams params;
  TRenderedSqlCondition r;
  std::string error;
  EXPECT_FALSE(RenderSqlCondition(C::PrefixIn("HRID", 10, {"a"}) && C::Equal("HRID", "a"), Columns(), d, params, r,
                                  error));
  EXPECT_EQ(error, "This connection cannot compare the start of a text.");
  EXPECT_TRUE(r.Condition.empty());
}

// GUIDs are stored in upper case: a GUID compared with a GUID member is bound in upper case,
// whatever case the caller gave it; other values, and values of other members, as given.
TEST(SqlCondition, GUIDsComparedWithGUIDMembersAreBoundInUpperCase) {
  const std::string lower = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  const std::string upper = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
  struct Case {
    const char* Name;
    TSqlCondition Condition;
    std::vector<std::string> Bound;
  };
  // The change of case depends on the column and on the value: "not-a-guid" keeps its case in a
  // GUID column, and a GUID keeps its case in HRID. In the list only the first value changes.
  const Case cases[] = {
      {"equal", C::Equal("GUID", lower), {upper}},
      {"not equal, another GUID member", C::NotEqual("ItemGUID", lower), {upper}},
      {"list", C::In("GUID", {lower, "not-a-guid", upper}), {upper, "not-a-guid", upper}},
      {"a member that holds no GUID", C::Equal("HRID", lower), {lower}},
      {"combined", C::Equal("HRID", "x") && C::In("ItemGUID", {lower}), {"x", upper}},
  };
  for (const Case& k : cases) {
    TSQLParams params;
    TRenderedSqlCondition r;
    std::string error;
    TSqlConditionDialect bindsAll = PlainDialect();
    // A GUID has 36 characters, over the plain dialect's 16; as a literal it would be missing from
    // the parameters that are compared below.
    bindsAll.MaxBoundText = 0;
    ASSERT_TRUE(RenderSqlCondition(k.Condition, Columns(), bindsAll, params, r, error)) << k.Name << error;
    std::vector<std::string> bound;
    // Only the values are compared, in the order of binding, so "combined" expects "x" of the left
    // side first.
    for (const auto& [name, value] : params) bound.push_back(value);
    EXPECT_EQ(bound, k.Bound) << k.Name;
  }
}

TEST(SqlCondition, DescribeShowsValuesForLogsOnly) {
  // The readable form uses the column names as given, without qualifier or markers, and a client's
  // text appears as it was written.
  EXPECT_EQ((C::Equal("GUID", "g") && C::In("HRID", {"a", "b"})).Limited(1).Describe(),
            "GUID = 'g' AND HRID IN ('a', 'b') limit 1");
  EXPECT_EQ(C("HRID = 'x'").OrderedBy("HRID", true).Describe(), "HRID = 'x' order by HRID desc");
  EXPECT_EQ(C::PrefixIn("HRID", 100, {"a"}).Describe(), "first 100 of HRID IN ('a')");
  EXPECT_TRUE(C().Empty());
  // Empty() asks for no limit and no order as well as no condition, so every row with a limit is
  // not empty.
  EXPECT_FALSE(C().Limited(1).Empty());
  EXPECT_TRUE(C("  ").Empty());
}

// Blanks alone (spaces, tabs, line breaks) are no condition; a control character is the
// client's text, for the whitelist to refuse, never every row.
TEST(SqlCondition, OnlyBlanksMakeAnEmptyClientText) {
  for (const std::string& blank : {std::string(), std::string(" \t\r\n ")}) {
    EXPECT_TRUE(C(blank).Empty()) << blank;
    EXPECT_EQ(C::ClientText(blank).Kind(), C::TKind::All);
  }
  // The NUL is built by count because a literal holding only a NUL would give an empty string,
  // which is the blank case above. " \x1B " shows that blanks around a control character do not
  // make the text blank.
  for (const std::string& text : {std::string(1, '\0'), std::string("\x01"), std::string(" \x1B "), std::string("\x7F")}) {
    EXPECT_EQ(C(text).Kind(), C::TKind::ClientText) << int(text[0]);
    // The text is kept byte for byte, with its outer blanks, so the reader sees what the client
    // sent.
    EXPECT_EQ(C(text).Text(), text);
  }
}

}  // namespace
}  // namespace quarn
