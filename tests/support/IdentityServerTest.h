// A test suite on one launched server under access control "IDSClient", with the services
// peer (tests/support/ServicesPeer.h) as its identity and security services: the peer and
// the server are started once for the suite, and every test is skipped when the launcher or
// mod_quarn is not built and fails when the server did not start.
//
// The suite's server is kept as tests/support/LaunchedServerTest.h keeps one, with the peer
// started before it. The test program defines QUARN_SERVER_PROGRAM and QUARN_SERVER_MODULE.
// A suite derives from TIdentityServerTest; one that makes its server otherwise starts it
// from its own SetUpTestSuite with StartSuiteServer (which starts the peer first). A suite's
// SetUp calls this SetUp first and goes on only when the test was neither skipped nor failed.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/LaunchedServer.h"
#include "tests/support/LaunchedServerTest.h"
#include "tests/support/RealPart.h"
#include "tests/support/ServicesPeer.h"

namespace quarn::test_support {

class TIdentityServerTest : public TSuiteServerTest<TServicesPeerTest> {
 protected:
  static void SetUpTestSuite() {
    StartSuiteServer([](TLaunchedServer& AServer) -> std::string {
      return AServer.StartWithIdentityServices(Peer().IdentityURL(), Peer().SecurityURL()) ? ""
                                                                                         : "the server did not start";
    });
  }

  // The security service keeps its lists in the suite server's embedded store, in the cache
  // that the server's reads go through.
  static void SeedSecurityStoreInServer() {
    Seed("/security/store", "{\"kind\":\"firebird\",\"database\":\"" + Server().StoreFile() + "\",\"root\":\"" +
                                Server().Data + "/firebird\",\"lock\":\"" + Server().Data + "/firebird/lock\"}");
  }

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
};

}  // namespace quarn::test_support
