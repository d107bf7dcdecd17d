// Stores for the tests on real stores, made through the data layer only: a catalog root with
// the schema scripts and the Firebird template, and a store of either engine made fresh for
// each fixture (a copy of one embedded Firebird store built per program and kept for its
// next runs, or a new database on the private MariaDB server), each made by the data
// source's first-time initialisation as the server makes its store; the data-source
// settings that name it, and data sources and connections of it. The layers above build
// their fixtures on it (tests/support/DomainStores.h).
//
// A test program using it defines QUARN_FIREBIRD_ROOT, QUARN_INIT_SCRIPT_DIR and
// QUARN_FIREBIRD_TEMPLATE and links the private MariaDB server (quarn_store_tests does).
#pragma once

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/CommonUtils.h"
#include "base/SystemUtilities.h"
#include "data/API_ObjectAdapters.h"
#include "data/zen_DataSource.h"
#include "tests/mariadb/MariaDBTestServer.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/RealPart.h"
#include "tests/support/StoreRoot.h"

#if !defined(QUARN_FIREBIRD_ROOT) || !defined(QUARN_INIT_SCRIPT_DIR) || !defined(QUARN_FIREBIRD_TEMPLATE)
#error "the build defines QUARN_FIREBIRD_ROOT, QUARN_INIT_SCRIPT_DIR and QUARN_FIREBIRD_TEMPLATE"
#endif

namespace quarn::test_support {

enum class TStoreEngine { Firebird, MySQL };

inline const char* EngineName(TStoreEngine AEngine) {
  return AEngine == TStoreEngine::Firebird ? "Firebird" : "MySQL";
}

// The engine's name as the name of a parameterised test.
inline std::string EngineTestName(const ::testing::TestParamInfo<TStoreEngine>& AInfo) {
  return EngineName(AInfo.param);
}

// ---------------------------------------------------------------------------------------
// The catalog root and the embedded store built once per program.

class TDataStoreEnvironment {
 public:
  static TDataStoreEnvironment& Get() {
    static TDataStoreEnvironment env;
    return env;
  }
  bool FirebirdReady() const { return FFirebirdReady; }
  const std::string& FirebirdError() const { return FFirebirdError; }
  const std::string& Root() const { return FRoot; }
  // A fresh copy of the built embedded store; answers its path.
  std::string CopyFirebirdStore() const { return CopyBuiltStore(FRoot, FFirebirdStore); }
  // Points the utilities and database hooks at this root (the schema scripts live there).
  void UseRoot() const { PointStoreHooksAt(FRoot); }

 private:
  TDataStoreEnvironment() {
    ::setenv("FIREBIRD", QUARN_FIREBIRD_ROOT, 1);
    // The adapters of every class, in the registry the program installed (the layers above
    // keep one in their configuration), else in one of the kit's own.
    if (!InstalledAdapterManager()) FAdapters = std::make_unique<TObjectAdapterManager>();
    RegisterDefaultAdapters();
    FRoot = MakeStoreRoot("quarn-store-");
    if (!FirebirdTemplateBuilt()) {
      FFirebirdError = "no Firebird template was built";
      return;
    }
    const TBuiltStore store = BuiltOrKeptFirebirdStore(FRoot + "/Data/Store.fdb");
    FFirebirdReady = store.Ready;
    FFirebirdError = store.Error;
    FFirebirdStore = store.Path;
  }
  ~TDataStoreEnvironment() {
    std::error_code ec;
    if (!FRoot.empty()) std::filesystem::remove_all(FRoot, ec);
  }
  std::unique_ptr<TObjectAdapterManager> FAdapters;
  bool FFirebirdReady = false;
  std::string FFirebirdError;
  std::string FRoot;
  std::string FFirebirdStore;
};

// ---------------------------------------------------------------------------------------
// One store of either engine.

class TDataStore {
 public:
  explicit TDataStore(TStoreEngine AEngine) : Engine(AEngine) {}
  ~TDataStore() { Close(); }
  TDataStore(const TDataStore&) = delete;
  TDataStore& operator=(const TDataStore&) = delete;

  // Makes the store; false with AWhy when a real part is missing or the store cannot be
  // built.
  bool Open(std::string& AWhy) {
    TDataStoreEnvironment& env = TDataStoreEnvironment::Get();
    env.UseRoot();
    if (Engine == TStoreEngine::Firebird) {
      if (!env.FirebirdReady()) {
        AWhy = "no embedded Firebird store: " + env.FirebirdError();
        return false;
      }
      DatabaseFile = env.CopyFirebirdStore();
      return true;
    }
    TMariaDBTestServer& server = TMariaDBTestServer::Shared();
    if (!server.Start()) {
      AWhy = "no MariaDB server: " + server.StartError();
      return false;
    }
    DatabaseName = "quarn_store_" + LowerCase(GenerateRandomString(10));
    TDataSource_MySql source;
    source.Connector().DBLocation = server.Location();
    source.Connector().DBUserID = server.User();
    source.Connector().DBPassword = server.Password();
    source.Connector().DBName = DatabaseName;
    ZEN_Result r;
    source.Initialize(r);  // creates the database and its tables
    if (!r.Success) {
      AWhy = "cannot build the MySQL store: " + r.Message;
      return false;
    }
    return true;
  }

