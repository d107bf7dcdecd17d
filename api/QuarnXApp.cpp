#include "api/QuarnXApp.h"

#include <filesystem>

#include "api/API_AdditionalWebMethods.h"
#include "api/API_QuarnInitialization.h"
#include "api/BroadcastUtilities.h"
#include "api/ComponentsBuilder.h"
#include "api/ItemRevisionStatisticServer.h"
#include "api/ParamServer.h"
#include "api/ScriptingServer.h"
#include "base/CommonUtils.h"
#include "base/StoredFile.h"
#include "base/SystemExceptions.h"
#include "base/SystemLog.h"
#include "base/SystemUtilities.h"
#include "data/SystemDatabase.h"
#include "data/SystemServerFileUpload.h"
#include "data/zen_DataSource.h"
#include "domain/ConnectionManager.h"
#include "domain/FileServer.h"
#include "domain/ImageStorageServer.h"
#include "domain/ItemRevisionReleaseServer.h"
#include "domain/QuarnConfig.h"
#include "domain/URLRedirector.h"
#include "server/RequestBody.h"
#include "server/SystemCatalog.h"
#include "server/SystemServerEntry.h"
#include "services/QuarnStart.h"
#include "services/pvx_EDSClient.h"
#include "services/pvx_ISCache.h"
#include "services/pvx_ISClient.h"
#include "services/pvx_ISLoginCookies.h"

