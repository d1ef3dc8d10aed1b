// main of every lab test program: one lab for all of the program's tests.
#include <gtest/gtest.h>

#include "tests/lab/Lab.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(lab::NewLabEnvironment());
  const int result = RUN_ALL_TESTS();
  // ctest reports a program that could not start its lab as skipped, not passed.
  if (result == 0 && !lab::SkipReason().empty()) return 77;
  return result;
}
