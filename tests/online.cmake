# Start-up information, version check and links; a hostile service; the
# client end to end against the real service (sorvane-server).
sorvane_test(NAME online_test GUI
  SOURCES online/StartupInfoTest.cpp online/StartupWaitTest.cpp online/LinksTest.cpp online/HostileServiceTest.cpp online/OnlineFixture.h
          # The program's version resource, so that the running version is known.
          ${PROJECT_BINARY_DIR}/app/version_resource.cpp
  LIBS sorvane_ui_fixture)

if(TARGET sorvane-server)
  sorvane_test(NAME online_e2e_test GUI
    SOURCES online/EndToEndTest.cpp online/OnlineFixture.h online/ServerFixture.h
            server/ServerProcess.cpp server/ServerProcess.h
    LIBS sorvane_ui_fixture)
  target_compile_definitions(online_e2e_test PRIVATE SORVANE_SERVER_EXE="$<TARGET_FILE:sorvane-server>")
  add_dependencies(online_e2e_test sorvane-server)
endif()

# The client window, the real server and the mail lab together: a check ends
# with a report in the administrator's mailbox.
if(TARGET sorvane-server AND TARGET sorvane_checks)
  include(${CMAKE_CURRENT_LIST_DIR}/lab.cmake)
  pkg_check_modules(SORVANE_E2E_GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
  sorvane_lab_test(NAME online_lab_e2e_test GUI
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/online/LabEndToEndTest.cpp ${CMAKE_CURRENT_LIST_DIR}/online/ServerFixture.h
            ${CMAKE_CURRENT_LIST_DIR}/server/ServerProcess.cpp
    LIBS sorvane_ui_fixture sorvane_checks PkgConfig::SORVANE_E2E_GMIME
    TIMEOUT 400)
  target_compile_definitions(online_lab_e2e_test PRIVATE SORVANE_SERVER_EXE="$<TARGET_FILE:sorvane-server>")
  add_dependencies(online_lab_e2e_test sorvane-server)
endif()