namespace quarn {

const std::vector<TQuarnRequestRecogniser>& QuarnRequestRecognisers() {
  static const std::vector<TQuarnRequestRecogniser> recognisers = {
      {"TItemByParamServer", &TItemByParamServer::IsParamRequest, &CreateHttpServer<TItemByParamServer>},
      {"TItemRevisionReleaseServer", &TItemRevisionReleaseServer::IsReleaseRequest,
       &CreateHttpServer<TItemRevisionReleaseServer>, true},
      {"TImageStorageServer", &TImageStorageServer::IsImageStorageRequest, &CreateHttpServer<TImageStorageServer>,
       true},
      {"TFileSystemStorageServer", &TFileSystemStorageServer::IsFileSystemRequest,
       &CreateHttpServer<TFileSystemStorageServer>},
      {"TScriptingServer", &TScriptingServer::IsScriptRequest, &CreateHttpServer<TScriptingServer>, true},
      {"TRedirectorServer", &TRedirectorServer::IsReleaseRequest, &CreateHttpServer<TRedirectorServer>},
      {"TItemRevisionStatisticServer", &TItemRevisionStatisticServer::IsStatisticRequest,
       &CreateHttpServer<TItemRevisionStatisticServer>},
  };
  return recognisers;
}

const TQuarnRequestRecogniser* FindQuarnRequestRecogniser(const THttpRequest& ARequest) {
  for (const TQuarnRequestRecogniser& recogniser : QuarnRequestRecognisers())
    if (recogniser.Accepts(ARequest)) return &recogniser;
  return nullptr;
}

void InstantiateQuarnXApp() { CreateXApp<QuarnXApp>(); }

void SetConnectorEncoding() {
  for (const TCatalogConnector& connector : Catalog().ServiceConnectors)
    if (auto* database = dynamic_cast<TDatabaseServiceConnector*>(connector.Service())) database->DBCharSet = "UTF8";
}

void SetBinaryFolder(const std::string& ABinaryFolder) {
  std::error_code ec;
  if (!std::filesystem::is_directory(ABinaryFolder, ec))
    RaiseError("Binary folder does not exist: %s", {ABinaryFolder}, 0, llError);
}

QuarnXApp::QuarnXApp() {
  PublishMethod("XAppStart", [this](TObject& ASender) { XAppStart(ASender); });
  PublishMethod("XAppShutdown", [this](TObject& ASender) { XAppShutdown(ASender); });
}

void QuarnXApp::Run() {
  CreateZentakQuarnConfig();
  // From the first folder it makes there (the log's, the cache's, the store's), the server
  // reaches the folders below its data folder without following a link.
  SetFolderTop(ZentakQuarnConfig().GetDataFolder());
  SetCustomLogAndCacheDirectory(ZentakQuarnConfig().GetDataFolder());
  TXApp::Run();
}

std::unique_ptr<THttpServer> QuarnXApp::GetHttpServer(THttpRequest& ARequest, THttpResponse& AResponse) {
  if (RequestForbidden(ARequest)) return nullptr;
  if (const TQuarnRequestRecogniser* recogniser = FindQuarnRequestRecogniser(ARequest))
    return recogniser->Handler ? recogniser->Handler(ARequest, AResponse) : nullptr;
  return TXApp::GetHttpServer(ARequest, AResponse);
}

bool QuarnXApp::RequestChangesState(const THttpRequest& ARequest) {
  if (const TQuarnRequestRecogniser* recogniser = FindQuarnRequestRecogniser(ARequest)) return recogniser->ChangesState;
  return TXApp::RequestChangesState(ARequest);
}

void QuarnXApp::XAppStart(TObject& /*ASender*/) {
  WithContext("_QuarnXApp.QuarnXApp.XAppStart", [&] {
    TZentakQuarnConfig& settings = ZentakQuarnConfig();
    Logger().Info("XAppType: " + std::to_string(static_cast<int32_t>(Catalog().XAppType)));
    // A start tried again after a failure finds it there already.
    if (Catalog().BaseURLs().IndexOf(cQuarnBaseURL) < 0) Catalog().AddBaseURL(cQuarnBaseURL);
    SetCookiesVersion(std::string(cQuarnCookiesVersion));
    SetBinaryFolder(Catalog().RootDirectory());
    cSessionCacheEnabled.store(true);
    cMaxSessionTime.store(cQuarnMaxSessionTime);
    SetIdentityServiceURL(settings.GetIDSServiceUrl());
    SetEDSServiceURL(settings.GetEDSServiceURL());
    SetConnectorEncoding();
    XApp().TimeStartStep("InitializeSoapServer",
                         [] { InitializeSoapServer(cstLocal, "../LocalQuarn.ini", "", "", "Quarn"); });
    // The request pipeline's services (security-service URL, blob access, proxy targets)
    // need the API's connection manager.
    XApp().TimeStartStep("StartQuarnServices", [] { StartQuarnServices(); });
    // Background scripts run again after a stop that undid a failed start.
    XApp().TimeStartStep("StartScriptTaskPool", [] { StartScriptTaskPool(); });
    // Background scripts of a process that ended never finish: their tasks say so, once
    // their heartbeat has stopped long enough (after the start, and then on the sweeper's
    // timer; another server may run a script on the same store). A read of one such task
    // finishes it first (FinishAsyncTaskIfAbandoned), so none reads working meanwhile; the
    // sweep of them all, whose cost grows with their number, waits for the start's end.
    XApp().RunAfterStart("FinishAbandonedAsyncTasks", [] {
      try {
        if (const int finished = FinishAbandonedAsyncTasks())
          Logger().Info("Finished %d background script tasks whose process ended", {finished});
      } catch (const std::exception& E) {
        Logger().Error(E, "FinishAbandonedAsyncTasks");
      }
    });
    StartAbandonedTaskSweeper();
    Catalog().PostLimits.AddLimit("soap", cWebMethodPostLimit);
    Catalog().PostLimits.AddLimit("json", cWebMethodPostLimit);
    // Emptied at once (no request of this start finds a file an earlier process left there);
    // what it held is deleted once the start is done.
    XApp().TimeStartStep("ClearFileCache", [] { MoveFileCacheAside(); });
    XApp().RunAfterStart("RemoveFileCacheMovedAside", &RemoveFileCacheMovedAside);
    // Large web-method bodies are held in unnamed files of the cache, not in memory; so are
    // uploads' contents and large form fields, on the same volume as every other body, where
    // the bounds on bodies look at the free space.
    SetRequestBodySpoolFolder(AddBackSlash(GetFileCachePath()) + "Bodies");
    SetUploadTempFolder(AddBackSlash(GetFileCachePath()) + "Uploads");
    // What "upl" stores without a table goes to a folder of its own beside the store, never
    // among the server's own files, reached from the data folder without following a link.
    const std::string data = settings.GetDataFolder();
    SetUploadFolder(data, data.empty() ? std::string() : std::string("Data/Uploads"));
    // Below the data folder, the folders of work files (the cache's, the bodies') are made and
    // reached without following a link.
    SetFolderTop(data);
    XApp().TimeStartStep("SetEventChannelName", [this] { SetEventChannelName(); });
    XApp().TimeStartStep("StartDiscoveryResponder",
                         [&] { StartDiscoveryResponder(cBroadcastQueryMessage, settings.GetQuarnPort()); });
    if (settings.GetReBuildComponents()) RebuildComponents();
  });
}

void QuarnXApp::XAppShutdown(TObject& /*ASender*/) {
  StopDiscoveryResponder();
  // A rebuild still running stops between two revisions; its thread is joined.
  StopComponentsBuilder();
  StopAbandonedTaskSweeper();
  StopScriptTaskPool();
  StopQuarnServices();
}

void QuarnXApp::SetEventChannelName() {
  ZEN_Result result;
  std::unique_ptr<ZEN_Quarn> quarn = GetQuarnConnectionManager()->RetrieveQuarn(result);
  if (!result.Success || !quarn) RaiseError(cFailedToRetrieveQuarnRecord, 0, llError);
  SetEventDispatcherChannelName(quarn->EventChannel);
}

// The product's application object replaces the framework's when the application starts.
void InstallQuarnXAppFactory() {
  ProjectXAppFactoryHook = &InstantiateQuarnXApp;
}

}  // namespace quarn
