// The fake search service (tests/peers/search_peer.py) as the tests see it: started like
// the other Python peers, scripted and read through its control paths over a plain socket
// of its own, so that what reached the peer is checked without the client under test. See
// the script for the paths.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/pvx_json.h"
#include "server/SystemInternet.h"
#include "tests/support/RealPart.h"
#include "tests/support/SoapPeer.h"

namespace quarn::test_support {

// One SOAP call the peer recorded.
struct TSearchCall {
  TPeerCall Request;
  std::string Operation;
  std::string SoapAction;
  std::string BodyNamespace;
  int Documents = 0;  // "documents" elements in the request
  std::map<std::string, std::string> ArgTypes;
};

class TSearchPeer : public TSoapPeer {
 public:
  bool Start(std::string& AError) { return TPythonPeer::Start(PeerScript("search_peer.py"), {}, AError); }

  // The service's endpoint.
  std::string ServiceURL() const { return URL("/SearchService.asmx"); }

  // The SOAP calls recorded since the last reset, oldest first.
  std::vector<TSearchCall> SearchCalls(std::string& AError) const {
    std::vector<TSearchCall> calls;
    std::unique_ptr<TJSONValue> list = Get("/calls", AError);
    if (!list || list->Kind() != TJSONKind::jsList) return calls;
    for (const auto& item : list->AsList().Items()) {
      if (item->Kind() != TJSONKind::jsObject) continue;
      const TJSONObject& o = item->AsObject();
      TSearchCall c;
      c.Request = PeerCallOf(o);
      c.Operation = soap_peer_detail::StringField(o, "operation");
      c.SoapAction = soap_peer_detail::StringField(o, "soap_action");
      c.BodyNamespace = soap_peer_detail::StringField(o, "body_ns");
      if (auto* n = o.Field("documents"); n && n->Kind() == TJSONKind::jsNumber)
        c.Documents = static_cast<int>(static_cast<const TJSONNumber*>(n)->IntValue);
      if (const TJSONValue* types = o.Field("arg_types"); types && types->Kind() == TJSONKind::jsObject)
        for (const auto& [name, value] : types->AsObject().Members())
          if (value->Kind() == TJSONKind::jsString)
            c.ArgTypes[name] = static_cast<const TJSONString*>(value.get())->Value;
      calls.push_back(std::move(c));
    }
    return calls;
  }

  // A GET of a control path answered with JSON; nullptr (and `AError`) otherwise.
  std::unique_ptr<TJSONValue> Get(std::string_view APath, std::string& AError) const {
    TPeerReply r = PeerRequest(Port, "GET", APath, "", AError);
    if (r.Status != 200) {
      if (AError.empty()) AError = std::string(APath) + " answered " + std::to_string(r.Status) + " " + r.Body;
      return nullptr;
    }
    std::unique_ptr<TJSONValue> value(JSON::ParseValue(r.Body));
    if (!value && AError.empty()) AError = std::string(APath) + " gave no JSON: " + r.Body;
    return value;
  }

  // The documents of the index AIndex that the peer holds, by their key (the field AKeyField),
  // each with its text fields; none when the peer gave no list.
  std::map<std::string, std::map<std::string, std::string>> Documents(const std::string& AIndex,
                                                                      const std::string& AKeyField) const {
    std::map<std::string, std::map<std::string, std::string>> docs;
    std::string error;
    std::unique_ptr<TJSONValue> list = Get("/documents?index=" + AIndex, error);
    if (!list || list->Kind() != TJSONKind::jsList) return docs;
    for (const auto& item : list->AsList().Items()) {
      if (item->Kind() != TJSONKind::jsObject) continue;
      std::map<std::string, std::string> fields;
      for (const auto& [name, value] : item->AsObject().Members())
        if (value->Kind() == TJSONKind::jsString) fields[name] = static_cast<const TJSONString*>(value.get())->Value;
      docs[fields[AKeyField]] = fields;
    }
    return docs;
  }
  // The text fields of the document of key AKey (none while the peer holds no such one).
  std::map<std::string, std::string> Document(const std::string& AIndex, const std::string& AKeyField,
                                              const std::string& AKey) const {
    std::map<std::string, std::map<std::string, std::string>> docs = Documents(AIndex, AKeyField);
    const auto found = docs.find(AKey);
    return found == docs.end() ? std::map<std::string, std::string>() : found->second;
  }

  // A POST of a control path with a JSON body; false (and `AError`) unless answered 200.
  bool Post(std::string_view APath, std::string_view AJson, std::string& AError) const {
    TPeerReply r = PeerRequest(Port, "POST", APath, AJson, AError, {"Content-Type: application/json"});
    if (r.Status != 200 && AError.empty())
      AError = std::string(APath) + " answered " + std::to_string(r.Status) + " " + r.Body;
    return AError.empty();
  }

  // What the next `ATimes` calls of `AOperation` ("*" for any; -1 for always) get: "fault",
  // "hold", "drop", "http500" or "exception", with `AFault` as the text.
  bool Script(std::string_view AOperation, std::string_view AKind, int ATimes, std::string_view AFault,
              std::string& AError) const {
    return Post("/script",
                "{\"operation\":" + Quoted(AOperation) + ",\"kind\":" + Quoted(AKind) +
                    ",\"times\":" + std::to_string(ATimes) + ",\"fault\":" + Quoted(AFault) + "}",
                AError);
  }

  static std::string Quoted(std::string_view AText) {
    std::string out;
    AppendJSONString(out, AText);
    return out;
  }
};

// A test suite with one search peer for all its tests, over the real outgoing transport, on
// top of ABase (a store fixture, or plain gtest). Each test starts with the peer reset, once
// ABase's own set-up went well; a suite's SetUp calls this one first and goes on only when
// the test was neither skipped nor failed.
template <class ABase = ::testing::Test>
class TSearchPeerSuite : public ABase {
 protected:
  static void SetUpTestSuite() {
    InstallCurlHttpPost();
    FPeer = new TSearchPeer();
    if (!FPeer->Start(FStartError)) FStartError = "the search peer did not start: " + FStartError;
  }
  static void TearDownTestSuite() {
    delete FPeer;
    FPeer = nullptr;
  }
  void SetUp() override {
    ABase::SetUp();
    if (this->IsSkipped() || this->HasFailure()) return;
    QUARN_REQUIRE_REAL_PART(FPeer && FPeer->Running()) << FStartError;
    ASSERT_TRUE(FPeer->ResetCalls()) << "the peer did not reset";
  }

  static TSearchPeer& Peer() { return *FPeer; }

  // The calls recorded since the test began (a failure when the peer does not give them).
  static std::vector<TSearchCall> Calls() {
    std::string error;
    std::vector<TSearchCall> calls = FPeer->SearchCalls(error);
    EXPECT_EQ(error, "");
    return calls;
  }
  static int CallsOf(std::string_view AOperation) {
    int n = 0;
    for (const TSearchCall& c : Calls()) n += c.Operation == AOperation;
    return n;
  }

 private:
  static inline TSearchPeer* FPeer = nullptr;
  static inline std::string FStartError;
};

using TSearchPeerTest = TSearchPeerSuite<>;

}  // namespace quarn::test_support
