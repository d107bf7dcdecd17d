// Where the proxy handlers forward, through the stand-alone launcher and a real Apache with
// mod_quarn: under the access control "IDSClient" with the fake identity and security services,
// a fake search service, an event-dispatch service and a site of the settings' [Proxies]
// Targets, two organisations, Acme and Evil. The services the server itself calls with its
// users' sessions are never reached through a proxy, whoever asks and however their address is
// written (even where Targets names them); the listed site is. Under "None", a caller who is
// not on this machine is refused by the proxies as by everything else.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/pvx_json.h"
#include "server/SystemInternet.h"
#include "tests/support/IdentityServerTest.h"
#include "tests/support/LaunchedServer.h"
#include "tests/support/RealPart.h"
#include "tests/support/SearchPeer.h"
#include "tests/support/ShippedObjects.h"
#include "tests/support/SoapPeer.h"
#include "tests/support/TestFiles.h"
#include "tests/support/WebMethodAnswers.h"

namespace quarn {
namespace {

using test_support::Answer;
using test_support::FirstGUID;
using test_support::FirstSucceeded;
using test_support::ReadFile;
using test_support::RequestLoopback;
using test_support::SendLoopback;
using test_support::THttpAnswer;
using test_support::TLaunchedServer;
using test_support::TSearchPeer;
using test_support::TSoapPeer;
using test_support::WriteFile;
using namespace test_support::shipped;

constexpr const char* cAcme = "9A0C0000-0000-4000-8000-0000000000A1";
constexpr const char* cAnn = "9A0C0000-0000-4000-8000-0000000000B1";  // Acme
constexpr const char* cEvil = "9A0C0000-0000-4000-8000-0000000000A2";
constexpr const char* cEve = "9A0C0000-0000-4000-8000-0000000000C1";  // Evil's administrator
constexpr const char* cEli = "9A0C0000-0000-4000-8000-0000000000C2";  // Evil, no rights of his own

std::string Envelope(const std::string& ABody, const std::string& ASession = {}) {
  std::string header;
  if (!ASession.empty()) header = "<SOAP-ENV:Header><SessionID>" + ASession + "</SessionID></SOAP-ENV:Header>";
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><SOAP-ENV:Envelope "
         "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">" +
         header + "<SOAP-ENV:Body>" + ABody + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// The path with its query of a proxy request: the handler's kind and the target.
std::string ProxyTarget(const std::string& AKind, const std::string& AServiceURL, const std::string& AFile = "") {
  std::string encoded;
  for (unsigned char c : AServiceURL) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      encoded += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      encoded += hex;
    }
  }
  return "/quarn/" + AFile + "?cls=" + AKind + "&ServiceURL=" + encoded;
}

// Whether an answer is a proxy's refusal of its target.
bool RefusedTarget(const THttpAnswer& AAnswer) {
  return AAnswer.Body.find(cProxyTargetsList) != std::string::npos;
}

class ProxyTargetsApacheTest : public test_support::TIdentityServerTest {
 protected:
  static void SetUpTestSuite() {
    FSearch = new TSearchPeer();
    FOutside = new TSoapPeer();
    std::string error;
    if (!FSearch->Start(error) || !FOutside->Start({}, error)) FPeersError = "a peer did not start: " + error;
    FEventsPort = test_support::ClosedLoopbackPort();
    StartSuiteServer(
        [](TLaunchedServer& AServer) -> std::string {
          if (!FPeersError.empty()) return FPeersError;
          if (!AServer.Start()) return "the server did not start";
          AServer.Stop();
          if (!AServer.UseIdentityServices(Peer().IdentityURL(), Peer().SecurityURL())) return "no access control";
          // The search and event services follow the identity and security services.
          WriteFile(AServer.Folder + "/LocalQuarn.ini",
                    AServer.Settings() + "SearchServiceURL=" + FSearch->ServiceURL() +
                        "\nEDSServiceURL=http://127.0.0.1:" + std::to_string(FEventsPort) + "/events/?cls=soap\n");
          // The site lists an outside site, and also (wrongly) the security service twice: by
          // its own origin and under another name of the same address.
          AServer.AddToApplicationIni("Proxies",
                                      "Targets=" + FOutside->Origin() + ", " + Peer().Origin() +
                                          ", http://localhost:" + std::to_string(Peer().Port) + "\n");
          return AServer.Start() ? "" : "the server did not start under IDSClient";
        },
        true);
  }
  static void TearDownTestSuite() {
    TIdentityServerTest::TearDownTestSuite();
    delete FSearch;
    delete FOutside;
    FSearch = nullptr;
    FOutside = nullptr;
  }

