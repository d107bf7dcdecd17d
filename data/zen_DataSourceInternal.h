// Helpers shared by the data source's own files (zen_DataSource*.cpp); not for the rest of
// Quarn.
#pragma once

#include "data/SQLParser.h"
#include "data/zen_DataSource.h"

namespace quarn {

// The prepared statement of the previous object, reused while the class stays the same.
struct TDataConnection_AbstractDB::TWriteCache {
  TZEN_AdapterClass Adapter = nullptr;
  TZEN_Class Class = nullptr;
  std::string Statement;
  std::unique_ptr<TAnyDBRecordset> RecordSet;

  TAnyDBRecordset* Get(TZEN_AdapterClass AAdapter, TZEN_Class AClass) {
    return RecordSet && Adapter == AAdapter && Class == AClass ? RecordSet.get() : nullptr;
  }
  void Reset() {
    RecordSet.reset();
    Adapter = nullptr;
    Class = nullptr;
    Statement.clear();
  }
};

namespace datasource_internal {

// The names a client filter of an adapter may use: the columns its view supplies and the
// view's name as qualifier. Built once per adapter.
const TFilterColumns& FilterColumnsOf(TZEN_AdapterClass AAdapter);

}  // namespace datasource_internal

using datasource_internal::FilterColumnsOf;

}  // namespace quarn
