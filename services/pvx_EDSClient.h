// Publishing the store's change events to the event-dispatch service.
//
//   TEDSManager  the process-wide manager (EDSManager()): the data layer's event-dispatch
//                service (data/zen_DataSource.h), installed at start-up; it registers the
//                server's channel and makes one TEDSClient per data connection
//   TEDSClient   the data layer's event client: buffers the change texts of one connection
//                and posts them in one PostEvents when its transaction commits
//
// Where the service is: a URL template (cEDSServiceURL until start-up sets the configured
// one with SetEDSServiceURL) resolved each time a proxy is made. The built-in template
// names its host under the catalog's website domain, so it names a service only when the
// catalog has one. Without a service (EDSServiceConfigured() false) nothing is ever sent:
// a client empties its buffer on flush, as with an empty channel, and registering a channel
// does nothing; the start says once that no service is configured.
//
//   InitializeEDSManager(ZentakQuarnConfig().GetEDSServiceURL());
//   EventDispatchServiceHook = [] { return &EDSManager(); };
//   ...
//   EventDispatchServiceHook = nullptr;
//   FinalizeEDSManager();
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/Classes.h"
#include "base/TypedList.h"
#include "data/zen_DataSource.h"
#include "services/pvx_EDSService.h"

namespace quarn {

// The built-in template: plain HTTP, a service host under "$domain", path "/?cls=soap".
extern const char* const cEDSServiceURL;

// Replaces the template, unless `AURL` is empty (then the previous one stays).
void SetEDSServiceURL(const std::string& AURL);
// Puts the built-in template back; ClearEDSServiceURL leaves none.
void ResetEDSServiceURL();
void ClearEDSServiceURL();
std::string EDSServiceURLTemplate();
// The service's endpoint at this moment: the template resolved, or empty when no service is
// configured (see the top of this file).
std::string ResolvedEDSServiceURL();
bool EDSServiceConfigured();

// A new proxy whose URL is ResolvedEDSServiceURL() (empty without a service).
std::unique_ptr<TEDSServiceSoapIntf> CreateEDSServiceInterface();
// This server's application ID: the catalog's node ID, else its XAppGUID.
std::string GetXAppID();
// Raises the proxy's fault string as the error's message when it is not empty.
void CheckInterfaceForErrors(const TEDSServiceSoapIntf& AIntf);

class TEDSClient;

class TEDSManager : public TEventDispatchService {
 public:
  // A proxy with the session registers the channel; a fault raises. Without a service it
  // does nothing.
  void RegisterEventChannel(const std::string& ASessionID, const std::string& AChannelName) override;
  std::unique_ptr<TEventDispatchClient> CreateEDSClient(const std::string& AListenerName,
                                                        const std::string& ADefaultChannel, int32_t ACacheSize,
                                                        const std::string& ASessionID) override;
};

// Makes the manager when there is none and passes the URL to SetEDSServiceURL.
void InitializeEDSManager(const std::string& AURL);
// The manager; raises "EDSManager was not initialized" when there is none.
TEDSManager& EDSManager();
// Frees the manager; raises "EDSManager is not initialized" when there is none. Whoever
// installed it as the data layer's service removes it first.
void FinalizeEDSManager();

class TEDSClient : public TEventDispatchClient {
 public:
  TEDSClient(const std::string& AListenerName, const std::string& AChannel, int32_t ACacheSize,
             const std::string& ASessionID);
  // Posts what is still buffered, best effort: a failure is logged, never raised.
  ~TEDSClient() override;
  TEDSClient(const TEDSClient&) = delete;
  TEDSClient& operator=(const TEDSClient&) = delete;

  // Buffers the text; with a cache size above 0, a buffer that holds that many texts is
  // posted at once.
  void PostEvent(const std::string& AContent) override;
  // Posts the buffer in one PostEvents (DelayTime 0) and empties it. An empty channel, or no
  // service, empties it without sending. A failed post raises and keeps the buffer.
  void FlushPostEvents() override;
  void ClearPostEvents() override;
  // Acknowledges the message IDs in one ProcessEvents (nothing when there are none).
  void FlushProcessEvents();
  void ClearProcessEvents();
  void SetSessionID(const std::string& ASessionID) override;

  const std::string& ListenerName() const { return FListenerName; }
  const std::string& Channel() const { return FChannel; }
  const std::string& XAppId() const { return FXAppId; }
  const std::string& XAppName() const { return FXAppName; }
  const std::string& ComputerName() const { return FComputerName; }
  const StringList& EventsToSend() const { return FEventsToSend; }
  StringList& EventsToProcess() { return FEventsToProcess; }
  TEDSServiceSoapIntf& Intf() { return *FIntf; }

 private:
  int32_t FCacheSize;
  std::string FListenerName;
  std::string FChannel;
  std::string FXAppId;
  std::string FXAppName;
  std::string FComputerName;
  StringList FEventsToSend;
  StringList FEventsToProcess;
  std::unique_ptr<TEDSServiceSoapIntf> FIntf;
};

}  // namespace quarn
