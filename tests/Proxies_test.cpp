// The proxy handlers "spxy", "jpxy" and "upxy" end to end: the application started
// in-process with a Quarn.ini whose [Proxies] Targets names a loopback peer
// (tests/peers/soap_peer.py), whole HTTP requests through EntryProc, and on the other side
// the requests the peer recorded. A second peer that the ini does not name must never be
// reached, and a named target where nothing listens must give the handler's error answer.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hosts/Quarn.h"
#include "base/SystemSoap.h"
#include "base/pvx_json.h"
#include "tests/harness/QuarnHarness.h"
#include "tests/support/RealPart.h"
#include "tests/support/TestApplication.h"
#include "tests/support/SoapPeer.h"

namespace quarn {
namespace {

using test::RunRequest;
using test::THarnessRequest;
using test::THarnessResponse;
using test_support::TPeerCall;
using test_support::TSoapPeer;

// The peer the ini allows, one it does not name, and an allowed port where nothing listens.
TSoapPeer* gPeer = nullptr;
TSoapPeer* gOutsider = nullptr;
int gDownPort = 0;
std::string gStartError;

class ApplicationEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto peer = std::make_unique<TSoapPeer>();
    auto outsider = std::make_unique<TSoapPeer>();
    if (!peer->Start({}, gStartError) || !outsider->Start({}, gStartError)) return;
    gDownPort = test_support::ClosedLoopbackPort();
    if (gDownPort <= 0) {
      gStartError = "no free loopback port";
      return;
    }
    gPeer = peer.release();
    gOutsider = outsider.release();
    root = test_support::StartTestApplication("[Proxies]\nTargets=" + gPeer->Origin() + ", http://127.0.0.1:" +
                                              std::to_string(gDownPort) + "\n");
  }
  void TearDown() override {
    if (!root.empty()) test_support::StopTestApplication(root);
    delete gPeer;
    delete gOutsider;
    gPeer = gOutsider = nullptr;
  }
  std::string root;
};

[[maybe_unused]] auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new ApplicationEnvironment);

// Runs one request through EntryProc on a thread of its own. A proxy that does not come
// back within a minute has hung: the test program stops there, since the stuck request
// cannot be taken back.
THarnessResponse RunBounded(const THarnessRequest& ARequest) {
  struct TState {
    std::mutex Lock;
    std::condition_variable Done;
    bool Finished = false;
    THarnessResponse Response;
  };
  auto state = std::make_shared<TState>();
  std::thread worker([state, ARequest] {
    THarnessResponse r = RunRequest(ARequest, &::EntryProc);
    std::lock_guard lock(state->Lock);
    state->Response = std::move(r);
    state->Finished = true;
    state->Done.notify_all();
  });
  std::unique_lock lock(state->Lock);
  if (!state->Done.wait_for(lock, std::chrono::seconds(60), [&] { return state->Finished; })) {
    std::fprintf(stderr, "FATAL: the request %s?%s did not come back; the proxy hangs\n", ARequest.Path.c_str(),
                 ARequest.Query.c_str());
    std::fflush(stderr);
    std::_Exit(2);
  }
  lock.unlock();
  worker.join();
  return std::move(state->Response);
}

THarnessResponse Post(const std::string& APath, const std::string& AQuery, const std::string& ABody,
                      const std::string& AContentType) {
  THarnessRequest r;
  r.Method = "POST";
  r.Path = APath;
  r.Query = AQuery;
  r.Header("Host", "localhost");
  r.Header("Content-Type", AContentType);
  r.Header("Content-Length", std::to_string(ABody.size()));
  // The client's own credentials and headers stay here (see ExpectOnlyOwnHeaders).
  r.Header("Cookie", "sid=client-secret");
  r.Header("Authorization", "Basic Y2xpZW50OnNlY3JldA==");
  r.Header("X-Scenario", "fault");
  r.Body = ABody;
  r.ReadPieceSize = 1000;  // larger bodies come in many reads
  return RunBounded(r);
}

// A forwarded request carries the forwarder's own headers only: nothing of the client's
// credentials or other headers reaches the target.
void ExpectOnlyOwnHeaders(const TPeerCall& ACall) {
  for (const char* name : {"cookie", "authorization", "x-scenario"})
    EXPECT_EQ(ACall.Headers.count(name), 0u) << name << " was forwarded";
  EXPECT_EQ(ACall.Header("host"), gPeer->HostPort());
}

