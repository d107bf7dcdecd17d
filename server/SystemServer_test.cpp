/*
 * Tests the HTTP layer from end to end: parsing of requests, composing of responses, the life
 * cycle of a handler, limits and spooling of posted bodies, and the server cache. Each test builds
 * a fake adapter, then a request and a response on it, and mostly a scripted handler whose answers
 * the test sets; the adapter records what would go to the client. The catalog, the host object,
 * the spool folder, the trusted proxies and the caches are shared by the whole process. A test
 * that changes one of these therefore puts it back before it ends, and counters are compared with
 * their value at the start.
 */
#include "server/SystemServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "base/CoreHelpers.h"
#include "base/SystemExceptions.h"
#include "server/ServerNames.h"
#include "tests/support/FakeHttpHost.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------
// A host adapter that records what is sent, with the body read in pieces as a host reading
// it from the client hands it over; the host side with the server cache in a folder of the
// test's own.

class TFakeAdapter : public test_support::TRecordingAdapter {
 public:
  // Status starts at 0 so that a later 200 is known to have been set by the code under test.
  // BodyPiece limits what one read delivers to 8192 bytes, so a body of 3 MiB arrives in no fewer
  // than 384 pieces and the reading loops are really exercised.
  TFakeAdapter(std::string url = "/quarn/index", std::string query = {}) {
    Status = 0;
    URLText = std::move(url);
    QueryText = std::move(query);
    BodyPiece = 8192;
  }
};

using test_support::TTestHost;

// The host is registered by address, so it must outlive every test. Its Mode is shared as well: a
// test that changes it sets it back to rmPlugIn.
TTestHost gHost;
std::string gRoot;

class TServerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters in place, so it needs a writable buffer;
    // the string's own data serves as one.
    std::string tmpl = (fs::temp_directory_path() / "quarn-server-test-XXXXXX").string();
    const char* made = mkdtemp(tmpl.data());
    ASSERT_NE(made, nullptr) << tmpl << ": " << std::strerror(errno);
    gRoot = made;
    setenv("QUARN_ROOT_DIRECTORY", gRoot.c_str(), 1);
    // A value from the surrounding shell must not decide which paths count as inside the
    // application. Both variables are settled before the catalog is first used here, and the base
    // URL is added to it by hand below.
    unsetenv("QUARN_BASE_URL");
    // The slash at the end is needed, since file names are appended to the folder without a
    // separator.
    gHost.Folder = gRoot + "/cache/";
    fs::create_directories(gHost.Folder);
    SetHttpServerHost(&gHost);

    TCatalog& catalog = Catalog();
    catalog.AddBaseURL("/quarn");
    catalog.CompilerVersion = "2020.0.5.22";
    catalog.DefaultPageName = "Home";
    // The resource is named with a backslash but listed under its normalized name, so a request
    // with a forward slash finds it. The list takes a plain pointer, which must be read before the
    // next line moves the ownership away.
    auto logo = std::make_unique<TResourceData>("img\\logo.png", ".png", std::string_view("PNGDATA"), 0.0);
    catalog.ResourceList.AddValue(NormalizeResourceURL("img/logo.png"), logo.get());
    catalog.ResourceDataList.push_back(std::move(logo));
  }
  void TearDown() override {
    // The host is withdrawn before its cache folder is deleted, so nothing reaches for files
    // through it any more.
    SetHttpServerHost(nullptr);
    std::error_code ec;
    fs::remove_all(gRoot, ec);
  }
};

// Runs during static initialization, before the first test; GoogleTest owns the object from then
// on.
const auto* const gEnv = ::testing::AddGlobalTestEnvironment(new TServerEnvironment);

// ---------------------------------------------------------------------------------------
// Request parsing.

TEST(HttpRequest, ResourceDocumentAndKind) {
  struct Case {
    std::string Url, Query;
    std::string FileName, DocumentName;
    TRequestKind Kind;
  };
  // The base URL is stripped in any case of letters, but only as a whole folder:
  // "/quarnx/file.txt" keeps its path. The document name loses the last extension only, so
  // "lib/a.b.js" gives "lib/a.b". Without "cls" the catalog decides: a name it lists is a resource
  // and any other name is a page, whatever its extension.
  const std::vector<Case> cases = {
      {"/quarn/x.js", "cls=res", "x.js", "x", rkResource},
      {"/QUARN/lib/a.b.js", "cls=code", "lib/a.b.js", "lib/a.b", rkScript},
      {"/quarn/img/logo.png", "", "img/logo.png", "img/logo", rkResource},     // a resource of the catalog
      {"/quarn/img/missing.png", "", "img/missing.png", "img/missing", rkPage},  // no such resource
      {"/quarn/Orders", "cls=rep&id=5", "Orders", "Orders", rkReport},
      {"/quarnx/file.txt", "cls=file", "quarnx/file.txt", "quarnx/file", rkFile},  // not the base URL's folder
      {"/other/x.js", "cls=res", "other/x.js", "other/x", rkResource},
      {"/quarn/svc?ignored", "cls=Soap", "svc", "svc", rkSoap},
      {"/quarn/y", "cls=nonsense", "y", "y", rkUnknown},
  };
  for (const Case& c : cases) {
    TFakeAdapter adapter(c.Url, c.Query);
    THttpRequest request(adapter);
    EXPECT_EQ(request.UrlFileName(), c.FileName) << c.Url;
    EXPECT_EQ(request.UrlDocumentName(), c.DocumentName) << c.Url;
    EXPECT_EQ(request.RequestKind(), c.Kind) << c.Url << "?" << c.Query;
  }
}

TEST(HttpRequest, ClsSelectsEveryKindInAnyCase) {
  // The value has to match as a whole, so "soap2" is unknown. So is "page": that kind is not
  // chosen by name but follows from a missing "cls".
  const std::vector<std::pair<std::string, TRequestKind>> cases = {
      {"form", rkForm},           {"SOAP", rkSoap},          {"Soap", rkSoap},          {"rep", rkReport},
      {"BLOB", rkBlob},           {"code", rkScript},        {"res", rkResource},       {"upl", rkFileUpload},
      {"file", rkFile},           {"spxy", rkSoapProxy},     {"uplS3", rkFileUploadS3}, {"upls3", rkFileUploadS3},
      {"UPLS3", rkFileUploadS3},  {"dbg", rkDebugConsole},   {"test", rkTestConnection}, {"json", rkJSON},
      {"jpxy", rkJSONProxy},      {"xform", rkExtForm},      {"xcode", rkExtScript},    {"cpxy", rkScriptProxy},
      {"fpxy", rkFormProxy},      {"upxy", rkFileUploadProxy}, {"page", rkUnknown},      {"soap2", rkUnknown},
  };
  for (const auto& [cls, kind] : cases) {
    TFakeAdapter adapter("/quarn/x", "cls=" + cls);
    THttpRequest request(adapter);
    EXPECT_EQ(request.RequestKind(), kind) << cls;
  }
  // The kinds keep their order.
  EXPECT_EQ(static_cast<int>(rkUnknown), 0);
  // The numbers themselves are pinned, so a kind inserted in the middle of the enumeration fails
  // here even if every name still works.
  EXPECT_EQ(static_cast<int>(rkPage), 13);
  EXPECT_EQ(static_cast<int>(rkFileUploadProxy), 20);
}

TEST(HttpRequest, UrlParameters) {
  struct Case {
    std::string Query;
    std::vector<std::pair<std::string, std::string>> Params;
  };
  // Parsing stops at the first empty item, which is why a leading "&" leaves no parameters at all.
  // Values are decoded and names are not. In an old-version query the whole text is decoded before
  // it is split: "x=a%26b%3D2&v2url=1" becomes "x=a&b=2&v2url=1" and yields three parameters
  // instead of two.
  const std::vector<Case> cases = {
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=1&&b=2", {{"a", "1"}}},  // a doubled "&" ends the list
      {"&a=1", {}},
      {"v=a%2Fb", {{"v", "a/b"}}},
      {"v=a+b", {{"v", "a b"}}},
      {"name", {{"name", ""}}},
      {"a%20b=c%20d", {{"a%20b", "c d"}}},  // names are not decoded
      {"x=1=2", {{"x", "1=2"}}},
      {"bad=%FF%FE", {{"bad", ""}}},  // not UTF-8
      {"u=%C3%A9t%C3%A9", {{"u", "\xC3\xA9t\xC3\xA9"}}},
      {"v2url=1&a=1", {{"v2url", "1"}, {"a", "1"}}},  // not an old-version URL: marker at the start
      {"x=a%26b%3D2&v2url=1", {{"x", "a"}, {"b", "2"}, {"v2url", "1"}}},  // old-version: read decoded
  };
  for (const Case& c : cases) {
    TFakeAdapter adapter("/quarn/x", c.Query);
    THttpRequest request(adapter);
    // An assertion, because the loop below indexes the request's list by the expected count.
    ASSERT_EQ(request.URLParameters.size(), c.Params.size()) << c.Query;
    for (size_t i = 0; i < c.Params.size(); ++i) {
      EXPECT_EQ(request.URLParameters[i]->Name, c.Params[i].first) << c.Query;
      EXPECT_EQ(request.URLParameters[i]->Value, c.Params[i].second) << c.Query;
    }
  }
}

TEST(HttpRequest, FrameworkParameters) {
  TFakeAdapter adapter("/quarn/x", "TZO=60&lng=en&thm=a&tzo=-120&LNG=fr&thm=b&loc=de-DE&Loc=x");
  THttpRequest request(adapter);
  EXPECT_EQ(request.GetTimeZoneOffset(), -120);  // the last one
  EXPECT_EQ(request.Language(), "en");           // the first one
  EXPECT_EQ(request.GetThemeName(), "b");        // the last one
  EXPECT_EQ(request.Locale(), "de-DE");
  // The general lookup returns the first match in any case of letters, here "TZO=60", while the
  // time zone offset above takes the last one, -120. The two are not interchangeable when a
  // parameter is repeated.
  EXPECT_EQ(request.GetURLParameterValue("Tzo"), "60");
  EXPECT_EQ(request.GetURLParameterByName("nope"), nullptr);

  TFakeAdapter bad("/quarn/x", "tzo=abc");
  // Text that is no number counts as offset 0 and raises nothing.
  EXPECT_EQ(THttpRequest(bad).GetTimeZoneOffset(), 0);
}

TEST(HttpRequest, UriComponents) {
  // A broken escape turns into one blank and takes with it the hex digits it had: "%4g" gives a
  // blank and "g". If the decoded bytes are not valid UTF-8, the whole result is empty, not just
  // the bad part.
  const std::vector<std::pair<std::string, std::string>> decodes = {
      {"a%2Fb", "a/b"},
      {"a%2fb", "a/b"},  // lower-case escapes are escapes too
      {"a+b", "a b"},
      {"100%", "100 "},  // an escape without digits is a blank
      {"%4", " "},
      {"%4g", " g"},
      {"%E2%82%AC", "\xE2\x82\xAC"},
      {"%C3", ""},  // cut UTF-8
  };
  for (const auto& [in, out] : decodes) EXPECT_EQ(decodeURIComponent(in), out) << in;

  EXPECT_EQ(encodeURIComponent("a b/c?d=e&f"), "a%20b%2Fc%3Fd%3De%26f");
  // These are the characters that JavaScript's function of the same name leaves alone too, so both
  // sides produce the same text.
  EXPECT_EQ(encodeURIComponent("AZaz09!'()*-._~"), "AZaz09!'()*-._~");
  EXPECT_EQ(encodeURIComponent("\xE2\x82\xAC"), "%E2%82%AC");
  EXPECT_EQ(decodeURIComponent(encodeURIComponent("x & y = 100% \xC3\xA9")), "x & y = 100% \xC3\xA9");
  EXPECT_EQ(EncodeChar(0x0A), "%0A");
  EXPECT_EQ(DecodeChar("%41"), 'A');
  EXPECT_EQ(DecodeChar("%4"), ' ');

  EXPECT_FALSE(IsOldVersionURL("v2url=1"));
  EXPECT_TRUE(IsOldVersionURL("a=1&v2url=1"));
  // The marker counts only as a complete parameter that is not the first thing in the text: before
  // it stands "&", "?" or an escaped "&", and after it the end or another "&". "v2url=10" and
  // "xv2url=1" therefore do not count.
  EXPECT_TRUE(IsOldVersionURL("x?v2url=1&b"));
  EXPECT_TRUE(IsOldVersionURL("a=1%26v2url=1%26b=2"));
  EXPECT_FALSE(IsOldVersionURL("a=1&v2url=10"));
  EXPECT_FALSE(IsOldVersionURL("a=1xv2url=1"));
}

