/*
 * Holds a filter as a tree of conditions and turns it into a readable description or into SQL with
 * bound parameters. Factory methods make the leaves, the operators &&, || and ! join them, and
 * sort order and row limit move up to the outermost node, where rendering looks for them.
 * RenderSqlCondition settles that order and limit first and then lets a TConditionWriter walk the
 * tree. The writer takes column names from the caller's list, adds values to the parameter list
 * and leaves what differs between engines to the dialect's callbacks. The first failure stops the
 * walk with a message.
 */
#include "data/SqlCondition.h"

#include <string_view>

#include "base/CommonUtils.h"
#include "base/TextForms.h"

namespace quarn {

TSqlCondition::TSqlCondition(std::string AClientText) {
  // Blanks alone are no condition; any other character (a control character too) is the
  // client's text, for the whitelist to take or refuse.
  if (AClientText.find_first_not_of(" \t\r\n") == std::string::npos) return;
  FKind = TKind::ClientText;
  FText = std::move(AClientText);
}

// A null pointer is read as an empty text and so gives no condition.
TSqlCondition::TSqlCondition(const char* AClientText) : TSqlCondition(std::string(AClientText ? AClientText : "")) {}

TSqlCondition TSqlCondition::ClientText(std::string AText) { return TSqlCondition(std::move(AText)); }

// The column name is stored unchecked; an unknown one is reported only when the condition is
// rendered.
TSqlCondition TSqlCondition::Compare(std::string AColumn, TOperator AOperator, std::string AValue) {
  TSqlCondition r;
  r.FKind = TKind::Compare;
  r.FColumn = std::move(AColumn);
  r.FOperator = AOperator;
  r.FText = std::move(AValue);
  return r;
}

TSqlCondition TSqlCondition::Equal(std::string AColumn, std::string AValue) {
  return Compare(std::move(AColumn), TOperator::Equal, std::move(AValue));
}

TSqlCondition TSqlCondition::NotEqual(std::string AColumn, std::string AValue) {
  return Compare(std::move(AColumn), TOperator::NotEqual, std::move(AValue));
}

// An empty list is allowed and matches no row: it renders as 1 = 0.
TSqlCondition TSqlCondition::In(std::string AColumn, std::vector<std::string> AValues) {
  TSqlCondition r;
  r.FKind = TKind::In;
  r.FColumn = std::move(AColumn);
  r.FValues = std::move(AValues);
  return r;
}

// ALength counts characters, not bytes. The values may be longer than that; they are cut when the
// condition is rendered.
TSqlCondition TSqlCondition::PrefixIn(std::string AColumn, size_t ALength, std::vector<std::string> AValues) {
  TSqlCondition r;
  r.FKind = TKind::PrefixIn;
  r.FColumn = std::move(AColumn);
  r.FPrefixLength = ALength;
  r.FValues = std::move(AValues);
  return r;
}

TSqlCondition TSqlCondition::BitsSet(std::string AColumn, int32_t ABits) {
  TSqlCondition r;
  r.FKind = TKind::BitsSet;
  r.FColumn = std::move(AColumn);
  r.FBits = ABits;
  return r;
}

TSqlCondition TSqlCondition::IsNull(std::string AColumn) {
  TSqlCondition r;
  r.FKind = TKind::IsNull;
  r.FColumn = std::move(AColumn);
  return r;
}

namespace {

// Moves the order and limit of the parts onto the combination, so that a combination
// written with a part that carries them keeps them.
void TakeOrderAndLimit(TSqlCondition& ATo, TSqlCondition& AFrom) {
  // Sort columns are appended, so those taken first sort first. For the limit the first one set
  // wins: 5 and then 10 gives 5, none and then 10 gives 10.
  for (const TSqlCondition::TOrder& o : AFrom.Order()) ATo.OrderBy(o.Column, o.Descending);
  if (ATo.RowLimit() == 0 && AFrom.RowLimit() != 0) ATo.Limit(AFrom.RowLimit());
}

// Fills in order and limit only; the caller sets the kind and the parts. It has to run before the
// operands are cleared or moved from.
TSqlCondition Combine(TSqlCondition& A, TSqlCondition& B) {
  TSqlCondition r;
  TakeOrderAndLimit(r, A);
  TakeOrderAndLimit(r, B);
  return r;
}

}  // namespace

TSqlCondition operator&&(TSqlCondition A, TSqlCondition B) {
  if (A.FKind == TSqlCondition::TKind::All || B.FKind == TSqlCondition::TKind::All) {
    // A condition of kind All adds nothing to an AND, so the other operand is returned as it is
    // instead of being wrapped. Its sort columns then come first, even if it stood on the right.
    // With two All operands, B is kept.
    TSqlCondition& kept = A.FKind == TSqlCondition::TKind::All ? B : A;
    TSqlCondition& dropped = A.FKind == TSqlCondition::TKind::All ? A : B;
    TSqlCondition r = std::move(kept);
    TakeOrderAndLimit(r, dropped);
    return r;
  }
  TSqlCondition r = Combine(A, B);
  r.FKind = TSqlCondition::TKind::And;
  for (TSqlCondition* side : {&A, &B}) {
    // The order and limit are already on the result; a part must not carry them too.
    side->FOrder.clear();
    side->FLimit = 0;
    // Nested ANDs are flattened: (a && b) && c becomes one node with three parts.
    if (side->FKind == TSqlCondition::TKind::And) {
      for (TSqlCondition& p : side->FParts) r.FParts.push_back(std::move(p));
    } else {
      r.FParts.push_back(std::move(*side));
    }
  }
  return r;
}

TSqlCondition operator||(TSqlCondition A, TSqlCondition B) {
  TSqlCondition r = Combine(A, B);
  // Every row OR anything is still every row, so the other test is dropped, but the order and
  // limit of both operands stay.
  if (A.FKind == TSqlCondition::TKind::All || B.FKind == TSqlCondition::TKind::All) return r;
  r.FKind = TSqlCondition::TKind::Or;
  for (TSqlCondition* side : {&A, &B}) {
    side->FOrder.clear();
    side->FLimit = 0;
    // Only an OR is flattened. In a && b || c the AND remains one part, and the result has two
    // parts.
    if (side->FKind == TSqlCondition::TKind::Or) {
      for (TSqlCondition& p : side->FParts) r.FParts.push_back(std::move(p));
    } else {
      r.FParts.push_back(std::move(*side));
    }
  }
  return r;
}

TSqlCondition operator!(TSqlCondition A) {
  TSqlCondition r;
  TakeOrderAndLimit(r, A);
  A.FOrder.clear();
  A.FLimit = 0;
  if (A.FKind == TSqlCondition::TKind::All) {
    // No row: the negation of every row.
    r.FKind = TSqlCondition::TKind::In;
    // The value list stays empty, and the writer answers that with 1 = 0 before it looks up the
    // column, so GUID need not be among the known columns. The name shows only in Describe, as
    // GUID IN ().
    r.FColumn = "GUID";
    return r;
  }
  r.FKind = TSqlCondition::TKind::Not;
  // A Not has exactly one part; DescribeCondition and Write read it with front() and no check.
  r.FParts.push_back(std::move(A));
  return r;
}

TSqlCondition& TSqlCondition::OrderBy(std::string AColumn, bool ADescending) {
  FOrder.push_back({std::move(AColumn), ADescending});
  return *this;
}

TSqlCondition& TSqlCondition::Limit(int32_t ARows) {
  // Zero means no limit, and a negative number is stored as zero.
  FLimit = ARows > 0 ? ARows : 0;
  return *this;
}

// Works on a copy, so a condition shared by several queries can be sorted differently for each.
TSqlCondition TSqlCondition::OrderedBy(std::string AColumn, bool ADescending) const {
  TSqlCondition r = *this;
  r.OrderBy(std::move(AColumn), ADescending);
  return r;
}

TSqlCondition TSqlCondition::Limited(int32_t ARows) const {
  TSqlCondition r = *this;
  r.Limit(ARows);
  return r;
}

namespace {

constexpr size_t cShownValue = 64;

std::string ShownValue(const std::string& AValue) {
  std::string r = "'";
  // The limit counts bytes: a value of 70 bytes shows its first 64 and three dots. Quotes inside
  // the value are not doubled, as this text is for reading and not for an engine.
  r += AValue.size() > cShownValue ? AValue.substr(0, cShownValue) + "..." : AValue;
  r += "'";
  return r;
}

const char* OperatorText(TSqlCondition::TOperator AOperator) {
  switch (AOperator) {
    case TSqlCondition::TOperator::Equal:
      return "=";
    case TSqlCondition::TOperator::NotEqual:
      return "<>";
    case TSqlCondition::TOperator::Less:
      return "<";
    case TSqlCondition::TOperator::LessOrEqual:
      return "<=";
    case TSqlCondition::TOperator::Greater:
      return ">";
    case TSqlCondition::TOperator::GreaterOrEqual:
      return ">=";
  }
  return "=";
}

// Tells which parts need brackets inside AND or OR. A client text counts because it may hold an OR
// of its own; a Not brings its own brackets.
bool IsCompound(const TSqlCondition& A) {
  return A.Kind() == TSqlCondition::TKind::And || A.Kind() == TSqlCondition::TKind::Or ||
         A.Kind() == TSqlCondition::TKind::ClientText;
}

std::string DescribeCondition(const TSqlCondition& A) {
  switch (A.Kind()) {
    case TSqlCondition::TKind::All:
      return {};
    case TSqlCondition::TKind::ClientText:
      return A.Text();
    case TSqlCondition::TKind::Compare:
      return A.Column() + " " + OperatorText(A.Operator()) + " " + ShownValue(A.Text());
    case TSqlCondition::TKind::In:
    case TSqlCondition::TKind::PrefixIn: {
      std::string r = A.Kind() == TSqlCondition::TKind::In
                          ? A.Column() + " IN ("
                          : "first " + IntToStr(static_cast<long long>(A.PrefixLength())) + " of " + A.Column() +
                                " IN (";
      for (size_t i = 0; i < A.Values().size(); ++i) {
        if (i > 0) r += ", ";
        // Long lists are cut after eight values, and the number shown is the total: twelve values
        // give eight of them and then "... 12 values".
        if (i == 8) {
          r += "... " + IntToStr(static_cast<long long>(A.Values().size())) + " values";
          break;
        }
        r += ShownValue(A.Values()[i]);
      }
      return r + ")";
    }
    case TSqlCondition::TKind::IsNull:
      return A.Column() + " IS NULL";
    case TSqlCondition::TKind::BitsSet:
      return A.Column() + " has bits " + IntToStr(static_cast<long long>(A.Bits()));
    case TSqlCondition::TKind::And:
    case TSqlCondition::TKind::Or: {
      std::string r;
      for (const TSqlCondition& p : A.Parts()) {
        if (!r.empty()) r += A.Kind() == TSqlCondition::TKind::And ? " AND " : " OR ";
        r += IsCompound(p) ? "(" + DescribeCondition(p) + ")" : DescribeCondition(p);
      }
      return r;
    }
    case TSqlCondition::TKind::Not:
      return "NOT (" + DescribeCondition(A.Parts().front()) + ")";
  }
  return {};
}

}  // namespace

// Shows the values in the text, unlike rendering, which binds them. A condition of kind All
// contributes nothing, so with a limit of 5 the result is just "limit 5".
std::string TSqlCondition::Describe() const {
  std::string r = DescribeCondition(*this);
  if (!FOrder.empty()) {
    if (!r.empty()) r += " ";
    r += "order by ";
    for (size_t i = 0; i < FOrder.size(); ++i) {
      if (i > 0) r += ", ";
      r += FOrder[i].Column + (FOrder[i].Descending ? " desc" : "");
    }
  }
  if (FLimit > 0) {
    if (!r.empty()) r += " ";
    r += "limit " + IntToStr(static_cast<long long>(FLimit));
  }
  return r;
}

// ---------------------------------------------------------------------------------------
// Writing a condition for an engine.

namespace {

// The first ACharacters characters of a UTF-8 text (a character is its lead byte and the
// continuation bytes after it, as the engines count them).
std::string_view FirstCharacters(std::string_view AText, size_t ACharacters) {
  size_t at = 0;
  // Only lead bytes are counted, and the loop stops at the lead byte after the last wanted
  // character. For "aéb" and 2, the bytes are a, two for é, and b: the count is 2 on reaching b,
  // so three bytes are returned. A shorter text comes back whole.
  for (size_t characters = 0; at < AText.size(); ++at)
    if ((static_cast<unsigned char>(AText[at]) & 0xC0) != 0x80 && characters++ == ACharacters) break;
  return AText.substr(0, at);
}

inline bool IsUtf8(std::string_view AText) { return FirstInvalidUtf8(AText) == std::string_view::npos; }

// Keeps references to the caller's objects, so it must not outlive the RenderSqlCondition call
// that makes it. One writer serves the whole tree, which keeps the marker numbers unique across
// all nested parts.
class TConditionWriter {
 public:
  TConditionWriter(const TFilterColumns& AColumns, const TSqlConditionDialect& ADialect, TSQLParams& AParams,
                   TRenderedSqlCondition& AResult)
      : FColumns(AColumns), FDialect(ADialect), FParams(AParams), FResult(AResult) {}

