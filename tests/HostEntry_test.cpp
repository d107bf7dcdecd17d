// The application driven through its entry points, in-process, as a host would: every
// request goes through EntryProc with a control block and comes back as status line,
// headers and body.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hosts/Quarn.h"
#include "base/SystemHelperMethods.h"
#include "base/SystemLog.h"
#include "server/SystemCatalog.h"
#include "server/SystemInternet.h"
#include "server/SystemServer.h"
#include "server/SystemServerEntry.h"
#include "server/SystemXApp.h"
#include "tests/harness/QuarnHarness.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/TestApplication.h"
#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

using test::RunRequest;
using test::THarnessRequest;
using test::THarnessResponse;

// Every log message of the process, for the start and stop checks.
class CaptureAppender : public TLogAppender {
 public:
  CaptureAppender() : TLogAppender("TestCapture", llAll) {}
  void AppendEvent(const TLogEvent& AEvent) override {
    std::lock_guard lock(mutex);
    messages.push_back(AEvent.Message);
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mutex);
    return std::exchange(messages, {});
  }
  std::mutex mutex;
  std::vector<std::string> messages;
};
CaptureAppender* gCapture = nullptr;

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class ApplicationEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const std::string ini = std::string(
                                "[WebForwarding]\n"
                                "old-server.example.com=https://quarn.example.com/quarn/\n"
                                "[XAppPlugins]\n"
                                "Reports=ReportsPlugin\n"
                                "[ReportsPlugin]\n"
                                "Name=Reports\n"
                                "Path=") +
                            QUARN_TEST_PLUGIN_FILE +
                            "\n"
                            "VirtualFolder=/reports\n"
                            "[Proxies]\n"
                            "Trusted=127.0.0.1, 10.0.0.7\n"
                            "Targets=https://search.example.com; http://127.0.0.1:8081\n";
    auto capture = std::make_unique<CaptureAppender>();
    gCapture = capture.get();
    Logger().Appenders().RegisterAppender(std::move(capture));
    root = test_support::StartTestApplication(ini);
  }
  void TearDown() override { test_support::StopTestApplication(root); }
  std::string root;
};

[[maybe_unused]] auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new ApplicationEnvironment);

THarnessResponse Get(std::string path, std::string query = {}) {
  THarnessRequest r;
  r.Path = std::move(path);
  r.Query = std::move(query);
  r.Header("Host", "localhost");
  return RunRequest(r, &::EntryProc);
}

// Handlers that tests install for a request kind; each answers in its own way.
class EchoServer : public THttpServer {
 public:
  EchoServer(THttpRequest& r, THttpResponse& s) : THttpServer(r, s, "EchoServer") {}
  void Execute() override {
    Response->ContentType = "text/plain";
    std::string text = "SERVED " + Request->UrlFileName() + "|proto=" + Request->XForwardedProto() +
                       "|body=" + Request->GetAsText();
    Response->WriteString(text);
  }
};

class StreamServer : public THttpServer {
 public:
  StreamServer(THttpRequest& r, THttpResponse& s) : THttpServer(r, s, "StreamServer") {}
  void Execute() override {
    TStringStream body;
    int64_t n = Request->ReadBodyTo(body);
    Response->ContentType = "text/plain";
    Response->WriteString(std::to_string(n) + ":" + body.DataString());
  }
};

class CookieServer : public THttpServer {
 public:
  CookieServer(THttpRequest& r, THttpResponse& s) : THttpServer(r, s, "CookieServer") {}
  void Execute() override {
    Response->AddHeader("Set-Cookie", "first=1; Path=/");
    Response->AddHeader("Set-Cookie", "second=2; Path=/");
    Response->SetStatusCode(299);
    Response->WriteString("cookies");
  }
};

class FailingServer : public THttpServer {
 public:
  FailingServer(THttpRequest& r, THttpResponse& s) : THttpServer(r, s, "FailingServer") {}
  void Execute() override { throw std::runtime_error("the handler broke"); }
};

