# Installation layout and the Debian package.
#   cmake --install <build> [--prefix P]     gateway, tools, example configuration, systemd unit
#   cpack --config <build>/CPackConfig.cmake  iec104-relay_<version>_<arch>.deb
# The configuration folder and the unit use absolute paths derived from the prefix (/usr gives
# /etc/iec104-relay and /usr/lib/systemd/system); stage elsewhere with DESTDIR.
include(GNUInstallDirs)

set(RELAY_BIN_DIR "${CMAKE_INSTALL_FULL_BINDIR}")
set(RELAY_CONFIG_DIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/iec104-relay")
set(RELAY_DOC_DIR "${CMAKE_INSTALL_FULL_DOCDIR}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/iec104-relay.service.in
               ${PROJECT_BINARY_DIR}/packaging/iec104-relay.service @ONLY)

install(FILES ${PROJECT_SOURCE_DIR}/packaging/config.yaml DESTINATION ${RELAY_CONFIG_DIR})
install(FILES ${PROJECT_BINARY_DIR}/packaging/iec104-relay.service
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/packaging/prometheus/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/prometheus)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME iec104-relay)
set(CPACK_PACKAGE_VENDOR "iec104-relay developers")
set(CPACK_PACKAGE_CONTACT "iec104-relay developers <iec104-relay@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "IEC 60870-5-104 controlled station publishing an IoT platform's live data to SCADA masters")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The configuration file is the operator's: upgrades keep a changed copy.
file(WRITE ${PROJECT_BINARY_DIR}/packaging/conffiles "${RELAY_CONFIG_DIR}/config.yaml\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/packaging/conffiles)
include(CPack)
