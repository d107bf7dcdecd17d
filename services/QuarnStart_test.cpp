/*
 * Starts and stops the services against settings files written to a temporary directory, and asks
 * the installed hooks what they allow before the start, while started and after the stop. The
 * fixture points the process-wide catalog and configuration at those files before each test and
 * stops the services after it, so a test may end with them running. Blob and host questions go
 * through requests built over a fake control block, where a case chooses the peer address, the
 * Host header and the query. Because hooks, environment and log are shared by the program, tests
 * put back what they change.
 */
#include "services/QuarnStart.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <thread>
#include <vector>

#include "base/SystemUtilities.h"
#include "data/ConnectionPool.h"
#include "domain/QuarnConfig.h"
#include "domain/zen_Manager.h"
#include "server/SystemCatalog.h"
#include "server/SystemInternet.h"
#include "server/SystemServer.h"
#include "server/SystemServerImp.h"
#include "server/SystemXApp.h"
#include "services/pvx_EDSClient.h"
#include "services/pvx_SecurityServiceClient.h"
#include "tests/support/FakeControlBlock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

using test_support::TFakeControlBlock;
using test_support::TLogCapture;

// The catalog root with the application ini, and the server settings file beside it. The
// whole program shares them: the catalog finds its root once.
struct TStartFiles {
  std::string Root;
  std::string Settings;
};

// The files are written at the first call; later calls return the same paths. The environment
// variable has to be set before anything asks the catalog for its root, so SetUp calls this ahead
// of its first catalog access.
const TStartFiles& StartFiles() {
  static const TStartFiles files = [] {
    const std::string& dir = test_support::ProgramTempDir("quarn-start-");
    TStartFiles f{dir + "/root", dir + "/LocalQuarn.ini"};
    // The blank after the comma belongs to the case: the proxy test expects the second target to
    // be allowed like the first.
    test_support::WriteFile(f.Root + "/Quarn.ini", "[Proxies]\nTargets=http://127.0.0.1:8080, https://maps.example.org\n");
    // Two URLs keep their placeholders so that the tests see them resolved: with the names from
    // SetUp, acl.$domain becomes acl.web.example and search.$servicedomain becomes
    // search.svc.example.
    test_support::WriteFile(f.Settings,
                            "[Services]\n"
                            "SecurityServiceURL=https://acl.$domain/svc?cls=soap\n"
                            "SearchServiceURL=http://search.$servicedomain:9200/\n"
                            "EDSServiceURL=http://events.example.net/eds\n"
                            "AppRegistryServiceURL=http://registry.example.net:9780/\n"
                            "[AccessControl]\nAccessControlType=None\n");
    ::setenv((UpperCase(Catalog().ApplicationName()) + "_ROOT_DIRECTORY").c_str(), f.Root.c_str(), 1);
    return f;
  }();
  return files;
}

// Every line the program logs, from before the first start on.
TLogCapture& ProgramLog() {
  // Static, because the warning of "None" may be logged by the first start of an earlier test; a
  // capture made inside the test that counts it would miss that line.
  static TLogCapture capture("QuarnStartProgramLog");
  return capture;
}

class QuarnStart : public ::testing::Test {
 protected:
  void SetUp() override {
    ProgramLog();
    const TStartFiles& files = StartFiles();
    // A fatal assertion, since with another root the application ini written above would not be
    // the one that is read, and the proxy test would fail for a misleading reason.
    ASSERT_EQ(Catalog().RootDirectory(), files.Root) << "the catalog's root was found before the test set it";
    Catalog().WebsiteDomainName = "web.example";
    Catalog().WebServiceDomainName = "svc.example";
    GlobalConfig().ConfigFileName = files.Settings;
    GlobalConfig().SetConnectionManager(std::make_shared<TConnectionManager>());
    // The start throws without this configuration, as the last test shows, so it has to exist
    // before a test body runs.
    CreateZentakQuarnConfig(files.Settings);
  }
  void TearDown() override {
    // Stops first, while the configuration still exists. If a test left the services running, the
    // next test's start would do nothing and keep the old hooks.
    StopQuarnServices();
    FreeZentakQuarnConfig();
    Catalog().WebsiteDomainName.clear();
    Catalog().WebServiceDomainName.clear();
    SetTrustedProxies({});
  }
};

