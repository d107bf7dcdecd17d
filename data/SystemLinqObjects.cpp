/*
 * Turns a tree of query objects into SQL text, and describes the classes of that tree to the
 * serializer. TQuerySelect::ToSQL is the usual root: it writes the clauses in order and asks its
 * expressions for their text, which in turn ask their terms and operators, down to the references
 * that write literals and names. Sub-selects and unions run the same method recursively. Names and
 * values are checked or escaped at the point where they enter the text, and a bad one raises an
 * error instead of giving partial SQL.
 */
#include "data/SystemLinqObjects.h"

#include <cstdio>
#include <memory>
#include <string_view>
#include <variant>

#include "base/SystemExceptions.h"
#include "base/SystemExt.h"
#include "base/pvx_json.h"

namespace quarn {

// The second argument is the base class and the rest are the members the serializer knows.
// TQueryReference::Value and TLINQDataRow::Cells are not listed, which is why those two classes
// override CopyTo. Tables is a poly list because it holds both TQueryTable and TQueryJoin objects.
QUARN_DEFINE_CLASS(TLINQSerializable, TSerializable)
QUARN_DEFINE_CLASS(TSQLObject, TLINQSerializable)
QUARN_DEFINE_CLASS(TQueryOperator, TSQLObject, QMember(TQueryOperator, Symbol))
QUARN_DEFINE_CLASS(TQueryReference, TSQLObject,
                   QMember(TQueryReference, Qualifier),
                   QMember(TQueryReference, Kind),
                   QMember(TQueryReference, Parameters).As(TMemberKind::mkPolyList))
QUARN_DEFINE_CLASS(TQueryExpression, TSQLObject,
                   QMember(TQueryExpression, Terms).As(TMemberKind::mkPolyList),
                   QMember(TQueryExpression, Operators),
                   QMember(TQueryExpression, UseParanthesis),
                   QMember(TQueryExpression, Convertor),
                   QMember(TQueryExpression, Alias),
                   QMember(TQueryExpression, ExprString))
QUARN_DEFINE_CLASS(TQueryTable, TLINQSerializable, QMember(TQueryTable, TableName), QMember(TQueryTable, Alias))
QUARN_DEFINE_CLASS(TQueryJoin, TQueryTable, QMember(TQueryJoin, Kind), QMember(TQueryJoin, Expression))
QUARN_DEFINE_CLASS(TQueryOrderBy, TLINQSerializable,
                   QMember(TQueryOrderBy, OrderType),
                   QMember(TQueryOrderBy, TableName),
                   QMember(TQueryOrderBy, FieldName))
QUARN_DEFINE_CLASS(TQueryField, TLINQSerializable,
                   QMember(TQueryField, TableName),
                   QMember(TQueryField, FieldName),
                   QMember(TQueryField, Alias))
QUARN_DEFINE_CLASS(TQueryCommand, TSQLObject, QMember(TQueryCommand, TableName))
QUARN_DEFINE_CLASS(TQuerySelect, TQueryCommand,
                   QMember(TQuerySelect, SelectExpressions),
                   QMember(TQuerySelect, Tables).As(TMemberKind::mkPolyList),
                   QMember(TQuerySelect, WhereExpression),
                   QMember(TQuerySelect, IsDistinct),
                   QMember(TQuerySelect, RangeStart),
                   QMember(TQuerySelect, RangeHowMany),
                   QMember(TQuerySelect, GroupByList),
                   QMember(TQuerySelect, OrderByList),
                   QMember(TQuerySelect, UnionList),
                   QMember(TQuerySelect, SubSelects),
                   QMember(TQuerySelect, SubselectAlias),
                   QMember(TQuerySelect, UnionKind))
QUARN_DEFINE_CLASS(TLINQDataRow, TLINQSerializable)

void RegisterLinqObjects() {
  // A function-local static is initialised once, even with several threads, so repeated calls
  // register nothing twice.
  static const bool registered = [] {
    RegisterSerializable("TLINQDataRow", TLINQDataRow::StaticClassInfo());
    RegisterSerializable("TQueryOrderBy", TQueryOrderBy::StaticClassInfo());
    RegisterSerializable("TQueryField", TQueryField::StaticClassInfo());
    RegisterSerializable("TSQLObject", TSQLObject::StaticClassInfo());
    RegisterSerializable("TQueryOperator", TQueryOperator::StaticClassInfo());
    RegisterSerializable("TQueryReference", TQueryReference::StaticClassInfo());
    RegisterSerializable("TQueryExpression", TQueryExpression::StaticClassInfo());
    RegisterSerializable("TQueryTable", TQueryTable::StaticClassInfo());
    RegisterSerializable("TQueryJoin", TQueryJoin::StaticClassInfo());
    RegisterSerializable("TQuerySelect", TQuerySelect::StaticClassInfo());
    return true;
  }();
  (void)registered;
}

namespace {

// Plain ASCII ranges keep the result independent of the locale; a byte above 127, as in UTF-8
// letters, makes a name invalid.
bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '$'; }

// A name of the dialect: parts of letters, digits, "_" and "$" (not starting with a digit)
// joined by "."; with `star`, the whole name or its last part may be "*".
bool IsSQLName(std::string_view s, bool star) {
  if (star && s == "*") return true;
  size_t i = 0;
  for (;;) {
    // Each pass handles one part, and i never exceeds the size, so substr cannot throw. With star,
    // "t.*" passes on the second pass, where the rest is "*"; "t." fails on the next line because
    // nothing follows the dot.
    if (star && s.substr(i) == "*") return true;
    if (i >= s.size() || !IsNameStart(s[i])) return false;
    while (i < s.size() && IsNameChar(s[i])) ++i;
    if (i == s.size()) return true;
    if (s[i] != '.') return false;
    ++i;
  }
}

// Checks a name that goes into the text (an empty name writes nothing and passes).
const std::string& Name(const std::string& s) {
  // Returns its argument so that the check can sit inside a concatenation. The star is refused
  // here, so "*" is valid only through an rkIdentifier reference.
  if (!s.empty() && !IsSQLName(s, false)) RaiseError("Invalid SQL name: %s", {s});
  return s;
}

// A number as text: digits with an optional sign, fraction and exponent.
bool IsNumberText(std::string_view s) {
  size_t i = 0;
  // Moves the shared index i past a run of digits and tells whether there was at least one.
  // "-1.5E+3" therefore passes, while "", ".5" and "1." fail.
  auto digits = [&] {
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  if (!digits()) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'E' || s[i] == 'e')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (!digits()) return false;
  }
  // Leftover characters mean failure: "1 x" stops at the space with i = 1 and is refused.
  return i == s.size();
}

}  // namespace

