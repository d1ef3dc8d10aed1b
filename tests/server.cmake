# Suites of the service (server/).
if(TARGET sorvane-server)
  sorvane_test(NAME server_unit_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/server/FormTest.cpp ${CMAKE_CURRENT_LIST_DIR}/server/ServiceTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/server/RunsTest.cpp
    LIBS sorvane_server_core)

  sorvane_test(NAME server_process_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/server/ProcessTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/server/ServerProcess.cpp
            ${CMAKE_CURRENT_LIST_DIR}/server/ServerProcess.h)
  target_compile_definitions(server_process_tests PRIVATE SORVANE_SERVER_EXE="$<TARGET_FILE:sorvane-server>")
  add_dependencies(server_process_tests sorvane-server)
endif()
