// Test programs register the libraries they use before their first test, as the product's
// start does (hosts/ProductStart.cpp), lowest library first. Every unit-test program
// of a library folder does it through tests/support/LibraryRegistrations.cpp, which the
// build links in; another program may do it itself:
//
//   ::testing::Environment* const gLibraries =
//       test_support::RegisterLibrariesEnvironment({&RegisterBaseClasses, &RegisterServerHandlers});
//
// The functions run once, before the program's first test.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

namespace quarn::test_support {

class TLibraryRegistrations : public ::testing::Environment {
 public:
  explicit TLibraryRegistrations(std::initializer_list<void (*)()> ARegistrations) : FRegistrations(ARegistrations) {}
  void SetUp() override {
    for (void (*registration)() : FRegistrations) registration();
  }

 private:
  std::vector<void (*)()> FRegistrations;
};

inline ::testing::Environment* RegisterLibrariesEnvironment(std::initializer_list<void (*)()> ARegistrations) {
  return ::testing::AddGlobalTestEnvironment(new TLibraryRegistrations(ARegistrations));
}

}  // namespace quarn::test_support