  // Replaces AText with the SQL of one node and calls itself for the parts. An empty AText with a
  // true result means no restriction, and parent nodes rely on that; false means AError holds the
  // reason.
  bool Write(const TSqlCondition& A, std::string& AText, std::string& AError) {
    switch (A.Kind()) {
      case TSqlCondition::TKind::All:
        AText.clear();
        return true;
      case TSqlCondition::TKind::ClientText:
        return WriteClientText(A.Text(), AText, AError);
      case TSqlCondition::TKind::Compare: {
        std::string column;
        if (!ColumnText(A.Column(), column, AError)) return false;
        // A value that is no UTF-8 (a GUID or name a caller sent) is never sent to the engine,
        // which fails the statement on it: no stored text is equal to it.
        if (!IsUtf8(A.Text())) {
          // NotEqual leaves out null columns, as SQL itself does when it compares null with a
          // value. For less and greater there is no such fixed answer, so they fail.
          switch (A.Operator()) {
            case TSqlCondition::TOperator::Equal: AText = "1 = 0"; return true;
            case TSqlCondition::TOperator::NotEqual: AText = column + " IS NOT NULL"; return true;
            default: AError = "The value compared with " + A.Column() + " is not UTF-8."; return false;
          }
        }
        AText = column + " " + OperatorText(A.Operator()) + " " + ValueText(ColumnValue(A.Column(), A.Text()));
        return true;
      }
      case TSqlCondition::TKind::In: {
        std::string column;
        // An empty list writes no column, so the name is not checked then; the negation of All
        // depends on this.
        if (!A.Values().empty() && !ColumnText(A.Column(), column, AError)) return false;
        // Values that are no UTF-8 are equal to no stored text: left out.
        std::string values;
        // Markers are numbered over the values kept: of three values with the second invalid, the
        // list is :pValue0, :pValue1 in a fresh writer.
        for (const std::string& value : A.Values())
          if (IsUtf8(value)) values += (values.empty() ? "" : ", ") + ValueText(ColumnValue(A.Column(), value));
        AText = values.empty() ? std::string("1 = 0") : column + " IN (" + values + ")";
        return true;
      }
      case TSqlCondition::TKind::PrefixIn: {
        // Both constant answers come before the column lookup, so an unknown name goes unreported
        // here. An empty list wins over a zero length: no row instead of every row.
        if (A.Values().empty() || A.PrefixLength() == 0) {
          AText = A.Values().empty() ? "1 = 0" : "1 = 1";
          return true;
        }
        std::string column;
        if (!ColumnText(A.Column(), column, AError)) return false;
        if (!FDialect.Prefix) {
          AError = "This connection cannot compare the start of a text.";
          return false;
        }
        std::string values;
        // Each value is cut to the length taken from the column, otherwise a longer one could
        // never be equal. With length 2, "abcd" is compared as "ab".
        for (const std::string& value : A.Values())
          if (IsUtf8(value))
            values += (values.empty() ? "" : ", ") +
                      ValueText(ColumnValue(A.Column(), std::string(FirstCharacters(value, A.PrefixLength()))));
        AText = values.empty() ? std::string("1 = 0") : FDialect.Prefix(column, A.PrefixLength()) + " IN (" + values + ")";
        return true;
      }
      case TSqlCondition::TKind::IsNull: {
        std::string column;
        if (!ColumnText(A.Column(), column, AError)) return false;
        AText = column + " IS NULL";
        return true;
      }
      case TSqlCondition::TKind::BitsSet: {
        std::string column;
        if (!ColumnText(A.Column(), column, AError)) return false;
        // The callback is optional in a dialect; without it the condition is refused with a
        // message instead of being left out, which would widen the result.
        if (!FDialect.BitsSet) {
          AError = "This connection cannot test bits.";
          return false;
        }
        AText = FDialect.BitsSet(column, IntToStr(static_cast<long long>(A.Bits())));
        return true;
      }
      case TSqlCondition::TKind::And:
      case TSqlCondition::TKind::Or: {
        AText.clear();
        for (const TSqlCondition& p : A.Parts()) {
          std::string part;
          if (!Write(p, part, AError)) return false;
          if (part.empty()) continue;  // a client text without a condition
          if (!AText.empty()) AText += A.Kind() == TSqlCondition::TKind::And ? " AND " : " OR ";
          // Each part gets brackets, since a client text may contain an OR that would otherwise
          // bind wrongly beside an AND.
          AText += "(" + part + ")";
        }
        return true;
      }
      case TSqlCondition::TKind::Not: {
        std::string part;
        if (!Write(A.Parts().front(), part, AError)) return false;
        // An empty part stands for every row, so its negation must match none; leaving it empty
        // would match all.
        AText = part.empty() ? std::string("1 = 0") : "NOT (" + part + ")";
        return true;
      }
    }
    AError = "Unknown kind of condition.";
    return false;
  }