// The text carries no spaces; TQueryExpression::ToSQL puts them around it, which word operators
// such as "In" need.
std::string OperatorText(TOperatorKind kind) {
  switch (kind) {
    case okEqual: return "=";
    case okGreaterThan: return ">";
    case okLessThan: return "<";
    case okLessThanEqual: return "<=";
    case okGreaterThanEqual: return ">=";
    case okNotEqual: return "<>";
    case okIN: return "In";
    case okIS: return "Is";
    case okAS: return "As";
    case okPlus: return "+";
    case okMinus: return "-";
    case okOR: return "Or";
    case okXOR: return "Xor";
    case okMultiply: return "*";
    case okDivide: return "/";
    case okDIV: return "DIV";
    case okFloatDiv: return "/";
    case okMOD: return "MOD";
    case okAND: return "and";
    case okSHL: return "SHL";
    case okSHR: return "SHR";
  }
  return "unknown";
}

// ---------------------------------------------------------------------------------------

void TLINQSerializable::DeSerializeJSON(const TJSONObject& json) {
  for (const TMember* m : ClassInfo()->AllMembers()) {
    if (!m->Serialized) continue;
    // Only enum members get this test. Others go on even when the field is absent, so
    // DeSerializeMemberJSON decides what they become.
    if (m->Kind == TMemberKind::mkEnum && !json.Field(m->Name)) continue;  // missing: unchanged
    DeSerializeMemberJSON(*this, *m, json);
  }
}

// A subclass without its own ToSQL ends up here as soon as it is rendered as a term or parameter.
std::string TSQLObject::ToSQL() const { throw EAbstractError("Abstract Error"); }

std::string TQueryOperator::ToSQL() const { return OperatorText(Symbol); }

TQueryReference::TQueryReference() { Parameters.FreeOnClear = true; }

// Delegates to the default constructor so that Parameters owns its elements here too.
TQueryReference::TQueryReference(TDBValue value, TReferenceKind kind) : TQueryReference() {
  Value = std::move(value);
  Kind = kind;
}

TQueryReference::~TQueryReference() = default;

