// The process-wide configuration and the registries the request pipeline depends on.
//
//   TGlobalConfig / GlobalConfig()   the one configuration object: the connection manager,
//                                    the object-adapter registry, the request-handler
//                                    registry, the command registry, and the names that
//                                    locate the providers' settings
//   TConnectionManager               the providers (data source, file store, access-control
//                                    manager): built from their sections of the settings
//                                    file, tested, shared by every request, written back
//                                    when replaced
//   TRequestHandlerManager           API class name -> handler class
//   TCommandManager                  script command name -> its parameter names
//
// Providers are shared: a getter hands out shared ownership, so a provider replaced by
// SetDataProviders stays alive until the last request using it lets go. A missing provider
// is loaded on first use under the manager's lock, so two threads never load it twice.
//
// The registries of handlers and commands, the names and the connection manager itself are
// set during start-up only and then read.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Classes.h"
#include "data/API_ObjectAdapters.h"
#include "data/zen_DataSource.h"
#include "domain/zen_AccessControl.h"
#include "domain/zen_FileStorage.h"
#include "domain/zen_Requests.h"

namespace quarn {

// ---------------------------------------------------------------------------------------
// Names and texts.

enum TConfigSourceType : uint8_t { cstLocal, cstCloud };

inline constexpr std::string_view cLocalConfigFileName = "Config.ini";
inline constexpr std::string_view cCloudSectionName = "SoapServer";
inline constexpr std::string_view cFileStorageSection = "FileStorage";
inline constexpr std::string_view cDataSourceSection = "DataSource";
inline constexpr std::string_view cAccessControlSection = "AccessControl";
inline constexpr std::string_view cUnknownService = "UnknownService";

// The data-source key that asks for a remote data source, which this server never has.
inline constexpr std::string_view cParameter_UseRDS = "UseRDS";

inline constexpr std::string_view cInvalidDataSourceConnection = "Invalid connection to data source.";
inline constexpr std::string_view cInvalidFileStorageConnection = "Invalid connection to file storage.";
inline constexpr std::string_view cInvalidAccessControlConnection = "Invalid connection to access control manager.";

// ---------------------------------------------------------------------------------------
// The connection manager.

class TConnectionManager : public TObject {
 public:
  TConnectionManager() = default;
  ~TConnectionManager() override = default;
  TConnectionManager(const TConnectionManager&) = delete;
  TConnectionManager& operator=(const TConnectionManager&) = delete;

  virtual const char* ClassName() const { return "TConnectionManager"; }

  // --- the virtual operations (slot order)
  // Installs the given providers (each only when given; the variables are left empty, the
  // manager owns what it took) and writes the settings; all under the lock.
  virtual void SetDataProviders(std::unique_ptr<TDataSource_Abstract>& ADataSource,
                                std::unique_ptr<TFileStorage_Abstract>& AFileStorage,
                                std::unique_ptr<TAccessControlManager_Abstract>& AAccessManager);
  // Log the state of one provider; never raise.
  virtual void TestDataSourceConnection();
  virtual void TestFileStorageConnection();
  virtual void TestAccessControlConnection();
  // The current provider; a missing one is loaded from the settings file with a connection
  // test. Raise cInvalidDataSourceConnection, cInvalidFileStorageConnection or
  // cInvalidAccessControlConnection when there is still none.
  virtual std::shared_ptr<TDataSource_Abstract> DataSource();
  virtual std::shared_ptr<TFileStorage_Abstract> FileStorage();
  virtual std::shared_ptr<TAccessControlManager_Abstract> AccessControlManager();
  // The catalog's node ID.
  virtual std::string ApplicationInstanceID();
  // True when the data source and the access-control manager can be had; otherwise false
  // with the exception's message.
  virtual bool CheckConnection(std::string& AErrorMessage);
  // The three tests in order.
  virtual void TestConnection();
  // First-time set-up of the stores and installation of all three providers.
  virtual void Initialize(ZEN_Result& AResult);

  // --- settings
  // The catalog root, "/" and the global config's file name ("\" read as "/"); an absolute
  // file name is used as it is.
  std::string GetConfigPath() const;

  // The current providers (may be empty), read under the lock.
  std::shared_ptr<TDataSource_Abstract> GetDataSource();
  std::shared_ptr<TFileStorage_Abstract> GetFileStorage();
  std::shared_ptr<TAccessControlManager_Abstract> GetAccessControlManager();
  // Under the lock, a given provider replaces the current one; nullptr is ignored.
  void SetDataSource(std::unique_ptr<TDataSource_Abstract> ADataSource);
  void SetFileStorage(std::unique_ptr<TFileStorage_Abstract> AFileStorage);
  void SetAccessControlManager(std::unique_ptr<TAccessControlManager_Abstract> AAccessManager);

  // One provider from a section of an open settings file; nullptr when it cannot be built
  // or (with ACheckConnection) fails its test, which is logged.
  static std::unique_ptr<TDataSource_Abstract> CreateDataSourceFromIni(const TCustomIniFile& AConfig,
                                                                       const std::string& ASectionName,
                                                                       bool ACheckConnection);
  static std::unique_ptr<TFileStorage_Abstract> CreateFileStorageFromIni(const TCustomIniFile& AConfig,
                                                                         const std::string& ASectionName,
                                                                         bool ACheckConnection);
  static std::unique_ptr<TAccessControlManager_Abstract> CreateAccessManagerFromIni(const TCustomIniFile& AConfig,
                                                                                    const std::string& ASectionName,
                                                                                    bool ACheckConnection);
  // The same from the settings file at GetConfigPath, read afresh.
  std::unique_ptr<TDataSource_Abstract> LoadDataSourceFromConfig(bool ACheckConnection);
  std::unique_ptr<TFileStorage_Abstract> LoadFileStorageFromConfig(bool ACheckConnection);
  std::unique_ptr<TAccessControlManager_Abstract> LoadAccessManagerFromConfig(bool ACheckConnection);
  // Writes the three providers into their sections; a section without a provider is
  // erased. Other sections and keys stay.
  void SaveConfig();

