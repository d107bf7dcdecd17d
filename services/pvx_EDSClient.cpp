/*
 * Sends the change texts of data connections to the event-dispatch service over SOAP. The manager
 * and the clients get their proxies from one factory, which resolves the shared URL template at
 * that moment, and an empty result turns sending off. Texts gather in a client until the cache
 * size or a flush sends them; a service fault left in the proxy is turned into an exception, and a
 * failed post leaves the buffer as it was. The manager must be initialized before it is fetched or
 * finalized.
 */
#include "services/pvx_EDSClient.h"

#include <mutex>
#include <utility>

#include "base/SystemExceptions.h"
#include "base/SystemLog.h"
#include "base/Winux.h"
#include "server/SystemCatalog.h"
#include "server/SystemXApp.h"
#include "services/ServiceURLTemplate.h"

namespace quarn {

const char* const cEDSServiceURL = "http://edsservice.$domain/?cls=soap";

// ---------------------------------------------------------------------------------------
// Where the service is.

namespace {

// A function-local static is made on the first call, so it is ready even for a caller that runs
// before main.
TServiceURLTemplate& EDSUrl() {
  static TServiceURLTemplate url(cEDSServiceURL);
  return url;
}

}  // namespace

void SetEDSServiceURL(const std::string& AURL) { EDSUrl().Set(AURL); }
void ResetEDSServiceURL() { EDSUrl().Reset(); }
void ClearEDSServiceURL() { EDSUrl().Clear(); }
std::string EDSServiceURLTemplate() { return EDSUrl().Text(); }
std::string ResolvedEDSServiceURL() { return EDSUrl().Resolved(); }
bool EDSServiceConfigured() { return !ResolvedEDSServiceURL().empty(); }

std::unique_ptr<TEDSServiceSoapIntf> CreateEDSServiceInterface() {
  auto intf = std::make_unique<TEDSServiceSoapIntf>();
  // The endpoint is fixed here: a client made earlier keeps its old one when the template changes.
  intf->SetURL(ResolvedEDSServiceURL());
  return intf;
}

std::string GetXAppID() {
  std::string id = Catalog().GetProperty_NodeID();
  return id.empty() ? Catalog().XAppGUID : id;
}

void CheckInterfaceForErrors(const TEDSServiceSoapIntf& AIntf) {
  if (!AIntf.FaultString().empty()) RaiseError(AIntf.FaultString(), 0, llError);
}

// ---------------------------------------------------------------------------------------
// The manager.

namespace {

// Guards the pointer, not the calls made through it: a reference from EDSManager() is good only
// until FinalizeEDSManager.
std::mutex gManagerLock;
std::unique_ptr<TEDSManager> gManager;  // guarded by gManagerLock

}  // namespace

void InitializeEDSManager(const std::string& AURL) {
  {
    std::lock_guard lock(gManagerLock);
    if (!gManager) gManager = std::make_unique<TEDSManager>();
  }
  // Runs on a repeated call too, so a second call keeps the manager but can still change the URL.
  SetEDSServiceURL(AURL);
}

TEDSManager& EDSManager() {
  std::lock_guard lock(gManagerLock);
  if (!gManager) RaiseError("EDSManager was not initialized", 0, llError);
  return *gManager;
}

void FinalizeEDSManager() {
  std::lock_guard lock(gManagerLock);
  if (!gManager) RaiseError("EDSManager is not initialized", 0, llError);
  gManager.reset();
}

void TEDSManager::RegisterEventChannel(const std::string& ASessionID, const std::string& AChannelName) {
  WithContext("_pvx_EDSClient.TEDSManager.RegisterEventChannel", {{"AChannelName", AChannelName}}, [&] {
    std::unique_ptr<TEDSServiceSoapIntf> intf = CreateEDSServiceInterface();
    // No service: there is nobody to register with (the start said so once).
    if (intf->URL().empty()) return;
    intf->SessionID = ASessionID;
    intf->RegisterEventChannel(AChannelName);
    // The proxy keeps a service fault in its fields, so without this check a refused channel would
    // pass unnoticed.
    CheckInterfaceForErrors(*intf);
  });
}

std::unique_ptr<TEventDispatchClient> TEDSManager::CreateEDSClient(const std::string& AListenerName,
                                                                   const std::string& ADefaultChannel,
                                                                   int32_t ACacheSize, const std::string& ASessionID) {
  return std::make_unique<TEDSClient>(AListenerName, ADefaultChannel, ACacheSize, ASessionID);
}

// ---------------------------------------------------------------------------------------
// The client.

namespace {

// What a client tells the service about this server: the same for the whole process.
struct TServerIdentity {
  std::string XAppId;
  std::string XAppName;
  std::string ComputerName;
};

const TServerIdentity& ServerIdentity() {
  // Read when the first client is made and kept from then on; a node ID set later does not reach
  // the clients.
  static const TServerIdentity identity{GetXAppID(), XApp().ApplicationName(), GetComputerName()};
  return identity;
}

}  // namespace

TEDSClient::TEDSClient(const std::string& AListenerName, const std::string& AChannel, int32_t ACacheSize,
                       const std::string& ASessionID)
    : FCacheSize(ACacheSize),
      FListenerName(AListenerName),
      FChannel(AChannel),
      FXAppId(ServerIdentity().XAppId),
      FXAppName(ServerIdentity().XAppName),
      FComputerName(ServerIdentity().ComputerName),
      FIntf(CreateEDSServiceInterface()) {
  SetSessionID(ASessionID);
}

TEDSClient::~TEDSClient() {
  try {
    FlushPostEvents();
    FlushProcessEvents();
  } catch (const std::exception& e) {
    // An exception that leaves a destructor ends the program, so even a failure of the logging
    // itself is swallowed.
    try {
      Logger().Error(e, "Posting the change events left at the end of a connection failed");
    } catch (...) {
    }
  } catch (...) {
  }
}

void TEDSClient::PostEvent(const std::string& AContent) {
  FEventsToSend.Add(AContent);
  // With a cache size of 3 the third text posts all three. If that post fails the texts stay, and
  // >= makes the fourth try again with four.
  if (FCacheSize > 0 && FEventsToSend.size() >= FCacheSize) FlushPostEvents();
}

void TEDSClient::FlushPostEvents() {
  // No channel, or no service to post to: the texts are dropped.
  if (FChannel.empty() || FIntf->URL().empty()) {
    ClearPostEvents();
    return;
  }
  if (FEventsToSend.empty()) return;
  WithContext("_pvx_EDSClient.TEDSClient.FlushPostEvents", {{"FChannel", FChannel}}, [&] {
    FIntf->PostEvents(FChannel, FEventsToSend, 0);
    CheckInterfaceForErrors(*FIntf);
  });
  // Reached only when neither the post nor the check raised.
  ClearPostEvents();
}

void TEDSClient::ClearPostEvents() { FEventsToSend.Clear(); }

void TEDSClient::FlushProcessEvents() {
  if (FEventsToProcess.empty() || FIntf->URL().empty()) return;
  WithContext("_pvx_EDSClient.TEDSClient.FlushProcessEvents", [&] {
    FIntf->ProcessEvents(FEventsToProcess);
    CheckInterfaceForErrors(*FIntf);
  });
  ClearProcessEvents();
}

void TEDSClient::ClearProcessEvents() { FEventsToProcess.Clear(); }

void TEDSClient::SetSessionID(const std::string& ASessionID) { FIntf->SessionID = ASessionID; }

}  // namespace quarn
