# The mail lab for tests (tests/lab/README.md).
#   sorvane_lab_test(NAME <name> SOURCES ... [LIBS ...] [TIMEOUT <seconds>] [GUI])
#   GUI: the program also has the client's application object and runs offscreen.
# One program, one lab: its main starts the lab once and runs every test in that
# one process, so the program is one ctest test (no per-test discovery), and no
# two lab programs run at the same time (they share the lab's addresses).
# A fragment that calls it before this one is read (fragments are read in name
# order) starts with: include(${CMAKE_CURRENT_LIST_DIR}/lab.cmake)
include_guard(GLOBAL)

add_library(sorvane_lab STATIC
  ${CMAKE_CURRENT_LIST_DIR}/lab/Lab.cpp ${CMAKE_CURRENT_LIST_DIR}/lab/Lab.h)
target_include_directories(sorvane_lab PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(sorvane_lab PUBLIC GTest::gtest)
target_compile_definitions(sorvane_lab PRIVATE SORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

function(sorvane_lab_test)
  cmake_parse_arguments(T "GUI" "NAME;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 900)
  endif()
  if(T_GUI)
    add_executable(${T_NAME} ${T_SOURCES} ${PROJECT_SOURCE_DIR}/tests/lab/lab_gui_main.cpp)
    target_link_libraries(${T_NAME} PRIVATE sorvane_lab sorvane_app ${T_LIBS})
  else()
    add_executable(${T_NAME} ${T_SOURCES} ${PROJECT_SOURCE_DIR}/tests/lab/lab_main.cpp)
    target_link_libraries(${T_NAME} PRIVATE sorvane_lab ${T_LIBS})
  endif()
  target_compile_definitions(${T_NAME} PRIVATE
    SORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    SORVANE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set_tests_properties(${T_NAME} PROPERTIES
    RESOURCE_LOCK mail_lab
    SKIP_RETURN_CODE 77
    TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endfunction()

find_package(PkgConfig REQUIRED)
pkg_check_modules(SORVANE_LAB_CARES REQUIRED IMPORTED_TARGET libcares)

# The lab's own smoke suite: it is what tests/lab/README.md says.
sorvane_lab_test(NAME lab_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/lab/LabTest.cpp
  LIBS CURL::libcurl PkgConfig::SORVANE_LAB_CARES unbound
  TIMEOUT 300)
