#include "server/SystemInternet.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/SystemUtilities.h"
#include "base/Winux.h"
#include "base/pvx_json.h"
#include "tests/support/RealPart.h"
#include "tests/support/SoapPeer.h"

extern char** environ;

namespace quarn {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------
// The Python peer (tests/peers/soap_peer.py), started per test suite and stopped by its id.

using TPeer = test_support::TSoapPeer;

// The requests the peer recorded since the last reset.
std::vector<test_support::TPeerCall> Calls(const TPeer& peer) {
  std::string error;
  std::vector<test_support::TPeerCall> calls = peer.Calls(error);
  EXPECT_TRUE(error.empty()) << error;
  return calls;
}

void ResetCalls(const TPeer& peer) { EXPECT_TRUE(peer.ResetCalls()); }

// A port on 127.0.0.1 that nothing listens on.
int ClosedPort() { return test_support::ClosedLoopbackPort(); }

const std::string kEchoRequest =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body>"
    "<Echo><Text>zz</Text></Echo></SOAP-ENV:Body></SOAP-ENV:Envelope>\r\n";

// Restores every process-wide setting a test may change.
void RestoreSettings() {
  InstallCurlHttpPost();
  SetHttpConnectionReuse(true);
  SetOutgoingTimeouts(cDefaultTimeout, cReadTimeout);
  SetOutgoingCAFile("");
  SetHttpReplyLimit(cDefaultHttpReplyLimit);
  SetProxyAllowedTargets({});
}

class PeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    FPeer = new TPeer();
    if (!FPeer->Start({}, FStartError)) {
      delete FPeer;
      FPeer = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete FPeer;
    FPeer = nullptr;
  }
  void SetUp() override {
    QUARN_REQUIRE_REAL_PART(FPeer) << "no Python peer: " << FStartError;
    RestoreSettings();
    ResetCalls(*FPeer);
  }
  void TearDown() override { RestoreSettings(); }

  const TPeer& Peer() const { return *FPeer; }

  static TPeer* FPeer;
  static std::string FStartError;
};

TPeer* PeerTest::FPeer = nullptr;
std::string PeerTest::FStartError;

// ---------------------------------------------------------------------------------------
// The transport.

TEST(SystemInternet, TransportIsInstalledWhenTheLibraryLoads) {
  const THttpPostImpl* installed = HttpPostImpl.Target<THttpPostImpl>();
  ASSERT_NE(installed, nullptr);
  EXPECT_EQ(*installed, &HTTPClient_PostCurl);
}

TEST_F(PeerTest, PostSendsTheHeadersAndTheBodyAsTheyAre) {
  const std::string big(200000, 'b');
  struct TCase {
    std::string Action, ExpectedHeader, Body;
  };
  const std::vector<TCase> cases = {
      {"", "\"\"", kEchoRequest},
      {"Echo", "Echo", kEchoRequest},
      {"\"urn:quarn#Echo\"", "\"urn:quarn#Echo\"", big},
  };
  for (const auto& c : cases) {
    ResetCalls(Peer());
    std::string reply, status;
    EXPECT_EQ(SendSoapHTTPRequest(Peer().URL("/ok"), c.Action, lvSSLv3, c.Body, reply, status), 200);
    EXPECT_EQ(status, "OK");
    auto calls = Calls(Peer());
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].Method, "POST");
    EXPECT_EQ(calls[0].Path, "/ok");
    EXPECT_EQ(calls[0].Headers["soapaction"], c.ExpectedHeader);
    EXPECT_EQ(calls[0].Headers["content-type"], "text/xml; charset=utf-8");
    EXPECT_EQ(calls[0].Headers["accept-encoding"], "gzip, deflate");
    EXPECT_EQ(calls[0].Headers.count("expect"), 0u);
    EXPECT_EQ(calls[0].Body, c.Body);
  }
}

