/*
 * Puts a cached server record on top of the inherited provider handling. Quarn is the checked way
 * to it: GetQuarn looks in the cache, a miss goes through RefreshQuarn to RetrieveQuarn and
 * SetQuarn, and the version is compared last. The connection check, the instance ID and the GUID
 * helper go through that call, and the first-time set-up uses it to find out whether a store is
 * already there. FCriticalSection guards the cached pointer, and SetDataProviders empties it so
 * that the next Quarn reads again.
 */
#include "domain/ConnectionManager.h"

#include "base/SystemExceptions.h"
#include "base/SystemLog.h"
#include "domain/QuarnConfig.h"

namespace quarn {

namespace {

const char* ServerModeName(TServerMode AMode) {
  switch (AMode) {
    case smPersonal: return "smPersonal";
    case smJXR: return "smJXR";
    case smWeb: return "smWeb";
    // An unlisted mode gives an empty name, so the log line then ends after its colon instead of
    // failing.
    default: return "";
  }
}

}  // namespace

std::string CurrentQuarnVersion() { return std::string(cCurrentQuarnVersion); }

void TQuarnConnectionManager::SetDataProviders(std::unique_ptr<TDataSource_Abstract>& ADataSource,
                                               std::unique_ptr<TFileStorage_Abstract>& AFileStorage,
                                               std::unique_ptr<TAccessControlManager_Abstract>& AAccessManager) {
  WithContext("_ConnectionManager.TQuarnConnectionManager.SetDataProviders", [&] {
    // One lock spans both steps, so GetQuarn, which takes the same lock, cannot return the old
    // record between the installation and the reset.
    std::lock_guard lock(FCriticalSection);
    TConnectionManager::SetDataProviders(ADataSource, AFileStorage, AAccessManager);
    FQuarn.reset();
  });
}

void TQuarnConnectionManager::TestDataSourceConnection() {
  TConnectionManager::TestDataSourceConnection();
  // Only the record lookup is guarded: a missing record or a version conflict is logged, while an
  // exception from the inherited test above goes on to the caller.
  try {
    const std::shared_ptr<const ZEN_Quarn> quarn = Quarn();
    Logger().Info("---- Retrieved Quarn: " + quarn->GUID + " - " + quarn->HRID + " - " + quarn->Description);
  } catch (const std::exception& e) {
    Logger().Error(e, "TQuarnConnectionManager.TestDataSourceConnection");
  }
}

void TQuarnConnectionManager::TestAccessControlConnection() {
  // A server mode that cannot be read is logged and does not keep the inherited test from running.
  try {
    Logger().Info(std::string("---- Quarn server mode: ") + ServerModeName(ZentakQuarnConfig().GetServerMode()));
  } catch (const std::exception& e) {
    Logger().Error(e, "TQuarnConnectionManager.TestAccessControlConnection");
  }
  TConnectionManager::TestAccessControlConnection();
}

std::string TQuarnConnectionManager::ApplicationInstanceID() { return Quarn()->GUID; }

bool TQuarnConnectionManager::CheckConnection(std::string& AErrorMessage) {
  return WithContext("_ConnectionManager.TQuarnConnectionManager.CheckConnection", [&] {
    AErrorMessage.clear();
    if (!TConnectionManager::CheckConnection(AErrorMessage)) return false;
    try {
      // Both calls are made for their exceptions alone; the results are dropped, and a raise
      // becomes the caller's message below.
      FileStorage();
      Quarn();
      return true;
    } catch (const std::exception& e) {
      AErrorMessage = ClientFailureMessage(e);
      Logger().Error(e, "TQuarnConnectionManager.CheckConnection");
      return false;
    }
  });
}

std::shared_ptr<const ZEN_Quarn> TQuarnConnectionManager::GetQuarn() {
  std::lock_guard lock(FCriticalSection);
  return FQuarn;
}

void TQuarnConnectionManager::SetQuarn(std::unique_ptr<ZEN_Quarn> AQuarn) {
  // RefreshQuarn passes on whatever RetrieveQuarn returned, so this check is what keeps the old
  // record after a failed read.
  if (!AQuarn) return;
  std::lock_guard lock(FCriticalSection);
  FQuarn = std::move(AQuarn);
}

std::unique_ptr<ZEN_Quarn> TQuarnConnectionManager::RetrieveQuarn(ZEN_Result& AResult) {
  return WithContext("_ConnectionManager.TQuarnConnectionManager.RetrieveQuarn", {{"AResult", static_cast<const void*>(&AResult)}},
                     [&]() -> std::unique_ptr<ZEN_Quarn> {
                       // Held for the whole read, so the data source outlives the connection even
                       // when SetDataProviders replaces it meanwhile; the connection, declared
                       // later, is destroyed first.
                       const std::shared_ptr<TDataSource_Abstract> source = DataSource();
                       const std::unique_ptr<TDataConnection_Abstract> connection = source->CreateConnection();
                       ZEN_ObjectList records(true);
                       ZEN_GetResult read;
                       connection->GetObjects("", ZEN_Quarn::Descriptor(), records, read, 0, cUnlimitedPageSize);
                       if (!read.Success) {
                         AResult.SetError("Failed to retrieve quarn.\n" + read.Message, read.Failure);
                         return nullptr;
                       }
                       if (records.Count() == 0) {
                         AResult.SetError("Quarn record not found.", {TStoreFailureKind::NotFound, {}});
                         return nullptr;
                       }
                       std::unique_ptr<ZEN_Quarn> quarn(dynamic_cast<ZEN_Quarn*>(records.GetItems(0)));
                       // The cast gives null when the first item is of another type, which is
                       // reported just like an empty result.
                       if (!quarn) {
                         AResult.SetError("Quarn record not found.", {TStoreFailureKind::NotFound, {}});
                         return nullptr;
                       }
                       records.Delete(0);
                       AResult.Success = true;
                       return quarn;
                     });
}

std::shared_ptr<const ZEN_Quarn> TQuarnConnectionManager::RefreshQuarn() {
  // The read's error stays in this local. A caller sees only the cached record or null, which
  // Quarn turns into its fixed message; exceptions, such as those from DataSource, still pass
  // through.
  ZEN_Result result;
  SetQuarn(RetrieveQuarn(result));
  return GetQuarn();
}

std::shared_ptr<const ZEN_Quarn> TQuarnConnectionManager::Quarn() {
  return WithContext("_ConnectionManager.TQuarnConnectionManager.Quarn", [&] {
    std::shared_ptr<const ZEN_Quarn> quarn = GetQuarn();
    if (!quarn) quarn = RefreshQuarn();
    if (!quarn) RaiseError(cQuarnNotInitialized);
    // The record is cached before this comparison, so a conflicting one stays cached and raises
    // again on each call without a new read, until RefreshQuarn or SetDataProviders replaces or
    // drops it.
    if (quarn->VersionId != cCurrentQuarnVersion)
      RaiseError("Conflicting quarn application and database versions.\nDatabase = " + quarn->VersionId +
                 "\nApplication = " + CurrentQuarnVersion());
    return quarn;
  });
}

std::string TQuarnConnectionManager::GetIdentityServiceURL() {
  // Held over both the lookup and the copy of the URL, so SetDataProviders cannot swap the manager
  // in between.
  std::lock_guard lock(FCriticalSection);
  return AccessControlManager()->ServiceURL;
}

void TQuarnConnectionManager::InitializeQuarnConnections(const std::string& AIdentityServiceURL, ZEN_Result& AResult) {
  WithContext("_ConnectionManager.TQuarnConnectionManager.InitializeQuarnConnections",
              {{"AIdentityServiceURL", AIdentityServiceURL}, {"AResult", static_cast<const void*>(&AResult)}}, [&] {
                AResult.SetError("");
                try {
                  // Whether a store is there yet: on a first start it is not, which is no error.
                  const TQuietConnectionProbe probe;
                  // Returning normally means a usable record exists, so set-up stops before it
                  // touches anything; the exception is the expected way on.
                  Quarn();
                  AResult.SetError("Quarn data source has already been initialized.");
                  return;
                } catch (const std::exception& e) {
                  Logger().Info("---- No store answers on the configured data source yet (" + ExceptionMessage(e) +
                                "): making a new one");
                }
                // Whatever is created but not installed is freed on the way out.
                std::unique_ptr<TFileStorage_Abstract> storage;
                std::unique_ptr<TDataSource_Abstract> source;
                std::unique_ptr<TAccessControlManager_Abstract> access;
                try {
                  if (!InitializeStores(AResult, storage, source)) return;
                  if (!AIdentityServiceURL.empty()) {
                    access = CreateAccessControlManager(std::string(cAccessControlType_IDSClient));
                    // The test has its own result, so its message can be put behind the prefix
                    // below before it reaches AResult.
                    ZEN_Result test;
                    if (access) {
                      access->ServiceURL = AIdentityServiceURL;
                      access->TestConnection(test);
                    } else {
                      test.SetError("The access control \"" + std::string(cAccessControlType_IDSClient) +
                                    "\" is not available.");
                    }
                    // Leaving here skips SetDataProviders: the stores just made are freed and the
                    // installed providers stay as they were.
                    if (!test.Success) {
                      AResult.SetError("Invalid identity service connection.\n" + test.Message);
                      return;
                    }
                  }
                  // Without a new one the configured manager stays: loaded when it is not yet,
                  // so that writing the providers back keeps its section.
                  if (!access && !GetAccessControlManager()) access = LoadAccessManagerFromConfig(false);
                  // The source comes first here but second in InitializeStores. A null access
                  // leaves the installed manager in place.
                  SetDataProviders(source, storage, access);
                } catch (const std::exception& e) {
                  AResult.SetError("Failed to initialize quarn.\n" + ExceptionMessage(e));
                  Logger().Error(e, "TQuarnConnectionManager.InitializeQuarnConnections");
                }
              });
}

std::shared_ptr<TQuarnConnectionManager> GetQuarnConnectionManager() {
  std::shared_ptr<TQuarnConnectionManager> manager =
      std::dynamic_pointer_cast<TQuarnConnectionManager>(GetConnectionManager());
  // The cast gives null both for no manager and for one of another class, so both raise the same
  // message.
  if (!manager) RaiseError("The server's connection manager is not installed.");
  return manager;
}

std::string GetQuarnGUID() { return GetQuarnConnectionManager()->Quarn()->GUID; }

}  // namespace quarn