 protected:
  // Loads the file store and the data source without a test and runs their Initialize
  // (first-time set-up). False with AResult's message when one is missing
  // ("Invalid file storage connection.", "Invalid data source connection.") or fails.
  bool InitializeStores(ZEN_Result& AResult, std::unique_ptr<TFileStorage_Abstract>& AFileStorage,
                        std::unique_ptr<TDataSource_Abstract>& ADataSource);

  // Guards the providers; recursive, since SetDataProviders holds it while it calls the
  // setters and SaveConfig.
  std::recursive_mutex FCriticalSection;

 private:
  std::shared_ptr<TDataSource_Abstract> FDataSource;
  std::shared_ptr<TFileStorage_Abstract> FFileStorage;
  std::shared_ptr<TAccessControlManager_Abstract> FAccessManager;
};

// ---------------------------------------------------------------------------------------
// The command registry.

class TCommandManager : public TObject {
 public:
  // Ignores an empty command name; adds the command when it is new; appends a non-empty
  // parameter name to the command's list.
  void AddCommandAndParameter(const std::string& ACommandName, const std::string& AParameter);
  // The command's parameter names; nullptr for an unknown command.
  const TStringList* GetCommandParamList(const std::string& ACommandName) const;
  int Count() const { return static_cast<int>(FCommands.size()); }
  void Clear() { FCommands.clear(); }

 private:
  struct TCommand {
    std::string Name;
    TStringList Parameters;
  };
  // Sorted by name ignoring case; the place of ACommandName (true when present).
  bool Find(std::string_view ACommandName, size_t& AIndex) const;
  std::vector<TCommand> FCommands;
};

// ---------------------------------------------------------------------------------------
// The request-handler registry.

class TRequestHandlerManager : public TObject {
 public:
  // Keyed by the class name of the handler's API class; a later registration for the same
  // API class replaces the earlier one.
  void AddRequestHandler(TZEN_RequestHandlerClass ARequestHandlerClass);
  int Count() const { return static_cast<int>(FHandlers.size()); }
  // The handler class at a position in name order; "List index out of bounds (%d)" outside.
  TZEN_RequestHandlerClass GetRequestHandler(int AIndex) const;
  TZEN_RequestHandlerClass GetRequestHandlerByClass(TZEN_Class AObjectClass) const;
  // Raises "Request handler for class <name> not found" when the name is not registered.
  TZEN_RequestHandlerClass GetRequestHandlerByClassName(const std::string& AObjectClassName) const;
  // The handler class for a script command ("Add" + plural class name, or the plural class
  // name alone); raises "Unknown command "<command>"." when there is none.
  TZEN_RequestHandlerClass GetRequestHandlerByCommand(const std::string& ACommand) const;
  void Clear() { FHandlers.clear(); }

 private:
  bool Find(std::string_view AClassName, size_t& AIndex) const;
  std::vector<std::pair<std::string, TZEN_RequestHandlerClass>> FHandlers;  // sorted ignoring case
};

// ---------------------------------------------------------------------------------------
// The global configuration.

class TGlobalConfig : public TObject {
 public:
  TGlobalConfig();
  ~TGlobalConfig() override;
  TGlobalConfig(const TGlobalConfig&) = delete;
  TGlobalConfig& operator=(const TGlobalConfig&) = delete;

  std::shared_ptr<TConnectionManager> ConnectionManager() const;
  // A given manager replaces the current one (which lives on while requests still hold
  // it); nullptr is ignored.
  void SetConnectionManager(std::shared_ptr<TConnectionManager> AManager);
  TObjectAdapterManager& AdapterManager() { return *FAdapterManager; }
  TRequestHandlerManager& RequestHandlerManager() { return *FRequestHandlerManager; }
  TCommandManager& CommandManager() { return *FCommandManager; }

  // Where the providers' settings are. Start-up sets them before any request runs.
  std::string ConfigFileName{cLocalConfigFileName};
  TConfigSourceType ConfigSourceType = cstLocal;
  std::string CloudSection{cCloudSectionName};
  std::string FileStorageSection{cFileStorageSection};
  std::string DataSourceSection{cDataSourceSection};
  std::string AccessControlSection{cAccessControlSection};
  std::string CloudServiceName{cUnknownService};

 private:
  mutable std::mutex FManagerLock;
  std::shared_ptr<TConnectionManager> FConnectionManager;
  std::unique_ptr<TObjectAdapterManager> FAdapterManager;
  std::unique_ptr<TRequestHandlerManager> FRequestHandlerManager;
  std::unique_ptr<TCommandManager> FCommandManager;
};

// The process-wide configuration, made once on first use (safe from any thread) and freed
// when the program ends.
TGlobalConfig& GlobalConfig();
std::shared_ptr<TConnectionManager> GetConnectionManager();
TRequestHandlerManager& GetRequestHandlerManager();
TCommandManager& GetCommandManager();
TObjectAdapterManager& GetAdapterManager();

}  // namespace quarn
