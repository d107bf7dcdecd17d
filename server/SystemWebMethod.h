// SOAP web methods: the registry of unit stubs, the SOAP server that answers the request
// kind "soap", and the SOAP proxy of the request kind "spxy".
//
// Every unit of web methods registers, at the product's start, one unit stub: an object
// named after the unit whose class publishes one web method per operation. C++ has no
// published methods, so a stub publishes its operations explicitly in its constructor,
// base class first, so that a subclass that publishes a name again replaces the entry of
// its base:
//
//   class API_WebMethodsStub : public TUnitStub {
//    public:
//     API_WebMethodsStub() : TUnitStub("_API_WebMethods") {
//       PublishMethod<&API_WebMethodsStub::GetZEN_Items_>("GetZEN_Items_");
//     }
//     void GetZEN_Items_(TSoapServer& Server);
//   };
//
//   // in the unit's registration function (RegisterAPIWebMethods), which its library's one
//   // registration function calls (RegisterWebMethods, never a static initialiser): stub
//   // first, then the JSON functions of the same operations (server/SystemServerJSON.h):
//   void RegisterAPIWebMethods() {
//     StubManager().RegisterUnitStub(std::make_unique<API_WebMethodsStub>());
//     JSONMethods().RegisterJSONWebMethod("GetZEN_Items", &GetZEN_Items_JSON);
//   }
//
// The registry is written only at the product's start and read without locks afterwards;
// a registration after the first lookup is refused.
//
// A web method reads its input through Server.RequestSerializer() (the operation's element
// of the request body) and Server.RequestHeaderSerializer() (the SOAP header), writes its
// output through Server.ResponseSerializer() (the element named after the operation and
// "Response") and Server.ResponseHeaderSerializer(), and reports a failure by raising; the
// server answers every failure with a SOAP fault.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/Hooks.h"
#include "base/ParseBudget.h"
#include "base/SystemSerialiser.h"
#include "base/SystemSoap.h"
#include "server/SystemServer.h"

namespace quarn {

class TSoapServer;
class TUnitStub;

// ---------------------------------------------------------------------------------------
// Stubs and their registry.

// A web method of a stub: called with the stub that publishes it and the running server.
using TStubMethodProc = void (*)(TUnitStub& AStub, TSoapServer& AServer);

// A found web method: its code and the stub it belongs to.
struct TStubMethod {
  TStubMethodProc Code = nullptr;
  TUnitStub* Data = nullptr;

  explicit operator bool() const { return Code != nullptr && Data != nullptr; }
  void operator()(TSoapServer& AServer) const { Code(*Data, AServer); }
};

// The longest operation name that lookups compare; longer names are cut to it.
constexpr size_t cMaxStubMethodNameLength = 255;

class TUnitStub : public TObject {
 public:
  // A stub named after the unit that registers it (for example "_API_WebMethods").
  explicit TUnitStub(std::string_view aName);
  ~TUnitStub() override = default;
  TUnitStub(const TUnitStub&) = delete;
  TUnitStub& operator=(const TUnitStub&) = delete;

  const std::string& Name() const { return FName; }
  // Stores the name unchanged (a unit name need not be an identifier).
  virtual void SetName(std::string_view AName) { FName = AName; }
  // The provider class of the stub's unit: none here.
  virtual TSerializableClass ProviderClass() const { return nullptr; }

  // The published method of that name (ASCII case ignored, the name cut to
  // cMaxStubMethodNameLength), or nullptr. `ALowerName` must be in ASCII lower case.
  TStubMethodProc FindPublishedMethod(std::string_view ALowerName) const;
  // The published names as they were published, in publishing order.
  const std::vector<std::string>& PublishedNames() const { return FNames; }

 protected:
  // Publishes a web method under `AName`. A name published before (in any case) is
  // replaced: a subclass that publishes a name of its base overrides it.
  void PublishMethod(std::string_view AName, TStubMethodProc ACode);
  // Publishes a member function `void S::M(TSoapServer&)` of this stub's class S.
  template <auto AMethod>
  void PublishMethod(std::string_view AName) {
    PublishMethod(AName, &MemberThunk<AMethod>);
  }

 private:
  friend class TUnitStubManager;

  template <class T>
  struct MemberClass;
  template <class S>
  struct MemberClass<void (S::*)(TSoapServer&)> {
    using Type = S;
  };
  template <auto AMethod>
  static void MemberThunk(TUnitStub& AStub, TSoapServer& AServer) {
    using S = typename MemberClass<decltype(AMethod)>::Type;
    (static_cast<S&>(AStub).*AMethod)(AServer);
  }

  std::string FName;
  std::vector<std::string> FNames;
  std::unordered_map<std::string, TStubMethodProc> FMethods;  // lower-case name -> code
};

// A registration after the registry was first read.
QUARN_EXCEPTION_CLASS(ELateRegistration, Exception);

class TUnitStubManager : public TObject {
 public:
  // Appends the stub; the manager owns it from now on. There is no check for duplicates: a
  // second stub of a name is appended too, and since lookups ask the stubs in registration
  // order, the first stub that publishes a method still answers its name. Raises
  // ELateRegistration once a lookup has been made (the registry is read without locks by
  // then); nullptr is ignored.
  void RegisterUnitStub(std::unique_ptr<TUnitStub> UnitStub);
  // The web method named `S`: the name is made an identifier (ConvertToPolvexIdentifier),
  // then each stub in registration order is asked; the first that publishes the name
  // wins. False when none does.
  bool GetStubMethodByName(std::string_view S, TStubMethod& M) const;

