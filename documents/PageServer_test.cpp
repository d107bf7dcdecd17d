// The page handler through the handler registry, on requests held in memory: the boot page
// line by line, "_blank", the 303 redirect, no-store, script-safe start-up values, the
// noscript copy with its cache and its access check.
#include "documents/PageServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/SystemExt.h"
#include "data/SystemServerBlob.h"
#include "server/SystemCatalog.h"
#include "server/SystemServer.h"
#include "server/SystemXApp.h"
#include "tests/support/FakeHttpHost.h"
#include "tests/support/LogCapture.h"

namespace quarn {
namespace {

using test_support::TRecordingAdapter;

constexpr const char* cIE6 = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)";
constexpr const char* cFirefox = "Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0";

// The catalog of these tests: default page "Shop" showing form "Orders", a page "About"
// whose options allow nothing, a form "Main" (the default page name of nothing), themes
// "Blue" and "Green", languages "en" and "de".
void PrepareCatalog() {
  // The initialiser of a local static runs once per process, and other threads wait for it, so the
  // concurrent test can call this from each of its threads. What is added here stays in the shared
  // catalog for later tests.
  static const bool done = [] {
    TCatalog& catalog = Catalog();
    catalog.DefaultPageName = "Shop";
    catalog.XAppTitle = "Quarn Test";
    catalog.XAppGUID = "{0C3A77E2-5D0B-4C35-9E39-6E3C9A1B2D44}";
    catalog.DefaultTheme = "Blue";
    catalog.DefaultLanguage = "en";
    // The angle brackets are there to be escaped in the generator line of the head.
    catalog.CompilerVersion = "cc <1>";
    for (const char* name : {"Blue", "Green"}) {
      auto theme = std::make_unique<TTheme>();
      theme->Name = name;
      catalog.AvailableThemes.push_back(std::move(theme));
    }
    catalog.Languages().GetLanguageData("en", true);
    catalog.Languages().GetLanguageData("de", true);
    catalog.AddForm("Orders");
    auto addPage = [&](const char* name, const char* doc, const char* title, TSEOOptions options) {
      auto page = std::make_unique<TPageData>(name);
      page->WebDocName = doc;
      page->Title = title;
      page->SEOOptions = options;
      // The page is entered by raw pointer while this function still owns it. Moving the
      // unique_ptr afterwards passes on ownership but leaves the object where it is, so the
      // pointer stays good.
      catalog.PageList.AddValue(page->Name, page.get());
      catalog.PageDataList.push_back(std::move(page));
    };
    // 0x0F sets the four low option bits, which keeps the robots line out of the page. "About" has
    // none of them and also no title, so it shows both the full robots line and the fallback to
    // the application's title.
    addPage("Shop", "Orders", "&\"", 0x0F);
    addPage("About", "", "", 0);
    return true;
  }();
  (void)done;
}

struct TAnswer {
  std::string Handler;
  int Status = 0;
  std::string Body;
  std::string CacheControl;
  std::string Location;
  // The body's lines (every line ends with a single carriage return).
  std::vector<std::string> Lines() const {
    // Splits at carriage returns and adds nothing after the last one: "a\rb\r" gives "a" and "b".
    // A tail without a carriage return is kept as a line too.
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < Body.size()) {
      size_t end = Body.find('\r', at);
      if (end == std::string::npos) end = Body.size();
      lines.push_back(Body.substr(at, end - at));
      at = end + 1;
    }
    return lines;
  }
  // Whole lines are compared, so an expected text needs the exact indentation and, for a start-up
  // value, its trailing comma.
  bool HasLine(const std::string& ALine) const {
    for (const std::string& line : Lines())
      if (line == ALine) return true;
    return false;
  }
};

struct TPageRequest {
  TPageRequest(std::string APath, std::string AQuery) : Path(std::move(APath)), Query(std::move(AQuery)) {}
  std::string Path;
  std::string Query;
  std::string UserAgent = cFirefox;
  std::string Remote = "127.0.0.1";
  std::string WebsiteDomain;
};

