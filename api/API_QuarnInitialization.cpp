#include "api/API_QuarnInitialization.h"

#include <filesystem>
#include <memory>
#include <set>

#include "base/SystemExceptions.h"
#include "base/StoredFile.h"
#include "base/SystemLog.h"
#include "base/SystemUtilities.h"
#include "base/SystemXML.h"
#include "data/API_ObjectAdapters.h"
#include "data/RowCounts.h"
#include "data/StoreSchema.h"
#include "data/StoreUpkeep.h"
#include "data/zen_DataSource.h"
#include "data/UniqueKeys.h"
#include "domain/API_RequestHandlers.h"
#include "domain/ConnectionManager.h"
#include "domain/QuarnConfig.h"
#include "domain/WebMethodCommon.h"
#include "domain/zen_FileStorage.h"
#include "server/SystemCatalog.h"
#include "server/SystemServer.h"
#include "server/SystemXApp.h"

namespace quarn {

namespace {

// Marks the store initialised; a flag that cannot be written is logged, never raised (the
// next start then tries the initialisation again and finds the store initialised).
void MarkStoreInitialized() {
  try {
    ZentakQuarnConfig().SetIsInitialized(true);
  } catch (const std::exception& E) {
    Logger().Error(E, "Failed to mark the store initialised in the settings file");
  }
}

// One list of the preconfigured objects: its element and its object class.
struct TPreconfiguredList {
  const char* Element;
  TZEN_Class (*ObjectClass)();
};

// In the order of adding: lifecycles before the content types that may name them.
const TPreconfiguredList cPreconfiguredLists[] = {
    {"LifeCycleDefinitions", &ZEN_LifeCycleDefinition::Descriptor},
    {"RevisionNamingSchemes", &ZEN_RevisionNamingScheme::Descriptor},
    {"Languages", &ZEN_Language::Descriptor},
    {"ContentTypes", &ZEN_ContentType::Descriptor},
    {"FolderTypes", &ZEN_FolderType::Descriptor},
};

// True when the configured store has its tables but no server record: an earlier first start
// made the schema and then rolled its records back. Making the schema again would fail on the
// existing tables, so such a store only gets its records.
bool StoreHasSchemaWithoutRecord() {
  ZEN_Result read;
  try {
    GetQuarnConnectionManager()->RetrieveQuarn(read);
  } catch (const std::exception&) {
    return false;  // no store to connect to yet
  }
  return !read.Success && read.Failure.Is(TStoreFailureKind::NotFound);
}

// The store made whole and upgraded from its schema table (SetUpStoreSchema: the unique keys
// and indexes it lacks made, the duplicates that keep a unique key from being made reported;
// its row counts made and seeded; its record of the releases in progress made). Only a store
// that holds its server record is looked at; nothing here stops the start.
void UpgradeStoreSchema() {
  try {
    // The connection test read and kept the record of a working store.
    if (!GetQuarnConnectionManager()->GetQuarn()) return;
    if (const std::shared_ptr<TDataSource_Abstract> source = GetConnectionManager()->GetDataSource()) {
      // The check of the kept row counts against the rows waits for the time after the start.
      SetUpStoreSchema(*source, false);
    }
  } catch (const std::exception& E) {
    Logger().Error(E, "The store's schema could not be checked");
  }
}

// The engine's figures of every index counted (RefreshStoreIndexStatistics), after the start:
// until then the engine plans with the figures the store kept.
void RefreshStoreIndexStatisticsOfStore() {
  try {
    if (!GetQuarnConnectionManager()->GetQuarn()) return;
    if (const std::shared_ptr<TDataSource_Abstract> source = GetConnectionManager()->GetDataSource())
      RefreshStoreIndexStatistics(*source);
  } catch (const std::exception& E) {
    Logger().Warn(E, "The store's index statistics could not be counted");
  }
}

// The kept row counts checked against the rows of their tables (CheckRowCounts), after the
// start: a change that wrote no count is counted from then on.
void CheckRowCountsOfStore() {
  try {
    if (!GetQuarnConnectionManager()->GetQuarn()) return;
    const std::shared_ptr<TDataSource_Abstract> source = GetConnectionManager()->GetDataSource();
    if (!source) return;
    const std::unique_ptr<TDataConnection_Abstract> connection = source->CreateConnection();
    std::string error;
    if (connection && !CheckRowCounts(*connection, error))
      Logger().Warn("The store's row counts could not be checked against its rows: " + error);
  } catch (const std::exception& E) {
    Logger().Warn(E, "The store's row counts could not be checked against its rows");
  }
}

// What releases killed between their steps left in the store (see RemoveReleaseLeftovers),
// judged by the store's record of the releases in progress (made by UpgradeStoreSchema).
void RemoveReleaseLeftoversOfStore() {
  try {
    if (!GetQuarnConnectionManager()->GetQuarn()) return;
    const std::shared_ptr<TDataSource_Abstract> source = GetConnectionManager()->GetDataSource();
    const std::shared_ptr<TFileStorage_Abstract> storage = GetConnectionManager()->GetFileStorage();
    if (!source || !storage) return;
    const std::unique_ptr<TDataConnection_Abstract> connection = source->CreateConnection();
    if (connection) RemoveReleaseLeftovers(*connection, *storage);
  } catch (const std::exception& E) {
    Logger().Error(E, "What ended releases left in the store could not be removed");
  }
}

// What processes stopped while they replaced a file of the server's own left beside it
// (RemoveWorkFilesLeft): in the folder of the settings, the catalog's root, the data folder
// and the embedded store's folder. A work file there younger than cWorkFileLeftAgeSeconds may
// be another process's at work, and stays until a later start.
void RemoveWorkFilesLeftOfServer() {
  try {
    std::set<std::string> folders{ExtractFileDir(GetConnectionManager()->GetConfigPath()), Catalog().RootDirectory(),
                                  XApp().CacheFolder()};
    if (const auto source = GetConnectionManager()->GetDataSource()) folders.insert(source->EmbeddedStoreFolder());
    for (const std::string& folder : folders)
      if (!folder.empty()) RemoveWorkFilesLeft(folder, cWorkFileLeftAgeSeconds);
  } catch (const std::exception& E) {
    Logger().Error(E, "What stopped processes left beside the server's files could not be removed");
  }
}

}  // namespace

std::string PreconfiguredObjectsFileName() { return GetPrivateFolder() + "/Init/PreconfiguredObjects.xml"; }

void RegisterAdditionalCommands() {
  GetCommandManager().AddCommandAndParameter("ZEN_ItemRevisionRelease", "");
  GetCommandManager().AddCommandAndParameter("ZEN_Image", "");
}

bool RequestForbidden(const THttpRequest& ARequest) {
  return IsPrivateFile(ARequest.UrlFileName()) || ARequest.IsPrivateResource();
}

void InitializeSoapServer(TConfigSourceType AConfigSourceType, const std::string& AConfigFileName,
                          const std::string& ACloudSection, const std::string& ACloudServiceName,
                          const std::string& AFileStorageSection) {
  WithContext("_API_QuarnInitialization.InitializeSoapServer", {{"AConfigFileName", AConfigFileName}}, [&] {
    TGlobalConfig& config = GlobalConfig();
    config.ConfigSourceType = AConfigSourceType;
    config.ConfigFileName = AConfigFileName;
    config.CloudSection = ACloudSection;
    config.CloudServiceName = ACloudServiceName;
    config.FileStorageSection = AFileStorageSection;

    // The adapters, request handlers and commands are in their registries since the
    // libraries' registrations at the product's start (DomainRegistration.cpp,
    // WebMethodsRegistration.cpp); a start tried again registers nothing twice.
    config.SetConnectionManager(std::make_shared<TQuarnConnectionManager>());

    if (!ZentakQuarnConfig().GetIsInitialized()) {
      bool initialized = false;
      XApp().TimeStartStep("AutoInitializeQuarn", [&] { initialized = AutoInitializeQuarn(); });
      if (initialized) {
        MarkStoreInitialized();
      } else {
        // Working providers over a store that holds its server record (one initialised
        // elsewhere): nothing is left to do on the next start. Without the record the flag
        // stays, and the next start tries again.
        std::string message;
        if (GetQuarnConnectionManager()->CheckConnection(message)) MarkStoreInitialized();
      }
    }
    XApp().TimeStartStep("TestConnection", [] { GetConnectionManager()->TestConnection(); });
    XApp().TimeStartStep("UpgradeStoreSchema", [] { UpgradeStoreSchema(); });
    // The upkeep's pass over a large store outlasts a child that is started again often: where
    // it stopped is kept beside the store's other files of this server, in the folder that
    // the server's account owns.
    const std::string data = ZentakQuarnConfig().GetDataFolder();
    if (!data.empty()) StoreUpkeep().KeepOrphanPositionIn(UpkeepPositionFile(data), EarlierUpkeepPositionFile(data));
    // What can wait for the first request runs once the start has completed: its cost grows
    // with the store (every index read whole, every stored revision folder listed), and a
    // child started again under load would otherwise keep every caller waiting for it.
    XApp().RunAfterStart("CheckRowCounts", &CheckRowCountsOfStore);
    XApp().RunAfterStart("RefreshStoreIndexStatistics", &RefreshStoreIndexStatisticsOfStore);
    XApp().RunAfterStart("RemoveReleaseLeftovers", &RemoveReleaseLeftoversOfStore);
    XApp().RunAfterStart("RemoveWorkFilesLeft", &RemoveWorkFilesLeftOfServer);
  });
}

bool AutoInitializeQuarn() {
  Logger().Info("---- Autoinitializing quarn...");
  ZEN_EditResult result;
  TActionRequest request(nullptr);
  ZEN_Quarn quarn;
  try {
    const std::string identityServiceURL = ZentakQuarnConfig().GetIDSServiceUrl();
    const std::shared_ptr<TQuarnConnectionManager> manager = GetQuarnConnectionManager();
    // The configured access control is loaded first, so that saving the new providers keeps
    // its settings instead of dropping them.
    try {
      manager->AccessControlManager();
    } catch (const std::exception& E) {
      Logger().Warn(E, "AutoInitializeQuarn");
    }
    manager->InitializeQuarnConnections(identityServiceURL, result);
    if (!result.Success && StoreHasSchemaWithoutRecord()) {
      Logger().Info("---- The store has its tables already: adding its first records");
      result.Clear();
      result.Success = true;
    }
    if (result.Success) {
      const std::string name = ZentakQuarnConfig().GetQuarnName();
      const std::string description = ZentakQuarnConfig().GetQuarnDescription();
      quarn.HRID = name.empty() ? std::string(cDefaultQuarnName) : name;
      quarn.Description = description.empty() ? std::string(cDefaultQuarnDescription) : description;
      quarn.VersionId = CurrentQuarnVersion();
      // The first records are written without rights checks.
      request.SetAccessControl(CreateAccessControl("None", "", &request));
      AddInitialRecords(request, quarn, result);
    }
  } catch (const std::exception& E) {
    result.SetError(ExceptionMessage(E));
    Logger().Error(E, "AutoInitializeQuarn");
  }
  if (result.Success)
    Logger().Info("---- Successfully initialized quarn.");
  else
    Logger().Error("---- Failed to initialize quarn. " + result.Message);
  return result.Success;
}

bool AddQuarnRecord(ZEN_Quarn& AQuarn, TActionRequest& ARequest, ZEN_EditResult& AMethodResult) {
  GetRequestHandlerByClass(ZEN_Quarn::Descriptor())->AddObject(ARequest, &AQuarn, AMethodResult);
  return AMethodResult.Success;
}

bool AddInitialRecords(TActionRequest& ARequest, ZEN_Quarn& AQuarn, ZEN_EditResult& AResult) {
  AResult.Clear();
  TDataConnection_Abstract& connection = ARequest.Connection();
  connection.StartTransaction();
  try {
    if (AddQuarnRecord(AQuarn, ARequest, AResult) && AddPreconfiguredObjects(ARequest, AResult)) {
      connection.CommitTransaction();
      AResult.Success = true;
    }
  } catch (const std::exception& E) {
    AResult.SetError(ExceptionMessage(E));
    Logger().Error(E, "AddInitialRecords");
  }
  if (!AResult.Success && connection.IsInTransaction()) {
    try {
      connection.RollbackTransaction();
    } catch (const std::exception& E) {
      Logger().Error(E, "AddInitialRecords");
    }
  }
  return AResult.Success;
}

bool AddPreconfiguredObjects(TActionRequest& ARequest, ZEN_EditResult& AResult) {
  const std::string fileName = PreconfiguredObjectsFileName();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(fileName, ec)) {
    AResult.SetError(std::string(cInitialObjectsScriptMissing));
    return false;
  }
  try {
    TStringList text;
    text.LoadFromFile(fileName);
    TXMLDocument document("PreconfiguredObjects");
    document.SetValue(text.Text());
    // Every list is read before the first add: a malformed file adds nothing.
    std::vector<std::unique_ptr<ZEN_ObjectList>> lists;
    for (const TPreconfiguredList& entry : cPreconfiguredLists) {
      lists.push_back(std::make_unique<ZEN_ObjectList>(entry.ObjectClass()->ClassInfo(), true));
      document.ReadEncodedArray(entry.Element, lists.back().get());
    }
    ZEN_EditResultList results;
    // The shipped objects keep their GUIDs, children included: the server compares some of
    // them with constants (the planned lifecycle state), and the shipped transitions name
    // their states by GUID.
    struct TKeepGUIDs {
      TActionRequest& Request;
      explicit TKeepGUIDs(TActionRequest& ARequest) : Request(ARequest) { Request.SetKeepSuppliedChildGUIDs(true); }
      ~TKeepGUIDs() { Request.SetKeepSuppliedChildGUIDs(false); }
    } keepGUIDs(ARequest);
    for (size_t i = 0; i < lists.size(); ++i) {
      ZEN_ObjectList& objects = *lists[i];
      if (objects.Count() == 0) continue;
      const TZEN_Class objectClass = cPreconfiguredLists[i].ObjectClass();
      AddImplementation(objectClass, ARequest, objects, results);
      if (!results.Success) {
        AResult.SetError("Failed to add initial " + objectClass->PluralCaption() + ".");
        return false;
      }
    }
    return true;
  } catch (const std::exception& E) {
    Logger().Error(E, "InitializeQuarn.AddPreconfiguredObjects");
    AResult.SetError(ExceptionMessage(E));
    return false;
  }
}

}  // namespace quarn