TEST(HttpRequest, Cookies) {
  struct Case {
    std::string Header;
    std::vector<std::string> Items;
  };
  // A quoted item may hold a semicolon, and a doubled quote inside it stands for one quote. So the
  // last header splits into two items, not three. Blanks before an item are dropped.
  const std::vector<Case> cases = {
      {"", {}},
      {"a=1", {"a=1"}},
      {"  a=1;   b=2", {"a=1", "b=2"}},
      {"a=1;", {"a=1", ""}},  // a ";" at the end adds one empty item
      {"\"x=a;b\"\"c\"; y=2", {"x=a;b\"c", "y=2"}},
  };
  for (const Case& c : cases) {
    TFakeAdapter adapter;
    adapter.Vars["HTTP_COOKIE"] = c.Header;
    THttpRequest request(adapter);
    const TStringList& list = request.Cookies();
    ASSERT_EQ(list.Count(), static_cast<int>(c.Items.size())) << c.Header;
    for (size_t i = 0; i < c.Items.size(); ++i) EXPECT_EQ(list[static_cast<int>(i)], c.Items[i]) << c.Header;
  }
  TFakeAdapter adapter;
  adapter.Vars["HTTP_COOKIE"] = "Session=abc; theme=dark";
  THttpRequest request(adapter);
  // Cookie names are compared without regard to case, but the value comes back as it was sent.
  EXPECT_EQ(request.CookieByName("session"), "abc");
  EXPECT_EQ(request.CookieByName("THEME"), "dark");
  EXPECT_EQ(request.CookieByName("none"), "");
}

TEST(HttpRequest, Browsers) {
  struct Case {
    std::string Agent, Engine, ID;
    int Major, Minor;
    std::string Platform, Identifier;
    bool Chrome, MobileSafari, IPad, IPhone, Mobile;
  };
  // Chrome counts as the SAFARI engine, although its agent also says "like Gecko", and takes its
  // version from "Safari/537.36"; only the separate flag tells it apart. A Gecko build date such
  // as 20100101 is read as version 2010 and minor version 1. An unknown agent leaves the names
  // empty and the versions 0, but the identifier keeps its punctuation and its blank at the end.
  const std::vector<Case> cases = {
      {"Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)", "MSIE", "MS", 6, 0, "WIN", "MSIE(MS) 6.0 WIN", false,
       false, false, false, false},
      {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36", "SAFARI",
       "SF", 537, 36, "LNX", "SAFARI(SF) 537.36 LNX", true, false, false, false, false},
      {"Mozilla/5.0 (iPad; CPU OS 16_0 like Mac OS X) AppleWebKit/605.1.15 Mobile/15E148 Safari/604.1", "SAFARI",
       "SF", 604, 1, "MAC", "SAFARI(SF) 604.1 MAC", false, true, true, false, true},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 16_0) mobile Safari/604.1", "SAFARI", "SF", 604, 1, "", "SAFARI(SF) 604.1 ",
       false, true, false, true, true},
      {"Mozilla/5.0 (Windows NT 10.0; rv:109.0) Gecko/20100101 Firefox/115.0", "GECKO", "GK", 2010, 1, "WIN",
       "GECKO(GK) 2010.1 WIN", false, false, false, false, false},
      {"Mozilla/3.0 (compatible; Indy Library)", "INDY", "IN", 0, 0, "", "INDY(IN) 0.0 ", false, false, false, false,
       false},
      {"curl/8.0", "", "", 0, 0, "", "() 0.0 ", false, false, false, false, false},
      {"Mozilla/5.0 (Android 14; Mobile) Gecko/115.0 Firefox/115.0", "GECKO", "GK", 115, 0, "", "GECKO(GK) 115.0 ",
       false, false, false, false, false},  // mobile, but only Safari counts as mobile
  };
  for (const Case& c : cases) {
    TBrowser b(c.Agent);
    EXPECT_EQ(b.Engine, c.Engine) << c.Agent;
    EXPECT_EQ(b.EngineID, c.ID) << c.Agent;
    EXPECT_EQ(b.Version, c.Major) << c.Agent;
    EXPECT_EQ(b.MinorVersion, c.Minor) << c.Agent;
    EXPECT_EQ(b.Platform, c.Platform) << c.Agent;
    EXPECT_EQ(b.Identifier, c.Identifier) << c.Agent;
    EXPECT_EQ(b.IsChrome, c.Chrome) << c.Agent;
    EXPECT_EQ(b.IsMobileSafari, c.MobileSafari) << c.Agent;
    EXPECT_EQ(b.IsiPad, c.IPad) << c.Agent;
    EXPECT_EQ(b.IsiPhone, c.IPhone) << c.Agent;
    EXPECT_EQ(b.IsMobile, c.Mobile) << c.Agent;
  }
}

TEST(HttpRequest, HeadersOfTheRequest) {
  TFakeAdapter adapter;
  adapter.Vars["CONTENT_TYPE"] = "multipart/form-data; boundary=XyZ";
  adapter.Vars["HTTP_HOST"] = "LOCALHOST:8080";
  adapter.Vars["HTTPS"] = "on";
  THttpRequest request(adapter);
  // The two dashes are those that precede the boundary on each delimiter line of a multipart body,
  // so the result can be searched for directly.
  EXPECT_EQ(request.BoundaryString(), "--XyZ");
  EXPECT_TRUE(request.IsLocalHost());
  EXPECT_TRUE(request.Https());

  // The same request object is asked again after the adapter's variables change, so these answers
  // are worked out at each call and not stored at construction. The name of the boundary parameter
  // may be in any case, and quotes around its value are removed.
  adapter.Vars["CONTENT_TYPE"] = "multipart/form-data; BOUNDARY=\"a b\"; charset=utf-8";
  adapter.Vars["HTTP_HOST"] = "example.com";
  adapter.Vars["HTTPS"] = "ON";
  EXPECT_EQ(request.BoundaryString(), "--a b");
  EXPECT_FALSE(request.IsLocalHost());
  // Unlike most names here, this value is compared exactly: "on" means a secured connection and
  // "ON" does not.
  EXPECT_FALSE(request.Https());
  adapter.Vars["CONTENT_TYPE"] = "text/plain";
  EXPECT_EQ(request.BoundaryString(), "");
  adapter.Vars["HTTP_HOST"] = "127.0.0.1:80";
  EXPECT_TRUE(request.IsLocalHost());
  // Whether the caller is on this machine is told by the peer, whatever the Host header says.
  adapter.Vars["REMOTE_ADDR"] = "192.0.2.7";
  EXPECT_FALSE(request.PeerIsLocal());
  adapter.Vars["REMOTE_ADDR"] = "127.0.0.1";
  adapter.Vars["HTTP_HOST"] = "quarn.example.com";
  EXPECT_TRUE(request.PeerIsLocal());
}

