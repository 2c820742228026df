# The Debian package: `cmake --build build --target package` makes orvane_<version>_amd64.deb
# from this build. It installs under /usr, takes its dependencies from the shared libraries the
# programs link (dpkg-shlibdeps), and its maintainer scripts make the service's user and state
# folder (data/debian/).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Orvane developers <dev@orvane.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "watch and change the devices of FX-series PLCs")
set(CPACK_PACKAGE_DESCRIPTION
    "Orvane speaks the FX computer-link dedicated protocol over a serial line
or a serial device server. It holds a window for the operator or the
maintenance engineer, orvane-link for the command line, orvane-gateway, a
service that polls whole lines into a recording, an MQTT broker, Modbus TCP
clients and a web page, and orvane-plcsim, a simulated station.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
# The maintainer scripts make a system user with adduser; the OPC UA door runs on Node.js.
set(orvane_deb_depends "adduser")
if(ORVANE_OPCUA_SIDECAR)
    string(APPEND orvane_deb_depends ", nodejs")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${orvane_deb_depends}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/data/debian/conffiles
    ${CMAKE_CURRENT_SOURCE_DIR}/data/debian/postinst
    ${CMAKE_CURRENT_SOURCE_DIR}/data/debian/postrm)
# Stripped: the debugging information stays in the build tree.
set(CPACK_STRIP_FILES ON)
include(CPack)

# The package's copyright file and its changelog, compressed as Debian's policy wants.
find_program(GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/debian
    COMMAND ${GZIP} -9nc ${CMAKE_CURRENT_SOURCE_DIR}/data/debian/changelog >
            ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/data/debian/changelog
    VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/data/debian/copyright
              ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/orvane)
