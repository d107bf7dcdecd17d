/*
 * Holds the server's data source, file storage and access control as shared providers, builds them
 * from the settings file and writes them back, and keeps the lookups for commands and request
 * handlers. A provider is loaded and tested when first asked for, or loaded with the others by
 * TConnectionManager::Initialize, which installs and saves all three only when each could be
 * loaded and both stores initialised. One recursive lock guards the three provider fields; callers
 * get shared pointers, so replacing a provider does not pull it from under a running request. A
 * single TGlobalConfig, made on first use, owns the managers.
 */
#include "domain/zen_Manager.h"

#include <algorithm>

#include "base/SystemExceptions.h"
#include "base/SystemExt.h"
#include "base/SystemLog.h"
#include "base/SystemUtilities.h"
#include "domain/QuarnConfig.h"
#include "server/SystemCatalog.h"

namespace quarn {

namespace {

// A provider's own test; on failure it is logged with the prefix and false.
template <class TProvider>
bool PassesConnectionTest(TProvider& AProvider, std::string_view AFailurePrefix) {
  ZEN_Result result;
  AProvider.TestConnection(result);
  if (result.Success) return true;
  // A probe for a store that may not be there yet: its caller says what the answer means.
  if (ConnectionProbeIsQuiet())
    Logger().Debug(std::string(AFailurePrefix) + result.Message);
  else
    Logger().Error(std::string(AFailurePrefix) + result.Message);
  return false;
}

// Builds the provider from the settings file at APath with ACreate.
template <class TProvider, class TCreate>
std::unique_ptr<TProvider> LoadFromConfigFile(const std::string& APath, const std::string& ASection,
                                              bool ACheckConnection, TCreate ACreate) {
  const TMemIniFile config = ReadSettingsFile(APath);
  return ACreate(config, ASection, ACheckConnection);
}

// A settings value read as a Boolean: a non-zero number or "true" (ignoring case).
bool ReadIniBool(const TCustomIniFile& AConfig, const std::string& ASection, std::string_view AKey, bool ADefault) {
  const std::string value = Trim(AConfig.ReadString(ASection, AKey, ""));
  // An empty or blank value counts as missing and gives the default. Any other text is decided on
  // the next line: "TRUE" and "-1" are true, "0" and "yes" are false, whatever the default says.
  if (value.empty()) return ADefault;
  return SameText(value, "true") || StrToIntDef(value, 0) != 0;
}

// Writes the provider's keys into its section, or erases the section when there is none.
template <class TProvider>
void WriteProviderSection(TMemIniFile& AIni, const std::string& ASection, TProvider* AProvider) {
  if (AProvider)
    AProvider->ExportToIni(AIni, ASection);
  else
    AIni.EraseSection(ASection);
}

// Logs the heading, then takes the provider through AGet; an exception is logged under
// ARoutine.
template <class TGet>
void TestProvider(std::string_view AHeading, std::string_view ARoutine, TGet AGet) {
  Logger().Info(AHeading);
  // The exception stops here, so a failing provider does not keep TestConnection from trying the
  // next ones.
  try {
    AGet();
  } catch (const std::exception& e) {
    Logger().Error(e, ARoutine);
  }
}

// The provider, loading it under the lock when missing; raises AMissing when there is none.
template <class TProvider, class TLoad>
std::shared_ptr<TProvider> ProvideLoaded(std::recursive_mutex& ALock, std::shared_ptr<TProvider>& AField,
                                         TLoad ALoad, std::string_view AMissing) {
  // The lock is held while the provider is loaded and tested, so threads that ask at the same time
  // wait and then share the one result instead of each building their own.
  std::lock_guard lock(ALock);
  if (!AField) {
    std::unique_ptr<TProvider> loaded = ALoad();
    // A failed load leaves the field empty, so the next call tries again; nothing remembers the
    // failure.
    if (loaded) AField = std::move(loaded);
  }
  if (!AField) RaiseError(AMissing);
  return AField;
}

// Replaces the provider under the lock; nullptr is ignored.
template <class TProvider>
void ReplaceProvider(std::recursive_mutex& ALock, std::shared_ptr<TProvider>& AField,
                     std::unique_ptr<TProvider> AProvider) {
  if (!AProvider) return;
  std::lock_guard lock(ALock);
  AField = std::move(AProvider);
}

// Hands out the field as it is, possibly null, without loading. The copy is made under the lock
// because a shared_ptr may not be read while another thread assigns it.
template <class TProvider>
std::shared_ptr<TProvider> ReadProvider(std::recursive_mutex& ALock, const std::shared_ptr<TProvider>& AField) {
  std::lock_guard lock(ALock);
  return AField;
}

// Binary search of a vector sorted by AKey(element) ignoring case.
template <class TVector, class TKey>
bool FindIgnoringCase(const TVector& AItems, std::string_view AName, TKey AKey, size_t& AIndex) {
  // When the name is absent, AIndex is where it has to be inserted to keep the order. With
  // "Delete" and "Save" held, "get" stops at "Save" and gives index 1 and false; a name after both
  // gives 2.
  const auto it = std::lower_bound(AItems.begin(), AItems.end(), AName, [&](const auto& e, std::string_view n) {
    return CompareText(AKey(e), n) < 0;
  });
  AIndex = static_cast<size_t>(it - AItems.begin());
  return it != AItems.end() && CompareText(AKey(*it), AName) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// TConnectionManager: settings.

std::string TConnectionManager::GetConfigPath() const {
  // Backslashes become slashes first, so a name such as "conf\server.ini" works here. A name that
  // starts with "/" is taken as absolute; any other is placed under the root directory: with root
  // "/srv" this one gives "/srv/conf/server.ini".
  const std::string name = ReplaceString(GlobalConfig().ConfigFileName, "\\", "/");
  if (!name.empty() && name.front() == '/') return name;
  return Catalog().RootDirectory() + "/" + name;
}

// Returns null for a remote source, an unknown kind or a failed test; a source already made is
// then freed by its unique_ptr. The settings go in before the test, since the test has to run on
// them. With ACheckConnection false the source comes back untested.
std::unique_ptr<TDataSource_Abstract> TConnectionManager::CreateDataSourceFromIni(const TCustomIniFile& AConfig,
                                                                                  const std::string& ASectionName,
                                                                                  bool ACheckConnection) {
  return WithContext("_zen_Manager.TConnectionManager.CreateDataSourceFromIni",
                     {{"ASectionName", ASectionName}, {"ACheckConnection", ACheckConnection}},
                     [&]() -> std::unique_ptr<TDataSource_Abstract> {
                       // A remote data source needs credentials this server never has.
                       if (ReadIniBool(AConfig, ASectionName, cParameter_UseRDS, false)) {
                         Logger().Error("Data source connection failed: a remote data source (" +
                                        std::string(cParameter_UseRDS) + ") is not available");
                         return nullptr;
                       }
                       std::unique_ptr<TDataSource_Abstract> source =
                           CreateDataSource(AConfig.ReadString(ASectionName, cParameter_DataSourceType, ""));
                       if (!source) return nullptr;
                       // A source that has no database object gets no settings but still goes on
                       // to the test.
                       if (source->Database()) source->ImportFromIni(AConfig, ASectionName);
                       if (ACheckConnection && !PassesConnectionTest(*source, "Data source connection failed: "))
                         return nullptr;
                       return source;
                     });
}

// An unknown kind ends in null without a line logged here, while a failed connection test is
// logged by PassesConnectionTest. The caller sees null in both cases and has to supply its own
// message.
std::unique_ptr<TFileStorage_Abstract> TConnectionManager::CreateFileStorageFromIni(const TCustomIniFile& AConfig,
                                                                                    const std::string& ASectionName,
                                                                                    bool ACheckConnection) {
  return WithContext("_zen_Manager.TConnectionManager.CreateFileStorageFromIni",
                     {{"ASectionName", ASectionName}, {"ACheckConnection", ACheckConnection}},
                     [&]() -> std::unique_ptr<TFileStorage_Abstract> {
                       std::unique_ptr<TFileStorage_Abstract> storage =
                           CreateFileStorage(AConfig.ReadString(ASectionName, cParameter_FileStorageType, ""));
                       if (!storage) return nullptr;
                       storage->ImportFromIni(AConfig, ASectionName);
                       if (ACheckConnection && !PassesConnectionTest(*storage, "File storage connection failed: "))
                         return nullptr;
                       return storage;
                     });
}

std::unique_ptr<TAccessControlManager_Abstract> TConnectionManager::CreateAccessManagerFromIni(
    const TCustomIniFile& AConfig, const std::string& ASectionName, bool ACheckConnection) {
  return WithContext("_zen_Manager.TConnectionManager.CreateAccessManagerFromIni",
                     {{"ASectionName", ASectionName}, {"ACheckConnection", ACheckConnection}},
                     [&]() -> std::unique_ptr<TAccessControlManager_Abstract> {
                       std::unique_ptr<TAccessControlManager_Abstract> manager = CreateAccessControlManager(
                           AConfig.ReadString(ASectionName, cParameter_AccessControlType, ""));
                       if (!manager) return nullptr;
                       manager->ImportFromIni(AConfig, ASectionName);
                       if (ACheckConnection &&
                           !PassesConnectionTest(*manager, "Access control connection failed: "))
                         return nullptr;
                       return manager;
                     });
}

std::unique_ptr<TDataSource_Abstract> TConnectionManager::LoadDataSourceFromConfig(bool ACheckConnection) {
  return LoadFromConfigFile<TDataSource_Abstract>(GetConfigPath(), GlobalConfig().DataSourceSection,
                                                  ACheckConnection, &CreateDataSourceFromIni);
}

std::unique_ptr<TFileStorage_Abstract> TConnectionManager::LoadFileStorageFromConfig(bool ACheckConnection) {
  return LoadFromConfigFile<TFileStorage_Abstract>(GetConfigPath(), GlobalConfig().FileStorageSection,
                                                   ACheckConnection, &CreateFileStorageFromIni);
}

std::unique_ptr<TAccessControlManager_Abstract> TConnectionManager::LoadAccessManagerFromConfig(
    bool ACheckConnection) {
  return LoadFromConfigFile<TAccessControlManager_Abstract>(GetConfigPath(), GlobalConfig().AccessControlSection,
                                                            ACheckConnection, &CreateAccessManagerFromIni);
}

void TConnectionManager::SaveConfig() {
  WithContext("_zen_Manager.TConnectionManager.SaveConfig", [&] {
    // Held across the whole write, so no provider is replaced between two sections. The lock is
    // recursive, which lets SetDataProviders call this while it holds it.
    std::lock_guard lock(FCriticalSection);
    const TGlobalConfig& names = GlobalConfig();
    const bool saved = UpdateSettingsFile(GetConfigPath(), [&](TMemIniFile& AIni) {
      // The fields are written as they stand: a provider not loaded by now is null, and its
      // section is erased. SetDataProviders calls this only after its three replacements.
      WriteProviderSection(AIni, names.DataSourceSection, FDataSource.get());
      WriteProviderSection(AIni, names.FileStorageSection, FFileStorage.get());
      WriteProviderSection(AIni, names.AccessControlSection, FAccessManager.get());
    });
    if (!saved) RaiseError("Cannot write the settings file " + GetConfigPath());
  });
}

// ---------------------------------------------------------------------------------------
// TConnectionManager: providers.

std::shared_ptr<TDataSource_Abstract> TConnectionManager::GetDataSource() {
  return ReadProvider(FCriticalSection, FDataSource);
}

std::shared_ptr<TFileStorage_Abstract> TConnectionManager::GetFileStorage() {
  return ReadProvider(FCriticalSection, FFileStorage);
}

std::shared_ptr<TAccessControlManager_Abstract> TConnectionManager::GetAccessControlManager() {
  return ReadProvider(FCriticalSection, FAccessManager);
}

void TConnectionManager::SetDataSource(std::unique_ptr<TDataSource_Abstract> ADataSource) {
  ReplaceProvider(FCriticalSection, FDataSource, std::move(ADataSource));
}

void TConnectionManager::SetFileStorage(std::unique_ptr<TFileStorage_Abstract> AFileStorage) {
  ReplaceProvider(FCriticalSection, FFileStorage, std::move(AFileStorage));
}

void TConnectionManager::SetAccessControlManager(std::unique_ptr<TAccessControlManager_Abstract> AAccessManager) {
  ReplaceProvider(FCriticalSection, FAccessManager, std::move(AAccessManager));
}

// Loads on first use and tests the connection before the source is kept; later calls return the
// held source without a new test. Raises when there is none to return, where GetDataSource would
// give null.
std::shared_ptr<TDataSource_Abstract> TConnectionManager::DataSource() {
  return WithContext("_zen_Manager.TConnectionManager.DataSource", [&] {
    return ProvideLoaded(FCriticalSection, FDataSource, [&] { return LoadDataSourceFromConfig(true); },
                         cInvalidDataSourceConnection);
  });
}

std::shared_ptr<TFileStorage_Abstract> TConnectionManager::FileStorage() {
  return WithContext("_zen_Manager.TConnectionManager.FileStorage", [&] {
    return ProvideLoaded(FCriticalSection, FFileStorage, [&] { return LoadFileStorageFromConfig(true); },
                         cInvalidFileStorageConnection);
  });
}

std::shared_ptr<TAccessControlManager_Abstract> TConnectionManager::AccessControlManager() {
  return WithContext("_zen_Manager.TConnectionManager.AccessControlManager", [&] {
    return ProvideLoaded(FCriticalSection, FAccessManager, [&] { return LoadAccessManagerFromConfig(true); },
                         cInvalidAccessControlConnection);
  });
}

void TConnectionManager::SetDataProviders(std::unique_ptr<TDataSource_Abstract>& ADataSource,
                                          std::unique_ptr<TFileStorage_Abstract>& AFileStorage,
                                          std::unique_ptr<TAccessControlManager_Abstract>& AAccessManager) {
  WithContext("_zen_Manager.TConnectionManager.SetDataProviders", [&] {
    // The outer lock makes the three replacements and the save one step: no other thread can read
    // a provider between two of them. Each setter locks again, which the recursive mutex permits.
    std::lock_guard lock(FCriticalSection);
    // The caller's pointers are empty afterwards. A null one leaves the provider already held in
    // place.
    SetDataSource(std::move(ADataSource));
    SetFileStorage(std::move(AFileStorage));
    SetAccessControlManager(std::move(AAccessManager));
    SaveConfig();
  });
}

std::string TConnectionManager::ApplicationInstanceID() { return Catalog().GetProperty_NodeID(); }

// The file storage is not part of this answer. Providers already held are returned without a
// probe, so true means that they could be had, not that the connections work at this moment.
// AErrorMessage is set only on failure.
bool TConnectionManager::CheckConnection(std::string& AErrorMessage) {
  return WithContext("_zen_Manager.TConnectionManager.CheckConnection", [&] {
    try {
      DataSource();
      AccessControlManager();
      return true;
    } catch (const std::exception& e) {
      AErrorMessage = ClientFailureMessage(e);
      return false;
    }
  });
}

void TConnectionManager::TestDataSourceConnection() {
  TestProvider("---- Testing data source connection...", "TConnectionManager.TestDataSourceConnection",
               [&] { DataSource(); });
}

void TConnectionManager::TestFileStorageConnection() {
  TestProvider("---- Testing file storage connection...", "TConnectionManager.TestFileStorageConnection",
               [&] { FileStorage(); });
}

void TConnectionManager::TestAccessControlConnection() {
  TestProvider("---- Testing access control connection...", "TConnectionManager.TestAccessControlConnection",
               [&] { AccessControlManager(); });
}

// A provider that is already held only gets its heading logged, since its getter returns it
// without a probe.
void TConnectionManager::TestConnection() {
  TestDataSourceConnection();
  TestFileStorageConnection();
  TestAccessControlConnection();
}

// Fills the two pointers in turn and stops at the first failure, with the reason in AResult: a
// file storage that cannot be initialised leaves the data source unloaded. Ownership passes
// through the reference parameters, so after false the caller still frees whatever was loaded.
bool TConnectionManager::InitializeStores(ZEN_Result& AResult, std::unique_ptr<TFileStorage_Abstract>& AFileStorage,
                                          std::unique_ptr<TDataSource_Abstract>& ADataSource) {
  // Loaded untested, because Initialize below prepares the store and itself reports whether that
  // worked.
  AFileStorage = LoadFileStorageFromConfig(false);
  if (!AFileStorage) {
    SetResultError(AResult, "Invalid file storage connection.");
    return false;
  }
  AFileStorage->Initialize(AResult);
  if (!AResult.Success) return false;
  ADataSource = LoadDataSourceFromConfig(false);
  if (!ADataSource) {
    SetResultError(AResult, "Invalid data source connection.");
    return false;
  }
  ADataSource->Initialize(AResult);
  return AResult.Success;
}

void TConnectionManager::Initialize(ZEN_Result& AResult) {
  WithContext("_zen_Manager.TConnectionManager.Initialize", [&] {
    SetResultError(AResult, "");
    // Whatever is loaded but not installed is freed on the way out.
    std::unique_ptr<TFileStorage_Abstract> storage;
    std::unique_ptr<TDataSource_Abstract> source;
    std::unique_ptr<TAccessControlManager_Abstract> access;
    try {
      if (!InitializeStores(AResult, storage, source)) return;
      access = LoadAccessManagerFromConfig(false);
      if (!access) {
        SetResultError(AResult, "Invalid identity service connection.");
        return;
      }
      // Success was set by the data source's Initialize and stands unless an exception replaces
      // it. SetDataProviders installs before it saves, so when the settings file cannot be written
      // the result reports failure with the new providers already in use.
      SetDataProviders(source, storage, access);
    } catch (const std::exception& e) {
      SetResultError(AResult, "Failed to initialize quarn.\n" + ExceptionMessage(e));
    }
  });
}

// ---------------------------------------------------------------------------------------
// TCommandManager

bool TCommandManager::Find(std::string_view ACommandName, size_t& AIndex) const {
  return FindIgnoringCase(FCommands, ACommandName, [](const TCommand& c) -> std::string_view { return c.Name; },
                          AIndex);
}

void TCommandManager::AddCommandAndParameter(const std::string& ACommandName, const std::string& AParameter) {
  if (ACommandName.empty()) return;
  size_t index = 0;
  // Find gives the insertion place when the command is new, so index names the right entry on the
  // next line in both cases. Inserting there keeps the vector sorted, which Find depends on.
  if (!Find(ACommandName, index)) FCommands.insert(FCommands.begin() + static_cast<std::ptrdiff_t>(index), {ACommandName, {}});
  if (!AParameter.empty()) FCommands[index].Parameters.Add(AParameter);
}

// The pointer leads into FCommands, so it holds only until another command is inserted. Null means
// an unknown command; a known one without parameters gives an empty list.
const TStringList* TCommandManager::GetCommandParamList(const std::string& ACommandName) const {
  size_t index = 0;
  return Find(ACommandName, index) ? &FCommands[index].Parameters : nullptr;
}

// ---------------------------------------------------------------------------------------
// TRequestHandlerManager

bool TRequestHandlerManager::Find(std::string_view AClassName, size_t& AIndex) const {
  return FindIgnoringCase(
      FHandlers, AClassName, [](const auto& h) -> std::string_view { return h.first; }, AIndex);
}

void TRequestHandlerManager::AddRequestHandler(TZEN_RequestHandlerClass ARequestHandlerClass) {
  const std::string& name = ARequestHandlerClass->GetAPIClass()->ClassName();
  size_t index = 0;
  // A class registered again replaces its handler, so the last registration wins; names that
  // differ only in case count as the same class.
  if (Find(name, index))
    FHandlers[index].second = ARequestHandlerClass;
  else
    FHandlers.insert(FHandlers.begin() + static_cast<std::ptrdiff_t>(index), {name, ARequestHandlerClass});
}

// The index follows the order of class names, not of registration, so adding a handler can shift
// it.
TZEN_RequestHandlerClass TRequestHandlerManager::GetRequestHandler(int AIndex) const {
  if (AIndex < 0 || AIndex >= Count()) throw EListError(Format("List index out of bounds (%d)", AIndex));
  return FHandlers[static_cast<size_t>(AIndex)].second;
}

// A null class is looked up under the empty name, so it ends in the not-found exception unless a
// handler has that name.
TZEN_RequestHandlerClass TRequestHandlerManager::GetRequestHandlerByClass(TZEN_Class AObjectClass) const {
  return GetRequestHandlerByClassName(AObjectClass ? AObjectClass->ClassName() : std::string());
}

TZEN_RequestHandlerClass TRequestHandlerManager::GetRequestHandlerByClassName(
    const std::string& AObjectClassName) const {
  size_t index = 0;
  if (!Find(AObjectClassName, index))
    throw Exception("Request handler for class " + AObjectClassName + " not found");
  return FHandlers[index].second;
}

TZEN_RequestHandlerClass TRequestHandlerManager::GetRequestHandlerByCommand(const std::string& ACommand) const {
  std::string rest = ACommand;
  // The first action whose prefix starts the command decides, and later ones are not tried. With
  // no match rest stays the whole command, so a bare plural name is accepted: given a prefix
  // "Get", both "GetItems" and "Items" look for "Items".
  for (uint8_t k = eAction_Get; k <= eAction_Release; ++k) {
    const std::string prefix = GetActionKindPrefix(static_cast<TActionKind>(k));
    if (StartsText(ACommand, prefix)) {
      rest = ACommand.substr(prefix.size());
      break;
    }
  }
  // A command that is only a prefix leaves nothing to look up and falls through to the exception.
  if (!rest.empty()) {
    // The handlers are sorted by class name, not by plural name, so this looks at them one after
    // another. Unlike the class lookup, the comparison minds case.
    for (const auto& entry : FHandlers)
      if (entry.second->GetAPIClass()->PluralClassName() == rest) return entry.second;
  }
  throw Exception("Unknown command \"" + ACommand + "\".");
}

// ---------------------------------------------------------------------------------------
// TGlobalConfig

TGlobalConfig::TGlobalConfig()
    : FConnectionManager(std::make_shared<TConnectionManager>()),
      FAdapterManager(std::make_unique<TObjectAdapterManager>()),
      FRequestHandlerManager(std::make_unique<TRequestHandlerManager>()),
      FCommandManager(std::make_unique<TCommandManager>()) {}

TGlobalConfig::~TGlobalConfig() = default;

std::shared_ptr<TConnectionManager> TGlobalConfig::ConnectionManager() const {
  // The lock guards only the pointer. Callers get a copy, so a manager replaced meanwhile lives
  // until the last of them lets go.
  std::lock_guard lock(FManagerLock);
  return FConnectionManager;
}

void TGlobalConfig::SetConnectionManager(std::shared_ptr<TConnectionManager> AManager) {
  // Ignoring null keeps a manager in place from construction on, so GetConnectionManager does not
  // return null.
  if (!AManager) return;
  std::lock_guard lock(FManagerLock);
  FConnectionManager = std::move(AManager);
}

TGlobalConfig& GlobalConfig() {
  // A function-local static is built once, on the first call, even when several threads arrive
  // together.
  static TGlobalConfig config;
  return config;
}

std::shared_ptr<TConnectionManager> GetConnectionManager() { return GlobalConfig().ConnectionManager(); }
// Request handlers and commands come as plain references owned by the global configuration. Their
// lookups and additions above take no lock, so registration has to be finished before several
// threads use them.
TRequestHandlerManager& GetRequestHandlerManager() { return GlobalConfig().RequestHandlerManager(); }
TCommandManager& GetCommandManager() { return GlobalConfig().CommandManager(); }

TObjectAdapterManager& GetAdapterManager() { return GlobalConfig().AdapterManager(); }

}  // namespace quarn
