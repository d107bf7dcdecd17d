/*
 * Checks the sign-in cookies and the page head against a fake identity service, with requests kept
 * in memory. The first tests need no service: they cover cookie names, parsing and escaping. The
 * fixture then points the remote client at the fake service, seeds a user, and lets tests compare
 * the exact head text with the calls the service recorded. Cookie version, remembered sign-in,
 * service URL and client cache are process-wide, so a test that changes them has to put them back,
 * or later tests see other cookie names or answers.
 */
#include "services/pvx_ISLoginCookies.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "services/pvx_ISMD5.h"
#include "services/pvx_ISRemoteClient.h"
#include "tests/support/FakeHttpHost.h"
#include "tests/support/IdentityClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ServicesPeer.h"

namespace quarn {
namespace {

using test_support::TIdentityCacheSettings;
using test_support::TLogCapture;
using test_support::TRecordingAdapter;
using test_support::TServiceCall;
using test_support::TServicesPeerTest;

// One page request in memory, with the handler the page writer would run under.
struct TPage {
  // The default peer is not this machine and the default scheme is plain HTTP, so a page may read
  // the password cookie only when a test passes AHttps or a loopback peer.
  explicit TPage(const std::string& AHost, const std::string& ACookie = {}, bool AHttps = false,
                 const std::string& APeer = "203.0.113.9") {
    Adapter.URLText = "/index.html";
    Adapter.Vars["HTTP_HOST"] = AHost;
    Adapter.Vars["HTTP_COOKIE"] = ACookie;
    Adapter.Vars["REMOTE_ADDR"] = APeer;
    if (AHttps) Adapter.Vars["HTTPS"] = "on";
    Request = std::make_unique<THttpRequest>(Adapter);
    Response = std::make_unique<THttpResponse>(Adapter);
    Server = std::make_unique<THttpServer>(*Request, *Response);
    // Request and response both point back to the handler, which can be built only after them;
    // hence the links are set last.
    Request->HTTPServer = Server.get();
    Response->HTTPServer = Server.get();
  }
  // Returns the whole text written to the response so far, so a second call on one page would
  // return both heads.
  std::string Head() {
    PrintHTMLHeader(*Response);
    return Response->GetAsText();
  }

