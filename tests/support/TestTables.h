// Tables of the catalog over the tables of a test database: what the content and upload
// handlers' tests read and write through.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/SystemCatalog.h"
#include "server/SystemCatalogItems.h"

namespace quarn::test_support {

// One column of a test table.
struct TTestColumn {
  TTestColumn(std::string name, std::string sysName, TGenericDBDataType type, bool key = false, std::string linkedPath = {})
      : Name(std::move(name)), SysName(std::move(sysName)), Type(type), Key(key), LinkedPath(std::move(linkedPath)) {}

  std::string Name;     // the catalog's name
  std::string SysName;  // the database's name (also the original name)
  TGenericDBDataType Type;
  bool Key;
  // Not empty: the blob is a file below this folder of the root, not kept in the column.
  std::string LinkedPath;
};

// Adds the table `name` over the database table `sysName` of the service connector
// `connectorID` to the catalog, with the columns in the order given, and lists it under
// both names.
inline TTableData& AddTestTable(TCatalog& c, std::string name, std::string sysName, std::string connectorID,
                                const std::vector<TTestColumn>& columns) {
  auto table = std::make_unique<TTableData>(std::move(name));
  table->SysName = std::move(sysName);
  table->ServiceConnectorID = std::move(connectorID);
  table->OwnerCatalog = &c;
  for (const TTestColumn& col : columns) {
    TDBFieldInfo* field = table->AddField(col.Name, col.SysName, col.SysName, col.Key, col.Type, "", "", frkNone, "", "", "");
    if (!col.LinkedPath.empty()) {
      field->BlobIsEmbedded = false;
      field->BlobPath = col.LinkedPath;
    }
  }
  TTableData* p = table.get();
  c.TableList.AddValue(p->Name, p);
  c.SysNameTableList.AddValue(p->SysName, p);
  c.TableDataList.push_back(std::move(table));
  return *p;
}

}  // namespace quarn::test_support