class ForeignFailureServer : public THttpServer {
 public:
  ForeignFailureServer(THttpRequest& r, THttpResponse& s) : THttpServer(r, s, "ForeignFailureServer") {}
  void Execute() override {
    Response->WriteString("half an answer");
    throw 42;  // not an exception object
  }
};

class FailingConstructionServer : public THttpServer {
 public:
  FailingConstructionServer(THttpRequest& r, THttpResponse& s) : THttpServer(r, s, "FailingConstructionServer") {
    throw std::runtime_error("cannot construct");
  }
};

// Installs a handler class for a kind for one test.
class HandlerFor {
 public:
  HandlerFor(TRequestKind kind, THttpServerClass cls) : kind_(kind), saved_(GetRegisteredHttpServerClass(kind)) {
    RegisterHttpServerClass(kind, cls);
  }
  ~HandlerFor() { RegisterHttpServerClass(kind_, saved_); }

 private:
  TRequestKind kind_;
  THttpServerClass saved_;
};

TEST(HostEntryTest, TestConnectionIsAnsweredWithHeadersOnly) {
  THarnessResponse r = Get("/quarn/", "cls=test");
  EXPECT_EQ(r.ReturnCode, 1);
  EXPECT_TRUE(r.HeadersSent);
  EXPECT_EQ(r.StatusLine, "200 OK");
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.Header("Allow"), "Post");
  EXPECT_FALSE(r.HasHeader("Content-Length"));
  EXPECT_EQ(r.Body, "");
}

TEST(HostEntryTest, AnUnknownKindGetsTheErrorPage) {
  for (std::string cls : {"nonsense", "soapx"}) {
    THarnessResponse r = Get("/quarn/some/page", "cls=" + cls);
    EXPECT_EQ(r.StatusLine, "404 Not Found") << cls;
    EXPECT_EQ(r.Header("Content-Type"), "text/html") << cls;
    EXPECT_NE(r.Body.find("<title>The resource cannot be found</title>"), std::string::npos) << cls;
    EXPECT_NE(r.Body.find("<b> Description: </b>The resource you are looking for could have been removed"),
              std::string::npos)
        << r.Body;
    EXPECT_NE(r.Body.find("Resource URL:/quarn/some/page"), std::string::npos) << r.Body;
    EXPECT_NE(r.Body.find("Server Error in 'Quarn' Application."), std::string::npos);
  }
}

TEST(HostEntryTest, WebForwardingAnswers302EvenForARequestKind) {
  for (std::string host : {"old-server.example.com", "OLD-SERVER.example.com:8080"}) {
    THarnessRequest req;
    req.Path = "/quarn/x";
    req.Query = "cls=soap";
    req.Header("Host", host);
    THarnessResponse r = RunRequest(req, &::EntryProc);
    EXPECT_EQ(r.StatusCode, 302) << host;
    EXPECT_EQ(r.StatusLine, "302 Moved Temporarily");
    EXPECT_EQ(r.Header("location"), "https://quarn.example.com/quarn/") << host;
    EXPECT_EQ(r.Body, "");
  }
  // Other hosts are not forwarded.
  THarnessRequest req;
  req.Path = "/quarn/x";
  req.Query = "cls=test";
  req.Header("Host", "new-server.example.com");
  EXPECT_EQ(RunRequest(req, &::EntryProc).StatusCode, 200);
}

TEST(HostEntryTest, AHandlerFailureGetsTheErrorPage) {
  HandlerFor probe(rkBlob, &CreateHttpServer<FailingServer>);
  THarnessResponse r = Get("/quarn/x", "cls=blob");
  EXPECT_EQ(r.StatusLine, "200 OK");
  EXPECT_NE(r.Body.find("<b> Description: </b>the handler broke"), std::string::npos) << r.Body;

  HandlerFor failing(rkBlob, &CreateHttpServer<FailingConstructionServer>);
  r = Get("/quarn/x", "cls=blob");
  EXPECT_NE(r.Body.find("<b> Description: </b>cannot construct"), std::string::npos) << r.Body;
}