// "%XX" for every byte but letters and digits: a query value as a browser would send it.
std::string Encoded(const std::string& AValue) {
  static const char* const hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : AValue) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

class ProxiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_REAL_PART(gPeer) << "no Python peer: " << gStartError;
    ASSERT_TRUE(gPeer->ResetCalls());
    ASSERT_TRUE(gOutsider->ResetCalls());
  }

  static std::vector<TPeerCall> Calls(const TSoapPeer& APeer) {
    std::string error;
    std::vector<TPeerCall> calls = APeer.Calls(error);
    EXPECT_TRUE(error.empty()) << error;
    return calls;
  }

  // The peer's own answer to the request it recorded as `ACall`, asked for again directly
  // (same method, path, content type, SOAP action and body); that call is then forgotten.
  static test_support::TPeerReply Replay(const TPeerCall& ACall) {
    std::vector<std::string> headers;
    for (const char* name : {"content-type", "soapaction"})
      if (ACall.Headers.count(name)) headers.push_back(std::string(name) + ": " + ACall.Header(name));
    std::string error;
    test_support::TPeerReply r = test_support::PeerRequest(gPeer->Port, ACall.Method, ACall.Path, ACall.Body, error, headers);
    EXPECT_EQ(r.Status, 200) << ACall.Path << ": " << error;
    EXPECT_TRUE(gPeer->ResetCalls());
    return r;
  }
};

std::string SoapEnvelope(const std::string& AText) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
         "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
         "<Echo xmlns=\"urn:quarn:services\"><Text>" +
         AText + "</Text></Echo></soap:Body></soap:Envelope>\r\n";
}

// The fault string of a SOAP answer; empty when it holds no fault.
std::string FaultString(const THarnessResponse& r) {
  TSoapDocument doc;
  doc.SetValue(r.Body);
  if (!doc.FindSoapFault()) return {};
  TXMLElement* s = doc.FindFaultChild(1);
  return s ? s->ElementData.str() : std::string();
}

// The "__jsonerror__" of a JSON error answer; empty when it is none.
std::string JSONError(const THarnessResponse& r) {
  std::unique_ptr<TJSONObject> o = JSON::Parse(r.Body);
  return o ? JSONObjectToString(*o, "__jsonerror__") : std::string();
}

// ---------------------------------------------------------------------------------------
// "spxy": the body goes to the whole URL "ServiceURL" names, as a SOAP POST with the
// "soapaction" parameter; the answer comes back with a line end added.

TEST_F(ProxiesTest, SoapProxyForwardsTheEnvelopeAndReturnsTheAnswer) {
  struct TCase {
    std::string Target;      // path and query at the peer
    std::string Action;      // the "soapaction" parameter; nothing when empty
    std::string SentAction;  // the SOAPAction header the peer must see
    std::string Text;        // inside the envelope
    std::string ContentType; // of the answer to the client
  };
  const std::vector<TCase> cases = {
      {"/ok", "urn:quarn#Echo", "urn:quarn#Echo", "hello", "text/xml"},
      {"/ok", "", "\"\"", "caf\xC3\xA9 &amp; more", "text/xml"},
      {"/ok/deeper?x=1&y=a%20b", "Echo", "Echo", "with a query", "text/xml"},
      {"/echo?x=1", "Echo", "Echo", "echoed", "text/plain"},  // not XML: sent on as text
      {"/text", "Echo", "Echo", "ignored", "text/plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Target + " " + c.Action);
    const std::string body = SoapEnvelope(c.Text);
    std::string query = "cls=spxy&ServiceURL=" + Encoded(gPeer->URL(c.Target));
    if (!c.Action.empty()) query += "&soapaction=" + Encoded(c.Action);
    THarnessResponse r = Post("/quarn/ws", query, body, "text/xml; charset=utf-8");

    const std::vector<TPeerCall> calls = Calls(*gPeer);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].Method, "POST");
    EXPECT_EQ(calls[0].Path, c.Target);
    EXPECT_EQ(calls[0].Header("soapaction"), c.SentAction);
    EXPECT_EQ(calls[0].Header("content-type"), "text/xml; charset=utf-8");
    EXPECT_EQ(calls[0].Body, body);
    ExpectOnlyOwnHeaders(calls[0]);

    EXPECT_EQ(r.ReturnCode, 1);
    EXPECT_EQ(r.StatusLine, "200 OK");
    EXPECT_EQ(r.Header("Content-Type"), c.ContentType);
    EXPECT_EQ(r.Body, Replay(calls[0]).Body + "\r");
  }
}

