/*
 * Calls the exported entry points the way a host would, through a fake control block that records
 * the status, headers and body it is sent. The tests share one process-wide application object:
 * they make it with CreateXApp or the factory hook, set its flags by hand and look at what
 * EntryProc makes of them. They also share one temporary root folder, named to the catalog by an
 * environment variable, so a test that needs the root calls TestRoot first.
 */
#include "server/SystemServerEntry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/SystemCatalog.h"
#include "server/SystemXApp.h"
#include "tests/support/FakeControlBlock.h"
#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;

// The folder is made and the variable set on the first call alone; later calls return the same
// path, so the root stays the same for the whole run.
std::string TestRoot() {
  static const std::string root = [] {
    const std::string& folder = test_support::ProgramTempDir("quarn-entry-");
    setenv("QUARN_ROOT_DIRECTORY", folder.c_str(), 1);
    return folder;
  }();
  return root;
}

// A GET of "/quarn/?cls=test" that records what the application answers.
struct Host : test_support::TFakeControlBlock {
  // The block holds bare pointers; string literals outlive it, so nothing has to be kept alive
  // beside them.
  Host() {
    ecb.lpszQueryString = "cls=test";
    ecb.lpszPathInfo = "/quarn/";
  }
};

TEST(EntryTest, ExtensionVersion) {
  QUARN_HSE_VERSION_INFO info;
  // Filled with 'x' so that a description written without its closing zero would not compare equal
  // to "Quarn".
  std::memset(&info, 'x', sizeof info);
  ASSERT_TRUE(GetExtensionVersion(&info));
  EXPECT_EQ(info.dwExtensionVersion, 0u);
  EXPECT_STREQ(info.lpszExtensionDesc, "Quarn");
  EXPECT_FALSE(GetExtensionVersion(nullptr));
}

TEST(EntryTest, ConfigurationBlockLines) {
  const std::string root = TestRoot();
  std::string text = PluginConfText();
  std::vector<std::string> lines;
  size_t at = 0;
  // Each pass cuts one line and steps over its two end characters; a last line without CR LF fails
  // the assertion instead of being dropped.
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << "every line ends with CR LF";
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  // The closing tag has no value, yet its line still carries the separator.
  const std::vector<std::string> expected = {
      "<Directory!@~#$\"" + fs::path(root).lexically_normal().string() + "\">",
      "    Options!@~#$MultiViews",
      "    AllowOverride!@~#$None",
      "    Require!@~#$all granted",
      "    DirectoryIndex!@~#$\"_QuarnCache/Index.htm\"",
      "    SetHandler!@~#$quarn",
      "</Directory>!@~#$",
  };
  EXPECT_EQ(lines, expected);
}

TEST(EntryTest, ConfigurationBlockNeverOverrunsTheBuffer) {
  TestRoot();
  const std::string text = PluginConfText();
  const uint32_t needed = static_cast<uint32_t>(text.size() + 1);
  EXPECT_EQ(PluginConfProc(nullptr, 0), needed);

  // One byte short: the call must report the needed size and leave each '#' in place, with no
  // partial copy.
  std::vector<char> small(needed - 1, '#');
  EXPECT_EQ(PluginConfProc(small.data(), static_cast<uint32_t>(small.size())), needed);
  EXPECT_EQ(std::string(small.begin(), small.end()), std::string(needed - 1, '#'));

  // An exact fit with four spare bytes behind it. The text takes needed - 1 bytes and its zero the
  // last one, so exact[needed] is the first byte that must stay untouched.
  std::vector<char> exact(needed + 4, '#');
  EXPECT_EQ(PluginConfProc(exact.data(), needed), needed);
  EXPECT_EQ(std::string(exact.data()), text);
  EXPECT_EQ(exact[needed], '#');
}

TEST(EntryTest, NoHandleNoAnswer) { EXPECT_EQ(EntryProc(nullptr), 0); }

TEST(EntryTest, AnApplicationThatDoesNotRunAnswers503) {
  TestRoot();
  TXApp& app = CreateXApp<TXApp>();
  struct Case {
    bool running;
    bool startFailed;
  };
  // The second case sets both flags: a recorded start failure must win over IsRunning and add its
  // own text to the 503.
  for (Case c : {Case{false, false}, Case{true, true}}) {
    app.IsRunning = c.running;
    app.StartFailed = c.startFailed;
    Host host;
    EXPECT_EQ(EntryProc(&host.ecb), static_cast<int32_t>(QUARN_HSE_STATUS_SUCCESS));
    EXPECT_EQ(host.headerStatus, "503 Service Unavailable");
    EXPECT_EQ(host.ecb.dwHttpStatusCode, 503u);
    EXPECT_NE(host.headerText.find("Content-Type: text/plain"), std::string::npos);
    // A failed start says so (here no host start is there to be tried again).
    EXPECT_EQ(host.output, "503 Service Unavailable\r\n" +
                               (c.startFailed ? std::string(cStartFailedAnswer) + "\r\n" : std::string()));
  }
  // The application object outlives this test, so the flags are put back for whatever runs next in
  // the process.
  app.IsRunning = false;
  app.StartFailed = false;
}

TEST(EntryTest, ExtensionProcIsEntryProc) {
  TestRoot();
  TXApp& app = CreateXApp<TXApp>();
  app.IsRunning = false;
  // Two separate hosts, so that each call's answer is recorded on its own and can be compared.
  Host viaExtension, viaEntry;
  EXPECT_EQ(HttpExtensionProc(&viaExtension.ecb), static_cast<uint32_t>(EntryProc(&viaEntry.ecb)));
  EXPECT_EQ(viaExtension.headerStatus, viaEntry.headerStatus);
  EXPECT_EQ(viaExtension.output, viaEntry.output);
}

TEST(EntryTest, TerminateStopsTheApplication) {
  TestRoot();
  TXApp& app = CreateXApp<TXApp>();
  app.SetServerMode(rmPlugIn);
  app.IsRunning = true;
  EXPECT_TRUE(TerminateExtension(0));
  EXPECT_FALSE(app.IsRunning);
}

int gFactoryCalls = 0;

class ProductXApp : public TXApp {};

TEST(EntryTest, TheProductMakesItsOwnApplicationObject) {
  TestRoot();
  // With the hook still empty a plain TXApp is made, so this half has to run before the hook is
  // filled.
  InstantiateProjectXApp();
  TXApp* plain = &XApp();
  EXPECT_EQ(dynamic_cast<ProductXApp*>(plain), nullptr);

  ProjectXAppFactoryHook = [] {
    ++gFactoryCalls;
    CreateXApp<ProductXApp>();
  };
  InstantiateProjectXApp();
  EXPECT_EQ(gFactoryCalls, 1);
  EXPECT_NE(dynamic_cast<ProductXApp*>(&XApp()), nullptr);
  // The hook is global; left filled, it would go on making ProductXApp objects for later callers.
  ProjectXAppFactoryHook = nullptr;
}

}  // namespace
}  // namespace quarn
