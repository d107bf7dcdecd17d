// The server's connection manager on real stores of both engines: the server record and its
// data version, the connection check, the record handed out while a refresh replaces it,
// providers replaced under running requests, the settings written back, and the first-time
// set-up.
#include "domain/ConnectionManager.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "base/SystemExceptions.h"
#include "domain/zen_Requests.h"
#include "tests/support/DomainStores.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RealPart.h"
#include "tests/support/ThrownMessage.h"

namespace quarn {
namespace {

using namespace test_support;

::testing::Environment* const gMariaDB = RegisterMariaDBTestEnvironment();

// Runs against a fixture opened anew for each test, so records and cached state do not carry over
// from one test to the next.
class ServerRecordTest : public ::testing::TestWithParam<TStoreEngine> {
 protected:
  void SetUp() override {
    Fixture = std::make_unique<TDomainFixture>(GetParam());
    std::string why;
    QUARN_REQUIRE_REAL_PART(Fixture->Open(why)) << why;
  }
  void TearDown() override { Fixture.reset(); }

  // Changes the stored record's description through a connection of its own.
  void SetStoredDescription(const std::string& ADescription) {
    // A separate data source keeps the manager out of the change, so its cached record is not
    // touched and the tests can tell cached from stored values.
    std::unique_ptr<TDataSource_Abstract> source = Fixture->Store.NewDataSource();
    std::unique_ptr<TDataConnection_Abstract> c = source->CreateConnection();
    std::string error;
    // A failed fatal assertion returns from this helper only; the calling test still goes on, now
    // with the old description in the store.
    ASSERT_TRUE(static_cast<TDataConnection_AbstractDB&>(*c).ExecuteStatement(
        "UPDATE ZEN_Quarn SET Description = '" + ADescription + "'", error))
        << error;
  }

  std::unique_ptr<TDomainFixture> Fixture;
};

// Covers the empty store first and then the same manager once the record exists, without a refresh
// in between.
TEST_P(ServerRecordTest, AStoreWithoutTheRecordIsNotInitialized) {
  TQuarnConnectionManager& manager = *Fixture->Manager;
  std::string message;
  EXPECT_FALSE(manager.CheckConnection(message));
  EXPECT_EQ(message, "Quarn has not been initialized.");
  EXPECT_EQ(ThrownMessage([&] { GetQuarnGUID(); }), "Quarn has not been initialized.");
  ZEN_Result read;
  // Called directly, the read reports its own error and failure kind; through Quarn the same state
  // shows up as the "not initialized" text above.
  EXPECT_EQ(manager.RetrieveQuarn(read), nullptr);
  EXPECT_EQ(read.Message, "Quarn record not found.");
  EXPECT_TRUE(read.Failure.Is(TStoreFailureKind::NotFound));
  // The read is tried again on every use: the record written now is found.
  Fixture->AddServerRecord("JXRQuarn-1.0.1");
  // No null was cached by the failed calls, since SetQuarn ignores it, so this check reads the
  // store again and finds the new row.
  EXPECT_TRUE(manager.CheckConnection(message)) << message;
  EXPECT_EQ(message, "");
  EXPECT_EQ(manager.ApplicationInstanceID(), "0A11CE00-0000-4000-8000-000000000001");
}

// The versions differ only in the last digit, 1.0.0 against 1.0.1, which is enough because Quarn
// compares the whole text for equality.
TEST_P(ServerRecordTest, AnotherDataVersionIsRefusedNamingBothVersions) {
  Fixture->AddServerRecord("JXRQuarn-1.0.0");
  const std::string conflict =
      "Conflicting quarn application and database versions.\nDatabase = JXRQuarn-1.0.0\nApplication = JXRQuarn-1.0.1";
  std::string message;
  EXPECT_FALSE(Fixture->Manager->CheckConnection(message));
  EXPECT_EQ(message, conflict);
  // The first check has already cached the conflicting record; this call raises from the cache
  // with the same text.
  EXPECT_EQ(ThrownMessage([&] { Fixture->Manager->ApplicationInstanceID(); }), conflict);
  // A request's own check must hand on the manager's message unchanged.
  TActionRequest request;
  EXPECT_FALSE(request.CheckConnection(message));
  EXPECT_EQ(message, conflict);
}

TEST_P(ServerRecordTest, AReaderKeepsItsRecordWhileARefreshReplacesIt) {
  Fixture->AddServerRecord("JXRQuarn-1.0.1");
  TQuarnConnectionManager& manager = *Fixture->Manager;
  // This shared pointer is the reader's hold on the record: it must stay valid and unchanged
  // through the refresh below.
  const std::shared_ptr<const ZEN_Quarn> before = manager.Quarn();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->Description, "The test server");
  SetStoredDescription("renamed");
  EXPECT_EQ(manager.Quarn()->Description, "The test server");  // cached
  const std::shared_ptr<const ZEN_Quarn> after = manager.RefreshQuarn();
  EXPECT_EQ(after->Description, "renamed");
  EXPECT_EQ(before->Description, "The test server");  // still there for its reader
  // Different addresses show that a refresh installs a new object and does not write into the one
  // readers hold.
  EXPECT_NE(before.get(), after.get());

