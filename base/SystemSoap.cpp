/*
 * Builds SOAP envelopes as XML trees, posts them over HTTP and reads the answer or the fault back
 * out. A call runs from BeginInvoke, through filling the request and Invoke, to reading the reply,
 * and EndInvoke then frees both documents. Invoke lets Execute serialize the request, send it
 * through SendSoapHTTPRequest and parse the reply, then copies fault details into the client and
 * may raise them. Documents find or create their standard elements on demand and cache unowned
 * pointers to them, so the cache must be dropped before the tree changes wholesale. Reply limit
 * and CA path are shared by the process, while the cancel flag belongs to one thread.
 */
#include "base/SystemSoap.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/CoreHelpers.h"
#include "base/SystemLog.h"
#include "base/TextForms.h"
#include "base/Winux.h"

namespace quarn {

const char* const cSoapEnvelopeNamespace = "http://schemas.xmlsoap.org/soap/envelope/";
const char* const cSoapServiceNamespace = "urn:quarn:services";

// ---------------------------------------------------------------------------------------
// Outgoing HTTP transport.

namespace {

// Relaxed ordering is enough for this number, because no other data is published through it.
std::atomic<size_t> gHttpReplyLimit{cDefaultHttpReplyLimit};

std::mutex gCAFileLock;
std::string gCAFile;  // guarded by gCAFileLock

}  // namespace

void SetHttpReplyLimit(size_t limit) { gHttpReplyLimit.store(limit, std::memory_order_relaxed); }
size_t HttpReplyLimit() { return gHttpReplyLimit.load(std::memory_order_relaxed); }

void SetOutgoingCAFile(std::string path) {
  std::lock_guard lock(gCAFileLock);
  gCAFile = std::move(path);
}

// Returns a copy made under the lock, so the caller's string stays valid when another thread sets
// a new path.
std::string OutgoingCAFile() {
  std::lock_guard lock(gCAFileLock);
  return gCAFile;
}


namespace {
// Not owned: the flag must outlive the TOutgoingCallCancel object that put it here.
thread_local const std::atomic<bool>* tCancelFlag = nullptr;
}  // namespace

// Scopes nest: each one remembers the flag it replaces and restores it on destruction, so they
// must end in reverse order on the thread that made them. A null flag suspends cancelling for the
// inner scope.
TOutgoingCallCancel::TOutgoingCallCancel(const std::atomic<bool>* Flag) : FPrevious(tCancelFlag) { tCancelFlag = Flag; }

TOutgoingCallCancel::~TOutgoingCallCancel() { tCancelFlag = FPrevious; }

bool OutgoingCallCancelled() { return tCancelFlag && tCancelFlag->load(std::memory_order_acquire); }

// Returns the transport's status code, or -1 with empty Reply and Status when no transport is set.
// On a normal return Reply is already decompressed; the failure paths below empty it before
// throwing, so no partial body is taken for an answer.
int32_t SendSoapHTTPRequest(const std::string& URL, const std::string& SoapAction, TSoapSSLVersion SSLVersion,
                            const std::string& Request, std::string& Reply, std::string& Status) {
  Reply.clear();
  Status.clear();
  const auto impl = HttpPostImpl;  // the transport in force now, for the whole exchange
  if (!impl) return -1;

  std::string encoding;
  int32_t result;
  try {
    result = impl(URL, SoapAction, SSLVersion, Request, Reply, Status, encoding);
  } catch (...) {
    Reply.clear();
    throw;
  }
  if (Reply.empty()) return result;

  const size_t limit = HttpReplyLimit();
  // A body of exactly the limit passes: with a limit of 1000, 1000 bytes are accepted and 1001
  // throw.
  if (Reply.size() > limit) {
    Reply.clear();
    throw EHttpTransportError(Format("The reply is larger than %d bytes", static_cast<long long>(limit)));
  }
  std::string_view method;
  // This is a substring match, so "x-gzip" selects gzip too. An encoding with neither word leaves
  // method empty and the body as received.
  if (ContainsText(encoding, "gzip"))
    method = "gzip";
  else if (ContainsText(encoding, "deflate"))
    method = "deflate";
  if (!method.empty()) {
    std::string inflated, error;
    // The limit is handed on because a compressed body that passed the size check can still expand
    // far beyond it.
    if (!InflateBody(Reply, inflated, method, limit, &error)) {
      Reply.clear();
      throw EHttpTransportError(error);
    }
    Reply = std::move(inflated);
  }
  return result;
}

// Looks at the exception itself, then one level into an EPVXException wrapper; anything else gives
// null. The result is not owned by the caller and must not be used after E is gone.
const EServiceUnreachable* ServiceUnreachableOf(const std::exception& E) {
  if (const auto* unreachable = dynamic_cast<const EServiceUnreachable*>(&E)) return unreachable;
  const auto* wrapper = dynamic_cast<const EPVXException*>(&E);
  if (!wrapper || !wrapper->Wrapped) return nullptr;
  try {
    // An exception_ptr does not reveal its type, so it is thrown again here and sorted by the
    // handlers. The catch-all keeps other types from escaping.
    std::rethrow_exception(wrapper->Wrapped);
  } catch (const EServiceUnreachable& original) {
    return &original;  // kept alive by the wrapper's pointer to it
  } catch (...) {
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------
// TSoapDocument.

QUARN_DEFINE_CLASS(TSoapDocument, TXMLDocument)

namespace {

// The position is the fault part's number: 0 code, 1 string, 2 actor, 3 detail. The three name
// tables and the pointer arrays in FindFaultChild and FaultChild must keep the same order.
constexpr const char* kFaultNames[4] = {"FaultCode", "FaultString", "FaultActor", "FaultDetail"};
constexpr const char* kFaultLowerNames[4] = {"faultcode", "faultstring", "faultactor", "faultdetail"};
constexpr const char* kFaultNewNames[4] = {"SOAP-ENV:FaultCode", "SOAP-ENV:FaultString", "SOAP-ENV:FaultActor",
                                           "SOAP-ENV:FaultDetail"};

}  // namespace

TSoapDocument::TSoapDocument(std::string_view aSoapBodyName)
    : TXMLDocument("SOAP-ENV:Envelope"), SoapBodyName(aSoapBodyName) {
  SetProperty_Attribute("xmlns:SOAP-ENV", cSoapEnvelopeNamespace);
}

// Must run before the tree is cleared or reloaded, or the cached pointers would dangle.
// fSoapMessageStyle can stay, since a null fSoapMessage already forces a new lookup.
void TSoapDocument::ForgetElements() {
  fSoapHeader = fSoapBody = fSoapMessage = fSoapFault = nullptr;
  fFaultCode = fFaultString = fFaultActor = fFaultDetail = nullptr;
}

void TSoapDocument::Clear() {
  ForgetElements();
  TXMLDocument::Clear();
}

void TSoapDocument::DeSerialize(TSerializer& serializer) {
  ForgetElements();
  TXMLDocument::DeSerialize(serializer);
}

TXMLElement* TSoapDocument::SoapHeader() {
  if (fSoapHeader) return fSoapHeader;
  fSoapHeader = Children("Header");
  if (fSoapHeader) return fSoapHeader;
  // SOAP wants the header first: it goes before a body that exists already.
  auto header = std::make_unique<TXMLElement>("SOAP-ENV:Header", this);
  // Uses the lookup that does not create, so asking for a header never adds a body.
  TXMLElement* body = FindSoapBody();
  auto at = fChildren.end();
  if (body)
    at = std::find_if(fChildren.begin(), fChildren.end(), [body](const auto& c) { return c.get() == body; });
  // Inserting shifts the owning pointers, not the elements, so a cached body pointer stays valid.
  fSoapHeader = fChildren.insert(at, std::move(header))->get();
  DropChildIndex();  // the children moved: the name index is stale
  return fSoapHeader;
}

TXMLElement* TSoapDocument::FindSoapBody() const { return fSoapBody ? fSoapBody : Children("Body"); }

TXMLElement* TSoapDocument::SoapBody() {
  if (fSoapBody) return fSoapBody;
  fSoapBody = Children("Body");
  if (!fSoapBody) {
    // Only a body created here gets the service namespace as default, which then covers unprefixed
    // elements below it. A body already present keeps its own declarations.
    fSoapBody = AddChild("SOAP-ENV:Body");
    fSoapBody->SetProperty_Attribute("xmlns", cSoapServiceNamespace);
  }
  return fSoapBody;
}

// In document style the body itself is the message; otherwise it is the body's child named by
// SoapBodyName, added if absent. The cached pointer counts only for the style it was found under,
// so changing SoapStyle leads to a fresh lookup.
TXMLElement* TSoapDocument::SoapMessage() {
  if (fSoapMessage && fSoapMessageStyle == SoapStyle) return fSoapMessage;
  TXMLElement* body = SoapBody();
  if (SoapStyle == ssDocument) {
    fSoapMessage = body;
  } else {
    fSoapMessage = body->Children(GetShortName(SoapBodyName));
    if (!fSoapMessage) fSoapMessage = body->AddChild(SoapBodyName);
  }
  fSoapMessageStyle = SoapStyle;
  return fSoapMessage;
}

// Neither creates nor caches anything, so a reply can be checked for a fault without gaining one.
TXMLElement* TSoapDocument::FindSoapFault() const {
  if (fSoapFault) return fSoapFault;
  TXMLElement* body = FindSoapBody();
  if (!body) return nullptr;
  TXMLElement* fault = body->Children("Fault");
  return fault ? fault : body->Children("fault");
}

TXMLElement* TSoapDocument::SoapFault() {
  if (fSoapFault) return fSoapFault;
  fSoapFault = FindSoapFault();
  if (!fSoapFault) fSoapFault = SoapBody()->AddChild("SOAP-ENV:Fault");
  return fSoapFault;
}

// Expects which in 0 to 3, as it indexes the arrays directly. Tries the capitalized name, then the
// lowercase one, and returns null when there is no fault or no such part.
TXMLElement* TSoapDocument::FindFaultChild(int which) const {
  TXMLElement* const cached[4] = {fFaultCode, fFaultString, fFaultActor, fFaultDetail};
  if (cached[which]) return cached[which];
  TXMLElement* fault = FindSoapFault();
  if (!fault) return nullptr;
  TXMLElement* e = fault->Children(kFaultNames[which]);
  if (!e) e = fault->Children(kFaultLowerNames[which]);
  // A SOAP 1.1 fault calls its detail just "detail".
  if (!e && which == 3) e = fault->Children("detail");
  return e;
}

TXMLElement* TSoapDocument::FaultChild(int which) {
  // The slots point at the member variables, so assigning through the reference fills the cache
  // for the next call.
  TXMLElement** const slots[4] = {&fFaultCode, &fFaultString, &fFaultActor, &fFaultDetail};
  TXMLElement*& slot = *slots[which];
  if (slot) return slot;
  TXMLElement* fault = SoapFault();
  slot = FindFaultChild(which);
  if (!slot) slot = fault->AddChild(kFaultNewNames[which]);
  return slot;
}

TXMLElement* TSoapDocument::FaultCode() { return FaultChild(0); }
TXMLElement* TSoapDocument::FaultString() { return FaultChild(1); }
TXMLElement* TSoapDocument::FaultActor() { return FaultChild(2); }
TXMLElement* TSoapDocument::Faultdetail() { return FaultChild(3); }

// ---------------------------------------------------------------------------------------
// TClientWebMethod.

QUARN_DEFINE_CLASS(TClientWebMethod, TSerializable)

TClientWebMethod::TClientWebMethod()
    : Request(std::make_unique<TSoapDocument>()), Reply(std::make_unique<TSoapDocument>()) {}

void TClientWebMethod::SetSOAPStyle(TSOAPStyle value) {
  fSOAPStyle = value;
  if (Request) Request->SoapStyle = value;
  if (Reply) Reply->SoapStyle = value;
}

// ---------------------------------------------------------------------------------------
// TSoapHttpClient.

namespace {

// Whether a reply is XML text: after a byte-order mark and blanks, a "<".
bool LooksLikeXML(std::string_view reply) {
  reply.remove_prefix(ByteOrderMarkLength(reply));
  size_t p = reply.find_first_not_of(" \t\r\n");
  // An empty or all-blank reply gives npos and so does not count as XML.
  return p != std::string_view::npos && reply[p] == '<';
}

// A null parent gives empty text, which lets Invoke ask for the children of a missing fault
// detail.
std::string ChildText(TXMLElement* parent, std::string_view name) {
  if (!parent) return {};
  TXMLElement* e = parent->Children(name);
  return e ? e->ElementData.str() : std::string();
}

}  // namespace

TSoapHttpClient::TSoapHttpClient() { SSLVersion = lvSSLv3; }

TSoapHttpClient::~TSoapHttpClient() {
  std::vector<TSerializable*> objects;
  // The list is emptied and each callback removed before deletion, so no destroyed object calls
  // back into a client that is itself going away.
  objects.swap(FGarbageCollector);
  for (TSerializable* obj : objects) {
    obj->OnDestroy = nullptr;
    delete obj;
  }
}

// The client takes ownership and deletes the object in its destructor, so it must come from new
// and be registered once. The callback holds this client's address until it is removed.
void TSoapHttpClient::RegisterObject(TSerializable* AObject) {
  if (!AObject) return;
  FGarbageCollector.push_back(AObject);
  AObject->OnDestroy = [this](TSerializable& sender) { ObjectDesroyed(&sender); };
}

// Gives ownership back to the caller: the client will no longer delete the object.
void TSoapHttpClient::UnRegisterObject(TSerializable* AObject) {
  if (!AObject) return;
  AObject->OnDestroy = nullptr;
  auto it = std::find(FGarbageCollector.begin(), FGarbageCollector.end(), AObject);
  if (it != FGarbageCollector.end()) FGarbageCollector.erase(it);
}

void TSoapHttpClient::BeginInvoke(const std::string& aServiceURL, std::string_view aRequestMessageName,
                                  std::string_view aReplyMessageName, const std::string& ASoapAction,
                                  TSOAPStyle ASOAPStyle) {
  // A URL set on the client overrides the one passed for this call.
  std::string url = FUrl.empty() ? aServiceURL : FUrl;
  if (SSLMode == smSSLRequired && StartsText(url, "http:"))
    url.replace(0, 5, "https:");
  else if (SSLMode == smSSLDisabled && StartsText(url, "https:"))
    url.replace(0, 6, "http:");

  auto method = std::make_unique<TClientWebMethod>();
  method->ServiceURL = std::move(url);
  method->Request = std::make_unique<TSoapDocument>(aRequestMessageName);
  method->Reply = std::make_unique<TSoapDocument>(aReplyMessageName);
  method->SoapAction = ASoapAction;
  method->SSLVersion = SSLVersion;
  // Must follow the creation of both documents, since the style is written into the ones present
  // at that moment.
  method->SetSOAPStyle(ASOAPStyle);
  // Replacing the method destroys the previous call's documents, so Request and Reply are pointed
  // at the new ones right after.
  FMethod = std::move(method);
  Request = FMethod->Request.get();
  Reply = FMethod->Reply.get();
}

// Elements obtained from RequestBody, RequestHeader or ReplyBody die here, so results must be read
// out before.
void TSoapHttpClient::EndInvoke() {
  Request = nullptr;
  Reply = nullptr;
  FMethod.reset();
}

// These three give null outside a call; within one they create the element when it is missing.
TXMLElement* TSoapHttpClient::RequestBody() { return Request ? Request->SoapMessage() : nullptr; }
TXMLElement* TSoapHttpClient::RequestHeader() { return Request ? Request->SoapHeader() : nullptr; }
TXMLElement* TSoapHttpClient::ReplyBody() { return Reply ? Reply->SoapMessage() : nullptr; }

void TSoapHttpClient::ClearFaults() {
  FFaultCode.clear();
  FFaultActor.clear();
  FFaultString.clear();
  FFaultDetail.clear();
  FErrorCode.clear();
  FErrorMessage.clear();
}

// True means a usable SOAP answer arrived, which includes a fault sent with status 500. An
// exception from sending is logged and becomes false with ReplyCode 0, while validation and parse
// errors go on to the caller. FMethod must be set, which Invoke checks.
bool TSoapHttpClient::Execute(const std::string& ServiceURL, const std::string& SoapAction, int32_t& ReplyCode) {
  TSoapDocument& request = *FMethod->Request;
  TSoapDocument& reply = *FMethod->Reply;
  if (soap_debug_xml) DumpXML(request);

  request.ValidateSoapMessage();
  const std::string requestString = request.Value();
  if (soap_debug) DebugOut("SOAP: Send request (" + std::to_string(requestString.size()) + " bytes).");

  ReplyCode = 0;
  std::string replyString, status;
  bool success = false;
  try {
    ReplyCode = SendSoapHTTPRequest(ServiceURL, SoapAction, FMethod->SSLVersion, requestString, replyString, status);
    // Integer division accepts 200 to 299: 204 / 100 is 2, while -1 / 100 is 0 and fails.
    success = ReplyCode / 100 == 2;
  } catch (const std::exception& e) {
    Logger().Error(ExceptionMessage(e), "TSoapClient.Execute");
    replyString.clear();
    success = false;
  }
  if (soap_debug) DebugOut("SOAP: Got reply (" + std::to_string(replyString.size()) + " bytes).");

  const bool isXml = LooksLikeXML(replyString);
  if (isXml) {
    auto started = std::chrono::steady_clock::now();
    reply.Clear();
    reply.SetValue(replyString);  // malformed XML raises the parse error
    if (reply.ShortName() != "Envelope") {
      // XML, but no SOAP answer: nothing in it can be the call's result.
      success = false;
    } else if (ReplyCode == 500) {
      // SOAP 1.1 sends faults with status 500, so such a reply counts if it carries fault text. A
      // 500 without that text stays a failure, as does an envelope with status 404.
      TXMLElement* faultString = reply.FindFaultChild(1);
      if (faultString && !faultString->ElementData.empty()) success = true;  // a fault is an answer
    }
    if (soap_debug) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      DebugOut("SOAP: XML processed . (" + std::to_string(ms.count()) + " msecs).");
    }
  } else {
    // A body that is not XML holds no result, whatever the status says.
    success = false;
  }
  if (!success) DebugOut("SOAP: Error (" + std::to_string(ReplyCode) + " " + status + ").");

  if (isXml) {
    if ((!success && soap_debug) || soap_debug_xml) DumpXML(reply);
    if (SoapMonitorHook()) AddToDebug_XML(&request, &reply);
  }
  return success;
}

// Throws EServiceUnreachable when Execute finds no usable answer. With RaiseFaults off, a remote
// fault returns normally, so the caller has to look at the fault fields.
void TSoapHttpClient::Invoke() {
  if (!FMethod) RaiseError("SOAP error : no call in progress.", 0, llError);
  // Cleared before sending, so a call that throws does not leave the previous call's fault behind.
  ClearFaults();
  int32_t replyCode = 0;
  if (!Execute(FMethod->ServiceURL, FMethod->SoapAction, replyCode)) {
    ReportSoapError(replyCode);
    if (soap_debug) DebugOut("SOAP error : unable to connect to server.");
    throw EServiceUnreachable(Format("SOAP error in %s : unable to connect to server %s with code %d",
                                     FMethod->SoapAction, FMethod->ServiceURL, replyCode),
                              cServiceUnreachableMessage);
  }

  const TSoapDocument& reply = *FMethod->Reply;
  auto text = [&](int which) {
    TXMLElement* e = reply.FindFaultChild(which);
    return e ? e->ElementData.str() : std::string();
  };
  FFaultCode = text(0);
  FFaultString = text(1);
  FFaultActor = text(2);
  TXMLElement* detail = reply.FindFaultChild(3);
  FFaultDetail = detail ? detail->ElementData.str() : std::string();
  FErrorCode = ChildText(detail, "ErrorCode");
  FErrorMessage = ChildText(detail, "ErrorMessage");

  // The fault string decides: a reply with only a fault code is not raised, though the code is
  // still in FFaultCode.
  if (RaiseFaults && !FFaultString.empty()) {
    ESoapFault fault(Format("Remote error: %s (%s)", FFaultString, FMethod->ServiceURL), 611, llError);
    fault.FaultCode = FFaultCode;
    fault.FaultActor = FFaultActor;
    fault.FaultString = FFaultString;
    fault.FaultDetail = FFaultDetail;
    fault.FaultErrorCode = FErrorCode;
    fault.FaultErrorMessage = FErrorMessage;
    throw fault;
  }
}

}  // namespace quarn
