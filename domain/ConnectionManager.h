// The server's connection manager: the one start-up installs in place of the plain one.
// It keeps the store's server record (the single ZEN_Quarn row) in memory, refuses a store
// written by another data version, adds the server record and the file store to the
// connection check, reports the server's GUID as the application instance ID, and runs the
// first-time set-up of the file store, the data source and the identity-service access
// control.
//
// The cached record is handed out as shared, read-only ownership: a refresh or a change of
// providers replaces the cache, and readers keep the record they were given.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "data/API_Objects.h"
#include "domain/zen_Manager.h"

namespace quarn {

// The data version of this server; the store's record must carry exactly this VersionId.
inline constexpr std::string_view cCurrentQuarnVersion = "JXRQuarn-1.0.1";
// The access-control kind backed by the identity service.
inline constexpr std::string_view cAccessControlType_IDSClient = "IDSClient";

inline constexpr std::string_view cQuarnNotInitialized = "Quarn has not been initialized.";

std::string CurrentQuarnVersion();

class TQuarnConnectionManager : public TConnectionManager {
 public:
  const char* ClassName() const override { return "TQuarnConnectionManager"; }

  // The inherited installation, then the cached record is dropped (all under the lock), so
  // that the next use reads it from the new data source.
  void SetDataProviders(std::unique_ptr<TDataSource_Abstract>& ADataSource,
                        std::unique_ptr<TFileStorage_Abstract>& AFileStorage,
                        std::unique_ptr<TAccessControlManager_Abstract>& AAccessManager) override;
  // The inherited test, then the server record is logged.
  void TestDataSourceConnection() override;
  // The server mode of the settings file is logged, then the inherited test.
  void TestAccessControlConnection() override;
  // The GUID of the server record.
  std::string ApplicationInstanceID() override;
  // The inherited check, then the file store and the server record.
  bool CheckConnection(std::string& AErrorMessage) override;

  // The cached record (may be empty), read under the lock.
  std::shared_ptr<const ZEN_Quarn> GetQuarn();
  // A given record replaces the cached one; nullptr is ignored.
  void SetQuarn(std::unique_ptr<ZEN_Quarn> AQuarn);
  // Reads the record from the store through a private connection (not bound to any access
  // control); nullptr with "Failed to retrieve quarn." + line feed + the read's message, or
  // "Quarn record not found." (a failure of kind NotFound).
  std::unique_ptr<ZEN_Quarn> RetrieveQuarn(ZEN_Result& AResult);
  // Reads the record again; a failed read keeps the cached one.
  std::shared_ptr<const ZEN_Quarn> RefreshQuarn();
  // The checked record. Raises "Quarn has not been initialized." when the store has none
  // and the version conflict when its VersionId differs from CurrentQuarnVersion.
  std::shared_ptr<const ZEN_Quarn> Quarn();
  // The ServiceURL of the access-control manager (loaded on first use).
  std::string GetIdentityServiceURL();
  // First-time set-up of the file store and the data source and, with an identity-service
  // URL, of an "IDSClient" access-control manager; reports in AResult, never raises.
  void InitializeQuarnConnections(const std::string& AIdentityServiceURL, ZEN_Result& AResult);

 private:
  std::shared_ptr<const ZEN_Quarn> FQuarn;
};

// The global config's connection manager as the server's; raises when another kind of
// manager is installed.
std::shared_ptr<TQuarnConnectionManager> GetQuarnConnectionManager();
// The GUID of the server record; raises as Quarn does.
std::string GetQuarnGUID();

}  // namespace quarn
