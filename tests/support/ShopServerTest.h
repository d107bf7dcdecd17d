// A test suite on the shop's launched server (tests/support/ShopCatalog.h): one server for the
// suite (tests/support/IdentityServerTest.h), and a session of the shop's seller for every test.
//
// The test program defines QUARN_SERVER_PROGRAM, QUARN_SERVER_MODULE and QUARN_SHOP_PACKAGE.
// A suite derives from TShopServerTest and starts the server from its own SetUpTestSuite:
//
//   class OrdersTest : public test_support::TShopServerTest {
//    protected:
//     static void SetUpTestSuite() { StartShopSuite(25); }
//   };
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/BuildPaths.h"
#include "tests/support/IdentityServerTest.h"
#include "tests/support/LaunchedServer.h"
#include "tests/support/RealPart.h"
#include "tests/support/ShopCatalog.h"

namespace quarn::test_support {

// The text lines of some HTML (lines without tags), trimmed.
inline std::vector<std::string> TextLines(const std::string& AHtml) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < AHtml.size()) {
    size_t end = AHtml.find_first_of("\r\n", at);
    if (end == std::string::npos) end = AHtml.size();
    std::string line = AHtml.substr(at, end - at);
    line.erase(0, line.find_first_not_of(" \t"));
    line.erase(line.find_last_not_of(" \t") + 1);
    if (!line.empty() && line.find('<') == std::string::npos) lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

class TShopServerTest : public TIdentityServerTest {
 protected:
  // The shop's account and its seller on the identity service.
  static constexpr const char* cShopAccount = "0C0C0000-0000-4000-8000-0000000000F1";
  static constexpr const char* cSeller = "0C0C0000-0000-4000-8000-0000000000F2";

  // Starts the peer and the suite's server (StartShopServer with AOrders orders, the peer's
  // services and AFirebirdRoot); what failed is reported by every test's SetUp.
  static void StartShopSuite(int AOrders, const std::string& AFirebirdRoot = {}) {
    const bool ready = std::filesystem::exists(QUARN_SHOP_PACKAGE) && ::access(cFirebirdIsql, X_OK) == 0;
    StartSuiteServer(
        [&](TLaunchedServer& AServer) {
          TShopServerOptions options;
          options.Orders = AOrders;
          options.IdentityURL = Peer().IdentityURL();
          options.SecurityURL = Peer().SecurityURL();
          options.FirebirdRoot = AFirebirdRoot;
          return StartShopServer(AServer, QUARN_SHOP_PACKAGE, options);
        },
        ready);
  }
  void SetUp() override {
    QUARN_REQUIRE_REAL_PART(::access(cFirebirdIsql, X_OK) == 0)
        << "the system's Firebird tool " << cFirebirdIsql << " is missing";
    TIdentityServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Session = SeedSignedInUser(cShopAccount, "Shop", cSeller, "sam", "Sam Seller");
    ASSERT_FALSE(Session.empty());
  }

  // A document request with the test's session.
  THttpAnswer Get(const std::string& APathAndQuery) const {
    const char sep = APathAndQuery.find('?') == std::string::npos ? '?' : '&';
    return Server().Get(APathAndQuery + sep + "SessionID=" + Session);
  }

  // The values the database gives for a query of one column, one per row, in order.
  static std::vector<std::string> Column(const std::string& ASQL) {
    std::string output;
    EXPECT_TRUE(RunIsql("CONNECT '" + DatabaseFile() + "' USER 'SYSDBA';\nSET HEADING OFF;\n" + ASQL + ";\n", output))
        << output;
    return TextLines(output);
  }

  // The catalog's default database: the package names the file in the root, no connector.
  static std::string DatabaseFile() { return ShopDatabaseFile(Server()); }

  // The system's Firebird tool on a script, as the account the web server's children run
  // as, with their Firebird root and lock folder.
  static bool RunIsql(const std::string& AScript, std::string& AOutput) {
    return Server().RunCatalogScript("shop", AScript, AOutput);
  }

  std::string Session;
};

}  // namespace quarn::test_support
