// The fake outside services (tests/peers/security_peer.py, with the identity service of
// tests/peers/identity_peer.py in the same process) as the tests see them: started
// like the other Python peers (TPythonPeer), scripted and read through its control paths
// over a plain socket of its own, so that what reached the peer is checked without going
// through the client under test. See the script for the paths.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/pvx_json.h"
#include "server/SystemInternet.h"
#include "tests/support/RealPart.h"
#include "tests/support/SoapPeer.h"

namespace quarn::test_support {

// One SOAP call the peer recorded.
struct TServiceCall {
  TPeerCall Request;
  std::string Service;
  std::string Operation;
  std::string SoapAction;
  bool HasSessionID = false;  // the header held a SessionID element
  std::string SessionID;
  bool HasAPIVersion = false;  // the header held an APIVersion element
  std::string APIVersion;
  std::string HeaderNamespace;       // of the SessionID element
  std::string BodyNamespace;         // of the operation element
  std::shared_ptr<TJSONValue> Args;  // the operation's children, as the script reads them
  std::map<std::string, std::string> ArgTypes;  // the xsi:type of the children that carry one

  // A child of the operation (nullptr when absent).
  const TJSONValue* ArgValue(std::string_view AName) const {
    return Args && Args->Kind() == TJSONKind::jsObject ? Args->AsObject().Field(AName) : nullptr;
  }
  // A text child ("" when absent or not text).
  std::string Arg(std::string_view AName) const {
    const TJSONValue* v = ArgValue(AName);
    return v && v->Kind() == TJSONKind::jsString ? static_cast<const TJSONString*>(v)->Value : std::string();
  }
  // A list of texts: one per "item" child ("" for an empty element gives none).
  std::vector<std::string> ArgItems(std::string_view AName) const {
    std::vector<std::string> items;
    const TJSONValue* v = ArgValue(AName);
    if (!v || v->Kind() != TJSONKind::jsList) return items;
    for (const auto& item : v->AsList().Items())
      items.push_back(item->Kind() == TJSONKind::jsString ? static_cast<const TJSONString*>(item.get())->Value
                                                          : JSON::Stringify(*item));
    return items;
  }
};

class TServicesPeer : public TSoapPeer {
 public:
  bool Start(std::string& AError) { return TPythonPeer::Start(PeerScript("security_peer.py"), {}, AError); }

  // The endpoints of the security and identity services.
  std::string SecurityURL() const { return URL("/security/?cls=soap"); }
  std::string IdentityURL() const { return URL("/identity/?cls=soap"); }

  // The SOAP calls recorded since the last reset, oldest first; `AError` set (and the list
  // empty) when the peer did not give them.
  std::vector<TServiceCall> ServiceCalls(std::string& AError) const {
    std::vector<TServiceCall> calls;
    TPeerReply r = PeerRequest(Port, "GET", "/calls", "", AError);
    std::shared_ptr<TJSONValue> list =
        r.Status == 200 ? std::shared_ptr<TJSONValue>(JSON::ParseValue(r.Body)) : nullptr;
    if (!list || list->Kind() != TJSONKind::jsList) {
      if (AError.empty()) AError = "no list of calls: " + std::to_string(r.Status) + " " + r.Body;
      return calls;
    }
    for (const auto& item : list->AsList().Items()) {
      if (item->Kind() != TJSONKind::jsObject) continue;
      const TJSONObject& o = item->AsObject();
      TServiceCall c;
      c.Request = PeerCallOf(o);
      c.Service = soap_peer_detail::StringField(o, "service");
      c.Operation = soap_peer_detail::StringField(o, "operation");
      c.SoapAction = soap_peer_detail::StringField(o, "soap_action");
      const TJSONValue* session = o.Field("session_id");
      c.HasSessionID = session && session->Kind() == TJSONKind::jsString;
      c.SessionID = soap_peer_detail::StringField(o, "session_id");
      const TJSONValue* version = o.Field("api_version");
      c.HasAPIVersion = version && version->Kind() == TJSONKind::jsString;
      c.APIVersion = soap_peer_detail::StringField(o, "api_version");
      if (const TJSONValue* types = o.Field("arg_types"); types && types->Kind() == TJSONKind::jsObject)
        for (const auto& [name, value] : types->AsObject().Members())
          if (value->Kind() == TJSONKind::jsString)
            c.ArgTypes[name] = static_cast<const TJSONString*>(value.get())->Value;
      c.HeaderNamespace = soap_peer_detail::StringField(o, "header_ns");
      c.BodyNamespace = soap_peer_detail::StringField(o, "body_ns");
      // The list stays alive as long as a call points into it.
      if (const TJSONValue* args = o.Field("args"))
        c.Args = std::shared_ptr<TJSONValue>(list, const_cast<TJSONValue*>(args));
      calls.push_back(std::move(c));
    }
    return calls;
  }