  // Declared first because the three objects below are built on it: members are destroyed in
  // reverse order, so the adapter outlives them.
  TRecordingAdapter Adapter;
  std::unique_ptr<THttpRequest> Request;
  std::unique_ptr<THttpResponse> Response;
  std::unique_ptr<THttpServer> Server;
};

// ADomain and ABase go in as given. A test with special characters must pass them already escaped,
// as the hostile cookie base test does.
std::string SettingsBlock(const std::string& ADomain, const std::string& ABase) {
  return "<script type=\"text/javascript\">\r"
         "var _$gv_AutoLoginAtStartup = true;\r"
         "var _$gv_CookieDomainName   = \"" + ADomain + "\";\r"
         "var _$gv_CookieBase         = \"" + ABase + "\";\r"
         "var _$fLoginManager = null;\r"
         "</script>\r";
}

// Only the beginning of the result block. Tests look for it at position 0, which also proves that
// the block comes before the settings.
const char* const cResultStart = "<script type=\"text/javascript\">\rvar _$gv_AutoLoginResult = {";

TEST(LoginCookieNames, FollowTheVersion) {
  EXPECT_EQ(cCookie_SessionID, "ZEN_SID_2");
  SetCookiesVersion("1");
  const std::vector<std::string> names = {cCookie_LoginResult, cCookie_PasswordDigest, cCookie_Username,
                                          cCookie_RememberMe,  cCookie_UserSignedOut,  cCookie_SessionID,
                                          cCookie_RedirectURL};
  EXPECT_EQ(names, (std::vector<std::string>{"ZEN_LLR_1", "ZEN_PID_1", "ZEN_UID_1", "ZEN_RID_1", "ZEN_USO_1",
                                             "ZEN_SID_1", "ZEN_RDF_1"}));
  // The names are globals, so version "2" is put back for the tests that follow.
  SetCookiesVersion("2");
}

TEST(LoginCookieNames, StartAndStopSetTheServersVersionAndSwitch) {
  // The second argument is left at its default, so the identity service stays asked while
  // remembered sign-in goes off: the two switches are independent.
  StartLoginCookies(false);
  EXPECT_EQ(cCookie_PasswordDigest, "ZEN_PID_1");
  EXPECT_FALSE(RememberedSignInEnabled());
  EXPECT_TRUE(IdentityServiceAsked());
  StopLoginCookies();
  EXPECT_EQ(cCookie_PasswordDigest, "ZEN_PID_2");
  EXPECT_TRUE(RememberedSignInEnabled());
  StartLoginCookies(true, false);
  EXPECT_FALSE(IdentityServiceAsked());
  StopLoginCookies();
  EXPECT_TRUE(IdentityServiceAsked());
}

TEST(LoginCookieParsing, ValuesAndHostNames) {
  TStringList cookies;
  // The quoted entry contains a blank, which would otherwise split it; kept whole, it gives the
  // name q and the value "x y".
  ParseCookies("a=1; ZEN_RID_2=TRUE;\"q=x y\"", cookies);
  EXPECT_TRUE(CookieHasValue(cookies, "zen_rid_2", "true"));
  EXPECT_TRUE(CookieHasValue(cookies, "absent", ""));
  EXPECT_FALSE(CookieHasValue(cookies, "absent", "true"));
  // A cookie that exists is compared by value, so "1" against the empty text is false, while the
  // absent cookie above matches the empty text.
  EXPECT_FALSE(CookieHasValue(cookies, "a", ""));
  EXPECT_TRUE(CookieHasValue(cookies, "q", "x y"));

  for (const char* good : {"example.org", "a-b.example.org", "localhost", "x1"}) EXPECT_TRUE(IsValidHostName(good)) << good;
  // Each entry breaks one rule, among them an empty label, a hyphen at a label's edge, an
  // underscore, markup, an IPv6 form and a trailing dot.
  for (const char* bad : {"", "a..b", "-a.org", "a-.org", "a_b.org", "evil\"</script>", "a b", "[::1]", "a.org."})
    EXPECT_FALSE(IsValidHostName(bad)) << bad;
  // The quote and the slash get a backslash, the angle brackets, the ampersand and the apostrophe
  // become \x codes, and the line feed becomes \n, so the text can end neither the string nor the
  // script element.
  EXPECT_EQ(ScriptStringText("x\";alert(1);//</script>&'\n"), "x\\\";alert(1);//\\x3C\\/script\\x3E\\x26\\x27\\n");
}

// ---------------------------------------------------------------------------------------
// Against the fake identity service.

class LoginCookiesPage : public TServicesPeerTest {
 protected:
  void SetUp() override {
    TServicesPeerTest::SetUp();
    // Without a running peer there is no URL to install. TearDown still runs after this return.
    if (IsSkipped() || HasFatalFailure()) return;
    SetIdentityServiceURL(Peer().IdentityURL());
    InstallISRemoteClient();
    SetCookiesVersion("1");
    // An answer cached by an earlier test would spare a call and upset the call counts.
    TISRemoteClient().InvalidateCache();
    // The first name holds markup on purpose: the signed-in page must show it escaped.
    UserId = Seed("/identity/user",
                  "{\"UserName\":\"ann\",\"Password\":\"pa55word\",\"AccountId\":\"A1\",\"FirstName\":\"<b>Ann</b>\"}",
                  "UserId");
  }
  void TearDown() override {
    TISRemoteClient().InvalidateCache();
    SetCookiesVersion("2");
    SetRememberedSignInEnabled(true);
    ResetIdentityServiceURL();
  }

  // AParameters is the comma text of the space; Quoted makes it a JSON string, so quotes inside it
  // survive the request.
  void SeedSpace(const std::string& ADomain, const std::string& AParameters) {
    Seed("/identity/space",
         "{\"SpaceID\":\"SP-" + ADomain + "\",\"Domain\":\"" + ADomain + "\",\"Parameters\":" +
             test_support::TServicesPeer::Quoted(AParameters) + "}",
         "");
  }
  // TRUE in capitals also exercises the comparison that ignores case. ABase goes before each of
  // the three names, as a browser would write them for a space with that cookie base.
  static std::string Remembered(const std::string& ABase = {}) {
    return ABase + "ZEN_RID_1=TRUE; " + ABase + "ZEN_UID_1=ann; " + ABase + "ZEN_PID_1=" + String_MD5Digest("pa55word");
  }

