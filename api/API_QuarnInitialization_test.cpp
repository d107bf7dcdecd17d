// The API's start on real stores: a new store gets its server record and the shipped
// preconfigured objects in one go and is marked initialised; a start on an initialised store
// adds nothing; a start that cannot add everything leaves the store as it was and unmarked,
// so that the next start tries again.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/API_QuarnInitialization.h"
#include "data/API_Objects.h"
#include "domain/ConnectionManager.h"
#include "domain/QuarnConfig.h"
#include "server/SystemServer.h"
#include "server/SystemXApp.h"
#include "tests/support/DomainStores.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RealPart.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test_support::TDomainFixture;
using test_support::TDataStore;
using test_support::TLogCapture;
using test_support::TStoreEngine;

class QuarnInitializationTest : public ::testing::TestWithParam<TStoreEngine> {
 protected:
  void SetUp() override {
    // The application object installs its own hooks when first asked for; the store's root
    // takes their place afterwards.
    XApp();
    fixture_ = std::make_unique<TDomainFixture>(GetParam());
    std::string why;
    const bool opened = fixture_->Open(why);
    QUARN_REQUIRE_REAL_PART(opened) << why;
    // A store that does not exist yet, as on a first start.
    TDataStore& store = fixture_->Store;
    if (GetParam() == TStoreEngine::Firebird) {
      fs::remove(store.DatabaseFile);
      store.DatabaseFile = fixture_->WorkFolder + "/New.fdb";
    } else {
      TMariaDBTestServer::Shared().DropDatabase(store.DatabaseName);
      store.DatabaseName += "_new";
    }
    UpdateSettingsFile(fixture_->SettingsFile,
                       [&](TMemIniFile& AIni) { store.WriteDataSourceSection(AIni, "DataSource"); });
    CreateZentakQuarnConfig(fixture_->SettingsFile);
  }
  void TearDown() override {
    if (!movedScript_.empty()) fs::rename(movedScript_, PreconfiguredObjectsFileName());
    FreeZentakQuarnConfig();
    fixture_.reset();
  }

  void Start() { InitializeSoapServer(cstLocal, fixture_->SettingsFile, "", "", "FileStorage"); }

  // The stored objects of a class, read past the request layer.
  int StoredCount(TZEN_Class AClass, const std::string& AFilter = {}) {
    std::unique_ptr<TDataSource_Abstract> source = fixture_->Store.NewDataSource();
    std::unique_ptr<TDataConnection_Abstract> connection = source->CreateConnection();
    ZEN_ObjectList records(AClass->ClassInfo(), true);
    ZEN_GetResult read;
    connection->GetObjects(AFilter, AClass, records, read, 0, 0);
    EXPECT_TRUE(read.Success) << AClass->ClassName() << ": " << read.Message;
    return records.Count();
  }

  std::string InitializedFlag() {
    return ReadSettingsFile(fixture_->SettingsFile).ReadString("General", "Initialized", "<missing>");
  }

  void HideScript() {
    movedScript_ = PreconfiguredObjectsFileName() + ".hidden";
    fs::rename(PreconfiguredObjectsFileName(), movedScript_);
  }
  void RestoreScript() {
    fs::rename(movedScript_, PreconfiguredObjectsFileName());
    movedScript_.clear();
  }

  std::unique_ptr<TDomainFixture> fixture_;
  std::string movedScript_;
};

TEST_P(QuarnInitializationTest, ANewStoreGetsItsServerRecordAndTheShippedObjectsOnce) {
  {
    TLogCapture log;
    Start();
    EXPECT_EQ(log.Recorder->Count(llInfo, "---- Autoinitializing quarn..."), 1);
    EXPECT_EQ(log.Recorder->Count(llInfo, "---- Successfully initialized quarn."), 1);
    // A first start is no error, though the store it asks for is not there yet.
    EXPECT_EQ(log.Recorder->Count(llError, ""), 0);
  }
  EXPECT_EQ(InitializedFlag(), "1");

  ZEN_Result read;
  std::unique_ptr<ZEN_Quarn> quarn = GetQuarnConnectionManager()->RetrieveQuarn(read);
  ASSERT_TRUE(read.Success) << read.Message;
  EXPECT_EQ(quarn->HRID, "Untitled Zentak Quarn");
  EXPECT_EQ(quarn->Description, "Zentak Quarn");
  EXPECT_EQ(quarn->VersionId, "JXRQuarn-1.0.1");

  struct {
    TZEN_Class Class;
    std::string Filter;
    int Count;
  } const expected[] = {
      {ZEN_Quarn::Descriptor(), "", 1},
      {ZEN_LifeCycleDefinition::Descriptor(), "", 1},
      {ZEN_RevisionNamingScheme::Descriptor(), "", 1},
      {ZEN_Language::Descriptor(), "", 1},
      {ZEN_ContentType::Descriptor(), "", 5},
      {ZEN_ContentType::Descriptor(), "GUID = 'CB3C11C4-E317-11DF-B822-12313F0024A2'", 1},
      {ZEN_ContentType::Descriptor(), "GUID = 'CB8A2ED6-E317-11DF-B822-12313F0024A2'", 1},
      {ZEN_FolderType::Descriptor(), "", 3},
      {ZEN_FolderType::Descriptor(), "GUID = '28E8A24F-56A4-4384-93B1-BEC0FB2687AD'", 1},
      {ZEN_FolderType::Descriptor(), "GUID = '861DF1C7-58E5-4615-802A-9BAEDDA38FAA'", 1},
      // The shipped lifecycle's children keep their GUIDs: the planned state is compared
      // with a constant, and the release transition names both states.
      {ZEN_LifeCycleState::Descriptor(), "GUID = '1D97B9AF-1021-4C23-B675-6202C29684C9' and HRID = 'Planned'", 1},
      {ZEN_LifeCycleStage::Descriptor(), "GUID = '5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B02'", 1},
      {ZEN_LifeCycleStateTransition::Descriptor(),
       "LifeCycleStateBeforeGUID = '1D97B9AF-1021-4C23-B675-6202C29684C9' and "
       "LifeCycleStateAfterGUID = '5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B03'",
       1},
  };
  for (const auto& e : expected)
    EXPECT_EQ(StoredCount(e.Class, e.Filter), e.Count) << e.Class->ClassName() << " " << e.Filter;

  // A second start finds the flag and adds nothing.
  TLogCapture again;
  Start();
  EXPECT_EQ(again.Recorder->Count(llInfo, "---- Autoinitializing quarn..."), 0);
  EXPECT_EQ(StoredCount(ZEN_Quarn::Descriptor()), 1);
  EXPECT_EQ(StoredCount(ZEN_ContentType::Descriptor()), 5);
}

