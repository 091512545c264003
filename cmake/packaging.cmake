# Install rules and the Debian package (cpack -G DEB), included by the top level after the
# programs are defined.

install(TARGETS rfid-console rfid-sim rfid-log RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/completions/rfid-sim ${PROJECT_SOURCE_DIR}/completions/rfid-log
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# rfid-log as a service: the unit (not enabled on install: the site names its readers first),
# the example configuration and the rotation of its logs, both conffiles, so that an upgrade
# keeps what the site wrote into them.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/service/rfid-log.service
        DESTINATION /lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/service/rfid-log.toml DESTINATION /etc/rfid-log)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/service/rfid-log.logrotate
        DESTINATION /etc/logrotate.d RENAME rfid-log)
# The broker's password, empty (none) until the site writes one: the unit loads it as a
# credential, which must exist for the service to start; root's alone.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/service/mqtt-password DESTINATION /etc/rfid-log
        PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME rfid-console)
file(WRITE ${CMAKE_BINARY_DIR}/packaging/conffiles
     "/etc/logrotate.d/rfid-log\n/etc/rfid-log/rfid-log.toml\n/etc/rfid-log/mqtt-password\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Debian wants the licence as doc/PACKAGE/copyright, in its machine-readable form; it is made
# from LICENSE so that the two cannot differ.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE rfid_license)
string(FIND "${rfid_license}" "Permission is hereby granted" rfid_grant)
string(SUBSTRING "${rfid_license}" ${rfid_grant} -1 rfid_license)
string(STRIP "${rfid_license}" rfid_license)
string(REPLACE "\n\n" "\n.\n" rfid_license "${rfid_license}")
string(REPLACE "\n" "\n " rfid_license "${rfid_license}")
file(WRITE ${CMAKE_BINARY_DIR}/packaging/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: rfid-console

Files: *
Copyright: 2026 The rfid-console developers
License: Expat
 ${rfid_license}
")

# The changelog, in Debian's form: its newest entry must name PROJECT_VERSION (the package
# test checks it), so a new version brings a new entry.
find_program(RFID_GZIP gzip)
if(RFID_GZIP)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
    COMMAND ${RFID_GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/packaging/changelog
            > ${CMAKE_BINARY_DIR}/packaging/changelog.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
    VERBATIM)
  add_custom_target(changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${CMAKE_BINARY_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# LICENSE beside it for `cmake --install`; the package carries the licence as copyright alone
# (a second licence file is one lintian asks to drop), so LICENSE is a component of its own
# that the package leaves out.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT license_file)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME rfid-console)
set(CPACK_PACKAGE_VENDOR "The rfid-console developers")
set(CPACK_PACKAGE_CONTACT "The rfid-console developers <rfid-console@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "console, simulator and logger for UHF RFID readers on IP")
set(CPACK_PACKAGE_DESCRIPTION
"Tools for UHF RFID readers that are reached over TCP and announce themselves
by multicast:
 * rfid-console, an interactive console: lists the readers on the network,
   sends commands written as hex text, runs inventories and prints every tag
   report;
 * rfid-log, which logs the tag reads of many readers at once to CSV or JSON
   Lines, with filters, reconnection, presence events, MQTT publishing and a
   live view in the terminal;
 * rfid-sim, a simulated reader on loopback for trying both without hardware.
")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The dependencies come from the programs' shared libraries (dpkg-shlibdeps), and the libraries
# rfid-log opens when a run uses them (the broker's, libcurl, libsystemd, the HTTP server's),
# which no link shows.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libmosquitto1 (>= 2.0), libcurl4 (>= 7.87), libsystemd0, libmicrohttpd12 (>= 0.9.71)")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};Unspecified;/")
include(CPack)
