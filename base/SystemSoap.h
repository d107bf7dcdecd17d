// The SOAP envelope, the SOAP client that every outside-service proxy derives from, and the
// one outgoing HTTP POST of the system (SendSoapHTTPRequest).
//
// The POST itself is done by whatever function the hook HttpPostImpl holds. The runtime
// base does not know an HTTP client: the HTTP application server installs its libcurl
// transport into the hook while the library loads (server/SystemInternet.cpp). Until then
// SendSoapHTTPRequest answers -1.
//
// A generated proxy operation:
//
//   BeginInvoke(DefaultURL, "ActivateUser xmlns=\"urn:quarn:services\"",
//               "ActivateUserResponse xmlns=\"urn:quarn:services\"", "ActivateUser", ssRPC);
//   try {
//     RequestBody()->WriteString("UserID", UserID);
//     Invoke();
//     ReplyBody()->ReadString("Result", Result);
//   } catch (...) { EndInvoke(); throw; }
//   EndInvoke();
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Hooks.h"
#include "base/SystemExceptions.h"
#include "base/SystemSerialiser.h"
#include "base/SystemXML.h"

namespace quarn {

// ---------------------------------------------------------------------------------------
// Outgoing HTTP transport: the hook and the call.

enum TSoapSSLVersion : uint8_t { lvSSLv2, lvSSLv23, lvSSLv3, lvTLSv1 };
QUARN_ENUM(TSoapSSLVersion, "lvSSLv2|lvSSLv23|lvSSLv3|lvTLSv1");

// Socket time-out of the transport, in milliseconds (connecting, and the longest time a
// transfer may stall).
constexpr uint32_t cDefaultTimeout = 120000;

// A transport failure (connection refused, name not resolved, TLS refused, time-out, a
// reply over the size limit) or a compressed reply that cannot be inflated.
QUARN_EXCEPTION_CLASS(EHttpTransportError, Exception);

// The HTTP exchange: posts `Request` (bytes as they are) to `URL` with the header
// "SOAPAction" (`SoapAction`, or two double quotes when empty) and returns the status code
// of the answer, with its body (bytes as received) in `Reply`, its status text in `Status`
// and its Content-Encoding value (empty when absent) in `Encoding`. A transport failure
// raises EHttpTransportError with the failure text, `Reply` empty and `Status` holding
// the same text. Every TLS choice of `SSLVersion` means TLS 1.2 or newer, verified.
using THttpPostImpl = int32_t (*)(const std::string& URL, const std::string& SoapAction,
                                  TSoapSSLVersion SSLVersion, const std::string& Request, std::string& Reply,
                                  std::string& Status, std::string& Encoding);

// The transport. Filled by the server library's registration (RegisterServerHandlers:
// InstallCurlHttpPost); empty: HTTPPost answers -1 without posting.
inline constinit THook<int32_t(const std::string& URL, const std::string& SoapAction, TSoapSSLVersion SSLVersion,
                               const std::string& Request, std::string& Reply, std::string& Status,
                               std::string& Encoding)>
    HttpPostImpl;

// Posts `Request` through HttpPostImpl and returns the status code of the answer; -1, with
// `Reply` and `Status` empty, when no transport is installed. A reply whose Content-Encoding
// names gzip or deflate reaches the caller inflated. Exceptions of the transport pass
// through with `Reply` empty; a reply that cannot be inflated, or that would grow past
// HttpReplyLimit(), raises EHttpTransportError.
int32_t SendSoapHTTPRequest(const std::string& URL, const std::string& SoapAction, TSoapSSLVersion SSLVersion,
                            const std::string& Request, std::string& Reply, std::string& Status);

// Ends this thread's outgoing calls early once `*Flag` turns true, for as long as the object
// lives: a worker that is asked to stop sets one up for its whole run, so that a stop does not
// wait for a slow or silent peer. A call cut short this way fails as a transport failure. The
// transport checks the flag while it waits (about once a second). One per thread; the flag
// must outlive the object.
class TOutgoingCallCancel {
 public:
  explicit TOutgoingCallCancel(const std::atomic<bool>* Flag);
  ~TOutgoingCallCancel();
  TOutgoingCallCancel(const TOutgoingCallCancel&) = delete;
  TOutgoingCallCancel& operator=(const TOutgoingCallCancel&) = delete;

