// The head of the boot page as the whole application writes it, in-process (the page
// handler the application registered, on the started application): the application
// object's header hook runs first with the page writer's arguments; the registered header
// procedures (the login-cookie unit's sign-in settings) write into the page's response
// after it, with the cookie domain of the request's host.
#include <gtest/gtest.h>

#include <string>

#include "hosts/Quarn.h"
#include "documents/PageServer.h"
#include "server/SystemServer.h"
#include "server/SystemServerEntry.h"
#include "server/SystemXApp.h"
#include "tests/support/FakeHttpHost.h"
#include "tests/support/TestApplication.h"

namespace quarn {
namespace {

using test_support::TRecordingAdapter;

struct TPageAnswer {
  int Status = 0;
  std::string Body;
};

class ApplicationEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { root = test_support::StartTestApplication(""); }
  void TearDown() override { test_support::StopTestApplication(root); }
  std::string root;
};

[[maybe_unused]] auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new ApplicationEnvironment);

TPageAnswer BootPage(const std::string& AHost) {
  TRecordingAdapter adapter;
  adapter.URLText = "/quarn/";
  adapter.Vars["HTTP_HOST"] = AHost;
  adapter.Vars["REMOTE_ADDR"] = "127.0.0.1";
  EXPECT_EQ(test_support::RunRegisteredHandler(adapter), "TPageServer");
  return {adapter.Status, adapter.Sent};
}

std::string SettingsBlock(const std::string& ADomain) {
  return "\r<script type=\"text/javascript\">\r"
         "var _$gv_AutoLoginAtStartup = true;\r"
         "var _$gv_CookieDomainName   = \"" + ADomain + "\";\r"
         "var _$gv_CookieBase         = \"\";\r"
         "var _$fLoginManager = null;\r"
         "</script>\r";
}

TEST(PageHeadersTest, TheSettingsNameTheCookieDomainOfTheHost) {
  struct TCase {
    const char* Host;
    const char* Domain;
  } cases[] = {
      {"example.com:8080", ".example.com"},
      {"Quarn.Example.org", ".Quarn.Example.org"},
      {"127.0.0.1:8080", ""},
      {"localhost", ""},
      {"bad\"host", ""},
  };
  for (const TCase& c : cases) {
    const TPageAnswer page = BootPage(c.Host);
    ASSERT_EQ(page.Status, 200) << c.Host << "\n" << page.Body;
    EXPECT_NE(page.Body.find(SettingsBlock(c.Domain)), std::string::npos) << c.Host << "\n" << page.Body;
  }
}

// The application object's header hook gets the page writer's arguments; the header
// procedures write after it, into the same response, and not at all when it clears the
// continue flag.
TEST(PageHeadersTest, TheHeaderHookRunsBeforeTheProceduresAndMayStopThem) {
  struct TUnhook {
    ~TUnhook() { XApp().OnPrintHTMLHeader = {}; }
  } unhook;
  bool stop = false;
  int calls = 0;
  XApp().OnPrintHTMLHeader = [&](TObject& ASender) {
    auto* args = dynamic_cast<TPrintHTMLEventArgs*>(&ASender);
    ASSERT_NE(args, nullptr);
    ++calls;
    args->Response.WritelnString("<!-- the hook -->");
    if (stop) args->Continue = false;
  };
  const TPageAnswer page = BootPage("example.com:8080");
  ASSERT_EQ(page.Status, 200) << page.Body;
  EXPECT_EQ(calls, 1);
  const size_t hook = page.Body.find("\r<!-- the hook -->\r");
  const size_t block = page.Body.find(SettingsBlock(".example.com"));
  ASSERT_NE(hook, std::string::npos) << page.Body;
  ASSERT_NE(block, std::string::npos) << page.Body;
  EXPECT_LT(hook, block);

  stop = true;
  const TPageAnswer stopped = BootPage("example.com:8080");
  ASSERT_EQ(stopped.Status, 200) << stopped.Body;
  EXPECT_EQ(calls, 2);
  EXPECT_NE(stopped.Body.find("\r<!-- the hook -->\r"), std::string::npos) << stopped.Body;
  EXPECT_EQ(stopped.Body.find("_$gv_AutoLoginAtStartup"), std::string::npos) << stopped.Body;
}

}  // namespace
}  // namespace quarn