  void SetUp() override {
    TIdentityServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(FSearch->ResetCalls() && FOutside->ResetCalls());
    Ann = SeedSignedInUser(cAcme, "Acme", cAnn, "ann", "Ann Archer");
    Eve = SeedSignedInUser(cEvil, "Evil", cEve, "eve", "Eve Evil");
    Eli = SeedSignedInUser(cEvil, "Evil", cEli, "eli", "Eli Evil");
    Seed("/identity/group", std::string("{\"GroupId\":\"9A0C0000-0000-4000-8000-0000000000E2\",\"Name\":"
                                        "\"Administrators\",\"AccountID\":\"") +
                                cEvil + "\",\"Members\":[\"" + cEve + "\"]}");
    ASSERT_FALSE(Ann.empty() || Eve.empty() || Eli.empty());
  }

  // Acme's private folder, listed at the security service as Ann's alone.
  std::string AcmeFolder() {
    std::unique_ptr<TJSONObject> added = Answer(Server().Json(
        "AddZEN_Folders", "{\"SessionHandle\":\"" + Ann + "\",\"Records\":[{\"HRID\":\"Acme private\",\"FolderTypeGUID\":\"" +
                              cGenericFolderType + "\"}]}"));
    EXPECT_TRUE(FirstSucceeded(*added)) << JSON::Stringify(*added);
    const std::string folder = FirstGUID(*added);
    Seed("/security/acl", "{\"object\":\"" + folder +
                              "\",\"type\":\"Quarn\",\"entries\":[{\"trustee_type\":\"ttUser\",\"trustee\":\"" + cAnn +
                              "\",\"rights\":15}]}");
    return folder;
  }

  // How many calls the services peer recorded whose body holds AMark.
  static int ServiceCallsWith(const std::string& AMark) {
    int n = 0;
    for (const test_support::TServiceCall& c : Calls()) n += c.Request.Body.find(AMark) != std::string::npos;
    return n;
  }

  // How many requests of the script, form and upload forwarders reached the services peer
  // (the server's own calls are SOAP POSTs of their own).
  static int ForwardedCalls() {
    int n = 0;
    for (const test_support::TServiceCall& c : Calls())
      n += c.Request.Method == "GET" || c.Request.Path.find("cls=upl") != std::string::npos;
    return n;
  }

  static THttpAnswer Post(const std::string& ATarget, const std::string& ABody, const std::string& AType) {
    return RequestLoopback(Server().Port, "POST", ATarget, AType, ABody);
  }