 private:
  const std::atomic<bool>* FPrevious;
};

// True when the calling thread's outgoing calls are to end (see TOutgoingCallCancel).
bool OutgoingCallCancelled();

// The largest reply body, in bytes, that an outgoing call accepts, as received and after
// inflating (256 MiB unless set). Process-wide.
constexpr size_t cDefaultHttpReplyLimit = size_t(256) << 20;
void SetHttpReplyLimit(size_t limit);
size_t HttpReplyLimit();

// The CA bundle that outgoing TLS connections trust: a PEM file; empty (the default) for
// the system's bundle. Process-wide; set at start-up (tests set a test CA).
void SetOutgoingCAFile(std::string path);
std::string OutgoingCAFile();

// ---------------------------------------------------------------------------------------
// The SOAP envelope.

enum TSOAPStyle : uint8_t { ssDocument, ssDocumentWrapped, ssRPC };
QUARN_ENUM(TSOAPStyle, "ssDocument|ssDocumentWrapped|ssRPC");

enum TSoapClientSSLMode : uint8_t { smSSLRequired, smSSLDefault, smSSLDisabled };
QUARN_ENUM(TSoapClientSSLMode, "smSSLRequired|smSSLDefault|smSSLDisabled");

extern const char* const cSoapEnvelopeNamespace;  // "http://schemas.xmlsoap.org/soap/envelope/"
// The namespace of the services' messages: the xmlns of a new body, and the namespace
// that the service proxies put into their message element names.
extern const char* const cSoapServiceNamespace;   // "urn:quarn:services"

// A SOAP 1.1 envelope. The header, body, message and fault elements are found (any prefix)
// or created on first request and remembered, so each is created at most once.
class TSoapDocument : public TXMLDocument {
  QUARN_CLASS(TSoapDocument, TXMLDocument)
 public:
  // The root "SOAP-ENV:Envelope" with the attributes xmlns:xsd, xmlns:xsi and
  // xmlns:SOAP-ENV, in that order. `aSoapBodyName` names the message element and may
  // carry attribute text ("GetItem xmlns=\"urn:quarn:services\"").
  explicit TSoapDocument(std::string_view aSoapBodyName = {});

  std::string SoapBodyName;
  TSOAPStyle SoapStyle = ssRPC;

  // Children["Header"], else a new "SOAP-ENV:Header", which is put before the body so that
  // the envelope stays valid whichever of the two is asked for first.
  TXMLElement* SoapHeader();
  // Children["Body"], else a new "SOAP-ENV:Body" with xmlns = cSoapServiceNamespace.
  TXMLElement* SoapBody();
  // ssDocument: the body itself; otherwise the body's child named by the short name of
  // SoapBodyName, else a new body child created with the whole SoapBodyName.
  TXMLElement* SoapMessage();
  void ValidateSoapMessage() { SoapMessage(); }
  // The body's child "Fault", else "fault", else a new "SOAP-ENV:Fault".
  TXMLElement* SoapFault();
  // The fault's child "FaultCode", else "faultcode", else a new "SOAP-ENV:FaultCode"; the
  // same for FaultString and FaultActor. Faultdetail also finds the SOAP 1.1 "detail".
  TXMLElement* FaultCode();
  TXMLElement* FaultString();
  TXMLElement* FaultActor();
  TXMLElement* Faultdetail();

  // The same lookups without creating anything: nullptr when the element is missing.
  TXMLElement* FindSoapBody() const;
  TXMLElement* FindSoapFault() const;
  // `which`: 0 code, 1 string, 2 actor, 3 detail.
  TXMLElement* FindFaultChild(int which) const;

