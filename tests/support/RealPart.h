// Tests that need a real part of the machine (the private MariaDB server, the Python peers,
// Apache, the Firebird engine or template) call QUARN_REQUIRE_REAL_PART when that part is
// missing. Run by hand, the test is skipped with the reason. Under the test script
// (QUARN_REQUIRE_REAL_PARTS=1, which scripts/test sets) it fails with the same reason, so
// that a broken install step turns CI red instead of leaving it green with fewer tests.
// Cases that need root may still skip with GTEST_SKIP: they are not a missing part.
#pragma once

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace quarn::test_support {

inline bool RealPartsRequired() {
  const char* v = std::getenv("QUARN_REQUIRE_REAL_PARTS");
  return v && *v && std::strcmp(v, "0") != 0;
}

}  // namespace quarn::test_support

// Usage: QUARN_REQUIRE_REAL_PART(server.Start()) << "no MariaDB server: " << server.StartError();
// The condition is what must hold; the streamed text says what is missing. Like GTEST_SKIP,
// it returns from the calling function (a test body, SetUp or SetUpTestSuite) when the part
// is missing; a failure in SetUp keeps the test body from running.
#define QUARN_REQUIRE_REAL_PART(condition)                                                    \
  GTEST_AMBIGUOUS_ELSE_BLOCKER_                                                               \
  if (condition) {                                                                            \
  } else                                                                                      \
    return ::testing::internal::AssertHelper(                                                 \
               ::quarn::test_support::RealPartsRequired()                                     \
                   ? ::testing::TestPartResult::kFatalFailure                                 \
                   : ::testing::TestPartResult::kSkip,                                        \
               __FILE__, __LINE__,                                                            \
               ::quarn::test_support::RealPartsRequired()                                     \
                   ? "A real part is missing (QUARN_REQUIRE_REAL_PARTS is set)"               \
                   : "Skipped: a real part is missing") = ::testing::Message()