  void Close() {
    if (!DatabaseFile.empty()) {
      std::error_code ec;
      std::filesystem::remove(DatabaseFile, ec);
      DatabaseFile.clear();
    }
    if (!DatabaseName.empty() && TMariaDBTestServer::Shared().Running()) {
      // Also from the destructor: a server that refuses leaves the database behind.
      try {
        TMariaDBTestServer::Shared().DropDatabase(DatabaseName);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "cannot drop the store's database " << DatabaseName << ": " << e.what();
      }
      DatabaseName.clear();
    }
  }

  // The data-source keys of this store.
  void WriteDataSourceSection(TCustomIniFile& AIni, const std::string& ASection) const {
    if (Engine == TStoreEngine::Firebird) {
      AIni.WriteString(ASection, cParameter_DataSourceType, cDataSourceType_Firebird);
      AIni.WriteString(ASection, cParameter_DatabaseFile, DatabaseFile);
      AIni.WriteString(ASection, cParameter_DBUser, "SYSDBA");
      return;
    }
    const TMariaDBTestServer& server = TMariaDBTestServer::Shared();
    AIni.WriteString(ASection, cParameter_DataSourceType, cDataSourceType_MySql);
    AIni.WriteString(ASection, cParameter_DBLocation, server.Location());
    AIni.WriteString(ASection, cParameter_DBUser, server.User());
    AIni.WriteString(ASection, cParameter_DBPassword, server.Password());
    AIni.WriteString(ASection, cParameter_DBName, DatabaseName);
  }

  // A data source configured for this store, as the settings file names it.
  std::unique_ptr<TDataSource_Abstract> NewDataSource() const {
    TMemIniFile ini;
    WriteDataSourceSection(ini, "DataSource");
    std::unique_ptr<TDataSource_Abstract> source = CreateDataSource(EngineName(Engine));
    source->ImportFromIni(ini, "DataSource");
    return source;
  }

  // The statement that drops the index AName of ATable in this store's dialect.
  std::string DropIndexStatement(std::string_view AName, std::string_view ATable) const {
    return "DROP INDEX " + std::string(AName) +
           (Engine == TStoreEngine::Firebird ? std::string() : " ON " + std::string(ATable));
  }

  // Runs a statement on a connection of its own (out of any transaction); false with the
  // engine's text in AError when it refuses.
  bool Execute(const std::string& ASQL, std::string& AError) const {
    std::unique_ptr<TDataSource_Abstract> source = NewDataSource();
    std::unique_ptr<TDataConnection_Abstract> connection = source->CreateConnection();
    return dynamic_cast<TDataConnection_AbstractDB&>(*connection).ExecuteStatement(ASQL, AError);
  }

  TStoreEngine Engine;
  std::string DatabaseFile;  // Firebird
  std::string DatabaseName;  // MySQL
};

// ---------------------------------------------------------------------------------------
// A caller of the data layer whose answers the test sets: an administrator or not, with
// its own user GUID (also its account) and no groups.

class TTestDataCaller : public TDataAccessControl {
 public:
  std::string GetSessionID() override { return "session-test"; }
  std::string GetCurrentUserGUID() override { return User; }
  std::string GetCurrentAccountGUID() override { return User; }
  void GetCurrentUserGroups(TStringList&) override {}
  bool IsAdminUser() override { return Admin; }
  std::string User = "0C0C0C0C-0000-4000-8000-000000000001";
  bool Admin = false;
};

// ---------------------------------------------------------------------------------------
// A test on a fresh store of each engine, reached through a data source of its own. A
// subclass calls this SetUp first and goes on only when StoreReady.

class TDataStoreTest : public ::testing::TestWithParam<TStoreEngine> {
 protected:
  using TConnection = std::unique_ptr<TDataConnection_AbstractDB>;

  void SetUp() override {
    Store = std::make_unique<TDataStore>(GetParam());
    std::string why;
    QUARN_REQUIRE_REAL_PART(Store->Open(why)) << why;
    Source = std::shared_ptr<TDataSource_Abstract>(Store->NewDataSource().release());
  }
  void TearDown() override {
    Source.reset();
    Store.reset();
  }
  bool StoreReady() const { return !IsSkipped() && !HasFailure(); }
  bool Firebird() const { return GetParam() == TStoreEngine::Firebird; }

  // A new connection of the test's data source.
  TConnection Connect() {
    std::unique_ptr<TDataConnection_Abstract> c = Source->CreateConnection();
    return TConnection(dynamic_cast<TDataConnection_AbstractDB*>(c.release()));
  }
  // Runs a statement on a connection of its own; fails the test when the engine refuses it.
  void Execute(const std::string& ASQL) {
    std::string error;
    EXPECT_TRUE(Store->Execute(ASQL, error)) << ASQL << ": " << error;
  }

  std::unique_ptr<TDataStore> Store;
  std::shared_ptr<TDataSource_Abstract> Source;
};

}  // namespace quarn::test_support