  // Providers replaced: the cache is dropped and read from the new data source.
  SetStoredDescription("after the providers");
  std::unique_ptr<TDataSource_Abstract> source = Fixture->Store.NewDataSource();
  // Left null on purpose: only the data source is replaced, and that alone must be enough to drop
  // the cached record.
  std::unique_ptr<TFileStorage_Abstract> storage;
  std::unique_ptr<TAccessControlManager_Abstract> access;
  manager.SetDataProviders(source, storage, access);
  // The providers are passed by reference, and an installed one is moved out, which leaves the
  // caller's pointer empty.
  EXPECT_FALSE(source);
  // GetQuarn never loads, so it shows the dropped cache; the Quarn call after it reads the new
  // description.
  EXPECT_EQ(manager.GetQuarn(), nullptr);
  EXPECT_EQ(manager.Quarn()->Description, "after the providers");
}

// Expects exactly one line from the inherited test and one from the override, the latter with
// GUID, HRID and description in that order.
TEST_P(ServerRecordTest, TheDataSourceTestLogsTheRecord) {
  Fixture->AddServerRecord("JXRQuarn-1.0.1");
  TLogCapture log("ServerRecordLog");
  Fixture->Manager->TestDataSourceConnection();
  EXPECT_EQ(log.Recorder->Count(llInfo, "---- Testing data source connection..."), 1);
  EXPECT_EQ(log.Recorder->Count(
                llInfo, "---- Retrieved Quarn: 0A11CE00-0000-4000-8000-000000000001 - TestQuarn - The test server"),
            1);
}

TEST_P(ServerRecordTest, ARequestKeepsTheProvidersItStartedWith) {
  Fixture->AddServerRecord("JXRQuarn-1.0.1");
  TQuarnConnectionManager& manager = *Fixture->Manager;
  TActionRequest running;
  // Both references are taken before the swap, so the request has already settled on its providers
  // when they are replaced.
  TDataConnection_Abstract& connection = running.Connection();
  TFileStorage_Abstract& storage = running.FileStorage();
  const std::shared_ptr<TDataSource_Abstract> old = manager.GetDataSource();
  std::weak_ptr<TDataSource_Abstract> oldSource = old;

  std::unique_ptr<TDataSource_Abstract> source = Fixture->Store.NewDataSource();
  // The new storage uses the same folder as the old one, so only the addresses can tell the two
  // apart.
  std::unique_ptr<TFileStorage_Abstract> files = NewTestFolderStorage(Fixture->StorageFolder);
  std::unique_ptr<TAccessControlManager_Abstract> access;
  manager.SetDataProviders(source, files, access);
  EXPECT_NE(manager.GetDataSource(), old);
  EXPECT_NE(manager.GetFileStorage().get(), &storage);

  // The running request still reads through what it started with.
  ZEN_ObjectList found(true);
  ZEN_GetResult read;
  connection.GetObjects("", ZEN_Quarn::Descriptor(), found, read, 0, 0);
  EXPECT_TRUE(read.Success) << read.Message;
  EXPECT_EQ(found.Count(), 1);
  ZEN_Result test;
  storage.TestConnection(test);
  EXPECT_TRUE(test.Success) << test.Message;
  // Asking again after the swap must give the storage the request began with and not the manager's
  // new one.
  EXPECT_EQ(&running.FileStorage(), &storage);
}

TEST_P(ServerRecordTest, AnInitializedStoreIsNotSetUpAgain) {
  Fixture->AddServerRecord("JXRQuarn-1.0.1");
  TQuarnConnectionManager& manager = *Fixture->Manager;
  // Loads the data source before the call, so the pointer comparison at the end is against a real
  // object and not against null.
  const std::shared_ptr<TDataSource_Abstract> before = manager.DataSource();
  ZEN_Result result;
  manager.InitializeQuarnConnections("", result);
  EXPECT_FALSE(result.Success);
  EXPECT_EQ(result.Message, "Quarn data source has already been initialized.");
  EXPECT_EQ(manager.GetDataSource(), before);
}

// Each test of the suite runs once per engine, and the engine name becomes the suffix of the test
// name.
INSTANTIATE_TEST_SUITE_P(Engines, ServerRecordTest, ::testing::Values(TStoreEngine::Firebird, TStoreEngine::MySQL),
                         [](const auto& info) { return std::string(EngineName(info.param)); });

// ---------------------------------------------------------------------------------------
// Settings and first-time set-up (embedded Firebird).

class ProviderSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Fixture = std::make_unique<TDomainFixture>(TStoreEngine::Firebird);
    std::string why;
    QUARN_REQUIRE_REAL_PART(Fixture->Open(why)) << why;
  }
  void TearDown() override { Fixture.reset(); }

  // Rewrites one key of the settings file.
  void SetKey(const std::string& ASection, const std::string& AKey, const std::string& AValue) {
    // Works on the file alone: a provider the manager has already loaded does not change, so tests
    // set keys before the provider is first needed.
    TMemIniFile ini = ReadSettingsFile(Fixture->SettingsFile);
    ini.WriteString(ASection, AKey, AValue);
    ASSERT_TRUE(ini.SaveToFile(Fixture->SettingsFile));
  }
  std::string Key(const std::string& ASection, const std::string& AKey) {
    // The default marks a missing key, so a test can tell an erased key from one that is present
    // but blank.
    return ReadSettingsFile(Fixture->SettingsFile).ReadString(ASection, AKey, "<none>");
  }

  std::unique_ptr<TDomainFixture> Fixture;
};

