# Desktop integration and the Debian packages.
#
#   cmake --install <build> --component client   the program, its files and the launcher
#   cpack -G DEB                                 sorvane_<v>_<arch>.deb (client)
#                                                sorvane-server_<v>_<arch>.deb (the service)
#
# The program runs from $libexecdir/sorvane; users start it through the
# launcher bin/sorvane, which gives it a working folder of its own
# ($XDG_DATA_HOME/sorvane) and copies the language files from
# $datadir/sorvane/lang into it.

set(_pkg_src ${CMAKE_CURRENT_LIST_DIR})

# The launcher finds the program and the shipped files relative to itself
# unless a directory was configured as an absolute path.
if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_LIBEXECDIR}"
   OR IS_ABSOLUTE "${CMAKE_INSTALL_DATADIR}")
  set(SORVANE_LAUNCH_PROGRAM "${CMAKE_INSTALL_FULL_LIBEXECDIR}/sorvane/sorvane")
  set(SORVANE_LAUNCH_DATA "${CMAKE_INSTALL_FULL_DATADIR}/sorvane")
else()
  file(RELATIVE_PATH SORVANE_LAUNCH_PROGRAM "/${CMAKE_INSTALL_BINDIR}"
       "/${CMAKE_INSTALL_LIBEXECDIR}/sorvane/sorvane")
  file(RELATIVE_PATH SORVANE_LAUNCH_DATA "/${CMAKE_INSTALL_BINDIR}"
       "/${CMAKE_INSTALL_DATADIR}/sorvane")
endif()
configure_file(${_pkg_src}/sorvane.in ${PROJECT_BINARY_DIR}/packaging/sorvane @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                                GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(PROGRAMS ${PROJECT_BINARY_DIR}/packaging/sorvane
        DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/lang/
        DESTINATION ${CMAKE_INSTALL_DATADIR}/sorvane/lang COMPONENT client
        FILES_MATCHING PATTERN "*.ini")
install(FILES ${_pkg_src}/sorvane.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT client)
install(FILES ${_pkg_src}/sorvane.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT client)
install(FILES ${_pkg_src}/io.sorvane.Client.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT client)

# The service: the settings under /etc/sorvane, a systemd unit running it as
# its own system user with its state under /var/lib/sorvane.
install(FILES ${_pkg_src}/server/server.toml DESTINATION /etc/sorvane COMPONENT server
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES ${_pkg_src}/server/sorvane-server.service DESTINATION /lib/systemd/system COMPONENT server)
# Manual pages, compressed as Debian's policy asks (gzip -n: no time stamp).
foreach(_page sorvane-server.8 sorvane-check.1)
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" _section ${_page})
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/${_page}.gz
    COMMAND gzip -9 -n -c ${_pkg_src}/server/${_page} > ${PROJECT_BINARY_DIR}/packaging/${_page}.gz
    DEPENDS ${_pkg_src}/server/${_page} VERBATIM)
  list(APPEND _man_pages ${PROJECT_BINARY_DIR}/packaging/${_page}.gz)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/${_page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${_section}
          COMPONENT server)
endforeach()
add_custom_target(sorvane_man_pages ALL DEPENDS ${_man_pages})

# --- Debian packages ------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sorvane)
set(CPACK_PACKAGE_VENDOR "Sorvane")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Sorvane maintainers <maintainers@sorvane.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)

# One package per component: an administrator's machine needs only the client.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL client server)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies come from the libraries the executables link (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME sorvane)
set(CPACK_DEBIAN_CLIENT_DESCRIPTION
"client of the Sorvane mail-system test and monitoring service
A mail administrator enters the particulars of a mail system (domain,
SMTP and POP3 hosts, a test account, contacts), applies for the Sorvane
service, asks for checks at once and sets its automatic monitoring.

Start it from the desktop menu or with the command sorvane; each user's
settings, language files and logs live in ~/.local/share/sorvane.")
# Qt's own texts (standard buttons) in Chinese come as data, which
# dpkg-shlibdeps cannot see; the libraries' packages are added to it.
set(CPACK_DEBIAN_CLIENT_PACKAGE_DEPENDS "qt6-translations-l10n")
# The default language is Chinese.
set(CPACK_DEBIAN_CLIENT_PACKAGE_RECOMMENDS "fonts-wqy-microhei | fonts-noto-cjk")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME sorvane-server)
set(CPACK_DEBIAN_SERVER_DESCRIPTION
"the Sorvane mail-system test and monitoring service
Answers the Sorvane client, checks the applicants' mail systems (DNS,
SMTP, POP3, sending and receiving), runs their monitoring schedules and
mails a report of every run to the administrator's mailbox.")
# tzdata: service.timezone names a zone; deb-systemd-helper comes with
# init-system-helpers; dns-root-data: the root's DNSSEC trust anchor, the
# default of checks.trust_anchor_file.
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser, tzdata, init-system-helpers, dns-root-data")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${_pkg_src}/server/conffiles ${_pkg_src}/server/postinst ${_pkg_src}/server/prerm ${_pkg_src}/server/postrm)

include(CPack)
cpack_add_component(client DISPLAY_NAME "Sorvane client")
cpack_add_component(server DISPLAY_NAME "Sorvane service")