 private:
  bool ColumnText(const std::string& AName, std::string& AText, std::string& AError) {
    // The SQL gets the name found in the column list, not the text held by the condition, so a
    // name outside the list cannot reach the statement.
    const std::string* column = FColumns.FindColumn(AName);
    if (!column) {
      AError = "Unknown column \"" + AName + "\" in a condition.";
      return false;
    }
    const std::string wrapped = FDialect.WrapField ? FDialect.WrapField(*column) : *column;
    AText = FDialect.Qualifier.empty() ? wrapped : FDialect.Qualifier + "." + wrapped;
    return true;
  }

  // A value compared with a GUID member is a GUID in the case the store keeps (a client's
  // GUID in lower case finds the object on every engine); other values stay as they are.
  static std::string ColumnValue(const std::string& AColumn, const std::string& AValue) {
    return IsGUIDColumnName(AColumn) ? GUIDValueCase(AValue) : AValue;
  }

  std::string ValueText(const std::string& AValue) {
    // MaxBoundText counts bytes, and 0 means no limit. A longer value is written as a literal, but
    // only if the dialect can quote; otherwise it is bound all the same.
    if (FDialect.MaxBoundText > 0 && AValue.size() > FDialect.MaxBoundText && FDialect.Quote)
      return FDialect.Quote(AValue);
    // Numbers start at 0 for each writer, so AParams must not already hold pValue names, for
    // example from another condition rendered into the same list.
    const std::string name = "pValue" + IntToStr(static_cast<long long>(FNext++));
    FParams.emplace_back(name, AValue);
    const std::string marker = ":" + name;
    return FDialect.BoundText ? FDialect.BoundText(marker, AValue.size()) : marker;
  }

