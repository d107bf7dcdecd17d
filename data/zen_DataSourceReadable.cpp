// Data connections: which rows of a list the caller may read, without reading the rows.
#include <memory>
#include <string>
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

// One statement over the class's view: its GUID and the columns asked for, the condition in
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
      TSQLParams params;
      TRenderedSqlCondition rendered;
      std::string error;
      // A typed condition only: the dialect reads no client text.
      if (!RenderSqlCondition(AFilter, columns, ConditionDialect(view), params, rendered, error)) {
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
        for (size_t i = 0; i < AColumns.size(); ++i)
          row.Values.push_back(rs->Fields(static_cast<int>(i + 1))->AsString());
        ARows.push_back(std::move(row));
      }
      rs->Close();
      AResult.Success = true;
    } catch (const std::exception& e) {
      Logger().Error(e, std::string(ClassName()) + ".GetReadableRows [" + statement + "]");
      HandleException(e, AResult);
    }
  });
}

}  // namespace quarn