void TQueryReference::CopyTo(TSerializable& dest) const {
  TSQLObject::CopyTo(dest);
  // The base call does not know Value, so it is copied by hand, and only when the target is also a
  // TQueryReference.
  if (auto* d = dynamic_cast<TQueryReference*>(&dest)) d->Value = Value;
}

std::string TQueryReference::ToSQL() const {
  switch (Kind) {
    case rkStringLiteral: {
      // Quotes are doubled; a backslash (the dialect's escape character) and a zero byte
      // are escaped, so the literal ends where it seems to.
      const std::string text = DBValueToString(Value);
      std::string r;
      r.reserve(text.size() + 2);
      r.push_back('\'');
      for (char c : text) {
        if (c == '\'') {
          r += "''";
        } else if (c == '\\') {
          // Without this, a text ending in a backslash would escape the closing quote and the
          // literal would run on into the following SQL.
          r += "\\\\";
        } else if (c == '\0') {
          r += "\\0";
        } else {
          r.push_back(c);
        }
      }
      r.push_back('\'');
      return r;
    }
    case rkInteger:
    case rkDouble: {
      std::string text = DBValueToString(Value);
      // The number is written without quotes, so anything beyond a plain number would become SQL.
      // An empty text passes and writes nothing.
      if (!text.empty() && !IsNumberText(text)) RaiseError("Invalid number in a query: %s", {text});
      return text;
    }
    case rkDateTime: {
      int y, mo, d, h, mi, s, ms;
      DecodeDateTime(DBValueToDateTime(Value), y, mo, d, h, mi, s, ms);
      char buf[32];
      // Zero padding gives the fixed layout that the pattern below describes: 7:08:09 becomes
      // 07:08:09. Milliseconds are dropped.
      std::snprintf(buf, sizeof buf, "%02d.%02d.%04d %02d:%02d:%02d", d, mo, y, h, mi, s);
      // The pattern is passed as an argument because its percent signs would be taken as format
      // specifiers inside the format string.
      return Format("STR_TO_DATE('%s', '%s')", buf, "%d.%m.%Y %H:%i:%s");
    }
    case rkIdentifier: {
      std::string r = DBValueToString(Value);
      // The star is allowed because a select list may hold "*" or "t.*".
      if (!r.empty() && !IsSQLName(r, true)) RaiseError("Invalid SQL name: %s", {r});
      // Parameters turn the name into a call: COUNT with a and b gives "COUNT( a, b)". With none,
      // the bare name is written.
      if (!Parameters.empty()) {
        r += "(";
        for (int i = 0; i < Parameters.size(); ++i) {
          if (i > 0) r += ",";
          r += " ";
          if (const TSQLObject* p = Parameters[i]) r += p->ToSQL();
        }
        r += ")";
      }
      return r;
    }
  }
  RaiseError("Unknown reference kind: %d", {static_cast<int>(Kind)});
}

TQueryExpression::TQueryExpression() {
  Terms.FreeOnClear = true;
  Operators.FreeOnClear = true;
}

TQueryExpression::~TQueryExpression() = default;

// Operators[i] stands between Terms[i] and Terms[i + 1], so n terms go with n - 1 operators. Terms
// a and 1 with okEqual, ecNot and UseParanthesis give "NOT (a = 1)". Alias is left to the select
// list, since it has no place in a condition.
std::string TQueryExpression::ToSQL() const {
  std::string r;
  switch (Convertor) {
    // The prefix goes before the parenthesis. Without UseParanthesis it binds by SQL precedence,
    // so "- a + b" negates only a.
    case ecMinus: r = "- "; break;
    case ecNot: r = "NOT "; break;
    default: break;
  }
  if (UseParanthesis) r += "(";
  for (int i = 0; i < Terms.size(); ++i) {
    if (const TSQLObject* t = Terms[i]) r += t->ToSQL();
    if (i < Operators.size()) {
      r += " ";
      if (const TQueryOperator* op = Operators[i]) r += op->ToSQL();
      r += " ";
    }
  }
  if (UseParanthesis) r += ")";
  return r;
}

// Expression exists from the start, so terms can be added to a new join at once.
TQueryJoin::TQueryJoin() : Expression(std::make_unique<TQueryExpression>()) {}
TQueryJoin::~TQueryJoin() = default;

TQuerySelect::TQuerySelect() : WhereExpression(std::make_unique<TQueryExpression>()) {
  SelectExpressions.FreeOnClear = true;
  Tables.FreeOnClear = true;
  GroupByList.FreeOnClear = true;
  OrderByList.FreeOnClear = true;
  UnionList.FreeOnClear = true;
  SubSelects.FreeOnClear = true;
}