TEST(HostEntryTest, AFailureThatEscapesAnswers500) {
  HandlerFor probe(rkBlob, &CreateHttpServer<ForeignFailureServer>);
  THarnessResponse r = Get("/quarn/x", "cls=blob");
  EXPECT_EQ(r.ReturnCode, 1);
  EXPECT_EQ(r.StatusLine, "500 Internal Server Error");
  EXPECT_EQ(r.StatusCode, 500);
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Body, "500 Internal Server Error\r\n");
  // The application serves the next request normally.
  EXPECT_EQ(Get("/quarn/", "cls=test").StatusCode, 200);
}

TEST(HostEntryTest, CookiesStaySeparateAndUnknownStatusesAre200) {
  HandlerFor probe(rkBlob, &CreateHttpServer<CookieServer>);
  THarnessResponse r = Get("/quarn/x", "cls=blob");
  EXPECT_EQ(r.HeaderValues("Set-Cookie"), (std::vector<std::string>{"first=1; Path=/", "second=2; Path=/"}));
  EXPECT_EQ(r.StatusLine, "200 OK");
  EXPECT_EQ(r.Body, "cookies");
}

TEST(HostEntryTest, PrivateFilesAreRefusedInAnySpelling) {
  HandlerFor probe(rkBlob, &CreateHttpServer<EchoServer>);
  struct Case {
    std::string path;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"/quarn/Private/Init/Firebird_CreateTables.sql", true},
      {"/quarn//Private/Init/x.sql", true},
      {"/quarn/%50rivate/Init/x.sql", true},
      {"/quarn/%70RIVATE/x", true},
      {"/quarn/./Private/x", true},
      {"/quarn/x/../Private/x", true},
      {"/quarn/x/%2E%2E/Private/x", true},
      {"/quarn/x\\..\\Private\\x", true},
      {"/elsewhere/../quarn/Private/x", true},
      {"/quarn/Styles/Quarn.css", false},
      {"/quarn/docs/Privacy-note", false},
  };
  for (const Case& c : cases) {
    THarnessResponse r = Get(c.path, "cls=blob");
    bool served = r.Body.rfind("SERVED", 0) == 0;
    EXPECT_EQ(!served, c.refused) << c.path << ": " << r.Body.substr(0, 80);
    if (c.refused) {
      EXPECT_NE(r.Body.find("The resource cannot be found"), std::string::npos) << c.path;
    }
  }
}

TEST(HostEntryTest, ForwardedProtocolOnlyFromTrustedProxies) {
  HandlerFor probe(rkBlob, &CreateHttpServer<EchoServer>);
  struct Case {
    std::string remote;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{{"127.0.0.1", "https"}, {"10.0.0.7", "https"}, {"10.0.0.8", ""}}) {
    THarnessRequest req;
    req.Path = "/quarn/x";
    req.Query = "cls=blob";
    req.RemoteAddress = c.remote;
    req.Header("Host", "localhost").Header("X-Forwarded-Proto", "https");
    THarnessResponse r = RunRequest(req, &::EntryProc);
    EXPECT_NE(r.Body.find("|proto=" + c.expected + "|"), std::string::npos) << c.remote << ": " << r.Body;
  }
}

// Texts that the lower layers convert follow the catalog's character set once the
// application runs.
TEST(HostEntryTest, LowerLayersUseTheCatalogsCharacterSet) {
  const std::string kept = Catalog().XAppBrowserCharSet;
  Catalog().XAppBrowserCharSet = "iso-8859-1";
  EXPECT_EQ(CurrentBrowserCharSet(), "iso-8859-1");
  Catalog().XAppBrowserCharSet = kept;
  EXPECT_EQ(CurrentBrowserCharSet(), kept);
}

