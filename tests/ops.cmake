# The service operations of the main window: application, manual check, monitoring schedule.
sorvane_test(NAME ops_test GUI
  SOURCES ops/OpsFixture.cpp ops/OpsFixture.h ops/RegisterTest.cpp ops/CheckMonitorTest.cpp
  LIBS sorvane_ui_fixture)
