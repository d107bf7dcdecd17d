#include "server/SystemXApp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/SystemExceptions.h"
#include "server/SystemCatalog.h"
#include "tests/support/FakeControlBlock.h"
#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;

// The catalog's root is fixed on first use: every test of this program shares one folder.
std::string TestRoot() {
  static const std::string root = [] {
    const std::string& folder = test_support::ProgramTempDir("quarn-xapp-");
    setenv("QUARN_ROOT_DIRECTORY", folder.c_str(), 1);
    setenv("QUARN_BASE_URL", "/quarn", 1);
    return folder;
  }();
  return root;
}

// An application class that publishes its start and stop handlers and counts their calls.
class CountingXApp : public TXApp {
 public:
  CountingXApp() {
    PublishMethod("XAppStart", [this](TObject& sender) {
      ++starts;
      startSender = &sender;
    });
    PublishMethod("XAppShutdown", [this](TObject&) {
      ++shutdowns;
      if (failShutdown) throw std::runtime_error("stop failed");
    });
  }
  int starts = 0;
  int shutdowns = 0;
  bool failShutdown = false;
  TObject* startSender = nullptr;
};

// A GET from 127.0.0.1 of `url`.
struct Host : test_support::TFakeControlBlock {
  explicit Host(std::string url) { vars = {{"URL", std::move(url)}, {"REMOTE_ADDR", "127.0.0.1"}}; }
};

TEST(UnknownRequestExceptionTest, MessageEndsWithTheURL) {
  TUnknownRequestException e("/quarn/x?cls=none");
  EXPECT_EQ(e.Message(),
            "The resource you are looking for could have been removed, had its name changed, or is temporarily "
            "unavailable. Resource URL:/quarn/x?cls=none");
  EXPECT_STREQ(e.ClassName(), "TUnknownRequestException");
}

TEST(XAppTest, EventsBindByNameWithoutRegardToCase) {
  TestRoot();
  CountingXApp& app = CreateXApp<CountingXApp>();
  using Member = TXAppNotifyEvent TXApp::*;
  struct Case {
    std::string event;
    Member member;
  };
  const std::vector<Case> cases = {
      {"OnStart", &TXApp::OnStart},
      {"onstart", &TXApp::OnStart},
      {"ONSHUTDOWN", &TXApp::OnShutdown},
      {"OnPrintHTML", &TXApp::OnPrintHTML},
      {"OnPrintHTMLHeader", &TXApp::OnPrintHTMLHeader},
      {"onprinthtmlbodystart", &TXApp::OnPrintHTMLBodyStart},
      {"OnPrintHTMLBodyEnd", &TXApp::OnPrintHTMLBodyEnd},
      {"OnPrintLoadingMessage", &TXApp::OnPrintLoadingMessage},
      {"OnBeforeUploadFinalize", &TXApp::OnBeforeUploadFinalize},
  };
  for (const Case& c : cases) {
    app.*(c.member) = nullptr;
    app.SetEventHandler(c.event, "XAppStart");
    ASSERT_TRUE(static_cast<bool>(app.*(c.member))) << c.event;
    int before = app.starts;
    (app.*(c.member))(app);
    EXPECT_EQ(app.starts, before + 1) << c.event;
  }

  // An event name with extra letters changes nothing.
  app.OnStart = nullptr;
  app.SetEventHandler("OnStartX", "XAppStart");
  app.SetEventHandler("Start", "XAppStart");
  EXPECT_FALSE(static_cast<bool>(app.OnStart));

  // A method the class does not publish leaves the event unassigned.
  app.SetEventHandler("OnShutdown", "XAppShutdown");
  EXPECT_TRUE(static_cast<bool>(app.OnShutdown));
  app.SetEventHandler("OnShutdown", "NoSuchMethod");
  EXPECT_FALSE(static_cast<bool>(app.OnShutdown));
}