// Runs one request from lookup to composed response and copies out what the adapter recorded, so
// the tests compare plain values and never touch the request objects.
TAnswer Ask(const TPageRequest& AAsk) {
  PrepareCatalog();
  TRecordingAdapter adapter;
  adapter.URLText = AAsk.Path;
  adapter.QueryText = AAsk.Query;
  adapter.Vars["HTTP_USER_AGENT"] = AAsk.UserAgent;
  adapter.Vars["REMOTE_ADDR"] = AAsk.Remote;
  adapter.Vars["HTTP_HOST"] = "127.0.0.1";
  TAnswer answer;
  {
    // The adapter is declared outside this block and so outlives the run. Its record is read only
    // after the run has been destroyed.
    test_support::THandlerRun run(adapter);
    if (!AAsk.WebsiteDomain.empty()) run.Request.SetProperty_WebsiteDomainName(AAsk.WebsiteDomain);
    // Without a handler the answer keeps Status 0 and empty texts, so a check for 200 or 303 fails
    // instead of passing by chance.
    if (!run.MakeHandler()) return answer;
    answer.Handler = run.HandlerName();
    run.ProcessAndCompose();
  }
  answer.Status = adapter.Status;
  answer.Body = adapter.Sent;
  answer.CacheControl = adapter.Header("Cache-Control");
  answer.Location = adapter.Header("location");
  return answer;
}

// A renderer of the noscript copy that counts its calls and may fail.
struct TCountingRenderer {
  // The counter is atomic because the concurrent test may call the renderer from several threads
  // at once.
  static std::atomic<int>& Calls() {
    static std::atomic<int> calls{0};
    return calls;
  }
  // Clearing the cache together with the counter makes the next admitted request render, so the
  // counts in a test start from a known state.
  static void Install(bool AFail = false) {
    Calls() = 0;
    gvNoScriptCache.Clear();
    SetNoScriptRenderer([AFail](THttpServer& AServer, TFormData& AForm) -> std::string {
      ++Calls();
      if (AFail) throw std::runtime_error("the form's records could not be read");
      // The form name and the server's class go into the copy, which shows that the renderer was
      // handed the page's own form and the page handler.
      return "<p id=\"copy\">" + AForm.Name + " rows for " + AServer.ClassName() + "</p>";
    });
  }
};

// The renderer, the access check, the cache and the application events are shared by the whole
// process. They are reset around each test so that no test sees what an earlier one installed.
class PageServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareCatalog();
    SetNoScriptRenderer({});
    SetDocumentAccessCheck({});
    gvNoScriptCache.Clear();
  }
  void TearDown() override {
    SetNoScriptRenderer({});
    SetDocumentAccessCheck({});
    XApp().OnPrintLoadingMessage = nullptr;
    XApp().OnPrintHTML = nullptr;
  }
};

