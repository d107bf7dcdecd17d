#include "server/SystemWebMethod.h"

#include <utility>

#include "base/SystemDebug.h"
#include "base/SystemExceptions.h"
#include "base/SystemExt.h"
#include "base/SystemXML.h"
#include "base/TextForms.h"
#include "base/XMLElementScan.h"
#include "base/Winux.h"
#include "server/ClientErrorStatus.h"
#include "server/SystemInternet.h"
#include "server/SystemServerJSON.h"
#include "server/SystemXApp.h"

namespace quarn {

namespace {

// ASCII letters to lower case, in place.
void LowerAscii(std::string& s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

// The lookup key of an operation name: cut to the longest name compared, lower case.
std::string MethodKey(std::string_view AName) {
  std::string key(AName.substr(0, cMaxStubMethodNameLength));
  LowerAscii(key);
  return key;
}

// The envelope as the reply text: its XML text without the line end after the root
// element (the body's own line end follows it).
std::string EnvelopeText(TSoapDocument& AEnvelope) {
  std::string text = AEnvelope.Value();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

bool StartsWithXMLDeclaration(std::string_view s) { return StartsText(s, "<?xml"); }

// The SOAP monitor of the development host is on.
bool SoapMonitorOn() {
  // The switch first: it is one load, the run mode may take more.
  return XAppExists() && XApp().SOAPMonitorEnabled.load() && HttpServerHost().GetServerMode() == rmDebug;
}

}  // namespace

void RegisterSoapHandlers() {
  RegisterHttpServerClass(rkSoap, &CreateHttpServer<TSoapServer>);
  RegisterHttpServerClass(rkSoapProxy, &CreateHttpServer<TSoapProxyServer>);
}

// ---------------------------------------------------------------------------------------
// TUnitStub.

TUnitStub::TUnitStub(std::string_view aName) : FName(aName) {}

void TUnitStub::PublishMethod(std::string_view AName, TStubMethodProc ACode) {
  if (!ACode) return;
  auto [it, added] = FMethods.insert_or_assign(MethodKey(AName), ACode);
  if (added) {
    FNames.emplace_back(AName);
  } else {
    // The subclass's spelling replaces its base's.
    for (std::string& name : FNames)
      if (SameText(name, AName)) name = AName;
  }
}

TStubMethodProc TUnitStub::FindPublishedMethod(std::string_view ALowerName) const {
  auto it = FMethods.find(std::string(ALowerName.substr(0, cMaxStubMethodNameLength)));
  return it == FMethods.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------------------
// TUnitStubManager.

void TUnitStubManager::RegisterUnitStub(std::unique_ptr<TUnitStub> UnitStub) {
  if (!UnitStub) return;
  if (FSealed.load(std::memory_order_acquire))
    throw ELateRegistration("The unit stub \"" + UnitStub->Name() +
                            "\" is registered after start-up; web methods register at the product's start.");
  UnitStubs.push_back(std::move(UnitStub));
}

bool TUnitStubManager::GetStubMethodByName(std::string_view S, TStubMethod& M) const {
  if (!FSealed.load(std::memory_order_relaxed)) FSealed.store(true, std::memory_order_release);
  const std::string key = MethodKey(ConvertToPolvexIdentifier(S));
  for (const std::unique_ptr<TUnitStub>& stub : UnitStubs) {
    auto it = stub->FMethods.find(key);
    if (it != stub->FMethods.end()) {
      M.Code = it->second;
      M.Data = stub.get();
      return true;
    }
  }
  M = TStubMethod{};
  return false;
}

TUnitStubManager& StubManager() {
  static TUnitStubManager manager;
  return manager;
}

// ---------------------------------------------------------------------------------------
// Who may call a web method.

int32_t WebMethodRefusal(const THttpRequest& ARequest) {
  if (!IsPostRequestMethod(ARequest.RequestMethod())) return 405;
  return GetRequestRefusal(ARequest) == rqAccepted ? 0 : 403;
}

void CheckWebMethodRequest(const THttpRequest& ARequest, THttpResponse& AResponse) {
  const int32_t status = WebMethodRefusal(ARequest);
  if (status == 0) return;
  AResponse.SetStatusCode(status);
  if (status == 405) {
    AResponse.Allow = "POST";
    RaiseClientError("Web methods are called with POST only.", status, llWarn);
  }
  if (GetRequestRefusal(ARequest) == rqForeignHost) RaiseClientError(cForeignHostMessage, status, llWarn);
  RaiseClientError("Web methods are not called from pages of another origin.", status, llWarn);
}

// ---------------------------------------------------------------------------------------
// What parsing a body may cost.

bool BodySessionCheckPasses(THttpRequest& ARequest, const std::string& ASession, std::string* ACaller) {
  const auto check = BodySessionCheckHook;
  if (!check) return false;
  try {
    std::string caller;
    if (!check(ARequest, ASession, caller)) return false;
    if (ACaller) *ACaller = std::move(caller);
    return true;
  } catch (const std::exception&) {
    return false;  // a check that fails says nothing about the sender
  }
}

void CheckSessionInBodyHead(THttpRequest& ARequest, std::string (*AFindSession)(std::string_view)) {
  // The hold lives with the request, and asks only while the body is read.
  THttpRequest* request = &ARequest;
  ARequest.BodyHold()->SetSenderCheck([request, AFindSession](std::string_view AHead, std::string& ACaller) {
    try {
      const std::string session = AFindSession(AHead);
      return !session.empty() && BodySessionCheckPasses(*request, session, &ACaller);
    } catch (const std::exception&) {
      return false;
    }
  });
}

std::string_view RequestBodyText(THttpRequest& ARequest) {
  const char* data = ARequest.Buffer();
  const int64_t size = ARequest.BufferSize();
  if (!data || size <= 0) return {};
  std::string_view text(data, static_cast<size_t>(size));
  if (text.back() == '\0') text.remove_suffix(1);
  return text;
}

uint64_t BodyParseLimit(THttpRequest& ARequest, std::string_view ABody,
                        std::string (*AFindSession)(std::string_view)) {
  const uint64_t own = TParseBudget::LimitForText(ABody.size());
  if (own <= cAnonymousParseBytes) return own;
  const auto check = BodySessionCheckHook;
  if (!check) return own;
  // A session that passed while the body came (in its first bytes) is not asked again.
  if (ARequest.BodyHold()->IsSenderKnown()) return own;
  try {
    std::string caller;
    if (check(ARequest, AFindSession(ABody), caller)) return own;
  } catch (const std::exception&) {
    // A check that fails says nothing about the sender.
  }
  return cAnonymousParseBytes;
}

std::string SessionInXMLBody(std::string_view AText) {
  // The first element of either name decides; the walk stops there.
  TXMLElementScan scan(AText);
  std::string session;
  if (!scan.NextStartTag({"SessionHandle", "SessionID"}) || scan.IsEmpty() ||
      !scan.ReadText(cMaxBodySessionBytes, session))
    return {};
  return session;
}

// ---------------------------------------------------------------------------------------
// TAbstractSoapServer.

TAbstractSoapServer::TAbstractSoapServer(THttpRequest& aRequest, THttpResponse& aResponse,
                                         std::string_view AClassName)
    : TCustomObjectServer(aRequest, aResponse, AClassName),
      XMLSoapRequest(std::make_unique<TSoapDocument>()),
      XMLSoapResponse(std::make_unique<TSoapDocument>()) {}

TAbstractSoapServer::~TAbstractSoapServer() = default;

std::string TAbstractSoapServer::FaultCode(TSoapFaultCode Code) {
  switch (Code) {
    case sfcVesionMismatch: return "soap:VersionMismatch";
    case sfcMustUnderstand: return "soap:MustUnderstand";
    case sfcClient: return "soap:Client";
    case sfcServer: return "soap:Server";
  }
  return {};
}

void TAbstractSoapServer::HandleException(const std::exception& E) {
  // A body refused for its size (past the POST limit of its kind, announced or counted as it
  // came, or past what its parse may take) is a refused request: its fault goes with status
  // 413, as a refusal of who may call (ValidateRequest) goes with 403 or 405; so does a body in
  // transfer codings the server does not decode, with 501. Every other fault keeps the status
  // it has.
  if (const int32_t status = ClientErrorStatus(E); status == 413 || status == 501) Response->SetStatusCode(status);
  std::string errorText;
  FormatErrorTextForClient(E, errorText);
  // The text may quote the request.
  errorText = EchoedText(errorText, cMaxEchoedTextBytes);
  // A fault is the body's only child: whatever the method wrote before it failed (its
  // response element, a header) is not answered.
  XMLSoapResponse = std::make_unique<TSoapDocument>();
  TSoapDocument& reply = *XMLSoapResponse;
  // Element data is escaped when the envelope is written: the message cannot break it.
  reply.FaultCode()->ElementData = FaultCode(sfcServer);
  reply.FaultString()->ElementData = CutUtf8Text(errorText, 255);
  reply.FaultActor()->ElementData.clear();
  if (const auto* pvx = dynamic_cast<const EPVXException*>(&E)) {
    TXMLElement* detail = reply.Faultdetail();
    detail->AddChild("ErrorCode", IntToStr(pvx->ErrorCode));
    detail->AddChild("ErrorMessage", errorText);
  } else {
    reply.Faultdetail()->ElementData = errorText;
  }
  WriteXMLToHTTPResponse(EnvelopeText(reply));
}

bool TAbstractSoapServer::ValidateRequest() {
  CheckWebMethodRequest(*Request, *Response);
  return true;
}

TSerializer* TAbstractSoapServer::GetRequestSerializer() { return XMLSoapRequest->SoapMessage(); }
TSerializer* TAbstractSoapServer::GetResponseSerializer() { return XMLSoapResponse->SoapMessage(); }
TSerializer* TAbstractSoapServer::GetRequestHeaderSerializer() { return XMLSoapRequest->SoapHeader(); }
TSerializer* TAbstractSoapServer::GetResponseHeaderSerializer() { return XMLSoapResponse->SoapHeader(); }

void TAbstractSoapServer::AddtoDebug(const std::string& ReplyXML) {
  const std::string request = Request->GetAsText();
  if (StartsWithXMLDeclaration(ReplyXML)) {
    AddToDebug_XML(std::string_view(request), std::string_view(ReplyXML));
    return;
  }
  DebugOutExt("<Soap Request>");
  DebugOutExt(request);
  DebugOutExt("");
  DebugOutExt("<Soap Response>");
  DebugOutExt(ReplyXML);
}

void TAbstractSoapServer::ReadXMLFromHTTPRequest() {
  // The body as the request holds it: no copy of it is made, unless it comes in UTF-16 (as an
  // XML reader takes it), which is read as its UTF-8 form.
  CheckSessionInBodyHead(*Request, &SessionInXMLBody);
  std::string_view text = RequestBodyText(*Request);
  if (const TUtf16Form form = Utf16FormOfXML(text); form != TUtf16Form::None) {
    // A byte order mark says the form and is no part of the text. The last byte of a
    // little-endian text is a zero of its own (RequestBodyText takes it for an end-of-text
    // zero); a zero after an even number of bytes is the end-of-text one.
    std::string_view raw(Request->Buffer(), static_cast<size_t>(Request->BufferSize()));
    if (raw.size() % 2 == 1 && raw.back() == '\0') raw.remove_suffix(1);
    const size_t mark = raw.starts_with("\xFF\xFE") || raw.starts_with("\xFE\xFF") ? 2 : 0;
    size_t faultAt = 0;
    if (!Utf16ToUtf8(raw.substr(mark), form, Utf8Body, faultAt))
      throw Exception("The request body is no well-formed UTF-16 (byte " + std::to_string(mark + faultAt) +
                      "): send it in UTF-8, or in UTF-16 whole.");
    text = Utf8Body;
  }
  ParseBudget.SetLimit(BodyParseLimit(*Request, text, &SessionInXMLBody), text.size());
  TParseBudgetScope scope(ParseBudget);
  XMLSoapRequest->SetValue(text);
}

void TAbstractSoapServer::WriteXMLToHTTPResponse(const std::string& ReplyXML) {
  try {
    Response->WritelnString(ReplyXML);
    Response->ContentType = StartsWithXMLDeclaration(ReplyXML) ? "text/xml" : "text/plain";
    if (SoapMonitorOn()) AddtoDebug(ReplyXML);
  } catch (...) {
    // The answer is as complete as it can be; nothing is left to report it to.
  }
}

// ---------------------------------------------------------------------------------------
// TSoapServer.

TSoapServer::TSoapServer(THttpRequest& aRequest, THttpResponse& aResponse)
    : TAbstractSoapServer(aRequest, aResponse, "TSoapServer") {
  // A refused request is answered (ValidateRequest) without its body being read.
  if (WebMethodRefusal(*Request) != 0) return;
  // The body is read here, before the handler's filters run: the POST size limit of the
  // request kind applies to it first.
  try {
    CheckAllowPost(*this, nullptr);
    ReadXMLFromHTTPRequest();
  } catch (const std::exception&) {
    // A body past the limit (announced or counted as it came), over the parse budget, one the
    // spool refused, or one that is no SOAP envelope (cut short, or no XML at all), fails the
    // call when it runs: the caller gets a SOAP fault naming the reason, as for every other
    // failure of a web method (HandleException: with status 413 for a body refused for its
    // size).
    FReadFailure = std::current_exception();
    return;
  }
  TXMLElement* body = XMLSoapRequest->FindSoapBody();
  if (!body || SoapStyle != ssRPC) return;
  for (const auto& node : body->Nodes()) {
    if (node->NodeKind() != TXMLNodeKind::nkElement) continue;
    TopXMLElement = node.get();
    std::string_view name = TopXMLElement->ElementName;
    name = name.substr(0, name.find(' '));
    if (size_t colon = name.find(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
    WebMethodName = name;
    XMLSoapRequest->SoapBodyName = WebMethodName;
    XMLSoapResponse->SoapBodyName = WebMethodName + "Response";
    break;
  }
}

void TSoapServer::Execute() {
  if (FReadFailure) std::rethrow_exception(FReadFailure);
  TStubMethod method;
  TUnitStubManager& stubs = StubManager();
  if (!stubs.GetStubMethodByName(WebMethodName, method) && !stubs.GetStubMethodByName(WebMethodName + "_", method))
    throw Exception("Unknown operation \"" + EchoedText(WebMethodName) + "\"!");
  method(*this);
  XMLSoapResponse->ValidateSoapMessage();
  WriteXMLToHTTPResponse(EnvelopeText(*XMLSoapResponse));
}

void TSoapServer::FormatErrorText(const std::exception& E, std::string& AText) {
  TAbstractSoapServer::FormatErrorText(E, AText);
  if (XMLSoapRequest)
    AText += "  |_SOAP METHOD: " + XMLSoapRequest->SoapBodyName + "\r\n";
  else
    AText += "  |_SOAP METHOD: Unknown!\r\n";
}

std::string TSoapServer::GetContextDescription() {
  if (!XMLSoapRequest) return TAbstractSoapServer::GetContextDescription();
  return ClassName() + "." + XMLSoapRequest->SoapBodyName;
}

// ---------------------------------------------------------------------------------------
// TSoapProxyServer.

TSoapSSLVersion SSLVersionFromText(std::string_view AText) {
  if (SameText(AText, "lvSSLv2")) return lvSSLv2;
  if (SameText(AText, "lvSSLv23")) return lvSSLv23;
  if (SameText(AText, "lvTLSv1")) return lvTLSv1;
  return lvSSLv3;
}

std::string ProxyTargetRefusedMessage(std::string_view AKind) {
  return std::string(AKind) + ": Error (403 Forbidden). " + std::string(cProxyTargetsList);
}

TSoapProxyServer::TSoapProxyServer(THttpRequest& aRequest, THttpResponse& aResponse)
    : TAbstractSoapServer(aRequest, aResponse, "TSoapProxyServer") {
  ServiceURL = Request->GetURLParameterValue("ServiceURL");
  SoapAction = Request->GetURLParameterValue("soapaction");
  SSLVersion = SSLVersionFromText(Request->GetURLParameterValue("SSLVersion"));
  Response->ContentType = "text/xml";
}

void TSoapProxyServer::Execute() {
  if (!ProxyCallerAllowed(*Request)) throw Exception(std::string(cProxyCallerRefused));
  // An open forwarder would let anyone reach any host through this server.
  if (!ProxyTargetAllowed(ServiceURL)) throw Exception(ProxyTargetRefusedMessage("SOAP"));
  std::string reply;
  std::string status;
  TProxyCallScope proxied;
  const int32_t replyCode = SendSoapHTTPRequest(ServiceURL, SoapAction, SSLVersion, Request->GetAsText(), reply, status);
  if (replyCode / 100 != 2) throw Exception("SOAP: Error (" + IntToStr(replyCode) + " " + status + ").");
  WriteXMLToHTTPResponse(reply);
}

void TSoapProxyServer::FormatErrorText(const std::exception& E, std::string& AText) {
  TAbstractSoapServer::FormatErrorText(E, AText);
  AText += "  |_SOAP ACTION    : " + SoapAction + "\r\n";
}

// ---------------------------------------------------------------------------------------
// The unit "_SystemWebMethod" (registered with its JSON function in SystemServerJSON.cpp).

SystemWebMethodStub::SystemWebMethodStub() : TUnitStub("_SystemWebMethod") {
  PublishMethod<&SystemWebMethodStub::DummyWebMethod_>("DummyWebMethod_");
}

void SystemWebMethodStub::DummyWebMethod_(TSoapServer& Server) {
  std::unique_ptr<TSerializable> object = DummyWebMethodObjectClass()->Create();
  Server.RequestSerializer()->ReadObject("DBObject", object.get());
  DummyWebMethod method(&Server, object.get());
  method.DoExecute();
}

}  // namespace quarn
