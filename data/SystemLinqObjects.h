// Query objects: a SELECT statement described as a tree of serialisable objects (the select
// with its select list, tables and joins, where expression, grouping, ordering, paging,
// unions and sub-selects; expressions made of terms and operators). The tree travels as XML
// or JSON through the serialisers and writes itself as SQL text in the MySQL dialect
// (ToSQL). The classes are registered with the serialiser registry under their own names,
// so polymorphic members come back as the classes they were.
//
//   auto select = std::make_unique<TQuerySelect>();
//   auto* e = new TQueryExpression();
//   e->Terms.Add(new TQueryReference("a", rkIdentifier));
//   e->Alias = "x";
//   select->SelectExpressions.Add(e);
//   select->Tables.Add(new TQueryTable("T", "t"));
//   select->ToSQL();   // "SELECT a AS x FROM T AS t"
//
// Ownership: every list of the model owns its elements (emptying, reading and destroying a
// list frees them); an expression owns its terms and operators, a join its expression, a
// select its where expression. Parent and ParentQuery are plain back references.
//
// What ToSQL writes is checked, since the objects may come from outside: table names,
// aliases, field names and identifier references must be SQL names (letters, digits, "_"
// and "$", parts joined by "."; an identifier reference may also be "*" or end in ".*"),
// number literals must be numbers, and string literals escape the quote and the backslash
// as the dialect needs. Anything else raises instead of reaching the text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/SystemSerialiser.h"
#include "base/TypedList.h"
#include "data/SystemDatabase.h"

namespace quarn {

enum TOperatorKind : uint8_t {
  okEqual,
  okGreaterThan,
  okLessThan,
  okLessThanEqual,
  okGreaterThanEqual,
  okNotEqual,
  okIN,
  okIS,
  okAS,
  okPlus,
  okMinus,
  okOR,
  okXOR,
  okMultiply,
  okDivide,
  okDIV,
  okFloatDiv,
  okMOD,
  okAND,
  okSHL,
  okSHR,
};
QUARN_ENUM(TOperatorKind,
           "okEqual|okGreaterThan|okLessThan|okLessThanEqual|okGreaterThanEqual|okNotEqual|okIN|okIS|okAS|okPlus|"
           "okMinus|okOR|okXOR|okMultiply|okDivide|okDIV|okFloatDiv|okMOD|okAND|okSHL|okSHR");

enum TReferenceKind : uint8_t { rkStringLiteral, rkInteger, rkDouble, rkDateTime, rkIdentifier };
QUARN_ENUM(TReferenceKind, "rkStringLiteral|rkInteger|rkDouble|rkDateTime|rkIdentifier");

enum TExpressionConvertor : uint8_t { ecMinus, ecPlus, ecNot };
QUARN_ENUM(TExpressionConvertor, "ecMinus|ecPlus|ecNot");

enum TJoinKind : uint8_t { jkInner, jkOuterLeft, jkOuterRight };
QUARN_ENUM(TJoinKind, "jkInner|jkOuterLeft|jkOuterRight");

enum TUnionKind : uint8_t { ukUnion, ukUnionAll };
QUARN_ENUM(TUnionKind, "ukUnion|ukUnionAll");

enum TOrderBySort : uint8_t { osAscending, osDescending };
QUARN_ENUM(TOrderBySort, "osAscending|osDescending");

// The SQL text of an operator ("=", "Or", "and", ...); "unknown" outside the list.
std::string OperatorText(TOperatorKind kind);

// ---------------------------------------------------------------------------------------
// Bases.

// The base of the model's classes. Reading the JSON form, an enumeration member that is
// missing from the input keeps its value (the general rule gives it the first value);
// every other member is read as the general rule says.
class TLINQSerializable : public TSerializable {
  QUARN_CLASS(TLINQSerializable, TSerializable)
 public:
  void DeSerializeJSON(const TJSONObject& json) override;
};

// An object that writes itself as SQL. The base has no text of its own: ToSQL raises
// EAbstractError ("Abstract Error").
class TSQLObject : public TLINQSerializable {
  QUARN_CLASS(TSQLObject, TLINQSerializable)
 public:
  virtual std::string ToSQL() const;
};

class TQueryOperator;
class TQueryExpression;
class TQueryTable;
class TQueryField;
class TQueryOrderBy;
class TQuerySelect;

QUARN_TYPED_LIST(TSQLObjectList, TSQLObject*, "_TSQLObjectList", "TSQLObject");
QUARN_TYPED_LIST(TQueryOperatorList, TQueryOperator*, "_TQueryOperatorList", "TQueryOperator");
QUARN_TYPED_LIST(TQueryExpressionList, TQueryExpression*, "_TQueryExpressionList", "TQueryExpression");
QUARN_TYPED_LIST(TQueryTableList, TQueryTable*, "_TQueryTableList", "TQueryTable");
QUARN_TYPED_LIST(TQueryFieldList, TQueryField*, "_TQueryFieldList", "TQueryField");
QUARN_TYPED_LIST(TQueryOrderByList, TQueryOrderBy*, "_TQueryOrderByList", "TQueryOrderBy");
QUARN_TYPED_LIST(TQuerySelectList, TQuerySelect*, "_TQuerySelectList", "TQuerySelect");

// ---------------------------------------------------------------------------------------
// Terms and expressions.

class TQueryOperator : public TSQLObject {
  QUARN_CLASS(TQueryOperator, TSQLObject)
 public:
  TQueryOperator() = default;
  explicit TQueryOperator(TOperatorKind symbol) : Symbol(symbol) {}

