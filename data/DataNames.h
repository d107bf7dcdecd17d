// Operations of the data layer that the object model names and that nothing in the product
// calls under that name: each is a thin call of the one implementation.
#pragma once

#include "base/Classes.h"
#include "data/SystemConnectorsIBO.h"
#include "data/zen_DataSource.h"
#include "data/zen_Objects.h"

namespace quarn {

// The GUID list of this very class in the collection, made when missing
// (TSortedGUIDLists::ListByClass).
TGUIDList* GetListByClass(TSortedGUIDLists& ALists, TZEN_Class AClass);

// Adds the class under the kind name of DataSourceRegistry(); a name registered again
// (ignoring case) takes the new class.
void RegisterDataSource(const std::string& DBType, TDataSourceClass DataSourceClass);

// The process-wide SQL monitor configured from the options (TDBMonitor::Configure).
void UpdateSQLDBMonitorSettings(bool Enabled, const TStringList& OptList);

}  // namespace quarn