TEST_F(ProxiesTest, SoapProxyPassesACompressedAnswerOnInflated) {
  const std::string body = SoapEnvelope("packed");
  for (const char* target : {"/gzip", "/deflate-raw", "/deflate-zlib"}) {
    THarnessResponse r = Post("/quarn/ws", "cls=spxy&ServiceURL=" + Encoded(gPeer->URL(target)), body, "text/xml");
    std::vector<TPeerCall> calls = Calls(*gPeer);
    ASSERT_EQ(calls.size(), 1u) << target;
    EXPECT_EQ(calls[0].Header("accept-encoding"), "gzip, deflate") << target;
    // The same request to the uncompressed result.
    calls[0].Path = "/ok";
    const std::string expected = Replay(calls[0]).Body;
    EXPECT_NE(expected.find("<Result>packed</Result>"), std::string::npos) << expected;
    EXPECT_EQ(r.StatusLine, "200 OK") << target;
    EXPECT_EQ(r.Header("Content-Type"), "text/xml") << target;
    EXPECT_FALSE(r.HasHeader("Content-Encoding")) << target;
    EXPECT_EQ(r.Body, expected + "\r") << target;
  }
}

TEST_F(ProxiesTest, SoapProxyTurnsAnErrorStatusIntoAFault) {
  struct TCase {
    const char* Target;
    const char* Fault;
  };
  const std::vector<TCase> cases = {
      {"/fault", "SOAP: Error (500 Internal Server Error)."},
      {"/error500", "SOAP: Error (500 Internal Server Error)."},
      {"/redirect", "SOAP: Error (302 Found)."},
      {"/nothing-here", "SOAP: Error (404 Not Found)."},
  };
  for (const auto& c : cases) {
    THarnessResponse r =
        Post("/quarn/ws", "cls=spxy&ServiceURL=" + Encoded(gPeer->URL(c.Target)), SoapEnvelope("x"), "text/xml");
    EXPECT_EQ(FaultString(r), c.Fault) << c.Target << ": " << r.Body;
    EXPECT_EQ(r.Header("Content-Type"), "text/xml") << c.Target;
    // The redirect is not followed: one call only.
    EXPECT_EQ(Calls(*gPeer).size(), 1u) << c.Target;
    ASSERT_TRUE(gPeer->ResetCalls());
  }
}

// ---------------------------------------------------------------------------------------
// "jpxy": the body goes to the URL "ServiceURL" names; the answer comes back as text.

TEST_F(ProxiesTest, JsonProxyForwardsTheBodyAndReturnsTheAnswer) {
  struct TCase {
    std::string Target;
    std::string Body;
  };
  const std::vector<TCase> cases = {
      {"/json", "{\"A\":1,\"B\":\"two\"}"},
      {"/json/op?name=a%20b&n=2", "{\"Text\":\"caf\xC3\xA9\",\"List\":[1,2,3]}"},
      {"/json", std::string(100000, 'j')},  // larger than one read of the body
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Target);
    THarnessResponse r = Post("/quarn/ws", "cls=jpxy&ServiceURL=" + Encoded(gPeer->URL(c.Target)), c.Body,
                              "application/json");

    const std::vector<TPeerCall> calls = Calls(*gPeer);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].Method, "POST");
    EXPECT_EQ(calls[0].Path, c.Target);
    EXPECT_EQ(calls[0].Body, c.Body);
    ExpectOnlyOwnHeaders(calls[0]);

    EXPECT_EQ(r.ReturnCode, 1);
    EXPECT_EQ(r.StatusLine, "200 OK");
    EXPECT_EQ(r.Header("Content-Type"), "text/plain");
    EXPECT_EQ(r.Body, Replay(calls[0]).Body + "\r");
    // What the peer answered, read back from the client's copy.
    std::unique_ptr<TJSONObject> answer = JSON::Parse(r.Body);
    ASSERT_NE(answer, nullptr) << r.Body;
    EXPECT_EQ(JSONObjectToString(*answer, "path"), c.Target);
    EXPECT_EQ(JSONObjectToString(*answer, "body"), c.Body);
  }
}

