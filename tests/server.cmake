# Suites of the service (server/).
if(TARGET sorvane-server)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(SORVANE_TEST_GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
  sorvane_test(NAME server_unit_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/server/FormTest.cpp ${CMAKE_CURRENT_LIST_DIR}/server/ServiceTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/server/RunsTest.cpp ${CMAKE_CURRENT_LIST_DIR}/server/ConfigTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/server/ReportTest.cpp ${CMAKE_CURRENT_LIST_DIR}/server/UpkeepTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/server/ChecksTest.cpp
    LIBS sorvane_server_core PkgConfig::SORVANE_TEST_GMIME)

  # Sample reports for scripts/render-report (no test of its own).
  add_executable(report_samples ${CMAKE_CURRENT_LIST_DIR}/server/ReportSamples.cpp)
  target_link_libraries(report_samples PRIVATE sorvane_server_core)

  pkg_check_modules(SORVANE_TEST_SSL REQUIRED IMPORTED_TARGET openssl)
  sorvane_test(NAME server_process_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/server/ProcessTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/server/DurabilityTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/server/FrontTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/server/OperateTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/server/ServerProcess.cpp
            ${CMAKE_CURRENT_LIST_DIR}/server/ServerProcess.h
            ${CMAKE_CURRENT_LIST_DIR}/server/Relay.cpp
            ${CMAKE_CURRENT_LIST_DIR}/server/Relay.h
    LIBS PkgConfig::SORVANE_TEST_SSL)
  target_compile_definitions(server_process_tests PRIVATE SORVANE_SERVER_EXE="$<TARGET_FILE:sorvane-server>")
  add_dependencies(server_process_tests sorvane-server)
endif()

# The real server against the mail lab (reports through the lab's relay).
if(TARGET sorvane-server AND TARGET sorvane_checks AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/lab.cmake)
  include(${CMAKE_CURRENT_LIST_DIR}/lab.cmake)
  sorvane_lab_test(NAME server_lab_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/server/LabTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/server/ServerProcess.cpp
            ${CMAKE_CURRENT_LIST_DIR}/server/ServerProcess.h
            ${CMAKE_CURRENT_LIST_DIR}/support/TempDir.cpp
    LIBS PkgConfig::SORVANE_TEST_GMIME
    TIMEOUT 600)
  target_compile_definitions(server_lab_test PRIVATE SORVANE_SERVER_EXE="$<TARGET_FILE:sorvane-server>")
  add_dependencies(server_lab_test sorvane-server)
endif()

# A private PostgreSQL server for tests (tests/support/PgServer.h); it needs no part of the service.
find_package(PkgConfig REQUIRED)
pkg_check_modules(SORVANE_TEST_PQ REQUIRED IMPORTED_TARGET libpq)
add_library(sorvane_pg_test_support STATIC
  ${CMAKE_CURRENT_LIST_DIR}/support/PgServer.cpp ${CMAKE_CURRENT_LIST_DIR}/support/PgServer.h)
target_include_directories(sorvane_pg_test_support PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(sorvane_pg_test_support PUBLIC PkgConfig::SORVANE_TEST_PQ)
sorvane_test(NAME pg_harness_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/server/PgHarnessTest.cpp
  LIBS sorvane_pg_test_support)

# Several servers on one PostgreSQL, killed at random moments.
if(TARGET sorvane-server)
  sorvane_test(NAME server_shared_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/server/SharedTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/server/ServerProcess.cpp
            ${CMAKE_CURRENT_LIST_DIR}/server/ServerProcess.h
            ${CMAKE_CURRENT_LIST_DIR}/server/Relay.cpp
            ${CMAKE_CURRENT_LIST_DIR}/server/Relay.h
    LIBS sorvane_pg_test_support PkgConfig::SORVANE_TEST_SSL)
  target_compile_definitions(server_shared_tests PRIVATE SORVANE_SERVER_EXE="$<TARGET_FILE:sorvane-server>")
  add_dependencies(server_shared_tests sorvane-server)
endif()

# The store's contract against SQLite and PostgreSQL (a private server for the program).
if(TARGET sorvane_server_core)
  sorvane_test(NAME store_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/server/StoreTest.cpp
    LIBS sorvane_server_core sorvane_pg_test_support)
endif()
