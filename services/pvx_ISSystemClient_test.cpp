/*
 * Checks against a test service when the session holder signs in, by counting Login calls, and
 * that a refused sign-in reaches the caller.
 */
#include "services/pvx_ISSystemClient.h"

#include <gtest/gtest.h>

#include <string>

#include "services/pvx_ISCache.h"
#include "tests/support/IdentityClock.h"
#include "tests/support/IdentityTestClient.h"
#include "tests/support/ThrownMessage.h"

namespace quarn {
namespace {

using test_support::TestService;
using test_support::TIdentityCacheSettings;
using test_support::TTestISClientScope;

TEST(IdentitySystemClient, SignsInAgainOnlyWhenTheCacheNoLongerHoldsTheSession) {
  TIdentityCacheSettings settings;
  TTestISClientScope scope;
  TestService().AddUser("system", "pw");
  TISSystemClient holder("system", "pw");
  EXPECT_FALSE(holder.IsSessionValid());
  const std::string first = holder.SessionID();
  EXPECT_EQ(holder.SessionID(), first);
  EXPECT_EQ(TestService().CallsOf("Login"), 1);
  EXPECT_EQ(TestService().Log.back(), "Login system plain");

  // With the cache entry gone, the ID still stored in the holder no longer counts as valid.
  SessionsCache().KillObject(first);
  const std::string second = holder.SessionID();
  EXPECT_NE(second, first);
  EXPECT_EQ(TestService().CallsOf("Login"), 2);

  // Each read now fails the validity check, so two reads add two sign-ins to the two before: 2 + 2
  // = 4.
  cSessionCacheEnabled = false;
  holder.SessionID();
  holder.SessionID();
  EXPECT_EQ(TestService().CallsOf("Login"), 4) << "without the cache every read signs in";
}

TEST(IdentitySystemClient, FailedSignInIsPassedOn) {
  TIdentityCacheSettings settings;
  TTestISClientScope scope;
  TISSystemClient holder("nobody", "pw");
  EXPECT_EQ(test_support::ThrownMessage([&] { holder.SessionID(); }), "Invalid user name or password.");
  // The exception left Login before FSessionID was assigned, so it is still empty.
  EXPECT_FALSE(holder.IsSessionValid());
}

}  // namespace
}  // namespace quarn