TEST_F(ProxiesTest, JsonProxyTurnsAnErrorStatusIntoAJsonError) {
  struct TCase {
    const char* Target;
    const char* Error;
  };
  const std::vector<TCase> cases = {
      {"/error500", "JSON: Error (500 Internal Server Error)."},
      {"/redirect", "JSON: Error (302 Found)."},
      {"/nothing-here", "JSON: Error (404 Not Found)."},
  };
  for (const auto& c : cases) {
    THarnessResponse r =
        Post("/quarn/ws", "cls=jpxy&ServiceURL=" + Encoded(gPeer->URL(c.Target)), "{}", "application/json");
    EXPECT_EQ(JSONError(r), c.Error) << c.Target << ": " << r.Body;
    EXPECT_EQ(r.Header("ErrorCode"), "-1") << c.Target;
    EXPECT_EQ(Calls(*gPeer).size(), 1u) << c.Target;
    ASSERT_TRUE(gPeer->ResetCalls());
  }
}

// ---------------------------------------------------------------------------------------
// "upxy": the raw body goes to "http://" + ServiceURL + "/" + the request's file name, with
// the request's query (without "ServiceURL", "cls" set to "upl") and its content type; the
// answer's bytes come back as they are.

std::string Multipart(const std::string& ABoundary, const std::string& AContent) {
  return "--" + ABoundary +
         "\r\nContent-Disposition: form-data; name=\"upid\"\r\n\r\np1\r\n--" + ABoundary +
         "\r\nContent-Disposition: form-data; name=\"PVX$UPLOADCONTENT\"; filename=\"a b.bin\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\n" +
         AContent + "\r\n--" + ABoundary + "--\r\n";
}

TEST_F(ProxiesTest, UploadProxyForwardsTheRawUploadAndReturnsTheAnswer) {
  std::string binary;
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  struct TCase {
    std::string Name;
    std::string Body;
    std::string ContentType;
  };
  const std::vector<TCase> cases = {
      {"small multipart", Multipart("XyZ123", "file content"), "multipart/form-data; boundary=XyZ123"},
      {"every byte value", Multipart("b0undary", binary + binary), "multipart/form-data; boundary=b0undary"},
      {"300 KB", Multipart("big", std::string(300000, 'u')), "multipart/form-data; boundary=big"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_TRUE(gPeer->ResetCalls());
    THarnessResponse r = Post("/quarn/store/upload.htm",
                              "cls=upxy&ServiceURL=" + gPeer->HostPort() + "/echo&cbf=done&upid=p1&name=a%20b",
                              c.Body, c.ContentType);
    // The file name is the path below the application's folder.
    const std::string forwardedPath = "/echo/store/upload.htm?cls=upl&cbf=done&upid=p1&name=a%20b";

    const std::vector<TPeerCall> calls = Calls(*gPeer);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].Method, "POST");
    EXPECT_EQ(calls[0].Path, forwardedPath);
    EXPECT_EQ(calls[0].Header("content-type"), c.ContentType);
    EXPECT_EQ(calls[0].Header("content-length"), std::to_string(c.Body.size()));
    EXPECT_EQ(calls[0].Body.size(), c.Body.size());
    EXPECT_TRUE(calls[0].Body == c.Body);
    ExpectOnlyOwnHeaders(calls[0]);

    // The peer's answer, byte for byte: the echo of what it got. (Its Content-Type is not
    // copied; the client gets the upload handler's own.)
    EXPECT_EQ(r.ReturnCode, 1);
    EXPECT_EQ(r.StatusLine, "200 OK");
    const std::string echo = "POST\n" + forwardedPath + "\n" + c.ContentType + "\n" + c.Body;
    EXPECT_EQ(r.Body.size(), echo.size());
    EXPECT_TRUE(r.Body == echo);
    EXPECT_TRUE(r.Body == Replay(calls[0]).Body);

  }
}