TEST_F(ProviderSettingsTest, ADataSourceThatCannotBeMadeIsReported) {
  struct Case {
    std::string Key;
    std::string Value;
  };
  // Two spellings of a switched-on UseRDS and two unusable types; all four must end in the same
  // message.
  const std::vector<Case> cases = {
      {"UseRDS", "true"}, {"UseRDS", "1"}, {"DataSourceType", ""}, {"DataSourceType", "PostgreSQL"}};
  for (const Case& c : cases) {
    // Replaces the fixture for every case, so a key changed by one case does not decide the result
    // of the next.
    SetUp();
    SetKey("DataSource", c.Key, c.Value);
    TLogCapture log("DataSourceLog");
    // A new manager has no data source loaded yet, so the first use has to go through the changed
    // settings.
    auto manager = std::make_shared<TQuarnConnectionManager>();
    GlobalConfig().SetConnectionManager(manager);
    EXPECT_EQ(ThrownMessage([&] { manager->DataSource(); }), "Invalid connection to data source.") << c.Value;
    std::string message;
    EXPECT_FALSE(manager->CheckConnection(message));
    EXPECT_EQ(message, "Invalid connection to data source.") << c.Value;
    TActionRequest request;
    ZEN_ObjectList found(true);
    ZEN_GetResult read;
    // Reading through a request does not raise for the missing data source; the message arrives in
    // the read's result.
    RetrieveObjects(request, "", ZEN_Folder::Descriptor(), found, read, 0, 10);
    EXPECT_EQ(read.Message, "Invalid connection to data source.");
  }
}