TQuerySelect::~TQuerySelect() = default;

std::string TQuerySelect::ToSQL() const {
  std::string r = "SELECT ";
  for (int i = 0; i < SelectExpressions.size(); ++i) {
    if (i > 0) r += ", ";
    const TQueryExpression* e = SelectExpressions[i];
    if (!e) continue;
    r += e->ToSQL();
    if (!e->Alias.empty()) r += " AS " + Name(e->Alias);
  }

  // The FROM list: the plain tables (joins come after it), then the sub-selects. A comma
  // separates the entries written, so a join listed first leaves no comma behind.
  r += " FROM ";
  // Compares the exact class, because a dynamic_cast to TQueryTable would also accept the joins
  // derived from it.
  const TSerializableClass plainTable = TQueryTable::StaticClassInfo();
  bool listed = false;
  for (int i = 0; i < Tables.size(); ++i) {
    const TQueryTable* t = Tables[i];
    if (!t || t->ClassInfo() != plainTable) continue;
    if (listed) r += ", ";
    listed = true;
    r += Name(t->TableName);
    if (!t->Alias.empty()) r += " AS " + Name(t->Alias);
  }
  for (int i = 0; i < SubSelects.size(); ++i) {
    const TQuerySelect* s = SubSelects[i];
    if (!s) continue;
    if (listed) r += ", ";
    listed = true;
    // The nested select is rendered whole, with its own clauses, before its alias.
    r += "(" + s->ToSQL() + ") " + Name(s->SubselectAlias);
  }

  for (int i = 0; i < Tables.size(); ++i) {
    const auto* j = dynamic_cast<const TQueryJoin*>(Tables[i]);
    if (!j) continue;
    switch (j->Kind) {
      case jkInner: r += " INNER"; break;
      case jkOuterLeft: r += " LEFT"; break;
      case jkOuterRight: r += " RIGHT"; break;
      default: RaiseError("Unknown join kind: %d", {static_cast<int>(j->Kind)});
    }
    r += " JOIN " + Name(j->TableName);
    if (!j->Alias.empty()) r += " AS " + Name(j->Alias);
    r += " ON ";
    if (j->Expression) r += j->Expression->ToSQL();
  }

  // The constructor creates WhereExpression, so its presence says nothing; only its terms decide
  // whether the keyword is written.
  if (WhereExpression && !WhereExpression->Terms.empty()) r += " WHERE " + WhereExpression->ToSQL();

  if (!GroupByList.empty()) {
    r += " GROUP BY ";
    for (int i = 0; i < GroupByList.size(); ++i) {
      if (i > 0) r += ", ";
      if (const TQueryField* f = GroupByList[i]) r += Name(f->FieldName);
    }
  }

  if (!OrderByList.empty()) {
    r += " ORDER BY ";
    for (int i = 0; i < OrderByList.size(); ++i) {
      if (i > 0) r += ", ";
      const TQueryOrderBy* o = OrderByList[i];
      if (!o) continue;
      // Any order type other than osDescending sorts ascending.
      r += Name(o->TableName) + "." + Name(o->FieldName) + " " +
           (o->OrderType == osDescending ? "DESC" : "ASC");
    }
  }

  // -1 stands for no limit, while 0 is a real limit and is written. OFFSET depends on LIMIT, so
  // RangeStart counts only inside this block: 10 rows from 20 give " LIMIT 10 OFFSET 20".
  if (RangeHowMany != -1) {
    r += " LIMIT " + IntToStr(RangeHowMany);
    if (RangeStart >= 0) r += " OFFSET " + IntToStr(RangeStart);
  }

  for (int i = 0; i < UnionList.size(); ++i) {
    const TQuerySelect* u = UnionList[i];
    if (!u) continue;
    // The kind is read from the select being appended, not from this one, so each entry chooses
    // how it joins the text before it.
    r += u->UnionKind == ukUnionAll ? " UNION ALL " : " UNION ";
    r += u->ToSQL();
  }
  return r;
}

void TLINQDataRow::CopyTo(TSerializable& dest) const {
  TLINQSerializable::CopyTo(dest);
  // Cells is copied by hand for the same reason as TQueryReference::Value.
  if (auto* d = dynamic_cast<TLINQDataRow*>(&dest)) d->Cells = Cells;
}

}  // namespace quarn