// The proxy handlers reach only the sites the ini names, whatever the spelling of the URL.
TEST(HostEntryTest, ProxyTargetsComeFromTheIni) {
  struct Case {
    std::string url;
    bool allowed;
  };
  for (const Case& c : std::vector<Case>{{"https://search.example.com/find?q=1", true},
                                         {"HTTPS://Search.Example.com:443/", true},
                                         {"http://127.0.0.1:8081/ws", true},
                                         {"http://search.example.com/", false},
                                         {"http://127.0.0.1:8082/ws", false},
                                         {"https://search.example.com.evil.net/", false}})
    EXPECT_EQ(ProxyTargetAllowed(c.url), c.allowed) << c.url;
}

TEST(HostEntryTest, BodiesArriveWholeChunkedOrNot) {
  HandlerFor probe(rkBlob, &CreateHttpServer<EchoServer>);
  THarnessRequest chunked = THarnessRequest::Parse(
      "POST /quarn/echo?cls=blob HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n");
  ASSERT_TRUE(chunked.Chunked);
  THarnessResponse r = RunRequest(chunked, &::EntryProc);
  EXPECT_NE(r.Body.find("|body=hello world"), std::string::npos) << r.Body;

  THarnessRequest plain = THarnessRequest::Parse(
      "POST /quarn/echo?cls=blob HTTP/1.1\r\nHost: localhost\r\nContent-Length: 11\r\n\r\nhello worldIGNORED");
  plain.PreloadedBytes = 3;
  plain.ReadPieceSize = 2;
  r = RunRequest(plain, &::EntryProc);
  EXPECT_NE(r.Body.find("|body=hello world"), std::string::npos) << r.Body;
  EXPECT_EQ(r.Body.find("IGNORED"), std::string::npos);

  HandlerFor stream(rkBlob, &CreateHttpServer<StreamServer>);
  std::string big(300000, 'z');
  THarnessRequest large;
  large.Method = "POST";
  large.Path = "/quarn/upload";
  large.Query = "cls=blob";
  large.Header("Host", "localhost");
  large.Body = big;
  large.Chunked = true;
  large.ReadPieceSize = 4000;
  r = RunRequest(large, &::EntryProc);
  EXPECT_EQ(r.Body, "300000:" + big);
}

TEST(HostEntryTest, AChunkedBodyBeyondTheLimitIsRefused) {
  HandlerFor probe(rkBlob, &CreateHttpServer<EchoServer>);
  THarnessRequest large;
  large.Method = "POST";
  large.Path = "/quarn/upload";
  large.Query = "cls=blob";
  large.Header("Host", "localhost");
  large.Body = std::string(2 * 1048576, 'z');
  large.Chunked = true;
  large.ReadPieceSize = 65536;
  THarnessResponse r = RunRequest(large, &::EntryProc);
  EXPECT_EQ(r.Body.find("SERVED"), std::string::npos);
  EXPECT_NE(r.Body.find("Http Error 413 - Request too large"), std::string::npos) << r.Body.substr(0, 200);
  EXPECT_EQ(r.LogData, "Http Error 413 - Request too large");
}

TEST(HostEntryTest, DebugConsoleAnswersWithHeadersOnly) {
  THarnessRequest req;
  req.Method = "POST";
  req.Path = "/quarn/";
  req.Query = "cls=dbg";
  req.Header("Host", "localhost");
  req.Body = "a message for the debug window";
  THarnessResponse r = RunRequest(req, &::EntryProc);
  EXPECT_EQ(r.StatusLine, "200 OK");
  EXPECT_EQ(r.Body, "");
}