TEST_F(PageServerTest, DefaultPageIsTheBootPageLineByLine) {
  const TAnswer a = Ask({"/", ""});
  EXPECT_EQ(a.Handler, "TPageServer");
  EXPECT_EQ(a.Status, 200);
  EXPECT_EQ(a.CacheControl, "no-store");
  const std::vector<std::string> lines = a.Lines();
  // An ASSERT, because the fixed indices below would read past the end of a shorter answer.
  ASSERT_GT(lines.size(), 40u);
  EXPECT_EQ(lines[0], "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
  EXPECT_EQ(lines[1], "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\"");
  EXPECT_EQ(lines[2], "  \"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">");
  EXPECT_EQ(lines[3], "<html xmlns=\"http://www.w3.org/1999/xhtml\" xml:lang=\"en\" lang=\"en\">");
  EXPECT_EQ(lines[4], "<head>");
  // The page's title "&" dq: each character escaped once.
  EXPECT_EQ(lines[5], "<title>&amp;&quot;</title>");
  EXPECT_EQ(lines[6], "<meta name=\"generator\" content=\"cc &lt;1&gt;\" />");
  // These lines are looked up anywhere in the page, so their order is not checked. The website
  // domain is the last start-up value and therefore has no trailing comma.
  for (const char* line :
       {"var $gv_ = {", "  mainformid:\"Shop\",", "  xappname:\"Quarn\",", "  currenttheme:\"Blue\",",
        "  currentlanguage:\"en\",", "  xappguid:\"{0C3A77E2-5D0B-4C35-9E39-6E3C9A1B2D44}\",",
        "  enableanimations:false,", "  websitedomainname:\"\"", "</head>",
        "<script type=\"text/javascript\">document.write('<div id=\"__LoadingText\">Loading...</div>')</script>",
        "<table id=\"__RootTable\"  align=\"left\"  border=\"0\" cellspacing=\"0\" cellpadding=\"0\">", "</body>"})
    EXPECT_TRUE(a.HasLine(line)) << line;
  EXPECT_EQ(lines.back(), "</html>");
  // All four page options set: no robots line.
  EXPECT_EQ(a.Body.find("name=\"robots\""), std::string::npos);
  // Only the start and the end of the body tag are compared; the style text between them may
  // change without breaking the test.
  EXPECT_NE(a.Body.find("<body style=\"margin:0;padding:0;background:#FFFFFF"), std::string::npos);
  EXPECT_NE(a.Body.find(";overflow:auto;\" onload=\"JMain()\">"), std::string::npos);
  // The default page's noscript block follows the body (empty without a renderer).
  EXPECT_LT(a.Body.find("</body>"), a.Body.find("<noscript>"));
}

TEST_F(PageServerTest, BlankInAnyCaseIsTheFiveLinePage) {
  for (const char* path : {"/_blank", "/_BLANK", "/_Blank"}) {
    const TAnswer a = Ask({path, ""});
    EXPECT_EQ(a.Status, 200) << path;
    // The whole body is compared, so the blank page can carry no start-up values, scripts or
    // noscript block.
    EXPECT_EQ(a.Body, "<html>\r<title>Blank Form</title>\r<head></head>\r<body></body>\r</html>\r") << path;
    EXPECT_EQ(a.CacheControl, "no-store") << path;
  }
}

TEST_F(PageServerTest, UnknownNamesRedirectOnSite) {
  // Each target is the path up to the unknown name. It must start with exactly one slash, since
  // browsers take a leading double slash as the name of another host.
  struct TCase {
    const char* Path;
    const char* Location;
  } cases[] = {
      {"/NoSuchThing", "/"},
      {"/quarn/NoSuchThing", "/quarn/"},
      {"//evil.example/NoSuchThing", "/"},
      {"/quarn//NoSuchThing", "/quarn/"},
  };
  for (const TCase& c : cases) {
    const TAnswer a = Ask({c.Path, ""});
    EXPECT_EQ(a.Status, 303) << c.Path;
    EXPECT_EQ(a.Location, c.Location) << c.Path;
    // The redirect must not carry a page in its body as well.
    EXPECT_EQ(a.Body.find("<html"), std::string::npos) << c.Path;
  }
}

// The head's texts: one line, escaped for an element and for a quoted attribute alike.
TEST(PageHTMLEncode, OneLineOfEscapedText) {
  // A CR LF pair becomes one space, and so does a lone CR or LF. Text that already looks escaped
  // is escaped again, because the function takes its input as plain text.
  struct TCase {
    const char* In;
    const char* Out;
  } cases[] = {
      {"", ""},
      {"Shop", "Shop"},
      {"one\r\ntwo\nthree\rfour", "one two three four"},
      {"</title><script>alert(1)</script>", "&lt;/title&gt;&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"\" onload=\"alert(1)", "&quot; onload=&quot;alert(1)"},
      {"' onload='alert(1)", "&#39; onload=&#39;alert(1)"},
      {"R&D &amp;", "R&amp;D &amp;amp;"},
  };
  for (const TCase& c : cases) EXPECT_EQ(TPage::HTMLEncode(c.In), c.Out) << c.In;
}

TEST(PageRedirectLocation, CutsBeforeTheNameWithOneLeadingSlash) {
  // The cut is at the first occurrence of the name, so a name that appears twice leaves
  // "/quarn/a/". A name that is not found leaves the path whole. Leading slashes and backslashes
  // shrink to one slash, as browsers read both alike, and CR and LF are dropped so that the value
  // cannot start a new header line.
  struct TCase {
    const char* URL;
    const char* Name;
    const char* Location;
  } cases[] = {
      {"/quarn/NoSuchThing", "NoSuchThing", "/quarn/"},
      {"/quarn/a/NoSuchThing/NoSuchThing", "NoSuchThing", "/quarn/a/"},
      {"/quarn/x", "Other", "/quarn/x"},
      {"//evil.example/Nope", "Nope", "/evil.example/"},
      {"/\\evil.example/Nope", "Nope", "/evil.example/"},
      {"\\\\/evil.example/Nope", "Nope", "/evil.example/"},
      {"/a\r\nSet-Cookie: x=1/Nope", "Nope", "/aSet-Cookie: x=1/"},
      {"", "", "/"},
  };
  for (const TCase& c : cases) EXPECT_EQ(PageRedirectLocation(c.URL, c.Name), c.Location) << c.URL;
}

TEST_F(PageServerTest, ThemeLanguageAndParametersAreScriptSafe) {
  // The values arrive percent-encoded and are decoded before they are matched. A theme or language
  // the catalog does not have falls back to the default, "Blue" or "en", so the request's own text
  // never reaches the page.
  struct TCase {
    const char* Query;
    const char* Theme;
    const char* Language;
  } cases[] = {
      {"thm=Green&lng=de", "Green", "de"},
      {"thm=%3C%2Fscript%3E%3Cscript%3Ealert(1)%3C%2Fscript%3E", "Blue", "en"},
      {"lng=en%22%3C%2Fscript%3E", "Blue", "en"},
      {"thm=NoTheme&lng=xx", "Blue", "en"},
  };
  for (const TCase& c : cases) {
    const TAnswer a = Ask({"/Shop", c.Query});
    EXPECT_EQ(a.Status, 200) << c.Query;
    EXPECT_TRUE(a.HasLine(std::string("  currenttheme:\"") + c.Theme + "\",")) << c.Query;
    EXPECT_TRUE(a.HasLine(std::string("  currentlanguage:\"") + c.Language + "\",")) << c.Query;
    // The theme name is also written into an element id, a second place where the chosen value has
    // to be the catalog's.
    EXPECT_NE(a.Body.find(std::string("id=\"_") + c.Theme + "_\""), std::string::npos) << c.Query;
    EXPECT_EQ(a.Body.find("<script>alert"), std::string::npos) << c.Query;
    EXPECT_EQ(a.Body.find("\"</script>"), std::string::npos) << c.Query;
  }
  // Parameters a, thm, b: only a and b start the application.
  const TAnswer a = Ask({"/Shop", "a=1&thm=Green&b=2"});
  // Each remaining parameter is put in double quotes, the results are joined with commas, and the
  // whole is percent-encoded: "a=1","b=2" becomes the value below. The theme parameter is used up
  // by the page and left out.
  EXPECT_TRUE(a.HasLine("  startingparameters:\"%22a%3D1%22%2C%22b%3D2%22\",")) << a.Body;
  EXPECT_TRUE(a.HasLine("  currenttheme:\"Green\","));
}

TEST_F(PageServerTest, DocumentNameAndDomainAreScriptSafe) {
  // The website domain, as the request gives it.
  TPageRequest ask{"/Shop", ""};
  // Set on the request directly, so this text has no catalog to be matched against and its
  // protection is the script escaping alone.
  ask.WebsiteDomain = "x\"</script><script>alert(1)</script>";
  const TAnswer a = Ask(ask);
  EXPECT_EQ(a.Status, 200);
  // Inside the script string a double quote gets a backslash, and the angle brackets become \x3C
  // and \x3E, so the HTML parser finds no closing script tag there. Slashes and parentheses stay
  // as they are.
  EXPECT_TRUE(a.HasLine("  websitedomainname:\"x\\\"\\x3C/script\\x3E\\x3Cscript\\x3Ealert(1)\\x3C/script\\x3E\""))
      << a.Body;
  EXPECT_EQ(a.Body.find("<script>alert"), std::string::npos);
  // A form addressed by name (all forms can be top level), its name written safely.
  Catalog().AddForm("Odd'<Form>");
  const TAnswer b = Ask({"/Odd'<Form>", ""});
  EXPECT_EQ(b.Status, 200) << b.Location;
  // The apostrophe is written as \x27, so the value also holds inside a single-quoted string.
  EXPECT_TRUE(b.HasLine("  mainformid:\"Odd\\x27\\x3CForm\\x3E\",")) << b.Body;
}

TEST_F(PageServerTest, OldExplorerAndRobots) {
  TPageRequest ask{"/About", ""};
  ask.UserAgent = cIE6;
  const TAnswer a = Ask(ask);
  ASSERT_EQ(a.Status, 200);
  const std::vector<std::string> lines = a.Lines();
  ASSERT_FALSE(lines.empty());
  // The DOCTYPE has to come first here: this browser drops to quirks mode when an XML declaration
  // stands before it.
  EXPECT_EQ(lines[0], "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\"");
  EXPECT_NE(a.Body.find(";overflow:hidden;\" onload=\"JMain()\">"), std::string::npos);
  EXPECT_TRUE(a.HasLine("<meta name=\"robots\" content=\"noindex,nofollow,noarchive,noodp\">"));
  // No title of its own: the application's.
  EXPECT_TRUE(a.HasLine("<title>Quarn Test</title>"));
}

TEST_F(PageServerTest, NoScriptCopyIsCachedForTheBareDefaultPage) {
  TCountingRenderer::Install();
  const TAnswer first = Ask({"/Shop", ""});
  ASSERT_EQ(first.Status, 200);
  // The first request finds an empty cache and has to render.
  EXPECT_EQ(TCountingRenderer::Calls(), 1);
  const size_t body = first.Body.find("</body>");
  const size_t copy = first.Body.find("<p id=\"copy\">Orders rows for TPageServer</p>");
  ASSERT_NE(copy, std::string::npos) << first.Body;
  // Together the comparisons fix the order: end of body, start of noscript, the copy, end of
  // noscript.
  EXPECT_LT(body, copy);
  EXPECT_LT(first.Body.find("<noscript>"), copy);
  EXPECT_LT(copy, first.Body.find("</noscript>"));

  const TAnswer second = Ask({"/Shop", ""});
  EXPECT_EQ(TCountingRenderer::Calls(), 1) << "a bare repeat takes the cached copy";
  EXPECT_EQ(second.Body, first.Body);

  // The copy for a request with parameters is made for that request, although a cached one is at
  // hand.
  const TAnswer withParameter = Ask({"/Shop", "a=1"});
  EXPECT_EQ(TCountingRenderer::Calls(), 2) << "a request with parameters always renders";
  EXPECT_NE(withParameter.Body.find("<p id=\"copy\">"), std::string::npos);
}

TEST_F(PageServerTest, NoScriptCopyOnlyForCallersWhoPass) {
  // Installed before the local request, which fills the cache that the later requests must not be
  // served from.
  TCountingRenderer::Install();
  const TAnswer local = Ask({"/Shop", ""});
  ASSERT_EQ(TCountingRenderer::Calls(), 1);
  // A caller from elsewhere (no check installed: only this machine passes) gets the page
  // without the copy, also while a copy is cached.
  TPageRequest remote{"/Shop", ""};
  remote.Remote = "203.0.113.9";
  const TAnswer far = Ask(remote);
  EXPECT_EQ(far.Status, 200);
  EXPECT_EQ(far.Body.find("<p id=\"copy\">"), std::string::npos);
  // The count is unchanged, so the refused caller did not cause a render whose result was then
  // thrown away.
  EXPECT_EQ(TCountingRenderer::Calls(), 1);
  // An installed check decides instead.
  SetDocumentAccessCheck([](THttpRequest& R) { return R.GetURLParameterValue("SessionID") == "good"; });
  // All requests from here on come from the local machine again. The first is refused all the
  // same, which shows that the installed check replaces the local rule and is not added to it.
  EXPECT_EQ(Ask({"/Shop", "SessionID=bad"}).Body.find("<p id=\"copy\">"), std::string::npos);
  EXPECT_NE(Ask({"/Shop", "SessionID=good"}).Body.find("<p id=\"copy\">"), std::string::npos);
  // This bare request is the kind the cache answers, and the copy from the first request is still
  // there. The access check has to come before the cache lookup for it to be withheld.
  EXPECT_EQ(Ask({"/Shop", ""}).Body.find("<p id=\"copy\">"), std::string::npos) << "the cache serves no one who fails";
}

TEST_F(PageServerTest, TheProductsCheckIsTheBlobCheck) {
  TCountingRenderer::Install();
  // Installed once, before the hook is set. The later assignments to the hook still take effect,
  // so it is looked up at each request.
  InstallBlobDocumentAccessCheck();
  // No blob check installed: every caller is refused, also one on this machine.
  BlobAccessCheckHook = nullptr;
  EXPECT_EQ(Ask({"/Shop", ""}).Body.find("<p id=\"copy\">"), std::string::npos);
  // A page request is put to the blob check with its request but without a table, so a check
  // installed here has to cope with a null Table.
  BlobAccessCheckHook = [](const TBlobAccessRequest& R) {
    return R.Request && R.Table == nullptr && R.Request->GetURLParameterValue("SessionID") == "valid";
  };
  EXPECT_EQ(Ask({"/Shop", "SessionID=forged"}).Body.find("<p id=\"copy\">"), std::string::npos);
  EXPECT_NE(Ask({"/Shop", "SessionID=valid"}).Body.find("<p id=\"copy\">"), std::string::npos);
  // The fixture's TearDown does not cover this hook, so the test clears it itself.
  BlobAccessCheckHook = nullptr;
}

TEST_F(PageServerTest, ConcurrentDefaultPagesShareOneCopy) {
  TCountingRenderer::Install();
  constexpr int cThreads = 32;
  // Sized before the threads start: each thread writes its own element and the vector never
  // reallocates under them.
  std::vector<std::string> bodies(cThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < cThreads; ++i)
    threads.emplace_back([i, &bodies] { bodies[static_cast<size_t>(i)] = Ask({"/Shop", ""}).Body; });
  for (std::thread& t : threads) t.join();
  for (const std::string& body : bodies) {
    EXPECT_NE(body.find("<p id=\"copy\">Orders rows for TPageServer</p>"), std::string::npos);
    // Rendered or cached, the copy must give the same page, byte for byte.
    EXPECT_EQ(body, bodies[0]);
  }
  EXPECT_GE(TCountingRenderer::Calls(), 1);
  // Requests that miss the cache at the same moment may each render, so the count is only bounded,
  // from 1 to 32. A check for exactly one render would depend on timing.
  EXPECT_LE(TCountingRenderer::Calls(), cThreads);
}

TEST_F(PageServerTest, NoScriptFailureClosesThePage) {
  TCountingRenderer::Install(/*AFail=*/true);
  // The capture has to exist before the request, as the error is logged while the page is being
  // written.
  test_support::TLogCapture log;
  const TAnswer a = Ask({"/Shop", ""});
  EXPECT_EQ(TCountingRenderer::Calls(), 1);
  EXPECT_EQ(a.Status, 200);
  EXPECT_EQ(a.Lines().back(), "</html>");
  // The exception ends only the copy. The noscript element is still closed and the page completed,
  // with status 200.
  EXPECT_TRUE(a.HasLine("</noscript>"));
  EXPECT_EQ(log.Recorder->Count(llError, "the form's records could not be read"), 1);
  std::string cached;
  // A failed render stores nothing, so the next bare request tries again.
  EXPECT_FALSE(gvNoScriptCache.GetContent(cached));
}

TEST_F(PageServerTest, ApplicationEventsCanTakeOver) {
  XApp().OnPrintLoadingMessage = [](TObject& ASender) {
    // The event arguments arrive as the sender. The cast to a reference throws if another object
    // is passed, so a wrong type cannot go unnoticed.
    auto& args = dynamic_cast<TPrintHTMLEventArgs&>(ASender);
    args.Response.WritelnString("<p>Wait</p>");
    // Continue set to false holds back the built-in loading text; what the handler wrote takes its
    // place.
    args.Continue = false;
  };
  const TAnswer a = Ask({"/Shop", ""});
  EXPECT_TRUE(a.HasLine("<p>Wait</p>"));
  EXPECT_EQ(a.Body.find("Loading..."), std::string::npos);
  XApp().OnPrintHTML = [](TObject& ASender) {
    auto& args = dynamic_cast<TPrintHTMLEventArgs&>(ASender);
    args.Response.WriteString("own page");
    args.Continue = false;
  };
  // The loading handler is still installed, yet its text is missing: once this event takes over,
  // nothing else of the page is written.
  EXPECT_EQ(Ask({"/Shop", ""}).Body, "own page");
}

TEST(NoScriptCache, KeepsOneCopyThirtyMinutes) {
  TNoScriptCache cache;
  std::string content = "before";
  EXPECT_FALSE(cache.GetContent(content));
  // A miss leaves the caller's string as it was, so callers must go by the return value and not by
  // the text.
  EXPECT_EQ(content, "before");
  cache.SetContent("copy");
  EXPECT_TRUE(cache.GetContent(content));
  EXPECT_EQ(content, "copy");
  // The lifetime is held in days: 30 minutes are 30 / 1440 = 1/48 of a day. Only the constant is
  // checked, since the test does not wait for a copy to expire.
  EXPECT_DOUBLE_EQ(TNoScriptCache::cNoScriptCacheTTL * 24 * 60, 30.0);
}

}  // namespace
}  // namespace quarn