  // A control request with a JSON body ("/script", "/security/acl", ...); the answer's body,
  // or `AError` set when the peer did not answer 200.
  std::string Control(std::string_view AMethod, std::string_view APath, std::string_view AJson,
                      std::string& AError) const {
    TPeerReply r = PeerRequest(Port, AMethod, APath, AJson, AError, {"Content-Type: application/json"});
    if (r.Status != 200 && AError.empty())
      AError = std::string(APath) + " answered " + std::to_string(r.Status) + " " + r.Body;
    return r.Body;
  }

  // Scripts the next call of `AOperation` ("*" for any): a SOAP fault with `AFault`.
  bool ScriptFault(std::string_view AOperation, std::string_view AFault, std::string& AError) const {
    return Script(AOperation, "fault", "\"fault\":" + Quoted(AFault), AError);
  }
  // The same with `AErrorCode` as the ErrorCode of the fault detail.
  bool ScriptFault(std::string_view AOperation, std::string_view AFault, std::string_view AErrorCode,
                   std::string& AError) const {
    return Script(AOperation, "fault", "\"fault\":" + Quoted(AFault) + ",\"error_code\":" + Quoted(AErrorCode),
                  AError);
  }
  // Every call of `AOperation` until the next reset: the connection closed without an
  // answer, as a service that went down (a client may retry a call on a reused connection
  // once, so one dropped call would go unnoticed).
  bool ScriptDown(std::string_view AOperation, std::string& AError) const {
    return Script(AOperation, "drop", "\"times\":-1", AError);
  }
  // An HTTP 500 answer without a SOAP envelope.
  bool ScriptHttp500(std::string_view AOperation, std::string& AError) const {
    return Script(AOperation, "http500", "", AError);
  }
  // An answer only after `ASeconds`.
  bool ScriptStall(std::string_view AOperation, int ASeconds, std::string& AError) const {
    return Script(AOperation, "stall", "\"seconds\":" + std::to_string(ASeconds), AError);
  }

  static std::string Quoted(std::string_view AText) {
    std::string out;
    AppendJSONString(out, AText);
    return out;
  }

 private:
  bool Script(std::string_view AOperation, std::string_view AKind, const std::string& AMore,
              std::string& AError) const {
    std::string json = "{\"operation\":" + Quoted(AOperation) + ",\"kind\":" + Quoted(AKind);
    if (!AMore.empty()) json += "," + AMore;
    json += "}";
    Control("POST", "/script", json, AError);
    return AError.empty();
  }
};

// A test suite with one peer for all its tests, over the real outgoing transport. Each test
// starts with the peer reset; a test whose peer did not start fails or is skipped as
// QUARN_REQUIRE_REAL_PART decides.
class TServicesPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    InstallCurlHttpPost();
    FPeer = new TServicesPeer();
    if (!FPeer->Start(FStartError)) FStartError = "the services peer did not start: " + FStartError;
  }
  static void TearDownTestSuite() {
    delete FPeer;
    FPeer = nullptr;
  }
  void SetUp() override {
    QUARN_REQUIRE_REAL_PART(FPeer && FPeer->Running()) << FStartError;
    ASSERT_TRUE(FPeer->ResetCalls()) << "the peer did not reset";
  }

  static TServicesPeer& Peer() { return *FPeer; }

  // A control request that must succeed (POST with a JSON body); the text member `AField`
  // of its answer ("" when absent, or when no field is asked for).
  static std::string Seed(const std::string& APath, const std::string& AJson, const std::string& AField = {}) {
    std::string error;
    const std::string body = FPeer->Control("POST", APath, AJson, error);
    EXPECT_EQ(error, "") << APath;
    if (AField.empty()) return {};
    std::unique_ptr<TJSONObject> json = JSON::Parse(body);
    const TJSONValue* v = json ? json->Field(AField) : nullptr;
    return v && v->Kind() == TJSONKind::jsString ? static_cast<const TJSONString*>(v)->Value : std::string();
  }

  // How many calls of the operation the peer recorded since the test began.
  static int CallsOf(std::string_view AOperation) {
    int n = 0;
    for (const TServiceCall& c : Calls()) n += c.Operation == AOperation;
    return n;
  }

  // The calls recorded since the test began (a failure when the peer does not give them).
  static std::vector<TServiceCall> Calls() {
    std::string error;
    std::vector<TServiceCall> calls = FPeer->ServiceCalls(error);
    EXPECT_EQ(error, "");
    return calls;
  }

 private:
  static inline TServicesPeer* FPeer = nullptr;
  static inline std::string FStartError;
};

}  // namespace quarn::test_support