  bool WriteClientText(const std::string& AText, std::string& ACondition, std::string& AError) {
    if (!FDialect.ReadClientText) {
      AError = "This connection reads no client filters.";
      return false;
    }
    std::string order;
    int32_t limit = 0;
    if (!FDialect.ReadClientText(AText, ACondition, order, limit, FParams, AError)) return false;
    // Order and limit are taken separately, each from the first client text in the tree that gives
    // one, so they can come from different texts. Values already set by the condition itself are
    // kept.
    if (FResult.OrderBy.empty()) FResult.OrderBy = order;
    if (FResult.Limit == 0) FResult.Limit = limit;
    return true;
  }

  const TFilterColumns& FColumns;
  const TSqlConditionDialect& FDialect;
  TSQLParams& FParams;
  TRenderedSqlCondition& FResult;
  int FNext = 0;
};

}  // namespace

// Clears the result and the error but only appends to AParams, so the caller may have parameters
// of its own in the list.
bool RenderSqlCondition(const TSqlCondition& ACondition, const TFilterColumns& AColumns,
                        const TSqlConditionDialect& ADialect, TSQLParams& AParams, TRenderedSqlCondition& AResult,
                        std::string& AError) {
  AResult = {};
  AError.clear();
  // The condition's own order and limit first: a client text's count only where it sets none.
  if (!ACondition.Order().empty()) {
    std::string order = "order by ";
    for (size_t i = 0; i < ACondition.Order().size(); ++i) {
      const TSqlCondition::TOrder& o = ACondition.Order()[i];
      // Sort columns pass the same lookup as compared columns, because they too end up in the SQL
      // text.
      const std::string* column = AColumns.FindColumn(o.Column);
      if (!column) {
        AError = "Unknown column \"" + o.Column + "\" in a condition.";
        return false;
      }
      const std::string wrapped = ADialect.WrapField ? ADialect.WrapField(*column) : *column;
      if (i > 0) order += ", ";
      order += ADialect.Qualifier.empty() ? wrapped : ADialect.Qualifier + "." + wrapped;
      if (o.Descending) order += " desc";
    }
    AResult.OrderBy = order;
  }
  // Must be set before the writer runs, since WriteClientText fills the limit only where it is
  // still 0.
  AResult.Limit = ACondition.RowLimit();
  TConditionWriter writer(AColumns, ADialect, AParams, AResult);
  std::string text;
  if (!writer.Write(ACondition, text, AError)) {
    // Drops the order and limit set so far, so a failed call leaves no half result. Parameters
    // added before the failure remain in AParams.
    AResult = {};
    return false;
  }
  // May be empty although the call succeeds; the caller then has no condition to put after WHERE.
  AResult.Condition = std::move(text);
  return true;
}

}  // namespace quarn