TEST(XAppTest, ANewObjectTakesOverTheSettingsButNotTheEvents) {
  TestRoot();
  CountingXApp& first = CreateXApp<CountingXApp>();
  EXPECT_EQ(&XApp(), &first);
  first.SetServerName("alpha");
  first.SetServerMode(rmDebug);
  first.SQLMonitorEnabled = true;
  first.SetHTTPMonitorEnabled(true);
  first.SetMonitorHTTPHeadersOnly(true);
  first.SOAPMonitorEnabled = true;
  first.JSONMonitorEnabled = true;
  first.IsRunning = true;
  first.Terminated = true;
  first.UseTrayIcon = false;
  first.AllFormsCanBeTopLevel = false;
  first.SuppressNoScript = true;
  first.SetHTMLDocType("<!DOCTYPE html>");
  first.SetEventHandler("OnStart", "XAppStart");
  ASSERT_TRUE(static_cast<bool>(first.OnStart));

  CountingXApp& second = CreateXApp<CountingXApp>();
  EXPECT_EQ(&XApp(), &second);
  EXPECT_EQ(second.ServerName(), "alpha");
  EXPECT_EQ(second.ServerMode(), rmDebug);
  EXPECT_TRUE(second.SQLMonitorEnabled);
  EXPECT_TRUE(second.HTTPMonitorEnabled());
  EXPECT_TRUE(second.MonitorHTTPHeadersOnly());
  EXPECT_TRUE(second.SOAPMonitorEnabled);
  EXPECT_TRUE(second.JSONMonitorEnabled);
  EXPECT_TRUE(second.IsRunning);
  EXPECT_TRUE(second.Terminated);
  EXPECT_FALSE(second.UseTrayIcon);
  EXPECT_FALSE(second.AllFormsCanBeTopLevel);
  // Not taken over: events, the document type and the no-script switch.
  EXPECT_FALSE(static_cast<bool>(second.OnStart));
  EXPECT_EQ(second.HTMLDocType(), "");
  EXPECT_FALSE(second.SuppressNoScript);
  // The first object is still alive.
  EXPECT_EQ(first.ServerName(), "alpha");

  // A fresh object when none was there before starts from the defaults.
  second.IsRunning = false;
  second.Terminated = false;
}

TEST(XAppTest, RunModeFollowsTheHostingKind) {
  TestRoot();
  TXAppType saved = Catalog().XAppType;
  Catalog().XAppType = xtApachePlugin;
  TXApp& app = CreateXApp<TXApp>();
  app.SetServerMode(rmUnknown);
  EXPECT_EQ(app.GetProperty_ServerMode(), rmPlugIn);
  // Fixed once known, whatever changes later.
  Catalog().XAppType = xtStandAlone;
  EXPECT_EQ(app.GetProperty_ServerMode(), rmPlugIn);
  Catalog().XAppType = saved;
}

TEST(XAppTest, ApacheUserIsNeverRoot) {
  TXApp& app = CreateXApp<TXApp>();
  if (geteuid() == 0) {
    EXPECT_EQ(app.ApacheUser(), "nobody");
  } else {
    EXPECT_FALSE(app.ApacheUser().empty());
    EXPECT_NE(app.ApacheUser(), "root");
  }
  EXPECT_NE(app.ApacheGroup(), "root");
}

