// The component rebuild on real stores of both engines: every released component revision
// gets its record, page after page, with the progress lines in order; an empty store logs
// only the start and the end; a stop in the middle ends the thread between two revisions.
#include "api/ComponentsBuilder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "data/API_Objects.h"
#include "domain/Components.h"
#include "domain/QuarnConfig.h"
#include "tests/support/BusinessRuleStores.h"
#include "tests/support/LogCapture.h"

namespace quarn {
namespace {

using namespace test_support;
using std::chrono::steady_clock;

::testing::Environment* const gMariaDB = RegisterMariaDBTestEnvironment();

class ComponentsBuilderTest : public TBusinessRuleStoreTest {
 protected:
  // The server settings over the fixture's file (no library service is named there).
  void SetUp() override {
    TBusinessRuleStoreTest::SetUp();
    if (!StoreReady()) return;
    CreateZentakQuarnConfig(Fixture->SettingsFile);
    FConfigMade = true;
  }
  void TearDown() override {
    if (FConfigMade) FreeZentakQuarnConfig();
    TBusinessRuleStoreTest::TearDown();
  }
  bool FConfigMade = false;

  // ACount released component revisions (with their items), and one released revision of
  // another content type, which the rebuild does not read.
  void StoreComponents(int ACount) {
    std::vector<std::unique_ptr<ZEN_Object>> objects;
    auto add = [&](const std::string& AHRID, std::string_view AContentType, bool AReleased) {
      auto item = std::make_unique<ZEN_Item>();
      item->GUID = GenerateObjectGUID();
      item->HRID = AHRID;
      item->FolderGUID = cRootFolderGUID;
      item->ContentTypeGUID = std::string(AContentType);
      item->LifeCycleDefinitionGUID = cLifeCycleGUID;
      item->RevisionNamingSchemeGUID = cSchemeGUID;
      auto revision = std::make_unique<ZEN_ItemRevision>();
      revision->GUID = GenerateObjectGUID();
      revision->HRID = AHRID + "-1";
      revision->RevisionId = "1";
      revision->ItemGUID = item->GUID;
      revision->LifeCycleStateGUID = AReleased ? cReleasedStateGUID : cInitialStateGUID;
      revision->ReleaseDate = AReleased ? 46000.5 : 0;
      objects.push_back(std::move(item));
      objects.push_back(std::move(revision));
    };
    for (int i = 0; i < ACount; ++i) add("CMP" + std::to_string(i), cComponentContentTypeGUID, true);
    add("OTHER", cContentTypeGUID, true);
    WriteObjects(std::move(objects));
  }

  // The messages of the rebuild's info lines, in order.
  static std::vector<std::string> RebuildLines(const TLogRecorder& ARecorder) {
    std::vector<std::string> lines;
    for (const TLogRecorder::TLine& line : ARecorder.Lines())
      if (line.Message.find("ompon") != std::string::npos) lines.push_back(line.Message);
    return lines;
  }

  static bool WaitFor(const std::function<bool()>& ADone, std::chrono::seconds ALimit) {
    const auto deadline = steady_clock::now() + ALimit;
    while (!ADone()) {
      if (steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
};

TEST_P(ComponentsBuilderTest, EveryComponentRevisionGetsItsRecordPageByPage) {
  if (!StoreReady()) return;
  StoreComponents(1200);
  TLogCapture capture;
  TComponentsBuilder builder;
  builder.Start();
  ASSERT_TRUE(WaitFor([&] { return builder.Finished(); }, std::chrono::seconds(280)));
  const std::vector<std::string> lines = RebuildLines(*capture.Recorder);
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0].rfind("Rebuilding components ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(':'), std::string::npos) << "the start line carries the time: " << lines[0];
  EXPECT_EQ(lines[1].rfind("Components processed - 500 ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("Components processed - 1000 ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3].rfind("Components processed - 1200 ", 0), 0u) << lines[3];
  EXPECT_EQ(lines[4].rfind("Rebuilding components - Done", 0), 0u) << lines[4];
  EXPECT_EQ(capture.Recorder->Count(llError, "Failed to update component"), 0);
  EXPECT_EQ(StoredCount(ZEN_Component::Descriptor(), ""), 1200);
}

TEST_P(ComponentsBuilderTest, AStoreWithoutComponentsLogsTheStartAndTheEnd) {
  if (!StoreReady()) return;
  TLogCapture capture;
  TComponentsBuilder builder;
  EXPECT_EQ(builder.Execute(), 0);
  const std::vector<std::string> lines = RebuildLines(*capture.Recorder);
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0].rfind("Rebuilding components ", 0), 0u);
  EXPECT_EQ(lines[1].rfind("Rebuilding components - Done", 0), 0u);
  EXPECT_EQ(StoredCount(ZEN_Component::Descriptor(), ""), 0);
}

TEST_P(ComponentsBuilderTest, AStopInTheMiddleEndsBetweenTwoRevisions) {
  if (!StoreReady()) return;
  StoreComponents(1200);
  TLogCapture capture;
  TComponentsBuilder builder;
  builder.Start();
  // Some records written, not all.
  ASSERT_TRUE(WaitFor([&] { return StoredCount(ZEN_Component::Descriptor(), "") >= 5; }, std::chrono::seconds(120)));
  const auto asked = steady_clock::now();
  builder.Stop();
  EXPECT_LT(steady_clock::now() - asked, std::chrono::seconds(5));
  EXPECT_TRUE(builder.Finished());
  const int written = StoredCount(ZEN_Component::Descriptor(), "");
  EXPECT_LT(written, 1200);
  EXPECT_EQ(capture.Recorder->Count(llInfo, "Rebuilding components - Done"), 0);
  // Nothing more is written once it has stopped.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(StoredCount(ZEN_Component::Descriptor(), ""), written);
}

INSTANTIATE_TEST_SUITE_P(Engines, ComponentsBuilderTest,
                         ::testing::Values(TStoreEngine::Firebird, TStoreEngine::MySQL), EngineTestName);

}  // namespace
}  // namespace quarn