TEST(HostEntryTest, PlugInApplicationsGetTheirRequests) {
  // Not loaded (the plug-in run mode loads none): 404 with an empty body.
  THarnessResponse r = Get("/reports/x", "code=4");
  EXPECT_EQ(r.StatusCode, 404);
  EXPECT_EQ(r.Body, "");

  Catalog().LoadPlugInXApps();
  struct Case {
    std::string query;
    int32_t code;
  };
  for (const Case& c : std::vector<Case>{{"code=4", 4}, {"code=2", 2}, {"code=1", 1}}) {
    THarnessRequest req;
    req.Path = "/reports/summary";
    req.Query = c.query;
    req.Header("Host", "localhost");
    THarnessResponse answer = RunRequest(req, &::EntryProc);
    EXPECT_EQ(answer.ReturnCode, c.code) << c.query;
    // The plug-in answered; the application added nothing of its own.
    EXPECT_EQ(answer.Body, "answered by the test plug-in") << c.query;
    EXPECT_FALSE(answer.HeadersSent);
  }
  Catalog().UnloadPlugInXApps();
  EXPECT_EQ(Get("/reports/x", "code=4").StatusCode, 404);
}

TEST(HostEntryTest, ExportedEntryPoints) {
  QUARN_HSE_VERSION_INFO info{};
  ASSERT_EQ(::GetExtensionVersion(&info), 1);
  EXPECT_EQ(info.dwExtensionVersion, 0u);
  EXPECT_STREQ(info.lpszExtensionDesc, "Quarn");

  uint32_t needed = ::PluginConfProc(nullptr, 0);
  std::string conf(needed, '\0');
  ASSERT_EQ(::PluginConfProc(conf.data(), needed), needed);
  conf.resize(needed - 1);
  EXPECT_EQ(conf.rfind("<Directory!@~#$\"", 0), 0u) << conf;
  EXPECT_NE(conf.find("    SetHandler!@~#$quarn\r\n"), std::string::npos);

  THarnessRequest req;
  req.Path = "/quarn/";
  req.Query = "cls=test";
  auto viaExtension = RunRequest(req, [](void* h) -> int32_t {
    return static_cast<int32_t>(::HttpExtensionProc(static_cast<QUARN_EXTENSION_CONTROL_BLOCK*>(h)));
  });
  auto viaEntry = RunRequest(req, &::EntryProc);
  EXPECT_EQ(viaExtension.ReturnCode, viaEntry.ReturnCode);
  EXPECT_EQ(viaExtension.Headers, viaEntry.Headers);
}

// A product application object with its start and stop handlers.
class ProductXApp : public TXApp {
 public:
  ProductXApp() {
    PublishMethod("XAppStart", [](TObject&) {
      ++starts;
      if (failStart) throw std::runtime_error("cannot start");
    });
    PublishMethod("XAppShutdown", [](TObject&) { ++stops; });
  }
  static inline int starts = 0;
  static inline int stops = 0;
  static inline bool failStart = false;
};

