#include "data/DataNames.h"

namespace quarn {

TGUIDList* GetListByClass(TSortedGUIDLists& ALists, TZEN_Class AClass) { return ALists.ListByClass(AClass); }

void UpdateSQLDBMonitorSettings(bool Enabled, const TStringList& OptList) {
  SQLDBMonitor().Configure(Enabled, OptList);
}

}  // namespace quarn
