// Business-rule tests on a real store of each engine (tests/support/BusinessRuleStores.h)
// that also talk to the fake outside services (tests/support/LibraryPeer.h): the server
// settings are made over the fixture's settings file, so that a test can name the services
// there, and the request carries a session that the services see.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain/QuarnConfig.h"
#include "tests/support/BusinessRuleStores.h"
#include "tests/support/LibraryPeer.h"

namespace quarn::test_support {

// The session of the request under test.
inline constexpr const char* cRulePeerSession = "5E551000-0000-4000-8000-00000000C0DE";

class TBusinessRulePeerTest : public TBusinessRuleStoreTest {
 protected:
  void SetUp() override {
    TBusinessRuleStoreTest::SetUp();
    if (!StoreReady()) return;
    std::string why;
    FPeer = ResetLibraryPeer(why);
    QUARN_REQUIRE_REAL_PART(FPeer) << why;
    CreateZentakQuarnConfig(Fixture->SettingsFile);
    FConfigMade = true;
    ASSERT_TRUE(Request->AuthenticateSession(cRulePeerSession, why)) << why;
  }
  void TearDown() override {
    if (FConfigMade) FreeZentakQuarnConfig();
    TBusinessRuleStoreTest::TearDown();
  }

  // Writes Services/<AKey> of the server settings (read at once by the next call).
  void SetServiceSetting(const std::string& AKey, const std::string& AValue) {
    ASSERT_TRUE(UpdateSettingsFile(Fixture->SettingsFile, [&](TMemIniFile& AIni) {
      AIni.WriteString(std::string(cSection_Services), AKey, AValue);
    }));
  }
  std::vector<TServiceCall> Calls() const { return AllCalls(*FPeer); }

  TServicesPeer* FPeer = nullptr;

 private:
  bool FConfigMade = false;
};

}  // namespace quarn::test_support
