// Data connections: which rows of a list the caller may read, without reading the rows.
#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/CommonUtils.h"
#include "base/SystemExceptions.h"
#include "base/SystemLog.h"
#include "data/API_ObjectAdapters.h"
#include "data/zen_DataSource.h"
#include "data/zen_DataSourceInternal.h"

namespace quarn {

void TDataConnection_Abstract::GetReadableRows(const TSqlCondition& /*AFilter*/, TZEN_Class /*AObjectClass*/,
                                               const std::vector<std::string>& /*AColumns*/, TReadableRows& /*ARows*/,
                                               ZEN_GetResult& AResult) {
  AResult.SetError("This connection cannot tell which rows a caller may read.");
}

namespace {

// The filters whose rows together are AFilter's. When AFilter holds an IN list (at its top, or
// as a part of its top-level AND) of more than AChunk values, one filter per AChunk of the
// list's distinct values, the last padded with its own last value, so that every filter
// writes the same statement text; otherwise AFilter alone.
std::vector<TSqlCondition> SplitLongInList(const TSqlCondition& AFilter, size_t AChunk) {
  using TKind = TSqlCondition::TKind;
  if (AChunk == 0 || !AFilter.Order().empty() || AFilter.RowLimit() > 0) return {AFilter};
  auto isLong = [&](const TSqlCondition& C) { return C.Kind() == TKind::In && C.Values().size() > AChunk; };
  const TSqlCondition* list = nullptr;
  if (isLong(AFilter)) {
    list = &AFilter;
  } else if (AFilter.Kind() == TKind::And) {
    for (const TSqlCondition& part : AFilter.Parts())
      if (isLong(part)) {
        list = &part;
        break;
      }
  }
  if (!list) return {AFilter};
  std::vector<std::string> values;
  std::unordered_set<std::string> seen;
  for (const std::string& v : list->Values())
    if (seen.insert(v).second) values.push_back(v);
  std::vector<TSqlCondition> filters;
  for (size_t from = 0; from < values.size(); from += AChunk) {
    std::vector<std::string> chunk(values.begin() + static_cast<std::ptrdiff_t>(from),
                                   values.begin() + static_cast<std::ptrdiff_t>(std::min(values.size(), from + AChunk)));
    chunk.resize(AChunk, chunk.back());
    TSqlCondition in = TSqlCondition::In(list->Column(), std::move(chunk));
    if (list == &AFilter) {
      filters.push_back(std::move(in));
      continue;
    }
    TSqlCondition filter;
    for (const TSqlCondition& part : AFilter.Parts()) filter = std::move(filter) && (&part == list ? in : part);
    filters.push_back(std::move(filter));
  }
  return filters;
}

}  // namespace

// One statement over the class's view (one for each chunk of a long IN list, on engines that
// read such a list in chunks): its GUID and the columns asked for, the condition in
// parentheses, and the caller's test of readable rows (ReadableRowsTest), which asks the
// same of each row as the access-controlled reads of GetObjects ask of it. The view's other
// columns (and what the view computes for them) are never asked for.
void TDataConnection_AbstractDB::GetReadableRows(const TSqlCondition& AFilter, TZEN_Class AObjectClass,
                                                 const std::vector<std::string>& AColumns, TReadableRows& ARows,
                                                 ZEN_GetResult& AResult) {
  WithContext("_zen_DataSource.TDataConnection_AbstractDB.GetReadableRows",
              {{"AFilter", AFilter.Describe()}, {"AObjectClass", static_cast<const void*>(AObjectClass)}}, [&] {
    std::string statement;
    AResult.SetError("");
    AResult.MoreDataAvailable = false;
    AResult.OutputCursor.clear();
    const TZEN_AdapterClass adapter = AObjectClass ? GetAdapterByClass(AObjectClass) : nullptr;
    if (!adapter || adapter->GetTableName().empty()) {
      AResult.SetError("No table is known for the class.");
      return;
    }
    try {
      const std::string view = adapter->GetTableName();
      const TFilterColumns& columns = FilterColumnsOf(adapter);
      std::string select = "SELECT " + view + ".GUID";
      for (const std::string& column : AColumns) {
        const std::string* known = columns.FindColumn(column);
        if (!known) {
          AResult.SetError("Unknown column: " + column);
          return;
        }
        select += ", " + view + "." + WrapFieldName(*known);
      }
      const std::vector<TSqlCondition> filters = SplitLongInList(AFilter, ReadableRowsInListChunk());
      // The rows of one statement are distinct; those of the statements of a split list are
      // too, unless the engine compares two of its values as equal.
      std::unordered_set<std::string> had;
      TReadableRows rows;
      for (const TSqlCondition& filter : filters) {
        TSQLParams params;
        TRenderedSqlCondition rendered;
        std::string error;
        // A typed condition only: the dialect reads no client text.
        if (!RenderSqlCondition(filter, columns, ConditionDialect(view), params, rendered, error)) {
          AResult.SetError(error);
          return;
        }
        if (!rendered.OrderBy.empty() || rendered.Limit > 0) {
          AResult.SetError("A read of the rows a caller may read takes no order and no limit.");
          return;
        }
        std::string where = rendered.Condition.empty() ? std::string() : "(" + rendered.Condition + ")";
        if (const std::string test = ReadableRowsTest(AObjectClass, params); !test.empty())
          where += (where.empty() ? "" : " AND ") + test;
        statement = select + " FROM " + view + (where.empty() ? std::string() : " WHERE " + where);
        statement = StringReplace(statement, "@TargetTable@", view, rfReplaceAll | rfIgnoreCase);
        statement = StringReplace(statement, "@ACLTable@", GetACLTableName(), rfReplaceAll | rfIgnoreCase);
        std::unique_ptr<TAnyDBRecordset> rs = CreateRecordSet(statement, false);
        rs->Prepare();
        SetParamValues(*rs, params);
        rs->Open();
        for (; !rs->Eof(); rs->Next()) {
          TReadableRow row;
          row.GUID = rs->Fields(0)->AsString();
          if (filters.size() > 1 && !had.insert(row.GUID).second) continue;
          for (size_t i = 0; i < AColumns.size(); ++i)
            row.Values.push_back(rs->Fields(static_cast<int>(i + 1))->AsString());
          rows.push_back(std::move(row));
        }
        rs->Close();
      }
      // Whole or nothing: a statement that fails leaves ARows as it was.
      ARows.insert(ARows.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
      AResult.Success = true;
    } catch (const std::exception& e) {
      Logger().Error(e, std::string(ClassName()) + ".GetReadableRows [" + statement + "]");
      HandleException(e, AResult);
    }
  });
}

}  // namespace quarn
