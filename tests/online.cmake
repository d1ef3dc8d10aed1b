# Start-up information, version check and links; a hostile service; the
# client end to end against the real service (sorvane-server).
sorvane_test(NAME online_test GUI
  SOURCES online/StartupInfoTest.cpp online/StartupWaitTest.cpp online/LinksTest.cpp online/HostileServiceTest.cpp online/OnlineFixture.h
          # The program's version resource, so that the running version is known.
          ${PROJECT_BINARY_DIR}/app/version_resource.cpp
  LIBS sorvane_ui_fixture)

if(TARGET sorvane-server)
  sorvane_test(NAME online_e2e_test GUI
    SOURCES online/EndToEndTest.cpp online/OnlineFixture.h
    LIBS sorvane_ui_fixture)
  target_compile_definitions(online_e2e_test PRIVATE SORVANE_SERVER_EXE="$<TARGET_FILE:sorvane-server>")
  add_dependencies(online_e2e_test sorvane-server)
endif()
