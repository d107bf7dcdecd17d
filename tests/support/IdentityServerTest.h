// A test suite on one launched server under access control "IDSClient", with the services
// peer (tests/support/ServicesPeer.h) as its identity and security services: the peer and
// the server are started once for the suite, and every test is skipped when the launcher or
// mod_quarn is not built and fails when the server did not start.
//
// The test program defines QUARN_SERVER_PROGRAM and QUARN_SERVER_MODULE. A suite derives
// from TIdentityServerTest; one that makes its server otherwise starts it from its own
// SetUpTestSuite with StartSuiteServer. A suite's SetUp calls this SetUp first and goes on
// only when the test was neither skipped nor failed.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/LaunchedServer.h"
#include "tests/support/RealPart.h"
#include "tests/support/ServicesPeer.h"

namespace quarn::test_support {

class TIdentityServerTest : public TServicesPeerTest {
 protected:
  static void SetUpTestSuite() {
    StartSuiteServer([](TLaunchedServer& AServer) -> std::string {
      return AServer.StartWithIdentityServices(Peer().IdentityURL(), Peer().SecurityURL()) ? ""
                                                                                         : "the server did not start";
    });
  }
  static void TearDownTestSuite() {
    delete FServer;
    FServer = nullptr;
    FStartError.clear();
    TServicesPeerTest::TearDownTestSuite();
  }
  void SetUp() override {
    QUARN_REQUIRE_REAL_PART(LauncherBuilt()) << "the launcher or mod_quarn is not built";
    TServicesPeerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(FServer && FStartError.empty()) << FStartError << "\n"
                                                << (FServer ? FServer->Diagnostics() : std::string("no server"));
  }

  static bool LauncherBuilt() {
    return std::filesystem::exists(QUARN_SERVER_PROGRAM) && std::filesystem::exists(QUARN_SERVER_MODULE);
  }

  // Starts the peer, then (when the launcher is built and AReady holds) a new server with
  // AStart, which answers what failed (empty when the server listens).
  template <class TStart>
  static void StartSuiteServer(TStart AStart, bool AReady = true) {
    TServicesPeerTest::SetUpTestSuite();
    if (!LauncherBuilt() || !AReady) return;
    FServer = new TLaunchedServer();
    FStartError = AStart(*FServer);
  }

  static TLaunchedServer& Server() { return *FServer; }

  // An active account AAccountName and an active user of it (password "pw") on the identity
  // service; a new session of the user (empty, with the failure recorded, when none came).
  static std::string SeedSignedInUser(const std::string& AAccountId, const std::string& AAccountName,
                                      const std::string& AUserId, const std::string& AUserName,
                                      const std::string& AFullName) {
    Seed("/identity/account", "{\"AccountId\":\"" + AAccountId + "\",\"AccountName\":\"" + AAccountName +
                                  "\",\"Parameters\":{\"IsActive\":\"True\"}}");
    Seed("/identity/user", "{\"UserId\":\"" + AUserId + "\",\"UserName\":\"" + AUserName + "\",\"Password\":\"pw\"," +
                               "\"AccountId\":\"" + AAccountId + "\",\"FullName\":\"" + AFullName +
                               "\",\"Organisation\":\"" + AAccountName + "\",\"Parameters\":{\"IsActive\":\"True\"}}");
    const std::string session = Seed("/identity/session", "{\"user\":\"" + AUserId + "\"}", "session");
    EXPECT_FALSE(session.empty()) << "no session for " << AUserName;
    return session;
  }

 private:
  static inline TLaunchedServer* FServer = nullptr;
  static inline std::string FStartError;
};

}  // namespace quarn::test_support