TEST(HostEntryTest, StartAndStopWithTheProductsHandlers) {
  ASSERT_TRUE(XApp().IsRunning);
  ShutdownProc();
  EXPECT_FALSE(XApp().IsRunning);
  // A stopped application does not serve.
  EXPECT_EQ(Get("/quarn/", "cls=test").StatusCode, 503);

  ProjectXAppFactoryHook = [] { CreateXApp<ProductXApp>(); };
  gCapture->Take();
  StartupProc();
  std::vector<std::string> log = gCapture->Take();
  EXPECT_TRUE(XApp().IsRunning);
  EXPECT_NE(dynamic_cast<ProductXApp*>(&XApp()), nullptr);
  EXPECT_EQ(ProductXApp::starts, 1);
  EXPECT_TRUE(Contains(log, "XApp Starting...")) << ::testing::PrintToString(log);
  EXPECT_TRUE(Contains(log, "Server cache validated"));
  EXPECT_TRUE(Contains(log, "Calling OnStart event handler (ServerMode=Plugin)"));
  EXPECT_TRUE(Contains(log, "OnStart event completed  (ServerMode=Plugin)"));
  EXPECT_TRUE(Contains(log, "Startup Completed"));
  EXPECT_EQ(Get("/quarn/", "cls=test").StatusCode, 200);

  // A second start while running only writes its two lines.
  StartupProc();
  log = gCapture->Take();
  EXPECT_EQ(ProductXApp::starts, 1);
  EXPECT_TRUE(Contains(log, "Loading Quarn [version 2020.0.5.22]..."));
  EXPECT_TRUE(Contains(log, "Startup Completed"));
  EXPECT_FALSE(Contains(log, "XApp Starting..."));

  ShutdownProc();
  log = gCapture->Take();
  EXPECT_EQ(ProductXApp::stops, 1);
  EXPECT_FALSE(XApp().IsRunning);
  EXPECT_TRUE(Contains(log, "Unloading XApp..."));
  EXPECT_TRUE(Contains(log, "Calling OnShutDown event hander (ServerMode=Plugin)"));
  EXPECT_TRUE(Contains(log, "XApp Shutdown Completed."));

  // A start handler that fails: the start is reported and requests get 503. (Here later
  // requests try the start again without a pause.)
  SetStartRetryPause(0);
  ProductXApp::failStart = true;
  StartupProc();
  log = gCapture->Take();
  EXPECT_TRUE(XApp().StartFailed);
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
    return line.rfind("Error occurred in OnStart event (ServerMode=Plugin):[std::runtime_error] cannot start", 0) == 0;
  })) << ::testing::PrintToString(log);
  TXApp* failed = &XApp();
  THarnessResponse r = Get("/quarn/", "cls=test");
  EXPECT_EQ(r.StatusCode, 503);
  EXPECT_EQ(r.Body, "503 Service Unavailable\r\n" + std::string(cStartFailedAnswer) + "\r\n");

  // Later requests try the start again: what the failed start left is stopped first, and
  // while the cause lasts each attempt fails the same way.
  const int startsBefore = ProductXApp::starts;
  const int stopsBefore = ProductXApp::stops;
  r = Get("/quarn/", "cls=test");
  EXPECT_EQ(r.StatusCode, 503);
  EXPECT_EQ(ProductXApp::starts, startsBefore + 1);
  EXPECT_EQ(ProductXApp::stops, stopsBefore + 1);
  EXPECT_TRUE(XApp().StartFailed);
  // Once the cause is gone, the next request starts the application and is served, on the
  // object the failed start made.
  ProductXApp::failStart = false;
  r = Get("/quarn/", "cls=test");
  EXPECT_EQ(r.StatusCode, 200) << r.Body;
  EXPECT_EQ(ProductXApp::starts, startsBefore + 2);
  EXPECT_EQ(ProductXApp::stops, stopsBefore + 2);
  EXPECT_EQ(&XApp(), failed);
  EXPECT_TRUE(XApp().IsRunning);
  EXPECT_FALSE(XApp().StartFailed);
  log = gCapture->Take();
  EXPECT_TRUE(Contains(log, "Trying the failed start again")) << ::testing::PrintToString(log);

  // An application the host stopped is not started again by a request.
  ProductXApp::failStart = true;
  ShutdownProc();
  StartupProc();
  ASSERT_TRUE(XApp().StartFailed);
  ShutdownProc();
  const int startsAfterStop = ProductXApp::starts;
  EXPECT_EQ(Get("/quarn/", "cls=test").StatusCode, 503);
  EXPECT_EQ(ProductXApp::starts, startsAfterStop);
  SetStartRetryPause(1000);

  // Back to a running application for whatever runs next.
  ShutdownProc();
  ProductXApp::failStart = false;
  ProjectXAppFactoryHook = nullptr;
  StartupProc();
  EXPECT_TRUE(XApp().IsRunning);
  EXPECT_FALSE(XApp().StartFailed);
}

