// The identity web methods through the product as users run it: the stand-alone launcher,
// a real Apache with mod_quarn, and the fake identity service (tests/peers/) named in the
// settings file's Services/IdentityServiceURL. What reached the service is read from the
// fake, not through the server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/pvx_json.h"
#include "services/pvx_ISMD5.h"
#include "tests/support/IdentityLoginCalls.h"
#include "tests/support/IdentityServerTest.h"
#include "tests/support/LaunchedServer.h"
#include "tests/support/RealPart.h"
#include "tests/support/ServicesPeer.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test_support::THttpAnswer;
using test_support::TLaunchedServer;

const char* const kBlank = "Access denied! Session ID cannot be blank.";

// The JSON object answered (an empty one when the body is none).
std::unique_ptr<TJSONObject> Parsed(const THttpAnswer& AAnswer) {
  std::unique_ptr<TJSONObject> json = JSON::Parse(AAnswer.Body);
  return json ? std::move(json) : std::make_unique<TJSONObject>();
}

// The error text of a JSON answer; "" for an answer that is no error.
std::string ErrorOf(const THttpAnswer& AAnswer) {
  const std::unique_ptr<TJSONObject> json = Parsed(AAnswer);
  return json->Field("__jsonerror__") ? JSONObjectToString(*json, "__jsonerror__") : std::string();
}

std::string Envelope(const std::string& AOperation, const std::string& AInner, const std::string& AHeader = {}) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
         "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">" +
         (AHeader.empty() ? std::string() : "<soap:Header>" + AHeader + "</soap:Header>") + "<soap:Body><" +
         AOperation + ">" + AInner + "</" + AOperation + "></soap:Body></soap:Envelope>";
}

class IdentityApacheTest : public test_support::TIdentityServerTest {
 protected:
  // One server for the suite: started once to write its settings, then again with the
  // identity service named in them.
  static void SetUpTestSuite() {
    StartSuiteServer([](TLaunchedServer& AServer) -> std::string {
      // A refused session is logged at debug: the log must show it and no secret of it.
      if (!AServer.LogAt("debug")) return "the shipped settings name no log level";
      if (!AServer.Start()) return "the first start failed";
      AServer.Stop();
      std::ofstream(AServer.Folder + "/LocalQuarn.ini", std::ios::app)
          << "\n[Services]\nIdentityServiceURL=" << Peer().IdentityURL() << "\n";
      return AServer.Start() ? "" : "the second start failed";
    });
  }
  void SetUp() override {
    TIdentityServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    UserId = Seed("/identity/user", R"({"UserName":"ann","Password":"pa55word","AccountId":"A1"})", "UserId");
  }

  std::string OpenSession() { return Seed("/identity/session", R"({"user":")" + UserId + R"("})", "session"); }

  std::string UserId;
};

TEST_F(IdentityApacheTest, LoginReachesTheServiceWithTheDigestInBothEncodings) {
  THttpAnswer json = Server().Json("ISLogin", R"({"Username":"ann","Password":"pa55word"})");
  const std::unique_ptr<TJSONObject> answer = Parsed(json);
  const TJSONValue* account = answer->Field("UserAccount");
  ASSERT_NE(account, nullptr) << json.Body;
  EXPECT_EQ(JSONObjectToString(account->AsObject(), "UserID"), UserId);
  EXPECT_EQ(JSONObjectToString(account->AsObject(), "Password"), "");

  THttpAnswer soap = Server().Soap(Envelope("ISLogin", "<Username>ann</Username><Password>pa55word</Password>"));
  EXPECT_NE(soap.Body.find("<UserID>" + UserId + "</UserID>"), std::string::npos) << soap.Body;

  test_support::ExpectDigestLogins(Calls(), 2, "pa55word");
}

TEST_F(IdentityApacheTest, ACachedSessionReachesTheServiceOnce) {
  const std::string session = OpenSession();
  for (int i = 0; i < 2; ++i) {
    THttpAnswer a = Server().Json("ISGetSessionInfo", R"({"SessionID":")" + session + R"("})");
    EXPECT_EQ(ErrorOf(a), "") << a.Body;
  }
  EXPECT_EQ(CallsOf("GetSessionInfo"), 1);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(ErrorOf(Server().Json("ISGetSessionInfo", R"({"DontUseCache":1,"SessionID":")" + session + R"("})")), "");
  EXPECT_EQ(CallsOf("GetSessionInfo"), 3);
}