  std::string UserId;
  TIdentityCacheSettings Settings;
};

TEST_F(LoginCookiesPage, WithoutCookiesOnlyTheSettingsBlock) {
  SeedSpace("ids.example.org", "CookieBase=ab,Other=1");
  struct TCase {
    const char* Host;
    std::string Expected;
  };
  const std::vector<TCase> cases = {
      {"localhost:8080", SettingsBlock("", "")},
      {"ids.example.org:8080", SettingsBlock(".ids.example.org", "ab")},
      {"other.example.org", SettingsBlock(".other.example.org", "")},
      {"evil\"</script><script>alert(1)//", SettingsBlock("", "")},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Host);
    TPage page(c.Host);
    EXPECT_EQ(page.Head(), c.Expected);
    EXPECT_FALSE(page.Response->CarriesSecret);
  }
  EXPECT_EQ(CallsOf("Login") + CallsOf("GetSessionInfo"), 0);
  // Four pages, three questions: the first three hosts are valid names, the fourth fails the host
  // check before the service is reached.
  EXPECT_EQ(CallsOf("GetSpaceByDomain"), 3) << "no question about a Host that is no host name";
}

TEST_F(LoginCookiesPage, AHostileCookieBaseIsAnEscapedString) {
  // In comma text the doubled quote stands for one quote, so the cookie base is read as
  // x";alert(1);//</script> and must come out escaped.
  SeedSpace("ids.example.org", "\"CookieBase=x\"\";alert(1);//</script>\"");
  TPage page("ids.example.org");
  EXPECT_EQ(page.Head(), SettingsBlock(".ids.example.org", "x\\\";alert(1);//\\x3C\\/script\\x3E"));
}

TEST_F(LoginCookiesPage, TheSessionCookieIsFoundInAnyCaseUnderTheCookieBase) {
  SeedSpace("ids.example.org", "CookieBase=ab");
  TPage upper("ids.example.org", "ABzen_sid_1=S");
  EXPECT_TRUE(CookiesSessionDefined(*upper.Request));
  // Characters before and after the name do not matter, because the header is searched as one
  // text.
  TPage inside("ids.example.org", "xabZEN_SID_1y=S");
  EXPECT_TRUE(CookiesSessionDefined(*inside.Request));
  // The right name without the space's cookie base "ab" does not count.
  TPage without("ids.example.org", "ZEN_SID_1=S");
  EXPECT_FALSE(CookiesSessionDefined(*without.Request));
}

TEST_F(LoginCookiesPage, ASignedInSessionWritesTheAccountAndIsNeverCached) {
  const std::string session = Seed("/identity/session", "{\"user\":\"" + UserId + "\"}", "session");
  TPage page("ids.example.org", "ZEN_LLR_1=true; ZEN_SID_1=" + session);
  TLogCapture log;
  const std::string head = page.Head();
  ASSERT_EQ(head.rfind(cResultStart, 0), 0u) << head;
  EXPECT_NE(head.find("\"UserID\":\"" + UserId + "\""), std::string::npos);
  EXPECT_NE(head.find("\\u003cb\\u003eAnn\\u003c"), std::string::npos) << head;
  EXPECT_EQ(head.find("<b>"), std::string::npos);
  EXPECT_NE(head.find("\"Password\":\"\""), std::string::npos);
  // "</script>" and the carriage return are 10 characters, so the rest starts right after the
  // result block and must be the settings alone.
  EXPECT_EQ(head.substr(head.find("</script>\r") + 10), SettingsBlock(".ids.example.org", ""));
  EXPECT_TRUE(page.Response->CarriesSecret);
  page.Server->SetHTTPCacheControlHeaders();
  EXPECT_EQ(page.Response->GetHeader("Cache-Control"), " no-store");
  // The session ID is in the page, but no log line may contain it.
  for (const auto& line : log.Recorder->Lines()) EXPECT_EQ(line.Message.find(session), std::string::npos);
}

TEST_F(LoginCookiesPage, ARejectedSessionWritesNoResultBlock) {
  TPage page("ids.example.org", "ZEN_LLR_1=true; ZEN_SID_1=REVOKED-SESSION");
  EXPECT_EQ(page.Head(), SettingsBlock(".ids.example.org", ""));
  EXPECT_EQ(CallsOf("GetSessionInfo"), 1);
  EXPECT_FALSE(page.Response->CarriesSecret);
}

TEST_F(LoginCookiesPage, ARememberedUserSignsInWithTheDigestOverHttpsOrFromThisMachine) {
  struct TCase {
    const char* Name;
    bool Https;
    const char* Peer;
    bool Enabled;
    std::string Extra;
    bool SignedIn;
  };
  // The first two cases sign in; each of the others spoils one condition of the HTTPS case: the
  // transport, the server's switch or the signed-out cookie.
  const std::vector<TCase> cases = {
      {"https", true, "203.0.113.9", true, "", true},
      {"loopback", false, "127.0.0.1", true, "", true},
      {"plain http from afar", false, "203.0.113.9", true, "", false},
      {"switched off", true, "203.0.113.9", false, "", false},
      {"signed out", true, "203.0.113.9", true, "; ZEN_USO_1=true", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_TRUE(Peer().ResetCalls());
    UserId = Seed("/identity/user", "{\"UserName\":\"ann\",\"Password\":\"pa55word\",\"AccountId\":\"A1\"}", "UserId");
    SetRememberedSignInEnabled(c.Enabled);
    TPage page("ids.example.org", Remembered() + c.Extra, c.Https, c.Peer);
    TLoginCookies cookies(*page.Request);
    EXPECT_EQ(cookies.AutoLoginOnStart(), c.SignedIn);
    EXPECT_EQ(CookiesCanAutoLogin(*page.Request), c.SignedIn);
    const std::string head = page.Head();
    EXPECT_EQ(head.rfind(cResultStart, 0) == 0, c.SignedIn) << head;
    EXPECT_EQ(head.find(String_MD5Digest("pa55word")), std::string::npos) << "the digest never goes back";
    std::vector<std::string> logins;
    for (const TServiceCall& call : Calls())
      if (call.Operation == "Login") logins.push_back(call.Arg("Password"));
    // The cookie's digest has to arrive unchanged. Digesting it again would give another text, and
    // a refused page must send no login.
    EXPECT_EQ(logins, c.SignedIn ? std::vector<std::string>{String_MD5Digest("pa55word")} : std::vector<std::string>{});
  }
}

TEST_F(LoginCookiesPage, ARememberedUserWhoseSignInFailsGetsOnlyTheSettings) {
  TPage page("ids.example.org",
             "ZEN_RID_1=true; ZEN_UID_1=ann; ZEN_PID_1=" + String_MD5Digest("wrong"), true);
  // The rejected login is swallowed: the page is still written, without a result block.
  EXPECT_EQ(page.Head(), SettingsBlock(".ids.example.org", ""));
  EXPECT_EQ(CallsOf("Login"), 1);
}

TEST_F(LoginCookiesPage, TheSessionIsTriedBeforeTheRememberedPassword) {
  const std::string session = Seed("/identity/session", "{\"user\":\"" + UserId + "\"}", "session");
  TPage page("ids.example.org", "ZEN_LLR_1=true; ZEN_SID_1=" + session + "; " + Remembered(), true);
  EXPECT_EQ(page.Head().rfind(cResultStart, 0), 0u);
  EXPECT_EQ(CallsOf("GetSessionInfo"), 1);
  // The cookies would allow a login too, so zero calls show that a valid session ends the search.
  EXPECT_EQ(CallsOf("Login"), 0);
}

// A server without an identity service (the access control "None" with no service URL): a
// page head is the settings block with an empty cookie base, whatever the cookies say, and
// nothing is asked and nothing is logged as a failure, although a service would answer.
TEST_F(LoginCookiesPage, WithoutAnIdentityServiceNothingIsAskedAndNothingFails) {
  SeedSpace("ids.example.org", "CookieBase=ab");
  const std::string session = Seed("/identity/session", "{\"user\":\"" + UserId + "\"}", "session");
  // This also sets cookie version "1", which the cookies below use.
  StartLoginCookies(true, false);
  struct TCase {
    const char* Name;
    std::string Cookie;
    bool Https;
    const char* Peer;
  };
  const std::vector<TCase> cases = {
      {"no cookies", "", false, "127.0.0.1"},
      {"a live session", "ZEN_LLR_1=true; ZEN_SID_1=" + session, false, "127.0.0.1"},
      {"a remembered user", Remembered(), true, "127.0.0.1"},
      {"both, under the space's cookie base", "abZEN_LLR_1=true; abZEN_SID_1=" + session + "; " + Remembered("ab"),
       true, "127.0.0.1"},
  };
  TLogCapture log;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TPage page("ids.example.org", c.Cookie, c.Https, c.Peer);
    EXPECT_EQ(page.Head(), SettingsBlock(".ids.example.org", ""));
    EXPECT_FALSE(page.Response->CarriesSecret);
  }
  StopLoginCookies();
  // StopLoginCookies went back to version "2", but the last page again sends cookies of version
  // "1".
  SetCookiesVersion("1");
  EXPECT_EQ(CallsOf("GetSpaceByDomain") + CallsOf("GetSessionInfo") + CallsOf("Login"), 0);
  for (const auto& line : log.Recorder->Lines()) EXPECT_LT(line.Level, llWarn) << line.Message;

  // With the service asked again, the same page finds the space and the session.
  TPage page("ids.example.org", "abZEN_LLR_1=true; abZEN_SID_1=" + session);
  const std::string head = page.Head();
  EXPECT_EQ(head.rfind(cResultStart, 0), 0u) << head;
  EXPECT_EQ(CallsOf("GetSpaceByDomain"), 1);
}

TEST_F(LoginCookiesPage, RegisteredWithThePageWriter) {
  RegisterLoginCookies();
  RegisterLoginCookies();  // once only
  TPage page("ids.example.org");
  CallRegisteredPrintHTMLHeaderProcs(*page.Response);
  // A second registration that counted would write the settings block twice and break this
  // equality.
  EXPECT_EQ(page.Response->GetAsText(), SettingsBlock(".ids.example.org", ""));
}

}  // namespace
}  // namespace quarn