TEST_P(QuarnInitializationTest, WithoutTheObjectsFileNothingStaysAndTheNextStartInitialises) {
  HideScript();
  {
    TLogCapture log;
    Start();
    EXPECT_EQ(log.Recorder->Count(llError, "---- Failed to initialize quarn. Initial objects script missing."), 1);
  }
  // The server record was rolled back with the rest: the store is not marked.
  EXPECT_FALSE(ZentakQuarnConfig().GetIsInitialized()) << InitializedFlag();
  EXPECT_EQ(StoredCount(ZEN_Quarn::Descriptor()), 0);

  RestoreScript();
  TLogCapture log;
  Start();
  EXPECT_EQ(log.Recorder->Count(llInfo, "---- Successfully initialized quarn."), 1);
  EXPECT_EQ(InitializedFlag(), "1");
  EXPECT_EQ(StoredCount(ZEN_Quarn::Descriptor()), 1);
  EXPECT_EQ(StoredCount(ZEN_FolderType::Descriptor()), 3);
}

TEST_P(QuarnInitializationTest, TheConfiguredNameAndDescriptionNameTheServerRecord) {
  ZentakQuarnConfig().SetValue("QuarnName", "Lab Server");
  ZentakQuarnConfig().SetValue("QuarnDescription", "Parts of the lab");
  Start();
  ZEN_Result read;
  std::unique_ptr<ZEN_Quarn> quarn = GetQuarnConnectionManager()->RetrieveQuarn(read);
  ASSERT_TRUE(read.Success) << read.Message;
  EXPECT_EQ(quarn->HRID, "Lab Server");
  EXPECT_EQ(quarn->Description, "Parts of the lab");
}

// A first start on SQL Server or Oracle: the server has no scripts to make their tables, so
// the start says so and leaves the store unmarked, never reports it initialised.
TEST(QuarnInitializationWithoutScripts, AStoreOnSQLServerOrOracleIsNotMarkedInitialised) {
  XApp();
  TDomainFixture fixture(TStoreEngine::Firebird);
  std::string why;
  const bool opened = fixture.Open(why);
  QUARN_REQUIRE_REAL_PART(opened) << why;
  const struct {
    std::string Engine;
    std::vector<std::pair<std::string, std::string>> Keys;
  } cases[] = {
      // Nothing answers on either: the server's connections fail, and so the set-up is tried.
      {"SQL Server",
       {{"DataSourceType", "MSSQL"}, {"DBLocation", "127.0.0.1:1"}, {"DatabaseName", "store"}, {"User", "sa"},
        {"Password", "pw"}}},
      {"Oracle", {{"DataSourceType", "Oracle"}, {"DatabaseName", "NoSuchDataSource"}, {"User", "scott"},
                  {"Password", "pw"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Engine);
    UpdateSettingsFile(fixture.SettingsFile, [&](TMemIniFile& AIni) {
      AIni.EraseSection("DataSource");
      for (const auto& [key, value] : c.Keys) AIni.WriteString("DataSource", key, value);
    });
    CreateZentakQuarnConfig(fixture.SettingsFile);
    {
      TLogCapture log;
      InitializeSoapServer(cstLocal, fixture.SettingsFile, "", "", "FileStorage");
      EXPECT_EQ(log.Recorder->Count(llInfo, "---- Autoinitializing quarn..."), 1);
      EXPECT_EQ(log.Recorder->Count(llError, "---- Failed to initialize quarn. This server cannot create the store's "
                                             "tables on " + c.Engine + ": it has scripts for MySQL and Firebird only"),
                1);
      EXPECT_EQ(log.Recorder->Count(llInfo, "---- Successfully initialized quarn."), 0);
    }
    EXPECT_FALSE(ZentakQuarnConfig().GetIsInitialized());
    EXPECT_EQ(ReadSettingsFile(fixture.SettingsFile).ReadString("General", "Initialized", "<missing>"), "<missing>");
    // The refused set-up installed nothing.
    EXPECT_EQ(GetQuarnConnectionManager()->GetDataSource(), nullptr);
    FreeZentakQuarnConfig();
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, QuarnInitializationTest,
                         ::testing::Values(TStoreEngine::Firebird, TStoreEngine::MySQL),
                         [](const auto& AInfo) { return std::string(test_support::EngineName(AInfo.param)); });

}  // namespace
}  // namespace quarn
