// The boot page as a new user meets it: the stand-alone launcher, a real Apache and
// mod_quarn on the shipped catalog; "/quarn/" answers the boot page, "/quarn/_BLANK" the
// empty page, a name the catalog does not know a 303 back to "/quarn/", none of them kept by
// a browser.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/LaunchedServer.h"
#include "tests/support/LaunchedServerTest.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test_support::THttpAnswer;

// The lines of a page body (each ends with a single carriage return).
std::vector<std::string> Lines(const std::string& ABody) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < ABody.size()) {
    size_t end = ABody.find('\r', at);
    if (end == std::string::npos) end = ABody.size();
    lines.push_back(ABody.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

bool HasLine(const std::string& ABody, const std::string& ALine) {
  for (const std::string& line : Lines(ABody))
    if (line == ALine) return true;
  return false;
}

class PagesApacheTest : public test_support::TLaunchedServerTest {};

TEST_F(PagesApacheTest, TheRootAnswersTheBootPage) {
  const THttpAnswer page = Server().Get("/quarn/");
  ASSERT_EQ(page.Status, 200) << page.Head << "\n" << page.Body << "\n" << Server().Diagnostics();
  EXPECT_EQ(page.Header("Cache-Control"), "no-store");
  EXPECT_NE(page.Header("Content-Type").find("text/html"), std::string::npos) << page.Head;
  const std::vector<std::string> lines = Lines(page.Body);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
  EXPECT_TRUE(HasLine(page.Body, "  xappname:\"Quarn\",")) << page.Body;
  EXPECT_TRUE(HasLine(page.Body, "  xappguid:\"0FAC85FF-5DC2-4916-9297-21DFD7CEE8E6\",")) << page.Body;
  EXPECT_TRUE(HasLine(page.Body, "<meta name=\"generator\" content=\"Build: 2020.0.5.22, 2020.0.5.22\" />"))
      << page.Body;
  EXPECT_TRUE(HasLine(page.Body,
                      "<script type=\"text/javascript\">document.write('<div id=\"__LoadingText\">Loading...</div>')"
                      "</script>"))
      << page.Body;
  EXPECT_EQ(lines.back(), "</html>");
}

// The login-cookie unit writes its settings into the head of every page (through the page
// writer's header procedures): line by line, each ended by a single carriage return, and
// no cookie domain for a loopback host.
TEST_F(PagesApacheTest, TheHeadCarriesTheSignInSettings) {
  const THttpAnswer page = Server().Get("/quarn/");
  ASSERT_EQ(page.Status, 200) << page.Head << "\n" << page.Body << "\n" << Server().Diagnostics();
  const std::string block =
      "\r<script type=\"text/javascript\">\r"
      "var _$gv_AutoLoginAtStartup = true;\r"
      "var _$gv_CookieDomainName   = \"\";\r"
      "var _$gv_CookieBase         = \"\";\r"
      "var _$fLoginManager = null;\r"
      "</script>\r";
  const size_t at = page.Body.find(block);
  ASSERT_NE(at, std::string::npos) << page.Body;
  EXPECT_EQ(page.Body.find(block, at + 1), std::string::npos) << "written twice:\n" << page.Body;
  // In the head, before the page's own script settings.
  const size_t head = page.Body.find("\r<head>\r"), headEnd = page.Body.find("\r</head>\r");
  ASSERT_NE(head, std::string::npos) << page.Body;
  EXPECT_LT(head, at);
  EXPECT_LT(at, headEnd);
  EXPECT_LT(at, page.Body.find("\rvar $gv_ = {\r"));
  // No automatic sign-in without the sign-in cookies.
  EXPECT_EQ(page.Body.find("_$gv_AutoLoginResult"), std::string::npos) << page.Body;
}

TEST_F(PagesApacheTest, BlankIsTheFiveLinePage) {
  const THttpAnswer blank = Server().Get("/quarn/_BLANK");
  ASSERT_EQ(blank.Status, 200) << blank.Head << "\n" << blank.Body;
  EXPECT_EQ(blank.Body, "<html>\r<title>Blank Form</title>\r<head></head>\r<body></body>\r</html>\r");
  EXPECT_EQ(blank.Header("Cache-Control"), "no-store");
}

TEST_F(PagesApacheTest, AnUnknownNameIsSentBackToTheRoot) {
  const THttpAnswer moved = Server().Get("/quarn/NoSuchThing");
  EXPECT_EQ(moved.Status, 303) << moved.Head << "\n" << moved.Body;
  EXPECT_EQ(moved.Header("Location"), "/quarn/") << moved.Head;
  // A theme that tries to close the script is not the catalog's: the default is used and
  // the text appears nowhere.
  const THttpAnswer themed = Server().Get("/quarn/?thm=%3C%2Fscript%3E%3Cscript%3Ealert(1)%3C%2Fscript%3E");
  ASSERT_EQ(themed.Status, 200) << themed.Head;
  EXPECT_EQ(themed.Body.find("<script>alert(1)"), std::string::npos);
  EXPECT_TRUE(HasLine(themed.Body, "  currenttheme:\"\",")) << themed.Body;
}

// Files of the resource folder are served by the name the request stands for, and only from
// inside that folder: escaped climbs, backslashes and links out of it reach nothing. The files
// are new to the running server, so the requests name their kind ("cls=res").
TEST_F(PagesApacheTest, ResourceFilesAreServedFromInsideTheirFolderOnly) {
  const std::string folder = Server().Root + "/_QuarnResources/PathProbe";
  const std::string outside = Server().Folder + "/outside.txt";
  fs::create_directories(folder);
  std::ofstream(folder + "/inside.txt") << "inside";
  std::ofstream(outside) << "outside";
  fs::create_symlink(outside, folder + "/away.txt");
  fs::create_symlink(Server().Folder, folder + "/up");
  for (const auto& e : fs::recursive_directory_iterator(folder)) ::chmod(e.path().c_str(), 0755);
  ::chmod(outside.c_str(), 0644);

  struct TCase {
    std::string Target;
    bool Served;  // answers the inside file; otherwise nothing of the outside one
  };
  const std::vector<TCase> cases = {
      {"/quarn/PathProbe/inside.txt", true},
      {"/quarn/PathProbe/x/%2e%2e/inside.txt", true},
      {"/quarn/PathProbe/./inside.txt", true},
      {"/quarn/PathProbe/away.txt", false},
      {"/quarn/PathProbe/up/outside.txt", false},
      {"/quarn/PathProbe/%2e%2e/%2e%2e/%2e%2e/outside.txt", false},
      {"/quarn/PathProbe/%2E%2E%2F%2E%2E%2F%2E%2E%2Foutside.txt", false},
      {"/quarn/PathProbe/..%5c..%5c..%5coutside.txt", false},
      {"/quarn/%2e%2e%2f%2e%2e%2foutside.txt", false},
      {"/quarn/PathProbe/inside.txt%00.png", false},
  };
  for (const TCase& c : cases) {
    const THttpAnswer answer = Server().Get(c.Target + "?cls=res");
    if (c.Served) {
      EXPECT_EQ(answer.Status, 200) << c.Target << "\n" << answer.Head;
      EXPECT_EQ(answer.Body, "inside") << c.Target;
    } else {
      EXPECT_NE(answer.Status, 200) << c.Target << "\n" << answer.Head << "\n" << answer.Body.substr(0, 200);
      EXPECT_EQ(answer.Body.find("outside"), std::string::npos) << c.Target;
    }
  }
}

}  // namespace
}  // namespace quarn