  int Count() const { return static_cast<int>(UnitStubs.size()); }
  TUnitStub* UnitStub(int AIndex) const { return UnitStubs.at(static_cast<size_t>(AIndex)).get(); }

 private:
  std::vector<std::unique_ptr<TUnitStub>> UnitStubs;
  mutable std::atomic<bool> FSealed{false};
};

// The process's stub registry, made on first use.
TUnitStubManager& StubManager();

// ---------------------------------------------------------------------------------------
// Who may call a web method (see also GetRequestRefusal in server/SystemServer.h).

// The HTTP status with which a web-method request is refused before anything of it is read
// or run, or 0 when it may go on: 405 for a method other than POST, 403 for a request that
// GetRequestRefusal refuses (another origin, a cross-site fetch, a Host that is not served).
// A request without an Origin header comes from no page (a program calls) and may go on.
int32_t WebMethodRefusal(const THttpRequest& ARequest);

// Raises the refusal of WebMethodRefusal, if there is one, as an EPVXClientException with
// the status as its error code, after giving `AResponse` that status (and "Allow: POST"
// with 405). The text is "Web methods are called with POST only." for 405,
// cForeignHostMessage for a Host that is not served, and "Web methods are not called from
// pages of another origin." for the others.
void CheckWebMethodRequest(const THttpRequest& ARequest, THttpResponse& AResponse);

// What parsing a web method's body may cost. The session is inside the body, so the body
// is parsed before its sender is known: a body is parsed within cAnonymousParseBytes,
// unless the session found in it first (cheaply, without a tree) passes the check that
// BodySessionCheckHook passes (it also passes a caller who needs none); then within
// TParseBudget::LimitForText of its size. A body small enough that its limit is below
// cAnonymousParseBytes anyway is not looked into. All of them draw on the process-wide pool.
//
// The check is filled by the layer that knows sessions (the domain library's registration,
// RegisterDomainHandlers: InstallBodySessionCheck); while it is empty every body gets the
// limit of its size.
// A session that passes names its caller in ACaller (whom what its bodies hold counts under,
// server/RequestBody.h; left empty: the sender's address).
inline constinit THook<bool(THttpRequest& ARequest, const std::string& ASession, std::string& ACaller)>
    BodySessionCheckHook;
// Whether ASession passes the check for the request; false without a check and when the
// check raises. ACaller, when given, receives the caller a session that passes names.
bool BodySessionCheckPasses(THttpRequest& ARequest, const std::string& ASession, std::string* ACaller = nullptr);
// Before the body is read: a body that grows past what a small one holds asks whether its
// first bytes name a session (found by AFindSession) that passes the registered check; if
// one does, its sender is known and what the body holds counts under its caller, not against
// the bounds of senders not known yet (server/RequestBody.h). A body that names none is held
// as before.
void CheckSessionInBodyHead(THttpRequest& ARequest, std::string (*AFindSession)(std::string_view));
// The parse limit of the body (see above); AFindSession finds the session in its text.
uint64_t BodyParseLimit(THttpRequest& ARequest, std::string_view ABody,
                        std::string (*AFindSession)(std::string_view));
// The text of the first element named "SessionHandle" or "SessionID" (any prefix) in XML
// text, found by a walk of its tags without a tree (TXMLElementScan: what sits in comments,
// CDATA sections or attribute values is no element); empty when there is none before the
// walk ends, it holds more than text, or its text is longer than cMaxBodySessionBytes.
std::string SessionInXMLBody(std::string_view AText);
// The body as the request holds it (GetAsText without its copy); valid while the request is.
std::string_view RequestBodyText(THttpRequest& ARequest);
// The longest session handle looked at in a body.
inline constexpr size_t cMaxBodySessionBytes = 4096;

// ---------------------------------------------------------------------------------------
// The SOAP handlers.

enum TSoapFaultCode : uint8_t { sfcVesionMismatch, sfcMustUnderstand, sfcClient, sfcServer };

// The handler base of SOAP requests: the two envelopes, the SOAP fault answer and the
// serializers over the envelopes.
class TAbstractSoapServer : public TCustomObjectServer {
 public:
  TAbstractSoapServer(THttpRequest& aRequest, THttpResponse& aResponse,
                      std::string_view AClassName = "TAbstractSoapServer");
  ~TAbstractSoapServer() override;

  // The UTF-8 form of a body that came in UTF-16 (ReadXMLFromHTTPRequest): the request
  // envelope may read from it, so it goes after the envelope.
  std::string Utf8Body;
  // What the request envelope's tree costs (see BodyParseLimit): it lives as long as the
  // envelope, and goes after it.
  TParseBudget ParseBudget{0};
  std::unique_ptr<TSoapDocument> XMLSoapRequest;   // the request envelope
  std::unique_ptr<TSoapDocument> XMLSoapResponse;  // the response envelope being built

