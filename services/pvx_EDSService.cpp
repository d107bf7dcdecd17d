/*
 * Turns each public proxy method into one SOAP request to the event-dispatch service. A method
 * gives the private Call an operation name and a lambda that writes the arguments; Call refuses to
 * go on without a URL, adds the session ID as the header and leaves the exchange to
 * InvokeSoapOperation. ReadEvents alone passes a reader for the reply; the others take the
 * overload that ignores it. The URL must be set before the first call, and SessionID is sent as it
 * stands at that moment.
 */
#include "services/pvx_EDSService.h"

#include <utility>

#include "base/SystemExceptions.h"
#include "base/SystemXML.h"
#include "services/SoapServiceProxy.h"

namespace quarn {

const char* const cEDSServiceNamespace = "urn:quarn:eds";
const char* const cEDSServiceURLNotSet = "The event-dispatch service URL is not set.";

// A field added to the class has to be listed here too. SentTime carries an explicit date-time
// kind, while the other members need no tag.
QUARN_DEFINE_CLASS(TTQueueMessage, TSerializable,
                   QMember(TTQueueMessage, ID),
                   QMember(TTQueueMessage, QueueID),
                   QMember(TTQueueMessage, Channel),
                   QMember(TTQueueMessage, ChannelID),
                   QMember(TTQueueMessage, Content),
                   QMember(TTQueueMessage, SentTime).As(TMemberKind::mkDateTime),
                   QMember(TTQueueMessage, DelayTime))

template <class Write, class Read>
void TEDSServiceSoapIntf::Call(std::string_view AOperation, Write&& AWrite, Read&& ARead) {
  // Without a URL the call would go to a made-up endpoint with the session ID in it.
  if (URL().empty()) RaiseError(cEDSServiceURLNotSet, 0, llError);
  // Built on the first call and reused after that; C++ makes the initialisation of a local static
  // thread-safe. The text is appended to an element name, so "SessionID" + xmlns gives the name
  // and its namespace in one string.
  static const std::string xmlns = XmlnsAttribute(cEDSServiceNamespace);
  InvokeSoapOperation(
      *this, URL(), AOperation, xmlns, [&](TXMLElement& header) { header.WriteString("SessionID" + xmlns, SessionID); },
      std::forward<Write>(AWrite), std::forward<Read>(ARead));
}

template <class Write>
void TEDSServiceSoapIntf::Call(std::string_view AOperation, Write&& AWrite) {
  // The empty reader serves operations whose reply holds nothing for the caller.
  Call(AOperation, std::forward<Write>(AWrite), [](TXMLElement&) {});
}

void TEDSServiceSoapIntf::DelayEvent(const std::string& MessageId, int32_t DelayTime) {
  Call("DelayEvent", [&](TXMLElement& request) {
    request.WriteString("MessageId", MessageId);
    request.WriteInteger("DelayTime", DelayTime);
  });
}

void TEDSServiceSoapIntf::PostEvents(const std::string& ChannelName, const StringList& Events, int32_t DelayTime) {
  Call("PostEvents", [&](TXMLElement& request) {
    request.WriteString("ChannelName", ChannelName);
    request.WriteEncodedArray("Events", Written(Events));
    request.WriteInteger("DelayTime", DelayTime);
  });
}

void TEDSServiceSoapIntf::ProcessEvents(const StringList& MessageIds) {
  Call("ProcessEvents", [&](TXMLElement& request) { request.WriteEncodedArray("MessageIds", Written(MessageIds)); });
}

TTQueueMessageList* TEDSServiceSoapIntf::ReadEvents(int32_t MessageCount, const std::string& ListenerName,
                                                    const std::string& XAppId, const std::string& XAppName,
                                                    const std::string& ComputerName) {
  // Stays nullptr unless the reply reader below assigns it, so a caller has to allow for a null
  // list as well as check the fault properties.
  TTQueueMessageList* result = nullptr;
  Call(
      "ReadEvents",
      [&](TXMLElement& request) {
        request.WriteInteger("MessageCount", MessageCount);
        request.WriteString("ListenerName", ListenerName);
        request.WriteString("XAppId", XAppId);
        request.WriteString("XAppName", XAppName);
        request.WriteString("ComputerName", ComputerName);
      },
      [&](TXMLElement& reply) { result = ReadRegisteredReply<TTQueueMessageList>(*this, reply, "Messages"); });
  return result;
}

void TEDSServiceSoapIntf::RegisterEventChannel(const std::string& ChannelName) {
  Call("RegisterEventChannel", [&](TXMLElement& request) { request.WriteString("ChannelName", ChannelName); });
}

namespace {

// The arguments of the two listener operations.
auto ListenerArguments(const std::string& ListenerName, const StringList& ChannelNames) {
  // The lambda captures by reference and is valid only while the caller's name and list exist.
  // Both callers pass it straight into Call as a temporary; one kept for later would dangle.
  return [&](TXMLElement& request) {
    request.WriteString("ListenerName", ListenerName);
    request.WriteEncodedArray("ChannelNames", Written(ChannelNames));
  };
}

}  // namespace

void TEDSServiceSoapIntf::RegisterEventListener(const std::string& ListenerName, const StringList& ChannelNames) {
  Call("RegisterEventListener", ListenerArguments(ListenerName, ChannelNames));
}

void TEDSServiceSoapIntf::UnRegisterEventListener(const std::string& ListenerName, const StringList& ChannelNames) {
  Call("UnRegisterEventListener", ListenerArguments(ListenerName, ChannelNames));
}

}  // namespace quarn