  std::string ToSQL() const override;

  TOperatorKind Symbol = okEqual;
};

// A literal, a column (or other identifier), or a function call (an identifier with
// Parameters). Value is not part of the serialised form.
class TQueryReference : public TSQLObject {
  QUARN_CLASS(TQueryReference, TSQLObject)
 public:
  TQueryReference();
  TQueryReference(TDBValue value, TReferenceKind kind);
  ~TQueryReference() override;

  std::string ToSQL() const override;
  // Copies Value too.
  void CopyTo(TSerializable& dest) const override;

  TDBValue Value;
  std::string Qualifier;
  TReferenceKind Kind = rkStringLiteral;
  TSQLObjectList Parameters;  // function arguments
};

class TQueryExpression : public TSQLObject {
  QUARN_CLASS(TQueryExpression, TSQLObject)
 public:
  TQueryExpression();
  ~TQueryExpression() override;

  std::string ToSQL() const override;

  TSQLObject* Parent = nullptr;  // not serialised
  TSQLObjectList Terms;
  TQueryOperatorList Operators;
  TBoolean UseParanthesis;
  TExpressionConvertor Convertor = ecPlus;
  std::string Alias;
  std::string ExprString;
};

// ---------------------------------------------------------------------------------------
// Tables, joins, fields and ordering.

class TQueryTable : public TLINQSerializable {
  QUARN_CLASS(TQueryTable, TLINQSerializable)
 public:
  TQueryTable() = default;
  TQueryTable(std::string tableName, std::string alias)
      : TableName(std::move(tableName)), Alias(std::move(alias)) {}

  std::string TableName;
  std::string Alias;
};

class TQueryJoin : public TQueryTable {
  QUARN_CLASS(TQueryJoin, TQueryTable)
 public:
  TQueryJoin();
  ~TQueryJoin() override;

  TJoinKind Kind = jkInner;
  std::unique_ptr<TQueryExpression> Expression;
};

class TQueryOrderBy : public TLINQSerializable {
  QUARN_CLASS(TQueryOrderBy, TLINQSerializable)
 public:
  TQueryOrderBy() = default;
  TQueryOrderBy(std::string tableName, std::string fieldName, TOrderBySort orderType = osAscending)
      : OrderType(orderType), TableName(std::move(tableName)), FieldName(std::move(fieldName)) {}

  TOrderBySort OrderType = osAscending;
  std::string TableName;
  std::string FieldName;
};

class TQueryField : public TLINQSerializable {
  QUARN_CLASS(TQueryField, TLINQSerializable)
 public:
  TQueryField() = default;
  TQueryField(std::string tableName, std::string fieldName, std::string alias = {})
      : TableName(std::move(tableName)), FieldName(std::move(fieldName)), Alias(std::move(alias)) {}

  std::string TableName;
  std::string FieldName;
  std::string Alias;
};

// ---------------------------------------------------------------------------------------
// Commands.

// The base of the commands; it has no text of its own.
class TQueryCommand : public TSQLObject {
  QUARN_CLASS(TQueryCommand, TSQLObject)
 public:
  std::string TableName;
};

class TQuerySelect : public TQueryCommand {
  QUARN_CLASS(TQuerySelect, TQueryCommand)
 public:
  TQuerySelect();
  ~TQuerySelect() override;

  std::string ToSQL() const override;

  TQuerySelect* ParentQuery = nullptr;  // not serialised
  TQueryExpressionList SelectExpressions;
  TQueryTableList Tables;  // plain tables and joins
  std::unique_ptr<TQueryExpression> WhereExpression;
  TBoolean IsDistinct;
  int32_t RangeStart = -1;
  int32_t RangeHowMany = -1;
  TQueryFieldList GroupByList;
  TQueryOrderByList OrderByList;
  TQuerySelectList UnionList;
  TQuerySelectList SubSelects;
  std::string SubselectAlias;
  TUnionKind UnionKind = ukUnion;
};

// A row of values; serialises nothing of its own.
class TLINQDataRow : public TLINQSerializable {
  QUARN_CLASS(TLINQDataRow, TLINQSerializable)
 public:
  // Copies Cells too.
  void CopyTo(TSerializable& dest) const override;

  std::vector<TDBValue> Cells;
};

// Registers the model's classes with the serialiser registry (done once by
// RegisterDataConnectors; further calls do nothing).
void RegisterLinqObjects();

}  // namespace quarn
