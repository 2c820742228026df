# CLI11, the argument parser of orvane-link: header-only, so a cross build can use the build
# machine's copy. Its headers are copied into the build tree rather than adding the host's
# include directory, which would put the host's C library headers before the target's. A cross
# build never takes the host's package: a toolchain that lets find_package look at the host (as
# Qt's does) would find the host's CLI11 with /usr/include as its include directory.
if(NOT CMAKE_CROSSCOMPILING)
    find_package(CLI11 2.1 CONFIG QUIET)
endif()
if(NOT TARGET CLI11::CLI11)
    find_path(ORVANE_CLI11_INCLUDE CLI/CLI.hpp PATHS /usr/include /usr/local/include
              NO_CMAKE_FIND_ROOT_PATH REQUIRED
              DOC "Where CLI/CLI.hpp of CLI11 is (Debian: libcli11-dev)")
    set(cli11_copy ${CMAKE_BINARY_DIR}/cli11)
    file(COPY ${ORVANE_CLI11_INCLUDE}/CLI DESTINATION ${cli11_copy})
    add_library(CLI11::CLI11 INTERFACE IMPORTED)
    target_include_directories(CLI11::CLI11 SYSTEM INTERFACE ${cli11_copy})
endif()
