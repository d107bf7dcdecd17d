// JSON web methods: the table of JSON functions by name, the JSON server that answers the
// request kind "json", the JSON proxy of the request kind "jpxy", the base class of the
// web-method objects, and the framework's own no-op method "DummyWebMethod".
//
// A JSON request names its method in the URL parameter "jsonmethod" and carries every
// parameter as a member of one JSON object in the body; the answer is one JSON object. A
// JSON function reads its parameters from Server.JSONRequest (also those that travel in
// the SOAP header in the SOAP form, such as "APIVersion"), returns a new object with its
// results (or nullptr for the empty answer "{}", or for the text it wrote into
// Server.AnswerText) and reports a failure by raising; the
// server answers a failure with the "ErrorCode" header and the body
//   {"__jsonerror__":"<message>", "__errorcode__":"<code>"}
//
// Answers carry a JSON content type and "X-Content-Type-Options: nosniff": the error body
// repeats the method name of the URL, and a browser must never take it for a page.
//
// The table is written only at the product's start (each unit registers its JSON
// functions right after its SOAP stub, see server/SystemWebMethod.h) and read without
// locks afterwards; a registration after the first lookup is refused.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Hooks.h"
#include "base/SystemSerialiser.h"
#include "base/SystemSoap.h"
#include "base/pvx_json.h"
#include "server/SystemServer.h"
#include "server/SystemWebMethod.h"

namespace quarn {

class TJSONServer;

// A JSON web method: returns the result object (the server takes it) or nullptr.
using TJSONMethod = std::unique_ptr<TJSONObject> (*)(TJSONServer& AServer);

// The JSON function table: names sorted without regard to ASCII case for binary search.
class TJSONMethods : public TObject {
 public:
  // Adds the function. A name already present (in any case) changes nothing: the first
  // function registered under it stays. Raises ELateRegistration once a lookup has been
  // made; a null function is ignored.
  void RegisterJSONWebMethod(std::string_view MethodName, TJSONMethod JSONMethod);
  // The function registered under the name (ASCII case ignored), or nullptr.
  TJSONMethod GetJSONWebMethod(std::string_view MethodName) const;

  int Count() const { return static_cast<int>(FMethods.size()); }
  // The registered names in their sorted order.
  std::vector<std::string> Names() const;

 private:
  std::vector<std::pair<std::string, TJSONMethod>> FMethods;
  mutable std::atomic<bool> FSealed{false};
};

// The process's JSON function table, made on first use.
TJSONMethods& JSONMethods();

// `S` as the inside of a JSON string literal: JSONEscape (base/TextForms.h).
std::string EncodeJsonString(std::string_view S);

// The text of the first member "SessionHandle" or "SessionID" (ASCII case ignored) of the
// JSON object in AText, found by a walk of its tokens without a tree (TJSONScan), which
// stops there; empty when there is none before the walk ends (at the object's end or at
// text that is no JSON), it is no string, or it is longer than cMaxBodySessionBytes.
std::string SessionInJSONBody(std::string_view AText);

// The JSON error body: {"__jsonerror__":"<message>", "__errorcode__":"<code>"}.
std::string JSONErrorText(std::string_view AMessage, int32_t AErrorCode);

// Sends "JSON~$!@$^" + name + "@@@@" + request + "@@@@" + response to the development
// host's monitor (cut at cMaxDebugOutSize characters).
void AddToDebugJSON(std::string_view JSONMethodName, std::string_view Req, std::string_view Res);

// Reads named values from the members of a JSON object (not owned).
class TJSONSerializer : public TSerializer {
  QUARN_CLASS(TJSONSerializer, TSerializer)
 public:
  explicit TJSONSerializer(const TJSONObject* JSONObj = nullptr) : JSONObject(JSONObj) {}

  const TJSONObject* JSONObject;

  // The member's value as text: a string as it is, a number in its decimal form, a
  // Boolean as "true" or "false", a list or an object as compact JSON text; empty when the
  // member is missing or null (or there is no object).
  void ReadString(const std::string& Name, std::string& S) override;
};

// The handler of the request kind "json".
class TJSONServer : public TCustomObjectServer {
 public:
  TJSONServer(THttpRequest& aRequest, THttpResponse& aResponse);
  ~TJSONServer() override;

