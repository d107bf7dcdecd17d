#include "services/QuarnStart.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "base/StoredFile.h"
#include "base/SystemExt.h"
#include "base/SystemLog.h"
#include "data/ConnectionPool.h"
#include "domain/QuarnConfig.h"
#include "domain/zen_AccessControl.h"
#include "domain/zen_Manager.h"
#include "domain/zen_Requests.h"
#include "server/SystemInternet.h"
#include "server/SystemServer.h"
#include "server/SystemXApp.h"
#include "services/QuarnSearch.h"
#include "services/SecurityServiceHooks.h"
#include "services/pvx_EDSClient.h"
#include "services/pvx_ISClient.h"
#include "services/pvx_ISLoginCookies.h"
#include "services/pvx_ISRemoteClient.h"
#include "services/pvx_SecurityServiceClient.h"

namespace quarn {

namespace {

std::mutex gStartLock;
bool gStarted = false;  // under gStartLock

// ---------------------------------------------------------------------------------------
// The steps.

void InstallBlobAccessCheck() { BlobAccessCheckHook = &SessionAllowsBlobAccess; }

// The proxies forward to the sites the application ini lists, and never to a service the
// server itself calls with its users' sessions: a caller reaching one through the server
// would speak to it as the server does, with nobody's rights checked. A listed site that is
// such a service is said once.
void InstallProxyTargets() {
  const std::vector<std::string> targets = ApplicationIniProxyTargets();
  SetProxyRefusedServices(SessionServiceURLs());
  SetProxyAllowedTargets(targets);
  for (const std::string& target : targets)
    if (!ProxyTargetAllowed(target))
      Logger().Warn("[Proxies] Targets lists %s, which is no site the proxies forward to (a service the server calls "
                    "with its users' sessions, or no http or https URL): it is left out",
                    {target});
}

void InstallSecurityServiceUrl() { SetSecurityServiceUrl(ZentakQuarnConfig().GetSecurityServiceURL()); }

// The event-dispatch manager posts the store's change events; without a service nothing
// is posted, which is said here once.
void InstallEventDispatch() {
  InitializeEDSManager(ZentakQuarnConfig().GetEDSServiceURL());
  if (!EDSServiceConfigured())
    Logger().Warn("No event-dispatch service is configured (Services/EDSServiceURL): change events are not posted.");
  EventDispatchServiceHook = [] { return &EDSManager(); };
}

void WarnOfAccessControl() { WarnIfAccessControlNone(ConfiguredAccessControlType()); }

// Under the access control "None" the callers are this machine's own, and a request must
// also name this machine as its host: a page whose name is pointed at 127.0.0.1 sends its
// own name. The address the launcher serves counts as this machine's.
void InstallLocalHostsRule() {
  SetLocalHostsOnly(SameText(ConfiguredAccessControlType(), cAccessControlType_None), ServedHostNames());
}

constexpr std::string_view cSearchDataFolder = "Data/Search";

// The product's search index on the configured search service (none without one); its
// completion marker and the updates pending at shut-down live in the data folder.
void StartSearchIndex() {
  const TZentakQuarnConfig& config = ZentakQuarnConfig();
  const std::string url = config.GetSearchServiceUrl();
  TQuarnSearchSettings settings;
  // Beside the store, in the folder the server's account owns, reached from the data folder
  // without following a link: one that another account planted where the folder is made
  // later is refused, and the index then keeps nothing on disk.
  const std::string data = config.GetDataFolder();
  if (!data.empty() && !url.empty()) {
    TFolderFault fault = TFolderFault::None;
    std::string step;
    if (OpenFolderBeneath(data, cSearchDataFolder, 0700, &fault, &step).Valid())
      settings.DataFolder = data + "/" + std::string(cSearchDataFolder);
    else
      Logger().Error("The search index keeps nothing on disk: %s/%s is %s", {data, step, std::string(FolderFaultText(fault))});
  }
  InitQuarnSearch(url, config.GetSearchIndexName(),
                  std::move(settings));
}

// Whether this server has an identity service: a configured URL, or an access control that
// asks it. The built-in placeholder of a store whose access control is "None" reaches
// nothing, and nothing is asked there.
bool IdentityServiceInUse() {
  return !(ZentakQuarnConfig().GetIDSServiceUrl().empty() && SameText(ConfiguredAccessControlType(), "None"));
}

// A plain-HTTP identity service is worth a warning where sign-ins go to it.
void WarnOfIdentityServiceURL() {
  if (IdentityServiceInUse()) WarnAboutIdentityServiceURL();
}

// What the stop undoes: no blob is served, the proxy handlers reach nothing, the
// security-service client has its built-in URL again.
void RemoveBlobAccessCheck() { BlobAccessCheckHook = nullptr; }
void RemoveLocalHostsRule() { SetLocalHostsOnly(false); }
void RemoveProxyTargets() {
  SetProxyAllowedTargets({});
  SetProxyRefusedServices({});
}
void RemoveEventDispatch() {
  EventDispatchServiceHook = nullptr;
  FinalizeEDSManager();
  ResetEDSServiceURL();
}

}  // namespace

void StartQuarnServices() {
  std::lock_guard lock(gStartLock);
  if (gStarted) return;
  InstallBlobAccessCheck();
  InstallProxyTargets();
  InstallSecurityServiceUrl();
  InstallSecurityServiceHooks();
  InstallEventDispatch();
  StartIdentityClient(ZentakQuarnConfig().GetIDSServiceUrl());
  WarnOfIdentityServiceURL();
  StartLoginCookies(ZentakQuarnConfig().GetValue(cSection_Services, cRememberedSignInKey, "1") != "0",
                    IdentityServiceInUse());
  WarnOfAccessControl();
  InstallLocalHostsRule();
  StartSearchIndex();
  gStarted = true;
}

void StopQuarnServices() {
  std::lock_guard lock(gStartLock);
  if (!gStarted) return;
  FinalizeQuarnSearch();
  RemoveBlobAccessCheck();
  RemoveLocalHostsRule();
  RemoveProxyTargets();
  ResetSecurityServiceUrl();
  RemoveSecurityServiceHooks();
  RemoveEventDispatch();
  StopIdentityClient();
  StopLoginCookies();
  DataConnectionPool().Clear();
  gStarted = false;
}

bool QuarnServicesStarted() {
  std::lock_guard lock(gStartLock);
  return gStarted;
}

// ---------------------------------------------------------------------------------------
// The steps' parts.

bool SessionAllowsBlobAccess(const TBlobAccessRequest& ARequest) {
  if (!ARequest.Request) return false;
  TActionRequest request(ARequest.Request);
  std::string message;
  if (!request.AuthenticateRequest(ARequest.Request->GetURLParameterValue("SessionID"), message)) return false;
  if (ARequest.Caller) {
    ARequest.Caller->User = request.GetCurrentUserGUID();
    ARequest.Caller->Organisation = ARequest.Caller->User.empty() ? std::string() : request.GetCurrentAccountGUID();
  }
  return true;
}

std::vector<std::string> ConfiguredServiceURLs() {
  const TZentakQuarnConfig& config = ZentakQuarnConfig();
  const std::string configured[] = {
      config.GetIDSServiceUrl(),         config.GetSearchServiceUrl(),       config.GetSecurityServiceURL(),
      config.GetEDSServiceURL(),         config.GetLibraryServiceURL(),      config.GetCatalogServiceURL(),
      config.GetAcquisitionServiceURL(), config.GetAppRegistryServiceURL(),
  };
  std::vector<std::string> urls;
  for (const std::string& url : configured)
    if (!url.empty()) urls.push_back(XApp().ResolveURL(url));
  return urls;
}

std::vector<std::string> SessionServiceURLs() {
  const TZentakQuarnConfig& config = ZentakQuarnConfig();
  const std::string configured[] = {config.GetIDSServiceUrl(), config.GetSecurityServiceURL(),
                                    config.GetSearchServiceUrl(), config.GetEDSServiceURL(),
                                    config.GetLibraryServiceURL()};
  std::vector<std::string> urls;
  for (const std::string& url : configured)
    if (!url.empty()) urls.push_back(XApp().ResolveURL(url));
  // The built-in addresses the clients call where the settings name none.
  if (config.GetIDSServiceUrl().empty() && IdentityServiceInUse()) urls.push_back(XApp().ResolveURL(cISUrl()));
  if (config.GetSecurityServiceURL().empty())
    if (std::string builtIn = ResolvedSecurityServiceURL(); !builtIn.empty()) urls.push_back(std::move(builtIn));
  if (config.GetEDSServiceURL().empty())
    if (std::string builtIn = ResolvedEDSServiceURL(); !builtIn.empty()) urls.push_back(std::move(builtIn));
  return urls;
}

std::vector<std::string> ServedHostNames() {
  const char* served = std::getenv(cServedAddressVariable);
  if (!served || !*served) return {};
  return {served};
}

std::string ConfiguredAccessControlType() {
  const TMemIniFile settings = ReadSettingsFile(GetConnectionManager()->GetConfigPath());
  return settings.ReadString(GlobalConfig().AccessControlSection, cParameter_AccessControlType, "");
}

}  // namespace quarn
