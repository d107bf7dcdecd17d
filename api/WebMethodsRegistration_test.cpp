// The web methods' registration as the product's start makes it (the test program runs the
// registrations of the libraries it links, lowest first): the units' stubs in their order.
#include "api/WebMethodsRegistration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/SystemWebMethod.h"

namespace quarn {
namespace {

// The names of the registered stubs, in registration order.
std::vector<std::string> StubNames() {
  std::vector<std::string> names;
  for (int i = 0; i < StubManager().Count(); ++i) names.push_back(StubManager().UnitStub(i)->Name());
  return names;
}

// Where the name is among the stubs (-1 when absent).
int StubIndex(const std::vector<std::string>& ANames, const std::string& AName) {
  for (size_t i = 0; i < ANames.size(); ++i)
    if (ANames[i] == AName) return static_cast<int>(i);
  return -1;
}

// The query model's unit has its stub under its own name, with no operations, after the
// server library's stub and before every stub of this library.
TEST(WebMethodsRegistration, TheQueryModelsStubComesBetweenTheServersAndTheWebMethods) {
  const std::vector<std::string> names = StubNames();
  const int linq = StubIndex(names, "_SystemLinqObjects");
  ASSERT_GE(linq, 0) << ::testing::PrintToString(names);
  EXPECT_TRUE(StubManager().UnitStub(linq)->PublishedNames().empty());
  const int server = StubIndex(names, "_SystemWebMethod");
  ASSERT_GE(server, 0) << ::testing::PrintToString(names);
  EXPECT_LT(server, linq) << ::testing::PrintToString(names);
  for (const char* api : {"_AccessControl", "_pvx_ISClientMethods", "_API_AdditionalWebMethods", "_API_WebMethods"}) {
    const int at = StubIndex(names, api);
    ASSERT_GE(at, 0) << api << " in " << ::testing::PrintToString(names);
    EXPECT_LT(linq, at) << api << " in " << ::testing::PrintToString(names);
  }
}

// A second call registers nothing more.
TEST(WebMethodsRegistration, ASecondCallRegistersNoStubAgain) {
  const int before = StubManager().Count();
  RegisterWebMethods();
  EXPECT_EQ(StubManager().Count(), before);
  const std::vector<std::string> names = StubNames();
  int linq = 0;
  for (const std::string& n : names) linq += n == "_SystemLinqObjects";
  EXPECT_EQ(linq, 1);
}

}  // namespace
}  // namespace quarn
