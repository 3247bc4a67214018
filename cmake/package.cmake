# The Debian package, made by CPack from the install rules: cpack -G DEB in the build folder.
# The version and the summary are the project's; the dependencies are found by dpkg-shlibdeps
# in the programs themselves.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pinfinch)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# The long description as dpkg shows it: lines of its own, the second paragraph apart.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "pinfinch reads and changes the configuration of a Pinfinch, a small APRS\n"
       "position beacon, over its serial port: the call sign, the path, the beacon\n"
       "rates, the symbol, the comment, the status text and the set-up of its GPS\n"
       "receiver. Every change is written back to the device's EEPROM and checked\n"
       "byte by byte. A device's configuration can be saved into a file, restored\n"
       "from it and compared with it.\n"
       "\n"
       "pinfinch-sim, a simulated device on a pseudo-terminal, comes with it, for\n"
       "trying the program without hardware.")
# Debian wants a Maintainer with a mail address; a distributor sets its own with
# -DPINFINCH_MAINTAINER=... (the changelog's entries keep the names they were written with).
set(PINFINCH_MAINTAINER "The pinfinch developers <pinfinch@example.org>"
    CACHE STRING "The Maintainer field of the Debian package: a name and a mail address")
set(CPACK_PACKAGE_CONTACT "${PINFINCH_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PINFINCH_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION hamradio)
# The copyright file, the changelog and the compressed manual pages, on the staged tree
# (debian_files.cmake); CPack hands its CPACK_ variables to that script.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian_files.cmake)
set(CPACK_PINFINCH_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_PINFINCH_STRIP ${CMAKE_STRIP})
find_program(PINFINCH_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(PINFINCH_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  # Without dpkg-shlibdeps (scripts/setup installs it with dpkg-dev): the C and C++ runtimes,
  # unversioned.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
endif()
# A source package would otherwise take in the build folders.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/")
include(CPack)