  // Clearing or parsing anew forgets the remembered elements.
  void Clear() override;
  void DeSerialize(TSerializer& serializer) override;

 private:
  void ForgetElements();
  TXMLElement* FaultChild(int which);

  TXMLElement* fSoapHeader = nullptr;
  TXMLElement* fSoapBody = nullptr;
  TXMLElement* fSoapMessage = nullptr;
  TSOAPStyle fSoapMessageStyle = ssRPC;  // the style fSoapMessage was found for
  TXMLElement* fSoapFault = nullptr;
  TXMLElement* fFaultCode = nullptr;
  TXMLElement* fFaultString = nullptr;
  TXMLElement* fFaultActor = nullptr;
  TXMLElement* fFaultDetail = nullptr;
};

// ---------------------------------------------------------------------------------------
// The SOAP client.

// One call in progress: where it goes and its two envelopes. It has no wire form.
class TClientWebMethod : public TSerializable {
  QUARN_CLASS(TClientWebMethod, TSerializable)
 public:
  TClientWebMethod();

  std::string ServiceURL;
  std::string SoapAction;
  std::unique_ptr<TSoapDocument> Request;
  std::unique_ptr<TSoapDocument> Reply;
  TSoapSSLVersion SSLVersion = lvSSLv3;

  TSOAPStyle SOAPStyle() const { return fSOAPStyle; }
  // Also sets SoapStyle of both documents.
  void SetSOAPStyle(TSOAPStyle value);

  void Serialize(TSerializer& serializer) override {}
  void DeSerialize(TSerializer& serializer) override {}

 private:
  TSOAPStyle fSOAPStyle = ssRPC;
};

class TSoapClient : public TObject {
 public:
  TSoapDocument* Request = nullptr;  // not owned
  TSoapDocument* Reply = nullptr;    // not owned
  TSoapSSLVersion SSLVersion = lvSSLv3;
};

// A service that could not be reached, or did not answer in SOAP (no answer, an answer
// other than 2xx, a reply that is no SOAP envelope), raised by Invoke as the framework error
// "SOAP error in <action> : unable to connect to server <URL> with code <code>". That message
// names the service's address and is for the log; the caller is told UserMessage
// (cServiceUnreachableMessage, or the sentence of the service that a client of it raises
// again), which names no address. The caller may try again once the service is back: where
// a route answers a status of its own, it is 503.
class EServiceUnreachable : public EPVXException {
 public:
  EServiceUnreachable(std::string_view Msg, std::string_view AUserMessage, int32_t AErrorCode = 0,
                      TLogLevel ALogLevel = llError)
      : EPVXException(Msg, AUserMessage, AErrorCode, ALogLevel) {}
  const char* ClassName() const noexcept override { return "EServiceUnreachable"; }
};

inline constexpr std::string_view cServiceUnreachableMessage =
    "A service the server depends on could not be reached; try again in a few seconds (the server's log has the "
    "details).";

// E when it is an EServiceUnreachable, or the one a framework error wraps; else null.
const EServiceUnreachable* ServiceUnreachableOf(const std::exception& E);

// A fault answered by the service, raised by Invoke (while RaiseFaults is set) as the
// framework error "Remote error: <fault string> (<service URL>)", code 611, level error.
class ESoapFault : public EPVXException {
 public:
  ESoapFault(std::string_view Msg, int32_t AErrorCode, TLogLevel ALogLevel)
      : EPVXException(Msg, {}, AErrorCode, ALogLevel) {}
  const char* ClassName() const noexcept override { return "ESoapFault"; }

  std::string FaultCode;
  std::string FaultActor;
  std::string FaultString;
  std::string FaultDetail;
  std::string FaultErrorCode;     // the detail's "ErrorCode" text
  std::string FaultErrorMessage;  // the detail's "ErrorMessage" text
};

// The base of every SOAP service proxy. One call at a time; not shared between threads.
class TSoapHttpClient : public TSoapClient {
 public:
  TSoapHttpClient();
  ~TSoapHttpClient() override;
  TSoapHttpClient(const TSoapHttpClient&) = delete;
  TSoapHttpClient& operator=(const TSoapHttpClient&) = delete;