// A blob request from a peer, with the given Host header and query.
struct TBlobCaller {
  // Query is copied into a member because the control block holds only a pointer to its
  // characters.
  TBlobCaller(const std::string& ARemoteAddr, const std::string& AHost, const std::string& AQuery)
      : Query(AQuery) {
    host.vars = {{"REMOTE_ADDR", ARemoteAddr}, {"HTTP_HOST", AHost}, {"QUERY_STRING", Query}};
    host.ecb.lpszQueryString = Query.c_str();
    adapter = std::make_unique<TISAPIServerImplementation>(&host.ecb);
    request = std::make_unique<THttpRequest>(*adapter);
  }
  // Asks the installed hook, not SessionAllowsBlobAccess directly, so the refusal while no check
  // is installed is covered too.
  bool Allowed(TBlobAccessKind AKind) const {
    TBlobAccessRequest access;
    access.Kind = AKind;
    access.Request = request.get();
    access.FileName = "picture.png";
    return CheckBlobAccess(access);
  }
  // The order of these members matters: they are destroyed from the last to the first, so the
  // request goes before the adapter it was built on, and the adapter before the control block and
  // the query text.
  std::string Query;
  TFakeControlBlock host;
  std::unique_ptr<TISAPIServerImplementation> adapter;
  std::unique_ptr<THttpRequest> request;
};

TEST_F(QuarnStart, BlobsAreServedToCallersOnThisMachineUnderNoneOnlyWhileStarted) {
  struct Case {
    const char* Name;
    std::string RemoteAddr, Host, Query;
    bool Allowed;
  };
  const std::vector<Case> cases = {
      {"loopback peer", "127.0.0.1", "quarn.example", "cls=Blob&SessionID=any", true},
      {"loopback peer without a session", "127.0.0.1", "localhost", "cls=Blob", true},
      {"IPv6 loopback peer", "::1", "", "cls=Blob", true},
      {"remote peer naming localhost", "192.0.2.7", "localhost", "cls=Blob&SessionID=any", false},
      {"remote peer naming 127.0.0.1", "192.0.2.7", "127.0.0.1", "cls=Blob", false},
      {"no peer address", "", "localhost", "cls=Blob", false},
  };
  const auto expect = [&](bool AStarted) {
    for (const Case& c : cases) {
      const TBlobCaller caller(c.RemoteAddr, c.Host, c.Query);
      EXPECT_EQ(caller.Allowed(baRead), AStarted && c.Allowed) << c.Name << " read, started " << AStarted;
      EXPECT_EQ(caller.Allowed(baWrite), AStarted && c.Allowed) << c.Name << " upload, started " << AStarted;
    }
  };
  expect(false);
  StartQuarnServices();
  ASSERT_TRUE(QuarnServicesStarted());
  expect(true);
  // A forwarded client counts only from a trusted proxy.
  {
    TBlobCaller forwarded("192.0.2.7", "localhost", "cls=Blob");
    forwarded.host.vars.emplace_back("HTTP_X_FORWARDED_FOR", "127.0.0.1");
    EXPECT_FALSE(forwarded.Allowed(baRead));
    SetTrustedProxies({"192.0.2.7"});
    EXPECT_TRUE(forwarded.Allowed(baRead));
  }
  // Without an HTTP request there is nobody to authenticate.
  EXPECT_FALSE(SessionAllowsBlobAccess(TBlobAccessRequest{}));
  StopQuarnServices();
  EXPECT_FALSE(QuarnServicesStarted());
  SetTrustedProxies({});
  expect(false);
}

TEST_F(QuarnStart, BlobAccessFollowsTheConfiguredAccessControl) {
  // A kind that is not registered leaves the request without access control: refused, also
  // for a loopback caller.
  const std::string settings = GlobalConfig().ConfigFileName;
  const std::string other = test_support::ProgramTempDir() + "/Other.ini";
  test_support::WriteFile(other, "[AccessControl]\nAccessControlType=NoSuchKind\n");
  GlobalConfig().ConfigFileName = other;
  // The kind is read from the file named at the moment of the call, so swapping ConfigFileName is
  // enough here and again at the end of the test.
  EXPECT_EQ(ConfiguredAccessControlType(), "NoSuchKind");
  StartQuarnServices();
  EXPECT_FALSE(TBlobCaller("127.0.0.1", "localhost", "cls=Blob&SessionID=any").Allowed(baRead));
  GlobalConfig().ConfigFileName = settings;
  EXPECT_EQ(ConfiguredAccessControlType(), "None");
}