// The target's error answers are failures of the upload, and a compressed answer reaches
// the client as plain bytes (its Content-Encoding is not passed on).
TEST_F(ProxiesTest, UploadProxyReportsTheTargetsErrorsAndInflatesItsAnswer) {
  const std::string body = Multipart("XyZ123", "file content");
  const std::string type = "multipart/form-data; boundary=XyZ123";
  struct TCase {
    std::string Scenario;
    std::string Failure;  // the message of the callback; empty: success
  };
  for (const TCase& c : std::vector<TCase>{{"error500", "HttpProxy: Error (500)."},
                                           {"fault", "HttpProxy: Error (500)."},
                                           {"redirect", "HttpProxy: Error (302)."},
                                           {"gzip", ""},
                                           {"deflate-raw", ""}}) {
    SCOPED_TRACE(c.Scenario);
    THarnessResponse r = Post("/quarn/upload.htm",
                              "cls=upxy&cbf=done&upid=p1&ServiceURL=" + gPeer->HostPort() + "/" + c.Scenario, body, type);
    if (c.Failure.empty()) {
      EXPECT_EQ(r.StatusLine, "200 OK");
      EXPECT_TRUE(r.Body.starts_with("<?xml")) << r.Body.substr(0, 40);
      EXPECT_NE(r.Body.find("EchoResponse"), std::string::npos);
    } else {
      EXPECT_NE(r.Body.find("window.top.window.done(\"p1\",false,\"" + c.Failure + "\");"), std::string::npos)
          << r.Body;
      // Nothing of the target's own page reaches the client.
      EXPECT_EQ(r.Body.find("<html"), std::string::npos) << r.Body;
      EXPECT_EQ(r.Body.find("faultstring"), std::string::npos) << r.Body;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Several clients at once: every answer goes to the client whose request it answers.

TEST_F(ProxiesTest, ConcurrentRequestsThroughAllThreeProxiesGetTheirOwnAnswers) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 5;
  std::vector<std::string> wrong(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string tag = "t" + std::to_string(t) + "r" + std::to_string(i);
        switch ((t + i) % 3) {
          case 0: {
            THarnessResponse r = Post("/quarn/ws", "cls=spxy&ServiceURL=" + Encoded(gPeer->URL("/ok")),
                                      SoapEnvelope(tag), "text/xml");
            if (r.Body.find("<Result>" + tag + "</Result>") == std::string::npos) wrong[t] += tag + " spxy; ";
            break;
          }
          case 1: {
            const std::string body = "{\"Tag\":\"" + tag + "\"}";
            THarnessResponse r =
                Post("/quarn/ws", "cls=jpxy&ServiceURL=" + Encoded(gPeer->URL("/json")), body, "application/json");
            std::unique_ptr<TJSONObject> answer = JSON::Parse(r.Body);
            if (!answer || JSONObjectToString(*answer, "body") != body) wrong[t] += tag + " jpxy; ";
            break;
          }
          default: {
            const std::string body = Multipart("b", tag);
            THarnessResponse r = Post("/quarn/upload.htm", "cls=upxy&ServiceURL=" + gPeer->HostPort() + "/echo", body,
                                      "multipart/form-data; boundary=b");
            if (!r.Body.ends_with("\n" + body)) wrong[t] += tag + " upxy; ";
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], "") << "thread " << t;
  EXPECT_EQ(Calls(*gPeer).size(), static_cast<size_t>(kThreads * kRounds));
}

// ---------------------------------------------------------------------------------------
// Targets the ini does not name are never contacted; named ones where nothing listens give
// the handler's error answer at once.

TEST_F(ProxiesTest, ATargetNotInTheListIsRefusedWithoutContact) {
  const std::string port = std::to_string(gPeer->Port);
  const std::vector<std::string> targets = {
      gOutsider->Origin(),                     // another port
      "https://127.0.0.1:" + port,             // another scheme
      "http://localhost:" + port,              // the same address under another name
      "http://127.0.0.1:" + port + "@127.0.0.1:" + std::to_string(gOutsider->Port),
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    THarnessResponse soap =
        Post("/quarn/ws", "cls=spxy&ServiceURL=" + Encoded(target + "/ok"), SoapEnvelope("x"), "text/xml");
    EXPECT_EQ(FaultString(soap), "SOAP: Error (403 Forbidden). The proxy forwards only to the sites listed in Targets of the section [Proxies] of Quarn.ini.") << soap.Body;

    THarnessResponse json =
        Post("/quarn/ws", "cls=jpxy&ServiceURL=" + Encoded(target + "/json"), "{}", "application/json");
    EXPECT_EQ(JSONError(json), "JSON: Error (403 Forbidden). The proxy forwards only to the sites listed in Targets of the section [Proxies] of Quarn.ini.") << json.Body;
    EXPECT_EQ(json.Header("ErrorCode"), "-1");
  }
  // The upload proxy builds the scheme itself: host and port are what it is given.
  for (const std::string& target : {gOutsider->HostPort(), "localhost:" + port}) {
    SCOPED_TRACE(target);
    THarnessResponse upload = Post("/quarn/upload.htm", "cls=upxy&cbf=done&upid=p1&ServiceURL=" + target,
                                   Multipart("b", "x"), "multipart/form-data; boundary=b");
    EXPECT_NE(upload.Body.find("window.top.window.done(\"p1\",false,\"HttpProxy: Error (403). The proxy forwards only to the sites listed in Targets of the section [Proxies] of Quarn.ini.\");"),
              std::string::npos)
        << upload.Body;
  }
  // A request that came over HTTPS is forwarded as https: not the allowed http origin.
  THarnessRequest https;
  https.Method = "POST";
  https.Path = "/quarn/upload.htm";
  https.Query = "cls=upxy&cbf=done&upid=p1&ServiceURL=" + gPeer->HostPort();
  https.Https = true;
  https.ServerPort = "443";
  https.Header("Host", "localhost");
  https.Header("Content-Type", "multipart/form-data; boundary=b");
  https.Body = Multipart("b", "x");
  https.Header("Content-Length", std::to_string(https.Body.size()));
  THarnessResponse upload = RunBounded(https);
  EXPECT_NE(upload.Body.find("HttpProxy: Error (403). The proxy forwards only to the sites listed in Targets of the section [Proxies] of Quarn.ini."), std::string::npos) << upload.Body;

  EXPECT_TRUE(Calls(*gPeer).empty());
  EXPECT_TRUE(Calls(*gOutsider).empty());
}

TEST_F(ProxiesTest, ATargetThatIsDownGivesTheErrorAnswer) {
  const std::string down = "127.0.0.1:" + std::to_string(gDownPort);

  THarnessResponse soap =
      Post("/quarn/ws", "cls=spxy&ServiceURL=" + Encoded("http://" + down + "/ok"), SoapEnvelope("x"), "text/xml");
  EXPECT_EQ(soap.ReturnCode, 1);
  const std::string fault = FaultString(soap);
  EXPECT_FALSE(fault.empty()) << soap.Body;
  EXPECT_NE(fault, "SOAP: Error (403 Forbidden). The proxy forwards only to the sites listed in Targets of the section [Proxies] of Quarn.ini.");

  THarnessResponse json =
      Post("/quarn/ws", "cls=jpxy&ServiceURL=" + Encoded("http://" + down + "/json"), "{}", "application/json");
  EXPECT_EQ(json.ReturnCode, 1);
  EXPECT_EQ(json.Header("ErrorCode"), "-1");
  const std::string error = JSONError(json);
  EXPECT_FALSE(error.empty()) << json.Body;
  EXPECT_NE(error, "JSON: Error (403 Forbidden). The proxy forwards only to the sites listed in Targets of the section [Proxies] of Quarn.ini.");

  THarnessResponse upload = Post("/quarn/upload.htm", "cls=upxy&cbf=done&upid=p1&ServiceURL=" + down,
                                 Multipart("b", "x"), "multipart/form-data; boundary=b");
  EXPECT_EQ(upload.ReturnCode, 1);
  EXPECT_NE(upload.Body.find("window.top.window.done(\"p1\",false,\"HttpProxy: Error (0).\");"), std::string::npos)
      << upload.Body;

  EXPECT_TRUE(Calls(*gPeer).empty());
}

}  // namespace
}  // namespace quarn
