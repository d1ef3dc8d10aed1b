# The check engine: its parts and loopback listeners of the tests' own here;
# against the mail lab's real servers in checks_lab_test.
sorvane_test(NAME checks_engine SOURCES checks/EngineTest.cpp checks/InputTest.cpp checks/SpfTest.cpp checks/StsTest.cpp checks/ProbePollerTest.cpp checks/Listener.h checks/Pop3Listener.h LIBS sorvane_checks)

if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/lab.cmake)
  include(${CMAKE_CURRENT_LIST_DIR}/lab.cmake)
  sorvane_lab_test(NAME checks_lab_test SOURCES checks/LabTableTest.cpp LIBS sorvane_checks TIMEOUT 400)
endif()
if(TARGET checks_lab_test)
  add_dependencies(checks_lab_test sorvane-check)
endif()
