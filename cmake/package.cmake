# The Debian package of the release build (cpack --preset package): what `cmake --install`
# puts under /usr, the program stripped, its dependencies found by dpkg-shlibdeps from the
# libraries it links.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ulvo-app)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR ${ULVO_VENDOR})
set(CPACK_PACKAGE_CONTACT ${ULVO_VENDOR})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${ULVO_SUMMARY}")
set(CPACK_PACKAGE_DESCRIPTION "${ULVO_DESCRIPTION}")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
# The install runs with its real prefix (the package preset's /usr) under a staging DESTDIR, so
# the desktop entry's Exec names the installed program and not the staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Addresses and folders open through xdg-open, which the program starts but does not link.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS xdg-utils)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
