// What a sign-in through the identity client must look like at the fake identity service:
// the Login operation with the MD5 digest of the password as a secure login, the API
// version "3.0" and no session in the header.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/pvx_ISMD5.h"
#include "tests/support/ServicesPeer.h"

namespace quarn::test_support {

inline void ExpectDigestLogins(const std::vector<TServiceCall>& ACalls, size_t ACount, const std::string& APassword) {
  ASSERT_EQ(ACalls.size(), ACount);
  for (const TServiceCall& call : ACalls) {
    EXPECT_EQ(call.Operation, "Login");
    EXPECT_EQ(call.Arg("Password"), String_MD5Digest(APassword));
    EXPECT_EQ(call.Arg("SecureLogin"), "true");
    EXPECT_EQ(call.APIVersion, "3.0");
    EXPECT_FALSE(call.HasSessionID);
  }
}

}  // namespace quarn::test_support
