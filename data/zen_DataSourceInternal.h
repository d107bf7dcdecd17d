// Helpers shared by the data source's own files (zen_DataSource*.cpp); not for the rest of
// Quarn.
#pragma once

#include "data/IdleStatementCache.h"
#include "data/SQLParser.h"
#include "data/zen_DataSource.h"

namespace quarn {

// What a prepared insert or update is kept by: the adapter and the class it writes.
struct TWriteKey {
  TZEN_AdapterClass Adapter = nullptr;
  TZEN_Class Class = nullptr;
  bool operator==(const TWriteKey&) const = default;
};

// A prepared insert or update and its text (for the log).
struct TWriteStatement {
  std::string Statement;
  std::unique_ptr<TAnyDBRecordset> RecordSet;
};

// The prepared statement of the previous object, reused while the class stays the same: one
// is kept, and a statement of another class lets it go before it is prepared.
struct TDataConnection_AbstractDB::TWriteCache : TIdleStatementCache<TWriteKey, TWriteStatement> {
  TWriteCache() noexcept : TIdleStatementCache(1) {}
};

namespace datasource_internal {

// The names a client filter of an adapter may use: the columns its view supplies and the
// view's name as qualifier. Built once per adapter.
const TFilterColumns& FilterColumnsOf(TZEN_AdapterClass AAdapter);

}  // namespace datasource_internal

using datasource_internal::FilterColumnsOf;

}  // namespace quarn