  // What the parsed body's tree costs (see BodyParseLimit, server/SystemWebMethod.h); it
  // goes after the tree.
  TParseBudget ParseBudget{0};
  std::string JSONMethodName;                 // the URL parameter "jsonmethod"
  std::unique_ptr<TJSONObject> JSONRequest;   // the parsed body, only while the method runs
  // The answer of a method that writes its text itself (with TJSONTextWriter) instead of
  // returning an object: it returns nullptr and the text here is the body...
  std::string AnswerText;
  // ...or, when it sets this, it has written the body into the response itself (through
  // AnswerText, which then holds none of it). A method that fails leaves no part of it.
  bool AnswerWritten = false;

  // Finds the method, parses the body, runs the method and appends its answer. The
  // method name in the messages of its failures is as EchoedText repeats it.
  void Execute() override;
  // Refuses what CheckWebMethodRequest refuses (server/SystemWebMethod.h), before the
  // method is looked up.
  bool ValidateRequest() override;
  // The "ErrorCode" header and the JSON error body (status unchanged, but 413 for a body
  // refused for its size, as the SOAP fault has it), the message cut to cMaxEchoedTextBytes
  // (EchoedText).
  void HandleException(const std::exception& E) override;
  void FormatErrorText(const std::exception& E, std::string& AText) override;
  // "JSON " + the base's description.
  std::string GetContextDescription() override;

  // A reader over JSONRequest (owned by the server); no response serializers: JSON
  // functions build their result object themselves.
  TSerializer* GetRequestSerializer() override;
  TSerializer* GetResponseSerializer() override { return nullptr; }
  TSerializer* GetRequestHeaderSerializer() override;
  TSerializer* GetResponseHeaderSerializer() override { return nullptr; }

 protected:
  TJSONServer(THttpRequest& aRequest, THttpResponse& aResponse, std::string_view AClassName);

 private:
  std::unique_ptr<TJSONSerializer> FRequestSerializer;
};

// The handler of the request kind "jpxy": passes the JSON request to the server that the
// URL parameter "ServiceURL" names (only to a target the configuration allows) and copies
// its answer back.
class TJSONProxyServer : public TJSONServer {
 public:
  TJSONProxyServer(THttpRequest& aRequest, THttpResponse& aResponse);

  std::string ServiceURL;
  TSoapSSLVersion SSLVersion = lvSSLv3;

  void Execute() override;
};

// ---------------------------------------------------------------------------------------
// Web-method objects.

// The base of the generated web-method classes: DoExecute runs ExecuteActions and then
// Execute inside the context line "WebMethod <class>.Execute".
class WebMethod : public TObject {
 public:
  explicit WebMethod(TCustomObjectServer* AServer) : HTTPServer(AServer) {}
  ~WebMethod() override = default;

  TCustomObjectServer* HTTPServer;  // the SOAP or JSON server running the call (not owned)
  TCustomObjectServer* SoapServer() const { return HTTPServer; }

  // The class name, for the context line (generated classes answer their own).
  virtual const char* ClassName() const { return "WebMethod"; }

  void DoExecute();
  virtual void Execute() {}
  virtual void ExecuteActions() {}
};

// The framework's no-op web method.
class DummyWebMethod : public WebMethod {
 public:
  DummyWebMethod(TCustomObjectServer* AServer, TSerializable* ADBObject) : WebMethod(AServer), DBObject(ADBObject) {}
  const char* ClassName() const override { return "DummyWebMethod"; }

  TSerializable* DBObject;  // not owned
};

// The data layer's database record class. Filled by the data layer's registrations
// (RegisterDataConnectors) at start; empty: nullptr.
inline constinit THook<TSerializableClass()> DummyWebMethodObjectClassHook;
// The class of the database record object that DummyWebMethod reads: the hook's, else the
// class registered under the external name "TDBObject", else TSerializable.
TSerializableClass DummyWebMethodObjectClass();

// The JSON function "DummyWebMethod": reads the member "DBObject" when present, runs a
// DummyWebMethod and answers an empty object.
std::unique_ptr<TJSONObject> DummyWebMethodJSON(TJSONServer& Server);

}  // namespace quarn