TEST_F(ProviderSettingsTest, NoAccessControlManagerFailsTheSessionCheck) {
  TMemIniFile ini = ReadSettingsFile(Fixture->SettingsFile);
  // Removes the whole section, so there is no access-control type left to load a manager from.
  ini.EraseSection("AccessControl");
  ASSERT_TRUE(ini.SaveToFile(Fixture->SettingsFile));
  TActionRequest request;
  std::string message;
  EXPECT_FALSE(request.AuthenticateSession("a-session", message));
  EXPECT_EQ(message, "Invalid connection to access control manager.");
  // The handle is kept although the check failed, so the request still tells which session was
  // asked for.
  EXPECT_EQ(request.SessionHandle(), "a-session");
}

TEST_F(ProviderSettingsTest, SavingWritesTheProvidersAndErasesMissingOnes) {
  // Keys the program does not know show what saving does to them: one in a section that survives,
  // one in a section that is erased.
  SetKey("General", "HandWritten", "kept");
  SetKey("AccessControl", "HandWrittenToo", "kept");
  TQuarnConnectionManager& manager = *Fixture->Manager;
  // Loaded only so that saving has a data source and a file store to write; a provider that is not
  // loaded counts as missing.
  manager.DataSource();
  manager.FileStorage();
  // No access-control manager loaded: its section goes.
  manager.SaveConfig();
  EXPECT_EQ(Key("DataSource", "DataSourceType"), "Firebird");
  EXPECT_EQ(Key("DataSource", "DatabaseFile"), Fixture->Store.DatabaseFile);
  EXPECT_EQ(Key("FileStorage", "FileStorageType"), "TestFolder");
  EXPECT_EQ(Key("AccessControl", "AccessControlType"), "<none>");
  EXPECT_EQ(Key("AccessControl", "HandWrittenToo"), "<none>");
  EXPECT_EQ(Key("General", "HandWritten"), "kept");

  // Only a new file store given: the rest stays, all three sections are written.
  manager.SetAccessControlManager(CreateAccessControlManager("None"));
  const std::shared_ptr<TDataSource_Abstract> source = manager.GetDataSource();
  const std::shared_ptr<TAccessControlManager_Abstract> access = manager.GetAccessControlManager();
  std::unique_ptr<TFileStorage_Abstract> storage = NewTestFolderStorage(Fixture->WorkFolder);
  std::unique_ptr<TDataSource_Abstract> noSource;
  std::unique_ptr<TAccessControlManager_Abstract> noAccess;
  // No SaveConfig follows: the keys checked below show that installing providers writes the
  // settings by itself.
  manager.SetDataProviders(noSource, storage, noAccess);
  EXPECT_EQ(manager.GetDataSource(), source);
  EXPECT_EQ(manager.GetAccessControlManager(), access);
  EXPECT_EQ(Key("FileStorage", "Folder"), Fixture->WorkFolder);
  EXPECT_EQ(Key("AccessControl", "AccessControlType"), "None");
  EXPECT_EQ(Key("DataSource", "DataSourceType"), "Firebird");
}

TEST_F(ProviderSettingsTest, ThreadsAskingForAMissingProviderShareOneLoad) {
  auto manager = std::make_shared<TQuarnConnectionManager>();
  GlobalConfig().SetConnectionManager(manager);
  std::vector<std::shared_ptr<TDataSource_Abstract>> got(6);
  std::vector<std::thread> threads;
  // The index is captured by value because the loop goes on changing it; each thread writes only
  // its own slot, so the vector needs no lock.
  for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = manager->DataSource(); });
  for (std::thread& t : threads) t.join();
  std::set<TDataSource_Abstract*> distinct;
  for (const auto& g : got) distinct.insert(g.get());
  EXPECT_EQ(distinct.size(), 1u);
  // Six null results would also make a set of size one, so the shared pointer has to be checked
  // for null as well.
  EXPECT_NE(*distinct.begin(), nullptr);
}

