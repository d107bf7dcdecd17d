// Linked into every unit-test program: after its last test, the threads that run on their own
// (the connection pool's sweeper and the store's upkeep, caches, rebuilds) are stopped and
// joined, as the product's end does, before exit() destroys what they use.
#include <gtest/gtest.h>

#include "base/BackgroundThreads.h"

namespace quarn::test_support {
namespace {

class TBackgroundThreadsEnd : public ::testing::Environment {
 public:
  void TearDown() override { StopBackgroundThreads(); }
};

::testing::Environment* const gBackgroundThreadsEnd = ::testing::AddGlobalTestEnvironment(new TBackgroundThreadsEnd);

}  // namespace
}  // namespace quarn::test_support