// A start handler that hands work to the time after the start: a first step that waits until
// the test lets it go, and a second that counts.
class LateWorkXApp : public TXApp {
 public:
  LateWorkXApp() {
    PublishMethod("XAppStart", [](TObject&) {
      XApp().RunAfterStart("first", [] {
        std::unique_lock lock(mutex);
        began = true;
        changed.notify_all();
        changed.wait(lock, [] { return released; });
        firstDone = true;
      });
      XApp().RunAfterStart("second", [] {
        std::lock_guard lock(mutex);
        ++seconds;
      });
      if (failStart) throw std::runtime_error("cannot start");
    });
    PublishMethod("XAppShutdown", [](TObject&) {});
  }
  static void Release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  static void Reset() {
    std::lock_guard lock(mutex);
    began = released = firstDone = false;
    seconds = 0;
  }
  static inline std::mutex mutex;
  static inline std::condition_variable changed;
  static inline bool began = false, released = false, firstDone = false;
  static inline int seconds = 0;
  static inline bool failStart = false;
};

TEST(HostEntryTest, WorkThatCanWaitRunsAfterTheStartAndEndsWithTheStop) {
  ShutdownProc();
  ProjectXAppFactoryHook = [] { CreateXApp<LateWorkXApp>(); };
  LateWorkXApp::Reset();
  gCapture->Take();
  StartupProc();
  // The start completed and serves while the late work has not ended.
  EXPECT_TRUE(Contains(gCapture->Take(), "Startup Completed"));
  EXPECT_EQ(Get("/quarn/", "cls=test").StatusCode, 200);
  {
    std::unique_lock lock(LateWorkXApp::mutex);
    ASSERT_TRUE(LateWorkXApp::changed.wait_for(lock, std::chrono::seconds(60), [] { return LateWorkXApp::began; }));
    EXPECT_EQ(LateWorkXApp::seconds, 0) << "the steps run in order";
  }
  EXPECT_FALSE(XApp().AfterStartWorkDone());
  LateWorkXApp::Release();
  for (int i = 0; i < 6000 && !XApp().AfterStartWorkDone(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(XApp().AfterStartWorkDone());
  {
    std::lock_guard lock(LateWorkXApp::mutex);
    EXPECT_TRUE(LateWorkXApp::firstDone);
    EXPECT_EQ(LateWorkXApp::seconds, 1);
  }

  // The stop waits for the step that runs and leaves the rest.
  ShutdownProc();
  LateWorkXApp::Reset();
  StartupProc();
  {
    std::unique_lock lock(LateWorkXApp::mutex);
    ASSERT_TRUE(LateWorkXApp::changed.wait_for(lock, std::chrono::seconds(60), [] { return LateWorkXApp::began; }));
  }
  std::thread releaser([] {
    // Let the first step go once the stop has begun (it logs before it waits for the step).
    for (int i = 0; i < 6000 && XApp().IsRunning && !Contains(gCapture->Take(), "Unloading XApp..."); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    LateWorkXApp::Release();
  });
  ShutdownProc();
  releaser.join();
  EXPECT_TRUE(XApp().AfterStartWorkDone());
  {
    std::lock_guard lock(LateWorkXApp::mutex);
    EXPECT_TRUE(LateWorkXApp::firstDone);
    EXPECT_EQ(LateWorkXApp::seconds, 0) << "a step not begun before the stop does not run";
  }

  // A start that fails drops what it handed over: nothing runs.
  LateWorkXApp::Reset();
  LateWorkXApp::failStart = true;
  StartupProc();
  EXPECT_TRUE(XApp().StartFailed);
  EXPECT_TRUE(XApp().AfterStartWorkDone());
  {
    std::lock_guard lock(LateWorkXApp::mutex);
    EXPECT_FALSE(LateWorkXApp::began);
  }
  ShutdownProc();

  // Back to a running application for whatever runs next.
  LateWorkXApp::failStart = false;
  ProjectXAppFactoryHook = nullptr;
  StartupProc();
  EXPECT_TRUE(XApp().IsRunning);
  EXPECT_FALSE(XApp().StartFailed);
}

}  // namespace
}  // namespace quarn

namespace quarn {
namespace {

// Line breaks that a request brings in cannot forge lines of the log, and a huge name cannot
// flood it: a failing request leaves exactly one bounded line in the log file and one in the
// debug output (which the web server's error log receives), with the breaks shown as
// escapes and secrets masked.
TEST(HostEntryTest, ARequestCannotForgeLogLines) {
  // A log folder of this process's own: other test processes log at the same time.
  struct TOwnLogFolder {
    test_support::TempDir Dir{"quarn-log-lines-"};
    const char* Saved = std::getenv("QUARN_LOG_DIR");
    std::string SavedText = Saved ? Saved : "";
    TOwnLogFolder() { ::setenv("QUARN_LOG_DIR", Dir.Path().c_str(), 1); }
    ~TOwnLogFolder() {
      if (Saved) {
        ::setenv("QUARN_LOG_DIR", SavedText.c_str(), 1);
      } else {
        ::unsetenv("QUARN_LOG_DIR");
      }
    }
  } ownLogFolder;
  auto* file = dynamic_cast<TPolvexLogFileAppender*>(Logger().Appenders().GetAppenderByName("PolvexLogFile"));
  ASSERT_NE(file, nullptr);
  const std::string fileName = file->GetLogFileName();
  struct Case {
    std::string Method, Path, Query, Body;
    std::string Shown;  // in the logged line
  };
  const std::string hugeOperation = "Op" + std::string(1000000, 'x');
  const std::vector<Case> cases = {
      {"GET", "/quarn/", "cls=res&x=1%0d%0a22:00:00:%20ERROR%20FORGED%20LINE", "",
       R"(x=1\n22:00:00: ERROR FORGED LINE)"},
      {"POST", "/quarn/", "cls=json&jsonmethod=%0d%0a22:00:00:%20ERROR%20X", "{}", R"(jsonmethod=\n22:00:00: ERROR X)"},
      // The path as a web server hands it over, decoded.
      {"GET", "/quarn/a\r\n22:00:00: ERROR FORGED.css", "cls=res", "", R"(/quarn/a\n22:00:00: ERROR FORGED.css)"},
      {"GET", "/quarn/", "cls=res&pass%77ord=hunter2&u=http://me:hunter2@example.com/", "",
       "password=***&u=http://me:***@example.com/"},
      {"POST", "/quarn/ws", "cls=soap",
       "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><" + hugeOperation +
           "/></soap:Body></soap:Envelope>",
       "...[cut "},
  };
  // The time, the level and the line end around the message.
  const size_t maxLine = cLogMaxTextBytes + 64;
  for (const Case& c : cases) {
    THarnessRequest req;
    req.Method = c.Method;
    req.Path = c.Path;
    req.Query = c.Query;
    req.Body = c.Body;
    req.Header("Host", "localhost");
    if (!c.Body.empty()) req.Header("Content-Type", c.Query == "cls=soap" ? "text/xml" : "application/json");
    const std::string before = test_support::ReadFile(fileName);
    gCapture->Take();
    ::testing::internal::CaptureStderr();
    RunRequest(req, &::EntryProc);
    const std::string debug = ::testing::internal::GetCapturedStderr();
    const std::vector<std::string> events = gCapture->Take();
    const std::string after = test_support::ReadFile(fileName);
    ASSERT_EQ(events.size(), 1u) << c.Query;
    ASSERT_GE(after.size(), before.size());
    const std::string line = after.substr(before.size());
    EXPECT_LE(line.size(), maxLine);
    EXPECT_LE(debug.size(), maxLine);
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\r'), 1) << line;
    EXPECT_TRUE(line.ends_with("\r\n")) << line;
    EXPECT_NE(line.find(c.Shown), std::string::npos) << line;
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    EXPECT_EQ(std::count(debug.begin(), debug.end(), '\n'), 1) << debug;
    EXPECT_TRUE(debug.ends_with("\n")) << debug;
    EXPECT_NE(debug.find(c.Shown), std::string::npos) << debug;
  }
}

}  // namespace
}  // namespace quarn