TEST(XAppTest, Folders) {
  const std::string root = TestRoot();
  TXApp& app = CreateXApp<TXApp>();
  std::string savedGuid = Catalog().XAppGUID;
  Catalog().XAppGUID = "0FAC85FF-5DC2-4916-9297-21DFD7CEE8E6";
  app.SetCacheFolder("");
  EXPECT_EQ(app.GetPolvexCacheFolder(), root + "/_QuarnCache");
  EXPECT_EQ(app.CacheFolder(), root + "/");
  EXPECT_EQ(app.GetPolvexResourceFolder(), root + "/_QuarnResources");
  EXPECT_EQ(app.GetPolvexBuildFolder(), root + "/_QuarnBuild");
  EXPECT_EQ(app.PolvexServerCacheFolder(), root + "/_QuarnCache/0FAC85FF-5DC2-4916-9297-21DFD7CEE8E6/");
  EXPECT_EQ(app.GetConfigDir(), app.GetPolvexCacheFolder());
  EXPECT_EQ(app.GetLogDir(), app.GetPolvexCacheFolder());

  // A cache folder set by the product (the data folder's cache) moves the cache folders.
  app.SetCacheFolder("/srv/data/cache/");
  EXPECT_EQ(app.GetPolvexCacheFolder(), "/srv/data/cache/_QuarnCache");
  EXPECT_EQ(app.GetPolvexResourceFolder(), root + "/_QuarnResources");
  Catalog().XAppGUID = savedGuid;
  app.SetCacheFolder("");
}

TEST(XAppTest, CacheFoldersAreMadeOrTheStartFails) {
  const std::string root = TestRoot();
  TXApp& app = CreateXApp<TXApp>();
  std::string savedGuid = Catalog().XAppGUID;
  Catalog().XAppGUID = "GUID-1";

  app.SetCacheFolder(root + "/cachebase/");
  fs::create_directories(root + "/cachebase");
  EXPECT_NO_THROW(app.ValidatePolvexServerCache());
  EXPECT_TRUE(fs::is_directory(root + "/cachebase/_QuarnCache"));
  EXPECT_TRUE(fs::is_directory(root + "/cachebase/_QuarnCache/GUID-1"));

  // Only one level is made: a cache folder two levels down cannot be.
  app.SetCacheFolder(root + "/missing/deeper/");
  try {
    app.ValidatePolvexServerCache();
    FAIL() << "no failure";
  } catch (const EPVXException& e) {
    EXPECT_EQ(e.Message(), "Cannot create the cache folder (" + root + "/missing/deeper/_QuarnCache)!");
    EXPECT_EQ(e.LogLevel, llFatal);
  }
  Catalog().XAppGUID = savedGuid;
  app.SetCacheFolder("");
}

TEST(XAppTest, ResolveURLReplacesBothDomains) {
  TestRoot();
  TXApp& app = XApp();
  std::string savedSite = Catalog().WebsiteDomainName, savedService = Catalog().WebServiceDomainName;
  struct Case {
    std::string site, service, url, expected;
  };
  const std::vector<Case> cases = {
      {"site.example", "svc.example", "https://$domain/a?b=$domain", "https://site.example/a?b=site.example"},
      {"site.example", "svc.example", "http://$servicedomain/ids", "http://svc.example/ids"},
      {"", "", "http://$domain$servicedomain/x", "http:///x"},
      {"site.example", "", "$DOMAIN/$domain", "$DOMAIN/site.example"},
      {"a", "b", "no templates", "no templates"},
  };
  for (const Case& c : cases) {
    Catalog().WebsiteDomainName = c.site;
    Catalog().WebServiceDomainName = c.service;
    EXPECT_EQ(app.ResolveURL(c.url), c.expected) << c.url;
  }
  Catalog().WebsiteDomainName = savedSite;
  Catalog().WebServiceDomainName = savedService;
}

TEST(XAppTest, StopFiresTheShutdownEventByRunMode) {
  TestRoot();
  struct Case {
    TRunMode mode;
    bool fires;
  };
  const std::vector<Case> cases = {{rmPlugIn, true}, {rmMaster, true},     {rmWorker, true},
                                   {rmDebug, true},  {rmService, false}, {rmApacheCmd, false}};
  for (const Case& c : cases) {
    CountingXApp& app = CreateXApp<CountingXApp>();
    app.SetServerMode(c.mode);
    app.SetEventHandler("OnShutdown", "XAppShutdown");
    app.IsRunning = true;
    app.OnTerminate();
    EXPECT_EQ(app.shutdowns, c.fires ? 1 : 0) << c.mode;
    EXPECT_FALSE(app.IsRunning) << c.mode;
  }
}

