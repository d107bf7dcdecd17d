// Query objects: the SQL text they write (golden strings), the checks on what goes into the
// text, their XML and JSON forms read back into fresh objects, copies, and the registry.
#include "data/SystemLinqObjects.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/SystemExceptions.h"
#include "base/SystemExt.h"
#include "base/SystemXML.h"
#include "base/pvx_json.h"

namespace quarn {
namespace {

// Returns a bare pointer, so the caller must hand it at once to a list that owns its elements or
// to a unique_ptr. The kind decides how the same string is written: Ident("a") gives a after the
// name check, Str("a") gives 'a' with escaping.
TQueryReference* Ident(const std::string& name) { return new TQueryReference(TDBValue(name), rkIdentifier); }
TQueryReference* Str(const std::string& value) { return new TQueryReference(TDBValue(value), rkStringLiteral); }
TQueryReference* Int(int64_t value) { return new TQueryReference(TDBValue(value), rkInteger); }

// An expression of terms joined by operators (given in order).
TQueryExpression* Expr(std::vector<TSQLObject*> terms, std::vector<TOperatorKind> ops, bool parens = false,
                       TExpressionConvertor convertor = ecPlus, const std::string& alias = {}) {
  // Ownership of every term passes to the new expression, so one term pointer must not be given to
  // two expressions. The number of operators is not matched against the number of terms here; two
  // of the golden cases depend on being able to pass too few or too many.
  auto* e = new TQueryExpression();
  for (TSQLObject* t : terms) e->Terms.Add(t);
  for (TOperatorKind k : ops) e->Operators.Add(new TQueryOperator(k));
  e->UseParanthesis = parens;
  e->Convertor = convertor;
  e->Alias = alias;
  return e;
}

// Takes ownership of `on`. The kind is stored unchecked, which lets the failure cases pass a value
// outside TJoinKind and see ToSQL refuse it.
TQueryJoin* Join(const std::string& table, const std::string& alias, TJoinKind kind, TQueryExpression* on) {
  auto* j = new TQueryJoin();
  j->TableName = table;
  j->Alias = alias;
  j->Kind = kind;
  // A new join already holds an empty expression from its constructor; reset frees that one before
  // keeping `on`.
  j->Expression.reset(on);
  return j;
}

// Builds the smallest select the cases start from: one identifier column and at most one table. An
// empty alias leaves out the "AS" part, as in "SELECT a FROM T".
std::unique_ptr<TQuerySelect> Select(const std::string& column, const std::string& table,
                                     const std::string& alias = {}) {
  auto s = std::make_unique<TQuerySelect>();
  s->SelectExpressions.Add(Expr({Ident(column)}, {}));
  // With an empty table name the list stays empty, so a case can put a join first or use a
  // sub-select as the only source.
  if (!table.empty()) s->Tables.Add(new TQueryTable(table, alias));
  return s;
}

// One golden case. Build is a function rather than a finished object, so that each object is
// created only when its case runs and is freed at the end of that round.
struct TSQLCase {
  const char* Name;
  std::function<std::unique_ptr<TSQLObject>()> Build;
  std::string Expected;
};

// Each case builds a tree, and the whole text must match, spaces included. A change in spacing, in
// the case of a keyword or in the order of clauses therefore fails here even where the database
// would accept both forms.
TEST(LinqObjects, ToSQLGoldenTexts) {
  const std::vector<TSQLCase> cases = {
      {"empty select", [] { return std::make_unique<TQuerySelect>(); }, "SELECT  FROM "},
      {"alias, order, limit and offset",
       [] {
         auto s = std::make_unique<TQuerySelect>();
         s->SelectExpressions.Add(Expr({Ident("a")}, {}, false, ecPlus, "x"));
         s->Tables.Add(new TQueryTable("T", "t"));
         s->OrderByList.Add(new TQueryOrderBy("t", "a", osDescending));
         // RangeHowMany becomes LIMIT and RangeStart becomes OFFSET. The setting order does not
         // matter: LIMIT is written first, giving "LIMIT 10 OFFSET 20".
         s->RangeHowMany = 10;
         s->RangeStart = 20;
         return s;
       },
       "SELECT a AS x FROM T AS t ORDER BY t.a DESC LIMIT 10 OFFSET 20"},
      {"no limit: no offset either",
       [] {
         auto s = Select("a", "T");
         // RangeHowMany stays at its default of -1, which means no limit, and the offset is then
         // dropped as well.
         s->RangeStart = 20;
         return s;
       },
       "SELECT a FROM T"},
      {"limit without offset",
       [] {
         auto s = Select("a", "T");
         s->RangeHowMany = 5;
         return s;
       },
       "SELECT a FROM T LIMIT 5"},
      {"limit 0 with offset 0",
       [] {
         auto s = Select("a", "T");
         // Zero is a real limit and not a mark for "unset"; only the negative default leaves the
         // clause out. A test for a non-zero value in ToSQL would lose both clauses here.
         s->RangeHowMany = 0;
         s->RangeStart = 0;
         return s;
       },
       "SELECT a FROM T LIMIT 0 OFFSET 0"},
      {"several expressions and tables",
       [] {
         auto s = Select("a", "T", "t");
         s->SelectExpressions.Add(Expr({Ident("u.b")}, {}, false, ecPlus, "y"));
         s->Tables.Add(new TQueryTable("U", "u"));
         // A dotted name passes the name check part by part, and the empty alias adds no " AS ".
         s->Tables.Add(new TQueryTable("db.V", ""));
         return s;
       },
       "SELECT a, u.b AS y FROM T AS t, U AS u, db.V"},
      {"distinct is not written",
       [] {
         auto s = Select("*", "T");
         s->IsDistinct = true;
         return s;
       },
       "SELECT * FROM T"},
      {"where, group by, order by without table",
       [] {
         auto s = Select("t.*", "T", "t");
         // The where expression exists from construction, so terms can be added straight away.
         // While it has no terms no WHERE is written, as the shorter cases above show.
         s->WhereExpression->Terms.Add(Ident("a"));
         s->WhereExpression->Terms.Add(Int(1));
         s->WhereExpression->Operators.Add(new TQueryOperator(okGreaterThanEqual));
         // GROUP BY uses the field name alone: the table "t" of this entry and the alias "bb" of
         // the next do not reach the text, which reads "GROUP BY a, b".
         s->GroupByList.Add(new TQueryField("t", "a"));
         s->GroupByList.Add(new TQueryField("", "b", "bb"));
         s->OrderByList.Add(new TQueryOrderBy("", "a"));
         s->OrderByList.Add(new TQueryOrderBy("t", "b", osDescending));
         return s;
       },
       "SELECT t.* FROM T AS t WHERE a >= 1 GROUP BY a, b ORDER BY .a ASC, t.b DESC"},
      {"joins of every kind",
       [] {
         auto s = Select("a", "T", "t");
         // Joins sit in the same list as plain tables, but each is written with its own keyword
         // and ON condition instead of a comma.
         s->Tables.Add(Join("U", "u", jkInner, Expr({Ident("t.id"), Ident("u.id")}, {okEqual})));
         s->Tables.Add(Join("V", "", jkOuterLeft, Expr({Ident("v.id"), Ident("t.id")}, {okEqual})));
         // The parentheses after ON come from the expression's own UseParanthesis flag; the join
         // adds none, as the two joins before it show.
         s->Tables.Add(Join("W", "w", jkOuterRight, Expr({Ident("w.id"), Ident("t.id")}, {okEqual}, true)));
         return s;
       },
       "SELECT a FROM T AS t INNER JOIN U AS u ON t.id = u.id LEFT JOIN V ON v.id = t.id"
       " RIGHT JOIN W AS w ON (w.id = t.id)"},
      {"a join listed before the table",
       [] {
         auto s = Select("a", "");
         // The list order is join, then table, yet the text must name T first: plain tables are
         // written before joins wherever they stand in the list.
         s->Tables.Add(Join("U", "u", jkInner, Expr({Ident("t.id"), Ident("u.id")}, {okEqual})));
         s->Tables.Add(new TQueryTable("T", "t"));
         return s;
       },
       "SELECT a FROM T AS t INNER JOIN U AS u ON t.id = u.id"},
      {"sub-selects after the tables",
       [] {
         auto s = Select("a", "T");
         auto sub = Select("b", "U");
         sub->SubselectAlias = "s";
         // release hands the inner select to the list that will free it; keeping the unique_ptr as
         // owner too would free it twice. The alias lives on the inner select and is written after
         // its closing parenthesis, without "AS".
         s->SubSelects.Add(sub.release());
         auto sub2 = Select("c", "V");
         sub2->SubselectAlias = "s2";
         s->SubSelects.Add(sub2.release());
         return s;
       },
       "SELECT a FROM T, (SELECT b FROM U) s, (SELECT c FROM V) s2"},
      {"sub-select alone",
       [] {
         auto s = Select("a", "");
         auto sub = Select("b", "U");
         sub->SubselectAlias = "s";
         s->SubSelects.Add(sub.release());
         return s;
       },
       "SELECT a FROM (SELECT b FROM U) s"},
      {"unions by the kind of each united select",
       [] {
         auto s = Select("a", "T");
         s->RangeHowMany = 3;
         auto u1 = Select("b", "U");
         // The joining keyword is taken from the select being added, not from the one that holds
         // the list: u1 is preceded by UNION and u2 by UNION ALL.
         u1->UnionKind = ukUnion;
         auto u2 = Select("c", "V");
         u2->UnionKind = ukUnionAll;
         s->UnionList.Add(u1.release());
         s->UnionList.Add(u2.release());
         s->UnionKind = ukUnionAll;  // its own kind does not matter here
         return s;
       },
       "SELECT a FROM T LIMIT 3 UNION SELECT b FROM U UNION ALL SELECT c FROM V"},
      {"string literal with a quote", [] { return std::unique_ptr<TSQLObject>(Str("O'Brien")); }, "'O''Brien'"},
      {"string literal with a backslash and a zero byte",
       [] { return std::unique_ptr<TSQLObject>(Str(std::string("a\\' OR 1=1 -- \0x", 16))); },
       "'a\\\\'' OR 1=1 -- \\0x'"},
      {"string literal of a number",
       [] { return std::make_unique<TQueryReference>(TDBValue(int64_t{12}), rkStringLiteral); },
       "'12'"},
      {"integer literal", [] { return std::unique_ptr<TSQLObject>(Int(-42)); }, "-42"},
      {"double literal", [] { return std::make_unique<TQueryReference>(TDBValue(1.5), rkDouble); }, "1.5"},
      {"number given as text", [] { return std::make_unique<TQueryReference>(TDBValue(std::string("2.5E3")), rkDouble); }, "2.5E3"},
      {"date-time literal reads the day first",
       [] {
         // The parts are year, month, day, hour, minute, second and millisecond. Day 29 cannot be
         // a month, so a swapped order would show in "29.08.2019", and the 42 milliseconds have no
         // place in the text.
         return std::make_unique<TQueryReference>(TDBValue(TDBDateTime{EncodeDateTime(2019, 8, 29, 13, 5, 7, 42)}),
                                                  rkDateTime);
       },
       "STR_TO_DATE('29.08.2019 13:05:07', '%d.%m.%Y %H:%i:%s')"},
      {"date-time from a plain number",
       [] { return std::make_unique<TQueryReference>(TDBValue(EncodeDate(2001, 2, 3) + 0.5), rkDateTime); },
       "STR_TO_DATE('03.02.2001 12:00:00', '%d.%m.%Y %H:%i:%s')"},
      {"function call",
       [] {
         // An identifier becomes a call once it has Parameters; without them the same object would
         // write just its name. The golden text also fixes the space after the opening
         // parenthesis.
         auto* f = Ident("F");
         f->Parameters.Add(Ident("a"));
         f->Parameters.Add(Ident("b"));
         return std::unique_ptr<TSQLObject>(f);
       },
       "F( a, b)"},
      {"function with one argument and a qualifier that is not written",
       [] {
         auto* f = Ident("COUNT");
         f->Qualifier = "ignored";
         // "*" goes through the identifier check here, which accepts it as a whole name.
         f->Parameters.Add(Ident("*"));
         return std::unique_ptr<TSQLObject>(f);
       },
       "COUNT( *)"},
      {"NOT in parentheses",
       [] { return std::unique_ptr<TSQLObject>(Expr({Ident("a"), Ident("b")}, {okEqual}, true, ecNot)); },
       "NOT (a = b)"},
      {"minus prefix",
       [] { return std::unique_ptr<TSQLObject>(Expr({Ident("a"), Int(2)}, {okPlus}, true, ecMinus)); },
       "- (a + 2)"},
      {"more terms than operators end with the last term",
       [] { return std::unique_ptr<TSQLObject>(Expr({Ident("a"), Ident("b"), Ident("c")}, {okEqual})); },
       "a = bc"},
      {"operators past the last term are not written",
       [] { return std::unique_ptr<TSQLObject>(Expr({Ident("a"), Ident("b")}, {okEqual, okAND, okOR})); },
       "a = b and "},
      {"nested expressions",
       [] {
         // The parentheses belong to the two inner expressions; the outer one has none and only
         // sets Or between their texts.
         return std::unique_ptr<TSQLObject>(Expr({Expr({Ident("a"), Int(1)}, {okEqual}, true), Expr({Ident("b"), Str("x")}, {okNotEqual}, true)},
                                                 {okOR}));
       },
       "(a = 1) Or (b <> 'x')"},
      {"where expression as a select's condition",
       [] {
         auto s = Select("a", "T");
         s->WhereExpression->Terms.Add(Expr({Ident("a"), Str("it's")}, {okEqual}, true));
         // NULL is passed as an identifier, so it is written as the bare word. As a string literal
         // it would become 'NULL' in quotes, a different condition.
         s->WhereExpression->Terms.Add(Expr({Ident("b"), Ident("NULL")}, {okIS}, true, ecNot));
         s->WhereExpression->Operators.Add(new TQueryOperator(okAND));
         return s;
       },
       "SELECT a FROM T WHERE (a = 'it''s') and NOT (b Is NULL)"},
  };
  // The EXPECT checks do not stop the loop, so one run reports every case that differs, each
  // labelled with its name.
  for (const auto& c : cases) {
    std::unique_ptr<TSQLObject> obj = c.Build();
    EXPECT_EQ(obj->ToSQL(), c.Expected) << c.Name;
    // ToSQL changes nothing: asking twice gives the same text.
    EXPECT_EQ(obj->ToSQL(), c.Expected) << c.Name;
  }
}

// Checks the texts through TQueryOperator::ToSQL and, at the same time, the position of each
// operator in the enumeration. Positions matter beyond this file's texts, since the JSON form
// sends enumerations as numbers: a new operator put in the middle would change the meaning of
// stored queries.
TEST(LinqObjects, OperatorTexts) {
  const std::vector<std::pair<TOperatorKind, const char*>> texts = {
      {okEqual, "="},       {okGreaterThan, ">"},       {okLessThan, "<"}, {okLessThanEqual, "<="},
      {okGreaterThanEqual, ">="}, {okNotEqual, "<>"},   {okIN, "In"},      {okIS, "Is"},
      {okAS, "As"},         {okPlus, "+"},              {okMinus, "-"},    {okOR, "Or"},
      {okXOR, "Xor"},       {okMultiply, "*"},          {okDivide, "/"},   {okDIV, "DIV"},
      {okFloatDiv, "/"},    {okMOD, "MOD"},             {okAND, "and"},    {okSHL, "SHL"},
      {okSHR, "SHR"},
  };
  // Must be a hard stop: with an entry missing, the position check in the loop would no longer
  // prove that the whole enumeration is covered.
  ASSERT_EQ(texts.size(), 21u);
  for (size_t i = 0; i < texts.size(); ++i) {
    // The table has to be in declaration order, from okEqual at 0 to okSHR at 20. The text alone
    // could not tell every entry apart, as okDivide and okFloatDiv both write "/".
    EXPECT_EQ(static_cast<size_t>(texts[i].first), i);
    TQueryOperator op(texts[i].first);
    EXPECT_EQ(op.ToSQL(), texts[i].second) << i;
  }
  // 21 is the first value past okSHR and 200 is far beyond but still fits the one-byte
  // enumeration. Both must give the fallback text and not read outside a table.
  EXPECT_EQ(TQueryOperator(static_cast<TOperatorKind>(21)).ToSQL(), "unknown");
  EXPECT_EQ(TQueryOperator(static_cast<TOperatorKind>(200)).ToSQL(), "unknown");
}

// The message of the exception that `f` raises ("" when none).
std::string Raised(const std::function<void()>& f) {
  // Only the library's Exception is turned into a message. Another exception type leaves this
  // function and is reported by the test framework as a failure of the whole test.
  try {
    f();
  } catch (const Exception& e) {
    return e.Message();
  }
  // Since each case expects a non-empty message, a call that does not raise shows up as a mismatch
  // against "".
  return {};
}

// Runs ToSQL on trees with a single bad part and compares the full message, including the refused
// text. Each place that takes a name has its own case, because a check missing in one clause would
// not be noticed through another.
TEST(LinqObjects, FailuresAndRefusedText) {
  struct TCase {
    const char* Name;
    std::function<void()> Run;
    std::string Message;
  };
  const std::vector<TCase> cases = {
      {"reference kind out of range",
       [] { TQueryReference(TDBValue(std::string("a")), static_cast<TReferenceKind>(7)).ToSQL(); },
       "Unknown reference kind: 7"},
      {"join kind out of range",
       [] {
         // Everything but the join kind is valid, so the message can only come from the kind. When
         // ToSQL raises, the local unique_ptr still frees the whole tree.
         auto s = Select("a", "T");
         s->Tables.Add(Join("U", "", static_cast<TJoinKind>(5), Expr({Ident("a")}, {})));
         s->ToSQL();
       },
       "Unknown join kind: 5"},
      {"the base has no text", [] { TSQLObject().ToSQL(); }, "Abstract Error"},
      {"a command has no text", [] { TQueryCommand().ToSQL(); }, "Abstract Error"},
      // Names that would change the statement are refused, wherever they come from.
      {"table name", [] { Select("a", "T; DROP TABLE x")->ToSQL(); }, "Invalid SQL name: T; DROP TABLE x"},
      {"table alias", [] { Select("a", "T", "t WHERE 1=1")->ToSQL(); }, "Invalid SQL name: t WHERE 1=1"},
      {"expression alias",
       [] {
         auto s = Select("a", "T");
         // Index 0 is the column that Select adds by itself.
         s->SelectExpressions[0]->Alias = "x, password";
         s->ToSQL();
       },
       "Invalid SQL name: x, password"},
      {"join table",
       [] {
         auto s = Select("a", "T");
         s->Tables.Add(Join("U --", "", jkInner, Expr({Ident("a")}, {})));
         s->ToSQL();
       },
       "Invalid SQL name: U --"},
      {"group field",
       [] {
         auto s = Select("a", "T");
         // The field name is tested with an empty table name, so the message can only come from
         // the field.
         s->GroupByList.Add(new TQueryField("", "a)"));
         s->ToSQL();
       },
       "Invalid SQL name: a)"},
      {"order table",
       [] {
         auto s = Select("a", "T");
         s->OrderByList.Add(new TQueryOrderBy("t/**/", "a"));
         s->ToSQL();
       },
       "Invalid SQL name: t/**/"},
      {"sub-select alias",
       [] {
         auto s = Select("a", "T");
         auto sub = Select("b", "U");
         // The bad alias is set on the inner select, but the refusal has to come up through ToSQL
         // of the outer one, which holds it.
         sub->SubselectAlias = "s UNION SELECT 1";
         s->SubSelects.Add(sub.release());
         s->ToSQL();
       },
       "Invalid SQL name: s UNION SELECT 1"},
      {"identifier", [] { std::unique_ptr<TQueryReference>(Ident("a) OR (1=1"))->ToSQL(); }, "Invalid SQL name: a) OR (1=1"},
      {"star inside a name", [] { std::unique_ptr<TQueryReference>(Ident("a.*.b"))->ToSQL(); }, "Invalid SQL name: a.*.b"},
      {"number that is not one",
       [] { TQueryReference(TDBValue(std::string("1 OR 1=1")), rkInteger).ToSQL(); },
       "Invalid number in a query: 1 OR 1=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(Raised(c.Run), c.Message) << c.Name;
}

// A select that uses every kind of member.
std::unique_ptr<TQuerySelect> FullSelect() {
  // Shared input of the round-trip, copy and replacement tests. Members mostly get values other
  // than their defaults, because a member lost on the way would otherwise read back as its default
  // and look correct. A new serialised member of the model should be set here too.
  auto s = std::make_unique<TQuerySelect>();
  s->TableName = "ignored";
  s->SelectExpressions.Add(Expr({Ident("t.a")}, {}, false, ecPlus, "x"));
  // The two arguments are of different classes, a reference and an expression, so reading
  // Parameters back has to restore the right class for each element.
  auto* count = Ident("COUNT");
  count->Qualifier = "q";
  count->Parameters.Add(Ident("*"));
  count->Parameters.Add(Expr({Ident("b"), Int(2)}, {okMultiply}, true));
  auto* e = Expr({count}, {}, false, ecPlus, "n");
  // Deliberately differs from the terms, which hold a second argument, so it is visible that this
  // string travels as its own member and is not rebuilt from them.
  e->ExprString = "COUNT(*)";
  s->SelectExpressions.Add(e);
  s->Tables.Add(new TQueryTable("T", "t"));
  s->Tables.Add(Join("U", "u", jkOuterLeft, Expr({Ident("t.id"), Ident("u.id")}, {okEqual})));
  // ecNot differs from the default ecPlus, and "it's" is a text found nowhere else in the tree;
  // the XML test searches for it to show that values are left out.
  s->WhereExpression->Terms.Add(Expr({Ident("t.a"), Str("it's")}, {okEqual}, true, ecNot));
  s->WhereExpression->Terms.Add(Ident("t.b"));
  s->WhereExpression->Operators.Add(new TQueryOperator(okAND));
  s->WhereExpression->UseParanthesis = true;
  s->IsDistinct = true;
  s->RangeStart = 20;
  s->RangeHowMany = 10;
  s->GroupByList.Add(new TQueryField("t", "a", "ga"));
  s->OrderByList.Add(new TQueryOrderBy("t", "a", osDescending));
  s->OrderByList.Add(new TQueryOrderBy("", "n"));
  auto u = Select("c", "V");
  // Both the united select and the outer one (below) get ukUnionAll, since the default ukUnion
  // could not show whether the member was read.
  u->UnionKind = ukUnionAll;
  s->UnionList.Add(u.release());
  auto sub = Select("d", "W");
  sub->SubselectAlias = "sw";
  s->SubSelects.Add(sub.release());
  s->SubselectAlias = "outer";
  s->UnionKind = ukUnionAll;
  return s;
}

std::string ToXML(TSerializable& obj) {
  TXMLDocument doc("Query");
  obj.Serialize(doc);
  return doc.Value();
}

// Reads into a newly built select, so whatever differs from the defaults afterwards must have come
// from the XML text.
std::unique_ptr<TQuerySelect> FromXML(const std::string& xml) {
  TXMLDocument doc;
  doc.SetValue(xml);
  auto s = std::make_unique<TQuerySelect>();
  s->DeSerialize(doc);
  return s;
}

// Compares the XML of the object read back with the first XML, then looks at single members. The
// text comparison alone would miss a member that is never written, because it would be absent from
// both texts.
TEST(LinqObjects, XMLFormRoundTrips) {
  auto s = FullSelect();
  const std::string xml = ToXML(*s);
  auto back = FromXML(xml);

  // Writing the object read back gives the same text: every serialised member came back.
  EXPECT_EQ(ToXML(*back), xml);

  // Polymorphic members come back as their own classes.
  ASSERT_EQ(back->Tables.Count(), 2);
  EXPECT_EQ(back->Tables[0]->ClassInfo(), TQueryTable::StaticClassInfo());
  // A hard stop, unlike the check above it, because the static_cast that follows is undefined for
  // an object that is not a join.
  ASSERT_EQ(back->Tables[1]->ClassInfo(), TQueryJoin::StaticClassInfo());
  auto* join = static_cast<TQueryJoin*>(back->Tables[1]);
  EXPECT_EQ(join->Kind, jkOuterLeft);
  EXPECT_EQ(join->Alias, "u");
  ASSERT_TRUE(join->Expression);
  EXPECT_EQ(join->Expression->Terms.Count(), 2);
  ASSERT_EQ(back->WhereExpression->Terms.Count(), 2);
  EXPECT_EQ(back->WhereExpression->Terms[0]->ClassInfo(), TQueryExpression::StaticClassInfo());
  EXPECT_EQ(back->WhereExpression->Terms[1]->ClassInfo(), TQueryReference::StaticClassInfo());
  EXPECT_TRUE(back->WhereExpression->UseParanthesis);
  EXPECT_EQ(static_cast<TQueryExpression*>(back->WhereExpression->Terms[0])->Convertor, ecNot);

  // A reference keeps its kind, qualifier and arguments, but not its value.
  auto* count = static_cast<TQueryReference*>(back->SelectExpressions[1]->Terms[0]);
  EXPECT_EQ(count->Kind, rkIdentifier);
  EXPECT_EQ(count->Qualifier, "q");
  // Null shows that the value was not read. The kind rkIdentifier with its qualifier and arguments
  // survives, but a query read from XML needs its values filled in before its text is complete.
  EXPECT_TRUE(DBValueIsNull(count->Value));
  ASSERT_EQ(count->Parameters.Count(), 2);
  EXPECT_EQ(count->Parameters[0]->ClassInfo(), TQueryReference::StaticClassInfo());
  EXPECT_EQ(count->Parameters[1]->ClassInfo(), TQueryExpression::StaticClassInfo());
  EXPECT_EQ(back->SelectExpressions[1]->ExprString, "COUNT(*)");
  EXPECT_EQ(back->SelectExpressions[1]->Alias, "n");

  // Scalars, plain lists, nested selects.
  EXPECT_EQ(back->TableName, "ignored");
  EXPECT_TRUE(back->IsDistinct);
  EXPECT_EQ(back->RangeStart, 20);
  EXPECT_EQ(back->RangeHowMany, 10);
  EXPECT_EQ(back->SubselectAlias, "outer");
  EXPECT_EQ(back->UnionKind, ukUnionAll);
  ASSERT_EQ(back->GroupByList.Count(), 1);
  EXPECT_EQ(back->GroupByList[0]->Alias, "ga");
  ASSERT_EQ(back->OrderByList.Count(), 2);
  EXPECT_EQ(back->OrderByList[0]->OrderType, osDescending);
  EXPECT_EQ(back->OrderByList[1]->FieldName, "n");
  ASSERT_EQ(back->UnionList.Count(), 1);
  EXPECT_EQ(back->UnionList[0]->UnionKind, ukUnionAll);
  EXPECT_EQ(back->UnionList[0]->Tables[0]->TableName, "V");
  ASSERT_EQ(back->SubSelects.Count(), 1);
  EXPECT_EQ(back->SubSelects[0]->SubselectAlias, "sw");

  // The parts of the text that do not come from values are the same.
  const std::string text = back->ToSQL();
  for (const char* part : {" AS x", " AS n", " FROM T AS t, (", ") sw LEFT JOIN U AS u ON ", " WHERE (NOT (",
                           " GROUP BY a ORDER BY t.a DESC, .n ASC LIMIT 10 OFFSET 20 UNION ALL SELECT  FROM V"})
    EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
}

// Fixes the order in which members are written, which is part of the form that other readers of
// the XML may see. Members of the base class come before those of the derived one, as TableName
// does here.
TEST(LinqObjects, XMLMembersAreWrittenInOrder) {
  auto s = FullSelect();
  const std::string xml = ToXML(*s);
  // Looks for each tag after the place where the previous one was found. Other tags may stand
  // between them, so this proves relative order and not that the members are neighbours.
  auto inOrder = [&](const std::vector<std::string>& tags) {
    size_t at = 0;
    for (const auto& tag : tags) {
      // Only the start of the tag is matched, so attributes after the name do no harm. A pattern
      // such as "OrderType>osDescending" goes on into the content and checks the value as well.
      const size_t found = xml.find("<" + tag, at);
      if (found == std::string::npos) return testing::AssertionFailure() << tag << " missing after " << at;
      // Steps past the "<" just found, so that the same tag cannot satisfy two entries of the
      // list.
      at = found + 1;
    }
    return testing::AssertionSuccess();
  };
  // The select's own members, the command's first.
  EXPECT_TRUE(inOrder({"TableName", "SelectExpressions", "Tables", "WhereExpression", "IsDistinct", "RangeStart",
                       "RangeHowMany", "GroupByList", "OrderByList", "UnionList", "SubSelects", "SubselectAlias",
                       "UnionKind"}))
      << xml;
  // An order entry, a field, an expression, a reference and a join.
  EXPECT_TRUE(inOrder({"OrderType>osDescending", "TableName>t", "FieldName>a"})) << xml;
  EXPECT_TRUE(inOrder({"GroupByList", "TableName>t", "FieldName>a", "Alias>ga"})) << xml;
  EXPECT_TRUE(inOrder({"Terms", "Operators", "UseParanthesis", "Convertor>", "Alias"})) << xml;
  EXPECT_TRUE(inOrder({"Qualifier>q", "Kind>rkIdentifier", "Parameters"})) << xml;
  EXPECT_TRUE(inOrder({"TableName>U", "Alias>u", "Kind>jkOuterLeft", "Expression"})) << xml;
  // Polymorphic list entries carry their registered class names.
  EXPECT_NE(xml.find("xsi:type=\"TQueryJoin\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("xsi:type=\"TQueryReference\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("xsi:type=\"TQueryExpression\""), std::string::npos) << xml;
  // The value of a reference is not part of the form.
  EXPECT_EQ(xml.find("it's"), std::string::npos) << xml;
  // The function name would appear as "COUNT<", directly before a closing tag. ExprString also
  // contains COUNT but is followed by "(", so it does not trigger this check.
  EXPECT_EQ(xml.find("COUNT<"), std::string::npos) << xml;
}

TEST(LinqObjects, JSONFormRoundTrips) {
  auto s = FullSelect();
  auto json = CreateJSONObject(s.get());
  // The numbers expected below follow from declaration order, counted from 0: osDescending is 1,
  // rkIdentifier is 4, ecNot is 2 and ukUnionAll is 1.
  const std::string body = JSON::Stringify(*json);
  // Enumerations are their positions, Booleans 0 or 1, members in declaration order.
  for (const char* part : {"\"TableName\":\"ignored\",\"SelectExpressions\":[", "\"IsDistinct\":1,\"RangeStart\":20,"
                           "\"RangeHowMany\":10,", "\"OrderType\":1,\"TableName\":\"t\",\"FieldName\":\"a\"",
                           "\"Qualifier\":\"q\",\"Kind\":4,\"Parameters\":[", "\"SubselectAlias\":\"outer\","
                           "\"UnionKind\":1}", "\"UseParanthesis\":1,\"Convertor\":2,"})
    EXPECT_NE(body.find(part), std::string::npos) << part << " in " << body;

  auto parsed = JSON::Parse(body);
  // A hard stop, because the parsed result is dereferenced next.
  ASSERT_TRUE(parsed);
  TQuerySelect back;
  ReadJSONObject(*parsed, &back);
  EXPECT_EQ(back.TableName, "ignored");
  EXPECT_TRUE(back.IsDistinct);
  EXPECT_EQ(back.RangeStart, 20);
  EXPECT_EQ(back.RangeHowMany, 10);
  EXPECT_EQ(back.UnionKind, ukUnionAll);
  EXPECT_EQ(back.SubselectAlias, "outer");
  ASSERT_EQ(back.OrderByList.Count(), 2);
  EXPECT_EQ(back.OrderByList[0]->OrderType, osDescending);
  EXPECT_EQ(back.OrderByList[0]->TableName, "t");
  ASSERT_EQ(back.GroupByList.Count(), 1);
  EXPECT_EQ(back.GroupByList[0]->Alias, "ga");
  ASSERT_EQ(back.UnionList.Count(), 1);
  EXPECT_EQ(back.UnionList[0]->UnionKind, ukUnionAll);
  ASSERT_EQ(back.SelectExpressions.Count(), 2);
  EXPECT_EQ(back.SelectExpressions[1]->Alias, "n");
  EXPECT_EQ(back.SelectExpressions[1]->ExprString, "COUNT(*)");
  ASSERT_TRUE(back.WhereExpression);
  EXPECT_EQ(back.WhereExpression->Terms.Count(), 2);
  EXPECT_EQ(back.WhereExpression->Operators.Count(), 1);
  // The operator's symbol also came through as a number: okAND is position 18, so this proves that
  // the position is turned back into the same operator.
  EXPECT_EQ(back.WhereExpression->Operators[0]->Symbol, okAND);
  EXPECT_EQ(back.Tables.Count(), 2);
  // The parts that the JSON form carries whole write the same text again.
  TQuerySelect plain;
  plain.OrderByList.Assign(back.OrderByList);
  plain.GroupByList.Assign(back.GroupByList);
  plain.RangeStart = back.RangeStart;
  plain.RangeHowMany = back.RangeHowMany;
  // The select list and the tables are empty, which leaves the double spaces after SELECT and
  // FROM. What remains is built only from members that the JSON form carries.
  EXPECT_EQ(plain.ToSQL(), "SELECT  FROM  GROUP BY a ORDER BY t.a DESC, .n ASC LIMIT 10 OFFSET 20");
}

// Covers TLINQSerializable::DeSerializeJSON. The rule matters most for Convertor: its first value
// is ecMinus, so the general rule would turn each expression sent without a convertor into a
// negated one.
TEST(LinqObjects, JSONReadingKeepsMissingEnumerations) {
  struct Case {
    const char* what;
    TExpressionConvertor before;
    std::string json;
    TExpressionConvertor after;
  };
  // The enumeration keeps its value only when the member is absent. If it is present but unusable,
  // such as 9 or null, the general rule applies and gives ecMinus.
  const std::vector<Case> cases = {
      {"missing keeps a value set before", ecNot, R"({"Alias":"a"})", ecNot},
      {"missing keeps the default", ecPlus, R"({})", ecPlus},
      {"present is read", ecNot, R"({"Convertor":0})", ecMinus},
      {"out of range gives the first value", ecNot, R"({"Convertor":9})", ecMinus},
      {"null is no missing member", ecNot, R"({"Convertor":null})", ecMinus},
  };
  for (const Case& c : cases) {
    auto parsed = JSON::Parse(c.json);
    ASSERT_TRUE(parsed) << c.what;
    TQueryExpression e;
    e.Convertor = c.before;
    // A leftover "old" after reading would mean that the exception for enumerations had spread to
    // strings.
    e.Alias = "old";
    ReadJSONObject(*parsed, &e);
    EXPECT_EQ(e.Convertor, c.after) << c.what;
    // Strings still follow the general rule: missing gives the nil marker.
    EXPECT_EQ(e.Alias, c.json.find("Alias") != std::string::npos ? "a" : NilString) << c.what;
  }

  // Nested objects and new list elements are read the same way.
  auto parsed = JSON::Parse(R"({"TableName":"U","Expression":{"Alias":"on"}})");
  ASSERT_TRUE(parsed);
  TQueryJoin join;
  join.Kind = jkOuterRight;
  // Set on the expression the join was built with. It is still ecNot after reading only if the
  // nested object is read into that expression; a replacement would start with ecPlus.
  join.Expression->Convertor = ecNot;
  ReadJSONObject(*parsed, &join);
  EXPECT_EQ(join.TableName, "U");
  EXPECT_EQ(join.Kind, jkOuterRight);
  EXPECT_EQ(join.Expression->Convertor, ecNot);
  EXPECT_EQ(join.Expression->Alias, "on");

  // A select expression sent without its convertor keeps the plain sign: no "- " appears.
  parsed = JSON::Parse(R"({"SelectExpressions":[{"UseParanthesis":0,"Alias":"x"}],"RangeStart":-1,"RangeHowMany":-1})");
  ASSERT_TRUE(parsed);
  // Only enumerations keep their value when missing, so the JSON above sends both range members as
  // -1 to leave LIMIT and OFFSET out of the text.
  TQuerySelect select;
  ReadJSONObject(*parsed, &select);
  ASSERT_EQ(select.SelectExpressions.Count(), 1);
  EXPECT_EQ(select.SelectExpressions[0]->Convertor, ecPlus);
  // The expression has no terms, so its text is empty and only " AS x" follows SELECT. With
  // ecMinus a "- " would stand before it.
  EXPECT_EQ(select.ToSQL(), "SELECT  AS x FROM ");
}

TEST(LinqObjects, CopiesAreDeepAndKeepValues) {
  auto s = FullSelect();
  const std::string text = s->ToSQL();
  // Unlike the XML form, a clone must also carry the values: TQueryReference::CopyTo copies Value,
  // and without that the text compared below would have empty names.
  std::unique_ptr<TSerializable> copy = s->Clone();
  auto* c = dynamic_cast<TQuerySelect*>(copy.get());
  // dynamic_cast gives null if the clone were of another class, so this also checks that the real
  // class is kept.
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->ToSQL(), text);
  // The copy owns its own objects: changing or destroying the original leaves it alone.
  EXPECT_NE(c->SelectExpressions[0], s->SelectExpressions[0]);
  EXPECT_NE(c->WhereExpression.get(), s->WhereExpression.get());
  // Changes a value deep in the original, then the whole original is destroyed. If the copy shared
  // any object with it, the last comparison would see "z" or read freed memory.
  static_cast<TQueryReference*>(s->SelectExpressions[0]->Terms[0])->Value = std::string("z");
  s.reset();
  EXPECT_EQ(c->ToSQL(), text);

  TLINQDataRow row;
  // One integer, one string and one null cell, so the comparison covers different kinds of value
  // and an empty one.
  row.Cells = {TDBValue(int64_t{1}), TDBValue(std::string("a")), TDBValue()};
  auto rowCopy = row.Clone();
  EXPECT_EQ(static_cast<TLINQDataRow*>(rowCopy.get())->Cells, row.Cells);
  // A row writes nothing of its own.
  EXPECT_EQ(JSON::Stringify(*CreateJSONObject(&row)), "{}");
}

TEST(LinqObjects, ReadingReplacesOwnedElements) {
  // Reading into an object that already holds elements frees them and keeps only what was
  // read; function arguments are owned like every other list of the model.
  auto s = FullSelect();
  const std::string xml = ToXML(*s);
  auto target = FullSelect();
  // The target now holds three select expressions. Reading two more without emptying the list
  // first would give five, not the two expected below.
  target->SelectExpressions.Add(Expr({Ident("extra")}, {}));
  TXMLDocument doc;
  doc.SetValue(xml);
  target->DeSerialize(doc);
  EXPECT_EQ(target->SelectExpressions.Count(), 2);
  // Equal XML extends the check to the other lists and to the single members, which the count
  // above does not cover.
  EXPECT_EQ(ToXML(*target), xml);
  EXPECT_TRUE(TQueryReference().Parameters.FreeOnClear);
}

TEST(LinqObjects, Registration) {
  // The names stand in the order of registration, from TLINQDataRow to TQuerySelect, and match the
  // classes below index by index. A class added to the model needs an entry at the same place in
  // both lists.
  const std::vector<std::string> names = {"TLINQDataRow", "TQueryOrderBy",    "TQueryField", "TSQLObject",
                                          "TQueryOperator", "TQueryReference", "TQueryExpression", "TQueryTable",
                                          "TQueryJoin",   "TQuerySelect"};
  const std::vector<TSerializableClass> classes = {
      TLINQDataRow::StaticClassInfo(),     TQueryOrderBy::StaticClassInfo(),    TQueryField::StaticClassInfo(),
      TSQLObject::StaticClassInfo(),       TQueryOperator::StaticClassInfo(),   TQueryReference::StaticClassInfo(),
      TQueryExpression::StaticClassInfo(), TQueryTable::StaticClassInfo(),      TQueryJoin::StaticClassInfo(),
      TQuerySelect::StaticClassInfo()};
  RegisterLinqObjects();  // a second call registers nothing more
  const auto& all = SerializableRegistrations();
  std::vector<size_t> positions;
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(FindRegisteredSerializable(names[i], nullptr), classes[i]) << names[i];
    // Counts the entries under this name instead of stopping at the first, so a double
    // registration is noticed; `at` keeps the position for the order check.
    size_t count = 0, at = 0;
    for (size_t k = 0; k < all.size(); ++k)
      if (all[k].ExternalName == names[i]) {
        ++count;
        at = k;
      }
    EXPECT_EQ(count, 1u) << names[i];
    positions.push_back(at);
  }
  // Positions only have to rise, so other classes may be registered in between or before.
  for (size_t i = 1; i < positions.size(); ++i) EXPECT_LT(positions[i - 1], positions[i]) << names[i];
  // The command base is left out of the registry, so its name cannot be looked up there.
  EXPECT_EQ(FindRegisteredSerializable("TQueryCommand", nullptr), nullptr);
  // A join is also a TQueryTable; the lookup must give the name of its real class and not that of
  // its base.
  EXPECT_EQ(FindRegisteredExternalName(std::make_unique<TQueryJoin>().get()), "TQueryJoin");
  // The class names serve the factory.
  auto created = TQueryJoin::StaticClassInfo()->Create();
  // The factory must run the real constructor, since that is what creates the join's expression.
  ASSERT_TRUE(static_cast<TQueryJoin*>(created.get())->Expression);
  EXPECT_EQ(TQuerySelect::StaticClassInfo()->Create()->ClassName(), "TQuerySelect");
}

// These starting values are relied on elsewhere: -1 keeps LIMIT out, the ready-made expressions
// can be filled without a null check, and ecPlus writes no prefix.
TEST(LinqObjects, Defaults) {
  TQuerySelect s;
  EXPECT_EQ(s.RangeStart, -1);
  EXPECT_EQ(s.RangeHowMany, -1);
  ASSERT_TRUE(s.WhereExpression);
  EXPECT_EQ(s.UnionKind, ukUnion);
  EXPECT_FALSE(s.IsDistinct);
  // Each list of the select must free its elements, because the tree is built from bare pointers
  // that nothing else releases.
  for (TAbstractList* l : std::vector<TAbstractList*>{&s.SelectExpressions, &s.Tables, &s.GroupByList, &s.OrderByList,
                                                      &s.UnionList, &s.SubSelects})
    EXPECT_TRUE(l->FreeOnClear) << l->ListClassName();
  TQueryExpression e;
  EXPECT_EQ(e.Convertor, ecPlus);
  EXPECT_TRUE(e.Terms.FreeOnClear);
  EXPECT_TRUE(e.Operators.FreeOnClear);
  EXPECT_STREQ(e.Terms.ListClassName(), "_TSQLObjectList");
  EXPECT_STREQ(s.UnionList.ListClassName(), "_TQuerySelectList");
  EXPECT_EQ(e.Terms.MemberTypeName, "TSQLObject");
  TQueryJoin j;
  EXPECT_EQ(j.Kind, jkInner);
  EXPECT_TRUE(j.Expression);
  TQueryReference r;
  EXPECT_EQ(r.Kind, rkStringLiteral);
  EXPECT_TRUE(DBValueIsNull(r.Value));
  // A reference without a value still writes valid text: null as a string literal gives an empty
  // pair of quotes.
  EXPECT_EQ(r.ToSQL(), "''");
}

}  // namespace
}  // namespace quarn
