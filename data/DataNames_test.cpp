#include "data/DataNames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Classes.h"
#include "data/API_Objects.h"

namespace quarn {
namespace {

TEST(DataNames, EachNameReachesItsImplementation) {
  TSortedGUIDLists lists;
  lists.Add(ZEN_Folder::Descriptor(), "A0000000-0000-0000-0000-000000000001");
  struct Case {
    TZEN_Class Class;
    int GUIDs;  // in the class's list
    int Lists;  // in the collection afterwards
  };
  // A known class answers its own list; a class not seen yet gets an empty one, once.
  const std::vector<Case> cases = {
      {ZEN_Folder::Descriptor(), 1, 1},
      {ZEN_Item::Descriptor(), 0, 2},
      {ZEN_Item::Descriptor(), 0, 2},
  };
  for (const Case& c : cases) {
    TGUIDList* list = GetListByClass(lists, c.Class);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list, lists.ListByClass(c.Class));
    EXPECT_EQ(list->ObjectClass, c.Class);
    EXPECT_EQ(list->GUIDs.Count(), c.GUIDs);
    EXPECT_EQ(lists.Count(), c.Lists);
  }
}

// UpdateSQLDBMonitorSettings configures the process-wide monitor (TDBMonitor::Configure):
// the groups whose option says "True", enabled or not.
TEST(DataNames, UpdateSQLDBMonitorSettingsConfiguresTheMonitor) {
  TStringList options;
  options.Add("Statement=True");
  options.Add("Execute=true");
  options.Add("Blob=False");
  UpdateSQLDBMonitorSettings(true, options);
  const TDBMonitor& monitor = SQLDBMonitor();
  EXPECT_TRUE(monitor.Enabled());
  EXPECT_EQ(monitor.MonitorGroups(), 1u << mgStatement);
  EXPECT_EQ(monitor.StatementGroups(), 1u << sgExecute);
  EXPECT_TRUE(monitor.Wants(mgStatement, sgExecute));
  UpdateSQLDBMonitorSettings(false, TStringList());
  EXPECT_FALSE(monitor.Enabled());
  EXPECT_EQ(monitor.MonitorGroups(), 0u);
}

// A kind registered by name is made by CreateDataSource (ignoring case); registered again, it
// takes the new class and keeps its one place in the registry.
TEST(DataNames, RegisterDataSourceAddsAKindAndReplacesItsClass) {
  const size_t kinds = RegisteredDataSourceTypes().size();
  RegisterDataSource("TestKind", [] { return std::unique_ptr<TDataSource_Abstract>(new TDataSource_MySql()); });
  std::unique_ptr<TDataSource_Abstract> made = CreateDataSource("testkind");
  EXPECT_NE(dynamic_cast<TDataSource_MySql*>(made.get()), nullptr);
  RegisterDataSource("TESTKIND", [] { return std::unique_ptr<TDataSource_Abstract>(new TDataSource_Firebird()); });
  made = CreateDataSource("TestKind");
  EXPECT_NE(dynamic_cast<TDataSource_Firebird*>(made.get()), nullptr);
  EXPECT_EQ(RegisteredDataSourceTypes().size(), kinds + 1);
  std::erase_if(DataSourceRegistry(), [](const TRegisteredDataSource& r) { return r.Name == "TestKind"; });
  EXPECT_EQ(CreateDataSource("TestKind"), nullptr);
}

}  // namespace
}  // namespace quarn
