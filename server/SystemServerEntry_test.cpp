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

namespace quarn {
namespace {

namespace fs = std::filesystem;

std::string TestRoot() {
  static const std::string root = [] {
    std::string pattern = (fs::temp_directory_path() / "quarn-entry-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    // Removed when the program ends.
    static struct Cleaner {
      std::string folder;
      ~Cleaner() {
        std::error_code ec;
        fs::remove_all(folder, ec);
      }
    } cleaner{pattern};
    setenv("QUARN_ROOT_DIRECTORY", pattern.c_str(), 1);
    return pattern;
  }();
  return root;
}

// A host that records what the application answers.
struct Host {
  QUARN_EXTENSION_CONTROL_BLOCK ecb{};
  std::string status;
  std::string headers;
  std::string body;
  Host() {
    ecb.cbSize = sizeof ecb;
    ecb.ConnID = &ecb;
    ecb.pHostContext = this;
    ecb.dwHttpStatusCode = 200;
    ecb.lpszMethod = "GET";
    ecb.lpszQueryString = "cls=test";
    ecb.lpszPathInfo = "/quarn/";
    ecb.GetServerVariable = [](QuarnHConn, const char*, char*, uint32_t*) -> int { return 0; };
    ecb.WriteClient = [](QuarnHConn c, const void* buf, uint32_t* n, uint32_t) -> int {
      static_cast<Host*>(c->pHostContext)->body.append(static_cast<const char*>(buf), *n);
      return 1;
    };
    ecb.ServerSupportFunction = [](QuarnHConn c, uint32_t req, void* data, uint32_t*, void* type) -> int {
      auto& h = *static_cast<Host*>(c->pHostContext);
      if (req != QUARN_HSE_REQ_SEND_RESPONSE_HEADER) return 0;
      h.status = static_cast<const char*>(data);
      h.headers = static_cast<const char*>(type);
      return 1;
    };
  }
};

TEST(EntryTest, ExtensionVersion) {
  QUARN_HSE_VERSION_INFO info;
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
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << "every line ends with CR LF";
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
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

  std::vector<char> small(needed - 1, '#');
  EXPECT_EQ(PluginConfProc(small.data(), static_cast<uint32_t>(small.size())), needed);
  EXPECT_EQ(std::string(small.begin(), small.end()), std::string(needed - 1, '#'));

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
  for (Case c : {Case{false, false}, Case{true, true}}) {
    app.IsRunning = c.running;
    app.StartFailed = c.startFailed;
    Host host;
    EXPECT_EQ(EntryProc(&host.ecb), static_cast<int32_t>(QUARN_HSE_STATUS_SUCCESS));
    EXPECT_EQ(host.status, "503 Service Unavailable");
    EXPECT_EQ(host.ecb.dwHttpStatusCode, 503u);
    EXPECT_NE(host.headers.find("Content-Type: text/plain"), std::string::npos);
    EXPECT_EQ(host.body, "503 Service Unavailable\r\n");
  }
  app.IsRunning = false;
  app.StartFailed = false;
}

TEST(EntryTest, ExtensionProcIsEntryProc) {
  TestRoot();
  TXApp& app = CreateXApp<TXApp>();
  app.IsRunning = false;
  Host viaExtension, viaEntry;
  EXPECT_EQ(HttpExtensionProc(&viaExtension.ecb), static_cast<uint32_t>(EntryProc(&viaEntry.ecb)));
  EXPECT_EQ(viaExtension.status, viaEntry.status);
  EXPECT_EQ(viaExtension.body, viaEntry.body);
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
  InstantiateProjectXApp();
  TXApp* plain = &XApp();
  EXPECT_EQ(dynamic_cast<ProductXApp*>(plain), nullptr);

  SetProjectXAppFactory([] {
    ++gFactoryCalls;
    CreateXApp<ProductXApp>();
  });
  InstantiateProjectXApp();
  EXPECT_EQ(gFactoryCalls, 1);
  EXPECT_NE(dynamic_cast<ProductXApp*>(&XApp()), nullptr);
  SetProjectXAppFactory(nullptr);
}

}  // namespace
}  // namespace quarn