// What a request's body holds counts under its client's address: the peer's, or the client
// a trusted proxy names (the right-most entry past further trusted proxies); an untrusted
// peer's header plays no part, and a proxy that names none is its own sender.
TEST(HttpRequest, ABodyHoldsUnderTheClientATrustedProxyForwards) {
  // The list holds for the whole process, so it is emptied again at the end of the test.
  SetTrustedProxies({"192.0.2.10", "192.0.2.11"});
  struct TCase {
    std::string Peer, ForwardedFor, Client;
  };
  const std::vector<TCase> cases = {
      {"198.51.100.7", "", "198.51.100.7"},
      {"198.51.100.7", "203.0.113.5", "198.51.100.7"},
      {"192.0.2.10", "203.0.113.5", "203.0.113.5"},
      {"192.0.2.10", "203.0.113.9, 203.0.113.5", "203.0.113.5"},
      {"192.0.2.10", "203.0.113.5, 192.0.2.11", "203.0.113.5"},
      {"192.0.2.10", "203.0.113.5:4711", "203.0.113.5"},
      {"192.0.2.10", "[2001:db8::5]:4711", "2001:db8::5"},
      {"192.0.2.10", "", "192.0.2.10"},
      {"192.0.2.10", "203.0.113.5, ", "192.0.2.10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Peer + " / " + c.ForwardedFor);
    TFakeAdapter adapter;
    adapter.Vars["REMOTE_ADDR"] = c.Peer;
    // For an empty text the variable stays unset, as for a request that carries no such header.
    if (!c.ForwardedFor.empty()) adapter.Vars["HTTP_X_FORWARDED_FOR"] = c.ForwardedFor;
    THttpRequest request(adapter);
    EXPECT_EQ(request.ClientAddress(), c.Client);
    EXPECT_EQ(request.BodyHold()->Sender(), c.Client);
  }
  SetTrustedProxies({});
}

TEST(HttpRequest, DomainsAndPages) {
  TFakeAdapter adapter("/quarn/");
  THttpRequest request(adapter);
  EXPECT_EQ(request.RequestKind(), rkPage);
  EXPECT_EQ(request.UrlPageName(), "Home");  // the default page for an empty name
  EXPECT_EQ(request.UrlFileName(), "Home");

  Catalog().WebsiteDomainName = "www.example.com";
  Catalog().WebServiceDomainName = "api.example.com";
  EXPECT_EQ(request.ResolveURL("https://$domain/x?s=$servicedomain"), "https://www.example.com/x?s=api.example.com");
  // A name set on the request goes before the catalog's, but only for the website; the service
  // domain still comes from the catalog.
  request.SetProperty_WebsiteDomainName("shop.example.com");
  EXPECT_EQ(request.ResolveURL("$domain|$servicedomain"), "shop.example.com|api.example.com");
  // The catalog outlives this test, so both names are cleared for the ones that follow.
  Catalog().WebsiteDomainName.clear();
  Catalog().WebServiceDomainName.clear();
}

TEST(HttpRequest, PagesFromTheirUrls) {
  auto page = std::make_unique<TPageData>("Products/Detail");
  // The parameter names are separated by backquotes. They are set before BuildUrlMask is called,
  // on this page and on the next one.
  page->Params = "id`cat";
  page->BuildUrlMask();
  auto shorter = std::make_unique<TPageData>("Products");
  shorter->OpenParams = true;
  shorter->Params = "a`b`c";
  shorter->BuildUrlMask();
  // The less specific page is put first on purpose. "/products/DETAIL/42/7" would also fit it,
  // with a, b and c taking the three parts, yet the longer page name has to win whatever the order
  // of the list.
  Catalog().PageDataList.push_back(std::move(shorter));
  Catalog().PageDataList.push_back(std::move(page));

  struct Case {
    std::string Url, Query, Page;
    std::vector<std::pair<std::string, std::string>> Params;
  };
  // Parameters from the path come after those of the query and replace any of the same name: the
  // query's id=1 gives way to 42. A path that fits no page keeps its whole text as the page name
  // and gives no parameters.
  const std::vector<Case> cases = {
      {"/quarn/products/DETAIL/42/7", "id=1&x=2", "Products/Detail", {{"x", "2"}, {"id", "42"}, {"cat", "7"}}},
      {"/quarn/products/detail/42", "", "Products", {{"a", "detail"}, {"b", "42"}}},  // only the open page fits
      {"/quarn/orders/1", "", "orders/1", {}},
  };
  for (const Case& c : cases) {
    TFakeAdapter adapter(c.Url, c.Query);
    THttpRequest request(adapter);
    EXPECT_EQ(request.RequestKind(), rkPage);
    EXPECT_EQ(request.UrlPageName(), c.Page) << c.Url;
    ASSERT_EQ(request.URLParameters.size(), c.Params.size()) << c.Url;
    for (size_t i = 0; i < c.Params.size(); ++i) {
      EXPECT_EQ(request.URLParameters[i]->Name, c.Params[i].first) << c.Url;
      EXPECT_EQ(request.URLParameters[i]->Value, c.Params[i].second) << c.Url;
    }
  }
  // Pages left in the catalog would change how later tests' URLs are resolved.
  Catalog().PageDataList.clear();
}

TEST(HttpRequest, PrivateResourcesInEverySpelling) {
  struct Case {
    std::string Url;
    bool Private;
  };
  // A name is private when its first folder is the private one after all decoding and folding of
  // dots, in any case and with either kind of slash. The base URL is recognized in escaped form as
  // well. A file that merely is called "Private.txt" in another folder is not private.
  const std::vector<Case> cases = {
      {"/quarn/Private/Init/x.sql", true},
      {"/quarn//Private/Init/x.sql", true},
      {"/quarn/%50rivate/x.sql", true},
      {"/quarn/%70rivate/x.sql", true},
      {"/quarn/./Private/x", true},
      {"/quarn/x/../Private/x", true},
      {"/quarn/x/%2e%2e/Private/x", true},
      {"/quarn/x%2F..%2FPrivate/x", true},
      {"/quarn/x/%252e%252e/Private/x", true},  // escaped twice
      {"/quarn/x\\..\\Private\\x", true},
      {"/%71uarn/Private/x", true},
      {"/quarn/_QuarnResources/Private/x", true},
      {"/quarn/PRIVATE", true},
      {"/quarn/img/logo.png", false},
      {"/quarn/public/Private.txt", false},
      {"/quarn/x/../img/a.png", false},
  };
  for (const Case& c : cases) {
    TFakeAdapter adapter(c.Url, "cls=res");
    THttpRequest request(adapter);
    EXPECT_EQ(request.IsPrivateResource(), c.Private) << c.Url << " -> " << request.NormalizedResourceName();
  }
  // An escaped slash separates folders like a plain one, and ".." removes the folder before it, so
  // "c" disappears. At the top there is nothing left to remove and ".." is simply dropped, so a
  // name never leads above its root.
  EXPECT_EQ(NormalizeResourceName("a//b/./c/../d%2Fe"), "a/b/d/e");
  EXPECT_EQ(NormalizeResourceName("../../etc/passwd"), "etc/passwd");
}

// ---------------------------------------------------------------------------------------
// Response.

TEST(HttpResponse, NewResponseHeaders) {
  TFakeAdapter adapter;
  THttpRequest request(adapter);
  THttpResponse response(adapter);
  // The adapter began with status 0, so this 200 comes from the response's constructor.
  EXPECT_EQ(adapter.Status, 200);
  response.ComposeResponse(&request);
  EXPECT_EQ(adapter.HeaderCalls, 1);
  EXPECT_EQ(adapter.Header("Allow"), "Post");
  EXPECT_EQ(adapter.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_FALSE(adapter.HasHeader("Content-Length"));
  EXPECT_EQ(adapter.Sent, "");
}

TEST(HttpResponse, AddHeaderRules) {
  TFakeAdapter adapter;
  THttpResponse response(adapter);
  response.AddHeader("Set-Cookie", "a=1");
  response.AddHeader("Set-Cookie", "b=2");
  response.AddHeader("Cache-Control", "no-store");
  response.AddHeader("cache-control", "private");
  response.AddHeader("Content-Type", "text/plain");
  response.AddHeader("content-type", "text/xml");
  // Six calls leave four headers. Set-Cookie may occur more than once, since each cookie needs its
  // own line. Any other header here is replaced where it stands, whatever the case of its name,
  // and takes the spelling of the later call.
  ASSERT_EQ(response.Headers.Count(), 4);
  EXPECT_EQ(response.Headers[0], "Set-Cookie: a=1");
  EXPECT_EQ(response.Headers[1], "Set-Cookie: b=2");
  EXPECT_EQ(response.Headers[2], "cache-control: private");
  EXPECT_EQ(response.Headers[3], "content-type: text/xml");
  // The value is everything after the colon, so it begins with a blank; comparisons elsewhere in
  // these tests allow for it.
  EXPECT_EQ(response.GetHeader("CACHE-CONTROL"), " private");
  // The start of a name is not a match.
  EXPECT_EQ(response.GetHeader("Cache"), "");
  // One call removes every header of that name: both cookies go and the other two stay.
  response.RemoveHeader("set-cookie");
  EXPECT_EQ(response.Headers.Count(), 2);
}

TEST(HttpResponse, CompressionChoice) {
  struct Case {
    std::string AcceptEncoding, ContentType;
    std::string Encoding;  // "" = not compressed
  };
  // Deflate wins over gzip whatever the order the client lists them in, unless it is refused with
  // "q=0". The content type rules out PDF and ZIP but not images, so a handler that serves images
  // has to block compression itself.
  const std::vector<Case> cases = {
      {"gzip, deflate", "text/html", "deflate"},
      {"deflate, gzip", "text/html", "deflate"},
      {"gzip", "text/html", "gzip"},
      {"GZIP", "text/xml", "gzip"},
      {"br", "text/html", ""},
      {"", "text/html", ""},
      {"deflate;q=0, gzip", "text/html", "gzip"},  // refused explicitly
      {"gzip, deflate", "application/pdf", ""},
      {"gzip, deflate", "APPLICATION/ZIP", ""},
      {"gzip, deflate", "image/png", "deflate"},
  };
  Catalog().UseCompression = true;
  std::string body;
  // Rows that hardly differ compress well, which the check for a smaller body relies on.
  for (int i = 0; i < 400; ++i) body += "<tr><td>row " + std::to_string(i) + "</td></tr>\n";
  for (const Case& c : cases) {
    TFakeAdapter adapter;
    adapter.Vars["HTTP_ACCEPT_ENCODING"] = c.AcceptEncoding;
    THttpRequest request(adapter);
    THttpResponse response(adapter);
    response.ContentType = c.ContentType;
    response.WriteString(body);
    response.ComposeResponse(&request);
    EXPECT_EQ(adapter.Header("Content-Encoding"), c.Encoding) << c.AcceptEncoding << " " << c.ContentType;
    EXPECT_EQ(response.ContentEncoding, c.Encoding);
    if (c.Encoding.empty()) {
      EXPECT_EQ(adapter.Sent, body);
    } else {
      EXPECT_LT(adapter.Sent.size(), body.size());
      std::string inflated;
      // The size alone would not show a damaged stream, so the body is unpacked with the announced
      // encoding and compared whole.
      ASSERT_TRUE(InflateBody(adapter.Sent, inflated, c.Encoding));
      EXPECT_EQ(inflated, body);
    }
  }
  // Switched off in the catalog, or blocked by the handler: never.
  for (int round = 0; round < 2; ++round) {
    // Each round closes one of the two switches and leaves the other open: first the catalog's is
    // off, then the catalog's is on but the handler blocks.
    Catalog().UseCompression = round == 1;
    TFakeAdapter adapter;
    adapter.Vars["HTTP_ACCEPT_ENCODING"] = "gzip, deflate";
    THttpRequest request(adapter);
    THttpResponse response(adapter);
    response.BlockCompression = round == 1;
    response.WriteString(body);
    response.ComposeResponse(&request);
    EXPECT_FALSE(adapter.HasHeader("Content-Encoding"));
    EXPECT_EQ(adapter.Sent, body);
  }
  Catalog().UseCompression = false;
}

TEST(HttpResponse, ContentLengthOfCompressedBody) {
  Catalog().UseCompression = true;
  const std::string body(50000, 'a');
  // The length can be announced in two ways, directly or through the file download call. Both
  // state 50000 here and both have to be corrected.
  for (int form = 0; form < 2; ++form) {
    TFakeAdapter adapter;
    adapter.Vars["HTTP_ACCEPT_ENCODING"] = "deflate";
    THttpRequest request(adapter);
    THttpResponse response(adapter);
    response.ContentType = "text/plain";
    response.WriteString(body);
    if (form == 0)
      response.ContentLength = static_cast<int64_t>(body.size());
    else
      response.ForceFileDownload("a.txt", static_cast<int64_t>(body.size()));
    response.ComposeResponse(&request);
    ASSERT_EQ(adapter.Header("Content-Encoding"), "deflate");
    // The header must give the bytes really sent. With the original 50000 the client would wait
    // for data that never comes.
    EXPECT_EQ(adapter.Header("Content-Length"), std::to_string(adapter.Sent.size()));
    EXPECT_LT(adapter.Sent.size(), body.size());
  }
  Catalog().UseCompression = false;
}

TEST(HttpResponse, FlushSendsHeadersOnceUncompressed) {
  Catalog().UseCompression = true;
  TFakeAdapter adapter;
  adapter.Vars["HTTP_ACCEPT_ENCODING"] = "gzip, deflate";
  THttpRequest request(adapter);
  THttpResponse response(adapter);
  response.WriteString("first part;");
  // The flush sends the headers at once. An encoding can no longer be announced after that, so
  // everything, the later part too, goes out uncompressed even though catalog and client would
  // allow it.
  response.Flush(&request);
  response.WriteString("second");
  response.ComposeResponse(&request);
  // Composing the response after a flush must not send the headers a second time.
  EXPECT_EQ(adapter.HeaderCalls, 1);
  EXPECT_TRUE(adapter.BuffersOff);
  EXPECT_FALSE(adapter.HasHeader("Content-Encoding"));
  EXPECT_EQ(adapter.Sent, "first part;second");
  Catalog().UseCompression = false;
}

TEST(HttpResponse, FileIsStreamedInBlocks) {
  struct Case {
    int64_t Size;
    std::vector<int64_t> Writes;
  };
  // Blocks are 102400 bytes: 250000 = 2 * 102400 + 45200. A size that is an exact multiple ends
  // without an empty write at the end.
  const std::vector<Case> cases = {
      {250000, {102400, 102400, 45200}},
      {102400, {102400}},
      {10, {10}},
  };
  for (const Case& c : cases) {
    std::string path = gRoot + "/file-" + std::to_string(c.Size);
    std::string data;
    // The letters repeat every 26 bytes and 102400 is no multiple of 26 (12 are left over), so
    // each block begins with another letter and a repeated or swapped block would show.
    for (int64_t i = 0; i < c.Size; ++i) data.push_back(static_cast<char>('a' + i % 26));
    // The temporary stream is closed at the end of this statement, so the file is complete on disk
    // before it is sent.
    std::ofstream(path, std::ios::binary) << data;
    TFakeAdapter adapter;
    THttpRequest request(adapter);
    THttpResponse response(adapter);
    response.SetFileToTransmit(path);
    response.ComposeResponse(&request);
    EXPECT_EQ(adapter.Writes, c.Writes) << c.Size;
    EXPECT_EQ(adapter.Sent, data);
    EXPECT_FALSE(response.HasFileToTransmit());
  }
  // A client that goes away stops the file.
  std::string path = gRoot + "/file-big";
  std::ofstream(path, std::ios::binary) << std::string(500000, 'z');
  TFakeAdapter adapter;
  // 500000 bytes would take five blocks. The missing client is noticed after the first one, and
  // the rest is not read out for nobody.
  adapter.ClientGone = true;
  THttpRequest request(adapter);
  THttpResponse response(adapter);
  response.SetFileToTransmit(path);
  response.ComposeResponse(&request);
  EXPECT_EQ(adapter.Writes.size(), 1u);
  // An empty file is not sent; a later write closes the file.
  std::string empty = gRoot + "/file-empty";
  std::ofstream(empty, std::ios::binary).flush();
  TFakeAdapter adapter2;
  THttpResponse response2(adapter2);
  response2.SetFileToTransmit(empty);
  // Called directly, this sends nothing for an empty file and leaves it open. The following write
  // then gives the response a body of its own, and that closes the file.
  response2.SendFileData();
  EXPECT_TRUE(response2.HasFileToTransmit());
  response2.WriteString("x");
  EXPECT_FALSE(response2.HasFileToTransmit());
}

TEST(HttpResponse, ErrorPageIsExactAndEscaped) {
  TFakeAdapter adapter("/quarn/<script>alert(1)</script>", "cls=zz");
  THttpRequest request(adapter);
  THttpResponse response(adapter);
  // Everything set up to here belongs to an answer that is being given up: half a document, its
  // length, a public cache rule, an entity tag and an error status. The checks at the end show
  // that none of it survives in the error page.
  response.WriteString("partial document");
  response.ContentLength = 999;
  response.AddHeader("Cache-Control", "public , max-age=600");
  response.AddHeader("ETag", "abc");
  adapter.Status = 500;
  // Description and URL both contain markup, and both must come out escaped, as the URL is text
  // the client chose.
  response.ComposeErrorPage(cResourceNotFoundTitle, "Bad \"thing\" & <b>more</b>", request.Url());
  response.ComposeResponse(&request);

  const std::string expected =
      "<html>\r\n"
      "  <head>\r\n"
      "    <title>The resource cannot be found</title>\r\n"
      "    <style>\r\n"
      "      body {font-family:\"Verdana\";font-weight:normal;font-size:.7em;color:black;}\r\n"
      "      p    {font-family:\"Verdana\";font-weight:normal;color:black;margin-top: -5px}\r\n"
      "      b    {font-family:\"Verdana\";font-weight:bold;color:black;margin-top: -5px}\r\n"
      "      H1   {font-family:\"Verdana\";font-weight:normal;font-size:18pt;color:red }\r\n"
      "      H2   {font-family:\"Verdana\";font-weight:normal;font-size:14pt;color:maroon }\r\n"
      "      pre  {font-family:\"Lucida Console\";font-size: .9em}\r\n"
      "         .marker {font-weight: bold; color: black;text-decoration: none;}\r\n"
      "         .version {color: gray;}\r\n"
      "         .error {margin-bottom: 10px;}\r\n"
      "         .expandable { text-decoration:underline; font-weight:bold; color:navy; cursor:hand; }\r\n"
      "    </style>\r\n"
      "  </head>\r\n"
      "  <body bgcolor=\"white\">\r\n"
      "  <span><H1>Server Error in 'Quarn' Application.<hr width=100% size=1 color=silver></H1>\r\n"
      "  <h2> <i>The resource cannot be found</i> </h2></span>\r\n"
      "  <font face=\"Arial, Helvetica, Geneva, SunSans-Regular, sans-serif \">\r\n"
      "  <b> Description: </b>Bad &quot;thing&quot; &amp; &lt;b&gt;more&lt;/b&gt;\r\n"
      "  <br><br>\r\n"
      "  <b> Requested URL: </b>/quarn/&lt;script&gt;alert(1)&lt;/script&gt;<br><br>\r\n"
      "  <hr width=100% size=1 color=silver>\r\n"
      "  <b>Version Information:</b>&nbsp;2020.0.5.22\r\n"
      "  </font>\r\n"
      "  </body>\r\n"
      "</html>\r\n";
  EXPECT_EQ(adapter.Sent, expected);
  EXPECT_EQ(adapter.Status, 200);
  EXPECT_EQ(adapter.Header("Content-Type"), "text/html");
  EXPECT_FALSE(adapter.HasHeader("Content-Length"));
  EXPECT_FALSE(adapter.HasHeader("ETag"));
  // An error must not be kept by browser or proxy, so the earlier rule of ten minutes is replaced.
  EXPECT_EQ(adapter.Header("Cache-Control"), "no-store");
  EXPECT_EQ(std::count(expected.begin(), expected.end(), '\n'), 28);
}

// ---------------------------------------------------------------------------------------
// Handlers.

class TTestServer : public THttpServer {
 public:
  // The name given to the base class is what appears in the context text and at the head of the
  // logged error text.
  TTestServer(THttpRequest& request, THttpResponse& response) : THttpServer(request, response, "TTestServer") {}

  std::function<void(TTestServer&)> OnExecute;
  bool Valid = true;
  int Executed = 0;
  TBrowserCacheStyle Style = ccNoStore;
  std::string ETag;
  TDateTime Modified = 0;   // 0: the base's
  TDateTime LifeTime = 0;   // days in the server cache
  TDateTime Expiration = 0;  // 0: the base's
  std::string Caller;
  std::string ContextSeen;

  // Counts its calls, so a test can tell an answer from a cache or a refusal from one that was
  // really made. The context is recorded here because it is open only while the handler lives.
  void Execute() override {
    ++Executed;
    ContextSeen = ContextStack().AsString();
    if (OnExecute) OnExecute(*this);
  }
  bool ValidateRequest() override { return Valid; }
  TBrowserCacheStyle GetProperty_BrowserCacheStyle() override { return Style; }
  std::string GetETag() override { return ETag; }
  TDateTime GetProperty_LastModifiedDate() override {
    // Zero stands for "not set" and passes the question on to the base class; the cache file's
    // expiration below does the same.
    return Modified != 0 ? Modified : THttpServer::GetProperty_LastModifiedDate();
  }
  TDateTime FileLifeTimeInCache() override { return LifeTime; }
  TDateTime CacheFileExpiration() override { return Expiration != 0 ? Expiration : THttpServer::CacheFileExpiration(); }
  std::string GetCallerIdentity() override { return Caller; }
};

// Runs one request through a test handler, as the application object does.
struct TExchange {
  // The order of the members matters: they are destroyed from last to first, so the handler goes
  // before the response and request it refers to, and the adapter goes last.
  TFakeAdapter Adapter;
  std::unique_ptr<THttpRequest> Request;
  std::unique_ptr<THttpResponse> Response;
  std::unique_ptr<TTestServer> Server;

  TExchange(std::string url, std::string query, std::function<void(TExchange&)> setup = {}) : Adapter(std::move(url), std::move(query)) {
    // Runs while only the adapter exists; Request, Response and Server are still null. Variables,
    // method and body belong here, whereas the handler's settings are made after construction.
    if (setup) setup(*this);
    Request = std::make_unique<THttpRequest>(Adapter);
    Response = std::make_unique<THttpResponse>(Adapter);
    Server = std::make_unique<TTestServer>(*Request, *Response);
  }
  void Run() {
    Server->ProcessRequest();
    // The handler is destroyed before the response is composed, as in the application. After Run
    // the Server pointer is null, so a test that needs the handler's counters runs these steps
    // itself and reads them in between.
    Server.reset();
    Response->ComposeResponse(Request.get());
  }
};

TEST(HttpServer, ContextIsOpenWhileTheHandlerLives) {
  TExchange x("/quarn/a", "");
  // The constructor of the handler has opened the context already, before any processing;
  // destroying the handler closes it again.
  EXPECT_TRUE(ContextStack().IsInitialized());
  x.Server->ProcessRequest();
  EXPECT_EQ(x.Server->ContextSeen.rfind("HttpServer TTestServer context", 0), 0u) << x.Server->ContextSeen;
  x.Server.reset();
  EXPECT_FALSE(ContextStack().IsInitialized());
}

TEST(HttpServer, InvalidRequestGetsEmptyAnswerWithCacheHeaders) {
  TExchange x("/quarn/a", "");
  x.Server->Valid = false;
  // A plain pointer for looking at the handler; it is valid only until the reset below.
  TTestServer* server = x.Server.get();
  x.Server->ProcessRequest();
  EXPECT_EQ(server->Executed, 0);
  x.Server.reset();
  x.Response->ComposeResponse(x.Request.get());
  EXPECT_EQ(x.Adapter.Status, 200);
  EXPECT_EQ(x.Adapter.Sent, "");
  EXPECT_EQ(x.Adapter.Header("Cache-Control"), "no-store");
  std::string lastModified = x.Adapter.Header("Last-Modified");
  // A date such as "Tue, 05 Mar 2024 10:20:30 GMT" has 29 characters, with "GMT" from position 26
  // on.
  EXPECT_EQ(lastModified.size(), 29u) << lastModified;
  EXPECT_EQ(lastModified.substr(26), "GMT");
}

TEST(HttpServer, CacheControlHeaders) {
  struct Case {
    TBrowserCacheStyle Style;
    std::string Expected;
  };
  // Taken once, so that the date given to the handler and the one expected in the header are the
  // same to the second.
  const TDateTime now = UTCNow();
  const std::vector<Case> cases = {
      {ccNoStore, "no-store"},
      {ccNoCache, "no-cache, must-revalidate"},
      {ccPrivate, "private, max-age=720"},  // a fifth of the hour since the last change
      {ccPublic, "public , max-age=720"},
  };
  for (const Case& c : cases) {
    TExchange x("/quarn/a", "");
    x.Server->Style = c.Style;
    // An hour ago: 3600 seconds / 5 = 720, the age expected for the private and public styles.
    x.Server->Modified = now - 1.0 / 24;
    x.Server->SetHTTPCacheControlHeaders();
    EXPECT_EQ(x.Response->GetHeader("Cache-Control"), " " + c.Expected);
    EXPECT_EQ(x.Response->GetHeader("Last-Modified"), " " + FormatDateTime("ddd, dd mmm yyyy hh:nn:ss \"GMT\"", now - 1.0 / 24));
  }
  // Server caching with 90 seconds left.
  TExchange x("/quarn/a", "");
  x.Server->Style = ccPublic;
  x.Server->LifeTime = 1;
  // Dates count in days, so 90 seconds are 90 / 86400. When the server caches the document, the
  // browser may keep it just as long as the server's copy lives, and the rule of a fifth no longer
  // applies.
  x.Server->Expiration = UTCNow() + 90.0 / 86400;
  x.Server->SetHTTPCacheControlHeaders();
  EXPECT_EQ(x.Response->GetHeader("Cache-Control"), " public , max-age=90");
  // An entity tag replaces Last-Modified.
  TExchange y("/quarn/a", "");
  y.Response->AddHeader("ETag", "xyz");
  y.Server->SetHTTPCacheControlHeaders();
  EXPECT_EQ(y.Response->GetHeader("Last-Modified"), "");
}

TEST(HttpServer, ConditionalRequests) {
  // The 456 milliseconds matter. An HTTP date holds whole seconds only, so a browser repeating
  // 10:20:30 would look older than the document if the fraction took part in the comparison, and
  // the "same date" case would send it again each time.
  const TDateTime modified = EncodeDateTime(2024, 3, 5, 10, 20, 30, 456);
  const std::string sameDate = "Tue, 05 Mar 2024 10:20:30 GMT";
  struct Case {
    std::string Name;
    std::string IfNoneMatch, IfModifiedSince;
    TBrowserCacheStyle Style;
    bool NotModified;
  };
  // An entity tag is compared even under no-store, while a date is then ignored. Tags may come as
  // a list and with the weak prefix "W/". A date that cannot be read leads to the full answer, and
  // text after a semicolon behind the date is skipped.
  const std::vector<Case> cases = {
      {"fresh etag", "\"tag1\"", "", ccNoStore, true},
      {"etag in a list", "\"old\", W/\"tag1\"", "", ccPrivate, true},
      {"stale etag", "\"tag0\"", "", ccPrivate, false},
      {"same date", "", sameDate, ccPrivate, true},
      {"later date", "", "Wed, 06 Mar 2024 00:00:00 GMT", ccPublic, true},
      {"earlier date", "", "Tue, 05 Mar 2024 10:20:29 GMT", ccPrivate, false},
      {"no-store ignores the date", "", sameDate, ccNoStore, false},
      {"garbage date is ignored", "", "yesterday-ish", ccPrivate, false},
      {"date with length", "", sameDate + "; length=12", ccPrivate, true},
  };
  for (const Case& c : cases) {
    TExchange x("/quarn/a", "", [&](TExchange& e) {
      if (!c.IfNoneMatch.empty()) e.Adapter.Vars["HTTP_IF_NONE_MATCH"] = c.IfNoneMatch;
      if (!c.IfModifiedSince.empty()) e.Adapter.Vars["HTTP_IF_MODIFIED_SINCE"] = c.IfModifiedSince;
    });
    x.Server->ETag = "\"tag1\"";
    x.Server->Style = c.Style;
    x.Server->Modified = modified;
    x.Server->OnExecute = [](TTestServer& s) { s.Response->WriteString("document"); };
    TTestServer* server = x.Server.get();
    x.Server->ProcessRequest();
    // Read before the reset, which destroys the handler that holds the counter.
    int executed = server->Executed;
    x.Server.reset();
    x.Response->ComposeResponse(x.Request.get());
    if (c.NotModified) {
      EXPECT_EQ(x.Adapter.Status, 304) << c.Name;
      EXPECT_EQ(executed, 0) << c.Name;
      EXPECT_EQ(x.Adapter.Sent, "") << c.Name;
    } else {
      EXPECT_EQ(x.Adapter.Status, 200) << c.Name;
      EXPECT_EQ(executed, 1) << c.Name;
      EXPECT_EQ(x.Adapter.Sent, "document") << c.Name;
    }
  }
}

TEST(HttpServer, FailuresAreLoggedAndAnsweredWithTheErrorPage) {
  struct Case {
    TRunMode Mode;
    std::function<void()> Raise;
    std::vector<std::string> Shown, Hidden;
  };
  // Outside debug mode the user's text is shown and the technical one kept back, unless the
  // technical text is all there is. Debug mode shows both, together with the context line that was
  // open when the error was raised.
  const std::vector<Case> cases = {
      {rmPlugIn, [] { throw std::runtime_error("disk <full>"); }, {"disk &lt;full&gt;"}, {}},
      {rmPlugIn, [] { RaiseError("Please try later", "technical detail", 5); }, {"Please try later"}, {"technical detail"}},
      {rmPlugIn, [] { RaiseError("technical only", 5); }, {"technical only"}, {}},
      {rmDebug,
       [] {
         // Has to be alive at the moment of the throw, as its text is what the debug page is
         // expected to show.
         TContextLine line("SystemServer_test.Raise", {{"Step", "two"}});
         RaiseError("User text. ", "technical detail", 5);
       },
       {"User text. technical detail", "SystemServer_test.Raise(Step=two)"},
       {}},
  };
  bool saved = gvContextStackEnabled;
  // The switch is global and the debug case depends on it, so its former value is put back after
  // the loop.
  gvContextStackEnabled = true;
  for (const Case& c : cases) {
    gHost.Mode = c.Mode;
    TExchange x("/quarn/a", "cls=form");
    x.Server->OnExecute = [&](TTestServer&) { c.Raise(); };
    x.Run();
    // A failed handler is still answered with 200; the failure shows only in the page.
    EXPECT_EQ(x.Adapter.Status, 200);
    for (const auto& s : c.Shown) EXPECT_NE(x.Adapter.Sent.find(s), std::string::npos) << s << "\n" << x.Adapter.Sent;
    for (const auto& s : c.Hidden) EXPECT_EQ(x.Adapter.Sent.find(s), std::string::npos) << s;
    EXPECT_NE(x.Adapter.Sent.find("The resource cannot be found"), std::string::npos);
  }
  gvContextStackEnabled = saved;
  gHost.Mode = rmPlugIn;
}

TEST(HttpServer, LogTextHidesSecrets) {
  // Names are judged after decoding; a value decoded into "&" stays hidden whole.
  TExchange x("/quarn/a", "cls=form&sid=SECRET1&password=SECRET2&id=a%20b&pass%77ord=SECRET3&api%5Fkey=SECRET4%26x");
  std::string text;
  // The text is built without running the request. In the query, "pass%77ord" decodes to
  // "password" and is hidden, while the harmless id appears decoded. The value ending in "%26x"
  // must not leave its "x" behind as if it were a parameter of its own.
  x.Server->FormatErrorText(std::runtime_error("boom"), text);
  EXPECT_NE(text.find("TTestServer exception details:\r\n"), std::string::npos);
  EXPECT_NE(text.find("  |_MESSAGE: boom\r\n"), std::string::npos);
  EXPECT_NE(text.find("  |_URL: /quarn/a\r\n"), std::string::npos);
  EXPECT_NE(text.find("  |_QUERY: cls=form&sid=***&password=***&id=a b&password=***&api_key=***\r\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("SECRET"), std::string::npos);
}

// ---------------------------------------------------------------------------------------
// POST limits.

TEST(HttpServer, PostLimits) {
  struct Case {
    std::string Name, Cls;
    int64_t BodySize;
    bool SendLength;       // Content-Length header present (else the body comes chunked)
    std::string Length;    // the header's text when it is not the size
    bool Streamed;         // the handler streams the body instead of taking it as text
    bool Refused;
    std::string_view Message = cRequestTooLargeMessage;  // of a refusal
  };
  // A kind whose limit needs more than 32 bits.
  const TPostSubmitLimits savedLimits = Catalog().PostLimits;
  // 6000000000 lies above 4294967296, the first number that does not fit in 32 bits. Limits are
  // shared through the catalog; the copy taken above is put back at the end.
  Catalog().PostLimits.AddLimit("big", 6000000000);
  // The limit itself is already too much: 1048576 bytes are refused and 1048575 are taken. What
  // counts is the larger of claim and reality, so a header of "10" does not let 2000000 bytes
  // through. A length that is no plain number gets its own message, but one with too many digits
  // counts as too large.
  const std::vector<Case> cases = {
      {"soap at the limit", "soap", 1048576, true, "", false, true},
      {"soap one byte under", "soap", 1048575, true, "", false, false},
      {"soap 2,000,000", "soap", 2000000, true, "", false, true},
      {"upl 2,000,000", "upl", 2000000, true, "", false, false},
      {"other kind, default limit", "json", 1048576, true, "", false, true},
      {"chunked over the limit", "soap", 2000000, false, "", false, true},
      {"chunked at the limit", "soap", 1048576, false, "", false, true},
      {"chunked under the limit", "soap", 1048575, false, "", false, false},
      {"chunked over, streamed", "upl", 6000000, false, "", true, true},
      {"chunked under, streamed", "upl", 5000000, false, "", true, false},
      {"understated length", "soap", 2000000, true, "10", false, true},
      {"garbage length", "soap", 20, true, "lots", false, true, cBadContentLengthMessage},
      {"negative length", "soap", 20, true, "-5", false, true, cBadContentLengthMessage},
      {"signed length", "soap", 20, true, "+20", false, true, cBadContentLengthMessage},
      {"length beyond 64 bits", "soap", 20, true, "99999999999999999999", false, true},
      {"5 GB under a 6 GB limit", "big", 20, true, "5000000000", false, false},
      {"6 GB at a 6 GB limit", "big", 20, true, "6000000000", false, true},
  };
  for (const Case& c : cases) {
    TExchange x("/quarn/svc", "cls=" + c.Cls, [&](TExchange& e) {
      e.Adapter.Method = "POST";
      e.Adapter.Body.assign(static_cast<size_t>(c.BodySize), 'b');
      // An empty Length in the table means the header tells the true size. Without SendLength the
      // variable is missing altogether, as for a chunked body.
      if (c.SendLength) e.Adapter.Vars["CONTENT_LENGTH"] = c.Length.empty() ? std::to_string(c.BodySize) : c.Length;
    });
    int64_t got = -1;
    // For a body without a usable length the refusal comes as an exception from within the read.
    // The write of "accepted" is then never reached, which is how the checks below recognize it.
    x.Server->OnExecute = [&](TTestServer& s) {
      if (c.Streamed) {
        TMemoryStream sink;
        got = s.Request->ReadBodyTo(sink);
      } else {
        got = static_cast<int64_t>(s.Request->GetAsText().size());
      }
      s.Response->WriteString("accepted");
    };
    x.Run();
    if (c.Refused) {
      EXPECT_NE(x.Adapter.Sent.find(c.Message), std::string::npos) << c.Name;
      EXPECT_EQ(x.Adapter.LogText, c.Message) << c.Name;
      EXPECT_EQ(x.Adapter.Sent.find("accepted"), std::string::npos) << c.Name;
    } else {
      EXPECT_EQ(x.Adapter.Sent, "accepted") << c.Name;
      // The two 6 GB cases announce far more than the 20 bytes they carry; in the accepted one,
      // what is counted is what arrived.
      EXPECT_EQ(got, c.BodySize) << c.Name;
      EXPECT_EQ(x.Adapter.LogText, "") << c.Name;
    }
    // A refused body is never read whole.
    if (c.Refused && !c.SendLength) {
      EXPECT_LT(x.Adapter.BodyBytesRead, c.BodySize) << c.Name;
    }
  }
  // A GET is not limited; a POST that states a too large length is refused before the
  // handler runs.
  TExchange get("/quarn/svc", "cls=soap", [](TExchange& e) { e.Adapter.Body.assign(3000000, 'g'); });
  get.Server->OnExecute = [](TTestServer& s) { s.Response->WriteString(std::to_string(s.Request->GetAsText().size())); };
  get.Run();
  EXPECT_EQ(get.Adapter.Sent, "3000000");

  // A negative limit refuses every body, also one without a Content-Length.
  Catalog().PostLimits.AddLimit("blob", -2);
  TExchange blob("/quarn/svc", "cls=blob", [](TExchange& e) {
    e.Adapter.Method = "POST";
    e.Adapter.Body = "x";
  });
  blob.Server->OnExecute = [](TTestServer& s) { s.Response->WriteString(s.Request->GetAsText()); };
  blob.Run();
  // Put back here already, because the cases that follow work on the same limits.
  Catalog().PostLimits.AddLimit("blob", 1048576);
  EXPECT_NE(blob.Adapter.Sent.find("Http Error 413 - Request too large"), std::string::npos);

  // A request without "cls" takes the limit kept under the last part of its resource name
  // (the upload endpoints), else the default.
  Catalog().PostLimits.AddLimit("UploadImage", 6000000000);
  // The name is looked up without regard to case, and the limit is exclusive as before: 5999999999
  // passes and 6000000000 does not. OtherUpload has no entry, so 2000000 is measured against the
  // default and refused.
  for (const auto& [path, length, refused] : std::vector<std::tuple<std::string, std::string, bool>>{
           {"/quarn/UploadImage", "5000000000", false},
           {"/quarn/uploadimage", "5999999999", false},
           {"/quarn/UploadImage", "6000000000", true},
           {"/quarn/OtherUpload", "2000000", true}}) {
    TExchange upload(path, "", [&](TExchange& e) {
      e.Adapter.Method = "POST";
      // One byte is enough, since the decision is made from the announced length.
      e.Adapter.Body = "x";
      e.Adapter.Vars["CONTENT_LENGTH"] = length;
    });
    upload.Server->OnExecute = [](TTestServer& s) { s.Response->WriteString("accepted"); };
    upload.Run();
    EXPECT_EQ(upload.Adapter.Sent.find("Http Error 413 - Request too large") != std::string::npos, refused) << path << " " << length;
  }

  TExchange early("/quarn/svc", "cls=soap", [](TExchange& e) {
    // The method in lower case must be limited too. The count of zero below shows that an
    // announced length is judged before the handler starts.
    e.Adapter.Method = "post";
    e.Adapter.Vars["CONTENT_LENGTH"] = "1048576";
  });
  TTestServer* server = early.Server.get();
  early.Server->ProcessRequest();
  EXPECT_EQ(server->Executed, 0);
  Catalog().PostLimits = savedLimits;
}

// ---------------------------------------------------------------------------------------
// Caches.

TEST(HttpServer, ALargeBodyIsHeldInAnUnnamedFileAndReadsAsItCame) {
  // Bytes of every value, so that a shifted or cut piece shows.
  const auto bodyOf = [](size_t ASize) {
    std::string body(ASize, '\0');
    // i * 131 alone would repeat every 256 bytes. Adding i / 7 shifts each such stretch by 36 or
    // 37, so a piece lost or moved by 256 bytes is noticed as well.
    for (size_t i = 0; i < ASize; ++i) body[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    return body;
  };
  const std::string spool = gRoot + "/spool/Bodies";
  const TPostSubmitLimits savedLimits = Catalog().PostLimits;
  // 100 MiB, so that the largest body here, 3 MiB, is not stopped by the post limit before it is
  // held at all.
  Catalog().PostLimits.AddLimit("soap", 100 << 20);
  for (const bool withFolder : {true, false}) {
    SetRequestBodySpoolFolder(withFolder ? spool : "");
    // The sizes surround the switch from memory to file: exactly cBodyKeptInMemoryBytes still
    // stays in memory and one byte more goes to the spool folder. The second round sets no folder
    // and must give the same content.
    for (const size_t size : {size_t(10), cBodyKeptInMemoryBytes, cBodyKeptInMemoryBytes + 1, size_t(3) << 20}) {
      SCOPED_TRACE(std::to_string(size) + (withFolder ? " spooled" : " in memory"));
      const std::string body = bodyOf(size);
      TExchange x("/quarn/svc", "cls=soap", [&](TExchange& e) {
        e.Adapter.Method = "POST";
        e.Adapter.Body = body;
        e.Adapter.Vars["CONTENT_LENGTH"] = std::to_string(size);
      });
      bool same = false;
      std::vector<std::string> named;
      x.Server->OnExecute = [&](TTestServer& s) {
        // The body is read in three ways one after the other: as a buffer, as text and copied to a
        // stream. Each has to deliver it whole, so no read may use it up for the next.
        const std::string_view held(s.Request->Buffer(), static_cast<size_t>(s.Request->BufferSize()));
        same = held == body && s.Request->GetAsText() == body;
        TMemoryStream copy;
        s.Request->ReadBodyTo(copy);
        same = same && copy.GetSize() == static_cast<int64_t>(size) &&
               std::memcmp(copy.Memory(), body.data(), size) == 0;
        // The file has no name: nothing of it is left behind, whatever ends the process.
        std::error_code ec;
        // With the error code, a folder that does not exist yet simply gives no entries. That is
        // the case for the first small body, which needs no file.
        for (const auto& entry : fs::directory_iterator(spool, ec)) named.push_back(entry.path().string());
        s.Response->WriteString("read");
      };
      x.Run();
      EXPECT_EQ(x.Adapter.Sent, "read");
      EXPECT_TRUE(same);
      // The text behind the check is evaluated only when it fails, and then the list has an entry,
      // so front() is not called on an empty list.
      EXPECT_TRUE(named.empty()) << named.front();
    }
  }
  Catalog().PostLimits = savedLimits;
  EXPECT_TRUE(fs::is_directory(spool));  // made by the first body over the bound
  SetRequestBodySpoolFolder("");
}

// Spooled bodies hold a bounded share of what has come: a body holds what it has written,
// never what it announces; a sender address holds at most cSpooledBytesPerSender and the
// process at most cSpooledBytesPerProcess; a body that could not fit beside what its sender
// or the process holds already is refused at once. A small body is never refused, nor one
// whose sender is known (a session in its first bytes that passes); what a body held goes
// back when it goes.
TEST(HttpServer, SpooledBodiesHoldWhatCameWithinTheBoundsOfSenderAndProcess) {
  const std::string folder = gRoot + "/spool/Bodies";
  SetRequestBodySpoolFolder(folder);
  const uint64_t mib = uint64_t(1) << 20;
  // Two MiB, enough for the body to leave memory and to count as spooled.
  const std::string start(2 * mib, ' ');  // past what stays in memory
  // Spools the start of a body; the refusal's message, empty when it was taken.
  const auto spool = [&](TRequestBody& ABody, const std::string& ASender, int64_t AAnnounced) -> std::string {
    // Sender and announced length have to be known before the first write, since that is when the
    // body may be refused.
    ABody.SetSender(ASender, AAnnounced);
    try {
      ABody.Write(start.data(), static_cast<int64_t>(start.size()));
    } catch (const EPVXClientException& E) {
      EXPECT_EQ(E.ErrorCode, 503);
      return E.what();
    }
    EXPECT_TRUE(ABody.Spooled());
    return {};
  };
  // What a sender has sent already, held as a body's files would hold it.
  const auto sent = [&](const std::string& ASender, uint64_t ABytes) {
    auto hold = std::make_unique<TSpooledBytesHold>();
    hold->SetSender(ASender, -1);
    // Returns null when the amount was refused. Otherwise the caller owns the hold, and the bytes
    // count for as long as it lives.
    return hold->TryHold(ABytes, folder) ? std::move(hold) : nullptr;
  };
  const std::string refused = cSpoolRefusedMessage;
  // All sums are compared with this start value, so bytes still held from elsewhere do not disturb
  // the test.
  const uint64_t before = SpooledBodyBytes();
  {
    // A body that announces 100 MiB and has sent 2 MiB holds 2 MiB.
    auto held = std::make_unique<TRequestBody>();
    ASSERT_EQ(spool(*held, "192.0.2.1", 100 * mib), "");
    EXPECT_EQ(SpooledBodyBytesOf("192.0.2.1"), 2 * mib);
    // Its address has sent 100 MiB in all.
    std::unique_ptr<TSpooledBytesHold> more = sent("192.0.2.1", 98 * mib);
    ASSERT_TRUE(more);
    struct TCase {
      std::string Name;
      std::string Sender;
      int64_t Announced;
      bool Refused;
    };
    const std::vector<TCase> cases = {
        {"the same address, past its share", "192.0.2.1", 40 * mib, true},
        {"the same address, within its share", "192.0.2.1", 20 * mib, false},
        {"another address", "192.0.2.2", 100 * mib, false},
        {"an announced length past any share", "192.0.2.3", INT64_MAX, true},
        {"no length announced", "192.0.2.4", -1, false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.Name);
      // Lives for one case only. Its destructor gives back what it wrote, so the cases do not add
      // up.
      TRequestBody body;
      EXPECT_EQ(spool(body, c.Sender, c.Announced), c.Refused ? refused : "");
    }
    // What the bodies above announced is not held: only what they wrote, while they lived.
    EXPECT_EQ(SpooledBodyBytesOf("192.0.2.1"), 100 * mib);
    EXPECT_EQ(SpooledBodyBytesOf("192.0.2.2"), 0u);
    // A body without a length holds what came.
    TRequestBody chunked;
    ASSERT_EQ(spool(chunked, "192.0.2.4", -1), "");
    EXPECT_EQ(SpooledBodyBytesOf("192.0.2.4"), 2 * mib);
    // Three more writes of 2 MiB each: 2 + 6 = 8 MiB. Without an announced length the count grows
    // with what arrives.
    for (int i = 0; i < 3; ++i) chunked.Write(start.data(), static_cast<int64_t>(start.size()));
    EXPECT_EQ(SpooledBodyBytesOf("192.0.2.4"), 8 * mib);
    // The process: senders that have sent 100 MiB each reach its bound.
    std::vector<std::unique_ptr<TSpooledBytesHold>> others;
    // Stops at the first refusal. Fewer than six entries afterwards prove that the bound of the
    // process was met, as each sender is within its own share.
    for (int i = 0; i < 6; ++i) {
      std::unique_ptr<TSpooledBytesHold> other = sent("198.51.100." + std::to_string(i), 100 * mib);
      if (!other) break;
      others.push_back(std::move(other));
    }
    EXPECT_LT(others.size(), 6u);
    EXPECT_LE(SpooledBodyBytes(), before + cSpooledBytesPerProcess);
    // One more 100 MiB would have gone past the bound, so the refusal did not come too early.
    EXPECT_GT(SpooledBodyBytes() - before + 100 * mib, cSpooledBytesPerProcess);
    // And one more takes what is left.
    others.push_back(sent("198.51.100.9", cSpooledBytesPerProcess - SpooledBodyBytes()));
    ASSERT_TRUE(others.back());
    EXPECT_EQ(SpooledBodyBytes(), cSpooledBytesPerProcess);
    {
      TRequestBody stranger;
      EXPECT_EQ(spool(stranger, "203.0.113.1", 100 * mib), refused);
    }
    // Beside them, the small body of another address is refused too (the senders not known
    // yet hold one share together), and a body whose first bytes name a session that passes
    // holds nothing at all.
    {
      auto small = std::make_shared<TSpooledBytesHold>();
      small->SetSender("203.0.113.2", 600);
      TMemoryStream file;
      THeldBodyStream stream(file, folder, small);
      // The refusal comes before the write: neither the count nor the file has a single byte
      // afterwards.
      EXPECT_THROW(stream.Write(start.data(), 600), ESpooledBodyRefused);
      EXPECT_EQ(SpooledBodyBytesOf("203.0.113.2"), 0u);
      EXPECT_EQ(file.GetSize(), 0);
    }
    for (const bool passes : {true, false}) {
      SCOPED_TRACE(passes ? "a session that passes" : "a session that does not pass");
      auto hold = std::make_shared<TSpooledBytesHold>();
      hold->SetSender("203.0.113.3", 100 * mib);
      std::string seen;
      // The check is given the beginning of the body, from which it names the caller. It runs
      // during the write below, so everything it captures must still exist then.
      hold->SetSenderCheck([&](std::string_view AHead, std::string& ACaller) {
        seen = std::string(AHead.substr(0, 9));
        ACaller = "caller of 203.0.113.3";
        return passes;
      });
      TRequestBody known;
      known.SetHold(hold);
      // Nine characters and 2097142 blanks, 2097151 bytes in all, again past what stays in memory.
      // The process is full at this point, so only the session can decide whether the body is
      // taken.
      const std::string head = "{\"Sess\":1" + std::string(start.size() - 10, ' ');
      if (passes) {
        EXPECT_EQ(known.Write(head.data(), static_cast<int64_t>(head.size())), static_cast<int64_t>(head.size()));
        EXPECT_TRUE(hold->IsSenderKnown());
        EXPECT_EQ(SpooledBodyBytesOf("203.0.113.3"), 0u);
        // It counts under its caller, beside no sender not known yet.
        EXPECT_EQ(KnownBodyBytesOf("caller of 203.0.113.3"), head.size());
      } else {
        EXPECT_THROW(known.Write(head.data(), static_cast<int64_t>(head.size())), ESpooledBodyRefused);
      }
      EXPECT_EQ(seen, "{\"Sess\":1");
    }
    // Everything is released before the last attempt. The same address may then announce 100 MiB
    // again, which shows that nothing of its former share is still booked.
    others.clear();
    held.reset();
    more.reset();
    EXPECT_EQ(SpooledBodyBytesOf("192.0.2.1"), 0u);
    TRequestBody again;
    EXPECT_EQ(spool(again, "192.0.2.1", 100 * mib), "");
  }
  EXPECT_EQ(SpooledBodyBytes(), before);
  SetRequestBodySpoolFolder("");
}

// Known callers' bodies are held too, apart from those of senders not known yet: a caller
// holds at most a quarter of what the others leave, and the known callers of the process
// together at most five eighths, of what the volume would have free without the bodies; past either a body is refused with its
// bound's message, and what unknown senders hold is not weighed against a known caller. A
// small body is never refused for what others hold; what a body held goes back with it.
TEST(HttpServer, KnownCallersHoldASharePerCallerAndPerProcess) {
  const std::string folder = gRoot + "/spool/Bodies";
  const uint64_t before = KnownBodyBytes();
  // A quarter of what the volume has free now (tenths of it are the steps below, so that what
  // other programs write meanwhile does not change what is refused).
  const uint64_t quarter = static_cast<uint64_t>(fs::space(gRoot).available) / cKnownCallerShare;
  // The steps are tenths of this amount and must be large against what other programs write in the
  // meantime. With less than about 1600 MiB free the test stops here.
  ASSERT_GT(quarter, uint64_t(400) << 20);
  const auto known = [&](const std::string& ACaller, const std::string& AAddress) {
    auto hold = std::make_unique<TSpooledBytesHold>();
    // First an address, then the caller, the order in which a real body learns them. From the
    // second call on, the bytes count under the caller and no longer under the address.
    hold->SetSender(AAddress, -1);
    hold->SenderKnown(ACaller);
    return hold;
  };
  // What a caller's body holds, held as its files would hold it; the refusal's message, empty
  // when it was taken.
  const auto take = [&](TSpooledBytesHold& AHold, uint64_t ABytes) -> std::string {
    return AHold.TryHold(ABytes, folder) ? std::string() : std::string(AHold.RefusalMessage());
  };
  // Unknown senders hold what the process lets them (not weighed against known callers).
  std::vector<std::unique_ptr<TSpooledBytesHold>> unknown;
  for (int i = 0; i < 3; ++i) {
    unknown.push_back(std::make_unique<TSpooledBytesHold>());
    unknown.back()->SetSender("198.51.100." + std::to_string(i), -1);
    ASSERT_TRUE(unknown.back()->TryHold(cSpooledBytesPerSender, folder));
  }
  auto a = known("organisation A", "192.0.2.1");
  // Nine tenths of a quarter. Two tenths more would go past the caller's share, and a small body
  // still fits.
  ASSERT_EQ(take(*a, quarter / 10 * 9), "");
  EXPECT_EQ(KnownBodyBytesOf("organisation A"), quarter / 10 * 9);
  EXPECT_EQ(SpooledBodyBytesOf("192.0.2.1"), 0u);
  struct TCase {
    std::string Name;
    std::string Caller;
    uint64_t Bytes;
    std::string Refusal;
  };
  // With Q as the quarter, the volume has 4 Q and all callers together may hold 2.5 Q. A, B, C and
  // D hold 0.9 + 3 * 0.5 = 2.4 Q. E's own share would be (4 - 2.4) / 4 = 0.4 Q, so 0.35 Q is
  // within it, but 2.75 Q is past the common bound. The last 0.05 Q make 2.45 Q and fit.
  const std::vector<TCase> cases = {
      {"the same caller, past its share", "organisation A", quarter / 10 * 2, cCallerBodiesRefusedMessage},
      {"the same caller, a small body", "organisation A", 100000, ""},
      {"another caller", "organisation B", quarter / 10 * 5, ""},
      {"a third caller", "organisation C", quarter / 10 * 5, ""},
      {"a fourth caller", "organisation D", quarter / 10 * 5, ""},
      {"a fifth caller, within its share but past the callers' room", "organisation E", quarter / 100 * 35,
       cKnownBodiesRefusedMessage},
      {"a fifth caller, a small body", "organisation E", 100000, ""},
      {"a fifth caller, within what is left", "organisation E", quarter / 20, ""},
  };
  std::vector<std::unique_ptr<TSpooledBytesHold>> held;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // All callers here use one address, to show that it plays no part once the caller is known.
    // The holds are kept in the list, so each case meets what the earlier ones hold.
    held.push_back(known(c.Caller, "192.0.2.9"));
    EXPECT_EQ(take(*held.back(), c.Bytes), c.Refusal);
  }
  // An announced length past the caller's share is refused at once, before anything is held.
  {
    auto announced = std::make_unique<TSpooledBytesHold>();
    announced->SetSender("192.0.2.10", INT64_MAX);
    announced->SenderKnown("organisation Z");
    // One byte above the size of a small body, so that the announced length is weighed; it alone
    // is enough for the refusal.
    EXPECT_EQ(take(*announced, cSmallBodyHoldBytes + 1), cCallerBodiesRefusedMessage);
    EXPECT_EQ(KnownBodyBytesOf("organisation Z"), 0u);
  }
  // What a sender held before it was known goes over to its caller.
  {
    auto later = std::make_unique<TSpooledBytesHold>();
    later->SetSender("192.0.2.11", -1);
    ASSERT_TRUE(later->TryHold(3 << 20, folder));
    // Noting 1 MiB as written does not change the 3 MiB held. Dropping 1 MiB after the change of
    // owner takes it from the caller's count and leaves 2 MiB.
    later->Written(1 << 20);
    EXPECT_EQ(SpooledBodyBytesOf("192.0.2.11"), uint64_t(3) << 20);
    later->SenderKnown("organisation F");
    later->SenderKnown("organisation G");  // a second call changes nothing
    EXPECT_EQ(SpooledBodyBytesOf("192.0.2.11"), 0u);
    EXPECT_EQ(KnownBodyBytesOf("organisation F"), uint64_t(3) << 20);
    EXPECT_EQ(KnownBodyBytesOf("organisation G"), 0u);
    later->Dropped(1 << 20);
    EXPECT_EQ(KnownBodyBytesOf("organisation F"), uint64_t(2) << 20);
  }
  EXPECT_EQ(KnownBodyBytesOf("organisation F"), 0u);
  // Once the first caller's body has gone, its share is there again.
  a.reset();
  held.clear();
  unknown.clear();
  EXPECT_EQ(KnownBodyBytes(), before);
  auto again = known("organisation A", "192.0.2.1");
  EXPECT_EQ(take(*again, quarter / 10 * 9), "");
}

// Small bodies count against their key's share as large ones do: once a known caller, or a
// sender address, holds its share, its small bodies are refused with the share's message,
// while a small body of another key is taken. And a known caller's share is a quarter of what
// the others leave: two callers that each take what they may leave a third room in the half.
TEST(HttpServer, SmallBodiesCountAgainstTheirKeysShareAndTwoCallersLeaveRoom) {
  const std::string folder = gRoot + "/spool/Bodies";
  const uint64_t mib = uint64_t(1) << 20;
  const uint64_t room = static_cast<uint64_t>(fs::space(gRoot).available);
  // Both cases and the four callers below work with fractions of the free space, which have to
  // stay large against what other programs write.
  ASSERT_GT(room, uint64_t(1600) << 20);
  const auto hold = [&](const std::string& AKey, bool AKnown, int64_t AAnnounced) {
    auto h = std::make_unique<TSpooledBytesHold>();
    // For a known caller the key is its name and the address is the same for all; otherwise the
    // address is the key itself.
    h->SetSender(AKnown ? std::string("192.0.2.50") : AKey, AAnnounced);
    if (AKnown) h->SenderKnown(AKey);
    return h;
  };
  const auto take = [&](TSpooledBytesHold& AHold, uint64_t ABytes) -> std::string {
    return AHold.TryHold(ABytes, folder) ? std::string() : std::string(AHold.RefusalMessage());
  };
  const auto heldBy = [](const std::string& AKey, bool AKnown) {
    return AKnown ? KnownBodyBytesOf(AKey) : SpooledBodyBytesOf(AKey);
  };
  struct TCase {
    std::string Name, Key, Other;
    bool Known;
    uint64_t Share;
    std::string Refusal;
  };
  const std::vector<TCase> cases = {
      {"a known caller", "organisation S", "organisation T", true, room / cKnownCallerShare,
       cCallerBodiesRefusedMessage},
      {"a sender address", "198.51.100.60", "198.51.100.61", false, std::min(cSpooledBytesPerSender, room / 4),
       cSpoolRefusedMessage},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::unique_ptr<TSpooledBytesHold>> held;
    held.push_back(hold(c.Key, c.Known, -1));
    // Nine tenths are taken at once, so that only the last tenth has to be filled with small
    // bodies.
    ASSERT_EQ(take(*held.back(), c.Share / 10 * 9), "");
    // Small bodies of a MiB each until one is refused (what the share has left, and as many
    // again for what other programs free meanwhile).
    std::string refusal;
    // The bound keeps the loop finite if no refusal comes. For a share of 400 MiB a tenth is 40
    // bodies, so at most 2 * 40 + 16 = 96 are tried.
    for (uint64_t i = 0; i < 2 * (c.Share / 10 / mib) + 16 && refusal.empty(); ++i) {
      held.push_back(hold(c.Key, c.Known, static_cast<int64_t>(mib)));
      refusal = take(*held.back(), mib);
    }
    EXPECT_EQ(refusal, c.Refusal);
    EXPECT_GT(heldBy(c.Key, c.Known), c.Share / 10 * 9);
    // Another key's small body is taken.
    auto other = hold(c.Other, c.Known, static_cast<int64_t>(mib));
    EXPECT_EQ(take(*other, mib), "");
    held.clear();
    // The other key's body is still held at this point, which shows that the counts are kept
    // apart.
    EXPECT_EQ(heldBy(c.Key, c.Known), 0u);
  }
  // Two callers, each taking nearly what it may: the first a quarter, the second a quarter of
  // what the first leaves; a third still takes nearly its whole share beside them (a quarter
  // of what they leave), and a fourth what the callers' room has left.
  auto first = hold("organisation U", true, -1);
  // 99 / 400 of the free space is 0.2475, just under a quarter. The second caller may then hold (1
  // - 0.2475) / 4, about 0.188, so the same amount is past its share.
  ASSERT_EQ(take(*first, room / 400 * 99), "");
  auto second = hold("organisation V", true, -1);
  EXPECT_EQ(take(*second, room / 400 * 99), cCallerBodiesRefusedMessage);
  const uint64_t secondShare = (room - room / 400 * 99) / 4;
  EXPECT_EQ(take(*second, secondShare / 100 * 98), "");
  auto third = hold("organisation W", true, -1);
  const uint64_t thirdShare = (room - room / 400 * 99 - secondShare / 100 * 98) / 4;
  EXPECT_EQ(take(*third, thirdShare / 100 * 98), "");
  auto fourth = hold("organisation X", true, -1);
  // The first three hold about 0.2475 + 0.184 + 0.139 = 0.571 of the free space, and together the
  // callers may hold 0.625. A tenth more is within the fourth caller's own share of about 0.107,
  // but not within the 0.054 left for all; a fortieth, 0.025, is.
  EXPECT_EQ(take(*fourth, room / 10), cKnownBodiesRefusedMessage);
  EXPECT_EQ(take(*fourth, room / 40), "");
}

// The senders not known yet hold one share together, whatever addresses they send from: small
// bodies of a MiB from ever more addresses, each far within its address's share, are refused
// once they hold what the senders not known yet may hold together, and a known caller's small
// body is still taken beside them.
TEST(HttpServer, SendersNotKnownYetHoldOneShareWhateverTheirAddresses) {
  const std::string folder = gRoot + "/spool/Bodies";
  const uint64_t mib = uint64_t(1) << 20;
  const uint64_t before = SpooledBodyBytes();
  // The smaller of the fixed bound and a quarter of the free space decides, so the test holds on a
  // small disk too.
  const uint64_t share = std::min(cSpooledBytesPerProcess, static_cast<uint64_t>(fs::space(gRoot).available) / 4);
  std::vector<std::unique_ptr<TSpooledBytesHold>> held;
  std::string refusal;
  for (uint64_t i = 0; i < share / mib + 64 && refusal.empty(); ++i) {
    auto h = std::make_unique<TSpooledBytesHold>();
    // Gives each body an address of its own: number 777 comes from 10.9.3.27. No address holds
    // more than 1 MiB, so a refusal can only come from the common share.
    h->SetSender("10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250), static_cast<int64_t>(mib));
    if (!h->TryHold(mib, folder)) refusal = h->RefusalMessage();
    held.push_back(std::move(h));
  }
  EXPECT_EQ(refusal, cSpoolRefusedMessage);
  EXPECT_LE(SpooledBodyBytes() - before, share);
  // The refusal may come up to 64 MiB early, which leaves room for free space that changes while
  // the loop runs.
  EXPECT_GT(SpooledBodyBytes() - before + 64 * mib, share);
  auto caller = std::make_unique<TSpooledBytesHold>();
  caller->SetSender("10.9.250.1", static_cast<int64_t>(mib));
  caller->SenderKnown("organisation K");
  EXPECT_TRUE(caller->TryHold(mib, folder));
  held.clear();
  EXPECT_EQ(SpooledBodyBytes(), before);
}

TEST(ResponseCache, Keys) {
  TFakeAdapter adapter("/quarn/Orders", "cls=rep&id=5&sid=x&a=&Format=pdf");
  adapter.Vars["HTTP_USER_AGENT"] = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)";
  THttpRequest request(adapter);
  // The key is made of document name, parameters, the browser's engine and an extension taken from
  // the format. The kind, the session and empty parameters are left out, so they do not split the
  // cache. A caller's identity is added behind "#", which keeps one caller's documents from
  // another.
  EXPECT_EQ(TResponseCache::RequestToString(request), "Orders(id=5)MS.pdf");
  EXPECT_EQ(TResponseCache::RequestToString(request, "alice"), "Orders(id=5)MS.pdf#alice");

  TFakeAdapter formAdapter("/quarn/Orders.htm", "cls=form&b=2&a=1");
  THttpRequest form(formAdapter);
  // Parameters keep the order of the URL, so the same ones in another order make another key.
  EXPECT_EQ(TResponseCache::RequestToString(form), "Orders(b=2&a=1).htm");

  // A value that holds the separators cannot pass for other parameters.
  TFakeAdapter a1("/quarn/R", "cls=rep&id=5&x=evil");
  TFakeAdapter a2("/quarn/R", "cls=rep&id=5%26x%3Devil");
  THttpRequest r1(a1), r2(a2);
  EXPECT_NE(TResponseCache::RequestToString(r1), TResponseCache::RequestToString(r2));
}

TEST(ResponseCache, LeastRecentlyUsedGivesWayAndItsFileGoes) {
  std::string folder = gRoot + "/lru/";
  fs::create_directories(folder);
  TResponseCache cache;
  std::vector<std::string> names;
  auto nameFor = [&](int id) {
    TFakeAdapter adapter("/quarn/Doc", "cls=form&id=" + std::to_string(id));
    THttpRequest request(adapter);
    // Asking for the name also counts as a use of the key and moves it to the recent end; the test
    // controls the order of eviction by this call alone.
    return cache.GetRequestFileName(request, {}, folder);
  };
  for (int i = 0; i < TResponseCache::cMaxItems; ++i) {
    names.push_back(nameFor(i));
    // The cache only hands out names, so the test writes the files itself. They must exist for
    // their deletion to be seen.
    std::ofstream(folder + names.back()) << i;
  }
  EXPECT_EQ(cache.Count(), 1000);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 1000u);
  // The name starts with the identifier of this running instance, so files of different instances
  // do not share a name.
  EXPECT_EQ(names[0].rfind(InstanceGuid() + "_", 0), 0u);
  EXPECT_EQ(names[0].substr(names[0].size() - 6), ".cache");
  // Key 0 is used again: key 1 is now the least recently used.
  EXPECT_EQ(nameFor(0), names[0]);
  EXPECT_EQ(cache.GetOldestItem()->FileName, names[1]);

  // Key 0 was used again just before, so the place is made by key 1. Its file must go along with
  // its entry, while the neighbours 0 and 2 stay.
  std::string fresh = nameFor(1000);  // the 1001st key
  EXPECT_EQ(cache.Count(), 1000);
  EXPECT_FALSE(fs::exists(folder + names[1]));  // the file of the evicted key is gone
  EXPECT_TRUE(fs::exists(folder + names[0]));
  EXPECT_TRUE(fs::exists(folder + names[2]));
  EXPECT_FALSE(cache.KeyExists("Doc(id=1).htm"));
  EXPECT_TRUE(cache.KeyExists("Doc(id=0).htm"));
  EXPECT_TRUE(cache.KeyExists("Doc(id=1000).htm"));
  EXPECT_EQ(std::find(names.begin(), names.end(), fresh), names.end());
  EXPECT_EQ(cache.GetOldestItem()->FileName, names[2]);
}

TEST(ServerCache, DocumentsWithALifetimeAreMadeOnce) {
  // The cache is shared by the process; emptied first, its final count tells only of this test.
  ResponseCache().Clear();
  auto run = [](std::string caller, int& executed) {
    TExchange x("/quarn/Report7", "cls=form&id=7");
    // An hour, as lifetimes count in days. A lifetime above zero is what brings the server cache
    // into play for this handler.
    x.Server->LifeTime = 1.0 / 24;
    x.Server->Caller = caller;
    x.Server->Style = ccPrivate;
    x.Server->OnExecute = [caller](TTestServer& s) { s.Response->WriteString("report for " + caller); };
    TTestServer* server = x.Server.get();
    x.Server->ProcessRequest();
    executed = server->Executed;
    x.Server.reset();
    x.Response->ComposeResponse(x.Request.get());
    return x.Adapter.Sent;
  };
  int executed = 0;
  EXPECT_EQ(run("alice", executed), "report for alice");
  EXPECT_EQ(executed, 1);
  EXPECT_EQ(run("alice", executed), "report for alice");
  // The handler did not run, yet the text is complete, so it came from the stored copy.
  EXPECT_EQ(executed, 0);  // from the server cache
  // Another caller never gets alice's copy.
  EXPECT_EQ(run("bob", executed), "report for bob");
  EXPECT_EQ(executed, 1);
  // One entry for each of the two callers, although URL and parameters are the same.
  EXPECT_EQ(ResponseCache().Count(), 2);
}

TEST(ServerCache, ManyThreadsShareTheCaches) {
  ResponseCache().Clear();
  constexpr int cThreads = 8, cRounds = 150, cKeys = 40;
  std::atomic<int> wrong{0}, executed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < cThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < cRounds; ++i) {
        // 7 and 40 have no common factor, so any 40 rounds in a row visit every key once, and 150
        // rounds visit each at least three times. The thread number shifts the start, so that
        // different keys are in work at the same moment.
        int id = (i * 7 + t) % cKeys;
        TExchange x("/quarn/Shared", "cls=form&id=" + std::to_string(id));
        x.Server->LifeTime = 1.0 / 24;
        x.Server->OnExecute = [id, &executed](TTestServer& s) {
          ++executed;
          s.Response->WriteString("document " + std::to_string(id));
        };
        x.Run();
        // Failures are only counted inside the threads and checked after the join. The text names
        // its key, so a copy delivered under the wrong key or read half written is caught.
        if (x.Adapter.Sent != "document " + std::to_string(id)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // Each key must be made at least once, so 40 is the least possible. Fewer than 8 * 150 = 1200
  // shows that stored copies were used; the exact number depends on timing.
  EXPECT_GE(executed.load(), cKeys);
  EXPECT_LT(executed.load(), cThreads * cRounds);
  EXPECT_EQ(ResponseCache().Count(), cKeys);
}

TEST(ServerCache, FileTimeStamp) {
  std::string path = gRoot + "/stamp";
  std::ofstream(path) << "x";
  TDateTime stamp = ServerCache().GetFileTimeStamp(path);
  TDateTime now = UTCNow();
  // One second of tolerance for the file system's clock. The lower limit of an hour also shows
  // that the stamp is in UTC, as a time zone's offset of an hour or more would fall outside.
  EXPECT_LE(stamp, now + 1.0 / 86400);
  EXPECT_GT(stamp, now - 1.0 / 24);
  // A missing file counts as just changed and raises nothing.
  EXPECT_GE(ServerCache().GetFileTimeStamp(gRoot + "/missing"), now);
}

TEST(ServerHost, DefaultsServeWithoutAnApplicationObject) {
  // Without a registered host a built-in one answers, with its cache folder below the root
  // directory. The test's own host has to be registered again further down, or later tests would
  // lose their cache folder.
  SetHttpServerHost(nullptr);
  THttpServerHost& host = HttpServerHost();
  EXPECT_NE(&host, &gHost);
  std::string folder = host.PolvexServerCacheFolder();
  EXPECT_EQ(folder.rfind(gRoot + "/_QuarnCache/", 0), 0u) << folder;
  EXPECT_EQ(folder.back(), '/');
  TFakeAdapter adapter("/quarn/x");
  THttpRequest request(adapter);
  THttpResponse response(adapter);
  host.HandleException(std::runtime_error("no <handler>"), request, response);
  EXPECT_NE(response.GetAsText().find("no &lt;handler&gt;"), std::string::npos);
  SetHttpServerHost(&gHost);
  EXPECT_EQ(&HttpServerHost(), &gHost);

  // 36 characters of GUID and two braces. The value is made once and stays the same for the
  // process, which the names of the cache files depend on.
  EXPECT_EQ(InstanceGuid().size(), 38u);
  EXPECT_EQ(InstanceGuid().front(), '{');
  EXPECT_EQ(InstanceGuid(), InstanceGuid());
}

}  // namespace
}  // namespace quarn
