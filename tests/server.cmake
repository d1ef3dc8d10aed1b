# Suites of the local stand-in service (standin/).
if(TARGET sorvane-standin)
  sorvane_test(NAME standin_unit_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/standin/FormTest.cpp ${CMAKE_CURRENT_LIST_DIR}/standin/ServiceTest.cpp
    LIBS sorvane_standin_core)

  sorvane_test(NAME standin_process_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/standin/ProcessTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/standin/StandinProcess.cpp
            ${CMAKE_CURRENT_LIST_DIR}/standin/StandinProcess.h)
  target_compile_definitions(standin_process_tests PRIVATE SORVANE_STANDIN_EXE="$<TARGET_FILE:sorvane-standin>")
  add_dependencies(standin_process_tests sorvane-standin)
endif()
