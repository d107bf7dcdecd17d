// Stores for the request-layer tests: a store of either engine made fresh for each fixture
// (tests/support/DataStores.h), the server settings file that points the connection manager
// at it, and a small file-store kind over a local folder ("TestFolder") for the provider
// section.
//
// A test program using it defines QUARN_FIREBIRD_ROOT, QUARN_INIT_SCRIPT_DIR and
// QUARN_FIREBIRD_TEMPLATE (the build does) and links the private MariaDB server.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/CommonUtils.h"
#include "data/API_ObjectAdapters.h"
#include "data/API_Objects.h"
#include "data/zen_DataSource.h"
#include "domain/ConnectionManager.h"
#include "domain/DomainNames.h"
#include "domain/QuarnConfig.h"
#include "domain/zen_Manager.h"
#include "domain/zen_FileStorage.h"
#include "tests/support/DataStores.h"

namespace quarn::test_support {

// ---------------------------------------------------------------------------------------
// A file store over a local folder: enough of a provider for the settings and the checks
// of the connection manager. Its folder must exist for its test to pass.

inline constexpr std::string_view cTestFolderStorageType = "TestFolder";

class TTestFolderStorage : public TFileStorage_Abstract {
 public:
  const char* ClassName() const override { return "TTestFolderStorage"; }
  void ExportToIni(TCustomIniFile& AIniFile, const std::string& ASection) override {
    AIniFile.WriteString(ASection, cParameter_FileStorageType, cTestFolderStorageType);
    AIniFile.WriteString(ASection, "Folder", Folder);
  }
  void ImportFromIni(const TCustomIniFile& AIniFile, const std::string& ASection) override {
    Folder = AIniFile.ReadString(ASection, "Folder", "");
  }
  void TestConnection(ZEN_Result& AResult) override {
    if (!Folder.empty() && std::filesystem::is_directory(Folder))
      AResult.Success = true;
    else
      AResult.SetError("No folder " + Folder);
  }
  void Initialize(ZEN_Result& AResult) override {
    std::error_code ec;
    std::filesystem::create_directories(Folder, ec);
    TestConnection(AResult);
  }
  void GetFileDownloadURL(const std::string&, const std::string&, const std::string&, ZEN_URLResult& AResult) override {
    AResult.SetError("not served");
  }
  void ClearFolder(const std::string&, ZEN_Result& AResult) override { AResult.SetError("not served"); }
  void UploadFolder(const std::string&, const std::string&, ZEN_Result& AResult) override {
    AResult.SetError("not served");
  }
  void UploadFile(const std::string&, const std::string&, ZEN_Result& AResult) override {
    AResult.SetError("not served");
  }
  void MoveFolder(const std::string&, const std::string&, ZEN_Result& AResult) override {
    AResult.SetError("not served");
  }
  void MoveFile(const std::string&, const std::string&, ZEN_Result& AResult) override {
    AResult.SetError("not served");
  }
  void DownloadFile(const std::string&, const std::string&, ZEN_Result& AResult) override {
    AResult.SetError("not served");
  }
  int64_t GetFileDownloadSize(const std::string&) override { return 0; }
  bool FileExists(const std::string&) override { return false; }

  std::string Folder;
};

// A "TestFolder" store over AFolder.
inline std::unique_ptr<TFileStorage_Abstract> NewTestFolderStorage(const std::string& AFolder) {
  auto storage = std::make_unique<TTestFolderStorage>();
  storage->Folder = AFolder;
  return storage;
}

inline void RegisterTestFolderStorage() {
  static const bool registered = [] {
    RegisterFileStorage(std::string(cTestFolderStorageType), &FileStorageClassOf<TTestFolderStorage>);
    return true;
  }();
  (void)registered;
}

// Writes a settings file at APath: the store's data-source section, a "TestFolder" file
// store over AStorageFolder and the access control "None", under the given section names.
inline void WriteProviderSettings(const std::string& APath, const TDataStore& AStore,
                                  const std::string& AStorageFolder, const std::string& ADataSourceSection = "DataSource",
                                  const std::string& AFileStorageSection = "FileStorage",
                                  const std::string& AAccessControlSection = "AccessControl") {
  RegisterTestFolderStorage();
  TMemIniFile ini;
  AStore.WriteDataSourceSection(ini, ADataSourceSection);
  ini.WriteString(AFileStorageSection, cParameter_FileStorageType, cTestFolderStorageType);
  ini.WriteString(AFileStorageSection, "Folder", AStorageFolder);
  ini.WriteString(AAccessControlSection, "AccessControlType", "None");
  ini.SaveToFile(APath);
}

// ---------------------------------------------------------------------------------------
// The process-wide configuration pointed at a fresh store for one fixture: a work folder with
// the settings file and the file store's folder, and a new server connection manager. The
// destructor puts a plain connection manager back (releasing the providers) and removes
// the store and the folder.

class TDomainFixture {
 public:
  explicit TDomainFixture(TStoreEngine AEngine) : Store(AEngine) {}
  ~TDomainFixture() {
    GlobalConfig().SetConnectionManager(std::make_shared<TConnectionManager>());
    Manager.reset();
    Store.Close();
    std::error_code ec;
    if (!WorkFolder.empty()) std::filesystem::remove_all(WorkFolder, ec);
  }
  TDomainFixture(const TDomainFixture&) = delete;
  TDomainFixture& operator=(const TDomainFixture&) = delete;

  bool Open(std::string& AWhy) {
    // The configuration's adapter registry, before the store kit looks for one.
    RegisterDefaultAdapters(GetAdapterManager());
    if (!Store.Open(AWhy)) return false;
    WorkFolder = CreateUniqueWorkFolder(std::filesystem::temp_directory_path().string(), "quarn-domain-work-", 10);
    SettingsFile = WorkFolder + "/LocalQuarn.ini";
    StorageFolder = WorkFolder + "/files";
    std::filesystem::create_directories(StorageFolder);
    WriteProviderSettings(SettingsFile, Store, StorageFolder);
    GlobalConfig().ConfigFileName = SettingsFile;
    GlobalConfig().DataSourceSection = "DataSource";
    GlobalConfig().FileStorageSection = "FileStorage";
    GlobalConfig().AccessControlSection = "AccessControl";
    Manager = std::make_shared<TQuarnConnectionManager>();
    GlobalConfig().SetConnectionManager(Manager);
    return true;
  }

  // Writes the server record (with the given data version) straight into the store.
  void AddServerRecord(const std::string& AVersionId, const std::string& AGUID = "0A11CE00-0000-4000-8000-000000000001",
                       const std::string& ADescription = "The test server") const {
    std::unique_ptr<TDataSource_Abstract> source = Store.NewDataSource();
    std::unique_ptr<TDataConnection_Abstract> connection = source->CreateConnection();
    ZEN_ObjectList list(true);
    auto quarn = std::make_unique<ZEN_Quarn>();
    quarn->GUID = AGUID;
    quarn->HRID = "TestQuarn";
    quarn->Description = ADescription;
    quarn->VersionId = AVersionId;
    list.Add(quarn.release());
    ZEN_EditResultList result;
    connection->AddObjects(list, true, result);
    if (!result.Success) throw Exception("cannot write the server record: " + result.GetFirstErrorMessage());
  }

  TDataStore Store;
  std::string WorkFolder;
  std::string SettingsFile;
  std::string StorageFolder;
  std::shared_ptr<TQuarnConnectionManager> Manager;
};

}  // namespace quarn::test_support
