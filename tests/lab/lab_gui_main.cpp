// main of lab test programs that also drive the program's windows (offscreen).
#include <gtest/gtest.h>

#include "app/Application.h"
#include "tests/lab/Lab.h"

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
  TApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(lab::NewLabEnvironment());
  const int result = RUN_ALL_TESTS();
  if (result == 0 && !lab::SkipReason().empty()) return 77;
  return result;
}