TEST_F(PeerTest, CompressedRepliesReachTheCallerInflated) {
  for (const char* scenario : {"/gzip", "/deflate-raw", "/deflate-zlib", "/ok"}) {
    std::string reply, status;
    EXPECT_EQ(SendSoapHTTPRequest(Peer().URL(scenario), "Echo", lvSSLv3, kEchoRequest, reply, status), 200)
        << scenario;
    EXPECT_NE(reply.find("<EchoResponse><Result>zz</Result></EchoResponse>"), std::string::npos) << scenario;
  }
  // The transport itself hands the bytes over as they came, with their encoding.
  std::string reply, status, encoding;
  EXPECT_EQ(HTTPClient_PostCurl(Peer().URL("/gzip"), "", lvSSLv3, kEchoRequest, reply, status, encoding), 200);
  EXPECT_EQ(encoding, "gzip");
  ASSERT_GE(reply.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(reply[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(reply[1]), 0x8b);
}

TEST_F(PeerTest, EveryStatusComesBackWithItsBody) {
  struct TCase {
    const char* Path;
    int32_t Code;
    const char* Status;
    const char* BodyPart;
  };
  const std::vector<TCase> cases = {
      {"/ok", 200, "OK", "<Result>zz</Result>"},
      {"/fault", 500, "Internal Server Error", "<faultstring>Boom happened</faultstring>"},
      {"/error500", 500, "Internal Server Error", "Internal error"},
      {"/text", 200, "OK", "Service is up"},
      {"/redirect", 302, "Found", "moved"},
      {"/nothing-here", 404, "Not Found", "unknown scenario"},
  };
  for (const auto& c : cases) {
    ResetCalls(Peer());
    std::string reply, status;
    EXPECT_EQ(SendSoapHTTPRequest(Peer().URL(c.Path), "Echo", lvSSLv3, kEchoRequest, reply, status), c.Code)
        << c.Path;
    EXPECT_EQ(status, c.Status) << c.Path;
    EXPECT_NE(reply.find(c.BodyPart), std::string::npos) << c.Path << ": " << reply;
    // One request only: a redirect is not followed.
    EXPECT_EQ(Calls(Peer()).size(), 1u) << c.Path;
  }
}

TEST_F(PeerTest, UpperCaseSchemeIsAccepted) {
  std::string reply, status;
  std::string url = "HTTP://127.0.0.1:" + std::to_string(Peer().Port) + "/ok";
  EXPECT_EQ(SendSoapHTTPRequest(url, "Echo", lvSSLv3, kEchoRequest, reply, status), 200);
}

TEST_F(PeerTest, TransportFailuresRaiseWithTheFailureText) {
  SetOutgoingTimeouts(3000, 1000);
  struct TCase {
    const char* Name;
    std::string URL, Action;
  };
  const std::vector<TCase> cases = {
      {"connection refused", "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/ok", "Echo"},
      {"stalled reply", Peer().URL("/slow?ms=5000"), "Echo"},
      {"other protocol", "ftp://127.0.0.1:" + std::to_string(Peer().Port) + "/", "Echo"},
      {"line break in the action", Peer().URL("/ok"), "Echo\r\nX-Injected: 1"},
      {"line break in the URL", Peer().URL("/ok HTTP/1.1\r\nX-Injected: 1\r\n"), "Echo"},
  };
  for (const auto& c : cases) {
    std::string reply = "old", status;
    try {
      SendSoapHTTPRequest(c.URL, c.Action, lvSSLv3, kEchoRequest, reply, status);
      ADD_FAILURE() << c.Name << ": no exception";
    } catch (const EHttpTransportError& e) {
      EXPECT_FALSE(e.Message().empty()) << c.Name;
      EXPECT_EQ(status, e.Message()) << c.Name;
    }
    EXPECT_TRUE(reply.empty()) << c.Name;
  }
  // Nothing with the injected header line reached the peer.
  for (const auto& call : Calls(Peer())) EXPECT_EQ(call.Headers.count("x-injected"), 0u);
}

TEST_F(PeerTest, AStoppingCallerCancelsItsCallOnTheWire) {
  SetOutgoingTimeouts(30000, 30000);
  std::atomic<bool> stop{false};
  std::string reply = "old", status, failure;
  std::chrono::steady_clock::duration took{};
  std::thread caller([&] {
    const TOutgoingCallCancel cancel(&stop);
    const auto started = std::chrono::steady_clock::now();
    try {
      SendSoapHTTPRequest(Peer().URL("/slow?ms=20000"), "Echo", lvSSLv3, kEchoRequest, reply, status);
    } catch (const EHttpTransportError& e) {
      failure = e.Message();
    }
    took = std::chrono::steady_clock::now() - started;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  caller.join();
  EXPECT_EQ(failure, "The call was cancelled: its caller is stopping");
  // The peer answers after 20 s: only a call given up before its answer ends sooner.
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_TRUE(reply.empty());
  // Another thread, and this one outside any scope, are not cancelled by the flag.
  EXPECT_FALSE(OutgoingCallCancelled());
  reply.clear();
  EXPECT_EQ(SendSoapHTTPRequest(Peer().URL("/ok"), "Echo", lvSSLv3, kEchoRequest, reply, status), 200);
}

TEST_F(PeerTest, RepliesAreBounded) {
  SetHttpReplyLimit(100000);
  struct TCase {
    const char* Path;
    bool Fails;
  };
  const std::vector<TCase> cases = {
      {"/big?size=90000", false},
      {"/big?size=200000", true},          // declared larger than the limit
      {"/bomb?size=90000", false},
      {"/bomb?size=3000000", true},        // small on the wire, too large inflated
  };
  for (const auto& c : cases) {
    std::string reply, status;
    if (c.Fails) {
      EXPECT_THROW(SendSoapHTTPRequest(Peer().URL(c.Path), "", lvSSLv3, "", reply, status), EHttpTransportError)
          << c.Path;
      EXPECT_TRUE(reply.empty());
    } else {
      EXPECT_EQ(SendSoapHTTPRequest(Peer().URL(c.Path), "", lvSSLv3, "", reply, status), 200) << c.Path;
      EXPECT_EQ(reply.size(), 90000u) << c.Path;
    }
  }
}

TEST_F(PeerTest, ConnectionsAreReusedPerThreadWhenSwitchedOn) {
  for (bool reuse : {true, false}) {
    SetHttpConnectionReuse(reuse);
    ResetCalls(Peer());
    for (int i = 0; i < 3; ++i) {
      std::string reply, status;
      ASSERT_EQ(SendSoapHTTPRequest(Peer().URL("/ok"), "Echo", lvSSLv3, kEchoRequest, reply, status), 200);
    }
    auto calls = Calls(Peer());
    ASSERT_EQ(calls.size(), 3u);
    if (reuse) {
      EXPECT_EQ(calls[0].ClientPort, calls[1].ClientPort);
      EXPECT_EQ(calls[1].ClientPort, calls[2].ClientPort);
    } else {
      EXPECT_NE(calls[0].ClientPort, calls[1].ClientPort);
      EXPECT_NE(calls[1].ClientPort, calls[2].ClientPort);
    }
  }
}

TEST_F(PeerTest, ManyThreadsPostAtOnce) {
  constexpr int kThreads = 8, kCalls = 15;
  std::vector<int> good(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        std::string text = "t" + std::to_string(t) + "c" + std::to_string(i);
        std::string body = "<Echo><Text>" + text + "</Text></Echo>";
        std::string reply, status;
        try {
          if (SendSoapHTTPRequest(FPeer->URL(i % 2 ? "/gzip" : "/ok"), "Echo", lvSSLv3, body, reply, status) == 200 &&
              reply.find("<Result>" + text + "</Result>") != std::string::npos)
            ++good[t];
        } catch (...) {
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(good[t], kCalls) << "thread " << t;
}

// ---------------------------------------------------------------------------------------
// The SOAP client over the real transport.

TEST_F(PeerTest, SoapClientRoundTrips) {
  struct TCase {
    const char* Path;
    std::string Result;       // expected result, when the call succeeds
    std::string Error;        // expected message, when it raises
    std::string ErrorCode;    // the fault's ErrorCode text
  };
  const std::string url = Peer().URL("");
  const std::vector<TCase> cases = {
      {"/ok", "zz", "", ""},
      {"/gzip", "zz", "", ""},
      {"/deflate-zlib", "zz", "", ""},
      {"/fault", "", "Remote error: Boom happened (" + url + "/fault)", "611"},
      {"/fault-own", "", "Remote error: No such user (" + url + "/fault-own)", "404"},
      {"/error500", "", "SOAP error in Echo : unable to connect to server " + url + "/error500 with code 500", ""},
      {"/text", "", "SOAP error in Echo : unable to connect to server " + url + "/text with code 200", ""},
      {"/empty", "", "SOAP error in Echo : unable to connect to server " + url + "/empty with code 200", ""},
      {"/redirect", "", "SOAP error in Echo : unable to connect to server " + url + "/redirect with code 302", ""},
  };
  for (const auto& c : cases) {
    TSoapHttpClient client;
    client.SetURL(Peer().URL(c.Path));
    client.BeginInvoke("", "Echo xmlns=\"urn:quarn:services\"", "EchoResponse", "Echo", ssRPC);
    client.RequestBody()->WriteString("Text", "zz");
    try {
      // As the service proxies do: the call, then the fault texts (a fault is not raised
      // by Invoke itself).
      client.Invoke();
      Assert_SOAP(client, "");
      std::string result;
      client.ReplyBody()->ReadString("Result", result);
      EXPECT_EQ(result, c.Result) << c.Path;
      EXPECT_TRUE(c.Error.empty()) << c.Path << ": no error";
    } catch (const EPVXException& e) {
      EXPECT_EQ(e.Message(), c.Error) << c.Path;
      EXPECT_EQ(client.ErrorCode(), c.ErrorCode) << c.Path;
    }
    client.EndInvoke();
  }
}

// ---------------------------------------------------------------------------------------
// The request forwarder.

TEST(ProxyHttpRequest, SetDelimitedTextSplitsLikeTheFramework) {
  struct TCase {
    std::string Text;
    std::vector<std::string> Items;
  };
  const std::vector<TCase> cases = {
      {"a=1&b=2", {"a=1", "b=2"}},
      {"  a=1&  b = 2 ", {"a=1", "b = 2 "}},
      {"a=1&", {"a=1", ""}},
      {"&a", {"", "a"}},
      {"\"x&y\"&z", {"x&y", "z"}},
      {"\"say \"\"hi\"\"\"&z", {"say \"hi\"", "z"}},
      {"\"open", {"open"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    TStringList list;
    list.Add("stale");
    TProxyHttpRequest::SetDelimitedText(list, c.Text, '&');
    std::vector<std::string> got;
    for (int i = 0; i < list.Count(); ++i) got.push_back(list[i]);
    EXPECT_EQ(got, c.Items) << c.Text;
  }
}

TEST(ProxyHttpRequest, BuildURLRewritesTheQuery) {
  struct TCase {
    TProxySource Source;
    std::string Cls, Expected;
  };
  TProxySource base;
  base.ServiceURL = "svc.example:8080";
  base.FileName = "/Quarn/run.dll";
  base.QueryString = "ServiceURL=svc.example:8080&cls=cpxy&name=a%20b&x=1";
  auto with = [&](auto change) {
    TProxySource s = base;
    change(s);
    return s;
  };
  const std::vector<TCase> cases = {
      {base, "", "http://svc.example:8080/Quarn/run.dll"},
      {base, "upl", "http://svc.example:8080/Quarn/run.dll?cls=upl&name=a%20b&x=1"},
      {with([](TProxySource& s) { s.QueryString = "x=1"; }), "soap", "http://svc.example:8080/Quarn/run.dll?x=1&cls=soap"},
      {with([](TProxySource& s) { s.QueryString = ""; }), "soap", "http://svc.example:8080/Quarn/run.dll?cls=soap"},
      {with([](TProxySource& s) { s.Https = true; }), "", "https://svc.example:8080/Quarn/run.dll"},
      {with([](TProxySource& s) { s.ForwardedProto = "HTTPS"; }), "", "https://svc.example:8080/Quarn/run.dll"},
      {with([](TProxySource& s) { s.ForwardedProto = "http"; }), "", "http://svc.example:8080/Quarn/run.dll"},
      {with([](TProxySource& s) { s.DebugMode = true; }), "upl",
       "http://svc.example:8080/Quarn/run.dll?cls=upl&name=a%20b&x=1&dbg=true"},
      {with([](TProxySource& s) { s.QueryString = "q=a+b&r=%2F%26"; }), "json",
       "http://svc.example:8080/Quarn/run.dll?q=a%20b&r=%2F%26&cls=json"},
      {with([](TProxySource& s) { s.FileName = "page.htm"; }), "", "http://svc.example:8080/page.htm"},
  };
  for (const auto& c : cases) EXPECT_EQ(TProxyHttpRequest::BuildURL(c.Source, c.Cls), c.Expected) << c.Expected;
}

TEST(ProxyHttpRequest, OnlyConfiguredTargetsAreAllowed) {
  SetProxyAllowedTargets({"http://127.0.0.1:8080", "HTTPS://Search.Example.com/ignored/path", "not a url"});
  struct TCase {
    const char* URL;
    bool Allowed;
  };
  const std::vector<TCase> cases = {
      {"http://127.0.0.1:8080/x?y=1", true},
      {"HTTP://127.0.0.1:8080/", true},
      {"https://search.example.com/q", true},
      {"https://search.example.com:443/q", true},
      {"http://search.example.com/q", false},       // other scheme
      {"https://search.example.com:8443/q", false}, // other port
      {"http://127.0.0.1:80/", false},
      {"http://127.0.0.1:8080@evil.example/", false},
      {"http://evil.example/?http://127.0.0.1:8080", false},
      {"https://search.example.com.evil.example/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ProxyTargetAllowed(c.URL), c.Allowed) << c.URL;
  SetProxyAllowedTargets({});
  EXPECT_FALSE(ProxyTargetAllowed("http://127.0.0.1:8080/x"));
}

TEST(ProxyHttpRequest, TargetsAreComparedInOneFormAndServicesAreNeverTargets) {
  SetProxyAllowedTargets({"http://127.0.0.1:8080", "http://localhost:9000", "http://[::1]:7000",
                          "https://acl.example.com", "http://Portal.Example.org."});
  SetProxyRefusedServices({"https://acl.example.com/svc?cls=soap", "http://127.0.0.1:9000/identity"});
  struct TCase {
    const char* URL;
    bool Allowed;
  };
  const std::vector<TCase> cases = {
      // One address in its many forms.
      {"http://2130706433:8080/", true},
      {"http://0x7f000001:8080/", true},
      {"http://0177.0.0.1:8080/", true},
      {"http://127.1:8080/", true},
      {"http://127.0.0.1.:8080/", true},
      {"http://127.0.0.1:08080/", true},
      {"http://[::ffff:127.0.0.1]:8080/", true},
      {"http://[0:0:0:0:0:0:0:1]:7000/", true},
      {"http://portal.example.org/", true},
      {"http://PORTAL.example.org.:80/", true},
      // A user or password is never sent through a proxy.
      {"http://user@127.0.0.1:8080/", false},
      {"http://user:pw@127.0.0.1:8080/", false},
      {"http://127.0.0.1:8080@evil.example/", false},
      // A service stays refused though the list names it, whatever the spelling or scheme.
      {"https://acl.example.com/svc", false},
      {"https://ACL.example.com.:443/", false},
      {"http://acl.example.com:443/", false},
      {"http://2130706433:9000/", false},
      {"http://127.0.0.1:9000/", false},
      // Not http or https, or no port that is one.
      {"ftp://127.0.0.1:8080/", false},
      {"http://127.0.0.1:0/", false},
      {"http://127.0.0.1:65536/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ProxyTargetAllowed(c.URL), c.Allowed) << c.URL;
  SetProxyRefusedServices({});
  EXPECT_TRUE(ProxyTargetAllowed("http://127.0.0.1:9000/") == false);  // not listed either
  SetProxyAllowedTargets({});
}

// A name that the list allows but that leads to a service's address and port is refused when
// the forwarder connects, for the script and form proxies and for the SOAP and JSON ones: the
// service's peer never hears of the call.
TEST_F(PeerTest, ProxiesNeverConnectToAServiceWhateverNameLeadsThere) {
  const std::string port = std::to_string(Peer().Port);
  SetProxyRefusedServices({Peer().URL("/security/?cls=soap")});
  SetProxyAllowedTargets({"http://localhost:" + port, "http://0.0.0.0:" + port});
  for (const std::string& host : {"localhost:" + port, "0.0.0.0:" + port}) {
    SCOPED_TRACE(host);
    ResetCalls(Peer());
    TProxySource source;
    source.ServiceURL = host;
    source.FileName = "/echo";
    THttpStream response;
    TProxyHttpRequest proxy;
    try {
      proxy.Run(source, "", "GET", nullptr, response);
      ADD_FAILURE() << "forwarded to a service";
    } catch (const EPVXException& e) {
      EXPECT_EQ(e.Message(), HttpProxyTargetRefusal());
    }
    std::string reply, status;
    {
      TProxyCallScope proxied;
      EXPECT_THROW(SendSoapHTTPRequest("http://" + host + "/ok", "", lvTLSv1, "<x/>", reply, status), std::exception);
      EXPECT_EQ(status, HttpProxyTargetRefusal());
    }
    EXPECT_TRUE(Calls(Peer()).empty());
    // The server's own calls reach the service as before.
    EXPECT_EQ(SendSoapHTTPRequest("http://" + host + "/ok", "", lvTLSv1, "<Text>own</Text>", reply, status), 200);
  }
  SetProxyRefusedServices({});
  SetProxyAllowedTargets({});
}

TEST_F(PeerTest, ProxyForwardsToAnAllowedTarget) {
  SetProxyAllowedTargets({Peer().URL("")});
  TProxySource source;
  source.ServiceURL = "127.0.0.1:" + std::to_string(Peer().Port);
  source.FileName = "/echo";
  source.QueryString = "ServiceURL=" + source.ServiceURL + "&cls=fpxy&a=1";
  source.ContentType = "application/x-www-form-urlencoded";

  struct TCase {
    const char* Method;
    const char* Cls;
    std::string Expected;
  };
  const std::vector<TCase> cases = {
      {"POST", "upl", "POST\n/echo?cls=upl&a=1\napplication/x-www-form-urlencoded\nf=1&g=2"},
      {"GET", "", "GET\n/echo\n\n"},
  };
  for (const auto& c : cases) {
    TStringStream body("xxf=1&g=2");
    body.SetPosition(2);  // the rest of the stream is the body
    THttpStream response;
    response.WriteString("<");
    TProxyHttpRequest proxy;
    proxy.Run(source, c.Cls, c.Method, &body, response);
    EXPECT_EQ(response.View(), "<" + c.Expected) << c.Method;
    EXPECT_EQ(proxy.ResultCode, 200);
  }

  // Headers are not passed on, so a compressed answer arrives inflated: the client is
  // never sent encoded bytes it was not told about.
  TProxyHttpRequest proxy;
  for (const char* encoded : {"/gzip", "/deflate-raw", "/deflate-zlib"}) {
    source.FileName = encoded;
    THttpStream response;
    proxy.Run(source, "", "GET", nullptr, response);
    EXPECT_TRUE(response.View().starts_with("<?xml")) << encoded << ": " << response.View().substr(0, 20);
  }

  // Anything but a 2xx answer fails the forwarded call, and its body is not appended.
  struct TFailure {
    const char* File;
    const char* Message;
  };
  for (const TFailure& f : {TFailure{"/error500", "HttpProxy: Error (500)."}, {"/fault", "HttpProxy: Error (500)."},
                            {"/redirect", "HttpProxy: Error (302)."}}) {
    source.FileName = f.File;
    THttpStream response;
    response.WriteString("<");
    try {
      proxy.Run(source, "", "GET", nullptr, response);
      ADD_FAILURE() << f.File << " was taken as success";
    } catch (const EPVXException& e) {
      EXPECT_EQ(e.Message(), f.Message) << f.File;
    }
    EXPECT_EQ(response.View(), "<") << f.File;
    EXPECT_FALSE(proxy.LastError.empty()) << f.File;
  }

  // Answers are bounded like every outgoing reply, inflated or not.
  SetHttpReplyLimit(1000);
  source.QueryString = "size=5000";
  for (const char* large : {"/big", "/bomb"}) {
    source.FileName = large;
    THttpStream big;
    try {
      proxy.Run(source, "", "GET", nullptr, big);
      ADD_FAILURE() << "an answer over the limit was accepted: " << large;
    } catch (const EPVXException& e) {
      EXPECT_EQ(e.Message(), "HttpProxy: Error (200).") << large;
    }
    EXPECT_LE(big.GetSize(), 1000) << large;
  }
}

TEST_F(PeerTest, ProxyRefusesOtherTargetsWithoutConnecting) {
  for (bool configured : {false, true}) {
    // Unconfigured: nothing is allowed. Configured: another port of the same host only.
    SetProxyAllowedTargets(configured ? std::vector<std::string>{"http://127.0.0.1:1"} : std::vector<std::string>{});
    ResetCalls(Peer());
    TProxySource source;
    source.ServiceURL = "127.0.0.1:" + std::to_string(Peer().Port);
    source.FileName = "/echo";
    THttpStream response;
    TProxyHttpRequest proxy;
    try {
      proxy.Run(source, "", "GET", nullptr, response);
      ADD_FAILURE() << "forwarded to a target that is not allowed";
    } catch (const EPVXException& e) {
      EXPECT_EQ(e.Message(), "HttpProxy: Error (403). The proxy forwards only to the sites listed in Targets of the section [Proxies] of Quarn.ini.");
    }
    EXPECT_EQ(response.GetSize(), 0);
    EXPECT_TRUE(Calls(Peer()).empty());
  }
}

TEST_F(PeerTest, ProxyFailureRaisesTheProxyError) {
  const std::string target = "127.0.0.1:" + std::to_string(ClosedPort());
  SetProxyAllowedTargets({"http://" + target});
  TProxySource source;
  source.ServiceURL = target;
  source.FileName = "/x";
  THttpStream response;
  TProxyHttpRequest proxy;
  try {
    proxy.Run(source, "", "POST", nullptr, response);
    ADD_FAILURE() << "no error";
  } catch (const EPVXException& e) {
    EXPECT_EQ(e.Message(), "HttpProxy: Error (0).");
  }
  EXPECT_FALSE(proxy.LastError.empty());
}

// ---------------------------------------------------------------------------------------
// The HTTP monitor message.

TEST(HttpMonitor, MessageListsTheNonEmptyItemsInOrder) {
  THttpMonitorRequest req;
  req.Method = "POST";
  req.Protocol = "HTTP/1.1";
  req.URL = "/Quarn/run.dll";
  req.Query = "cls=soap";
  req.Host = "127.0.0.1:8080";
  req.Body = "<req/>";
  req.Fields = {{"user-agent", " probe \"1\" "}, {"Cookie", "sid=secret"}, {"Authorization", "Basic abc"},
                {"Accept", ""}};
  THttpMonitorResponse res;
  res.StatusLine = "200 OK";
  res.Time = "12 ms";
  res.Body = "<res/>";
  res.Size = 6;
  res.UncompressedSize = 6;
  res.Fields = {{"Content-Type", "text/xml"}};

  const std::string items =
      "\"REQ_POST: /Quarn/run.dll HTTP/1.1\",\"REQ_URL: /Quarn/run.dll\","
      "\"REQ_Query: http://127.0.0.1:8080/Quarn/run.dll?cls=soap\",\"REQ_Host: 127.0.0.1:8080\","
      "\"REQ_User-Agent: probe `1`\",\"REQ_Cookie: ***\",\"REQ_Authorization: ***\","
      "\"RES_Content-Type: text/xml\",\"RES_Content-length(Uncompressed): 6\",\"RES_Status: 200 OK\","
      "\"RES_Time: 12 ms\"";
  EXPECT_EQ(HttpMonitorMessage(req, res, false), "HTTP~$!@$^" + items + "~$!@$^<req/>@@@@<res/>");
  EXPECT_EQ(HttpMonitorMessage(req, res, true), "HTTP~$!@$^" + items + "~$!@$^[Request BODY]@@@@[Response BODY]");

  // A compressed body: both sizes, and the body is not shown.
  res.Size = 4;
  res.UncompressedSize = 6;
  std::string msg = HttpMonitorMessage(req, res, false);
  EXPECT_NE(msg.find("\"RES_Content-length(Compressed): 4 (6)\""), std::string::npos);
  EXPECT_EQ(msg.find("Content-length(Uncompressed)"), std::string::npos);
  EXPECT_TRUE(msg.ends_with("<req/>@@@@"));
  EXPECT_EQ(msg.find("secret"), std::string::npos);
}

// ---------------------------------------------------------------------------------------

TEST(SystemInternet, IsPortFreeSeesABoundPort) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t port = ntohs(a.sin_port);
  EXPECT_FALSE(IsPortFree(port, true));
  EXPECT_FALSE(IsPortFree(port, false));
  close(fd);
  EXPECT_TRUE(IsPortFree(port, true));
  EXPECT_TRUE(IsPortFree(port, false));
}

// ---------------------------------------------------------------------------------------
// TLS: a test CA and a server certificate for 127.0.0.1, made with the openssl command.

bool RunCommand(const std::vector<std::string>& args) {
  std::vector<std::string> a = args;
  std::vector<char*> argv;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/quarn-tls-XXXXXX";
    if (!mkdtemp(tmpl)) {
      FError = "cannot make a temporary folder";
      return;
    }
    FDir = tmpl;
    const std::string d = FDir.string() + "/";
    std::ofstream(d + "ext.cnf") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
    const bool made =
        RunCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "ca.key", "-out", d + "ca.pem",
             "-days", "2", "-subj", "/CN=Quarn Test CA"}) &&
        RunCommand({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "server.key", "-out", d + "server.csr",
             "-subj", "/CN=127.0.0.1"}) &&
        RunCommand({"openssl", "x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.pem", "-CAkey", d + "ca.key",
             "-CAcreateserial", "-out", d + "server.pem", "-days", "2", "-extfile", d + "ext.cnf"});
    if (!made) {
      FError = "openssl could not make the test certificates";
      return;
    }
    FPeer = new TPeer();
    if (!FPeer->Start({"--tls", d + "server.pem", d + "server.key"}, FError)) {
      delete FPeer;
      FPeer = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete FPeer;
    FPeer = nullptr;
    if (!FDir.empty()) fs::remove_all(FDir);
  }
  void SetUp() override {
    QUARN_REQUIRE_REAL_PART(FPeer) << "no TLS peer: " << FError;
    RestoreSettings();
  }
  void TearDown() override { RestoreSettings(); }

  static std::string CAFile() { return FDir.string() + "/ca.pem"; }

  static TPeer* FPeer;
  static fs::path FDir;
  static std::string FError;
};

TPeer* TlsTest::FPeer = nullptr;
fs::path TlsTest::FDir;
std::string TlsTest::FError;

TEST_F(TlsTest, UnknownCAIsRefused) {
  std::string reply, status;
  EXPECT_THROW(SendSoapHTTPRequest(FPeer->URL("/ok", "https"), "Echo", lvSSLv3, kEchoRequest, reply, status),
               EHttpTransportError);
  EXPECT_TRUE(reply.empty());
}

TEST_F(TlsTest, TrustedTestCAWorksForEveryVersionChoice) {
  SetOutgoingCAFile(CAFile());
  for (TSoapSSLVersion v : {lvSSLv2, lvSSLv23, lvSSLv3, lvTLSv1}) {
    for (const char* scheme : {"https", "HTTPS"}) {
      std::string reply, status;
      EXPECT_EQ(SendSoapHTTPRequest(FPeer->URL("/gzip", scheme), "Echo", v, kEchoRequest, reply, status), 200)
          << scheme << " " << int(v);
      EXPECT_NE(reply.find("<Result>zz</Result>"), std::string::npos);
    }
  }
}

TEST_F(TlsTest, HostNameMustMatchTheCertificate) {
  SetOutgoingCAFile(CAFile());
  // The certificate names 127.0.0.1 only.
  std::string reply, status;
  std::string url = "https://localhost:" + std::to_string(FPeer->Port) + "/ok";
  EXPECT_THROW(SendSoapHTTPRequest(url, "Echo", lvSSLv3, kEchoRequest, reply, status), EHttpTransportError);
}

TEST_F(TlsTest, OldProtocolVersionsAreRefused) {
  const std::string d = FDir.string() + "/";
  TPeer old;
  std::string error;
  QUARN_REQUIRE_REAL_PART(old.Start({"--tls", d + "server.pem", d + "server.key", "--tls-max", "1.1"}, error))
      << "no TLS 1.1 peer: " << error;
  SetOutgoingCAFile(CAFile());
  std::string reply, status;
  EXPECT_THROW(SendSoapHTTPRequest(old.URL("/ok", "https"), "Echo", lvTLSv1, kEchoRequest, reply, status),
               EHttpTransportError);
}

TEST_F(TlsTest, SoapClientOverTlsDoesNotFollowRedirects) {
  SetOutgoingCAFile(CAFile());
  TSoapHttpClient client;
  client.BeginInvoke(FPeer->URL("/redirect", "https"), "Echo", "EchoResponse", "Echo", ssRPC);
  try {
    client.Invoke();
    ADD_FAILURE() << "no error";
  } catch (const EPVXException& e) {
    EXPECT_TRUE(e.Message().ends_with("with code 302")) << e.Message();
  }
  client.EndInvoke();
}

}  // namespace
}  // namespace quarn