  // Opens a call: the URL (URL() when set, else aServiceURL) with its scheme adjusted by
  // SSLMode, and new request and reply envelopes named by the two message names.
  void BeginInvoke(const std::string& aServiceURL, std::string_view aRequestMessageName,
                   std::string_view aReplyMessageName, const std::string& ASoapAction, TSOAPStyle ASOAPStyle);
  // Sends the call and reads the fault texts of the reply.
  //  - A call that gets no answer, an answer other than 2xx (a 500 carrying a fault
  //    excepted), or a reply that is not a SOAP envelope: ReportSoapError(code), then the
  //    framework error "SOAP error in <action> : unable to connect to server <URL> with
  //    code <code>" (0 when the transport failed, -1 without a transport), as
  //    EServiceUnreachable.
  //  - A reply that starts like XML but does not parse: the XML parse error.
  //  - A reply carrying a fault: the six fault texts are set; while RaiseFaults is set,
  //    ESoapFault is raised ("Remote error: %s (%s)").
  void Invoke();
  // Destroys the call and both envelopes.
  void EndInvoke();

  // The request's message and header elements, the reply's message element (nullptr
  // outside a call).
  TXMLElement* RequestBody();
  TXMLElement* RequestHeader();
  TXMLElement* ReplyBody();

  // Objects registered with the client are destroyed with it, unless they are destroyed
  // first (which unregisters them).
  void RegisterObject(TSerializable* AObject);
  void UnRegisterObject(TSerializable* AObject);
  void ObjectDesroyed(TSerializable* Sender) { UnRegisterObject(Sender); }
  const std::vector<TSerializable*>& GarbageCollector() const { return FGarbageCollector; }

  const std::string& URL() const { return FUrl; }
  void SetURL(std::string value) { FUrl = std::move(value); }
  const std::string& FaultCode() const { return FFaultCode; }
  const std::string& FaultActor() const { return FFaultActor; }
  const std::string& FaultString() const { return FFaultString; }
  const std::string& FaultDetail() const { return FFaultDetail; }
  const std::string& ErrorCode() const { return FErrorCode; }
  const std::string& ErrorMessage() const { return FErrorMessage; }

  TClientWebMethod* Method() const { return FMethod.get(); }

  TSoapClientSSLMode SSLMode = smSSLDefault;
  // Clear (the default): a fault in the reply is left in the fault texts, which the caller
  // reads after Invoke (Assert_SOAP raises it as "Remote error: %s (%s)"); the service
  // proxies turn particular fault codes into their own answers that way. Set: Invoke
  // raises ESoapFault itself.
  bool RaiseFaults = false;

  // Called with the status code before a failed call raises. Nothing here.
  virtual void ReportSoapError(int32_t ReplyCode) {}

 protected:
  // Posts the request of the call and parses the reply; true when the call was answered.
  bool Execute(const std::string& ServiceURL, const std::string& SoapAction, int32_t& ReplyCode);

 private:
  void ClearFaults();

  std::vector<TSerializable*> FGarbageCollector;
  std::unique_ptr<TClientWebMethod> FMethod;
  std::string FUrl;
  std::string FFaultCode;
  std::string FFaultActor;
  std::string FFaultString;
  std::string FFaultDetail;
  std::string FErrorCode;
  std::string FErrorMessage;
};

// Debug switches of the client: progress lines to the debug output (on), and whole
// envelopes to the debug output (off).
constexpr bool soap_debug = true;
constexpr bool soap_debug_xml = false;

// Whether the client hands each request and reply to the SOAP monitor (AddToDebug_XML):
// true while the application runs in the debug mode with its SOAP monitor on. Filled by
// the server library's registration (RegisterServerHandlers); empty: false, nothing goes to
// the monitor.
inline constinit THook<bool()> SoapMonitorHook;

}  // namespace quarn