TEST_F(IdentityApacheTest, AfterLogoutTheSessionIsRefused) {
  const std::string session = OpenSession();
  const std::string body = R"({"SessionID":")" + session + R"("})";
  EXPECT_EQ(ErrorOf(Server().Json("ISGetSessionInfo", body)), "");
  THttpAnswer out = Server().Json("ISLogout", body);
  EXPECT_EQ(out.Body, "{}") << out.Head;
  EXPECT_EQ(CallsOf("Logout"), 1);
  EXPECT_NE(ErrorOf(Server().Json("ISGetSessionInfo", body)), "");
  // The refusal was logged, the session and the password's digest were not.
  const std::string logs = Server().AppLogs() + Server().LauncherOutput();
  EXPECT_NE(logs.find("ISGetSessionInfo"), std::string::npos) << logs;
  EXPECT_EQ(logs.find(session), std::string::npos) << logs;
  EXPECT_EQ(logs.find(String_MD5Digest("pa55word")), std::string::npos);
}

TEST_F(IdentityApacheTest, ABlankSessionNeverReachesTheService) {
  for (const char* body : {R"({"SessionID":""})", "{}"})
    EXPECT_EQ(ErrorOf(Server().Json("ISLogout", body)), kBlank) << body;
  THttpAnswer soap = Server().Soap(Envelope("ISLogout", ""));
  EXPECT_NE(soap.Body.find(kBlank), std::string::npos) << soap.Body;
  EXPECT_TRUE(Calls().empty());
}

// The boot page with cookies: the request helper writes its content type as a header line of
// its own, so a second line after it carries the Cookie header.
THttpAnswer GetWithCookie(const TLaunchedServer& AServer, const std::string& ATarget, const std::string& ACookie) {
  return test_support::RequestLoopback(AServer.Port, "GET", ATarget, "text/plain\r\nCookie: " + ACookie, "");
}

// A page opened with the cookies of a live sign-in (the server's cookie version "1", no
// cookie base) carries the automatic sign-in block with the session's account before the
// sign-in settings; a session the service refuses gets the settings only.
TEST_F(IdentityApacheTest, TheBootPageSignsInTheCookiesSession) {
  const std::string settings =
      "<script type=\"text/javascript\">\r"
      "var _$gv_AutoLoginAtStartup = true;\r"
      "var _$gv_CookieDomainName   = \"\";\r"
      "var _$gv_CookieBase         = \"\";\r"
      "var _$fLoginManager = null;\r"
      "</script>\r";
  const std::string session = OpenSession();
  const THttpAnswer page = GetWithCookie(Server(), "/quarn/", "ZEN_LLR_1=true; ZEN_SID_1=" + session);
  ASSERT_EQ(page.Status, 200) << page.Head << "\n" << page.Body << "\n" << Server().Diagnostics();
  const std::string start = "\r<script type=\"text/javascript\">\rvar _$gv_AutoLoginResult = {";
  const size_t result = page.Body.find(start);
  ASSERT_NE(result, std::string::npos) << page.Body;
  const size_t end = page.Body.find("};\r</script>\r", result);
  ASSERT_NE(end, std::string::npos) << page.Body;
  const std::unique_ptr<TJSONObject> account =
      JSON::Parse(page.Body.substr(result + start.size() - 1, end + 1 - (result + start.size() - 1)));
  ASSERT_NE(account, nullptr) << page.Body.substr(result, end - result);
  EXPECT_EQ(JSONObjectToString(*account, "Username"), "ann") << page.Body.substr(result, end - result);
  EXPECT_EQ(JSONObjectToString(*account, "UserID"), UserId);
  EXPECT_EQ(JSONObjectToString(*account, "SessionID"), session);
  EXPECT_EQ(page.Body.find(settings, end), end + 13) << page.Body;

  const THttpAnswer refused = GetWithCookie(Server(), "/quarn/", "ZEN_LLR_1=true; ZEN_SID_1=no-such-session");
  ASSERT_EQ(refused.Status, 200) << refused.Body;
  EXPECT_EQ(refused.Body.find("_$gv_AutoLoginResult"), std::string::npos) << refused.Body;
  EXPECT_NE(refused.Body.find("\r" + settings), std::string::npos) << refused.Body;
}

}  // namespace
}  // namespace quarn