TEST(XAppTest, AFailingShutdownStillStopsTheApplication) {
  TestRoot();
  CountingXApp& app = CreateXApp<CountingXApp>();
  app.SetServerMode(rmPlugIn);
  app.SetEventHandler("OnShutdown", "XAppShutdown");
  app.failShutdown = true;
  app.IsRunning = true;
  EXPECT_THROW(app.OnTerminate(), std::runtime_error);
  EXPECT_FALSE(app.IsRunning);
}

TEST(XAppTest, StopJoinsTheDebugEventThread) {
  TestRoot();
  CountingXApp& app = CreateXApp<CountingXApp>();
  app.SetServerMode(rmDebug);
  auto receiver = std::make_shared<TDebugEventReceiver>();
  ASSERT_TRUE(receiver->StartEventLoop());
  ASSERT_TRUE(receiver->Running());
  app.DebugEventReceiver = receiver;
  app.IsRunning = true;
  app.OnTerminate();
  EXPECT_FALSE(receiver->Running());
  EXPECT_FALSE(app.IsRunning);
}

TEST(XAppTest, ServerImplementationClassByHostingKind) {
  TestRoot();
  TXApp& app = XApp();
  TXAppType saved = Catalog().XAppType;
  static bool apacheMade = false;
  TServerImplementationClass fakeApache = [](void* handle) -> std::unique_ptr<THttpServerImplementation> {
    apacheMade = true;
    return TISAPIServerImplementation::CreateInstance(handle);
  };
  struct Case {
    TXAppType type;
    bool apacheRegistered;
    bool expectApache;
  };
  const std::vector<Case> cases = {{xtApachePlugin, true, true},
                                   {xtApachePlugin, false, false},
                                   {xtIISPlugin, true, false},
                                   {xtStandAlone, true, false},
                                   {xtPolvexPlugin, true, false}};
  for (const Case& c : cases) {
    Catalog().XAppType = c.type;
    SetApache2ServerImplementationClass(c.apacheRegistered ? fakeApache : nullptr);
    TServerImplementationClass cls = app.ServerImplementationClass();
    EXPECT_EQ(cls == fakeApache, c.expectApache) << c.type;
    EXPECT_EQ(cls == &TISAPIServerImplementation::CreateInstance, !c.expectApache) << c.type;
  }
  SetApache2ServerImplementationClass(nullptr);
  Catalog().XAppType = saved;
  EXPECT_FALSE(apacheMade);
}

// Filters record their calls here.
std::vector<std::string> gFilterCalls;

TEST(RegistryTest, FiltersRunInOrderUntilOneRefuses) {
  TestRoot();
  std::vector<THTTPFilterInfo> before = RegisteredHttpFilters();
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before.front().FilterProc, &CheckAllowPost);
  EXPECT_EQ(before.front().UserData, nullptr);

  static bool refuse = false;
  static int userData = 5;
  RegisterHttpFilter(
      [](THttpServer&, void* data) {
        gFilterCalls.push_back("first:" + std::to_string(*static_cast<int*>(data)));
        return !refuse;
      },
      &userData);
  RegisterHttpFilter(
      [](THttpServer&, void*) {
        gFilterCalls.push_back("second");
        return true;
      },
      nullptr);
  std::vector<THTTPFilterInfo> after = RegisteredHttpFilters();
  ASSERT_EQ(after.size(), before.size() + 2);
  EXPECT_EQ(after.front().FilterProc, &CheckAllowPost);

  Host host("/quarn/x");
  TISAPIServerImplementation adapter(&host.ecb);
  THttpRequest request(adapter);
  THttpResponse response(adapter);
  THttpServer server(request, response);

  gFilterCalls.clear();
  EXPECT_TRUE(XApp().PerformFiltering(server));
  EXPECT_EQ(gFilterCalls, (std::vector<std::string>{"first:5", "second"}));

  refuse = true;
  gFilterCalls.clear();
  EXPECT_FALSE(XApp().PerformFiltering(server));
  EXPECT_EQ(gFilterCalls, (std::vector<std::string>{"first:5"}));
  refuse = false;
}

