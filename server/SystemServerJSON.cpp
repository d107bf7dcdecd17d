#include "server/SystemServerJSON.h"

#include <algorithm>

#include "base/JSONScan.h"
#include "base/SystemExceptions.h"
#include "base/SystemExt.h"
#include "base/SystemXML.h"
#include "base/TextForms.h"
#include "base/Winux.h"
#include "server/ClientErrorStatus.h"
#include "server/SystemCatalog.h"
#include "server/SystemInternet.h"
#include "server/SystemXApp.h"

namespace quarn {

namespace {

// The JSON monitor of the development host is on.
bool JSONMonitorOn() {
  // The switch first: it is one load, the run mode may take more.
  return XAppExists() && XApp().JSONMonitorEnabled.load() && HttpServerHost().GetServerMode() == rmDebug;
}

// Orders the table by name without regard to ASCII case.
bool NameBefore(const std::pair<std::string, TJSONMethod>& AEntry, std::string_view AName) {
  return CompareText(AEntry.first, AName) < 0;
}

// The answers of the JSON handlers are JSON, never a page a browser would render or run.
void MarkAsJSON(THttpResponse& AResponse, bool ASetContentType) {
  if (ASetContentType) AResponse.ContentType = "application/json; charset=" + Catalog().XAppBrowserCharSet;
  AResponse.AddHeader("X-Content-Type-Options", "nosniff");
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The function table.

void TJSONMethods::RegisterJSONWebMethod(std::string_view MethodName, TJSONMethod JSONMethod) {
  if (!JSONMethod) return;
  if (FSealed.load(std::memory_order_acquire))
    throw ELateRegistration("The JSON method \"" + std::string(MethodName) +
                            "\" is registered after start-up; web methods register at the product's start.");
  auto at = std::lower_bound(FMethods.begin(), FMethods.end(), MethodName, NameBefore);
  if (at != FMethods.end() && SameText(at->first, MethodName)) return;  // the first stays
  FMethods.emplace(at, std::string(MethodName), JSONMethod);
}

TJSONMethod TJSONMethods::GetJSONWebMethod(std::string_view MethodName) const {
  if (!FSealed.load(std::memory_order_relaxed)) FSealed.store(true, std::memory_order_release);
  auto at = std::lower_bound(FMethods.begin(), FMethods.end(), MethodName, NameBefore);
  if (at == FMethods.end() || !SameText(at->first, MethodName)) return nullptr;
  return at->second;
}

std::vector<std::string> TJSONMethods::Names() const {
  std::vector<std::string> names;
  names.reserve(FMethods.size());
  for (const auto& entry : FMethods) names.push_back(entry.first);
  return names;
}

TJSONMethods& JSONMethods() {
  static TJSONMethods methods;
  return methods;
}

// ---------------------------------------------------------------------------------------
// Texts.

std::string EncodeJsonString(std::string_view S) { return JSONEscape(S); }

std::string SessionInJSONBody(std::string_view AText) {
  TJSONScan scan(AText);
  std::string text, session;
  // The members of the outermost object; the first of either name decides, and the walk
  // stops at its value.
  enum { sStart, sMembers, sValue, sDone } at = sStart;
  scan.Walk([&](TJSONScan::TToken token) {
    switch (at) {
      case sStart:
        at = token == TJSONScan::jtObject ? sMembers : sDone;
        break;
      case sMembers:
        if (token == TJSONScan::jtName && scan.Depth() == 1 && scan.Text(text) &&
            (SameText(text, "SessionHandle") || SameText(text, "SessionID")))
          at = sValue;
        else if (scan.NoneCanFollow({"SessionHandle", "SessionID"}))
          at = sDone;  // neither name stands further on
        break;
      case sValue:
        if (token == TJSONScan::jtString && scan.Raw().size() - 2 <= cMaxBodySessionBytes && scan.Text(text))
          session = text;
        at = sDone;
        break;
      case sDone: break;
    }
    return at != sDone;
  });
  return session;
}

std::string JSONErrorText(std::string_view AMessage, int32_t AErrorCode) {
  std::string text = "{\"__jsonerror__\":\"";
  text += EncodeJsonString(AMessage);
  text += "\", \"__errorcode__\":\"";
  text += IntToStr(AErrorCode);
  text += "\"}";
  return text;
}

void AddToDebugJSON(std::string_view JSONMethodName, std::string_view Req, std::string_view Res) {
  std::string message;
  message.reserve(JSONMethodName.size() + Req.size() + Res.size() + 20);
  message += "JSON~$!@$^";
  message += JSONMethodName;
  message += "@@@@";
  message += Req;
  message += "@@@@";
  message += Res;
  DebugOutExt(message);
}

// ---------------------------------------------------------------------------------------
// TJSONSerializer.

QUARN_DEFINE_CLASS(TJSONSerializer, TSerializer)

void TJSONSerializer::ReadString(const std::string& Name, std::string& S) {
  S.clear();
  if (!JSONObject) return;
  // A name may carry attribute text after a blank; only the name counts.
  const TJSONValue* value = JSONObject->Field(std::string_view(Name).substr(0, Name.find(' ')));
  if (!value) return;
  switch (value->Kind()) {
    case TJSONKind::jsNull: break;
    case TJSONKind::jsString:
    case TJSONKind::jsNumber: S = JSONValueToString(value); break;
    case TJSONKind::jsBoolean: S = static_cast<const TJSONBoolean*>(value)->Value ? "true" : "false"; break;
    case TJSONKind::jsList:
    case TJSONKind::jsObject: JSON::Stringify(*value, S); break;
  }
}

// ---------------------------------------------------------------------------------------
// TJSONServer.

TJSONServer::TJSONServer(THttpRequest& aRequest, THttpResponse& aResponse)
    : TJSONServer(aRequest, aResponse, "TJSONServer") {}

TJSONServer::TJSONServer(THttpRequest& aRequest, THttpResponse& aResponse, std::string_view AClassName)
    : TCustomObjectServer(aRequest, aResponse, AClassName),
      JSONMethodName(aRequest.GetURLParameterValue("jsonmethod")) {
  MarkAsJSON(*Response, true);
}

TJSONServer::~TJSONServer() = default;

void TJSONServer::Execute() {
  TJSONMethod method = JSONMethods().GetJSONWebMethod(JSONMethodName);
  if (!method) throw Exception("Unknown operation \"" + EchoedText(JSONMethodName) + "\"!");
  // The body as the request holds it: no copy of it is made.
  CheckSessionInBodyHead(*Request, &SessionInJSONBody);
  const std::string_view requestStr = RequestBodyText(*Request);
  ParseBudget.SetLimit(BodyParseLimit(*Request, requestStr, &SessionInJSONBody), requestStr.size());
  {
    TParseBudgetScope scope(ParseBudget);
    // A body that is JSON but no object raises the type-cast error here.
    JSONRequest = JSON::Parse(requestStr);
  }
  if (!JSONRequest) throw Exception("Missing request details for \"" + EchoedText(JSONMethodName) + "\"!");
  std::unique_ptr<TJSONObject> responseObj;
  const int64_t answerStart = Response->GetPosition();
  try {
    responseObj = method(*this);
  } catch (...) {
    JSONRequest.reset();
    if (FRequestSerializer) FRequestSerializer->JSONObject = nullptr;
    // The error's answer replaces what the method wrote of its own.
    if (answerStart == 0)
      Response->Clear();
    else
      Response->Truncate(answerStart);
    AnswerWritten = false;
    throw;
  }
  JSONRequest.reset();
  if (FRequestSerializer) FRequestSerializer->JSONObject = nullptr;
  if (AnswerWritten) {
    if (JSONMonitorOn())
      AddToDebugJSON(JSONMethodName, requestStr, Response->View().substr(static_cast<size_t>(answerStart)));
    return;
  }
  std::string responseStr = responseObj           ? JSON::Stringify(*responseObj)
                            : !AnswerText.empty() ? std::move(AnswerText)
                                                  : std::string("{}");
  responseObj.reset();
  if (JSONMonitorOn()) AddToDebugJSON(JSONMethodName, requestStr, responseStr);
  Response->WriteString(responseStr);
}

bool TJSONServer::ValidateRequest() {
  CheckWebMethodRequest(*Request, *Response);
  return true;
}

void TJSONServer::HandleException(const std::exception& E) {
  // A body refused for its size goes with status 413, one in transfer codings the server does
  // not decode with 501, as the SOAP fault of the same refusal does; every other error keeps
  // the status it has.
  if (const int32_t status = ClientErrorStatus(E); status == 413 || status == 501) Response->SetStatusCode(status);
  int32_t errorCode = -1;
  if (const auto* withCode = dynamic_cast<const EExceptionWithCode*>(&E)) errorCode = withCode->ErrorCode;
  Response->AddHeader("ErrorCode", IntToStr(errorCode));
  std::string message;
  FormatErrorTextForClient(E, message);
  // The message may quote the request.
  // JSON escapes control characters itself ("\u0001"); bytes that are no UTF-8 are written out.
  Response->WritelnString(JSONErrorText(EchoedText(message, cMaxEchoedTextBytes, false), errorCode));
}

void TJSONServer::FormatErrorText(const std::exception& E, std::string& AText) {
  TCustomObjectServer::FormatErrorText(E, AText);
  AText += "  |_JSON METHOD: " + JSONMethodName + "\r\n";
}

std::string TJSONServer::GetContextDescription() { return "JSON " + TCustomObjectServer::GetContextDescription(); }

TSerializer* TJSONServer::GetRequestSerializer() {
  if (!FRequestSerializer) FRequestSerializer = std::make_unique<TJSONSerializer>();
  FRequestSerializer->JSONObject = JSONRequest.get();
  return FRequestSerializer.get();
}

TSerializer* TJSONServer::GetRequestHeaderSerializer() { return GetRequestSerializer(); }

// ---------------------------------------------------------------------------------------
// TJSONProxyServer.

TJSONProxyServer::TJSONProxyServer(THttpRequest& aRequest, THttpResponse& aResponse)
    : TJSONServer(aRequest, aResponse, "TJSONProxyServer") {
  ServiceURL = Request->GetURLParameterValue("ServiceURL");
  SSLVersion = SSLVersionFromText(Request->GetURLParameterValue("SSLVersion"));
  Response->ContentType = "text/plain";
}

void TJSONProxyServer::Execute() {
  if (!ProxyCallerAllowed(*Request)) throw Exception(std::string(cProxyCallerRefused));
  // An open forwarder would let anyone reach any host through this server.
  if (!ProxyTargetAllowed(ServiceURL)) throw Exception(ProxyTargetRefusedMessage("JSON"));
  std::string reply;
  std::string status;
  TProxyCallScope proxied;
  const int32_t replyCode = SendSoapHTTPRequest(ServiceURL, {}, SSLVersion, Request->GetAsText(), reply, status);
  if (replyCode / 100 != 2) throw Exception("JSON: Error (" + IntToStr(replyCode) + " " + status + ").");
  Response->WritelnString(reply);
}

// ---------------------------------------------------------------------------------------
// Web-method objects.

void WebMethod::DoExecute() {
  TContextLine line(std::string("WebMethod ") + ClassName() + ".Execute");
  ExecuteActions();
  Execute();
}

TSerializableClass DummyWebMethodObjectClass() {
  if (TSerializableClass c = DummyWebMethodObjectClassHook()) return c;
  return FindRegisteredSerializable("TDBObject", TSerializable::StaticClassInfo());
}

std::unique_ptr<TJSONObject> DummyWebMethodJSON(TJSONServer& Server) {
  std::unique_ptr<TSerializable> object = DummyWebMethodObjectClass()->Create();
  if (const TJSONValue* value = Server.JSONRequest ? Server.JSONRequest->Field("DBObject") : nullptr)
    ReadJSONObject(value->AsObject(), object.get());  // present: an object, or the call fails
  DummyWebMethod method(&Server, object.get());
  method.DoExecute();
  return std::make_unique<TJSONObject>();
}

// ---------------------------------------------------------------------------------------
// Registration (RegisterServerHandlers): the JSON handlers, then the unit
// "_SystemWebMethod", its stub first and then its JSON function.

void RegisterJSONHandlers() {
  RegisterHttpServerClass(rkJSON, &CreateHttpServer<TJSONServer>);
  RegisterHttpServerClass(rkJSONProxy, &CreateHttpServer<TJSONProxyServer>);
  StubManager().RegisterUnitStub(std::make_unique<SystemWebMethodStub>());
  JSONMethods().RegisterJSONWebMethod("DummyWebMethod", &DummyWebMethodJSON);
}

}  // namespace quarn
