/*
 * Exercises the application object, its registries of filters and handler classes, and the check
 * that accepts or refuses a request before a handler sees it. CreateXApp makes a new object the
 * current one, which XApp() then returns, and the new object takes over settings of the one
 * before, so state can pass from test to test. Requests are built as fake control blocks and
 * wrapped in an adapter; they are put to a single function or sent through ProcessHttpRequest,
 * after which status, headers and body are read back from the block. The catalog, the registries
 * and the local-hosts rule belong to the whole program, so a test that changes one of them for its
 * cases usually saves the old value and puts it back at the end.
 */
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
#include "server/ServerNames.h"
#include "server/SystemCatalog.h"
#include "tests/support/FakeControlBlock.h"
#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;

// The catalog's root is fixed on first use: every test of this program shares one folder.
std::string TestRoot() {
  // The lambda runs on the first call only, so the folder is made and the environment is set once.
  // Later calls return the same path. A test that depends on the root or the base URL calls this
  // before it touches the catalog.
  static const std::string root = [] {
    const std::string& folder = test_support::ProgramTempDir("quarn-xapp-");
    // The last argument, 1, replaces a value already present in the environment, so a developer's
    // own setting does not reach the tests.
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
    // Publishing ties a name to a function. SetEventHandler later looks the handler up by this
    // name, so the strings in the tests must match it. The lambda captures this, so it counts on
    // the object that published it and not on the current application.
    PublishMethod("XAppStart", [this](TObject& sender) {
      ++starts;
      startSender = &sender;
    });
    PublishMethod("XAppShutdown", [this](TObject&) {
      ++shutdowns;
      // The count goes up before the throw, so a failing stop is still counted as a call.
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
  // The adapter is given a pointer to the ecb member of this object, so a Host has to outlive the
  // adapter built on it.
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
  // Pairs an event's name with a pointer to the member it should fill, so one loop can check every
  // event, including two spellings of the same one.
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
    // OnStart appears twice in the table. Without clearing it first, the second spelling would
    // pass on the binding left by the first.
    app.*(c.member) = nullptr;
    app.SetEventHandler(c.event, "XAppStart");
    // An assertion and not an expectation, because the event is called just below and has to be
    // bound for that.
    ASSERT_TRUE(static_cast<bool>(app.*(c.member))) << c.event;
    // The same handler is bound to each event in turn, so the counter keeps growing over the loop.
    // Only the difference of one shows that this event reached it.
    int before = app.starts;
    (app.*(c.member))(app);
    EXPECT_EQ(app.starts, before + 1) << c.event;
  }

  // An event name with extra letters changes nothing.
  app.OnStart = nullptr;
  app.SetEventHandler("OnStartX", "XAppStart");
  // The name has to match as a whole: "OnStartX" has a letter too many and "Start" lacks its first
  // two, and OnStart stays empty after both.
  app.SetEventHandler("Start", "XAppStart");
  EXPECT_FALSE(static_cast<bool>(app.OnStart));

  // A method the class does not publish leaves the event unassigned.
  app.SetEventHandler("OnShutdown", "XAppShutdown");
  // The event is bound first on purpose. That it is empty after the next call then shows that an
  // unknown method name removes an earlier binding, and not merely that nothing was added.
  EXPECT_TRUE(static_cast<bool>(app.OnShutdown));
  app.SetEventHandler("OnShutdown", "NoSuchMethod");
  EXPECT_FALSE(static_cast<bool>(app.OnShutdown));
}

// The kept GetProperty_ServerName: the server's own name, or the application's while it has none.
TEST(XAppTest, TheServerNameIsTheApplicationsWhileItHasNone) {
  TestRoot();
  CountingXApp& app = CreateXApp<CountingXApp>();
  app.SetServerName("");
  // If the application's name were empty too, the comparison below would hold without showing that
  // one name stands in for the other.
  ASSERT_FALSE(app.ApplicationName().empty());
  EXPECT_EQ(GetProperty_ServerName(app), app.ApplicationName());
  app.SetServerName("beta");
  EXPECT_EQ(GetProperty_ServerName(app), "beta");
}

TEST(XAppTest, ANewObjectTakesOverTheSettingsButNotTheEvents) {
  TestRoot();
  // The reference stays usable after the second CreateXApp call, since the older object is not
  // destroyed when it is replaced. The end of this test relies on that.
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
  // Both flags are among the settings that are taken over, so leaving them true would make the
  // next object created start as running and terminated. The other settings, such as the name
  // "alpha" and the debug mode, are left in place.
  second.Terminated = false;
}

TEST(XAppTest, RunModeFollowsTheHostingKind) {
  TestRoot();
  TXAppType saved = Catalog().XAppType;
  // The hosting kind has to be set before the mode is read, because the first reading derives the
  // mode from it.
  Catalog().XAppType = xtApachePlugin;
  TXApp& app = CreateXApp<TXApp>();
  // A new object takes over the mode of the one before. It is set to unknown here so that the
  // getter has to work it out: xtApachePlugin gives rmPlugIn.
  app.SetServerMode(rmUnknown);
  EXPECT_EQ(app.GetProperty_ServerMode(), rmPlugIn);
  // Fixed once known, whatever changes later.
  Catalog().XAppType = xtStandAlone;
  // The first reading settled the mode in the object. The catalog now says stand-alone, yet the
  // answer stays rmPlugIn.
  EXPECT_EQ(app.GetProperty_ServerMode(), rmPlugIn);
  Catalog().XAppType = saved;
}

TEST(XAppTest, ApacheUserIsNeverRoot) {
  TXApp& app = CreateXApp<TXApp>();
  // The expected user depends on the account that runs the tests. Under root the answer must be
  // exactly "nobody"; under another account the name is not known here, so it is only checked to
  // be present and not "root".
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
  // A fixed value makes the server's own cache path predictable. The catalog is shared, so the old
  // one is put back at the end.
  Catalog().XAppGUID = "0FAC85FF-5DC2-4916-9297-21DFD7CEE8E6";
  app.SetCacheFolder("");
  // With no cache folder set, the root is the base. For a root of /tmp/q the cache is
  // /tmp/q/_QuarnCache, and the server's own folder below it is that path, a slash, the GUID and a
  // closing slash. Only CacheFolder and PolvexServerCacheFolder end in a slash, so code that
  // appends a file name has to know which one it holds.
  EXPECT_EQ(app.GetPolvexCacheFolder(), root + "/_QuarnCache");
  EXPECT_EQ(app.CacheFolder(), root + "/");
  EXPECT_EQ(app.GetPolvexResourceFolder(), root + "/_QuarnResources");
  EXPECT_EQ(app.GetPolvexBuildFolder(), root + "/_QuarnBuild");
  EXPECT_EQ(app.PolvexServerCacheFolder(), root + "/_QuarnCache/0FAC85FF-5DC2-4916-9297-21DFD7CEE8E6/");
  EXPECT_EQ(app.GetConfigDir(), app.GetPolvexCacheFolder());
  EXPECT_EQ(app.GetLogDir(), app.GetPolvexCacheFolder());

  // A cache folder set by the product (the data folder's cache) moves the cache folders.
  app.SetCacheFolder("/srv/data/cache/");
  // The folder is given with its closing slash and "_QuarnCache" is put straight after it. The
  // resource folder does not follow and stays under the root.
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
  // The base has to exist before the check runs. Validation then makes two folders below it, one
  // after the other: _QuarnCache and, inside that, GUID-1.
  fs::create_directories(root + "/cachebase");
  EXPECT_NO_THROW(app.ValidatePolvexServerCache());
  EXPECT_TRUE(fs::is_directory(root + "/cachebase/_QuarnCache"));
  EXPECT_TRUE(fs::is_directory(root + "/cachebase/_QuarnCache/GUID-1"));

  // Only one level is made: a cache folder two levels down cannot be.
  app.SetCacheFolder(root + "/missing/deeper/");
  // Neither "missing" nor "deeper" exists, so _QuarnCache has no parent to be made in. The failure
  // is caught by hand, not with EXPECT_THROW, because its message and its log level are checked as
  // well.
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
  // The event fires in the first four modes and stays silent for rmService and rmApacheCmd.
  // IsRunning is cleared in all six, so a stop without the event is still a full stop for that
  // flag.
  const std::vector<Case> cases = {{rmPlugIn, true}, {rmMaster, true},     {rmWorker, true},
                                   {rmDebug, true},  {rmService, false}, {rmApacheCmd, false}};
  for (const Case& c : cases) {
    // A new object for each case starts with a shutdown count of zero and without events, so the
    // expected count is simply 1 or 0 and the handler has to be bound again.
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
  // The handler's exception passes through OnTerminate to the caller. The flag still has to be
  // cleared on that path, or the application would count as running after a failed stop.
  EXPECT_THROW(app.OnTerminate(), std::runtime_error);
  EXPECT_FALSE(app.IsRunning);
}

// Each step of the start is noted with its time, in the order the steps began, a step within
// another under the outer one's name; one that raises is noted too and its failure passes on.
TEST(XAppTest, TheStartsStepsAreNotedInTheOrderTheyBegan) {
  TestRoot();
  CountingXApp& app = CreateXApp<CountingXApp>();
  EXPECT_EQ(app.StartStepTimes(), "");
  // An entry takes its place when its step begins, so "Outer" is listed before "Outer.First"
  // although it ends after it.
  app.TimeStartStep("Outer", [&] {
    app.TimeStartStep("First", [] {});
    app.TimeStartStep("Second", [] {});
  });
  // The name prefix of an open step must be dropped when the step throws. If it stayed, the next
  // one would be noted as "Failing.Last" and not as "Last".
  EXPECT_THROW(app.TimeStartStep("Failing", [] { throw std::runtime_error("no"); }), std::runtime_error);
  app.TimeStartStep("Last", [] {});
  const std::string text = app.StartStepTimes();
  std::vector<std::string> names;
  // Cuts the text at ", ". With "Outer 3, Last 0" the first entry ends at 7 and the next starts at
  // 9. No separator follows there, so the search result is limited to the length, 15, and the next
  // position, 17, ends the loop.
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find(", ", at), text.size());
    const std::string entry = text.substr(at, end - at);
    // The time is what follows the last blank, so a step name may itself contain blanks.
    const size_t space = entry.rfind(' ');
    ASSERT_NE(space, std::string::npos) << text;
    names.push_back(entry.substr(0, space));
    const std::string ms = entry.substr(space + 1);
    // The time has to be plain digits: no sign, fraction or unit.
    EXPECT_TRUE(!ms.empty() && ms.find_first_not_of("0123456789") == std::string::npos) << text;
    at = end + 2;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Outer", "Outer.First", "Outer.Second", "Failing", "Last"})) << text;
}

TEST(XAppTest, StopJoinsTheDebugEventThread) {
  TestRoot();
  CountingXApp& app = CreateXApp<CountingXApp>();
  app.SetServerMode(rmDebug);
  // The test keeps its own share of the receiver, so it can still ask for its state after
  // OnTerminate, whatever the application does with its pointer.
  auto receiver = std::make_shared<TDebugEventReceiver>();
  ASSERT_TRUE(receiver->StartEventLoop());
  // Confirms that the loop is running before the stop. Otherwise the false at the end could mean
  // that it never started.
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
  // Static because the lambda below has to do without captures to become a plain function pointer,
  // and such a lambda can still use a static variable.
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
  // The Apache class is chosen only when both conditions hold: the hosting kind is the Apache
  // plugin and a class is registered in the hook. The second case shows the fallback to the ISAPI
  // class when nothing is registered, the others that a registered hook is ignored for other
  // kinds.
  const std::vector<Case> cases = {{xtApachePlugin, true, true},
                                   {xtApachePlugin, false, false},
                                   {xtIISPlugin, true, false},
                                   {xtStandAlone, true, false},
                                   {xtPolvexPlugin, true, false}};
  for (const Case& c : cases) {
    Catalog().XAppType = c.type;
    Apache2ServerImplementationHook = c.apacheRegistered ? fakeApache : nullptr;
    TServerImplementationClass cls = app.ServerImplementationClass();
    EXPECT_EQ(cls == fakeApache, c.expectApache) << c.type;
    EXPECT_EQ(cls == &TISAPIServerImplementation::CreateInstance, !c.expectApache) << c.type;
  }
  Apache2ServerImplementationHook = nullptr;
  Catalog().XAppType = saved;
  // Choosing a class must not create an object. The fake would have set this flag if it had been
  // called.
  EXPECT_FALSE(apacheMade);
}

// Filters record their calls here.
std::vector<std::string> gFilterCalls;

TEST(RegistryTest, FiltersRunInOrderUntilOneRefuses) {
  TestRoot();
  // The list already holds CheckAllowPost at its front before a test adds anything. The later
  // comparisons are made relative to this state, so further built-in filters would not break them.
  std::vector<THTTPFilterInfo> before = RegisteredHttpFilters();
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before.front().FilterProc, &CheckAllowPost);
  EXPECT_EQ(before.front().UserData, nullptr);

  // Both variables are static because the filters stay registered after this test and still refer
  // to them: the first filter reads refuse directly and userData through the pointer kept with it.
  static bool refuse = false;
  static int userData = 5;
  AddHttpFilter({[](THttpServer&, void* data) {
                   gFilterCalls.push_back("first:" + std::to_string(*static_cast<int*>(data)));
                   return !refuse;
                 },
                 &userData});
  AddHttpFilter({[](THttpServer&, void*) {
                   gFilterCalls.push_back("second");
                   return true;
                 },
                 nullptr});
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
  // The pointer registered with the filter comes back as its data argument, so the value 5 shows
  // up as "first:5".
  EXPECT_EQ(gFilterCalls, (std::vector<std::string>{"first:5", "second"}));

  refuse = true;
  gFilterCalls.clear();
  EXPECT_FALSE(XApp().PerformFiltering(server));
  // The first filter now returns false. That becomes the result of the whole run and the second
  // filter is not called.
  EXPECT_EQ(gFilterCalls, (std::vector<std::string>{"first:5"}));
  // The filter remains in the list, so it would go on refusing whatever is filtered after this
  // test.
  refuse = false;
}

TEST(RegistryTest, HTMLHeaderProceduresRunInRegistrationOrder) {
  std::vector<std::string> calls;
  Host host("/quarn/");
  TISAPIServerImplementation adapter(&host.ecb);
  THttpResponse arg(adapter);
  CallRegisteredPrintHTMLHeaderProcs(arg);  // none yet: nothing happens
  // The address is compared, so the procedure must receive the very response passed in and not a
  // copy of it.
  RegisterPrintHTMLHeaderProc([&](THttpResponse& a) { calls.push_back(&a == &arg ? "one" : "wrong"); });
  RegisterPrintHTMLHeaderProc([&](THttpResponse& a) { calls.push_back(&a == &arg ? "two" : "wrong"); });
  CallRegisteredPrintHTMLHeaderProcs(arg);
  EXPECT_EQ(calls, (std::vector<std::string>{"one", "two"}));
}

// Adds no behaviour. It exists so that CreateHttpServer<ProbeServer> is a function of its own,
// whose address can be told apart from that of other handler classes in the registry.
class ProbeServer : public THttpServer {
 public:
  ProbeServer(THttpRequest& r, THttpResponse& s) : THttpServer(r, s, "ProbeServer") {}
};

TEST(RegistryTest, HandlerClassesByRequestKind) {
  TestRoot();
  EXPECT_EQ(GetRegisteredHttpServerClass(rkDebugConsole), &CreateHttpServer<TDebugConsoleServer>);
  EXPECT_EQ(GetRegisteredHttpServerClass(rkUnknown), nullptr);

  // The registry stores the creating function, not an object. A server is made only when
  // GetHttpServer is asked for one.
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
    // The block keeps only the pointer. The text belongs to the table entry, which outlives the
    // block and the adapter.
    host.ecb.lpszQueryString = c.query.c_str();
    TISAPIServerImplementation adapter(&host.ecb);
    THttpRequest request(adapter);
    THttpResponse response(adapter);
    std::unique_ptr<THttpServer> server = XApp().GetHttpServer(request, response);
    EXPECT_EQ(server != nullptr, c.hasHandler) << c.query;
  }

  // Registering null takes the class out again, after which the lookup gives the same answer as
  // for a kind that never had one.
  RegisterHttpServerClass(rkJSONProxy, nullptr);
  EXPECT_EQ(GetRegisteredHttpServerClass(rkJSONProxy), nullptr);
}

