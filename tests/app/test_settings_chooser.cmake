# The chooser test asks the X server itself whether the chooser is on screen.
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
target_link_libraries(${TARGET} PRIVATE PkgConfig::X11)
set(ULVO_TEST_PROPERTIES ENVIRONMENT
    "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/app/test_settings_chooser.supp:print_suppressions=0")