// The served address goes into the environment before the start, because the start hands it on as
// a served host name.
TEST_F(QuarnStart, UnderNoneOnlyThisMachinesHostsAndTheServedAddressAreAnsweredWhileStarted) {
  ::setenv(cServedAddressVariable, "127.0.0.2", 1);
  EXPECT_FALSE(LocalHostsOnly());
  StartQuarnServices();
  EXPECT_TRUE(LocalHostsOnly());
  EXPECT_EQ(LocalHostsServedNames(), std::vector<std::string>{"127.0.0.2"});
  const auto refusal = [](const std::string& AHost) {
    const TBlobCaller caller("127.0.0.1", AHost, "cls=json");
    return GetRequestRefusal(*caller.request);
  };
  EXPECT_EQ(refusal("localhost:9500"), rqAccepted);
  EXPECT_EQ(refusal("127.0.0.2:9500"), rqAccepted);
  EXPECT_EQ(refusal("rebind.example:9500"), rqForeignHost);
  StopQuarnServices();
  EXPECT_FALSE(LocalHostsOnly());
  // Unlike the blob check, which refuses when it is not installed, this rule lets every host
  // through once it is taken away.
  EXPECT_EQ(refusal("rebind.example:9500"), rqAccepted);
  ::unsetenv(cServedAddressVariable);

  // Another access control answers every host (its callers sign in).
  const std::string settings = GlobalConfig().ConfigFileName;
  const std::string other = test_support::ProgramTempDir() + "/Signed.ini";
  test_support::WriteFile(other, "[AccessControl]\nAccessControlType=IDSClient\n");
  GlobalConfig().ConfigFileName = other;
  // A new start is needed because the rule is set from the access control found when the start
  // runs.
  StartQuarnServices();
  EXPECT_FALSE(LocalHostsOnly());
  StopQuarnServices();
  GlobalConfig().ConfigFileName = settings;
}

TEST_F(QuarnStart, TheProxyHandlersReachTheApplicationIniTargetsAndNeverTheServices) {
  const std::vector<std::string> services = ConfiguredServiceURLs();
  // The vectors are compared element by element, so the order, which is not that of the settings
  // file, is part of the expectation.
  EXPECT_EQ(services, (std::vector<std::string>{"http://search.svc.example:9200/", "https://acl.web.example/svc?cls=soap",
                                                "http://events.example.net/eds", "http://registry.example.net:9780/"}));
  // The registry is absent here although it is configured: the server does not call it with its
  // users' sessions.
  EXPECT_EQ(SessionServiceURLs(), (std::vector<std::string>{"https://acl.web.example/svc?cls=soap",
                                                            "http://search.svc.example:9200/",
                                                            "http://events.example.net/eds"}));
  // The paths differ from the ini's entries, which name only scheme, host and port: a target also
  // covers paths below it.
  const std::vector<std::string> fromIni = {"http://127.0.0.1:8080/x", "https://maps.example.org/tiles"};
  // The services the server calls with its users' sessions, and a configured service it does
  // not call, which only a site's Targets would name.
  const std::vector<std::string> services2 = {"https://acl.web.example/other", "http://search.svc.example:9200/q",
                                              "http://events.example.net/", "http://registry.example.net:9780/"};
  // Near misses: another scheme, an unresolved placeholder, the default port instead of 9200, an
  // unknown host, and port 8081 beside the allowed 8080.
  const std::vector<std::string> never = {"http://acl.web.example/", "https://acl.$domain/", "http://search.svc.example/",
                                          "http://evil.example/", "http://127.0.0.1:8081/"};
  StartQuarnServices();
  for (const std::string& url : fromIni) EXPECT_TRUE(ProxyTargetAllowed(url)) << url;
  for (const std::string& url : services2) EXPECT_FALSE(ProxyTargetAllowed(url)) << url;
  for (const std::string& url : never) EXPECT_FALSE(ProxyTargetAllowed(url)) << url;
  // A service stays refused where the list of targets names it too, in any spelling.
  SetProxyAllowedTargets({"http://127.0.0.1:8080", "https://acl.web.example", "http://EVENTS.example.net.:80"});
  // Each spelling still names a service's host and port: 443 is the default port of https, 080
  // reads as 80, and a trailing dot only marks a host name as complete.
  for (const char* url : {"https://acl.web.example/svc?cls=soap", "http://acl.web.example:443/",
                                 "http://events.example.net/eds", "http://events.example.net.:080/"})
    EXPECT_FALSE(ProxyTargetAllowed(url)) << url;
  // Shows that the new list is in force, so the refusals above come from the service rule and not
  // from a list that was not taken over.
  EXPECT_TRUE(ProxyTargetAllowed("http://127.0.0.1:8080/x"));
  StopQuarnServices();
  for (const std::string& url : fromIni) EXPECT_FALSE(ProxyTargetAllowed(url)) << url;
}

