#include "data/DataNames.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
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

// AStream holding AText, at its start.
TMemoryStream& Fill(TMemoryStream& AStream, std::string_view AText) {
  AStream.Clear();
  AStream.Write(AText.data(), static_cast<int64_t>(AText.size()));
  AStream.SetPosition(0);
  return AStream;
}

// The in-memory multipart steps: the search, the sections between boundaries, and the split
// into header and body that the streaming reader makes.
TEST(DataNames, TheMultipartStepsOfABodyInMemory) {
  TMemoryStream text;
  Fill(text, "abcabc");
  EXPECT_EQ(FindNextOccurrenceOfString("bc", text), 1);
  EXPECT_EQ(text.GetPosition(), 3);
  EXPECT_EQ(FindNextOccurrenceOfString("bc", text), 4);
  EXPECT_EQ(FindNextOccurrenceOfString("bc", text), -1);
  EXPECT_EQ(text.GetPosition(), 6);

  const std::string body =
      "preamble\r\n--XY\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\none\r\n"
      "--XY\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\ntwo\r\n--XY--\r\n";
  TMemoryStream request;
  Fill(request, body);
  std::vector<std::string> headers, bodies;
  TMemoryStream section, header, content;
  while (GetNextSection(request, section, "--XY")) {
    SplitSectionIntoHeaderAndBody(section, header, content);
    headers.emplace_back(header.View());
    bodies.emplace_back(content.View());
  }
  EXPECT_EQ(headers, (std::vector<std::string>{"\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n",
                                               "\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n"}));
  EXPECT_EQ(bodies, (std::vector<std::string>{"one", "two"}));

  struct Split {
    std::string Section, Header, Body;
  };
  const std::vector<Split> splits = {
      {"\r\nh\r\n\r\nbody\r\n", "\r\nh\r\n\r\n", "body"},
      {"\r\nh\r\n\r\n\r\n", "\r\nh\r\n\r\n", ""},          // a body of CR LF alone loses it
      {"\r\nh\r\n\r\nx", "\r\nh\r\n\r\n", "x"},                // one byte keeps what it is
      {"\r\nh\r\n\r\na\r\n\r\nb", "\r\nh\r\n\r\n", "a\r\n\r\nb"},  // the first blank line splits
      {"\r\nno blank line\r\n", "", ""},
  };
  for (const Split& s : splits) {
    TMemoryStream in;
    SplitSectionIntoHeaderAndBody(Fill(in, s.Section), header, content);
    EXPECT_EQ(std::string(header.View()), s.Header) << s.Section;
    EXPECT_EQ(std::string(content.View()), s.Body) << s.Section;
  }
}

// FreeListWithObjects frees each object of the list once, whether the list owned them or not.
TEST(DataNames, FreeListWithObjectsFreesEveryObjectOnce) {
  struct TCounted : ZEN_Folder {
    explicit TCounted(int& ALive) : Live(ALive) { ++Live; }
    ~TCounted() override { --Live; }
    int& Live;
  };
  int live = 0;
  for (const bool owning : {false, true}) {
    auto* list = new ZEN_ObjectList(ZEN_Folder::StaticClassInfo(), owning);
    list->Add(new TCounted(live));
    list->Add(new TCounted(live));
    FreeListWithObjects(list);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(live, 0) << owning;
  }
  ZEN_ObjectList* none = nullptr;
  FreeListWithObjects(none);
  EXPECT_EQ(none, nullptr);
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
  EXPECT_EQ(RegisteredDataSourceTypes().back(), "TestKind");
}

}  // namespace
}  // namespace quarn