  // Answers the failure with a SOAP fault (status unchanged, but 413 for a body refused for
  // its size: a client error of code 413): fault code "soap:Server",
  // the fault string (the client text, cut to 255 characters), an empty actor, and a detail
  // holding "ErrorCode" and "ErrorMessage" for a framework exception, or the client text
  // (cut to cMaxEchoedTextBytes, see EchoedText). The empty response element of the
  // operation is there when the operation's name is not longer than
  // cMaxStubMethodNameLength.
  void HandleException(const std::exception& E) override;
  // Refuses what CheckWebMethodRequest refuses.
  bool ValidateRequest() override;

  // The request's message element and SOAP header; the response's message element and
  // SOAP header (each made on first use).
  TSerializer* GetRequestSerializer() override;
  TSerializer* GetResponseSerializer() override;
  TSerializer* GetRequestHeaderSerializer() override;
  TSerializer* GetResponseHeaderSerializer() override;

  // "soap:VersionMismatch", "soap:MustUnderstand", "soap:Client", "soap:Server"; "" else.
  static std::string FaultCode(TSoapFaultCode Code);
  // Sends the exchange to the development host's SOAP monitor.
  void AddtoDebug(const std::string& ReplyXML);
  // Parses the request body into XMLSoapRequest, within ParseBudget (BodyParseLimit); a parse
  // error raises, and so does a spent budget (EParseBudgetExceeded). A body in UTF-16 (a byte
  // order mark, or "<?" in two bytes each: Utf16FormOfXML) is read as its UTF-8 form; one that
  // is no well-formed UTF-16 (a lone surrogate, a byte left over) raises, naming the byte.
  void ReadXMLFromHTTPRequest();
  // Appends `ReplyXML` and one carriage return to the body and sets the content type
  // ("text/xml" for text that starts with an XML declaration, "text/plain" otherwise);
  // never raises.
  void WriteXMLToHTTPResponse(const std::string& ReplyXML);
};

// The handler of the request kind "soap": finds the operation among the published methods
// of the registered stubs and runs it.
class TSoapServer : public TAbstractSoapServer {
 public:
  // Reads the request envelope (a body that is not XML raises here) and takes the
  // operation name from the first element of the SOAP body; a request that
  // WebMethodRefusal refuses is left unread. A body past the POST limit of "soap"
  // (CheckAllowPost), or whose tree would cost more than its parse may
  // (EParseBudgetExceeded), is answered as a SOAP fault (HandleException).
  TSoapServer(THttpRequest& aRequest, THttpResponse& aResponse);

  TXMLElement* TopXMLElement = nullptr;  // the first child of the request's SOAP body
  TSOAPStyle SoapStyle = ssRPC;
  std::string SoapAction;
  std::string WebMethodName = "Unknown";
  bool IsEncoded = false;
  std::string MethodNameSpaceURI;
  std::string TargetNameSpaceURI;
  std::string EncodingStyleURI;
  std::string ContextID;

  // Finds the operation (its name, else its name and "_"), runs it and writes the
  // response envelope; an unknown name raises "Unknown operation "<name>"!" (the name as
  // EchoedText repeats it).
  void Execute() override;
  void FormatErrorText(const std::exception& E, std::string& AText) override;
  // "TSoapServer." + the operation name.
  std::string GetContextDescription() override;

 private:
  std::exception_ptr FReadFailure;  // the envelope's parse ran out of its budget
};

// The handler of the request kind "spxy": passes the SOAP request to the server that the
// URL parameter "ServiceURL" names (only to a target the configuration allows, see
// SetProxyAllowedTargets) and copies its answer back.
class TSoapProxyServer : public TAbstractSoapServer {
 public:
  TSoapProxyServer(THttpRequest& aRequest, THttpResponse& aResponse);

  std::string ServiceURL;
  std::string SoapAction;
  TSoapSSLVersion SSLVersion = lvSSLv3;

  void Execute() override;
  void FormatErrorText(const std::exception& E, std::string& AText) override;
};

// The TLS choice named by a URL parameter "SSLVersion" (any case); lvSSLv3 for anything
// else, also for an empty text.
TSoapSSLVersion SSLVersionFromText(std::string_view AText);

// The raised text of a forwarding target outside the allowed ones: the answer a refusing
// server would give, without any connection made ("<kind>: Error (403 Forbidden)."), and
// which list decides (cProxyTargetsList).
std::string ProxyTargetRefusedMessage(std::string_view AKind);

// ---------------------------------------------------------------------------------------
// The unit "_SystemWebMethod": the framework's own web method "DummyWebMethod".

class SystemWebMethodStub : public TUnitStub {
 public:
  SystemWebMethodStub();
  // Reads "DBObject" from the request element and runs a DummyWebMethod (which does
  // nothing); the answer is the empty element "DummyWebMethodResponse".
  void DummyWebMethod_(TSoapServer& Server);
};

}  // namespace quarn