TEST(PrivateRequestTest, PrivateFilesInAnySpelling) {
  TestRoot();
  struct Case {
    std::string url;
    bool isPrivate;
  };
  // The path is judged after it has been decoded and resolved. %50 and %70 are "P" and "p", %2e%2e
  // is "..", a backslash counts as a slash, and double slashes and "." steps vanish, so
  // "/quarn/x/%2e%2e/Private/x" becomes "/quarn/Private/x". In the other direction
  // "/quarn/img/Privateer.png/../logo.png" resolves to "/quarn/img/logo.png", and a name that
  // occurs only in the query does not count.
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

// ---------------------------------------------------------------------------------------
// The request check in front of every handler.

TEST(RequestCheckTest, HostsOfThisMachine) {
  const std::vector<std::string> served = {"quarn.lan", "10.1.2.3"};
  struct Case {
    std::string host;
    bool local;
  };
  // The port is split off, one closing dot is dropped and letter case is ignored, so
  // "QUARN.LAN.:8080" matches "quarn.lan". A port must be digits up to 65535; an empty one, 65536
  // and "95a0" make the whole host fail. Any four-part address starting with 127 is loopback, but
  // the short form "127.1" is not accepted. Brackets are for IPv6 only and must be closed.
  const std::vector<Case> cases = {
      {"localhost", true},
      {"LOCALHOST.", true},
      {"LocalHost:9500", true},
      {"127.0.0.1", true},
      {"127.5.6.7:80", true},
      {"127.255.255.255:65535", true},
      {"[::1]:9500", true},
      {"[::1]", true},
      {"::1", true},
      {"[::ffff:127.0.0.1]:80", true},
      {"quarn.lan", true},
      {"QUARN.LAN.:8080", true},
      {"10.1.2.3:9500", true},
      {"", false},
      {":9500", false},
      {"localhost:", false},
      {"localhost:65536", false},
      {"localhost:95a0", false},
      {"localhost..", false},
      {"rebind.example", false},
      {"rebind.example:9500", false},
      {"127.0.0.1.evil.com", false},
      {"localhost.evil.com", false},
      {"evil.localhost", false},
      {"128.0.0.1", false},
      {"0.0.0.0", false},
      {"127.1", false},
      {"[::2]:80", false},
      {"[::1", false},
      {"[127.0.0.1]", false},
      {"local host", false},
      {"user@localhost", false},
      {"10.1.2.30", false},
      {"lan", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLocalRequestHost(c.host, served), c.local) << "Host \"" << c.host << "\"";
  // Without served names only the loopback ones.
  EXPECT_FALSE(IsLocalRequestHost("quarn.lan", {}));
  // The loopback names do not depend on the list and hold with an empty one too.
  EXPECT_TRUE(IsLocalRequestHost("localhost", {}));
}

// A request as the control block carries it: method, Host and further headers.
struct TCheckedRequest : test_support::TFakeControlBlock {
  TCheckedRequest(std::string AMethod, std::string AHost, std::vector<std::pair<std::string, std::string>> AVars = {},
                  std::string AQuery = {})
      : Method(std::move(AMethod)), Query(std::move(AQuery)) {
    // The three standard variables come first and the case's own headers are appended after them.
    vars = {{"URL", "/quarn/x"}, {"REMOTE_ADDR", "127.0.0.1"}, {"HTTP_HOST", std::move(AHost)}};
    for (auto& v : AVars) vars.push_back(std::move(v));
    // The block stores pointers into the Method and Query members, which are set before this body
    // runs. The object must therefore stay where it was made: a copy would still point into the
    // original.
    ecb.lpszMethod = Method.c_str();
    ecb.lpszQueryString = Query.c_str();
  }
  std::string Method, Query;
};

// Sets the rule for one test and takes it off again.
struct TLocalHostsScope {
  explicit TLocalHostsScope(bool AOn, std::vector<std::string> AServed = {}) {
    SetLocalHostsOnly(AOn, std::move(AServed));
  }
  // The rule holds for the whole program. Because the destructor lifts it, it also ends when a
  // test returns early from a failed assertion or by an exception.
  ~TLocalHostsScope() { SetLocalHostsOnly(false); }
};

TEST(RequestCheckTest, RefusalsByHostMethodOriginAndFetchSite) {
  TestRoot();
  struct Case {
    bool localOnly;
    std::string method, host, origin, fetchSite;
    TRequestRefusal refusal;
  };
  const std::vector<Case> cases = {
      // Pages of another origin or site: only what may change state is refused.
      {false, "POST", "localhost:9500", "", "", rqAccepted},
      {false, "POST", "localhost:9500", "http://localhost:9500", "same-origin", rqAccepted},
      {false, "POST", "localhost:9500", "", "none", rqAccepted},
      {false, "POST", "localhost:9500", "", "same-site", rqAccepted},
      {false, "POST", "localhost:9500", "http://evil.example", "", rqForeignOrigin},
      {false, "post", "localhost:9500", "null", "", rqForeignOrigin},
      {false, "PUT", "localhost:9500", "http://localhost:8080", "", rqForeignOrigin},
      {false, "DELETE", "localhost:9500", "", "cross-site", rqCrossSiteFetch},
      {false, "POST", "localhost:9500", "", "Cross-Site", rqCrossSiteFetch},
      {false, "POST", "localhost:9500", "http://localhost:9500", "cross-site", rqCrossSiteFetch},
      {false, "GET", "localhost:9500", "http://evil.example", "cross-site", rqAccepted},
      {false, "HEAD", "localhost:9500", "http://evil.example", "", rqAccepted},
      {false, "OPTIONS", "localhost:9500", "http://evil.example", "cross-site", rqAccepted},
      // Any host while the rule is off; a page whose name points here passes the origin check.
      {false, "POST", "rebind.example:9500", "http://rebind.example:9500", "", rqAccepted},
      // Only this machine's hosts: any method.
      {true, "POST", "rebind.example:9500", "http://rebind.example:9500", "same-origin", rqForeignHost},
      {true, "GET", "rebind.example:9500", "", "", rqForeignHost},
      {true, "GET", "", "", "", rqForeignHost},
      {true, "POST", "quarn.lan:9500", "http://quarn.lan:9500", "", rqAccepted},
      {true, "GET", "127.0.0.1:9500", "", "", rqAccepted},
      {true, "POST", "[::1]:9500", "http://[::1]:9500", "same-origin", rqAccepted},
      {true, "POST", "localhost:9500", "http://rebind.example:9500", "", rqForeignOrigin},
  };
  for (const Case& c : cases) {
    TLocalHostsScope scope(c.localOnly, {"quarn.lan"});
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty column means that the header is left out of the request, not that it is sent
    // without a value.
    if (!c.origin.empty()) headers.emplace_back("HTTP_ORIGIN", c.origin);
    if (!c.fetchSite.empty()) headers.emplace_back("HTTP_SEC_FETCH_SITE", c.fetchSite);
    TCheckedRequest block(c.method, c.host, headers);
    TISAPIServerImplementation adapter(&block.ecb);
    THttpRequest request(adapter);
    EXPECT_EQ(GetRequestRefusal(request), c.refusal)
        << (c.localOnly ? "local hosts only: " : "") << c.method << " Host " << c.host << " Origin " << c.origin
        << " Sec-Fetch-Site " << c.fetchSite;
  }
}

TEST(RequestCheckTest, MethodNamesCountTheirCaseAndAForeignRefererStandsForOrigin) {
  TestRoot();
  struct Case {
    std::string method, origin, referer, fetchSite;
    TRequestRefusal refusal;
    bool crossSite;  // IsCrossSiteRequest, whatever the method
  };
  const std::vector<Case> cases = {
      // A lower-case method is no safe method: the page's origin is checked.
      {"get", "http://evil.example", "", "", rqForeignOrigin, true},
      {"Get", "", "", "cross-site", rqCrossSiteFetch, true},
      {"options", "", "http://evil.example/", "", rqForeignOrigin, true},
      {"GET", "", "http://evil.example/", "", rqAccepted, true},
      // Without Origin, the Referer names the page.
      {"POST", "", "http://evil.example/form.html?x=1", "", rqForeignOrigin, true},
      {"POST", "", "http://localhost:9501/", "", rqForeignOrigin, true},
      {"POST", "", "https://localhost:9500/page", "", rqForeignOrigin, true},
      {"POST", "", "not a url", "", rqForeignOrigin, true},
      {"POST", "", "http://localhost:9500/quarn/page?a=b", "", rqAccepted, false},
      {"POST", "", "http://LOCALHOST:9500", "", rqAccepted, false},
      {"POST", "", "http://localhost:9500#frag", "", rqAccepted, false},
      {"POST", "", "", "", rqAccepted, false},
      // An Origin of its own wins over a Referer (a page of this server embedding another).
      {"POST", "http://localhost:9500", "http://evil.example/", "", rqAccepted, false},
      {"GET", "", "", "same-origin", rqAccepted, false},
      {"GET", "", "http://localhost:9500/", "same-site", rqAccepted, false},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.origin.empty()) headers.emplace_back("HTTP_ORIGIN", c.origin);
    if (!c.referer.empty()) headers.emplace_back("HTTP_REFERER", c.referer);
    if (!c.fetchSite.empty()) headers.emplace_back("HTTP_SEC_FETCH_SITE", c.fetchSite);
    TCheckedRequest block(c.method, "localhost:9500", headers);
    TISAPIServerImplementation adapter(&block.ecb);
    THttpRequest request(adapter);
    const std::string what = c.method + " Origin " + c.origin + " Referer " + c.referer + " Sec-Fetch-Site " + c.fetchSite;
    EXPECT_EQ(GetRequestRefusal(request), c.refusal) << what;
    EXPECT_EQ(IsCrossSiteRequest(request), c.crossSite) << what;
  }
  for (const std::string safe : {"GET", "HEAD", "OPTIONS", "TRACE"}) EXPECT_TRUE(IsSafeRequestMethod(safe)) << safe;
  // The comparison is exact, so another letter case, an empty name or a trailing blank makes a
  // method unsafe. An unknown spelling thus falls on the side that gets checked.
  for (const std::string other : {"get", "Head", "options", "POST", "post", "PUT", "", "GET "})
    EXPECT_FALSE(IsSafeRequestMethod(other)) << other;
  EXPECT_TRUE(IsPostRequestMethod("POST"));
  for (const std::string other : {"post", "Post", "GET", "POST ", ""}) EXPECT_FALSE(IsPostRequestMethod(other)) << other;
}

// Whether the header lines hold `ALine` as one of them.
bool HasHeaderLine(const std::string& AHeaders, const std::string& ALine) {
  // Line ends are put around the whole text so that the first and the last line can be found like
  // the others. Searching with line ends on both sides accepts complete lines only: "B: 2" is not
  // found within "X-B: 2". Letter case counts.
  const std::string text = "\r\n" + AHeaders + "\r\n";
  return text.find("\r\n" + ALine + "\r\n") != std::string::npos;
}

// A handler that counts the requests it serves.
int gCheckedRuns = 0;
class CheckedServer : public THttpServer {
 public:
  CheckedServer(THttpRequest& r, THttpResponse& s) : THttpServer(r, s, "CheckedServer") {}
  void Execute() override {
    // A global counter, because the server object is made inside ProcessHttpRequest and the test
    // never gets hold of it.
    ++gCheckedRuns;
    Response->WriteString("served");
  }
};

TEST(RequestCheckTest, ARefusedRequestReachesNoHandlerAndGetsTheErrorPage) {
  TestRoot();
  // The class found here is put back at the end, so that later tests see the form handler
  // registered before, if there was one.
  const THttpServerClass saved = GetRegisteredHttpServerClass(rkForm);
  RegisterHttpServerClass(rkForm, &CreateHttpServer<CheckedServer>);
  struct Case {
    bool localOnly;
    std::string method, host;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string refusal;  // empty: served
  };
  // A foreign Origin and a cross-site fetch are different refusal codes but share one message on
  // the error page. A foreign host has its own.
  const std::vector<Case> cases = {
      {false, "POST", "localhost", {}, ""},
      {false, "POST", "localhost", {{"HTTP_ORIGIN", "http://localhost"}, {"HTTP_SEC_FETCH_SITE", "same-origin"}}, ""},
      {false, "POST", "localhost", {{"HTTP_ORIGIN", "http://evil.example"}}, std::string(cForeignOriginMessage)},
      {false, "POST", "localhost", {{"HTTP_SEC_FETCH_SITE", "cross-site"}}, std::string(cForeignOriginMessage)},
      {true, "POST", "rebind.example:9500", {{"HTTP_ORIGIN", "http://rebind.example:9500"}},
       std::string(cForeignHostMessage)},
      {true, "GET", "rebind.example:9500", {}, std::string(cForeignHostMessage)},
      {true, "GET", "127.0.0.1:9500", {}, ""},
  };
  for (const Case& c : cases) {
    // No further names are passed, so with the rule on only the loopback hosts are served.
    TLocalHostsScope scope(c.localOnly);
    TCheckedRequest block(c.method, c.host, c.headers, "cls=form");
    TISAPIServerImplementation adapter(&block.ecb);
    const int runs = gCheckedRuns;
    XApp().ProcessHttpRequest(adapter);
    const std::string what = c.method + " " + c.host + (c.localOnly ? " (local hosts only)" : "");
    // A served request raises the count by exactly one. A refused one must leave it alone, which
    // shows that the handler did not run at all, not just that its output was replaced.
    EXPECT_EQ(gCheckedRuns, runs + (c.refusal.empty() ? 1 : 0)) << what;
    EXPECT_EQ(block.headerStatus, c.refusal.empty() ? "200 OK" : "403 Forbidden") << what;
    // Every answer, the error page too, names its type for good.
    EXPECT_TRUE(HasHeaderLine(block.headerText, "X-Content-Type-Options: nosniff")) << what << "\n" << block.headerText;
    if (c.refusal.empty()) {
      EXPECT_EQ(block.output, "served") << what;
    } else {
      EXPECT_NE(block.output.find("<b> Description: </b>" + c.refusal), std::string::npos) << what << "\n"
                                                                                            << block.output;
    }
  }
  RegisterHttpServerClass(rkForm, saved);
}

TEST(RequestCheckTest, AHostTheForwardingTableNamesIsStillForwarded) {
  TestRoot();
  TLocalHostsScope scope(true);
  // The entry names the old host without a port, and the request to old.example:8080 still matches
  // it.
  Catalog().WebForwardingTable.Add("old.example=https://new.example/quarn/");
  TCheckedRequest forwarded("POST", "old.example:8080", {{"HTTP_ORIGIN", "http://evil.example"}}, "cls=form");
  TISAPIServerImplementation forwardedAdapter(&forwarded.ecb);
  XApp().ProcessHttpRequest(forwardedAdapter);
  // This request fails both checks, with a host that is not local and a foreign Origin. It gets a
  // redirect and no 403, so the forwarding table has to be consulted before the request check.
  EXPECT_EQ(forwarded.headerStatus.substr(0, 3), "302");
  EXPECT_TRUE(HasHeaderLine(forwarded.headerText, "location: https://new.example/quarn/")) << forwarded.headerText;
  // Another host is refused.
  TCheckedRequest other("GET", "other.example:8080", {}, "cls=form");
  TISAPIServerImplementation otherAdapter(&other.ecb);
  XApp().ProcessHttpRequest(otherAdapter);
  EXPECT_EQ(other.headerStatus, "403 Forbidden");
  // Empties the shared table, or requests for old.example would go on being redirected in later
  // tests.
  Catalog().WebForwardingTable.Clear();
}

TEST(RequestCheckTest, TheMinimalAnswersSayNosniffToo) {
  test_support::TFakeControlBlock block;
  TISAPIServerImplementation adapter(&block.ecb);
  // This answer is written straight to the adapter, without a request or response object, so the
  // header has to be added on this path separately from the one ProcessHttpRequest takes.
  SendServiceUnavailable(adapter);
  EXPECT_EQ(block.headerStatus.substr(0, 3), "503");
  EXPECT_TRUE(HasHeaderLine(block.headerText, "X-Content-Type-Options: nosniff")) << block.headerText;
}

}  // namespace
}  // namespace quarn
