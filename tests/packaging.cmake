# Installed tree, desktop entry, metainfo and the launcher: installs the client
# into a staging folder and starts the desktop entry's command offscreen
# against the service (loopback only).
if(TARGET sorvane-server)
  add_test(NAME packaging.install_and_launch
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/packaging/install_test.sh
      --build ${PROJECT_BINARY_DIR} --source ${PROJECT_SOURCE_DIR}
      --server $<TARGET_FILE:sorvane-server> --url "${SORVANE_SERVICE_URL}")
  set_tests_properties(packaging.install_and_launch PROPERTIES
    SKIP_RETURN_CODE 77 TIMEOUT 240 ENVIRONMENT QT_QPA_PLATFORM=offscreen)
endif()

# The service's installed tree and its systemd unit's command line.
if(TARGET sorvane-server)
  add_test(NAME packaging.server_unit
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/packaging/server_unit_test.sh ${PROJECT_BINARY_DIR})
  set_tests_properties(packaging.server_unit PROPERTIES TIMEOUT 60)
endif()
