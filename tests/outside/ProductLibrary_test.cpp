// libQuarn.so as a host that is not the web server sees it: loaded at run time, only its
// entry points visible, and serving requests through a control block.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "server/SystemServerImp.h"
#include "tests/harness/QuarnHarness.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ProductRoot.h"

namespace {

using quarn::test::RunRequest;
using quarn::test::THarnessRequest;
using quarn::test::THarnessResponse;

struct VersionInfo {
  uint32_t dwExtensionVersion;
  char lpszExtensionDesc[256];
};

class ProductLibraryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The product starts on a store of its own.
    const quarn::test_support::TProductRoot product =
        quarn::test_support::MakeProductRoot("[Configuration]\nBaseURL=/quarn\n");
    product.SetFirebirdEnvironment();
    root_ = new std::string(product.Folder);
    setenv("QUARN_ROOT_DIRECTORY", product.Root.c_str(), 1);
    // Every symbol resolved now: the library must load outside the web server.
    handle_ = dlopen(QUARN_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
  }
  static void TearDownTestSuite() {
    if (handle_) dlclose(handle_);
    std::error_code ec;
    std::filesystem::remove_all(*root_, ec);
    delete root_;
  }
  template <class F>
  static F Entry(const char* name) {
    return reinterpret_cast<F>(dlsym(handle_, name));
  }
  static inline void* handle_ = nullptr;
  static inline std::string* root_ = nullptr;
};

TEST_F(ProductLibraryTest, OnlyTheEntryPointsAreExported) {
  for (const char* name : {"GetExtensionVersion", "HttpExtensionProc", "TerminateExtension", "EntryProc",
                           "PluginConfProc", "StartupProc", "ShutdownProc"})
    EXPECT_NE(dlsym(handle_, name), nullptr) << name;
  // The application's own functions stay inside (quarn::XApp(), quarn::Catalog()).
  for (const char* name : {"_ZN5quarn4XAppEv", "_ZN5quarn7CatalogEv", "_ZN5quarn9EntryProcEPv"})
    EXPECT_EQ(dlsym(handle_, name), nullptr) << name;
}

TEST_F(ProductLibraryTest, ServesThroughAControlBlock) {
  auto version = Entry<int (*)(VersionInfo*)>("GetExtensionVersion");
  VersionInfo info{};
  ASSERT_EQ(version(&info), 1);
  EXPECT_EQ(info.dwExtensionVersion, 0u);
  EXPECT_STREQ(info.lpszExtensionDesc, "Quarn");

  auto entry = Entry<int32_t (*)(void*)>("EntryProc");
  THarnessRequest req;
  req.Path = "/quarn/";
  req.Query = "cls=test";
  req.Header("Host", "localhost");

  // Before the start: not served.
  EXPECT_EQ(RunRequest(req, entry).StatusCode, 503);

  Entry<void (*)()>("StartupProc")();
  THarnessResponse r = RunRequest(req, entry);
  EXPECT_EQ(r.ReturnCode, 1);
  EXPECT_EQ(r.StatusLine, "200 OK");
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.Body, "");

  req.Query = "cls=nonsense";
  r = RunRequest(req, entry);
  EXPECT_NE(r.Body.find("The resource cannot be found"), std::string::npos);

  Entry<void (*)()>("ShutdownProc")();
  req.Query = "cls=test";
  EXPECT_EQ(RunRequest(req, entry).StatusCode, 503);
}

}  // namespace