  static inline TSearchPeer* FSearch = nullptr;
  static inline TSoapPeer* FOutside = nullptr;
  static inline int FEventsPort = 0;
  static inline std::string FPeersError;
  std::string Ann, Eve, Eli;
};

TEST_F(ProxyTargetsApacheTest, NoSenderReachesTheSecurityServiceThroughAProxy) {
  const std::string folder = AcmeFolder();
  ASSERT_FALSE(folder.empty());
  const std::string security = Peer().SecurityURL();
  struct TAttack {
    const char* What;
    std::string Kind;
    std::string Body;
    std::string Mark;  // what the body carries to the service
  };
  const std::vector<TAttack> attacks = {
      {"an unknown sender reads Acme's access list (SOAP)", "spxy",
       Envelope("<GetAccessList><ObjectGUID>" + folder + "</ObjectGUID></GetAccessList>"), folder},
      {"an unknown sender reads Acme's access list (JSON)", "jpxy",
       Envelope("<GetAccessList><ObjectGUID>" + folder + "</ObjectGUID></GetAccessList>"), folder},
      {"Evil's user grants himself Acme's folder", "spxy",
       Envelope("<GrantAccessToUser><Objects><item>" + folder + "</item></Objects><ObjectType>Quarn</ObjectType>"
                "<UserGUID>" + cEli + "</UserGUID><AccessRights>15</AccessRights></GrantAccessToUser>",
                Eli),
       cEli},
      {"Evil's administrator revokes the shipped lifecycle's list", "spxy",
       Envelope(std::string("<RevokeAccess><Objects><item>") + cLifeCycle + "</item></Objects></RevokeAccess>", Eve),
       cLifeCycle},
  };
  for (const TAttack& a : attacks) {
    SCOPED_TRACE(a.What);
    const THttpAnswer answer = Post(ProxyTarget(a.Kind, security), a.Body, "text/xml; charset=utf-8");
    EXPECT_TRUE(RefusedTarget(answer)) << answer.Body;
    EXPECT_EQ(answer.Body.find(cAnn), std::string::npos) << answer.Body;
    EXPECT_EQ(ServiceCallsWith(a.Mark), 0);
  }
  // The list is Acme's as it was, and Eli reads nothing of the folder.
  std::string error;
  const std::string acl = Peer().Control("GET", "/security/acl?object=" + folder, "", error);
  EXPECT_EQ(acl.find(cEli), std::string::npos) << acl;
  std::unique_ptr<TJSONObject> read = Answer(Server().Json(
      "GetZEN_Folders", "{\"SessionHandle\":\"" + Eli + "\",\"Filter\":\"GUID = '" + folder + "'\"}"));
  EXPECT_EQ(test_support::Records(*read).Count(), 0) << JSON::Stringify(*read);
}

TEST_F(ProxyTargetsApacheTest, NoSpellingOfAServicesAddressPassesAsAnotherSite) {
  const std::string port = std::to_string(Peer().Port);
  const std::string body = Envelope("<GetAccessList><ObjectGUID>9A0C0000-0000-4000-8000-0000000000F1</ObjectGUID>"
                                    "</GetAccessList>");
  for (const std::string& url :
       {"http://127.0.0.1:" + port + "/security/?cls=soap", "http://2130706433:" + port + "/security/?cls=soap",
        "http://0x7f000001:" + port + "/security/?cls=soap", "http://0177.0.0.1:" + port + "/security/?cls=soap",
        "http://127.1:" + port + "/security/?cls=soap", "http://localhost:" + port + "/security/?cls=soap",
        "http://LOCALHOST.:" + port + "/security/?cls=soap", "http://ann:pw@127.0.0.1:" + port + "/security/?cls=soap",
        "HTTP://127.0.0.1:" + port + "/security/?cls=soap", "http://127.0.0.1:0" + port + "/security/?cls=soap",
        "http://[::ffff:127.0.0.1]:" + port + "/security/?cls=soap", "http://0.0.0.0:" + port + "/security/?cls=soap",
        "http://127.0.0.1.:" + port + "/security/?cls=soap"}) {
    SCOPED_TRACE(url);
    for (const char* kind : {"spxy", "jpxy"}) {
      SCOPED_TRACE(kind);
      const THttpAnswer answer = Post(ProxyTarget(kind, url), body, "text/xml; charset=utf-8");
      EXPECT_EQ(answer.Body.find("QueryResult"), std::string::npos) << answer.Body;
      EXPECT_EQ(ServiceCallsWith("9A0C0000-0000-4000-8000-0000000000F1"), 0);
    }
  }
  // The forwarders of scripts, forms and uploads name their target without a scheme (forms
  // are served to signed-in callers: a user of Acme asks).
  for (const std::string& target :
       {ProxyTarget("cpxy", "127.0.0.1:" + port + "/security", "x.js"),
        ProxyTarget("fpxy", "127.0.0.1:" + port + "/security", "form") + "&SessionID=" + Ann,
        ProxyTarget("cpxy", "2130706433:" + port + "/security", "x.js"),
        ProxyTarget("fpxy", "localhost:" + port + "/security", "form") + "&SessionID=" + Ann}) {
    SCOPED_TRACE(target);
    const THttpAnswer answer = Server().Get(target);
    EXPECT_TRUE(RefusedTarget(answer)) << answer.Head << "\n" << answer.Body;
    EXPECT_EQ(ForwardedCalls(), 0);
  }
  const THttpAnswer upload = Post(ProxyTarget("upxy", "127.0.0.1:" + port + "/security") + "&SessionID=" + Ann,
                                  "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n\r\nx\r\n--b--\r\n",
                                  "multipart/form-data; boundary=b");
  EXPECT_TRUE(RefusedTarget(upload)) << upload.Body;
  EXPECT_EQ(ForwardedCalls(), 0);
}

TEST_F(ProxyTargetsApacheTest, TheSearchAndEventServicesAreNoTargetsAndTheListedSiteIs) {
  const std::string mark = "9A0C0000-0000-4000-8000-0000000000F2";
  const std::string query = Envelope("<Query xmlns=\"http://tempuri.org/\"><indexName>Quarnv1</indexName><query>" +
                                     mark + "</query></Query>");
  const auto searchCallsWithMark = [&] {
    std::string error;
    int n = 0;
    for (const test_support::TSearchCall& c : FSearch->SearchCalls(error)) n += c.Request.Body.find(mark) != std::string::npos;
    EXPECT_EQ(error, "");
    return n;
  };
  for (const std::string& url :
       {FSearch->ServiceURL(), "http://127.0.0.1:" + std::to_string(FEventsPort) + "/events/?cls=soap"}) {
    SCOPED_TRACE(url);
    for (const char* kind : {"spxy", "jpxy"}) {
      const THttpAnswer answer = Post(ProxyTarget(kind, url), query, "text/xml; charset=utf-8");
      EXPECT_TRUE(RefusedTarget(answer)) << kind << ": " << answer.Body;
    }
    EXPECT_EQ(searchCallsWithMark(), 0);
  }
  // The site that [Proxies] Targets lists is reached by every kind of proxy.
  const THttpAnswer soap = Post(ProxyTarget("spxy", FOutside->URL("/ok")),
                                Envelope("<Echo><Text>through the proxy</Text></Echo>"), "text/xml; charset=utf-8");
  EXPECT_NE(soap.Body.find("through the proxy"), std::string::npos) << soap.Body;
  const THttpAnswer json = Post(ProxyTarget("jpxy", FOutside->URL("/json")), "{\"a\":1}", "application/json");
  EXPECT_NE(json.Body.find("\\\"a\\\":1"), std::string::npos) << json.Body;
  std::string error;
  EXPECT_EQ(FOutside->Calls(error).size(), 2u) << error;
}

// Under "None", a caller behind the site's trusted proxy who is not on this machine is refused
// by the proxy handlers as by the web methods; one on this machine is forwarded.
TEST(ProxyTargetsNoneApacheTest, ACallerNotOnThisMachineIsRefused) {
  QUARN_REQUIRE_REAL_PART(test_support::LaunchedServerBuilt()) << "the launcher or mod_quarn is not built";
  TSoapPeer outside;
  std::string error;
  QUARN_REQUIRE_REAL_PART(outside.Start({}, error)) << error;
  TLaunchedServer server;
  server.AddToApplicationIni("Proxies", "Trusted=127.0.0.1\nTargets=" + outside.Origin() + "\n");
  ASSERT_TRUE(server.Start()) << server.Diagnostics();
  const std::string body = Envelope("<Echo><Text>from afar</Text></Echo>");
  const auto send = [&](const std::string& ATarget, const std::string& AMethod, const std::string& AContent,
                        const std::string& AForwarded) {
    std::string raw = AMethod + " " + ATarget + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.Port) +
                      "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(AContent.size()) +
                      "\r\nConnection: close\r\n";
    if (!AForwarded.empty()) raw += "X-Forwarded-For: " + AForwarded + "\r\n";
    return SendLoopback(server.Port, raw + "\r\n" + AContent);
  };
  struct TCase {
    std::string Target, Method, Body;
  };
  const std::vector<TCase> cases = {
      {ProxyTarget("spxy", outside.URL("/ok")), "POST", body},
      {ProxyTarget("jpxy", outside.URL("/json")), "POST", "{}"},
      {ProxyTarget("cpxy", outside.HostPort() + "/echo", "x.js"), "GET", ""},
      {ProxyTarget("fpxy", outside.HostPort() + "/echo", "form"), "GET", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Target);
    ASSERT_TRUE(outside.ResetCalls());
    const THttpAnswer far = send(c.Target, c.Method, c.Body, "198.51.100.7");
    EXPECT_NE(far.Body.find("Access denied!"), std::string::npos) << far.Head << "\n" << far.Body;
    EXPECT_EQ(outside.Calls(error).size(), 0u) << error;
    // The same request from this machine (through the same proxy) is forwarded.
    const THttpAnswer near = send(c.Target, c.Method, c.Body, "127.0.0.5");
    EXPECT_EQ(near.Body.find("Access denied!"), std::string::npos) << near.Body;
    EXPECT_EQ(outside.Calls(error).size(), 1u) << error;
  }
}

}  // namespace
}  // namespace quarn