TEST_F(QuarnStart, TheSecurityServiceUrlComesFromTheSettings) {
  ResetSecurityServiceUrl();
  StartQuarnServices();
  // The template keeps $domain; it is replaced only in the resolved URL.
  EXPECT_EQ(SecurityServiceURLTemplate(), "https://acl.$domain/svc?cls=soap");
  EXPECT_EQ(ResolvedSecurityServiceURL(), "https://acl.web.example/svc?cls=soap");
  StopQuarnServices();
  EXPECT_EQ(SecurityServiceURLTemplate(), cSecurityServiceURL);
}

TEST_F(QuarnStart, TheEventDispatchManagerIsInstalledWithTheConfiguredUrl) {
  StartQuarnServices();
  // Compares addresses: the data layer must hold the manager itself.
  EXPECT_EQ(EventDispatchService(), &EDSManager());
  EXPECT_EQ(ResolvedEDSServiceURL(), "http://events.example.net/eds");
  StopQuarnServices();
  EXPECT_EQ(EventDispatchService(), nullptr);
  EXPECT_EQ(EDSServiceURLTemplate(), cEDSServiceURL);
}

TEST_F(QuarnStart, StartAndStopRunOnceEachFromAnyThread) {
  std::vector<std::thread> threads;
  // The racing starts show only that they end in the started state. That a repeated start skips
  // the steps is shown below by the emptied target list, which a second run would fill again.
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { StartQuarnServices(); });
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(QuarnServicesStarted());
  // A second start does not run the steps again: what was changed since stays.
  SetProxyAllowedTargets({});
  StartQuarnServices();
  EXPECT_FALSE(ProxyTargetAllowed("http://127.0.0.1:8080/x"));
  StopQuarnServices();
  StopQuarnServices();
  EXPECT_FALSE(QuarnServicesStarted());
  // A start after the stop runs them again.
  StartQuarnServices();
  EXPECT_TRUE(ProxyTargetAllowed("http://127.0.0.1:8080/x"));
}

TEST_F(QuarnStart, TheStopFreesTheIdleDataConnections) {
  // Held by a shared_ptr so that the use count at the end tells whether the pool still keeps the
  // source.
  const std::shared_ptr<TDataSource_Abstract> source(CreateDataSource(std::string(cDataSourceType_Firebird)).release());
  ASSERT_NE(source, nullptr);
  StartQuarnServices();
  // Takes a connection and gives it straight back, which leaves exactly one idle.
  DataConnectionPool().Give(source, DataConnectionPool().Take(source));
  EXPECT_EQ(DataConnectionPool().IdleCount(), 1u);
  StopQuarnServices();
  EXPECT_EQ(DataConnectionPool().IdleCount(), 0u);
  EXPECT_EQ(source.use_count(), 1);
}

TEST_F(QuarnStart, TheWarningOfNoneIsLoggedOnceAtTheFirstStart) {
  StartQuarnServices();
  StopQuarnServices();
  StartQuarnServices();
  // Counts over the whole program's log, so the sum is one whether the first start happened here
  // or in an earlier test.
  EXPECT_EQ(ProgramLog().Recorder->Count(llWarn, "Access control \"None\" is in use"), 1);
}

TEST_F(QuarnStart, WithoutTheServerSettingsTheStartFailsAndCanBeRetried) {
  FreeZentakQuarnConfig();
  EXPECT_ANY_THROW(StartQuarnServices());
  // A failed start must not leave the services marked as started, or the retry below would be
  // taken for a second start and do nothing.
  EXPECT_FALSE(QuarnServicesStarted());
  CreateZentakQuarnConfig(StartFiles().Settings);
  StartQuarnServices();
  EXPECT_TRUE(QuarnServicesStarted());
}

}  // namespace
}  // namespace quarn