TEST(RegistryTest, HTMLHeaderProceduresRunInRegistrationOrder) {
  std::vector<std::string> calls;
  Host host("/quarn/");
  TISAPIServerImplementation adapter(&host.ecb);
  THttpResponse arg(adapter);
  CallRegisteredPrintHTMLHeaderProcs(arg);  // none yet: nothing happens
  RegisterPrintHTMLHeaderProc([&](THttpResponse& a) { calls.push_back(&a == &arg ? "one" : "wrong"); });
  RegisterPrintHTMLHeaderProc([&](THttpResponse& a) { calls.push_back(&a == &arg ? "two" : "wrong"); });
  CallRegisteredPrintHTMLHeaderProcs(arg);
  EXPECT_EQ(calls, (std::vector<std::string>{"one", "two"}));
}

class ProbeServer : public THttpServer {
 public:
  ProbeServer(THttpRequest& r, THttpResponse& s) : THttpServer(r, s, "ProbeServer") {}
};

TEST(RegistryTest, HandlerClassesByRequestKind) {
  TestRoot();
  EXPECT_EQ(GetRegisteredHttpServerClass(rkDebugConsole), &CreateHttpServer<TDebugConsoleServer>);
  EXPECT_EQ(GetRegisteredHttpServerClass(rkUnknown), nullptr);

  RegisterHttpServerClass(rkJSONProxy, &CreateHttpServer<ProbeServer>);
  EXPECT_EQ(GetRegisteredHttpServerClass(rkJSONProxy), &CreateHttpServer<ProbeServer>);

  struct Case {
    std::string query;
    bool hasHandler;
  };
  const std::vector<Case> cases = {
      {"cls=jpxy", true}, {"cls=JPXY", true}, {"cls=dbg", true}, {"cls=test", false}, {"cls=nonsense", false}};
  for (const Case& c : cases) {
    Host host("/quarn/x");
    host.ecb.lpszQueryString = c.query.c_str();
    TISAPIServerImplementation adapter(&host.ecb);
    THttpRequest request(adapter);
    THttpResponse response(adapter);
    std::unique_ptr<THttpServer> server = XApp().GetHttpServer(request, response);
    EXPECT_EQ(server != nullptr, c.hasHandler) << c.query;
  }

  RegisterHttpServerClass(rkJSONProxy, nullptr);
  EXPECT_EQ(GetRegisteredHttpServerClass(rkJSONProxy), nullptr);
}

TEST(PrivateRequestTest, PrivateFilesInAnySpelling) {
  TestRoot();
  struct Case {
    std::string url;
    bool isPrivate;
  };
  const std::vector<Case> cases = {
      {"/quarn/Private/Init/x.sql", true},
      {"/quarn/private/x", true},
      {"/quarn//Private/x", true},
      {"/quarn/%50rivate/x", true},
      {"/quarn/%70rivate/x", true},
      {"/quarn/./Private/x", true},
      {"/quarn/x/../Private/x", true},
      {"/quarn/x/%2e%2e/Private/x", true},
      {"/quarn/a\\..\\Private\\x", true},
      {"/other/../quarn/Private/x", true},
      {"/quarn/Private?cls=res", true},
      {"/quarn/public/x.css", false},
      {"/quarn/img/Privateer.png/../logo.png", false},
      {"/quarn/x.css?name=Private", false},
  };
  for (const Case& c : cases) {
    Host host(c.url);
    TISAPIServerImplementation adapter(&host.ecb);
    THttpRequest request(adapter);
    EXPECT_EQ(TXApp::IsPrivateRequest(request), c.isPrivate) << c.url;
  }
}

}  // namespace
}  // namespace quarn
