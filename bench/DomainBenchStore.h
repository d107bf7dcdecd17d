// The store of the request-pipeline benchmarks: an embedded Firebird store made fresh from
// the build's template in a temporary folder, the settings file that names it with the
// access control "None", and the process-wide configuration pointed at that file with the
// default adapters and request handlers. FIREBIRD names the build's Firebird root
// (<build>/firebird-root) unless it is set.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/CommonUtils.h"
#include "base/SystemUtilities.h"
#include "data/API_ObjectAdapters.h"
#include "data/ConnectionPool.h"
#include "data/zen_DataSource.h"
#include "domain/DefaultRequestHandlers.h"
#include "domain/DomainNames.h"
#include "domain/zen_AccessControl.h"
#include "domain/zen_Manager.h"
#include "domain/zen_Requests.h"

namespace quarn::bench {

struct TDomainBenchStore {
  std::string Folder;
  std::unique_ptr<TDataSource_Abstract> Source;
  // A connection of its own, outside the pipeline, without a caller.
  std::unique_ptr<TDataConnection_Abstract> Bare;

  TDomainBenchStore() = default;
  TDomainBenchStore(const TDomainBenchStore&) = delete;
  TDomainBenchStore& operator=(const TDomainBenchStore&) = delete;
  // Frees the request contexts' idle connections, puts a plain connection manager back and
  // removes the folder.
  ~TDomainBenchStore() {
    DataConnectionPool().Clear();
    GlobalConfig().SetConnectionManager(std::make_shared<TConnectionManager>());
    Bare.reset();
    Source.reset();
    std::error_code ec;
    if (!Folder.empty()) std::filesystem::remove_all(Folder, ec);
  }
};

// Makes the store in a new folder named after APrefix; AFail gets what went wrong (and is
// expected not to return).
inline std::unique_ptr<TDomainBenchStore> MakeDomainBenchStore(const std::string& APrefix,
                                                               const std::function<void(const std::string&)>& AFail) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path build = fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path();
  const std::string resources = (build / "root/_QuarnResources").string();
  if (!fs::exists(resources + "/Private/FirebirdDbTemplate.fdb"))
    AFail("no store template under " + resources + "; build the targets quarn_root and quarn_firebird_template");
  ::setenv("FIREBIRD", (build / "firebird-root").c_str(), 0);
  TUtilitiesHost host;
  host.ResourceFolder = [resources] { return resources; };
  UtilitiesHost = host;

  auto store = std::make_unique<TDomainBenchStore>();
  store->Folder = CreateUniqueWorkFolder(fs::temp_directory_path().string(), APrefix, 10);
  TMemIniFile settings;
  settings.WriteString("DataSource", cParameter_DataSourceType, cDataSourceType_Firebird);
  settings.WriteString("DataSource", cParameter_DatabaseFile, store->Folder + "/Store.fdb");
  settings.WriteString("DataSource", cParameter_DBUser, "SYSDBA");
  settings.WriteString("AccessControl", "AccessControlType", "None");
  const std::string file = store->Folder + "/LocalQuarn.ini";
  if (!settings.SaveToFile(file)) AFail("cannot write " + file);

  store->Source = CreateDataSource(std::string(cDataSourceType_Firebird));
  store->Source->ImportFromIni(settings, "DataSource");
  ZEN_Result made;
  store->Source->Initialize(made);
  if (!made.Success) AFail("cannot make the store: " + made.Message);
  store->Bare = store->Source->CreateConnection();

  GlobalConfig().ConfigFileName = file;
  RegisterDefaultAdapters(GetAdapterManager());
  RegisterDefaultRequestHandlers();
  return store;
}

}  // namespace quarn::bench
