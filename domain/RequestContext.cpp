#include "domain/zen_Requests.h"

#include <atomic>

#include "base/HostNames.h"
#include "base/SystemExceptions.h"
#include "base/SystemExt.h"
#include "base/SystemLog.h"
#include "base/SystemUtilities.h"
#include "data/ConnectionPool.h"
#include "domain/ConnectionManager.h"
#include "domain/QuarnConfig.h"
#include "domain/zen_FileStorage.h"
#include "domain/zen_Manager.h"
#include "server/ClientErrorStatus.h"
#include "server/SystemServer.h"
#include "server/SystemServerImp.h"

namespace quarn {

// ---------------------------------------------------------------------------------------
// TActionRequest


TActionRequest::TActionRequest(THttpRequest* AHttpRequest) : FHttpRequest(AHttpRequest) {}

TActionRequest::~TActionRequest() {
  // The connection waits for the next request of its data source (freed when it is still in
  // a transaction).
  DataConnectionPool().Give(std::move(FDataSource), std::move(FConnection));
  FAccessControl.reset();
  FOptions.Clear();
  FFileStorage.reset();
}

TDataConnection_Abstract& TActionRequest::Connection() {
  return WithContext("_zen_Requests.TActionRequest.Connection", [&]() -> TDataConnection_Abstract& {
    if (!FConnection) {
      std::shared_ptr<TDataSource_Abstract> source = GetConnectionManager()->DataSource();
      FConnection = DataConnectionPool().Take(source);
      FDataSource = std::move(source);
    }
    FConnection->SetAccessControl(&AccessControl());
    return *FConnection;
  });
}

TAccessControl_Abstract& TActionRequest::AccessControl() {
  return WithContext("_zen_Requests.TActionRequest.AccessControl", [&]() -> TAccessControl_Abstract& {
    if (!FAccessControl) {
      std::shared_ptr<TAccessControlManager_Abstract> manager = GetConnectionManager()->AccessControlManager();
      FAccessControl = manager->CreateInstance(this, manager->ServiceURL);
      if (!FAccessControl) RaiseError(cInvalidAccessControlConnection);
    }
    return *FAccessControl;
  });
}

void TActionRequest::SetAccessControl(std::unique_ptr<TAccessControl_Abstract> AAccessControl) {
  // The connection must not keep the object about to be freed; the next Connection call
  // binds the new one.
  if (FConnection) FConnection->SetAccessControl(AAccessControl.get());
  FAccessControl = std::move(AAccessControl);
}

TFileStorage_Abstract& TActionRequest::FileStorage() {
  return WithContext("_zen_Requests.TActionRequest.FileStorage", [&]() -> TFileStorage_Abstract& {
    if (!FFileStorage) FFileStorage = GetConnectionManager()->FileStorage();
    return *FFileStorage;
  });
}

bool TActionRequest::CheckConnection(std::string& AErrorMessage) {
  return WithContext("_zen_Requests.TActionRequest.CheckConnection",
                     [&] { return GetConnectionManager()->CheckConnection(AErrorMessage); });
}

bool TActionRequest::AuthenticateSession(const std::string& ASessionHandle, std::string& AErrorMessage) {
  // The session handle stays out of the context line: it is a secret.
  return WithContext("_zen_Requests.TActionRequest.AuthenticateSession", [&] {
    FSessionHandle = ASessionHandle;
    try {
      ZEN_Result result;
      AccessControl().ValidateSession(ASessionHandle, result);
      AErrorMessage = result.Message;
      FAuthenticationFailureStatus = result.Success ? 0 : 403;
      return static_cast<bool>(result.Success);
    } catch (const std::exception& e) {
      AErrorMessage = ClientFailureMessage(e);
      FAuthenticationFailureStatus = FailureStatus(e);
      return false;
    }
  });
}

bool TActionRequest::AuthenticateRequest(const std::string& ASessionHandle, std::string& AErrorMessage) {
  return AuthenticateSession(ASessionHandle, AErrorMessage);
}

std::string TActionRequest::GetRequestDomain() const {
  if (!FHttpRequest) return {};
  // The scheme comes from the connection (or what a trusted proxy forwards). The URLs built
  // on this carry the caller's session: they name this server as it is configured and the
  // port the request came in on, never a Host header of the sender's choosing. Only a proxy
  // listed in [Proxies] Trusted passes on its client's Host, as it does its other forwarding
  // headers. A name that is not a plain host[:port] gives no domain at all.
  const bool https = IsHttps(*FHttpRequest);
  std::string authority;
  if (IsTrustedProxy(FHttpRequest->GetFieldByName("REMOTE_ADDR"))) {
    authority = FHttpRequest->Host();
  } else {
    authority = FHttpRequest->GetFieldByName("SERVER_NAME");
    std::string port = FHttpRequest->GetFieldByName("LOCAL_PORT");
    if (port.empty()) port = FHttpRequest->GetFieldByName("SERVER_PORT");
    if (!port.empty() && port != (https ? "443" : "80")) authority += ":" + port;
  }
  // A plain host name, IPv4 address or bracketed IPv6 address, with an optional port: nothing
  // that could carry a path, a user, a second URL or markup into the links built from it.
  if (!IsValidHost(authority, hfPort | hfTrailingDot | hfIPv6)) return {};
  return (https ? "https://" : "http://") + authority;
}

std::string TActionRequest::GetCurrentUserGUID() { return AccessControl().GetCurrentUserGUID(); }
std::string TActionRequest::GetCurrentAccountGUID() { return AccessControl().GetCurrentAccountGUID(); }
bool TActionRequest::IsAdminUser() { return AccessControl().IsAdminUser(); }

bool TActionRequest::AdministersEveryOrganisation() { return AccessControl().AdministersEveryOrganisation(); }

bool TActionRequest::AdministersCreator(const std::string& ACreatorGUID) {
  TAccessControl_Abstract& control = AccessControl();
  if (control.AdministersEveryOrganisation()) return true;
  if (ACreatorGUID.empty()) return IsSiteAdminUser();
  if (!control.IsAdminUser()) return false;
  if (GuidsEqual(ACreatorGUID, control.GetCurrentUserGUID())) return true;
  return control.IsAdministeredCreator(ACreatorGUID);
}

namespace {

// The organisation that [General] SiteOrganisation of the settings file names (its account ID
// at the identity service), or empty: not set, not a GUID (said once in the log), or no
// settings file in this process.
std::string SiteOrganisationSetting() {
  std::string value;
  try {
    value = ZentakQuarnConfig().GetSiteOrganisation();
  } catch (const std::exception&) {
    return {};
  }
  if (value.empty() || IsValidGUID(value)) return value;
  static std::atomic<bool> said{false};
  if (!said.exchange(true))
    Logger().Warn("[General] SiteOrganisation of the settings file is not an organisation's GUID: \"" +
                  LogSafeText(value, 64) + "\"; no organisation is named the site's by it");
  return {};
}

}  // namespace

bool TActionRequest::IsSiteAdminUser() {
  TAccessControl_Abstract& control = AccessControl();
  if (control.AdministersEveryOrganisation()) return true;
  if (!control.IsAdminUser()) return false;
  // The organisation the site names in its settings: the identity service says which
  // organisation the caller belongs to, never the caller.
  const std::string site = SiteOrganisationSetting();
  if (!site.empty() && GuidsEqual(site, control.GetCurrentAccountGUID())) return true;
  const std::shared_ptr<TQuarnConnectionManager> manager = GetQuarnConnectionManager();
  const std::shared_ptr<const ZEN_Quarn> record = manager ? manager->GetQuarn() : nullptr;
  if (!record || record->CreatedByGUID.empty()) return false;
  return AdministersCreator(record->CreatedByGUID);
}
void TActionRequest::GetCurrentUserGroups(TStringList& AGroups) { AccessControl().GetCurrentUserGroups(AGroups); }
std::string TActionRequest::EnquoteString(const std::string& AValue) { return Connection().EnquoteString(AValue); }

}  // namespace quarn
