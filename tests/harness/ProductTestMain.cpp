// The main of the in-process test programs: the product's registrations first, as StartupProc
// makes them on the product's start, so that what a test then puts in their place (an
// application factory, a handler) stays when it starts the application.
#include <gtest/gtest.h>

#include "hosts/ProductStart.h"

int main(int argc, char** argv) {
  quarn::RegisterProduct();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
