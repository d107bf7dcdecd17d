// A SOAP client built from the shipped WSDL (zeep, strict) reads every object type over
// loopback HTTP: the stand-alone launcher and a real Apache with mod_quarn, on both engines
// (the embedded store, and a private MariaDB server), with a released revision, parameters,
// links and state changes in the store.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/mariadb/MariaDBTestServer.h"
#include "tests/support/LaunchedServer.h"
#include "tests/support/LaunchedStores.h"
#include "tests/support/LaunchedServerTest.h"
#include "tests/support/MariaDBStoreAccount.h"
#include "tests/support/RealPart.h"
#include "tests/support/TestFiles.h"
#include "tests/support/WebMethodAnswers.h"

namespace quarn {
namespace {

using test_support::RunCommand;
using test_support::TLaunchedServer;

[[maybe_unused]] ::testing::Environment* const gMariaDB = RegisterMariaDBTestEnvironment();

enum class TEngine { Firebird, MariaDB };

class WsdlClientApacheTest : public ::testing::TestWithParam<TEngine> {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_REAL_PART(test_support::LaunchedServerBuilt()) << "the launcher or mod_quarn is not built";
    std::string probe;
    QUARN_REQUIRE_REAL_PART(RunCommand("/usr/bin/python3 -c 'import zeep'", probe) == 0)
        << "python3-zeep is not installed (bash scripts/setup): " << probe;
    server_ = std::make_unique<TLaunchedServer>();
    if (GetParam() == TEngine::MariaDB) {
      TMariaDBTestServer& db = TMariaDBTestServer::Shared();
      QUARN_REQUIRE_REAL_PART(db.Start()) << "no MariaDB server: " << db.StartError();
      const test_support::TMariaDBStoreAccount account = test_support::CreateMariaDBStoreAccount(db, "quarn_wsdl");
      // The launcher writes its settings without starting; the store is made on MariaDB.
      ASSERT_TRUE(test_support::UseMariaDBStore(*server_, account)) << server_->Settings();
    }
    ASSERT_TRUE(server_->Start()) << server_->Diagnostics();
  }

  std::unique_ptr<TLaunchedServer> server_;
};

TEST_P(WsdlClientApacheTest, AStrictClientReadsEveryObjectTypeInEveryState) {
  std::string output;
  const int status = RunCommand(std::string("/usr/bin/python3 ") + QUARN_SOURCE_ROOT +
                                    "/tests/soap/object_states_client.py " + std::to_string(server_->Port),
                                output);
  EXPECT_EQ(status, 0) << output << "\n" << server_->Diagnostics();
  EXPECT_NE(output.find("ok: the released revision has its release date"), std::string::npos) << output;
  EXPECT_NE(output.find("ok: the revision link's parameter"), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(Engines, WsdlClientApacheTest, ::testing::Values(TEngine::Firebird, TEngine::MariaDB),
                         [](const ::testing::TestParamInfo<TEngine>& AInfo) {
                           return std::string(AInfo.param == TEngine::MariaDB ? "MariaDB" : "Firebird");
                         });

}  // namespace
}  // namespace quarn
