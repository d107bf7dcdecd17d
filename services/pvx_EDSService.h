// The event-dispatch service as this server speaks to it: a message queue of named event
// channels. A server registers its channel and posts event texts to it; listeners read the
// messages of the channels they subscribed to. This server only publishes.
//
// The wire form of a call is that of the security service: SOAPAction is the operation
// name; the SOAP header holds one element SessionID (xmlns cEDSServiceNamespace) with the
// proxy's session ID; the body holds one element named after the operation (same xmlns) with
// the arguments in order as plain child elements; the reply is read from the element named
// after the operation followed by "Response". String lists and message lists travel as one
// element holding one "item" per member.
//
// A proxy never raises on a SOAP fault: the fault texts stay in its fault properties and the
// caller checks them (CheckInterfaceForErrors, services/pvx_EDSClient.h). A proxy without a
// URL raises cEDSServiceURLNotSet before anything is sent: nothing goes to an endpoint nobody
// configured.
#pragma once

#include <cstdint>
#include <string>

#include "base/SystemSerialiser.h"
#include "base/SystemSoap.h"
#include "base/TypedList.h"

namespace quarn {

// The service's XML namespace.
extern const char* const cEDSServiceNamespace;  // "urn:quarn:eds"
// The error of a call made while no event-dispatch service URL is set.
extern const char* const cEDSServiceURLNotSet;  // "The event-dispatch service URL is not set."

// One queued message as the service returns it ("TQueueMessage").
class TTQueueMessage : public TSerializable {
  QUARN_CLASS(TTQueueMessage, TSerializable)
 public:
  std::string ID;
  std::string QueueID;
  std::string Channel;
  std::string ChannelID;
  std::string Content;
  TDateTime SentTime = 0;
  int32_t DelayTime = 0;
};

QUARN_TYPED_LIST(TTQueueMessageList, TTQueueMessage*, "_TTQueueMessageList", "TTQueueMessage");

class TEDSServiceSoapIntf : public TSoapHttpClient {
 public:
  // Sent in the SOAP header of every request.
  std::string SessionID;

  // The operations, in the service's order.
  virtual void DelayEvent(const std::string& MessageId, int32_t DelayTime);
  virtual void PostEvents(const std::string& ChannelName, const StringList& Events, int32_t DelayTime);
  virtual void ProcessEvents(const StringList& MessageIds);
  // The messages belong to the proxy (freed with it unless deleted sooner).
  virtual TTQueueMessageList* ReadEvents(int32_t MessageCount, const std::string& ListenerName,
                                         const std::string& XAppId, const std::string& XAppName,
                                         const std::string& ComputerName);
  virtual void RegisterEventChannel(const std::string& ChannelName);
  virtual void RegisterEventListener(const std::string& ListenerName, const StringList& ChannelNames);
  virtual void UnRegisterEventListener(const std::string& ListenerName, const StringList& ChannelNames);

 private:
  template <class Write, class Read>
  void Call(std::string_view AOperation, Write&& AWrite, Read&& ARead);
  template <class Write>
  void Call(std::string_view AOperation, Write&& AWrite);
};

}  // namespace quarn
