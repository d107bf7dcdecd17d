// Test suites on the launched server (tests/support/LaunchedServer.h) as its first start
// makes it: access control "None", the settings and the store the launcher writes.
//
//   TLaunchedServerTest  one server for the suite, started in SetUpTestSuite.
//   TFreshServerTest     a new server for every test, for suites whose tests change the
//                        settings, restart the server or count what a start did.
//
// In both, every test is skipped when the launcher or mod_quarn is not built (fails under
// QUARN_REQUIRE_REAL_PARTS), then RequireParts checks the suite's further real parts, and
// the test fails when the server did not start. The test program defines
// QUARN_SERVER_PROGRAM and QUARN_SERVER_MODULE.
//
// A suite that starts its one server otherwise (another package, a database of its own,
// peers) starts it from its own SetUpTestSuite with StartSuiteServer. A suite on other
// peers derives from TSuiteServerTest<its peer's test base> (tests/support/IdentityServerTest.h
// does so for the identity services). A suite's SetUp calls this SetUp first and goes on
// only when the test was neither skipped nor failed.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/BuildPaths.h"
#include "tests/support/LaunchedServer.h"
#include "tests/support/RealPart.h"

namespace quarn::test_support {

// True when the launcher and mod_quarn are built.
inline bool LaunchedServerBuilt() {
  return std::filesystem::exists(QUARN_SERVER_PROGRAM) && std::filesystem::exists(QUARN_SERVER_MODULE);
}

// One launched server for the suite, over the suite base TBase (whose own suite set-up,
// tear-down and SetUp run around the server's).
template <class TBase = ::testing::Test>
class TSuiteServerTest : public TBase {
 protected:
  static void SetUpTestSuite() {
    StartSuiteServer([](TLaunchedServer& AServer) -> std::string {
      return AServer.Start() ? "" : "the server did not start";
    });
  }
  static void TearDownTestSuite() {
    delete FServer;
    FServer = nullptr;
    FStartError.clear();
    TBase::TearDownTestSuite();
  }
  void SetUp() override {
    QUARN_REQUIRE_REAL_PART(LauncherBuilt()) << "the launcher or mod_quarn is not built";
    RequireParts();
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
    TBase::SetUp();
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(FServer && FStartError.empty()) << FStartError << "\n"
                                                << (FServer ? FServer->Diagnostics() : std::string("no server"));
  }

  // The suite's real parts beyond the launcher, checked with QUARN_REQUIRE_REAL_PART before
  // the server's start is looked at.
  virtual void RequireParts() {}

  static bool LauncherBuilt() { return LaunchedServerBuilt(); }

  // Runs the base's suite set-up, then (when the launcher is built and AReady holds) makes
  // a new server and starts it with AStart, which answers what failed (empty when the
  // server listens). Server() is the new server while AStart runs.
  template <class TStart>
  static void StartSuiteServer(TStart AStart, bool AReady = true) {
    TBase::SetUpTestSuite();
    if (!LauncherBuilt() || !AReady) return;
    FServer = new TLaunchedServer();
    FStartError = AStart(*FServer);
  }

  static TLaunchedServer& Server() { return *FServer; }

 private:
  static inline TLaunchedServer* FServer = nullptr;
  static inline std::string FStartError;
};

using TLaunchedServerTest = TSuiteServerTest<>;

// A new launched server for every test, started in SetUp unless the suite says otherwise
// (its tests then change the settings and start it themselves).
class TFreshServerTest : public ::testing::Test {
 protected:
  explicit TFreshServerTest(bool AStartInSetUp = true) : FStartInSetUp(AStartInSetUp) {}

  void SetUp() override {
    QUARN_REQUIRE_REAL_PART(LauncherBuilt()) << "the launcher or mod_quarn is not built";
    RequireParts();
    if (IsSkipped() || HasFatalFailure()) return;
    FServer = std::make_unique<TLaunchedServer>();
    if (FStartInSetUp) {
      ASSERT_TRUE(FServer->Start()) << FServer->Diagnostics();
    }
  }

  // The suite's real parts beyond the launcher, checked with QUARN_REQUIRE_REAL_PART before
  // the server is made.
  virtual void RequireParts() {}

  static bool LauncherBuilt() { return LaunchedServerBuilt(); }

  TLaunchedServer& Server() const { return *FServer; }

 private:
  bool FStartInSetUp;
  std::unique_ptr<TLaunchedServer> FServer;
};

}  // namespace quarn::test_support