TEST_F(ProviderSettingsTest, FirstTimeSetUpInstallsTheStores) {
  TQuarnConnectionManager& manager = *Fixture->Manager;
  const std::string newFolder = Fixture->WorkFolder + "/new-files";
  SetKey("FileStorage", "Folder", newFolder);
  SetKey("DataSource", "DatabaseFile", Fixture->WorkFolder + "/first-store.fdb");
  // Loads the access-control manager up front, so the last part of the set-up can be checked for
  // leaving this very object in place.
  manager.AccessControlManager();
  const std::shared_ptr<TAccessControlManager_Abstract> access = manager.GetAccessControlManager();

  // With an identity service whose kind is not available nothing is installed.
  ZEN_Result refused;
  manager.InitializeQuarnConnections("http://127.0.0.1:9/ids", refused);
  EXPECT_FALSE(refused.Success);
  EXPECT_EQ(refused.Message, "Invalid identity service connection.\nThe access control \"IDSClient\" is not available.");
  // The stores are made before the identity service is tested, so this shows that they were
  // dropped and not installed.
  EXPECT_EQ(manager.GetFileStorage(), nullptr);

  // Without one, the file store and the data source are set up and installed; the
  // access-control manager stays. (A Firebird store is made where no file is yet.)
  const std::string newStore = Fixture->WorkFolder + "/second-store.fdb";
  // The refused call had already got through making its stores at the first path, so the second
  // call gets a path where no file exists.
  SetKey("DataSource", "DatabaseFile", newStore);
  ZEN_Result result;
  manager.InitializeQuarnConnections("", result);
  EXPECT_TRUE(result.Success) << result.Message;
  EXPECT_TRUE(std::filesystem::is_directory(newFolder));
  EXPECT_TRUE(std::filesystem::exists(newStore));
  EXPECT_NE(manager.GetDataSource(), nullptr);
  ASSERT_NE(manager.GetFileStorage(), nullptr);
  // The cast relies on the fixture's storage type being the test folder storage.
  EXPECT_EQ(static_cast<TTestFolderStorage&>(*manager.GetFileStorage()).Folder, newFolder);
  EXPECT_EQ(manager.GetAccessControlManager(), access);
  EXPECT_EQ(Key("FileStorage", "Folder"), newFolder);

  // A file store that cannot be made stops the plain set-up with its message.
  SetKey("FileStorage", "FileStorageType", "Nowhere");
  ZEN_Result noStore;
  // Goes through the inherited set-up, which has no identity service step, and still has to report
  // the storage failure in the result.
  manager.Initialize(noStore);
  EXPECT_FALSE(noStore.Success);
  EXPECT_EQ(noStore.Message, "Invalid file storage connection.");
}

TEST_F(ProviderSettingsTest, FirstTimeSetUpKeepsTheConfiguredAccessControl) {
  TQuarnConnectionManager& manager = *Fixture->Manager;
  SetKey("DataSource", "DatabaseFile", Fixture->WorkFolder + "/fresh-store.fdb");
  // The point of the test depends on this: with a manager already loaded, the set-up would not
  // have to fetch the configured one.
  ASSERT_EQ(manager.GetAccessControlManager(), nullptr);
  ZEN_Result result;
  TLogCapture log("FirstStartLog");
  manager.InitializeQuarnConnections("", result);
  EXPECT_TRUE(result.Success) << result.Message;
  // A store that is not there yet is what a first start expects: said once, as what it is,
  // and no failure is logged.
  EXPECT_EQ(log.Recorder->Count(llInfo, "---- No store answers on the configured data source yet"), 1);
  // Levels are ordered by severity, so anything below llWarn passes; the failed probe for a store
  // must not leave a warning or an error.
  for (const auto& line : log.Recorder->Lines()) EXPECT_LT(line.Level, llWarn) << line.Message;
  // Writing the providers back keeps the kind the file named, though it was not loaded yet.
  EXPECT_EQ(Key("AccessControl", "AccessControlType"), "None");
  ASSERT_NE(manager.GetAccessControlManager(), nullptr);
  EXPECT_STREQ(manager.GetAccessControlManager()->ClassName(), "TAccessControlManager_None");
}

TEST(QuarnConnectionManager, TheServersDataVersion) {
  EXPECT_EQ(CurrentQuarnVersion(), "JXRQuarn-1.0.1");
  // A plain manager is installed but is not of the server's class, so the cast in
  // GetQuarnConnectionManager gives null and raises.
  GlobalConfig().SetConnectionManager(std::make_shared<TConnectionManager>());
  EXPECT_EQ(ThrownMessage([] { GetQuarnConnectionManager(); }), "The server's connection manager is not installed.");
}

}  // namespace
}  // namespace quarn
