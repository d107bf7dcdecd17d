#include "base/ProcessRestart.h"

#include <gtest/gtest.h>

#include <string>

namespace quarn {
namespace {

std::string gHandled;

// Without a handler a request is only recorded; with one, the handler gets the reason; with
// none again, nothing more is handed on.
TEST(ProcessRestart, ARequestIsRecordedAndHandedToTheHostsHandler) {
  const size_t before = ProcessRestartRequests();
  RequestProcessRestart("the engine is wedged");
  EXPECT_EQ(ProcessRestartRequests(), before + 1);
  EXPECT_EQ(LastProcessRestartReason(), "the engine is wedged");

  ProcessRestartHook = [](const std::string& AReason) { gHandled = AReason; };
  RequestProcessRestart("a second reason");
  EXPECT_EQ(gHandled, "a second reason");
  EXPECT_EQ(ProcessRestartRequests(), before + 2);

  ProcessRestartHook = nullptr;
  RequestProcessRestart("a third reason");
  EXPECT_EQ(gHandled, "a second reason");
  EXPECT_EQ(LastProcessRestartReason(), "a third reason");
}

}  // namespace
}  // namespace quarn
