#include "data/DataNames.h"

#include "base/SystemExt.h"

namespace quarn {

TGUIDList* GetListByClass(TSortedGUIDLists& ALists, TZEN_Class AClass) { return ALists.ListByClass(AClass); }

void RegisterDataSource(const std::string& DBType, TDataSourceClass DataSourceClass) {
  for (TRegisteredDataSource& r : DataSourceRegistry()) {
    if (SameText(r.Name, DBType)) {
      r.Class = DataSourceClass;
      return;
    }
  }
  DataSourceRegistry().push_back({DBType, DataSourceClass});
}

void UpdateSQLDBMonitorSettings(bool Enabled, const TStringList& OptList) {
  SQLDBMonitor().Configure(Enabled, OptList);
}

}  // namespace quarn
