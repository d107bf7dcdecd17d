// The condition of a read: which rows of one class's view a read or a count asks for, in
// what order and how many of them.
//
// The layers above the data layer say what they want as values, never as SQL text:
//
//   TSqlCondition::Equal("ItemGUID", item.GUID) && TSqlCondition::NotEqual("GUID", revision.GUID)
//   TSqlCondition::In("GUID", guids).OrderBy("HRID").Limit(1)
//
// The data connection writes the condition in its engine's dialect with every value a bound
// parameter (statements that differ only in their values are one text, prepared once), the
// columns checked against the view's columns and qualified with the view's name.
//
// A filter that arrives from a client (a web method's or a script's filter text) is a
// condition too (TSqlCondition(text), or TSqlCondition::ClientText): it keeps going through
// the client-filter whitelist (data/SQLParser.h), and its "order by" and "limit" parts count
// as the condition's own when the condition sets none itself. Combined with typed parts by
// &&, || and !, the client's condition stays in parentheses.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "data/SQLParser.h"

namespace quarn {

// Parameters of a composed statement: name (without the colon) and text value.
using TSQLParams = std::vector<std::pair<std::string, std::string>>;

class TSqlCondition {
 public:
  enum class TKind { All, ClientText, Compare, In, PrefixIn, IsNull, BitsSet, And, Or, Not };
  enum class TOperator { Equal, NotEqual, Less, LessOrEqual, Greater, GreaterOrEqual };
  struct TOrder {
    std::string Column;
    bool Descending = false;
  };

  // Every row.
  TSqlCondition() = default;
  // A filter text that a client wrote: read through the whitelist. Code of this system
  // states its own conditions with the typed forms below instead.
  TSqlCondition(std::string AClientText);  // NOLINT(google-explicit-constructor)
  TSqlCondition(const char* AClientText);  // NOLINT(google-explicit-constructor)
  static TSqlCondition ClientText(std::string AText);

  // Column <operator> value; the value is bound.
  static TSqlCondition Compare(std::string AColumn, TOperator AOperator, std::string AValue);
  static TSqlCondition Equal(std::string AColumn, std::string AValue);
  static TSqlCondition NotEqual(std::string AColumn, std::string AValue);
  // Column IN (values), each value bound; an empty list holds for no row.
  static TSqlCondition In(std::string AColumn, std::vector<std::string> AValues);
  // The first ALength characters (not bytes) of the column are among the first ALength
  // characters of the values, each bound; an empty list holds for no row. The engine writes
  // the column's start as an index over it holds it, so that such an index serves a look-up
  // of long texts (combined with the comparison of the whole text by &&).
  static TSqlCondition PrefixIn(std::string AColumn, size_t ALength, std::vector<std::string> AValues);
  static TSqlCondition IsNull(std::string AColumn);
  // Every bit of ABits is set in the integer column (in the engine's bit test).
  static TSqlCondition BitsSet(std::string AColumn, int32_t ABits);

  // Both, either, not. A side that is every row drops out of && (and makes || every row).
  friend TSqlCondition operator&&(TSqlCondition A, TSqlCondition B);
  friend TSqlCondition operator||(TSqlCondition A, TSqlCondition B);
  friend TSqlCondition operator!(TSqlCondition A);

  // The order of the rows (appended to what is set already) and their most number (0: all).
  TSqlCondition& OrderBy(std::string AColumn, bool ADescending = false);
  TSqlCondition& Limit(int32_t ARows);
  // The same on a copy.
  TSqlCondition OrderedBy(std::string AColumn, bool ADescending = false) const;
  TSqlCondition Limited(int32_t ARows) const;

  TKind Kind() const { return FKind; }
  // Every row, in no order, without a limit.
  bool Empty() const { return FKind == TKind::All && FOrder.empty() && FLimit == 0; }
  const std::string& Column() const { return FColumn; }
  TOperator Operator() const { return FOperator; }
  // The client text, or the compared value.
  const std::string& Text() const { return FText; }
  const std::vector<std::string>& Values() const { return FValues; }
  int32_t Bits() const { return FBits; }
  // The characters compared by PrefixIn.
  size_t PrefixLength() const { return FPrefixLength; }
  const std::vector<TSqlCondition>& Parts() const { return FParts; }
  const std::vector<TOrder>& Order() const { return FOrder; }
  int32_t RowLimit() const { return FLimit; }

  // A readable form for logs and error contexts: values in single quotes, cut at 64
  // characters. Never a statement.
  std::string Describe() const;

 private:
  TKind FKind = TKind::All;
  TOperator FOperator = TOperator::Equal;
  std::string FColumn;
  std::string FText;
  std::vector<std::string> FValues;
  std::vector<TSqlCondition> FParts;
  std::vector<TOrder> FOrder;
  int32_t FLimit = 0;
  int32_t FBits = 0;
  size_t FPrefixLength = 0;
};

// What an engine decides when a condition is written for it.
struct TSqlConditionDialect {
  // The qualifier of bare columns (the view's name); empty: none.
  std::string Qualifier;
  // The engine's form of a column name (identity when empty).
  std::function<std::string(const std::string&)> WrapField;
  // The text that stands for a bound text value in a comparison, given its marker
  // (":pValue0") and the value's length in bytes; the marker itself when empty.
  std::function<std::string(const std::string& AMarker, size_t ALength)> BoundText;
  // Values longer than this stay literals written by Quote (0: every value is bound).
  size_t MaxBoundText = 0;
  std::function<std::string(const std::string&)> Quote;
  // The engine's test that every bit of the second argument (a number) is set in the first
  // (a column); a condition with a bit test fails without it.
  std::function<std::string(const std::string& AColumn, const std::string& ABits)> BitsSet;
  // Reads a client text: the condition (whitelisted, without parentheses; parameters it
  // binds added to AParams), the order clause ("order by ..." or empty) and the limit (0:
  // none). False with AError when the text is refused.
  std::function<bool(const std::string& AText, std::string& ACondition, std::string& AOrderBy, int32_t& ALimit,
                     TSQLParams& AParams, std::string& AError)>
      ReadClientText;
  // The engine's expression for the first ALength characters of a column, written as the
  // engine's index over a text's start is; a condition on a column's start fails without it.
  std::function<std::string(const std::string& AColumn, size_t ALength)> Prefix;
};

// A condition written for one engine.
struct TRenderedSqlCondition {
  // Without outer parentheses; empty for every row.
  std::string Condition;
  // "order by <qualified columns>" or empty.
  std::string OrderBy;
  // 0: no limit.
  int32_t Limit = 0;
};

// Writes the condition for the engine: columns must be among AColumns (else false with
// "Unknown column in filter: <name>"), values are bound as parameters pValue0, pValue1, ...
// added to AParams. The condition's own order and limit win over a client text's.
bool RenderSqlCondition(const TSqlCondition& ACondition, const TFilterColumns& AColumns,
                        const TSqlConditionDialect& ADialect, TSQLParams& AParams, TRenderedSqlCondition& AResult,
                        std::string& AError);

}  // namespace quarn
